// The trace file behind the sink, driven through the "Tracing" section of a test hive: naming,
// roll-over, ForceNewTraceFile, SingleTraceFile, bad names and the disk-space clean-up.
#include "velklib/Home.h"
#include "velklib/TraceFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"
#include "velklib/TraceHooks.h"

namespace fs = std::filesystem;

namespace {

int64_t g_clockMs = 0;
int64_t TestClock() { return g_clockMs; }
constexpr int64_t kStart = 1614951912000LL;  // 2021-03-05 13:45:12 UTC

unsigned g_freeBase = 0;
fs::path g_freeFolder;
int g_initialFiles = 0;
// Free space grows by 30 MB with every file removed from the trace folder.
bool TestDiskFree(const std::string&, unsigned* freeMB) {
  int files = static_cast<int>(std::distance(fs::directory_iterator(g_freeFolder), fs::directory_iterator()));
  *freeMB = g_freeBase + 30u * static_cast<unsigned>(std::max(0, g_initialFiles - files));
  return true;
}

bool PlentyOfSpace(const std::string&, unsigned* freeMB) {
  *freeMB = 100000;
  return true;
}

class TraceFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::path(Tools::Plat::HomeFolder()) / "tracefile" / info->name();
    fs::remove_all(root);
    dir = root / "logs";
    fs::create_directories(dir);
    fs::create_directories(root / "settings");
    fs::create_directories(root / "tmp");
    setenv("TARVO_SETTINGS_DIR", (root / "settings").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);

    g_clockMs = kStart;
    Tools::SetWallClockSource(&TestClock);
    Tools::TraceInit();
    Tools::TraceResetForTest();
    Tools::TraceSetDiskFreeSource(&PlentyOfSpace);
    section = Tools::SConfig("Tracing", Tools::SConfig::SourceMachine).GetSectionKey();
  }

  void TearDown() override {
    Del("LogFile");
    Tools::TraceReadConfig(Tools::TraceAllModules);  // closes the file
    Tools::TraceSetDiskFreeSource(nullptr);
    Tools::SetWallClockSource(nullptr);
    Tools::TraceResetForTest();
  }

  void SetNum(const char* name, uint32_t value) {
    ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::Machine, section,
                                      Tools::Plat::MakeDwordValue(Tools::ToWideString(name), value)));
  }
  void SetStr(const char* name, const std::string& value) {
    ASSERT_TRUE(Tools::Plat::SetValue(
        Tools::Plat::Hive::Machine, section,
        Tools::Plat::MakeStringValue(Tools::ToWideString(name), Tools::ToWideString(value))));
  }
  void Del(const char* name) {
    Tools::Plat::DeleteValue(Tools::Plat::Hive::Machine, section, Tools::ToWideString(name));
  }
  void Read() { Tools::TraceReadConfig(Tools::TraceAllModules); }

  void Lines(unsigned module, int count, int level = Tools::TraceInfo, size_t length = 40) {
    const std::string body(length, 'x');
    for (int i = 0; i < count; ++i) VK_TRACE(level, module, nullptr, 0, "Demo::Run", "() " << i << ' ' << body);
  }

  std::set<std::string> Files(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  static std::string Content(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string Current() const { return Tools::ToNarrowString(Tools::TraceGetFileName()); }

  fs::path root, dir;
  std::wstring section;
};

TEST_F(TraceFileTest, DemoWritesRollingFilesNamedByStartTime) {
  SetStr("LogFile", (dir / "srv.log").string());
  SetNum("MaxTraceFileSize", 1);
  SetNum("Demo", 4);  // the module's level from the hive
  unsigned module = Tools::TraceRegisterModule("Demo      ", Tools::TraceError);
  ASSERT_NE(module, 0u);
  EXPECT_EQ(Tools::TraceGetModuleLevel(module), 4);
  EXPECT_EQ(Tools::TraceGetMaxFileSize(), 1048576u);
  EXPECT_EQ(Current(), (dir / "srv-20210305-134512.log").string());

  // 2000 lines of about 600 bytes pass 1 MB: the check at the 2000th line starts a new file; the
  // same second gives the "-1" form.
  Lines(module, 1999, Tools::TraceInfo, 560);
  Lines(module, 10, Tools::TraceInfo2);  // above the module's level: not written, not counted
  EXPECT_EQ(Files(dir).size(), 1u);
  Lines(module, 1, Tools::TraceInfo, 560);
  EXPECT_EQ(Current(), (dir / "srv-20210305-134512-1.log").string());

  g_clockMs += 61000;
  Lines(module, 2000, Tools::TraceInfo, 560);
  EXPECT_EQ(Current(), (dir / "srv-20210305-134613.log").string());
  EXPECT_EQ(Files(dir), (std::set<std::string>{"srv-20210305-134512.log", "srv-20210305-134512-1.log",
                                                "srv-20210305-134613.log"}));

  const std::string first = Content(dir / "srv-20210305-134512.log");
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2000);
  EXPECT_EQ(first.find("Inf2"), std::string::npos);
  EXPECT_EQ(first.rfind("05 13:45:12.000 ", 0), 0u);
  EXPECT_NE(first.find(" Info Demo       0000000000000000 00000000 Demo::Run"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "srv-20210305-134512.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // traces may hold private data
}

TEST_F(TraceFileTest, SettingsAreClampedAndOptionsMerged) {
  SetStr("LogFile", (dir / "srv.log").string());
  SetNum("MaxTraceFileSize", 600);
  SetNum("MinFreeDiskSpace", 5);
  SetNum("Options", 0x46);
  Tools::TraceSetOptions(0x100);
  Read();
  EXPECT_EQ(Tools::TraceGetMaxFileSize(), 524288000u);
  EXPECT_EQ(Tools::TraceGetMinFreeDiskSpace(), 10u);
  EXPECT_EQ(Tools::TraceGetOptions(), 0x146);

  SetNum("MaxTraceFileSize", 0);
  SetNum("MinFreeDiskSpace", 250);
  SetNum("Options", 0);  // clears the low bits, adds nothing
  Read();
  EXPECT_EQ(Tools::TraceGetMaxFileSize(), 0u);
  EXPECT_EQ(Tools::TraceGetMinFreeDiskSpace(), 250u);
  EXPECT_EQ(Tools::TraceGetOptions(), 0x100);

  // Module levels: below 1 silences, absent keeps.
  unsigned a = Tools::TraceRegisterModule("LvlA", 3);
  unsigned b = Tools::TraceRegisterModule("LvlB", 3);
  SetNum("LvlA", static_cast<uint32_t>(-5));
  Read();
  EXPECT_EQ(Tools::TraceGetModuleLevel(a), 0);
  EXPECT_EQ(Tools::TraceGetModuleLevel(b), 3);

  // With a limit of 0 bytes every check (each 2000 lines) starts a new file.
  Tools::TraceClearOptions(0xFFFF);
  Tools::TraceSetOptions(Tools::TraceOptDefault);
  const std::string before = Current();
  Lines(b, 2000, Tools::TraceWarning);
  EXPECT_NE(Current(), before);
  EXPECT_EQ(Files(dir).size(), 2u);
}

TEST_F(TraceFileTest, ForceNewTraceFileAndLogFileChanges) {
  SetStr("LogFile", (dir / "srv.log").string());
  SetNum("ForceNewTraceFile", 0);
  Read();  // 0 differs from the last seen -1: a new file (one, though LogFile is new as well)
  EXPECT_EQ(Files(dir).size(), 1u);
  const std::string first = Current();

  g_clockMs += 1000;
  Read();  // nothing changed
  EXPECT_EQ(Current(), first);
  SetNum("ForceNewTraceFile", 0);
  Read();
  EXPECT_EQ(Current(), first);

  SetNum("ForceNewTraceFile", 1);
  Read();
  EXPECT_EQ(Current(), (dir / "srv-20210305-134513.log").string());

  // Another LogFile (compared without regard to case) starts a file under the new base.
  g_clockMs += 1000;
  SetStr("LogFile", (dir / "SRV.log").string());
  Read();
  EXPECT_EQ(Current(), (dir / "srv-20210305-134513.log").string());
  SetStr("LogFile", (dir / "gk-20190101-000000.txt").string());
  Read();
  EXPECT_EQ(Current(), (dir / "gk-20210305-134514.txt").string());

  // A name without a folder goes to the temporary folder.
  SetStr("LogFile", "rel.log");
  Read();
  EXPECT_EQ(Current(), (root / "tmp" / "rel-20210305-134514.log").string());

  // Without LogFile the file closes; a ForceNewTraceFile change alone opens nothing.
  Del("LogFile");
  SetNum("ForceNewTraceFile", 2);
  Read();
  EXPECT_EQ(Current(), "");
  EXPECT_EQ(Tools::TraceGetConfiguredName(), L"");
}

TEST_F(TraceFileTest, SingleTraceFileAppendsToTheConfiguredName) {
  const fs::path file = dir / "single.log";
  { std::ofstream(file) << "earlier\n"; }
  SetStr("LogFile", file.string());
  SetNum("SingleTraceFile", 1);
  SetNum("MaxTraceFileSize", 0);
  unsigned module = Tools::TraceRegisterModule("Single", Tools::TraceInfo);
  EXPECT_TRUE(Tools::TraceIsSingleFile());
  EXPECT_EQ(Current(), file.string());
  Lines(module, 4001);
  EXPECT_EQ(Files(dir), std::set<std::string>{"single.log"});
  const std::string text = Content(file);
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4002);
}

TEST_F(TraceFileTest, SingleTraceFileWithoutLogFileUsesATemporaryFile) {
  SetNum("SingleTraceFile", 1);
  unsigned module = Tools::TraceRegisterModule("NoName", Tools::TraceInfo);
  EXPECT_EQ(Current(), "");
  Lines(module, 2000);  // the countdown runs out: a temporary file for the empty name
  const std::string name = Current();
  EXPECT_EQ(fs::path(name).parent_path(), root / "tmp");
  EXPECT_EQ(fs::path(name).filename().string().rfind("KRL", 0), 0u);
}

TEST_F(TraceFileTest, BadNamesLeaveFileTracingOff) {
  std::ostringstream sink;
  unsigned module = Tools::TraceRegisterModule("Bad", Tools::TraceInfo);
  const std::string tooLong = (dir / (std::string(300, 'a') + ".log")).string();
  const std::string cases[] = {
      (root / "missing" / "srv.log").string(),  // a folder that does not exist
      dir.string(),                             // a folder
      dir.string() + "/",                       // a folder with its separator
      tooLong,                                  // a name the file system refuses
      "\xff\xfe.log",                           // no valid text
  };
  for (const std::string& name : cases) {
    Tools::TraceSetStream(&sink);
    SetStr("LogFile", name);
    Read();
    EXPECT_EQ(Current(), "") << name.size() << ' ' << name.substr(0, 60);
    Lines(module, 2001);
    Tools::TraceRotateFile(true, std::wstring());
    EXPECT_EQ(Current(), "") << name.substr(0, 60);
  }
  EXPECT_TRUE(Files(dir).empty());
  EXPECT_FALSE(fs::exists(root / "logs-20210305-134512"));
  EXPECT_NE(sink.str().find("Demo::Run"), std::string::npos);  // lines still reach the sink last set

  // From a working file to a name that fails: the old file is closed and gets nothing more.
  SetStr("LogFile", (dir / "good.log").string());
  Read();
  const fs::path good = Current();
  ASSERT_FALSE(good.empty());
  Lines(module, 3);
  SetStr("LogFile", (root / "missing" / "srv.log").string());
  Read();
  EXPECT_EQ(Current(), "");
  const size_t sinkSize = sink.str().size();
  Lines(module, 5);
  const std::string written = Content(good);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
  EXPECT_EQ(sink.str().size(), sinkSize);
}

TEST_F(TraceFileTest, UnwritableFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path locked = root / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  SetStr("LogFile", (locked / "srv.log").string());
  unsigned module = Tools::TraceRegisterModule("Locked", Tools::TraceInfo);
  EXPECT_EQ(Current(), "");
  Lines(module, 2001);
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(Files(locked).empty());
}

TEST_F(TraceFileTest, MakeFileNameCountsUpWhileNamesExist) {
  const std::wstring configured = (dir / "srv.log").wstring();
  EXPECT_EQ(Tools::TraceMakeFileName(configured), (dir / "srv-20210305-134512.log").wstring());
  { std::ofstream(dir / "srv-20210305-134512.log") << ""; }
  { std::ofstream(dir / "srv-20210305-134512-1.log") << ""; }
  EXPECT_EQ(Tools::TraceMakeFileName(configured), (dir / "srv-20210305-134512-2.log").wstring());
  for (int n = 2; n <= 98; ++n) std::ofstream(dir / ("srv-20210305-134512-" + std::to_string(n) + ".log")) << "";
  EXPECT_EQ(Tools::TraceMakeFileName(configured), (dir / "srv-20210305-134512-99.log").wstring());
  { std::ofstream(dir / "srv-20210305-134512-99.log") << ""; }
  EXPECT_EQ(Tools::TraceMakeFileName(configured), (dir / "srv-20210305-134512-99.log").wstring());
  // A base with '-' is cut before it, wherever the '-' is.
  EXPECT_EQ(Tools::TraceMakeFileName((dir / "A-B.log").wstring()), (dir / "A-20210305-134512.log").wstring());
  EXPECT_EQ(Tools::TraceMakeFileName(L"noext"), L"noext-20210305-134512");
}

void Age(const fs::path& file, int daysOld) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * daysOld));
}

TEST_F(TraceFileTest, DiskCleanupRemovesOnlyOldTraceFiles) {
  // Old trace files of the base "srv", and files that merely share the prefix.
  const std::vector<std::pair<std::string, int>> files = {
      {"srv-20200101-000000.log", 30},   {"srv-20200102-000000-1.log", 29}, {"SRV-20200103-000000.LOG", 28},
      {"srv.log.bak", 90},               {"srvother.log", 90},              {"srv-notes.log", 90},
      {"srv-20200101-000000.txt", 90},   {"srv-2020010-000000.log", 90},    {"srv-20200101-000000-100.log", 90},
  };
  for (const auto& [name, age] : files) {
    std::ofstream(dir / name) << "x";
    Age(dir / name, age);
  }
  SetStr("LogFile", (dir / "srv.log").string());
  SetNum("MinFreeDiskSpace", 100);
  unsigned module = Tools::TraceRegisterModule("Disk", Tools::TraceInfo);
  const std::string open = Current();

  g_freeFolder = dir;
  g_initialFiles = static_cast<int>(Files(dir).size());
  g_freeBase = 100;  // exactly the minimum: one file goes, then 130 MB are enough
  Tools::TraceSetDiskFreeSource(&TestDiskFree);
  EXPECT_FALSE(Tools::TraceCheckDiskSpace(true));
  EXPECT_FALSE(fs::exists(dir / "srv-20200101-000000.log"));
  EXPECT_TRUE(fs::exists(dir / "srv-20200102-000000-1.log"));

  g_initialFiles = static_cast<int>(Files(dir).size());
  g_freeBase = 50;  // two more have to go
  EXPECT_FALSE(Tools::TraceCheckDiskSpace(true));
  EXPECT_EQ(Files(dir), (std::set<std::string>{fs::path(open).filename().string(), "srv.log.bak", "srvother.log",
                                                "srv-notes.log", "srv-20200101-000000.txt", "srv-2020010-000000.log",
                                                "srv-20200101-000000-100.log"}));

  // Nothing removable is left: file tracing stops once, with its message in the file.
  g_initialFiles = static_cast<int>(Files(dir).size());
  g_freeBase = 20;
  Lines(module, 1);
  Tools::TraceRotateFile(true, std::wstring());
  EXPECT_TRUE(Tools::TraceIsStopped());
  EXPECT_EQ(Current(), "");
  EXPECT_EQ(Tools::TraceGetConfiguredName(), L"");
  const std::string text = Content(open);
  EXPECT_NE(text.find("###### disk free space (20) below minimum (100 MByte) reached, tracing stopped ######\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Files(dir).size(), 7u);  // the prefix-only files survived
}

}  // namespace
