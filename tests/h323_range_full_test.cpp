// H.323 phones (tarvo-h323phone) at a server whose RTP port range is used up (its one pair held by
// the test): a hold gets no music, and the held phone hears silence instead of losing the call, its
// keys while held go nowhere harmful, and the retrieve gives both phones each other's media again.
// Keys sent before a call's media is open leave the call whole. Every test's traffic is captured
// and read by tshark: no frame malformed, none with an expert error.
#include <gtest/gtest.h>

#include <unistd.h>

#include "H323PhoneSupport.h"

namespace {

using namespace h323e2e;

// Sockets bound to the range's two ports on every address for the suite's life.
std::vector<int> blockers;

bool Block(int port) {
  const int fd = HoldUdpPort(port);
  if (fd >= 0) blockers.push_back(fd);
  return fd >= 0;
}

class H323RangeFullE2E : public H323ServerTest {
public:
  static void SetUpTestSuite() {
    const int first = FreePortRun(2);
    ASSERT_TRUE(first != 0 && Block(first) && Block(first + 1)) << first;
    StartServer({{"SH323", 4}, {"H323Gk", 4}, {"SrvService", 6}}, {},
                [](Server& s) {
                  const fs::path music = s.home / "music.wav";
                  ASSERT_EQ(RunTool("sox -n -r 8000 -c 1 -b 16 " + music.string() + " synth 10 pinknoise vol 0.4 2>/dev/null"), 0);
                  for (const std::string& arguments : {"put-file music.wav " + music.string() + " --scope Global --category HoldMusic",
                                                       std::string("set-global HoldMusicFile music.wav")})
                    ASSERT_EQ(RunTool(kBin + "/tarvo-cds " + arguments + " >/dev/null"), 0) << arguments;
                },
                {{"RTPFirstPort", first}, {"RTPLastPort", first + 1}});
  }
  static void TearDownTestSuite() {
    H323ServerTest::TearDownTestSuite();
    for (int fd : blockers) ::close(fd);
    blockers.clear();
  }

protected:
  static std::string Stats(H323Phone& phone) {
    const size_t mark = phone.Mark();
    EXPECT_TRUE(phone.Send("stats 1"));
    return phone.WaitFor("stats 1 ", 5, mark);
  }
  // What the phone's call received in `ms`, and from whom last.
  static std::pair<unsigned, std::string> Received(H323Phone& phone, int ms) {
    const unsigned before = StatsValue(Stats(phone), "rx");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const std::string after = Stats(phone);
    return {StatsValue(after, "rx") - before, StatsSender(after)};
  }
  // Both phones' first calls carry each other's RTP (waiting up to 20 s for it: a loaded machine may
  // take seconds to reopen the channels of a retrieved call).
  static void ExpectTalking(H323Phone& a, H323Phone& b) {
    for (const auto& [listener, talker] : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
      std::pair<unsigned, std::string> heard;
      for (int i = 0; i < 40; ++i) {
        heard = Received(*listener, 500);
        if (heard.first > 15 && heard.second.rfind(talker->address + ":", 0) == 0) break;
      }
      EXPECT_GT(heard.first, 15u) << listener->alias << "\n" << Trace();
      EXPECT_EQ(heard.second.rfind(talker->address + ":", 0), 0u) << listener->alias << " hears " << heard.second;
    }
  }
};

struct HoldMode {
  const char* name;
  const char* word;  // of the phone's hold command
  const char* carol;
  const char* dave;
};

class H323RangeFullHolds : public H323RangeFullE2E, public ::testing::WithParamInterface<HoldMode> {};

// carol holds dave: the hold is confirmed, dave hears nothing at all (no music, no carol), his key
// while held changes nothing, and the retrieve brings their media back; the call ends normally.
TEST_P(H323RangeFullHolds, AHeldPhoneHearsSilenceAndIsRetrieved) {
  const HoldMode mode = GetParam();
  Capture({mode.carol, mode.dave});
  auto carol = Registered("carol.h323", mode.carol);
  auto dave = Registered("dave.h323", mode.dave);
  ASSERT_TRUE(carol->Send("call 204 fast"));
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << dave->Events() << Trace();
  ASSERT_FALSE(dave->WaitFor("connected 1").empty()) << dave->Events();
  ExpectTalking(*carol, *dave);

  ASSERT_TRUE(carol->Send(std::string("hold ") + mode.word));
  ASSERT_FALSE(carol->WaitFor("held 1", 5).empty()) << carol->Events() << Trace();
  ASSERT_TRUE(server->WaitForTrace(" held in silence", 10)) << Trace();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // carol's last packets on their way
  EXPECT_LE(Received(*dave, 1000).first, 2u) << "dave is held without music";
  ASSERT_TRUE(dave->Send("dtmf 5"));

  ASSERT_TRUE(carol->Send("retrieve"));
  ASSERT_FALSE(carol->WaitFor("retrieved 1", 5).empty()) << carol->Events() << Trace();
  ExpectTalking(*carol, *dave);

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(dave->WaitFor("released 1 "), "released 1 cause=16") << dave->Events() << Trace();
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);
  EXPECT_EQ(Trace().find("abort call"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, H323RangeFullHolds,
                         ::testing::Values(HoldMode{"RemoteHold", "h450", "127.0.0.151", "127.0.0.152"},
                                           HoldMode{"EmptyCapabilitySet", "tcs", "127.0.0.153", "127.0.0.154"}),
                         [](const ::testing::TestParamInfo<HoldMode>& info) { return info.param.name; });

// carol calls without fast start and sends a key at once, before any channel is open: the call
// connects all the same and both phones talk.
TEST_F(H323RangeFullE2E, AKeyBeforeTheMediaIsOpenLeavesTheCallWhole) {
  Capture({"127.0.0.155", "127.0.0.156"});
  auto carol = Registered("carol.h323", "127.0.0.155");
  auto dave = Registered("dave.h323", "127.0.0.156");
  ASSERT_TRUE(carol->Send("call 204 h245"));
  ASSERT_TRUE(carol->Send("dtmf 7"));
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << dave->Events() << Trace();
  ASSERT_FALSE(dave->WaitFor("connected 1").empty()) << dave->Events();
  ExpectTalking(*carol, *dave);
  ASSERT_TRUE(dave->Send("hangup"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events() << Trace();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);
}

}  // namespace
