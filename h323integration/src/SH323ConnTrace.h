// Trace lines of the connection and its leg: the integration layer's module, the call reference as
// identity, and the side tag ("A", "B" or "?") ahead of every message.
#pragma once

#include "h323integration/SH323Endpoint.h"
#include "velklib/Trace.h"

#define CONN_TRACE(level, function, message) \
  VK_TRACE((level), SH323TraceModule(), this, GetCallReference(), (function), GetSideTag() << message)
