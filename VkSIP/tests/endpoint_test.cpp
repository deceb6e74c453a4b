// The SIP endpoint in-process on 127.0.0.1: its settings, the receive thread's dispatch through a
// recording double of the routing operations, the answers it gives itself, sending, the local CSeq,
// the receiver's restart after a fault and the clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "SipTestSupport.h"
#include "VkSIP/VkSIPReceiver.h"
#include "VkSIP/VkSIPResipLogger.h"
#include "sipstack/Helper.h"
#include "sipstack/Log.h"

namespace {

using namespace siptest;
using VkSIP::VkSIPEndpoint;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class EndpointTest : public ::testing::Test {
protected:
  void SetUp() override {
    ClearOptions();
    Trace().Clear();
  }
  void TearDown() override {
    endpoint.CleanUp();
    ClearOptions();
  }
  // Sends a request and returns the answer ("" when none came).
  std::string Ask(const std::string& request, int ms = 3000) {
    peer.Send(port, request);
    return peer.Receive(ms);
  }

  RecordingEndpoint endpoint;
  UdpPeer peer;
  int port = 0;
};

TEST_F(EndpointTest, SettingsAreReadAsTheirRulesSay) {
  struct Case {
    const char* name;
    uint32_t value;
    std::function<bool(const VkSIPEndpoint&)> check;
  };
  const Case cases[] = {
      {"SIPMaxPercentThreadPoolUsageRegister", 150, [](auto& e) { return e.GetMaxPercentReg() == -1; }},
      {"SIPMaxPercentThreadPoolUsageRegister", 100, [](auto& e) { return e.GetMaxPercentReg() == 100; }},
      {"SIPMaxPercentThreadPoolUsageInvite", 0xFFFFFFFFu, [](auto& e) { return e.GetMaxPercentInv() == -1; }},
      {"SIPDummyPort", 70000, [](auto& e) { return e.GetSipDummyPort() == 1234; }},
      {"SIPDummyPort", 4000, [](auto& e) { return e.GetSipDummyPort() == 4000; }},
      {"SIPSessionTimerIntervalSeconds", 0, [](auto& e) { return e.GetSessionInterval() == 0 && e.GetSupportedToken().value().empty(); }},
      {"SIPSessionTimerIntervalSeconds", 1800, [](auto& e) { return e.GetSessionInterval() == 1800 && e.GetSupportedToken().value() == "timer"; }},
      {"SIPMinSessionTimerIntervalSeconds", 0, [](auto& e) { return e.GetMinSessionInterval() == 90; }},
      {"SIPNonStandardSessionTimerIntervalSeconds", 0xFFFFFFFFu, [](auto& e) { return e.GetNonStdSessionInterval() == 0; }},
      {"SIPUseT38StreamSwitch", 0, [](auto& e) { return !e.UseT38StreamSwitch(); }},
      {"SIPUseNonInvite100Trying", 0, [](auto& e) { return !e.UseNonInvite100Trying(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
    ClearOptions();
    SetNumber(c.name, c.value);
    RecordingEndpoint e;
    VkTCL::SBaseEndpoint::SInitialiseParam param;
    param.serviceType = 1;
    ASSERT_TRUE(e.Initialise(&param));  // listener port 0, no socket: no transports
    EXPECT_TRUE(c.check(e));
    e.CleanUp();
  }
}

TEST_F(EndpointTest, TextSettingsAndParameterRules) {
  struct Case {
    std::string proxy;
    bool flag;
    std::string host;
    int port;
  };
  const Case proxies[] = {{"10.0.0.1:5070", true, "10.0.0.1", 5070},
                          {"10.0.0.1", true, "10.0.0.1", 0},
                          {":", false, "", 0},
                          {"host:abc", true, "host", 0}};
  for (const Case& c : proxies) {
    SCOPED_TRACE(c.proxy);
    ClearOptions();
    SetText("SipOutboundProxy", c.proxy);
    SetText("SIPDtmfTxMode", "oFf");
    RecordingEndpoint e;
    VkTCL::SBaseEndpoint::SInitialiseParam param;
    param.serviceType = 3;
    param.registerExpiry = 0xFFFFFFFFu;
    ASSERT_TRUE(e.Initialise(&param));
    EXPECT_EQ(e.HasOutboundProxy(), c.flag);
    if (c.flag) {
      EXPECT_EQ(e.GetOutboundProxy().host(), c.host);
      EXPECT_EQ(e.GetOutboundProxy().port(), c.port);
    }
    EXPECT_EQ(e.GetDtmfTxMode(), 0);
    EXPECT_EQ(e.GetRegisterExpires(), 120u);
    // A link manager has the plain Allow value and no load limits.
    EXPECT_EQ(e.GetAllowToken().value(), "INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, INFO, SUBSCRIBE, UPDATE");
    EXPECT_EQ(e.GetMaxPercentReg(), -1);
    e.CleanUp();
  }
  RecordingEndpoint server;
  VkTCL::SBaseEndpoint::SInitialiseParam param;
  param.serviceType = 1;
  param.registerExpiry = static_cast<unsigned>(-7);
  ASSERT_TRUE(server.Initialise(&param));
  EXPECT_EQ(server.GetRegisterExpires(), static_cast<unsigned>(-7));
  EXPECT_EQ(server.GetAllowToken().value(),
            "REGISTER, INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, INFO, SUBSCRIBE, UPDATE");
  EXPECT_EQ(server.GetMaxPercentReg(), 50);
  server.CleanUp();

  RecordingEndpoint unknown;
  param.serviceType = 7;
  EXPECT_FALSE(unknown.Initialise(&param));
  EXPECT_TRUE(Trace().Contains("() Unknown service type!"));
}

TEST_F(EndpointTest, OptionsAndUnhandledMethodsAreAnsweredByTheEndpoint) {
  port = StartServer(endpoint);
  ASSERT_TRUE(Trace().WaitFor("() SIP endpoint initialization finished."));
  const std::string ok = Ask(peer.Request("OPTIONS", port));
  EXPECT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(HeaderOf(ok, "Accept"), "application/sdp");
  EXPECT_EQ(HeaderOf(ok, "Allow"), "REGISTER, INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, INFO, SUBSCRIBE, UPDATE");
  EXPECT_EQ(HeaderOf(ok, "User-Agent"), endpoint.GetUserAgent());
  EXPECT_EQ(ok.find("\r\n\r\n") + 4, ok.size()) << "no body";

  for (const char* method : {"PRACK", "PUBLISH", "SERVICE", "FOOBAR", "REGISTER"}) {
    SCOPED_TRACE(method);
    const std::string answer = Ask(peer.Request(method, port));
    EXPECT_EQ(StatusLine(answer), "SIP/2.0 405 Method Not Allowed");
    EXPECT_FALSE(HeaderOf(answer, "Allow").empty());
  }
  EXPECT_TRUE(endpoint.Take().empty());
  EXPECT_TRUE(Trace().Contains("() No registrar available for REGISTER request!"));

  endpoint.Disable();
  EXPECT_EQ(Ask(peer.Request("OPTIONS", port), 800), "");
  EXPECT_TRUE(Trace().WaitFor("() Server is in passive standby mode -> not sending response on SIP OPTIONS request!"));
}

TEST_F(EndpointTest, RequestsAndResponsesReachTheirRoutingOperations) {
  endpoint.registrar = true;
  endpoint.calls.push_back("known@peer");
  port = StartServer(endpoint);
  struct Case {
    std::string message;
    std::string routed;
  };
  const std::string known = "Call-ID: known@peer\r\n";
  auto response = [&](int code, const std::string& cseqMethod, const std::string& extra = "") {
    return "SIP/2.0 " + std::to_string(code) + " X\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
           ";branch=z9hG4bK-r" + std::to_string(code) + cseqMethod +
           "\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\n" + (extra.empty() ? "Call-ID: r@peer\r\n" : extra) +
           "CSeq: 7 " + cseqMethod + "\r\nContent-Length: 0\r\n\r\n";
  };
  // The known call's Call-ID replaces the peer's own: a second Call-ID header would be a bad message.
  auto withCallId = [](std::string request, const std::string& callId) {
    const size_t at = request.find("Call-ID: ");
    request.replace(at, request.find("\r\n", at) - at, "Call-ID: " + callId);
    return request;
  };
  const Case cases[] = {
      {peer.Request("INVITE", port), "call-request 4"},
      {peer.Request("BYE", port), "call-request 2"},
      {peer.Request("INFO", port), "call-request 12"},
      {peer.Request("UPDATE", port), "call-request 16"},
      {peer.Request("REFER", port), "call-request 7"},
      {peer.Request("NOTIFY", port, "Event: refer\r\n"), "call-request 5"},
      {peer.Request("NOTIFY", port, "Event: presence\r\n"), "act-subscr-request 5"},
      {withCallId(peer.Request("NOTIFY", port), "known@peer"), "call-request 5"},
      {peer.Request("NOTIFY", port), "act-subscr-request 5"},
      {peer.Request("SUBSCRIBE", port, "Event: presence\r\n"), "srv-subscr-request 9"},
      {peer.Request("MESSAGE", port), "message-request"},
      {peer.Request("REGISTER", port), "binding 8"},
      {response(200, "REGISTER"), "act-reg-response"},
      {response(200, "SUBSCRIBE"), "act-subscr-response"},
      {response(180, "INVITE"), "call-response"},
      {response(200, "BYE"), "call-response"},
      {response(200, "NOTIFY", "Call-ID: r@peer\r\nEvent: refer\r\n"), "call-response"},
      {response(200, "NOTIFY", "Call-ID: r@peer\r\nEvent: dialog\r\n"), "srv-subscr-response"},
      {response(200, "NOTIFY", known), "call-response"},
      {response(200, "NOTIFY"), "srv-subscr-response"},
      {response(481, "UPDATE", known), "disconnect known@peer"},
      {response(408, "UPDATE", known), "disconnect known@peer"},
      {response(422, "UPDATE", known), "event 15 evt422"},
  };
  // Requests come over the wire; responses are handed to the receiver as the stack hands it those of
  // its client transactions (a stray response never leaves the stack).
  auto route = [&](const std::string& text) {
    if (text.rfind("SIP/2.0", 0) != 0) {
      peer.Send(port, text);
      return endpoint.WaitRouted();
    }
    auto* holder = new VkSIP::VkSIPMessage(new sipstack::SipMessage(sipstack::SipMessage::parse(text)));
    VK_INCREF(holder);
    EXPECT_TRUE(endpoint.GetReceiver()->HandleSipMessage(holder));
    VK_DECREF(holder);
    return endpoint.Take();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, c.message.find("\r\n")) + " -> " + c.routed);
    EXPECT_EQ(route(c.message), std::vector<std::string>{c.routed});
  }
  // Handled without any routing operation: a 200 to an UPDATE, an UPDATE response of no call, a
  // response to MESSAGE.
  for (const std::string& m : {response(200, "UPDATE", known), response(481, "UPDATE"), response(200, "MESSAGE")})
    EXPECT_TRUE(route(m).empty());
  EXPECT_TRUE(Trace().Contains("() Until now no further handling of responses to SIP MESSAGE!"));
  EXPECT_TRUE(endpoint.Take().empty());
  EXPECT_TRUE(Trace().Contains("request -> ignoring it."));
  EXPECT_TRUE(Trace().Contains("() No call object found for response messsage with Call-ID 'r@peer'"));
  EXPECT_TRUE(Trace().Contains("() Received SIP 481 Call/Transaction Does Not Exist on SIP UPDATE request -> call seems to be lost, disconnect it."));

  // A refusing routing operation is traced; the receiver goes on.
  endpoint.answer = false;
  peer.Send(port, peer.Request("INVITE", port));
  ASSERT_TRUE(Trace().WaitFor("() Error handling SIP call request!"));
  EXPECT_TRUE(Trace().Contains("() Error forwarding request to call!"));
}

TEST_F(EndpointTest, SendSipResponseAddsAllowUserAgentAndAllowEventsTo489) {
  port = StartServer(endpoint);
  for (int code : {489, 486}) {
    endpoint.respondWith = code;
    const std::string answer = Ask(peer.Request("SUBSCRIBE", port, "Event: foo\r\n"));
    EXPECT_EQ(StatusLine(answer), "SIP/2.0 " + VkSIPEndpoint::GetStatusCodeText(code));
    EXPECT_FALSE(HeaderOf(answer, "Allow").empty());
    EXPECT_EQ(HeaderOf(answer, "User-Agent"), endpoint.GetUserAgent());
    EXPECT_EQ(HeaderOf(answer, "Allow-Events"), code == 489 ? "message-summary, presence, x-tarvo" : "");
  }
  const auto request = sipstack::SipMessage::parse(peer.Request("SUBSCRIBE", port));
  EXPECT_TRUE(Trace().Contains("() SEND SIP 486 Busy Here"));

  RecordingEndpoint noStack;
  EXPECT_FALSE(noStack.SendSipMessage(request));
  EXPECT_TRUE(Trace().Contains("() Invalid pointer to SIP stack!"));
}

TEST_F(EndpointTest, ReasonPhrasesAndTheLocalCSeq) {
  const std::pair<int, const char*> phrases[] = {{486, "Busy Here"}, {422, "Session Interval Too Small"},
                                                 {494, "Security Agreement Required"}, {606, "Not Acceptable"},
                                                 {428, "UNKNOWN"}, {605, "UNKNOWN"}, {0, "UNKNOWN"}};
  for (const auto& [code, phrase] : phrases) EXPECT_EQ(VkSIPEndpoint::GetReasonPhrase(code), phrase) << code;
  EXPECT_EQ(VkSIPEndpoint::GetStatusCodeText(486), "486 Busy Here");

  const int first = endpoint.IncrAndGetLocCSeq();
  EXPECT_GT(first, 0);
  EXPECT_EQ(endpoint.IncrAndGetLocCSeq(), first == 0x7FFFFFFF ? 1 : first + 1);
  EXPECT_EQ(VkSIPEndpoint::NextLocCSeq(0x7FFFFFFF), 1);
  EXPECT_EQ(VkSIPEndpoint::NextLocCSeq(41), 42);
}

// Phones behind different NATs registering one private contact: each binding keeps its own flow,
// a refresh from another connection moves it, and a dropped contact or an ended binding takes only
// its own entry away.
TEST_F(EndpointTest, ContactFlowsAreKeptPerBinding) {
  const auto contact = [](int port) {
    return std::vector<sipstack::NameAddr>{sipstack::NameAddr("<sip:phone@192.168.1.10:" + std::to_string(port) + ">")};
  };
  const sipstack::Tuple a("203.0.113.1", 40001, sipstack::TCP), b("198.51.100.2", 40002, sipstack::TCP),
      c("192.0.2.3", 5060, sipstack::UDP), d("203.0.113.1", 40009, sipstack::TCP);
  const auto flowFor = [&](const std::string& user, int port, const std::string& to = "") {
    const std::string text = "INVITE sip:" + user + "@192.168.1.10:" + std::to_string(port) +
                             " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-f\r\nMax-Forwards: 70\r\n"
                             "From: <sip:carol@tarvo.local>;tag=1\r\nTo: <sip:" + (to.empty() ? user : to) +
                             "@tarvo.local>\r\nCall-ID: flows\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    sipstack::Tuple flow;
    return endpoint.GetContactFlow(sipstack::SipMessage::parse(text), flow) ? flow : sipstack::Tuple();
  };
  const sipstack::Tuple none;
  endpoint.SetContactFlows(L"bob@tarvo.local", contact(5060), a);
  EXPECT_EQ(flowFor("someone", 5060), a) << "one binding: its flow whoever the request names";
  endpoint.SetContactFlows(L"Alice@tarvo.local", contact(5060), b);
  endpoint.SetContactFlows(L"carol@tarvo.local", contact(5060), c);
  const std::tuple<std::string, std::string, sipstack::Tuple> chosen[] = {
      {"bob", "", a}, {"alice", "", b}, {"ALICE", "", b}, {"carol", "", none} /* over UDP */,
      {"phone", "bob", a} /* the To header */, {"phone", "", none} /* several, none named */};
  for (const auto& [user, to, flow] : chosen) EXPECT_EQ(flowFor(user, 5060, to), flow) << user << " " << to;

  endpoint.SetContactFlows(L"alice@tarvo.local", contact(5070), b);  // drops 5060
  EXPECT_EQ(flowFor("alice", 5060), none);
  EXPECT_EQ(flowFor("alice", 5070), b);
  endpoint.SetContactFlows(L"bob@tarvo.local", contact(5060), d);  // refreshed over a new connection
  EXPECT_EQ(flowFor("bob", 5060), d);
  endpoint.RemoveContactFlows(L"bob@tarvo.local", a);  // not its flow any more: kept
  EXPECT_EQ(flowFor("bob", 5060), d);
  endpoint.RemoveContactFlows(L"bob@tarvo.local", d);
  EXPECT_EQ(flowFor("bob", 5060), none);
  EXPECT_EQ(flowFor("alice", 5070), b);

  // Bindings moving between UDP and connections: a contact is looked at while any of its bindings
  // still came over a connection, and again once one does.
  endpoint.SetContactFlows(L"dave@tarvo.local", contact(5080), a);
  endpoint.SetContactFlows(L"erin@tarvo.local", contact(5080), b);
  endpoint.SetContactFlows(L"erin@tarvo.local", contact(5080), c);  // refreshed over UDP
  EXPECT_EQ(flowFor("dave", 5080), a);
  EXPECT_EQ(flowFor("erin", 5080), none);
  endpoint.SetContactFlows(L"dave@tarvo.local", contact(5080), c);
  EXPECT_EQ(flowFor("dave", 5080), none);
  endpoint.SetContactFlows(L"erin@tarvo.local", contact(5080), b);
  EXPECT_EQ(flowFor("erin", 5080), b);
  endpoint.RemoveContactFlows(L"erin@tarvo.local", b);
  endpoint.SetContactFlows(L"dave@tarvo.local", contact(5080), d);
  EXPECT_EQ(flowFor("dave", 5080), d);
}

TEST_F(EndpointTest, StackLogLinesReachTheSipTraceModule) {
  VkSIP::VkSIPResipLogger logger;
  EXPECT_FALSE(logger(sipstack::Log::Warning, sipstack::Subsystem::TRANSPORT, "DummyAppName", "dir/sub/Stack.cpp", 147,
                      "line one\r\nline two", ""));
  EXPECT_TRUE(Trace().Contains("() line one\n~line two"));
  EXPECT_FALSE(logger(sipstack::Log::Level(5), sipstack::Subsystem::TRANSPORT, "x", "f.cpp", 1, "level five", ""));
  EXPECT_FALSE(Trace().Contains("level five"));
  EXPECT_EQ(VkSIP::VkSIPResipLogger::LineName("C:\\src\\Stack.cpp", 147, true), "Stack.cpp:147");
  EXPECT_EQ(VkSIP::VkSIPResipLogger::LineName("dir/Stack.cpp", 147, false), "dir/Stack.cpp");
  EXPECT_EQ(VkSIP::VkSIPResipLogger::TraceLevel(sipstack::Log::Crit), Tools::TraceFatal);
  EXPECT_EQ(VkSIP::VkSIPResipLogger::TraceLevel(sipstack::Log::Stack), Tools::TraceInfo3);
}

TEST_F(EndpointTest, AReceiverFaultRestartsTheReceiver) {
  endpoint.SetReceiverRestartDelayMs(200);
  port = StartServer(endpoint);
  // A stack exception only discards the pass.
  VkSIP::VkSIPReceiver::InjectFault(1);
  ASSERT_TRUE(Trace().WaitFor("() SIP stack exception thrown, discard message!"));
  EXPECT_EQ(StatusLine(Ask(peer.Request("OPTIONS", port))), "SIP/2.0 200 OK");
  EXPECT_FALSE(Trace().Contains("() Stopped SIP receiver thread."));

  for (int kind : {2, 3}) {
    SCOPED_TRACE(kind);
    Trace().Clear();
    VkSIP::VkSIPReceiver::InjectFault(kind);
    ASSERT_TRUE(Trace().WaitFor("() Trying to restart SIP receiver thread in 5 seconds..."));
    ASSERT_TRUE(Trace().WaitFor("() Started SIP receiver thread."));
    EXPECT_EQ(StatusLine(Ask(peer.Request("OPTIONS", port))), "SIP/2.0 200 OK");
  }
  EXPECT_TRUE(Trace().Contains("() ##### Unknown exception thrown #####"));
}

TEST_F(EndpointTest, CleanUpEndsInTimeAlsoWithAReceiverThatDoesNotStop) {
  endpoint.SetReceiverJoinTimeoutMs(300);
  port = StartServer(endpoint);
  endpoint.blockMs = 1500;
  peer.Send(port, peer.Request("INVITE", port));
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return Trace().Contains("() RECV SIP INVITE"); }, 5));
  const auto start = std::chrono::steady_clock::now();
  endpoint.CleanUp();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(Trace().Contains("() SIP receiver thread did not terminate within 10 seconds!"));
  // The receiver and the stack it uses stay until it ends; the destructor waits for that.
}

TEST_F(EndpointTest, ATakenPortFailsTheUdpTransport) {
  UdpPeer holder;
  VkTCL::SBaseEndpoint::SInitialiseParam param;
  param.serviceType = 1;
  param.listenerPort = holder.port;
  EXPECT_FALSE(endpoint.Initialise(&param));
  EXPECT_TRUE(Trace().Contains("() Could not add UDP transport for remote SIP endpoint!"));
  EXPECT_EQ(endpoint.GetStack(), nullptr);
}

}  // namespace
