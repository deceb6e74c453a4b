#include "velklib/SlabPool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// The leak checker does not scan memory it did not hand out: a slab is a root region, so what live
// pooled objects point to counts as reachable.
#define SLAB_ROOT(p, n) __lsan_register_root_region((p), (n))
#define SLAB_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#else
#define SLAB_POISON(p, n) ((void)(p), (void)(n))
#define SLAB_UNPOISON(p, n) ((void)(p), (void)(n))
#define SLAB_ROOT(p, n) ((void)(p), (void)(n))
#define SLAB_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace Tools {

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = SSlabPool::MaxBlock / kGrain;  // class i: blocks of (i + 1) x 16 bytes

struct FreeBlock {
  FreeBlock* next;
};

struct SizeClass;

// The head of a slab, at its start; the slab is aligned to its size, so a block finds its slab by
// masking its address.
struct Slab {
  SizeClass* owner;
  Slab* prev;
  Slab* next;  // in the owner's list of slabs with a free block
  FreeBlock* freeList;
  char* bump;  // the first block never handed out
  char* end;
  std::size_t blockSize;
  uint32_t live;
  uint32_t capacity;
};

constexpr std::size_t kHeader = (sizeof(Slab) + kGrain - 1) / kGrain * kGrain;

struct SizeClass {
  std::mutex lock;
  Slab* withRoom = nullptr;
  Slab* spare = nullptr;  // one empty slab kept for the next block
};

SizeClass classes[kClasses];
std::atomic<std::size_t> mappedSlabs{0};

void Reset(Slab* slab, SizeClass& owner, std::size_t blockSize) {
  slab->owner = &owner;
  slab->prev = slab->next = nullptr;
  slab->freeList = nullptr;
  slab->blockSize = blockSize;
  slab->live = 0;
  slab->capacity = static_cast<uint32_t>((SSlabPool::SlabBytes - kHeader) / blockSize);
  slab->bump = reinterpret_cast<char*>(slab) + kHeader;
  slab->end = slab->bump + slab->capacity * blockSize;
  SLAB_POISON(slab->bump, slab->end - slab->bump);
}

Slab* MapSlab(SizeClass& owner, std::size_t blockSize) {
  constexpr std::size_t bytes = SSlabPool::SlabBytes;
  void* raw = ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + bytes - 1) & ~(bytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + bytes;
  if (start + 2 * bytes > tail) ::munmap(reinterpret_cast<void*>(tail), start + 2 * bytes - tail);
  Slab* slab = new (reinterpret_cast<void*>(aligned)) Slab{};
  Reset(slab, owner, blockSize);
  SLAB_ROOT(slab, bytes);
  mappedSlabs.fetch_add(1, std::memory_order_relaxed);
  return slab;
}

void Link(SizeClass& owner, Slab* slab) {
  slab->prev = nullptr;
  slab->next = owner.withRoom;
  if (owner.withRoom) owner.withRoom->prev = slab;
  owner.withRoom = slab;
}

void Unlink(SizeClass& owner, Slab* slab) {
  if (slab->prev)
    slab->prev->next = slab->next;
  else
    owner.withRoom = slab->next;
  if (slab->next) slab->next->prev = slab->prev;
  slab->prev = slab->next = nullptr;
}

}  // namespace

void* SSlabPool::Allocate(std::size_t size) {
  if (size == 0) size = 1;
  if (size > MaxBlock) return ::operator new(size);
  const std::size_t index = (size - 1) / kGrain;
  const std::size_t blockSize = (index + 1) * kGrain;
  SizeClass& owner = classes[index];
  std::lock_guard<std::mutex> guard(owner.lock);
  Slab* slab = owner.withRoom;
  if (slab == nullptr) {
    slab = owner.spare ? owner.spare : MapSlab(owner, blockSize);
    owner.spare = nullptr;
    Link(owner, slab);
  }
  void* block;
  if (slab->freeList) {
    SLAB_UNPOISON(slab->freeList, blockSize);
    block = slab->freeList;
    slab->freeList = slab->freeList->next;
  } else {
    block = slab->bump;
    slab->bump += blockSize;
    SLAB_UNPOISON(block, blockSize);
  }
  if (++slab->live == slab->capacity) Unlink(owner, slab);
  return block;
}

void SSlabPool::Free(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size == 0) size = 1;
  if (size > MaxBlock) {
    ::operator delete(block);
    return;
  }
  Slab* slab = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(SlabBytes - 1));
  SizeClass& owner = *slab->owner;
  Slab* goes = nullptr;
  {
    std::lock_guard<std::mutex> guard(owner.lock);
    auto* node = static_cast<FreeBlock*>(block);
    node->next = slab->freeList;
    slab->freeList = node;
    SLAB_POISON(block, slab->blockSize);
    if (slab->live-- == slab->capacity) Link(owner, slab);
    if (slab->live == 0) {
      Unlink(owner, slab);
      if (owner.spare == nullptr) {
        Reset(slab, owner, slab->blockSize);
        owner.spare = slab;
      } else {
        goes = slab;
      }
    }
  }
  if (goes) {
    SLAB_UNROOT(goes, SlabBytes);
    SLAB_UNPOISON(goes, SlabBytes);
    ::munmap(goes, SlabBytes);
    mappedSlabs.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::size_t SSlabPool::MappedSlabs() {
  return mappedSlabs.load(std::memory_order_relaxed);
}

}  // namespace Tools
