#include "service/DefaultSettings.h"

#include <cerrno>

#include "service/Console.h"
#include "VkTCL/SettingNames.h"
#include "service/SettingNames.h"

namespace Srv {

namespace Plat = Tools::Plat;

std::vector<SDefaultSetting> DefaultSettings(const std::string& company) {
  // The key that the administrators' descriptor reads once the process object names the company.
  const std::wstring options = L"Software\\" + Plat::Utf8ToWide(company) + L"\\General\\CurrentVersion\\Options";
  return {
      {Plat::Hive::Machine, options,
       Plat::MakeStringValue(Plat::Utf8ToWide(VkTCL::Setting::AdminCom::AdminGroupSID), L"S-1-5-32-544")},
  };
}

HRESULT WriteDefaultSettings(const std::string& company, std::string& failure) {
  for (const SDefaultSetting& setting : DefaultSettings(company)) {
    Plat::RegValue present;
    if (Plat::GetValue(setting.hive, setting.key, setting.value.name, present)) continue;
    errno = 0;
    if (Plat::SetValue(setting.hive, setting.key, setting.value)) continue;
    const HRESULT hr = Com::HResultFromErrno(errno ? errno : EIO);
    failure = Console::HiveFailureText(Plat::HiveFilePath(setting.hive), Plat::GetHiveProblems(setting.hive), hr);
    return hr;
  }
  return S_OK;
}

}  // namespace Srv
