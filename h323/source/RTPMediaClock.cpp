#include "h323/RTPMediaClock.h"

#include "h323/H323Module.h"

#include "velklib/Thread.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

int64_t NowMs() { return Tools::STimeInterval::Now().GetMilliseconds(); }

}  // namespace

// It runs while there are tasks and is made again for the next one after the last has gone. A turn
// runs under the clock's lock, which is how a removal waits for a turn in progress.
class RTP_MediaClock::Thread : public Tools::SThread {
public:
  explicit Thread(int threadValue) : Tools::SThread(threadValue, OwnerDeletes, PriorityAboveNormal, ReuseThread) {}

  struct Slot {
    Task* task;
    int64_t frameTime;  // ms
    int64_t next;       // ms of the monotonic clock
    bool ended;
  };
  struct Shared {
    std::mutex m;
    std::condition_variable changed;
    std::vector<Slot> slots;
    Thread* thread = nullptr;  // the current or the last one
    bool serving = false;      // the current one has not left its loop
  };
  // Never destroyed: tasks may go after the program's statics.
  static Shared& State() {
    static Shared* state = new Shared;
    return *state;
  }

  void Main() override;
};

void RTP_MediaClock::Add(Task& task, int64_t frameTimeMs, int threadValue) {
  Thread::Shared& state = Thread::State();
  Thread* ended = nullptr;
  Thread* started = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.m);
    state.slots.push_back(Thread::Slot{&task, std::max<int64_t>(1, frameTimeMs), NowMs(), false});
    if (!state.serving) {
      ended = state.thread;
      started = state.thread = new Thread(threadValue);
      state.serving = true;
    }
  }
  state.changed.notify_one();
  if (ended != nullptr) {
    ended->WaitForTermination();  // it has left its loop, and touches nothing shared any more
    delete ended;
  }
  if (started != nullptr) started->Resume();
}

void RTP_MediaClock::Remove(Task& task) {
  Thread::Shared& state = Thread::State();
  {
    std::lock_guard<std::mutex> guard(state.m);
    auto it = std::find_if(state.slots.begin(), state.slots.end(), [&](const Thread::Slot& slot) {
      return slot.task == &task;
    });
    if (it != state.slots.end()) state.slots.erase(it);
  }
  state.changed.notify_one();
}

bool RTP_MediaClock::IsActive(const Task& task) {
  Thread::Shared& state = Thread::State();
  std::lock_guard<std::mutex> guard(state.m);
  for (const Thread::Slot& slot : state.slots)
    if (slot.task == &task) return !slot.ended;
  return false;
}

void RTP_MediaClock::Thread::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_MediaClock::Thread::Main",
           "() Started thread (RTP_MediaClock)");
  Shared& state = State();
  std::unique_lock<std::mutex> guard(state.m);
  while (!state.slots.empty()) {
    const int64_t now = NowMs();
    int64_t earliest = INT64_MAX;
    // Every task whose frame time has come takes its turn; a task late by several frames takes them
    // one after another, as a thread of its own would have after a long sleep.
    for (Slot& slot : state.slots) {
      if (slot.ended) continue;
      while (slot.next <= now) {
        if (!slot.task->OnFrameTime()) {
          slot.ended = true;
          break;
        }
        slot.next += slot.frameTime;
      }
      if (!slot.ended) earliest = std::min(earliest, slot.next);
    }
    if (earliest == INT64_MAX)
      state.changed.wait(guard);
    else
      state.changed.wait_for(guard, std::chrono::milliseconds(earliest - NowMs()));
  }
  state.serving = false;
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_MediaClock::Thread::Main",
           "() Finished thread (RTP_MediaClock)");
}
