#include "VkSIP/VkSIPTraceModules.h"

#include <atomic>

#include "velklib/Trace.h"

namespace VkSIP {

namespace {
std::atomic<unsigned> vkSip{0}, vkSipReg{0}, vkSipSub{0}, sip{0};
}

unsigned VkSIPTraceModule() { return Tools::TraceModuleOnce(vkSip, "VkSIP     ", Tools::TraceError); }
unsigned VkSIPRegTraceModule() { return Tools::TraceModuleOnce(vkSipReg, "VkSIPReg  ", Tools::TraceError); }
unsigned VkSIPSubTraceModule() { return Tools::TraceModuleOnce(vkSipSub, "VkSIPSub  ", Tools::TraceError); }
unsigned SIPTraceModule() { return Tools::TraceModuleOnce(sip, "SIP       ", Tools::TraceError); }

}  // namespace VkSIP
