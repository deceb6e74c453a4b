#include "sipstack/TcpTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "StackLog.h"
#include "TupleUtil.h"
#include "sipstack/FdSet.h"
#include "velklib/Time.h"

namespace sipstack {

namespace {

int64_t nowMs() { return Tools::STimeInterval::Now().GetMilliseconds(); }

constexpr int64_t kAcceptRestMs = 250;

bool iequalsPrefix(const std::string& s, size_t pos, const char* name) {
  size_t n = std::strlen(name);
  if (pos + n > s.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != name[i]) return false;
  return true;
}

// The Content-Length of a header section (long or compact name): -1 missing, -2 unreadable. Read
// as the parser reads it: one header whose value is digits only. A stream whose framing is in doubt
// cannot be read on, whatever the message itself would be answered.
long long contentLength(const std::string& in, size_t headerEnd) {
  long long found = -1;
  size_t pos = in.find("\r\n");
  while (pos != std::string::npos && pos < headerEnd) {
    size_t line = pos + 2;
    size_t nameEnd = line;
    if (iequalsPrefix(in, line, "content-length"))
      nameEnd = line + 14;
    else if (iequalsPrefix(in, line, "l") && line + 1 < in.size() && (in[line + 1] == ':' || in[line + 1] == ' ' || in[line + 1] == '\t'))
      nameEnd = line + 1;
    if (nameEnd != line) {
      size_t p = nameEnd;
      while (p < headerEnd && (in[p] == ' ' || in[p] == '\t')) ++p;
      if (p < headerEnd && in[p] == ':') {
        if (found != -1) return -2;  // a second one
        ++p;
        while (p < headerEnd && (in[p] == ' ' || in[p] == '\t')) ++p;
        long long value = 0;
        size_t digits = 0;
        while (p < headerEnd && std::isdigit(static_cast<unsigned char>(in[p]))) {
          if (value > 100000000) return -2;
          value = value * 10 + (in[p] - '0');
          ++p;
          ++digits;
        }
        while (p < headerEnd && (in[p] == ' ' || in[p] == '\t')) ++p;
        if (digits == 0 || in.compare(p, 2, "\r\n") != 0) return -2;
        found = value;
      }
    }
    pos = in.find("\r\n", line);
  }
  return found;
}

}  // namespace

TcpTransport::TcpTransport(const Data& interfaceAddress, int port) : TcpTransport(interfaceAddress, port, Limits()) {}

TcpTransport::TcpTransport(const Data& interfaceAddress, int port, const Limits& given)
    : Transport(TransportType::TCP, interfaceAddress, port), limits(given) {
  SLOG_INFO("Creating TCP transport host=" << interfaceAddress << " port=" << port << " ipv4=" << true);
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) throw Exception(Data("Failed to create TCP socket: ") + std::strerror(errno), __FILE__, __LINE__);
  int on = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = bindAddress();
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd, 128) != 0) {
    int error = errno;
    ::close(listenFd);
    listenFd = -1;
    throw Exception(Data("Failed to listen on TCP ") + detail::toString(a) + ": " + std::strerror(error), __FILE__,
                    __LINE__);
  }
  if (portNumber == 0) {
    sockaddr_in bound{};
    socklen_t n = sizeof bound;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &n) == 0) {
      portNumber = ntohs(bound.sin_port);
      tuple = detail::makeTuple(bindAddress(), type);
    }
  }
}

TcpTransport::~TcpTransport() {
  for (auto& [key, c] : connections) ::close(c->fd);
  if (listenFd >= 0) ::close(listenFd);
}

TcpTransport::Key TcpTransport::keyOf(const sockaddr_in& peer) {
  return (uint64_t(ntohl(peer.sin_addr.s_addr)) << 16) | ntohs(peer.sin_port);
}

void TcpTransport::holdConnection(const sockaddr_in& peer, bool held) {
  auto it = connections.find(keyOf(peer));
  if (it != connections.end()) it->second->held = held;
}

int TcpTransport::peerCount(uint32_t address) const {
  int n = 0;
  for (auto& [key, c] : connections)
    if (c->peer.sin_addr.s_addr == address) ++n;
  return n;
}

bool TcpTransport::closeOldestIdle(const uint32_t* address) {
  const Connection* oldest = nullptr;
  for (auto& [key, c] : connections)
    if ((address == nullptr || c->peer.sin_addr.s_addr == *address) && !c->held && !c->connecting && c->in.empty() &&
        c->out.empty() &&
        (oldest == nullptr || c->lastActivity < oldest->lastActivity))
      oldest = c.get();
  if (oldest == nullptr) return false;
  close(keyOf(oldest->peer), "oldest idle connection of its address, making room for a new one");
  return true;
}

bool TcpTransport::closeOldestPartial(const uint32_t* address) {
  const Connection* oldest = nullptr;
  for (auto& [key, c] : connections)
    if ((address == nullptr || c->peer.sin_addr.s_addr == *address) && !c->held && !c->connecting &&
        c->partialSince != 0 && (oldest == nullptr || c->partialSince < oldest->partialSince))
      oldest = c.get();
  if (oldest == nullptr) return false;
  close(keyOf(oldest->peer), "oldest unfinished message, making room for a new connection");
  return true;
}

void TcpTransport::buildFdSet(FdSet& fdset) {
  if (nowMs() >= acceptPausedUntil) fdset.setRead(listenFd);
  for (auto& [key, c] : connections) {
    // A peer that does not take its answers is not read: its requests wait in its own socket.
    if (!c->connecting && paused(*c))
      c->readHeld = true;
    else if (!c->connecting)
      fdset.setRead(c->fd);
    if (c->connecting || !c->out.empty()) fdset.setWrite(c->fd);
  }
}

void TcpTransport::send(const sockaddr_in& to, std::string&& data, uint64_t token) {
  Key key = keyOf(to);
  auto it = connections.find(key);
  if (it == connections.end()) {
    // Idle connections make room for outgoing ones as they do for incoming ones: trunks and phones
    // whose connection is gone are reached even when idle clients fill the table. Not while a pass
    // walks the connections: the one it stands on may be the idle one.
    if (static_cast<int>(connections.size()) >= limits.maxConnections && (walking || !closeOldestIdle(nullptr))) {
      SLOG_WARNING("TCP connection limit reached, cannot send to " << detail::toString(to));
      if (token != 0 && sink != nullptr) sink->onSendFailed(token);
      return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      SLOG_INFO("Failed (" << errno << ") connecting to " << detail::toString(to));
      if (fd >= 0) ::close(fd);
      if (token != 0 && sink != nullptr) sink->onSendFailed(token);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = to;
    c->connecting = true;
    c->opened = c->lastActivity = c->lastRead = nowMs();
    it = connections.emplace(key, std::move(c)).first;
  }
  Connection& c = *it->second;
  if (c.overflowed) {
    if (token != 0 && sink != nullptr) sink->onSendFailed(token);
    return;
  }
  c.outBytes += data.size();
  c.out.emplace_back(std::move(data), token);
  if (c.outBytes > limits.maxOutputBytes) {
    // Closed by the next pass: this one may be walking the connections.
    SLOG_WARNING("TCP output to " << detail::toString(c.peer) << " exceeds " << limits.maxOutputBytes
                                  << " bytes, closing connection");
    c.overflowed = true;
  }
}

int TcpTransport::acceptSocket(sockaddr_in& peer) {
  socklen_t n = sizeof peer;
  return ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void TcpTransport::acceptAll() {
  for (int i = 0; i < 32; ++i) {
    sockaddr_in peer{};
    int fd = acceptSocket(peer);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting client stays readable on the listening socket: without a rest the loop spins.
        SLOG_WARNING("Cannot accept TCP connections (" << std::strerror(errno) << "), trying again in "
                                                       << kAcceptRestMs << " ms");
        acceptPausedUntil = nowMs() + kAcceptRestMs;
      }
      return;
    }
    // At a cap an idle connection makes room for the new one: clients behind one address (NAT)
    // share its cap, and idle connections must not lock new clients out. The address's own cap
    // first: room made there is room in all, and no other client's connection is closed for a
    // newcomer that its own address refuses.
    // Past the idle ones, the slowest unfinished message goes: partial requests, from however many
    // addresses, cannot hold the table.
    const uint32_t address = peer.sin_addr.s_addr;
    if ((peerCount(address) >= limits.maxConnectionsPerPeer && !closeOldestIdle(&address) &&
         !closeOldestPartial(&address)) ||
        (static_cast<int>(connections.size()) >= limits.maxConnections && !closeOldestIdle(nullptr) &&
         !closeOldestPartial(nullptr))) {
      SLOG_WARNING("Too many TCP connections, refusing " << detail::toString(peer));
      ::close(fd);
      continue;
    }
    Key key = keyOf(peer);
    auto old = connections.find(key);
    if (old != connections.end()) close(key, "replaced by a new connection from the same address");
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = peer;
    c->opened = c->lastActivity = c->lastRead = nowMs();
    connections.emplace(key, std::move(c));
    SLOG_DEBUG("Accepted TCP connection from " << detail::toString(peer));
  }
}

void TcpTransport::skipKeepAlives(Connection& c) {
  size_t skip = 0;
  while (skip < c.in.size()) {
    const char ch = c.in[skip];
    if (ch == '\r' && skip + 1 == c.in.size()) break;  // its LF is still to come
    if (ch == '\r' && c.in[skip + 1] == '\n') {
      skip += 2;
      if (++c.lineEnds < 2) continue;
      c.lineEnds = 0;
      if (!c.pinged) {
        c.pinged = true;
        SLOG_INFO("Answering CRLF keep-alives of " << detail::toString(c.peer));
      }
      // A peer that pings faster than it reads gets one answer, not a growing queue.
      if (!c.pongQueued) {
        c.out.emplace_back("\r\n", 0);
        c.outBytes += 2;
        c.pongQueued = true;
      }
    } else if (ch == '\r' || ch == '\n') {
      ++skip;
      c.lineEnds = 0;
    } else {
      c.lineEnds = 0;
      break;
    }
  }
  if (skip > 0) c.in.erase(0, skip);
}

bool TcpTransport::frame(Connection& c) {
  bool finished = false;  // a message came whole: the next one's clock starts now
  c.backlogged = false;
  for (;;) {
    skipKeepAlives(c);
    if (c.in.empty() || c.in == "\r") {
      c.partialSince = 0;
      return true;
    }
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > limits.maxMessage) {
        SLOG_WARNING("Header section from " << detail::toString(c.peer) << " exceeds " << limits.maxMessage
                                            << " bytes, closing connection");
        return false;
      }
      break;
    }
    size_t headerEnd = end + 4;
    long long length = contentLength(c.in, headerEnd);
    if (length == -2) {
      SLOG_WARNING("Unreadable Content-Length from " << detail::toString(c.peer) << ", closing connection");
      return false;
    }
    if (length < 0) length = 0;  // the stack refuses the message itself
    if (headerEnd + static_cast<size_t>(length) > limits.maxMessage) {
      SLOG_WARNING("Message from " << detail::toString(c.peer) << " exceeds " << limits.maxMessage
                                   << " bytes, closing connection");
      return false;
    }
    size_t total = headerEnd + static_cast<size_t>(length);
    if (c.in.size() < total) break;
    if (sink != nullptr && !sink->mayReceiveFrom(c.peer)) {
      c.backlogged = true;
      break;
    }
    std::string message = c.in.substr(0, total);
    c.in.erase(0, total);
    finished = true;
    if (sink != nullptr) sink->onReceived(*this, std::move(message), c.peer);
  }
  if (c.partialSince == 0 || finished) c.partialSince = nowMs();
  return true;
}

bool TcpTransport::readFrom(Connection& c, int64_t now) {
  char chunk[16384];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      c.in.append(chunk, static_cast<size_t>(n));
      c.lastActivity = c.lastRead = now;
      if (c.in.size() > limits.maxMessage * 2) break;  // framing decides before more is read
      continue;
    }
    if (n == 0) {
      frame(c);  // what came whole before the close still counts
      return false;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
    return false;
  }
  return frame(c);
}

bool TcpTransport::writeTo(Connection& c, int64_t now) {
  if (c.connecting) {
    int error = 0;
    socklen_t n = sizeof error;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &n);
    if (error != 0) {
      SLOG_INFO("Failed (" << error << ") connecting to " << detail::toString(c.peer));
      return false;
    }
    c.connecting = false;
  }
  while (!c.out.empty()) {
    const std::string& data = c.out.front().first;
    ssize_t n = ::send(c.fd, data.data() + c.outOffset, data.size() - c.outOffset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      SLOG_INFO("Failed (" << errno << ") sending to " << detail::toString(c.peer));
      return false;
    }
    c.lastActivity = now;
    c.outOffset += static_cast<size_t>(n);
    c.outBytes -= static_cast<size_t>(n);
    if (c.outOffset < data.size()) return true;
    c.outOffset = 0;
    if (c.out.front().second == 0 && c.out.front().first == "\r\n") c.pongQueued = false;
    c.out.pop_front();
  }
  return true;
}

void TcpTransport::close(Key key, const char* why) {
  auto it = connections.find(key);
  if (it == connections.end()) return;
  std::unique_ptr<Connection> c = std::move(it->second);
  connections.erase(it);
  SLOG_INFO("Closing TCP connection " << detail::toString(c->peer) << ": " << why);
  ::close(c->fd);
  if (sink != nullptr)
    for (auto& [data, token] : c->out)
      if (token != 0) sink->onSendFailed(token);
}

void TcpTransport::process(FdSet& fdset) {
  if (fdset.readyToRead(listenFd)) acceptAll();
  int64_t now = nowMs();
  std::vector<std::pair<Key, const char*>> doomed;
  walking = true;
  for (auto& [key, cp] : connections) {
    Connection& c = *cp;
    if (c.overflowed) {
      doomed.emplace_back(key, "output queue over its bound");
      continue;
    }
    if ((c.connecting || !c.out.empty()) && fdset.readyToWrite(c.fd) && !writeTo(c, now)) {
      doomed.emplace_back(key, "send failed");
      continue;
    }
    if (c.backlogged && !frame(c)) {
      doomed.emplace_back(key, "message refused");
      continue;
    }
    if (!c.connecting && fdset.readyToRead(c.fd) && !readFrom(c, now)) {
      doomed.emplace_back(key, "closed by peer, read failed or message refused");
      continue;
    }
    if (c.readHeld && !paused(c)) {
      // We did not read while our answers backed up: the peer's message clocks start again now.
      c.readHeld = false;
      c.lastRead = now;
      if (c.partialSince != 0) c.partialSince = now;
    }
    if (c.connecting && now - c.opened > limits.connectTimeoutMs)
      doomed.emplace_back(key, "connect timed out");
    else if (c.partialSince != 0 && !paused(c) && now - c.lastRead > limits.stallTimeoutMs)
      doomed.emplace_back(key, "peer stalled in the middle of a message");
    else if (c.partialSince != 0 && !paused(c) && now - c.partialSince > limits.messageTimeoutMs)
      doomed.emplace_back(key, "message not finished in time");
    else if (c.partialSince != 0 && !paused(c) && now - c.partialSince > limits.headerTimeoutMs && !headerComplete(c))
      doomed.emplace_back(key, "header section not finished in time");
    else if (!c.held && now - c.lastActivity > limits.idleTimeoutMs)
      doomed.emplace_back(key, "idle");
  }
  walking = false;
  for (auto& [key, why] : doomed) close(key, why);
}

long TcpTransport::timeTillNextProcessMS() const {
  int64_t now = nowMs();
  int64_t next = acceptPausedUntil > now ? acceptPausedUntil : INT64_MAX;
  if (connections.empty() && next == INT64_MAX) return -1;
  for (auto& [key, c] : connections) {
    if (!c->held) next = std::min(next, c->lastActivity + limits.idleTimeoutMs);
    // A paused connection is not read, so its message clocks do not run (as in process()).
    if (c->partialSince != 0 && !paused(*c))
      next = std::min({next, c->lastRead + limits.stallTimeoutMs, c->partialSince + limits.messageTimeoutMs,
                       headerComplete(*c) ? INT64_MAX : c->partialSince + limits.headerTimeoutMs});
    if (c->connecting) next = std::min(next, c->opened + limits.connectTimeoutMs);
    if (c->backlogged) next = std::min(next, now + 5);  // the stack may take more of it by then
  }
  if (next == INT64_MAX) return -1;  // only held connections, with nothing due
  return static_cast<long>(std::max<int64_t>(0, next - now + 1));
}

}  // namespace sipstack
