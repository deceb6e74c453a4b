// The PBX leg and the call hub: the leg's DTMF buffer and recording slots, the hub's leg signals,
// its peer-address (CLI) logic, media distribution and hold bandwidth.
#include <gtest/gtest.h>

#include <memory>

#include "HubFixture.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/Events.h"
#include "PbxTestClock.h"

using namespace PBXCtl;
using PbxTest::Party;
using PbxTest::RecordingHub;

namespace {

// Legs and hubs are driven directly here, without a running call flow. Party supplies a leg with
// its underlying call, and RecordingHub keeps the ids of the events a signal queues, so a test can
// compare both the immediate answer and what was passed on. Hubs are ended with Delete before the
// parties go, and calls that return a leg hand over a reference to be released. The environment
// registered on this line puts the tests on virtual time.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

// ---- the leg ---------------------------------------------------------------------------------------

TEST(PbxLeg, DtmfBufferRestartsAfterAPauseAndKeepsOnlyItsEnd) {
  Party a;
  // The time of each digit is passed in by the caller, so a fixed start is enough and no clock has
  // to be advanced.
  Tools::STime t0(0, 0, 12, 1, 6, 2026, 0);
  struct Step {
    const wchar_t* digits;
    // Counted from t0, not from the previous step. The pause is the difference between neighbours:
    // 10 - 0 = 10 keeps the buffer, 21 - 10 = 11 restarts it, and 22 - 21 = 1 appends 45 to 3.
    int atSecond;
    const wchar_t* buffer;
  } const steps[] = {
      {L"1", 0, L"1"}, {L"2", 10, L"12"},  // exactly 10 s apart still accumulates
      {L"3", 21, L"3"},                    // 11 s later the buffer starts anew
      {L"45", 22, L"345"},
  };
  // Before any digit and after a clear the buffer reads empty.
  for (int round = 0; round < 2; ++round) {
    // The first round clears a buffer that was never filled, the second one that holds the 9
    // appended below.
    a.leg->ClearDTMFDigits();
    EXPECT_EQ(a.leg->GetDTMFDigits(), L"");
    EXPECT_TRUE(a.leg->DTMFBufferEndsWith(L""));
    EXPECT_FALSE(a.leg->DTMFBufferEndsWith(L"1"));
    a.leg->AppendDTMFDigits(L"9", t0);
  }
  a.leg->ClearDTMFDigits();
  for (const Step& s : steps) {
    a.leg->AppendDTMFDigits(s.digits, t0 + Tools::STimeInterval(int64_t(s.atSecond) * 1000));
    EXPECT_EQ(a.leg->GetDTMFDigits(), s.buffer) << "after " << s.atSecond << " s";
  }
  EXPECT_TRUE(a.leg->DTMFBufferEndsWith(L"45"));
  EXPECT_TRUE(a.leg->DTMFBufferEndsWith(L""));
  // Digits from before the pause must not count towards a match, even though 1, 2, 3, 4 and 5 were
  // dialled in this order.
  EXPECT_FALSE(a.leg->DTMFBufferEndsWith(L"12345"));
  // A peer that keeps sending digits does not grow the buffer without end.
  for (int i = 0; i < 1000; ++i) a.leg->AppendDTMFDigits(L"0123456789", t0 + Tools::STimeInterval(22000));
  // All 10000 further digits carry the time of the last step, so no pause resets the buffer and
  // the length limit alone keeps it short. What is cut off is the front: the newest digits still
  // match.
  EXPECT_EQ(a.leg->GetDTMFDigits().size(), SPBXCall::kDtmfBufferMax);
  EXPECT_TRUE(a.leg->DTMFBufferEndsWith(L"789"));
}

TEST(PbxLeg, RecordingSlots) {
  Party a;
  // Plain integers serve as peers because it is their distinct addresses that tell the recordings
  // apart.
  int peer1 = 0, peer2 = 0, peer3 = 0, index = -1;
  // No slot set yet: both read free.
  a.leg->ClearRecording(0);
  EXPECT_FALSE(a.leg->IsRecording());
  EXPECT_EQ(a.leg->GetRecording(1), nullptr);
  // A free slot holds null, yet looking for null must not report it as a recording.
  EXPECT_FALSE(a.leg->GetRecordingIndex(nullptr, index));
  ASSERT_TRUE(a.leg->GetFreeRecordingSlot(index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(a.leg->SetRecording(0, &peer1, true));
  EXPECT_FALSE(a.leg->SetRecording(0, &peer2, false));  // used
  EXPECT_TRUE(a.leg->SetRecording(1, &peer2, false));
  EXPECT_FALSE(a.leg->GetFreeRecordingSlot(index));  // a third finds none
  // Slots 0 and 1 are the whole range. Setting slot 2 fails, reading it gives null, and clearing
  // slot 7 below does nothing.
  EXPECT_FALSE(a.leg->SetRecording(2, &peer3, false));
  EXPECT_EQ(a.leg->GetRecording(2), nullptr);
  ASSERT_TRUE(a.leg->GetRecordingIndex(&peer2, index));
  EXPECT_EQ(index, 1);
  a.leg->ClearRecording(1);
  a.leg->ClearRecording(7);  // ignored
  EXPECT_TRUE(a.leg->GetFreeRecordingSlot(index));
  // The free slot is found by its state and not by counting: slot 1 is offered again while slot 0
  // stays in use.
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(a.leg->IsRecording());
  EXPECT_TRUE(a.leg->HasRecording(&peer1));
  EXPECT_FALSE(a.leg->HasRecording(&peer2));
  a.leg->ClearRecording(0);  // both cleared: reads as before the first
  EXPECT_FALSE(a.leg->IsRecording());
  EXPECT_EQ(a.leg->GetRecording(0), nullptr);
  ASSERT_TRUE(a.leg->GetFreeRecordingSlot(index));
  EXPECT_EQ(index, 0);
}

TEST(PbxLeg, InboundTrunkOnlyForIncomingTrunkCalls) {
  // The arguments are device type, entity type and entity id; entity type 2 is a trunk.
  Party user(VkTCL::DeviceTypes::SIPClient, 1, 7), trunk(VkTCL::DeviceTypes::SIPGateway, 2, 3);
  EXPECT_FALSE(user.leg->inboundTrunk);
  EXPECT_TRUE(trunk.leg->inboundTrunk);
  // A second leg on the same trunk call, this time marked as not incoming. The trunk alone must
  // not set inboundTrunk.
  auto* out = new SPBXCall(trunk.call, false, 0);
  VK_INCREF(out);
  EXPECT_FALSE(out->inboundTrunk);
  out->SetCallHub(nullptr);
  VK_DECREF(out);
}

// ---- leg signals -----------------------------------------------------------------------------------

// A hub with A (originating), B and a Notification leg C, and a stranger leg D in no hub.
struct SignalHub {
  SignalHub() : a(1, 1, 10), b(1, 1, 20), c(1, 1, 30), d(1, 1, 40) {
    hub = new RecordingHub(a.leg, nullptr);
    hub->AddOutgoingCall(b.leg, VkTCL::EntityTypes::Client, 20);
    // The type is set before the leg joins, so the hub knows it as a Notification leg from the
    // start.
    c.leg->callType = VkTCL::CallTypes::Notification;
    hub->AddOutgoingCall(c.leg, VkTCL::EntityTypes::Client, 30);
  }
  // The destructor body runs before the members are destroyed, so the hub lets go of its legs
  // while the parties still exist.
  ~SignalHub() { hub->Delete(); }
  Party a, b, c, d;
  RecordingHub* hub;
};

TEST(CallHubSignals, AnswersAndQueuedEvents) {
  using Signal = std::function<int(SignalHub&, VkTCL::STclCall*)>;
  VkTCL::SAddressParams number(L"200", true);
  VkTCL::SMediaChannelInfo channel;
  VkTCL::SMediaChannelInfoList list;
  // One message serves all cases. The test's own reference keeps it alive when the hub of an
  // earlier case, with its events, is gone.
  auto* info = new VkTCL::SBaseInfoMessage();
  VK_INCREF(info);
  struct Case {
    const char* name;
    Signal signal;
    char leg;  // 'a' originating, 'b' destination, 'd' not in the hub
    // In this table 0 goes with a queued event, while 3 and 4 mean the signal was turned down and
    // nothing was queued. Callers thus learn of a refusal at once, not through the state machine.
    int answer;
    int event;  // -1 none
  } const cases[] = {
      {"Dial", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnDial(l, &number); }, 'a', 0, EvDial},
      {"Dial unknown", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnDial(l, &number); }, 'd', 3, -1},
      {"Proceeding", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnCallProceeding(l, &number); }, 'b', 0, EvCallProceeding},
      {"Alerting", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnAlerting(l, 0, &number, false, 0); }, 'b', 0, EvAlert},
      {"Alerting unknown", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnAlerting(l, 0, &number, false, 0); }, 'd', 3, -1},
      {"Connect", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnConnect(l, &channel); }, 'b', 0, EvConnect},
      {"Connect from originator", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnConnect(l, &channel); }, 'a', 3, -1},
      {"Disconnect", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnDisconnect(l, VkTCL::ResultBusy, false, 0); }, 'b', 0, EvDisconnect},
      {"Disconnect unknown", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnDisconnect(l, VkTCL::ResultBusy, false, 0); }, 'd', 3, -1},
      {"BusyInfo", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnBusyInfo(l, VkTCL::ResultBusy); }, 'b', 0, EvBusyInfo},
      {"InfoMessage", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnInfoMessage(l, info); }, 'a', 0, EvInfoMessage},
      {"InfoMessage null", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnInfoMessage(l, nullptr); }, 'a', 3, -1},
      {"MediaInfo A", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnMediaInfo(l, 0, &list, false); }, 'a', 0, EvMediaInfoA},
      {"MediaInfo B", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnMediaInfo(l, 0, &list, true); }, 'b', 0, EvMediaInfoB},
      {"MediaInfo unknown", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnMediaInfo(l, 0, &list, true); }, 'd', 3, -1},
      {"Hold, two active legs", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnHold(l, 1); }, 'a', 0, EvHold},
      {"Charges", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnChargingInfo(l, L"EUR", 2, 0.5); }, 'b', 0, EvCharges},
      {"Deflect", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnDeflect(l, nullptr); }, 'b', 0, EvDisconnect},
      {"Callback request", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnCallbackRequest(l, 1); }, 'a', 0, EvCallbackRequest},
      {"Direct call, three legs", [&](SignalHub& h, VkTCL::STclCall* l) { return h.hub->OnDirectCall(l); }, 'a', 4, -1},
  };
  // The Notification leg matters to two rows: it is not counted as active, so Hold is accepted
  // with A and B, but it does count as a leg for the direct call, which is refused with 4.
  for (const Case& c : cases) {
    // A new hub for each case, so that queued holds the events of this signal alone.
    SignalHub h;
    VkTCL::STclCall* leg = c.leg == 'a' ? h.a.leg : c.leg == 'b' ? h.b.leg : h.d.leg;
    EXPECT_EQ(c.signal(h, leg), c.answer) << c.name;
    const std::vector<int> expected = c.event < 0 ? std::vector<int>{} : std::vector<int>{c.event};
    EXPECT_EQ(h.hub->queued, expected) << c.name;
  }
  VK_DECREF(info);
}

TEST(CallHubSignals, HoldCountsActiveLegsAndDirectCallWithOneLeg) {
  Party a(1, 1, 10), b(1, 1, 20), e(1, 1, 50);
  auto* hub = new RecordingHub(a.leg, nullptr);
  EXPECT_EQ(hub->OnDirectCall(a.leg), 0);  // only the originating leg: remembered, no event
  EXPECT_EQ(hub->requestedCallType, VkTCL::CallTypes::Direct);
  EXPECT_TRUE(hub->queued.empty());
  hub->AddOutgoingCall(b.leg, VkTCL::EntityTypes::Client, 20);
  hub->AddOutgoingCall(e.leg, VkTCL::EntityTypes::Client, 50);
  // All three legs are ordinary calls here, unlike in SignalHub. Hold and activate make sense
  // between two parties, so both are refused with 1 and queue nothing.
  EXPECT_EQ(hub->OnHold(a.leg, 1), 1);  // three active legs
  EXPECT_EQ(hub->OnActivate(a.leg, nullptr), 1);
  EXPECT_TRUE(hub->queued.empty());
  hub->Delete();
}

TEST(CallHubSignals, DeflectKeepsAnEarlierAddressForAnEmptyOne) {
  SignalHub h;
  VkTCL::SAddressParams to(L"300", true), empty;
  EXPECT_EQ(h.hub->OnDeflect(h.b.leg, &to), 0);
  // The empty address does not overwrite 300, but the deflection itself still counts: a second
  // disconnect event is queued.
  EXPECT_EQ(h.hub->OnDeflect(h.b.leg, &empty), 0);
  EXPECT_EQ(h.hub->deflectAddress, L"300");
  EXPECT_EQ(h.hub->queued, (std::vector<int>{EvDisconnect, EvDisconnect}));
}

TEST(CallHub, OtherCallOfTheOriginator) {
  Party a(1, 1, 10), note(1, 1, 30), normal(1, 1, 20), vm(VkTCL::DeviceTypes::Voicemail, 1, 99);
  auto* hub = new RecordingHub(a.leg, nullptr);
  note.leg->callType = VkTCL::CallTypes::Notification;
  hub->AddOutgoingCall(note.leg, VkTCL::EntityTypes::Client, 30);
  hub->AddOutgoingCall(normal.leg, VkTCL::EntityTypes::Client, 20);
  // The Notification leg was added first and is still passed over for the ordinary one, so the
  // order of adding does not decide. The returned leg carries a reference for the caller.
  VkTCL::STclCall* other = hub->GetOtherCall(a.leg);
  EXPECT_EQ(other, normal.leg);
  // EXPECT_EQ does not end the test on a mismatch, so a null result has to be caught here before
  // the release.
  if (other) VK_DECREF(other);
  hub->AddOutgoingCall(vm.leg, VkTCL::EntityTypes::Client, 99);
  ASSERT_TRUE(hub->SetDestCall(vm.leg));
  other = hub->GetOtherCall(a.leg);  // a voicemail destination is passed over
  EXPECT_EQ(other, normal.leg);
  if (other) VK_DECREF(other);
  // Being chosen as the destination outweighs the leg type: the Notification leg skipped above is
  // now the one returned.
  ASSERT_TRUE(hub->SetDestCall(note.leg));
  other = hub->GetOtherCall(a.leg);
  EXPECT_EQ(other, note.leg);
  if (other) VK_DECREF(other);
  hub->Delete();
}

// ---- the presented peer address ------------------------------------------------------------------

// Installs a gatekeeper for one test.
struct GatekeeperScope {
  explicit GatekeeperScope(VkTCL::SGatekeeper* gk) { PBXServices().gatekeeper = gk; }
  // The registry is cleared on every way out of the test, including an ASSERT that returns early.
  // Declare the scope after the gatekeeper, so that it is destroyed first and the registry does
  // not point to a dead object.
  ~GatekeeperScope() { PBXServices().gatekeeper = nullptr; }
};

TEST(CallHubPeerAddress, Cases) {
  PbxTest::FakeGatekeeper gk;
  GatekeeperScope scope(&gk);
  struct Case {
    const char* name;
    int askerType;   // entity type of B (the asking destination)
    bool restrictA;  // A presents itself restricted
    int cliMode;
    bool redirecting;
    bool restricted;  // expected
  } const cases[] = {
      {"internal parties see each other", 1, true, 1, false, false},
      {"trunk destination of a restricted user", 2, true, 1, false, true},
      {"unrestricted", 1, false, 1, false, false},
      {"cliMode 3 with a redirecting party", 1, false, 3, true, true},
      {"cliMode 2 with a redirecting party", 1, false, 2, true, false},
  };
  for (const Case& c : cases) {
    // B is a SIP gateway device in all rows while its entity type varies, so it is the entity type
    // that separates internal from outside parties.
    Party a(1, 1, 10), b(VkTCL::DeviceTypes::SIPGateway, c.askerType, 20);
    VkTCL::SAddressParams own(L"100", true);
    own.SetPresRestricted(c.restrictA);
    auto* hub = new RecordingHub(a.leg, nullptr);
    {
      // The address is set under the hub's lock. The block releases the lock again before the hub
      // is used further.
      auto lock = std::make_unique<Tools::SRefMutexLock>(*hub, __FILE__, __LINE__);
      a.leg->SetOwnAddress(&own);
    }
    hub->AddOutgoingCall(b.leg, static_cast<VkTCL::EntityType>(c.askerType), 20);
    hub->cliMode = c.cliMode;
    hub->hasRedirectingParty = c.redirecting;
    hub->presentedCallingAddress = own;
    // A trunk destination also needs the called side described as outside: the entity type and the
    // public number the call was sent to.
    if (c.askerType == VkTCL::EntityTypes::Trunk) {
      hub->calledEntityType = VkTCL::EntityTypes::Trunk;
      hub->resolveParams->SetSrvCalledAddr(VkTCL::SAddressParams(L"+4930999", true));
    }
    VkTCL::SAddressParams out;
    EXPECT_EQ(hub->OnGetPeerAddress(b.leg, out), 0) << c.name;
    // The restriction of A is hidden from an internal asker and kept for a trunk. With a
    // redirecting party, cliMode 3 restricts even an unrestricted A, while cliMode 2 does not.
    EXPECT_EQ(out.IsPresRestricted(), c.restricted) << c.name;
    // Restriction is a mark on the address: the number is still filled in, and whoever presents it
    // has to respect the flag.
    EXPECT_EQ(out.GetAddress(), L"100") << c.name;
    hub->Delete();
  }
}

TEST(CallHubPeerAddress, OutsideCallerSeesTheInitiallyCalledPublicNumber) {
  PbxTest::FakeGatekeeper gk;
  GatekeeperScope scope(&gk);
  Party caller(VkTCL::DeviceTypes::SIPGateway, 2, 5), user(1, 1, 20);
  auto* hub = new RecordingHub(caller.leg, nullptr);
  hub->AddOutgoingCall(user.leg, VkTCL::EntityTypes::Client, 20);
  ASSERT_NE(hub->resolveParams, nullptr);
  // The call now runs under the internal number 20, while the number the caller dialled, +4930123,
  // is kept in the previous resolve block.
  hub->resolveParams->SetSrvCalledAddrInt(VkTCL::SAddressParams(L"20", true));
  VkTCL::SResolveAddressParams* prev = gk.CreateResolveAddrParams(0, hub->resolveParams, __FILE__, __LINE__);
  prev->SetSrvCalledAddr(VkTCL::SAddressParams(L"+4930123", true));
  hub->SetPrevResolveParams(prev);
  // The hub holds its own reference to the block, so the test can drop its share before the
  // address is asked for.
  VK_DECREF(prev);
  VkTCL::SAddressParams out;
  EXPECT_EQ(hub->OnGetPeerAddress(caller.leg, out), 0);
  EXPECT_EQ(out.GetAddress(), L"+4930123");
  // Without the mapping the outside caller is shown nothing.
  hub->SetPrevResolveParams(nullptr);
  // The same output object is passed again. It still holds +4930123, so the hub has to empty it
  // and not just leave it alone.
  EXPECT_EQ(hub->OnGetPeerAddress(caller.leg, out), 0);
  EXPECT_EQ(out.GetAddress(), L"");
  hub->Delete();
}

// ---- media distribution and hold bandwidth ---------------------------------------------------------

struct MediaLeg : TclTest::FakeBaseCall {
  using FakeBaseCall::FakeBaseCall;
  int SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool) override {
    // A null list is noted as -1, to keep it apart from an empty one, which gives 0.
    sent.push_back(list ? static_cast<int>(list->Size()) : -1);
    // An empty or null list leaves the previously seen codec in place.
    if (list && list->Size()) codec = (*list)[0].codec;
    return 0;
  }
  std::vector<int> sent;
  int codec = -1;
};

TEST(CallHubMedia, DistributionNarrowsToTheCallsCodec) {
  auto* device = new TclTest::FakeDevice();
  VK_INCREF(device);
  device->entityType_ = 1;
  device->entityId_ = 1;
  MediaLeg* calls[3];
  SPBXCall* legs[3];
  for (int i = 0; i < 3; ++i) {
    calls[i] = new MediaLeg(device);
    VK_INCREF(calls[i]);
    // The first leg is the incoming one and so the originator; the other two are destinations.
    legs[i] = new SPBXCall(calls[i], i == 0, 0);
    VK_INCREF(legs[i]);
  }
  legs[2]->callType = VkTCL::CallTypes::BusyInfoReq;
  auto* hub = new RecordingHub(legs[0], nullptr);
  hub->AddOutgoingCall(legs[1], VkTCL::EntityTypes::Client, 1);
  hub->AddOutgoingCall(legs[2], VkTCL::EntityTypes::Client, 1);
  VkTCL::SMediaChannelInfoList offer(true, true, false);  // G.711u and G.729
  // DistributeMInfoA and B are called directly, so the test takes the hub's lock itself. The
  // unique_ptr lets it be released before the hub is deleted.
  auto lock = std::make_unique<Tools::SRefMutexLock>(*hub, __FILE__, __LINE__);

  SPBXCtlMediaInfoAEvt a(legs[0]);
  a.mediaInfo = offer;
  EXPECT_FALSE(hub->DistributeMInfoA(a));  // codec not chosen yet: the whole list, not to busy queries
  EXPECT_EQ(calls[1]->sent, (std::vector<int>{2}));
  // The originator's own offer is not echoed back to it.
  EXPECT_TRUE(calls[0]->sent.empty());
  EXPECT_TRUE(calls[2]->sent.empty());
  hub->hubMediaInfo.codec = VkTCL::CodecTypes::G729;
  EXPECT_FALSE(hub->DistributeMInfoA(a));
  // With G.729 chosen, the offer of two codecs shrinks to the one entry the call uses.
  EXPECT_EQ(calls[1]->sent.back(), 1);
  EXPECT_EQ(calls[1]->codec, VkTCL::CodecTypes::G729);

  SPBXCtlMediaInfoBEvt fromOrig(legs[0]);
  fromOrig.mediaInfo = offer;
  EXPECT_TRUE(hub->DistributeMInfoB(fromOrig));  // weird: nothing sent
  SPBXCtlMediaInfoBEvt b(legs[1]);
  // This offer holds G.711u alone while the call runs on G.729. Narrowing leaves nothing to send,
  // so the call returns true and the originator hears nothing.
  b.mediaInfo = VkTCL::SMediaChannelInfoList(true, false, false);
  EXPECT_TRUE(hub->DistributeMInfoB(b));  // the B side lacks the call's codec
  EXPECT_TRUE(calls[0]->sent.empty());
  b.mediaInfo = offer;
  EXPECT_FALSE(hub->DistributeMInfoB(b));
  // One entry in total: the two failed attempts before this sent nothing.
  EXPECT_EQ(calls[0]->sent, (std::vector<int>{1}));
  lock.reset();

  // The hub goes first, then each leg before the call it wraps, and the shared device last, so
  // nothing is released while something above it may still use it.
  hub->Delete();
  for (int i = 0; i < 3; ++i) {
    VK_DECREF(legs[i]);
    VK_DECREF(calls[i]);
  }
  VK_DECREF(device);
}

TEST(CallHubMedia, HoldBandwidthRecords) {
  Party a(1, 1, 10), b(1, 1, 20), conf(VkTCL::DeviceTypes::Conference, 1, 30);
  auto* hub = new RecordingHub(a.leg, nullptr);
  hub->AddOutgoingCall(b.leg, VkTCL::EntityTypes::Client, 20);
  int *amount = nullptr, *location = nullptr;
  // True here means that the hold may proceed, not that a record was handed out: amount stays
  // null, so a caller must check it before use.
  EXPECT_TRUE(hub->AllocateBandwidthHld(conf.leg, &amount, &location));  // conferences need none
  EXPECT_EQ(amount, nullptr);
  *hub->HoldAmountOf(false) = 1;
  EXPECT_FALSE(hub->AllocateBandwidthHld(b.leg, &amount, &location));  // already held for that side
  // Even when the answer is false, the pointer is set to the existing record of that side.
  // HoldAmountOf takes true for the calling side and false for the called one.
  EXPECT_EQ(amount, hub->HoldAmountOf(false));
  // A shared double hold: the calling side's release hands its record to the called side.
  *hub->HoldAmountOf(true) = 1;
  *hub->HoldLocationOf(true) = 7;
  *hub->HoldAmountOf(false) = 0;
  // The flag marks the one record as shared by both holds. Releasing the calling side must then
  // move amount 1 and location 7 to the called side, because that hold goes on, and clear the flag
  // as the record has a single user again.
  hub->holdBandwidthFlag = true;
  EXPECT_TRUE(hub->FreeBandwidthForHold(a.leg));
  EXPECT_EQ(*hub->HoldAmountOf(false), 1);
  EXPECT_EQ(*hub->HoldLocationOf(false), 7);
  EXPECT_EQ(*hub->HoldAmountOf(true), 0);
  EXPECT_FALSE(hub->holdBandwidthFlag);
  EXPECT_TRUE(hub->FreeBandwidthForHold(a.leg));  // nothing held for the calling side
  // Without a leg no side can be determined, so the answer is false, unlike the true for a side
  // that holds nothing.
  EXPECT_FALSE(hub->FreeBandwidthForHold(nullptr));
  hub->Delete();
}

}  // namespace
