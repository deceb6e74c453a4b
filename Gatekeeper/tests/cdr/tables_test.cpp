// The manager's tables: create, commit, delete and cancel, the per-entity entries, the snapshot of
// active calls and the active-call counters.
#include "CdrFixture.h"

namespace cdrtest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new gktest::GkEnvironment);

using VkTCL::EntityTypes::Client;
using VkTCL::EntityTypes::Trunk;

class TablesTest : public CdrTest {
protected:
  // The order is connected internal calls, connected calls with a trunk party, then the highest
  // value each of these two has reached.
  std::array<uint32_t, 4> Counters() {
    std::array<uint32_t, 4> c{};
    EXPECT_EQ(manager->GetActCallCounters(c[0], c[1], c[2], c[3]), 0);
    return c;
  }
};

TEST_F(TablesTest, CreateRefusesBadArguments) {
  StartManager();
  SCDR* cdr = nullptr;
  // The codes tell the two refusals apart: 1 for an entity id of 0, 2 for a missing output
  // pointer. Neither may leave a record in the active table.
  EXPECT_EQ(manager->CreateCDR(Client, 0, &cdr, 0, nullptr), 1);
  EXPECT_EQ(cdr, nullptr);
  EXPECT_EQ(manager->CreateCDR(Client, 1, nullptr, 0, nullptr), 2);
  EXPECT_EQ(manager->ActiveCount(), 0u);
  // These four operations share one signature, so a loop over member pointers can check that each
  // answers a null record with 2. CommitCDR takes a second argument and is checked separately.
  for (int (SCDRManagerImpl::*op)(SCDR*) : {&SCDRManagerImpl::DeleteCDR, &SCDRManagerImpl::IsCDRInactive,
                                            &SCDRManagerImpl::ChgCDROrigDivrt, &SCDRManagerImpl::CDRIsDiversion})
    EXPECT_EQ((manager->*op)(nullptr), 2);
  EXPECT_EQ(manager->CommitCDR(nullptr, false), 2);
}

TEST_F(TablesTest, RecordsLeaveEveryTableAndReferencesBalance) {
  StartWithFile();
  SCDR* cdr = NewCdr(Client, 5);
  // Both sides are now client 5, yet the record is entered under that id once. An entry may
  // therefore go only when neither side uses the id any more, which the next step tests by moving
  // the origination to 7.
  ASSERT_TRUE(cdr->SetDestIdAndEntityType(5, Client));
  EXPECT_EQ(manager->EntityEntries(false, 5), 1u) << "one entry stands for both sides";
  ASSERT_TRUE(cdr->SetOrigIdAndEntityType(7, Client));
  EXPECT_EQ(manager->EntityEntries(false, 5), 1u) << "the destination keeps its entry";
  EXPECT_EQ(manager->EntityEntries(false, 7), 1u);
  EXPECT_EQ(manager->ChgCDROrigEID(cdr, 7, Client), 0);
  EXPECT_EQ(manager->EntityEntries(false, 7), 1u) << "the same pair changes nothing";
  EXPECT_EQ(cdr->GetRefCount(), 4) << "hub, active table, two entries";
  EXPECT_EQ(manager->IsCDRInactive(cdr), 0);
  // DeleteCDR takes the record out of the active and entity tables even when it returns 2; the
  // code only says that there was no retained record to release. The references fall from 4 to 1
  // here.
  EXPECT_EQ(manager->DeleteCDR(cdr), 2) << "never retained";
  EXPECT_EQ(manager->IsCDRInactive(cdr), 1);
  EXPECT_EQ(manager->EntityEntries(false, 5) + manager->EntityEntries(false, 7), 0u);
  EXPECT_EQ(cdr->GetRefCount(), 1) << "only the hub's";
  // A second delete finds no entries and must drop no further reference, or the hub's own would be
  // lost.
  EXPECT_EQ(manager->DeleteCDR(cdr), 2);
  EXPECT_EQ(cdr->GetRefCount(), 1);
}

TEST_F(TablesTest, SpecialOriginationIsNeitherWrittenNorListed) {
  StartWithFile();
  SCDR* special = NewCdr();
  // An origination number beginning with ## marks the record as special: the snapshot leaves it
  // out, and the commit writes nothing.
  special->SetOrigNumber(L"##12");
  SCDR* normal = NewCdr();
  SCDRSnapshot snapshot;
  EXPECT_EQ(manager->GetActiveCDRs(snapshot), 0);
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot.begin()->first, normal->GetCallId());
  // Discarding still ends the record. It leaves the active table like any other, so a call of this
  // kind does not stay listed as active.
  EXPECT_EQ(manager->CommitCDR(special, false), 2);
  EXPECT_FALSE(std::filesystem::exists(File("calls0.txt")));
  EXPECT_NE(Trace().find("() discard CDR due to special origination address"), std::string::npos);
  EXPECT_EQ(manager->IsCDRInactive(special), 1);
}

TEST_F(TablesTest, SnapshotKeepsOneCopyPerIdAndSumsCostsAlongATransfer) {
  StartManager();
  SCDR* first = NewCdr(Client, 1, 0);
  // Asking for an id already handed out keeps it, so this makes a second active record with the id
  // of the first.
  SCDR* twin = NewCdr(Client, 1, first->GetCallId());
  twin->SetOrigName(L"twin");
  SCDR* second = NewCdr(Client, 2);
  SCDR* third = NewCdr(Client, 3);
  SCDR* other = NewCdr(Client, 4);
  // Both records with the shared id carry the same cost and target. If the snapshot counted each
  // of them, the second call would come to 4.0 instead of 3.0.
  for (SCDR* cdr : {first, twin}) {
    cdr->SetCosts(1.0);
    cdr->SetTransferredToCallId(second->GetCallId());
    cdr->SetState(CDRStateTransferred);
  }
  // The sums run along the chain: 1 from the first call plus 2 gives 3 here, and 3 plus 4 gives 7
  // for the third. The first call has no currency and is still added, while a differing currency
  // keeps a cost out.
  second->SetCosts(2.0);
  second->SetCurrency(L"EUR");
  second->SetTransferredToCallId(third->GetCallId());
  third->SetCosts(4.0);
  third->SetCurrency(L"EUR");
  other->SetCosts(8.0);
  other->SetCurrency(L"USD");
  // A target id alone does not make a call transferred; the state has to say so as well. This call
  // and the second one therefore stay in the snapshot, which makes three with the third.
  other->SetTransferredToCallId(third->GetCallId());

  SCDRSnapshot snapshot;
  ASSERT_EQ(manager->GetActiveCDRs(snapshot), 0);
  EXPECT_EQ(snapshot.count(first->GetCallId()), 0u) << "transferred away";
  ASSERT_EQ(snapshot.count(third->GetCallId()), 1u);
  EXPECT_DOUBLE_EQ(snapshot.at(third->GetCallId()).GetCosts(), 7.0) << "1 + 2 + 4; the USD call not";
  EXPECT_DOUBLE_EQ(snapshot.at(second->GetCallId()).GetCosts(), 3.0);
  EXPECT_EQ(snapshot.count(other->GetCallId()), 1u) << "transferred, but not in that state";
  EXPECT_EQ(third->GetCosts(), 4.0) << "the records themselves are untouched";
  EXPECT_EQ(snapshot.size(), 3u);
}

TEST_F(TablesTest, CountersFollowStatesAndKeepTheirMaxima) {
  StartWithFile();
  SCDR* internal = NewCdr(Client, 1);
  ASSERT_TRUE(internal->SetDestIdAndEntityType(2, Client));
  SCDR* external = NewCdr(Client, 3);
  ASSERT_TRUE(external->SetDestIdAndEntityType(1, Trunk));
  // Has no destination at all; its trunk origination is enough to count it as a call with a trunk
  // party.
  SCDR* held = NewCdr(Trunk, 1);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 4>{0, 0, 0, 0})) << "setup and alerting do not count";
  internal->SetState(CDRStateConnected);
  external->SetState(CDRStateConnected);
  held->SetState(CDRStateConnected);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 4>{1, 2, 1, 2}));
  // The global performance object shows them: all connected calls, with a trunk party, internal.
  ASSERT_NE(GlobalPerfCounter(1), nullptr);
  EXPECT_EQ(GlobalPerfCounter(1)->load(), 3u);
  EXPECT_EQ(GlobalPerfCounter(2)->load(), 2u);
  EXPECT_EQ(GlobalPerfCounter(3)->load(), 1u);
  // The number of calls started has already grown with the records above, so only the difference
  // is checked. Taking an id is what counts as a start, even when no record follows.
  const uint32_t started = GlobalPerfCounter(4)->load();
  manager->NextCallId();
  EXPECT_EQ(GlobalPerfCounter(4)->load(), started + 1) << "calls started";
  held->SetState(CDRStateOnHold);
  external->SetState(CDRStateTransferred);
  // Counts again from the records' present states. The result must equal the running counters, so
  // both ways have to treat held and transferred calls as connected.
  manager->RecalcActCallC();
  EXPECT_EQ(Counters(), (std::array<uint32_t, 4>{1, 2, 1, 2})) << "held and transferred calls still count";
  manager->CommitCDR(held, false);
  manager->CommitCDR(internal, false);
  // Ending one call of each kind takes internal from 1 to 0 and trunk from 2 to 1, while the
  // maxima stay at 1 and 2.
  EXPECT_EQ(Counters(), (std::array<uint32_t, 4>{0, 1, 1, 2}));
  // Goes on hold without ever being connected, so it was never added and its commit must subtract
  // nothing. The internal counter is already 0 and would wrap round, being unsigned.
  SCDR* neverConnected = NewCdr(Client, 9);
  neverConnected->SetState(CDRStateOnHold);
  manager->CommitCDR(neverConnected, false);
  manager->CommitCDR(external, false);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 4>{0, 0, 1, 2})) << "no count below zero";
}

TEST_F(TablesTest, AConnectedCallCountsOnceAndItsEndTakesBackWhatItsConnectAdded) {
  StartWithFile();
  SCDR* call = NewCdr(Client, 1);
  ASSERT_TRUE(call->SetDestIdAndEntityType(2, Client));
  SCDR* other = NewCdr(Client, 3);
  ASSERT_TRUE(other->SetDestIdAndEntityType(4, Client));
  // Only the first connect adds to the counter. Were the one after hold to add again, three calls
  // would be shown for two.
  call->SetState(CDRStateConnected);
  call->SetState(CDRStateOnHold);
  call->SetState(CDRStateConnected);
  other->SetState(CDRStateConnected);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 4>{2, 0, 2, 0})) << "connected again after hold: still one call";
  // Forwarded to a trunk after it was counted as internal: its end leaves no phantom call behind.
  ASSERT_TRUE(call->SetDestIdAndEntityType(1, Trunk));
  // The end is booked under the kind the call was counted as, not the kind it has now: internal
  // falls from 2 to 1 and trunk stays 0. Going by the present destination would leave internal at
  // 2 for good.
  manager->CommitCDR(call, false);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 4>{1, 0, 2, 0}));
  manager->CommitCDR(other, false);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 4>{0, 0, 2, 0}));
}

TEST_F(TablesTest, CancelRecordsCanceledCallsAndRetainsThem) {
  StartWithFile();
  SCDR* open = NewCdr();
  SCDR* reasoned = NewCdr();
  // A reason set before the cancel must survive it. Only a record without one gets 26, which the
  // file shows as CallCanceled.
  reasoned->SetDisconnectReason(2);
  // An id with no active record gives 1 and changes nothing.
  EXPECT_EQ(manager->CancelCDR(999), 1);
  EXPECT_EQ(manager->CancelCDR(open->GetCallId()), 0);
  EXPECT_EQ(manager->CancelCDR(reasoned->GetCallId()), 0);
  EXPECT_EQ(open->GetDisconnectReason(), 26u);
  EXPECT_EQ(reasoned->GetDisconnectReason(), 2u);
  const std::string text = ReadAll(File("calls0.txt"));
  EXPECT_NE(text.find("\"CallCanceled\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Busy\"\r\n"), std::string::npos);
  // Cancelling commits the record and keeps it in the retained table, so a holder can still use it
  // until DeleteCDR releases it. That call then returns 0 and drops the table's reference, leaving
  // one.
  EXPECT_EQ(manager->RetainedCount(), 2u);
  EXPECT_EQ(manager->IsCDRInactive(open), 1);
  EXPECT_EQ(manager->DeleteCDR(open), 0) << "a retained record is released";
  EXPECT_EQ(manager->RetainedCount(), 1u);
  EXPECT_EQ(open->GetRefCount(), 1);
}

TEST_F(TablesTest, CleanupCommitsTheUsersRecords) {
  StartWithFile();
  SCDR* caller = NewCdr(Client, 7);
  SCDR* called = NewCdr(Client, 8);
  ASSERT_TRUE(called->SetDestIdAndEntityType(7, Client));
  SCDR* unrelated = NewCdr(Client, 9);
  SCDR* trunk = NewCdr(Trunk, 7);
  // Finds the user on either side of a call, as caller in one record and as destination in the
  // other. Trunk ids are numbered apart from client ids, so the trunk record with the same 7 has
  // to stay active.
  EXPECT_EQ(manager->CleanupCDRfId(7), 0);
  EXPECT_NE(Trace().find("(7) found 2 CDRs to delete"), std::string::npos);
  EXPECT_EQ(manager->IsCDRInactive(caller), 1);
  EXPECT_EQ(manager->IsCDRInactive(called), 1);
  EXPECT_EQ(manager->IsCDRInactive(unrelated), 0);
  EXPECT_EQ(manager->IsCDRInactive(trunk), 0) << "trunks are not searched";
  EXPECT_EQ(manager->RetainedCount(), 2u);
}

TEST_F(TablesTest, DiversionAndTransferRemoveEntries) {
  StartManager();
  SCDR* cdr = NewCdr(Client, 1);
  // Diverting takes away the destination's entry, so without a destination there is nothing to
  // remove and the answer is 1.
  EXPECT_EQ(manager->ChgCDROrigDivrt(cdr), 1) << "no destination yet";
  ASSERT_TRUE(cdr->SetDestIdAndEntityType(2, Trunk));
  EXPECT_EQ(manager->ChgCDROrigDivrt(cdr), 0);
  EXPECT_EQ(manager->EntityEntries(true, 2), 0u);
  // The second argument is the id of the party leaving the call: 0 is refused with 2, an id that
  // is no party gives 1, and client 1, the origination, gives 0 and loses its entry.
  EXPECT_EQ(manager->CDRTransferred(cdr, 0), 2);
  EXPECT_EQ(manager->CDRTransferred(cdr, 5), 1);
  EXPECT_EQ(manager->CDRTransferred(cdr, 1), 0);
  EXPECT_EQ(manager->EntityEntries(false, 1), 0u);
  int32_t id = 0, type = 0;
  // Only the table entry is gone. The record still names its origination, so a later write can
  // still show who called.
  EXPECT_TRUE(cdr->GetOrigIdAndEntityType(id, type)) << "the record's own fields stay";
  EXPECT_EQ(manager->CDRIsDiversion(cdr), 0);
}

}  // namespace
}  // namespace cdrtest
