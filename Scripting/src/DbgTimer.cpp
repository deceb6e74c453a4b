/*
 * Measures a time span on the steady clock, which wall clock changes do not move; Start must come
 * before Elapsed.
 */
#include "Scripting/DbgTimer.h"

#include <chrono>

namespace Scripting {

namespace {
int64_t Counter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

SDbgTimer::SDbgTimer(std::atomic<uint32_t>* target) : target(target) {}

int64_t SDbgTimer::Frequency() { return 1000000000; }

void SDbgTimer::Start() { start = Counter(); }

double SDbgTimer::Elapsed() {
  const int64_t difference = Counter() - start;
  // The target gets whole milliseconds, rounded down: 2,500,000 ns give 2.
  if (target) target->exchange(static_cast<uint32_t>(difference * 1000 / Frequency()));
  return static_cast<double>(difference) / static_cast<double>(Frequency());
}

}  // namespace Scripting
