#include "Voicemail/VoicemailTrace.h"

#include "velklib/Trace.h"

#include <atomic>

namespace Voicemail {

namespace {
std::atomic<unsigned> g_module{0};
}  // namespace

unsigned TraceModule() { return Tools::TraceModuleOnce(g_module, "SrvVMail  ", Tools::TraceError); }

}  // namespace Voicemail
