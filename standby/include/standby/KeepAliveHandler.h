// The keep-alive handler of a server of a master/standby pair: the server's state, its keep-alive
// settings and the state machine that turns the peer's reports, time-outs, lost connections, the
// administrator's demands and the results of checking the silent peer's host into state changes.
// The network work is the keep-alive thread's; it calls in here holding the handler's lock.
#pragma once

#include <array>
#include <atomic>
#include <list>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standby/KeepAliveMsg.h"
#include "standby/KeepAliveSocket.h"
#include "com/Variant.h"
#include "seam/StandbySeam.h"
#include "velklib/Lock.h"

namespace Standby {

// Tells whether a host still answers. Start: true when checking began. Status: -1 and -2 errors,
// -3 "do not decide" (this machine itself cannot reach the network), any other value goes on.
class SPinger {
public:
  virtual ~SPinger() = default;
  virtual bool Start(const std::string& host, unsigned timeMs) = 0;
  virtual int GetStatus() = 0;
  virtual void Stop() = 0;
};

// The handler's keep-alive settings (section "Options").
struct SKeepAliveSettings {
  unsigned short listenPort = 65010;
  unsigned intervalMs = 1000;
  unsigned timeoutFactor = 10;
  unsigned checkTimeMs = 120000;  // 0: checking off
  std::string standbyServer;      // master only
  unsigned short remotePort = 65010;

  // Reads "StandbyPort", "StandbyTimeoutFactor", "StandbyCheckTimeSecs", "StandbyServer" and
  // "StandbyRemotePort"; a non-zero port or a non-empty name given here wins over the setting.
  static SKeepAliveSettings Read(unsigned short port = 0, const std::string& standbyName = {},
                                 unsigned short standbyPort = 0);
  // The rules of the values as read ("StandbyCheckTimeSecs" -1 is unset).
  static unsigned CheckTimeFromSetting(int seconds);
  static unsigned TimeoutFactorFromSetting(int factor);
};

// A companion service's connection: one instance of a group of which one instance is to be active.
struct CClient {
  uint32_t type = 0;
  std::unique_ptr<SKeepAliveSocket> connection;
  std::string instanceName;
  std::string groupName;
  std::string displayName;
  bool up = false;
  bool active = false;
  bool confirmationPending = false;
  bool createdThisPass = false;
  uint32_t lastReceive = 0;
  uint32_t intervalMs = 0;
  uint32_t affinity = 0;
};


class SKeepAliveHandlerServer {
public:
  virtual ~SKeepAliveHandlerServer() = default;
  SKeepAliveHandlerServer(const SKeepAliveHandlerServer&) = delete;
  SKeepAliveHandlerServer& operator=(const SKeepAliveHandlerServer&) = delete;

  virtual int GetServerType() const = 0;  // master 0, standby 1
  // Holds the lock (the keep-alive thread does).
  virtual void HandleEvent(uint32_t event) = 0;

  void SetState(uint32_t state);
  void ReportPeerLost();
  void StartPeerServerChecking();
  void StopPeerServerChecking();
  void PollPeerServerChecking();
  bool IsActiveState() const;
  // Serving: active and switched on. A server whose fallback handler could not switch it on yet (its
  // configuration store unreachable) has taken over but serves nothing: it reports itself passive to
  // the peer, the companions and the administration until it serves.
  bool IsServing() const { return IsActiveState() && (!switched || serving); }
  bool TakingOver() const { return IsActiveState() && !IsServing(); }
  // The state as told to the peer server.
  uint32_t ReportedState() const;
  // The fallback handler says that it switches this server, and whether it is switched on.
  void AttachSwitch() { switched = true; }
  void SetServing(bool on) { serving = on; }
  unsigned GetSecondsActive() const;
  void SetLastReceive(uint32_t tick) { lastReceive = tick ? tick : 1; }
  // A message of the authenticated peer server: the only sign of life that counts.
  void HeardFromPeer(uint32_t tick);
  // True when the authenticated peer server was heard within the time-out.
  bool HeardWithinTimeout(uint32_t now) const;

  uint32_t GetState() const { return state.load(); }

  // The status record of the pair and its companion instances (S_OK, E_POINTER, E_OUTOFMEMORY). On
  // success *out holds a record the caller frees with FreeStandbyStates(*out, (*out)->clientCount).
  HRESULT GetStates(SClStandbyStates** out);
  // active 1 while serving; type 1 master, 2 standby, 0 unknown; connected 1 with a peer-server
  // connection. Null pointers are skipped.
  HRESULT GetServerStateAndType(int32_t* active, int32_t* type, int32_t* connected);
  // Back to FALLBACK without the side effects of SetState (the keep-alive handling ended).
  void ResetState() { state = StateFallback; }
  bool IsMaster() const { return GetServerType() == 0; }
  const char* Tag() const { return IsMaster() ? "[MSS]" : "[SSS]"; }
  // The name of the peer server's host: the standby's on the master, the master's on the standby.
  const std::string& PeerName() const { return IsMaster() ? standbyName : masterName; }

  // Companion services: the active instance of one group, of every group, and the addresses of the
  // active phone managers (for phone controllers).
  void DetermineActInstance(uint32_t type, const std::string& group);
  void CheckClientStates();
  std::vector<std::string> GetPhoneManagerList() const;
  bool PreferredElsewhere(const CClient& c) const;
  // "[MSS] Client <type>/<display name>"
  std::string ClientPrefix(const CClient& c) const;
  void ClientTrace(const CClient& c, const std::string& text) const;
  // Index = sender type; types 0 and above 8 share index 0.
  std::array<std::list<std::unique_ptr<CClient>>, 9> clients;

  // The pinger of peer server checking (none: checking switches over at once). Not owned.
  void SetPinger(SPinger* p) { pinger = p; }
  // What the state-change and peer-down events wake.
  Tools::SSyncPoint& StateChangeEvent() { return stateChange; }
  Tools::SSyncPoint& PeerDownEvent() { return peerDown; }
  // The handler's lock: the keep-alive thread holds it, status readers take it.
  std::recursive_mutex& Lock() { return lock; }

  const SKeepAliveSettings& Settings() const { return settings; }
  uint64_t Version() const { return version; }
  // Program versions: `CheckVersion` with the peer's halves.
  bool CheckVersion(uint32_t peerLow, uint32_t peerHigh) const {
    return VersionsAgree(version, uint64_t(peerHigh) << 32 | peerLow);
  }

  // Written by the keep-alive thread; read by the status accessors under the lock.
  bool peerLostReported = false;
  uint32_t lastPeerLostReport = 0;
  uint32_t lastReceive = 0;
  bool connecting = false;
  bool connected = false;
  bool authenticated = false;
  bool authenticationStarted = false;
  bool keepAliveEnabled = true;
  bool scanRequest = false;
  bool peerReportedActive = false;
  uint32_t checkStarted = 0;
  std::string masterName;
  std::string standbyName;
  unsigned short peerPort = 0;
  uint32_t peerAddress = 0;  // the peer-server connection's, host order
  // Where the last authenticated peer server's connection came from (host order): what peer server
  // checking pings, whatever host name the peer reports of itself.
  uint32_t checkAddress = 0;
  // Standby: when a server connection last failed the pair's authentication (0: never).
  uint32_t keyMismatchTick = 0;
  int64_t activeSince = 0;  // seconds since 1970; 0: not set
  // When the authenticated peer server was last heard: a tick, and seconds since 1970 (0: never).
  uint32_t heardTick = 0;
  int64_t heardAt = 0;

protected:
  SKeepAliveHandlerServer(uint64_t programVersion, SKeepAliveSettings s);
  // "clear": a peer message ends the current loss.
  void ClearPeerLost() { peerLostReported = false; }
  void Notify() { stateChange.Signal(); }
  void CheckClientStatesHook() {
    CheckClientStates();
    if (onCheckClientStates) onCheckClientStates();
  }
  void Trace(int level, const char* function, const std::string& text) const;

public:
  // Called where the state machine re-decides the active companion instances.
  std::function<void()> onCheckClientStates;

protected:
  std::atomic<uint32_t> state{StateFallback};
  SKeepAliveSettings settings;
  uint64_t version;
  SPinger* pinger = nullptr;
  Tools::SSyncPoint stateChange;
  Tools::SSyncPoint peerDown;
  std::recursive_mutex lock;
  std::atomic<bool> switched{false};
  std::atomic<bool> serving{false};
};

class SKeepAliveHandlerServerPrimary : public SKeepAliveHandlerServer {
public:
  SKeepAliveHandlerServerPrimary(uint64_t programVersion, SKeepAliveSettings s, std::string ownHostName);
  int GetServerType() const override { return 0; }
  void HandleEvent(uint32_t event) override;

  // The administrator's demand: 0 none, 1 PASSIVE, 2 ACTIVE; taken with one exchange.
  std::atomic<uint32_t> demand{0};
};

class SKeepAliveHandlerServerBackup : public SKeepAliveHandlerServer {
public:
  SKeepAliveHandlerServerBackup(uint64_t programVersion, SKeepAliveSettings s, std::string ownHostName);
  int GetServerType() const override { return 1; }
  void HandleEvent(uint32_t event) override;
};

// The trace module "SrvKpAlive".
unsigned KeepAliveTraceModule();
// The process's keep-alive handler (null when the server runs alone).
SKeepAliveHandlerServer* GetKeepAliveHandler();
// An entry of the keep-alive handling in the event log (category 1).
void WriteEvent(unsigned id, unsigned short type, const std::vector<std::string>& strings = {});

}  // namespace Standby
