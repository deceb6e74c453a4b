/*
 * Pairs a request with its confirmation, so that a wait ends only on an answer to the current
 * request or on an abort. The state runs from Idle through Pending and Confirming to Confirmed.
 */
#include "Scripting/SyncPointWithMonitoring.h"

namespace Scripting {

void SSyncPointWithMonitoring::BeginRequest() { state.store(Pending, std::memory_order_release); }

void SSyncPointWithMonitoring::CancelRequest() { state.store(Idle, std::memory_order_release); }

// Of several confirmations only the first finds Pending and gets true.
bool SSyncPointWithMonitoring::TakeConfirmation() {
  int expected = Pending;
  return state.compare_exchange_strong(expected, Confirming, std::memory_order_acq_rel);
}

// An answer without TakeConfirmation leaves the state alone; the waiter wakes, looks and waits
// again.
void SSyncPointWithMonitoring::Signal() {
  int expected = Confirming;
  state.compare_exchange_strong(expected, Confirmed, std::memory_order_acq_rel);
  Tools::SSyncPoint::Signal();
}

void SSyncPointWithMonitoring::Abort() {
  aborted.store(true, std::memory_order_release);
  Tools::SSyncPoint::Signal();
}

bool SSyncPointWithMonitoring::WaitForConfirmation(bool counted) {
  if (counted) {
    ++confirmations;
    ++actions;
  }
  // The event may be left set by an abort or an answer that came too late: only the state decides.
  for (;;) {
    if (state.load(std::memory_order_acquire) == Confirmed) {
      state.store(Idle, std::memory_order_release);
      return true;
    }
    if (IsAborted()) {
      state.store(Idle, std::memory_order_release);
      return false;
    }
    Tools::SSyncPoint::Wait();
  }
}

}  // namespace Scripting
