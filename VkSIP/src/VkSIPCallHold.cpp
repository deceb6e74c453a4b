// A connected call changing its media: the device's re-INVITEs (hold, retrieve, codec or address
// change, keep-alive), the hold and retrieve the other side asks for, and the switch to T.38 fax.
//
// Who holds whom is the state: Connected nobody, OnHoldActive the device (or a media change going
// through hold and activate), HoldInviteSent / OnMediaReceiveOnly / ActivateInviteSent the other side.
#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"

namespace VkSIP {

using CallDetail::Done;

namespace {

constexpr int kUndefined = VkTCL::CodecType::Undefined;
constexpr int kT38 = VkTCL::CodecType::T38;

// Kinds 0 and 1 are in neither this set nor the receive-only one. ActOnInviteConnected therefore
// goes on to compare media for them, while ActOnInviteOnHoldActiv takes every kind except 0 as a
// hold that goes on.
bool IsHoldKind(unsigned kind) { return kind == 2 || kind == 4 || kind == 5 || kind == 7 || kind == 8; }
bool IsReceiveOnlyKind(unsigned kind) { return kind == 3 || kind == 6; }

// The telephone-event payload type is not compared here, unlike in ReInviteForNewMedia, so an
// offer that differs from the chosen media only in that counts as unchanged.
bool SameMedia(const VkTCL::SMediaChannelInfo& a, const VkTCL::SMediaChannelInfo& b) {
  return a.address == b.address && a.rtcpPort == b.rtcpPort && a.codec == b.codec;
}

}  // namespace

// ---- shared steps -----------------------------------------------------------------------------------

void VkSIPCall::ParkInvite(const sipstack::SipMessage& invite) {
  // Keeps an INVITE whose final answer has to wait for the control layer; the later handlers fetch
  // it with GetLastInvite. A failed add is only traced, and the parties are taken from the INVITE
  // either way.
  static constexpr const char* kName = "VkSIPCall::ParkInvite";
  if (!AddInvite(invite)) CALL_TRACE(Tools::TraceError, kName, "() Error adding SIP INVITE to list of invite messages!");
  TakePartiesFromInvite(invite);
}

// Builds the 200 here instead of leaving it to SendSipResponse, because the session timer request
// of the INVITE has to be worked into the response before it goes out. A null sdp sends the 200
// without a body.
bool VkSIPCall::SendLocal200(const sipstack::SipMessage& invite, const sipstack::SdpContents* sdp, const char* name) {
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(invite, 200);
  if (!response) {
    CALL_TRACE(Tools::TraceError, name, "() Could not make new SIP response!");
    return false;
  }
  // Has to come before the sends below, which move the response away.
  HandleSessionTimerReq(invite, *response);
  if (sdp) return SendSipResponseSdp(std::move(response), 200, *sdp);
  return SendSipResponse(std::move(response), 200, "");
}

// Returns 0 only if the 200 went out. When no SDP can be made from the list the INVITE is refused
// with 488, and the result is 1 whether or not that refusal could be sent. With local set the
// answer takes the SendLocal200 path and so gets the session timer handling shown there.
unsigned VkSIPCall::AnswerInviteWithList(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& list,
                                         int holdKind, bool local, const std::string& warning488, const char* name) {
  sipstack::SdpContents sdp;
  if (!endpoint->CreateSDPContent(list, sdp, static_cast<SdpHoldType>(holdKind))) {
    CALL_TRACE(Tools::TraceError, name, "() Could not create SDP contents using media channel info: " << list);
    if (!SendSipResponse(invite, 488, warning488))
      CALL_TRACE(Tools::TraceError, name, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(488) << " response!");
    return 1;
  }
  const bool sent = local ? SendLocal200(invite, &sdp, name) : SendSipResponseSdp(invite, 200, sdp);
  return sent ? 0 : 1;
}

// One channel for answering a re-INVITE while the call stays held. It starts from the first
// channel the control layer gave, or a default one if there is none, then takes the codec last
// chosen from the device's offer. The address is the music's source once that is known: a source
// with port 4000 is named as it stands, while port 0 means none yet and gives our own address with
// the dummy port.
VkTCL::SMediaChannelInfoList VkSIPCall::HeldRefreshList() {
  VkTCL::SMediaChannelInfo channel = LastVkTCLMediaChannelInfoList.Empty() ? VkTCL::SMediaChannelInfo()
                                                                           : LastVkTCLMediaChannelInfoList.Front();
  channel.codec = ChosenSIPMI.codec;
  channel.address = holdMusicSource.GetPort() != 0
                        ? holdMusicSource
                        : Tools::SIpAddress(endpoint->GetLocalIpAddress(), endpoint->GetSipDummyPort());
  VkTCL::SMediaChannelInfoList list;
  list.Add(channel);
  return list;
}

// Offers the control layer's first channel moved to the dummy port. Without such a channel it
// returns false and leaves both output arguments as the caller set them.
bool VkSIPCall::BuildHoldOffer(VkTCL::SMediaChannelInfoList& offer, int& kind) {
  if (LastVkTCLMediaChannelInfoList.Empty()) return false;
  VkTCL::SMediaChannelInfo channel = LastVkTCLMediaChannelInfoList.Front();
  channel.address = Tools::SIpAddress(endpoint->GetLocalIpAddress(), endpoint->GetSipDummyPort());
  offer.Clear();
  offer.Add(channel);
  // Later assignments win: 4 is the default, 7 replaces it for device kind 1, and the manufacturer
  // match below replaces either. A device that meets both conditions goes 4, 7, 1 and gets 1.
  kind = 4;
  if (sipDeviceKind == 1) kind = 7;
  SBindingInfo binding;
  // This device takes the zero address badly and wants the explicit attribute instead.
  if (ReadBinding(binding) && Tools::ToNarrowString(binding.manufacturer) == "nokia") kind = 1;
  return true;
}

// ---- the device's re-INVITEs ------------------------------------------------------------------------

unsigned VkSIPCall::ActOnInviteConnected(Tools::SEvent* event) {
  // Sorts a re-INVITE into four cases: T.38 switch, hold, changed media, or nothing new. Hold, and
  // changed media on a registered device, are not answered here: the INVITE is stored and the 200
  // follows when the control layer has reacted. The other cases are normally answered before
  // returning.
  static constexpr const char* kName = "VkSIPCall::ActOnInviteConnected";
  return Guarded(kName, [&]() -> unsigned {
    // Left set from an earlier media change, this flag would make ActionOnHoldAck activate the
    // media again instead of answering a real hold.
    mediaRenegotiation = false;
    sipstack::SipMessage* invite = MessageOf(event, kName);
    if (!invite) return 1;
    VkTCL::SMediaChannelInfoList offered;
    SdpHoldType kind = 0;
    // An INVITE without SDP, or with SDP that cannot be read, is handled as a hold.
    bool hold = !VkSIPEndpoint::HasSdpContent(*invite);
    if (!hold && !endpoint->GetSDPContent(*invite, offered, kind)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get SDP content out of INVITE!");
      hold = true;
    }
    if (!hold) {
      VkTCL::SMediaChannelInfo t38;
      // Tested before the hold kinds, so with the simulation on an offer containing T.38 is a fax
      // switch whatever its kind.
      if (t38Simulation && offered.Find(kT38, t38)) return ReInviteT38(*invite, offered);
      if (IsReceiveOnlyKind(kind)) {
        CALL_TRACE(Tools::TraceWarning, kName,
                   "() " << VkSIPEndpoint::GetSdpHoldTypeName(kind) << " in state " << GetCurrentStateName()
                         << " -> INVITE discarded");
        if (SendSipResponse(*invite, 415, "")) CALL_TRACE(Tools::TraceInfo, kName, "() receive only not supported here");
        return 1;
      }
      hold = IsHoldKind(kind);
    }
    if (hold) {
      // ActionOnHoldAck sends the 200 and gets the INVITE from GetLastInvite, so it has to be
      // stored before this handler returns.
      ParkInvite(*invite);
      const int type = DeviceType();
      int result = 1;
      if (IsSIPLinkDeviceType(type)) {
        // A link device passes the offer on with the hold; the list is empty if the INVITE carried
        // no SDP. A registered device holds without one.
        result = Hold(0, &offered);
      } else if (IsRegisteredDeviceType(type)) {
        result = Hold(0);
      } else {
        CALL_TRACE(Tools::TraceError, kName, "() bad device type");
      }
      if (Done(result)) return 0;
      CALL_TRACE(Tools::TraceError, kName, "() Error sending VkTCL Hold, result: " << result);
      if (!SendSipResponse(*invite, 606, "Hold Request Failed"))
        CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(606) << " response!");
      return 1;
    }
    bool changed = !offered.Empty();
    // Only the first offered channel counts. If the chosen media are codec A on port 4000, an
    // offer starting with the same A, port and RTCP port is a keep-alive even with codec B behind
    // it; A on port 5000 is a change, and so is B moved to the front. With no codec chosen yet, a
    // non-empty offer is always a change.
    if (changed && ChosenSIPMI.codec != kUndefined && SameMedia(offered.Front(), ChosenSIPMI)) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Found same media info: no codec/ip/port change for re-invite");
      changed = false;
    }
    if (changed) {
      if (HasRegisteredDevice()) {
        // The control layer changes a user device's media by hold and activate.
        bool found = false;
        // Moves the first offered codec that the control layer also knows to the front. Offered B,
        // A, C against known A, C: B is skipped, A is found at index 1, and the list becomes A, B,
        // C.
        for (size_t i = 0; i < offered.Size() && !found; ++i) {
          VkTCL::SMediaChannelInfo known;
          if (!LastVkTCLMediaChannelInfoList.Find(offered[i].codec, known)) continue;
          // Copied because Remove takes the element out of the list before it is inserted again.
          // The found flag then ends the loop, so the index is not used on the reordered list.
          const VkTCL::SMediaChannelInfo channel = offered[i];
          offered.Remove(i);
          offered.InsertFront(channel);
          found = true;
        }
        if (!found) {
          SendSipResponse(*invite, 415, "");
          CALL_TRACE(Tools::TraceWarning, kName, "() offered codecs are not supported");
          return 1;
        }
        // The 200 to this INVITE is sent at the end of a chain: the hold's ack leads
        // ActionOnHoldAck to activate the new media, and the connect that follows lets
        // ActOnConnectOnHoldActi answer.
        if (!AddInvite(*invite))
          CALL_TRACE(Tools::TraceError, kName, "() Error adding SIP INVITE to list of invite messages!");
        CALL_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL Hold(-2) in order to renegociate media data");
        const int result = Hold(-2);
        if (result != 0) CALL_TRACE(Tools::TraceError, kName, "() Error sending VkTCL Hold, result: " << result);
        // ActionOnHoldAck activates the front entry of this list, which is why the shared codec
        // was moved there. The flag tells it that this hold is only a step of a media change.
        LastSIPMediaChannelInfoList = offered;
        ChosenSIPMI = offered.Front();
        mediaRenegotiation = true;
        return 0;
      }
      // Without a registered device the new media are told to the control layer directly, with no
      // hold. Result 6 means the codecs are refused and becomes 415; other failures become 488.
      const int result = MediaInfo(0, &offered, true);
      if (result == 6) {
        SendSipResponse(*invite, 415, "");
        CALL_TRACE(Tools::TraceWarning, kName, "() offered codecs are not supported");
        return 1;
      }
      if (!Done(result)) {
        CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL MediaInfo in case of re-invite: " << result);
        // The peer must not wait for an answer that never comes.
        SendSipResponse(*invite, 488, "");
        return 1;
      }
      // Stored only after the control layer accepted, so a refused offer does not become the media
      // that the next re-INVITE is compared with.
      LastSIPMediaChannelInfoList = offered;
      ChosenSIPMI = offered.Front();
    }
    // Answer without hold, the chosen codec first.
    VkTCL::SMediaChannelInfoList answer;
    // Two passes keep the order of the remaining codecs: with A, B, C known and B chosen, the
    // answer lists B, A, C. A keep-alive gets here too and is answered with the media already in
    // use.
    for (const auto& channel : LastVkTCLMediaChannelInfoList.GetChannels())
      if (channel.codec == ChosenSIPMI.codec) answer.Add(channel);
    for (const auto& channel : LastVkTCLMediaChannelInfoList.GetChannels())
      if (channel.codec != ChosenSIPMI.codec) answer.Add(channel);
    return AnswerInviteWithList(*invite, answer, 0, true, "", kName);
  });
}

// Ends a hold asked for by the device, or carries a media change one step further, depending on
// mediaRenegotiation. Either way it works on the INVITE stored earlier, and an unsuccessful ack
// refuses that INVITE with 606 before the two cases part.
unsigned VkSIPCall::ActionOnHoldAck(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnHoldAck";
  return Guarded(kName, [&]() -> unsigned {
    auto* ack = dynamic_cast<VkSIPCallHoldAckEvent*>(event);
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!ack || !invite) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    if (ack->result != VkTCL::ResultSuccess) {
      CALL_TRACE(Tools::TraceWarning, kName, "() Received SignalHoldAck with unsuccessful result: " << ack->result);
      SendSipResponse(*invite, 606, "Hold Request Failed");
      return 1;
    }
    // The INVITE stays unanswered on this branch; ActOnConnectOnHoldActi answers it once the
    // activated call connects.
    if (mediaRenegotiation) {
      if (LastSIPMediaChannelInfoList.Empty()) {
        CALL_TRACE(Tools::TraceError, kName, "() no media data available");
        return 1;
      }
      VkTCL::SMediaChannelInfo channel = LastSIPMediaChannelInfoList.Front();
      const int result = Activate(&channel);
      if (Done(result)) return 0;
      CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Activate: " << result);
      return 1;
    }
    // An ack with a codec brings its own channel, which replaces the stored list and is answered
    // with kind 3. An ack without one leaves the list alone and answers with kind 5.
    int kind = 5;
    if (ack->channel.codec != kUndefined) {
      LastVkTCLMediaChannelInfoList.Clear();
      LastVkTCLMediaChannelInfoList.Add(ack->channel);
      kind = 3;
    }
    return AnswerInviteWithList(*invite, LastVkTCLMediaChannelInfoList, kind, false, "No matching codec found in SDP",
                                kName);
  });
}

// The device already holds. An INVITE with no usable SDP or with a nonzero kind only refreshes the
// hold and is answered at once; kind 0 is the retrieve, which goes to the control layer as
// Activate and is answered by ActOnConnectOnHoldActi.
unsigned VkSIPCall::ActOnInviteOnHoldActiv(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnInviteOnHoldActiv";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* invite = MessageOf(event, kName);
    if (!invite) return 1;
    VkTCL::SMediaChannelInfoList offered;
    SdpHoldType kind = 0;
    bool refresh = false;
    if (!VkSIPEndpoint::HasSdpContent(*invite)) {
      CALL_TRACE(Tools::TraceInfo, kName, "() INVITE does ot include SDP content!");
      refresh = true;
    } else if (!endpoint->GetSDPContent(*invite, offered, kind)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get SDP content out of INVITE!");
      refresh = true;
    }
    if (refresh) {
      // An offerless re-INVITE asks for an offer; the device still holds, so it gets the held one.
      ParkInvite(*invite);
      return AnswerInviteWithList(*invite, HeldRefreshList(), 5, true, "", kName);
    }
    // Here every nonzero kind keeps the hold, receive-only included, although ActOnInviteConnected
    // refuses receive-only with 415.
    if (kind != 0) return AnswerInviteWithList(*invite, HeldRefreshList(), 5, true, "", kName);
    if (offered.Empty()) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get SDP media information!");
      return 1;
    }
    VkTCL::SMediaChannelInfo channel;
    // A single offered channel is taken whatever its codec. Among several, the one with the codec
    // chosen before the hold is looked up.
    if (offered.Size() == 1) channel = offered.Front();
    else offered.Find(ChosenSIPMI.codec, channel);
    const int result = Activate(&channel);
    if (!Done(result)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Activate: " << result);
      SendSipResponse(*invite, 488, "");
      return 1;
    }
    // Stored only once Activate was accepted, for the 200 that waits on the connect. A retrieve
    // that failed has had its 488 above and must not be answered a second time.
    ParkInvite(*invite);
    return 0;
  });
}

// Last step of both a retrieve and a media change by the device: the control layer's connect
// supplies the channel, and the stored INVITE finally gets its 200 with kind 0.
unsigned VkSIPCall::ActOnConnectOnHoldActi(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnConnectOnHoldActi";
  return Guarded(kName, [&]() -> unsigned {
    // Cleared even if the event or the INVITE turns out unusable, so the next hold ack is not
    // mistaken for part of this change.
    mediaRenegotiation = false;
    auto* connect = dynamic_cast<VkSIPCallConnectEvent*>(event);
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!connect || !invite) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    // The connect's channel becomes the only known one; later hold offers and held answers are
    // built from it.
    LastVkTCLMediaChannelInfoList.Clear();
    LastVkTCLMediaChannelInfoList.Add(connect->channel);
    return AnswerInviteWithList(*invite, LastVkTCLMediaChannelInfoList, 0, false, "", kName);
  });
}

// The other side holds. A receive-only offer from the device fits that and is answered with kind 4
// and the held channel, which names the music's source if it is already known.
unsigned VkSIPCall::ActOnInviteOnMedRcvOnl(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnInviteOnMedRcvOnl";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* invite = MessageOf(event, kName);
    if (!invite) return 1;
    VkTCL::SMediaChannelInfoList offered;
    SdpHoldType kind = 0;
    if (VkSIPEndpoint::HasSdpContent(*invite) && endpoint->GetSDPContent(*invite, offered, kind) &&
        IsReceiveOnlyKind(kind))
      return AnswerInviteWithList(*invite, HeldRefreshList(), 4, true, "", kName);
    CALL_TRACE(Tools::TraceInfo, kName, "() Hold type != recvonly!");
    return SendLocal200(*invite, nullptr, kName) ? 0 : 1;
  });
}

// ---- T.38 -------------------------------------------------------------------------------------------

unsigned VkSIPCall::ReInviteT38(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& offered) {
  // Traces carry the caller's name, since this is a branch of ActOnInviteConnected and runs inside
  // its Guarded call.
  static constexpr const char* kName = "VkSIPCall::ActOnInviteConnected";
  CALL_TRACE(Tools::TraceInfo, kName, "() Doing simulation of T.38 stream switching -> now sending VkTCL Connect!");
  VkTCL::SMediaChannelInfo t38;
  offered.Find(kT38, t38);
  const int result = Connect(&t38);
  if (!Done(result)) {
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Connect: " << result);
    SendSipResponse(invite, 488, "");
    return 1;
  }
  VkTCL::SMediaChannelInfo own;
  // A T.38 channel that still has the default address cannot be offered to the device. The INVITE
  // is then stored without an answer, and ActOnConnectConnected sends the 200 when the control
  // layer's T.38 connect brings the address.
  if (LastVkTCLMediaChannelInfoList.Find(kT38, own) && own.address == VkTCL::SMediaChannelInfo().address) {
    CALL_TRACE(Tools::TraceInfo, kName,
               "() Not sending SIP 200 OK response to INVITE because no T.38 media information is available!");
    if (!AddInvite(invite)) CALL_TRACE(Tools::TraceError, kName, "() Error adding SIP INVITE to list of invite messages!");
    return 0;
  }
  return AnswerInviteWithList(invite, LastVkTCLMediaChannelInfoList, 0, false, "", kName);
}

// A connect for T.38 during the simulation is the late half of ReInviteT38 and answers the stored
// INVITE. Other connects are a possible change of the other side's media and may lead to an own
// re-INVITE.
unsigned VkSIPCall::ActOnConnectConnected(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnConnectConnected";
  return Guarded(kName, [&]() -> unsigned {
    auto* connect = dynamic_cast<VkSIPCallConnectEvent*>(event);
    if (!connect) return 0;
    if (!t38Simulation || connect->channel.codec != kT38) return ReInviteForNewMedia(connect->channel, kName);
    LastVkTCLMediaChannelInfoList.Clear();
    LastVkTCLMediaChannelInfoList.Add(connect->channel);
    CALL_TRACE(Tools::TraceInfo, kName,
               "() Doing simulation of T.38 stream switching -> now sending SIP " << VkSIPEndpoint::GetStatusCodeText(200));
    const sipstack::SipMessage* invite = GetLastInvite();
    if (!invite) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return 1;
    }
    return AnswerInviteWithList(*invite, LastVkTCLMediaChannelInfoList, 0, false, "", kName);
  });
}

// The control layer connects while the leg's own hold or activate re-INVITE is out: the other side's
// media arrive in steps (an H.323 party's channels open one after the other), or a retrieve or a
// transfer's target follows a hold at once. A second offer must not cross the first (RFC 3261 14.1),
// so the newest connect waits for the answer and is then handled in the state that answer leads to.
unsigned VkSIPCall::ActOnConnectInvSent(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnConnectInvSent";
  auto* connect = dynamic_cast<VkSIPCallConnectEvent*>(event);
  if (!connect) return 0;
  CALL_TRACE(Tools::TraceInfo, kName,
             "() own re-INVITE still open in state " << GetCurrentStateName() << " -> connect kept for its answer");
  // A copy is kept, as the event itself is only passed in for this call. Assigning destroys a
  // connect kept earlier, so of two that arrive during one open re-INVITE only the second is
  // handled.
  connectAfterReInvite = std::make_unique<VkSIPCallConnectEvent>(*connect);
  return 0;
}

// The other side's media moved while connected, or it told its telephone events only now (an H.323
// party's capability set after its fast start): a re-INVITE carries them (0 nothing to do, 2 the
// re-INVITE went out).
unsigned VkSIPCall::ReInviteForNewMedia(const VkTCL::SMediaChannelInfo& channel, const char* kName) {
  if (!channel.HasAddress()) return 0;
  VkTCL::SMediaChannelInfo last;
  // A difference in one of the three is enough: with address and RTCP port unchanged, an event
  // payload type going from 0 to 101 still sends a re-INVITE.
  if (LastVkTCLMediaChannelInfoList.Find(channel.codec, last) && last.address == channel.address &&
      last.rtcpPort == channel.rtcpPort && last.eventPayloadType == channel.eventPayloadType)
    return 0;
  VkTCL::SMediaChannelInfoList list;
  list.Add(channel);
  CALL_TRACE(Tools::TraceInfo, kName, "() Media of the other side changed -> SEND SIP re-INVITE with " << list);
  if (!SendInvite(list, 0, false)) {
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE message!");
    return 0;
  }
  // Updated only after the offer went out. If sending failed, the same connect arriving again
  // still counts as new and is tried again.
  LastVkTCLMediaChannelInfoList = list;
  return 2;
}

// ---- hold and retrieve asked for by the control layer ------------------------------------------------

int VkSIPCall::SignalHold(int holdMusicId) {
  // If the device is already held, only the music id is sent, in an INFO, and no new offer is
  // made. Otherwise the hold travels as a media info request whose default channel stands for an
  // undefined codec, which ActOnMediaInfoReqConn reads as a hold.
  static constexpr const char* kName = "VkSIPCall::SignalHold";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalHold(" << holdMusicId << ")");
  if (GetCurrentState() == CallState::OnMediaReceiveOnly) {
    std::unique_ptr<sipstack::SipMessage> info = MakeRequest(sipstack::INFO);
    if (!info) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
      return 1;
    }
    VkSIPExtHeader(*info).GetExtHeaderField(ExtHeader::HoldMusicId).SetIntValue(holdMusicId);
    if (!endpoint->SendSipMessage(*info)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return 1;
    }
    return 0;
  }
  VkTCL::SMediaChannelInfo channel;
  return SignalMediaInfoReq(&channel);
}

unsigned VkSIPCall::ActOnMediaInfoReqConn(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnMediaInfoReqConn";
  return Guarded(kName, [&]() -> unsigned {
    auto* request = dynamic_cast<VkSIPCallMediaInfoReqEvent*>(event);
    if (!request) return 1;
    // Done before the request is sorted, so a transfer and a hold both turn a notification call
    // into a normal one.
    if (callType == VkTCL::CallType::Notification) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Changed call type from notification call to normal call.");
      callType = VkTCL::CallType::Normal;
    }
    if (request->channel.codec != kUndefined) {
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() Received SignalMediaInfoRequest with specified codec => handle it as VkTCL 'SignalTransfer'.");
      if (SendRefer()) return 2;
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP REFER message!");
      return 1;
    }
    CALL_TRACE(Tools::TraceInfo, kName,
               "() Received SignalMediaInfoRequest with undefined codec => handle it as VkTCL 'SignalHold'.");
    VkTCL::SMediaChannelInfoList offer;
    int kind = 4;
    if (!BuildHoldOffer(offer, kind)) {
      CALL_TRACE(Tools::TraceError, kName, "() no media data available");
      return 1;
    }
    // Each hold starts with no known music source. With the old one left in place,
    // ActOnTonesOnMedRcvOnl would find music from the same port already announced and send no
    // second offer, although this hold offer names the dummy port.
    holdMusicSource = Tools::SIpAddress();
    if (SendInvite(offer, kind, false)) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE message!");
    return 1;
  });
}

// The call is already held, so a request without a codec needs no new offer to the device: the
// device's last media are reported to the control layer again. A request with a codec is a
// transfer, as in the connected state.
unsigned VkSIPCall::ActOnMedIReqOnMedRcvOn(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnMedIReqOnMedRcvOn";
  return Guarded(kName, [&]() -> unsigned {
    auto* request = dynamic_cast<VkSIPCallMediaInfoReqEvent*>(event);
    if (!request) return 1;
    if (request->channel.codec != kUndefined) {
      if (SendRefer()) return 2;
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP REFER message!");
      return 1;
    }
    CALL_TRACE(Tools::TraceInfo, kName,
               "() Received SignalMediaInfoRequest with undefined codec => handle it as VkTCL 'SignalHold', resent local "
               "media info.");
    // Works on a copy because MediaInfo gets a pointer to the list it is given.
    VkTCL::SMediaChannelInfoList list = LastSIPMediaChannelInfoList;
    const int result = MediaInfo(0, &list, true);
    if (Done(result)) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL MediaInfo: " << result);
    return 1;
  });
}

// The other side retrieves the call: the connect's channel goes to the device as a new offer with
// kind 0.
unsigned VkSIPCall::ActOnConOnMediaRcvOnly(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnConOnMediaRcvOnly";
  return Guarded(kName, [&]() -> unsigned {
    auto* connect = dynamic_cast<VkSIPCallConnectEvent*>(event);
    if (!connect) return 1;
    VkTCL::SMediaChannelInfoList list;
    list.Add(connect->channel);
    if (!SendInvite(list, 0, false)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE message!");
      return 1;
    }
    // Forgotten only when the offer is out; if sending fails the call is still held and held
    // answers go on naming the music's source.
    holdMusicSource = Tools::SIpAddress();
    LastVkTCLMediaChannelInfoList = list;
    return 0;
  });
}

// The hold offer named the dummy port, as the music's own ports are taken only once the device has
// answered it. A device that checks where RTP comes from (or latches onto the port of the offer)
// would drop music from anywhere else: a second offer names the music's source, and its answer
// changes nothing for the control layer.
unsigned VkSIPCall::ActOnTonesOnMedRcvOnl(Tools::SEvent* event) {
  // Returns 1 without sending if the event names no port or the device already knows the source.
  static constexpr const char* kName = "VkSIPCall::ActOnTonesOnMedRcvOnl";
  return Guarded(kName, [&]() -> unsigned {
    auto* tones = dynamic_cast<VkSIPCallTonesAvailableEvent*>(event);
    if (!tones || tones->channel.address.GetPort() == 0) return 1;
    // The music's sockets bind the listeners' address; bound to every address, they are reached at ours.
    Tools::SIpAddress source = tones->channel.address;
    if (source.GetRawAddress() == 0) source = Tools::SIpAddress(endpoint->GetLocalIpAddress(), source.GetPort());
    // A repeated event for the same source must not cause another re-INVITE: after port 4000 was
    // announced, 4000 again stops here, while 4002 leads to a new offer.
    if (source.GetRawAddress() == holdMusicSource.GetRawAddress() && source.GetPort() == holdMusicSource.GetPort())
      return 1;
    VkTCL::SMediaChannelInfoList offer;
    int kind = 4;
    if (!BuildHoldOffer(offer, kind)) {
      CALL_TRACE(Tools::TraceError, kName, "() no media data available");
      return 1;
    }
    holdMusicSource = source;
    // BuildHoldOffer supplies the channel and the kind that suits the device; only the address is
    // exchanged. The channel is copied because the list is cleared before it is added again.
    VkTCL::SMediaChannelInfo channel = offer.Front();
    channel.address = source;
    offer.Clear();
    offer.Add(channel);
    CALL_TRACE(Tools::TraceInfo, kName,
               "() hold music comes from " << source.AddressAsString() << ":" << source.GetPort() << " -> re-INVITE");
    if (!SendInvite(offer, kind, false)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP INVITE message!");
      return 1;
    }
    // Marks the open re-INVITE so that its answer is handled apart: TakeReInviteAnswer then only
    // sends the ACK, and ActOn3xx6xxHoldInvSent lets the hold survive a refusal.
    holdMusicOffer = true;
    return 0;
  });
}

// A refusal of the offer naming the music's source is harmless to the hold, as the device had
// already accepted the first hold offer. Responses to anything else go to the general failure
// handler.
unsigned VkSIPCall::ActOn3xx6xxHoldInvSent(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOn3xx6xxHoldInvSent";
  sipstack::SipMessage* response = MessageOf(event, kName);
  if (!holdMusicOffer || !response) return ActionOn3xx4xx5xx6xx(event);
  const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
  // The flag alone is not enough: the response must be to an INVITE and carry the current CSeq,
  // otherwise it belongs to another request.
  if (method != sipstack::INVITE || number != static_cast<uint32_t>(GetLocalCSeq()))
    return ActionOn3xx4xx5xx6xx(event);
  holdMusicOffer = false;
  CALL_TRACE(Tools::TraceWarning, kName,
             "() SIP " << VkSIPEndpoint::GetStatusCodeText(status)
                       << " to the re-INVITE naming the hold music's address -> call stays held");
  // The refusal closes the re-INVITE just as a 200 would, so a connect kept by ActOnConnectInvSent
  // has to be released here too. The queue receives the pointer given up by release().
  if (connectAfterReInvite && !QueueEvent(connectAfterReInvite.release()))
    CALL_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of call object!");
  return 2;
}

// Returns 0 once the answer is accepted and the ACK is sent. For an ordinary re-INVITE the
// device's media go to the control layer first.
unsigned VkSIPCall::TakeReInviteAnswer(const sipstack::SipMessage& response, const char* name) {
  if (holdMusicOffer) {
    // The answer to the music's address: the device receives where it did.
    holdMusicOffer = false;
    if (SendAck(0)) return 0;
    CALL_TRACE(Tools::TraceError, name, "() Error sending SIP ACK message!");
    return 1;
  }
  VkTCL::SMediaChannelInfoList answer;
  SdpHoldType kind = 0;
  if (!VkSIPEndpoint::HasSdpContent(response) || !endpoint->GetSDPContent(response, answer, kind)) {
    CALL_TRACE(Tools::TraceError, name, "() No usable SDP media information in SIP " << response.brief());
    return 1;
  }
  const int result = MediaInfo(0, &answer, false);
  if (!Done(result)) {
    CALL_TRACE(Tools::TraceError, name, "() Error at VkTCL MediaInfo: " << result);
    return 1;
  }
  if (!SendAck(0)) {
    CALL_TRACE(Tools::TraceError, name, "() Error sending SIP ACK message!");
    return 1;
  }
  // Reached only after MediaInfo and the ACK succeeded, so a failure on the way leaves the
  // previous media stored.
  LastSIPMediaChannelInfoList = answer;
  return 0;
}

unsigned VkSIPCall::ActionOn2xxHoldInvSent(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn2xxHoldInvSent";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    // Answers to the INFO that SignalHold sends also arrive here. They are sorted out before the
    // CSeq check, as they say nothing about the open re-INVITE.
    if (method == sipstack::INFO) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Received SIP response " << status << " to INFO.");
      return 1;
    }
    // With local CSeq 7, a late 200 carrying 6 answers an older request. It is dropped before it
    // can touch the session timer or the media.
    if (number != static_cast<uint32_t>(GetLocalCSeq())) {
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() CSeq " << number << " of the response differs from local CSeq " << GetLocalCSeq()
                            << " -> message discarded");
      return 1;
    }
    HandleSessionTimerResp(*response);
    const unsigned result = TakeReInviteAnswer(*response, kName);
    // The kept connect is put into the queue instead of being handled on the spot, so it runs
    // after this handler has returned and the state has moved on. It is left waiting if the answer
    // could not be taken.
    if (result == 0 && connectAfterReInvite) {
      CALL_TRACE(Tools::TraceInfo, kName, "() re-INVITE answered -> the connect that came meanwhile follows");
      if (!QueueEvent(connectAfterReInvite.release()))
        CALL_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of call object!");
    }
    return result;
  });
}

unsigned VkSIPCall::ActionOn2xxConnected(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn2xxConnected";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    if (status != 200) {
      TraceNotHandled(Tools::TraceInfo, kName, status, method);
      return 1;
    }
    if (method == sipstack::INFO) return 0;
    if (method != sipstack::INVITE) {
      TraceNotHandled(Tools::TraceInfo, kName, status, method);
      return 1;
    }
    if (number != static_cast<uint32_t>(GetLocalCSeq())) {
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() CSeq " << number << " of the response differs from local CSeq " << GetLocalCSeq()
                            << " -> message discarded");
      return 1;
    }
    // Without the simulation no re-INVITE answer is expected in this state, so a 200 with the
    // current CSeq is a retransmission: the peer repeats it until an ACK arrives, and sending the
    // ACK again stops that.
    if (!t38Simulation) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Repeated 200 to INVITE -> sending ACK again");
      return SendAck(0) ? 0 : 1;
    }
    // With the simulation on, the 200 is handled as a full answer, including its media.
    TakeReInviteAnswer(*response, kName);
    return 0;
  });
}

// A failure response while connected is only traced; neither the media nor the call state data are
// touched here. Without a CSeq header the request it belongs to is unknown, and the result is 1.
unsigned VkSIPCall::ActOn3xx4xx5xx6xxConnd(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOn3xx4xx5xx6xxConnd";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    if (!hasCSeq) {
      CALL_TRACE(Tools::TraceError, kName, "() No CSeq header in SIP " << VkSIPEndpoint::GetStatusCodeText(status));
      return 1;
    }
    CALL_TRACE(Tools::TraceInfo, kName,
               "() SIP " << VkSIPEndpoint::GetStatusCodeText(status) << " to " << sipstack::getMethodName(method)
                         << " ignored");
    return 0;
  });
}

}  // namespace VkSIP
