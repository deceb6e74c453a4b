#include "velklib/ThreadPool.h"
#include "velklib/PoolIdleHook.h"
#include "velklib/PoolItems.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include "ThreadPlat.h"
#include "velklib/Admission.h"
#include "velklib/Config.h"
#include "velklib/Exception.h"
#include "velklib/MemoryDump.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

// Process-wide state of the pool: the handle count and the one manager.
SMutex& HandleMutex() {
  static SMutex* mutex = new SMutex();  // outlives every handle, also those of static objects
  return *mutex;
}
int g_handleCount = 0;
std::atomic<SThreadPool::SManagerThread*> g_manager{nullptr};
std::atomic<unsigned> g_poolModule{0};
std::atomic<bool> g_manualDispatch{false};
std::atomic<void (*)()> g_idleHook{nullptr};
std::atomic<uint64_t> g_itemsQueued{0};
// Items waiting for a worker (queued or parked), read without the manager's lock.
std::atomic<int> g_waitingItems{0};

// Items queued by a worker while it runs an item are parked for the workers that finish next (the
// queuing one among them) instead of waking an idle worker: the idle one would mostly wait for the
// queuing worker's locks, and the two switches of waking it cost more than the item. So that a worker
// whose item blocks does not hold up what it parked, the manager looks in every kParkedLookMs while
// items are parked and hands out those it already saw at its last look. All of it under the manager's
// lock; there is one manager at a time.
struct ParkedItems {
  struct Entry {
    SThreadPool::SWorkItem* item;
    uint64_t number;  // parked as the number-th item
  };
  std::deque<Entry> items;
  bool watched = false;  // the manager looks in on a timed wait
  uint64_t parks = 0;    // items parked so far
  uint64_t parksSeen = 0;  // the count at the manager's last look
};
// Never destroyed: a pool owned by a static object (a test's environment) shuts down after this
// file's statics are gone.
ParkedItems& g_parked = *new ParkedItems();
constexpr int kParkedLookMs = 2;

// The worker running on this thread, if it is one.
thread_local SThreadPool::SWorkerThread* t_worker = nullptr;

constexpr int kUnlimitedWorkers = 0x3FFFFFFF;
constexpr int kUnlimited = 0x7FFFFFFF;
constexpr int kDefaultCheckInterval = 900000;

unsigned PoolModule() {
  unsigned module = g_poolModule.load(std::memory_order_relaxed);
  if (module == 0) {
    module = TraceRegisterModule("ThrdPool  ", TraceError);
    if (module != 0) g_poolModule.store(module, std::memory_order_relaxed);
  }
  return module;
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                               std::free);
  return (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
}

std::string StartTimeText(int64_t wallMs) {
  return STime::FromSeconds(wallMs / 1000).Format("yyyy/MM/dd hh:mm:ss ");
}

std::string WindowText(int from, int to) {
  return std::to_string(from / 60) + ":" + std::to_string(from % 60) + "-" + std::to_string(to / 60) + ":" +
         std::to_string(to % 60);
}

using SCounterRef = SThreadPool::SCounterRef;

SCounterRef Wide(long* counter) { return SCounterRef{counter, nullptr}; }
SCounterRef Narrow(uint32_t* counter) { return SCounterRef{nullptr, counter}; }

// Runs one item's notifier; exceptions are traced and end nothing.
void RunItem(SThreadPool::SWorkItem& item, const void* worker) {
  static const char* const kName = "SThreadPool::SWorkerThread::Main";
  try {
    item.notifier.Notify(0, static_cast<int>(reinterpret_cast<intptr_t>(item.context)));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const SAccessViolation& e) {
    VK_TRACE(TraceFatal, PoolModule(), worker, 0, kName,
             "() ###### thread function threw " << e.GetDescription() << "######\n"
                 << (e.GetAccessKind() == SAccessViolation::Write ? " read/write" : " read") << "access to: "
                 << PointerText(e.GetAccessAddress()) << '\n'
                 << "thrown from: " << PointerText(e.GetAddress()) << '\n');
  } catch (const SStructuredException& e) {
    VK_TRACE(TraceFatal, PoolModule(), worker, 0, kName,
             "() ###### thread function threw " << e.GetDescription() << "######\n"
                 << "thrown from " << PointerText(e.GetAddress()) << '\n');
  } catch (const std::exception& e) {
    unsigned module = PoolModule();
    if (TraceTest(TraceFatal, module)) {
      if (std::ostream* s = TraceBeginLine(TraceFatal, module, nullptr, 0)) {
        *s << "00000000 00000000 " << "###### thread function threw " << TypeName(typeid(e)) << " ######\n"
           << "info:        " << e.what() << '\n';
        s->flush();
        TraceEndLine();
      }
    }
  } catch (...) {
    VK_TRACE(TraceError, PoolModule(), worker, 0, kName,
             "() ###### SThreadPool::SWorkerThread::Main() threw an exception ######");
  }
}

}  // namespace

namespace {

// Under the manager's lock: takes the oldest waiting item, queued or parked.
bool TakeOldest(std::deque<SThreadPool::SWorkItem*>& queue, SThreadPool::SCounterRef& queuedCounter,
                SThreadPool::SWorkItem*& item) {
  const bool parked = !g_parked.items.empty() &&
                      (queue.empty() || g_parked.items.front().item->queuedAt <= queue.front()->queuedAt);
  if (parked) {
    item = g_parked.items.front().item;
    g_parked.items.pop_front();
  } else if (!queue.empty()) {
    item = queue.front();
    queue.pop_front();
  } else {
    return false;
  }
  queuedCounter.Add(-1);
  g_waitingItems.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// Under the manager's lock: the items that were parked at the last look already go to the front of
// the queue, oldest first, for idle or new workers. Whether the manager keeps looking in: until a
// whole interval went by without an item parked and none is left.
bool LookAtParked(std::deque<SThreadPool::SWorkItem*>& queue) {
  if (!g_parked.watched) return false;
  size_t stale = 0;
  while (stale < g_parked.items.size() && g_parked.items[stale].number <= g_parked.parksSeen) ++stale;
  for (size_t i = stale; i-- > 0;) queue.push_front(g_parked.items[i].item);
  g_parked.items.erase(g_parked.items.begin(), g_parked.items.begin() + static_cast<long>(stale));
  if (g_parked.items.empty() && g_parked.parks == g_parked.parksSeen) g_parked.watched = false;
  g_parked.parksSeen = g_parked.parks;
  return g_parked.watched;
}

}  // namespace

// --- handle ------------------------------------------------------------------------------------------

SThreadPool::SThreadPool(int /*reserved*/, int minThreads) : minThreads(minThreads) {
  SWaitAndSignal guard(HandleMutex());
  ++g_handleCount;
  PoolModule();
  if (!g_manager.load()) {
    auto* manager = new SManagerThread(minThreads);
    g_manager.store(manager);
    static_cast<SThread*>(manager)->Resume();
  }
}

SThreadPool::~SThreadPool() {
  SManagerThread* last = nullptr;
  {
    SWaitAndSignal guard(HandleMutex());
    if (--g_handleCount <= 0) {
      g_handleCount = 0;
      last = g_manager.exchange(nullptr);
    }
  }
  // Outside the handle mutex: a work item that still runs may create or drop handles itself.
  delete last;
}

bool SThreadPool::QueueWorkItem(const SNotifier& notifier, void* context, int flags) {
  SManagerThread* manager = g_manager.load(std::memory_order_acquire);
  if (!manager) return false;
  auto* item = new SWorkItem(notifier, context, flags);
  if (manager->Enqueue(item) != 0) {
    delete item;
    return false;
  }
  g_itemsQueued.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int PoolItemsWaiting() {
  // Items held for RunQueuedItems wait for their test, not for a worker.
  if (g_manualDispatch.load()) return 0;
  return std::max(0, g_waitingItems.load(std::memory_order_relaxed));
}

uint64_t PoolItemsQueued() { return g_itemsQueued.load(std::memory_order_relaxed); }

void SetPoolIdleHook(void (*hook)()) { g_idleHook.store(hook, std::memory_order_release); }

int SThreadPool::GetUsagePercent() {
  SWaitAndSignal guard(HandleMutex());
  SManagerThread* manager = g_manager.load();
  if (!manager) return 100;
  int busy = manager->busyCount.load();
  int dead = manager->deadMirror.load();
  if (busy < dead) return 0;
  int max = manager->maxConfiguredMirror.load();
  if (max <= 0) return 0;
  return static_cast<int>(static_cast<int64_t>(busy - dead) * 100 / max);
}

void SThreadPool::SCounterRef::Add(long delta) {
  if (wide) std::atomic_ref<long>(*wide).fetch_add(delta);
  if (narrow) std::atomic_ref<uint32_t>(*narrow).fetch_add(static_cast<uint32_t>(delta));
}

void SThreadPool::SCounterRef::Set(long value) {
  if (wide) std::atomic_ref<long>(*wide).exchange(value);
  if (narrow) std::atomic_ref<uint32_t>(*narrow).exchange(static_cast<uint32_t>(value));
}

void SThreadPool::AttachCounters(const SCounterRef& queued, const SCounterRef& max, const SCounterRef& used) {
  SWaitAndSignal guard(HandleMutex());
  SManagerThread* manager = g_manager.load();
  if (!manager) return;
  SWaitAndSignal poolGuard(manager->lock);
  manager->queuedCounter = queued;
  manager->maxCounter = max;
  manager->usedCounter = used;
  manager->queuedCounter.Set(static_cast<long>(manager->queue.size()));
  manager->UpdateCounters();
}

void SThreadPool::SetPerformanceCounters(long* queued, long* max, long* used) {
  AttachCounters(Wide(queued), Wide(max), Wide(used));
}

void SThreadPool::SetPerformanceCounters32(uint32_t* queued, uint32_t* max, uint32_t* used) {
  AttachCounters(Narrow(queued), Narrow(max), Narrow(used));
}

void SetThreadPoolCounters32(uint32_t* queued, uint32_t* max, uint32_t* used) {
  SThreadPool::SetPerformanceCounters32(queued, max, used);
}

void SetThreadPoolCounters(long* queued, long* max, long* used) {
  SThreadPool::SetPerformanceCounters(queued, max, used);
}

SThreadPool::Snapshot SThreadPool::GetSnapshot() {
  Snapshot s;
  SWaitAndSignal guard(HandleMutex());
  SManagerThread* m = g_manager.load();
  if (!m) return s;
  SWaitAndSignal poolGuard(m->lock);
  s.exists = true;
  s.numThreads = m->numThreads;
  s.idleWorkers = static_cast<int>(m->idleWorkers.size());
  s.busyWorkers = m->busyWorkers;
  s.queuedItems = static_cast<int>(m->queue.size() + g_parked.items.size());
  s.minThreads = m->minThreads;
  s.maxThreads = m->maxThreads;
  s.maxConfigured = m->maxConfigured;
  s.deadCount = m->deadCount;
  s.maxDead = m->maxDead;
  s.idleTimeout = m->idleTimeout;
  s.deadTimeout = m->deadTimeout;
  s.deadCheckInterval = m->deadCheckInterval;
  s.restartFrom = m->restartFrom;
  s.restartTo = m->restartTo;
  return s;
}

void SThreadPool::SetManualDispatch(bool manual) {
  g_manualDispatch.store(manual);
  if (!manual) {
    SWaitAndSignal guard(HandleMutex());
    if (SManagerThread* manager = g_manager.load()) manager->workAvailable.Signal();
  }
}

int SThreadPool::RunQueuedItems(int maxItems) {
  int count = 0;
  while (count < maxItems) {
    SManagerThread* manager = g_manager.load(std::memory_order_acquire);
    if (!manager) break;
    SWorkItem* item = nullptr;
    if (!manager->TakeQueued(item) || !item) break;
    RunItem(*item, nullptr);
    delete item;
    ++count;
  }
  return count;
}

bool SThreadPool::IsInRestartWindow(int now, int from, int to) {
  if (to < from) {
    to += 1440;
    if (now < from) now += 1440;
  }
  return from < now && now < to;
}

// --- work item -------------------------------------------------------------------------------------

SThreadPool::SWorkItem::SWorkItem(const SNotifier& notifier, void* context, int flags)
    : notifier(notifier), context(context), flags(flags), queuedAt(STimeInterval::Now()) {}

// --- worker ----------------------------------------------------------------------------------------

SThreadPool::SWorkerThread::SWorkerThread(SManagerThread* manager)
    : SThread(4096, OwnerDeletes, PriorityNormal), manager(manager) {}

SThreadPool::SWorkerThread::~SWorkerThread() {
  stop.store(true);
  // A worker that never got an item still waits at its start gate.
  if (!started) {
    started = true;
    Resume();
  }
  wakeUp.Signal();
  WaitForTermination();
  delete item;
  item = nullptr;
}

bool SThreadPool::OnWorkerThread() { return t_worker != nullptr; }

void SThreadPool::SWorkerThread::Main() {
  // The thread may run other bodies after this one (parked threads are reused).
  struct Mark {
    explicit Mark(SWorkerThread* worker) { t_worker = worker; }
    ~Mark() { t_worker = nullptr; }
  } mark(this);
  while (!stop.load()) {
    if (SWorkItem* current = item) {
      const STimeInterval now = STimeInterval::Now();
      STimeInterval elapsed = now - current->queuedAt;
      SAdmission::Process().NoteQueueDelay(now.GetMilliseconds(), elapsed.GetMilliseconds());
      unsigned module = PoolModule();
      bool write = elapsed > 100 ? TraceTest(TraceInfo2, module) : TraceTest(TraceDebug, module);
      if (write) {
        if (std::ostream* s = TraceBeginLine(TraceInfo2, module, nullptr, 0)) {
          TraceFuncHeader(*s, this, 0, "SThreadPool::SWorkerThread::Main")
              << "() **** " << elapsed.GetMilliseconds() << "ms elapsed since queueing\n";
          s->flush();
          TraceEndLine();
        }
      }
      itemStartClock.store(STimeInterval::Now().GetMilliseconds());
      itemStartTime = GetWallClockMs();
      RunItem(*current, this);
      // The priority as last set through this thread object: an item changes it through the object
      // (the process's thread map finds it), so the kernel is asked only when none was ever known.
      const int nice = handle ? handle->nice.load(std::memory_order_relaxed) : Plat::kNiceUnknown;
      if (nice == Plat::kNiceUnknown ? GetPriority() != PriorityNormal : nice != NiceOfIndex(PriorityNormal))
        SetPriority(PriorityNormal);
    }
    delete item;
    item = nullptr;
    if (void (*hook)() = g_idleHook.load(std::memory_order_acquire)) hook();
    // Either idle now, or handed the oldest waiting item and woken already.
    manager->OnWThTerm(this);
    wakeUp.Wait();
  }
}

// --- manager -------------------------------------------------------------------------------------------

SThreadPool::SManagerThread::SManagerThread(int minThreads)
    : SThread(4096, OwnerDeletes, PriorityNormal), STimer(), minThreads(minThreads) {
  // The pool's own timer only sets flags: it runs on the housekeeping thread, since a pool whose
  // workers are all blocked could never run it and so never find its dead workers.
  SetUseThreadPool(false);
  lastDeadCheck = STimeInterval::Now();
  ReadRegistryKeys();
  static const char* const kName = "SThreadPool::SMgrThr::SMgrThr";
  const void* self = static_cast<SThread*>(this);
  VK_TRACE(TraceInfo, PoolModule(), self, 0, kName, "MinThreads=" << minThreads << " MaxThreads=" << maxThreads);
  VK_TRACE(TraceInfo, PoolModule(), self, 0, kName, "MaxDeadThreads=" << maxDead);
  VK_TRACE(TraceInfo, PoolModule(), self, 0, kName, "IdleWorkerThreadTimeout=" << idleTimeout);
  VK_TRACE(TraceInfo, PoolModule(), self, 0, kName, "DeadThreadTimeout=" << deadTimeout);
  VK_TRACE(TraceInfo, PoolModule(), self, 0, kName, "DeadThreadsCheckInterval=" << deadCheckInterval);
  VK_TRACE(TraceInfo, PoolModule(), self, 0, kName,
           "DeadWorkerThreadsRestartTime=" << WindowText(restartFrom, restartTo));
  // Armed here rather than in Main: the pool must keep time from its creation, not from whenever its
  // thread first gets scheduled. Fire only sets flags, so it may come before Main runs.
  StartPeriodic(STimeInterval(idleTimeout));
}

SThreadPool::SManagerThread::~SManagerThread() {
  shuttingDown.store(true);
  Stop(true);
  // The workers are taken out under the lock but deleted outside it: a worker that finished its item
  // just before the shut-down began waits for this lock in OnWThTerm, and deleting it waits for it.
  std::vector<SWorkerThread*> all;
  {
    SWaitAndSignal guard(lock);
    for (SWorkItem* item : queue) delete item;
    queue.clear();
    for (const ParkedItems::Entry& entry : g_parked.items) delete entry.item;
    g_parked = ParkedItems();
    g_waitingItems.store(0);
    all.swap(workers);
    numThreads -= static_cast<int>(all.size());
    idleWorkers.clear();
    busyWorkers = 0;
    busyCount.store(0);
  }
  // A caller that picked a worker before the shut-down took the lock still wakes it.
  while (releasing.load() != 0) std::this_thread::yield();
  for (SWorkerThread* worker : all) delete worker;
  running.store(false);
  workAvailable.Signal();
  WaitForTermination(STimeInterval(5000));
}

bool SThreadPool::SManagerThread::Hand(SWorkerThread* worker, SWorkItem* item) {
  worker->item = item;
  worker->busy = true;
  ++busyWorkers;
  busyCount.store(busyWorkers);
  UpdateCounters();
  // Until the worker starts the item itself, the item counts from its hand-over.
  worker->itemStartClock.store(STimeInterval::Now().GetMilliseconds());
  worker->itemStartTime = GetWallClockMs();
  const bool start = !worker->started;
  worker->started = true;
  releasing.fetch_add(1);
  return start;
}

void SThreadPool::SManagerThread::Release(SWorkerThread* worker, bool start) {
  if (start)
    worker->Resume();
  else
    worker->wakeUp.Signal();
  releasing.fetch_sub(1);
}

int SThreadPool::SManagerThread::Enqueue(SWorkItem* item) {
  if (!item || shuttingDown.load()) return -1;
  // An idle worker takes the item straight from the caller when nothing waits before it: the hop
  // through the manager thread costs two thread switches an item.
  SWorkerThread* worker = nullptr;
  bool start = false;
  bool wakeManager = true;
  {
    SWaitAndSignal guard(lock);
    const bool dispatch = !g_manualDispatch.load() && !shuttingDown.load();
    if (dispatch && t_worker && t_worker->manager == this && t_worker->busy) {
      g_parked.items.push_back({item, ++g_parked.parks});
      queuedCounter.Add(1);
      g_waitingItems.fetch_add(1, std::memory_order_relaxed);
      // The manager is woken only to start looking in.
      wakeManager = !g_parked.watched;
      g_parked.watched = true;
    } else if (dispatch && queue.empty() && !idleWorkers.empty()) {
      worker = idleWorkers.front();
      idleWorkers.pop_front();
      idleLowWater = std::min(idleLowWater, idleWorkers.size());
      start = Hand(worker, item);
    } else {
      queue.push_back(item);
      queuedCounter.Add(1);
      g_waitingItems.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (worker)
    Release(worker, start);
  else if (wakeManager)
    workAvailable.Signal();
  return 0;
}

bool SThreadPool::SManagerThread::TakeQueued(SWorkItem*& item) {
  SWaitAndSignal guard(lock);
  item = nullptr;
  return TakeOldest(queue, queuedCounter, item);
}

void SThreadPool::SManagerThread::UpdateCounters() {
  usedCounter.Set(std::max(busyCount.load() - deadCount, 0));
  maxCounter.Set(maxConfigured);
}

void SThreadPool::SManagerThread::Fire() {
  if (shuttingDown.load()) return;
  idleTick.store(true);
  // Whether the dead-thread check is due is for the manager thread to tell: the time of the last
  // check and the interval are its own.
  deadCheckDue.store(true);
  workAvailable.Signal();
}

void SThreadPool::SManagerThread::Main() {
  static const char* const kName = "SThreadPool::SMgrThread::Main";
  const void* self = static_cast<SThread*>(this);
  bool watching = false;
  while (running.load()) {
    if (watching)
      workAvailable.Wait(STimeInterval(kParkedLookMs));
    else
      workAvailable.Wait();
    if (!running.load()) break;
    {
      SWaitAndSignal guard(lock);
      watching = LookAtParked(queue);
    }
    std::vector<SWorkerThread*> retired;
    SWorkerThread* unused = nullptr;

    // Dispatch, first in first out; the lock is let go for every hand-over.
    while (!g_manualDispatch.load() && !shuttingDown.load()) {
      SWorkerThread* worker = nullptr;
      bool start = false;
      {
        SWaitAndSignal guard(lock);
        if (queue.empty() || shuttingDown.load()) break;
        if (!idleWorkers.empty()) {
          worker = idleWorkers.front();
          idleWorkers.pop_front();
          idleLowWater = std::min(idleLowWater, idleWorkers.size());
          VK_TRACE(TraceInfo3, PoolModule(), self, 0, kName,
                   "() using idle worker thread " << worker->GetThreadId() << ". num idle now: " << idleWorkers.size()
                                                   << ", num used now: " << busyWorkers);
        } else if (numThreads < maxThreads) {
          // The thread is made outside the lock: making one takes a while on a busy machine, and every
          // worker that finishes an item and every new item need the lock meanwhile (a finishing worker
          // still counts as busy for the callers' overload guards until it has it). The slot is taken
          // first, so the maximum holds.
          ++numThreads;
        } else {
          VK_TRACE(TraceInfo3, PoolModule(), self, 0, kName,
                   "() Reached max number of worker threads. NumThreads: " << numThreads
                                                                          << ". MaxThreads: " << maxThreads);
          break;
        }
        if (worker) {
          SWorkItem* item = queue.front();
          queue.pop_front();
          queuedCounter.Add(-1);
          g_waitingItems.fetch_sub(1, std::memory_order_relaxed);
          start = Hand(worker, item);
        }
      }
      if (!worker) {
        worker = new SWorkerThread(this);
        SWaitAndSignal guard(lock);
        if (!worker->HasThread() || shuttingDown.load()) {
          --numThreads;
          unused = worker;
          break;
        }
        workers.push_back(worker);
        VK_TRACE(TraceInfo3, PoolModule(), self, 0, kName,
                 "() New worker thread " << worker->GetThreadId() << ". NumThreads: " << numThreads);
        if (queue.empty()) {
          worker->idleSince = STimeInterval::Now().GetMilliseconds();
          idleWorkers.push_back(worker);
          continue;
        }
        SWorkItem* item = queue.front();
        queue.pop_front();
        queuedCounter.Add(-1);
        g_waitingItems.fetch_sub(1, std::memory_order_relaxed);
        start = Hand(worker, item);
      }
      Release(worker, start);
    }

    {
      SWaitAndSignal guard(lock);
      // Each tick retires the longest-idle worker, and with it every other that has had nothing to
      // do for a whole period: after a flood the pool is back to its minimum within two ticks instead
      // of one worker per tick. Idle workers are used in turn, so a trickle of items after a flood
      // keeps each of them from a whole period of rest: those the pool never needed at once (the
      // fewest idle at any moment of the period, above the minimum) go all the same.
      if (idleTick.load() && static_cast<int>(idleWorkers.size()) > minThreads) {
        idleTick.store(false);
        VK_TRACE(TraceInfo3, PoolModule(), self, 0, kName,
                 "() currently idle threads/min. idle threads: " << idleWorkers.size() << "/" << minThreads);
        const int64_t now = STimeInterval::Now().GetMilliseconds();
        const size_t floor = static_cast<size_t>(std::max(minThreads, 0));
        const size_t lowWater = std::min(idleLowWater, idleWorkers.size());
        const size_t unneeded = lowWater > floor ? lowWater - floor : 0;
        // The longest idle stand first (items go to the front one, finishing workers join the back).
        while (static_cast<int>(idleWorkers.size()) > minThreads &&
               (retired.empty() || retired.size() < unneeded || now - idleWorkers.front()->idleSince >= idleTimeout)) {
          SWorkerThread* worker = idleWorkers.front();
          idleWorkers.pop_front();
          workers.erase(std::find(workers.begin(), workers.end(), worker));
          --numThreads;
          retired.push_back(worker);
        }
        idleLowWater = idleWorkers.size();
        VK_TRACE(TraceInfo3, PoolModule(), self, 0, kName, "() delete " << retired.size() << " idle threads");
      }

      if (deadCheckDue.exchange(false) && STimeInterval::Now() - lastDeadCheck >= deadCheckInterval)
        CheckForDeadThreads();
    }
    for (SWorkerThread* worker : retired) delete worker;
    delete unused;
  }
}

void SThreadPool::SManagerThread::OnWThTerm(SWorkerThread* worker) {
  if (shuttingDown.load()) return;
  bool work = false;
  bool next = false;
  {
    SWaitAndSignal guard(lock);
    if (shuttingDown.load()) return;
    if (worker->busy) {
      if (worker->dead) {
        worker->dead = false;
        work = true;  // the manager looks at its maximum again
        VK_TRACE(TraceError, PoolModule(), static_cast<SThread*>(this), 0, "SThreadPool::SMgTh::OnWThTerm",
                 "() Thread " << std::hex << worker->GetThreadId() << std::dec << " returned back to life (started at "
                              << StartTimeText(worker->itemStartTime) << ")");
      }
      if (!g_manualDispatch.load() && TakeOldest(queue, queuedCounter, worker->item)) {
        // A worker that finishes while items wait (queued or parked) runs the oldest itself: going
        // idle, waking the manager and being woken by it would cost two thread switches. It stays busy
        // (the callers' overload guards see no dip), and the item counts from now for the dead-worker
        // check.
        worker->itemStartClock.store(STimeInterval::Now().GetMilliseconds());
        worker->itemStartTime = GetWallClockMs();
        next = true;
      } else {
        worker->busy = false;
        --busyWorkers;
        busyCount.store(busyWorkers);
        UpdateCounters();
        worker->idleSince = STimeInterval::Now().GetMilliseconds();
        idleWorkers.push_back(worker);
      }
    }
    // The manager has work only when items wait for it (manual dispatch was switched off meanwhile),
    // an idle worker is due to retire or a dead one came back.
    if (idleTick.load() && static_cast<int>(idleWorkers.size()) > minThreads) work = true;
    if (!next && !queue.empty()) work = true;
  }
  // The worker's own wake-up, set before it waits: its wait returns at once, without a system call.
  if (next) worker->wakeUp.Signal();
  if (work) workAvailable.Signal();
}

void SThreadPool::SManagerThread::TraceDead(int level, const SWorkerThread* worker) {
  VK_TRACE(level, PoolModule(), static_cast<const SThread*>(this), 0, "SThreadPool::SMgrThread::CheckForDeadThreads",
           "() Thread " << std::hex << worker->GetThreadId() << std::dec << " seems to be dead (started at "
                        << StartTimeText(worker->itemStartTime) << ")");
}

void SThreadPool::SManagerThread::CheckForDeadThreads() {
  static const char* const kName = "SThreadPool::SMgrThread::CheckForDeadThreads";
  const void* self = static_cast<SThread*>(this);
  lastDeadCheck = STimeInterval::Now();
  ReadRegistryKeys();

  int count = 0;
  int64_t now = STimeInterval::Now().GetMilliseconds();
  for (SWorkerThread* worker : workers) {
    if (!worker->busy) continue;
    if (worker->dead) {
      ++count;
      TraceDead(TraceInfo2, worker);
    } else if (now - worker->itemStartClock.load() > deadTimeout) {
      worker->dead = true;
      ++count;
      TraceDead(TraceError, worker);
    }
  }
  VK_TRACE(TraceInfo, PoolModule(), self, 0, kName, "() Number of dead threads: " << count);
  if (maxConfigured + count != maxThreads) {
    VK_TRACE(TraceWarning, PoolModule(), self, 0, kName,
             "() Adapting MaxWorkerThreads, Old: " << maxThreads << " New: " << maxConfigured + count);
    maxThreads = maxConfigured + count;
  }
  deadCount = count;
  deadMirror.store(count);
  UpdateCounters();

  if (count >= maxDead) {
    std::tm local{};
    int ms = 0;
    if (!LocalTimeOf(GetWallClockMs(), local, ms)) return;
    int nowMinutes = local.tm_hour * 60 + local.tm_min;
    if (!IsInRestartWindow(nowMinutes, restartFrom, restartTo)) return;
    for (SWorkerThread* worker : workers)
      if (worker->busy && worker->dead) TraceDead(TraceError, worker);
    VK_TRACE(TraceFatal, PoolModule(), self, 0, kName,
             "() Limit of dead worker threads reached: " << count << " >= " << maxDead);
    VK_TRACE(TraceFatal, PoolModule(), self, 0, kName, "() Preparing application to dump and restart");
    SMemoryDump::CreateDump(false, 0, nullptr);
    std::_Exit(1);
  }
}

void SThreadPool::SManagerThread::ReadRegistryKeys() {
  static const char* const kName = "SThreadPool::SMgrThread::ReadRegistryKeys";
  const void* self = static_cast<SThread*>(this);
  SConfig config(4);

  int value = config.GetNumValue("MaxWorkerThreads", 150);
  if (value <= 0) {
    if (maxConfigured != kUnlimitedWorkers)
      VK_TRACE(TraceWarning, PoolModule(), self, 0, kName,
               "() Registry key 'MaxWorkerThreads' (" << value << " <= 0) -> Unlimited");
    value = kUnlimitedWorkers;
  }
  if (value < minThreads) value = minThreads;
  if (value != maxConfigured) {
    VK_TRACE(TraceError, PoolModule(), self, 0, kName,
             "() Changed 'MaxWorkerThreads', Old: " << maxConfigured << " New: " << value);
    maxThreads = value + deadCount;
    maxConfigured = value;
    maxConfiguredMirror.store(value);
    UpdateCounters();
  }

  value = config.GetNumValue("IdleWorkerThreadTimeout", 30000);
  if (value != idleTimeout) {
    VK_TRACE(TraceError, PoolModule(), self, 0, kName,
             "() Changed 'iIdleWorkerThreadTimeout', Old: " << idleTimeout << " New: " << value);
    idleTimeout = value;
  }

  value = config.GetNumValue("MaxDeadWorkerThreads", 15);
  if (value <= 0) {
    if (maxDead != kUnlimited)
      VK_TRACE(TraceWarning, PoolModule(), self, 0, kName,
               "() Registry key 'MaxDeadWorkerThreads' (" << value << " <= 0) -> Unlimited");
    value = kUnlimited;
  }
  if (value != maxDead) {
    VK_TRACE(TraceError, PoolModule(), self, 0, kName,
             "() Changed 'MaxDeadWorkerThreads', Old: " << maxDead << " New: " << value);
    maxDead = value;
  }

  value = config.GetNumValue("DeadWorkerThreadTimeout", 1800000);
  if (value <= 0) {
    if (deadTimeout != kUnlimited)
      VK_TRACE(TraceWarning, PoolModule(), self, 0, kName,
               "() Registry key 'DeadWorkerThreadTimeout' (" << value << " <= 0) -> Unlimited");
    value = kUnlimited;
  }
  if (value != deadTimeout) {
    VK_TRACE(TraceError, PoolModule(), self, 0, kName,
             "() Changed 'DeadWorkerThreadTimeout', Old: " << deadTimeout << " New: " << value);
    deadTimeout = value;
  }

  value = config.GetNumValue("DeadWorkerThreadsCheckInterval", kDefaultCheckInterval);
  if (value <= 0) {
    if (deadCheckInterval != kDefaultCheckInterval)
      VK_TRACE(TraceWarning, PoolModule(), self, 0, kName,
               "() Registry key 'DeadWorkerThreadsCheckInterval' (" << value << " <= 0) -> "
                                                                     << kDefaultCheckInterval);
    value = kDefaultCheckInterval;
  }
  if (value != deadCheckInterval) {
    VK_TRACE(TraceError, PoolModule(), self, 0, kName,
             "() Changed 'DeadWorkerThreadsCheckInterval', Old: " << deadCheckInterval << " New: " << value);
    deadCheckInterval = value;
  }

  std::string text = config.GetStringWithDefault("DeadWorkerThreadsRestartTime", "3:0-5:0");
  if (text.empty()) return;
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == '-' || c == ':')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  auto number = [](const std::string& piece) { return static_cast<int>(std::strtol(piece.c_str(), nullptr, 10)); };
  bool valid = pieces.size() >= 4;
  int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
  if (valid) {
    h1 = number(pieces[0]);
    m1 = number(pieces[1]);
    h2 = number(pieces[2]);
    m2 = number(pieces[3]);
    valid = h1 >= 0 && h1 <= 23 && m1 >= 0 && m1 <= 59 && h2 >= 0 && h2 <= 23 && m2 >= 0 && m2 <= 59;
  }
  if (!valid) {
    VK_TRACE(TraceWarning, PoolModule(), self, 0, kName,
             "() Invalid Registry key 'DeadWorkerThreadsRestartTime' (\"" << text << "\") -> Using "
                                                                          << "3:0-5:0");
    restartFrom = 180;
    restartTo = 300;
    return;
  }
  int from = h1 * 60 + m1;
  int to = h2 * 60 + m2;
  if (from != restartFrom || to != restartTo) {
    VK_TRACE(TraceError, PoolModule(), self, 0, kName,
             "() Changed 'DeadWorkerThreadsRestartTime', Old: " << WindowText(restartFrom, restartTo)
                                                                << " New: " << WindowText(from, to));
    restartFrom = from;
    restartTo = to;
  }
}

}  // namespace Tools
