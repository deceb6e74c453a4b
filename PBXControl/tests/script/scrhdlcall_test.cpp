// The leg that joins a call hub to the secondary hub where a destination's script runs: which of the
// two hubs each signal reaches.
#include <gtest/gtest.h>

#include "ScriptFixture.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/ScrHdlCall.h"

using namespace PBXCtl;
using PbxTest::Party;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

// A hub that records its queued events and the transfers a connect asks of it.
class HubUnderTest : public PbxTest::RecordingHub {
public:
  using RecordingHub::RecordingHub;
  int OnTransferForConTo(VkTCL::STclCall* target) override {
    transfersForConTo.push_back(target);
    return 0;
  }
  std::vector<VkTCL::STclCall*> transfersForConTo;
};

class ScriptLeg : public ::testing::Test {
protected:
  void SetUp() override {
    main = new HubUnderTest(caller.leg, nullptr);
    leg = new SScrHdlCall(main->PeekRefMutex(), caller.device, main, 7);
    VK_INCREF(leg);
    secondary = new HubUnderTest(leg, nullptr);
  }
  void TearDown() override {
    secondary->Delete();
    main->Delete();
    VK_DECREF(leg);
  }

  ScriptTest::FakeManager manager;
  Party caller{VkTCL::DeviceTypes::SIPClient, VkTCL::EntityTypes::Client, 9};
  HubUnderTest* main = nullptr;
  HubUnderTest* secondary = nullptr;
  SScrHdlCall* leg = nullptr;
};

TEST_F(ScriptLeg, DisconnectsOfTheSecondarySideReachTheMainHubUnlessTransferredOrCanceled) {
  struct Case {
    VkTCL::CallResult result;
    bool fromMain;
    std::vector<int> mainEvents;
  } const cases[] = {
      {VkTCL::ResultCallTransferred, false, {}},
      {VkTCL::ResultCallCanceled, false, {}},
      {VkTCL::ResultBusy, true, {}},  // the main hub's own disconnect does not come back
      {VkTCL::ResultBusy, false, {EvDisconnect}},
      {VkTCL::ResultCallDeflected, false, {EvDisconnect}},
  };
  secondary->deflectAddress = L"209";
  for (const Case& c : cases) {
    main->queued.clear();
    secondary->queued.clear();
    leg->SignalDisconnect(c.result, false, 0,
                          c.fromMain ? static_cast<VkTCL::STclCallHub*>(main) : static_cast<VkTCL::STclCallHub*>(secondary));
    EXPECT_EQ(secondary->queued, std::vector<int>{EvDisconnect}) << c.result;
    EXPECT_EQ(main->queued, c.mainEvents) << c.result;
  }
  EXPECT_EQ(main->deflectAddress, L"209");  // the deflection reached the main hub as one
}

TEST_F(ScriptLeg, ConnectWithoutPeerIsATransferForTheConnectTo) {
  EXPECT_EQ(leg->SignalConnect(nullptr, false, false, nullptr), 0);
  EXPECT_EQ(main->transfersForConTo, std::vector<VkTCL::STclCall*>{leg});
  EXPECT_TRUE(main->queued.empty());
}

TEST_F(ScriptLeg, DialAndMediaGoToTheSecondaryHubAnswersToTheMainHub) {
  VkTCL::SAddressParams number(L"202", true);
  leg->SignalDial(&number);
  EXPECT_EQ(secondary->queued, std::vector<int>{EvDial});
  leg->SignalCallProceeding(&number, false);
  EXPECT_EQ(main->queued, std::vector<int>{EvCallProceeding});
  EXPECT_EQ(leg->GetDevice(), caller.device);
}

TEST_F(ScriptLeg, SecondarySideSeesTheScriptThatHandedTheCallOver) {
  SScriptInfo info;
  EXPECT_EQ(leg->GetMainScriptInfo(info), 1);  // no script ran on the main hub
  ASSERT_EQ(main->StartScript(5, L"bob", L"202", L"+4989202"), 0);
  ASSERT_EQ(leg->GetMainScriptInfo(info), 0);
  EXPECT_EQ(info.userName, L"bob");
  EXPECT_EQ(info.calledPublicNumber, L"+4989202");
}

}  // namespace
