// What the leg's source files share: the trace macro, the exception guard of the actions, and small
// readers of received messages.
#pragma once

#include <string>

#include "VkSIP/VkSIPCall.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/BaseException.h"
#include "velklib/Exception.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define CALL_TRACE(level, name, text) \
  VK_TRACE(level, ::VkSIP::VkSIPTraceModule(), this, SBaseCall::GetConnectionId(), name, text)

// Runs an action; every exception is traced with the "######" lines and the action answers 1. The
// scoped locks of the action are released by the unwinding.
template <class Fn>
unsigned VkSIPCall::Guarded(const char* name, Fn&& fn) {
  try {
    return fn();
  } catch (const Tools::SAccessViolation& e) {
    CALL_TRACE(Tools::TraceFatal, name,
               "() ###### " << e.GetDescription() << " ######\n"
                            << (e.GetAccessKind() == Tools::SAccessViolation::Write ? "read/write" : "read")
                            << " access to: " << e.GetAccessAddress() << " thrown from " << e.GetAddress());
  } catch (const Tools::SStackOverflow& e) {
    CALL_TRACE(Tools::TraceFatal, name, "() ###### " << e.GetDescription() << " ######");
  } catch (const Tools::SStructuredException& e) {
    CALL_TRACE(Tools::TraceFatal, name, "() ###### " << e.GetDescription() << " ###### at 0x" << e.GetAddress());
  } catch (const sipstack::BaseException& e) {
    CALL_TRACE(Tools::TraceError, name, "() ##### Unknown exception (e.g. from SIP stack) thrown ##### " << e.what());
  } catch (...) {
    CALL_TRACE(Tools::TraceError, name, "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
  }
  return 1;
}

namespace CallDetail {

// Forwarder results that count as done: 0, and 7 (the control-side call is already detached).
inline bool Done(int result) { return result == 0 || result == 7; }

inline std::string Narrow(const std::wstring& text) { return Tools::ToNarrowString(text); }

// The CSeq of a message, or false.
bool CSeqOf(const sipstack::SipMessage& message, uint32_t& number, sipstack::MethodTypes& method);
// The tag of the To or From header ("" when absent).
sipstack::Data ToTag(const sipstack::SipMessage& message);
sipstack::Data FromTag(const sipstack::SipMessage& message);
int StatusOf(const sipstack::SipMessage& response);
// What an action on a response reads first: the status and the request it answers.
struct ResponseFacts {
  int status;
  uint32_t number;
  sipstack::MethodTypes method;
  bool hasCSeq;
};
ResponseFacts ReadResponse(const sipstack::SipMessage& response);
// Whether a Supported, Require or Allow list holds the token (any case).
bool ListHas(const sipstack::ParserContainer<sipstack::Token>& list, const char* token);
// The dotted text of an address.
std::string HostText(const Tools::SIpAddress& address);
// 4 random bytes as 8 hexadecimal characters.
sipstack::Data NewTag();

}  // namespace CallDetail

}  // namespace VkSIP
