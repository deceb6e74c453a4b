// A stopwatch on the monotonic clock: the resolution measures and traces its own duration with it.
#pragma once

#include <chrono>

namespace VkGk {

class SDbgTimer {
public:
  void Start() { started = std::chrono::steady_clock::now(); }
  // Seconds since Start (since construction when Start was not called).
  double Elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }

private:
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace VkGk
