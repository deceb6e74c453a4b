// Calls on the wire: SIPp as the phones against the test host (the real endpoint and stack with a
// scripted control side), in real time. Each flow checks the ladder SIPp expects and what the
// control side heard; a raw UDP peer measures the 2xx repeats of a caller that never acknowledges.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "CallHost.h"
#include "SipTestSupport.h"

namespace {

using callhost::Host;
using VkSIP::VkSIPCall;

class Environment : public ::testing::Environment {
public:
  void SetUp() override {
    ThreadTest::PrepareSettingsFolder();
    calltest::SetText("LocalIpAddress", "127.0.0.1", "General");
    process = new ThreadTest::TestProcess();
    Tools::TraceInit();
    calltest::Environment::Capture().Attach();
    Tools::TraceSetModuleLevel(Tools::TraceInfo, VkSIP::VkSIPTraceModule());
  }
  void TearDown() override {
    calltest::Environment::Capture().Detach();
    delete process;
  }
  ThreadTest::TestProcess* process = nullptr;
};

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Environment());

std::string Scenario(const std::string& name) { return std::string(TARVO_TEST_SOURCE_DIR) + "/sipp/" + name; }

// Runs SIPp to the end; its output with "exit=<code>" appended.
std::string Sipp(const std::string& arguments) {
  return siptest::CommandOutput("timeout 60 sipp " + arguments + " -m 1 -nostdin -timeout 30s -trace_err -error_file /dev/stdout 2>&1; echo exit=$?");
}

std::future<std::string> SippAsync(const std::string& arguments) {
  return std::async(std::launch::async, [arguments] { return Sipp(arguments); });
}

// A SIPp phone answering calls at `port`, started in the background.
std::future<std::string> Callee(const std::string& scenario, int port) {
  auto result = SippAsync("-sf " + Scenario(scenario) + " -i 127.0.0.1 -p " + std::to_string(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // until SIPp listens
  return result;
}

std::string Caller(const std::string& scenario, int hostPort, const std::string& number = "201") {
  return Sipp("-sf " + Scenario(scenario) + " -s " + number + " -i 127.0.0.1 -p " + std::to_string(siptest::FreePort()) +
              " 127.0.0.1:" + std::to_string(hostPort));
}

bool Passed(const std::string& output) { return output.find("exit=0") != std::string::npos; }

VkTCL::SMediaChannelInfoList HostOffer() {
  VkTCL::SMediaChannelInfoList offer;
  offer.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(127, 0, 0, 1, 40000), 40001, VkTCL::CodecType::G711u, 20));
  offer.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(127, 0, 0, 1, 40000), 40001, VkTCL::CodecType::G711a, 20));
  return offer;
}

bool Has(const std::vector<std::string>& records, const std::string& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

class CallSipp : public ::testing::Test {
public:
  void SetUp() override {
    if (siptest::CommandOutput("command -v sipp").empty()) GTEST_SKIP() << "sipp is not installed";
  }
  // Waits until the host has no call left.
  bool Idle(Host& host, int ms = 10000) {
    return ThreadTest::WaitUntil([&] { return host.CallCount() == 0; }, ms / 1000 + 1);
  }
};

TEST_F(CallSipp, APhoneCallsTheHostAndGetsOneContactWithoutUserAndOneCodec) {
  Host host(Host::Answer);
  const int port = host.Start();
  ASSERT_NE(port, 0);
  const std::string output = Caller("uac_basic.xml", port);
  EXPECT_TRUE(Passed(output)) << output;
  EXPECT_TRUE(Idle(host));
  const auto records = host.Records();
  EXPECT_TRUE(Has(records, "A Dial 201")) << ::testing::PrintToString(records);
  EXPECT_TRUE(Has(records, "A Disconnect ResultCallDisconnected")) << ::testing::PrintToString(records);
}

TEST_F(CallSipp, TheHostCallsAPhoneThatRingsAnswersAndHangsUp) {
  Host host(Host::Answer);
  ASSERT_NE(host.Start(), 0);
  const int calleePort = siptest::FreePort();
  auto callee = Callee("uas_answer.xml", calleePort);
  ASSERT_NE(host.Call(host.Callee(calleePort), L"201", HostOffer()), nullptr);
  const std::string output = callee.get();
  EXPECT_TRUE(Passed(output)) << output;
  EXPECT_TRUE(host.WaitFor("B Disconnect ResultCallDisconnected"));
  const auto records = host.Records();
  EXPECT_TRUE(Has(records, "B Alerting")) << ::testing::PrintToString(records);
  EXPECT_TRUE(Has(records, "B Connect")) << ::testing::PrintToString(records);
  EXPECT_TRUE(Idle(host));
}

TEST_F(CallSipp, TheCalleesAnswersReachTheControlSide) {
  struct Case {
    std::string scenario, record;
  };
  for (const Case& c : {Case{"uas_busy.xml", "B Disconnect ResultBusy"}, Case{"uas_302.xml", "B Deflect 2000"},
                        Case{"uas_early.xml", "B TonesAvailable"}}) {
    Host host(Host::Answer);
    ASSERT_NE(host.Start(), 0);
    const int calleePort = siptest::FreePort();
    auto callee = Callee(c.scenario, calleePort);
    callhost::ScriptHub* hub = host.Call(host.Callee(calleePort), L"201", HostOffer());
    ASSERT_NE(hub, nullptr);
    EXPECT_TRUE(host.WaitFor(c.record)) << c.scenario << ::testing::PrintToString(host.Records());
    if (c.scenario == "uas_early.xml") {
      EXPECT_TRUE(host.WaitFor("B Connect"));
      hub->Leg()->DisconnectCall();
    }
    const std::string output = callee.get();
    EXPECT_TRUE(Passed(output)) << c.scenario << output;
    EXPECT_TRUE(Idle(host)) << c.scenario;
  }
}

TEST_F(CallSipp, ACancelBeforeTheAnswerIsAnsweredAndReachesTheCalleeWithoutBye) {
  Host host(Host::Bridge);
  // The callee is named before the endpoint's threads run: they read it.
  const int calleePort = siptest::FreePort();
  host.bridgeTo = host.Callee(calleePort);
  ASSERT_NE(host.Start(), 0);
  auto callee = Callee("uas_cancelled.xml", calleePort);
  const std::string output = Caller("uac_cancel.xml", host.port);
  EXPECT_TRUE(Passed(output)) << output;
  const std::string calleeOutput = callee.get();
  EXPECT_TRUE(Passed(calleeOutput)) << calleeOutput;
  EXPECT_TRUE(Idle(host));
  EXPECT_TRUE(Has(host.Records(), "A Disconnect ResultCallDisconnected"));
}

TEST_F(CallSipp, OverlapInvitesTo20Then201Get484Then100) {
  Host host(Host::Answer, 3);
  ASSERT_NE(host.Start(VkTCL::DeviceType::Phone), 0);
  const std::string output = Caller("uac_overlap.xml", host.port);
  EXPECT_TRUE(Passed(output)) << output;
  const auto records = host.Records();
  EXPECT_TRUE(Has(records, "A Dial 20")) << ::testing::PrintToString(records);
  EXPECT_TRUE(Has(records, "A Dial 201")) << ::testing::PrintToString(records);
  EXPECT_TRUE(Idle(host));
}

// Ends `leg` as the control layer does once a transfer has been carried out; drops the reference.
void EndTransferred(VkSIPCall* leg) {
  if (!leg) return;
  leg->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0);
  VK_DECREF(leg);
}

TEST_F(CallSipp, APhoneTransfersBlindAndLearnsTheOutcomeByNotify) {
  Host host(Host::Answer);
  const int port = host.Start();
  ASSERT_NE(port, 0);
  const std::string output = Caller("uac_blind_transfer.xml", port);
  EXPECT_TRUE(Passed(output)) << output;
  const auto records = host.Records();
  EXPECT_TRUE(Has(records, "A Dial 300")) << ::testing::PrintToString(records);
  EXPECT_TRUE(Has(records, "A Transfer")) << ::testing::PrintToString(records);
  // The phone's BYE did not end the call at the control side: the transfer goes on without it.
  EXPECT_FALSE(Has(records, "A Disconnect ResultCallDisconnected")) << ::testing::PrintToString(records);
  EndTransferred(host.LegOf(0));
  EndTransferred(host.LegOf(1));
  EXPECT_TRUE(Idle(host));
}

TEST_F(CallSipp, APhoneJoinsItsTwoCallsByReferWithReplaces) {
  Host host(Host::Answer);
  const int port = host.Start();
  ASSERT_NE(port, 0);
  auto consultation = SippAsync("-sf " + Scenario("uac_consultation.xml") + " -s 202 -i 127.0.0.1 -p " +
                                std::to_string(siptest::FreePort()) + " 127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(ThreadTest::WaitUntil(
      [&] {
        VkSIPCall* leg = host.LegOf(0);
        const bool connected = leg && !leg->GetRemoteTag().empty() && leg->GetCurrentState() == VkSIP::CallState::Connected;
        if (leg) VK_DECREF(leg);
        return connected;
      },
      10));
  VkSIPCall* consulted = host.LegOf(0);
  ASSERT_NE(consulted, nullptr);
  // The Replaces of the consultation dialog as the phone sees it, escaped for the Refer-To URI.
  std::string replaces = consulted->GetCallId() + ";to-tag=" + std::string(consulted->GetLocalTag()) +
                         ";from-tag=" + std::string(consulted->GetRemoteTag());
  std::string escaped;
  for (char c : replaces) escaped += c == '@' ? std::string("%40") : c == ';' ? std::string("%3B")
                                   : c == '=' ? std::string("%3D") : std::string(1, c);
  // In the test program's own home folder.
  const std::string injection = std::string(std::getenv("TARVO_HOME")) + "/replaces.csv";
  {
    std::ofstream out(injection);
    out << "SEQUENTIAL\n" << escaped << ";\n";
  }
  auto transferor = SippAsync("-sf " + Scenario("uac_attended_transfer.xml") + " -s 201 -inf " + injection +
                              " -i 127.0.0.1 -p " + std::to_string(siptest::FreePort()) + " 127.0.0.1:" +
                              std::to_string(port));
  // The control layer joins the calls, ends the transferor with "transferred" and the consultation.
  EXPECT_TRUE(host.WaitFor("A Transfer", 15000)) << ::testing::PrintToString(host.Records());
  EndTransferred(host.LegOf(1));
  const std::string output = transferor.get();
  EXPECT_TRUE(Passed(output)) << output;
  consulted->DisconnectCall();
  VK_DECREF(consulted);
  const std::string consultationOutput = consultation.get();
  EXPECT_TRUE(Passed(consultationOutput)) << consultationOutput;
  EXPECT_TRUE(Idle(host));
}

TEST_F(CallSipp, ACallerThatNeverAcknowledgesGetsTenRepeatsAndTheByeAt35500Ms) {
  Host host(Host::Answer);
  const int port = host.Start();
  ASSERT_NE(port, 0);
  siptest::UdpPeer phone;
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  std::string invite = phone.Request("INVITE", port, "Contact: <sip:100@127.0.0.1:" + std::to_string(phone.port) +
                                                          ">\r\nContent-Type: application/sdp\r\n",
                                     sdp);
  phone.Send(port, invite);
  std::vector<int64_t> repeats;
  int64_t first = -1, bye = -1;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(45) && bye < 0) {
    const std::string message = phone.Receive(1000);
    const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (message.rfind("SIP/2.0 200", 0) == 0) {
      if (first < 0) first = at;
      else repeats.push_back(at - first);
    } else if (message.rfind("BYE ", 0) == 0) {
      bye = at - first;
    }
  }
  ASSERT_GE(first, 0);
  const std::vector<int64_t> expected = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
  ASSERT_EQ(repeats.size(), expected.size()) << ::testing::PrintToString(repeats);
  // The schedule keeps to its due times within 50 ms: checked on the median of the eleven points, so
  // that one send the loaded machine held back does not decide. A delay is never carried into the
  // later points (they would all be late), and no point is off by more than a scheduler's hiccup.
  std::vector<int64_t> errors;
  for (size_t i = 0; i < expected.size(); ++i) errors.push_back(std::abs(repeats[i] - expected[i]));
  errors.push_back(std::abs(bye - 35500));
  const std::vector<int64_t> all = errors;
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LE(errors[errors.size() / 2], 50) << ::testing::PrintToString(repeats) << " BYE " << bye;
  EXPECT_LE(*std::max_element(all.begin(), all.end()), 300) << ::testing::PrintToString(repeats) << " BYE " << bye;
}

}  // namespace

namespace {

// A leg whose last reference goes a moment after its endpoint began to go (a timer that fired, an
// event still running) ends while the endpoint is still there: the endpoint waits for its legs.
TEST_F(CallSipp, ALegReleasedWhileItsEndpointGoesEndsBeforeTheEndpoint) {
  Host host(Host::Answer);
  const int port = host.Start();
  ASSERT_NE(port, 0);
  siptest::UdpPeer phone;
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  phone.Send(port, phone.Request("INVITE", port, "Contact: <sip:100@127.0.0.1:" + std::to_string(phone.port) +
                                                     ">\r\nContent-Type: application/sdp\r\n",
                                 sdp));
  VkSIPCall* leg = nullptr;
  for (int i = 0; i < 500 && leg == nullptr; ++i) {
    leg = host.LegOf(0);
    if (leg == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(leg, nullptr);
  std::thread late([leg] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    VK_DECREF(leg);
  });
  host.Stop();  // under the address sanitizer, a leg ending after its endpoint is a use after free
  late.join();
}

}  // namespace
