// The path helper: the data share and its local folder, local paths, the server's data folders, and the
// resolution of file names through the configuration store and on disk.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cds/Admin.h"
#include "cds/ConfigStore.h"
#include "config/CDSManager.h"
#include "service/PathHelper.h"
#include "service_base/ResourceTexts.h"
#include "ServiceTestSupport.h"
#include "velklib/Config.h"
#include "velklib/File.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/Trace.h"

namespace {

namespace fs = std::filesystem;
using Tools::ToNarrowString;
using Tools::ToWideString;

// Gives the host name as the tests expect it in share paths: first label, upper case. The buffer
// starts zeroed and its last byte is held back, so the text ends even if the name is cut.
std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name(host);
  return Tools::ToUpper(name.substr(0, name.find('.')));
}

class PathHelperTest : public ::testing::Test {
protected:
  void SetUp() override {
    Tools::TraceInit();
    Tools::TraceSetStream(&trace);
    // These texts are globals that some tests change, so they are set anew for each test.
    Srv::Res::DataShareName = L"TarvoData";
    Srv::Res::ServerFolderName = L"Server";
    Srv::Res::UserDataFolderName = L"Users";
    // The built share folders are kept outside the helper object. Without this reset a test would
    // see folders made from the texts of the one before.
    SPathHelper::ResetCachesForTest();
    host = ToWideString(HostName());
    home = svctest::Home();
    helper = std::make_unique<SPathHelper>(true);  // registers the trace module, the trace being on
    // Comes after the helper is made, since its constructor registers the module whose level is
    // set here.
    Tools::TraceSetModuleLevel(6, SPathHelper::TraceModule());
  }
  // The stream is a member of the fixture and dies with it, so tracing must let go of it first.
  void TearDown() override { Tools::TraceSetStream(nullptr); }

  // A file below the state root, with its folders.
  std::string MakeFile(const std::string& relative, const std::string& content = "data") {
    const std::string path = home + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    return svctest::WriteFile(path, content);
  }

  // Declared before the helper and therefore destroyed after it.
  std::ostringstream trace;
  std::wstring host;
  std::string home;
  std::unique_ptr<SPathHelper> helper;
};

TEST_F(PathHelperTest, ShareFoldersEndWithOneBackslash) {
  EXPECT_EQ(helper->GetComputerName(), host);
  EXPECT_EQ(helper->GetUNCSharePath(), L"\\\\" + host + L"\\TarvoData\\Server\\");
  EXPECT_EQ(helper->GetUNCShareDir(), L"\\\\" + host + L"\\TarvoData\\Users\\");

  SPathHelper::ResetCachesForTest();
  // A backslash already at the end of the folder text is not doubled.
  Srv::Res::ServerFolderName = L"Server\\";
  EXPECT_EQ(helper->GetUNCSharePath(), L"\\\\" + host + L"\\TarvoData\\Server\\");
  // Built once: a later change of the texts does not change it.
  Srv::Res::ServerFolderName = L"Other";
  EXPECT_EQ(helper->GetUNCSharePath(), L"\\\\" + host + L"\\TarvoData\\Server\\");

  SPathHelper::ResetCachesForTest();
  Srv::Res::DataShareName.clear();
  // An empty share name leaves its place empty, so two backslashes stand between host and folder.
  // The folder is now "Other", because the reset made the helper read the texts again.
  EXPECT_EQ(helper->GetUNCSharePath(), L"\\\\" + host + L"\\\\Other\\");
}

TEST_F(PathHelperTest, LocalPaths) {
  // Folders on disk in their own letter case; the share's users write any case.
  const std::string wav = MakeFile("TarvoData/Server/System/HoldMusic/Song.wav");
  // The share's root; its local counterpart is the TarvoData folder below the state root.
  const std::wstring share = L"\\\\" + host + L"\\TarvoData\\";
  // Drive paths and paths from the root come back as they are, while relative ones, other hosts
  // and other shares are refused. Below the share, names are matched to the disk without regard to
  // case, so an all lower-case path still yields ".../System/HoldMusic/Song.wav". Parts that do
  // not exist yet, such as New, keep their spelling. Climbing out of the share with ".." is
  // refused.
  const struct {
    std::wstring path;
    bool result;
    std::wstring local;
  } cases[] = {
      {L"", false, L""},
      {L"x", false, L""},
      {L"C:\\Music\\a.wav", true, L"C:\\Music\\a.wav"},
      {L"/srv/music/a.wav", true, L"/srv/music/a.wav"},
      {L"\\\\OTHERHOST\\TarvoData\\Server\\a.wav", false, L""},
      {L"\\\\" + host + L"\\OtherShare\\a.wav", false, L""},
      {share + L"Server\\System\\HoldMusic\\Song.wav", true, ToWideString(wav)},
      {Tools::ToLowerW(share) + L"server\\system\\holdmusic\\song.wav", true, ToWideString(wav)},
      {share + L"Server/System/HoldMusic/", true, ToWideString(home + "/TarvoData/Server/System/HoldMusic/")},
      {share + L"Server\\New\\b.wav", true, ToWideString(home + "/TarvoData/Server/New/b.wav")},
      {share + L"Server\\..\\..\\..\\etc\\passwd", false, L""},
  };
  for (const auto& c : cases) {
    // On failure the output has to be emptied, not left with its old value.
    std::wstring local = L"stale";
    EXPECT_EQ(helper->GetLocalPath(local, c.path), c.result) << ToNarrowString(c.path);
    EXPECT_EQ(local, c.local) << ToNarrowString(c.path);
  }
  EXPECT_NE(trace.str().find("() UNC path's are not supported"), std::string::npos);
}

TEST_F(PathHelperTest, PrependBaseDir) {
  const struct {
    std::wstring path, base, expected;
  } cases[] = {
      {L"x.wav", L"", L"x.wav"},
      {L"Sub\\X.wav", L"\\\\H\\S\\Users\\", L"\\\\h\\s\\users\\sub\\x.wav"},
      {L"Sub\\X.wav", L"\\\\H\\S\\Users", L"\\\\h\\s\\users\\sub\\x.wav"},
      {L"\\X.wav", L"\\\\H\\S", L"\\\\h\\s\\x.wav"},
      {L"\\\\h\\s\\users\\a\\X.WAV", L"\\\\H\\S\\Users\\", L"\\\\h\\s\\users\\a\\X.WAV"},
      {L"a", L"C:\\Base", L"c:\\base\\a"},
  };
  for (const auto& c : cases) {
    std::wstring path = c.path;
    // True as well when there was nothing to prepend.
    EXPECT_TRUE(helper->PrependBaseDir(path, c.base));
    EXPECT_EQ(path, c.expected) << ToNarrowString(c.path) << " / " << ToNarrowString(c.base);
  }
}

TEST_F(PathHelperTest, ServerDataFolders) {
  const std::wstring server = L"\\\\" + host + L"\\TarvoData\\Server\\";
  // Only certain folders below the server folder count, not the server folder itself, and case
  // does not matter. Dots are resolved before the comparison: "x\..\system\bin\enc.exe" is inside,
  // while "system\holdmusic\..\..\a.wav" ends up directly in the server folder and is not. The
  // local form of a path is judged like its share form.
  const struct {
    std::wstring path;
    bool inside;
  } cases[] = {
      {server + L"system\\holdmusic\\a.wav", true},
      {Tools::ToLowerW(server) + L"SYSTEM\\HOLDMUSIC\\A.WAV", true},
      {server + L"phoneclient\\voicemail\\temp\\x.wav", true},
      {server + L"PhoneClient\\Scripts\\callrouting.vbs", true},
      {server + L"a.wav", false},
      {server + L"system\\other\\a.wav", false},
      {server + L"x\\..\\system\\bin\\enc.exe", true},
      {server + L"system\\holdmusic\\..\\..\\a.wav", false},
      {L"C:\\elsewhere\\system\\holdmusic\\a.wav", false},
      {L"\\\\OTHER\\TarvoData\\Server\\system\\holdmusic\\a.wav", false},
      {ToWideString(home + "/TarvoData/Server/system/announcements/hello.wav"), true},
      {ToWideString(home + "/elsewhere/system/announcements/hello.wav"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(helper->IsInServerFolder(c.path), c.inside) << ToNarrowString(c.path);
}

// ---- with a configuration store -------------------------------------------------------------------

class PathStoreTest : public PathHelperTest {
protected:
  void SetUp() override {
    PathHelperTest::SetUp();
    Tools::SConfig options(Tools::SConfig::SourceRegistry);
    ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, options.GetSectionKey(),
                                      Tools::Plat::MakeDwordValue(L"DBPollingInterval", 0)));
    const std::string folder = svctest::TestFolder();
    paths = SConfigStore::Admin::StorePaths{folder + "/store.db", SConfigStore::Admin::DefaultPaths().key};
    // The store has to exist before the seed goes in, and both steps come before the manager opens
    // the database.
    SConfigStore::Admin::CreateStore(paths);
    SConfigStore::Admin::LoadSeed(paths, SConfigStore::Admin::DemoSeed(), "demo.sql");
    // Queued work now waits until a test calls RunQueuedItems, so nothing runs behind the test's
    // back.
    Tools::SThreadPool::SetManualDispatch(true);
    store = std::make_unique<CDS::SCDSManager>();
    store->Initialize(L"file:" + SConfigStore::FromUtf8(paths.database));
  }
  void TearDown() override {
    // Work queued so far runs while the manager still exists. The second call takes care of what
    // is queued while it goes away. The base class comes last, so this work can still be traced.
    Tools::SThreadPool::RunQueuedItems();
    store.reset();
    Tools::SThreadPool::RunQueuedItems();
    PathHelperTest::TearDown();
  }

  // Puts a file into the store only, with the text's bytes as content; no file is made in the data
  // folders.
  void Store(const std::wstring& name, int scope, const std::wstring& category, int userId, const std::string& content) {
    SConfigStore::SFiles::CMFilesFacade files = store->GetLibManager().GetFilesFacade();
    files.AddTarvoFile(name, scope, category, userId, L"", std::vector<unsigned char>(content.begin(), content.end()), false);
  }

  Tools::SThreadPool pool;
  SConfigStore::Admin::StorePaths paths;
  std::unique_ptr<CDS::SCDSManager> store;
};

TEST_F(PathStoreTest, StoredFilesAreFoundByTheirLastName) {
  // User 0 goes with the global scope: the file belongs to no single user.
  Store(L"Song.wav", SConfigStore::SFiles::Global, L"HoldMusic", 0, "tune");
  const auto& hold = CDS::GetHoldMusicCategories();

  std::wstring local;
  // Only the part after the last backslash is looked up, so "music\sub\Song.wav" finds Song.wav.
  ASSERT_TRUE(helper->GetFile(L"music\\sub\\Song.wav", SConfigStore::SFiles::All, 0, hold, local));
  // The content is compared because the helper chooses where the local file lies.
  EXPECT_EQ(svctest::ReadFile(ToNarrowString(local)), "tune");
  EXPECT_NE(trace.str().find("() ignore path, use Song.wav"), std::string::npos) << trace.str();

  // A path into a server data folder is looked up in the store, too.
  local.clear();
  const std::wstring server = L"\\\\" + host + L"\\TarvoData\\Server\\system\\holdmusic\\Song.wav";
  EXPECT_TRUE(helper->GetFile(server, SConfigStore::SFiles::All, 0, hold, local));

  local = L"unchanged";
  EXPECT_FALSE(helper->GetFile(L"Missing.wav", SConfigStore::SFiles::All, 0, hold, local));
  // The name exists, but under HoldMusic. The categories passed in limit the search.
  EXPECT_FALSE(helper->GetFile(L"Song.wav", SConfigStore::SFiles::All, 0, CDS::GetOtherCategories(), local));
}

TEST_F(PathStoreTest, AbsolutePathsAreCheckedOnDisk) {
  // This file is never put into the store, so a hit can come only from the disk.
  const std::string file = MakeFile("elsewhere/abs.wav");
  std::wstring local;
  EXPECT_TRUE(helper->GetFile(ToWideString(file), SConfigStore::SFiles::All, 1, CDS::GetAnnouncementCategories(), local));
  EXPECT_EQ(local, ToWideString(file));

  local.clear();
  // An absolute path with no file behind it is a plain false, and the empty output stays empty.
  EXPECT_FALSE(helper->GetFile(ToWideString(home + "/elsewhere/none.wav"), SConfigStore::SFiles::All, 1,
                              CDS::GetAnnouncementCategories(), local));
  EXPECT_EQ(local, L"");
}

TEST_F(PathStoreTest, MessageFilesInTheUsersAndServersFolders) {
  // Candidates in order: the user's own voicemail folder, the user's defaults, the server's voicemail
  // folder, the server's system folder.
  MakeFile("TarvoData/Users/PhoneClient/Voicemail/both.wav", "own");
  MakeFile("TarvoData/Server/PhoneClient/Voicemail/both.wav", "server");
  // The folder name has to match the name of user 1 in the demo seed.
  MakeFile("TarvoData/Server/Defaults/alice/PhoneClient/Voicemail/greeting.wav", "defaults");
  MakeFile("TarvoData/Server/SYSTEM/beep.wav", "system");
  const struct {
    const wchar_t* name;
    const char* content;
  } cases[] = {{L"both.wav", "own"}, {L"greeting.wav", "defaults"}, {L"beep.wav", "system"}};
  for (const auto& c : cases) {
    // The path is both input and output: a bare name goes in, the full path of the first match
    // comes out.
    std::wstring path = c.name;
    ASSERT_TRUE(helper->GetPlayMsgFilePath(1, path)) << ToNarrowString(c.name);
    EXPECT_EQ(svctest::ReadFile(ToNarrowString(path)), c.content);
  }

  std::wstring missing = L"none.wav";
  EXPECT_FALSE(helper->GetPlayMsgFilePath(1, missing));
  // When all candidates were tried in vain the path is emptied. The two refusals below end earlier
  // and leave it alone, so a caller cannot take an empty path as the sign of failure.
  EXPECT_EQ(missing, L"");
  EXPECT_NE(trace.str().find("(none.wav) not found!"), std::string::npos) << trace.str();

  // A user the store does not know: false, and the path stays.
  std::wstring kept = L"both.wav";
  EXPECT_FALSE(helper->GetPlayMsgFilePath(9999, kept));
  EXPECT_EQ(kept, L"both.wav");

  // A folder that has no local form: false, and the path stays.
  std::wstring refused = L"\\\\OTHERHOST\\share\\both.wav";
  EXPECT_FALSE(helper->GetPlayMsgFilePath(1, refused));
  EXPECT_EQ(refused, L"\\\\OTHERHOST\\share\\both.wav");
}

}  // namespace
