// Dialled-number handling before and around a resolution: recognising the destinations that are not
// plain numbers (own devices, voicemail, conference, user ids, phone-book names, this server's SIP
// URIs), the project-number prefix, stripping what is not part of a number and a leading "##...#"
// block, conversion of a number for an entity, fax and data numbers, and which devices a user's info
// message goes to.
#include <boost/regex.hpp>

#include <cwctype>
#include <sstream>

#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GkServices.h"
#include "ResolveInternal.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;
namespace RR = VkTCL::ResolveResults;
using namespace SConfigStore::STarvoServer;

namespace {

// Sorts out called addresses that need treatment of their own before a number search. ChkSpecAddr
// runs the tests in a fixed order, each one on what earlier ones may have rewritten: first
// HandleSipUri, then the special forms, last the phone book. A hit fills the device list in the
// parameters, while NoResolution lets the call go on as an ordinary number, possibly with a
// changed address. The other methods are helpers on strings and addresses, plus
// ConvertNumberForEntity and ResAddrInfoMsg, which work on an entity's registered devices.
constexpr const char* kSpecialAddressLabel = "SGkImpl::ChkSpecAddr";

bool IsLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// Group 1 is the project number and group 2 the rest: "*123#4567" gives 123 and 4567. Like the
// other patterns it is built once, on first use.
const boost::wregex& ProjectNumberPattern() {
  static const boost::wregex pattern(L"^\\*([0-9]+)#(.*)$");
  return pattern;
}

// Group 1 is the user and group 2 the host without a port: "sip:200@pbx:5060" gives 200 and pbx.
// The user part is greedy, so it reaches to the last "@" that still leaves a host.
const boost::wregex& SipUriPattern() {
  static const boost::wregex pattern(L"^sip:(.+)@([^:]+)(:[0-9]+)*$");
  return pattern;
}

const boost::wregex& DottedAddressPattern() {
  static const boost::wregex pattern(L"^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$");
  return pattern;
}

const boost::wregex& ClientVersionPattern() {
  static const boost::wregex pattern(L"^dexor\\.exe ([0-9]+)\\.[0-9]+\\.[0-9]+\\.[0-9]+;");
  return pattern;
}

// A decimal user id of at most nine digits; 0 for anything else.
int ParseUserId(const std::wstring& digits) {
  // Nine digits keep the sum within a 32-bit int: 999999999 fits, while ten digits could overflow.
  // As 0 means "no id", the text "0" is refused like any other bad input.
  if (digits.empty() || digits.size() > 9) return 0;
  int id = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return 0;
    id = id * 10 + (c - L'0');
  }
  return id;
}

}  // namespace

// Success means the device list in p is filled, Ambiguous that more digits are needed, and
// UserUnregistered that a known user has no device. NoResolution is the normal way out for plain
// numbers, and p may have been changed by then. The order of the tests matters, since each one
// returns as soon as it has decided.
int SGatekeeperImpl::ChkSpecAddr(SResolveAddressParamsImpl& p, SResolveState& st) {
  const unsigned long trace = st.trace;
  // The result is not needed: a URI of another host leaves p as it was, and the tests below then
  // see it unchanged.
  if (p.GetCalledAddress().GetAddressType() == VkTCL::AddressType::URI) HandleSipUri(p);

  CMUserEntry callingUser;
  if (p.GetCallingUserEntry(callingUser)) {
    const std::wstring number = p.GetSrvCalledAddr().GetAddress();
    // A lone "#" may still grow into "##" or "#conference#", so it is too early to decide.
    if (number == L"#") {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel, "() '#' detected, need more digits");
      p.SetOverlSending(true);
      return RR::Ambiguous;
    }
    if (StartsWith(number, L"##") && st.callingType == VkTCL::EntityType::Client) {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel, "() '##' destination is calling user");
      p.ClearRslvdDevs();
      SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Client, st.callingId, false));
      VkTCL::SDevice* calling = p.GetCallingDevice();
      // With one device the call goes back to the calling device itself. Otherwise the calling
      // device is left out: of three devices, the two others are added.
      if (devices.list.size() == 1) {
        p.AddRslvdDevInfo(VkTCL::SResolveAddressParams::SResolvedDeviceInfo(calling, p.GetCallingAddress(), false));
      } else {
        for (SDeviceImpl* device : devices.list)
          if (device != calling)
            p.AddRslvdDevInfo(VkTCL::SResolveAddressParams::SResolvedDeviceInfo(device, p.GetCallingAddress(), false));
      }
      if (!p.GetOrigMediaInfo().Empty()) p.SetRslvdMediaInfo(p.GetOrigMediaInfo()[0]);
      p.SetSrvCallingAddr(p.GetCallingAddress());
      // Digits behind the "##" are kept apart from the address: "##45" stores 45 here and leaves
      // "##" as the called address. PrepareResolvedDevices appends them to each destination's
      // number.
      if (number.size() > 2) p.SetAdditionalDigits(number.substr(2));
      p.SetSrvCalledAddr(VkTCL::SAddressParams(L"##", false));
      return RR::Success;
    }
  }

  // Extension digits behind an "x" are not dialled.
  {
    const std::wstring number = p.GetSrvCalledAddr().GetAddress();
    const size_t x = number.find_first_of(L"xX");
    bool letterBefore = false;
    // A letter before the "x" means a name and not an extension, so "alex5" is left alone, while
    // "5551234x89" is cut to "5551234".
    for (size_t i = 0; x != std::wstring::npos && i < x; ++i) letterBefore = letterBefore || IsLetter(number[i]);
    if (x != std::wstring::npos && !letterBefore) {
      if (number.find_first_of(L"0123456789", x + 1) != std::wstring::npos) {
        p.SetSrvCalledAddr(VkTCL::SAddressParams(number.substr(0, x), false));
        VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel,
                 "() ignore anything behind 'x': " << p.GetSrvCalledAddr());
      } else if (x + 1 == number.size()) {
        // The "x" is the last character, so the extension digits may still be on their way.
        p.SetOverlSending(true);
        return RR::Ambiguous;
      }
    }
  }

  // The emergency number where the location dials it as 911; it is routed on as an ordinary number.
  {
    CMLocationEntry location;
    p.GetCallingLocation(location);
    if (!location.IsNull() && !location.get_IsCountryCodeNull() && location.get_CountryCode() == L"1") {
      std::wstring accessPrefix;
      CMPublicAccessPrefixPrimaryCollection prefixes = location.get_PublicAccessPrefixEntryCollection();
      if (!prefixes.IsNull() && prefixes.get_Count() > 0) accessPrefix = prefixes.get_Item(0).get_Prefix();
      const std::wstring number = p.GetSrvCalledAddr().GetAddress();
      if (number == L"911") {
        p.SetSrvCalledAddr(VkTCL::SAddressParams(L"9911", p.GetSrvCalledAddr().GetComplete()));
        p.SetEmergencyCall(true);
      } else if (!accessPrefix.empty() && number == accessPrefix + L"911") {
        p.SetEmergencyCall(true);
      }
      // The flag is read back from p, so a resolution marked on an earlier pass also leaves here,
      // although its number may no longer read 911. Returning now keeps the tests below, the phone
      // book among them, away from an emergency call.
      if (p.IsEmergencyCall()) {
        VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel,
                 "() emergency call to " << N(p.GetSrvCalledAddr().GetAddress()));
        return RR::NoResolution;
      }
    }
  }

  // Read again, because the blocks above may have replaced the address.
  const std::wstring number = p.GetSrvCalledAddr().GetAddress();
  if (StartsWith(number, L"voicemail")) {
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel, "() voicemail address found");
    if (!VkTCL::IsReadable(p.GetCallingDevice())) return RR::Failure;
    // Voicemail has no registered device to look up, so one is made for this call and logged in
    // under the calling entity. The nothrow form returns null when memory runs out, which the next
    // line turns into Failure.
    auto* device = new (std::nothrow) SDeviceImpl(this, VkTCL::DeviceType::Voicemail, Tools::SIpAddress(0), trace);
    if (!device) return RR::Failure;
    // This reference covers the set-up below and is given up only after the device has been put
    // into the list.
    VK_INCREF(device);
    device->SetSpecialLogin(st.callingType, st.callingId, L"voicemail");
    VkTCL::SMediaChannelInfoList list;
    for (int codec : {VkTCL::CodecType::G711a, VkTCL::CodecType::G711u, VkTCL::CodecType::G729})
      list.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, codec));
    device->SetSupportedMIList(list);
    p.ClearRslvdDevs();
    p.AddRslvdDevInfo(VkTCL::SResolveAddressParams::SResolvedDeviceInfo(device, p.GetSrvCalledAddr(), false));
    VK_DECREF(device);
    return RR::Success;
  }

  if (StartsWith(number, L"#conference#")) {
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel, "() conference special address found");
    CMUserEntry dialingUser;
    const bool dialingIsUser = p.GetDialingUserEntry(dialingUser);
    const bool conferenceUser =
        dialingIsUser && !dialingUser.get_IsConferenceUserNull() && dialingUser.get_ConferenceUser();
    VkTCL::SDevice* dialing = p.GetDialingDevice();
    const bool conferenceDevice = VkTCL::IsReadable(dialing) && dialing->GetDeviceType() == VkTCL::DeviceType::Conference;
    if (!conferenceDevice && !conferenceUser && !dialingIsUser) return RR::Failure;
    p.ClearRslvdDevs();
    {
      // The conference list belongs to the gatekeeper and is walked under its lock; the inner
      // scope ends the lock before the result is evaluated.
      GK_LOCK(*this);
      for (SDeviceImpl* device : conferences)
        if (VkTCL::IsReadable(device)) p.AddRslvdDev(device, p.GetSrvCalledAddr());
    }
    p.SetSrvCallingAddr(p.GetCallingAddress());
    if (!p.GetRslvdDevs().empty()) return RR::Success;
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel,
             "() conference address found, but no conference device present");
    return RR::Failure;
  }

  // Other text between two "#" is left to the ordinary search, without the user id and phone-book
  // tests. The length test matters because a single "#" would be both front and back.
  if (number.size() >= 2 && number.front() == L'#' && number.back() == L'#') return RR::NoResolution;

  const std::wstring& called = p.GetCalledAddress().GetAddress();
  if (StartsWith(called, L"uid:") && called.size() >= 5) {
    // Length 5 guarantees at least one character behind "uid:". "uid:42" gives 42, while "uid:4a"
    // gives 0 and ends as NoResolution.
    const int id = ParseUserId(called.substr(4));
    if (id == 0) {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel, "() no user id in " << N(called));
      return RR::NoResolution;
    }
    const std::wstring name = Cds().GetUsrNameByID(id, false);
    if (name.empty()) {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel, "() user id " << id << " not known");
      return RR::NoResolution;
    }
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, kSpecialAddressLabel, "() user id " << id << " found");
    // Copied from the present address so that only the text changes to the user's name and the
    // other properties stay.
    VkTCL::SAddressParams named(p.GetSrvCalledAddr());
    named.SetAddress(name);
    p.SetSrvCalledAddr(named);
    p.ClearRslvdDevs();
    SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Client, id, true));
    if (!devices.list.empty()) {
      for (SDeviceImpl* device : devices.list) p.AddRslvdDev(device, VkTCL::SAddressParams(name, false));
      return RR::Success;
    }
    // The id is kept for later steps, because no device in the list names the user.
    // UndeliverableCalls reads it the same way after its own search.
    p.SetRslvdUnregUsr(id);
    return RR::UserUnregistered;
  }

  // Only the first character is tested: "anna" is looked up, but "1anna" and "*5" are not.
  if (!called.empty() && called.find_first_not_of(L"0123456789*") == 0) {
    try {
      // The "%" asks for names that begin with the text typed so far, so an unfinished name can
      // find entries too. Only the first entry found is examined below.
      CMPBXPhonebookPrimaryCollection found = st.facade.GetPBXPhonebook(called + L"%", true);
      if (!found.IsNull() && found.get_Count() > 0) {
        const CMPBXPhonebookEntry entry = found.get_Item(0);
        const bool noUser = entry.get_IsUserIDNull() || entry.get_UserID() == 0;
        // An exact name without a user behind it is replaced by its number. The method still ends
        // in NoResolution, so that the new number is resolved like a dialled one; it is marked
        // complete, as no digits will follow.
        if (noUser && entry.get_Name() == called) {
          VkTCL::SAddressParams address(p.GetCalledAddress());
          address.SetAddress(entry.get_Number());
          address.SetComplete(true);
          VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, kSpecialAddressLabel,
                   "() found pbx phonebook entry for " << N(called) << ". Continue with " << N(entry.get_Number()));
          p.SetCalledAddress(address);
          p.SetOverlSending(false);
        } else if (entry.get_Name() != called && !p.GetCalledAddress().GetComplete()) {
          VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, kSpecialAddressLabel,
                   "() found " << found.get_Count() << " pbx phonebook entries, need more digits");
          // The entry's name differs from the text and the address is still open, so further
          // characters may complete it. A complete address falls through to NoResolution instead.
          return RR::Ambiguous;
        }
      }
    } catch (const SConfigStore::CMException& e) {
      // A failed phone-book read counts as no entry and does not end the call.
      VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, kSpecialAddressLabel, "() GetPBXPhoneBook exception " << Ex(e));
    }
  }
  return RR::NoResolution;
}

// Returns 0 when the URI names this server and its user part has become the called address, and 1
// with p unchanged otherwise.
int SGatekeeperImpl::HandleSipUri(SResolveAddressParamsImpl& p) {
  const unsigned long trace = static_cast<unsigned long>(p.GetTraceId());
  const char* name = "SGkImpl::HandleSipUri";
  // Lower case lets "SIP:" match the pattern and makes the host comparison independent of case.
  // The user part taken from it is in lower case too.
  const std::wstring number = Tools::ToLowerW(p.GetCalledAddress().GetAddress());
  const std::wstring realm = Tools::ToLowerW(GetDefaultSIPRealm());
  boost::wsmatch match;
  if (!boost::regex_match(number, match, SipUriPattern())) return 1;
  const std::wstring user = match[1].str();
  const std::wstring host = match[2].str();
  VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
           "(" << N(number) << ") user=" << N(user) << ", host=" << N(host));
  bool own = false;
  if (boost::regex_match(host, DottedAddressPattern())) {
    Tools::SInAddr address;
    address.FromString(N(host).c_str(), true);
    own = address.Get() != 0 && IsOwnIPAddress(address, trace);
  } else {
    // An empty realm is a prefix of every host, so it must be ruled out before the comparison.
    own = (!realm.empty() && StartsWith(host, realm)) || EqualsNoCase(host, HostComputerName());
  }
  if (!own) return 1;
  VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "(" << N(number) << ") own address, continue with " << N(user));
  // The server's form of the address is replaced only while it still equals the called one; if it
  // was set to something else, it stays. The comparison must come before SetCalledAddress, which
  // changes one of its sides.
  if (p.GetSrvCalledAddr().GetAddress() == p.GetCalledAddress().GetAddress())
    p.SetSrvCalledAddr(VkTCL::SAddressParams(user, false));
  p.SetCalledAddress(VkTCL::SAddressParams(user, p.GetCalledAddress().GetComplete()));
  return 0;
}

// Splits a leading project number off. "*12#345" gives project 12 and number 345 with Success,
// "*12" gives Ambiguous because the "#" may still come, and "345" gives 1. Both arguments are
// changed only on Success.
int SGatekeeperImpl::ChkAndReplLNum(std::wstring& number, std::wstring& projectNumber) {
  boost::wsmatch match;
  if (!boost::regex_match(number, match, ProjectNumberPattern(), boost::match_default | boost::match_partial))
    return 1;
  // With match_partial the call also succeeds on text that is only the beginning of a match. Then
  // match[0] is not marked as matched, which separates "need more digits" from a full match.
  if (match[0].matched && match[1].matched && match[2].matched) {
    projectNumber = match[1].str();
    number = match[2].str();
    return RR::Success;
  }
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::ChkAndReplLNum", "(" << N(number) << ") result=Ambiguous");
  return RR::Ambiguous;
}

int SGatekeeperImpl::ChkAndReplLNumStr(std::wstring& number) {
  std::wstring project;
  return ChkAndReplLNum(number, project);
}

int SGatekeeperImpl::ChkAndReplLNumAddr(VkTCL::SAddressParams& address) {
  std::wstring number = address.GetAddress();
  std::wstring project;
  const int result = ChkAndReplLNum(number, project);
  if (result == RR::Success) address.SetAddress(number);
  return result;
}

int SGatekeeperImpl::ExtractProjectNumber(VkTCL::SAddressParams& address, std::wstring& projectNumber) {
  std::wstring number = address.GetAddress();
  const int result = ChkAndReplLNum(number, projectNumber);
  if (result == RR::Success) address.SetAddress(number);
  return result;
}

void SGatekeeperImpl::CleanAddress(VkTCL::SAddressParams& address, unsigned long traceId) {
  std::wstring number = address.GetAddress();
  // Works on a copy, so the trace below can still show the number as it came in.
  CleanAddressStr(number);
  VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, traceId, "SGkImpl::CleanAddress",
           "(" << N(address.GetAddress()) << ") result= " << N(number));
  if (number != address.GetAddress()) address.SetAddress(number);
}

int SGatekeeperImpl::RemoveSpecialPrefix(std::wstring& number) {
  if (!StartsWith(number, L"##")) return 1;
  // The search starts behind the two leading marks: in "##12#345" the next "#" is at index 4, and
  // erasing 5 characters leaves "345". Without a closing "#" the number is not touched and the
  // result is 1.
  const size_t hash = number.find(L'#', 2);
  if (hash == std::wstring::npos) return 1;
  number.erase(0, hash + 1);
  return 0;
}

int SGatekeeperImpl::RemoveSpecialPrefixAddr(VkTCL::SAddressParams& address) {
  std::wstring number = address.GetAddress();
  const int result = RemoveSpecialPrefix(number);
  if (result == 0) address.SetAddress(number);
  return result;
}

// Returns 0 with the converted number in out. If the conversion yields nothing, out gets the input
// and the result is 1; if no converter can be set up, out is not written at all.
int SGatekeeperImpl::ConvertNumberForEntity(std::wstring& out, const std::wstring& in, int direction, int entityType,
                                            int entityId, unsigned long traceId) {
  // The gatekeeper's lock is taken only while the entity's devices are listed (EntityDevicesInOrder);
  // the list holds them by reference, and the number is converted after the lock is let go.
  const char* name = "SGkImpl::ConvertNumberForEntity";
  {
    std::ostringstream type;
    VkTCL::WriteEntityType(type, entityType);
    VK_TRACE(Tools::TraceInfo3, TraceGk(), this, traceId, name, "(" << N(in) << ", " << type.str() << "," << entityId << ")");
  }
  int result = 1;
  SHeldDevices devices(EntityDevicesInOrder(entityType, entityId, true));
  SNumberConverter fresh(0, traceId);
  SNumberConverter* converter = nullptr;
  // The first device does the conversion unless it is a MEM device; in that case, or without any
  // device, a temporary converter is set up from the entity itself. Both candidates are declared
  // above the pointer and outlive its use.
  if (!devices.list.empty() && !devices.list.front()->IsMEMDevice()) {
    converter = devices.list.front();
  } else if (fresh.InitNumConv(entityType, entityId, !devices.list.empty()) == 0) {
    converter = &fresh;
  } else {
    VK_TRACE(Tools::TraceInfo3, TraceGk(), this, traceId, name, "() could not init number conversion");
  }
  if (converter) {
    VkTCL::SAddressParams converted;
    converter->ConvNum(converted, VkTCL::SAddressParams(in, false), direction, L"", traceId);
    // An empty address is the sign of failure here; the return value of ConvNum is not looked at.
    if (converted.GetAddress().empty()) {
      out = in;
      result = 1;
    } else {
      out = converted.GetAddress();
      result = 0;
    }
  }
  VK_TRACE(Tools::TraceInfo3, TraceGk(), this, traceId, name,
           "(" << N(in) << ") result = " << N(out) << " , err= " << ResultName(result));
  return result;
}

int SGatekeeperImpl::ConvertToCanonicalForEntity(std::wstring& out, const std::wstring& in, int entityType,
                                                 int entityId, unsigned long traceId) {
  return ConvertNumberForEntity(out, in, VkTCL::NumConvDirection::InboundCalled, entityType, entityId, traceId);
}

bool SGatekeeperImpl::IsFaxOrDataNumber(const std::wstring& number, unsigned long traceId, int& mediaType) {
  const char* name = "SGkImpl::IsFaxOrDataNumber";
  bool result = false;
  int type = 0;
  try {
    std::wstring matched, internal;
    bool unique = false, ambiguous = false;
    const int uid = Cds().GetUserIDByNumber(number, matched, internal, unique, ambiguous);
    if (uid > 0 && unique && !ambiguous) {
      const CMUserEntry user = Cds().GetUsrID(uid, false);
      type = user.get_IsFaxTypeNull() ? 0 : user.get_FaxType();
      if (type == 1 || type == 2) {
        result = true;
        mediaType = type;
      }
    }
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceWarning, TraceAdr(), this, traceId, name, "() Exception " << Ex(e));
    return false;
  }
  VK_TRACE(Tools::TraceInfo, TraceAdr(), this, traceId, name,
           "(" << N(number) << (type == 1 ? ") data call" : type == 2 ? ") T.38 fax call" : ") voice call"));
  return result;
}

// Adds the user's devices to collector and returns 0 if at least one was new there. The
// gatekeeper's lock is held throughout. A non-zero userId decides which user is read, yet an empty
// userName is refused even then.
int SGatekeeperImpl::ResAddrInfoMsg(int userId, const std::wstring& userName, const Tools::SIpAddress& address,
                                    VkTCL::SDeviceSet* collector) {
  const char* name = "SGkImpl::ResAddrInfoMsg";
  GK_LOCK(*this);
  GK_TRACE_M(Tools::TraceInfo3, TraceAdr(), this, name,
             "()" << "UserID:    " << userId << " UserName:  " << N(userName) << " IPAddress: " << address.AsString());
  if (userName.empty() || !collector) {
    GK_TRACE_M(Tools::TraceInfo3, TraceAdr(), this, name, "() failed, no destination given");
    return 1;
  }
  CMUserEntry user;
  // A record that another writer changed meanwhile is read once more; a second conflict fails the
  // message rather than spinning under the gatekeeper lock.
  for (int attempt = 0; attempt < 2 && user.IsNull(); ++attempt) {
    try {
      user = userId != 0 ? Cds().GetUsrID(userId, false) : Cds().GetUsrName(userName, false);
    } catch (const SConfigStore::CMSDBConcurrencyException& e) {
      GK_TRACE_M(Tools::TraceWarning, TraceAdr(), this, name, "() retrying, because: " << N(e.get_Message()));
    } catch (const SConfigStore::CMException& e) {
      GK_TRACE_M(Tools::TraceError, TraceAdr(), this, name, "() failed, " << Ex(e));
      return 1;
    }
  }
  if (user.IsNull()) {
    GK_TRACE_M(Tools::TraceInfo3, TraceAdr(), this, name, "() Failure");
    return 1;
  }
  const int id = user.get_UserID();
  std::string found;
  {
    SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Client, id, true));
    for (SDeviceImpl* device : devices.list) {
      if (device->GetDeviceType() == VkTCL::DeviceType::PCClient) {
        boost::wsmatch match;
        const std::wstring version = Tools::ToLowerW(device->GetVersion());
        int pendingType = 0, pendingId = 0;
        if (boost::regex_search(version, match, ClientVersionPattern(),
                                boost::match_default | boost::match_partial | boost::match_continuous) &&
            match[1].matched && ParseUserId(match[1].str()) > 5 && device->GetPendingAuth(pendingType, pendingId) == 0) {
          GK_TRACE_M(Tools::TraceInfo3, TraceAdr(), this, name,
                     "don't add device for" << " UserName:  " << N(userName) << " IPAddress: "
                                            << device->GetIPAddress().AsString()
                                            << " because VelkIt! >=v6 is not yet fully registered");
          continue;
        }
      }
      // A zero address means no restriction, so the devices of the user at all addresses qualify.
      if (address.GetRawAddress() != 0 && device->GetIPAddress().GetRawAddress() != address.GetRawAddress()) continue;
      // The collector owns one reference for each device in it. It is taken before the insert and
      // given back if the device was already there; such a device does not count as found either.
      VK_INCREF(device);
      if (!collector->insert(device).second) {
        VK_DECREF(device);
        continue;
      }
      found += ' ';
      found += Describe(device);
    }
  }
  if (found.empty()) {
    GK_TRACE_M(Tools::TraceInfo3, TraceAdr(), this, name, "() Failure");
    return 1;
  }
  GK_TRACE_M(Tools::TraceInfo3, TraceAdr(), this, name, "() Success" << found);
  return 0;
}

}  // namespace VkGk
