// An incoming call: the first INVITE is checked, its dialog data and SDP offer are taken, the call is
// handed to the control layer with the calling and called party; further INVITEs of an overlap-
// dialling caller carry the following digits.
#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkTCL/Device.h"
#include "VkTCL/Endpoint.h"
#include "sipstack/Helper.h"

namespace VkSIP {

using CallDetail::Narrow;

namespace {

// Both texts are passed as the warning of a 488 response, so the caller learns which part of its
// offer was at fault.
constexpr const char* kSdpMissing = "SDP content missing";
constexpr const char* kNoCodec = "No matching codec found in SDP";

// A T.38 channel that only names the codec, so that the control layer offers fax at all.
VkTCL::SMediaChannelInfo DummyT38(const Tools::SIpAddress& address = Tools::SIpAddress()) {
  // Called without an address, this gives an entry with a default SIpAddress. TakeMediaOffer
  // passes a real address when the offer holds an audio codec to borrow one from.
  return VkTCL::SMediaChannelInfo(address, 0, VkTCL::CodecType::T38, 0, -1);
}

}  // namespace

// The names are turned round because this leg is the called side: the caller's From becomes
// toAddress, the party that requests of this leg go to, and the caller's To becomes fromAddress. A
// header the INVITE lacks leaves the stored value as it was. The tags are kept apart in remoteTag
// and localTag.
void VkSIPCall::TakePartiesFromInvite(const sipstack::SipMessage& invite) {
  std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
  if (invite.exists(sipstack::h_Contacts) && !invite.header(sipstack::h_Contacts).empty())
    remoteTarget = invite.header(sipstack::h_Contacts).front();
  if (invite.exists(sipstack::h_From)) {
    toAddress = invite.header(sipstack::h_From);
    // The tag is copied before it is removed from the address below; the copy is what remains of
    // it.
    const sipstack::Data tag = toAddress.param(sipstack::p_tag);
    // A From without a tag leaves the earlier remoteTag in place instead of emptying it.
    if (!tag.empty()) remoteTag = tag;
    toAddress.remove(sipstack::p_tag);
  }
  if (invite.exists(sipstack::h_To)) {
    fromAddress = invite.header(sipstack::h_To);
    const sipstack::Data tag = fromAddress.param(sipstack::p_tag);
    // A first INVITE normally has no To tag, so the leg makes its own here. Later steps rely on
    // localTag being set, among them the 415 response in TakeMediaOffer and the tag comparison in
    // ReplaceIncoming.
    localTag = tag.empty() ? CallDetail::NewTag() : tag;
    fromAddress.remove(sipstack::p_tag);
  }
}

// Both INVITE handlers call this before they check option tags or media, so that the answers sent
// from there on find the dialog data in place. It runs again for each accepted INVITE of overlap
// dialling, as the newer INVITE may bring another contact, route or tag.
void VkSIPCall::TakeDialogFromInvite(const sipstack::SipMessage& invite) {
  static constexpr const char* kName = "VkSIPCall::TakeDialogFromInvite";
  std::lock_guard<std::recursive_mutex> dialog(dialogMutex);  // recursive: the parties and routes change as one
  TakePartiesFromInvite(invite);
  // Without Record-Route the earlier route set stays. The order is kept as received, which is what
  // the called side of a dialog needs.
  if (invite.exists(sipstack::h_RecordRoutes) && !invite.header(sipstack::h_RecordRoutes).empty()) {
    routeSet = invite.header(sipstack::h_RecordRoutes);
    for (const sipstack::NameAddr& route : routeSet) CALL_TRACE(Tools::TraceInfo3, kName, "() stored route header " << route);
  }
  // The next hop is the first route if there is one, otherwise the caller's contact. The reference
  // points into routeSet or remoteTarget, so it must be used while dialogMutex is still held.
  const sipstack::Uri& hop = routeSet.empty() ? remoteTarget.uri() : routeSet.front().uri();
  if (!hop.host().empty()) {
    stunRefreshHost = hop.host();
    // A URI without a port gives 0, which stands for the SIP default: "sip:host" is stored with
    // 5060, "sip:host:5070" with 5070.
    stunRefreshPort = static_cast<uint16_t>(hop.port() != 0 ? hop.port() : 5060);
    endpoint->AddStunDestForRefresh(Tools::ToWideString(stunRefreshHost), stunRefreshPort);
  }
}

// Returns 0 when the call may go on and 1 when it must stop because an error response has already
// been attempted here; callers must then not answer again. A result of 0 does not promise media:
// the list is empty after a busy-info call and after a late offer. The overlap flag tells a
// further INVITE from the first one.
int VkSIPCall::TakeMediaOffer(const sipstack::SipMessage& invite, VkTCL::SMediaChannelInfoList& list, bool overlap) {
  static constexpr const char* kName = "VkSIPCall::TakeMediaOffer";
  list.Clear();
  // Gives 1 even if the response could not be sent, so that each refusal can simply return this
  // result.
  auto answer = [&](int code, const std::string& warning) {
    if (!SendSipResponse(invite, code, warning))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
    return 1;
  };
  // A body without a Content-Type does not count as unreadable here; it is treated below like an
  // INVITE without SDP.
  if (!VkSIPEndpoint::HasSdpContent(invite) && !invite.getBody().empty() && invite.exists(sipstack::h_ContentType)) {
    // A body we cannot read is refused as such, naming what we read (RFC 3261 21.4.13).
    CALL_TRACE(Tools::TraceError, kName,
               "() INVITE with a body of type '" << invite.header(sipstack::h_ContentType).type() << "/"
                                                 << invite.header(sipstack::h_ContentType).subType() << "' -> 415");
    // The response is built by hand because it needs an Accept header, which SendSipResponse has
    // no argument for. For the same reason the tag and the User-Agent are set here.
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(invite, 415);
    // Replaces whatever To tag the helper chose with that of this dialog, so the caller sees one
    // tag throughout.
    if (!localTag.empty()) response->header(sipstack::h_To).param(sipstack::p_tag) = localTag;
    response->header(sipstack::h_Accepts).push_back(sipstack::Mime("application", "sdp"));
    response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
    if (!endpoint->SendSipMessage(*response))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(415) << " response!");
    return 1;
  }
  if (!VkSIPEndpoint::HasSdpContent(invite)) {
    // Only the maker's clients may open a call without media (busy-info requests and notifications).
    if (!overlap && IsOwnClientPeer() && VkSIPExtHeader(const_cast<sipstack::SipMessage&>(invite))
                                             .GetExtHeaderField(ExtHeader::CallType)
                                             .Exists())
      return 0;
    // The line manager's calls always carry their media; a further INVITE of overlap dialling keeps
    // what the first one did.
    if (VkSIPEndpoint::IsSIPLineMgrCall(this) || (overlap && !lateOffer)) {
      CALL_TRACE(Tools::TraceWarning, kName, "() INVITE does not include SDP content!");
      return answer(488, kSdpMissing);
    }
    // A late offer (RFC 3264 5): the call goes on without the caller's media, like an H.323 caller
    // without fast start; our 2xx carries the offer and the ACK its answer.
    // Until then the caller stands for the codecs its device may use, without an address.
    VkTCL::SDevice* own = GetDevice();
    // The device supplies the codecs that stand in for the caller's, so without a device there is
    // nothing to go on with.
    if (!own) {
      CALL_TRACE(Tools::TraceError, kName, "() INVITE without SDP from a call without device!");
      return answer(500, "");
    }
    {
      // Both INVITE handlers already hold this lock when they get here, so it is taken a second
      // time by the same thread.
      Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
      SetMCIList(own->GetSupportedMIList());
    }
    // Remembered for the next INVITE of overlap dialling, which checks it above. The list stays
    // empty on this path; only the stored channel list is filled.
    lateOffer = true;
    CALL_TRACE(Tools::TraceInfo, kName,
               "() INVITE without SDP: the offer goes in our answer, the ACK brings the caller's media; codecs of the device "
                   << own->GetSupportedMIList());
    return 0;
  }
  // A further INVITE of overlap dialling that brings the offer the first one lacked.
  lateOffer = false;
  CALL_TRACE(Tools::TraceInfo3, kName, "() INVITE includes SDP content!");
  // The value -1 marks a hold type that was never set, which lets the check below tell unreadable
  // SDP from SDP that was read but held no usable codec.
  SdpHoldType hold = static_cast<SdpHoldType>(-1);
  const bool read = endpoint->GetSDPContent(invite, list, hold);
  // A failed read ends with 500 except in one case: the hold type was set and the list is empty.
  // With read false, hold 0 and no entries, the code goes on to the empty-list branch, which leads
  // to 488 instead.
  if (!read && (hold == static_cast<SdpHoldType>(-1) || !list.Empty())) {
    CALL_TRACE(Tools::TraceWarning, kName, "() Could not get SDP content out of INVITE!");
    return answer(500, "");
  }
  // Only hold type 0 may open a call. A hold type still at -1 after a successful read is refused
  // here as well.
  if (hold != 0) {
    CALL_TRACE(Tools::TraceError, kName,
               "() Could not handle SIP INVITE with hold type: '" << VkSIPEndpoint::GetSdpHoldTypeName(hold)
                                                                  << "' in state '" << GetCurrentStateName() << "'!");
    return answer(500, "");
  }
  if (list.Empty()) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not find matching media information in SDP of SIP INVITE!");
    // These two cases are refused at once. For the others the call continues so that it can fail
    // through the control layer.
    if (overlap || VkSIPEndpoint::IsSIPLineMgrCall(this)) return answer(488, kNoCodec);
    // The offer holds no codec we know: the call goes on with an offer of no codec, which no
    // destination takes, so that the refusal (488) is the call's own and leaves its record.
    list.Add(VkTCL::SMediaChannelInfo());
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL MediaInfo(" << VkTCL::CallResultName(VkTCL::ResultSuccess) << ", "
                                                                   << list << ", true)");
    const int result = MediaInfo(VkTCL::ResultSuccess, &list, true);
    if (!CallDetail::Done(result)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL MediaInfo: " << result);
      return answer(488, kNoCodec);
    }
    return 0;
  }
  // MediaInfo is not called for the line manager. Its media reaches the control layer later, as
  // part of the IncomingCall or ReplaceCall that DialIncoming leads to.
  if (VkSIPEndpoint::IsSIPLineMgrCall(this)) {
    LastSIPMediaChannelInfoList = list;
    return 0;
  }
  VkTCL::SMediaChannelInfo found;
  // Only the first INVITE of a gateway is extended, and only if it does not offer T.38 by itself.
  // Find also fills the found entry, whose address is used below.
  if (!overlap && IsSIPGateway() && !list.Find(VkTCL::CodecType::T38, found)) {
    // G.711u is tried first and G.729 only if it is absent, so found holds the entry of whichever
    // matched. An offer of G.729 alone therefore lends its own address to the T.38 entry.
    if (list.Find(VkTCL::CodecType::G711u, found) || list.Find(VkTCL::CodecType::G729, found)) {
      CALL_TRACE(Tools::TraceInfo, kName, "() SIPGateway: Adding dummy T.38 codec (IP address and port from G.711u).");
      list.Add(DummyT38(found.address));
    } else {
      CALL_TRACE(Tools::TraceInfo, kName, "() SIPGateway: Adding dummy T.38 codec (no G.711u or G.729 found).");
      list.Add(DummyT38());
    }
  }
  // For these devices the list is normally just stored, without telling the control layer through
  // MediaInfo.
  const bool storeOnly = endpoint->UseT38StreamSwitch() && IsT38User();
  if (storeOnly) {
    // If the gateway step above has already added its T.38 entry, this finds it: no second entry
    // is added and t38Simulation is left alone.
    if (!list.Find(VkTCL::CodecType::T38, found)) {
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() Adding dummy T.38 codec. Doing simulation of T.38 stream switching according to SIP T.38 draft.");
      list.Add(DummyT38());
      t38Simulation = true;
    }
  }
  // A further INVITE takes this short way only with service type 1; with other service types it
  // goes on to MediaInfo although the device would qualify.
  if (storeOnly && (!overlap || endpoint->GetServiceType() == 1)) {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    SetMCIList(list);
    LastSIPMediaChannelInfoList = list;
    return 0;
  }
  CALL_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL MediaInfo(" << VkTCL::CallResultName(VkTCL::ResultSuccess) << ", "
                                                                 << list << ", true)");
  const int result = MediaInfo(VkTCL::ResultSuccess, &list, true);
  // Result 6 means that none of the offered codecs is supported, and is answered with 415.
  // LineMgrIncoming meets the same result number from IncomingCall but answers it with 488.
  if (result == 6) {
    if (SendSipResponse(invite, 415, "")) CALL_TRACE(Tools::TraceWarning, kName, "() offered codecs are not supported");
    else CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(415) << " response!");
    return 1;
  }
  if (!CallDetail::Done(result)) {
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL MediaInfo: " << result);
    return answer(500, "");
  }
  // Stored only once the control layer has taken the offer, so a refused one leaves the previous
  // list in place.
  LastSIPMediaChannelInfoList = list;
  return 0;
}

// Handles the first INVITE. The order matters: the called party is checked first, then the dialog
// data is taken, then option tags and media are examined, and only then is the call dialled. Each
// step that fails has already dealt with its answer, so the handler just returns 1.
unsigned VkSIPCall::ActionOnInviteIdle(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnInviteIdle";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return 1;
  }
  return Guarded(kName, [&]() -> unsigned {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    sipstack::SipMessage* invite = MessageOf(event, kName);
    if (!invite) return 1;
    // A failure is only traced and the call goes on; the list matters for a later INVITE, which
    // has the previous one answered with 484.
    if (!AddInvite(*invite)) CALL_TRACE(Tools::TraceError, kName, "() Error adding SIP INVITE to list of invite messages!");
    auto answer = [&](int code) {
      if (!SendSipResponse(*invite, code, ""))
        CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
    };
    if (!invite->exists(sipstack::h_To)) {
      CALL_TRACE(Tools::TraceError, kName, "() No To header found in SIP message!");
      answer(400);
      return 1;
    }
    // Starts from an empty address so that nothing of an earlier value remains.
    // ActOnInviteProceeding compares the next number with this one to find the added digits.
    calledAddress = VkTCL::SAddressParams();
    VkSIPEndpoint::NameAddrToAddressParams(invite->header(sipstack::h_To), calledAddress);
    // An empty number is accepted if the host is our own realm, as an overlap-dialling caller may
    // start without digits. With "" stored here, a next INVITE for "12" yields the digits "12".
    // For a foreign host there is nothing to dial, hence 404.
    if (calledAddress.GetAddress().empty()) {
      std::wstring realm;
      endpoint->GetRealm(realm);
      const std::string host = invite->header(sipstack::h_To).uri().host();
      if (host != Narrow(realm)) {
        CALL_TRACE(Tools::TraceWarning, kName,
                   "() Host part of To header (" << host << ") differs from SIP realm (" << Narrow(realm)
                                                 << ") -> send SIP " << VkSIPEndpoint::GetStatusCodeText(404)
                                                 << " response!");
        if (!endpoint->SendSipResponse(*invite, 404, ""))
          CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(404) << " response!");
        return 1;
      }
    }
    TakeDialogFromInvite(*invite);
    IdentifySipDevices(*invite);
    // Without a User-Agent header the flag keeps its previous value.
    if (invite->exists(sipstack::h_UserAgent))
      nonStdSessionTimerUA = endpoint->IsNonStdSessTimerUA(invite->header(sipstack::h_UserAgent).value());
    // The 100 goes out before media and dialling, which may take time; it stops the caller from
    // repeating the INVITE.
    if (!Answer100UnlessExtensionMissing(*invite, kName)) return 1;
    VkTCL::SMediaChannelInfoList list;
    if (TakeMediaOffer(*invite, list, false) != 0) return 1;
    return DialIncoming(*invite, list);
  });
}

// False means that the caller has to stop, either because 420 was the answer or because the 100
// could not be sent. The name passed in is that of the calling handler, so that the traces appear
// under it.
bool VkSIPCall::Answer100UnlessExtensionMissing(const sipstack::SipMessage& invite, const char* kName) {
  std::string tags;
  // True here reports a problem: the INVITE requires extensions that are not supported, and tags
  // then lists them for the 420.
  if (GetRequiredOptionTags(invite, tags)) {
    CALL_TRACE(Tools::TraceInfo, kName, "() Found unsupported option tags: " << tags);
    if (!Send420BadExtension(invite, tags))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(420) << " response!");
    return false;
  }
  if (!SendSipResponse(invite, 100, "")) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(100) << " response!");
    return false;
  }
  return true;
}

// Dials the called party in the way the device type needs. PC clients, phones, SIP clients,
// gateways and unlisted types go through Dial, the line manager through LineMgrIncoming or, with a
// Replaces header, ReplaceIncoming. A result of 1 means that an error answer has been attempted.
unsigned VkSIPCall::DialIncoming(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& list) {
  static constexpr const char* kName = "VkSIPCall::DialIncoming";
  VkTCL::SAddressParams calling;
  GetAddressFromRequest(invite, calling);
  if (!SetMyOwnAddress(calling)) CALL_TRACE(Tools::TraceError, kName, "() Could not set own number!");
  // Such a call is not dialled from here. It counts as handled, so no error response is sent.
  if (movedToTransferHub) return 0;
  VkTCL::SAddressParams called;
  VkSIPEndpoint::NameAddrToAddressParams(invite.header(sipstack::h_To), called);
  const int type = DeviceType();
  // PC clients, phones and the maker's phone models may send more digits, so their number is
  // marked as not complete; the number from other devices is final. Without entityConfig the mark
  // keeps its default.
  if (entityConfig)
    called.SetComplete(type != VkTCL::DeviceType::PCClient && type != VkTCL::DeviceType::Phone && !IsUserAgentVelkPhone());
  VkSIPExtHeader headers(const_cast<sipstack::SipMessage&>(invite));
  // The flag says whether Dial result 7 also counts as success. It does for PC clients, phones,
  // SIP clients and gateways; for the default case 7 leads to a 500 like other errors.
  auto dial = [&](bool sevenIsDone) -> unsigned {
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL Dial(" << called << ")");
    const int result = Dial(&called);
    if (result == 0 || (sevenIsDone && result == 7)) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Dial! Error: " << result);
    if (!SendSipResponse(invite, 500, ""))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(500) << " response!");
    return 1;
  };
  switch (type) {
    case VkTCL::DeviceType::PCClient:
    case VkTCL::DeviceType::Phone:
      // The direct-call mark and the redial setting must be made before Dial, as they apply to the
      // call it starts.
      if (headers.GetExtHeaderField(ExtHeader::CallType).GetIntValue() == VkTCL::CallType::Direct) DirectCall();
      SupprRedialListEntry(headers.GetExtHeaderField(ExtHeader::SuppressRedialListEntry).GetBoolValue() ? 1 : 0);
      return dial(true);
    case VkTCL::DeviceType::SIPClient:
    case VkTCL::DeviceType::SIPGateway:
      return dial(true);
    case VkTCL::DeviceType::SIPLineMgr:
      // Replaces is looked at only for the line manager; the other device types above dial without
      // checking it.
      if (invite.exists(sipstack::h_Replaces)) return ReplaceIncoming(invite, list, calling);
      return LineMgrIncoming(invite, list, calling, called);
    default:
      return dial(false);
  }
}

// Lets this new leg take the place of an existing one, as at the end of a transfer. The old leg is
// looked up by call ID, checked against tags and party, detached from its control-layer call, and
// sent a BYE once this leg has taken over.
unsigned VkSIPCall::ReplaceIncoming(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& list,
                                    const VkTCL::SAddressParams& calling) {
  static constexpr const char* kName = "VkSIPCall::ReplaceIncoming";
  const sipstack::CallId& replacesHeader = invite.header(sipstack::h_Replaces);
  const std::string replacedId = replacesHeader.value();
  CALL_TRACE(Tools::TraceInfo, kName, "() Found replaces header, replaces call ID: " << replacedId);
  // Adopt takes over the reference that GetCall returns, so the old call stays alive until this
  // method ends and is released on each way out.
  auto replaced = Tools::SRef<VkSIPCall>::Adopt(endpoint->GetCall(replacedId), VK_HERE);
  if (!replaced) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not found call with matching replaces call ID -> reject transfer!");
    if (!SendSipResponse(invite, 500, ""))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(500) << " response!");
    return 1;
  }
  unsigned result = 1;
  // RFC 3891: the tags must name the replaced dialog as the server sees it, and only the party of
  // that dialog may replace it.
  const bool tagsMatch = replacesHeader.param(sipstack::p_toTag) == replaced->GetLocalTag() &&
                         replacesHeader.param(sipstack::p_fromTag) == replaced->GetRemoteTag();
  // The same device object settles the question. Otherwise both devices must be registered to the
  // same entity, equal in type and id; an id of 0 means no entity, so two devices with id 0 do not
  // match.
  bool samePeer = replaced->GetDevice() == device;
  if (!samePeer && device && replaced->GetDevice()) {
    int t1 = 0, id1 = 0, t2 = 0, id2 = 0;
    samePeer = device->GetRegisteredEntity(t1, id1) == 0 && replaced->GetDevice()->GetRegisteredEntity(t2, id2) == 0 &&
               id1 != 0 && t1 == t2 && id1 == id2;
  }
  if (!tagsMatch || !samePeer) {
    CALL_TRACE(Tools::TraceWarning, kName,
               "() Replaces does not match the dialog or its party (tags " << tagsMatch << ", party " << samePeer
                                                                           << ") -> 481");
    // This branch leaves result at 1 and bypasses the 500 further down, which sits in the other
    // branch, so the INVITE gets one answer only.
    if (!SendSipResponse(invite, 481, ""))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(481) << " response!");
  } else {
    // The old leg gives up its control-layer call first, then this leg takes it with its own media
    // and party. The BYE comes last, so a failure in either step does not end the old leg from
    // here.
    if (!replaced->ReplaceTclCall(this)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not replace tcl call!");
    } else {
      // ReplaceCall takes pointers it may write through, while the parameters are const, so it
      // gets copies.
      VkTCL::SMediaChannelInfoList media = list;
      VkTCL::SAddressParams party = calling;
      const int replacedResult = ReplaceCall(&media, &party);
      if (replacedResult != 0) {
        CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL ReplaceCall: " << replacedResult);
      } else {
        CALL_TRACE(Tools::TraceInfo, kName, "() Transfer was successful -> disconnect replace call!");
        result = replaced->SendBye() ? 0 : 1;
      }
    }
    // A replacement that did not come about still answers the INVITE, which ends with this leg.
    if (result != 0 && !SendSipResponse(invite, 500, ""))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(500) << " response!");
  }
  return result;
}

// Presents the call to the endpoint as a whole instead of dialling it. The parties come from the
// SIP headers, and the user ids, redirection data and server call id from the extension headers.
// The call type and server call id are also kept in the leg.
unsigned VkSIPCall::LineMgrIncoming(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& list,
                                    const VkTCL::SAddressParams& calling, const VkTCL::SAddressParams& called) {
  static constexpr const char* kName = "VkSIPCall::LineMgrIncoming";
  VkSIPExtHeader headers(const_cast<sipstack::SipMessage&>(invite));
  callType = headers.GetExtHeaderField(ExtHeader::CallType).GetIntValue();
  const int callingUserId = headers.GetExtHeaderField(ExtHeader::CallingUserID).GetIntValue();
  const std::wstring calledExtension = Tools::ToWideString(headers.GetExtHeaderField(ExtHeader::CalledExtension).GetValue());
  const int calledUserId = headers.GetExtHeaderField(ExtHeader::CalledUserID).GetIntValue();
  const std::wstring redirectingNumber =
      Tools::ToWideString(headers.GetExtHeaderField(ExtHeader::RedirectingNumber).GetValue());
  const std::wstring redirectingName = Tools::ToWideString(headers.GetExtHeaderField(ExtHeader::RedirectingName).GetValue());
  serverCallId = headers.GetExtHeaderField(ExtHeader::ServerCallId).GetIntValue();
  const bool redirected = headers.GetExtHeaderField(ExtHeader::Redirected).GetBoolValue();
  const std::wstring callingNumber = calling.GetAddress(), callingName = calling.GetName();
  const std::wstring calledNumber = called.GetAddress(), calledName = called.GetName();
  // The media list goes in here because TakeMediaOffer only stored it for this device type and did
  // not call MediaInfo.
  VkTCL::SLineMgrCallInfo info(list, 1, static_cast<int>(SBaseCall::GetConnectionId()), callType, callingNumber,
                               callingName, callingUserId, calledNumber, calledName, calledExtension, calledUserId,
                               calling.IsPresRestricted(), redirected, redirectingNumber, redirectingName, serverCallId);
  const int result = endpoint->IncomingCall(this, info);
  if (result == 0) return 0;
  // 500 stands for any failure except result 6, which means no matching codec and becomes 488 with
  // its warning text.
  int code = 500;
  std::string warning;
  if (result == 6) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not find matching media information in SDP of SIP INVITE!");
    code = 488;
    warning = kNoCodec;
  } else {
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL IncomingCall! Error: " << result);
  }
  if (!SendSipResponse(invite, code, warning))
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
  return 1;
}

// Handles a further INVITE of overlap dialling. It compares the new called number with the stored
// one, answers the previous INVITE with 484, makes the new one current and dials only the added
// digits. The checks up to the digit comparison change no call state, so an INVITE refused there
// leaves the running call as it was.
unsigned VkSIPCall::ActOnInviteProceeding(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnInviteProceeding";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return 1;
  }
  return Guarded(kName, [&]() -> unsigned {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    CALL_TRACE(Tools::TraceInfo3, kName, "()");
    sipstack::SipMessage* invite = MessageOf(event, kName);
    if (!invite) return 1;
    // Reports 0 when the response was sent: refusing this INVITE is then a normal outcome and not
    // an error of the call. The other helper below always gives 1.
    auto endpointAnswer = [&](int code) -> unsigned {
      if (endpoint->SendSipResponse(*invite, code, "")) return 0;
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
      return 1;
    };
    auto legAnswer = [&](int code, const std::string& warning = std::string()) -> unsigned {
      if (!SendSipResponse(*invite, code, warning))
        CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
      return 1;
    };
    // Once an INVITE has been accepted, further digits can no longer extend the number, so this
    // INVITE is refused and the call itself goes on.
    if (inviteAnswered) {
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() Call has already been accepted -> reject actual INVITE message and send SIP "
                     << VkSIPEndpoint::GetStatusCodeText(484) << "...");
      return endpointAnswer(484);
    }
    if (!invite->exists(sipstack::h_To)) {
      CALL_TRACE(Tools::TraceError, kName, "() No To header found in SIP message!");
      return legAnswer(400);
    }
    VkTCL::SAddressParams next;
    VkSIPEndpoint::NameAddrToAddressParams(invite->header(sipstack::h_To), next);
    // An empty number for our own realm passes this check but not the length check below, which
    // answers it with 484.
    if (next.GetAddress().empty()) {
      std::wstring realm;
      endpoint->GetRealm(realm);
      if (invite->header(sipstack::h_To).uri().host() != Narrow(realm)) {
        CALL_TRACE(Tools::TraceError, kName,
                   "() Called party number from To header (" << invite->header(sipstack::h_To).uri().user()
                                                             << ") is empty or could not be converted!");
        // The result of the helper is dropped on purpose of control flow: the handler returns 1
        // even when the 404 was sent.
        endpointAnswer(404);
        return 1;
      }
    }
    const std::wstring previous = calledAddress.GetAddress();
    const std::wstring number = next.GetAddress();
    CALL_TRACE(Tools::TraceInfo3, kName, "() Called party number: '" << Narrow(number) << "'");
    CALL_TRACE(Tools::TraceInfo3, kName, "() Called party number of previous INVITE: '" << Narrow(previous) << "'");
    // Only a longer number carries something new. After "4930", both "4930" and "493" get 484 and
    // change nothing, while "493012" goes on.
    if (number.size() <= previous.size()) {
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() Called party number is shorter or just as long as previous one -> send SIP "
                     << VkSIPEndpoint::GetStatusCodeText(484) << "...");
      return endpointAnswer(484);
    }
    if (number.find(previous) == std::wstring::npos) {
      CALL_TRACE(Tools::TraceError, kName, "() Called party number differs completely from previous one!");
      return legAnswer(400);
    }
    // Cuts off as many characters as the previous number had: "493012" after "4930" leaves "12".
    const std::wstring digits = number.substr(previous.size());
    CALL_TRACE(Tools::TraceInfo3, kName, "() Additional digit(s): '" << Narrow(digits) << "'");
    // Must come before AddInvite, while the previous INVITE is still the last in the list, and
    // before TakeDialogFromInvite, which may replace the dialog's tags.
    if (!Send484ToLastInvite())
      CALL_TRACE(Tools::TraceError, kName,
                 "() Error sending SIP " << VkSIPEndpoint::GetStatusCodeText(484) << " response to last invite!");
    if (!AddInvite(*invite)) CALL_TRACE(Tools::TraceError, kName, "() Error adding SIP INVITE to list of invite messages!");
    // Stores the whole number and not just the digits, as the next INVITE is compared with it.
    calledAddress.SetAddress(number);
    TakeDialogFromInvite(*invite);
    IdentifySipDevices(*invite);
    if (!Answer100UnlessExtensionMissing(*invite, kName)) return 1;
    VkTCL::SMediaChannelInfoList list;
    if (TakeMediaOffer(*invite, list, true) != 0) return 1;
    // TakeMediaOffer does not store the list on all of its successful paths. After a late offer,
    // for instance, the list is empty, and that is what is kept here.
    LastSIPMediaChannelInfoList = list;
    VkTCL::SAddressParams calling;
    GetAddressFromRequest(*invite, calling);
    if (!SetMyOwnAddress(calling)) CALL_TRACE(Tools::TraceError, kName, "() Could not set own number!");
    if (movedToTransferHub) return 0;
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL Dial(" << Narrow(digits) << ", sendingComplete=no)");
    // The server's own call marks are believed only from its own clients.
    if (IsOwnClientPeer()) {
      VkSIPExtHeader headers(*invite);
      if (headers.GetExtHeaderField(ExtHeader::CallType).GetIntValue() == VkTCL::CallType::Direct) DirectCall();
      SupprRedialListEntry(headers.GetExtHeaderField(ExtHeader::SuppressRedialListEntry).GetBoolValue() ? 1 : 0);
    } else {
      SupprRedialListEntry(0);
    }
    // Only the new digits are passed, since the control layer already has the earlier ones. The
    // false leaves the number open for more.
    VkTCL::SAddressParams more(digits, false);
    const int result = Dial(&more);
    if (result == 0) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Dial! Error: " << result);
    return legAnswer(500);
  });
}

}  // namespace VkSIP
