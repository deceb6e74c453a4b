#include <gtest/gtest.h>

#include "ThreadTestSupport.h"
#include "velklib/OnDemandTimer.h"
#include "velklib/ThreadPool.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

class ProcessEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    DeleteMachineKey("Options");
    SetMachineNumber("Options", "IdleWorkerThreadTimeout", 0);
    g_process = new TestProcess();
    // Timers fire only when the test processes the list, on a clock that moves only when told.
    ManualTicks::Install();
    g_process->GetTimerList().SetManualProcessing(true);
    SThreadPool::SetManualDispatch(true);
  }
  void TearDown() override {
    delete g_process;
    g_process = nullptr;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

struct Owner {
  int fired = 0;
  void OnTimeout() { ++fired; }
  VK_NOTIFIER(Owner, OnTimeout);
  SOnDemandTimer timer{this, &SOnDemandTimer::Make<OnTimeout_SNotifier, Owner>};
};

void Fire(uint32_t milliseconds) {
  ManualTicks::Advance(milliseconds);
  STimeInterval next;
  g_process->GetTimerList().Process(next);
  SThreadPool::RunQueuedItems();
}

}  // namespace

TEST(OnDemandTimer, MadeByTheFirstStartThenAnOrdinaryOneShotTimer) {
  Owner owner;
  // Stopping or asking before any start makes nothing.
  EXPECT_FALSE(owner.timer.Stop(true));
  EXPECT_FALSE(owner.timer.IsRunning());
  EXPECT_FALSE(owner.timer.IsMade());

  owner.timer = 100;
  EXPECT_TRUE(owner.timer.IsMade());
  EXPECT_TRUE(owner.timer.IsRunning());
  Fire(60);
  EXPECT_EQ(owner.fired, 0);
  Fire(60);
  EXPECT_EQ(owner.fired, 1);
  EXPECT_FALSE(owner.timer.IsRunning());

  // Started again on the same timer; a stop before the expiry keeps the callback from running.
  owner.timer = STimeInterval(50);
  EXPECT_TRUE(owner.timer.Stop(false));
  Fire(100);
  EXPECT_EQ(owner.fired, 1);
  owner.timer = 50;
  Fire(60);
  EXPECT_EQ(owner.fired, 2);
}
