// The store file: creation, schema version, key file, secrets at rest, seed scripts, constraints,
// row versions and locks.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <csignal>
#include <optional>
#include <thread>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "../src/Backend.h"
#include "StoreFixture.h"

namespace cdstest {
namespace {

using Detail::MaskedConnection;
using STarvoServer::CMTarvoServerFacade;
using STarvoServer::CMUserEntry;
using STarvoServer::CMUserPrimaryCollection;

// The journal files SQLite keeps beside a database that is open or was not closed.
std::vector<std::string> SideFiles(const std::string& database) {
  std::vector<std::string> out;
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    if (fs::exists(database + suffix)) out.push_back(database + suffix);
  return out;
}

TEST_F(StoreTest, DemoUsersCarryTheirSecretsOnlyAsCiphertext) {
  CreateDemo();
  CMLibManager m = Manager();
  CMTarvoServerFacade f = m.GetTarvoServerFacade();
  CMUserPrimaryCollection users(true);
  CMUserEntry alice = f.AddUserByGenericString(users, 1, L"alice", true);
  EXPECT_EQ(alice.get_SIPPasswordDecrypted(), L"alice-demo-pw");
  EXPECT_EQ(alice.get_ZanduPinDecrypted(), L"4711");
  EXPECT_EQ(alice.GetFieldText(L"SIPPassword"), L"xxx");

  std::string stored = Scalar(paths.database, "SELECT SIPPassword || '|' || ZanduPin FROM Users WHERE Name = 'alice'");
  EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
  struct stat st{};
  ASSERT_EQ(::stat(paths.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (OnPostgres()) {
    for (const char* clear : {"alice-demo-pw", "bob-demo-pw", "alice-login-pw", "trunk-demo-pw"})
      EXPECT_EQ(Scalar(paths.database, "SELECT count(*) FROM Users u, Port p WHERE concat_ws('|', u.SIPPassword,"
                                       " u.TarvoPassword, p.SIPPassword) LIKE '%" + std::string(clear) + "%'"),
                "0")
          << clear;
    return;
  }
  for (const char* clear : {"alice-demo-pw", "bob-demo-pw", "alice-login-pw", "trunk-demo-pw"}) {
    EXPECT_EQ(FileText(paths.database).find(clear), std::string::npos) << clear;
    EXPECT_EQ(FileText(paths.database + "-wal").find(clear), std::string::npos) << clear;
  }
  ASSERT_EQ(::stat(paths.database.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// What the logins of the demo read: bob's phone by its MAC address, carol by her H.323 alias, and
// the trunk's limits per direction.
TEST_F(StoreTest, DemoCarriesTheLoginKeysAndTrunkLimits) {
  CreateDemo();
  CMLibManager m = Manager();
  CMTarvoServerFacade f = m.GetTarvoServerFacade();
  CMUserPrimaryCollection users(true);
  CMUserEntry bob = f.AddUserByGenericString(users, 7, L"00:0b:82:12:34:56", false);
  EXPECT_EQ(bob.get_Name(), L"bob");
  EXPECT_TRUE(bob.get_AutoLogin());
  EXPECT_EQ(f.AddUserByGenericString(users, 4, L"Carol.H323", false).get_Name(), L"carol");
  STarvoServer::CMPortPrimaryCollection trunks(true);
  STarvoServer::CMPortEntry trunk = f.AddPortWithH323Alias(trunks, L"provider");
  EXPECT_FALSE(trunk.get_IsMaxIncommingCallsNull());
  EXPECT_EQ(trunk.get_MaxIncommingCalls(), 8);
  EXPECT_EQ(trunk.get_MaxOutgoingCalls(), 8);
  EXPECT_EQ(trunk.get_MaxCalls(), 10);
  EXPECT_FALSE(trunk.get_isLinkTypeNull());
  EXPECT_EQ(trunk.get_LinkType(), 0);
}

TEST_F(StoreTest, SecretsWrittenInClearByHandAreSealedAtTheNextOpen) {
  CreateDemo();
  ExecOther("UPDATE Users SET SIPPassword = 'typed-by-hand', ZanduPin = '9999' WHERE Name = 'carol'");
  CMLibManager m = Manager();
  CMUserPrimaryCollection users(true);
  CMUserEntry carol = m.GetTarvoServerFacade().AddUserByGenericString(users, 6, L"9999", false);
  EXPECT_EQ(carol.get_Name(), L"carol");
  EXPECT_EQ(carol.get_SIPPasswordDecrypted(), L"typed-by-hand");
  EXPECT_EQ(Scalar(paths.database, "SELECT SIPPassword FROM Users WHERE Name = 'carol'").rfind("enc1:", 0), 0u);
}

// A store written before the connection text was a secret holds it in the clear: the next open seals
// it, and it reads back the same.
TEST_F(StoreTest, ACdrDatabaseConnectionStoredInTheClearIsSealedAtTheNextOpen) {
  CreateDemo();
  ExecOther("UPDATE GlobalConfig SET CDRDBConn = 'postgresql://cdr:old-pw@db.example.org/cdr'");
  CMGlobalConfigEntry global = Manager().GetGlobalConfigEnum().GetCurrentObject();
  EXPECT_EQ(global.get_CDRDBConn(), L"postgresql://cdr:old-pw@db.example.org/cdr");
  EXPECT_EQ(global.GetFieldText(L"CDRDBConn"), L"postgresql://cdr:xxx@db.example.org/cdr");
  EXPECT_EQ(Scalar(paths.database, "SELECT CDRDBConn FROM GlobalConfig").rfind("enc1:", 0), 0u);
}

TEST_F(StoreTest, OpeningFailsCleanlyForMissingStoreForeignSchemaAndBadKeys) {
  auto openError = [&] {
    try {
      Manager().GetTarvoServerFacade();
    } catch (CMException& e) {
      return ToUtf8(e.get_Message());
    }
    return std::string("(opened)");
  };
  EXPECT_NE(openError().find(OnPostgres() ? "(empty database), run tarvo-cds init" : "does not exist"),
            std::string::npos);

  CreateDemo();
  ASSERT_EQ(openError(), "(opened)");

  ::chmod(paths.key.c_str(), 0644);
  EXPECT_NE(openError().find("must be 0600"), std::string::npos);
  ::chmod(paths.key.c_str(), 0600);

  std::string key = FileText(paths.key);
  std::ofstream(paths.key, std::ios::trunc) << std::string(64, 'a') << "\n";
  EXPECT_NE(openError().find("does not belong"), std::string::npos);
  fs::remove(paths.key);
  EXPECT_NE(openError().find("missing"), std::string::npos);
  std::ofstream(paths.key) << key;
  ::chmod(paths.key.c_str(), 0600);
  ASSERT_EQ(openError(), "(opened)");

  ExecOther("UPDATE Meta SET Value = '99' WHERE Name = 'SchemaVersion'");
  EXPECT_NE(openError().find("schema version 99"), std::string::npos);
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), 99);
}

TEST_F(StoreTest, CreatingOverAnExistingStoreIsRefused) {
  Admin::CreateStore(paths);
  EXPECT_THROW(Admin::CreateStore(paths), CMException);
}

TEST_F(StoreTest, SeedErrorNamesItsLineAndChangesNothing) {
  Admin::CreateStore(paths);
  const std::string seed =
      "INSERT INTO Locations (Name) VALUES ('x');\n"
      "-- a comment\n"
      "\n"
      "INSERT INTO Nowhere VALUES (1);\n";
  try {
    Admin::LoadSeed(paths, seed, "bad.sql");
    FAIL() << "no error";
  } catch (CMException& e) {
    // The database's own words follow the place: SQLite's "no such table: Nowhere", PostgreSQL's
    // "relation "nowhere" does not exist".
    const std::string message = ToUtf8(e.get_Message());
    EXPECT_EQ(message.rfind("bad.sql:4: ", 0), 0u) << message;
    EXPECT_NE(message.find(OnPostgres() ? "\"nowhere\" does not exist" : "no such table: Nowhere"), std::string::npos)
        << message;
  }
  EXPECT_EQ(Scalar(paths.database, "SELECT COUNT(*) FROM Locations"), "0");
}

TEST_F(StoreTest, ConstraintsNameTheField) {
  struct Case {
    const char* sql;
    const char* field;  // "" when the statement is accepted
  };
  const Case cases[] = {
      {"INSERT INTO Users (Name, SIPUserID) VALUES ('zed', 'ALICE')", "SIPUserID"},
      {"INSERT INTO Users (Name, ZanduPin) VALUES ('zed', '4711')", "ZanduPin"},
      {"INSERT INTO Users (Name) VALUES ('Alice')", "Name"},
      {"INSERT INTO Users (Name) VALUES ('')", "Name"},
      {"INSERT INTO InternalNumbers (Number, UserID) VALUES ('20a', 1)", "Number"},
      {"INSERT INTO InternalNumbers (Number, UserID) VALUES ('', 1)", "Number"},
      {"INSERT INTO InternalNumbers (Number, UserID) VALUES ('2+1', 1)", "Number"},
      {"INSERT INTO InternalNumbers (Number, UserID) VALUES ('201', 2)", "Number"},
      {"INSERT INTO InternalNumbers (Number, UserID) VALUES ('*7#', 1)", ""},
      {"INSERT INTO InternalNumbers (Number, UserID) VALUES ('+4989', 1)", ""},
      {"INSERT INTO UserMobileNumbers (UserID, MIN) VALUES (2, '0170 123')", "MIN"},
      {"INSERT INTO Users (Name, AutoLoginPhone) VALUES ('zed', 'not-a-mac')", "AutoLoginPhone"},
      {"INSERT INTO Users (Name, AutoLoginPhone) VALUES ('zed', '00:0b:82:01:02:03')", ""},
      {"INSERT INTO Locations (Name, IsDefault) VALUES ('Third', 1)", "IsDefault"},
  };
  for (const Case& c : cases) {
    SetUp();
    CreateDemo();
    SCOPED_TRACE(c.sql);
    try {
      Admin::LoadSeed(paths, std::string(c.sql) + ";", "case.sql");
      EXPECT_STREQ(c.field, "");
    } catch (CMSConstraintException& e) {
      EXPECT_EQ(ToUtf8(e.get_Field()), c.field) << e.what();
      EXPECT_NE(std::string(c.field), "");
    }
  }
  // A MAC address is kept in one form, whatever form it came in.
  SetUp();
  CreateDemo();
  Admin::LoadSeed(paths, "INSERT INTO Users (Name, AutoLoginPhone) VALUES ('zed', '00:0b:82:01:02:03');", "mac.sql");
  EXPECT_EQ(Scalar(paths.database, "SELECT AutoLoginPhone FROM Users WHERE Name = 'zed'"), "00-0B-82-01-02-03");
}

TEST_F(StoreTest, StaleUpdateRaisesTheConcurrencyException) {
  CreateDemo();
  CMLibManager m = Manager();
  CMUserPrimaryCollection users(true);
  CMUserEntry bob = m.GetTarvoServerFacade().AddUserByUserID(users, 2, false);
  bob.set_DisplayName(L"Robert");
  ExecOther("UPDATE Users SET EMail = 'other@example.org' WHERE UserID = 2");
  EXPECT_THROW(bob.Update(true), CMSDBConcurrencyException);

  bob.Update(false);
  EXPECT_EQ(bob.get_EMail(), L"other@example.org");
  bob.set_DisplayName(L"Robert");
  bob.Update(true);
  EXPECT_EQ(Scalar(paths.database, "SELECT DisplayName FROM Users WHERE UserID = 2"), "Robert");
  // A record gone meanwhile is no concurrency conflict but an error of its own.
  ExecOther("DELETE FROM Users WHERE UserID = 2");
  try {
    bob.Update(true);
    FAIL();
  } catch (CMSDBConcurrencyException&) {
    FAIL() << "a deleted record reported as a concurrent change";
  } catch (CMException& e) {
    EXPECT_NE(ToUtf8(e.get_Message()).find("no longer exists"), std::string::npos);
  }
}

TEST_F(StoreTest, NewRecordsGetTheirKeyDefaultsAndEncryptedSecrets) {
  CreateDemo();
  CMLibManager m = Manager();
  SUsers::CMUserEnum users = m.GetUserEnum();
  CMUserEntry zed = CMUserEntry::New();
  zed.set_Name(L"zed");
  zed.set_SIPPassword(L"zed-pw");
  zed.set_ZanduPin(L"1234");
  STarvoServer::CMInternalNumberEntry number = STarvoServer::CMInternalNumberEntry::New();
  number.set_Number(L"209");
  zed.get_InternalNumberEntryCollection().Add(number);
  users.get_PrimaryCollection().Add(zed);
  users.Update();
  EXPECT_GT(zed.get_UserID(), 5);
  EXPECT_TRUE(zed.get_SIPLoginAllowed());  // a database default
  EXPECT_EQ(Scalar(paths.database, "SELECT UserID FROM InternalNumbers WHERE Number = '209'"),
            std::to_string(zed.get_UserID()));
  CMUserPrimaryCollection cache(true);
  EXPECT_EQ(m.GetTarvoServerFacade().AddUserByGenericString(cache, 6, L"1234", false).get_Name(), L"zed");
}

TEST_F(StoreTest, MissingKeysProbeFalseAndGetsRaise) {
  CreateDemo();
  CMLibManager m = Manager();
  CMTarvoServerFacade f = m.GetTarvoServerFacade();
  CMUserPrimaryCollection users(true);
  f.AddUserByUserID(users, 1, false);
  EXPECT_TRUE(users.ContainsObjectByPrimaryKey(1));
  EXPECT_FALSE(users.ContainsObjectByPrimaryKey(999));
  EXPECT_THROW(users.GetObjectByPrimaryKey(999), CMSArgumentException);
  EXPECT_FALSE(users.ContainsEntryInLocalCollectionByName(L"nobody"));
  EXPECT_TRUE(users.ContainsEntryInLocalCollectionByName(L"ALICE"));
  EXPECT_THROW(users.GetEntryFromLocalCollectionByName(L"nobody"), CMSArgumentException);
  EXPECT_EQ(users.GetUserByMIN(L"01701234567").get_UserID(), 1);
  EXPECT_THROW(users.GetUserByMIN(L"0170"), CMSArgumentException);
  EXPECT_THROW(f.AddUserByUserID(users, 999, false), CMException);
  EXPECT_THROW(f.AddUserByGenericString(users, 6, L"0000", false), CMException);
  EXPECT_THROW(f.AddUserByGenericString(users, 3, L"x", false), CMSArgumentException);
  try {
    f.AddUserByGenericString(users, 6, L"0000", false);
  } catch (CMException& e) {
    EXPECT_EQ(ToUtf8(e.get_Message()).find("0000"), std::string::npos) << "a tried PIN in a message";
  }
}

TEST_F(StoreTest, LockedDatabaseWaitsItsTimeOutThenRaises) {
  CreateDemo();
  CMLibManager m = Manager();
  m.set_BusyTimeoutMilliseconds(50);
  CMUserPrimaryCollection users(true);
  CMUserEntry bob = m.GetTarvoServerFacade().AddUserByUserID(users, 2, false);
  // Another writer holds bob's record (SQLite: the whole file) in an open transaction.
  sqlite3* other = nullptr;
  PGconn* pg = nullptr;
  if (OnPostgres()) {
    pg = PQconnectdb(paths.database.c_str());
    ASSERT_EQ(PQstatus(pg), CONNECTION_OK);
    PQclear(PQexec(pg, "BEGIN"));
    PGresult* r = PQexec(pg, "SELECT 1 FROM Users WHERE UserID = 2 FOR UPDATE");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    PQclear(r);
  } else {
    ASSERT_EQ(sqlite3_open(paths.database.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);  // past a batch of the background writer, if one is running
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 0);
  }
  bob.set_DisplayName(L"Robert");
  try {
    bob.Update(true);
    ADD_FAILURE() << "no error";
  } catch (CMSBaseException& e) {
    EXPECT_NE(ToUtf8(e.get_Message()).find("locked"), std::string::npos);
  }
  if (pg) {
    PQclear(PQexec(pg, "ROLLBACK"));
    PQfinish(pg);
  } else {
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  bob.Update(true);
}

TEST_F(StoreTest, EveryRecordFieldIsAColumnOfItsTable) {
  Admin::CreateStore(paths);
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const Detail::TableDef* t : Detail::StoredTables()) {
    std::string names = lower(Scalar(
        paths.database, OnPostgres() ? "SELECT ',' || string_agg(column_name, ',') || ',' FROM information_schema.columns"
                                       " WHERE table_schema = current_schema() AND table_name = lower('" + t->sqlName + "')"
                                     : "SELECT ',' || group_concat(name, ',') || ',' FROM pragma_table_info('" +
                                           t->sqlName + "')"));
    for (auto& c : t->columns)
      EXPECT_NE(names.find("," + lower(c.name) + ","), std::string::npos) << t->sqlName << "." << c.name;
  }
}

TEST_F(StoreTest, ClosingCheckpointsTheJournalAndEndsEveryUseOfTheConnection) {
  CreateDemo();
  CMLibManager m = Manager();
  m.set_DBPollingIntervalSeconds(1);
  m.set_DataPollingEnabled(true);  // the poller thread uses the connection too
  CMTarvoServerFacade f = m.GetTarvoServerFacade();
  CMUserPrimaryCollection users(true);
  CMUserEntry alice = f.AddUserByGenericString(users, 1, L"alice", false);
  alice.set_DisplayName(L"Alice A.");
  alice.Update(true);
  const bool file = !OnPostgres();
  if (file) {
    ASSERT_FALSE(SideFiles(paths.database).empty()) << "an open store has its journal";
  }

  m.Close();
  if (file) {
    EXPECT_EQ(SideFiles(paths.database), std::vector<std::string>{});
  }
  // Handles kept past the close neither reopen the store nor use a dead connection.
  EXPECT_THROW(alice.Update(false), CMException);
  EXPECT_THROW(f.AddUserByGenericString(users, 1, L"bob", false), CMException);
  EXPECT_THROW(m.GetUserEnum(), CMException);
  if (file) {
    EXPECT_EQ(SideFiles(paths.database), std::vector<std::string>{});
  }
  m.Close();

  CMUserPrimaryCollection again(true);
  EXPECT_EQ(Manager().GetTarvoServerFacade().AddUserByGenericString(again, 1, L"alice", false).get_DisplayName(),
            L"Alice A.");
}

// Files that are no store are refused with their path, by the server's way in and the read-only one,
// and stay byte for byte as they were.
TEST_F(StoreTest, FilesThatAreNoStoreAreRefusedAndLeftAlone) {
  CDS_SQLITE_ONLY();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* message;
  };
  const Case cases[] = {
      {"empty", [](const std::string& db) { std::ofstream(db, std::ios::trunc); },
       ": not a configuration store (empty file), run tarvo-cds init"},
      {"text", [](const std::string& db) { std::ofstream(db, std::ios::trunc) << "this is no database\n"; },
       ": not a configuration store (file is not a database)"},
      {"other database",
       [](const std::string& db) {
         sqlite3* h = nullptr;
         sqlite3_open(db.c_str(), &h);
         sqlite3_exec(h, "CREATE TABLE Notes (Text)", nullptr, nullptr, nullptr);
         sqlite3_close(h);
       },
       ": not a configuration store (it has no Meta table)"},
  };
  for (const Case& c : cases) {
    for (bool readOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (readOnly ? " read-only" : ""));
      fs::remove_all(folder);
      MakeFolder();
      c.make(paths.database);
      ::chmod(paths.database.c_str(), 0600);
      const std::string before = FileText(paths.database);
      CMLibManager m = Manager();
      m.set_ReadOnly(readOnly);
      EXPECT_EQ(OpenError(m), paths.database + c.message);
      EXPECT_EQ(FileText(paths.database), before);
      EXPECT_EQ(SideFiles(paths.database), std::vector<std::string>{});
    }
  }
  // An empty file is no store yet: creating one takes it over.
  std::ofstream(paths.database, std::ios::trunc);
  ::chmod(paths.database.c_str(), 0600);
  CreateDemo();
  EXPECT_EQ(OpenError(Manager()), "(opened)");
}

TEST_F(StoreTest, StoreOrFolderWritableByOthersIsRefused) {
  CDS_SQLITE_ONLY();
  CreateDemo();
  struct Case {
    std::string path;
    mode_t mode, restore;
    std::string message;
  };
  const Case cases[] = {
      {paths.database, 0660, 0600, "the configuration store " + paths.database + " is writable by other users (mode 0660)"},
      {paths.database, 0602, 0600, "the configuration store " + paths.database + " is writable by other users (mode 0602)"},
      {folder, 0777, 0700, "the folder " + folder + " of the configuration store is writable by other users (mode 0777)"},
      {folder, 01733, 0700, "the folder " + folder + " of the configuration store is writable by other users (mode 1733)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    for (bool readOnly : {false, true}) {
      CMLibManager m = Manager();
      m.set_ReadOnly(readOnly);
      EXPECT_EQ(OpenError(m).rfind(c.message, 0), 0u) << OpenError(m);
    }
    EXPECT_THROW(Admin::LoadSeed(paths, "SELECT 1;", "x.sql"), CMException);
    ::chmod(c.path.c_str(), c.restore);
  }
  EXPECT_EQ(OpenError(Manager()), "(opened)");
}

TEST_F(StoreTest, AReadOnlyStoreIsReadWithoutWritingOrLeavingFiles) {
  CDS_SQLITE_ONLY();
  CreateDemo();
  ExecOther("UPDATE Users SET SIPPassword = 'typed-by-hand' WHERE Name = 'carol'");
  ASSERT_EQ(::chmod(paths.database.c_str(), 0400), 0);
  const std::string before = FileText(paths.database);
  for (int run = 0; run < 2; ++run) {
    CMLibManager m = Manager();
    m.set_ReadOnly(true);
    CMUserPrimaryCollection users(true);
    CMUserEntry carol = m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"carol", false);
    EXPECT_EQ(carol.get_SIPPasswordDecrypted(), L"typed-by-hand");
    EXPECT_EQ(SideFiles(paths.database), std::vector<std::string>{}) << "while open";
    m.Close();
    EXPECT_EQ(SideFiles(paths.database), std::vector<std::string>{});
  }
  EXPECT_EQ(FileText(paths.database), before) << "nothing sealed or converted";
  struct stat st{};
  ASSERT_EQ(::stat(paths.database.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // A writer's journal beside it is read, not ignored.
  ASSERT_EQ(::chmod(paths.database.c_str(), 0600), 0);
  CMLibManager writer = Manager();
  CMUserPrimaryCollection users(true);
  CMUserEntry carol = writer.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"carol", false);
  carol.set_DisplayName(L"Carol in the journal");
  carol.Update(true);
  ASSERT_EQ(::chmod(paths.database.c_str(), 0400), 0);
  CMLibManager reader = Manager();
  reader.set_ReadOnly(true);
  CMUserPrimaryCollection read(true);
  EXPECT_EQ(reader.GetTarvoServerFacade().AddUserByGenericString(read, 1, L"carol", false).get_DisplayName(),
            L"Carol in the journal");
  reader.Close();
  ::chmod(paths.database.c_str(), 0600);
  writer.Close();
  EXPECT_EQ(SideFiles(paths.database), std::vector<std::string>{});
}

// The texts that name a store: the setting's value and the tool's --store.
TEST(StoreConnectionText, FilesAndDatabasesAreNamedAndEverythingElseIsRefusedWithoutItsPassword) {
  const std::string home = Admin::TarvoHome();
  struct Case {
    const char* text;
    std::string database;  // empty: refused
  };
  const Case cases[] = {
      {"sqlite:cds/store.db", home + "/cds/store.db"},
      {" sqlite:/srv/tarvo/store.db ", "/srv/tarvo/store.db"},
      {"postgresql://tarvo@/tarvo?host=/run/postgresql", "postgresql://tarvo@/tarvo?host=/run/postgresql"},
      {"postgres://tarvo:pw@db.example.org/tarvo", "postgres://tarvo:pw@db.example.org/tarvo"},
      {"sqlite:", ""},
      {"", ""},
      {"/var/lib/tarvo/store.db", ""},
      {"mysql://tarvo:topsecret@db.example.org/tarvo", ""},
      {"Server=db;User Id=tarvo;Password=topsecret", ""},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(Admin::StoreDatabase(c.text), c.database) << c.text;
    } catch (CMException& e) {
      const std::string message = ToUtf8(e.get_Message());
      EXPECT_TRUE(c.database.empty()) << c.text << ": " << message;
      EXPECT_EQ(message.find("topsecret"), std::string::npos) << message;
      EXPECT_NE(message.find("sqlite:"), std::string::npos) << message;
    }
  }
}

// A database that holds another program's tables, and connections that fail, are refused with their
// cause, never with the password, and leave the database as it was.
TEST_F(StoreTest, DatabasesThatAreNoStoreAndFailingConnectionsAreRefused) {
  if (!OnPostgres()) GTEST_SKIP() << "the store file's counterpart is FilesThatAreNoStoreAreRefusedAndLeftAlone";
  ASSERT_EQ(PgExec(paths.database, "CREATE TABLE Notes (Text text); INSERT INTO Notes VALUES ('keep me')"), "");
  EXPECT_EQ(OpenError(Manager()), MaskedConnection(paths.database) +
                                      ": not a configuration store (the database holds tables of another program)");
  try {
    Admin::CreateStore(paths);
    ADD_FAILURE() << "created over another program's tables";
  } catch (CMException& e) {
    EXPECT_NE(ToUtf8(e.get_Message()).find("holds tables of another program"), std::string::npos);
  }
  EXPECT_EQ(Scalar(paths.database, "SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = 'public'"),
            "notes");

  const std::string password = paths.database.substr(paths.database.find(':', 13) + 1,
                                                     paths.database.find('@') - paths.database.find(':', 13) - 1);
  std::string wrong = paths.database;
  wrong.replace(wrong.find(password), password.size(), "Wrong-Secret-1");
  std::string noServer = paths.database;
  noServer.replace(noServer.find("host=") + 5, std::string::npos, "/nonexistent/tarvo-test");
  const struct {
    std::string uri;
    const char* cause;
  } failing[] = {{wrong, "password authentication failed"},
                 {noServer, "/nonexistent/tarvo-test"},
                 {PgDatabaseUri("no_such_database"), "does not exist"}};
  for (const auto& f : failing) {
    paths.database = f.uri;
    const std::string message = OpenError(Manager());
    EXPECT_EQ(message.rfind("cannot open the configuration store postgresql://tarvo:xxx@", 0), 0u) << message;
    EXPECT_NE(message.find(f.cause), std::string::npos) << message;
    EXPECT_EQ(message.find(password), std::string::npos) << message;
    EXPECT_EQ(message.find("Wrong-Secret-1"), std::string::npos) << message;
  }
}

TEST(StoreValues, GuidTextForms) {
  struct Case {
    const wchar_t* text;
    bool ok;
  };
  const Case cases[] = {
      {L"{0F8FAD5B-D9CB-469F-A165-70867728950E}", true},
      {L"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {L"{0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {L"0F8FAD5B-D9CB-469F-A165-70867728950", false},
      {L"0F8FAD5BXD9CB-469F-A165-70867728950E", false},
      {L"alice", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    CMSGuid g;
    EXPECT_EQ(CMSGuid::TryParse(c.text, g), c.ok) << ToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(g.ToString(), L"{0F8FAD5B-D9CB-469F-A165-70867728950E}");
    }
  }
  EXPECT_THROW(CMSGuid::Parse(L"alice"), CMSArgumentException);
  EXPECT_NE(CMSGuid::New(), CMSGuid::New());
}

}  // namespace
}  // namespace cdstest

namespace cdstest {
namespace {

// A vanity number finds the users whose name the digits spell and who recorded their name.
TEST_F(StoreTest, VanityDigitsFindUsersWithTheirNameFile) {
  CreateDemo();
  CMLibManager m = Manager();
  SFiles::CMFilesFacade files = m.GetFilesFacade();
  const std::vector<unsigned char> wav = {'R', 'I', 'F', 'F'};
  files.AddTarvoFile(L"name.wav", 1, L"Announcements", 2, L"", wav, false);  // bob
  files.AddTarvoFile(L"name.wav", 1, L"HoldMusic", 3, L"", wav, false);      // carol, wrong category
  STarvoServer::CMTarvoServerFacade f = m.GetTarvoServerFacade();
  struct Case {
    const wchar_t* digits;
    std::vector<int> users;
  } const cases[] = {
      {L"2", {2}},     // b
      {L"262", {2}},   // bob
      {L"2627", {}},   // longer than the name
      {L"227", {}},    // carol spelt, but her file is no announcement
      {L"", {}},       // nothing dialled
      {L"2*", {}},     // not a keypad digit string
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.GetUserByVanitiyNumberAndExistingFile(c.digits, L"name.wav", 3, false, true).Items(), c.users)
        << "digits " << std::string(c.digits, c.digits + std::wcslen(c.digits));
}

}  // namespace
}  // namespace cdstest

namespace cdstest {
namespace {

using STarvoServer::CMPhoneBookEntry;
using STarvoServer::CMPhoneBookEntryCollection;

class PhoneBookTest : public ListeningStoreTest {
protected:
  CMUserEntry User(const wchar_t* name) {
    CMUserPrimaryCollection users(true);
    return facade.AddUserByGenericString(users, 1, name, true);
  }

  static CMPhoneBookEntry Entry(const std::wstring& name, const std::wstring& number, const std::wstring& search) {
    CMPhoneBookEntry e = CMPhoneBookEntry::New();
    e.set_Name(name);
    e.set_Number(number);
    e.set_SearchNumber(search);
    e.set_Hide(false);
    return e;
  }

  // The user's book as stored: "name number search hide" lines in name order.
  std::string Stored(int userId) {
    const std::string line = "Name || ' ' || Number || ' ' || COALESCE(SearchNumber, '-') || ' ' || Hide";
    const std::string rows = "FROM PhoneBook WHERE UserID = " + std::to_string(userId);
    return Scalar(paths.database,
                  OnPostgres() ? "SELECT COALESCE(string_agg(" + line + ", ',' ORDER BY Name), '') " + rows
                               : "SELECT COALESCE(group_concat(l, ','), '') FROM (SELECT " + line + " AS l " + rows +
                                     " ORDER BY Name)");
  }

};

TEST_F(PhoneBookTest, TheConfigurationDataIsKeptAsBytesAndLeavesTheEntryWritable) {
  CMUserEntry alice = User(L"alice");
  EXPECT_TRUE(alice.GetUserConfigData().empty());
  std::vector<unsigned char> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  data[0] = 0;
  alice.SetUserConfigData(data);
  EXPECT_EQ(User(L"alice").GetUserConfigData(), data);
  // The writer's entry stays current: its own next write is no other writer's.
  alice.set_Comment(L"after the buffer");
  EXPECT_NO_THROW(alice.Update(true));
  EXPECT_EQ(User(L"alice").get_Comment(), L"after the buffer");
  // An entry read before another writer's buffer write is stale, as for any other change.
  CMUserEntry stale = User(L"alice");
  User(L"alice").SetUserConfigData({});
  EXPECT_TRUE(User(L"alice").GetUserConfigData().empty());
  stale.set_Comment(L"stale");
  EXPECT_THROW(stale.Update(true), SConfigStore::CMSDBConcurrencyException);
  // Only stored users keep data.
  EXPECT_THROW(CMUserEntry::New().SetUserConfigData(data), SConfigStore::CMSArgumentException);
  EXPECT_EQ(User(L"bob").GetUserConfigData(), std::vector<unsigned char>());
}

TEST_F(PhoneBookTest, AUsersAccountsAreHisEntrysCollection) {
  auto accounts = User(L"alice").get_NTAccountEntryCollection();
  ASSERT_EQ(accounts.get_Count(), 1);
  EXPECT_EQ(accounts.get_Item(0).get_NTAccount(), L"S-1-22-1-1000");
  EXPECT_EQ(User(L"bob").get_NTAccountEntryCollection().get_Count(), 0);

  CMUserEntry bob = User(L"bob");
  auto added = STarvoServer::CMUserNTAccountEntry::New();
  added.set_Account(L"S-1-22-1-1001");
  bob.get_NTAccountEntryCollection().Add(added);
  bob.Update(true);
  ASSERT_EQ(User(L"bob").get_NTAccountEntryCollection().get_Count(), 1);
  EXPECT_EQ(User(L"bob").get_NTAccountEntryCollection().get_Item(0).get_NTAccount(), L"S-1-22-1-1001");
}

TEST_F(PhoneBookTest, TheBookIsWrittenWholeAndSearchedByNameOrNumberPrefix) {
  CMUserEntry alice = User(L"alice");
  const int id = alice.get_UserID();
  EXPECT_EQ(alice.GetPhoneBook(L"%s").get_Count(), 0) << "the server's own entries are no user's";

  CMPhoneBookEntryCollection book = alice.GetPhoneBook(L"%s");
  book.Add(Entry(L"Bob Baker", L"0202", L"+49202"));
  book.Add(Entry(L"Bobby", L"0171555", L"0171555"));
  book.Add(Entry(L"Carol", L"203", L"203"));
  alice.SetPhoneBook(book);
  EXPECT_EQ(Stored(id), "Bob Baker 0202 +49202 0,Bobby 0171555 0171555 0,Carol 203 203 0");

  const struct {
    const wchar_t* text;
    int found;
  } searches[] = {{L"%s", 3},  {L"", 3},     {L"bob", 2}, {L"OB", 2},  {L"017", 1}, {L"+49", 1},
                  {L"202", 0},  {L"55", 0},   {L"b*", 0},  {L"%", 0},   {L"_", 0},   {L"?", 0}};
  for (const auto& s : searches)
    EXPECT_EQ(alice.GetPhoneBook(s.text).get_Count(), s.found) << std::string(s.text, s.text + wcslen(s.text));

  // Edit one, drop one, keep one: bob's own book is untouched.
  CMPhoneBookEntryCollection bobBook = User(L"bob").GetPhoneBook(L"%s");
  bobBook.Add(Entry(L"Alice", L"201", L"201"));
  User(L"bob").SetPhoneBook(bobBook);
  book = alice.GetPhoneBook(L"%s");
  ASSERT_EQ(book.get_Count(), 3);
  book.get_Item(0).set_Number(L"0204");
  book.Remove(book.get_Item(1));
  alice.SetPhoneBook(book);
  EXPECT_EQ(Stored(id), "Bob Baker 0204 +49202 0,Carol 203 203 0");
  EXPECT_EQ(Stored(User(L"bob").get_UserID()), "Alice 201 201 0");

  alice.SetPhoneBook(CMPhoneBookEntryCollection(true));
  EXPECT_EQ(Stored(id), "");
  EXPECT_EQ(Stored(User(L"bob").get_UserID()), "Alice 201 201 0");
}

// The server's editable book holds the entries of no user: added with a new id, found by id, deleted
// by id; a user's personal entry is out of its reach. The server's phone book lists the users with
// their numbers (logged-on ones marked) and the editable entries, by name.
TEST_F(PhoneBookTest, TheServersBookKeepsItsOwnEntriesAndListsThemWithTheUsers) {
  CMUserEntry alice = User(L"alice");
  CMPhoneBookEntryCollection personal = alice.GetPhoneBook(L"%s");
  personal.Add(Entry(L"Zed Personal", L"0999", L"0999"));
  alice.SetPhoneBook(personal);
  const int personalId = alice.GetPhoneBook(L"%s").get_Item(0).get_PhoneBookID();

  auto book = manager.GetEditablePhonebookEnum();
  CMPhoneBookEntry pizza = Entry(L"Pizza Place", L"089 1234", L"+891234");
  pizza.set_Description(L"Fridays");
  const int pizzaId = book.AddEditablePhoneBookEntry(pizza);
  CMPhoneBookEntry taxi = Entry(L"Aardvark Taxi", L"089 555", L"+89555");
  taxi.set_Hide(true);
  const int taxiId = book.AddEditablePhoneBookEntry(taxi);
  EXPECT_GT(pizzaId, 0);
  EXPECT_NE(pizzaId, taxiId);
  EXPECT_EQ(book.Count(), 2) << "added entries join the enumeration (which was never filled)";
  EXPECT_THROW(book.AddEditablePhoneBookEntry(pizza), CMSArgumentException) << "stored already";

  auto fresh = manager.GetEditablePhonebookEnum();
  fresh.ExecuteFilter();
  ASSERT_EQ(fresh.Count(), 3) << "the demo's reception and ours; alice's personal entry is no server entry";
  fresh.MoveNext();
  EXPECT_EQ(fresh.GetCurrentObject().get_Name(), L"Aardvark Taxi");
  fresh.ExecuteFilter(pizzaId);
  ASSERT_EQ(fresh.Count(), 1);
  fresh.MoveNext();
  EXPECT_EQ(fresh.GetCurrentObject().get_Description(), L"Fridays");
  fresh.ExecuteFilter(personalId);
  EXPECT_EQ(fresh.Count(), 0);
  fresh.FreeForReuse();

  facade.AddCurrentUserDevice(2, L"1.0", L"192.0.2.2", L"", CMSDateTime::Now(), false, 1);  // bob logs on
  auto users = manager.GetUserPhoneBookEnum();
  // "name number editable-id hide status" per line; status "-" when unset.
  auto lines = [&](const std::wstring& pattern, bool editableOnly, bool withStatus) {
    std::string out;
    auto list = users.GetPBXPhoneBook(pattern, editableOnly, withStatus);
    for (int i = 0; i < list.get_Count(); ++i) {
      auto e = list.get_Item(i);
      out += (out.empty() ? "" : ",") + ToUtf8(e.get_Name()) + " " + ToUtf8(e.get_Number()) + " " +
             (e.get_IsEditableEntryIDNull()        ? "-"
              : e.get_EditableEntryID() == pizzaId ? "P"
              : e.get_EditableEntryID() == taxiId  ? "T"
                                                   : "E") + " " +
             (e.get_Hide() ? "h" : "v") + " " +
             (e.get_IsUserStatusNull() ? "-" : std::to_string(e.get_UserStatus()));
    }
    return out;
  };
  EXPECT_EQ(lines(L"%", false, true),
            "Aardvark Taxi 089 555 T h -,Alice Archer 201 - v 0,Bob Baker 202 - v 1,Carol Cooper 203 - v 0,"
            "Dave Dyer 204 - v 0,Erin Evans 205 - v 0,Fax Machine 208 - v 0,Pizza Place 089 1234 P v -,Reception 201 E v -");
  EXPECT_EQ(lines(L"B%", false, false), "Bob Baker 202 - v -");
  EXPECT_EQ(lines(L"%", true, true), "Aardvark Taxi 089 555 T h -,Pizza Place 089 1234 P v -,Reception 201 E v -");
  EXPECT_EQ(lines(L"%Zed%", false, true), "") << "personal entries stay their owner's";

  EXPECT_FALSE(book.DeleteEditablePhoneBookEntry(personalId));
  EXPECT_EQ(alice.GetPhoneBook(L"%s").get_Count(), 1);
  EXPECT_TRUE(book.DeleteEditablePhoneBookEntry(pizzaId));
  EXPECT_FALSE(book.DeleteEditablePhoneBookEntry(pizzaId));
  EXPECT_EQ(book.Count(), 1);
  EXPECT_EQ(lines(L"%", true, true), "Aardvark Taxi 089 555 T h -,Reception 201 E v -");
  book.FreeForReuse();
}

TEST_F(PhoneBookTest, AFailedWriteLeavesTheStoredBookAndItsNewEntriesAsTheyWere) {
  CMUserEntry alice = User(L"alice");
  const int id = alice.get_UserID();
  CMPhoneBookEntryCollection first = alice.GetPhoneBook(L"%s");
  first.Add(Entry(L"Bob", L"202", L"202"));
  alice.SetPhoneBook(first);

  // Two readers of one book: the second writer meets the first one's change.
  CMPhoneBookEntryCollection a = alice.GetPhoneBook(L"%s"), b = alice.GetPhoneBook(L"%s");
  a.get_Item(0).set_Number(L"0202");
  alice.SetPhoneBook(a);
  b.get_Item(0).set_Number(L"9202");
  CMPhoneBookEntry late = Entry(L"Dave", L"205", L"205");
  b.Add(late);
  EXPECT_THROW(alice.SetPhoneBook(b), CMSDBConcurrencyException);
  EXPECT_EQ(Stored(id), "Bob 0202 202 0");
  EXPECT_TRUE(late.IsNew()) << "the entry was not stored";

  // An entry of bob's book in alice's: refused, nothing written.
  CMPhoneBookEntryCollection bobBook = User(L"bob").GetPhoneBook(L"%s");
  bobBook.Add(Entry(L"Alice", L"201", L"201"));
  User(L"bob").SetPhoneBook(bobBook);
  CMPhoneBookEntryCollection mixed = alice.GetPhoneBook(L"%s");
  mixed.Add(User(L"bob").GetPhoneBook(L"%s").get_Item(0));
  mixed.Add(Entry(L"Erin", L"206", L"206"));
  EXPECT_THROW(alice.SetPhoneBook(mixed), CMSArgumentException);
  EXPECT_EQ(Stored(id), "Bob 0202 202 0");

  EXPECT_THROW(CMUserEntry::New().GetPhoneBook(L"%s"), CMSArgumentException);
  EXPECT_THROW(CMUserEntry::New().SetPhoneBook(mixed), CMSArgumentException);
}

}  // namespace
}  // namespace cdstest

// ---- the background writer of the devices' sign of life and the call lists ----

namespace cdstest {
namespace {

TEST_F(ListeningStoreTest, DeviceWritesLeaveTheCallerButTheStoreSeesThemInOrder) {
  const CMSDateTime login = CMSDateTime::FromUnixMilliseconds(1797170000000);
  CMSGuid device = facade.AddCurrentUserDevice(1, L"1.0", L"10.0.0.7", L"", login, false, 0);
  facade.SetUserDeviceSignOfLife(device, CMSDateTime::FromUnixMilliseconds(1797170005000));
  CMSGuid gone = facade.AddCurrentUserDevice(2, L"1.0", L"10.0.0.8", L"", login, false, 0);
  facade.DeleteCurrentUserDevice(gone);
  CMUserPrimaryCollection users(true);
  facade.AddUserByUserID(users, 3, false).AddPhoneCall(facade, 4711, L"201", L"", STarvoServer::NotAccepted, login, L"203", L"");

  // Another program sees them once the writer has run, without any reader of this connection.
  const std::string signOfLife = "SELECT SignOfLife FROM CurrentUserDevices WHERE DeviceGUID = '" +
                                 ToUtf8(device.ToString()) + "'";
  for (int i = 0; i < 200 && Scalar(paths.database, signOfLife) != "1797170005000"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Scalar(paths.database, signOfLife), "1797170005000");
  EXPECT_EQ(Scalar(paths.database, "SELECT count(*) FROM CurrentUserDevices"), "1");

  // This connection's readers see what was queued at once: the queue is written before them.
  device = facade.AddCurrentUserDevice(4, L"2.0", L"10.0.0.9", L"4711", login, true, 1);
  facade.SetUserDeviceSignOfLife(device, CMSDateTime::FromUnixMilliseconds(1797170009000));
  int seen = 0;
  STarvoServer::CMCurrentUserDevicePrimaryCollection devices = facade.GetCurrentUserDevices();
  for (int i = 0; i < devices.get_Count(); ++i) {
    STarvoServer::CMCurrentUserDeviceEntry e = devices.get_Item(i);
    if (e.get_DeviceGUID() != device) continue;
    ++seen;
    EXPECT_EQ(e.get_SignOfLife(), CMSDateTime::FromUnixMilliseconds(1797170009000));
  }
  EXPECT_EQ(seen, 1);
  const std::string identity =
      Scalar(paths.database, "SELECT LoginIdentity FROM CurrentUserDevices WHERE DeviceGUID = '" +
                                 ToUtf8(device.ToString()) + "'");
  EXPECT_TRUE(identity != "<none>" && identity.find("4711") == std::string::npos) << "a login identity in clear";
  facade.AddUserByUserID(users, 3, false).AddPhoneCall(facade, 4712, L"201", L"", STarvoServer::NotAccepted, login, L"203", L"");
  EXPECT_EQ(Heard(), (std::vector<std::wstring>{L"users#userphonecalls 3", L"users#userphonecalls 3"}));
}

// A process killed while it writes sign-of-life rows loses at most the last moments of them, never a
// configuration change that had returned.
TEST_F(StoreTest, KilledProcessKeepsItsConfigurationAndAllButTheLastSignsOfLife) {
  CDS_SQLITE_ONLY();
  CreateDemo();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    try {
      CMLibManager m = Manager();
      CMTarvoServerFacade f = m.GetTarvoServerFacade();
      SUsers::CMUserEnum users = m.GetUserEnum();
      CMUserEntry zed = CMUserEntry::New();
      zed.set_Name(L"zed");
      zed.set_SIPPassword(L"zed-pw");
      users.get_PrimaryCollection().Add(zed);
      users.Update();
      zed.set_SIPPassword(L"zed-new-pw");
      users.Update();
      CMSGuid device = f.AddCurrentUserDevice(zed.get_UserID(), L"1.0", L"10.0.0.7", L"", CMSDateTime::Now(), false, 0);
      const std::string guid = ToUtf8(device.ToString()) + "\n";
      if (::write(report[1], guid.data(), guid.size()) < 0) ::_exit(2);
      for (;;) {
        const CMSDateTime now = CMSDateTime::Now();
        f.SetUserDeviceSignOfLife(device, now);
        const std::string line = std::to_string(now.UnixMilliseconds()) + "\n";
        if (::write(report[1], line.data(), line.size()) < 0) ::_exit(2);
        ::usleep(2000);
      }
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(report[1]);
  // The child is killed once it has written signs of life for 1.5 s (at most 20 s from its start).
  std::string text;
  char buffer[4096];
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<std::chrono::steady_clock::time_point> writing;
  while (std::chrono::steady_clock::now() < limit) {
    ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (!writing && std::count(text.begin(), text.end(), '\n') >= 2) writing = std::chrono::steady_clock::now();
    if (writing && std::chrono::steady_clock::now() - *writing >= std::chrono::milliseconds(1500)) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;

  std::istringstream lines(text);
  std::string guid, line, last;
  std::getline(lines, guid);
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  ASSERT_FALSE(last.empty()) << "the child wrote no sign of life";

  CMLibManager m = Manager();
  CMUserPrimaryCollection users(true);
  CMUserEntry zed = m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"zed", false);
  EXPECT_EQ(zed.get_SIPPasswordDecrypted(), L"zed-new-pw");
  const std::string stored =
      Scalar(paths.database, "SELECT SignOfLife FROM CurrentUserDevices WHERE DeviceGUID = '" + guid + "'");
  ASSERT_NE(stored, "<none>") << "the device row was lost";
  // The writer commits queued signs of life every 200 ms; a commit's disk sync on a machine busy with
  // other tests can take most of a second more.
  EXPECT_GE(std::stoll(stored), std::stoll(last) - 2500) << "more than the last moments of sign of life were lost";
}

}  // namespace
}  // namespace cdstest
