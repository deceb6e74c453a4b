#include "velklib/HeapCache.h"

#include <cstdlib>
#include <mutex>

namespace Tools {

namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kThreadCache = true;
#else
constexpr bool kThreadCache = false;
#endif

// The cache's sizes: requests of 24 + 16 n octets (n below 64) each fall in a size of their own.
constexpr size_t kCacheSizes = 64;
constexpr size_t SizeOf(size_t n) { return 24 + 16 * n; }
// Blocks of one size it keeps at most, unless the process tuned it otherwise.
constexpr unsigned kPerSize = 7;

struct Block {
  Block* next;
};

// The blocks the last thread handed over, until the next one gives them back: 448 blocks (some
// 230 KB). One thread hands over at a time, so that only one hand-over's blocks wait. Left as they
// are at the process's end.
struct SHandedHeapBlocks {
  std::mutex lock;
  Block* head = nullptr;
};

constinit SHandedHeapBlocks g_handed;

size_t FreeChain(Block* block) {
  size_t count = 0;
  while (block != nullptr) {
    Block* next = block->next;
    std::free(block);
    block = next;
    ++count;
  }
  return count;
}

}  // namespace

bool HandHeapCacheOver() {
  if constexpr (!kThreadCache) return true;
  std::unique_lock<std::mutex> hold(g_handed.lock, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  // What the thread before handed over is given back first, here. Those blocks fill this thread's
  // cache (what does not fit goes back to the heap, among them as many as the cache held before), so
  // that the allocations below take from it.
  FreeChain(g_handed.head);
  g_handed.head = nullptr;
  for (size_t n = 0; n < kCacheSizes; ++n) {
    // How many blocks of this size the cache holds is not known; it holds exactly as many as it takes
    // once that many more were freed into it: the allocations take what it held and new blocks, the
    // frees fill it (what does not fit goes back to the heap), the second allocations empty it again.
    void* blocks[kPerSize];
    unsigned got = 0;
    while (got < kPerSize && (blocks[got] = std::malloc(SizeOf(n))) != nullptr) ++got;
    for (unsigned i = 0; i < got; ++i) std::free(blocks[i]);
    for (unsigned i = 0; i < got; ++i) {
      auto* block = static_cast<Block*>(std::malloc(SizeOf(n)));
      if (block == nullptr) break;
      block->next = g_handed.head;
      g_handed.head = block;
    }
  }
  return true;
}

size_t FreeHandedHeapBlocks() {
  if constexpr (!kThreadCache) return 0;
  Block* taken = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_handed.lock);
    taken = g_handed.head;
    g_handed.head = nullptr;
  }
  return FreeChain(taken);
}

}  // namespace Tools
