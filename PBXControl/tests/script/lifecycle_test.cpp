// The life of a call's scripts and the script server's timers: starts that fail, the chain of scripts
// and its recursion limit, a host that hangs, the wait for the disconnect, digit collection with its
// timer and typed-ahead digits, the busy-state cache, and the hub kept while a script waits.
#include <gtest/gtest.h>

#include "ScriptFixture.h"

using namespace PBXCtl;
using ScriptTest::EventLogCapture;
using ScriptTest::FakeCallHub;
using ScriptTest::FakeHost;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

class ScriptLife : public ::testing::Test {
protected:
  void SetUp() override { hub.orig = caller.leg; }
  FakeHost& Host() { return manager.Last(); }
  void Feed(SPBXCtlEvt& event) { EXPECT_TRUE(hub.ProcessFSM(event)); }
  void ConnectedCall() {
    ASSERT_EQ(hub.Start(), 0);
    hub.CallConnectToReq(L"201", 0, false, L"", L"", 0);
    SPBXCtlScriptConnectToDoneEvt done(caller.leg);
    Feed(done);
    ASSERT_EQ(hub.GetScriptState(), ScrStConnected);
    hub.queued.clear();
  }

  PbxTest::ServiceFakes services;
  ScriptTest::FakeManager manager;
  PbxTest::Party caller;
  FakeCallHub hub;
};

TEST_F(ScriptLife, StartThatCannotMakeOrInitialiseItsHostFailsAndForgetsTheHub) {
  manager.refuse = true;  // as without scripting
  EXPECT_EQ(hub.Start(), 1);
  EXPECT_EQ(hub.GetScriptState(), ScrStIdle);
  EXPECT_FALSE(hub.HasHub());
  EXPECT_EQ(hub.CCallProceedingReq(), 1);  // requests are refused, not confirmed

  manager.refuse = false;
  manager.nextInit = ScriptErr::InvalidScript;
  EXPECT_EQ(hub.Start(), 1);
  EXPECT_EQ(Host().log, std::vector<std::string>{"Delete()"});
  EXPECT_EQ(Host().GetRefCount(), 1);  // the server let its reference go
  EXPECT_EQ(hub.machineRefs, 0);

  EXPECT_EQ(hub.StartScript(0, L"nobody", L"", L""), 1);
  EXPECT_FALSE(hub.HasHub());
}

TEST_F(ScriptLife, RunningScriptHoldsTheMachineUntilTheHubIsRemoved) {
  ASSERT_EQ(hub.Start(), 0);
  EXPECT_EQ(Host().initializedFor, 5);
  EXPECT_EQ(hub.machineRefs, 1);
  SScriptInfo info;
  ASSERT_EQ(hub.GetCurrentScriptInfo(info), 0);
  EXPECT_EQ(info.userName, L"bob");
  EXPECT_EQ(hub.GetFirstScriptInfo(info), 1);     // only one script ran
  EXPECT_EQ(hub.GetPreviousScriptInfo(info), 1);
  EXPECT_TRUE(hub.RemoveCallHub());
  EXPECT_EQ(hub.machineRefs, 0);
  EXPECT_FALSE(hub.HasHub());
  EXPECT_EQ(hub.CCallProceedingReq(), 1);
}

TEST_F(ScriptLife, ChainOfScriptsStopsAtTheEleventhRestart) {
  EventLogCapture events;
  ASSERT_EQ(hub.Start(5, L"bob"), 0);
  auto handOver = [&](int user, const wchar_t* name) {
    EXPECT_EQ(hub.CallConnectToReq(L"20x", 0, true, L"", L"", 0), 0);
    ASSERT_EQ(hub.GetScriptState(), ScrStConnectTo);
    hub.StartScript(user, name, L"20x", L"");
  };
  handOver(6, L"carol");
  EXPECT_EQ(manager.Host(0).log, (std::vector<std::string>{"Delete(detach)", "CallConnectToConf(,23)"}));
  SScriptInfo first;
  ASSERT_EQ(hub.GetFirstScriptInfo(first), 0);
  EXPECT_EQ(first.userName, L"bob");
  EXPECT_TRUE(first.finished);
  for (int restart = 1; restart <= 10; ++restart) {
    handOver(5, L"bob");
    ASSERT_EQ(hub.GetScriptState(), ScrStRunning) << "restart " << restart;
    handOver(6, L"carol");
  }
  const size_t made = manager.hosts.size();
  hub.queued.clear();
  handOver(5, L"bob");  // the eleventh restart of bob's script
  EXPECT_EQ(manager.hosts.size(), made);
  EXPECT_EQ(hub.GetScriptState(), ScrStDisconnectCall);
  ASSERT_EQ(hub.QueuedIds(), (std::vector<int>{EvScrConnectTo, EvScrDiscCall}));
  EXPECT_EQ(hub.QueuedAs<SPBXCtlScriptDisconnectCallEvt>(1).value, VkTCL::ResultFailure);
  EXPECT_EQ(manager.Last().Last(), "CallConnectToConf(,1)");
  ASSERT_EQ(events.records.size(), 1u);
  EXPECT_EQ(events.records[0].eventId, 0x8102100Fu);
  EXPECT_EQ(events.records[0].strings, std::vector<std::wstring>{L"bob"});
}

TEST_F(ScriptLife, ScriptThatIgnoresTheHangUpIsEndedAfterTheShutdownTime) {
  EventLogCapture events;
  ASSERT_EQ(hub.Start(), 0);
  SPBXCtlScriptPeerTerminateEvt gone(caller.leg);
  gone.result = VkTCL::ResultCallDisconnected;
  Feed(gone);
  PbxTest::advance(29999);
  EXPECT_TRUE(events.records.empty());
  PbxTest::advance(1);
  EXPECT_EQ(Host().log, (std::vector<std::string>{"EndScript()", "Delete(detach)"}));
  ASSERT_EQ(events.records.size(), 1u);
  EXPECT_EQ(events.records[0].eventId, 0x8102100Eu);
  EXPECT_EQ(events.records[0].strings, std::vector<std::wstring>{L"bob"});
  EXPECT_EQ(hub.refs, 1);  // the timer's reference went with it
}

TEST_F(ScriptLife, ScriptThatEndsInTimeStopsTheShutdownTimer) {
  EventLogCapture events;
  ASSERT_EQ(hub.Start(), 0);
  SPBXCtlScriptPeerTerminateEvt gone(caller.leg);
  Feed(gone);
  EXPECT_EQ(hub.OnScriptFinished(&Host()), 0);
  PbxTest::advance(60000);
  EXPECT_TRUE(events.records.empty());
  EXPECT_EQ(hub.refs, 1);
}

TEST_F(ScriptLife, WaitForTheDisconnectTimesOutOrWaitsForEver) {
  ConnectedCall();
  // Suspended and resumed before any wait made its timer: nothing to pause, no reference taken.
  hub.SuspScriptExecution();
  hub.ResumeScriptExecution();
  EXPECT_EQ(hub.refs, 1);
  EXPECT_EQ(hub.CallWaitForDiscReq(5), 0);
  EXPECT_EQ(hub.GetScriptState(), ScrStWaitForDisconn);
  PbxTest::advance(4999);
  EXPECT_EQ(Host().Last(), "CallConnectToConf(,0)");
  PbxTest::advance(1);
  EXPECT_EQ(Host().Last(), "CallWaitForDiscConf(2)");
  EXPECT_EQ(hub.GetScriptState(), ScrStConnected);

  // A suspended script's wait does not run out; it goes on where it stopped.
  hub.CallWaitForDiscReq(5);
  PbxTest::advance(2000);
  hub.SuspScriptExecution();
  PbxTest::advance(60000);
  EXPECT_EQ(hub.GetScriptState(), ScrStWaitForDisconn);
  hub.ResumeScriptExecution();
  PbxTest::advance(3000);
  EXPECT_EQ(hub.GetScriptState(), ScrStConnected);
  EXPECT_EQ(hub.refs, 1);

  hub.CallWaitForDiscReq(5);
  hub.SuspScriptExecution();
  hub.CallWaitForDiscReq(5);  // unexpected while waiting: answered, and the paused timer let go
  EXPECT_EQ(Host().Last(), "CallWaitForDiscConf(1)");
  EXPECT_EQ(hub.refs, 1);
  hub.ResumeScriptExecution();

  hub.ForceState(ScrStConnected);
  EXPECT_EQ(hub.CallWaitForDiscReq(-3), 0);  // no limit
  EXPECT_EQ(hub.GetScriptState(), ScrStWaitForDisconn);
  PbxTest::advance(600000);
  EXPECT_EQ(hub.GetScriptState(), ScrStWaitForDisconn);
  EXPECT_EQ(hub.refs, 1);
}

TEST_F(ScriptLife, HubKeptWhileTheScriptWaitsForTheDisconnect) {
  ConnectedCall();
  hub.CallWaitForDiscReq(0);
  EXPECT_FALSE(hub.RemoveCallHub());
  EXPECT_TRUE(hub.HasHub());
  SPBXCtlScriptPeerTerminateEvt gone(caller.leg);
  gone.result = VkTCL::ResultCallDisconnected;
  Feed(gone);
  EXPECT_TRUE(hub.queued.empty());  // no second disconnect of the caller
  EXPECT_EQ(Host().Last(), "CallWaitForDiscConf(3)");

  // Without the kept hub the caller is disconnected on the script's behalf.
  FakeCallHub other;
  other.orig = caller.leg;
  ASSERT_EQ(other.Start(), 0);
  other.CallConnectToReq(L"201", 0, false, L"", L"", 0);
  SPBXCtlScriptConnectToDoneEvt done(caller.leg);
  other.ProcessFSM(done);
  other.CallWaitForDiscReq(0);
  other.queued.clear();
  other.ProcessFSM(gone);
  ASSERT_EQ(other.QueuedIds(), std::vector<int>{EvScrDiscCall});
  EXPECT_EQ(other.GetScriptState(), ScrStDisconnectCall);
}

TEST_F(ScriptLife, DigitCollectionWaitsForItsTimeoutAfterThePrompt) {
  ASSERT_EQ(hub.Start(), 0);
  EXPECT_EQ(hub.GetDtmfInputReq(L"menu.wav", 0, 1, 0, L"123", 5, true, 0, L""), 0);
  ASSERT_EQ(hub.QueuedIds(), std::vector<int>{EvScrPlayMsg});
  EXPECT_EQ(hub.QueuedAs<SPBXCtlScriptPlayMessageEvt>(0).soundFile, L"menu.wav");
  SPBXCtlScriptPlayMessageDoneEvt played(caller.leg);
  Feed(played);
  EXPECT_EQ(hub.GetScriptState(), ScrStGetDTMFInfo);  // now the timeout runs
  PbxTest::advance(4999);
  EXPECT_TRUE(Host().log.empty());
  PbxTest::advance(1);
  EXPECT_EQ(Host().Last(), "GetDtmfInputConf(,2)");
  EXPECT_EQ(hub.GetScriptState(), ScrStRunning);
}

TEST_F(ScriptLife, DigitsAreFilteredByTheMaskAndTypedAheadDigitsAnswerWithoutPrompt) {
  ASSERT_EQ(hub.Start(), 0);
  hub.GetDtmfInputReq(L"menu.wav", 0, 0, 0, L"2", 0, false, 0, L"");
  SPBXCtlScriptGetDTMFInputDoneEvt digits(caller.leg);
  digits.digits = L"9";
  Feed(digits);
  EXPECT_EQ(hub.GetScriptState(), ScrStGetDTMFInfo);  // nothing wanted yet
  digits.digits = L"123";
  Feed(digits);
  EXPECT_EQ(Host().Last(), "GetDtmfInputConf(2,0)");

  digits.digits = L"12#";  // typed while the script runs
  Feed(digits);
  hub.queued.clear();
  EXPECT_EQ(hub.GetDtmfInputReq(L"menu.wav", 0, 0, 0, L"#", 10, false, 0, L""), 0);
  EXPECT_TRUE(hub.queued.empty());  // no prompt
  PbxTest::advance(100);
  EXPECT_EQ(Host().Last(), "GetDtmfInputConf(#,0)");
  EXPECT_EQ(hub.refs, 1);
}

TEST_F(ScriptLife, BusyStateOfTheUserIsCachedForAWhile) {
  ASSERT_EQ(hub.Start(), 0);
  EXPECT_EQ(hub.UserIsBusyReq(), 0);
  ASSERT_EQ(hub.QueuedIds(), std::vector<int>{EvScrIsBusy});
  SPBXCtlScriptIsBusyDoneEvt answer(caller.leg);
  answer.result = 1;
  Feed(answer);
  EXPECT_EQ(Host().Last(), "UserIsBusyConf(true)");
  EXPECT_EQ(hub.GetScriptState(), ScrStRunning);
  hub.queued.clear();
  EXPECT_EQ(hub.UserIsBusyReq(), 0);  // from the cache
  EXPECT_TRUE(hub.queued.empty());
  EXPECT_EQ(Host().log.size(), 2u);
  EXPECT_EQ(hub.GetScriptState(), ScrStRunning);
  PbxTest::advance(5000);
  hub.UserIsBusyReq();
  EXPECT_EQ(hub.QueuedIds(), std::vector<int>{EvScrIsBusy});
}

TEST_F(ScriptLife, ScriptEndingWhileTheCallerIsHeldDisconnectsFirst) {
  ASSERT_EQ(hub.Start(), 0);
  EXPECT_EQ(hub.CallHoldReq(L"*hold* music"), 0);
  ASSERT_EQ(hub.QueuedIds(), std::vector<int>{EvHold});
  EXPECT_EQ(hub.QueuedAs<SPBXCtlHoldEvt>(0).holdKind, 0);  // default music, no lookup
  EXPECT_EQ(hub.GetScriptState(), ScrStOnHold);
  hub.queued.clear();
  hub.OnScriptFinished(&Host());
  ASSERT_EQ(hub.QueuedIds(), (std::vector<int>{EvScrDiscCall, EvScrFinish}));
  EXPECT_EQ(hub.QueuedAs<SPBXCtlScriptDisconnectCallEvt>(0).value, VkTCL::ResultCallDisconnected);
  EXPECT_EQ(hub.QueuedAs<SPBXCtlScriptFinishedEvt>(1).endCall, 0);
  EXPECT_EQ(hub.GetScriptState(), ScrStIdle);
}

TEST_F(ScriptLife, PendingTimeoutResultIsReportedAsSuccessAndAnErrorAsRoutingFailed) {
  auto finishResult = [&](FakeCallHub& h) {
    h.OnScriptFinished(&manager.Last());
    EXPECT_EQ(h.QueuedIds().back(), EvScrFinish);
    auto& finish = h.QueuedAs<SPBXCtlScriptFinishedEvt>(h.queued.size() - 1);
    EXPECT_EQ(finish.endCall, 1);
    return finish.callResult;
  };
  ASSERT_EQ(hub.Start(), 0);
  hub.GetDtmfInputReq(L"menu.wav", 0, 0, 0, L"1", 1, false, 0, L"");
  SPBXCtlScriptPlayMessageDoneEvt played(caller.leg);
  Feed(played);
  PbxTest::advance(1000);
  ASSERT_EQ(Host().Last(), "GetDtmfInputConf(,2)");
  EXPECT_EQ(finishResult(hub), VkTCL::ResultSuccess);

  FakeCallHub failing;
  failing.orig = caller.leg;
  ASSERT_EQ(failing.Start(), 0);
  failing.SetScriptError(SScriptErrorInfo());
  EXPECT_EQ(finishResult(failing), VkTCL::ResultCallRoutingFailed);
}

}  // namespace
