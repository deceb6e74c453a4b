// The media clock of the stack's own media: one thread that runs every paced media task of the
// process at the task's own frame times (the jitter buffers' playout, the transmitting channels'
// frames). A frame time of a task costs no wake-up of its own: one wake-up serves every task due by
// then. A task leaves only between two of its turns, so that once its removal returns the thread no
// longer touches it.
#pragma once

#include <cstdint>

class RTP_MediaClock {
public:
  class Task {
  public:
    virtual ~Task() = default;
    // One frame time's work, on the clock's thread. False ends the task's turns; it stays registered
    // until it is removed.
    virtual bool OnFrameTime() = 0;
  };

  // The first turn is due now; `threadValue` is the endpoint's base-thread value for a new thread.
  static void Add(Task& task, int64_t frameTimeMs, int threadValue);
  // Once it returns the task's turns are over and the thread no longer touches it.
  static void Remove(Task& task);
  // Registered and its turns not ended.
  static bool IsActive(const Task& task);

private:
  class Thread;
};
