// The script server's state machine: a request's round trip to the call-control machine and back,
// what a state does with events it does not expect, the table's end-of-script column, the
// confirmation of the pending request in each state, and the result and name tables.
#include <gtest/gtest.h>

#include <sstream>

#include "ScriptFixture.h"

using namespace PBXCtl;
using ScriptTest::FakeCallHub;
using ScriptTest::FakeHost;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

class ScriptMachine : public ::testing::Test {
protected:
  void SetUp() override {
    hub.orig = caller.leg;
    ASSERT_EQ(hub.Start(), 0);
    ASSERT_EQ(hub.GetScriptState(), ScrStRunning);
  }
  FakeHost& Host() { return manager.Last(); }
  // Runs a "Done" event of the call-control machine through the script server.
  void ConToDone(int result, const std::wstring& digit = L"") {
    SPBXCtlScriptConnectToDoneEvt done(caller.leg);
    done.result = result;
    done.text = digit;
    EXPECT_TRUE(hub.ProcessFSM(done));
  }

  PbxTest::ServiceFakes services;
  ScriptTest::FakeManager manager;
  PbxTest::Party caller;
  FakeCallHub hub;
};

TEST_F(ScriptMachine, ConnectToGoesToTheMachineAndItsAnswerDecidesTheState) {
  EXPECT_EQ(hub.CallConnectToReq(L"201;202", 20, true, L"ring.wav", L"", 0x202), 0);
  EXPECT_EQ(hub.GetScriptState(), ScrStConnectTo);
  ASSERT_EQ(hub.QueuedIds(), std::vector<int>{EvScrConnectTo});
  auto& forwarded = hub.QueuedAs<SPBXCtlScriptConnectToEvt>(0);
  EXPECT_EQ(forwarded.destinations, L"201;202");
  EXPECT_EQ(forwarded.timeout, 20);
  EXPECT_TRUE(forwarded.proceed);
  EXPECT_EQ(forwarded.allowedDeviceTypes, 0x202);
  EXPECT_EQ(forwarded.GetLeg(), caller.leg);
  EXPECT_TRUE(Host().log.empty());  // the script waits

  ConToDone(VkTCL::ResultSuccess);
  EXPECT_EQ(hub.GetScriptState(), ScrStConnected);
  EXPECT_EQ(Host().Last(), "CallConnectToConf(,0)");

  // Busy sends the script back to Running with its mapped result.
  ScriptTest::FakeCallHub other;
  other.orig = caller.leg;
  ASSERT_EQ(other.Start(), 0);
  other.CallConnectToReq(L"201", 0, false, L"", L"", 0xFFFFFFFF);
  SPBXCtlScriptConnectToDoneEvt busy(caller.leg);
  busy.result = VkTCL::ResultBusy;
  other.ProcessFSM(busy);
  EXPECT_EQ(other.GetScriptState(), ScrStRunning);
  EXPECT_EQ(manager.Last().Last(), "CallConnectToConf(,4)");
}

TEST_F(ScriptMachine, ConnectToWithoutDestinationIsAWrongNumber) {
  EXPECT_EQ(hub.CallConnectToReq(L"", 20, false, L"", L"", 0), 0);
  EXPECT_EQ(Host().Last(), "CallConnectToConf(,12)");
  EXPECT_EQ(hub.GetScriptState(), ScrStRunning);
  EXPECT_TRUE(hub.queued.empty());
}

TEST_F(ScriptMachine, UnexpectedEventConfirmsFailureAndKeepsTheState) {
  hub.CallConnectToReq(L"201", 0, false, L"", L"", 0);
  EXPECT_EQ(hub.CCallProceedingReq(), 0);  // ConnectTo does not expect it
  EXPECT_EQ(Host().Last(), "CallConnectToConf(,1)");
  EXPECT_EQ(hub.GetScriptState(), ScrStConnectTo);
}

TEST_F(ScriptMachine, EventWithoutTransitionChangesNothing) {
  SPBXCtlScriptPlayMessageDoneEvt late(caller.leg);
  EXPECT_TRUE(hub.ProcessFSM(late));
  EXPECT_EQ(hub.GetScriptState(), ScrStRunning);
  EXPECT_TRUE(Host().log.empty());
}

TEST_F(ScriptMachine, ActionThatThrowsMovesToTheStateOfItsLastResult) {
  hub.CallConnectToReq(L"201", 0, false, L"", L"", 0);
  // A done event of the wrong class makes the action fail: the dispatcher keeps going.
  SPBXCtlResultEvt<EvScrConToDone> wrong(caller.leg);
  EXPECT_TRUE(hub.ProcessFSM(wrong));
  EXPECT_EQ(hub.GetScriptState(), ScrStRunning);
}

TEST_F(ScriptMachine, EventsOutsideTheScriptRangeAreRefused) {
  for (int id : {int(EvCancelCall), int(EvScrFinish) + 1, -1}) {
    SPBXCtlEvt event(id, nullptr);
    EXPECT_FALSE(hub.ProcessFSM(event)) << id;
  }
  EXPECT_EQ(hub.GetScriptState(), ScrStRunning);
}

TEST(ScriptTable, EndOfScriptLeadsToIdleFromEveryState) {
  const std::set<int> connected = {ScrStConnected,     ScrStWaitForDisconn, ScrStDisconnPending, ScrStOnHold,
                                   ScrStOnHoldPlayMsg, ScrStOnHoldGetDTMFI, ScrStOnHoldConnectTo};
  for (int s = 0; s < ScrStCount; ++s) {
    const SScriptServer::STransition& t = SScriptServer::Transition(s, EvScrFinish);
    EXPECT_EQ(t.next[0], ScrStIdle) << s;
    EXPECT_EQ(t.next[1], ScrStIdle) << s;
    EXPECT_TRUE(t.action == (connected.count(s) ? &SScriptServer::ActionOnScrFinishC : &SScriptServer::ActionOnScrFinish))
        << s;
  }
}

TEST_F(ScriptMachine, EndInAConnectedCallLetsTheCallGoOnWithoutScript) {
  hub.CallConnectToReq(L"201", 0, false, L"", L"", 0);
  ConToDone(VkTCL::ResultSuccess);
  hub.queued.clear();
  EXPECT_EQ(hub.OnScriptFinished(&Host()), 0);
  EXPECT_EQ(hub.GetScriptState(), ScrStIdle);
  ASSERT_EQ(hub.QueuedIds(), std::vector<int>{EvScrFinish});
  EXPECT_EQ(hub.QueuedAs<SPBXCtlScriptFinishedEvt>(0).endCall, 0);
  EXPECT_EQ(Host().Last(), "Delete()");
  EXPECT_FALSE(hub.IsScriptRunning());
  EXPECT_EQ(Host().GetRefCount(), 1);  // the ended host is not kept for the rest of the call
  SScriptInfo info;
  ASSERT_EQ(hub.GetCurrentScriptInfo(info), 0);  // its record stays
  EXPECT_EQ(info.userName, L"bob");
}

TEST_F(ScriptMachine, PendingRequestIsConfirmedAsTheStateWaitsForIt) {
  hub.consumer = caller.leg;  // a held caller, for the overlay states
  struct Case {
    int state;
    int result;
    std::vector<std::string> log;
  } const cases[] = {
      {ScrStIdle, VkTCL::ResultFailure, {}},
      {ScrStRunning, VkTCL::ResultFailure, {}},
      {ScrStCallProceeding, VkTCL::ResultFailure, {"CallResultConf(22)"}},
      {ScrStAlerting, VkTCL::ResultSuccess, {"CallResultConf(22)"}},
      {ScrStIsUserBusy, VkTCL::ResultSuccess, {"UserIsBusyConf(true)"}},
      {ScrStPlayMessage, VkTCL::ResultScriptActionTimeout, {"CallPlayMessageConf(0)"}},
      {ScrStPlayMessage, VkTCL::ResultBusy, {"CallPlayMessageConf(3)"}},
      {ScrStRecordMessage, VkTCL::ResultFailure, {}},
      {ScrStGetDTMFInfo, VkTCL::ResultScriptActionTimeout, {"GetDtmfInputConf(,2)"}},
      {ScrStConnectTo, VkTCL::ResultNoAnswer, {"CallConnectToConf(,9)"}},
      {ScrStConnected, VkTCL::ResultFailure, {}},
      {ScrStWaitForDisconn, VkTCL::ResultCallDisconnected, {"CallWaitForDiscConf(3)"}},
      {ScrStDisconnPending, VkTCL::ResultFailure, {"CallDisconnectConf(0)"}},
      {ScrStOnHold, VkTCL::ResultBusy, {"CallHoldConf(1)"}},
      {ScrStOnHold, VkTCL::ResultSuccess, {"CallHoldConf(0)"}},
      {ScrStOnHoldPlayMsg, VkTCL::ResultSuccess, {"CallPlayMessageConf(0)"}},
      {ScrStOnHoldGetDTMFI, VkTCL::ResultOriginatorDisconnected, {"GetDtmfInputConf(,22)"}},
      {ScrStOnHoldConnectTo, VkTCL::ResultReject, {"CallConnectToConf(,5)"}},
      {ScrStDisconnectCall, VkTCL::ResultFailure, {"CallDisconnectConf(1)"}},
      {ScrStDisconnectCall, VkTCL::ResultCallDisconnected, {"CallDisconnectConf(0)"}},
      {ScrStTerminateCall, VkTCL::ResultFailure, {"CallTerminateConf(1)"}},
      {ScrStTerminateCall, VkTCL::ResultSuccess, {"CallTerminateConf(0)"}},
  };
  for (const Case& c : cases) {
    Host().log.clear();
    services.holdMusic.log.clear();
    hub.ForceState(c.state);
    hub.ConfirmPendingReq(&Host(), c.result);
    EXPECT_EQ(Host().log, c.log) << "state " << c.state << ", result " << c.result;
    EXPECT_EQ(hub.GetScriptState(), c.state);
    const bool overlay = c.state == ScrStOnHoldPlayMsg || c.state == ScrStOnHoldGetDTMFI || c.state == ScrStOnHoldConnectTo;
    EXPECT_EQ(services.holdMusic.log, overlay ? std::vector<std::string>{"remove overlay"} : std::vector<std::string>{})
        << c.state;
  }
}

TEST_F(ScriptMachine, AbortDigitOfAConnectToIsHandedOverOnceWithItsResult) {
  hub.voice = hub.dest = caller.leg;  // the caller listens to the voice call
  hub.CallConnectToReq(L"201", 0, false, L"", L"#", 0);
  EXPECT_EQ(hub.detectionStarts, 1);
  SPBXCtlScriptGetDTMFInputDoneEvt digit(caller.leg);
  digit.digits = L"1#";
  hub.ProcessFSM(digit);
  ASSERT_EQ(hub.QueuedIds(), (std::vector<int>{EvScrConnectTo, EvDisconnect}));
  auto& cancel = hub.QueuedAs<SPBXCtlDisconnectEvt>(1);
  EXPECT_EQ(cancel.kind, DiscScriptCallCanceled);
  EXPECT_EQ(cancel.reason, VkTCL::ResultCallCanceled);
  hub.ConfirmPendingReq(&Host(), VkTCL::ResultCallCanceled);
  hub.ConfirmPendingReq(&Host(), VkTCL::ResultCallCanceled);
  EXPECT_EQ(Host().log, (std::vector<std::string>{"CallConnectToConf(#,6)", "CallConnectToConf(,6)"}));
}

TEST_F(ScriptMachine, HostThatIsGoneEndsTheScript) {
  hub.ConfirmPendingReq(nullptr, VkTCL::ResultFailure);
  EXPECT_EQ(hub.GetScriptState(), ScrStIdle);
  ASSERT_EQ(hub.QueuedIds(), std::vector<int>{EvScrFinish});
  EXPECT_EQ(hub.QueuedAs<SPBXCtlScriptFinishedEvt>(0).endCall, 1);
}

TEST(ScriptTable, CallResultsAsTheScriptSeesThem) {
  // VkTCL result -> PBXResult (full and short).
  const int full[] = {0, 1, 4, 5, 9, 10, 11, 12, 1, 7, 14, 19, 12, 1, 1, 1, 2, 13, 17, 25, 3, 16, 20, 21, 18, 22, 6, 23, 24, 1};
  const int brief[] = {0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 2, 3, 3, 1, 3, 3, 3, 3, 3, 22, 3, 1, 1, 1};
  for (int r = 0; r <= 29; ++r) {
    EXPECT_EQ(SScriptServer::ToPBXResult(r), full[r]) << r;
    EXPECT_EQ(SScriptServer::ToPBXResultShort(r), brief[r]) << r;
  }
  // Cause index of a terminate or disconnect -> VkTCL result; 11 a destination unreachable (no phone
  // registered) and 10 the same result; from 13 on the failures a connect-to
  // reports (failure, no channel, congestion, incompatible destination, number changed, permission denied).
  const int causes[] = {20, 2, 3, 26, 9, 20, 4, 5, 6, 7, 10, 10, 18, 1, 24, 11, 22, 23, 19, 1};
  for (int c = 0; c < 20; ++c) EXPECT_EQ(SScriptServer::ToCallResult(c), causes[c]) << c;
  EXPECT_EQ(SScriptServer::ToCallResult(-1), VkTCL::ResultFailure);
}

TEST(ScriptTable, NamesForTraces) {
  auto text = [](auto print) {
    std::ostringstream s;
    print(s);
    return s.str();
  };
  EXPECT_EQ(text([](auto& s) { SScriptServer::PrintDeviceTypes(s, 0x202); }), ";Phone Mxxx;link");
  EXPECT_EQ(text([](auto& s) { SScriptServer::PrintDeviceTypes(s, 0x81); }), "SoftClient;gateway");
  EXPECT_EQ(text([](auto& s) { SScriptServer::PrintFileCategory(s, 5); }), "<unknown>");
  EXPECT_EQ(text([](auto& s) { SScriptServer::PrintFileCategory(s, 8); }), "Skins");
  EXPECT_EQ(text([](auto& s) { SScriptServer::PrintUserBusyState(s, 7); }), "Unknown");
  EXPECT_EQ(text([](auto& s) { SScriptServer::PrintScriptState(s, 15); }), "OnHoldConnectTo");
  EXPECT_EQ(text([](auto& s) { SScriptServer::PrintScriptState(s, 18); }), "Undefined");
  EXPECT_EQ(text([](auto& s) { SScriptServer::PrintScriptState(s, 19); }), "<unknown state>");
  EXPECT_STREQ(SScriptServer::GetResultName(23), "DestinationScriptStarted");
  EXPECT_STREQ(SScriptServer::GetResultName(26), "<unknown result>");
  SUploadFileParams upload{L"/tmp/a.wav", 3, L"a.wav", L"greeting", true, false};
  EXPECT_EQ(text([&](auto& s) { SScriptServer::PrintUploadFileParams(s, upload); }),
            "FilePath:     /tmp/a.wav\nFileCategory: Announcements\nName:         a.wav\nDescription:  greeting\n"
            "bOverWrite:   1\nbCompress:    0");
}

}  // namespace
