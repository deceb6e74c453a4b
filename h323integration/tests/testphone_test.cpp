// The test phone on its own: two phones call each other directly in each mode; the caller's Setup
// names it (its alias on display, its number as the calling number); the call is established both ways, the tone arrives both ways, the RTP counts name the sender, user input
// (signal and alphanumeric) crosses and the hang-up ends both sides with cause 16. Answer modes:
// by hand and busy.
#include "H323TestPhone.h"
#include "H323TestSupport.h"
#include "FreePort.h"
#include "ThreadTestSupport.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using H323IntegrationTest::H323TestPhone;

Tools::SInAddr Loopback(unsigned char host) { return Tools::SInAddr(127, 65, ThreadTest::LoopbackNet(65), host); }

struct CallMode {
  const char* name;
  H323TestPhone::CallMode mode;
};

// The stack carries the phones' media in this program (no pass-through).
class TestPhone : public ::testing::Test {
protected:
  void SetUp() override {
    Tools::TraceInit();
    H323Module* module = CreateH323Module(0);
    ASSERT_EQ(module->mediaPassThrough, 0);
    for (unsigned handle : {module->h225, module->ras, module->h245, module->stack})
      Tools::TraceSetModuleLevel(Tools::TraceDebug3, handle);
    trace.Attach();
  }
  void TearDown() override { trace.Detach(); }

  ThreadTest::TraceCapture trace;
};

class TestPhoneCall : public TestPhone, public ::testing::WithParamInterface<CallMode> {};

std::string Url(const H323TestPhone& phone) {
  return "ip:" + phone.Address().AsString() + ":" + std::to_string(phone.SignallingPort());
}

TEST_P(TestPhoneCall, PhonesReachEachOtherWithMediaAndUserInput) {
  const CallMode mode = GetParam();
  H323TestPhone carol("carol", Loopback(10), 52000);
  H323TestPhone dave("dave", Loopback(11), 52400);
  ASSERT_TRUE(dave.Listen());
  carol.SetNumber("203");
  const int id = carol.Call(Url(dave), mode.mode);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(H323Test::WaitUntil([&] { return carol.HasEvent("connected 1") && dave.HasEvent("connected 1"); }))
      << ::testing::PrintToString(carol.Events()) << ::testing::PrintToString(dave.Events()) << trace.Text();
  EXPECT_EQ(dave.Events().front(), "incoming 1 203");
  if (H323Connection* incoming = dave.Find(1)) {
    EXPECT_EQ(incoming->GetRemoteDisplayName(), "carol (203)");  // the display, then the number
    incoming->DecRef(__FILE__, __LINE__);
  }
  // Half a second of tone each way: the answering phone hears the caller's.
  ASSERT_TRUE(H323Test::WaitUntil([&] {
    return dave.ReceivedSamples().size() >= 4000 && carol.ReceivedSamples().size() >= 4000;
  })) << dave.ReceivedSamples().size() << " " << carol.ReceivedSamples().size();
  for (H323TestPhone* phone : {&carol, &dave}) {
    const std::vector<int16_t> heard = phone->ReceivedSamples();
    EXPECT_GT(H323Test::ToneCorrelation(heard, heard.size() - 800, 800), 0.9) << phone->Alias();
  }
  // The packet counts and the last sender: the other phone's address.
  const H323TestPhone::RtpStats stats = carol.Stats(id);
  EXPECT_GT(stats.received, 20u);
  EXPECT_GT(stats.sent, 20u);
  EXPECT_EQ(stats.lastSender.rfind(dave.Address().AsString() + ":", 0), 0u) << stats.lastSender;

  ASSERT_TRUE(carol.SendDigit(id, '5', false));
  ASSERT_TRUE(carol.SendDigit(id, '7', true));
  EXPECT_TRUE(H323Test::WaitUntil([&] { return dave.HasEvent("dtmf 1 5") && dave.HasEvent("dtmf 1 7"); }));

  ASSERT_TRUE(carol.Hangup(id));
  EXPECT_TRUE(H323Test::WaitUntil([&] { return dave.GetConnectionCount() == 0 && carol.GetConnectionCount() == 0; }));
  EXPECT_TRUE(H323Test::WaitUntil([&] { return dave.HasEvent("released 1 cause=16"); }))
      << ::testing::PrintToString(dave.Events());
  EXPECT_TRUE(H323Test::WaitUntil([&] { return carol.HasEvent("released 1 cause=16"); }))
      << ::testing::PrintToString(carol.Events());
}

std::string ModeName(const ::testing::TestParamInfo<CallMode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Modes, TestPhoneCall,
                         ::testing::Values(CallMode{"FastStart", H323TestPhone::CallMode::FastStart},
                                           CallMode{"TunnelledH245", H323TestPhone::CallMode::Tunnelled},
                                           CallMode{"SeparateH245", H323TestPhone::CallMode::Separate}),
                         ModeName);

// A phone answering by hand rings until told; a busy one refuses with cause 17 and never rings.
TEST_F(TestPhone, ManualAnswerRingsUntilAnsweredAndBusyRefusesWithCause17) {
  H323TestPhone carol("carol", Loopback(20), 52800);
  H323TestPhone dave("dave", Loopback(21), 53200);
  ASSERT_TRUE(dave.Listen());
  dave.answerMode = H323TestPhone::AnswerMode::Manual;
  const int ringing = carol.Call(Url(dave));
  ASSERT_TRUE(H323Test::WaitUntil([&] { return carol.HasEvent("alerting " + std::to_string(ringing)); }))
      << ::testing::PrintToString(carol.Events());
  EXPECT_FALSE(dave.Answer(7));  // no such call
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(carol.HasEvent("connected " + std::to_string(ringing)));
  ASSERT_TRUE(dave.Answer(dave.NewestCall()));
  EXPECT_TRUE(H323Test::WaitUntil([&] { return carol.HasEvent("connected " + std::to_string(ringing)); }));
  EXPECT_FALSE(dave.Answer(dave.NewestCall()));  // already answered
  ASSERT_TRUE(dave.Hangup(dave.NewestCall()));
  ASSERT_TRUE(H323Test::WaitUntil([&] { return carol.HasEvent("released " + std::to_string(ringing) + " cause=16"); }))
      << ::testing::PrintToString(carol.Events());

  dave.answerMode = H323TestPhone::AnswerMode::Busy;
  const int refused = carol.Call(Url(dave));
  ASSERT_TRUE(H323Test::WaitUntil([&] { return carol.HasEvent("released " + std::to_string(refused) + " cause=17"); }))
      << ::testing::PrintToString(carol.Events());
  EXPECT_FALSE(carol.HasEvent("alerting " + std::to_string(refused)));
  const std::vector<std::string> offered = dave.Events();
  EXPECT_EQ(std::count_if(offered.begin(), offered.end(),
                          [](const std::string& line) { return line.rfind("incoming 2 ", 0) == 0; }),
            1)
      << ::testing::PrintToString(offered);
  EXPECT_TRUE(H323Test::WaitUntil([&] { return dave.GetConnectionCount() == 0 && carol.GetConnectionCount() == 0; }));
}

}  // namespace
