// Counted interfaces: IUnknown and IClassFactory, the counted handle SComPtr, and the implementation
// templates that give a class its reference count, QueryInterface and a class factory.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "com/Guid.h"
#include "com/HResult.h"

// Every interface names its id as the static member `Iid`. Objects are never deleted through an
// interface pointer: Release does that.
struct IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{00000001-0000-0000-C000-000000000046}");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

protected:
  ~IClassFactory() = default;
};

constexpr IID IID_IUnknown = IUnknown::Iid;
constexpr IID IID_IClassFactory = IClassFactory::Iid;

namespace Com {

template <class T>
constexpr const IID& IidOf() {
  return T::Iid;
}

// The server module's lock count: objects handed to clients hold it while they live (see Module.h).
// Without a module these do nothing.
void ModuleLock();
void ModuleUnlock();

// A counted handle: adds a reference when it takes a pointer over, releases it when it lets go.
template <class T>
class SComPtr {
public:
  SComPtr() = default;
  SComPtr(std::nullptr_t) {}
  SComPtr(T* pointer) : p(pointer) {  // NOLINT: implicit like the handles of the platform
    if (p) p->AddRef();
  }
  SComPtr(const SComPtr& other) : SComPtr(other.p) {}
  SComPtr(SComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  ~SComPtr() { Reset(); }
  SComPtr& operator=(const SComPtr& other) {
    if (other.p) other.p->AddRef();
    Reset();
    p = other.p;
    return *this;
  }
  SComPtr& operator=(SComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p = std::exchange(other.p, nullptr);
    }
    return *this;
  }

  T* Get() const { return p; }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }

  // For out parameters: releases what is held and gives the slot.
  T** Put() {
    Reset();
    return &p;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  // Takes over a reference without adding one; gives one up without releasing it.
  void Attach(T* pointer) {
    Reset();
    p = pointer;
  }
  T* Detach() { return std::exchange(p, nullptr); }
  void Reset() {
    if (T* old = std::exchange(p, nullptr)) old->Release();
  }

  template <class U>
  HRESULT As(SComPtr<U>& out) const {
    if (!p) return E_POINTER;
    return p->QueryInterface(IidOf<U>(), out.PutVoid());
  }

private:
  T* p = nullptr;
};

// Reference count and QueryInterface for a class that implements the listed interfaces. A new object
// has the count 0; the first QueryInterface (or MakeObject) gives the caller the first reference.
// With LockModule the object holds the server module's lock while it lives.
template <bool LockModule, class First, class... Rest>
class SComObjectBase : public First, public Rest... {
public:
  SComObjectBase() {
    if constexpr (LockModule) ModuleLock();
  }
  SComObjectBase(const SComObjectBase&) = delete;
  SComObjectBase& operator=(const SComObjectBase&) = delete;
  virtual ~SComObjectBase() {
    if constexpr (LockModule) ModuleUnlock();
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    void* found = nullptr;
    if (iid == IUnknown::Iid || iid == First::Iid)
      found = static_cast<First*>(this);
    else
      ((found == nullptr && iid == Rest::Iid ? (void)(found = static_cast<Rest*>(this)) : (void)0), ...);
    if (!found) {
      HRESULT hr = QueryInterfaceExtra(iid, out);
      if (FAILED(hr)) *out = nullptr;
      return *out ? hr : (FAILED(hr) ? hr : E_NOINTERFACE);
    }
    *out = found;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t left = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  uint32_t GetRefCount() const { return count.load(std::memory_order_acquire); }

  IUnknown* GetUnknown() { return static_cast<First*>(this); }

protected:
  // Interfaces beyond the listed ones (a base interface of one of them, say): set *out, add the
  // reference and return S_OK, or return E_NOINTERFACE.
  virtual HRESULT QueryInterfaceExtra(REFIID iid, void** out) { return E_NOINTERFACE; }

private:
  std::atomic<uint32_t> count{0};
};

template <class... Interfaces>
using SComObject = SComObjectBase<true, Interfaces...>;
template <class... Interfaces>
using SComObjectNoLock = SComObjectBase<false, Interfaces...>;

// Creates an object and gives the caller its first reference; null when memory runs out.
template <class T, class... Args>
SComPtr<T> MakeObject(Args&&... args) {
  SComPtr<T> result;
  if (T* object = new (std::nothrow) T(std::forward<Args>(args)...)) result = object;
  return result;
}

// Creates an object of class T (default-constructed) for an interface request: the instance creator
// of an object-map entry.
template <class T>
HRESULT CreateObjectInstance(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  SComPtr<T> object(new (std::nothrow) T());
  if (!object) return E_OUTOFMEMORY;
  return object->QueryInterface(iid, out);
}

using InstanceCreator = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

// The class factory of one class: makes instances through its creator; LockServer holds the module.
class SClassFactory : public SComObjectNoLock<IClassFactory> {
public:
  explicit SClassFactory(InstanceCreator creator) : creator(creator) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  HRESULT LockServer(bool lock) override;

private:
  InstanceCreator creator;
};

}  // namespace Com
