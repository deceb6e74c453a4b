#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "velklib/HeapCache.h"

namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kThreadCache = true;
#else
constexpr bool kThreadCache = false;
#endif

// Allocates `count` blocks of `size`, frees them in turn and returns their addresses.
std::set<void*> AllocateAndFree(size_t size, unsigned count) {
  std::vector<void*> blocks;
  for (unsigned i = 0; i < count; ++i) blocks.push_back(std::malloc(size));
  for (void* block : blocks) std::free(block);
  return {blocks.begin(), blocks.end()};
}

// How many of `count` new blocks of `size` are among `freed` (the new blocks are freed again).
unsigned Reused(const std::set<void*>& freed, size_t size, unsigned count) {
  std::vector<void*> blocks;
  for (unsigned i = 0; i < count; ++i) blocks.push_back(std::malloc(size));
  unsigned reused = 0;
  for (void* block : blocks) reused += freed.count(block);
  for (void* block : blocks) std::free(block);
  return reused;
}

}  // namespace

// A thread's freed small blocks serve its next allocations of their size; once it handed its cache
// over, they wait for another thread to give them back, and no allocation of its own gets them.
TEST(HeapCache, HandedOverBlocksAreNotTheThreadsToReuse) {
  if (!kThreadCache) GTEST_SKIP() << "the allocator keeps no cache per thread in this build";
  Tools::FreeHandedHeapBlocks();
  for (const size_t size : {size_t(24), size_t(100), size_t(600), size_t(1000)}) {
    SCOPED_TRACE(size);
    unsigned reusedPlain = 0, reusedHanded = 0;
    std::thread([&] {
      reusedPlain = Reused(AllocateAndFree(size, 5), size, 5);
      const std::set<void*> freed = AllocateAndFree(size, 5);
      EXPECT_TRUE(Tools::HandHeapCacheOver());
      reusedHanded = Reused(freed, size, 5);
    }).join();
    // Without the hand-over the cache gives the same blocks back (the case shows the fault).
    EXPECT_EQ(reusedPlain, 5u);
    EXPECT_EQ(reusedHanded, 0u);
    // Seven of each of the cache's 64 sizes, given back by the next taker (a pool worker).
    EXPECT_EQ(Tools::FreeHandedHeapBlocks(), 64u * 7);
    EXPECT_EQ(Tools::FreeHandedHeapBlocks(), 0u);
  }
}

// A second thread's hand-over gives back what the first handed over: one thread's blocks wait at a time.
TEST(HeapCache, EachHandOverGivesBackTheOneBeforeIt) {
  if (!kThreadCache) GTEST_SKIP() << "the allocator keeps no cache per thread in this build";
  Tools::FreeHandedHeapBlocks();
  for (int i = 0; i < 3; ++i) std::thread([] { EXPECT_TRUE(Tools::HandHeapCacheOver()); }).join();
  EXPECT_EQ(Tools::FreeHandedHeapBlocks(), 64u * 7);
}
