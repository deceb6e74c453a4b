#include "UdpReceiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "StackLog.h"

namespace sipstack {

UdpReceiver::UdpReceiver(int socket, size_t maxQueued, int largest, Handle handleDatagram, Wake wakeLoop,
                         Idle onIdle)
    : fd(socket), bound(maxQueued > 0 ? maxQueued : 1), maxDatagram(largest), handle(std::move(handleDatagram)),
      wake(std::move(wakeLoop)), idle(std::move(onIdle)), stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread = std::thread([this] { run(); });
}

UdpReceiver::~UdpReceiver() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  room.notify_all();
  if (stopFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
  }
  thread.join();
  if (stopFd >= 0) ::close(stopFd);
}

void UdpReceiver::take(std::deque<Received>& out, size_t most) {
  bool hadRoomless = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    hadRoomless = queue.size() >= 2 * bound;
    while (!queue.empty() && most-- > 0) {
      out.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  if (hadRoomless) room.notify_one();
}

bool UdpReceiver::hasWaiting() const {
  std::lock_guard<std::mutex> guard(lock);
  return !queue.empty();
}

long UdpReceiver::oldestWaitMs() const {
  std::chrono::steady_clock::time_point oldest;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (queue.empty()) return 0;
    oldest = queue.front().read;
  }
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - oldest).count());
}

void UdpReceiver::run() {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), ReaderNice) != 0)
    SLOG_INFO("The UDP reader runs at the process's priority: nice " << ReaderNice << " refused (" << errno << ")");
  const size_t slot = static_cast<size_t>(maxDatagram) + 1;  // one byte more: a longer datagram shows
  std::unique_ptr<char[]> buffers(new char[slot * BatchSize]);
  mmsghdr messages[BatchSize];
  iovec parts[BatchSize];
  sockaddr_in sources[BatchSize];
  std::vector<Received> batch;
  batch.reserve(BatchSize);
  pollfd watched[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  auto lastIdle = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock);
      room.wait(guard, [&] { return stopping || queue.size() < 2 * bound; });
      if (stopping) return;
    }
    watched[0].revents = watched[1].revents = 0;
    const int waitMs = stopFd < 0 ? 100 : idle ? IdlePeriodMs : -1;
    if (::poll(watched, stopFd >= 0 ? 2 : 1, waitMs) < 0 && errno != EINTR) {
      SLOG_ERR("Waiting for datagrams failed (" << errno << ")");
      ::poll(nullptr, 0, 10);
      continue;
    }
    if (watched[1].revents != 0) return;
    if (idle) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastIdle >= std::chrono::milliseconds(IdlePeriodMs)) {
        lastIdle = now;
        idle();
      }
    }
    if (watched[0].revents == 0) continue;
    std::memset(messages, 0, sizeof messages);
    for (int i = 0; i < BatchSize; ++i) {
      parts[i].iov_base = buffers.get() + slot * i;
      parts[i].iov_len = slot;
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, messages, BatchSize, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int error = errno;
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        SLOG_INFO("Failed (" << error << ") receiving on a UDP socket");
        if (error == EBADF || error == ENOTSOCK) return;  // the socket is gone: nothing more to read
      }
      continue;
    }
    const auto read = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      Received r{};
      r.read = read;
      const int length = static_cast<int>(messages[i].msg_len);
      if (length <= 0) continue;
      if (handle(buffers.get() + slot * i, length, sources[i], r)) batch.push_back(std::move(r));
    }
    if (batch.empty()) continue;
    bool wasEmpty = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      wasEmpty = queue.empty();
      for (Received& r : batch) queue.push_back(std::move(r));
    }
    batch.clear();
    if (wasEmpty && wake) wake();
  }
}

}  // namespace sipstack
