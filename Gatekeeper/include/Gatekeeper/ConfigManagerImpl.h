// The server's configuration manager: what the protocol endpoints ask of the configuration beyond
// their own settings. It keeps the SIP digest realm and the server's public address of the store's
// global configuration (renewed on every change of that table) and makes the entity configuration
// of a registered user or trunk. The start-up makes one, before the PBX endpoint.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "VkTCL/Config.h"
#include "cds/ConfigStore.h"
#include "velklib/Lock.h"

namespace VkGk {

class SEntityConfigImpl;
struct SSharedEntityConfigs;

class SConfigManagerImpl : public VkTCL::SConfigManager {
public:
  // Reads realm and address, and listens to the global configuration of the program's
  // configuration-store cache when there is one.
  SConfigManagerImpl();
  ~SConfigManagerImpl() override;
  SConfigManagerImpl(const SConfigManagerImpl&) = delete;
  SConfigManagerImpl& operator=(const SConfigManagerImpl&) = delete;

  // Reads realm and public address again. A realm the store does not hold (null) keeps the last one.
  void Reload();

  // The store's realm; without one the process's default realm: the local setting "SIPRealm", else
  // the machine's DNS domain, else its computer name. Always 0.
  int GetSIPRealm(std::wstring& realm) override;
  int GetPublicServerIPAddress(std::wstring& address) override;
  // Type 1 a user, 2 a trunk, any other an empty configuration. 0 with the configuration in *out
  // (one reference for the caller); 1 with *out null when no control-side endpoint is connected or
  // the store fails. The store is read each time; while what it gives for an entity is unchanged,
  // the callers share one configuration object (calls of one user or trunk each keep one for their
  // length).
  int GetEntityConfig(int entityType, int entityId, VkTCL::SEntityConfig** out) override;
  // Entities whose configuration callers share now.
  size_t SharedConfigurations() const;

private:
  SEntityConfigImpl* Share(int entityType, int entityId, SEntityConfigImpl* fresh);

  Tools::SCriticalSection lock;  // guards the two texts
  std::wstring defaultSIPRealm;
  std::wstring publicServerAddress;
  SConfigStore::CMChangeInterest globalConfigInterest;
  // The configuration last handed out for each entity while a caller holds it.
  const std::shared_ptr<SSharedEntityConfigs> shared;
};

// The program's configuration manager, kept by the start-up (null clears it). Clearing waits for a
// change of the global configuration that is being applied to the manager at that moment.
void SetConfigManager(SConfigManagerImpl* manager);
SConfigManagerImpl* GetConfigManager();

}  // namespace VkGk
