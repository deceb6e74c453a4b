// How a leg ends: BYE and CANCEL from the peer, a disconnect from the control layer, the waiting
// states in between, and the final state, which detaches the leg from the control layer and the
// endpoint. Also the two generic actions of the table and the answer to UPDATEs nobody handles.
#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPMessage.h"
#include "sipstack/Helper.h"
#include "sipstack/SipFrag.h"

namespace VkSIP {

using CallDetail::Narrow;

bool VkSIPCall::CancelAndClearInvites() {
  const bool cancelled = CancelAllInvites();
  if (!cancelled) CALL_TRACE(Tools::TraceError, "VkSIPCall::CancelAndClearInvites", "() Error in cancelling previous INVITE message(s)!");
  ClearInvitesList();
  return cancelled;
}

unsigned VkSIPCall::ActOnDisconnectCalling(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPCall::ActOnDisconnectCalling";
  return Guarded(kName, [&]() -> unsigned {
    // An answer the leg refused has already been ended with a BYE: nothing is left to cancel.
    if (unwanted2xxByeSent) {
      ClearInvitesList();
      return 1;
    }
    return CancelAndClearInvites() ? 0 : 1;
  });
}

unsigned VkSIPCall::ActOn1xxDisconnecting(Tools::SEvent* event) { return ActOnDisconnectCalling(event); }

unsigned VkSIPCall::ActionOn2xxCanceling(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn2xxCanceling";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    if (method == sipstack::INVITE) {
      // Answered despite the CANCEL: the answer is acknowledged and the dialog ended once.
      AckAndByeUnwanted2xx(*response);
      return unwanted2xxByeSent ? 0 : 1;
    }
    if (status == 200 && (method == sipstack::CANCEL || method == sipstack::INFO)) return 0;
    TraceNotHandled(Tools::TraceInfo, kName, status, method);
    return 0;
  });
}

unsigned VkSIPCall::ActOn2xxDisconnecting(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOn2xxDisconnecting";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    if (method == sipstack::INVITE) {
      AckAndByeUnwanted2xx(*response);
      return 1;
    }
    if (status == 200 && method == sipstack::BYE) return 0;
    TraceNotHandled(Tools::TraceInfo, kName, status, method);
    return 1;
  });
}

unsigned VkSIPCall::ActOn2xxDiscPending(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOn2xxDiscPending";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 0;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    // Only the answer to our BYE ends the dialog. The answer to a request sent before it (the final
    // NOTIFY of a transfer) often comes first, and the device's own BYE, crossing ours, behind it:
    // that BYE still deserves its 200.
    if (method == sipstack::BYE) return 0;
    TraceNotHandled(Tools::TraceInfo, kName, status, method);
    return 1;
  });
}

void VkSIPCall::TraceNotHandled(int level, const char* name, int status, sipstack::MethodTypes method) {
  CALL_TRACE(level, name,
             "() Not handling SIP response " << VkSIPEndpoint::GetStatusCodeText(status) << " to "
                                             << sipstack::getMethodName(method));
}

unsigned VkSIPCall::ActOnByeDisconnecting(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnByeDisconnecting";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    if (SendSipResponse(*request, 200, "")) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
    return 1;
  });
}

unsigned VkSIPCall::ActOnCancelConnecting(Tools::SEvent* event) { return ActOnByeDisconnecting(event); }

unsigned VkSIPCall::ActOnAckConnectingDisc(Tools::SEvent*) {
  return Guarded("VkSIPCall::ActOnAckConnectingDisc", [&]() -> unsigned { return SendBye() ? 0 : 1; });
}

unsigned VkSIPCall::ActionOnCancel(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnCancel";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    SignalDisconnectToTcl(VkTCL::ResultCallDisconnected, kName);
    if (!SendSipResponse(*request, 200, "")) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
      return 1;
    }
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!invite) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    // An INVITE answered with 2xx has its final answer: no 487 after it.
    if (answered2xx) return 0;
    if (SendSipResponse(*invite, 487, "")) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(487) << " response!");
    return 1;
  });
}

unsigned VkSIPCall::ActionOnByePrcdOrCtg(Tools::SEvent* event) { return ActionOnCancel(event); }

unsigned VkSIPCall::ActionOnBye(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnBye";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return 1;
  }
  return Guarded(kName, [&]() -> unsigned {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    const bool keepForBlindTransfer = peerBlindCall && !peerBlindCallDisconnected;
    if (keepForBlindTransfer)
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() Prevent sending VkTCL Disconnect to keep the call established for blind call transfer.");
    else
      SignalDisconnectToTcl(VkTCL::ResultCallDisconnected, kName);
    AnswerWaitingInvite(kName);
    if (!SendSipResponse(*request, 200, "")) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
      return 1;
    }
    return keepForBlindTransfer ? 2 : 0;
  });
}

unsigned VkSIPCall::ActOnDisconnProceeding(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnDisconnProceeding";
  return Guarded(kName, [&]() -> unsigned {
    auto* disconnect = dynamic_cast<VkSIPCallDisconnectEvent*>(event);
    if (!disconnect) return 1;
    if (disconnect->lateDisconnect && !t38Simulation) {
      bool sent = false;
      if (IsUserAgentDexor() || IsUserAgentVelkPhone()) sent = SendInfoLateDisconnect(disconnect->cause);
      if (!sent) CALL_TRACE(Tools::TraceInfo, kName, "() It is late disconnect -> not sending SIP response!");
      return 2;
    }
    if (peerBlindCall) {
      const int kind = CallEvt::SigDisconnect;
      if (!peerBlindCall->AddPeerBlindCallEvent(new VkSIPCallBlindCallTransferEvent(
              std::wstring(), VkTCL::SMediaChannelInfoList(), &kind, disconnect->cause))) {
        CALL_TRACE(Tools::TraceError, kName, "() Could not add blind call event at peer call!");
        return 1;
      }
    }
    int code = 500;
    MapDiscCause2SipResp(disconnect->cause, code);
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!invite) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    sipstack::Data reason;
    if (callType == VkTCL::CallType::BusyInfoReq && disconnect->cause == VkTCL::ResultSuccess) reason = "Free";
    else if (disconnect->cause == VkTCL::ResultCallIgnored) reason = "Call ignored";
    if (SendSipResponse(sipstack::Helper::makeResponse(*invite, code, reason), code, "")) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
    return 1;
  });
}

unsigned VkSIPCall::ActOnDisconnConnected(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnDisconnConnected";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return 1;
  }
  return Guarded(kName, [&]() -> unsigned {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    auto* disconnect = dynamic_cast<VkSIPCallDisconnectEvent*>(event);
    if (disconnect && disconnect->cause == VkTCL::ResultCallTransferred)
      CALL_TRACE(Tools::TraceInfo, kName, "() Disconnect because call was transferred, sending SIP BYE.");
    AnswerWaitingInvite(kName);
    if (!SendBye()) return 1;
    if (disconnect && disconnect->cause != VkTCL::ResultCallTransferred && peerBlindCall) {
      const int kind = CallEvt::SigDisconnect;
      if (!peerBlindCall->AddPeerBlindCallEvent(new VkSIPCallBlindCallTransferEvent(
              std::wstring(), VkTCL::SMediaChannelInfoList(), &kind, VkTCL::ResultCallDisconnected))) {
        CALL_TRACE(Tools::TraceError, kName, "() Could not add blind call event at peer call!");
        return 1;
      }
    }
    return 0;
  });
}

unsigned VkSIPCall::ActionOnUnknownSipReq(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnUnknownSipReq";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*request, 405);
    if (!response) return 1;
    response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
    if (!endpoint->SendSipMessage(*response)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return 1;
    }
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << VkSIPEndpoint::GetStatusCodeText(405));
    return 0;
  });
}

unsigned VkSIPCall::NoAction(Tools::SEvent* event) {
  CALL_TRACE(Tools::TraceDebug, "VkSIPCall::NoAction",
             "() " << (event && event->name ? event->name : "UnknownEvent") << " in state " << GetCurrentStateName());
  return 0;
}

unsigned VkSIPCall::ActionOnFsmError(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnFsmError";
  CALL_TRACE(Tools::TraceError, kName,
             "() ###### Unexpected event " << (event && event->name ? event->name : "UnknownEvent") << " in state "
                                          << GetCurrentStateName() << ". ######");
  return Guarded(kName, [&]() -> unsigned {
    // A request still gets its one final answer, so that the peer does not repeat it for half a minute.
    auto* e = dynamic_cast<VkSIPCallSipMsgEvent*>(event);
    sipstack::SipMessage* sip = e && e->message ? e->message->GetSipMessage() : nullptr;
    if (sip && sip->isRequest()) AnswerUnhandledRequest(*sip);
    return 0;
  });
}

void VkSIPCall::EnterStateDisconnected(bool changed) {
  static constexpr const char* kName = "VkSIPCall::EnterStateDisconnected";
  CALL_TRACE(Tools::TraceInfo, kName, "(" << changed << ")");
  if (!busyInfoConfirmed) SignalDisconnectToTcl(VkTCL::ResultCallDisconnected, kName);
  SetPeerBlindCall(nullptr);
  SetTransferCall(nullptr);
  DetachTclCall();
  StopTimerReleasing(sessionTimer, true);
  // A leg that ends while it still waits for digits does not wait for that expiry either.
  StopTimerReleasing(dialingTimer, true);
  endpoint->EraseCall(callId);
}

bool VkSIPCall::SendInfoLateDisconnect(const VkTCL::CallResult& cause) {
  int code = 500;
  MapDiscCause2SipResp(cause, code);
  sipstack::SipFrag frag;
  frag.message().makeResponse(code, VkSIPEndpoint::GetReasonPhrase(code));
  return SendRequest(MakeRequestSipFrag(sipstack::INFO, frag));
}

}  // namespace VkSIP
