#include "h323/RTPMediaClock.h"

#include "h323/H323Module.h"

#include "velklib/Thread.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

int64_t NowMs() { return Tools::STimeInterval::Now().GetMilliseconds(); }

}  // namespace

// It runs while there are tasks or readers and is made again for the next one after the last has
// gone. Turns run under the clock's lock, which is how a removal waits for a turn in progress; the
// wait itself is outside it. Each reader's registration has an identity of its own in the events, so
// that an event of a reader that has gone (its sockets perhaps already reused) is recognised and
// skipped.
class RTP_MediaClock::Thread : public Tools::SThread {
public:
  explicit Thread(int threadValue) : Tools::SThread(threadValue, OwnerDeletes, PriorityAboveNormal, ReuseThread) {}

  struct Slot {
    Task* task;
    int64_t frameTime;  // ms
    int64_t next;       // ms of the monotonic clock
    bool ended;
  };
  struct Entry {
    Reader* reader;
    int handles[2];  // data, control
    bool ended;
  };
  struct Shared {
    std::mutex m;
    int poll = -1;
    int wake = -1;  // an eventfd in the poll set: something to look at before the next frame time
    std::vector<Slot> slots;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, Entry> entries;
    Thread* thread = nullptr;  // the current or the last one
    bool serving = false;      // the current one has not left its loop
  };
  // Never destroyed: tasks may go after the program's statics.
  static Shared& State() {
    static Shared* state = [] {
      auto* shared = new Shared;
      shared->poll = ::epoll_create1(EPOLL_CLOEXEC);
      shared->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = 0;
      if (shared->poll >= 0 &&
          (shared->wake < 0 || ::epoll_ctl(shared->poll, EPOLL_CTL_ADD, shared->wake, &event) != 0)) {
        ::close(shared->poll);  // without them readers read in threads of their own, and the clock naps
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
  // Under the lock: a thread serves, one made if none does; the one that ended before is returned
  // to be deleted outside the lock.
  static Thread* Serve(Shared& state, int threadValue, Thread*& started) {
    if (state.serving) {
      Wake(state);
      return nullptr;
    }
    Thread* ended = state.thread;
    started = state.thread = new Thread(threadValue);
    state.serving = true;
    return ended;
  }
  static void Start(Thread* ended, Thread* started) {
    if (ended != nullptr) {
      ended->WaitForTermination();  // it has left its loop, and touches nothing shared any more
      delete ended;
    }
    if (started != nullptr) started->Resume();
  }

  void Main() override;

private:
  // Every task whose frame time has come takes its turn; the earliest next frame time, or INT64_MAX.
  static int64_t RunDueTasks(Shared& state);
  static void RunReaders(Shared& state, const epoll_event* events, int count);
};

void RTP_MediaClock::Add(Task& task, int64_t frameTimeMs, int threadValue) {
  Thread::Shared& state = Thread::State();
  Thread* ended = nullptr;
  Thread* started = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.m);
    state.slots.push_back(Thread::Slot{&task, std::max<int64_t>(1, frameTimeMs), NowMs(), false});
    ended = Thread::Serve(state, threadValue, started);
  }
  Thread::Start(ended, started);
}

void RTP_MediaClock::Remove(Task& task) {
  Thread::Shared& state = Thread::State();
  std::lock_guard<std::mutex> guard(state.m);
  auto it = std::find_if(state.slots.begin(), state.slots.end(), [&](const Thread::Slot& slot) {
    return slot.task == &task;
  });
  if (it == state.slots.end()) return;
  state.slots.erase(it);
  if (state.slots.empty() && state.entries.empty()) Thread::Wake(state);  // the thread ends
}

bool RTP_MediaClock::IsActive(const Task& task) {
  Thread::Shared& state = Thread::State();
  std::lock_guard<std::mutex> guard(state.m);
  for (const Thread::Slot& slot : state.slots)
    if (slot.task == &task) return !slot.ended;
  return false;
}

bool RTP_MediaClock::Add(Reader& reader, int dataHandle, int controlHandle, int threadValue) {
  Thread::Shared& state = Thread::State();
  if (state.poll < 0 || dataHandle < 0 || controlHandle < 0) return false;
  Thread* ended = nullptr;
  Thread* started = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.m);
    const uint64_t id = state.nextId++;
    // The low bit tells the control socket from the data socket; 0 is the wake-up.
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
    if (!state.serving) ended = Thread::Serve(state, threadValue, started);
  }
  Thread::Start(ended, started);
  return true;
}

void RTP_MediaClock::Remove(Reader& reader) {
  Thread::Shared& state = Thread::State();
  std::lock_guard<std::mutex> guard(state.m);
  for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
    if (it->second.reader != &reader) continue;
    if (!it->second.ended) Thread::Unwatch(state, it->second);
    state.entries.erase(it);
    if (state.slots.empty() && state.entries.empty()) Thread::Wake(state);  // the thread ends
    return;
  }
}

bool RTP_MediaClock::IsActive(const Reader& reader) {
  Thread::Shared& state = Thread::State();
  std::lock_guard<std::mutex> guard(state.m);
  for (const auto& [id, entry] : state.entries)
    if (entry.reader == &reader) return !entry.ended;
  return false;
}

void RTP_MediaClock::WaitForLastThread() {
  Thread::Shared& state = Thread::State();
  Thread* last = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.m);
    if (!state.slots.empty() || !state.entries.empty()) return;  // still serving someone
    last = state.thread;
    state.thread = nullptr;
  }
  Thread::Start(last, nullptr);
}

int64_t RTP_MediaClock::Thread::RunDueTasks(Shared& state) {
  const int64_t now = NowMs();
  int64_t earliest = INT64_MAX;
  // A task late by several frames takes them one after another, as a thread of its own would have
  // after a long sleep.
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
  return earliest;
}

void RTP_MediaClock::Thread::RunReaders(Shared& state, const epoll_event* events, int count) {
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

void RTP_MediaClock::Thread::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_MediaClock::Thread::Main",
           "() Started thread (RTP_MediaClock)");
  Shared& state = State();
  epoll_event events[64];
  std::unique_lock<std::mutex> guard(state.m);
  while (!state.slots.empty() || !state.entries.empty()) {
    const int64_t earliest = RunDueTasks(state);
    const int timeout = earliest == INT64_MAX ? -1 : int(std::clamp<int64_t>(earliest - NowMs(), 0, 60000));
    guard.unlock();
    int count = 0;
    if (state.poll >= 0)
      count = ::epoll_wait(state.poll, events, 64, timeout);
    else
      ::usleep(useconds_t(timeout < 0 || timeout > 20 ? 20 : timeout) * 1000);
    guard.lock();
    RunReaders(state, events, count);
  }
  state.serving = false;
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_MediaClock::Thread::Main",
           "() Finished thread (RTP_MediaClock)");
}
