// The configuration-store cache and the store's changes: cache upkeep and delivery to subscribers.
#include <stdexcept>

#include "CacheFixture.h"

namespace cachetest {
namespace {

struct Subscriber {
  std::vector<CDS::SDBChangeInfo> got;
  bool fail = false;
  void OnChange(int, int handle) {
    std::unique_ptr<CDS::SDBChangeInfo> record(CDS::TakeDBChangeInfo(handle));
    if (record) got.push_back(*record);
    if (fail) throw std::runtime_error("subscriber failed");
  }
  VK_NOTIFIER(Subscriber, OnChange);
  Tools::SNotifier Notifier() { return Tools::SNotifier(new OnChange_SNotifier(this)); }
  bool Heard(const std::wstring& table, int id) const {
    for (auto& r : got)
      if (r.Table == table && r.EntryID == id) return true;
    return false;
  }
};

class NotifyCacheTest : public CacheTest {
protected:
  SConfigStore::CMSDateTime now = SConfigStore::CMSDateTime::Now();
  // Members, so that they outlive the work items run at the end of each test.
  Subscriber trunks, data, failing;
};

TEST_F(NotifyCacheTest, StoreChangesKeepTheCachesAndReachTheSubscribers) {
  CDS::SCDSManager& m = Start();
  m.SetTrunkTableChangedCB(trunks.Notifier());
  m.SetDBChangedCB(data.Notifier());
  m.GetTrunkID(1, false);

  ExecOther("UPDATE Port SET MaxCalls = 3 WHERE PortID = 1;"
            "UPDATE Users SET DisplayName = 'B.' WHERE UserID = 2;"
            "INSERT INTO UserNTAccounts (Account, UserID) VALUES ('S-1-22-1-1002', 2)");
  m.GetLibManager().PollDBDataChanges();
  Tools::SThreadPool::RunQueuedItems();

  EXPECT_EQ(m.GetTrunkID(1, false).get_MaxCalls(), 3);
  EXPECT_EQ(m.GetUsrID(2, false).get_DisplayName(), L"B.");
  EXPECT_EQ(m.GetUserIDsByNTAccount(L"S-1-22-1-1002"), std::vector<int>{2});
  ASSERT_EQ(trunks.got.size(), 1u);
  EXPECT_TRUE(trunks.Heard(L"Port", 1));
  EXPECT_TRUE(data.Heard(L"Users", 2));
  EXPECT_TRUE(data.Heard(L"Port", 1));
  EXPECT_EQ(CDS::SCDSManager::GetQueuedWorkItems(), 0);

  m.ClearTrunkTableChangedCB();
  ExecOther("UPDATE Port SET MaxCalls = 4 WHERE PortID = 1");
  m.GetLibManager().PollDBDataChanges();
  Tools::SThreadPool::RunQueuedItems();
  EXPECT_EQ(trunks.got.size(), 1u);
}

TEST_F(NotifyCacheTest, TrunkChangesOfUncachedTrunksAreForwardedWithoutLoading) {
  CDS::SCDSManager& m = Start();
  m.SetTrunkTableChangedCB(trunks.Notifier());
  m.OnTrunkTableChanged(L"Port", 7, false, now);
  EXPECT_EQ(AllCalls(), 0);
  EXPECT_EQ(Tools::SThreadPool::RunQueuedItems(), 1);
  EXPECT_TRUE(trunks.Heard(L"Port", 7));

  // A deleted trunk leaves the cache; the next lookup reads the store again.
  m.GetTrunkID(1, false);
  ResetCalls();
  m.OnTrunkTableChanged(L"Port", 1, true, now);
  m.GetTrunkID(1, false);
  EXPECT_EQ(Calls("AddPortWithPortID"), 1);
}

TEST_F(NotifyCacheTest, OnlySubTablesOfATrunkReloadItThroughTheCacheInterest) {
  CDS::SCDSManager& m = Start();
  m.OnChgIntCB(L"port#routednumbers", 1, false, now);
  EXPECT_EQ(Calls("AddPortWithPortID"), 1);
  m.OnChgIntCB(L"Port", 1, false, now);
  EXPECT_EQ(Calls("AddPortWithPortID"), 1);
  m.OnChgIntCB(L"Locations", 2, false, now);
  EXPECT_EQ(Calls("AddLocationByID"), 1);
  Tools::SThreadPool::RunQueuedItems();

  // A trunk's own interest hears its sub-tables and reloads it.
  CMChangeInterest interest = m.MakePortChangeInterest(m.GetTrunkID(1, false));
  ResetCalls();
  ExecOther("INSERT INTO PortRoutedNumbers (PortID, Number) VALUES (1, '+4989123450777')");
  m.GetLibManager().PollDBDataChanges();
  EXPECT_GE(Calls("AddPortWithPortID"), 1);
  EXPECT_EQ(m.GetTrunkID(1, false).get_PortPublicNumberEntryCollection().get_Count(), 4);
  m.RemoveChangeInterest(interest);
}

TEST_F(NotifyCacheTest, DeletedLocationsLeaveTheCacheAndNobodyHears) {
  CDS::SCDSManager& m = Start();
  m.SetDBChangedCB(data.Notifier());
  m.SetTrunkTableChangedCB(trunks.Notifier());
  m.GetLocID(2, false);
  m.OnLocationTblChanged(L"Locations", 2, true, now);
  EXPECT_EQ(Tools::SThreadPool::RunQueuedItems(), 0);
  ResetCalls();
  m.GetLocID(2, false);
  EXPECT_EQ(Calls("AddLocationByID"), 1);
}

TEST_F(NotifyCacheTest, ChangesWithoutSubscriberAreDroppedAndTraced) {
  CDS::SCDSManager& m = Start();
  TraceLevel(6);
  m.OnChgIntCB(L"Users", 1, false, now);
  EXPECT_EQ(CDS::SCDSManager::GetQueuedWorkItems(), 1);
  Tools::SThreadPool::RunQueuedItems();
  EXPECT_EQ(CDS::SCDSManager::GetQueuedWorkItems(), 0);
  EXPECT_NE(Trace().find("() nobody interested in the change"), std::string::npos);
  EXPECT_NE(Trace().find("Table:     Users"), std::string::npos);
  TraceLevel(2);

  // A subscriber that throws does not take the work item down.
  failing.fail = true;
  m.SetDBChangedCB(failing.Notifier());
  m.OnChgIntCB(L"Users", 1, false, now);
  Tools::SThreadPool::RunQueuedItems();
  EXPECT_EQ(failing.got.size(), 1u);
  EXPECT_EQ(CDS::SCDSManager::GetQueuedWorkItems(), 0);
}

TEST_F(NotifyCacheTest, AFullLogReachesTheSubscriberInOrderThroughOneWorkItem) {
  CDS::SCDSManager& m = Start();
  m.SetDBChangedCB(data.Notifier());
  Tools::SThreadPool::RunQueuedItems();
  // The call lists change twice a call: a few busy seconds leave thousands of rows between polls.
  ExecOther("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
            "INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecalls', i, 0, "
            "CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) FROM n");
  EXPECT_EQ(m.GetLibManager().PollDBDataChanges(), 1200);
  EXPECT_EQ(CDS::SCDSManager::GetQueuedWorkItems(), 1200);
  // One work item for them all, not one each: they would take every worker of the pool at once.
  EXPECT_EQ(Tools::SThreadPool::RunQueuedItems(), 1);
  std::vector<int> ids;
  for (auto& r : data.got) ids.push_back(r.EntryID);
  std::vector<int> expected(1200);
  for (int i = 0; i < 1200; ++i) expected[i] = i + 1;
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(CDS::SCDSManager::GetQueuedWorkItems(), 0);

  // What comes after the list was emptied gets a work item of its own.
  m.OnChgIntCB(L"Users", 2, false, now);
  EXPECT_EQ(Tools::SThreadPool::RunQueuedItems(), 1);
  EXPECT_TRUE(data.Heard(L"Users", 2));
}

TEST_F(NotifyCacheTest, AfterShutdownLateWorkItemsAndChangesAreIgnored) {
  CDS::SCDSManager& m = Start();
  m.SetDBChangedCB(data.Notifier());
  m.OnChgIntCB(L"Users", 1, false, now);
  ASSERT_EQ(CDS::SCDSManager::GetQueuedWorkItems(), 1);
  cache.reset();  // waits for the queued item a little, then ends anyway
  EXPECT_TRUE(CDS::SCDSManager::IsShuttingDown());
  EXPECT_EQ(CDS::GetCDSManager(), nullptr);
  Tools::SThreadPool::RunQueuedItems();
  EXPECT_TRUE(data.got.empty());
  EXPECT_EQ(CDS::SCDSManager::GetQueuedWorkItems(), 0);
}

TEST(CDSTables, NamesOfTables) {
  struct Case {
    const wchar_t* table;
    bool port, locations, accounts;
  };
  const Case cases[] = {
      {L"port", true, false, false},           {L"PORT", true, false, false},
      {L"Port#RoutedNumbers", true, false, false}, {L"##port##x", true, false, false},
      {L"ports", false, false, false},         {L"", false, false, false},
      {L"#", false, false, false},             {L"Locations#PublicAccessPrefixes", false, true, false},
      {L"UserNTAccounts", false, false, true}, {L"Users", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CDS::SCDSManager::IsPortTable(c.table), c.port) << ToUtf8(c.table);
    EXPECT_EQ(CDS::SCDSManager::IsLocationsTable(c.table), c.locations) << ToUtf8(c.table);
    EXPECT_EQ(CDS::SCDSManager::IsUserNTAccountsTable(c.table), c.accounts) << ToUtf8(c.table);
  }
}

}  // namespace
}  // namespace cachetest
