// A routing script plays an announcement stored in the configuration store: the caller hears it in
// the RTP the server itself sends.
#include <gtest/gtest.h>

#include "ServerMediaSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class AnnouncementE2E : public ServerMedia {};

TEST_F(AnnouncementE2E, TheCallerHearsTheStoredToneForItsLength) {
  const fs::path tone = media / "announce.wav";
  ASSERT_TRUE(Make("sox -n -r 8000 -c 1 -b 16 " + tone.string() + " synth 2 sine 1000 vol 0.5"));
  ASSERT_TRUE(PutUserFile("announce.wav", tone, kBob, "Announcements"));
  ASSERT_TRUE(PutUserScript(kBob, "Sub main\n  PBXCall.PlayMessage \"announce.wav\"\n  PBXCall.Disconnect\nEnd Sub\n"));
  StartServer();

  RtpCapture atAlice;
  SippPhone alice(phones, port);
  const int code = alice.Run(Plays(Phone(kAlice), "uac_media.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                                   {{"MEDIA", ""}}));
  ASSERT_EQ(code, 0) << alice.Report() << Trace();

  const std::vector<int16_t> heard = atAlice.DecodedPcmu(media / "heard.ul");
  // 200 ms windows: the tone fills the 2 s once, at 1000 Hz throughout (windows across its start or
  // end are partly silent and still 1000 Hz)
  int toneWindows = 0;
  for (size_t at = 0; at + 1600 <= heard.size(); at += 1600) {
    const std::vector<int16_t> window(heard.begin() + at, heard.begin() + at + 1600);
    if (Rms(window) < 100) continue;
    ++toneWindows;
    EXPECT_NEAR(DominantFrequency(window, 300, 3000), 1000, 20) << "at " << at / 8 << " ms";
  }
  EXPECT_GE(toneWindows, 9) << atAlice.Describe();
  EXPECT_LE(toneWindows, 11) << atAlice.Describe();
  EXPECT_GT(Rms(heard), 3000) << "the tone at half scale";
}

}  // namespace
