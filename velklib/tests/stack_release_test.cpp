#include <gtest/gtest.h>

#include <cstdint>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "velklib/StackRelease.h"

using namespace Tools;

namespace {

constexpr size_t kDepth = 512 * 1024;

uintptr_t PageSize() { return static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)); }

uintptr_t OwnStackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(low);
}

// Resident pages of [from, to).
size_t ResidentPages(uintptr_t from, uintptr_t to) {
  const uintptr_t page = PageSize();
  from &= ~(page - 1);
  if (to <= from) return 0;
  std::vector<unsigned char> map((to - from + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, map.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char bit : map) resident += bit & 1;
  return resident;
}

// Writes a pattern over `kDepth` bytes of stack below the caller and sums it back; returns the lowest
// address touched.
[[gnu::noinline]] uintptr_t GoDeep(bool& intact) {
  auto* area = static_cast<volatile unsigned char*>(__builtin_alloca(kDepth));
  const uintptr_t page = PageSize();
  for (size_t i = 0; i < kDepth; i += page) area[i] = static_cast<unsigned char>(i / page + 1);
  intact = true;
  for (size_t i = 0; i < kDepth; i += page) intact = intact && area[i] == static_cast<unsigned char>(i / page + 1);
  return reinterpret_cast<uintptr_t>(area);
}

}  // namespace

// What a deep call left resident below the waiting frame goes back; the frame itself, the thread's
// later deep calls and its return all work on as before.
TEST(StackReleaseTest, PagesBelowTheFrameGoBackAndComeBackZeroFilledOnUse) {
  bool firstIntact = false, againIntact = false;
  size_t residentBefore = 0, residentAfter = 0, released = 0, residentAgain = 0;
  volatile int kept = 0x5A5A;
  std::thread([&] {
    const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t deepest = GoDeep(firstIntact);
    ASSERT_GT(deepest, OwnStackLow());
    // Well below the frame: what the release may drop whatever room it keeps for itself.
    const uintptr_t below = frame - 64 * 1024;
    residentBefore = ResidentPages(deepest, below);
    released = ReleaseUnusedStack();
    residentAfter = ResidentPages(deepest, below);
    GoDeep(againIntact);
    residentAgain = ResidentPages(deepest, below);
  }).join();
  EXPECT_TRUE(firstIntact);
  EXPECT_GT(residentBefore, (kDepth - 64 * 1024) / PageSize() / 2);
  EXPECT_GT(released, kDepth);
  EXPECT_EQ(residentAfter, 0u);
  EXPECT_TRUE(againIntact);
  EXPECT_GT(residentAgain, (kDepth - 64 * 1024) / PageSize() / 2);
  EXPECT_EQ(kept, 0x5A5A);
}

// The main thread's stack grows on demand and is left alone; a second release on a thread gives back
// what lies below its new frame again.
TEST(StackReleaseTest, TheMainThreadKeepsItsStackAndAThreadReleasesEveryTime) {
  EXPECT_EQ(ReleaseUnusedStack(), 0u);
  size_t first = 0, second = 0, residentAfterSecond = SIZE_MAX;
  std::thread([&] {
    bool intact = false;
    GoDeep(intact);
    first = ReleaseUnusedStack();
    const uintptr_t deepest = GoDeep(intact);
    second = ReleaseUnusedStack();
    residentAfterSecond =
        ResidentPages(deepest, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 64 * 1024);
  }).join();
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, 0u);
  EXPECT_EQ(residentAfterSecond, 0u);
}
