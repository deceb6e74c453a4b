// The one event on which a script's engine thread waits for the answer to its request.
//
// A request is announced before it is sent (the call side may confirm it before the request call
// returns); only a confirmation of an announced request is delivered, a second or unasked one is
// refused, so that it cannot release a later request before that one's own answer. The waits are
// counted for the host's activity check. Abort ends the wait in progress and every later one: the
// script is being ended and must not block on an answer that may never come.
#pragma once

#include <atomic>
#include <cstdint>

#include "velklib/Lock.h"

namespace Scripting {

class SSyncPointWithMonitoring : public Tools::SSyncPoint {
public:
  SSyncPointWithMonitoring() = default;
  ~SSyncPointWithMonitoring() override = default;

  // The engine thread, around sending a request.
  void BeginRequest();
  void CancelRequest();
  // Waits for the confirmation of the announced request; counted waits add to both counters. False
  // when the wait was aborted (the answer slot then holds nothing new).
  bool WaitForConfirmation(bool counted);

  // The call side: true (and the request is answered) when a request waits for a confirmation; the
  // caller then stores the answer and signals.
  bool TakeConfirmation();
  void Signal() override;

  void Abort();
  bool IsAborted() const { return aborted.load(std::memory_order_acquire); }

  // The waits counted since the last call, and sets them to 0.
  unsigned TakeActionCount() { return actions.exchange(0); }
  unsigned Confirmations() const { return confirmations.load(); }

private:
  enum : int { Idle, Pending, Confirming, Confirmed };
  std::atomic<int> state{Idle};
  std::atomic<bool> aborted{false};
  std::atomic<unsigned> confirmations{0};  // "confCnt"
  std::atomic<unsigned> actions{0};
};

}  // namespace Scripting
