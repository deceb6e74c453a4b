// Building and sending the leg's requests and responses, its CSeq, and the two translations between
// SIP identities and the control layer's addresses.
#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPLink.h"
#include "VkTCL/Device.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipFrag.h"
#include "velklib/Utf8.h"

namespace VkSIP {

using CallDetail::Narrow;

// NextLocCSeq decides what follows a number, so a plain atomic increment would not do. If two
// threads both read 7, one exchange succeeds; the other fails, reloads current with the stored
// value and computes again from there. Relaxed order is enough because no other data is handed
// over through the counter.
int VkSIPCall::IncrAndGetLocalCSeq() {
  int32_t current = localCSeq.load(std::memory_order_relaxed);
  int32_t next;
  do {
    next = VkSIPEndpoint::NextLocCSeq(current);
  } while (!localCSeq.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

int VkSIPCall::GetLocalCSeq() { return localCSeq.load(std::memory_order_relaxed); }

// A link has a local address of its own; other legs use the endpoint's address and listener port.
// The cast of a null device gives null, so a leg without a device takes the second way. The result
// goes into Via and Contact, by which the peer finds its way back.
void VkSIPCall::GetLocalTransportAddress(std::string& host, int& port) {
  if (auto* link = dynamic_cast<VkSIPLink*>(device)) {
    host = CallDetail::HostText(link->GetLocalAddress());
    port = link->GetLocalAddress().GetPort();
    return;
  }
  host = endpoint->GetLocalIpAddress().AsString();
  port = endpoint->GetSipListenerPort();
}

// Builds a request from the dialog state that earlier messages left in the leg: tags, remote
// target, route set, credentials. dialogMutex keeps these consistent with each other while they
// are read; it is recursive, so a caller may already hold it. Without an entityConfig the result
// is null, which SendRequest accepts.
std::unique_ptr<sipstack::SipMessage> VkSIPCall::MakeRequest(sipstack::MethodTypes method) {
  static constexpr const char* kName = "VkSIPCall::MakeRequest";
  std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
  auto request = std::make_unique<sipstack::SipMessage>();
  SBindingInfo binding;
  const bool registered = ReadBinding(binding);
  // Type 2 means TCP. The parameter is set on the leg's stored target itself and so outlasts this
  // request.
  if (registered && binding.transportType == 2) remoteTarget.uri().param(sipstack::p_transport) = "tcp";
  // A registered contact wins over the target learned in the dialog; remoteTarget serves legs
  // without a binding or whose binding has no contacts.
  const sipstack::Uri& target =
      registered && !binding.contacts.empty() ? binding.contacts.front().uri() : remoteTarget.uri();
  request->makeRequest(method, target);

  // Tags are added to copies, so the stored addresses are not changed. The To tag is left out
  // until a response has brought one, as in a first INVITE.
  sipstack::NameAddr to = toAddress;
  if (!remoteTag.empty()) to.param(sipstack::p_tag) = remoteTag;
  request->header(sipstack::h_To) = to;
  sipstack::NameAddr from = fromAddress;
  if (!localTag.empty()) from.param(sipstack::p_tag) = localTag;
  request->header(sipstack::h_From) = from;

  // An identity without a host counts as not set. A gateway gets the same identity a second time
  // as P-Asserted-Identity if the endpoint is configured for it.
  if (extras && !extras->identityAddress.uri().host().empty()) {
    request->header(sipstack::h_PPreferredIdentities).push_back(extras->identityAddress);
    if (endpoint->UsePAssertedIdentityForGW() && DeviceType() == VkTCL::DeviceType::SIPGateway)
      request->header(sipstack::h_PAssertedIdentities).push_back(extras->identityAddress);
  }
  if (extras && !extras->privacy.value().empty()) request->header(sipstack::h_Privacies).push_back(extras->privacy);
  request->header(sipstack::h_MaxForwards).value() = 70;
  // ACK and CANCEL must carry the number of the INVITE they belong to; other methods take a new
  // one. After an INVITE with 5, its ACK also has 5 and the BYE moves on.
  const bool repeats = method == sipstack::ACK || method == sipstack::CANCEL;
  const int number = repeats ? GetLocalCSeq() : IncrAndGetLocalCSeq();
  request->header(sipstack::h_CSeq) = sipstack::CSeqCategory(static_cast<uint32_t>(number), method);

  if (!entityConfig) {
    CALL_TRACE(Tools::TraceError, kName, "() no SIP config available!");
    return nullptr;
  }
  std::string host;
  int port = 0;
  GetLocalTransportAddress(host, port);
  sipstack::NameAddr contact;
  contact.uri().scheme() = "sip";
  contact.uri().user() = fromAddress.uri().user();
  contact.uri().host() = host;
  contact.uri().port() = port;
  if (registered && binding.transportType == 2) contact.uri().param(sipstack::p_transport) = "tcp";
  request->header(sipstack::h_Contacts).push_back(contact);
  request->header(sipstack::h_CallId).value() = callId;

  sipstack::Via via;
  via.sentHost() = host;
  via.sentPort() = port;
  // A CANCEL copies the INVITE's branch, so the kept copy of the INVITE must carry it.
  via.branch() = sipstack::Helper::computeUniqueBranch();
  request->header(sipstack::h_Vias).push_back(via);
  request->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  request->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  if (!endpoint->GetSupportedToken().value().empty() && method != sipstack::ACK)
    request->header(sipstack::h_Supporteds).push_back(endpoint->GetSupportedToken());
  // ActionOn2xxInviteSent has already put the routes into sending order, so they are copied as
  // they are.
  if (!routeSet.empty()) request->header(sipstack::h_Routes) = routeSet;
  if (extras && extras->hasCredentials) {
    if (extras->credentialsForProxy) request->header(sipstack::h_ProxyAuthorizations).push_back(extras->credentials);
    else request->header(sipstack::h_Authorizations).push_back(extras->credentials);
  }
  return request;
}

std::unique_ptr<sipstack::SipMessage> VkSIPCall::MakeRequestWith(sipstack::MethodTypes method,
                                                                 const sipstack::Contents& body) {
  std::unique_ptr<sipstack::SipMessage> request = MakeRequest(method);
  if (!request) {
    CALL_TRACE(Tools::TraceError, "VkSIPCall::MakeRequestWith", "() Could not make SIP request!");
    return nullptr;
  }
  request->setContents(&body);
  return request;
}

std::unique_ptr<sipstack::SipMessage> VkSIPCall::MakeRequestSdp(sipstack::MethodTypes method,
                                                                const sipstack::SdpContents& sdp) {
  return MakeRequestWith(method, sdp);
}

std::unique_ptr<sipstack::SipMessage> VkSIPCall::MakeRequestSipFrag(sipstack::MethodTypes method,
                                                                    const sipstack::SipFrag& frag) {
  return MakeRequestWith(method, frag);
}

// Gives up the caller's ownership once sending is tried, even if it fails. Null is allowed and
// gives false, so callers can pass the result of MakeRequest straight in. The summary is formatted
// only if the trace level asks for it.
bool VkSIPCall::SendRequest(std::unique_ptr<sipstack::SipMessage> request) {
  static constexpr const char* kName = "VkSIPCall::SendRequest";
  if (!request) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
    return false;
  }
  // The stack takes the request: its summary for the trace is read before.
  const sipstack::Data brief =
      Tools::TraceTest(Tools::TraceInfo, ::VkSIP::VkSIPTraceModule()) ? request->brief() : sipstack::Data();
  if (!endpoint->SendSipMessage(std::move(request))) {
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << brief);
  return true;
}

namespace {

// Steps shared by every response the leg completes: To tag, Allow, User-Agent, the 2xx Contact.
void CompleteResponse(sipstack::SipMessage& response, int code, const sipstack::Data& localTag, VkSIPEndpoint& endpoint,
                      bool hasConfig, const std::string& host, int port) {
  // A 100 Trying sets up no dialog and does not get the leg's tag. The other responses carry it,
  // so the peer sees the same dialog in a 180 and in the 200 that follows.
  if (code != 100 && !localTag.empty()) response.header(sipstack::h_To).param(sipstack::p_tag) = localTag;
  response.header(sipstack::h_Allows).push_back(endpoint.GetAllowToken());
  response.header(sipstack::h_UserAgent).value() = endpoint.GetUserAgent();
  // Existing contacts are removed first, so the 2xx leaves with this one alone. The peer uses it
  // as the target of its later requests in the dialog.
  if (code >= 200 && code <= 299 && hasConfig) {
    response.remove(sipstack::h_Contacts);
    sipstack::NameAddr contact;
    contact.uri().scheme() = "sip";
    contact.uri().host() = host;
    contact.uri().port() = port;
    // A peer that reached us over TCP sends the dialog's later requests over TCP as well.
    int transport = 1;
    endpoint.GetTransportType(response, transport);
    if (transport == 2) contact.uri().param(sipstack::p_transport) = "tcp";
    response.header(sipstack::h_Contacts).push_back(contact);
  }
}

}  // namespace

bool VkSIPCall::SendSipResponse(const sipstack::SipMessage& request, int code, const std::string& warning) {
  return SendSipResponse(sipstack::Helper::makeResponse(request, code), code, warning);
}

// The common end of the response senders. With keep the message is only lent to the endpoint and
// stays in response for the caller; otherwise it is moved out, which is why the CSeq data is read
// before the send. A missing entityConfig is logged for a 2xx, but the response still goes out,
// without a rebuilt Contact.
bool VkSIPCall::CompleteAndSend(std::unique_ptr<sipstack::SipMessage>& response, int code, const char* kName,
                                bool keep) {
  if (!response) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return false;
  }
  std::string host;
  int port = 0;
  GetLocalTransportAddress(host, port);
  if (code >= 200 && code <= 299 && !entityConfig) CALL_TRACE(Tools::TraceError, kName, "() no SIP config data available!");
  CompleteResponse(*response, code, localTag, *endpoint, entityConfig != nullptr, host, port);
  const bool answersInvite =
      code >= 200 && response->exists(sipstack::h_CSeq) && response->header(sipstack::h_CSeq).method() == sipstack::INVITE;
  const uint32_t cseq = answersInvite ? response->header(sipstack::h_CSeq).sequence() : 0;
  if (!(keep ? endpoint->SendKeptResponse(*response) : endpoint->SendSipMessage(std::move(response)))) {
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << VkSIPEndpoint::GetStatusCodeText(code));
  // The maximum keeps a late answer to an older INVITE from lowering the mark: with 5 answered, a
  // final response for 3 leaves 5. AnswerWaitingInvite compares against this value.
  if (answersInvite) answeredInviteCSeq = std::max(answeredInviteCSeq, cseq);
  // A 100 does not count here. Higher codes call Done each time, so a 180 followed by a 200 calls
  // it twice.
  if (code > 100) admission.Done();
  return true;
}

bool VkSIPCall::SendSipResponse(std::unique_ptr<sipstack::SipMessage> response, int code, const std::string& warning) {
  if (response && !warning.empty())
    response->header(sipstack::h_Warnings).push_back(sipstack::StringCategory("399 host \"" + warning + "\""));
  return CompleteAndSend(response, code, "VkSIPCall::SendSipResponse", false);
}

bool VkSIPCall::SendSipResponseSdp(const sipstack::SipMessage& request, int code, const sipstack::SdpContents& sdp) {
  return SendSipResponseSdp(sipstack::Helper::makeResponse(request, code), code, sdp);
}

bool VkSIPCall::SendSipResponseSdp(std::unique_ptr<sipstack::SipMessage> response, int code,
                                   const sipstack::SdpContents& sdp) {
  if (response) response->setContents(&sdp);
  // A 2xx is kept for the repeats until the ACK comes.
  const bool keep = code >= 200 && code <= 299;
  if (!CompleteAndSend(response, code, "VkSIPCall::SendSipResponseSdp", keep)) return false;
  // Stored only after the send worked, so a failed one leaves the previously kept 2xx in place.
  if (keep) last2xxResponse = std::move(response);
  return true;
}

// With cseq 0 the ACK has the current local number. A caller that knows the INVITE's number passes
// it, because another request may have moved the counter since: if the INVITE had 5 and the
// counter is at 6, the ACK still needs 5.
bool VkSIPCall::SendAck(uint32_t cseq) {
  std::unique_ptr<sipstack::SipMessage> ack = MakeRequest(sipstack::ACK);
  if (ack && cseq != 0) ack->header(sipstack::h_CSeq).sequence() = cseq;
  return SendRequest(std::move(ack));
}

bool VkSIPCall::SendBye() { return SendRequest(MakeRequest(sipstack::BYE)); }

// Sends 487 for the last INVITE if it came from the peer and has had no final answer. With
// answeredInviteCSeq at 2, an INVITE numbered 3 is answered and one numbered 2 is left alone. The
// list lock is held for the emptiness test only, not during the send.
void VkSIPCall::AnswerWaitingInvite(const char* name) {
  uint32_t number = 0;
  {
    Tools::SWaitAndSignal lock(inviteListMutex);
    if (inviteList.empty()) return;
  }
  const sipstack::SipMessage* invite = GetLastInvite(number);
  // The list also holds the leg's own INVITEs; those carry the leg's tag in From.
  if (!invite || !invite->isRequest() || number <= answeredInviteCSeq || CallDetail::FromTag(*invite) == localTag) return;
  CALL_TRACE(Tools::TraceInfo, name, "() INVITE with CSeq " << number << " still waits for an answer -> 487");
  if (!SendSipResponse(*invite, 487, ""))
    CALL_TRACE(Tools::TraceError, name, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(487) << " response!");
}

// The address comes by value because some branches change it before storing it. True means that
// the device type is known, even if nothing was stored, as for the line manager.
bool VkSIPCall::SetMyOwnAddress(VkTCL::SAddressParams address) {
  static constexpr const char* kName = "VkSIPCall::SetMyOwnAddress";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (!device) {
    CALL_TRACE(Tools::TraceError, kName, "() Device pointer is invalid!");
    return false;
  }
  const int type = device->GetDeviceType();
  auto firstInternalNumber = [&](std::wstring& number) {
    if (!entityConfig || entityConfig->GetInternalNumbers().empty()) return false;
    number = entityConfig->GetInternalNumbers().front();
    return true;
  };
  switch (type) {
    case VkTCL::DeviceType::PCClient:
    case VkTCL::DeviceType::Phone:
    case VkTCL::DeviceType::SIPClient:
    case VkTCL::DeviceType::SIPGateway: {
      SBindingInfo binding;
      if (!ReadBinding(binding)) CALL_TRACE(Tools::TraceError, kName, "() Could not get binding!");
      // For a SIP client that is neither Dexor nor a Velk phone, the first internal number from
      // the configuration replaces the number it gave, and only the presentation restriction is
      // taken over. Without an internal number nothing is stored.
      if (type == VkTCL::DeviceType::SIPClient && !binding.isDexor && !binding.isVelkPhone) {
        std::wstring number;
        if (firstInternalNumber(number)) {
          VkTCL::SAddressParams own;
          own.SetAddress(number);
          own.SetPresRestricted(address.IsPresRestricted());
          SBaseCall::SetOwnAddress(&own);
        }
        return true;
      }
      // With restricted presentation, number and name are emptied before storing, while the
      // restriction itself stays in the address.
      if (type == VkTCL::DeviceType::SIPGateway && address.IsPresRestricted()) {
        address.SetAddress(std::wstring());
        address.SetName(std::wstring());
        SBaseCall::SetOwnAddress(&address);
        return true;
      }
      std::wstring number;
      // A number sent by the phone is kept; the configured one fills in only for an empty address.
      if (binding.isVelkPhone && address.GetAddress().empty() && firstInternalNumber(number)) address.SetAddress(number);
      SBaseCall::SetOwnAddress(&address);
      return true;
    }
    case VkTCL::DeviceType::SIPLink:
    case VkTCL::DeviceType::SIPLinkNoReg:
    case VkTCL::DeviceType::SIPLinkPub:
      SBaseCall::SetOwnAddress(&address);
      return true;
    case VkTCL::DeviceType::SIPLineMgr:
      return true;
    default:
      CALL_TRACE(Tools::TraceError, kName, "() bad device type");
      return false;
  }
}

// If there is a Privacy header, its first value alone decides the restriction: "id" restricts,
// another value does not, and the display name is not looked at. Without one, a From name
// beginning with "anonymous" in any letter case restricts. The address is read from
// P-Preferred-Identity, else from P-Asserted-Identity on a gateway with that setting, else from
// From. With none of them only the restriction is set.
void VkSIPCall::GetAddressFromRequest(const sipstack::SipMessage& request, VkTCL::SAddressParams& address) {
  address.SetPresRestricted(false);
  if (request.exists(sipstack::h_Privacies) && !request.header(sipstack::h_Privacies).empty()) {
    address.SetPresRestricted(request.header(sipstack::h_Privacies).front().value() == "id");
  } else if (request.exists(sipstack::h_From)) {
    const std::wstring name = VkSIPEndpoint::ConvQuotToWideStr(request.header(sipstack::h_From).displayName());
    std::wstring lower = name;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (lower.rfind(L"anonymous", 0) == 0) address.SetPresRestricted(true);
  }
  const sipstack::NameAddr* identity = nullptr;
  if (request.exists(sipstack::h_PPreferredIdentities) && !request.header(sipstack::h_PPreferredIdentities).empty())
    identity = &request.header(sipstack::h_PPreferredIdentities).front();
  else if (endpoint->UsePAssertedIdentityForGW() && DeviceType() == VkTCL::DeviceType::SIPGateway &&
           request.exists(sipstack::h_PAssertedIdentities) && !request.header(sipstack::h_PAssertedIdentities).empty())
    identity = &request.header(sipstack::h_PAssertedIdentities).front();
  else if (request.exists(sipstack::h_From))
    identity = &request.header(sipstack::h_From);
  if (identity) VkSIPEndpoint::NameAddrToAddressParams(*identity, address);
}

// The caller's uri is assigned only after the answer has been parsed and its scheme checked, so a
// failed lookup leaves it as it was. A malformed answer is caught here and becomes false, like a
// number that was not found.
bool VkSIPCall::LookupEnumUri(const std::wstring& number, sipstack::Uri& uri) {
  static constexpr const char* kName = "VkSIPCall::LookupEnumUri";
  std::wstring found;
  if (!ApplyEnumResolution({"e164.arpa", "e164.org"}, number, found, this)) return false;
  try {
    sipstack::Uri parsed(Narrow(found));
    // The rewrite of a foreign record may give any scheme; only a SIP address can be called.
    if (!parsed.scheme().isEqualNoCase("sip") && !parsed.scheme().isEqualNoCase("sips")) {
      CALL_TRACE(Tools::TraceError, kName, "() ENUM answer is no SIP URI: " << Narrow(found));
      return false;
    }
    uri = parsed;
    return true;
  } catch (const sipstack::BaseException& e) {
    CALL_TRACE(Tools::TraceError, kName, "() ENUM answer is no URI: " << Narrow(found) << " " << e.what());
    return false;
  }
}

// Each proxy puts its Record-Route entry in front, so the caller finds its nearest proxy last. If
// the call went through A and then B, the response lists B, A and the caller's Route must be A, B.
sipstack::ParserContainer<sipstack::NameAddr> VkSIPCall::ReversedRouteList(
    const sipstack::ParserContainer<sipstack::NameAddr>& list) {
  return sipstack::ParserContainer<sipstack::NameAddr>(list.rbegin(), list.rend());
}

}  // namespace VkSIP
