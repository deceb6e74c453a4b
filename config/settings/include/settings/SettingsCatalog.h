// The local settings the server reads (config/settings.tsv, compiled in): what the tools check a
// written key, value name and value against.
#pragma once

#include <string>
#include <vector>

#include "velklib/Hive.h"

namespace Settings {

struct SSettingInfo {
  const char* key;      // "HKLM\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Options"
  const char* name;     // a value name; "<N>" stands for a running number, "<module>" for a trace module's tag
  const char* type;     // dword qword string expand_string multi_string binary
  const char* defaultValue;
  const char* range;    // "MIN..MAX", "a|b|c" or empty
  bool restart;
  const char* meaning;
};

class SSettingsCatalog {
public:
  static const std::vector<SSettingInfo>& All();

  // Whether a key is checked: the machine's and the user's keys below the server's programs and those
  // near a known key; class registrations and other programs' keys are not the server's settings.
  static bool IsChecked(Tools::Plat::Hive hive, const std::wstring& path);
  // Whether the key (without its hive) holds settings the server reads.
  static bool IsKnownKey(const std::wstring& path);
  // The setting a value name of a known key stands for, or null.
  static const SSettingInfo* Find(const std::wstring& path, const std::wstring& name);
  // The known key or value name nearest to a misspelt one, empty when none is near. Keys come back
  // with the hive of the table ("HKLM\\...").
  static std::string NearestKey(const std::wstring& path);
  static std::string NearestName(const std::wstring& path, const std::wstring& name);
  // Empty when the server can use the value, else why not, naming what it takes.
  static std::string CheckValue(const SSettingInfo& setting, const Tools::Plat::RegValue& value);
};

}  // namespace Settings
