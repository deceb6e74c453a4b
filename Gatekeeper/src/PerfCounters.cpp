// The gatekeeper's performance-counter instances: the global object, the trunk totals and one object
// per trunk of the store, created at start, kept in step with the trunk table, reset and released.
#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "GkInternal.h"
#include "velklib/ThreadPool.h"

namespace VkGk {

using namespace Internal;

namespace {

struct Hex {
  int value;
};
std::ostream& operator<<(std::ostream& out, Hex h) {
  return out << "0x" << std::hex << static_cast<unsigned>(h.value) << std::dec;
}

uint32_t MaxCallsOf(const SConfigStore::STarvoServer::CMPortEntry& trunk) {
  return trunk.get_IsMaxCallsNull() ? 0u : static_cast<uint32_t>(trunk.get_MaxCalls());
}

// Every position but 14, which keeps its value across resets.
void ZeroGlobal(STrunkPerfObject* global) {
  for (int position = 1; position <= TarvoSrvPerfMgr::GlobalCounters; ++position)
    if (position != 14) global->counter[position].store(0);
}

// A fresh trunk object: not registered, no calls, its maximum calls.
void StartTrunkObject(STrunkPerfObject* object, uint32_t maxCalls) {
  object->counter[5].store(0);
  object->counter[1].store(0);
  object->counter[2].store(0);
  object->counter[4].store(maxCalls);
}

}  // namespace

int SGatekeeperImpl::InitPerfCounter() {
  const char* fn = "SGkImpl::InitPerfCounter";
  TarvoSrvPerfMgr& manager = TarvoSrvPerfMgr::Instance();
  globalPerfObject = nullptr;
  std::string error, note;
  const int initialised = manager.Init(error, note);
  if (initialised != 0) {
    GK_TRACE(Tools::TraceError, this, fn,
             "() Init of TarvoSrvPerfMgr failed with " << Hex{initialised} << ": " << error);
  } else {
    GK_TRACE(Tools::TraceInfo3, this, fn, "() Init of TarvoSrvPerfMgr succeeded.");
    if (!note.empty()) GK_TRACE(Tools::TraceWarning, this, fn, "() " << note);
    SPerfLock perfLock(manager);
    if (perfLock.Result() != 0) {
      GK_TRACE(Tools::TraceWarning, this, fn, "() CPerfLock failed with " << Hex{perfLock.Result()});
    } else {
      CreateGlobalPerfObjects(manager);
      CreateTrunkPerfObjects(manager);
    }
  }
  GK_TRACE(Tools::TraceInfo, this, fn,
           "() AbandonedLoginIDCheck every " << abandonedLoginInterval.GetMilliseconds() << "ms");
  aborter.SetWaitInterval(abandonedLoginInterval);
  aborter.Start();
  return 0;
}

void SGatekeeperImpl::CreateGlobalPerfObjects(TarvoSrvPerfMgr& manager) {
  const char* fn = "SGkImpl::InitPerfCounter";
  STrunkPerfObject* global = nullptr;
  if (manager.CreateInstance(TarvoSrvPerfMgr::GlobalCategory, 0, L"", &global) == 0) {
    GK_TRACE(Tools::TraceInfo3, this, fn, "() Created perf. obj.");
    ZeroGlobal(global);
    globalPerfObject = global;
    manager.SetGlobal(global);
    Tools::SetThreadPoolCounters32(reinterpret_cast<uint32_t*>(&global->counter[23]), nullptr, nullptr);
  } else {
    GK_TRACE(Tools::TraceError, this, fn, "() Creating perf. obj failed.");
  }
  STrunkPerfObject* totals = nullptr;
  const int made = manager.CreateInstance(TarvoSrvPerfMgr::TrunkCategory, TarvoSrvPerfMgr::TotalsInstance,
                                          L"_Total", &totals);
  if (made == 0) {
    GK_TRACE(Tools::TraceInfo3, this, fn, "() created trunk totals perf object " << static_cast<void*>(totals));
    totals->counter[2].store(0);
    trunkTotals = totals;
    manager.SetTotals(totals);
  } else {
    GK_TRACE(Tools::TraceWarning, this, fn, "() creation of trunk totals perf object instance failed, " << Hex{made});
  }
}

void SGatekeeperImpl::CreateTrunkPerfObjects(TarvoSrvPerfMgr& manager) {
  const char* fn = "SGkImpl::InitPerfCounter";
  try {
    SConfigStore::STarvoServer::CMTarvoServerFacade facade = Cds().GetServerFacade();
    SConfigStore::STarvoServer::CMPortPrimaryCollection ports = facade.GetAllPorts();
    for (int i = 0; i < ports.get_Count(); ++i) {
      SConfigStore::STarvoServer::CMPortEntry trunk = ports.get_Item(i);
      const int id = trunk.get_PortID();
      const std::wstring name = trunk.get_PortName();
      STrunkPerfObject* object = nullptr;
      const int result =
          manager.CreateInstance(TarvoSrvPerfMgr::TrunkCategory, static_cast<uint32_t>(id), name, &object);
      if (result != 0) {
        GK_TRACE(Tools::TraceWarning, this, fn,
                 "() creation of trunk perf object instance " << id << " " << N(name) << " failed, " << Hex{result});
        continue;
      }
      trunkPerfObjects[id] = object;
      const uint32_t maxCalls = MaxCallsOf(trunk);
      StartTrunkObject(object, maxCalls);
      if (trunkTotals) trunkTotals->counter[4].store(trunkTotals->counter[4].load() + maxCalls);
      GK_TRACE(Tools::TraceInfo3, this, fn, "() created trunk perf object for " << id << " " << N(name));
    }
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, this, fn, "() trunk perf object creation failed, " << Ex(e));
  }
}

void SGatekeeperImpl::ResetPerfCounter() {
  if (globalPerfObject) ZeroGlobal(globalPerfObject);
  for (auto& [id, object] : trunkPerfObjects) {
    object->counter[5].store(0);
    object->counter[1].store(0);
    object->counter[2].store(0);
  }
  if (trunkTotals) trunkTotals->counter[2].store(0);
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::ResetPerfCounter", "() done");
}

void SGatekeeperImpl::CreateUpdTrunkPerfObject(int trunkId) {
  const char* fn = "SGkImpl::CreateUpdTrunkPerfObject";
  GK_TRACE(Tools::TraceInfo, this, fn, "()");
  SConfigStore::STarvoServer::CMPortEntry trunk = Cds().GetTrunkID(trunkId, false);
  const std::wstring name = trunk.get_PortName();
  const uint32_t maxCalls = MaxCallsOf(trunk);
  auto existing = trunkPerfObjects.find(trunkId);
  if (existing != trunkPerfObjects.end()) {
    existing->second->counter[4].store(maxCalls);
    if (trunkTotals) {
      uint32_t sum = 0;
      for (auto& [id, each] : trunkPerfObjects) sum += each->counter[4].load();
      trunkTotals->counter[4].store(sum);
    }
    return;
  }
  TarvoSrvPerfMgr& manager = TarvoSrvPerfMgr::Instance();
  SPerfLock perfLock(manager);
  if (perfLock.Result() != 0) {
    GK_TRACE(Tools::TraceWarning, this, fn, "() CPerfLock failed with " << Hex{perfLock.Result()});
    return;
  }
  STrunkPerfObject* object = nullptr;
  const int result = manager.CreateInstance(TarvoSrvPerfMgr::TrunkCategory, static_cast<uint32_t>(trunkId), name, &object);
  if (result == 0) {
    trunkPerfObjects[trunkId] = object;
    StartTrunkObject(object, maxCalls);
    if (trunkTotals) trunkTotals->counter[4].fetch_add(maxCalls);
    auto devices = trunks.find(trunkId);
    if (devices != trunks.end() && !devices->second.empty() && VkTCL::IsReadable(devices->second.front())) {
      devices->second.front()->SetTrunkPerfObject(object);
      // The trunk is logged on already: the new object says so, as a login with an object would.
      object->counter[5].store(1);
      if (trunkTotals) trunkTotals->counter[5].fetch_add(1);
    }
    GK_TRACE(Tools::TraceInfo3, this, fn, "() created trunk perf object for " << trunkId << " " << N(name));
  } else {
    GK_TRACE(Tools::TraceWarning, this, fn, "() creation of trunk perf object instance failed, " << Hex{result});
  }
}

void SGatekeeperImpl::ClearTrunkPerfObjects() {
  for (SDeviceImpl* device : devices)
    if (VkTCL::IsReadable(device)) device->SetTrunkPerfObject(nullptr);
  for (auto& [id, list] : trunks)
    for (SDeviceImpl* device : list)
      if (VkTCL::IsReadable(device)) device->SetTrunkPerfObject(nullptr);
}

void SGatekeeperImpl::ReleasePerfCounters() {
  TarvoSrvPerfMgr& manager = TarvoSrvPerfMgr::Instance();
  // Devices that outlive the gatekeeper must not write into a set that is gone.
  ClearTrunkPerfObjects();
  {
    SPerfLock perfLock(manager);
    if (perfLock.Result() == 0)
      for (auto& [id, object] : trunkPerfObjects) manager.ReleaseInstance(object);
  }
  trunkPerfObjects.clear();
  if (globalPerfObject) Tools::SetThreadPoolCounters32(nullptr, nullptr, nullptr);
  manager.UnInit();
  globalPerfObject = nullptr;
  trunkTotals = nullptr;
}

void SGatekeeperImpl::ReleaseTrunkPerfInstance(STrunkPerfObject* object) {
  TarvoSrvPerfMgr& manager = TarvoSrvPerfMgr::Instance();
  SPerfLock perfLock(manager);
  if (perfLock.Result() == 0) manager.ReleaseInstance(object);
}

}  // namespace VkGk
