// Rewrites the server's local IPv4 address to its public one in what the server sends (outbound),
// and the public one back to the local one in what it receives (inbound): request line, address
// headers, the server's own address headers and an SDP body.
#pragma once

#include <string>

#include "sipstack/MessageDecorator.h"

namespace VkSIP {

class VkSIPMessageDecorator : public sipstack::MessageDecorator {
public:
  explicit VkSIPMessageDecorator(bool inbound);
  ~VkSIPMessageDecorator() override;

  void SetLocalServerIPAddr(const std::wstring& address);
  void SetPublServerIPAddr(const std::wstring& address);
  const std::wstring& GetLocalServerIPAddr() const { return localAddress; }
  const std::wstring& GetPublServerIPAddr() const { return publicAddress; }
  bool IsInbound() const { return inbound; }

  void decorateMessage(sipstack::SipMessage& message, const sipstack::Tuple& source,
                       const sipstack::Tuple& destination) override;

private:
  const char* Direction() const { return inbound ? "inbound" : "outbound"; }

  std::wstring localAddress;
  std::wstring publicAddress;
  bool inbound;
};

}  // namespace VkSIP
