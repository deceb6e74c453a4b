// The CDR manager's place in the start-up: made with the server's version text once the gatekeeper
// exists, set up again from the global configuration once the operation mode is known and whenever
// the CDR settings change, and deleted in the teardown after the endpoints that commit records.
#include "Gatekeeper/CdrFile.h"
#include "Gatekeeper/CdrManager.h"
#include "GkInternal.h"
#include "seam/StartupSeam.h"

namespace VkGk {

namespace {

// Applies "LogCDRMode" as the service host does on a change of the CDR settings.
HRESULT InitByMode(SCDRManagerImpl& manager) {
  int result = 0;
  try {
    SConfigStore::CMGlobalConfigEntry cfg = Internal::Cds().GetGlbCfg(false);
    const int mode = cfg.get_IsLogCDRModeNull() ? 0 : static_cast<int>(cfg.get_LogCDRMode());
    if (mode == 0) {
      result = manager.Init(nullptr, 0, -1);
    } else if (mode == 1) {
      // The folder is read here, so a relative one is made absolute here too.
      const std::wstring folder =
          cfg.get_IsCDRFileFolderNull() ? std::wstring() : ResolveCDRPath(cfg.get_CDRFileFolder());
      const int maxLength = cfg.get_IsMaxCDRFileSizeNull() ? -1 : cfg.get_MaxCDRFileSize();
      result = manager.Init(cfg.get_IsCDRFileFolderNull() ? nullptr : &folder, 1, maxLength);
    } else if (mode == 2) {
      result = cfg.get_IsCDRDBConnNull() ? manager.Init(nullptr, 0, -1) : manager.Init(cfg.get_CDRDBConn());
    }
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, SCDR::TraceModule(), &manager, 0, "CServiceModule::InitCDRManager",
             "() " << Internal::N(e.get_Message()));
    return E_FAIL;
  }
  return result == 0 ? S_OK : E_FAIL;
}

HRESULT Create(Srv::SStartupContext& context) {
  if (GetCDRManager()) return S_OK;
  std::wstring version;
  if (context.host) version = context.host->ProgramFileName() + L" " + context.host->FileVersionText();
  // The constructor reads the whole CDR configuration; a setting it cannot use switches writing off
  // and is traced, it does not stop the server.
  return CreateCDRManager(version) ? S_OK : E_FAIL;
}

HRESULT Initialise(Srv::SStartupContext&) {
  if (SCDRManagerImpl* manager = GetCDRManager()) (void)manager->Init(nullptr, -1, -1);
  return S_OK;
}

HRESULT Reinit(Srv::SStartupContext&) {
  SCDRManagerImpl* manager = GetCDRManager();
  return manager ? InitByMode(*manager) : S_OK;
}

void Release() { ReleaseCDRManager(); }

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.initialise = Initialise;
  hooks.reinit = Reinit;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::CdrManager, Hooks());

}  // namespace

}  // namespace VkGk
