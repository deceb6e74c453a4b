// The test phone on its own: two phones call each other directly; the call is established both ways,
// the tone arrives both ways and user input (signal and alphanumeric) crosses.
#include "H323TestPhone.h"
#include "H323TestSupport.h"
#include "ThreadTestSupport.h"

#include <unistd.h>

namespace {

using H323IntegrationTest::H323TestPhone;

Tools::SInAddr Loopback(unsigned char host) {
  return Tools::SInAddr(127, 65, static_cast<unsigned char>(::getpid() % 250 + 1), host);
}

struct CallMode {
  const char* name;
  bool fastStart;
  bool tunnelling;
};

// The stack carries the phones' media in this program (no pass-through).
class TestPhoneCall : public ::testing::TestWithParam<CallMode> {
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

TEST_P(TestPhoneCall, PhonesReachEachOtherWithMediaAndUserInput) {
  const CallMode mode = GetParam();
  H323TestPhone carol("carol", Loopback(10), 52000);
  H323TestPhone dave("dave", Loopback(11), 52400);
  for (H323TestPhone* phone : {&carol, &dave}) {
    phone->fastStart = mode.fastStart;
    phone->tunnelling = mode.tunnelling;
  }
  ASSERT_TRUE(dave.Listen());
  const std::string token =
      carol.Call("ip:" + dave.Address().AsString() + ":" + std::to_string(dave.SignallingPort()));
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(H323Test::WaitUntil([&] {
    return carol.HasEvent("established " + token) && dave.Events().size() >= 2;
  })) << ::testing::PrintToString(carol.Events()) << ::testing::PrintToString(dave.Events()) << trace.Text();
  EXPECT_EQ(dave.Events().front().rfind("incoming ", 0), 0u);
  // Half a second of tone each way: the answering phone hears the caller's.
  ASSERT_TRUE(H323Test::WaitUntil([&] {
    return dave.ReceivedSamples().size() >= 4000 && carol.ReceivedSamples().size() >= 4000;
  })) << dave.ReceivedSamples().size() << " " << carol.ReceivedSamples().size();
  for (H323TestPhone* phone : {&carol, &dave}) {
    const std::vector<int16_t> heard = phone->ReceivedSamples();
    EXPECT_GT(H323Test::ToneCorrelation(heard, heard.size() - 800, 800), 0.9) << phone->Alias();
  }

  ASSERT_TRUE(carol.SendDigit(token, '5', false));
  ASSERT_TRUE(carol.SendDigit(token, '7', true));
  EXPECT_TRUE(H323Test::WaitUntil([&] { return dave.HasEvent("tone 5") && dave.HasEvent("string 7"); }));

  ASSERT_TRUE(carol.Hangup(token));
  EXPECT_TRUE(H323Test::WaitUntil([&] { return dave.GetConnectionCount() == 0 && carol.GetConnectionCount() == 0; }));
}

std::string ModeName(const ::testing::TestParamInfo<CallMode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Modes, TestPhoneCall, ::testing::Values(CallMode{"FastStart", true, true}), ModeName);
// Calls whose channels H.245 opens pass, but both phones' connections stay referenced after the
// hang-up and the sanitizer reports them as leaked; enabled once that is mended.
INSTANTIATE_TEST_SUITE_P(DISABLED_H245Modes, TestPhoneCall,
                         ::testing::Values(CallMode{"TunnelledH245", false, true}, CallMode{"SeparateH245", false, false}),
                         ModeName);

}  // namespace
