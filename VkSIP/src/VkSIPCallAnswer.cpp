// Answering an incoming call for the control layer: 183 with early media, 180, 200 with the SDP
// answer, 302 for a deflection; then Connecting, which keeps some control-layer events until the
// ACK and replays them in Connected.
#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkTCL/Device.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"

namespace VkSIP {

using CallDetail::Narrow;

// Other peers and other names get the text back unchanged. For the maker's phone, "(call routing)
// Anna" becomes "() Anna": everything up to the first closing bracket is replaced by an empty
// pair. The rfind with position 0 tests the start of the name only, so the same words further on
// do not count.
std::wstring VkSIPCall::DisplayNameForPeer(const std::wstring& name, const char* what) {
  // The maker's phone shows the routing step in brackets of its own.
  if (!IsUserAgentVelkPhone() || name.rfind(L"(call routing)", 0) != 0) return name;
  const std::wstring replaced = L"()" + name.substr(name.find(L')') + 1);
  CALL_TRACE(Tools::TraceInfo, "VkSIPCall::DisplayNameForPeer",
             "() Replaced " << what << " address name by '" << Narrow(replaced) << "'");
  return replaced;
}

namespace {

// The legs that get the server's own headers in 180 and 200 (the line manager gets fewer).
bool IsOwnClientLeg(int type, bool dexor, bool velkPhone) {
  // One match is enough: the device type decides, or the user agent the peer has reported, so a
  // phone that is set up under another type still counts.
  return type == VkTCL::DeviceType::PCClient || type == VkTCL::DeviceType::Phone || dexor || velkPhone;
}

}  // namespace

unsigned VkSIPCall::ActionOnCallProceeding(Tools::SEvent*) {
  // Nothing is sent here. The flag is also set by the alerting and connect actions, so it does not
  // mean that a 2xx has gone out; answered2xx stands for that.
  inviteAnswered = true;
  return 0;
}

// Sends 183 so the caller can hear tones or announcements before the call is answered. As in the
// other actions here, 0 means done and 1 means failed.
unsigned VkSIPCall::ActionOnTonesAvailable(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnTonesAvailable";
  return Guarded(kName, [&]() -> unsigned {
    auto* tones = dynamic_cast<VkSIPCallTonesAvailableEvent*>(event);
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!invite) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    sipstack::SdpContents sdp;
    // A missing event and a channel that cannot be described in SDP are handled alike, with a 488
    // to the caller. This comes before the late offer test, so a channel that cannot be described
    // is refused even when the 183 would have carried no SDP.
    if (!tones || !endpoint->CreateSDPContentFromMediaInfo(tones->channel, sdp, 0)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not create SDP contents using media channel info: "
                                               << (tones ? tones->channel : VkTCL::SMediaChannelInfo()));
      SendSipResponse(*invite, 488, "");
      return 1;
    }
    // Without the caller's offer a provisional answer carries no SDP: the offer belongs in the 2xx.
    if (lateOffer) return SendSipResponse(*invite, 183, "") ? 0 : 1;
    return SendSipResponseSdp(*invite, 183, sdp) ? 0 : 1;
  });
}

// Tells the caller with a 180 that the called party is ringing. The response is built here and not
// by the short form of SendSipResponse, because header fields depending on the peer have to be
// added before it is sent.
unsigned VkSIPCall::ActionOnAlerting(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnAlerting";
  return Guarded(kName, [&]() -> unsigned {
    auto* alerting = dynamic_cast<VkSIPCallAlertingEvent*>(event);
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!invite || !alerting) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*invite, 180);
    if (!response) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
      return 1;
    }
    const VkTCL::SAddressParams& party = alerting->address;
    const std::wstring name = DisplayNameForPeer(party.GetName(), "alerted");
    // A party that may not be shown is not shown in the ringing either.
    const bool shown = !party.IsPresRestricted();
    // The wrapper writes into the response it was given. All fields must therefore be set before
    // the response is moved into SendSipResponse below.
    VkSIPExtHeader headers(*response);
    const int type = DeviceType();
    if (IsOwnClientLeg(type, IsUserAgentDexor(), IsUserAgentVelkPhone())) {
      serverCallId = GetServerCallId();
      headers.GetExtHeaderField(ExtHeader::AlertType).SetIntValue(alerting->alertType);
      headers.GetExtHeaderField(ExtHeader::Redirected).SetBoolValue(alerting->redirected);
      // For a restricted party the number and the name are left out, while the alert type, the
      // redirection flag and the server call ID still go out.
      if (shown) {
        headers.GetExtHeaderField(ExtHeader::CalledNumber).SetWideValue(party.GetAddress());
        headers.GetExtHeaderField(ExtHeader::CalledName).SetValue(VkSIPEndpoint::ConvWideToQuotStr(name, false));
      }
      headers.GetExtHeaderField(ExtHeader::ServerCallId).SetIntValue(serverCallId);
    } else if (type == VkTCL::DeviceType::SIPLineMgr) {
      // The line manager gets the alert type and the number only: no name, no redirection flag and
      // no server call ID.
      headers.GetExtHeaderField(ExtHeader::AlertType).SetIntValue(alerting->alertType);
      if (shown) headers.GetExtHeaderField(ExtHeader::CalledNumber).SetWideValue(party.GetAddress());
    }
    if (!SendSipResponse(std::move(response), 180, "")) return 1;
    // Reached only when the 180 was sent; a failed send leaves the flag as it was.
    inviteAnswered = true;
    return 0;
  });
}

unsigned VkSIPCall::ActionOnMediaInfo(Tools::SEvent*) { return 0; }

unsigned VkSIPCall::ActOnMediaInfoReqProc(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnMediaInfoReqProc";
  return Guarded(kName, [&]() -> unsigned {
    CALL_TRACE(Tools::TraceInfo, kName,
               "() (" << (event && event->name ? event->name : "") << ") Received SignalMediaInfoRequest in state "
                      << GetCurrentStateName() << " => resent local media info.");
    // MediaInfo gets a pointer to this copy, so the list remembered from the peer stays as it is
    // whatever happens to the argument.
    VkTCL::SMediaChannelInfoList list = LastSIPMediaChannelInfoList;
    const int result = MediaInfo(VkTCL::ResultSuccess, &list, true);
    if (CallDetail::Done(result)) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL MediaInfo: " << result);
    return 1;
  });
}

// Answers the INVITE with 200 and the SDP for the channel the control layer has connected. The
// order matters: transfer a blind call, settle the channel to be announced, remember both sides'
// media for the ACK and later re-INVITEs, and only then build and send the response. The answered
// flags are set at the very end, so an error on the way leaves them alone.
unsigned VkSIPCall::ActionOnConnect(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnConnect";
  return Guarded(kName, [&]() -> unsigned {
    auto* connect = dynamic_cast<VkSIPCallConnectEvent*>(event);
    if (!connect) return 1;
    // Done before anything is sent, so that the caller gets no 200 for a call whose transfer has
    // failed.
    if (peerBlindCall && !TransferBlindCall()) {
      CALL_TRACE(Tools::TraceError, kName, "() Blind call transfer failed!");
      return 1;
    }
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!invite) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    // Two channels are kept apart from here on: this copy is what the SDP will announce and may be
    // changed, while connect->channel stays what the control layer really asked for.
    VkTCL::SMediaChannelInfo channel = connect->channel;
    // The flag is a member because the switch takes two steps. The 200 announces G.711 first, and
    // ActionOnAckConnecting sends the re-INVITE for T.38 once the ACK is there.
    if (IsSIPGateway() && channel.codec == VkTCL::CodecType::T38 && endpoint->UseT38StreamSwitch()) {
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() SIPGateway: Doing simulation of T.38 stream switching according to SIP T.38 draft.");
      t38Simulation = true;
    }
    if (t38Simulation && channel.codec == VkTCL::CodecType::T38) {
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() Received T.38 media info but doing simulation of T.38 stream switching -> send G.711 with later "
                 "T.38 infos!");
      VkTCL::SMediaChannelInfo g711;
      // The replacement codec must be one the peer has offered, with G.711u tried before G.711a.
      // If the peer offered neither, there is nothing to start the simulation with and the INVITE
      // is refused with 488.
      if (LastSIPMediaChannelInfoList.Find(VkTCL::CodecType::G711u, g711) ||
          LastSIPMediaChannelInfoList.Find(VkTCL::CodecType::G711a, g711)) {
        // The address stays that of the connected T.38 channel; only the codec comes from the
        // peer's list.
        channel = VkTCL::SMediaChannelInfo(connect->channel.address, 0, g711.codec, 20, -1);
      } else {
        CALL_TRACE(Tools::TraceError, kName,
                   "() Could not find matching G.711 codec for simulation of T.38 stream switching!");
        SendSipResponse(*invite, 488, "");
        return 1;
      }
    }
    LastVkTCLMediaChannelInfoList.Clear();
    LastVkTCLMediaChannelInfoList.Add(connect->channel);
    if (lateOffer) {
      // Our 2xx is the offer: the other side's channel, at the placeholder while its address is not
      // known yet (the address then follows in a re-INVITE).
      OfferWithoutAddress(LastVkTCLMediaChannelInfoList, kName);
      // Read back from the list, because the call above works on the list entry and not on the
      // local copy. TakeAnswerFromAck later compares the answer with the same entry, so SDP and
      // list must agree.
      channel = LastVkTCLMediaChannelInfoList.Front();
      CALL_TRACE(Tools::TraceInfo, kName, "() INVITE without SDP -> offer " << channel << " in the 200, the answer is due in the ACK");
    } else if (LastSIPMediaChannelInfoList.Empty()) {
      CALL_TRACE(Tools::TraceWarning, kName, "() m_LastSIPMediaChannelInfoList empty - cannot store chosen mci");
    } else if (LastSIPMediaChannelInfoList.Front().codec == connect->channel.codec) {
      // ChosenSIPMI is the peer's own entry for the connected codec, with the peer's address. If
      // the peer listed G.711a and then G.711u and the control layer connects G.711u, the second
      // entry is taken and this is traced. Without a matching entry the member keeps its earlier
      // value.
      ChosenSIPMI = LastSIPMediaChannelInfoList.Front();
    } else if (LastSIPMediaChannelInfoList.Find(connect->channel.codec, ChosenSIPMI)) {
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() The first codec of last SIP media info list (" << LastSIPMediaChannelInfoList.Front().codec
                                                                    << ") is different to the codec from VkTCL Connect. "
                                                                       "Store the matching chosen one: "
                                                                    << ChosenSIPMI);
    }
    sipstack::SdpContents sdp;
    // Built before the response, so that a channel without a valid description can still be
    // refused with 488; after a 200 that would no longer be possible.
    if (!endpoint->CreateSDPContentFromMediaInfo(channel, sdp, 0)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not create SDP contents using media channel info: " << channel);
      SendSipResponse(*invite, 488, "");
      return 1;
    }
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*invite, 200);
    if (!response) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
      return 1;
    }
    // Needs both messages, as the timer asked for in the INVITE is dealt with in the answer. It
    // must run before the response is moved away for sending.
    HandleSessionTimerReq(*invite, *response);
    if (IsOwnClientLeg(DeviceType(), IsUserAgentDexor(), IsUserAgentVelkPhone())) {
      serverCallId = GetServerCallId();
      VkSIPExtHeader headers(*response);
      headers.GetExtHeaderField(ExtHeader::ServerCallId).SetIntValue(serverCallId);
      VkTCL::SAddressParams party = connect->connectedAddress;
      // Only a redirected call uses the address in the event. Otherwise the peer's address is
      // asked for afresh, into an emptied object, so nothing of the event's address remains if the
      // query fills in nothing.
      if (!connect->redirected) {
        party = VkTCL::SAddressParams();
        GetPeerAddress(party);
      }
      // Stricter than the 180: for a restricted party the redirection flag is left out as well,
      // and only the server call ID is sent.
      if (!party.IsPresRestricted()) {
        headers.GetExtHeaderField(ExtHeader::Redirected).SetBoolValue(connect->redirected);
        headers.GetExtHeaderField(ExtHeader::CalledNumber).SetWideValue(party.GetAddress());
        headers.GetExtHeaderField(ExtHeader::CalledName)
            .SetValue(VkSIPEndpoint::ConvWideToQuotStr(DisplayNameForPeer(party.GetName(), "connected"), false));
      }
    }
    if (!SendSipResponseSdp(std::move(response), 200, sdp)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(200) << " response!");
      return 1;
    }
    inviteAnswered = true;
    // Set only after a successful send, since from then on the INVITE has its final answer and the
    // call can be ended only within the dialog.
    answered2xx = true;
    return 0;
  });
}

// The answer to the offer of our 2xx, from the ACK of a caller whose INVITE had none: its media go to
// the control layer as the caller's. No answer, or none with the offered codec, ends the call (2).
unsigned VkSIPCall::TakeAnswerFromAck(const sipstack::SipMessage& ack) {
  static constexpr const char* kName = "VkSIPCall::TakeAnswerFromAck";
  VkTCL::SMediaChannelInfo offered;
  // ActionOnConnect left the offered channel at the front of this list. If the list is empty, the
  // default channel is compared instead.
  if (!LastVkTCLMediaChannelInfoList.Empty()) offered = LastVkTCLMediaChannelInfoList.Front();
  VkTCL::SMediaChannelInfoList list;
  VkTCL::SMediaChannelInfo chosen;
  // Serves as flag and as trace text: as long as it is null, the answer is good. All reasons share
  // the one exit below.
  const char* fault = nullptr;
  if (!VkSIPEndpoint::HasSdpContent(ack)) {
    fault = "ACK without the SDP answer to the offer of our 200";
  } else {
    SdpHoldType hold = static_cast<SdpHoldType>(-1);
    if (!endpoint->GetSDPContent(ack, list, hold) || list.Empty()) fault = "SDP answer in the ACK holds no codec we know";
    else if (!list.Find(offered.codec, chosen)) fault = "SDP answer in the ACK lacks the offered codec";
  }
  if (fault) {
    CALL_TRACE(Tools::TraceError, kName,
               "() " << fault << " (offered " << offered << ") -> SEND SIP BYE, VkTCL Disconnect("
                     << VkTCL::CallResultName(VkTCL::ResultIncompatibleDestination) << ")");
    // The control layer is told first and then the peer gets its BYE. A BYE that cannot be sent is
    // only traced, because the call is over for the control layer either way and the result stays
    // 2.
    SignalDisconnectToTcl(VkTCL::ResultIncompatibleDestination, kName);
    if (!SendBye()) CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP BYE!");
    return 2;
  }
  // Cleared only once a usable answer has been found. From here on the call is treated like one
  // whose INVITE carried an offer: the whole list is remembered as the peer's media, and the entry
  // with the offered codec as the chosen one.
  lateOffer = false;
  LastSIPMediaChannelInfoList = list;
  ChosenSIPMI = chosen;
  CALL_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL MediaInfo(" << VkTCL::CallResultName(VkTCL::ResultSuccess) << ", "
                                                                 << list << ", true)");
  const int result = MediaInfo(VkTCL::ResultSuccess, &list, true);
  // The SIP side is complete at this point, so an error from the control layer is traced but does
  // not end the call.
  if (!CallDetail::Done(result)) CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL MediaInfo: " << result);
  return 0;
}

// Runs when the ACK for our 200 arrives and brings the call to the connected state. The steps
// build on each other: media first, then a T.38 switch still due, then the events kept back, and
// last the release of what was stored for resending.
unsigned VkSIPCall::ActionOnAckConnecting(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnAckConnecting";
  return Guarded(kName, [&]() -> unsigned {
    if (lateOffer) {
      sipstack::SipMessage* ack = MessageOf(event, kName);
      if (!ack) return 1;
      // The call has been ended in there. The stored INVITEs and the 2xx are dropped, and the
      // return of 2 skips the rest, so no event kept back is replayed into a call that is ending.
      if (TakeAnswerFromAck(*ack) != 0) {
        ForgetAnsweredInvites();
        last2xxResponse.reset();
        return 2;
      }
    }
    // Second half of the T.38 simulation. The list still holds the T.38 channel stored by
    // ActionOnConnect, although the 200 announced G.711; the re-INVITE now offers the real one.
    if (t38Simulation && LastVkTCLMediaChannelInfoList.Size() == 1 &&
        LastVkTCLMediaChannelInfoList.Front().codec == VkTCL::CodecType::T38) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Doing simulation of T.38 stream switching -> send re-INVITE for T.38!");
      if (!SendInvite(LastVkTCLMediaChannelInfoList, 0, true)) {
        CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE message!");
        return 1;
      }
    }
    // Replayed oldest first, because ActionStoreAndForward appends at the back. Each entry leaves
    // the list before it is queued, so none can be queued twice.
    while (!deferredEvents.empty()) {
      Tools::SEvent* deferred = deferredEvents.front();
      deferredEvents.pop_front();
      if (!QueueEvent(deferred))
        CALL_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of call object!");
    }
    // Set after the steps above, so a failed re-INVITE, which returns earlier, does not mark the
    // dialog as confirmed.
    dialogConfirmed = true;
    ForgetAnsweredInvites();
    // Acknowledged: the 2xx is not sent again, and a held call need not keep it.
    last2xxResponse.reset();
    return 0;
  });
}

// Keeps control-layer events that arrive between our 200 and the ACK, when they cannot be carried
// out yet. ActionOnAckConnecting puts them into the queue again.
unsigned VkSIPCall::ActionStoreAndForward(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionStoreAndForward";
  CALL_TRACE(Tools::TraceInfo, kName, "() copy event and queue it for the case we reach the connected state");
  Tools::SEvent* copy = nullptr;
  // The copy must be made with the event's real type, since copying through the base class would
  // lose its data. An event type that is not listed here is not kept, yet the action still returns
  // 0; a new event that has to survive this state needs its own line.
  if (auto* e = dynamic_cast<VkSIPCallDialEvent*>(event)) copy = new VkSIPCallDialEvent(*e);
  else if (auto* e = dynamic_cast<VkSIPCallConnectEvent*>(event)) copy = new VkSIPCallConnectEvent(*e);
  else if (auto* e = dynamic_cast<VkSIPCallMediaInfoReqEvent*>(event)) copy = new VkSIPCallMediaInfoReqEvent(*e);
  else if (auto* e = dynamic_cast<VkSIPCallTransferEvent*>(event)) copy = new VkSIPCallTransferEvent(*e);
  else if (auto* e = dynamic_cast<VkSIPCallHoldAckEvent*>(event)) copy = new VkSIPCallHoldAckEvent(*e);
  else if (auto* e = dynamic_cast<VkSIPCallCallbackRequestEvent*>(event)) copy = new VkSIPCallCallbackRequestEvent(*e);
  if (copy) deferredEvents.push_back(copy);
  return 0;
}

// Sends the caller elsewhere with a 302, whose Contact names the new destination. The caller then
// places the new call itself, so nothing is dialled from here.
unsigned VkSIPCall::ActionOnDeflect(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnDeflect";
  return Guarded(kName, [&]() -> unsigned {
    auto* deflect = dynamic_cast<VkSIPCallDeflectEvent*>(event);
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!invite || !deflect) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*invite, 302);
    if (!response) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
      return 1;
    }
    // This response goes straight to the endpoint, so tag, Allow and User-Agent are set by hand.
    // The To tag must equal the one used in earlier responses of this call, or the caller would
    // see another dialog; without a stored tag, the one from makeResponse stays.
    if (!localTag.empty()) response->header(sipstack::h_To).param(sipstack::p_tag) = localTag;
    response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
    response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
    // The host of the new Contact comes from the caller's own Contact, so without it no
    // destination can be formed and no response is sent.
    if (!invite->exists(sipstack::h_Contacts) || invite->header(sipstack::h_Contacts).empty()) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get contact header of last INVITE message!");
      return 1;
    }
    sipstack::NameAddr contact;
    contact.uri().scheme() = "sip";
    contact.uri().user() = VkSIPEndpoint::ConvWideToEscStr(deflect->destination, 1);
    // Only the user part is new: with destination 200, the result is sip:200@ followed by the host
    // of the caller's Contact. The port is not taken over.
    contact.uri().host() = invite->header(sipstack::h_Contacts).front().uri().host();
    response->header(sipstack::h_Contacts).push_back(contact);
    if (!endpoint->SendSipMessage(*response)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return 1;
    }
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << VkSIPEndpoint::GetStatusCodeText(302));
    return 0;
  });
}

}  // namespace VkSIP
