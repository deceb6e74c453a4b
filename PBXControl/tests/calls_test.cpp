// Whole calls to destinations that need no script: a phone dialling out through a trunk, a trunk
// calling a hunt group, refusals, the ways of dialling, cancelling, advice of charge and DTMF.
#include <gtest/gtest.h>

#include "CallFixture.h"
#include "PBXControl/Events.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;
using VkTCL::CallResult;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

const std::wstring kExternal = L"0891234567";

class CallsTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    CallFixture::SetUp();
    alice = Phone(1);
    gateway = Gateway();
    h.gk.routes[kExternal] = {VkTCL::ResolveResults::Success, gateway, kExternal};
  }
  // The gateway leg of the call (the last one placed).
  LoggingCall* Outgoing() { return h.phones.outgoing.empty() ? nullptr : h.phones.outgoing.back(); }
  std::vector<std::string> RedialItems() { return StoreRows("RedialItems", {"UserID", "Number"}); }

  PbxTest::CountingDevice* alice = nullptr;
  PbxTest::CountingDevice* gateway = nullptr;
};

TEST_F(CallsTest, OutgoingTrunkCallEndsWhenTheGatewayConfirmsTheCallersHangUp) {
  h.phones.armOutgoing = [](LoggingCall& leg) {
    leg.ringAfterMs = 100;
    leg.answerAfterMs = 500;
  };
  LoggingCall* a = Call(alice, kExternal);
  LoggingCall* gw = Outgoing();
  ASSERT_NE(gw, nullptr);
  ASSERT_EQ(gw->offered.Size(), 1u);  // exactly the call's one codec
  EXPECT_EQ(gw->offered[0].codec, VkTCL::CodecTypes::G711u);
  PbxTest::advance(100);
  EXPECT_TRUE(Has(a->log, "SignalAlerting"));
  PbxTest::advance(400);
  EXPECT_TRUE(Has(a->log, "SignalConnect"));
  EXPECT_TRUE(Has(gw->log, "SignalConnect"));
  EXPECT_EQ(State(), 35);

  a->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(gw->log, "SignalDisconnect 25 late"));
  EXPECT_EQ(State(), 59);  // waits for the gateway's own disconnect
  EXPECT_TRUE(Cdrs().empty());
  gw->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_TRUE(capture.Contains("() Connected --Disconnect--> DisconnectPending"));
  EXPECT_TRUE(capture.Contains("() DisconnectPending --Disconnect--> Disconnected"));
  auto rows = Cdrs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DisconnectReason"], "OriginatorDisconnected");
  EXPECT_EQ(rows[0]["DestinationNumber"], "0891234567");
  EXPECT_EQ(RedialItems(), (std::vector<std::string>{"UserID=1 Number=0891234567"}));
  EXPECT_EQ(h.EndReport(), "");
}

// A caller whose media could not be agreed after the answer (a SIP caller's ACK without a usable
// answer) did not hang up: the callee hears that cause and the record keeps it.
TEST_F(CallsTest, ACallerWhoseMediaFailedAfterTheAnswerKeepsThatCauseInTheRecord) {
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 100; };
  LoggingCall* a = Call(alice, kExternal);
  LoggingCall* gw = Outgoing();
  ASSERT_NE(gw, nullptr);
  PbxTest::advance(100);
  EXPECT_EQ(State(), 35);
  a->Disconnect(VkTCL::ResultIncompatibleDestination);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(gw->log, "SignalDisconnect 22 late")) << ::testing::PrintToString(gw->log);
  gw->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
  auto rows = Cdrs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DisconnectReason"], "IncompatibleDestination");
  EXPECT_EQ(h.EndReport(), "");
}

// A connected leg whose media moves (an H.323 phone that opened its channels after the answer) has
// the other leg told its new address; media without an address or of another codec tell nobody.
TEST_F(CallsTest, NewMediaOfAConnectedLegReachesItsPartner) {
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 100; };
  LoggingCall* a = Call(alice, kExternal);
  LoggingCall* gw = Outgoing();
  ASSERT_NE(gw, nullptr);
  PbxTest::advance(100);
  ASSERT_EQ(State(), 35);
  const auto connects = [](LoggingCall* leg) { return std::count(leg->log.begin(), leg->log.end(), "SignalConnect"); };
  const auto before = connects(gw);
  struct Case {
    VkTCL::SMediaChannelInfo channel;
    bool passedOn;
  } cases[] = {
      {VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecTypes::G711u, 20), false},
      {VkTCL::SMediaChannelInfo(Tools::SIpAddress(192, 0, 2, 9, 7000), 7001, VkTCL::CodecTypes::G729, 20), false},
      {VkTCL::SMediaChannelInfo(Tools::SIpAddress(192, 0, 2, 9, 7000), 7001, VkTCL::CodecTypes::G711u, 20), true},
  };
  for (const Case& c : cases) {
    VkTCL::SMediaChannelInfoList media;
    media.Add(c.channel);
    a->MediaInfo(0, &media, false);
    PbxTest::runUntilIdle();
    EXPECT_EQ(connects(gw), before + (c.passedOn ? 1 : 0)) << c.channel;
  }
  EXPECT_EQ(gw->connectedWith.address, Tools::SIpAddress(192, 0, 2, 9, 7000));
  EXPECT_EQ(State(), 35);
  a->Disconnect(VkTCL::ResultCallDisconnected);
  gw->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
}

// Every drain of a call's events prepares its pool thread at the protocol endpoints first and releases
// it after the last event.
TEST_F(CallsTest, EachDrainPreparesAndReleasesItsPoolThreadAtTheProtocolEndpoints) {
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 200; };
  const int initBefore = h.phones.initThreads, exitBefore = h.phones.exitThreads;
  Call(alice, kExternal);
  PbxTest::advance(200);
  ASSERT_EQ(State(), 35);
  Outgoing()->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  ASSERT_EQ(State(), kStateDisconnected);
  const int drains = h.phones.initThreads - initBefore;
  EXPECT_GE(drains, 4) << "media, dial, connect and disconnect each ran a drain";
  EXPECT_EQ(h.phones.exitThreads - exitBefore, drains);
  EXPECT_EQ(h.EndReport(), "");
}

// bob talks to carol when alice calls him: with "SecondCallEnabled" 0 his phone does not ring and alice
// hears busy; switched on, the same call rings him. (bob is reached as a group of one, whose calls
// ring his phone without a routing script.)
TEST_F(CallsTest, AUserWhoSwitchedSecondCallsOffIsNotRungDuringACall) {
  PbxTest::CountingDevice* bob = Phone(2);
  PbxTest::CountingDevice* carol = Phone(3);
  PbxTest::FakeGatekeeper::Route toBob{VkTCL::ResolveResults::SuccessGroup, nullptr, L"202"};
  toBob.members = {bob};
  toBob.groupId = 7;
  toBob.ringAll = true;
  h.gk.routes[L"202"] = toBob;
  h.phones.armOutgoing = [](LoggingCall& leg) {
    leg.answerAfterMs = 100;
    leg.confirmLateDisconnect = true;
  };
  LoggingCall* fromCarol = Call(carol, L"202");
  PbxTest::advance(100);
  ASSERT_TRUE(Has(fromCarol->log, "SignalConnect")) << capture.Text();
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.confirmLateDisconnect = true; };

  h.Backends().SetUserField(2, L"SecondCallEnabled", 0);
  LoggingCall* refused = Call(alice, L"202");
  EXPECT_EQ(h.phones.outgoing.size(), 1u) << "bob's phone does not ring";
  EXPECT_TRUE(Has(refused->log, "SignalDisconnect 2")) << capture.Text();
  EXPECT_TRUE(capture.Contains("() secondary call disabled, do not deliver to: "));

  h.Backends().SetUserField(2, L"SecondCallEnabled", 1);
  LoggingCall* rung = Call(alice, L"202");
  EXPECT_EQ(h.phones.outgoing.size(), 2u) << "a second call rings him";
  EXPECT_FALSE(Has(rung->log, "SignalDisconnect 2"));
  for (LoggingCall* caller : {rung, fromCarol}) caller->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(endpoint->HubCount(), 0u);
  EXPECT_EQ(h.EndReport(), "");
}

// alice's "SuppressOwnNumber": the trunk destination she calls is shown no calling number (another user
// would still see it, "SuppressInternalNumbers" being 0).
TEST_F(CallsTest, ACallerWhoSuppressesHisNumberIsNotShownToATrunkDestination) {
  h.gk.routes[kExternal].addressType = VkTCL::AddressTypes::Canonical;  // a public number
  auto shownToTheGateway = [&](int suppress) {
    h.Backends().SetUserField(1, L"SuppressOwnNumber", suppress);
    LoggingCall* a = Call(alice, kExternal);
    VkTCL::SAddressParams shown;
    {
      // What the gateway's leg asks for its calling number, as it builds its call set-up.
      VkTCL::STclCall* leg = Outgoing()->GetTclCall();
      Tools::SRefMutexLock lock(*leg, __FILE__, __LINE__);
      EXPECT_EQ(leg->GetPeerAddress(shown), 0);
    }
    a->Disconnect(VkTCL::ResultCallDisconnected);
    PbxTest::advance(5000);  // the advice of charge a public number may send
    Outgoing()->Disconnect(VkTCL::ResultCallDisconnected);
    PbxTest::runUntilIdle();
    EXPECT_EQ(endpoint->HubCount(), 0u);
    return shown;
  };
  EXPECT_FALSE(shownToTheGateway(-1).IsPresRestricted());
  EXPECT_FALSE(capture.Contains("() peer has enabled general number suppression"));
  EXPECT_TRUE(shownToTheGateway(1).IsPresRestricted());
  EXPECT_TRUE(capture.Contains("() peer has enabled general number suppression"));
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, OutgoingTrunkCallEndsAtOnceWhenTheGatewayHangsUp) {
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 200; };
  LoggingCall* a = Call(alice, kExternal);
  PbxTest::advance(200);
  ASSERT_EQ(State(), 35);
  Outgoing()->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(a->log, "SignalDisconnect 20"));
  EXPECT_EQ(State(), kStateDisconnected);
  auto rows = Cdrs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DisconnectReason"], "CallDisconnected");
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, BusyAndUnknownNumbersAreRefusedWithTheirResults) {
  LoggingCall* a = Call(alice, kExternal);
  Outgoing()->Disconnect(VkTCL::ResultBusy);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(a->log, "SignalDisconnect 2"));
  auto rows = Cdrs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DisconnectReason"], "Busy");

  LoggingCall* b = Call(alice, L"999");
  EXPECT_TRUE(Has(b->log, "SignalDisconnect 7"));
  rows = Cdrs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["DisconnectReason"], "UnknownNumber");
  // An unknown number is not worth redialling; the busy one is.
  EXPECT_EQ(RedialItems(), (std::vector<std::string>{"UserID=1 Number=0891234567"}));
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, RefusedResolutionsTellTheCallerWhy) {
  struct Case {
    VkTCL::ResolveResult result;
    const char* callerHears;
    const char* reason;
  };
  const Case cases[] = {
      {VkTCL::ResolveResults::NoResolution, "SignalDisconnect 7", "UnknownNumber"},
      {VkTCL::ResolveResults::PermissionDenied, "SignalDisconnect 19", "PermissionDenied"},
      {VkTCL::ResolveResults::NoLoginsAllowed, "SignalDisconnect 19", "PermissionDenied"},
      {VkTCL::ResolveResults::NoChannelAvailable, "SignalDisconnect 24", "NoChannelAvailable"},
      {VkTCL::ResolveResults::IncompatibleDestination, "SignalDisconnect 22", "IncompatibleDestination"},
  };
  size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callerHears);
    h.gk.routes[L"555"] = {c.result, nullptr, L"555"};
    LoggingCall* a = Call(alice, L"555");
    EXPECT_EQ(a->log, std::vector<std::string>{c.callerHears});
    EXPECT_EQ(State(), kStateDisconnected);
    auto cdrs = Cdrs();
    ASSERT_EQ(cdrs.size(), ++rows);
    EXPECT_EQ(cdrs.back()["DisconnectReason"], c.reason);
    EXPECT_EQ(cdrs.back()["CalledNumber"], "555");
    EXPECT_EQ(h.EndReport(), "");
  }
}

TEST_F(CallsTest, AnEmptyIncompleteDialWaitsForDigitsUntilTheDialTimeout) {
  LoggingCall* a = Call(alice, L"", false, false);
  EXPECT_EQ(State(), 2);  // InResolve
  EXPECT_EQ(h.gk.resolutions, 0);
  PbxTest::advance(29999);
  EXPECT_EQ(State(), 2);
  PbxTest::advance(1);
  EXPECT_EQ(State(), kStateDisconnected);
  // Two timers end the wait at 30 s: the dial timer ("DialTimeout") and the state's own. The timer
  // list fires equal expiries in the order of the timers' addresses, so either may come first: the
  // dial timer cancels the call (26), the state timeout cleans it up from the caller's leg (25).
  EXPECT_EQ(Count(a->log, "SignalDisconnect 26") + Count(a->log, "SignalDisconnect 25"), 1)
      << ::testing::PrintToString(a->log) << capture.Text();
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, AnAmbiguousNumberWithOverlapSendingIsDialledAsFinalAfterFiveSeconds) {
  h.gk.routes[L"12"] = {VkTCL::ResolveResults::Ambiguous, nullptr, L"12"};
  LoggingCall* a = Call(alice, L"12", false);
  EXPECT_EQ(State(), 3);  // InResolveMediaA
  PbxTest::advance(4999);
  EXPECT_FALSE(Has(a->log, "SignalDisconnect 7"));
  PbxTest::advance(1);
  EXPECT_TRUE(capture.Contains("timeout with ambiguous number"));
  EXPECT_TRUE(Has(a->log, "SignalDisconnect 7"));  // final and still ambiguous: no such number
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, SecondStageDigitsFollowTheConnectAtThePacedIntervals) {
  h.gk.routes[L"123"] = {VkTCL::ResolveResults::Success, gateway, L"123"};
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 100; };
  LoggingCall* a = Call(alice, L"123x456");
  LoggingCall* gw = Outgoing();
  ASSERT_NE(gw, nullptr);
  PbxTest::advance(100);
  ASSERT_EQ(State(), 35);
  // The gap before the first digit, the pause the "x" stands for, then one digit per gap.
  const std::pair<uint32_t, int> steps[] = {{499, 0}, {1, 0}, {1999, 0}, {1, 1}, {499, 1}, {1, 2}, {500, 3}, {5000, 3}};
  for (auto [ms, digits] : steps) {
    PbxTest::advance(ms);
    EXPECT_EQ(Count(gw->log, "SignalInfoMessage"), digits) << "after " << ms << " ms more";
  }
  a->Disconnect(VkTCL::ResultCallDisconnected);
  gw->Disconnect(VkTCL::ResultCallDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, SeveralNumbersProceedWhenOneResolves) {
  h.gk.routes[L"200"] = {VkTCL::ResolveResults::Success, gateway, L"200"};
  LoggingCall* a = Call(alice, L"100;200");
  EXPECT_EQ(h.gk.resolutions, 2);
  ASSERT_NE(Outgoing(), nullptr);
  EXPECT_TRUE(Has(Outgoing()->log, "StartCall"));
  EXPECT_EQ(State(), 12);  // DialingMediaA
  a->Disconnect(VkTCL::ResultCallDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, ADiallingDeviceWithoutAFreeChannelIsRefusedBeforeAnyResolution) {
  alice->limit = 0;
  LoggingCall* a = Call(alice, kExternal);
  EXPECT_TRUE(Has(a->log, "SignalDisconnect 24"));
  EXPECT_EQ(h.gk.resolutions, 0);
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, TheAdministrationCancelsAnAlertingCall) {
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.ringAfterMs = 10; };
  LoggingCall* a = Call(alice, kExternal);
  PbxTest::advance(10);
  ASSERT_EQ(State(), 28);  // AlertingMediaA
  const uint32_t callId = Hub()->GetCDRCallId();
  EXPECT_EQ(endpoint->CancelCall(static_cast<int>(callId)), 0);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(a->log, "SignalDisconnect 26"));
  EXPECT_TRUE(Has(Outgoing()->log, "SignalDisconnect 26"));
  auto rows = Cdrs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DisconnectReason"], "CallCanceled");
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, ATrunkThatSendsAnAdviceOfChargeGetsFiveSecondsBeforeTheRecordsAreWritten) {
  h.gk.routes[kExternal].addressType = VkTCL::AddressTypes::Canonical;
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 10; };
  LoggingCall* a = Call(alice, kExternal);
  PbxTest::advance(10);
  a->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), 58);  // DiscPendingWaitCharges
  PbxTest::advance(4999);
  EXPECT_TRUE(Cdrs().empty());
  PbxTest::advance(1);
  auto rows = Cdrs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DisconnectReason"], "OriginatorDisconnected");
  EXPECT_EQ(State(), 59);
  Outgoing()->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(Cdrs().size(), 1u);  // written once
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(CallsTest, ADigitBeforeDiallingReachesTheRunningScriptAsInput) {
  PbxTest::FakeScriptServer script;
  static PbxTest::FakeScriptServer* current = nullptr;
  current = &script;
  PBXServices().scriptServerOf = [](SPBXCtlHub*) -> SCtlScriptServerItf* { return current; };
  LoggingCall* a = h.phones.PlaceCall(alice);
  PbxTest::runUntilIdle();
  SPBXCallHub* hub = Hub();
  ASSERT_NE(hub, nullptr);
  script.hostRuns = true;  // a script runs on the call
  auto* digit = new VkTCL::SDTMFInfoMessage(alice, L"201");
  VK_INCREF(digit);
  digit->SetAction(VkTCL::SDTMFInfoMessage::Tone);
  digit->SetTone(L'5');
  a->InfoMessage(digit);
  VK_DECREF(digit);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), 0);
  ASSERT_EQ(script.fed.size(), 1u);
  EXPECT_EQ(script.fed[0].id, EvScrGetDTMFDone);
  EXPECT_EQ(script.digits, L"5");
  script.hostRuns = false;
  a->Disconnect(VkTCL::ResultCallDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

// A trunk calls a group whose members ring together for 20 s a round.
class GroupCallTest : public CallsTest {
protected:
  void SetUp() override {
    CallsTest::SetUp();
    for (int user : {1, 2, 3}) members.push_back(Phone(user));
    PbxTest::FakeGatekeeper::Route group{VkTCL::ResolveResults::SuccessGroup, nullptr, L"310"};
    group.members = {members.begin(), members.end()};
    group.groupId = 2;
    group.groupTimeoutMs = 20000;
    group.ringAll = true;
    h.gk.routes[L"310"] = group;
    h.phones.armOutgoing = [](LoggingCall& leg) {
      leg.ringAfterMs = 100;
      leg.confirmLateDisconnect = true;
    };
  }
  LoggingCall* LegOf(PbxTest::CountingDevice* device) {
    for (auto it = h.phones.outgoing.rbegin(); it != h.phones.outgoing.rend(); ++it)
      if ((*it)->GetDevice() == device) return *it;
    return nullptr;
  }
  // "user=state" per phone-call entry (states: 0 Accepted, 1 Not Accepted, 4 Diverted/Picked up).
  std::vector<std::string> PhoneCalls() { return StoreRows("UserPhoneCalls", {"UserID", "State"}); }

  std::vector<PbxTest::CountingDevice*> members;
};

TEST_F(GroupCallTest, OneMemberAnswersInTheSecondRoundAfterAnotherRejected) {
  LoggingCall* trunk = Call(gateway, L"310");
  PbxTest::advance(100);
  ASSERT_EQ(h.phones.outgoing.size(), 3u);
  EXPECT_TRUE(Has(trunk->log, "SignalAlerting"));
  LegOf(members[0])->Disconnect(VkTCL::ResultReject);  // alice rejects; the others ring on
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), 28);
  PbxTest::advance(19999);
  EXPECT_EQ(h.phones.outgoing.size(), 3u);
  PbxTest::advance(1);  // 20 s after the first ring: the next round rings everyone again
  ASSERT_EQ(h.phones.outgoing.size(), 6u);
  EXPECT_TRUE(Has(h.phones.outgoing[1]->log, "SignalDisconnect 20"));  // bob's first ring ends
  PbxTest::advance(100);
  LoggingCall* bob = LegOf(members[1]);
  VkTCL::SMediaChannelInfo channel = bob->offered[0];
  bob->Connect(&channel);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), 35);
  EXPECT_TRUE(Has(LegOf(members[0])->log, "SignalDisconnect 5"));
  EXPECT_TRUE(Has(LegOf(members[2])->log, "SignalDisconnect 5"));
  trunk->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
  auto calls = PhoneCalls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"UserID=1 State=4", "UserID=2 State=0", "UserID=3 State=4"}));
  EXPECT_EQ(h.EndReport(), "");
}

// A hunt group rings its members one at a time, 20 s each. A member who rejected the call is passed
// over when the hunt comes round to him again.
TEST_F(GroupCallTest, AHuntGroupPassesOverAMemberWhoRejected) {
  PbxTest::FakeGatekeeper::Route hunt{VkTCL::ResolveResults::SuccessGroup, nullptr, L"320"};
  hunt.members = {members.begin(), members.end()};
  hunt.groupId = 4;
  hunt.groupTimeoutMs = 20000;
  h.gk.routes[L"320"] = hunt;
  auto rung = [&] {
    std::vector<PbxTest::CountingDevice*> out;
    for (LoggingCall* leg : h.phones.outgoing) out.push_back(static_cast<PbxTest::CountingDevice*>(leg->GetDevice()));
    return out;
  };
  LoggingCall* trunk = Call(gateway, L"320");
  PbxTest::advance(100);
  ASSERT_EQ(rung(), std::vector<PbxTest::CountingDevice*>{members[0]}) << capture.Text();
  LegOf(members[0])->Disconnect(VkTCL::ResultReject);  // alice rejects: bob rings at once
  PbxTest::runUntilIdle();
  ASSERT_EQ(rung(), (std::vector<PbxTest::CountingDevice*>{members[0], members[1]})) << capture.Text();
  PbxTest::advance(20100);  // bob rings after 100 ms and does not answer for 20 s: carol
  ASSERT_EQ(rung().size(), 3u) << capture.Text();
  EXPECT_EQ(rung().back(), members[2]);
  PbxTest::advance(20100);  // carol does not answer either: the hunt comes round to alice, who rejected
  EXPECT_TRUE(capture.Contains("() user [1] alice rejected call -> proceed to next group member!")) << capture.Text();
  ASSERT_EQ(rung().size(), 4u) << capture.Text();
  EXPECT_EQ(rung().back(), members[1]) << "bob rings again, alice is passed over";
  trunk->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(GroupCallTest, MembersEntriesStayNotAcceptedWhenTheCallerGivesUp) {
  LoggingCall* trunk = Call(gateway, L"310");
  PbxTest::advance(100);
  trunk->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), kStateDisconnected);
  auto calls = PhoneCalls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"UserID=1 State=1", "UserID=2 State=1", "UserID=3 State=1"}));
  EXPECT_EQ(h.EndReport(), "");
}

// A group of one: each new round rings the device the last round rang, a second later, and the call
// is served meanwhile (a hang-up in that second ends it at once, and nothing rings afterwards).
TEST_F(GroupCallTest, TheSameDeviceRingsAgainASecondAfterItsRoundEnded) {
  PbxTest::FakeGatekeeper::Route solo{VkTCL::ResolveResults::SuccessGroup, nullptr, L"311"};
  solo.members = {members[0]};
  solo.groupId = 3;
  solo.groupTimeoutMs = 20000;
  h.gk.routes[L"311"] = solo;
  for (bool hangUpWhileWaiting : {false, true}) {
    SCOPED_TRACE(hangUpWhileWaiting ? "hang-up while waiting" : "rung again");
    const size_t placed = h.phones.outgoing.size();
    LoggingCall* trunk = Call(gateway, L"311");
    PbxTest::advance(100);
    ASSERT_EQ(h.phones.outgoing.size(), placed + 1);
    PbxTest::advance(20000);
    EXPECT_EQ(h.phones.outgoing.size(), placed + 1);
    if (hangUpWhileWaiting) {
      PbxTest::advance(500);
      trunk->Disconnect(VkTCL::ResultCallDisconnected);
      PbxTest::runUntilIdle();
      EXPECT_EQ(State(), kStateDisconnected);
      PbxTest::advance(1000);
      EXPECT_EQ(h.phones.outgoing.size(), placed + 1);
    } else {
      PbxTest::advance(999);
      EXPECT_EQ(h.phones.outgoing.size(), placed + 1);
      PbxTest::advance(1);
      ASSERT_EQ(h.phones.outgoing.size(), placed + 2);
      EXPECT_EQ(h.phones.outgoing.back()->GetDevice(), members[0]);
      trunk->Disconnect(VkTCL::ResultCallDisconnected);
      PbxTest::runUntilIdle();
      EXPECT_EQ(State(), kStateDisconnected);
    }
    EXPECT_EQ(h.EndReport(), "");
  }
}

}  // namespace
