/*
 * Turns the layer's numeric codes into names for traces and text output, and implements the
 * address record with its classification, merging and printing. Each name function indexes a fixed
 * table through Lookup, and the stream writers generated by the two macros build on those
 * functions for both narrow and wide streams. SetAddress and Merge both end in ClassifyAddress, so
 * the address type follows the text they leave behind.
 */
#include "VkTCL/Types.h"

#include <cwctype>
#include <ostream>
#include <sstream>

#include "TclInternal.h"

namespace VkTCL {

namespace {

// N is deduced from the table, so adding a name widens the accepted range by itself. With the six
// names of CallTypeName, 5 gives "Notification", while 6 and -1 give the `outside` text. The
// result points to static text that the caller must not free.
template <class Char, size_t N>
const Char* Lookup(const Char* const (&table)[N], int value, const Char* outside) {
  if (value < 0 || static_cast<size_t>(value) >= N) return outside;
  return table[value];
}

// A narrow stream has no usable output for wide text: depending on the language standard it would
// print the pointer or not compile. Hence the conversion first.
std::ostream& PutWide(std::ostream& out, const wchar_t* name) {
  return out << Internal::Narrow(name);
}

}  // namespace

// As in the other tables here, a name's position is its code, so a new name belongs at the end;
// inserting one earlier would shift all that follow.
const wchar_t* NumberTypeName(int value) {
  static const wchar_t* const names[] = {L"Unknown", L"International", L"National",
                                         L"Net. spec. num", L"Subscr.", L"Abbrev. num"};
  return Lookup(names, value, L"<unknown>");
}

const wchar_t* NumberingPlanName(int value) {
  static const wchar_t* const names[] = {L"Unknown", L"E.164/ISDN", L"National std.", L"Priv"};
  return Lookup(names, value, L"<unknown>");
}

const wchar_t* PresentationIndName(int value) {
  static const wchar_t* const names[] = {L"Allowed", L"Restricted", L"Not avail. due internetw.",
                                         L"Reserved"};
  return Lookup(names, value, L"<unknown>");
}

const wchar_t* ScreeningIndName(int value) {
  static const wchar_t* const names[] = {L"User prov. not scr.", L"User prov. and verif.",
                                         L"User prov. not verif.", L"Network prov."};
  return Lookup(names, value, L"<unknown>");
}

const wchar_t* AddressTypeName(int value) {
  static const wchar_t* const names[] = {L"Unknown", L"Canonical", L"URI", L"E.164/ISDN",
                                         L"Non E.164", L"Special"};
  return Lookup(names, value, L"<unknown>");
}

// Takes a plain int, so a code beyond the table can be passed: 28 gives "ResultCallDeflected", 29
// gives "<undefined>".
const char* CallResultName(int value) {
  static const char* const names[] = {
      "ResultSuccess", "ResultFailure", "ResultBusy", "ResultReject", "ResultNoAnswer",
      "ResultTooLate", "ResultDirectCallImpossible", "ResultUnknownNumber",
      "ResultCallAlreadyOnHold", "ResultCallTransferred", "ResultUnreachable",
      "ResultNetworkCongestion", "ResultBadFormatAddress", "ResultCallDiverted",
      "ResultCallRoutingFailed", "ResultScriptFinished", "ResultScriptActionTimeout",
      "ResultDivertToCallerImpossible", "ResultCallIgnored", "ResultPermissionDenied",
      "ResultCallDisconnected", "ResultRedirectionNotPossible", "ResultIncompatibleDestination",
      "ResultNumberChanged", "ResultNoChannelAvailable", "ResultOriginatorDisconnected",
      "ResultCallCanceled", "ResultScriptStarted", "ResultCallDeflected"};
  return Lookup(names, value, "<undefined>");
}

// The placeholder at 13 holds the position open; without it "NoResolution" would move from 14 to
// 13 and the later names would be off by one.
const wchar_t* ResolveResultName(int value) {
  static const wchar_t* const names[] = {
      L"Success", L"Failure", L"NotImpl", L"InvalidArg", L"Ambiguous", L"AccessDenied",
      L"UserAlreadyRegistered", L"DeviceNotFound", L"LCRIncomplete", L"AccountDisabled",
      L"UserUnregistered", L"SuccessVoiceMail", L"SuccessGroup",
      L"<unknown>",  // 13 has no name of its own
      L"NoResolution", L"PermissionDenied", L"NoChannelAvailable", L"IncompatibleDestination",
      L"SuccessConferenceNoCallsAllowed", L"NoLoginsAllowed", L"AuthenticationRequired", L""};
  return Lookup(names, value, L"<unknown>");
}

// The placeholder at 8 keeps "AuthenticationRequired" at 9.
const wchar_t* RegisterResultName(int value) {
  static const wchar_t* const names[] = {
      L"Success", L"Failure", L"NotImpl", L"InvalidArg", L"UserAmbiguous", L"AccessDenied",
      L"UserAlreadyRegistered", L"AccountDisabled",
      L"<unknown>",  // 8 has no name of its own
      L"AuthenticationRequired"};
  return Lookup(names, value, L"<unknown>");
}

// Code 0 has an entry with the same text as the fallback, so the output does not tell 0 from a
// value outside the table.
const wchar_t* DeviceTypeName(int value) {
  static const wchar_t* const names[] = {
      L"<unknown>", L"PCClient", L"H323Client", L"Gateway", L"ISDN", L"Voicemail", L"Phone",
      L"Link", L"RemoteLink", L"Conference", L"SIPClient", L"SIPLink", L"SIPLinkNoReg",
      L"SIPLinkPub", L"SIPLineMgr", L"SIPGateway"};
  return Lookup(names, value, L"<unknown>");
}

const wchar_t* UserStatusName(int value) {
  static const wchar_t* const names[] = {L"Unavailable", L"Logged off", L"Logged on", L"Active",
                                         L"Alerting", L""};
  return Lookup(names, value, L"<unknown>");
}

// Here the two cases can be told apart: "Unknown" is code 0, "<unknown>" a value outside 0 to 2.
const wchar_t* EntityTypeName(int value) {
  static const wchar_t* const names[] = {L"Unknown", L"Client", L"Trunk"};
  return Lookup(names, value, L"<unknown>");
}

const wchar_t* NumConvDirectionName(int value) {
  static const wchar_t* const names[] = {L"InboundCalling", L"InboundCalled", L"OutboundCalling",
                                         L"OutboundCalled"};
  return Lookup(names, value, L"<unknown>");
}

const char* CallTypeName(int value) {
  static const char* const names[] = {"Normal", "Group", "Direct", "Supervisor", "BusyInfoReq",
                                      "Notification"};
  return Lookup(names, value, "<unknown call type>");
}

const char* CallMediaTypeName(int value) {
  static const char* const names[] = {"Voice", "Data/Modem", "T38"};
  return Lookup(names, value, "<unknown call media type>");
}

// Defines both overloads of a printer for names kept as wide text: the wide stream takes the name
// as it is, the narrow one goes through PutWide.
#define TCL_WIDE_PRINTER(Printer, NameOf)                                                  \
  std::wostream& Printer(std::wostream& out, int value) { return out << NameOf(value); }   \
  std::ostream& Printer(std::ostream& out, int value) { return PutWide(out, NameOf(value)); }

// The counterpart for narrow names. PutAscii widens them character by character, which suits these
// tables because they hold only ASCII.
#define TCL_NARROW_PRINTER(Printer, NameOf)                                                        \
  std::ostream& Printer(std::ostream& out, int value) { return out << NameOf(value); }             \
  std::wostream& Printer(std::wostream& out, int value) { return Internal::PutAscii(out, NameOf(value)); }

TCL_WIDE_PRINTER(WriteNumberType, NumberTypeName)
TCL_WIDE_PRINTER(WriteNumberingPlan, NumberingPlanName)
TCL_WIDE_PRINTER(WritePresentationInd, PresentationIndName)
TCL_WIDE_PRINTER(WriteScreeningInd, ScreeningIndName)
TCL_WIDE_PRINTER(WriteAddressType, AddressTypeName)
TCL_WIDE_PRINTER(WriteResolveResult, ResolveResultName)
TCL_WIDE_PRINTER(PrintRegResult, RegisterResultName)
TCL_WIDE_PRINTER(PrintDeviceType, DeviceTypeName)
TCL_WIDE_PRINTER(WriteEntityType, EntityTypeName)
TCL_WIDE_PRINTER(WriteNumConvDirection, NumConvDirectionName)
TCL_NARROW_PRINTER(WriteCallResult, CallResultName)
TCL_NARROW_PRINTER(WriteCallType, CallTypeName)
TCL_NARROW_PRINTER(WriteCallMediaType, CallMediaTypeName)

#undef TCL_WIDE_PRINTER
#undef TCL_NARROW_PRINTER

std::wostream& WriteUserStatus(std::wostream& out, const int32_t* record) {
  // The status is the second element, so a non-null record must hold at least two. A null record
  // is mapped to -1, which lies outside the table and prints "<unknown>" rather than the name of
  // status 0.
  return out << UserStatusName(record ? record[1] : -1);
}

std::ostream& WriteUserStatus(std::ostream& out, const int32_t* record) {
  return PutWide(out, UserStatusName(record ? record[1] : -1));
}

// ---- SAddressParams --------------------------------------------------------------------------------

SAddressParams::SAddressParams(const std::wstring& address, bool complete) : complete(complete) {
  SetAddress(address);
}

// Replaces the text and its type only; name, number type, plan, indicators and the complete flag
// stay as they were.
void SAddressParams::SetAddress(const std::wstring& value) {
  address = value;
  ClassifyAddress();
}

// The order of the tests decides. "SIP:bob" is a URI, "+49" Canonical, "##5" and "#12#" Special.
// "#12" and a lone "#" fail the Special test and fall to E164, which looks at the first character
// only, so "1abc" is E164 too. Anything else, such as "bob", is NonE164.
void SAddressParams::ClassifyAddress() {
  if (address.empty()) {
    addressType = AddressType::Unknown;
    return;
  }
  // A lower-cased copy makes the scheme test ignore case, while the stored address keeps its
  // spelling.
  std::wstring lower(address);
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  const wchar_t first = address.front();
  if (lower.compare(0, 4, L"sip:") == 0)
    addressType = AddressType::URI;
  else if (first == L'+')
    addressType = AddressType::Canonical;
  else if (address.compare(0, 2, L"##") == 0 ||
           (address.size() > 1 && first == L'#' && address.back() == L'#'))
    addressType = AddressType::Special;
  else if (std::wstring(L"0123456789*#").find(first) != std::wstring::npos)
    addressType = AddressType::E164;
  else
    addressType = AddressType::NonE164;
}

// Appends the other's digits, so "12" merged with "3" gives "123". The remaining fields are filled
// only where this record has none, with 0 counting as not set: a presentation indicator of 0,
// printed as "Allowed", gives way to the other's value.
void SAddressParams::Merge(const SAddressParams& other) {
  if (!address.empty())
    address += other.address;
  else
    address = other.address;
  // The joined text can be of another type than its parts: "#12" is E164, but with "#" appended it
  // becomes Special.
  ClassifyAddress();
  if (name.empty()) name = other.name;
  if (!complete) complete = other.complete;
  if (numType == 0) numType = other.numType;
  if (numPlan == 0) numPlan = other.numPlan;
  if (presInd == 0) presInd = other.presInd;
  if (scrInd == 0) scrInd = other.scrInd;
}

// Writes each field in a fixed order on one line. The call tests compare two addresses through
// this text, so a field dropped here would also drop out of those comparisons.
std::wstring SAddressParams::Print() const {
  std::wostringstream out;
  out << L"[Addr:'" << address << L"',Name:'" << name << L"',NumTyp:" << NumberTypeName(numType)
      << L",NumPlan:" << NumberingPlanName(numPlan) << L",PresInd:" << PresentationIndName(presInd)
      << L",ScrInd:" << ScreeningIndName(scrInd) << L",Compl:" << (complete ? L"YES" : L"no")
      << L",AddressType:" << AddressTypeName(addressType) << L"]";
  return out.str();
}

std::wostream& operator<<(std::wostream& out, const SAddressParams& address) {
  return out << address.Print();
}

// Builds the wide text first and narrows it as a whole, so both stream kinds share the one layout
// in Print.
std::ostream& operator<<(std::ostream& out, const SAddressParams& address) {
  return out << Internal::Narrow(address.Print());
}

std::wostream& WriteAddressParams(std::wostream& out, const SAddressParams& address) {
  return out << address;
}

std::ostream& WriteAddressParams(std::ostream& out, const SAddressParams& address) {
  return out << address;
}

}  // namespace VkTCL
