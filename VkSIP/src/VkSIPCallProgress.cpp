// The answers to the leg's own INVITE until the call is connected or failed: provisional responses
// (with early media), the 2xx with its SDP answer, final failures and the digest challenge.
#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkTCL/Device.h"
#include "sipstack/Helper.h"
#include "velklib/Utf8.h"

namespace VkSIP {

using CallDetail::Narrow;

void VkSIPCall::SignalDisconnectToTcl(VkTCL::CallResult cause, const char* name) {
  const int result = Disconnect(cause, false, 0);
  if (!CallDetail::Done(result)) CALL_TRACE(Tools::TraceError, name, "() Could not send VkTCL Disconnect, result: " << result);
}

// Returns 1 if no offered channel could be used or TonesAvailable failed, and 0 otherwise. The 0
// includes a response without SDP and one whose SDP could not be read: early media is optional,
// and the call can go on without it.
int VkSIPCall::auxSendTAIfSdp(const sipstack::SipMessage& response) {
  static constexpr const char* kName = "VkSIPCall::auxSendTAIfSdp";
  const int status = CallDetail::StatusOf(response);
  if (t38Simulation) {
    CALL_TRACE(Tools::TraceInfo, kName, "() Not sending VkTCL TonesAvailable because T.38 will be done!");
    return 0;
  }
  if (!VkSIPEndpoint::HasSdpContent(response)) {
    CALL_TRACE(Tools::TraceInfo, kName, "() No SDP media information in SIP " << VkSIPEndpoint::GetStatusCodeText(status));
    return 0;
  }
  VkTCL::SMediaChannelInfoList list;
  SdpHoldType hold = static_cast<SdpHoldType>(-1);
  if (!endpoint->GetSDPContent(response, list, hold)) {
    // The session was read but no channel was usable: that is an empty answer, not an unreadable one.
    if (hold != static_cast<SdpHoldType>(-1) && list.Empty()) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get SDP media information!");
      return 1;
    }
    CALL_TRACE(Tools::TraceError, kName,
               "() Could not get SDP media information in SIP " << VkSIPEndpoint::GetStatusCodeText(status));
    return 0;
  }
  // A single channel goes on without a comparison; of two or more, those also found in
  // LastVkTCLMediaChannelInfoList remain. If PCMA and PCMU were offered and the response lists
  // G729 and PCMA, PCMA is passed on.
  if (list.Size() > 1) {
    VkTCL::SMediaChannelInfoList common;
    KeepCommonCodecs(common, LastVkTCLMediaChannelInfoList, list);
    if (common.Empty()) {
      CALL_TRACE(Tools::TraceError, kName, "() No matching SDP media information!");
      return 1;
    }
    if (common.Size() > 1) CALL_TRACE(Tools::TraceInfo, kName, "() Size of media information list greater one, taking the first! " << common);
    list = common;
  }
  VkTCL::SMediaChannelInfo channel = list.Front();
  const int result = TonesAvailable(&channel);
  if (!CallDetail::Done(result)) {
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL TonesAvailable: " << result);
    return 1;
  }
  return 0;
}

// The To tag is taken from 100 and 183 only, and a response such as 181 ends after the device has
// been identified. For 183, CallProceeding comes before TonesAvailable, so the control layer hears
// of the progress before it gets a media channel.
unsigned VkSIPCall::ActionOn1xx(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn1xx";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    IdentifySipDevices(*response);
    const int status = CallDetail::StatusOf(*response);
    if (status == 100 || status == 183) {
      const sipstack::Data tag = CallDetail::ToTag(*response);
      if (!tag.empty()) remoteTag = tag;
    }
    if (status != 183) return 0;
    VkTCL::SAddressParams called;
    GetCalledAddress(called);
    CallProceeding(&called);
    return static_cast<unsigned>(auxSendTAIfSdp(*response));
  });
}

// The kind of device decides how much of the response is used. A registered device that is no own
// client alerts under the stored own address with type 0; a line manager call takes number, name,
// redirection and server call id from the headers; a link passes the stored address. A failed
// Alerting returns before the remote tag and the early media are taken.
unsigned VkSIPCall::ActionOn180(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn180";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    IdentifySipDevices(*response);
    VkSIPExtHeader headers(*response);
    int entityType = 0, entityId = 0;
    if (device) device->GetRegisteredEntity(entityType, entityId);
    int result = 0;
    if (HasRegisteredDevice()) {
      // The server's own headers are believed only from its own clients.
      const bool ownClient = IsOwnClientPeer();
      VkTCL::SAddressParams alerted;
      if (ownClient && headers.GetExtHeaderField(ExtHeader::CalledNumber).Exists()) {
        alerted.SetAddress(Tools::ToWideString(headers.GetExtHeaderField(ExtHeader::CalledNumber).GetValue()));
        SetOwnAddress(&alerted);
      } else {
        GetOwnAddress(alerted);
      }
      alertType = ownClient ? headers.GetExtHeaderField(ExtHeader::AlertType).GetIntValue() : 0;
      result = Alerting(&alerted, alertType, entityId, static_cast<VkTCL::EntityType>(entityType));
    } else if (VkSIPEndpoint::IsSIPLineMgrCall(this)) {
      alertType = headers.GetExtHeaderField(ExtHeader::AlertType).GetIntValue();
      serverCallId = headers.GetExtHeaderField(ExtHeader::ServerCallId).GetIntValue();
      const bool redirected = headers.GetExtHeaderField(ExtHeader::Redirected).GetBoolValue();
      VkTCL::SAddressParams alerted;
      alerted.SetAddress(Tools::ToWideString(headers.GetExtHeaderField(ExtHeader::CalledNumber).GetValue()));
      alerted.SetName(VkSIPEndpoint::ConvQuotToWideStr(headers.GetExtHeaderField(ExtHeader::CalledName).GetValue()));
      result = Alerting(alertType, &alerted, redirected, serverCallId);
    } else if (HasSIPLinkDevice()) {
      VkTCL::SAddressParams own;
      GetOwnAddress(own);
      result = Alerting(&own, 0, entityId, static_cast<VkTCL::EntityType>(entityType));
    }
    if (!CallDetail::Done(result)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Alerting: " << result);
      return 1;
    }
    const sipstack::Data tag = CallDetail::ToTag(*response);
    if (!tag.empty()) remoteTag = tag;
    return static_cast<unsigned>(auxSendTAIfSdp(*response));
  });
}

// Each repeat of the 2xx needs an ACK, or the peer goes on repeating it, but one BYE ends the
// dialog. The flag is set only after a successful BYE, so after a failure the next call tries
// again. With number still 0, SendAck uses the current local number.
void VkSIPCall::AckAndByeUnwanted2xx(const sipstack::SipMessage& response) {
  static constexpr const char* kName = "VkSIPCall::AckAndByeUnwanted2xx";
  uint32_t number = 0;
  sipstack::MethodTypes method = sipstack::UNKNOWN;
  CallDetail::CSeqOf(response, number, method);
  if (!SendAck(number)) CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP ACK message!");
  if (unwanted2xxByeSent) return;
  if (!SendBye()) {
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP BYE message!");
    return;
  }
  unwanted2xxByeSent = true;
}

// Ends a call that the peer has already accepted and therefore has to be acknowledged before the
// BYE. Tag, target and routes of the response must be stored before this is called, because
// MakeRequest addresses both messages from them. The control layer gets its cause before
// DisconnectCall runs. The result is 1, which the handler returns as its own failure.
unsigned VkSIPCall::Reject2xx(const sipstack::SipMessage& response, VkTCL::CallResult cause) {
  static constexpr const char* kName = "VkSIPCall::Reject2xx";
  CALL_TRACE(Tools::TraceWarning, kName,
             "() The answer cannot be used -> ACK, BYE and " << VkTCL::CallResultName(cause) << " to the call");
  uint32_t number = 0;
  sipstack::MethodTypes method = sipstack::UNKNOWN;
  if (CallDetail::CSeqOf(response, number, method)) CancelInvWithDiffCSeq(number);
  AckAndByeUnwanted2xx(response);
  ClearInvitesList();
  SignalDisconnectToTcl(cause, kName);
  DisconnectCall();
  return 1;
}

// Turns the accepted INVITE into a confirmed dialog. The response is first stored as dialog state,
// then its SDP is reduced to one channel, then Connect is called, and only after that does the ACK
// go out. An unusable answer or a failed Connect leaves through Reject2xx, which sends the ACK
// itself, so the two paths do not both acknowledge the same response.
unsigned VkSIPCall::ActionOn2xxInviteSent(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn2xxInviteSent";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    // A 2xx to a PRACK or an UPDATE, for example, must not confirm the call. A response without a
    // CSeq is still taken as the answer to the INVITE.
    if (hasCSeq && method != sipstack::INVITE) {
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() SIP " << VkSIPEndpoint::GetStatusCodeText(status) << " to " << sipstack::getMethodName(method)
                           << " is no answer to the INVITE");
      return 1;
    }
    // The binding's user-agent text stands in if the response has no User-Agent. The flag derived
    // from it is set before HandleSessionTimerResp is called.
    std::string agent;
    if (response->exists(sipstack::h_UserAgent)) {
      agent = response->header(sipstack::h_UserAgent).value();
    } else {
      SBindingInfo binding;
      if (ReadBinding(binding)) agent = Narrow(binding.userAgentText);
    }
    nonStdSessionTimerUA = endpoint->IsNonStdSessTimerUA(agent);
    HandleSessionTimerResp(*response);
    // Covers the fields that MakeRequest reads under the same mutex, so another thread cannot
    // build a request from a new tag and an old route set.
    std::unique_lock<std::recursive_mutex> dialog(dialogMutex);
    const sipstack::Data tag = CallDetail::ToTag(*response);
    if (!tag.empty()) remoteTag = tag;
    IdentifySipDevices(*response);
    if (response->exists(sipstack::h_Contacts) && !response->header(sipstack::h_Contacts).empty())
      remoteTarget = response->header(sipstack::h_Contacts).front();
    if (response->exists(sipstack::h_RecordRoutes) && !response->header(sipstack::h_RecordRoutes).empty()) {
      // This leg is the caller, so the recorded order is turned round. A 2xx without Record-Route
      // leaves an existing routeSet as it is.
      routeSet = ReversedRouteList(response->header(sipstack::h_RecordRoutes));
      for (const sipstack::NameAddr& route : routeSet) CALL_TRACE(Tools::TraceInfo3, kName, "() stored route header " << route);
    }
    // Skipped once host and port are known. The destination is the next hop, which is the first
    // route or, without routes, the remote target; a URI without a port counts as 5060, the SIP
    // default.
    if (stunRefreshHost.empty() || stunRefreshPort == 0) {
      const sipstack::Uri& hop = routeSet.empty() ? remoteTarget.uri() : routeSet.front().uri();
      stunRefreshHost = hop.host();
      stunRefreshPort = static_cast<uint16_t>(hop.port() != 0 ? hop.port() : 5060);
      endpoint->AddStunDestForRefresh(Tools::ToWideString(stunRefreshHost), stunRefreshPort);
    }
    dialog.unlock();
    if (!VkSIPEndpoint::HasSdpContent(*response)) {
      CALL_TRACE(Tools::TraceError, kName, "() No SDP media information in SIP " << VkSIPEndpoint::GetStatusCodeText(status));
      return Reject2xx(*response, VkTCL::ResultFailure);
    }
    VkTCL::SMediaChannelInfoList answer;
    SdpHoldType hold = static_cast<SdpHoldType>(-1);
    if (!endpoint->GetSDPContent(*response, answer, hold)) {
      // A body whose session was read but left no usable channel (all refused, port 0) is a codec
      // mismatch; one that could not be read at all is a failure.
      if (hold != static_cast<SdpHoldType>(-1) && answer.Empty()) {
        CALL_TRACE(Tools::TraceError, kName, "() Could not get SDP media information!");
        return Reject2xx(*response, VkTCL::ResultIncompatibleDestination);
      }
      CALL_TRACE(Tools::TraceError, kName,
                 "() Could not get SDP media information in SIP " << VkSIPEndpoint::GetStatusCodeText(status));
      return Reject2xx(*response, VkTCL::ResultFailure);
    }
    // Unlike in auxSendTAIfSdp, a single channel is compared with the offer too. If PCMA was
    // offered and only G729 came back, common is empty and the call ends as incompatible. During a
    // T.38 simulation the answer is taken without this comparison.
    if (!t38Simulation) {
      VkTCL::SMediaChannelInfoList common;
      KeepCommonCodecs(common, LastVkTCLMediaChannelInfoList, answer);
      if (common.Empty()) {
        CALL_TRACE(Tools::TraceError, kName, "() No matching SDP media information!");
        return Reject2xx(*response, VkTCL::ResultIncompatibleDestination);
      }
      if (common.Size() > 1)
        CALL_TRACE(Tools::TraceInfo, kName, "() Size of media information list greater one, taking the first! " << common);
      answer = common;
    }
    ChosenSIPMI = answer.Front();
    if (!t38Simulation) {
      int result;
      VkTCL::SMediaChannelInfo channel = ChosenSIPMI;
      if (VkSIPEndpoint::IsSIPLineMgrCall(this)) {
        VkSIPExtHeader headers(*response);
        serverCallId = headers.GetExtHeaderField(ExtHeader::ServerCallId).GetIntValue();
        result = Connect(&channel, serverCallId);
      } else {
        result = Connect(&channel);
      }
      if (!CallDetail::Done(result)) {
        CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Connect: " << result);
        return Reject2xx(*response, VkTCL::ResultFailure);
      }
    } else {
      CALL_TRACE(Tools::TraceInfo, kName, "() Doing simulation of T.38 stream switching -> prevent sending VkTCL Connect!");
    }
    // The number comes from the response, since the local counter may have moved on. If the ACK
    // fails, the handler returns with dialogConfirmed not yet set by it and the INVITE list not
    // cleaned up.
    if (!SendAck(hasCSeq ? number : 0)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP ACK message!");
      return 1;
    }
    if (hasCSeq) {
      CancelInvWithDiffCSeq(number);
      ackedInviteCSeq = number;
    } else {
      CALL_TRACE(Tools::TraceError, kName, "() No CSeq header found in SIP message!");
      CancelOnlyPrevInvites();
    }
    dialogConfirmed = true;
    ForgetAnsweredInvites();
    return 0;
  });
}

// A final failure ends as a redirect through Deflect, a busy or free report for a BusyInfoReq,
// silence for 487, or a mapped disconnect. Branches that have dealt with the response return
// early. The rest falls through to the mapping at the end: a 302 whose Contact has no user, or
// whose Deflect did not return 0, disconnects with ResultUnreachable.
unsigned VkSIPCall::ActionOn3xx4xx5xx6xx(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn3xx4xx5xx6xx";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    if (hasCSeq) {
      CancelInvWithDiffCSeq(number);
    } else {
      CALL_TRACE(Tools::TraceError, kName, "() No CSeq header found in SIP message!");
      CancelOnlyPrevInvites();
    }
    const bool busyInfo = callType == VkTCL::CallType::BusyInfoReq;
    if (status == 301 || status == 302) {
      const bool hasContact = response->exists(sipstack::h_Contacts) && !response->header(sipstack::h_Contacts).empty();
      if (!hasContact) {
        CALL_TRACE(Tools::TraceError, kName, "() Received SIP " << status << " but Contact no header or empty!");
      } else if (response->header(sipstack::h_Contacts).front().uri().user().empty()) {
        CALL_TRACE(Tools::TraceError, kName, "() Received SIP " << status << " but no user!");
      } else {
        VkTCL::SAddressParams target;
        target.SetAddress(VkSIPEndpoint::ConvEscToWideStr(response->header(sipstack::h_Contacts).front().uri().user()));
        CALL_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL Deflect(" << Narrow(target.GetAddress()) << ")");
        const int result = Deflect(&target);
        if (result == 0) return 0;
        CALL_TRACE(Tools::TraceError, kName,
                   "() Could not send VkTCL Deflect(" << Narrow(target.GetAddress()) << "), result: " << result);
      }
    } else if (status == 480 || status == 486) {
      // For a BusyInfoReq the status itself is the information: 480 and 486 are reported as busy,
      // and codes other than these, 301, 302 and 487 as free. An ordinary call with 486 falls
      // through and is disconnected with ResultBusy.
      if (busyInfo) {
        CALL_TRACE(Tools::TraceInfo, kName, "() Confirm 'BusyInfoReq' with 'busy'.");
        BusyInfo(VkTCL::ResultBusy);
        busyInfoConfirmed = true;
        return 0;
      }
    } else if (status == 487) {
      // 487 says that the INVITE was ended by a CANCEL or BYE, so no cause is signalled from here.
      CALL_TRACE(Tools::TraceInfo, kName, "() No further handling of SIP " << VkSIPEndpoint::GetStatusCodeText(status));
      return 0;
    } else if (busyInfo) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Confirm 'BusyInfoReq' with 'free'.");
      BusyInfo(VkTCL::ResultSuccess);
      busyInfoConfirmed = true;
      return 0;
    }
    VkTCL::CallResult cause = VkTCL::ResultCallDisconnected;
    MapSipResp2DiscCause(status, cause);
    SignalDisconnectToTcl(cause, kName);
    return 0;
  });
}

// Computes digest credentials for the challenge, stores them in the leg and sends the offer again;
// MakeRequest adds stored credentials to the requests it builds. Without a challenge, with another
// scheme or algorithm, or without a configuration, the result is 1 and no new attempt is made.
unsigned VkSIPCall::ActionOn401or407(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOn401or407";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const sipstack::Auth* challenge = nullptr;
    // WWW-Authenticate comes first if both headers are present. Proxy-Authenticate also sets the
    // flag by which MakeRequest chooses Proxy-Authorization.
    if (response->exists(sipstack::h_WWWAuthenticates) && !response->header(sipstack::h_WWWAuthenticates).empty()) {
      challenge = &response->header(sipstack::h_WWWAuthenticates).front();
    } else if (response->exists(sipstack::h_ProxyAuthenticates) &&
               !response->header(sipstack::h_ProxyAuthenticates).empty()) {
      challenge = &response->header(sipstack::h_ProxyAuthenticates).front();
      std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
      Extras().credentialsForProxy = true;
    }
    if (!challenge) {
      CALL_TRACE(Tools::TraceError, kName, "() Neither header 'WWW-Authenticate' nor header 'Proxy-Authenticate' found!");
      return 1;
    }
    const sipstack::Data nonce = challenge->param("nonce");
    const sipstack::Data algorithm = challenge->param("algorithm");
    const sipstack::Data realm = challenge->param("realm");
    const sipstack::Data opaque = challenge->param("opaque");
    if (challenge->scheme().lowercase() != "digest") {
      CALL_TRACE(Tools::TraceError, kName, "() authentication scheme 'Digest' not supported!");
      return 1;
    }
    // A digest challenge without an algorithm means MD5 by its standard. The whole name is
    // compared, so MD5-sess is refused.
    if (algorithm.empty())
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() no authentication algorithm given in the WWW_authentication header, we assume MD5 here !");
    else if (algorithm.uppercase() != "MD5") {
      CALL_TRACE(Tools::TraceError, kName, "() authentication algorithm 'MD5' not supported!");
      return 1;
    }
    if (!entityConfig) {
      CALL_TRACE(Tools::TraceError, kName, "() no SIP config available!");
      return 1;
    }
    VkTCL::SSIPSettings settings;
    entityConfig->GetSIPSettings(settings);
    // A configuration without a SIP settings record still knows the user's SIP credentials.
    std::wstring user = settings.authUserName.empty() ? entityConfig->GetSIPUsername() : settings.authUserName;
    // Both values depend on authUserName, so user and password come from the same source and are
    // not mixed.
    std::wstring password = settings.authUserName.empty() ? entityConfig->GetSIPPassword() : settings.authPassword;
    const std::string userText = Tools::WideToUtf8(user);
    const std::string passwordText = Tools::WideToUtf8(password);
    const sipstack::Uri& from = response->header(sipstack::h_From).uri();
    // The same text goes into the uri parameter and into the hash. The server computes its hash
    // from the parameter it receives, so the two have to agree.
    const sipstack::Data digestUri = from.getAor();
    sipstack::Auth auth;
    auth.scheme() = "Digest";
    auth.set("algorithm", "MD5");
    auth.set("realm", realm);
    auth.set("username", userText);
    auth.set("uri", digestUri);
    auth.set("nonce", nonce);
    if (!opaque.empty()) auth.set("opaque", opaque);
    auth.set("response", sipstack::Helper::makeResponseMD5(userText, passwordText, realm, "INVITE", digestUri, nonce));
    {
      // MakeRequest reads the credentials under the same mutex. They have to be in place before
      // SendOffer is called below.
      std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
      Extras().credentials = auth;
      extras->hasCredentials = true;
    }
    CALL_TRACE(Tools::TraceInfo, kName, "() Credentials for user '" << userText << "' in realm '" << realm << "' (password not shown)");
    return SendOffer('C', kName) ? 0 : 1;
  });
}

}  // namespace VkSIP
