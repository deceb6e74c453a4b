// VK_CHECK(condition): an invariant the code relies on. In builds with assertions (the sanitizer
// tree, any build without NDEBUG) a condition that does not hold prints itself and its position to
// standard error and aborts, so the test run that reached it fails. In the optimised build the
// check is compiled out: the condition is not evaluated, so it must have no effect of its own.
#pragma once

namespace Tools {

// Whether VK_CHECK is active in this build.
#ifdef NDEBUG
inline constexpr bool ChecksActive = false;
#else
inline constexpr bool ChecksActive = true;
#endif

// Writes "VK_CHECK(<condition>) failed at <file>:<line> in <function>" and aborts.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line, const char* function);

}  // namespace Tools

#ifdef NDEBUG
#define VK_CHECK(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define VK_CHECK(condition) \
  (static_cast<bool>(condition) ? static_cast<void>(0) \
                                : ::Tools::CheckFailed(#condition, __FILE__, __LINE__, __func__))
#endif
