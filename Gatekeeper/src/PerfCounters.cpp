// The performance counters as far as this build has them: there is no counter manager, so no
// instance exists and every writer finds its object missing. The aborter still starts.
#include "Gatekeeper/GatekeeperImpl.h"
#include "GkInternal.h"

namespace VkGk {

using namespace Internal;

int SGatekeeperImpl::InitPerfCounter() {
  globalPerfObject = nullptr;
  GK_TRACE(Tools::TraceError, this, "SGkImpl::InitPerfCounter",
           "() Init of TarvoSrvPerfMgr failed with 0x80004001: not present in this build");
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::InitPerfCounter",
           "() AbandonedLoginIDCheck every " << abandonedLoginInterval.GetMilliseconds() << "ms");
  aborter.SetWaitInterval(abandonedLoginInterval);
  aborter.Start();
  return 0;
}

void SGatekeeperImpl::ResetPerfCounter() {
  for (auto& [id, object] : trunkPerfObjects) {
    object->counter[5].store(0);
    object->counter[1].store(0);
    object->counter[2].store(0);
  }
  if (trunkTotals) trunkTotals->counter[2].store(0);
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::ResetPerfCounter", "() done");
}

void SGatekeeperImpl::CreateUpdTrunkPerfObject(int trunkId) {
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::CreateUpdTrunkPerfObject", "()");
  SConfigStore::STarvoServer::CMPortEntry trunk = Cds().GetTrunkID(trunkId, false);
  auto object = trunkPerfObjects.find(trunkId);
  if (object == trunkPerfObjects.end()) {
    // Creating an instance needs the manager's lock, which a build without manager cannot take.
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::CreateUpdTrunkPerfObject", "() no perf object for " << trunkId);
    return;
  }
  object->second->counter[4].store(static_cast<uint32_t>(trunk.get_MaxCalls()));
  if (trunkTotals) {
    uint32_t sum = 0;
    for (auto& [id, each] : trunkPerfObjects) sum += each->counter[4].load();
    trunkTotals->counter[4].store(sum);
  }
}

}  // namespace VkGk
