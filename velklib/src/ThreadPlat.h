// Internal: the pthread behind an SThread. A thread is created behind a start gate and reports its
// kernel id before it waits there; it passes the gate when its suspend count falls to 0. The control
// block is shared by the object and its thread, so that a thread that outlives its object (or an
// object whose thread never started) touches no freed memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace Tools {
class SThread;
}

namespace Tools::Plat {

inline constexpr int kNiceUnknown = -1000;

struct ThreadControl {
  std::mutex m;
  std::condition_variable cv;
  pthread_t thread{};
  unsigned tid = 0;
  bool tidKnown = false;
  int suspendCount = 0;
  bool cancelled = false;  // the gate opens without running the thread body
  bool ended = false;      // the thread function has returned
  bool mainThread = false; // stands for the program's main thread, which never ends here
  // Set while the housekeeping thread wants to hear of this thread's end.
  std::atomic<bool> wakeOnEnd{false};
  // The thread's nice value as last set or read through SThread (kNiceUnknown: not yet), so that a
  // look at it costs no system call.
  std::atomic<int> nice{kNiceUnknown};
};

// Creates a thread that runs SThread::ThreadProc(object) once its gate opens. With `suspended` the
// suspend count starts at 1, otherwise the gate is open. Waits until the thread knows its id. Null
// when the thread cannot be created. With `reuse` the body runs on a parked thread whose last body
// has ended where one waits, and the thread parks again after this body (see ThreadPark).
std::shared_ptr<ThreadControl> StartThread(SThread* object, bool suspended, bool reuse = false);

// Threads parked between bodies, and the clean-ups run on such a thread after each body.
size_t ParkedThreadCount();
void AddBodyEndCleanup(void (*cleanup)());

// A control block for the calling thread (the main thread of the process object).
std::shared_ptr<ThreadControl> AdoptCurrentThread();

// Waits up to `milliseconds` (negative: no limit) for the end of the thread; true when it ended.
bool WaitEnded(ThreadControl& control, int64_t milliseconds);

// Called (outside any lock) after a thread whose wakeOnEnd was set has ended.
using ThreadEndHook = void (*)();
void SetThreadEndHook(ThreadEndHook hook);

unsigned CurrentThreadId();

// Whether a kernel thread of this process still exists.
bool ThreadExists(unsigned tid);

// The base library's own trace module ("VelkLib   "), registered on first use.
unsigned LibTraceModule();
void ForgetLibTraceModule();

}  // namespace Tools::Plat
