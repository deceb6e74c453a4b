/*
 * Checks by tables of cases when the trim policy asks for a trim and which allocator settings
 * follow from the environment. The functions for the settings take the variables' texts as
 * arguments, so the tests leave the process environment alone. A row's name is printed when its
 * expectation fails.
 */
#include "velklib/MemoryTrim.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Tools::SMemoryTrimPolicy;

struct Case {
  const char* name;
  std::vector<uint64_t> work;  // work of successive periods
  std::vector<bool> trims;     // whether each period ends with a trim
};

TEST(MemoryTrimPolicy, TrimsOnceTheWorkFallsNeverWhileItHoldsUp) {
  // Work of exactly q still counts as a trickle and trims in the first row. In the last row q + 1
  // trims because of the fall from 80,000.
  constexpr uint64_t q = SMemoryTrimPolicy::kQuietWork;
  // In the fourth row 60,000 is above half of the 80,000 peak, while 40,000 is exactly half and
  // trims. The level then starts again at 40,000, so 39,000 and 30,000 stay above its half,
  // 20,000, and do not trim.
  const Case cases[] = {
      {"a trickle always trims", {0, q, 0}, {true, true, true}},
      {"a steady load never trims", {50'000, 50'000, 49'000, 51'000}, {false, false, false, false}},
      {"a rising load never trims", {5'000, 20'000, 80'000}, {false, false, false}},
      {"a fall to half of the peak trims once", {80'000, 60'000, 40'000, 39'000, 30'000}, {false, false, true, false, false}},
      {"the peak after a trim is the new level", {80'000, 30'000, 40'000, 15'000}, {false, true, false, true}},
      {"a fall to a trickle trims", {80'000, q + 1, q}, {false, true, true}},
  };
  for (const Case& c : cases) {
    // The policy remembers the peak between periods, so each row needs a fresh one and must feed
    // its periods in order.
    SMemoryTrimPolicy policy;
    for (size_t i = 0; i < c.work.size(); ++i)
      EXPECT_EQ(policy.TrimAfter(c.work[i]), c.trims[i]) << c.name << ", period " << i;
  }
}

TEST(AllocatorArenaBound, OneArenaACoreUnlessTheEnvironmentSetsIt) {
  struct Bound {
    const char* name;
    const char* arenaMax;
    const char* tunables;
    unsigned cores;
    int bound;
  };
  // A bound of 0 means that the environment has already decided. An unknown core count, given as
  // 0, must therefore become 1.
  const Bound cases[] = {
      {"nothing set", nullptr, nullptr, 8, 8},
      {"an empty variable sets nothing", "", "", 2, 2},
      {"no core count read", nullptr, nullptr, 0, 1},
      {"MALLOC_ARENA_MAX set", "4", nullptr, 8, 0},
      {"arena_max among the tunables", nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2", 8, 0},
      {"other tunables only", nullptr, "glibc.malloc.trim_threshold=65536", 8, 8},
  };
  for (const Bound& c : cases)
    EXPECT_EQ(Tools::AllocatorArenaBound(c.arenaMax, c.tunables, c.cores), c.bound) << c.name;
}

TEST(AllocatorMmapThreshold, FixedUnlessTheEnvironmentSetsIt) {
  const struct {
    const char* name;
    const char* threshold;
    const char* tunables;
    // As with the arena bound, 0 means that the environment sets the threshold itself.
    size_t wanted;
  } cases[] = {
      {"nothing set", nullptr, nullptr, Tools::kMmapThreshold},
      {"empty variables", "", "", Tools::kMmapThreshold},
      {"other tunables", nullptr, "glibc.malloc.tcache_count=0", Tools::kMmapThreshold},
      {"the variable", "65536", nullptr, 0},
      {"the tunable", nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=65536", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Tools::AllocatorMmapThreshold(c.threshold, c.tunables), c.wanted) << c.name;
}

TEST(ThreadCacheTunables, TheCountIsAddedUnlessTheEnvironmentSetsOne) {
  // Built from the constant, so the expected texts follow when its value changes.
  const std::string count = "glibc.malloc.tcache_count=" + std::to_string(Tools::kThreadCacheBlocks);
  struct Case {
    const char* name;
    const char* tunables;
    // The result is the complete new text of the variable, with existing tunables kept in front of
    // the added count. An empty result means there is nothing to change.
    std::string wanted;
  } const cases[] = {
      {"nothing set", nullptr, count},
      {"an empty variable", "", count},
      {"other tunables kept", "glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:" + count},
      {"a count already set stays", "glibc.malloc.tcache_count=7", ""},
      {"a count among others stays", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Tools::ThreadCacheTunables(c.tunables), c.wanted) << c.name;
}

}  // namespace
