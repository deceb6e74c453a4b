// Whole trunk calls through the PBX over fake legs: a phone dials out, the gateway rings and answers,
// the phone hangs up and the gateway confirms. 1,000 calls are alive at a time: first all are placed,
// then all answered, then all ended. Run on one thread (the pool's items run by hand) and on the real
// pool held to CALLS_BENCH_CORES cores (default 2) with as many workers; the memory of connected calls
// and its growth over 100,000 calls; and hunt groups that ring the same device again, which wait
// one second each without holding a pool thread.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "CountingAllocator.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeGatekeeper.h"
#include "GkBenchStore.h"
#include "PbxBenchWorld.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/PhoneCallHandler.h"
#include "seam/Services.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/ThreadPool.h"

namespace {

constexpr int kAlive = 1000;
const std::wstring kExternal = L"0891234567";
const std::wstring kGroup = L"310";

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "calls_bench", 1, 0) {}
  void Main() override {}
};

// A protocol leg that counts what reaches it and confirms a late disconnect at once, as a gateway does.
class BenchLeg : public TclTest::FakeBaseCall {
public:
  using FakeBaseCall::FakeBaseCall;
  int StartCall(int, VkTCL::CallType, VkTCL::SMediaChannelInfoList* list) override {
    if (list && list->Size() > 0) offered = (*list)[0];
    ++signals;
    return 0;
  }
  int SignalAlerting(VkTCL::SAddressParams*, int, int, int, bool) override { return Count(); }
  int SignalConnect(VkTCL::SMediaChannelInfo*, bool, bool, VkTCL::SAddressParams*) override { return Count(); }
  int SignalMediaInfo(VkTCL::SMediaChannelInfoList*, bool) override { return Count(); }
  int SignalDisconnect(VkTCL::CallResult result, bool late, unsigned cause) override {
    Count();
    FakeBaseCall::SignalDisconnect(result, late, cause);
    if (late) Disconnect(result);
    return 0;
  }
  int Count() {
    ++signals;
    return 0;
  }
  VkTCL::SMediaChannelInfo offered;
  std::atomic<int> signals{0};
};

class Net : public TclTest::FakeProtocolEndpoint {
public:
  VkTCL::SBaseCall* NewCall(VkTCL::SDevice* device) override {
    auto* leg = new BenchLeg(device);
    VK_INCREF(leg);  // the bench's own
    std::lock_guard<std::mutex> guard(lock);
    placed.push_back(leg);
    return leg;
  }
  std::vector<BenchLeg*> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(placed, {});
  }
  size_t Placed() {
    std::lock_guard<std::mutex> guard(lock);
    return placed.size();
  }

private:
  std::mutex lock;
  std::vector<BenchLeg*> placed;
};

// The fakes keep their books in plain containers and counters, made for tests that run one event at a
// time; here every pool thread reaches them at once, so each book is kept under a lock.
class LockedDevice : public PbxTest::CountingDevice {
public:
  using CountingDevice::CountingDevice;
  int IncrChannelCount(int& newCount, bool inbound, unsigned long callId) override {
    std::lock_guard<std::mutex> guard(lock);
    return CountingDevice::IncrChannelCount(newCount, inbound, callId);
  }
  int DecrChannelCount(int& newCount, bool inbound, unsigned long callId) override {
    std::lock_guard<std::mutex> guard(lock);
    return CountingDevice::DecrChannelCount(newCount, inbound, callId);
  }

private:
  std::mutex lock;
};

class LockedGatekeeper : public PbxTest::FakeGatekeeper {
public:
  int ResolveAddress(VkTCL::SResolveAddressParams* params, VkTCL::SBandwidthAllocations* bandwidth) override {
    std::lock_guard<std::mutex> guard(books);
    return FakeGatekeeper::ResolveAddress(params, bandwidth);
  }
  void SetAlertedCallForUserId(int user, VkTCL::STclCall* call, VkTCL::SDevice* device, bool b,
                               unsigned long id) override {
    std::lock_guard<std::mutex> guard(books);
    FakeGatekeeper::SetAlertedCallForUserId(user, call, device, b, id);
  }
  void SetActiveCallForUserId(int user, VkTCL::STclCall* call, VkTCL::SDevice* device, bool b, bool c,
                              unsigned long id) override {
    std::lock_guard<std::mutex> guard(books);
    FakeGatekeeper::SetActiveCallForUserId(user, call, device, b, c, id);
  }
  void RemoveActiveCallForUserId(int user, VkTCL::STclCall* call, VkTCL::SDevice* device, bool b,
                                 unsigned long id) override {
    std::lock_guard<std::mutex> guard(books);
    FakeGatekeeper::RemoveActiveCallForUserId(user, call, device, b, id);
  }
  bool HasUserIdActiveCalls(int user, bool* out, unsigned long id) override {
    std::lock_guard<std::mutex> guard(books);
    return FakeGatekeeper::HasUserIdActiveCalls(user, out, id);
  }

private:
  std::mutex books;
};

using PbxBench::NullStore;

struct World {
  World() {
    PBXCtl::SetPhoneCallStore(&store);
    PBXCtl::PBXServices().gatekeeper = &gk;
    PBXCtl::PBXServices().configCache = cache.get();
    cdrs.Init(nullptr, 0, -1);  // writing off: the records are made and committed, the file is not written
    PBXCtl::PBXServices().cdrManager = &cdrs;
    phone = gk.AddDevice<LockedDevice>(1);
    phone->media = VkTCL::SMediaChannelInfoList(true, false, false);
    gateway = gk.AddDevice<LockedDevice>(1, VkTCL::DeviceTypes::Gateway, VkTCL::EntityTypes::Trunk);
    member = gk.AddDevice<LockedDevice>(2);
    member->media = phone->media;
    gk.routes[kExternal] = {VkTCL::ResolveResults::Success, gateway, kExternal};
    PbxTest::FakeGatekeeper::Route group(VkTCL::ResolveResults::SuccessGroup, nullptr, kGroup);
    group.members = {member};
    group.groupId = 2;
    group.groupTimeoutMs = 50;
    gk.routes[kGroup] = group;
    endpoint = new PBXCtl::SPBXEndpoint();
    endpoint->IncRef(__FILE__, __LINE__);
    for (int type : {VkTCL::DeviceTypes::SIPClient, VkTCL::DeviceTypes::Gateway}) endpoint->RegisterBaseEndpoint(type, &net);
    net.SetTclEndpoint(endpoint);
  }

  LockedGatekeeper gk;
  std::unique_ptr<CDS::SCDSManager> cache = PbxBench::DemoCache("calls-bench");
  VkGk::SCDRManagerImpl cdrs{L"bench"};
  NullStore store;
  Net net;
  PBXCtl::SPBXEndpoint* endpoint = nullptr;
  PbxTest::CountingDevice* phone = nullptr;
  PbxTest::CountingDevice* gateway = nullptr;
  PbxTest::CountingDevice* member = nullptr;
};

World& W() {
  static World* world = new World();
  return *world;
}

// Waits for a condition: by running the pool's items by hand, or by letting the real pool work.
template <class Done>
void Settle(bool manual, Done done) {
  while (!done()) {
    if (manual) {
      if (Tools::SThreadPool::RunQueuedItems() == 0 && !done()) std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

struct Batch {
  std::vector<BenchLeg*> callers, gateways;
  int64_t Signals() const {
    int64_t n = 0;
    for (auto* v : {&callers, &gateways})
      for (BenchLeg* leg : *v) n += leg->signals.load();
    return n;
  }
  void Release() {
    for (auto* v : {&callers, &gateways})
      for (BenchLeg* leg : *v) VK_DECREF(leg);
  }
};

// Places `n` calls and answers them; they stay connected.
Batch Connect(World& w, int n, bool manual) {
  Batch b;
  VkTCL::SMediaChannelInfoList media(true, false, false);
  for (int i = 0; i < n; ++i) {
    auto* caller = new BenchLeg(w.phone);
    VK_INCREF(caller);
    b.callers.push_back(caller);
    w.net.IncomingCall(caller);
    caller->MediaInfo(0, &media, false);
    VkTCL::SAddressParams digits(kExternal, true);
    caller->Dial(&digits);
  }
  Settle(manual, [&] { return w.net.Placed() >= static_cast<size_t>(n); });
  b.gateways = w.net.Take();
  for (BenchLeg* gw : b.gateways) {
    gw->Alerting(0, nullptr, false, 0);
    VkTCL::SMediaChannelInfo channel = gw->offered;
    gw->Connect(&channel);
  }
  // The caller hears alerting and the answer.
  Settle(manual, [&] {
    for (BenchLeg* c : b.callers)
      if (c->signals.load() < 2) return false;
    return true;
  });
  return b;
}

void HangUp(World& w, Batch& b, bool manual) {
  for (BenchLeg* c : b.callers) c->Disconnect(VkTCL::ResultCallDisconnected);
  Settle(manual, [&] { return w.endpoint->HubCount() == 0; });
  if (manual) Tools::SThreadPool::RunQueuedItems();
}

void Calls(benchmark::State& state, bool manual) {
  Tools::SThreadPool::SetManualDispatch(manual);
  World& w = W();
  int64_t calls = 0, events = 0;
  for (auto _ : state) {
    Batch b = Connect(w, kAlive, manual);
    HangUp(w, b, manual);
    // Seven requests of the legs into the PBX per call (the caller's arrival, media, dial and hang-up;
    // the gateway's alerting, answer and confirmed disconnect), and what the PBX signalled to them.
    events += 7 * kAlive + b.Signals();
    calls += kAlive;
    b.Release();
  }
  state.SetItemsProcessed(calls);
  state.counters["events_per_call"] = static_cast<double>(events) / static_cast<double>(calls);
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  Tools::SThreadPool::SetManualDispatch(false);
}

void BM_TrunkCallsOneThread(benchmark::State& state) { Calls(state, true); }
BENCHMARK(BM_TrunkCallsOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrunkCallsOnThePool(benchmark::State& state) { Calls(state, false); }
BENCHMARK(BM_TrunkCallsOnThePool)->Unit(benchmark::kMillisecond)->UseRealTime();

// What 1,000 connected two-leg calls keep (hubs, machines, legs, records, resolutions, the bench's
// own fake legs), per call.
void BM_BytesPerConnectedCall(benchmark::State& state) {
  Tools::SThreadPool::SetManualDispatch(true);
  World& w = W();
  double perCall = 0;
  for (auto _ : state) {
    const int64_t before = TarvoBench::LiveBytes();
    Batch b = Connect(w, kAlive, true);
    perCall = static_cast<double>(TarvoBench::LiveBytes() - before) / kAlive;
    HangUp(w, b, true);
    b.Release();
  }
  state.counters["bytes_per_call"] = perCall;
  Tools::SThreadPool::SetManualDispatch(false);
}
BENCHMARK(BM_BytesPerConnectedCall)->Unit(benchmark::kMillisecond)->Iterations(3);

// The live bytes after the first 1,000 calls against those after 100,000.
void BM_NoGrowthOver100000Calls(benchmark::State& state) {
  Tools::SThreadPool::SetManualDispatch(true);
  World& w = W();
  int64_t growth = 0;
  for (auto _ : state) {
    int64_t first = 0;
    for (int round = 0; round < 100; ++round) {
      Batch b = Connect(w, kAlive, true);
      HangUp(w, b, true);
      b.Release();
      if (round == 0) first = TarvoBench::LiveBytes();
    }
    growth = TarvoBench::LiveBytes() - first;
  }
  state.counters["growth_bytes"] = static_cast<double>(growth);
  state.SetItemsProcessed(state.iterations() * 100 * kAlive);
  Tools::SThreadPool::SetManualDispatch(false);
}
BENCHMARK(BM_NoGrowthOver100000Calls)->Unit(benchmark::kMillisecond)->Iterations(1);

// 200 calls to a hunt group whose only member rings, the group's 50 ms run out and the same device is
// rung again after its one-second wait. The figure is the time from the first rings' alerting until
// every second ring is placed; `busy_mean` and `busy_max` the pool workers found busy in that time
// (sampled every 200 µs). Were the wait spent on a pool thread, 200 waits of a second each would keep
// every worker busy for over a minute.
void BM_SameDeviceRetriesKeepThePoolFree(benchmark::State& state) {
  constexpr int kCalls = 200;
  World& w = W();
  int maxBusy = 0, maxThreads = 0;
  int64_t busySum = 0, samples = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<BenchLeg*> callers;
    VkTCL::SMediaChannelInfoList media(true, false, false);
    for (int i = 0; i < kCalls; ++i) {
      auto* caller = new BenchLeg(w.phone);
      VK_INCREF(caller);
      callers.push_back(caller);
      w.net.IncomingCall(caller);
      caller->MediaInfo(0, &media, false);
      VkTCL::SAddressParams digits(kGroup, true);
      caller->Dial(&digits);
    }
    Settle(false, [&] { return w.net.Placed() >= static_cast<size_t>(kCalls); });
    std::vector<BenchLeg*> first = w.net.Take();
    state.ResumeTiming();
    for (BenchLeg* leg : first) leg->Alerting(0, nullptr, false, 0);  // the group's time starts
    Settle(false, [&] {
      const Tools::SThreadPool::Snapshot pool = Tools::SThreadPool::GetSnapshot();
      maxBusy = std::max(maxBusy, pool.busyWorkers);
      maxThreads = std::max(maxThreads, pool.numThreads);
      busySum += pool.busyWorkers;
      ++samples;
      return w.net.Placed() >= static_cast<size_t>(kCalls);
    });
    std::vector<BenchLeg*> second = w.net.Take();
    state.PauseTiming();
    for (BenchLeg* c : callers) c->Disconnect(VkTCL::ResultCallDisconnected);
    Settle(false, [&] { return w.endpoint->HubCount() == 0; });
    for (auto* v : {&callers, &first, &second})
      for (BenchLeg* leg : *v) VK_DECREF(leg);
    state.ResumeTiming();
  }
  state.counters["busy_mean"] = samples ? static_cast<double>(busySum) / static_cast<double>(samples) : 0.0;
  state.counters["busy_max"] = maxBusy;
  state.counters["pool_threads"] = maxThreads;
}
BENCHMARK(BM_SameDeviceRetriesKeepThePoolFree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The pool and the process held to the first CALLS_BENCH_CORES cores, one worker each.
void HoldToCores() {
  const char* text = std::getenv("CALLS_BENCH_CORES");
  const int cores = std::max(1, text ? std::atoi(text) : 2);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < cores && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
  Tools::Plat::SetValue(Tools::Plat::Hive::Machine,
                        Tools::SConfig(Tools::SConfig::SourceMachine).GetSectionKey(),
                        Tools::Plat::MakeDwordValue(L"MaxWorkerThreads", static_cast<uint32_t>(cores)));
}

}  // namespace

int main(int argc, char** argv) {
  HoldToCores();
  BenchProcess process;
  Tools::SThreadPool pool(1, 2);
  return TarvoBench::RunBenchmarks(argc, argv);
}
