#include "sipstack/UdpTransport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "EarlyRefusal.h"
#include "StackLog.h"
#include "TupleUtil.h"
#include "UdpReceiver.h"
#include "UdpSender.h"
#include "sipstack/FdSet.h"

namespace sipstack {

namespace {

constexpr uint32_t StunMagicCookie = 0x2112A442;
// Messages a loop pass takes from one socket (or its reader): a flood on one socket cannot starve
// timers and the other sockets, and the application, which takes as many a pass, keeps up.
constexpr int MessagesPerPass = 64;

uint16_t read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void write16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// A STUN message: the two top bits of the type clear (no SIP message starts with such a byte), a
// header of 20 bytes and attributes that fill the length field exactly.
bool looksLikeStun(const unsigned char* p, int n) {
  return n >= 20 && (p[0] & 0xC0) == 0 && (read16(p + 2) % 4) == 0 && 20 + read16(p + 2) == n;
}

long elapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

UdpTransport::UdpTransport(const Data& interfaceAddress, int port, UdpChannel* givenChannel, size_t sendQueueBound,
                           size_t receiveQueueBound)
    : Transport(TransportType::UDP, interfaceAddress, port), sendQueue(sendQueueBound),
      receiveQueue(receiveQueueBound), buffer(new char[MaxDatagram + 1]) {
  SLOG_INFO("Creating UDP transport host=" << interfaceAddress << " port=" << port << " ipv4=" << true);
  channel.reset(givenChannel != nullptr ? givenChannel : new UdpChannel);
  channel->SetTransport(this);
  fd = channel->Open(0);
  sockaddr_in a = bindAddress();
  channel->Bind(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

UdpTransport::~UdpTransport() {
  // The reader stops before the socket closes; what the sender holds still goes out.
  receiver.reset();
  sender.reset();
  // The channel closes the transport's own socket (default channel) or its own.
  channel.reset();
  if (fd >= 0) ::close(fd);
}

int UdpTransport::openSocket(int) {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Exception(Data("Failed to create UDP socket: ") + std::strerror(errno), __FILE__, __LINE__);
  return fd;
}

void UdpTransport::bindSocket(const sockaddr* address, socklen_t length) {
  if (fd < 0) throw Exception("No UDP socket to bind", __FILE__, __LINE__);
  if (::bind(fd, address, length) != 0) {
    int error = errno;
    throw Exception(Data("Failed to bind UDP socket to ") +
                        detail::toString(*reinterpret_cast<const sockaddr_in*>(address)) + ": " + std::strerror(error),
                    __FILE__, __LINE__);
  }
  if (portNumber == 0) {
    // A port chosen by the system becomes the transport's port.
    sockaddr_in bound{};
    socklen_t n = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n) == 0) {
      portNumber = ntohs(bound.sin_port);
      tuple = detail::makeTuple(bindAddress(), type);
    }
  }
}

bool UdpTransport::GetMappedTuple(Tuple& mapped) { return channel != nullptr && channel->GetMappedTuple(mapped); }

void UdpTransport::buildFdSet(FdSet& fdset) {
  if (!loopStarted) {
    loopStarted = true;
    channel->LoopStarted();
    // From here on the socket is the stack's: with a reader thread, that thread is its only reader.
    // Its answers to STUN go through the sender thread, so it runs only beside one.
    int s = channel->GetSocket();
    if (s >= 0) enlargeReceiveBuffer(s);
    if (receiveQueue > 0 && sender && s >= 0)
      receiver = std::make_unique<UdpReceiver>(
          s, receiveQueue, MaxDatagram,
          [this](const char* data, int n, const sockaddr_in& from, UdpReceiver::Received& out) {
            Tools::SAdmission::STicket place;
            if (screenDatagram(data, n, from) || settledEarly(data, n, from, place)) return false;
            out.from = from;
            out.parsed = SipMessage::make(std::string_view(data, static_cast<size_t>(n)), false);
            if (place && out.parsed.message) out.parsed.message->setAdmission(std::move(place));
            return true;
          },
          [this] {
            if (sink != nullptr) sink->wakeLoop();
          },
          [this] { sweepEarly(); });
  }
  int s = channel->GetSocket();
  if (!receiver) fdset.setRead(s);
  if (!txFifo.empty()) fdset.setWrite(s);
}

void UdpTransport::enlargeReceiveBuffer(int s) {
  int before = 0;
  socklen_t length = sizeof before;
  // The system reports twice what was asked for (its bookkeeping included); a buffer that large
  // already stays.
  if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &before, &length) != 0 || before >= 2 * ReceiveBufferBytes) return;
  const int wanted = ReceiveBufferBytes;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
    SLOG_WARNING("Receive buffer of the UDP socket on port " << portNumber << " not enlarged (" << errno << ")");
  }
}

void UdpTransport::startSending() {
  if (sendQueue == 0 || sender) return;
  channel->PrepareDirectSending();
  sender = std::make_unique<UdpSender>(channel->GetSocket(), sendQueue, [this] {
    if (sink != nullptr) sink->wakeLoop();
  });
}

void UdpTransport::refuseEarly(std::unique_ptr<EarlyRefusal> screen) { early = std::move(screen); }

long UdpTransport::receiveWaitMs() const { return receiver ? receiver->oldestWaitMs() : 0; }

namespace {
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void UdpTransport::sweepEarly() {
  if (early) early->sweep(steadyMs());
}

bool UdpTransport::settledEarly(const char* data, int n, const sockaddr_in& from, Tools::SAdmission::STicket& place) {
  if (!early) return false;
  const int64_t now = steadyMs();
  std::string answer;
  sockaddr_in to{};
  switch (early->screen(std::string_view(data, static_cast<size_t>(n)), from, now, answer, to, place)) {
    case EarlyRefusal::Verdict::Answer:
      sendAtOnce(to, std::move(answer));
      return true;
    case EarlyRefusal::Verdict::Drop:
      return true;
    case EarlyRefusal::Verdict::Pass:
      break;
  }
  return false;
}

size_t UdpTransport::pendingSends() const { return txFifo.size() + (sender ? sender->pending() : 0); }

long UdpTransport::timeTillNextProcessMS() const {
  if (receiver && receiver->hasWaiting()) return 0;
  return sender && sender->hasFailures() ? 0 : -1;
}

void UdpTransport::collectSendFailures() {
  if (!sender) return;
  for (const UdpSender::Failure& f : sender->takeFailures()) {
    SLOG_INFO("Failed (" << f.error << ") sending to " << detail::toString(f.to));
    if (f.token != 0 && sink != nullptr) sink->onSendFailed(f.token);
  }
}

void UdpTransport::send(const sockaddr_in& to, std::string&& data, uint64_t token) {
  if (sender) {
    sender->send(to, std::move(data), token);
    return;
  }
  txFifo.push_back(Pending{to, std::move(data), token});
  // Out at once while the socket takes it; what it cannot take waits for writability.
  if (txFifo.size() == 1) flush();
}

void UdpTransport::sendAtOnce(const sockaddr_in& to, std::string&& data) {
  // With a sender thread the socket is written directly; a refusal that waited behind the sender's
  // batch (and for the sender to get a core) would reach a caller on a busy server late. It answers a
  // request nothing else answers, so it overtakes nothing that matters.
  if (sender) {
    const int s = channel->GetSocket();
    if (s >= 0 && ::sendto(s, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(data.size()))
      return;
  }
  send(to, std::move(data), 0);  // no room in the socket, or no sender: the usual way
}

void UdpTransport::holdSends(bool held) {
  if (sender) sender->hold(held);
}

void UdpTransport::flush() {
  int s = channel->GetSocket();
  if (!txFifo.empty()) {
    while (!txFifo.empty()) {
      Pending& p = txFifo.front();
      auto start = std::chrono::steady_clock::now();
      int n = channel->SendTo(p.data.data(), static_cast<int>(p.data.size()), 0,
                              reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      int error = errno;
      long took = elapsedMs(start);
      if (took > 200)
        SLOG_ERR("*** sendTo took " << took << " ms, dest: " << detail::toString(p.to)
                                    << " TxFifoSize: " << txFifo.size() - 1);
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && s >= 0) break;  // wait for room
      if (n == -1) {
        SLOG_INFO("Failed (" << error << ") sending to " << detail::toString(p.to));
        if (p.token != 0 && sink != nullptr) sink->onSendFailed(p.token);
      } else if (n != static_cast<int>(p.data.size())) {
        SLOG_ERR("UDPTransport - send buffer full");
        if (p.token != 0 && sink != nullptr) sink->onSendFailed(p.token);
      }
      txFifo.pop_front();
    }
  }
}

void UdpTransport::process(FdSet& fdset) {
  collectSendFailures();
  int s = channel->GetSocket();
  if (!txFifo.empty() && (s < 0 || fdset.readyToWrite(s))) flush();
  if (receiver) {
    deliverParsed();
    return;
  }
  if (s >= 0 && fdset.readyToRead(s)) {
    for (int i = 0; i < MessagesPerPass && receiveOne(); ++i) {
    }
  }
  sweepEarly();
}

bool UdpTransport::receiveOne() {
  sockaddr_in from;
  detail::toSockaddr(tuple, from);
  socklen_t fromLength = sizeof from;
  auto start = std::chrono::steady_clock::now();
  int n = channel->RecvFrom(buffer.get(), MaxDatagram + 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  int error = errno;
  long took = elapsedMs(start);
  if (took > 200) SLOG_ERR("*** recvFrom took " << took << " ms, src: " << detail::toString(from));
  if (n < 0) {
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
      SLOG_INFO("Failed (" << error << ") receiving on UDP port " << portNumber);
    return false;
  }
  if (n == 0) return false;
  handleDatagram(buffer.get(), n, from);
  return true;
}

void UdpTransport::deliverParsed() {
  std::deque<UdpReceiver::Received> taken;
  receiver->take(taken, MessagesPerPass);
  if (taken.empty() || sink == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  auto shortest = now - taken.front().read;
  for (const UdpReceiver::Received& r : taken) shortest = std::min(shortest, now - r.read);
  sink->onReceiveWait(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count()));
  for (UdpReceiver::Received& r : taken) sink->onParsed(*this, std::move(r.parsed), r.from);
}

void UdpTransport::handleDatagram(const char* data, int n, const sockaddr_in& from) {
  Tools::SAdmission::STicket place;
  if (screenDatagram(data, n, from) || settledEarly(data, n, from, place)) return;
  // The loop reads itself: the place is given back and the loop asks the door again.
  place.Done();
  if (sink != nullptr) sink->onReceived(*this, std::string(data, n), from);
}

bool UdpTransport::screenDatagram(const char* data, int n, const sockaddr_in& from) {
  if (n > MaxDatagram) {
    SLOG_WARNING("Datagram from " << detail::toString(from) << " longer than " << int(MaxDatagram)
                                  << " bytes, dropped");
    return true;
  }
  if (n == 4 && std::memcmp(data, "\r\n\r\n", 4) == 0) {
    SLOG_DEBUG("Keep-alive from " << detail::toString(from) << " dropped");
    return true;
  }
  const auto* u = reinterpret_cast<const unsigned char*>(data);
  if (looksLikeStun(u, n)) {
    if (read16(u) == 0x0001) {
      answerStunBinding(u, n, from);
    } else if (!channel->DeliverStunPacket(data, n, from)) {
      SLOG_INFO("STUN packet of type " << read16(u) << " from " << detail::toString(from) << " dropped");
    }
    return true;
  }
  return false;
}

void UdpTransport::answerStunBinding(const unsigned char* request, int, const sockaddr_in& from) {
  bool modern = ((uint32_t(request[4]) << 24) | (uint32_t(request[5]) << 16) | (uint32_t(request[6]) << 8) |
                 uint32_t(request[7])) == StunMagicCookie;
  unsigned char answer[20 + 12 + 12] = {};
  write16(answer, 0x0101);
  std::memcpy(answer + 4, request + 4, 16);
  unsigned char* a = answer + 20;
  uint32_t addr = ntohl(from.sin_addr.s_addr);
  uint16_t port = ntohs(from.sin_port);
  write16(a, 0x0001);  // MAPPED-ADDRESS
  write16(a + 2, 8);
  a[5] = 0x01;
  write16(a + 6, port);
  for (int i = 0; i < 4; ++i) a[8 + i] = static_cast<unsigned char>(addr >> (24 - 8 * i));
  a += 12;
  if (modern) {
    write16(a, 0x0020);  // XOR-MAPPED-ADDRESS
    write16(a + 2, 8);
    a[5] = 0x01;
    write16(a + 6, static_cast<uint16_t>(port ^ (StunMagicCookie >> 16)));
    uint32_t x = addr ^ StunMagicCookie;
    for (int i = 0; i < 4; ++i) a[8 + i] = static_cast<unsigned char>(x >> (24 - 8 * i));
    a += 12;
  }
  int length = static_cast<int>(a - answer);
  write16(answer + 2, static_cast<uint16_t>(length - 20));
  SLOG_DEBUG("Answering STUN binding request from " << detail::toString(from));
  send(from, std::string(reinterpret_cast<char*>(answer), length), 0);
}

}  // namespace sipstack
