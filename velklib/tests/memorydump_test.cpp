/*
 * Tests memory dumps of processes, from file names, result codes and settings to real dumps opened
 * in gdb. A test first stores its dump settings in the machine hive, in a folder of its own, and
 * then calls CreateDump, which works by them. Event log records are collected through a sink that
 * lasts as long as a Capture object. The tests with real dumps skip themselves where gdb is
 * missing or ptrace is not permitted.
 */
#include "velklib/Home.h"
#include "velklib/MemoryDump.h"

#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/Hive.h"
#include "velklib/String.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Tools;
namespace fs = std::filesystem;

namespace {

// The key is asked of SConfig instead of being spelled out, so the values stored below land in the
// section that the configuration uses.
std::wstring SectionKey() {
  SConfig config(SConfig::SourceMachine);
  return config.GetSectionKey();
}

// Test cases of this program may run at the same time: each gets settings of its own.
void UseOwnSettings() {
  // The folder carries the test's name without its suite, so names must differ across the whole
  // program to keep settings apart.
  fs::path folder = fs::path(Tools::Plat::HomeFolder()) / "settings-of" /
                    testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(folder);
  setenv("TARVO_SETTINGS_DIR", folder.c_str(), 1);
}

// The assertions need a void function, and a failed one leaves only this helper: the calling test
// goes on.
void SetDumpSettings(const std::string& path, int type, int typeTerminate) {
  UseOwnSettings();
  std::wstring key = SectionKey();
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, key, Plat::MakeStringValue(L"DumpPath", ToWideString(path))));
  // A type of -1 is stored as the unsigned value 0xFFFFFFFF.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, key, Plat::MakeDwordValue(L"DumpType", static_cast<uint32_t>(type))));
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, key,
                             Plat::MakeDwordValue(L"DumpTypeTerminate", static_cast<uint32_t>(typeTerminate))));
}

std::string TestFolder(const char* name) {
  // Files left by an earlier run would break the tests that expect an empty folder.
  fs::path folder = fs::path(Tools::Plat::HomeFolder()) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder.string();
}

// Whether a child may attach to this process (the dump writer does just that).
bool CanTraceParent() {
  pid_t parent = getpid();
  // The pipe holds the child back until the parent has named it as its permitted tracer; attaching
  // earlier could be refused although tracing is allowed.
  int gate[2];
  if (pipe(gate) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    char go;
    // With its own copy of the write end open, the child would never see end of file if the parent
    // went away without writing.
    close(gate[1]);
    if (read(gate[0], &go, 1) != 1) _exit(2);
    if (ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) != 0) _exit(1);
    int status;
    // Attaching stops the parent, and a detach works only on a stopped process, so the stop is
    // awaited first.
    waitpid(parent, &status, __WALL);
    ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
    _exit(0);
  }
  close(gate[0]);
  // Where the kernel restricts ptrace to ancestors, a child may attach to its parent only after
  // this call.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  char go = 1;
  (void)!write(gate[1], &go, 1);
  close(gate[1]);
  int status = 0;
  waitpid(child, &status, 0);
  // Takes the permission back, so the check leaves no tracer behind.
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  pclose(pipe);
  return output;
}

// The sink keeps a pointer to this object, so the destructor removes it before the members go. The
// lock covers records reported from several threads; the tests read the list without it, once
// CreateDump has returned.
struct Capture {
  Capture() {
    SetEventLogSink([this](const SEventLogRecord& r) {
      std::lock_guard<std::mutex> guard(lock);
      records.push_back(r);
    });
  }
  ~Capture() { SetEventLogSink(nullptr); }
  std::mutex lock;
  std::vector<SEventLogRecord> records;
};

}  // namespace

TEST(MemoryDump, FileNameFromFolderNameIdAndLocalTime) {
  // File names carry local time, so the zone is fixed to make the expected names the same on every
  // machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const int64_t at = (86400LL * 365 + 3600 * 13 + 60 * 5 + 9) * 1000;  // 1971-01-01 13:05:09
  struct Case {
    const wchar_t* folder;
    const wchar_t* name;
    const wchar_t* expected;
  };
  // A separator is added only when the folder ends in neither slash nor backslash. Names are cut
  // to the part after the last separator of either kind, and an empty name becomes "xxx".
  const Case cases[] = {
      {L"/var/dumps", L"TarvoSrv", L"/var/dumps/TarvoSrv_42_01011971_130509.dmp"},
      {L"/var/dumps/", L"TarvoSrv", L"/var/dumps/TarvoSrv_42_01011971_130509.dmp"},
      {L"/var/dumps\\", L"TarvoSrv", L"/var/dumps\\TarvoSrv_42_01011971_130509.dmp"},
      {L"/var/dumps", L"/usr/sbin/tarvosrv", L"/var/dumps/tarvosrv_42_01011971_130509.dmp"},
      {L"/var/dumps", L"C:\\Program Files\\srv.exe", L"/var/dumps/srv.exe_42_01011971_130509.dmp"},
      {L"/var/dumps", L"", L"/var/dumps/xxx_42_01011971_130509.dmp"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SMemoryDump::MakeFileName(c.folder, c.name, 42, at), c.expected) << ToNarrowString(c.folder);
}

TEST(MemoryDump, ResultCodesOfErrors) {
  EXPECT_EQ(SMemoryDump::ResultFromError(0), 0u);
  EXPECT_EQ(SMemoryDump::ResultFromError(5), 3u);
  EXPECT_EQ(SMemoryDump::ResultFromError(6), 2u);
  EXPECT_EQ(SMemoryDump::ResultFromError(1314), 4u);
  EXPECT_EQ(SMemoryDump::ResultFromError(87), 1u);
}

TEST(MemoryDump, NothingConfiguredWritesNothing) {
  std::string folder = TestFolder("dump-unconfigured");
  // An empty path and a type of -1 are each enough to switch dumps off; the two calls try them one
  // at a time.
  SetDumpSettings("", 0, 0);
  EXPECT_EQ(SMemoryDump::CreateDump(false, 0, nullptr), SMemoryDump::NotConfigured);
  SetDumpSettings(folder, -1, 0);
  EXPECT_EQ(SMemoryDump::CreateDump(false, 0, nullptr), SMemoryDump::NotConfigured);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(MemoryDump, WriterErrors) {
  EXPECT_EQ(SMemoryDump::WriteDump(0, L"x", L"", 0, nullptr), SMemoryDump::InvalidName);
  SMemoryDump::SetWriterProgram("/nonexistent/gcore");
  std::string folder = TestFolder("dump-nowriter");
  EXPECT_EQ(SMemoryDump::WriteDump(0, L"x", ToWideString(folder + "/x.dmp"), 0, nullptr),
            SMemoryDump::WriterNotAvailable);
  SetDumpSettings(folder, 0, 0);
  EXPECT_EQ(SMemoryDump::CreateDump(false, 0, nullptr), SMemoryDump::WriterNotAvailable);
  // The writer program is shared by the whole process, so the nonexistent path must not remain for
  // later tests.
  SMemoryDump::SetWriterProgram("");
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(MemoryDumpDeathTest, TerminationEndsTheProcessEvenWithoutADump) {
  // In this style the test program is started again for the death statement and runs this test
  // from the top, so the settings are stored there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SetDumpSettings("", -1, -1);
  EXPECT_EXIT(SMemoryDump::CreateDump(true, 0, nullptr), testing::ExitedWithCode(1), "");
}

TEST(MemoryDump, TerminatingAnotherProcess) {
  pid_t child = fork();
  if (child == 0) {
    // The child never ends by itself, so the waitpid below returns only if CreateDump really ended
    // it.
    for (;;) pause();
  }
  SetDumpSettings("", -1, -1);
  Capture capture;
  EXPECT_EQ(SMemoryDump::CreateDump(true, static_cast<uint32_t>(child), nullptr), SMemoryDump::NotConfigured);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Death by a signal and a nonzero exit code both count as terminated.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The termination is reported even though no dump was configured.
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].eventId, 0xC1010100u);
  EXPECT_EQ(capture.records[0].type, EventLogErrorType);
  ASSERT_EQ(capture.records[0].strings.size(), 1u);
  // The text must hold the process id in brackets after a space, such as " (1234)" for process
  // 1234.
  EXPECT_NE(capture.records[0].strings[0].find(L" (" + std::to_wstring(child) + L")"), std::wstring::npos);
}

namespace {

// How many threads gdb finds in `core` of `program`.
size_t ThreadsInCore(const std::string& program, const std::string& core) {
  // Threads need no symbols; reading a test program's debug information takes seconds.
  std::string threads = RunCommand("gdb -batch -nx --readnever -iex 'set debuginfod enabled off' -ex 'info threads' '" +
                                   program + "' '" + core + "' 2>/dev/null");
  size_t count = 0;
  // Empty output, as from a gdb that did not start, gives 0 and so fails the callers' demand for
  // at least 3.
  for (size_t pos = threads.find("LWP "); pos != std::string::npos; pos = threads.find("LWP ", pos + 1)) ++count;
  return count;
}

// <name>_<pid>_ddMMyyyy_hhmmss.dmp in `folder`.
void ExpectDumpName(const std::string& file, const std::string& folder, const std::string& name, pid_t pid) {
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(folder));
  std::string base = fs::path(file).filename().string();
  std::string head = name + "_" + std::to_string(pid) + "_";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  ASSERT_EQ(base.rfind(head, 0), 0u) << base;
  std::string stamp = base.substr(head.size());
  // Eight date digits, an underscore, six time digits and ".dmp": 8 + 1 + 6 + 4 = 19.
  ASSERT_EQ(stamp.size(), 19u) << base;
  EXPECT_EQ(stamp[8], '_') << base;
  EXPECT_EQ(stamp.substr(15), ".dmp") << base;
  // The first character that is neither digit nor underscore must be the dot at position 15.
  EXPECT_EQ(stamp.find_first_not_of("0123456789_"), 15u) << base;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A dump holds whatever the process had in memory, so only its owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

TEST(MemoryDump, DumpOfAnotherProcessOpensInTheDebugger) {
  // The system's interpreter first: a version manager's shim found on PATH takes seconds to start.
  std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : RunCommand("command -v python3");
  if (RunCommand("command -v gdb").empty() || python.empty()) GTEST_SKIP() << "gdb or python3 is not installed";
  // Cuts the newline that the shell command leaves at the end; the fixed path has none and stays
  // as it is.
  python.erase(python.find_last_not_of("\n") + 1);
  std::string folder = TestFolder("dump-other");
  SetDumpSettings(folder, 0x2, -1);

  // A plain program with three threads that waits to be dumped.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // The interpreter's output goes into the pipe, so its "ready" line tells the parent that both
    // extra threads have been started.
    dup2(ready[1], 1);
    execl(python.c_str(), "python3", "-c",
          "import threading,time,sys\n"
          "[threading.Thread(target=time.sleep,args=(120,),daemon=True).start() for _ in range(2)]\n"
          "print('ready',flush=True)\ntime.sleep(120)\n",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this end closed, a child that fails to start gives end of file, and the read below fails
  // instead of waiting for ever.
  close(ready[1]);
  char word[8] = {};
  ASSERT_GT(read(ready[0], word, sizeof word - 1), 0);
  close(ready[0]);

  Capture capture;
  uint32_t result = SMemoryDump::CreateDump(false, static_cast<uint32_t>(child), nullptr);
  std::wstring processName;
  SMemoryDump::GetProcessName(processName, static_cast<uint32_t>(child));
  // The child is ended before any result is judged, so a failed assertion or a skip cannot leave
  // it running. Its name had to be asked for while it was alive.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // A failed dump is excused only where attaching is impossible; otherwise the assertion below
  // reports it.
  if (result != SMemoryDump::Success && !CanTraceParent()) GTEST_SKIP() << "ptrace is not permitted here";
  ASSERT_EQ(result, SMemoryDump::Success);

  std::string file = ToNarrowString(SMemoryDump::GetLastDumpFile());
  ExpectDumpName(file, folder, fs::path(ToNarrowString(processName)).filename().string(), child);
  EXPECT_GE(ThreadsInCore(ToNarrowString(processName), file), 3u);

  ASSERT_EQ(capture.records.size(), 1u);
  const SEventLogRecord& r = capture.records[0];
  EXPECT_EQ(r.eventId, 0x41012000u);
  EXPECT_EQ(r.type, EventLogWarningType);
  ASSERT_EQ(r.strings.size(), 3u);
  EXPECT_EQ(r.strings[0], processName);
  EXPECT_EQ(ToNarrowString(r.strings[1]), file);
  // The third string is the dump type in decimal, here the 0x2 stored above.
  EXPECT_EQ(r.strings[2], L"2");
  fs::remove_all(folder);
}

TEST(MemoryDump, DumpOfTheRunningProcessOpensInTheDebugger) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves terabytes of address space; its core files are refused";
#endif
  if (RunCommand("command -v gdb").empty()) GTEST_SKIP() << "gdb is not installed";
  if (!CanTraceParent()) GTEST_SKIP() << "ptrace is not permitted here";
  std::string folder = TestFolder("dump-live");
  SetDumpSettings(folder, 0x2, -1);

  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  // Two workers and the calling thread make the three threads expected in the core.
  for (int i = 0; i < 2; ++i)
    workers.emplace_back([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  uint32_t result = SMemoryDump::CreateDump(false, 0, nullptr);
  // The workers are stopped and joined before the assertion, because returning with joinable
  // threads would end the whole program.
  stop = true;
  for (std::thread& t : workers) t.join();
  ASSERT_EQ(result, SMemoryDump::Success);

  std::string file = ToNarrowString(SMemoryDump::GetLastDumpFile());
  ExpectDumpName(file, folder, program_invocation_short_name, getpid());
  // readlink writes no terminating zero; the cleared buffer and the byte held back supply it.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_GE(ThreadsInCore(exe, file), 3u);
  fs::remove_all(folder);
}
