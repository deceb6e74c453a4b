// The sending side of a UDP transport on a thread of its own: the stack loop hands each datagram over
// and goes on with the next message, and the sender puts what has gathered on the wire with one
// sendmmsg. One queue, one thread: datagrams leave in the order they were handed over, so two
// messages to the same peer never overtake each other.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sipstack {

class UdpSender {
public:
  struct Datagram {
    sockaddr_in to;
    std::string data;
    uint64_t token;  // reported back when the datagram could not be sent (0: nobody to tell)
  };
  // A datagram that could not be sent: its token, the error, its destination.
  struct Failure {
    uint64_t token;
    int error;
    sockaddr_in to;
  };
  // Called on the sender thread after failed sends have been recorded (the loop collects them).
  using Wake = std::function<void()>;

  // `socket`: the transport's socket (-1: every send fails). At most `bound` datagrams wait; a full
  // queue makes send() wait for room.
  UdpSender(int socket, size_t bound, Wake wake);
  ~UdpSender();  // what waits is still sent (without waiting for room), then the thread ends
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Any thread.
  void send(sockaddr_in to, std::string&& data, uint64_t token);
  // While held, a datagram handed over does not wake the sender; the release wakes it once for all
  // of them. A full queue wakes it all the same.
  void hold(bool held);
  // The datagrams that could not be sent since the last call.
  std::vector<Failure> takeFailures();
  bool hasFailures() const;
  // Datagrams handed over and not yet sent.
  size_t pending() const;

  static constexpr int BatchSize = 64;

private:
  void run();
  // One sendmmsg of `batch` from `first` on: how many datagrams left, sent or failed (then added
  // to `failed`); 0 when the socket has no room.
  size_t sendSome(std::vector<Datagram>& batch, size_t first, std::vector<Failure>& failed);

  const int fd;
  const size_t bound;
  Wake wake;
  mutable std::mutex lock;
  std::condition_variable work;   // the sender: something to send, or stop
  std::condition_variable room;   // senders: the queue has room again
  std::deque<Datagram> queue;     // guarded by lock
  std::vector<Failure> failures;  // guarded by lock
  size_t inFlight = 0;            // guarded by lock: taken by the sender, not yet sent
  bool stopping = false;          // guarded by lock
  bool held = false;              // guarded by lock
  std::thread thread;
};

}  // namespace sipstack
