// The whole telephony control layer.
#pragma once

#include "VkTCL/BaseCall.h"
#include "VkTCL/BaseDevice.h"
#include "VkTCL/Common.h"
#include "VkTCL/Config.h"
#include "VkTCL/Device.h"
#include "VkTCL/Endpoint.h"
#include "VkTCL/Gatekeeper.h"
#include "VkTCL/InfoMessage.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/TclCall.h"
#include "VkTCL/TclCallHub.h"
#include "VkTCL/Types.h"
