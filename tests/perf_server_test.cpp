// The real server's performance counters read from outside while it runs: tarvo-perf and a Python
// reader of the mapped file agree, and a trunk added to the store with the sqlite3 shell appears.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "E2ESupport.h"
#include "velklib/Home.h"

namespace {

using namespace e2e;

const std::string kOptions = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Options";
const std::string kTracing = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Tracing";

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class PerfServer : public ::testing::Test {
protected:
  void SetUp() override {
    home = fs::path(Tools::Plat::HomeFolder()) / ("perf-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "settings");
    setenv("TARVO_HOME", home.c_str(), 1);
    setenv("TARVO_SETTINGS_DIR", (home / "settings").c_str(), 1);
    trace = home / "trace.txt";
    // One import for all settings: each start of a tool counts here.
    const fs::path settings = home / "settings.reg";
    std::ofstream(settings) << "Windows Registry Editor Version 5.00\n\n[" << kTracing << "]\n\"LogFile\"=\""
                            << trace.string() << "\"\n\"SrvService\"=dword:00000006\n\"SingleTraceFile\"=dword:00000001\n\n["
                            << kOptions << "]\n\"DBPollingInterval\"=dword:00000001\n\"NoSIP\"=dword:00000001\n\"NoH323\"=dword:00000001\n";
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings import " + settings.string() + " >/dev/null"), 0);
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds init --demo >/dev/null"), 0);
    ASSERT_EQ(RunTool(kBin + "/tarvosrv -RegServer >/dev/null"), 0);
    watchdog = Spawn({kBin + "/tarvo-watchdogd", "--log-only"});
    ASSERT_TRUE(WaitFor([&] { return fs::exists(home / "run" / "TarvoWatchDogPipeIn"); }, std::chrono::seconds(10)));
    server = Spawn({kBin + "/tarvosrv"}, (home / "stderr.txt").string());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(trace).find("++++++++++ Init Completed ++++++++++") != std::string::npos; },
                        std::chrono::seconds(30)))
        << ReadFile(trace);
  }
  void TearDown() override {
    Stop(server, std::chrono::seconds(20));
    Stop(watchdog, std::chrono::seconds(10));
  }
  std::string Perf() { return CommandOutput(kBin + "/tarvo-perf"); }

  fs::path home, trace;
  pid_t server = -1, watchdog = -1;
};

TEST_F(PerfServer, CountersAreReadFromOutsideAndFollowTheTrunkTable) {
  const std::string first = Perf();
  EXPECT_NE(first.find("instance  (category 1, id 0)\n  1 Connected calls 0\n"), std::string::npos) << first;
  EXPECT_NE(first.find("instance provider (category 2, id 1)\n"), std::string::npos) << first;
  const size_t provider = first.find("instance provider");
  EXPECT_NE(first.find("  4 Maximum calls 10\n", provider), std::string::npos) << first;
  const size_t total = first.find("instance _Total (category 2, id 4294967295)\n");
  ASSERT_NE(total, std::string::npos) << first;
  EXPECT_NE(first.find("  4 Maximum calls 16\n", total), std::string::npos) << first << "the demo's three trunks";

  // A reader of its own, from the file's layout alone, sees the same (retried: the server's thread
  // pool may move its counter between the two reads).
  const std::string file = (home / "run" / "perf" / "Perf_TarvoSrvPerfMgr").string();
  EXPECT_TRUE(WaitFor([&] { return CommandOutput(std::string(TARVO_PYTHON " ") + TARVO_PERF_READER_PY + " " + file) == Perf(); },
                      std::chrono::seconds(3)));

  // A trunk added with the sqlite3 shell: the polled change gives it an instance, and the totals grow.
  ASSERT_EQ(RunTool("sqlite3 " + (home / "cds" / "store.db").string() +
                    " \"INSERT INTO Port (PortID, Name, Enabled, PortBundleType, LocationID, MaxCalls, LinkType) "
                    "VALUES (50, 'lab', 1, 4, 1, 3, 0);\""),
            0);
  std::string now;
  EXPECT_TRUE(WaitFor(
      [&] {
        now = Perf();
        const size_t at = now.find("instance _Total");
        return now.find("instance lab (category 2, id 50)\n") != std::string::npos && at != std::string::npos &&
               now.find("  4 Maximum calls 19\n", at) != std::string::npos;
      },
      std::chrono::seconds(5)))
      << now;

  kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(20)), 0);
  server = -1;
  EXPECT_FALSE(fs::exists(file)) << "the set goes with the server";
}

}  // namespace
