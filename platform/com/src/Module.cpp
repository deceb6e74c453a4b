#include "com/Module.h"

#include "com/ClassTable.h"

namespace Com {

namespace {
std::atomic<SComModule*> g_current{nullptr};
}

void ModuleLock() {
  if (SComModule* module = g_current.load()) module->Lock();
}

void ModuleUnlock() {
  if (SComModule* module = g_current.load()) module->Unlock();
}

SComModule::SComModule() {
  SComModule* none = nullptr;
  g_current.compare_exchange_strong(none, this);
}

SComModule::~SComModule() {
  RevokeClassObjects();
  SComModule* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

SComModule* SComModule::Current() { return g_current.load(); }

void SComModule::Init(std::vector<SObjectMapEntry> map, REFGUID lib, const std::wstring& prefix, REFGUID app) {
  objectMap = std::move(map);
  libId = lib;
  progIdPrefix = prefix;
  appId = app;
}

long SComModule::Lock() { return ++lockCount; }

long SComModule::Unlock() { return --lockCount; }

SClassRecord SComModule::MakeClassRecord(const SObjectMapEntry& entry, const std::wstring& serverPath) const {
  SClassRecord record;
  record.clsid = entry.clsid;
  record.progIdPrefix = progIdPrefix;
  record.className = entry.className;
  record.serverPath = serverPath;
  record.typeLib = libId;
  record.appId = appId;
  return record;
}

HRESULT SComModule::RegisterServer(const std::wstring& serverPath) {
  for (const SObjectMapEntry& entry : objectMap) {
    HRESULT hr = RegisterClassRecord(MakeClassRecord(entry, serverPath));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT SComModule::UnregisterServer() {
  for (const SObjectMapEntry& entry : objectMap) UnregisterClassRecord(MakeClassRecord(entry, std::wstring()));
  return S_OK;
}

HRESULT SComModule::RegisterClassObjects(uint32_t clsctx, uint32_t flags) {
  for (const SObjectMapEntry& entry : objectMap) {
    HRESULT hr = entry.creator ? S_OK : E_INVALIDARG;
    SComPtr<SClassFactory> factory;
    if (SUCCEEDED(hr)) {
      factory = MakeObject<SClassFactory>(entry.creator);
      if (!factory) hr = E_OUTOFMEMORY;
    }
    uint32_t cookie = 0;
    if (SUCCEEDED(hr)) hr = CoRegisterClassObject(entry.clsid, factory->GetUnknown(), clsctx, flags, &cookie);
    if (FAILED(hr)) {
      RevokeClassObjects();
      return hr;
    }
    cookies.push_back(cookie);
  }
  return S_OK;
}

HRESULT SComModule::RevokeClassObjects() {
  for (uint32_t cookie : cookies) CoRevokeClassObject(cookie);
  cookies.clear();
  return S_OK;
}

void SComModule::Term() { RevokeClassObjects(); }

}  // namespace Com
