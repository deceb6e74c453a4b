// The real server with its SIP endpoint on 127.0.0.1 at a free port (and its H.323 call-signalling and
// RAS ports free ones too), a home of its own, the demo store and the watchdog, started as a user
// starts it. A fixture sets `options` before SetUp for
// settings beyond the port and `traces` for further trace modules.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <utility>
#include <vector>

#include "E2ESupport.h"
#include "velklib/Home.h"

namespace servertest {

using namespace e2e;

inline const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\";

// A home with the demo store and the server's registration in it, made once per test program: the
// server's own start-up is the costly part of these tests.
inline const fs::path& TemplateHome() {
  static const fs::path made = [] {
    const fs::path base = fs::path(Tools::Plat::HomeFolder()) / ("sip-template-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "settings");
    setenv("TARVO_HOME", base.c_str(), 1);
    setenv("TARVO_SETTINGS_DIR", (base / "settings").c_str(), 1);
    std::ofstream(base / "settings.reg") << "Windows Registry Editor Version 5.00\n\n[" << kKey
                                         << "General]\n\"LocalIpAddress\"=\"127.0.0.1\"\n";
    EXPECT_EQ(RunTool(kBin + "/tarvo-settings import " + (base / "settings.reg").string() + " >/dev/null"), 0);
    EXPECT_EQ(RunTool(kBin + "/tarvo-cds init --demo >/dev/null"), 0);
    EXPECT_EQ(RunTool(kBin + "/tarvosrv -RegServer >/dev/null"), 0);
    return base;
  }();
  return made;
}

// The call lines of the server's CSV CDR file in `home`, each split into its fields.
inline std::vector<std::vector<std::string>> CdrRecords(const fs::path& home) {
  return e2e::CdrRecords(home / "cdr" / "TarvoCDR0.txt");
}

class RunningServer : public ::testing::Test {
public:
  void SetUp() override {
    static const fs::path base = Tools::Plat::HomeFolder();
    const fs::path& source = TemplateHome();
    home = base / ("sip-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
    fs::remove_all(home);
    fs::copy(source, home, fs::copy_options::recursive);
    setenv("TARVO_HOME", home.c_str(), 1);
    setenv("TARVO_SETTINGS_DIR", (home / "settings").c_str(), 1);
    port = FreePort();
    const fs::path settings = home / "settings.reg";
    std::ofstream out(settings);
    out << "Windows Registry Editor Version 5.00\n\n[" << kKey << "Tracing]\n\"LogFile\"=\"" << (home / "trace.txt").string()
        << "\"\n\"SrvService\"=dword:00000004\n\"SingleTraceFile\"=dword:00000001\n\"VkSIP\"=dword:00000004\n"
        << "\"VkSIPReg\"=dword:00000004\n\"VkSIPSub\"=dword:00000004\n";
    for (const auto& [name, level] : traces)
      out << "\"" << name << "\"=dword:" << std::hex << std::setw(8) << std::setfill('0') << level << std::dec << "\n";
    out << "\n[" << kKey << "Options]\n";
    // The store polled every second unless the fixture chose its own pace.
    if (std::none_of(options.begin(), options.end(), [](const auto& o) { return o.first == "DBPollingInterval"; }))
      options.emplace_back("DBPollingInterval", 1);
    options.emplace_back("SIPListenerPort", port);
    // Parallel servers never meet on 1720, 1719 or 1718.
    h323Port = FreePort();
    rasPort = FreePort();
    rasMulticastPort = FreePort();
    options.emplace_back("H323CallSignalingPort", h323Port);
    options.emplace_back("H323RasPort", rasPort);
    options.emplace_back("H323RasMulticastPort", rasMulticastPort);
    for (const auto& [name, value] : options)
      out << "\"" << name << "\"=dword:" << std::hex << std::setw(8) << std::setfill('0') << value << std::dec << "\n";
    for (const auto& [name, value] : textOptions) out << "\"" << name << "\"=\"" << value << "\"\n";
    out.close();
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings import " + settings.string() + " >/dev/null"), 0);
    watchdog = Spawn({kBin + "/tarvo-watchdogd", "--log-only"});
    for (int i = 0; i < 600 && !fs::exists(home / "run" / "TarvoWatchDogPipeIn"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    Stop(server, std::chrono::seconds(20));
    Stop(watchdog, std::chrono::seconds(10));
  }
  // Starts the server and waits until its SIP endpoint listens.
  void StartServer() {
    server = Spawn({kBin + "/tarvosrv"}, (home / "stderr.txt").string());
    ASSERT_TRUE(WaitForTrace("() SIP endpoint initialization finished.")) << Trace();
  }
  std::string Trace() { return ReadFile(home / "trace.txt"); }
  bool WaitForTrace(const std::string& text, int seconds = 60) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Trace().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static inline int runs = 0;
  std::vector<std::pair<std::string, uint32_t>> options;
  std::vector<std::pair<std::string, std::string>> textOptions;  // texts of the section "Options"
  std::vector<std::pair<std::string, uint32_t>> traces;  // further trace modules and their levels
  fs::path home;
  int port = 0;
  int h323Port = 0, rasPort = 0, rasMulticastPort = 0;
  pid_t server = -1;
  pid_t watchdog = -1;
};

}  // namespace servertest
