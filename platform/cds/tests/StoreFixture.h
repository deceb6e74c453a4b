// A fresh store per test: a file under the test program's own $TARVO_HOME or, when the program runs
// on PostgreSQL (TARVO_CDS_TEST_PG names the file the server fixture wrote), a database of its own on
// the fixture's server. The key file stays under $TARVO_HOME either way.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cds/Admin.h"
#include "cds/ConfigStore.h"

namespace cdstest {

namespace fs = std::filesystem;
using namespace SConfigStore;

inline std::string TestFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (auto& c : name)
    if (c == '/') c = '_';
  return Admin::TarvoHome() + "/t/" + name;
}

// The PostgreSQL server the program's tests share, as the fixture left it.
struct PgFixture {
  bool on = false;        // the tests run on PostgreSQL
  bool ready = false;     // the server runs
  std::string why;        // why not
  std::string baseUri;    // the database "postgres" of the server
};

inline const PgFixture& Pg() {
  static const PgFixture fixture = [] {
    PgFixture f;
    const char* file = std::getenv("TARVO_CDS_TEST_PG");
    if (!file || !*file) return f;
    f.on = true;
    std::ifstream in(file);
    std::string state, folder;
    std::getline(in, state);
    std::getline(in, folder);
    std::getline(in, f.baseUri);
    f.ready = state == "ready" && !f.baseUri.empty();
    f.why = state == "skip" ? folder : "the PostgreSQL fixture left nothing in " + std::string(file);
    return f;
  }();
  return fixture;
}

inline bool OnPostgres() { return Pg().on; }

inline bool IsPgUri(const std::string& db) { return db.rfind("postgresql://", 0) == 0; }

// The URI of database `name` on the fixture's server.
inline std::string PgDatabaseUri(const std::string& name) {
  std::string uri = Pg().baseUri;
  size_t at = uri.find("/postgres?");
  return uri.substr(0, at) + "/" + name + uri.substr(at + 9);
}

// Runs statements on a PostgreSQL database; the error message, empty when they ran.
inline std::string PgExec(const std::string& uri, const std::string& sql, std::string* firstValue = nullptr) {
  PGconn* c = PQconnectdb(uri.c_str());
  std::string error;
  if (PQstatus(c) != CONNECTION_OK) {
    error = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) error = PQresultErrorMessage(r);
    if (firstValue)
      *firstValue = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                        ? (PQgetisnull(r, 0, 0) ? "<null>" : PQgetvalue(r, 0, 0))
                        : "<none>";
    PQclear(r);
  }
  PQfinish(c);
  return error;
}

// The first column of the first row of a query on a store; "<none>" without a row.
inline std::string Scalar(const std::string& db, const std::string& sql) {
  if (IsPgUri(db)) {
    std::string out;
    std::string error = PgExec(db, sql, &out);
    return error.empty() ? out : "<error: " + error + ">";
  }
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* q = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
    auto* t = sqlite3_column_text(q, 0);
    out = t ? reinterpret_cast<const char*>(t) : "<null>";
  }
  sqlite3_finalize(q);
  sqlite3_close(h);
  return out;
}

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Another program's connection in the middle of its work: a transaction stays open until Commit (or
// is rolled back at the end).
class OpenTransaction {
public:
  explicit OpenTransaction(const std::string& db) {
    if (IsPgUri(db)) {
      pg = PQconnectdb(db.c_str());
      error = PQstatus(pg) == CONNECTION_OK ? Exec("BEGIN") : PQerrorMessage(pg);
    } else {
      error = sqlite3_open(db.c_str(), &lite) == SQLITE_OK ? "" : "cannot open " + db;
      sqlite3_busy_timeout(lite, 10000);
      if (error.empty()) error = Exec("BEGIN IMMEDIATE");
    }
    open = error.empty();
  }
  ~OpenTransaction() {
    if (open) Exec("ROLLBACK");
    if (pg) PQfinish(pg);
    if (lite) sqlite3_close(lite);
  }
  OpenTransaction(const OpenTransaction&) = delete;
  OpenTransaction& operator=(const OpenTransaction&) = delete;

  // The error message, empty when the statements ran.
  std::string Exec(const std::string& sql) {
    std::string message;
    if (pg) {
      PGresult* r = PQexec(pg, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) message = PQresultErrorMessage(r);
      PQclear(r);
    } else {
      char* err = nullptr;
      if (sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) message = err ? err : "failed";
      sqlite3_free(err);
    }
    return message;
  }
  std::string Commit() {
    std::string message = Exec("COMMIT");
    open = false;
    return message;
  }

  std::string error;  // of opening and beginning

private:
  PGconn* pg = nullptr;
  sqlite3* lite = nullptr;
  bool open = false;
};

// The message of the exception the first use of a manager raises ("(opened)" when none).
inline std::string OpenError(CMLibManager m) {
  try {
    m.GetTarvoServerFacade();
  } catch (CMException& e) {
    return ToUtf8(e.get_Message());
  }
  return "(opened)";
}

// For tests of what only the SQLite file has (its modes, its journal, its locks).
#define CDS_SQLITE_ONLY() \
  if (::cdstest::OnPostgres()) GTEST_SKIP() << "a property of the SQLite store file"

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = TestFolder();
    fs::remove_all(folder);
    paths = Admin::StorePaths{folder + "/store.db", folder + "/store.key"};
    if (OnPostgres()) {
      if (!Pg().ready) {
        const char* ci = std::getenv("CI");
        if (ci && std::strcmp(ci, "true") == 0) FAIL() << "no PostgreSQL server to test with: " << Pg().why;
        GTEST_SKIP() << "no PostgreSQL server to test with: " << Pg().why;
      }
      const std::string name = DatabaseName();
      ASSERT_EQ(PgExec(Pg().baseUri, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"), "");
      ASSERT_EQ(PgExec(Pg().baseUri, "CREATE DATABASE " + name), "");
      paths.database = PgDatabaseUri(name);
      MakeFolder();
    }
  }

  // A database name of this test: letters, digits and '_', at most 63 characters.
  static std::string DatabaseName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string full = std::string(info->test_suite_name()) + "_" + info->name(), name = "t_";
    for (char c : full) name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    if (name.size() > 63) name = name.substr(0, 50) + "_" + std::to_string(std::hash<std::string>{}(full) % 1000000000);
    return name;
  }

  // The test's folder as the tool makes a store's folder (0700): a store in a folder others may write
  // is refused, whatever the umask.
  void MakeFolder() {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }

  void CreateDemo() {
    Admin::CreateStore(paths);
    Admin::LoadSeed(paths, Admin::DemoSeed(), "demo.sql");
  }

  // A library manager on this test's store; polling stays off so tests poll by hand.
  CMLibManager Manager() {
    CMLibManager m;
    m.set_WSBaseUrl(IsPgUri(paths.database) ? FromUtf8(paths.database) : L"file:" + FromUtf8(paths.database));
    m.set_KeyFilePath(paths.key);
    return m;
  }

  // A second connection, as another program (the sqlite3 shell, psql) would open it.
  void ExecOther(const std::string& sql) {
    if (IsPgUri(paths.database)) {
      // SQLite's PRAGMAs have no meaning there.
      std::string statements;
      for (size_t at = 0; at < sql.size();) {
        size_t end = sql.find(';', at);
        std::string one = sql.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (one.find("PRAGMA") == std::string::npos) statements += one;
        at = end == std::string::npos ? sql.size() : end + 1;
      }
      ASSERT_EQ(PgExec(paths.database, statements), "");
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(paths.database.c_str(), &db), SQLITE_OK);
    // the store's background writer may hold the database for one batch
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  std::string folder;
  Admin::StorePaths paths;
};

// The demo store with a manager, a server facade and an interest that hears every change.
class ListeningStoreTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateDemo();
    manager = Manager();
    facade = manager.GetTarvoServerFacade();
    interest.AddDBChangedMessageEvaluator(&Record);
    manager.AddInterest(interest);
    Heard();  // the demo's own changes
  }

  // The changes logged since the last call, in order: "table entry [deleted]".
  std::vector<std::wstring> Heard() {
    manager.PollDBDataChanges();
    std::lock_guard<std::mutex> g(Changes().m);
    return std::exchange(Changes().heard, {});
  }

  CMLibManager manager;
  STarvoServer::CMTarvoServerFacade facade;
  CMChangeInterest interest;

private:
  struct SChanges {
    std::mutex m;
    std::vector<std::wstring> heard;
  };
  static SChanges& Changes() {
    static SChanges changes;
    return changes;
  }
  static void Record(const std::wstring& table, int entryId, bool deleted, CMSDateTime, int, const std::wstring&) {
    std::lock_guard<std::mutex> g(Changes().m);
    Changes().heard.push_back(table + L" " + std::to_wstring(entryId) + (deleted ? L" deleted" : L""));
  }
};

}  // namespace cdstest
