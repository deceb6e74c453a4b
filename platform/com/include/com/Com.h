// The whole in-process COM runtime.
#pragma once

#include "com/AccessCheck.h"
#include "com/Accounts.h"
#include "com/ClassTable.h"
#include "com/ComError.h"
#include "com/GlobalInterfaceTable.h"
#include "com/Guid.h"
#include "com/HResult.h"
#include "com/Module.h"
#include "com/Registration.h"
#include "com/SecurityDescriptor.h"
#include "com/Sid.h"
#include "com/Unknown.h"
