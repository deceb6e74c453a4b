// A registered device: one terminal, client, gateway, trunk link or script endpoint, with the state of
// its one login (which user or trunk, a pending authentication, its record in the store's table of
// current devices, its call counters and codecs).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Gatekeeper/Consumer.h"
#include "VkTCL/Device.h"
#include "VkTCL/PerfObjects.h"
#include "cds/ConfigStore.h"
#include "config/NumberConverter.h"
#include "velklib/Lock.h"
#include "velklib/SlabPool.h"
#include "velklib/Time.h"

namespace VkGk {

class SGatekeeperImpl;

// Register results (VkTCL::RegisterResult) of a gatekeeper result; results that mean "found" count
// as success, an unknown one as failure.
int ToRegisterResult(int resolveResult);

// It is also the control-side device of a link (SLinkDeviceImpl hears the link's events).
class SDeviceImpl : public VkTCL::STclDevice, public SConsumer<SDeviceImpl*, int>, public SNumberConverter,
                    public Tools::SSlabPooled {
public:
  SDeviceImpl(SGatekeeperImpl* gatekeeper, int deviceType, const Tools::SIpAddress& address,
              unsigned long traceContext);
  ~SDeviceImpl() override;

  // ---- logins ----
  int RegisterUserSID(const std::wstring& sid, const std::wstring& clientUserName,
                      std::vector<std::wstring>& candidateNames, int& userId) override;
  int RegisterUserPIN(const std::wstring& pin, const std::wstring& loginIdentity, int& userId) override;
  int RegisterUserMAC(const std::wstring& mac, int& userId) override;
  int RegisterAlias(const std::wstring& alias, int& entityType, int& entityId) override;
  int RegisterSIP(const std::wstring& sipName, int& entityType, int& entityId) override;
  int AuthUserSID(const std::wstring& sid, const std::wstring& clientUserName,
                  std::vector<std::wstring>& candidateNames, std::wstring& loginId, int& userId) override;
  int AuthSucceeded() override;
  int Release(int entityType, int entityId) override;
  int GetEntity(int& entityType, int& entityId) override;
  int GetPendingAuth(int& entityType, int& entityId) override;
  int ReleaseRegistration() override { return Release(entityType, entityId); }
  int ReRegistered() override;

  // ---- identity and capabilities ----
  const Tools::SIpAddress& GetIPAddress() const override { return address; }
  int GetDeviceType() const override { return deviceType; }
  const std::wstring& GetVersion() const override { return version; }
  int SetVersion(const std::wstring& value) override;
  void* GetEndpointData() const override { return endpointData; }
  void SetEndpointData(void* data) override { endpointData = data; }
  void SetEndpointValue(int value) override { endpointValue = value; }
  int GetEndpointValue() const override { return endpointValue; }
  const VkTCL::SMediaChannelInfoList& GetSupportedMIList() const override;
  int SetSupportedMIList(const VkTCL::SMediaChannelInfoList& list) override;
  // The same, with a list other devices may share (it is never changed, only replaced).
  int SetSupportedMIList(std::shared_ptr<const VkTCL::SMediaChannelInfoList> list);
  bool IsCTI() const override { return cti; }
  void SetCTI(bool value) override { cti = value; }
  std::wstring GetLoginIdentity() const override { return loginIdentity; }
  void SetLoginIdentity(const std::wstring& identity) override { loginIdentity = identity; }
  bool GetLoginTime(Tools::STime& out) const override;
  void SetFaxDevice(bool fax) override { faxDevice = fax; }
  bool IsFaxDevice() const override { return faxDevice; }
  const std::wstring& GetUserAgent() const override { return userAgent; }
  int SetUserAgent(const std::wstring& value) override;
  // The user agent of a mobile extension's line manager.
  static bool IsMEMUserAgent(const std::wstring& value);
  bool IsMEMDevice() const override { return memDevice; }
  bool IsK742() const override { return k742; }
  bool IsMEMCompatible() const override { return memCompatible; }
  bool IsMEMCompatibleSIP() const override { return memCompatibleSip; }

  // ---- channels ----
  int IncrChannelCount(int& newCount, bool inbound, unsigned long traceId) override;
  int DecrChannelCount(int& newCount, bool inbound, unsigned long traceId) override;
  int GetChannelCount(bool inbound) const override { return inbound ? numInbound : numOutbound; }
  int CouldIncrChannelCount(bool inbound, unsigned long traceId);

  // ---- status indications (answered by the gatekeeper) ----
  int RegStatusIndReqRegCont(std::list<SStatusIndReqEntry>* entries) override;
  int RegStatusIndReqForNum(std::vector<std::wstring>* numbers,
                            std::vector<VkTCL::SUserStatusPair>* answer) override;
  int RegStatusIndReqForIDs(std::set<int>* userIds, std::vector<VkTCL::SUserStatusPair>* answer) override;
  int DeRegStatIndReq(std::set<int>* userIds) override;
  int RegTempStatusIndReq(const std::wstring& address, int* userId, unsigned long traceId) override;
  int RegTempStatusIndReq(int userId, unsigned long traceId) override;

  int SignalInfoMsg(VkTCL::SBaseInfoMessage* message) override;
  int ConvertNumber(VkTCL::SAddressParams& out, const VkTCL::SAddressParams& in, int direction,
                    const std::wstring& prefix, unsigned long traceId) override;
  std::wstring GetDescription() const override;

  // ---- added by this class ----
  virtual void SetLoginTime(const Tools::STime& time);
  virtual bool IsRegistered() const { return entityId != 0; }

  // ---- used by the gatekeeper ----
  STrunkPerfObject* GetTrunkPerfObject();
  void SetTrunkPerfObject(STrunkPerfObject* object);
  void SetDeviceGuid(const SConfigStore::CMSGuid& guid) { deviceGuid = guid; }
  const SConfigStore::CMSGuid& GetDeviceGuid() const { return deviceGuid; }
  std::wstring GetRegistrationName() const { return registrationName; }
  void SetRegistrationName(const std::wstring& name) { registrationName = name; }
  void SetMEMCompatibility(bool compatible, bool compatibleSip) {
    memCompatible = compatible;
    memCompatibleSip = compatibleSip;
  }
  SGatekeeperImpl* GetGatekeeper() const { return gatekeeper.load(); }
  void SetDeviceType(int type) { deviceType = type; }
  // The login identity is a PIN (never shown), not a MAC address.
  bool IsPINLogin() const { return pinLogin; }
  void ClearGatekeeper() { gatekeeper.store(nullptr); }
  const std::wstring& GetEntityName() const { return entityName; }
  // The RegSIP takeover of a waiting login: the other device's type, version, CTI flag, endpoint
  // value and codecs.
  void TakeOverFrom(const SDeviceImpl& other);
  // A script device's login, which the registry never sees.
  void SetScriptLogin(int userId, const std::wstring& userName);
  // A device the resolution makes for a caller's own entity (the voicemail target), never registered.
  void SetSpecialLogin(int type, int id, const std::wstring& name) {
    entityType = type;
    entityId = id;
    entityName = name;
  }

  // The default codec list of the logged-on entity.
  VkTCL::SMediaChannelInfoList GenDefMCIL();
  int RegisterEntityData();
  int SigUsrStatChng();

private:
  // The common end of the five login operations: record the login, load the entity's data, signal.
  int CompleteLogin(int type, int id, const char* name, const std::wstring& arguments);
  std::string CounterText(int maxIn, int maxOut, int maxBoth) const;
  // Reads the trunk's limits; false (and all -1) when the store cannot answer.
  bool ReadTrunkLimits(int& maxIn, int& maxOut, int& maxBoth);
  int IncrTrunkPerfCounter();
  int DecrTrunkPerfCounter();
  int ForwardStatusResult(int result) const { return ToRegisterResult(result); }

  std::atomic<SGatekeeperImpl*> gatekeeper;
  int entityType = 0;
  int entityId = 0;
  std::wstring entityName;
  SConfigStore::CMSGuid deviceGuid;
  int deviceType;
  int endpointValue = 0;
  Tools::SIpAddress address;
  void* endpointData = nullptr;
  std::wstring version;
  int numInbound = 0;
  int numOutbound = 0;
  int numBoth = 0;
  Tools::SCriticalSection lock;
  // Null while no list was set.
  std::shared_ptr<const VkTCL::SMediaChannelInfoList> mediaList;
  std::wstring loginIdentity;
  Tools::STime loginTime;
  int pendingEntityId = 0;
  int pendingEntityType = 0;
  std::wstring registrationName;
  SConfigStore::CMChangeInterest changeInterest;
  STrunkPerfObject* trunkPerfObject = nullptr;
  std::wstring userAgent;
  // The flags together (a call's script device is on a slab).
  bool cti = false;
  bool faxDevice = false;
  bool memDevice = false;
  bool memCompatible = true;
  bool memCompatibleSip = false;
  bool k742 = false;
  bool pinLogin = false;
};

}  // namespace VkGk
