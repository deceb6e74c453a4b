#include "media/MediaTrace.h"

#include "velklib/Trace.h"

#include <atomic>

namespace Media {

namespace {
unsigned Registered(std::atomic<unsigned>& slot, const char* name) { return Tools::TraceModuleOnce(slot, name); }
std::atomic<unsigned> g_audioBuffer{0};
std::atomic<unsigned> g_echo{0};
std::atomic<unsigned> g_rtp{0};
std::atomic<unsigned> g_dtmf{0};
}  // namespace

unsigned AudioBufferTraceModule() { return Registered(g_audioBuffer, "MSAB      "); }
unsigned EchoTraceModule() { return Registered(g_echo, "MSEcho    "); }
unsigned RtpTraceModule() { return Registered(g_rtp, "MSRtp     "); }
unsigned DtmfTraceModule() { return Registered(g_dtmf, "MSDTMF    "); }

}  // namespace Media
