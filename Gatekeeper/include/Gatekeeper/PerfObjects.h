// Performance-counter instances as the gatekeeper and its devices write them. This build has no
// counter manager: no instance is ever created, and every writer takes its "no object" path. The
// layout stays so that the writers are complete when a manager arrives.
#pragma once

#include <atomic>
#include <cstdint>

namespace VkGk {

// A trunk's counters (and the trunk totals): position n is counter[n]; 1 calls now, 2 calls since
// the last reset, 3 calls now (usage numerator), 4 maximum calls, 5 registered.
struct STrunkPerfObject {
  std::atomic<uint32_t> counter[6] = {};
};

}  // namespace VkGk
