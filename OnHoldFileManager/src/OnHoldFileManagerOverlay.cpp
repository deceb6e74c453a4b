// Announcements over a consumer's hold music, and the queue that finishes them off the media threads.
#include "OnHoldFileManager/OnHoldFileManager.h"

#include "HoldMusicInternal.h"
#include "OnHoldFileManager/MSCallbackEvtQueue.h"
#include "OnHoldFileManager/OnHoldEndpoint.h"
#include "OnHoldFileManager/PlayFileEndpointWithRefCnt.h"

#include "media/rtp/RtpEndpoint.h"

#include "VkTCL/Common.h"
#include "velklib/Ref.h"

namespace OnHoldFileMgr {

using Internal::Guarded;
using Internal::N;

// Runs an announcement operation on the consumer's listener: 1 without a trace for a consumer that is
// not on hold, 1 with "hold endpoint invalid -> <what>" for a listener that is gone.
template <class Body>
int SOnHoldFileManager::WithListener(VkTCL::STclCall* consumer, const char* name, const char* what, Body&& body) {
  if (!VkTCL::IsReadable(consumer)) return int(Failure);
  const unsigned long traceId = consumer->GetConnectionId();
  return Guarded(traceModule, this, traceId, name, int(Failure), [&] {
    bool found = false;
    SOnHoldEndpoint* listener = LookUpConsumer(consumer, false, found);
    // Held until the body has returned. The body runs without the manager's lock, so a
    // StopHoldFile on another thread can take the consumer off hold meanwhile, but cannot delete
    // the listener under it.
    auto hold = Tools::SRef<SOnHoldEndpoint>::Adopt(listener, VK_HERE);
    if (!found) return int(Failure);
    if (!VkTCL::IsReadable(listener)) {
      HM_TRACE(Tools::TraceError, traceId, name, "(" << consumer << ") hold endpoint invalid -> " << what);
      return int(Failure);
    }
    return body(*listener, traceId);
  });
}

// Plays an announcement over the consumer's music, which can be lowered meanwhile. The overlay's
// channel is created before the level is touched, so a failure there leaves the music as loud as
// it was. The way back to the normal level starts in OnProcessEvent with the restore timer.
int SOnHoldFileManager::AddOverlaySrc(const std::wstring& file, int startOffset, int repetitions, int pause,
                                      int afterPlayDelay, VkTCL::STclCall* consumer, int masterLevel, int overlayLevel) {
  static const char* const kName = "SOnHoldFileMgr::AddOverlaySrc";
  return WithListener(consumer, kName, "overlay not added!", [&](SOnHoldEndpoint& held, unsigned long traceId) {
    SOnHoldEndpoint* listener = &held;
    if (!VkTCL::IsReadable(listener->GetPlayFileEndpoint())) {
      HM_TRACE(Tools::TraceError, traceId, kName, "(" << consumer << ") play file EP of hold endpoint invalid!");
      return int(Failure);
    }
    if (!VkTCL::IsReadable(listener->GetRtpEndpoint())) {
      HM_TRACE(Tools::TraceError, traceId, kName, "(" << consumer << ") RTP EP of hold endpoint invalid!");
      return int(Failure);
    }
    auto* overlay = new SPlayFileEndpointWithRefCnt(file, PlayerFormat(), kPlayerCacheSize, traceId);
    // Offset and pause are scaled by 1000: a pause of 3 is passed as 3000. On failure nothing has
    // counted or attached the overlay yet, so it is deleted directly.
    if (!overlay->CreateChannel(repetitions, pause * 1000, startOffset * 1000, 1)) {
      delete overlay;
      HM_TRACE(Tools::TraceError, traceId, kName,
               "(" << N(file) << ") add overlay hold file -> err= " << ResultCodeName(Failure));
      return int(Failure);
    }
    // With a normal level of 80, a masterLevel of 80 changes nothing here, while 30 is set at once
    // and remembered as the lowered level.
    if (masterLevel != listener->normalMasterLevel) {
      HM_TRACE(Tools::TraceInfo3, traceId, kName,
               "() change master volume from " << listener->normalMasterLevel << " to " << masterLevel);
      listener->SetMasterVolume(masterLevel);
      listener->loweredMasterLevel = masterLevel;
    }
    // The 2 is added before scaling: an afterPlayDelay of 5 gives 7000, and 0 still gives 2000.
    // The value is stored before the overlay starts, so it is in place when the announcement ends.
    listener->restoreDelay = (afterPlayDelay + 2) * 1000;
    overlay->name = file;
    // Held here until it runs: the listener takes its own reference when it attaches it, and a refused
    // (or meanwhile removed) announcement goes with this one.
    Tools::SRef<SPlayFileEndpointWithRefCnt> overlayRef(overlay, VK_HERE);
    listener->AddOverlayEndpoint(overlay);
    overlay->playbackLevel = overlayLevel;
    overlay->SetPlaybackLevel(overlayLevel);
    overlay->StartChannel(Media::SMediaEndpoint::DirReceiver);
    overlay->Activate();
    overlayRef.Reset(VK_HERE);
    HM_TRACE(Tools::TraceInfo3, traceId, kName,
             "(" << N(file) << ", " << masterLevel << ", " << overlayLevel << ") added as overlay hold file");
    return int(Success);
  });
}

// Success means that the listener was valid; it does not tell whether an announcement was
// attached.
int SOnHoldFileManager::RemoveOverlaySrc(VkTCL::STclCall* consumer) {
  static const char* const kName = "SOnHoldFileMgr::RemoveOverlaySrc";
  return WithListener(consumer, kName, "notifier NOT removed!", [&](SOnHoldEndpoint& listener, unsigned long traceId) {
    // The music stays at the lowered level: whoever removes the announcement plays on at once.
    listener.StopRestoreTimer();
    listener.RemoveOverlayEndpoint(false);
    HM_TRACE(Tools::TraceInfo3, traceId, kName, "(" << consumer << ") removed overlay");
    return int(Success);
  });
}

// The notifier is kept by the listener, so the consumer must be on hold first, and a new listener
// made after StopHoldFile needs it set again.
int SOnHoldFileManager::SetOvlayFinNotif(VkTCL::STclCall* consumer, const Tools::SNotifier& notifier) {
  static const char* const kName = "SOnHoldFileMgr::SetOvlayFinNotif";
  return WithListener(consumer, kName, "notifier NOT set!", [&](SOnHoldEndpoint& listener, unsigned long) {
    listener.SetOverlayFinishedNotifier(notifier);
    return int(Success);
  });
}

// The item's constructor counts the listener, so deleting the item when there is no queue also
// drops that reference.
bool SOnHoldFileManager::QueueMSCallback(SOnHoldEndpoint* listener) {
  auto* item = new SMSCallbackItem(listener);
  // Read once, so that the check and the call below use the same pointer.
  SMSCallbackEvtQueue* queue = callbackQueue;
  if (!VkTCL::IsReadable(queue)) {
    delete item;
    return false;
  }
  return queue->QueueEvent(item);
}

// ---- the callback queue ---------------------------------------------------------------------------

SOnHoldFileManager::SMSCallbackItem::SMSCallbackItem(SOnHoldEndpoint* l) : Tools::SEvent(0, "MSCallbackEvent") {
  // The reference lets the listener outlast its table entry while the event waits. An unreadable
  // listener is not stored, and OnProcessEvent then skips the item.
  if (VkTCL::IsReadable(l)) {
    listener = l;
    listener->IncRef(__FILE__, __LINE__);
  }
}

SOnHoldFileManager::SMSCallbackItem::~SMSCallbackItem() {
  if (listener) listener->DecRef(__FILE__, __LINE__);
}

// ModeThreadPool moves the clean-up to a pool thread, away from the thread that queued it.
SOnHoldFileManager::SMSCallbackEvtQueue::SMSCallbackEvtQueue(unsigned module)
    : Tools::SEventQueue(1, ModeThreadPool, 0), traceModule(module) {
  HM_TRACE(Tools::TraceInfo3, 0, "SOnHoldEP::SMSCbackEvtQueue::ctor", "()");
}

// The item's reference keeps the listener valid throughout, even if its consumer has been stopped
// meanwhile. The announcement is detached first; only then does the timer start that brings the
// music back up.
void SOnHoldFileManager::SMSCallbackEvtQueue::OnProcessEvent(Tools::SEvent* event) {
  auto* item = dynamic_cast<SMSCallbackItem*>(event);
  if (!item || !item->GetListener()) return;
  SOnHoldEndpoint* listener = item->GetListener();
  VK_TRACE(Tools::TraceInfo3, traceModule, listener, listener->GetTraceContext(), "SOnHldEPMgr::SMSCbEvtQ::OnPEvt",
           "() cleanup after MS callback");
  listener->RemoveOverlayEndpoint(true);
  listener->StartRestoreTimer();
}

}  // namespace OnHoldFileMgr
