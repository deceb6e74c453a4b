// An object's ordered queue of events, processed one at a time and in queue order on a thread that
// is not the caller's: a thread-pool worker (mode 1) or a thread of its own (mode 2). Different
// objects run in parallel. An event whose id equals the queue's number of events deletes the owner
// object from inside the processing, after every event queued before it.
#pragma once

#include "velklib/Fifo.h"

#include "velklib/Event.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Thread.h"
#include "velklib/ThreadPool.h"

namespace Tools {

class SEventQueue : public virtual SConnectionObject {
public:
  enum { ModeThreadPool = 1, ModeOwnThread = 2 };

  class SEventQueueThread;

  // `reserved` is not used.
  explicit SEventQueue(int eventCount, int mode = ModeThreadPool, int reserved = 0);
  SEventQueue(const SEventQueue&) = delete;
  SEventQueue& operator=(const SEventQueue&) = delete;
  // Deletes the events still queued. It neither waits for a running processing run nor stops an own
  // thread: owners call PrepareForDestruction(true, ...) first.
  ~SEventQueue() override;

  // Takes ownership of the event in every case; false (and the event deleted) for a null event or
  // after PrepareForDestruction.
  bool QueueEvent(SEvent* event);

  // Handles one event; the queue deletes it afterwards.
  virtual void OnProcessEvent(SEvent* event) = 0;
  // Called under the queue's lock each time a processing run is requested.
  virtual void OnProcessingRequested() { OnThreadStarted(); }
  // Called outside the lock after a run found the queue empty.
  virtual void OnQueueEmpty() { OnThreadStopped(); }
  // Called with the event whose handling threw, before the trace.
  virtual void OnEventException(SEvent* event) { OnCatchedExeption(event); }
  // Refuses further events; `clear` drops the queued ones; `wait` waits for a running run to end.
  // Never call it with `wait` from inside the queue's own processing.
  virtual void PrepareForDestruction(bool wait, bool clear);
  // Processes events until the queue is empty.
  virtual void Process();

  // Other names of the three hooks above; override either name.
  virtual void OnThreadStarted() {}
  virtual void OnThreadStopped() {}
  virtual void OnCatchedExeption(SEvent*) {}

  // Deletes every queued event; false when an entry was no readable event (it is skipped).
  bool ClearQueue();

  int GetEventCount() const { return eventCount; }
  int GetMode() const { return mode; }
  bool IsProcessing();
  bool IsPreparedForDestruction();
  size_t GetQueueLength();

private:
  void ProcessEvent() { Process(); }
  // Hands one event to OnProcessEvent outside the lock; an exception it throws is traced and given
  // to OnEventException.
  void DispatchEvent(SEvent* event);
  VK_NOTIFIER(SEventQueue, ProcessEvent);

  SFifo<SEvent*> events;
  SCriticalSection lock;
  bool processing = false;
  bool preparedForDestruction = false;
  SSyncPoint* waiter = nullptr;
  SThreadPool pool{1, 3};
  int eventCount;
  int mode;
  SEventQueueThread* ownThread = nullptr;
};

// The thread of a queue in mode 2: runs one processing run and deletes itself after it has ended.
class SEventQueue::SEventQueueThread : public SThread {
public:
  explicit SEventQueueThread(SEventQueue* queue) : SThread(16384, DeleteWhenEnded, PriorityNormal), queue(queue) {}
  void Main() override { queue->Process(); }

private:
  SEventQueue* queue;
};

}  // namespace Tools
