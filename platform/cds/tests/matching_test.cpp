// The store's matching rules: number owners, routed numbers, trunk selection, public numbers.
#include "../src/Internal.h"
#include "StoreFixture.h"

namespace cdstest {
namespace {

using namespace SConfigStore::STarvoServer;

// Runs the number-matching, routing and lookup calls of the store's facade against a seeded demo
// store and compares the answers with tables of cases. The fixture fills the database first and
// opens the manager and facade afterwards, so every test starts from the same rows. Most tests
// loop over a local table, and output arguments usually start at a value the case does not expect,
// so a call that forgets to write one fails. Later tests change the store through a second
// connection or a seed script and check that the next read sees it; the last one opens a store
// object directly to look at what it keeps between reads.
class MatchingTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base class returns from the base SetUp alone, so it has to
    // be checked here before anything touches the store.
    if (IsSkipped() || HasFatalFailure()) return;
    CreateDemo();
    // These rows join the demo's own trunk group 1. Group 2 gets no trunk, which PortSelection
    // relies on, and its record needs permission 2, while the 112 record needs 0 so that a user
    // who may not dial out still reaches it.
    Admin::LoadSeed(paths,
                    "INSERT INTO TrunkGroups (TrunkGroupID, Name) VALUES (2, 'Germany'), (3, 'Emergency');"
                    "INSERT INTO RoutingRecords (TrunkGroupID, NumberFilter, MatchType, Prefix, PermissionLevel)"
                    "  VALUES (2, '0049X', 0, '010', 2), (3, '112', 0, '', 0);",
                    "extra.sql");
    // Opened after the seed, so the manager starts on the finished rows; the facade comes from the
    // manager and is assigned second.
    manager = Manager();
    facade = manager.GetTarvoServerFacade();
  }

  // Declared before the facade, so it is destroyed after it.
  CMLibManager manager;
  CMTarvoServerFacade facade;
};

// Checks which user or group a dialled text belongs to, once per number and then as a batch. An
// exact number, a number dialled beyond a stored one, a name and a mobile number each find an
// owner; a mere beginning raises the hit count without giving an entry.
TEST_F(MatchingTest, NumberOwners) {
  struct Case {
    const wchar_t* number;
    // Counts the stored candidates, not the entries returned: 20 has six hits and no entry, while
    // 300 has one hit and two entries because the group has two members.
    int hits;
    // Stays false for sales and carol although they return entries: those were found by name, not
    // by number.
    bool own;
    int user;   // first entry's user (0: none)
    int group;  // first entry's group (0: none)
    int match;  // -1: empty list
    const wchar_t* stored;
    const wchar_t* internal;
    int entries;
  };
  const Case cases[] = {
      {L"202", 1, true, 2, 0, UserNumber, L"202", L"202", 1},
      {L"20", 6, false, 0, 0, -1, L"", L"", 0},
      {L"20299", 1, true, 2, 0, UserNumber, L"202", L"202", 1},  // dialled beyond the number
      {L"300", 1, true, 1, 1, GroupNumber, L"300", L"300", 2},   // one entry per member
      {L"sales", 1, false, 1, 1, GroupName, L"sales", L"300", 2},
      {L"carol", 1, false, 3, 0, UserName, L"carol", L"203", 1},
      {L"01701234567", 1, true, 1, 0, UserMobile, L"01701234567", L"201", 1},
      {L"0170123", 1, false, 0, 0, -1, L"", L"", 0},
      {L"+4989123450202", 1, true, 2, 0, UserNumber, L"+4989123450202", L"202", 1},
      {L"+4989123450300", 1, true, 1, 1, GroupNumber, L"+4989123450300", L"300", 2},  // the group's, by 300
      {L"999", 0, false, 0, 0, -1, L"", L"", 0},
      {L"", 0, false, 0, 0, -1, L"", L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.number));
    int hits = -1;
    // Starts at the opposite of the expected value, so a call that leaves the flag untouched fails
    // the case.
    bool own = !c.own;
    CMNumberOwnerListPrimaryCollection owners =
        facade.GetMatchingNumberOwners(1, 0, c.number, true, true, true, hits, own);
    EXPECT_EQ(hits, c.hits);
    EXPECT_EQ(own, c.own);
    // A fatal check, because the lines below read the first entry and a wrong count would make
    // that meaningless.
    ASSERT_EQ(owners.get_Count(), c.entries);
    if (c.entries == 0) continue;
    CMNumberOwnerListEntry first = owners.get_Item(0);
    // An entry may carry no user or no group; a null id is folded to 0 so that the table can state
    // it as a plain number.
    EXPECT_EQ(first.get_IsUserIDNull() ? 0 : first.get_UserID(), c.user);
    EXPECT_EQ(first.get_IsGroupIDNull() ? 0 : first.get_GroupID(), c.group);
    EXPECT_EQ(first.get_MatchType(), c.match);
    EXPECT_EQ(first.get_Number(), c.stored);
    EXPECT_EQ(first.get_InternalNumber(), c.internal);
    EXPECT_TRUE(first.get_NumberAccessGranted());
  }
  // Without public numbers the trunk's numbers own nothing.
  int hits = 0;
  bool own = false;
  EXPECT_EQ(facade.GetMatchingNumberOwners(1, 0, L"+4989123450202", false, true, true, hits, own).get_Count(), 0);

  // Two numbers, one beginning the other: the shorter is owned but not unique.
  Admin::LoadSeed(paths, "INSERT INTO InternalNumbers (Number, UserID) VALUES ('2011', 3);", "more.sql");
  // 2011 belongs to user 3 and 201 to user 1. Asking for 201 counts both as hits but returns one
  // entry, user 1, so the exact number wins over the longer one.
  CMNumberOwnerListPrimaryCollection owners = facade.GetMatchingNumberOwners(1, 0, L"201", true, true, true, hits, own);
  EXPECT_EQ(hits, 2);
  ASSERT_EQ(owners.get_Count(), 1);
  EXPECT_EQ(owners.get_Item(0).get_UserID(), 1);

  CMMatchingNumberOwnerRequestList batch;
  // Each request carries its own flags; here just the internal numbers are asked for. 999 is
  // included to show that an unowned number does not disturb its neighbour.
  for (const wchar_t* n : {L"202", L"999"}) {
    CMMatchingNumberOwnerRequest r;
    r.set_Number(n);
    r.set_IncludeInternalNumbers(true);
    batch.Add(r);
  }
  // The answers are written into the requests themselves, in the order they were added, so item 0
  // is 202 and item 1 is 999.
  facade.GetMultipleMatchingNumberOwners(batch);
  EXPECT_EQ(batch.get_Item(0).get_PossibleHits(), 1);
  EXPECT_EQ(batch.get_Item(0).get_PrimaryCollection().get_Item(0).get_UserID(), 2);
  EXPECT_EQ(batch.get_Item(1).get_PossibleHits(), 0);
}

// Checks which routing records a dialled number reaches, in which order, and whether the caller
// may use them. A record the caller may not use is still returned, marked as not granted.
TEST_F(MatchingTest, RoutedNumbers) {
  struct Case {
    const wchar_t* number;
    const wchar_t* number2;
    int caller;
    int callerType;
    std::vector<int> groups;  // trunk groups in order
    std::vector<bool> granted;
    // Includes records the number may still grow into: 11 gives one hit because of 112, and an
    // empty number gives three, one for each record in the store.
    int hits;
    // Counts the records that match already, so in these cases it equals the number of groups: 0
    // for 11, and 2 for 00491, which fits both 0049X and the demo's filter 0.
    int prefixes;
    // Tells which of the two numbers found the records; for 12345 with 0891234 it is the second
    // one. It is empty when no record matched.
    const wchar_t* matched;
  };
  const Case cases[] = {
      {L"0891234", L"", 1, 0, {1}, {true}, 1, 1, L"0891234"},
      {L"00491", L"", 1, 0, {2, 1}, {true, true}, 2, 2, L"00491"},   // the longer literal first
      {L"0049", L"", 1, 0, {2, 1}, {true, true}, 2, 2, L"0049"},     // shorter than the filter: caller waits
      {L"11", L"", 1, 0, {}, {}, 1, 0, L""},                         // may become 112
      {L"112", L"", 4, 0, {3}, {true}, 1, 1, L"112"},
      {L"0891234", L"", 4, 0, {1}, {false}, 1, 1, L"0891234"},       // dave may not dial out
      {L"0891234", L"", 1, 1, {1}, {true}, 1, 1, L"0891234"},        // trunks always may
      {L"12345", L"0891234", 1, 0, {1}, {true}, 1, 1, L"0891234"},   // the second number matched
      {L"999", L"", 1, 0, {}, {}, 0, 0, L""},
      {L"", L"", 1, 0, {}, {}, 3, 0, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.number));
    // Neither -1 nor the question mark below is an expected answer, so an output that is not
    // written shows up even in the cases that expect 0 or an empty text.
    int hits = -1, prefixes = -1;
    std::wstring matched = L"?";
    CMMatchingRoutedNumberPrimaryCollection records = facade.GetMatchingRoutedNumberEntries(
        c.number, c.number2, c.caller, c.callerType, L"", CMSDateTime::Now(), false, hits, prefixes, matched);
    std::vector<int> groups;
    std::vector<bool> granted;
    for (int i = 0; i < records.get_Count(); ++i) {
      // The item id of a routed-number entry is its trunk group's id, which is what the table
      // lists.
      groups.push_back(records.get_Item(i).get_ItemID());
      granted.push_back(records.get_Item(i).get_NumberAccessGranted());
    }
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(granted, c.granted);
    EXPECT_EQ(hits, c.hits);
    EXPECT_EQ(prefixes, c.prefixes);
    EXPECT_EQ(matched, c.matched);
  }
  int hits, prefixes;
  std::wstring matched;
  // 089 reaches just the demo's record with filter 0, so the first entry is that one, and its
  // filter and port access prefix are both 0.
  CMMatchingRoutedNumberEntry outside =
      facade.GetMatchingRoutedNumberEntries(L"089", L"", 1, 0, L"", CMSDateTime::Now(), false, hits, prefixes, matched)
          .get_Item(0);
  EXPECT_EQ(outside.get_MatchType(), 3);
  EXPECT_EQ(outside.get_PortAccessPrefix(), L"0");
  EXPECT_EQ(outside.get_NumberFilter(), L"0");
  // For 004930 the more specific 0049X record comes first, and that one reports no port access
  // prefix.
  EXPECT_TRUE(facade.GetMatchingRoutedNumberEntries(L"004930", L"", 1, 0, L"", CMSDateTime::Now(), false, hits,
                                                    prefixes, matched)
                  .get_Item(0)
                  .get_IsPortAccessPrefixNull());
}

// Checks which trunks of a group are offered for a call, in order, and which public number the
// caller presents on the first one.
TEST_F(MatchingTest, PortSelection) {
  struct Case {
    int caller;
    int callerType;
    const wchar_t* cli;
    const wchar_t* called;
    const wchar_t* presented;
    // Set when the called number is itself one of the trunk's numbers, as +4989123450202 is. The
    // next flag is for a called number that is just the beginning of some: +49891234502 begins
    // both the 201 and the 202 number.
    bool configured;
    bool ambiguous;
  };
  const Case cases[] = {
      {1, 0, L"201", L"0891234", L"+4989123450201", false, false},  // alice's own public number
      {3, 0, L"203", L"0891234", L"", false, false},                // carol has none
      {0, 1, L"202", L"0891234", L"+4989123450202", false, false},  // by the internal number presented
      {1, 0, L"201", L"+4989123450202", L"+4989123450201", true, false},
      {1, 0, L"201", L"+49891234502", L"+4989123450201", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.called));
    CMPortSelectionPrimaryCollection sel = facade.GetPortSelection(1, c.caller, c.callerType, c.cli, c.called);
    // Fatal, because both items are read below.
    ASSERT_EQ(sel.get_Count(), 2);  // provider, then provider2
    EXPECT_EQ(sel.get_Item(1).get_PortID(), 2);
    CMPortSelectionEntry e = sel.get_Item(0);
    EXPECT_EQ(e.get_PortID(), 1);
    EXPECT_EQ(e.get_Number(), c.presented);
    EXPECT_EQ(e.get_NumberIsConfiguredOnTrunk(), c.configured);
    EXPECT_EQ(e.get_NumberIsConfiguredOnTrunkAmbiguous(), c.ambiguous);
    // The same in every case: the part that the trunk's public numbers share, independent of
    // caller and called number.
    EXPECT_EQ(e.get_SuppressNumber(), L"+4989123450");
  }
  EXPECT_EQ(facade.GetPortSelection(2, 1, 0, L"201", L"0049").get_Count(), 0);  // a group without trunks
  // The trunks are disabled while the manager is already open, so the second call also shows that
  // the selection follows the current rows.
  Admin::LoadSeed(paths, "UPDATE Port SET Enabled = 0;", "off.sql");
  EXPECT_EQ(facade.GetPortSelection(1, 1, 0, L"201", L"089").get_Count(), 0);  // disabled trunks never
}

// Asks whether a number is one of the trunks' own or just the beginning of one. The empty text
// begins every number and so counts as partial; a percent sign matches nothing, so it must not act
// as an SQL wildcard.
TEST_F(MatchingTest, PublicNumbersOfTheServer) {
  struct Case {
    const wchar_t* number;
    bool own;
    bool partial;
  };
  const Case cases[] = {
      {L"+4989123450201", true, false},
      {L"+49891234502", false, true},
      {L"", false, true},
      {L"123", false, false},
      {L"%", false, false},
  };
  for (const Case& c : cases) {
    bool partial = !c.partial;
    EXPECT_EQ(facade.IsPublicNumberConfiguredOnTrunk(c.number, partial), c.own) << ToUtf8(c.number);
    EXPECT_EQ(partial, c.partial) << ToUtf8(c.number);
  }
}

// Checks the names found for a number: the asking user's personal entries first, then the shared
// book, then the users themselves. Numbers are compared without their separators, so 089 / 12
// 34-56 and (089) 123456 both answer to 089123456. Bob's personal entry must not appear for anyone
// else.
TEST_F(MatchingTest, NamesByNumber) {
  // The demo's PBX book names 201 "Reception"; alice (1) keeps a personal entry for the same pizzeria.
  Admin::LoadSeed(paths,
                  "INSERT INTO PhoneBook (UserID, Name, Number) VALUES (NULL, 'Pizza Roma', '089 / 12 34-56'),"
                  " (NULL, '#hidden', '(089) 123456'), (1, 'Luigi', '089.123456'), (2, 'Bob''s pizza', '089123456');",
                  "book.sql");
  struct Case {
    const wchar_t* number;
    // Mode 0 leaves the users' own names out: 201 then gives Reception alone, and with mode 1
    // Alice Archer as well.
    int mode;
    int user;
    const char* names;  // name:kind, in order
  };
  const Case cases[] = {
      {L"089123456", 1, 1, "Luigi:1 #hidden:2 Pizza Roma:2"},
      {L"089 123456", 1, 0, "#hidden:2 Pizza Roma:2"},  // asked with separators too; no personal book
      {L"201", 1, 0, "Reception:2 Alice Archer:3"},
      {L"201", 0, 0, "Reception:2"},
      {L"01701234567", 1, 3, "Alice Archer:3"},  // a mobile number; carol's book has nothing
      {L"0891234567", 1, 1, ""},                  // a longer number is another number
      {L"", 1, 1, ""},
      {L"- /", 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.number));
    CMNamesByNumberPrimaryCollection found = facade.GetNamesByNumber(c.number, c.mode, c.user);
    std::string names;
    for (int i = 0; i < found.get_Count(); ++i) {
      CMNamesByNumberEntry e = found.get_Item(i);
      // Puts name and kind of every entry into one line, so a single comparison covers the names,
      // their kinds and their order.
      names += (names.empty() ? "" : " ") + ToUtf8(e.get_Name()) + ":" + std::to_string(e.get_Kind());
    }
    EXPECT_EQ(names, c.names);
  }
}

// Checks the lookup from a number to a single user through both overloads. A beginning such as 20
// is ambiguous and gives user 0; a group's number gives user 0 without being ambiguous.
TEST_F(MatchingTest, UserNumberMapping) {
  CMUserNumberMappingList mapping;
  // The list gets its store from the manager here, before the first lookup.
  mapping.Initialize(manager);
  struct Case {
    const wchar_t* number;
    int user;
    bool unique;
    bool ambiguous;
    const wchar_t* internal;
  };
  const Case cases[] = {
      {L"201", 1, true, false, L"201"},
      {L"20", 0, false, true, L""},
      {L"+4989123450202", 2, true, false, L"202"},
      {L"+4989123450300", 0, false, false, L""},  // the group's public number has no user
      {L"300", 0, false, false, L""},             // group numbers are not users' numbers
      {L"", 0, false, false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.number));
    std::wstring matched, internal;
    bool unique = !c.unique, ambiguous = !c.ambiguous;
    EXPECT_EQ(mapping.GetUserID(c.number, matched, internal, unique, ambiguous), c.user);
    EXPECT_EQ(unique, c.unique);
    EXPECT_EQ(ambiguous, c.ambiguous);
    EXPECT_EQ(internal, c.internal);
    CMNumberOwnerListPrimaryCollection owners;
    // The second overload returns the owners instead of the matched texts. It must agree with the
    // first on the user, and its list holds one entry when a user was found and none otherwise,
    // even for an ambiguous number.
    EXPECT_EQ(mapping.GetUserID(c.number, ambiguous, owners), c.user);
    EXPECT_EQ(owners.get_Count(), c.user ? 1 : 0);
  }
}

// Checks both directions: from a public number to the user or group behind it, and from a user to
// the pairs of internal and public number.
TEST_F(MatchingTest, PublicNumberOwnersAndUserNumberMappings) {
  // Two ways to assign a trunk number: 310 leads through an internal number, which turns out to be
  // the group Service, and the second row names user 3 directly without an internal number.
  ExecOther("INSERT INTO PortRoutedNumbers (PortID, Number, InternalNumber, UserID, Position)"
            " VALUES (2, '+4930555310', '310', NULL, 0), (2, '+4930555001', NULL, 3, 1);");
  struct Case {
    const wchar_t* number;
    // At most one of the two is set. When neither is, the id must be 0 and the name empty.
    bool user, group;
    int id;
    const wchar_t* name;
  };
  const Case cases[] = {
      {L"+4989123450202", true, false, 2, L"bob"},      // the trunk names the user
      {L"+4989123450300", false, true, 1, L"Sales"},    // the internal number is a group's
      {L"+4930555310", false, true, 2, L"Service"},
      {L"+4930555001", true, false, 3, L"carol"},
      {L"+4989123450", false, false, 0, L""},           // a beginning of owned numbers: nobody's
      {L"202", false, false, 0, L""},                   // an internal number is no public number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.number));
    bool user = !c.user, group = !c.group;
    int id = -1;
    // A leftover text, so that the cases without an owner prove that the name is cleared.
    std::wstring name = L"stale";
    facade.GetPublicNumberOwner(c.number, user, group, id, name);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(name, c.name);
  }
  // Renders each mapping as internal number, a greater-than sign and public number, in the order
  // the store returns them.
  auto mappings = [&](int userId) {
    std::vector<std::wstring> out;
    CMNumberMappingPrimaryCollection all = facade.GetUserNumberMappings(userId);
    for (int i = 0; i < all.get_Count(); ++i)
      out.push_back(all.get_Item(i).get_InternalNumber() + L">" + all.get_Item(i).get_PublicNumber());
    return out;
  };
  EXPECT_EQ(mappings(2), (std::vector<std::wstring>{L"202>+4989123450202"}));
  EXPECT_EQ(mappings(3), (std::vector<std::wstring>{L"203>+4930555001"}));  // the user's first number
  EXPECT_TRUE(mappings(4).empty());
  EXPECT_TRUE(mappings(0).empty());
}

TEST_F(MatchingTest, MembershipsAndIntrusionNumbersOfAUser) {
  // The positions run against the order of insertion: 202 has position 0 and 205 position 1, so
  // the expected text 202;205 proves that the position decides.
  ExecOther("INSERT INTO UserIntrusionNumbers (UserID, Number, Position) VALUES (1, '205', 1), (1, '202', 0);");
  CMUserPrimaryCollection users(true);
  CMUserEntry alice = facade.AddUserByUserID(users, 1, false);
  SGroups::CMGroupMemberPrimaryCollection groups = alice.get_MembershipEntryCollection();
  ASSERT_EQ(groups.get_Count(), 2);
  EXPECT_EQ(groups.get_Item(0).get_GroupID(), 1);
  EXPECT_EQ(groups.get_Item(1).get_GroupID(), 2);
  EXPECT_EQ(alice.GetIntrusionNumbers(), L"202;205");
  EXPECT_EQ(facade.AddUserByUserID(users, 5, false).get_MembershipEntryCollection().get_Count(), 0);
  EXPECT_EQ(facade.AddUserByUserID(users, 5, false).GetIntrusionNumbers(), L"");
  // An entry made by New was not read from a store, so asking for its intrusion numbers throws
  // instead of returning an empty text.
  EXPECT_THROW(CMUserEntry::New().GetIntrusionNumbers(), CMSArgumentException);
}

// Looks users up by different kinds of text. Case does not matter, as BOB finds bob, but a
// beginning does not count: bo and 0170 find nobody. A miss is an exception, not an empty entry.
TEST_F(MatchingTest, UserLookupsByEveryKind) {
  struct Case {
    int kind;
    const wchar_t* text;
    int user;  // 0: not found
  };
  const Case cases[] = {
      {1, L"BOB", 2},         {1, L"bo", 0},           {2, L"Carol", 3},   {4, L"alice", 0},
      {6, L"4712", 2},        {6, L"", 0},             {7, L"zz", 0},      {12, L"01701234567", 1},
      {12, L"0170", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    CMUserPrimaryCollection users(true);
    if (c.user) {
      EXPECT_EQ(facade.AddUserByGenericString(users, c.kind, c.text, false).get_UserID(), c.user);
      // The lookup also puts the user it found into the collection passed in.
      EXPECT_TRUE(users.ContainsObjectByPrimaryKey(c.user));
    } else {
      EXPECT_THROW(facade.AddUserByGenericString(users, c.kind, c.text, false), CMException);
    }
  }
  // Alice gets a phone address and an alias after the first loop, since the cases there expect
  // kinds 4 and 7 to find nothing.
  Admin::LoadSeed(paths, "UPDATE Users SET AutoLoginPhone = '00-0B-82-AA-BB-CC', H323Alias = 'Al' WHERE UserID = 1;",
                  "mac.sql");
  CMUserPrimaryCollection users(true);
  // Stored with hyphens in capitals, asked for without separators in small letters, and asked of
  // the local collection with colons: all three forms must mean the same phone.
  EXPECT_EQ(facade.AddUserByGenericString(users, 7, L"000b82aabbcc", false).get_UserID(), 1);
  EXPECT_TRUE(users.ContainsEntryInLocalCollectionByAutoLoginPhone(L"00:0B:82:AA:BB:CC"));
  EXPECT_EQ(facade.AddUserByGenericString(users, 4, L"al", false).get_UserID(), 1);

  // The reset returns the new login id, which must at once find user 2 and leave that user in the
  // collection.
  CMSGuid login = facade.ResetLoginID(2);
  EXPECT_EQ(facade.AddUserByLoginId(users, login, false).get_UserID(), 2);
  EXPECT_TRUE(users.ContainsEntryInLocalCollectionByLoginID(login));
  EXPECT_EQ(facade.GetAllUserNTAccounts().get_Item(L"s-1-22-1-1000").get_Item(0), 1);
}

}  // namespace
}  // namespace cdstest

namespace cdstest {
namespace {

// The first routed number that 004930 matches for the user: its id, and whether the user may call it.
std::pair<int, bool> FirstRouteTo004930(CMTarvoServerFacade& facade, int user) {
  int hits, prefixes;
  std::wstring matched;
  // Takes the first entry without looking at the count, so it depends on some record matching
  // 004930; the demo's filter 0 does so even without 0049X.
  CMMatchingRoutedNumberEntry first = facade
      .GetMatchingRoutedNumberEntries(L"004930", L"", user, 0, L"", CMSDateTime::Now(), false, hits, prefixes, matched)
      .get_Item(0);
  return std::make_pair(first.get_ItemID(), static_cast<bool>(first.get_NumberAccessGranted()));
}

// A routing script's files: the script's own in the applicable scopes, then its includes, followed
// through theirs, each name once.
TEST_F(MatchingTest, ScriptFileListFollowsIncludes) {
  SFiles::CMFilesFacade files = manager.GetFilesFacade();
  // Stores a text as a routing script in the given scope; user 0 goes with the scopes that belong
  // to no single user.
  auto put = [&](const std::wstring& name, int scope, int user, const std::string& text) {
    files.AddTarvoFile(name, scope, L"CallRoutingScripts", user, L"", std::vector<unsigned char>(text.begin(), text.end()),
                       true);
  };
  const int alice = 1, bob = 2;
  // One include is quoted and one is not, and both must be followed. The name's case differs from
  // the one asked for later, which must not matter.
  put(L"CallRouting.VBS", SFiles::User, alice, "'#include \"common.vbs\"\r\n'#include lib.vbs\r\nSub main\r\nEnd Sub\r\n");
  // Should bob's script be picked up for alice by mistake, bobonly.vbs would turn up among the
  // missing files.
  put(L"callrouting.vbs", SFiles::User, bob, "'#include \"bobonly.vbs\"\r\n");
  // Names one file that is listed already, one that leads back to the start and one that does not
  // exist. The walk must end in spite of the circle and list no name twice.
  put(L"common.vbs", SFiles::Global, 0, "'#include \"Lib.vbs\"\n'#include \"callrouting.vbs\"\n'#include \"gone.vbs\"");
  // UTF-16 with its byte-order mark: "'#include x.vbs".
  std::string utf16 = "\xFF\xFE";
  // Each character is followed by a zero byte, which together with the mark FF FE makes
  // little-endian UTF-16.
  for (char c : std::string("'#include x.vbs\r\n")) utf16 += c, utf16 += '\0';
  put(L"lib.vbs", SFiles::SystemDefault, 0, utf16);
  // The file exists, but in a scope that is not searched for scripts, so the include in lib.vbs
  // must be reported as missing.
  put(L"x.vbs", SFiles::Reserved1, 0, "' never a script scope");

  CMSStringList missing;
  SFiles::CMFileListPrimaryCollection list = files.GetScriptFileList(L"callrouting.vbs", alice, true, missing);
  std::vector<std::wstring> seen;
  for (int i = 0; i < list.get_Count(); ++i) {
    SFiles::CMFileListEntry e = list.get_Item(i);
    seen.push_back(e.get_Name() + L"/" + std::to_wstring(e.get_Scope()));
  }
  // The demo's system default script comes after alice's own; bob's is not hers.
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"CallRouting.VBS/1", L"callrouting.vbs/128", L"common.vbs/64",
                                             L"lib.vbs/128"}));
  // The order follows the walk: common.vbs is included before lib.vbs, so its gone.vbs is reported
  // before x.vbs.
  EXPECT_EQ(missing.Items(), (std::vector<std::wstring>{L"gone.vbs", L"x.vbs"}));

  CMSStringList none;
  EXPECT_EQ(files.GetScriptFileList(L"nothing.vbs", alice, true, none).get_Count(), 0);
  // When no scope has the script itself, its own name is the missing one.
  EXPECT_EQ(none.Items(), std::vector<std::wstring>{L"nothing.vbs"});
}

// The script file list, the routing records and a caller's permission are kept between calls while
// the store stays as it was: a change by this connection or by another one reaches the next read.
TEST_F(MatchingTest, KeptReadsSeeTheNextChange) {
  const int alice = 1;
  // A second manager on the same database plays the other connection.
  CMLibManager other = Manager();
  SFiles::CMFilesFacade mine = manager.GetFilesFacade(), theirs = other.GetFilesFacade();
  // Writes the same script again each time with a different include. None of the included files
  // exists, so the list of missing names reveals which version of the script was read.
  auto put = [&](SFiles::CMFilesFacade& files, const std::string& include) {
    const std::string text = "'#include \"" + include + "\"\r\n";
    files.AddTarvoFile(L"callrouting.vbs", SFiles::User, L"CallRoutingScripts", alice, L"",
                       std::vector<unsigned char>(text.begin(), text.end()), true);
  };
  auto missing = [&] {
    CMSStringList names;
    mine.GetScriptFileList(L"callrouting.vbs", alice, true, names);
    return names.Items();
  };
  auto route = [&] { return FirstRouteTo004930(facade, alice); };

  put(mine, "a.vbs");
  EXPECT_EQ(missing(), std::vector<std::wstring>{L"a.vbs"});
  // Asked twice without a change between, so the second answer may come from what was kept and
  // must be the same.
  EXPECT_EQ(missing(), std::vector<std::wstring>{L"a.vbs"});
  put(mine, "b.vbs");
  EXPECT_EQ(missing(), std::vector<std::wstring>{L"b.vbs"});
  put(theirs, "c.vbs");
  EXPECT_EQ(missing(), std::vector<std::wstring>{L"c.vbs"});
  // Users without a script of their own get the system's, until they have one; the others still do.
  const int bob = 2, carol = 3;
  // The scope of the first file tells whose script applies: the user's own comes before the system
  // default.
  auto firstScope = [&](int user) {
    CMSStringList names;
    return mine.GetScriptFileList(L"callrouting.vbs", user, true, names).get_Item(0).get_Scope();
  };
  EXPECT_EQ(firstScope(bob), SFiles::SystemDefault);
  const std::string own = "' bob's\r\n";
  theirs.AddTarvoFile(L"callrouting.vbs", SFiles::User, L"CallRoutingScripts", bob, L"",
                      std::vector<unsigned char>(own.begin(), own.end()), true);
  EXPECT_EQ(firstScope(bob), SFiles::User);
  // Bob's new script must not change what is kept for a user who still has none.
  EXPECT_EQ(firstScope(carol), SFiles::SystemDefault);

  // Permission 2 is just what the 0049X record asks for, so the route is granted; with 0 further
  // down the same route is still returned but refused.
  ExecOther("UPDATE Users SET CallPermission = 2 WHERE UserID = 1");
  EXPECT_EQ(route(), std::make_pair(2, true));
  EXPECT_EQ(route(), std::make_pair(2, true));
  // Changes the routing record and not the user, so the id must move from 2 to 3 while the
  // permission stays granted.
  ExecOther("UPDATE RoutingRecords SET TrunkGroupID = 3 WHERE NumberFilter = '0049X'");
  EXPECT_EQ(route(), std::make_pair(3, true));
  ExecOther("UPDATE Users SET CallPermission = 0 WHERE UserID = 1");
  EXPECT_EQ(route(), std::make_pair(3, false));
}

// The last call id is written once a second while calls start. Such a write of a global
// configuration item keeps the reads kept by generation; a write of what they read, by this
// connection or another one, still reaches the next read.
TEST_F(MatchingTest, AGlobalItemWriteKeepsTheKeptReads) {
  if (OnPostgres()) GTEST_SKIP() << "nothing is kept on PostgreSQL";
  const int alice = 1;
  ExecOther("UPDATE Users SET CallPermission = 2 WHERE UserID = 1");
  // Opened directly and not through a manager, because the test looks into the store's own kept
  // reads.
  auto store = Detail::Store::Open(paths.database, paths.key, Detail::Store::Mode::OpenExisting, 5000);
  auto data = std::make_shared<Detail::FacadeData>();
  data->store = store;
  CMTarvoServerFacade server(data);
  // Shares the facade's data and so the same store object: the writes below go through the very
  // connection whose kept reads are examined.
  CMGlobalConfigItems items(data);
  auto route = [&] { return FirstRouteTo004930(server, alice); };
  auto kept = [&] {
    // Read once, so both lookups ask about the same generation. The routing rows are kept under
    // key 0, the permissions under the user's id.
    const uint64_t generation = store->Generation();
    return store->routingRows.Find(generation, 0).has_value() && store->callPermissions.Find(generation, alice).has_value();
  };

  // This first route fills both kept reads; without it the next check would find nothing.
  EXPECT_EQ(route(), std::make_pair(2, true));
  EXPECT_TRUE(kept());
  items.WriteGlobalConfigItem(L"CDR", L"LastCallId", L"Server", L"1000");  // a new row
  items.WriteGlobalConfigItem(L"CDR", L"LastCallId", L"Server", L"2000");  // the row updated
  items.WriteGlobalConfigItem(L"GlobalConfig", L"PublicServerIPAddress", L"Server", L"192.0.2.1");  // logged as a change
  EXPECT_TRUE(kept()) << "a global item's write dropped the kept reads";
  EXPECT_EQ(route(), std::make_pair(2, true));

  {
    // A direct statement on the store is made under its mutex; the block gives the lock back
    // before the next calls use the store.
    std::lock_guard<Detail::StoreMutex> lock(store->mu);
    store->Exec("UPDATE Users SET CallPermission = 0 WHERE UserID = 1");
  }
  // Asked before the next route, which would fill the kept reads again.
  EXPECT_FALSE(kept());
  EXPECT_EQ(route(), std::make_pair(2, false));
  // An item write by this connection comes right before a change by another one. Keeping the reads
  // across the first must not hide the second.
  items.WriteGlobalConfigItem(L"CDR", L"LastCallId", L"Server", L"3000");
  ExecOther("UPDATE RoutingRecords SET TrunkGroupID = 3 WHERE NumberFilter = '0049X'");
  EXPECT_EQ(route(), std::make_pair(3, false));
  EXPECT_EQ(items.ReadGlobalConfigItem(L"CDR", L"LastCallId", L"Server", L""), L"3000");
  store->Close();
}

}  // namespace
}  // namespace cdstest
