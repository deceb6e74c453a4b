// Every program as a newcomer meets it: --help, a mistyped switch or setting, and a file argument
// that is a folder, empty, a FIFO or missing. Each ends with its documented exit code, at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <map>

#include "E2ESupport.h"
#include "velklib/Home.h"

namespace {

using namespace e2e;

const std::string kOptions = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Options";

class Programs : public ::testing::Test {
public:
  void SetUp() override {
    static const fs::path base = Tools::Plat::HomeFolder();
    home = base / ("programs-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "settings");
    setenv("TARVO_HOME", home.c_str(), 1);
    setenv("TARVO_SETTINGS_DIR", (home / "settings").c_str(), 1);
    output = home / "output";
    fs::create_directories(output);
  }
  SRun Tool(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{kBin + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    // A program that waits (on a FIFO, on standard input) fails the test instead of holding it.
    return e2e::Run(argv, output, std::chrono::seconds(30));
  }
  // Every file below the home but the test's own output, with its content.
  std::string Snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      if (e.path().string().rfind(output.string(), 0) == 0) continue;
      files[fs::relative(e.path(), home).string()] = e.is_regular_file() ? ReadFile(e.path()) : std::string("<folder>");
    }
    std::string text;
    for (const auto& [path, content] : files) text += path + ": " + content + "\n";
    return text;
  }

  fs::path home;
  fs::path output;
};

TEST_F(Programs, AnswerHelpWithTheirUsageAndExitZero) {
  for (const char* program : {"tarvosrv", "tarvo-watchdogd", "tarvo-cds", "tarvo-settings", "tarvo-perf", "tarvo-media",
                              "tarvo-scriptsign", "tarvo-vbs", "tarvo-asn", "tarvo-h323phone", "tarvo-comctl"}) {
    const SRun run = Tool(program, {"--help"});
    EXPECT_EQ(run.exitCode, 0) << program << "\n" << run.err;
    EXPECT_NE(run.out.find("sage"), std::string::npos) << program << " printed no usage:\n" << run.out;
  }
  // Asking for help registers nothing.
  EXPECT_FALSE(fs::exists(home / "settings" / "classes.reg"));
}

// The scripts a newcomer runs, and the Python tools the README shows: --help prints the usage and
// exits 0 at once, before anything is installed, built or written (the time limit would catch a build).
TEST_F(Programs, ScriptsAndToolsAnswerHelpBeforeDoingAnything) {
  const std::string source = TARVO_SOURCE_DIR;
  const std::vector<std::vector<std::string>> commands = {
      {"/bin/bash", source + "/scripts/test.sh", "--help"},
      {"/bin/bash", source + "/scripts/soak.sh", "3", "--help"},
      {"/bin/bash", source + "/scripts/bench.sh", "--help"},
      {"/bin/bash", source + "/scripts/tsan.sh", "-R", "x", "--help"},
      {"/bin/bash", source + "/scripts/run.sh", "--help"},
      {"/bin/bash", source + "/scripts/setup.sh", "--help"},
      {"/bin/bash", source + "/bench/sip_load.sh", "--help"},
      {"/bin/bash", source + "/bench/overload.sh", "--help"},
      {"/usr/bin/python3", source + "/tests/client_wire.py", "--help"},
      {"/usr/bin/python3", source + "/COM/tests/standby_wire.py", "--help"},
      {"/usr/bin/python3", source + "/scripts/failed_output.py", "--help"},
      {"/usr/bin/python3", source + "/platform/cds/demo/sounds.py", "--help"},
  };
  const auto before = Snapshot();
  for (const auto& argv : commands) {
    const SRun run = e2e::Run(argv, output, std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 0) << argv[1] << "\n" << run.err;
    EXPECT_NE(run.out.find("sage"), std::string::npos) << argv[1] << " printed no usage:\n" << run.out << run.err;
  }
  EXPECT_EQ(Snapshot(), before) << "a --help wrote below the home";
  EXPECT_FALSE(fs::exists(output / "holdmusic.wav")) << "sounds.py --help made the sounds";
}

// What an administrator types that the server could not use: each tool refuses it with exit code 2,
// names what it takes (the nearest known name, the valid values), and leaves every file as it was.
TEST_F(Programs, RefuseWhatTheServerCouldNotUseAndChangeNothing) {
  const std::string general = "HKLM\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\General";
  ASSERT_EQ(Tool("tarvo-cds", {"init", "--demo"}).exitCode, 0);
  ASSERT_EQ(Tool("tarvo-cds", {"--db", (home / "bare.db").string(), "--key", (home / "bare.key").string(), "init"}).exitCode, 0);
  ASSERT_EQ(Tool("tarvo-settings", {"set", kOptions, "SIPListenerPort", "dword:000013c4"}).exitCode, 0);
  const fs::path old = home / "old.vbs";
  std::ofstream(old) << "Sub main\n  PBXCall.ConnectTo PBXCall.CalledPartyNumber, 20\nEnd Sub\n";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {"tarvo-settings", {"set", general, "LocalIpAddres", "\"127.0.0.1\""}, 2, "did you mean LocalIpAddress?"},
      {"tarvo-settings", {"set", "HKLM\\SOFTWAR\\Tarvo\\TarvoSrv\\CurrentVersion\\General", "LocalIpAddress", "\"127.0.0.1\""}, 2,
       "did you mean HKLM\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\General?"},
      {"tarvo-settings", {"set", kOptions, "LocalIpAddress", "\"127.0.0.1\""}, 2, "it reads LocalIpAddress from " },
      {"tarvo-settings", {"set", kOptions, "SIPListenerPort", "dword:00010000"}, 2, "65536 is outside what SIPListenerPort takes: from 1 to 65535"},
      {"tarvo-settings", {"set", kOptions, "SIPListenerPort", "\"fivethousand\""}, 2, "SIPListenerPort takes a number"},
      {"tarvo-settings", {"set", kOptions, "StandbyType", "\"MASTR\""}, 2, "Master or Standby"},
      {"tarvo-settings", {"set", kOptions, "ComSocketGroup", "dword:00000001"}, 2, "ComSocketGroup takes a text"},
      {"tarvo-cds", {"add-user", "gina", "--location", "9"}, 2, "1 (Headquarters), 2 (Branch)"},
      {"tarvo-cds", {"--db", (home / "bare.db").string(), "--key", (home / "bare.key").string(), "add-user", "gina"}, 2,
       "marks no location as default"},
      {"tarvo-cds", {"set-trunk", "provider", "LinkType", "99"}, 2, "11 SIP link that registers at the provider"},
      {"tarvo-cds", {"set-user", "alice", "MaxVoiceMailRecLen", "-5"}, 2, "it takes 0 or more"},
      {"tarvo-cds", {"set-user", "alice", "EMail", "alice.example.org"}, 2, "it takes a mail address"},
      {"tarvo-cds", {"add-user", "gina", "--email", "gina@"}, 2, "it takes a mail address"},
      {"tarvo-cds", {"set-global", "HoldMusicFile", "nosuch.wav"}, 2, "it holds 1_second_silence.wav, alerttone.wav, holdmusic.wav"},
      {"tarvo-cds", {"put-file", "callrouting.vbs", old.string(), "--scope", "User", "--user", "alice"}, 2,
       "no line with \"ScriptVersion:\""},
      {"tarvo-vbs", {"--routing", old.string()}, 2, "no line with \"ScriptVersion:\""},
      {"tarvo-vbs", {"--frob", old.string()}, 64, "unknown option --frob"},
      {"tarvo-h323phone", {"--gk", "127.0.0.1:99999", "--alias", "x"}, 2, "a port from 1 to 65535, not 99999"},
  };
  const auto before = Snapshot();
  for (const Case& c : cases) {
    std::string line = c.program;
    for (const std::string& a : c.args) line += " " + a;
    const SRun run = Tool(c.program, c.args);
    EXPECT_EQ(run.exitCode, c.code) << line << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << line << "\n" << run.err;
    EXPECT_EQ(Snapshot(), before) << line << " changed a file";
  }
  // What it takes goes in; a user without a location gets the default one (Headquarters, 1); --force
  // stores what the tools would refuse.
  EXPECT_EQ(Tool("tarvo-cds", {"add-user", "frank", "--number", "206"}).out, "added user frank (id 7, location 1)\n");
  EXPECT_EQ(Tool("tarvo-cds", {"set-trunk", "provider", "LinkType", "12"}).exitCode, 0);
  EXPECT_EQ(Tool("tarvo-cds", {"set-global", "--force", "HoldMusicFile", "nosuch.wav"}).exitCode, 0);
  EXPECT_EQ(Tool("tarvo-cds", {"put-file", "lib.vbs", old.string(), "--scope", "Global", "--force"}).exitCode, 0);
  EXPECT_EQ(Tool("tarvo-settings", {"--force", "set", kOptions, "StandbyType", "\"MASTR\""}).exitCode, 0);
  EXPECT_EQ(Tool("tarvo-settings", {"get", kOptions, "StandbyType"}).out, "MASTR\n");
}

// A file argument that cannot be used: its own exit code and a line naming it, never a crash or a wait.
TEST_F(Programs, RefuseFoldersFifosAndMissingFilesWithTheirCode) {
  const fs::path folder = home / "a-folder", empty = home / "empty.txt", fifo = home / "a-fifo",
                 missing = home / "missing.txt";
  fs::create_directories(folder);
  std::ofstream(empty).close();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A store and a key pair, so that the file is what the commands below refuse.
  ASSERT_EQ(Tool("tarvo-cds", {"init"}).exitCode, 0);
  const fs::path key = home / "key.pem", cert = home / "cert.pem";
  ASSERT_EQ(Tool("tarvo-scriptsign", {"keygen", key.string(), cert.string()}).exitCode, 0);
  struct Case {
    const char* program;
    std::vector<std::string> before;  // the arguments before the file
    std::vector<std::string> after;
    int unusable;                     // the code for a folder, a FIFO or a missing file
    int emptyCode;                    // the code for an empty file
  } cases[] = {
      {"tarvo-vbs", {}, {}, 64, 0},
      {"tarvo-vbs", {"--prelude"}, {"/dev/null"}, 64, 64},  // /dev/null is no file either
      {"tarvo-settings", {"import"}, {}, 1, 1},
      {"tarvo-cds", {"load"}, {}, 1, 1},
      {"tarvo-cds", {"put-file", "x.wav"}, {"--scope", "Global"}, 1, 0},  // an empty file is a file
      {"tarvo-scriptsign", {"verify", "--cert", cert.string()}, {}, 1, 1},
      {"tarvo-scriptsign", {"verify", "--cert"}, {(home / "empty.txt").string()}, 1, 1},
      {"tarvo-comctl", {"--tls", "127.0.0.1:9", "--key", empty.string(), "--ca", empty.string(), "--cert"},
       {"describe", "TarvoSrv.SClPBX"}, 3, 3},
      {"tarvo-media", {"dtmf-detect"}, {}, 1, 1},
      {"tarvo-media", {"render"}, {(home / "out.raw").string()}, 1, 1},
  };
  for (const Case& c : cases) {
    for (const auto& [kind, path] : {std::pair{"folder", folder}, std::pair{"empty", empty}, std::pair{"fifo", fifo},
                                     std::pair{"missing", missing}}) {
      std::vector<std::string> args = c.before;
      args.push_back(path.string());
      args.insert(args.end(), c.after.begin(), c.after.end());
      const SRun run = Tool(c.program, args);
      const int expected = std::string(kind) == "empty" ? c.emptyCode : c.unusable;
      std::string line = c.program;
      for (const std::string& a : args) line += " " + a;
      EXPECT_EQ(run.exitCode, expected) << kind << ": " << line << "\n" << run.err;
      if (expected != 0) {
        EXPECT_FALSE(run.err.empty()) << kind << ": " << line << " said nothing";
      }
    }
  }
}

TEST_F(Programs, SettingsRefuseMalformedTypedDataAndKeepTheOldValue) {
  ASSERT_EQ(Tool("tarvo-settings", {"set", kOptions, "SIPListenerPort", "dword:000013c4"}).exitCode, 0);
  for (const char* bad : {"dword:0x13c4", "dword:xyz", "dword:", "dword:123456789", "dword 13c4", "hex:zz",
                          "hex:01,,02", "hex(4):01,02", "hex(b):01", "\"open", "\"a\" b"}) {
    const SRun set = Tool("tarvo-settings", {"set", kOptions, "SIPListenerPort", bad});
    EXPECT_EQ(set.exitCode, 2) << bad;
    EXPECT_NE(set.err.find("malformed"), std::string::npos) << bad << ": " << set.err;
    EXPECT_EQ(Tool("tarvo-settings", {"get", kOptions, "SIPListenerPort"}).out, "5060\n") << bad;
  }
  // The well-formed forms and plain texts are stored as before.
  const struct {
    const char* data;
    const char* read;
  } good[] = {{"dword:1f", "31\n"}, {"\"127.0.0.1\"", "127.0.0.1\n"}, {"Yes", "Yes\n"}, {"hex(4):c4,13,00,00", "5060\n"}};
  for (const auto& g : good) {
    EXPECT_EQ(Tool("tarvo-settings", {"--force", "set", kOptions, "Value", g.data}).exitCode, 0) << g.data;
    EXPECT_EQ(Tool("tarvo-settings", {"get", kOptions, "Value"}).out, g.read) << g.data;
  }
}

TEST_F(Programs, ServerRefusesUnknownAndDoubledSwitchesChangingNothing) {
  const fs::path units = home / "units";
  fs::create_directories(units);
  setenv("TARVO_UNIT_DIR", units.c_str(), 1);
  ASSERT_EQ(Tool("tarvo-settings", {"set", kOptions, "NoSIP", "dword:00000001"}).exitCode, 0);
  const auto before = Snapshot();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-RegServer", "-Service"}, {"-Service", "-RegServer"}, {"-Frob"}, {"/UnregServer", "-x"}, {"-RegServer", "now"}}) {
    const SRun run = Tool("tarvosrv", args);
    EXPECT_EQ(run.exitCode, 2) << args[0] << " " << args.back();
    EXPECT_NE(run.err.find("Usage: tarvosrv"), std::string::npos) << run.err;
    EXPECT_EQ(Snapshot(), before) << args[0] << " " << args.back() << " changed the home";
    EXPECT_TRUE(fs::is_empty(units)) << "a unit file was written";
  }
  unsetenv("TARVO_UNIT_DIR");
}

}  // namespace
