// PBX call hub: cancelling by call id among 10,000 live hubs (the id of no hub: the whole list is
// searched), creating and deleting a hub with two legs, and how long a call-control action waits to
// queue phone-call-list entries while the writer meets a store that takes 50 ms per write.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Gatekeeper/CdrManager.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/PhoneCallHandler.h"
#include "TclFakes.h"
#include "seam/Services.h"
#include "velklib/Process.h"
#include "velklib/ThreadPool.h"

namespace {

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "hub_bench", 1, 0) {}
  void Main() override {}
};

struct Leg {
  explicit Leg(int user) {
    device = new TclTest::FakeDevice();
    VK_INCREF(device);
    device->entityType_ = 1;
    device->entityId_ = user;
    call = new TclTest::FakeBaseCall(device);
    VK_INCREF(call);
    auto* m = new Tools::SRefMutex(call, __FILE__, __LINE__);
    call->SetRefMutex(m, __FILE__, __LINE__);
    VK_DECREF(m);
  }
  ~Leg() {
    VK_DECREF(call);
    VK_DECREF(device);
  }
  TclTest::FakeDevice* device;
  TclTest::FakeBaseCall* call;
};

void BM_CancelCallUnknownIdAmongHubs(benchmark::State& state) {
  Tools::SThreadPool::SetManualDispatch(true);
  VkGk::SCDRManagerImpl manager(L"bench");
  PBXCtl::PBXServices().cdrManager = &manager;
  auto* endpoint = new PBXCtl::SPBXEndpoint();
  endpoint->IncRef(__FILE__, __LINE__);
  std::vector<std::unique_ptr<Leg>> legs;
  const int hubs = static_cast<int>(state.range(0));
  for (int i = 0; i < hubs; ++i) {
    legs.push_back(std::make_unique<Leg>(100 + i));
    Tools::SRefMutexLock lock(*legs.back()->call, __FILE__, __LINE__);
    endpoint->IncomingCall(legs.back()->call);
  }
  for (PBXCtl::SPBXCallHub* hub : endpoint->PinHubs()) {
    {
      Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
      VkGk::SCDR* cdr = nullptr;
      hub->InitCDR(&cdr);
    }
    hub->DecRef(__FILE__, __LINE__);
  }
  for (auto _ : state) benchmark::DoNotOptimize(endpoint->CancelCall(999999999));
  for (PBXCtl::SPBXCallHub* hub : endpoint->PinHubs()) {
    hub->Delete();
    hub->DecRef(__FILE__, __LINE__);
  }
  Tools::SThreadPool::RunQueuedItems();
  endpoint->DecRef(__FILE__, __LINE__);
  Tools::SThreadPool::RunQueuedItems();
  PBXCtl::PBXServices().cdrManager = nullptr;
  Tools::SThreadPool::SetManualDispatch(false);
}
BENCHMARK(BM_CancelCallUnknownIdAmongHubs)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CreateAndDeleteHubWithTwoLegs(benchmark::State& state) {
  Tools::SThreadPool::SetManualDispatch(true);
  Leg a(10), b(20);
  for (auto _ : state) {
    auto* legA = new PBXCtl::SPBXCall(a.call, true, 0);
    VK_INCREF(legA);
    auto* hub = new PBXCtl::SPBXCallHub(legA, nullptr);
    auto* legB = new PBXCtl::SPBXCall(b.call, false, 0);
    VK_INCREF(legB);
    hub->AddOutgoingCall(legB, VkTCL::EntityTypes::Client, 20);
    hub->Delete();
    VK_DECREF(legB);
    VK_DECREF(legA);
    Tools::SThreadPool::RunQueuedItems();
  }
  Tools::SThreadPool::SetManualDispatch(false);
}
BENCHMARK(BM_CreateAndDeleteHubWithTwoLegs)->Unit(benchmark::kMicrosecond);

struct SlowStore : PBXCtl::SPhoneCallStore {
  void AddPhoneCall(int, bool, const SPhoneCallRow&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::wstring UserName(int) override { return L"user"; }
  bool IsLocked(int) override { return false; }
};

// The action side: offers the call to one user and queues the entry, while the pool thread is inside
// a 50 ms write of the previous batch.
void BM_ActionWaitWhileWriterIsSlow(benchmark::State& state) {
  SlowStore store;
  PBXCtl::SetPhoneCallStore(&store);
  Leg caller(10);
  auto* handler = new PBXCtl::SPhoneCallHandler(false, 1);
  VK_INCREF(handler);
  int user = 1000;
  for (auto _ : state) {
    PBXCtl::SPhoneCallHandler::SInitRecord r;
    r.kind = PBXCtl::SPhoneCallHandler::KindUser;
    r.callId = 5;
    r.id = ++user;
    r.callingDevice = caller.device;
    r.callingAddress = VkTCL::SAddressParams(L"100", true);
    handler->InitPhoneCall(r);
    handler->FinishPhoneCalls(4);  // the first batch starts its 50 ms write
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r.id = ++user;
    handler->InitPhoneCall(r);
    const auto start = std::chrono::steady_clock::now();
    handler->FinishPhoneCalls(4);  // must not wait for the running write
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  VK_DECREF(handler);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PBXCtl::SetPhoneCallStore(nullptr);
}
BENCHMARK(BM_ActionWaitWhileWriterIsSlow)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  return TarvoBench::RunBenchmarks(argc, argv);
}
