// The extra legs of a transfer: the transfer-target leg that calls the Refer-To of a link's REFER and
// takes over the call when answered, and the blind-transfer leg (no SIP dialog) that dials the
// Refer-To user of an end device's REFER. Each leg tells its partner only through the partner's queue.
#include "VkSIPCallInternal.h"
#include "VkTCL/TclCall.h"
#include "velklib/Ref.h"

namespace VkSIP {

using CallDetail::Done;
using CallDetail::Narrow;

// ---- transfer-target leg of a link's transfer -----------------------------------------------------

unsigned VkSIPCall::ActionOnStartCallPassiveTransferTarget(Tools::SEvent* event) {
  // Starts the target leg: gives the dialog a fresh local tag and sends the INVITE with the media
  // list from the start event. An event of another type, or an INVITE that could not be sent,
  // returns 1.
  static constexpr const char* kName = "VkSIPCall::ActionOnStartCallPassiveTransferTarget";
  return Guarded(kName, [&]() -> unsigned {
    auto* start = dynamic_cast<VkSIPCallStartCallEvent*>(event);
    if (!start) return 1;
    {
      std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
      localTag = CallDetail::NewTag();
    }
    // A missing own number is only traced; the INVITE goes out all the same.
    if (!SetMyOwnAddress(VkTCL::SAddressParams())) CALL_TRACE(Tools::TraceError, kName, "() Could not set own number!");
    if (!SendInvite(start->mediaList, 0, false)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE CLIENT message!");
      return 1;
    }
    // Kept as the offer, against which ActionOn2xxPassiveTransferTarget matches an answer of
    // several entries. It is stored only once the INVITE is out, so a failed send leaves the
    // earlier list in place.
    LastVkTCLMediaChannelInfoList.Clear();
    LastVkTCLMediaChannelInfoList = start->mediaList;
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP INVITE");
    return 0;
  });
}

unsigned VkSIPCall::ActionOn2xxPassiveTransferTarget(Tools::SEvent* event) {
  // Runs when the target answers. It takes the dialog data from the response, settles on one
  // medium, moves the control-side call from the transferor to this leg, has the transferor send
  // its NOTIFY, and then connects and acknowledges. The steps build on each other, so a failure
  // returns 1 at once.
  static constexpr const char* kName = "VkSIPCall::ActionOn2xxPassiveTransferTarget";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto facts = CallDetail::ReadResponse(*response);
    // A response to INFO also reaches this handler. It has to leave before the block below, or it
    // would be taken for the answer to the INVITE and could change the tag, contact and routes.
    if (facts.method == sipstack::INFO) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Received SIP response " << facts.status << " to INFO.");
      return 1;
    }
    {
      std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
      const sipstack::Data tag = CallDetail::ToTag(*response);
      // A response without a To tag leaves the stored tag as it is.
      if (!tag.empty()) remoteTag = tag;
      IdentifySipDevices(*response);
      if (response->exists(sipstack::h_Contacts) && !response->header(sipstack::h_Contacts).empty())
        remoteTarget = response->header(sipstack::h_Contacts).front();
      if (response->exists(sipstack::h_RecordRoutes) && !response->header(sipstack::h_RecordRoutes).empty()) {
        // Record-Route names the proxy nearest to the callee first. The caller needs the opposite
        // order, so that front() is the first hop from here.
        routeSet = ReversedRouteList(response->header(sipstack::h_RecordRoutes));
        for (const auto& route : routeSet) CALL_TRACE(Tools::TraceInfo3, kName, "() stored route header " << route);
      }
      // The STUN refresh goes to the next hop: the first route, or the remote contact if there are
      // no routes. A URI without a port gives 5060, so the stored port is not left at 0 and a
      // later 2xx does not add the destination again once a host is known.
      if (stunRefreshHost.empty() || stunRefreshPort == 0) {
        const sipstack::Uri& hop = routeSet.empty() ? remoteTarget.uri() : routeSet.front().uri();
        stunRefreshHost = hop.host();
        stunRefreshPort = static_cast<uint16_t>(hop.port() != 0 ? hop.port() : 5060);
        endpoint->AddStunDestForRefresh(Tools::ToWideString(stunRefreshHost), stunRefreshPort);
      }
    }
    // The INVITE was sent with a media list, so the 2xx has to bring the answer to it; without SDP
    // there is nothing to hand to Connect.
    if (!VkSIPEndpoint::HasSdpContent(*response)) {
      CALL_TRACE(Tools::TraceError, kName, "() No SDP media information in SIP " << facts.status);
      return 1;
    }
    VkTCL::SMediaChannelInfoList list;
    SdpHoldType kind = 0;
    if (!endpoint->GetSDPContent(*response, list, kind)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get SDP media information in SIP " << facts.status);
      return 1;
    }
    if (list.Empty()) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get SDP media information!");
      return 1;
    }
    // A single entry is taken as it stands. Two or more are first reduced to what was also
    // offered: if A and B were offered and B and C come back, B remains.
    if (list.Size() >= 2) {
      VkTCL::SMediaChannelInfoList common;
      KeepCommonCodecs(common, LastVkTCLMediaChannelInfoList, list);
      if (common.Empty()) {
        CALL_TRACE(Tools::TraceError, kName, "() No matching SDP media information!");
        return 1;
      }
      if (common.Size() >= 2) CALL_TRACE(Tools::TraceInfo, kName, "() Size of media information list greater one, taking the first! ");
      list = common;
    }
    // The list has at least one entry here, since both the empty answer and the empty intersection
    // have returned above.
    VkTCL::SMediaChannelInfo chosen = list.Front();
    if (!transferCall) {
      CALL_TRACE(Tools::TraceError, kName, "() Transfer Call not initialised.");
      return 1;
    }
    if (!HasCallLock()) {
      CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
      return 1;
    }
    {
      Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
      VkTCL::STclCall* tcl = transferCall->GetTclCall();
      if (!tcl) {
        CALL_TRACE(Tools::TraceError, kName, "() Transfer Call Tcl Call not initialised.");
        return 1;
      }
      // The extra reference holds the control-side call while it changes hands. It gets this leg
      // as its base call before the transferor lets go of it, so it is not without a base call in
      // between. Being declared after the lock, the reference is also released before the lock.
      Tools::SRef<VkTCL::STclCall> tclRef(tcl, VK_HERE);
      tcl->SetBaseCall(this);
      transferCall->SetTclCall(nullptr);
    }
    VkSIPCall* transferor = transferCall;
    // SetTransferCall(nullptr) drops this leg's counted reference, which may be the last one. This
    // second reference keeps the transferor alive until SendNotifyOK has returned. Both come after
    // the locked block, because releasing a partner may destroy it together with a shared mutex.
    Tools::SRef<VkSIPCall> transferorRef(transferor, VK_HERE);
    SetTransferCall(nullptr);
    CALL_TRACE(Tools::TraceInfo, kName, "() Moved new call sucessfully to old tclcall of transferor call!");
    const bool notified = transferor->SendNotifyOK();
    transferorRef.Reset(VK_HERE);
    if (!notified) {
      CALL_TRACE(Tools::TraceError, kName, "() call SendNotifyOK failed!");
      return 1;
    }
    const int result = Connect(&chosen, -1);
    if (!Done(result)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Connect: " << result);
      return 1;
    }
    if (!SendAck(0)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP ACK message!");
      return 1;
    }
    // Set only after the ACK went out, so an earlier return leaves the dialog unconfirmed. The
    // stored number ties the ACK to the INVITE that this response answered.
    ackedInviteCSeq = facts.number;
    dialogConfirmed = true;
    ForgetAnsweredInvites();
    return 0;
  });
}

bool VkSIPCall::SendNotifyOK() {
  // Called on the transferor by the target leg, hence it takes the transferor's own lock instead
  // of relying on the caller's. The NOTIFY reports 200 and ends the subscription that the REFER
  // opened.
  static constexpr const char* kName = "VkSIPCall::SendNotifyOK";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  SendReferNotify(200, "OK", "terminated", "reason", "noresource");
  return true;
}

unsigned VkSIPCall::ActionOnDisconnectPassiveTransferTarget(Tools::SEvent*) {
  // Gives up a target that has not answered: the INVITE is cancelled first, and only if that
  // worked is the transferor's call disconnected too.
  static constexpr const char* kName = "VkSIPCall::ActionOnDisconnectPassiveTransferTarget";
  return Guarded(kName, [&]() -> unsigned {
    if (!CancelLastInvite()) {
      CALL_TRACE(Tools::TraceError, kName, "() Error in cancelling last INVITE message!");
      return 1;
    }
    // Null when no transferor is linked, for example after the 2xx handler has moved the call and
    // cleared the link.
    if (transferCall) transferCall->DisconnectCall();
    return 0;
  });
}

unsigned VkSIPCall::ActOnDisconnPassiveTransferPending(Tools::SEvent* event) {
  // Ends the leg with a BYE. The lock is tested before Guarded is entered, since the lock object
  // inside needs an existing mutex.
  static constexpr const char* kName = "VkSIPCall::ActOnDisconnPassiveTransferPending";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return 1;
  }
  return Guarded(kName, [&]() -> unsigned {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    if (!SendBye()) return 1;
    // Only a real disconnect event is passed on to the transferor. A null event or one with
    // another id ends this leg alone.
    if (event && event->id == CallEvt::SigDisconnect && transferCall) transferCall->DisconnectCall();
    return 0;
  });
}

unsigned VkSIPCall::ActionOnByePassiveTransferPending(Tools::SEvent* event) {
  // The far end hung up: its BYE is answered with 200 under the call lock. The transferor is not
  // told from here.
  static constexpr const char* kName = "VkSIPCall::ActionOnByePassiveTransferPending";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return 1;
  }
  return Guarded(kName, [&]() -> unsigned {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    sipstack::SipMessage* bye = MessageOf(event, kName);
    if (!bye) return 1;
    if (SendSipResponse(*bye, 200, "")) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(200) << " response!");
    return 1;
  });
}

// ---- blind transfer ------------------------------------------------------------------------------

unsigned VkSIPCall::ActionOnBlindCTIdle(Tools::SEvent* event) {
  // Prepares the dialling leg in a fixed order: own number, media, then Dial. A failure in the
  // media step returns before anything is dialled.
  static constexpr const char* kName = "VkSIPCall::ActionOnBlindCTIdle";
  return Guarded(kName, [&]() -> unsigned {
    auto* start = dynamic_cast<VkSIPCallBlindCallTransferEvent*>(event);
    if (!start || !peerBlindCall) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to peer blind call!");
      return 1;
    }
    VkTCL::SAddressParams own;
    // The new call goes out under the transferring party's number, including its presentation
    // restriction, so the own address is copied from the peer before dialling.
    peerBlindCall->GetOwnAddress(own);
    CALL_TRACE(Tools::TraceInfo, kName,
               "() Number of transferer call: '" << Narrow(own.GetAddress()) << "', restricted: " << own.IsPresRestricted());
    SetOwnAddress(&own);
    // Service type 1 stores the media list directly and needs the call lock for it; the other
    // types report it through MediaInfo. The lock ends with this block and is not held by this
    // method during Dial.
    if (endpoint->GetServiceType() == 1) {
      if (!HasCallLock()) {
        CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
        return 1;
      }
      Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
      CALL_TRACE(Tools::TraceInfo, kName, "() SetOwnMediaInfos(" << start->mediaList << ")");
      const int result = SetMCIList(start->mediaList);
      if (!Done(result)) {
        CALL_TRACE(Tools::TraceError, kName, "() Could not set own media infos: " << start->mediaList << ". Error: " << result);
        return 1;
      }
    } else {
      // MediaInfo gets the address of a copy, so the list inside the event cannot be altered
      // through it.
      VkTCL::SMediaChannelInfoList list = start->mediaList;
      const int result = MediaInfo(VkTCL::ResultSuccess, &list, true);
      if (!Done(result)) {
        CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL MediaInfo: " << result);
        return 1;
      }
    }
    VkTCL::SAddressParams target(start->target, true);
    const int result = Dial(&target);
    if (Done(result)) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Dial! Error: " << result);
    return 1;
  });
}

unsigned VkSIPCall::ActionOnConnectBlindCT(Tools::SEvent*) {
  // The dialled party answered. TransferBlindCall joins the two calls and queues a connect event
  // on the peer, where ActionOnBlindCallTrsf turns it into the final NOTIFY.
  static constexpr const char* kName = "VkSIPCall::ActionOnConnectBlindCT";
  return Guarded(kName, [&]() -> unsigned {
    if (TransferBlindCall()) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Blind call transfer failed!");
    return 1;
  });
}

unsigned VkSIPCall::ReportDisconnectToPeerBlindCall(int cause, const char* kName) {
  // Shared by the disconnect and timeout actions, which pass their own name for the trace. The
  // cause travels in the event, and the peer picks the SIP status from it.
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return 1;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Tested and used under the same lock that SetPeerBlindCall takes to replace the pointer, so the
  // peer cannot change between the test and the queueing.
  if (!peerBlindCall) {
    CALL_TRACE(Tools::TraceError, kName, "() No valid pointer to peer blind call!");
    return 1;
  }
  const int kind = CallEvt::SigDisconnect;
  CALL_TRACE(Tools::TraceInfo, kName,
             "() Send Disconnect event (" << VkTCL::CallResultName(static_cast<VkTCL::CallResult>(cause))
                                          << ") to peer blind call (" << static_cast<const void*>(peerBlindCall) << ")");
  if (peerBlindCall->AddPeerBlindCallEvent(
          new VkSIPCallBlindCallTransferEvent(std::wstring(), VkTCL::SMediaChannelInfoList(), &kind, cause)))
    return 0;
  CALL_TRACE(Tools::TraceError, kName, "() Could not add blind call event at peer call!");
  return 1;
}

unsigned VkSIPCall::ActOnDisconnBCTransfer(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnDisconnBCTransfer";
  return Guarded(kName, [&]() -> unsigned {
    auto* disconnect = dynamic_cast<VkSIPCallDisconnectEvent*>(event);
    // Events of other types carry no cause and count as a plain disconnect.
    const VkTCL::CallResult cause = disconnect ? disconnect->cause : VkTCL::ResultCallDisconnected;
    // This disconnect is the result of a successful Transfer, and the peer has its connect event
    // from TransferBlindCall. A disconnect report now would make it send a failure NOTIFY after
    // the 200.
    if (cause == VkTCL::ResultCallTransferred) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Disconnect because call was transferred.");
      return 0;
    }
    return ReportDisconnectToPeerBlindCall(cause, kName);
  });
}

unsigned VkSIPCall::ActionOnFsmTimeoutBCT(Tools::SEvent*) {
  // A timeout is reported like a plain disconnect, which the peer answers with a 487 NOTIFY.
  static constexpr const char* kName = "VkSIPCall::ActionOnFsmTimeoutBCT";
  return Guarded(kName, [&]() -> unsigned {
    CALL_TRACE(Tools::TraceWarning, kName, "() FSM timeout in state " << GetCurrentStateName());
    return ReportDisconnectToPeerBlindCall(VkTCL::ResultCallDisconnected, kName);
  });
}

unsigned VkSIPCall::ActOnDiscDiscPendBCT(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPCall::ActOnDiscDiscPendBCT";
  return Guarded(kName, [&]() -> unsigned {
    // Here a missing peer is no error, unlike in ReportDisconnectToPeerBlindCall, which would
    // return 1 for it.
    if (!peerBlindCall) return 0;
    return ReportDisconnectToPeerBlindCall(VkTCL::ResultCallDisconnected, kName);
  });
}

unsigned VkSIPCall::ActionOnBlindCallTrsf(Tools::SEvent* event) {
  // Receiving end of the events that the dialling leg queues. It translates the outcome of the
  // blind call into a NOTIFY for the party that sent the REFER.
  static constexpr const char* kName = "VkSIPCall::ActionOnBlindCallTrsf";
  return Guarded(kName, [&]() -> unsigned {
    auto* report = dynamic_cast<VkSIPCallBlindCallTransferEvent*>(event);
    if (!report) return 1;
    CALL_TRACE(Tools::TraceInfo, kName,
               "() target '" << Narrow(report->target) << "', media " << report->mediaList << ", kind " << report->kind
                             << ", cause " << VkTCL::CallResultName(static_cast<VkTCL::CallResult>(report->cause)));
    if (report->kind == CallEvt::SigConnect) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Received peer blind call event 'evtSigConnect', send SIP NOTIFY (200 OK)");
      return SendReferNotify(200, "OK", "terminated", "reason", "noresource") ? 0 : 1;
    }
    if (report->kind == CallEvt::SigDisconnect) {
      // Set before the NOTIFY is tried, so the flag holds even if sending fails.
      peerBlindCallDisconnected = true;
      // Busy and reject become 486; every other cause becomes 487. A timeout of the dialling leg
      // arrives as ResultCallDisconnected and therefore gives 487.
      const int code =
          report->cause == VkTCL::ResultBusy || report->cause == VkTCL::ResultReject ? 486 : 487;
      const std::string reason = VkSIPEndpoint::GetReasonPhrase(code);
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() Received peer blind call event 'evtSigDisconnect' ("
                     << VkTCL::CallResultName(static_cast<VkTCL::CallResult>(report->cause)) << "), send SIP NOTIFY ("
                     << code << " " << reason << ")");
      return SendReferNotify(code, reason, "terminated", "reason", "noresource") ? 0 : 1;
    }
    CALL_TRACE(Tools::TraceWarning, kName, "() Received unknown peer blind call event: " << report->kind);
    return 0;
  });
}

unsigned VkSIPCall::ActionOnBCTDiscPendBCT(Tools::SEvent* event) {
  // Takes the same events as ActionOnBlindCallTrsf but sends no NOTIFY: a connect is ignored, and
  // a disconnect is handed to the control side with its cause.
  static constexpr const char* kName = "VkSIPCall::ActionOnBCTDiscPendBCT";
  return Guarded(kName, [&]() -> unsigned {
    auto* report = dynamic_cast<VkSIPCallBlindCallTransferEvent*>(event);
    if (!report) return 1;
    if (report->kind == CallEvt::SigConnect) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Received peer blind call event 'evtSigConnect', no action.");
      return 0;
    }
    if (report->kind == CallEvt::SigDisconnect) {
      const auto cause = static_cast<VkTCL::CallResult>(report->cause);
      CALL_TRACE(Tools::TraceInfo, kName, "() Received peer blind call event 'evtSigDisconnect' (" << VkTCL::CallResultName(cause) << ")");
      const int result = Disconnect(cause, false);
      // A failed Disconnect is only traced; the event still counts as handled and returns 0.
      if (!Done(result)) CALL_TRACE(Tools::TraceError, kName, "() Could not send VkTCL Disconnect, result: " << result);
      return 0;
    }
    CALL_TRACE(Tools::TraceWarning, kName, "() Received unknown peer blind call event: " << report->kind);
    return 0;
  });
}

}  // namespace VkSIP
