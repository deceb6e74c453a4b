#include "velklib/SlabPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using Tools::SSlabPool;

namespace {

// A block's bytes carry its own number, so that two blocks handed out at once over the same memory
// show up as a changed pattern.
void Fill(void* block, std::size_t size, uint8_t tag) {
  std::memset(block, tag, size);
}

bool Holds(const void* block, std::size_t size, uint8_t tag) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  return std::all_of(bytes, bytes + size, [tag](uint8_t b) { return b == tag; });
}

struct Pooled {
  static void* operator new(std::size_t size) { return SSlabPool::Allocate(size); }
  static void operator delete(void* block, std::size_t size) noexcept { SSlabPool::Free(block, size); }
  virtual ~Pooled() = default;
  char payload[200] = {};
};

// Deleted through its base: the size freed is the derived one, as allocated.
struct PooledDerived : Pooled {
  char more[3000] = {};
};

}  // namespace

TEST(SlabPool, BlocksOfEverySizeAreDistinctAlignedAndGoBackWhenAllAreFreed) {
  const std::size_t before = SSlabPool::MappedSlabs();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                           std::size_t{200}, std::size_t{2072}, SSlabPool::MaxBlock - 1, SSlabPool::MaxBlock}) {
    SCOPED_TRACE(size);
    // More blocks than one slab holds, so that several slabs are made, filled and emptied.
    const std::size_t count = 2 * SSlabPool::SlabBytes / std::max<std::size_t>(size, 16) + 3;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      void* block = SSlabPool::Allocate(size);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
      Fill(block, size, static_cast<uint8_t>(i));
      blocks.push_back(block);
    }
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(Holds(blocks[i], size, static_cast<uint8_t>(i))) << i;
    // Freed out of order (every other one first), then taken again: freed blocks are reused.
    for (std::size_t i = 0; i < count; i += 2) SSlabPool::Free(blocks[i], size);
    for (std::size_t i = 0; i < count; i += 2) {
      blocks[i] = SSlabPool::Allocate(size);
      Fill(blocks[i], size, static_cast<uint8_t>(i));
    }
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(Holds(blocks[i], size, static_cast<uint8_t>(i))) << i;
    for (void* block : blocks) SSlabPool::Free(block, size);
  }
  // Every size class keeps at most one empty slab; the others are given back.
  EXPECT_LE(SSlabPool::MappedSlabs(), before + SSlabPool::MaxBlock / 16);
  const std::size_t kept = SSlabPool::MappedSlabs();
  std::vector<void*> again;
  for (int i = 0; i < 100; ++i) again.push_back(SSlabPool::Allocate(2072));
  for (void* block : again) SSlabPool::Free(block, 2072);
  EXPECT_EQ(SSlabPool::MappedSlabs(), kept) << "the kept empty slab serves the next blocks";
}

TEST(SlabPool, LargerBlocksAndNullGoToTheGeneralAllocator) {
  const std::size_t before = SSlabPool::MappedSlabs();
  void* big = SSlabPool::Allocate(SSlabPool::MaxBlock + 1);
  Fill(big, SSlabPool::MaxBlock + 1, 7);
  EXPECT_EQ(SSlabPool::MappedSlabs(), before);
  SSlabPool::Free(big, SSlabPool::MaxBlock + 1);
  SSlabPool::Free(nullptr, 100);
}

TEST(SlabPool, ClassOperatorsFreeTheDynamicSize) {
  std::vector<std::unique_ptr<Pooled>> objects;
  for (int i = 0; i < 500; ++i) {
    objects.push_back(i % 2 ? std::make_unique<PooledDerived>() : std::make_unique<Pooled>());
    std::memset(objects.back()->payload, i & 0xFF, sizeof objects.back()->payload);
  }
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(Holds(objects[i]->payload, sizeof objects[i]->payload, i & 0xFF)) << i;
  objects.clear();
}

TEST(SlabPool, ThreadsAllocatingAndFreeingAtOnceNeverShareABlock) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  std::atomic<int> damaged{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &damaged] {
      std::vector<void*> mine;
      const std::size_t size = t % 2 ? 2072 : 96;  // each size shared by three threads
      for (int round = 0; round < kRounds; ++round) {
        void* block = SSlabPool::Allocate(size);
        Fill(block, size, static_cast<uint8_t>(t + 1));
        mine.push_back(block);
        // Frees come from other slabs than the last allocation: every third round the oldest goes.
        if (round % 3 == 2) {
          if (!Holds(mine.front(), size, static_cast<uint8_t>(t + 1))) ++damaged;
          SSlabPool::Free(mine.front(), size);
          mine.erase(mine.begin());
        }
      }
      for (void* block : mine) {
        if (!Holds(block, size, static_cast<uint8_t>(t + 1))) ++damaged;
        SSlabPool::Free(block, size);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
}
