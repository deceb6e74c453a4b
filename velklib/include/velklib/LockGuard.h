// Scoped guards for the lock kinds that SWaitAndSignal does not cover, and for scopes that give a
// lock back before they end:
//   SLockGuard<L>  any lock taken by Wait() and given back by Signal() (SMutex, SCriticalSection,
//                  SSemaphore, SWordSemaphore, ...), or taken by Lock() and given back by Unlock()
//                  (a call's bandwidth allocations, a connection); movable, may be unlocked early and taken again,
//                  or kept held when the function returns holding it; with std::adopt_lock it
//                  takes over a lock the caller holds already (after a timed or tried wait)
//   SReadLock      a reader's share of an SReadWriteMutex (StartRead/EndRead)
//   SWriteLock     the writer's hold of an SReadWriteMutex (StartWrite/EndWrite)
#pragma once

#include "velklib/Check.h"
#include "velklib/Lock.h"

#include <mutex>
#include <utility>

namespace Tools {

// How a lock kind is taken and given back: Wait()/Signal(), or Lock()/Unlock() for those without.
template <class L>
void TakeLock(L& lock) {
  if constexpr (requires { lock.Wait(); }) {
    lock.Wait();
  } else {
    lock.Lock();
  }
}
template <class L>
void GiveLockBack(L& lock) {
  if constexpr (requires { lock.Signal(); }) {
    lock.Signal();
  } else {
    lock.Unlock();
  }
}

template <class L>
class SLockGuard {
public:
  explicit SLockGuard(L& lock) : lock(&lock) {
    TakeLock(lock);
    held = true;
  }
  // Takes over a lock the calling thread holds already: a timed Wait() that succeeded, a TryWait().
  SLockGuard(L& lock, std::adopt_lock_t) : lock(&lock), held(true) {}
  SLockGuard(SLockGuard&& other) noexcept : lock(other.lock), held(std::exchange(other.held, false)) {}
  SLockGuard& operator=(SLockGuard&& other) noexcept {
    if (this != &other) {
      if (held) GiveLockBack(*lock);
      lock = other.lock;
      held = std::exchange(other.held, false);
    }
    return *this;
  }
  SLockGuard(const SLockGuard&) = delete;
  SLockGuard& operator=(const SLockGuard&) = delete;
  ~SLockGuard() {
    if (held) GiveLockBack(*lock);
  }

  // Gives the lock back before the scope ends.
  void Unlock() {
    VK_CHECK(held);
    held = false;
    GiveLockBack(*lock);
  }
  // Takes it again after Unlock().
  void Lock() {
    VK_CHECK(!held);
    TakeLock(*lock);
    held = true;
  }
  // Leaves the lock held past this guard: for a function that returns holding it, whose caller (or
  // the function it pairs with) gives it back.
  void Keep() {
    VK_CHECK(held);
    held = false;
  }
  bool OwnsLock() const { return held; }

private:
  L* lock;
  bool held = false;
};

template <class L>
SLockGuard(L&) -> SLockGuard<L>;

class SReadLock {
public:
  explicit SReadLock(SReadWriteMutex& lock) : lock(lock) { lock.StartRead(); }
  SReadLock(const SReadLock&) = delete;
  SReadLock& operator=(const SReadLock&) = delete;
  ~SReadLock() { lock.EndRead(); }

private:
  SReadWriteMutex& lock;
};

class SWriteLock {
public:
  explicit SWriteLock(SReadWriteMutex& lock) : lock(lock) { lock.StartWrite(); }
  SWriteLock(const SWriteLock&) = delete;
  SWriteLock& operator=(const SWriteLock&) = delete;
  ~SWriteLock() { lock.EndWrite(); }

private:
  SReadWriteMutex& lock;
};

}  // namespace Tools
