// The process-wide thread pool. Components hold a cheap handle and queue work items (a notifier and a
// context). An item queued by a running item waits (milliseconds at most) for the next worker to finish;
// another goes to the longest-idle worker when nothing waits; else a manager thread hands waiting items
// to idle or new workers up to "MaxWorkerThreads", and a finishing worker takes the oldest. Idle workers
// go one per "IdleWorkerThreadTimeout" down to the minimum; a worker busy on one item longer than
// "DeadWorkerThreadTimeout" counts as dead and raises the maximum by one; with "MaxDeadWorkerThreads"
// dead workers in the window "DeadWorkerThreadsRestartTime" the process dumps memory and exits with 1.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Thread.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

namespace Tools {

class SThreadPool : public SObject {
public:
  class SWorkItem;
  class SWorkerThread;
  class SManagerThread;

  // The first handle creates the pool's manager, the last one deletes it (and with it every worker
  // and every item still queued). The first argument is not used.
  SThreadPool(int reserved = 1, int minThreads = 3);
  SThreadPool(const SThreadPool&) = delete;
  SThreadPool& operator=(const SThreadPool&) = delete;
  ~SThreadPool() override;

  // Runs `notifier` later on a worker as Notify(dummy, context). False when the pool is gone or
  // shutting down. `flags` are kept with the item and not interpreted.
  bool QueueWorkItem(const SNotifier& notifier, void* context = nullptr, int flags = 0);
  // True on a worker of the pool (an item's own thread), false on any other thread.
  static bool OnWorkerThread();

  // Busy workers (less the dead ones) in percent of "MaxWorkerThreads"; 100 without a pool.
  static int GetUsagePercent();
  // Counters kept current for a performance-counter provider; nulls detach them.
  static void SetPerformanceCounters(long* queued, long* max, long* used);
  // The same for 32-bit counters (a shared performance-counter block, whose slots are 4 bytes wide).
  static void SetPerformanceCounters32(uint32_t* queued, uint32_t* max, uint32_t* used);

  int GetMinThreads() const { return minThreads; }

  // A snapshot of the pool for diagnostics and tests.
  struct Snapshot {
    bool exists = false;
    int numThreads = 0, idleWorkers = 0, busyWorkers = 0, queuedItems = 0;
    int minThreads = 0, maxThreads = 0, maxConfigured = 0, deadCount = 0, maxDead = 0;
    int idleTimeout = 0, deadTimeout = 0, deadCheckInterval = 0, restartFrom = 0, restartTo = 0;
  };
  static Snapshot GetSnapshot();

  // Deterministic runs: while manual dispatch is on, queued items stay in the queue until
  // RunQueuedItems runs them, in order, on the calling thread. Returns how many ran.
  static void SetManualDispatch(bool manual);
  static int RunQueuedItems(int maxItems = 0x7FFFFFFF);

  // Inside the restart window? Minutes after midnight; both bounds excluded; a window whose end lies
  // before its start spans midnight.
  static bool IsInRestartWindow(int nowMinutes, int fromMinutes, int toMinutes);

  // A counter of a performance-counter provider, of either width.
  struct SCounterRef {
    long* wide = nullptr;
    uint32_t* narrow = nullptr;
    explicit operator bool() const { return wide || narrow; }
    void Add(long delta);
    void Set(long value);
  };

private:
  static void AttachCounters(const SCounterRef& queued, const SCounterRef& max, const SCounterRef& used);
  int minThreads;
};

// Other name of SThreadPool::SetPerformanceCounters.
void SetThreadPoolCounters(long* queued, long* max, long* used);
void SetThreadPoolCounters32(uint32_t* queued, uint32_t* max, uint32_t* used);

class SThreadPool::SWorkItem : public SObject {
public:
  SWorkItem(const SNotifier& notifier, void* context, int flags);

  SNotifier notifier;
  void* context;
  int flags;
  STimeInterval queuedAt;
};

class SThreadPool::SWorkerThread : public SThread {
public:
  explicit SWorkerThread(SManagerThread* manager);
  ~SWorkerThread() override;

  void Main() override;

private:
  friend class SManagerThread;
  // The item handed to the idle worker under the manager's lock; the worker runs and deletes it.
  SWorkItem* item = nullptr;
  SManagerThread* manager;
  bool started = false;  // under the manager's lock
  bool busy = false;     // under the manager's lock
  int64_t idleSince = 0;  // the clock's milliseconds when it went idle; under the manager's lock
  bool dead = false;     // under the manager's lock
  SSyncPoint wakeUp;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> itemStartTime{0};  // wall clock, for the traces
  std::atomic<int64_t> itemStartClock{0};
};

class SThreadPool::SManagerThread : public SThread, public STimer {
public:
  explicit SManagerThread(int minThreads);
  ~SManagerThread() override;

  // Appends an item; -1 for a null item or while shutting down, else 0.
  int Enqueue(SWorkItem* item);
  // A worker finished its item: on to the oldest waiting item (woken at once), or idle.
  void OnWThTerm(SWorkerThread* worker);

  void Main() override;
  void Fire() override;

private:
  friend class SThreadPool;

  void ReadRegistryKeys();
  void UpdateCounters();
  void CheckForDeadThreads();
  bool TakeQueued(SWorkItem*& item);
  void TraceDead(int level, const SWorkerThread* worker);
  // Under `lock`: gives `worker` the item and counts it busy. The worker is started or woken by
  // Release, after the lock: a wake-up under the lock would keep every other caller waiting for it.
  bool Hand(SWorkerThread* worker, SWorkItem* item);
  void Release(SWorkerThread* worker, bool start);

  // One lock for the queue and the workers: every item and every finishing worker takes it once.
  SMutex lock;
  std::deque<SWorkItem*> queue;
  SSyncPoint workAvailable;
  std::deque<SWorkerThread*> idleWorkers;
  // The fewest idle workers since the last idle tick: so many stood idle for the whole period, even
  // where each of them was used in turn meanwhile.
  size_t idleLowWater = 0;
  std::vector<SWorkerThread*> workers;  // every worker, idle or busy
  int busyWorkers = 0;
  // Workers picked under the lock and not yet started or woken: the shut-down waits for them.
  std::atomic<int> releasing{0};

  int numThreads = 0;
  int minThreads;
  int maxThreads = 150;
  int maxConfigured = 150;
  int idleTimeout = 30000;
  int deadCount = 0;
  int maxDead = 15;
  int deadTimeout = 1800000;
  int deadCheckInterval = 900000;
  int restartFrom = 180;
  int restartTo = 300;
  std::atomic<bool> running{true};
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> idleTick{false};
  std::atomic<bool> deadCheckDue{false};
  STimeInterval lastDeadCheck;
  SCounterRef queuedCounter;
  SCounterRef maxCounter;
  SCounterRef usedCounter;

  // Mirrors for GetUsagePercent, which runs without the workers' lock.
  std::atomic<int> busyCount{0};
  std::atomic<int> deadMirror{0};
  std::atomic<int> maxConfiguredMirror{150};
};

}  // namespace Tools
