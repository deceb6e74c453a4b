/*
 * Exercises settings kept as text in the hive files machine.reg and user.reg, through SConfig,
 * SRegistryKey, the Plat functions and the tarvo-settings tool run as a child process. The fixture
 * sets TARVO_SETTINGS_DIR first, and the test, the library and the tool all find the same folder
 * through it. A typical test plants a file with WriteFile, reads values back and often compares
 * the file's bytes too. Numbers already read are kept in memory: after a file is changed by hand
 * the tests poll with ReadUntil, while writes made by the library or the tool must show at the
 * next read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velklib/Home.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Registry.h"
#include "velklib/Trace.h"

// Handed to posix_spawn, so that the tool inherits TARVO_SETTINGS_DIR and works on the folder of
// the running test.
extern char** environ;

namespace {

namespace Plat = Tools::Plat;
using Tools::SConfig;
using Tools::SRegistryKey;

// Asked for at each use and not kept in a variable, because the fixture names another folder for
// each test.
std::string Folder() { return Plat::SettingsFolder(); }

// A file that cannot be opened gives an empty string, the same as an empty file. Reading up to the
// end without asking for a size also suits the files under /proc, which report size 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces a file the way editors and our own writer do: a new file renamed into place.
void WriteFile(const std::string& name, const std::string& bytes) {
  // The result is ignored because the folder often exists already; if it could not be made, the
  // rename below fails and reports it.
  mkdir(Folder().c_str(), 0700);
  std::string path = Folder() + "/" + name, temp = path + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. The rename must come after that, or a reader could find the new file incomplete.
  std::ofstream(temp, std::ios::binary) << bytes;
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the old file in one step. A failed ASSERT leaves only this helper; the calling test
  // goes on.
  ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0) << path;
}

// A hive file changed by other means than our own writer reaches reads of kept numbers once the
// process's notification thread took its event: reads until `read` gives `expected` (at most 10 s)
// and returns what it read last.
int ReadUntil(const std::function<int()>& read, int expected) {
  // The steady clock is not moved when the system time is set, so the limit holds. After a timeout
  // the last value is returned, so that the caller's EXPECT_EQ fails and prints it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int value = read();
  while (value != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    value = read();
  }
  return value;
}

// The count of our writers' writes in the settings folder.
uint64_t WriteCount() {
  // Without a ".writes" file nothing is read and the count stays 0. The number is taken as eight
  // bytes in the machine's own byte order.
  uint64_t count = 0;
  std::ifstream(Folder() + "/.writes", std::ios::binary).read(reinterpret_cast<char*>(&count), sizeof count);
  return count;
}

// Builds a UTF-16 little-endian text with its byte order mark and turns each "\n" into CR LF. One
// wchar_t gives one two-byte unit, for example U+00FC gives fc 00, so texts must keep to
// characters below U+10000. A caller that needs a piece from the middle of a file cuts the two
// bytes of the mark off with substr(2).
std::string Utf16Le(const std::string& utf8) {
  std::wstring wide = Plat::Utf8ToWide(utf8);
  std::string out("\xFF\xFE", 2);
  for (wchar_t c : wide) {
    std::wstring crlf = c == L'\n' ? std::wstring(L"\r\n") : std::wstring(1, c);
    for (wchar_t d : crlf) {
      out += static_cast<char>(d & 0xFF);
      out += static_cast<char>((d >> 8) & 0xFF);
    }
  }
  return out;
}

// The registry key of a section of this program's settings, without hive.
std::string SectionKey(const std::string& section) {
  // SConfig itself supplies the path, so the tests need not repeat how it is built from the
  // program's name. The result has no hive, so it serves for user.reg as well.
  return Plat::WideToUtf8(SConfig(section, SConfig::SourceMachine).GetSectionKey());
}

std::string MachineHive(const std::string& section, const std::string& values) {
  return "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + SectionKey(section) + "]\n" + values;
}

struct ToolResult {
  // Stays -1 when the tool could not be started, and is -1 too when a signal ended it; neither can
  // be mistaken for an exit status, which is 0 to 255.
  int status = -1;
  std::string out, err;
};

// Finds the tool from the place of the running test program by dropping the last two parts of its
// path: /build/tests/config_test becomes /build, and the result is /build/bin/tarvo-settings.
// readlink() adds no terminating zero, so the text is built from the length it returns.
std::string ToolPath() {
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/bin/tarvo-settings";
}

// Runs the tool to its end and collects its exit status and both outputs. The output goes to files
// and not to pipes, so a long text cannot block the child while this process only waits. A tool
// that is missing or does not start is recorded as a test failure, and the result keeps its
// defaults.
ToolResult RunTool(const std::vector<std::string>& args) {
  ToolResult result;
  const std::string tool = ToolPath();
  if (access(tool.c_str(), X_OK) != 0) {
    ADD_FAILURE() << tool << " is not built (build the tarvo-settings target)";
    return result;
  }
  // These names lie beside the settings folder, not in it, so a run adds no files of its own to
  // the folder under test.
  std::string outFile = Folder() + ".out", errFile = Folder() + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // The array holds pointers into `tool` and `args`, which both outlive the spawn call. The null
  // pointer pushed last marks its end.
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns the error number itself and need not set errno, so the message is made
  // from rc.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << tool << ": " << std::strerror(rc);
    return result;
  }
  int status = 0;
  // A signal handled during the wait ends waitpid() with EINTR while the child still runs, so the
  // wait is simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(outFile);
  result.err = ReadFile(errFile);
  return result;
}

// Each test has a settings folder of its own, so tests of this program may run in parallel.
class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    // The test's name makes the folder unique, for example "settings-BinaryValues" below the home
    // folder.
    std::string folder = Tools::Plat::HomeFolder() + "/settings-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Has to be set before the test body makes its first SConfig or asks for a hive path.
    setenv("TARVO_SETTINGS_DIR", folder.c_str(), 1);
    // The folder itself goes too: it must be made by the code under test, with its mode.
    std::string command = "rm -rf '" + folder + "' && mkdir -p \"$(dirname '" + folder + "')\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
};

TEST_F(Settings, KeyPrefixAndSources) {
  SConfig options(SConfig::SourceMachine);
  EXPECT_EQ(options.GetSection(), L"Options");
  // This program makes no process object, so the path is built from "VelkLib" and the program's
  // short name.
  EXPECT_EQ(options.GetKeyPath(),
            L"SOFTWARE\\VelkLib\\" + Plat::Utf8ToWide(program_invocation_short_name) + L"\\CurrentVersion\\");

  // A hive name in front of the prefix settles the source, and what follows takes the place of the
  // program's name in the path.
  SConfig user(SConfig::SourceRegistry, "HKEY_CURRENT_USER\\Sibling");
  EXPECT_EQ(user.GetSource(), SConfig::SourceUser);
  EXPECT_EQ(user.GetKeyPath(), L"SOFTWARE\\VelkLib\\Sibling\\CurrentVersion\\");
  SConfig machine(SConfig::SourceRegistry, "HKEY_LOCAL_MACHINE\\Sibling");
  EXPECT_EQ(machine.GetSource(), SConfig::SourceMachine);
  EXPECT_EQ(machine.GetSectionKey(), L"SOFTWARE\\VelkLib\\Sibling\\CurrentVersion\\Options");

  SConfig ini(SConfig::SourceWinIni);
  EXPECT_EQ(ini.GetSource(), SConfig::SourceProfile);
  EXPECT_EQ(ini.GetKeyPath(), L"WIN.INI");
}

TEST_F(Settings, TypedReadsOfRegistryValues) {
  WriteFile("machine.reg", MachineHive("Options",
                                       "\"Str25\"=\"25\"\n"
                                       "\"Blank25\"=\" 25\"\n"
                                       "\"Abc\"=\"abc\"\n"
                                       "\"Neg\"=\"-7x\"\n"
                                       "\"Bin5\"=hex:01,02,03,04,05\n"
                                       "\"Bin2\"=hex:34,12\n"
                                       "\"Dw\"=dword:0000002a\n"
                                       "\"DwMax\"=dword:ffffffff\n"
                                       "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
                                       "\"Exp\"=hex(2):25,00,58,00,25,00,00,00\n"
                                       "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
                                       "\"yes\"=\"yes\"\n\"no\"=\"no\"\n\"one\"=\"1\"\n\"zero\"=\"0\"\n"
                                       "\"True\"=\"True\"\n\"lowt\"=\"t\"\n"));
  SConfig config(SConfig::SourceMachine);

  // Read with default 99. Text is parsed as far as it is a number, so "-7x" gives -7 and "abc"
  // gives 0, not the default. The two bytes 34,12 are little-endian and give 0x1234, while five
  // bytes, a 64-bit number and a list give 99. dword:ffffffff comes out as -1 in a signed int, and
  // "STR25" finds "Str25" because case does not matter in names.
  struct NumberCase {
    const char* name;
    int expected;
  } numbers[] = {{"Str25", 25}, {"Blank25", 25}, {"Abc", 0},       {"Neg", -7},  {"Bin5", 99},
                 {"Bin2", 0x1234}, {"Dw", 42},    {"DwMax", -1},   {"Q", 99},    {"Exp", 0},
                 {"Multi", 99},  {"missing", 99}, {"STR25", 25}};
  for (const NumberCase& c : numbers) EXPECT_EQ(config.GetNumValue(c.name, 99), c.expected) << c.name;

  // "Abc" with default true must give false: text that does not say yes is a no, not a missing
  // value. Only the absent value and the five-byte one fall back to the default.
  struct BoolCase {
    const char* name;
    bool def, expected;
  } flags[] = {{"yes", false, true}, {"no", true, false},    {"one", false, true},  {"zero", true, false},
               {"True", false, true}, {"lowt", false, true}, {"Abc", true, false},  {"Dw", false, true},
               {"Bin5", true, true},  {"missing", true, true}, {"missing", false, false}};
  for (const BoolCase& c : flags) EXPECT_EQ(config.GetBool(c.name, c.def), c.expected) << c.name;

  // Numbers are given as decimal text, binary data as its raw bytes, and %X% is not expanded. The
  // list holds a, 0, b, 0, 0 and loses only its last zero, which leaves four characters; the
  // expected string needs its explicit length because of the zero in the middle.
  struct StringCase {
    const char* name;
    std::string expected;
  } texts[] = {{"Str25", "25"},      {"Dw", "42"},       {"Bin2", "\x34\x12"}, {"Q", "def"},
               {"Exp", "%X%"},       {"Multi", std::string("a\0b\0", 4)}, {"missing", "def"}};
  for (const StringCase& c : texts) EXPECT_EQ(config.GetStringWithDefault(c.name, "def"), c.expected) << c.name;
  EXPECT_EQ(config.GetString("missing"), "");
  EXPECT_EQ(config.GetString("missing", "given"), "given");
}

TEST_F(Settings, EnvironmentSource) {
  SConfig env(SConfig::SourceEnvironment);
  setenv("TARVO_TEST_FLAG", "y", 1);
  // The default is true here, so a false result proves that the value was found and judged.
  EXPECT_FALSE(env.GetBool("TARVO_TEST_FLAG", true)) << "only upper-case letters count here";
  setenv("TARVO_TEST_FLAG", "Y", 1);
  EXPECT_TRUE(env.GetBool("TARVO_TEST_FLAG", false));
  setenv("TARVO_TEST_FLAG", "12abc", 1);
  EXPECT_EQ(env.GetNumValue("TARVO_TEST_FLAG", 3), 12);
  EXPECT_TRUE(env.GetBool("TARVO_TEST_FLAG", false));
  // The variable could come from the shell that started the tests, so it is removed before the
  // defaults are checked.
  unsetenv("TARVO_TEST_MISSING");
  EXPECT_EQ(env.GetNumValue("TARVO_TEST_MISSING", -4), -4);
  EXPECT_TRUE(env.GetBool("TARVO_TEST_MISSING", true));
  EXPECT_EQ(env.GetStringWithDefault("TARVO_TEST_MISSING", "d"), "d");
  auto names = env.GetValueNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "TARVO_TEST_FLAG"), names.end());
  // The fixture does not restore the environment, and other tests may run in this same process.
  unsetenv("TARVO_TEST_FLAG");
}

TEST_F(Settings, HiveOrderOfTheSources) {
  const std::string key = SectionKey("General");
  WriteFile("machine.reg", MachineHive("General", "\"Both\"=\"machine\"\n\"OnlyMachine\"=dword:00000004\n"));
  WriteFile("user.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + key +
                            "]\n\"Both\"=\"user\"\n\"OnlyUser\"=dword:00000003\n");

  SConfig both("General", SConfig::SourceRegistry);
  EXPECT_EQ(both.GetString("Both"), "user");
  // SourceRegistry falls back to the machine hive for each value by itself: the section exists in
  // the user hive, yet OnlyMachine is still found.
  EXPECT_EQ(both.GetNumValue("OnlyMachine", 0), 4);
  EXPECT_EQ(both.GetNumValue("OnlyUser", 0), 3);
  SConfig user("General", SConfig::SourceUser);
  EXPECT_EQ(user.GetString("Both"), "user");
  EXPECT_EQ(user.GetNumValue("OnlyMachine", 0), 0);
  SConfig machine("General", SConfig::SourceMachine);
  EXPECT_EQ(machine.GetString("Both"), "machine");
  EXPECT_EQ(machine.GetNumValue("OnlyUser", 0), 0);

  // The literal ends in two backslashes, and both must be ignored for the section to be found.
  SConfig trailing("General\\\\", SConfig::SourceMachine);
  EXPECT_EQ(trailing.GetString("Both"), "machine");
  auto names = both.GetValueNames();
  // Unlike single reads, the list of names is not merged: with the section present in the user
  // hive, OnlyMachine is not in it, although GetNumValue() finds it above.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"Both", "OnlyUser"}));
}

// Reads of both hives keep what they found, a value absent from the user's hive included: a user's
// hive made, changed or removed afterwards reaches the reads.
TEST_F(Settings, AUserHiveChangedAfterReadsOfBothHivesReachesTheReads) {
  const std::string userHive = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + SectionKey("Options") + "]\n";
  WriteFile("machine.reg", MachineHive("Options", "\"A\"=dword:00000001\n\"F\"=dword:00000000\n"));
  SConfig both(SConfig::SourceRegistry);
  // Repeated reads give the values time to be kept in memory, so the changes below have something
  // outdated to replace. "Missing" takes part because its absence may be kept just as well.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(both.GetNumValue("A", 0), 1);
    ASSERT_FALSE(both.GetBool("F", true));
    ASSERT_EQ(both.GetNumValue("Missing", 7), 7);
  }
  WriteFile("user.reg", userHive + "\"A\"=dword:00000002\n\"F\"=dword:00000001\n\"Missing\"=dword:00000005\n");
  EXPECT_EQ(ReadUntil([&] { return both.GetNumValue("A", 0); }, 2), 2);
  // No polling is needed from here on: once A shows the new value the whole file has been read
  // again, so F and Missing must be new as well.
  EXPECT_TRUE(both.GetBool("F", false));
  EXPECT_EQ(both.GetNumValue("Missing", 7), 5);
  EXPECT_EQ(SConfig(SConfig::SourceMachine).GetNumValue("A", 0), 1) << "the machine's own value stays";
  // This rewrites the file in place, so for a moment it is empty and a read may give the machine's
  // 1. ReadUntil passes over that. F and Missing are left out of the new text, so Missing is back
  // at its default 7.
  std::ofstream(Plat::HiveFilePath(Plat::Hive::User), std::ios::binary | std::ios::trunc) << userHive + "\"A\"=dword:00000003\n";
  EXPECT_EQ(ReadUntil([&] { return both.GetNumValue("A", 0); }, 3), 3);
  EXPECT_EQ(both.GetNumValue("Missing", 7), 7);
  std::remove(Plat::HiveFilePath(Plat::Hive::User).c_str());
  // With the user's hive gone, the machine's A=1 and F=0 show through again.
  EXPECT_EQ(ReadUntil([&] { return both.GetNumValue("A", 0); }, 1), 1);
  EXPECT_FALSE(both.GetBool("F", true));
}

TEST_F(Settings, BinaryValues) {
  SConfig machine("Keys", SConfig::SourceMachine);
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(machine.SetBinary("Blob", five, 5));
  // A write needs one definite hive. SourceRegistry stands for two and the environment for none,
  // so both are refused.
  EXPECT_FALSE(SConfig("Keys", SConfig::SourceRegistry).SetBinary("Blob", five, 5));
  EXPECT_FALSE(SConfig("Keys", SConfig::SourceEnvironment).SetBinary("Blob", five, 5));
  EXPECT_FALSE(machine.SetBinary("Blob", five, -1));

  unsigned size = 0;
  EXPECT_FALSE(machine.GetBinary("Blob", nullptr, &size));
  EXPECT_EQ(size, 5u) << "size 0 asks for the size";
  unsigned char buffer[8] = {0};
  // The size goes in as the room in the buffer and comes out as the size of the value. With room
  // for 3 bytes the call fails, copies nothing and reports the 5 it needs.
  size = 3;
  EXPECT_FALSE(machine.GetBinary("Blob", buffer, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[0], 0) << "nothing copied into a small buffer";
  size = sizeof buffer;
  ASSERT_TRUE(machine.GetBinary("Blob", buffer, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[4], 5);
  size = 7;
  EXPECT_FALSE(machine.GetBinary("missing", buffer, &size));
  EXPECT_EQ(size, 7u) << "a missing value leaves the size";

  // Source 2: the user value is too large, the machine value fits the caller's buffer.
  SConfig user("Keys", SConfig::SourceUser);
  const unsigned char two[2] = {7, 8};
  ASSERT_TRUE(user.SetBinary("Pair", five, 5));
  ASSERT_TRUE(machine.SetBinary("Pair", two, 2));
  SConfig either("Keys", SConfig::SourceRegistry);
  // With room for 3 bytes the user's five do not fit and the machine's two do, so the call
  // succeeds with 7, 8. With room for 1 neither fits, and the size reported is 2, not 5, because
  // the machine hive is tried last.
  size = 3;
  ASSERT_TRUE(either.GetBinary("Pair", buffer, &size));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 7);
  size = 1;
  EXPECT_FALSE(either.GetBinary("Pair", buffer, &size));
  EXPECT_EQ(size, 2u) << "the size of the last attempt that found the value";

  // No WriteFile() ran in this test, so both the folder and the file were made by the library, and
  // the modes checked here are its own.
  struct stat st {};
  ASSERT_EQ(stat(Plat::HiveFilePath(Plat::Hive::Machine).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Settings, ProfileFile) {
  // The section " options " must match "Options" despite its blanks and lower case, and the Name
  // under [Other] must not be taken. Blanks around names and values and the quotes around "a b"
  // are dropped.
  WriteFile("WIN.INI",
            "; comment\n[Other]\nName=wrong\n[ options ]\n  Name = value  \nQuoted=\"a b\"\nNum=17\nFlag=Yes\n"
            "Long=" + std::string(1200, 'x') + "\n");
  SConfig ini(SConfig::SourceWinIni);
  EXPECT_EQ(ini.GetString("name"), "value");
  EXPECT_EQ(ini.GetString("Quoted"), "a b");
  EXPECT_EQ(ini.GetNumValue("Num", 0), 17);
  EXPECT_EQ(ini.GetNumValue("Missing", 5), 5);
  EXPECT_TRUE(ini.GetBool("Flag", false));
  EXPECT_FALSE(ini.GetBool("Name", true));
  // A value from a profile file is cut at a fixed length: of the 1200 characters written, 998 come
  // back.
  EXPECT_EQ(ini.GetString("Long").size(), 998u);
  auto names = ini.GetValueNames();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            (std::vector<std::string>{"Name", "Quoted", "Num", "Flag", "Long"}));
}

TEST_F(Settings, MalformedLinesAreSkippedAndTheFileIsNotRewritten) {
  // Each bad line stands between or after good ones, to show that reading goes on. A key line that
  // is broken or names a wrong hive also takes the values under it along, until the next good key
  // line.
  const std::string text = MachineHive("Options",
                                       "\"Good1\"=\"a\"\n"
                                       "\"Broken=\"x\"\n"
                                       "\"BadHex\"=hex:1,zz\n"
                                       "\"BadDword\"=dword:123456789\n"
                                       "garbage line\n"
                                       "\"NoEquals\" \"x\"\n"
                                       "\"Good2\"=dword:00000002\n"
                                       "[HKEY_LOCAL_MACHINE\\unterminated\n"
                                       "\"Orphan\"=\"x\"\n"
                                       "[NOHIVE\\x]\n\"Lost\"=\"x\"\n"
                                       "[HKEY_CURRENT_USER\\Other]\n\"Foreign\"=\"x\"\n");
  WriteFile("machine.reg", text);
  struct stat before {};
  stat(Plat::HiveFilePath(Plat::Hive::Machine).c_str(), &before);

  SConfig config(SConfig::SourceMachine);
  EXPECT_EQ(config.GetString("Good1"), "a");
  EXPECT_EQ(config.GetNumValue("Good2", 0), 2);
  EXPECT_EQ(config.GetString("Orphan"), "") << "values after a broken key line belong to no key";
  EXPECT_EQ(config.GetNumValue("BadDword", -1), -1);
  EXPECT_EQ(config.GetString("BadHex"), "");
  // Five bad lines follow Good1 and precede or surround Good2: Broken, BadHex, BadDword, the
  // garbage line and NoEquals. The three refused key lines with one value each add six more, since
  // a key of the user's hive does not belong in machine.reg.
  EXPECT_EQ(Plat::GetHiveProblems(Plat::Hive::Machine).size(), 11u);

  struct stat after {};
  stat(Plat::HiveFilePath(Plat::Hive::Machine).c_str(), &after);
  EXPECT_EQ(ReadFile(Plat::HiveFilePath(Plat::Hive::Machine)), text);
  // Equal bytes alone would not prove that the file was left alone. A rewrite by renaming a new
  // file into place gives another inode, and one in place gives another time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(Settings, MissingUnreadableAndForeignHivesGiveDefaults) {
  SConfig config(SConfig::SourceMachine);
  EXPECT_EQ(config.GetNumValue("Any", 5), 5);
  EXPECT_TRUE(config.GetValueNames().empty());

  // A hive path that cannot be read: reads give defaults, and writes never replace it.
  mkdir(Folder().c_str(), 0700);
  // A directory in place of the file cannot be read as one even by root, whom file modes would not
  // stop.
  ASSERT_EQ(mkdir(Plat::HiveFilePath(Plat::Hive::Machine).c_str(), 0700), 0);
  EXPECT_EQ(config.GetNumValue("Any", 6), 6);
  const unsigned char one[1] = {1};
  EXPECT_FALSE(config.SetBinary("Any", one, 1));
  struct stat st {};
  ASSERT_EQ(stat(Plat::HiveFilePath(Plat::Hive::Machine).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The directory has to go before the next WriteFile(), because a file cannot be renamed over a
  // directory.
  rmdir(Plat::HiveFilePath(Plat::Hive::Machine).c_str());

  // Not a ".reg" file (no header): what parses is read, but the file is never overwritten.
  const std::string foreign = "[HKEY_LOCAL_MACHINE\\" + SectionKey("Options") + "]\n\"Any\"=dword:00000007\n";
  WriteFile("machine.reg", foreign);
  EXPECT_EQ(config.GetNumValue("Any", 0), 7);
  Tools::TraceInit();
  std::ostringstream trace;
  Tools::TraceSetStream(&trace);
  EXPECT_FALSE(config.SetBinary("Other", one, 1));
  // Tracing is taken off the local stream before the checks, so nothing writes to it once the test
  // has ended.
  Tools::TraceSetStream(nullptr);
  EXPECT_EQ(ReadFile(Plat::HiveFilePath(Plat::Hive::Machine)), foreign);
  EXPECT_NE(trace.str().find("cannot write " + Plat::HiveFilePath(Plat::Hive::Machine) + " line 1: no \"Windows"),
            std::string::npos)
      << "the refusal is traced with the file and line: " << trace.str();
}

TEST_F(Settings, Utf16LeExportLoadsAndStaysUtf16) {
  const std::string key = "HKEY_LOCAL_MACHINE\\" + SectionKey("Export");
  // One export covers the forms that need care: the default value "@", escaped quotes and
  // backslashes, characters outside ASCII, hex data carried over to a second line by a backslash,
  // and a subkey.
  const std::string exported = Utf16Le(
      "Windows Registry Editor Version 5.00\n\n"
      "[" + key + "]\n"
      "@=\"default\"\n"
      "\"Greeting\"=\"Grüße \\\"quoted\\\" C:\\\\dir\"\n"
      "\"Level\"=dword:00000009\n"
      "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\\\n"
      "  25,00,5c,00,78,00,00,00\n"
      "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"Big\"=hex(b):00,00,00,00,01,00,00,00\n"
      "\"Blob\"=hex:de,ad,\\\n"
      "  be,ef\n"
      "\n[" + key + "\\Sub]\n\"Inner\"=\"x\"\n");
  WriteFile("machine.reg", exported);

  SConfig config("Export", SConfig::SourceMachine);
  // The empty name stands for the key's default value, which the file writes as "@".
  EXPECT_EQ(config.GetString(""), "default");
  EXPECT_EQ(config.GetString("greeting"), "Grüße \"quoted\" C:\\dir");
  EXPECT_EQ(config.GetNumValue("Level", 0), 9);
  EXPECT_EQ(config.GetString("Path"), "%SystemRoot%\\x");
  EXPECT_EQ(config.GetNumValue("Big", -1), -1) << "64-bit numbers are no 32-bit number";
  unsigned char blob[4];
  unsigned size = sizeof blob;
  // The last byte, ef, stands on the continued line, so finding it shows that both lines were
  // joined.
  ASSERT_TRUE(config.GetBinary("Blob", blob, &size));
  EXPECT_EQ(blob[3], 0xEF);
  Plat::RegValue list;
  ASSERT_TRUE(Plat::GetValue(Plat::Hive::Machine, Plat::Utf8ToWide(SectionKey("Export")), L"List", list));
  std::vector<std::wstring> entries;
  ASSERT_TRUE(Plat::GetValueTexts(list, entries));
  EXPECT_EQ(entries, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_TRUE(Plat::GetHiveProblems(Plat::Hive::Machine).empty());

  // A write keeps the encoding and every value.
  const unsigned char one[1] = {1};
  ASSERT_TRUE(config.SetBinary("Added", one, 1));
  const std::string rewritten = ReadFile(Plat::HiveFilePath(Plat::Hive::Machine));
  EXPECT_EQ(rewritten.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(config.GetString("Greeting"), "Grüße \"quoted\" C:\\dir");
  EXPECT_EQ(config.GetString("Path"), "%SystemRoot%\\x");
  EXPECT_EQ(SConfig("Export\\Sub", SConfig::SourceMachine).GetString("Inner"), "x");

  // The same export imported through the tool into an empty settings folder.
  WriteFile("export.reg", exported);
  // Without the old hive the values can come only from the import, not from what the test planted
  // before.
  std::remove(Plat::HiveFilePath(Plat::Hive::Machine).c_str());
  ToolResult import = RunTool({"import", Folder() + "/export.reg"});
  EXPECT_EQ(import.status, 0) << import.err;
  EXPECT_EQ(config.GetString("Greeting"), "Grüße \"quoted\" C:\\dir");
  ToolResult get = RunTool({"get", key, "Big"});
  // The eight bytes 00,00,00,00,01,00,00,00 are little-endian, that is 1 times 2 to the 32nd, or
  // 4294967296. The tool prints it whole, while GetNumValue() above refused it.
  EXPECT_EQ(get.out, "4294967296\n");
}

TEST_F(Settings, Regedit4NarrowStrings) {
  // In the REGEDIT4 form a hex(2) text has one byte for each character, so 25,41,25,00 is "%A%"
  // and its zero. Read as UTF-16 the same bytes would make only two characters.
  WriteFile("machine.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + SectionKey("Old") +
                               "]\r\n\"Exp\"=hex(2):25,41,25,00\r\n\"Text\"=\"plain\"\r\n");
  SConfig config("Old", SConfig::SourceMachine);
  EXPECT_EQ(config.GetString("Exp"), "%A%");
  EXPECT_EQ(config.GetString("Text"), "plain");
}

TEST_F(Settings, ChangedFileIsReadAgain) {
  SConfig config(SConfig::SourceMachine);
  WriteFile("machine.reg", MachineHive("Options", "\"A\"=\"1\"\n"));
  EXPECT_EQ(config.GetNumValue("A", 0), 1);
  WriteFile("machine.reg", MachineHive("Options", "\"A\"=\"2\"\n"));
  EXPECT_EQ(ReadUntil([&] { return config.GetNumValue("A", 0); }, 2), 2);
  std::remove(Plat::HiveFilePath(Plat::Hive::Machine).c_str());
  EXPECT_EQ(ReadUntil([&] { return config.GetNumValue("A", 0); }, 0), 0);
}

// Our own writer counts each write in the folder's ".writes", so that a write of another process
// reaches the very next read of a kept number here.
TEST_F(Settings, AToolWriteReachesTheNextReadOfAKeptNumber) {
  const std::string key = "HKEY_LOCAL_MACHINE\\" + SectionKey("Options");
  ASSERT_EQ(RunTool({"set", key, "A", "dword:00000001"}).status, 0);
  SConfig config(SConfig::SourceMachine);
  for (int value = 2; value <= 4; ++value) {
    SCOPED_TRACE(value);
    // After these reads the number is kept in memory with the previous value, which is the case
    // the tool's write has to break through.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(config.GetNumValue("A", 0), value - 1);
    const uint64_t before = WriteCount();
    ToolResult set = RunTool({"set", key, "A", "dword:0000000" + std::to_string(value)});
    ASSERT_EQ(set.status, 0) << set.err;
    // One `set` must count as exactly one write.
    EXPECT_EQ(WriteCount(), before + 1);
    // Deliberately a single read without ReadUntil: a polling read would also pass if the change
    // arrived late.
    EXPECT_EQ(config.GetNumValue("A", 0), value);
  }
}

// The notification thread takes no signal: a stop request that the process waits for on another
// thread would end the process there, without its clean stop.
TEST_F(Settings, TheNotificationThreadBlocksEverySignal) {
  WriteFile("machine.reg", MachineHive("Options", "\"A\"=\"1\"\n"));
  // The first read of a hive starts the thread, so it has to come before the search through the
  // threads.
  ASSERT_EQ(SConfig(SConfig::SourceMachine).GetNumValue("A", 0), 1);
  std::string blocked;
  // Each entry is one thread of this process. Its "comm" file holds the thread's name with a line
  // break, hence the "\n" in the comparison.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (ReadFile(task.path().string() + "/comm") != "hive-watch\n") continue;
    std::istringstream status(ReadFile(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
  }
  ASSERT_FALSE(blocked.empty()) << "no notification thread";
  // The rest of the line is a tab and a hexadecimal mask; stoull() skips the tab. Signal n is bit
  // n - 1, so SIGTERM, number 15, is the bit 0x4000.
  const unsigned long long mask = std::stoull(blocked, nullptr, 16);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGALRM}) {
    SCOPED_TRACE(signal);
    EXPECT_TRUE(mask & (1ull << (signal - 1)));
  }
}

// Reads between changes take the hive kept in memory without looking at the file, so every way the
// file can change must still reach the reads, however soon after the change it comes.
TEST_F(Settings, EveryWayAFileChangesReachesTheReads) {
  namespace fs = std::filesystem;
  const std::string file = Plat::HiveFilePath(Plat::Hive::Machine);
  // Lies beside the settings folder, so a change to it is no change inside the folder; only the
  // link points there.
  const std::string outside = Folder() + "-target.reg";
  // Keeps the file's inode, unlike WriteFile(), which puts a new file under the name.
  auto rewriteInPlace = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* how;
    std::function<void(const std::string& bytes)> change;
    // What A must read as after the change: 2 from the new text, or the default 0 when the file is
    // gone.
    int expected;
    bool throughLink = false;  // the hive file is a link to a file outside the folder
  };
  const Case cases[] = {
      {"renamed into place", [&](const std::string& b) { WriteFile("machine.reg", b); }, 2},
      {"rewritten in place, same size", [&](const std::string& b) { rewriteInPlace(file, b); }, 2},
      {"removed", [&](const std::string&) { fs::remove(file); }, 0},
      {"folder moved away and made anew",
       [&](const std::string& b) {
         // A folder left by an earlier run would make the rename fail, since the fixture removes
         // only the folder itself and not the "-old" one.
         fs::remove_all(Folder() + "-old");
         // The old file lives on unchanged under another path, so whoever follows the file or
         // folder and not its name would see no change of content.
         fs::rename(Folder(), Folder() + "-old");
         WriteFile("machine.reg", b);
       },
       2},
      {"folder removed and made anew",
       [&](const std::string& b) {
         fs::remove_all(Folder());
         WriteFile("machine.reg", b);
       },
       2},
      {"a link's target rewritten",
       [&](const std::string& b) { rewriteInPlace(outside, b); }, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Clears what the previous case left. For a link this removes the link and not its target, and
    // create_symlink() needs the name to be free.
    fs::remove(file);
    if (c.throughLink) {
      rewriteInPlace(outside, MachineHive("Options", "\"A\"=\"1\"\n"));
      // The link needs an existing folder, which the cases before have made; this one cannot be
      // moved to the front.
      fs::create_symlink(outside, file);
    } else {
      WriteFile("machine.reg", MachineHive("Options", "\"A\"=\"1\"\n"));
    }
    SConfig config(SConfig::SourceMachine);
    ASSERT_EQ(ReadUntil([&] { return config.GetNumValue("A", 0); }, 1), 1);
    // The value must be kept in memory before the change; a first read would look at the file
    // anyway and prove nothing.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(config.GetNumValue("A", 0), 1);
    c.change(MachineHive("Options", "\"A\"=\"2\"\n"));
    EXPECT_EQ(ReadUntil([&] { return config.GetNumValue("A", 0); }, c.expected), c.expected);
    EXPECT_EQ(config.GetNumValue("A", 0), c.expected) << "and stays so";
  }
}

// A child made by fork reads settings too: it must not take the events that tell the parent its
// hive changed, and it starts no thread of its own for them.
TEST_F(Settings, AForkedChildsReadsLeaveTheParentsChangesSeen) {
  WriteFile("machine.reg", MachineHive("Options", "\"A\"=\"1\"\n"));
  SConfig config(SConfig::SourceMachine);
  ASSERT_EQ(config.GetNumValue("A", 0), 1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Rewritten in place from the child, so the parent has to learn of a change that it did not
    // make while the child reads the same hive.
    std::ofstream(Plat::HiveFilePath(Plat::Hive::Machine), std::ios::binary | std::ios::trunc)
        << MachineHive("Options", "\"A\"=\"2\"\n");
    SConfig own(SConfig::SourceMachine);
    const int value = own.GetNumValue("A", 0);
    // fork() copies only the calling thread, so a second thread here could only have been started
    // by the child's own read.
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                       std::filesystem::directory_iterator());
    // _exit() skips the exit handlers and buffered output copied from the parent, so GoogleTest
    // does not finish a second time in the child. The exit status carries the value read, 2 when
    // all is well, or 100 if there was more than one thread.
    _exit(threads == 1 ? value : 100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(ReadUntil([&] { return config.GetNumValue("A", 0); }, 2), 2);
}

TEST_F(Settings, RegistryKeyOpeningEnumerationAndReads) {
  const std::string key = SectionKey("Enum");
  // Zeta stands before alpha and \b before \A on purpose: values are listed in the order of the
  // file, subkeys sorted without regard to case. The name of 260 characters comes before "after",
  // which is therefore not reached.
  WriteFile("user.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + key +
                            "]\n\"Zeta\"=\"z\"\n\"alpha\"=\"Grüße\"\n\"" + std::string(260, 'n') +
                            "\"=\"long\"\n\"after\"=\"x\"\n[HKEY_CURRENT_USER\\" + key + "\\b]\n[HKEY_CURRENT_USER\\" +
                            key + "\\A]\n");
  SRegistryKey byPrefix("HKEY_CURRENT_USER\\" + key, SRegistryKey::AccessRead);
  ASSERT_TRUE(byPrefix.IsOpen());
  SRegistryKey userThenMachine(key, SRegistryKey::AccessRead);
  ASSERT_TRUE(userThenMachine.IsOpen());
  EXPECT_EQ(userThenMachine.GetOpenedPath(), Plat::Utf8ToWide("HKEY_CURRENT_USER\\" + key));
  // With SelectMachine the user hive is not searched, so the key that exists only there is not
  // found.
  EXPECT_FALSE(SRegistryKey(SRegistryKey::SelectMachine, Plat::Utf8ToWide(key), SRegistryKey::AccessRead).IsOpen());
  SRegistryKey selected(SRegistryKey::SelectUser, Plat::Utf8ToWide("HKEY_LOCAL_MACHINE\\" + key),
                        SRegistryKey::AccessRead);
  EXPECT_TRUE(selected.IsOpen()) << "the selector wins over a hive name in the path";

  std::string name;
  std::vector<std::string> subkeys, values;
  for (int i = 0; byPrefix.EnumSubkey(i, name); ++i) subkeys.push_back(name);
  EXPECT_EQ(subkeys, (std::vector<std::string>{"A", "b"}));
  for (int i = 0; byPrefix.EnumValue(i, name); ++i) values.push_back(name);
  EXPECT_EQ(values, (std::vector<std::string>{"Zeta", "alpha"})) << "a name over 259 characters ends it";
  std::wstring wide;
  EXPECT_TRUE(byPrefix.EnumValue(1, wide));
  EXPECT_EQ(wide, L"alpha");
  EXPECT_FALSE(byPrefix.EnumValue(-1, wide));

  unsigned char bytes[16];
  unsigned length = sizeof bytes;
  ASSERT_TRUE(byPrefix.ReadBinary("ALPHA", bytes, &length));
  // Text is handed out as UTF-8 with its terminating zero: five letters, two of them two bytes
  // long, make 7 bytes, and the zero makes 8. The name "ALPHA" again finds "alpha".
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), std::string("Grüße\0", 8));
  EXPECT_FALSE(byPrefix.WriteBinary("x", bytes, 1)) << "opened for reading";

  SRegistryKey missing("HKEY_CURRENT_USER\\No\\Such\\Key", SRegistryKey::AccessRead);
  // Reads through a key that was not opened must fail cleanly, as the calls below check.
  EXPECT_FALSE(missing.IsOpen());
  std::string text;
  EXPECT_FALSE(missing.ReadString("x", text));
  int number = 0;
  EXPECT_FALSE(missing.ReadNumber("x", number, false));
  // Two backslashes in a row leave an empty key name, which is refused even when the key would be
  // created.
  EXPECT_FALSE(SRegistryKey("HKEY_CURRENT_USER\\bad\\\\path", SRegistryKey::AccessCreate).IsOpen());

  // Created without a hive in the path: the user hive, for a process without machine-wide settings.
  SRegistryKey created("SOFTWARE\\Fresh", SRegistryKey::AccessCreate);
  ASSERT_TRUE(created.IsOpen());
  EXPECT_TRUE(created.WriteBinary("v", bytes, 2));
  EXPECT_TRUE(Plat::KeyExists(Plat::Hive::User, L"software\\fresh"));
  EXPECT_FALSE(Plat::KeyExists(Plat::Hive::Machine, L"SOFTWARE\\Fresh"));
}

TEST_F(Settings, ToolWritesAreSeenAndNotified) {
  const std::string key = "HKEY_LOCAL_MACHINE\\" + SectionKey("Tracing");
  ASSERT_TRUE(Plat::CreateKey(Plat::Hive::Machine, Plat::Utf8ToWide(SectionKey("Tracing"))));
  SConfig config("Tracing", SConfig::SourceMachine);
  // Notification is switched on before each change and again after each wait, since a change made
  // in between is otherwise not waited for.
  ASSERT_TRUE(config.EnableNotification(""));
  EXPECT_GE(config.GetNotificationEvent(), 0);

  ToolResult set = RunTool({"set", key, "Level", "dword:00000007"});
  ASSERT_EQ(set.status, 0) << set.err;
  // The other process's write is noticed through the file, which takes a moment, so the wait may
  // last up to 30 seconds.
  EXPECT_TRUE(config.WaitNotification(30000)) << "no notification for another process's write";
  EXPECT_EQ(config.GetNumValue("Level", 0), 7);

  // A change elsewhere does not signal; a change below the section does.
  ASSERT_TRUE(config.EnableNotification(""));
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"SOFTWARE\\Elsewhere", Plat::MakeDwordValue(L"x", 1)));
  // A wait of 0 only asks whether a signal is there. That is enough to show there is none, because
  // writes of this process are checked before SetValue() returns.
  EXPECT_FALSE(config.WaitNotification(0));
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, Plat::Utf8ToWide(SectionKey("Tracing\\Deeper")),
                             Plat::MakeStringValue(L"y", L"2")));
  EXPECT_TRUE(config.WaitNotification(0)) << "writes of this process are checked at once";

  ASSERT_TRUE(config.EnableNotification(""));
  // Data that is given without quotes or a type is stored as text.
  ToolResult text = RunTool({"set", key, "LogFile", "trace.txt"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(config.WaitNotification(30000));
  EXPECT_EQ(config.GetString("LogFile"), "trace.txt");
  EXPECT_EQ(RunTool({"get", key, "logfile"}).out, "trace.txt\n");

  ASSERT_TRUE(config.EnableNotification(""));
  ToolResult removed = RunTool({"delete", key, "Level"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(config.WaitNotification(30000));
  EXPECT_EQ(config.GetNumValue("Level", -1), -1);
}

TEST_F(Settings, ConcurrentToolWritersLoseNothing) {
  const std::string key = "HKEY_LOCAL_MACHINE\\" + SectionKey("Race");
  // Four shells in the background each run the tool eight times on the same file. Each run adds
  // one value to what the others wrote, so two overlapping runs that did not wait for each other
  // would drop a value. All 4 times 8, that is 32 names from w0_1 to w3_8, must be there at the
  // end.
  const std::string tool = ToolPath();
  ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool;
  std::string script;
  for (int writer = 0; writer < 4; ++writer) {
    script += "( for i in 1 2 3 4 5 6 7 8; do '" + tool + "' set '" + key + "' w" + std::to_string(writer) +
              "_$i dword:0000000$i || exit 1; done ) & ";
  }
  // Keeps the shell alive until the background loops have ended, so the values are not counted too
  // early.
  script += "wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  SConfig config("Race", SConfig::SourceMachine);
  EXPECT_EQ(config.GetValueNames().size(), 32u);
  EXPECT_EQ(config.GetNumValue("w3_8", 0), 8);
}

TEST_F(Settings, ToolUsageAndErrors) {
  ToolResult help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"get", "set", "delete", "list", "import", "TARVO_SETTINGS_DIR"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;

  // The tool answers 2 when the command line itself is wrong, as with no command, an unknown one
  // or an unknown hive, and 1 when a key, value or file is missing or refused.
  EXPECT_EQ(RunTool({}).status, 2);
  EXPECT_EQ(RunTool({"frobnicate"}).status, 2);
  EXPECT_EQ(RunTool({"get", "NOHIVE\\x", "v"}).status, 2);
  EXPECT_EQ(RunTool({"get", "HKLM\\SOFTWARE\\None", "v"}).status, 1);
  EXPECT_EQ(RunTool({"delete", "HKLM\\SOFTWARE\\None"}).status, 1);

  WriteFile("bad.reg", "Windows Registry Editor Version 5.00\n\n[HKCU\\T]\n\"ok\"=\"1\"\nnonsense\n\"gone\"=-\n");
  ToolResult import = RunTool({"import", Folder() + "/bad.reg"});
  EXPECT_EQ(import.status, 0);
  EXPECT_NE(import.err.find("line 5"), std::string::npos) << import.err;
  ToolResult list = RunTool({"list", "HKCU\\T"});
  // The list has the form of a hive file and gives the full hive name, even though HKCU was asked
  // for and imported.
  EXPECT_EQ(list.out, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\T]\n\"ok\"=\"1\"\n\n");

  WriteFile("noheader.reg", "[HKCU\\T]\n\"x\"=\"1\"\n");
  EXPECT_EQ(RunTool({"import", Folder() + "/noheader.reg"}).status, 1);
  EXPECT_EQ(RunTool({"import", Folder() + "/absent.reg"}).status, 1);

  ToolResult typed = RunTool({"set", "HKCU\\T", "multi", "hex(7):61,00,00,00,62,00,00,00,00,00"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  // A list is printed with one text on each line.
  EXPECT_EQ(RunTool({"get", "HKCU\\T", "multi"}).out, "a\nb\n");
  EXPECT_EQ(RunTool({"delete", "HKCU\\T"}).status, 0);
  EXPECT_FALSE(Plat::KeyExists(Plat::Hive::User, L"T"));
}

// Every hive below has lines the writer does not understand; `set` run as a user runs it must keep each
// of them byte for byte and in order, or refuse and leave the file as it was.
TEST_F(Settings, SetKeepsEveryLineItDoesNotUnderstand) {
  std::string random;
  // The fixed seed makes the same bytes in each run, so a failure can be repeated; unsigned
  // arithmetic wraps by definition. The byte is taken from bit 16 upwards because the low bits of
  // such a generator repeat after a few steps.
  unsigned seed = 12345;
  for (int i = 0; i < 2048; ++i) {
    seed = seed * 1103515245u + 12345u;
    random += static_cast<char>(seed >> 16);
  }
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> set;  // KEY NAME DATA
    int status;
    std::vector<std::string> kept;   // in this order in the file afterwards (with lines written in the file's form)
    std::vector<std::string> err;    // on stderr; line numbers of the file as written
  } cases[] = {
      {"broken key line and the values under it",
       header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"Keep1\"=\"one\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\B\n"
                "\"Keep3\"=\"three\"\n\"Keep4\"=hex:zz\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n\"Keep5\"=\"five\"\n",
       {"HKLM\\SOFTWARE\\A", "New", "\"v\""},
       0,
       {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\B\n\"Keep3\"=\"three\"\n\"Keep4\"=hex:zz\n"},
       {"machine.reg line 7: key line without closing bracket", "line 8: value outside a key"}},
      {"random bytes behind a valid header", header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n" + random,
       {"HKLM\\SOFTWARE\\Fresh", "New", "dword:00000007"},
       0,
       {random},
       {"machine.reg line 4:"}},
      {"UTF-16 cut off inside a character",
       Utf16Le(header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"Keep1\"=\"one\"\nnot a line\n\"Cut\"=\"ab") + "c",
       {"HKLM\\SOFTWARE\\Other", "New", "\"v\""},
       0,
       {Utf16Le("not a line\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"New\"=\"v\"\n").substr(2),
        Utf16Le("\"Cut\"=\"ab").substr(2) + "c"},
       {"line 5: neither a key nor a value line", "line 9: ends inside a UTF-16 character"}},
      {"UTF-8 with CRLF, invalid bytes and a comment",
       "Windows Registry Editor Version 5.00\r\n\r\n; comment \xff\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n"
       "\"Old\"=\"x\"\r\n\"Bad\xc3\"=dword:zz\r\n",
       {"HKLM\\SOFTWARE\\A", "Old", "\"y\""},
       0,
       {"; comment \xff\r\n", "\"Old\"=\"y\"\r\n", "\"Bad\xc3\"=dword:zz\r\n"},
       {"line 6: value data not understood"}},
      {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"Keep1\"=\"one\"\n",
       {"HKLM\\SOFTWARE\\A", "New", "\"v\""},
       1,
       {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"Keep1\"=\"one\"\n"},
       {"cannot write ", "machine.reg line 1: no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("machine.reg", c.file);
    std::vector<std::string> args{"set"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    ToolResult set = RunTool(args);
    EXPECT_EQ(set.status, c.status) << set.err;
    // This is the system's general text for EINVAL. The user must get the file, line and reason
    // instead.
    EXPECT_EQ(set.err.find("Invalid argument"), std::string::npos) << set.err;
    for (const std::string& text : c.err) EXPECT_NE(set.err.find(text), std::string::npos) << set.err;
    const std::string after = ReadFile(Plat::HiveFilePath(Plat::Hive::Machine));
    // Each search starts behind the previous match, so a text that was kept but moved in front of
    // an earlier one counts as lost.
    size_t from = 0;
    for (const std::string& line : c.kept) {
      size_t at = after.find(line, from);
      EXPECT_NE(at, std::string::npos) << "lost or moved: " << ::testing::PrintToString(line);
      if (at != std::string::npos) from = at + line.size();
    }
    if (c.status != 0) {
      EXPECT_EQ(after, c.file) << "a refused write changes nothing";
      // After a refused write there is no new value to ask the tool for.
      continue;
    }
    ToolResult get = RunTool({"get", c.set[0], c.set[1]});
    EXPECT_EQ(get.status, 0) << get.err;
    // `get` prints a dword in decimal, here 7, and a text without the quotes of the data syntax:
    // "\"v\"" must come back as v and a line break.
    EXPECT_EQ(get.out, c.set[2] == "dword:00000007" ? "7\n" : c.set[2].substr(1, c.set[2].size() - 2) + "\n");
  }
  // The values the broken lines did not hide are all still there.
  WriteFile("machine.reg", cases[0].file);
  // The key changed here stands behind the broken section, so this write has to pass over that
  // section without touching it.
  ASSERT_EQ(RunTool({"set", "HKLM\\SOFTWARE\\C", "Keep5", "\"changed\""}).status, 0);
  EXPECT_EQ(RunTool({"get", "HKLM\\SOFTWARE\\A", "Keep1"}).out, "one\n");
  EXPECT_NE(ReadFile(Plat::HiveFilePath(Plat::Hive::Machine)).find(cases[0].kept[0]), std::string::npos);
}

// Writes edit the lines of what they change, in the section where a reader finds it.
TEST_F(Settings, WritesEditTheLinesInPlace) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\K";
  WriteFile("machine.reg", "Windows Registry Editor Version 5.00\n\n"
                           "[" + key + "]\n\"a\"=\"1\"\n\"b\"=\"2\"\n?? one\n\n"
                           "[-" + key + "]\n?? two\n"
                           "[" + key + "]\n\"c\"=\"3\"\n\n"
                           "[" + key + "\\Sub]\n\"d\"=\"4\"\n?? three\n");
  // The name differs from the file's only in case, so the existing line is edited and keeps its
  // spelling "c".
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"SOFTWARE\\K", Plat::MakeStringValue(L"C", L"33")));
  // The new value must go into the second section of the key. A reader drops what the first one
  // holds when it meets the [-key] line, so "e" would be lost there.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"SOFTWARE\\K", Plat::MakeStringValue(L"e", L"5")));
  ASSERT_TRUE(Plat::DeleteKey(Plat::Hive::Machine, L"SOFTWARE\\K\\Sub"));
  ASSERT_TRUE(Plat::CreateKey(Plat::Hive::Machine, L"SOFTWARE\\New"));
  EXPECT_EQ(ReadFile(Plat::HiveFilePath(Plat::Hive::Machine)),
            "Windows Registry Editor Version 5.00\n\n"
            "[" + key + "]\n\"a\"=\"1\"\n\"b\"=\"2\"\n?? one\n\n"
            "[-" + key + "]\n?? two\n"
            "[" + key + "]\n\"c\"=\"33\"\n\"e\"=\"5\"\n\n"
            "?? three\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n");
  std::vector<Plat::RegValue> values;
  ASSERT_TRUE(Plat::ListValues(Plat::Hive::Machine, L"SOFTWARE\\K", values));
  ASSERT_EQ(values.size(), 2u) << "a and b were deleted by the [-key] line";
  // A key named only by the line of the subkey just deleted keeps a line of its own.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"SOFTWARE\\P\\Q", Plat::MakeDwordValue(L"n", 1)));
  ASSERT_TRUE(Plat::DeleteKey(Plat::Hive::Machine, L"SOFTWARE\\P\\Q"));
  EXPECT_TRUE(Plat::KeyExists(Plat::Hive::Machine, L"SOFTWARE\\P"));
  EXPECT_NE(ReadFile(Plat::HiveFilePath(Plat::Hive::Machine)).find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\P]\n"), std::string::npos);
  EXPECT_TRUE(Plat::DeleteValue(Plat::Hive::Machine, L"SOFTWARE\\K", L"c"));
  // The line of "a" is still in the file, but for a reader the value was deleted, so there is
  // nothing to delete.
  EXPECT_FALSE(Plat::DeleteValue(Plat::Hive::Machine, L"SOFTWARE\\K", L"a"));
  EXPECT_EQ(errno, ENOENT);
}

// A write that fails part-way leaves the previous file whole and no temporary file behind.
TEST_F(Settings, FailedWriteKeepsThePreviousFile) {
  const std::string text = MachineHive("Options", "\"Big\"=\"" + std::string(4000, 'x') + "\"\n");
  WriteFile("machine.reg", text);
  SConfig config(SConfig::SourceMachine);
  ASSERT_EQ(config.GetString("Big").size(), 4000u);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // A write beyond the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
  // it lets write() fail with an error that the library can handle.
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Only the soft limit is lowered, so it can be raised again without special rights. The text
  // alone has over 4000 bytes, so the new file is sure to pass 1000.
  limit.rlim_cur = 1000;  // the new file cannot be written whole
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool written = Plat::SetValue(Plat::Hive::Machine, config.GetSectionKey(), Plat::MakeDwordValue(L"New", 1));
  const std::string why = Plat::LastHiveWriteError();
  // Limit and signal are restored before any check, since GoogleTest's own output may go to a file
  // and would meet the same limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(written);
  // rfind() from position 0 gives 0 only if the message begins with the path.
  EXPECT_EQ(why.rfind(Plat::HiveFilePath(Plat::Hive::Machine), 0), 0u) << why;
  EXPECT_EQ(ReadFile(Plat::HiveFilePath(Plat::Hive::Machine)), text);
  // The folder was just written to, so a temporary file that was not cleaned up would still be in
  // it.
  for (const auto& entry : std::filesystem::directory_iterator(Folder()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << entry.path();
}

TEST(RegData, ParsesAndFormatsTheDataSyntax) {
  // `data` holds the bytes as stored: text is UTF-16 little-endian with its terminating zero,
  // numbers are little-endian. `formatted` is the one form written back, with lower-case digits,
  // eight for a dword, and no blanks, so "dword:1" returns as "dword:00000001".
  struct Case {
    const wchar_t* text;
    uint32_t type;
    std::vector<uint8_t> data;
    const wchar_t* formatted;
  } cases[] = {
      {L"\"a\\\\b\\\"c\"", Plat::RegSz, {'a', 0, '\\', 0, 'b', 0, '"', 0, 'c', 0, 0, 0}, L"\"a\\\\b\\\"c\""},
      {L"dword:0000001E", Plat::RegDword, {0x1e, 0, 0, 0}, L"dword:0000001e"},
      {L"dword:1", Plat::RegDword, {1, 0, 0, 0}, L"dword:00000001"},
      {L"hex:", Plat::RegBinary, {}, L"hex:"},
      {L"hex: 0a , ff", Plat::RegBinary, {0x0a, 0xff}, L"hex:0a,ff"},
      {L"hex(b):01,00,00,00,00,00,00,00", Plat::RegQword, {1, 0, 0, 0, 0, 0, 0, 0}, L"hex(b):01,00,00,00,00,00,00,00"},
      {L"HEX(0):", Plat::RegNone, {}, L"hex(0):"},
  };
  for (const Case& c : cases) {
    Plat::RegValue v;
    ASSERT_TRUE(Plat::ParseRegData(c.text, v)) << Plat::WideToUtf8(c.text);
    EXPECT_EQ(v.type, c.type) << Plat::WideToUtf8(c.text);
    EXPECT_EQ(v.data, c.data) << Plat::WideToUtf8(c.text);
    EXPECT_EQ(Plat::FormatRegData(v), c.formatted);
  }
  // "dword:" needs one to eight digits, while "hex:" above is valid and means empty data. Hex
  // bytes have at most two digits and no gaps between commas, and nothing may follow a closing
  // quote.
  for (const wchar_t* bad : {L"", L"plain", L"\"open", L"\"a\" trailing", L"dword:", L"dword:1g",
                             L"dword:123456789", L"hex:123", L"hex:01,,02", L"hex(zz):00", L"hex()", L"-"}) {
    Plat::RegValue v;
    EXPECT_FALSE(Plat::ParseRegData(bad, v)) << Plat::WideToUtf8(bad);
  }
  // Texts with line breaks or no terminating zero are written in hex form, so they read back whole.
  Plat::RegValue lines = Plat::MakeStringValue(L"n", L"a\nb");
  // A hive file is read line by line, so a line break inside quotes would cut the value in two. As
  // type 1 in hex the break is just 0a,00.
  EXPECT_EQ(Plat::FormatRegData(lines), L"hex(1):61,00,0a,00,62,00,00,00");
  Plat::RegValue back;
  ASSERT_TRUE(Plat::ParseRegData(Plat::FormatRegData(lines), back));
  EXPECT_EQ(back.data, lines.data);
}

}  // namespace

// Run as root (an operator's edit), a write keeps the hive with the account that owns it, so the
// service running as that account can still read its settings afterwards.
TEST_F(Settings, RootWriteKeepsTheHivesOwner) {
  // Only root may give a file to another account, so the test is skipped for everyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"SOFTWARE\\Owned", Plat::MakeDwordValue(L"a", 1)));
  const std::string path = Plat::HiveFilePath(Plat::Hive::Machine);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // The second write puts a new file in place of the old one, and a file made by root belongs to
  // root unless the owner is carried over. The group and mode 0600 must survive as well: under
  // that mode only the owner can read it.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"SOFTWARE\\Owned", Plat::MakeDwordValue(L"b", 2)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
