// Location bandwidth: counters against the demo store's locations (Headquarters 1 without a limit,
// Branch 2), call allocations, transfers between calls and many threads at once.
#include <thread>

#include "GkFixture.h"
#include "Gatekeeper/Bandwidth.h"
#include "VkTCL/TclCall.h"

namespace gktest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

using PBXCtl::SPBXBandwidthAllocations;
using PBXCtl::SPBXBwLtdCont;

// A call leg whose device is set by the test.
class Leg : public VkTCL::STclCall {
public:
  explicit Leg(VkTCL::SDevice* device) : STclCall(nullptr, 0, 1), device(device) {}
  VkTCL::SDevice* GetDevice() override { return device; }

private:
  VkTCL::SDevice* device;
};

class BandwidthTest : public GkTest {
protected:
  void SetUp() override {
    GkTest::SetUp();
    SPBXBwLtdCont::AllocateSingleton();
    container = SPBXBwLtdCont::Instance();
    ASSERT_NE(container, nullptr);
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, PBXCtl::TraceBandwidth());
    ExecOther("UPDATE Users SET SIPAuthMode = 0;");  // SIP logons without digest
  }
  // The singleton outlives the test: its counters of this test's store go with it.
  void TearDown() override {
    for (int location : {1, 2, 3}) container->ChangeAtDb(location, true);
    GkTest::TearDown();
  }
  void Limit(int location, const char* maximum) {
    ExecOther("UPDATE Locations SET MaxInterlocationCalls = " + std::string(maximum) +
              " WHERE LocationID = " + std::to_string(location) + ";");
  }
  // A user logged on a SIP client.
  SDeviceImpl* User(const wchar_t* name, const char* ip) {
    SDeviceImpl* device = Register(DeviceType::SIPClient, ip);
    int type = 0, id = 0;
    EXPECT_EQ(device->RegisterSIP(name, type, id), 0) << Trace();
    return device;
  }

  SPBXBwLtdCont* container = nullptr;
};

TEST_F(BandwidthTest, ALimitOfTwoRefusesTheThirdUnitAndNoLimitNeverRefuses) {
  Limit(2, "2");
  Limit(3, "0");
  ExecOther("INSERT INTO Locations (LocationID, Name, IsDefault) VALUES (3, 'Lab', 0);");
  StartGk();
  EXPECT_TRUE(container->AllocateBandwidth1(2, 1, this));
  EXPECT_TRUE(container->AllocateBandwidth1(2, 1, this));
  EXPECT_FALSE(container->AllocateBandwidth1(2, 1, this));
  EXPECT_EQ(container->GetAllocated(2), 2u);
  EXPECT_NE(Trace().find("() Max bandwidth at location 'Branch' is 2."), std::string::npos);
  EXPECT_NE(Trace().find("() Bandwidth allocation at location 'Branch' failed: 1 requested, 2 already allocated, 2 max."),
            std::string::npos)
      << Trace();
  // A request that would wrap a 32-bit sum is refused too.
  EXPECT_FALSE(container->AllocateBandwidth1(2, 0xFFFFFFFFu, this));

  for (int location : {1, 3}) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(container->AllocateBandwidth1(location, 1, this)) << location;
    EXPECT_EQ(container->GetAllocated(location), 50u);
  }
  EXPECT_NE(Trace().find("() No bandwidth defined at location 'Headquarters'."), std::string::npos);
  EXPECT_NE(Trace().find("used/max 50/INFINITE at location 'Lab'."), std::string::npos) << "maximum 0 is no limit";
}

TEST_F(BandwidthTest, FreeingMoreThanHeldAndUnknownLocationsGiveClearAnswers) {
  StartGk();
  ASSERT_TRUE(container->AllocateBandwidth1(2, 1, this));
  // At the location: the count is reset and the answer is false.
  EXPECT_FALSE(container->FreeBandwidth(2, 3, this));
  EXPECT_EQ(container->GetAllocated(2), 0u);
  EXPECT_NE(Trace().find("() Trying to free bandwidth 3 where only 1 is allocated at location 'Branch'."),
            std::string::npos);

  // At a call: refused without touching the location.
  auto* call = new SPBXBandwidthAllocations(this);
  VK_INCREF(call);
  ASSERT_TRUE(call->Add(2, 1));
  EXPECT_FALSE(call->Sub(2, 2));
  EXPECT_FALSE(call->Sub(1, 1));
  EXPECT_EQ(container->GetAllocated(2), 1u);
  EXPECT_NE(Trace().find("() Can not free 2 on location 2 as only 1 is allocated."), std::string::npos);
  EXPECT_NE(Trace().find("() No bandwidth allocated on location 1."), std::string::npos);

  // A location the store does not know has no counter: nothing is allocated there.
  EXPECT_EQ(container->Get(99, this), nullptr);
  EXPECT_FALSE(call->Add(99, 1));
  EXPECT_EQ(call->Held(99), 0u);
  EXPECT_NE(Trace().find("() Location 99 not found."), std::string::npos);

  // The last reference returns what the call still holds.
  VK_DECREF(call);
  EXPECT_EQ(container->GetAllocated(2), 0u);
}

TEST_F(BandwidthTest, MissingObjectsAreRefusedWithATraceLine) {
  StartGk();
  EXPECT_EQ(gk->AllocateBandwidth(nullptr, nullptr), VkTCL::ResolveResults::InvalidArg);
  int location = -1;
  EXPECT_FALSE(container->GetLocFromDevice(nullptr, location, this));
  EXPECT_NE(Trace().find("() No device."), std::string::npos);
  // A device that is registered but not logged on has no entity.
  SDeviceImpl* bare = Register(DeviceType::SIPClient, "10.0.0.8");
  EXPECT_FALSE(container->GetLocFromDevice(bare, location, this));
  EXPECT_EQ(location, -1);

  auto* call = new SPBXBandwidthAllocations(this);
  VK_INCREF(call);
  Leg leg(bare);
  EXPECT_FALSE(container->TransferBandwidth(nullptr, call, &leg));
  EXPECT_FALSE(container->TransferBandwidth(call, nullptr, &leg));
  EXPECT_FALSE(container->TransferBandwidth(call, call, nullptr));
  EXPECT_FALSE(container->TransferBandwidth(call, call, &leg)) << "the leg's device has no location";
  container->AdjAllocdBandwidth(nullptr, bare, bare);
  container->FreeBandwidthEx2C(nullptr, &leg, &leg);
  for (const char* line : {"() Alloc container 0x0 (from) invalid.", "() Alloc container 0x0 (to) invalid.",
                           "() Call 0x0 invalid.", "() Call has no location.", "() a_pcAllocations is NULL",
                           "() Allocations object pointer 0x0 invalid."})
    EXPECT_NE(Trace().find(line), std::string::npos) << line;
  VK_DECREF(call);
}

TEST_F(BandwidthTest, DevicesFindTheirLocationsAndATransferMovesOneUnit) {
  StartGk();
  SDeviceImpl* alice = User(L"alice", "10.0.0.1");  // Headquarters
  SDeviceImpl* dave = User(L"dave", "10.0.0.4");    // Branch
  int location = 0;
  ASSERT_TRUE(container->GetLocFromDevice(alice, location, this));
  EXPECT_EQ(location, 1);
  ASSERT_TRUE(container->GetLocFromDevice(dave, location, this));
  EXPECT_EQ(location, 2);

  auto* oldCall = new SPBXBandwidthAllocations(this);
  auto* newCall = new SPBXBandwidthAllocations(this);
  VK_INCREF(oldCall);
  VK_INCREF(newCall);
  ASSERT_TRUE(oldCall->Add(2, 2));
  Leg daveLeg(dave);
  EXPECT_TRUE(container->TransferBandwidth(oldCall, newCall, &daveLeg));
  EXPECT_EQ(oldCall->Held(2), 1u);
  EXPECT_EQ(newCall->Held(2), 1u);
  EXPECT_EQ(container->GetAllocated(2), 2u) << "a transfer leaves the location's count alone";
  EXPECT_TRUE(container->TransferBandwidth(oldCall, newCall, &daveLeg));
  EXPECT_TRUE(container->TransferBandwidth(oldCall, newCall, &daveLeg)) << "nothing left to move is no error";
  EXPECT_EQ(oldCall->Held(2), 0u);
  EXPECT_EQ(newCall->Held(2), 2u);

  // All but two legs dropped: each kept location keeps one unit, the others go back.
  ASSERT_TRUE(newCall->Add(1, 3));
  ExecOther("INSERT INTO Locations (LocationID, Name, IsDefault) VALUES (3, 'Lab', 0);");
  ASSERT_TRUE(newCall->Add(3, 1));
  Leg aliceLeg(alice);
  container->FreeBandwidthEx2C(newCall, &aliceLeg, &daveLeg);
  EXPECT_EQ(newCall->Held(1), 1u);
  EXPECT_EQ(newCall->Held(2), 1u);
  EXPECT_EQ(newCall->Held(3), 0u);
  EXPECT_EQ(container->GetAllocated(3), 0u);

  // The destination became dave before answer: only dave's unit remains, the caller's goes back.
  container->AdjAllocdBandwidth(newCall, alice, dave);
  EXPECT_EQ(newCall->Held(2), 1u);
  EXPECT_EQ(newCall->Held(1), 1u) << "two entries left: both stay";
  newCall->Clear();
  EXPECT_EQ(container->GetAllocated(1), 0u);
  EXPECT_EQ(container->GetAllocated(2), 0u);
  VK_DECREF(oldCall);
  VK_DECREF(newCall);
}

TEST_F(BandwidthTest, AChangedLocationKeepsItsCountAndADeletedOneLosesIt) {
  Limit(2, "1");
  StartGk();
  ASSERT_TRUE(container->AllocateBandwidth1(2, 1, this));
  EXPECT_FALSE(container->AllocateBandwidth1(2, 1, this));
  Limit(2, "3");
  cache->GetLocID(2, true);  // the cache reads the change, as its poller would
  container->ChangeAtDb(2, false);
  EXPECT_EQ(container->GetAllocated(2), 1u);
  EXPECT_TRUE(container->AllocateBandwidth1(2, 1, this));
  EXPECT_NE(Trace().find("() Max bandwidth for location 'Branch' now is 3"), std::string::npos) << Trace();
  container->ChangeAtDb(2, true);
  EXPECT_EQ(container->GetAllocated(2), 0u);
  container->ChangeAtDb(2, false);  // a location without counter gets one
  EXPECT_EQ(container->GetAllocated(2), 0u);
  EXPECT_NE(container->Get(2, this), nullptr);
}

TEST_F(BandwidthTest, SixteenThreadsLeaveEveryCountAtZero) {
  Limit(2, "5");
  StartGk();
  SDeviceImpl* dave = User(L"dave", "10.0.0.4");
  ASSERT_NE(container->Get(1, this), nullptr);
  ASSERT_NE(container->Get(2, this), nullptr);
  Tools::TraceSetModuleLevel(Tools::TraceError, PBXCtl::TraceBandwidth());
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([this, dave, t] {
      Leg leg(dave);
      for (int i = 0; i < 200; ++i) {
        auto* a = new SPBXBandwidthAllocations(this);
        auto* b = new SPBXBandwidthAllocations(this);
        VK_INCREF(a);
        VK_INCREF(b);
        a->Add(1, 1);
        a->Add(2, 1);  // refused while five others hold Branch
        container->TransferBandwidth(a, b, &leg);
        if ((i + t) % 3 == 0) a->Sub(1, 1);
        if ((i + t) % 2 == 0) b->Clear();
        VK_DECREF(a);
        VK_DECREF(b);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(container->GetAllocated(1), 0u);
  EXPECT_EQ(container->GetAllocated(2), 0u);
}

}  // namespace
}  // namespace gktest
