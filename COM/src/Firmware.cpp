#include "COM/Firmware.h"

#include "COM/ClPBX.h"
#include "com/AccessCheck.h"
#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;
using SConfigStore::SFirmware::CMFirmwareEntry;

namespace CUE {

HRESULT GenericCopy<SClFirmwareEntry, CMFirmwareEntry>::Copy(SClFirmwareEntry& record, const CMFirmwareEntry& entry,
                                                             int32_t) {
  record.m_PhoneID = SysAllocString(entry.get_PhoneID().c_str());
  record.m_FirmwareFile = SysAllocString(entry.get_FirmwareFile().c_str());
  record.m_FirmwareVersion = SysAllocString(entry.get_FirmwareVersion().c_str());
  record.m_bEnabled = !entry.get_IsEnabledNull() && entry.get_Enabled() ? 1 : 0;
  if (!record.m_PhoneID || !record.m_FirmwareFile || !record.m_FirmwareVersion) {
    Clear(record);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void GenericCopy<SClFirmwareEntry, CMFirmwareEntry>::Clear(SClFirmwareEntry& record) {
  SysFreeString(record.m_PhoneID);
  SysFreeString(record.m_FirmwareFile);
  SysFreeString(record.m_FirmwareVersion);
  record.m_PhoneID = record.m_FirmwareFile = record.m_FirmwareVersion = nullptr;
}

}  // namespace CUE

namespace AdminCom {

namespace {

CDS::SCDSManager& Cache() {
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) Com::IssueError(E_FAIL);
  return *cache;
}

// Overwrites a password's characters before the text is dropped.
void Wipe(std::wstring& text) {
  for (wchar_t& c : text) c = L'\0';
  text.clear();
}

BSTR NewText(const std::wstring& text) {
  BSTR b = SysAllocString(text.c_str());
  if (!b) Com::IssueError(E_OUTOFMEMORY);
  return b;
}

}  // namespace

SFirmwareSettings ReadFirmwareSettings(const SConfigStore::CMGlobalConfigEntry& config) {
  SFirmwareSettings s;
  if (!config.get_IsFirmwareUpdateEnabledNull()) s.enabled = config.get_FirmwareUpdateEnabled() ? 1 : 0;
  const bool serverSet = !config.get_IsFTPServerNameNull() && !config.get_FTPServerName().empty();
  const bool userSet = !config.get_IsFTPUserNameNull() && !config.get_FTPUserName().empty();
  std::wstring stored = config.get_IsFTPPasswordNull() ? std::wstring() : config.get_FTPPasswordDecrypted();
  if (serverSet || userSet || !stored.empty()) {
    if ((s.hasServer = !config.get_IsFTPServerNameNull())) s.server = config.get_FTPServerName();
    if ((s.hasUser = !config.get_IsFTPUserNameNull())) s.user = config.get_FTPUserName();
    if ((s.hasPassword = !config.get_IsFTPPasswordNull())) s.password.swap(stored);
    if ((s.hasPath = !config.get_IsFTPFirmwarePathNull())) s.path = config.get_FTPFirmwarePath();
    Wipe(stored);
    return s;
  }
  // The local defaults; the password is a plain secret of the local settings, which only the
  // server's account reads.
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  s.hasServer = s.hasUser = s.hasPassword = s.hasPath = true;
  s.server = Tools::Utf8ToWide(options.GetStringWithDefault(kFwUpdDefaultServer, ""));
  s.user = Tools::Utf8ToWide(options.GetStringWithDefault(kFwUpdDefaultUser, ""));
  std::string password = options.GetStringWithDefault(kFwUpdDefaultPwd, "");
  s.password = Tools::Utf8ToWide(password);
  for (char& c : password) c = '\0';
  s.path = Tools::Utf8ToWide(options.GetStringWithDefault(kFwUpdDefaultPath, ""));
  return s;
}

bool CallerIsPhoneController() {
  const Com::SCallContext* call = Com::SCallContext::Current();
  if (!call) return true;  // the server itself
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  Com::SSid group;
  if (!Com::SSid::Parse(options.GetStringWithDefault("PhoneControllerGroupSID", ""), group)) return false;
  return Com::CallerHoldsSid(call->GetCaller(), group, Com::GetIdentityPolicy());
}

bool RequireFirmwareReader() {
  if (CallerIsPhoneController()) return true;
  RequireAdmin();
  return false;
}

std::wstring MaskedPassword(const std::wstring& password) { return std::wstring(password.size(), L'*'); }

namespace {

// The settings in force into a caller's record (cleared first): the fields both records share, the
// password in clear or masked. The settings come back without their password.
template <class Record>
SFirmwareSettings ReadInto(Record* attributes, bool clearPassword) {
  const SConfigStore::CMGlobalConfigEntry config = Cache().GetGlbCfg(true);
  if (!attributes) Com::IssueError(E_POINTER);
  *attributes = Record{};
  SFirmwareSettings s = ReadFirmwareSettings(config);
  attributes->m_bEnabled = s.enabled;
  if (s.hasServer) attributes->m_ServerName = NewText(s.server);
  if (s.hasUser) attributes->m_UserName = NewText(s.user);
  if (s.hasPassword) attributes->m_Password = NewText(clearPassword ? s.password : MaskedPassword(s.password));
  Wipe(s.password);
  return s;
}

}  // namespace

}  // namespace AdminCom

// ---- the server object's firmware methods ----------------------------------------------------------

HRESULT SClPBX::GetFwUpdAttribs(SClFwUpdAttribs* attributes) {
  // The method traces under the name of its retired counterpart.
  static const char* const kName = "SClPBX::SetFwUpdAttribs";
  COMAPI_TRACE(Tools::TraceInfo2, this, kName, "()");
  try {
    AdminCom::ReadInto(attributes, AdminCom::RequireFirmwareReader());
    return S_OK;
  } catch (const _com_error& e) {
    return AdminCom::HandleComError(this, kName, e);
  } catch (...) {
    // A store exception as well: the server's fault.
    return AdminCom::HandleUnexpected(this, kName);
  }
}

HRESULT SClPBX::FirmwareUpdateAvailable(int32_t* available) {
  static const char* const kName = "SClPBX::FirmwareUpdateAvailable";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (!IsAdmin(true)) Com::IssueError(E_ACCESSDENIED);
    if (!available) Com::IssueError(E_POINTER);
    Tools::SConfig options(Tools::SConfig::SourceRegistry);
    int value = options.GetNumValue(AdminCom::kFwUpdEnabled, -1);
    if (value == -1) value = 0;
    *available = value > 0 ? 1 : 0;
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() bAvailable=" << *available);
    return S_OK;
  });
}

HRESULT SClPBX::GetFirmwareUpdConfig(REFIID riid, void** out) {
  static const char* const kName = "SClPBX::GetFirmwareUpdConfig";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (riid != ICl5FirmwareUpdConfig::Iid && riid != IClEnumFirmware::Iid) Com::IssueError(E_INVALIDARG);
    if (!out) Com::IssueError(E_POINTER);
    Com::CheckHr(SClFirmwareEnum::SClFirmwareUpdConfig::Create(riid, out));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

// ---- the firmware configuration object -------------------------------------------------------------

namespace SClFirmwareEnum {

HRESULT SClFirmwareUpdConfig::GetAttr(SClFirmwareUpdAttributes* attributes) {
  static const char* const kName = "SClFirmwareUpdCfg::GetAttr";
  COMAPI_TRACE(Tools::TraceInfo2, this, kName, "()");
  try {
    const AdminCom::SFirmwareSettings s = AdminCom::ReadInto(attributes, AdminCom::RequireFirmwareReader());
    if (s.hasPath) attributes->m_FirmwarePath = AdminCom::NewText(s.path);
    return S_OK;
  } catch (const _com_error& e) {
    return AdminCom::HandleComError(this, kName, e);
  } catch (...) {
    // A store exception as well: the server's fault.
    return AdminCom::HandleUnexpected(this, kName);
  }
}

HRESULT SClFirmwareUpdConfig::Delete() {
  TraceHResult(this, AdminCom::TraceModule(), "SClFirmwareUpdCfg::Delete", E_NOTIMPL);
  return E_NOTIMPL;
}

HRESULT SClFirmwareUpdConfig::Create(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A firmware enumeration of the object's own: the store cache's shared one keeps its cursor.
  SConfigStore::SFirmware::CMFirmwareEnum files = AdminCom::Cache().GetLibManager().GetFirmwareEnum();
  files.ExecuteFilterAll(SConfigStore::CMOrderByList());
  Com::SComPtr<SClFirmwareUpdConfig> object = Com::MakeObject<SClFirmwareUpdConfig>();
  if (!object) {
    files.FreeForReuse();
    return E_OUTOFMEMORY;
  }
  object->Init(nullptr, files);
  return object->QueryInterface(iid, out);
}

}  // namespace SClFirmwareEnum
