// The CDR database writer into SQLite files made from the shipped table definition.
#include <gtest/gtest.h>

#include <filesystem>

#include "SqliteTestDb.h"
#include "WriterFixture.h"
#include "velklib/Process.h"
#include "velklib/Utf8.h"

namespace writertest {
namespace {

// A process with timers that fire when the tests say (the manager's retries of the database).
const auto* const environment = ::testing::AddGlobalTestEnvironment(new gktest::GkEnvironment);

using cdrdbtest::Sqlite3;

class SqliteWriterTest : public WriterTest {
protected:
  void SetUp() override {
    WriterTest::SetUp();
    db = Tools::Plat::HomeFolder() + "/cdr.db";
    std::filesystem::remove(db);
    cdrdbtest::CreateWithShell(db);
  }
  std::string Rows(const std::string& columns, const std::string& table = "TarvoCDR") {
    return Sqlite3(db, "SELECT " + columns + " FROM \"" + table + "\" ORDER BY rowid;\n");
  }
  std::string db;
};

TEST_F(SqliteWriterTest, ABurstOfCdrsBecomesRowsInCommitOrderWithTheRowValues) {
  StartManagerIn(1);
  ASSERT_EQ(NewWriter()->Init(L"sqlite:cdr.db"), CDRWriterSuccess);
  const auto started = EventsOf(kEventCdrDbWriterStarted);
  ASSERT_EQ(started.size(), 1u);
  // The event says what started, not only its number.
  EXPECT_EQ(started[0].strings, (std::vector<std::wstring>{
                                    L"call detail records are written to the database sqlite:cdr.db, table TarvoCDR"}));

  // Cut by characters: 90 letters of two bytes each, a project number of 51.
  SCDR* first = Cdr(L"201");
  first->SetOrigName(std::wstring(90, L'\u00e4'));
  first->SetProjectNumber(std::wstring(51, L'7'));
  first->SetCalledNumber(L"#conference#");
  first->SetDestNumber(L"#conference#");
  first->SetConnectTime(Tools::STime::FromSeconds(kStart + 5));
  first->SetCosts(3.5);
  first->SetCurrency(L"EUR");
  first->SetAOC(true);
  first->SetState(CDRStateConnected);
  first->SetDisconnectReason(16);
  // An external caller with digits hidden: number cut, name left out.
  SCDR* second = Cdr(L"0301234567", Trunk, 1);
  second->SetOrigName(L"Caller");
  second->SetDisconnectReason(27);
  second->SetTransferredToCallId(0xFFFFFFFEu);
  SCDR* third = Cdr(L"202");
  third->SetDisconnectReason(29);
  SCDR::SetDigitsToHide(3);
  for (SCDR* cdr : {first, second, third}) ASSERT_EQ(writer->QueueCDR(cdr), CDRWriterSuccess);
  ASSERT_TRUE(Drained());

  EXPECT_EQ(Rows("callid, OriginationNumber, length(OriginationName), length(ProjectNumber), CalledNumber,"
                 " DestinationNumber, StartTime, ConnectTime IS NULL, EndTime, TransferTime IS NULL, Costs, Currency,"
                 " State, AOC, TransferredToCallId, quote(DisconnectReason)"),
            "1|201|80|50|Conference|#conference#|" + LocalText(kStart) + "|0|" + LocalText(kStart + 60) +
                "|1|3.50|EUR|connected|1|0|'ScriptActionTimeout'\n"
                "2|0301234xxx|0|0|||" + LocalText(kStart) + "|1|" + LocalText(kStart + 60) +
                "|1|0.00||new|0|-2|'ScriptStarted'\n"
                "3|202|0|0|||" + LocalText(kStart) + "|1|" + LocalText(kStart + 60) + "|1|0.00||new|0|0|''\n");
  EXPECT_EQ(Rows("substr(OriginationName, 80)"), "ä\n\n\n");
  // The connection test of Init left no row behind.
  EXPECT_EQ(Sqlite3(db, "SELECT count(*) FROM TarvoCDR WHERE callid = 4711;\n"), "0\n");
}

TEST_F(SqliteWriterTest, TheTableComesFromCDRDBTableQuotedOrIsTarvoCDR) {
  std::string definition = cdrdbtest::ReadFileText(cdrdbtest::kSqlDir + "/cdr_sqlite.sql");
  definition.replace(definition.find("\"TarvoCDR\""), 10, "\"cdr \"\"of\"\" 2026\"");
  Sqlite3(db, definition);
  SetTable(L"cdr \"of\" 2026");
  StartManagerIn(1);
  ASSERT_EQ(NewWriter()->Init(L"sqlite:" + Tools::Utf8ToWide(db)), CDRWriterSuccess);
  writer->QueueCDR(Cdr(L"201"));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Rows("callid", "cdr \"\"of\"\" 2026"), "1\n");
  EXPECT_EQ(Rows("count(*)"), "0\n");

  // A table that is not there: the connection test says so.
  SetTable(L"Missing; DROP TABLE TarvoCDR");
  std::unique_ptr<SCDRWriter> other(CreateCDRWriter());
  EXPECT_EQ(other->Init(L"sqlite:cdr.db"), CDRWriterDatabaseAccessError);
  ASSERT_FALSE(EventsOf(kEventCdrDbAccessFailed).empty());
  EXPECT_NE(Tools::WideToUtf8(EventsOf(kEventCdrDbAccessFailed).back().strings.at(0)).find("no such table"),
            std::string::npos);
  other.reset();
  EXPECT_EQ(Rows("count(*)"), "0\n");
}

TEST_F(SqliteWriterTest, ConnectionTextsItCannotUseFailTheInitWithTheReasonAndNoPassword) {
  StartManagerIn(1);
  struct Case {
    const wchar_t* text;
    SCDRWriterResult result;
    const char* reason;  // in the event, empty: no event
  };
  const Case cases[] = {
      {L"", CDRWriterFailure, ""},
      {L"Provider=SQLOLEDB;Data Source=cdr;User Id=sa;Password=geheim", CDRWriterDatabaseAccessError,
       "unsupported CDR database connection text, use sqlite:PATH or postgresql://..."},
      {L"DSN=cdr;Pwd=geheim", CDRWriterDatabaseAccessError, "unsupported CDR database connection text"},
      {L"sqlite:missing.db", CDRWriterDatabaseAccessError, "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Tools::WideToUtf8(c.text));
    const size_t before = EventsOf(kEventCdrDbAccessFailed).size();
    EXPECT_EQ(NewWriter()->Init(c.text), c.result);
    const auto events = EventsOf(kEventCdrDbAccessFailed);
    if (*c.reason) {
      ASSERT_GT(events.size(), before);
      EXPECT_EQ(events.back().type, Tools::EventLogWarningType);
      EXPECT_EQ(events.back().category, 1);
      EXPECT_NE(Tools::WideToUtf8(events.back().strings.at(0)).find(c.reason), std::string::npos);
    } else {
      EXPECT_EQ(events.size(), before);
    }
    EXPECT_EQ(writer->QueueCDR(nullptr), CDRWriterFailure);
    writer.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(Tools::Plat::HomeFolder() + "/missing.db"));
  EXPECT_NE(capture.Text().find("Password=xxx"), std::string::npos);
  EXPECT_EQ(capture.Text().find("geheim"), std::string::npos);
  for (auto& e : Events())
    for (auto& s : e.strings) EXPECT_EQ(Tools::WideToUtf8(s).find("geheim"), std::string::npos);

  // A writer that was never started answers without a thread.
  std::unique_ptr<SCDRWriter> idle(CreateCDRWriter());
  std::wstring error;
  EXPECT_EQ(idle->QueueCDR(Cdr(L"201")), CDRWriterNotInitialized);
  EXPECT_EQ(idle->TestDBConn(L"sqlite:cdr.db", error), CDRWriterFailure);
}

TEST_F(SqliteWriterTest, ARefusedRowBlocksTheQueueUntilTheWriterEndsAndTheRecordsGoToTheFile) {
  // A table that takes the connection test's row but refuses a record with an origination name.
  std::string definition = "DROP TABLE TarvoCDR; CREATE TABLE TarvoCDR (callid INTEGER, OriginationNumber TEXT, "
                           "OriginationName INTEGER";
  for (int column = 4; column <= 28; ++column)
    definition += ", c" + std::to_string(column) + (column == 19 || (column >= 24 && column <= 26) ? " INTEGER" : " TEXT");
  Sqlite3(db, definition + ") STRICT;\n");
  StartManagerIn(1);
  ASSERT_EQ(NewWriter()->Init(L"sqlite:cdr.db"), CDRWriterSuccess);
  SCDR* refused = Cdr(L"201");
  refused->SetOrigName(L"Refused");
  SCDR* behind = Cdr(L"202");
  writer->QueueCDR(refused);
  ASSERT_TRUE(capture.WaitFor("DB Field Exception: Field= 3, Fldstate = 2"));
  writer->QueueCDR(behind);
  ASSERT_TRUE(capture.WaitFor("CDR writing failed  Error: ", 2));
  EXPECT_EQ(writer->QueuedCount(), 2u);
  EXPECT_NE(capture.Text().find("cannot store TEXT value in INTEGER column TarvoCDR.OriginationName, "
                                "Source:    cdrdb sqlite, SQLState:  <none>, NativeErr: 3091"),
            std::string::npos)
      << capture.Text();
  writer.reset();
  EXPECT_EQ(Rows("count(*)"), "0\n");
  const std::string csv = Csv();
  const size_t one = csv.find("\"1\",\"201\""), two = csv.find("\"2\",\"202\"");
  ASSERT_NE(one, std::string::npos) << csv;
  ASSERT_NE(two, std::string::npos) << csv;
  EXPECT_LT(one, two);
  EXPECT_TRUE(capture.Contains("() write queued CDRs into file."));
}

// The database goes while the writer runs: the writer's failed attempt gives its record to the
// CDR file at once (not kept in memory until the writer ends), the next records go there directly,
// one event says so, and the manager's retry finds the database again. Each record in one place.
TEST_F(SqliteWriterTest, WhenTheDatabaseGoesTheRecordsGoToTheFileAndTheManagerRetries) {
  StartManagerIn(2, "sqlite:cdr.db");
  ASSERT_TRUE(manager->IsDBWriterActive());
  std::filesystem::rename(db, db + ".away");
  std::filesystem::remove(db + "-wal");
  std::filesystem::remove(db + "-shm");
  manager->CommitCDR(Cdr(L"201"), false);
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return Csv().find("\"1\",\"201\"") != std::string::npos; }))
      << capture.Text();
  EXPECT_FALSE(manager->IsDBWriterActive());
  EXPECT_TRUE(capture.Contains("next attempt in 5 s"));
  manager->CommitCDR(Cdr(L"202"), false);
  EXPECT_NE(Csv().find("\"2\",\"202\""), std::string::npos);
  size_t announced = 0;
  for (auto& e : EventsOf(kEventCdrDbAccessFailed))
    announced += Tools::WideToUtf8(e.strings.at(0)).find("call detail records are written to") != std::string::npos;
  EXPECT_EQ(announced, 1u);

  std::filesystem::rename(db + ".away", db);
  ThreadTest::ManualTicks::Advance(kCdrDbRetryFirstMs);
  RunTimers();
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return manager->IsDBWriterActive(); })) << capture.Text();
  manager->CommitCDR(Cdr(L"203"), false);
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return Rows("count(*)") == "1\n"; })) << capture.Text();
  delete manager;
  manager = nullptr;
  EXPECT_EQ(Rows("callid, OriginationNumber"), "3|203\n");
  const std::string csv = Csv();
  for (const char* record : {"\"1\",\"201\"", "\"2\",\"202\""}) {
    const size_t at = csv.find(record);
    ASSERT_NE(at, std::string::npos) << csv;
    EXPECT_EQ(csv.find(record, at + 1), std::string::npos) << "written twice: " << csv;
  }
  EXPECT_EQ(csv.find("\"203\""), std::string::npos) << csv;
}

// The database is missing when the manager starts (or "LogCDRMode" 2 came before "cdrdb-init"): the
// records go to the CDR file, one event says so, and the manager tries the database again after 5 s,
// then 10 s; once it is there the next records go into it. Five records, each in one place.
TEST_F(SqliteWriterTest, RecordsOfADatabaseMissingAtTheStartGoToTheFileUntilItIsThere) {
  std::filesystem::remove(db);
  StartManagerIn(2, "sqlite:cdr.db");
  EXPECT_EQ(manager->GetMode(), 2);
  EXPECT_FALSE(manager->IsDBWriterActive());
  auto commit = [&](int number) { manager->CommitCDR(Cdr(L"20" + std::to_wstring(number)), false); };
  auto handBackEvents = [&] {
    size_t n = 0;
    for (auto& e : EventsOf(kEventCdrDbAccessFailed))
      n += Tools::WideToUtf8(e.strings.at(0)).find("call detail records are written to") != std::string::npos;
    return n;
  };
  for (int i = 1; i <= 3; ++i) commit(i);
  EXPECT_EQ(handBackEvents(), 1u);
  EXPECT_FALSE(capture.Contains("CDR writing off - discard"));

  // The first attempt finds the database still missing; the next waits twice as long.
  ThreadTest::ManualTicks::Advance(kCdrDbRetryFirstMs);
  RunTimers();
  ASSERT_TRUE(capture.WaitFor("next attempt in 10 s")) << capture.Text();
  EXPECT_FALSE(manager->IsDBWriterActive());
  cdrdbtest::CreateWithShell(db);
  ThreadTest::ManualTicks::Advance(9999);
  RunTimers();
  EXPECT_FALSE(manager->IsDBWriterActive());
  ThreadTest::ManualTicks::Advance(1);
  RunTimers();
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return manager->IsDBWriterActive(); })) << capture.Text();
  EXPECT_TRUE(capture.Contains("() CDR database reached again: CDRs go to the database"));
  commit(4);
  commit(5);
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return Rows("count(*)") == "2\n"; })) << capture.Text();
  delete manager;
  manager = nullptr;

  EXPECT_EQ(Rows("callid, OriginationNumber"), "4|204\n5|205\n");
  const std::string csv = Csv();
  for (int i = 1; i <= 5; ++i) {
    const std::string record = "\"" + std::to_string(i) + "\",\"20" + std::to_string(i) + "\"";
    const size_t at = csv.find(record);
    if (i <= 3) {
      ASSERT_NE(at, std::string::npos) << csv;
      EXPECT_EQ(csv.find(record, at + 1), std::string::npos) << "written twice: " << csv;
    } else {
      EXPECT_EQ(at, std::string::npos) << csv;
    }
  }
  EXPECT_EQ(handBackEvents(), 1u);
}

// The owner stops waiting while the thread is inside an insert that the database holds up (another
// connection holds its write lock): that record stays the thread's and ends in the database alone.
TEST_F(SqliteWriterTest, ARecordInsertedWhenTheOwnerStopsWaitingEndsInOnePlace) {
  StartManagerIn(1);
  ASSERT_EQ(NewWriter()->Init(L"sqlite:cdr.db"), CDRWriterSuccess);
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  writer->QueueCDR(Cdr(L"201"));
  ASSERT_TRUE(capture.WaitFor("() write CDR"));
  SCDRWriterImpl::SetJoinLimitForTests(300);
  writer.reset();  // gives up after 300 ms while the insert waits for the lock
  SCDRWriterImpl::SetJoinLimitForTests(0);
  EXPECT_TRUE(capture.Contains("left to end on its own with the CDR it is inserting")) << capture.Text();
  EXPECT_EQ(sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(blocker);
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return Rows("count(*)") == "1\n"; })) << capture.Text();
  EXPECT_EQ(Rows("callid, OriginationNumber"), "1|201\n");
  EXPECT_EQ(Csv().find("\"201\""), std::string::npos) << "the file has it too: " << Csv();
  // The thread left to end on its own is collected once it has ended, not left behind.
  EXPECT_TRUE(ThreadTest::WaitUntil([] {
    Tools::SProcess::Instance()->StartHouseKeeping();  // wakes the collector, which then looks again
    return Tools::SProcess::Instance()->GetAutoDeleteCount() == 0;
  }))
      << Tools::SProcess::Instance()->GetAutoDeleteCount() << " threads not collected";
}

// The manager ends while its writer's insert waits for a lock another connection holds longer than
// the database waits: the insert fails after the manager is gone, and the record still reaches the
// manager's CDR file, once.
TEST_F(SqliteWriterTest, ARecordRefusedAfterTheManagerEndedGoesToItsFile) {
  StartManagerIn(2, "sqlite:cdr.db");
  ASSERT_TRUE(manager->IsDBWriterActive());
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  manager->CommitCDR(Cdr(L"201"), false);
  ASSERT_TRUE(capture.WaitFor("() write CDR"));
  SCDRWriterImpl::SetJoinLimitForTests(300);
  delete manager;  // gives up on the thread after 300 ms while the insert waits for the lock
  manager = nullptr;
  SCDRWriterImpl::SetJoinLimitForTests(0);
  ASSERT_TRUE(capture.Contains("left to end on its own with the CDR it is inserting")) << capture.Text();
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return Csv().find("\"201\"") != std::string::npos; })) << capture.Text();
  EXPECT_FALSE(capture.Contains("not written"));
  EXPECT_EQ(sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(blocker);
  EXPECT_EQ(Rows("count(*)"), "0\n");
  const std::string csv = Csv();
  EXPECT_EQ(csv.find("\"201\""), csv.rfind("\"201\"")) << "written twice: " << csv;
  EXPECT_TRUE(ThreadTest::WaitUntil([] {
    Tools::SProcess::Instance()->StartHouseKeeping();
    return Tools::SProcess::Instance()->GetAutoDeleteCount() == 0;
  }));
}

TEST_F(SqliteWriterTest, TheConnectionTestThroughTheManagerWritesAndDeletesItsRow) {
  Sqlite3(db, "INSERT INTO TarvoCDR (callid, OriginationNumber) VALUES (4711, '201');\n");
  StartManagerIn(1);
  std::wstring error;
  EXPECT_EQ(manager->TestDBConnection(L"sqlite:cdr.db", error), 0) << Tools::WideToUtf8(error);
  // A real record with the same id keeps its row.
  EXPECT_EQ(Rows("callid, OriginationNumber"), "4711|201\n");
  EXPECT_EQ(manager->TestDBConnection(L"sqlite:nowhere.db", error), 1);
  EXPECT_NE(Tools::WideToUtf8(error).find("nowhere.db"), std::string::npos);
  EXPECT_FALSE(manager->IsDBWriterActive());
  EXPECT_TRUE(capture.Contains("() recordset TarvoCDR, test data deleted"));
}

}  // namespace
}  // namespace writertest
