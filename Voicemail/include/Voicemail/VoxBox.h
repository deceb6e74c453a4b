// The server-side media of one voice call: a conference, clocked for the box's whole life, in which
// the caller's RTP endpoint meets a play-file endpoint (announcements, prompts, alert tones) or a
// record-file endpoint (messages). The box keeps the UDP socket pairs of the codec families it offers,
// turns the caller's media description into a running RTP endpoint, and runs one PLAY or RECORD
// action at a time, telling its owner through notifiers how an action ended and which digits arrived.
//
// Every operation runs under the box's mutex, which is the owning call's mutex: the box and its call
// serialise on one recursive lock, so the owner's notifiers, called inside box operations, may call
// back into the box. Callbacks of the media engine (DTMF on the receive thread, silence on the
// recorder's processing, end of file on the player's executer) only copy their event and queue it to
// the thread pool, where the box takes its lock.
#pragma once

#include "VkTCL/MediaInfo.h"
#include "media/AudioDataFormat.h"
#include "media/dtmf/DTMFCoder.h"
#include "media/engine/MediaEndpoint.h"

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Socket.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Media {
class SMediaConference;
class SPlayFileEndpoint;
class SRecordFileEndpoint;
class SRtpEndpoint;
}  // namespace Media

namespace Voicemail {

class VoxBox : public Tools::SConnectionObject, public Tools::SRefCnt, public virtual Tools::SRefMutexStore {
public:
  // The codec families, numbered after the codec type that selects them; AllFamilies names every
  // family where one is to be kept (none is).
  enum CodecFamily : int { NoFamily = 0, AllFamilies = 1, G711 = 2, Compressed = 3, G729 = 4, Gsm = 5 };
  enum Result : int { Ok = 0, Failed = 1, Busy = 2, NoRtpParams = 3, NothingToStop = 5 };
  // The second value of the finished notifier (the DTMF notifier gets DtmfDetected).
  enum FinishValue : int {
    PlayEnded = 0, RecordMaxTime = 2, RecordSilence = 3, RecordSuspended = 4, RecordStopped = 5, DtmfDetected = 6
  };
  // StopRecording's reasons.
  enum StopReason : int { ReasonStop = 0, ReasonMaxTime = 2, ReasonSilence = 3 };

  // The owner's notifiers: the base library's notifier values are too narrow for the box, so an
  // owner's notifier function derives from this class. A notifier of another class is called as
  // Notify(0, value).
  class SActionNotifierFunction : public Tools::SNotifierFunction {
  public:
    explicit SActionNotifierFunction(void* target) : Tools::SNotifierFunction(target) {}
    virtual void OnVoxBoxAction(VoxBox* box, int value) = 0;
    void Notify(int, int value) override { OnVoxBoxAction(nullptr, value); }
  };

  // What the media threads' notifiers hold of the box: they may fire while the last reference goes,
  // so they pin the box only through the anchor, which the last DecRef empties under its lock.
  struct SAnchor {
    std::mutex lock;
    VoxBox* box = nullptr;
  };

  // The media engine's callbacks.
  class RTPEndpointDTMFDetection_SNotifier : public Media::SMediaEndpoint::SFilterNotifierFunction {
  public:
    explicit RTPEndpointDTMFDetection_SNotifier(std::shared_ptr<SAnchor> anchor);
    void OnFilter(const Media::SMediaEndpoint::SFilterInfo& filter, Media::SMediaEndpoint* endpoint) override;

  private:
    std::shared_ptr<SAnchor> anchor;
  };
  // Carries the number of the recording whose record-file endpoint it watches.
  class StopRecordingBySilence_SNotifier : public Media::SMediaEndpoint::SFilterNotifierFunction {
  public:
    StopRecordingBySilence_SNotifier(std::shared_ptr<SAnchor> anchor, int recording);
    void OnFilter(const Media::SMediaEndpoint::SFilterInfo& filter, Media::SMediaEndpoint* endpoint) override;

  private:
    std::shared_ptr<SAnchor> anchor;
    int recording;
  };
  // The end of a played file, on the player's executer: queued like the other filter events, with the
  // number of the play it belongs to, so that a late end never finishes a newer play.
  class OnPlayMessageFinished_SNotifier : public Media::SMediaEndpoint::SFilterNotifierFunction {
  public:
    OnPlayMessageFinished_SNotifier(std::shared_ptr<SAnchor> anchor, int play);
    void OnFilter(const Media::SMediaEndpoint::SFilterInfo& filter, Media::SMediaEndpoint* endpoint) override;

  private:
    std::shared_ptr<SAnchor> anchor;
    int play;
  };
  // The work item of a queued filter event, with the number of the action it belongs to; it holds
  // one reference on the box until it has run (or was dropped unrun).
  class OnMediaStreamingAsyncCallback_SNotifier : public Tools::SNotifierFunction {
  public:
    OnMediaStreamingAsyncCallback_SNotifier(VoxBox* box, const Media::SMediaEndpoint::SFilterInfo& filter, int action);
    ~OnMediaStreamingAsyncCallback_SNotifier() override;
    void Notify(int, int) override;

  private:
    VoxBox* box;
    std::unique_ptr<Media::SMediaEndpoint::SFilterInfo> copy;
    int action;
  };
  VK_NOTIFIER(VoxBox, OnRecordingTimeout);

  // The box shares `callMutex` (a mutex of its own when none is given).
  VoxBox(Tools::SRefMutex* callMutex, unsigned traceModule, void* traceId);
  ~VoxBox() override;
  VoxBox(const VoxBox&) = delete;
  VoxBox& operator=(const VoxBox&) = delete;

  int DecRef(const char* file, int line) override;

  // ---- media set-up (0 success, 1 failure) --------------------------------------------------------
  virtual int CreateRTPEPAndSockets(const VkTCL::SMediaChannelInfo& channel);
  // Stops (and on request destroys) the RTP endpoints and sockets of every family but `keep`
  // (AllFamilies: of all). Always 0.
  virtual int DestroyEndpointsAndSock(int keep, bool destroyEndpoints, bool destroySockets);
  virtual int SetRemoteMediaChInfo(const VkTCL::SMediaChannelInfo& remote);
  virtual int UpdateRemoteMediaChInfo(const VkTCL::SMediaChannelInfo& remote);
  // The channels the box offers for the wanted codec (Undefined: for every codec it offers).
  virtual int GetMCInfoByCodec(const VkTCL::SMediaChannelInfo& wanted, VkTCL::SMediaChannelInfoList& out);
  virtual int CreateDSinkRTPEPAndSock();
  virtual int DestroyDataSinkEpAndSock();
  virtual int GetDataSinkMChInfoList(VkTCL::SMediaChannelInfoList& out);
  // 1 and `out` untouched while no recording was kept.
  virtual int GetRecordFileName(std::wstring& out);

  // ---- actions (0 started, 1 failure, 2 busy, 3 no RTP parameters) --------------------------------
  virtual int StartPlaying(const std::wstring& file, int skipSeconds, int repetitions, int pauseSeconds,
                           const Tools::SNotifier& finished);
  virtual int StartRecording(Tools::STimeInterval maxTime, Tools::STimeInterval silenceInterval,
                             const Tools::SNotifier& finished);
  virtual int SuspendRecording();
  virtual int ResumeRecording(bool append);
  virtual int StopRecording(int reason);
  // 0 when it ended an action, 5 when nothing was running.
  virtual int Stop(bool destroyChannels);
  virtual Tools::STimeInterval GetRecordLength();
  virtual void SetDTMFNotifier(const Tools::SNotifier& notifier);
  virtual std::wstring GetLastDTMF();

  // ---- callbacks ----------------------------------------------------------------------------------
  virtual void RTPEndpointDTMFDetection(const Media::SMediaEndpoint::SFilterInfo& filter);
  virtual void StopRecordingBySilence(const Media::SMediaEndpoint::SFilterInfo& filter, int recording);
  virtual void OnRecordingTimeout(int timer, int rearmed);
  virtual void OnPlayMessageFinished(Media::SMediaEndpoint* sender, int value);
  // `action`: the number of the play or recording a playback or silence event belongs to. Takes the
  // copy over.
  virtual void OnMediaStreamingAsyncCallback(int action, Media::SMediaEndpoint::SFilterInfo* copy);

  // ---- what tests and traces read -----------------------------------------------------------------
  int GetCurrentFamily();
  int GetCurrentPacketisation();
  bool AreRtpParamsSet();
  bool IsBusy();
  bool IsSuspended();
  // The local RTP port of a family's socket pair; 0 without sockets.
  unsigned short GetRtpPort(int family);
  Media::SRtpEndpoint* GetRtpEndpoint(int family);
  Media::SAudioDataFormat GetFamilyFormat(int family);
  std::wstring GetTempFileName();
  Media::SMediaConference* GetConference() const { return conference.get(); }
  void* GetTraceId() const { return connection; }

  static const char* FamilyWord(int family);
  // The family a codec type selects; NoFamily for the undefined codec, T.38 and unknown values.
  static int FamilyOf(int codec);

protected:
  struct SFamily {
    Media::SRtpEndpoint* endpoint = nullptr;
    Tools::SUDPSocket* rtp = nullptr;
    Tools::SUDPSocket* rtcp = nullptr;
    Media::SAudioDataFormat format;
  };

  // Gives its references back when it goes: declared before a function's lock guard, it releases
  // after the guard, so that a last release never runs under a guard of the box it deletes.
  struct SDeferredRelease {
    VoxBox* box;
    int count = 0;
    ~SDeferredRelease();
  };

  SFamily* Family(int family);
  SFamily* Current() { return Family(currentFamily); }
  // The current family's RTP endpoint; null without one.
  Media::SRtpEndpoint* CurrentRtp();
  // Tools::SQosSettings for a family's RTP socket, by service class.
  static Tools::SQosSettings QosFor(int serviceClass);
  bool PortsUseQos() const;
  int ChannelPacketisation(const VkTCL::SMediaChannelInfo& channel, int family);
  // The offer of a socket pair: the server's address for an unset or loopback one.
  static VkTCL::SMediaChannelInfo LocalChannel(Tools::SUDPSocket* rtp, Tools::SUDPSocket* rtcp, int codec,
                                               int packetisation, int eventPayloadType);
  // The family's endpoint and sockets ready for the caller, its old transmitter (and receiver) gone, and
  // connected (ConnectFamily); the family becomes the current one.
  bool PrepareFamily(SFamily& f, int family, const VkTCL::SMediaChannelInfo& remote, bool both, const char* name);
  // Points the family's RTP socket at the caller and makes its transmitter (and receiver) channel.
  bool ConnectFamily(SFamily& family, int familyValue, const VkTCL::SMediaChannelInfo& remote, bool receiver,
                     const char* name);
  void RemoveDtmfFilter();
  static void ReleaseSocketPair(Tools::SUDPSocket*& rtp, Tools::SUDPSocket*& rtcp);
  // The end of a PLAY or RECORD action.
  void EndOfAction();
  void CallOwner(const Tools::SNotifier& notifier, int value);
  // A record-file endpoint on the temporary file, with its record channel and silence filter, in the
  // conference; false when it cannot be made.
  bool MakeRecordEndpoint();
  void LinkAndStartRecording();
  void DeleteRecordEndpoint();
  void DeletePlayEndpoint();
  bool NewTempFile(const wchar_t* prefix);
  void RemoveTempFile();
  void KeepOrDiscardRecording();
  void EndSuspendedRecording(const char* name);
  void QueueFilterEvent(const Media::SMediaEndpoint::SFilterInfo& filter, int action);
  void ReleaseSockets(SFamily& family);
  std::string TraceIdText() const;
  unsigned long TraceValue() const { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(connection)); }
  int MediaTraceValue() const;

  unsigned traceModule;
  std::shared_ptr<SAnchor> anchor;
  std::wstring tempFileName;  // empty: none
  std::wstring recordedFileName;
  bool rtpParamsSet = false;
  std::unique_ptr<Media::SMediaConference> conference;
  int currentFamily = NoFamily;
  int currentPacketisation = 0;
  Media::SDTMFCoder::SDTMFFilterInfo* dtmfFilter = nullptr;
  Media::SRtpEndpoint* dtmfEndpoint = nullptr;  // where the DTMF filter is registered
  SFamily families[4];
  Tools::SUDPSocket* dataSinkRtp = nullptr;
  Tools::SUDPSocket* dataSinkRtcp = nullptr;
  Media::SAudioDataFormat fileFormat;
  Media::SPlayFileEndpoint* playEndpoint = nullptr;
  Media::SRecordFileEndpoint* recordEndpoint = nullptr;

  // Action state.
  Tools::STimeInterval recordedLength{0};
  Tools::STimeInterval maxRecordTime{0};
  uint32_t segmentStart = 0;  // monotonic ms
  Tools::STimer recordTimer;
  Tools::SNotifier finishedNotifier;
  Tools::SNotifier dtmfNotifier;
  bool appendMark = false;
  bool suspendedMark = false;
  Tools::SThreadPool threadPool{1, 3};
  std::wstring lastDtmf;
  Tools::STimeInterval silenceInterval{0};
  bool busy = false;
  bool keptInConference = false;
  bool destroyAfterAction = false;
  // Plays and recordings are numbered: a queued end of file or silence names its action.
  int actionCount = 0;
  int playNumber = 0;
  int recordNumber = 0;
};

}  // namespace Voicemail
