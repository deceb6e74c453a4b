// The script server: one request of a script from the engine-thread side through the script
// server's machine to the host's confirmation, under the call lock (per-request p50 and p99). The
// connect-to goes out to the call-control machine and comes back as its "Done" event; the call-id
// query is answered at once. Fake hub and host; trace lines below the module level.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "ScriptFakes.h"
#include "velklib/Process.h"

namespace {

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "scriptserver_bench", 1, 0) {}
  void Main() override {}
};

void Report(benchmark::State& state, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  }
  state.SetItemsProcessed(state.iterations());
}

// A call whose script runs: the hub shares its caller's call mutex, as a real hub does.
struct ScriptedCall {
  ScriptedCall() {
    hub.orig = caller.leg;
    hub.ShareMutexOf(caller.leg);
    hub.cdrCallId = 77;
    hub.Start();
  }
  PbxTest::ServiceFakes services;
  ScriptTest::FakeManager manager;
  PbxTest::Party caller;
  ScriptTest::FakeCallHub hub;
};

void BM_ConnectToRoundTrip(benchmark::State& state) {
  ScriptedCall call;
  ScriptTest::FakeCallHub& hub = call.hub;
  PbxTest::Party& caller = call.caller;
  ScriptTest::FakeHost& host = call.manager.Last();
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    hub.CallConnectToReq(L"201", 20, false, L"", L"", 0xFFFFFFFF);
    {
      // The call-control machine answers on its own thread, holding the call lock.
      Tools::SRefMutexLock lock(*caller.leg, __FILE__, __LINE__);
      PBXCtl::SPBXCtlScriptConnectToDoneEvt done(caller.leg);
      done.result = VkTCL::ResultBusy;
      hub.ProcessFSM(done);
    }
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    hub.queued.clear();
    host.log.clear();
    state.ResumeTiming();
  }
  Report(state, ns);
}
BENCHMARK(BM_ConnectToRoundTrip);

void BM_QueryAnsweredAtOnce(benchmark::State& state) {
  ScriptedCall call;
  ScriptTest::FakeCallHub& hub = call.hub;
  ScriptTest::FakeHost& host = call.manager.Last();
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    hub.GetCallIdReq();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    if (host.log.size() > 4096) host.log.clear();
  }
  Report(state, ns);
}
BENCHMARK(BM_QueryAnsweredAtOnce);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  return TarvoBench::RunBenchmarks(argc, argv);
}
