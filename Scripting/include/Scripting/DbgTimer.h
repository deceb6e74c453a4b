// Elapsed time on the high-resolution counter, optionally published into a 32-bit counter (whole
// milliseconds) for the performance counters.
#pragma once

#include <atomic>
#include <cstdint>

namespace Scripting {

class SDbgTimer {
public:
  explicit SDbgTimer(std::atomic<uint32_t>* target = nullptr);
  virtual ~SDbgTimer() = default;

  void Start();
  // Seconds since Start (since counter value 0 without one); with a target, also stores the whole
  // milliseconds there.
  double Elapsed();
  void SetTarget(std::atomic<uint32_t>* counter) { target = counter; }

  // Ticks per second of the counter.
  static int64_t Frequency();

private:
  int64_t start = 0;
  std::atomic<uint32_t>* target;
};

}  // namespace Scripting
