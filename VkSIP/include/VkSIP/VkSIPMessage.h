// The counted holder of one received SIP message: made by the receive thread, carried by the events
// of the SIP state machines, and deleting the message with the last reference.
#pragma once

#include <memory>

#include "sipstack/SipMessage.h"
#include "velklib/Object.h"

namespace VkSIP {

class VkSIPMessage : public Tools::SObject, public Tools::SRefCnt {
public:
  // Takes ownership of the message.
  explicit VkSIPMessage(sipstack::SipMessage* message);
  ~VkSIPMessage() override;
  VkSIPMessage(const VkSIPMessage&) = delete;
  VkSIPMessage& operator=(const VkSIPMessage&) = delete;

  sipstack::SipMessage* GetSipMessage() const { return message.get(); }
  // "SIP message:" and the encoded message, every line after a "~" continuation mark.
  void PrintOn(std::ostream& out) const override;

private:
  std::unique_ptr<sipstack::SipMessage> message;
};

}  // namespace VkSIP
