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
  constexpr uint64_t q = SMemoryTrimPolicy::kQuietWork;
  const Case cases[] = {
      {"a trickle always trims", {0, q, 0}, {true, true, true}},
      {"a steady load never trims", {50'000, 50'000, 49'000, 51'000}, {false, false, false, false}},
      {"a rising load never trims", {5'000, 20'000, 80'000}, {false, false, false}},
      {"a fall to half of the peak trims once", {80'000, 60'000, 40'000, 39'000, 30'000}, {false, false, true, false, false}},
      {"the peak after a trim is the new level", {80'000, 30'000, 40'000, 15'000}, {false, true, false, true}},
      {"a fall to a trickle trims", {80'000, q + 1, q}, {false, true, true}},
  };
  for (const Case& c : cases) {
    SMemoryTrimPolicy policy;
    for (size_t i = 0; i < c.work.size(); ++i)
      EXPECT_EQ(policy.TrimAfter(c.work[i]), c.trims[i]) << c.name << ", period " << i;
  }
}

}  // namespace
