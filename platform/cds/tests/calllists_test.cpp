// The users' phone-call lists, redial lists and callback requests: what is stored, the change records
// the PBX endpoint hears, and the store's refusals.
#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "StoreFixture.h"

namespace cdstest {
namespace {

using namespace STarvoServer;

class CallListTest : public ListeningStoreTest {
protected:
  CMUserEntry User(int id) { return facade.AddUserByUserID(users, id, false); }

  // The rows of a table as the tool shows them, one text per row.
  std::vector<std::string> Rows(const std::string& table, const std::vector<std::string>& fields) {
    std::vector<std::string> out;
    for (auto& e : Admin::ReadTable(manager, table)) {
      std::string row;
      for (auto& f : fields) row += (row.empty() ? "" : "|") + (e.IsFieldNull(FromUtf8(f)) ? "-" : ToUtf8(e.GetFieldText(FromUtf8(f))));
      out.push_back(row);
    }
    return out;
  }

  std::vector<std::string> PhoneCalls() {
    return Rows("UserPhoneCalls", {"UserID", "TarvoPhoneCallID", "CallingNumber", "CallingName", "CalledNumber",
                                   "CalledName", "State", "CallbackState"});
  }
  std::vector<std::string> Callbacks() {
    return Rows("UserPhoneCallbackRequests",
                {"UserID", "RequestingUserID", "TarvoPhoneCallID", "CalledNumber", "CalledName", "CallbackState"});
  }

  CMUserPrimaryCollection users{true};
};

TEST_F(CallListTest, PhoneCallEntryIsStoredAsGivenAndNotifiedAsPartOfItsUser) {
  const CMSDateTime at = CMSDateTime::FromFileTimeUtc(CMSDateTime::FromUnixMilliseconds(1797170000123).ToFileTimeUtc());
  ASSERT_EQ(at.UnixMilliseconds(), 1797170000123);
  User(2).AddPhoneCall(facade, 4711, L"201", L"Alice Archer", DivertedPickedUp, at, L"202", L"Bob Baker");
  User(3).AddPhoneCall(facade, 4711, L"", L"", NotAccepted, at, L"310", L"");  // a restricted caller
  EXPECT_EQ(PhoneCalls(), (std::vector<std::string>{"2|4711|201|Alice Archer|202|Bob Baker|4|0", "3|4711|-|-|310|-|1|0"}));
  auto stored = Admin::ReadTable(manager, "UserPhoneCalls");
  EXPECT_EQ(CMUserPhoneCallListEntry(stored[0].DataHandle()).get_DateTimeUTC(), at);
  EXPECT_EQ(Heard(), (std::vector<std::wstring>{L"users#userphonecalls 2", L"users#userphonecalls 3"}));
}

TEST_F(CallListTest, RedialItemTakesNumberNameAndTimeButAlwaysTheListsUser) {
  CMRedialItemEntry item = CMRedialItemEntry::New();
  item.set_UserID(5);  // not the list's user: ignored
  item.set_Number(L"0301234567");
  item.set_Name(L"Provider hotline");
  item.set_DateTimeUTC(CMSDateTime::FromUnixMilliseconds(1797170000000));
  User(1).AddRedialItem(facade, item);
  EXPECT_EQ(Rows("RedialItems", {"UserID", "Number", "Name", "DateTimeUTC"}),
            (std::vector<std::string>{"1|0301234567|Provider hotline|" +
                                      ToUtf8(CMSDateTime::FromUnixMilliseconds(1797170000000).ToString())}));
  EXPECT_EQ(Heard(), (std::vector<std::wstring>{L"users#redialitems 1"}));
}

// The request may come before or after the list entry of the same call is written; the entry shows
// the request's state either way, and a second request for the same call changes the first.
TEST_F(CallListTest, CallbackRequestMarksThePhoneCallEntryOfItsCallWhicheverIsWrittenFirst) {
  const CMSDateTime now = CMSDateTime::Now();
  User(2).AddPhoneCall(facade, 100, L"201", L"Alice", NotAccepted, now, L"202", L"Bob");
  User(2).AddPhoneCall(facade, 101, L"203", L"Carol", NotAccepted, now, L"202", L"Bob");
  Heard();
  facade.AddPhoneCallbackRequest(100, 1, L"202", L"Bob", 2, CallbackRequested);
  EXPECT_EQ(Heard(), (std::vector<std::wstring>{L"users#userphonecallbackrequests 2", L"users#userphonecalls 2"}));
  facade.AddPhoneCallbackRequest(200, 3, L"202", L"Bob", 2, CallbackRequested);
  User(2).AddPhoneCall(facade, 200, L"203", L"Carol", NotAccepted, now, L"202", L"Bob");
  facade.AddPhoneCallbackRequest(100, 1, L"202", L"Bob", 2, CallbackCompleted);

  EXPECT_EQ(PhoneCalls(), (std::vector<std::string>{"2|100|201|Alice|202|Bob|1|2", "2|101|203|Carol|202|Bob|1|0",
                                                    "2|200|203|Carol|202|Bob|1|1"}));
  std::vector<std::string> cb = Callbacks();
  std::sort(cb.begin(), cb.end());
  EXPECT_EQ(cb, (std::vector<std::string>{"2|1|100|202|Bob|2", "2|3|200|202|Bob|1"}));
}

TEST_F(CallListTest, DeleteByPeersRemovesTheRequestsBetweenTwoUsersInBothDirectionsOnly) {
  facade.AddPhoneCallbackRequest(1, 1, L"202", L"Bob", 2, CallbackRequested);    // alice asks bob
  facade.AddPhoneCallbackRequest(2, 2, L"201", L"Alice", 1, CallbackRequested);  // bob asks alice
  facade.AddPhoneCallbackRequest(3, 3, L"202", L"Bob", 2, CallbackRequested);    // carol asks bob
  facade.AddPhoneCallbackRequest(4, 1, L"203", L"Carol", 3, CallbackRequested);  // alice asks carol
  Heard();
  facade.DeletePhoneCallbackRequestByPeers(2, 1);
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"2|3|3|202|Bob|1", "3|1|4|203|Carol|1"}));
  EXPECT_EQ(Heard(), (std::vector<std::wstring>{L"users#userphonecallbackrequests 2",
                                                L"users#userphonecallbackrequests 1"}));
  facade.DeletePhoneCallbackRequestByPeers(4, 5);  // nothing between them: nothing happens
  EXPECT_TRUE(Heard().empty());
  // A deletion that found nothing is not taken as the answer once another process or this one has
  // written a request between the two.
  const std::vector<std::string> left{"2|3|3|202|Bob|1", "3|1|4|203|Carol|1"};
  facade.DeletePhoneCallbackRequestByPeers(3, 4);
  ExecOther("INSERT INTO UserPhoneCallbackRequests (UserID, RequestingUserID, TarvoPhoneCallID, CallbackState,"
            " DateTimeUTC) VALUES (4, 3, 7, 1, 0)");
  facade.DeletePhoneCallbackRequestByPeers(3, 4);
  EXPECT_EQ(Callbacks(), left);
  facade.DeletePhoneCallbackRequestByPeers(3, 4);
  facade.AddPhoneCallbackRequest(8, 4, L"203", L"Carol", 3, CallbackRequested);
  facade.DeletePhoneCallbackRequestByPeers(4, 3);
  EXPECT_EQ(Callbacks(), left);
}

TEST_F(CallListTest, BadWritesAreRefusedWithClearErrorsAndStoreNothing) {
  const CMSDateTime now = CMSDateTime::Now();
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* message;
  };
  CMRedialItemEntry empty = CMRedialItemEntry::New();
  const Case cases[] = {
      {"unstored user", [&] { CMUserEntry::New().AddPhoneCall(facade, 1, L"1", L"", NotAccepted, now, L"", L""); },
       "not a stored user"},
      {"state 8", [&] { User(1).AddPhoneCall(facade, 1, L"1", L"", static_cast<CMSPCState>(8), now, L"", L""); },
       "invalid State"},
      {"empty redial number", [&] { User(1).AddRedialItem(facade, empty); }, "Number must be set"},
      {"unknown requester", [&] { facade.AddPhoneCallbackRequest(1, 99, L"", L"", 1, CallbackRequested); },
       "does not exist"},
      {"callback state 3",
       [&] { facade.AddPhoneCallbackRequest(1, 2, L"", L"", 1, static_cast<CMSPCBState>(3)); }, "CallbackState"},
      {"empty facade", [&] { CMTarvoServerFacade().DeletePhoneCallbackRequestByPeers(1, 2); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.write();
      ADD_FAILURE() << "no exception";
    } catch (CMException& e) {
      EXPECT_NE(ToUtf8(e.get_Message()).find(c.message), std::string::npos) << ToUtf8(e.get_Message());
    }
  }
  EXPECT_TRUE(PhoneCalls().empty());
  EXPECT_TRUE(Callbacks().empty());
  EXPECT_TRUE(Rows("RedialItems", {"UserID"}).empty());
  EXPECT_TRUE(Heard().empty());
}

// The writers retry once after the store's concurrency exception; a test makes one write raise it.
TEST_F(CallListTest, TestHookMakesOneWriteRaiseTheConcurrencyExceptionAndWriteNothing) {
  int thrown = 0;
  manager.SetStoreCallHook([&](std::string_view op) {
    if (op == "AddPhoneCall" && thrown++ == 0) throw CMSDBConcurrencyException(L"changed meanwhile");
  });
  CMUserEntry bob = User(2);
  EXPECT_THROW(bob.AddPhoneCall(facade, 7, L"201", L"Alice", Accepted, CMSDateTime::Now(), L"202", L"Bob"),
               CMSDBConcurrencyException);
  EXPECT_TRUE(PhoneCalls().empty());
  bob.AddPhoneCall(facade, 7, L"201", L"Alice", Accepted, CMSDateTime::Now(), L"202", L"Bob");
  EXPECT_EQ(PhoneCalls(), (std::vector<std::string>{"2|7|201|Alice|202|Bob|0|0"}));
  manager.SetStoreCallHook(nullptr);
}

TEST_F(CallListTest, DeletingAUserDeletesHisListsAndTheRequestsHeMade) {
  User(2).AddPhoneCall(facade, 1, L"201", L"Alice", NotAccepted, CMSDateTime::Now(), L"202", L"Bob");
  facade.AddPhoneCallbackRequest(1, 2, L"201", L"Alice", 1, CallbackRequested);  // bob asks alice
  CMRedialItemEntry item = CMRedialItemEntry::New();
  item.set_Number(L"201");
  User(2).AddRedialItem(facade, item);
  // the lists are written in the background: read them once so they are in before the user goes
  ASSERT_EQ(Rows("RedialItems", {"UserID"}).size(), 1u);
  ExecOther("PRAGMA foreign_keys = ON; DELETE FROM Users WHERE UserID = 2;");
  EXPECT_TRUE(PhoneCalls().empty());
  EXPECT_TRUE(Callbacks().empty());
  EXPECT_TRUE(Rows("RedialItems", {"UserID"}).empty());
}

// What the administration reads and deletes: a user's own lists only, single entries by the call id
// the lists show (redial items by their key), and a callback request marked done with its phone-call
// entries.
TEST_F(CallListTest, UserReadsAndDeletesHisOwnListsAndCompletesACallback) {
  const CMSDateTime at = CMSDateTime::FromUnixMilliseconds(1797170000000);
  CMUserEntry bob = User(2);
  bob.AddPhoneCall(facade, 10, L"201", L"Alice", NotAccepted, at, L"202", L"Bob");
  bob.AddPhoneCall(facade, 11, L"203", L"Carol", Accepted, at, L"202", L"Bob");
  User(1).AddPhoneCall(facade, 10, L"202", L"Bob", Accepted, at, L"201", L"Alice");
  facade.AddPhoneCallbackRequest(10, 1, L"201", L"Alice", 2, CallbackRequested);
  facade.AddPhoneCallbackRequest(12, 3, L"203", L"Carol", 2, CallbackRequested);
  for (const wchar_t* number : {L"0301", L"0302"}) {
    CMRedialItemEntry item = CMRedialItemEntry::New();
    item.set_Number(number);
    item.set_DateTimeUTC(at);
    bob.AddRedialItem(facade, item);
  }
  // Read at once: the entries still queued for the writer are in the lists.
  ASSERT_EQ(bob.GetUserPhoneCallList().get_Count(), 2);
  EXPECT_EQ(bob.GetUserPhoneCallList().get_Item(0).get_CallbackState(), CallbackRequested);
  EXPECT_EQ(bob.GetUserPhoneCallList().get_Item(1).get_CallingName(), L"Carol");
  ASSERT_EQ(bob.GetUserPhoneCallbackRequests().get_Count(), 2);
  CMRedialItemEntryCollection redial = bob.GetRedialItems();
  ASSERT_EQ(redial.get_Count(), 2);
  EXPECT_EQ(redial.get_Item(0).get_DateTimeUTC(), at);

  bob.SetUserPhoneCallbackRequestState(10, CallbackCompleted);
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"2|1|10|201|Alice|2", "2|3|12|203|Carol|1"}));
  EXPECT_EQ(PhoneCalls()[0], "2|10|201|Alice|202|Bob|1|2");
  EXPECT_THROW(bob.SetUserPhoneCallbackRequestState(10, 3), CMSArgumentException);

  bob.DeleteUserPhoneCall(10);
  bob.DeleteUserPhoneCallbackRequest(12);
  bob.DeleteRedialItem(redial.get_Item(0).get_Id());
  bob.DeleteRedialItem(999);  // no such item: nothing happens
  EXPECT_EQ(PhoneCalls(), (std::vector<std::string>{"2|11|203|Carol|202|Bob|0|0", "1|10|202|Bob|201|Alice|0|0"}));
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"2|1|10|201|Alice|2"}));
  EXPECT_EQ(Rows("RedialItems", {"UserID", "Number"}), (std::vector<std::string>{"2|0302"}));
  bob.DeleteUserPhoneCallbackRequests();
  EXPECT_TRUE(Callbacks().empty());
  EXPECT_EQ(User(1).GetUserPhoneCallList().get_Count(), 1);
  EXPECT_THROW(CMUserEntry::New().GetRedialItems(), CMSArgumentException);
}

}  // namespace
}  // namespace cdstest
