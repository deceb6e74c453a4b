// The interfaces that the gatekeeper core implements: the gatekeeper itself, the record of one address
// resolution with its resolved targets, and a call's location-bandwidth allocations.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "VkTCL/Common.h"
#include "VkTCL/Device.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"

namespace VkTCL {

class SBaseEndpoint;
class STclCall;

// The units of location bandwidth that one call holds, by location id.
class SBandwidthAllocations : public Tools::SRefCnt {
public:
  SBandwidthAllocations() = default;
  SBandwidthAllocations(const SBandwidthAllocations&) = delete;
  SBandwidthAllocations& operator=(const SBandwidthAllocations&) = delete;
  ~SBandwidthAllocations() override = default;

  virtual bool Add(uint32_t location, uint32_t amount) = 0;
  virtual bool Sub(uint32_t location, uint32_t amount) = 0;
  virtual void Clear() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;

protected:
  std::unordered_map<uint32_t, uint32_t> allocations;
};

// The in/out record of one address resolution (reference counted).
class SResolveAddressParams : public Tools::SRefCnt {
public:
  // One target of a resolution: the device to ring (one reference held), the address under which it
  // is called and whether it is a fax target.
  class SResolvedDeviceInfo {
  public:
    SResolvedDeviceInfo() = default;
    SResolvedDeviceInfo(SDevice* device, const SAddressParams& address, bool fax);
    SResolvedDeviceInfo(const SResolvedDeviceInfo& other);
    SResolvedDeviceInfo& operator=(const SResolvedDeviceInfo& other);
    virtual ~SResolvedDeviceInfo();

    SDevice* GetDevice() const { return device; }
    void SetDevice(SDevice* newDevice);
    const SAddressParams& GetAddress() const { return address; }
    void SetAddress(const SAddressParams& value) { address = value; }
    bool GetFax() const { return fax; }
    void SetFax(bool value) { fax = value; }

    // `kinds` is a bit set of device kinds (0x1 soft client, 0x2 phone M, 0x4 phone K, 0x8 other
    // SIP client, 0x10 mobile, 0x20 H.323 client, 0x40 conference client, 0x80 gateway, 0x100 SIP
    // gateway, 0x200 link); -1 accepts every device.
    bool MatchesDeviceKinds(int kinds) const;
    bool IsMEMDevice() const;
    bool IsMEMCompatible() const;
    bool IsMEMCompatibleSIP() const;
    bool SupportsCodec(int codec) const;

    // "[" address ",fax," or ",nofax," device description "]".
    std::wstring Print() const;

  private:
    SDevice* device = nullptr;
    SAddressParams address;
    bool fax = false;
  };

  using SResolvedDeviceList = std::vector<SResolvedDeviceInfo>;

  SResolveAddressParams() = default;
  SResolveAddressParams(const SResolveAddressParams&) = delete;
  SResolveAddressParams& operator=(const SResolveAddressParams&) = delete;
  ~SResolveAddressParams() override = default;

  virtual SDevice* GetCallingDevice() const = 0;
  virtual void SetCallingDevice(SDevice* device) = 0;
  virtual const SAddressParams& GetCallingAddress() const = 0;
  virtual void SetCallingAddress(const SAddressParams& address) = 0;
  virtual void SetCallingName(const std::wstring& name) = 0;
  virtual SDevice* GetDialingDevice() const = 0;
  virtual void SetDialingDevice(SDevice* device) = 0;
  virtual const SAddressParams& GetDialingAddress() const = 0;
  virtual void SetDialingAddress(const SAddressParams& address) = 0;
  virtual void SetDialingName(const std::wstring& name) = 0;
  virtual const SMediaChannelInfoList& GetOrigMediaInfo() const = 0;
  virtual void SetOrigMediaInfo(const SMediaChannelInfoList& list) = 0;
  virtual const SAddressParams& GetCalledAddress() const = 0;
  virtual void SetCalledAddress(const SAddressParams& address) = 0;
  virtual bool GetOverlSending() const = 0;
  virtual void SetOverlSending(bool value) = 0;
  virtual int GetRetryStep() const = 0;
  virtual int SetRetryStep(int value) = 0;
  virtual SResolvedDeviceList& GetRslvdDevs() = 0;
  virtual void SetRslvdDevs(const SResolvedDeviceList& devices) = 0;
  virtual bool GetRslvdIntAndTrunk() const = 0;
  virtual void SetRslvdIntAndTrunk(bool value) = 0;
  virtual SMediaChannelInfo GetRslvdMediaInfo() const = 0;
  virtual void SetRslvdMediaInfo(const SMediaChannelInfo& channel) = 0;
  virtual int GetRslvdUnregUsr() const = 0;
  virtual void SetRslvdUnregUsr(int userId) = 0;
  virtual int GetRslvdGroup() const = 0;
  virtual void SetRslvdGroup(int groupId) = 0;
  virtual const std::vector<int>& GetUnregGrpMembers() const = 0;
  virtual void SetUnregGrpMembers(const std::vector<int>& members) = 0;
  virtual bool GetSuppressNumber() const = 0;
  virtual void SetSuppressNumber(bool value) = 0;
  virtual int GetCallType() const = 0;
  virtual void SetCallType(int value) = 0;
  virtual int GetCallMediaType() const = 0;
  virtual void SetCallMediaType(int value) = 0;
  virtual const std::wstring& GetPubAccPrefix() const = 0;
  virtual void SetPubAccPrefix(const std::wstring& value) = 0;
  virtual const SAddressParams& GetSrvCallingAddr() const = 0;
  virtual void SetSrvCallingAddr(const SAddressParams& address) = 0;
  virtual const SAddressParams& GetSrvDialingAddr() const = 0;
  virtual void SetSrvDialingAddr(const SAddressParams& address) = 0;
  virtual const SAddressParams& GetSrvCalledAddr() const = 0;
  virtual int SetSrvCalledAddr(const SAddressParams& address) = 0;
  virtual const SAddressParams& GetSrvCalledAddrInt() const = 0;
  virtual void SetSrvCalledAddrInt(const SAddressParams& address) = 0;
  virtual const std::wstring& GetAdditionalDigits() const = 0;
  virtual void SetAdditionalDigits(const std::wstring& digits) = 0;
  virtual void AddAdditionalDigits(const std::wstring& digits) = 0;
  virtual int GetGroupCallTimeout() const = 0;
  virtual void SetGroupCallTimeout(int milliseconds) = 0;
  virtual const std::wstring& GetProjectNumber() const = 0;
  virtual void SetProjectNumber(const std::wstring& value) = 0;
  virtual bool IsCallingDeviceTrunk() const = 0;
  virtual bool GetStatusQuery() const = 0;
  virtual void SetStatusQuery(bool value) = 0;
  virtual int GetGrpLoggedInMembers() const = 0;
  virtual void SetGrpLoggedInMembers(int value) = 0;
  virtual bool GetCallerInGroup() const = 0;
  virtual void SetCallerInGroup(bool value) = 0;
  virtual int GetAllowedDeviceTypes() const = 0;
  virtual void SetAllowedDeviceTypes(int kinds) = 0;
  virtual std::wstring Dump() const = 0;

  // Other names under which the call hub knows some of the fields.
  bool MixedEntityTypes() const { return GetRslvdIntAndTrunk(); }
  int NumLoggedInMembers() const { return GetGrpLoggedInMembers(); }
  bool CallerIsMember() const { return GetCallerInGroup(); }
  void SetBusyQuery(bool value) { SetStatusQuery(value); }
};

std::wostream& operator<<(std::wostream& out, const SResolveAddressParams::SResolvedDeviceInfo& info);
std::ostream& operator<<(std::ostream& out, const SResolveAddressParams::SResolvedDeviceInfo& info);
// The record's dump text.
std::wostream& operator<<(std::wostream& out, const SResolveAddressParams& params);
std::ostream& operator<<(std::ostream& out, const SResolveAddressParams& params);

// The gatekeeper: registrar and router behind every protocol layer. Its mutex (in the store) guards
// all of its state. Trace ids are the caller's id for the trace line header. Result codes are
// ResolveResult values unless said otherwise; the reserved operations hold no behaviour.
class SGatekeeper : public Tools::SObject, public Tools::SRefCnt, public virtual Tools::SRefMutexStore {
public:
  // The guard of the gatekeeper's lock: an unlimited wait; with the given trace module at level 4 or
  // more it traces taking and giving back the lock.
  class SWaitAndSignal : public Tools::SWaitAndSignal {
  public:
    SWaitAndSignal(Tools::SRefMutexStore& store, unsigned traceModule, const char* file, int line);
    ~SWaitAndSignal();

  private:
    unsigned traceModule;
  };

  // The counts of logged-in devices and their highest values since start.
  struct SLoginStatistics {
    uint32_t pcClients = 0, phones = 0, h323Clients = 0, conferences = 0, sipClients = 0,
             gateways = 0, links = 0, trunks = 0, reserved1 = 0;
    uint32_t maxPcClients = 0, maxPhones = 0, maxH323Clients = 0, maxConferences = 0,
             maxSipClients = 0, maxGateways = 0, maxLinks = 0, maxTrunks = 0, reserved2 = 0;
    // Distinct users with a logged-in device, and the highest value since start.
    uint32_t loggedInUsers = 0, maxLoggedInUsers = 0;
  };

  SGatekeeper() = default;
  SGatekeeper(const SGatekeeper&) = delete;
  SGatekeeper& operator=(const SGatekeeper&) = delete;
  ~SGatekeeper() override = default;

  virtual int Init() = 0;
  virtual int Shutdown() = 0;
  virtual int ResolveH323Alias(const std::wstring& alias, SDeviceSet* devices, int unused1, int unused2) = 0;
  virtual int ResolveH323Alias(const std::wstring& alias, SDeviceSet* devices, int unused) = 0;
  virtual int Reserved12(int, int, int) { return TclNotImpl; }
  virtual int Reserved13(int, int) { return TclNotImpl; }
  virtual int Reserved14(int, int) { return TclNotImpl; }
  virtual bool Reserved15(int, int) { return false; }
  virtual bool Reserved16(int, int) { return false; }
  virtual int Reserved17() { return TclNotImpl; }
  virtual int Reserved18() { return TclNotImpl; }
  virtual bool Reserved19(int) { return false; }
  virtual int RegisterDevice(int deviceType, Tools::SIpAddress address, SDevice** out, bool cti) = 0;
  virtual int ReleaseDevice(SDevice* device) = 0;
  virtual bool IsUserLoggedIn(int userId, SDevice** out, bool anyDevice) = 0;
  virtual bool IsDevWithIPLoggedIn(int deviceType, const Tools::SIpAddress& address, SDevice** out) = 0;
  virtual int GetDevicesForUser(int userId, SDeviceSet* devices, bool includeCTI) = 0;
  virtual int GetDevicesForEntity(int entityType, int entityId, SDeviceSet* devices, bool includeCTI) = 0;
  virtual int GetDevicesForLocation(int locationId, SDeviceSet* devices) = 0;
  virtual int GetNumIncomplRegs() = 0;
  virtual int AbortSIPReg(const std::wstring& loginId) = 0;
  // What a SIP login of `sipName` from a device of `deviceType` with `userAgent` at `source` would
  // meet, told before anything is registered: RegisterResults::AuthenticationRequired when it must
  // answer a digest challenge first, as the entity set; Success when it needs none (or names a login
  // ID, which only the device's own RegisterSIP resolves); otherwise the refusal it would get (an
  // unknown name, SIP login not allowed, a disabled account), which is written to the event log as a
  // refused login from `source`, as RegisterSIP writes it.
  virtual int CheckSIPLogin(const std::wstring& sipName, int deviceType, const std::wstring& userAgent,
                            const Tools::SIpAddress& source, int& entityType, int& entityId) {
    (void)sipName, (void)deviceType, (void)userAgent, (void)source;
    entityType = entityId = 0;
    return RegisterResults::Success;
  }
  // A fresh record with TraceId `traceId`, or a copy of `source`; one reference for the caller.
  virtual SResolveAddressParams* CreateResolveAddrParams(int traceId, SResolveAddressParams* source,
                                                         const char* file, int line) = 0;
  virtual int ResolveAddress(SResolveAddressParams* params, SBandwidthAllocations* allocations) = 0;
  virtual int Reserved31(int, int) = 0;
  virtual int ChkAndReplLNumAddr(SAddressParams& address) = 0;
  virtual int ChkAndReplLNumStr(std::wstring& number) = 0;
  virtual int Reserved34(int, int, int, int) = 0;
  virtual int CleanAddressStr(std::wstring& number) = 0;
  virtual int Reserved36(int, int) = 0;
  virtual int Reserved37(int, int, int, int) = 0;
  virtual int ConvertToCanonicalForEntity(std::wstring& out, const std::wstring& in, int entityType,
                                          int entityId, unsigned long traceId) = 0;
  virtual int ConvertNumberForEntity(std::wstring& out, const std::wstring& in, int direction,
                                     int entityType, int entityId, unsigned long traceId) = 0;
  virtual int RemoveSpecialPrefixAddr(SAddressParams& address) = 0;
  virtual int RemoveSpecialPrefix(std::wstring& number) = 0;
  virtual int Reserved42(int, int, int, int) = 0;
  virtual int ResAddrInfoMsg(int userId, const std::wstring& userName, const Tools::SIpAddress& address,
                             SDeviceSet* devices) = 0;
  virtual int CutAtX(std::wstring& number) = 0;
  virtual int GetDevicesForAlias(const std::wstring& alias, SDeviceSet* devices, int unused) = 0;
  virtual void Reserved46() = 0;
  virtual int GetLoginStatistics(SLoginStatistics& out) = 0;
  virtual void EnableCalls(int enable) = 0;
  virtual void EnableLogins(int enable) = 0;
  virtual bool LoginsEnabled(int selector) = 0;
  virtual bool CallsEnabled(int selector) = 0;
  virtual void ResetPerfCounter() = 0;
  virtual std::wstring GetDefaultSIPRealm() = 0;
  virtual int GetStatusTargets(int userId, SDeviceSet* targets, SDeviceSet* removedTargets,
                               bool includeTemporary, bool removeTemporary, unsigned long traceId) = 0;
  virtual int Reserved55(int, int, int, int) { return TclNotImpl; }
  virtual int GetIncomingCallSigTargts(SDevice* callingDevice, std::set<int>* calledUserIds,
                                       SDeviceSet* targets, unsigned long traceId) = 0;
  virtual int GetUserStatusFor(int* status, int userId, int askingUserId) = 0;
  virtual int GetUserStatus(int* status, int userId) = 0;
  virtual int RegTempStatusIndReq(SDevice* device, const std::wstring& address, int* userId,
                                  unsigned long traceId) = 0;
  virtual int RegTempStatusIndReq(SDevice* device, int userId, unsigned long traceId) = 0;
  virtual void SetAlertedCallForUserId(int userId, STclCall* call, SDevice* device, bool external,
                                       unsigned long traceId) {}
  virtual void SetActiveCallForUserId(int userId, STclCall* call, SDevice* device, bool originating,
                                      bool external, unsigned long traceId) {}
  virtual void UpdateActiveCallForUserId(int userId, STclCall* call, bool external,
                                         unsigned long traceId) {}
  virtual void RemoveActiveCallForUserId(int userId, STclCall* call, SDevice* device,
                                         bool signalTemporary, unsigned long traceId) {}
  virtual bool HasUserIdAlertedCall(int userId, unsigned long traceId) { return false; }
  virtual bool HasUserIdActiveCalls(int userId, bool* external, unsigned long traceId) { return false; }
  virtual int CreateScrDev(SDevice** out, int userId, unsigned long traceId) = 0;
  // The gatekeeper's mutex itself, without a reference.
  virtual Tools::SRefMutex* GetLock() = 0;
  virtual bool CallLimitExceeded() = 0;
  virtual int ReadMEMDeviceRegEx() = 0;
  virtual int Reserved71(int, int, int, int) { return TclNotImpl; }
  virtual int Reserved72(int, int, int) { return TclNotImpl; }
  virtual int Reserved73(int, int, int, int, int) { return TclNotImpl; }
  virtual int Reserved74(int, int, int, int) { return TclNotImpl; }
  virtual int Reserved75(int, int, int, int) { return TclNotImpl; }
  virtual int Reserved76(int, int, int, int) { return TclNotImpl; }
  virtual int Reserved77(int, int, int, int) { return TclNotImpl; }
  virtual int Reserved78(int, int, int) { return TclNotImpl; }
  virtual int Reserved79(int, int, int, int) { return TclNotImpl; }
  virtual int Reserved80(int, int) { return TclNotImpl; }
  virtual int Reserved81(int, int) { return TclNotImpl; }
  virtual int Reserved82(int, int) { return TclNotImpl; }
  virtual int Reserved83(const void* record) { return TclNotImpl; }
  virtual int Reserved84(int, int) { return TclNotImpl; }

  // Links to other parties that the server keeps for its trunks. `endpoint` creates link devices of
  // `deviceTypes`: the gatekeeper makes one link per enabled trunk whose link type is one of them,
  // registers it and keeps the links in step with the store's trunks.
  virtual int StartLinkDevices(SBaseEndpoint* endpoint, const std::vector<int>& deviceTypes) { return TclNotImpl; }
  // The endpoint's links unregister (their peers' answers are awaited at most `waitMs`) and go.
  virtual int StopLinkDevices(SBaseEndpoint* endpoint, int waitMs) { return TclNotImpl; }
};

// The process's gatekeeper as the protocol endpoints reach it: set by the gatekeeper's start-up group
// when it makes the gatekeeper and cleared before it releases it; null outside that time.
SGatekeeper* ProcessGatekeeper();
void SetProcessGatekeeper(SGatekeeper* gatekeeper);

}  // namespace VkTCL
