// When the housekeeping thread gives the allocator's free pages back to the system. A trim locks each
// arena while it walks it, and the pages it gives back are faulted in again by the next allocations:
// under a steady or rising load it only stalls the threads that allocate, and the memory would be
// used again at once. Once the work of a period falls to half of the busiest period since the last
// trim, or to a trickle, what the peak took is no longer needed and goes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The allocator gives each thread that meets a locked arena one of its own, up to eight times the
// cores. A peak of threads (hundreds under a flood of connections) leaves that many arenas behind,
// and each keeps its top and the pages of a few live blocks after a trim: a few hundred KiB each,
// tens of MiB for the process. One arena a core keeps the contention low and that residue small.
// The bound for a process: the cores, or 0 (left to the allocator) when the environment already
// sets one (`MALLOC_ARENA_MAX`, or `arena_max` in `GLIBC_TUNABLES`; either may be null).
int AllocatorArenaBound(const char* arenaMaxVariable, const char* tunablesVariable, unsigned cores);
// Applies the bound for this process's environment and cores; call it before any thread starts.
// Returns the bound applied (0: none).
int BoundAllocatorArenas();

// The allocator raises its mmap threshold to the size of each block above it that is freed (up to
// 32 MiB), and its trim threshold to twice that. After a peak the large buffers come from the arenas
// instead of mappings of their own, which go back to the system when freed, and the free space at the
// top of each arena goes back only beyond the raised trim threshold: several MiB stay resident after
// an overload. A server process fixes the threshold at kMmapThreshold (the allocator's own start),
// which fixes the trim threshold as well (setting either turns the adjustment off, mallopt(3)).
constexpr size_t kMmapThreshold = 128 * 1024;
// The threshold to set: kMmapThreshold, or 0 (left to the allocator) when the environment already
// sets one (`MALLOC_MMAP_THRESHOLD_`, or `mmap_threshold` in `GLIBC_TUNABLES`; either may be null).
size_t AllocatorMmapThreshold(const char* thresholdVariable, const char* tunablesVariable);
// Applies it for this process's environment; call it before any thread starts. Returns the threshold
// set (0: none).
size_t FixAllocatorMmapThreshold();

// The allocator's per-thread caches keep up to seven free blocks of each small size for every thread.
// What the threads that stay took during a peak stays in their caches after it, scattered among the
// pages the peak used, and each such block keeps its page resident: several MiB after an overload.
// A server process keeps kThreadCacheBlocks a size instead (none), which cost nothing measurable in
// calls carried (bench/README.md, overload).
constexpr unsigned kThreadCacheBlocks = 0;
// The tunables text for the environment that sets that count: `tunablesVariable` (may be null) with
// the count added, or empty when it already sets a count.
std::string ThreadCacheTunables(const char* tunablesVariable);
// The C library takes the count only from the environment when the program starts: the program
// starts itself again once, with the count added (argv as main got it). Returns only when the
// environment already sets a count or the new start failed (the program then runs as it is). Call it
// first in main, before anything else has happened.
void RestartWithBoundedThreadCaches(char** argv);

}  // namespace Tools
