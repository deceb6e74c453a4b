#include "com/Registration.h"

#include <cerrno>

#include "velklib/Hive.h"

namespace Plat = Tools::Plat;

namespace Com {

namespace {

constexpr Plat::Hive kClasses = Plat::Hive::Classes;

HRESULT LastHiveError() { return HResultFromErrno(errno ? errno : EIO); }

HRESULT SetText(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
  errno = 0;
  return Plat::SetValue(kClasses, path, Plat::MakeStringValue(name, text)) ? S_OK : LastHiveError();
}

// A ForceRemove key: gone with everything below it; a key that was not there is no failure.
HRESULT RemoveKey(const std::wstring& path) {
  if (!Plat::KeyExists(kClasses, path)) return S_OK;
  errno = 0;
  return Plat::DeleteKey(kClasses, path) ? S_OK : LastHiveError();
}

HRESULT FirstFailure(std::initializer_list<HRESULT> results) {
  for (HRESULT hr : results)
    if (FAILED(hr)) return hr;
  return S_OK;
}

}  // namespace

std::wstring SClassRecord::VersionIndependentProgId() const { return progIdPrefix + L"." + className; }

std::wstring SClassRecord::ProgId() const { return VersionIndependentProgId() + L"." + std::to_wstring(version); }

std::wstring SClassRecord::Description() const { return description.empty() ? className + L" Class" : description; }

std::wstring AppIdKeyPath(REFGUID appId) { return L"AppID\\" + GuidToWString(appId, true); }

std::wstring ClsidKeyPath(REFCLSID clsid) { return L"CLSID\\" + GuidToWString(clsid, true); }

HRESULT RegisterAppId(const SAppIdRecord& record) {
  const std::wstring key = AppIdKeyPath(record.appId);
  HRESULT hr = RemoveKey(key);
  if (SUCCEEDED(hr)) hr = SetText(key, std::wstring(), record.name);
  if (SUCCEEDED(hr) && !record.executableName.empty()) {
    const std::wstring exeKey = L"AppID\\" + record.executableName;
    hr = RemoveKey(exeKey);
    if (SUCCEEDED(hr)) hr = SetText(exeKey, L"AppID", GuidToWString(record.appId, true));
  }
  return hr;
}

HRESULT UnregisterAppId(const SAppIdRecord& record) {
  HRESULT hr = RemoveKey(AppIdKeyPath(record.appId));
  if (!record.executableName.empty()) hr = FirstFailure({hr, RemoveKey(L"AppID\\" + record.executableName)});
  return hr;
}

HRESULT RegisterClassRecord(const SClassRecord& record) {
  const std::wstring clsid = GuidToWString(record.clsid, true);
  const std::wstring description = record.Description();
  const std::wstring progId = record.ProgId();
  const std::wstring independent = record.VersionIndependentProgId();

  HRESULT hr = RemoveKey(progId);
  if (SUCCEEDED(hr)) hr = SetText(progId, std::wstring(), description);
  if (SUCCEEDED(hr)) hr = SetText(progId + L"\\CLSID", std::wstring(), clsid);

  if (SUCCEEDED(hr)) hr = RemoveKey(independent);
  if (SUCCEEDED(hr)) hr = SetText(independent, std::wstring(), description);
  if (SUCCEEDED(hr)) hr = SetText(independent + L"\\CLSID", std::wstring(), clsid);
  if (SUCCEEDED(hr)) hr = SetText(independent + L"\\CurVer", std::wstring(), progId);

  const std::wstring key = ClsidKeyPath(record.clsid);
  if (SUCCEEDED(hr)) hr = RemoveKey(key);
  if (SUCCEEDED(hr)) hr = SetText(key, std::wstring(), description);
  if (SUCCEEDED(hr) && record.appId != GUID_NULL) hr = SetText(key, L"AppID", GuidToWString(record.appId, true));
  if (SUCCEEDED(hr)) hr = SetText(key + L"\\ProgID", std::wstring(), progId);
  if (SUCCEEDED(hr)) hr = SetText(key + L"\\VersionIndependentProgID", std::wstring(), independent);
  if (SUCCEEDED(hr) && !record.serverPath.empty()) hr = SetText(key + L"\\LocalServer32", std::wstring(), record.serverPath);
  if (SUCCEEDED(hr) && record.typeLib != GUID_NULL)
    hr = SetText(key + L"\\TypeLib", std::wstring(), GuidToWString(record.typeLib, true));
  return hr;
}

HRESULT UnregisterClassRecord(const SClassRecord& record) {
  return FirstFailure({RemoveKey(record.ProgId()), RemoveKey(record.VersionIndependentProgId()),
                       RemoveKey(ClsidKeyPath(record.clsid))});
}

long OpenAppIdKey(REFGUID appId) {
  if (!Plat::KeyExists(kClasses, L"AppID")) return ERROR_FILE_NOT_FOUND;
  if (!Plat::KeyExists(kClasses, AppIdKeyPath(appId))) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

bool ReadAppIdString(REFGUID appId, const std::wstring& name, std::wstring& value) {
  Plat::RegValue stored;
  if (!Plat::GetValue(kClasses, AppIdKeyPath(appId), name, stored) || stored.type != Plat::RegSz) return false;
  return Plat::GetValueText(stored, value);
}

HRESULT WriteAppIdString(REFGUID appId, const std::wstring& name, const std::wstring& value) {
  return SetText(AppIdKeyPath(appId), name, value);
}

HRESULT DeleteAppIdValue(REFGUID appId, const std::wstring& name) {
  errno = 0;
  if (Plat::DeleteValue(kClasses, AppIdKeyPath(appId), name)) return S_OK;
  return errno == ENOENT || errno == 0 ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : LastHiveError();
}

}  // namespace Com
