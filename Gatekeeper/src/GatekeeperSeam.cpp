// The gatekeeper's place in the start-up: created and initialised at its step, switched on for a
// standalone server, quieted at the stop, shut down early in the teardown and released late.
#include <atomic>

#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "GkInternal.h"
#include "seam/StartupSeam.h"

namespace VkGk {

namespace {

std::atomic<SGatekeeperImpl*> processGatekeeper{nullptr};

HRESULT Create(Srv::SStartupContext& context) {
  SetServiceHost(context.host);
  if (processGatekeeper.load()) return S_OK;
  SGatekeeperImpl* gatekeeper = nullptr;
  try {
    gatekeeper = SGatekeeperImpl::CreateGatekeeper();
  } catch (const std::exception&) {
    return E_FAIL;
  }
  if (!gatekeeper) return E_OUTOFMEMORY;
  processGatekeeper.store(gatekeeper);
  VkTCL::SetProcessGatekeeper(gatekeeper);
  return gatekeeper->Init() == 0 ? S_OK : E_FAIL;
}

void Enable(Srv::SStartupContext&) {
  if (SGatekeeperImpl* gatekeeper = processGatekeeper.load()) {
    gatekeeper->EnableCalls(1);
    gatekeeper->EnableLogins(1);
  }
}

void Disable(Srv::SStartupContext&) {
  if (SGatekeeperImpl* gatekeeper = processGatekeeper.load()) {
    gatekeeper->EnableLogins(0);
    gatekeeper->EnableCalls(0);
    gatekeeper->ResetPerfCounter();
  }
}

void Stop(bool) {
  if (SGatekeeperImpl* gatekeeper = processGatekeeper.load()) {
    gatekeeper->EnableCalls(0);
    gatekeeper->EnableLogins(0);
  }
}

void Shutdown() {
  if (SGatekeeperImpl* gatekeeper = processGatekeeper.load()) gatekeeper->Shutdown();
}

void Release() {
  VkTCL::SetProcessGatekeeper(nullptr);
  if (SGatekeeperImpl* gatekeeper = processGatekeeper.exchange(nullptr)) VK_DECREF(gatekeeper);
  SetServiceHost(nullptr);
}

std::wstring Describe() {
  SGatekeeperImpl* gatekeeper = processGatekeeper.load();
  if (!gatekeeper) return std::wstring();
  try {
    return gatekeeper->GetDefaultSIPRealm();
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, gatekeeper, "SGkImpl::GetDefaultSIPRealm",
             "() " << Internal::Ex(e));
    return std::wstring();
  }
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.enable = Enable;
  hooks.disable = Disable;
  hooks.stop = Stop;
  hooks.shutdown = Shutdown;
  hooks.release = Release;
  hooks.describe = Describe;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::Gatekeeper, Hooks());

}  // namespace

SGatekeeperImpl* GetGatekeeper() { return processGatekeeper.load(); }

}  // namespace VkGk
