// Locks and synchronisation: the wait-object family (SSemaphore, SMutex, SSyncPoint, SSyncPointAck,
// SCriticalSection, SCondMutex, SIntCondMutex), the reader-writer lock, the reference-counted call
// mutex with its store, the scoped guard SWaitAndSignal, and the one-word semaphore SWordSemaphore.
//
// Every kernel-style object (semaphore, mutex, event) is a Plat::WaitObject: mutexes are recursive,
// robust pthread mutexes waited on with CLOCK_MONOTONIC; a release by a thread that does not own a
// mutex is refused without effect; a mutex whose owner thread ended counts as acquired. Named
// objects live in a process-local registry: the same name gives the same object. An unnamed mutex
// and a critical section keep their pthread mutex inside the object (Plat::LocalMutex) and allocate
// nothing: a call holds a dozen of them.
#pragma once

#include "velklib/Exception.h"
#include "velklib/Object.h"
#include "velklib/Time.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Tools {

namespace Plat {
class WaitObject;

// Result of one wait on a wait object.
enum class WaitResult { Acquired, Abandoned, Timeout, Failed };

// The handle of a critical section, which no wait ever sees signalled (it stands for "no kernel
// object behind this lock").
WaitObject* PseudoHandle();

// Milliseconds of an interval as a Win32-style wait argument: the low 32 bits of the 64-bit value;
// 0xFFFFFFFF means "no limit".
uint32_t WaitMilliseconds(const STimeInterval& timeout);

WaitResult WaitFor(WaitObject* handle, uint32_t milliseconds);

// Room for a recursive, robust pthread mutex inside its owner, without the platform's headers here.
struct alignas(8) LocalMutex {
  unsigned char storage[40];
};
void InitLocalMutex(LocalMutex& mutex);
void DestroyLocalMutex(LocalMutex& mutex);
// 0 milliseconds tries without waiting; 0xFFFFFFFF waits without limit.
WaitResult WaitForLocalMutex(LocalMutex& mutex, uint32_t milliseconds);
// False for a thread that does not own the mutex (nothing changes then).
bool ReleaseLocalMutex(LocalMutex& mutex);
}  // namespace Plat

// Base of the family: one wait handle.
class SSemaphore : public SObject {
public:
  // A counting semaphore holding min(initial, maximum) of maximum units; named when `name` is set.
  SSemaphore(unsigned initial, unsigned maximum, const char* name = nullptr);
  // Adopts a ready handle (its reference passes to this object).
  explicit SSemaphore(Plat::WaitObject* handle);
  SSemaphore(const SSemaphore&) = delete;
  SSemaphore& operator=(const SSemaphore&) = delete;
  ~SSemaphore() override;

  // True unless the wait timed out (an abandoned or failed wait also gives true).
  virtual bool Wait(const STimeInterval& timeout);
  virtual void Wait();
  virtual void Signal();
  // Tries the object without waiting; when that got it, gives it back at once and answers false.
  virtual bool WouldBlock();

  Plat::WaitObject* GetHandle() const { return handle; }

protected:
  SSemaphore() = default;  // subclasses create the handle themselves
  Plat::WaitObject* handle = nullptr;
};

// A counting semaphore kept in one word of its owner: no heap object, no name, no handle, nothing
// virtual. For objects that exist by the thousand (every timer holds one). Waiters sleep on the word;
// a release touches nothing of the object after its one atomic change, so a waiter may destroy the
// semaphore as soon as its wait returns.
class SWordSemaphore {
public:
  SWordSemaphore(unsigned initial, unsigned maximum)
      : word(initial < maximum ? initial : maximum), maximum(maximum) {}
  SWordSemaphore(const SWordSemaphore&) = delete;
  SWordSemaphore& operator=(const SWordSemaphore&) = delete;

  void Wait();
  // False when the wait timed out.
  bool Wait(const STimeInterval& timeout);
  // Takes a unit only when one is free.
  bool TryWait();
  // One unit back; no effect at the maximum.
  void Signal();

private:
  std::atomic<uint64_t> word;
  const uint32_t maximum;
};

// A recursive mutex, optionally named. An unnamed one is its own lock (its handle is the pseudo
// handle); a named one waits on the registry's object of that name.
class SMutex : public SSemaphore {
public:
  explicit SMutex(const char* name = nullptr);
  explicit SMutex(const std::string& name) : SMutex(name.empty() ? nullptr : name.c_str()) {}
  ~SMutex() override;

  bool Wait(const STimeInterval& timeout) override;
  void Wait() override;
  void Signal() override;
  bool WouldBlock() override;

  // The standard library's lock names, so that std::scoped_lock takes several mutexes at once without
  // a lock-order deadlock.
  void lock() { Wait(); }
  void unlock() { Signal(); }
  bool try_lock() { return Wait(STimeInterval(0)); }

private:
  bool IsLocal() const { return handle == Plat::PseudoHandle(); }

  Plat::LocalMutex local;
};

// An auto-reset event, initially not signalled, optionally named.
class SSyncPoint : public SSemaphore {
public:
  explicit SSyncPoint(const char* name = nullptr);
  explicit SSyncPoint(const std::string& name) : SSyncPoint(name.empty() ? nullptr : name.c_str()) {}
  ~SSyncPoint() override;

  using SSemaphore::Wait;
  void Signal() override;
  virtual void Reset();
  // Whether a thread waits on the event right now.
  bool IsWaiting() const;
};

// A sync point whose Signal waits until the woken side acknowledges.
class SSyncPointAck : public SSyncPoint {
public:
  explicit SSyncPointAck(const char* name = nullptr);

  // Sets the event, then waits without limit for the acknowledgement.
  void Signal() override;
  void Reset() override;
  // Sets the event, then waits at most `timeout` for the acknowledgement; true when it came.
  bool Signal(const STimeInterval& timeout);
  // Called by the waiting side once it has woken.
  void Acknowledge();

private:
  SSyncPoint ack;
};

// A recursive in-process lock, taken without a time-out by Wait() or tried by TryWait().
class SCriticalSection : public SSemaphore {
public:
  SCriticalSection();
  ~SCriticalSection() override;

  // A real timed enter: true when entered within the interval.
  bool Wait(const STimeInterval& timeout) override;
  void Wait() override;
  void Signal() override;
  virtual bool TryWait();

  // Other names of the same operations.
  void Lock() { Wait(); }
  void Unlock() { Signal(); }
  void Enter() { Wait(); }
  void Leave() { Signal(); }

private:
  Plat::LocalMutex section;
};

// A mutex with a condition: WaitForCondition returns holding the mutex once Condition() holds.
class SCondMutex : public SMutex {
public:
  SCondMutex();

  using SMutex::Wait;
  // Wakes a waiter when the condition holds, then gives the mutex back.
  void Signal() override;
  virtual void WaitForCondition();
  virtual bool Condition() = 0;
  virtual void OnWaitForCondition() {}

protected:
  SSyncPoint wakeUp;
};

// A condition over a counter: `count` compared with `value`.
class SIntCondMutex : public SCondMutex {
public:
  enum Comparison { LessThan = 0, LessEqual = 1, Equal = 2, GreaterEqual = 3, GreaterThan = 4 };

  SIntCondMutex(int count = 0, int value = 0, int comparison = LessThan);

  bool Condition() override;
  void PrintOn(std::ostream& out) const override;

  // Under the mutex: change the count by one, then Signal().
  SIntCondMutex& operator++();
  SIntCondMutex& operator--();
  void Increment() { ++*this; }
  void Decrement() { --*this; }

  int GetCount() const { return count; }

private:
  int count;
  int value;
  int comparison;
};

// Many readers or one writer.
class SReadWriteMutex : public SObject {
public:
  SReadWriteMutex();

  void StartRead();
  void EndRead();
  void StartWrite();
  void EndWrite();

private:
  SMutex writer;
  SIntCondMutex readers;
};

// A reference-counted mutex that the objects of one call share through their stores. Its
// SConnectionObject part holds the owner that the trace lines name.
class SRefMutex : public SMutex, public SConnectionObject, public SRefCnt {
public:
  SRefMutex(const void* owner, const char* file, int line, const char* name = nullptr);
  ~SRefMutex() override;

  using SMutex::Wait;

  // Drops one reference, releases the mutex once, deletes it when the count reached 0. Returns the
  // new count.
  int Release(const char* file, int line);

  // Waits without limit on this mutex, then follows the store until it names the mutex held.
  // Returns the mutex held at the end.
  SRefMutex* WaitForStore(SRefMutex** store);
  // The same with a time-out on every wait; false as soon as one wait timed out (nothing is held
  // then).
  bool Wait(const STimeInterval& timeout, SRefMutex** store);
  bool WaitForStoreTimed(SRefMutex** store, const STimeInterval& timeout) {
    return Wait(timeout, store);
  }

  const void* GetOwner() const { return connection; }

  // Shadows the two SObject bases' printing so that `out << mutex` is unambiguous.
  friend std::ostream& operator<<(std::ostream& out, const SRefMutex& mutex);
};

// The holder of an object's call mutex.
class SRefMutexStore {
public:
  SRefMutexStore() = default;
  SRefMutexStore(const SRefMutexStore&) = delete;
  SRefMutexStore& operator=(const SRefMutexStore&) = delete;
  virtual ~SRefMutexStore();

  // Replaces the stored mutex (reference taken on the new one, the old one given up under its
  // lock); nothing when `newMutex` is the stored one; a null or unreadable one empties the store.
  virtual void SetRefMutex(SRefMutex* newMutex, const char* file, int line);

  // The stored mutex with one more reference, or null.
  SRefMutex* GetRefMutex(const char* file, int line);

  // The slot that guards and store-following waits read; the pointer itself, without a reference.
  SRefMutex** GetRefMutexSlot() { return &mutex; }
  SRefMutex* PeekRefMutex() const { return mutex; }

protected:
  const char* mutexFile = nullptr;
  int mutexLine = 0;
  SRefMutex* mutex = nullptr;
};

// The scoped guard. A timed wait that runs out is a dead lock: the process writes its termination
// dump and ends with exit code 1.
class SWaitAndSignal {
public:
  SWaitAndSignal(SSemaphore& lock, STimeInterval timeout = STimeInterval(0));
  // Throws SException when the store is empty.
  SWaitAndSignal(SRefMutex** store, const char* file, int line, STimeInterval timeout = STimeInterval(0));
  SWaitAndSignal(SRefMutexStore& store, const char* file, int line,
                 STimeInterval timeout = STimeInterval(0))
      : SWaitAndSignal(store.GetRefMutexSlot(), file, line, timeout) {}
  SWaitAndSignal(const SWaitAndSignal&) = delete;
  SWaitAndSignal& operator=(const SWaitAndSignal&) = delete;
  ~SWaitAndSignal();

private:
  SSemaphore* lock = nullptr;
  SRefMutex** store = nullptr;
  SRefMutex* mutex = nullptr;
  const char* file = nullptr;
  int line = 0;
};

// The guard on an object's call mutex, by store.
class SRefMutexLock : public SWaitAndSignal {
public:
  SRefMutexLock(SRefMutexStore& store, const char* file, int line,
                STimeInterval timeout = STimeInterval(0))
      : SWaitAndSignal(store.GetRefMutexSlot(), file, line, timeout) {}
  SRefMutexLock(SRefMutexStore* store, const char* file, int line,
                STimeInterval timeout = STimeInterval(0))
      : SWaitAndSignal(store ? store->GetRefMutexSlot() : nullptr, file, line, timeout) {}
  SRefMutexLock(SRefMutex** store, const char* file, int line,
                STimeInterval timeout = STimeInterval(0))
      : SWaitAndSignal(store, file, line, timeout) {}
};

}  // namespace Tools
