// The box's actions: PLAY a sound file to the caller, RECORD the caller into a WAV file (with its time
// and silence limits, suspend and resume), STOP, and the filter events that end them or carry digits.
#include "Voicemail/VoxBox.h"

#include "VoxBoxTrace.h"

#include "media/engine/MediaConference.h"
#include "media/engine/MediaControl.h"
#include "media/files/AudiofileCompressor.h"
#include "media/files/ProcessCompressor.h"
#include "media/files/PlayFileEndpoint.h"
#include "media/files/RecordFileEndpoint.h"
#include "media/rtp/RtpEndpoint.h"

#include "velklib/File.h"
#include "velklib/Ref.h"
#include "velklib/String.h"

#include <new>

namespace Voicemail {

namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// A sound file that cannot be opened would play nothing and never end.
bool Readable(const std::wstring& file) {
  Tools::SFile probe(file, Tools::FileModeRead, 0);
  return probe.IsOpen();
}

}  // namespace

// ---- PLAY ------------------------------------------------------------------------------------------

int VoxBox::StartPlaying(const std::wstring& file, int skipSeconds, int repetitions, int pauseSeconds,
                         const Tools::SNotifier& finished) {
  static const char* const kName = "VoxBox::StartPlaying";
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  if (!busy) {
    EndSuspendedRecording(kName);
    DeleteRecordEndpoint();
    DeletePlayEndpoint();
  }
  if (!rtpParamsSet) {
    VB_TRACE(Tools::TraceError, kName, "(" << file << ") no RTP params set");
    return NoRtpParams;
  }
  if (busy) return Busy;
  Media::SRtpEndpoint* rtp = CurrentRtp();
  if (!rtp) return NoRtpParams;
  finishedNotifier = finished;

  std::wstring playable;
  if (auto compressor = Tools::SRef<Media::SAudiofileCompressor>::Adopt(Media::AcquireProcessCompressor(), VK_HERE)) {
    std::wstring decompressed;
    const int result = compressor->DecompressFile(file, decompressed, TraceIdText());
    compressor.Reset(VK_HERE);
    if (result == Media::SAudiofileCompressor::NothingToDo)
      playable = file;
    else if (result == Media::SAudiofileCompressor::Done)
      playable = decompressed;
  } else {
    // Without the compressor only files that need no decompression can be played: this one is taken
    // as it is.
    playable = file;
  }
  if (playable.empty()) return Failed;
  if (!Readable(playable)) {
    VB_TRACE(Tools::TraceError, kName, "(" << playable << ") cannot be read");
    return Failed;
  }
  playEndpoint = new (std::nothrow) Media::SPlayFileEndpoint(playable, fileFormat, 0, MediaTraceValue());
  if (!playEndpoint) return Failed;

  busy = true;
  IncRef(__FILE__, __LINE__);  // given back when the play ends
  playNumber = ++actionCount;
  playEndpoint->AddPlaybackFilter(Tools::SNotifier(new OnPlayMessageFinished_SNotifier(anchor, playNumber)), true);
  // The file is in its buffer before the transmitter, once started, reads that buffer.
  playEndpoint->CreateChannel(repetitions, pauseSeconds * 1000, skipSeconds * 1000, 1);
  conference->AddEndpoint(playEndpoint, false);
  if (!keptInConference) conference->AddEndpoint(rtp, false);
  conference->LinkEndpoints(playEndpoint, rtp, 1);
  rtp->StartChannel(Media::SMediaEndpoint::DirTransmitter);
  rtp->Activate();
  keptInConference = false;
  playEndpoint->Activate();
  playEndpoint->StartChannel(Media::SMediaEndpoint::DirReceiver);
  VB_TRACE(Tools::TraceInfo, kName,
           "(" << file << ", " << repetitions << ", pause duration " << pauseSeconds << " ms, skip first " << skipSeconds
               << " ms) 'PLAY' action started");
  return Ok;
}

void VoxBox::OnPlayMessageFinished(Media::SMediaEndpoint* sender, int value) {
  SDeferredRelease release{this};
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  if (!busy || !playEndpoint) return;
  VB_TRACE(Tools::TraceInfo, "VoxBox::OnPlayMessageFinished", "(" << value << ") 'PLAY' action finished!");
  ++release.count;  // the play's own reference
  playEndpoint->StopChannel(Media::SMediaEndpoint::DirReceiver);
  playEndpoint->Deactivate();
  if (Media::SRtpEndpoint* rtp = CurrentRtp()) rtp->StopChannel(Media::SMediaEndpoint::DirTransmitter);
  conference->RemoveEndpoint(playEndpoint);
  EndOfAction();
  playEndpoint->DeleteChannel(Media::SMediaEndpoint::DirReceiver);
  busy = false;
  const Tools::SNotifier notifier = finishedNotifier;
  if (notifier)
    CallOwner(notifier, PlayEnded);
  else
    VB_TRACE(Tools::TraceError, "VoxBox::OnPlayMessageFinished", "() NO notifier to call!");
}

void VoxBox::EndOfAction() {
  if (!rtpParamsSet) {
    keptInConference = true;
  } else if (destroyAfterAction) {
    DestroyEndpointsAndSock(AllFamilies, true, true);
    destroyAfterAction = false;
  } else {
    keptInConference = true;
  }
}

// ---- RECORD ----------------------------------------------------------------------------------------

bool VoxBox::MakeRecordEndpoint() {
  Media::SRtpEndpoint* rtp = CurrentRtp();
  recordEndpoint = new (std::nothrow) Media::SRecordFileEndpoint(tempFileName, fileFormat, false, MediaTraceValue());
  if (!recordEndpoint) return false;
  recordNumber = ++actionCount;
  conference->AddEndpoint(recordEndpoint, false);
  if (rtp && !keptInConference) conference->AddEndpoint(rtp, false);
  const int silenceMs = static_cast<int>(silenceInterval.GetMilliseconds());
  recordEndpoint->CreateChannel(silenceMs, false, "");
  recordEndpoint->AddSilenceFilter(silenceMs, Tools::SNotifier(new StopRecordingBySilence_SNotifier(anchor, recordNumber)),
                                   Media::SMediaEndpoint::DirTransmitter, false);
  return true;
}

void VoxBox::LinkAndStartRecording() {
  Media::SRtpEndpoint* rtp = CurrentRtp();
  conference->LinkEndpoints(rtp, recordEndpoint, 1);
  recordEndpoint->Activate();
  recordEndpoint->StartChannel(Media::SMediaEndpoint::DirTransmitter);
  rtp->StartChannel(Media::SMediaEndpoint::DirReceiver);
  rtp->Activate();
  keptInConference = false;
  segmentStart = Tools::GetMilliseconds();
  const int64_t maximum = maxRecordTime.GetMilliseconds();
  if (maximum <= 0) return;  // no limit asked for
  // A resumed recording that has used up its time ends at once.
  const int64_t remaining = std::max<int64_t>(1, maximum - recordedLength.GetMilliseconds());
  recordTimer.SetNotifier(Tools::SNotifier(new OnRecordingTimeout_SNotifier(this)));
  recordTimer = Tools::STimeInterval(remaining);
  if (recordTimer.IsRunning()) IncRef(__FILE__, __LINE__);  // given back when it fires or is stopped
}

int VoxBox::StartRecording(Tools::STimeInterval maxTime, Tools::STimeInterval silence, const Tools::SNotifier& finished) {
  static const char* const kName = "VoxBox::StartRecording";
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  if (!busy) DeletePlayEndpoint();
  if (!rtpParamsSet) {
    VB_TRACE(Tools::TraceError, kName, "() no RTP params set");
    return NoRtpParams;
  }
  if (busy) return Busy;
  if (!CurrentRtp()) return Failed;
  EndSuspendedRecording(kName);
  // Until this recording is kept, there is none to name: a discarded one never reports its
  // predecessor's file.
  recordedFileName.clear();
  finishedNotifier = finished;
  busy = true;
  maxRecordTime = maxTime;
  silenceInterval = silence;
  recordedLength = Tools::STimeInterval(0);
  RemoveTempFile();
  if (!NewTempFile(L"RecMsg")) {
    busy = false;
    return Failed;
  }
  DeleteRecordEndpoint();
  if (!MakeRecordEndpoint()) {
    RemoveTempFile();
    busy = false;
    return Failed;
  }
  LinkAndStartRecording();
  VB_TRACE(Tools::TraceInfo, kName,
           "(" << maxTime.GetMilliseconds() << " ms, silence " << silence.GetMilliseconds() << " ms) 'RECORD' action started");
  return Ok;
}

int VoxBox::SuspendRecording() {
  SDeferredRelease release{this};
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  if (!busy || !recordEndpoint) return Ok;
  VB_TRACE(Tools::TraceInfo3, "VoxBox::SuspendRecording", "() suspend record action");
  if (recordTimer.Stop(false)) ++release.count;
  recordEndpoint->Deactivate();
  // What the caller says while the recording is suspended is not part of it: the receiver stops, and
  // its restart at the resumption drops what queued up meanwhile.
  if (Media::SRtpEndpoint* rtp = CurrentRtp()) rtp->StopChannel(Media::SMediaEndpoint::DirReceiver);
  recordedLength = recordedLength + Tools::STimeInterval(int64_t(Tools::GetMilliseconds() - segmentStart));
  busy = false;
  suspendedMark = true;
  const Tools::SNotifier notifier = finishedNotifier;
  if (notifier)
    CallOwner(notifier, RecordSuspended);
  else
    VB_TRACE(Tools::TraceError, "VoxBox::SuspendRecording", "() NO notifier to call!");
  return Ok;
}

int VoxBox::ResumeRecording(bool append) {
  static const char* const kName = "VoxBox::ResumeRecording";
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  if (!rtpParamsSet) {
    VB_TRACE(Tools::TraceError, kName, "(bAppendRecording=" << YesNo(append) << ") no RTP params set");
    return NoRtpParams;
  }
  if (busy) return Busy;
  busy = true;
  appendMark = append;
  if (!append || !recordEndpoint) {
    // A new recording: the suspended one (when there is one) and its file go.
    if (recordEndpoint) {
      conference->RemoveEndpoint(recordEndpoint);
      recordEndpoint->DeleteChannel(Media::SMediaEndpoint::DirTransmitter);
      delete recordEndpoint;
      recordEndpoint = nullptr;
    }
    RemoveTempFile();
    recordedLength = Tools::STimeInterval(0);
    recordedFileName.clear();
    if (!NewTempFile(L"RecMsg") || !MakeRecordEndpoint()) {
      busy = false;
      return Failed;
    }
  }
  if (CurrentRtp()) {
    conference->AddEndpoint(recordEndpoint, false);
    if (!keptInConference) conference->AddEndpoint(CurrentRtp(), false);
    suspendedMark = false;
    appendMark = false;
    LinkAndStartRecording();
    VB_TRACE(Tools::TraceInfo, kName, "(bAppendRecording=" << YesNo(append) << ") 'RECORD' action resumed");
    return Ok;
  }
  keptInConference = false;
  DeleteRecordEndpoint();
  busy = false;
  VB_TRACE(Tools::TraceError, kName, "(bAppendRecording=" << YesNo(append) << ") failed to queue 'RECORD' work item");
  return Failed;
}

// A new action ends a suspended recording the way a stop does: kept (when long enough) and reported
// to its own notifier, never dropped unnoticed.
void VoxBox::EndSuspendedRecording(const char* name) {
  if (!suspendedMark || !recordEndpoint) return;
  VB_TRACE(Tools::TraceInfo3, name, "() suspended 'Record' action ended by a new action");
  StopRecording(ReasonStop);
}

void VoxBox::KeepOrDiscardRecording() {
  static const char* const kName = "VoxBox::StopRecording";
  if (tempFileName.empty() || !Tools::FileExists(tempFileName)) {
    recordedLength = Tools::STimeInterval(0);
    return;
  }
  const int64_t seconds = recordedLength.GetMilliseconds() / 1000;
  if (seconds <= 2) {
    VB_TRACE(Tools::TraceWarning, kName, "() file too short or failed adjust volume of recorded message -> file discarded!");
    recordedLength = Tools::STimeInterval(0);
    RemoveTempFile();
    return;
  }
  // A message that cannot be levelled is still a message: it is kept as it was recorded.
  if (Media::SMediaControl* control = Media::SMediaControl::Instance()) {
    const int adjusted = control->AdjustVolume(Tools::ToNarrowString(tempFileName));
    if (adjusted == 0)
      VB_TRACE(Tools::TraceInfo3, kName, "() adjusted volume of recorded message, len= " << seconds << "sec");
    else
      VB_TRACE(Tools::TraceWarning, kName,
               "() failed to adjust volume of recorded message (" << adjusted << "), kept unadjusted, len= " << seconds
                                                                  << "sec");
  } else {
    VB_TRACE(Tools::TraceWarning, kName, "() no media control to adjust the volume, message kept unadjusted, len= "
                                             << seconds << "sec");
  }
  std::wstring kept = tempFileName;
  const size_t dot = kept.rfind(L'.');
  const size_t slash = kept.find_last_of(L"/\\");
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
    kept += L".wav";
  else
    kept = kept.substr(0, dot + 1) + L"wav";
  {
    Tools::SFile settle(tempFileName, Tools::FileModeRead, 0);
    settle.Close();
  }
  if (Tools::SFile::Move(tempFileName, kept, false)) {
    Tools::SFile::Remove(tempFileName, true);
    recordedFileName = kept;
  } else {
    // The message stays under its temporary name rather than being lost.
    VB_TRACE(Tools::TraceError, kName, "() could not rename " << tempFileName << " to " << kept << ", kept as it is");
    recordedFileName = tempFileName;
  }
  tempFileName.clear();
}

int VoxBox::StopRecording(int reason) {
  SDeferredRelease release{this};
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  // Only a running segment adds its time: a suspended one was counted when it was suspended.
  const bool running = busy && recordEndpoint;
  busy = false;
  suspendedMark = false;
  appendMark = false;
  if (recordTimer.Stop(false)) ++release.count;
  if (recordEndpoint) {
    recordEndpoint->StopChannel(Media::SMediaEndpoint::DirTransmitter);
    recordEndpoint->Deactivate();
    conference->RemoveEndpoint(recordEndpoint);
    recordEndpoint->DeleteChannel(Media::SMediaEndpoint::DirTransmitter);
  }
  if (running) recordedLength = recordedLength + Tools::STimeInterval(int64_t(Tools::GetMilliseconds() - segmentStart));
  if (Media::SRtpEndpoint* rtp = CurrentRtp()) rtp->StopChannel(Media::SMediaEndpoint::DirTransmitter);
  if (reason != ReasonSilence) DeleteRecordEndpoint();
  EndOfAction();
  KeepOrDiscardRecording();
  const Tools::SNotifier notifier = finishedNotifier;
  if (!notifier) {
    VB_TRACE(Tools::TraceWarning, "VoxBox::StopRecording", "() NO notifier to call!");
    return Ok;
  }
  if (reason == ReasonSilence) {
    // The silence that ended the message is not part of it.
    if (recordedLength.GetMilliseconds() > 0)
      recordedLength = Tools::STimeInterval(
          std::max<int64_t>(0, recordedLength.GetMilliseconds() - silenceInterval.GetMilliseconds()));
    CallOwner(notifier, RecordSilence);
  } else {
    CallOwner(notifier, reason == ReasonMaxTime ? RecordMaxTime : RecordStopped);
  }
  return Ok;
}

void VoxBox::OnRecordingTimeout(int, int) {
  {
    Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
    // A callback of an earlier arming finds the timer armed again: the new recording goes on.
    if (!recordTimer.IsRunning() && busy && recordEndpoint) StopRecording(ReasonMaxTime);
  }
  DecRef(__FILE__, __LINE__);
}

// ---- STOP -------------------------------------------------------------------------------------------

int VoxBox::Stop(bool destroyChannels) {
  static const char* const kName = "VoxBox::Stop";
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  VB_TRACE(Tools::TraceInfo3, kName, "(destroy channels= " << (destroyChannels ? "YES" : "no") << ")");
  if (busy) {
    VB_TRACE(Tools::TraceInfo3, kName, "() stop running play or record action");
    destroyAfterAction = destroyChannels;
    if (playEndpoint) {
      OnPlayMessageFinished(playEndpoint, PlayEnded);
      return Ok;
    }
    if (!recordEndpoint) return NothingToStop;
    return StopRecording(ReasonStop);
  }
  const bool hasRtp = CurrentRtp() != nullptr;
  if (hasRtp) DestroyEndpointsAndSock(AllFamilies, destroyChannels, false);
  if (suspendedMark && recordEndpoint) {
    VB_TRACE(Tools::TraceInfo3, kName, "() shutdown suspended 'Record' action...");
    return StopRecording(ReasonStop);
  }
  if (!hasRtp) VB_TRACE(Tools::TraceInfo3, kName, "() not busy, nor RTP endpoint -> do nothing!");
  return NothingToStop;
}

// ---- filter events ------------------------------------------------------------------------------

void VoxBox::QueueFilterEvent(const Media::SMediaEndpoint::SFilterInfo& filter, int action) {
  // The work item holds its own reference on the box; unqueued, it gives it back at once.
  Tools::SNotifier item(new OnMediaStreamingAsyncCallback_SNotifier(this, filter, action));
  if (!threadPool.QueueWorkItem(item, nullptr, 2))
    VB_TRACE(Tools::TraceError, "VoxBox::QueueFilterEvent", "() filter event " << filter.kind << " dropped");
}

void VoxBox::RTPEndpointDTMFDetection(const Media::SMediaEndpoint::SFilterInfo& filter) { QueueFilterEvent(filter, 0); }

void VoxBox::StopRecordingBySilence(const Media::SMediaEndpoint::SFilterInfo& filter, int recording) {
  QueueFilterEvent(filter, recording);
}

void VoxBox::OnMediaStreamingAsyncCallback(int action, Media::SMediaEndpoint::SFilterInfo* copy) {
  static const char* const kName = "VoxBox::OnMSAsyncCallback";
  std::unique_ptr<Media::SMediaEndpoint::SFilterInfo> owned(copy);
  if (!owned) return;
  Tools::SRefMutexLock guard(*this, __FILE__, __LINE__);
  switch (owned->kind) {
    case Media::SMediaEndpoint::FilterSilence:
      // Only the recording whose filter fired ends; a late event of an earlier one is dropped.
      if (busy && recordEndpoint && action == recordNumber) {
        VB_TRACE(Tools::TraceInfo3, kName,
                 "() Stop recording because of silence interval of " << owned->silenceLength << " ms");
        StopRecording(ReasonSilence);
      }
      break;
    case Media::SMediaEndpoint::FilterDtmf:
      VB_TRACE(Tools::TraceInfo3, kName, "() detected DTMF " << owned->tones);
      lastDtmf = Tools::ToWideString(owned->tones);
      if (dtmfNotifier) CallOwner(dtmfNotifier, DtmfDetected);
      break;
    case Media::SMediaEndpoint::FilterPlayback:
      if (busy && playEndpoint && action == playNumber) OnPlayMessageFinished(playEndpoint, PlayEnded);
      break;
    default:
      break;
  }
}

}  // namespace Voicemail
