#include "VkSIP/VkSIPTraceModules.h"

#include "velklib/Trace.h"

namespace VkSIP {

unsigned VkSIPTraceModule() {
  static const unsigned module = Tools::TraceRegisterModule("VkSIP     ", Tools::TraceError);
  return module;
}

unsigned SIPTraceModule() {
  static const unsigned module = Tools::TraceRegisterModule("SIP       ", Tools::TraceError);
  return module;
}

}  // namespace VkSIP
