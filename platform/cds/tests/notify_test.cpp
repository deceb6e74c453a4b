// Change notifications: triggers fill the change log, a poll hands each change to the matching interests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "StoreFixture.h"

namespace cdstest {
namespace {

struct Heard {
  int subscriber;
  std::wstring table;
  int entryId;
  bool deleted;
};

std::mutex heardMutex;
std::condition_variable heardSignal;
std::vector<Heard> heard;

void Record(const std::wstring& table, int entryId, bool deleted, CMSDateTime, int subscriber, const std::wstring&) {
  std::lock_guard<std::mutex> g(heardMutex);
  heard.push_back(Heard{subscriber, table, entryId, deleted});
  heardSignal.notify_all();
}

std::vector<Heard> Take() {
  std::lock_guard<std::mutex> g(heardMutex);
  return std::exchange(heard, {});
}

class NotifyTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateDemo();
    Take();
  }

  CMChangeInterest Interest(CMLibManager& m, int subscriber, const wchar_t* table, int entry = 0) {
    CMChangeInterest i;
    if (table) i.SetTableOfInterest(table);
    if (entry) i.SetEntryIdOfInterest(entry);
    i.SetSubscriberNum(subscriber);
    i.AddDBChangedMessageEvaluator(&Record);
    m.AddInterest(i);
    return i;
  }
};

TEST_F(NotifyTest, AChangeFromAnotherConnectionReachesExactlyTheMatchingInterests) {
  CMLibManager m = Manager();
  m.GetTarvoServerFacade();
  Interest(m, 1, L"Port");
  Interest(m, 2, L"port");        // another letter case: never
  Interest(m, 3, L"Port", 1);
  Interest(m, 4, L"Port", 2);
  Interest(m, 5, nullptr);        // every table
  Interest(m, 6, L"Users");
  Interest(m, 7, L"Po");          // a name that only begins the table's

  ExecOther("UPDATE Port SET MaxCalls = 5 WHERE PortID = 1");
  EXPECT_EQ(m.PollDBDataChanges(), 1);
  std::vector<Heard> got = Take();
  std::vector<int> subscribers;
  for (auto& h : got) {
    subscribers.push_back(h.subscriber);
    EXPECT_EQ(h.table, L"Port");
    EXPECT_EQ(h.entryId, 1);
    EXPECT_FALSE(h.deleted);
  }
  EXPECT_EQ(subscribers, (std::vector<int>{1, 3, 5}));

  // A sub-table of a trunk reaches the trunk's interests under its own name.
  ExecOther("INSERT INTO PortRoutedNumbers (PortID, Number) VALUES (1, '+4989123450999')");
  m.PollDBDataChanges();
  got = Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].table, L"Port#RoutedNumbers");
  EXPECT_EQ(got[0].entryId, 1);

  EXPECT_EQ(m.PollDBDataChanges(), 0);  // each change once
  EXPECT_TRUE(Take().empty());
}

TEST_F(NotifyTest, DeletesAndRemovedInterests) {
  CMLibManager m = Manager();
  m.GetTarvoServerFacade();
  CMChangeInterest locations = Interest(m, 1, L"Locations");
  ExecOther("DELETE FROM Users WHERE UserID = 5; DELETE FROM Locations WHERE LocationID = 2");
  m.PollDBDataChanges();
  // A connection that enforces the references (always on PostgreSQL) deletes the location's prefixes
  // with it, which the interest hears as a part of the location.
  std::vector<Heard> got;
  for (const Heard& h : Take())
    if (h.table == L"Locations") got.push_back(h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].entryId, 2);
  EXPECT_TRUE(got[0].deleted);

  m.RemoveInterest(locations);
  ExecOther("UPDATE Locations SET Name = 'HQ' WHERE LocationID = 1");
  m.PollDBDataChanges();
  EXPECT_TRUE(Take().empty());
}

TEST_F(NotifyTest, OwnWritesAreReportedAndChangesBeforeConnectingAreNot) {
  ExecOther("UPDATE GlobalConfig SET LastCallId = 7");
  CMLibManager m = Manager();
  CMGlobalConfigEntry global = m.GetGlobalConfigEnum().GetCurrentObject();
  Interest(m, 1, L"GlobalConfig");
  EXPECT_EQ(m.PollDBDataChanges(), 0);
  global.set_LastCDRFileId(3);
  global.Update(true);
  m.PollDBDataChanges();
  ASSERT_EQ(Take().size(), 1u);
}

TEST_F(NotifyTest, UserCacheFollowsTheStoreBeforeItsEvaluatorHearsOfIt) {
  CMLibManager m = Manager();
  STarvoServer::CMTarvoServerFacade f = m.GetTarvoServerFacade();
  STarvoServer::CMUserPrimaryCollection users(true);
  f.AddMultipleUsersByGenericString(users, 9, L"", false);
  CMChangeInterest cacheInterest;
  cacheInterest.AddDBChangedMessageEvaluator(&Record);
  users.InitNotificationSystem(m, cacheInterest);

  ExecOther("UPDATE Users SET DisplayName = 'Bobby' WHERE UserID = 2;"
            "INSERT INTO InternalNumbers (Number, UserID) VALUES ('2020', 1);"
            "DELETE FROM Users WHERE UserID = 4");
  m.PollDBDataChanges();
  EXPECT_EQ(users.GetObjectByPrimaryKey(2).get_DisplayName(), L"Bobby");
  EXPECT_EQ(users.GetObjectByPrimaryKey(1).get_InternalNumberEntryCollection().get_Count(), 2);
  EXPECT_FALSE(users.ContainsObjectByPrimaryKey(4));
  std::vector<Heard> got = Take();
  // The three writes in order; where references are enforced (always on PostgreSQL) the records
  // that went with the deleted user follow.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1].table, L"Users#InternalNumbers");
  EXPECT_TRUE(got[2].deleted);

  users.DeInitNotificationSystem();
  ExecOther("UPDATE Users SET DisplayName = 'Rob' WHERE UserID = 2");
  m.PollDBDataChanges();
  EXPECT_EQ(users.GetObjectByPrimaryKey(2).get_DisplayName(), L"Bobby");
  EXPECT_TRUE(Take().empty());
}

TEST_F(NotifyTest, NumberMappingFollowsNewNumbers) {
  CMLibManager m = Manager();
  STarvoServer::CMUserNumberMappingList mapping;
  mapping.Initialize(m);
  bool ambiguous = false;
  STarvoServer::CMNumberOwnerListPrimaryCollection owners;
  EXPECT_EQ(mapping.GetUserID(L"2021", ambiguous, owners), 0);
  ExecOther("INSERT INTO InternalNumbers (Number, UserID) VALUES ('2021', 3)");
  m.PollDBDataChanges();
  EXPECT_EQ(mapping.GetUserID(L"2021", ambiguous, owners), 3);
}

TEST_F(NotifyTest, ThePollerThreadDeliversWithoutBeingAsked) {
  CMLibManager m = Manager();
  m.set_DBPollingIntervalSeconds(1);
  m.set_DataPollingEnabled(true);
  m.GetTarvoServerFacade();
  Interest(m, 1, L"Groups");
  ExecOther("UPDATE Groups SET CallingTimeout = 30 WHERE GroupID = 1");
  {
    std::unique_lock<std::mutex> lk(heardMutex);
    EXPECT_TRUE(heardSignal.wait_for(lk, std::chrono::seconds(30), [] { return !heard.empty(); }));
  }
  m.set_DataPollingEnabled(false);
  EXPECT_EQ(Take().size(), 1u);
}

}  // namespace
}  // namespace cdstest

namespace cdstest {
namespace {

// On PostgreSQL a commit of another connection wakes the poller at once: the interval is only the
// fallback. A notification on the store's channel that is not the store's own wakes nothing and
// breaks nothing.
TEST_F(NotifyTest, ACommitElsewhereWakesThePollerAtOnceAndForeignNotificationsAreIgnored) {
  if (!OnPostgres()) GTEST_SKIP() << "SQLite has no change signal; its poller keeps the interval";
  CMLibManager m = Manager();
  m.set_DBPollingIntervalSeconds(60);
  m.set_DataPollingEnabled(true);
  m.GetTarvoServerFacade();
  Interest(m, 1, nullptr);
  // The listening connection is opened by the poller's start; its first wake reads the log once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Take();
  ExecOther("NOTIFY tarvo_cds_changes, 'DROP TABLE Users'; NOTIFY tarvo_cds_changes");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(Scalar(paths.database, "SELECT count(*) FROM Users"), "6");

  const auto start = std::chrono::steady_clock::now();
  ExecOther("UPDATE Groups SET CallingTimeout = 30 WHERE GroupID = 1");
  {
    std::unique_lock<std::mutex> lk(heardMutex);
    EXPECT_TRUE(heardSignal.wait_for(lk, std::chrono::seconds(10), [] { return !heard.empty(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  m.set_DataPollingEnabled(false);
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].table, L"Groups");
}

}  // namespace
}  // namespace cdstest

namespace cdstest {
namespace {

// Two writers commit out of the order of their change numbers: the first takes its number, the
// second takes the next and commits at once (on PostgreSQL; on SQLite it waits for the first), the
// first commits later. The running poller hands on both; one that starts between the two commits
// hands on the first.
TEST_F(NotifyTest, AChangeCommittedAfterALaterOneIsNotSkipped) {
  for (const bool openFirst : {true, false}) {
    // SQLite has one writer at a time: there the second write always follows the first.
    if (!openFirst && !OnPostgres()) continue;
    SCOPED_TRACE(openFirst ? "the poller runs before the writes" : "the poller starts between them");
    Take();
    CMLibManager m = Manager();
    m.set_DBPollingIntervalSeconds(1);
    auto start = [&] {
      m.set_DataPollingEnabled(true);
      m.GetTarvoServerFacade();
      Interest(m, 1, L"Groups");
    };
    if (openFirst) start();
    const std::string value = openFirst ? "41" : "42";
    auto first = std::make_unique<OpenTransaction>(paths.database);
    ASSERT_EQ(first->error, "");
    ASSERT_EQ(first->Exec("UPDATE Groups SET CallingTimeout = " + value + " WHERE GroupID = 1"), "");
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
      ExecOther("UPDATE Groups SET CallingTimeout = " + value + " WHERE GroupID = 2");
      secondDone = true;
    });
    auto heardOf = [&](int entry, std::chrono::seconds limit) {
      std::unique_lock<std::mutex> lk(heardMutex);
      return heardSignal.wait_for(lk, limit, [&] {
        return std::any_of(heard.begin(), heard.end(), [&](const Heard& h) { return h.entryId == entry; });
      });
    };
    if (OnPostgres()) {
      for (int i = 0; i < 500 && !secondDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(secondDone) << "the second writer commits while the first is open";
      if (openFirst) {
        EXPECT_TRUE(heardOf(2, std::chrono::seconds(10)));
      } else {
        start();
      }
    }
    ASSERT_EQ(first->Commit(), "");
    first.reset();
    second.join();
    EXPECT_TRUE(heardOf(1, std::chrono::seconds(10))) << "the change committed late";
    if (openFirst) {
      EXPECT_TRUE(heardOf(2, std::chrono::seconds(10)));
    }
    // Two polling intervals more: nothing is handed on twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    m.set_DataPollingEnabled(false);
    std::vector<int> entries;
    for (const Heard& h : Take()) entries.push_back(h.entryId);
    std::sort(entries.begin(), entries.end());
    // Started between the writes, the poller finds the second one in the log already: not a change.
    const std::vector<int> expected = openFirst ? std::vector<int>{1, 2} : std::vector<int>{1};
    EXPECT_EQ(entries, expected);
  }
}

}  // namespace
}  // namespace cdstest
