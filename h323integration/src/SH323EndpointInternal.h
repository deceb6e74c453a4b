// What the endpoint's sources share: their trace line.
#pragma once

#include "h323integration/SH323Endpoint.h"
#include "velklib/Trace.h"

#define EP_TRACE(level, name, text) VK_TRACE(level, SH323TraceModule(), this, 0, name, text)
