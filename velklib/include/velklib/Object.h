// Roots of the class tree: SObject, SConnectionObject, the intrusive count SRefCnt, and the small
// counting scheme of callbacks (SSmartObject, SSmartPointer, SNotifierFunction, SNotifier).
#pragma once

#include <atomic>
#include <functional>
#include <type_traits>
#include <cstdint>
#include <iosfwd>
#include <typeinfo>

namespace Tools {

class SObject {
public:
  SObject() = default;
  SObject(const SObject&) = default;
  SObject& operator=(const SObject&) = default;
  virtual ~SObject() = default;

  // "class <qualified name>", as run-time type information names the dynamic type.
  virtual const char* GetClassName() const;
  virtual int IsKindOf(const std::type_info& type) const;
  virtual int Compare(const SObject& other) const;
  virtual void PrintOn(std::ostream& out) const;
  virtual void ReadFrom(std::istream& in);
  virtual SObject* Clone() const { return nullptr; }
  virtual unsigned HashFunction() const { return 0; }
};

std::ostream& operator<<(std::ostream& out, const SObject& object);
std::istream& operator>>(std::istream& in, SObject& object);

// An object with one untyped pointer that only subclasses set and read.
class SConnectionObject : public SObject {
protected:
  void* connection = nullptr;
};

// Intrusive reference count. Not an SObject: classes inherit it beside their other bases.
class SRefCnt {
public:
  SRefCnt();
  SRefCnt(const SRefCnt&) : SRefCnt() {}
  SRefCnt& operator=(const SRefCnt&) { return *this; }
  virtual ~SRefCnt() = default;

  virtual int IncRef(const char* file, int line);
  virtual int DecRef(const char* file, int line);        // deletes the object at 0
  virtual int DecRefWithoutDelete(const char* file, int line);

  int GetRefCount() const { return count.load(std::memory_order_acquire); }

private:
  // Static: once the count fell another thread may have freed the object, so only its address is
  // used (a member call would read it, and the sanitizer's type check does).
  static void TraceCount(const void* self, const char* function, int newCount, const char* file, int line);
  std::atomic<int32_t> count{0};
};

// Index of the "RefCnt    " trace module (0 until tracing is on and it registered).
unsigned RefCntTraceModule();

#define VK_INCREF(obj) (obj)->IncRef(__FILE__, __LINE__)
#define VK_DECREF(obj) (obj)->DecRef(__FILE__, __LINE__)

// A counted object whose count starts at 1: the creator holds the first reference.
class SSmartObject : public SObject {
public:
  SSmartObject() = default;
  SSmartObject(const SSmartObject&) = delete;
  SSmartObject& operator=(const SSmartObject&) = delete;

private:
  friend class SSmartPointer;
  std::atomic<int32_t> count{1};
};

class SSmartPointer : public SObject {
public:
  explicit SSmartPointer(SSmartObject* object = nullptr) : object(object) {}  // adopts, count unchanged
  SSmartPointer(const SSmartPointer& other);
  SSmartPointer& operator=(const SSmartPointer& other);
  ~SSmartPointer() override;

  int Compare(const SObject& other) const override;
  SSmartObject* GetObject() const { return object; }
  bool IsNULL() const { return object == nullptr; }
  int GetRefCount() const;  // 0 when empty

protected:
  void Release();
  void Acquire(SSmartObject* other);
  SSmartObject* object;
};

// A counted callback bound to one target object.
class SNotifierFunction : public SSmartObject {
public:
  explicit SNotifierFunction(void* target) : target(target) {}
  virtual void Notify(int first, int second) = 0;

protected:
  void* target;
};

// The counted handle to a callback, copied by value into timers, work items and queues.
class SNotifier : public SSmartPointer {
public:
  explicit SNotifier(SNotifierFunction* function = nullptr) : SSmartPointer(function) {}
  SNotifier(const SNotifier&) = default;
  SNotifier& operator=(const SNotifier&) = default;

  virtual void Notify(int first, int second) const;
  explicit operator bool() const { return object != nullptr; }
};

}  // namespace Tools

// Declares the callback class <Handler>_SNotifier nested in class Owner; the handler takes
// (int, int) or nothing. Use inside the owner's class body:
//   VK_NOTIFIER(SCDRManagerImpl, OnDelayedLastCallIdWrite);
#define VK_NOTIFIER(Owner, Handler)                                                     \
  class Handler##_SNotifier : public ::Tools::SNotifierFunction {                       \
  public:                                                                               \
    explicit Handler##_SNotifier(Owner* t) : ::Tools::SNotifierFunction(t) {}           \
    void Notify(int first, int second) override {                                       \
      ::Tools::Detail::CallHandler(static_cast<Owner*>(target), &Owner::Handler, first, \
                                   second);                                             \
    }                                                                                   \
  }

namespace Tools::Detail {
// The two values reach handlers that take them; handlers that take none ignore them.
template <class T, class F>
void CallHandler(T* t, F handler, int first, int second) {
  if constexpr (std::is_invocable_v<F, T*, int, int>)
    std::invoke(handler, t, first, second);
  else
    std::invoke(handler, t);
}
}  // namespace Tools::Detail
