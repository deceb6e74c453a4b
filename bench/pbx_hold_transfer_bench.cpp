// Hold and transfer through the PBX over fake legs, on one thread (the pool's items run by hand):
// a connected trunk call held and retrieved (the held party answers the media requests, the hold
// music is the tests' fake), and an attended transfer of two connected trunk calls of one user,
// including the placing and ending of the two calls it joins.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeGatekeeper.h"
#include "GkBenchStore.h"
#include "PbxBenchWorld.h"
#include "Gatekeeper/Bandwidth.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/PhoneCallHandler.h"
#include "seam/Services.h"
#include "ServiceFakes.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/ThreadPool.h"

namespace {

const std::wstring kBob = L"0891", kCarol = L"0892";

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "pbx_hold_transfer_bench", 1, 0) {}
  void Main() override {}
};

// A protocol leg that answers a media request with its media and confirms a late disconnect, as a
// gateway does; it counts the connects and hold acknowledgements it is given.
class BenchLeg : public TclTest::FakeBaseCall {
public:
  using FakeBaseCall::FakeBaseCall;
  int StartCall(int, VkTCL::CallType, VkTCL::SMediaChannelInfoList* list) override {
    if (list && list->Size() > 0) offered = (*list)[0];
    return 0;
  }
  int SignalConnect(VkTCL::SMediaChannelInfo*, bool, bool, VkTCL::SAddressParams*) override {
    ++connects;
    return 0;
  }
  int SignalHoldAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo*) override {
    if (result == VkTCL::ResultSuccess) ++holdAcks;
    return 0;
  }
  int SignalMediaInfoReq(Tools::SObject*) override {
    MediaInfo(0, &media, false);
    return 0;
  }
  int SignalDisconnect(VkTCL::CallResult result, bool late, unsigned cause) override {
    FakeBaseCall::SignalDisconnect(result, late, cause);
    if (late) Disconnect(result);
    return 0;
  }
  VkTCL::SMediaChannelInfo offered;
  VkTCL::SMediaChannelInfoList media{true, false, false};
  int connects = 0, holdAcks = 0;
};

class Net : public TclTest::FakeProtocolEndpoint {
public:
  VkTCL::SBaseCall* NewCall(VkTCL::SDevice* device) override {
    auto* leg = new BenchLeg(device);
    VK_INCREF(leg);  // the bench's own
    placed.push_back(leg);
    return leg;
  }
  std::vector<BenchLeg*> placed;
};

using PbxBench::NullStore;

struct World {
  World() {
    PBXCtl::SetPhoneCallStore(&store);
    PBXCtl::SPBXBwLtdCont::AllocateSingleton();
    PBXCtl::PBXServices().gatekeeper = &gk;
    PBXCtl::PBXServices().configCache = cache.get();
    PBXCtl::PBXServices().holdMusic = &music;
    cdrs.Init(nullptr, 0, -1);  // the records are made and committed, no file is written
    PBXCtl::PBXServices().cdrManager = &cdrs;
    phone = gk.AddDevice(1);
    phone->media = VkTCL::SMediaChannelInfoList(true, false, false);
    for (const std::wstring& number : {kBob, kCarol}) {
      PbxTest::CountingDevice* gw = gk.AddDevice(number == kBob ? 1 : 2, VkTCL::DeviceTypes::Gateway,
                                                 VkTCL::EntityTypes::Trunk);
      gw->media = phone->media;
      gk.routes[number] = {VkTCL::ResolveResults::Success, gw, number};
    }
    endpoint = new PBXCtl::SPBXEndpoint();
    endpoint->IncRef(__FILE__, __LINE__);
    for (int type : {VkTCL::DeviceTypes::SIPClient, VkTCL::DeviceTypes::Gateway})
      endpoint->RegisterBaseEndpoint(type, &net);
    net.SetTclEndpoint(endpoint);
  }

  PbxTest::FakeGatekeeper gk;
  std::unique_ptr<CDS::SCDSManager> cache = PbxBench::DemoCache("hold-transfer-bench");
  VkGk::SCDRManagerImpl cdrs{L"bench"};
  NullStore store;
  PbxTest::FakeHoldMusic music;
  Net net;
  PBXCtl::SPBXEndpoint* endpoint = nullptr;
  PbxTest::CountingDevice* phone = nullptr;
};

World& W() {
  static World* world = new World();
  return *world;
}

void Drain() {
  while (Tools::SThreadPool::RunQueuedItems() > 0) {
  }
}

struct Call {
  BenchLeg* caller = nullptr;
  BenchLeg* far = nullptr;
};

// A call of user 1's phone to `number`, answered at once.
Call Connect(World& w, const std::wstring& number) {
  Call c;
  c.caller = new BenchLeg(w.phone);
  VK_INCREF(c.caller);
  w.net.IncomingCall(c.caller);
  c.caller->MediaInfo(0, &c.caller->media, false);
  VkTCL::SAddressParams digits(number, true);
  c.caller->Dial(&digits);
  Drain();
  c.far = w.net.placed.back();
  w.net.placed.clear();
  VkTCL::SMediaChannelInfo channel = c.far->offered;
  c.far->Connect(&channel);
  Drain();
  return c;
}

void Release(std::initializer_list<BenchLeg*> legs) {
  for (BenchLeg* leg : legs) VK_DECREF(leg);
}

void BM_HoldRetrieveCycle(benchmark::State& state) {
  Tools::SThreadPool::SetManualDispatch(true);
  World& w = W();
  Call c = Connect(w, kBob);
  VkTCL::SMediaChannelInfo channel = c.far->offered;
  for (auto _ : state) {
    c.caller->Hold(0);
    Drain();
    c.caller->Activate(&channel);
    Drain();
    c.far->MediaInfo(0, &c.far->media, false);  // the held party's media after the retrieve
    Drain();
  }
  if (c.caller->holdAcks != static_cast<int>(state.iterations())) state.SkipWithError("a hold was not acknowledged");
  c.caller->Disconnect(VkTCL::ResultCallDisconnected);
  Drain();
  Release({c.caller, c.far});
  w.music.log.clear();
  state.SetItemsProcessed(state.iterations());
  Tools::SThreadPool::SetManualDispatch(false);
}
BENCHMARK(BM_HoldRetrieveCycle)->Unit(benchmark::kMicrosecond);

// Two calls set up, one transferred into the other, the joined call ended.
void BM_AttendedTransfer(benchmark::State& state) {
  Tools::SThreadPool::SetManualDispatch(true);
  World& w = W();
  for (auto _ : state) {
    Call bob = Connect(w, kBob);
    Call carol = Connect(w, kCarol);
    const int before = bob.far->connects;
    bob.caller->Transfer(carol.caller);
    Drain();
    if (bob.far->connects == before) state.SkipWithError("the transfer did not join the parties");
    bob.far->Disconnect(VkTCL::ResultCallDisconnected);
    Drain();
    Release({bob.caller, bob.far, carol.caller, carol.far});
  }
  if (w.endpoint->HubCount() != 0) state.SkipWithError("calls left over");
  state.SetItemsProcessed(state.iterations());
  Tools::SThreadPool::SetManualDispatch(false);
}
BENCHMARK(BM_AttendedTransfer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  Tools::SThreadPool pool(1, 2);
  return TarvoBench::RunBenchmarks(argc, argv);
}
