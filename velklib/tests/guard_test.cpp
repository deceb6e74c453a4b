/*
 * Exercises the check macro, the lock guards and the reference holder through their visible
 * effects: an aborted child process, a lock another thread finds taken or free, and a count with
 * the positions it changed at. The guards are tried on several lock kinds, each time asking
 * whether the lock came back exactly when it should. Tests that need a failing check depend on
 * ChecksActive and take another path when checks are compiled out.
 */
#include "velklib/Check.h"
#include "velklib/LockGuard.h"
#include "velklib/Object.h"
#include "velklib/Ref.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Tools;

namespace {

// Asks from a second thread, because what matters is whether anyone but the caller would have to
// wait. The join makes the result ready before it is read.
bool HeldElsewhere(SMutex& m) {
  bool blocked = false;
  std::thread([&] { blocked = m.WouldBlock(); }).join();
  return blocked;
}

// Counts and remembers the positions its count was changed at.
struct Counted : SRefCnt {
  // Both pointers are borrowed and must outlive the object; without positions only the deletion is
  // counted.
  explicit Counted(int* deleted, std::vector<std::string>* positions = nullptr)
      : deleted(deleted), positions(positions) {}
  ~Counted() override { ++*deleted; }
  int IncRef(const char* file, int line) override {
    if (positions) positions->push_back("+" + std::to_string(line));
    return SRefCnt::IncRef(file, line);
  }
  int DecRef(const char* file, int line) override {
    // Noted before the base call, since giving back the last reference deletes this object and its
    // members with it.
    if (positions) positions->push_back("-" + std::to_string(line));
    return SRefCnt::DecRef(file, line);
  }
  int* deleted;
  std::vector<std::string>* positions;
};

}  // namespace

TEST(Check, FailedConditionNamesItselfAndAborts) {
  VK_CHECK(1 + 1 == 2);
  if (!ChecksActive) {
    int evaluated = 0;
    VK_CHECK(++evaluated == 5);  // compiled out: not even evaluated
    EXPECT_EQ(evaluated, 0);
    return;
  }
  // This style starts the test program afresh for the child instead of continuing from a fork,
  // which matters once threads have been running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(VK_CHECK(2 + 2 == 5), "VK_CHECK\\(2 \\+ 2 == 5\\) failed at .*guard_test.cpp:[0-9]+ in ");
}

TEST(LockGuard, HoldsUnlocksEarlyRelocksAndMoves) {
  SMutex m;
  {
    SLockGuard guard(m);
    EXPECT_TRUE(HeldElsewhere(m));
    guard.Unlock();
    EXPECT_FALSE(guard.OwnsLock());
    EXPECT_FALSE(HeldElsewhere(m));
    guard.Lock();
    // Ownership moves along with the lock. Both guards are destroyed at the end of the block, and
    // only the new one may unlock.
    SLockGuard moved(std::move(guard));
    EXPECT_FALSE(guard.OwnsLock());
    EXPECT_TRUE(moved.OwnsLock());
    EXPECT_TRUE(HeldElsewhere(m));
  }
  EXPECT_FALSE(HeldElsewhere(m)) << "given back once, by the guard it moved to";

  ASSERT_TRUE(m.Wait(STimeInterval(0)));
  { SLockGuard adopted(m, std::adopt_lock); }
  EXPECT_FALSE(HeldElsewhere(m)) << "a lock taken by a timed wait is given back by the guard that adopts it";

  SCriticalSection section;
  { SLockGuard guard(section); }
  EXPECT_TRUE(section.TryWait());
  section.Leave();

  SWordSemaphore word(1, 1);
  {
    SLockGuard guard(word);
    // Can be asked from the same thread: this lock refuses a second taking even by its holder.
    EXPECT_FALSE(word.TryWait());
  }
  EXPECT_TRUE(word.TryWait());

  // A lock kind taken by Lock() and given back by Unlock().
  struct LockUnlock {
    std::vector<char> calls;
    void Lock() { calls.push_back('L'); }
    void Unlock() { calls.push_back('U'); }
  } other;
  {
    SLockGuard guard(other);
    guard.Unlock();
    guard.Lock();
  }
  // L from the constructor, U and L from the explicit calls, U from the destructor.
  EXPECT_EQ(std::string(other.calls.begin(), other.calls.end()), "LULU");
}

TEST(LockGuard, ReadersShareWriterExcludes) {
  SReadWriteMutex rw;
  {
    SReadLock first(rw);
    // Taken while the first is held on the same thread; if readers excluded each other, the test
    // would hang here.
    SReadLock second(rw);  // readers do not wait for each other
  }
  { SWriteLock writer(rw); }
  SReadLock after(rw);  // the writer gave both its locks back
}

TEST(Ref, TakesAdoptsMovesResetsAndDetaches) {
  int deleted = 0;
  std::vector<std::string> positions;
  auto* object = new Counted(&deleted, &positions);
  {
    // The count starts at 0, so taking the raw pointer makes it 1 and records +1001.
    SRef<Counted> taken(object, __FILE__, 1001);
    EXPECT_EQ(object->GetRefCount(), 1);
    SRef<Counted> moved(std::move(taken));
    EXPECT_FALSE(taken);
    EXPECT_EQ(moved.Get(), object);
    EXPECT_EQ(object->GetRefCount(), 1);
    object->IncRef(__FILE__, 1002);
    // Takes over the reference counted by hand just above, so the count stays at 2 and 1003 is not
    // recorded.
    auto adopted = SRef<Counted>::Adopt(object, __FILE__, 1003);
    EXPECT_EQ(object->GetRefCount(), 2);
    adopted.Reset(__FILE__, 1004);
    adopted.Reset();  // empty: nothing
    EXPECT_EQ(object->GetRefCount(), 1);
    // Hands the pointer out with its reference still counted; someone has to give that back, here
    // the ResetAdopt below.
    Counted* handed = moved.Detach();
    EXPECT_FALSE(moved);
    EXPECT_EQ(handed->GetRefCount(), 1);
    moved.ResetAdopt(handed, __FILE__, 1005);
  }
  EXPECT_EQ(deleted, 1);
  // A holder gives back at the position it took at unless told another.
  EXPECT_EQ(positions, (std::vector<std::string>{"+1001", "+1002", "-1004", "-1005"}));
}

TEST(Ref, MoveAssignmentGivesBackTheOldReference) {
  int deleted = 0;
  SRef<Counted> a(new Counted(&deleted), VK_HERE);
  SRef<Counted> b(new Counted(&deleted), VK_HERE);
  // The object a held loses its last reference and is deleted. The other one changes holder and
  // lives until a is set to nullptr.
  a = std::move(b);
  EXPECT_EQ(deleted, 1);
  a = nullptr;
  EXPECT_EQ(deleted, 2);
}

TEST(Ref, CountBelowZeroIsCaught) {
  if (!ChecksActive) GTEST_SKIP() << "checks are compiled out in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        int deleted = 0;
        Counted object(&deleted);
        object.DecRefWithoutDelete(__FILE__, __LINE__);
      },
      "VK_CHECK\\(n >= 0\\) failed");
}
