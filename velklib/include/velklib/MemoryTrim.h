// When the housekeeping thread gives the allocator's free pages back to the system. A trim locks each
// arena while it walks it, and the pages it gives back are faulted in again by the next allocations:
// under a steady or rising load it only stalls the threads that allocate, and the memory would be
// used again at once. Once the work of a period falls to half of the busiest period since the last
// trim, or to a trickle, what the peak took is no longer needed and goes back.
#pragma once

#include <cstdint>

namespace Tools {

class SMemoryTrimPolicy {
public:
  // Work of a period at or below which a trim always runs (thread-pool items in ten seconds).
  static constexpr uint64_t kQuietWork = 1000;

  // The work done in the period just ended; true when a trim is due now.
  bool TrimAfter(uint64_t work);

private:
  uint64_t peak = 0;  // the busiest period since the last trim
};

}  // namespace Tools
