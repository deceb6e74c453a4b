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
// Calls into the consumer, so the pointer must have passed IsReadable first.
unsigned long TraceIdOf(VkTCL::STclCall* consumer) { return consumer->GetConnectionId(); }
// Pads to eight hex digits and never cuts: null reads 0x00000000, and a longer address keeps all
// its digits.
std::string Address(const void* p) { return FormatString(4, "0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(p)); }
}  // namespace

// The result is a reference the caller must give back: the table's own when erase is set,
// otherwise an extra one. An entry may hold a null listener, so presence is reported through
// found; a null result alone does not mean that the consumer is unknown.
SOnHoldFileManager::SOnHoldEndpoint* SOnHoldFileManager::LookUpConsumer(VkTCL::STclCall* consumer, bool erase,
                                                                        bool& found) {
  Tools::SWaitAndSignal guard(lock);
  auto it = consumers.find(consumer);
  found = it != consumers.end();
  if (!found) return nullptr;
  SOnHoldEndpoint* listener = it->second;
  // The extra reference is counted before the lock is released; otherwise a concurrent
  // DoStopHoldFile could drop the last one between the lookup and the IncRef.
  if (erase)
    consumers.erase(it);  // the table's reference passes to the caller
  else if (listener)
    listener->IncRef(__FILE__, __LINE__);
  return listener;
}

// Adds traces to LookUpConsumer and folds an unknown consumer and a null entry into one null
// result. A non-null result carries a reference that the caller must drop, with or without erase.
SOnHoldFileManager::SOnHoldEndpoint* SOnHoldFileManager::HeldListener(VkTCL::STclCall* consumer, bool erase,
                                                                      unsigned long traceId, const char* name) {
  bool found = false;
  SOnHoldEndpoint* listener = LookUpConsumer(consumer, erase, found);
  if (!found) {
    HM_TRACE(Tools::TraceWarning, traceId, name, "(" << consumer << ") consumer not removed, unknown id");
    return nullptr;
  }
  if (!VkTCL::IsReadable(listener))
    HM_TRACE(Tools::TraceError, traceId, name, "(" << consumer << ") hold endpoint invalid -> consumer not removed!");
  return listener;
}

// Uses up the caller's reference, so the pointer must not be touched afterwards. The consumer's
// entry has to be out of the table by then, because the reference dropped here is the one the
// table held.
void SOnHoldFileManager::ReleaseListener(SOnHoldEndpoint* listener) {
  listener->StopRestoreTimer();
  listener->RemoveOverlayEndpoint(false);
  // A clean-up still queued keeps the listener a little longer; the stream and its ports end now.
  listener->ReleaseRtpSide();
  listener->RemovePlayFileEP();
  listener->DecRef(__FILE__, __LINE__);
}

// Works in three steps: find the player under the lock, build the listener without it, then take
// the lock again to enter the listener in the table. A consumer already on hold keeps its listener
// and media channel; for it remote and delayedStart have no effect and only the file changes.
int SOnHoldFileManager::PlayHoldFile(int id, VkTCL::STclCall* consumer, const VkTCL::SMediaChannelInfo& remote,
                                     VkTCL::SMediaChannelInfo& local, bool delayedStart) {
  static const char* const kName = "SOnHoldFileMgr::PlayHoldFile";
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    const int resolved = ResolveId(id);
    SPlayFileEndpointWithRefCnt* player = nullptr;
    Tools::SRef<SPlayFileEndpointWithRefCnt> heldPlayer;
    {
      Tools::SLockGuard guard(lock);
      auto file = holdFiles.find(resolved);
      if (file == holdFiles.end()) {
        player = nullptr;
      } else {
        player = file->second;
        // Kept while the listener is built outside the lock, so that a removal cannot delete it.
        heldPlayer = Tools::SRef<SPlayFileEndpointWithRefCnt>(player, VK_HERE);
        auto known = consumers.find(consumer);
        if (known != consumers.end()) {
          local = known->second->GetOwnMediaChannel();
          heldPlayer.Reset(VK_HERE);  // the table still holds it
          player = nullptr;
          // ChgHoldFile takes this lock itself and switches players outside it, so the lock has to
          // be free before the call.
          guard.Unlock();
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
    const bool built = listener->Initialize(player, remote, local, delayedStart);
    // After Initialize the listener has its own hold on the player, so the temporary one can go. A
    // leftover reference would upset the count that ChgHoldFile compares with 2.
    heldPlayer.Reset(VK_HERE);
    if (!built) {
      // Nobody else knows the listener yet: releasing it here returns its ports and its player.
      delete listener;
      HM_TRACE(Tools::TraceError, traceId, kName, "(" << id << "," << consumer << "," << remote << ") FAILED to add to hold file");
      return int(Failure);
    }
    // This reference belongs to the table entry made below. It is counted only after Initialize
    // has succeeded, which is why the failure branch can delete the listener outright.
    listener->IncRef(__FILE__, __LINE__);
    // The first listener starts a shared player.
    StartPlayer(player);
    {
      Tools::SWaitAndSignal guard(lock);
      // Entered last: other calls can find the listener from here on, and by then it is
      // initialized.
      consumers[consumer] = listener;
    }
    HM_TRACE(Tools::TraceInfo3, traceId, kName,
             "(" << id << "," << consumer << "," << remote << ") added consumer to hold file " << resolved << ", own media "
                 << local);
    return int(Success);
  });
}

// Swaps the player under an existing listener, whose table entry stays as it is. Both the file and
// the consumer must be known, otherwise nothing changes.
int SOnHoldFileManager::ChgHoldFile(int id, VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::ChgHoldFile";
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    const int resolved = ResolveId(id);
    SPlayFileEndpointWithRefCnt* newPlayer = nullptr;
    SOnHoldEndpoint* listener = nullptr;
    {
      Tools::SLockGuard guard(lock);
      auto file = holdFiles.find(resolved);
      if (file == holdFiles.end()) {
        guard.Unlock();
        HM_TRACE(Tools::TraceWarning, traceId, kName, "(" << id << "," << consumer << ") cannot find new hold file id!");
        return int(Failure);
      }
      newPlayer = file->second;
      auto known = consumers.find(consumer);
      if (known == consumers.end()) {
        guard.Unlock();
        HM_TRACE(Tools::TraceWarning, traceId, kName, "(" << id << "," << consumer << ") cannot find consumer!");
        return int(Failure);
      }
      listener = known->second;
      // Both are used outside the lock.
      if (newPlayer) newPlayer->IncRef(__FILE__, __LINE__);
      if (listener) listener->IncRef(__FILE__, __LINE__);
    }
    // Adopt takes over the references counted under the lock without adding more, so each return
    // below gives them back.
    auto holdPlayer = Tools::SRef<SPlayFileEndpointWithRefCnt>::Adopt(newPlayer, VK_HERE);
    auto holdListener = Tools::SRef<SOnHoldEndpoint>::Adopt(listener, VK_HERE);
    if (!VkTCL::IsReadable(newPlayer) || !VkTCL::IsReadable(listener)) {
      HM_TRACE(Tools::TraceWarning, traceId, kName,
               "(" << id << "," << consumer << ") prevent null-pointer access!"
                   << " pMusicOnHoldPlayEp=" << Address(newPlayer) << " pHoldEndpoint=" << Address(listener));
      return int(Failure);
    }
    SPlayFileEndpointWithRefCnt* oldPlayer = listener->GetPlayFileEndpoint();
    // If the file has left the table, the listener's reference may be the last one. This extra one
    // keeps the old player valid for the count and the stop below.
    if (oldPlayer) oldPlayer->IncRef(__FILE__, __LINE__);
    auto holdOld = Tools::SRef<SPlayFileEndpointWithRefCnt>::Adopt(oldPlayer, VK_HERE);
    listener->ChangePlayFileEndpoint(newPlayer);
    // Only the file table and this operation hold it: nobody listens any more.
    if (oldPlayer && oldPlayer != newPlayer && oldPlayer->GetRefCount() == 2) {
      StopPlayer(oldPlayer);
      HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << id << "," << consumer << ") Stopping old hold file");
    }
    // Other legs may be listening to the new player already, so it is started only when idle.
    if (!newPlayer->IsActive()) {
      StartPlayer(newPlayer);
      HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << id << "," << consumer << ") Starting new hold file");
    }
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << id << "," << consumer << ") Successfully changed hold file for consumer");
    return int(Success);
  });
}

// The entry leaves the table under the lock before the listener is torn down. Of two simultaneous
// stops for one consumer, just one gets the listener and the other returns Failure.
int SOnHoldFileManager::DoStopHoldFile(VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::StopHoldFile";
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    SOnHoldEndpoint* listener = HeldListener(consumer, true, traceId, kName);
    if (!listener) return int(Failure);
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << consumer << ") will remove consumer...");
    ReleaseListener(listener);
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << consumer << ") removed consumer");
    return int(Success);
  });
}

void SOnHoldFileManager::StopHoldFile(VkTCL::STclCall* consumer) { (void)DoStopHoldFile(consumer); }

// The entry stays in the table, so ResumeHoldFile can find the listener later with this consumer
// as previous.
int SOnHoldFileManager::DoSuspendHoldFile(VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::SuspendHoldFile";
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    SOnHoldEndpoint* listener = HeldListener(consumer, false, traceId, kName);
    auto hold = Tools::SRef<SOnHoldEndpoint>::Adopt(listener, VK_HERE);
    if (!listener) return int(Failure);
    listener->Suspend();
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << consumer << ") suspended hold EP");
    return int(Success);
  });
}

void SOnHoldFileManager::SuspendHoldFile(VkTCL::STclCall* consumer) { (void)DoSuspendHoldFile(consumer); }

// Moves the listener from previous to consumer together with the table's own reference, so success
// needs no IncRef or DecRef. While Reinitialize runs, the listener is out of the table. If that
// fails, previous is no longer on hold either, and a new PlayHoldFile is needed.
int SOnHoldFileManager::ResumeHoldFile(VkTCL::STclCall* previous, VkTCL::STclCall* consumer,
                                       const VkTCL::SMediaChannelInfo& remote, VkTCL::SMediaChannelInfo& local,
                                       bool delayedStart) {
  static const char* const kName = "SOnHoldFileMgr::ResumeHoldFile";
  if (!VkTCL::IsReadable(previous) || !VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = TraceIdOf(consumer);
  return Guarded(traceModule, this, traceId, kName, int(Failure), [&] {
    bool found = false;
    SOnHoldEndpoint* listener = LookUpConsumer(previous, true, found);
    if (!found) {
      HM_TRACE(Tools::TraceWarning, traceId, kName,
               "(" << previous << "," << consumer << "," << remote << ") consumer not resumed, unknown id");
      return int(Failure);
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

// Answers from the table alone, so a suspended leg also counts as connected, and so does an entry
// whose listener is null.
bool SOnHoldFileManager::IsConToHoldFile(VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::IsConToHoldFile";
  if (!VkTCL::IsReadable(consumer)) return false;
  bool found = false;
  auto hold = Tools::SRef<SOnHoldEndpoint>::Adopt(LookUpConsumer(consumer, false, found), VK_HERE);
  if (found) HM_TRACE(Tools::TraceInfo3, TraceIdOf(consumer), kName, "(" << consumer << ") is connected to hold file");
  return found;
}

}  // namespace OnHoldFileMgr
