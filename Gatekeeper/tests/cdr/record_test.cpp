// The call detail record: call ids, numbers, entities, digit hiding, copies and states.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "CdrFixture.h"

namespace cdrtest {
namespace {

// GoogleTest must know an environment before RUN_ALL_TESTS starts and deletes it itself
// afterwards. Initialising a variable at namespace scope makes the call early enough, and nothing
// here may free the pointer.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new gktest::GkEnvironment);

using VkTCL::EntityTypes::Client;
using VkTCL::EntityTypes::Trunk;

class RecordTest : public CdrTest {};

// The rule for a requested id: 0 or a value above the last id handed out takes the next one, and a
// lower or equal value is kept. Traced: 0 gives 1; 50 is above 1, so it gives 2; 1 is not above 2,
// so it stays 1 and two records now share an id.
TEST_F(RecordTest, CallIdsKeepOnlyIdsAlreadyGivenOut) {
  StartManager();
  SCDR* first = NewCdr();
  EXPECT_EQ(first->GetCallId(), 1u) << "0 takes the next id";
  SCDR* second = NewCdr(Client, 1, 50);
  EXPECT_EQ(second->GetCallId(), 2u) << "above the last id: the next one";
  SCDR* third = NewCdr(Client, 1, 1);
  EXPECT_EQ(third->GetCallId(), 1u) << "an id given out stays";
  // The 7 asked for is dropped, because ids are handed out by a manager and this record has none.
  SCDR plain(nullptr, 7, nullptr);
  EXPECT_EQ(plain.GetCallId(), 0u) << "no manager, no id";
}

TEST_F(RecordTest, NumbersAreCleanedAndTheConferenceShown) {
  StartManager();
  SCDR* cdr = NewCdr();
  // A destination number loses its spaces, brackets and hyphens and ends at the x, so the 56
  // behind it is gone. The called number below gets the same input but is cleaned only when it
  // holds no letter.
  cdr->SetDestNumber(L"0 (30) 12-34x56");
  cdr->SetCalledNumber(L"0 (30) 12-34x56");
  EXPECT_EQ(cdr->GetDestNumber(false), L"0301234");
  EXPECT_EQ(cdr->GetCalledNumber(false), L"0 (30) 12-34x56") << "letters keep a number as it is, x included";
  cdr->SetCalledNumber(L"0 (30) 12-34");
  EXPECT_EQ(cdr->GetCalledNumber(false), L"0301234");
  // The argument of the getter picks the form: true gives the text for display, false the stored
  // marker, which is what code comparing numbers has to use.
  cdr->SetCalledNumber(CDRConferenceNumber);
  EXPECT_EQ(cdr->GetCalledNumber(true), L"Conference");
  EXPECT_EQ(cdr->GetCalledNumber(false), L"#conference#");
}

TEST_F(RecordTest, EntitiesAndCreator) {
  StartManager();
  SCDR* cdr = NewCdr(Client, 5);
  // Starting at -1 tells an output left alone from one set to 0. With nothing set, the destination
  // getter returns false and writes nothing, while the called getter returns true and writes 0 for
  // both.
  int32_t id = -1, type = -1;
  EXPECT_EQ(cdr->GetCreatorId(), 5);
  EXPECT_EQ(cdr->GetInitialOrigId(), 5);
  EXPECT_FALSE(cdr->GetDestIdAndEntityType(id, type));
  EXPECT_EQ(id, -1) << "untouched";
  EXPECT_TRUE(cdr->GetCalledIdAndEntityType(id, type));
  EXPECT_EQ(id, 0);
  EXPECT_EQ(type, 0);
  // Id 0 is refused for the origination and the creator alike, and a refused call must leave the
  // old pair in place, which the reads after it check.
  EXPECT_FALSE(cdr->SetOrigIdAndEntityType(0, Trunk));
  EXPECT_FALSE(cdr->SetCreatorId(0));
  ASSERT_TRUE(cdr->GetOrigIdAndEntityType(id, type));
  EXPECT_EQ(id, 5);
  EXPECT_EQ(type, Client);
  EXPECT_TRUE(cdr->SetOrigIdAndEntityType(9, Trunk));
  EXPECT_EQ(cdr->GetCreatorId(), 5) << "the creator stays";
  // Changing the origination also moves the record in the manager's tables: the entry under client
  // 5 goes and one under trunk 9 appears. The first argument selects the table, true for trunks.
  EXPECT_EQ(manager->EntityEntries(false, 5), 0u);
  EXPECT_EQ(manager->EntityEntries(true, 9), 1u);
  EXPECT_FALSE(cdr->SetDestEntityFromDevice(nullptr));
}

TEST_F(RecordTest, DestinationFromATrunkDeviceNamesTheTrunk) {
  ExecOther("UPDATE Port SET PortBundleType = 32, SIPAuthMode = 0 WHERE PortID = 1;");
  StartManager();
  SCDR* cdr = NewCdr(Client, 1);
  gktest::SDeviceImpl* device = Register(VkTCL::DeviceType::SIPClient, "10.0.0.9");
  ASSERT_NE(device, nullptr);
  // A device that is registered but has nobody logged in names no party, so the call fails. After
  // RegisterSIP has logged the trunk in, the same call succeeds and takes over the trunk's id and
  // type.
  EXPECT_FALSE(cdr->SetDestEntityFromDevice(device)) << "no entity logged in";
  int type = 0, id = 0;
  ASSERT_EQ(device->RegisterSIP(L"tarvo-trunk", type, id), 0) << Trace();
  ASSERT_EQ(type, Trunk);
  ASSERT_TRUE(cdr->SetDestEntityFromDevice(device));
  int32_t destId = 0, destType = 0;
  ASSERT_TRUE(cdr->GetDestIdAndEntityType(destId, destType));
  EXPECT_EQ(destId, id);
  // Checked first because two empty names would also pass the comparison that follows.
  EXPECT_FALSE(cdr->GetDestDevice().empty());
  EXPECT_EQ(cdr->GetDestDevice(), cache->GetTrunkNameByID(id, false));
  EXPECT_EQ(manager->EntityEntries(true, id), 1u);
}

// One row of the table below. A destType of 0 means that no destination is set, and origination
// says which side's number is shown: true for the calling side, false for the called one.
struct HideCase {
  int count;
  const wchar_t* number;
  int origType;
  int destType;
  const wchar_t* prefix;
  bool origination;
  const wchar_t* shown;
};

// Digits are hidden only for an external side: a trunk, or a called side reached with a public
// access prefix. A positive count replaces that many characters at the end, so 3 turns 0301234567
// into 0301234xxx. A number no longer than the count becomes exactly count x's, so 10 turns "1"
// into ten of them. With -1 any number becomes xxx but an empty one stays empty, whereas 3 shows
// xxx even for an empty one. The text Conference is left as it is.
TEST_F(RecordTest, HideDigitsTable) {
  StartManager();
  const HideCase cases[] = {
      {3, L"0301234567", Trunk, 0, L"", true, L"0301234xxx"},
      {3, L"12", Trunk, 0, L"", true, L"xxx"},
      {3, L"123", Trunk, 0, L"", true, L"xxx"},
      {3, L"", Trunk, 0, L"", true, L"xxx"},
      {-1, L"0301234567", Trunk, 0, L"", true, L"xxx"},
      {-1, L"", Trunk, 0, L"", true, L""},
      {0, L"0301234567", Trunk, 0, L"", true, L"0301234567"},
      {3, L"0301234567", Client, Trunk, L"", true, L"0301234567"},
      {3, L"0301234567", Client, Trunk, L"", false, L"0301234xxx"},
      {3, L"0301234567", Client, Client, L"", false, L"0301234567"},
      {3, L"0301234567", Client, Client, L"0", false, L"0301234xxx"},
      {3, L"Conference", Trunk, Trunk, L"", false, L"Conference"},
      {10, L"0301234567", Trunk, 0, L"", true, L"xxxxxxxxxx"},
      {10, L"1", Trunk, 0, L"", true, L"xxxxxxxxxx"},
  };
  // Each row gets a new record, so that no destination or prefix from an earlier row remains. The
  // count belongs to the class and not to the record, so it is set again for each row too.
  for (const HideCase& c : cases) {
    SCDR* cdr = NewCdr(c.origType, 1);
    if (c.destType) {
      ASSERT_TRUE(cdr->SetDestIdAndEntityType(2, c.destType));
    }
    cdr->SetPublicAccessPrefix(c.prefix);
    ASSERT_EQ(manager->SetDigitsToHide(c.count), 0);
    EXPECT_EQ(cdr->HideDigits(c.number, c.origination), c.shown)
        << c.count << " '" << Tools::ToNarrowString(c.number) << "' orig " << c.origType << " dest " << c.destType;
  }
  // Runs over the boundary at the count: lengths 0 to 3 all give three characters, and from 4 on
  // the length is unchanged, with just the last three replaced.
  for (size_t length = 0; length <= 10; ++length) {
    SCDR* cdr = NewCdr(Trunk, 1);
    ASSERT_EQ(manager->SetDigitsToHide(3), 0);
    const std::wstring number(length, L'7');
    const std::wstring shown = cdr->HideDigits(number, true);
    EXPECT_EQ(shown.size(), std::max<size_t>(length, 3));
    EXPECT_EQ(shown.substr(shown.size() - 3), L"xxx");
  }
  SCDR* internal = NewCdr(Client, 1);
  EXPECT_FALSE(internal->MustHideDigits(true));
  EXPECT_FALSE(internal->MustHideDigits(false));
  internal->SetPublicAccessPrefix(L"0");
  EXPECT_TRUE(internal->MustHideDigits(false)) << "a public access prefix makes the called side external";
  // -1 is the lowest count accepted. A refused value returns 2 and leaves the 3 from the loop
  // above in force.
  EXPECT_EQ(manager->SetDigitsToHide(-2), 2);
  EXPECT_EQ(SCDR::GetDigitsToHide(), 3) << "kept";
  EXPECT_EQ(manager->SetDigitsToHide(-1), 0);
}

TEST_F(RecordTest, CopyHasEveryFieldAndNoReferences) {
  StartManager();
  // Only the address of this variable matters: it serves as the connection pointer, which the copy
  // must carry over unchanged.
  int owner = 0;
  SCDR* cdr = nullptr;
  // Created through the manager directly, because the test has to pass its own connection pointer.
  // The reference and the place in the records list are therefore added by hand.
  ASSERT_EQ(manager->CreateCDR(Trunk, 3, &cdr, 0, &owner), 0);
  VK_INCREF(cdr);
  records.push_back(cdr);
  cdr->SetStartTime(At(1000));
  cdr->SetDeliveredTime(At(1001));
  // Setting and then resetting leaves a time whose flag is off. The copy must take over both
  // parts, not just the times that are valid.
  cdr->ResetDeliveredTime();
  cdr->SetOrigName(L"J\u00fcrgen");
  cdr->SetCosts(1.25);
  cdr->SetCurrency(L"EUR");
  cdr->SetProjectNumber(L"4711");
  cdr->SetTransferredByName(L"Operator");
  cdr->SetTransferredToCallId(9);
  cdr->SetState(CDRStateOnHold);
  SCDR copy(*cdr);
  // References belong to the object and not to its contents. A copy that took over the source's
  // count would claim holders it does not have.
  EXPECT_EQ(copy.GetRefCount(), 0);
  EXPECT_EQ(copy.GetManager(), manager);
  EXPECT_EQ(copy.GetConnection(), &owner);
  EXPECT_EQ(copy.GetCallId(), cdr->GetCallId());
  EXPECT_TRUE(copy.HasStartTime());
  EXPECT_FALSE(copy.HasDeliveredTime());
  EXPECT_EQ(copy.GetDeliveredTime(), At(1001)) << "the time stays behind its flag";
  EXPECT_EQ(copy.GetOrigName(), L"J\u00fcrgen");
  EXPECT_EQ(copy.GetCosts(), 1.25);
  EXPECT_EQ(copy.GetCurrency(), L"EUR");
  EXPECT_EQ(copy.GetProjectNumber(), L"4711");
  EXPECT_EQ(copy.GetTransferredByName(), L"Operator");
  // Changing the source after the copy shows that the two share no text; with a shared one the
  // copy would now be empty as well.
  cdr->SetProjectNumber(L"");
  EXPECT_EQ(copy.GetProjectNumber(), L"4711") << "the copy has texts of its own";
  // Assigning an empty record first and the full one again afterwards covers both directions:
  // optional texts have to be removed, then created anew.
  SCDR plain(nullptr, 0, nullptr);
  copy.Assign(plain);
  EXPECT_EQ(copy.GetCurrency(), L"") << "assigning a record without those texts clears them";
  EXPECT_EQ(copy.GetTransferredByName(), L"");
  copy.Assign(*cdr);
  EXPECT_EQ(copy.GetTransferredToCallId(), 9u);
  EXPECT_EQ(copy.GetState(), CDRStateOnHold);
  EXPECT_EQ(copy.GetDisconnectReason(), CDRNoDisconnectReason);
  // Comparing the printed forms also covers printed fields that have no check of their own above.
  std::ostringstream a, b;
  a << *cdr;
  b << copy;
  EXPECT_EQ(a.str(), b.str());
}

TEST_F(RecordTest, AssignReadsTheSourceUnderItsLock) {
  StartManager();
  SCDR* source = NewCdr();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The two names differ in length and letter, so a copy taken halfway through a change would
    // match neither of them.
    for (int i = 0; !stop.load(); ++i) source->SetOrigName(i % 2 ? std::wstring(300, L'a') : std::wstring(5, L'b'));
  });
  SCDR target(nullptr, 0, nullptr);
  for (int i = 0; i < 2000; ++i) {
    target.Assign(*source);
    const std::wstring name = target.GetOrigName();
    // An empty name is allowed because the first copies may be made before the writer has set any
    // name.
    ASSERT_TRUE(name.empty() || name == std::wstring(300, L'a') || name == std::wstring(5, L'b'));
  }
  // The writer loops until this flag is set, so it must come before the join, which would
  // otherwise never return.
  stop = true;
  writer.join();
}

// Two records assigned to each other in two threads at once: each takes both locks together.
TEST_F(RecordTest, TwoRecordsAssignedToEachOtherAtOnceDoNotDeadlock) {
  StartManager();
  // On the heap and never freed when the test fails: deadlocked threads would still hold them.
  auto* a = new SCDR(nullptr, 0, nullptr);
  auto* b = new SCDR(nullptr, 0, nullptr);
  a->SetOrigName(L"a");
  b->SetOrigName(L"b");
  auto* done = new std::atomic<int>{0};
  auto* ready = new std::atomic<int>{0};
  // Both start together and assign for a second: plenty of chances for each to hold its own lock.
  auto assign = [=](SCDR* target, const SCDR* source) {
    // Each thread counts itself and then spins until both are there, so neither runs its
    // assignments before the other has started.
    ++*ready;
    while (ready->load() < 2) std::this_thread::yield();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) target->Assign(*source);
    ++*done;
  };
  std::thread one(assign, a, b);
  std::thread two(assign, b, a);
  // Polls every 10 ms for up to 1000 rounds, about ten seconds, against one second of work in each
  // thread. A plain join would hang the test run on a deadlock instead of reporting it.
  for (int waited = 0; done->load() < 2 && waited < 10000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done->load() < 2) {
    one.detach();
    two.detach();
    ADD_FAILURE() << "the two assignments deadlocked";
    std::_Exit(1);  // the threads hold the locks for ever; the process cannot end on its own
  }
  one.join();
  two.join();
  // The first assignment to finish makes both names equal, and every later one copies that same
  // name. They could differ only if an assignment were not carried out as one step under both
  // locks.
  EXPECT_EQ(a->GetOrigName(), b->GetOrigName());
  delete a;
  delete b;
  delete done;
  delete ready;
}

// Values without a text of their own, negative ones included, must print "unknown".
TEST_F(RecordTest, StateTexts) {
  const std::pair<int, const char*> cases[] = {{0, "new"}, {1, "alerting"}, {2, "connected"}, {3, "disconnected"},
                                               {4, "committed"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& [state, text] : cases) {
    std::ostringstream out;
    PrintCDRState(out, state);
    EXPECT_EQ(out.str(), text) << state;
  }
}

}  // namespace
}  // namespace cdrtest
