// The media engine's trace modules. The media control registers them at start-up; these accessors
// register a module on first use (default level 2) so the DSP code traces without it too.
#pragma once

namespace Media {

unsigned AudioBufferTraceModule();  // "MSAB"
unsigned EchoTraceModule();         // "MSEcho"
unsigned RtpTraceModule();          // "MSRtp": RTP frames, telephone events, the payload scrambler
unsigned DtmfTraceModule();         // "MSDTMF": the in-band DTMF detector

}  // namespace Media
