// Thread-pool work-item latency: the time from QueueWorkItem until the item runs on a worker, one
// item at a time (a warm pool with idle workers) and in bursts.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "velklib/Process.h"
#include "velklib/ThreadPool.h"

namespace {

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "threadpool_bench", 1, 0) {}
  void Main() override {}
};

class Signal {
public:
  void Run() {
    if (remaining.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> guard(lock);
      done = true;
      cv.notify_one();
    }
  }
  void Arm(int count) {
    std::lock_guard<std::mutex> guard(lock);
    remaining = count;
    done = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock);
    cv.wait(guard, [&] { return done; });
  }
  Tools::SNotifier Notifier() { return Tools::SNotifier(new Run_SNotifier(this)); }
  VK_NOTIFIER(Signal, Run);

private:
  std::atomic<int> remaining{0};
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

void BM_WorkItemLatency(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  Tools::SThreadPool pool(1, 3);
  Signal signal;
  Tools::SNotifier notifier = signal.Notifier();
  for (auto _ : state) {
    signal.Arm(burst);
    for (int i = 0; i < burst; ++i) pool.QueueWorkItem(notifier, nullptr, 0);
    signal.Wait();
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_WorkItemLatency)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  return TarvoBench::RunBenchmarks(argc, argv);
}
