// The connection layer against SQLite files, and the connection texts it accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "SqliteTestDb.h"
#include "cdrdb/Connection.h"
#include "cdrdb/Schema.h"
#include "velklib/Home.h"
#include "velklib/Utf8.h"

namespace {

using namespace CdrDb;
using cdrdbtest::CreateWithShell;
using cdrdbtest::Sqlite3;
namespace fs = std::filesystem;

std::string Describe(const SDbConnection& c) {
  std::string out;
  for (const SDbError& e : c.Errors()) out += Tools::WideToUtf8(e.description) + "\n";
  return out;
}

class SqliteTest : public ::testing::Test {
protected:
  void SetUp() override {
    file = Tools::Plat::HomeFolder() + "/cdr.db";
    fs::remove(file);
    ASSERT_EQ(CreateWithShell(file), "wal\n");
  }
  std::vector<SDbValue> Row(int64_t callId) {
    std::vector<SDbValue> row(28);
    row[0] = SDbValue::Integer(callId);
    return row;
  }
  std::string file;
  SDbConnection c;
};

TEST(ConnectionTextTest, OtherTextsAreRefusedWithOneClearError) {
  for (const wchar_t* text : {L"Provider=SQLOLEDB;Data Source=db;Password=geheim", L"Driver={SQL Server};Pwd=x",
                              L"DSN=cdr", L"", L"   ", L"mysql://u:p@h/db", L"sqlite", L"file:cdr.db"}) {
    SDbConnection c;
    EXPECT_FALSE(c.Open(text));
    ASSERT_EQ(c.Errors().size(), 1u) << Tools::WideToUtf8(text);
    EXPECT_EQ(c.Errors()[0].description, kUnsupportedText);
    EXPECT_EQ(c.Errors()[0].number, kErrorInvalidArgument);
    EXPECT_FALSE(c.IsOpen());
  }
  SDbConnection c;
  EXPECT_FALSE(c.Open(L"sqlite:"));
  ASSERT_EQ(c.Errors().size(), 1u);
  EXPECT_NE(Describe(c).find("path"), std::string::npos);
}

TEST_F(SqliteTest, RelativePathLiesUnderHomeAndAMissingFileIsNeverCreated) {
  ASSERT_TRUE(c.Open(L"  SQLite:cdr.db ")) << Describe(c);
  EXPECT_EQ(c.Kind(), "sqlite");
  EXPECT_TRUE(c.Open(L"sqlite:" + Tools::Utf8ToWide(file))) << Describe(c);

  const std::string missing = Tools::Plat::HomeFolder() + "/nothing.db";
  EXPECT_FALSE(c.Open(L"sqlite:nothing.db"));
  ASSERT_EQ(c.Errors().size(), 1u);
  EXPECT_NE(Describe(c).find(missing), std::string::npos) << Describe(c);
  EXPECT_NE(c.Errors()[0].nativeError, 0);
  EXPECT_FALSE(fs::exists(missing));

  // A file that is no database fails at the open, not at the first row.
  { std::ofstream(Tools::Plat::HomeFolder() + "/junk.db") << std::string(4096, 'j'); }
  EXPECT_FALSE(c.Open(L"sqlite:junk.db"));
  EXPECT_NE(Describe(c).find("not a database"), std::string::npos) << Describe(c);
}

TEST_F(SqliteTest, RowsFillTheColumnsByPositionWithValuesAsParameters) {
  ASSERT_TRUE(c.Open(L"sqlite:cdr.db")) << Describe(c);
  auto table = c.OpenTable(L"TarvoCDR");
  ASSERT_TRUE(table) << Describe(c);
  ASSERT_EQ(table->Columns().size(), 28u);
  EXPECT_EQ(table->Columns()[0], "callid");
  EXPECT_EQ(table->Columns()[1], "OriginationNumber");
  EXPECT_EQ(table->Columns()[27], "DisconnectReason");
  ASSERT_TRUE(table->Bind(28));

  auto row = Row(7);
  row[1] = SDbValue::Text("o'); DROP TABLE \"TarvoCDR\"; --");
  row[2] = SDbValue::Text("Jürgen Ñandú 电话");
  row[18] = SDbValue::Boolean(true);
  row[27] = SDbValue::Text("Busy");
  ASSERT_TRUE(table->Insert(row)) << Describe(c);
  ASSERT_TRUE(table->Insert(Row(8))) << Describe(c);
  EXPECT_EQ(Sqlite3(file, "SELECT callid, OriginationNumber, OriginationName, AOC, DisconnectReason, "
                          "StartTime IS NULL FROM TarvoCDR ORDER BY rowid;\n"),
            "7|o'); DROP TABLE \"TarvoCDR\"; --|Jürgen Ñandú 电话|1|Busy|1\n8|||||1\n");

  // More values than bound columns is refused before the database sees them.
  row.push_back(SDbValue::Integer(1));
  EXPECT_FALSE(table->Insert(row));
  EXPECT_EQ(c.Errors().size(), 1u);
}

TEST_F(SqliteTest, TableNamesAreOneQuotedIdentifier) {
  Sqlite3(file, "CREATE TABLE \"my \"\"cdr\"\" table\" (callid INTEGER, OriginationNumber TEXT);\n");
  ASSERT_TRUE(c.Open(L"sqlite:cdr.db"));
  auto odd = c.OpenTable(L"my \"cdr\" table");
  ASSERT_TRUE(odd) << Describe(c);
  EXPECT_FALSE(odd->Bind(28));
  EXPECT_NE(Describe(c).find("has 2 columns"), std::string::npos) << Describe(c);
  ASSERT_TRUE(odd->Insert({SDbValue::Integer(4711)})) << Describe(c);
  EXPECT_EQ(Sqlite3(file, "SELECT callid FROM \"my \"\"cdr\"\" table\";\n"), "4711\n");

  for (const wchar_t* name : {L"Missing", L"TarvoCDR; DROP TABLE TarvoCDR", L"TarvoCDR\""}) {
    EXPECT_FALSE(c.OpenTable(name));
    ASSERT_EQ(c.Errors().size(), 1u);
    EXPECT_NE(Describe(c).find("no such table"), std::string::npos) << Describe(c);
  }
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM TarvoCDR;\n"), "0\n");
  EXPECT_TRUE(c.Execute(L"Delete from " + Tools::Utf8ToWide(QuoteIdentifier("my \"cdr\" table")) +
                        L" where callid=4711 and OriginationNumber is null"))
      << Describe(c);
  EXPECT_FALSE(c.Execute(L"Delete from nowhere"));
  EXPECT_EQ(c.Errors()[0].number, kErrorFail);
  EXPECT_EQ(c.Errors()[0].source, L"cdrdb sqlite");
}

TEST_F(SqliteTest, ARefusedRowNamesItsColumnAndTheDatabaseError) {
  Sqlite3(file, "CREATE TABLE strictcdr (callid INTEGER NOT NULL, n INTEGER) STRICT;\n");
  ASSERT_TRUE(c.Open(L"sqlite:cdr.db"));
  auto table = c.OpenTable(L"strictcdr");
  ASSERT_TRUE(table);
  std::vector<uint32_t> status{kStatusIsNull, kStatusOk};
  EXPECT_FALSE(table->Insert({SDbValue::Null(), SDbValue::Integer(1)}, &status));
  EXPECT_EQ(status[0], kStatusIntegrityViolation);
  EXPECT_EQ(status[1], kStatusOk);
  ASSERT_EQ(c.Errors().size(), 1u);
  EXPECT_NE(Describe(c).find("NOT NULL"), std::string::npos);
  EXPECT_NE(c.Errors()[0].nativeError, 0);

  status = {kStatusOk, kStatusOk};
  EXPECT_FALSE(table->Insert({SDbValue::Integer(1), SDbValue::Text("abc")}, &status));
  EXPECT_EQ(status[1], kStatusCantConvert);
  // The statement stays usable after a refusal.
  EXPECT_TRUE(table->Insert({SDbValue::Integer(1), SDbValue::Integer(2)}, &status)) << Describe(c);
}

TEST_F(SqliteTest, ATableOutlivingItsConnectionFailsCleanly) {
  ASSERT_TRUE(c.Open(L"sqlite:cdr.db"));
  auto table = c.OpenTable(L"TarvoCDR");
  ASSERT_TRUE(table);
  c.Close();
  EXPECT_FALSE(table->Insert(Row(1)));
  EXPECT_NE(Describe(c).find("closed"), std::string::npos);
  EXPECT_FALSE(c.Execute(L"SELECT 1"));
  EXPECT_FALSE(c.OpenTable(L"TarvoCDR"));
}

TEST(SchemaTest, CdrdbInitMakesAPrivateDatabaseWithTheShippedTableAndKeepsRows) {
  std::string file, error;
  ASSERT_TRUE(CreateSqliteDatabase(kDefaultSqlitePath, file, error)) << error;
  EXPECT_EQ(file, Tools::Plat::HomeFolder() + "/cdr/TarvoCDR.db");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((Tools::Plat::HomeFolder() + "/cdr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same columns as the definition the sqlite3 shell loads.
  const std::string shell = Tools::Plat::HomeFolder() + "/shell.db";
  CreateWithShell(shell);
  const std::string columns = "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\", ',') FROM "
                              "pragma_table_info('TarvoCDR');\n";
  EXPECT_EQ(Sqlite3(file, columns), Sqlite3(shell, columns));

  Sqlite3(file, "INSERT INTO TarvoCDR (callid) VALUES (1);\n");
  ASSERT_TRUE(CreateSqliteDatabase(file, file, error)) << error;
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM TarvoCDR;\n"), "1\n");

  EXPECT_FALSE(CreateSqliteDatabase("", file, error));
  EXPECT_FALSE(CreateSqliteDatabase("/proc/no/such/cdr.db", file, error));
  EXPECT_NE(error.find("/proc/no/such"), std::string::npos) << error;
}

}  // namespace
