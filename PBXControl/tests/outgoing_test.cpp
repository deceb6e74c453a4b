// Placing outgoing legs (second-call rule, mobile-extension devices of group calls, the offered
// channel), the group channel check, active group devices, call notification and disconnecting all
// legs but two.
#include <gtest/gtest.h>

#include "HubFixture.h"
#include "PbxBackends.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXEndpoint.h"
#include "PbxTestClock.h"

using namespace PBXCtl;
using PbxTest::Party;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

struct NotifyGatekeeper : PbxTest::FakeGatekeeper {
  std::vector<VkTCL::SDevice*> notifyTargets;
  int GetIncomingCallSigTargts(VkTCL::SDevice*, std::set<int>*, VkTCL::SDeviceSet* targets, unsigned long) override {
    for (VkTCL::SDevice* d : notifyTargets)
      if (targets->insert(d).second) VK_INCREF(d);
    return 0;
  }
};

class OutgoingTest : public ::testing::Test {
protected:
  void SetUp() override {
    PBXServices().gatekeeper = &gk;
    endpoint = new SPBXEndpoint();
    endpoint->IncRef(__FILE__, __LINE__);
    endpoint->RegisterBaseEndpoint(VkTCL::DeviceTypes::SIPClient, &protocol);
    caller = std::make_unique<Party>(VkTCL::DeviceTypes::SIPClient, 1, 10);
    {
      Tools::SRefMutexLock lock(*caller->leg, __FILE__, __LINE__);
      caller->call->SetMCIList(VkTCL::SMediaChannelInfoList(true, true, false));  // G.711u, G.729
    }
    hub = new PbxTest::RecordingHub(caller->leg, endpoint);
    hub->hubMediaInfo.codec = VkTCL::CodecTypes::G729;
  }
  void TearDown() override {
    hub->Delete();
    PbxTest::runUntilIdle();
    caller.reset();
    for (VkTCL::SDevice* d : devices) VK_DECREF(d);
    endpoint->DecRef(__FILE__, __LINE__);
    PbxTest::runUntilIdle();
    PBXServices().gatekeeper = nullptr;
  }
  TclTest::FakeDevice* Device(int user, bool mem = false, int type = VkTCL::DeviceTypes::SIPClient) {
    auto* d = new TclTest::FakeDevice(type);
    VK_INCREF(d);
    d->entityType_ = 1;
    d->entityId_ = user;
    d->mem = mem;
    d->media = VkTCL::SMediaChannelInfoList(true, true, false);
    devices.push_back(d);
    return d;
  }
  VkTCL::SResolveAddressParams::SResolvedDeviceList Targets(std::initializer_list<VkTCL::SDevice*> list) {
    VkTCL::SResolveAddressParams::SResolvedDeviceList out;
    for (VkTCL::SDevice* d : list) out.emplace_back(d, VkTCL::SAddressParams(L"200", true), false);
    return out;
  }
  int Place(int group, const VkTCL::SResolveAddressParams::SResolvedDeviceList& targets) {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    return hub->InitOutgoingCalls(group ? 0 : 20, 1, group, targets, false, true);
  }

  NotifyGatekeeper gk;
  TclTest::FakeProtocolEndpoint protocol;
  SPBXEndpoint* endpoint = nullptr;
  std::unique_ptr<Party> caller;
  PbxTest::RecordingHub* hub = nullptr;
  std::vector<VkTCL::SDevice*> devices;
  PbxTest::PbxBackends backends;  // the users' "SecondCallEnabled" comes from its store
};


TEST_F(OutgoingTest, RefusalsAnswerTheFirstReason) {
  backends.SetUserField(2, L"SecondCallEnabled", 0);  // bob switched second calls off
  gk.activeCalls.insert({2, nullptr});     // and is busy with another call
  TclTest::FakeDevice* busy = Device(2);
  TclTest::FakeDevice* mobile = Device(3, true);
  EXPECT_EQ(Place(90, Targets({busy, mobile})), VkTCL::ResultBusy);
  EXPECT_EQ(Place(90, Targets({mobile, busy})), VkTCL::ResultUnreachable);
  EXPECT_EQ(Place(90, {}), VkTCL::ResultUnreachable);
  EXPECT_EQ(hub->GetNumCalls(), 1u);
  backends.SetUserField(2, L"SecondCallEnabled", -1);  // unset counts as enabled
  EXPECT_EQ(Place(0, Targets({busy})), VkTCL::ResultSuccess);
}

TEST_F(OutgoingTest, LegsStartWithTheCallsCodecAndGroupDevicesAreKept) {
  TclTest::FakeDevice* a = Device(21);
  TclTest::FakeDevice* b = Device(22);
  EXPECT_EQ(Place(90, Targets({a, b})), VkTCL::ResultSuccess);
  EXPECT_EQ(hub->GetNumCalls(), 3u);
  EXPECT_EQ(hub->activeGroupDevices.size(), 2u);
  for (VkTCL::STclCall* leg : hub->Legs()) {
    auto* pbx = dynamic_cast<SPBXCall*>(leg);
    if (leg == caller->leg) continue;
    EXPECT_EQ(pbx->callType, VkTCL::CallTypes::Group);
    VkTCL::SAddressParams called;
    leg->GetCalledAddress(called);
    EXPECT_EQ(called.GetAddress(), L"200");
  }
  // Without a channel of the call's codec nothing is placed.
  hub->hubMediaInfo.codec = VkTCL::CodecTypes::T38;
  EXPECT_EQ(Place(0, Targets({Device(23)})), VkTCL::ResultFailure);
}

TEST_F(OutgoingTest, GroupChannelCheck) {
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
  hub->resolveParams->SetGrpLoggedInMembers(3);
  hub->resolveParams->SetCallerInGroup(true);
  EXPECT_TRUE(hub->IsChannelAvailable());  // nobody answered yet
  hub->MemberAnswers().busyMembers = {21};
  EXPECT_TRUE(hub->IsChannelAvailable());
  hub->MemberAnswers().rejectedMembers = {22};
  EXPECT_FALSE(hub->IsChannelAvailable());  // 2 is not below 2
  hub->MemberAnswers().rejectedMembers = {21};  // the same member twice counts once
  EXPECT_TRUE(hub->IsChannelAvailable());
  hub->MemberAnswers().rejectedMembers = {22};
  hub->ClearMemberStates(false);  // the busy ones only
  EXPECT_TRUE(hub->IsChannelAvailable());
  EXPECT_EQ(hub->KnownMemberAnswers().rejectedMembers, std::set<int>{22});
  hub->MemberAnswers().busyMembers = {21};
  hub->ClearMemberStates(true);
  EXPECT_TRUE(hub->KnownMemberAnswers().busyMembers.empty());
  EXPECT_TRUE(hub->KnownMemberAnswers().rejectedMembers.empty());
  EXPECT_TRUE(hub->IsChannelAvailable());
  hub->SetResolveParams(nullptr);
  EXPECT_FALSE(hub->IsChannelAvailable());
}

TEST_F(OutgoingTest, BusyQuestionReadsEmptyBeforeItIsAskedAndAfterItIsCleared) {
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
  auto empty = [&] {
    const SPBXCallHub::SMemberAnswers& m = hub->KnownMemberAnswers();
    return m.busyInfoTargets.empty() && m.busyInfoGroup == 0 && m.busyInfoFreeAnswers.empty() &&
           m.busyInfoBusyAnswers.empty();
  };
  EXPECT_TRUE(empty());
  hub->ClearBusyInfo();  // nothing to forget
  TclTest::FakeDevice* busyDevice = Device(21);
  TclTest::FakeDevice* freeDevice = Device(22);
  const int busyRefs = busyDevice->GetRefCount(), freeRefs = freeDevice->GetRefCount();
  SPBXCallHub::SMemberAnswers& m = hub->MemberAnswers();
  m.busyInfoGroup = 7;
  m.rejectedMembers = {23};
  VK_INCREF(busyDevice);
  m.busyInfoBusyAnswers.push_back(busyDevice);
  VK_INCREF(freeDevice);
  m.busyInfoFreeAnswers.push_back(freeDevice);
  m.busyInfoTargets.push_back(new VkTCL::SResolveAddressParams::SResolvedDeviceInfo());
  hub->ClearBusyInfo();  // the answers' references go; the group members' states stay
  EXPECT_TRUE(empty());
  EXPECT_EQ(busyDevice->GetRefCount(), busyRefs);
  EXPECT_EQ(freeDevice->GetRefCount(), freeRefs);
  EXPECT_EQ(hub->KnownMemberAnswers().rejectedMembers, std::set<int>{23});
}

TEST_F(OutgoingTest, BusyDeviceOfAUserWithTwoRingingDevices) {
  backends.SetUserField(2, L"SecondCallEnabled", 1);
  TclTest::FakeDevice* first = Device(2);
  TclTest::FakeDevice* second = Device(2);
  TclTest::FakeDevice* other = Device(3);
  ASSERT_EQ(Place(90, Targets({first, second, other})), VkTCL::ResultSuccess);
  VkTCL::STclCall* firstLeg = nullptr;
  for (VkTCL::STclCall* leg : hub->Legs())
    if (leg->GetDevice() == first) firstLeg = leg;
  ASSERT_NE(firstLeg, nullptr);
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
  EXPECT_EQ(hub->GetNumOfActGCDev(firstLeg, VkTCL::ResultBusy), 3 - 1);
  EXPECT_EQ(hub->GetNumCalls(), 4u);  // the second device goes on ringing
}

TEST_F(OutgoingTest, NotificationSkipsKnownOwnAndIncapableDevices) {
  TclTest::FakeDevice* resolved = Device(21);
  TclTest::FakeDevice* fresh = Device(23);
  TclTest::FakeDevice* noCodec = Device(24);
  noCodec->media = VkTCL::SMediaChannelInfoList(true, false, false);
  VK_INCREF(resolved);
  hub->resolvedDevices.push_back(resolved);
  gk.notifyTargets = {resolved, fresh, noCodec, caller->device};
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
  EXPECT_EQ(hub->InitiateCallNotif(20), 0);
  EXPECT_EQ(hub->notifyDevices, (std::vector<VkTCL::SDevice*>{fresh}));
  EXPECT_EQ(hub->InitiateCallNotif(20), 1);  // already notified
  hub->specialCall = true;
  EXPECT_EQ(hub->InitiateCallNotif(20), 0);
  EXPECT_EQ(hub->notifyDevices.size(), 1u);
}

TEST_F(OutgoingTest, LateDisconnectKeepsTheLegs) {
  ASSERT_EQ(Place(0, Targets({Device(21), Device(22)})), VkTCL::ResultSuccess);
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
  hub->DisconnectAllBut2(caller->leg, nullptr, VkTCL::ResultCallDisconnected, 0, true);
  EXPECT_EQ(hub->GetNumCalls(), 3u);
  hub->DisconnectAllBut2(caller->leg, nullptr, VkTCL::ResultCallDisconnected, 0, false);
  EXPECT_EQ(hub->GetNumCalls(), 1u);
}

}  // namespace
