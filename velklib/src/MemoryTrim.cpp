#include "velklib/MemoryTrim.h"

#include <algorithm>

namespace Tools {

bool SMemoryTrimPolicy::TrimAfter(uint64_t work) {
  if (work <= kQuietWork || work <= peak / 2) {
    peak = work;
    return true;
  }
  peak = std::max(peak, work);
  return false;
}

}  // namespace Tools
