/*
 * Creates the real timer at the first start, so an owner that never starts one does not pay for
 * it; until then the queries answer as for a stopped timer, and Stop, Suspend and Resume do
 * nothing.
 */
#include "velklib/OnDemandTimer.h"

#include <memory>

namespace Tools {

SOnDemandTimer::~SOnDemandTimer() { delete timer.load(std::memory_order_acquire); }

bool SOnDemandTimer::IsRunning() const {
  const STimer* made = timer.load(std::memory_order_acquire);
  return made != nullptr && made->IsRunning();
}

int SOnDemandTimer::GetState() const {
  const STimer* made = timer.load(std::memory_order_acquire);
  return made != nullptr ? made->GetState() : STimer::Stopped;
}

bool SOnDemandTimer::Stop(bool wait) {
  STimer* made = timer.load(std::memory_order_acquire);
  return made != nullptr && made->Stop(wait);
}

void SOnDemandTimer::Suspend() {
  if (STimer* made = timer.load(std::memory_order_acquire)) made->Suspend();
}

void SOnDemandTimer::Resume() {
  if (STimer* made = timer.load(std::memory_order_acquire)) made->Resume();
}

// Both assignments go through here, and they alone create the timer.
STimer& SOnDemandTimer::Use() {
  STimer* made = timer.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  auto fresh = std::make_unique<STimer>();
  // The notifier is set before the pointer is published, so no other thread can get a timer
  // without one.
  fresh->SetNotifier(SNotifier(maker(owner)));
  // The loser of two first starts drops its timer and uses the winner's.
  if (timer.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel)) made = fresh.release();
  // A failed exchange has put the winner's pointer into made.
  return *made;
}

SOnDemandTimer& SOnDemandTimer::operator=(int milliseconds) {
  Use() = milliseconds;
  return *this;
}

SOnDemandTimer& SOnDemandTimer::operator=(const STimeInterval& interval) {
  Use() = interval;
  return *this;
}

}  // namespace Tools
