// The trace line of a voice call: the voicemail module, the call as origin, its leg's trace id.
#pragma once

#include "velklib/String.h"
#include "velklib/Trace.h"

#define VC_TRACE(level, name, message) VK_TRACE(level, traceModule, this, TraceValue(), name, message)
