#include "velklib/Thread.h"
#include "velklib/StackRelease.h"
#include "velklib/ThreadCreation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <signal.h>
#include <vector>
#include <typeinfo>
#include <unistd.h>

#include "ThreadPlat.h"
#include "velklib/Exception.h"
#include "velklib/Process.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace Tools {

namespace Plat {

namespace {

std::atomic<ThreadEndHook> g_endHook{nullptr};
std::atomic<unsigned> g_libModule{0};

struct StartArgs {
  std::shared_ptr<ThreadControl> control;
  SThread* object;
};

// One body on the calling thread: the id reported, the gate, the body, the end made known. The
// object is not touched once `ended` is set (its owner may delete it at once).
void RunBody(std::shared_ptr<ThreadControl> control, SThread* object) {
  bool run = false;
  {
    std::unique_lock<std::mutex> guard(control->m);
    if (!control->tidKnown) {  // a parked thread's id is known to its starter already
      control->tid = CurrentThreadId();
      control->tidKnown = true;
      control->cv.notify_all();
    }
    control->cv.wait(guard, [&] { return control->suspendCount <= 0 || control->cancelled; });
    run = !control->cancelled;
  }
  if (run) SThread::ThreadProc(object);
  {
    std::lock_guard<std::mutex> guard(control->m);
    control->ended = true;
    control->cv.notify_all();
  }
  if (control->wakeOnEnd.load(std::memory_order_acquire)) {
    if (ThreadEndHook hook = g_endHook.load(std::memory_order_acquire)) hook();
  }
}

void* ThreadStart(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  RunBody(std::move(args->control), args->object);
  return nullptr;
}

// Making and ending a kernel thread (its stack mapped and unmapped, its page tables, the loader's
// set-up of its thread storage) costs more than a short body such as a call's signalling thread. A
// thread of a reusable object therefore parks when its body ends, and the next reusable object's
// body runs on it. Each body keeps a control block of its own, so that starting, waiting for the end
// and deleting an object behave as with a thread of its own. At most kParkedLimit threads park; one
// that has waited kParkedFor for a body ends.
constexpr size_t kParkedLimit = 256;
constexpr auto kParkedFor = std::chrono::seconds(10);
// A thread parked that long without a body lets its deeper stack pages go.
constexpr auto kParkedWarm = std::chrono::seconds(1);

struct ParkedThread {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<ThreadControl> control;  // the next body, handed over by StartThread
  SThread* object = nullptr;
  pthread_t thread{};
  unsigned tid = 0;
};

struct ThreadPark {
  std::mutex m;
  std::vector<ParkedThread*> parked;  // the most recently parked last: its stack is the warmest
  std::vector<void (*)()> cleanups;
};

// Never destroyed: parked threads still wait on it while the program's statics go.
ThreadPark& Park() {
  static ThreadPark* park = new ThreadPark;
  return *park;
}

ParkedThread* TakeParked() {
  ThreadPark& park = Park();
  std::lock_guard<std::mutex> guard(park.m);
  if (park.parked.empty()) return nullptr;
  ParkedThread* thread = park.parked.back();
  park.parked.pop_back();
  return thread;
}

// What a body may leave in the thread's storage goes before the next body runs, and a priority it
// set goes back to the one the thread was made with; false when that cannot be done (a thread that
// keeps another body's priority must not run the next one).
bool ResetForNextBody(unsigned tid, int nice) {
  std::vector<void (*)()> cleanups;
  {
    ThreadPark& park = Park();
    std::lock_guard<std::mutex> guard(park.m);
    cleanups = park.cleanups;
  }
  for (void (*cleanup)() : cleanups) cleanup();
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (now == -1 && errno != 0) return false;
  return now == nice || ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

// Waits for the next body; false when the park is full or none came in time (the thread ends).
bool WaitForBody(ParkedThread& self) {
  ThreadPark& park = Park();
  {
    std::lock_guard<std::mutex> guard(park.m);
    if (park.parked.size() >= kParkedLimit) return false;
    park.parked.push_back(&self);
  }
  {
    std::unique_lock<std::mutex> guard(self.m);
    if (self.cv.wait_for(guard, kParkedWarm, [&] { return self.control != nullptr; })) return true;
    // No body soon: the pages the last body touched deep in the stack need not stay resident while
    // the thread waits on (a body coming later touches them again).
    guard.unlock();
    ReleaseUnusedStack();
    guard.lock();
    if (self.cv.wait_for(guard, kParkedFor - kParkedWarm, [&] { return self.control != nullptr; })) return true;
  }
  {
    std::lock_guard<std::mutex> guard(park.m);
    for (auto it = park.parked.begin(); it != park.parked.end(); ++it) {
      if (*it == &self) {
        park.parked.erase(it);
        return false;
      }
    }
  }
  // Taken from the park just as the wait ran out: the body is on its way.
  std::unique_lock<std::mutex> guard(self.m);
  self.cv.wait(guard, [&] { return self.control != nullptr; });
  return true;
}

void* ParkedThreadStart(void* raw) {
  std::unique_ptr<ParkedThread> self(static_cast<ParkedThread*>(raw));
  const unsigned tid = CurrentThreadId();
  // Read by StartThread only while this thread waits in the park.
  self->thread = pthread_self();
  self->tid = tid;
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  const bool niceKnown = !(nice == -1 && errno != 0);
  // Installed once for the thread's life, not per body: each installation maps, protects and
  // registers a signal stack, and each removal unmaps it again.
  InstallTranslator();
  for (;;) {
    std::shared_ptr<ThreadControl> control;
    SThread* object = nullptr;
    {
      std::lock_guard<std::mutex> guard(self->m);
      control = std::move(self->control);
      object = self->object;
      self->control.reset();
      self->object = nullptr;
    }
    RunBody(std::move(control), object);
    if (!niceKnown || !ResetForNextBody(tid, nice) || !WaitForBody(*self)) break;
  }
  return nullptr;
}

// Tests' failures: that many creations still to fail (below 0: every one).
std::atomic<int> g_failCreations{0};
// When a thread last could not be made (steady clock, milliseconds; 0: never).
std::atomic<int64_t> g_lastCreateFailure{0};

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void NoteCreateFailure(int error) {
  // At least 1, so that a failure right after the clock's start still counts.
  g_lastCreateFailure.store(std::max<int64_t>(SteadyMilliseconds(), 1), std::memory_order_relaxed);
  errno = error;
}

// True when a test asked for this creation to fail; a parked thread is not taken either then.
bool InjectedFailure() {
  int failing = g_failCreations.load(std::memory_order_relaxed);
  while (failing > 0 && !g_failCreations.compare_exchange_weak(failing, failing - 1)) {
  }
  if (failing == 0) return false;
  NoteCreateFailure(EAGAIN);
  return true;
}

bool CreatePthread(void* (*start)(void*), void* arg, pthread_t& thread) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&thread, &attr, start, arg);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) NoteCreateFailure(rc);
  return rc == 0;
}

}  // namespace

namespace {
// The calling thread's kernel id, asked of the kernel once per thread: timers compare it on every
// stop and destruction. A forked child asks again (its one thread has an id of its own).
thread_local unsigned ownThreadId = 0;
}  // namespace

unsigned CurrentThreadId() {
  if (ownThreadId != 0) return ownThreadId;
  static std::once_flag atFork;
  std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, [] { ownThreadId = 0; }); });
  ownThreadId = static_cast<unsigned>(::syscall(SYS_gettid));
  return ownThreadId;
}

bool ThreadExists(unsigned tid) {
  if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(tid), 0) == 0) return true;
  return errno != ESRCH;
}

std::shared_ptr<ThreadControl> StartThread(SThread* object, bool suspended, bool reuse) {
  if (InjectedFailure()) return nullptr;
  auto control = std::make_shared<ThreadControl>();
  control->suspendCount = suspended ? 1 : 0;
  if (reuse) {
    if (ParkedThread* parked = TakeParked()) {
      control->thread = parked->thread;
      control->tid = parked->tid;
      control->tidKnown = true;
      {
        std::lock_guard<std::mutex> guard(parked->m);
        parked->control = control;
        parked->object = object;
      }
      parked->cv.notify_one();
      return control;
    }
  }
  pthread_t thread{};
  if (reuse) {
    auto* parked = new ParkedThread;
    parked->control = control;
    parked->object = object;
    if (!CreatePthread(ParkedThreadStart, parked, thread)) {
      delete parked;
      return nullptr;
    }
  } else {
    auto* args = new StartArgs{control, object};
    if (!CreatePthread(ThreadStart, args, thread)) {
      delete args;
      return nullptr;
    }
  }
  std::unique_lock<std::mutex> guard(control->m);
  control->thread = thread;
  control->cv.wait(guard, [&] { return control->tidKnown; });
  return control;
}

size_t ParkedThreadCount() {
  ThreadPark& park = Park();
  std::lock_guard<std::mutex> guard(park.m);
  return park.parked.size();
}

void AddBodyEndCleanup(void (*cleanup)()) {
  ThreadPark& park = Park();
  std::lock_guard<std::mutex> guard(park.m);
  for (void (*known)() : park.cleanups)
    if (known == cleanup) return;
  park.cleanups.push_back(cleanup);
}

std::shared_ptr<ThreadControl> AdoptCurrentThread() {
  auto control = std::make_shared<ThreadControl>();
  control->thread = pthread_self();
  control->tid = CurrentThreadId();
  control->tidKnown = true;
  control->mainThread = true;
  return control;
}

bool WaitEnded(ThreadControl& control, int64_t milliseconds) {
  std::unique_lock<std::mutex> guard(control.m);
  if (control.mainThread) return false;
  if (milliseconds < 0) {
    control.cv.wait(guard, [&] { return control.ended; });
    return true;
  }
  // A look without a wait (the housekeeping thread asks this of every thread on each of its passes)
  // costs no system call.
  if (milliseconds == 0) return control.ended;
  return control.cv.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return control.ended; });
}

void SetThreadEndHook(ThreadEndHook hook) { g_endHook.store(hook, std::memory_order_release); }

unsigned LibTraceModule() {
  unsigned module = g_libModule.load(std::memory_order_relaxed);
  if (module == 0) {
    module = TraceRegisterModule("VelkLib   ", TraceError);
    if (module != 0) g_libModule.store(module, std::memory_order_relaxed);
  }
  return module;
}

void ForgetLibTraceModule() { g_libModule.store(0, std::memory_order_relaxed); }

}  // namespace Plat

namespace {

// Windows-style thread priorities of the six indexes, and the nice values that stand for them.
constexpr int kPriorities[6] = {-2, -1, 0, 1, 2, 15};
constexpr int kNice[6] = {10, 5, 0, -5, -10, -20};

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                               std::free);
  return (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
}

// The first line of a trace entry whose header shows no object and id.
std::ostream* BeginAnonymousLine(int level) {
  unsigned module = Plat::LibTraceModule();
  if (!TraceTest(level, module)) return nullptr;
  std::ostream* s = TraceBeginLine(level, module, nullptr, 0);
  if (s) *s << "00000000 00000000 ";
  return s;
}

void EndLine(std::ostream* s) {
  s->flush();
  TraceEndLine();
}

void WriteThreadLines(std::ostream& s, const SThread* thread) {
  s << "thread:      " << PointerText(thread) << '\n'
    << "threadid:    " << std::dec << (thread ? thread->GetThreadId() : 0u) << '\n';
}

}  // namespace

int SThread::PriorityOfIndex(int index) { return (index >= 0 && index < 6) ? kPriorities[index] : 0; }

int SThread::IndexOfPriority(int priority) {
  for (int i = 0; i < 6; ++i)
    if (kPriorities[i] == priority) return i;
  return 0;
}

int SThread::NiceOfIndex(int index) { return (index >= 0 && index < 6) ? kNice[index] : 0; }

int SThread::IndexOfNice(int nice) {
  for (int i = 0; i < 6; ++i)
    if (kNice[i] == nice) return i;
  return -1;
}

SThread::SThread() = default;

SThread::SThread(int sizeHint, int deletion, int priority) : SThread(sizeHint, deletion, priority, NewThread) {}

SThread::SThread(int sizeHint, int deletion, int priority, int reuse)
    : sizeHint(sizeHint), reuseThread(reuse == ReuseThread) {
  CreateThread(true);
  // An object whose thread could not be made is its creator's to delete, whatever the mode asked:
  // listed for the housekeeping it would count as ended at once and could be deleted while its
  // creator still uses it.
  autoDelete = deletion == DeleteWhenEnded && handle != nullptr;
  if (!handle) {
    const int error = errno;
    VK_TRACE(TraceError, Plat::LibTraceModule(), this, 0, "SThread::SThread",
             "() Could not create thread: " << std::strerror(error));
  }
  SetPriority(priority);
  if (SProcess* process = SProcess::Instance()) {
    if (handle) {
      SWaitAndSignal guard(process->threadMapLock);
      process->threadMap[threadId] = this;
    }
    if (autoDelete) {
      SWaitAndSignal guard(process->autoDeleteLock);
      process->autoDeleteList.push_back(this);
    }
  }
}

void SThread::CreateThread(bool suspended) {
  handle = Plat::StartThread(this, suspended, reuseThread);
  threadId = handle ? handle->tid : 0;
}

SThread::~SThread() {
  // Whatever the size hint, the object leaves the thread map: an entry left behind would keep one
  // entry per ended thread for the life of the process and point at freed memory once the kernel
  // hands the id to another thread.
  if (SProcess* process = SProcess::Instance()) {
    SWaitAndSignal guard(process->threadMapLock);
    auto it = process->threadMap.find(threadId);
    if (it != process->threadMap.end() && it->second == this) process->threadMap.erase(it);
  }
  if (sizeHint <= 0) return;
  if (!IsTerminated()) {
    VK_TRACE(TraceFatal, Plat::LibTraceModule(), this, 0, "SThread::~SThread",
             "() thread object killed while thread is still running");
  }
  CloseHandle();
}

void SThread::CloseHandle() {
  if (handle) {
    // A thread that never passed its gate would wait there for good: let it go without its body.
    std::lock_guard<std::mutex> guard(handle->m);
    if (handle->suspendCount > 0 && !handle->ended) {
      handle->cancelled = true;
      handle->cv.notify_all();
    }
  }
  handle.reset();
}

void SThread::Restart() {
  SProcess* process = SProcess::Instance();
  if (process) {
    SWaitAndSignal guard(process->threadMapLock);
    auto it = process->threadMap.find(threadId);
    if (it != process->threadMap.end() && it->second == this) process->threadMap.erase(it);
  }
  CloseHandle();
  // Registered before it runs, so that Main finds itself from its first line.
  CreateThread(true);
  if (process && handle) {
    SWaitAndSignal guard(process->threadMapLock);
    process->threadMap[threadId] = this;
  }
  Resume();
}

size_t SThread::GetParkedThreadCount() { return Plat::ParkedThreadCount(); }

bool ThreadCreationFailedWithin(int64_t milliseconds) {
  const int64_t failed = Plat::g_lastCreateFailure.load(std::memory_order_relaxed);
  return failed != 0 && Plat::SteadyMilliseconds() - failed <= milliseconds;
}

void FailThreadCreationsForTest(int count) {
  Plat::g_failCreations.store(count, std::memory_order_relaxed);
  if (count == 0) Plat::g_lastCreateFailure.store(0, std::memory_order_relaxed);
}

void SThread::AddBodyEndCleanup(void (*cleanup)()) {
  if (cleanup) Plat::AddBodyEndCleanup(cleanup);
}

bool SThread::IsTerminated() { return WaitForTermination(STimeInterval(0)); }

bool SThread::WaitForTermination(const STimeInterval& timeout) {
  std::shared_ptr<Plat::ThreadControl> control = handle;
  if (!control) return true;
  int64_t ms = timeout.GetMilliseconds();
  if (ms < 0) ms = 0;
  if (control->mainThread) return false;
  return Plat::WaitEnded(*control, ms);
}

bool SThread::WaitForTermination() { return WaitForTermination(STimeInterval(0x7FFFFFFF)); }

void SThread::Suspend(bool suspend) {
  if (!suspend) {
    Resume();
    return;
  }
  std::shared_ptr<Plat::ThreadControl> control = handle;
  if (!control) return;
  // A thread that already passed its gate cannot be stopped from outside on this platform; the count
  // is kept so that IsSuspended and Resume answer consistently.
  std::lock_guard<std::mutex> guard(control->m);
  ++control->suspendCount;
}

int SThread::Resume() {
  std::shared_ptr<Plat::ThreadControl> control = handle;
  if (!control) return -1;
  std::lock_guard<std::mutex> guard(control->m);
  int previous = control->suspendCount;
  if (control->suspendCount > 0 && --control->suspendCount == 0) control->cv.notify_all();
  return previous;
}

bool SThread::IsSuspended() {
  std::shared_ptr<Plat::ThreadControl> control = handle;
  if (!control) return false;
  std::lock_guard<std::mutex> guard(control->m);
  return control->suspendCount > 0;
}

bool SThread::SetPriority(int index) {
  std::shared_ptr<Plat::ThreadControl> control = handle;
  if (!control || index < 0 || index > 5) return false;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(control->tid), kNice[index]) != 0) return false;
  control->nice.store(kNice[index], std::memory_order_relaxed);
  return true;
}

int SThread::GetPriority() {
  std::shared_ptr<Plat::ThreadControl> control = handle;
  if (!control) return 0;
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(control->tid));
  if (nice == -1 && errno != 0) return 0;
  control->nice.store(nice, std::memory_order_relaxed);
  int index = IndexOfNice(nice);
  return index < 0 ? 0 : index;
}

void SThread::SetAutoDelete(int deletion) {
  SProcess* process = SProcess::Instance();
  const void* self = this;
  if (deletion == DeleteWhenEnded && process == this) {
    VK_TRACE(TraceError, Plat::LibTraceModule(), this, 0, "SThread::SetAutoDelete",
             "() Could not set autodelete flag for current thread: " << PointerText(self));
    return;
  }
  if (autoDelete && deletion != DeleteWhenEnded) {
    if (process) {
      SWaitAndSignal guard(process->autoDeleteLock);
      // Searched from the newest end: a thread is mostly handed to its owner soon after it was made
      // (a connection's thread once a call takes it), and under load the list holds many threads
      // made before it.
      std::list<SThread*>& list = process->autoDeleteList;
      const auto listed = std::find(list.rbegin(), list.rend(), this);
      const bool found = listed != list.rend();
      if (found) list.erase(std::next(listed).base());
      if (found)
        VK_TRACE(TraceInfo3, Plat::LibTraceModule(), this, 0, "SThread::SetAutoDelete",
                 "() Erased thread " << PointerText(self) << " from autodelete list.");
      else
        VK_TRACE(TraceError, Plat::LibTraceModule(), this, 0, "SThread::SetAutoDelete",
                 "() Did not find thread " << PointerText(self) << " in autodelete list.");
    }
    autoDelete = false;
  } else if (!autoDelete && deletion == DeleteWhenEnded) {
    if (process) {
      SWaitAndSignal guard(process->autoDeleteLock);
      const std::list<SThread*>& list = process->autoDeleteList;
      const bool found = std::find(list.rbegin(), list.rend(), this) != list.rend();
      if (!found) {
        process->autoDeleteList.push_back(this);
        VK_TRACE(TraceInfo3, Plat::LibTraceModule(), this, 0, "SThread::SetAutoDelete",
                 "() Added thread " << PointerText(self) << " to autodelete list.");
      } else {
        VK_TRACE(TraceError, Plat::LibTraceModule(), this, 0, "SThread::SetAutoDelete",
                 "() Thread " << PointerText(self) << " is already in autodelete list.");
      }
    }
    autoDelete = true;
  }
}

int SThread::ThreadProc(SThread* thread) {
  if (!thread) return 0;
  bool hadTranslator = IsTranslatorInstalled();
  InstallTranslator();
  if (SProcess* process = SProcess::Instance()) process->StartHouseKeeping();
  try {
    thread->Main();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const SAccessViolation& e) {
    if (std::ostream* s = BeginAnonymousLine(TraceFatal)) {
      *s << "###### thread function threw " << e.GetDescription() << "######\n"
         << (e.GetAccessKind() == SAccessViolation::Write ? " read/write" : " read") << "access to: "
         << PointerText(e.GetAccessAddress()) << '\n'
         << "thrown from: " << PointerText(e.GetAddress()) << '\n';
      WriteThreadLines(*s, thread);
      EndLine(s);
    }
  } catch (const SStructuredException& e) {
    if (std::ostream* s = BeginAnonymousLine(TraceFatal)) {
      *s << "###### thread function threw " << e.GetDescription() << "######\n"
         << "thrown from " << PointerText(e.GetAddress()) << '\n';
      WriteThreadLines(*s, thread);
      EndLine(s);
    }
  } catch (const std::exception& e) {
    if (std::ostream* s = BeginAnonymousLine(TraceFatal)) {
      *s << "###### thread function threw " << TypeName(typeid(e)) << " ######\n"
         << "info:        " << e.what() << '\n';
      WriteThreadLines(*s, thread);
      EndLine(s);
    }
  } catch (...) {
    if (std::ostream* s = BeginAnonymousLine(TraceFatal)) {
      *s << "###### thread function threw an exception ######\n";
      WriteThreadLines(*s, thread);
      EndLine(s);
    }
  }
  TraceThreadExit();
  if (!hadTranslator) UninstallTranslator();
  return 0;
}

}  // namespace Tools
