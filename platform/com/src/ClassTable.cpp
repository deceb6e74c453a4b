#include "com/ClassTable.h"

#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#include "ComInternal.h"
#include "com/GlobalInterfaceTable.h"
#include "com/Registration.h"
#include "velklib/Hive.h"

namespace Plat = Tools::Plat;

namespace {

struct ApartmentState {
  int count = 0;
  uint32_t mode = COINIT_MULTITHREADED;
};
thread_local ApartmentState t_apartment;

struct RegisteredObject {
  CLSID clsid;
  Com::SComPtr<IUnknown> object;
  uint32_t clsctx = 0;
  uint32_t flags = 0;
  bool suspended = false;
  bool used = false;
};

struct InprocClass {
  std::wstring progId;
  Com::InstanceCreator creator = nullptr;
};

class SClassTable {
public:
  static SClassTable& Instance() {
    // Never destroyed: class objects still registered at exit must not be released during the
    // static destruction of whatever they belong to.
    static SClassTable* table = new SClassTable;
    return *table;
  }

  std::mutex lock;
  std::map<uint32_t, RegisteredObject> objects;
  std::map<GUID, InprocClass> inproc;
  uint32_t nextCookie = 1;

private:
  SClassTable() {
    inproc[CLSID_StdGlobalInterfaceTable] = InprocClass{std::wstring(), &Com::Detail::CreateGlobalInterfaceTable};
  }
};

constexpr uint32_t kRegisteredContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
constexpr uint32_t kInprocContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;

// The default value of a key of the classes hive as text.
bool ReadDefaultText(const std::wstring& path, std::wstring& text) {
  Plat::RegValue value;
  if (!Plat::GetValue(Plat::Hive::Classes, path, std::wstring(), value)) return false;
  return Plat::GetValueText(value, text) && !text.empty();
}

// A ProgID is one key name: no separators, nothing a path could climb out with.
bool IsPlainKeyName(const std::wstring& name) {
  return !name.empty() && name.size() <= 255 && name.find(L'\\') == std::wstring::npos &&
         name.find(L'/') == std::wstring::npos;
}

// ProgIDs compare as the hive's key names do: without regard to case.
bool SameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

}  // namespace

HRESULT CoInitializeEx(void* reserved, uint32_t coinit) {
  const uint32_t mode = coinit & COINIT_APARTMENTTHREADED;
  if (t_apartment.count > 0) {
    if (t_apartment.mode != mode) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment.mode = mode;
  t_apartment.count = 1;
  return S_OK;
}

void CoUninitialize() {
  if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, uint32_t clsctx, uint32_t flags,
                              uint32_t* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!classObject) return E_INVALIDARG;
  SClassTable& table = SClassTable::Instance();
  std::lock_guard<std::mutex> guard(table.lock);
  uint32_t id = table.nextCookie++;
  if (table.nextCookie == 0) table.nextCookie = 1;
  RegisteredObject& entry = table.objects[id];
  entry.clsid = clsid;
  entry.object = classObject;
  entry.clsctx = clsctx;
  entry.flags = flags;
  entry.suspended = (flags & REGCLS_SUSPENDED) != 0;
  *cookie = id;
  return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie) {
  Com::SComPtr<IUnknown> released;  // released outside the lock: its destructor may call back
  SClassTable& table = SClassTable::Instance();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(cookie);
    if (it == table.objects.end()) return CO_E_OBJNOTREG;
    released = std::move(it->second.object);
    table.objects.erase(it);
  }
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  SClassTable& table = SClassTable::Instance();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& [cookie, entry] : table.objects) entry.suspended = false;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, uint32_t clsctx, void* serverInfo, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Com::SComPtr<IUnknown> object;
  Com::InstanceCreator creator = nullptr;
  SClassTable& table = SClassTable::Instance();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    if (clsctx & kRegisteredContexts) {
      for (auto& [cookie, entry] : table.objects) {
        if (entry.clsid != clsid || entry.suspended) continue;
        if ((entry.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) {
          if (entry.used) continue;
          entry.used = true;
        }
        object = entry.object;
        break;
      }
    }
    if (!object && (clsctx & kInprocContexts)) {
      auto it = table.inproc.find(clsid);
      if (it != table.inproc.end()) creator = it->second.creator;
    }
  }
  if (object) return object->QueryInterface(iid, out);
  if (!creator) return REGDB_E_CLASSNOTREG;
  Com::SComPtr<Com::SClassFactory> factory = Com::MakeObject<Com::SClassFactory>(creator);
  if (!factory) return E_OUTOFMEMORY;
  return factory->QueryInterface(iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t clsctx, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Com::SComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IClassFactory::Iid, factory.PutVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, out);
}

HRESULT CLSIDFromProgID(const wchar_t* progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  const std::wstring name(progId);
  if (IsPlainKeyName(name)) {
    std::wstring text;
    if (ReadDefaultText(name + L"\\CLSID", text) && Com::ParseGuid(text, *clsid)) return S_OK;
    std::wstring current;
    if (ReadDefaultText(name + L"\\CurVer", current) && IsPlainKeyName(current) &&
        ReadDefaultText(current + L"\\CLSID", text) && Com::ParseGuid(text, *clsid))
      return S_OK;
  }
  SClassTable& table = SClassTable::Instance();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& [id, entry] : table.inproc) {
    if (!entry.progId.empty() && SameNoCase(entry.progId, name)) {
      *clsid = id;
      return S_OK;
    }
  }
  return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, std::wstring& progId) {
  std::wstring text;
  if (ReadDefaultText(Com::ClsidKeyPath(clsid) + L"\\ProgID", text)) {
    progId = text;
    return S_OK;
  }
  SClassTable& table = SClassTable::Instance();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.inproc.find(clsid);
  if (it == table.inproc.end() || it->second.progId.empty()) return REGDB_E_CLASSNOTREG;
  progId = it->second.progId;
  return S_OK;
}

namespace Com {

HRESULT RegisterInprocClass(REFCLSID clsid, const std::wstring& progId, InstanceCreator creator) {
  if (!creator) return E_INVALIDARG;
  SClassTable& table = SClassTable::Instance();
  std::lock_guard<std::mutex> guard(table.lock);
  table.inproc[clsid] = InprocClass{progId, creator};
  return S_OK;
}

bool RevokeInprocClass(REFCLSID clsid) {
  SClassTable& table = SClassTable::Instance();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.inproc.erase(clsid) != 0;
}

HRESULT SClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  return creator(outer, iid, out);
}

HRESULT SClassFactory::LockServer(bool lock) {
  if (lock)
    ModuleLock();
  else
    ModuleUnlock();
  return S_OK;
}

}  // namespace Com
