// The users' phone-call lists, redial items and callback requests of a call, written to a store that
// records each write (and fails or is slow when a test says so).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <type_traits>

#include "HubFixture.h"
#include "PbxBackends.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/Events.h"
#include "PBXControl/PhoneCallHandler.h"
#include "PbxTestClock.h"
#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/GkServices.h"
#include "cds/Base.h"
#include "seam/StartupSeam.h"

using namespace PBXCtl;
using PbxTest::Party;

namespace {

// Checks what SPhoneCallHandler writes to the phone-call store, called directly and, for callback
// requests and transfers, through a call hub. The fixture installs a recording store and a service
// host that the handler's work consults. Offers and transfers first make entries in memory;
// ProcPhoneCalls or FinishPhoneCalls then settles and queues them, and the rows appear once
// PbxTest::runUntilIdle has run the queued work. Redial items and callback requests reach the
// store within the call itself, so those tests compare without running the queue. One test swaps
// the recording store for the real one and reads the rows back.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

std::string N(const std::wstring& s) { return Tools::ToNarrowString(s); }

// Stands in for the store and flattens each write into one line of text, so that a test can
// compare a whole list at once. A phone call of user 20 reads "20 5 100|Anna Accepted 200|Bob":
// user, call id, caller, state, dialled party. An unset name leaves nothing after its bar.
struct RecordingStore : SPhoneCallStore {
  std::vector<std::string> rows;  // "user call from|name state dialled|name"
  std::vector<std::string> redials, callbacks, deletions;
  int concurrencyFailures = 0;  // the next writes that throw the store's concurrency exception
  // Stays in force until a test clears it, unlike concurrencyFailures, which counts itself down.
  bool failWrites = false;
  std::set<int> locked;
  // The reload flag of each attempt at AddPhoneCall, failed attempts included. {false, true}
  // therefore means a first try and one retry that asked for a reload.
  std::vector<bool> reloads;

  // Called before a row is recorded, so a failing write leaves no row. The concurrency exception
  // comes first and uses up one count per call: with concurrencyFailures 1 the first write throws
  // and the second passes, unless failWrites is set. Callback requests and their deletions do not
  // pass through here and cannot be made to fail.
  void Fail() {
    if (concurrencyFailures > 0) {
      --concurrencyFailures;
      throw SConfigStore::CMSDBConcurrencyException(L"row changed");
    }
    if (failWrites) throw SConfigStore::CMSBaseException(L"disk full");
  }
  void AddPhoneCall(int user, bool reload, const SPhoneCallRow& r) override {
    // Has to come before Fail, which may throw; otherwise the failed attempts would be missing
    // from the list.
    reloads.push_back(reload);
    Fail();
    rows.push_back(std::to_string(user) + " " + std::to_string(r.callId) + " " + N(r.callingNumber) + "|" +
                   N(r.callingName) + " " + N(PhoneCallStateName(r.state)) + " " + N(r.dialledNumber) + "|" +
                   N(r.dialledName));
  }
  void AddRedialItem(int user, bool, const SConfigStore::STarvoServer::CMRedialItemEntry& item) override {
    Fail();
    redials.push_back(std::to_string(user) + " " + N(item.get_Number()) + "|" + N(item.get_Name()));
  }
  void AddPhoneCallbackRequest(int callId, int requester, const std::wstring& number, const std::wstring& name, int user,
                               int state) override {
    callbacks.push_back(std::to_string(callId) + " " + std::to_string(requester) + " " + N(number) + " " +
                        std::to_string(user) + " " + std::to_string(state));
  }
  void DeletePhoneCallbackRequestByPeers(int calling, int called) override {
    deletions.push_back(std::to_string(calling) + " " + std::to_string(called));
  }
  std::wstring UserName(int user) override { return L"user" + std::to_wstring(user); }
  // Makes a user count as locked; an offer to such a user is answered 0 but leaves no entry.
  bool IsLocked(int user) override { return locked.count(user) != 0; }
};

struct Host : Srv::IServiceHost {
  // Answers both stop queries. A test sets it between queueing and running the work to see what
  // happens to entries still waiting.
  bool stopping = false;
  bool IsStopPending() const override { return stopping; }
  bool IsStopping() const override { return stopping; }
  std::wstring ProgramFileName() const override { return L"tarvosrv"; }
  std::wstring FileVersionText() const override { return L"1"; }
  unsigned TraceModule() const override { return 0; }
};

// Gives each test a fresh store, host, calling party and handler. The tests use the handler
// through a raw pointer, kept alive by the reference that SetUp takes and TearDown releases.
class CallListTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetPhoneCallStore(&store);
    VkGk::SetServiceHost(&host);
    caller = std::make_unique<Party>(VkTCL::DeviceTypes::SIPClient, 1, 10);
    handler = new SPhoneCallHandler(false, 77);
    VK_INCREF(handler);
  }
  // The queue is run before the handler is released and once more afterwards, both times with the
  // store and host still installed. Work left over by a test thus meets the objects it was queued
  // for and cannot run into the next test.
  void TearDown() override {
    PbxTest::runUntilIdle();
    VK_DECREF(handler);
    PbxTest::runUntilIdle();
    VkGk::SetServiceHost(nullptr);
    SetPhoneCallStore(nullptr);
  }
  // A valid offer from Anna (100) to Bob (200) for the given user, who is both the entry's owner
  // and the dialled user. Tests change single fields from here, so a refusal can be put down to
  // the changed field.
  SPhoneCallHandler::SInitRecord Offer(int user, int callId = 5) {
    SPhoneCallHandler::SInitRecord r;
    r.kind = SPhoneCallHandler::KindUser;
    r.callId = callId;
    r.id = user;
    r.callingDevice = caller->device;
    r.callingAddress = VkTCL::SAddressParams(L"100", true);
    r.callingAddress.SetName(L"Anna");
    r.dialledUserId = user;
    r.dialledNumber = L"200";
    r.dialledName = L"Bob";
    return r;
  }
  // The outcome of a call answered by the given user, without any forwarding: initial destination,
  // resolved user and connected user are the same. The calling user 10 is the first number in the
  // expected deletion "10 20".
  SPhoneCallHandler::SProcRecord Success(int connected, bool voicemail = false) {
    SPhoneCallHandler::SProcRecord p;
    p.initialDestination = p.resolvedUser = connected;
    p.connectedUser = connected;
    p.callingUser = 10;
    p.voicemail = voicemail;
    return p;
  }

  RecordingStore store;
  Host host;
  std::unique_ptr<Party> caller;
  SPhoneCallHandler* handler = nullptr;
};

// The answers fall into three groups: 3 for a missing basic value, 1 for a group with nobody in
// it, and 0 for offers that are fine but get no entry. Since 0 alone does not tell whether an
// entry was made, the entry count at the end is part of the check.
TEST_F(CallListTest, BadOffersAreRefused) {
  struct Case {
    const char* name;
    std::function<void(SPhoneCallHandler::SInitRecord&)> change;
    int answer;
  } const cases[] = {
      {"kind 0", [](auto& r) { r.kind = 0; }, 3},
      {"user 0", [](auto& r) { r.id = 0; }, 3},
      {"call id 0", [](auto& r) { r.callId = 0; }, 3},
      {"no calling device", [](auto& r) { r.callingDevice = nullptr; }, 3},
      {"group without members", [](auto& r) { r.kind = SPhoneCallHandler::KindGroup; }, 1},
      {"special calling address", [](auto& r) { r.callingAddress.SetAddressType(VkTCL::AddressTypes::Special); }, 0},
      {"scripting-only user", [](auto& r) { r.id = 66; }, 0},
  };
  store.locked = {66};
  for (const Case& c : cases) {
    // A new offer for each case, so that the change made by one case does not carry over into the
    // next.
    SPhoneCallHandler::SInitRecord r = Offer(20);
    c.change(r);
    EXPECT_EQ(handler->InitPhoneCall(r), c.answer) << c.name;
  }
  EXPECT_EQ(handler->EntryCount(), 0u);
}

TEST_F(CallListTest, OutcomesAsTheListsShowThem) {
  // B (20) answers, C (30) was offered the call too, D (40) holds an entry made by a transfer.
  ASSERT_EQ(handler->InitPhoneCall(Offer(20)), 0);
  ASSERT_EQ(handler->InitPhoneCall(Offer(30)), 0);
  // Only user 40 is given here; the other party's user is 0 and gets no entry. Both addresses come
  // without a name, which is why the expected row reads "100|" and "400|".
  ASSERT_EQ(handler->InitAcptedByTPCs(5, 40, 0, 10, 1, VkTCL::SAddressParams(L"100", true),
                                      VkTCL::SAddressParams(L"400", true), false),
            0);
  EXPECT_EQ(handler->ProcPhoneCalls(Success(20)), 0);
  PbxTest::runUntilIdle();
  // The order in which the queued entries are written is not part of what is tested, so the rows
  // are sorted before they are compared.
  std::sort(store.rows.begin(), store.rows.end());
  EXPECT_EQ(store.rows, (std::vector<std::string>{"20 5 100|Anna Accepted 200|Bob", "30 5 100|Anna Diverted/Picked up 200|Bob",
                                                  "40 5 100| Accepted by transfer 400|"}));
  EXPECT_EQ(store.deletions, (std::vector<std::string>{"10 20"}));  // an accepted call ends the callback requests
  // Every entry is written once.
  handler->FinishPhoneCalls(4);
  PbxTest::runUntilIdle();
  EXPECT_EQ(store.rows.size(), 3u);
}

// The entries a transfer makes, as their traces tell: both users and addresses, and the replaced entry
// of the same call with what was dialled.
TEST_F(CallListTest, EntriesOfATransferAreTraced) {
  ThreadTest::TraceCapture capture;
  capture.Attach();
  const int level = Tools::TraceGetModuleLevel(TraceModule());
  // The texts looked for below are traced while the module's level is TraceInfo3. The former level
  // is put back after the two calls, as it is shared with the other tests.
  Tools::TraceSetModuleLevel(Tools::TraceInfo3, TraceModule());
  const VkTCL::SAddressParams cli(L"100", true), clpty(L"400", true);
  ASSERT_EQ(handler->InitAcptedByTPCs(5, 40, 0, 10, 1, cli, clpty, false), 0);
  ASSERT_EQ(handler->InitAcptedByTPCs(5, 40, 0, 10, 1, cli, clpty, false), 0);  // replaces the first
  Tools::TraceSetModuleLevel(level, TraceModule());
  capture.Detach();
  EXPECT_EQ(handler->EntryCount(), 1u);
  for (const char* text : {"()\nCall A [40] ", "\nCall B [0] ", "\nCLI   [Addr:'100'", "\nCLPTY [Addr:'400'",
                           "() Delete already existing phone call for user [40] ", "\nDialed Info: [400] ",
                           "() Init phone call for user user [40] "})
    EXPECT_TRUE(capture.Contains(text)) << text << "\n" << capture.Text();
}

// For a single user a new offer takes the place of the entry still open, even under another call
// id: the row carries call 6 and nothing of call 5. Voicemail taking the call does not count as
// the user having answered, so the callback requests between 10 and 20 stay.
TEST_F(CallListTest, VoicemailAndReplacedEntries) {
  ASSERT_EQ(handler->InitPhoneCall(Offer(20, 5)), 0);
  ASSERT_EQ(handler->InitPhoneCall(Offer(20, 6)), 0);  // replaces the first, which is never written
  EXPECT_EQ(handler->EntryCount(), 1u);
  handler->ProcPhoneCalls(Success(20, true));
  PbxTest::runUntilIdle();
  EXPECT_EQ(store.rows, (std::vector<std::string>{"20 6 100|Anna Diverted to voicemail 200|Bob"}));
  EXPECT_TRUE(store.deletions.empty());
}

// Entries are made for the members and not for the group's own id 90: two members give two
// entries. The same call id adds none, while call id 8 adds two more, making four. A new call thus
// does not replace a member's entry, as it does for a single user.
TEST_F(CallListTest, GroupMembersOnceEach) {
  SPhoneCallHandler::SInitRecord r = Offer(90);
  r.kind = SPhoneCallHandler::KindGroup;
  r.members = {21, 22};
  ASSERT_EQ(handler->InitPhoneCall(r), 0);
  ASSERT_EQ(handler->InitPhoneCall(r), 0);  // offered again with the same call id
  EXPECT_EQ(handler->EntryCount(), 2u);
  r.callId = 8;
  ASSERT_EQ(handler->InitPhoneCall(r), 0);
  EXPECT_EQ(handler->EntryCount(), 4u);
}

TEST_F(CallListTest, ConcurrencyExceptionRetriesOnce) {
  store.concurrencyFailures = 1;
  handler->InitPhoneCall(Offer(20));
  handler->FinishPhoneCalls(4);
  PbxTest::runUntilIdle();
  EXPECT_EQ(store.rows.size(), 1u);
  // The retry asks the store to reload, since the first attempt failed on a row that had changed.
  EXPECT_EQ(store.reloads, (std::vector<bool>{false, true}));
  // Two in a row: given up, the entry stays unwritten and unqueued.
  store.concurrencyFailures = 2;
  handler->InitPhoneCall(Offer(30));
  handler->FinishPhoneCalls(4);
  // Both failures are used up by the first try and its single retry. A third attempt would succeed
  // and add a row, so the unchanged count shows that there is none.
  PbxTest::runUntilIdle();
  EXPECT_EQ(store.rows.size(), 1u);
}

// Any other store error is not retried, in contrast to the concurrency exception. The entry stays
// with the handler, and it takes another FinishPhoneCalls to queue it again.
TEST_F(CallListTest, StoreErrorKeepsTheEntryForALaterQueueing) {
  store.failWrites = true;
  handler->InitPhoneCall(Offer(20));
  handler->FinishPhoneCalls(4);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(store.rows.empty());
  EXPECT_EQ(handler->EntryCount(), 1u);
  store.failWrites = false;
  PbxTest::runUntilIdle();
  EXPECT_TRUE(store.rows.empty()) << "the work item does not retry by itself";
  // Queues the kept entry again but does not change its outcome: the row still shows the state
  // from the first call with 4, not one for 6.
  handler->FinishPhoneCalls(6);
  PbxTest::runUntilIdle();
  EXPECT_EQ(store.rows, (std::vector<std::string>{"20 5 100|Anna Diverted/Picked up 200|Bob"}));
}

TEST_F(CallListTest, EntriesQueuedWhileTheServiceStopsAreDropped) {
  handler->InitPhoneCall(Offer(20));
  handler->FinishPhoneCalls(4);
  // Set after the entry was queued, so it is the work item that finds the service stopping. The
  // queued count of 0 shows that the entry was taken off the queue and is not just waiting.
  host.stopping = true;
  PbxTest::runUntilIdle();
  EXPECT_TRUE(store.rows.empty());
  EXPECT_EQ(handler->QueuedCount(), 0u);
}

// The limit of one item belongs to the handler, so each case makes its own. An empty number does
// not use the item up: after "" the number 200 is still written. After 200 was written, 300 is
// ignored.
TEST_F(CallListTest, OneRedialItemPerCall) {
  struct Case {
    const char* name;
    int suppressBefore;  // -1 none
    std::vector<std::wstring> numbers;
    size_t written;
  } const cases[] = {
      {"two adds", -1, {L"200", L"300"}, 1},
      {"empty then number", -1, {L"", L"200"}, 1},
      {"suppression 1 before the item", 1, {L"200"}, 0},
      {"suppression 2 suppresses nothing", 2, {L"200"}, 1},
  };
  for (const Case& c : cases) {
    store.redials.clear();
    auto* h = new SPhoneCallHandler(false, 1);
    VK_INCREF(h);
    // Has to be set before a number is added, because the item is written as soon as it gets one.
    // Creating the item still answers 0 under suppression 1; only the write is left out.
    if (c.suppressBefore >= 0) h->SetSupprRedialLE(c.suppressBefore);
    EXPECT_EQ(h->CreateRedialListItm(10), 0) << c.name;
    EXPECT_EQ(h->CreateRedialListItm(10), 1) << c.name;  // one per call
    for (const std::wstring& n : c.numbers) h->AddRedialListItm(VkTCL::SAddressParams(n, true));
    EXPECT_EQ(store.redials.size(), c.written) << c.name;
    // Still one per call once the first was written (or suppressed) and let go.
    EXPECT_EQ(h->CreateRedialListItm(10), 1) << c.name;
    EXPECT_EQ(h->AddRedialListItm(VkTCL::SAddressParams(L"400", true)), 1) << c.name;
    EXPECT_EQ(store.redials.size(), c.written) << c.name;
    VK_DECREF(h);
  }
  // The list is cleared at the start of each case, so this is the item of the last case alone.
  EXPECT_EQ(store.redials, (std::vector<std::string>{"10 200|"}));

  // The item is the store's redial entry itself, with the handler's trace context.
  static_assert(std::is_base_of_v<SConfigStore::STarvoServer::CMRedialItemEntry, SPBXRedialListItem>);
  static_assert(std::is_base_of_v<Tools::SConnectionObject, SPBXRedialListItem>);
  // Used here without a handler, to check the order it needs: Initialize with a user first, then
  // Add. A refused Initialize does not spoil the item, and the same object is initialized properly
  // afterwards.
  SPBXRedialListItem item(7);
  EXPECT_EQ(item.Initialize(0, Tools::STime()), 1) << "no user";
  EXPECT_EQ(item.Add(VkTCL::SAddressParams(L"200", true)), 1) << "an item without user is never stored";
  // The time goes in as seconds and is read back in milliseconds: 1774746000 becomes
  // 1774746000000.
  ASSERT_EQ(item.Initialize(10, Tools::STime::FromSeconds(1774746000)), 0);
  EXPECT_EQ(item.get_UserID(), 10);
  EXPECT_EQ(item.get_DateTimeUTC().UnixMilliseconds(), 1774746000000);
  // Refused without marking the item as written, so the next number is still stored.
  EXPECT_EQ(item.Add(VkTCL::SAddressParams(L"", true)), 1);
  EXPECT_EQ(item.Add(VkTCL::SAddressParams(L"300", true)), 0);
  EXPECT_TRUE(item.written);
  EXPECT_EQ(item.get_Number(), L"300");
  EXPECT_EQ(store.redials.back(), "10 300|");
}

// ---- callback requests through the state machine's actions -----------------------------------------

struct CbLeg : TclTest::FakeBaseCall {
  using FakeBaseCall::FakeBaseCall;
  // Keeps each answer as "type result user". "2 0 20" is a type 2 request granted for user 20; "2
  // 1 0" is the same type refused, with no user to name.
  int SignalCBReqDone(int type, VkTCL::CallResult result, int userId) override {
    answers.push_back(std::to_string(type) + " " + std::to_string(result) + " " + std::to_string(userId));
    return 0;
  }
  std::vector<std::string> answers;
};

// Lets a test decide how the gatekeeper answers a status registration. A value other than 0 makes
// the type 2 request fail.
struct CbGatekeeper : PbxTest::FakeGatekeeper {
  int answer = 0;
  int RegTempStatusIndReq(VkTCL::SDevice*, int, unsigned long) override { return answer; }
};

// Runs the actions directly on a hub whose call was offered to user 20. Type 2 depends on the
// gatekeeper's answer and type 3 is refused even when that answer is 0. The four requests together
// leave a single stored row, "5 10 200 20 1": call 5, requester 10, number 200, user 20, state 1.
TEST_F(CallListTest, CallbackRequestsByType) {
  CbGatekeeper gk;
  PBXServices().gatekeeper = &gk;
  auto* device = new TclTest::FakeDevice();
  VK_INCREF(device);
  device->entityType_ = 1;
  device->entityId_ = 10;
  auto* call = new CbLeg(device);
  VK_INCREF(call);
  auto* m = new Tools::SRefMutex(call, __FILE__, __LINE__);
  call->SetRefMutex(m, __FILE__, __LINE__);
  VK_DECREF(m);
  auto* leg = new SPBXCall(call, true, 0);
  VK_INCREF(leg);
  auto* hub = new PbxTest::RecordingHub(leg, nullptr);
  // The user to be called back, named in a granted answer. With 0 there is nobody, and the same
  // type 1 request is refused.
  hub->scriptEntityId = 20;
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    SPhoneCallHandler::SInitRecord r = Offer(20);
    r.callingDevice = device;
    // Gives the hub's handler the call id 5 and the dialled number 200 that the stored callback
    // row repeats.
    hub->GetPhoneCallHandler()->InitPhoneCall(r);
    struct Case {
      int type;
      int gkAnswer;
      const char* answer;
    } const cases[] = {{1, 0, "1 0 20"}, {2, 0, "2 0 20"}, {2, 1, "2 1 0"}, {3, 0, "3 1 0"}};
    for (const Case& c : cases) {
      gk.answer = c.gkAnswer;
      SPBXCtlCallbackRequestEvt e(leg);
      e.value = c.type;
      // A refused request also returns 0 here; whether it was granted shows only in the answer
      // sent to the leg.
      EXPECT_EQ(hub->GetFSM()->ActionOnCallbackReq(e), 0);
      EXPECT_EQ(call->answers.back(), c.answer) << "type " << c.type;
    }
    EXPECT_EQ(store.callbacks, (std::vector<std::string>{"5 10 200 20 1"}));
    EXPECT_FALSE(hub->includeTempStatusOnEnd);
    // Nobody to call back.
    hub->scriptEntityId = 0;
    SPBXCtlCallbackRequestEvt e(leg);
    e.value = 1;
    hub->GetFSM()->ActionOnCallbackReq(e);
    EXPECT_EQ(call->answers.back(), "1 1 0");
    hub->GetFSM()->ActionOnWrongCBReq(e);
    EXPECT_EQ(call->answers.back(), "1 1 0");
  }
  // The locked block has ended by now, so the lock does not outlive the hub. The leg's pointer to
  // the hub is cleared before the leg is released.
  hub->Delete();
  leg->SetCallHub(nullptr);
  VK_DECREF(leg);
  VK_DECREF(call);
  VK_DECREF(device);
  // The gatekeeper lives on this test's stack, so the global pointer to it must be cleared before
  // the test returns.
  PBXServices().gatekeeper = nullptr;
}

TEST_F(CallListTest, CallbackRequestWhileDiallingIsRefusedByTheTable) {
  auto* device = new TclTest::FakeDevice();
  VK_INCREF(device);
  device->entityType_ = 1;
  device->entityId_ = 10;
  auto* call = new CbLeg(device);
  VK_INCREF(call);
  auto* m = new Tools::SRefMutex(call, __FILE__, __LINE__);
  call->SetRefMutex(m, __FILE__, __LINE__);
  VK_DECREF(m);
  auto* leg = new SPBXCall(call, true, 0);
  VK_INCREF(leg);
  auto* hub = new SPBXCallHub(leg, nullptr);
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    // The 0 only says that the request was taken. The refusal follows when the event is handled,
    // so the answers are looked at after the queue has run.
    EXPECT_EQ(leg->CallbackRequest(1), 0);
  }
  PbxTest::runUntilIdle();
  EXPECT_EQ(call->answers, (std::vector<std::string>{"1 1 0"}));  // Idle: not possible in this state
  hub->Delete();
  leg->SetCallHub(nullptr);
  VK_DECREF(leg);
  VK_DECREF(call);
  VK_DECREF(device);
}

// The same through the real store, read back as an administrator reads it.
TEST_F(CallListTest, RealStoreGetsOneRowAfterOneConcurrencyException) {
  // Takes the recording store out, so that the handler writes to the real store behind the
  // backends.
  SetPhoneCallStore(nullptr);
  PbxTest::PbxBackends backends;
  auto* h = new SPhoneCallHandler(false, 78);
  VK_INCREF(h);
  // The call id 4711 doubles as a search text: it is counted in the dump further down, and a retry
  // that wrote the row twice would give 2.
  SPhoneCallHandler::SInitRecord r = Offer(2, 4711);
  ASSERT_EQ(h->InitPhoneCall(r), 0);
  backends.FailNext("AddPhoneCall");
  SPhoneCallHandler::SProcRecord p = Success(2);
  p.callingUser = 0;
  h->ProcPhoneCalls(p);
  PbxTest::runUntilIdle();
  ASSERT_EQ(h->CreateRedialListItm(1), 0);
  VkTCL::SAddressParams dialled(L"202", true);
  dialled.SetName(L"Bob");
  EXPECT_EQ(h->AddRedialListItm(dialled), 0);
  EXPECT_EQ(h->AddRedialListItm(dialled), 1);
  // The handler is released and the queue run while the backends still exist, since they go at the
  // end of this test, before TearDown.
  VK_DECREF(h);
  PbxTest::runUntilIdle();
  const std::string calls = backends.Dump("phonecalls");
  size_t rows = 0;
  for (size_t at = calls.find("4711"); at != std::string::npos; at = calls.find("4711", at + 1)) ++rows;
  EXPECT_EQ(rows, 1u) << calls;
  EXPECT_NE(calls.find("Anna"), std::string::npos) << calls;
  EXPECT_NE(calls.find("200"), std::string::npos) << calls;
  const std::string redials = backends.Dump("redialitems");
  EXPECT_NE(redials.find("202"), std::string::npos) << redials;
  EXPECT_NE(redials.find("Bob"), std::string::npos) << redials;
}

TEST_F(CallListTest, TransferRecordGivesBothPartiesAnAcceptedByTransferEntry) {
  VkGk::SCDRManagerImpl::ResetLastCallIdForTests(0);
  VkGk::SCDRManagerImpl manager(L"Tarvo test");
  // The process id in the name keeps test processes running side by side out of each other's
  // folder.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("pcle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::wstring path = Tools::ToWideString((folder / "cdr.txt").string());
  ASSERT_EQ(manager.Init(&path, 1, -1), 0);
  PBXServices().cdrManager = &manager;
  auto* hub = new PbxTest::RecordingHub(caller->leg, nullptr);
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    VkGk::SCDR *old = nullptr, *moved = nullptr;
    // Both records belong to the same hub. Setting each one's call id in the other, further down,
    // is what marks the second as the continuation of the first after a transfer.
    ASSERT_EQ(hub->InitCDR(&old), 0);
    ASSERT_EQ(hub->InitCDR(&moved), 0);
    // The transferred call (Anna, user 10, with Carl, user 30) carries its routing script's marker.
    moved->SetOrigIdAndEntityType(10, VkTCL::EntityTypes::Client);
    moved->SetOrigNumber(L"100");
    moved->SetOrigName(L"Anna");
    moved->SetDestIdAndEntityType(30, VkTCL::EntityTypes::Client);
    moved->SetCalledIdAndEntityType(30, VkTCL::EntityTypes::Client);
    moved->SetDestNumber(L"300");
    moved->SetDestName(L"Script (call routing) Carl");
    moved->SetTransferredCallId1(old->GetCallId());
    old->SetTransferredToCallId(moved->GetCallId());
    // Connecting also removes the script's marker from the destination name: "Script (call
    // routing) Carl" becomes "Carl", and the list entries show the short name.
    ASSERT_EQ(hub->SetCDRState(VkGk::CDRStateConnected), 0);
    EXPECT_EQ(moved->GetDestName(), L"Carl");
    // Has the entries written. They keep "Accepted by transfer" although 4 is passed, which for an
    // open offer gives "Diverted/Picked up".
    hub->GetPhoneCallHandler()->FinishPhoneCalls(4);
    const std::string id = std::to_string(moved->GetCallId());
    PbxTest::runUntilIdle();
    std::sort(store.rows.begin(), store.rows.end());
    // Anna's entry shows Carl as the caller she now talks to; Carl's is swapped, as Anna called.
    EXPECT_EQ(store.rows, (std::vector<std::string>{"10 " + id + " 300|Carl Accepted by transfer 100|Anna",
                                                    "30 " + id + " 100|Anna Accepted by transfer 300|Carl"}));
    hub->CommitCDRs(VkTCL::ResultSuccess, nullptr);
  }
  hub->Delete();
  PbxTest::runUntilIdle();
  // The manager is local to this test, so it is unhooked before it goes, but only after the hub is
  // deleted and its remaining work has run.
  PBXServices().cdrManager = nullptr;
  std::filesystem::remove_all(folder);
}

}  // namespace
