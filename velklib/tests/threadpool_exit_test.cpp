// Too many dead workers inside the restart window end the process: its own program, so that the
// death test's child builds its process object afresh.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>

#include "ThreadTestSupport.h"
#include "velklib/ThreadPool.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

class ProcessEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    DeleteMachineKey("Options");
    SetMachineNumber("Options", "MaxDeadWorkerThreads", 1);
    // The pool keeps its time on the manual clock from its start.
    ManualTicks::Install();
    g_process = new TestProcess();
    g_process->GetTimerList().SetManualProcessing(true);
  }
  void TearDown() override {
    delete g_process;
    g_process = nullptr;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

std::atomic<int64_t> g_wallClock{0};

// Today at the given local time.
void SetLocalTime(int hour, int minute) {
  time_t now = ::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  g_wallClock = static_cast<int64_t>(::mktime(&t)) * 1000;
  SetWallClockSource([] { return g_wallClock.load(); });
}

class Blocker {
public:
  void Run() {
    running = true;
    release.Wait();
  }
  SNotifier Notifier() { return SNotifier(new Run_SNotifier(this)); }
  VK_NOTIFIER(Blocker, Run);
  Latch release;
  std::atomic<bool> running{false};
};

// One worker blocked for 31 minutes, then the pool's timer fires.
void BlockAndCheck(SThreadPool& pool, Blocker& blocker, TraceCapture& capture) {
  TraceSetModuleLevel(TraceInfo, TraceRegisterModule("ThrdPool  ", TraceError));
  ASSERT_TRUE(pool.QueueWorkItem(blocker.Notifier(), nullptr, 0));
  ASSERT_TRUE(WaitUntil([&] { return blocker.running.load(); }));
  size_t before = capture.Count("() Number of dead threads: ");
  ManualTicks::Advance(31 * 60 * 1000);
  STimeInterval next;
  g_process->GetTimerList().Process(next);
  ASSERT_TRUE(capture.WaitFor("() Number of dead threads: 1", before + 1)) << capture.Text();
  SThreadPool::GetSnapshot();
}

}  // namespace

TEST(ThreadPoolExitTest, DeadWorkersOutsideTheWindowOnlyRaiseTheMaximum) {
  TraceCapture capture;
  capture.Attach();
  SetLocalTime(10, 0);
  SThreadPool pool(1, 3);
  Blocker blocker;
  BlockAndCheck(pool, blocker, capture);
  EXPECT_FALSE(capture.Contains("Limit of dead worker threads reached"));
  EXPECT_EQ(SThreadPool::GetSnapshot().maxThreads, 151);
  blocker.release.Open();
  EXPECT_TRUE(WaitUntil([] { return SThreadPool::GetSnapshot().busyWorkers == 0; }));
  capture.Detach();
  SetWallClockSource(nullptr);
}

TEST(ThreadPoolExitTest, DeadWorkersInsideTheWindowEndTheProcessWithExitCode1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TraceCapture capture;
        capture.Attach();
        SetLocalTime(3, 30);
        SThreadPool pool(1, 3);
        auto* blocker = new Blocker;  // never released: the process ends first
        BlockAndCheck(pool, *blocker, capture);
        // Only reached when the process went on.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}
