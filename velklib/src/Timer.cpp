#include "velklib/Timer.h"

#include <cxxabi.h>
#include <functional>
#include <optional>
#include <unistd.h>

#include "ThreadPlat.h"
#include "velklib/Exception.h"
#include "velklib/LockGuard.h"
#include "velklib/ThreadPool.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

std::atomic<unsigned> g_timerModule{0};

unsigned TimerModule() {
  unsigned module = g_timerModule.load(std::memory_order_relaxed);
  if (module == 0) {
    module = TraceRegisterModule("Timer     ", TraceError);
    if (module != 0) g_timerModule.store(module, std::memory_order_relaxed);
  }
  return module;
}

std::atomic<STimerList*> g_currentList{nullptr};
std::atomic<STimerList::Waker> g_waker{nullptr};

void WakeHouseKeeping() {
  if (STimerList::Waker wake = g_waker.load(std::memory_order_acquire)) wake();
}

// When the firing thread's last pass over the current list will be followed by the next at the
// latest, written and read under that list's lock; 0 while unknown (every timer armed then wakes it).
int64_t g_plannedMs = 0;

// Under the list's lock, after a timer was inserted: whether the firing thread must be woken for it,
// i.e. whether it falls due before that thread's next look. A bound phone's hour-long timer, armed
// again on every registration refresh, would otherwise cost a wake-up (a system call and two thread
// switches) each time. A look that should have come already is no plan: the thread may have stopped
// looking at this list since (its processing was manual for a while) and sleeps until something
// wakes it.
bool NeedsWake(const STimerList* list, const STimer* timer) {
  if (list != g_currentList.load(std::memory_order_acquire) || list->IsManualProcessing()) return true;
  if (g_plannedMs == 0 || timer->GetExpiry().GetMilliseconds() < g_plannedMs) return true;
  return g_plannedMs <= STimeInterval::Now().GetMilliseconds();
}

}  // namespace

// The work item of one dispatch. A dispatch that is dropped before it ran (the pool refused it or
// went away with it still queued) gives the callback lock back, so that the timer can fire again
// and be destroyed.
class STimer::Dispatch : public SNotifierFunction {
public:
  explicit Dispatch(STimer* timer) : SNotifierFunction(timer) {}
  ~Dispatch() override {
    if (!ran) static_cast<STimer*>(target)->ReleaseCallback();
  }
  void Notify(int, int) override {
    ran = true;
    static_cast<STimer*>(target)->OnTimeout();
  }

private:
  bool ran = false;
};

bool lessthanSTimer::operator()(const STimer* a, const STimer* b) const {
  if (a->expiry < b->expiry) return true;
  if (b->expiry < a->expiry) return false;
  return std::less<const STimer*>()(a, b);
}

STimer::STimer(int milliseconds, int seconds, int minutes, int hours, int days)
    : interval(milliseconds, seconds, minutes, hours, days) {
  unsigned module = TimerModule();
  if (TraceTest(TraceInfo3, module)) {
    if (std::ostream* s = TraceBeginLine(TraceInfo3, module, nullptr, 0)) {
      TraceFuncHeader(*s, this, 0, "STimer::STimer") << "(";
      if (milliseconds > 0) *s << milliseconds << "msec, ";
      if (seconds > 0) *s << seconds << "sec, ";
      if (minutes > 0) *s << minutes << "min, ";
      if (hours > 0) *s << hours << "hour(s), ";
      if (days > 0) *s << days << "day(s)";
      *s << ")\n";
      s->flush();
      TraceEndLine();
    }
  }
  remaining = interval;
  periodic = false;
  if (interval > 0) Start();
}

STimer::~STimer() {
  STimerList* list = STimerList::Current();
  bool ownCallback = callbackThreadId.load() == Plat::CurrentThreadId() && deletedFlag.load() != nullptr;
  if (list) {
    SWaitAndSignal guard(list->lock);
    list->Remove(this);
  }
  if (ownCallback) {
    // Destroyed from inside its own callback: the callback returns without touching the timer.
    if (bool* flag = deletedFlag.load()) *flag = true;
  } else {
    WaitForCallback();
  }
}

void STimer::WaitForCallback() {
  // Taken and given back at once: returns when no callback is pending or running.
  SLockGuard passing(callbackLock);
}

void STimer::SetInterval(const STimeInterval& value, bool isPeriodic) {
  STimerList* list = STimerList::Current();
  std::optional<SLockGuard<SMutex>> guard;
  if (list) guard.emplace(list->lock);
  interval = value;
  remaining = value;
  periodic = isPeriodic;
}

STimer& STimer::operator=(int milliseconds) {
  VK_TRACE(TraceInfo3, TimerModule(), this, 0, "STimer::operator=", "milliseconds=" << milliseconds);
  SetInterval(STimeInterval(milliseconds), false);
  if (milliseconds > 0) Start();
  return *this;
}

STimer& STimer::operator=(const STimeInterval& value) {
  VK_TRACE(TraceInfo3, TimerModule(), this, 0, "STimer::operator=", "( " << value << " )");
  SetInterval(value, false);
  if (value > 0) Start();
  return *this;
}

void STimer::StartPeriodic(const STimeInterval& value) {
  SetInterval(value, true);
  if (value > 0) Start();
}

bool STimer::Start() {
  STimerList* list = STimerList::Current();
  if (!list) return false;
  bool was;
  bool wake;
  {
    SWaitAndSignal guard(list->lock);
    was = list->Remove(this);
    expiry = STimeInterval::Now() + remaining;
    list->Insert(this);
    wake = NeedsWake(list, this);
  }
  if (wake) WakeHouseKeeping();
  return was;
}

bool STimer::Stop(bool wait) {
  STimerList* list = STimerList::Current();
  bool was = false;
  if (list) {
    SWaitAndSignal guard(list->lock);
    was = list->Remove(this);
  }
  state.store(Stopped, std::memory_order_release);
  if (wait && callbackThreadId.load() != Plat::CurrentThreadId()) WaitForCallback();
  return was;
}

void STimer::Pause() {
  STimerList* list = STimerList::Current();
  if (!list) return;
  SWaitAndSignal guard(list->lock);
  if (state.load() != Running) return;
  remaining = expiry - STimeInterval::Now();
  list->Remove(this);
  state.store(Paused, std::memory_order_release);
}

void STimer::Resume() {
  STimerList* list = STimerList::Current();
  if (!list) return;
  bool wake;
  {
    SWaitAndSignal guard(list->lock);
    if (state.load() != Paused) return;
    expiry = STimeInterval::Now() + remaining;
    list->Insert(this);
    wake = NeedsWake(list, this);
  }
  if (wake) WakeHouseKeeping();
}

void STimer::SetNotifier(const SNotifier& value) { notifier = value; }

void STimer::Fire() {
  if (notifier) {
    int self = static_cast<int>(reinterpret_cast<uintptr_t>(this));
    notifier.Notify(self, state.load() == Running ? 1 : 0);
  }
}

// The callback lock of a dispatch that never ran: STimerList::Process took it when it handed the
// timer to the pool.
void STimer::ReleaseCallback() { callbackLock.Signal(); }

void STimer::OnTimeout() {
  bool deleted = false;
  callbackThreadId.store(Plat::CurrentThreadId());
  deletedFlag.store(&deleted);
  const void* self = this;
  try {
    Fire();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const SAccessViolation& e) {
    VK_TRACE(TraceFatal, TimerModule(), self, 0, "STimer::OnTimeout",
             "###### timeout function threw " << e.GetDescription() << "######\n"
                 << (e.GetAccessKind() == SAccessViolation::Write ? " read/write" : " read") << "access to: "
                 << PointerText(e.GetAccessAddress()) << '\n'
                 << "thrown from: " << PointerText(e.GetAddress()));
  } catch (const SStructuredException& e) {
    VK_TRACE(TraceFatal, TimerModule(), self, 0, "STimer::OnTimeout",
             "###### thread function threw " << e.GetDescription() << "######\n"
                 << "thrown from " << PointerText(e.GetAddress()));
  } catch (...) {
    unsigned module = TimerModule();
    if (TraceTest(TraceError, module)) {
      if (std::ostream* s = TraceBeginLine(TraceError, module, nullptr, 0)) {
        *s << "00000000 00000000 " << "###### timeout function threw an exception ######\n";
        s->flush();
        TraceEndLine();
      }
    }
  }
  if (deleted) {
    VK_TRACE(TraceInfo, TimerModule(), self, 0, "STimer::OnTimeout",
             "() Timer was deleted in its timeout function -> return immediately");
    return;
  }
  callbackThreadId.store(0);
  deletedFlag.store(nullptr);
  STimerList* list = STimerList::Current();
  std::optional<SLockGuard<SMutex>> guard;
  if (list) guard.emplace(list->lock);
  const bool deleteNow = toBeDeleted;
  if (deleteNow && state.load() == Running) {
    VK_TRACE(TraceError, TimerModule(), self, 0, "STimer::OnTimeout",
             "Timer must be stopped, when ToBeDeleted flag is set -> timer will be deleted");
    if (list) list->Remove(this);
  }
  // The callback lock was taken by STimerList::Process when it dispatched this timer.
  callbackLock.Signal();
  if (deleteNow) delete this;
}

// --- STimerList -----------------------------------------------------------------------------------------

STimerList::STimerList() = default;

STimerList::~STimerList() {
  SThreadPool* pool = threadPool;
  threadPool = nullptr;
  delete pool;
}

STimerList* STimerList::Current() { return g_currentList.load(std::memory_order_acquire); }

void STimerList::SetCurrent(STimerList* list, Waker wake) {
  if (list) {
    g_waker.store(wake, std::memory_order_release);
    g_currentList.store(list, std::memory_order_release);
  } else {
    g_currentList.store(nullptr, std::memory_order_release);
    g_waker.store(nullptr, std::memory_order_release);
  }
}

void STimerList::SetThreadPool(SThreadPool* pool) {
  SThreadPool* old;
  {
    SWaitAndSignal guard(lock);
    old = threadPool;
    threadPool = pool;
  }
  if (old != pool) delete old;
}

void STimerList::Insert(STimer* timer) {
  insert(timer);
  timer->state.store(STimer::Running, std::memory_order_release);
}

bool STimerList::Remove(STimer* timer) {
  bool found = erase(timer) > 0;
  timer->state.store(STimer::Stopped, std::memory_order_release);
  return found;
}

STimeInterval& STimerList::Process(STimeInterval& next) {
  SLockGuard guard(lock);
  auto it = begin();
  for (;;) {
    STimeInterval now = STimeInterval::Now();
    if (it == end() || (*it)->expiry > now) {
      PlanNext(now, next);
      return next;
    }
    STimer* timer = *it;
    VK_TRACE(TraceInfo3, TimerModule(), this, 0, "STimerList::Process",
             "(" << PointerText(timer) << ") timed out");
    // Taken here, given back by the timer when its callback has run (STimer::OnTimeout), or by
    // the pool's work item when the pool refused it.
    if (!timer->callbackLock.TryWait()) {
      // Its previous callback has not finished: never twice at the same time.
      ++it;
      continue;
    }
    erase(it);
    timer->state.store(STimer::Stopped, std::memory_order_release);
    if (timer->periodic) {
      timer->remaining = timer->interval;
      timer->expiry = STimeInterval::Now() + timer->remaining;
      Insert(timer);
    }
    SThreadPool* pool = timer->useThreadPool ? threadPool : nullptr;
    if (pool) queuing.fetch_add(1, std::memory_order_acq_rel);
    guard.Unlock();
    RunCallback(timer, pool);
    guard.Lock();
    it = begin();
  }
}

void STimerList::PlanNext(const STimeInterval& now, STimeInterval& next) {
  if (empty()) {
    next = STimeInterval(2147483647);
  } else {
    next = (*begin())->expiry - now;
    // The first timer is due but its callback still runs: look again soon, never spin.
    if (next <= 0) {
      next = STimeInterval(10);
      VK_TRACE(TraceWarning, TimerModule(), this, 0, "STimerList::Process",
               "negative timeout interval calculated!");
    }
  }
  // Set under the lock, with `next`: a timer armed after this point is compared with it, one
  // armed before it is in `next`.
  if (this == Current()) g_plannedMs = IsManualProcessing() ? 0 : now.GetMilliseconds() + next.GetMilliseconds();
}

void STimerList::RunCallback(STimer* timer, SThreadPool* pool) {
  if (pool) {
    // A refused item is deleted at once and gives the callback lock back.
    pool->QueueWorkItem(SNotifier(new STimer::Dispatch(timer)), nullptr, 0);
    queuing.fetch_sub(1, std::memory_order_acq_rel);
  } else {
    timer->OnTimeout();
  }
}

void STimerList::Clear() {
  SThreadPool* pool;
  {
    SWaitAndSignal guard(lock);
    for (STimer* timer : *this) timer->state.store(STimer::Stopped, std::memory_order_release);
    clear();
    pool = threadPool;
    threadPool = nullptr;
  }
  // The housekeeping thread may be queuing a callback on the pool right now.
  while (queuing.load(std::memory_order_acquire) != 0) ::usleep(1000);
  delete pool;
}

}  // namespace Tools
