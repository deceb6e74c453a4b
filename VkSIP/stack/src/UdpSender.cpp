#include "UdpSender.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace sipstack {

UdpSender::UdpSender(int socket, size_t maxQueued, Wake wakeLoop)
    : fd(socket), bound(maxQueued > 0 ? maxQueued : 1), wake(std::move(wakeLoop)), thread([this] { run(); }) {}

UdpSender::~UdpSender() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  work.notify_all();
  room.notify_all();
  thread.join();
}

void UdpSender::send(sockaddr_in to, std::string&& data, uint64_t token) {
  {
    std::unique_lock<std::mutex> guard(lock);
    // The sender never waits for long (the socket takes datagrams as fast as the kernel hands them
    // on), so a full queue holds its producer back briefly instead of dropping what it made.
    if (queue.size() >= bound && !stopping) {
      work.notify_one();  // held or not, a full queue is the sender's to drain now
      room.wait(guard, [&] { return queue.size() < bound || stopping; });
    }
    queue.push_back(Datagram{to, std::move(data), token});
    // Awake already (it had more than this one to send), or woken at the release.
    if (queue.size() > 1 || held) return;
  }
  work.notify_one();
}

void UdpSender::hold(bool hold) {
  {
    std::lock_guard<std::mutex> guard(lock);
    held = hold;
    if (held || queue.empty()) return;
  }
  work.notify_one();
}

std::vector<UdpSender::Failure> UdpSender::takeFailures() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<Failure> taken;
  taken.swap(failures);
  return taken;
}

bool UdpSender::hasFailures() const {
  std::lock_guard<std::mutex> guard(lock);
  return !failures.empty();
}

size_t UdpSender::pending() const {
  std::lock_guard<std::mutex> guard(lock);
  return queue.size() + inFlight;
}

void UdpSender::run() {
  std::vector<Datagram> batch;
  batch.reserve(BatchSize);
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    work.wait(guard, [&] { return stopping || !queue.empty(); });
    if (queue.empty()) return;
    while (!queue.empty() && batch.size() < BatchSize) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    inFlight = batch.size();
    const bool last = stopping;
    guard.unlock();
    room.notify_all();
    std::vector<Failure> failed;
    bool giveUp = last;
    for (size_t done = 0; done < batch.size();) {
      const size_t n = sendSome(batch, done, failed);
      if (n > 0) {
        done += n;
        continue;
      }
      if (giveUp) {
        // Stopping and the socket has no room: what is left is not sent.
        for (; done < batch.size(); ++done) failed.push_back(Failure{batch[done].token, EAGAIN, batch[done].to});
        break;
      }
      // No room in the socket: wait for it, a stop meanwhile gives up after one more try.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      std::lock_guard<std::mutex> check(lock);
      giveUp = stopping;
    }
    batch.clear();
    guard.lock();
    inFlight = 0;
    if (!failed.empty()) {
      failures.insert(failures.end(), failed.begin(), failed.end());
      guard.unlock();
      if (wake) wake();
      guard.lock();
    }
  }
}

size_t UdpSender::sendSome(std::vector<Datagram>& batch, size_t first, std::vector<Failure>& failed) {
  mmsghdr messages[BatchSize] = {};
  iovec parts[BatchSize];
  const size_t count = batch.size() - first;
  for (size_t i = 0; i < count; ++i) {
    Datagram& d = batch[first + i];
    parts[i].iov_base = d.data.data();
    parts[i].iov_len = d.data.size();
    messages[i].msg_hdr.msg_name = &d.to;
    messages[i].msg_hdr.msg_namelen = sizeof d.to;
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int sent = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0) return static_cast<size_t>(sent);
  const int error = sent < 0 ? errno : EIO;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
  // The first datagram cannot go (sendmmsg reports an error only when none went): it fails alone,
  // the others are tried again.
  failed.push_back(Failure{batch[first].token, error, batch[first].to});
  return 1;
}

}  // namespace sipstack
