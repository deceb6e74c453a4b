#include "velklib/Socket.h"

#include "ChannelPlat.h"
#include "SocketPlat.h"
#include "velklib/HostName.h"
#include "velklib/String.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace Tools {

// ---------------------------------------------------------------------------------------------
// Error mapping

namespace {

struct ErrnoMapping {
  int error;
  int winsock;
};

// The one table from errno to the Winsock codes of the server.
const ErrnoMapping errnoMappings[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {ENOTSOCK, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // a connect under way, which Winsock reports as "would block"
    {EALREADY, WSAEALREADY},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENODEV, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // the connection is gone: a reset peer or a closed sending side
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

constexpr int ReadableEvents = POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr int WritableEvents = POLLOUT | POLLHUP | POLLERR | POLLNVAL;
constexpr int ExceptionEvents = POLLPRI | POLLERR | POLLNVAL;

sockaddr_in MakeAddress(const SInAddr& address, unsigned short port) {
  sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address.Get();
  return a;
}

// The channel code that CheckResult gives a Winsock error.
int ChannelCodeOf(int winsock) {
  struct Probe : SChannel {};
  Probe probe;
  SetLastSystemError(winsock);
  probe.CheckResult(-2, ChannelSlotGeneral);
  return probe.GetLastErrorCode();
}

}  // namespace

int ErrnoToWinsock(int error) {
  if (error == 0) return 0;
  for (const auto& m : errnoMappings)
    if (m.error == error) return m.winsock;
  return 0x10000 + error;
}

namespace Plat {

void SetLastErrorFromErrno() { SetLastSystemError(ErrnoToWinsock(errno)); }

int Poll(pollfd* fds, size_t count, int timeoutMs) {
  timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int remaining = timeoutMs;
  for (;;) {
    int r = ::poll(fds, count, remaining);
    if (r >= 0 || errno != EINTR) return r;
    if (timeoutMs < 0) continue;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeoutMs) return 0;
    remaining = static_cast<int>(timeoutMs - elapsed);
  }
}

int PollOne(int fd, short events, int timeoutMs) {
  pollfd p {fd, events, 0};
  int r = Poll(&p, 1, timeoutMs);
  if (r > 0 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return r;
}

}  // namespace Plat

// ---------------------------------------------------------------------------------------------
// The process-wide start

SWinSock::SWinSock() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

SWinSock::~SWinSock() = default;

namespace {
SWinSock winSock;
}

// ---------------------------------------------------------------------------------------------
// SSocket

SSocket::SSocket() = default;

SSocket::SSocket(const SQosSettings& settings) : qos(settings) {}

SSocket::~SSocket() {
  if (IsOpen()) SSocket::Close();
}

bool SSocket::CheckResult(int result, int slot) {
  return SChannel::CheckResult(result < 0 ? -2 : result, slot);
}

bool SSocket::FailFromErrno(int slot) {
  Plat::SetLastErrorFromErrno();
  CheckResult(-1, slot);
  return false;
}

bool SSocket::IsDatagram() const {
  int type = 0;
  socklen_t len = sizeof type;
  return handle >= 0 && ::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

bool SSocket::TimedReceive(void* buffer, int size, void* from, int& count) {
  count = 0;
  if (!Plat::IsInfinite(readTimeout)) {
    int r = Plat::PollOne(handle, POLLIN, Plat::PollTimeout(readTimeout));
    if (r < 0) return FailFromErrno();
    if (r == 0) {
      SetError(ChannelTimeout, EAGAIN, ChannelSlotGeneral);
      return false;
    }
  }
  iovec io {buffer, static_cast<size_t>(size)};
  msghdr msg {};
  msg.msg_name = from;
  msg.msg_namelen = from ? sizeof(sockaddr_in) : 0;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::recvmsg(handle, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A datagram socket learns of an unreachable peer port through the next receive; Winsock calls
    // that a reset connection.
    if (errno == ECONNREFUSED && IsDatagram()) {
      SetLastSystemError(WSAECONNRESET);
      CheckResult(-1, ChannelSlotGeneral);
      return false;
    }
    return FailFromErrno();
  }
  if (msg.msg_flags & MSG_TRUNC) {
    // A datagram larger than the buffer: its first bytes are there, the rest is lost.
    count = static_cast<int>(n);
    SetLastSystemError(WSAEMSGSIZE);
    CheckResult(-1, ChannelSlotGeneral);
    return false;
  }
  CheckResult(0, ChannelSlotGeneral);
  count = static_cast<int>(n);
  return n > 0;
}

bool SSocket::TimedSend(const void* data, int length, const void* to) {
  lastWriteCount = 0;
  if (!Plat::IsInfinite(writeTimeout)) {
    int r = Plat::PollOne(handle, POLLOUT, Plat::PollTimeout(writeTimeout));
    if (r < 0) return false;
    if (r == 0) {
      errno = EAGAIN;
      return false;
    }
  }
  ssize_t n;
  do {
    n = ::sendto(handle, data, length > 0 ? static_cast<size_t>(length) : 0, MSG_NOSIGNAL,
                 static_cast<const sockaddr*>(to), to ? sizeof(sockaddr_in) : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailFromErrno();
  CheckResult(0, ChannelSlotGeneral);
  if (n == 0) return false;
  lastWriteCount = static_cast<int>(n);
  return true;
}

bool SSocket::Read(void* buffer, int length) {
  FlushStream();
  lastReadCount = 0;
  if (length <= 0) {
    SetError(ChannelBadParameter, EINVAL, ChannelSlotRead);
    return false;
  }
  int count = 0;
  bool ok = TimedReceive(buffer, length, nullptr, count);
  lastReadCount = count;
  return ok;
}

bool SSocket::Write(const void* data, int length) {
  FlushStream();
  return TimedSend(data, length, nullptr) && lastWriteCount >= length;
}

bool SSocket::Close() {
  if (!IsOpen()) return false;
  FlushStream();
  // Only one of two racing closers gets the descriptor.
  const int fd = handle.exchange(-1);
  if (fd < 0) return false;
  // Wakes threads that wait on this socket in poll, receive or accept.
  ::shutdown(fd, SHUT_RDWR);
  int r = ::close(fd);
  if (r < 0) Plat::SetLastErrorFromErrno();
  return CheckResult(r, ChannelSlotGeneral);
}

void SSocket::CloseSocket() {
  const int fd = handle.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool SSocket::Shutdown(int how) {
  if (::shutdown(handle, how) != 0) return FailFromErrno();
  return CheckResult(0, ChannelSlotGeneral);
}

bool SSocket::Connect(const std::string&) { return false; }
bool SSocket::Listen(int, unsigned short, bool) { return false; }
bool SSocket::Accept(SSocket&) { return false; }
bool SSocket::OpenSocket() { return false; }
const char* SSocket::GetProtocol() const { return nullptr; }

unsigned short SSocket::GetPortByName(const std::string& service) const {
  return Tools::GetPortByName(GetProtocol(), service);
}

std::string SSocket::GetNameByPort(unsigned short value) const { return Tools::GetNameByPort(GetProtocol(), value); }

bool SSocket::SetOption(int option, int value, int level) {
  if (::setsockopt(handle, level, option, &value, sizeof value) != 0) return FailFromErrno();
  return CheckResult(0, ChannelSlotGeneral);
}

bool SSocket::SetOption(int option, const void* value, int length, int level) {
  if (::setsockopt(handle, level, option, value, static_cast<socklen_t>(length)) != 0) return FailFromErrno();
  return CheckResult(0, ChannelSlotGeneral);
}

bool SSocket::GetOption(int option, int& value, int level) {
  socklen_t len = sizeof value;
  if (::getsockopt(handle, level, option, &value, &len) != 0) return FailFromErrno();
  return CheckResult(0, ChannelSlotGeneral);
}

bool SSocket::SetNonBlocking(bool nonBlocking) {
  int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0) return FailFromErrno();
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(handle, F_SETFL, flags) != 0) return FailFromErrno();
  return CheckResult(0, ChannelSlotGeneral);
}

// ---------------------------------------------------------------------------------------------
// Waiting on several sockets

int SChannel::Select(SChannel& a, SChannel& b, const STimeInterval& timeout) {
  if (!a.IsOpen() || !b.IsOpen()) return ChannelNotOpen;
  pollfd fds[2] = {{a.GetHandle(), POLLIN, 0}, {b.GetHandle(), POLLIN, 0}};
  int r = Plat::Poll(fds, 2, Plat::PollTimeout(timeout));
  if (r < 0) return ChannelCodeOf(ErrnoToWinsock(errno));
  if (r == 0) return 0;
  bool ra = fds[0].revents & ReadableEvents;
  bool rb = fds[1].revents & ReadableEvents;
  return ra && rb ? -3 : ra ? -1 : -2;
}

int SChannel::Select(SChannel& a, SChannel& b) { return Select(a, b, STimeInterval(ChannelInfiniteTimeout)); }

int SChannel::Select(SSocketList& readList, SSocketList& writeList, SSocketList& exceptList,
                     const STimeInterval& timeout) {
  struct Wait {
    SSocketList* list;
    short events;
    short ready;
  };
  Wait waits[3] = {{&readList, POLLIN, ReadableEvents},
                   {&writeList, POLLOUT, WritableEvents},
                   {&exceptList, POLLPRI, ExceptionEvents}};
  std::vector<pollfd> fds;
  for (auto& w : waits) {
    for (SSocket* s : *w.list) {
      if (!s || !s->IsOpen()) return ChannelNotOpen;
      fds.push_back(pollfd{s->GetHandle(), w.events, 0});
    }
  }
  int r = Plat::Poll(fds.data(), fds.size(), Plat::PollTimeout(timeout));
  if (r < 0) return ChannelCodeOf(ErrnoToWinsock(errno));
  for (auto& w : waits)
    for (SSocket* s : *w.list)
      if (s->GetHandle() < 0) return ChannelInterrupted;
  size_t index = 0;
  for (auto& w : waits) {
    SSocketList ready;
    for (SSocket* s : *w.list) {
      if (r > 0 && (fds[index].revents & w.ready)) ready.push_back(s);
      ++index;
    }
    w.list->swap(ready);
  }
  return 0;
}

int SChannel::Select(SSocketList& readList, const STimeInterval& timeout) {
  SSocketList none1, none2;
  return Select(readList, none1, none2, timeout);
}

// ---------------------------------------------------------------------------------------------
// SIPSocket

SIPSocket::SIPSocket() = default;

SIPSocket::SIPSocket(const SQosSettings& settings) : SSocket(settings) {}

std::string SIPSocket::GetName() const {
  sockaddr_in peer {};
  socklen_t len = sizeof peer;
  if (handle < 0 || ::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::string();
  SInAddr address;
  address.Set(peer.sin_addr.s_addr);
  char portText[16];
  std::snprintf(portText, sizeof portText, ":%u", static_cast<unsigned>(ntohs(peer.sin_port)));
  return ResolveHostAddress(address) + portText;
}

void SIPSocket::GetDestination(SInAddr& address, unsigned short& destinationPort) const {
  address = SInAddr();
  destinationPort = 0;
}

bool SIPSocket::Connect(const SInAddr& iface, unsigned short localPort, const SInAddr& address) {
  if (IsOpen()) CloseSocket();
  if (!OpenSocket()) return false;
  if (localPort != 0 || iface.IsSet()) {
    int one = 1;
    sockaddr_in local = MakeAddress(iface, localPort);
    // From an address with any port: the port is chosen by connect against the whole connection's
    // addresses, not by bind against every socket on that address (a search that grows with the
    // connections closed lately and waiting out their time).
    if (localPort == 0) ::setsockopt(handle, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      FailFromErrno();
      CloseSocket();
      return false;
    }
  }
  interface = iface;
  sockaddr_in remote = MakeAddress(address, port);
  int error = 0;
  if (Plat::IsInfinite(readTimeout)) {
    if (::connect(handle, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      error = errno;
      if (error == EINTR || error == EINPROGRESS) {
        // The connection goes on after an interruption: wait for its outcome.
        int r = Plat::PollOne(handle, POLLOUT, -1);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (r > 0 && ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &soError, &len) == 0)
          error = soError;
        else if (r < 0)
          error = errno;
      }
    }
    error = ErrnoToWinsock(error);
  } else {
    int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
      error = ErrnoToWinsock(errno);
    } else if (::connect(handle, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        error = ErrnoToWinsock(errno);
      } else {
        int r = Plat::PollOne(handle, POLLOUT, Plat::PollTimeout(readTimeout));
        if (r == 0) {
          error = WSAETIMEDOUT;
        } else if (r < 0) {
          error = ErrnoToWinsock(errno);
        } else {
          int soError = 0;
          socklen_t len = sizeof soError;
          if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
          error = ErrnoToWinsock(soError);
        }
      }
    }
    if (flags >= 0 && ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0 && error == 0)
      error = ErrnoToWinsock(errno);
  }
  SetLastSystemError(error);
  if (!CheckResult(error ? -1 : 0, ChannelSlotGeneral)) {
    CloseSocket();
    interface = SInAddr(0, 0, 0, 0);
    return false;
  }
  return true;
}

bool SIPSocket::StartConnect(const SInAddr& address) {
  if (!IsOpen() && !OpenSocket()) return false;
  if (!SetNonBlocking(true)) {
    int error = errno;
    CloseSocket();
    errno = error;
    return false;
  }
  sockaddr_in remote = MakeAddress(address, port);
  if (::connect(handle, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
    return CheckResult(0, ChannelSlotGeneral);
  // An interrupted connect goes on in the background just as one under way.
  if (errno == EINPROGRESS || errno == EINTR) return CheckResult(0, ChannelSlotGeneral);
  int error = errno;
  FailFromErrno();
  CloseSocket();
  errno = error;
  return false;
}

bool SIPSocket::FinishConnect() {
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return FailFromErrno();
  if (soError == 0) {
    sockaddr_in peer {};
    len = sizeof peer;
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return CheckResult(0, ChannelSlotGeneral);
    soError = errno;
  }
  errno = soError;
  return FailFromErrno();
}

bool SIPSocket::Connect(const SInAddr& iface, const SInAddr& address) { return Connect(iface, 0, address); }

bool SIPSocket::Connect(unsigned short localPort, const SInAddr& address) {
  return Connect(SInAddr(0, 0, 0, 0), localPort, address);
}

bool SIPSocket::Connect(const SInAddr& address) { return Connect(SInAddr(0, 0, 0, 0), 0, address); }

bool SIPSocket::Connect(const std::string& hostName) {
  SInAddr address;
  if (!ResolveHostName(hostName, address)) return false;
  return Connect(static_cast<unsigned short>(0), address);
}

bool SIPSocket::Listen(int backlog, unsigned short newPort, bool exclusive) {
  return Listen(SInAddr(0, 0, 0, 0), backlog, newPort, exclusive);
}

bool SIPSocket::Listen(const SInAddr& iface, int, unsigned short newPort, bool exclusive) {
  if (newPort != 0) port = newPort;
  if (!IsOpen() && !OpenSocket()) return false;
  int reuse = exclusive ? 0 : 1;
  sockaddr_in local = MakeAddress(iface, port);
  sockaddr_in bound {};
  socklen_t len = sizeof bound;
  if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    FailFromErrno();
    CloseSocket();
    return false;
  }
  CheckResult(0, ChannelSlotGeneral);
  port = ntohs(bound.sin_port);
  interface = iface;
  if (qos.protocol != 1) SetQos(qos, qosDestination, qosDestinationPort);
  return true;
}

bool SIPSocket::GetLocalAddress(SInAddr& address, unsigned short& localPort, bool useInterface) {
  sockaddr_in local {};
  socklen_t len = sizeof local;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &len) != 0) return FailFromErrno();
  CheckResult(0, ChannelSlotGeneral);
  address.Set(local.sin_addr.s_addr);
  if (!address.IsSet()) address = useInterface ? interface : SInAddr(0, 0, 0, 0);
  localPort = ntohs(local.sin_port);
  return true;
}

bool SIPSocket::GetLocalAddress(SInAddr& address, bool useInterface) {
  unsigned short ignored = 0;
  return GetLocalAddress(address, ignored, useInterface);
}

bool SIPSocket::GetPeerAddress(SInAddr& address, unsigned short& peerPort) {
  sockaddr_in peer {};
  socklen_t len = sizeof peer;
  if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return FailFromErrno();
  CheckResult(0, ChannelSlotGeneral);
  address.Set(peer.sin_addr.s_addr);
  peerPort = ntohs(peer.sin_port);
  return true;
}

bool SIPSocket::GetPeerAddress(SInAddr& address) {
  unsigned short ignored = 0;
  return GetPeerAddress(address, ignored);
}

// ---------------------------------------------------------------------------------------------
// STCPSocket

STCPSocket::STCPSocket(unsigned short value, int) { port = value; }

STCPSocket::STCPSocket(const std::string& hostName, unsigned short value, int) {
  port = value;
  Connect(hostName);
}

SObject* STCPSocket::Clone() const { return new STCPSocket(port); }

bool STCPSocket::OpenSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return FailFromErrno();
  handle = fd;
  return CheckResult(0, ChannelSlotGeneral);
}

const char* STCPSocket::GetProtocol() const { return "tcp"; }

bool STCPSocket::Write(const void* data, int length) {
  FlushStream();
  lastWriteCount = 0;
  if (length <= 0) return length == 0;
  auto* bytes = static_cast<const char*>(data);
  int total = 0;
  while (total < length) {
    if (!TimedSend(bytes + total, length - total, nullptr)) {
      lastWriteCount = total;
      return false;
    }
    total += lastWriteCount;
  }
  lastWriteCount = total;
  return true;
}

bool STCPSocket::Listen(const SInAddr& iface, int backlog, unsigned short newPort, bool exclusive) {
  if (!SIPSocket::Listen(iface, backlog, newPort, exclusive)) return false;
  if (::listen(handle, backlog) != 0) {
    FailFromErrno();
    CloseSocket();
    return false;
  }
  return true;
}

bool STCPSocket::Accept(SSocket& listener) { return Accept(listener, false); }

bool STCPSocket::Accept(SSocket& listener, bool nonBlocking) {
  if (!Plat::IsInfinite(listener.GetReadTimeout())) {
    int r = Plat::PollOne(listener.GetHandle(), POLLIN, Plat::PollTimeout(listener.GetReadTimeout()));
    if (r == 0) {
      SetLastSystemError(WSAETIMEDOUT);
      CheckResult(-1, ChannelSlotGeneral);
      return false;
    }
    if (r != 1) return FailFromErrno();
  }
  int fd;
  do {
    fd = ::accept4(listener.GetHandle(), nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailFromErrno();
  if (IsOpen()) CloseSocket();
  handle = fd;
  port = listener.GetPort();
  clear();
  return CheckResult(0, ChannelSlotGeneral);
}

bool STCPSocket::WriteOutOfBand(const void* data, int length) {
  ssize_t n = ::send(handle, data, length > 0 ? static_cast<size_t>(length) : 0, MSG_OOB | MSG_NOSIGNAL);
  if (n < 0) {
    lastWriteCount = 0;
    return FailFromErrno();
  }
  lastWriteCount = static_cast<int>(n);
  return CheckResult(0, ChannelSlotGeneral);
}

void STCPSocket::OnOutOfBand(const void*, int) {}

// ---------------------------------------------------------------------------------------------
// Datagram sockets

SIPDatagramSocket::SIPDatagramSocket() = default;

SIPDatagramSocket::SIPDatagramSocket(const SQosSettings& settings) : SIPSocket(settings) {}

bool SIPDatagramSocket::ReceiveFrom(void* buffer, int size, SInAddr& address, unsigned short& fromPort, int& count) {
  FlushStream();
  if (size <= 0) {
    count = 0;
    SetError(ChannelBadParameter, EINVAL, ChannelSlotRead);
    return false;
  }
  sockaddr_in from {};
  bool ok = TimedReceive(buffer, size, &from, count);
  if (count > 0 || ok) {
    address.Set(from.sin_addr.s_addr);
    fromPort = ntohs(from.sin_port);
  }
  return ok && count > 0;
}

bool SIPDatagramSocket::ReceiveFrom(void* buffer, int size, SInAddr& address, unsigned short& fromPort) {
  int count = 0;
  bool ok = ReceiveFrom(buffer, size, address, fromPort, count);
  lastReadCount = count;
  return ok;
}

bool SIPDatagramSocket::SendTo(const void* data, int length, const SInAddr& address, unsigned short toPort) {
  FlushStream();
  sockaddr_in to = MakeAddress(address, toPort);
  return TimedSend(data, length, &to) && lastWriteCount >= length;
}

void SIPDatagramSocket::SetDestination(const SInAddr& address, unsigned short toPort) {
  destination = address;
  destinationPort = toPort;
}

void SIPDatagramSocket::GetDestination(SInAddr& address, unsigned short& toPort) const {
  address = destination;
  toPort = destinationPort;
}

void SIPDatagramSocket::GetLastSender(SInAddr& address, unsigned short& fromPort) const {
  address = lastSender;
  fromPort = lastSenderPort;
}

SUDPSocket::SUDPSocket(unsigned short value, int) {
  port = value;
  OpenSocket();
}

SUDPSocket::SUDPSocket(const SQosSettings& settings, unsigned short value, int) : SIPDatagramSocket(settings) {
  port = value;
  OpenSocket();
}

bool SUDPSocket::OpenSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return FailFromErrno();
  handle = fd;
  return CheckResult(0, ChannelSlotGeneral);
}

const char* SUDPSocket::GetProtocol() const { return "udp"; }

bool SUDPSocket::Read(void* buffer, int length) {
  SInAddr from;
  unsigned short fromPort = 0;
  int count = 0;
  bool ok = ReceiveFrom(buffer, length, from, fromPort, count);
  lastReadCount = count;
  if (ok) {
    lastSender = from;
    lastSenderPort = fromPort;
  }
  return ok;
}

bool SUDPSocket::Write(const void* data, int length) {
  if (destinationPort != 0) return SendTo(data, length, destination, destinationPort);
  return SSocket::Write(data, length);
}

bool SUDPSocket::Connect(const std::string& hostName) {
  destinationPort = 0;
  return SIPSocket::Connect(hostName);
}

// ---------------------------------------------------------------------------------------------
// Service names

unsigned short GetPortByName(const char* protocol, const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    uint32_t value = 0;
    for (char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
    return static_cast<unsigned short>(value & 0xFFFF);
  }
  size_t blank = text.find_first_of(" \t\r\n");
  std::string name = blank == std::string::npos ? text : text.substr(0, blank);
  servent entry {};
  servent* result = nullptr;
  char buffer[4096];
  if (!name.empty() && ::getservbyname_r(name.c_str(), protocol, &entry, buffer, sizeof buffer, &result) == 0 &&
      result)
    return ntohs(static_cast<uint16_t>(result->s_port));
  long long value = -1;
  auto parse = [](const std::string& digits) {
    long long v = 0;
    size_t i = 0;
    while (i < digits.size() && (digits[i] == ' ' || digits[i] == '\t')) ++i;
    bool any = false;
    for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
      any = true;
      if (v < 1000000) v = v * 10 + (digits[i] - '0');
    }
    return any ? v : 0LL;
  };
  if (blank != std::string::npos)
    value = parse(text.substr(blank + 1));
  else if (!text.empty() && text[0] >= '0' && text[0] <= '9')
    value = parse(text);
  if (value < 0 || value > 65535) return 0;
  return static_cast<unsigned short>(value);
}

std::string GetNameByPort(const char* protocol, unsigned short value) {
  servent entry {};
  servent* result = nullptr;
  char buffer[4096];
  if (::getservbyport_r(htons(value), protocol, &entry, buffer, sizeof buffer, &result) == 0 && result &&
      result->s_name)
    return result->s_name;
  return std::to_string(value);
}

}  // namespace Tools
