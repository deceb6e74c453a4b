// Event-queue throughput: producers queue events on one queue whose handler runs them one at a time
// on the thread pool. Arguments: the number of producer threads.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "velklib/EventQueue.h"
#include "velklib/Process.h"

namespace {

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "eventqueue_bench", 1, 0) {}
  void Main() override {}
};

class CountingQueue : public Tools::SEventQueue {
public:
  CountingQueue() : SEventQueue(2, ModeThreadPool) {}
  void OnProcessEvent(Tools::SEvent*) override {
    if (handled.fetch_add(1, std::memory_order_relaxed) + 1 == target.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> guard(lock);
      done.notify_all();
    }
  }
  void WaitFor(long count) {
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [&] { return handled.load() >= count; });
  }
  std::atomic<long> handled{0};
  std::atomic<long> target{0};
  std::mutex lock;
  std::condition_variable done;
};

void BM_EventQueueThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 2000;
  CountingQueue queue;
  long total = 0;
  for (auto _ : state) {
    total += static_cast<long>(producers) * kPerProducer;
    queue.target = total;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&queue] {
        for (int i = 0; i < kPerProducer; ++i) queue.QueueEvent(new Tools::SEvent(0, "Bench"));
      });
    for (std::thread& t : threads) t.join();
    queue.WaitFor(total);
  }
  queue.PrepareForDestruction(true, false);
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_EventQueueThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  return TarvoBench::RunBenchmarks(argc, argv);
}
