// Whole user calls through the PBX's endpoint with the hubs' own script servers: no stand-in in the
// service registry, so every hub runs its script through the registered script manager. The hosts
// are fakes the test drives as the routing script would, from the test's thread.
#include <gtest/gtest.h>

#include "CallFixture.h"
#include "ScriptFakes.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;
using ScriptTest::FakeHost;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

// Keeps the script server each host was made for: the test speaks to it as the script does.
class ServerKeepingManager : public ScriptTest::FakeManager {
public:
  SScriptHostItf* CreateScriptHost(SScriptServerItf* s, unsigned long traceId) override {
    server = s;
    return FakeManager::CreateScriptHost(s, traceId);
  }
  SScriptServerItf* server = nullptr;
};

class ScriptedCallTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    CallFixture::SetUp();
    ASSERT_EQ(PBXServices().scriptServerOf, nullptr);  // the hubs' own servers take the calls
    alice = Phone(1);
    bob = Phone(2);
    carol = Phone(3);
    h.gk.routes[L"202"] = {VkTCL::ResolveResults::Success, bob, L"202"};
    h.gk.routes[L"203"] = {VkTCL::ResolveResults::Success, carol, L"203"};
    scriptLevel = Tools::TraceGetModuleLevel(ScriptTraceModule());
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, ScriptTraceModule());
  }
  void TearDown() override {
    CallFixture::TearDown();
    Tools::TraceSetModuleLevel(scriptLevel, ScriptTraceModule());
  }
  // alice dials bob's number: his routing script starts.
  LoggingCall* CallBob() {
    LoggingCall* a = Call(alice, L"202");
    EXPECT_EQ(manager.hosts.size(), 1u);
    EXPECT_NE(manager.server, nullptr);
    return a;
  }
  LoggingCall* Outgoing(size_t i = 0) { return i < h.phones.outgoing.size() ? h.phones.outgoing[i] : nullptr; }
  // "UserID=State" per phone-call entry, in store order.
  std::vector<std::string> PhoneCalls() { return StoreRows("UserPhoneCalls", {"UserID", "State"}); }
  std::string Reasons() {
    std::string out;
    for (auto& row : Cdrs()) out += row["DisconnectReason"] + ";";
    return out;
  }

  ServerKeepingManager manager;
  int scriptLevel = 0;
  PbxTest::CountingDevice* bob = nullptr;
  PbxTest::CountingDevice* carol = nullptr;
};

TEST_F(ScriptedCallTest, UserToUserThroughConnectTo) {
  h.phones.armOutgoing = [](LoggingCall& leg) {
    leg.ringAfterMs = 100;
    leg.answerAfterMs = 300;
  };
  LoggingCall* a = CallBob();
  ASSERT_NE(a, nullptr);
  FakeHost& host = manager.Host();
  EXPECT_EQ(host.initializedFor, 2);
  SScriptServerItf& script = *manager.server;
  EXPECT_EQ(script.CallConnectToReq(L"202", 20, false, L"", L"", 0xFFFFFFFFu), 0);
  PbxTest::advance(300);
  LoggingCall* b = Outgoing();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(host.log, (std::vector<std::string>{"CallConnectToConf(,0)"}));
  EXPECT_EQ(a->log, (std::vector<std::string>{"SignalAlerting", "SignalConnect"}));
  EXPECT_EQ(b->log, (std::vector<std::string>{"StartCall", "SignalConnect"}));
  EXPECT_EQ(State(), 35);

  // alice hangs up: bob is let go late, the script learns it and ends the call itself.
  a->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(b->log.back(), "SignalDisconnect 25 late");
  EXPECT_EQ(State(), 60);
  EXPECT_TRUE(Cdrs().empty());  // written when the script ends
  EXPECT_EQ(script.CallDisconnectReq(0), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(script.OnScriptFinished(&host), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(host.log, (std::vector<std::string>{"CallConnectToConf(,0)", "CallDisconnectConf(0)", "Delete()"}));
  EXPECT_EQ(Reasons(), "OriginatorDisconnected;");
  EXPECT_EQ(State(), 59);  // until bob's leg confirms
  b->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(PhoneCalls(), (std::vector<std::string>{"UserID=2 State=0"}));  // Accepted
  EXPECT_EQ(Reasons(), "OriginatorDisconnected;");
  EXPECT_EQ(h.EndReport(), "") << capture.Text();
}

TEST_F(ScriptedCallTest, ConnectToTimesOutAndTheScriptDisconnectsTheCaller) {
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.ringAfterMs = 100; };
  LoggingCall* a = CallBob();
  ASSERT_NE(a, nullptr);
  FakeHost& host = manager.Host();
  SScriptServerItf& script = *manager.server;
  EXPECT_EQ(script.CallConnectToReq(L"203", 20, false, L"", L"", 0xFFFFFFFFu), 0);
  PbxTest::advance(100);
  LoggingCall* c = Outgoing();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rang, 1);
  PbxTest::advance(19999);  // the time-out runs from the ringing on
  EXPECT_TRUE(host.log.empty());
  PbxTest::advance(1);
  // The leg gets the script's time-out, the script the time-out as its connect-to result.
  EXPECT_EQ(c->log, (std::vector<std::string>{"StartCall", "SignalDisconnect 16"}));
  EXPECT_EQ(host.log, (std::vector<std::string>{"CallConnectToConf(,2)"}));
  EXPECT_EQ(a->log, (std::vector<std::string>{"SignalAlerting"}));  // the caller waits for the script
  EXPECT_EQ(script.CallDisconnectReq(6), 0);  // PBXCallTermNoAnswer, as the call object passes it
  PbxTest::runUntilIdle();
  EXPECT_EQ(script.OnScriptFinished(&host), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(host.log, (std::vector<std::string>{"CallConnectToConf(,2)", "CallDisconnectConf(0)", "Delete()"}));
  EXPECT_EQ(a->log.back(), "SignalDisconnect 4");
  // Neither bob, whose script ran, nor carol, who rang, accepted the call.
  EXPECT_EQ(PhoneCalls(), (std::vector<std::string>{"UserID=2 State=1", "UserID=3 State=1"}));
  EXPECT_EQ(Reasons(), "NoAnswer;");
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "") << capture.Text();
}

TEST_F(ScriptedCallTest, CallerHangsUpWhileTheScriptWaits) {
  LoggingCall* a = CallBob();
  ASSERT_NE(a, nullptr);
  FakeHost& host = manager.Host();
  a->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  // The call waits for the script's end; the records are written then.
  EXPECT_EQ(State(), 61);
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(Cdrs().empty());
  PbxTest::advance(29999);  // the script ends on its own before the shutdown time-out
  EXPECT_EQ(manager.server->OnScriptFinished(&host), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(host.log, (std::vector<std::string>{"Delete()"}));
  EXPECT_EQ(PhoneCalls(), (std::vector<std::string>{"UserID=2 State=1"}));
  EXPECT_EQ(Reasons(), "OriginatorDisconnected;");
  PbxTest::advance(1);
  EXPECT_FALSE(capture.Contains("script hung"));
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "") << capture.Text();
}

TEST_F(ScriptedCallTest, AHungScriptIsEndedAfterTheShutdownTimeout) {
  ScriptTest::EventLogCapture events;
  LoggingCall* a = CallBob();
  ASSERT_NE(a, nullptr);
  FakeHost& host = manager.Host();
  a->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  PbxTest::advance(29999);
  EXPECT_TRUE(host.log.empty());
  PbxTest::advance(1);
  EXPECT_EQ(host.log, (std::vector<std::string>{"EndScript()", "Delete(detach)"}));
  ASSERT_EQ(events.records.size(), 1u);
  EXPECT_EQ(events.records[0].eventId, 0x8102100Eu);
  EXPECT_EQ(State(), 61);
  EXPECT_TRUE(capture.Contains("(bob) script hung will will be terminated!"));
  // The interrupted engine reports the end of its script as any script's end.
  EXPECT_EQ(manager.server->OnScriptFinished(&host), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(Reasons(), "OriginatorDisconnected;");
  EXPECT_EQ(h.EndReport(), "") << capture.Text();
}

}  // namespace
