// The endpoint's calls: new outgoing legs for the control layer, the placing of an H.323 call to a
// registered device, the connections' creation and destruction, the stack's call up-calls, and the
// searches of the connection table by device.
#include <thread>

#include "VkTCL/Device.h"
#include "h323/H323Connection.h"
#include "h323/H323Transport.h"
#include "h323/Q931.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "SH323EndpointInternal.h"
#include "h323integration/SH323GkServer.h"
#include "velklib/LockGuard.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"


namespace {

// The connections of the table, each held by a counted reference of its own.
std::vector<Tools::SRef<SH323Connection>> Snapshot(SH323Endpoint& endpoint) {
  // GetConnections hands over one reference with each entry, which is taken over here and not
  // counted again. A caller can therefore work through the result without the table's lock: a
  // connection that leaves the table meanwhile stays alive until its entry is reset.
  std::vector<Tools::SRef<SH323Connection>> result;
  for (H323Connection* found : endpoint.GetConnections()) {
    auto listed = Tools::SRef<H323Connection>::Adopt(found, VK_HERE);
    // A matching entry passes its one reference from the base-class holder to the derived one, so
    // the count stays as it was. An entry of another class keeps it in `listed`, which gives it
    // back at the end of the pass.
    if (auto* connection = dynamic_cast<SH323Connection*>(found)) {
      (void)listed.Detach();
      result.push_back(Tools::SRef<SH323Connection>::Adopt(connection, VK_HERE));
    }
  }
  return result;
}

}  // namespace

// ---- New legs and outgoing calls ----------------------------------------------------------------------

int SH323Endpoint::OutgoingCall(VkTCL::SDevice* device, VkTCL::SBaseCall** out, unsigned long traceId) {
  static const char* const kName = "SH323Endpoint::OutgoingCall";
  // `out` must point to a null pointer: one that is already set is refused and left as it is, so
  // that a leg the caller holds is not overwritten.
  if (!out || *out) {
    EP_TRACE(Tools::TraceError, kName, "() Base call already exists!");
    return 1;
  }
  auto* call = new (std::nothrow) SH323BaseCall(device, static_cast<int>(traceId));
  if (!call) {
    EP_TRACE(Tools::TraceError, kName, "() Base call could not be allocated!");
    return 1;
  }
  EP_TRACE(Tools::TraceInfo, kName,
           "() OutgoingCall on H.323 endpoint was called: Created a new SH323BaseCall (" << static_cast<void*>(call)
                                                                                         << ") on B side.");
  *out = call;
  call->IncRef(__FILE__, __LINE__);  // the caller's, given back by the control layer
  return 0;
}

// Builds the transport, lets MakeCall create the connection and its call thread, links leg and
// connection, and only then lets the thread run. The leg's mutex is held up to the linking.
bool SH323Endpoint::MakeOutgoingCall(const VkTCL::SAddressParams& called, SH323BaseCall* call) {
  static const char* const kName = "SH323Endpoint::MakeOutgoingCall";
  if (!call) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid base call pointer!");
    return false;
  }
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(call->GetRefMutex(__FILE__, __LINE__), VK_HERE);
  if (!mutex) {
    EP_TRACE(Tools::TraceWarning, kName, "() Invalid base call mutex");
    return false;
  }
  // Given back before the reference on every way out: the lock is declared after it.
  Tools::SLockGuard lock(*mutex);

  H323TransportTCP* transport = nullptr;
  // On the server the signalling port comes from the device's registration, found by H.323 alias
  // and IP address together. In the other roles no port is looked up and the transport is built
  // from the endpoint alone.
  if (runningOnServer) {
    SH323GkServer* const server = GetGkServer();
    if (!server) {
      EP_TRACE(Tools::TraceError, kName, "() Invalid gatekeeper server pointer!");
      return false;
    }
    VkTCL::SDevice* device = call->GetDevice();
    if (!device) {
      EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
      return false;
    }
    const std::wstring alias = server->GetH323AliasByDev(device);
    if (alias.empty()) {
      EP_TRACE(Tools::TraceError, kName, "() No H.323 alias found in base calls device!");
      return false;
    }
    call->m_DestAlias = alias;
    const std::string narrowAlias = Tools::ToNarrowString(alias);
    const Tools::SIpAddress& ip = device->GetIPAddress();
    const unsigned short port = server->FindPortByH323Alias(narrowAlias, ip);
    if (port == 0) {
      EP_TRACE(Tools::TraceError, kName,
               "() Invalid H.323 alias '" << narrowAlias << "' and IP address " << ip.AddressAsString());
      return false;
    }
    EP_TRACE(Tools::TraceInfo3, kName,
             "() Found call signalling port " << port << " for endpoint with H.323 alias '" << narrowAlias
                                              << "' and IP address " << ip.AddressAsString());
    // Both flags describe the registered endpoint being called. They are set before MakeCall, so
    // they are in place before any signalling starts.
    call->IsDelayedDisconnect = server->FindDDiscEPByH323Alias(narrowAlias, ip);
    call->IsRelCompWorkaround = server->FindRelCompEPByH323Alias(narrowAlias, ip);
    transport = new H323TransportTCP(this, port);
  } else {
    transport = new H323TransportTCP(this);
  }

  const std::string address = Tools::ToNarrowString(called.GetAddress());
  // Up to here the transport belongs to this method, so a refused address has to delete it. From
  // the MakeCall below on it belongs to MakeCall or to the connection, and no later exit may
  // delete it again.
  if (!transport->SetRemoteAddress(H323TransportAddr("ip:" + address))) {
    EP_TRACE(Tools::TraceWarning, kName, "() Invalid destination address: \"" << address << "\"");
    delete transport;
    return false;
  }
  std::string token;
  // The leg's mutex goes into the new connection, so that one lock guards both. `token` is filled
  // in by MakeCall and is the key for the lookup and for each ClearCall that follows.
  H323Connection* made = MakeCall(address, transport, token, static_cast<unsigned>(call->GetConnectionId()), mutex.Get());
  if (!made) {
    EP_TRACE(Tools::TraceError, kName, "() Error making call to \"" << address << "\"");
    return false;
  }
  // Found locked: each way out below gives the call's lock back.
  H323Connection* found = FindConnectionWithLock(token);
  // MakeCall's pointer carries no reference, so the connection is looked up again by its token; it
  // may have left the table in between.
  if (!found) {
    EP_TRACE(Tools::TraceError, kName, "() Cannot find new H.323 connection to \"" << address << "\"");
    ClearCall(token, H323Connection::LocalTermination);
    return false;
  }
  auto* connection = dynamic_cast<SH323Connection*>(found);
  if (!connection) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to H.323 connection to \"" << address << "\"");
    found->Unlock();
    ClearCall(token, H323Connection::LocalTermination);
    return false;
  }
  // Both directions are set before the call thread runs, so that it can get from the connection to
  // the leg and back from its first step on.
  call->SetConnection(connection);
  connection->SetBaseCall(call);
  // The leg's lock and the mutex reference are given back here, but the connection stays locked by
  // FindConnectionWithLock until its own Unlock.
  lock.Unlock();
  mutex.Reset(VK_HERE);
  auto* thread = dynamic_cast<H225CallThread*>(transport->GetAttachedThread());
  if (!thread) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid H225 call thread pointer (" << static_cast<void*>(connection) << ")");
    connection->Unlock();
    // No call thread will ever run this connection: it leaves the table now.
    ClearCall(token, H323Connection::LocalTermination);
    return false;
  }
  // Resumed while the connection is still locked: the thread can get that lock only after the
  // Unlock below, when this method is through with the connection.
  thread->Resume();
  connection->Unlock();
  return true;
}

// Takes over `transport`: it is deleted here as long as no connection has it, and goes with the
// connection afterwards. The returned pointer carries no reference for the caller; the table's
// reference keeps the connection alive.
H323Connection* SH323Endpoint::MakeCall(const std::string& remoteParty, H323Transport* transport, std::string& token,
                                        unsigned traceId, Tools::SRefMutex* mutex) {
  static const char* const kName = "SH323Endpoint::MakeCall";
  auto* tcp = dynamic_cast<H323TransportTCP*>(transport);
  EP_TRACE(Tools::TraceInfo, kName, "() Making call to: " << remoteParty);
  if (!tcp) {
    delete transport;
    return nullptr;
  }
  H323Connection* connection = nullptr;
  // Each attempt builds a token from the next call reference, until one is free. If the tokens of
  // the first two references are already in the table, the third attempt creates the connection.
  // After 1000 attempts the call is given up.
  for (int attempt = 0; attempt < 1000 && !connection; ++attempt) {
    const unsigned callReference = GetNextCallReference();
    token = BuildCallToken(*tcp, callReference, false);
    // FindConnection returns a counted reference. The temporary holder gives it back at once, as
    // only the connection's existence matters here.
    if (Tools::SRef<H323Connection>::Adopt(FindConnection(token), VK_HERE)) continue;
    H323Connection* made = CreateConnection(callReference, token, traceId, mutex);
    if (!made) {
      delete transport;
      return nullptr;
    }
    // The check above and the entry here are separate steps, so AddConnection has the last word on
    // whether the token is free.
    if (!AddConnection(made)) {
      // Another call took the token meanwhile: this connection never served a call (a reference
      // taken and given back deletes it).
      Tools::SRef<H323Connection>(made, VK_HERE).Reset();
      continue;
    }
    connection = made;
  }
  if (!connection) {
    delete transport;
    return nullptr;
  }
  EP_TRACE(Tools::TraceInfo, kName,
           "() Created new connection: " << token << " (# active connections: " << GetConnectionCount() << ")");
  // From here the connection owns the transport, so the failures below go through ClearCall.
  // Deleting the transport as above would free it twice.
  connection->AttachSignalChannel(tcp);
  auto* thread = new (std::nothrow) H225CallThread(*this, *connection, *tcp, remoteParty);
  if (!thread || !thread->HasThread()) {
    // The transport, now the connection's, deletes a thread object attached to it.
    EP_TRACE(Tools::TraceError, kName, "() Error: Cannot create H225CallThread!");
    ClearCall(token, H323Connection::LocalTermination);
    return nullptr;
  }
  if (!dynamic_cast<SH323Connection*>(connection)) {
    EP_TRACE(Tools::TraceError, kName, "() Error: Cannot set pointer to H225CallThread!");
    ClearCall(token, H323Connection::LocalTermination);
    return nullptr;
  }
  return connection;
}

// ---- Connections ------------------------------------------------------------------------------------

H323Connection* SH323Endpoint::CreateConnection(unsigned callReference, const std::string& token, unsigned traceContext,
                                                Tools::SRefMutex* mutex) {
  static const char* const kName = "SH323Endpoint::CreateConnection";
  // The connection is returned with no reference counted for it. MakeCall either enters it in the
  // table or takes and gives back one reference, which deletes it; doing neither would leak it.
  auto* connection = new (std::nothrow) SH323Connection(*this, callReference, token, mutex);
  if (!connection) {
    EP_TRACE(Tools::TraceError, kName, "() FAILED to create SH323Connection!");
    return nullptr;
  }
  (void)traceContext;  // the connection's trace lines carry its call leg's side tag
  if (!connection->Init()) {
    EP_TRACE(Tools::TraceError, kName, "() FAILED to initialize SH323Connection!");
    Tools::SRef<SH323Connection>(connection, VK_HERE).Reset();  // taken and given back: deletes it
    return nullptr;
  }
  EP_TRACE(Tools::TraceInfo3, kName, "() Created SH323Connection: " << static_cast<void*>(connection));
  // The table's reference is taken where the connection enters the table.
  return connection;
}

// Parts the connection from its leg and gives back the table's reference. `base` may be gone on
// return and must not be used by the caller afterwards.
void SH323Endpoint::DestroyConnection(H323Connection* base) {
  static const char* const kName = "SH323Endpoint::DestroyConnection";
  auto* connection = dynamic_cast<SH323Connection*>(base);
  if (!connection) return;
  EP_TRACE(Tools::TraceInfo3, kName, "() Destroying connection: " << static_cast<void*>(connection));
  // The connection's last reference below is the table's, taken where it entered the table.
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(connection->GetRefMutex(__FILE__, __LINE__), VK_HERE);
  if (!mutex) {
    // Without a call mutex there is nothing to share: the connection still goes.
    EP_TRACE(Tools::TraceWarning, kName, "() Invalid ref mutex");
    connection->Delete();
    connection->DecRef(__FILE__, __LINE__);
    return;
  }
  // The mutex has a counted reference of its own because the DecRef below may delete the
  // connection. The lock is released after that, at the end of the scope, and needs the mutex
  // still alive.
  Tools::SLockGuard lock(*mutex);
  // The link to the leg is cut before Delete, under the lock they share, so that whoever takes
  // that lock later does not reach the leg through a connection on its way out.
  if (auto call = Tools::SRef<SH323BaseCall>::Adopt(connection->GetBaseCall(), VK_HERE)) {
    connection->SetBaseCall(nullptr);
  }
  connection->Delete();
  connection->DecRef(__FILE__, __LINE__);
}

void SH323Endpoint::OnConnectnCleared(H323Connection& base, const std::string&) {
  static const char* const kName = "SH323Endpoint::OnConnectnCleared";
  auto* connection = dynamic_cast<SH323Connection*>(&base);
  if (!connection) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid connection pointer!.");
    return;
  }
  connection->CnnctionCleanup(VkTCL::ResultCallDisconnected);
  EP_TRACE(Tools::TraceInfo, kName,
           *connection << " Call with \"" << connection->GetRemoteDisplayName() << "\" terminated.");
}

void SH323Endpoint::CleanUpCallLegs() {
  // Runs on a snapshot, so the loop does not depend on the table staying unchanged during the
  // clean-up. Each reference is given back right after its connection, not at the end of the loop.
  for (Tools::SRef<SH323Connection>& connection : Snapshot(*this)) {
    connection->CnnctionCleanup(VkTCL::ResultCallDisconnected);
    connection.Reset();
  }
}

void SH323Endpoint::ClearCallsOfDevice(VkTCL::SDevice* device) {
  for (Tools::SRef<SH323Connection>& connection : SearchCallsForDevice(device)) {
    connection->ClearCall(H323Connection::AbnormalTermination);
    connection.Reset();
  }
}

// ---- Transfers and searches ---------------------------------------------------------------------------

H323Connection* SH323Endpoint::SetupTransfer(const std::string& token, const std::string& callIdentity,
                                             const std::string& remoteParty, std::string&, void*) {
  // Looks for another call on the device of the call `token` and returns it with a reference the
  // caller has to give back. Null covers an unknown token, a leg without a device and a device
  // without a second call; `remoteParty` is only traced.
  static const char* const kName = "SH323Endpoint::SetupTransfer";
  EP_TRACE(Tools::TraceInfo3, kName, "() Setup Transfer...oT: " << token << ", cI: " << callIdentity << ", nT: " << remoteParty);
  auto* own = dynamic_cast<SH323Connection*>(FindConnectionWithLock(token));
  if (!own) {
    EP_TRACE(Tools::TraceError, kName, "() connection NOT found!");
    return nullptr;
  }
  SH323Connection* result = nullptr;
  auto call = Tools::SRef<SH323BaseCall>::Adopt(own->GetBaseCall(), VK_HERE);
  // The search takes the connection table's lock: it runs without this call's lock, which others take
  // after the table's (the leg's reference keeps its device). FindConnectionWithLock took it.
  own->Unlock();
  VkTCL::SDevice* device = call ? call->GetDevice() : nullptr;
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() NO device found!");
  } else {
    EP_TRACE(Tools::TraceInfo3, kName, "() search for secondary call for device: " << static_cast<void*>(device));
    result = SearchSecCallOnDevice(token, device);
  }
  // The leg's reference kept the device pointer valid, so it is given back only after the search
  // has used the device.
  call.Reset();
  if (result) {
    // The search's reference goes to the caller: the consultation call may be cleared meanwhile.
    EP_TRACE(Tools::TraceInfo3, kName, "() perform CT with consultation call: " << result->GetCallToken());
    return result;
  }
  if (!remoteParty.empty()) EP_TRACE(Tools::TraceInfo3, kName, "() perform CT with rerouting to: " << remoteParty);
  return nullptr;
}

// Returns the first other connection on `device` in the table's order, or null. `token` excludes
// the asking call: with calls T1 and T2 on the device, a search for T1 yields T2.
SH323Connection* SH323Endpoint::SearchSecCallOnDevice(const std::string& token, VkTCL::SDevice* device) {
  Tools::SRef<SH323Connection> found;
  for (Tools::SRef<SH323Connection>& connection : Snapshot(*this)) {
    if (!found) {
      auto call = Tools::SRef<SH323BaseCall>::Adopt(connection->GetBaseCall(), VK_HERE);
      if (call && call->GetDevice() == device && connection->GetCallToken() != token) {
        VK_TRACE(Tools::TraceInfo, SH323TraceModule(), this, 0, "SH323Endpoint::SearchSecCallOnDevice",
                 "(" << token << ", " << static_cast<void*>(device)
                     << ") found secondary call with token: " << connection->GetCallToken());
        found = std::move(connection);
        continue;
      }
    }
    // After a match the loop goes on only to give back the remaining references. The match itself
    // skips this line, since its reference has moved to `found`.
    connection.Reset();
  }
  return found.Detach();  // the snapshot's reference goes to the caller
}

// Each match comes with a reference, so ClearCallsOfDevice can clear one connection after the
// other even if they leave the table meanwhile. The result is empty when the device has no call.
std::vector<Tools::SRef<SH323Connection>> SH323Endpoint::SearchCallsForDevice(VkTCL::SDevice* device) {
  std::vector<Tools::SRef<SH323Connection>> result;
  for (Tools::SRef<SH323Connection>& connection : Snapshot(*this)) {
    auto call = Tools::SRef<SH323BaseCall>::Adopt(connection->GetBaseCall(), VK_HERE);
    const bool onDevice = call && call->GetDevice() == device;
    call.Reset();
    if (onDevice) {
      VK_TRACE(Tools::TraceInfo3, SH323TraceModule(), this, 0, "SH323Endpoint::SearchCallsForDevice",
               "(" << static_cast<void*>(device) << ") found active call on device: " << connection->GetCallToken());
      result.push_back(std::move(connection));
    }
    connection.Reset();
  }
  return result;
}
