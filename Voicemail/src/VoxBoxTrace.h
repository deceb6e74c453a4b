// The trace line of a box: its module, the box as origin, the owning call's trace id.
#pragma once

#include "velklib/String.h"
#include "velklib/Trace.h"

#define VB_TRACE(level, name, message) VK_TRACE(level, traceModule, this, TraceValue(), name, message)
