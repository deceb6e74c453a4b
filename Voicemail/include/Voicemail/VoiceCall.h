// The server's own call leg (device type 5). When a routing script plays an announcement, records a
// message, collects digits or lets the caller hear a ringback tone, the call control sets up a leg to
// the voicemail device, and the voice call answers it itself: it alerts for 2000 ms (or connects at
// once when told to skip alerting), terminates the caller's media in its media box and runs the
// script's requests there, one action at a time. Requests that come before the call is connected, or
// while it is held or transferred, wait as the pending action and start at the next connect or media
// change; their ends go back to the control side with a call result, and detected digits as DTMF info
// messages.
//
// Locks: `lock` guards the flags, the action fields and parameters and the caller's channel; the media
// box runs under the call's mutex. Where an operation holds `lock` while it calls into the box, it
// takes the call's mutex first, so that the two are always taken in that order (the box's work items
// call the notifiers below with the call's mutex held).
#pragma once

#include "VkTCL/BaseCall.h"
#include "VkTCL/MediaInfo.h"
#include "Voicemail/VoxBox.h"
#include "seam/Services.h"

#include "velklib/Lock.h"
#include "velklib/Timer.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace Voicemail {

class SVoiceCallEndpt;

enum VoiceCallAction : int {
  NoAction = 0,
  PlayMessage = 1,
  PlayMessageForDTMF = 2,
  PlayDefaultAlertTone = 3,
  PlayUserAlertTone = 4,
  RecordMessage = 5
};
const char* VoiceCallActionName(int action);
std::ostream& WriteVoiceCallAction(std::ostream& out, int action);

// How the voice calls find sound files: the server's lookup of a file name for a user (absolute
// paths on disk, other names in the configuration store's file list); true with the local path.
using SFileFinder = std::function<bool(const std::wstring& pattern, int scope, int userId,
                                       const std::vector<std::wstring>& categories, std::wstring& path)>;
void SetFileFinder(SFileFinder finder);
bool FindFile(const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>& categories,
              std::wstring& path);

class SVoiceCall : public VkTCL::SBaseCall, public PBXCtl::SVoiceCallItf {
public:
  // The box's notifiers, each bound to one handler of this call.
  template <void (SVoiceCall::*Handler)(VoxBox*, int)>
  class SBoxNotifier : public VoxBox::SActionNotifierFunction {
  public:
    explicit SBoxNotifier(SVoiceCall* call) : VoxBox::SActionNotifierFunction(call) {}
    void OnVoxBoxAction(VoxBox* box, int value) override { (static_cast<SVoiceCall*>(target)->*Handler)(box, value); }
  };
  VK_NOTIFIER(SVoiceCall, OnSendConnectTimeout);

  // How long a stop waits for the stopped action's end, and how long the caller hears alerting.
  static constexpr int kStopWaitMs = 2000;
  static constexpr int kAlertingMs = 2000;

  SVoiceCall(VkTCL::SDevice* device, SVoiceCallEndpt* endpoint, unsigned long traceId);
  ~SVoiceCall() override;

  // ---- the leg -------------------------------------------------------------------------------------
  // 0 started, 1 failure, 3 no endpoint or device, or not exactly one channel.
  int StartCall(int callId, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* list) override;
  int SignalScriptStarted(int value) override;
  int SignalScriptFinished(int a, int b) override;
  int GetDataSinkMInfo(VkTCL::SMediaChannelInfoList& list) override;
  virtual void OnSendConnectTimeout();

  // ---- actions -------------------------------------------------------------------------------------
  int SignalPlayVoiceMsg(const std::wstring& pattern, int skipSeconds, int repetitions, int pauseSeconds,
                         unsigned repeatAfterHoldOrTransfer, int fileOwner) override;
  int SignalGetDTMFInfo(const std::wstring& pattern, int skipSeconds, int repetitions, int pauseSeconds,
                        const std::wstring& digitMask, int timeout, unsigned repeatAfterHoldOrTransfer,
                        int fileOwner) override;
  int SignalRecVoiceMsg(int timeoutMs, int silenceMs) override;
  int SignalAlerting(VkTCL::SAddressParams* address, int a, int b, int c, bool redirected) override;
  int SignalConnect(VkTCL::SMediaChannelInfo* channel, bool callPickedUp, bool redirected,
                    VkTCL::SAddressParams* redirectedFrom) override;
  int CaSVCAction(const VkTCL::SMediaChannelInfo& channel);
  virtual void OnPlayMessageFinished(VoxBox* box, int value);
  virtual void OnPlayMessageForDTMFFinished(VoxBox* box, int value);
  virtual void OnRecordMessageFinished(VoxBox* box, int value);
  virtual void OnAlertingFinished(VoxBox* box, int value);
  virtual void OnDTMFReceived(VoxBox* box, int value);

  // The call control's script requests.
  int SigPlayVoiceMsg(const PBXCtl::SPlayMessageRequest& request) override;
  int SigRecVoiceMsg(const PBXCtl::SRecordMessageRequest& request) override;
  int SigGetDTMFInfo(const PBXCtl::SGetDTMFInputRequest& request) override;

  // ---- hold, transfer, disconnect ------------------------------------------------------------------
  int SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool earlyConnect) override;
  // `request`: the requested VkTCL::SMediaChannelInfo (codec undefined: hold; a codec: transfer).
  int SignalMediaInfoReq(Tools::SObject* request) override;
  int SignalTransferInfo(VkTCL::SAddressParams* target) override;
  int SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned extCause) override;

  // ---- what tests read -----------------------------------------------------------------------------
  VoxBox* GetVoxBox();
  int GetCurrentAction();
  int GetPendingAction();
  int GetActionToConfirm();
  bool IsConnected();
  bool IsOnHold();
  bool IsTransferInProgress();
  bool IsRemoteMediaSet();
  int GetUserId();
  VkTCL::SMediaChannelInfo GetRemoteChannel();
  VkTCL::SMediaChannelInfoList GetLocalChannels();

  using OnDTMFReceived_SNotifier = SBoxNotifier<&SVoiceCall::OnDTMFReceived>;
  using OnRecordMessageFinished_SNotifier = SBoxNotifier<&SVoiceCall::OnRecordMessageFinished>;
  using OnPlayMessageFinished_SNotifier = SBoxNotifier<&SVoiceCall::OnPlayMessageFinished>;
  using OnPlayMessageForDTMFFinished_SNotifier = SBoxNotifier<&SVoiceCall::OnPlayMessageForDTMFFinished>;
  using OnAlertingFinished_SNotifier = SBoxNotifier<&SVoiceCall::OnAlertingFinished>;

protected:
  // The call's mutex when it has one (a call made outside a hub may have none yet).
  class SCallGuard {
  public:
    explicit SCallGuard(SVoiceCall& call);

  private:
    std::optional<Tools::SRefMutexLock> guard;
  };

  // Ends what runs in the box and waits for its end (true), or stops nothing (true); false when the
  // end did not come in time.
  bool StopRunningAction();
  // A request answered without alerting: Connect (or TonesAvailable), and the call counts as connected;
  // false (traced) when the control side refused it.
  bool AnswerAtOnce(bool connect, const char* name);
  // The alerting phase of a request: Alerting, MediaInfo, the send-connect timer. The request's result;
  // traced under the request's name.
  int AnswerWithAlerting(const char* name);
  // The start of a play of `file` as `action`; the box's result.
  int StartPlay(int action, const std::wstring& file, int skip, int repetitions, int pause);
  // A request's play or prompt: the TonesAvailable still owed, the start, its trace; false when the
  // box refused it.
  bool BeginPlay(int action, const std::wstring& file, int skip, int repetitions, int pause, const char* name);
  int StartRecord();
  // Resumes the suspended recording, appending to its file.
  int ResumeRecord();
  // The reference a recording holds on the call: taken once when it starts or resumes without one,
  // given back once when the recording has ended for good.
  void HoldRecordingReference();
  void DropRecordingReference();
  void ReleaseBox();
  // Applies the channel when the caller's media is not set yet; false when the box refused it.
  bool ApplyWhenNeeded(const VkTCL::SMediaChannelInfo& channel);
  // Reports an interrupted action that a connect or media change confirms; false for an unknown one.
  bool ConfirmInterrupted(bool transferred);
  bool ResolveAlertTone();
  // Sends the TonesAvailable still owed to the control side before a play or prompt starts.
  void SendPendingTonesAvailable();
  VkTCL::SMediaChannelInfo FirstLocalChannel();
  unsigned long TraceValue() const { return GetConnectionId(); }

  SVoiceCallEndpt* endpoint;
  Tools::SCriticalSection lock;
  Tools::STimer sendConnectTimer;
  bool aborted = false;
  bool connected = false;
  bool transferInProgress = false;
  bool onHold = false;
  bool tonesAvailablePending = false;
  bool remoteMediaSet = false;
  Tools::SSyncPoint actionDone;
  VkTCL::SMediaChannelInfo remoteChannel;
  VkTCL::SMediaChannelInfoList localChannels;
  VoxBox* voxBox = nullptr;
  std::wstring playFile;
  int playSkipSeconds = 0;
  int playRepetitions = 0;
  int playPauseSeconds = 0;
  bool playRepeatAfterHoldOrTransfer = false;
  int recordTimeoutMs = 0;
  int recordSilenceMs = 0;
  std::wstring digitPromptFile;
  int digitSkipSeconds = 0;
  int digitRepetitions = 0;
  int digitPauseSeconds = 0;
  bool digitRepeatAfterHoldOrTransfer = false;
  int currentAction = NoAction;
  int pendingAction = NoAction;
  int actionToConfirm = NoAction;
  int userId = 0;
  bool recordingReference = false;
  // A transfer request suspended the recording: it is reported once, when it has ended.
  bool recordEndedByTransfer = false;
  unsigned traceModule;
};

}  // namespace Voicemail
