// Quiet signalling legs without a thread of their own. A connected call mostly waits: its signalling
// connection carries nothing between the set-up and the hang-up. A leg whose thread found it quiet
// hands the transport to the endpoint's watcher and its thread ends; the watcher waits for every
// such transport at once (one epoll set, one thread) and, once one has something to read or was
// closed, starts a new thread that reads the call's signalling on as the first one did.
#pragma once

#include "velklib/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

class H323Connection;
class H323Transport;
class H323TransportTCP;

class H323SignalWatcher {
public:
  H323SignalWatcher();
  // Stops the watching thread. Transports still handed over are let go without a thread (their
  // connections were all cleaned up before their endpoint goes).
  ~H323SignalWatcher();
  H323SignalWatcher(const H323SignalWatcher&) = delete;
  H323SignalWatcher& operator=(const H323SignalWatcher&) = delete;

  // Takes over the waiting for `transport`'s next message, for `connection`, whose current thread
  // then ends without touching the transport again. False when the watcher cannot (no epoll set, the
  // transport closing or without a socket): the thread reads on itself.
  bool Park(H323TransportTCP& transport, H323Connection& connection);
  // Lets a handed-over transport go before it is closed for good, so that no new thread starts for
  // it; a thread the watcher already started is the transport's attached thread when this returns.
  void Withdraw(H323Transport& transport);

  // Transports waiting with no thread of their own.
  size_t GetParkedCount();
  // Makes the watcher work where it does not (making it failed, e.g. with no descriptors left; tried
  // at most once a second, and by every Park too); true when its thread runs.
  bool Watch();
  // Readers started for woken legs: how many run now, and the most that ran at once.
  int GetReaderCount() const { return readers->running.load(); }
  int GetReaderPeak() const { return readers->peak.load(); }

  // The readers of woken legs, counted by each reader until it ends (also after the watcher went).
  struct ReaderCount {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
  };

  // How many woken legs read at once at most.
  std::atomic<unsigned> maxReaders{32};

private:
  struct Parked {
    H323TransportTCP* transport;
    H323Connection* connection;
    int fd;
  };

  // Under the lock: makes the epoll set, the wake-up descriptor and the thread where missing; true
  // when the thread runs.
  bool OpenUnlocked();
  void Run();
  // Under the lock: the thread that reads the call's signalling again; false when none could start
  // (the entry stays and is tried again shortly).
  bool StartReader(const Parked& parked);

  std::mutex lock;
  int epollFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stop{false};
  uint64_t nextKey = 1;
  std::unordered_map<uint64_t, Parked> parked;        // by the key in the epoll event
  std::unordered_map<const H323Transport*, uint64_t> keys;
  std::unordered_map<uint64_t, Parked> retries;       // woken but no thread could start yet
  std::thread thread;
  bool opened = false;
  std::chrono::steady_clock::time_point lastOpen;
  unsigned failures = 0;
  std::shared_ptr<ReaderCount> readers;
};

// The thread a woken quiet leg reads its signalling on: it waits for the thread that handed the
// transport over to end and deletes it (the transport owned it), then reads on. Owned by the
// signalling transport as the first thread was.
class H225SignalResumeThread : public Tools::SThread {
public:
  // `readers` counts the watcher's readers that run; this one counts in it until it ends.
  H225SignalResumeThread(H323Connection& connection, Tools::SThread* previous,
                         std::shared_ptr<H323SignalWatcher::ReaderCount> readers = nullptr);
  ~H225SignalResumeThread() override;
  void Main() override;

private:
  H323Connection& connection;
  Tools::SThread* previous;
  std::shared_ptr<H323SignalWatcher::ReaderCount> readers;
  std::atomic<bool> ran{false};
};
