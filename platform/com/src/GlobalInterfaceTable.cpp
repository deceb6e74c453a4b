#include "com/GlobalInterfaceTable.h"

#include <map>
#include <mutex>

#include "ComInternal.h"

namespace Com::Detail {

namespace {

struct Entry {
  SComPtr<IUnknown> object;  // the pointer for the registered interface, held as IUnknown
  IID iid;
};

// One per process and never deleted; its count is only for the callers' bookkeeping.
class SGlobalInterfaceTable final : public IGlobalInterfaceTable {
public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IUnknown::Iid || iid == IGlobalInterfaceTable::Iid) {
      *out = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, uint32_t* cookie) override {
    if (!cookie) return E_INVALIDARG;
    *cookie = 0;
    if (!object) return E_INVALIDARG;
    void* pointer = nullptr;
    HRESULT hr = object->QueryInterface(iid, &pointer);
    if (FAILED(hr)) return hr;
    Entry entry;
    entry.object.Attach(static_cast<IUnknown*>(pointer));
    entry.iid = iid;
    std::lock_guard<std::mutex> guard(lock);
    uint32_t id = nextCookie++;
    if (nextCookie == 0) nextCookie = 0x100;
    entries[id] = std::move(entry);
    *cookie = id;
    return S_OK;
  }

  HRESULT RevokeInterfaceFromGlobal(uint32_t cookie) override {
    SComPtr<IUnknown> released;  // released outside the lock
    std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(cookie);
    if (it == entries.end()) return E_INVALIDARG;
    released = std::move(it->second.object);
    entries.erase(it);
    return S_OK;
  }

  HRESULT GetInterfaceFromGlobal(uint32_t cookie, REFIID iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    SComPtr<IUnknown> object;
    IID registered;
    {
      std::lock_guard<std::mutex> guard(lock);
      auto it = entries.find(cookie);
      if (it == entries.end()) return E_INVALIDARG;
      object = it->second.object;
      registered = it->second.iid;
    }
    if (iid == registered) {
      object->AddRef();
      *out = object.Get();
      return S_OK;
    }
    return object->QueryInterface(iid, out);
  }

private:
  std::mutex lock;
  std::map<uint32_t, Entry> entries;
  uint32_t nextCookie = 0x100;
};

}  // namespace

HRESULT CreateGlobalInterfaceTable(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  static SGlobalInterfaceTable* table = new SGlobalInterfaceTable;
  return table->QueryInterface(iid, out);
}

}  // namespace Com::Detail
