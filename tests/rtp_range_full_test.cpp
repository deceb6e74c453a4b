// A server whose RTP port range is used up: its one pair is held by another program. A hold then
// cannot get music, and the call must go on: the held phone hears silence, the caller's resumption
// gives both phones each other's media again. A call to voicemail, which needs ports of its own,
// fails by itself with a clear answer and a record, and leaves a call beside it alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ServerMediaSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

// The packets' longest silence, and when it ended.
struct SGap {
  std::chrono::milliseconds length{0};
  std::chrono::steady_clock::time_point end;
};
SGap LongestGap(const std::vector<RtpCapture::SPacket>& packets) {
  SGap gap;
  for (size_t i = 1; i < packets.size(); ++i) {
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(packets[i].at - packets[i - 1].at);
    if (length > gap.length) gap = {length, packets[i].at};
  }
  return gap;
}

class RtpRangeFullE2E : public ServerMedia {
public:
  void SetUp() override {
    const int first = FreePortRun(2);
    ASSERT_NE(first, 0);
    for (int p : {first, first + 1}) {
      const int fd = HoldUdpPort(p);
      ASSERT_GE(fd, 0) << p;
      blockers.push_back(fd);
    }
    options.emplace_back("RTPFirstPort", first);
    options.emplace_back("RTPLastPort", first + 1);
    ServerMedia::SetUp();
  }
  void TearDown() override {
    ServerMedia::TearDown();
    for (int fd : blockers) ::close(fd);
  }
  // Hold music the server would play if it had a port for it.
  void StartWithHoldMusic() {
    StartServer();
    const fs::path music = media / "music.wav";
    ASSERT_TRUE(Make("sox -n -r 8000 -c 1 -b 16 " + music.string() + " synth 8 pinknoise vol 0.4"));
    ASSERT_TRUE(Cds("put-file music.wav " + music.string() + " --scope Global --category HoldMusic"));
    ASSERT_TRUE(Cds("set-global HoldMusicFile music.wav"));
    ASSERT_TRUE(WaitForTrace("() holdmusic config changed", 30)) << Trace();
  }

  std::vector<int> blockers;
};

// alice holds bob for 3 s and resumes: every re-INVITE is answered 200, bob hears nothing but alice
// (before and after the hold), and after the resumption each phone gets the other's media again.
TEST_F(RtpRangeFullE2E, AHoldWithoutMusicKeepsTheCallAndIsRetrieved) {
  StartWithHoldMusic();
  RtpCapture atAlice, atBob;
  SippPhone bob(phones, port), alice(phones, port);
  bob.Start(Plays(Phone(kBob), "uas_held.xml", {{"rtpport", std::to_string(atBob.Port())}},
                  {{"PT", "0"}, {"RTPMAP", "PCMU/8000"}, {"RING", "1"}}));
  const int aliceCode = alice.Run(Plays(Phone(kAlice), "uac_hold.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                                        {{"HOLD_MS", "3000"}, {"HANGUP_HELD", "0"}, {"PT", "0"}, {"RTPMAP", "PCMU/8000"}}));
  ASSERT_EQ(aliceCode, 0) << alice.Report() << Trace();
  ASSERT_EQ(bob.Wait(), 0) << bob.Report();
  EXPECT_NE(Trace().find(" held in silence"), std::string::npos);
  EXPECT_EQ(Trace().find("abort call"), std::string::npos);

  // Nothing but alice's phone reached bob's port.
  const auto fromAlice = [&](const RtpCapture::SPacket& p) { return p.sourcePort == alice.MediaPort(); };
  EXPECT_EQ(atBob.Count(), atBob.Count(fromAlice)) << atBob.Describe();
  // alice paused her tone for the hold and sent it again after the resumption, which bob heard.
  const SGap held = LongestGap(atBob.Packets(fromAlice));
  EXPECT_GE(held.length, std::chrono::milliseconds(2500)) << atBob.Describe();
  EXPECT_GE(atBob.Count([&](const auto& p) { return fromAlice(p) && p.at >= held.end; }), 50) << atBob.Describe();
  EXPECT_GE(atAlice.Count([&](const auto& p) { return p.sourcePort == bob.MediaPort() && p.at >= held.end; }), 50)
      << atAlice.Describe();
}

// While alice holds bob, a call to erin's voicemail and one to carol's prompt find no port: each is
// refused (500) and recorded, the trace naming the sockets, and alice's call runs on to its
// resumption and its end.
TEST_F(RtpRangeFullE2E, VoicemailAndPromptsWithoutPortsFailAloneAndAreRecorded) {
  const SUser erin{"erin", "", "205"}, carol{"carol", "", "203"};
  PrepareVoicemail(erin, "unused", 1, 5);
  const fs::path prompt = media / "prompt.wav";
  ASSERT_TRUE(Make("sox -n -r 8000 -c 1 -b 16 " + prompt.string() + " synth 0.5 sine 800 vol 0.3"));
  ASSERT_TRUE(PutUserFile("prompt.wav", prompt, carol, "Announcements"));
  ASSERT_TRUE(PutUserScript(carol, "Sub main\n  PBXCall.PlayMessage \"prompt.wav\"\n  PBXCall.Disconnect\nEnd Sub\n"));
  StartWithHoldMusic();
  RtpCapture atAlice, atBob;
  SippPhone bob(phones, port), alice(phones, port);
  bob.Start(Plays(Phone(kBob), "uas_held.xml", {{"rtpport", std::to_string(atBob.Port())}},
                  {{"PT", "0"}, {"RTPMAP", "PCMU/8000"}, {"RING", "1"}}));
  alice.Start(Plays(Phone(kAlice), "uac_hold.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                    {{"HOLD_MS", "8000"}, {"HANGUP_HELD", "0"}, {"PT", "0"}, {"RTPMAP", "PCMU/8000"}}));
  ASSERT_TRUE(WaitForTrace(" held in silence", 15)) << alice.Report() << Trace();

  // erin's voicemail, and carol's routing script, whose first step is a prompt.
  for (const SUser& callee : {erin, carol}) {
    SCOPED_TRACE(callee.name);
    const size_t recordsBefore = servertest::CdrRecords(home).size();
    SippPhone caller(phones, port);
    const int code = caller.Run(Plays(Phone(kAlice, false), "uac_failed.xml", {{"callee", callee.number}, {"rtpport", std::to_string(FreePort())}}));
    EXPECT_EQ(code, 0) << caller.Report() << Trace();
    EXPECT_EQ(Messages(caller.Messages(), "SIP/2.0 500 ").size(), 1u) << caller.Messages();
    std::vector<std::vector<std::string>> records;
    for (int i = 0; i < 100 && (records = servertest::CdrRecords(home)).size() <= recordsBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(records.size(), recordsBefore) << ReadFile(home / "cdr" / "TarvoCDR0.txt");
  }
  EXPECT_NE(Trace().find("() Failed to create RTP sockets for VoxBox"), std::string::npos);

  EXPECT_EQ(alice.Wait(20), 0) << alice.Report() << Trace();
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  const auto fromAlice = [&](const RtpCapture::SPacket& p) { return p.sourcePort == alice.MediaPort(); };
  const SGap held = LongestGap(atBob.Packets(fromAlice));
  EXPECT_GE(atBob.Count([&](const auto& p) { return fromAlice(p) && p.at >= held.end; }), 50) << atBob.Describe();
}

}  // namespace
