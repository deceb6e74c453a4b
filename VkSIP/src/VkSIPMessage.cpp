/*
 * Wraps a SIP message pointer for the code that hands received messages around, and can print it
 * by encoding the message back to text. A wrapper whose pointer is null prints nothing.
 */
#include "VkSIP/VkSIPMessage.h"

#include <ostream>

#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPText.h"
#include "velklib/Trace.h"

namespace VkSIP {

VkSIPMessage::VkSIPMessage(sipstack::SipMessage* message) : message(message) {
  VK_TRACE(Tools::TraceInfo3, VkSIPTraceModule(), this, 0, "VkSIPMessage::VkSIPMessage", "()");
}

VkSIPMessage::~VkSIPMessage() {
  VK_TRACE(Tools::TraceInfo3, VkSIPTraceModule(), this, 0, "VkSIPMessage::~VkSIPMessage", "()");
}

void VkSIPMessage::PrintOn(std::ostream& out) const {
  if (!message) return;
  std::string text;
  message->encode(text);
  out << "SIP message:\n~" << Text::ContinuationLines(text);
}

}  // namespace VkSIP
