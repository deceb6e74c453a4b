// The media thread of the stack's own media: one thread that runs every paced media task of the
// process at the task's own frame times (the jitter buffers' playout, the transmitting channels'
// frames) and, between them, waits for the sockets of every receiving RTP session at once (epoll) and
// hands each readable socket to its reader. A frame time or a packet costs no thread of its own: one
// wake-up serves every task due and every socket readable by then. A task or a reader leaves only
// between two of its turns, so that once its removal returns the thread no longer touches it (nor
// waits on a reader's sockets).
#pragma once

#include <cstdint>

class RTP_MediaClock {
public:
  class Task {
  public:
    virtual ~Task() = default;
    // One frame time's work, on the media thread. False ends the task's turns; it stays registered
    // until it is removed.
    virtual bool OnFrameTime() = 0;
  };

  class Reader {
  public:
    virtual ~Reader() = default;
    // One readable socket (the control socket, or the data socket), on the media thread. False ends
    // the reader's turns; it stays registered until it is removed.
    virtual bool OnReadable(bool control) = 0;
  };

  // The first turn is due now; `threadValue` is the endpoint's base-thread value for a new thread.
  static void Add(Task& task, int64_t frameTimeMs, int threadValue);
  // Once it returns the task's turns are over and the thread no longer touches it.
  static void Remove(Task& task);
  // Registered and its turns not ended.
  static bool IsActive(const Task& task);

  // False when the sockets cannot be waited for (closed, or the system refuses): the caller reads
  // them itself then.
  static bool Add(Reader& reader, int dataHandle, int controlHandle, int threadValue);
  // Once it returns the reader's turns are over and its sockets are no longer waited for.
  static void Remove(Reader& reader);
  static bool IsActive(const Reader& reader);

  // With no task or reader left: waits until the last media thread has ended (its last trace line
  // included) and deletes it. For the stack's shut-down, before the module the thread traces through
  // goes.
  static void WaitForLastThread();

private:
  class Thread;
};
