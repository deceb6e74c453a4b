// The one thread abstraction: every thread the program creates is an object of a class derived from
// SThread, whose Main is the thread body. A thread is created suspended behind a start gate and runs
// once its creator calls Resume(); it registers under its kernel thread id (gettid()) with the
// process object, so that SProcess::GetCurrentThread() finds it, and an auto-delete object is deleted
// by the process object's housekeeping thread after its thread has ended.
//
// An object made with ReuseThread runs its body on a kernel thread that another such body has left
// (its thread parks when Main returns, for up to 10 s, at most 256 threads), or on a new one when
// none is parked. Its owner sees no difference: the body starts behind the gate, the object's thread
// counts as ended once Main has returned, and the object may be deleted then. Between two bodies the
// clean-ups given to AddBodyEndCleanup run on the thread, and its priority goes back to what it was.
#pragma once

#include <cstddef>
#include <memory>

#include "velklib/Object.h"

namespace Tools {

class STimeInterval;

namespace Plat {
struct ThreadControl;
}

class SThread : public SObject {
public:
  // Deletion modes (second constructor argument and argument of SetAutoDelete).
  enum { DeleteWhenEnded = 0, OwnerDeletes = 1 };
  // Thread modes (fourth constructor argument).
  enum { NewThread = 0, ReuseThread = 1 };

  // Priority indexes 0..5: lowest, below normal, normal, above normal, highest, time critical.
  enum { PriorityLowest = 0, PriorityBelowNormal = 1, PriorityNormal = 2, PriorityAboveNormal = 3,
         PriorityHighest = 4, PriorityTimeCritical = 5 };

  // `sizeHint` is kept with the object (the thread gets the default stack size); a value above 0
  // marks an object that owns its thread.
  SThread(int sizeHint, int deletion, int priority);
  SThread(int sizeHint, int deletion, int priority, int reuse);
  SThread(const SThread&) = delete;
  SThread& operator=(const SThread&) = delete;
  ~SThread() override;

  // Starts a new thread on this object, running at once (for an object whose thread has ended).
  virtual void Restart();
  virtual bool IsTerminated();
  virtual void Suspend(bool suspend);
  // Lowers the suspend count; the thread starts when it reaches 0. Returns the previous count, or
  // -1 when there is no thread.
  virtual int Resume();
  virtual bool IsSuspended();
  virtual bool SetPriority(int index);
  virtual int GetPriority();
  virtual void SetAutoDelete(int deletion);
  virtual void Main() = 0;

  // True when the thread ended within the interval, when there is no thread, or when the wait
  // failed; false only when the interval ran out.
  bool WaitForTermination(const STimeInterval& timeout);
  bool WaitForTermination();

  unsigned GetThreadId() const { return threadId; }
  int GetSizeHint() const { return sizeHint; }
  bool IsAutoDelete() const { return autoDelete; }
  bool HasThread() const { return handle != nullptr; }

  // Threads waiting for the next body of a ReuseThread object.
  static size_t GetParkedThreadCount();
  // Registers a function (once) that releases what a body left in the thread's own storage; it runs
  // on a parked thread before its next body.
  static void AddBodyEndCleanup(void (*cleanup)());

  // The thread function: translator, trace buffer, Main, and every escaping exception traced.
  static int ThreadProc(SThread* thread);

  // The priority index of a Windows-style thread priority (-2, -1, 0, 1, 2, 15), and back; values
  // outside the table give index 0 and priority 0.
  static int PriorityOfIndex(int index);
  static int IndexOfPriority(int priority);
  // The nice value that stands for a priority index on this platform, and back (-1 when the nice
  // value is not one of the table).
  static int NiceOfIndex(int index);
  static int IndexOfNice(int nice);

protected:
  // An object without a thread; the process object fills the fields for the main thread.
  SThread();

  // Creates the thread; `suspended` leaves it behind the start gate.
  void CreateThread(bool suspended);
  // Drops the handle; a thread still behind its gate leaves without running Main.
  void CloseHandle();

  bool autoDelete = false;
  std::shared_ptr<Plat::ThreadControl> handle;
  unsigned threadId = 0;
  int sizeHint = 0;
  bool reuseThread = false;

private:
  friend class SProcess;
};

}  // namespace Tools
