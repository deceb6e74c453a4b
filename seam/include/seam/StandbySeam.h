// The master/standby pair as the administration objects reach it: the status record of the pair and
// its companion instances, the short state query and the administrator's demand. The standby library
// registers its keep-alive handler here while the handler exists; the server object asks through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "com/HResult.h"
#include "com/Variant.h"

namespace Standby {

// One companion instance in the status record. The strings are the caller's to free.
struct SClStandbyClientState {
  uint32_t senderType = 0;
  BSTR instanceName = nullptr;
  BSTR groupName = nullptr;
  uint32_t intervalMs = 0;
  uint32_t affinity0 = 0;
  uint32_t affinity1 = 0;
  uint16_t peerPort = 0;
  uint16_t reserved1 = 0;
  uint32_t active = 0;
  uint32_t up = 0;
  uint8_t reserved2[12] = {};
  uint8_t peerAddress[4] = {};  // network order
};

// The pair's status as the administration reads it; `clientCount` entries follow the record in the
// same allocation (`Clients`). Freed with `FreeStandbyStates`.
struct SClStandbyStates {
  uint32_t intervalMs = 0;
  uint32_t isMaster = 0;
  uint16_t versionMajor = 0, versionMinor = 0, versionBuild = 0, versionRevision = 0;
  uint32_t active = 0;
  uint16_t listenPort = 0;
  uint16_t reserved1 = 0;
  uint32_t keepAliveEnabled = 0;
  uint32_t connected = 0;
  uint32_t activeSince = 0;  // seconds since 1970; 0 while not active
  BSTR peerName = nullptr;
  uint16_t peerPort = 0;
  uint8_t reserved2[12] = {};
  uint8_t peerAddress[4] = {};  // network order; zero while not connected
  // 1 while the server has taken over but does not serve yet (its configuration cannot be read);
  // `active` is 1 only once it serves.
  uint16_t takingOver = 0;
  uint32_t authenticated = 0;
  // When the authenticated peer server was last heard, seconds since 1970 (0: never); `connected`
  // is 1 only while that is within the time-out.
  uint32_t lastHeard = 0;
  uint32_t clientCount = 0;

  SClStandbyClientState* Clients() {
    return reinterpret_cast<SClStandbyClientState*>(reinterpret_cast<unsigned char*>(this) + sizeof(*this));
  }
  const SClStandbyClientState* Clients() const {
    return reinterpret_cast<const SClStandbyClientState*>(reinterpret_cast<const unsigned char*>(this) + sizeof(*this));
  }
};
static_assert(sizeof(SClStandbyStates) % alignof(SClStandbyClientState) == 0);

// Frees the record, its strings and those of its `capacity` entries (entries never filled are zero).
inline void FreeStandbyStates(SClStandbyStates* states, size_t capacity) {
  if (!states) return;
  SysFreeString(states->peerName);
  SClStandbyClientState* entries = states->Clients();
  for (size_t i = 0; i < capacity; ++i) {
    SysFreeString(entries[i].instanceName);
    SysFreeString(entries[i].groupName);
    entries[i].~SClStandbyClientState();
  }
  states->~SClStandbyStates();
  std::free(states);
}

}  // namespace Standby

namespace Srv {

// The keep-alive handler of this server, as the server object uses it.
class IStandbyStatus {
public:
  // S_OK with a record the caller frees with FreeStandbyStates(*out, (*out)->clientCount); E_POINTER,
  // E_OUTOFMEMORY.
  virtual HRESULT GetStates(Standby::SClStandbyStates** out) = 0;
  // active 1 while serving; type 1 master, 2 standby, 0 unknown; connected 1 while the
  // authenticated peer server is heard within the time-out. Null pointers are skipped.
  virtual HRESULT GetServerStateAndType(int32_t* active, int32_t* type, int32_t* connected) = 0;
  // Hands the administrator's demand (1 PASSIVE, 2 ACTIVE) to the master's keep-alive thread; false on
  // a standby, which takes no demands.
  virtual bool DemandServerState(uint32_t demand) = 0;

protected:
  ~IStandbyStatus() = default;
};

// Registers the handler (null: the server runs alone). Unregistering waits for the calls in progress.
void RegisterStandbyStatus(IStandbyStatus* status);
// Runs `use` with the registered handler (null when there is none); the handler stays registered
// until `use` returns.
void UseStandbyStatus(const std::function<void(IStandbyStatus*)>& use);

}  // namespace Srv
