// The voice call as a leg: creation, the start with the caller's first media offer, the alerting phase
// with its send-connect timer, the end of the routing script, the data sink and the shared helpers of
// the actions.
#include "Voicemail/VoiceCall.h"

#include "Voicemail/VoiceCallEndpt.h"
#include "Voicemail/VoicemailTrace.h"
#include "Voicemail/VoxCall.h"
#include "RemoteAddress.h"
#include "VoiceCallTrace.h"

#include "VkTCL/Device.h"
#include "cds/Base.h"
#include "config/CDSManager.h"

#include "velklib/Ref.h"
#include "velklib/String.h"

#include <mutex>
#include <ostream>
#include <sstream>

namespace Voicemail {

namespace {

// Guards the process-wide finder between SetFileFinder, which replaces it, and FindFile, which
// copies it.
std::mutex g_finderLock;
SFileFinder& Finder() {
  // A function-local static is constructed on first use, so a finder can be installed during
  // static initialisation of another unit, whatever the order of the units.
  static SFileFinder finder;
  return finder;
}

std::string CallTypeText(int type) {
  std::ostringstream text;
  VkTCL::WriteCallType(text, type);
  return text.str();
}

}  // namespace

// Replaces the finder for later searches; a search already running keeps the copy it took.
// Installing an empty function makes FindFile return false until another one is set.
void SetFileFinder(SFileFinder finder) {
  std::lock_guard<std::mutex> guard(g_finderLock);
  Finder() = std::move(finder);
}

bool FindFile(const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>& categories,
              std::wstring& path) {
  // The finder runs on a copy taken under the lock, outside the lock itself: a slow search does
  // not block other callers, and a finder that calls SetFileFinder does not deadlock on this
  // non-recursive mutex.
  SFileFinder finder;
  {
    std::lock_guard<std::mutex> guard(g_finderLock);
    finder = Finder();
  }
  // Without an installed finder the answer is false and `path` stays as the caller passed it.
  return finder && finder(pattern, scope, userId, categories, path);
}

const char* VoiceCallActionName(int action) {
  switch (action) {
    case NoAction: return "NoAction";
    case PlayMessage: return "PlayMessage";
    case PlayMessageForDTMF: return "PlayMessage for DTMF";
    case PlayDefaultAlertTone: return "Play default 'Alert' tone";
    case PlayUserAlertTone: return "Play user defined 'Alert' tone";
    case RecordMessage: return "RecordMessage";
    default: return "<unknown voice call action>";
  }
}

std::ostream& WriteVoiceCallAction(std::ostream& out, int action) { return out << VoiceCallActionName(action); }

// ---- construction ---------------------------------------------------------------------------------

SVoiceCall::SVoiceCall(VkTCL::SDevice* device, SVoiceCallEndpt* owner, unsigned long traceId)
    : VkTCL::SBaseCall(device, 0, 0), endpoint(owner), traceModule(TraceModule()) {
  SetConnectionId(traceId);
  // The notifier is bound once here; AnswerWithAlerting later arms the timer merely by assigning a
  // duration.
  sendConnectTimer.SetNotifier(Tools::SNotifier(new OnSendConnectTimeout_SNotifier(this)));
  VC_TRACE(Tools::TraceInfo3, "SVoiceCall::SVoiceCall", "()");
}

SVoiceCall::~SVoiceCall() {
  // The timer is stopped before the box is given up, because its handler works on this call and
  // may release the box too.
  sendConnectTimer.Stop(true);
  if (voxBox) {
    // The box may outlive the call (a queued event holds it): it must not call back into it.
    voxBox->SetDTMFNotifier(Tools::SNotifier());
    voxBox->DecRef(__FILE__, __LINE__);
    voxBox = nullptr;
  }
  VC_TRACE(Tools::TraceInfo3, "SVoiceCall::~SVoiceCall", "()");
}

// ---- helpers ----------------------------------------------------------------------------------------

SVoiceCall::SCallGuard::SCallGuard(SVoiceCall& call) {
  // A call that has no shared mutex yet leaves the guard empty and runs unlocked. StartCall
  // fetches the mutex with GetRefMutex for the box, so once a box exists this guard and the box's
  // own operations serialise on the same recursive lock.
  if (call.PeekRefMutex()) guard.emplace(call, __FILE__, __LINE__);
}

// Falls back to a default-constructed channel while no offer is stored, as after a T.38 start, so
// callers need no empty check of their own.
VkTCL::SMediaChannelInfo SVoiceCall::FirstLocalChannel() {
  Tools::SWaitAndSignal guard(lock);
  return localChannels.Empty() ? VkTCL::SMediaChannelInfo() : localChannels.Front();
}

// Takes the pointer out under `lock`, so of two callers only one finds the box and drops its
// reference; a repeated call does nothing. The box is then used with `lock` free, because its
// operations take the call's mutex, and elsewhere here that mutex is taken before `lock`.
void SVoiceCall::ReleaseBox() {
  VoxBox* box = nullptr;
  {
    Tools::SWaitAndSignal guard(lock);
    box = voxBox;
    voxBox = nullptr;
  }
  if (box) {
    // The notifier goes before the reference, since queued events may keep the box alive and a
    // digit arriving then must not reach this call.
    box->SetDTMFNotifier(Tools::SNotifier());
    box->DecRef(__FILE__, __LINE__);
  }
}

// True without a box, and also when Stop reports anything but Ok, for example NothingToStop (5):
// then there is no end to wait for. Only after Ok does the result depend on actionDone, which the
// start and resume functions reset for each action.
bool SVoiceCall::StopRunningAction() {
  VoxBox* box = voxBox;
  if (!box) return true;
  if (box->Stop(false) != VoxBox::Ok) return true;
  // The stopped action's notifier normally ran inside Stop; the bound covers one that does not come.
  return actionDone.Wait(Tools::STimeInterval(kStopWaitMs));
}

// Starts a play and records it as the current action. The action selects the notifier and so the
// handler of the play's end; both alert tones share the default branch. On failure the box's
// result goes back and the current and pending actions stay as they were.
int SVoiceCall::StartPlay(int action, const std::wstring& file, int skip, int repetitions, int pause) {
  if (!voxBox) return VoxBox::Failed;
  Tools::SNotifier notifier;
  switch (action) {
    case PlayMessage: notifier = Tools::SNotifier(new OnPlayMessageFinished_SNotifier(this)); break;
    case PlayMessageForDTMF: notifier = Tools::SNotifier(new OnPlayMessageForDTMFFinished_SNotifier(this)); break;
    default: notifier = Tools::SNotifier(new OnAlertingFinished_SNotifier(this)); break;
  }
  // Under the call's mutex the play's end cannot be delivered before the bookkeeping of its start.
  SCallGuard callGuard(*this);
  // A repetition count of -1 reaches the box as -2; other counts, such as 0 or 3, pass unchanged.
  const int result = voxBox->StartPlaying(file, skip, repetitions == -1 ? -2 : repetitions, pause, notifier);
  if (result != VoxBox::Ok) return result;
  // Reset only once the play has started, and still under the call's mutex: if the end could be
  // signalled first, this would wipe the signal out and StopRunningAction would wait its full
  // bound.
  actionDone.Reset();
  {
    Tools::SWaitAndSignal guard(lock);
    currentAction = action;
    pendingAction = NoAction;
  }
  IncRef(__FILE__, __LINE__);  // the running action's; dropped by its notifier
  return VoxBox::Ok;
}

// Works like StartPlay, with the time limits held in the call, but keeps the call alive through
// the flagged recording reference, because a recording can be resumed and must not count twice.
int SVoiceCall::StartRecord() {
  if (!voxBox) return VoxBox::Failed;
  SCallGuard callGuard(*this);
  const int result = voxBox->StartRecording(Tools::STimeInterval(recordTimeoutMs), Tools::STimeInterval(recordSilenceMs),
                                            Tools::SNotifier(new OnRecordMessageFinished_SNotifier(this)));
  if (result != VoxBox::Ok) return result;
  actionDone.Reset();
  {
    Tools::SWaitAndSignal guard(lock);
    currentAction = RecordMessage;
    pendingAction = NoAction;
  }
  HoldRecordingReference();
  return VoxBox::Ok;
}

// Continues the box's recording in append mode. No notifier is passed, so the box goes on with the
// one StartRecord gave it.
int SVoiceCall::ResumeRecord() {
  if (!voxBox) return VoxBox::Failed;
  SCallGuard callGuard(*this);
  const int result = voxBox->ResumeRecording(true);
  if (result != VoxBox::Ok) return result;
  actionDone.Reset();
  {
    Tools::SWaitAndSignal guard(lock);
    currentAction = RecordMessage;
    pendingAction = NoAction;
  }
  HoldRecordingReference();
  return VoxBox::Ok;
}

// Takes at most one reference however often it is called: StartRecord sets the flag and adds one,
// and a later ResumeRecord finds the flag set and adds none. A single DropRecordingReference
// therefore balances both.
void SVoiceCall::HoldRecordingReference() {
  {
    Tools::SWaitAndSignal guard(lock);
    if (recordingReference) return;
    recordingReference = true;
  }
  IncRef(__FILE__, __LINE__);
}

void SVoiceCall::DropRecordingReference() {
  {
    Tools::SWaitAndSignal guard(lock);
    if (!recordingReference) return;
    recordingReference = false;
  }
  // This may be the last reference and delete the call together with `lock`, so it runs after the
  // guard's block has ended and nothing touches the call afterwards.
  DecRef(__FILE__, __LINE__);
}

// Gives the box the caller's address if StartCall could not. It does not set remoteMediaSet
// itself, so until that flag is set each call applies the channel again.
bool SVoiceCall::ApplyWhenNeeded(const VkTCL::SMediaChannelInfo& channel) {
  if (IsRemoteMediaSet()) return true;
  return voxBox && voxBox->SetRemoteMediaChInfo(channel) == VoxBox::Ok;
}

// ---- starting the leg -------------------------------------------------------------------------------

int SVoiceCall::StartCall(int, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* list) {
  // Prepares the leg without answering it: box, own address, sockets, remote address, then the
  // local offer. Exactly one caller channel is accepted; an empty list is refused like one with
  // two entries.
  static const char* const kName = "SVoiceMailCall::StartCall";
  if (!endpoint || !device) return VkTCL::TclInvalidArg;
  if (!list || list->Size() != 1) {
    VC_TRACE(Tools::TraceError, kName, "() media channel info list contains more then ONE entry -> abort call!");
    return VkTCL::TclInvalidArg;
  }
  const VkTCL::SMediaChannelInfo caller = list->Front();
  int entityType = 0, entity = 0;
  if (device->GetUser(entityType, entity) != 0) return VkTCL::TclFailed;
  userId = entity;

  VoxCall* factory = endpoint->GetVoxCall();
  if (!factory) return VkTCL::TclFailed;
  // GetRefMutex hands over a reference, which is adopted here and given back as soon as the box
  // has been created.
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(GetRefMutex(__FILE__, __LINE__), VK_HERE);
  VoxBox* box = factory->CreateVoxBox(mutex.Get(), connection);
  mutex.Reset(VK_HERE);
  if (!box) return VkTCL::TclFailed;
  {
    // From here the call owns the box's first reference, so the failure exits below go through
    // ReleaseBox.
    Tools::SWaitAndSignal guard(lock);
    voxBox = box;
  }

  std::wstring userName;
  if (CDS::SCDSManager* config = CDS::GetCDSManager()) {
    try {
      SConfigStore::STarvoServer::CMUserEntry user = config->GetUsrID(userId, false);
      // The null check comes before the read, and lower-casing makes the comparison ignore case. A
      // failed lookup is only traced and the call goes on with skipAlerting unchanged.
      if (!user.get_IsShortNameNull() && Tools::ToLowerW(user.get_ShortName()) == L"memu") skipAlerting = true;
    } catch (const SConfigStore::CMException& e) {
      VC_TRACE(Tools::TraceInfo3, kName, "() " << e.get_Message());
    }
  }
  VC_TRACE(Tools::TraceInfo, kName,
           "(" << caller << "," << CallTypeText(type) << ") userID: " << std::dec << userId << ", skip alerting=" << (skipAlerting ? "YES" : "no"));

  VkTCL::SAddressParams own;
  GetCalledAddress(own);
  // The called address's own name wins and the user's configured name is the fallback. "Sales"
  // becomes "(call routing) Sales"; if both are empty, the prefix stands alone.
  std::wstring name = own.GetName();
  if (name.empty()) {
    if (CDS::SCDSManager* config = CDS::GetCDSManager()) {
      try {
        name = config->GetUsrNameByID(userId, false);
      } catch (const SConfigStore::CMException& e) {
        VC_TRACE(Tools::TraceInfo3, kName, "() " << e.get_Message());
      }
    }
  }
  own.SetName(L"(call routing) " + name);
  SetOwnAddress(&own);

  // A T.38 caller is accepted with the box kept but no sockets, no local offer and no digit
  // notifier.
  if (caller.codec == VkTCL::CodecTypes::T38) return VkTCL::TclOk;
  if (box->CreateRTPEPAndSockets(caller) != VoxBox::Ok) {
    VC_TRACE(Tools::TraceError, kName, "() Failed to create RTP sockets for VoxBox");
    ReleaseBox();
    return VkTCL::TclFailed;
  }
  if (UsableRemoteAddress(caller)) {
    if (box->SetRemoteMediaChInfo(caller) != VoxBox::Ok) {
      VC_TRACE(Tools::TraceError, kName, "() Failed to set remote address for playing");
      ReleaseBox();
      return VkTCL::TclFailed;
    }
    Tools::SWaitAndSignal guard(lock);
    remoteChannel = caller;
    remoteMediaSet = true;
    tonesAvailablePending = true;
  }
  VkTCL::SMediaChannelInfoList offer;
  if (box->GetMCInfoByCodec(caller, offer) != VoxBox::Ok) {
    VC_TRACE(Tools::TraceError, kName, "() Failed to get local address for recording");
    ReleaseBox();
    return VkTCL::TclFailed;
  }
  {
    Tools::SWaitAndSignal guard(lock);
    localChannels = offer;
  }
  box->SetDTMFNotifier(Tools::SNotifier(new OnDTMFReceived_SNotifier(this)));
  SetMCIList(offer);
  VC_TRACE(Tools::TraceInfo3, kName, "() Record point(s): " << offer);
  return VkTCL::TclOk;
}

// ---- answering: the alerting phase -------------------------------------------------------------

int SVoiceCall::AnswerWithAlerting(const char* name) {
  // A second request while the call still alerts only replaces the pending one.
  if (sendConnectTimer.IsRunning()) return 0;
  // Sends alerting, then the local channels, and leaves the connect to the timer. 0 means the
  // timer is running; 1 means a step failed and no timer reference is held.
  VkTCL::SAddressParams own;
  GetOwnAddress(own);
  if (Alerting(&own, 0, userId, VkTCL::EntityTypes::Client) != VkTCL::TclOk) {
    VC_TRACE(Tools::TraceError, name, "() Failed to sent alerting");
    return 1;
  }
  VkTCL::SMediaChannelInfoList offer = GetLocalChannels();
  if (MediaInfo(0, &offer, false) != VkTCL::TclOk) {
    VC_TRACE(Tools::TraceError, name, "() Failed to sent media info");
    return 1;
  }
  // Taken before the timer is armed, since it may fire at once and its handler drops this
  // reference.
  IncRef(__FILE__, __LINE__);  // the timer's; dropped when it fires or is stopped
  sendConnectTimer = kAlertingMs;
  if (!sendConnectTimer.IsRunning()) {
    // No timer list in this process: the call would never be answered.
    DecRef(__FILE__, __LINE__);
    VC_TRACE(Tools::TraceError, name, "() could not start 'Connect' timer");
    return 1;
  }
  Tools::SWaitAndSignal guard(lock);
  tonesAvailablePending = false;
  VC_TRACE(Tools::TraceInfo3, name, "() Start 'Connect' timer...");
  return 0;
}

// Connects with the first local channel unless the call was aborted meanwhile. A refused connect
// releases the box, so later starts return Failed. Connect runs without `lock`, which is taken
// only around the flags.
void SVoiceCall::OnSendConnectTimeout() {
  // The timer's reference goes last: the call may end with it.
  bool stopped;
  {
    Tools::SWaitAndSignal guard(lock);
    stopped = aborted;
  }
  if (!stopped) {
    VkTCL::SMediaChannelInfo first = FirstLocalChannel();
    if (Connect(&first) == VkTCL::TclOk) {
      Tools::SWaitAndSignal guard(lock);
      connected = true;
    } else {
      VC_TRACE(Tools::TraceError, "SVoiceMailCall::OnSendConnectTimeout", "() Failed to sent 'Connect'");
      ReleaseBox();
    }
  }
  DecRef(__FILE__, __LINE__);
}

// ---- the script's start and end, the data sink -------------------------------------------------------

int SVoiceCall::SignalScriptStarted(int value) {
  VC_TRACE(Tools::TraceInfo, "SVoiceMailCall::SignalScriptStarted", "(" << value << ")");
  return 0;
}

// Ends a running action together with its channels and gives up the box, both under the call's
// mutex so that no box event comes in between. Stop's result is ignored because having nothing to
// stop is normal here. Detaching follows once the guard is gone.
int SVoiceCall::SignalScriptFinished(int, int) {
  VC_TRACE(Tools::TraceInfo, "SVoiceMailCall::SignalScriptFinished", "()");
  {
    SCallGuard callGuard(*this);
    if (voxBox) {
      voxBox->Stop(true);
      ReleaseBox();
    }
  }
  DetachTclCall();
  return 0;
}

// Returns 1 when the box is already released or cannot supply its data sink channels, otherwise 0
// with the list filled.
int SVoiceCall::GetDataSinkMInfo(VkTCL::SMediaChannelInfoList& list) {
  static const char* const kName = "SVoiceMailCall::GetDataSinkMInfo";
  SCallGuard callGuard(*this);
  if (!voxBox) return 1;
  if (voxBox->GetDataSinkMChInfoList(list) != VoxBox::Ok) {
    VC_TRACE(Tools::TraceError, kName, "() Failed to get data sink media info!");
    return 1;
  }
  VC_TRACE(Tools::TraceInfo3, kName, "() data sink media info list: " << list);
  return 0;
}

// ---- what tests read ----------------------------------------------------------------------------

VoxBox* SVoiceCall::GetVoxBox() {
  // The pointer comes without a reference: it is good only while the call keeps its box, which
  // ReleaseBox can end at any time.
  Tools::SWaitAndSignal guard(lock);
  return voxBox;
}
int SVoiceCall::GetCurrentAction() {
  Tools::SWaitAndSignal guard(lock);
  return currentAction;
}
int SVoiceCall::GetPendingAction() {
  Tools::SWaitAndSignal guard(lock);
  return pendingAction;
}
int SVoiceCall::GetActionToConfirm() {
  Tools::SWaitAndSignal guard(lock);
  return actionToConfirm;
}
bool SVoiceCall::IsConnected() {
  Tools::SWaitAndSignal guard(lock);
  return connected;
}
bool SVoiceCall::IsOnHold() {
  Tools::SWaitAndSignal guard(lock);
  return onHold;
}
bool SVoiceCall::IsTransferInProgress() {
  Tools::SWaitAndSignal guard(lock);
  return transferInProgress;
}
bool SVoiceCall::IsRemoteMediaSet() {
  Tools::SWaitAndSignal guard(lock);
  return remoteMediaSet;
}
int SVoiceCall::GetUserId() {
  Tools::SWaitAndSignal guard(lock);
  return userId;
}
VkTCL::SMediaChannelInfo SVoiceCall::GetRemoteChannel() {
  Tools::SWaitAndSignal guard(lock);
  return remoteChannel;
}
VkTCL::SMediaChannelInfoList SVoiceCall::GetLocalChannels() {
  // Returns a copy, so AnswerWithAlerting can pass the offer to MediaInfo without holding `lock`.
  Tools::SWaitAndSignal guard(lock);
  return localChannels;
}

}  // namespace Voicemail
