// The voice call's requests, holds, transfers and disconnects as one table of scenarios: each drives
// the call through the control side's operations and checks what the control side was told, when
// (virtual time), and what the media box was ordered.
#include "VoiceCallFixtures.h"

#include <functional>

using namespace CallTest;
using Voicemail::SVoiceCall;
using Voicemail::VoxBox;

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment());

using Strings = std::vector<std::string>;

struct Context;

struct Scenario {
  const char* name;
  bool skipAlerting;
  std::function<void(Context&)> run;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

struct Context {
  SVoiceCall* call = nullptr;
  FakeBox* box = nullptr;
  RecordingHub* hub = nullptr;
  uint32_t origin = 0;

  // What the control side was told since the last look, "request@ms" after the scenario's start.
  Strings Requests() { return hub->Take(origin); }
  Strings Orders() { return box->Take(); }
  void Advance(uint32_t ms) { PbxTest::advance(ms); }
  void Run() { PbxTest::runUntilIdle(); }
  VkTCL::SMediaChannelInfo Retrieved() {
    return VkTCL::SMediaChannelInfo(Tools::SIpAddress(Tools::SInAddr(10, 2, 2, 2), 40100), 40101, Codec::G711u, 20, -1);
  }
  int Hold() {
    VkTCL::SMediaChannelInfo none;
    return call->SignalMediaInfoReq(&none);
  }
  int Retrieve() {
    VkTCL::SMediaChannelInfo channel = Retrieved();
    return call->SignalConnect(&channel, false, false, nullptr);
  }
};

const Scenario kScenarios[] = {
    {"ConnectTwoSecondsAfterAlerting", false,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"hello.wav", 0, 1, 0, 0, 0), 0);
       EXPECT_EQ(c.Requests(), (Strings{"Alerting 7 1@0", "MediaInfo@0"}));
       EXPECT_TRUE(c.Orders().empty()) << "nothing plays while the call alerts";
       c.Advance(1950);
       EXPECT_TRUE(c.Requests().empty());
       c.Advance(100);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@2000"}));
       EXPECT_EQ(c.Orders(), (Strings{"Play /sounds/hello.wav skip 0 reps 1 pause 0"}));
       c.box->End(VoxBox::PlayEnded);
       EXPECT_EQ(c.Requests(), (Strings{"PlayDone 0@2050"}));
     }},
    {"SkipAlertingConnectsAtOnce", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"hello.wav", 2, -1, 1, 0, 0), 0);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0"}));
       EXPECT_EQ(c.Orders(), (Strings{"Play /sounds/hello.wav skip 2 reps -2 pause 1"}));
       c.Run();  // the control side's answer to Connect finds the play running
       EXPECT_TRUE(c.Orders().empty());
       c.Advance(5000);
       EXPECT_TRUE(c.Requests().empty()) << "no timer, no second Connect";
     }},
    {"SecondPlayStopsTheFirstSilently", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"a.wav", 0, 0, 0, 0, 0), 0);
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"b.wav", 0, 0, 0, 0, 0), 0);
       EXPECT_EQ(c.Orders(), (Strings{"Play /sounds/a.wav skip 0 reps 0 pause 0", "Stop keep",
                                      "Play /sounds/b.wav skip 0 reps 0 pause 0"}));
       c.box->End(VoxBox::PlayEnded);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "PlayDone 0@0"}));
     }},
    {"DigitRequestDuringAPlayReportsThePlayFirst", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"a.wav", 0, 0, 0, 0, 0), 0);
       EXPECT_EQ(c.call->SignalGetDTMFInfo(L"prompt.wav", 0, 3, 2, L"#", 10, 0, 0), 0);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "PlayDone 0@0"}));
       EXPECT_EQ(c.Orders(), (Strings{"Play /sounds/a.wav skip 0 reps 0 pause 0", "Stop keep",
                                      "Play /sounds/prompt.wav skip 0 reps 3 pause 2"}));
       c.box->End(VoxBox::PlayEnded);
       EXPECT_EQ(c.Requests(), (Strings{"DTMFDone 16@0"})) << "a prompt that played out ends in a time-out";
     }},
    {"PendingDigitRequestWithoutPromptTimesOutAtConnect", false,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalGetDTMFInfo(L"", 0, 0, 0, L"", 5, 0, 0), 0);
       c.Advance(2000);
       c.Run();
       EXPECT_EQ(c.Requests(), (Strings{"Alerting 7 1@0", "MediaInfo@0", "Connect@2000", "DTMFDone 16@2000"}));
       EXPECT_TRUE(c.Orders().empty());
     }},
    {"DirectDigitRequestWithoutPromptFails", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalGetDTMFInfo(L"", 0, 0, 0, L"", 5, 0, 0), 1);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "DTMFDone 1@0"}));
     }},
    {"DigitPromptWithoutConnectSendsTonesAvailable", true,
     [](Context& c) {
       c.call->connectCaller = false;
       EXPECT_EQ(c.call->SignalGetDTMFInfo(L"prompt.wav", 0, 0, 0, L"", 5, 0, 0), 0);
       EXPECT_EQ(c.Requests(), (Strings{"TonesAvailable@0"}));
       EXPECT_TRUE(c.call->IsConnected());
     }},
    {"HoldDuringARepeatingPlayReplaysItFromItsStartOffset", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"music.wav", 3, -1, 1, 1, 0), 0);
       c.Orders();
       c.Requests();
       EXPECT_EQ(c.Hold(), 0);
       EXPECT_TRUE(c.call->IsOnHold());
       EXPECT_EQ(c.Orders(), (Strings{"Stop keep", "Offer 0"}));
       EXPECT_EQ(c.Requests(), (Strings{"MediaInfo@0"})) << "the stopped play is not reported";
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"other.wav", 0, 0, 0, 0, 0), 0) << "a play on hold waits";
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"music.wav", 3, -1, 1, 1, 0), 0);
       EXPECT_TRUE(c.Orders().empty());
       EXPECT_EQ(c.Retrieve(), 0);
       EXPECT_EQ(c.Requests(), (Strings{"MediaInfo@0"}));
       EXPECT_EQ(c.Orders(), (Strings{"SetRemote 40100", "Play /sounds/music.wav skip 3 reps -2 pause 1"}));
       EXPECT_FALSE(c.call->IsOnHold());
     }},
    {"HoldDuringAPlayWithoutRepeatIsConfirmedAtRetrieval", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"hello.wav", 0, 0, 0, 0, 0), 0);
       c.Requests();
       EXPECT_EQ(c.Hold(), 0);
       EXPECT_EQ(c.Requests(), (Strings{"MediaInfo@0"}));
       EXPECT_EQ(c.Retrieve(), 0);
       EXPECT_EQ(c.Requests(), (Strings{"MediaInfo@0", "PlayDone 0@0"}));
       EXPECT_EQ(c.Orders(), (Strings{"Play /sounds/hello.wav skip 0 reps 0 pause 0", "Stop keep", "Offer 0",
                                      "Stop keep", "SetRemote 40100"}))
           << "not played again";
     }},
    {"RecordingAcrossHoldIsAppended", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalRecVoiceMsg(10000, 0), 0);
       c.Run();  // the control side's answer to Connect, ignored while the recording runs
       EXPECT_EQ(c.Hold(), 0);
       c.Advance(3000);
       EXPECT_EQ(c.Retrieve(), 0);
       EXPECT_EQ(c.Orders(), (Strings{"Record 10000 0", "Suspend", "Offer 0", "SetRemote 40100", "Resume append"}));
       c.box->fileName = L"/tmp/RecA1B2.wav";
       c.box->lengthMs = 7400;
       c.box->End(VoxBox::RecordMaxTime);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "MediaInfo@0", "MediaInfo@3000", "RecDone 16 /tmp/RecA1B2.wav 7@3000"}))
           << "one report of the whole recording";
     }},
    {"RecordingWaitsForTheConnectWhileAlerting", false,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalRecVoiceMsg(5000, 2000), 0);
       EXPECT_TRUE(c.Orders().empty());
       c.Advance(2000);
       c.Run();
       EXPECT_EQ(c.Orders(), (Strings{"Record 5000 2000"}));
       c.box->fileName = L"/tmp/Rec.wav";
       c.box->lengthMs = 4000;
       c.box->End(VoxBox::RecordSilence);
       EXPECT_EQ(c.Requests(), (Strings{"Alerting 7 1@0", "MediaInfo@0", "Connect@2000", "RecDone 0 /tmp/Rec.wav 4@2000"}));
     }},
    {"TimeoutAt1499MsReportsOneSecond", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalRecVoiceMsg(1499, 0), 0);
       c.box->fileName = L"/tmp/Rec.wav";
       c.box->lengthMs = 1499;
       c.box->End(VoxBox::RecordMaxTime);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "RecDone 16 /tmp/Rec.wav 1@0"}));
     }},
    {"TransferRequestDuringARecordingReportsItOnceWhenItEnds", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalRecVoiceMsg(10000, 0), 0);
       VkTCL::SMediaChannelInfo transfer(Tools::SIpAddress(0u), 0, Codec::G711u, 20, -1);
       EXPECT_EQ(c.call->SignalMediaInfoReq(&transfer), 0);
       EXPECT_TRUE(c.call->IsTransferInProgress());
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "MediaInfo@0"}));
       c.box->fileName = L"/tmp/Rec.wav";
       c.box->lengthMs = 3500;
       EXPECT_EQ(c.call->SignalDisconnect(VkTCL::ResultFailure, false, 0), 0);
       EXPECT_EQ(c.Requests(), (Strings{"RecDone 0 /tmp/Rec.wav 3@0"}));
       EXPECT_EQ(c.Orders(), (Strings{"Record 10000 0", "Suspend", "Offer 2", "Stop keep"}));
     }},
    {"BlindTransferWhileAlertingConnectsAtOnce", false,
     [](Context& c) {
       c.hub->answerConnect = false;
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"hello.wav", 0, 0, 0, 0, 0), 0);
       c.Advance(500);
       VkTCL::SAddressParams target(L"204", true);
       EXPECT_EQ(c.call->SignalTransferInfo(&target), 0);
       c.Advance(3000);
       EXPECT_EQ(c.Requests(), (Strings{"Alerting 7 1@0", "MediaInfo@0", "Connect@500"}));
       EXPECT_TRUE(c.call->IsConnected());
     }},
    {"BlindTransferDuringAPlayReportsItAsTransferred", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"hello.wav", 0, 0, 0, 0, 0), 0);
       VkTCL::SAddressParams target(L"204", true);
       EXPECT_EQ(c.call->SignalTransferInfo(&target), 0);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "PlayDone 9@0"}));
       EXPECT_EQ(c.call->GetPendingAction(), Voicemail::PlayMessage) << "played again if the caller comes back";
     }},
    {"TooLateStopsTheMediaAndKeepsTheLink", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"hello.wav", 0, 0, 0, 0, 0), 0);
       EXPECT_EQ(c.call->SignalDisconnect(VkTCL::ResultTooLate, true, 0), 0);
       EXPECT_EQ(c.Orders(), (Strings{"Play /sounds/hello.wav skip 0 reps 0 pause 0", "Stop destroy"}));
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0"})) << "a play stopped by the disconnect is not reported";
       EXPECT_NE(c.call->GetTclCall(), nullptr);
     }},
    {"TransferredDetachesFromTheControlSide", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalRecVoiceMsg(10000, 0), 0);
       c.box->fileName = L"/tmp/Rec.wav";
       c.box->lengthMs = 6000;
       EXPECT_EQ(c.call->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0), 0);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "RecDone 20 /tmp/Rec.wav 6@0"})) << "a stopped recording is reported";
       EXPECT_EQ(c.call->GetTclCall(), nullptr);
     }},
    {"OtherResultsStopOnlyWhatRuns", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalDisconnect(VkTCL::ResultFailure, false, 0), 0);
       EXPECT_TRUE(c.Orders().empty()) << "nothing pending or running: nothing stopped";
       EXPECT_NE(c.call->GetTclCall(), nullptr);
     }},
    {"DigitsArriveAsToneActionsOfOneMillisecond", true,
     [](Context& c) {
       c.box->Digit(L"5");
       c.box->Digit(L"#");
       EXPECT_EQ(c.Requests(), (Strings{"Tone 5 action 2 duration 1@0", "Tone # action 2 duration 1@0"}));
     }},
    {"UnresolvedFileIsConfirmedAsSuccess", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"missing.wav", 0, 0, 0, 0, 0), 1);
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"", 0, 0, 0, 0, 0), 1);
       EXPECT_EQ(c.Requests(), (Strings{"PlayDone 0@0", "PlayDone 0@0"}));
       EXPECT_EQ(c.call->SignalRecVoiceMsg(5000, 0), 0);
       EXPECT_EQ(c.call->SignalGetDTMFInfo(L"missing.wav", 0, 0, 0, L"", 5, 0, 0), 1);
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "DTMFDone 1@0"}));
     }},
    {"StopWhoseEndNeverComesFailsAfterTwoSeconds", true,
     [](Context& c) {
       EXPECT_EQ(c.call->SignalPlayVoiceMsg(L"a.wav", 0, 0, 0, 0, 0), 0);
       c.box->notifyOnStop = false;
       const auto before = std::chrono::steady_clock::now();
       EXPECT_EQ(c.call->SignalGetDTMFInfo(L"prompt.wav", 0, 0, 0, L"", 5, 0, 0), 1);
       EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1900));
       EXPECT_EQ(c.Requests(), (Strings{"Connect@0", "DTMFDone 1@0"}));
       c.box->End(VoxBox::PlayEnded);  // it came after all
       EXPECT_EQ(c.Requests(), (Strings{"PlayDone 0@0"}));
     }},
};

class VoiceCallScenario : public ::testing::TestWithParam<Scenario> {
protected:
  void SetUp() override {
    UseTestFiles();
    factory = new FakeFactory();
    endpoint.SetVoxCall(factory);
    device = NewVoicemailDevice(7);
    VkTCL::SBaseCall* out = nullptr;
    ASSERT_EQ(endpoint.OutgoingCall(device, &out, 0x39), 0);
    c.call = static_cast<SVoiceCall*>(out);
    leg = new TclTest::FakeLeg(c.call);
    c.hub = new RecordingHub(leg);
    VK_INCREF(c.hub);
    c.call->skipAlerting = GetParam().skipAlerting;
    VkTCL::SMediaChannelInfoList list = OneChannel(CallerChannel());
    ASSERT_EQ(c.call->StartCall(0, VkTCL::CallTypes::Normal, &list), 0);
    c.box = factory->last;
    ASSERT_NE(c.box, nullptr);
    EXPECT_EQ(c.box->Take(), (Strings{"Sockets", "SetRemote 40000", "Offer 2"}));
    c.origin = Tools::GetTickCount32();
    c.hub->Take(c.origin);
  }

  void TearDown() override {
    if (!c.call) return;
    c.box->End(c.box->running == FakeBox::Recording ? VoxBox::RecordStopped : VoxBox::PlayEnded);
    c.call->SignalDisconnect(VkTCL::ResultFailure, false, 0);
    c.call->SignalScriptFinished(0, 0);
    PbxTest::runUntilIdle();
    VK_INCREF(leg);
    c.hub->OnRemoveCall(leg);
    VK_DECREF(leg);
    VK_DECREF(c.hub);
    EXPECT_EQ(c.call->GetRefCount(), 1) << "every action and timer gave its reference on the call back";
    VK_DECREF(c.call);
    VK_DECREF(device);
    PbxTest::runUntilIdle();
    EXPECT_EQ(FakeBox::live, 0) << "the call and its box are gone: every reference they took was given back";
  }

  Voicemail::SVoiceCallEndpt endpoint;
  FakeFactory* factory = nullptr;
  TclTest::FakeDevice* device = nullptr;
  TclTest::FakeLeg* leg = nullptr;
  Context c;
};

TEST_P(VoiceCallScenario, Runs) { GetParam().run(c); }

INSTANTIATE_TEST_SUITE_P(Table, VoiceCallScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
