// What the local settings take from the process object.
#pragma once

#include <string>

namespace Tools::Detail {

struct SettingsIdentity {
  std::string company;  // empty when the process object gives none
  std::string program;
  std::string version;  // "major.minor", empty without a process object
  bool machineSettings = false;
};

SettingsIdentity GetSettingsIdentity();

}  // namespace Tools::Detail
