// What a script reads and writes of its call: numbers, names, the presentation mode, post-dial
// digits, the call type, the last recording and the caller's entry in the user's phone-call list.
// Every request answers at once and leaves the script's machine alone.
#include <sys/stat.h>

#include "PBXControl/CallHub.h"
#include "PBXControl/PhoneCallHandler.h"
#include "ScriptServerInternal.h"
#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "config/CDSManager.h"
#include "service_base/ResourceTexts.h"
#include "velklib/File.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

namespace {

constexpr size_t kMaxCallingName = 150;
constexpr size_t kMaxPostDialDigits = 80;

// The phone-call list's state codes as a script sees them, and back.
int ToScriptState(int listState) {
  switch (listState) {
    case 0: return 0;
    case 1: return 1;
    case 4: return 2;
    case 5: return 3;
    case 7: return 4;
    default: return -1;
  }
}

int ToListState(int scriptState) {
  static const int codes[] = {0, 1, 4, 5, 7};
  return scriptState >= 0 && scriptState <= 4 ? codes[scriptState] : 6;
}

const wchar_t* DeviceTypeText(VkTCL::SDevice* device) {
  if (!device) return L"unknown";
  switch (device->GetDeviceType()) {
    case 1: return L"COMClient";
    case 2: return L"H323Client";
    case 3: return L"Gateway";
    case 6: return L"Phone";
    case 7: return L"Link";
    case 9: return L"Conference";
    case 10: return device->IsMEMCompatibleSIP() ? L"MobileSIP" : L"SIPClient";
    case 11: return L"SIPLink";
    case 12: return L"SIPLinkNoReg";
    case 13: return L"PublicSIPLink";
    case 15: return L"SIPGateway";
    default: return L"unknown";
  }
}

const wchar_t* CallTypeText(int type) {
  static const wchar_t* const names[] = {L"Normal", L"Group", L"Direct", L"Supervisor", L"BusyInfoReq", L"Notification"};
  return type >= 0 && type <= 5 ? names[type] : L"unknown";
}

}  // namespace

// ---- the caller ----------------------------------------------------------------------------------

int SScriptServer::IntGetCallingNumReq(std::wstring& number, bool& restricted, bool preferDialTime) {
  constexpr const char* name = "SScrServer::IntGetCallingNumReq";
  SCR_TRACE(Tools::TraceInfo, name, "()");
  if (!callHub) return 1;
  VkTCL::SResolveAddressParams* record =
      preferDialTime && callHub->ScrDialTimeRecord() ? callHub->ScrDialTimeRecord() : callHub->ScrCurrentRecord();
  if (!record) return 1;
  const VkTCL::SAddressParams calling = record->GetSrvCallingAddr();
  if (calling.GetAddressType() == VkTCL::AddressTypes::Special) {
    number = calling.GetAddress();
    restricted = false;
    return 0;
  }
  VkTCL::SDevice* converter = callHub->ScrDevice();
  if (!converter) converter = callHub->ScrFirstResolvedDevice();
  int entityType = 0, entityId = 0;
  if (VkTCL::SDevice* callingDevice = record->GetCallingDevice()) callingDevice->GetEntity(entityType, entityId);
  if (!converter) return 1;
  VkTCL::SAddressParams converted = calling;
  if (converter->ConvertNumber(converted, calling, 2, std::wstring(), ScriptTraceId()) != 0) {
    SCR_TRACE(Tools::TraceWarning, name, "() Number conversion failed, continue with unconverted address");
    converted = calling;
  }
  number = converted.GetAddress();
  restricted = converted.IsPresRestricted();
  // An internal caller's number is always shown to the script unless internal numbers are suppressed.
  if (!callHub->ScrSuppressInternalNumbers() && entityType == VkTCL::EntityTypes::Client) restricted = false;
  return 0;
}

std::wstring SScriptServer::IntGetCallingName() {
  constexpr const char* name = "SScrServer::IntGetCallingName";
  SCR_TRACE(Tools::TraceInfo, name, "()");
  VkTCL::STclCall* orig = OrigLeg();
  if (!orig) {
    SCR_TRACE(Tools::TraceError, name, "() failed, no originator");
    return std::wstring();
  }
  std::wstring result;
  if (!(callHub->ScrSuppressInternalNumbers() && callHub->ScrSuppressNames())) {
    VkTCL::SAddressParams own;
    orig->GetOwnAddress(own);
    if (!own.IsPresRestricted()) {
      result = own.GetName();
      VkTCL::SResolveAddressParams* record = callHub->ScrCurrentRecord();
      if (result.empty() && record && !record->GetSrvCallingAddr().IsPresRestricted())
        result = record->GetSrvCallingAddr().GetName();
      if (result.empty()) {
        int type = 0, id = 0;
        VkTCL::SDevice* device = orig->GetDevice();
        CDS::SCDSManager* store = PBXServices().configCache;
        if (device && device->GetEntity(type, id) == 0 && type == VkTCL::EntityTypes::Client && id > 0 && store)
          result = store->GetUsrNameByID(id, false);
      }
      if (result.empty()) {
        SScriptCDRView cdr;
        std::wstring number;
        bool restricted = false;
        if (callHub->ScrFindCDR(false, cdr) && IntGetCallingNumReq(number, restricted, false) == 0 &&
            cdr.origNumber == number)
          result = cdr.origName;
      }
    }
  }
  if (!result.empty())
    SCR_TRACE(Tools::TraceInfo, name, "() returning " << result);
  else
    SCR_TRACE(Tools::TraceWarning, name, "() No calling party name available.");
  return result;
}

int SScriptServer::GetCallingNumReq() {
  constexpr const char* name = "SScrServer::GetCallingNumReq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  std::wstring number;
  bool restricted = false;
  if (IntGetCallingNumReq(number, restricted, false) != 0) {
    SCR_TRACE(Tools::TraceWarning, name, "() failed");
    return 1;
  }
  const std::wstring shown = restricted ? std::wstring() : number;
  Confirm([&](SScriptHostItf& h) { return h.GetCallingNumConf(shown); });
  SCR_TRACE(Tools::TraceInfo, name, "() returning " << number);
  return 0;
}

int SScriptServer::CallGetCallingNameReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  const std::wstring callingName = IntGetCallingName();
  Confirm([&](SScriptHostItf& h) { return h.GetCallingNameConf(callingName); });
  return 0;
}

int SScriptServer::SetCallingNumReq(const std::wstring& number) {
  constexpr const char* name = "SScrServer::SetCallingNumReq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, name, "(" << number << ")");
  const std::wstring clean = StripWhitespace(number, false);
  VkTCL::STclCall* orig = OrigLeg();
  if (!orig) {
    SCR_TRACE(Tools::TraceError, name, "() failed, no originator");
    return 1;
  }
  VkTCL::SAddressParams address(clean, true);
  address.SetPresRestricted(false);
  address.SetName(IntGetCallingName());
  orig->SetOwnAddress(&address);
  VkTCL::SResolveAddressParams* dial = callHub->ScrDialTimeRecord();
  if (dial && orig->GetDevice() && dial->GetCallingDevice() == orig->GetDevice()) {
    dial->SetCallingAddress(address);
    VkTCL::SAddressParams server = dial->GetSrvCallingAddr();
    server.SetAddress(clean);
    server.SetPresRestricted(false);
    dial->SetSrvCallingAddr(server);
  }
  callHub->ScrUpdatePhoneCall(callHub->ScrUserId(), address, false);
  Confirm([](SScriptHostItf& h) { return h.SetCallingNumConf(); });
  return 0;
}

int SScriptServer::SetCallingName(const std::wstring& callingName) {
  constexpr const char* name = "SScrServer::SetCallingName";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, name, "(" << callingName << ")");
  std::wstring clean = StripWhitespace(callingName, true);
  if (clean.size() > kMaxCallingName) {
    SCR_TRACE(Tools::TraceWarning, name, "() max name length (150) exceeded. Cutting it.");
    clean.resize(kMaxCallingName);
  }
  VkTCL::STclCall* orig = OrigLeg();
  if (!orig) {
    SCR_TRACE(Tools::TraceError, name, "() failed, no originator");
    return 1;
  }
  VkTCL::SAddressParams own;
  orig->GetOwnAddress(own);
  own.SetName(clean);
  own.SetPresRestricted(false);
  orig->SetOwnAddress(&own);
  VkTCL::SResolveAddressParams* dial = callHub->ScrDialTimeRecord();
  if (dial && orig->GetDevice() && dial->GetCallingDevice() == orig->GetDevice()) {
    dial->SetCallingAddress(own);
    VkTCL::SAddressParams server = dial->GetSrvCallingAddr();
    server.SetName(clean);
    server.SetPresRestricted(false);
    dial->SetSrvCallingAddr(server);
  }
  callHub->ScrUpdatePhoneCall(callHub->ScrUserId(), own, true);
  callHub->ScrSetCDROrigName(clean);
  Confirm([](SScriptHostItf& h) { return h.SetCallingNameConf(); });
  return 0;
}

int SScriptServer::SetCLIMode(int mode) {
  constexpr const char* name = "SScrServer::SetCLIMode";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  unsigned m = static_cast<unsigned>(mode);
  std::ostringstream text;
  WriteCLIMode(text, m);
  if (m > 3) {
    SCR_TRACE(Tools::TraceError, name, "(" << text.str() << ") mode out of range -> use default instead!");
    m = 1;
  } else {
    SCR_TRACE(Tools::TraceInfo, name, "(" << text.str() << ") set a new CLI mode");
  }
  callHub->ScrSetCLIMode(static_cast<int>(m));
  Confirm([](SScriptHostItf& h) { return h.SetCLIModeConf(); });
  return 0;
}

// ---- called and dialled numbers --------------------------------------------------------------------

int SScriptServer::CallGetCalledNumReq(bool canonical) {
  constexpr const char* name = "SScrServer::CallGetCalledNumReq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  VkTCL::SResolveAddressParams* dial = callHub->ScrDialTimeRecord();
  if (!dial) return 1;
  std::wstring number;
  if (!canonical) {
    VkTCL::SDevice* device = dial->GetCallingDevice();
    if (device && !device->IsMEMDevice()) {
      SCR_TRACE(Tools::TraceInfo, name, "() Calling device: " << static_cast<const void*>(device));
      number = dial->GetSrvCalledAddrInt().GetAddress();
    }
  }
  if (number.empty()) number = dial->GetSrvCalledAddr().GetAddress();
  SCR_TRACE(Tools::TraceInfo, name, "() returning " << number);
  Confirm([&](SScriptHostItf& h) { return h.CallGetCalledNumConf(number); });
  return 0;
}

int SScriptServer::CallGetDialedNumReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  VkTCL::SResolveAddressParams* dial = callHub->ScrDialTimeRecord();
  if (!dial) return 1;
  std::wstring number = dial->GetSrvCalledAddrInt().GetAddress();
  if (number.empty()) number = dial->GetSrvCalledAddr().GetAddress();
  number += dial->GetAdditionalDigits();
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGetDialedNumReq", "() returning " << number);
  Confirm([&](SScriptHostItf& h) { return h.CallGetDialedNumConf(number); });
  return 0;
}

int SScriptServer::CallPostDialDigitsReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  VkTCL::SResolveAddressParams* dial = callHub->ScrDialTimeRecord();
  if (!dial) return 1;
  const std::wstring digitsAfter = dial->GetAdditionalDigits();
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallPostDialDigitsReq", "() returning " << digitsAfter);
  Confirm([&](SScriptHostItf& h) { return h.CallPostDialDigitsConf(digitsAfter); });
  return 0;
}

int SScriptServer::SetPostDialingDigits(const std::wstring& text) {
  constexpr const char* name = "SScrServer::SetPostDialingDigits";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, name, "(" << text << ")");
  std::wstring clean = StripWhitespace(text, true);
  if (clean.size() > kMaxPostDialDigits) {
    SCR_TRACE(Tools::TraceWarning, name, "() max name length exceeded. Cutting it.");
    clean.resize(kMaxPostDialDigits);
  }
  VkTCL::SResolveAddressParams* dial = callHub->ScrDialTimeRecord();
  if (!dial) {
    SCR_TRACE(Tools::TraceError, name, "() failed");
    return 1;
  }
  dial->SetAdditionalDigits(clean);
  if (VkTCL::SResolveAddressParams* current = callHub->ScrCurrentRecord()) current->SetAdditionalDigits(clean);
  Confirm([](SScriptHostItf& h) { return h.SetPostDialingDigitsConf(); });
  return 0;
}

int SScriptServer::CallIsInternalReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  VkTCL::SResolveAddressParams* dial = callHub->ScrDialTimeRecord();
  VkTCL::STclCall* orig = OrigLeg();
  if (!dial || !orig || !orig->GetDevice()) return 1;
  const VkTCL::SAddressParams& calling = dial->GetSrvCallingAddr();
  const int type = calling.GetAddressType();
  const bool internal =
      !calling.IsEmpty() && type != VkTCL::AddressTypes::Canonical && type != VkTCL::AddressTypes::URI;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallIsInternalReq",
            "() -> " << (internal ? "call IS internal" : "call is NOT internal"));
  Confirm([&](SScriptHostItf& h) { return h.CallIsInternalConf(internal ? 1 : 0); });
  return 0;
}

// ---- the last recording ----------------------------------------------------------------------------

int SScriptServer::CallGLastRecMsg() {
  constexpr const char* name = "SScrServer::CallGLastRecMsg";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  std::wstring answer;
  if (!lastRecMsgCopy.empty()) {
    answer = lastRecMsgCopy;
  } else if (!lastRecMsg.empty()) {
    struct stat st {};
    size_t cut = lastRecMsg.rfind(L'\\');
    if (cut == std::wstring::npos) cut = lastRecMsg.rfind(L'/');
    if (::stat(Tools::WideToUtf8(lastRecMsg).c_str(), &st) == 0 && cut != std::wstring::npos) {
      // The script gets a copy of its own: the recording itself may still be mailed or replaced.
      std::wstring prefix = Srv::Res::LastRecordedMessagePrefix.empty() ? std::wstring(L"LastRecording")
                                                                        : Srv::Res::LastRecordedMessagePrefix;
      const std::wstring copy =
          lastRecMsg.substr(0, cut + 1) + prefix + std::to_wstring(ScriptTraceId()) +
          Tools::Utf8ToWide(Tools::STime::FromSeconds(st.st_mtime).Format("_yyyyMMddhhmmss")) + L".wav";
      if (Tools::SFile::Copy(lastRecMsg, copy, false)) {
        lastRecMsgCopy = copy;
        answer = copy;
      }
    }
  }
  SCR_TRACE(Tools::TraceInfo, name,
            "() last record file: " << (lastRecMsgCopy.empty() ? std::wstring(L"<not available>") : lastRecMsgCopy));
  Confirm([&](SScriptHostItf& h) { return h.CallGLastRecMsgConf(answer); });
  return 0;
}

int SScriptServer::CallGLastRecMsgLen() {
  SScriptLock lock(ScriptLockStore());
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGLastRecMsgLen", "() returning " << lastRecMsgLength);
  Confirm([&](SScriptHostItf& h) { return h.CallGLastRecMsgLenConf(lastRecMsgLength); });
  return 0;
}

// ---- call id, connected party, calling device, type -----------------------------------------------

int SScriptServer::GetCallIdReq() {
  constexpr const char* name = "SScrServer::GetCallIdReq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, name, "()");
  const uint32_t id = callHub->ScrCDRCallId();
  if (id == 0) SCR_TRACE(Tools::TraceError, name, "() failed, returning 0");
  Confirm([&](SScriptHostItf& h) { return h.GetCallIdConf(static_cast<int>(id)); });
  return 0;
}

int SScriptServer::CallGetConnNumReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SScriptCDRView cdr;
  // Kept when the record is gone: the script still reads the last connected party.
  if (callHub->ScrFindCDR(false, cdr) && cdr.state == 2 && cdr.destNumber != connectedNumber)
    connectedNumber = cdr.destNumber;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGetConnNumReq", "() returning " << connectedNumber);
  Confirm([&](SScriptHostItf& h) { return h.CallGetConnNumConf(connectedNumber); });
  return 0;
}

int SScriptServer::CallGetConnNameReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SScriptCDRView cdr;
  if (callHub->ScrFindCDR(false, cdr) && cdr.state == 2 && cdr.destName != connectedName) connectedName = cdr.destName;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGetConnNameReq", "() returning " << connectedName);
  Confirm([&](SScriptHostItf& h) { return h.CallGetConnNameConf(connectedName); });
  return 0;
}

int SScriptServer::CallGetCallingDNReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SScriptCDRView cdr;
  const std::wstring device = callHub->ScrFindCDR(true, cdr) ? cdr.origDevice : std::wstring();
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGetCallingDNReq", "() returning " << device);
  Confirm([&](SScriptHostItf& h) { return h.CallGetCallingDNConf(device); });
  return 0;
}

int SScriptServer::CallGetDeflAdrReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  const std::wstring address = callHub->ScrDeflectionAddress();
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGetDeflAdrReq", "() returning " << address);
  Confirm([&](SScriptHostItf& h) { return h.CallGetDeflAdrConf(address); });
  return 0;
}

int SScriptServer::CallGetCallingDTReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGetCallingDTReq", "()");
  VkTCL::STclCall* orig = OrigLeg();
  const std::wstring type = DeviceTypeText(orig ? orig->GetDevice() : nullptr);
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGetCallingDTReq", "() returning " << type);
  Confirm([&](SScriptHostItf& h) { return h.CallGetCallingDTConf(type); });
  return 0;
}

int SScriptServer::CallGetCallTypeReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallGetCallTypeReq", "()");
  const std::wstring type = CallTypeText(callHub->ScrCallType());
  Confirm([&](SScriptHostItf& h) { return h.CallGetCallTypeConf(type); });
  return 0;
}

int SScriptServer::CallSetCallTypeReq(const std::wstring& callType) {
  constexpr const char* name = "SScrServer::CallSetCallTypeReq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, name, "()");
  Tools::SWString text(callType);
  text.Trim();
  const int type = Tools::ToLowerW(text) == L"direct" ? VkTCL::CallTypes::Direct : VkTCL::CallTypes::Normal;
  callHub->ScrSetCallType(type);
  Confirm([](SScriptHostItf& h) { return h.CallSetCallTypeConf(1); });
  std::ostringstream written;
  VkTCL::WriteCallType(written, type);
  SCR_TRACE(Tools::TraceInfo, name, "() set calltype to " << written.str());
  return 0;
}

int SScriptServer::CallIsOrigDiscRq() {
  SScriptLock lock(ScriptLockStore());
  if (!HasHubAndMachine()) return 1;
  const bool gone = callHub->ScrOriginatorDisconnected();
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallIsOrigDiscRq", "() returning " << gone);
  Confirm([&](SScriptHostItf& h) { return h.CallIsOrigDiscConf(gone ? 1 : 0); });
  return 0;
}

int SScriptServer::UserIsLoggedInReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  const int user = callHub->ScrUserId();
  VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
  const bool loggedIn = gk && user != 0 && gk->IsUserLoggedIn(user, nullptr, false);
  SCR_TRACE(Tools::TraceInfo, "SScrServer::UserIsLoggedInReq",
            "() user ID " << user << (loggedIn ? " is logged in" : "NO logged in"));
  Confirm([&](SScriptHostItf& h) { return h.UserIsLoggedInConf(loggedIn); });
  return 0;
}

// ---- the phone-call list entry ----------------------------------------------------------------------

int SScriptServer::CallGetPCEReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SPhoneCallInfo info;
  if (SPBXPhoneCall* entry = callHub->ScrPhoneCall(callHub->ScrUserId())) {
    info.id = entry->callId;
    info.number = entry->callingNumber;
    info.name = entry->callingName;
    info.dateTime = entry->time;
    info.state = ToScriptState(entry->state);
    info.cbState = -1;
    SCR_TRACE(Tools::TraceInfo, "SScriptServer::CallGetPCEReq", "() returning " << info);
  } else {
    info.dateTime = Tools::STime::FromSeconds(-1);
  }
  Confirm([&](SScriptHostItf& h) { return h.CallGetPCEConf(info); });
  return 0;
}

int SScriptServer::CallSetPCEReq(const SPhoneCallInfo& record) {
  constexpr const char* name = "SScriptServer::CallSetPCEReq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  int requester = 0;
  VkTCL::STclCall* orig = OrigLeg();
  if (VkTCL::SDevice* device = orig ? orig->GetDevice() : nullptr) {
    int type = 0, id = 0;
    if (device->GetEntity(type, id) == 0) requester = id;
  }
  if (requester == 0) SCR_TRACE(Tools::TraceWarning, name, "() CBReq not possible, requesting user not found");
  SPBXPhoneCall* entry = callHub->ScrPhoneCall(callHub->ScrUserId());
  if (!entry) {
    SCR_TRACE(Tools::TraceWarning, name, "() could not update phonecall, not found");
  } else if (entry->callId != record.id) {
    SCR_TRACE(Tools::TraceWarning, name, "() could not update phonecall, id mismatch");
  } else {
    entry->callingName = record.name;
    entry->callingNumber = record.number;
    entry->ChangeState(ToListState(record.state));
    if (requester != 0 && record.cbState >= 0 && record.cbState <= 2) entry->SetCallbackInfo(record.cbState, requester);
    SCR_TRACE(Tools::TraceInfo, name, "() updated PCLE " << record);
  }
  Confirm([](SScriptHostItf& h) { return h.CallSetPCEConf(); });
  return 0;
}

int SScriptServer::CallDelPCEReq() {
  constexpr const char* name = "SScriptServer::CallDelPCEReq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  const int user = callHub->ScrUserId();
  int result = PBXRes::Failure;
  if (callHub->ScrPhoneCall(user)) {
    callHub->ScrDelPhoneCalls(user);
    SCR_TRACE(Tools::TraceInfo, name, "() deleted phone call list entry");
    result = PBXRes::Success;
  } else {
    SCR_TRACE(Tools::TraceWarning, name, "() could not delete phonecall, not found");
  }
  Confirm([&](SScriptHostItf& h) { return h.CallDelPCEConf(result); });
  return 0;
}

}  // namespace PBXCtl
