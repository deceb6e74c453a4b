// The hold music's place in the start-up: the manager is made once with the server's RTP port range
// and loads the default hold music, the alert tone and the silence tone; a change of the hold-music
// settings loads the default file again; the teardown takes every consumer and file away and deletes
// the manager. None of the file failures stops the server: a held call then hears nothing.
#include "OnHoldFileManager/OnHoldFileManager.h"

#include "config/CDSManager.h"
#include "seam/Services.h"
#include "seam/StartupSeam.h"
#include "service_base/ResourceTexts.h"

#include "velklib/EventLog.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

#include <atomic>
#include <new>

namespace OnHoldFileMgr {

namespace {

constexpr unsigned kEventHoldMusicFailed = 0x81021002u;
constexpr unsigned short kServiceEventCategory = 1;
constexpr const char* kName = "CServiceModule::InitHoldMusic";
// File scopes of the configuration store's file list: every scope, and the announcements' (system and
// global files).
constexpr int kScopeAll = 2147483647;
constexpr int kScopeAnnouncements = 192;
constexpr const wchar_t* kSilenceToneFile = L"1_second_silence.wav";

std::atomic<SOnHoldFileManager*> g_manager{nullptr};

// `what` says which sound is missing and what that means for calls.
void WriteEvent(const std::wstring& what) {
  try {
    Tools::SEventLog log;
    log.NewEvent(kEventHoldMusicFailed, Tools::EventLogWarningType, kServiceEventCategory);
    log.AddString(what);
    log.Report();
  } catch (const Tools::SEventLogException&) {
    // No event source: the trace line stands alone.
  }
}

unsigned ServiceModule(const Srv::SStartupContext& context) { return context.host ? context.host->TraceModule() : 0; }

bool Resolve(const Srv::SStartupContext& context, const std::wstring& pattern, int scope,
             const std::vector<std::wstring>& categories, std::wstring& path) {
  return context.host && !pattern.empty() && context.host->GetFile(pattern, scope, 0, categories, path);
}

// Adds a role file (alert tone, silence tone) when its role has no file yet.
void LoadRole(Srv::SStartupContext& context, SOnHoldFileManager& manager, bool assigned, const std::wstring& pattern,
              const char* failure, const std::wstring& consequence, bool (SOnHoldFileManager::*assign)(int)) {
  if (assigned) return;
  std::wstring path;
  if (!Resolve(context, pattern, kScopeAnnouncements, CDS::GetAnnouncementCategories(), path)) {
    VK_TRACE(Tools::TraceWarning, ServiceModule(context), &manager, 0, kName, failure);
    WriteEvent(L"the sound file '" + pattern + L"' is not in the configuration store: " + consequence);
    return;
  }
  int id = 0;
  if (manager.AddOnHoldFile(path, id) != 0) {
    WriteEvent(L"the sound file '" + path + L"' cannot be loaded: " + consequence);
    return;
  }
  (manager.*assign)(id);
}

HRESULT InitHoldMusic(Srv::SStartupContext& context) {
  const unsigned module = ServiceModule(context);
  SConfigStore::CMGlobalConfigEntry config;
  bool haveConfig = false;
  if (CDS::SCDSManager* store = CDS::GetCDSManager()) {
    try {
      config = store->GetGlbCfg(true);
      haveConfig = true;
    } catch (const SConfigStore::CMException& e) {
      VK_TRACE(Tools::TraceError, module, nullptr, 0, kName, "() " << Tools::WideToUtf8(e.get_Message()));
    }
  }
  SOnHoldFileManager* manager = g_manager.load();
  if (!manager) {
    manager = new (std::nothrow) SOnHoldFileManager(context.portManager, 1);
    if (!manager) {
      WriteEvent(L"the hold music player cannot be made (out of memory): held callers hear nothing");
      return S_OK;
    }
    g_manager.store(manager);
    PBXCtl::PBXServices().holdMusic = manager;
  }

  if (haveConfig && !config.get_IsHoldMusicFileNull()) {
    if (const int previous = manager->GetDefaultHoldFileId()) manager->RemoveOnHoldFile(previous);
    std::wstring path;
    int id = 0;
    if (Resolve(context, config.get_HoldMusicFile(), kScopeAll, CDS::GetHoldMusicCategories(), path) &&
        manager->AddOnHoldFile(path, id) == 0 && id != 0) {
      manager->SetDefaultHoldFileId(id);
      int volume = config.get_IsHoldmusicVolumeNull() ? 0 : int(config.get_HoldmusicVolume());
      if (volume == 0) volume = 100;
      VK_TRACE(Tools::TraceInfo3, module, manager, 0, kName, "() set Holdmusic volume = " << volume);
      manager->SetPlaybackLevel(id, volume);
    } else {
      VK_TRACE(Tools::TraceWarning, module, manager, 0, kName, "() could not init default hold music.");
      WriteEvent(L"the default hold music '" + config.get_HoldMusicFile() +
                 L"' (global setting HoldMusicFile) cannot be loaded from the configuration store: a hold is refused "
                 L"until it can");
    }
  }
  LoadRole(context, *manager, manager->HasHoldFileIdM1(), Srv::Res::DefaultAlertToneFile,
           "() could not init default alert tone.", L"calls that are to hear the alert tone hear nothing instead", &SOnHoldFileManager::SetHoldFileIdM1);
  LoadRole(context, *manager, manager->HasHoldFileIdM2(), kSilenceToneFile, "() could not init default silence tone.",
           L"calls that are to hear the silence tone hear nothing instead", &SOnHoldFileManager::SetHoldFileIdM2);
  return S_OK;
}

HRESULT Reinit(Srv::SStartupContext& context) {
  VK_TRACE(Tools::TraceInfo3, ServiceModule(context), nullptr, 0, kName, "() ### initialize music on hold");
  return InitHoldMusic(context);
}

void Release() {
  SOnHoldFileManager* manager = g_manager.exchange(nullptr);
  if (!manager) return;
  if (PBXCtl::PBXServices().holdMusic == manager) PBXCtl::PBXServices().holdMusic = nullptr;
  manager->RemAllHoldFiles();
  delete manager;
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = InitHoldMusic;
  hooks.reinit = Reinit;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::OnHoldFileManager, Hooks());

}  // namespace

SOnHoldFileManager* GetOnHoldFileManager() { return g_manager.load(); }

}  // namespace OnHoldFileMgr
