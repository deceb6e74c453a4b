#include "h323/RTPReadPoller.h"

#include "h323/H323Module.h"

#include "velklib/Thread.h"
#include "velklib/Trace.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

// It runs while there are readers and is made again for the next one after the last has gone. A
// turn runs under the poller's lock, which is how a removal waits for a turn in progress; the wait
// itself is outside it. Each registration has an identity of its own in the events, so that an event
// of a reader that has gone (its sockets perhaps already reused) is recognised and skipped.
class RTP_ReadPoller::Thread : public Tools::SThread {
public:
  explicit Thread(int threadValue) : Tools::SThread(threadValue, OwnerDeletes, PriorityAboveNormal, ReuseThread) {}

  struct Entry {
    Reader* reader;
    int handles[2];  // data, control
    bool ended;
  };
  struct Shared {
    std::mutex m;
    int poll = -1;
    int wake = -1;  // an eventfd in the poll set: a removal or an addition to look at
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, Entry> entries;
    Thread* thread = nullptr;  // the current or the last one
    bool serving = false;      // the current one has not left its loop
  };
  // Never destroyed: readers may go after the program's statics.
  static Shared& State() {
    static Shared* state = [] {
      auto* shared = new Shared;
      shared->poll = ::epoll_create1(EPOLL_CLOEXEC);
      shared->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = 0;
      if (shared->poll >= 0 && shared->wake >= 0 &&
          ::epoll_ctl(shared->poll, EPOLL_CTL_ADD, shared->wake, &event) != 0) {
        ::close(shared->poll);
        shared->poll = -1;
      }
      return shared;
    }();
    return *state;
  }
  static void Wake(Shared& state) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state.wake, &one, sizeof one);
  }
  static void Unwatch(Shared& state, Entry& entry) {
    for (int handle : entry.handles) ::epoll_ctl(state.poll, EPOLL_CTL_DEL, handle, nullptr);
  }

  void Main() override;
};

bool RTP_ReadPoller::Add(Reader& reader, int dataHandle, int controlHandle, int threadValue) {
  Thread::Shared& state = Thread::State();
  if (state.poll < 0 || dataHandle < 0 || controlHandle < 0) return false;
  Thread* ended = nullptr;
  Thread* started = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.m);
    const uint64_t id = state.nextId++;
    // The low bit tells the control socket from the data socket.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id << 1;
    if (::epoll_ctl(state.poll, EPOLL_CTL_ADD, dataHandle, &event) != 0) return false;
    event.data.u64 = id << 1 | 1;
    if (::epoll_ctl(state.poll, EPOLL_CTL_ADD, controlHandle, &event) != 0) {
      ::epoll_ctl(state.poll, EPOLL_CTL_DEL, dataHandle, nullptr);
      return false;
    }
    state.entries.emplace(id, Thread::Entry{&reader, {dataHandle, controlHandle}, false});
    if (!state.serving) {
      ended = state.thread;
      started = state.thread = new Thread(threadValue);
      state.serving = true;
    }
  }
  if (ended != nullptr) {
    ended->WaitForTermination();  // it has left its loop, and touches nothing shared any more
    delete ended;
  }
  if (started != nullptr) started->Resume();
  return true;
}

void RTP_ReadPoller::Remove(Reader& reader) {
  Thread::Shared& state = Thread::State();
  std::lock_guard<std::mutex> guard(state.m);
  for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
    if (it->second.reader != &reader) continue;
    if (!it->second.ended) Thread::Unwatch(state, it->second);
    state.entries.erase(it);
    if (state.entries.empty()) Thread::Wake(state);  // the thread ends
    return;
  }
}

bool RTP_ReadPoller::IsActive(const Reader& reader) {
  Thread::Shared& state = Thread::State();
  std::lock_guard<std::mutex> guard(state.m);
  for (const auto& [id, entry] : state.entries)
    if (entry.reader == &reader) return !entry.ended;
  return false;
}

void RTP_ReadPoller::Thread::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_ReadPoller::Thread::Main",
           "() Started thread (RTP_ReadPoller)");
  Shared& state = State();
  epoll_event events[64];
  std::unique_lock<std::mutex> guard(state.m);
  while (!state.entries.empty()) {
    guard.unlock();
    const int count = ::epoll_wait(state.poll, events, 64, -1);
    guard.lock();
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == 0) {
        uint64_t drained = 0;
        [[maybe_unused]] const ssize_t read = ::read(state.wake, &drained, sizeof drained);
        continue;
      }
      auto it = state.entries.find(key >> 1);
      if (it == state.entries.end() || it->second.ended) continue;  // removed or ended meanwhile
      Entry& entry = it->second;
      if (!entry.reader->OnReadable((key & 1) != 0)) {
        entry.ended = true;
        Unwatch(state, entry);
      }
    }
  }
  state.serving = false;
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_ReadPoller::Thread::Main",
           "() Finished thread (RTP_ReadPoller)");
}
