// The call-control engine: dispatch and its trace lines, the state timer rule, the queue and its
// drain, the end of a call, the machine's own timers on virtual time, and its end of life.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "FsmDoubles.h"
#include "PbxTestClock.h"
#include "seam/Services.h"
#include "velklib/Check.h"

using namespace PBXCtl;
using PbxTest::advance;
using PbxTest::HubDouble;
using PbxTest::runUntilIdle;
using PbxTest::ScriptedFsm;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

// A table with only the entries a test sets; every other entry has no action.
struct FixtureTable {
  STransitionRow rows[kStateCount];
  STransitionTable table{rows, kStateCount};
  FixtureTable() {
    for (auto& row : rows)
      for (auto& e : row) e = STransition{0, {}, ActionId::None, {}};
  }
  void Set(int s, int e, ActionId action, std::vector<int> next, std::vector<int> timer) {
    STransition t{static_cast<int32_t>(next.size()), {}, action, {}};
    for (size_t i = 0; i < next.size(); ++i) {
      t.next[i] = next[i];
      t.timer[i] = timer[i];
    }
    rows[s][e] = t;
  }
};

class FsmTest : public ThreadTest::ModuleTraceTest {
protected:
  FsmTest() : ModuleTraceTest(&TraceModule) {}
  void SetUp() override {
    ModuleTraceTest::SetUp();
    // Idle --Dial--> InResolve (30 s) / Resolved (stop) / Dialing (30 s) / leave / 62
    fixture.Set(0, EvDial, ActionId::ActionOnDial, {2, 4, 10, 62, 62}, {30, -1, 30, -1, -1});
    fixture.Set(2, EvDial, ActionId::ActionOnDial, {2, 4, 10, 62, 62}, {0, -1, 30, -1, -1});
    fixture.Set(2, EvMediaInfoA, ActionId::ActionOnMInfoA, {3, 2}, {-1, -1});
    fixture.Set(2, EvTimeout, ActionId::ActOnToutInResolve, {62, 2}, {-1, -1});
    fixture.Set(3, EvDial, ActionId::ActionOnDial, {3, 5, 12}, {0, -1, 30});
    fixture.Set(2, EvHold, ActionId::ActionOnFSMError, {2, 2}, {-1, -1});
    fsm = new ScriptedFsm(&hub, fixture.table);
  }
  void TearDown() override {
    if (fsm) fsm->Stop();
    runUntilIdle();
    EXPECT_EQ(ScriptedFsm::live, 0);
    EXPECT_EQ(hub.refs, 0);
    ModuleTraceTest::TearDown();
  }
  void Queue(SPBXCtlEvt* e) {
    fsm->QueueEvent(e, true);
    runUntilIdle();
  }
  void Dial(int result) {
    fsm->Result(ActionId::ActionOnDial, result);
    Queue(new SPBXCtlDialEvt(nullptr));
  }

  FixtureTable fixture;
  HubDouble hub;
  ScriptedFsm* fsm = nullptr;
};

TEST_F(FsmTest, TransitionTraceAndTheStateTimerRule) {
  Dial(0);
  EXPECT_TRUE(capture.Contains("() Idle --Dial--> start processing... "));
  EXPECT_TRUE(capture.Contains("() Idle --Dial--> InResolve (Result: 0, Timeout: 30)"));
  EXPECT_EQ(fsm->GetState(), 2);
  EXPECT_TRUE(fsm->IsStateTimerRunning());
  EXPECT_EQ(fsm->GetRefCount(), 1);  // the running timer

  // 0 leaves the running timer alone: the 30 s still count from the first digit.
  advance(20000);
  Dial(0);
  EXPECT_TRUE(capture.Contains("() InResolve --Dial--> InResolve (Result: 0)"));
  advance(9999);
  EXPECT_TRUE(fsm->ran.back() == std::make_pair(2, int(EvDial)));
  fsm->Result(ActionId::ActOnToutInResolve, 1);
  advance(1);
  EXPECT_EQ(fsm->ran.back(), std::make_pair(2, int(EvTimeout)));
  EXPECT_FALSE(fsm->IsStateTimerRunning());
  EXPECT_EQ(fsm->GetRefCount(), 0);

  // 30 restarts a running timer from zero; -1 stops it.
  Dial(2);
  EXPECT_EQ(fsm->GetState(), 10);
  EXPECT_TRUE(capture.Contains("() InResolve --Dial--> Dialing (Result: 2, Timeout: 30)"));
}

TEST_F(FsmTest, RestartingTimerCountsFromTheRestartAndStopIsTraced) {
  Dial(0);
  advance(25000);
  fsm->Result(ActionId::ActionOnDial, 2);
  Queue(new SPBXCtlDialEvt(nullptr));  // 2 --Dial--> 10, 30 s restarted
  fixture.Set(10, EvTimeout, ActionId::ActOnToutInDialing, {10, 58, 62}, {30, -1, -1});
  fsm->Result(ActionId::ActOnToutInDialing, 1);
  advance(29999);
  EXPECT_EQ(fsm->GetState(), 10);
  advance(1);
  EXPECT_EQ(fsm->GetState(), 58);
  EXPECT_FALSE(fsm->IsStateTimerRunning());

  fixture.Set(58, EvCharges, ActionId::ActionOnAOCE, {59, 62}, {60, -1});
  fixture.Set(59, EvHold, ActionId::ActionOnBusyInfo, {59, 59}, {-1, -1});
  fsm->Result(ActionId::ActionOnAOCE, 0);
  fsm->Result(ActionId::ActionOnBusyInfo, 0);
  Queue(new SPBXCtlChargesEvt(nullptr));
  EXPECT_TRUE(fsm->IsStateTimerRunning());
  Queue(new SPBXCtlHoldEvt(nullptr));
  EXPECT_FALSE(fsm->IsStateTimerRunning());
  EXPECT_TRUE(capture.Contains("() FSM timer stopped"));
}

// The state timer expires while a drain is pending: its handler waits for the call's mutex, and the
// drain's event restarts or stops the timer first. That expiry is stale: no Timeout, the running timer
// left alone, the expired timer's reference given back.
TEST_F(FsmTest, AStateTimerExpiryOvertakenByTheDrainIsDropped) {
  auto expiresBehindAPendingDrain = [&](SPBXCtlEvt* event) {
    fsm->QueueEvent(event, true);  // the drain's work item, not run yet
    ThreadTest::ManualTicks::Advance(30000);
    Tools::STimeInterval next;
    PbxTest::Process()->GetTimerList().Process(next);  // the expiry's work item, queued behind it
    runUntilIdle();
  };
  auto timeouts = [&] {
    return std::count_if(fsm->ran.begin(), fsm->ran.end(), [](auto& r) { return r.second == int(EvTimeout); });
  };
  fixture.Set(10, EvTimeout, ActionId::ActOnToutInDialing, {10, 58, 62}, {30, -1, -1});
  fixture.Set(10, EvHold, ActionId::ActionOnBusyInfo, {10}, {-1});
  fsm->Result(ActionId::ActOnToutInResolve, 1);
  fsm->Result(ActionId::ActOnToutInDialing, 1);
  fsm->Result(ActionId::ActionOnBusyInfo, 0);
  Dial(0);  // InResolve, 30 s

  // A further digit restarts the timer (InResolve --Dial--> Dialing, 30 s).
  fsm->Result(ActionId::ActionOnDial, 2);
  expiresBehindAPendingDrain(new SPBXCtlDialEvt(nullptr));
  EXPECT_EQ(fsm->GetState(), 10);
  EXPECT_EQ(timeouts(), 0);
  EXPECT_TRUE(capture.Contains("() stale expiry of the state timer dropped"));
  EXPECT_TRUE(fsm->IsStateTimerRunning());
  EXPECT_EQ(fsm->GetRefCount(), 1) << "the restarted timer's reference alone";
  advance(29999);
  EXPECT_EQ(timeouts(), 0) << "the restarted timer counts from the digit";
  advance(1);
  EXPECT_EQ(fsm->GetState(), 58);
  EXPECT_EQ(timeouts(), 1);
  EXPECT_EQ(fsm->GetRefCount(), 0);

  // An event that stops the timer (-1) between the expiry and its handler.
  fixture.Set(58, EvDial, ActionId::ActionOnDial, {10}, {30});
  fsm->Result(ActionId::ActionOnDial, 0);
  Queue(new SPBXCtlDialEvt(nullptr));
  ASSERT_EQ(fsm->GetState(), 10);
  expiresBehindAPendingDrain(new SPBXCtlHoldEvt(nullptr));
  EXPECT_EQ(timeouts(), 1);
  EXPECT_FALSE(fsm->IsStateTimerRunning());
  EXPECT_EQ(fsm->GetRefCount(), 0);
}

TEST_F(FsmTest, NoActionThrowingAndOutOfRangeEntries) {
  struct Case {
    const char* what;
    std::function<void()> run;
    int state;
    bool timer;
    const char* trace;
    bool outsideRow = false;
  };
  Dial(0);  // InResolve with the 30 s timer running
  const Case cases[] = {  // in this order: the last one ends the call
      {"no action", [&] { Queue(new SPBXCtlBusyInfoTimeoutEvt(nullptr)); }, 2, true,
       "() InResolve --BusyReqTimeout--> *** No transition ***"},
      {"result n", [&] { fsm->Result(ActionId::ActionOnDial, 5); Queue(new SPBXCtlDialEvt(nullptr)); }, 2, true,
       "returned result 5 outside 0-4 ######", true},
      {"result -1", [&] { fsm->Result(ActionId::ActionOnDial, -1); Queue(new SPBXCtlDialEvt(nullptr)); }, 2, true,
       "returned result -1 outside 0-4 ######", true},
      {"event -1", [&] { Queue(new SPBXCtlEvt(-1, nullptr)); }, 2, true, "event -1 <unknown evt>   outside the table"},
      {"event 48", [&] { Queue(new SPBXCtlEvt(48, nullptr)); }, 2, true, "event 48 <unknown evt>   outside the table"},
      // A built action under a hub double (no PBX hub) answers its failure result: the state stays and
      // the entry's timer value -1 stops the state timer.
      {"no PBX hub", [&] { Queue(new SPBXCtlMediaInfoAEvt(nullptr)); }, 2, false,
       "() InResolve --MediaInfoA--> InResolve (Result: 1)"},
      // The event's class does not match its id: the action's downcast throws; next[n-1], timer[0].
      {"wrong class", [&] {
         fsm->Script(ActionId::ActionOnDial, [](SPBXCtlEvt& e) { return EventAs<SPBXCtlDialEvt>(e).dialledAddress.IsEmpty() ? 0 : 1; });
         Queue(new SPBXCtlEvt(EvDial, nullptr));
       }, 62, false, "\tDial\tResult: false ### exception thrown, ###\tNewSt: Disconnected"},
  };
  for (const Case& c : cases) {
    if (c.outsideRow && Tools::ChecksActive) continue;  // a fault the checked build stops at (below)
    capture.Clear();
    c.run();
    if (c.state == kStateDisconnected) {
      EXPECT_EQ(ScriptedFsm::live, 0) << c.what;  // the hub's deletion stopped and freed it
    } else {
      EXPECT_EQ(fsm->GetState(), c.state) << c.what;
      EXPECT_EQ(fsm->IsStateTimerRunning(), c.timer) << c.what;
    }
    EXPECT_TRUE(capture.Contains(c.trace)) << c.what << "\n" << capture.Text();
  }
  EXPECT_EQ(hub.deleted, 1);
  fsm = nullptr;  // the hub's deletion stopped it
}

TEST_F(FsmTest, AResultOutsideTheEntryStopsTheCheckedBuild) {
  if (!Tools::ChecksActive) GTEST_SKIP() << "checks are compiled out in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Dial(0);
  EXPECT_DEATH(
      {
        fsm->Result(ActionId::ActionOnDial, 5);
        Queue(new SPBXCtlDialEvt(nullptr));
      },
      "VK_CHECK\\(r >= 0 && r < entry.n\\) failed");
}

TEST_F(FsmTest, ThrowingActionTakesLastNextAndFirstTimer) {
  Dial(0);
  fsm->Script(ActionId::ActionOnMInfoA, [](SPBXCtlEvt&) -> int { throw std::runtime_error("x"); });
  Queue(new SPBXCtlMediaInfoAEvt(nullptr));
  EXPECT_EQ(fsm->GetState(), 2);  // next[1]
  EXPECT_FALSE(fsm->IsStateTimerRunning());  // timer[0] = -1
  EXPECT_TRUE(capture.Contains("~00001234 InResolve\tMediaInfoA\tResult: false ### exception thrown, ###\tNewSt: InResolve"));
}

TEST_F(FsmTest, StateOutsideTheTableIsNoTransition) {
  fixture.Set(0, EvDial, ActionId::ActionOnDial, {63, 63}, {30, 30});
  Dial(0);
  capture.Clear();
  Queue(new SPBXCtlDialEvt(nullptr));
  EXPECT_EQ(fsm->GetState(), 63);
  EXPECT_TRUE(capture.Contains("() ###### no transition: state 63 Undefined, event 0 Dial outside the table ######"));
}

TEST_F(FsmTest, EnteringDisconnectedDeletesTheHubOnce) {
  Dial(0);
  fsm->Result(ActionId::ActionOnDial, 3);
  fsm->QueueEvent(new SPBXCtlDialEvt(nullptr), true);
  fsm->QueueEvent(new SPBXCtlDialEvt(nullptr), true);  // processed by the stopped machine in 62
  runUntilIdle();
  EXPECT_EQ(hub.deleted, 1);
  EXPECT_TRUE(capture.Contains("() final stop FSM timer"));
  EXPECT_EQ(ScriptedFsm::live, 0);
  fsm = nullptr;
}

TEST_F(FsmTest, LosingTheOriginatingLegDeletesTheHubWithoutStoppingTheTimer) {
  fsm->Script(ActionId::ActionOnDial, [&](SPBXCtlEvt&) { hub.legGone = true; return 0; });
  Queue(new SPBXCtlDialEvt(nullptr));
  EXPECT_EQ(hub.deleted, 1);
  EXPECT_FALSE(capture.Contains("final stop FSM timer"));
  EXPECT_EQ(ScriptedFsm::live, 0);
  fsm = nullptr;
}

TEST_F(FsmTest, EventQueuedByTheDrainRunsAfterEarlierOnes) {
  fixture.Set(0, EvHold, ActionId::ActionOnHold, {0, 0}, {0, 0});
  fixture.Set(0, EvCharges, ActionId::ActionOnCharges, {0, 0}, {0, 0});
  fsm->Script(ActionId::ActionOnHold, [&](SPBXCtlEvt&) {
    fsm->QueueEvent(new SPBXCtlChargesEvt(nullptr), false);
    return 0;
  });
  fsm->Result(ActionId::ActionOnCharges, 0);
  fsm->QueueEvent(new SPBXCtlHoldEvt(nullptr), true);
  fsm->QueueEvent(new SPBXCtlHoldEvt(nullptr), true);
  EXPECT_EQ(Tools::SThreadPool::RunQueuedItems(1), 1);  // the first drain does everything
  const std::vector<std::pair<int, int>> order{{0, EvHold}, {0, EvHold}, {0, EvCharges}, {0, EvCharges}};
  EXPECT_EQ(fsm->ran, order);
  runUntilIdle();
}

TEST_F(FsmTest, StopWithADrainPendingDeletesItsEventsUnprocessed) {
  int ran = 0;
  fsm->Script(ActionId::ActionOnDial, [&](SPBXCtlEvt&) { return ++ran, 0; });
  fsm->QueueEvent(new SPBXCtlDialEvt(hub.leg), true);
  const int legRefs = hub.leg->GetRefCount();
  fsm->Stop();
  EXPECT_EQ(ScriptedFsm::live, 1);  // the pending drain holds it
  fsm->QueueEvent(new SPBXCtlDialEvt(hub.leg), true);  // after Stop: freed at once
  EXPECT_EQ(hub.leg->GetRefCount(), legRefs);
  EXPECT_TRUE(capture.Contains("() machine stopped, event Dial dropped"));
  runUntilIdle();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(ScriptedFsm::live, 0);
  EXPECT_EQ(hub.leg->GetRefCount(), legRefs - 1);
  fsm = nullptr;
}

TEST_F(FsmTest, StopWithTimersRunningFreesTheMachine) {
  Dial(0);
  fsm->IncRef(__FILE__, __LINE__);
  fsm->dialTimer = 5000;
  fsm->Stop();
  EXPECT_EQ(ScriptedFsm::live, 0);
  fsm = nullptr;
  advance(60000);  // nothing fires into a freed machine
}

TEST_F(FsmTest, CreateQueueStopCyclesWithTimersRunningEndClean) {
  fsm->Stop();
  fsm = nullptr;
  const int legRefs = hub.leg->GetRefCount();
  Tools::TraceSetModuleLevel(Tools::TraceError, TraceModule());
  for (int i = 0; i < 10000; ++i) {
    auto* m = new ScriptedFsm(&hub, fixture.table);
    m->Result(ActionId::ActionOnDial, 0);
    m->QueueEvent(new SPBXCtlDialEvt(hub.leg), true);
    if (i % 2) runUntilIdle();  // half with the state timer running, half with the drain pending
    m->IncRef(__FILE__, __LINE__);
    m->connectToTimer = 10000;
    m->Stop();
  }
  runUntilIdle();
  EXPECT_EQ(ScriptedFsm::live, 0);
  EXPECT_EQ(hub.leg->GetRefCount(), legRefs);
}

// ---- the machine's own timers, on the real table ----

class FsmTimerTest : public FsmTest {
protected:
  void SetUp() override {
    ModuleTraceTest::SetUp();
    fsm = new ScriptedFsm(&hub);
  }
};

TEST_F(FsmTimerTest, StateTimerFiresAtThirtySecondsNotBefore) {
  Dial(0);  // Idle --Dial--> InResolve, 30 s
  fsm->Result(ActionId::ActOnToutInResolve, 1);
  advance(29999);
  EXPECT_TRUE(fsm->ran.size() == 1u);
  advance(1);
  ASSERT_EQ(fsm->ran.size(), 2u);
  EXPECT_EQ(fsm->ran.back(), std::make_pair(2, int(EvTimeout)));
}

TEST_F(FsmTimerTest, TwoStagePauseThenOneDigitPerExpiry) {
  Dial(2);  // Dialing
  fsm->secondStageDigits = L",5";
  std::wstring sent;
  fsm->Script(ActionId::ActionOnDialCont, [&](SPBXCtlEvt& e) {
    sent += EventAs<SPBXCtlDialEvt>(e).dialledAddress.GetAddress();
    return 2;
  });
  fsm->IncRef(__FILE__, __LINE__);
  fsm->twoStagePauseTimer = 500;
  advance(500);
  EXPECT_TRUE(capture.Contains("() digits: ,5"));
  EXPECT_EQ(fsm->secondStageDigits, L"5");
  advance(1999);
  EXPECT_EQ(sent, L"");
  advance(1);
  EXPECT_EQ(sent, L"5");
  EXPECT_EQ(fsm->secondStageDigits, L"");
}

// The connect-to timer and the destination's own failure run out together: the failure's Disconnect
// ends the connect-to (the script has its answer) and leads to Resolved. Whichever of the two the
// call takes first, the expiry must not reach Resolved, where the table calls it an error and fails
// the call. Unless the connect-to is still pending, its expiry is the script's time-out.
TEST_F(FsmTimerTest, AConnectToExpiryAfterTheDestinationFailedIsDropped) {
  enum Order { ExpiryHandledBehindTheDrain, ExpiryQueuedBehindTheDisconnect, ExpiryAlone };
  struct Case {
    const char* name;
    Order order;
    int conToTimeoutsRun;  // actions run for the expiry
    const char* trace;
  } const cases[] = {
      {"the expiry's handler waits for the drain that ends the connect-to", ExpiryHandledBehindTheDrain, 0,
       "() stale expiry of the connect-to timer dropped"},
      {"the expiry's event is queued behind the Disconnect", ExpiryQueuedBehindTheDisconnect, 0,
       "() Resolved --ScrConToTimeout--> stale, dropped"},
      {"the connect-to is still pending", ExpiryAlone, 1, "() Dialing --ScrConToTimeout--> start processing... "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsm->Stop();
    runUntilIdle();
    capture.Clear();
    fsm = new ScriptedFsm(&hub);
    Dial(2);  // Dialing, 30 s
    ASSERT_EQ(fsm->GetState(), kStateDialing);
    fsm->Script(ActionId::ActOnDiscReuseMIInDialing, [this](SPBXCtlEvt&) {
      fsm->StopFSMTimers(TimerConnectTo);
      return 8;  // Resolved
    });
    fsm->Result(ActionId::ActOnScrConToTimeout, 1);
    fsm->Result(ActionId::ActionOnFSMError, 0);
    fsm->StartTimer(fsm->connectToTimer, 10000);
    const auto expire = [] {
      ThreadTest::ManualTicks::Advance(10000);
      Tools::STimeInterval next;
      PbxTest::Process()->GetTimerList().Process(next);  // the expiry's work item, not run yet
    };
    if (c.order == ExpiryHandledBehindTheDrain) {
      fsm->QueueEvent(new SPBXCtlDisconnectEvt(hub.leg), true);
      expire();
    } else if (c.order == ExpiryQueuedBehindTheDisconnect) {
      // The handler takes the call's mutex before the drain does (another pool thread in the server).
      expire();
      fsm->QueueEvent(new SPBXCtlDisconnectEvt(hub.leg), true);
    } else {
      expire();
    }
    runUntilIdle();
    EXPECT_EQ(std::count_if(fsm->ran.begin(), fsm->ran.end(), [](auto& r) { return r.second == int(EvScrConToTimeout); }),
              c.conToTimeoutsRun);
    EXPECT_TRUE(capture.Contains(c.trace)) << capture.Text();
    if (c.order != ExpiryAlone) {
      EXPECT_EQ(fsm->GetState(), 4);
    }
    EXPECT_FALSE(fsm->connectToTimer.IsRunning());
  }
}

TEST_F(FsmTimerTest, DialTimeoutWithNothingDialledCancelsTheCall) {
  hub.dialledEmpty = true;
  int kind = -1, reason = -1;
  fsm->Script(ActionId::ActOnDiscBeforeDial, [&](SPBXCtlEvt& e) {
    auto& d = EventAs<SPBXCtlDisconnectEvt>(e);
    kind = d.kind;
    reason = d.reason;
    return 0;
  });
  fsm->IncRef(__FILE__, __LINE__);
  fsm->dialTimer = 30000;
  advance(30000);
  EXPECT_TRUE(capture.Contains("() timeout while waiting for dial digits -> cancel call!"));
  EXPECT_EQ(kind, DiscCallCanceled);
  EXPECT_EQ(reason, VkTCL::ResultCallCanceled);
  EXPECT_EQ(hub.deleted, 1);  // result 0 leads to 62
  fsm = nullptr;
}

TEST_F(FsmTimerTest, DisconnectPendingKeepsItsBoundUntilTheLegsAreGone) {
  fsm->Result(ActionId::ActOnDiscBeforeDial, 1);  // 0 --Disconnect--> 59, 60 s
  Queue(new SPBXCtlDisconnectEvt(hub.leg));
  EXPECT_EQ(fsm->GetState(), 59);
  advance(30000);
  fsm->Result(ActionId::ActOnDiscDiscPending, 9);  // absorbed: the bound keeps running
  Queue(new SPBXCtlDisconnectEvt(hub.leg));
  EXPECT_TRUE(fsm->IsStateTimerRunning());
  advance(30000);
  EXPECT_TRUE(capture.Contains("() ###### state transition in state DisconnectPending. ###### -> disconnect all calls!"));
  EXPECT_EQ(hub.discAll, 1);
  EXPECT_EQ(hub.deleted, 1);
  fsm = nullptr;
}

TEST_F(FsmTimerTest, UnexpectedEventAndIgnoredInfoMessage) {
  Queue(new SPBXCtlHoldEvt(nullptr));  // Idle: default entry
  EXPECT_TRUE(capture.Contains("() ###### unexpected event Hold in state Idle. ######"));
  EXPECT_EQ(fsm->GetState(), 0);
  EXPECT_EQ(fsm->ActOnInfoMsgIgnore(*std::make_unique<SPBXCtlInfoMsgEvt>(nullptr, nullptr)), 0);
}

TEST(FsmHelpers, ResolveResultToCallResult) {
  namespace R = VkTCL::ResolveResults;
  const std::pair<int, int> cases[] = {
      {R::Success, VkTCL::ResultSuccess}, {R::SuccessGroup, VkTCL::ResultSuccess},
      {R::SuccessConferenceNoCallsAllowed, VkTCL::ResultSuccess}, {R::AccessDenied, VkTCL::ResultPermissionDenied},
      {R::NoLoginsAllowed, VkTCL::ResultPermissionDenied}, {21, VkTCL::ResultPermissionDenied},
      {R::DeviceNotFound, VkTCL::ResultCallRoutingFailed}, {R::UserUnregistered, VkTCL::ResultUnreachable},
      {R::NoResolution, VkTCL::ResultUnknownNumber}, {R::NoChannelAvailable, VkTCL::ResultNoChannelAvailable},
      {R::IncompatibleDestination, VkTCL::ResultIncompatibleDestination}, {R::Ambiguous, VkTCL::ResultFailure},
      {99, VkTCL::ResultFailure}};
  for (auto [in, out] : cases) EXPECT_EQ(ResolveResultToCallResult(static_cast<VkTCL::ResolveResult>(in)), out) << in;
}

TEST(FsmHelpers, ClearResolvedDevicesGivesBackChannelsAndReferences) {
  HubDouble hub;
  auto* fsm = new ScriptedFsm(&hub);
  TclTest::FakeDevice a, b;
  for (TclTest::FakeDevice* d : {&a, &a, &b, &b}) d->IncRef(__FILE__, __LINE__);
  hub.resolved = {&a};
  hub.notify = {&b};
  fsm->ClearResolvedDevices(&hub, true);
  EXPECT_TRUE(hub.resolved.empty());
  EXPECT_TRUE(hub.notify.empty());
  EXPECT_EQ(a.GetRefCount(), 1);  // each list's reference goes, the owner's stays
  EXPECT_EQ(b.GetRefCount(), 1);
  fsm->ClearResolvedDevices(nullptr, true);
  fsm->Stop();
  EXPECT_EQ(hub.refs, 0);
}

TEST(FsmHelpers, UnboundActionsList) {
  const auto unbound = SPBXCtlFSM::UnboundActions();
  std::string list;
  for (const auto& n : unbound) list += n + " ";
  // Every action the table names is served.
  EXPECT_TRUE(unbound.empty()) << list;
}

}  // namespace

namespace {

TEST(FsmEndCheck, NamesALeakedHubAndARunningTimer) {
  HubDouble hub;
  auto* fsm = new ScriptedFsm(&hub);
  fsm->Result(ActionId::ActionOnDial, 0);  // Idle --Dial--> InResolve, 30 s
  fsm->QueueEvent(new SPBXCtlDialEvt(nullptr), true);
  runUntilIdle();
  const std::string report = PbxTest::EndCheck({&hub});
  EXPECT_NE(report.find("hub 1234 not deleted"), std::string::npos) << report;
  EXPECT_NE(report.find("machine of hub 1234: state timer running"), std::string::npos) << report;
  EXPECT_NE(report.find("1 machine(s) alive"), std::string::npos) << report;

  fsm->Result(ActionId::ActOnToutInResolve, 0);  // the timeout ends the call
  advance(30000);
  EXPECT_EQ(PbxTest::EndCheck({&hub}), "");
}

TEST(PbxServices, ResetEmptiesEverySlot) {
  struct Tone : SAlertToneItf {
    std::wstring DefaultAlertToneFile() override { return L"tone.wav"; }
  } tone;
  PBXServices().alertTone = &tone;
  EXPECT_EQ(PBXServices().alertTone->DefaultAlertToneFile(), L"tone.wav");
  ResetPBXServices();
  EXPECT_EQ(PBXServices().alertTone, nullptr);
  EXPECT_EQ(PBXServices().holdMusic, nullptr);
}

}  // namespace
