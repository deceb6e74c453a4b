// Internal: the wait objects of the lock classes (not part of the library's interface).
#pragma once

#include "velklib/Lock.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>

namespace Tools::Plat {

inline constexpr uint32_t Infinite = 0xFFFFFFFFu;

class WaitObject {
public:
  enum class Kind { Semaphore, Mutex, Event };

  explicit WaitObject(Kind kind) : kind(kind) {}
  WaitObject(const WaitObject&) = delete;
  WaitObject& operator=(const WaitObject&) = delete;
  virtual ~WaitObject() = default;

  // 0 milliseconds tries without waiting; Infinite waits without limit.
  virtual WaitResult Wait(uint32_t milliseconds) = 0;
  // Semaphore: one unit back (false at the maximum); mutex: one level of ownership back (false for
  // a thread that does not own it); event: set.
  virtual bool Release() = 0;
  virtual bool Reset() { return false; }
  virtual bool HasWaiters() { return false; }

  const Kind kind;
  std::atomic<int> refs{1};
  // The registry's key of a named object, null for the unnamed ones (nearly all).
  const std::string* name = nullptr;
};

bool IsRealHandle(WaitObject* handle);
// Null when a named object of another kind holds the name or the arguments are invalid.
WaitObject* Create(WaitObject::Kind kind, const char* name, unsigned initial = 0, unsigned maximum = 1);
void Close(WaitObject* handle);
bool ReleaseObject(WaitObject* handle);
bool ResetObject(WaitObject* handle);
bool ObjectHasWaiters(WaitObject* handle);
// A semaphore kept in its owner's word (SWordSemaphore): one unit taken, waiting up to `milliseconds`
// (0: no wait, Infinite: no limit), true when taken; one unit back, false at `maximum`.
bool WordSemaphoreWait(std::atomic<uint64_t>& word, uint32_t milliseconds);
bool WordSemaphoreRelease(std::atomic<uint64_t>& word, uint32_t maximum);
void YieldProcessor();

}  // namespace Tools::Plat
