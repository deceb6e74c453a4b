// Calls between two H.323 phones (tarvo-h323phone) registered at the running server, through the demo
// routing script, with fast start, tunnelled H.245 and H.245 on its own connection: admission, ringing,
// answer, RTP both ways between the phones (the server not in the media path), user input both ways and
// the hang-up ending both legs; an unknown number and a busy phone are refused with their causes.
// Every test's traffic is captured and read by tshark: no frame malformed, none with an expert error.
#include <gtest/gtest.h>

#include <algorithm>

#include "H323PhoneSupport.h"

namespace {

using namespace h323e2e;

struct Mode {
  const char* name;
  const char* word;  // of the phone's call command
  const char* carol;
  const char* dave;
};

class H323CallsE2E : public H323ServerTest {
public:
  static void SetUpTestSuite() { StartServer({{"SH323", 4}, {"H323Gk", 4}, {"SrvScript", 4}}); }

protected:
  // A phone registered.
  static std::unique_ptr<H323Phone> Registered(const std::string& alias, const std::string& ip,
                                               const std::vector<std::string>& extra = {}) {
    auto phone = Phone(alias, ip, extra);
    EXPECT_FALSE(phone->WaitFor("registered ").empty()) << phone->Events() << Trace();
    return phone;
  }
  // The number after "key=" in a stats line.
  static unsigned Stat(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? 0 : unsigned(std::strtoul(line.c_str() + at + key.size() + 2, nullptr, 10));
  }
  static std::string From(const std::string& line) {
    const size_t at = line.find(" from=");
    return at == std::string::npos ? std::string() : line.substr(at + 6);
  }
};

class H323CallModes : public H323CallsE2E, public ::testing::WithParamInterface<Mode> {};

TEST_P(H323CallModes, CarolCallsDaveMediaFlowsBetweenThePhonesDigitsCrossAndTheHangupEndsBoth) {
  const Mode mode = GetParam();
  Capture({mode.carol, mode.dave});
  auto carol = Registered("carol.h323", mode.carol);
  auto dave = Registered("dave.h323", mode.dave);
  ASSERT_TRUE(carol->Send(std::string("call 204 ") + mode.word));
  const std::string incoming = dave->WaitFor("incoming ");
  ASSERT_FALSE(incoming.empty()) << dave->Events() << carol->Events() << Trace();
  EXPECT_NE(incoming.find("203"), std::string::npos) << incoming;
  EXPECT_FALSE(carol->WaitFor("alerting 1").empty()) << carol->Events();
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << Trace();
  ASSERT_FALSE(dave->WaitFor("connected 1").empty()) << dave->Events();

  // A second of tone: each phone counts the other's packets, sent from the other's address.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto [phone, other] : {std::pair{carol.get(), dave.get()}, std::pair{dave.get(), carol.get()}}) {
    const size_t mark = phone->Mark();
    ASSERT_TRUE(phone->Send("stats"));
    const std::string stats = phone->WaitFor("stats 1 ", 5, mark);
    EXPECT_GT(Stat(stats, "rx"), 25u) << phone->alias << ": " << stats;
    EXPECT_GT(Stat(stats, "tx"), 25u) << phone->alias << ": " << stats;
    EXPECT_EQ(From(stats).rfind(other->address + ":", 0), 0u) << phone->alias << ": " << stats;
  }

  ASSERT_TRUE(carol->Send("dtmf 5"));
  EXPECT_EQ(dave->WaitFor("dtmf 1 "), "dtmf 1 5") << dave->Events();
  ASSERT_TRUE(dave->Send("dtmf-text 7"));
  EXPECT_EQ(carol->WaitFor("dtmf 1 "), "dtmf 1 7") << carol->Events();

  ASSERT_TRUE(dave->Send("hangup"));
  EXPECT_EQ(dave->WaitFor("released 1 "), "released 1 cause=16") << dave->Events();
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);

  // Admission asked and confirmed on both sides, disengagement after the call.
  const std::string kinds = Fields("h225.RasMessage", "-e h225.RasMessage");
  for (const char* kind : {"9\n", "10\n", "15\n", "16\n"})  // ARQ, ACF, DRQ, DCF
    EXPECT_GE(Count(kinds, kind), 2u) << kind << " in\n" << kinds;
}

// Without fast start from the caller the callee's leg is answered before the caller's media is known:
// the callee's channels are moved to it afterwards.
INSTANTIATE_TEST_SUITE_P(Modes, H323CallModes,
                         ::testing::Values(Mode{"FastStart", "fast", "127.0.0.31", "127.0.0.32"},
                                           Mode{"TunnelledH245", "tunnel", "127.0.0.33", "127.0.0.34"},
                                           Mode{"SeparateH245", "h245", "127.0.0.35", "127.0.0.36"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

TEST_F(H323CallsE2E, AnUnknownNumberGivesCause1AndABusyPhoneCause17) {
  Capture({"127.0.0.37", "127.0.0.38"});
  auto carol = Registered("carol.h323", "127.0.0.37");
  auto dave = Registered("dave.h323", "127.0.0.38", {"--answer", "busy"});
  ASSERT_TRUE(carol->Send("call 299"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=1") << carol->Events() << Trace();
  ASSERT_TRUE(carol->Send("call 204"));
  EXPECT_FALSE(dave->WaitFor("incoming 1 ").empty()) << dave->Events();
  EXPECT_EQ(carol->WaitFor("released 2 "), "released 2 cause=17") << carol->Events() << Trace();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);
}

}  // namespace
