// Replaces the global allocation functions of one benchmark program with ones that count calls and
// live bytes, so a benchmark can show that a steady-state frame allocates nothing, or what an object
// keeps. Include it in exactly one source file of the program (the functions are not inline).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace TarvoBench {

inline std::atomic<uint64_t> g_allocations{0};
inline std::atomic<int64_t> g_liveBytes{0};

inline uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }
inline int64_t LiveBytes() { return g_liveBytes.load(std::memory_order_relaxed); }

}  // namespace TarvoBench

// Not inlined: GCC would otherwise see the free() of a pointer from operator new at every call site
// and warn about a mismatched pair that is none.
__attribute__((noinline)) void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  TarvoBench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  TarvoBench::g_liveBytes.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  TarvoBench::g_liveBytes.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
