// The listener's announcement: attached over the music, taken away at its end (deferred through the
// manager's callback queue) or on request, and the master-volume restore that follows its end.
#include "OnHoldFileManager/OnHoldEndpoint.h"

#include "HoldMusicInternal.h"
#include "OnHoldFileManager/PlayFileEndpointWithRefCnt.h"

#include "media/engine/MediaConference.h"
#include "media/rtp/RtpEndpoint.h"

#include "VkTCL/Common.h"

#include <cinttypes>

namespace OnHoldFileMgr {

using Listener = SOnHoldFileManager::SOnHoldEndpoint;

bool Listener::SetMasterVolume(int level) {
  // Under the lock: the endpoint and the player are taken away under it.
  Tools::SWaitAndSignal guard(lock);
  return VkTCL::IsReadable(rtpEndpoint) && VkTCL::IsReadable(player) && rtpEndpoint->SetInputVolume(level, player);
}

void Listener::SetOverlayFinishedNotifier(const Tools::SNotifier& notifier) {
  Tools::SWaitAndSignal guard(lock);
  overlayFinished = notifier;
}

void Listener::DetachOverlayLocked() {
  SPlayFileEndpointWithRefCnt* gone = overlay;
  overlay = nullptr;
  gone->DecRef(__FILE__, __LINE__);
  DecRef(__FILE__, __LINE__);
}

bool Listener::AddOverlayEndpoint(SPlayFileEndpointWithRefCnt* newOverlay) {
  // The references dropped here may be the last ones of the listener itself: it stays until the end.
  Tools::SRef<Listener> self(this, VK_HERE);
  bool attached = false;
  {
    Tools::SWaitAndSignal guard(lock);
    if (VkTCL::IsReadable(newOverlay) && VkTCL::IsReadable(conference)) {
      // A new announcement during the delay keeps the music at its current level.
      if (restorePending) {
        restoreTimer.Stop(false);
        restorePending = false;
        DecRef(__FILE__, __LINE__);
      }
      if (overlay) {
        // Replaced without notifying: its owner placed the new one.
        overlay->Deactivate();
        overlay->StopChannel(Media::SMediaEndpoint::DirReceiver);
        conference->RemoveEndpoint(overlay);
        DetachOverlayLocked();
      }
      overlay = newOverlay;
      overlay->IncRef(__FILE__, __LINE__);
      conference->AddEndpoint(overlay, true);
      IncRef(__FILE__, __LINE__);
      overlay->AddPlaybackFilter(Tools::SNotifier(new OnAdditionalPlayFileDone_SNotifier(this)), false);
      attached = true;
    }
  }
  self.Reset(VK_HERE);
  return attached;
}

bool Listener::RemoveOverlayEndpoint(bool played) {
  Tools::SRef<Listener> self(this, VK_HERE);
  Tools::SNotifier notifier;
  {
    Tools::SWaitAndSignal guard(lock);
    if (VkTCL::IsReadable(overlay)) {
      overlay->Deactivate();
      overlay->StopChannel(Media::SMediaEndpoint::DirReceiver);
      if (conference && conference->RemoveEndpoint(overlay)) DetachOverlayLocked();
    }
    // Called once per registration: its owner balances what it took when it registered.
    notifier = overlayFinished;
    overlayFinished = Tools::SNotifier();
  }
  if (notifier) notifier.Notify(int(traceContext), played ? 1 : 0);
  self.Reset(VK_HERE);
  return true;
}

void Listener::OnAdditionalPlayFileDone(int, int) {
  // A media thread, which must not change conferences: the clean-up is queued.
  SPlayFileEndpointWithRefCnt* ended = overlay;
  Trace(Tools::TraceInfo3, "SOnHoldEP::OnAddPlayFileDone",
        "(file played) addEP= " + FormatString(4, "0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(ended)));
  if (manager) manager->QueueMSCallback(this);
}

void Listener::StartRestoreTimer() {
  StopRestoreTimer();
  Tools::SWaitAndSignal guard(lock);
  IncRef(__FILE__, __LINE__);
  restorePending = true;
  rampLevel = -1;
  restoreTimer = Tools::STimeInterval(restoreDelay);
}

void Listener::StopRestoreTimer() {
  bool held = false;
  {
    Tools::SWaitAndSignal guard(lock);
    restoreTimer.Stop(false);
    held = restorePending;
    restorePending = false;
  }
  if (held) DecRef(__FILE__, __LINE__);
}

bool Listener::IsRestorePending() {
  Tools::SWaitAndSignal guard(lock);
  return restorePending;
}

int Listener::GetRampLevel() {
  Tools::SWaitAndSignal guard(lock);
  return lastRampLevel;
}

// Each step of the ramp is one expiry of the restore timer, 100 ms apart, so no thread sleeps through
// the ramp; the timer's reference on the listener lasts until the last step.
void Listener::RestoreMasterVolume(int, int) {
  static const char* const kName = "SOnHoldEndpoint::RestoreMasterVolume";
  bool finished = false;
  {
    Tools::SWaitAndSignal guard(lock);
    if (!restorePending) return;  // stopped while this expiry was on its way
    if (rampLevel < 0) {
      // An announcement whose removal from the conference failed is released now.
      if (VkTCL::IsReadable(overlay)) DetachOverlayLocked();
      if (!VkTCL::IsReadable(player)) {
        finished = true;
      } else {
        Trace(Tools::TraceInfo3, kName,
              "() restore master volume for EP " + FormatString(4, "0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(player)));
        rampLevel = loweredMasterLevel;
      }
    }
    if (!finished) {
      // Compared as unsigned numbers, as the levels were always meant to be: a negative lowered level
      // goes straight to the normal one.
      if (unsigned(rampLevel) < unsigned(normalMasterLevel)) {
        SetMasterVolume(rampLevel);
        lastRampLevel = rampLevel;
        rampLevel += kRampStep;
        restoreTimer = Tools::STimeInterval(kRampStepMs);
      } else {
        SetMasterVolume(normalMasterLevel);
        lastRampLevel = normalMasterLevel;
        finished = true;
      }
    }
    if (finished) restorePending = false;
  }
  if (finished) DecRef(__FILE__, __LINE__);
}

}  // namespace OnHoldFileMgr
