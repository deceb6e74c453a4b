// A REFER received in a connected call: an end device's attended transfer (Refer-To with Replaces),
// its blind transfer (without), or a link's transfer that the server carries out with a new leg.
// Also the NOTIFYs of the REFER subscription and the end of an attended transfer.
#include "VkSIPCallInternal.h"
#include "VkTCL/Device.h"
#include "VkTCL/TclCall.h"
#include "sipstack/SipFrag.h"
#include "velklib/Ref.h"

namespace VkSIP {

namespace {

// The value of the Replaces header embedded in a Refer-To URI ("Replaces=..." among "&" headers),
// unescaped; false when there is none.
bool EmbeddedReplaces(const sipstack::Uri& uri, std::string& value) {
  // Cuts the embedded headers at each "&" and takes the first one named Replaces, in any letter
  // case. With "Subject=x&Replaces=abc" the first pass ends at 9 and yields "Subject=x", the
  // second starts at 10 and yields "Replaces=abc".
  const std::string embedded = uri.embedded();
  size_t start = 0;
  // The bound includes size() so that an empty string or a trailing "&" just gives one more empty
  // piece, which the missing "=" skips. The last piece sets start to size() + 1, and that ends the
  // loop.
  while (start <= embedded.size()) {
    size_t end = embedded.find('&', start);
    if (end == std::string::npos) end = embedded.size();
    const std::string header = embedded.substr(start, end - start);
    start = end + 1;
    // Only the first "=" separates name from value, so further ones inside the value, as in tag
    // parameters, are kept.
    const size_t eq = header.find('=');
    if (eq == std::string::npos || !sipstack::Data(header.substr(0, eq)).isEqualNoCase("Replaces")) continue;
    value = Tools::ToNarrowString(VkSIPEndpoint::ConvEscToWideStr(header.substr(eq + 1)));
    return true;
  }
  return false;
}

// Two different device objects still count as one owner when both report the same entity type and
// id. An id of 0 means no match, and so does a null pointer, even if both are null.
bool SameOwner(VkTCL::SDevice* a, VkTCL::SDevice* b) {
  if (!a || !b) return false;
  if (a == b) return true;
  int typeA = 0, idA = 0, typeB = 0, idB = 0;
  return a->GetRegisteredEntity(typeA, idA) == 0 && b->GetRegisteredEntity(typeB, idB) == 0 && idA != 0 &&
         typeA == typeB && idA == idB;
}

}  // namespace

// Reports transfer progress as a NOTIFY whose sipfrag body is a response with this code and
// reason. The state goes into Subscription-State; param may be null, and then value is ignored.
// For example "active", "expires", "30" gives "active;expires=30".
bool VkSIPCall::SendReferNotify(int code, const std::string& reason, const char* state, const char* param,
                                const std::string& value) {
  static constexpr const char* kName = "VkSIPCall::SendReferNotify";
  sipstack::SipFrag frag;
  frag.message().makeResponse(code, reason);
  std::unique_ptr<sipstack::SipMessage> notify = MakeRequestSipFrag(sipstack::NOTIFY, frag);
  if (!notify) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
    return false;
  }
  notify->header(sipstack::h_Event).value() = "refer";
  sipstack::Token subscription(state);
  if (param) subscription.param(param) = value;
  notify->header(sipstack::h_SubscriptionState) = subscription;
  return SendRequest(std::move(notify));
}

// Checks the REFER, then hands it to one of three helpers by device type. Each helper sends the
// final answer itself, so nothing may be answered here after the dispatch.
unsigned VkSIPCall::ActionOnRefer(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnRefer";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* refer = MessageOf(event, kName);
    if (!refer) return 1;
    auto answer = [&](int code) {
      if (!SendSipResponse(*refer, code, ""))
        CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
    };
    // A blind leg that has already disconnected no longer blocks a new transfer. The check comes
    // before Refer-To is read, so while a leg is pending even a malformed REFER gets 491.
    if (peerBlindCall && !peerBlindCallDisconnected) {
      // One transfer at a time: a second one would start another blind leg for the same call.
      CALL_TRACE(Tools::TraceWarning, kName, "() A blind transfer of this call is still pending -> 491");
      answer(491);
      return 1;
    }
    if (!refer->exists(sipstack::h_ReferTo)) {
      CALL_TRACE(Tools::TraceError, kName, "() No Refer-To header found in SIP REFER -> reject request!");
      answer(400);
      return 1;
    }
    sipstack::NameAddr referTo;
    bool hasReplaces = false;
    sipstack::CallId replacesValue;
    // Header values are parsed when they are accessed, so all reading of Refer-To and Replaces
    // stays inside this try. A missing host is thrown on purpose to share the 400 answer with real
    // parse errors.
    try {
      referTo = refer->header(sipstack::h_ReferTo);
      std::string text;
      hasReplaces = EmbeddedReplaces(referTo.uri(), text);
      if (hasReplaces) replacesValue = sipstack::CallId::parse(text);
      if (referTo.uri().host().empty()) throw sipstack::ParseException("Refer-To without host", __FILE__, __LINE__);
    } catch (const sipstack::BaseException& error) {
      CALL_TRACE(Tools::TraceError, kName, "() Unreadable Refer-To header in SIP REFER -> reject request! " << error.what());
      answer(400);
      return 1;
    }
    const int type = DeviceType();
    if (IsRegisteredDeviceType(type)) {
      if (hasReplaces) return ReferAttended(*refer, replacesValue);
      return ReferBlind(*refer);
    }
    // A null pointer tells ReferFromLink that the Refer-To carried no Replaces; the new leg is
    // then started without one.
    if (IsSIPLinkDeviceType(type)) return ReferFromLink(*refer, hasReplaces ? &replacesValue : nullptr);
    CALL_TRACE(Tools::TraceError, kName, "() REFER from a device of type " << type << " cannot be carried out!");
    answer(500);
    return 1;
  });
}

// Joins this call with the one named by Replaces. The result is 0 only when the transfer succeeded
// and the 202 could be sent; every rejection gives 1.
unsigned VkSIPCall::ReferAttended(const sipstack::SipMessage& refer, const sipstack::CallId& replacesValue) {
  static constexpr const char* kName = "VkSIPCall::ActionOnRefer";
  auto answer = [&](int code) {
    if (SendSipResponse(refer, code, "")) return true;
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
    return false;
  };
  // The reference keeps the other call alive through the checks and the Transfer below.
  auto replaced = Tools::SRef<VkSIPCall>::Adopt(endpoint->GetCall(replacesValue.value()), VK_HERE);
  if (!replaced) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not found call with matching replaces call ID -> reject REFER!");
    answer(500);
    return 1;
  }
  // The Replaces names a dialog as its receiver sees it: the tags must be those of that dialog, and
  // the dialog must be the sender's own, or any phone could take over any call it knows the Call-ID of.
  const sipstack::Data toTag = replacesValue.param(sipstack::p_toTag);
  const sipstack::Data fromTag = replacesValue.param(sipstack::p_fromTag);
  // The to-tag is compared with our local tag and the from-tag with the device's tag. If our tag
  // is s1 and the device's is d1, "to-tag=s1;from-tag=d1" passes and the swapped pair gets 481.
  // Empty tags are refused first, so a missing parameter cannot match a dialog whose tag is not
  // set yet. A call cannot replace itself either.
  if (replaced == this || toTag.empty() || fromTag.empty() || toTag != replaced->GetLocalTag() ||
      fromTag != replaced->GetRemoteTag() || !SameOwner(device, replaced->GetDevice())) {
    CALL_TRACE(Tools::TraceWarning, kName, "() Replaces does not name a dialog of this device -> reject REFER!");
    answer(481);
    return 1;
  }
  // A leg that is still being set up cannot be joined and is refused with 606. Other states go on
  // to Transfer, whose result then decides.
  switch (replaced->GetCurrentState()) {
    case CallState::InviteSent:
    case CallState::InviteWithAuthSent:
    case CallState::Calling:
    case CallState::Ringing:
    case CallState::Proceeding:
    case CallState::Connecting:
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() Cannot accept REFER that replaces a call in a preconnected state  -> reject REFER!");
      answer(606);
      return 1;
    default: break;
  }
  // The transfer runs before the answer, so that a failure can still be reported as 500. Once a
  // 202 is out, the REFER can no longer be refused.
  const int result = Transfer(replaced.Get());
  if (result != 0) {
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Transfer: " << result);
    answer(500);
    return 1;
  }
  return answer(202) ? 0 : 1;
}

// Starts a second call to the Refer-To user while this one stays up. The result is 1 on every
// path, so callers cannot tell success from failure by it.
unsigned VkSIPCall::ReferBlind(const sipstack::SipMessage& refer) {
  static constexpr const char* kName = "VkSIPCall::ActionOnRefer";
  CALL_TRACE(Tools::TraceInfo, kName,
             "() No Replaces parameter found in Refer-To header of SIP REFER. Trying blind call transfer, creating new "
             "call first...");
  const std::string user = refer.header(sipstack::h_ReferTo).uri().user();
  if (user.empty()) {
    CALL_TRACE(Tools::TraceError, kName, "() Refer-To names no user to transfer to -> reject request!");
    SendSipResponse(refer, 400, "");
    return 1;
  }
  // Each byte becomes one wide character with no unescaping, so "4711" stays "4711".
  std::wstring target(user.begin(), user.end());
  // The new leg is created before the REFER is answered, so that a failure can be told to the
  // device as 503. It is given the media channel list last kept by this call.
  if (!endpoint->CreateBlindCall(this, device, static_cast<int>(SBaseCall::GetConnectionId()), target,
                                 LastVkTCLMediaChannelInfoList)) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not create new call for blind call transfer -> rejecting it!");
    SendSipResponse(refer, 503, "");
    return 1;
  }
  // The NOTIFY belongs to the subscription that the 202 accepts, so it is sent only after that
  // answer went out. Its expiry is the timeout of the BlindCallTransfer state, which ties the
  // subscription's announced life to the time the call may wait there.
  if (SendSipResponse(refer, 202, ""))
    SendReferNotify(100, "Trying", "active", "expires", std::to_string(GetStateTimeout(CallState::BlindCallTransfer)));
  return 1;
}

// Carries out a link's transfer by starting a new leg that shares this call's Tcl call. The leg
// must have its Tcl call, addresses and Replaces before StartCall. The result is 2 only when both
// the 202 and the first NOTIFY were sent, otherwise 1.
unsigned VkSIPCall::ReferFromLink(const sipstack::SipMessage& refer, const sipstack::CallId* replacesValue) {
  static constexpr const char* kName = "VkSIPCall::ActionOnRefer";
  auto answer = [&](int code) {
    if (SendSipResponse(refer, code, "")) return true;
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " response!");
    return false;
  };
  // The peer's media is read before the new leg exists, so a failure here needs no cleanup.
  VkTCL::SMediaChannelInfoList media;
  if (const int result = GetPeerMCIList(media); result != 0) {
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL GetPeerMediaInfos: " << result);
    answer(500);
    return 1;
  }
  VkSIPCall* target = endpoint->CreateTransferCall(this, device, static_cast<int>(SBaseCall::GetConnectionId()));
  if (!target) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not create new call for call transfer -> rejecting it!");
    answer(503);
    return 1;
  }
  // Undoes the new leg: links first, so that neither leg keeps the other alive.
  auto drop = [&]() {
    // This reference keeps the leg alive until the end of the cleanup, since it is still used
    // while its links are removed and it is erased from the endpoint.
    Tools::SRef<VkSIPCall> targetRef(target, VK_HERE);
    target->SetTransferCall(nullptr);
    SetTransferCall(nullptr);
    target->DetachTclCall();
    endpoint->EraseCall(target->GetCallId());
  };
  // The lock taken below needs an initialised mutex. From here on each failure before the 202 must
  // call drop(), because the new leg is already linked to this call.
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    drop();
    answer(500);
    return 1;
  }
  // Carries the outcome out of the locked block, so that drop() and the answer run after the lock
  // is released.
  bool attached = false;
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    if (VkTCL::STclCall* tcl = GetTclCall()) {
      // Holds the Tcl call while it is handed to the new leg, so it cannot go away in between.
      Tools::SRef<VkTCL::STclCall> held(tcl, VK_HERE);
      target->SetTclCall(tcl);
      attached = true;
    }
  }
  if (!attached) {
    CALL_TRACE(Tools::TraceError, kName, "() Transfer Call Tcl Call not initialised.");
    drop();
    answer(500);
    return 1;
  }
  const sipstack::NameAddr& referTo = refer.header(sipstack::h_ReferTo);
  VkTCL::SAddressParams called;
  VkSIPEndpoint::NameAddrToAddressParams(referTo, called);
  target->SetCalledAddress(called);
  // The peer's address is the starting value; the To header of the REFER, when present, is then
  // converted into the same object.
  VkTCL::SAddressParams own;
  GetPeerAddress(own);
  if (refer.exists(sipstack::h_To)) VkSIPEndpoint::NameAddrToAddressParams(refer.header(sipstack::h_To), own);
  target->SetOwnAddress(&own);
  if (replacesValue) target->SetReplaces(*replacesValue);
  // The leg is started before the REFER is accepted, so a start that fails can still be undone and
  // answered with 503.
  if (target->StartCall(0, VkTCL::CallType::Normal, &media) != 0) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not start new call for call transfer -> erase it!");
    drop();
    answer(503);
    return 1;
  }
  if (!answer(202)) return 1;
  return SendReferNotify(100, "Trying", "active", nullptr, "") ? 2 : 1;
}

// Ends the REFER subscription when the call was disconnected because it was transferred: a final
// NOTIFY with 200 and "terminated;reason=noresource", and no BYE from here. Another cause, or an
// event of another type, which the cast turns into null, counts as a failed transfer and sends a
// BYE.
unsigned VkSIPCall::ActOnDisconnActTransf(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnDisconnActTransf";
  return Guarded(kName, [&]() -> unsigned {
    auto* disconnect = dynamic_cast<VkSIPCallDisconnectEvent*>(event);
    if (disconnect && disconnect->cause == VkTCL::ResultCallTransferred)
      return SendReferNotify(200, "OK", "terminated", "reason", "noresource") ? 0 : 1;
    CALL_TRACE(Tools::TraceWarning, kName, "() Active transfer seems to be failed -> disconnecting call!");
    SendBye();
    return 1;
  });
}

}  // namespace VkSIP
