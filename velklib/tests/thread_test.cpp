#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Faults.h"
#include "ThreadTestSupport.h"
#include "velklib/Exception.h"
#include "velklib/Thread.h"
#include "velklib/ThreadCreation.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

unsigned LibModule() { return TraceRegisterModule("VelkLib   ", TraceError); }

// A thread whose body is a function; `destroyed` counts deleted objects.
class FunctionThread : public SThread {
public:
  FunctionThread(std::function<void(FunctionThread*)> body, int deletion, std::atomic<int>* destroyed = nullptr,
                 int sizeHint = 4096, int reuse = NewThread)
      : SThread(sizeHint, deletion, PriorityNormal, reuse), body(std::move(body)), destroyed(destroyed) {}
  ~FunctionThread() override {
    if (destroyed) ++*destroyed;
  }
  void Main() override { body(this); }

private:
  std::function<void(FunctionThread*)> body;
  std::atomic<int>* destroyed;
};

class ThreadTraceTest : public ModuleTraceTest {
protected:
  ThreadTraceTest() : ModuleTraceTest(LibModule) {}
};

}  // namespace

TEST_F(ThreadTraceTest, NeverResumedThreadDoesNotRunAndIsReportedWhenDeleted) {
  std::atomic<bool> ran{false};
  auto* thread = new FunctionThread([&](FunctionThread*) { ran = true; }, SThread::OwnerDeletes);
  ASSERT_TRUE(thread->HasThread());
  EXPECT_TRUE(thread->IsSuspended());
  EXPECT_FALSE(thread->IsTerminated());
  EXPECT_FALSE(thread->WaitForTermination(STimeInterval(20)));
  delete thread;
  EXPECT_TRUE(capture.Contains("SThread::~SThread") &&
              capture.Contains("() thread object killed while thread is still running"));
  EXPECT_FALSE(ran.load());
}

TEST(ThreadTest, ResumedThreadRunsMainOnceAndIsFoundUnderItsId) {
  std::atomic<int> runs{0};
  std::atomic<SThread*> seen{nullptr};
  std::atomic<unsigned> kernelId{0};
  FunctionThread thread(
      [&](FunctionThread*) {
        ++runs;
        seen = SProcess::GetCurrentThread();
        kernelId = static_cast<unsigned>(::syscall(SYS_gettid));
      },
      SThread::OwnerDeletes);
  EXPECT_EQ(thread.Resume(), 1);
  EXPECT_TRUE(thread.WaitForTermination());
  EXPECT_TRUE(thread.IsTerminated());
  EXPECT_FALSE(thread.IsSuspended());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen.load(), &thread);
  EXPECT_EQ(kernelId.load(), thread.GetThreadId());

  // The main thread is the process object; a thread not started through the library is unknown.
  EXPECT_EQ(SProcess::GetCurrentThread(), g_process);
  SThread* foreign = g_process;
  std::thread([&] { foreign = SProcess::GetCurrentThread(); }).join();
  EXPECT_EQ(foreign, nullptr);

  // A new thread on the ended object runs Main again under a new id in the map.
  thread.Restart();
  EXPECT_TRUE(thread.WaitForTermination());
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(seen.load(), &thread);
  EXPECT_EQ(kernelId.load(), thread.GetThreadId());
}

TEST_F(ThreadTraceTest, SetAutoDeleteKeepsTheListConsistent) {
  g_process->SetAutoDelete(SThread::DeleteWhenEnded);
  EXPECT_TRUE(capture.Contains("() Could not set autodelete flag for current thread: " + PointerText(g_process)));
  EXPECT_FALSE(g_process->IsAutoDelete());

  FunctionThread thread([](FunctionThread*) {}, SThread::OwnerDeletes);
  const std::string self = PointerText(&thread);
  size_t before = g_process->GetAutoDeleteCount();

  thread.SetAutoDelete(SThread::DeleteWhenEnded);
  EXPECT_TRUE(capture.Contains("() Added thread " + self + " to autodelete list."));
  thread.SetAutoDelete(SThread::DeleteWhenEnded);
  EXPECT_TRUE(thread.IsAutoDelete());
  EXPECT_EQ(g_process->GetAutoDeleteCount(), before + 1);

  thread.SetAutoDelete(SThread::OwnerDeletes);
  EXPECT_TRUE(capture.Contains("() Erased thread " + self + " from autodelete list."));
  EXPECT_FALSE(thread.IsAutoDelete());
  EXPECT_EQ(g_process->GetAutoDeleteCount(), before);
  capture.Clear();
  thread.SetAutoDelete(SThread::OwnerDeletes);
  EXPECT_FALSE(capture.Contains("autodelete list"));
  EXPECT_EQ(g_process->GetAutoDeleteCount(), before);

  thread.Resume();
  thread.WaitForTermination();
}

TEST(ThreadTest, PriorityIndexesMapToNiceValuesAndBack) {
  Latch done;
  FunctionThread thread([&](FunctionThread*) { done.Wait(); }, SThread::OwnerDeletes);
  thread.Resume();

  EXPECT_TRUE(thread.SetPriority(SThread::PriorityBelowNormal));
  EXPECT_EQ(thread.GetPriority(), SThread::PriorityBelowNormal);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, thread.GetThreadId()), SThread::NiceOfIndex(SThread::PriorityBelowNormal));

  // A nice value that stands for no index reads as index 0.
  ASSERT_EQ(::setpriority(PRIO_PROCESS, thread.GetThreadId(), 13), 0);
  EXPECT_EQ(thread.GetPriority(), 0);

  // Raising a priority needs the privilege to do so.
  if (thread.SetPriority(SThread::PriorityTimeCritical)) {
    EXPECT_EQ(thread.GetPriority(), SThread::PriorityTimeCritical);
  }

  EXPECT_FALSE(thread.SetPriority(6));
  done.Open();
  thread.WaitForTermination();
}

TEST_F(ThreadTraceTest, ExceptionsLeavingMainAreTracedAndEndOnlyTheThread) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"access violation",
       [] { Faults::WriteTo(nullptr); },
       {"###### thread function threw SAccessViolation 0xC0000005######", " read/writeaccess to: 0000000000000000",
        "thrown from: "}},
      {"std::exception",
       [] { throw std::runtime_error("disk on fire"); },
       {"###### thread function threw std::runtime_error ######", "info:        disk on fire"}},
      {"anything else", [] { throw 42; }, {"###### thread function threw an exception ######"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture.Clear();
    FunctionThread thread([&](FunctionThread*) { c.fault(); }, SThread::OwnerDeletes);
    thread.Resume();
    ASSERT_TRUE(thread.WaitForTermination(STimeInterval(20000)));
    std::string text = capture.Text();
    EXPECT_NE(text.find("00000000 00000000 "), std::string::npos) << text;
    for (const std::string& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_NE(text.find("thread:      " + PointerText(&thread)), std::string::npos) << text;
    EXPECT_NE(text.find("threadid:    " + std::to_string(thread.GetThreadId())), std::string::npos) << text;
  }
}

TEST(ThreadTest, HouseKeepingDeletesEndedAutoDeleteThreadsBeyondOneWait) {
  // More threads than one wait can watch: those beyond it go at a later pass.
  constexpr int kThreads = 80;
  std::atomic<int> destroyed{0};
  Latch release;
  for (int i = 0; i < kThreads; ++i) {
    auto* thread = new FunctionThread([&](FunctionThread*) { release.Wait(); }, SThread::DeleteWhenEnded, &destroyed);
    thread->Resume();
  }
  EXPECT_EQ(destroyed.load(), 0);
  release.Open();
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load() == kThreads; })) << destroyed.load();
}

// A thread the system refuses leaves an object its creator deletes: the housekeeping, which would see it
// as ended at once, must never delete it under the creator's hands, whatever deletion mode it asked.
TEST(ThreadTest, AnObjectWhoseThreadCouldNotBeMadeIsItsCreatorsAndTheFailureIsKnown) {
  FailThreadCreationsForTest(0);
  EXPECT_FALSE(ThreadCreationFailedWithin(60000));
  for (int reuse : {SThread::NewThread, SThread::ReuseThread}) {
    SCOPED_TRACE(reuse == SThread::ReuseThread ? "reused thread" : "new thread");
    const size_t autoDeleted = g_process->GetAutoDeleteCount();
    const size_t mapped = g_process->GetThreadMapCount();
    std::atomic<int> destroyed{0}, ran{0};
    FailThreadCreationsForTest(1);
    auto* failed = new FunctionThread([&](FunctionThread*) { ++ran; }, SThread::DeleteWhenEnded, &destroyed, 4096, reuse);
    EXPECT_FALSE(failed->HasThread());
    EXPECT_FALSE(failed->IsAutoDelete());
    EXPECT_EQ(failed->Resume(), -1);
    EXPECT_EQ(g_process->GetAutoDeleteCount(), autoDeleted);
    EXPECT_EQ(g_process->GetThreadMapCount(), mapped);
    EXPECT_TRUE(ThreadCreationFailedWithin(60000));
    // Only the one creation failed; the housekeeping that deletes the next thread leaves the failed
    // object alone.
    auto* next = new FunctionThread([&](FunctionThread*) { ++ran; }, SThread::DeleteWhenEnded, &destroyed, 4096, reuse);
    ASSERT_TRUE(next->HasThread());
    next->Resume();
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
    EXPECT_EQ(ran.load(), 1);
    delete failed;
    EXPECT_EQ(destroyed.load(), 2);
  }
  FailThreadCreationsForTest(0);
  EXPECT_FALSE(ThreadCreationFailedWithin(60000));
}

// A connection's thread is made to delete itself and handed to its owner once a call takes it (and
// back when the owner cannot wait for it): each object must go exactly once, by whoever holds it last,
// wherever it stood in the list of auto-delete threads.
TEST(ThreadTest, ThreadsHandedBetweenOwnerAndHouseKeepingGoExactlyOnce) {
  constexpr int kThreads = 5;
  std::atomic<int> destroyed{0};
  Latch release;
  std::vector<FunctionThread*> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.push_back(new FunctionThread([&](FunctionThread*) { release.Wait(); }, SThread::DeleteWhenEnded, &destroyed));
  FunctionThread* owned = threads[2];
  owned->SetAutoDelete(SThread::OwnerDeletes);               // from the middle of the list
  threads[kThreads - 1]->SetAutoDelete(SThread::OwnerDeletes);  // from its end
  threads[kThreads - 1]->SetAutoDelete(SThread::DeleteWhenEnded);
  threads[0]->SetAutoDelete(SThread::OwnerDeletes);          // from its start
  threads[0]->SetAutoDelete(SThread::DeleteWhenEnded);
  EXPECT_FALSE(owned->IsAutoDelete());
  for (FunctionThread* thread : threads) thread->Resume();
  release.Open();
  ASSERT_TRUE(owned->WaitForTermination());
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load() == kThreads - 1; })) << destroyed.load();
  EXPECT_EQ(destroyed.load(), kThreads - 1);
  delete owned;
  EXPECT_EQ(destroyed.load(), kThreads);
}

// Threads that come and go (one per routing script) must not leave their objects in the thread map,
// whichever size hint they were made with and whoever deletes them.
TEST(ThreadTest, EveryDeletedThreadObjectLeavesTheThreadMap) {
  struct SCase {
    int sizeHint;
    int deletion;
  };
  for (const SCase& c : {SCase{0, SThread::OwnerDeletes}, SCase{0, SThread::DeleteWhenEnded},
                         SCase{4096, SThread::OwnerDeletes}, SCase{4096, SThread::DeleteWhenEnded}}) {
    SCOPED_TRACE("size hint " + std::to_string(c.sizeHint) + ", deletion " + std::to_string(c.deletion));
    const size_t before = g_process->GetThreadMapCount();
    const size_t autoDeleted = g_process->GetAutoDeleteCount();
    constexpr int kThreads = 20;
    std::atomic<int> foundThemselves{0};
    std::vector<FunctionThread*> owned;
    for (int i = 0; i < kThreads; ++i) {
      auto* thread = new FunctionThread(
          [&](FunctionThread* self) {
            if (SProcess::GetCurrentThread() == self) ++foundThemselves;
          },
          c.deletion, nullptr, c.sizeHint);
      if (c.deletion == SThread::OwnerDeletes) owned.push_back(thread);
      thread->Resume();
    }
    for (FunctionThread* thread : owned) {
      EXPECT_TRUE(thread->WaitForTermination());
      delete thread;
    }
    EXPECT_TRUE(WaitUntil([&] { return g_process->GetAutoDeleteCount() == autoDeleted && g_process->GetThreadMapCount() == before; }))
        << g_process->GetThreadMapCount() << " listed, " << before << " before";
    EXPECT_EQ(foundThemselves.load(), kThreads);
  }
}

TEST(ThreadTest, TraceLineHeaderNamesTheThreadObject) {
  TraceCapture capture;
  capture.Attach();
  int options = TraceGetOptions();
  TraceSetOptions(TraceOptThread);
  unsigned module = TraceRegisterModule("ThrTest", TraceError);
  FunctionThread thread([&](FunctionThread*) { VK_TRACE(TraceError, module, nullptr, 0, "ThrTest::Main", "() hello"); },
                        SThread::OwnerDeletes);
  thread.Resume();
  thread.WaitForTermination();
  TraceClearOptions(TraceOptThread & ~options);
  capture.Detach();
  EXPECT_TRUE(capture.Contains(PointerText(&thread) + " ")) << capture.Text();
}

// ---- Threads that park between bodies ----------------------------------------------------------

namespace {

unsigned KernelId() { return static_cast<unsigned>(::syscall(SYS_gettid)); }

FunctionThread* Reusing(std::function<void(FunctionThread*)> body, int deletion = SThread::OwnerDeletes,
                        std::atomic<int>* destroyed = nullptr) {
  return new FunctionThread(std::move(body), deletion, destroyed, 4096, SThread::ReuseThread);
}

// Runs `body` on a reusable object and returns once its thread is back in the park.
unsigned RunAndPark(std::function<void(FunctionThread*)> body) {
  Latch started, release;
  std::atomic<unsigned> id{0};
  auto* thread = Reusing([&](FunctionThread* self) {
    id = KernelId();
    body(self);
    started.Open();
    release.Wait();
  });
  thread->Resume();
  started.Wait();
  const size_t parked = SThread::GetParkedThreadCount();
  release.Open();
  EXPECT_TRUE(thread->WaitForTermination(STimeInterval(5000)));
  delete thread;
  EXPECT_TRUE(WaitUntil([&] { return SThread::GetParkedThreadCount() > parked; }));
  return id.load();
}

thread_local int t_leftByBody = 0;
void ForgetLeftByBody() { t_leftByBody = 0; }

}  // namespace

// The next body runs on the thread the last one left, with the object's own start gate, end and
// deletion, and finds its own object under the thread's id.
TEST(ReusedThreadTest, NextBodyRunsOnTheParkedThreadAsOnAThreadOfItsOwn) {
  const unsigned firstId = RunAndPark([](FunctionThread*) {});

  Latch release;
  std::atomic<int> runs{0};
  std::atomic<unsigned> secondId{0};
  std::atomic<SThread*> seen{nullptr};
  auto* second = Reusing([&](FunctionThread*) {
    ++runs;
    secondId = KernelId();
    seen = SProcess::GetCurrentThread();
    release.Wait();
  });
  // Behind its gate until resumed, and running until its body returns.
  EXPECT_TRUE(second->IsSuspended());
  EXPECT_FALSE(second->WaitForTermination(STimeInterval(20)));
  EXPECT_EQ(runs.load(), 0);
  second->Resume();
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_FALSE(second->IsTerminated());
  EXPECT_EQ(secondId.load(), firstId);
  EXPECT_EQ(second->GetThreadId(), firstId);
  EXPECT_EQ(seen.load(), second);
  size_t parked = SThread::GetParkedThreadCount();
  release.Open();
  EXPECT_TRUE(second->WaitForTermination(STimeInterval(5000)));
  delete second;
  ASSERT_TRUE(WaitUntil([&] { return SThread::GetParkedThreadCount() > parked; }));

  // An object deleted before it was resumed never runs, and its thread takes the next body.
  auto* never = Reusing([&](FunctionThread*) { ++runs; });
  const unsigned neverId = never->GetThreadId();
  EXPECT_EQ(neverId, firstId);
  parked = SThread::GetParkedThreadCount();
  delete never;
  std::atomic<unsigned> thirdId{0};
  std::atomic<int> destroyed{0};
  ASSERT_TRUE(WaitUntil([&] { return SThread::GetParkedThreadCount() > parked; }));
  Reusing([&](FunctionThread*) { thirdId = KernelId(); }, SThread::DeleteWhenEnded, &destroyed)->Resume();
  // An auto-delete object goes once its body has returned, as with a thread of its own.
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(thirdId.load(), neverId);
}

// The fault translator stays with a parked thread: a body that runs after one whose fault was
// translated and caught there gets its own faults as exceptions too.
TEST(ReusedThreadTest, FaultsOfEveryBodyOnAParkedThreadArriveAsExceptions) {
  std::atomic<int> caught{0};
  auto faulting = [&](FunctionThread*) {
    try {
      Faults::WriteTo(nullptr);
    } catch (const SAccessViolation&) {
      ++caught;
    }
  };
  const unsigned first = RunAndPark(faulting);
  EXPECT_EQ(RunAndPark(faulting), first);
  EXPECT_EQ(caught.load(), 2);
}

// What a body leaves in the thread (storage of its own, a lowered priority) is gone before the next
// body runs there; a thread whose priority cannot be raised back (no privilege) takes no next body.
TEST(ReusedThreadTest, NextBodyFindsNeitherTheStorageNorThePriorityTheLastOneLeft) {
  SThread::AddBodyEndCleanup(&ForgetLeftByBody);
  for (bool lowersPriority : {false, true}) {
    SCOPED_TRACE(lowersPriority ? "body lowers its priority" : "body keeps its priority");
    std::atomic<int> nice{-100};
    const unsigned firstId = RunAndPark([&](FunctionThread* self) {
      nice = ::getpriority(PRIO_PROCESS, 0);
      t_leftByBody = 7;
      if (lowersPriority) self->SetPriority(SThread::PriorityLowest);
    });
    std::atomic<unsigned> secondId{0};
    std::atomic<int> found{-1}, foundNice{-100};
    FunctionThread second(
        [&](FunctionThread*) {
          secondId = KernelId();
          found = t_leftByBody;
          foundNice = ::getpriority(PRIO_PROCESS, 0);
        },
        SThread::OwnerDeletes, nullptr, 4096, SThread::ReuseThread);
    second.Resume();
    ASSERT_TRUE(second.WaitForTermination(STimeInterval(5000)));
    if (!lowersPriority) {
      EXPECT_EQ(secondId.load(), firstId);
    }
    EXPECT_EQ(found.load(), 0);
    EXPECT_EQ(foundNice.load(), nice.load());
  }
}

// Many starts and ends at once from several threads: every body runs once, on a thread no other
// running body has, and every object can be waited for and deleted.
TEST(ReusedThreadTest, ConcurrentStartsEachRunOnceOnAThreadOfTheirOwn) {
  constexpr int kStarters = 4, kRounds = 25, kBatch = 8;
  std::atomic<int> runs{0}, sharedThread{0};
  std::mutex m;
  std::set<unsigned> running;
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<FunctionThread>> batch;
        for (int i = 0; i < kBatch; ++i) {
          batch.emplace_back(Reusing([&](FunctionThread*) {
            const unsigned id = KernelId();
            {
              std::lock_guard<std::mutex> guard(m);
              if (!running.insert(id).second) ++sharedThread;
            }
            ++runs;
            std::this_thread::yield();
            std::lock_guard<std::mutex> guard(m);
            running.erase(id);
          }));
          batch.back()->Resume();
        }
        for (auto& thread : batch) EXPECT_TRUE(thread->WaitForTermination(STimeInterval(10000)));
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  EXPECT_EQ(runs.load(), kStarters * kRounds * kBatch);
  EXPECT_EQ(sharedThread.load(), 0);
  EXPECT_GE(SThread::GetParkedThreadCount(), size_t(1));
}
