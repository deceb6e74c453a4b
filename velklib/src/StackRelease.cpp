#include "velklib/StackRelease.h"

#include <cstdint>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Tools {

namespace {

// Room kept below the caller's frame: this function's own frame and the system call's wrapper run
// there while the pages below are dropped, and the caller's next calls (a read and its receive buffer)
// mostly fit in it.
constexpr uintptr_t kKeptBelowFrame = 4 * 1024;

struct StackBounds {
  bool looked = false;
  uintptr_t low = 0;  // the lowest usable address (above the guard); 0: not to be touched
};

thread_local StackBounds t_bounds;

uintptr_t StackLow() {
  if (t_bounds.looked) return t_bounds.low;
  t_bounds.looked = true;
  // The main thread's stack grows on demand: its bounds are the limit's, not a mapping's.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && size != 0) t_bounds.low = reinterpret_cast<uintptr_t>(low);
  pthread_attr_destroy(&attr);
  return t_bounds.low;
}

}  // namespace

size_t ReleaseUnusedStack() {
  const uintptr_t low = StackLow();
  if (low == 0) return 0;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame < low + kKeptBelowFrame + page) return 0;
  const uintptr_t top = (frame - kKeptBelowFrame) & ~(page - 1);
  if (top <= low) return 0;
  if (::madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED) != 0) return 0;
  return top - low;
}

}  // namespace Tools
