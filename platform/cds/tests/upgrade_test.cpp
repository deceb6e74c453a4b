// Stores of an older schema: upgraded in place in one transaction, read as they are by readers, and
// newer stores refused.
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../src/Backend.h"
#include "StoreFixture.h"

namespace cdstest {
namespace {

using STarvoServer::CMPortEntry;
using STarvoServer::CMPortPrimaryCollection;
using STarvoServer::CMRedialItemEntry;
using STarvoServer::CMTarvoServerFacade;
using STarvoServer::CMUserPrimaryCollection;

std::string DataFile(const std::string& name) { return std::string(TARVO_TEST_SOURCE_DIR) + "/data/" + name; }

class UpgradeTest : public StoreTest {
protected:
  // The demo store as the program of an older schema version made it (data/store-v<n>.sql is its
  // dump, with the key it was made with).
  void MakeVersion1Store() { MakeOldStore(1); }
  void MakeOldStore(int version) {
    const std::string v = std::to_string(version);
    MakeFolder();
    if (OnPostgres()) {
      MakeOldPostgresStore(FileText(DataFile("store-v" + v + ".sql")));
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(paths.database.c_str(), &db), SQLITE_OK);
      char* err = nullptr;
      int rc = sqlite3_exec(db, FileText(DataFile("store-v" + v + ".sql")).c_str(), nullptr, nullptr, &err);
      std::string msg = err ? err : "";
      sqlite3_free(err);
      sqlite3_close(db);
      ASSERT_EQ(rc, SQLITE_OK) << msg;
      ::chmod(paths.database.c_str(), 0600);
    }
    std::ofstream(paths.key) << FileText(DataFile("store-v" + v + ".key"));
    ::chmod(paths.key.c_str(), 0600);
    ASSERT_EQ(Admin::StoredSchemaVersion(paths.database), version);
  }

  // The same older store in PostgreSQL: its dump in PostgreSQL's types, with the triggers of the
  // tables it has, as this program of that version would have made it.
  void MakeOldPostgresStore(const std::string& dump) {
    std::string sql;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PRAGMA", 0) == 0 || line == "BEGIN TRANSACTION;" || line == "COMMIT;" ||
          line.find("sqlite_sequence") != std::string::npos)
        continue;
      // SQLite quotes the name its own keywords take; PostgreSQL would read it as another name.
      for (size_t at = line.find("\"Groups\""); at != std::string::npos; at = line.find("\"Groups\"")) line.replace(at, 8, "Groups");
      sql += line + "\n";
    }
    auto db = Detail::OpenPostgresBackend(paths.database, 5000);
    db->Exec("CREATE EXTENSION IF NOT EXISTS citext");
    db->Begin();
    db->RunScript(Detail::PostgresDdl(sql), "old store");
    std::vector<std::string> tables;
    {
      auto q = db->Prepare("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = current_schema()");
      while (q->Step()) tables.push_back(q->Utf8(0));
    }
    db->Exec(Detail::PostgresTriggerSql(tables));
    db->Exec(Detail::PostgresResyncSql(tables));
    db->Commit();
    db->Close();
  }

  // What a store holds, to see that it stays as it was: the file's bytes, or the database's tables,
  // columns, version and users.
  std::string StoreContent() {
    if (!OnPostgres()) return FileText(paths.database);
    return Scalar(paths.database, "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY table_name,"
                                  " ordinal_position) FROM information_schema.columns WHERE table_schema = 'public'") +
           Scalar(paths.database, "SELECT string_agg(m::text, ',' ORDER BY Name) FROM Meta m") +
           Scalar(paths.database, "SELECT string_agg(u::text, ',' ORDER BY UserID) FROM Users u");
  }

  // Removes the store, so that the next one can be made in its place.
  void RemoveStore() {
    if (!OnPostgres()) {
      std::filesystem::remove(paths.database);
      return;
    }
    ASSERT_EQ(PgExec(paths.database, "DROP SCHEMA public CASCADE; CREATE SCHEMA public"), "");
  }

  // The columns of the trunk table as stored.
  std::string PortColumns() {
    if (OnPostgres()) {
      std::string names = Scalar(paths.database, "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM"
                                                  " information_schema.columns WHERE table_name = 'port'");
      // In the schema's spelling, as SQLite keeps them.
      std::string out;
      std::istringstream in(names);
      for (std::string name; std::getline(in, name, ',');) {
        std::string shown = name;
        for (const auto& c : Detail::PortTable().columns)
          if (strcasecmp(c.name.c_str(), name.c_str()) == 0) shown = c.name;
        if (name == "rowversion") shown = "RowVersion";
        out += shown + " ";
      }
      return out;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(paths.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    std::string out;
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('Port')", -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + " ";
    sqlite3_finalize(q);
    sqlite3_close(db);
    return out;
  }

  // The provider trunk and alice's SIP password as a program of this version reads them.
  struct Seen {
    int maxIncoming, maxCalls, linkType;
    std::wstring alicePassword;
    int users;
  };
  Seen Read(CMLibManager m) {
    CMTarvoServerFacade f = m.GetTarvoServerFacade();
    CMPortPrimaryCollection trunks(true);
    CMPortEntry trunk = f.AddPortWithH323Alias(trunks, L"provider");
    CMUserPrimaryCollection users(true);
    f.AddMultipleUsersByGenericString(users, 9, L"", false);
    std::wstring pw = f.AddUserByGenericString(users, 1, L"alice", true).get_SIPPasswordDecrypted();
    return Seen{trunk.get_MaxIncommingCalls(), trunk.get_MaxCalls(), trunk.get_LinkType(), pw, users.get_Count()};
  }
};

TEST_F(UpgradeTest, Version1StoreIsUpgradedInPlaceWithItsDataIntact) {
  MakeVersion1Store();
  EXPECT_EQ(PortColumns().find("MaxIncommingCalls"), std::string::npos);
  {
    Seen seen = Read(Manager());
    EXPECT_EQ(seen.maxCalls, 10);
    EXPECT_EQ(seen.maxIncoming, 10);  // the trunk's total limit stands in for the new one
    EXPECT_EQ(seen.linkType, 0);
    EXPECT_EQ(seen.alicePassword, L"alice-demo-pw");
    EXPECT_EQ(seen.users, 5);
  }
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());
  EXPECT_NE(PortColumns().find("MaxIncommingCalls LinkType"), std::string::npos) << PortColumns();

  // The upgraded store is written and read as any other: a second open upgrades nothing.
  {
    CMLibManager m = Manager();
    CMPortPrimaryCollection trunks(true);
    CMPortEntry trunk = m.GetTarvoServerFacade().AddPortWithH323Alias(trunks, L"provider");
    trunk.set_MaxIncommingCalls(3);
    trunk.set_LinkType(1);
    trunk.Update(true);
  }
  Seen again = Read(Manager());
  EXPECT_EQ(again.maxIncoming, 3);
  EXPECT_EQ(again.linkType, 1);
}

// Version 3 added the users' call lists (with their change records) and two user settings.
TEST_F(UpgradeTest, Version2StoreGainsTheCallListsInPlace) {
  MakeOldStore(2);
  std::string before = StoreContent();
  {
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    CMUserPrimaryCollection users(true);
    auto alice = reader.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"alice", false);
    EXPECT_TRUE(alice.get_IsSuppressOwnNumberNull());
    EXPECT_TRUE(alice.get_IsSecondCallEnabledNull());
    EXPECT_TRUE(alice.get_IsExchangeMailboxNull()) << "the views of two steps on one table";
    for (const char* table : {"UserPhoneCalls", "RedialItems", "UserPhoneCallbackRequests"})
      EXPECT_TRUE(Admin::ReadTable(reader, table).empty()) << table;
    reader.Close();
  }
  EXPECT_TRUE(StoreContent() == before);

  CMLibManager m = Manager();
  CMTarvoServerFacade f = m.GetTarvoServerFacade();
  CMUserPrimaryCollection users(true);
  auto bob = f.AddUserByGenericString(users, 1, L"bob", true);
  EXPECT_EQ(bob.get_SIPPasswordDecrypted(), L"bob-demo-pw");
  EXPECT_TRUE(bob.get_IsSuppressOwnNumberNull());
  bob.AddPhoneCall(f, 9, L"201", L"Alice Archer", STarvoServer::NotAccepted, CMSDateTime::Now(), L"202", L"Bob");
  f.AddPhoneCallbackRequest(9, 1, L"202", L"Bob", bob.get_UserID(), STarvoServer::CallbackRequested);
  CMRedialItemEntry item = CMRedialItemEntry::New();
  item.set_Number(L"202");
  users.GetObjectByPrimaryKey(bob.get_UserID()).AddRedialItem(f, item);
  m.Close();  // writes the lists, which are written behind the caller
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());

  // The upgrade made the change-log triggers of the new tables, as a new store has them.
  std::vector<std::string> logged;
  for (int n = 0; n < 4; ++n)
    logged.push_back(Scalar(paths.database, "SELECT TableName || ' ' || EntryID FROM ChangeLog ORDER BY Seq DESC LIMIT 1"
                                            " OFFSET " + std::to_string(n)));
  EXPECT_EQ(logged, (std::vector<std::string>{"users#redialitems 2", "users#userphonecalls 2",
                                              "users#userphonecallbackrequests 2", "users#userphonecalls 2"}));
}

// Version 4 added the least-cost-routing rates (with their change records).
TEST_F(UpgradeTest, Version3StoreGainsTheLcrRatesInPlace) {
  MakeOldStore(3);
  std::string before = StoreContent();
  {
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    EXPECT_EQ(reader.GetTarvoServerFacade().GetLcrRates().get_Count(), 0);
    reader.Close();
  }
  EXPECT_TRUE(StoreContent() == before);

  CMLibManager m = Manager();
  CMTarvoServerFacade f = m.GetTarvoServerFacade();
  f.AddLcrRate(7, true);
  EXPECT_EQ(f.GetLcrRates().get_Count(), 1);
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());
  CMUserPrimaryCollection users(true);
  EXPECT_EQ(f.AddUserByGenericString(users, 1, L"bob", false).get_SIPPasswordDecrypted(), L"bob-demo-pw");

  const std::string last =
      Scalar(paths.database, "SELECT TableName || ' ' || EntryID FROM ChangeLog ORDER BY Seq DESC LIMIT 1");
  EXPECT_EQ(last, "LcrRates 7");
}

// Version 5 added the users' settings that routing scripts use and their parallel-call numbers.
TEST_F(UpgradeTest, Version3StoreGainsTheScriptSettingsInPlace) {
  MakeOldStore(3);
  std::string before = StoreContent();
  {
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    CMUserPrimaryCollection users(true);
    auto alice = reader.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"alice", true);
    EXPECT_TRUE(alice.get_IsDefaultFwdNull());
    EXPECT_TRUE(alice.get_IsRIPINNull());
    EXPECT_TRUE(alice.get_IsExchangeMailboxNull()) << "the columns of two later versions";
    EXPECT_EQ(alice.get_ParallelCallEntryCollection().get_Count(), 0);
    reader.Close();
  }
  EXPECT_TRUE(StoreContent() == before);

  CMLibManager m = Manager();
  CMTarvoServerFacade f = m.GetTarvoServerFacade();
  CMUserPrimaryCollection users(true);
  auto bob = f.AddUserByGenericString(users, 1, L"bob", true);
  EXPECT_EQ(bob.get_SIPPasswordDecrypted(), L"bob-demo-pw");
  EXPECT_TRUE(bob.get_IsFwdOnBusyNumberNull());
  bob.set_FwdOnBusyNumber(L"205");
  bob.set_RIPINDecrypted(L"4711");
  bob.Update(true);
  ExecOther("INSERT INTO UserParallelCallNumbers (UserID, Number, Position) VALUES (2, '0171555', 1),"
            " (2, '0171444', 0)");
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());
  CMUserPrimaryCollection again(true);
  auto reread = f.AddUserByGenericString(again, 1, L"bob", true);
  EXPECT_EQ(reread.get_FwdOnBusyNumber(), L"205");
  EXPECT_EQ(reread.get_RIPINDecrypted(), L"4711");
  auto numbers = reread.get_ParallelCallEntryCollection();
  ASSERT_EQ(numbers.get_Count(), 2);
  EXPECT_EQ(numbers.get_Item(0).get_Number(), L"0171444");  // in their position order
  // The PIN is kept as a secret, never in clear.
  const std::string stored = Scalar(paths.database, "SELECT RIPIN FROM Users WHERE UserID = 2");
  EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
}

// Version 7 added the users' calendar mailbox; a version-5 store gains the recording settings on the way.
TEST_F(UpgradeTest, Version5StoreGainsTheMailboxInPlace) {
  MakeOldStore(5);
  std::string before = StoreContent();
  {
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    CMUserPrimaryCollection users(true);
    auto alice = reader.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"alice", false);
    EXPECT_TRUE(alice.get_IsExchangeMailboxNull());
    reader.Close();
  }
  EXPECT_TRUE(StoreContent() == before);

  CMLibManager m = Manager();
  CMUserPrimaryCollection users(true);
  auto bob = m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"bob", true);
  EXPECT_EQ(bob.get_SIPPasswordDecrypted(), L"bob-demo-pw");
  EXPECT_TRUE(bob.get_IsExchangeMailboxNull());
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());
  ExecOther("UPDATE Users SET ExchangeMailbox = 'bob@tarvo.local' WHERE Name = 'bob'");
  CMUserPrimaryCollection again(true);
  EXPECT_EQ(m.GetTarvoServerFacade().AddUserByGenericString(again, 1, L"bob", true).get_ExchangeMailbox(),
            L"bob@tarvo.local");
}

// Version 8 added the users' client settings and comment, and the phone books' search numbers and
// hidden marks. Readers of older stores (their views of Users of several steps) see them unset.
TEST_F(UpgradeTest, OlderStoresGainTheClientSettingsAndPhoneBookColumns) {
  auto unset = [](CMLibManager m) {
    CMUserPrimaryCollection users(true);
    auto alice = m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"alice", false);
    EXPECT_TRUE(alice.get_IsDelRedialListOnExitNull() && alice.get_IsDelPhoneCallListOnExitNull() &&
                alice.get_IsDelPhoneCBListOnExitNull() && alice.get_IsFwdSecCallNull() &&
                alice.get_IsEnablePhoneCallListNull() && alice.get_IsRedialImmediatelyNull() &&
                alice.get_IsDisableLCRForNextCallNull() && alice.get_IsMaxRedialListLenNull() &&
                alice.get_IsMaxPhoneCallListLenNull() && alice.get_IsCommentNull() &&
                alice.get_IsAutoLoginEndpointNull());
    auto book = m.GetTarvoServerFacade().GetPBXPhonebook(L"%", true);
    ASSERT_EQ(book.get_Count(), 1);
    EXPECT_TRUE(book.get_Item(0).get_IsSearchNumberNull());
    EXPECT_FALSE(book.get_Item(0).get_Hide());
  };
  for (int version : {1, 2, 5}) {
    SCOPED_TRACE(version);
    MakeOldStore(version);
    std::string before = StoreContent();
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    unset(reader);
    reader.Close();
    EXPECT_TRUE(StoreContent() == before);
    if (version != 5) RemoveStore();
  }
  unset(Manager());
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());

  CMLibManager m = Manager();
  CMUserPrimaryCollection users(true);
  auto bob = m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"bob", true);
  bob.set_RedialImmediately(true);
  bob.set_MaxPhoneCallListLen(25);
  bob.set_Comment(L"second floor");
  bob.set_AutoLoginEndpoint(200);
  bob.Update(true);
  auto book = bob.GetPhoneBook(L"%s");
  auto entry = STarvoServer::CMPhoneBookEntry::New();
  entry.set_Name(L"Carol");
  entry.set_Number(L"0203");
  entry.set_SearchNumber(L"+49203");
  entry.set_Hide(true);
  book.Add(entry);
  bob.SetPhoneBook(book);

  CMUserPrimaryCollection again(true);
  auto reread = Manager().GetTarvoServerFacade().AddUserByGenericString(again, 1, L"bob", true);
  EXPECT_TRUE(reread.get_RedialImmediately());
  EXPECT_EQ(reread.get_MaxPhoneCallListLen(), 25);
  EXPECT_EQ(reread.get_Comment(), L"second floor");
  EXPECT_EQ(reread.get_AutoLoginEndpoint(), 200);
  EXPECT_TRUE(reread.get_IsFwdSecCallNull());
  auto stored = reread.GetPhoneBook(L"+49");
  ASSERT_EQ(stored.get_Count(), 1);
  EXPECT_TRUE(stored.get_Item(0).get_Hide());
  EXPECT_EQ(stored.get_Item(0).get_Number(), L"0203");
}

TEST_F(UpgradeTest, ReaderSeesAnOlderStoreAsUpgradedAndLeavesTheFileAlone) {
  MakeVersion1Store();
  std::string before = StoreContent();
  CMLibManager m = Manager();
  m.set_ReadOnly(true);
  Seen seen = Read(m);
  m.Close();
  EXPECT_EQ(seen.maxIncoming, 10);
  EXPECT_EQ(seen.linkType, 0);
  EXPECT_EQ(seen.alicePassword, L"alice-demo-pw");
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), 1);
  EXPECT_TRUE(StoreContent() == before);
}

// Version 6 added the call-recording settings; an older store has recording off everywhere. A reader
// of an even older store sees them as well (its views of Users and Port are older than version 3).
TEST_F(UpgradeTest, OlderStoresGainTheRecordingSettingsUnset) {
  auto recordingUnset = [](CMLibManager m) {
    CMGlobalConfigEntry global = m.GetGlobalConfigEnum().GetCurrentObject();
    EXPECT_TRUE(global.get_IsRecAllNull() && global.get_IsRecEnabledNull() && global.get_IsRecDTMFOnNull() &&
                global.get_IsRecDTMFOffNull() && global.get_IsRecAutoNumbersNull());
    CMPortPrimaryCollection trunks(true);
    EXPECT_TRUE(m.GetTarvoServerFacade().AddPortWithH323Alias(trunks, L"provider").get_IsEnableCallRecordingNull());
    CMUserPrimaryCollection users(true);
    EXPECT_TRUE(
        m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"alice", false).get_IsRecordingCodecNull());
  };
  for (int version : {1, 3, 5}) {
    SCOPED_TRACE(version);
    MakeOldStore(version);
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    recordingUnset(reader);
    reader.Close();
    EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), version);
    if (version != 5) RemoveStore();
  }
  recordingUnset(Manager());
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());
  {
    CMLibManager m = Manager();
    CMGlobalConfigEntry global = m.GetGlobalConfigEnum().GetCurrentObject();
    global.set_RecAutoNumbers(L"100-199;sip:*@example.org");
    global.Update(true);
  }
  EXPECT_EQ(Manager().GetGlobalConfigEnum().GetCurrentObject().get_RecAutoNumbers(), L"100-199;sip:*@example.org");
}

// The change log's transaction ids, which version 12 added: a version-11 store.
const std::string kUndoVersion12 =
    " DROP INDEX ChangeLog_TxId; ALTER TABLE ChangeLog DROP COLUMN TxId;"
    " UPDATE Meta SET Value = '11' WHERE Name = 'SchemaVersion';";

// A version-11 store's change log says nothing of transactions. A reader polls it as it is; the
// upgrade keeps every row and the users, and the changes written afterwards are heard once each.
TEST_F(UpgradeTest, Version11StoreGainsTheChangeLogsTransactionIds) {
  MakeFolder();
  CreateDemo();
  ExecOther(kUndoVersion12);
  ASSERT_EQ(Admin::StoredSchemaVersion(paths.database), 11);
  const std::string before = StoreContent();
  const std::string logged = Scalar(paths.database, "SELECT count(*) FROM ChangeLog");
  {
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    reader.GetTarvoServerFacade();
    EXPECT_EQ(reader.PollDBDataChanges(), 0);
    reader.Close();
  }
  EXPECT_TRUE(StoreContent() == before);
  CMLibManager m = Manager();
  m.GetTarvoServerFacade();
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), 12);
  EXPECT_EQ(Scalar(paths.database, "SELECT count(*) FROM ChangeLog"), logged);
  EXPECT_EQ(Scalar(paths.database, "SELECT count(*) FROM Users"), "6");
  EXPECT_EQ(m.PollDBDataChanges(), 0) << "the rows of before the upgrade are no news";
  ExecOther("UPDATE Users SET DisplayName = 'Al' WHERE UserID = 1");
  EXPECT_EQ(m.PollDBDataChanges(), 1);
  EXPECT_EQ(m.PollDBDataChanges(), 0);
  if (OnPostgres()) {
    EXPECT_EQ(Scalar(paths.database, "SELECT count(*) FROM ChangeLog WHERE TxId IS NULL"), "0");
  }
}

// The firmware and phone-book columns version 11 added.
const std::string kDropVersion11 = kUndoVersion12 +
    " ALTER TABLE GlobalConfig DROP COLUMN FirmwareUpdateEnabled; ALTER TABLE GlobalConfig DROP COLUMN FTPServerName;"
    " ALTER TABLE GlobalConfig DROP COLUMN FTPUserName; ALTER TABLE GlobalConfig DROP COLUMN FTPPassword;"
    " ALTER TABLE GlobalConfig DROP COLUMN FTPFirmwarePath; ALTER TABLE PhoneBook DROP COLUMN Description;"
    " ALTER TABLE Firmware DROP COLUMN Enabled;";

// What version 11 added, taken away again: a version-10 store.
const std::string kUndoVersion11 =
    kDropVersion11 + " DROP TABLE UserIntrusionNumbers; DROP INDEX Groups_IsEveryoneGroup;"
    " ALTER TABLE Groups DROP COLUMN Comment; ALTER TABLE Groups DROP COLUMN IsEveryoneGroup;"
    " ALTER TABLE InternalNumbers DROP COLUMN Hide; ALTER TABLE Locations DROP COLUMN TimeZoneDelta;"
    " ALTER TABLE Locations DROP COLUMN DayLightSavingTimeDelta; ALTER TABLE Locations DROP COLUMN BeginDayLightSavingTime;"
    " ALTER TABLE Locations DROP COLUMN EndDayLightSavingTime; UPDATE Meta SET Value = '10' WHERE Name = 'SchemaVersion';";

// A version-10 store has no intrusion numbers, group comments, hidden numbers or time zones: a reader
// sees them unset, the upgrade adds them so, and the new table logs its changes as part of its user.
TEST_F(UpgradeTest, Version10StoreGainsGroupCommentsHiddenNumbersTimeZonesAndIntrusionNumbers) {
  MakeFolder();
  CreateDemo();
  ExecOther(kUndoVersion11);
  ASSERT_EQ(Admin::StoredSchemaVersion(paths.database), 10);
  const std::string before = StoreContent();
  auto check = [](CMLibManager manager) {
    CMTarvoServerFacade facade = manager.GetTarvoServerFacade();
    CMUserPrimaryCollection users(true);
    auto alice = facade.AddUserByUserID(users, 1, false);
    EXPECT_EQ(alice.GetIntrusionNumbers(), L"");
    EXPECT_FALSE(alice.get_InternalNumberEntryCollection().get_Item(0).get_Hide());
    EXPECT_EQ(alice.get_MembershipEntryCollection().get_Count(), 2);
    STarvoServer::CMLocationPrimaryCollection locations(true);
    auto hq = facade.AddLocationByID(locations, 1);
    EXPECT_EQ(hq.get_TimeZoneDelta(), 0);
    EXPECT_TRUE(hq.get_IsBeginDayLightSavingTimeNull());
    bool user = true, group = false;
    int id = 0;
    std::wstring name;
    facade.GetPublicNumberOwner(L"+4989123450300", user, group, id, name);
    EXPECT_EQ(name, L"Sales");
  };
  {
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    check(reader);
    reader.Close();
  }
  EXPECT_TRUE(StoreContent() == before);
  check(Manager());
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), 12);
  ExecOther("INSERT INTO UserIntrusionNumbers (UserID, Number) VALUES (1, '202');"
            " UPDATE Groups SET Comment = 'front desk', IsEveryoneGroup = 1 WHERE GroupID = 1;");
  EXPECT_EQ(Scalar(paths.database, "SELECT TableName || ' ' || EntryID FROM ChangeLog ORDER BY Seq DESC LIMIT 1 OFFSET 1"),
            "Users#UserIntrusionNumbers 1");
}

// Version 9 added the users' configuration buffer. A version-8 store is this program's store without
// that column; its users have none, for a reader and after the upgrade, and the rest stays.
TEST_F(UpgradeTest, Version8StoreGainsTheConfigurationBuffer) {
  MakeFolder();
  CreateDemo();
  {
    CMUserPrimaryCollection users(true);
    auto alice = Manager().GetTarvoServerFacade().AddUserByGenericString(users, 1, L"alice", true);
    alice.set_Comment(L"kept");
    alice.Update(true);
  }
  ExecOther(kUndoVersion11);
  ExecOther("ALTER TABLE Users DROP COLUMN ConfigData; ALTER TABLE Users DROP COLUMN ExchangeMailboxID;"
            " ALTER TABLE Users DROP COLUMN LastFailedPINAuthLocal; ALTER TABLE Users DROP COLUMN NumFailedPINAuth;"
            " UPDATE Meta SET Value = '8' WHERE Name = 'SchemaVersion';");
  ASSERT_EQ(Admin::StoredSchemaVersion(paths.database), 8);
  const std::string before = StoreContent();
  {
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    CMUserPrimaryCollection users(true);
    auto alice = reader.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"alice", true);
    EXPECT_TRUE(alice.GetUserConfigData().empty());
    reader.Close();
  }
  EXPECT_TRUE(StoreContent() == before);
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), 8);

  CMUserPrimaryCollection users(true);
  auto alice = Manager().GetTarvoServerFacade().AddUserByGenericString(users, 1, L"alice", true);
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());
  EXPECT_EQ(alice.get_Comment(), L"kept");
  EXPECT_TRUE(alice.GetUserConfigData().empty());
  // The later version's columns come unset with it.
  EXPECT_TRUE(alice.get_IsNumFailedPINAuthNull());
  EXPECT_TRUE(alice.get_IsExchangeMailboxIDNull());
  const std::vector<unsigned char> data = {0, 1, 2, 0xFF, 0};
  alice.SetUserConfigData(data);
  CMUserPrimaryCollection again(true);
  EXPECT_EQ(Manager().GetTarvoServerFacade().AddUserByGenericString(again, 1, L"alice", true).GetUserConfigData(), data);
}

// Version 11 added the firmware-update settings, the descriptions of phone-book entries and the
// firmware files' enabled flag: a reader and the upgraded store show the settings unset, entries
// without a description and every firmware file enabled; the rest stays.
TEST_F(UpgradeTest, Version10StoreGainsTheFirmwareSettingsAndDescriptions) {
  MakeFolder();
  CreateDemo();
  ExecOther("INSERT INTO PhoneBook (Name, Number) VALUES ('Pizza', '0301234');"
            " INSERT INTO Firmware (Name, DeviceType, Version, FileName) VALUES ('fw', 'M688', '2.1', 'm688.bin');");
  ExecOther(kUndoVersion11);
  const std::string before = StoreContent();
  auto check = [](CMLibManager& m) {
    CMGlobalConfigEntry config = m.GetGlobalConfigEnum().GetCurrentObject();
    EXPECT_TRUE(config.get_IsFirmwareUpdateEnabledNull());
    EXPECT_TRUE(config.get_IsFTPServerNameNull());
    EXPECT_TRUE(config.get_IsFTPPasswordNull());
    EXPECT_TRUE(config.get_IsFTPFirmwarePathNull());
    auto book = m.GetEditablePhonebookEnum();
    book.ExecuteNameFilter(L"Pizza", {});
    ASSERT_EQ(book.Count(), 1);
    book.MoveNext();
    EXPECT_TRUE(book.GetCurrentObject().get_IsDescriptionNull());
    auto firmware = m.GetFirmwareEnum();
    firmware.ExecuteFilterAll({});
    ASSERT_EQ(firmware.Count(), 1);
    firmware.MoveNext();
    EXPECT_TRUE(firmware.GetCurrentObject().get_Enabled());
    EXPECT_EQ(firmware.GetCurrentObject().get_FirmwareFile(), L"m688.bin");
  };
  {
    CMLibManager reader = Manager();
    reader.set_ReadOnly(true);
    check(reader);
    reader.Close();
  }
  EXPECT_TRUE(StoreContent() == before);
  CMLibManager m = Manager();
  check(m);
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());
  m.Close();
}

TEST_F(UpgradeTest, NewerStoreIsRefusedByWritersAndReaders) {
  CreateDemo();
  const std::string next = std::to_string(Admin::SchemaVersion() + 1);
  ExecOther("UPDATE Meta SET Value = '" + next + "' WHERE Name = 'SchemaVersion'");
  std::string newer = "schema version " + next;
  std::string writer = OpenError(Manager());
  EXPECT_NE(writer.find(newer), std::string::npos) << writer;
  EXPECT_NE(writer.find("newer program"), std::string::npos) << writer;
  CMLibManager reader = Manager();
  reader.set_ReadOnly(true);
  EXPECT_NE(OpenError(reader).find(newer), std::string::npos);

  ExecOther("UPDATE Meta SET Value = '0' WHERE Name = 'SchemaVersion'");
  EXPECT_NE(OpenError(Manager()).find("cannot be opened"), std::string::npos);
}

// An upgrade that fails, or whose process dies half-way, leaves the store of version 1 as it was;
// the next open upgrades it.
TEST_F(UpgradeTest, InterruptedUpgradeLeavesTheOldStoreUsable) {
  MakeVersion1Store();

  CMLibManager failing = Manager();
  failing.SetStoreCallHook([](std::string_view op) {
    if (op == "UpgradeSchema") throw CMException(L"disk full");
  });
  EXPECT_NE(OpenError(failing).find("disk full"), std::string::npos);
  failing.Close();
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), 1);
  EXPECT_EQ(PortColumns().find("MaxIncommingCalls"), std::string::npos);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CMLibManager dying = Manager();
    dying.SetStoreCallHook([](std::string_view op) {
      if (op == "UpgradeSchema") _exit(7);
    });
    OpenError(dying);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);  // it died inside the upgrade
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), 1);
  EXPECT_EQ(PortColumns().find("MaxIncommingCalls"), std::string::npos);

  Seen seen = Read(Manager());
  EXPECT_EQ(seen.maxIncoming, 10);
  EXPECT_EQ(seen.alicePassword, L"alice-demo-pw");
  EXPECT_EQ(Admin::StoredSchemaVersion(paths.database), Admin::SchemaVersion());
}

}  // namespace
}  // namespace cdstest
