// The keep-alive handler's state machine on both roles, peer checking through a pinger, the
// reporting of a lost peer, and the settings' rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ThreadTestSupport.h"
#include "standby/FallbackHandler.h"
#include "standby/KeepAliveHandler.h"
#include "velklib/EventLog.h"
#include "velklib/Trace.h"

namespace Standby {
namespace {

using namespace ThreadTest;

// A pinger whose answers the test sets beforehand: startResult decides whether a check can begin,
// and status is what each later poll reads.
struct FakePinger : SPinger {
  bool startResult = true;
  int status = 0;
  std::vector<std::string> started;
  int stops = 0;
  // The host is noted even when the start is refused, so started lists attempts and not successes.
  bool Start(const std::string& host, unsigned) override {
    started.push_back(host);
    return startResult;
  }
  int GetStatus() override { return status; }
  void Stop() override { ++stops; }
};

// Every test runs on a clock that moves only through ManualTicks::Advance, so check times and
// time-outs pass exactly when the test says so. The ids of logged events are collected through a
// sink.
class HandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ManualTicks::Install();
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& r) {
      std::lock_guard<std::mutex> g(m);
      events.push_back(r.eventId);
    });
  }
  // The sink holds a pointer to this fixture, so it has to be removed before the fixture goes
  // away.
  void TearDown() override {
    Tools::SetEventLogSink({});
    Tools::SetTickSource(nullptr);
  }
  // The default of 15000 ms is the shortest check time that the settings accept; 0 turns the
  // checking off. The server name is the peer of a master, while tests of a standby set masterName
  // themselves.
  static SKeepAliveSettings Settings(unsigned checkMs = 15000) {
    SKeepAliveSettings s;
    s.checkTimeMs = checkMs;
    s.standbyServer = "sby";
    return s;
  }
  // Hands out the ids and empties the list, so each call shows only what was logged since the
  // previous one.
  std::vector<unsigned> Events() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(events, {});
  }
  // A wait of zero length only polls, but it also takes the signal: a second call returns false
  // until the next change.
  static bool Notified(SKeepAliveHandlerServer& h) { return h.StateChangeEvent().Wait(Tools::STimeInterval(0)); }

  std::mutex m;
  std::vector<unsigned> events;
  FakePinger pinger;
};

// One row of a transition table: the state before, the event, the state expected after it, and
// whether the state change event must be signalled.
struct Step {
  uint32_t from;
  uint32_t event;
  uint32_t to;
  bool notify;
};

// Runs all rows on one handler, so each row first has to undo what the row before it left behind:
// a running check, a state and perhaps a pending signal.
void RunTable(SKeepAliveHandlerServer& h, FakePinger& pinger, const std::vector<Step>& table, bool master) {
  h.SetPinger(&pinger);
  for (const Step& s : table) {
    // Bring the handler into `from` the way the keep-alive thread would.
    auto reset = [&](uint32_t state) {
      // A row that ended in CHECKING leaves a check running, which would otherwise reach into the
      // next row.
      h.StopPeerServerChecking();
      // CHECKING is set in two steps, by way of FALLBACK, so that it is entered from the same
      // state whatever the last row ended in.
      h.SetState(state == StateChecking ? StateFallback : state);
      if (state == StateChecking) h.SetState(StateChecking);
      // Takes any signal still pending, so that the notification checked below can only come from
      // the event of this row.
      h.StateChangeEvent().Wait(Tools::STimeInterval(0));
    };
    reset(s.from);
    h.HandleEvent(s.event);
    EXPECT_EQ(GetServerStateName(h.GetState()), GetServerStateName(s.to))
        << (master ? "master " : "standby ") << GetServerStateName(s.from) << " + " << GetEventName(s.event);
    EXPECT_EQ(h.StateChangeEvent().Wait(Tools::STimeInterval(0)), s.notify)
        << (master ? "master " : "standby ") << GetServerStateName(s.from) << " + " << GetEventName(s.event);
  }
}

// The master turns ACTIVE as soon as its peer is in FALLBACK, and it stays ACTIVE when the peer
// reports ACTIVE too. It gives up its role in two steps: EvAdminFallback leads to FALLBACK_DEM
// without a signal, and only the peer's EvPeerActive completes the move to FALLBACK and signals
// it.
TEST_F(HandlerTest, MasterTransitions) {
  SKeepAliveHandlerServerPrimary h(MakeVersion(1, 2, 3, 4), Settings(), "mss");
  RunTable(h, pinger,
           {
               {StateFallback, EvPeerActive, StateFallback, false},
               {StateFallback, EvPeerFallback, StateActive, true},
               {StateFallback, EvAdminActive, StateActive, true},
               {StateFallback, EvTimeout, StateChecking, false},
               {StateFallback, EvConnectionLost, StateChecking, false},
               {StateFallback, EvPeerFallbackDem, StateFallback, false},
               {StateActive, EvPeerActive, StateActive, false},
               {StateActive, EvAdminFallback, StateFallbackDem, false},
               {StateActive, EvTimeout, StateActive, false},
               {StateFallbackDem, EvPeerActive, StateFallback, true},
               {StateFallbackDem, EvPeerFallback, StateFallbackDem, false},
               {StateFallbackDem, EvAdminActive, StateActive, false},
               {StateFallbackDem, EvConnectionLost, StateChecking, false},
               {StateChecking, EvPeerActive, StateFallback, false},
               {StateChecking, EvPeerFallback, StateFallbackDem, true},
               {StateChecking, EvCheckError, StateActive, true},
               {StateChecking, EvCheckTimeout, StateActive, true},
               {StateChecking, EvAdminActive, StateActive, true},
           },
           true);
}

// The standby is the yielding side. A peer in FALLBACK or an administrator's EvAdminActive does
// not make it ACTIVE; it takes over when the peer is in FALLBACK_DEM or when a check ends in an
// error or a time-out. When both are ACTIVE it is the one that goes back to FALLBACK.
TEST_F(HandlerTest, StandbyTransitions) {
  SKeepAliveHandlerServerBackup h(MakeVersion(1, 2, 3, 4), Settings(), "sby");
  // Without a peer name there is nothing to check, and EvTimeout would lead straight to ACTIVE
  // instead of CHECKING.
  h.masterName = "mss";
  RunTable(h, pinger,
           {
               {StateFallback, EvPeerActive, StateFallback, false},
               {StateFallback, EvPeerFallback, StateFallback, false},
               {StateFallback, EvPeerFallbackDem, StateActive, true},
               {StateFallback, EvTimeout, StateChecking, false},
               {StateFallback, EvAdminActive, StateFallback, false},
               {StateActive, EvPeerActive, StateFallback, true},
               {StateActive, EvPeerFallbackDem, StateActive, false},
               {StateActive, EvConnectionLost, StateActive, false},
               {StateChecking, EvPeerActive, StateFallback, false},
               {StateChecking, EvPeerFallback, StateFallback, false},
               {StateChecking, EvPeerFallbackDem, StateActive, true},
               {StateChecking, EvCheckError, StateActive, true},
               {StateChecking, EvCheckTimeout, StateActive, true},
           },
           false);
}

// A standby that no longer hears its peer does not take over at once: it pings the host and turns
// ACTIVE only when the check time has run out.
TEST_F(HandlerTest, SilentPeerIsCheckedThenTakenOver) {
  SKeepAliveHandlerServerBackup h(MakeVersion(1, 2, 3, 4), Settings(15000), "sby");
  h.masterName = "mss";
  h.SetPinger(&pinger);
  h.HandleEvent(EvTimeout);
  EXPECT_EQ(h.GetState(), StateChecking);
  ASSERT_EQ(pinger.started, std::vector<std::string>{"mss"});
  h.PollPeerServerChecking();
  EXPECT_EQ(h.GetState(), StateChecking) << "the host answers, the check time has not passed";
  // Exactly the check time passes, which shows that the limit itself already ends the check.
  ManualTicks::Advance(15000);
  h.PollPeerServerChecking();
  EXPECT_EQ(h.GetState(), StateActive);
  EXPECT_TRUE(Notified(h));
  // A start tick of 0 stands for no running check.
  EXPECT_EQ(h.checkStarted, 0u);
  auto ev = Events();
  // The whole takeover logs these two events, in this order, and nothing more.
  EXPECT_EQ(ev, (std::vector<unsigned>{0x8102101A, 0x41022208}));

  // A peer message ends the check without a change that the endpoints would hear.
  SKeepAliveHandlerServerBackup quiet(MakeVersion(1, 2, 3, 4), Settings(15000), "sby");
  quiet.masterName = "mss";
  quiet.SetPinger(&pinger);
  quiet.HandleEvent(EvConnectionLost);
  // Drops what the lost connection logged, so that the last check sees only what the peer's return
  // logs.
  Events();
  quiet.HandleEvent(EvPeerFallback);
  EXPECT_EQ(quiet.GetState(), StateFallback);
  EXPECT_FALSE(Notified(quiet));
  EXPECT_TRUE(Events().empty());
}

// Covers each way a check can end or fail to begin. The clock stands still here, so no row reaches
// ACTIVE because its check time ran out: a takeover comes from the pinger's error or from a check
// that could not be started.
TEST_F(HandlerTest, PingerOutcomes) {
  struct Case {
    const char* what;
    int status;
    bool startOk;
    bool withPinger;
    unsigned checkMs;
    std::string peer;
    uint32_t after;
  } cases[] = {
      {"error -1", -1, true, true, 15000, "mss", StateActive},
      {"error -2", -2, true, true, 15000, "mss", StateActive},
      {"no decision -3", -3, true, true, 15000, "mss", StateChecking},
      {"going on", 1, true, true, 15000, "mss", StateChecking},
      {"cannot start", 0, false, true, 15000, "mss", StateActive},
      {"no pinger", 0, true, false, 15000, "mss", StateActive},
      {"checking off", 0, true, true, 0, "mss", StateActive},
      {"no peer name", 0, true, true, 15000, "", StateActive},
  };
  // Each row gets its own handler and pinger, so no check or state carries over.
  for (const Case& c : cases) {
    FakePinger p;
    p.status = c.status;
    p.startResult = c.startOk;
    SKeepAliveHandlerServerBackup h(1, Settings(c.checkMs), "sby");
    h.masterName = c.peer;
    if (c.withPinger) h.SetPinger(&p);
    h.HandleEvent(EvTimeout);
    // The poll also runs in rows where the event alone may already have led to ACTIVE; it must not
    // change that result.
    h.PollPeerServerChecking();
    EXPECT_EQ(GetServerStateName(h.GetState()), GetServerStateName(c.after)) << c.what;
    // With -3 the pinger gives up without a verdict. The check ends, yet the state stays CHECKING,
    // since an undecided check is no proof that the peer is down.
    if (c.status == -3) {
      EXPECT_EQ(h.checkStarted, 0u) << "no check runs any more";
    }
  }
}

// When both servers are ACTIVE the master stays so and asks for a scan, but only on the first
// report. Later reports of the same collision must not ask again, or each message from the peer
// would start another scan.
TEST_F(HandlerTest, StateCollisionIsResolvedOnce) {
  SKeepAliveHandlerServerPrimary h(1, Settings(), "mss");
  h.HandleEvent(EvPeerFallback);
  ASSERT_EQ(h.GetState(), StateActive);
  h.HandleEvent(EvPeerActive);
  EXPECT_TRUE(h.scanRequest);
  // The first event has to find this flag still false to count as new; setting it by hand here
  // takes the part of the thread.
  h.peerReportedActive = true;  // the thread notes the report after the event
  h.scanRequest = false;
  h.HandleEvent(EvPeerActive);
  EXPECT_FALSE(h.scanRequest);
}

// Two limits work together: one report for each loss, and at least 120 s between two reports even
// when the losses differ.
TEST_F(HandlerTest, ALostPeerIsReportedOncePerLossAndTwoMinutesApart) {
  SKeepAliveHandlerServerPrimary h(1, Settings(), "mss");
  // The second call belongs to the same loss and logs nothing.
  h.ReportPeerLost();
  h.ReportPeerLost();
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_TRUE(h.PeerDownEvent().Wait(Tools::STimeInterval(0)));
  h.HandleEvent(EvPeerActive);  // the loss ends
  // This is a new loss, but only 60 s after the logged report, so it is kept out of the event log.
  ManualTicks::Advance(60000);
  h.ReportPeerLost();
  EXPECT_TRUE(Events().empty());
  h.HandleEvent(EvPeerActive);
  // Now 60 s + 61 s = 121 s have passed since the logged report. The suppressed one in between,
  // only 61 s ago, does not restart the interval.
  ManualTicks::Advance(61000);
  h.ReportPeerLost();
  EXPECT_EQ(Events().size(), 1u);
}

// Appends a companion of the group "gw" that is up. The order of the calls matters, because the
// tests compare by position and a passive group may get its first instance. The handler owns the
// object; the returned reference stays valid when the list grows, since the list holds pointers.
CClient& AddClient(SKeepAliveHandlerServer& h, const std::string& instance, bool active, uint32_t affinity = 0) {
  auto c = std::make_unique<CClient>();
  c->type = PeerGateway;
  c->instanceName = instance;
  c->groupName = "gw";
  c->displayName = instance + "/gw";
  c->up = true;
  c->active = active;
  c->affinity = affinity;
  h.clients[PeerGateway].push_back(std::move(c));
  return *h.clients[PeerGateway].back();
}

// Two routines decide which companion is active, by different rules. DetermineActInstance settles
// one group: it heeds affinity and leaves a single active instance. CheckClientStates goes over
// the groups without looking at affinity, and it lets an active instance named as its group stand
// beside another active one.
TEST_F(HandlerTest, ActiveInstancesOfCompanionGroups) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, bool, uint32_t>> instances;  // name, active, affinity
    bool check;  // CheckClientStates (else DetermineActInstance on an active master)
    std::vector<bool> after;
  } cases[] = {
      {"an active instance is kept", {{"gw-a", true, 0}, {"gw", false, 0}}, false, {true, false}},
      {"the instance named as the group is the candidate", {{"gw-a", false, 0}, {"gw", false, 0}}, false, {false, true}},
      {"one preferring the other server is made passive", {{"gw-a", true, 2}, {"gw-b", false, 0}}, false, {false, true}},
      {"a second active instance is made passive", {{"gw-a", true, 0}, {"gw-b", true, 0}}, false, {true, false}},
      {"check: the group-named active one joins the kept", {{"gw-a", true, 0}, {"gw", true, 0}}, true, {true, true}},
      {"check: a passive group gets its first instance", {{"gw-a", false, 0}, {"gw-b", false, 0}}, true, {true, false}},
      {"check: affinity is not looked at", {{"gw-a", false, 2}}, true, {true}},
  };
  for (const Case& c : cases) {
    SKeepAliveHandlerServerPrimary h(1, Settings(), "mss");
    // The master is made ACTIVE before the companions are added, so this change cannot touch the
    // active flags that the row sets up.
    h.HandleEvent(EvAdminActive);
    for (auto& [name, active, affinity] : c.instances) AddClient(h, name, active, affinity);
    if (c.check)
      h.CheckClientStates();
    else
      h.DetermineActInstance(PeerGateway, "gw");
    std::vector<bool> after;
    // The result is read in list order, which is the order of the row's instances.
    for (auto& p : h.clients[PeerGateway]) after.push_back(p->active);
    EXPECT_EQ(after, c.after) << c.what;
  }
}

// Turning active reads the configuration first and then switches on the gatekeeper and the
// endpoint; turning passive switches them off in the same order without reading it again.
TEST_F(HandlerTest, TheFallbackHandlerSwitchesTheServerOnEachChange) {
  SKeepAliveHandlerServerBackup h(1, Settings(), "sby");
  std::mutex m;
  std::vector<std::string> calls;
  auto record = [&](const char* what) {
    // The name is copied because it is a parameter that ends with the outer call, while the mutex
    // and the list live as long as the test and are captured by reference. The lock is needed
    // since the fallback thread makes these calls.
    return [&, what](bool on) {
      std::lock_guard<std::mutex> g(m);
      calls.push_back(std::string(what) + (on ? " on" : " off"));
    };
  };
  SFallbackActions actions;
  actions.reloadConfiguration = [&] {
    std::lock_guard<std::mutex> g(m);
    calls.push_back("reload");
  };
  actions.gatekeeper = record("gatekeeper");
  actions.sip = record("sip");  // no H.323 endpoint: it is skipped
  auto seen = [&] {
    std::lock_guard<std::mutex> g(m);
    return calls;
  };
  // The thread is not running yet, so both signals below are given before anyone waits; the event
  // has to keep them until the start.
  SFallbackHandler fallback(h, actions, KeepAliveTraceModule());
  h.SetState(StateActive);
  h.StateChangeEvent().Signal();
  h.StateChangeEvent().Signal();  // two changes before the thread wakes are one call
  fallback.Start();
  // Waits at most 300 x 10 ms = 3 s and goes on as soon as the three calls are there.
  for (int i = 0; i < 300 && seen().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Leaves time for a wrong second round to show up; without this pause the comparison could pass
  // before the extra calls arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen(), (std::vector<std::string>{"reload", "gatekeeper on", "sip on"}));
  h.SetState(StateFallback);
  h.StateChangeEvent().Signal();
  for (int i = 0; i < 300 && seen().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen(), (std::vector<std::string>{"reload", "gatekeeper on", "sip on", "gatekeeper off", "sip off"}));
  fallback.Stop();
}

// Turning active while the configuration cannot be read: nothing is switched on, the server reports
// itself passive (to the peer, the companions and the administration) and tries again, waiting longer
// each time, until the configuration is read; then it serves and says so.
TEST_F(HandlerTest, ATakeoverWhoseConfigurationCannotBeReadRetriesAndServesOnlyOnceItIsRead) {
  SKeepAliveHandlerServerBackup h(1, Settings(), "sby");
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<std::chrono::steady_clock::time_point> reloads;
  // The first two attempts throw and the third succeeds: the counter is tested as 2, 1 and then 0.
  int failures = 2;
  SFallbackActions actions;
  actions.reloadConfiguration = [&] {
    std::lock_guard<std::mutex> g(m);
    // The time is noted before the throw, so reloads counts every attempt while calls gets an
    // entry only for the one that succeeds.
    reloads.push_back(std::chrono::steady_clock::now());
    if (failures-- > 0) throw std::runtime_error("the configuration store cannot be reached");
    calls.push_back("reload");
  };
  actions.gatekeeper = [&](bool on) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(on ? "gatekeeper on" : "gatekeeper off");
  };
  auto seen = [&] {
    std::lock_guard<std::mutex> g(m);
    return std::make_pair(calls, reloads.size());
  };
  // Returns active and takingOver from the full record, and checks on the way that the short query
  // gives the same answer for active.
  auto status = [&] {
    SClStandbyStates* r = nullptr;
    EXPECT_EQ(h.GetStates(&r), S_OK);
    auto both = std::make_pair(r->active, uint32_t{r->takingOver});
    FreeStandbyStates(r, r->clientCount);
    int32_t active = -1;
    h.GetServerStateAndType(&active, nullptr, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(active), both.first);
    return both;
  };
  Tools::TraceInit();
  // The messages checked below are part of what is tested, so the level is raised and the capture
  // attached before the thread can trace anything.
  Tools::TraceSetModuleLevel(Tools::TraceInfo, KeepAliveTraceModule());
  TraceCapture capture;
  capture.Attach();
  SFallbackHandler fallback(h, actions, KeepAliveTraceModule());
  fallback.Start();
  h.SetState(StateActive);
  h.StateChangeEvent().Signal();
  // Waits for the first attempt only. The retry is 1000 ms away, which leaves time to look at the
  // server while it is ACTIVE but not serving.
  for (int i = 0; i < 300 && seen().second < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(h.IsServing());
  EXPECT_EQ(h.ReportedState(), StateFallback);
  EXPECT_EQ(status(), std::make_pair(0u, 1u));
  EXPECT_TRUE(seen().first.empty()) << "nothing is switched on without the configuration";
  EXPECT_TRUE(capture.WaitFor("Server is ACTIVE but does not serve: reading the configuration failed (the "
                              "configuration store cannot be reached); trying again in 1000 ms.", 1, 5));
  // The two waits add up to 1000 + 2000 = 3000 ms, so this loop allows up to 10 s.
  for (int i = 0; i < 1000 && seen().first.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen().first, (std::vector<std::string>{"reload", "gatekeeper on"}));
  EXPECT_TRUE(h.IsServing());
  EXPECT_EQ(h.ReportedState(), StateActive);
  EXPECT_EQ(status(), std::make_pair(1u, 0u));
  EXPECT_TRUE(capture.Contains("trying again in 2000 ms."));
  EXPECT_TRUE(capture.Contains("Server serves now: the configuration was read at attempt 3."));
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(reloads.size(), 3u);
    // These are real times, as the retries run without the manual clock being moved. Only lower
    // bounds are checked, each 100 ms below the nominal wait, so a slow machine cannot fail the
    // test.
    EXPECT_GE(reloads[1] - reloads[0], std::chrono::milliseconds(900));
    EXPECT_GE(reloads[2] - reloads[1], std::chrono::milliseconds(1900)) << "each wait is longer";
  }
  // Passive again: nothing serves, nothing is retried.
  h.SetState(StateFallback);
  h.StateChangeEvent().Signal();
  // The third entry is the gatekeeper being switched off, which shows that the thread has dealt
  // with the change.
  for (int i = 0; i < 300 && seen().first.size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(h.IsServing());
  fallback.Stop();
  capture.Detach();
}

// Values out of range are replaced and not refused. A check time of -1 gives the default of 120 s,
// and one below 15 s turns the checking off; a time-out factor of 1 becomes 10, while 2 is kept.
TEST(KeepAliveSettings, Rules) {
  EXPECT_EQ(SKeepAliveSettings::CheckTimeFromSetting(-1), 120000u);
  EXPECT_EQ(SKeepAliveSettings::CheckTimeFromSetting(14), 0u);
  EXPECT_EQ(SKeepAliveSettings::CheckTimeFromSetting(0), 0u);
  EXPECT_EQ(SKeepAliveSettings::CheckTimeFromSetting(15), 15000u);
  EXPECT_EQ(SKeepAliveSettings::TimeoutFactorFromSetting(1), 10u);
  EXPECT_EQ(SKeepAliveSettings::TimeoutFactorFromSetting(2), 2u);

  // Removes values left by earlier runs, so that the check time is really missing and its default
  // of 120000 ms can be seen.
  DeleteMachineKey("Options");
  // A stored port of 0 counts as not set and gives the default, 65010.
  SetMachineNumber("Options", "StandbyPort", 0);
  SetMachineNumber("Options", "StandbyTimeoutFactor", 3);
  SetMachineString("Options", "StandbyServer", "sby.example");
  SetMachineNumber("Options", "StandbyRemotePort", 65020);
  SKeepAliveSettings s = SKeepAliveSettings::Read();
  EXPECT_EQ(s.listenPort, 65010);
  EXPECT_EQ(s.timeoutFactor, 3u);
  EXPECT_EQ(s.checkTimeMs, 120000u);
  EXPECT_EQ(s.standbyServer, "sby.example");
  EXPECT_EQ(s.remotePort, 65020);
  // Arguments that are given win over the stored values; the call without arguments above took the
  // stored ones.
  s = SKeepAliveSettings::Read(7000, "other", 7001);
  EXPECT_EQ(s.listenPort, 7000);
  EXPECT_EQ(s.standbyServer, "other");
  EXPECT_EQ(s.remotePort, 7001);
}

// The status record: the pair's fields, the peer's address only while connected, and the companion
// entries of types 1 to 8 in list order (type 0 left out).
TEST_F(HandlerTest, StatusRecordOfTheMaster) {
  // The first record is taken before any contact: the peer's name and port already come from the
  // settings, while its address stays zero.
  SKeepAliveHandlerServerPrimary h(MakeVersion(1, 2, 3, 4), Settings(), "mss");
  SClStandbyStates* r = nullptr;
  ASSERT_EQ(h.GetStates(&r), S_OK);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->intervalMs, 1000u);
  EXPECT_EQ(r->isMaster, 1u);
  EXPECT_EQ(std::make_tuple(r->versionMajor, r->versionMinor, r->versionBuild, r->versionRevision),
            std::make_tuple(uint16_t(1), uint16_t(2), uint16_t(3), uint16_t(4)));
  EXPECT_EQ(r->active, 0u);
  EXPECT_EQ(r->listenPort, 65010);
  EXPECT_EQ(r->connected, 0u);
  EXPECT_EQ(r->activeSince, 0u);
  ASSERT_NE(r->peerName, nullptr);
  EXPECT_EQ(std::wstring(r->peerName), L"sby");
  EXPECT_EQ(r->peerPort, 65010);
  EXPECT_EQ(r->peerAddress[0] | r->peerAddress[1] | r->peerAddress[2] | r->peerAddress[3], 0);
  EXPECT_EQ(r->clientCount, 0u);
  // GetStates makes a new record on each call and the caller owns it, so this one has to go before
  // r is used again.
  FreeStandbyStates(r, r->clientCount);

  h.SetState(StateActive);
  h.connected = h.authenticated = true;
  // Marks the peer as heard now; the open connection set above would not be enough for the record
  // to say connected.
  h.HeardFromPeer(Tools::GetTickCount32());
  h.peerAddress = 0x0A630002;  // 10.99.0.2
  auto zero = std::make_unique<CClient>();
  zero->instanceName = "ignored";
  h.clients[0].push_back(std::move(zero));
  // The companions are added with types 3, 1, 3, so the expected order pm-a, pm-b, pm-c shows that
  // the record goes by type first and by list position within a type.
  for (auto [type, name, affinity, active] : {std::make_tuple(3u, "pm-b", 2u, false), std::make_tuple(1u, "pm-a", 1u, true),
                                              std::make_tuple(3u, "pm-c", 3u, true)}) {
    auto c = std::make_unique<CClient>();
    c->type = type;
    c->instanceName = name;
    c->groupName = "g" + std::to_string(type);
    c->affinity = affinity;
    c->active = active;
    c->up = true;
    c->intervalMs = 500;
    // The socket is never opened; the record reads only the address and port that are set here.
    c->connection = std::make_unique<SKeepAliveSocket>(64, 64);
    c->connection->peerAddress = 0x7F000001;
    c->connection->peerPort = 4000;
    h.clients[type].push_back(std::move(c));
  }
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(h.GetStates(&r), S_OK);
  EXPECT_EQ(r->active, 1u);
  // The server reads the clock itself, so a second may turn in between; a difference of up to 2 s
  // is accepted.
  EXPECT_LE(std::abs(int64_t(r->activeSince) - before), 2);
  EXPECT_EQ(r->connected, 1u);
  EXPECT_EQ(r->authenticated, 1u);
  EXPECT_EQ(std::vector<int>(r->peerAddress, r->peerAddress + 4), (std::vector<int>{10, 99, 0, 2}));
  ASSERT_EQ(r->clientCount, 3u);
  const SClStandbyClientState* e = r->Clients();
  EXPECT_EQ(std::wstring(e[0].instanceName), L"pm-a");
  EXPECT_EQ(std::wstring(e[1].instanceName), L"pm-b");
  EXPECT_EQ(std::wstring(e[2].instanceName), L"pm-c");
  EXPECT_EQ(std::wstring(e[2].groupName), L"g3");
  EXPECT_EQ(std::make_tuple(e[0].senderType, e[0].affinity0, e[0].affinity1, e[0].active), std::make_tuple(1u, 1u, 0u, 1u));
  EXPECT_EQ(std::make_tuple(e[1].senderType, e[1].affinity0, e[1].affinity1, e[1].active), std::make_tuple(3u, 0u, 1u, 0u));
  EXPECT_EQ(std::make_tuple(e[2].affinity0, e[2].affinity1, e[2].up, e[2].intervalMs), std::make_tuple(1u, 1u, 1u, 500u));
  EXPECT_EQ(e[2].peerPort, 4000);
  EXPECT_EQ(std::vector<int>(e[2].peerAddress, e[2].peerAddress + 4), (std::vector<int>{127, 0, 0, 1}));
  EXPECT_LE(std::abs(int64_t(r->lastHeard) - before), 2);
  FreeStandbyStates(r, r->clientCount);

  // The connection is still open, but the peer was last heard longer ago than the time-out
  // (10 x 1 s): not connected, and the record says since when.
  const uint32_t lastHeard = static_cast<uint32_t>(h.heardAt);
  // 11000 ms of silence is more than the factor 10 times the interval of 1000 ms. Only the tick is
  // moved back; the wall time in heardAt stays and must appear unchanged in the record.
  // Authenticated also stays 1, as it does not depend on the silence.
  h.heardTick = Tools::GetTickCount32() - 11000;
  ASSERT_EQ(h.GetStates(&r), S_OK);
  EXPECT_EQ(std::make_tuple(r->connected, r->authenticated, r->lastHeard), std::make_tuple(0u, 1u, lastHeard));
  FreeStandbyStates(r, r->clientCount);
  int32_t peer = -1;
  h.GetServerStateAndType(nullptr, nullptr, &peer);
  EXPECT_EQ(peer, 0);

  EXPECT_EQ(h.GetStates(nullptr), E_POINTER);
}

// A standby learns its master's name from elsewhere than the server setting: although the settings
// name a server, the record shows an empty name and port 0.
TEST_F(HandlerTest, StatusRecordOfAStandbyNotYetReached) {
  SKeepAliveHandlerServerBackup h(MakeVersion(1, 2, 3, 4), Settings(), "sby");
  SClStandbyStates* r = nullptr;
  ASSERT_EQ(h.GetStates(&r), S_OK);
  EXPECT_EQ(r->isMaster, 0u);
  ASSERT_NE(r->peerName, nullptr);  // an empty string, not a null one
  EXPECT_EQ(SysStringLen(r->peerName), 0u);
  EXPECT_EQ(r->peerPort, 0);
  FreeStandbyStates(r, r->clientCount);
}

// FALLBACK_DEM counts as active, because a server that is asked to hand over serves until the peer
// has taken its place. In the last row the connection is open but the peer was never heard, so it
// is reported as not connected.
TEST_F(HandlerTest, ShortStateQuery) {
  struct Case {
    bool master;
    uint32_t state;
    bool connected;
    bool heard;  // the authenticated peer was heard just now
    int32_t active, type, peer;
  };
  for (const Case& c : {Case{true, StateFallback, false, false, 0, 1, 0}, Case{true, StateActive, true, true, 1, 1, 1},
                        Case{false, StateFallbackDem, true, true, 1, 2, 1}, Case{false, StateFallback, false, false, 0, 2, 0},
                        Case{false, StateFallback, true, false, 0, 2, 0}}) {
    std::unique_ptr<SKeepAliveHandlerServer> h;
    if (c.master)
      h = std::make_unique<SKeepAliveHandlerServerPrimary>(1, Settings(), "mss");
    else
      h = std::make_unique<SKeepAliveHandlerServerBackup>(1, Settings(), "sby");
    h->SetState(c.state);
    h->connected = c.connected;
    if (c.heard) h->HeardFromPeer(Tools::GetTickCount32());
    int32_t active = -1, type = -1, peer = -1;
    EXPECT_EQ(h->GetServerStateAndType(&active, &type, &peer), S_OK);
    EXPECT_EQ(std::make_tuple(active, type, peer), std::make_tuple(c.active, c.type, c.peer)) << c.state;
    // A caller that wants none of the values still gets S_OK.
    EXPECT_EQ(h->GetServerStateAndType(nullptr, nullptr, nullptr), S_OK);
  }
}

}  // namespace
}  // namespace Standby
