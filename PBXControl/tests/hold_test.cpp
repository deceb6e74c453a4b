// Hold and retrieve between two phones: hold music towards the held party, the holder's
// acknowledgement, the 5 s wait for the held party's media, double hold and retrieve; a phone that
// holds by pausing its media.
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
  // alice's activate stops bob's music and connects him with her channel; his answer ends the hold.
  void RetrieveByAlice() {
    bob->answerMediaInfoReq = false;
    VkTCL::SMediaChannelInfo channel = Channel();
    a->Activate(&channel);
    PbxTest::runUntilIdle();
    EXPECT_EQ(State(), kActWaitMedia);
    EXPECT_EQ(h.services.holdMusic.log.back(), "stop");
    EXPECT_EQ(bob->connectedWith.Compare(channel), 0);
    bob->MediaInfo(0, &bob->media, false);
    PbxTest::runUntilIdle();
    EXPECT_EQ(State(), kConnected);
  }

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

  RetrieveByAlice();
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

// alice's phone pauses its media and asks for media without a codec instead of holding: bob gets the
// music as on a hold, and alice bob's media instead of an acknowledgement; her activate retrieves.
TEST_F(HoldTest, PausedMediaHoldsTheOtherPartyAndIsAnsweredWithItsMedia) {
  bob->answerMediaInfoReq = true;
  VkTCL::SMediaChannelInfo none;
  EXPECT_EQ(a->MediaInfoReq(&none), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kOnHold) << capture.Text();
  EXPECT_EQ(h.services.holdMusic.log, (std::vector<std::string>{"play 0"}));
  EXPECT_TRUE(Has(bob->log, "SignalTonesAvailable"));
  EXPECT_FALSE(Has(a->log, "SignalHoldAck 0"));
  ASSERT_EQ(a->signalledMedia.Size(), 1u);
  VkTCL::SMediaChannelInfo bobs;
  ASSERT_TRUE(bob->media.FindByCodec(Hub()->hubMediaInfo.codec, bobs));
  EXPECT_EQ(a->signalledMedia[0].Compare(bobs), 0);
  RetrieveByAlice();
}

// Holds that change no media (the other party holds already) still answer a paused phone, with its
// peer's media: it waits for that answer to take its retrieve.
TEST_F(HoldTest, APausedPhonesHoldOnAHeldCallIsAnsweredWithItsPeersMedia) {
  bob->answerMediaInfoReq = true;
  HoldBy(a);
  ASSERT_EQ(State(), kOnHold);
  VkTCL::SMediaChannelInfo none;
  struct Step {
    const char* name;
    LoggingCall* pausing;
    LoggingCall* peer;
  };
  for (const Step& step : {Step{"the held party pauses", bob, a}, Step{"both hold, the holder pauses", a, bob}}) {
    SCOPED_TRACE(step.name);
    step.pausing->signalledMedia.Clear();
    EXPECT_EQ(step.pausing->MediaInfoReq(&none), 0);
    PbxTest::runUntilIdle();
    EXPECT_EQ(State(), kOnHoldBoth) << capture.Text();
    VkTCL::SMediaChannelInfo peers;
    ASSERT_TRUE(step.peer->media.FindByCodec(Hub()->hubMediaInfo.codec, peers));
    ASSERT_EQ(step.pausing->signalledMedia.Size(), 1u);
    EXPECT_EQ(step.pausing->signalledMedia[0].Compare(peers), 0);
  }
}

// A paused phone asked for nothing but media: a hold that fails leaves it unanswered, while a
// request that names a codec (a move of the media) is not taken for a hold at all.
TEST_F(HoldTest, APausedPhonesHoldThatFailsGetsNoAnswer) {
  struct Case {
    const char* name;
    bool musicAvailable;
    bool bobAnswers;
    VkTCL::CodecType requested;
    int result;
  };
  // The music stays away once taken away: that case comes last.
  for (const Case& c : {Case{"no media from bob", true, false, VkTCL::CodecTypes::Undefined, 0},
                        Case{"codec named", true, true, VkTCL::CodecTypes::G711u, 2},
                        Case{"no hold music", false, true, VkTCL::CodecTypes::Undefined, 0}}) {
    SCOPED_TRACE(c.name);
    if (!c.musicAvailable) PBXServices().holdMusic = nullptr;
    bob->answerMediaInfoReq = c.bobAnswers;
    const size_t aLog = a->log.size(), bobLog = bob->log.size();
    VkTCL::SMediaChannelInfo request;
    request.codec = c.requested;
    EXPECT_EQ(a->MediaInfoReq(&request), c.result);
    PbxTest::runUntilIdle();
    PbxTest::advance(5000);
    EXPECT_EQ(State(), kConnected) << capture.Text();
    EXPECT_EQ(std::vector<std::string>(a->log.begin() + long(aLog), a->log.end()), std::vector<std::string>{});
    EXPECT_FALSE(Has(bob->log, "SignalTonesAvailable"));
    if (c.requested != VkTCL::CodecTypes::Undefined) {
      EXPECT_EQ(bob->log.size(), bobLog);
    }
  }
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
