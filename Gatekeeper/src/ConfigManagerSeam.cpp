// The configuration manager's place in the start-up: made once, before the PBX endpoint, and kept as
// the program's manager; released in the teardown before the protocol endpoints. The PBX endpoint
// links itself to it when it is made (VkTCL::STclEndpoint::SetConfigManager links both ways).
#include <new>

#include "Gatekeeper/ConfigManagerImpl.h"
#include "Gatekeeper/GkServices.h"
#include "seam/StartupSeam.h"

namespace VkGk {

namespace {

HRESULT Create(Srv::SStartupContext& context) {
  // The realm's fallbacks ask the service host for the machine's names.
  if (!GetServiceHost()) SetServiceHost(context.host);
  if (GetConfigManager()) return S_OK;
  auto* manager = new (std::nothrow) SConfigManagerImpl();
  if (!manager) return E_OUTOFMEMORY;
  SetConfigManager(manager);
  return S_OK;
}

void Release() {
  SConfigManagerImpl* manager = GetConfigManager();
  if (!manager) return;
  manager->SetTclEndpoint(nullptr);
  SetConfigManager(nullptr);
  delete manager;
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::ConfigManager, Hooks());

}  // namespace

}  // namespace VkGk
