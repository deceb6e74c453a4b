#include "ChannelPlat.h"
#include "velklib/Stun.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "velklib/HostName.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

unsigned StunModule() { return Plat::IoTraceModule(); }

SInAddr AddressOf(uint32_t networkAddress) {
  SInAddr a;
  a.Set(networkAddress);
  return a;
}

bool AllZero(const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

std::atomic<int> SSTUNSocket::natType{SSTUNSocket::NatUndetermined};

// ---------------------------------------------------------------------------------------------------
// SSTUNMessage datagram I/O

bool SSTUNMessage::Read(SSTUNSocket& socket) {
  GetPointer(MaxDatagramSize);
  if (!socket.Read(data, MaxDatagramSize)) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::Read", "() Read failed, handle=" << socket.GetHandle());
    return false;
  }
  int n = socket.GetLastReadCount();
  SetSize(n);
  VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::Read", "() Setting new size in STUN-Read: size=" << n);
  return true;
}

bool SSTUNMessage::Write(SSTUNSocket& socket) {
  int n = GetMessageLength() + HeaderSize;
  bool ok = size >= n && socket.Write(data, n);
  VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::Write",
           "() Write action, handle=" << socket.GetHandle() << " ok=" << ok << " bytes=" << n);
  return ok;
}

bool SSTUNMessage::Poll(SSTUNSocket& socket, SSTUNMessage& request) {
  socket.pollSendFailed = false;
  socket.PrePoll();
  // A request whose id could be guessed would let anyone on the path answer it.
  if (request.GetTransactionId() == nullptr || AllZero(request.GetTransactionId(), TransactionIdSize)) {
    VK_TRACE(TraceError, StunModule(), this, 0, "SSTUNMessage::Poll", "() request without a random transaction id");
    socket.pollSendFailed = true;
    return false;
  }
  SInAddr expected;
  unsigned short expectedPort = 0;
  if (!socket.GetExpectedSource(request, expected, expectedPort)) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::Poll",
             "() the server's other address is unknown, no answer could be trusted");
    return false;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!request.Write(socket)) {
      VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::Poll",
               "() Write via request failed, handle=" << socket.GetHandle() << " retry=" << attempt);
      socket.pollSendFailed = true;
      return false;
    }
    if (Read(socket) && Validate() && GetType() == (request.GetType() | 0x0100) &&
        memcmp(GetTransactionId(), request.GetTransactionId(), TransactionIdSize) == 0) {
      SInAddr from;
      unsigned short fromPort = 0;
      socket.GetLastSender(from, fromPort);
      if (from == expected && fromPort == expectedPort) return true;
      VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::Poll",
               "() answer from " << from << ":" << fromPort << " ignored, expected " << expected << ":"
                                 << expectedPort);
    }
    VK_TRACE(TraceInfo, StunModule(), this, 0, "SSTUNMessage::Poll", "() no success handle=" << socket.GetHandle());
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------
// SSTUNSocket

SSTUNSocket::SSTUNSocket(unsigned short localPort) : SUDPSocket(localPort) {
  SetReadTimeout(500);
  refreshTimer.SetNotifier(SNotifier(new OnRefreshTimer_SNotifier(this)));
}

SSTUNSocket::~SSTUNSocket() {
  refreshTimer.Stop(true);
  refreshTimer.SetNotifier(SNotifier());
}

void SSTUNSocket::SetExternalReader(bool on) {
  std::lock_guard<std::mutex> guard(deliveredLock);
  externalReader.store(on, std::memory_order_release);
  if (!on) delivered.clear();
}

bool SSTUNSocket::DeliverPacket(const void* data, int length, const SInAddr& from, unsigned short fromPort) {
  if (data == nullptr || length <= 0) return false;
  {
    std::lock_guard<std::mutex> guard(deliveredLock);
    // A few answers are all a poll waits for; more means nobody is waiting.
    if (!externalReader.load(std::memory_order_acquire) || delivered.size() >= 16) return false;
    delivered.push_back(Delivered{std::string(static_cast<const char*>(data), static_cast<size_t>(length)), from, fromPort});
  }
  deliveredSignal.notify_all();
  return true;
}

bool SSTUNSocket::Read(void* buffer, int length) {
  if (!HasExternalReader()) return SUDPSocket::Read(buffer, length);
  std::unique_lock<std::mutex> guard(deliveredLock);
  auto ready = [this] { return !delivered.empty(); };
  if (Plat::IsInfinite(GetReadTimeout()))
    deliveredSignal.wait(guard, ready);
  else if (!deliveredSignal.wait_for(guard, std::chrono::milliseconds(GetReadTimeout().GetMilliseconds()), ready)) {
    lastReadCount = 0;
    return false;
  }
  Delivered d = std::move(delivered.front());
  delivered.pop_front();
  int n = static_cast<int>(std::min<size_t>(d.data.size(), length > 0 ? static_cast<size_t>(length) : 0));
  if (n > 0) std::memcpy(buffer, d.data.data(), static_cast<size_t>(n));
  lastReadCount = n;
  lastSender = d.from;
  lastSenderPort = d.fromPort;
  return n > 0;
}

void SSTUNSocket::SetStunServer(const SInAddr& address, unsigned short serverPort) {
  {
    SWaitAndSignal guard(lock);
    stunServer = address;
    stunPort = serverPort;
    changedAddress = SInAddr(0, 0, 0, 0);
    changedPort = 0;
  }
  SetDestination(address, serverPort);
}

bool SSTUNSocket::ServerInfoValid() const {
  return stunServer.IsSet() && !stunServer.IsLocalHost() && stunPort != 0;
}

std::string SSTUNSocket::GetStunServer() {
  SWaitAndSignal guard(lock);
  if (!stunServer.IsSet() || stunServer.IsLocalHost()) return std::string();
  std::string text = stunServer.AsString();
  if (stunPort != 0 && stunPort != StandardPort) {
    text += ':';
    text += std::to_string(stunPort);
  }
  return text;
}

bool SSTUNSocket::GetExpectedSource(const SSTUNMessage& request, SInAddr& address, unsigned short& fromPort) const {
  SInAddr dest;
  unsigned short destPort = 0;
  GetDestination(dest, destPort);
  unsigned flags = 0;
  if (const unsigned char* change = request.GetAttribute(SSTUNMessage::ChangeRequest))
    if (ReadUInt16BE(change + 2) >= 4) flags = change[7];
  address = dest;
  fromPort = destPort;
  if (!(flags & (SSTUNMessage::ChangeIpFlag | SSTUNMessage::ChangePortFlag))) return true;
  if (!changedAddress.IsSet() || changedPort == 0) return false;
  if (flags & SSTUNMessage::ChangeIpFlag) address = changedAddress;
  if (flags & SSTUNMessage::ChangePortFlag) fromPort = changedPort;
  return true;
}

bool SSTUNSocket::Test(unsigned changeFlags, SSTUNMessage& answer) {
  SSTUNMessage request = SSTUNMessage::MakeBindingRequest(changeFlags);
  answer.SetSize(0);
  return answer.Poll(*this, request);
}

bool SSTUNSocket::LocalPort(unsigned short& localPort) {
  SInAddr address;
  if (GetLocalAddress(address, localPort)) return true;
  localPort = GetLocalPort();
  return false;
}

int SSTUNSocket::DiscoverNatType() {
  const char* const fn = "SSTUNSocket::DiscoverNatType";
  SInAddr server = stunServer;
  unsigned short serverPort = stunPort;
  VK_TRACE(TraceInfo3, StunModule(), this, 0, fn, "() use stunAddr=" << server << ":" << serverPort);
  auto finish = [](int type) {
    natType.store(type, std::memory_order_relaxed);
    return type;
  };
  if (!ServerInfoValid()) {
    VK_TRACE(TraceWarning, StunModule(), this, 0, fn, "() Invalid STUN server information " << server << ":" << serverPort);
    return finish(NatUndetermined);
  }
  SetDestination(server, serverPort);
  {
    SWaitAndSignal guard(lock);
    changedAddress = SInAddr(0, 0, 0, 0);
    changedPort = 0;
  }

  // Test I.
  SSTUNMessage answer;
  if (!Test(0, answer)) {
    if (pollSendFailed) {
      VK_TRACE(TraceWarning, StunModule(), this, 0, fn,
               "() Error writing to server " << server << ":" << serverPort << " - " << GetErrorText(ChannelSlotGeneral));
      return finish(NatUndetermined);
    }
    VK_TRACE(TraceWarning, StunModule(), this, 0, fn,
             "() No response to server " << server << ":" << serverPort << " - " << GetErrorText(ChannelSlotGeneral));
    return finish(NatUdpBlocked);
  }
  uint32_t mapped = 0;
  unsigned short mappedPort = 0;
  if (!answer.GetAddressAttribute(SSTUNMessage::MappedAddress, mapped, mappedPort)) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, fn,
             "() Expected mapped address attribute from server " << server << ":" << serverPort);
    return finish(NatUndetermined);
  }
  {
    SWaitAndSignal guard(lock);
    externalAddress = AddressOf(mapped);
    externalPort = mappedPort;
  }
  // Answers from the server's other address are only trusted when the server named that address.
  uint32_t changed = 0;
  unsigned short otherPort = 0;
  if (!answer.GetAddressAttribute(SSTUNMessage::ChangedAddress, changed, otherPort) || changed == 0 || otherPort == 0) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, fn,
             "() Expected changed address attribute from server " << server << ":" << serverPort);
    return finish(NatUndetermined);
  }
  {
    SWaitAndSignal guard(lock);
    changedAddress = AddressOf(changed);
    changedPort = otherPort;
  }

  unsigned short ownPort = 0;
  LocalPort(ownPort);
  bool noNat = mappedPort == ownPort && IsOwnHost(AddressOf(mapped).AsString());

  // Test II: answer from the other address and port.
  SSTUNMessage answer2;
  bool answered = Test(SSTUNMessage::ChangeIpFlag | SSTUNMessage::ChangePortFlag, answer2);
  if (noNat) return finish(answered ? NatOpenInternet : NatSymmetricFirewall);
  if (answered) return finish(NatFullCone);

  // Test I to the server's other address.
  SetDestination(AddressOf(changed), otherPort);
  SSTUNMessage answer3;
  if (!Test(0, answer3)) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, fn,
             "() Poll of secondary server " << AddressOf(changed) << ":" << otherPort
                                            << " failed, NAT partially blocked by firwall rules.");
    return finish(NatPartlyBlocked);
  }
  uint32_t mapped2 = 0;
  unsigned short mappedPort2 = 0;
  if (!answer3.GetAddressAttribute(SSTUNMessage::MappedAddress, mapped2, mappedPort2)) {
    VK_TRACE(TraceInfo, StunModule(), this, 0, fn,
             "() Expected mapped address attribute from server " << AddressOf(changed) << ":" << otherPort);
    return finish(NatUndetermined);
  }
  if (mapped2 != mapped || mappedPort2 != mappedPort) return finish(NatSymmetric);

  // Test III: answer from the other port only.
  SetDestination(server, serverPort);
  SSTUNMessage answer4;
  return finish(Test(SSTUNMessage::ChangePortFlag, answer4) ? NatRestrictedCone : NatPortRestrictedCone);
}

int SSTUNSocket::GetNatType(bool force) {
  int type = natType.load(std::memory_order_relaxed);
  if (!force && type != NatUndetermined) return type;
  return DiscoverNatType();
}

bool SSTUNSocket::DiscoverExternalAddress(bool force) {
  const char* const fn = "SSTUNSocket::DiscoverExternalAddress";
  if (!ServerInfoValid()) {
    VK_TRACE(TraceWarning, StunModule(), this, 0, fn, "() Invalid STUN server information ");
    return false;
  }
  {
    SWaitAndSignal guard(lock);
    if (!force && externalAddress.IsSet()) return true;
  }
  VK_TRACE(TraceInfo3, StunModule(), this, 0, fn, "() use stunAddr=" << stunServer << ":" << stunPort);
  SetDestination(stunServer, stunPort);
  SSTUNMessage answer;
  uint32_t mapped = 0;
  unsigned short mappedPort = 0;
  if (!Test(0, answer) || !answer.GetAddressAttribute(SSTUNMessage::MappedAddress, mapped, mappedPort)) return false;
  {
    SWaitAndSignal guard(lock);
    SInAddr now = AddressOf(mapped);
    if (now != externalAddress || mappedPort != externalPort)
      VK_TRACE(TraceInfo3, StunModule(), this, 0, fn,
               "() New external IP/Port discovered:" << " Old=" << externalAddress << ":" << externalPort
                                                     << " New=" << now << ":" << mappedPort);
    externalAddress = now;
    externalPort = mappedPort;
    VK_TRACE(TraceInfo3, StunModule(), this, 0, fn, "() external IP:Port=" << now << ":" << mappedPort);
  }
  int type = natType.load(std::memory_order_relaxed);
  if (type == NatUndetermined) type = DiscoverNatType();
  if (type == NatFullCone || type == NatRestrictedCone || type == NatPortRestrictedCone || type == NatSymmetricFirewall)
    refreshTimer.StartPeriodic(STimeInterval(refreshInterval.GetMilliseconds() / 2));
  lastDiscovery = STimeInterval::Now();
  return true;
}

bool SSTUNSocket::GetExternalAddress(SInAddr& address, unsigned short& port) {
  bool ok = DiscoverExternalAddress(false);
  SWaitAndSignal guard(lock);
  address = externalAddress;
  port = externalPort;
  return ok;
}

void SSTUNSocket::SendKeepAlive(const SInAddr& address, unsigned short destPort) {
  static const unsigned char frame[5] = {'\r', '\n', '\r', '\n', 0};
  if (!SendTo(frame, sizeof frame, address, destPort))
    VK_TRACE(TraceWarning, StunModule(), this, 0, "SSTUNSocket::AddDestForRefresh",
             "() failed to write a keep alive UDP frame to refresh/open STUN binding. destination: "
                 << address << ":" << destPort);
}

bool SSTUNSocket::AddDestForRefresh(const std::wstring& host, unsigned short destPort) {
  const char* const fn = "SSTUNSocket::AddDestForRefresh";
  std::string name = ToNarrowString(host);
  VK_TRACE(TraceInfo, StunModule(), this, 0, fn, "() " << name << ":" << destPort);
  if (destPort == 0) {
    VK_TRACE(TraceWarning, StunModule(), this, 0, fn, "() port=0 is not acceptable -> drop this destination");
    return false;
  }
  SInAddr address;
  if (!ResolveHostName(name, address)) {
    VK_TRACE(TraceWarning, StunModule(), this, 0, fn, "() could not resolve hostname: " << name);
    return false;
  }
  bool fresh = false;
  {
    SWaitAndSignal guard(lock);
    int& count = refreshList[Destination(ntohl(address.Get()), destPort)];
    fresh = count == 0;
    ++count;
  }
  if (fresh) {
    int type = GetNatType(false);
    if (type == NatRestrictedCone || type == NatPortRestrictedCone || type == NatSymmetricFirewall)
      SendKeepAlive(address, destPort);
  }
  return true;
}

bool SSTUNSocket::RemoveDestForRefresh(const std::wstring& host, unsigned short destPort) {
  const char* const fn = "SSTUNSocket::RemoveDestForRefresh";
  std::string name = ToNarrowString(host);
  VK_TRACE(TraceInfo, StunModule(), this, 0, fn, "() " << name << ":" << destPort);
  SInAddr address;
  if (!ResolveHostName(name, address)) {
    VK_TRACE(TraceWarning, StunModule(), this, 0, fn, "() could not resolve hostname: " << name);
    return false;
  }
  SWaitAndSignal guard(lock);
  auto it = refreshList.find(Destination(ntohl(address.Get()), destPort));
  if (it == refreshList.end()) {
    VK_TRACE(TraceWarning, StunModule(), this, 0, fn, "() destination " << address << ":" << destPort << " not in the list!");
  } else if (it->second >= 2) {
    --it->second;
  } else {
    refreshList.erase(it);
  }
  return true;
}

int SSTUNSocket::GetRefreshCount(const SInAddr& address, unsigned short destPort) {
  SWaitAndSignal guard(lock);
  auto it = refreshList.find(Destination(ntohl(address.Get()), destPort));
  return it == refreshList.end() ? 0 : it->second;
}

void SSTUNSocket::OnRefreshTimer() {
  // Keeps the NAT bindings towards the listed destinations open.
  std::map<Destination, int> listed;
  {
    SWaitAndSignal guard(lock);
    listed = refreshList;
  }
  for (const auto& [dest, count] : listed) SendKeepAlive(AddressOf(htonl(dest.first)), dest.second);
}

}  // namespace Tools
