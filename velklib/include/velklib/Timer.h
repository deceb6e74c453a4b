// One-shot and periodic timers. All timers of the process sit in one list ordered by expiry, owned by
// the process object; its housekeeping thread fires the due ones. A callback runs as a work item of
// the list's thread pool unless its timer asks for the housekeeping thread, and one timer's callback
// never runs twice at the same time.
#pragma once

#include <atomic>
#include <set>

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Time.h"

namespace Tools {

class SThreadPool;
class STimerList;

class STimer : public SObject {
public:
  enum State { Stopped = 0, Running = 1, Paused = 2 };

  // The interval from its parts; a timer with an interval above 0 starts at once (one-shot).
  explicit STimer(int milliseconds = 0, int seconds = 0, int minutes = 0, int hours = 0, int days = 0);
  STimer(const STimer&) = delete;
  ~STimer() override;

  // One-shot with the given interval; starts when it is above 0.
  STimer& operator=(int milliseconds);
  STimer& operator=(const STimeInterval& interval);
  void StartPeriodic(const STimeInterval& interval);

  // (Re)arms the timer with its remaining time; true when it was in the list before.
  bool Start();
  // Takes the timer out of the list; true when it was in it. With `wait`, and unless called from the
  // timer's own callback, returns only after a pending or running callback has finished.
  bool Stop(bool wait);
  void Pause();
  void Resume();
  // Other names of Pause: the remaining time is kept for Resume.
  void Suspend() { Pause(); }

  void SetNotifier(const SNotifier& notifier);
  const SNotifier& GetNotifier() const { return notifier; }

  // Callbacks normally run on the timer list's thread pool; false runs them on the housekeeping
  // thread, which must then not be held up for long.
  void SetUseThreadPool(bool use) { useThreadPool = use; }
  bool GetUseThreadPool() const { return useThreadPool; }
  // The timer deletes itself after its callback.
  void SetToBeDeleted(bool toBeDeleted) { this->toBeDeleted = toBeDeleted; }

  int GetState() const { return state.load(std::memory_order_acquire); }
  bool IsRunning() const { return GetState() == Running; }
  bool IsPeriodic() const { return periodic; }
  STimeInterval GetInterval() const { return interval; }
  STimeInterval GetRemaining() const { return remaining; }
  STimeInterval GetExpiry() const { return expiry; }

  // Runs the callback: Fire() with every exception traced, then the after-callback bookkeeping.
  virtual void OnTimeout();
  // Calls the notifier with (timer, re-armed flag).
  virtual void Fire();

private:
  friend class STimerList;
  friend struct lessthanSTimer;
  class Dispatch;

  void SetInterval(const STimeInterval& value, bool isPeriodic);
  // Under the list lock: the timer is taken for dispatch.
  void TakeForDispatch();
  void ReleaseCallback();
  // Waits until no callback of this timer is pending or running.
  void WaitForCallback();

  SNotifier notifier;
  STimeInterval interval;
  STimeInterval remaining;
  STimeInterval expiry;
  bool periodic = false;
  std::atomic<int> state{Stopped};
  SWordSemaphore callbackLock{1, 1};
  bool useThreadPool = true;
  bool toBeDeleted = false;
  std::atomic<unsigned> callbackThreadId{0};
  std::atomic<bool*> deletedFlag{nullptr};
};

struct lessthanSTimer {
  bool operator()(const STimer* a, const STimer* b) const;
};

// The process-wide ordered list of running timers.
class STimerList : public std::set<STimer*, lessthanSTimer> {
public:
  STimerList();
  STimerList(const STimerList&) = delete;
  virtual ~STimerList();

  // Fires the due timers and returns in `next` the time to wait before the next call (2147483647 ms
  // when no timer is pending).
  STimeInterval& Process(STimeInterval& next);
  // Stops every timer without waiting, empties the list and deletes the thread pool.
  void Clear();

  SMutex& GetLock() { return lock; }
  // The pool that runs callbacks; the list takes ownership.
  void SetThreadPool(SThreadPool* pool);
  SThreadPool* GetThreadPool() const { return threadPool; }

  // Deterministic runs: while set, the housekeeping thread leaves the list alone and only explicit
  // Process() calls fire timers.
  void SetManualProcessing(bool manual) { manualProcessing.store(manual); }
  bool IsManualProcessing() const { return manualProcessing.load(); }

  // The process's list, or null when there is none.
  static STimerList* Current();
  // The owner of the process's list (the process object) registers it here, with the function that
  // wakes the thread firing the timers after a timer was armed; null unregisters. Timers thus need
  // not know what owns their list.
  using Waker = void (*)();
  static void SetCurrent(STimerList* list, Waker wake);

private:
  friend class STimer;
  void Insert(STimer* timer);
  bool Remove(STimer* timer);
  // Under the lock: the time until the first timer is due, into `next`.
  void PlanNext(const STimeInterval& now, STimeInterval& next);
  // Outside the lock: runs a due timer's callback here, or queues it on `pool` when that is set.
  void RunCallback(STimer* timer, SThreadPool* pool);

  SMutex lock;
  SThreadPool* threadPool = nullptr;
  // Dispatches that took the pool and queue on it outside the lock; Clear waits for them before it
  // deletes the pool.
  std::atomic<int> queuing{0};
  std::atomic<bool> manualProcessing{false};
};

}  // namespace Tools
