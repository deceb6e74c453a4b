// The manager's life and its file table: files added and removed, pseudo ids, levels and roles.
#include "OnHoldFileManager/OnHoldFileManager.h"

#include "HoldMusicInternal.h"
#include "OnHoldFileManager/MSCallbackEvtQueue.h"
#include "OnHoldFileManager/OnHoldEndpoint.h"
#include "OnHoldFileManager/PlayFileEndpointWithRefCnt.h"

#include "media/AudioDataFormat.h"
#include "media/engine/MediaControl.h"
#include "media/files/AudiofileCompressor.h"
#include "media/files/ProcessCompressor.h"

#include "VkTCL/SettingNames.h"

#include "velklib/Ref.h"
#include "velklib/String.h"

#include <atomic>
#include <cstdarg>
#include <vector>

namespace OnHoldFileMgr {

using Internal::Guarded;
using Internal::N;

namespace {
std::atomic<unsigned> g_traceModule{0};
}  // namespace

unsigned HoldMusicTraceModule() {
  return Tools::TraceModuleOnce(g_traceModule, VkTCL::TraceTag::HoldMusic, VkTCL::TraceTag::DefaultLevel);
}

std::string FormatString(int mode, const char* format, ...) {
  if (mode != 4 || !format) return std::string();
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(text);
}

const char* SOnHoldFileManager::ResultCodeName(int code) {
  static const char* const kNames[] = {"Success",        "Failure",          "OutOfMemory",        "AccessDenied",
                                       "InvalidArg",     "FileNotFound",     "FileIdNotFound",     "FileAlreadyPresent",
                                       "FileNotAvailable", "FileHasWrongFormat", "FileInUse"};
  return code >= 0 && code <= FileInUse ? kNames[code] : "Unknown";
}

const Media::SAudioDataFormat& SOnHoldFileManager::PlayerFormat() {
  static const Media::SAudioDataFormat format(160, Media::SAudioDataFormat::Linear, 8000, 16);
  return format;
}

SOnHoldFileManager::SOnHoldFileManager(Tools::SPortMgr* ports, int /*mostDerived*/)
    : portManager(ports), mediaControl(new Media::SMediaControl()), traceModule(HoldMusicTraceModule()) {
  callbackQueue = new SMSCallbackEvtQueue(traceModule);
  HM_TRACE(Tools::TraceInfo3, 0, "SOnHoldFileMgr::SOnHoldFileMgr", "()");
}

SOnHoldFileManager::~SOnHoldFileManager() {
  // Taken out first: an announcement ending meanwhile finds no queue rather than a deleted one.
  if (SMSCallbackEvtQueue* queue = callbackQueue.exchange(nullptr)) {
    HM_TRACE(Tools::TraceInfo3, 0, "SOnHoldFileMgr::~SOnHoldFileMgr", "() queueing eventqueue destruct event");
    // The queue finishes the clean-ups queued before this event and then deletes itself.
    queue->QueueEvent(new Tools::SEvent(SMSCallbackEvtQueue::kDestructEventId, "DestructMSCallbackMsgQueue"));
  }
  RemAllHoldFiles();
  delete mediaControl;
  mediaControl = nullptr;
  HM_TRACE(Tools::TraceInfo3, 0, "SOnHoldFileMgr::~SOnHoldFileMgr", "()");
  Tools::TraceCloseModule(traceModule);
}

int SOnHoldFileManager::ResolveId(int id) const {
  switch (id) {
    case 0: return defaultId;
    case -1: return alertToneId;
    case -2: return silenceToneId;
    default: return id;
  }
}

SOnHoldFileManager::SPlayFileEndpointWithRefCnt* SOnHoldFileManager::FindFile(int resolvedId) {
  Tools::SWaitAndSignal guard(lock);
  auto it = holdFiles.find(resolvedId);
  return it == holdFiles.end() ? nullptr : it->second;
}

void SOnHoldFileManager::StartPlayer(SPlayFileEndpointWithRefCnt* player) {
  if (!player || player->IsActive()) return;
  player->StartChannel(Media::SMediaEndpoint::DirReceiver);
  player->Activate();
}

void SOnHoldFileManager::StopPlayer(SPlayFileEndpointWithRefCnt* player) {
  if (!player) return;
  player->Deactivate();
  player->StopChannel(Media::SMediaEndpoint::DirReceiver);
}

int SOnHoldFileManager::AddOnHoldFile(const std::wstring& file, int& id) {
  static const char* const kName = "SOnHoldFileMgr::AddOnHoldFile";
  return Guarded(traceModule, this, 0, kName, int(Failure), [&] {
    // A compressed file plays from a decompressed copy; the table keeps the name the caller gave.
    std::wstring path = file;
    if (auto compressor = Tools::SRef<Media::SAudiofileCompressor>::Adopt(Media::AcquireProcessCompressor(), VK_HERE)) {
      std::wstring decompressed;
      const int answer = compressor->DecompressFile(file, decompressed, std::string());
      compressor.Reset(VK_HERE);
      if (answer != Media::SAudiofileCompressor::NothingToDo) path = decompressed;
    }
    auto* player = new SPlayFileEndpointWithRefCnt(path, PlayerFormat(), kPlayerCacheSize, 0);
    // Endless repetitions from the start; the player starts with its first listener.
    if (!player->CreateChannel(static_cast<int32_t>(kEndlessRepetitions), 0, 0, 1)) {
      delete player;
      HM_TRACE(Tools::TraceError, 0, kName,
               "(" << N(file) << ") adding hold file failed -> err= " << ResultCodeName(Failure));
      return int(Failure);
    }
    {
      Tools::SWaitAndSignal guard(lock);
      id = nextId++;
      player->holdFileId = id;
      player->name = file;
      player->IncRef(__FILE__, __LINE__);
      holdFiles[id] = player;
      SetPlaybackLevel(id, playbackLevel);
    }
    HM_TRACE(Tools::TraceInfo3, 0, kName, "(" << N(file) << ") added hold file with id " << id);
    return int(Success);
  });
}

int SOnHoldFileManager::RemoveOnHoldFile(int id) {
  static const char* const kName = "SOnHoldFileMgr::RemoveOnHoldFile";
  return Guarded(traceModule, this, 0, kName, int(Failure), [&] {
    SPlayFileEndpointWithRefCnt* player = nullptr;
    {
      Tools::SWaitAndSignal guard(lock);
      auto it = holdFiles.find(id);
      if (it == holdFiles.end()) {
        HM_TRACE(Tools::TraceInfo3, 0, kName, "(" << id << ") hold file not removed, unknown id");
        return int(FileIdNotFound);
      }
      player = it->second;
      if (player->GetRefCount() != 1) {
        player = nullptr;
      } else {
        StopPlayer(player);
        holdFiles.erase(it);
      }
    }
    if (!player) {
      HM_TRACE(Tools::TraceInfo, 0, kName, "(" << id << ") hold file can't be removed - somebody is hearing to it!");
      return int(FileInUse);
    }
    player->DecRef(__FILE__, __LINE__);
    HM_TRACE(Tools::TraceInfo3, 0, kName, "(" << id << ") removed hold file");
    return int(Success);
  });
}

int SOnHoldFileManager::RemAllHoldFiles() {
  static const char* const kName = "SOnHoldFileMgr::RemAllHoldFiles";
  return Guarded(traceModule, this, 0, kName, int(Failure), [&] {
    std::vector<std::pair<VkTCL::STclCall*, SOnHoldEndpoint*>> listeners;
    std::vector<SPlayFileEndpointWithRefCnt*> players;
    {
      Tools::SWaitAndSignal guard(lock);
      listeners.assign(consumers.begin(), consumers.end());
      consumers.clear();
      for (auto& [fileId, player] : holdFiles) players.push_back(player);
      holdFiles.clear();
    }
    // Each listener is taken out of service as a stop would: an announcement still attached would
    // otherwise keep its listener (and itself) alive for good, and its owner would never hear that
    // it is over.
    for (auto& [consumer, listener] : listeners)
      if (VkTCL::IsReadable(listener)) ReleaseListener(listener);
    for (SPlayFileEndpointWithRefCnt* player : players) {
      StopPlayer(player);
      player->DecRef(__FILE__, __LINE__);
    }
    return int(Success);
  });
}

bool SOnHoldFileManager::IsHoldFileAvl(int id) {
  static const char* const kName = "SOnHoldFileMgr::IsHoldFileAvl";
  const bool found = FindFile(ResolveId(id)) != nullptr;
  if (found)
    HM_TRACE(Tools::TraceInfo3, 0, kName, "(" << id << ") hold file is available");
  else
    HM_TRACE(Tools::TraceWarning, 0, kName, "(" << id << ") hold file NOT found");
  return found;
}

std::wstring SOnHoldFileManager::GetHoldFileForId(int id) {
  static const char* const kName = "SOnHoldFileMgr::GetHoldFileForId";
  std::wstring name;
  bool found = false;
  {
    Tools::SWaitAndSignal guard(lock);
    auto it = holdFiles.find(ResolveId(id));
    if (it != holdFiles.end()) {
      name = it->second->name;
      found = true;
    }
  }
  if (found)
    HM_TRACE(Tools::TraceInfo3, 0, kName, "(" << id << ") found hold file: " << N(name));
  else
    HM_TRACE(Tools::TraceWarning, 0, kName, "(" << id << ") hold file NOT found");
  return name;
}

bool SOnHoldFileManager::SetPlaybackLevel(int id, int level) {
  static const char* const kName = "SOnHoldFileMgr::SetPlaybackLevel";
  Tools::SWaitAndSignal guard(lock);
  // Id 0 is also the level of files added from now on, whether or not a default file exists.
  if (id == 0) playbackLevel = level;
  auto it = holdFiles.find(ResolveId(id));
  if (it == holdFiles.end()) return false;
  it->second->playbackLevel = level;
  it->second->SetPlaybackLevel(level);
  HM_TRACE(Tools::TraceInfo3, 0, kName, "(" << id << ") set playback level= " << level);
  return true;
}

bool SOnHoldFileManager::GetPlaybackLevel(int id, int& level) {
  Tools::SWaitAndSignal guard(lock);
  auto it = holdFiles.find(ResolveId(id));
  if (it == holdFiles.end()) return false;
  level = it->second->playbackLevel;
  return true;
}

int SOnHoldFileManager::GetDefaultHoldFileId() { return defaultId; }

bool SOnHoldFileManager::SetDefaultHoldFileId(int id) {
  if (id == defaultId) return true;
  defaultId = id;
  return SetPlaybackLevel(id, playbackLevel);
}

bool SOnHoldFileManager::HasHoldFileIdM1() { return alertToneId != 0; }

bool SOnHoldFileManager::SetHoldFileIdM1(int id) {
  alertToneId = id;
  return true;
}

bool SOnHoldFileManager::HasHoldFileIdM2() { return silenceToneId != 0; }

bool SOnHoldFileManager::SetHoldFileIdM2(int id) {
  silenceToneId = id;
  return true;
}

}  // namespace OnHoldFileMgr
