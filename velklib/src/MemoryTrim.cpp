#include "velklib/MemoryTrim.h"

#include <limits.h>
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

namespace {

// Whether the environment sets an allocator parameter: by its own variable (not empty) or as
// `tunable` ("glibc.malloc.<name>=") in the tunables text.
bool EnvironmentSets(const char* variable, const char* tunables, const char* tunable) {
  return (variable != nullptr && *variable != '\0') || (tunables != nullptr && std::strstr(tunables, tunable) != nullptr);
}

}  // namespace

int AllocatorArenaBound(const char* arenaMaxVariable, const char* tunablesVariable, unsigned cores) {
  if (EnvironmentSets(arenaMaxVariable, tunablesVariable, "glibc.malloc.arena_max=")) return 0;
  return int(std::max(cores, 1u));
}

std::string ThreadCacheTunables(const char* tunablesVariable) {
  const std::string tunables = tunablesVariable != nullptr ? tunablesVariable : "";
  if (tunables.find("glibc.malloc.tcache_count=") != std::string::npos) return {};
  const std::string count = "glibc.malloc.tcache_count=" + std::to_string(kThreadCacheBlocks);
  return tunables.empty() ? count : tunables + ":" + count;
}

void RestartWithBoundedThreadCaches(char** argv) {
  const std::string tunables = ThreadCacheTunables(std::getenv("GLIBC_TUNABLES"));
  if (tunables.empty() || argv == nullptr || argv[0] == nullptr) return;
  // The program's own file by its name, not /proc/self/exe: the process is named after the file it
  // runs, and tools find the server by that name.
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  ::execv(path, argv);
}

size_t AllocatorMmapThreshold(const char* thresholdVariable, const char* tunablesVariable) {
  return EnvironmentSets(thresholdVariable, tunablesVariable, "glibc.malloc.mmap_threshold=") ? 0 : kMmapThreshold;
}

size_t FixAllocatorMmapThreshold() {
  const size_t threshold =
      AllocatorMmapThreshold(std::getenv("MALLOC_MMAP_THRESHOLD_"), std::getenv("GLIBC_TUNABLES"));
  if (threshold > 0 && ::mallopt(M_MMAP_THRESHOLD, int(threshold)) != 1) return 0;
  return threshold;
}

int BoundAllocatorArenas() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int bound =
      AllocatorArenaBound(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"), cores > 0 ? unsigned(cores) : 1u);
  if (bound > 0 && ::mallopt(M_ARENA_MAX, bound) != 1) return 0;
  return bound;
}

}  // namespace Tools
