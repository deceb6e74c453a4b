// Shared by the security and firewall tests: fresh settings hives and a captured trace.
#pragma once

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "service/SettingNames.h"
#include "velklib/Hive.h"
#include "velklib/Trace.h"

namespace SecurityTest {

inline void ClearHives() {
  namespace Plat = Tools::Plat;
  std::filesystem::create_directories(Plat::SettingsFolder());
  for (Plat::Hive hive : {Plat::Hive::Machine, Plat::Hive::User, Plat::Hive::Classes})
    std::remove(Plat::HiveFilePath(hive).c_str());
}

// Trace lines of "SrvService" up to level 6.
class TraceCapture {
public:
  TraceCapture() {
    Tools::TraceInit();
    Tools::TraceSetStream(&sink);
    module = Tools::TraceRegisterModule(Srv::TraceTag::Service, Srv::TraceTag::DefaultLevel);
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, module);
  }
  ~TraceCapture() { Tools::TraceSetStream(nullptr); }
  std::string Text() const { return sink.str(); }
  bool Has(const std::string& text) const { return sink.str().find(text) != std::string::npos; }
  void Clear() { sink.str(std::string()); }
  unsigned Module() const { return module; }

private:
  std::ostringstream sink;
  unsigned module = 0;
};

}  // namespace SecurityTest
