// The SIP receive thread: drives the stack, wraps each received message in a holder and hands it on
// by method (requests) or CSeq method (responses); answers OPTIONS and methods nobody handles.
#pragma once

#include <string>

#include "velklib/Thread.h"

namespace sipstack {
class SelectInterruptor;
class SipMessage;
class SipStack;
}  // namespace sipstack

namespace VkSIP {

class VkSIPEndpoint;
class VkSIPMessage;

class VkSIPReceiver : public Tools::SThread {
public:
  // Starts at once.
  VkSIPReceiver(VkSIPEndpoint* endpoint, sipstack::SipStack* stack, sipstack::SelectInterruptor* interruptor);
  ~VkSIPReceiver() override;

  void Main() override;

  bool HandleSipMessage(VkSIPMessage* message);
  // The option tags of the request's Require that this server does not support, comma-separated.
  static std::string UnsupportedRequirements(const sipstack::SipMessage& request);
  bool HandleSipRequest(VkSIPMessage* message);
  bool HandleSipResponse(VkSIPMessage* message);
  bool HandleCallRequest(VkSIPMessage* message, int method);
  bool HandleCallResponse(VkSIPMessage* message);
  bool HandleRegistrarReq(VkSIPMessage* message, int method);
  bool HandleUpdateResponse(VkSIPMessage* message);
  bool HandleOptionsRequest(VkSIPMessage* message);
  bool HandleUnknownSipReq(VkSIPMessage* message);

  // Tests: one loop pass that throws the given kind of fault (1 a stack exception, 2 an access
  // violation, 3 anything else) before it does its work.
  static void InjectFault(int kind);

private:
  // At least what a pass's two stack passes hand up (each takes up to 64 messages of a UDP socket,
  // twice): the stack's queue to this thread never grows from one pass to the next.
  static constexpr int kMessagesPerPass = 256;
  void RunPass();
  // The holder's message; null (traced) when the holder or its message is missing.
  sipstack::SipMessage* CheckHolder(VkSIPMessage* message, const char* name);
  // Where a NOTIFY or its response goes: 1 the call, 0 the subscriptions, -1 nowhere (traced).
  int NotifyTarget(const sipstack::SipMessage& sip, const char* name);

  VkSIPEndpoint* endpoint;
  sipstack::SelectInterruptor* interruptor;
  sipstack::SipStack* stack;
};

}  // namespace VkSIP
