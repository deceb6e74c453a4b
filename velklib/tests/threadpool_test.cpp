#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ThreadTestSupport.h"
#include "velklib/Exception.h"
#include "velklib/ThreadPool.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

class ProcessEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    DeleteMachineKey("Options");
    SetMachineNumber("Options", "MaxWorkerThreads", 4);
    // The pool's timer fires only when a test calls Process, on a clock that moves only when told.
    // That clock is in place before the pool exists: a pool that had read the real clock first would
    // see its timer and its last check jump only if something happened to read the time between
    // the switch and a test's first step.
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

unsigned PoolModule() { return TraceRegisterModule("ThrdPool  ", TraceError); }

// The pool runs for real; its timer is fired by the tests.
class ThreadPoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    level = TraceGetModuleLevel(PoolModule());
    TraceSetModuleLevel(TraceInfo3, PoolModule());
    capture.Attach();
    // Fifteen minutes on, the pool's timer and its dead-worker check are due: one check now, then a
    // clean slate.
    RunCheck(15);
    capture.Clear();
  }
  void TearDown() override {
    // Blocked items must end before their test's objects go, also when an assertion failed.
    release.Open();
    EXPECT_TRUE(WaitUntil([] {
      auto s = SThreadPool::GetSnapshot();
      return s.busyWorkers == 0 && s.queuedItems == 0;
    }));
    capture.Detach();
    TraceSetModuleLevel(level, PoolModule());
  }

  bool Queue(std::function<void()> body) {
    jobs.push_back(std::make_unique<Job>(std::move(body)));
    return pool.QueueWorkItem(jobs.back()->Notifier(), nullptr, 2);
  }

  // Moves the clock by `minutes`, fires the pool's timer and waits until the manager has checked
  // for dead workers.
  void RunCheck(uint32_t minutes) {
    const std::string done = "() Number of dead threads: ";
    size_t before = capture.Count(done);
    ManualTicks::Advance(minutes * 60 * 1000);
    STimeInterval next;
    g_process->GetTimerList().Process(next);
    ASSERT_TRUE(capture.WaitFor(done, before + 1)) << capture.Text();
    // The check holds the pool's lock to its end: once the snapshot has it, all its lines are in.
    SThreadPool::GetSnapshot();
  }

  TraceCapture capture;
  Latch release;
  SThreadPool pool{1, 3};
  std::vector<std::unique_ptr<Job>> jobs;
  int level = 0;
};

}  // namespace

TEST_F(ThreadPoolTest, ItemsBeyondTheMaximumWaitForAWorker) {
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> lastStartedEarly{false};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Queue([&] {
    ++started;
    release.Wait();
    ++finished;
  }));
  ASSERT_TRUE(Queue([&] {
    if (finished.load() == 0) lastStartedEarly = true;
    ++started;
    ++finished;
  }));
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 4; }));
  ASSERT_TRUE(capture.WaitFor("() Reached max number of worker threads. NumThreads: 4. MaxThreads: 4"));
  EXPECT_EQ(capture.Count("() New worker thread "), 4u);
  SThreadPool::Snapshot s = SThreadPool::GetSnapshot();
  EXPECT_EQ(s.numThreads, 4);
  EXPECT_EQ(s.busyWorkers, 4);
  EXPECT_EQ(s.queuedItems, 1);
  EXPECT_EQ(SThreadPool::GetUsagePercent(), 100);

  release.Open();
  EXPECT_TRUE(WaitUntil([&] { return finished.load() == 5; }));
  EXPECT_FALSE(lastStartedEarly.load());
  EXPECT_TRUE(WaitUntil([] { return SThreadPool::GetSnapshot().busyWorkers == 0; }));
  EXPECT_EQ(SThreadPool::GetUsagePercent(), 0);
  // The idle tick of the set-up's check found no worker to retire and stayed set: the first time
  // more than the minimum are idle, one goes at once.
  EXPECT_TRUE(WaitUntil([] { return SThreadPool::GetSnapshot().numThreads == 3; }));
  EXPECT_EQ(capture.Count("() delete 1 idle threads"), 1u);
}

// After a burst, a trickle of items uses the idle workers in turn, so none of them rests a whole
// period; the pool never needed more than one of them at once, and the next tick retires those
// beyond the minimum all the same instead of one.
TEST_F(ThreadPoolTest, ATrickleAfterABurstDoesNotKeepTheBurstsWorkers) {
  SetMachineNumber("Options", "MaxWorkerThreads", 8);
  RunCheck(15);
  std::atomic<int> started{0};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Queue([&] {
    ++started;
    release.Wait();
  }));
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 8; }));
  release.Open();
  // The tick left pending by the set-up's check takes one at once.
  ASSERT_TRUE(WaitUntil([] {
    auto s = SThreadPool::GetSnapshot();
    return s.busyWorkers == 0 && s.numThreads == 7;
  }));
  // Two periods of one item every 3 s: the first began while the burst's workers still finished, the
  // second had never fewer than five idle.
  std::atomic<int> ran{0};
  for (int period = 1; period <= 2; ++period) {
    capture.Clear();
    for (int i = 1; i <= 10; ++i) {
      ManualTicks::Advance(3000);
      ASSERT_TRUE(Queue([&] { ++ran; }));
      ASSERT_TRUE(WaitUntil([&] { return ran.load() == (period - 1) * 10 + i && SThreadPool::GetSnapshot().busyWorkers == 0; }));
    }
    STimeInterval next;
    g_process->GetTimerList().Process(next);
    ASSERT_TRUE(capture.WaitFor("() delete ")) << capture.Text();
  }
  // One a period would leave five.
  EXPECT_LE(SThreadPool::GetSnapshot().numThreads, 4) << capture.Text();
  SetMachineNumber("Options", "MaxWorkerThreads", 4);
  RunCheck(15);
  EXPECT_TRUE(WaitUntil([] { return SThreadPool::GetSnapshot().numThreads == 3; }));
}

// Items queued at once by outside threads and by running items race with workers finishing theirs and
// going idle: a worker handed an item that is never woken stays busy for good, an item taken twice
// runs twice.
TEST_F(ThreadPoolTest, EveryItemRunsOnceWhileManyThreadsQueueAtOnce) {
  TraceSetModuleLevel(TraceError, PoolModule());
  constexpr int kProducers = 4, kEach = 2000;
  std::atomic<int> ran{0}, queued{0};
  Job child([&] { ++ran; });
  Job parent([&] {
    ++ran;
    if (pool.QueueWorkItem(child.Notifier(), nullptr, 2)) ++queued;
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (pool.QueueWorkItem(parent.Notifier(), nullptr, 2)) ++queued;
    });
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() >= 2 * kProducers * kEach; })) << ran.load();
  EXPECT_TRUE(WaitUntil([] {
    SThreadPool::Snapshot s = SThreadPool::GetSnapshot();
    return s.busyWorkers == 0 && s.queuedItems == 0;
  }));
  EXPECT_EQ(queued.load(), 2 * kProducers * kEach);
  EXPECT_EQ(ran.load(), queued.load());
  // A worker the manager made for an item that a finishing worker took meanwhile joins the idle ones
  // once it runs.
  EXPECT_TRUE(WaitUntil([] {
    SThreadPool::Snapshot s = SThreadPool::GetSnapshot();
    return s.idleWorkers == s.numThreads;
  }));
  EXPECT_LE(SThreadPool::GetSnapshot().numThreads, 4);
  EXPECT_EQ(SThreadPool::GetUsagePercent(), 0);
}

// A worker that finishes while items wait runs them itself, oldest first, without the manager
// handing them out; its own item had lowered its priority, and the waiting ones run at normal
// priority again.
TEST_F(ThreadPoolTest, AFinishingWorkerRunsTheWaitingItemsInOrderAtNormalPriority) {
  Latch first;
  std::atomic<int> started{0};
  std::atomic<long> firstWorker{0};
  Queue([&] {
    firstWorker = ::syscall(SYS_gettid);
    SProcess::GetCurrentThread()->SetPriority(SThread::PriorityLowest);
    ++started;
    first.Wait();
  });
  for (int i = 0; i < 3; ++i) Queue([&] {
    ++started;
    release.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 4; }));

  struct Ran {
    int order;
    long thread;
    int nice;
  };
  std::mutex m;
  std::vector<Ran> ran;
  for (int i = 0; i < 3; ++i) Queue([&, i] {
    std::lock_guard<std::mutex> guard(m);
    ran.push_back({i, ::syscall(SYS_gettid), ::getpriority(PRIO_PROCESS, 0)});
  });
  ASSERT_TRUE(WaitUntil([] { return SThreadPool::GetSnapshot().queuedItems == 3; }));
  capture.Clear();
  first.Open();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(m);
    return ran.size() == 3;
  }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ran[i].order, i);
    EXPECT_EQ(ran[i].thread, firstWorker.load());
    EXPECT_EQ(ran[i].nice, 0);
  }
  EXPECT_EQ(capture.Count("() using idle worker thread "), 0u);
  EXPECT_TRUE(WaitUntil([] {
    SThreadPool::Snapshot s = SThreadPool::GetSnapshot();
    return s.busyWorkers == 3 && s.idleWorkers == 1 && s.queuedItems == 0;
  }));
}

// What a running item queues waits for the next worker to finish, normally its own, instead of waking
// an idle one; if the item then blocks, even on what it queued, the manager hands the waiting ones to
// idle workers after a few milliseconds.
TEST_F(ThreadPoolTest, ItemsQueuedByARunningItemFollowItOrGoToAnIdleWorkerWhenItBlocks) {
  struct Case {
    const char* name;
    bool waitsForFollowUps;
  };
  for (const Case& c : {Case{"finishes", false}, Case{"waits for what it queued", true}}) {
    SCOPED_TRACE(c.name);
    // Idle workers at hand, so that a wrong hand-over would have a worker to go to: three items that
    // end only once all three run.
    std::atomic<int> running{0};
    for (int i = 0; i < 3; ++i) Queue([&running] {
      ++running;
      WaitUntil([&running] { return running.load() == 3; });
    });
    ASSERT_TRUE(WaitUntil([] {
      SThreadPool::Snapshot s = SThreadPool::GetSnapshot();
      return s.busyWorkers == 0 && s.idleWorkers >= 3;
    }));
    constexpr size_t kFollowUps = 3;
    capture.Clear();
    std::mutex m;
    std::vector<int> order;
    std::vector<long> threads;
    std::atomic<long> parent{0};
    std::atomic<size_t> followed{0}, returned{0};
    Latch all;
    ASSERT_TRUE(Queue([&] {
      parent = ::syscall(SYS_gettid);
      for (int i = 0; i < static_cast<int>(kFollowUps); ++i)
        Queue([&, i] {
          {
            std::lock_guard<std::mutex> guard(m);
            order.push_back(i);
            threads.push_back(::syscall(SYS_gettid));
          }
          if (++followed == kFollowUps) all.Open();
          ++returned;
        });
      if (c.waitsForFollowUps) all.Wait();
      std::lock_guard<std::mutex> guard(m);
      order.push_back(-1);
    }));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> guard(m);
      return order.size() == kFollowUps + 1 && returned.load() == kFollowUps;
    }));
    std::lock_guard<std::mutex> guard(m);
    if (c.waitsForFollowUps) {
      EXPECT_EQ(order.back(), -1);
      for (long thread : threads) EXPECT_NE(thread, parent.load());
    } else {
      // Normally all three follow the item on its thread, in order; on a slow machine the manager may
      // have handed some out before the item ended (each hand-out traced).
      size_t mine = 0;
      int last = -1;
      for (size_t i = 0, f = 0; i < order.size(); ++i) {
        if (order[i] < 0) continue;
        if (threads[f++] != parent.load()) continue;
        ++mine;
        EXPECT_GT(order[i], last);
        last = order[i];
      }
      EXPECT_GE(capture.Count("() using idle worker thread ") + capture.Count("() New worker thread "),
                kFollowUps - mine);
    }
    capture.Clear();
  }
  EXPECT_TRUE(WaitUntil([] {
    SThreadPool::Snapshot s = SThreadPool::GetSnapshot();
    return s.busyWorkers == 0 && s.queuedItems == 0;
  }));
}

TEST_F(ThreadPoolTest, DeadWorkersRaiseTheMaximumUntilTheyComeBack) {
  std::atomic<int> started{0}, finished{0};
  auto blocker = [&] {
    ++started;
    release.Wait();
    ++finished;
  };
  Queue(blocker);
  Queue(blocker);
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));

  // Busy for more than 30 minutes: dead, and the pool grows by one thread for each.
  RunCheck(31);
  EXPECT_EQ(capture.Count(" seems to be dead (started at "), 2u);
  EXPECT_TRUE(capture.Contains("() Number of dead threads: 2"));
  EXPECT_TRUE(capture.Contains("() Adapting MaxWorkerThreads, Old: 4 New: 6"));
  SThreadPool::Snapshot s = SThreadPool::GetSnapshot();
  EXPECT_EQ(s.maxThreads, 6);
  EXPECT_EQ(s.deadCount, 2);
  EXPECT_EQ(SThreadPool::GetUsagePercent(), 0);

  // Six can run now; the seventh waits.
  for (int i = 0; i < 5; ++i) Queue(blocker);
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 6; }));
  ASSERT_TRUE(capture.WaitFor("() Reached max number of worker threads. NumThreads: 6. MaxThreads: 6"));
  EXPECT_EQ(SThreadPool::GetUsagePercent(), 100);

  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == 7; }));
  EXPECT_TRUE(capture.WaitFor(" returned back to life (started at ", 2));

  // The idle tick of the last check is still pending: one idle worker goes at once.
  ASSERT_TRUE(WaitUntil([] { return SThreadPool::GetSnapshot().busyWorkers == 0; }));
  EXPECT_TRUE(WaitUntil([] { return SThreadPool::GetSnapshot().numThreads == 5; }));
  EXPECT_TRUE(capture.Contains("() currently idle threads/min. idle threads: "));

  // The next check finds none dead and shrinks the maximum back; its tick retires every worker idle
  // for a whole period at once, down to the minimum.
  RunCheck(15);
  EXPECT_TRUE(capture.Contains("() Number of dead threads: 0"));
  EXPECT_TRUE(capture.Contains("() Adapting MaxWorkerThreads, Old: 6 New: 4"));
  EXPECT_EQ(SThreadPool::GetSnapshot().maxThreads, 4);
  EXPECT_EQ(SThreadPool::GetSnapshot().numThreads, 3);
  RunCheck(15);
  EXPECT_EQ(SThreadPool::GetSnapshot().numThreads, 3);
  EXPECT_EQ(capture.Count("() delete 1 idle threads"), 1u);
  EXPECT_EQ(capture.Count("() delete 2 idle threads"), 1u);
}

TEST_F(ThreadPoolTest, ThrowingItemsAreTracedAndTheWorkerGoesOn) {
  std::atomic<int> after{0};
  std::atomic<bool> onWorker{false};
  Queue([] { throw std::runtime_error("boom"); });
  Queue([] { throw 7; });
  Queue([&] {
    onWorker = SThreadPool::OnWorkerThread();
    ++after;
  });
  ASSERT_TRUE(WaitUntil([&] { return after.load() == 1; }));
  // The item's thread knows itself a worker still; the test's own thread is none.
  EXPECT_TRUE(onWorker);
  EXPECT_FALSE(SThreadPool::OnWorkerThread());
  EXPECT_TRUE(capture.WaitFor("00000000 00000000 ###### thread function threw std::runtime_error ######"));
  EXPECT_TRUE(capture.Contains("info:        boom"));
  EXPECT_TRUE(capture.WaitFor("() ###### SThreadPool::SWorkerThread::Main() threw an exception ######"));
}

TEST_F(ThreadPoolTest, SettingsAreCheckedAndClampedAtEveryCheck) {
  struct Case {
    const char* name;
    bool number;
    int value;
    const char* text;
    std::string trace;
    std::function<bool(const SThreadPool::Snapshot&)> holds;
  };
  const std::vector<Case> cases = {
      {"MaxWorkerThreads", true, 0, "", "() Registry key 'MaxWorkerThreads' (0 <= 0) -> Unlimited",
       [](auto& s) { return s.maxConfigured == 0x3FFFFFFF; }},
      {"MaxWorkerThreads", true, 2, "", "() Changed 'MaxWorkerThreads', Old: 1073741823 New: 3",
       [](auto& s) { return s.maxConfigured == 3 && s.maxThreads == 3; }},
      {"MaxDeadWorkerThreads", true, -1, "", "() Registry key 'MaxDeadWorkerThreads' (-1 <= 0) -> Unlimited",
       [](auto& s) { return s.maxDead == 0x7FFFFFFF; }},
      {"DeadWorkerThreadTimeout", true, 0, "", "() Registry key 'DeadWorkerThreadTimeout' (0 <= 0) -> Unlimited",
       [](auto& s) { return s.deadTimeout == 0x7FFFFFFF; }},
      {"DeadWorkerThreadsCheckInterval", true, 60000, "", "() Changed 'DeadWorkerThreadsCheckInterval', Old: 900000 New: 60000",
       [](auto& s) { return s.deadCheckInterval == 60000; }},
      {"DeadWorkerThreadsCheckInterval", true, 0, "", "() Registry key 'DeadWorkerThreadsCheckInterval' (0 <= 0) -> 900000",
       [](auto& s) { return s.deadCheckInterval == 900000; }},
      {"IdleWorkerThreadTimeout", true, 45000, "", "() Changed 'iIdleWorkerThreadTimeout', Old: 30000 New: 45000",
       [](auto& s) { return s.idleTimeout == 45000; }},
      {"DeadWorkerThreadsRestartTime", false, 0, "22:30-1:15",
       "() Changed 'DeadWorkerThreadsRestartTime', Old: 3:0-5:0 New: 22:30-1:15",
       [](auto& s) { return s.restartFrom == 1350 && s.restartTo == 75; }},
      {"DeadWorkerThreadsRestartTime", false, 0, "", "",
       [](auto& s) { return s.restartFrom == 1350 && s.restartTo == 75; }},
      {"DeadWorkerThreadsRestartTime", false, 0, "25:0-5:0",
       "() Invalid Registry key 'DeadWorkerThreadsRestartTime' (\"25:0-5:0\") -> Using 3:0-5:0",
       [](auto& s) { return s.restartFrom == 180 && s.restartTo == 300; }},
      {"MaxWorkerThreads", true, 4, "", "() Changed 'MaxWorkerThreads', Old: 3 New: 4",
       [](auto& s) { return s.maxConfigured == 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.number ? std::to_string(c.value) : std::string(c.text)));
    if (c.number)
      SetMachineNumber("Options", c.name, static_cast<uint32_t>(c.value));
    else
      SetMachineString("Options", c.name, c.text);
    capture.Clear();
    RunCheck(15);
    if (!c.trace.empty()) {
      EXPECT_TRUE(capture.Contains(c.trace)) << capture.Text();
    }
    EXPECT_TRUE(c.holds(SThreadPool::GetSnapshot()));
  }
  // With no limit the usage is always 0.
  SetMachineNumber("Options", "MaxWorkerThreads", 0);
  RunCheck(15);
  std::atomic<bool> started{false};
  Queue([&] {
    started = true;
    release.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  EXPECT_EQ(SThreadPool::GetUsagePercent(), 0);
  release.Open();
  SetMachineNumber("Options", "MaxWorkerThreads", 4);
  RunCheck(15);
}

TEST(ThreadPoolRulesTest, RestartWindowBoundsAreExcludedAndMayCrossMidnight) {
  struct Case {
    int now, from, to;
    bool inside;
  };
  const Case cases[] = {
      {210, 180, 300, true},   {180, 180, 300, false}, {300, 180, 300, false}, {600, 180, 300, false},
      {1380, 1350, 75, true},  {60, 1350, 75, true},   {75, 1350, 75, false},  {1350, 1350, 75, false},
      {720, 1350, 75, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SThreadPool::IsInRestartWindow(c.now, c.from, c.to), c.inside) << c.now << " " << c.from << "-" << c.to;
}

TEST(ThreadPoolRulesTest, WithoutAPoolUsageIsFullAndCountersFollowThePool) {
  long queued = 0, max = 0, used = 0;
  SThreadPool::SetPerformanceCounters(&queued, &max, &used);
  EXPECT_EQ(max, 4);
  {
    SThreadPool::SetManualDispatch(true);
    SThreadPool pool(1, 3);
    Job job([] {});
    pool.QueueWorkItem(job.Notifier(), nullptr, 0);
    pool.QueueWorkItem(job.Notifier(), nullptr, 0);
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(SThreadPool::RunQueuedItems(), 2);
    EXPECT_EQ(queued, 0);
    SThreadPool::SetManualDispatch(false);
  }
  SetThreadPoolCounters(nullptr, nullptr, nullptr);

  // The timer list holds the only other handle: dropping it ends the pool.
  g_process->GetTimerList().SetThreadPool(nullptr);
  EXPECT_FALSE(SThreadPool::GetSnapshot().exists);
  EXPECT_EQ(SThreadPool::GetUsagePercent(), 100);
  g_process->GetTimerList().SetThreadPool(new SThreadPool(1, 3));
  EXPECT_TRUE(SThreadPool::GetSnapshot().exists);
}
