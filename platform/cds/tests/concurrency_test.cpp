// Other sessions at work beside the store: a password changed in a transaction still open while the
// store is opened, changes that commit long after later ones or across a start, rolled-back writes,
// and change-log rows written by hand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "../../../velklib/tests/ThreadTestSupport.h"
#include "PgTestServer.h"
#include "StoreFixture.h"
#include "velklib/Trace.h"

namespace cdstest {
namespace {

using namespace std::chrono_literals;

std::wstring SipPassword(CMLibManager& m, const wchar_t* name) {
  STarvoServer::CMUserPrimaryCollection users(true);
  return m.GetTarvoServerFacade().AddUserByGenericString(users, 1, name, false).get_SIPPasswordDecrypted();
}

class ConcurrencyTest : public StoreTest {
protected:
  void SetUp() override {
    Tools::TraceInit();
    Tools::TraceSetModuleLevel(Tools::TraceInfo, Tools::TraceRegisterModule("CfgStore", 2));
    capture.Attach();
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateDemo();
  }
  void TearDown() override {
    capture.Detach();
    if (HasFailure()) std::cerr << capture.Text();
  }

  std::string Stored(const std::string& column, const std::string& name) {
    return Scalar(paths.database, "SELECT " + column + " FROM Users WHERE Name = '" + name + "'");
  }

  ThreadTest::TraceCapture capture;
};

// A password written in clear with SQL is sealed when a program opens the store. Another session
// changes it and keeps its transaction open while a server starts and a seed is loaded: neither waits
// for that session's lock, and once it commits, its password is the one the store keeps, sealed.
TEST_F(ConcurrencyTest, ACleartextPasswordChangedInAnOpenTransactionWinsAndNobodyWaitsForIt) {
  ExecOther("UPDATE Users SET SIPPassword = 'old-clear' WHERE Name = 'alice'");
  OpenTransaction other(paths.database);
  ASSERT_EQ(other.error, "");
  ASSERT_EQ(other.Exec("UPDATE Users SET SIPPassword = 'new-clear' WHERE Name = 'alice'"), "");

  const auto start = std::chrono::steady_clock::now();
  CMLibManager server = Manager();
  server.GetTarvoServerFacade();
  if (OnPostgres()) {
    // A writing command of the tool opens the store as well (SQLite has one writer at a time: the
    // tool would wait for the other session there, as any writer must).
    Admin::LoadSeed(paths, "SELECT 1;", "empty.sql");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the start waited for another session's lock";
  EXPECT_TRUE(capture.Contains("sealed later")) << capture.Text();
  if (OnPostgres()) {
    // Bob's row was not locked: sealed at once.
    EXPECT_EQ(Stored("SIPPassword", "bob").rfind("enc1:", 0), 0u);
  }

  ASSERT_EQ(other.Commit(), "");
  server.PollDBDataChanges();  // the poll seals what the start left
  EXPECT_EQ(Stored("SIPPassword", "alice").rfind("enc1:", 0), 0u) << Stored("SIPPassword", "alice");
  EXPECT_EQ(SipPassword(server, L"alice"), L"new-clear");
  CMLibManager fresh = Manager();
  EXPECT_EQ(SipPassword(fresh, L"alice"), L"new-clear");
}

// A value that cannot be sealed is named in the trace and left as it is; the rest is sealed and the
// store serves.
TEST_F(ConcurrencyTest, AClearValueThatCannotBeSealedIsTracedAndTheRestIsSealed) {
  ExecOther("UPDATE Users SET SIPPassword = 'a-clear' WHERE Name = 'alice';"
            "UPDATE Users SET SIPPassword = 'b-clear' WHERE Name = 'bob'");
  CMLibManager m = Manager();
  std::atomic<int> seals{0};
  m.SetStoreCallHook([&](std::string_view op) {
    if (op == "SealRecords" && seals++ == 0) throw CMException(L"no random numbers for encryption");
  });
  m.GetTarvoServerFacade();
  EXPECT_TRUE(capture.Contains("Users.SIPPassword of record 1 stays in clear text: no random numbers")) << capture.Text();
  EXPECT_EQ(Stored("SIPPassword", "alice"), "a-clear");
  EXPECT_EQ(Stored("SIPPassword", "bob").rfind("enc1:", 0), 0u);
  EXPECT_EQ(SipPassword(m, L"bob"), L"b-clear");
}

// SQLite: a change log emptied by hand together with its numbering starts its numbers again; the
// reader says so and reads it from its start.
TEST_F(ConcurrencyTest, AChangeLogWhoseNumbersStartAgainIsReadFromItsStart) {
  CDS_SQLITE_ONLY();
  CMLibManager m = Manager();
  m.GetTarvoServerFacade();
  EXPECT_EQ(m.PollDBDataChanges(), 0);
  ExecOther("DELETE FROM ChangeLog; DELETE FROM sqlite_sequence WHERE name = 'ChangeLog';"
            "UPDATE Users SET DisplayName = 'Carl' WHERE UserID = 3");
  EXPECT_EQ(m.PollDBDataChanges(), 1);
  EXPECT_TRUE(capture.Contains("it was emptied by hand")) << capture.Text();
  EXPECT_EQ(m.PollDBDataChanges(), 0);
}

class ChangesTest : public ConcurrencyTest {
protected:
  void SetUp() override {
    ConcurrencyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!OnPostgres()) GTEST_SKIP() << "SQLite has one writer at a time: its changes commit in their order";
  }

  // A running server's manager that hears every change, as "table entry".
  CMLibManager Listening() {
    CMLibManager m = Manager();
    m.GetTarvoServerFacade();
    Heard().clear();
    CMChangeInterest all;
    all.AddDBChangedMessageEvaluator([](const std::wstring& table, int entry, bool, CMSDateTime, int,
                                        const std::wstring&) { Heard().push_back(ToUtf8(table) + " " + std::to_string(entry)); });
    m.AddInterest(all);
    return m;
  }
  // Polls run on the test's thread.
  static std::vector<std::string>& Heard() {
    static std::vector<std::string> heard;
    return heard;
  }
  size_t Count(const std::string& change) {
    return static_cast<size_t>(std::count(Heard().begin(), Heard().end(), change));
  }
};

// A change that commits long after a later one is read when it commits, however long that is; the
// log's pruning, hours later by the server's clock, keeps it until it is read.
TEST_F(ChangesTest, AChangeCommittedLongAfterALaterOneIsRead) {
  std::atomic<int64_t> now{CMSDateTime::Now().UnixMilliseconds()};
  CMLibManager m = Listening();
  m.SetChangeLogClock([&] { return now.load(); });
  OpenTransaction late(paths.database);
  ASSERT_EQ(late.Exec("UPDATE Groups SET CallingTimeout = 41 WHERE GroupID = 1"), "");
  ExecOther("UPDATE Groups SET CallingTimeout = 42 WHERE GroupID = 2");
  m.PollDBDataChanges();
  EXPECT_EQ(Count("Groups 2"), 1u);
  for (int64_t step : {11 * 60 * 1000, 3 * 3600 * 1000}) {
    now += step;
    for (int i = 0; i < 100; ++i) m.PollDBDataChanges();  // a prune among them
  }
  ASSERT_EQ(late.Commit(), "");
  now += 3600 * 1000;
  for (int i = 0; i < 100; ++i) m.PollDBDataChanges();
  EXPECT_EQ(Count("Groups 1"), 1u);
  EXPECT_EQ(Count("Groups 2"), 1u);
  EXPECT_FALSE(capture.Contains("Warn ")) << capture.Text();
}

// A change in flight while a server starts, with many later ones committed meanwhile, reaches it
// once it commits; a rolled-back write is no change at all.
TEST_F(ChangesTest, AChangeInFlightAcrossTheStartIsReadAndARollbackIsNoChange) {
  OpenTransaction inFlight(paths.database);
  ASSERT_EQ(inFlight.Exec("UPDATE Groups SET CallingTimeout = 43 WHERE GroupID = 1"), "");
  {
    OpenTransaction undone(paths.database);
    ASSERT_EQ(undone.Exec("UPDATE Groups SET CallingTimeout = 44 WHERE GroupID = 2"), "");
  }  // rolled back
  ExecOther("INSERT INTO PhoneBook (Name, Number) SELECT 'n' || g, '0301' || g FROM generate_series(1, 100) g");
  CMLibManager m = Listening();
  OpenTransaction undoneLater(paths.database);
  ASSERT_EQ(undoneLater.Exec("UPDATE Locations SET AreaCode = '30' WHERE LocationID = 2"), "");
  ExecOther("INSERT INTO PhoneBook (Name, Number) SELECT 'm' || g, '0302' || g FROM generate_series(1, 100) g");
  EXPECT_EQ(m.PollDBDataChanges(), 100);
  ASSERT_EQ(inFlight.Commit(), "");
  ASSERT_EQ(undoneLater.Exec("ROLLBACK"), "");
  EXPECT_EQ(m.PollDBDataChanges(), 1);
  EXPECT_EQ(Count("Groups 1"), 1u);
  EXPECT_EQ(Count("Groups 2"), 0u);
  EXPECT_EQ(Count("Locations 2"), 0u);
  EXPECT_EQ(m.PollDBDataChanges(), 0);
  EXPECT_FALSE(capture.Contains("Warn ")) << capture.Text();
}

// Rows written into the log by hand: one without transaction id, one with an id the database has not
// given yet. Each is handed on once and named in the trace; the log emptied by hand breaks nothing.
TEST_F(ChangesTest, ChangeRowsWrittenByHandAreHandedOnOnceAndNamed) {
  CMLibManager m = Listening();
  ExecOther("INSERT INTO ChangeLog (TableName, EntryID, ChangedAt, TxId) VALUES ('Users', 3, 0, NULL),"
            " ('Users', 4, 0, 999999999999)");
  EXPECT_EQ(m.PollDBDataChanges(), 2);
  EXPECT_EQ(m.PollDBDataChanges(), 0);
  EXPECT_TRUE(capture.Contains("(Users 3) has no transaction id")) << capture.Text();
  EXPECT_TRUE(capture.Contains("(Users 4) names the transaction 999999999999")) << capture.Text();
  ExecOther("TRUNCATE ChangeLog RESTART IDENTITY");
  ExecOther("UPDATE Users SET DisplayName = 'Carl' WHERE UserID = 3");
  EXPECT_EQ(m.PollDBDataChanges(), 1);
  EXPECT_EQ(Count("Users 3"), 2u);
  EXPECT_EQ(Count("Users 4"), 1u);
}

// A PostgreSQL server of the test's own crashes and recovers under a running server: its sequences
// skip the numbers they had logged ahead, which is no lost change; the change written afterwards is
// read, and nothing warns of changes that never came.
TEST_F(ChangesTest, ACrashRestartOfTheDatabaseLeavesNoWarning) {
  cdrdbtest::PgTestServer own;
  std::string why;
  bool missing = false;
  if (!own.Start(why, missing, true)) {
    if (missing) GTEST_SKIP() << why;
    FAIL() << why;
  }
  std::string uri = own.Uri();
  uri.replace(uri.find("/postgres?"), 9, "/store");
  ASSERT_EQ(PgExec(own.Uri(), "CREATE DATABASE store"), "");
  paths.database = uri;
  CreateDemo();
  CMLibManager m = Listening();
  ExecOther("UPDATE Users SET DisplayName = 'Al' WHERE UserID = 1");
  m.PollDBDataChanges();
  const std::string before = Scalar(uri, "SELECT max(Seq) FROM ChangeLog");
  ASSERT_TRUE(own.Crash(why)) << why;
  ASSERT_TRUE(own.Resume(why)) << why;
  ExecOther("UPDATE Users SET DisplayName = 'Bo' WHERE UserID = 2");
  for (int i = 0; i < 50 && Count("Users 2") == 0; ++i) {
    try {
      m.PollDBDataChanges();
    } catch (CMException&) {
      // the connection is opened again after the crash
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Count("Users 1"), 1u);
  EXPECT_EQ(Count("Users 2"), 1u);
  EXPECT_GT(std::stoll(Scalar(uri, "SELECT max(Seq) FROM ChangeLog")), std::stoll(before) + 1) << "numbers skipped";
  for (int i = 0; i < 200; ++i) m.PollDBDataChanges();
  EXPECT_FALSE(capture.Contains("Warn ")) << capture.Text();
  m.Close();
}

}  // namespace
}  // namespace cdstest
