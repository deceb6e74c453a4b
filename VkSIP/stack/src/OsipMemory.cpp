#include "OsipMemory.h"

#include <malloc.h>
#include <sys/time.h>

#include <ctime>

#include <osip2/osip.h>

#include <cstdlib>
#include <mutex>

namespace sipstack::osip {

namespace {

constexpr size_t TransactionSize = sizeof(osip_transaction_t);
// 128 blocks of 15 KB at most: under load one is taken and one given back per transaction.
constexpr size_t MaxCached = 128;

struct BlockCache {
  std::mutex lock;
  void* blocks[MaxCached] = {};
  size_t count = 0;  // guarded by lock
  size_t taken = 0;  // blocks handed out since the last trim; guarded by lock
  // What malloc_usable_size says of a transaction's block; 0 until the first one was made.
  size_t usable = 0;  // guarded by lock
};

// Never destroyed: oSIP may free a block while other static objects go away at exit.
BlockCache& cache() {
  static BlockCache* instance = new BlockCache;
  return *instance;
}

void* allocate(size_t size) {
  if (size != TransactionSize) return std::malloc(size);
  BlockCache& c = cache();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    ++c.taken;
    if (c.count > 0) return c.blocks[--c.count];
  }
  void* block = std::malloc(size);
  if (block != nullptr) {
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.usable == 0) c.usable = malloc_usable_size(block);
  }
  return block;
}

void release(void* block) {
  if (block == nullptr) return;
  BlockCache& c = cache();
  // Any block of a transaction's usable size can serve as one again, whoever asked for it first.
  const size_t usable = malloc_usable_size(block);
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if (usable == c.usable && c.count < MaxCached) {
      c.blocks[c.count++] = block;
      return;
    }
  }
  std::free(block);
}

void* reallocate(void* block, size_t size) { return std::realloc(block, size); }

}  // namespace

void installAllocators() {
  static std::once_flag once;
  std::call_once(once, [] { osip_set_allocators(&allocate, &reallocate, &release); });
}

void trimCachedBlocks() {
  BlockCache& c = cache();
  void* spare[MaxCached];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    while (c.count > c.taken) spare[n++] = c.blocks[--c.count];
    c.taken = 0;
  }
  for (size_t i = 0; i < n; ++i) std::free(spare[i]);
}

size_t cachedTransactionBlocks() {
  BlockCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.count;
}

}  // namespace sipstack::osip
