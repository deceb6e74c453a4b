// The end of the process while work items are finishing: the pool's teardown must not wait for a
// worker that waits for the pool. Each round builds a whole process object, so this program has no
// process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "velklib/ThreadPool.h"

using namespace Tools;

TEST(PoolShutdown, EndsWhileWorkersAreFinishingTheirItems) {
  auto rounds = std::async(std::launch::async, [] {
    for (int round = 0; round < 10; ++round) {
      auto* process = new ThreadTest::TestProcess();
      std::atomic<int> ran{0};
      std::vector<std::unique_ptr<ThreadTest::Job>> jobs;
      for (int i = 0; i < 64; ++i) {
        jobs.push_back(std::make_unique<ThreadTest::Job>([&ran, i] {
          if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          ran.fetch_add(1);
        }));
        SThreadPool().QueueWorkItem(jobs.back()->Notifier(), nullptr, 0);
      }
      // Some items are done, some run, some wait: the process goes now.
      while (ran.load() < 8) std::this_thread::yield();
      delete process;
    }
  });
  if (rounds.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the pool's teardown hung";
    std::fflush(nullptr);
    ::_exit(1);  // the hung teardown cannot be joined
  }
  rounds.get();
}
