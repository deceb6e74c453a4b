// A fault in the server's own code paths (a thread-pool work item, an event handler) is translated,
// traced, and ends neither the worker nor the queue: the next item and the next event still run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Faults.h"
#include "ThreadTestSupport.h"
#include "velklib/EventQueue.h"
#include "velklib/ThreadPool.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

struct Fault {
  const char* name;
  std::function<void()> raise;
  std::string poolTrace;   // what the pool's worker traces
  std::string queueTrace;  // what the event queue traces
};

const std::vector<Fault>& KnownFaults() {
  static const std::vector<Fault> faults = {
      {"null write",
       [] { Faults::WriteTo(nullptr); },
       "() ###### thread function threw SAccessViolation 0xC0000005######\n read/writeaccess to: 0000000000000000",
       "() ### SAccessViolation 0xC0000005 (R/W) access to 0x0000000000000000 thrown from "},
      {"division by zero",
       [] { Faults::Divide(1, 0); },
       "() ###### thread function threw SDivideByZero 0xC0000094######",
       "() ### SDivideByZero 0xC0000094 at 0x"},
  };
  return faults;
}

class Owner : public SEventQueue {
public:
  explicit Owner(int mode) : SEventQueue(10, mode) {}
  void OnProcessEvent(SEvent* event) override { handler(event); }
  void OnCatchedExeption(SEvent* event) override { failedIds.push_back(event->id); }

  std::function<void(SEvent*)> handler;
  std::vector<int> failedIds;
};

class FaultRecoveryTest : public ::testing::Test {
protected:
  void SetUp() override { capture.Attach(); }
  void TearDown() override { capture.Detach(); }
  TraceCapture capture;
};

}  // namespace

TEST_F(FaultRecoveryTest, FaultInAWorkItemIsTracedAndThePoolGoesOn) {
  SThreadPool pool{1, 1};
  for (const Fault& fault : KnownFaults()) {
    SCOPED_TRACE(fault.name);
    capture.Clear();
    std::atomic<bool> after{false};
    Job faulting(fault.raise);
    Job next([&] { after = true; });
    ASSERT_TRUE(pool.QueueWorkItem(faulting.Notifier()));
    ASSERT_TRUE(pool.QueueWorkItem(next.Notifier()));
    EXPECT_TRUE(WaitUntil([&] { return after.load(); }));
    EXPECT_TRUE(capture.WaitFor(fault.poolTrace)) << capture.Text();
  }
}

TEST_F(FaultRecoveryTest, FaultInAnEventHandlerIsTracedAndTheQueueGoesOn) {
  for (int mode : {SEventQueue::ModeThreadPool, SEventQueue::ModeOwnThread}) {
    for (const Fault& fault : KnownFaults()) {
      SCOPED_TRACE(std::string(fault.name) + ", mode " + std::to_string(mode));
      capture.Clear();
      Owner owner(mode);
      std::vector<int> handled;
      owner.handler = [&](SEvent* event) {
        handled.push_back(event->id);
        if (event->id == 1) fault.raise();
      };
      for (int id : {0, 1, 2}) ASSERT_TRUE(owner.QueueEvent(new SEvent(id, "E")));
      EXPECT_TRUE(WaitUntil([&] { return !owner.IsProcessing(); }));
      owner.PrepareForDestruction(true, false);
      EXPECT_EQ(handled, (std::vector<int>{0, 1, 2}));
      EXPECT_EQ(owner.failedIds, (std::vector<int>{1}));
      EXPECT_TRUE(capture.Contains(fault.queueTrace)) << capture.Text();
    }
  }
}
