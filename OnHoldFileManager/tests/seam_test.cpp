// The hold music's start-up hook: the manager made with the server's port range and published to the
// PBX, the default music, the alert tone and the silence tone loaded from the store's settings, the
// default replaced when the settings change, and files that cannot be found traced and logged
// without stopping the server.
#include "CacheFixture.h"

#include "OnHoldFileManager/OnHoldFileManager.h"

#include "seam/Services.h"
#include "seam/StartupSeam.h"
#include "service_base/ResourceTexts.h"

#include "velklib/EventLog.h"
#include "velklib/RtpPort.h"
#include "velklib/String.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using OnHoldFileMgr::GetOnHoldFileManager;

// Resolves the names it was given files for; records what it was asked.
class FakeHost : public Srv::IServiceHost {
public:
  bool IsStopPending() const override { return false; }
  bool IsStopping() const override { return false; }
  std::wstring ProgramFileName() const override { return L"tarvosrv"; }
  std::wstring FileVersionText() const override { return L"1.0"; }
  unsigned TraceModule() const override { return Tools::TraceRegisterModule("SrvService", Tools::TraceInfo3); }
  bool GetFile(const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>& categories,
               std::wstring& localPath) const override {
    // Recorded before the lookup, so failed requests are listed too. An entry is pattern, scope
    // and first category, as in "alerttone.wav 192 Announcements"; the user id is left out.
    asked.push_back(Tools::ToNarrowString(pattern) + " " + std::to_string(scope) + " " +
                    Tools::ToNarrowString(categories.empty() ? L"" : categories.front()));
    auto it = files.find(pattern);
    if (it == files.end()) return false;
    localPath = it->second;
    return true;
  }
  // Keyed by the bare file name, matched exactly; the value is the full path that Provide wrote.
  std::map<std::wstring, std::wstring> files;
  // Mutable because GetFile is const yet has to record each request.
  mutable std::vector<std::string> asked;
};

class HoldSeamTest : public cachetest::CacheTest {
protected:
  void SetUp() override {
    CacheTest::SetUp();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, host.TraceModule());
    // The sink captures this fixture, so TearDown has to clear it before the fixture is destroyed.
    // Only the event id is kept.
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& record) { events.push_back(record.eventId); });
    folder = std::filesystem::path(paths.database).parent_path() / "audio";
    std::filesystem::create_directories(folder);
    Srv::Res::DefaultAlertToneFile = L"alerttone.wav";
    context.host = &host;
    context.portManager = &ports;
    hooks = Srv::GetComponentHooks(Srv::SComponentGroup::OnHoldFileManager);
    // A failure here skips the test body, but TearDown still runs, which is why it checks the
    // release hook before calling it.
    ASSERT_TRUE(hooks.create && hooks.reinit && hooks.release);
  }
  void TearDown() override {
    // Runs while the sink, the host and the port manager still exist, since the hooks were given
    // pointers to the latter two. After a test that has already released, this is a second call,
    // so release must tolerate repetition.
    if (hooks.release) hooks.release();
    Tools::SetEventLogSink({});
    CacheTest::TearDown();
  }
  // A one-second file the host resolves under `name`.
  void Provide(const std::wstring& name) {
    const std::string path = (folder / Tools::ToNarrowString(name)).string();
    Tools::SWaveFormat format;
    format.SetPcm(1, 8000, 16);
    Tools::SWaveFile file;
    // 8000 mono samples of 16 bits make 16000 bytes, which is one second at 8000 Hz.
    std::vector<int16_t> silence(8000, 0);
    // A failed assertion leaves only this helper, not the calling test; the name then stays
    // unregistered and the host will not resolve it.
    ASSERT_TRUE(file.Create(Tools::ToWideString(path), format, 16000));
    ASSERT_TRUE(file.Write(reinterpret_cast<const unsigned char*>(silence.data()), 16000));
    ASSERT_TRUE(file.FinishWrite(0));
    host.files[name] = Tools::ToWideString(path);
  }
  int Level(int id) {
    // Starts at -1 so that a level the manager never filled in cannot pass for a real one such as
    // 0 or 100.
    int level = -1;
    GetOnHoldFileManager()->GetPlaybackLevel(id, level);
    return level;
  }

  FakeHost host;
  Tools::SPortMgr ports{40000, 40099, 40000, 40099, false, false, Tools::SInAddr(127, 0, 0, 1)};
  Srv::SStartupContext context;
  Srv::SComponentHooks hooks;
  std::filesystem::path folder;
  std::vector<unsigned> events;
};

// The expected ids follow load order: the first default is 1, the two tones take the next two, and
// the replacement default gets 4. Id 0 addresses whichever default is current, while -1 and -2
// address the alert and silence tones.
TEST_F(HoldSeamTest, StartLoadsTheDefaultMusicAndBothTonesAndAChangeReplacesTheDefault) {
  ExecOther("UPDATE GlobalConfig SET HoldMusicFile = 'tune.wav', HoldmusicVolume = 0;");
  Start();
  // other.wav is resolvable from the start, yet must not be requested until the settings name it.
  for (const wchar_t* name : {L"tune.wav", L"alerttone.wav", L"1_second_silence.wav", L"other.wav"}) Provide(name);
  ASSERT_EQ(hooks.create(context), S_OK);
  auto* manager = GetOnHoldFileManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(PBXCtl::PBXServices().holdMusic, manager);
  EXPECT_EQ(manager->GetDefaultHoldFileId(), 1);
  EXPECT_EQ(Level(0), 100) << "a configured 0 is full volume";
  EXPECT_EQ(manager->GetHoldFileForId(-1), host.files[L"alerttone.wav"]);
  EXPECT_EQ(manager->GetHoldFileForId(-2), host.files[L"1_second_silence.wav"]);
  EXPECT_NE(Trace().find("() set Holdmusic volume = 100"), std::string::npos);
  // Compares the order and number of requests as well as their content. It has to come before
  // reinit, because the list is never cleared.
  EXPECT_EQ(host.asked, (std::vector<std::string>{"tune.wav 2147483647 HoldMusic", "alerttone.wav 192 Announcements",
                                                  "1_second_silence.wav 192 Announcements"}));
  EXPECT_TRUE(events.empty());

  ExecOther("UPDATE GlobalConfig SET HoldMusicFile = 'other.wav', HoldmusicVolume = 40;");
  ASSERT_EQ(hooks.reinit(context), S_OK);
  EXPECT_EQ(GetOnHoldFileManager(), manager) << "made once";
  EXPECT_EQ(manager->GetDefaultHoldFileId(), 4);
  EXPECT_FALSE(manager->IsHoldFileAvl(1)) << "the old default is gone";
  EXPECT_EQ(manager->GetHoldFileForId(0), host.files[L"other.wav"]);
  EXPECT_EQ(Level(0), 40);
  // Loading the tones again would have used up further ids after 4.
  EXPECT_FALSE(manager->IsHoldFileAvl(5)) << "the tones are loaded once";
  EXPECT_NE(Trace().find("CServiceModule::InitHoldMusic"), std::string::npos);

  hooks.release();
  EXPECT_EQ(GetOnHoldFileManager(), nullptr);
  EXPECT_EQ(PBXCtl::PBXServices().holdMusic, nullptr);
}

// Nothing is provided beforehand, so the host refuses every name and all three loads fail.
TEST_F(HoldSeamTest, FilesThatCannotBeFoundAreTracedAndLoggedButTheStartGoesOn) {
  ExecOther("UPDATE GlobalConfig SET HoldMusicFile = 'nowhere.wav', HoldmusicVolume = 80;");
  Start();
  EXPECT_EQ(hooks.create(context), S_OK);
  ASSERT_NE(GetOnHoldFileManager(), nullptr);
  EXPECT_EQ(GetOnHoldFileManager()->GetDefaultHoldFileId(), 0);
  EXPECT_FALSE(GetOnHoldFileManager()->HasHoldFileIdM1());
  for (const char* text : {"() could not init default hold music.", "() could not init default alert tone.",
                           "() could not init default silence tone."})
    EXPECT_NE(Trace().find(text), std::string::npos) << text;
  // One event per missing file, all with the same id; only the trace texts above tell which file
  // failed.
  EXPECT_EQ(events, (std::vector<unsigned>{0x81021002u, 0x81021002u, 0x81021002u}));

  // No hold-music file configured: only the tones are tried again.
  ExecOther("UPDATE GlobalConfig SET HoldMusicFile = NULL;");
  Provide(L"alerttone.wav");
  // Drops the three start-up events so that the last check counts only those from reinit.
  events.clear();
  EXPECT_EQ(hooks.reinit(context), S_OK);
  EXPECT_TRUE(GetOnHoldFileManager()->HasHoldFileIdM1());
  // The single event is for the silence tone, which is still missing: the alert tone now loads,
  // and an unset music file logs nothing.
  EXPECT_EQ(events, (std::vector<unsigned>{0x81021002u}));
}

}  // namespace
