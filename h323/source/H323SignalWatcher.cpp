#include "h323/H323SignalWatcher.h"

#include "h323/H323Connection.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "velklib/Trace.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The key of the wake-up descriptor's events; parked transports count from 1.
constexpr uint64_t kWakeKey = 0;
// How soon a leg whose reader could not start is tried again.
constexpr int kRetryMs = 100;

}  // namespace

H323SignalWatcher::H323SignalWatcher() : readers(std::make_shared<ReaderCount>()) {
  std::lock_guard<std::mutex> guard(lock);
  OpenUnlocked();
}

bool H323SignalWatcher::OpenUnlocked() {
  if (thread.joinable()) return true;
  // Made again when a quiet leg needs it, but not more than once a second: without descriptors every
  // attempt fails.
  const auto now = std::chrono::steady_clock::now();
  if (opened && now - lastOpen < std::chrono::seconds(1)) return false;
  opened = true;
  lastOpen = now;
  if (epollFd < 0) epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (wakeFd < 0) wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd >= 0 && wakeFd >= 0) {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeKey;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) == 0 || errno == EEXIST) {
      try {
        thread = std::thread([this] { Run(); });
        if (failures > 0)
          VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323SignalWatcher::Open",
                   "() Watching quiet signalling channels again after " << failures << " failed attempts");
        failures = 0;
        return true;
      } catch (const std::exception&) {
      }
    }
  }
  const int error = errno;
  if (failures++ % 60 == 0)
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323SignalWatcher::Open",
             "() Cannot watch quiet signalling channels: " << std::strerror(error)
                                                           << "; each call keeps its threads until it can");
  if (epollFd >= 0) ::close(epollFd);
  if (wakeFd >= 0) ::close(wakeFd);
  epollFd = wakeFd = -1;
  return false;
}

bool H323SignalWatcher::Watch() {
  std::lock_guard<std::mutex> guard(lock);
  return !stop.load() && OpenUnlocked();
}

H323SignalWatcher::~H323SignalWatcher() {
  stop = true;
  if (thread.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    thread.join();
  }
  if (!parked.empty() || !retries.empty())
    VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323SignalWatcher::~H323SignalWatcher",
             "() " << parked.size() + retries.size() << " quiet signalling channels left unwatched");
  if (epollFd >= 0) ::close(epollFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

bool H323SignalWatcher::Park(H323TransportTCP& transport, H323Connection& connection) {
  Tools::SChannel* socket = transport.GetReadChannel();
  const int fd = socket != nullptr ? socket->GetHandle() : -1;
  if (fd < 0) return false;
  std::lock_guard<std::mutex> guard(lock);
  if (stop.load() || !OpenUnlocked()) return false;
  // The closing side sets the closing flag, then withdraws the transport (under this lock) if it finds
  // it watched; this side marks it watched, then looks at the closing flag. One of the two sees the
  // other's flag: a transport closing is not parked, and one parked is withdrawn before it is joined.
  transport.watched = true;
  if (transport.IsClosing() || !transport.IsOpen()) return false;
  // Only the transport's own thread hands it over, and only a thread the transport deletes: the new
  // reader deletes it once it has ended.
  Tools::SThread* current = transport.GetAttachedThread();
  if (current == nullptr || current->IsAutoDelete() || current->GetThreadId() != unsigned(::gettid())) return false;
  if (keys.count(&transport) != 0) return false;
  const uint64_t key = nextKey++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = key;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
    VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323SignalWatcher::Park",
             "() Cannot watch descriptor " << fd << ": " << std::strerror(errno));
    return false;
  }
  parked.emplace(key, Parked{&transport, &connection, fd});
  keys.emplace(&transport, key);
  return true;
}

void H323SignalWatcher::Withdraw(H323Transport& transport) {
  std::lock_guard<std::mutex> guard(lock);
  auto key = keys.find(&transport);
  if (key == keys.end()) return;
  if (auto entry = parked.find(key->second); entry != parked.end()) {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, entry->second.fd, nullptr);
    parked.erase(entry);
  }
  retries.erase(key->second);
  keys.erase(key);
}

size_t H323SignalWatcher::GetParkedCount() {
  std::lock_guard<std::mutex> guard(lock);
  return parked.size() + retries.size();
}

bool H323SignalWatcher::StartReader(const Parked& entry) {
  // Many legs woken at once (their peers closed together) start their readers a bounded number at a
  // time; the others are tried again as those end.
  if (readers->running.load() >= int(maxReaders.load())) return false;
  Tools::SThread* previous = entry.transport->GetAttachedThread();
  auto* reader = new H225SignalResumeThread(*entry.connection, previous, readers);
  if (!reader->HasThread()) {
    delete reader;
    return false;
  }
  // The connection stays while its transport is parked here: its clean-up withdraws the transport
  // (under this lock) before anything lets the connection go.
  entry.connection->IncRef(__FILE__, __LINE__);
  entry.transport->AttachThread(reader);
  reader->Resume();
  return true;
}

void H323SignalWatcher::Run() {
  epoll_event events[64];
  int timeout = -1;
  while (!stop.load()) {
    const int ready = ::epoll_wait(epollFd, events, 64, timeout);
    if (ready < 0 && errno != EINTR) {
      VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323SignalWatcher::Run",
               "() Waiting for quiet signalling channels failed: " << std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
      continue;
    }
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < ready; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd, &count, sizeof count);
        continue;
      }
      auto entry = parked.find(key);
      if (entry == parked.end()) continue;  // withdrawn after the wait returned
      const Parked woken = entry->second;
      parked.erase(entry);
      ::epoll_ctl(epollFd, EPOLL_CTL_DEL, woken.fd, nullptr);
      if (StartReader(woken)) {
        keys.erase(woken.transport);
      } else {
        retries.emplace(key, woken);
      }
    }
    for (auto entry = retries.begin(); entry != retries.end();) {
      if (!StartReader(entry->second)) {
        ++entry;
        continue;
      }
      keys.erase(entry->second.transport);
      entry = retries.erase(entry);
    }
    if (!retries.empty() && timeout < 0)
      VK_TRACE(readers->running.load() >= int(maxReaders.load()) ? Tools::TraceInfo : Tools::TraceError, H323TraceH225(),
               this, 0, "H323SignalWatcher::Run",
               "() No thread for " << retries.size() << " woken signalling channels yet (" << readers->running.load()
                                   << " reading); trying again");
    timeout = retries.empty() ? -1 : kRetryMs;
  }
}

// ---- The woken leg's reader ------------------------------------------------------------------------------

H225SignalResumeThread::H225SignalResumeThread(H323Connection& connection, Tools::SThread* previous,
                                               std::shared_ptr<H323SignalWatcher::ReaderCount> readers)
    : Tools::SThread(30000, OwnerDeletes, PriorityNormal, ReuseThread),
      connection(connection),
      previous(previous),
      readers(std::move(readers)) {
  if (!this->readers) return;
  const int running = ++this->readers->running;
  for (int peak = this->readers->peak.load(); running > peak && !this->readers->peak.compare_exchange_weak(peak, running);) {
  }
}

H225SignalResumeThread::~H225SignalResumeThread() {
  // A reader that never ran counts no more.
  if (readers && !ran) --readers->running;
}

void H225SignalResumeThread::Main() {
  ran = true;
  struct Done {
    std::shared_ptr<H323SignalWatcher::ReaderCount>& readers;
    ~Done() {
      if (readers) --readers->running;
    }
  } done{readers};
  // The thread that handed the transport over has left the call's signalling; it ends at once.
  if (previous != nullptr) {
    previous->WaitForTermination();
    delete previous;
    previous = nullptr;
  }
  connection.HandleSigChannel();
  // The reference the watcher took when it started this reader.
  connection.DecRef(__FILE__, __LINE__);
}
