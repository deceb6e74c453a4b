#include "velklib/MemoryTrim.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Tools {

bool SMemoryTrimPolicy::TrimAfter(uint64_t work) {
  if (work <= kQuietWork || work <= peak / 2) {
    peak = work;
    return true;
  }
  peak = std::max(peak, work);
  return false;
}

int AllocatorArenaBound(const char* arenaMaxVariable, const char* tunablesVariable, unsigned cores) {
  if (arenaMaxVariable != nullptr && *arenaMaxVariable != '\0') return 0;
  if (tunablesVariable != nullptr && std::strstr(tunablesVariable, "glibc.malloc.arena_max=") != nullptr) return 0;
  return int(std::max(cores, 1u));
}

int BoundAllocatorArenas() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int bound =
      AllocatorArenaBound(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"), cores > 0 ? unsigned(cores) : 1u);
  if (bound > 0 && ::mallopt(M_ARENA_MAX, bound) != 1) return 0;
  return bound;
}

}  // namespace Tools
