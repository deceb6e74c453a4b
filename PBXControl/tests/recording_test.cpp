// Call recording: which calls are recorded and by which trunk leg, the DTMF commands, the two slots
// of an owning leg, and the recording file names.
#include <gtest/gtest.h>

#include "CallFixture.h"
#include "Gatekeeper/Cdr.h"
#include "HubFixture.h"
#include "PBXControl/FileNames.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

const std::wstring kExternal = L"0891234567";
const std::string kStart = "SignalInfoMessage recording 0 ";
const std::string kStop = "SignalInfoMessage recording 1";

class RecordingTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    CallFixture::SetUp();
    alice = Phone(1);
    trunk1 = Gateway(1);
    trunk2 = Gateway(2);
    h.gk.routes[kExternal] = {VkTCL::ResolveResults::Success, trunk1, kExternal};
    h.phones.armOutgoing = [](LoggingCall& leg) {
      leg.answerAfterMs = 10;
      leg.confirmLateDisconnect = true;
    };
  }
  // The recording settings of the store (an SQL list of GlobalConfig assignments, or "" for none)
  // and whether each trunk records.
  void Configure(const std::string& global, bool first, bool second) {
    std::string sql = "UPDATE GlobalConfig SET RecAll = NULL, RecAutoNumbers = NULL, RecEnabled = NULL, "
                      "RecDTMFOn = NULL, RecDTMFOff = NULL;";
    if (!global.empty()) sql += "UPDATE GlobalConfig SET " + global + ";";
    sql += "UPDATE Port SET EnableCallRecording = " + std::to_string(first) + " WHERE PortID = 1;";
    sql += "UPDATE Port SET EnableCallRecording = " + std::to_string(second) + " WHERE PortID = 2;";
    SConfigStore::Admin::LoadSeed(h.Backends().StorePaths(), sql, "recording.sql");
    // As the service does when it hears of the change.
    h.Backends().PollChanges();
    h.Backends().Store().GetGlbCfg(true);
    for (int trunk : {1, 2}) h.Backends().Store().GetTrunkID(trunk, true);
  }
  // A connected call from `from`, whose own address is `own`.
  LoggingCall* Connected(PbxTest::CountingDevice* from, const std::wstring& own = L"201") {
    LoggingCall* leg = h.phones.PlaceCall(from);
    VkTCL::SAddressParams address(own, true);
    leg->SetOwnAddress(&address);
    leg->MediaInfo(0, &leg->media, false);
    Dial(leg, kExternal);
    PbxTest::advance(10);
    EXPECT_EQ(State(), 35);
    return leg;
  }
  void Digits(LoggingCall* from, const std::wstring& digits) {
    for (wchar_t d : digits) {
      auto* m = new VkTCL::SDTMFInfoMessage(from->GetDevice());
      VK_INCREF(m);
      m->SetAction(VkTCL::SDTMFInfoMessage::Tone);
      m->SetTone(d);
      from->InfoMessage(m);
      VK_DECREF(m);
    }
    PbxTest::runUntilIdle();
  }
  void HangUp(LoggingCall* caller) {
    caller->Disconnect(VkTCL::ResultCallDisconnected);
    PbxTest::runUntilIdle();
    EXPECT_EQ(State(), kStateDisconnected);
  }
  static int Starts(const LoggingCall* leg) {
    int n = 0;
    for (const std::string& line : leg->log) n += line.rfind(kStart, 0) == 0;
    return n;
  }

  PbxTest::CountingDevice* alice = nullptr;
  PbxTest::CountingDevice* trunk1 = nullptr;
  PbxTest::CountingDevice* trunk2 = nullptr;
};

TEST_F(RecordingTest, WhoRecordsWhichCall) {
  struct Case {
    const char* name;
    const char* global;
    bool trunk1Records, trunk2Records;
    bool fromTrunk2;
    int calleeStarts, callerStarts;
  };
  const Case cases[] = {
      {"all calls, through a recording trunk", "RecAll = 1", true, false, false, 1, 0},
      {"all calls, through a trunk that does not record", "RecAll = 1", false, false, false, 0, 0},
      {"the caller's number is an auto number", "RecAutoNumbers = '100-199; 201'", true, false, false, 1, 0},
      {"no auto number matches", "RecAutoNumbers = '100-199;2010'", true, false, false, 0, 0},
      {"nothing configured", "", true, true, false, 0, 0},
      {"trunk to trunk with auto numbers only", "RecAutoNumbers = '100-199; 201'", true, true, true, 0, 0},
      {"trunk to trunk, all calls", "RecAll = 1", true, false, true, 1, 0},
      {"the calling trunk records when the called one cannot", "RecAll = 1", false, true, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.global, c.trunk1Records, c.trunk2Records);
    h.phones.outgoing.clear();
    LoggingCall* caller = Connected(c.fromTrunk2 ? trunk2 : alice);
    ASSERT_EQ(h.phones.outgoing.size(), 1u);
    EXPECT_EQ(Starts(h.phones.outgoing[0]), c.calleeStarts);
    EXPECT_EQ(Starts(caller), c.callerStarts);
    HangUp(caller);
    EXPECT_EQ(h.EndReport(), "");
  }
}

TEST_F(RecordingTest, ATrunkTheStoreDoesNotKnowRecordsNothing) {
  Configure("RecAll = 1", true, true);
  h.gk.routes[kExternal] = {VkTCL::ResolveResults::Success, Gateway(9), kExternal};
  LoggingCall* a = Connected(alice);
  EXPECT_EQ(Starts(h.phones.outgoing.back()), 0);
  EXPECT_TRUE(capture.Contains("() Can not get config of trunk 9."));
  HangUp(a);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(RecordingTest, DtmfCommandsStartOnceAndStopOnlyWhatTheyStarted) {
  Configure("RecEnabled = 1, RecDTMFOn = '*1', RecDTMFOff = '*0'", true, false);
  LoggingCall* a = Connected(alice);
  LoggingCall* gw = h.phones.outgoing.back();
  EXPECT_EQ(Starts(gw), 0);
  Digits(a, L"*1");
  EXPECT_EQ(Starts(gw), 1);
  EXPECT_EQ(Count(gw->log, "SignalInfoMessage"), 2);  // the digits go on to the peer as well
  for (const std::string& line : gw->log) {
    if (line.rfind(kStart, 0) == 0) {
      EXPECT_EQ(line.substr(kStart.size(), 8), "Out#201#");
    }
  }
  Digits(a, L"*1");
  EXPECT_EQ(Starts(gw), 1);  // already recording
  Digits(gw, L"*1");         // the trunk is no user: its command is not one
  EXPECT_EQ(Starts(gw), 1);
  Digits(a, L"*0");
  EXPECT_TRUE(Has(gw->log, kStop));
  HangUp(a);

  // A recording of every call is no DTMF recording: the stop command leaves it running.
  Configure("RecAll = 1, RecEnabled = 1, RecDTMFOn = '*1', RecDTMFOff = '*0'", true, false);
  a = Connected(alice);
  gw = h.phones.outgoing.back();
  EXPECT_EQ(Starts(gw), 1);
  Digits(a, L"*0");
  EXPECT_FALSE(Has(gw->log, kStop));
  HangUp(a);

  // Without "RecEnabled" the commands are plain digits.
  Configure("RecDTMFOn = '*1'", true, false);
  a = Connected(alice);
  Digits(a, L"*1");
  EXPECT_EQ(Starts(h.phones.outgoing.back()), 0);
  EXPECT_TRUE(capture.Contains("() Call recording by DTMF not enabled."));
  HangUp(a);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(RecordingTest, AnOwningLegHoldsTwoRecordingsAtMost) {
  Configure("", true, false);
  LoggingCall* a = Connected(alice);
  SPBXCallHub* hub = Hub();
  ASSERT_NE(hub, nullptr);
  PbxTest::Party extra(VkTCL::DeviceTypes::Gateway, VkTCL::EntityTypes::Trunk, 2);
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    SPBXCtlFSM* fsm = hub->GetFSM();
    VkTCL::STclCall* owner = hub->GetOriginatingLeg();
    VkTCL::STclCall* trunkLeg = h.phones.outgoing.back()->GetTclCall();
    EXPECT_TRUE(fsm->StopRecording(owner, trunkLeg));  // never started
    EXPECT_TRUE(fsm->StartRecording(trunkLeg, owner, false));
    EXPECT_TRUE(fsm->StartRecording(owner, owner, false));
    EXPECT_FALSE(fsm->StartRecording(extra.leg, owner, false));
    EXPECT_TRUE(capture.Contains("where 2 recordings are already active."));
    EXPECT_TRUE(fsm->StartRecording(trunkLeg, owner, false));  // the same pair again
    EXPECT_EQ(Starts(h.phones.outgoing.back()), 1);
    EXPECT_TRUE(fsm->StopRecording(owner, true));
    EXPECT_TRUE(Has(h.phones.outgoing.back()->log, kStop));
    EXPECT_TRUE(Has(a->log, kStop));
    EXPECT_EQ(extra.call->startedWith, -1);
  }
  HangUp(a);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(RecordingTest, FileNamesFromTheTemplate) {
  struct Case {
    const char* name;
    const char* templateText;  // null: the default
    std::wstring remoteName;
    std::wstring convertedPrefix;  // put in front of the remote number by the number conversion
    std::wstring expected;
  };
  const std::wstring bytes200(100, L'\u00e9');  // two bytes each in UTF-8
  const Case cases[] = {
      {"the default: six fields", nullptr, L"Pizza Roma", L"", L"Out#201#Pizza Roma#0891234567#20240301#140509"},
      {"letters in lower case, then the call id", "REC-[CallId]", L"", L"", L"rec-"},
      {"forbidden characters go, others stay", "[remotename]", L"a:b/c?d.e*f", L"", L"abc?d.ef"},
      {"an unknown placeholder keeps its word", "[foo]-[date]", L"", L"", L"foo-20240301"},
      {"a SIP prefix in any case goes", "[remoteaddress]", L"", L"SIP:", L"0891234567"},
      {"control characters and DEL go", "[remotename]", L"x\ty\r\n\x7fz", L"", L"xyz"},
      {"a value holding its own placeholder is filled once", "[remotename]", L"a[remotename]b", L"",
       L"aremotenameb"},
      {"a later placeholder in a value is filled", "[remotename]", L"x[date]", L"", L"x20240301"},
      {"200 bytes at most, whole characters", "[remotename]", bytes200 + L"\u00e9tc", L"", bytes200},
  };
  Configure("", true, false);
  LoggingCall* a = Connected(alice);
  SPBXCallHub* hub = Hub();
  ASSERT_NE(hub, nullptr);
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    VkGk::SCDR* cdr = *hub->FindCDR(false);
    cdr->SetStartTime(Tools::STime(9, 5, 14, 1, 3, 2024));
    wchar_t callId[16];
    std::swprintf(callId, 16, L"%010d", static_cast<int>(cdr->GetCallId()));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ThreadTest::DeleteMachineKey("Options");
      if (c.templateText) ThreadTest::SetMachineString("Options", "CallRecordingFilenameFormat", c.templateText);
      cdr->SetDestName(c.remoteName);
      const std::wstring prefix = c.convertedPrefix;
      h.gk.convert = [prefix](std::wstring& out, const std::wstring& in, int, int, int) {
        out = prefix + in;
        return 0;
      };
      std::wstring name;
      ASSERT_EQ(hub->CreateCRFilename(name), 0);
      EXPECT_EQ(name, c.expected == L"rec-" ? c.expected + callId : c.expected);
    }
    ThreadTest::SetMachineString("Options", "CallRecordingFilenameFormat", "..");
    std::wstring name = L"kept";
    EXPECT_EQ(hub->CreateCRFilename(name), 1);  // names a folder
    EXPECT_EQ(name, L"kept");
    ThreadTest::DeleteMachineKey("Options");
    cdr->SetDestName(L"");
    h.gk.convert = [](std::wstring&, const std::wstring&, int, int, int) { return 1; };
    ASSERT_EQ(hub->CreateCRFilename(name), 0);  // a failed conversion keeps the number
    EXPECT_EQ(name, L"Out#201##0891234567#20240301#140509");
    EXPECT_TRUE(capture.Contains("() Failed to convert remote number 0891234567"));
    h.gk.convert = nullptr;
  }
  HangUp(a);
  EXPECT_EQ(h.EndReport(), "");
}

TEST_F(RecordingTest, AHubWithoutRecordMakesNoName) {
  LoggingCall* a = h.phones.PlaceCall(alice);
  PbxTest::runUntilIdle();
  std::wstring name = L"kept";
  SPBXCallHub* hub = Hub();
  ASSERT_NE(hub, nullptr);
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    EXPECT_EQ(hub->CreateCRFilename(name), 1);
  }
  EXPECT_EQ(name, L"kept");
  a->Disconnect(VkTCL::ResultCallDisconnected);
  EXPECT_EQ(h.EndReport(), "");
}

}  // namespace
