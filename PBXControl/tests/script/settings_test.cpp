// The script user's settings against the real configuration store on the demo database: what a
// request writes is what the store holds, a writer that changed the user meanwhile is retried once,
// and files a script copies into the store come only from the server's own folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "PbxBackends.h"
#include "ScriptFixture.h"
#include "velklib/File.h"

using namespace PBXCtl;
using ScriptTest::FakeCallHub;
using ScriptTest::FakeHost;

namespace {

// Registered by the initialiser of a namespace-scope variable, so it happens before RUN_ALL_TESTS.
// GoogleTest takes ownership of the environment, hence no delete.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

// Each test calls the hub's requests directly, as a script would. The return value says whether
// the request was taken (0) or refused, the last line of the host's log carries the answer, and
// StoredColumn checks the database independently of the store's own getters.
class ScriptSettings : public ::testing::Test {
protected:
  // The caller's leg and the user are in place before the script starts. ASSERT ends a test whose
  // script did not start, as the answers are read from its host.
  void SetUp() override {
    hub.orig = caller.leg;
    hub.userId = 2;  // bob's script
    ASSERT_EQ(hub.Start(2, L"bob"), 0);
  }
  FakeHost& Host() { return manager.Last(); }
  // One column of bob's record as the sqlite3 shell reads it.
  std::string StoredColumn(const std::string& column) {
    // The text is pasted into the SELECT, so it may be an expression as well as a column name:
    // "FwdOnBusyNumber IS NULL" yields "1" or "0".
    return Shell("SELECT " + column + " FROM Users WHERE UserID = 2");
  }
  // The statement travels inside double quotes on a shell command line: single quotes in it are
  // fine, double quotes, backticks and dollar signs are not. stderr is merged into the output, so
  // an SQL error shows up as a mismatch in the calling test. If the pipe can't be opened, the
  // result is empty.
  std::string Shell(const std::string& sql) {
    const std::string cmd = "sqlite3 '" + backends.StorePaths().database + "' \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Members are destroyed in reverse order: the hub goes first, while the caller, manager,
  // services and store it was tested with still exist.
  PbxTest::PbxBackends backends;
  PbxTest::ServiceFakes services;
  ScriptTest::FakeManager manager;
  PbxTest::Party caller;
  FakeCallHub hub;
};

TEST_F(ScriptSettings, RedirectionWrittenByAScriptIsInTheStore) {
  EXPECT_EQ(hub.UncondRedirNumReq(), 0);
  EXPECT_EQ(Host().Last(), "UncondRedirNumConf()");  // unset
  EXPECT_EQ(hub.SetUncRedirNumReq(L"0301234"), 0);
  EXPECT_EQ(Host().Last(), "SetUncRedirNumConf(true)");
  EXPECT_EQ(hub.SetUncondRedirReq(true), 0);
  // One row shows both writes: the number, then the flag, which the database holds as 1 for true.
  EXPECT_EQ(StoredColumn("DefaultFwdNum || '/' || DefaultFwd"), "0301234/1");
  hub.UncondRedirNumReq();
  EXPECT_EQ(Host().Last(), "UncondRedirNumConf(0301234)");
  hub.UncondRedirReq();
  EXPECT_EQ(Host().Last(), "UncondRedirConf(true)");

  EXPECT_EQ(hub.SetBusyRedirNumRq(L""), 1);  // refused, nothing written
  EXPECT_EQ(StoredColumn("FwdOnBusyNumber IS NULL"), "1");
  hub.DelayedRedirTOReq();
  EXPECT_EQ(Host().Last(), "DelayedRedirTOConf(30000)");
}

TEST_F(ScriptSettings, ConcurrentWriterIsRetriedOnceThenTheScriptHearsOfTheFailure) {
  // One failure is used up by the first attempt, so the retry writes 205 and the script hears
  // true.
  backends.FailNext("Update(true)");
  EXPECT_EQ(hub.SetDelayedRedirNumRq(L"205"), 0);
  EXPECT_EQ(Host().Last(), "SetDelayedRedirNumConf(true)");
  EXPECT_EQ(StoredColumn("FwdOnNoAnswerNumber"), "205");

  // Two failures use up the attempt and its only retry. The request still returns 0; just the
  // confirmation tells of the failure, and 205 from the step before stays stored.
  backends.FailNext("Update(true)", 2);
  EXPECT_EQ(hub.SetDelayedRedirNumRq(L"206"), 0);
  EXPECT_EQ(Host().Last(), "SetDelayedRedirNumConf(false)");
  EXPECT_EQ(StoredColumn("FwdOnNoAnswerNumber"), "205");

  backends.FailNext("Update(true)", 2);
  hub.SetUserSetPinReq(L"9999");
  EXPECT_EQ(Host().Last(), "SetUserSetPinConf(false)");
}

TEST_F(ScriptSettings, VoicemailSettingsAndTheirRules) {
  hub.SetVMailRecReq(true);
  hub.VoicemailRecTOReq();
  EXPECT_EQ(Host().Last(), "VoicemailRecTOConf(180)");
  // A recording time of zero switches recording off, though it was switched on above.
  hub.SetVMailRecTOReq(0);
  hub.VMailRecordingReq();
  EXPECT_EQ(Host().Last(), "VMailRecordingConf(false)");
  struct Step {
    // A non-zero count not above the stored one still counts as a new message: 3 asked with 5
    // stored gives 6. A higher count is taken as it is (2 stored, 3 asked, 3 kept), and zero
    // clears the counter.
    int stored, asked, result;
  } const steps[] = {{5, 3, 6}, {2, 3, 3}, {5, 0, 0}};
  for (const Step& s : steps) {
    {
      // The inner scope ends this entry's life before the request below makes its own update of
      // the same user.
      auto entry = backends.Store().GetUsrEntryForUpd(2, true);
      entry.set_NewVoicemail(s.stored);
      entry.Update(true);
    }
    hub.SetNumOfNewVMailsReq(s.asked);
    EXPECT_EQ(Host().Last(), "SetNumOfNewVMailsConf(true)");
    EXPECT_EQ(StoredColumn("NewVoicemail"), std::to_string(s.result)) << s.stored << " " << s.asked;
  }
  ASSERT_FALSE(hub.infoMessages.empty());  // the user's phones learn of the count
  hub.VMailEMailAddrReq();
  EXPECT_EQ(Host().Last(), "VMailEMailAddrConf(bob@example.org)");
}

TEST_F(ScriptSettings, PinOnlyOfDigitsAndRemoteInquirySecrets) {
  // A PIN with a letter is confirmed with true although nothing is written, so only reading it
  // back shows the refusal.
  hub.SetUserSetPinReq(L"12a4");
  EXPECT_EQ(Host().Last(), "SetUserSetPinConf(true)");
  hub.UserPinReq();
  EXPECT_EQ(Host().Last(), "UserPinConf(4712)");  // unchanged
  hub.SetUserSetPinReq(L"2468");
  hub.UserPinReq();
  EXPECT_EQ(Host().Last(), "UserPinConf(2468)");

  hub.UserSetRIPINReq(L"1357");
  hub.UserGetRIPINReq();
  EXPECT_EQ(Host().Last(), "UserGetRIPINConf(1357)");
  // The getter returns the plain digits, while the column holds them behind an "enc1:" prefix.
  EXPECT_EQ(StoredColumn("RIPIN LIKE 'enc1:%'"), "1");
  EXPECT_EQ(hub.UserSetRIServernameReq(L""), 0);  // an empty text is written as it is
  hub.UserGetRIServernameReq();
  EXPECT_EQ(Host().Last(), "UserGetRIServernameConf()");
  EXPECT_EQ(hub.UserSetRIPasswordReq(L"secret"), ScriptErr::NotImplemented);
}

TEST_F(ScriptSettings, ListsOfNumbersAreJoined) {
  hub.UserGetPCallNumbersReq();
  EXPECT_EQ(Host().Last(), "UserGetPCallNumbersConf()");
  // Written by a separate sqlite3 process, past the store and its cache. The mobile numbers are
  // deleted first, so the answer holds just the one inserted here.
  Shell("DELETE FROM UserMobileNumbers WHERE UserID = 2;"
        " INSERT INTO UserParallelCallNumbers (UserID, Number, Position) VALUES (2, '0301', 0), (2, '0302', 1),"
        " (2, '0303', 2); INSERT INTO UserMobileNumbers (UserID, MIN, Position) VALUES (2, '01715550', 0)");
  backends.PollChanges();  // the cache takes the change as the server's poller would
  hub.UserGetPCallNumbersReq();
  EXPECT_EQ(Host().Last(), "UserGetPCallNumbersConf(0301;0302;0303)");
  hub.UserGetMobileIdentificationNumbersReq();
  EXPECT_EQ(Host().Last(), "UserGetMobileIdentificationNumbersConf(01715550)");
}

TEST_F(ScriptSettings, UserFactsAndRefusalsWithoutUser) {
  hub.UserGetNameRq();
  EXPECT_EQ(Host().Last(), "UserGetNameConf(bob)");
  hub.IsConfUserReq();
  EXPECT_EQ(Host().Last(), "IsConfUserConf(false)");
  hub.UserGetUsrIDRq();
  EXPECT_EQ(Host().Last(), "UserGetUsrIDConf(2)");
  hub.userId = 0;
  // Cleared so that the comparison below proves that the three refused requests sent no
  // confirmation; IsConfUserReq alone answers without a user, with false.
  Host().log.clear();
  EXPECT_EQ(hub.UserGetNameRq(), 1);
  EXPECT_EQ(hub.UncondRedirReq(), 1);
  EXPECT_EQ(hub.UserGetUTCBias(), 1);
  EXPECT_EQ(hub.IsConfUserReq(), 0);
  EXPECT_EQ(Host().log, std::vector<std::string>{"IsConfUserConf(false)"});
  hub.userId = 99;  // no such user: a store exception, refused
  EXPECT_EQ(hub.BusyRedirReq(), 1);
}

TEST_F(ScriptSettings, DataFolderOfTheUserIsNamedFromItsScriptPath) {
  // Only the part after the last separator names the folder, less the characters not fit for a
  // file name: "Team*1" becomes "Team1".
  backends.Store().GetUsrID(2, false).set_ScriptPath(L"Smith: Sales/Team*1");
  hub.UserDataFolderReq();
  const std::string expected = Tools::GetSpecialFolder(Tools::CSIDL_COMMON_APPDATA) + "/TarvoData/Users/Team1";
  EXPECT_EQ(Host().Last(), "UserDataFolderConf(" + expected + ")");
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  backends.Store().GetUsrID(2, false).set_ScriptPath(L"x/..");
  hub.UserDataFolderReq();  // computed once per script
  EXPECT_EQ(Host().Last(), "UserDataFolderConf(" + expected + ")");
  // A last part of ".." would lead out of the users' root, so "_" takes its place. The backslash
  // below separates like a slash: "b:c?" is left and becomes "bc".
  EXPECT_EQ(SScriptServer::UserDataFolderFor(L"x/.."), SScriptServer::UsersDataRoot() + L"_");
  EXPECT_EQ(SScriptServer::UserDataFolderFor(L"a\\b:c?"), SScriptServer::UsersDataRoot() + L"bc");
}

TEST_F(ScriptSettings, FilesComeOnlyFromTheServersOwnFolders) {
  // The process id keeps test runs that share the temp folder apart.
  const std::string inside = Tools::GetTempDirNarrow() + "greeting-" + std::to_string(::getpid()) + ".wav";
  std::ofstream(inside) << "RIFF-greeting";
  const std::string outside = backends.Folder() + "/secret.wav";
  std::ofstream(outside) << "not for scripts";
  // A link left by an earlier run would make create_symlink throw; removing a missing file does
  // not.
  std::filesystem::remove(Tools::GetTempDirNarrow() + "key-link.wav");
  std::filesystem::create_symlink(backends.StorePaths().key, Tools::GetTempDirNarrow() + "key-link.wav");

  SUploadFileParams upload{Tools::Utf8ToWide(inside), 3, L"greeting.wav", L"", false, false};
  EXPECT_EQ(hub.UploadFileReq(upload), 0);
  EXPECT_EQ(Host().Last(), "UploadFileConf(0)");
  // Besides plain outside paths, this covers a link that lies inside the temp folder but points
  // out of it, a path that climbs out with "..", and the folder itself. The request is taken each
  // time (0); the refusal is the 1 in the confirmation.
  for (const std::string& refused : {outside, backends.StorePaths().key, Tools::GetTempDirNarrow() + "key-link.wav",
                                     Tools::GetTempDirNarrow() + "../cds/store.db", Tools::GetTempDirNarrow()}) {
    upload.FilePath = Tools::Utf8ToWide(refused);
    upload.Name = L"stolen.wav";
    EXPECT_EQ(hub.UploadFileReq(upload), 0);
    EXPECT_EQ(Host().Last(), "UploadFileConf(1)") << refused;
  }
  upload.FileCategory = 6;  // an unknown category goes to "Other"
  upload.FilePath = Tools::Utf8ToWide(inside);
  upload.Name = L"other.wav";
  hub.UploadFileReq(upload);
  // A routing script is stored only when the server would run it: with its "ScriptVersion:" line.
  const std::string script = Tools::GetTempDirNarrow() + "routing-" + std::to_string(::getpid()) + ".vbs";
  upload.FileCategory = 1;
  upload.FilePath = Tools::Utf8ToWide(script);
  for (const auto& [text, name, stored] : {std::tuple{"Sub main\nEnd Sub\n", L"old.vbs", false},
                                           std::tuple{"' ScriptVersion: 1.0\nSub main\nEnd Sub\n", L"new.vbs", true}}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // upload reads it. Each round overwrites the previous script.
    std::ofstream(script) << text;
    upload.Name = name;
    hub.UploadFileReq(upload);
    EXPECT_EQ(Host().Last(), stored ? "UploadFileConf(0)" : "UploadFileConf(1)") << text;
  }
  std::filesystem::remove(script);
  const std::string files = backends.Dump("files");
  EXPECT_NE(files.find("Other"), std::string::npos) << files;
  EXPECT_EQ(files.find("stolen.wav"), std::string::npos) << files;
  EXPECT_EQ(files.find("old.vbs"), std::string::npos) << files;
  EXPECT_NE(files.find("new.vbs"), std::string::npos) << files;

  // The welcome message is copied under the first free name.
  hub.SetVMailWelcMsgReq(Tools::Utf8ToWide(inside));
  // The same file a second time: its own name is taken by now, so the copy gets a "1" before the
  // extension.
  hub.SetVMailWelcMsgReq(Tools::Utf8ToWide(inside));
  hub.VMailWelcomeMsgReq();
  const std::string name = "greeting-" + std::to_string(::getpid());
  EXPECT_EQ(Host().Last(), "VMailWelcomeMsgConf(" + name + "1.wav)");
  // Confirmed with true like a success, but the stored message stays the earlier one, as the
  // column shows.
  hub.SetVMailWelcMsgReq(Tools::Utf8ToWide(outside));
  EXPECT_EQ(Host().Last(), "SetVMailWelcMsgConf(true)");
  EXPECT_EQ(StoredColumn("VoiceMailFile"), name + "1.wav");
  std::filesystem::remove(inside);
  std::filesystem::remove(Tools::GetTempDirNarrow() + "key-link.wav");
}

TEST_F(ScriptSettings, VanityNumberFindsTheUsersWithARecordedName) {
  SConfigStore::SFiles::CMFilesFacade files = backends.Store().GetLibManager().GetFilesFacade();
  files.AddTarvoFile(L"name.wav", 1, L"Announcements", 2, L"", {'R'}, false);
  // On a phone keypad 262 spells "bob" (2 is abc, 6 is mno), and the answer is his user ID. Digits
  // that match nobody are confirmed with an empty text.
  EXPECT_EQ(hub.GetUNByVanityNum(L"262"), 0);
  EXPECT_EQ(Host().Last(), "GetUNByVanityNumConf(2)");
  hub.GetUNByVanityNum(L"999");
  EXPECT_EQ(Host().Last(), "GetUNByVanityNumConf()");
}

}  // namespace
