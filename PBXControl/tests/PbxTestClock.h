// Virtual time for call-control tests: one process object whose timers fire only on a clock that
// moves when told, and whose pool items run only when run. advance(ms) moves the clock timer by
// timer, running every item the expiries queue; runUntilIdle() runs queued items and due timers
// until nothing is left. No test sleeps.
#pragma once

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "ThreadTestSupport.h"
#include "velklib/ThreadPool.h"
#include "velklib/Timer.h"

namespace PbxTest {

inline ThreadTest::TestProcess*& Process() {
  static ThreadTest::TestProcess* process = nullptr;
  return process;
}

class VirtualTimeEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    ThreadTest::PrepareSettingsFolder();
    ThreadTest::DeleteMachineKey("Options");
    ThreadTest::SetMachineNumber("Options", "IdleWorkerThreadTimeout", 0);
    Process() = new ThreadTest::TestProcess();
    ThreadTest::ManualTicks::Install();
    Process()->GetTimerList().SetManualProcessing(true);
    Tools::SThreadPool::SetManualDispatch(true);
    pool = new Tools::SThreadPool(1, 3);
  }
  void TearDown() override {
    delete pool;
    delete Process();
    Process() = nullptr;
  }

private:
  // Keeps the pool's manager alive across the machines the tests make and drop.
  Tools::SThreadPool* pool = nullptr;
};

// Runs queued pool items and due timers until neither has anything left.
inline void runUntilIdle() { ThreadTest::RunUntilIdle(*Process(), "runUntilIdle"); }

// Moves the virtual clock by `ms`, stopping at every timer expiry on the way.
inline void advance(uint32_t ms) {
  runUntilIdle();
  while (ms > 0) {
    Tools::STimeInterval next;
    Process()->GetTimerList().Process(next);
    const int64_t wait = std::max<int64_t>(1, next.GetMilliseconds());
    const uint32_t step = static_cast<uint32_t>(std::min<int64_t>(ms, wait));
    ThreadTest::ManualTicks::Advance(step);
    ms -= step;
    runUntilIdle();
  }
}

}  // namespace PbxTest
