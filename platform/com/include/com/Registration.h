// Registration records of a COM server in the classes hive (classes.reg): the AppID, and per class
// its versioned and version-independent ProgIDs and its CLSID key. GUIDs are written in lower case.
#pragma once

#include <string>

#include "com/Guid.h"
#include "com/HResult.h"

namespace Com {

struct SAppIdRecord {
  GUID appId;
  std::wstring name;            // default value of "AppID\{appid}"
  std::wstring executableName;  // "AppID\<name>" with the value "AppID"; empty: no such key
};

struct SClassRecord {
  CLSID clsid;
  std::wstring progIdPrefix;  // "Server" gives "Server.Class" and "Server.Class.1"
  std::wstring className;
  int version = 1;
  std::wstring description;  // empty: the class name + " Class"
  std::wstring serverPath;   // "LocalServer32"; empty: none
  GUID typeLib = GUID_NULL;  // "TypeLib"; GUID_NULL: none
  GUID appId = GUID_NULL;    // the value "AppID"; GUID_NULL: none

  std::wstring ProgId() const;                    // prefix.class.version
  std::wstring VersionIndependentProgId() const;  // prefix.class
  std::wstring Description() const;
};

// "AppID\{appid}" and "CLSID\{clsid}" (lower-case GUIDs).
std::wstring AppIdKeyPath(REFGUID appId);
std::wstring ClsidKeyPath(REFCLSID clsid);

// Registration replaces the record's own keys with all their content (a key of an earlier
// registration goes first); the shared roots "AppID" and "CLSID" are kept on removal. Failures give
// the hive's error as an HRESULT; the records written before a failure stay.
HRESULT RegisterAppId(const SAppIdRecord& record);
HRESULT UnregisterAppId(const SAppIdRecord& record);
HRESULT RegisterClassRecord(const SClassRecord& record);
HRESULT UnregisterClassRecord(const SClassRecord& record);

// Values of the AppID key. Opening: ERROR_FILE_NOT_FOUND when "AppID" or its subkey is missing.
long OpenAppIdKey(REFGUID appId);
// True only for a string value (REG_SZ).
bool ReadAppIdString(REFGUID appId, const std::wstring& name, std::wstring& value);
HRESULT WriteAppIdString(REFGUID appId, const std::wstring& name, const std::wstring& value);
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there was no such value.
HRESULT DeleteAppIdValue(REFGUID appId, const std::wstring& name);

}  // namespace Com
