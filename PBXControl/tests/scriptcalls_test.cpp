// Calls a routing script serves: connect-to a user's phone, its timeout, several destinations and
// the refusals, a trunk that never alerts, busy queries and the end of the script.
#include <gtest/gtest.h>

#include <algorithm>

#include "CallFixture.h"
#include "Gatekeeper/Bandwidth.h"
#include "PBXControl/Events.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

constexpr int kResolvedMediaA = 5, kConnected = 35, kDiscScrRunning = 61;

PbxTest::FakeScriptServer* g_script = nullptr;
SPBXCtlHub* g_scriptHub = nullptr;  // the hub the script runs on; the secondary hubs have none

// alice (user 1) calls bob (user 2, "201"), whose script the fake script server runs; carol (user 3,
// "202") and dave (user 4, "203") are other users, "0891" a trunk destination.
class ScriptCallTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    CallFixture::SetUp();
    g_script = &script;
    g_scriptHub = nullptr;
    PBXServices().scriptServerOf = [](SPBXCtlHub* hub) -> SCtlScriptServerItf* {
      return !g_scriptHub || hub == g_scriptHub ? g_script : nullptr;
    };
    alice = Phone(1);
    bobPhone = Phone(2);
    carolPhone = Phone(3);
    davePhone = Phone(4);
    trunk = Gateway(1);
    h.gk.routes[L"200"] = {VkTCL::ResolveResults::Success, alice, L"200"};
    h.gk.routes[L"201"] = {VkTCL::ResolveResults::Success, bobPhone, L"201"};
    h.gk.routes[L"202"] = {VkTCL::ResolveResults::Success, carolPhone, L"202"};
    h.gk.routes[L"203"] = {VkTCL::ResolveResults::Success, davePhone, L"203"};
    h.gk.routes[L"0891"] = {VkTCL::ResolveResults::Success, trunk, L"0891"};
  }
  void TearDown() override {
    g_script = nullptr;
    g_scriptHub = nullptr;
    CallFixture::TearDown();
  }
  // alice's call to bob, his script started and running.
  LoggingCall* CallBob() {
    LoggingCall* a = Call(alice, L"201");
    g_scriptHub = Hub();
    EXPECT_EQ(script.started.size(), 1u) << capture.Text();
    EXPECT_EQ(State(), kResolvedMediaA);
    script.hostRuns = true;
    return a;
  }
  void ConnectTo(const std::wstring& destinations, int timeoutS = 0, const std::wstring& alertTone = L"",
                 bool proceed = false) {
    auto* req = new SPBXCtlScriptConnectToEvt(caller->GetTclCall());
    req->destinations = destinations;
    req->timeout = timeoutS;
    req->alertTone = alertTone;
    req->proceed = proceed;
    script.waitsForConnectTo = true;
    script.Request(*Hub()->GetFSM(), req);
    PbxTest::runUntilIdle();
  }
  // The results of the events fed to the script with this id, in order.
  std::vector<int> Fed(int id) const {
    std::vector<int> out;
    for (const auto& f : script.fed)
      if (f.id == id) out.push_back(f.result);
    return out;
  }
  LoggingCall* LegOf(PbxTest::CountingDevice* device) {
    for (auto it = h.phones.outgoing.rbegin(); it != h.phones.outgoing.rend(); ++it)
      if ((*it)->GetDevice() == device) return *it;
    return nullptr;
  }
  // The script ends the call as a script does at its end.
  void Finish(int endCall = 0) {
    script.hostRuns = false;
    script.waitsForConnectTo = false;
    auto* fin = new SPBXCtlScriptFinishedEvt(caller->GetTclCall());
    fin->endCall = endCall;
    if (SPBXCallHub* hub = Hub()) script.Request(*hub->GetFSM(), fin);
    else delete fin;
    PbxTest::runUntilIdle();
  }

  PbxTest::FakeScriptServer script;
  PbxTest::CountingDevice* bobPhone = nullptr;
  PbxTest::CountingDevice* carolPhone = nullptr;
  PbxTest::CountingDevice* davePhone = nullptr;
  PbxTest::CountingDevice* trunk = nullptr;
};

TEST_F(ScriptCallTest, ConnectToTheUsersPhoneJoinsTheCallUntilTheCallerHangsUp) {
  h.phones.armOutgoing = [](LoggingCall& leg) {
    leg.answerAfterMs = 100;
    leg.confirmLateDisconnect = true;
  };
  caller = CallBob();
  ConnectTo(L"201");
  PbxTest::advance(100);
  LoggingCall* bob = LegOf(bobPhone);
  ASSERT_NE(bob, nullptr) << capture.Text();
  EXPECT_EQ(h.phones.outgoing.size(), 1u);
  EXPECT_EQ(Fed(EvScrConToDone), std::vector<int>{VkTCL::ResultSuccess}) << capture.Text();
  EXPECT_EQ(State(), kConnected);
  script.waitsForConnectTo = false;

  caller->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(bob->log, "SignalDisconnect 25 late")) << capture.Text();
  ASSERT_FALSE(Fed(EvScrPeerTerm).empty());
  EXPECT_EQ(Fed(EvScrPeerTerm)[0], VkTCL::ResultOriginatorDisconnected);
  EXPECT_EQ(State(), kDiscScrRunning);  // the hub lives on for the script
  Finish();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(StoreRows("UserPhoneCalls", {"UserID", "State"}), std::vector<std::string>{"UserID=2 State=0"});
  EXPECT_EQ(Cdrs().size(), 1u);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(ScriptCallTest, CallerHangingUpWhileTheScriptWaitsEndsOnlyAtTheScriptsEnd) {
  caller = CallBob();
  caller->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_NE(State(), kStateDisconnected) << capture.Text();
  EXPECT_FALSE(Fed(EvScrPeerTerm).empty());
  Finish();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(ScriptCallTest, ConnectToTimesOutAfterTheScriptsTime) {
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.ringAfterMs = 100; };
  caller = CallBob();
  ConnectTo(L"202", 20);
  PbxTest::advance(100);
  LoggingCall* carol = LegOf(carolPhone);
  ASSERT_NE(carol, nullptr) << capture.Text();
  EXPECT_TRUE(Has(caller->log, "SignalAlerting"));
  PbxTest::advance(19999);  // the time runs from her ringing
  EXPECT_TRUE(Fed(EvScrConToDone).empty());
  PbxTest::advance(1);
  EXPECT_TRUE(Has(carol->log, "SignalDisconnect 16")) << capture.Text();
  EXPECT_EQ(Fed(EvScrConToDone), std::vector<int>{VkTCL::ResultScriptActionTimeout});
  Finish(1);
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// A phone that hears nothing of its INVITE: the connect-to's outgoing time-out (10 s) and the SIP
// leg's own give-up after the same 10 s, which reports the destination unreachable, run out
// together, and their expiries reach the call in either order (separate timers, separate threads).
// Either way the script hears the time-out, never the unreachable destination (a script that passes
// that on to the caller would fail the call instead of reporting it unanswered).
TEST_F(ScriptCallTest, ADestinationGivingUpAsTheConnectToRunsOutIsTheTimeOut) {
  struct Case {
    const char* name;
    bool giveUpFirst;
  } const cases[] = {
      {"the leg's give-up is handled before the expiry", true},
      {"the expiry is handled before the leg's give-up", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.started.clear();
    script.fed.clear();
    g_scriptHub = nullptr;
    caller = CallBob();
    ConnectTo(L"202", 20);
    LoggingCall* carol = LegOf(carolPhone);
    ASSERT_NE(carol, nullptr) << capture.Text();
    PbxTest::advance(9999);
    EXPECT_TRUE(Fed(EvScrConToDone).empty());
    if (c.giveUpFirst) {
      // The clock reaches the time-out; the leg's Disconnect is queued before the expiry's work item.
      ThreadTest::ManualTicks::Advance(1);
      carol->Disconnect(VkTCL::ResultUnreachable);
      Tools::STimeInterval next;
      PbxTest::Process()->GetTimerList().Process(next);
      PbxTest::runUntilIdle();
    } else {
      PbxTest::advance(1);
      carol->Disconnect(VkTCL::ResultUnreachable);
      PbxTest::runUntilIdle();
    }
    EXPECT_EQ(Fed(EvScrConToDone), std::vector<int>{VkTCL::ResultScriptActionTimeout}) << capture.Text();
    EXPECT_EQ(State(), kResolvedMediaA);
    Finish(1);
    EXPECT_EQ(State(), kStateDisconnected);
    EXPECT_EQ(h.EndReport(), "");
  }
}

TEST_F(ScriptCallTest, OfSeveralDestinationsTheFirstToAnswerWins) {
  h.phones.armOutgoing = [](LoggingCall& leg) {
    leg.ringAfterMs = 100;
    leg.confirmLateDisconnect = true;
  };
  caller = CallBob();
  ConnectTo(L"202;;203", 20);
  PbxTest::advance(100);
  LoggingCall* carol = LegOf(carolPhone);
  LoggingCall* dave = LegOf(davePhone);
  ASSERT_TRUE(carol && dave) << capture.Text();
  EXPECT_EQ(h.phones.outgoing.size(), 2u);  // the empty one between is skipped
  VkTCL::SMediaChannelInfo channel = dave->offered[0];
  dave->Connect(&channel);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kConnected) << capture.Text();
  // carol's ring ends with her secondary call, which the transfer of dave's call released.
  EXPECT_TRUE(Has(carol->log, "SignalDisconnect 9")) << capture.Text();
  EXPECT_TRUE(Has(caller->log, "SignalConnect"));
  EXPECT_EQ(Fed(EvScrConToDone), std::vector<int>{VkTCL::ResultSuccess});
  script.waitsForConnectTo = false;
  caller->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(dave->log, "SignalDisconnect 25 late"));
  Finish();
  EXPECT_EQ(State(), kStateDisconnected) << capture.Text();
  EXPECT_EQ(h.EndReport(), "");
}

// Destinations the script cannot reach are refused at once, and the script goes on.
TEST_F(ScriptCallTest, UnreachableDestinationsAreRefusedAtOnce) {
  struct Case {
    const wchar_t* destinations;
    int result;
  } cases[] = {
      {L"", VkTCL::ResultUnknownNumber},
      {L";;", VkTCL::ResultUnknownNumber},
      {L"999", VkTCL::ResultUnknownNumber},
      {L"200", VkTCL::ResultDivertToCallerImpossible},  // back to alice herself
  };
  caller = CallBob();
  for (const Case& c : cases) {
    SCOPED_TRACE(Tools::ToNarrowString(c.destinations));
    script.fed.clear();
    ConnectTo(c.destinations, 20);
    EXPECT_EQ(Fed(EvScrConToDone), std::vector<int>{c.result}) << capture.Text();
    EXPECT_EQ(State(), kResolvedMediaA);
    EXPECT_TRUE(h.phones.outgoing.empty());
  }
  Finish(1);
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(ScriptCallTest, IntercomCallRingsOnlyTheFirstDestination) {
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.ringAfterMs = 100; };
  caller = CallBob();
  ASSERT_EQ(caller->DirectCall(), 0);
  PbxTest::runUntilIdle();
  ConnectTo(L"202;203", 20);
  EXPECT_EQ(h.phones.outgoing.size(), 1u) << capture.Text();
  EXPECT_NE(LegOf(carolPhone), nullptr);
  EXPECT_EQ(LegOf(davePhone), nullptr);
  Finish(1);
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// A call without a script to a trunk destination that sends its media but never rings: nobody waits
// for a connect-to answer. The destination has not answered: its leg gives up with NoAnswer, the
// trunk has no further routing entry, and the caller is released with the same result, which the
// record carries.
TEST_F(ScriptCallTest, TrunkDestinationThatNeverAlertsIsGivenUpAfterTheOutgoingTimeout) {
  caller = Call(alice, L"0891");
  ASSERT_EQ(h.phones.outgoing.size(), 1u);
  LoggingCall* out = h.phones.outgoing.back();
  out->MediaInfo(0, &out->media, false);
  PbxTest::runUntilIdle();
  auto disconnects = [](const LoggingCall* leg) {
    std::vector<std::string> out;
    for (const std::string& l : leg->log)
      if (l.rfind("SignalDisconnect", 0) == 0) out.push_back(l);
    return out;
  };
  PbxTest::advance(29999);  // a trunk's outgoing time-out is at least 30 s
  EXPECT_TRUE(disconnects(caller).empty());
  EXPECT_TRUE(disconnects(out).empty());
  PbxTest::advance(1);
  EXPECT_EQ(disconnects(caller), std::vector<std::string>{"SignalDisconnect 4"}) << capture.Text();
  ASSERT_FALSE(disconnects(out).empty());
  for (const std::string& l : disconnects(out)) EXPECT_EQ(l, "SignalDisconnect 4");
  EXPECT_EQ(h.phones.outgoing.size(), 1u) << "no second attempt on the same trunk";
  EXPECT_EQ(State(), kStateDisconnected);
  auto rows = Cdrs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DisconnectReason"], "NoAnswer");
  EXPECT_EQ(h.EndReport(), "");
}

// The same time-out with two destinations ringing at once (a number on two trunk devices): every
// leg ends, none is left ringing without a timer.
TEST_F(ScriptCallTest, TwoDestinationsThatNeverAlertAreBothGivenUpAfterTheOutgoingTimeout) {
  PbxTest::CountingDevice* second = Gateway(2);
  PbxTest::FakeGatekeeper::Route both(VkTCL::ResolveResults::Success, nullptr, L"0892");
  both.members = {trunk, second};
  both.ringAll = true;
  h.gk.routes[L"0892"] = both;
  caller = Call(alice, L"0892");
  ASSERT_EQ(h.phones.outgoing.size(), 2u) << capture.Text();
  for (LoggingCall* out : h.phones.outgoing) out->MediaInfo(0, &out->media, false);
  PbxTest::runUntilIdle();
  auto disconnected = [](const LoggingCall* leg) {
    for (const std::string& l : leg->log)
      if (l.rfind("SignalDisconnect", 0) == 0) return true;
    return false;
  };
  PbxTest::advance(30000);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(disconnected(caller)) << capture.Text();
  for (LoggingCall* out : h.phones.outgoing) EXPECT_TRUE(disconnected(out)) << capture.Text();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// ---- busy queries ----

constexpr int kFree = 0, kBusy = 1, kNotLoggedIn = 2;

TEST_F(ScriptCallTest, BusyQueryAnswersWhatTheUsersPhoneSays) {
  struct Case {
    const char* name;
    const wchar_t* who;
    int answer;  // the phone's busy information; -1: none
    int waitMs;
    int expected;
  } cases[] = {
      {"free", L"202", VkTCL::ResultSuccess, 0, kFree},
      {"busy", L"202", VkTCL::ResultBusy, 0, kBusy},
      {"no answer in 5 s", L"202", -1, 5000, kBusy},
      {"nobody", L"999", -1, 0, kNotLoggedIn},
  };
  caller = CallBob();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.fed.clear();
    const size_t placed = h.phones.outgoing.size();
    auto* req = new SPBXCtlScriptIsBusyReqEvt(nullptr);
    req->who = c.who;
    script.Request(*Hub()->GetFSM(), req);
    PbxTest::runUntilIdle();
    if (c.answer >= 0) {
      ASSERT_EQ(h.phones.outgoing.size(), placed + 1) << capture.Text();
      EXPECT_TRUE(Fed(EvScrIsBusyDone).empty());
      h.phones.outgoing.back()->BusyInfo(c.answer);
      PbxTest::runUntilIdle();
    }
    if (c.waitMs > 0) {
      PbxTest::advance(c.waitMs - 1);
      EXPECT_TRUE(Fed(EvScrIsBusyDone).empty());
      PbxTest::advance(1);
    }
    EXPECT_EQ(Fed(EvScrIsBusyDone), std::vector<int>{c.expected}) << capture.Text();
    EXPECT_EQ(State(), kResolvedMediaA);
  }
  // The script started with its user's resolution given back, and the named nobody's as well.
  EXPECT_TRUE(capture.Contains("SPBXCtlFSM::ActionOnDial") &&
              capture.Contains("() free bandwidth for resolved device [c]"))
      << capture.Text();
  EXPECT_TRUE(capture.Contains("() free bandwidth for resolved device [j]")) << capture.Text();
  Finish(1);
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// A user is free only once every device of theirs said so; a group as soon as one member is.
TEST_F(ScriptCallTest, BusyQueryWaitsForAllOfAUsersDevicesButOnlyOneGroupMember) {
  PbxTest::CountingDevice* carolDesk = Phone(3);
  PbxTest::FakeGatekeeper::Route user{VkTCL::ResolveResults::Success, nullptr, L"205"};
  user.members = {carolPhone, carolDesk};
  user.ringAll = true;
  h.gk.routes[L"205"] = user;
  PbxTest::FakeGatekeeper::Route group{VkTCL::ResolveResults::SuccessGroup, nullptr, L"310"};
  group.members = {carolPhone, davePhone};
  group.groupId = 2;
  group.ringAll = true;
  h.gk.routes[L"310"] = group;
  caller = CallBob();
  for (bool isGroup : {false, true}) {
    SCOPED_TRACE(isGroup ? "group" : "user");
    script.fed.clear();
    const size_t placed = h.phones.outgoing.size();
    auto* req = new SPBXCtlScriptIsBusyReqEvt(nullptr);
    req->who = isGroup ? L"310" : L"205";
    script.Request(*Hub()->GetFSM(), req);
    PbxTest::runUntilIdle();
    ASSERT_EQ(h.phones.outgoing.size(), placed + 2) << capture.Text();
    h.phones.outgoing[placed]->BusyInfo(VkTCL::ResultSuccess);
    PbxTest::runUntilIdle();
    if (!isGroup) {
      EXPECT_TRUE(Fed(EvScrIsBusyDone).empty());
      h.phones.outgoing[placed + 1]->BusyInfo(VkTCL::ResultSuccess);
      PbxTest::runUntilIdle();
    }
    EXPECT_EQ(Fed(EvScrIsBusyDone), std::vector<int>{kFree}) << capture.Text();
  }
  Finish(1);
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// ---- the script's media through the voice call ----

class ScriptMediaTest : public ScriptCallTest {
protected:
  void SetUp() override {
    ScriptCallTest::SetUp();
    h.gk.scriptDevice = h.gk.AddDevice(2, VkTCL::DeviceTypes::Voicemail);
  }
  void Play(const std::wstring& file) {
    auto* req = new SPBXCtlScriptPlayMessageEvt(nullptr);
    req->soundFile = file;
    script.Request(*Hub()->GetFSM(), req);
    PbxTest::runUntilIdle();
  }
  void Digits(int repetitions) {
    auto* req = new SPBXCtlScriptGetDTMFInputEvt(nullptr);
    req->soundFile = L"menu.wav";
    req->repetitions = repetitions;
    req->timeout = 10;
    script.Request(*Hub()->GetFSM(), req);
    PbxTest::runUntilIdle();
  }
  PbxTest::VoiceCallLeg* Voice() { return h.voice.voiceCalls.empty() ? nullptr : h.voice.voiceCalls.back(); }
};

constexpr int kConnectedToVoiceCall = 36, kConToVCNextConToVCAlert = 44, kResolvedStartNewScript = 9;

// bob's script has played its greeting: the caller is with the voice call.
class ConnectFromVoiceCallTest : public ScriptMediaTest {
protected:
  void SetUp() override {
    ScriptMediaTest::SetUp();
    h.services.voiceCalls.everyVoiceLeg = true;
    StartCall();
  }
  void StartCall() {
    g_scriptHub = nullptr;
    script.started.clear();
    script.startedUsers.clear();
    caller = CallBob();
    Play(L"welcome.wav");
    PbxTest::advance(2000);
    ASSERT_EQ(State(), kConnectedToVoiceCall) << capture.Text();
    script.fed.clear();
  }
  // The state of the hub the script runs on (the connect-to's secondary hubs live beside it).
  int MainState() {
    int found = kStateDisconnected;
    for (SPBXCallHub* hub : endpoint->PinHubs()) {
      if (hub == g_scriptHub && hub->GetFSM()) found = hub->GetFSM()->GetState();
      hub->DecRef(__FILE__, __LINE__);
    }
    return found;
  }
  // The destination's secondary call was joined into the caller's: the voice call left, the two
  // are connected. Then the caller hangs up and the script ends.
  void ExpectJoinedThenHangUp(PbxTest::VoiceCallLeg* voice, LoggingCall* destination) {
    EXPECT_EQ(MainState(), kConnected) << capture.Text();
    EXPECT_EQ(endpoint->HubCount(), 1u);
    EXPECT_TRUE(Has(voice->log, "SignalDisconnect 9"));
    EXPECT_TRUE(Has(caller->log, "SignalConnect"));
    EXPECT_TRUE(Has(destination->log, "SignalConnect"));
    script.waitsForConnectTo = false;
    caller->Disconnect(VkTCL::ResultCallDisconnected);
    PbxTest::runUntilIdle();
    Finish();
    EXPECT_EQ(State(), kStateDisconnected) << capture.Text();
    EXPECT_EQ(h.EndReport(), "");
  }
  PbxTest::FakeVoiceCall* VoiceFake() {
    return Voice() ? static_cast<PbxTest::FakeVoiceCall*>(h.services.voiceCalls.VoiceCallOf(Voice()->GetTclCall()))
                   : nullptr;
  }
};

// The caller hears the tone the script chose from the voice call while the destination rings, and
// is joined to the destination when it answers.
TEST_F(ConnectFromVoiceCallTest, CallerHearsTheAlertToneUntilTheDestinationAnswers) {
  struct Case {
    const wchar_t* tone;
    const wchar_t* played;
  } cases[] = {
      {L"", L"alert.wav"},
      {L"##holdmusic#", L"hold0.wav"},
      {L"ringback.wav", L"ringback.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Tools::ToNarrowString(c.tone));
    if (c.tone != cases[0].tone) StartCall();
    h.phones.armOutgoing = [](LoggingCall& leg) {
      leg.ringAfterMs = 100;
      leg.answerAfterMs = 300;
      leg.answerMediaInfoReq = true;
      leg.confirmLateDisconnect = true;
    };
    caller->answerMediaInfoReq = true;
    PbxTest::VoiceCallLeg* voice = Voice();
    ConnectTo(L"202", 20, c.tone);
    EXPECT_EQ(MainState(), kConToVCNextConToVCAlert) << capture.Text();
    ASSERT_NE(VoiceFake(), nullptr);
    EXPECT_EQ(Tools::ToNarrowString(VoiceFake()->alertToneFile), Tools::ToNarrowString(c.played));
    EXPECT_TRUE(Has(voice->log, "SignalAlerting"));
    EXPECT_TRUE(Has(caller->log, "SignalTonesAvailable"));
    EXPECT_TRUE(Fed(EvScrConToDone).empty());
    PbxTest::advance(300);
    LoggingCall* carol = LegOf(carolPhone);
    ASSERT_NE(carol, nullptr) << capture.Text();
    EXPECT_EQ(carol->answered, 1);
    ExpectJoinedThenHangUp(voice, carol);
  }
}

TEST_F(ConnectFromVoiceCallTest, RefusedConnectToLeavesTheCallerWithTheVoiceCall) {
  struct Case {
    const char* name;
    const wchar_t* destinations;
    bool voiceCall;
    int result;
  } cases[] = {
      {"empty destination", L"", true, VkTCL::ResultUnknownNumber},
      {"unknown number", L"999", true, VkTCL::ResultUnknownNumber},
      {"no voice call behind the leg", L"202", false, VkTCL::ResultFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.fed.clear();
    h.services.voiceCalls.calls.clear();
    h.services.voiceCalls.everyVoiceLeg = c.voiceCall;
    ConnectTo(c.destinations, 20);
    EXPECT_EQ(Fed(EvScrConToDone), std::vector<int>{c.result}) << capture.Text();
    EXPECT_TRUE(h.phones.outgoing.empty());
  }
  Finish(1);
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// With the proceed flag the destination user's own script takes the call over once the caller's new
// media has come: a new voice call for that script becomes the caller's peer.
TEST_F(ConnectFromVoiceCallTest, ProceedHandsTheCallerToTheDestinationsScript) {
  PbxTest::VoiceCallLeg* oldVoice = Voice();
  ConnectTo(L"202", 20, L"", true);
  EXPECT_EQ(State(), kResolvedStartNewScript) << capture.Text();
  EXPECT_TRUE(Has(caller->log, "SignalMediaInfoReq"));
  EXPECT_EQ(script.started.size(), 1u);  // nothing resolved before the media comes

  caller->MediaInfo(0, &caller->media, false);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kConnectedToVoiceCall) << capture.Text();
  ASSERT_EQ(script.startedUsers.size(), 2u);
  EXPECT_EQ(script.startedUsers[1], 3);  // carol's script
  EXPECT_TRUE(Has(oldVoice->log, "SignalDisconnect 26"));
  EXPECT_TRUE(h.phones.outgoing.empty());
  PbxTest::VoiceCallLeg* fresh = Voice();
  ASSERT_NE(fresh, oldVoice);
  EXPECT_EQ(Hub()->GetDestCall(), fresh->GetTclCall());
  ASSERT_NE(VoiceFake(), nullptr);
  EXPECT_TRUE(VoiceFake()->skipAlerting);  // the caller is with it already
  EXPECT_TRUE(Fed(EvScrConToDone).empty());  // the old script is ended by the script server

  caller->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  Finish();
  EXPECT_EQ(State(), kStateDisconnected) << capture.Text();
  EXPECT_EQ(h.EndReport(), "");
}

// A second connect-to after the first failed, to a trunk with the proceed flag: the trunk is rung
// from a secondary hub behind a connector call while the caller stays with the voice call, and the
// caller is joined to it when it answers.
TEST_F(ConnectFromVoiceCallTest, SecondConnectToRingsATrunkThroughASecondaryHub) {
  h.phones.armOutgoing = [this](LoggingCall& leg) {
    if (leg.GetDevice() == carolPhone) return;  // carol is busy
    leg.ringAfterMs = 100;
    leg.answerAfterMs = 300;
    leg.answerMediaInfoReq = true;
    leg.confirmLateDisconnect = true;
  };
  ConnectTo(L"202", 20);
  LoggingCall* carol = LegOf(carolPhone);
  ASSERT_NE(carol, nullptr) << capture.Text();
  carol->Disconnect(VkTCL::ResultBusy);
  PbxTest::runUntilIdle();
  EXPECT_EQ(Fed(EvScrConToDone), std::vector<int>{VkTCL::ResultBusy}) << capture.Text();
  ASSERT_EQ(State(), 38) << capture.Text();
  script.fed.clear();

  ConnectTo(L"0891", 20, L"", true);
  EXPECT_TRUE(capture.Contains("() create connector call and secondary call hub")) << capture.Text();
  EXPECT_EQ(MainState(), kConToVCNextConToVCAlert);
  EXPECT_EQ(endpoint->HubCount(), 2u);
  PbxTest::VoiceCallLeg* voice = Voice();
  caller->answerMediaInfoReq = true;
  LoggingCall* out = LegOf(trunk);
  ASSERT_NE(out, nullptr) << capture.Text();
  EXPECT_TRUE(Fed(EvScrConToDone).empty());
  PbxTest::advance(300);
  EXPECT_EQ(out->answered, 1);
  ExpectJoinedThenHangUp(voice, out);
}

constexpr int kOnHold = 46;

TEST_F(ScriptMediaTest, PlayMessageBringsTheCallerToTheVoiceCallAndAnswersAtItsEnd) {
  caller = CallBob();
  Play(L"welcome.wav");
  ASSERT_NE(Voice(), nullptr) << capture.Text();
  EXPECT_TRUE(Has(Voice()->log, "SignalPlayVoiceMsg welcome.wav"));
  EXPECT_TRUE(capture.Contains("ResolvedMediaA --ScrPlayMsg--> DialingMediaA"));
  EXPECT_TRUE(Fed(EvScrPlayMsgDone).empty());
  PbxTest::advance(2000);  // the voice call rings, then answers and plays
  EXPECT_TRUE(Has(caller->log, "SignalConnect")) << capture.Text();
  EXPECT_EQ(State(), kConnectedToVoiceCall);
  EXPECT_EQ(Fed(EvScrPlayMsgDone), std::vector<int>{VkTCL::ResultSuccess});

  // With the caller, the voice call repeats the prompt as often as the script says.
  Digits(3);
  EXPECT_EQ(Voice()->dtmfRepetitions, 3);
  EXPECT_EQ(Fed(EvScrGetDTMFDone).size(), 1u) << capture.Text();

  // The script ends and asks to end the call: the caller is released, the hub waits for the rest.
  Finish(1);
  EXPECT_TRUE(capture.Contains("ConnectedToVoiceCall --ScrFinish--> DisconnectPending (Result: 1, Timeout: 60)"))
      << capture.Text();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// A caller whose media comes only after the answer (an H.323 phone without fast start): the voice call
// answers first, and the caller's media then brings the call to the voice call, not to a user, so that
// the prompt's end and the caller's keys reach the script.
TEST_F(ScriptMediaTest, CallerWithLateMediaReachesTheVoiceCallWhenItsMediaComes) {
  // Its codec is known, its address not yet.
  caller = h.phones.PlaceCall(alice);
  ASSERT_NE(caller, nullptr);
  caller->GetTclCall()->SetMCIList(VkTCL::SMediaChannelInfoList(true, false, false));
  Dial(caller, L"201");
  g_scriptHub = Hub();
  ASSERT_EQ(script.started.size(), 1u) << capture.Text();
  script.hostRuns = true;
  Digits(1);
  ASSERT_NE(Voice(), nullptr) << capture.Text();
  PbxTest::advance(2000);  // the voice call answers before the caller's media is known
  ASSERT_EQ(State(), 34) << capture.Text();
  EXPECT_TRUE(Fed(EvScrGetDTMFDone).empty());

  caller->MediaInfo(0, &caller->media, false);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(capture.Contains("ConnectWaitMediaInfoA --MediaInfoA--> ConnectedToVoiceCall")) << capture.Text();
  EXPECT_EQ(State(), kConnectedToVoiceCall);
  // Told the caller's media, the voice call runs the prompt, whose end is the script's.
  EXPECT_TRUE(Has(Voice()->log, "SignalConnect")) << capture.Text();
  EXPECT_EQ(Fed(EvScrGetDTMFDone).size(), 1u) << capture.Text();
  EXPECT_FALSE(capture.Contains("unexpected event")) << capture.Text();
  caller->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  Finish();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(ScriptMediaTest, DigitPromptBeforeTheCallerIsWithTheVoiceCallIsPlayedOnceMore) {
  caller = CallBob();
  Digits(3);
  ASSERT_NE(Voice(), nullptr) << capture.Text();
  EXPECT_EQ(Voice()->dtmfRepetitions, 2);
  PbxTest::advance(2000);
  EXPECT_EQ(Fed(EvScrGetDTMFDone).size(), 1u);
  caller->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  Finish();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// While the caller holds the call, the script's media and connect-to requests are refused at once.
TEST_F(ScriptMediaTest, RequestsOnHoldAreRefusedAtOnce) {
  SPBXBwLtdCont::AllocateSingleton();  // a held call books location bandwidth
  h.phones.armOutgoing = [](LoggingCall& leg) {
    leg.answerAfterMs = 100;
    leg.answerMediaInfoReq = true;
    leg.confirmLateDisconnect = true;
  };
  caller = CallBob();
  ConnectTo(L"201");
  PbxTest::advance(100);
  ASSERT_EQ(State(), kConnected) << capture.Text();
  script.waitsForConnectTo = false;
  caller->Hold(0);
  PbxTest::runUntilIdle();
  ASSERT_EQ(State(), kOnHold) << capture.Text();
  script.fed.clear();
  Play(L"welcome.wav");
  ConnectTo(L"202", 20);
  script.waitsForConnectTo = false;
  EXPECT_EQ(Fed(EvScrPlayMsgDone), std::vector<int>{VkTCL::ResultFailure}) << capture.Text();
  EXPECT_EQ(Fed(EvScrConToDone), std::vector<int>{VkTCL::ResultFailure});
  EXPECT_EQ(State(), kOnHold);
  EXPECT_TRUE(h.voice.voiceCalls.empty());
  caller->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  Finish();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

}  // namespace
