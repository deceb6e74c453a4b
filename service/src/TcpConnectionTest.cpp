/*
 * Resolves a host name and tries its addresses in the resolver's order until one accepts a TCP
 * connection. Each attempt has its own non-blocking socket, closed before the next one; no data is
 * sent.
 */
#include "service/TcpConnectionTest.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace Srv {

namespace {

// One attempt on one address: true when the connection was accepted within the time.
bool TryConnect(const addrinfo& a, int timeoutMs) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // The deadline is fixed once, so a wait restarted after a signal gets only the time left.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      // A negative value would make poll wait without limit.
      if (left <= 0) break;
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also wakes poll; only a pending error of 0 means connected.
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

ETcpTestResult TestTcpConnection(const std::string& address, unsigned short port, int timeoutMs) {
  if (address.empty()) return TcpTestUnknownHost;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return TcpTestUnknownHost;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // The limit holds per address: three silent ones at 2000 ms take about 6 seconds, plus the name
  // lookup.
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (TryConnect(*a, timeoutMs)) return TcpTestConnected;
  return TcpTestFailed;
}

}  // namespace Srv
