// What the server program tells the person who runs it: its help, the settings its registration
// writes, and the exit code and the one console line of a registration or start that fails.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "E2ESupport.h"
#include "velklib/Home.h"

namespace {

using namespace e2e;

// The expected console texts in StartThatFailsExitsNonZeroAndSaysWhy spell this key with
// "Software", and find() is case-sensitive, so that test builds its own string instead of reusing
// this one.
const std::string kAdminKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\General\\CurrentVersion\\Options";
const std::string kTracing = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Tracing";

// The fixed seed makes every call with the same count return the same bytes, so a case that fails
// on them can be repeated exactly.
std::string RandomBytes(size_t count) {
  std::mt19937 random(7);
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes += static_cast<char>(random() & 0xFF);
  return bytes;
}

// Creates the folders above the file first, because the failure cases call this just after their
// home was removed. The stream is a temporary and closes at the end of its statement, so the
// content is on disk before the server is run.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class ServerConsole : public ::testing::Test {
public:
  void SetUp() override {
    // Taken once: each test below points TARVO_HOME into its own folder of the process's home.
    static const fs::path base = Tools::Plat::HomeFolder();
    // Process id and test name together keep test processes running side by side, and the tests
    // within one process, out of each other's folders.
    root = base /
           ("console-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    UseHome(root / "home");
  }
  void TearDown() override {
    // A failed test leaves its folder behind so that its hives and output can be looked at.
    if (!HasFailure()) fs::remove_all(root);
  }
  // Points the programs started from here on at another home, through the environment they
  // inherit. The home itself is not created: a case may need it missing, or may pass a plain file.
  // TARVO_SETTINGS_DIR has to go because Hive() expects the settings below the home.
  void UseHome(const fs::path& path) {
    home = path;
    fs::create_directories(root / "out");
    setenv("TARVO_HOME", home.c_str(), 1);
    unsetenv("TARVO_SETTINGS_DIR");
    // -Service must never reach the machine's unit folder.
    setenv("TARVO_UNIT_DIR", (root / "units").c_str(), 1);
  }
  SRun Server(const std::vector<std::string>& args) {
    // The prefix comes first, so that with setpriv in it the server's path becomes an argument of
    // setpriv. Settings() ignores the prefix and runs as the test's own user.
    std::vector<std::string> argv = prefix;
    argv.push_back(kBin + "/tarvosrv");
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::Run(argv, root / "out");
  }
  SRun Settings(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kBin + "/tarvo-settings"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::Run(argv, root / "out");
  }
  fs::path Hive(const char* name) const { return home / "settings" / name; }

  fs::path root;
  fs::path home;
  std::vector<std::string> prefix;  // what the program is run through
};

TEST_F(ServerConsole, HelpPrintsTheSwitchesAndTouchesNothing) {
  // The pairs put the help switch both after and before a switch that acts; help has to win in
  // either position.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-RegServer", "--help"}, {"--help", "-Service"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const SRun r = Server(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* text : {"-RegServer", "-UnregServer", "-Service", "-COMService", "-UnregCOMServer", "-XPSP2Config",
                             "TarvoSrv.service", "daemon-reload", "TARVO_UNIT_DIR", "/etc/systemd/system"})
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(Hive("classes.reg")));
    EXPECT_FALSE(fs::exists(root / "units"));
  }
}

TEST_F(ServerConsole, RegistrationWritesMissingDefaultsAndKeepsPresentOnes) {
  SRun r = Server({"-RegServer"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = Settings({"get", kAdminKey, "AdminGroupSID"});
  EXPECT_EQ(r.out, "S-1-5-32-544\n") << r.err;

  // An operator's choice survives the next registration, and so does every other line of the hive.
  ASSERT_EQ(Settings({"set", kAdminKey, "AdminGroupSID", "\"S-1-22-2-0\""}).exitCode, 0);
  ASSERT_EQ(Settings({"set", kTracing, "SrvService", "dword:00000004"}).exitCode, 0);
  // Taken after both values are set, since the comparison in the loop is byte for byte over the
  // whole hive.
  const std::string before = ReadFile(Hive("machine.reg"));
  // UseHome only names this folder in the environment; it is made here, before -Service runs.
  fs::create_directories(root / "units");
  for (const char* sw : {"-RegServer", "-Service"}) {
    r = Server({sw});
    ASSERT_EQ(r.exitCode, 0) << sw << ": " << r.err;
    EXPECT_EQ(ReadFile(Hive("machine.reg")), before) << sw;
  }
}

TEST_F(ServerConsole, FailedRegistrationNamesTheFileAndKeepsItsExitCode) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and get the running fixture as an argument, which is why they
    // can use only its public members.
    std::function<void(ServerConsole&)> arrange;
    int exitCode;
    const char* file;  // below the settings folder
    const char* cause;
  };
  const Case cases[] = {
      {"classes hive of random bytes", [](ServerConsole& t) { WriteFile(t.Hive("classes.reg"), RandomBytes(2048)); },
       87, "classes.reg", "cannot be written, it is no settings file (line 1: no \"Windows Registry Editor"},
      {"machine hive of random bytes", [](ServerConsole& t) { WriteFile(t.Hive("machine.reg"), RandomBytes(2048)); },
       87, "machine.reg", "cannot be written, it is no settings file (line 1: no \"Windows Registry Editor"},
      {"home is a file",
       [](ServerConsole& t) {
         WriteFile(t.root / "plain-file", "x");
         // The home is now a regular file, so no settings folder can exist below it.
         t.UseHome(t.root / "plain-file");
       },
       3, "classes.reg", "cannot be written: The system cannot find the path specified."},
      {"home not writable",
       [](ServerConsole& t) {
         fs::create_directories(t.home);
         // Without the write permission nothing can be created inside the home, while it can still
         // be listed and entered.
         fs::permissions(t.home, fs::perms::owner_read | fs::perms::owner_exec);
         // Root writes anywhere: the program runs as nobody then.
         if (geteuid() == 0) t.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
       },
       5, "classes.reg", "cannot be written: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    c.arrange(*this);
    const fs::path file = Hive(c.file);
    // Stays empty where the case leaves no hive behind, as with the last two, and the comparison
    // after the run is then skipped.
    const std::string before = fs::is_regular_file(file) ? ReadFile(file) : std::string();
    const SRun r = Server({"-RegServer"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find("TarvoSrv: registration failed (exit code " + std::to_string(c.exitCode) + "): "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(file.string() + " " + c.cause), std::string::npos) << r.err;
    if (!before.empty()) {
      EXPECT_EQ(ReadFile(file), before) << "a file that cannot be read is never replaced";
    }
    // Undoes what a case changed before the next one starts: a leftover prefix would run later
    // cases as nobody, and a read-only home could hinder its removal. The permissions must be
    // restored before UseHome, which makes home name another path.
    prefix.clear();
    if (fs::exists(home)) fs::permissions(home, fs::perms::owner_all);
    UseHome(root / "home");
  }
}

TEST_F(ServerConsole, StartThatFailsExitsNonZeroAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(ServerConsole&)> arrange;
    std::vector<std::string> console;  // each appears on standard error
  };
  const std::string machine = Hive("machine.reg").string();
  const std::string adminValue = "HKEY_LOCAL_MACHINE\\Software\\Tarvo\\General\\CurrentVersion\\Options\\AdminGroupSID";
  const Case cases[] = {
      {"administrators' group deleted",
       [](ServerConsole& t) { ASSERT_EQ(t.Settings({"delete", kAdminKey, "AdminGroupSID"}).exitCode, 0); },
       {adminValue + " is missing from " + machine + "; tarvosrv -RegServer writes its default"}},
      {"administrators' group no SID",
       [](ServerConsole& t) {
         ASSERT_EQ(t.Settings({"set", kAdminKey, "AdminGroupSID", "\"the admins\""}).exitCode, 0);
       },
       {adminValue + " is no valid SID (the admins) in " + machine}},
      {"machine hive of random bytes",
       [](ServerConsole& t) { WriteFile(t.Hive("machine.reg"), RandomBytes(2048)); },
       {adminValue + " is missing from " + machine + ": line 1: no \"Windows Registry Editor"}},
      {"no watchdog service",
       [](ServerConsole& t) {
         fs::create_directories(t.home / "trace");
         ASSERT_EQ(t.Settings({"set", kTracing, "LogFile", "\"" + (t.home / "trace" / "tarvosrv.txt").string() + "\""})
                       .exitCode,
                   0);
       },
       {"couldn't connect to watchdog service, error 0x", "; trace: " + (home / "trace" / "tarvosrv-").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    // Each case starts from a fresh, successful registration, so that what arrange changes is the
    // only difference from a registered home.
    ASSERT_EQ(Server({"-RegServer"}).exitCode, 0);
    // An ASSERT inside a lambda leaves only that lambda; this wrapper ends the test as well when
    // the arranging failed.
    ASSERT_NO_FATAL_FAILURE(c.arrange(*this));
    const SRun r = Server({});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("TarvoSrv: the server did not start: "), std::string::npos) << r.err;
    for (const std::string& text : c.console) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  }
}

}  // namespace
