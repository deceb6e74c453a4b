// CTI and instant messages over SIP MESSAGE in both directions, and the info messages the control side
// hands to a registered SIP device.
#include <typeinfo>

#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "VkTCL/Device.h"
#include "VkTCL/InfoMessage.h"
#include "sipstack/Helper.h"
#include "sipstack/OctetContents.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace VkSIP {

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)
// Same form as EP_TRACE but for the sub trace module; SendMessageRequest traces through it, the
// other methods here through EP_TRACE.
#define SUB_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)

namespace {

// Both subtypes must stay in lower case, because HandleMessageRequest lowercases the received
// subtype before comparing it with them.
constexpr char kCtiSubtype[] = "x-tarvocti+xml";
constexpr char kImSubtype[] = "x-tarvoim+xml";

std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }


// The cast keeps 32 bits, the width of the user ids that SendMessageRequest writes as decimal
// text.
uint32_t DecimalOf(const std::string& text) { return static_cast<uint32_t>(sipstack::Data(text).convertUnsignedLong()); }

}  // namespace

// Draws random ids until one belongs to no existing leg. After 100 hits in a row it traces an
// error and returns an empty string.
std::string VkSIPEndpoint::GetNewCallId() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const sipstack::Data id = sipstack::Helper::computeCallId();
    // FwrdResponseToCall finds a leg by Call-ID alone, so an id already in use could carry the
    // answers to this request to a foreign leg.
    if (!HasCall(id)) return id;
  }
  EP_TRACE(Tools::TraceError, "VkSIPEndpoint::GetNewCallId", "() Could not get unique Call-ID!");
  return std::string();
}

// Builds one MESSAGE outside any call leg and sends it. The request line, To and From are given
// separately, as the address to reach may differ from the identity shown. True means that
// SendSipMessage took the request, not that the peer accepted it.
bool VkSIPEndpoint::SendMessageRequest(const std::wstring& requestUser, const std::wstring& requestHost,
                                       uint32_t requestPort, const std::wstring& toUser, const std::wstring& toHost,
                                       const std::wstring& fromUser, const std::wstring& fromHost,
                                       const Tools::SIpAddress& local, const std::wstring& originatorName,
                                       const Tools::SInAddr& originatorIp, const std::wstring& destinationName,
                                       const Tools::SInAddr& destinationIp, const std::wstring& text, bool cti,
                                       uint32_t originatorUserId, uint32_t destinationUserId) {
  static constexpr const char* kName = "VkSIPEndpoint::SendMessageRequest";
  SUB_TRACE(Tools::TraceInfo3, kName,
            "(ReqLine: " << N(requestUser) << "," << N(requestHost) << ":" << requestPort << ", to: " << N(toUser) << ","
                         << N(toHost) << ", from: " << N(fromUser) << "," << N(fromHost) << ", local: " << local.AsString()
                         << ", orig: " << N(originatorName) << "," << originatorIp.AsString() << ", dest: "
                         << N(destinationName) << "," << destinationIp.AsString() << ", origuid: " << originatorUserId
                         << ", destuid: " << destinationUserId << ", ContentType: " << (cti ? "CTI" : "IM"));
  // An exception of the stack while the headers are filled ends as a traced false, so callers need
  // only test the result.
  try {
    sipstack::Uri target;
    target.scheme() = "sip";
    target.user() = ConvWideToEscStr(requestUser, 1);
    target.host() = ConvWideToEscStr(requestHost, 1);
    target.port() = static_cast<int>(requestPort);
    sipstack::SipMessage request;
    request.makeRequest(sipstack::MESSAGE, target);
    sipstack::NameAddr& to = request.header(sipstack::h_To);
    to.uri().scheme() = "sip";
    to.uri().user() = ConvWideToEscStr(toUser, 1);
    to.uri().host() = ConvWideToEscStr(toHost, 0);
    // The names travel as display names, destination in To and originator in From;
    // HandleMessageRequest reads them back from the same places.
    to.displayName() = ConvWideToQuotStr(destinationName, false);
    sipstack::NameAddr& from = request.header(sipstack::h_From);
    from.uri().scheme() = "sip";
    from.uri().user() = ConvWideToEscStr(fromUser, 1);
    from.uri().host() = ConvWideToEscStr(fromHost, 0);
    // From needs a tag, while To gets none: the request belongs to no dialog, and in SIP the
    // answering side adds the To tag.
    from.param(sipstack::p_tag) = sipstack::Helper::computeTag(4);
    from.displayName() = ConvWideToQuotStr(originatorName, false);
    request.header(sipstack::h_MaxForwards).value() = 70;
    // The method in CSeq must equal the method of the request line, so both name MESSAGE.
    request.header(sipstack::h_CSeq) = sipstack::CSeqCategory(static_cast<uint32_t>(IncrAndGetLocCSeq()), sipstack::MESSAGE);
    request.header(sipstack::h_CallId).value() = GetNewCallId();
    sipstack::Via via;
    // Responses are routed by the Via, so this must be an address and port where the endpoint
    // listens; SignalInfoMessage passes localAddress and listenerPort.
    via.sentHost() = local.AddressAsString();
    via.sentPort() = local.GetPort();
    request.header(sipstack::h_Vias).push_back(via);
    request.header(sipstack::h_UserAgent).value() = GetUserAgent();
    VkSIPExtHeader ext(request);
    ext.GetExtHeaderField(ExtHeader::DestIP).SetValue(destinationIp.AsString());
    ext.GetExtHeaderField(ExtHeader::OrigIP).SetValue(originatorIp.AsString());
    // A user id of 0 is not sent: the field is left out instead of carrying "0".
    if (destinationUserId != 0) ext.GetExtHeaderField(ExtHeader::DestUserID).SetValue(std::to_string(destinationUserId));
    if (originatorUserId != 0) ext.GetExtHeaderField(ExtHeader::OrigUserID).SetValue(std::to_string(originatorUserId));
    // The subtype alone tells the receiver whether to make a CTI or an IM message, and the charset
    // must match the UTF-8 conversion of the body below.
    sipstack::Mime type("application", cti ? kCtiSubtype : kImSubtype);
    type.param(sipstack::p_charset) = "utf-8";
    sipstack::OctetContents body(Tools::WideToUtf8(text), type);
    request.setContents(&body);
    if (!SendSipMessage(request)) {
      SUB_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return false;
    }
    SUB_TRACE(Tools::TraceInfo, kName, "() SEND SIP MESSAGE");
    return true;
  } catch (const sipstack::BaseException& e) {
    SUB_TRACE(Tools::TraceError, kName, "() Could not make MESSAGE request: " << e.what());
    return false;
  }
}

// Works in a fixed order: content type, then sender, then body, then the 200. The result tells
// whether the request was dealt with, not whether it was accepted: a refusal that was sent also
// returns true.
bool VkSIPEndpoint::HandleMessageRequest(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPEndpoint::HandleMessageRequest";
  sipstack::SipMessage* request = Checks::SipOf(message, VkSIPTraceModule(), this, kName);
  if (!request) return false;
  // Answers the request and returns whether the response went out, so each branch can return its
  // result directly.
  auto respond = [&](int code, bool withAllow, bool noContact) {
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*request, code);
    if (!response) {
      EP_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
      return false;
    }
    // SIP requires a 405 to list the allowed methods in an Allow header.
    if (withAllow) response->header(sipstack::h_Allows).push_back(GetAllowToken());
    // A 2xx answer to MESSAGE must carry no Contact, since the request sets up no dialog.
    if (noContact) response->remove(sipstack::h_Contacts);
    if (!SendSipMessage(*response)) {
      EP_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return false;
    }
    EP_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << GetStatusCodeText(code));
    return true;
  };
  try {
    bool cti = false;
    bool ours = false;
    if (request->exists(sipstack::h_ContentType)) {
      sipstack::Mime& mime = request->header(sipstack::h_ContentType);
      // MIME names ignore case, so "Application/X-TarvoIM+XML" must match too. The references
      // point into the request, so its own header is changed to lower case.
      mime.type() = mime.type().lowercase();
      mime.subType() = mime.subType().lowercase();
      cti = mime.subType() == kCtiSubtype;
      // Both halves must fit: "text/x-tarvocti+xml" sets cti but leaves ours false and is answered
      // 405.
      ours = mime.type() == "application" && (cti || mime.subType() == kImSubtype);
    }
    // A request without a Content-Type ends here as well, even when it has no body.
    if (!ours) return respond(405, true, false);

    // A MESSAGE reaches the control side only from a phone registered from the packet's host or
    // from one of the server's links.
    Tools::SIpAddress address(0u);
    Tools::SRef<VkTCL::SDevice> sender;
    // Without a readable address or a From header the sender stays null, which leads to the 403
    // below.
    if (GetIpAddress(*request, address) && request->exists(sipstack::h_From)) {
      // NotAPhone and Proven both go on to the device lookup, which still has to find a sender.
      // Answered and Failed leave at once, with no response sent from here.
      switch (CheckUserRequest(*request, request->header(sipstack::h_From).uri(), address)) {
        case UserCheck::NotAPhone:
        case UserCheck::Proven: break;
        case UserCheck::Answered: return true;
        case UserCheck::Failed: return false;
      }
      sender.ResetAdopt(GetDeviceForInvite(*request, request->header(sipstack::h_From).uri(), address), VK_HERE);
    }
    if (!sender) {
      EP_TRACE(Tools::TraceInfo, kName, "() MESSAGE from no registered device or link -> refused");
      return respond(403, false, false);
    }
    // The device served only to show that the sender is known. Nothing below uses it, so its
    // reference is not held while the message is handed over.
    sender.Reset(VK_HERE);

    // A missing Content-Length counts as no body, like a length of 0. Such a message is still
    // answered 200, but nothing is passed to the control side.
    const bool hasBody = request->exists(sipstack::h_ContentLength) && request->header(sipstack::h_ContentLength).value() >= 1;
    if (hasBody) {
      sipstack::Contents* contents = request->getContents();
      if (!contents) {
        EP_TRACE(Tools::TraceError, kName, "() Could not get contents body!");
        return false;
      }
      // The cast gives null for any other class of contents, so the stack must deliver both
      // subtypes as OctetContents.
      auto* octets = dynamic_cast<sipstack::OctetContents*>(contents);
      if (!octets) {
        EP_TRACE(Tools::TraceError, kName, "() Could not get CTI/IM contents!");
        return false;
      }
      // The body is the sender's UTF-8 text as it is (it is not a quoted string).
      const std::wstring text = Tools::Utf8ToWide(octets->octets());
      VkSIPExtHeader ext(*request);
      Tools::SIpAddress fromIp(0u), toIp(0u);
      fromIp.FromString(ext.GetExtHeaderField(ExtHeader::OrigIP).GetValue());
      toIp.FromString(ext.GetExtHeaderField(ExtHeader::DestIP).GetValue());
      const uint32_t fromId = DecimalOf(ext.GetExtHeaderField(ExtHeader::OrigUserID).GetValue());
      const uint32_t toId = DecimalOf(ext.GetExtHeaderField(ExtHeader::DestUserID).GetValue());
      const std::wstring fromName =
          request->exists(sipstack::h_From) ? ConvQuotToWideStr(request->header(sipstack::h_From).displayName()) : L"";
      const std::wstring toName =
          request->exists(sipstack::h_To) ? ConvQuotToWideStr(request->header(sipstack::h_To).displayName()) : L"";
      VkTCL::SBaseInfoMessage* info;
      if (cti) {
        // The nothrow form returns null when memory runs out; info is then null and is tested once
        // for both kinds after the branch.
        auto* m = new (std::nothrow) VkTCL::SCTIInfoMessage();
        if (m) m->SetText(text);
        info = m;
      } else {
        auto* m = new (std::nothrow) VkTCL::SIMInfoMessage();
        if (m) m->SetText(text);
        info = m;
      }
      if (!info) return false;
      info->SetFromAddress(fromName);
      info->SetFromIP(fromIp);
      // Ids with the top bit set turn negative here, and SignalInfoMessage casts them back:
      // 4294967295 is stored as -1 and goes out as 4294967295 again.
      info->SetFromData(static_cast<int32_t>(fromId));
      info->SetToAddress(toName);
      info->SetToIP(toIp);
      info->SetToData(static_cast<int32_t>(toId));
      // Keeps the message alive during InfoMessage; the reference goes at the end of this block,
      // before the 200 is sent.
      Tools::SRef<VkTCL::SBaseInfoMessage> infoRef(info, VK_HERE);
      EP_TRACE(Tools::TraceInfo, kName, (cti ? "() SEND VkTCL InfoMessage CTI" : "() SEND VkTCL InfoMessage IM"));
      InfoMessage(info);
    }
    return respond(200, false, true);
  } catch (const sipstack::BaseException& e) {
    EP_TRACE(Tools::TraceError, kName, "() Unreadable MESSAGE: " << e.what());
    // Reached when the stack throws while headers or body are read. The lambda was made before the
    // try block, so it can still be used here.
    return respond(400, false, false);
  }
}

// Takes a message of the control side for one device and returns 0 on success, 1 on any failure.
// CTI and IM texts leave as a SIP MESSAGE; data changes and voicemail counts go to their own
// handlers.
int VkSIPEndpoint::SignalInfoMessage(VkTCL::SDevice* device, VkTCL::SBaseInfoMessage* message) {
  static constexpr const char* kName = "VkSIPEndpoint::SignalInfoMessage";
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return 1;
  }
  // Must come before the trace below, which already dereferences the message.
  if (!message) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid info message pointer!");
    return 1;
  }
  EP_TRACE(Tools::TraceInfo3, kName,
           "() RECV VkTCL SignalInfoMessage " << static_cast<const void*>(device) << " " << typeid(*message).name() << " "
                                               << *message);
  // typeid compares the exact class, so an object of a class derived from one of those tested
  // matches no branch and ends as an unknown type. A new kind of message needs its own branch.
  const std::type_info& type = typeid(*message);
  if (type == typeid(VkTCL::SCTIInfoMessage) || type == typeid(VkTCL::SIMInfoMessage)) {
    const bool cti = type == typeid(VkTCL::SCTIInfoMessage);
    EP_TRACE(Tools::TraceInfo, kName, (cti ? "() SignalInfoMessage CTI" : "() SignalInfoMessage IM"));
    std::wstring text;
    if (cti) {
      auto* m = dynamic_cast<VkTCL::SCTIInfoMessage*>(message);
      if (!m) {
        EP_TRACE(Tools::TraceError, kName, "() Invalid CTI info message pointer!");
        return 1;
      }
      text = m->GetText();
    } else {
      auto* m = dynamic_cast<VkTCL::SIMInfoMessage*>(message);
      if (!m) {
        EP_TRACE(Tools::TraceError, kName, "() Invalid IM info message pointer!");
        return 1;
      }
      text = m->GetText();
    }
    // GetBindingByDevice has already added a reference; adopting takes that one over without
    // adding a second, which would never be released.
    auto binding = Tools::SRef<VkSIPBinding>::Adopt(GetBindingByDevice(device), VK_HERE);
    if (!binding) {
      EP_TRACE(Tools::TraceInfo, kName, "() Could not find binding object!");
      return 1;
    }
    // The values are copied so that the binding can be released before the request is built and
    // sent.
    const std::wstring fromUser = binding->fromUser;
    const Tools::SIpAddress bound = binding->GetDeviceAddress();
    const std::wstring toUser = binding->registeredUser;
    const std::wstring toHost = binding->registeredDomain;
    binding.Reset(VK_HERE);
    const std::wstring host = Tools::ToWideString(bound.AddressAsString());
    // The request goes to the device's bound address and appears to come from the registered
    // identity. With fromUser 201 bound to host H at port 5062, the request line is
    // sip:201@H:5062, To is sip:201@H, and From is built from registeredUser and registeredDomain.
    const bool sent = SendMessageRequest(
        fromUser, host, bound.GetPort(), fromUser, host, toUser, toHost,
        Tools::SIpAddress(localAddress, static_cast<unsigned short>(listenerPort)), message->GetFromAddress(),
        message->GetFromIP().GetAddress(), message->GetToAddress(), message->GetToIP().GetAddress(), text, cti,
        static_cast<uint32_t>(message->GetFromData()), static_cast<uint32_t>(message->GetToData()));
    if (!sent) {
      EP_TRACE(Tools::TraceError, kName, (cti ? "() Error at SendMessageRequest (CTI)!" : "() Error at SendMessageRequest (IM)!"));
      return 1;
    }
    return 0;
  }
  if (type == typeid(VkTCL::SDataChangedInfoMessage)) {
    EP_TRACE(Tools::TraceInfo, kName, "() SignalInfoMessage UserDataChanged");
    auto* m = dynamic_cast<VkTCL::SDataChangedInfoMessage*>(message);
    if (!m) {
      EP_TRACE(Tools::TraceError, kName, "() Invalid user data changed info message pointer!");
      return 1;
    }
    // The handler reports success as true, which is turned here into this method's 0; the
    // voicemail branch does the same.
    if (OnUserDataChanged(device, m->GetChangeId())) return 0;
    EP_TRACE(Tools::TraceError, kName, "() Error in OnUserDataChanged!");
    return 1;
  }
  if (type == typeid(VkTCL::SVoicemailInfoMessage)) {
    EP_TRACE(Tools::TraceInfo, kName, "() SignalInfoMessage Voicemail");
    auto* m = dynamic_cast<VkTCL::SVoicemailInfoMessage*>(message);
    if (!m) {
      EP_TRACE(Tools::TraceError, kName, "() Invalid voicemail info message pointer!");
      return 1;
    }
    if (OnVoicemailStatus(device, static_cast<int>(m->GetCount()))) return 0;
    EP_TRACE(Tools::TraceError, kName, "() Error in OnVoicemailStatus!");
    return 1;
  }
  EP_TRACE(Tools::TraceError, kName, "() Unknown info message type!");
  return 1;
}

}  // namespace VkSIP
