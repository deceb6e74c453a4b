#include "velklib/Check.h"

#include <cstdio>
#include <cstdlib>

namespace Tools {

void CheckFailed(const char* condition, const char* file, int line, const char* function) {
  std::fprintf(stderr, "VK_CHECK(%s) failed at %s:%d in %s\n", condition, file, line, function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace Tools
