// The PBX endpoint: incoming calls, cancelling, configuration-change and user-status fan-out, the
// choice of the protocol endpoint, and cancelling while hubs go away on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrManager.h"
#include "HubFixture.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXEndpoint.h"
#include "PbxTestClock.h"
#include "config/CDSManager.h"

using namespace PBXCtl;
using PbxTest::Party;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

// A protocol endpoint that records what reaches its devices.
struct RecordingProtocol : TclTest::FakeProtocolEndpoint {
  std::vector<uint32_t> changes;
  std::vector<std::pair<uint32_t, int>> statuses;
  int SignalInfoMessage(VkTCL::SDevice*, VkTCL::SBaseInfoMessage* message) override {
    if (auto* changed = dynamic_cast<VkTCL::SDataChangedInfoMessage*>(message)) changes.push_back(changed->GetChangeId());
    return 0;
  }
  int OnUserStatusChange(VkTCL::SDevice*, int* status) override {
    statuses.emplace_back(static_cast<uint32_t>(status[0]), status[1]);
    return 0;
  }
};

class EndpointTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetPBXServices();
    PBXServices().gatekeeper = &gk;
    endpoint = new SPBXEndpoint();
    endpoint->IncRef(__FILE__, __LINE__);
    SetPBXEndpoint(endpoint);
    endpoint->RegisterBaseEndpoint(VkTCL::DeviceTypes::SIPClient, &sip);
    endpoint->RegisterBaseEndpoint(VkTCL::DeviceTypes::PCClient, &pc);
  }
  void TearDown() override {
    PbxTest::runUntilIdle();
    SetPBXEndpoint(nullptr);
    endpoint->DecRef(__FILE__, __LINE__);
    PbxTest::runUntilIdle();
    for (VkTCL::SDevice* d : gk.entityDevices) VK_DECREF(d);
    for (VkTCL::SDevice* d : gk.targets) VK_DECREF(d);
    ResetPBXServices();
  }
  TclTest::FakeDevice* Device(int type) {
    auto* d = new TclTest::FakeDevice(type);
    VK_INCREF(d);
    return d;
  }

  PbxTest::ListGatekeeper gk;
  RecordingProtocol sip, pc;
  SPBXEndpoint* endpoint = nullptr;
};

// The hub of an incoming call, found through the endpoint's list.
SPBXCallHub* OnlyHub(SPBXEndpoint* endpoint) {
  std::vector<SPBXCallHub*> hubs = endpoint->PinHubs();
  SPBXCallHub* hub = hubs.size() == 1 ? hubs[0] : nullptr;
  for (SPBXCallHub* h : hubs) h->DecRef(__FILE__, __LINE__);
  return hub;
}

TEST_F(EndpointTest, IncomingCallGivesAHubWithItsAllocations) {
  Party a(VkTCL::DeviceTypes::SIPClient, 1, 10);
  {
    Tools::SRefMutexLock lock(*a.leg, __FILE__, __LINE__);
    EXPECT_EQ(endpoint->IncomingCall(a.call), 0);
  }
  SPBXCallHub* hub = OnlyHub(endpoint);
  ASSERT_NE(hub, nullptr);
  EXPECT_NE(hub->bandwidthAllocations, nullptr);
  EXPECT_NE(hub->GetFSM(), nullptr);
  EXPECT_EQ(hub->GetEndpoint(), endpoint);
  hub->Delete();
  EXPECT_EQ(endpoint->HubCount(), 0u);
}

TEST_F(EndpointTest, CancelByCallIdAndByDevice) {
  VkGk::SCDRManagerImpl manager(L"test");
  PBXServices().cdrManager = &manager;
  Party a(VkTCL::DeviceTypes::SIPClient, 1, 10);
  {
    Tools::SRefMutexLock lock(*a.leg, __FILE__, __LINE__);
    ASSERT_EQ(endpoint->IncomingCall(a.call), 0);
  }
  SPBXCallHub* hub = OnlyHub(endpoint);
  ASSERT_NE(hub, nullptr);
  VkGk::SCDR* cdr = nullptr;
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    ASSERT_EQ(hub->InitCDR(&cdr), 0);
  }
  const int callId = static_cast<int>(cdr->GetCallId());
  EXPECT_EQ(endpoint->CancelCall(callId), 0);
  EXPECT_EQ(manager.IsCDRInactive(cdr), 0) << "a live hub's record is left to the hub";
  EXPECT_EQ(endpoint->CancelCall(a.device), 0);
  Party stranger(VkTCL::DeviceTypes::SIPClient, 1, 11);
  EXPECT_EQ(endpoint->CancelCall(stranger.device), 1);
  EXPECT_EQ(endpoint->CancelCall(static_cast<VkTCL::SDevice*>(nullptr)), 1);
  // No hub carries the id: the manager closes its active record of that id, or there is none.
  VkGk::SCDR* orphan = nullptr;
  ASSERT_EQ(manager.CreateCDR(1, 20, &orphan, 0, nullptr), 0);
  EXPECT_EQ(endpoint->CancelCall(static_cast<int>(orphan->GetCallId())), 0);
  EXPECT_EQ(endpoint->CancelCall(99999), 1);
  PBXServices().cdrManager = nullptr;
  EXPECT_EQ(endpoint->CancelCall(99999), 1);
  PBXServices().cdrManager = &manager;
  hub->Delete();
  PbxTest::runUntilIdle();
  PBXServices().cdrManager = nullptr;
}

TEST_F(EndpointTest, ConfigurationChangesReachTheEntitysDevices) {
  gk.entityDevices = {Device(VkTCL::DeviceTypes::SIPClient)};
  gk.locationDevices = gk.entityDevices;
  namespace C = VkTCL::DataChangeIds;
  struct Case {
    const wchar_t* table;
    int kind;       // expected entity kind asked for, -1 for the location path
    uint32_t change;  // 0: nothing sent
  } const cases[] = {
      {L"users#UserData", 1, C::UserBinaryData},
      {L"users#redialitems", 1, C::UserRedialList},
      {L"users#userphonecalls", 1, C::UserPhoneCallList},
      {L"users#userphonecallbackrequests", 1, C::UserPhoneCallList},
      {L"users#phonebook", 1, C::UserPhonebook},
      {L"users#signalrelations", 1, C::UserRelations},
      {L"users#userintrusionnumbers", 1, C::UserRecord},
      {L"users#internalnumbers", 1, C::UserRecord},
      {L"Users", 1, C::UserRecord},
      {L"users#somethingelse", 0, 0},
      {L"port#portbundle", 2, C::TrunkGroupRecord},
      {L"port#routednumbers", 2, C::TrunkGroupRoutingRecords},
      {L"port#portbundlelineoutnumrepls", 2, C::Unnamed1000},
      {L"port", 2, C::TrunkRecord},
      {L"port#other", 0, 0},
      {L"locations", -1, C::Location},
      {L"locations#x", 0, C::Location},  // a subtable goes the entity way with kind 0
      {L"groups", 0, 0},
  };
  for (const Case& c : cases) {
    sip.changes.clear();
    gk.lastKind = gk.lastLocation = -1;
    endpoint->OnDBChanged(0, CDS::PutDBChangeInfo(new CDS::SDBChangeInfo{c.table, 42, false, {}}));
    PbxTest::runUntilIdle();
    const std::vector<uint32_t> expected = c.change ? std::vector<uint32_t>{c.change} : std::vector<uint32_t>{};
    EXPECT_EQ(sip.changes, expected) << Tools::ToNarrowString(c.table);
    if (c.change && c.kind >= 0) {
      EXPECT_EQ(gk.lastKind, c.kind) << Tools::ToNarrowString(c.table);
    }
    if (c.change && c.kind < 0) {
      EXPECT_EQ(gk.lastLocation, 42);
    }
  }
  // Changes come out in the order they went in.
  sip.changes.clear();
  for (const wchar_t* t : {L"users", L"port", L"users#phonebook"})
    endpoint->OnDBChanged(0, CDS::PutDBChangeInfo(new CDS::SDBChangeInfo{t, 1, false, {}}));
  PbxTest::runUntilIdle();
  EXPECT_EQ(sip.changes, (std::vector<uint32_t>{C::UserRecord, C::TrunkRecord, C::UserPhonebook}));
  endpoint->OnDBChanged(0, 0);  // no record: nothing
  endpoint->OnDBChanged(0, 123456);
  PbxTest::runUntilIdle();
  EXPECT_EQ(sip.changes.size(), 3u);
}

TEST_F(EndpointTest, BaseEndpointByTypeAndClientVersion) {
  struct Case {
    int type;
    const wchar_t* version;
    VkTCL::SBaseEndpoint* expected;
  } const cases[] = {
      {VkTCL::DeviceTypes::PCClient, L"Dexor.exe 6.0.0.1; build", &sip},
      {VkTCL::DeviceTypes::PCClient, L"dexor.exe 5.9.9.9;", &pc},
      {VkTCL::DeviceTypes::PCClient, L"dexor.exe 123456789012345678901234567890.0.0.1;", &pc},
      {VkTCL::DeviceTypes::PCClient, L"something else 7.0", &pc},
      {VkTCL::DeviceTypes::SIPClient, L"", &sip},
      {VkTCL::DeviceTypes::Gateway, L"", nullptr},  // nobody registered for it
      {0, L"", nullptr},
      {16, L"", nullptr},
  };
  for (const Case& c : cases) {
    TclTest::FakeDevice* d = Device(c.type);
    d->text = c.version;
    EXPECT_EQ(endpoint->GetBaseEndpoint(d), c.expected) << Tools::ToNarrowString(c.version) << " type " << c.type;
    VK_DECREF(d);
  }
  EXPECT_EQ(endpoint->GetBaseEndpoint(nullptr), nullptr);
}

TEST_F(EndpointTest, UserStatusGoesToTargetsAndRemovedTargetsGetUnavailable) {
  gk.targets = {Device(VkTCL::DeviceTypes::SIPClient)};
  gk.removed = {Device(VkTCL::DeviceTypes::PCClient)};
  EXPECT_EQ(endpoint->UserStatusChanged({7u, VkTCL::UserStatuses::Active}, false, false, nullptr), 0);
  EXPECT_EQ(sip.statuses, (std::vector<std::pair<uint32_t, int>>{{7u, VkTCL::UserStatuses::Active}}));
  EXPECT_EQ(pc.statuses, (std::vector<std::pair<uint32_t, int>>{{7u, VkTCL::UserStatuses::Unavailable}}));
  VK_DECREF(gk.removed[0]);
  gk.removed.clear();
  for (VkTCL::SDevice* d : gk.targets) VK_DECREF(d);
  gk.targets.clear();
  EXPECT_EQ(endpoint->UserStatusChanged({7u, VkTCL::UserStatuses::LoggedOn}, true, false, nullptr), 1);  // no targets
}

TEST_F(EndpointTest, CancellingWhileHubsGoAway) {
  VkGk::SCDRManagerImpl manager(L"test");
  PBXServices().cdrManager = &manager;
  constexpr int kHubs = 40;
  std::vector<std::unique_ptr<Party>> parties;
  std::vector<int> ids;
  for (int i = 0; i < kHubs; ++i) {
    parties.push_back(std::make_unique<Party>(VkTCL::DeviceTypes::SIPClient, 1, 100 + i));
    Tools::SRefMutexLock lock(*parties.back()->leg, __FILE__, __LINE__);
    endpoint->IncomingCall(parties.back()->call);
  }
  for (SPBXCallHub* hub : endpoint->PinHubs()) {
    {
      Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
      VkGk::SCDR* cdr = nullptr;
      if (hub->InitCDR(&cdr) == 0) ids.push_back(static_cast<int>(cdr->GetCallId()));
    }
    hub->DecRef(__FILE__, __LINE__);
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < 20; ++round)
        for (size_t i = t; i < ids.size(); i += 2) endpoint->CancelCall(ids[i]);
    });
  go = true;
  for (SPBXCallHub* hub : endpoint->PinHubs()) {
    hub->Delete();
    hub->DecRef(__FILE__, __LINE__);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(endpoint->HubCount(), 0u);
  PbxTest::runUntilIdle();
  PBXServices().cdrManager = nullptr;
}

}  // namespace
