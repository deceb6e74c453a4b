// The status accessors of the keep-alive handler: the full record for the administration and the short
// state query of the administration and the gatekeeper. Both run on the caller's thread under the
// handler's lock.
#include <cstdlib>
#include <cstring>
#include <new>

#include "standby/KeepAliveHandler.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Standby {

namespace {

// The length goes to SysAllocStringLen explicitly, so an empty text still yields an allocated
// string of length 0. GetStates can therefore take a null result as a failed allocation and
// nothing else.
BSTR NewBstr(const std::string& text) {
  const std::wstring wide = Tools::Utf8ToWide(text);
  return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

// Writes the most significant byte first, whatever the machine's byte order: 0x0A630002 becomes
// 10, 99, 0, 2.
void PutAddress(uint8_t (&out)[4], uint32_t hostOrder) {
  out[0] = static_cast<uint8_t>(hostOrder >> 24);
  out[1] = static_cast<uint8_t>(hostOrder >> 16);
  out[2] = static_cast<uint8_t>(hostOrder >> 8);
  out[3] = static_cast<uint8_t>(hostOrder);
}

}  // namespace

HRESULT SKeepAliveHandlerServer::GetStates(SClStandbyStates** out) {
  if (!out) {
    Trace(Tools::TraceError, "SKAHdlSrv::GetStates", "NULL pointer argument.");
    return E_POINTER;
  }
  // The lock is held from the counting to the last entry, so the companion lists cannot change
  // between sizing the block and filling it. It is a unique_lock because the failure paths release
  // it before they trace.
  std::unique_lock<std::recursive_mutex> guard(lock);
  size_t n = 0;
  // Slot 0 is left out here and in the filling loop below; both loops must cover the same types,
  // or the block has the wrong size.
  for (uint32_t type = 1; type <= 8; ++type) n += clients[type].size();
  // The header and its n entries share one block.
  void* memory = std::calloc(1, sizeof(SClStandbyStates) + n * sizeof(SClStandbyClientState));
  if (!memory) {
    guard.unlock();
    Trace(Tools::TraceError, "SKAHdlSrv::GetStates", "Out of memory.");
    return E_OUTOFMEMORY;
  }
  auto* record = new (memory) SClStandbyStates;
  SClStandbyClientState* entries = record->Clients();
  for (size_t i = 0; i < n; ++i) new (&entries[i]) SClStandbyClientState;

  auto fail = [&] {
    guard.unlock();
    Trace(Tools::TraceError, "SKAHdlSrv::GetStates", "Out of memory.");
    // clientCount is still unset when a string fails, so the release is given n, which also covers
    // the entry that was only half filled.
    FreeStandbyStates(record, n);
    *out = nullptr;
    return E_OUTOFMEMORY;
  };

  record->intervalMs = settings.intervalMs;
  record->isMaster = IsMaster() ? 1 : 0;
  // The version packs four 16-bit parts, major on top: 0x0001000200030004 gives 1, 2, 3, 4.
  record->versionMajor = static_cast<uint16_t>(version >> 48);
  record->versionMinor = static_cast<uint16_t>(version >> 32);
  record->versionBuild = static_cast<uint16_t>(version >> 16);
  record->versionRevision = static_cast<uint16_t>(version);
  // This follows IsServing and not the state, so a server that turned ACTIVE but has not read its
  // configuration shows active 0 and takingOver 1.
  record->active = IsServing() ? 1 : 0;
  record->takingOver = TakingOver() ? 1 : 0;
  record->listenPort = settings.listenPort;
  record->keepAliveEnabled = keepAliveEnabled ? 1 : 0;
  // An open connection alone proves nothing (a link that drops everything keeps it open): connected
  // means the authenticated peer was heard within the time-out.
  const bool heard = connected && HeardWithinTimeout(Tools::GetTickCount32());
  record->connected = heard ? 1 : 0;
  // The time is kept after the time-out has passed, so the reader can tell since when the peer is
  // silent; 0 means it was never heard.
  record->lastHeard = heardAt > 0 ? static_cast<uint32_t>(heardAt) : 0;
  record->activeSince = activeSince > 0 ? static_cast<uint32_t>(activeSince) : 0;
  record->peerName = NewBstr(PeerName());
  if (!record->peerName) return fail();
  record->peerPort = peerPort;
  record->authenticated = authenticated ? 1 : 0;
  // This asks for the open connection only, so a silent peer keeps its address in the record.
  if (connected && peerAddress) PutAddress(record->peerAddress, peerAddress);

  uint32_t filled = 0;
  for (uint32_t type = 1; type <= 8; ++type) {
    for (const std::unique_ptr<CClient>& c : clients[type]) {
      if (filled >= n) break;
      SClStandbyClientState& e = entries[filled++];
      e.senderType = c->type;
      e.instanceName = NewBstr(c->instanceName);
      e.groupName = NewBstr(c->groupName);
      if (!e.instanceName || !e.groupName) return fail();
      e.intervalMs = c->intervalMs;
      // Bit 0 and bit 1 are reported apart: an affinity of 2 gives 0 and 1, an affinity of 3 gives
      // 1 and 1.
      e.affinity0 = c->affinity & 1;
      e.affinity1 = (c->affinity >> 1) & 1;
      e.active = c->active ? 1 : 0;
      e.up = c->up ? 1 : 0;
      if (c->connection) {
        e.peerPort = c->connection->peerPort;
        PutAddress(e.peerAddress, c->connection->peerAddress);
      }
    }
  }
  record->clientCount = filled;
  *out = record;
  return S_OK;
}

// Each out pointer may be null and is then skipped. An unknown server type is traced and reported
// as type 0, and the call still returns S_OK.
HRESULT SKeepAliveHandlerServer::GetServerStateAndType(int32_t* active, int32_t* type, int32_t* isConnected) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (active) *active = IsServing() ? 1 : 0;
  if (type) {
    const int serverType = GetServerType();
    if (serverType == 0) {
      *type = 1;
    } else if (serverType == 1) {
      *type = 2;
    } else {
      Trace(Tools::TraceError, "SKAHdlSrv::GetServerStateAndType",
            "Server type is unknown: " + std::to_string(serverType) + ".");
      *type = 0;
    }
  }
  // This is the same rule as in GetStates, so the short query and the full record agree about the
  // peer.
  if (isConnected) *isConnected = connected && HeardWithinTimeout(Tools::GetTickCount32()) ? 1 : 0;
  return S_OK;
}

}  // namespace Standby
