// Starts the real server in plain mode against the real watchdog service with a private state root
// holding the demo store, and checks its start-up, stop and failure paths through its trace file.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "E2ESupport.h"
#include "velklib/Home.h"

namespace {

using namespace e2e;

const std::string kOptions = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Options";
const std::string kGeneral = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\General";
const std::string kTracing = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Tracing";

class ServerRun : public ::testing::Test {
public:
  void SetUp() override {
    // Taken once: each test below points TARVO_HOME into its own folder of the process's home.
    static const fs::path base = Tools::Plat::HomeFolder();
    home = base / ("run-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "settings");
    setenv("TARVO_HOME", home.c_str(), 1);
    setenv("TARVO_SETTINGS_DIR", (home / "settings").c_str(), 1);
    traceFile = home / "trace.txt";
    Set(kTracing, "LogFile", "\"" + traceFile.string() + "\"");
    Set(kTracing, "SrvService", "dword:00000006");
    Set(kTracing, "SingleTraceFile", "dword:00000001");
    Set(kOptions, "DBPollingInterval", "dword:00000001");
    // Servers of parallel tests would compete for the SIP and H.323 ports; the SIP and H.323 tests
    // start their own.
    Set(kOptions, "NoSIP", "dword:00000001");
    Set(kOptions, "NoH323", "\"Yes\"");  // the documented form
    // Every other setting the server needs comes from its registration.
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds init --demo >/dev/null"), 0);
    ASSERT_EQ(RunTool(kBin + "/tarvosrv -RegServer >/dev/null"), 0);
  }
  void TearDown() override {
    for (int fd : held) close(fd);
    if (server > 0) WaitExit(server, std::chrono::seconds(0));
    if (watchdog > 0) {
      kill(watchdog, SIGTERM);
      WaitExit(watchdog, std::chrono::seconds(10));
    }
  }
  // With --force: some cases write a value the tool would refuse, to see what the server makes of it.
  void Set(const std::string& key, const std::string& name, const std::string& data) {
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings --force set '" + key + "' " + name + " '" + data + "'"), 0);
  }
  void StartWatchdog() {
    watchdog = Spawn({kBin + "/tarvo-watchdogd", "--log-only"});
    for (int i = 0; i < 600 && !fs::exists(home / "run" / "TarvoWatchDogPipeIn"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(home / "run" / "TarvoWatchDogPipeIn")) << "the watchdog service did not start";
  }
  // The whole trace: every trace file below the state root whose name starts with "trace".
  std::string Trace() {
    std::string all;
    for (const auto& e : fs::directory_iterator(home))
      if (e.path().filename().string().rfind("trace", 0) == 0) {
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
      }
    return all;
  }
  bool WaitForTrace(const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Trace().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The lines appear in this order.
  void ExpectInOrder(const std::vector<std::string>& lines) {
    const std::string trace = Trace();
    size_t at = 0;
    for (const std::string& line : lines) {
      size_t found = trace.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << line << "\n" << trace;
      at = found + line.size();
    }
  }

  // Takes a port away from the server: a TCP listener on every address, or a UDP socket on loopback.
  int HoldPort(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(type == SOCK_STREAM ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    held.push_back(fd);
    return ntohs(a.sin_port);
  }
  static std::string Dword(int value) {
    char text[20];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
    return text;
  }

  fs::path home;
  fs::path traceFile;
  pid_t server = -1;
  pid_t watchdog = -1;
  std::vector<int> held;
};

TEST_F(ServerRun, StartsRunsAndStopsCleanlyOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(StartWatchdog());
  const fs::path errors = home / "stderr.txt";
  Set(kTracing, "SrvCDR", "dword:00000004");
  server = Spawn({kBin + "/tarvosrv"}, errors.string());
  ASSERT_TRUE(WaitForTrace("++++++++++ Init Completed ++++++++++", std::chrono::seconds(60))) << Trace();
  ExpectInOrder({"++++++++++ Server is starting ++++++++++", "() Tracing initialized.",
                 "++++++++++ Start Initialization ++++++++++", "() ### query helper service",
                 "() ### initializing watchdog", "() ### initializing database access",
                 "() ### initialize gatekeeper", "() SIP realm: tarvo.local", "() ### initialize port manager",
                 "() ### initialize LCR", "() ### initialize COM protocol stack", "() ### initialize scripting",
                 "() Instantiated Standalone Server.", "() remove folder: ",
                 "++++++++++ Init Completed ++++++++++"});
  // It started itself again with the allocator's per-thread caches set, under its own name.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(server) + "/comm"), "tarvosrv\n");
  EXPECT_NE(ReadFile("/proc/" + std::to_string(server) + "/environ").find("glibc.malloc.tcache_count="),
            std::string::npos);

  // "NoH323" "Yes" (and "NoSIP" 1) leave the server without those listeners.
  EXPECT_EQ(Trace().find("() listening: "), std::string::npos) << Trace();
  EXPECT_EQ(Trace().find("gatekeeper not present"), std::string::npos);
  EXPECT_EQ(Trace().find("bandwidth container not present"), std::string::npos);
  EXPECT_EQ(Trace().find("PBX endpoint not present in this build"), std::string::npos);
  EXPECT_NE(Trace().find("() registered SGatekeeper mutex at watchdog with timeout 90000"), std::string::npos);
  EXPECT_NE(Trace().find("() registered SGatekeeperResolve mutex at watchdog with timeout 90000"), std::string::npos);
  EXPECT_NE(Trace().find("() registered SPBXEPCHCMutex at watchdog with timeout 30000"), std::string::npos);
  EXPECT_NE(Trace().find("() registered script file cache mutex at watchdog with timeout 30000"), std::string::npos);

  // A change of a global setting reaches the re-initialisation; the password never shows in clear.
  ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-global SMTPPassword s3cret-Pw >/dev/null"), 0);
  ASSERT_TRUE(WaitForTrace("() mail config changed", std::chrono::seconds(30))) << Trace();
  EXPECT_NE(Trace().find("SMTPPassword:               xxx"), std::string::npos);
  EXPECT_EQ(Trace().find("s3cret-Pw"), std::string::npos);
  EXPECT_EQ(Trace().find("() CDR config changed"), std::string::npos);

  // The demo store writes CDRs into a private folder of the home that the server made for them.
  EXPECT_NE(Trace().find("() CDR to text file"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("CDR file:           " + (home / "cdr" / "TarvoCDR.txt").string()), std::string::npos);
  EXPECT_EQ(fs::status(home / "cdr").permissions() & fs::perms::all, fs::perms::owner_all);
  // A database connection text the server cannot use is refused, its password masked everywhere.
  ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-global CDRDBConn 'Provider=SQLOLEDB;Password=hunter2' >/dev/null"), 0);
  ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-global LogCDRMode 2 >/dev/null"), 0);
  ASSERT_TRUE(WaitForTrace("unsupported CDR database connection text", std::chrono::seconds(30))) << Trace();
  EXPECT_NE(Trace().find("Password=xxx"), std::string::npos);
  EXPECT_EQ(Trace().find("hunter2"), std::string::npos);

  kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
  server = -1;
  // The main thread leaves its loop as soon as WM_QUIT is posted, so its "stopping" line and the
  // control thread's "stop succeeded" may come in either order.
  ExpectInOrder({"++++++++++ Init Completed ++++++++++", "---------- Stop signal received ----------",
                 "() send WM_QUIT to main thread...", "() stop succeeded"});
  ExpectInOrder({"() send WM_QUIT to main thread...", "---------- Service is stopping ----------"});
  // The store was closed with its journal checkpointed: nothing is left beside it.
  for (const char* side : {"store.db-wal", "store.db-shm"}) EXPECT_FALSE(fs::exists(home / "cds" / side)) << side;
  // Standard error is no terminal here: the console line is for people, not for logs.
  EXPECT_EQ(ReadFile(errors).find("Init Completed"), std::string::npos) << ReadFile(errors);
  // The configuration manager is part of the server.
  EXPECT_EQ(Trace().find("configuration manager not present"), std::string::npos);
}

// No least-cost-routing library ships with the server: the start-up says so and the server runs on.
TEST_F(ServerRun, RunsOnWithoutTheLeastCostRoutingLibrary) {
  ASSERT_NO_FATAL_FAILURE(StartWatchdog());
  Set(kTracing, "SrvLCR", "dword:00000004");
  server = Spawn({kBin + "/tarvosrv"});
  ASSERT_TRUE(WaitForTrace("++++++++++ Init Completed ++++++++++", std::chrono::seconds(60))) << Trace();
  ExpectInOrder({"() ### initialize LCR", "() could not load trilcrll.dll", "() ### initialize COM protocol stack",
                 "++++++++++ Init Completed ++++++++++"});
  EXPECT_EQ(Trace().find("LCR configuration not present"), std::string::npos);
  kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
  server = -1;
}

TEST_F(ServerRun, SaysInitCompletedOnItsTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartWatchdog());
  int terminal = -1;
  server = SpawnOnTerminal({kBin + "/tarvosrv"}, terminal);
  ASSERT_GT(server, 0) << "no terminal";
  const std::string console = ReadTerminalUntil(terminal, "Ctrl-C stops the server", std::chrono::seconds(60));
  EXPECT_NE(console.find("TarvoSrv: Init Completed; trace in " + traceFile.string() + "; Ctrl-C stops the server"),
            std::string::npos)
      << console << Trace();
  kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
  server = -1;
  close(terminal);
}

struct FailureCase {
  const char* name;
  bool watchdog;
  std::function<void(ServerRun&)> arrange;
  const char* traceLine;
  const char* consoleLine = nullptr;  // when the console names the failed step instead
};

const FailureCase kFailureCases[] = {
    {"wrong StandbyType", true,
     [](ServerRun& t) { t.Set(kOptions, "StandbyType", "\"MASTR\""); },
     "() Registry value 'StandbyType' is 'MASTR'. This is no allowed value."},
    {"standby without its pair key", true,
     [](ServerRun& t) { t.Set(kOptions, "StandbyType", "\"standby\""); },
     "() [SSS] Keep alive handling cannot start: the pair key file ", "Could not allocate SKeepAliveHandlerServerBackup."},
    {"watchdog not running", false, [](ServerRun&) {},
     "() couldn't connect to watchdog service, error 0x2 (no watchdog service to connect to: start tarvo-watchdogd "
     "first, or start the server with scripts/run.sh, which starts both)"},
    {"store unreadable", true,
     [](ServerRun& t) {
       for (const auto& e : fs::recursive_directory_iterator(t.home / "cds"))
         if (e.is_regular_file() && e.path().extension() != ".key") {
           std::ofstream out(e.path(), std::ios::trunc);
           out << "this is no database";
         }
     },
     "/cds/store.db: not a configuration store (file is not a database)"},
    // A listener that cannot open names itself and the reason.
    {"SIP port taken", true,
     [](ServerRun& t) {
       t.Set(kGeneral, "LocalIpAddress", "\"127.0.0.1\"");
       t.Set(kOptions, "NoSIP", "dword:00000000");
       t.Set(kOptions, "SIPListenerPort", ServerRun::Dword(t.HoldPort(SOCK_DGRAM)));
     },
     "() Could not initialize SIP protocol: SIP listener UDP 127.0.0.1:", "Address already in use"},
    {"SIP port no port", true,
     [](ServerRun& t) {
       t.Set(kOptions, "NoSIP", "dword:00000000");
       t.Set(kOptions, "SIPListenerPort", "\"five\"");  // a text, read as 0
     },
     "() Could not initialize SIP protocol: the setting SIPListenerPort (0) is no port from 1 to 65535"},
    {"H.323 port taken", true,
     [](ServerRun& t) {
       t.Set(kGeneral, "LocalIpAddress", "\"127.0.0.1\"");
       t.Set(kOptions, "NoH323", "\"No\"");
       t.Set(kOptions, "H323RasPort", ServerRun::Dword(FreePort()));
       t.Set(kOptions, "H323RasMulticastPort", ServerRun::Dword(FreePort()));
       t.Set(kOptions, "H323CallSignalingPort", ServerRun::Dword(t.HoldPort(SOCK_STREAM)));
     },
     "() Could not initialize H.323 protocol: H.323 call signalling listener TCP port ", "Address already in use"},
    {"store empty", true,
     [](ServerRun& t) { std::ofstream(t.home / "cds" / "store.db", std::ios::trunc); },
     "/cds/store.db: not a configuration store (empty file), run tarvo-cds init"},
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Each case starts a whole server: one test per case keeps each short and lets CTest run them side
// by side.
class FailedStartUp : public ServerRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedStartUp, TracesTearDownAndExitsWithOne) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  if (c.watchdog) {
    ASSERT_NO_FATAL_FAILURE(StartWatchdog());
  }
  const fs::path errors = home / "stderr.txt";
  server = Spawn({kBin + "/tarvosrv"}, errors.string());
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 1) << Trace();
  server = -1;
  ExpectInOrder({"++++++++++ Start Initialization ++++++++++", c.traceLine, "########## Init failed, stopping ##########",
                 "---------- Service is stopping ----------"});
  // The console gets the first error, not its consequence ("initializing failed"), and the trace file.
  std::string cause = c.consoleLine ? c.consoleLine : c.traceLine;
  if (cause.rfind("() ", 0) == 0) cause.erase(0, 3);
  const std::string console = ReadFile(errors);
  EXPECT_NE(console.find("TarvoSrv: the server did not start: "), std::string::npos) << console;
  EXPECT_NE(console.find(cause), std::string::npos) << console;
  EXPECT_NE(console.find("; trace: " + traceFile.string()), std::string::npos) << console;
  // A failed start closes the store too, and a file that is no store stays as it was.
  for (const char* side : {"store.db-wal", "store.db-shm"}) EXPECT_FALSE(fs::exists(home / "cds" / side)) << side;
  if (std::string(c.name) == "store empty") {
    EXPECT_EQ(fs::file_size(home / "cds" / "store.db"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(ServerRun, FailedStartUp, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(ServerRun, MissingResourceCatalogueStopsBeforeAnythingStarts) {
  const fs::path copy = home / "bin";
  fs::create_directories(copy);
  // A link, not a copy: the program is large, and only its folder matters here.
  std::error_code linkError;
  fs::create_hard_link(kBin + "/tarvosrv", copy / "tarvosrv", linkError);
  if (linkError) fs::copy_file(kBin + "/tarvosrv", copy / "tarvosrv");
  ASSERT_NO_FATAL_FAILURE(StartWatchdog());
  const fs::path errors = home / "stderr.txt";
  server = Spawn({(copy / "tarvosrv").string()}, errors.string());
  const int code = WaitExit(server, std::chrono::seconds(30));
  server = -1;
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("the resource catalogue " + (copy / "tarvosrvRes.txt").string() + " cannot be opened"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(Trace().find("Start Initialization"), std::string::npos);
}

TEST_F(ServerRun, SecondInstanceOnOneHomeIsRefusedNamingTheHolder) {
  ASSERT_NO_FATAL_FAILURE(StartWatchdog());
  server = Spawn({kBin + "/tarvosrv"});
  ASSERT_TRUE(WaitForTrace("++++++++++ Init Completed ++++++++++", std::chrono::seconds(60))) << Trace();
  const struct {
    const char* program;
    std::vector<std::string> arguments;
    pid_t holder;
    int exitCode;
  } cases[] = {
      {"tarvo-watchdogd", {"--log-only"}, watchdog, 1},
      {"tarvosrv", {}, server, 183},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> argv{kBin + "/" + c.program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const fs::path errors = home / (std::string(c.program) + ".second.txt");
    EXPECT_EQ(WaitExit(Spawn(argv, errors.string()), std::chrono::seconds(30)), c.exitCode);
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("pid " + std::to_string(c.holder)), std::string::npos) << text.str();
    EXPECT_NE(text.str().find((home / "run" / (std::string(c.program) + ".lock")).string()), std::string::npos)
        << text.str();
  }
  // The first instances go on undisturbed.
  EXPECT_EQ(kill(watchdog, 0), 0);
  kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0) << Trace();
  server = -1;
  EXPECT_EQ(Trace().find("Server is starting", Trace().find("Server is starting") + 1), std::string::npos)
      << "the second server started";
}

}  // namespace
