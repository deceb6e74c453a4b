// A timer made on its first start. An object with timers that seldom run (a call's hold or transfer
// supervision) keeps a pointer for each instead of the timer with its notifier.
#pragma once

#include <atomic>

#include "velklib/Object.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

namespace Tools {

class SOnDemandTimer {
public:
  // Makes the timer's notifier for the owner, once, when the timer is made.
  using Maker = SNotifierFunction* (*)(void* owner);
  // The maker of a notifier class declared with VK_NOTIFIER(Owner, ...).
  template <class Notifier, class Owner>
  static SNotifierFunction* Make(void* owner) {
    return new Notifier(static_cast<Owner*>(owner));
  }

  SOnDemandTimer(void* owner, Maker maker) : owner(owner), maker(maker) {}
  SOnDemandTimer(const SOnDemandTimer&) = delete;
  SOnDemandTimer& operator=(const SOnDemandTimer&) = delete;
  // Deletes the timer; an owner whose callback may still run stops it with `wait` first.
  ~SOnDemandTimer();

  bool IsRunning() const;
  // STimer's state; Stopped when the timer was never made.
  int GetState() const;
  // As STimer::Stop; false when the timer was never made.
  bool Stop(bool wait);
  // As STimer's; a timer never made has nothing to pause or resume.
  void Suspend();
  void Resume();
  // Makes the timer when there is none yet, then starts it as STimer's assignments do (one-shot, when
  // the interval is above 0). Two threads starting it first at the same time share one timer.
  SOnDemandTimer& operator=(int milliseconds);
  SOnDemandTimer& operator=(const STimeInterval& interval);

  // Whether the timer was made (for tests).
  bool IsMade() const { return timer.load(std::memory_order_acquire) != nullptr; }

private:
  STimer& Use();

  void* owner;
  Maker maker;
  std::atomic<STimer*> timer{nullptr};
};

}  // namespace Tools
