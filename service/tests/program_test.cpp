// The server program itself: registration switches, the unregistered server, the service under a
// service manager's notification socket, the missing catalogue.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "velklib/Hive.h"
#include "velklib/String.h"

namespace {

namespace fs = std::filesystem;
namespace Plat = Tools::Plat;
using svctest::SProgram;

// Looks into fixed folders and not into PATH. Callers use it to leave out checks whose tool is not
// installed.
bool HaveProgram(const char* name) {
  for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/usr/local/bin/"})
    if (::access((std::string(folder) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// The program (and its watchdog) at another place (hard links when possible), without its catalogue
// unless copied.
std::string PlaceProgram(const std::string& folder, bool withCatalogue) {
  fs::create_directories(folder);
  for (const char* name : {"tarvosrv", "tarvo-watchdogd"}) {
    const std::string source = svctest::ProgramFolder() + "/../bin/" + name;
    // With an error code the call reports failure instead of throwing. A link cannot cross file
    // systems, for example, and then the file is copied. A failing copy does throw and ends the
    // test.
    std::error_code error;
    fs::create_hard_link(source, folder + "/" + name, error);
    if (error) fs::copy_file(source, folder + "/" + name, fs::copy_options::overwrite_existing);
  }
  const std::string target = folder + "/tarvosrv";
  if (withCatalogue)
    fs::copy_file(svctest::ProgramFolder() + "/../bin/tarvosrvRes.txt", folder + "/tarvosrvRes.txt",
                  fs::copy_options::overwrite_existing);
  return target;
}

// Gives each test its own home and unit folder and runs the real program as a child process. Both
// sides meet in the files: the child writes hives and units, and the test reads them back.
class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = svctest::TestFolder();
    home = folder + "/home";
    units = folder + "/units";
    fs::create_directories(home);
    fs::create_directories(units);
    env = {{"TARVO_HOME", home}, {"TARVO_SETTINGS_DIR", ""}, {"TARVO_UNIT_DIR", units}, {"NOTIFY_SOCKET", ""}};
    // This process reads and writes the program's hives.
    ::setenv("TARVO_SETTINGS_DIR", (home + "/settings").c_str(), 1);
    // The administrators' group, without which the COM server does not start.
    ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"Software\\Tarvo\\General\\CurrentVersion\\Options",
                               Plat::MakeStringValue(L"AdminGroupSID", L"S-1-22-2-0")));
  }
  // Keeps later tests in this process from using this test's folder.
  void TearDown() override { ::unsetenv("TARVO_SETTINGS_DIR"); }

  // Waits for the program to end and returns its exit code and output. Start, below, returns while
  // the program is still running.
  svctest::SRunResult Run(const std::vector<std::string>& args, const std::string& program = svctest::ServerProgram()) {
    // Each run gets a numbered folder, run1, run2 and so on, so one run's output does not
    // overwrite another's.
    const std::string out = folder + "/run" + std::to_string(++runs);
    fs::create_directories(out);
    return svctest::Run(program, args, env, out);
  }
  std::unique_ptr<SProgram> Start(const std::vector<std::string>& args) {
    const std::string out = folder + "/run" + std::to_string(++runs);
    fs::create_directories(out);
    return std::make_unique<SProgram>(svctest::ServerProgram(), args, env, out);
  }

  // Reads the hive anew on each call, so it sees what a child process has just written.
  bool Registered(const std::wstring& key) { return Plat::KeyExists(Plat::Hive::Classes, key); }

  std::string folder, home, units;
  std::map<std::string, std::string> env;
  int runs = 0;
};

TEST_F(ProgramTest, RegServerAndUnregServer) {
  auto r = Run({"-RegServer"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Registered(L"AppID\\{f8e5529d-4c00-11d3-80bc-00105a653379}"));
  // Each class is registered under its plain name and under one with the version ".1" at the end.
  for (const wchar_t* progId : {L"TarvoSrv.SClPBX", L"TarvoSrv.SClPhone", L"TarvoSrv.PBXConfig"}) {
    EXPECT_TRUE(Registered(std::wstring(progId) + L"\\CLSID")) << Tools::ToNarrowString(progId);
    EXPECT_TRUE(Registered(std::wstring(progId) + L".1\\CLSID")) << Tools::ToNarrowString(progId);
  }
  // The path is the key's default value, which is read with an empty name.
  Plat::RegValue server;
  ASSERT_TRUE(Plat::GetValue(Plat::Hive::Classes, L"CLSID\\{f8e55292-4c00-11d3-80bc-00105a653379}\\LocalServer32",
                             L"", server));
  std::wstring path;
  Plat::GetValueText(server, path);
  // Both sides are made canonical, because the same file can be spelled with ".." or reached
  // through a link.
  EXPECT_EQ(fs::canonical(Tools::ToNarrowString(path)), fs::canonical(svctest::ServerProgram()));

  // Temporary files of the program go to a folder of its own.
  EXPECT_TRUE(fs::is_directory(home + "/tmp"));

  // Also shows that a switch may start with a slash and that its letter case does not matter.
  r = Run({"/unregserver"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Registered(L"AppID\\{f8e5529d-4c00-11d3-80bc-00105a653379}"));
  EXPECT_FALSE(Registered(L"TarvoSrv.SClPBX"));
  EXPECT_FALSE(Registered(L"CLSID\\{f8e55293-4c00-11d3-80bc-00105a653379}"));
}

TEST_F(ProgramTest, UnregisteredServerSaysWhy) {
  auto r = Run({});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("not registered"), std::string::npos) << r.err;

  // A switch followed by a further word, or an unknown one, is refused before anything is done.
  r = Run({"-RegServer", "now"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("must be the last argument"), std::string::npos) << r.err;
  // Proves the order: the arguments are checked before -RegServer takes effect.
  EXPECT_FALSE(Registered(L"TarvoSrv.SClPBX"));

  r = Run({"-Frobnicate"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("unknown switch '-Frobnicate'"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, ServiceUnderTheServiceManager) {
  auto r = Run({"-Service"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string unit = units + "/TarvoSrv.service";
  const std::string watchDogUnit = units + "/TarvoWatchDog.service";
  ASSERT_TRUE(fs::exists(unit));
  ASSERT_TRUE(fs::exists(watchDogUnit)) << "the server does not start without its watchdog";
  // Only this check depends on the tool. The text comparisons below run in any case.
  if (HaveProgram("systemd-analyze")) {
    auto verify = svctest::Run("/usr/bin/systemd-analyze", {"verify", unit, watchDogUnit}, {}, folder);
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    // An unknown key can be a mere warning that leaves the exit code at 0, so the output is
    // searched too.
    EXPECT_EQ(verify.err.find("Unknown"), std::string::npos) << verify.err;
  }
  // The server's unit starts after the watchdog's and needs it; the watchdog runs as the same account
  // in the same sandbox, without the server's port capability.
  const std::string serverUnit = svctest::ReadFile(unit), watchDog = svctest::ReadFile(watchDogUnit);
  // Requires alone sets no order; without After, systemd would start both units at the same time.
  // The line break in the search text makes sure nothing follows the value.
  EXPECT_NE(serverUnit.find("Requires=TarvoWatchDog.service\n"), std::string::npos) << serverUnit;
  EXPECT_NE(serverUnit.find("After=network-online.target TarvoWatchDog.service\n"), std::string::npos) << serverUnit;
  EXPECT_NE(serverUnit.find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos) << serverUnit;
  EXPECT_NE(watchDog.find("ExecStart=" + fs::canonical(svctest::ProgramFolder() + "/../bin").string() +
                          "/tarvo-watchdogd\n"),
            std::string::npos)
      << watchDog;
  EXPECT_NE(watchDog.find("Type=notify\n"), std::string::npos) << watchDog;
  // An empty set drops all capabilities. The line break right after the equals sign shows that the
  // value is empty.
  EXPECT_NE(watchDog.find("CapabilityBoundingSet=\n"), std::string::npos) << watchDog;
  EXPECT_EQ(watchDog.find("CAP_NET_BIND_SERVICE"), std::string::npos) << watchDog;
  // The last two are matched only up to the equals sign, since their values depend on the test
  // folder.
  for (const char* line : {"User=tarvo\n", "ProtectSystem=strict\n", "NoNewPrivileges=yes\n",
                           "Environment=TARVO_HOME=", "ReadWritePaths="}) {
    EXPECT_NE(serverUnit.find(line), std::string::npos) << line;
    EXPECT_NE(watchDog.find(line), std::string::npos) << line;
  }

  svctest::SNotifySocket manager;
  ASSERT_TRUE(manager.IsBound());
  // Set after the socket is bound and before the server starts, because the child gets its
  // environment at the start.
  env["NOTIFY_SOCKET"] = manager.Path();
  auto server = Start({});
  ASSERT_TRUE(server->Started());
  auto started = manager.ReceiveUntil("READY=1");
  // Must hold before front and back are used, as both are undefined on an empty list.
  ASSERT_FALSE(started.empty());
  ASSERT_NE(started.back().find("READY=1"), std::string::npos) << server->Err();
  EXPECT_EQ(started.front(), "STATUS=Registered");

  // An orderly stop has three signs: STOPPING=1 comes first, STATUS=Stopped last, and the exit
  // code is 0.
  server->Signal(SIGTERM);
  auto stopping = manager.ReceiveUntil("STATUS=Stopped");
  ASSERT_FALSE(stopping.empty());
  EXPECT_NE(stopping.front().find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(stopping.back(), "STATUS=Stopped");
  EXPECT_EQ(server->Wait(), 0) << server->Err();

  // The unregistering run below is no service and should not report to the socket.
  env["NOTIFY_SOCKET"] = "";
  r = Run({"-UnregServer"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(watchDogUnit));
}

TEST_F(ProgramTest, UnitFileForAProgramPathWithBlanks) {
  if (!HaveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // Blanks separate words in a unit's ExecStart and a percent sign starts a specifier, so both
  // need escaping there. This folder name contains both.
  const std::string program = PlaceProgram(folder + "/my tarvo 100%", true);
  auto r = Run({"-Service"}, program);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto verify = svctest::Run("/usr/bin/systemd-analyze",
                             {"verify", units + "/TarvoSrv.service", units + "/TarvoWatchDog.service"}, {}, folder);
  // Both units are printed on failure, since the message alone seldom shows which character was
  // escaped wrongly.
  EXPECT_EQ(verify.exitCode, 0) << verify.err << svctest::ReadFile(units + "/TarvoSrv.service")
                                << svctest::ReadFile(units + "/TarvoWatchDog.service");
}

TEST_F(ProgramTest, MissingCatalogueStopsAtOnce) {
  const std::string program = PlaceProgram(folder + "/bin", false);
  // Registration works without the catalogue. Doing it first makes sure that the next run does not
  // fail merely for being unregistered, which also gives exit code 2.
  ASSERT_EQ(Run({"-RegServer"}, program).exitCode, 0);
  auto r = Run({}, program);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find(folder + "/bin/tarvosrvRes.txt cannot be opened"), std::string::npos) << r.err;
  // The start message must be absent: the program gives up before it begins to start the server.
  EXPECT_EQ(r.err.find("Server is starting"), std::string::npos) << r.err;
}

}  // namespace
