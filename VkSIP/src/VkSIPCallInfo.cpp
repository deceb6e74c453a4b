// INFO requests inside a call: what a received INFO carries (a callback request, charges, a hold
// music number, a DTMF digit, a late disconnect from a link) and the digits the leg sends as INFO.
#include <algorithm>
#include <climits>
#include <cwctype>

#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkTCL/InfoMessage.h"
#include "sipstack/OctetContents.h"
#include "sipstack/SipFrag.h"
#include "velklib/Ref.h"

namespace VkSIP {

using CallDetail::Done;
using CallDetail::Narrow;

namespace {

// Bytes as characters, one for one: a body of arbitrary bytes can never fail to convert.
std::wstring Widen(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  // The loop variable is unsigned so that bytes from 0x80 up stay positive: 0xE4 becomes 228 and
  // not a negative value stretched to the width of wchar_t.
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size is compared first, since std::equal would otherwise read past the end of a shorter b.
  // The casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An optional sign and the leading digits; no digits give 0. Saturates at the 32-bit limits, as the
// phones' own readers do, so an endless digit run cannot wrap into a small value.
long long LeadingNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // The sign is stepped over even when it is a plus, and the digits start behind it.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at 2147483648, one above INT_MAX, keeps the multiplication from
    // overflowing and still lets the negative limit be reached. "99999999999" ends as 2147483647,
    // "-99999999999" as -2147483648, and "250ms" as 250.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  value = negative ? -value : value;
  return std::clamp<long long>(value, INT_MIN, INT_MAX);
}

}  // namespace

// Reads lines of the form key=value and needs both a signal and a duration. Unknown keys and
// malformed lines are skipped, and of a repeated key the last one counts. On false the outputs may
// be partly filled, so callers must not use them.
bool VkSIPCall::ParseDtmfRelay(std::string_view text, std::wstring& signal, int& duration, bool& flash) {
  signal.clear();
  duration = -1;
  flash = false;
  size_t start = 0;
  while (start < text.size()) {
    // Either character ends a line, so CR LF leaves an empty line in between, which is skipped
    // below.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    // Blanks are dropped everywhere in the line, so "Signal = 5" reads like "Signal=5".
    for (char c : text.substr(start, end - start))
      if (c != ' ' && c != '\t') line.push_back(c);
    start = end + 1;
    const size_t eq = line.find('=');
    // A line counts only with exactly one equals sign and text on both sides of it.
    if (line.empty() || eq == std::string::npos || eq == 0 || eq + 1 == line.size() ||
        line.find('=', eq + 1) != std::string::npos)
      continue;
    // The view points into line and is valid only for this pass of the loop.
    const std::string_view key(line.data(), eq);
    const std::string value = line.substr(eq + 1);
    if (EqualsNoCase(key, "signal")) {
      static const char* const named[] = {"*", "#", "A", "B", "C", "D"};
      // A flash ends the parsing at once. The flag lets the caller tell this refusal from a body
      // that could not be read.
      if (value == "16") {
        flash = true;
        return false;
      }
      // The codes 10 to 15 are turned into their characters by the second digit: "10" gives "*",
      // "11" gives "#", "12" gives "A" and "15" gives "D". Other values are taken as written, so
      // "5" stays "5" and "17" stays two characters long.
      if (value.size() == 2 && value[0] == '1' && value[1] >= '0' && value[1] <= '5')
        signal = Widen(named[value[1] - '0']);
      else
        signal = Widen(value);
    } else if (EqualsNoCase(key, "duration")) {
      // Text without digits gives 0 and not -1, so it counts as a duration that is present.
      duration = static_cast<int>(LeadingNumber(value));
    }
  }
  // A negative duration is no duration at all.
  return !signal.empty() && duration >= 0;
}

bool VkSIPCall::GetDTMFRelayContent(const sipstack::SipMessage& request, std::wstring& signal, int& duration) {
  static constexpr const char* kName = "VkSIPCall::GetDTMFRelayContent";
  signal.clear();
  duration = -1;
  if (!request.exists(sipstack::h_ContentLength) || request.header(sipstack::h_ContentLength).value() == 0) {
    CALL_TRACE(Tools::TraceError, kName, "() No SIP ContentLength header or invalid value!");
    return false;
  }
  if (!IsDtmfRelayContent(request)) {
    CALL_TRACE(Tools::TraceError, kName, "() No SIP 'application/dtmf-relay' content type present!");
    return false;
  }
  const sipstack::Contents* body = request.getContents();
  if (!body) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not get contents body!");
    return false;
  }
  // The cast gives null if the stack has parsed the body as some other content class; the raw
  // bytes are needed here.
  const auto* octets = dynamic_cast<const sipstack::OctetContents*>(body);
  if (!octets) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not get octect contents!");
    return false;
  }
  bool flash = false;
  if (ParseDtmfRelay(std::string_view(octets->octets()), signal, duration, flash)) return true;
  if (flash) CALL_TRACE(Tools::TraceError, kName, "() Signal=16 (Flash) is not supported.");
  else CALL_TRACE(Tools::TraceError, kName, "() Could not parse lines!");
  return false;
}

// True means that a single tone was read and passed on, even if the control layer then refused it.
// HandleInfo does not look at the result.
bool VkSIPCall::HandleDTMFContent(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPCall::HandleDTMFContent";
  std::wstring signal;
  int duration = -1;
  if (!GetDTMFRelayContent(request, signal, duration)) {
    CALL_TRACE(Tools::TraceError, kName, "() Cannot get DTMF relay content!");
    return false;
  }
  // The codes 10 to 15 have already become one character, so what fails here is real
  // multi-character text such as "17" or "123".
  if (signal.size() != 1) {
    CALL_TRACE(Tools::TraceError, kName,
               "() More than one digit of DTMF relay content -> could not send VkTCL DTMFInfoMessage!");
    return false;
  }
  auto* message = new VkTCL::SDTMFInfoMessage(device, std::wstring(), Tools::SIpAddress(), std::wstring(),
                                              Tools::SIpAddress(), VkTCL::SDTMFInfoMessage::Tone);
  // Holds the message for the length of this method, so it remains valid during InfoMessage and is
  // let go on return.
  Tools::SRef<VkTCL::SDTMFInfoMessage> messageRef(message, VK_HERE);
  message->SetTone(signal[0]);
  message->SetDuration(duration);
  const int result = InfoMessage(message);
  if (result != 0) CALL_TRACE(Tools::TraceError, kName, "() Error sending VkTCL DTMFInfoMessage, result: " << result);
  return true;
}

void VkSIPCall::HandleHoldMusicInfo(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPCall::HandleHoldMusicInfo";
  // The music number picks a file on the server: only the maker's own clients may choose it.
  if (!IsOwnClientPeer()) {
    CALL_TRACE(Tools::TraceWarning, kName, "() Hold music id from a foreign device ignored.");
    return;
  }
  const int id = VkSIPExtHeader(const_cast<sipstack::SipMessage&>(request)).GetExtHeaderField(ExtHeader::HoldMusicId).GetIntValue();
  // Only negative numbers are refused; 0 is passed on as an id.
  if (id < 0) {
    CALL_TRACE(Tools::TraceWarning, kName, "() Invalid hold music id " << id << " refused.");
    return;
  }
  const int result = Hold(id);
  if (result != 0) CALL_TRACE(Tools::TraceError, kName, "() Error sending VkTCL Hold, result: " << result);
}

void VkSIPCall::HandleLateDisconnectInfo(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPCall::HandleLateDisconnectInfo";
  // Only a leg to a SIP link takes a disconnect this way. For other devices the fragment is
  // ignored, though the INFO still gets its 200.
  if (!HasSIPLinkDevice()) {
    CALL_TRACE(Tools::TraceInfo, kName, "() Not handling sipfrag info message!");
    return;
  }
  sipstack::SipFrag frag;
  // The fragment has to be a status line, such as that of a 486; a request fragment carries no
  // status to map.
  if (!GetSipFragContent(request, frag) || !frag.message().isResponse()) return;
  const int status = CallDetail::StatusOf(frag.message());
  if (status < 100 || status > 699) {
    CALL_TRACE(Tools::TraceWarning, kName, "() sipfrag status " << status << " is no SIP status -> ignored");
    return;
  }
  // Set beforehand so that there is a valid cause should the mapping leave it untouched.
  VkTCL::CallResult cause = VkTCL::ResultFailure;
  MapSipResp2DiscCause(status, cause);
  const int result = Disconnect(cause, true);
  if (!Done(result)) CALL_TRACE(Tools::TraceError, kName, "() Could not send VkTCL Disconnect, result: " << result);
}

// Shared by both INFO handlers. The first matching content wins, so an INFO with a callback header
// and a DTMF body is treated as a callback request only. A hold music number counts only in a
// connected call, a sipfrag disconnect only before that. The result depends solely on whether the
// 200 could be sent, not on what became of the content.
unsigned VkSIPCall::HandleInfo(Tools::SEvent* event, bool connected, const char* kName) {
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    VkSIPExtHeader headers(*request);
    // Whatever the content turns out to be, the INFO itself is answered below.
    try {
      if (headers.GetExtHeaderField(ExtHeader::CallbackType).Exists()) HandleCallbackRequest(*request);
      else if (headers.GetExtHeaderField(ExtHeader::AOC).Exists()) HandleChargingInfo(*request);
      else if (connected && headers.GetExtHeaderField(ExtHeader::HoldMusicId).Exists()) HandleHoldMusicInfo(*request);
      else if (IsDtmfRelayContent(*request)) HandleDTMFContent(*request);
      else if (!connected && IsSipFragContent(*request)) HandleLateDisconnectInfo(*request);
      else CALL_TRACE(Tools::TraceInfo, kName, "() Not handled info message!");
    } catch (const sipstack::BaseException& error) {
      CALL_TRACE(Tools::TraceError, kName, "() Unreadable INFO content: " << error.what());
    }
    if (SendSipResponse(*request, 200, "")) return 0;
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(200) << " response!");
    return 1;
  });
}

unsigned VkSIPCall::ActionOnInfo(Tools::SEvent* event) { return HandleInfo(event, false, "VkSIPCall::ActionOnInfo"); }

unsigned VkSIPCall::ActionOnInfoConnected(Tools::SEvent* event) {
  return HandleInfo(event, true, "VkSIPCall::ActionOnInfoConnected");
}

// Sends one INFO per digit, in order. Characters outside the allowed set, A to D among them, are
// skipped and do not make the result false. A failure stops the loop, but the digits before it
// have already gone out. An empty string sends nothing and gives true.
bool VkSIPCall::SendInfoDtmfRelay(const std::wstring& digits, uint32_t duration) {
  static constexpr const char* kName = "VkSIPCall::SendInfoDtmfRelay";
  static const std::wstring allowed = L"0123456789*#";
  for (wchar_t digit : digits) {
    if (allowed.find(digit) == std::wstring::npos) {
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() Not sending dial digit '" << Narrow(std::wstring(1, digit)) << "' (only 1234567890*# allowed)!");
      continue;
    }
    // The cast to char loses nothing, as only the twelve allowed characters get this far. For "5"
    // and 250 the body is "Signal=5", CR LF, "Duration=250", CR LF, a form that ParseDtmfRelay
    // reads as well.
    const std::string body =
        "Signal=" + std::string(1, static_cast<char>(digit)) + "\r\nDuration=" + std::to_string(duration) + "\r\n";
    std::unique_ptr<sipstack::SipMessage> info = MakeRequest(sipstack::INFO);
    if (!info) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
      return false;
    }
    sipstack::OctetContents contents(body, sipstack::Mime("application", "dtmf-relay"));
    info->setContents(&contents);
    if (!endpoint->SendSipMessage(*info)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return false;
    }
  }
  return true;
}

// Turns a tone from the control layer into an INFO to the device. Cases that are deliberately not
// sent return 0, as they are no errors; 1 is left for a wrong event type or a failed send.
unsigned VkSIPCall::ActionOnDTMFInfoMsg(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnDTMFInfoMsg";
  return Guarded(kName, [&]() -> unsigned {
    auto* dtmf = dynamic_cast<VkSIPCallDTMFInfoMessageEvent*>(event);
    if (!dtmf) return 1;
    const std::string tone = Narrow(std::wstring(1, static_cast<wchar_t>(dtmf->tone)));
    switch (dtmf->action) {
      case VkTCL::SDTMFInfoMessage::DetectionOn:
        CALL_TRACE(Tools::TraceInfo, kName, "() DTMFInfoMessage(DTMFOn) not handled!");
        return 0;
      case VkTCL::SDTMFInfoMessage::DetectionOff:
        CALL_TRACE(Tools::TraceInfo, kName, "() DTMFInfoMessage(DTMFOff) not handled!");
        return 0;
      case VkTCL::SDTMFInfoMessage::Tone: break;
      default:
        CALL_TRACE(Tools::TraceInfo, kName,
                   "() DTMFInfoMessage(action=" << dtmf->action << " <unknown>) -> until now not handled!");
        return 0;
    }
    if (endpoint->GetDtmfTxMode() == 0) {
      CALL_TRACE(Tools::TraceInfo, kName,
                 "(" << tone << ", duration=" << dtmf->duration << ") Sending SIP INFO message disabled!");
      return 0;
    }
    // These devices play a duration-1 tone themselves from the media stream.
    if (dtmf->duration == 1 &&
        (IsUserAgentVelkPhone() || IsSIPGateway() ||
         ((sipDeviceKind == 3 || sipDeviceKind == 4) && !endpoint->SendDtmfInfoToTA()))) {
      CALL_TRACE(Tools::TraceInfo, kName,
                 "() Received DTMFInfoMessage(Tone='" << tone
                                                      << "') with duration=1 -> not sending SIP INFO for special devices.");
      return 0;
    }
    uint32_t duration = dtmf->duration;
    // Comes after the test for duration 1, which looks at the value as received. The 250 is also
    // what ActionOnDialConnected uses for dialled digits.
    if (duration == 0) {
      CALL_TRACE(Tools::TraceInfo, kName, "() Duration is 0 -> using default 250 ms");
      duration = 250;
    }
    if (SendInfoDtmfRelay(std::wstring(1, static_cast<wchar_t>(dtmf->tone)), duration)) return 0;
    CALL_TRACE(Tools::TraceError, kName,
               "(" << tone << ", duration=" << duration << ") Error sending SIP INFO message including dtmf-relay content!");
    return 1;
  });
}

// In a connected call, dialled digits start no new call but go to the other side as DTMF. Control
// events carry no duration for them, so each digit gets 250 ms.
unsigned VkSIPCall::ActionOnDialConnected(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnDialConnected";
  return Guarded(kName, [&]() -> unsigned {
    auto* dial = dynamic_cast<VkSIPCallDialEvent*>(event);
    if (!dial) return 1;
    if (endpoint->GetDtmfTxMode() == 0) {
      CALL_TRACE(Tools::TraceInfo, kName, "(" << Narrow(dial->number) << ") Sending SIP INFO message disabled!");
      return 0;
    }
    if (SendInfoDtmfRelay(dial->number, 250)) return 0;
    CALL_TRACE(Tools::TraceError, kName,
               "(" << Narrow(dial->number) << ") Error sending SIP INFO message including dtmf-relay content!");
    return 1;
  });
}

}  // namespace VkSIP
