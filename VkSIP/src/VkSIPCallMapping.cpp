// Disconnect causes and SIP status codes in both directions, and what the leg knows of the device at
// the other end: its type, its registration, the maker's own clients, and a few models recognised by
// their user-agent text.
#include <cwchar>

#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPBinding.h"
#include "VkTCL/Device.h"

namespace VkSIP {

// The two mappings are not inverses, so a cause can change when it crosses two legs.
// ResultNetworkCongestion goes out as 503, which MapSipResp2DiscCause reads back as
// ResultUnreachable; ResultBusy survives as 486 both ways. A cause without a case of its own
// becomes 500, so status is set on every path.
void VkSIPCall::MapDiscCause2SipResp(const VkTCL::CallResult& cause, int& status) {
  switch (cause) {
    case VkTCL::ResultBusy: status = 486; break;
    case VkTCL::ResultReject: status = 603; break;
    case VkTCL::ResultNoAnswer:
    case VkTCL::ResultScriptActionTimeout: status = 504; break;
    case VkTCL::ResultUnknownNumber: status = 404; break;
    // The user exists but none of his phones can be reached now (RFC 3261 21.4.18).
    case VkTCL::ResultUnreachable: status = 480; break;
    case VkTCL::ResultNetworkCongestion: status = 503; break;
    case VkTCL::ResultCallIgnored: status = 408; break;
    case VkTCL::ResultPermissionDenied: status = 403; break;
    case VkTCL::ResultIncompatibleDestination: status = 488; break;
    case VkTCL::ResultNumberChanged: status = 410; break;
    case VkTCL::ResultNoChannelAvailable: status = 600; break;
    default: status = 500; break;
  }
  CALL_TRACE(Tools::TraceInfo, "VkSIPCall::MapDiscCause2SipResp",
             "() Mapped disconnect cause '" << VkTCL::CallResultName(cause) << "' to SIP response '"
                                            << VkSIPEndpoint::GetStatusCodeText(status) << "'");
}

// Writes cause on every path. A code outside the table is traced as a warning and then handled as
// the general code of its class: 499 goes round again as 400 and gives ResultFailure, 699 goes as
// 600 and gives ResultNoChannelAvailable. Unlisted codes below 400 or from 700 up keep
// ResultCallDisconnected.
void VkSIPCall::MapSipResp2DiscCause(int status, VkTCL::CallResult& cause) {
  static constexpr const char* kName = "VkSIPCall::MapSipResp2DiscCause";
  switch (status) {
    case 300: case 301: case 302: case 305: case 380: case 480: case 503:
      cause = VkTCL::ResultUnreachable;
      break;
    case 400: case 412: case 413: case 415: case 420: case 421: case 422: case 423: case 429: case 481: case 482:
    case 483: case 487: case 489: case 491: case 493: case 494: case 500: case 501: case 502: case 505: case 513:
    case 580: case 606:
      cause = VkTCL::ResultFailure;
      break;
    case 401: case 402: case 403: case 405: case 406: case 407:
      cause = VkTCL::ResultPermissionDenied;
      break;
    case 404: case 485: case 604: cause = VkTCL::ResultUnknownNumber; break;
    case 408: cause = VkTCL::ResultCallIgnored; break;
    case 410: cause = VkTCL::ResultNumberChanged; break;
    case 414: case 416: case 484: cause = VkTCL::ResultBadFormatAddress; break;
    case 486: cause = VkTCL::ResultBusy; break;
    case 488: cause = VkTCL::ResultIncompatibleDestination; break;
    case 504: cause = VkTCL::ResultNoAnswer; break;
    case 600: cause = VkTCL::ResultNoChannelAvailable; break;
    case 603: cause = VkTCL::ResultReject; break;
    default:
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() No disconnect cause mapping for SIP response '" << VkSIPEndpoint::GetStatusCodeText(status) << "'");
      cause = VkTCL::ResultCallDisconnected;
      // A final failure we do not know counts as the x00 of its class (RFC 3261 8.1.3.2): the caller
      // learns that the call failed, not that it was cleared normally.
      if (status >= 400 && status < 700 && status % 100 != 0) {
        // The recursion is one level deep, because 400, 500 and 600 each have a case above. The
        // inner call has traced the mapping, so the outer one returns without doing it again.
        MapSipResp2DiscCause(status / 100 * 100, cause);
        return;
      }
      break;
  }
  CALL_TRACE(Tools::TraceInfo, kName,
             "() Mapped SIP response '" << VkSIPEndpoint::GetStatusCodeText(status) << "' to disconnect cause '"
                                        << VkTCL::CallResultName(cause) << "'");
}

int VkSIPCall::DeviceType() { return device ? device->GetDeviceType() : 0; }

// Fills info from the registration bound to the leg's device. Contacts are appended, so info
// should come in empty. False means that there is no device, endpoint or binding, and info is then
// unchanged. MakeRequest takes the request target and the transport from here.
bool VkSIPCall::ReadBinding(SBindingInfo& info) {
  if (!device || !endpoint) return false;
  auto binding = Tools::SRef<VkSIPBinding>::Adopt(endpoint->GetBindingByDevice(device), VK_HERE);
  if (!binding) return false;
  for (const sipstack::NameAddr& contact : binding->GetContacts()) info.contacts.push_back(contact);
  info.transportType = binding->GetTransportType();
  info.registeredUser = binding->registeredUser;
  info.registeredDomain = binding->registeredDomain;
  info.manufacturer = binding->manufacturer;
  info.userAgentText = binding->userAgentText;
  info.deviceAddress = binding->GetDeviceAddress();
  // The flags the REGISTER left; the binding's non-const IsSIPVelkPhone() classifies its current
  // user-agent strings instead, which the registrar may be rewriting meanwhile.
  const VkSIPBinding& registered = *binding;
  info.isDexor = registered.IsDexor();
  info.isVelkPhone = registered.IsSIPVelkPhone();
  return true;
}

bool VkSIPCall::IsSIPGateway() {
  if (!device) {
    CALL_TRACE(Tools::TraceError, "VkSIPCall::IsSIPGateway", "() Device pointer is invalid!");
    return false;
  }
  return device->GetDeviceType() == VkTCL::DeviceType::SIPGateway;
}

namespace {

enum class Flag { Dexor, VelkPhone };

}  // namespace

// The two functions differ in their name, which also goes into the trace, and in the field they
// return. Without a registrar the answer is false with no trace; a missing device or binding is
// logged as an error.
#define USER_AGENT_FLAG(function, flag)                                                          \
  bool VkSIPCall::function() {                                                                   \
    if (!endpoint || !endpoint->HasRegistrar()) return false;                                    \
    if (!device) {                                                                               \
      CALL_TRACE(Tools::TraceError, "VkSIPCall::" #function, "() Device pointer is invalid!");    \
      return false;                                                                              \
    }                                                                                            \
    SBindingInfo binding;                                                                        \
    if (!ReadBinding(binding)) {                                                                 \
      CALL_TRACE(Tools::TraceError, "VkSIPCall::" #function, "() Could not get binding!");       \
      return false;                                                                              \
    }                                                                                            \
    return flag == Flag::Dexor ? binding.isDexor : binding.isVelkPhone;                          \
  }

USER_AGENT_FLAG(IsUserAgentDexor, Flag::Dexor)
USER_AGENT_FLAG(IsUserAgentVelkPhone, Flag::VelkPhone)
#undef USER_AGENT_FLAG

bool VkSIPCall::IsOwnClientPeer() {
  // The device type is tested first because it needs no binding; the user-agent tests each read
  // the binding again. ActionOn180 takes the header fields of a registered device into account
  // only if this returns true.
  const int type = DeviceType();
  if (type == VkTCL::DeviceType::PCClient || type == VkTCL::DeviceType::Phone ||
      type == VkTCL::DeviceType::SIPLineMgr)
    return true;
  return IsUserAgentDexor() || IsUserAgentVelkPhone();
}

// The first match sticks: once sipDeviceKind is set, later messages are not looked at. An unknown
// device leaves it 0, so the next response gets another try. Server is read only where User-Agent
// is absent; a User-Agent that is present but empty ends the search.
void VkSIPCall::IdentifySipDevices(const sipstack::SipMessage& message) {
  static constexpr const char* kName = "VkSIPCall::IdentifySipDevices";
  if (sipDeviceKind != 0) return;
  std::string text;
  if (message.exists(sipstack::h_UserAgent)) text = message.header(sipstack::h_UserAgent).value();
  else if (message.exists(sipstack::h_Server)) text = message.header(sipstack::h_Server).value();
  if (text.empty()) return;
  // Text without a slash is taken whole, since find then gives npos. CSCO has to equal this piece
  // exactly, while the other models are matched by its beginning: "Grandstream HT/1" yields
  // "Grandstream HT" and kind 4, but "CSCO7/1" yields no match.
  const std::string piece = text.substr(0, text.find('/'));
  if (piece.empty()) return;
  if (piece == "CSCO") {
    sipDeviceKind = 1;
    CALL_TRACE(Tools::TraceInfo, kName, "() Identified Cisco phone.");
  } else if (piece.rfind("ALL7950", 0) == 0) {
    sipDeviceKind = 2;
    CALL_TRACE(Tools::TraceInfo, kName, "() Identified ALLNET SIP phone ALL7950.");
  } else if (piece.rfind("Audiocodes-Sip-Gateway-MP", 0) == 0) {
    sipDeviceKind = 3;
    CALL_TRACE(Tools::TraceInfo, kName, "() Identified AudioCodes MP-xxx adapter.");
  } else if (piece.rfind("Grandstream", 0) == 0) {
    sipDeviceKind = 4;
    CALL_TRACE(Tools::TraceInfo, kName, "() Identified Grandstream device.");
  }
}

// Only for a SIPClient does the configuration decide. The link types and the line manager count as
// T.38 users without a setting, and the remaining types, SIPGateway among them, do not. A leg
// without its call lock gets false before locking is attempted.
bool VkSIPCall::IsT38User() {
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, "VkSIPCall::IsT38User", "() Mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  switch (DeviceType()) {
    case VkTCL::DeviceType::SIPClient: return entityConfig && entityConfig->GetCodecT38();
    case VkTCL::DeviceType::SIPLink:
    case VkTCL::DeviceType::SIPLinkNoReg:
    case VkTCL::DeviceType::SIPLinkPub:
    case VkTCL::DeviceType::SIPLineMgr: return true;
    default: return false;
  }
}

bool VkSIPCall::IsRegisteredDeviceType(int type) {
  return type == VkTCL::DeviceType::PCClient || type == VkTCL::DeviceType::Phone ||
         type == VkTCL::DeviceType::SIPClient || type == VkTCL::DeviceType::SIPGateway;
}

// Depends on the numeric order of the device types: a value placed between SIPLink and SIPLineMgr
// counts as a link. The line manager is inside the range, so ActionOn180 has to test for a line
// manager call before HasSIPLinkDevice.
bool VkSIPCall::IsSIPLinkDeviceType(int type) { return type >= VkTCL::DeviceType::SIPLink && type <= VkTCL::DeviceType::SIPLineMgr; }

bool VkSIPCall::HasRegisteredDevice() { return device && IsRegisteredDeviceType(device->GetDeviceType()); }

bool VkSIPCall::HasSIPLinkDevice() { return device && IsSIPLinkDeviceType(device->GetDeviceType()); }

bool VkSIPCall::HasPhoneOrPCClientDevice() {
  return device && (device->GetDeviceType() == VkTCL::DeviceType::PCClient ||
                    device->GetDeviceType() == VkTCL::DeviceType::Phone);
}

namespace {

// Type and subtype are compared without regard to case, as media types require; parameters after
// them play no part. A message without Content-Type matches nothing.
bool ContentTypeIs(const sipstack::SipMessage& message, const char* type, const char* subType) {
  if (!message.exists(sipstack::h_ContentType)) return false;
  const sipstack::Mime& mime = message.header(sipstack::h_ContentType);
  return mime.type().isEqualNoCase(type) && mime.subType().isEqualNoCase(subType);
}

}  // namespace

bool VkSIPCall::IsSipFragContent(const sipstack::SipMessage& message) { return ContentTypeIs(message, "message", "sipfrag"); }

bool VkSIPCall::IsDtmfRelayContent(const sipstack::SipMessage& message) {
  return ContentTypeIs(message, "application", "dtmf-relay");
}

// Appends to what text already holds. Require with 100rel and timer plus Proxy-Require with foo
// gives "100rel, timer, foo". The result tells whether this message had a tag, so text filled
// before the call does not make it true.
bool VkSIPCall::GetRequiredOptionTags(const sipstack::SipMessage& message, std::string& text) {
  bool found = false;
  for (const auto* header : {&sipstack::h_Requires, &sipstack::h_ProxyRequires}) {
    if (!message.exists(*header)) continue;
    for (const sipstack::Token& tag : message.header(*header)) {
      if (!text.empty()) text += ", ";
      text += tag.value();
      found = true;
    }
  }
  return found;
}

std::wstring VkSIPCall::RemoveBlanks(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text)
    if (c != L' ' && c != L'\t') out += c;
  return out;
}

// Reads the longest numeric beginning and ignores the rest. Text without one gives 0.0, which
// cannot be told from a real zero, and the decimal separator follows the C locale.
double VkSIPCall::ToDouble(const std::wstring& text) { return std::wcstod(text.c_str(), nullptr); }

}  // namespace VkSIP
