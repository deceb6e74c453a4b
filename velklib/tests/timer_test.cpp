#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "velklib/Exception.h"
#include "velklib/ThreadPool.h"
#include "velklib/OnDemandTimer.h"
#include "velklib/Timer.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

class ProcessEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // Keeps the pool's own periodic timer out of the list, so that the list holds only the tests'.
    DeleteMachineKey("Options");
    SetMachineNumber("Options", "IdleWorkerThreadTimeout", 0);
    g_process = new TestProcess();
    // Timers fire only when a test calls Process, on a clock that moves only when told; pool items
    // run only when a test runs them.
    ManualTicks::Install();
    g_process->GetTimerList().SetManualProcessing(true);
    SThreadPool::SetManualDispatch(true);
  }
  void TearDown() override {
    delete g_process;
    g_process = nullptr;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// Calls a function on every expiry; the second notification value is the re-armed flag.
class Callback {
public:
  explicit Callback(std::function<void(int rearmed)> body) : body(std::move(body)) {}
  void OnTimeout(int, int rearmed) { body(rearmed); }
  SNotifier Notifier() { return SNotifier(new OnTimeout_SNotifier(this)); }
  VK_NOTIFIER(Callback, OnTimeout);

private:
  std::function<void(int)> body;
};

class TimerTest : public ::testing::Test {
protected:
  void SetUp() override {
    level = TraceGetModuleLevel(module());
    TraceSetModuleLevel(TraceInfo3, module());
    capture.Attach();
  }
  void TearDown() override {
    capture.Detach();
    TraceSetModuleLevel(level, module());
    SThreadPool::RunQueuedItems();
  }
  static STimerList& list() { return g_process->GetTimerList(); }
  static unsigned module() { return TraceRegisterModule("Timer     ", TraceError); }
  static int64_t Process() {
    STimeInterval next;
    list().Process(next);
    return next.GetMilliseconds();
  }
  static int Queued() { return SThreadPool::GetSnapshot().queuedItems; }

  TraceCapture capture;
  int level = 0;
};

}  // namespace

TEST_F(TimerTest, EmptyListWaitsWithoutLimitAndZeroIntervalsStartNothing) {
  EXPECT_EQ(Process(), 2147483647);
  STimer timer;
  EXPECT_EQ(timer.GetState(), STimer::Stopped);
  timer = 0;
  timer = -5;
  timer = STimeInterval(0);
  timer.StartPeriodic(STimeInterval(0));
  EXPECT_EQ(timer.GetState(), STimer::Stopped);
  EXPECT_EQ(Process(), 2147483647);
}

TEST_F(TimerTest, DueTimersFireInExpiryOrderThenAddressOrder) {
  std::vector<int> fired;
  Callback a([&](int) { fired.push_back(0); });
  Callback b([&](int) { fired.push_back(1); });
  Callback c([&](int) { fired.push_back(2); });
  std::vector<STimer> timers(3);  // consecutive addresses: 0 < 1 < 2
  Callback* callbacks[] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    timers[i].SetUseThreadPool(false);
    timers[i].SetNotifier(callbacks[i]->Notifier());
  }
  timers[2] = 50;
  timers[1] = 100;
  timers[0] = 100;  // same expiry as timers[1]: the lower address first
  EXPECT_EQ(Process(), 50);
  ManualTicks::Advance(50);
  EXPECT_EQ(Process(), 50);
  EXPECT_EQ(fired, (std::vector<int>{2}));
  ManualTicks::Advance(60);
  EXPECT_EQ(Process(), 2147483647);
  EXPECT_EQ(fired, (std::vector<int>{2, 0, 1}));
  EXPECT_TRUE(capture.Contains("STimer::operator=") && capture.Contains("milliseconds=100"));
  EXPECT_TRUE(capture.Contains("(" + PointerText(&timers[2]) + ") timed out"));
}

TEST_F(TimerTest, PeriodicCallbackOutlastingItsIntervalNeverRunsTwiceAtOnce) {
  std::atomic<int> running{0}, maxRunning{0}, runs{0};
  Latch release;
  std::atomic<bool> block{true};
  Callback callback([&](int rearmed) {
    EXPECT_EQ(rearmed, 1);
    int now = ++running;
    int seen = maxRunning.load();
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    ++runs;
    if (block.exchange(false)) release.Wait();
    --running;
  });
  STimer timer;
  timer.SetNotifier(callback.Notifier());
  timer.StartPeriodic(STimeInterval(100));

  ManualTicks::Advance(100);
  Process();
  ASSERT_EQ(Queued(), 1);
  // The first callback runs on another thread and outlasts several intervals.
  std::thread worker([] { SThreadPool::RunQueuedItems(1); });
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  for (int i = 0; i < 5; ++i) {
    ManualTicks::Advance(100);
    EXPECT_EQ(Process(), 10);  // due but skipped: the list polls again soon
    EXPECT_EQ(Queued(), 0);
  }
  EXPECT_EQ(timer.GetState(), STimer::Running);
  release.Open();
  worker.join();

  // Once the callback has ended, the due timer fires again.
  Process();
  EXPECT_EQ(Queued(), 1);
  SThreadPool::RunQueuedItems();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(maxRunning.load(), 1);
  timer.Stop(true);
}

TEST_F(TimerTest, DeletingATimerFromItsOwnCallbackReturnsAtOnce) {
  STimer* timer = new STimer;
  bool ran = false;
  Callback callback([&](int) {
    ran = true;
    delete timer;
  });
  timer->SetNotifier(callback.Notifier());
  timer->StartPeriodic(STimeInterval(10));
  ManualTicks::Advance(10);
  Process();
  ASSERT_EQ(Queued(), 1);
  SThreadPool::RunQueuedItems();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(capture.Contains("() Timer was deleted in its timeout function -> return immediately"));
  ManualTicks::Advance(100);
  EXPECT_EQ(Process(), 2147483647);
}

TEST_F(TimerTest, StopWithWaitReturnsOnlyAfterTheRunningCallback) {
  Latch release;
  std::atomic<bool> inCallback{false}, stopped{false}, ownStop{false};
  STimer timer;
  Callback callback([&](int) {
    inCallback = true;
    release.Wait();
    // Stopping with wait from inside the callback does not wait for itself.
    timer.Stop(true);
    ownStop = true;
  });
  timer.SetNotifier(callback.Notifier());
  timer = 20;
  ManualTicks::Advance(20);
  Process();
  std::thread worker([] { SThreadPool::RunQueuedItems(1); });
  ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }));

  std::thread stopper([&] {
    EXPECT_FALSE(timer.Stop(true));  // the one-shot timer left the list when it fired
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  release.Open();
  stopper.join();
  worker.join();
  EXPECT_TRUE(ownStop.load());
  EXPECT_TRUE(stopped.load());

  timer = 20;
  EXPECT_TRUE(timer.Stop(false));
  EXPECT_EQ(Process(), 2147483647);
}

TEST_F(TimerTest, PauseKeepsTheRemainingTimeForResume) {
  int fired = 0;
  Callback callback([&](int) { ++fired; });
  STimer timer;
  timer.SetUseThreadPool(false);
  timer.SetNotifier(callback.Notifier());
  timer = 100;
  ManualTicks::Advance(30);
  timer.Pause();
  EXPECT_EQ(timer.GetState(), STimer::Paused);
  EXPECT_EQ(timer.GetRemaining(), STimeInterval(70));
  ManualTicks::Advance(1000);
  EXPECT_EQ(Process(), 2147483647);
  timer.Suspend();  // already paused: nothing changes
  timer.Resume();
  EXPECT_EQ(timer.GetState(), STimer::Running);
  EXPECT_EQ(Process(), 70);
  ManualTicks::Advance(70);
  Process();
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, CallbackExceptionsAreTracedAndAPeriodicTimerStaysArmed) {
  int runs = 0;
  Callback callback([&](int rearmed) {
    ++runs;
    throw std::runtime_error("broken callback");
  });
  STimer timer;
  timer.SetUseThreadPool(false);
  timer.SetNotifier(callback.Notifier());
  timer.StartPeriodic(STimeInterval(10));
  for (int i = 0; i < 3; ++i) {
    ManualTicks::Advance(10);
    Process();
  }
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(timer.GetState(), STimer::Running);
  EXPECT_EQ(capture.Count("00000000 00000000 ###### timeout function threw an exception ######"), 3u);
}

TEST_F(TimerTest, ToBeDeletedTimersDeleteThemselvesAfterTheCallback) {
  struct Counted : STimer {
    explicit Counted(std::atomic<int>& gone) : gone(gone) {}
    ~Counted() override { ++gone; }
    std::atomic<int>& gone;
  };
  std::atomic<int> gone{0};
  int fired = 0;
  Callback callback([&](int) { ++fired; });

  auto* oneShot = new Counted(gone);
  oneShot->SetToBeDeleted(true);
  oneShot->SetNotifier(callback.Notifier());
  static_cast<STimer&>(*oneShot) = 10;
  auto* periodic = new Counted(gone);
  periodic->SetToBeDeleted(true);
  periodic->SetNotifier(callback.Notifier());
  periodic->StartPeriodic(STimeInterval(10));

  ManualTicks::Advance(10);
  Process();
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 2);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(gone.load(), 2);
  EXPECT_TRUE(capture.Contains("Timer must be stopped, when ToBeDeleted flag is set -> timer will be deleted"));
  EXPECT_EQ(Process(), 2147483647);
}

TEST_F(TimerTest, DroppedDispatchGivesTheCallbackBack) {
  // A callback whose work item never ran (the pool went away with it) must not block its timer.
  int fired = 0;
  Callback callback([&](int) { ++fired; });
  STimer timer;
  timer.SetNotifier(callback.Notifier());
  timer.StartPeriodic(STimeInterval(10));
  ManualTicks::Advance(10);
  Process();
  ASSERT_EQ(Queued(), 1);
  // The list's handle is the pool's only one: dropping it takes the manager and the queued item.
  list().SetThreadPool(nullptr);
  EXPECT_FALSE(SThreadPool::GetSnapshot().exists);
  list().SetThreadPool(new SThreadPool(1, 3));
  EXPECT_EQ(fired, 0);
  ManualTicks::Advance(10);
  Process();
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);
  EXPECT_EQ(fired, 1);
  timer.Stop(true);
}

TEST(TimerRealTimeTest, HouseKeepingFiresTimersOnThePool) {
  SetTickSource(nullptr);
  g_process->GetTimerList().SetManualProcessing(false);
  SThreadPool::SetManualDispatch(false);
  Latch fired;
  std::atomic<int> runs{0};
  Callback callback([&](int) {
    if (++runs == 3) fired.Open();
  });
  STimer timer;
  timer.SetNotifier(callback.Notifier());
  timer.StartPeriodic(STimeInterval(5));
  fired.Wait();
  timer.Stop(true);
  EXPECT_GE(runs.load(), 3);
  SThreadPool::SetManualDispatch(true);
  g_process->GetTimerList().SetManualProcessing(true);
  ManualTicks::Install();
}

// The firing thread sleeps until the first timer is due and is woken only for a timer due before
// that: a shorter timer armed (or resumed) while it sleeps for a long one must still fire on time,
// not at the thread's next look (up to 10 s later).
TEST(TimerRealTimeTest, ATimerDueBeforeTheFiringThreadsPlanWakesIt) {
  SetTickSource(nullptr);
  g_process->GetTimerList().SetManualProcessing(false);
  SThreadPool::SetManualDispatch(false);
  Callback never([](int) {});
  STimer hour;
  hour.SetNotifier(never.Notifier());
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed" : "started");
    hour = STimeInterval(3600000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread now sleeps for the hour
    for (int i = 0; i < 100; ++i) hour.Start();                  // later than its plan: no wake needed
    Latch fired;
    Callback callback([&](int) { fired.Open(); });
    STimer soon;
    soon.SetNotifier(callback.Notifier());
    auto started = std::chrono::steady_clock::now();
    if (resume) {
      soon = STimeInterval(20);
      soon.Pause();  // 20 ms kept; the thread plans for the hour again once it has looked
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      started = std::chrono::steady_clock::now();
      soon.Resume();
    } else {
      soon = STimeInterval(20);
    }
    fired.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    soon.Stop(true);
  }
  hour.Stop(true);
  SThreadPool::SetManualDispatch(true);
  g_process->GetTimerList().SetManualProcessing(true);
  ManualTicks::Install();
}

namespace {

struct Owner {
  int fired = 0;
  void OnTimeout() { ++fired; }
  VK_NOTIFIER(Owner, OnTimeout);
  SOnDemandTimer timer{this, &SOnDemandTimer::Make<OnTimeout_SNotifier, Owner>};
};

void FireAfter(uint32_t milliseconds) {
  ManualTicks::Advance(milliseconds);
  STimeInterval next;
  g_process->GetTimerList().Process(next);
  SThreadPool::RunQueuedItems();
}

}  // namespace

TEST(OnDemandTimer, MadeByTheFirstStartThenAnOrdinaryOneShotTimer) {
  Owner owner;
  // Stopping or asking before any start makes nothing.
  EXPECT_FALSE(owner.timer.Stop(true));
  EXPECT_FALSE(owner.timer.IsRunning());
  EXPECT_FALSE(owner.timer.IsMade());

  owner.timer = 100;
  EXPECT_TRUE(owner.timer.IsMade());
  EXPECT_TRUE(owner.timer.IsRunning());
  FireAfter(60);
  EXPECT_EQ(owner.fired, 0);
  FireAfter(60);
  EXPECT_EQ(owner.fired, 1);
  EXPECT_FALSE(owner.timer.IsRunning());

  // Started again on the same timer; a stop before the expiry keeps the callback from running.
  owner.timer = STimeInterval(50);
  EXPECT_TRUE(owner.timer.Stop(false));
  FireAfter(100);
  EXPECT_EQ(owner.fired, 1);
  owner.timer = 50;
  FireAfter(60);
  EXPECT_EQ(owner.fired, 2);
}

TEST(OnDemandTimer, SuspendAndResumeKeepTheRemainingTimeAndMakeNothingBeforeTheFirstStart) {
  Owner owner;
  owner.timer.Suspend();
  owner.timer.Resume();
  EXPECT_FALSE(owner.timer.IsMade());
  EXPECT_EQ(owner.timer.GetState(), STimer::Stopped);

  owner.timer = 100;
  FireAfter(60);
  owner.timer.Suspend();
  EXPECT_EQ(owner.timer.GetState(), STimer::Paused);
  FireAfter(500);
  EXPECT_EQ(owner.fired, 0);
  owner.timer.Resume();
  EXPECT_TRUE(owner.timer.IsRunning());
  FireAfter(30);
  EXPECT_EQ(owner.fired, 0);
  FireAfter(20);
  EXPECT_EQ(owner.fired, 1);
}
