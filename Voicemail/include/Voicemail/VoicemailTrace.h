// The trace module of the voice calls, their endpoint and their media boxes.
#pragma once

namespace Voicemail {

// "SrvVMail  " (default level 2); registered on first use, 0 while tracing is off (tried again on the
// next call).
unsigned TraceModule();

}  // namespace Voicemail
