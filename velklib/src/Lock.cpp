#include "velklib/Lock.h"

#include "LockPlat.h"
#include "velklib/Check.h"
#include "velklib/Exception.h"
#include "velklib/MemoryDump.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <unistd.h>

namespace Tools {

namespace {

unsigned VelkLibModule() {
  return TraceRegisterModule("VelkLib   ", TraceError);
}

std::string HexText(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buffer;
}

SRefMutex* LoadSlot(SRefMutex** slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// A store's slot is read together with a reference on the mutex it names, and changed, under one of
// these locks (chosen by the slot's address). The store gives up its own reference only after the
// slot no longer names the mutex, so a mutex found in the slot under the lock is alive when the
// reader counts itself in; from then on the reader's reference keeps it alive.
std::mutex& SlotLock(SRefMutex* const* slot) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(slot) >> 4) % 64];
}

// The mutex the slot names, with one more reference, or null. The caller owes the DecRef, which a
// guard gives back in its destructor.
SRefMutex* AcquireSlot(SRefMutex** slot, const char* file, int line) {
  std::lock_guard<std::mutex> guard(SlotLock(slot));
  SRefMutex* current = LoadSlot(slot);
  if (current) current->IncRef(file, line);
  return current;
}

void PublishSlot(SRefMutex** slot, SRefMutex* mutex) {
  std::lock_guard<std::mutex> guard(SlotLock(slot));
  __atomic_store_n(slot, mutex, __ATOMIC_RELEASE);
}

// Follows the slot from `held` (taken by the caller) until the slot names the mutex held, or
// nothing. A mutex it moves to stays counted by this thread until the slot is seen to name it while
// it is held: from then on the slot's reference keeps it alive, since the slot changes only under
// the lock of the mutex it names. False when a timed wait ran out (nothing is held then).
// With `moveCount` the caller counts the mutex it started from, and its reference moves along: at
// the end it counts the mutex held instead (a guard that must outlive a later switch of the slot).
// The references this takes and gives back here pass from one mutex to the next along the slot, and
// with `moveCount` on to the caller: they are counted by hand, not by holders.
template <class WaitOn>
bool FollowSlot(SRefMutex*& held, SRefMutex** slot, WaitOn wait, bool moveCount = false) {
  SRefMutex* const start = held;
  SRefMutex* counted = nullptr;  // this thread's reference on `held` when it moved there
  for (;;) {
    SRefMutex* current = slot ? LoadSlot(slot) : nullptr;
    if (current == held) break;
    if (current != nullptr) {
      SRefMutex* next = AcquireSlot(slot, __FILE__, __LINE__);
      if (next == held) {
        next->DecRef(__FILE__, __LINE__);  // the slot counts it as well
        break;
      }
      if (next != nullptr) {
        held->SMutex::Signal();
        if (counted) counted->DecRef(__FILE__, __LINE__);
        held = counted = next;
        if (!wait(next)) {
          next->DecRef(__FILE__, __LINE__);
          return false;
        }
        continue;
      }
    }
    // The slot was emptied (its object is going) while this thread moved along it: the mutex held
    // may be counted by nobody else now, and the caller still gives it back, so this thread's
    // reference is left on it rather than deleting a mutex that is held.
    if (moveCount && counted) start->DecRef(__FILE__, __LINE__);
    return true;
  }
  if (counted) (moveCount ? start : counted)->DecRef(__FILE__, __LINE__);
  return true;
}

// A timed guard wait that ran out: the lock is taken for dead.
[[noreturn]] void DeadLock() {
  SMemoryDump::CreateDump(true, 0, nullptr);
  _exit(1);  // not reached: the termination dump ends the process
}

}  // namespace

// ---- platform glue ------------------------------------------------------------------------------

uint32_t Plat::WaitMilliseconds(const STimeInterval& timeout) {
  return static_cast<uint32_t>(static_cast<uint64_t>(timeout.GetMilliseconds()) & 0xFFFFFFFFu);
}

// ---- SSemaphore ---------------------------------------------------------------------------------

SSemaphore::SSemaphore(unsigned initial, unsigned maximum, const char* name)
    : handle(Plat::Create(Plat::WaitObject::Kind::Semaphore, name, initial, maximum)) {}

SSemaphore::SSemaphore(Plat::WaitObject* adopted) : handle(adopted) {}

SSemaphore::~SSemaphore() {
  Plat::Close(handle);
}

bool SSemaphore::Wait(const STimeInterval& timeout) {
  return Plat::WaitFor(handle, Plat::WaitMilliseconds(timeout)) != Plat::WaitResult::Timeout;
}

void SSemaphore::Wait() {
  Plat::WaitFor(handle, Plat::Infinite);
}

void SSemaphore::Signal() {
  Plat::ReleaseObject(handle);
  errno = 0;
}

bool SSemaphore::WouldBlock() {
  if (Plat::WaitFor(handle, 0) == Plat::WaitResult::Timeout) return true;
  Signal();
  return false;
}

// ---- SWordSemaphore -----------------------------------------------------------------------------

void SWordSemaphore::Wait() {
  Plat::WordSemaphoreWait(word, Plat::Infinite);
}

bool SWordSemaphore::Wait(const STimeInterval& timeout) {
  return Plat::WordSemaphoreWait(word, Plat::WaitMilliseconds(timeout));
}

bool SWordSemaphore::TryWait() {
  return Plat::WordSemaphoreWait(word, 0);
}

void SWordSemaphore::Signal() {
  Plat::WordSemaphoreRelease(word, maximum);
}

// ---- SMutex -------------------------------------------------------------------------------------

SMutex::SMutex(const char* name) {
  if (name == nullptr || *name == '\0') {
    Plat::InitLocalMutex(local);
    handle = Plat::PseudoHandle();
  } else {
    handle = Plat::Create(Plat::WaitObject::Kind::Mutex, name);
  }
}

SMutex::~SMutex() {
  if (IsLocal()) Plat::DestroyLocalMutex(local);
}

bool SMutex::Wait(const STimeInterval& timeout) {
  if (!IsLocal()) return SSemaphore::Wait(timeout);
  return Plat::WaitForLocalMutex(local, Plat::WaitMilliseconds(timeout)) != Plat::WaitResult::Timeout;
}

void SMutex::Wait() {
  if (!IsLocal()) return SSemaphore::Wait();
  Plat::WaitForLocalMutex(local, Plat::Infinite);
}

void SMutex::Signal() {
  // The platform refuses a release by a thread that does not hold the mutex; such a release is a
  // lock pairing gone wrong somewhere, which the checked build stops at.
  if (IsLocal()) {
    const bool released = Plat::ReleaseLocalMutex(local);
    VK_CHECK(released);
  } else {
    const bool released = Plat::ReleaseObject(handle);
    VK_CHECK(released);
  }
}

bool SMutex::WouldBlock() {
  if (!IsLocal()) return SSemaphore::WouldBlock();
  if (Plat::WaitForLocalMutex(local, 0) == Plat::WaitResult::Timeout) return true;
  Plat::ReleaseLocalMutex(local);
  return false;
}

// ---- SSyncPoint, SSyncPointAck ------------------------------------------------------------------

SSyncPoint::SSyncPoint(const char* name) {
  handle = Plat::Create(Plat::WaitObject::Kind::Event, name);
}

SSyncPoint::~SSyncPoint() = default;

void SSyncPoint::Signal() {
  Plat::ReleaseObject(handle);
}

void SSyncPoint::Reset() {
  Plat::ResetObject(handle);
}

bool SSyncPoint::IsWaiting() const {
  return Plat::ObjectHasWaiters(handle);
}

namespace {
std::string AckName(const char* name) {
  return name ? std::string(name) + "-Ack" : std::string();
}
}  // namespace

SSyncPointAck::SSyncPointAck(const char* name) : SSyncPoint(name), ack(AckName(name)) {}

void SSyncPointAck::Signal() {
  SSyncPoint::Signal();
  ack.Wait();
}

void SSyncPointAck::Reset() {
  SSyncPoint::Reset();
}

bool SSyncPointAck::Signal(const STimeInterval& timeout) {
  SSyncPoint::Signal();
  return ack.Wait(timeout);
}

void SSyncPointAck::Acknowledge() {
  ack.Signal();
}

// ---- SCriticalSection ---------------------------------------------------------------------------

SCriticalSection::SCriticalSection() {
  Plat::InitLocalMutex(section);
  handle = Plat::PseudoHandle();
}

SCriticalSection::~SCriticalSection() {
  Plat::DestroyLocalMutex(section);
}

bool SCriticalSection::Wait(const STimeInterval& timeout) {
  return Plat::WaitForLocalMutex(section, Plat::WaitMilliseconds(timeout)) != Plat::WaitResult::Timeout;
}

void SCriticalSection::Wait() {
  int attempts = 100;
  bool entered = false;
  do {
    try {
      Plat::WaitForLocalMutex(section, Plat::Infinite);
      entered = true;
    } catch (const SStructuredException&) {
      VK_TRACE(TraceError, VelkLibModule(), this, 0, "SCriticalSection::Wait", "() failed, trying once more");
      if (attempts == 1) throw;
    } catch (...) {
      VK_TRACE(TraceError, VelkLibModule(), this, 0, "SCriticalSection::Wait", "() unknown exception");
      throw;
    }
    --attempts;
  } while (attempts > 0 && !entered);
}

void SCriticalSection::Signal() {
  const bool released = Plat::ReleaseLocalMutex(section);
  VK_CHECK(released);
}

bool SCriticalSection::TryWait() {
  return Plat::WaitForLocalMutex(section, 0) != Plat::WaitResult::Timeout;
}

// ---- SCondMutex, SIntCondMutex ------------------------------------------------------------------

SCondMutex::SCondMutex() : SMutex(nullptr), wakeUp(nullptr) {}

void SCondMutex::Signal() {
  if (Condition()) wakeUp.Signal();
  SMutex::Signal();
}

void SCondMutex::WaitForCondition() {
  SMutex::Wait();
  while (!Condition()) {
    SMutex::Signal();
    OnWaitForCondition();
    wakeUp.Wait();
    SMutex::Wait();
  }
}

SIntCondMutex::SIntCondMutex(int count, int value, int comparison)
    : count(count), value(value), comparison(comparison) {}

bool SIntCondMutex::Condition() {
  switch (comparison) {
    case LessThan: return count < value;
    case LessEqual: return count <= value;
    case GreaterEqual: return count >= value;
    case GreaterThan: return count > value;
    default: return count == value;
  }
}

void SIntCondMutex::PrintOn(std::ostream& out) const {
  static const char* const operators[] = {" < ", " <= ", " == ", " >= ", " > "};
  const char* op = comparison >= 0 && comparison <= 4 ? operators[comparison] : " == ";
  out << '(' << count << op << value << ')';
}

SIntCondMutex& SIntCondMutex::operator++() {
  Wait();
  ++count;
  Signal();
  return *this;
}

SIntCondMutex& SIntCondMutex::operator--() {
  Wait();
  --count;
  Signal();
  return *this;
}

// ---- SReadWriteMutex ----------------------------------------------------------------------------

SReadWriteMutex::SReadWriteMutex() : writer(nullptr), readers(0, 0, SIntCondMutex::LessEqual) {}

void SReadWriteMutex::StartRead() {
  writer.Wait();
  writer.Signal();
  ++readers;
}

void SReadWriteMutex::EndRead() {
  --readers;
}

void SReadWriteMutex::StartWrite() {
  writer.Wait();
  readers.WaitForCondition();
}

void SReadWriteMutex::EndWrite() {
  writer.Signal();
  readers.Signal();
}

// ---- SRefMutex ----------------------------------------------------------------------------------

SRefMutex::SRefMutex(const void* owner, const char* file, int line, const char* name) : SMutex(name) {
  connection = const_cast<void*>(owner);
  IncRef(file, line);  // the creator's reference: handed to the first store, or given back by Release
  VK_TRACE(TraceInfo, RefCntTraceModule(), owner, 0, "SRefMutex::SRefMutex", "() handle " << HexText(this));
}

SRefMutex::~SRefMutex() {
  VK_TRACE(TraceInfo, RefCntTraceModule(), connection, 0, "SRefMutex::~SRefMutex", "()");
}

int SRefMutex::Release(const char* file, int line) {
  int count = DecRefWithoutDelete(file, line);
  SMutex::Signal();
  if (count == 0) delete this;
  return count;
}

// Returns holding the mutex it ends on, which is not always this one: the caller gives that hold back
// (Release, or SMutex::Signal), in another function as often as not.
SRefMutex* SRefMutex::WaitForStore(SRefMutex** store) {
  SRefMutex* held = this;
  held->SMutex::Wait();
  FollowSlot(held, store, [](SRefMutex* next) {
    next->SMutex::Wait();
    return true;
  });
  return held;
}

bool SRefMutex::Wait(const STimeInterval& timeout, SRefMutex** store) {
  SRefMutex* held = this;
  if (!held->SMutex::Wait(timeout)) return false;
  return FollowSlot(held, store, [&timeout](SRefMutex* next) { return next->SMutex::Wait(timeout); });
}

std::ostream& operator<<(std::ostream& out, const SRefMutex& mutex) {
  static_cast<const SMutex&>(mutex).PrintOn(out);
  return out;
}

// ---- SRefMutexStore -----------------------------------------------------------------------------

SRefMutexStore::~SRefMutexStore() {
  if (auto old = SRef<SRefMutex>::Adopt(AcquireSlot(&mutex, VK_HERE), VK_HERE)) {
    // WaitForStore returns the mutex the store names, held; Release gives back that hold together
    // with the store's reference on it.
    SRefMutex* held = old->WaitForStore(&mutex);
    old.Reset(VK_HERE);
    PublishSlot(&mutex, nullptr);
    held->Release(mutexFile, mutexLine);
  }
  PublishSlot(&mutex, nullptr);
}

void SRefMutexStore::SetRefMutex(SRefMutex* newMutex, const char* file, int line) {
  SRefMutex* old = LoadSlot(&mutex);
  if (newMutex == old) return;
  SRefMutex* held = nullptr;
  const char* oldFile = mutexFile;
  int oldLine = mutexLine;
  if (old) {
    // Held from here to the Release below, which also gives back the store's reference on it.
    if (auto first = SRef<SRefMutex>::Adopt(AcquireSlot(&mutex, VK_HERE), VK_HERE)) {
      held = first->WaitForStore(&mutex);
      first.Reset(VK_HERE);
    }
  }
  // The store names the new mutex before the old one is given back: a thread that was waiting on
  // the old mutex then sees the hand-over and follows it instead of taking a lock nobody shares.
  if (newMutex == nullptr) {
    mutexFile = nullptr;
    mutexLine = 0;
    PublishSlot(&mutex, nullptr);
  } else {
    mutexFile = file;
    mutexLine = line;
    newMutex->IncRef(file, line);  // the store's reference, given back when the store lets go of it
    PublishSlot(&mutex, newMutex);
  }
  if (held) held->Release(oldFile, oldLine);
}

SRefMutex* SRefMutexStore::GetRefMutex(const char* file, int line) {
  return AcquireSlot(&mutex, file, line);
}

// ---- SWaitAndSignal -----------------------------------------------------------------------------

SWaitAndSignal::SWaitAndSignal(SSemaphore& lock, STimeInterval timeout) : lock(&lock) {
  if (timeout > 0) {
    if (!lock.Wait(timeout)) DeadLock();
  } else {
    lock.Wait();
  }
}

SWaitAndSignal::SWaitAndSignal(SRefMutex** store, const char* file, int line, STimeInterval timeout)
    : store(store), file(file), line(line) {
  SRefMutex* current = store ? AcquireSlot(store, file, line) : nullptr;
  if (current == nullptr) throw SException("stlib", 544);
  // The guard counts the mutex it ends up holding: a switch of the store while the guard lives may
  // take the store's reference away from it, and the guard gives back what it took, not what the
  // store names by then.
  if (timeout > 0) {
    if (!current->SMutex::Wait(timeout) ||
        !FollowSlot(current, store, [&timeout](SRefMutex* next) { return next->SMutex::Wait(timeout); }, true))
      DeadLock();
  } else {
    current->SMutex::Wait();
    FollowSlot(current, store, [](SRefMutex* next) {
      next->SMutex::Wait();
      return true;
    }, true);
  }
  lock = mutex = current;
}

SWaitAndSignal::~SWaitAndSignal() {
  if (store == nullptr) {
    lock->Signal();
    return;
  }
  mutex->Release(file, line);
}

}  // namespace Tools
