// Whole calls through the PBX's endpoint with the real script server of every hub and the real script
// host: routing scripts from a demo store run on engine threads of their own. The call side runs on
// virtual time; the engine threads are real, so the test pumps the call side until what it waits for
// has happened, bounded in wall time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "CallFixture.h"
#include "PBXControl/ScriptServer.h"
#include "ScriptFakes.h"
#include "PBXControl/script/ScriptManagerItf.h"
#include "Scripting/Common.h"
#include "Scripting/ScriptFileCache.h"
#include "Scripting/ScriptManager.h"
#include "ThreadTestSupport.h"
#include "config/CDSManager.h"
#include "velklib/EventLog.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

// Registered before main runs. gtest owns the environment and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

// Adds the script manager and the script file cache to the call fixture. Both are installed as
// process-wide pointers, so TearDown has to take them out again before it destroys them.
class PbxScriptCallTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    // One second of virtual time, which the hang-up test below counts out as 999 ms and 1 ms.
    // TearDown deletes the key again.
    ThreadTest::SetMachineNumber("Options", "MaxScriptShutdownTimeout", 1);
    CallFixture::SetUp();
    // The tests wait for trace lines written by the engine threads. At a level that drops those
    // lines the waits would run into their time limit.
    for (unsigned module : {Scripting::ScriptModule(), Scripting::ScriptApiModule(), ScriptTraceModule()})
      Tools::TraceSetModuleLevel(Tools::TraceInfo3, module);
    // The script host reads its scripts through the server's cache of the harness's demo store.
    ASSERT_EQ(CDS::GetCDSManager(), &h.Backends().Store());
    manager.reset(Scripting::SScriptManager::Create());
    ASSERT_EQ(manager->Initialize(L"", 0), 0);
    // The cache is given the bare manager pointer, so the manager has to outlive it. TearDown
    // resets the two in that order.
    fileCache = std::make_unique<Scripting::SScriptFCache>(manager.get());
    fileCache->Initialize();
    Scripting::SScriptFCache::SetInstance(fileCache.get());
    SetScriptManager(manager.get());
    alice = Phone(1);
    bob = Phone(2);
    // Calls to 202 resolve to bob's device. The tests dial this number.
    h.gk.routes[L"202"] = {VkTCL::ResolveResults::Success, bob, L"202"};
  }
  void TearDown() override {
    // Every engine thread has ended before the manager goes.
    EXPECT_TRUE(Pump([&] { return capture.Count("() stopped script engine") >= capture.Count("() start script engine"); }));
    // Both global pointers are cleared before their objects are destroyed, so nothing can reach a
    // dead manager or cache through them.
    SetScriptManager(nullptr);
    Scripting::SScriptFCache::SetInstance(nullptr);
    fileCache.reset();
    manager.reset();
    CallFixture::TearDown();
    ThreadTest::DeleteMachineKey("Options");
  }

  // Runs the call side until `done` holds; false after 20 s of wall time.
  static bool Pump(const std::function<bool()>& done) {
    // The limit is in wall time because virtual time advances only when a test asks for it, while
    // the engine threads need real time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      PbxTest::runUntilIdle();
      // Checked after the call side has run dry and before the deadline, so a condition met in the
      // last round still counts as success.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      // Gives the engine threads real time to post their next piece of work to the call side.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool PumpUntilTraced(const std::string& text) { return Pump([&] { return capture.Contains(text); }); }
  bool PumpUntilGone() { return Pump([&] { return State() == kStateDisconnected; }); }
  // Returns the first outgoing leg, or null when none appeared in time, so callers have to check.
  // A test that places several calls must clear the list in between, or it gets the old leg again.
  LoggingCall* PumpUntilOutgoing() {
    Pump([&] { return !h.phones.outgoing.empty(); });
    return h.phones.outgoing.empty() ? nullptr : h.phones.outgoing[0];
  }
  // bob's own routing script, in place of the demo's default one.
  void BobsScript(const std::string& text) {
    const std::string bytes = "' ScriptVersion: 1\n" + text;
    h.Backends().Store().GetLibManager().GetFilesFacade().AddTarvoFile(
        L"callrouting.vbs", 1, L"CallRoutingScripts", 2, L"", std::vector<unsigned char>(bytes.begin(), bytes.end()),
        true);
  }
  // The reason in the newest call record, or an empty string while there is none.
  std::string Reason() {
    auto rows = Cdrs();
    return rows.empty() ? std::string() : rows.back()["DisconnectReason"];
  }

  // Declared before the cache, so the cache is destroyed first even if TearDown did not get to
  // reset them.
  std::unique_ptr<Scripting::SScriptManager> manager;
  std::unique_ptr<Scripting::SScriptFCache> fileCache;
  PbxTest::CountingDevice* bob = nullptr;
};

// The server's recordings lie in the test's folder.
class TestFolderFiles : public SServerFilesItf {
public:
  explicit TestFolderFiles(std::string folder) : folder(std::move(folder)) {}
  // Only absolute paths are accepted, and they come back unchanged. Any other name is reported as
  // not found.
  bool GetFile(const std::wstring& name, int, const std::vector<std::wstring>&, std::wstring& path) override {
    if (name.empty() || name[0] != L'/') return false;
    path = name;
    return true;
  }
  std::vector<std::string> AttachmentFolders() override { return {folder}; }
  std::string folder;
};

TEST_F(PbxScriptCallTest, TheDemoScriptConnectsAliceWithBob) {
  // Set before the call is placed, because the script starts bob's leg by itself while the test
  // pumps.
  h.phones.armOutgoing = [](LoggingCall& leg) {
    leg.ringAfterMs = 100;
    leg.answerAfterMs = 2000;
  };
  LoggingCall* a = Call(alice, L"202");
  ASSERT_NE(a, nullptr);
  LoggingCall* b = PumpUntilOutgoing();
  ASSERT_NE(b, nullptr) << capture.Text();
  EXPECT_TRUE(capture.Contains("() Script loading took "));
  EXPECT_TRUE(capture.Contains("() script startup time "));
  // Both times count from the start of the leg: 100 ms brings the ringing, and another 1900 ms
  // reach the answer at 2000.
  PbxTest::advance(100);
  EXPECT_EQ(b->rang, 1);
  PbxTest::advance(1900);
  EXPECT_EQ(b->answered, 1);
  // Connected, the script ends and the call goes on without it.
  ASSERT_TRUE(PumpUntilTraced("() stopped script engine")) << capture.Text();
  PbxTest::runUntilIdle();
  EXPECT_EQ(State(), 35);
  // The caller hears one alerting and one connect, and nothing when the script ends.
  EXPECT_EQ(a->log, (std::vector<std::string>{"SignalAlerting", "SignalConnect"}));
  EXPECT_EQ(b->log, (std::vector<std::string>{"StartCall", "SignalConnect"}));
  // Hanging up on one side does not end the call yet. The other leg is told first, and the call is
  // gone only when that leg has disconnected too.
  a->Disconnect(VkTCL::ResultCallDisconnected);
  ASSERT_TRUE(Pump([&] { return b->log.back() == "SignalDisconnect 25 late"; }));
  EXPECT_NE(State(), kStateDisconnected);  // until bob's phone confirms
  b->Disconnect(VkTCL::ResultCallDisconnected);
  ASSERT_TRUE(PumpUntilGone());
  EXPECT_EQ(Reason(), "OriginatorDisconnected");
  EXPECT_EQ(h.EndReport(), "") << capture.Text();
}

// Without voicemail the demo script disconnects the caller with what the connect-to gave.
TEST_F(PbxScriptCallTest, BusyAndNoAnswerDisconnectTheCallerWithTheirResult) {
  // The caller's signal and the script's result number the same outcome differently, and 2 and 4
  // even change places: busy is 2 for the caller and 4 for the script, no answer is 4 for the
  // caller and 2 for the script.
  struct Case {
    const char* name;
    std::function<void(LoggingCall& bob)> act;
    const char* callerHears;
    const char* trace;
  };
  const Case cases[] = {
      {"busy", [](LoggingCall& b) { b.Disconnect(VkTCL::ResultBusy); }, "SignalDisconnect 2", "result 4"},
      {"no answer", [](LoggingCall&) { PbxTest::advance(20000); }, "SignalDisconnect 4", "result 2"},
  };
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.ringAfterMs = 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are emptied for each case. Otherwise PumpUntilOutgoing would return the first case's
    // leg, and old trace lines would satisfy the waits at once.
    h.phones.outgoing.clear();
    capture.Clear();
    LoggingCall* a = Call(alice, L"202");
    ASSERT_NE(a, nullptr);
    LoggingCall* b = PumpUntilOutgoing();
    ASSERT_NE(b, nullptr) << capture.Text();
    PbxTest::runUntilIdle();
    c.act(*b);
    ASSERT_TRUE(PumpUntilGone()) << capture.Text();
    EXPECT_TRUE(capture.Contains(std::string("no connection to 202, ") + c.trace)) << capture.Text();
    EXPECT_EQ(a->log.back(), c.callerHears);
    // The engine must have stopped before the next round clears the capture, or its late trace
    // line would be taken for that of the next call.
    ASSERT_TRUE(PumpUntilTraced("() stopped script engine"));
    EXPECT_EQ(h.EndReport(), "") << capture.Text();
  }
}

TEST_F(PbxScriptCallTest, WithVoicemailTheCallerLeavesAMessageThatGoesByMail) {
  {
    CDS::SCDSManager& store = h.Backends().Store();
    auto voicemailOn = [](SConfigStore::STarvoServer::CMUserEntry& e) {
      e.set_MaxVoiceMailRecLen(30);
      e.set_EMailAddr(L"bob@example.org");
    };
    // The stored entry and the cached one are changed separately, so that a reader of either sees
    // voicemail switched on. The cached entry may be null, and then there is nothing to change.
    SConfigStore::STarvoServer::CMUserEntry entry = store.GetUsrEntryForUpd(2, true);
    voicemailOn(entry);
    entry.Update(true);
    SConfigStore::STarvoServer::CMUserEntry cached = store.GetCachedUserEntry(2);
    if (!cached.IsNull()) voicemailOn(cached);
  }
  h.gk.scriptDevice = h.gk.AddDevice(2, VkTCL::DeviceTypes::Voicemail);
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.ringAfterMs = 0; };
  LoggingCall* a = Call(alice, L"202");
  ASSERT_NE(a, nullptr);
  LoggingCall* b = PumpUntilOutgoing();
  ASSERT_NE(b, nullptr) << capture.Text();
  PbxTest::runUntilIdle();
  b->Disconnect(VkTCL::ResultBusy);
  ASSERT_TRUE(Pump([&] { return !h.voice.voiceCalls.empty(); })) << capture.Text();
  TestFolderFiles files(std::filesystem::path(h.Backends().CdrPattern()).parent_path().string());
  // A bare pointer to a local object. Uninstall is declared after files and so runs before files
  // is destroyed, also when a failed ASSERT leaves the test early.
  PBXServices().serverFiles = &files;
  struct Uninstall {
    ~Uninstall() { PBXServices().serverFiles = nullptr; }
  } uninstall;
  const std::string message = files.folder + "/message.wav";
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the voice call uses it.
  std::ofstream(message) << std::string(9600, 'x');  // above what counts as an empty message
  // The recording and its length are set before time advances, since the voice call finishes
  // within the next two seconds.
  h.voice.voiceCalls[0]->recording = Tools::Utf8ToWide(message);
  h.voice.voiceCalls[0]->recordedSeconds = 12;
  PbxTest::advance(2000);  // the voice call answers and records
  ASSERT_TRUE(PumpUntilGone()) << capture.Text();
  EXPECT_TRUE(capture.Contains("no connection to 202, result 4"));
  ASSERT_EQ(h.services.mail.sent.size(), 1u);
  EXPECT_NE(h.services.mail.sent[0].find("To: bob@example.org"), std::string::npos);
  EXPECT_NE(h.services.mail.sent[0].find("Subject: Voicemail from alice"), std::string::npos);
  EXPECT_NE(h.services.mail.sent[0].find("(audio/mpeg)"), std::string::npos);  // the recording, compressed
  EXPECT_EQ(h.voice.voiceCalls[0]->log[1], "SignalRecVoiceMsg");
  EXPECT_EQ(a->log.back(), "SignalDisconnect 20");
  EXPECT_EQ(Reason(), "CallDisconnected");
  ASSERT_TRUE(PumpUntilTraced("() stopped script engine"));
  EXPECT_EQ(h.EndReport(), "") << capture.Text();
}

TEST_F(PbxScriptCallTest, AScriptThatIgnoresTheHangUpIsEndedAndTheCallWithIt) {
  ScriptTest::EventLogCapture events;
  // An endless loop that makes no call to the host, so the script never notices the hang-up and
  // has to be stopped from outside.
  BobsScript("Sub main: Do: Loop: End Sub\n");
  LoggingCall* a = Call(alice, L"202");
  ASSERT_NE(a, nullptr);
  // Makes sure that the script is already running when the caller hangs up.
  ASSERT_TRUE(PumpUntilTraced("() script startup time ")) << capture.Text();
  a->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  PbxTest::advance(999);
  // One millisecond before the timeout the script is still left alone, and the call waits for it.
  EXPECT_FALSE(capture.Contains("script hung will will be terminated!"));
  EXPECT_NE(State(), kStateDisconnected);
  PbxTest::advance(1);
  EXPECT_TRUE(capture.Contains("(bob) script hung will will be terminated!"));
  ASSERT_EQ(events.records.size(), 1u);
  EXPECT_EQ(events.records[0].eventId, 0x8102100Eu);
  ASSERT_TRUE(PumpUntilTraced("() stopped script engine"));
  // The call ends once the script has been ended, and it still records the caller's hang-up as the
  // reason.
  ASSERT_TRUE(PumpUntilGone()) << capture.Text();
  EXPECT_EQ(Reason(), "OriginatorDisconnected");
  EXPECT_EQ(h.EndReport(), "") << capture.Text();
}

TEST_F(PbxScriptCallTest, AScriptWithASyntaxErrorEndsTheCallAsRoutingFailed) {
  // The If block is never closed, so the parser stops at "End Sub" and puts the caret at column 4,
  // under the "S".
  BobsScript("Sub main\n  If x Then\nEnd Sub\n");
  LoggingCall* a = Call(alice, L"202");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(PumpUntilGone()) << capture.Text();
  for (const char* part : {"() script parsing failed:\nCode:   ", "\nSrc:    ", "\nDesc:   ", "\nRetVal: 0x800A",
                           "Source code:\nEnd Sub\n    ^ error position"})
    EXPECT_TRUE(capture.Contains(part)) << part;
  EXPECT_EQ(a->log.back(), "SignalDisconnect 14");
  // Parsing fails before a line of the script runs, so no leg to bob was started.
  EXPECT_TRUE(h.phones.outgoing.empty());
  // The failed script host lets the call's hub go on its own thread, after the caller's disconnect.
  Pump([&] { return h.check.Report().empty(); });
  EXPECT_EQ(h.EndReport(), "") << capture.Text();
}

}  // namespace
