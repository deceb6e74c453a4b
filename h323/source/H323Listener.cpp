#include "h323/H323Listener.h"

#include "h323/H323EndPoint.h"
#include "h323/H323GkRateLimit.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"

#include "asn/H225.h"

#include "velklib/Admission.h"
#include "velklib/NetInterface.h"
#include "velklib/PoolItems.h"
#include "velklib/Trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

std::atomic<H323FirstPDUHandler> firstPDUHandler{nullptr};
// The refusals of connections without a call, traced once a minute for each source address.
H323GkRateLimit refusalTraces(1, 60000, 4096);

constexpr size_t TpktHeader = 4;

int64_t NowMs() { return Tools::STimeInterval::Now().GetMilliseconds(); }

bool SameIpAddress(const H225_TransportAddress& entry, const Tools::SInAddr& address, unsigned short port) {
  const auto* ip = entry.GetTag() == H225_TransportAddress::e_ipAddress
                       ? dynamic_cast<const H225_TransportAddress_ipAddress*>(entry.GetObjectPtr())
                       : nullptr;
  return ip != nullptr && ip->ip.GetSize() == 4 && Tools::SInAddr(ip->ip.GetValue().data(), 4) == address &&
         ip->port.GetValue() == port;
}

void AddTransportAddressIfAbsent(H225_ArrayOf_TransportAddress& pdu, const Tools::SInAddr& address,
                                 unsigned short port) {
  for (size_t i = 0; i < pdu.GetSize(); ++i)
    if (SameIpAddress(static_cast<const H225_TransportAddress&>(pdu[i]), address, port)) return;
  pdu.SetSize(pdu.GetSize() + 1);
  H323TransportAddr::SetIpAddress(static_cast<H225_TransportAddress&>(pdu[pdu.GetSize() - 1]), address, port);
}

}  // namespace

void SetH323FirstPDUHandler(H323FirstPDUHandler handler) { firstPDUHandler = handler; }

// ---------------------------------------------------------------------------------------------
// Connections waiting for their first PDU

void H323FirstPDUWaits::Enter(H323TransportTCP* transport, SEvicted* evicted, int64_t silentGraceMs) {
  std::lock_guard<std::mutex> guard(lock);
  const int64_t now = NowMs();
  if (limit > 0 && waiting.size() >= limit) {
    // Alive while listed: its thread takes it off the list (under this lock) before deleting it.
    const auto silent = [](const SWaiting& entry) { return !entry.transport->PeerHasSpoken(); };
    auto oldest = std::find_if(waiting.begin(), waiting.end(), [&](const SWaiting& entry) {
      return now - entry.since >= silentGraceMs && silent(entry);
    });
    if (oldest == waiting.end() && waiting.size() >= spokenLimit) {
      oldest = std::find_if(waiting.begin(), waiting.end(), silent);
      if (oldest == waiting.end()) oldest = waiting.begin();
    }
    if (oldest != waiting.end()) {
      if (evicted != nullptr) *evicted = {oldest->transport->GetRemoteIpAndPort(), now - oldest->since};
      oldest->transport->Close();
      waiting.erase(oldest);
    }
  }
  waiting.push_back({transport, now});
}

void H323FirstPDUWaits::Leave(H323TransportTCP* transport) {
  std::lock_guard<std::mutex> guard(lock);
  std::erase_if(waiting, [transport](const SWaiting& entry) { return entry.transport == transport; });
}

bool H323FirstPDUWaits::BeginHandOver(H323TransportTCP* transport) {
  std::lock_guard<std::mutex> guard(lock);
  std::erase_if(waiting, [transport](const SWaiting& entry) { return entry.transport == transport; });
  if (closed) return false;
  ++handOvers;
  return true;
}

void H323FirstPDUWaits::EndHandOver() {
  std::lock_guard<std::mutex> guard(lock);
  if (handOvers > 0 && --handOvers == 0) handOversEnded.notify_all();
}

void H323FirstPDUWaits::CloseAll() {
  std::lock_guard<std::mutex> guard(lock);
  closed = true;
  for (const SWaiting& entry : waiting) entry.transport->Close();
}

bool H323FirstPDUWaits::WaitForHandOvers(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock);
  return handOversEnded.wait_for(guard, limit, [this] { return handOvers == 0; });
}

size_t H323FirstPDUWaits::GetCount() const {
  std::lock_guard<std::mutex> guard(lock);
  return waiting.size();
}

unsigned H323FirstPDUWaits::GetHandOvers() const {
  std::lock_guard<std::mutex> guard(lock);
  return handOvers;
}

// ---------------------------------------------------------------------------------------------
// Listeners

H323Listener::H323Listener(H323EndPoint* endpoint)
    : Tools::SThread(30000, OwnerDeletes, PriorityNormal), endpoint(endpoint) {}

H323ListenerTCP::H323ListenerTCP(H323EndPoint* endpoint, const Tools::SInAddr& interface, unsigned short port)
    : H323Listener(endpoint), listener(port), interface(interface),
      waits(std::make_shared<H323FirstPDUWaits>(MaxWaitingForFirstPDU, MaxSpokenWaitingForFirstPDU)) {
  if (endpoint != nullptr)
    admittedAhead = [endpoint](const H225_Setup_UUIE& setup) { return endpoint->SetupAdmittedAhead(setup); };
}

H323ListenerTCP::~H323ListenerTCP() {
  if (!Close() && HasThread()) {
    // Never opened, or its loop ended by itself: a thread still behind its start gate runs into the
    // closing flag and ends.
    closing = true;
    if (IsSuspended()) Resume();
    if (!WaitForTermination(joinLimit))
      VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, 0, "H323ListenerTCP::~H323ListenerTCP",
               "() Listener thread still runs after " << joinLimit.GetMilliseconds() << " ms");
  }
  if (wakeEvent >= 0) ::close(wakeEvent);
}

bool H323ListenerTCP::Open() {
  if (wakeEvent < 0) wakeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeEvent < 0) return false;
  // The kernel's whole queue: with a handful of places, a burst of calls loses SYNs and each lost one
  // waits a second for its retransmission. Connections that never send their first PDU are bounded
  // by the loop itself.
  if (!listener.Listen(interface, SOMAXCONN, 0)) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323ListenerTCP::Open",
             "() Listen on " << interface << ":" << listener.GetPort() << " failed: " << listener.GetErrorText());
    return false;
  }
  // The loop accepts only what poll announced; a connection gone meanwhile must not block it. The
  // socket itself does not block (the connections it accepts do), so an accept needs no poll of its
  // own: one gone meanwhile ends it as a time-out.
  const int flags = ::fcntl(listener.GetHandle(), F_GETFL);
  if (flags >= 0 && ::fcntl(listener.GetHandle(), F_SETFL, flags | O_NONBLOCK) == 0)
    listener.SetReadTimeout(Tools::ChannelInfiniteTimeout);
  else
    listener.SetReadTimeout(0);
  return true;
}

H323TransportAddr H323ListenerTCP::GetTransportAddress() const {
  Tools::SInAddr address = interface;
  if (!address.IsSet()) Tools::SIPSocket::GetDefaultLocalAddress(address);
  return H323TransportAddr("ip:" + address.AsString() + ":" + std::to_string(listener.GetPort()));
}

void H323ListenerTCP::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H323ListenerTCP::Main", "() Started thread (H323ListenerTCP)");
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323ListenerTCP::Main",
           "() Awaiting TCP connections on " << interface << ":" << listener.GetPort());
  std::vector<pollfd> fds;
  while (listener.IsOpen() && !closing) {
    fds.assign({{listener.GetHandle(), POLLIN, 0}, {wakeEvent, POLLIN, 0}});
    int wait = -1;
    if (!refusing.empty()) {
      int64_t first = refusing.front().deadline;
      for (const SRefusing& connection : refusing) {
        // One whose frame is to be looked at again later is left out until then (poll skips it).
        fds.push_back({connection.peekAt != 0 ? -1 : connection.socket->GetHandle(), POLLIN, 0});
        first = std::min(first, connection.peekAt != 0 ? std::min(connection.deadline, connection.peekAt)
                                                       : connection.deadline);
      }
      wait = int(std::clamp<int64_t>(first - NowMs(), 0, 60000));
    }
    const int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323ListenerTCP::Main",
               "() Accept error: wait on the listening socket failed");
      listener.Close();
      break;
    }
    if (fds[1].revents != 0 || closing) break;
    if (!refusing.empty()) {
      // Their Setups first: each answered one is a caller told at once to go elsewhere, each admitted
      // ahead a call that goes on.
      const int64_t now = NowMs();
      for (size_t i = 0; i < refusing.size(); ++i) {
        SRefusing& connection = refusing[i];
        if (fds[2 + i].revents == 0 && (connection.peekAt == 0 || connection.peekAt > now)) continue;
        connection.peekAt = 0;
        switch (ReadRefused(connection, now)) {
          case Look::Waiting:
            break;
          case Look::LetIn:
            connection.letIn = true;
            [[fallthrough]];
          case Look::Done:
            connection.deadline = 0;
            break;
        }
      }
      DropRefused([now](const SRefusing& connection) { return connection.deadline <= now; });
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    auto* socket = new Tools::STCPSocket(listener.GetPort());
    if (!socket->Accept(listener)) {
      const int code = socket->GetErrorCode(Tools::ChannelSlotGeneral);
      const int osError = socket->GetOsError(Tools::ChannelSlotGeneral) & ~Tools::ChannelWin32ErrorBit;
      const std::string failure = socket->GetErrorText(Tools::ChannelSlotGeneral);
      delete socket;
      if (code == Tools::ChannelInterrupted || code == Tools::ChannelTimeout) continue;
      if (osError == Tools::WSAEMFILE || osError == Tools::WSAENOBUFS) {
        // Out of descriptors or memory for now: the connection waits in the queue until calls end
        // and give theirs back; the listener must not end for good.
        VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323ListenerTCP::Main",
                 "() Accept error: " << failure << ", trying again shortly");
        ::poll(&fds[1], 1, 100);
        continue;
      }
      const std::string text = listener.GetErrorText();
      VK_TRACE(text.empty() || text == "Socket closed or invalid" ? Tools::TraceInfo : Tools::TraceError,
               H323TraceH225(), this, 0, "H323ListenerTCP::Main", "() Accept error: " << text);
      listener.Close();
      break;
    }
    if (closing) {
      delete socket;
      break;
    }
    if (DoorOpen())
      Admit(socket);
    else
      Refuse(socket, NowMs());
  }
  DropRefused([](const SRefusing&) { return true; });
  VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H323ListenerTCP::Main", "() Finished thread (H323ListenerTCP)");
}

bool H323ListenerTCP::DoorOpen() const {
  // The calls being handed over are about to take their places at the door: they count against its
  // limit, so that a burst is not let through whole before the first of it is counted.
  const unsigned handOvers = waits->GetHandOvers();
  if (handOvers >= MaxWaitingForFirstPDU) return false;
  // A call our gatekeeper admitted ahead is let in however the door finds the process, once its
  // Setup shows whose call it is (ReadRefused).
  return Tools::SAdmission::Process().WouldAdmitCall(NowMs(), Tools::PoolItemsWaiting(), int(handOvers));
}

void H323ListenerTCP::Refuse(Tools::STCPSocket* socket, int64_t now) {
  if (refusing.size() >= MaxRefusing) {
    CountRefusal();
    refusing.front().socket->Close();
    delete refusing.front().socket;
    refusing.erase(refusing.begin());
  }
  // Readable once the TPKT header is there.
  const int header = int(TpktHeader);
  ::setsockopt(socket->GetHandle(), SOL_SOCKET, SO_RCVLOWAT, &header, sizeof header);
  refusing.push_back({socket, now + std::max<int64_t>(refusalTimeout.GetMilliseconds(), 1)});
  refusingCount = refusing.size();
}

void H323ListenerTCP::CountRefusal() {
  const uint64_t count = ++refusedAtTheDoor;
  if ((count & (count - 1)) == 0)  // the 1st, 2nd, 4th ...: a flood does not flood the trace too
    VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323ListenerTCP::Main",
             "() New calls are refused at the door: the connection's Setup gets Release Complete, cause 42 ("
                 << count << " refused so far)");
}

template <typename Predicate>
void H323ListenerTCP::DropRefused(Predicate drop) {
  std::vector<Tools::STCPSocket*> letIn;
  const auto end = std::remove_if(refusing.begin(), refusing.end(), [&](SRefusing& connection) {
    if (!drop(connection)) return false;
    if (connection.letIn && !closing) {
      letIn.push_back(connection.socket);
      return true;
    }
    CountRefusal();
    connection.socket->Close();
    delete connection.socket;
    return true;
  });
  refusing.erase(end, refusing.end());
  refusingCount = refusing.size();
  for (Tools::STCPSocket* socket : letIn) {
    const int one = 1;
    ::setsockopt(socket->GetHandle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    const uint64_t count = ++admittedAheadCount;
    if ((count & (count - 1)) == 0)
      VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323ListenerTCP::Main",
               "() The Setup of a call our gatekeeper admitted ahead goes on although the door is closed to new calls ("
                   << count << " so far)");
    Admit(socket);
  }
}

H323ListenerTCP::Look H323ListenerTCP::ReadRefused(SRefusing& connection, int64_t now) {
  // The first frame is looked at where it lies (never beyond it), and taken only to be answered: a
  // call admitted ahead goes on to a thread that reads it as through the open door.
  const int fd = connection.socket->GetHandle();
  // A frame still coming is looked at again shortly, should its octets come in pieces the low-water
  // mark does not wait for.
  constexpr int64_t PeekAgainMs = 20;
  unsigned char header[TpktHeader];
  ssize_t got = ::recv(fd, header, sizeof header, MSG_DONTWAIT | MSG_PEEK);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Look::Waiting;
  if (got <= 0) return Look::Done;
  if (size_t(got) < TpktHeader) {
    connection.peekAt = now + PeekAgainMs;
    return Look::Waiting;
  }
  const size_t total = size_t(header[2]) * 256 + header[3];
  if (header[0] != 3 || total <= TpktHeader) return Look::Done;
  peeked.resize(total);
  got = ::recv(fd, peeked.data(), total, MSG_DONTWAIT | MSG_PEEK);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Look::Waiting;
  if (got <= 0) return Look::Done;
  if (size_t(got) < total) {
    // Readable again once the whole frame is there.
    const int whole = int(total);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &whole, sizeof whole);
    connection.peekAt = now + PeekAgainMs;
    return Look::Waiting;
  }

  H323SignalPDU setup;
  Tools::SByteArray octets;
  octets.SetSize(int(total - TpktHeader));
  std::copy(peeked.begin() + TpktHeader, peeked.end(), octets.GetPointer());
  // Anything but a Setup on a connection refused at the door only ends it.
  if (!setup.ProcessReadData(octets) || setup.GetQ931().GetMessageType() != Q931::SetupMsg) return Look::Done;
  const H225_Setup_UUIE* uuie =
      setup.HasBody() && setup.GetBodyIndex() == H323SignalPDU::SetupBody
          ? &static_cast<const H225_Setup_UUIE&>(setup.h323_uu_pdu.h323_message_body.GetObject())
          : nullptr;
  if (uuie != nullptr && admittedAhead && admittedAhead(*uuie)) return Look::LetIn;

  // Taken before the answer: a connection closed with octets unread is reset, and the reset may
  // overtake the answer.
  [[maybe_unused]] const ssize_t taken = ::recv(fd, peeked.data(), total, MSG_DONTWAIT);
  H323SignalPDU release;
  release.BuildReleaseComplete(setup.GetQ931().GetCallReference(), true, Q931::SwitchingEquipmentCongestion);
  auto& body = static_cast<H225_ReleaseComplete_UUIE&>(release.h323_uu_pdu.h323_message_body.GetObject());
  body.IncludeOptionalField(H225_ReleaseComplete_UUIE::e_reason);
  body.reason.SetTag(H225_ReleaseCompleteReason::e_gatewayResources, AsnDefaultTagClass);
  if (uuie != nullptr && uuie->HasOptionalField(H225_Setup_UUIE::e_callIdentifier))
    body.callIdentifier = uuie->callIdentifier;
  Tools::SByteArray answer;
  if (!release.PrepareWriteData(answer)) return Look::Done;
  const size_t length = size_t(answer.GetSize()) + TpktHeader;
  std::vector<unsigned char> out{3, 0, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  out.insert(out.end(), answer.GetPointer(), answer.GetPointer() + answer.GetSize());
  // A fresh connection's send buffer takes it whole; a peer that does not read loses only its answer.
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return Look::Done;
}

void H323ListenerTCP::Admit(Tools::STCPSocket* socket) {
  auto* transport = new H323TransportTCP(endpoint);
  if (!transport->Open(socket)) {
    delete transport;  // deletes the socket
    return;
  }
  H323FirstPDUWaits::SEvicted evicted;
  waits->Enter(transport, &evicted, silentGrace.GetMilliseconds());
  if (!evicted.remote.empty())
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323ListenerTCP::Main",
             "() " << MaxWaitingForFirstPDU << " connections (or " << MaxSpokenWaitingForFirstPDU
                   << " whose peers sent something or came just now) wait for their first PDU already, closing the "
                      "longest waiting, "
                   << evicted.remote << " (after " << evicted.waitedMs << " ms)");
  auto* thread = new H225TransportThread(endpoint, transport, waits, firstPDUTimeout);
  if (thread->HasThread()) {
    // From here on the thread may end and be deleted at any moment.
    thread->Resume();
    return;
  }
  // No thread to read the first PDU: the connection is closed at once rather than left waiting for
  // good (the caller sees its connection end and may try again).
  VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323ListenerTCP::Main",
           "() No thread for the connection from " << transport->GetRemoteIpAndPort() << ", closing it");
  waits->Leave(transport);
  transport->AttachThread(nullptr);
  delete thread;
  delete transport;
}

bool H323ListenerTCP::Close() {
  if (!listener.IsOpen()) return false;
  closing = true;
  if (wakeEvent >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeEvent, &one, sizeof one);
  }
  if (HasThread() && IsSuspended()) Resume();
  if (HasThread() && !WaitForTermination(joinLimit))
    VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, 0, "H323ListenerTCP::Close",
             "() Listener thread still runs after " << joinLimit.GetMilliseconds() << " ms");
  listener.Close();
  waits->CloseAll();
  // A thread that read its first PDU just before is creating its connection in the endpoint, which
  // may be torn down as soon as this returns.
  if (!waits->WaitForHandOvers(std::chrono::milliseconds(joinLimit.GetMilliseconds())))
    VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, 0, "H323ListenerTCP::Close",
             "() A new connection is still being handed over after " << joinLimit.GetMilliseconds() << " ms");
  return true;
}

void H323ListenerTCP::AddListenAddress(H225_ArrayOf_TransportAddress& pdu, const Tools::SInAddr& address) const {
  AddTransportAddressIfAbsent(pdu, address, listener.GetPort());
}

void H323ListenerTCP::SetUpTransportPDU(H225_ArrayOf_TransportAddress& pdu,
                                        const H225_TransportAddress& associated) const {
  const unsigned short port = listener.GetPort();
  if (interface.IsSet()) {
    AddTransportAddressIfAbsent(pdu, interface, port);
    return;
  }
  std::vector<Tools::SInAddr> local;
  if (!Tools::LocalAddresses(local)) {
    Tools::SInAddr address;
    Tools::SIPSocket::GetDefaultLocalAddress(address);
    AddTransportAddressIfAbsent(pdu, address, port);
    return;
  }
  Tools::SInAddr first(0, 0, 0, 0);
  const auto* ip = associated.GetTag() == H225_TransportAddress::e_ipAddress
                       ? dynamic_cast<const H225_TransportAddress_ipAddress*>(associated.GetObjectPtr())
                       : nullptr;
  if (ip != nullptr && ip->ip.GetSize() == 4) first = Tools::SInAddr(ip->ip.GetValue().data(), 4);
  for (const Tools::SInAddr& address : local)
    if (address == first) AddTransportAddressIfAbsent(pdu, address, port);
  const Tools::SInAddr any(0, 0, 0, 0), loopback(127, 0, 0, 1);
  for (const Tools::SInAddr& address : local)
    if (address != any && address != first && address != loopback) AddTransportAddressIfAbsent(pdu, address, port);
}

bool H323ListenerTCP::IsLocalAddress(const Tools::SInAddr& address) const {
  if (interface.IsSet()) return address == interface;
  std::vector<Tools::SInAddr> local;
  if (!Tools::LocalAddresses(local)) {
    Tools::SInAddr fallback;
    Tools::SIPSocket::GetDefaultLocalAddress(fallback);
    return address == fallback;
  }
  return std::find(local.begin(), local.end(), address) != local.end();
}

// ---------------------------------------------------------------------------------------------
// Accept threads

H225TransportThread::H225TransportThread(H323EndPoint* endpoint, H323TransportTCP* transport,
                                         std::shared_ptr<H323FirstPDUWaits> waits,
                                         const Tools::STimeInterval& firstPDUTimeout)
    : Tools::SThread(30000, DeleteWhenEnded, PriorityNormal, ReuseThread), endpoint(endpoint), transport(transport),
      waits(std::move(waits)), firstPDUTimeout(firstPDUTimeout) {
  if (transport != nullptr) transport->AttachThread(this);
}

void H225TransportThread::FirstPDUComplete() {
  if (transport == nullptr) return;
  transport->ClearReadDeadline();
  if (waits) waits->Leave(transport);
}

void H225TransportThread::HandOverDone() {
  if (!handingOver) return;
  handingOver = false;
  waits->EndHandOver();
}

void H225TransportThread::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H225TransportThread::Main",
           "() Started accept thread (H225TransportThread)");
  if (transport == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H225TransportThread::Main",
             "() Invalid transport pointer! Finished accept thread (H225TransportThread)");
    return;
  }
  if (!HdlFirstSigChanPDU()) {
    FirstPDUComplete();
    transport->AttachThread(nullptr);
    delete transport;
  }
  transport = nullptr;
  VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H225TransportThread::Main",
           "() Finished accept thread (H225TransportThread)");
}

bool H225TransportThread::AnswerWithoutCall(const H323SignalPDU& pdu) {
  const Q931& q931 = pdu.GetQ931();
  const unsigned type = q931.GetMessageType();
  const unsigned callReference = q931.GetCallReference();
  const bool fromDestination = !q931.IsFromDestination();
  H323SignalPDU answer;
  const char* what = nullptr;
  bool keep = true;
  switch (type) {
    case Q931::StatusEnquiryMsg:
      answer.BuildStatus(callReference, fromDestination);
      what = "Status";
      break;
    case Q931::ReleaseCompleteMsg:
      break;
    case Q931::StatusMsg: {
      const Tools::SByteArray state = q931.GetIE(Q931::CallStateIE);
      if (state.GetSize() >= 1 && (state[0] & 0x3F) == 0) break;
      answer.BuildReleaseComplete(callReference, fromDestination, Q931::MessageNotCompatibleWithCallState);
      what = "Release Complete";
      keep = false;
      break;
    }
    default:
      answer.BuildReleaseComplete(callReference, fromDestination, Q931::InvalidCallReference);
      what = "Release Complete";
      keep = false;
      break;
  }
  if (refusalTraces.Allow(transport->GetRemoteIp().Get()))
    VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323Transport::HdlFirstSigChanPDU",
             "() " << Q931::GetMessageTypeName(type) << " for call reference " << callReference
                   << " without a call from " << transport->GetRemoteIpAndPort() << ": "
                   << (what ? std::string("answered with ") + what : std::string("no answer"))
                   << (keep ? ", waiting for a Setup" : ", connection closed"));
  if (what != nullptr && !answer.Write(*transport)) return false;
  return keep;
}

bool H225TransportThread::HdlFirstSigChanPDU() {
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Transport::HdlFirstSigChanPDU", "() Awaiting first PDU");
  // A connection is taken with its Setup. Until then each message gets its answer as for no call and
  // the next one the first PDU's time-out again, a few times at most: the connection holds no call, so
  // nothing keeps it beyond that.
  std::unique_ptr<H323SignalPDU> pdu;
  for (unsigned before = 0;; ++before) {
    // The whole PDU, not only its first octet, must come within the time-out.
    transport->SetReadTimeout(Tools::ChannelInfiniteTimeout);
    transport->SetReadDeadline(Tools::STimeInterval::Now() + firstPDUTimeout);
    pdu = std::make_unique<H323SignalPDU>();
    if (!pdu->Read(*transport)) {
      FirstPDUComplete();
      VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Transport::HdlFirstSigChanPDU",
               "() Failed to get initial Q.931 PDU, connection not started.");
      return false;
    }
    if (pdu->GetQ931().GetMessageType() == Q931::SetupMsg) break;
    if (!AnswerWithoutCall(*pdu)) {
      FirstPDUComplete();
      return false;
    }
    if (before + 1 >= MaxPDUsBeforeSetup) {
      FirstPDUComplete();
      if (refusalTraces.Allow(transport->GetRemoteIp().Get()))
        VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323Transport::HdlFirstSigChanPDU",
                 "() " << MaxPDUsBeforeSetup << " messages without a Setup from " << transport->GetRemoteIpAndPort()
                       << ", connection closed");
      return false;
    }
  }
  transport->ClearReadDeadline();
  if (waits) {
    if (!waits->BeginHandOver(transport)) {
      VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Transport::HdlFirstSigChanPDU",
               "() Listener closed, connection not started.");
      return false;
    }
    handingOver = true;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Transport::HdlFirstSigChanPDU",
           "() First PDU: callReference=" << pdu->GetQ931().GetCallReference());
  H323FirstPDUHandler handler = firstPDUHandler.load();
  const bool taken = handler != nullptr && handler(*transport, *this, pdu);
  HandOverDone();
  if (!taken) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Transport::HdlFirstSigChanPDU",
             "() Could not get H323Connection.");
    return false;
  }
  return true;
}
