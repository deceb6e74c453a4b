#include "velklib/HeapCache.h"

#include <atomic>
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

// Blocks handed over by waiting threads, until the next thread that hands over gives them back: 448
// blocks (some 230 KB) a hand-over, mostly one hand-over's at a time; the limit is for many threads
// handing over at once. Left as it is at the process's end.
class SHandedHeapBlocks {
public:
  static constexpr size_t MaxBlocks = 16 * kCacheSizes * kPerSize;

  bool Put(Block* first, Block* last, size_t count) {
    std::lock_guard<std::mutex> hold(lock);
    if (held + count > MaxBlocks) return false;
    last->next = head;
    head = first;
    held += count;
    waiting.store(true, std::memory_order_relaxed);
    return true;
  }

  Block* TakeAll() {
    if (!waiting.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard<std::mutex> hold(lock);
    Block* taken = head;
    head = nullptr;
    held = 0;
    waiting.store(false, std::memory_order_relaxed);
    return taken;
  }

private:
  std::mutex lock;
  Block* head = nullptr;
  size_t held = 0;
  std::atomic<bool> waiting{false};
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

void HandHeapCacheOver() {
  if constexpr (!kThreadCache) return;
  // What the thread before handed over is given back first, here. Those blocks fill this thread's
  // cache (what does not fit goes back to the heap, among them as many as the cache held before), so
  // that the allocations below take from it; only one thread's blocks wait at a time.
  FreeChain(g_handed.TakeAll());
  Block* first = nullptr;
  Block* last = nullptr;
  size_t count = 0;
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
      block->next = first;
      first = block;
      if (last == nullptr) last = block;
      ++count;
    }
  }
  if (first != nullptr && !g_handed.Put(first, last, count)) FreeChain(first);
}

size_t FreeHandedHeapBlocks() {
  if constexpr (!kThreadCache) return 0;
  return FreeChain(g_handed.TakeAll());
}

}  // namespace Tools
