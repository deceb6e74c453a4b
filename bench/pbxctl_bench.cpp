// Call control: one event through QueueEvent and its drain (per-event p50 and p99, on one thread
// with the pool run by hand; the entry's trace line is below the module level, so it costs only the
// level test), and the transition-table lookup alone.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "PBXControl/CtlFsm.h"
#include "velklib/Process.h"
#include "velklib/ThreadPool.h"

namespace {

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "pbxctl_bench", 1, 0) {}
  void Main() override {}
};

class BenchHub : public PBXCtl::SPBXCtlHub {
public:
  BenchHub() {
    auto* mutex = new Tools::SRefMutex(this, __FILE__, __LINE__);
    store.SetRefMutex(mutex, __FILE__, __LINE__);
    VK_DECREF(mutex);
  }
  int IncRef(const char*, int) override { return ++refs; }
  int DecRef(const char*, int) override { return --refs; }
  unsigned long GetCallId() const override { return 1; }
  Tools::SRefMutexStore& GetMutexStore() override { return store; }
  VkTCL::STclCall* GetOriginatingLeg() override { return nullptr; }
  void Delete() override {}
  int DiscAllDecChannelCnt() override { return 0; }
  bool IsDialledAddressEmpty() override { return true; }
  void SetDialledAddressComplete() override {}
  std::vector<VkTCL::SDevice*>& ResolvedDevices() override { return devices; }
  std::vector<VkTCL::SDevice*>& NotifyDevices() override { return devices; }
  std::vector<VkTCL::SDevice*>& ActiveGroupDevices() override { return devices; }

  int refs = 0;
  std::vector<VkTCL::SDevice*> devices;
  Tools::SRefMutexStore store;
};

void BM_QueueEventAndDrain(benchmark::State& state) {
  Tools::SThreadPool::SetManualDispatch(true);
  BenchHub hub;
  auto* fsm = new PBXCtl::SPBXCtlFSM(&hub);
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Charges in Idle has no action: the dispatch's trace line is below the module level.
    fsm->QueueEvent(new PBXCtl::SPBXCtlChargesEvt(nullptr), true);
    Tools::SThreadPool::RunQueuedItems(1);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  fsm->Stop();
  Tools::SThreadPool::RunQueuedItems();
  Tools::SThreadPool::SetManualDispatch(false);
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueEventAndDrain);

void BM_TableLookup(benchmark::State& state) {
  const PBXCtl::STransitionTable& table = PBXCtl::TransitionTable();
  int s = 0, e = 0;
  for (auto _ : state) {
    const PBXCtl::STransition& t = table.rows[s][e];
    benchmark::DoNotOptimize(t.action);
    s = t.n > 0 ? t.next[0] : s;
    e = (e + 7) % PBXCtl::kEventCount;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableLookup);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  return TarvoBench::RunBenchmarks(argc, argv);
}
