// The local settings without which the server does not start, written by the registration when they
// are absent, so that an installed program starts on its built-in defaults.
#pragma once

#include <string>
#include <vector>

#include "com/HResult.h"
#include "velklib/Hive.h"

namespace Srv {

struct SDefaultSetting {
  Tools::Plat::Hive hive;
  std::wstring key;
  Tools::Plat::RegValue value;
};

// The defaults for the settings' keys of `company` (the first name of the process object):
// "AdminGroupSID", the local administrators (S-1-5-32-544).
std::vector<SDefaultSetting> DefaultSettings(const std::string& company);

// Writes every default whose value is absent; a value that is present stays whatever it holds. S_OK,
// or the first failure, with `failure` naming the hive file and the cause.
HRESULT WriteDefaultSettings(const std::string& company, std::string& failure);

}  // namespace Srv
