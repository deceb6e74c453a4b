// Hold and retrieve between two phones: hold music towards the held party, the holder's
// acknowledgement, the 5 s wait for the held party's media, double hold and retrieve.
#include <gtest/gtest.h>

#include "CallFixture.h"
#include "PBXControl/Events.h"
#include "Gatekeeper/Bandwidth.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

constexpr int kConnected = 35, kConnWaitHoldMedia = 45, kOnHold = 46, kActWaitMedia = 48, kOnHoldBoth = 50;

// alice (user 1) has called bob on the trunk, who answered.
class HoldTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    CallFixture::SetUp();
    PBXCtl::SPBXBwLtdCont::AllocateSingleton();  // held calls book location bandwidth
    alice = Phone(1);
    bobPhone = Gateway();  // a trunk destination: no routing script of its own
    h.gk.routes[L"0891234567"] = {VkTCL::ResolveResults::Success, bobPhone, L"0891234567"};
    h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 100; };
    a = Call(alice, L"0891234567");
    PbxTest::advance(100);
    ASSERT_FALSE(h.phones.outgoing.empty()) << capture.Text();
    bob = h.phones.outgoing.back();
    ASSERT_EQ(State(), kConnected);
  }
  void TearDown() override {
    if (a && State() != PBXCtl::kStateDisconnected) {
      a->Disconnect(VkTCL::ResultCallDisconnected);
      PbxTest::runUntilIdle();
      if (State() != PBXCtl::kStateDisconnected) bob->Disconnect(VkTCL::ResultCallDisconnected);
    }
    PbxTest::runUntilIdle();
    EXPECT_EQ(h.EndReport(), "") << capture.Text();
    CallFixture::TearDown();
  }
  void HoldBy(LoggingCall* leg, int musicId = 0) {
    leg->Hold(musicId);
    PbxTest::runUntilIdle();
  }
  VkTCL::SMediaChannelInfo Channel() { return a->media[0]; }

  PbxTest::CountingDevice* bobPhone = nullptr;
  LoggingCall* a = nullptr;
  LoggingCall* bob = nullptr;
};

TEST_F(HoldTest, HeldPartyHearsMusicAndRetrieveReconnectsIt) {
  bob->answerMediaInfoReq = true;
  HoldBy(a);
  EXPECT_TRUE(Has(bob->log, "SignalMediaInfoReq")) << capture.Text();
  EXPECT_EQ(h.services.holdMusic.log, (std::vector<std::string>{"play 0"}));
  EXPECT_TRUE(Has(bob->log, "SignalTonesAvailable"));
  EXPECT_TRUE(Has(a->log, "SignalHoldAck 0"));
  EXPECT_EQ(State(), kOnHold);
  EXPECT_NE(Hub()->holdMusicRecvCall, nullptr);

  bob->answerMediaInfoReq = false;
  VkTCL::SMediaChannelInfo channel = Channel();
  a->Activate(&channel);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kActWaitMedia);
  EXPECT_EQ(h.services.holdMusic.log.back(), "stop");
  EXPECT_TRUE(Has(bob->log, "SignalConnect"));
  bob->MediaInfo(0, &bob->media, false);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kConnected);
  EXPECT_EQ(Hub()->holdMusicRecvCall, nullptr);
  EXPECT_EQ(Hub()->holdMusicId, 0);
}

TEST_F(HoldTest, NoMediaWithinFiveSecondsRefusesTheHold) {
  HoldBy(a);
  EXPECT_EQ(State(), kConnWaitHoldMedia);
  PbxTest::advance(4999);
  EXPECT_FALSE(Has(a->log, "SignalHoldAck 1"));
  PbxTest::advance(1);
  EXPECT_TRUE(Has(a->log, "SignalHoldAck 1"));
  EXPECT_EQ(State(), kConnected);
  EXPECT_TRUE(h.services.holdMusic.log.empty());
}

TEST_F(HoldTest, WithoutAnyHoldMusicTheHoldIsRefusedAtOnce) {
  PBXServices().holdMusic = nullptr;
  HoldBy(a, 9);
  EXPECT_TRUE(Has(a->log, "SignalHoldAck 1"));
  EXPECT_FALSE(Has(bob->log, "SignalMediaInfoReq"));
  EXPECT_EQ(State(), kConnected);
}

TEST_F(HoldTest, HeldPartyHoldingInTurnHoldsBothAndARetrieveGivesItMusic) {
  bob->answerMediaInfoReq = true;
  HoldBy(a);
  ASSERT_EQ(State(), kOnHold);
  HoldBy(bob);
  EXPECT_EQ(State(), kOnHoldBoth);
  EXPECT_TRUE(Has(bob->log, "SignalHoldAck 0"));
  EXPECT_EQ(h.services.holdMusic.log.back(), "stop");
  EXPECT_EQ(Hub()->holdMusicRecvCall, nullptr);

  // alice comes back while bob still holds her: she hears the music now.
  VkTCL::SMediaChannelInfo channel = Channel();
  a->Activate(&channel);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kOnHold);
  EXPECT_EQ(h.services.holdMusic.log.back(), "play 0");
  EXPECT_TRUE(Has(a->log, "SignalConnect"));
}

TEST_F(HoldTest, RetrieveWithAnotherCodecEndsTheCall) {
  bob->answerMediaInfoReq = true;
  HoldBy(a);
  ASSERT_EQ(State(), kOnHold);
  VkTCL::SMediaChannelInfo channel = Channel();
  channel.codec = VkTCL::CodecTypes::G729;
  a->Activate(&channel);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(capture.Contains("Codec mismatch"));
  bool bobReleased = false;
  for (const std::string& line : bob->log) bobReleased = bobReleased || line.rfind("SignalDisconnect", 0) == 0;
  EXPECT_TRUE(bobReleased);
}

}  // namespace
