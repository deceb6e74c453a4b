// The session timer of RFC 4028: negotiation on received INVITE, UPDATE and 2xx, the headers the leg
// writes, the refresh or BYE on expiry, the 422 retry, the received UPDATE and the 420 answer. A user
// agent that takes no part in RFC 4028 but is known to need keep-alives gets UPDATEs of its own.
#include <algorithm>

#include "VkSIPCallInternal.h"
#include "VkTCL/Device.h"
#include "sipstack/Helper.h"

namespace VkSIP {

namespace {

// Intervals are read as 64-bit values and never taken above a day.
constexpr uint64_t kMaxInterval = 86400;

uint32_t Clamped(uint64_t seconds) { return static_cast<uint32_t>(std::min<uint64_t>(seconds, kMaxInterval)); }

// The Session-Expires or Min-SE value, or false when absent or unreadable.
template <class Header>
bool ReadInterval(const sipstack::SipMessage& message, const Header& header, uint32_t& value, sipstack::Data* refresher) {
  if (!message.exists(header)) return false;
  try {
    const sipstack::UInt32Category& field = message.header(header);
    value = Clamped(field.value());
    if (refresher) *refresher = field.exists(sipstack::p_refresher) ? field.param(sipstack::p_refresher) : sipstack::Data();
    return true;
  } catch (const sipstack::BaseException&) {
    return false;
  }
}

bool PeerSupportsTimer(const sipstack::SipMessage& message) {
  return message.exists(sipstack::h_Supporteds) && CallDetail::ListHas(message.header(sipstack::h_Supporteds), "timer");
}

bool AllowsUpdate(const sipstack::SipMessage& message, bool& hasAllow) {
  hasAllow = message.exists(sipstack::h_Allows);
  return hasAllow && CallDetail::ListHas(message.header(sipstack::h_Allows), "UPDATE");
}

}  // namespace

void VkSIPCall::SetSessionTimerHeaders(sipstack::SipMessage& message, bool withRefresher) {
  if (sessionExpires == 0) {
    message.remove(sipstack::h_SessionExpires);
    message.remove(sipstack::h_MinSE);
    return;
  }
  sipstack::UInt32Category& expires = message.header(sipstack::h_SessionExpires);
  expires.value() = sessionExpires;
  if (withRefresher) {
    const bool uac = message.isRequest() ? localRefresher : !localRefresher;
    expires.param(sipstack::p_refresher) = uac ? "uac" : "uas";
  }
  message.header(sipstack::h_MinSE).value() = minSE;
}

void VkSIPCall::StartSessionTimer() {
  static constexpr const char* kName = "VkSIPCall::StartSessionTimer";
  if (sessionExpires == 0) {
    CALL_TRACE(Tools::TraceInfo, kName, "() Not starting session timer because it is disabled!");
    return;
  }
  const uint64_t interval = sessionExpires;
  const uint64_t seconds = localRefresher ? interval / 2 : interval - std::min<uint64_t>(32, interval / 3);
  StopTimerReleasing(sessionTimer, false);
  CALL_TRACE(Tools::TraceInfo, kName,
             "() Session timer " << seconds << " s (interval " << interval << " s, "
                                 << (localRefresher ? "refresher" : "not refresher") << ")");
  if (seconds > 0) StartTimer(sessionTimer, static_cast<int64_t>(seconds) * 1000);
}

void VkSIPCall::NonStandardSessionTimer() {
  static constexpr const char* kName = "VkSIPCall::NonStandardSessionTimer";
  peerSupportsSessionTimer = false;
  const int interval = endpoint->GetNonStdSessionInterval();
  if (interval <= 0) {
    CALL_TRACE(Tools::TraceInfo, kName,
               "() Peer does not support RCF 4028 session timer but non standard session timer handling is disabled!");
    return;
  }
  if (!nonStdSessionTimerUA) return;
  localRefresher = true;
  refreshWithUpdate = true;
  sessionExpires = Clamped(static_cast<uint64_t>(interval));
  StartSessionTimer();
}

bool VkSIPCall::SessionTimerApplies(const sipstack::SipMessage& message, const char* kName, const char* kind,
                                    bool& negotiate) {
  uint32_t number = 0;
  sipstack::MethodTypes method = sipstack::UNKNOWN;
  if (!CallDetail::CSeqOf(message, number, method)) {
    CALL_TRACE(Tools::TraceError, kName, "() No CSeq header found in SIP " << kind << "!");
    return false;
  }
  if (method != sipstack::INVITE && method != sipstack::UPDATE) {
    CALL_TRACE(Tools::TraceError, kName,
               "() Could not handle RFC 4028 session timer " << kind << " for method " << sipstack::getMethodName(method));
    return false;
  }
  negotiate = false;
  if (!PeerSupportsTimer(message)) {
    NonStandardSessionTimer();
    return true;
  }
  if (sessionExpires == 0) {
    CALL_TRACE(Tools::TraceInfo, kName, "() Peer supports session timer but session timer handling is disabled!");
    return true;
  }
  negotiate = true;
  return true;
}

bool VkSIPCall::HandleSessionTimerReq(const sipstack::SipMessage& request, sipstack::SipMessage& response) {
  static constexpr const char* kName = "VkSIPCall::HandleSessionTimerReq";
  bool negotiate = false;
  if (!SessionTimerApplies(request, kName, "request", negotiate)) return false;
  if (!negotiate) return true;
  peerSupportsSessionTimer = true;
  uint32_t value = 0;
  sipstack::Data refresher;
  if (ReadInterval(request, sipstack::h_SessionExpires, value, &refresher)) {
    sessionExpires = value;
    if (!refresher.empty()) localRefresher = refresher == "uas";
  }
  if (ReadInterval(request, sipstack::h_MinSE, value, nullptr)) minSE = std::max(minSE, value);
  SetSessionTimerHeaders(response, true);
  bool hasAllow = false;
  if (localRefresher && !AllowsUpdate(request, hasAllow) && hasAllow) {
    CALL_TRACE(Tools::TraceInfo, kName, "() Could not find UPDATE in Allow header -> using re-INVITE for session timer refreshes.");
    refreshWithUpdate = false;
  }
  StartSessionTimer();
  return true;
}

bool VkSIPCall::HandleSessionTimerResp(const sipstack::SipMessage& response) {
  static constexpr const char* kName = "VkSIPCall::HandleSessionTimerResp";
  bool negotiate = false;
  if (!SessionTimerApplies(response, kName, "response", negotiate)) return false;
  if (!negotiate) return true;
  peerSupportsSessionTimer = true;
  uint32_t value = 0;
  sipstack::Data refresher;
  const bool requiresTimer =
      response.exists(sipstack::h_Requires) && CallDetail::ListHas(response.header(sipstack::h_Requires), "timer");
  const bool hasExpires = ReadInterval(response, sipstack::h_SessionExpires, value, &refresher);
  if (requiresTimer && !hasExpires) {
    sessionExpires = 0;
  } else if (hasExpires) {
    sessionExpires = value;
    if (!refresher.empty()) localRefresher = refresher == "uac";
  } else {
    localRefresher = true;
  }
  if (ReadInterval(response, sipstack::h_MinSE, value, nullptr)) minSE = std::max(minSE, value);
  bool hasAllow = false;
  if (localRefresher && !AllowsUpdate(response, hasAllow) && hasAllow) {
    CALL_TRACE(Tools::TraceInfo, kName, "() Could not find UPDATE in Allow header -> using re-INVITE for session timer refreshes.");
    refreshWithUpdate = false;
  }
  StartSessionTimer();
  return true;
}

bool VkSIPCall::Send420BadExtension(const sipstack::SipMessage& request, const std::string& tags) {
  static constexpr const char* kName = "VkSIPCall::Send420BadExtension";
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 420);
  if (!response) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return false;
  }
  if (!localTag.empty()) response->header(sipstack::h_To).param(sipstack::p_tag) = localTag;
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  if (!tags.empty()) response->header(sipstack::h_Unsupporteds).push_back(sipstack::Token(tags));
  if (!endpoint->SendSipMessage(*response)) {
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << VkSIPEndpoint::GetStatusCodeText(420));
  return true;
}

unsigned VkSIPCall::ActionOnSessionTimeout(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPCall::ActionOnSessionTimeout";
  return Guarded(kName, [&]() -> unsigned {
    if (localRefresher && refreshWithUpdate) {
      std::unique_ptr<sipstack::SipMessage> update = MakeRequest(sipstack::UPDATE);
      if (update && peerSupportsSessionTimer) SetSessionTimerHeaders(*update, true);
      if (!SendRequest(std::move(update))) return 1;
      StartSessionTimer();
      return 0;
    }
    if (localRefresher) {
      if (!SendInvite(LastVkTCLMediaChannelInfoList, 0, false)) {
        CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE message!");
        return 1;
      }
      StartSessionTimer();
      return 0;
    }
    CALL_TRACE(Tools::TraceInfo, kName, "() Session timer expiration timeout -> send SIP BYE!");
    SendBye();
    return 1;
  });
}

unsigned VkSIPCall::ActionOn422(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn422";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    if (!hasCSeq) {
      CALL_TRACE(Tools::TraceError, kName,
                 "() No CSeq header found in SIP response '" << VkSIPEndpoint::GetStatusCodeText(status) << "'!");
      return 1;
    }
    if (method != sipstack::INVITE && method != sipstack::UPDATE) {
      TraceNotHandled(Tools::TraceError, kName, status, method);
      return 1;
    }
    uint32_t value = 0;
    if (!ReadInterval(*response, sipstack::h_MinSE, value, nullptr)) {
      CALL_TRACE(Tools::TraceError, kName,
                 "() No Min-SE header found in SIP response '" << VkSIPEndpoint::GetStatusCodeText(status) << "'!");
      if (method == sipstack::INVITE) EraseInvite(number);
      return 1;
    }
    // A peer that keeps asking, or asks for no more than it already has, is not followed: two
    // retries per leg at most.
    if (value <= sessionExpires || retries422 >= 2) {
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() Min-SE " << value << " with session interval " << sessionExpires << " after " << retries422
                              << " retries -> no further request");
      if (method == sipstack::INVITE) {
        EraseInvite(number);
        bool empty;
        {
          Tools::SWaitAndSignal lock(inviteListMutex);
          empty = inviteList.empty();
        }
        // The INVITE has failed for good: a call that is not established yet ends with it.
        if (!dialogConfirmed && empty) {
          VkTCL::CallResult cause = VkTCL::ResultFailure;
          MapSipResp2DiscCause(status, cause);
          SignalDisconnectToTcl(cause, kName);
          DisconnectCall();
        }
      }
      return 1;
    }
    ++retries422;
    sessionExpires = minSE = value;
    if (method == sipstack::INVITE) {
      EraseInvite(number);
      if (!SendInvite(LastVkTCLMediaChannelInfoList, 0, false)) {
        CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE message!");
        return 1;
      }
      return 0;
    }
    std::unique_ptr<sipstack::SipMessage> update = MakeRequest(sipstack::UPDATE);
    if (update) SetSessionTimerHeaders(*update, true);
    return SendRequest(std::move(update)) ? 0 : 1;
  });
}

unsigned VkSIPCall::ActionOnUpdate(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnUpdate";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* update = MessageOf(event, kName);
    if (!update) return 1;
    if (update->exists(sipstack::h_PPreferredIdentities) && !update->header(sipstack::h_PPreferredIdentities).empty()) {
      VkTCL::SAddressParams identity;
      VkSIPEndpoint::NameAddrToAddressParams(update->header(sipstack::h_PPreferredIdentities).front(), identity);
      const int result = TransferInfo(nullptr, &identity);
      if (!CallDetail::Done(result))
        CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL TransferInfo! Error: " << result);
    }
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*update, 200);
    if (!response) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
      return 1;
    }
    HandleSessionTimerReq(*update, *response);
    if (!SendSipResponse(std::move(response), 200, "")) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(200) << " response!");
      return 1;
    }
    return 0;
  });
}

}  // namespace VkSIP
