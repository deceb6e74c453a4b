#include "standby/KeepAliveThread.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "cds/Base.h"
#include "cds/Pinger.h"
#include "velklib/EventLog.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace Standby {

namespace {

constexpr unsigned kEventUp = 0x41022207;
constexpr unsigned kEventAuthenticated = 0x4102220A;
constexpr unsigned kEventConnectionLost = 0x81021019;
constexpr unsigned kEventVersionConflict = 0xC1020212;
constexpr unsigned kEventThreadFailed = 0xC1020213;
constexpr unsigned kEventListenFailed = 0xC1020214;
constexpr uint32_t kReconnectMs = 15000;
constexpr size_t kSmallBuffer = 4096;

uint32_t Now() {
  uint32_t t = Tools::GetTickCount32();
  return t ? t : 1;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Ready(const std::vector<pollfd>& fds, int fd, short events) {
  for (const pollfd& p : fds)
    if (p.fd == fd && fd >= 0) return (p.revents & events) != 0;
  return false;
}

}  // namespace

SKeepAliveThread::SKeepAliveThread(SKeepAliveHandlerServer& handler, const SPairKey& key)
    : h(handler), pairKey(key) {}

SKeepAliveThread::~SKeepAliveThread() { StopSync(); }

void SKeepAliveThread::Start() {
  stop = false;
  running = true;
  thread = std::thread([this] { Main(); });
}

void SKeepAliveThread::StopSync() {
  stop = true;
  if (thread.joinable()) thread.join();
}

void SKeepAliveThread::Trace(int level, const char* function, const std::string& text) const {
  VK_TRACE(level, KeepAliveTraceModule(), this, 0, function, "() " << Tag() << " " << text);
}

std::unique_ptr<SKeepAliveSocket> SKeepAliveThread::NewServerSocket(size_t receive, size_t send) const {
  auto s = std::make_unique<SKeepAliveSocket>(receive, send);
  s->sendKey = s->receiveKey = InitialKey(pairKey);
  return s;
}

SKeepAliveMsgServer SKeepAliveThread::OwnMsg() const {
  SKeepAliveMsgServer m;
  m.fromMaster = h.IsMaster();
  m.state = h.ReportedState();
  m.version = h.Version();
  m.secondsActive = h.GetSecondsActive();
  m.listenPort = h.Settings().listenPort;
  m.hostName = h.IsMaster() ? h.masterName : h.standbyName;
  return m;
}

bool SKeepAliveThread::SendServerMsg(SKeepAliveSocket& c, SKeepAliveMsgServer m) {
  auto b = BuildServerMsg(m);
  if (!b) {
    Trace(Tools::TraceError, "SKAThrd::SendServerMsg",
          "Message exceeds max message size (" + std::to_string(kServerFixed + m.challenge.size() + m.response.size() +
                                                                 m.hostName.size() + 1) +
              " > 65535).");
    return false;
  }
  if (!SealServerMsg(*b, ++c.sendSequence, c.sendKey) || b->size() > c.SendCapacity()) {
    Trace(Tools::TraceError, "SKAThrd::SendServerMsg", "Send buffer overflow.");
    return false;
  }
  if (!c.SendMsg(*b)) {
    Trace(Tools::TraceError, "SKAThrd::SendServerMsg",
          std::string("Send failed with ") + std::strerror(c.LastError()) + " (" + std::to_string(c.LastError()) + ").");
    return false;
  }
  return true;
}

bool SKeepAliveThread::ClosePeer(SKeepAliveSocket& c) {
  if (IsPeer(c)) {
    peer.reset();
    h.authenticated = h.authenticationStarted = h.connected = h.connecting = false;
  } else if (candidate.get() == &c) {
    candidate.reset();
  } else {
    c.Close();
  }
  return false;
}

void SKeepAliveThread::Promote(SKeepAliveSocket& c) {
  if (candidate.get() != &c) return;
  peer = std::move(candidate);
  h.connected = true;
  h.connecting = false;
  if (peer) h.peerAddress = peer->peerAddress;
  Trace(Tools::TraceInfo2, "SKAThrd::Promote", "The authenticated server connection replaces the former one.");
}

void SKeepAliveThread::PeerLost() {
  // The standby closes a connection whose first message fails the pair's authentication: it closed
  // ours on the challenge.
  if (h.IsMaster() && h.authenticationStarted && !h.authenticated)
    Trace(Tools::TraceFatal, "SKAThrd::Main",
          "pair key mismatch with " + DottedAddress(h.peerAddress) + " (it closed the connection on our challenge).");
  peer.reset();
  h.authenticated = h.authenticationStarted = h.connected = h.connecting = false;
  h.lastReceive = 0;
  Trace(Tools::TraceWarning, "SKAThrd::Main", "Connection to remote server lost.");
  WriteEvent(kEventConnectionLost, Tools::EventLogWarningType);
  if (!stop) h.HandleEvent(EvConnectionLost);
}

bool SKeepAliveThread::StartListening() {
  listenTried = Now();
  auto socket = std::make_unique<SKeepAliveSocket>(kSmallBuffer, kSmallBuffer);
  if (!socket->Listen(h.Settings().listenPort)) {
    int error = socket->LastError();
    Trace(Tools::TraceFatal, "SKAThrd::StartListening",
          "Listen on port " + std::to_string(h.Settings().listenPort) + " failed with " + std::strerror(error) +
              "; trying again in " + std::to_string(listenRetryMs) + " ms.");
    if (!listenFailedBefore) {
      char code[32];
      std::snprintf(code, sizeof code, "0x%x (%u)", unsigned(error), unsigned(error & 0xFFFF));
      WriteEvent(kEventListenFailed, Tools::EventLogErrorType, {std::to_string(h.Settings().listenPort), code});
    }
    listenFailedBefore = true;
    listenRetryMs = std::min(listenRetryMs * 2, kMaxListenRetryMs);
    return false;
  }
  listener = std::move(socket);
  listenRetryMs = 1000;
  Trace(Tools::TraceInfo, "SKAThrd::StartListening", "Listening on port " + std::to_string(h.Settings().listenPort) + ".");
  if (listenFailedBefore) Trace(Tools::TraceFatal, "SKAThrd::StartListening", "Keep alive handling listens again.");
  listenFailedBefore = false;
  Trace(Tools::TraceInfo, "SKAThrd::Main", "Keep alive handling is up.");
  WriteEvent(kEventUp, Tools::EventLogInformationType);
  return true;
}

void SKeepAliveThread::RetryListening() {
  if (listener) return;
  // A standby that cannot listen hears nothing of the master: its silence proves nothing.
  if (!h.IsMaster() && h.lastReceive) h.SetLastReceive(Now());
  if (Tools::GetTickCount32() - listenTried >= listenRetryMs) StartListening();
}

void SKeepAliveThread::CloseAllConnections() {
  listener.reset();
  peer.reset();
  candidate.reset();
  unknown.clear();
  for (auto& list : h.clients) list.clear();
  h.lastReceive = 0;
  h.connecting = h.connected = h.authenticated = h.authenticationStarted = false;
  h.peerLostReported = false;
  h.lastPeerLostReport = 0;
  h.activeSince = 0;
  h.keepAliveEnabled = true;
  h.ResetState();
}

namespace {

// The host pinger of the configuration-store library as the handler checks a silent peer with it.
class SHostPinger : public SPinger {
public:
  bool Start(const std::string& host, unsigned timeMs) override { return pinger.Start(host, timeMs); }
  int GetStatus() override { return pinger.GetStatus(); }
  void Stop() override { pinger.Stop(); }
  void Shutdown() { pinger.Shutdown(); }

private:
  SConfigStore::STarvoServer::CMCPinger pinger;
};

}  // namespace

void SKeepAliveThread::CreatePinger() {
  const char* fn = "SKAThrd::Main";
  try {
    pinger = std::make_unique<SHostPinger>();
  } catch (const SConfigStore::CMException& e) {
    Trace(Tools::TraceError, fn, std::string("Exception: ") + e.what() + ". Stack: ");
  } catch (const std::exception& e) {
    Trace(Tools::TraceError, fn, std::string("exception: ") + e.what());
  } catch (...) {
    Trace(Tools::TraceError, fn, "new CMCPinger threw unknown exception.");
  }
  if (pinger) Trace(Tools::TraceInfo3, fn, "Allocated CMCPinger object.");
  else Trace(Tools::TraceError, fn, "Could not allocate CMCPinger object.");
  h.SetPinger(pinger.get());
}

void SKeepAliveThread::ReleasePinger() {
  h.SetPinger(nullptr);
  if (pinger) static_cast<SHostPinger*>(pinger.get())->Shutdown();
  pinger.reset();
}

void SKeepAliveThread::Main() {
  std::unique_lock<std::recursive_mutex> lock(h.Lock());
  Trace(Tools::TraceInfo, "SKAThrd::Main", "Starting in state PASSIVE.");
  InitPeerHandling();
  Trace(Tools::TraceInfo3, "SKAThrd::Main", "Init() done.");
  CreatePinger();
  // A port that cannot be opened now (held by another program, or not released yet) is tried again.
  StartListening();
  const uint32_t interval = h.Settings().intervalMs;
  uint32_t lastDue = 0;
  bool failed = false;
  while (!stop) {
    RetryListening();
    std::vector<pollfd> fds;
    AddAdditFileDescr(fds);
    if (listener) fds.push_back({listener->Fd(), POLLIN, 0});
    for (auto& u : unknown) fds.push_back({u->Fd(), POLLIN, 0});
    if (candidate) fds.push_back({candidate->Fd(), POLLIN, 0});
    for (size_t type = 1; type < h.clients.size(); ++type)
      for (auto& c : h.clients[type]) fds.push_back({c->connection->Fd(), POLLIN, 0});
    int wait;
    if (!lastDue) {
      lastDue = Now();
      wait = static_cast<int>(interval);
    } else {
      int32_t left = static_cast<int32_t>(lastDue + interval - Tools::GetTickCount32());
      wait = std::max<int32_t>(left, 0);
    }
    lock.unlock();
    int n = ::poll(fds.data(), fds.size(), wait);
    int error = errno;
    if (stop) break;
    lock.lock();
    if (n < 0 && error != EINTR) {
      Trace(Tools::TraceError, "SKAThrd::Main", "Select error 0x" + std::to_string(error) + ".");
      failed = true;
      break;
    }
    if (n > 0) {
      ChckAdditFileDescr(fds);
      if (listener && Ready(fds, listener->Fd(), POLLIN)) AcceptAll();
      if (peer && Ready(fds, peer->Fd(), POLLIN | POLLHUP | POLLERR) && !h.connecting) ReadPeer(peer);
      if (stop) break;
      if (candidate && Ready(fds, candidate->Fd(), POLLIN | POLLHUP | POLLERR)) ReadPeer(candidate);
      // Connections that have not sent a whole message yet (the list is walked taking the next one first).
      for (auto it = unknown.begin(); it != unknown.end() && !stop;) {
        if (!Ready(fds, (*it)->Fd(), POLLIN | POLLHUP | POLLERR)) {
          ++it;
          continue;
        }
        if (auto waiting = FirstMessage(std::move(*it))) {
          *it = std::move(waiting);
          ++it;
        } else {
          it = unknown.erase(it);
        }
      }
      if (stop) break;
      ReadClients(fds);
    }
    if (stop) break;
    uint32_t now = Tools::GetTickCount32();
    if (now - lastDue >= interval) {
      lastDue += interval;
      if (!lastDue) lastDue = 1;
      CheckServerTimeout(now);
      if (h.authenticated && peer) {
        Trace(Tools::TraceInfo3, "SKAThrd::Main", "Send keep-alive msg to peer server.");
        SendKeepAliveToPeer();
      }
      IntervalHandling();
      ClientTimeouts(now);
      ReportRefusedClients();
      // Unknown peers that never sent a whole first message.
      for (auto it = unknown.begin(); it != unknown.end();) {
        if (now - (*it)->openedTick >= kUnknownPeerTimeoutMs) {
          QuietTrace(Tools::TraceWarning, "SKAThrd::Main", (*it)->peerAddress,
                     "Unknown peer " + (*it)->PeerText() + " sent no whole message in time; closed.");
          it = unknown.erase(it);
        } else {
          ++it;
        }
      }
      if (candidate && now - candidate->openedTick >= kUnknownPeerTimeoutMs) {
        Trace(Tools::TraceWarning, "SKAThrd::Main", "Server connection " + candidate->PeerText() +
                                                          " did not authenticate in time; closed.");
        candidate.reset();
      }
    }
    AddtlLoopHandling();
    h.PollPeerServerChecking();
  }
  if (!lock.owns_lock()) lock.lock();
  CloseAllConnections();
  ReleasePinger();
  if (failed) WriteEvent(kEventThreadFailed, Tools::EventLogErrorType);
  Trace(failed ? Tools::TraceError : Tools::TraceInfo, "SKAThrd::Main", "Keep alive handling thread terminates.");
  running = false;
}

// Reads from a connection that has not sent a whole message yet; returns it when it is still to
// wait for the rest, null when it was closed or went on as a server connection.
std::unique_ptr<SKeepAliveSocket> SKeepAliveThread::FirstMessage(std::unique_ptr<SKeepAliveSocket> c) {
  Trace(Tools::TraceInfo3, "SKAThrd::Main", "Msg from unknown peer.");
  auto r = c->ReadToBuffer("", "");
  if (r == SKeepAliveSocket::ReadResult::Down) return nullptr;
  size_t length = 0;
  bool malformed = false;
  const uint8_t* msg = c->GetCompleteMsg(length, malformed);
  if (malformed) {
    QuietTrace(Tools::TraceError, "SKAThrd::Main", c->peerAddress,
               "Unknown peer " + c->PeerText() + " sent a message length that cannot frame; closed.");
    return nullptr;
  }
  if (!msg) return c;  // the rest of its first message comes later
  uint32_t type = SenderType(msg);
  if (type == PeerUnknown || type > PeerMem) {
    QuietTrace(Tools::TraceError, "SKAThrd::Main", c->peerAddress,
               "Unknown peer " + c->PeerText() + " sent the invalid sender type " + std::to_string(type) + "; closed.");
    return nullptr;
  }
  c->peerType = type;
  if (type != PeerServer) {
    NewClient(std::move(c), type);
    return nullptr;
  }
  Trace(Tools::TraceInfo2, "SKAThrd::Main", "Connected peer is a server.");
  if (peer && peer->authenticated) {
    // The authenticated connection stays until the newcomer authenticates.
    candidate = std::move(c);
    ProcessAllMsgsFromServer(candidate);
  } else {
    h.peerReportedActive = false;
    peer = std::move(c);
    h.connected = true;
    h.connecting = false;
    peer->UpdatePeerAddress();
    h.peerAddress = peer->peerAddress;
    ProcessAllMsgsFromServer(peer);
    if (peer && peer->authenticated) SendKeepAliveToPeer();
  }
  return nullptr;
}

// ---- companion services -------------------------------------------------------------------------------

bool SKeepAliveThread::AdmitClient(const SKeepAliveSocket& c) {
  size_t all = 0, fromAddress = 0;
  for (size_t type = 0; type < h.clients.size(); ++type)
    for (const auto& client : h.clients[type]) {
      ++all;
      if (client->connection && client->connection->peerAddress == c.peerAddress) ++fromAddress;
    }
  if (all < kMaxClients && fromAddress < kMaxClientsPerAddress) return true;
  ++refusedClients;
  lastRefused = c.PeerText();
  return false;
}

void SKeepAliveThread::ReportRefusedClients() {
  if (!refusedClients) return;
  Trace(Tools::TraceError, "SKAThrd::NewClient",
        std::to_string(refusedClients) + " companion connection(s) refused, the last from " + lastRefused + ": at most " +
            std::to_string(kMaxClientsPerAddress) + " from one address and " + std::to_string(kMaxClients) +
            " in all.");
  refusedClients = 0;
}

void SKeepAliveThread::NewClient(std::unique_ptr<SKeepAliveSocket> c, uint32_t type) {
  if (!AdmitClient(*c)) return;
  auto client = std::make_unique<CClient>();
  if (!h.IsMaster()) c->ResizeReceiveBuffer(4096);
  size_t length = 0;
  bool malformed = false;
  const uint8_t* msg = c->GetCompleteMsg(length, malformed);
  auto m = msg ? ParseClientMsg(msg, length) : std::nullopt;
  if (!m) {
    QuietTrace(Tools::TraceError, "SKAThrd::NewClient", c->peerAddress,
               std::string("Malformed first message from ") + GetPeerTypeName(type) + " " + c->PeerText() + "; closed.");
    return;
  }
  client->type = type;
  client->up = true;
  client->instanceName = m->instanceName;
  client->groupName = m->groupName;
  client->lastReceive = Now();
  client->active = m->active;
  client->intervalMs = m->intervalMs;
  client->displayName = m->instanceName.empty() ? (c->peerAddress ? c->PeerText() : std::string())
                                                : (c->peerAddress ? m->instanceName + ":" + std::to_string(c->peerPort)
                                                                  : m->instanceName) +
                                                      "/" + m->groupName;
  client->connection = std::move(c);
  client->createdThisPass = true;
  CClient& ref = *client;
  h.clients[type].push_back(std::move(client));
  h.ClientTrace(ref, std::string(" is connected and ") + (ref.active ? "ACTIVE" : "PASSIVE") + ".");
  ProcessAllMsgsFromClient(ref);
  if (h.IsActiveState()) h.DetermineActInstance(type, ref.groupName);
  SendKeepAliveToClient(ref);
}

void SKeepAliveThread::ProcessAllMsgsFromClient(CClient& client) {
  SKeepAliveSocket& c = *client.connection;
  while (true) {
    size_t length = 0;
    bool malformed = false;
    const uint8_t* msg = c.GetCompleteMsg(length, malformed);
    if (malformed) {
      Trace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromClient",
            h.ClientPrefix(client) + " sent a message length that cannot frame; closed.");
      c.Close();
      return;
    }
    if (!msg) return;
    if (SenderType(msg) != c.peerType) {
      Trace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromClient",
            std::string("Received msg from wrong peer type. Is '") + GetPeerTypeName(SenderType(msg)) +
                "', should be '" + GetPeerTypeName(c.peerType) + "'.");
    } else if (auto m = ParseClientMsg(msg, length)) {
      ProcessMsgFromClient(*m, client);
    } else {
      Trace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromClient", h.ClientPrefix(client) + " sent a malformed message; closed.");
      c.Close();
      return;
    }
    c.RemoveMsg();
  }
}

void SKeepAliveThread::ProcessMsgFromClient(const SKeepAliveMsgClient& m, CClient& client) {
  bool decide = false, decided = false;
  if (!client.up) {
    h.ClientTrace(client, " is up again.");
    decide = true;
  }
  client.up = true;
  client.lastReceive = Now();
  client.intervalMs = m.intervalMs;
  client.affinity = m.affinity;
  const bool active = h.IsActiveState();
  if (active && m.active && h.PreferredElsewhere(client)) decide = true;
  auto name = [](bool a) { return std::string(a ? "ACTIVE" : "PASSIVE"); };
  if (m.active != client.active) {
    if (active) {
      h.ClientTrace(client, " is still " + name(m.active) + ".");
      client.confirmationPending = true;
      h.DetermineActInstance(client.type, client.groupName);
      decided = true;
    } else {
      h.ClientTrace(client, " is " + name(m.active) + ".");
      client.active = m.active;
    }
  } else if (client.confirmationPending) {
    client.confirmationPending = false;
    h.ClientTrace(client, " confirms state " + name(m.active) + ".");
  }
  if (decide && active && !decided) h.DetermineActInstance(client.type, client.groupName);
}

void SKeepAliveThread::SendKeepAliveToClient(CClient& client) {
  if (!h.keepAliveEnabled || !client.connection) return;
  static std::atomic<unsigned> tooLarge{0};
  SKeepAliveMsgToClient m;
  m.fromStandby = !h.IsMaster();
  m.serverActive = h.IsServing();
  m.clientActive = client.active;
  m.phoneController = client.type == PeerPhoneCtrl;
  if (m.phoneController) m.phoneManagers = h.GetPhoneManagerList();
  if (m.phoneController && h.scanRequest && client.active) {
    m.startScan = true;
    h.scanRequest = false;
    Trace(Tools::TraceInfo, "SKAThrd::SendKeepAliveToClient", "Instructing PhoneController to start a scan.");
  }
  m.port = h.peerPort;
  m.masterName = h.masterName;
  m.standbyName = h.standbyName;
  const size_t length = ToClientMsgLength(m);
  if (length > client.connection->SendCapacity() || length > kMaxMessage) {
    unsigned n = ++tooLarge;
    if (n <= 16)
      Trace(Tools::TraceError, "SKAThrd::SendKeepAliveToClient",
            "Msg too large. Size " + std::to_string(length) + " > " + std::to_string(client.connection->SendCapacity()) +
                (n == 16 ? ". This error message will not be repeated anymore." : "."));
    return;
  }
  if (!client.connection->SendMsg(BuildToClientMsg(m)))
    Trace(Tools::TraceError, "SKAThrd::SendKeepAliveToClient",
          std::string("Send failed with ") + std::strerror(client.connection->LastError()) + " (" +
              std::to_string(client.connection->LastError()) + ").");
}

void SKeepAliveThread::ReadClients(const std::vector<pollfd>& fds) {
  for (size_t type = 1; type < h.clients.size() && !stop; ++type) {
    auto& list = h.clients[type];
    for (auto it = list.begin(); it != list.end();) {
      CClient& client = **it;
      if (client.createdThisPass) {
        client.createdThisPass = false;
        ++it;
        continue;
      }
      bool lost = client.connection->IsDown();
      if (!lost && Ready(fds, client.connection->Fd(), POLLIN | POLLHUP | POLLERR)) {
        Trace(Tools::TraceInfo3, "SKAThrd::Main", "Msg from client.");
        auto r = client.connection->ReadToBuffer(client.instanceName, client.groupName);
        if (r == SKeepAliveSocket::ReadResult::Data) {
          ProcessAllMsgsFromClient(client);
          SendKeepAliveToClient(client);
        }
        lost = client.connection->IsDown();
      }
      if (!lost) {
        ++it;
        continue;
      }
      // A lost client leaves its group; another instance may have to take over.
      const std::string group = client.groupName;
      it = list.erase(it);
      h.DetermineActInstance(static_cast<uint32_t>(type), group);
    }
  }
}

void SKeepAliveThread::ClientTimeouts(uint32_t now) {
  for (size_t type = 1; type < h.clients.size(); ++type) {
    for (auto& p : h.clients[type]) {
      CClient& c = *p;
      if (!c.up || now - c.lastReceive < 2 * c.intervalMs) continue;
      c.up = false;
      h.ClientTrace(c, " did not send keep-alive msg in time.");
      if (c.active) {
        c.active = false;
        h.DetermineActInstance(static_cast<uint32_t>(type), c.groupName);
      }
    }
  }
}

bool SKeepAliveThread::SQuietBySource::Due(uint32_t& source, uint32_t now, unsigned& skipped) {
  // Sources silent for a whole interval are forgotten once many are kept; beyond that many, the
  // newcomers share one entry.
  constexpr size_t kMostSources = 1024;
  if (bySource.size() >= kMostSources && !bySource.count(source)) {
    std::erase_if(bySource, [&](const auto& e) { return now - e.second.tick >= kQuietTraceMs; });
    if (bySource.size() >= kMostSources) source = 0;
  }
  auto [it, fresh] = bySource.try_emplace(source);
  SEntry& e = it->second;
  if (!fresh && now - e.tick < kQuietTraceMs) {
    ++e.skipped;
    return false;
  }
  skipped = fresh ? 0 : e.skipped;
  e.tick = now;
  e.skipped = 0;
  return true;
}

bool SKeepAliveThread::IsPeerAddress(uint32_t address) const {
  if (!address) return false;
  if (address == h.checkAddress || (peer && address == h.peerAddress)) return true;
  in_addr named{};
  return ::inet_pton(AF_INET, h.PeerName().c_str(), &named) == 1 && ntohl(named.s_addr) == address;
}

void SKeepAliveThread::QuietTrace(int level, const char* function, uint32_t source, const std::string& text) {
  unsigned skipped = 0;
  uint32_t counted = source;
  if (!strangerTrace.Due(counted, Now(), skipped)) return;
  const std::string from = counted ? DottedAddress(counted) : std::string("other addresses");
  Trace(level, function,
        text + (skipped ? " (" + std::to_string(skipped) + " more from " + from + " left out since the last line.)" : ""));
}

void SKeepAliveThread::AcceptAll() {
  while (true) {
    auto c = NewServerSocket(h.IsMaster() ? kSmallBuffer : kMaxMessage, kSmallBuffer);
    if (!c->Accept(*listener)) return;
    c->UpdatePeerAddress();
    c->openedTick = Now();
    size_t fromAddress = 0;
    for (const auto& u : unknown) fromAddress += u->peerAddress == c->peerAddress;
    if (IsPeerAddress(c->peerAddress)) {
      // The peer server always gets in: the oldest connection waiting from its address makes room.
      if (fromAddress >= kMaxUnknownPerAddress) {
        auto oldest = std::find_if(unknown.begin(), unknown.end(),
                                   [&](const auto& u) { return u->peerAddress == c->peerAddress; });
        QuietTrace(Tools::TraceWarning, "SKAThrd::Main", c->peerAddress,
                   "A newer connection from the peer server's address takes the place of " + (*oldest)->PeerText() +
                       "; closed.");
        unknown.erase(oldest);
      }
    } else if (fromAddress >= kMaxUnknownPerAddress) {
      QuietTrace(Tools::TraceWarning, "SKAThrd::Main", c->peerAddress,
                 "Too many connections from one address wait for their first message; " + c->PeerText() + " closed.");
      continue;
    } else if (unknown.size() >= kMaxUnknownPeers) {
      QuietTrace(Tools::TraceWarning, "SKAThrd::Main", c->peerAddress,
                 "Too many connections wait for their first message; " + c->PeerText() + " closed.");
      continue;
    }
    Trace(Tools::TraceInfo2, "SKAThrd::Main", "Incoming connection.");
    unknown.push_back(std::move(c));
  }
}

void SKeepAliveThread::ReadPeer(std::unique_ptr<SKeepAliveSocket>& c) {
  bool isPeer = &c == &peer;
  auto r = c->ReadToBuffer(h.IsMaster() ? "SSS" : "MSS", "");
  if (r == SKeepAliveSocket::ReadResult::Data) {
    Trace(Tools::TraceInfo3, "SKAThrd::Main", "Got msg from peer server.");
    ProcessAllMsgsFromServer(c);
  } else if (r == SKeepAliveSocket::ReadResult::Down) {
    if (isPeer)
      PeerLost();
    else
      c.reset();
  }
}

void SKeepAliveThread::ProcessAllMsgsFromServer(std::unique_ptr<SKeepAliveSocket>& c) {
  while (c) {
    size_t length = 0;
    bool malformed = false;
    const uint8_t* msg = c->GetCompleteMsg(length, malformed);
    if (malformed) {
      const std::string text = "Server connection " + c->PeerText() + " sent a message length that cannot frame; closed.";
      if (c->authenticated)
        Trace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromServer", text);
      else
        QuietTrace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromServer", c->peerAddress, text);
      ClosePeer(*c);
      return;
    }
    if (!msg) return;
    if (SenderType(msg) != c->peerType) {
      const std::string text = std::string("Received msg from wrong peer type. Is '") + GetPeerTypeName(SenderType(msg)) +
                               "', should be '" + GetPeerTypeName(c->peerType) + "'.";
      if (c->authenticated)
        Trace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromServer", text);
      else
        QuietTrace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromServer", c->peerAddress, text);
      c->RemoveMsg();
      continue;
    }
    size_t plain = OpenServerMsg(msg, length, c->receiveKey, c->receiveSequence);
    std::optional<SKeepAliveMsgServer> m;
    if (plain) m = ParseServerMsg(msg, plain);
    if (!m) {
      if (!plain && !c->authenticated) {
        KeyMismatch(*c);
      } else {
        Trace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromServer",
              std::string(plain ? "Malformed" : "Unsealed, altered or replayed") + " server message from " +
                  c->PeerText() + "; connection closed.");
      }
      ClosePeer(*c);
      return;
    }
    c->RemoveMsg();
    // Only the authenticated peer's messages (sealed with the session's key) are signs of life.
    if (c->authenticated && IsPeer(*c)) h.HeardFromPeer(Now());
    SKeepAliveSocket* raw = c.get();
    if (!ProcessMsgFromServer(*raw, *m)) return;
  }
}

void SKeepAliveThread::KeyMismatch(const SKeepAliveSocket& c) {
  // Anyone may connect and send an unsealed message: one line per source and interval.
  QuietTrace(Tools::TraceError, "SKAThrd::ProcessAllMsgsFromServer", c.peerAddress,
             "pair key mismatch with " + DottedAddress(c.peerAddress) +
                 ". Unsealed, altered or replayed server message; connection closed.");
  if (h.IsMaster()) return;
  // A master that speaks with another key is no sign of life: what it says cannot be trusted, so
  // the standby's time-out runs on as if it were silent.
  if (h.checkAddress && h.checkAddress != c.peerAddress) return;
  h.keyMismatchTick = Now();
}

void SKeepAliveThread::CheckServerTimeout(uint32_t now) {
  if (!h.lastReceive) return;
  int32_t elapsed = static_cast<int32_t>(now - h.lastReceive);
  int32_t limit = static_cast<int32_t>(h.Settings().timeoutFactor * h.Settings().intervalMs);
  if (elapsed > limit) {
    Trace(Tools::TraceWarning, "SKAThrd::CheckServerTimeout",
          "Connection to remote server timed out (" + std::to_string(elapsed) + "ms > " + std::to_string(limit) + "ms).");
    h.lastReceive = 0;
    h.HandleEvent(EvTimeout);
  }
}

// ---- master ------------------------------------------------------------------------------------------

void SKeepAliveThreadPrimary::InitPeerHandling() {
  h.peerReportedActive = false;
  ConnectToBss();
  lastAttempt = Now();
  h.SetLastReceive(Now());
}

bool SKeepAliveThreadPrimary::ConnectToBss() {
  if (h.standbyName.empty()) {
    Trace(Tools::TraceWarning, "SKAThrdPrim::ConnectToBss", "SSS not configured.");
    return false;
  }
  if (!h.peerPort) {
    Trace(Tools::TraceWarning, "SKAThrdPrim::ConnectToBss", "SSS port not configured.");
    return false;
  }
  auto c = NewServerSocket(kSmallBuffer, kMaxMessage);
  if (!c->Connect(h.standbyName, h.peerPort)) {
    Trace(Tools::TraceError, "SKAThrdPrim::ConnectToBss",
          std::string("Connect failed with ") + std::strerror(c->LastError()) + " (0x" + std::to_string(c->LastError()) +
              ").");
    return false;
  }
  Trace(Tools::TraceInfo, "SKAThrdPrim::ConnectToBss",
        "Connecting to standby server '" + h.standbyName + "' port " + std::to_string(h.peerPort) + ".");
  c->peerType = PeerServer;
  peer = std::move(c);
  h.connected = false;
  h.connecting = true;
  return true;
}

void SKeepAliveThreadPrimary::AddAdditFileDescr(std::vector<pollfd>& fds) {
  if (!peer) return;
  if (h.connecting)
    fds.push_back({peer->Fd(), POLLOUT, 0});
  else if (h.connected)
    fds.push_back({peer->Fd(), POLLIN, 0});
}

void SKeepAliveThreadPrimary::ChckAdditFileDescr(const std::vector<pollfd>& fds) {
  if (!h.connecting || !peer) return;
  for (const pollfd& p : fds) {
    if (p.fd != peer->Fd() || !p.revents) continue;
    bool established = peer->FinishConnect();
    if ((p.revents & POLLOUT) && established && !(p.revents & (POLLERR | POLLHUP))) {
      Trace(Tools::TraceInfo, "SKAThrdPrim::ChckAdditFileDescr", "Connection to SSS established.");
      h.connected = true;
      h.connecting = false;
      peer->UpdatePeerAddress();
      h.peerAddress = peer->peerAddress;
      if (!StartAuthentication()) {
        Trace(Tools::TraceError, "SKAThrdPrim::ChckAdditFileDescr", "Start of authentication failed.");
        ClosePeer(*peer);
      }
    } else {
      peer.reset();
      h.authenticated = h.authenticationStarted = h.connected = h.connecting = false;
      Trace(Tools::TraceWarning, "SKAThrdPrim::ChckAdditFileDescr", "Connection to SSS failed.");
      h.lastReceive = 0;
      h.HandleEvent(EvConnectionLost);
    }
    return;
  }
}

void SKeepAliveThreadPrimary::IntervalHandling() {
  if (h.connecting || h.connected) return;
  if (Tools::GetTickCount32() - lastAttempt < kReconnectMs) return;
  if (ConnectToBss()) lastAttempt += kReconnectMs;
}

bool SKeepAliveThreadPrimary::StartAuthentication() {
  if (!peer) {
    Trace(Tools::TraceError, "SKAThrdPrim::StartAuthentication", "Peer server socket is NULL.");
    return false;
  }
  Bytes challenge = CreateChallenge(h.masterName);
  if (challenge.empty() || !CreateResponse(pairKey, challenge.data(), challenge.size(), peer->expected)) {
    Trace(Tools::TraceError, "SKAThrdPrim::StartAuthentication",
          "Creating challenge failed => no authentication possible => no connection to SSS.");
    return false;
  }
  peer->ownChallenge = challenge;
  SKeepAliveMsgServer m = OwnMsg();
  m.challenge = challenge;
  if (!SendServerMsg(*peer, m)) return true;  // the read path notices a broken connection
  h.authenticationStarted = true;
  Trace(Tools::TraceInfo2, "SKAThrdPrim::StartAuthentication", "Authentication started.");
  return true;
}

void SKeepAliveThreadPrimary::SendKeepAliveToPeer() {
  if (!h.keepAliveEnabled || !peer || !h.connected) return;
  if (SendServerMsg(*peer, OwnMsg())) Trace(Tools::TraceInfo3, "SKAThrdPrim::SendKpAliveToPeerSrv", "Sent keep alive msg.");
}

bool SKeepAliveThreadPrimary::ProcessMsgFromServer(SKeepAliveSocket& c, const SKeepAliveMsgServer& m) {
  const char* fn = "SKAThrdPrim::ProcessMsgFromServer";
  if (m.fromMaster) {
    Trace(Tools::TraceError, fn, "SSS thinks it is MSS. Msg from " + m.hostName + ".");
    return ClosePeer(c);
  }
  if (!VersionsAgree(h.Version(), m.version)) {
    Trace(Tools::TraceError, fn,
          "Connected SSS has version " + VersionText(m.version) + ", MSS has version " + VersionText(h.Version()) + ".");
    WriteEvent(kEventVersionConflict, Tools::EventLogErrorType, {VersionText(h.Version()), VersionText(m.version)});
    if (!h.IsActiveState() && m.state == StateActive) {
      Trace(Tools::TraceError, fn, "Stopping keep alive handling because of version conflict.");
      stop = true;
      return true;
    }
  }
  if (!c.authenticated) {
    if (m.response.size() != kResponseSize) {
      Trace(Tools::TraceError, fn,
            m.response.empty() ? std::string("SSS did not send response to challenge.")
                               : "SSS send response to challenge with wrong len " + std::to_string(m.response.size()) +
                                     " (must be 20).");
      return ClosePeer(c);
    }
    if (c.ownChallenge.empty() || !ResponseMatches(c.expected, m.response.data(), m.response.size())) {
      Trace(Tools::TraceError, fn, "SSS not authenticated.");
      return ClosePeer(c);
    }
    if (m.challenge.empty() || m.challenge == c.ownChallenge) {
      Trace(Tools::TraceError, fn, "SSS sent no challenge of its own; not authenticated.");
      return ClosePeer(c);
    }
    c.authenticated = true;
    if (IsPeer(c)) {
      h.authenticated = true;
      h.authenticationStarted = false;
      h.checkAddress = c.peerAddress;
      h.HeardFromPeer(Now());
    }
    Trace(Tools::TraceInfo, fn, "SSS authenticated.");
    WriteEvent(kEventAuthenticated, Tools::EventLogInformationType, {h.standbyName});
    const SPairKey session = SessionKey(pairKey, c.ownChallenge, m.challenge);
    c.receiveKey = session;
    SKeepAliveMsgServer answer = OwnMsg();
    SResponse response{};
    if (!CreateResponse(pairKey, m.challenge.data(), m.challenge.size(), response)) {
      Trace(Tools::TraceError, fn, "Could not generate authentication response.");
      return ClosePeer(c);
    }
    answer.response.assign(response.begin(), response.end());
    if (!SendServerMsg(c, answer)) {
      Trace(Tools::TraceError, fn, "Sending challenge response failed.");
      return ClosePeer(c);
    }
    c.sendKey = session;
    Trace(Tools::TraceInfo2, fn, "Response to challenge sent.");
  }
  if (!IsPeer(c)) return true;
  if (m.state == StateFallback) {
    h.HandleEvent(EvPeerFallback);
  } else if (m.state == StateActive) {
    h.HandleEvent(EvPeerActive);
    h.peerReportedActive = true;
    return true;
  } else {
    Trace(Tools::TraceError, fn, "Received unknown SSS state: " + std::to_string(m.state) + ". Msg from " + m.hostName + ".");
  }
  h.peerReportedActive = false;
  return true;
}

void SKeepAliveThreadPrimary::AddtlLoopHandling() {
  auto& primary = static_cast<SKeepAliveHandlerServerPrimary&>(h);
  uint32_t demand = primary.demand.exchange(0);
  if (demand == 1) {
    Trace(Tools::TraceInfo, "SKAThrdPrim::AddtlLoopHandling", "Changing server's state to PASSIVE on administrator's demand.");
    h.HandleEvent(EvAdminFallback);
  } else if (demand == 2) {
    Trace(Tools::TraceInfo, "SKAThrdPrim::AddtlLoopHandling", "Changing server's state to ACTIVE on administrator's demand.");
    h.HandleEvent(EvAdminActive);
  }
}

// ---- standby -----------------------------------------------------------------------------------------

void SKeepAliveThreadBackup::InitPeerHandling() { h.SetLastReceive(Now() + kReconnectMs); }

void SKeepAliveThreadBackup::SendKeepAliveToPeer() {
  if (!h.keepAliveEnabled || !peer) return;
  if (SendServerMsg(*peer, OwnMsg())) Trace(Tools::TraceInfo3, "SKAThrdBackup::SendKAToPeerServer", "Sent keep alive msg to MSS.");
}

bool SKeepAliveThreadBackup::SndRespAndChng2Per(SKeepAliveSocket& c, const Bytes& challenge) {
  const char* fn = "SKAThrdBackup::SndRespAndChng2Per";
  SResponse response{};
  if (!CreateResponse(pairKey, challenge.data(), challenge.size(), response)) {
    Trace(Tools::TraceError, fn, "Creating challenge response failed.");
    return false;
  }
  Bytes own = CreateChallenge(h.standbyName);
  if (own.empty() || !CreateResponse(pairKey, own.data(), own.size(), c.expected)) {
    Trace(Tools::TraceError, fn, "Creating challenge failed.");
    return false;
  }
  c.ownChallenge = own;
  c.peerChallenge = challenge;
  SKeepAliveMsgServer m = OwnMsg();
  m.challenge = own;
  m.response.assign(response.begin(), response.end());
  if (!SendServerMsg(c, m)) return false;
  Trace(Tools::TraceInfo2, fn, "Sent authentication response to MSS.");
  return true;
}

bool SKeepAliveThreadBackup::VersionConflict(SKeepAliveSocket& c, const SKeepAliveMsgServer& m) {
  const char* fn = "SKAThrdBackup::ProcessMsgFromSrv";
  if (VersionsAgree(h.Version(), m.version)) return false;
  Trace(Tools::TraceError, fn,
        "Connected MSS has version " + VersionText(m.version) + ", SSS has version " + VersionText(h.Version()) + ".");
  WriteEvent(kEventVersionConflict, Tools::EventLogErrorType, {VersionText(m.version), VersionText(h.Version())});
  if (h.IsActiveState() && m.state != StateActive) return false;
  Trace(Tools::TraceError, fn, "Stopping keep alive handling because of version conflict.");
  stop = true;
  h.keepAliveEnabled = true;
  if (c.authenticated) SendServerMsg(c, OwnMsg());
  h.keepAliveEnabled = false;
  if (h.IsActiveState()) {
    h.SetState(StateFallback);
    h.StateChangeEvent().Signal();
  }
  return true;
}

bool SKeepAliveThreadBackup::ProcessMsgFromServer(SKeepAliveSocket& c, const SKeepAliveMsgServer& m) {
  const char* fn = "SKAThrdBackup::ProcessMsgFromSrv";
  Trace(Tools::TraceInfo3, fn, "Received msg from MSS.");
  if (!m.fromMaster) {
    Trace(Tools::TraceError, fn, "peer thinks it is SSS. Msg from '" + m.hostName + "'.");
    return ClosePeer(c);
  }
  if (VersionConflict(c, m)) return true;
  if (c.authenticated) {
    if (h.masterName.empty()) {
      h.masterName = m.hostName;
      Trace(Tools::TraceInfo, fn, "Connected MSS is '" + m.hostName + "'.");
    } else if (Upper(h.masterName) != Upper(m.hostName)) {
      Trace(Tools::TraceWarning, fn, "MSS name changed from '" + h.masterName + "' to '" + m.hostName + "'.");
      h.masterName = m.hostName;
    }
    h.peerPort = static_cast<unsigned short>(m.listenPort);
    if (m.state == StateFallback) {
      h.HandleEvent(EvPeerFallback);
    } else if (m.state == StateActive) {
      h.HandleEvent(EvPeerActive);
      h.peerReportedActive = true;
      return true;
    } else if (m.state == StateFallbackDem) {
      h.HandleEvent(EvPeerFallbackDem);
    } else {
      Trace(Tools::TraceError, fn,
            "received unknown MSS state: " + GetServerStateName(m.state) + " (" + std::to_string(m.state) +
                "). Msg from " + m.hostName + ".");
    }
    h.peerReportedActive = false;
    return true;
  }
  if (c.authenticationStarted) {
    if (m.response.size() == kResponseSize && ResponseMatches(c.expected, m.response.data(), m.response.size())) {
      Trace(Tools::TraceInfo, fn, "MSS is authenticated.");
      c.authenticationStarted = false;
      c.authenticated = true;
      c.receiveKey = c.sendKey = SessionKey(pairKey, c.peerChallenge, c.ownChallenge);
      Promote(c);
      if (IsPeer(c)) {
        h.authenticated = true;
        h.authenticationStarted = false;
        h.checkAddress = c.peerAddress;
        h.HeardFromPeer(Now());
      }
      WriteEvent(kEventAuthenticated, Tools::EventLogInformationType, {m.hostName});
      return true;
    }
    if (m.response.empty())
      Trace(Tools::TraceError, fn, "MSS NOT authenticated, no challenge response in msg.");
    else if (m.response.size() != kResponseSize)
      Trace(Tools::TraceError, fn,
            "MSS NOT authenticated, challenge response has wrong len " + std::to_string(m.response.size()) +
                " (must be 20).");
    else
      Trace(Tools::TraceError, fn, "MSS NOT authenticated, challenge response was wrong.");
    return ClosePeer(c);
  }
  if (m.challenge.empty()) {
    Trace(Tools::TraceError, fn, "No challenge in msg from MSS.");
    return ClosePeer(c);
  }
  if (!SndRespAndChng2Per(c, m.challenge)) {
    Trace(Tools::TraceError, fn, "Could not send response to MSS. Authentication will fail.");
    return ClosePeer(c);
  }
  c.authenticationStarted = true;
  if (IsPeer(c)) h.authenticationStarted = true;
  Trace(Tools::TraceInfo2, fn, "Authentication started.");
  return true;
}

}  // namespace Standby
