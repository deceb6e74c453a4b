// The enumerator family over the store's collections and enumerations, and over containers of the
// server's own: Next, Skip, Reset and Clone. Each instance is fixed by its interface, the element
// record handed to the client, the copy policy from a stored element to the record, and the source.
//
// An enumerator keeps its own position (the index of the element handed out last, -1 before the
// first) and a counted reference to the holder that keeps its data alive, so it outlives the object
// that made it and never disturbs another enumerator over the same data.
#pragma once

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "com/HResult.h"
#include "com/Unknown.h"

// The interface of an enumerator of records of type Record.
template <class Record>
struct IEnumRecords : IUnknown {
  using RecordType = Record;
  // Up to `celt` elements into `rgelt`; S_FALSE when fewer than `celt` came. `fetched` may be null
  // only when `celt` is 1.
  virtual HRESULT Next(uint32_t celt, Record* rgelt, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IUnknown** out) = 0;
};

namespace CUE {

// The element copy policy: Copy(record, element, bias) gives S_OK or E_OUTOFMEMORY; Clear(record)
// frees what a copy allocated. Specialised per record and source element.
template <class Record, class Source>
struct GenericCopy;

// Copies up to `celt` elements into `rgelt` while `more()` says there is one and `take()` gives it;
// `n` receives the number copied. A failed copy clears what was copied, hands out none and gives its
// result.
template <class Copy, class Record, class More, class Take>
HRESULT CopyElements(uint32_t celt, Record* rgelt, int32_t bias, uint32_t& n, More more, Take take) {
  n = 0;
  while (n < celt && more()) {
    const HRESULT hr = Copy::Copy(rgelt[n], take(), bias);
    if (FAILED(hr)) {
      for (uint32_t i = 0; i < n; ++i) Copy::Clear(rgelt[i]);
      n = 0;
      return hr;
    }
    ++n;
  }
  return S_OK;
}

// A bare COM object that owns one container and keeps it alive while enumerators use it.
template <class Container>
class CGenericDataHolder : public Com::SComObjectNoLock<IUnknown> {
public:
  HRESULT SetData(const Container& data) {
    container = data;
    return S_OK;
  }
  const Container& GetData() const { return container; }

private:
  Container container;
};

}  // namespace CUE

// Over a store collection (get_Count, get_Item).
template <class Itf, class Copy, class Collection>
class IEnumOnWsColImpl : public Itf {
public:
  using Record = typename Itf::RecordType;

  HRESULT Init(IUnknown* holder, const Collection& collection, int32_t bias) {
    m_spHolder = holder;
    m_Collection = collection;
    m_nUtcBias = bias;
    m_nPos = -1;
    return S_OK;
  }

  HRESULT Next(uint32_t celt, Record* rgelt, uint32_t* fetched) override {
    if (!rgelt || (celt != 1 && !fetched)) return E_POINTER;
    const int count = m_Collection.get_Count();
    if (count == 0) {
      if (fetched) *fetched = 0;
      return S_FALSE;
    }
    uint32_t n = 0;
    const HRESULT hr = CUE::CopyElements<Copy>(
        celt, rgelt, m_nUtcBias, n, [&] { return m_nPos + 1 < count; },
        [&] { return m_Collection.get_Item(++m_nPos); });
    if (fetched) *fetched = n;
    return SUCCEEDED(hr) && n < celt ? S_FALSE : hr;
  }
  HRESULT Skip(uint32_t celt) override {
    const int count = m_Collection.get_Count();
    for (uint32_t i = 0; i < celt; ++i) {
      if (m_nPos + 1 >= count) return S_FALSE;
      ++m_nPos;
    }
    return S_OK;
  }
  HRESULT Reset() override {
    m_nPos = -1;
    return S_OK;
  }
  HRESULT Clone(IUnknown** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

protected:
  int32_t m_nUtcBias = 0;
  Com::SComPtr<IUnknown> m_spHolder;
  Collection m_Collection;
  int m_nPos = -1;
};

// IEnumOnWsColImpl as a COM object of its own.
template <class Itf, class Copy, class Collection>
class SComEnumOnWsCol : public Com::SComObjectNoLock<IEnumOnWsColImpl<Itf, Copy, Collection>> {
public:
  // The instance's creator: the enumerator asked for Itf, one reference in *out.
  static HRESULT CreateWsColEnumerator(Itf** out, IUnknown* holder, const Collection& collection, int32_t bias) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Com::SComPtr<SComEnumOnWsCol> object(new (std::nothrow) SComEnumOnWsCol());
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->Init(holder, collection, bias);
    if (SUCCEEDED(hr)) hr = object->QueryInterface(Itf::Iid, reinterpret_cast<void**>(out));
    return hr;
  }
};

// Over a store enumeration (Count, MoveNext, HasNext, Reset, GetCurrentObject).
template <class Itf, class Copy, class Enum>
class IEnumOnWsEnumImpl : public Itf {
public:
  using Record = typename Itf::RecordType;

  ~IEnumOnWsEnumImpl() {
    try {
      m_Enum.FreeForReuse();
    } catch (...) {
      // A store that is gone keeps nothing to give back.
    }
  }
  HRESULT Init(IUnknown* holder, const Enum& enumeration) {
    m_spHolder = holder;
    m_Enum = enumeration;
    m_Enum.Reset();
    return S_OK;
  }
  HRESULT Next(uint32_t celt, Record* rgelt, uint32_t* fetched) override {
    if (!rgelt || (celt != 1 && !fetched)) return E_POINTER;
    if (m_Enum.Count() == 0) {
      if (fetched) *fetched = 0;
      return S_FALSE;
    }
    uint32_t n = 0;
    const HRESULT hr = CUE::CopyElements<Copy>(
        celt, rgelt, 0, n, [&] { return m_Enum.HasNext(); },
        [&] {
          m_Enum.MoveNext();
          return m_Enum.GetCurrentObject();
        });
    if (fetched) *fetched = n;
    return FAILED(hr) || n == celt ? hr : S_FALSE;
  }
  HRESULT Skip(uint32_t celt) override {
    for (uint32_t i = 0; i < celt; ++i)
      if (!m_Enum.MoveNext()) return S_FALSE;
    return S_OK;
  }
  HRESULT Reset() override {
    m_Enum.Reset();
    return S_OK;
  }
  HRESULT Clone(IUnknown** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

protected:
  Com::SComPtr<IUnknown> m_spHolder;
  Enum m_Enum;
};

template <class Itf, class Copy, class Container>
class CComEnumOnSTL;

// Over a container of the server's own held by a CGenericDataHolder, as a base of an object that
// offers more interfaces; Clone gives a plain enumerator sharing the holder, at the same position.
template <class Itf, class Copy, class Container>
class IEnumOnSTLImpl : public Itf {
public:
  using Record = typename Itf::RecordType;
  using Holder = CUE::CGenericDataHolder<Container>;

  void Init(Holder* dataHolder, typename Container::const_iterator position) {
    holder = dataHolder;
    container = dataHolder ? &dataHolder->GetData() : nullptr;
    iterator = position;
  }
  void Init(Holder* dataHolder) {
    Init(dataHolder, dataHolder ? dataHolder->GetData().begin() : typename Container::const_iterator());
  }

  HRESULT Next(uint32_t celt, Record* rgelt, uint32_t* fetched) override {
    if (!rgelt || (celt != 1 && !fetched)) return E_POINTER;
    if (fetched) *fetched = 0;
    if (!container) return E_FAIL;
    uint32_t n = 0;
    const HRESULT hr = CUE::CopyElements<Copy>(
        celt, rgelt, 0, n, [&] { return iterator != container->end(); }, [&] { return *iterator++; });
    if (FAILED(hr)) return hr;
    if (fetched) *fetched = n;
    return n < celt ? S_FALSE : S_OK;
  }
  HRESULT Skip(uint32_t celt) override {
    if (!container) return E_FAIL;
    for (uint32_t i = 0; i < celt; ++i, ++iterator)
      if (iterator == container->end()) return S_FALSE;
    return S_OK;
  }
  HRESULT Reset() override {
    if (!container) return E_FAIL;
    iterator = container->begin();
    return S_OK;
  }
  HRESULT Clone(IUnknown** out) override {
    if (!out) return E_POINTER;
    Itf* clone = nullptr;
    HRESULT hr = CComEnumOnSTL<Itf, Copy, Container>::Create(&clone, holder.Get(), iterator);
    *out = clone;
    return hr;
  }

protected:
  Com::SComPtr<Holder> holder;
  const Container* container = nullptr;
  typename Container::const_iterator iterator;
};

// IEnumOnSTLImpl as a COM object of its own.
template <class Itf, class Copy, class Container>
class CComEnumOnSTL : public Com::SComObjectNoLock<IEnumOnSTLImpl<Itf, Copy, Container>> {
public:
  using Holder = CUE::CGenericDataHolder<Container>;

  static HRESULT Create(Itf** out, Holder* holder, typename Container::const_iterator position) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Com::SComPtr<CComEnumOnSTL> object(new (std::nothrow) CComEnumOnSTL());
    if (!object) return E_OUTOFMEMORY;
    object->Init(holder, position);
    return object->QueryInterface(Itf::Iid, reinterpret_cast<void**>(out));
  }
  static HRESULT Create(Itf** out, Holder* holder) {
    return Create(out, holder, holder ? holder->GetData().begin() : typename Container::const_iterator());
  }
};
