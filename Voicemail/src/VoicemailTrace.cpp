#include "Voicemail/VoicemailTrace.h"

#include "Voicemail/ProcessCompressor.h"

#include "velklib/Trace.h"

#include <atomic>

namespace Voicemail {

namespace {
std::atomic<unsigned> g_module{0};
std::atomic<Media::SAudiofileCompressor*> g_compressor{nullptr};
}  // namespace

unsigned TraceModule() { return Tools::TraceModuleOnce(g_module, "SrvVMail  ", Tools::TraceError); }

Media::SAudiofileCompressor* GetProcessCompressor() { return g_compressor.load(); }

void SetProcessCompressor(Media::SAudiofileCompressor* compressor) { g_compressor.store(compressor); }

}  // namespace Voicemail
