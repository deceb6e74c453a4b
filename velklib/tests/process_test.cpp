/*
 * Runs one real process object for the whole program and checks its names, version strings, clock
 * check and housekeeping. The environment hands over a command line before it constructs the
 * process, because the name, module path and arguments are taken from there. The housekeeping
 * tests change a setting or register a buffer and then poll, since the work happens on another
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "ThreadTestSupport.h"
#include "velklib/Config.h"
#include "velklib/Process.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

// Built with an empty program name and a handed-over command line, as the service module does with
// its own.
class NamelessProcess : public SProcess {
public:
  // With an empty program name, the name comes from the handed-over path: folder and ".bin" are
  // cut off.
  NamelessProcess() : SProcess("VelkLib", "", 6, 20, ReleaseCode, 73) {}
  void Main() override {}
};

NamelessProcess* g_process = nullptr;
std::string g_programFile;
std::vector<std::string> g_words;
std::vector<char*> g_argv;

class ProcessEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    g_programFile = std::string("/opt/tarvo/bin/") + program_invocation_short_name + ".bin";
    g_words = {g_programFile, "-v", "--output", "x.log"};
    // The pointers are taken only once g_words is complete. Adding a word later could move the
    // strings and leave g_argv dangling.
    for (std::string& w : g_words) g_argv.push_back(w.data());
    SProcess::SetCommandLine(static_cast<int>(g_argv.size()), g_argv.data(), 0);
    // An installed server has its "Tracing" section; the housekeeping thread watches it.
    CreateMachineKey("Tracing");
    g_process = new NamelessProcess();
  }
  void TearDown() override {
    delete g_process;
    g_process = nullptr;
  }
};
// Runs during static initialisation, before the tests start. GoogleTest owns the environment and
// deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

}  // namespace

TEST(ProcessTest, NamesPathAndArgumentsComeFromTheHandedCommandLine) {
  EXPECT_EQ(SProcess::Instance(), g_process);
  EXPECT_EQ(g_process->GetName(), program_invocation_short_name);
  EXPECT_EQ(g_process->GetNameW(), ToWideString(program_invocation_short_name));
  EXPECT_EQ(g_process->GetModulePath(), ToWideString(g_programFile));
  // Four words were handed over; the program path is not counted, so index 0 is "-v".
  ASSERT_EQ(g_process->GetArguments().GetCount(), 3u);
  EXPECT_EQ(g_process->GetArguments()[0], "-v");
  EXPECT_EQ(g_process->GetArguments()[2], "x.log");
  EXPECT_EQ(g_process->GetVersionString(true), "6.20pl73");
  EXPECT_EQ(g_process->GetVersionString(false), "6.20");
  EXPECT_EQ(g_process->Compare(*g_process), 0);

  passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(g_process->GetUserName(), entry->pw_name);
}

TEST(ProcessTest, VersionStringForms) {
  struct Case {
    unsigned short major, minor;
    int status;
    unsigned short build;
    bool full;
    const char* expected;
  };
  // A release adds "pl" and the build number, but nothing when the build is 0. Without the full
  // form, status and build are both dropped, so beta 9 of 1.5 is just "1.5".
  const Case cases[] = {
      {6, 20, SProcess::ReleaseCode, 0, true, "6.20"},     {6, 20, SProcess::ReleaseCode, 73, true, "6.20pl73"},
      {6, 20, SProcess::AlphaCode, 5, true, "6.20alpha5"}, {6, 20, SProcess::BetaCode, 2, true, "6.20beta2"},
      {6, 20, SProcess::ReleaseCode, 73, false, "6.20"},   {1, 5, SProcess::BetaCode, 9, false, "1.5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SProcess::FormatVersionString(c.major, c.minor, c.status, c.build, c.full), c.expected);
}

TEST(ProcessTest, CoarseTickCountIsCountedByTheClockCheck) {
  // Each reading moves the clock by `step` milliseconds: the check sees that step as the sleep.
  struct Case {
    uint32_t step;
    int hits;
  };
  // Static, because the tick source is a lambda without captures and can reach no automatic
  // variable.
  static uint32_t step = 0;
  SetTickSource([]() -> uint32_t {
    static uint32_t now = 0;
    return now += step;
  });
  // The limit lies between 4 and 5 ms: a step of 5 scores no hit, a step of 4 scores all 8.
  for (Case c : {Case{30, 0}, Case{5, 0}, Case{4, 8}, Case{0, 8}}) {
    step = c.step;
    EXPECT_EQ(SProcess::CheckTickCount(), c.hits) << c.step;
  }
  // Takes the fake clock out again, so that later tests do not run on it.
  SetTickSource(nullptr);
  // Start-up took the real monotonic clock, which is fine grained.
  EXPECT_FALSE(g_process->UsesPerformanceCounter());
}

TEST(ProcessTest, HouseKeepingFollowsChangesOfTheTraceSettings) {
  unsigned module = TraceRegisterModule("ProcTest", TraceError);
  ASSERT_NE(module, 0u);
  // Waits until the settings are open, so that the writes below arrive as changes.
  ASSERT_TRUE(WaitUntil([] { return g_process->GetTraceSettings() != nullptr; }));

  SetMachineNumber("Tracing", "ProcTest", 7);
  EXPECT_TRUE(WaitUntil([&] { return TraceGetModuleLevel(module) == 7; })) << TraceGetModuleLevel(module);
  // The notification is armed again after each change.
  SetMachineNumber("Tracing", "ProcTest", 4);
  EXPECT_TRUE(WaitUntil([&] { return TraceGetModuleLevel(module) == 4; })) << TraceGetModuleLevel(module);
}

TEST(ProcessTest, TraceBuffersOfEndedThreadsAreDeleted) {
  // Static, since a local struct cannot use the function's automatic variables and the second
  // buffer may be destroyed after the test returns.
  static std::atomic<int> deleted{0};
  struct Buffer : std::ostringstream {
    ~Buffer() override { ++deleted; }
  };
  unsigned tid = 0;
  std::thread([&] {
    tid = static_cast<unsigned>(gettid());
    // The process takes ownership of the buffer. After the join this thread id belongs to no
    // running thread.
    g_process->RegisterThreadStream(tid, new Buffer);
  }).join();
  // A living thread keeps its buffer.
  g_process->RegisterThreadStream(static_cast<unsigned>(gettid()), new Buffer);
  g_process->StartHouseKeeping();
  // Housekeeping is requested again on each poll, in case one pass comes too early to see the
  // thread gone.
  EXPECT_TRUE(WaitUntil([] {
    g_process->StartHouseKeeping();
    return deleted.load() == 1;
  }));
  // Leaves time for a wrong deletion of the living thread's buffer to show up as a count of 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(deleted.load(), 1);
}
