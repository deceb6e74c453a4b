/*
 * Holds the helpers the layer shares: the trace module index, text conversions and the locks on a
 * mutex store. A store can be handed another mutex while a thread waits for the old one, so the
 * locks wait through the store's slot and remember the mutex they really got. Debug builds also
 * note the held mutexes per thread, which HoldsCallMutex consults.
 */
#include "VkTCL/Common.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "TclInternal.h"
#include "velklib/String.h"

namespace VkTCL {

// 0 means not registered yet. While tracing is off nothing is registered and 0 is returned, so a
// later call tries again once tracing is on.
unsigned TclTraceModule() {
  static std::atomic<unsigned> module{0};
  unsigned index = module.load(std::memory_order_acquire);
  if (index == 0 && Tools::TraceIsOn()) {
    index = Tools::TraceRegisterModule("VkTCL     ", Tools::TraceError);
    module.store(index, std::memory_order_release);
  }
  return index;
}

namespace Internal {

// Gives 16 upper-case hex digits with leading zeros: 0x1A2B becomes "0000000000001A2B".
std::string PointerText(const void* pointer) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

std::string Narrow(const std::wstring& text) { return Tools::ToNarrowString(text); }

std::wstring Widen(const std::string& text) { return Tools::ToWideString(text); }

#ifndef NDEBUG
namespace {
// One entry per lock taken, so a mutex locked twice is listed twice.
thread_local std::vector<const Tools::SRefMutex*> t_held;
}

void NoteLocked(const Tools::SRefMutex* mutex) {
  if (mutex) t_held.push_back(mutex);
}

void NoteUnlocked(const Tools::SRefMutex* mutex) {
  auto it = std::find(t_held.rbegin(), t_held.rend(), mutex);
  // Removes the newest matching entry only. With M, N, M held, letting M go leaves M, N. A reverse
  // iterator's base lies one past its element, hence the step by next.
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

bool HoldsCallMutex(const Tools::SRefMutexStore& store) {
  Tools::SRefMutex* mutex = store.PeekRefMutex();
  if (!mutex) return true;
  if (std::find(t_held.begin(), t_held.end(), mutex) != t_held.end()) return true;
  // Taken through a lock of another layer: a try from another thread blocks exactly when some thread
  // holds it.
  bool blocked = false;
  std::thread([&] { blocked = mutex->WouldBlock(); }).join();
  return blocked;
}
#else
void NoteLocked(const Tools::SRefMutex*) {}
void NoteUnlocked(const Tools::SRefMutex*) {}
// Always true in builds with NDEBUG, so the answer suits assertions and must not steer program
// logic.
bool HoldsCallMutex(const Tools::SRefMutexStore&) { return true; }
#endif

StoreLock::StoreLock(Tools::SRefMutexStore& store) {
  Tools::SRefMutex* mutex = store.PeekRefMutex();
  if (!IsReadable(mutex)) return;
  // The mutex returned may differ from the one peeked at; Unlock must signal this one.
  held = mutex->WaitForStore(store.GetRefMutexSlot());
  NoteLocked(held);
}

// Clearing held makes a second call do nothing.
void StoreLock::Unlock() {
  if (!held) return;
  NoteUnlocked(held);
  held->Signal();
  held = nullptr;
}

StoreGuard::StoreGuard(Tools::SRefMutexStore& store, const char* file, int line) {
  if (!IsReadable(store.PeekRefMutex())) return;
  guard.emplace(store.GetRefMutexSlot(), file, line, Tools::STimeInterval(0));
  noted = store.PeekRefMutex();
  NoteLocked(noted);
}

StoreGuard::~StoreGuard() {
  if (!guard) return;
  NoteUnlocked(noted);
  guard.reset();
}

// Makes target share source's mutex, setting it while that mutex is held. If source has no
// readable mutex, target stays unchanged.
void AdoptMutex(Tools::SRefMutexStore& source, Tools::SRefMutexStore& target, const char* file,
                int line) {
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(source.GetRefMutex(file, line), file, line);
  if (!IsReadable(mutex.Get())) return;
  Tools::SRefMutex* held = mutex->WaitForStore(source.GetRefMutexSlot());
  NoteLocked(held);
  target.SetRefMutex(held, file, line);
  NoteUnlocked(held);
  GiveBackWaited(held, std::move(mutex), file, line);
}

// Ends both the lock on held and the reference on waited. Had the thread waited on M and got N, N
// is signalled and M only loses its reference.
void GiveBackWaited(Tools::SRefMutex* held, Tools::SRef<Tools::SRefMutex> waited, const char* file, int line) {
  if (held == waited.Get()) {
    // Both at once: the count may end here, and the mutex goes only after it was let go.
    waited.Detach()->Release(file, line);
  } else {
    // The store was handed another mutex while we waited: we hold that one and a reference on the
    // old one.
    held->Signal();
    waited.Reset(file, line);
  }
}

}  // namespace Internal
}  // namespace VkTCL
