// Placing a call towards a SIP device: the control layer starts the leg, the number is collected at
// once or digit by digit (one INVITE per dialling step), and every INVITE of the leg is built here.
#include <cwctype>

#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkTCL/Device.h"
#include "sipstack/SdpContents.h"

namespace VkSIP {

using CallDetail::Narrow;

// Turns a call request of the control layer into INVITEs to the SIP device. StartCall only stores
// the call's data and queues an event; ActionOnStartCall later chooses between sending at once and
// collecting digits. Digits arrive through ActionOnDial, and the dialing timer ends the wait. All
// three actions send through SendOffer, which adapts a copy of the stored media list and hands it
// to SendInvite, where addresses, SDP and headers are put together. A sent INVITE goes into the
// leg's invite list, and ActionOn484 takes it out again when the device reports an incomplete
// number.
int VkSIPCall::StartCall(int serverCall, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* list) {
  static constexpr const char* kName = "VkSIPCall::StartCall";
  VkTCL::SAddressParams called, peer, redirect;
  GetCalledAddress(called);
  GetPeerAddress(peer);
  GetRedirAddress(redirect);
  CALL_TRACE(Tools::TraceInfo, kName,
             "() RECV VkTCL StartCall(" << serverCall << ", " << VkTCL::CallTypeName(type) << ", called "
                                        << Narrow(called.GetAddress()) << ", calling " << Narrow(peer.GetAddress())
                                        << ", redirecting " << Narrow(redirect.GetAddress()) << ")");
  // These two call types go on to the device only when its user agent is one of the two tested
  // here. Otherwise the leg answers the control layer itself, calls DisconnectCall and returns 0
  // without queueing an event, so no INVITE results.
  if (type == VkTCL::CallType::BusyInfoReq || type == VkTCL::CallType::Notification) {
    if (!IsUserAgentDexor() && !IsUserAgentVelkPhone()) {
      if (type == VkTCL::CallType::BusyInfoReq) {
        CALL_TRACE(Tools::TraceInfo, kName, "() Confirm 'BusyInfoReq' with 'free' for SIP calls.");
        BusyInfo(VkTCL::ResultSuccess);
      } else {
        CALL_TRACE(Tools::TraceInfo, kName, "() Discard 'CallNotification' for SIP call.");
        Disconnect(VkTCL::ResultCallDisconnected, false, 0);
      }
      DisconnectCall();
      return 0;
    }
  }
  // Stored before the event is queued, because ActionOnStartCall takes the call type from this
  // member and not from the event.
  callType = type;
  alertType = 0;
  serverCallId = serverCall;
  // The conditional yields a copy of the list, or an empty one for null, so the event does not
  // depend on the caller's pointer.
  if (!QueueEvent(new VkSIPCallStartCallEvent(list ? *list : VkTCL::SMediaChannelInfoList(), called))) {
    CALL_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of call object!");
    return 1;
  }
  return 0;
}

// A caller whose media is not known yet (an H.323 phone without fast start opens its channels only
// after the answer): the codecs are offered at our own address and the discard port, so that the
// called phone can answer; the caller's address follows in a re-INVITE once it is known. A channel
// without a port (the placeholder 127.0.0.1:0) has no address either: port 0 would refuse the stream.
void VkSIPCall::OfferWithoutAddress(VkTCL::SMediaChannelInfoList& offer, const char* kName) {
  if (offer.Empty() || callType == VkTCL::CallType::BusyInfoReq) return;
  // One channel with a usable address and port is enough to leave the whole offer as it is,
  // including channels that have none.
  for (const VkTCL::SMediaChannelInfo& channel : offer.GetChannels())
    if (channel.HasAddress() && channel.address.GetPort() != 0) return;
  constexpr unsigned short kDiscardPort = 9;
  const Tools::SIpAddress placeholder(endpoint->GetLocalIpAddress(), kDiscardPort);
  VkTCL::SMediaChannelInfoList codecs;
  // The loop works on copies, so the changed channels are gathered in a new list. Two channels
  // without a port both end up at the local address with port 9.
  for (VkTCL::SMediaChannelInfo channel : offer.GetChannels()) {
    channel.address = placeholder;
    codecs.Add(channel);
  }
  offer = codecs;
  CALL_TRACE(Tools::TraceInfo, kName,
             "() No media address of the other side yet: offering the codecs at " << placeholder.AsString()
                                                                                  << " until it is known");
}

// Replaces a T.38 offer by two G.711 channels. 'A' is used for the offer on call start, 'B' for
// the one after dialled digits or the dialing timeout; both need a list with T.38 as its single
// channel. 'C' skips these tests and applies only to a leg whose simulation is already on. When a
// test fails, the list stays untouched.
void VkSIPCall::ApplyDummyCodecs(VkTCL::SMediaChannelInfoList& list, char variant) {
  static constexpr const char* kName = "VkSIPCall::ApplyDummyCodecs";
  VkTCL::SMediaChannelInfo t38;
  const bool hasT38 = list.Find(VkTCL::CodecType::T38, t38);
  // The default for 'A' and 'C'; 'B' overwrites it with the address of the T.38 channel.
  Tools::SIpAddress address(127, 0, 0, 1, endpoint->GetSipDummyPort());
  if (variant == 'C') {
    if (!t38Simulation) return;
    if (hasT38) address = t38.address;
  } else {
    if (!endpoint->UseT38StreamSwitch() || list.Size() != 1 || !hasT38) return;
    if (variant == 'A') {
      if (!IsT38User() && !IsSIPGateway()) return;
      SBindingInfo binding;
      if (ReadBinding(binding)) {
        std::wstring manufacturer = binding.manufacturer;
        // Lowering the text first makes the search below independent of how the binding spells the
        // name.
        for (wchar_t& c : manufacturer) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        if (manufacturer.find(L"audiocodes") != std::wstring::npos) address.SetAddress(binding.deviceAddress);
      }
    } else {
      if (!IsT38User()) return;
      address = t38.address;
    }
    CALL_TRACE(Tools::TraceInfo, kName, "() T.38 caps: " << t38.t38);
    CALL_TRACE(Tools::TraceInfo, kName, "() Doing simulation of T.38 stream switching according to SIP T.38 draft.");
    // Stays set on the leg: it opens variant 'C' and makes ForgetAnsweredInvites keep the INVITEs.
    t38Simulation = true;
  }
  // The T.38 channel leaves the list here, its data having been copied before. In variant 'B' a
  // T.38 channel at port 4000 becomes G711u and G711a, both at port 4000.
  list.Clear();
  list.Add(VkTCL::SMediaChannelInfo(address, 0, VkTCL::CodecType::G711u, 20, -1));
  list.Add(VkTCL::SMediaChannelInfo(address, 0, VkTCL::CodecType::G711a, 20, -1));
}

bool VkSIPCall::SendOffer(char variant, const char* kName) {
  // Works on a copy, so that simulated codecs and placeholder addresses do not get into the stored
  // list and a later INVITE starts again from the original media.
  VkTCL::SMediaChannelInfoList offer = LastVkTCLMediaChannelInfoList;
  ApplyDummyCodecs(offer, variant);
  OfferWithoutAddress(offer, kName);
  if (!SendInvite(offer, 0, false)) {
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE message!");
    return false;
  }
  CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP INVITE");
  return true;
}

// Answers 0 when the INVITE went out, 2 when the leg now waits for digits, and 1 on failure.
unsigned VkSIPCall::ActionOnStartCall(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnStartCall";
  return Guarded(kName, [&]() -> unsigned {
    auto* start = dynamic_cast<VkSIPCallStartCallEvent*>(event);
    if (!start) return 1;
    if (callType < VkTCL::CallType::Normal || callType > VkTCL::CallType::Notification ||
        callType == VkTCL::CallType::Supervisor) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not handle call type " << callType);
      return 1;
    }
    // Within an established dialog the leg keeps its tag: a new one would start another dialog.
    if (!dialogConfirmed) {
      std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
      localTag = CallDetail::NewTag();
    }
    calledAddress = start->calledAddress;
    // A failure here is only traced, and the call goes on.
    if (callType != VkTCL::CallType::Notification && !SetMyOwnAddress(start->calledAddress))
      CALL_TRACE(Tools::TraceError, kName, "() Could not set own number!");
    LastVkTCLMediaChannelInfoList.Clear();
    LastVkTCLMediaChannelInfoList = start->mediaList;
    // 0 means no digit collection: ActionOnDial then sends an INVITE for each dialling step
    // instead of starting the timer.
    dialingTimeout = 0;
    if (!calledAddress.GetComplete()) {
      if (!entityConfig) {
        CALL_TRACE(Tools::TraceError, kName, "() Could not get device for this call!");
      } else {
        VkTCL::SSIPSettings settings;
        entityConfig->GetSIPSettings(settings);
        // A negative setting counts as 0. A setting of 5 gives 5000 for the timer, while 0 or
        // disabled collection leads to an INVITE at once, even though the number is incomplete.
        dialingTimeout = settings.noDigitCollection ? 0 : static_cast<uint32_t>(std::max(0, settings.collectDigitsTimeout)) * 1000;
      }
    }
    if (calledAddress.GetComplete() || dialingTimeout == 0) {
      return SendOffer('A', kName) ? 0 : 1;
    }
    StartTimer(dialingTimer, dialingTimeout);
    return 2;
  });
}

// Appends the digits, then either sends or goes on waiting: with "12" stored, a dialled "3" makes
// "123". The answer 1 also covers the case where the digits were stored and the timer started, so
// it does not by itself mean a failure.
unsigned VkSIPCall::ActionOnDial(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnDial";
  return Guarded(kName, [&]() -> unsigned {
    auto* dial = dynamic_cast<VkSIPCallDialEvent*>(event);
    if (!dial || dial->number.empty()) {
      CALL_TRACE(Tools::TraceError, kName, "() Empty digits parameter received!");
      return 1;
    }
    calledAddress.SetAddress(calledAddress.GetAddress() + dial->number);
    // The own address grows by the same digits, which keeps it in step with the called number.
    if (HasRegisteredDevice()) {
      VkTCL::SAddressParams own;
      GetOwnAddress(own);
      own.SetAddress(own.GetAddress() + dial->number);
      SetOwnAddress(&own);
    }
    if (dial->sendingComplete || dialingTimeout == 0) {
      // Stopped before sending: on expiry ActionOnDialingTimeout would send an INVITE of its own
      // for the same number.
      if (StopTimerReleasing(dialingTimer, true)) CALL_TRACE(Tools::TraceInfo, kName, "() Stopped FSM dialing timer.");
      return SendOffer('B', kName) ? 0 : 1;
    }
    StartTimer(dialingTimer, dialingTimeout);
    return 1;
  });
}

// Sends with the digits collected so far, although nothing marked the number as complete.
unsigned VkSIPCall::ActionOnDialingTimeout(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPCall::ActionOnDialingTimeout";
  return Guarded(kName, [&]() -> unsigned {
    CALL_TRACE(Tools::TraceInfo3, kName,
               "() FSM dialing timeout in state " << GetCurrentStateName()
                                                  << ", do not wait for further digits any more -> send SIP INVITE");
    return SendOffer('B', kName) ? 0 : 1;
  });
}

// Handles the device's report that the number is incomplete. Depending on service, settings and
// device type the control side is disconnected, or the leg stays so that further digits can lead
// to a new INVITE. The answer is 0 in both cases, even when the Disconnect failed.
unsigned VkSIPCall::ActionOn484(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn484";
  return Guarded(kName, [&]() -> unsigned {
    CALL_TRACE(Tools::TraceInfo3, kName, "()");
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    // The names bind by position to the fields of ResponseFacts, so their order must match that
    // struct; status and number swapped would still compile.
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    if (!hasCSeq) {
      CALL_TRACE(Tools::TraceError, kName, "() No CSeq header found in SIP INVITE message -> unable to handle SIP response!");
      return 1;
    }
    if (method != sipstack::INVITE) {
      TraceNotHandled(Tools::TraceError, kName, status, method);
      return 1;
    }
    CALL_TRACE(Tools::TraceInfo3, kName,
               "() Received SIP response " << VkSIPEndpoint::GetStatusCodeText(status) << " with CSeq '" << number
                                           << "' to INVITE.");
    VkTCL::SSIPSettings settings;
    if (entityConfig) entityConfig->GetSIPSettings(settings);
    else if (endpoint->GetServiceType() == 3) CALL_TRACE(Tools::TraceInfo, kName, "() no SIP config available!");
    const int service = endpoint->GetServiceType();
    const int type = DeviceType();
    // Service 3 decides by the setting and service 1 by the device type; with another service the
    // control side is not disconnected here.
    const bool ends = (service == 3 && !settings.keepCallOn484) ||
                      (service == 1 && (type == VkTCL::DeviceType::SIPClient || type == VkTCL::DeviceType::SIPGateway));
    if (ends) {
      VkTCL::CallResult cause = VkTCL::ResultFailure;
      MapSipResp2DiscCause(status, cause);
      CALL_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL Disconnect(" << VkTCL::CallResultName(cause) << ")");
      const int result = Disconnect(cause, false, 0);
      if (!CallDetail::Done(result))
        CALL_TRACE(Tools::TraceInfo, kName, "() Could not send VkTCL Disconnect, result: " << result);
    }
    // The 484 is the final response to this INVITE, so nothing is left to cancel. If the entry
    // stayed, a later CancelAllInvites would send a CANCEL for it.
    EraseInvite(number);
    return 0;
  });
}

// Builds one INVITE, sends it and files it by its CSeq; false means that none went out. `holdKind`
// becomes the hold type of the SDP, and `swap` skips the public lookup. The call lock is taken
// first, then dialogMutex, and inviteListMutex last, inside AddInvite; code that needs several of
// them should keep this order.
bool VkSIPCall::SendInvite(const VkTCL::SMediaChannelInfoList& list, int holdKind, bool swap) {
  static constexpr const char* kName = "VkSIPCall::SendInvite";
  // The public link's ENUM lookup may take seconds: it runs before the call lock is taken.
  sipstack::Uri enumUri;
  bool enumResolved = false;
  if (!swap && DeviceType() == VkTCL::DeviceType::SIPLinkPub && !ResolvePublicTarget(enumUri, enumResolved))
    return false;
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
  if (!device) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not get target IP address: Invalid device pointer!");
    return false;
  }
  if (!entityConfig) {
    CALL_TRACE(Tools::TraceError, kName, "() failed to get entity config data");
    return false;
  }
  VkTCL::SSIPSettings settings;
  entityConfig->GetSIPSettings(settings);
  VkTCL::SAddressParams calling;
  GetPeerAddress(calling);
  const int type = DeviceType();
  // Inside a dialog its From, To and remote target stay what they are (RFC 3261 12.2.1.1): a party
  // that changed meanwhile (a transfer) is told by P-Asserted-Identity instead.
  const bool inDialog = !remoteTag.empty();
  // Saved first because SetInviteAddresses works on the leg's address members. Within a dialog the
  // newly set From survives only as `identity`, without its tag, and the saved values are put
  // back.
  const sipstack::NameAddr dialogFrom = fromAddress, dialogTo = toAddress, dialogTarget = remoteTarget;
  if (!SetInviteAddresses(type, calling, settings, swap, enumResolved ? &enumUri : nullptr)) return false;
  sipstack::NameAddr identity;
  if (inDialog) {
    identity = fromAddress;
    identity.remove(sipstack::p_tag);
    fromAddress = dialogFrom;
    toAddress = dialogTo;
    remoteTarget = dialogTarget;
  }

  std::unique_ptr<sipstack::SipMessage> request;
  // A busy request is sent without SDP, so `list` plays no part in it.
  if (callType == VkTCL::CallType::BusyInfoReq) {
    request = MakeRequest(sipstack::INVITE);
  } else {
    sipstack::SdpContents sdp;
    if (!endpoint->CreateSDPContent(list, sdp, static_cast<SdpHoldType>(holdKind))) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not create SDP contents using media channel info: " << list);
      return false;
    }
    request = MakeRequestSdp(sipstack::INVITE, sdp);
  }
  if (!request) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
    return false;
  }
  // fromAddress holds the dialog's value again, so this compares the old party with the current
  // one. If the dialog began with 100 and the peer is now 200, From stays 100 and the extra header
  // names 200; without a change the header is left out.
  if (inDialog && !(identity.uri() == fromAddress.uri() && identity.displayName() == fromAddress.displayName()))
    request->header(sipstack::h_PAssertedIdentities).push_back(identity);
  VkSIPExtHeader headers(*request);
  if (type == VkTCL::DeviceType::SIPLineMgr) {
    headers.GetExtHeaderField(ExtHeader::CallType).SetIntValue(callType);
    headers.GetExtHeaderField(ExtHeader::SuppressRedialListEntry).SetBoolValue(IsRedialListEntrySup());
  }
  if (type == VkTCL::DeviceType::PCClient || type == VkTCL::DeviceType::Phone || IsUserAgentDexor() ||
      IsUserAgentVelkPhone()) {
    // entityType is passed to all three calls and not read afterwards; only the ids count.
    int entityType = 0, origId = 0, destId = 0, redirId = 0;
    GetOrigEntity(entityType, origId);
    GetDestEntity(entityType, destId);
    GetRedirEntity(entityType, redirId);
    VkTCL::SAddressParams called, redirect;
    GetCalledAddress(called);
    headers.GetExtHeaderField(ExtHeader::CallType).SetIntValue(callType);
    headers.GetExtHeaderField(ExtHeader::CallingUserID).SetIntValue(origId);
    headers.GetExtHeaderField(ExtHeader::CalledExtension).SetWideValue(called.GetAddress());
    headers.GetExtHeaderField(ExtHeader::CalledUserID).SetIntValue(destId);
    headers.GetExtHeaderField(ExtHeader::Redirected).SetBoolValue(redirId >= 1);
    // An id below 1 means no redirection: the flag above is then false, and number and name are
    // left out.
    if (redirId >= 1) {
      GetRedirAddress(redirect);
      headers.GetExtHeaderField(ExtHeader::RedirectingNumber).SetWideValue(redirect.GetAddress());
      headers.GetExtHeaderField(ExtHeader::RedirectingName).SetWideValue(redirect.GetName());
    }
    headers.GetExtHeaderField(ExtHeader::ServerCallId).SetIntValue(serverCallId);
  }
  if (GetCurrentState() == CallState::PassiveTransferTarget) {
    const sipstack::CallId& replaces = Extras().replaces;
    CALL_TRACE(Tools::TraceInfo, kName, "() add replaces header: " << replaces);
    request->header(sipstack::h_Replaces) = replaces;
  }
  SetSessionTimerHeaders(*request, dialogConfirmed || localRefresher);
  // The stack takes a copy; the leg keeps the request itself in its list.
  if (!endpoint->SendSipMessage(std::unique_ptr<sipstack::SipMessage>(request->clone()))) {
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << request->brief());
  // Filed only after a successful send, so a failed one leaves no entry to cancel. The result is
  // true even if filing fails, since the request is already out.
  if (!AddInvite(std::move(request)))
    CALL_TRACE(Tools::TraceError, kName, "() Error adding SIP INVITE to list of invite messages!");
  return true;
}

}  // namespace VkSIP
