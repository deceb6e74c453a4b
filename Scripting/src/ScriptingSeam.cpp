// Scripting's place in the start-up: the script manager (the signing component with its
// certificates; the calendar component follows 30 seconds later) and the process's script file
// cache, then the manager is registered for the script servers. The teardown empties and removes the
// cache and the manager.
#include <new>

#include "PBXControl/script/ScriptManagerItf.h"
#include "Scripting/Common.h"
#include "Scripting/Script.h"
#include "Scripting/ScriptFileCache.h"
#include "Scripting/ScriptManager.h"
#include "seam/StartupSeam.h"
#include "velklib/Trace.h"

namespace Scripting {

namespace {

SScriptManager* g_manager = nullptr;
bool g_ownsCache = false;

#define SEAM_TRACE(level, message) VK_TRACE(level, ScriptModule(), nullptr, 0, "CServiceModule::InitScripting", message)

HRESULT Create(Srv::SStartupContext& context) {
  SPBXScript::SetInstallLanguage(context.installLanguage);
  if (!g_manager) {
    g_manager = SScriptManager::Create();
    if (!g_manager) return E_OUTOFMEMORY;
  }
  if (g_manager->Initialize(L"", 0) != 0) return E_FAIL;
  if (!SScriptFCache::Instance()) {
    auto* cache = new (std::nothrow) SScriptFCache(g_manager);
    if (!cache) {
      SEAM_TRACE(Tools::TraceError, "() Could not initialize scripting");
      return E_FAIL;
    }
    if (cache->Initialize() != 0) {
      SEAM_TRACE(Tools::TraceError, "() could not initialize script cache");
      delete cache;
      return E_FAIL;
    }
    SScriptFCache::SetInstance(cache);
    g_ownsCache = true;
  }
  PBXCtl::SetScriptManager(g_manager);
  return S_OK;
}

void Release() {
  PBXCtl::SetScriptManager(nullptr);
  if (SScriptFCache* cache = SScriptFCache::Instance()) {
    cache->Clear();
    if (g_ownsCache) {
      SScriptFCache::SetInstance(nullptr);
      delete cache;
      g_ownsCache = false;
    }
  }
  delete g_manager;
  g_manager = nullptr;
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::Scripting, Hooks());

}  // namespace

}  // namespace Scripting
