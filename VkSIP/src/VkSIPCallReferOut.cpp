// Transfers the server asks the device to carry out: a REFER back to the server (the device calls
// anew and the new leg takes the call over) or a REFER with Replaces towards another leg's party;
// the device's NOTIFYs about its progress, and the new calling party told to a ringing line manager.
#include "VkSIPCallInternal.h"
#include "VkTCL/Config.h"
#include "sipstack/SipFrag.h"

namespace VkSIP {

using CallDetail::Narrow;

// Compares the whole manufacturer string regardless of letter case, so a longer name that merely
// contains the word does not match. Without a readable binding the answer is false, and the device
// is treated like the others.
bool VkSIPCall::IsNokiaDevice() {
  SBindingInfo binding;
  if (!ReadBinding(binding)) return false;
  CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::IsNokiaDevice", "() Manufacturer=" << Narrow(binding.manufacturer));
  return Tools::ToLower(Narrow(binding.manufacturer)) == "nokia";
}

// Asks the device to call the server back: Refer-To holds the server's own address and a unique
// user made from the peer's number. An unreadable peer URI stops the transfer before anything is
// sent.
bool VkSIPCall::SendRefer() {
  static constexpr const char* kName = "VkSIPCall::SendRefer";
  std::unique_ptr<sipstack::SipMessage> refer = MakeRequest(sipstack::REFER);
  if (!refer) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
    return false;
  }
  VkTCL::SAddressParams peer;
  GetPeerAddress(peer);
  std::wstring number = peer.GetAddress();
  // For a URI only the user part is used, so "sip:4711@host" gives "4711"; the host is replaced by
  // the server's own address below.
  if (peer.GetAddressType() == VkTCL::AddressType::URI) {
    std::wstring user;
    if (!VkSIPEndpoint::GetUserPartFromSipUri(peer.GetAddress(), user)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get user part out of SIP URI '" << Narrow(peer.GetAddress()) << "'");
      return false;
    }
    number = user;
  }
  // A restricted peer must not be revealed, so both the number and the display name become
  // "Anonymous". An empty number alone changes only the user part, and the name is still shown.
  if (number.empty() || peer.IsPresRestricted()) number = L"Anonymous";
  sipstack::NameAddr target;
  if (peer.IsPresRestricted()) target.displayName() = "Anonymous";
  else target.displayName() = VkSIPEndpoint::ConvWideToQuotStr(peer.GetName(), false);
  // These devices get no display name. The binding is read only if the first test fails.
  if (sipDeviceKind == 1 || IsNokiaDevice()) target.displayName().clear();
  target.uri().scheme() = "sip";
  target.uri().host() = endpoint->GetLocalIpAddress().AsString();
  // The same suffixed string goes into the URI and into SetReferTo, and the two must stay equal.
  // It is stored before the REFER is sent, so it is already in place when the device calls back.
  const std::string user = endpoint->AppendUniqueSuffix(VkSIPEndpoint::ConvWideToEscStr(number, 1));
  target.uri().user() = user;
  SetReferTo(user);
  refer->header(sipstack::h_ReferTo) = target;
  {
    // fromAddress is read under the dialog lock, which is released again before the request is
    // sent.
    std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
    refer->header(sipstack::h_ReferredBy) = fromAddress;
  }
  return SendRequest(std::move(refer));
}

// Fills target from this leg's own dialog, so that another leg can refer its device here.
// SendReferWithReplace calls it on the other leg, not on the one sending the REFER.
void VkSIPCall::SetReferTo(sipstack::NameAddr& target) {
  VkTCL::SAddressParams called;
  GetCalledAddress(called);
  target = sipstack::NameAddr();
  if (called.IsPresRestricted()) target.displayName() = "Anonymous";
  else target.displayName() = VkSIPEndpoint::ConvWideToQuotStr(called.GetAddress(), false);
  std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
  target.uri().scheme() = "sip";
  target.uri().user() = toAddress.uri().user();
  target.uri().host() = toAddress.uri().host();
  target.uri().port() = toAddress.uri().port();
  sipstack::CallId replacesValue{sipstack::Data(callId)};
  // The tags are written as this leg's remote party sees them: its own tag is the to-tag, ours the
  // from-tag. With Call-ID c1, local tag s1 and remote tag d1 the value is
  // "c1;to-tag=d1;from-tag=s1" before escaping. ReferAttended checks the same order from the
  // receiving side.
  replacesValue.param(sipstack::p_toTag) = remoteTag;
  replacesValue.param(sipstack::p_fromTag) = localTag;
  // The value has to be escaped, because its own ";" and "=" would otherwise be read as part of
  // the URI.
  target.uri().embedded() = "Replaces=" + VkSIPEndpoint::ConvWideToEscStr(Tools::ToWideString(replacesValue.toData()), 0);
  SetReferTo(std::string());
}

// Sends this leg's device a REFER to the party of the other leg, with a Replaces for that leg's
// dialog.
bool VkSIPCall::SendReferWithReplace(VkTCL::SBaseCall* other) {
  static constexpr const char* kName = "VkSIPCall::SendReferWithReplace";
  std::unique_ptr<sipstack::SipMessage> refer = MakeRequest(sipstack::REFER);
  if (!refer) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
    return false;
  }
  // The cast gives null for a null pointer as well as for a leg that is not a SIP call; neither
  // has a dialog to name in Replaces.
  auto* otherLeg = dynamic_cast<VkSIPCall*>(other);
  if (!otherLeg) {
    CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to TransferToCall!");
    return false;
  }
  sipstack::NameAddr target;
  // The other leg locks its own dialog inside this call and releases it on return. Our lock is
  // taken only afterwards, so this function never holds both, and two legs referring to each other
  // cannot deadlock here.
  otherLeg->SetReferTo(target);
  refer->header(sipstack::h_ReferTo) = target;
  {
    std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
    refer->header(sipstack::h_ReferredBy) = fromAddress;
  }
  return SendRequest(std::move(refer));
}

// An event of the wrong type and a REFER that could not be sent are treated alike: an error trace
// and result 1.
unsigned VkSIPCall::ActionOnTransfer(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnTransfer";
  return Guarded(kName, [&]() -> unsigned {
    auto* transfer = dynamic_cast<VkSIPCallTransferEvent*>(event);
    if (transfer && SendReferWithReplace(transfer->other)) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP REFERREPLACE message!");
    return 1;
  });
}

// Copies the sipfrag body out only after length, content type and parsing have all passed; on
// false the caller's sipfrag is left unchanged. A missing Content-Length is refused just like a
// length of 0.
bool VkSIPCall::GetSipFragContent(const sipstack::SipMessage& request, sipstack::SipFrag& sipfrag) {
  static constexpr const char* kName = "VkSIPCall::GetSipFragContent";
  if (!request.exists(sipstack::h_ContentLength) || request.header(sipstack::h_ContentLength).value() == 0) {
    CALL_TRACE(Tools::TraceError, kName, "() No SIP ContentLength header or invalid value!");
    return false;
  }
  if (!request.exists(sipstack::h_ContentType) || request.header(sipstack::h_ContentType).type() != "message" ||
      request.header(sipstack::h_ContentType).subType() != "sipfrag") {
    CALL_TRACE(Tools::TraceError, kName, "() No SIP 'message/sipfrag' content type present!");
    return false;
  }
  const sipstack::Contents* body = request.getContents();
  if (!body) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not get contents body!");
    return false;
  }
  const auto* frag = dynamic_cast<const sipstack::SipFrag*>(body);
  if (!frag) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not get sipfrag contents!");
    return false;
  }
  try {
    // The body is parsed lazily. Forcing it here makes a malformed fragment throw inside this try
    // and not later in the caller.
    frag->checkParsed();
    sipfrag = *frag;
  } catch (const sipstack::BaseException& error) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not get sipfrag contents! " << error.what());
    return false;
  }
  return true;
}

// Reads the progress the device reports for a REFER and ends this call once the outcome is known.
// The NOTIFY itself is answered with 200 first, whatever its body says, and without that answer
// nothing is evaluated.
unsigned VkSIPCall::ActionOnNotify(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnNotify";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* notify = MessageOf(event, kName);
    if (!notify) return 1;
    if (!SendSipResponse(*notify, 200, "")) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(200) << " response!");
      return 1;
    }
    const bool nokia = IsNokiaDevice();
    if (!notify->exists(sipstack::h_ContentType) || notify->header(sipstack::h_ContentType).type() != "message" ||
        notify->header(sipstack::h_ContentType).subType() != "sipfrag")
      return 1;
    CALL_TRACE(Tools::TraceInfo, kName, "() NOTIFY includes sipfrag content!");
    sipstack::SipFrag frag;
    if (!GetSipFragContent(*notify, frag)) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not get sipfrag content!");
      return 1;
    }
    // A sipfrag may also hold a request or just some headers; only a response tells how the
    // transfer is going.
    if (!frag.message().isResponse()) return 1;
    const int code = CallDetail::StatusOf(frag.message());
    CALL_TRACE(Tools::TraceInfo, kName, "() Received sipfrag including SIP response " << VkSIPEndpoint::GetStatusCodeText(code));
    if (code < 100 || code > 699) {
      CALL_TRACE(Tools::TraceWarning, kName, "() sipfrag status " << code << " is no SIP status -> ignored");
      return 1;
    }
    // A 200 is the normal success report. A 100 is accepted only from the devices that
    // IsNokiaDevice recognises; from others it falls through to the test below 300 and changes
    // nothing.
    if (code == 200 || (code == 100 && nokia)) {
      if (!notify->exists(sipstack::h_SubscriptionState)) {
        CALL_TRACE(Tools::TraceInfo, kName,
                   "() No Subscription-State header in NOTIFY! Nevertheless passive transfer seems to be successful -> "
                   "disconnect call!");
        return SendBye() ? 0 : 1;
      }
      const std::string state = notify->header(sipstack::h_SubscriptionState).value();
      CALL_TRACE(Tools::TraceInfo, kName, "() Found Subscription-State: " << state);
      // For other devices success needs both the 200 and a terminated subscription. A 200 with
      // "active" leaves the call up and returns 1.
      if (!nokia && state == "terminated") {
        CALL_TRACE(Tools::TraceInfo, kName, "() Passive transfer was successful -> disconnect call!");
        return SendBye() ? 0 : 1;
      }
      // Here an active subscription is already enough, even with a 100. This path returns 1
      // although a BYE is sent, unlike the other successful endings, which return 0.
      if (nokia && state == "active") {
        CALL_TRACE(Tools::TraceInfo, kName,
                   "() Passive transfer was successful -> disconnect call (just got trying, not final OK)!");
        SendBye();
      }
      return 1;
    }
    // Provisional and remaining 2xx codes, such as 180 or 202, leave the call waiting. From 300 to
    // 699, for instance 486, the transfer has failed, and the call is ended as well.
    if (code < 300) return 1;
    CALL_TRACE(Tools::TraceInfo, kName, "() Passive transfer was not successful -> disconnect call!");
    return SendBye() ? 0 : 1;
  });
}

// Only a 202 to the REFER gives 0. A 200 to the REFER is traced as not handled and gives 1, while
// a 200 to an INFO gives 1 without a trace.
unsigned VkSIPCall::ActOn2xxPassTransfer(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOn2xxPassTransfer";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto [status, number, method, hasCSeq] = CallDetail::ReadResponse(*response);
    if (status == 202 && method == sipstack::REFER) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Received SIP response " << status << " to REFER.");
      return 0;
    }
    if (status == 200 && method == sipstack::INFO) return 1;
    CALL_TRACE(Tools::TraceInfo, kName, "() Not handling SIP response " << status);
    return 1;
  });
}

// Answers an INVITE that arrives during the transfer so that the device does not keep waiting or
// repeating it. Nothing else is taken from the request here.
unsigned VkSIPCall::ActOnInvitePassTransf(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnInvitePassTransf";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* invite = MessageOf(event, kName);
    if (!invite) return 1;
    CALL_TRACE(Tools::TraceInfo, kName,
               "() Received additional INVITE in state '" << GetCurrentStateName() << "' -> sending 200 OK");
    return SendSipResponse(*invite, 200, "") ? 0 : 1;
  });
}

unsigned VkSIPCall::ActOn2xxActiveTransfer(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOn2xxActiveTransfer";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 1;
    const auto facts = CallDetail::ReadResponse(*response);
    // An INFO can be answered during the transfer too, and that response says nothing about its
    // progress, so it must not lead to the BYE below.
    if (facts.method == sipstack::INFO) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Received SIP response " << facts.status << " to INFO.");
      return 1;
    }
    // These clients leave the old dialog to the server once they have accepted the transfer.
    if (HasPhoneOrPCClientDevice()) return SendBye() ? 0 : 1;
    return 0;
  });
}

// Tells the device the new calling party by storing an identity address and sending an UPDATE. A
// call this does not apply to returns 0, just like a sent UPDATE; 1 means a wrong event, missing
// configuration or a failed send.
unsigned VkSIPCall::ActionOnTransferInfo(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnTransferInfo";
  return Guarded(kName, [&]() -> unsigned {
    auto* info = dynamic_cast<VkSIPCallTransferInfoEvent*>(event);
    if (!info) return 1;
    const bool server = endpoint->GetServiceType() == 1;
    // Line manager calls pass in either service type; other calls pass only if the service type is
    // 1 and IsUserAgentDexor() holds.
    if (!VkSIPEndpoint::IsSIPLineMgrCall(this) && !(server && IsUserAgentDexor())) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Not handling transfer info, e.g. if user agent is not a Dexor.");
      return 0;
    }
    CALL_TRACE(Tools::TraceInfo, kName, "() Handle transfer info: Using RFC 3325 to transmit the new calling party number");
    std::wstring host;
    if (server) {
      endpoint->GetRealm(host);
    } else {
      // The entity configuration is needed only on this branch, for its SIP domain; the server
      // branch takes the realm from the endpoint.
      if (!entityConfig) {
        CALL_TRACE(Tools::TraceError, kName, "() No entity config data available");
        return 1;
      }
      VkTCL::SSIPSettings settings;
      entityConfig->GetSIPSettings(settings);
      host = settings.sipDomain;
    }
    {
      // The identity is rebuilt from an empty address under the dialog lock, so nothing of an
      // earlier party remains. It must be complete before the UPDATE is made, since the address is
      // not passed to MakeRequest.
      std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
      sipstack::NameAddr& identity = Extras().identityAddress;
      identity = sipstack::NameAddr();
      identity.uri().scheme() = "sip";
      identity.uri().user() = VkSIPEndpoint::ConvWideToEscStr(info->address.GetAddress(), 1);
      identity.uri().param(sipstack::p_user) = "phone";
      identity.uri().host() = Narrow(host);
      identity.displayName() = VkSIPEndpoint::ConvWideToQuotStr(info->address.GetName(), false);
    }
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP UPDATE");
    return SendRequest(MakeRequest(sipstack::UPDATE)) ? 0 : 1;
  });
}

}  // namespace VkSIP
