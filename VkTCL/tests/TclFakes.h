// Small fakes of the higher layers for the tests of the telephony control layer: a registered device,
// a protocol's leg and endpoint, a PBX hub and a PBX endpoint.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "VkTCL/BaseCall.h"
#include "VkTCL/Device.h"
#include "VkTCL/Endpoint.h"
#include "VkTCL/TclCall.h"
#include "VkTCL/TclCallHub.h"

namespace TclTest {

using namespace VkTCL;

class FakeDevice : public SDevice {
public:
  explicit FakeDevice(int type = DeviceType::SIPClient, Tools::SIpAddress ip = Tools::SIpAddress(0u))
      : type(type), ip(ip) {
    ++live;
  }
  ~FakeDevice() override { --live; }
  static inline std::atomic<int> live{0};  // legs and calls go on the threads that release them

  const Tools::SIpAddress& GetIPAddress() const override { return ip; }
  int GetDeviceType() const override { return type; }
  const std::wstring& GetVersion() const override { return text; }
  int SetVersion(const std::wstring&) override { return 0; }
  void* GetEndpointData() const override { return nullptr; }
  void SetEndpointData(void*) override {}
  const SMediaChannelInfoList& GetSupportedMIList() const override { return media; }
  int SetSupportedMIList(const SMediaChannelInfoList& list) override {
    media = list;
    return 0;
  }
  bool IsCTI() const override { return cti; }
  void SetCTI(bool value) override { cti = value; }
  void SetFaxDevice(bool) override {}
  bool IsFaxDevice() const override { return false; }
  const std::wstring& GetUserAgent() const override { return text; }
  int SetUserAgent(const std::wstring&) override { return 0; }
  bool IsMEMDevice() const override { return mem; }
  bool IsK742() const override { return k742; }
  bool IsMEMCompatible() const override { return false; }
  bool IsMEMCompatibleSIP() const override { return memSip; }
  int RegStatusIndReqForIDs(std::set<int>*, std::vector<SUserStatusPair>*) override { return 2; }
  int DeRegStatIndReq(std::set<int>*) override { return 2; }
  int GetEntity(int& entityType, int& entityId) override {
    if (entityId_ == 0) return 1;
    entityType = entityType_;
    entityId = entityId_;
    return 0;
  }
  int SignalInfoMsg(SBaseInfoMessage*) override {
    ++infoMessages;
    return 0;
  }

  int type;
  Tools::SIpAddress ip;
  std::wstring text;
  SMediaChannelInfoList media;
  bool cti = false, mem = false, memSip = false, k742 = false;
  int entityType_ = 0, entityId_ = 0;
  int infoMessages = 0;
};

// A protocol's leg: records the commands that reach it.
class FakeBaseCall : public SBaseCall {
public:
  explicit FakeBaseCall(SDevice* device, int connectionId = 0) : SBaseCall(device, connectionId) {
    ++live;
  }
  ~FakeBaseCall() override { --live; }
  static inline std::atomic<int> live{0};  // legs and calls go on the threads that release them

  int StartCall(int callId, CallType, SMediaChannelInfoList*) override {
    startedWith = callId;
    return 0;
  }
  int SignalDial(SAddressParams* number) override {
    dialled = number ? number->GetAddress() : L"";
    return 0;
  }
  int SignalDisconnect(CallResult result, bool, unsigned) override {
    disconnectedWith = result;
    return 0;
  }
  int SignalMediaInfo(SMediaChannelInfoList* list, bool) override {
    ++mediaInfos;
    return 0;
  }
  int SignalCallProceeding(SAddressParams*, bool) override { return 0; }
  int SignalTransfer(SBaseCall*) override { return 0; }

  std::wstring dialled;
  int startedWith = -1;
  int disconnectedWith = -1;
  int mediaInfos = 0;
};

// The PBX's leg.
class FakeLeg : public STclCall {
public:
  explicit FakeLeg(SBaseCall* call, int connectionId = 0) : STclCall(call, 0, connectionId) { ++live; }
  ~FakeLeg() override { --live; }
  static inline std::atomic<int> live{0};  // legs and calls go on the threads that release them
};

// A PBX hub that records the requests it receives.
class FakeHub : public STclCallHub {
public:
  explicit FakeHub(STclCall* first) : STclCallHub(first) { ++live; }
  ~FakeHub() override { --live; }
  static inline std::atomic<int> live{0};  // legs and calls go on the threads that release them

  int OnDial(STclCall* call, SAddressParams* number) override {
    lastDialled = number ? number->GetAddress() : L"";
    lastDialledType = number ? number->GetNumType() : -1;
    ++requests;
    return dialAnswer;
  }
  int OnMediaInfo(STclCall*, int, SMediaChannelInfoList*, bool) override {
    ++requests;
    return 0;
  }
  int OnSetOwnAddress(STclCall*, SAddressParams*) override { return ownAddressAnswer; }
  int OnTransfer(STclCall*, STclCall* target, int) override {
    transferTarget = target;
    return 0;
  }
  // A leg that hangs up for good leaves the hub; a late disconnect keeps it.
  int OnDisconnect(STclCall* call, CallResult, bool lateDisconnect, unsigned) override {
    ++requests;
    return lateDisconnect ? 0 : OnRemoveCall(call);
  }

  std::wstring lastDialled;
  int lastDialledType = -1;
  int requests = 0;
  int dialAnswer = 0;
  int ownAddressAnswer = 0;
  STclCall* transferTarget = reinterpret_cast<STclCall*>(1);
};

// A protocol endpoint that creates its legs for outgoing calls.
class FakeProtocolEndpoint : public SBaseEndpoint {
public:
  int InitThread() override {
    ++initThreads;
    return initAnswer;
  }
  int ExitThread() override {
    ++exitThreads;
    return 0;
  }
  int OutgoingCall(SDevice* device, SBaseCall** out, unsigned long) override {
    if (outgoingAnswer != 0) return outgoingAnswer;
    SBaseCall* call = NewCall(device);
    VK_INCREF(call);  // the caller's reference
    *out = call;
    return 0;
  }
  // The leg of an outgoing call; the test layers above make legs of their own kinds.
  virtual SBaseCall* NewCall(SDevice* device) { return new FakeBaseCall(device); }
  int outgoingAnswer = 0;
  int OnForcedUserLogoff(SDevice*, int, int, int) override {
    ++logoffs;
    return logoffAnswer;
  }
  int SignalInfoMessage(SDevice*, SBaseInfoMessage*) override {
    ++infoMessages;
    return 0;
  }
  int OnUserStatusChange(SDevice*, int* status) override {
    lastStatus = status ? status[1] : -1;
    return 0;
  }

  int initThreads = 0;
  int exitThreads = 0;
  int initAnswer = 0;
  int logoffs = 0;
  int logoffAnswer = 0;
  int infoMessages = 0;
  int lastStatus = -1;
};

// A PBX endpoint: every incoming leg gets a control-side leg and a hub of its own.
class FakePbxEndpoint : public STclEndpoint {
public:
  ~FakePbxEndpoint() override {
    for (FakeHub* hub : hubs) VK_DECREF(hub);
  }

  int IncomingCall(SBaseCall* call) override {
    auto* leg = new FakeLeg(call);
    auto* hub = new FakeHub(leg);
    VK_INCREF(hub);
    hubs.push_back(hub);
    return 0;
  }

  std::vector<FakeHub*> hubs;
};

}  // namespace TclTest
