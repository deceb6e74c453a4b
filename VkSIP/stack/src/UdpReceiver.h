// The reading side of a UDP transport on a thread of its own: it takes datagrams from the socket in
// batches (recvmmsg), sorts out keep-alives and STUN, parses each SIP message straight from the
// receive buffer and queues the parse for the stack loop, which then only matches transactions. One
// reader, one queue: the messages of one peer reach the loop in the order they arrived.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sipstack/SipMessage.h"

namespace sipstack {

class UdpReceiver {
public:
  struct Received {
    sockaddr_in from;
    SipMessage::ParseResult parsed;
    std::chrono::steady_clock::time_point read{};  // when it was read
  };
  // Called on the reader thread for each datagram: fills `out` and returns true for a message the
  // loop must see, false for one dealt with here (keep-alive, STUN, too long).
  using Handle = std::function<bool(const char* data, int length, const sockaddr_in& from, Received& out)>;
  // Called on the reader thread when the queue was empty and is not any more.
  using Wake = std::function<void()>;
  // Called on the reader thread about once a second (IdlePeriodMs), whether datagrams came or not.
  using Idle = std::function<void()>;

  // `socket`: the transport's socket, read from now on by this thread alone. Up to `bound` messages
  // wait for the loop; past it the socket is still read, since what the reader settles itself (a
  // refusal under overload) must not wait behind the loop, up to twice the bound (and one batch):
  // while that many wait the socket is not read, and what arrives meanwhile waits in the kernel's
  // buffer.
  UdpReceiver(int socket, size_t bound, int maxDatagram, Handle handle, Wake wake, Idle idle = nullptr);
  ~UdpReceiver();  // the thread ends; what waits for the loop is dropped
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // Loop thread: moves at most `most` waiting messages to `out`, oldest first.
  void take(std::deque<Received>& out, size_t most);
  bool hasWaiting() const;
  // Any thread: how long the oldest message has waited for the loop (0 when none waits).
  long oldestWaitMs() const;

  static constexpr int BatchSize = 32;
  static constexpr int IdlePeriodMs = 1000;
  // The reader's nice value: above the threads that carry calls, so that a busy server still reads
  // (and refuses at its door) at once. The service account may go down to -10 (LimitNICE); where it
  // may not, the reader runs at the process's own priority.
  static constexpr int ReaderNice = -10;

private:
  void run();

  const int fd;
  const size_t bound;
  const int maxDatagram;
  Handle handle;
  Wake wake;
  Idle idle;
  int stopFd = -1;  // an eventfd: written once to end the thread
  mutable std::mutex lock;
  std::condition_variable room;    // the reader: the loop took messages, or stop
  std::deque<Received> queue;      // guarded by lock
  bool stopping = false;           // guarded by lock
  std::thread thread;
};

}  // namespace sipstack
