// Blocks for objects that live as long as a call (call legs, call hubs, resolve records, CDRs):
// taken from slabs of their own, one set of slabs per block size, apart from the allocator's arenas.
//
// A call's set-up allocates and frees far more than the call keeps. Left to the general allocator,
// the call's long-lived objects are carved from the holes the set-ups leave and pin those pages
// (and the free space around them) for the call's length, and pages of ended calls stay pinned by
// the few long-lived blocks of calls still up. From their own slabs, long-lived objects sit packed
// together, the arenas' pages empty out once set-ups end, and a slab whose last block is freed
// goes back to the system (one empty slab a size is kept for the next call).
//
// A class takes its objects from the pool by deriving from SSlabPooled (or by declaring the same
// class operators). Sizes above MaxBlock go to the general allocator. Thread-safe.
#pragma once

#include <cstddef>
#include <new>

namespace Tools {

class SSlabPool {
public:
  static constexpr std::size_t MaxBlock = 4096;
  static constexpr std::size_t SlabBytes = 256 * 1024;

  // Throws std::bad_alloc when no memory can be had.
  static void* Allocate(std::size_t size);
  // `size` as given to Allocate; null is ignored.
  static void Free(void* block, std::size_t size) noexcept;

  // Slabs mapped now, the kept empty ones included (for tests and benches).
  static std::size_t MappedSlabs();
};

// A base that gives a class (and the classes derived from it) the pool's blocks; `delete` through
// a base with a virtual destructor frees the size allocated. A constructor that throws after a
// `new (std::nothrow)` leaves its block allocated (the nothrow form has no size to free it by).
struct SSlabPooled {
  static void* operator new(std::size_t size) { return SSlabPool::Allocate(size); }
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
      return SSlabPool::Allocate(size);
    } catch (...) {
      return nullptr;
    }
  }
  static void operator delete(void* block, std::size_t size) noexcept { SSlabPool::Free(block, size); }
};

}  // namespace Tools
