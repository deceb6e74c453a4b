// The SIP endpoint's trace modules, registered on first use with level 2.
#pragma once

namespace VkSIP {

unsigned VkSIPTraceModule();     // "VkSIP     ": endpoint, receive thread, channel construction
unsigned VkSIPRegTraceModule();  // "VkSIPReg  ": registrar, bindings, outgoing registrations
unsigned VkSIPSubTraceModule();  // "VkSIPSub  ": subscriptions
unsigned SIPTraceModule();       // "SIP       ": the stack's own lines and the channels' socket lines

}  // namespace VkSIP
