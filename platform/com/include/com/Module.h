// The server module: the object map (the classes the server offers), the lock count that objects
// handed to clients hold, registration of the map's records and of its class objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "com/Guid.h"
#include "com/HResult.h"
#include "com/Registration.h"
#include "com/Unknown.h"

namespace Com {

struct SObjectMapEntry {
  CLSID clsid;
  std::wstring className;
  InstanceCreator creator = nullptr;
};

class SComModule {
public:
  // The first module constructed becomes the process's current module until it is destroyed.
  SComModule();
  virtual ~SComModule();
  SComModule(const SComModule&) = delete;
  SComModule& operator=(const SComModule&) = delete;

  static SComModule* Current();

  // The object map in activation and registration order, and the identities its records name.
  void Init(std::vector<SObjectMapEntry> objectMap, REFGUID libId, const std::wstring& progIdPrefix,
            REFGUID appId);
  const std::vector<SObjectMapEntry>& GetObjectMap() const { return objectMap; }

  long Lock();
  virtual long Unlock();
  long GetLockCount() const { return lockCount.load(); }

  // The class record of one map entry with the module's identities and the server's path.
  SClassRecord MakeClassRecord(const SObjectMapEntry& entry, const std::wstring& serverPath) const;
  // Every entry's record in map order; the first failure ends the registration with its result.
  HRESULT RegisterServer(const std::wstring& serverPath);
  // Removes every entry's record; S_OK also when some were missing.
  HRESULT UnregisterServer();

  // A class factory per entry, registered under its CLSID; the first failure revokes the ones made.
  HRESULT RegisterClassObjects(uint32_t clsctx, uint32_t flags);
  HRESULT RevokeClassObjects();
  // The module's end: revokes the class objects.
  void Term();

private:
  std::vector<SObjectMapEntry> objectMap;
  GUID libId = GUID_NULL;
  GUID appId = GUID_NULL;
  std::wstring progIdPrefix;
  std::vector<uint32_t> cookies;
  std::atomic<long> lockCount{0};
};

}  // namespace Com
