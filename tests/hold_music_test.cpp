// A caller holds a connected call: the held phone hears the default hold music from the server's own
// RTP ports, and the resumption gives both phones each other's media again.
#include <gtest/gtest.h>

#include "ServerMediaSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class HoldMusicE2E : public ServerMedia {};

// The server's RTP port range.
constexpr int kFirstServerPort = 51000, kLastServerPort = 51499;

TEST_F(HoldMusicE2E, TheHeldPhoneHearsTheDefaultMusicUntilTheCallerResumes) {
  // The default hold music: a global file of the category "HoldMusic" named by "HoldMusicFile".
  const fs::path musicFile = media / "music.wav";
  ASSERT_TRUE(Make("sox -n -r 8000 -c 1 -b 16 " + musicFile.string() + " synth 12 pinknoise vol 0.4"));
  ASSERT_TRUE(Cds("put-file music.wav " + musicFile.string() + " --scope Global --category HoldMusic"));
  ASSERT_TRUE(Cds("set-global HoldMusicFile music.wav"));
  StartServer();

  SippPhone::SOptions bobPhone = Phone(kBob), alicePhone = Phone(kAlice);
  RtpCapture atAlice, atBob;
  SippPhone bob(phones, port), alice(phones, port);
  bob.Start(Plays(bobPhone, "uas_held.xml", {{"rtpport", std::to_string(atBob.Port())}}));
  const int aliceCode = alice.Run(Plays(alicePhone, "uac_hold.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                                        {{"HOLD_MS", "6000"}}));
  ASSERT_EQ(aliceCode, 0) << alice.Report() << Trace();
  ASSERT_EQ(bob.Wait(), 0) << bob.Report();

  // (a phone's own media port may fall into that range as well)
  const auto fromServer = [&](const RtpCapture::SPacket& p) {
    return p.sourcePort >= kFirstServerPort && p.sourcePort <= kLastServerPort && p.sourcePort != alice.MediaPort() &&
           p.sourcePort != bob.MediaPort();
  };
  const std::vector<RtpCapture::SPacket> music = atBob.Packets(fromServer);
  ASSERT_FALSE(music.empty()) << atBob.Describe() << Trace();
  const auto first = music.front().at;
  EXPECT_GE(atBob.Count([&](const RtpCapture::SPacket& p) { return fromServer(p) && p.at - first <= std::chrono::seconds(5); }), 200)
      << atBob.Describe();

  // What bob heard is the file (repeated, since the player may have wrapped round), aligned anywhere.
  const std::vector<int16_t> heard = atBob.DecodedPcmu(media / "held.ul", fromServer), once = Samples(musicFile);
  std::vector<int16_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  const double correlation = AlignedCorrelation(twice, heard, once.size(), 3 * 8000);
  RecordProperty("correlation", std::to_string(correlation));
  EXPECT_GE(correlation, 0.9);

  // After the music the phones reach each other again.
  const auto last = music.back().at;
  EXPECT_GE(atBob.Count([&](const RtpCapture::SPacket& p) { return p.sourcePort == alice.MediaPort() && p.at > last; }), 50)
      << atBob.Describe();
  EXPECT_GE(atAlice.Count([&](const RtpCapture::SPacket& p) { return p.sourcePort == bob.MediaPort() && p.at > last; }), 50)
      << atAlice.Describe();
}

}  // namespace
