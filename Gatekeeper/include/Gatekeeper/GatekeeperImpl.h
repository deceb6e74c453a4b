// The server's one gatekeeper: the registrar behind every protocol layer. It owns the registered
// devices and the tables over them, the counts of logged-in devices, the delayed recount, the SIP
// registration aborter and the recursive lock ("TarvoSrvSGatekeeper") that guards them. The calls of
// each user and the address resolutions have locks of their own (see the members), so that the
// per-call work does not queue behind registrations and each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Gatekeeper/SIPReqAborter.h"
#include "VkTCL/Gatekeeper.h"
#include "VkTCL/PerfObjects.h"
#include "cds/ConfigStore.h"
#include "config/NumberConverter.h"
#include "velklib/Lock.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

namespace CDS {
struct SDBChangeInfo;
}

namespace PBXCtl {
class SPBXBandwidthAllocations;
class SPBXBwLtdCont;
}  // namespace PBXCtl

namespace VkGk {

class SDeviceImpl;
class SLinkManager;
class SResolveAddressParamsImpl;

// Results the gatekeeper gives beyond VkTCL::ResolveResult's names.
inline constexpr int GkCallsDisabled = 19;
inline constexpr int GkLoginsDisabled = 20;
inline constexpr int GkMustAuthenticate = 21;

// The gatekeeper mutex's name; the start-up registers it with the watchdog.
inline constexpr char GatekeeperMutexName[] = "TarvoSrvSGatekeeper";
// The address resolutions' mutex, watched the same way: a resolution that hangs is reported as a
// hang of the gatekeeper's lock was when resolutions held it.
inline constexpr char GatekeeperResolveMutexName[] = "TarvoSrvSGatekeeperResolve";

class SGatekeeperImpl : public VkTCL::SGatekeeper, public SSIPRealmProvider {
public:
  VK_NOTIFIER(SGatekeeperImpl, OnDelayedDeviceCountRecalc);
  VK_NOTIFIER(SGatekeeperImpl, OnTrunkDataChanged);

  // One logged-in device's registration: up to three lower-cased aliases, its current-device record
  // and its location.
  struct SRegistration {
    std::wstring aliases[3];
    SConfigStore::CMSGuid deviceGuid;
    int locationId = 0;
  };

  // The gatekeeper with one reference for the caller, or null.
  static SGatekeeperImpl* CreateGatekeeper();
  ~SGatekeeperImpl() override;

  // ---- VkTCL::SGatekeeper, in its order ----
  int Init() override;
  int Shutdown() override;
  int ResolveH323Alias(const std::wstring& alias, VkTCL::SDeviceSet* devices, int, int) override;
  int ResolveH323Alias(const std::wstring& alias, VkTCL::SDeviceSet* devices, int) override;
  int RegisterDevice(int deviceType, Tools::SIpAddress address, VkTCL::SDevice** out, bool cti) override;
  int ReleaseDevice(VkTCL::SDevice* device) override;
  bool IsUserLoggedIn(int userId, VkTCL::SDevice** out, bool anyDevice) override;
  bool IsDevWithIPLoggedIn(int deviceType, const Tools::SIpAddress& address, VkTCL::SDevice** out) override;
  int GetDevicesForUser(int userId, VkTCL::SDeviceSet* devices, bool includeCTI) override;
  int GetDevicesForEntity(int entityType, int entityId, VkTCL::SDeviceSet* devices, bool includeCTI) override;
  int GetDevicesForLocation(int locationId, VkTCL::SDeviceSet* devices) override;
  int GetNumIncomplRegs() override;
  int AbortSIPReg(const std::wstring& loginId) override;
  int CheckSIPLogin(const std::wstring& sipName, int deviceType, const std::wstring& userAgent,
                    const Tools::SIpAddress& source, int& entityType, int& entityId) override;
  VkTCL::SResolveAddressParams* CreateResolveAddrParams(int traceId, VkTCL::SResolveAddressParams* source,
                                                        const char* file, int line) override;
  int ResolveAddress(VkTCL::SResolveAddressParams* params, VkTCL::SBandwidthAllocations* allocations) override;
  int Reserved31(int, int) override;
  int ChkAndReplLNumAddr(VkTCL::SAddressParams& address) override;
  int ChkAndReplLNumStr(std::wstring& number) override;
  int Reserved34(int, int, int, int) override { return 0; }
  int CleanAddressStr(std::wstring& number) override;
  int Reserved36(int, int) override;
  int Reserved37(int, int, int, int) override { return VkTCL::TclNotImpl; }
  int ConvertToCanonicalForEntity(std::wstring& out, const std::wstring& in, int entityType, int entityId,
                                  unsigned long traceId) override;
  int ConvertNumberForEntity(std::wstring& out, const std::wstring& in, int direction, int entityType,
                             int entityId, unsigned long traceId) override;
  int RemoveSpecialPrefixAddr(VkTCL::SAddressParams& address) override;
  int RemoveSpecialPrefix(std::wstring& number) override;
  int Reserved42(int, int, int, int) override { return VkTCL::TclNotImpl; }
  int ResAddrInfoMsg(int userId, const std::wstring& userName, const Tools::SIpAddress& address,
                     VkTCL::SDeviceSet* devices) override;
  int CutAtX(std::wstring& number) override;
  int GetDevicesForAlias(const std::wstring& alias, VkTCL::SDeviceSet* devices, int) override;
  void Reserved46() override {}
  int GetLoginStatistics(SLoginStatistics& out) override;
  void EnableCalls(int enable) override;
  void EnableLogins(int enable) override;
  bool LoginsEnabled(int selector) override { return loginsEnabled.load(); }
  bool CallsEnabled(int selector) override { return callsEnabled.load(); }
  void ResetPerfCounter() override;
  std::wstring GetDefaultSIPRealm() override;
  int GetStatusTargets(int userId, VkTCL::SDeviceSet* targets, VkTCL::SDeviceSet* removedTargets,
                       bool includeTemporary, bool removeTemporary, unsigned long traceId) override;
  int GetIncomingCallSigTargts(VkTCL::SDevice* callingDevice, std::set<int>* calledUserIds,
                               VkTCL::SDeviceSet* targets, unsigned long traceId) override;
  int GetUserStatusFor(int* status, int userId, int askingUserId) override;
  int GetUserStatus(int* status, int userId) override;
  int RegTempStatusIndReq(VkTCL::SDevice* device, const std::wstring& address, int* userId,
                          unsigned long traceId) override;
  int RegTempStatusIndReq(VkTCL::SDevice* device, int userId, unsigned long traceId) override;
  void SetAlertedCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device, bool external,
                               unsigned long traceId) override;
  void SetActiveCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device, bool originating,
                              bool external, unsigned long traceId) override;
  void UpdateActiveCallForUserId(int userId, VkTCL::STclCall* call, bool external, unsigned long traceId) override;
  void RemoveActiveCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device, bool signalTemporary,
                                 unsigned long traceId) override;
  bool HasUserIdAlertedCall(int userId, unsigned long traceId) override;
  bool HasUserIdActiveCalls(int userId, bool* external, unsigned long traceId) override;
  int CreateScrDev(VkTCL::SDevice** out, int userId, unsigned long traceId) override;
  Tools::SRefMutex* GetLock() override { return PeekRefMutex(); }
  bool CallLimitExceeded() override;
  int ReadMEMDeviceRegEx() override;

  // ---- added by the implementation ----
  virtual int GetDevicesForUserId(int userId, VkTCL::SDeviceSet* devices, bool includeCTI, bool addReference);
  virtual int GetDevicesForTrunkId(int trunkId, VkTCL::SDeviceSet* devices);
  virtual int RegStatusIndReqRegCont(VkTCL::SDevice* device, std::list<SStatusIndReqEntry>* entries);
  virtual void OnDelDCRecalc(int, int);
  virtual void OnTrunkDataChanged(int context, int record);

  // A device of the server's own (the control side of a link): entered like a registered device,
  // also while logins are off; the registry takes its own references.
  int RegisterOwnDevice(SDeviceImpl* device);
  int StartLinkDevices(VkTCL::SBaseEndpoint* endpoint, const std::vector<int>& deviceTypes) override;
  int StopLinkDevices(VkTCL::SBaseEndpoint* endpoint, int waitMs) override;
  SLinkManager* GetLinkManager() const { return linkManager.load(); }

  // ---- logins (called by the devices) ----
  int RegUsrSID(SDeviceImpl* device, const std::wstring& sid, const std::wstring& clientName,
                std::vector<std::wstring>& candidates, int* userId, bool authenticateOnly);
  int AuthUsrSID(SDeviceImpl* device, const std::wstring& sid, const std::wstring& clientName,
                 std::vector<std::wstring>& candidates, std::wstring* loginId, int* userId);
  int RegUsrPIN(SDeviceImpl* device, const std::wstring& pin, int* userId);
  int RegUsrMAC(SDeviceImpl* device, const std::wstring& mac, int* userId);
  int RegAlias(SDeviceImpl* device, const std::wstring& alias, int* entityType, int* entityId, int = 0);
  int RegSIP(SDeviceImpl* device, const std::wstring& name, int* entityType, int* entityId, bool authenticated);
  int RegisterClientData(SDeviceImpl* device, const SConfigStore::STarvoServer::CMUserEntry& user);
  int RegisterTrunkData(SDeviceImpl* device, const SConfigStore::STarvoServer::CMPortEntry& trunk);

  // ---- user status and status indications of devices ----
  int InternalGetUserStatus(int* status, int userId, int askingUserId, bool skipPermissionCheck);
  int GetReceiverDevices(int userId, const std::set<int>& receivers, VkTCL::SDeviceSet* targets,
                         const std::wstring& label, unsigned long traceId);
  int RegStatusIndReqForNum(VkTCL::SDevice* device, std::vector<std::wstring>* numbers,
                            std::vector<VkTCL::SUserStatusPair>* answer);
  int RegStatusIndReqForIDs(VkTCL::SDevice* device, std::set<int>* userIds,
                            std::vector<VkTCL::SUserStatusPair>* answer);
  int DeRegStatIndReq(VkTCL::SDevice* device, std::set<int>* userIds);

  // ---- registry internals ----
  int ReleaseEntity(SDeviceImpl* device, int entityType, int entityId);
  void RemAbandonedLoginIDs(const Tools::STimeInterval& age);
  int FindSameIPDevice(SDeviceImpl* device, const SConfigStore::STarvoServer::CMUserEntry& user,
                       SDeviceImpl** out);
  bool RemoveAlias(const std::wstring& alias, SDeviceImpl* device);
  bool RemoveDevFromLocation(int locationId, SDeviceImpl* device);
  void ProcessAbortSIPReg(const std::wstring& loginId);

  // ---- small services ----
  bool IsOwnIPAddress(const Tools::SInAddr& address, unsigned long traceContext);
  int GenerateRandomNumber(int n);
  void PrintRelships();
  int InitPerfCounter();
  // InitPerfCounter's steps under the set's lock: the global and trunk-totals objects, then one
  // object for each trunk of the store.
  void CreateGlobalPerfObjects(TarvoSrvPerfMgr& manager);
  void CreateTrunkPerfObjects(TarvoSrvPerfMgr& manager);
  void CreateUpdTrunkPerfObject(int trunkId);
  // Shutdown's part: every instance released, the thread pool's counter taken back, the set closed.
  void ReleasePerfCounters();
  // Every device of the tables forgets its trunk object (under the gatekeeper lock).
  void ClearTrunkPerfObjects();
  // Under the lock: the temporary registrations a released device was waiting for, unless another
  // device of the same receiver still waits for them.
  void DropTempRegistrationsOf(SDeviceImpl* released);
  // Releases a trunk object that is no longer in the trunk performance objects.
  void ReleaseTrunkPerfInstance(STrunkPerfObject* object);
  bool IsCompatibleMEMDevice(bool* compatible, bool* compatibleSip, const std::wstring& userAgent);
  bool TrunkSupportsCodecs(int trunkId, const VkTCL::SMediaChannelInfoList& list);
  // Takes the location bandwidth units of a resolution and drops the resolved devices that get none:
  // 0 Success, 1 Failure (no allocations object, or the caller has no location), 16 NoChannelAvailable.
  int AllocateBandwidth(VkTCL::SResolveAddressParams* params, VkTCL::SBandwidthAllocations* allocations,
                        unsigned long traceId = 0);
  // Writes a refused login to the event log (audit failure).
  void LogLoginFailure(int result, VkTCL::SDevice* device, int entityType, int entityId,
                       const std::wstring& accountName, const std::wstring& loginName);
  // The same for a login refused before any device was made for it: the sender's address and the
  // type of device it would have been.
  void LogLoginFailure(int result, const Tools::SIpAddress& source, int deviceType, int entityType, int entityId,
                       const std::wstring& accountName, const std::wstring& loginName);

  // ---- address resolution (one resolution's state travels in SResolveState) ----
  struct SResolveState;
  int CompOrigMI(SResolveAddressParamsImpl& params);
  int ChkSpecAddr(SResolveAddressParamsImpl& params, SResolveState& state);
  int HandleSipUri(SResolveAddressParamsImpl& params);
  int ChkAndReplLNum(std::wstring& number, std::wstring& projectNumber);
  int ExtractProjectNumber(VkTCL::SAddressParams& address, std::wstring& projectNumber);
  void CleanAddress(VkTCL::SAddressParams& address, unsigned long traceId);
  bool IsFaxOrDataNumber(const std::wstring& number, unsigned long traceId, int& mediaType);
  int SelectIntDest(SResolveAddressParamsImpl& params, bool dialingIsTrunk, int dialingId, bool& mobile);
  int HandleUsrMatch(SResolveAddressParamsImpl& params,
                     const SConfigStore::STarvoServer::CMNumberOwnerListPrimaryCollection& owners);
  int HandleGrpMatch(SResolveAddressParamsImpl& params,
                     const SConfigStore::STarvoServer::CMNumberOwnerListPrimaryCollection& owners, int& groupId);
  int SelectTrunk(int trunkGroupId, SResolveAddressParamsImpl& params, const std::wstring& portAccessPrefix,
                  bool mobile);
  int HandlePrefixes(SResolveAddressParamsImpl& params,
                     const SConfigStore::STarvoServer::CMMatchingRoutedNumberEntry& record);
  int DoLCR(SResolveAddressParamsImpl& params, const SConfigStore::STarvoServer::CMPortEntry& trunk,
            std::wstring& carrierPrefix);
  // The devices of a user or trunk in the order they logged on (the first `limit` of them; 0: all),
  // each with a reference.
  std::vector<SDeviceImpl*> EntityDevicesInOrder(int entityType, int entityId, bool includeCTI, size_t limit = 0);
  // Steps of ResolveAddress, each answering where the resolution goes on.
  enum class SResolveNext { Step20, Step21, Step22, Step23, Step26 };
  SResolveNext ResolveSteps(SResolveState& state);
  SResolveNext RouteTrunkGroups(SResolveState& state);
  SResolveNext UndeliverableCalls(SResolveState& state);
  void PrepareResolvedDevices(SResolveState& state);

  // ---- state seen by tests, the benchmark and the devices ----
  Tools::STimeInterval GetAbandonedLoginInterval() const { return abandonedLoginInterval; }
  bool IsDeviceCountTimerRunning() const { return deviceCountTimer.IsRunning(); }
  SSIPReqAborter& GetAborter() { return aborter; }
  const std::vector<std::wstring>& GetMEMIncompatiblePatterns() const { return memIncompatiblePatterns; }
  const std::vector<std::wstring>& GetMEMCompatibleSIPPatterns() const { return memCompatibleSipPatterns; }
  size_t GetLoginIdListSize() const { return storedLoginIds.size(); }
  // Entries of the temporary-registration table for the user whose status is wanted.
  size_t GetTempRegistrationCount(int userId);
  // Observes how long each outermost hold of the gatekeeper lock lasted (nanoseconds); null stops.
  using LockHoldObserver = void (*)(int64_t nanoseconds);
  static void SetLockHoldObserver(LockHoldObserver observer);

  // The trace modules.
  static unsigned TraceGk();
  static unsigned TraceAdr();
  static unsigned TraceLock();
  static unsigned TraceStatInd();

  // The guard every locked operation builds: the interface's guard, plus the hold-time observer.
  class SGkLock {
  public:
    SGkLock(SGatekeeperImpl& gatekeeper, const char* file, int line);
    ~SGkLock();
    SGkLock(const SGkLock&) = delete;
    SGkLock& operator=(const SGkLock&) = delete;

  private:
    VkTCL::SGatekeeper::SWaitAndSignal guard;
    int64_t started = -1;
  };

private:
  friend class SDeviceImpl;
  SGatekeeperImpl();
  void StartDeviceCountTimer();
  // The step of AllocateBandwidth that holds the call's allocations locked: the resolved devices
  // that keep their place.
  VkTCL::SResolveAddressParams::SResolvedDeviceList AllocateForResolved(VkTCL::SResolveAddressParams* params,
                                                                        PBXCtl::SPBXBandwidthAllocations& ours,
                                                                        PBXCtl::SPBXBwLtdCont& container,
                                                                        int callingLocation, unsigned long traceId);
  // Enters a new device into the device set and the address table (lock held).
  void EnterDevice(SDeviceImpl* device);
  void OnDelayedDeviceCountRecalc(int first, int second) { OnDelDCRecalc(first, second); }
  // Shutdown's step that gives back the references of every device table (lock held).
  void DropAllDevices();
  // The steps of ReleaseEntity (lock held).
  void ReleaseClientEntries(SDeviceImpl* device, int entityId);
  void ReleaseTrunkEntries(SDeviceImpl* device, int entityId);
  void ReleaseLocationEntry(SDeviceImpl* device, int locationId);
  // Drops the login-ID table's entry of `loginId` (lower-cased) and its reference on the device.
  bool EraseLoginId(const std::wstring& loginId);
  void AddLocation(SDeviceImpl* device, int locationId, bool trace);
  // The steps of RegisterClientData, under the gatekeeper lock. The checks answer RR::Success or the
  // refusal; EnterClient enters the device into the alias, user and location tables and the store,
  // and answers the store's id of the device.
  int CheckClientVersion(SDeviceImpl* device);
  void ReplaceSameIPDevice(SDeviceImpl* device, const SConfigStore::STarvoServer::CMUserEntry& user,
                           const std::wstring& name);
  int CheckUserDeviceCount(SDeviceImpl* device, int userId, const std::wstring& name);
  SConfigStore::CMSGuid EnterClient(SDeviceImpl* device, const SConfigStore::STarvoServer::CMUserEntry& user,
                                    int userId, SRegistration& record);
  void ResetStoredLoginIds();
  int RegSIPLocked(SDeviceImpl* device, const std::wstring& name, int* entityType, int* entityId,
                   bool authenticated);
  // The user or trunk a SIP name (not a login id) names for a device of `deviceType`; `gateway` when
  // the trunk is a gateway's. A result code, GkMustAuthenticate when the entity must authenticate.
  int FindSIPEntity(const std::wstring& name, int deviceType, bool memDevice, bool authenticated,
                    SConfigStore::STarvoServer::CMUserEntry& user, SConfigStore::STarvoServer::CMPortEntry& trunk,
                    int* entityType, int* entityId, bool* gateway);
  // Locked accounts, disabled trunks and the authentication the entity found needs.
  int SIPEntityState(int entityType, const SConfigStore::STarvoServer::CMUserEntry& user,
                     const SConfigStore::STarvoServer::CMPortEntry& trunk, bool memDevice, bool authenticated);

  template <class K>
  using SDeviceTable = std::unordered_map<K, std::vector<SDeviceImpl*>>;

  // Members in the order of construction.
  std::set<SDeviceImpl*> devices;
  uint64_t devicesRefusedAtBound = 0;  // RegisterDevice at the MaxDevices bound
  std::set<SDeviceImpl*> conferences;
  std::unordered_map<SDeviceImpl*, SRegistration> registrations;
  SDeviceTable<std::wstring> aliases;
  std::unordered_map<std::wstring, SDeviceImpl*> loginIds;
  SDeviceTable<uint32_t> ipTable;
  // One call of a user: the leg (only compared), the user's device in it (one reference held) and
  // the call's state for the user.
  struct SUserCall {
    VkTCL::STclCall* call = nullptr;
    VkTCL::SDevice* device = nullptr;
    bool alerted = false;
    bool originating = false;
    bool external = false;
  };
  // Guarded by userCallsLock alone (a leaf: nothing is called while it is held), not by the
  // gatekeeper's lock.
  std::unordered_map<int, std::vector<SUserCall>> userCalls;
  std::mutex userCallsLock;
  // A user's status changes are decided and signalled in their order under the user's stripe, taken
  // before userCallsLock and before the gatekeeper's lock (which the signal's sink takes).
  static constexpr size_t kStatusOrderStripes = 64;
  std::recursive_mutex statusOrder[kStatusOrderStripes];
  std::recursive_mutex& StatusOrderOf(int userId);
  SDeviceTable<int> users;
  SDeviceTable<int> trunks;
  SDeviceTable<int> locations;
  std::unordered_map<int, SConfigStore::CMChangeInterest> locationInterests;
  std::unordered_map<int, std::set<int>> lastReceivers;
  std::unordered_map<int, std::vector<int>> tempRegistrations;
  // The next member of each round-robin group; a leaf lock, held for the step alone.
  std::unordered_map<int, int> roundRobinPositions;
  std::mutex roundRobinLock;
  // The trunk turn: one resolution at a time from its first trunk selection to its end, so that a
  // trunk's free channel is checked and taken before the next resolution looks at it. Resolutions
  // that select no trunk never take it. Taken with no other lock of the resolution held.
  Tools::SMutex resolveLock{GatekeeperResolveMutexName};
  std::unordered_map<int, STrunkPerfObject*> trunkPerfObjects;
  std::list<std::pair<int, std::wstring>> storedLoginIds;
  std::list<std::pair<int, std::wstring>> loginIdRetries;
  int resetRoundsLeft = 100;
  std::vector<std::wstring> memIncompatiblePatterns;
  std::vector<std::wstring> memCompatibleSipPatterns;
  // 0-6 PCClient, Conference, Phone, H323Client, SIPClient, Gateway, Link; 7 trunk total; 8 client
  // total; 9-15 the highest of 0-6; 16 the highest trunk total; 17 logged-in users, 18 their highest.
  std::atomic<uint32_t> counters[19] = {};
  Tools::STimer deviceCountTimer;
  Tools::STimeInterval abandonedLoginInterval;
  SSIPReqAborter aborter;
  std::atomic<bool> callsEnabled{false};
  std::atomic<bool> loginsEnabled{false};
  bool skipIpAddressCheck = false;
  bool skipTrunkSelection = false;
  Tools::SCriticalSection callLimitLock;
  // Refused logins of names nobody has: the last event per source address (ms), so that a flood of
  // them writes one event a minute per address. Bounded; when full of recent ones, none is written.
  bool UnknownLoginEventDue(uint32_t address);
  // LogLoginFailure's entry; `source` null when the device was not readable.
  void WriteLoginFailure(int result, const Tools::SIpAddress* source, const std::wstring& typeName,
                         const std::wstring& identity, int entityType, int entityId, const std::wstring& accountName,
                         const std::wstring& loginName);
  Tools::SCriticalSection unknownLoginLock;
  std::unordered_map<uint32_t, int64_t> unknownLoginEvents;
  Tools::STimeInterval lastAcceptedCall;
  // The performance objects (null while they do not exist); also reachable process-wide through
  // TarvoSrvPerfMgr.
  STrunkPerfObject* globalPerfObject = nullptr;
  STrunkPerfObject* trunkTotals = nullptr;
  bool initialised = false;
  // The links of the trunks, once an endpoint offered to make them.
  std::atomic<SLinkManager*> linkManager{nullptr};
};

// The process-wide gatekeeper (null while there is none); the seam group keeps it.
SGatekeeperImpl* GetGatekeeper();

// Text helpers of the logins.
// A login id: a GUID text, braces optional.
bool IsGUID(const std::wstring& text);
// The login-id table's key of a login id: lower case, without braces, so that every spelling of
// one GUID finds the same entry.
std::wstring LoginIdKey(const std::wstring& loginId);
// A new braced upper-case GUID text, empty on failure.
std::wstring NewGUIDString();
// Same length and equal after upper-casing.
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
// Characters that are not part of a dialled number ("+0123456789*#").
bool IsNotDialChar(wchar_t c);
// "[" count "](" values joined by "," ")".
void WriteIntList(std::ostream& out, const std::vector<int>& values);

}  // namespace VkGk
