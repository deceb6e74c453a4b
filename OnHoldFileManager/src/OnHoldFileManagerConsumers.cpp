// The manager's consumers: held legs connected to a hold file through their listener endpoints.
#include "OnHoldFileManager/OnHoldFileManager.h"

#include "HoldMusicInternal.h"
#include "OnHoldFileManager/OnHoldEndpoint.h"
#include "OnHoldFileManager/PlayFileEndpointWithRefCnt.h"

#include "VkTCL/Common.h"

#include <cinttypes>

namespace OnHoldFileMgr {

using Internal::Guarded;

namespace {
unsigned long TraceIdOf(VkTCL::STclCall* consumer) { return consumer->GetConnectionId(); }
std::string Address(const void* p) { return FormatString(4, "0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(p)); }
}  // namespace

SOnHoldFileManager::SOnHoldEndpoint* SOnHoldFileManager::FindConsumer(VkTCL::STclCall* consumer) {
  Tools::SWaitAndSignal guard(lock);
  auto it = consumers.find(consumer);
  return it == consumers.end() ? nullptr : it->second;
}

void SOnHoldFileManager::ReleaseListener(SOnHoldEndpoint* listener) {
  listener->StopRestoreTimer();
  listener->RemoveOverlayEndpoint(false);
  listener->RemovePlayFileEP();
  listener->DecRef(__FILE__, __LINE__);
}

int SOnHoldFileManager::PlayHoldFile(int id, VkTCL::STclCall* consumer, const VkTCL::SMediaChannelInfo& remote,
                                     VkTCL::SMediaChannelInfo& local, bool delayedStart) {
  static const char* const kName = "SOnHoldFileMgr::PlayHoldFile";
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    const int resolved = ResolveId(id);
    SPlayFileEndpointWithRefCnt* player = nullptr;
    {
      Internal::SHeld guard(lock);
      auto file = holdFiles.find(resolved);
      if (file == holdFiles.end()) {
        player = nullptr;
      } else {
        player = file->second;
        auto known = consumers.find(consumer);
        if (known != consumers.end()) {
          local = known->second->GetOwnMediaChannel();
          player = nullptr;
          guard.Leave();
          HM_TRACE(Tools::TraceInfo, traceId, kName,
                   "(" << id << "," << consumer << "," << remote << ") call IS already on hold -> only change hold file!");
          return ChgHoldFile(id, consumer);
        }
      }
    }
    if (!player) {
      HM_TRACE(Tools::TraceWarning, traceId, kName,
               "(" << resolved << "," << consumer << "," << remote << ") consumer not added, no hold file available");
      return int(Failure);
    }
    auto* listener = new SOnHoldEndpoint(this, traceId, traceModule);
    if (!listener->Initialize(player, remote, local, delayedStart)) {
      // Nobody else knows the listener yet: releasing it here returns its ports and its player.
      delete listener;
      HM_TRACE(Tools::TraceError, traceId, kName, "(" << id << "," << consumer << "," << remote << ") FAILED to add to hold file");
      return int(Failure);
    }
    listener->IncRef(__FILE__, __LINE__);
    // The first listener starts a shared player.
    StartPlayer(player);
    {
      Tools::SWaitAndSignal guard(lock);
      consumers[consumer] = listener;
    }
    HM_TRACE(Tools::TraceInfo3, traceId, kName,
             "(" << id << "," << consumer << "," << remote << ") added consumer to hold file " << resolved << ", own media "
                 << local);
    return int(Success);
  });
}

int SOnHoldFileManager::ChgHoldFile(int id, VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::ChgHoldFile";
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    const int resolved = ResolveId(id);
    SPlayFileEndpointWithRefCnt* newPlayer = nullptr;
    SOnHoldEndpoint* listener = nullptr;
    {
      Internal::SHeld guard(lock);
      auto file = holdFiles.find(resolved);
      if (file == holdFiles.end()) {
        guard.Leave();
        HM_TRACE(Tools::TraceWarning, traceId, kName, "(" << id << "," << consumer << ") cannot find new hold file id!");
        return int(Failure);
      }
      newPlayer = file->second;
      auto known = consumers.find(consumer);
      if (known == consumers.end()) {
        guard.Leave();
        HM_TRACE(Tools::TraceWarning, traceId, kName, "(" << id << "," << consumer << ") cannot find consumer!");
        return int(Failure);
      }
      listener = known->second;
    }
    if (!VkTCL::IsReadable(newPlayer) || !VkTCL::IsReadable(listener)) {
      HM_TRACE(Tools::TraceWarning, traceId, kName,
               "(" << id << "," << consumer << ") prevent null-pointer access!"
                   << " pMusicOnHoldPlayEp=" << Address(newPlayer) << " pHoldEndpoint=" << Address(listener));
      return int(Failure);
    }
    SPlayFileEndpointWithRefCnt* oldPlayer = listener->GetPlayFileEndpoint();
    // The old player stays alive through the file table while it is swapped out.
    listener->ChangePlayFileEndpoint(newPlayer);
    if (oldPlayer && oldPlayer != newPlayer && oldPlayer->GetRefCount() == 1) {
      StopPlayer(oldPlayer);
      HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << id << "," << consumer << ") Stopping old hold file");
    }
    if (!newPlayer->IsActive()) {
      StartPlayer(newPlayer);
      HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << id << "," << consumer << ") Starting new hold file");
    }
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << id << "," << consumer << ") Successfully changed hold file for consumer");
    return int(Success);
  });
}

int SOnHoldFileManager::DoStopHoldFile(VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::StopHoldFile";
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    SOnHoldEndpoint* listener = nullptr;
    {
      Internal::SHeld guard(lock);
      auto known = consumers.find(consumer);
      if (known == consumers.end()) {
        guard.Leave();
        HM_TRACE(Tools::TraceWarning, traceId, kName, "(" << consumer << ") consumer not removed, unknown id");
        return int(Failure);
      }
      listener = known->second;
      consumers.erase(known);
    }
    if (!VkTCL::IsReadable(listener)) {
      HM_TRACE(Tools::TraceError, traceId, kName, "(" << consumer << ") hold endpoint invalid -> consumer not removed!");
      return int(Failure);
    }
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << consumer << ") will remove consumer...");
    ReleaseListener(listener);
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << consumer << ") removed consumer");
    return int(Success);
  });
}

void SOnHoldFileManager::StopHoldFile(VkTCL::STclCall* consumer) { (void)DoStopHoldFile(consumer); }

int SOnHoldFileManager::DoSuspendHoldFile(VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::SuspendHoldFile";
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    SOnHoldEndpoint* listener = nullptr;
    {
      Internal::SHeld guard(lock);
      auto known = consumers.find(consumer);
      if (known == consumers.end()) {
        guard.Leave();
        HM_TRACE(Tools::TraceWarning, traceId, kName, "(" << consumer << ") consumer not removed, unknown id");
        return int(Failure);
      }
      listener = known->second;
    }
    if (!VkTCL::IsReadable(listener)) {
      HM_TRACE(Tools::TraceError, traceId, kName, "(" << consumer << ") hold endpoint invalid -> consumer not removed!");
      return int(Failure);
    }
    listener->Suspend();
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << consumer << ") suspended hold EP");
    return int(Success);
  });
}

void SOnHoldFileManager::SuspendHoldFile(VkTCL::STclCall* consumer) { (void)DoSuspendHoldFile(consumer); }

int SOnHoldFileManager::ResumeHoldFile(VkTCL::STclCall* previous, VkTCL::STclCall* consumer,
                                       const VkTCL::SMediaChannelInfo& remote, VkTCL::SMediaChannelInfo& local,
                                       bool delayedStart) {
  static const char* const kName = "SOnHoldFileMgr::ResumeHoldFile";
  if (!VkTCL::IsReadable(previous) || !VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    SOnHoldEndpoint* listener = nullptr;
    {
      Internal::SHeld guard(lock);
      auto known = consumers.find(previous);
      if (known == consumers.end()) {
        guard.Leave();
        HM_TRACE(Tools::TraceWarning, traceId, kName,
                 "(" << previous << "," << consumer << "," << remote << ") consumer not resumed, unknown id");
        return int(Failure);
      }
      listener = known->second;
      consumers.erase(known);
    }
    if (!VkTCL::IsReadable(listener)) {
      HM_TRACE(Tools::TraceError, traceId, kName,
               "(" << previous << "," << consumer << "," << remote << ") hold endpoint invalid -> consumer not resumed!");
      return int(Failure);
    }
    if (!listener->Reinitialize(remote, local, delayedStart)) {
      HM_TRACE(Tools::TraceError, traceId, kName,
               "(" << previous << "," << consumer << "," << remote << ") failed suspended hold EP!");
      // In no table any more: the listener goes, and with it its ports and its hold on the player.
      ReleaseListener(listener);
      return int(Failure);
    }
    {
      Tools::SWaitAndSignal guard(lock);
      consumers[consumer] = listener;
    }
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << previous << "," << consumer << "," << remote << ") resumed hold EP");
    return int(Success);
  });
}

bool SOnHoldFileManager::IsConToHoldFile(VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::IsConToHoldFile";
  if (!VkTCL::IsReadable(consumer)) return false;
  const bool found = FindConsumer(consumer) != nullptr;
  if (found) HM_TRACE(Tools::TraceInfo3, TraceIdOf(consumer), kName, "(" << consumer << ") is connected to hold file");
  return found;
}

}  // namespace OnHoldFileMgr
