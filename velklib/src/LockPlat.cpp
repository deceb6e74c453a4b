// The wait objects behind the lock classes: semaphores, recursive robust mutexes and auto-reset
// events, with a process-local registry of named objects.
#include "LockPlat.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Tools::Plat {

namespace {

timespec DeadlineAfter(uint32_t milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = static_cast<long long>(now.tv_nsec) + static_cast<long long>(milliseconds % 1000) * 1000000LL;
  timespec at{};
  at.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(ns / 1000000000LL);
  at.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return at;
}

// A semaphore's or event's state in one 64-bit word: the low half is its count (an event's: signalled
// or not), the high half the number of threads asleep on it, and the threads sleep on the low half.
// A release is one atomic change of the word, which also tells it whether anybody sleeps, and then at
// most the system call that wakes one: nothing of the object is read after the change, so a waiter
// may destroy the object as soon as it returns. A call holds dozens of these (every timer has one),
// so they carry no mutex and condition of their own. This is a view of a word its owner keeps.
class WaitWord {
public:
  explicit WaitWord(std::atomic<uint64_t>& word) : word(word) {}

  static constexpr uint64_t kSleeper = uint64_t{1} << 32;
  static uint32_t Value(uint64_t w) { return static_cast<uint32_t>(w); }
  static bool HasSleepers(uint64_t w) { return (w >> 32) != 0; }

  std::atomic<uint64_t>& word;

  // Takes one unit with `take` (true when it did), sleeping between tries while the value is 0.
  template <class Take>
  bool Wait(uint32_t milliseconds, Take take) {
    if (take()) return true;
    if (milliseconds == 0) return false;
    timespec at{};
    const bool limited = milliseconds != Infinite;
    if (limited) at = DeadlineAfter(milliseconds);
    for (;;) {
      // Counted before the look at the value: a release after the look sees the sleeper and wakes it.
      if (Value(word.fetch_add(kSleeper)) == 0)
        ::syscall(SYS_futex, Low(), FUTEX_WAIT_BITSET_PRIVATE, 0u, limited ? &at : nullptr, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
      word.fetch_sub(kSleeper);
      if (take()) return true;
      if (limited && Passed(at)) return false;
    }
  }

  // After a release that found sleepers in `before`: wakes one.
  void WakeOne(uint64_t before) {
    if (HasSleepers(before)) ::syscall(SYS_futex, Low(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // A semaphore's unit: taken when the count is above 0.
  bool TakeUnit() {
    uint64_t w = word.load();
    while (Value(w) > 0)
      if (word.compare_exchange_weak(w, w - 1)) return true;
    return false;
  }

  // A semaphore's unit back; false at the maximum.
  bool ReleaseUnit(uint32_t maximum) {
    uint64_t w = word.load();
    do {
      if (Value(w) >= maximum) return false;
    } while (!word.compare_exchange_weak(w, w + 1));
    WakeOne(w);
    return true;
  }

private:
  uint32_t* Low() { return reinterpret_cast<uint32_t*>(&word) + (std::endian::native == std::endian::little ? 0 : 1); }

  static bool Passed(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
  }
};

class SemaphoreObject final : public WaitObject {
public:
  SemaphoreObject(unsigned initial, unsigned maximum)
      : WaitObject(Kind::Semaphore), word(initial < maximum ? initial : maximum), maximum(maximum) {}

  WaitResult Wait(uint32_t milliseconds) override {
    WaitWord state(word);
    return state.Wait(milliseconds, [&state] { return state.TakeUnit(); }) ? WaitResult::Acquired
                                                                           : WaitResult::Timeout;
  }

  bool Release() override { return WaitWord(word).ReleaseUnit(maximum); }

private:
  std::atomic<uint64_t> word;
  const uint32_t maximum;
};

class EventObject final : public WaitObject {
public:
  EventObject() : WaitObject(Kind::Event), word(0) {}

  WaitResult Wait(uint32_t milliseconds) override {
    // Auto-reset: one wait consumes one signal.
    WaitWord state(word);
    auto take = [this] {
      uint64_t w = word.load();
      while (WaitWord::Value(w) != 0)
        if (word.compare_exchange_weak(w, w & ~uint64_t{1})) return true;
      return false;
    };
    return state.Wait(milliseconds, take) ? WaitResult::Acquired : WaitResult::Timeout;
  }

  bool Release() override {
    WaitWord(word).WakeOne(word.fetch_or(1));
    return true;
  }

  bool Reset() override {
    word.fetch_and(~uint64_t{1});
    return true;
  }

  bool HasWaiters() override { return WaitWord::HasSleepers(word.load()); }

private:
  std::atomic<uint64_t> word;
};

pthread_mutex_t& Native(LocalMutex& mutex) {
  return *reinterpret_cast<pthread_mutex_t*>(mutex.storage);
}

class MutexObject final : public WaitObject {
public:
  MutexObject() : WaitObject(Kind::Mutex) { InitLocalMutex(mutex); }
  ~MutexObject() override { DestroyLocalMutex(mutex); }

  WaitResult Wait(uint32_t milliseconds) override { return WaitForLocalMutex(mutex, milliseconds); }
  bool Release() override { return ReleaseLocalMutex(mutex); }

private:
  LocalMutex mutex;
};

struct Registry {
  std::mutex lock;
  std::map<std::string, WaitObject*> byName;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives every static lock object
  return *registry;
}

WaitObject* Make(WaitObject::Kind kind, unsigned initial, unsigned maximum) {
  switch (kind) {
    case WaitObject::Kind::Semaphore: return new SemaphoreObject(initial, maximum);
    case WaitObject::Kind::Mutex: return new MutexObject;
    case WaitObject::Kind::Event: return new EventObject;
  }
  return nullptr;
}

}  // namespace

WaitObject* PseudoHandle() {
  return reinterpret_cast<WaitObject*>(static_cast<intptr_t>(-1));
}

bool IsRealHandle(WaitObject* handle) {
  return handle != nullptr && handle != PseudoHandle();
}

WaitObject* Create(WaitObject::Kind kind, const char* name, unsigned initial, unsigned maximum) {
  if (kind == WaitObject::Kind::Semaphore && maximum == 0) return nullptr;
  if (name == nullptr || *name == '\0') return Make(kind, initial, maximum);
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = registry.byName.find(name);
  if (it != registry.byName.end()) {
    // One name space for every kind: a name taken by another kind of object cannot be created.
    if (it->second->kind != kind) return nullptr;
    it->second->refs.fetch_add(1, std::memory_order_relaxed);
    return it->second;
  }
  WaitObject* object = Make(kind, initial, maximum);
  object->name = &registry.byName.emplace(name, object).first->first;
  return object;
}

void Close(WaitObject* handle) {
  if (!IsRealHandle(handle)) return;
  if (handle->name == nullptr) {
    if (handle->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
    return;
  }
  // Named: the last close and the removal from the registry happen together, so that a concurrent
  // Create never picks up an object that is being deleted.
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (handle->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    registry.byName.erase(*handle->name);
    delete handle;
  }
}

WaitResult WaitFor(WaitObject* handle, uint32_t milliseconds) {
  if (handle == nullptr) return WaitResult::Failed;
  if (handle == PseudoHandle()) {
    // Never signalled.
    if (milliseconds == Infinite) {
      for (;;) pause();
    }
    if (milliseconds > 0) {
      timespec at = DeadlineAfter(milliseconds);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    return WaitResult::Timeout;
  }
  return handle->Wait(milliseconds);
}

bool ReleaseObject(WaitObject* handle) {
  return IsRealHandle(handle) && handle->Release();
}

bool ResetObject(WaitObject* handle) {
  return IsRealHandle(handle) && handle->Reset();
}

bool ObjectHasWaiters(WaitObject* handle) {
  return IsRealHandle(handle) && handle->HasWaiters();
}

bool WordSemaphoreWait(std::atomic<uint64_t>& word, uint32_t milliseconds) {
  WaitWord state(word);
  return state.Wait(milliseconds, [&state] { return state.TakeUnit(); });
}

bool WordSemaphoreRelease(std::atomic<uint64_t>& word, uint32_t maximum) {
  return WaitWord(word).ReleaseUnit(maximum);
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(LocalMutex) && alignof(pthread_mutex_t) <= alignof(LocalMutex),
              "LocalMutex must hold a pthread mutex");

void InitLocalMutex(LocalMutex& mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&Native(mutex), &attr);
  pthread_mutexattr_destroy(&attr);
}

void DestroyLocalMutex(LocalMutex& mutex) {
  pthread_mutex_destroy(&Native(mutex));
}

WaitResult WaitForLocalMutex(LocalMutex& local, uint32_t milliseconds) {
  pthread_mutex_t& mutex = Native(local);
  int rc;
  if (milliseconds == 0) {
    rc = pthread_mutex_trylock(&mutex);
    if (rc == EBUSY) return WaitResult::Timeout;
  } else if (milliseconds == Infinite) {
    rc = pthread_mutex_lock(&mutex);
  } else {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see pthread_mutex_clocklock take the mutex and then reports its
    // release as an unlock of an unlocked mutex; its build waits on the wall clock instead.
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += milliseconds / 1000;
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_timedlock(&mutex, &at);
#else
    timespec at = DeadlineAfter(milliseconds);
    rc = pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &at);
#endif
    if (rc == ETIMEDOUT) return WaitResult::Timeout;
  }
  if (rc == 0) return WaitResult::Acquired;
  if (rc == EOWNERDEAD) {
    // The owner thread ended while holding it: the waiter takes it over.
    pthread_mutex_consistent(&mutex);
    return WaitResult::Abandoned;
  }
  return WaitResult::Failed;
}

// EPERM for a thread that does not own the mutex: refused, nothing changes.
bool ReleaseLocalMutex(LocalMutex& mutex) {
  return pthread_mutex_unlock(&Native(mutex)) == 0;
}

void YieldProcessor() {
  sched_yield();
}

}  // namespace Tools::Plat
