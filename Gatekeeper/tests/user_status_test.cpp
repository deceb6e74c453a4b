// Per-user call state, user status and status targets over the demo store's relations (alice and bob
// see each other, carol sees alice, bob hears of alice's calls), with a status sink that does what
// the PBX endpoint does: asks for the targets and records what each device would be told.
#include <future>
#include <thread>

#include "GkFixture.h"
#include "ThreadTestSupport.h"
#include "VkTCL/TclCall.h"
#include "config/CDSManager.h"

namespace gktest {
namespace {

// Drives the gatekeeper's call records for a user and checks the status changes they cause, the
// status a given asker reads, and the devices that are told. A change travels from the call record
// functions to the status sink, which asks the gatekeeper for the receivers and notes them. Start
// must run before the sink is used, and TearDown detaches the sink before deleting it. Devices
// handed out as targets carry a reference that the receiver of the set gives back. Call legs live
// on the test's stack, so the tests remove their records before the legs go away.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

// User ids of the demo store. They are used as sender, receiver and asker alike.
constexpr int kAlice = 1, kBob = 2, kCarol = 3, kDave = 4;

// One status change as the sink received it. The defaulted comparison covers all four fields, so a
// test that expects a signal also pins its include and remove flags.
struct Signal {
  int user;
  int status;
  bool include;
  bool remove;
  bool operator==(const Signal&) const = default;
};
// Prints a flag just when it is set, so a failed comparison shows for example (1, 2, incl, remove)
// or (1, 3).
std::ostream& operator<<(std::ostream& out, const Signal& s) {
  return out << "(" << s.user << ", " << s.status << (s.include ? ", incl" : "") << (s.remove ? ", remove" : "") << ")";
}

// Records each change and each device that would hear of it (removed targets with status 0).
class RecordingSink final : public SUserStatusSink {
public:
  // Keeps a plain pointer to the gatekeeper and does not own it, so the sink has to be gone before
  // the gatekeeper is.
  explicit RecordingSink(SGatekeeperImpl* gk) : gk(gk) {}
  virtual ~RecordingSink() = default;
  // The change is noted before the receivers are looked up, so it is on record even if the lookup
  // fails and 1 is returned. The lists have no lock of their own: the sink counts on being called
  // for one change at a time.
  int UserStatusChanged(const VkTCL::SUserStatusPair& change, bool include, bool remove,
                        const unsigned long*) override {
    const int user = static_cast<int>(change.first);
    signals.push_back({user, change.second, include, remove});
    VkTCL::SDeviceSet targets, removed;
    // Temporary receivers are asked for just when the user is logged on and thus free. A change to
    // logged off with include set therefore does not fetch them, while remove is passed on
    // unchanged.
    if (gk->GetStatusTargets(user, &targets, &removed, include && change.second == VkTCL::UserStatus::LoggedOn,
                             remove, 0) != 0)
      return 1;
    for (VkTCL::SDevice* device : targets) {
      told.emplace_back(device, change.second);
      // GetStatusTargets adds a reference to each device in both sets. The pointer stays in the
      // told list afterwards, but there it serves for comparison and is not followed.
      VK_DECREF(device);
    }
    for (VkTCL::SDevice* device : removed) {
      told.emplace_back(device, 0);
      VK_DECREF(device);
    }
    return 0;
  }

  SGatekeeperImpl* gk;
  std::vector<Signal> signals;
  std::vector<std::pair<VkTCL::SDevice*, int>> told;
};

// A call leg as the call hub passes it: only its identity matters.
class Leg : public VkTCL::STclCall {
public:
  Leg() : STclCall(nullptr, 0, 1) {}
};

// Fixture with a gatekeeper, a recording sink and helpers that give back the references they
// receive. Tests that want no sink call StartGk directly instead of Start.
class UserStatusTest : public GkTest {
protected:
  void SetUp() override {
    GkTest::SetUp();
    // LogOn passes a user name and no password, so authentication is switched off for all users
    // before the gatekeeper starts.
    ExecOther("UPDATE Users SET SIPAuthMode = 0;");
  }
  void TearDown() override {
    // The gatekeeper must let go of the sink before it is deleted, and both must happen before the
    // base class takes the gatekeeper down. Without a sink the pointer is null and the delete does
    // nothing.
    SetUserStatusSink(nullptr);
    delete sink;
    GkTest::TearDown();
  }
  void Start() {
    StartGk();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, SGatekeeperImpl::TraceStatInd());
    // The sink needs the running gatekeeper's pointer, so it is created after StartGk and attached
    // last.
    sink = new RecordingSink(gk);
    SetUserStatusSink(sink);
  }
  SDeviceImpl* LogOn(const wchar_t* sipUser, const char* ip, bool cti = false) {
    SDeviceImpl* device = Register(DeviceType::SIPClient, ip, cti);
    int type = 0, id = 0;
    EXPECT_EQ(device->RegisterSIP(sipUser, type, id), 0) << Trace();
    return device;
  }
  // Registers `device` for the status of `ids`.
  void Watch(SDeviceImpl* device, std::set<int> ids) {
    std::vector<VkTCL::SUserStatusPair> answer;
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
    // without the registration.
    ASSERT_EQ(gk->RegStatusIndReqForIDs(device, &ids, &answer), 0) << Trace();
  }
  // Returns the receivers as bare pointers that are good for comparison, after giving back the
  // references of both sets. The receivers that were dropped are copied out if the caller asks for
  // them.
  std::set<VkTCL::SDevice*> Targets(int user, bool include, bool remove, std::set<VkTCL::SDevice*>* removed = nullptr) {
    VkTCL::SDeviceSet targets, gone;
    EXPECT_EQ(gk->GetStatusTargets(user, &targets, &gone, include, remove, 0), 0);
    for (VkTCL::SDevice* d : targets) VK_DECREF(d);
    for (VkTCL::SDevice* d : gone) VK_DECREF(d);
    if (removed) *removed = gone;
    return targets;
  }
  int StatusFor(int user, int asker) {
    // Starts at -1, which no row expects, so a status that was not written cannot pass for a real
    // one.
    int status = -1;
    EXPECT_EQ(gk->GetUserStatusFor(&status, user, asker), 0);
    return status;
  }

  RecordingSink* sink = nullptr;
};

// ---- per-user call state -----------------------------------------------------------------------------

enum class Op { Alert, Active, ActiveExternal, Originate, Update, UpdateExternal, Remove, RemoveNoTemp };
// One call record operation of a sequence. The call is given as a number, so that a table row can
// name the same leg in several steps.
struct Step {
  Op op;
  int user;
  int call;  // 1 or 2; 0 passes a null call
};
struct CallCase {
  const char* label;
  const char* loginTypes;  // alice's LoginDeviceType, or null to keep the store's
  std::vector<Step> steps;
  std::vector<Signal> expected;
};

// In the expected signals 3 is speaking, 2 logged on and 1 logged off. A signal comes when the
// first active call starts, when its external flag changes and when the last record goes. In the
// row with login type 4, alice's device does not count as a login: the end of her call gives 2 and
// then 1, and remove is set on the last of them alone, so temporary receivers are not used up by
// the first.
const CallCase kCallCases[] = {
    {"first active call signals once, a second call nothing", nullptr,
     {{Op::Active, kAlice, 1}, {Op::Active, kAlice, 2}},
     {{kAlice, 3, false, false}}},
    {"an alerted call answered signals, answering it again does not", nullptr,
     {{Op::Alert, kAlice, 1}, {Op::Alert, kAlice, 1}, {Op::Active, kAlice, 1}, {Op::Active, kAlice, 1}},
     {{kAlice, 3, false, false}}},
    {"an update with the same flag does nothing, a new flag signals", nullptr,
     {{Op::Active, kAlice, 1}, {Op::Update, kAlice, 1}, {Op::UpdateExternal, kAlice, 1}, {Op::UpdateExternal, kAlice, 1}},
     {{kAlice, 3, false, false}, {kAlice, 3, false, false}}},
    {"the last call removed signals logged on with remove set", nullptr,
     {{Op::Originate, kAlice, 1}, {Op::ActiveExternal, kAlice, 2}, {Op::Remove, kAlice, 1}, {Op::Remove, kAlice, 2}},
     {{kAlice, 3, false, false}, {kAlice, 2, true, true}}},
    {"devices not of the login types: logged on, then logged off", "4",
     {{Op::Active, kAlice, 1}, {Op::Remove, kAlice, 1}},
     {{kAlice, 3, false, false}, {kAlice, 2, true, false}, {kAlice, 1, true, true}}},
    {"no devices: logged off without temporary receivers", nullptr,
     {{Op::Active, kDave, 1}, {Op::Remove, kDave, 1}},
     {{kDave, 3, false, false}, {kDave, 1, false, true}}},
    {"a hub that registered a callback does not include temporary receivers", nullptr,
     {{Op::Active, kAlice, 1}, {Op::RemoveNoTemp, kAlice, 1}},
     {{kAlice, 3, false, false}, {kAlice, 2, false, true}}},
    {"ids and calls of 0 and unknown calls are no-ops", nullptr,
     {{Op::Active, 0, 1}, {Op::Alert, kAlice, 0}, {Op::Remove, kAlice, 2}, {Op::Update, kAlice, 1}},
     {}},
};

// The rows share one gatekeeper: each ends its calls again, and its signals are its own.
TEST_F(UserStatusTest, CallSequencesSignalTheStatusChanges) {
  Start();
  SDeviceImpl* alice = LogOn(L"alice", "10.0.0.1");
  // A call record holds a reference to its device. The count before any call is the mark that each
  // row has to return to.
  const int references = alice->GetRefCount();
  for (const CallCase& c : kCallCases) {
    SCOPED_TRACE(c.label);
    // The login type is written for each row, with 1 where the row names none, so the row that
    // uses 4 does not influence those after it.
    ExecOther(std::string("UPDATE Users SET LoginDeviceType = ") + (c.loginTypes ? c.loginTypes : "1") +
              " WHERE UserID = 1;");
    // The cache still holds alice's old record. Marking it as not up to date makes the new login
    // type count.
    cache->GetUsrID(kAlice, false).Update(false);
    Leg legs[2];
    // Logging on and the clean-up of the row before can signal too, so the list is emptied right
    // before the steps.
    sink->signals.clear();
    for (const Step& step : c.steps) {
      // Calls are numbered from 1: call 2 is legs[1], and 0 becomes a null pointer for the row on
      // no-ops.
      VkTCL::STclCall* call = step.call ? &legs[step.call - 1] : nullptr;
      switch (step.op) {
        case Op::Alert: gk->SetAlertedCallForUserId(step.user, call, alice, false, 7); break;
        case Op::Active: gk->SetActiveCallForUserId(step.user, call, alice, false, false, 7); break;
        case Op::ActiveExternal: gk->SetActiveCallForUserId(step.user, call, alice, false, true, 7); break;
        case Op::Originate: gk->SetActiveCallForUserId(step.user, call, alice, true, false, 7); break;
        case Op::Update: gk->UpdateActiveCallForUserId(step.user, call, false, 7); break;
        case Op::UpdateExternal: gk->UpdateActiveCallForUserId(step.user, call, true, 7); break;
        case Op::Remove: gk->RemoveActiveCallForUserId(step.user, call, alice, true, 7); break;
        case Op::RemoveNoTemp: gk->RemoveActiveCallForUserId(step.user, call, alice, false, 7); break;
      }
    }
    EXPECT_EQ(sink->signals, c.expected);
    // Rows may leave calls open, and the legs end with this pass of the loop, so both legs are
    // removed for both users the table names. Removing one that has no record does nothing. The
    // signals this causes come after the comparison and do not disturb it.
    for (int user : {kAlice, kDave})
      for (Leg& leg : legs) gk->RemoveActiveCallForUserId(user, &leg, alice, true, 0);
    EXPECT_EQ(alice->GetRefCount(), references) << "every record's reference went back";
  }
}

TEST_F(UserStatusTest, ActiveCallQueriesCountAlertedRecordsAndKeepTheOutFlag) {
  Start();
  SDeviceImpl* alice = LogOn(L"alice", "10.0.0.1");
  Leg internal, fromTrunk;
  // Starts as true so that the first query, which finds no record, shows whether it writes the
  // flag. It must leave it alone.
  bool external = true;
  EXPECT_FALSE(gk->HasUserIdActiveCalls(kAlice, &external, 0));
  EXPECT_TRUE(external) << "left as it was";
  // The alerted call is marked as external here, and the active one below as internal.
  gk->SetAlertedCallForUserId(kAlice, &fromTrunk, alice, true, 0);
  EXPECT_TRUE(gk->HasUserIdAlertedCall(kAlice, 0));
  EXPECT_TRUE(gk->HasUserIdActiveCalls(kAlice, &external, 0)) << "an alerted record counts";
  EXPECT_TRUE(external);
  gk->SetActiveCallForUserId(kAlice, &internal, alice, true, false, 0);
  // With internal records alone bob would read 5. The ringing outside call turns the answer into
  // 3, although the active call itself is internal.
  EXPECT_EQ(StatusFor(kAlice, kBob), 3) << "the external flag is gathered over every record";
  gk->RemoveActiveCallForUserId(kAlice, &fromTrunk, alice, true, 0);
  gk->RemoveActiveCallForUserId(kAlice, &internal, alice, true, 0);
  EXPECT_FALSE(gk->HasUserIdAlertedCall(kAlice, 0));
}

// A call's legs keep their user's records while a registration or a resolution holds the
// gatekeeper's lock (without a status sink: the sink asks the gatekeeper for the receivers).
TEST_F(UserStatusTest, CallRecordsDoNotWaitForTheGatekeepersLock) {
  StartGk();
  SDeviceImpl* alice = LogOn(L"alice", "10.0.0.1");
  const int references = alice->GetRefCount();
  // The calls run while the gatekeeper's lock is held elsewhere. The work hands back a bool and
  // makes no assertions of its own; an empty result means that it did not finish.
  const std::optional<bool> done = RunWhileTheGatekeeperIsLocked([&] {
    Leg ringing, speaking;
    gk->SetAlertedCallForUserId(kAlice, &ringing, alice, false, 0);
    gk->SetActiveCallForUserId(kAlice, &speaking, alice, true, false, 0);
    gk->UpdateActiveCallForUserId(kAlice, &speaking, true, 0);
    bool external = false;
    // Both calls were recorded as internal, so the flag can be true here just because of the
    // update to external before it.
    const bool seen = gk->HasUserIdAlertedCall(kAlice, 0) && gk->HasUserIdActiveCalls(kAlice, &external, 0) && external;
    gk->RemoveActiveCallForUserId(kAlice, &ringing, alice, true, 0);
    gk->RemoveActiveCallForUserId(kAlice, &speaking, alice, true, 0);
    // Checked after both removals, so it also shows that no record was left behind. The flag
    // pointer may be null when the caller does not need it.
    return seen && !gk->HasUserIdActiveCalls(kAlice, nullptr, 0);
  });
  // Has to be an ASSERT: reading the value of an empty optional below would be undefined.
  ASSERT_TRUE(done.has_value()) << "the call records waited for the gatekeeper's lock";
  EXPECT_TRUE(*done);
  EXPECT_EQ(alice->GetRefCount(), references);
}

// Calls of one user start and end on several threads at once: his status still alternates between
// speaking and logged on, as his records went from none to some and back, and ends logged on.
TEST_F(UserStatusTest, ConcurrentCallsOfOneUserSignalInOrder) {
  Start();
  SDeviceImpl* alice = LogOn(L"alice", "10.0.0.1");
  const int references = alice->GetRefCount();
  // Drops what logging on signalled, so that the list begins with the first call.
  sink->signals.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each thread has its own leg, so it removes its own record and not that of another thread.
      // Where calls overlap, the records do not drop to none and no signal is due, so the number
      // of signals varies: at least one pair, at most 400.
      Leg leg;
      for (int round = 0; round < 100; ++round) {
        gk->SetActiveCallForUserId(kAlice, &leg, alice, false, false, 0);
        gk->RemoveActiveCallForUserId(kAlice, &leg, alice, true, 0);
      }
    });
  // The list is read after all threads have ended, as nothing else guards it.
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(sink->signals.empty());
  // The records start and end at none, so each change to speaking has its change back and the
  // count is even.
  ASSERT_EQ(sink->signals.size() % 2, 0u);
  for (size_t i = 0; i < sink->signals.size(); ++i) {
    // Even positions are the start of speaking and odd ones the return to logged on. Two equal
    // signals in a row would mean that changes overtook each other on the way to the sink.
    const Signal expected = i % 2 == 0 ? Signal{kAlice, 3, false, false} : Signal{kAlice, 2, true, true};
    ASSERT_EQ(sink->signals[i], expected) << "signal " << i;
  }
  EXPECT_FALSE(gk->HasUserIdActiveCalls(kAlice, nullptr, 0));
  EXPECT_EQ(alice->GetRefCount(), references);
}

// ---- status --------------------------------------------------------------------------------------------

struct StatusCase {
  const char* label;
  bool aliceLoggedOn;
  std::vector<Op> aliceCalls;  // each on a call of its own
  int asker;
  int expected;
};

// 0 is the answer to someone who may not see alice, whatever she does. For the others 5 stands for
// internal calls, 3 for a call with an outside party, 2 for logged on without calls and 1 for
// neither device nor record.
const StatusCase kStatusCases[] = {
    {"the asker himself", true, {}, kAlice, 2},
    {"a user who is no receiver reads 0", true, {}, kDave, 0},
    {"a receiver of a logged-on user without calls", true, {}, kBob, 2},
    {"internal alerted plus internal active reads 5", true, {Op::Alert, Op::Active}, kBob, 5},
    {"external active reads 3", true, {Op::ActiveExternal}, kCarol, 3},
    {"only alerted records read as speaking", true, {Op::Alert}, kBob, 5},
    {"no record and no device reads 1", false, {}, kBob, 1},
};

TEST_F(UserStatusTest, StatusReadsAsTheAskerMaySeeIt) {
  Start();
  // One device serves all rows. It is logged on or released just where a row needs the other
  // state, so the rows can follow in either state.
  SDeviceImpl* device = Register(DeviceType::SIPClient, "10.0.0.1");
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.label);
    int type = 0, id = 0;
    if (c.aliceLoggedOn && !device->IsRegistered()) {
      ASSERT_EQ(device->RegisterSIP(L"alice", type, id), 0) << Trace();
    }
    if (!c.aliceLoggedOn && device->IsRegistered()) device->ReleaseRegistration();
    // Sized once and not changed afterwards, since the gatekeeper is given the addresses of its
    // elements.
    std::vector<Leg> legs(c.aliceCalls.size());
    for (size_t i = 0; i < c.aliceCalls.size(); ++i) {
      if (c.aliceCalls[i] == Op::Alert) gk->SetAlertedCallForUserId(kAlice, &legs[i], device, false, 0);
      if (c.aliceCalls[i] == Op::Active) gk->SetActiveCallForUserId(kAlice, &legs[i], device, false, false, 0);
      if (c.aliceCalls[i] == Op::ActiveExternal) gk->SetActiveCallForUserId(kAlice, &legs[i], device, false, true, 0);
    }
    // Forgets the store calls made while the row was set up, so the count below covers the status
    // query alone.
    ResetCalls();
    EXPECT_EQ(StatusFor(kAlice, c.asker), c.expected);
    if (c.asker == kAlice) {
      EXPECT_EQ(AllCalls(), 0) << "no store read for oneself";
    }
    for (Leg& leg : legs) gk->RemoveActiveCallForUserId(kAlice, &leg, device, true, 0);
  }
}

TEST_F(UserStatusTest, TargetsFollowTheDemoRelationsAndRemovedReceiversHearZeroOnce) {
  Start();
  SDeviceImpl* alice = LogOn(L"alice", "10.0.0.1");
  SDeviceImpl* bob = LogOn(L"bob", "10.0.0.2");
  SDeviceImpl* carol = LogOn(L"carol", "10.0.0.3");
  // Carol also asks for bob, whose status she may not receive. Being a target takes both a
  // relation in the store and a registration by the device, and the checks below cover each half:
  // carol lacks the relation to bob, and carol's own status has no receiver.
  Watch(alice, {kBob, kCarol});
  Watch(bob, {kAlice});
  Watch(carol, {kAlice, kBob});

  EXPECT_EQ(Targets(kAlice, false, false), (std::set<VkTCL::SDevice*>{bob, carol}));
  EXPECT_EQ(Targets(kBob, false, false), (std::set<VkTCL::SDevice*>{alice})) << "carol may not see bob";
  EXPECT_TRUE(Targets(kCarol, false, false).empty()) << "nobody receives carol's status";

  // carol no longer sees alice: she hears 0 at alice's next change, once.
  ExecOther("DELETE FROM SignalRelations WHERE SenderUserID = 1 AND ReceiverUserID = 3;");
  cache->GetUsrID(kAlice, false).Update(false);  // the cache reads alice's record and relations again
  std::set<VkTCL::SDevice*> removed;
  EXPECT_EQ(Targets(kAlice, false, false, &removed), (std::set<VkTCL::SDevice*>{bob}));
  EXPECT_EQ(removed, (std::set<VkTCL::SDevice*>{carol}));
  // The report of a dropped receiver is used up by the call that delivers it, so the same question
  // now finds nobody to drop.
  Targets(kAlice, false, false, &removed);
  EXPECT_TRUE(removed.empty());

  // Through the sink: a change of alice reaches bob's device.
  Leg leg;
  sink->told.clear();
  gk->SetActiveCallForUserId(kAlice, &leg, alice, false, false, 0);
  // Bob alone is told: carol was dropped by the queries above, and alice is no receiver of her own
  // status.
  ASSERT_EQ(sink->told.size(), 1u);
  EXPECT_EQ(sink->told[0], (std::pair<VkTCL::SDevice*, int>{bob, 3}));
  gk->RemoveActiveCallForUserId(kAlice, &leg, alice, true, 0);

  // User 0 is refused as an invalid argument, here with null sets as well.
  EXPECT_EQ(gk->GetStatusTargets(0, nullptr, nullptr, false, false, 0), 3);
}

TEST_F(UserStatusTest, TemporaryRegistrationsStayUntilConsumedWithBothFlags) {
  Start();
  LogOn(L"bob", "10.0.0.2");
  SDeviceImpl* carol = LogOn(L"carol", "10.0.0.3");
  // carol asks once to hear when bob is free; she is no receiver of his status.
  EXPECT_EQ(gk->RegTempStatusIndReq(carol, kBob, 0), 0);
  // Carol has no relation to bob, so the one-time registration is the sole reason she can appear
  // in his targets. The calls below step through the flags: include shows her, and include with
  // remove shows her a last time and deletes the entry.
  EXPECT_TRUE(Targets(kBob, false, false).count(carol) == 0) << "not without the include flag";
  EXPECT_TRUE(Targets(kBob, true, false).count(carol) == 1);
  EXPECT_TRUE(Targets(kBob, true, false).count(carol) == 1) << "include without remove keeps it";
  EXPECT_TRUE(Targets(kBob, true, true).count(carol) == 1);
  EXPECT_TRUE(Targets(kBob, true, true).count(carol) == 0) << "consumed";

  SDeviceImpl* trunk = Register(DeviceType::SIPClient, "10.0.0.9");
  // The device is registered but was not logged on for a user, so there is no receiver to note.
  EXPECT_EQ(gk->RegTempStatusIndReq(trunk, kBob, 0), 3) << "a device without a user";
}

// However often a receiver asks and however many devices the watched user has, one entry waits, and
// its consumption leaves nothing behind.
TEST_F(UserStatusTest, ATemporaryRegistrationIsOneEntryAndItsConsumptionLeavesNone) {
  Start();
  LogOn(L"bob", "10.0.0.2");
  LogOn(L"bob", "10.0.0.4");
  SDeviceImpl* carol = LogOn(L"carol", "10.0.0.3");
  ASSERT_EQ(gk->RegTempStatusIndReq(carol, kBob, 0), 0);
  // The same request again must not add a second entry. Bob's two devices must not multiply it
  // either, as the count below is 1.
  ASSERT_EQ(gk->RegTempStatusIndReq(carol, kBob, 0), 0);
  EXPECT_EQ(gk->GetTempRegistrationCount(kBob), 1u);
  EXPECT_EQ(Targets(kBob, true, true).count(carol), 1u);
  EXPECT_EQ(gk->GetTempRegistrationCount(kBob), 0u);
  EXPECT_EQ(Targets(kBob, true, true).count(carol), 0u);
}

// A one-time registration goes with the device that waits for it, unless another device of the same
// receiver still waits too.
TEST_F(UserStatusTest, TemporaryRegistrationsGoWithTheirReceivingDevice) {
  Start();
  LogOn(L"bob", "10.0.0.2");
  SDeviceImpl* carol = LogOn(L"carol", "10.0.0.3");
  SDeviceImpl* carolsSecond = LogOn(L"carol", "10.0.0.5");
  ASSERT_EQ(gk->RegTempStatusIndReq(carol, kBob, 0), 0);
  ASSERT_EQ(gk->RegTempStatusIndReq(carolsSecond, kBob, 0), 0);
  // The count is remembered and not fixed to a number, so the test holds whether the two devices
  // of carol share an entry or have one each.
  const size_t entries = gk->GetTempRegistrationCount(kBob);
  ASSERT_GT(entries, 0u);
  EXPECT_EQ(gk->ReleaseDevice(carolsSecond), 0);
  EXPECT_EQ(gk->GetTempRegistrationCount(kBob), entries) << "carol's first device still waits";
  // Asked without remove, so that looking does not use up the registration whose end with the
  // device is checked next.
  EXPECT_EQ(Targets(kBob, true, false).count(carol), 1u);
  EXPECT_EQ(gk->ReleaseDevice(carol), 0);
  EXPECT_EQ(gk->GetTempRegistrationCount(kBob), 0u);
}

TEST_F(UserStatusTest, CallNotificationReachesNoCtiDevice) {
  Start();
  SDeviceImpl* bob = LogOn(L"bob", "10.0.0.2");
  // Logged on for the same user as the device above, so that being a CTI device is the one thing
  // that can keep it out of the targets.
  LogOn(L"bob", "10.0.0.4", true);  // a CTI device of bob
  std::set<int> called{kAlice};
  VkTCL::SDeviceSet targets;
  // No device has registered for alice's status here. Bob's relation to her calls in the store is
  // enough to be notified.
  EXPECT_EQ(gk->GetIncomingCallSigTargts(nullptr, &called, &targets, 0), 0);
  EXPECT_EQ(targets, VkTCL::SDeviceSet{bob});
  for (VkTCL::SDevice* d : targets) VK_DECREF(d);
  std::set<int> none;
  EXPECT_EQ(gk->GetIncomingCallSigTargts(nullptr, &none, &targets, 0), 3);
  // A store failure is reported and finds nothing.
  FailNext("GetSignalDestinations", 1);
  // A new set, because the one above still has bob's device in it and could not show that the
  // failed query found nothing.
  VkTCL::SDeviceSet failed;
  EXPECT_EQ(gk->GetIncomingCallSigTargts(nullptr, &called, &failed, 0), 1);
  EXPECT_TRUE(failed.empty());
}

}  // namespace
}  // namespace gktest
