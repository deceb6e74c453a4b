#include "velklib/Lock.h"

#include "velklib/Check.h"
#include "velklib/Exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

using namespace Tools;

namespace {

// Runs `f` on another thread and waits for it.
template <class F>
void OnOtherThread(F f) {
  std::thread t(f);
  t.join();
}

template <class Predicate>
void WaitUntil(Predicate done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(done());
}

}  // namespace

TEST(Semaphore, CountsUnitsUpToItsMaximum) {
  SSemaphore sem(5, 2);  // the initial count is cut to the maximum
  EXPECT_TRUE(sem.Wait(STimeInterval(0)));
  EXPECT_TRUE(sem.Wait(STimeInterval(0)));
  EXPECT_FALSE(sem.Wait(STimeInterval(10)));
  sem.Signal();
  sem.Signal();
  sem.Signal();  // beyond the maximum: refused
  EXPECT_TRUE(sem.Wait(STimeInterval(0)));
  EXPECT_TRUE(sem.Wait(STimeInterval(0)));
  EXPECT_TRUE(sem.WouldBlock());
}

TEST(Semaphore, WouldBlockLeavesAFreeUnitFree) {
  SSemaphore sem(1, 1);
  EXPECT_FALSE(sem.WouldBlock());
  EXPECT_FALSE(sem.WouldBlock());
  EXPECT_TRUE(sem.Wait(STimeInterval(0)));
  EXPECT_TRUE(sem.WouldBlock());
}

// Semaphores and events sleep on a word of their own: a wake-up lost between a waiter's look at the
// word and its sleep shows here as a wait that runs out although its unit or signal came.
TEST(Semaphore, HandsEveryUnitToWaitersAndTimedWaitsRunTheirTime) {
  constexpr int kTakers = 4, kEach = 3000;
  SSemaphore units(0, kTakers * kEach);
  std::atomic<int> taken{0}, timedOut{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i)
    takers.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) (units.Wait(STimeInterval(10000)) ? taken : timedOut)++;
    });
  for (int n = 0; n < kTakers * kEach; ++n) {
    units.Signal();
    if (n % 7 == 0) std::this_thread::yield();
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken, kTakers * kEach);
  EXPECT_EQ(timedOut, 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(units.Wait(STimeInterval(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// The one-word semaphore of timers: the same units and limits, and a sleeping waiter is woken.
TEST(WordSemaphore, CountsUnitsUpToItsMaximumAndWakesASleepingWaiter) {
  SWordSemaphore sem(5, 2);  // the initial count is cut to the maximum
  EXPECT_TRUE(sem.TryWait());
  EXPECT_TRUE(sem.TryWait());
  EXPECT_FALSE(sem.TryWait());
  EXPECT_FALSE(sem.Wait(STimeInterval(10)));
  sem.Signal();
  sem.Signal();
  sem.Signal();  // beyond the maximum: no effect
  EXPECT_TRUE(sem.Wait(STimeInterval(0)));
  sem.Wait();
  EXPECT_FALSE(sem.TryWait());

  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    sem.Wait();
    woken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woken);
  sem.Signal();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(sem.TryWait());
}

// "Done" signals: the waiter destroys the point as soon as its wait returns, while the signalling
// thread may still be inside Signal (the sanitizer build reports a touch after the delete).
TEST(SyncPoint, AWaiterMayDestroyThePointAsSoonAsItIsSignalled) {
  constexpr int kRounds = 50000;
  std::atomic<SSyncPoint*> handed{nullptr};
  std::thread signaller([&] {
    for (int n = 0; n < kRounds; ++n) {
      SSyncPoint* point;
      while (!(point = handed.exchange(nullptr))) std::this_thread::yield();
      point->Signal();
    }
  });
  for (int n = 0; n < kRounds; ++n) {
    auto* point = new SSyncPoint;
    handed = point;
    while (!point->Wait(STimeInterval(0))) {
    }
    delete point;
  }
  signaller.join();
}

TEST(SyncPoint, PingPongLosesNoSignal) {
  // A lost wake-up is found by the deadline only: such a wait runs its whole time.
  SSyncPoint ping, pong;
  constexpr int kRounds = 20000;
  const auto limit = std::chrono::seconds(2);
  std::atomic<bool> ranOut{false};
  auto wait = [&](SSyncPoint& point) {
    const auto start = std::chrono::steady_clock::now();
    point.Wait(STimeInterval(2000));
    if (std::chrono::steady_clock::now() - start >= limit) ranOut = true;
    return !ranOut;
  };
  std::thread other([&] {
    for (int n = 0; n < kRounds && wait(ping); ++n) pong.Signal();
  });
  for (int n = 0; n < kRounds && !ranOut; ++n) {
    ping.Signal();
    if (!wait(pong)) break;
  }
  ping.Signal();  // the other side may still wait for a last one
  other.join();
  EXPECT_FALSE(ranOut);
}

TEST(Mutex, IsRecursiveForItsOwner) {
  SMutex m;
  m.Wait();
  m.Wait();
  m.Signal();
  bool blocked = false;
  OnOtherThread([&] { blocked = m.WouldBlock(); });
  EXPECT_TRUE(blocked);  // still held once
  m.Signal();
  OnOtherThread([&] { blocked = m.WouldBlock(); });
  EXPECT_FALSE(blocked);
}

TEST(Mutex, WouldBlockOnFreeAndOnHeldMutex) {
  SMutex m;
  EXPECT_FALSE(m.WouldBlock());
  bool blocked = true;
  OnOtherThread([&] { blocked = m.WouldBlock(); });
  EXPECT_FALSE(blocked) << "WouldBlock must leave a free mutex free";

  m.Wait();
  OnOtherThread([&] { blocked = m.WouldBlock(); });
  EXPECT_TRUE(blocked);
  m.Signal();
}

// A release by a thread that does not hold the mutex is a pairing fault: the checked build stops
// there; the optimised one refuses it without effect.
TEST(Mutex, ReleaseByNonOwnerIsRefused) {
  if (ChecksActive) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
          SMutex m;
          m.Wait();
          OnOtherThread([&] { m.Signal(); });
        },
        "VK_CHECK\\(released\\) failed at .*Lock.cpp");
    EXPECT_DEATH(
        {
          SCriticalSection section;
          section.Signal();
        },
        "VK_CHECK\\(released\\) failed");
    return;
  }
  SMutex m;
  m.Wait();
  OnOtherThread([&] { m.Signal(); });
  bool blocked = false;
  OnOtherThread([&] { blocked = m.WouldBlock(); });
  EXPECT_TRUE(blocked);
  m.Signal();
}

TEST(Mutex, AbandonedMutexCountsAsAcquired) {
  SMutex m;
  OnOtherThread([&] { m.Wait(); });  // the thread ends holding it
  EXPECT_TRUE(m.Wait(STimeInterval(1000)));
  bool blocked = false;
  OnOtherThread([&] { blocked = m.WouldBlock(); });
  EXPECT_TRUE(blocked) << "the waiter took the abandoned mutex over";
  m.Signal();
  OnOtherThread([&] { blocked = m.WouldBlock(); });
  EXPECT_FALSE(blocked);
}

TEST(Mutex, SameNameGivesSameLock) {
  SMutex a("lock-test-shared");
  SMutex b(std::string("lock-test-shared"));
  SMutex other("lock-test-other");
  EXPECT_EQ(a.GetHandle(), b.GetHandle());
  EXPECT_NE(a.GetHandle(), other.GetHandle());
  a.Wait();
  bool blocked = false;
  OnOtherThread([&] { blocked = b.WouldBlock(); });
  EXPECT_TRUE(blocked);
  a.Signal();
}

TEST(Mutex, NamedObjectLivesWhileOneHolderRemains) {
  auto* first = new SMutex("lock-test-lifetime");
  SMutex second("lock-test-lifetime");
  auto* handle = first->GetHandle();
  delete first;
  SMutex third("lock-test-lifetime");
  EXPECT_EQ(handle, third.GetHandle());
}

TEST(Mutex, NameTakenByAnotherKindGivesNoObject) {
  SSyncPoint event("lock-test-kind");
  SMutex mutex("lock-test-kind");
  EXPECT_EQ(mutex.GetHandle(), nullptr);
  EXPECT_TRUE(mutex.Wait(STimeInterval(0)));  // a failed wait counts as done, as documented
}

TEST(SyncPoint, AutoResetsAndKeepsASignalForTheNextWait) {
  SSyncPoint p;
  EXPECT_FALSE(p.Wait(STimeInterval(0)));
  p.Signal();
  p.Signal();  // still one signal
  EXPECT_TRUE(p.Wait(STimeInterval(0)));
  EXPECT_FALSE(p.Wait(STimeInterval(0)));
  p.Signal();
  p.Reset();
  EXPECT_FALSE(p.Wait(STimeInterval(10)));
}

TEST(SyncPoint, WakesAWaiterAndTellsWhetherOneWaits) {
  SSyncPoint p;
  EXPECT_FALSE(p.IsWaiting());
  std::atomic<bool> woke{false};
  std::thread t([&] {
    p.Wait();
    woke = true;
  });
  WaitUntil([&] { return p.IsWaiting(); });
  p.Signal();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(p.IsWaiting());
}

TEST(SyncPointAck, SignalWaitsForTheAcknowledgement) {
  SSyncPointAck p("lock-test-ack");
  EXPECT_FALSE(p.Signal(STimeInterval(10)));  // nobody acknowledges
  EXPECT_TRUE(p.Wait(STimeInterval(0)));      // the event itself was set

  std::thread reader([&] {
    p.Wait();
    p.Acknowledge();
  });
  EXPECT_TRUE(p.Signal(STimeInterval(30000)));
  reader.join();
}

TEST(CriticalSection, EntersRecursivelyAndRefusesOtherThreads) {
  SCriticalSection cs;
  cs.Wait();
  cs.Lock();
  bool entered = true;
  OnOtherThread([&] { entered = cs.TryWait(); });
  EXPECT_FALSE(entered);
  cs.Unlock();
  cs.Signal();
  OnOtherThread([&] {
    entered = cs.TryWait();
    if (entered) cs.Signal();
  });
  EXPECT_TRUE(entered);
  // Without a kernel object behind it, WouldBlock always answers true.
  EXPECT_TRUE(cs.WouldBlock());
}

TEST(CriticalSection, TimedWaitReallyWaits) {
  SCriticalSection cs;
  EXPECT_TRUE(cs.Wait(STimeInterval(1000)));  // free: entered at once
  bool entered = true;
  OnOtherThread([&] { entered = cs.Wait(STimeInterval(20)); });
  EXPECT_FALSE(entered);
  cs.Signal();
  OnOtherThread([&] {
    entered = cs.Wait(STimeInterval(1000));
    if (entered) cs.Signal();
  });
  EXPECT_TRUE(entered);
}

TEST(WaitAndSignal, TimedGuardOnAFreeCriticalSectionTakesItAndGoesOn) {
  SCriticalSection cs;
  {
    SWaitAndSignal guard(cs, STimeInterval(5000));
    bool entered = true;
    OnOtherThread([&] { entered = cs.TryWait(); });
    EXPECT_FALSE(entered);
  }
  bool entered = false;
  OnOtherThread([&] {
    entered = cs.TryWait();
    if (entered) cs.Signal();
  });
  EXPECT_TRUE(entered);
}

TEST(WaitAndSignal, UnlimitedGuardWaitsForTheHolder) {
  SMutex m;
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  std::thread holder([&] {
    m.Wait();
    held = true;
    while (!release) std::this_thread::yield();
    m.Signal();
  });
  WaitUntil([&] { return held.load(); });
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    SWaitAndSignal guard(m, STimeInterval(0));
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  release = true;
  holder.join();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(WaitAndSignalDeathTest, TimedOutGuardEndsTheProcessWithExitCode1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SMutex m;
        std::thread holder([&] { m.Wait(); });
        holder.join();  // abandoned would count as acquired: hold it from a living thread instead
        std::atomic<bool> held{false};
        std::thread keeper([&] {
          m.Wait();
          held = true;
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        keeper.detach();
        while (!held) std::this_thread::yield();
        SWaitAndSignal guard(m, STimeInterval(10));
      },
      testing::ExitedWithCode(1), "");
}

TEST(IntCondMutex, ConditionAndPrintedForm) {
  struct Case {
    int count, value, comparison;
    bool holds;
    const char* printed;
  };
  const Case cases[] = {
      {0, 0, 1, true, "(0 <= 0)"},  {1, 2, 0, true, "(1 < 2)"},   {2, 2, 0, false, "(2 < 2)"},
      {2, 2, 2, true, "(2 == 2)"},  {3, 2, 3, true, "(3 >= 2)"},  {2, 3, 4, false, "(2 > 3)"},
      {1, 2, 9, false, "(1 == 2)"},
  };
  for (const Case& c : cases) {
    SIntCondMutex m(c.count, c.value, c.comparison);
    EXPECT_EQ(m.Condition(), c.holds) << c.printed;
    std::ostringstream out;
    out << m;
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST(IntCondMutex, WaiterWakesWhenTheCountReachesTheValue) {
  SIntCondMutex m(2, 0, SIntCondMutex::LessEqual);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    m.WaitForCondition();
    done = true;
    m.Signal();
  });
  --m;
  EXPECT_FALSE(done);
  --m;
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(m.GetCount(), 0);
}

TEST(ReadWriteMutex, WriterWaitsForReadersAndReadersForWriter) {
  SReadWriteMutex rw;
  rw.StartRead();
  rw.StartRead();
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    rw.StartWrite();
    writing = true;
    rw.EndWrite();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writing);
  rw.EndRead();
  EXPECT_FALSE(writing);
  rw.EndRead();
  writer.join();
  EXPECT_TRUE(writing);

  rw.StartWrite();
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    rw.StartRead();
    reading = true;
    rw.EndRead();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reading);
  rw.EndWrite();
  reader.join();
  EXPECT_TRUE(reading);
}

// ---- reference-counted mutexes and stores ----

namespace {
struct Store : SRefMutexStore {};

bool HeldElsewhere(SMutex& m) {
  bool blocked = false;
  OnOtherThread([&] { blocked = m.WouldBlock(); });
  return blocked;
}
}  // namespace

TEST(RefMutex, ReleaseDropsTheReferenceAndTheLock) {
  auto* m = new SRefMutex(nullptr, __FILE__, __LINE__);
  EXPECT_EQ(m->GetRefCount(), 1);
  m->IncRef(__FILE__, __LINE__);
  m->Wait();
  EXPECT_EQ(m->Release(__FILE__, __LINE__), 1);
  EXPECT_FALSE(HeldElsewhere(*m));
  m->Wait();
  EXPECT_EQ(m->Release(__FILE__, __LINE__), 0);  // deleted (the sanitizer checks for leaks)
}

TEST(RefMutexStore, SetGetAndClear) {
  auto* a = new SRefMutex(nullptr, __FILE__, __LINE__, "lock-test-call");
  Store store;
  EXPECT_EQ(store.GetRefMutex(__FILE__, __LINE__), nullptr);
  store.SetRefMutex(a, __FILE__, __LINE__);
  EXPECT_EQ(a->GetRefCount(), 2);
  store.SetRefMutex(a, __FILE__, __LINE__);  // the stored one: nothing happens
  EXPECT_EQ(a->GetRefCount(), 2);

  SRefMutex* got = store.GetRefMutex(__FILE__, __LINE__);
  EXPECT_EQ(got, a);
  EXPECT_EQ(a->GetRefCount(), 3);
  got->DecRef(__FILE__, __LINE__);

  store.SetRefMutex(nullptr, __FILE__, __LINE__);
  EXPECT_EQ(store.PeekRefMutex(), nullptr);
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_FALSE(HeldElsewhere(*a)) << "the store gave the old mutex back";
  a->DecRef(__FILE__, __LINE__);
}

TEST(RefMutexStore, StoresShareOneMutexAndTheLastOneDeletesIt) {
  Store first;
  {
    Store second;
    auto* m = new SRefMutex(nullptr, __FILE__, __LINE__);
    first.SetRefMutex(m, __FILE__, __LINE__);
    second.SetRefMutex(m, __FILE__, __LINE__);
    m->DecRef(__FILE__, __LINE__);  // the creator's reference
    EXPECT_EQ(m->GetRefCount(), 2);
  }
  EXPECT_EQ(first.PeekRefMutex()->GetRefCount(), 1);
}

TEST(WaitAndSignal, EmptyStoreThrows) {
  Store store;
  try {
    SWaitAndSignal guard(store.GetRefMutexSlot(), __FILE__, __LINE__, STimeInterval(0));
    FAIL() << "no exception";
  } catch (const SException& e) {
    EXPECT_STREQ(e.GetFile(), "stlib");
    EXPECT_EQ(e.GetLine(), 544);
  }
  EXPECT_THROW(SRefMutexLock(store, __FILE__, __LINE__), SException);
}

TEST(WaitAndSignal, StoreGuardIsRecursiveAndReleasesAtTheEnd) {
  Store store;
  auto* m = new SRefMutex(nullptr, __FILE__, __LINE__);
  store.SetRefMutex(m, __FILE__, __LINE__);
  m->DecRef(__FILE__, __LINE__);
  {
    SRefMutexLock outer(store, __FILE__, __LINE__, STimeInterval(5000));
    SRefMutexLock inner(store, __FILE__, __LINE__);
    EXPECT_EQ(m->GetRefCount(), 3);
    EXPECT_TRUE(HeldElsewhere(*m));
  }
  EXPECT_EQ(m->GetRefCount(), 1);
  EXPECT_FALSE(HeldElsewhere(*m));
}

TEST(WaitAndSignal, GuardFollowsAStoreSwitchedWhileItWaits) {
  Store store;
  auto* a = new SRefMutex(nullptr, __FILE__, __LINE__);
  auto* b = new SRefMutex(nullptr, __FILE__, __LINE__);
  store.SetRefMutex(a, __FILE__, __LINE__);  // a: creator + store = 2

  a->Wait();  // keeps the guard waiting on a
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  std::thread t([&] {
    SWaitAndSignal guard(store.GetRefMutexSlot(), __FILE__, __LINE__, STimeInterval(0));
    inside = true;
    while (!leave) std::this_thread::yield();
  });
  WaitUntil([&] { return a->GetRefCount() == 3; });  // the guard took its reference on a

  store.SetRefMutex(b, __FILE__, __LINE__);  // this thread holds a, so the switch goes through
  EXPECT_EQ(a->GetRefCount(), 2);
  EXPECT_EQ(b->GetRefCount(), 2);
  a->Signal();

  WaitUntil([&] { return inside.load(); });
  EXPECT_TRUE(HeldElsewhere(*b)) << "the guard holds b";
  EXPECT_FALSE(HeldElsewhere(*a));
  leave = true;
  t.join();

  EXPECT_EQ(a->GetRefCount(), 1) << "the guard dropped its reference on a";
  EXPECT_FALSE(HeldElsewhere(*b)) << "the guard released b";
  a->DecRef(__FILE__, __LINE__);
  b->DecRef(__FILE__, __LINE__);  // b: the store's reference remains
  EXPECT_EQ(store.PeekRefMutex(), b);
}

// The guard moves from a to b and waits there while b is switched away and loses its last other
// reference: the guard's own count keeps b alive until it has moved on to c.
TEST(WaitAndSignal, GuardCountsTheMutexItMovesToWhileItWaits) {
  Store store;
  auto* a = new SRefMutex(nullptr, __FILE__, __LINE__);
  auto* b = new SRefMutex(nullptr, __FILE__, __LINE__);
  auto* c = new SRefMutex(nullptr, __FILE__, __LINE__);
  store.SetRefMutex(a, __FILE__, __LINE__);
  a->Wait();
  std::atomic<bool> inside{false};
  std::thread t([&] {
    SWaitAndSignal guard(store.GetRefMutexSlot(), __FILE__, __LINE__, STimeInterval(0));
    inside = true;
  });
  WaitUntil([&] { return a->GetRefCount() == 3; });

  b->Wait();
  store.SetRefMutex(b, __FILE__, __LINE__);
  b->DecRef(__FILE__, __LINE__);  // only the store counts b now
  a->Signal();                    // the guard moves to b and waits there
  WaitUntil([&] { return b->GetRefCount() == 2; });

  store.SetRefMutex(c, __FILE__, __LINE__);  // b: only the waiting guard counts it
  EXPECT_EQ(b->GetRefCount(), 1);
  b->Signal();
  WaitUntil([&] { return inside.load(); });
  t.join();

  EXPECT_EQ(store.PeekRefMutex(), c);
  EXPECT_EQ(c->GetRefCount(), 2);
  EXPECT_FALSE(HeldElsewhere(*c));
  EXPECT_EQ(a->GetRefCount(), 1);
  a->DecRef(__FILE__, __LINE__);
  c->DecRef(__FILE__, __LINE__);
}

// The store is switched while a guard holds it, to a mutex this thread holds through another guard:
// the guard gives back the mutex it took and leaves the other one held.
TEST(WaitAndSignal, GuardGivesBackTheMutexItTookWhenTheStoreSwitchesUnderIt) {
  Store store, other;
  auto* a = new SRefMutex(nullptr, __FILE__, __LINE__);
  auto* b = new SRefMutex(nullptr, __FILE__, __LINE__);
  store.SetRefMutex(a, __FILE__, __LINE__);
  other.SetRefMutex(b, __FILE__, __LINE__);
  b->DecRef(__FILE__, __LINE__);
  {
    SRefMutexLock otherGuard(other, __FILE__, __LINE__);
    {
      SRefMutexLock guard(store, __FILE__, __LINE__);
      store.SetRefMutex(b, __FILE__, __LINE__);
    }
    EXPECT_FALSE(HeldElsewhere(*a));
    EXPECT_EQ(a->GetRefCount(), 1);
    EXPECT_TRUE(HeldElsewhere(*b)) << "the other guard still holds b";
  }
  EXPECT_FALSE(HeldElsewhere(*b));
  a->DecRef(__FILE__, __LINE__);
}

// The guard moved from a to b while it waited; the store then moves on from b while the guard holds
// it, giving up the last reference but the guard's: b lives until the guard gives it back.
TEST(WaitAndSignal, GuardKeepsTheMutexItMovedToAliveWhenTheStoreMovesOn) {
  Store store;
  auto* a = new SRefMutex(nullptr, __FILE__, __LINE__);
  auto* b = new SRefMutex(nullptr, __FILE__, __LINE__);
  auto* c = new SRefMutex(nullptr, __FILE__, __LINE__);
  store.SetRefMutex(a, __FILE__, __LINE__);
  a->Wait();
  std::atomic<int> bCount{-1};
  std::thread t([&] {
    SWaitAndSignal guard(store.GetRefMutexSlot(), __FILE__, __LINE__, STimeInterval(0));
    store.SetRefMutex(c, __FILE__, __LINE__);  // the guard holds b: the switch goes through at once
    bCount = b->GetRefCount();
  });
  WaitUntil([&] { return a->GetRefCount() == 3; });  // the guard waits on a

  store.SetRefMutex(b, __FILE__, __LINE__);
  b->DecRef(__FILE__, __LINE__);  // only the store counts b
  a->Signal();
  t.join();

  EXPECT_EQ(bCount.load(), 1) << "the guard counts b while it holds it";
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(store.PeekRefMutex(), c);
  EXPECT_FALSE(HeldElsewhere(*c));
  a->DecRef(__FILE__, __LINE__);
  c->DecRef(__FILE__, __LINE__);
}

TEST(RefMutex, TimedStoreWaitFailsWhileAnotherThreadHoldsIt) {
  Store store;
  auto* m = new SRefMutex(nullptr, __FILE__, __LINE__);
  store.SetRefMutex(m, __FILE__, __LINE__);
  m->DecRef(__FILE__, __LINE__);
  m->Wait();
  bool got = true;
  OnOtherThread([&] { got = m->WaitForStoreTimed(store.GetRefMutexSlot(), STimeInterval(20)); });
  EXPECT_FALSE(got);
  m->Signal();
  OnOtherThread([&] {
    got = m->Wait(STimeInterval(5000), store.GetRefMutexSlot());
    if (got) m->Signal();
  });
  EXPECT_TRUE(got);
}
