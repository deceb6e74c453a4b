// A call through the control layer: device-side legs of a fake protocol, control-side legs and a hub
// of a fake PBX.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TclFakes.h"
#include "velklib/Lock.h"

using namespace VkTCL;
using namespace TclTest;

namespace {

class CallTest : public ::testing::Test {
protected:
  void SetUp() override {
    pbx.RegisterBaseEndpoint(DeviceType::SIPClient, &sip);
    VK_INCREF(deviceA);
    VK_INCREF(deviceB);
  }

  void TearDown() override {
    VK_DECREF(deviceA);
    VK_DECREF(deviceB);
  }

  // A device-side leg of the protocol with its own call mutex; the test holds one reference.
  FakeBaseCall* NewCall(SDevice* device) {
    auto* call = new FakeBaseCall(device);
    VK_INCREF(call);
    EXPECT_EQ(sip.PrepareCall(call), TclOk);
    return call;
  }

  // A device-side leg for an outgoing call of `hub`, made by the device's endpoint: it shares the
  // hub's mutex. The test holds one reference.
  FakeBaseCall* NewOutgoing(FakeHub* hub, SDevice* device) {
    SBaseCall* call = nullptr;
    EXPECT_EQ(pbx.OutgoingCall(hub, device, &call, 0), TclOk);
    EXPECT_EQ(call->PeekRefMutex(), hub->PeekRefMutex());
    return static_cast<FakeBaseCall*>(call);
  }

  FakeDevice* deviceA = new FakeDevice(DeviceType::SIPClient);
  FakeDevice* deviceB = new FakeDevice(DeviceType::SIPClient);
  FakeProtocolEndpoint sip;
  FakePbxEndpoint pbx;
};

TEST_F(CallTest, IncomingLegRelaysBothWaysAndTearsDownToZero) {
  {
    FakePbxEndpoint callPbx;
    FakeProtocolEndpoint callSip;
    callPbx.RegisterBaseEndpoint(DeviceType::SIPClient, &callSip);

    auto* incoming = new FakeBaseCall(deviceA);
    VK_INCREF(incoming);
    ASSERT_EQ(callSip.IncomingCall(incoming), TclOk);

    // The leg got its call number and mutex and reached the control side.
    ASSERT_NE(incoming->GetConnectionId(), 0u);
    ASSERT_NE(incoming->PeekRefMutex(), nullptr);
    ASSERT_EQ(callPbx.hubs.size(), 1u);
    FakeHub* hub = callPbx.hubs[0];
    STclCall* leg = incoming->GetTclCall();
    ASSERT_NE(leg, nullptr);
    EXPECT_EQ(leg->GetCallHub(), hub);
    EXPECT_EQ(leg->GetBaseCall(), incoming);
    EXPECT_EQ(leg->PeekRefMutex(), incoming->PeekRefMutex());
    EXPECT_EQ(hub->PeekRefMutex(), incoming->PeekRefMutex());
    EXPECT_EQ(leg->GetConnectionId(), incoming->GetConnectionId());
    EXPECT_EQ(hub->GetConnectionId(), incoming->GetConnectionId());
    EXPECT_TRUE(hub->IsOrigCall(leg));

    // A request relays up to the hub's handler.
    SAddressParams number(L"123", false);
    hub->dialAnswer = 4;
    EXPECT_EQ(incoming->Dial(&number), 4);
    EXPECT_EQ(hub->lastDialled, L"123");
    SAddressParams called;
    EXPECT_EQ(incoming->GetCalledAddress(called), TclOk);
    EXPECT_EQ(called.GetAddress(), L"123");

    // A command relays down to the protocol's Signal slot.
    {
      Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
      EXPECT_EQ(leg->SignalDial(&number), TclOk);
      EXPECT_EQ(leg->SignalHold(1), TclNotImpl);
    }
    EXPECT_EQ(incoming->dialled, L"123");

    // An outgoing leg comes from the device's endpoint and shares the hub's mutex.
    SBaseCall* outgoing = nullptr;
    {
      Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
      ASSERT_EQ(callPbx.OutgoingCall(hub, deviceB, &outgoing, 0), TclOk);
      ASSERT_NE(outgoing, nullptr);
      EXPECT_EQ(outgoing->PeekRefMutex(), hub->PeekRefMutex());
      auto* outLeg = new FakeLeg(outgoing);
      EXPECT_EQ(outLeg->PeekRefMutex(), hub->PeekRefMutex());
      EXPECT_EQ(hub->AddOutgoingCall(outLeg, EntityType::Client, 5), TclOk);
      EXPECT_EQ(outLeg->GetConnectionId(), hub->GetConnectionId());
      EXPECT_EQ(hub->GetNumCalls(), 2u);
    }

    // Teardown: the incoming side hangs up, the hub disconnects the rest and lets the legs go.
    EXPECT_EQ(incoming->Disconnect(ResultSuccess, false, 0), TclOk);
    EXPECT_TRUE(incoming->IsTornDown());
    EXPECT_EQ(incoming->Dial(&number), TclTornDown);
    {
      Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
      EXPECT_EQ(hub->DisconnectAll(ResultCallDisconnected, false), TclOk);
      EXPECT_EQ(static_cast<FakeBaseCall*>(outgoing)->disconnectedWith, ResultCallDisconnected);
      EXPECT_EQ(hub->OnRemoveCall(outgoing->GetTclCall()), TclOk);
    }
    EXPECT_EQ(hub->GetNumCalls(), 0u);
    EXPECT_EQ(FakeLeg::live, 0);
    VK_DECREF(incoming);
    VK_DECREF(outgoing);
    EXPECT_EQ(FakeBaseCall::live, 0);
    EXPECT_EQ(FakeHub::live, 1);  // the PBX's own reference
  }
  EXPECT_EQ(FakeHub::live, 0);
  EXPECT_EQ(deviceA->GetRefCount(), 1);
  EXPECT_EQ(deviceB->GetRefCount(), 1);
}

TEST_F(CallTest, LegEdgeCases) {
  FakeBaseCall* call = NewCall(deviceA);
  auto* leg = new FakeLeg(call);
  auto* hub = new FakeHub(leg);
  VK_INCREF(hub);
  FakeBaseCall* lonely = NewCall(deviceB);
  {
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);

  // A complete called address is not merged again.
  SAddressParams first(L"100", true);
  EXPECT_EQ(leg->Dial(&first), TclOk);
  SAddressParams more(L"9", false);
  EXPECT_EQ(leg->Dial(&more), TclOk);
  SAddressParams called;
  leg->GetCalledAddress(called);
  EXPECT_EQ(called.GetAddress(), L"100");
  EXPECT_EQ(hub->lastDialled, L"9");

  // Empty media lists are refused before anything is passed on.
  SMediaChannelInfoList empty;
  const int requests = hub->requests;
  EXPECT_EQ(leg->MediaInfo(0, &empty, false), TclFailed);
  EXPECT_EQ(leg->SignalMediaInfo(&empty, false), TclFailed);
  EXPECT_EQ(hub->requests, requests);
  EXPECT_EQ(call->mediaInfos, 0);
  SMediaChannelInfoList one(true, false, false);
  EXPECT_EQ(leg->SignalMediaInfo(&one, true), TclOk);
  EXPECT_EQ(call->mediaInfos, 1);

  // A refused own address leaves the old one.
  SAddressParams own(L"200", true);
  EXPECT_EQ(leg->SetOwnAddress(&own), TclOk);
  hub->ownAddressAnswer = 6;
  SAddressParams other(L"300", true);
  EXPECT_EQ(leg->SetOwnAddress(&other), 6);
  SAddressParams current;
  leg->GetOwnAddress(current);
  EXPECT_EQ(current.GetAddress(), L"200");

  // The redirecting party reads as unset before one is set and after it is cleared.
  SAddressParams bob(L"200", true);
  bob.SetName(L"Bob");
  bob.SetPresInd(1);
  SAddressParams completeOnly;
  completeOnly.SetComplete(true);
  const SAddressParams unset;
  struct RedirStep {
    const char* what;
    const SAddressParams* set;
    const SAddressParams& reads;
  } const redirSteps[] = {{"before any", nullptr, unset},
                          {"an unset one", &unset, unset},
                          {"only the complete flag", &completeOnly, completeOnly},
                          {"a party", &bob, bob},
                          {"cleared", &unset, unset}};
  for (const RedirStep& step : redirSteps) {
    if (step.set) {
      EXPECT_EQ(leg->SetRedirAddress(*step.set), TclOk);
    }
    SAddressParams read(L"stale", false);
    read.SetName(L"stale");
    EXPECT_EQ(leg->GetRedirAddress(read), TclOk);
    EXPECT_EQ(read.Print(), step.reads.Print()) << step.what;
  }

  // Transfer to a device-side call whose leg is gone hands a null leg to the hub.
  EXPECT_EQ(leg->Transfer(lonely), TclOk);
  EXPECT_EQ(hub->transferTarget, nullptr);

  // Detaching the leg from its hub tears its device side down, once.
  VK_INCREF(leg);
  EXPECT_EQ(hub->OnRemoveCall(leg), TclOk);
  EXPECT_EQ(leg->GetCallHub(), nullptr);
  EXPECT_EQ(leg->GetBaseCall(), nullptr);
  EXPECT_TRUE(call->IsTornDown());
  leg->SetCallHub(nullptr);
  EXPECT_EQ(hub->OnRemoveCall(leg), TclFailed);

  // The Signal operations that complete the number do so even without a device side.
  SAddressParams partial(L"55", false);
  leg->SetCalledAddress(partial);
  EXPECT_EQ(leg->SignalCallProceeding(nullptr, false), TclFailed);
  leg->GetCalledAddress(called);
  EXPECT_TRUE(called.GetComplete());
  leg->SetCalledAddress(partial);
  EXPECT_EQ(leg->SignalAlerting(nullptr, 0, 0, 0, false), TclFailed);
  leg->GetCalledAddress(called);
  EXPECT_TRUE(called.GetComplete());
  leg->SetCalledAddress(partial);
  EXPECT_EQ(leg->SignalConnect(nullptr, false, false, nullptr), TclFailed);
  leg->GetCalledAddress(called);
  EXPECT_TRUE(called.GetComplete());
  EXPECT_EQ(leg->Hold(1), TclFailed);
  EXPECT_FALSE(leg->IsRedialListEntrySup());
  EXPECT_EQ(leg->Connect(nullptr), TclFailed);
  EXPECT_EQ(leg->GetDevice(), nullptr);
  }

  VK_DECREF(leg);
  VK_DECREF(lonely);
  VK_DECREF(call);
  VK_DECREF(hub);
}

TEST_F(CallTest, HubListOperations) {
  FakeBaseCall* calls[4] = {NewCall(deviceA), nullptr, nullptr, NewCall(deviceB)};
  auto* first = new FakeLeg(calls[0]);
  auto* hub = new FakeHub(first);
  VK_INCREF(hub);
  calls[1] = NewOutgoing(hub, deviceB);
  calls[2] = NewOutgoing(hub, deviceB);
  auto* newHub = new FakeHub(nullptr);
  VK_INCREF(newHub);
  {
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);

  // Only the first leg: no peer.
  EXPECT_EQ(hub->GetOtherCall(first), nullptr);
  SAddressParams peer(L"stale", true);
  EXPECT_EQ(hub->OnGetPeerAddress(first, peer), TclFailed);
  EXPECT_TRUE(peer.IsEmpty());
  SMediaChannelInfoList media;
  EXPECT_EQ(hub->OnGetPeerMCIList(first, media), TclFailed);

  auto* second = new FakeLeg(calls[1]);
  auto* third = new FakeLeg(calls[2]);
  hub->AddOutgoingCall(second, EntityType::Client, 1);
  hub->AddOutgoingCall(third, EntityType::Trunk, 2);
  // The other leg of the first is the last added, or the destination once there is one; every other
  // leg's is the first.
  auto other = [&](STclCall* leg) {
    STclCall* found = hub->GetOtherCall(leg);
    if (found) VK_DECREF(found);
    return found;
  };
  EXPECT_EQ(other(first), third);
  EXPECT_FALSE(hub->SetDestCall(first));
  EXPECT_TRUE(hub->SetDestCall(second));
  EXPECT_EQ(other(first), second);
  EXPECT_EQ(other(third), first);

  // The peer's media list is the neighbour's.
  SMediaChannelInfoList offer;
  offer.Add(SMediaChannelInfo(Tools::SIpAddress(192, 0, 2, 7, 4000), 4001, CodecType::G711a));
  calls[1]->SetMCIList(offer);
  EXPECT_EQ(hub->OnGetPeerMCIList(first, media), TclOk);
  EXPECT_TRUE(media.IsValid());

  // A replacement takes the entry and the hub's mutex.
  auto* replacement = new FakeLeg(calls[3]);
  EXPECT_NE(replacement->PeekRefMutex(), hub->PeekRefMutex());
  EXPECT_TRUE(hub->ReplaceCall(replacement, replacement));
  EXPECT_FALSE(hub->ReplaceCall(third, replacement));
  EXPECT_EQ(replacement->PeekRefMutex(), hub->PeekRefMutex());
  EXPECT_EQ(calls[3]->PeekRefMutex(), hub->PeekRefMutex());
  EXPECT_TRUE(hub->ContainsCall(replacement));
  EXPECT_FALSE(hub->ContainsCall(third));
  VK_INCREF(replacement);  // the list's reference, handed over by the replaced leg's owner
  third->SetCallHub(nullptr);
  VK_DECREF(third);

  // Keeping nothing disconnects nothing; keeping the first disconnects the others.
  EXPECT_EQ(hub->DisconnectAllBut2(nullptr, second, ResultBusy, false), TclOk);
  for (FakeBaseCall* call : calls) EXPECT_EQ(call->disconnectedWith, -1);
  EXPECT_EQ(hub->DisconnectAllBut2(first, replacement, ResultBusy, false), TclOk);
  EXPECT_EQ(calls[0]->disconnectedWith, -1);
  EXPECT_EQ(calls[1]->disconnectedWith, ResultBusy);
  EXPECT_EQ(calls[3]->disconnectedWith, -1);

  // The peer moves to another hub with one reference for the caller.
  STclCall* moved = nullptr;
  EXPECT_EQ(hub->TransferOtherCall(newHub, nullptr, &moved), TclInvalidArg);
  EXPECT_EQ(hub->TransferOtherCall(newHub, second, nullptr), TclInvalidArg);
  const size_t before = hub->GetNumCalls();
  EXPECT_EQ(hub->TransferOtherCall(newHub, second, &moved), TclOk);
  EXPECT_EQ(moved, first);
  EXPECT_EQ(hub->GetNumCalls(), before - 1);
  EXPECT_EQ(first->GetCallHub(), newHub);
  EXPECT_FALSE(hub->IsOrigCall(first));
  first->SetCallHub(nullptr);
  VK_DECREF(moved);

  // With the first leg gone no leg is the originating one.
  for (STclCall* leg : {static_cast<STclCall*>(second), static_cast<STclCall*>(replacement)})
    EXPECT_FALSE(hub->IsOrigCall(leg));
  }

  hub->RemoveAllCalls();
  for (FakeBaseCall* call : calls) VK_DECREF(call);
  VK_DECREF(newHub);
  VK_DECREF(hub);
  EXPECT_EQ(FakeLeg::live, 0);
  EXPECT_EQ(FakeHub::live, 0);
}

TEST_F(CallTest, RemovingTheFirstLegClearsTheOriginatingLeg) {
  FakeBaseCall* a = NewCall(deviceA);
  auto* first = new FakeLeg(a);
  auto* hub = new FakeHub(first);
  VK_INCREF(hub);
  FakeBaseCall* b = NewOutgoing(hub, deviceB);
  auto* second = new FakeLeg(b);
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    hub->AddOutgoingCall(second, EntityType::Client, 3);
    EXPECT_TRUE(hub->IsOrigCall(first));
    EXPECT_EQ(hub->OnRemoveCall(first), TclOk);
    EXPECT_FALSE(hub->IsOrigCall(first));
    EXPECT_FALSE(hub->IsOrigCall(second));
    EXPECT_EQ(hub->GetFirstCall().call, nullptr);
  }
  hub->RemoveAllCalls();
  EXPECT_TRUE(b->IsTornDown());
  VK_DECREF(hub);
  VK_DECREF(a);
  VK_DECREF(b);
  EXPECT_EQ(FakeLeg::live, 0);
}

TEST_F(CallTest, DeviceSideStates) {
  FakeBaseCall* call = NewCall(deviceA);
  SAddressParams number(L"1", false);

  // Never attached: 1; bool queries false; the peer address 0 and untouched.
  EXPECT_EQ(call->Dial(&number), TclFailed);
  EXPECT_FALSE(call->IsPreferRedirFrom());
  EXPECT_EQ(call->GetLegValue(), 0);
  SAddressParams peer(L"keep", false);
  EXPECT_EQ(call->GetPeerAddress(peer), TclOk);
  EXPECT_EQ(peer.GetAddress(), L"keep");

  // Media is stored even without a control side.
  SMediaChannelInfoList out(false, false, true);
  EXPECT_EQ(call->GetMCIList(out), TclFailed);
  EXPECT_EQ(out.Size(), 1u);
  SMediaChannelInfoList offer(true, true, false);
  EXPECT_EQ(call->MediaInfo(0, &offer, false), TclFailed);
  EXPECT_EQ(call->GetMCIList(out), TclOk);
  EXPECT_EQ(out.Size(), 2u);

  // Attached, detached without teardown, then torn down by the control side.
  auto* leg = new FakeLeg(call);
  auto* hub = new FakeHub(leg);
  VK_INCREF(hub);
  EXPECT_EQ(call->Dial(&number), TclOk);
  EXPECT_EQ(call->Disconnect(ResultSuccess, true, 0), TclOk);  // late: still usable
  EXPECT_FALSE(call->IsTornDown());
  EXPECT_EQ(call->Dial(&number), TclOk);

  FakeBaseCall* other = NewCall(deviceB);
  EXPECT_EQ(call->Transfer(other), TclFailed);  // the target has no leg
  EXPECT_EQ(call->Transfer(nullptr), TclFailed);

  VK_INCREF(leg);
  EXPECT_EQ(call->DetachTclCall(), TclOk);
  EXPECT_EQ(call->Dial(&number), TclFailed);
  EXPECT_FALSE(call->IsTornDown());
  EXPECT_EQ(call->SetTclCall(leg), TclOk);
  EXPECT_EQ(call->Dial(&number), TclOk);
  EXPECT_EQ(call->SetTclCall(nullptr), TclOk);
  EXPECT_EQ(call->Dial(&number), TclTornDown);
  EXPECT_EQ(call->Transfer(other), TclTornDown);
  EXPECT_EQ(call->GetPeerAddress(peer), TclTornDown);
  VK_DECREF(leg);

  FakeBaseCall* ending = NewOutgoing(hub, deviceB);
  auto* endingLeg = new FakeLeg(ending);
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    hub->AddOutgoingCall(endingLeg, EntityType::Client, 1);
  }
  EXPECT_EQ(ending->Disconnect(ResultSuccess, false, 0), TclOk);  // not late: torn down for good
  EXPECT_TRUE(ending->IsTornDown());
  EXPECT_EQ(ending->Dial(&number), TclTornDown);

  hub->RemoveAllCalls();
  VK_DECREF(hub);
  VK_DECREF(call);
  VK_DECREF(other);
  VK_DECREF(ending);
  EXPECT_EQ(FakeLeg::live, 0);
  EXPECT_EQ(FakeHub::live, 0);
}

TEST_F(CallTest, SetBaseCallHandsTheLegToAnotherDeviceSide) {
  FakeBaseCall* oldSide = NewCall(deviceA);
  FakeBaseCall* newSide = NewCall(deviceB);
  auto* leg = new FakeLeg(oldSide);
  VK_INCREF(leg);
  EXPECT_EQ(leg->SetBaseCall(newSide), TclOk);
  EXPECT_EQ(newSide->SetTclCall(leg), TclOk);
  EXPECT_EQ(oldSide->DetachTclCall(), TclOk);
  EXPECT_EQ(leg->GetBaseCall(), newSide);
  EXPECT_EQ(leg->GetDevice(), deviceB);
  EXPECT_EQ(oldSide->GetRefCount(), 1);
  EXPECT_FALSE(oldSide->IsTornDown());
  // The leg lets its device side go when it leaves its (here: no) hub.
  leg->SetCallHub(nullptr);
  EXPECT_TRUE(newSide->IsTornDown());
  VK_DECREF(leg);
  VK_DECREF(oldSide);
  VK_DECREF(newSide);
  EXPECT_EQ(FakeLeg::live, 0);
}

// The handlers of one call never run in parallel: both legs' protocol threads relay through the
// shared call mutex.
class OverlapHub : public FakeHub {
public:
  using FakeHub::FakeHub;
  int OnDial(STclCall*, SAddressParams*) override {
    if (inHandler.exchange(true)) overlaps.fetch_add(1);
    ++requests;  // guarded by the call mutex alone
    std::this_thread::yield();
    inHandler.store(false);
    return 0;
  }
  std::atomic<bool> inHandler{false};
  std::atomic<int> overlaps{0};
};

TEST_F(CallTest, RequestsOfOneCallNeverRunInParallel) {
  FakeBaseCall* a = NewCall(deviceA);
  auto* hub = new OverlapHub(new FakeLeg(a));
  VK_INCREF(hub);
  FakeBaseCall* b = NewOutgoing(hub, deviceB);
  hub->AddOutgoingCall(new FakeLeg(b), EntityType::Client, 2);

  constexpr int kRequests = 2000;
  auto dial = [](FakeBaseCall* call) {
    SAddressParams number(L"1", true);
    for (int i = 0; i < kRequests; ++i) call->Dial(&number);
  };
  std::thread first(dial, a), second(dial, b);
  first.join();
  second.join();
  EXPECT_EQ(hub->overlaps.load(), 0);
  EXPECT_EQ(hub->requests, 2 * kRequests);

  hub->RemoveAllCalls();
  VK_DECREF(hub);
  VK_DECREF(a);
  VK_DECREF(b);
  EXPECT_EQ(FakeLeg::live, 0);
}

}  // namespace
