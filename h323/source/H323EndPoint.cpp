#include "h323/H323EndPoint.h"
#include "h323/H323SignalWatcher.h"

#include "h323/H323Codec.h"
#include "h323/H323Connection.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "h323/H323TransportAddr.h"
#include "h323/Q931.h"
#include "velklib/LockGuard.h"
#include "velklib/Process.h"
#include "velklib/Sound.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <utility>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <thread>
#include <ctime>

namespace {

// Runs the endpoint's deletion of one connection on a pool thread. The pool's context argument is an
// int, too small for a pointer: the notifier carries the connection itself.
class OnConnectionDeletion_SNotifier : public Tools::SNotifierFunction {
public:
  OnConnectionDeletion_SNotifier(H323EndPoint* endpoint, H323Connection* connection)
      : Tools::SNotifierFunction(endpoint), connection(connection) {}
  void Notify(int, int) override { static_cast<H323EndPoint*>(target)->OnConnectionDeletion(connection); }

private:
  H323Connection* connection;
};

}  // namespace

H323EndPoint::H323EndPoint() : H323EndPoint(Options()) {}

H323EndPoint::H323EndPoint(Options options)
    : h221CountryCode(options.h221CountryCode),
      h221Extension(options.h221Extension),
      manufacturerCode(options.manufacturerCode),
      nextCallNumber(std::move(options.nextCallNumber)),
      defaultCompressionCodec(std::move(options.defaultCompressionCodec)),
      capabilities(this) {
  if (Tools::SProcess* process = Tools::SProcess::Instance()) firstName = process->GetUserName();
  std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(std::clock()));
  cleaner = std::make_unique<H323ConnectionsCleaner>(*this);
  SetH323FirstPDUHandler(&H323Connection::HandleFirstSignalPDU);
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323EndPoint::H323EndPoint", "()");
}

H323EndPoint::~H323EndPoint() {
  listeners.clear();
  ClearAllCalls(H323Connection::LocalTermination);
  CleanUpConnections();
  // A deletion still on a pool thread calls back into this endpoint: it must end first.
  for (int waited = 0; GetPendingDeletions() > 0; ++waited) {
    if (waited % 1000 == 999)
      VK_TRACE(Tools::TraceFatal, H323TraceStack(), this, 0, "H323EndPoint::~H323EndPoint",
               "() " << GetPendingDeletions() << " connection deletions still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RemoveMainGatekeeper(-1);
  RemoveFallbackGatekeeper(-1);
  {
    std::lock_guard<std::mutex> guard(signalWatcherLock);
    signalWatcher.reset();
  }
  cleaner.reset();
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323EndPoint::~H323EndPoint", "()");
}

// ---- Connections -----------------------------------------------------------------------------------

std::string H323EndPoint::BuildCallToken(const H323Transport& transport, unsigned callReference,
                                         bool incoming) const {
  std::string address = "ip:localhost";
  if (incoming) {
    if (const auto* ip = dynamic_cast<const H323TransportIP*>(&transport)) address = ip->GetRemoteIpAndPort();
  }
  return address + "/" + std::to_string(callReference);
}

H323Connection* H323EndPoint::GetConnection(const H323Transport& transport, unsigned callReference, bool incoming) {
  const std::string token = BuildCallToken(transport, callReference, incoming);
  Tools::SWaitAndSignal lock(connectionLock);
  H323Connection* connection = nullptr;
  auto found = connections.find(token);
  if (found != connections.end() && found->second) {
    connection = found->second;
  } else {
    connection = AddNewConnection(callReference, token);
    if (!connection) return nullptr;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323EndPoint::GetConnection",
           "() Created new connection: " << token);
  return connection;
}

bool H323EndPoint::AddConnection(H323Connection* connection) {
  if (connection == nullptr) return false;
  Tools::SWaitAndSignal lock(connectionLock);
  auto [entry, added] = connections.emplace(connection->GetCallToken(), connection);
  if (added) connection->IncRef(__FILE__, __LINE__);  // the table's, given back by DestroyConnection
  return added;
}

H323Connection* H323EndPoint::AddNewConnection(unsigned callReference, const std::string& token) {
  const uint32_t callNumber = nextCallNumber ? nextCallNumber() : ownCallNumbers.fetch_add(1) + 1;
  // The creator's reference; the connection takes one of its own.
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(
      new (std::nothrow) Tools::SRefMutex(reinterpret_cast<const void*>(uintptr_t{callNumber}), __FILE__, __LINE__),
      VK_HERE);
  if (!mutex) return nullptr;
  H323Connection* connection = CreateConnection(callReference, token, callNumber, mutex.Get());
  mutex.Reset(VK_HERE);
  if (connection == nullptr) return nullptr;
  connection->IncRef(__FILE__, __LINE__);  // the table's reference
  connections[token] = connection;
  return connection;
}

std::string H323EndPoint::MakeCall(const std::string& remoteParty, const Tools::SInAddr& localInterface) {
  auto* transport = new H323TransportTCP(this, localInterface, H323TransportTCP::DefaultSignallingPort);
  if (!transport->SetRemoteAddress(H323TransportAddr(remoteParty))) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323EndPoint::MakeCall",
             "() Invalid remote party: " << remoteParty);
    delete transport;
    return std::string();
  }
  H323Connection* connection = nullptr;
  // Kept here: once the call thread runs, the call may end and the connection go at any time.
  std::string token;
  {
    Tools::SWaitAndSignal lock(connectionLock);
    unsigned callReference = 0;
    do {
      callReference = GetNextCallReference();
      token = BuildCallToken(*transport, callReference, false);
    } while (connections.count(token) != 0);
    connection = AddNewConnection(callReference, token);
    if (connection == nullptr) {
      delete transport;
      return std::string();
    }
  }
  connection->AttachSignalChannel(transport);
  auto* thread = new H225CallThread(*this, *connection, *transport, remoteParty);
  if (!thread->HasThread()) {
    // The connection's transport deletes the thread object attached to it.
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323EndPoint::MakeCall",
             "() No thread for the call to " << remoteParty);
    ClearCall(token, H323Connection::LocalTermination);
    return std::string();
  }
  thread->Resume();
  return token;
}

std::vector<H323Connection*> H323EndPoint::GetConnections() {
  std::vector<H323Connection*> result;
  Tools::SWaitAndSignal lock(connectionLock);
  result.reserve(connections.size());
  for (auto& [token, connection] : connections) {
    if (connection == nullptr) continue;
    connection->IncRef(__FILE__, __LINE__);
    result.push_back(connection);
  }
  return result;
}

H323Connection* H323EndPoint::FindConnection(const std::string& token) {
  if (token.empty()) return nullptr;
  Tools::SWaitAndSignal lock(connectionLock);
  auto found = connections.find(token);
  if (found == connections.end() || !found->second) return nullptr;
  found->second->IncRef(__FILE__, __LINE__);
  return found->second;
}

H323Connection* H323EndPoint::FindConnectionWithLock(const std::string& token) {
  Tools::SRef<H323Connection> connection;
  {
    Tools::SWaitAndSignal lock(connectionLock);
    auto found = connections.find(token);
    if (found == connections.end() || !found->second || IsQueuedForDeletion(found->second)) return nullptr;
    connection = Tools::SRef<H323Connection>(found->second, VK_HERE);
  }
  return LockListedConnection(std::move(connection), token);
}

H323Connection* H323EndPoint::FindConnectionByCallIdWithLock(const std::vector<unsigned char>& callIdentifier) {
  if (callIdentifier.empty()) return nullptr;
  Tools::SRef<H323Connection> connection;
  std::string token;
  {
    Tools::SWaitAndSignal lock(connectionLock);
    for (auto& [key, listed] : connections)
      if (listed != nullptr && listed->GetCallIdentifier() == callIdentifier && !IsQueuedForDeletion(listed)) {
        connection = Tools::SRef<H323Connection>(listed, VK_HERE);
        token = key;
        break;
      }
  }
  return connection ? LockListedConnection(std::move(connection), token) : nullptr;
}

H323Connection* H323EndPoint::LockListedConnection(Tools::SRef<H323Connection> connection, const std::string& token) {
  // The call's lock is taken without the table's: a thread holding a call's lock (its hub making
  // a call, say) looks in the table, so waiting for that lock under the table's would deadlock.
  // Handed out, the call stays locked: the caller gives the lock back with Unlock().
  connection->Lock();
  bool listed = false;
  {
    Tools::SWaitAndSignal lock(connectionLock);
    auto found = connections.find(token);
    listed = found != connections.end() && connection == found->second && !IsQueuedForDeletion(connection.Get());
  }
  // Listed, the table's reference keeps it; cleared meanwhile, it is not handed out.
  if (!listed) connection->Unlock();
  H323Connection* result = listed ? connection.Get() : nullptr;
  connection.Reset(VK_HERE);
  return result;
}

bool H323EndPoint::IsQueuedForDeletion(const H323Connection* connection) const {
  for (const H323Connection* queued : deletionQueue)
    if (queued == connection) return true;
  return false;
}

void H323EndPoint::SetEndReasonUnlocked(H323Connection* connection, int endReason) {
  if (connection && endReason >= 0 && endReason < H323Connection::NumCallEndReasons)
    connection->SetCallEndReason(static_cast<H323Connection::CallEndReason>(endReason));
}

bool H323EndPoint::ClearCall(const std::string& token, int endReason) {
  {
    Tools::SWaitAndSignal lock(connectionLock);
    auto found = connections.find(token);
    if (found == connections.end()) return false;
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323EndPoint::ClearCall",
             "() Deleting connection '" << token << "' from active list.");
    H323Connection* connection = found->second;
    connections.erase(found);
    deletionQueue.push_back(connection);
    SetEndReasonUnlocked(connection, endReason);
    RemoveCallIdentities(connection);
  }
  cleaner->Wake();
  return true;
}

namespace {
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool H323EndPoint::ClearCallAfter(const std::string& token, int endReason, const Tools::STimeInterval& delay) {
  {
    Tools::SWaitAndSignal lock(connectionLock);
    if (connections.count(token) == 0) return false;
    delayedClears.push_back(DelayedClear{token, endReason, SteadyMs() + delay.GetMilliseconds()});
  }
  cleaner->Reschedule();
  return true;
}

bool H323EndPoint::HasDelayedClear(const std::string& token) const {
  for (const DelayedClear& clear : delayedClears)
    if (clear.token == token) return true;
  return false;
}

int64_t H323EndPoint::ClearDueCalls() {
  Tools::SWaitAndSignal lock(connectionLock);
  if (delayedClears.empty()) return -1;
  std::vector<DelayedClear> due;
  int64_t next = -1;
  const int64_t now = SteadyMs();
  std::erase_if(delayedClears, [&](const DelayedClear& clear) {
    if (clear.due <= now) {
      due.push_back(clear);
      return true;
    }
    if (next < 0 || clear.due - now < next) next = clear.due - now;
    return false;
  });
  // In the order they were asked for, as the callers' own waits would have ended. Still under the
  // lock: a release (ReleaseConnection) finds each of these calls either waiting or out of the table.
  for (const DelayedClear& clear : due) ClearCall(clear.token, clear.endReason);
  return next;
}

void H323EndPoint::ClearAllCalls(int endReason) {
  Tools::SLockGuard lock(connectionLock);
  int count = 0;
  for (auto& [token, connection] : connections) {
    if (!connection) continue;
    deletionQueue.push_back(connection);
    RemoveCallIdentities(connection);
    ++count;
  }
  connections.clear();
  for (H323Connection* connection : deletionQueue) SetEndReasonUnlocked(connection, endReason);
  if (count > 0) {
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323EndPoint::ClearAllCalls",
             "() Clean up " << count << " connections");
    cleaner->Wake();
  } else {
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323EndPoint::ClearAllCalls",
             "() NO connections to clear");
  }
  int rounds = 0;
  while (pendingDeletions > 0 || count > 0) {
    if (++rounds > 20) break;
    lock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(clearRoundInterval.GetMilliseconds()));
    lock.Lock();
    count = 0;
  }
}

bool H323EndPoint::ReleaseConnection(H323Connection* connection) {
  if (connection == nullptr) return false;
  Tools::SWaitAndSignal lock(connectionLock);
  auto found = connections.find(connection->GetCallToken());
  if (found != connections.end() && found->second == connection && !HasDelayedClear(found->first)) {
    ClearCall(connection->GetCallToken(), H323Connection::LocalTermination);
  } else {
    releaseQueue.push_back(connection);
    cleaner->Wake();
  }
  return true;
}

void H323EndPoint::CleanUpConnections() {
  std::list<H323Connection*> toDelete;
  {
    Tools::SWaitAndSignal lock(connectionLock);
    toDelete.swap(deletionQueue);
  }
  for (H323Connection* connection : toDelete) {
    if (!connection) continue;
    {
      Tools::SWaitAndSignal lock(connectionLock);
      ++pendingDeletions;
    }
    Tools::SNotifier notifier(new OnConnectionDeletion_SNotifier(this, connection));
    if (!threadPool.QueueWorkItem(notifier, nullptr, 2)) {
      // No pool (shutting down): the deletion runs here rather than being lost.
      OnConnectionDeletion(connection);
    }
  }
  Tools::SLockGuard lock(connectionLock);
  while (!releaseQueue.empty()) {
    // Takes over the queue's reference.
    auto connection = Tools::SRef<H323Connection>::Adopt(releaseQueue.front(), VK_HERE);
    releaseQueue.pop_front();
    lock.Unlock();
    connection.Reset(VK_HERE);
    lock.Lock();
  }
}

void H323EndPoint::OnConnectionDeletion(H323Connection* connection) {
  if (connection == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323EndPoint::OnCnnctionDeletion",
             "() Invalid connection pointer!");
  } else {
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323EndPoint::OnCnnctionDeletion",
             "() Cleaning connection: " << connection->GetCallToken());
    const std::string token = connection->GetCallToken();
    OnConnectnCleared(*connection, token);
    connection->CleanUpOnTermination();
    // Its threads have ended: an identity it handed out while being cleared goes now.
    RemoveCallIdentities(connection);
    DestroyConnection(connection);
  }
  Tools::SWaitAndSignal lock(connectionLock);
  --pendingDeletions;
}

bool H323EndPoint::ParkQuietSignalling(H323TransportTCP& transport, H323Connection& connection) {
  H323SignalWatcher* watcher = nullptr;
  {
    std::lock_guard<std::mutex> guard(signalWatcherLock);
    if (!signalWatcher) signalWatcher = std::make_unique<H323SignalWatcher>();
    signalWatcher->maxReaders = quietReaderLimit;
    watcher = signalWatcher.get();
  }
  return watcher->Park(transport, connection);
}

void H323EndPoint::WithdrawQuietSignalling(H323Transport& transport) {
  std::lock_guard<std::mutex> guard(signalWatcherLock);
  if (signalWatcher) signalWatcher->Withdraw(transport);
}

int H323EndPoint::GetQuietReaderPeak() {
  std::lock_guard<std::mutex> guard(signalWatcherLock);
  return signalWatcher ? signalWatcher->GetReaderPeak() : 0;
}

size_t H323EndPoint::GetQuietSignallingCount() {
  std::lock_guard<std::mutex> guard(signalWatcherLock);
  return signalWatcher ? signalWatcher->GetParkedCount() : 0;
}

size_t H323EndPoint::GetConnectionCount() {
  Tools::SWaitAndSignal lock(connectionLock);
  return connections.size();
}

int H323EndPoint::GetPendingDeletions() {
  Tools::SWaitAndSignal lock(connectionLock);
  return pendingDeletions;
}

// ---- Listeners, capabilities, gatekeepers ----------------------------------------------------------

bool H323EndPoint::StartListener(H323ListenerTCP* listener) {
  if (!listener || !listener->Open()) return false;
  listeners.push_back(listener);
  listener->Resume();
  return true;
}

void H323EndPoint::SetCapability(unsigned descriptorNum, unsigned simultaneousNum, H323Capability* capability) {
  capabilities.SetCapability(descriptorNum, simultaneousNum, capability);
}

// The gatekeeper client with a reference the caller gives back.
H323Gatekeeper* H323EndPoint::GetGatekeeper() {
  Tools::SWaitAndSignal lock(gatekeeperLock);
  H323Gatekeeper* client = fallbackGatekeeper ? fallbackGatekeeper : mainGatekeeper;
  if (client != nullptr) client->IncRef(__FILE__, __LINE__);
  return client;
}

bool H323EndPoint::SetGatekeeper(const std::string& address, const std::string& identifier,
                                 const Tools::SInAddr& interface, bool fallback, int a, int b) {
  if (!(fallback ? RemoveFallbackGatekeeper(0) : RemoveMainGatekeeper(0))) return false;
  lastRegistrationReject = -1;
  auto client = Tools::SRef<H323Gatekeeper>::Adopt(CreateGatekeeper(interface), VK_HERE);
  if (!client) {
    VK_TRACE(Tools::TraceError, H323TraceGk(), this, 0, "H323EndPoint::SetGatekeeper",
             "() No gatekeeper client for " << address);
    return false;
  }
  if (fallback) client->SetFallback(true);
  client->IncRef(__FILE__, __LINE__);  // the endpoint's, given back where the slot lets go of it
  H323Gatekeeper*& slot = fallback ? fallbackGatekeeper : mainGatekeeper;
  {
    Tools::SWaitAndSignal lock(gatekeeperLock);
    slot = client.Get();
    discovering = true;
  }
  const bool discovered = client->Discover(address);
  discovering = false;
  if (discovered) {
    client->UnregistrationReq(identifier, 0);
    if (client->RegistrationReq(identifier, false, a, b, true)) {
      client.Reset(VK_HERE);
      return true;
    }
  }
  {
    Tools::SWaitAndSignal lock(gatekeeperLock);
    if (client == slot) {
      slot = nullptr;
      client->DecRef(__FILE__, __LINE__);  // the endpoint's
    }
  }
  // The clients hold the object too: they go with the unregistration of all of them.
  client->UnregisterAllClients(-1);
  client.Reset(VK_HERE);
  return false;
}

bool H323EndPoint::RemoveGatekeeper(H323Gatekeeper*& slot, int reason) {
  {
    Tools::SWaitAndSignal lock(gatekeeperLock);
    if (!slot) return true;
  }
  ClearAllCalls(H323Connection::LocalTermination);
  Tools::SRef<H323Gatekeeper> client;
  {
    Tools::SWaitAndSignal lock(gatekeeperLock);
    // Takes over the endpoint's reference.
    client = Tools::SRef<H323Gatekeeper>::Adopt(std::exchange(slot, nullptr), VK_HERE);
  }
  if (!client) return true;
  const bool result = client->UnregisterAllClients(reason);
  client.Reset(VK_HERE);
  return result;
}

bool H323EndPoint::RemoveMainGatekeeper(int reason) { return RemoveGatekeeper(mainGatekeeper, reason); }
bool H323EndPoint::RemoveFallbackGatekeeper(int reason) { return RemoveGatekeeper(fallbackGatekeeper, reason); }

bool H323EndPoint::IsGateway() const {
  switch (terminalType) {
    case 60: case 80: case 90: case 100: case 110: return true;
    default: return false;
  }
}

bool H323EndPoint::IsDialableDigits(const std::string& text) {
  return text.find_first_not_of("1234567890*#") == std::string::npos;
}

// ---- Up-calls --------------------------------------------------------------------------------------

void H323EndPoint::SetEndpointTypeInfo(H225_EndpointType& info, const std::string& text) const {
  info.IncludeOptionalField(H225_EndpointType::e_vendor);
  SetVendorIdentifierInfo(info.vendor);
  switch (terminalType) {
    case 50: case 70:
      info.IncludeOptionalField(H225_EndpointType::e_terminal);
      break;
    case 60: case 80: case 90: case 100: case 110:
      info.IncludeOptionalField(H225_EndpointType::e_gateway);
      break;
    case 160: case 170: case 180: case 190:
      info.IncludeOptionalField(H225_EndpointType::e_mcu);
      info.mc.SetValue(true);
      break;
    case 120: case 130: case 140: case 150:
      info.IncludeOptionalField(!text.empty() && IsGatewayText(text) ? H225_EndpointType::e_gateway
                                                                   : H225_EndpointType::e_gatekeeper);
      break;
    default:
      break;
  }
}

void H323EndPoint::SetVendorIdentifierInfo(H225_VendorIdentifier& info) const {
  SetH221NonStandardInfo(info.vendor);
  if (Tools::SProcess* process = Tools::SProcess::Instance()) {
    const std::string product = process->GetCompanyName() + " " + process->GetName();
    info.IncludeOptionalField(H225_VendorIdentifier::e_productId);
    info.productId.SetValue(std::vector<unsigned char>(product.begin(), product.end()));
    const std::string version = process->GetVersionString(false);
    info.IncludeOptionalField(H225_VendorIdentifier::e_versionId);
    info.versionId.SetValue(std::vector<unsigned char>(version.begin(), version.end()));
  }
}

void H323EndPoint::SetH221NonStandardInfo(H225_H221NonStandard& info) const {
  info.t35CountryCode.SetValue(h221CountryCode);
  info.t35Extension.SetValue(h221Extension);
  info.manufacturerCode.SetValue(manufacturerCode);
}

H323Gatekeeper* H323EndPoint::CreateGatekeeper(const Tools::SInAddr& interface) {
  auto* client = new H323Gatekeeper(this, Tools::SIpAddress(interface, 0));
  client->IncRef(__FILE__, __LINE__);
  return client;
}

bool H323EndPoint::OnGKRegLost(H323Gatekeeper::Client* client) {
  VK_TRACE(Tools::TraceInfo, H323TraceGk(), this, 0, "H323EndPoint::OnGKRegLost",
           "() Gatekeeper registration for client id=" << (client ? client->EndpointId() : std::string())
                                                       << " lost -> try to reregister...");
  return true;
}

bool H323EndPoint::OnGKRegDone(H323Gatekeeper::Client* client) {
  VK_TRACE(Tools::TraceInfo, H323TraceGk(), this, 0, "H323EndPoint::OnGKRegDone",
           "() Gatekeeper reregistration for client id=" << (client ? client->EndpointId() : std::string())
                                                         << " done!");
  return true;
}

H323Connection* H323EndPoint::SetupTransfer(const std::string&, const std::string&, const std::string&,
                                            std::string&, void*) {
  return nullptr;
}

std::string H323EndPoint::AddCallIdentity(H323Connection& connection) {
  Tools::SWaitAndSignal lock(callIdentityLock);
  if (auto held = identityOf.find(&connection); held != identityOf.end()) return held->second;
  const uint32_t range = std::max<uint32_t>(callIdentityRange, 1);
  for (uint32_t tries = 0; tries < range; ++tries) {
    const std::string identity = std::to_string(callIdentityCounter++ % range);
    if (callIdentities.emplace(identity, &connection).second) {
      identityOf.emplace(&connection, identity);
      return identity;
    }
  }
  VK_TRACE(Tools::TraceWarning, H323TraceStack(), this, 0, "H323EndPoint::AddCallIdentity",
           "() Every call identity is in use");
  return std::string();
}

H323Connection* H323EndPoint::FindCallIdentity(const std::string& identity) {
  Tools::SWaitAndSignal lock(callIdentityLock);
  auto found = callIdentities.find(identity);
  if (found == callIdentities.end() || found->second == nullptr) return nullptr;
  found->second->IncRef(__FILE__, __LINE__);
  return found->second;
}

void H323EndPoint::RemoveCallIdentity(const std::string& identity) {
  Tools::SWaitAndSignal lock(callIdentityLock);
  auto found = callIdentities.find(identity);
  if (found == callIdentities.end()) return;
  identityOf.erase(found->second);
  callIdentities.erase(found);
}

void H323EndPoint::RemoveCallIdentities(const H323Connection* connection) {
  Tools::SWaitAndSignal lock(callIdentityLock);
  auto held = identityOf.find(connection);
  if (held == identityOf.end()) return;
  callIdentities.erase(held->second);
  identityOf.erase(held);
}

size_t H323EndPoint::GetCallIdentityCount() {
  Tools::SWaitAndSignal lock(callIdentityLock);
  return callIdentities.size();
}

void H323EndPoint::OnConnectionEstab(H323Connection&, const std::string&) {}
void H323EndPoint::OnConnectnCleared(H323Connection&, const std::string&) {}

H323Connection* H323EndPoint::CreateConnection(unsigned, const std::string&, unsigned, Tools::SRefMutex*) {
  return nullptr;
}

void H323EndPoint::DestroyConnection(H323Connection* connection) {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323EndPoint::DestroyConnection",
           "(" << connection->GetCallToken() << ")");
  connection->Delete();
  // The table's reference; a holder of a found reference deletes the connection when it lets go.
  connection->DecRef(__FILE__, __LINE__);
}

bool H323EndPoint::GKConBroken(H323Gatekeeper::Client* client) {
  VK_TRACE(Tools::TraceWarning, H323TraceGk(), this, 0, "H323Endpoint::GKConBroken",
           "() Gatekeeper connection broken on client ID " << (client ? client->EndpointId() : std::string()));
  return true;
}

bool H323EndPoint::OnStartChannel(H323Connection&, H323Channel&) { return true; }
void H323EndPoint::OnChannelClosed(H323Connection&, H323Channel&) {}

bool H323EndPoint::OpenAudioChannel(H323Connection&, bool isEncoding, unsigned bufferSize, H323Codec* codec) {
  // Without a configured device the stack plays to and records from ALSA's discard device.
  const std::string& configured = isEncoding ? recordDevice : playDevice;
  const std::string name = configured.empty() ? "null" : configured;
  auto* audioCodec = dynamic_cast<H323AudioCodec*>(codec);
  auto sound = std::make_unique<Tools::SSoundChannel>(isEncoding ? Tools::SSoundChannel::Recorder
                                                                 : Tools::SSoundChannel::Player);
  sound->SetBuffers(bufferSize, 8);
  if (audioCodec == nullptr ||
      !sound->Open(name, isEncoding ? Tools::SSoundChannel::Recorder : Tools::SSoundChannel::Player, 1, 8000, 16)) {
    VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323EndPoint::OpenAudioChannel",
             "() Could not open sound channel \"" << name << "\" for " << (isEncoding ? "record" : "play")
                                                 << "ing: " << sound->GetErrorText());
    return false;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323EndPoint::OpenAudioChannel",
           "() Opened sound channel \"" << name << "\" for " << (isEncoding ? "record" : "play") << "ing.");
  audioCodec->AttachChannel(sound.release(), true);
  return true;
}

bool H323EndPoint::OpenVideoDevice(H323Connection&, bool isEncoding) {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323EndPoint::OpenVideoDevice",
           "() Could not open video channel for " << (isEncoding ? "captur" : "display")
                                                  << "ing: not yet implemented");
  return false;
}

void H323EndPoint::OnTwoArgumentHook(H323Connection&, void*) {}
void H323EndPoint::OnUserInputString(H323Connection&, const std::string&) {}

// Handing the tone back to the connection would loop between the two defaults for ever.
void H323EndPoint::OnUserInputTone(H323Connection& connection, char tone, unsigned duration, unsigned, unsigned) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323EndPoint::OnUserInputTone",
           "() User input tone '" << tone << "' (" << duration << " ms) of " << connection.GetCallToken());
}

bool H323EndPoint::SelectPlayDevice(const std::string&) { return false; }
bool H323EndPoint::SelectRecordDevice(const std::string&) { return false; }
bool H323EndPoint::CheckThrdPoolIfARQsCBA() { return true; }
bool H323EndPoint::FirstHook() { return false; }
bool H323EndPoint::IsGatewayText(const std::string&) const { return false; }
bool H323EndPoint::SecondTextHook(const std::string&) { return false; }
bool H323EndPoint::ThirdTextHook(const std::string&) { return false; }
bool H323EndPoint::SecondHook() { return false; }
bool H323EndPoint::SetupAdmittedAhead(const H225_Setup_UUIE&) const { return false; }

// ---- Call thread ---------------------------------------------------------------------------------

H225CallThread::H225CallThread(H323EndPoint& endpoint, H323Connection& connection, H323Transport& transport,
                               const std::string& remoteParty)
    : Tools::SThread(endpoint.threadValues[1], OwnerDeletes, 2, ReuseThread), connection(connection), remoteParty(remoteParty) {
  transport.AttachThread(this);
}

void H225CallThread::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H225CallThread::Main", "() Started thread (H225CallThread)");
  if (connection.SendSignalSetup(remoteParty))
    connection.HandleSigChannel();
  else
    connection.ClearCall(H323Connection::LocalTermination);
  VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H225CallThread::Main", "() Finished thread (H225CallThread)");
}

// ---- Cleaner -----------------------------------------------------------------------------------------

H323ConnectionsCleaner::H323ConnectionsCleaner(H323EndPoint& endpoint)
    : Tools::SThread(10000, OwnerDeletes, 2), endpoint(endpoint) {
  Resume();
}

H323ConnectionsCleaner::~H323ConnectionsCleaner() {
  stop = true;
  wakeUp.Signal();
  WaitForTermination();
}

void H323ConnectionsCleaner::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323ConnectionsCleaner::Main",
           "() Started thread (H323ConnectionsCleaner)");
  for (;;) {
    // Woken for queued deletions; a delayed clear that falls due queues one and wakes this again.
    const int64_t next = endpoint.ClearDueCalls();
    if (next < 0)
      wakeUp.Wait();
    else if (!wakeUp.Wait(Tools::STimeInterval(next)))
      continue;
    if (stop) break;
    if (!work.exchange(false)) continue;
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323ConnectionsCleaner::Main",
             "() H323ConnectionsCleaner is doing clean up...");
    endpoint.CleanUpConnections();
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323ConnectionsCleaner::Main",
           "() Finished thread (H323ConnectionsCleaner)");
}
