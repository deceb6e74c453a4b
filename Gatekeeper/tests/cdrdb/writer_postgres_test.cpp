// The CDR database writer against a PostgreSQL server of the test's own, with the shipped table
// created by psql.
#include <gtest/gtest.h>

#include "PgTestFixture.h"
#include "SqliteTestDb.h"
#include "WriterFixture.h"
#include "velklib/Utf8.h"

namespace writertest {
namespace {

using cdrdbtest::PgSuite;

class PostgresWriterTest : public WriterTest {
protected:
  static void SetUpTestSuite() { PgSuite::Start(); }
  static void TearDownTestSuite() { PgSuite::Stop(); }
  void SetUp() override {
    WriterTest::SetUp();
    CDRDB_REQUIRE_PG();
    std::string out;
    ASSERT_EQ(PgSuite::Server().Psql("-c", "DROP TABLE IF EXISTS \"TarvoCDR\"", out), 0) << out;
    ASSERT_EQ(PgSuite::Server().Psql("-f", cdrdbtest::kSqlDir + "/cdr_postgresql.sql", out), 0) << out;
  }
  std::string Query(const std::string& sql) {
    std::string out;
    EXPECT_EQ(PgSuite::Server().Psql("-c", sql, out), 0) << out;
    return out;
  }
  static std::wstring Uri(const std::string& password = {}) {
    return Tools::Utf8ToWide(PgSuite::Server().Uri(password));
  }
};

TEST_F(PostgresWriterTest, RowsComeBackThroughPsqlAsWritten) {
  StartManagerIn(1);
  ASSERT_EQ(NewWriter()->Init(Uri()), CDRWriterSuccess);
  SCDR* first = Cdr(L"201");
  first->SetOrigName(std::wstring(90, L'\u00e4'));
  first->SetProjectNumber(std::wstring(51, L'7'));
  first->SetConnectTime(Tools::STime::FromSeconds(kStart + 5));
  first->SetAOC(true);
  first->SetDisconnectReason(16);
  SCDR* second = Cdr(L"202");
  second->SetDisconnectReason(27);
  second->SetTransferTime(Tools::STime::FromSeconds(kStart + 30));
  SCDR* third = Cdr(L"203");
  third->SetDisconnectReason(30);
  for (SCDR* cdr : {first, second, third}) ASSERT_EQ(writer->QueueCDR(cdr), CDRWriterSuccess);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Query("SELECT callid, OriginationNumber, length(OriginationName), length(ProjectNumber), StartTime,"
                  " ConnectTime, TransferTime, AOC, quote_nullable(DisconnectReason) FROM \"TarvoCDR\" ORDER BY ctid"),
            "1|201|80|50|" + LocalText(kStart) + "|" + LocalText(kStart + 5) + "||t|'ScriptActionTimeout'\n"
            "2|202|0|0|" + LocalText(kStart) + "||" + LocalText(kStart + 30) + "|f|'ScriptStarted'\n"
            "3|203|0|0|" + LocalText(kStart) + "|||f|''\n");
}

TEST_F(PostgresWriterTest, WhileTheServerIsDownEachCdrWarnsOnceAndTheNextAfterItFlushesAllInOrder) {
  StartManagerIn(1);
  ASSERT_EQ(NewWriter()->Init(Uri()), CDRWriterSuccess);
  std::string why;
  ASSERT_TRUE(PgSuite::Server().Halt(why)) << why;
  for (int i = 1; i <= 2; ++i) {
    writer->QueueCDR(Cdr(L"20" + std::to_wstring(i)));
    ASSERT_TRUE(WaitEvents(kEventCdrDbAccessFailed, static_cast<size_t>(i)));
  }
  EXPECT_EQ(writer->QueuedCount(), 2u);
  const auto warnings = EventsOf(kEventCdrDbAccessFailed);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(Tools::WideToUtf8(warnings[0].strings.at(0)).find(PgSuite::Server().Folder()), std::string::npos);

  ASSERT_TRUE(PgSuite::Server().Resume(why)) << why;
  writer->QueueCDR(Cdr(L"203"));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Query("SELECT callid, OriginationNumber FROM \"TarvoCDR\" ORDER BY ctid"), "1|201\n2|202\n3|203\n");
  EXPECT_EQ(EventsOf(kEventCdrDbAccessFailed).size(), 2u);
}

TEST_F(PostgresWriterTest, AWrongPasswordIsADatabaseAccessErrorWithTheServersMessageAndNoPassword) {
  const std::string wrong = "Wrong-Secret-0815";
  StartManagerIn(2, PgSuite::Server().Uri(wrong));
  EXPECT_FALSE(manager->IsDBWriterActive());
  EXPECT_EQ(manager->GetMode(), 2);
  ASSERT_GE(EventsOf(kEventCdrDbAccessFailed).size(), 1u);
  EXPECT_NE(Tools::WideToUtf8(EventsOf(kEventCdrDbAccessFailed).back().strings.at(0))
                .find("password authentication failed for user \"tarvo\""),
            std::string::npos);
  EXPECT_TRUE(capture.Contains("Could not init CDR writer, error DatabaseAccessError"));

  EXPECT_EQ(NewWriter()->Init(Uri(wrong)), CDRWriterDatabaseAccessError);
  std::wstring error;
  EXPECT_EQ(manager->TestDBConnection(Uri(wrong), error), 1);
  EXPECT_NE(Tools::WideToUtf8(error).find("password authentication failed"), std::string::npos);
  EXPECT_EQ(manager->TestDBConnection(Uri(), error), 0) << Tools::WideToUtf8(error);
  writer.reset();
  delete manager;
  manager = nullptr;

  const std::string trace = capture.Text();
  EXPECT_NE(trace.find("postgresql://tarvo:xxx@/postgres"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(wrong), std::string::npos);
  EXPECT_EQ(trace.find(PgSuite::Server().Password()), std::string::npos);
  for (auto& e : Events())
    for (auto& s : e.strings) {
      EXPECT_EQ(Tools::WideToUtf8(s).find(wrong), std::string::npos);
      EXPECT_EQ(Tools::WideToUtf8(s).find(PgSuite::Server().Password()), std::string::npos);
    }
  EXPECT_EQ(Query("SELECT count(*) FROM \"TarvoCDR\""), "0\n");
}

}  // namespace
}  // namespace writertest
