#include "service/ComSecurity.h"

#include <new>
#include <vector>

#include "com/AccessCheck.h"
#include "com/Accounts.h"
#include "seam/AdminSeam.h"
#include "service/ServiceModule.h"
#include "service/SettingNames.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace Srv {

namespace {

unsigned ServiceModule() { return Tools::TraceRegisterModule(TraceTag::Service, TraceTag::DefaultLevel); }

constexpr size_t kAdminGroupSidRoom = 50;  // characters, the terminating zero included

std::string Narrow(const std::wstring& text) { return Tools::Plat::WideToUtf8(text); }

// The stored "sd" blob: true with the bytes when the value exists (maybe empty).
bool ReadStoredDescriptor(std::vector<uint8_t>& blob) {
  Tools::SConfig config(Tools::SConfig::SourceRegistry);
  unsigned size = 0;
  if (config.GetBinary(Setting::Service::SecurityDescriptor, nullptr, &size)) {
    blob.clear();
    return true;  // present and empty
  }
  if (size == 0) return false;
  blob.resize(size);
  if (!config.GetBinary(Setting::Service::SecurityDescriptor, blob.data(), &size)) return false;
  blob.resize(size);
  return true;
}

}  // namespace

HRESULT GetSecurityDescriptor(Com::SSecurityDescriptor** descriptor) {
  if (!descriptor) return E_POINTER;
  *descriptor = nullptr;
  std::vector<uint8_t> blob;
  if (ReadStoredDescriptor(blob)) {
    Com::SSecurityDescriptor stored;
    std::string reason;
    if (Com::SSecurityDescriptor::Parse(blob, stored, &reason)) {
      *descriptor = new Com::SSecurityDescriptor(std::move(stored));
      return S_OK;
    }
    VK_TRACE(Tools::TraceError, ServiceModule(), nullptr, 0, "GetSecurityDescriptor",
             "() stored security descriptor \"" << Setting::Service::SecurityDescriptor << "\" refused: " << reason);
  }
  *descriptor = new Com::SSecurityDescriptor(Com::DefaultAccessDescriptor());
  // No stored descriptor is the normal case of a new installation: nothing is wrong.
  VK_TRACE(Tools::TraceInfo, ServiceModule(), nullptr, 0, "GetSecurityDescriptor",
           "missing security descriptor, using default (authenticated users, the administrators and the server's account may call)");
  return S_OK;
}

std::wstring AdminOptionsKey() {
  std::string company;
  if (Tools::SProcess* process = Tools::SProcess::Instance()) company = process->GetCompanyName();
  if (company.empty()) company = "VelkLib";  // as the local settings name it without a process object
  return L"Software\\" + Tools::Plat::Utf8ToWide(company) + L"\\General\\CurrentVersion\\Options";
}

long ReadAdminGroupSid(std::wstring& sid, bool& keyFound) {
  const std::wstring key = AdminOptionsKey();
  keyFound = Tools::Plat::KeyExists(Tools::Plat::Hive::Machine, key);
  if (!keyFound) return ERROR_FILE_NOT_FOUND;
  Tools::Plat::RegValue value;
  std::wstring text;
  if (!Tools::Plat::GetValue(Tools::Plat::Hive::Machine, key,
                             Tools::Plat::Utf8ToWide(VkTCL::Setting::AdminCom::AdminGroupSID), value) ||
      !Tools::Plat::GetValueText(value, text))
    return ERROR_FILE_NOT_FOUND;
  if (text.size() >= kAdminGroupSidRoom) return ERROR_MORE_DATA;
  sid = text;
  return ERROR_SUCCESS;
}

HRESULT GetAdminSecurityDescriptor(Com::SSecurityDescriptor** descriptor) {
  static const char* const kName = "GetAdminSecurityDescriptor";
  if (!descriptor) return E_POINTER;
  *descriptor = nullptr;
  const std::string key = Narrow(AdminOptionsKey());
  std::wstring sidText;
  bool keyFound = false;
  long error = ReadAdminGroupSid(sidText, keyFound);
  if (!keyFound) {
    VK_TRACE(Tools::TraceError, ServiceModule(), nullptr, 0, kName, "() Could not open HKLM\\" << key << "for reading");
    return HRESULT_FROM_WIN32(error);
  }
  if (error != ERROR_SUCCESS) {
    VK_TRACE(Tools::TraceError, ServiceModule(), nullptr, 0, kName,
             "() Could not read HKLM\\" << key << "\\" << VkTCL::Setting::AdminCom::AdminGroupSID << " for reading");
    return HRESULT_FROM_WIN32(error);
  }
  Com::SSid adminGroup;
  error = Com::ConvertStringSidToSid(sidText, adminGroup);
  if (error != ERROR_SUCCESS) {
    VK_TRACE(Tools::TraceInfo3, ServiceModule(), nullptr, 0, kName,
             "() AdminGroupSID " << Narrow(sidText) << " invalid: " << Com::GetErrorText(HRESULT_FROM_WIN32(error)));
    return HRESULT_FROM_WIN32(error);
  }
  Com::SSecurityDescriptor sd;
  sd.owner = Com::SidBuiltinAdministrators();
  sd.group = Com::SidBuiltinAdministrators();
  sd.SetDacl({});
  sd.AddAllowed(adminGroup, Com::COM_RIGHTS_EXECUTE);
  sd.AddAllowed(Com::SidBuiltinAdministrators(), Com::COM_RIGHTS_EXECUTE);
  sd.AddAllowed(Com::SidNetworkService(), Com::COM_RIGHTS_EXECUTE);

  // The self-relative form is what the caller keeps; it must read back as a descriptor.
  const std::vector<uint8_t> blob = sd.Serialize();
  auto* stored = new (std::nothrow) Com::SSecurityDescriptor;
  if (!stored) return E_OUTOFMEMORY;
  std::string reason;
  if (!Com::SSecurityDescriptor::Parse(blob, *stored, &reason)) {
    delete stored;
    VK_TRACE(Tools::TraceInfo3, ServiceModule(), nullptr, 0, kName, "() Could not store adminSD: " << reason);
    return HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR);
  }
  *descriptor = stored;
  return S_OK;
}

bool StoreSecurityDescriptor(const Com::SSecurityDescriptor* descriptor, const std::string& valueName) {
  if (!descriptor || !descriptor->IsValid()) return false;
  const std::vector<uint8_t> blob = descriptor->Serialize();
  if (blob.empty()) return false;
  Tools::SConfig config(Tools::SConfig::SourceMachine);
  return config.SetBinary(valueName, blob.data(), static_cast<int>(blob.size()));
}

bool FreeSecurityDescriptor(Com::SSecurityDescriptor* descriptor) {
  if (!descriptor || !descriptor->IsValid()) return false;
  delete descriptor;
  return true;
}

HRESULT LookupAccountBySid(const std::wstring& systemName, const Com::SSid& sid, std::wstring& account) {
  std::wstring name, domain;
  const long error = Com::LookupAccountSid(systemName, sid, name, domain);
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  account = domain.empty() ? name : domain + L"\\" + name;
  return S_OK;
}

HRESULT LookupAccountBySidString(const std::wstring& systemName, const std::wstring& sidText, std::wstring& account) {
  Com::SSid sid;
  const long error = Com::ConvertStringSidToSid(sidText, sid);
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  return LookupAccountBySid(systemName, sid, account);
}

void RegisterAdminServices(CServiceModule& module) {
  CServiceModule* m = &module;
  SAdminServices services;
  services.isStopping = [m] { return m->IsStopping(); };
  services.getAdminDescriptor = [m](Com::SSecurityDescriptor& out) { return m->CopyAdminSecurityDescriptor(out); };
  services.buildAdminDescriptor = [](Com::SSecurityDescriptor& out) {
    Com::SSecurityDescriptor* built = nullptr;
    HRESULT hr = GetAdminSecurityDescriptor(&built);
    if (SUCCEEDED(hr) && built) out = *built;
    FreeSecurityDescriptor(built);
    return hr;
  };
  services.installAdminDescriptor = [m](const Com::SSecurityDescriptor& sd) {
    if (!StoreSecurityDescriptor(&sd, Setting::Service::AdminSecurityDescriptor)) return false;
    auto* installed = new (std::nothrow) Com::SSecurityDescriptor(sd);
    if (!installed) return false;
    m->SetAdminSecurityDescriptor(installed);
    return true;
  };
  Srv::RegisterAdminServices(std::move(services));
}

}  // namespace Srv
