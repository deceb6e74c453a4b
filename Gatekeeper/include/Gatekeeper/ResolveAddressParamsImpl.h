// The in/out record of one address resolution. The call hub keeps one per call and hands a copy to
// each resolution, so the record also carries what one resolution of a call leaves for the next: the
// cached trunk-group search and the position reached in it, the position of a sequential group call,
// and whether the called number was taken as one of the server's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VkTCL/Gatekeeper.h"
#include "cds/ConfigStore.h"
#include "velklib/SlabPool.h"

namespace VkGk {

class SGatekeeperImpl;

class SResolveAddressParamsImpl : public VkTCL::SResolveAddressParams, public Tools::SSlabPooled {
public:
  // A fresh record for `gatekeeper` (which runs the project-number check of SetSrvCalledAddr).
  SResolveAddressParamsImpl(SGatekeeperImpl* gatekeeper, int traceId);
  // A copy of every field, both devices and the resolved devices with a reference of their own.
  SResolveAddressParamsImpl(const SResolveAddressParamsImpl& source);
  SResolveAddressParamsImpl& operator=(const SResolveAddressParamsImpl&) = delete;
  ~SResolveAddressParamsImpl() override;

  VkTCL::SDevice* GetCallingDevice() const override { return callingDevice; }
  void SetCallingDevice(VkTCL::SDevice* device) override;
  const VkTCL::SAddressParams& GetCallingAddress() const override { return callingAddress; }
  void SetCallingAddress(const VkTCL::SAddressParams& address) override { callingAddress = address; }
  void SetCallingName(const std::wstring& name) override { callingAddress.SetName(name); }
  VkTCL::SDevice* GetDialingDevice() const override { return dialingDevice; }
  void SetDialingDevice(VkTCL::SDevice* device) override;
  const VkTCL::SAddressParams& GetDialingAddress() const override { return dialingAddress; }
  void SetDialingAddress(const VkTCL::SAddressParams& address) override { dialingAddress = address; }
  void SetDialingName(const std::wstring& name) override { dialingAddress.SetName(name); }
  const VkTCL::SMediaChannelInfoList& GetOrigMediaInfo() const override { return origMediaInfo; }
  void SetOrigMediaInfo(const VkTCL::SMediaChannelInfoList& list) override { origMediaInfo = list; }
  const VkTCL::SAddressParams& GetCalledAddress() const override { return calledAddress; }
  void SetCalledAddress(const VkTCL::SAddressParams& address) override;
  bool GetOverlSending() const override { return overlSending; }
  void SetOverlSending(bool value) override { overlSending = value; }
  int GetRetryStep() const override { return retryStep; }
  int SetRetryStep(int value) override;
  SResolvedDeviceList& GetRslvdDevs() override { return rslvdDevs; }
  void SetRslvdDevs(const SResolvedDeviceList& devices) override { rslvdDevs = devices; }
  bool GetRslvdIntAndTrunk() const override { return rslvdIntAndTrunk; }
  void SetRslvdIntAndTrunk(bool value) override { rslvdIntAndTrunk = value; }
  VkTCL::SMediaChannelInfo GetRslvdMediaInfo() const override { return rslvdMediaInfo; }
  void SetRslvdMediaInfo(const VkTCL::SMediaChannelInfo& channel) override { rslvdMediaInfo = channel; }
  int GetRslvdUnregUsr() const override { return rslvdUnregUsr; }
  void SetRslvdUnregUsr(int userId) override { rslvdUnregUsr = userId; }
  int GetRslvdGroup() const override { return rslvdGroup; }
  void SetRslvdGroup(int groupId) override { rslvdGroup = groupId; }
  const std::vector<int>& GetUnregGrpMembers() const override { return rare ? rare->unregGrpMembers : kNoMembers; }
  void SetUnregGrpMembers(const std::vector<int>& members) override {
    if (rare || !members.empty()) Rare().unregGrpMembers = members;
  }
  bool GetSuppressNumber() const override { return suppressNumber; }
  void SetSuppressNumber(bool value) override { suppressNumber = value; }
  int GetCallType() const override { return callType; }
  void SetCallType(int value) override { callType = value; }
  int GetCallMediaType() const override { return callMediaType; }
  void SetCallMediaType(int value) override { callMediaType = value; }
  const std::wstring& GetPubAccPrefix() const override { return rare ? rare->pubAccPrefix : kNoText; }
  void SetPubAccPrefix(const std::wstring& value) override { SetRare(&SRareParts::pubAccPrefix, value); }
  const VkTCL::SAddressParams& GetSrvCallingAddr() const override { return srvCallingAddr; }
  void SetSrvCallingAddr(const VkTCL::SAddressParams& address) override { srvCallingAddr = address; }
  const VkTCL::SAddressParams& GetSrvDialingAddr() const override { return srvDialingAddr; }
  void SetSrvDialingAddr(const VkTCL::SAddressParams& address) override { srvDialingAddr = address; }
  const VkTCL::SAddressParams& GetSrvCalledAddr() const override { return srvCalledAddr; }
  // Stores a copy without a leading project-number block; the result of that check.
  int SetSrvCalledAddr(const VkTCL::SAddressParams& address) override;
  const VkTCL::SAddressParams& GetSrvCalledAddrInt() const override { return srvCalledAddrInt; }
  void SetSrvCalledAddrInt(const VkTCL::SAddressParams& address) override { srvCalledAddrInt = address; }
  const std::wstring& GetAdditionalDigits() const override { return rare ? rare->additionalDigits : kNoText; }
  void SetAdditionalDigits(const std::wstring& digits) override { SetRare(&SRareParts::additionalDigits, digits); }
  void AddAdditionalDigits(const std::wstring& digits) override {
    if (!digits.empty()) Rare().additionalDigits += digits;
  }
  int GetGroupCallTimeout() const override { return groupCallTimeout; }
  void SetGroupCallTimeout(int milliseconds) override { groupCallTimeout = milliseconds; }
  const std::wstring& GetProjectNumber() const override { return rare ? rare->projectNumber : kNoText; }
  void SetProjectNumber(const std::wstring& value) override { SetRare(&SRareParts::projectNumber, value); }
  bool IsCallingDeviceTrunk() const override;
  bool GetStatusQuery() const override { return statusQuery; }
  void SetStatusQuery(bool value) override { statusQuery = value; }
  int GetGrpLoggedInMembers() const override { return grpLoggedInMembers; }
  void SetGrpLoggedInMembers(int value) override { grpLoggedInMembers = value; }
  bool GetCallerInGroup() const override { return callerInGroup; }
  void SetCallerInGroup(bool value) override { callerInGroup = value; }
  int GetAllowedDeviceTypes() const override { return allowedDeviceTypes; }
  void SetAllowedDeviceTypes(int kinds) override { allowedDeviceTypes = kinds; }
  std::wstring Dump() const override;

  // ---- only in this implementation ----
  virtual int GetTraceId() const { return traceId; }
  virtual void SetTraceId(int value) { traceId = value; }
  virtual const std::wstring& GetCBCPrefix() const { return rare ? rare->cbcPrefix : kNoText; }
  virtual void SetCBCPrefix(const std::wstring& value) { SetRare(&SRareParts::cbcPrefix, value); }
  virtual int GetLCRRateOrder() const { return lcrRateOrder; }
  virtual void SetLCRRateOrder(int value) { lcrRateOrder = value; }
  virtual int GetGrpSeqPos() const { return grpSeqPos; }
  virtual void SetGrpSeqPos(int value) { grpSeqPos = value; }

  // The store entry of the calling or dialing device's login; false without a device, a login or one
  // of that kind. Store exceptions pass to the caller.
  bool GetCallingUserEntry(SConfigStore::STarvoServer::CMUserEntry& out) const;
  bool GetCallingTrunkEntry(SConfigStore::STarvoServer::CMPortEntry& out) const;
  bool GetDialingUserEntry(SConfigStore::STarvoServer::CMUserEntry& out) const;
  bool GetDialingTrunkEntry(SConfigStore::STarvoServer::CMPortEntry& out) const;
  // The calling device's location: the default one without a login, the user's or trunk's otherwise,
  // an empty entry for another kind of login. CallingDevice must be set.
  void GetCallingLocation(SConfigStore::STarvoServer::CMLocationEntry& out) const;
  void AddRslvdDev(VkTCL::SDevice* device, const VkTCL::SAddressParams& address);
  void AddRslvdDevInfo(const SResolvedDeviceInfo& entry) { rslvdDevs.push_back(entry); }
  void ClearRslvdDevs() { rslvdDevs.clear(); }
  bool IsEmergencyCall() const { return emergencyCall; }
  void SetEmergencyCall(bool value) { emergencyCall = value; }
  bool IsCalledAddrOwn() const { return calledAddrOwn; }
  void SetCalledAddrOwn(bool value) { calledAddrOwn = value; }

  // The trunk-group search of the called number and where its walk stopped; the resolution reads
  // and writes them directly.
  SConfigStore::STarvoServer::CMMatchingRoutedNumberPrimaryCollection RoutingRecords;
  int RRIdx = -1;
  int RRRetryStep = 0;

private:
  // What only some resolutions set (group members of unregistered users, prefixes, digits after
  // a special number, a project number): made when first set to something, so that the records a
  // call keeps for its length do not carry them empty.
  struct SRareParts {
    std::vector<int> unregGrpMembers;
    std::wstring pubAccPrefix;
    std::wstring additionalDigits;
    std::wstring cbcPrefix;
    std::wstring projectNumber;
  };
  static const std::wstring kNoText;
  static const std::vector<int> kNoMembers;
  SRareParts& Rare() {
    if (!rare) rare = std::make_unique<SRareParts>();
    return *rare;
  }
  void SetRare(std::wstring SRareParts::*field, const std::wstring& value) {
    if (rare || !value.empty()) Rare().*field = value;
  }

  SGatekeeperImpl* gatekeeper;
  VkTCL::SDevice* callingDevice = nullptr;
  VkTCL::SAddressParams callingAddress;
  VkTCL::SDevice* dialingDevice = nullptr;
  VkTCL::SAddressParams dialingAddress;
  VkTCL::SAddressParams calledAddress;
  VkTCL::SMediaChannelInfoList origMediaInfo;
  int retryStep = 0;
  int callType = 0;
  int callMediaType = 0;
  int rslvdUnregUsr = 0;
  SResolvedDeviceList rslvdDevs;
  VkTCL::SMediaChannelInfo rslvdMediaInfo;
  VkTCL::SAddressParams srvCallingAddr;
  VkTCL::SAddressParams srvDialingAddr;
  VkTCL::SAddressParams srvCalledAddr;
  VkTCL::SAddressParams srvCalledAddrInt;
  std::unique_ptr<SRareParts> rare;
  // The numbers, then the flags: a call keeps two of these records on a slab for its length.
  int lcrRateOrder = 0;
  int groupCallTimeout = 0;
  int grpLoggedInMembers = -1;
  int allowedDeviceTypes = -1;
  int traceId;
  int rslvdGroup = 0;
  int grpSeqPos = 0;
  bool overlSending = false;
  bool rslvdIntAndTrunk = false;
  bool suppressNumber = false;
  bool emergencyCall = false;
  bool statusQuery = false;
  bool callerInGroup = false;
  bool calledAddrOwn = false;
};

}  // namespace VkGk
