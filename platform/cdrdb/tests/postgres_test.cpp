// The connection layer against a PostgreSQL server of the test's own, with the shipped table loaded by
// psql.
#include <gtest/gtest.h>

#include "PgTestFixture.h"
#include "SqliteTestDb.h"
#include "cdrdb/Connection.h"
#include "velklib/Utf8.h"

namespace {

using namespace CdrDb;
using cdrdbtest::PgSuite;

std::string Describe(const SDbConnection& c) {
  std::string out;
  for (const SDbError& e : c.Errors())
    out += Tools::WideToUtf8(e.description) + " [" + Tools::WideToUtf8(e.sqlState) + "]\n";
  return out;
}

class PostgresTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { PgSuite::Start(); }
  static void TearDownTestSuite() { PgSuite::Stop(); }
  void SetUp() override {
    CDRDB_REQUIRE_PG();
    std::string out;
    ASSERT_EQ(Psql("-c", "DROP TABLE IF EXISTS \"TarvoCDR\"", out), 0) << out;
    ASSERT_EQ(Psql("-f", cdrdbtest::kSqlDir + "/cdr_postgresql.sql", out), 0) << out;
  }
  int Psql(const std::string& flag, const std::string& what, std::string& out) {
    return PgSuite::Server().Psql(flag, what, out);
  }
  std::string Query(const std::string& sql) {
    std::string out;
    EXPECT_EQ(Psql("-c", sql, out), 0) << out;
    return out;
  }
  std::wstring Uri(const std::string& password = {}) { return Tools::Utf8ToWide(PgSuite::Server().Uri(password)); }
  SDbConnection c;
};

TEST_F(PostgresTest, RowsGoInByPositionAndComeBackThroughPsql) {
  ASSERT_TRUE(c.Open(Uri())) << Describe(c);
  EXPECT_EQ(c.Kind(), "postgresql");
  auto table = c.OpenTable(L"TarvoCDR");
  ASSERT_TRUE(table) << Describe(c);
  ASSERT_EQ(table->Columns().size(), 28u);
  EXPECT_EQ(table->Columns()[0], "callid");
  ASSERT_TRUE(table->Bind(28));

  std::vector<SDbValue> row(28);
  row[0] = SDbValue::Integer(-5);
  row[1] = SDbValue::Text("x'); DROP TABLE \"TarvoCDR\"; --");
  row[2] = SDbValue::Text(std::string("Jürgen\0Ñandú", sizeof("Jürgen\0Ñandú") - 1));
  row[7] = SDbValue::Text("2026-03-29 02:30:00");
  row[18] = SDbValue::Boolean(true);
  row[27] = SDbValue::Text("ScriptStarted");
  ASSERT_TRUE(table->Insert(row)) << Describe(c);
  row[0] = SDbValue::Integer(6);
  row[18] = SDbValue::Boolean(false);
  ASSERT_TRUE(table->Insert(row)) << Describe(c);
  EXPECT_EQ(Query("SELECT callid, OriginationNumber, OriginationName, StartTime, AOC, DisconnectReason, "
                  "EndTime IS NULL FROM \"TarvoCDR\" ORDER BY callid"),
            "-5|x'); DROP TABLE \"TarvoCDR\"; --|Jürgen\uFFFDÑandú|2026-03-29 02:30:00|t|ScriptStarted|t\n"
            "6|x'); DROP TABLE \"TarvoCDR\"; --|Jürgen\uFFFDÑandú|2026-03-29 02:30:00|f|ScriptStarted|t\n");

  // The connection test's statement, with the table name quoted.
  ASSERT_TRUE(table->Insert({SDbValue::Integer(4711)})) << Describe(c);
  ASSERT_TRUE(c.Execute(L"Delete from \"TarvoCDR\" where callid=4711 and OriginationNumber is null")) << Describe(c);
  EXPECT_EQ(Query("SELECT count(*) FROM \"TarvoCDR\""), "2\n");

  c.Close();
  EXPECT_FALSE(table->Insert(row));
}

TEST_F(PostgresTest, RefusalsCarryTheServersMessageStateAndColumn) {
  std::string out;
  ASSERT_EQ(Psql("-c", "CREATE TABLE IF NOT EXISTS \"odd \"\"name\"\"\" (callid integer NOT NULL, n varchar(3))", out), 0)
      << out;
  ASSERT_TRUE(c.Open(L"postgres://" + Uri().substr(13))) << Describe(c);
  for (const wchar_t* name : {L"tarvocdr", L"Missing", L"TarvoCDR\"; DROP TABLE \"TarvoCDR"}) {
    EXPECT_FALSE(c.OpenTable(name));
    ASSERT_EQ(c.Errors().size(), 1u);
    EXPECT_EQ(c.Errors()[0].sqlState, L"42P01") << Describe(c);
  }
  auto table = c.OpenTable(L"odd \"name\"");
  ASSERT_TRUE(table) << Describe(c);
  std::vector<uint32_t> status{kStatusIsNull, kStatusOk};
  EXPECT_FALSE(table->Insert({SDbValue::Null(), SDbValue::Text("ab")}, &status));
  EXPECT_EQ(status[0], kStatusIntegrityViolation);
  EXPECT_EQ(c.Errors()[0].sqlState, L"23502");
  EXPECT_EQ(c.Errors()[0].source, L"cdrdb postgresql");
  // Four characters in a column of three: refused, not cut by the database.
  EXPECT_FALSE(table->Insert({SDbValue::Integer(1), SDbValue::Text("abcd")}, &status));
  EXPECT_EQ(c.Errors()[0].sqlState, L"22001");
  EXPECT_TRUE(table->Insert({SDbValue::Integer(1), SDbValue::Text("äöü")}, &status)) << Describe(c);
  EXPECT_FALSE(c.Execute(L"Delete from nowhere"));
  EXPECT_EQ(c.Errors()[0].sqlState, L"42P01");
}

TEST_F(PostgresTest, AWrongPasswordOrAStoppedServerFailsTheOpenWithoutThePassword) {
  const std::string wrong = "wrong-Secret-4711";
  EXPECT_FALSE(c.Open(Uri(wrong)));
  ASSERT_EQ(c.Errors().size(), 1u);
  EXPECT_NE(Describe(c).find("password authentication failed"), std::string::npos) << Describe(c);
  EXPECT_EQ(Describe(c).find(wrong), std::string::npos);

  std::string why;
  ASSERT_TRUE(PgSuite::Server().Halt(why)) << why;
  EXPECT_FALSE(c.Open(Uri()));
  EXPECT_NE(Describe(c).find(PgSuite::Server().Folder()), std::string::npos) << Describe(c);
  EXPECT_EQ(Describe(c).find(PgSuite::Server().Password()), std::string::npos);
  ASSERT_TRUE(PgSuite::Server().Resume(why)) << why;
  EXPECT_TRUE(c.Open(Uri())) << Describe(c);

  // A time-out of the text's own replaces the default; a bad option is the server library's error.
  EXPECT_TRUE(c.Open(Uri() + L"&connect_timeout=3")) << Describe(c);
  EXPECT_FALSE(c.Open(Uri() + L"&nosuchoption=1"));
  EXPECT_NE(Describe(c).find("nosuchoption"), std::string::npos) << Describe(c);
}

}  // namespace
