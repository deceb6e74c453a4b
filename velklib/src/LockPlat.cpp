// The wait objects behind the lock classes: semaphores, recursive robust mutexes and auto-reset
// events, with a process-local registry of named objects.
#include "LockPlat.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <sched.h>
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

// A plain (non-recursive) mutex and a condition variable on the monotonic clock: the inner state of
// semaphores and events.
struct Monitor {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  Monitor() {
    pthread_mutex_init(&lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~Monitor() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&lock);
  }
  // Waits until `ready()` holds or the time is up; called with `lock` held. False on time-out.
  template <class Ready>
  bool WaitUntil(uint32_t milliseconds, Ready ready) {
    if (milliseconds == Infinite) {
      while (!ready()) pthread_cond_wait(&cond, &lock);
      return true;
    }
    timespec at = DeadlineAfter(milliseconds);
    while (!ready()) {
      if (pthread_cond_timedwait(&cond, &lock, &at) == ETIMEDOUT) return ready();
    }
    return true;
  }
};

class SemaphoreObject final : public WaitObject {
public:
  SemaphoreObject(unsigned initial, unsigned maximum)
      : WaitObject(Kind::Semaphore), count(initial < maximum ? initial : maximum), maximum(maximum) {}

  WaitResult Wait(uint32_t milliseconds) override {
    pthread_mutex_lock(&m.lock);
    bool got = m.WaitUntil(milliseconds, [this] { return count > 0; });
    if (got) --count;
    pthread_mutex_unlock(&m.lock);
    return got ? WaitResult::Acquired : WaitResult::Timeout;
  }

  bool Release() override {
    pthread_mutex_lock(&m.lock);
    bool ok = count < maximum;
    if (ok) {
      ++count;
      pthread_cond_signal(&m.cond);
    }
    pthread_mutex_unlock(&m.lock);
    return ok;
  }

private:
  Monitor m;
  unsigned count;
  unsigned maximum;
};

class EventObject final : public WaitObject {
public:
  EventObject() : WaitObject(Kind::Event) {}

  WaitResult Wait(uint32_t milliseconds) override {
    pthread_mutex_lock(&m.lock);
    ++waiters;
    bool got = m.WaitUntil(milliseconds, [this] { return signalled; });
    --waiters;
    if (got) signalled = false;  // auto-reset: one wait consumes one signal
    pthread_mutex_unlock(&m.lock);
    return got ? WaitResult::Acquired : WaitResult::Timeout;
  }

  bool Release() override {
    pthread_mutex_lock(&m.lock);
    signalled = true;
    pthread_cond_signal(&m.cond);
    pthread_mutex_unlock(&m.lock);
    return true;
  }

  bool Reset() override {
    pthread_mutex_lock(&m.lock);
    signalled = false;
    pthread_mutex_unlock(&m.lock);
    return true;
  }

  bool HasWaiters() override {
    pthread_mutex_lock(&m.lock);
    bool any = waiters > 0;
    pthread_mutex_unlock(&m.lock);
    return any;
  }

private:
  Monitor m;
  bool signalled = false;
  unsigned waiters = 0;
};

class MutexObject final : public WaitObject {
public:
  MutexObject() : WaitObject(Kind::Mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~MutexObject() override { pthread_mutex_destroy(&mutex); }

  WaitResult Wait(uint32_t milliseconds) override {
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
  bool Release() override { return pthread_mutex_unlock(&mutex) == 0; }

private:
  pthread_mutex_t mutex;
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
  object->name = name;
  registry.byName.emplace(object->name, object);
  return object;
}

void Close(WaitObject* handle) {
  if (!IsRealHandle(handle)) return;
  if (handle->name.empty()) {
    if (handle->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
    return;
  }
  // Named: the last close and the removal from the registry happen together, so that a concurrent
  // Create never picks up an object that is being deleted.
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (handle->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    registry.byName.erase(handle->name);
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

void YieldProcessor() {
  sched_yield();
}

}  // namespace Tools::Plat
