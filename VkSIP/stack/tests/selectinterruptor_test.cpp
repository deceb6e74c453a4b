// The loop's wake-up: hand-overs while the loop is awake cost no system call, and none is lost
// between the loop looking at its queue and starting to wait.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sipstack/FdSet.h"
#include "sipstack/SelectInterruptor.h"

using namespace sipstack;

namespace {

uint64_t Pending(const SelectInterruptor& interruptor) {
  uint64_t value = 0;
  if (::read(interruptor.getReadSocket(), &value, sizeof value) != sizeof value) return 0;
  return value;
}

}  // namespace

TEST(SelectInterruptor, WritesOnceUntilTheLoopPreparesItsNextWait) {
  SelectInterruptor interruptor;
  FdSet fdset;
  interruptor.buildFdSet(fdset);
  for (int i = 0; i < 100; ++i) interruptor.interrupt();
  EXPECT_EQ(Pending(interruptor), 1u);
  interruptor.interrupt();  // the loop has not armed it again: still written
  EXPECT_EQ(Pending(interruptor), 0u);

  FdSet next;
  interruptor.buildFdSet(next);
  interruptor.interrupt();
  EXPECT_EQ(next.selectMilliSeconds(5000), 1);
  interruptor.process(next);
  EXPECT_EQ(Pending(interruptor), 0u);  // drained
}

// Producers hand items over while the loop takes them and waits; a wake-up lost between the loop's
// look at the queue and its wait would leave it in a wait that only the timeout ends.
TEST(SelectInterruptor, NoHandOverIsLeftWaitingForTheTimeout) {
  constexpr int kProducers = 4;
  constexpr int kItems = 20000;
  SelectInterruptor interruptor;
  std::mutex lock;
  std::deque<int> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        {
          std::lock_guard<std::mutex> guard(lock);
          queue.push_back(i);
        }
        interruptor.interrupt();
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  int taken = 0, timedOut = 0;
  while (taken < kProducers * kItems && timedOut == 0) {
    FdSet fdset;
    interruptor.buildFdSet(fdset);
    bool empty;
    {
      std::lock_guard<std::mutex> guard(lock);
      empty = queue.empty();
    }
    const int ready = fdset.selectMilliSeconds(empty ? 10000 : 0);
    if (empty && ready == 0) ++timedOut;
    interruptor.process(fdset);
    std::lock_guard<std::mutex> guard(lock);
    taken += static_cast<int>(queue.size());
    queue.clear();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(timedOut, 0);
  EXPECT_EQ(taken, kProducers * kItems);
}
