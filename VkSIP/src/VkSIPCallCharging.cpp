// Advice of charge and callback requests between the server and its own clients: both travel in
// extension headers of INFO requests inside the call's dialog.
#include <charconv>
#include <climits>
#include <cmath>

#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPExtHeader.h"

namespace VkSIP {

using CallDetail::Narrow;

namespace {

constexpr const char* kAocNoStandardDevice =
    "() It\xC2\xB4s a charging info request (AOC), which is not supported by standard SIP devices.";

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Leading signed decimal digits, saturated at 32 bits; anything else gives 0.
int ReadInt(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars accepts a minus sign but no plus sign, so a leading plus is skipped by hand.
  // Reading stops at the first other character: "12abc" gives 12 and "abc" gives 0.
  if (begin != end && *begin == '+') ++begin;
  long long value = 0;
  auto [ptr, error] = std::from_chars(begin, end, value);
  // Covers numbers too long even for 64 bits, where from_chars leaves value untouched and only the
  // sign tells which limit applies. Numbers that fit 64 but not 32 bits, such as 99999999999, are
  // cut by the clamp at the end.
  if (error == std::errc::result_out_of_range) {
    return (begin != end && *begin == '-') ? INT_MIN : INT_MAX;
  }
  if (error != std::errc()) return 0;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// A decimal number with "." as separator, whatever the process locale; not a finite number gives 0.
double ReadDouble(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  double value = 0;
  auto [ptr, error] = std::from_chars(begin, end, value);
  // from_chars also reads words such as "inf" and "nan". They give 0 here, as do text that is no
  // number and values out of range, so no infinite factor gets into a charge.
  if (error != std::errc() || !std::isfinite(value)) return 0;
  return value;
}

}  // namespace

// Writes the value that ParseAoc reads on the other side. Without a currency the amount counts
// pulses and the multiplier is not sent. With EUR, 25 and 0.01 the text ends in
// currency=EUR;currency-type=iso4217-a;amount=25;multiplier=0.010, which stands for 0.25 EUR.
std::string VkSIPCall::FormatAoc(const std::wstring& currency, uint32_t amount, double multiplier) {
  if (currency.empty()) return "charging;type=active;charging-info=pulse;recorded-units=" + std::to_string(amount);
  char buffer[64];
  // Three decimals with a point, whatever the locale. A number too long for the buffer gives an
  // error and is sent as 0.000.
  auto [ptr, error] = std::to_chars(buffer, buffer + sizeof buffer, multiplier, std::chars_format::fixed, 3);
  const std::string factor = error == std::errc() ? std::string(buffer, ptr) : std::string("0.000");
  return "charging;type=active;charging-info=currency;currency=" + Narrow(currency) +
         ";currency-type=iso4217-a;amount=" + std::to_string(amount) + ";multiplier=" + factor;
}

// Reads elements separated by semicolons, in any order, and ignores names it does not know. All
// outputs are set to defaults first, so a missing multiplier counts as 1. An empty value returns
// false with noElements false; a value of semicolons only returns false with noElements true.
bool VkSIPCall::ParseAoc(const std::string& value, std::wstring& currency, int& amount, double& multiplier,
                         bool& noElements) {
  currency.clear();
  amount = 0;
  multiplier = 1.0;
  noElements = false;
  if (value.empty()) return false;
  bool any = false;
  size_t start = 0;
  // The last element has no semicolon, so end becomes the size and start one more than the size,
  // which ends the loop.
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    const std::string element = value.substr(start, end - start);
    start = end + 1;
    if (element.empty()) continue;
    // Set before the element is checked for name and value, so a bare word such as "charging" is
    // enough for the header to count as filled.
    any = true;
    const size_t eq = element.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == element.size()) continue;
    const std::string name = Lower(element.substr(0, eq));
    std::string text = element.substr(eq + 1);
    // Keeps only the text up to a second equals sign: "amount=5=6" gives 5.
    text = text.substr(0, text.find('='));
    if (name == "currency") currency = Tools::ToWideString(text);
    else if (name == "amount" || name == "recorded-units") amount = ReadInt(text);
    else if (name == "multiplier") multiplier = ReadDouble(text);
  }
  noElements = !any;
  return any;
}

// Passes the charge in a received INFO to the control layer. True means that it was read and
// accepted there; every failure is traced and gives false.
bool VkSIPCall::HandleChargingInfo(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPCall::HandleChargingInfo";
  const std::string value =
      VkSIPExtHeader(const_cast<sipstack::SipMessage&>(request)).GetExtHeaderField(ExtHeader::AOC).GetValue();
  if (value.empty()) {
    CALL_TRACE(Tools::TraceError, kName, "() AOC header is empty!");
    return false;
  }
  std::wstring currency;
  int amount = 0;
  double multiplier = 1.0;
  bool noElements = false;
  if (!ParseAoc(value, currency, amount, multiplier, noElements)) {
    CALL_TRACE(Tools::TraceError, kName, "() AOC header contains no elements!");
    return false;
  }
  // A negative charge is no charge; it must not wrap into billions of units.
  const int result = ChargingInfo(currency, static_cast<unsigned>(std::max(amount, 0)), multiplier);
  if (result == 0) return true;
  CALL_TRACE(Tools::TraceError, kName, "() Error sending VkTCL ChargingInfo, result: " << result);
  return false;
}

// Common path for the INFO requests of this file: make the request in the dialog, let fill add the
// header fields, send it. The fill function runs with the call lock held, so it must be short and
// must not wait.
template <class Fill>
unsigned VkSIPCall::SendInfoLocked(const char* kName, Fill&& fill) {
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return 1;
  }
  return Guarded(kName, [&]() -> unsigned {
    // A local of the inner function, so each return below releases it. It covers making and
    // sending the request, so no other holder of the lock can change the dialog in between.
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    std::unique_ptr<sipstack::SipMessage> info = MakeRequest(sipstack::INFO);
    if (!info) {
      CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
      return 1;
    }
    fill(*info);
    if (!endpoint->SendSipMessage(*info)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return 1;
    }
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << info->brief());
    return 0;
  });
}

unsigned VkSIPCall::ActionOnChargingInfo(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActionOnChargingInfo";
  auto* charge = dynamic_cast<VkSIPCallChargingInfoEvent*>(event);
  if (!charge) return 1;
  // Checked before any request is made. A device that cannot show charges is no error, so the
  // event counts as handled and nothing is sent.
  if (!HasPhoneOrPCClientDevice() && !VkSIPEndpoint::IsSIPLineMgrCall(this)) {
    CALL_TRACE(Tools::TraceInfo, kName, kAocNoStandardDevice);
    return 0;
  }
  return SendInfoLocked(kName, [&](sipstack::SipMessage& info) {
    const std::string value = FormatAoc(charge->currency, charge->amount, charge->multiplier);
    VkSIPExtHeader(info).GetExtHeaderField(ExtHeader::AOC).SetWideValue(Tools::ToWideString(value));
  });
}

bool VkSIPCall::HandleCallbackRequest(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPCall::HandleCallbackRequest";
  // Only the maker's clients speak this header; from anyone else it would book callbacks at will.
  if (!IsOwnClientPeer()) {
    CALL_TRACE(Tools::TraceWarning, kName, "() Callback request from a foreign device ignored.");
    return false;
  }
  VkSIPExtHeader headers(const_cast<sipstack::SipMessage&>(request));
  const int type = headers.GetExtHeaderField(ExtHeader::CallbackType).GetIntValue();
  // Type 1 is the only kind accepted, and it is also the one ActOnCallbackRequest sends.
  if (type != 1) {
    CALL_TRACE(Tools::TraceError, kName, "() Callback type '" << type << "' not supported!");
    return false;
  }
  auto resultField = headers.GetExtHeaderField(ExtHeader::CallbackResult);
  // The result field tells the two messages apart: with a value, the request reports the outcome
  // of an earlier callback; without the field or with an empty one, it asks for a new callback.
  if (resultField.Exists() && !resultField.GetValue().empty()) {
    const int result = CallbackRequestDone(1, resultField.GetIntValue());
    if (result == 0) return true;
    CALL_TRACE(Tools::TraceError, kName, "() Error sending VkTCL CallbackRequestDone, result: " << result);
    return false;
  }
  const int result = CallbackRequest(1);
  if (result == 0) return true;
  CALL_TRACE(Tools::TraceError, kName, "() Error sending VkTCL CallbackRequest, result: " << result);
  return false;
}

unsigned VkSIPCall::ActOnCallbackRequest(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPCall::ActOnCallbackRequest";
  return SendInfoLocked(kName, [&](sipstack::SipMessage& info) {
    if (HasPhoneOrPCClientDevice() || VkSIPEndpoint::IsSIPLineMgrCall(this))
      VkSIPExtHeader(info).GetExtHeaderField(ExtHeader::CallbackType).SetIntValue(1);
    else
      CALL_TRACE(Tools::TraceInfo, kName, "() this is not supported with standard SIP devices!");
  });
}

// Sends the outcome of a callback to the client. Type and result go together, because the
// receiving side, as in HandleCallbackRequest, would take a message without a result for a new
// request.
unsigned VkSIPCall::ActOnCallbackReqDone(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::ActOnCallbackReqDone";
  auto* done = dynamic_cast<VkSIPCallCallbackRequestDoneEvent*>(event);
  if (!done) return 1;
  return SendInfoLocked(kName, [&](sipstack::SipMessage& info) {
    if (HasPhoneOrPCClientDevice() || VkSIPEndpoint::IsSIPLineMgrCall(this)) {
      VkSIPExtHeader headers(info);
      headers.GetExtHeaderField(ExtHeader::CallbackType).SetIntValue(done->type);
      headers.GetExtHeaderField(ExtHeader::CallbackResult).SetIntValue(done->result);
    } else {
      CALL_TRACE(Tools::TraceInfo, kName, "() this is not supported with standard SIP devices!");
    }
  });
}

}  // namespace VkSIP
