#include "h323/H323Transport.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Gatekeeper.h"

#include "h323/H323Module.h"

#include "asn/H225.h"
#include "asn/H245.h"

#include "velklib/HostName.h"
#include "velklib/NetInterface.h"
#include "velklib/Thread.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

constexpr int TpktVersion = 3;
constexpr int TpktHeader = 4;
constexpr int TpktMaxPDU = 65535 - TpktHeader;
// System error of a frame that is not TPKT, in the general error group.
constexpr int NotTpktError = 0x41000000;

int64_t NowMs() { return Tools::STimeInterval::Now().GetMilliseconds(); }

std::vector<unsigned char> Octets(const Tools::SInAddr& address) {
  std::vector<unsigned char> octets(4);
  for (int i = 0; i < 4; ++i) octets[size_t(i)] = address.GetByte(i);
  return octets;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// H323Transport

H323Transport::H323Transport(H323EndPoint* endpoint) : endpoint(endpoint) {}

namespace {
bool IsCurrentThread(const Tools::SThread* thread) { return thread->GetThreadId() == unsigned(::gettid()); }
}  // namespace

H323Transport::~H323Transport() { JoinAttachedThread(); }

bool H323Transport::JoinAttachedThread() {
  // A thread still attached here was never joined; it must not outlive its transport unnoticed.
  Tools::SThread* serving = thread;
  if (serving == nullptr || serving->IsAutoDelete()) return true;
  thread = nullptr;
  if (IsCurrentThread(serving)) {
    serving->SetAutoDelete(Tools::SThread::DeleteWhenEnded);
    return true;
  }
  if (serving->WaitForTermination(joinLimit)) {
    delete serving;
    return true;
  }
  serving->SetAutoDelete(Tools::SThread::DeleteWhenEnded);
  threadLeftRunning = true;
  return false;
}

bool H323Transport::Open(Tools::SChannel* channel) {
  opening = true;
  const bool ok = SIndirectChannel::Open(channel, channel, true, true);
  opening = false;
  return ok;
}

bool H323Transport::Close() {
  if (opening) {  // replacing the channel: the old one goes for good
    closed = false;
    return SIndirectChannel::Close();
  }
  closed = true;
  Shutdown(Tools::SD_BOTH);
  return true;
}

bool H323Transport::IsOpen() const { return !closed && SIndirectChannel::IsOpen(); }

bool H323Transport::DiscoverGk(H323Gatekeeper* gatekeeper, H323RasPDU& request, const H323TransportAddr& address) {
  return DiscoverGatek(gatekeeper, request, address);
}

bool H323Transport::DiscoverGatek(H323Gatekeeper*, H323RasPDU&, const H323TransportAddr& address) {
  // No gatekeeper client in this stack yet: nothing to offer a confirm to.
  VK_TRACE(Tools::TraceError, H323TraceRas(), this, 0, "H323TransportUDP::DiscoverGatek",
           "(" << address << ") Discover request failed");
  return false;
}

void H323Transport::AttachThread(Tools::SThread* serving) { thread = serving; }

void H323Transport::CloseAndWait() {
  closing = true;
  Close();
  // A quiet leg's transport may wait at the endpoint's watcher with no thread reading it: no reader
  // starts for it from now on, and one already started is the attached thread below.
  if (watched.load() && endpoint != nullptr) endpoint->WithdrawQuietSignalling(*this);
  Tools::SThread* serving = thread;
  if (serving == nullptr) return;
  thread = nullptr;
  if (IsCurrentThread(serving)) {
    VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, 0, "H323Transport::CloseAndWait",
             "() Called from the transport's own thread; it deletes itself when it ends");
    serving->SetAutoDelete(Tools::SThread::DeleteWhenEnded);
    return;
  }
  if (!serving->WaitForTermination(joinLimit)) {
    VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, 0, "H323Transport::CloseAndWait",
             "() Thread " << serving->GetThreadId() << " still runs " << joinLimit.GetMilliseconds()
                          << " ms after the transport closed; it deletes itself when it ends");
    serving->SetAutoDelete(Tools::SThread::DeleteWhenEnded);
    threadLeftRunning = true;
    return;
  }
  delete serving;
}

// ---------------------------------------------------------------------------------------------
// H323TransportIP

namespace {

// What the host's own name resolves to (the address left as it was when it does not), read again once it is a second old:
// every call makes two or three transports, and asking the system for the name each time costs a
// system call apiece.
bool OwnHostAddress(Tools::SInAddr& address) {
  static std::mutex lock;
  static Tools::SInAddr kept;
  static bool resolved = false;
  static int64_t readAt = 0;
  static bool read = false;
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> guard(lock);
  if (!read || now - readAt >= 1000 || now < readAt) {
    resolved = Tools::ResolveHostName(Tools::GetLocalHostName(), kept);
    readAt = now;
    read = true;
  }
  if (resolved) address = kept;
  return resolved;
}

// The transport's own address as the socket layer's default gives it: the preferred address for an
// unset or loopback one, else the host name's address; left as it was when neither is known.
void DefaultLocalAddress(Tools::SInAddr& address) {
  Tools::SInAddr preferred;
  if (Tools::SIPSocket::GetPreferredLocalAddress(preferred) &&
      (!address.IsSet() || address.IsLocalHost() || address == preferred)) {
    address = preferred;
    return;
  }
  OwnHostAddress(address);
}

}  // namespace

H323TransportIP::H323TransportIP(H323EndPoint* endpoint, const Tools::SInAddr& local, unsigned short remote)
    : H323Transport(endpoint), localAddress(local), remotePort(remote) {
  DefaultLocalAddress(localAddress);
}

H323TransportAddr H323TransportIP::GetLocalAddress() const { return H323TransportAddr(localAddress, localPort); }

H323TransportAddr H323TransportIP::GetRemoteAddress() const { return H323TransportAddr(remoteAddress, remotePort); }

std::string H323TransportIP::GetRemoteIpAndPort() const {
  return "ip:" + remoteAddress.AsString() + ":" + std::to_string(remotePort);
}

bool H323TransportIP::ParseRemote(const H323TransportAddr& address, const char* protocol) {
  Tools::SInAddr ip;
  unsigned short port = remotePort;
  if (!address.GetIpAndPort(ip, port, protocol)) return false;
  remoteAddress = ip;
  remotePort = port;
  return true;
}

bool H323TransportIP::IsCompatibleTransport(const H225_TransportAddress& pdu) const {
  return pdu.GetTag() == H225_TransportAddress::e_ipAddress;
}

void H323TransportIP::SetUpH245Address(H245_TransportAddress& pdu, const Tools::SInAddr& address,
                                       unsigned short port) const {
  H323SetH245Address(pdu, address, port);
}

void H323SetH245Address(H245_TransportAddress& pdu, const Tools::SInAddr& address, unsigned short port) {
  pdu.SetTag(H245_TransportAddress::e_unicastAddress, AsnDefaultTagClass);
  auto& unicast = dynamic_cast<H245_UnicastAddress&>(pdu.GetObject());
  unicast.SetTag(H245_UnicastAddress::e_iPAddress, AsnDefaultTagClass);
  auto& ip = dynamic_cast<H245_UnicastAddress_iPAddress&>(unicast.GetObject());
  ip.network.SetValue(Octets(address));
  ip.tsapIdentifier.SetValue(port);
}

void H323TransportIP::SetUpH245Address(H245_TransportAddress& pdu, unsigned short port) const {
  SetUpH245Address(pdu, localAddress, port);
}

void H323TransportIP::SetUpTransportPDU(H225_TransportAddress& pdu, bool local) const {
  H323TransportAddr::SetIpAddress(pdu, local ? localAddress : remoteAddress, local ? localPort : remotePort);
}

// ---------------------------------------------------------------------------------------------
// H323TransportTCP

H323TransportTCP::H323TransportTCP(H323EndPoint* endpoint, unsigned short remote)
    : H323TransportIP(endpoint, Tools::SInAddr(), remote) {}

H323TransportTCP::H323TransportTCP(H323EndPoint* endpoint, const Tools::SInAddr& local, unsigned short remote)
    : H323TransportIP(endpoint, local, remote), connectFrom(local) {}

H323TransportTCP::~H323TransportTCP() {
  if (watched.load() && endpoint != nullptr) endpoint->WithdrawQuietSignalling(*this);
  if (h245Listener == nullptr) return;
  // The H.245 thread accepts on the listening socket: it is stopped and joined before the socket goes.
  // One that does not end in time may still hold the socket, which is then left to the process rather
  // than freed under it.
  abortAccept = true;
  closing = true;
  h245Listener->Shutdown(Tools::SD_BOTH);
  if (JoinAttachedThread() && !threadLeftRunning) {
    delete h245Listener;
  } else {
    VK_TRACE(Tools::TraceFatal, H323TraceH245(), this, 0, "H323TransportTCP::~H323TransportTCP",
             "() H.245 thread still runs " << joinLimit.GetMilliseconds()
                                           << " ms after its transport closed; its listening socket is kept");
  }
  h245Listener = nullptr;
}

bool H323TransportTCP::Close() {
  // A pending H.245 accept ends at once too.
  if (h245Listener != nullptr && !opening && h245Listener->IsOpen()) h245Listener->Shutdown(Tools::SD_BOTH);
  return H323Transport::Close();
}

bool H323TransportTCP::OnOpen() {
  auto* socket = dynamic_cast<Tools::STCPSocket*>(GetReadChannel());
  if (socket == nullptr) return false;
  readAhead.clear();
  if (!socket->GetPeerAddress(remoteAddress, remotePort)) return false;
  if (!socket->GetLocalAddress(localAddress, localPort, true)) return false;
  socket->SetOption(TCP_NODELAY, 1, IPPROTO_TCP);
  const linger lingering{1, 10};
  return socket->SetOption(SO_LINGER, &lingering, sizeof lingering);
}

bool H323TransportTCP::SetRemoteAddress(const H323TransportAddr& address) { return ParseRemote(address, "tcp"); }

bool H323TransportTCP::Connect() {
  auto* socket = new Tools::STCPSocket(remotePort);
  // Installed before connecting, so that Close from another thread aborts the attempt.
  Open(socket);
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323TransportTCP::Connect",
           "() Starting connection to " << remoteAddress << ":" << remotePort);
  // An endpoint bound to one address of a multi-homed host calls from that address, so that the
  // peer (a gatekeeper checking who registered) sees the connection come from it.
  if (socket->Connect(connectFrom, remoteAddress) && !closed && OnOpen()) {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323TransportTCP::Connect",
             "() Started connection to " << remoteAddress << ":" << remotePort << " (if=" << localAddress
                                          << ":" << localPort << ")");
    return true;
  }
  const int code = socket->GetErrorCode(-1) != 0 ? socket->GetErrorCode(-1) : Tools::ChannelNotOpen;
  const int osError = socket->GetOsError(-1);
  VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323TransportTCP::Connect",
           "() Could not connect to " << remoteAddress << ":" << remotePort << ": " << socket->GetErrorText()
                                      << "(" << osError << ")");
  Open(nullptr);  // removes and deletes the socket
  SetError(code, osError, Tools::ChannelSlotGeneral);
  return false;
}

bool H323TransportTCP::ReadAtLeast(unsigned char* buffer, int least, int most, int& got,
                                   const Tools::STimeInterval& timeout, int64_t frameEnd) {
  const Tools::STimeInterval saved = GetReadTimeout();
  bool ok = true;
  for (got = 0; ok && got < least;) {
    Tools::STimeInterval wait = timeout;
    int64_t deadline = readDeadline.load();
    if (frameEnd != 0 && (deadline == 0 || frameEnd < deadline)) deadline = frameEnd;
    if (deadline != 0) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) {
        SetError(Tools::ChannelTimeout, 0, Tools::ChannelSlotRead);
        ok = false;
        break;
      }
      if (wait.GetMilliseconds() > left) wait = Tools::STimeInterval(left);
    }
    SetReadTimeout(wait);
    ok = Read(buffer + got, most - got) && GetLastReadCount() > 0;
    if (ok) {
      got += GetLastReadCount();
    } else if (GetErrorCode(Tools::ChannelSlotRead) == 0) {
      // The socket records a time-out or a reset in its general group; the read failed with it.
      Tools::SChannel* socket = GetReadChannel();
      if (socket != nullptr && socket->GetLastErrorCode() != 0)
        SetError(socket->GetLastErrorCode(), socket->GetLastOsError(), Tools::ChannelSlotRead);
    }
  }
  SetReadTimeout(saved);
  return ok;
}

bool H323TransportTCP::ReadPDU(Tools::SByteArray& pdu) {
  if (!IsOpen()) {
    SetError(Tools::ChannelNotOpen, 9, Tools::ChannelSlotRead);
    return false;
  }
  // A receive takes what the socket holds, up to a size most frames fit in, so that a frame usually
  // comes in one receive rather than one each for its version, header and body. The receive goes to
  // this thread's stack, not to the transport: a call's connections wait in their reads for the
  // call's whole length. What it brings beyond the frame is kept for the next read (less than the
  // buffer); the rest of a frame larger than the buffer is read straight into the PDU.
  constexpr size_t ReceiveSize = 2048;
  unsigned char buffer[ReceiveSize];
  size_t have = 0;
  {
    const std::vector<unsigned char> kept = std::move(readAhead);
    readAhead.clear();
    have = std::min(kept.size(), ReceiveSize);
    std::copy_n(kept.begin(), have, buffer);
  }
  // Once its first octet is in, the whole rest of a frame must come within frameTimeout: a peer that
  // feeds it an octet at a time holds the reader no longer than that.
  int64_t frameEnd = 0;
  auto fill = [&](size_t wanted, const Tools::STimeInterval& timeout) {
    if (have >= wanted) return true;
    int got = 0;
    const bool ok = ReadAtLeast(buffer + have, int(wanted - have), int(ReceiveSize - have), got, timeout, frameEnd);
    have += size_t(got);
    return ok;
  };
  auto keepAfter = [&](size_t used) { readAhead.assign(buffer + used, buffer + have); };
  if (!fill(1, GetReadTimeout())) return false;
  heard.store(true, std::memory_order_relaxed);
  frameEnd = NowMs() + std::max<int64_t>(frameTimeout.GetMilliseconds(), 1);
  if (buffer[0] != TpktVersion) {
    keepAfter(1);
    SetError(Tools::ChannelMiscellaneous, NotTpktError, Tools::ChannelSlotGeneral);
    return false;
  }
  if (!fill(TpktHeader, frameTimeout)) return false;
  const size_t total = size_t(buffer[2]) * 256 + buffer[3];
  if (total < TpktHeader) {
    keepAfter(TpktHeader);
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323TransportTCP::ReadPDU",
             "() TPKT length " << total << " is below the header's own 4 octets");
    SetError(Tools::ChannelMiscellaneous, NotTpktError, Tools::ChannelSlotGeneral);
    return false;
  }
  const int length = int(total - TpktHeader);
  if (total <= ReceiveSize) {
    if (!fill(total, frameTimeout)) {
      pdu.SetSize(0);
      return false;
    }
    pdu.SetSize(length);
    if (length > 0) std::copy(buffer + TpktHeader, buffer + total, pdu.GetPointer());
    keepAfter(total);
    return true;
  }
  // Everything received so far belongs to this frame.
  pdu.SetSize(length);
  std::copy(buffer + TpktHeader, buffer + have, pdu.GetPointer());
  const int rest = int(total - have);
  int got = 0;
  if (!ReadAtLeast(pdu.GetPointer() + (have - TpktHeader), rest, rest, got, frameTimeout, frameEnd)) {
    pdu.SetSize(0);
    return false;
  }
  return true;
}

bool H323TransportTCP::WaitReadable(const Tools::STimeInterval& timeout) {
  if (!readAhead.empty()) return true;
  Tools::SChannel* socket = GetReadChannel();
  const int fd = socket != nullptr ? socket->GetHandle() : -1;
  if (fd < 0) return true;
  pollfd wanted{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&wanted, 1, int(std::clamp<int64_t>(timeout.GetMilliseconds(), 0, INT32_MAX)));
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

bool H323TransportTCP::PeerHasSpoken() const {
  if (heard.load(std::memory_order_relaxed)) return true;
  const Tools::SChannel* socket = GetReadChannel();
  const int fd = socket != nullptr ? socket->GetHandle() : -1;
  int count = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

bool H323TransportTCP::WritePDU(const Tools::SByteArray& pdu) {
  const int length = pdu.GetSize();
  if (length > TpktMaxPDU) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323TransportTCP::WritePDU",
             "() PDU of " << length << " octets does not fit a TPKT frame");
    SetError(Tools::ChannelBadParameter, 0, Tools::ChannelSlotWrite);
    return false;
  }
  // The frame goes out in one send; one of the usual size is put together on this thread's stack.
  constexpr size_t StackFrame = 2048;
  const size_t total = size_t(length) + TpktHeader;
  unsigned char onStack[StackFrame];
  std::vector<unsigned char> onHeap;
  unsigned char* frame = onStack;
  if (total > StackFrame) {
    onHeap.resize(total);
    frame = onHeap.data();
  }
  frame[0] = TpktVersion;
  frame[1] = 0;
  frame[2] = static_cast<unsigned char>(total >> 8);
  frame[3] = static_cast<unsigned char>(total);
  if (length > 0) std::copy(pdu.GetPointer(), pdu.GetPointer() + length, frame + TpktHeader);
  std::lock_guard<std::mutex> lock(writeLock);
  if (!IsOpen()) {
    SetError(Tools::ChannelNotOpen, 9, Tools::ChannelSlotWrite);
    return false;
  }
  return Write(frame, int(total));
}

H323TransportTCP* H323TransportTCP::ListenCtrlChan(const Tools::SInAddr& interface) {
  Tools::SInAddr bindTo = interface;
  // With an address configured for the server's listeners, there; else on the call's own interface
  // (every address when that is loopback).
  Tools::SInAddr configured;
  std::string text;
  if (Tools::SIPSocket::GetListenAddress(configured, text) && configured.IsSet())
    bindTo = configured;
  else if (bindTo.IsLocalHost())
    bindTo = Tools::SInAddr(0, 0, 0, 0);
  auto* socket = new Tools::STCPSocket(0);
  if (!socket->Listen(bindTo, 5, 0)) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323TransportTCP::CreateCtrlChan",
             "() TCP Listen for H245 failed: " << socket->GetErrorText());
    delete socket;
    return nullptr;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323TransportTCP::CreateCtrlChan",
           "() TCP Listen for H245 on " << localAddress << ":" << socket->GetPort());
  auto* control = new H323TransportTCP(endpoint, localAddress, 0);
  control->h245Listener = socket;
  control->h245Peer = remoteAddress;
  return control;
}

unsigned short H323TransportTCP::GetCtrlListenPort() const { return h245Listener ? h245Listener->GetPort() : 0; }

bool H323TransportTCP::AcceptCtrlChan() {
  if (IsOpen()) return true;
  if (h245Listener == nullptr) return false;
  const int64_t end = NowMs() + ctrlAcceptTime.GetMilliseconds();
  for (unsigned attempt = 1;; ++attempt) {
    if (abortAccept) return false;
    if (closing || closed) {
      VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323TransportTCP::AcceptCtrlChan",
               "() Accept for H.245 finished.");
      return false;
    }
    const int64_t left = end - NowMs();
    if (left <= 0) break;
    VK_TRACE(Tools::TraceInfo3, H323TraceH245(), this, 0, "H323TransportTCP::AcceptCtrlChan",
             "() TCP Accept (" << attempt << ") for H.245 (port: " << h245Listener->GetPort() << ") waiting "
                               << ctrlAcceptSlice.GetMilliseconds() / 1000 << " seconds...");
    h245Listener->SetReadTimeout(std::min<int64_t>(left, ctrlAcceptSlice.GetMilliseconds()));
    auto* socket = new Tools::STCPSocket;
    if (!socket->Accept(*h245Listener)) {
      delete socket;
      continue;
    }
    Tools::SInAddr peer(0, 0, 0, 0);
    unsigned short peerPort = 0;
    if (!socket->GetPeerAddress(peer, peerPort) || peer != h245Peer) {
      VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323TransportTCP::AcceptCtrlChan",
               "() H.245 connection from " << peer << ":" << peerPort << " refused: the call's peer is "
                                            << h245Peer);
      delete socket;
      continue;
    }
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323TransportTCP::AcceptCtrlChan",
             "() TCP Accept for H.245 ok, port: " << socket->GetPort());
    return Open(socket);
  }
  if (closing)
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323TransportTCP::AcceptCtrlChan",
             "() Accept for H.245 finished.");
  else
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323TransportTCP::AcceptCtrlChan",
             "() Accept for H.245 failed: " << h245Listener->GetErrorText());
  return false;
}

// ---------------------------------------------------------------------------------------------
// H323TransportUDP

H323TransportUDP::H323TransportUDP(H323EndPoint* endpoint, const Tools::SInAddr& local, unsigned short port,
                                   bool multicast)
    : H323TransportIP(endpoint, local, DefaultRasPort) {
  localAddress = local;
  auto* socket = new Tools::SUDPSocket(port);
  // On a given interface the multicast socket binds the group's address: an interface's unicast
  // address would receive none of the group's datagrams, and every address would listen where the
  // server was not told to.
  socket->Listen(multicast && local.IsSet() ? Tools::SInAddr(224, 0, 1, 41) : local, 5, port);
  if (multicast) {
    ip_mreq group{};
    group.imr_multiaddr.s_addr = Tools::SInAddr(224, 0, 1, 41).Get();
    group.imr_interface.s_addr = local.Get();
    if (!socket->SetOption(IP_ADD_MEMBERSHIP, &group, sizeof group, IPPROTO_IP))
      VK_TRACE(Tools::TraceError, H323TraceRas(), this, 0, "H323TransportUDP::H323TransportUDP",
               "() Cannot open multicast address.");
  }
  Open(socket);
  localPort = socket->GetLocalPort();
}

Tools::SUDPSocket* H323TransportUDP::Socket() const { return dynamic_cast<Tools::SUDPSocket*>(GetReadChannel()); }

bool H323TransportUDP::SetRemoteAddress(const H323TransportAddr& address) { return ParseRemote(address, "udp"); }

bool H323TransportUDP::Connect() {
  Tools::SUDPSocket* socket = Socket();
  if (socket == nullptr || !remoteAddress.IsSet() || remotePort == 0) return false;
  socket->SetDestination(remoteAddress, remotePort);
  return true;
}

bool H323TransportUDP::ReadPDU(Tools::SByteArray& pdu) {
  if (pdu.GetSize() < MaxDatagram) pdu.SetSize(MaxDatagram);
  if (!IsOpen() || !Read(pdu.GetPointer(), MaxDatagram)) {
    if (!IsOpen()) SetError(Tools::ChannelNotOpen, 9, Tools::ChannelSlotRead);
    pdu.SetSize(0);
    return false;
  }
  pdu.SetSize(GetLastReadCount());
  return true;
}

bool H323TransportUDP::WritePDU(const Tools::SByteArray& pdu) {
  std::lock_guard<std::mutex> lock(writeLock);
  return IsOpen() && Write(pdu.GetPointer(), pdu.GetSize());
}

// Without the write lock: a datagram sent with its own destination leaves nothing behind in the
// socket object for another writer to meet (the socket stays open while the transport's owner lets
// senders use it).
bool H323TransportUDP::WritePDUTo(const std::vector<unsigned char>& pdu, const Tools::SInAddr& address,
                                  unsigned short port) {
  Tools::SUDPSocket* socket = Socket();
  if (!IsOpen() || socket == nullptr) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address.Get();
  to.sin_port = htons(port);
  ssize_t sent;
  do {
    sent = ::sendto(socket->GetHandle(), pdu.data(), pdu.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent == ssize_t(pdu.size())) return true;
  SetError(Tools::ChannelMiscellaneous, sent < 0 ? errno : EMSGSIZE, Tools::ChannelSlotWrite);
  return false;
}

bool H323TransportUDP::DiscoverGatek(H323Gatekeeper* gatekeeper, H323RasPDU& request,
                                     const H323TransportAddr& address) {
  const char* name = "H323TransportUDP::DiscoverGatek";
  VK_TRACE(Tools::TraceInfo, H323TraceGk(), this, 0, name, "() Gatekeeper discovery started");
  remoteAddress = Tools::SInAddr(0, 0, 0, 0);
  remotePort = 0;
  Tools::SInAddr destination(255, 255, 255, 255);
  unsigned short port = DefaultRasPort;
  if (!address.empty() && !address.GetIpAndPort(destination, port, "udp")) {
    VK_TRACE(Tools::TraceError, H323TraceRas(), this, 0, name, "() Error decoding address");
    return false;
  }
  Tools::SUDPSocket* socket = Socket();
  if (gatekeeper == nullptr || socket == nullptr || !IsOpen()) return false;
  const bool broadcast = destination == Tools::SInAddr(255, 255, 255, 255);
  int on = 1, off = 0;
  if (broadcast && !socket->SetOption(SO_BROADCAST, &on, sizeof on, SOL_SOCKET)) {
    VK_TRACE(Tools::TraceError, H323TraceRas(), this, 0, name, "() Error allowing broadcast: " << socket->GetErrorText());
    return false;
  }
  socket->SetDestination(destination, port);
  VK_TRACE(Tools::TraceInfo, H323TraceGk(), this, 0, name,
           "() SEND RAS GatekeeperRequest to " << destination.AsString() << ":" << port);
  const bool written = request.Write(*this) == H323RasPDU::WriteOk;
  if (broadcast) socket->SetOption(SO_BROADCAST, &off, sizeof off, SOL_SOCKET);
  if (!written) {
    VK_TRACE(Tools::TraceError, H323TraceRas(), this, 0, name, "() Error writing discovery PDU: " << GetErrorText());
    return false;
  }
  const Tools::STimeInterval saved = GetReadTimeout();
  const int64_t end = Tools::STimeInterval::Now().GetMilliseconds() +
                      (endpoint ? endpoint->gatekeeperDiscoveryTimeout.GetMilliseconds() : 5000);
  bool accepted = false;
  for (int64_t left; !accepted && IsOpen() && (left = end - Tools::STimeInterval::Now().GetMilliseconds()) > 0;) {
    SetReadTimeout(Tools::STimeInterval(left));
    H323RasPDU reply;
    if (reply.Read(*this) != H323RasPDU::ReadOk) continue;
    accepted = gatekeeper->HandleRasPDU(reply);
  }
  SetReadTimeout(saved);
  if (!accepted) {
    VK_TRACE(Tools::TraceError, H323TraceRas(), this, 0, name, "() Discover request failed");
    return false;
  }
  // A confirm naming no usable RAS address is answered where it came from.
  if (!remoteAddress.IsSet() || remotePort == 0) {
    Tools::SInAddr from;
    unsigned short fromPort = 0;
    GetLastReceiveAddress(from, fromPort);
    remoteAddress = from;
    remotePort = fromPort;
  }
  return true;
}

void H323TransportUDP::GetLastReceiveAddress(Tools::SInAddr& address, unsigned short& port) const {
  if (Tools::SUDPSocket* socket = Socket()) socket->GetLastReceiveAddress(address, port);
}
