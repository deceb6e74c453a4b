// The readers of the stack's own media: one thread waits for the data and control sockets of every
// receiving RTP session of the process at once and hands each readable socket to its reader, so that
// a packet wakes no thread of its own channel (a thread per channel in its own wait woke once a
// packet). A reader leaves only between two of its turns: once its removal returns the thread no
// longer touches it, nor waits on its sockets.
#pragma once

class RTP_ReadPoller {
public:
  class Reader {
  public:
    virtual ~Reader() = default;
    // One readable socket (the control socket, or the data socket), on the poller's thread. False
    // ends the reader's turns; it stays registered until it is removed.
    virtual bool OnReadable(bool control) = 0;
  };

  // False when the sockets cannot be waited for (closed, or the system refuses): the caller reads
  // them itself then. `threadValue` is the endpoint's base-thread value for a new thread.
  static bool Add(Reader& reader, int dataHandle, int controlHandle, int threadValue);
  // Once it returns the reader's turns are over and its sockets are no longer waited for.
  static void Remove(Reader& reader);
  // Registered and its turns not ended.
  static bool IsActive(const Reader& reader);

private:
  class Thread;
};
