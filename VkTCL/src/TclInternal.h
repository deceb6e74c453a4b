// Helpers private to the telephony control layer's sources.
#pragma once

#include <ostream>
#include <string>

#include "VkTCL/Common.h"
#include "velklib/Trace.h"

namespace VkTCL::Internal {

std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

// Writes a narrow ASCII name into a wide stream.
inline std::wostream& PutAscii(std::wostream& out, const char* text) {
  for (; *text; ++text) out.put(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
  return out;
}

// A pointer as the trace lines show it: 16 upper-case hexadecimal digits.
std::string PointerText(const void* pointer);

inline const char* YesNo(bool value) { return value ? "YES" : "no"; }
inline const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace VkTCL::Internal

// A trace line of the layer's module, with the object's connection id as the line's id.
#define TCL_TRACE(level, object, id, name, message) \
  VK_TRACE((level), ::VkTCL::TclTraceModule(), (object), (id), (name), message)

#include <optional>

#include "velklib/Lock.h"
#include "velklib/Ref.h"

namespace VkTCL::Internal {

// Bookkeeping of the call mutexes this thread holds through the guards below (debug builds), so that
// the relays can check that they run under the call mutex.
void NoteLocked(const Tools::SRefMutex* mutex);
void NoteUnlocked(const Tools::SRefMutex* mutex);
// Whether the calling thread holds the store's mutex; true for a store without one.
bool HoldsCallMutex(const Tools::SRefMutexStore& store);

// Waits on an object's call mutex directly (following hand-overs) and gives it back in Unlock or at
// the end of the scope. An object without a mutex is not locked.
class StoreLock {
public:
  explicit StoreLock(Tools::SRefMutexStore& store);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { Unlock(); }
  void Unlock();

private:
  Tools::SRefMutex* held = nullptr;
};

// The scoped guard on an object's call mutex with an unlimited wait; it keeps a reference on the
// mutex while it holds it. An object without a mutex is not locked.
class StoreGuard {
public:
  StoreGuard(Tools::SRefMutexStore& store, const char* file, int line);
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;
  ~StoreGuard();

private:
  std::optional<Tools::SWaitAndSignal> guard;
  const Tools::SRefMutex* noted = nullptr;
};

// Gives `target` the mutex that `source` holds: takes it (reference and lock, following a hand-over),
// stores it in `target` and gives it back.
void AdoptMutex(Tools::SRefMutexStore& source, Tools::SRefMutexStore& target, const char* file, int line);

// Gives back what a wait through a store took: the hold of `held`, the mutex the wait ended on, and
// the reference on `waited`, the mutex it started from (the same one unless the store was handed
// another while the wait ran).
void GiveBackWaited(Tools::SRefMutex* held, Tools::SRef<Tools::SRefMutex> waited, const char* file, int line);

}  // namespace VkTCL::Internal

#ifdef NDEBUG
#define TCL_ASSERT_CALL_MUTEX(store) ((void)0)
#else
#include <cassert>
#define TCL_ASSERT_CALL_MUTEX(store) assert(::VkTCL::Internal::HoldsCallMutex(store))
#endif

namespace VkTCL::Internal {

// An extra reference on an object for the length of a scope, so that a callee that releases the last
// outside reference does not delete the object under the caller. An object that nobody references
// yet is left alone (it would be deleted by the release at the end).
class KeepAlive {
public:
  explicit KeepAlive(Tools::SRefCnt& object) : object(object), held(object.GetRefCount() > 0) {
    if (held) object.IncRef(__FILE__, __LINE__);
  }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  ~KeepAlive() {
    if (held) object.DecRef(__FILE__, __LINE__);
  }

private:
  Tools::SRefCnt& object;
  bool held;
};

}  // namespace VkTCL::Internal
