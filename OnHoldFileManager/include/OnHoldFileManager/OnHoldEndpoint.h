// The media path from one hold file to one held party: a private conference clocked by its dummy
// signalling, holding the file's shared player and the listener's own RTP endpoint, whose only channel
// sends the conference's mix to the held party (nothing is received from it). An announcement joins the
// same conference while it plays over the music, which is then heard at a lowered master level; after
// the announcement and a delay the level ramps back up in steps of 5 every 100 ms.
//
// References (count 0 after construction): the manager's consumer table, each queued callback item, a
// pending restore and an attached announcement hold one each; the listener goes with the last.
// The listener's lock guards the announcement and its notifier, and the restore state.
#pragma once

#include "OnHoldFileManager/OnHoldFileManager.h"

#include "VkTCL/MediaInfo.h"

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Qos.h"
#include "velklib/Timer.h"

namespace Tools {
class SPortMgr;
class SUDPSocket;
}  // namespace Tools
namespace Media {
class SMediaConference;
class SRtpEndpoint;
class SAudioDataFormat;
}  // namespace Media

namespace OnHoldFileMgr {

class SOnHoldFileManager::SOnHoldEndpoint : public virtual Tools::SConnectionObject, public virtual Tools::SRefCnt {
public:
  // The steps of the master-volume restore ramp.
  static constexpr int kRampStep = 5;
  static constexpr int kRampStepMs = 100;
  // How long a delayed start keeps the RTP channel from sending.
  static constexpr int kDelayedStartMs = 500;

  // `traceContext` is the consumer's connection id, shown in the listener's trace lines.
  SOnHoldEndpoint(SOnHoldFileManager* manager, unsigned long traceContext, unsigned traceModule, int mostDerived = 1);
  ~SOnHoldEndpoint() override;
  SOnHoldEndpoint(const SOnHoldEndpoint&) = delete;
  SOnHoldEndpoint& operator=(const SOnHoldEndpoint&) = delete;

  // Timer and filter handlers; the two notifier values are ignored.
  virtual void StartRTPEndpoint(int, int);
  virtual void RestoreMasterVolume(int, int);
  virtual void OnAdditionalPlayFileDone(int, int);

  // Builds the graph towards `remote` and reports the listener's side in `local` (its address and
  // ports; codec and packetization time of `remote`; the other fields as passed). Called once.
  bool Initialize(SPlayFileEndpointWithRefCnt* player, const VkTCL::SMediaChannelInfo& remote,
                  VkTCL::SMediaChannelInfo& local, bool delayedStart);
  // Rebuilds the RTP side, towards `remote`, on new ports.
  bool Reinitialize(const VkTCL::SMediaChannelInfo& remote, VkTCL::SMediaChannelInfo& local, bool delayedStart);
  // Releases the RTP side (endpoint, clock, ports); the conference and the player stay. Always true.
  bool Suspend();
  // Takes the player out of the conference; the last listener stops it. False when already done.
  bool RemovePlayFileEP();
  SPlayFileEndpointWithRefCnt* GetPlayFileEndpoint() const { return player; }
  // Replaces the player in the conference; starting and stopping players is the manager's part.
  bool ChangePlayFileEndpoint(SPlayFileEndpointWithRefCnt* newPlayer);
  const VkTCL::SMediaChannelInfo& GetOwnMediaChannel() const { return ownChannel; }
  Media::SRtpEndpoint* GetRtpEndpoint() const { return rtpEndpoint; }

  // ---- announcements over the music ---------------------------------------------------------------
  // Attaches (replacing one that plays, without notifying) and watches for its end. False for a null
  // announcement or without a conference.
  bool AddOverlayEndpoint(SPlayFileEndpointWithRefCnt* overlay);
  // Takes the announcement away (if any) and calls the notifier with `played`. Always true.
  bool RemoveOverlayEndpoint(bool played);
  void StartRestoreTimer();
  void StopRestoreTimer();
  void SetOverlayFinishedNotifier(const Tools::SNotifier& notifier);
  // Sets this listener's gain of the hold music (percent); other listeners of the file are untouched.
  bool SetMasterVolume(int level);

  int normalMasterLevel = 100;
  int loweredMasterLevel = 0;
  int restoreDelay = 2000;  // ms

  SPlayFileEndpointWithRefCnt* GetOverlay() const { return overlay; }
  unsigned long GetTraceContext() const { return traceContext; }
  bool IsRestorePending();
  // The level the restore ramp set last; -1 while none.
  int GetRampLevel();

  VK_NOTIFIER(SOnHoldEndpoint, StartRTPEndpoint);
  VK_NOTIFIER(SOnHoldEndpoint, RestoreMasterVolume);
  VK_NOTIFIER(SOnHoldEndpoint, OnAdditionalPlayFileDone);

private:
  // The coding of the held party's codec and the QoS template chosen by the resulting coding; false
  // (traced under `name`) for codecs that cannot be sent.
  bool MapCodec(const VkTCL::SMediaChannelInfo& remote, Media::SAudioDataFormat& format, int& qosIndex,
                const char* name) const;
  // Steps shared by Initialize and Reinitialize: the sockets on a port pair of the range.
  bool AllocateSockets(const VkTCL::SMediaChannelInfo& remote, int qosIndex, Tools::SQosSettings& qos, const char* name);
  // Reports the local side, starts sending (now or after the delay).
  bool StartSending(const VkTCL::SMediaChannelInfo& remote, VkTCL::SMediaChannelInfo& local,
                    const Media::SAudioDataFormat& format, const Tools::SQosSettings& qos, bool delayedStart,
                    const char* name);
  void BindTimers();
public:
  // Deletes the RTP endpoint and the clock and returns the ports: the held party hears nothing more,
  // also while queued clean-ups still keep the listener.
  void ReleaseRtpSide();

private:
  void ReleaseSockets();
  // Drops the announcement's references (both ways); under the lock.
  void DetachOverlayLocked();
  void Trace(int level, const char* name, const std::string& text) const;

  Media::SRtpEndpoint* rtpEndpoint = nullptr;
  VkTCL::SMediaChannelInfo ownChannel;
  Media::SMediaConference* conference = nullptr;
  SPlayFileEndpointWithRefCnt* player = nullptr;
  SPlayFileEndpointWithRefCnt* overlay = nullptr;
  Tools::SNotifier overlayFinished;
  Tools::SCriticalSection lock;
  Tools::SUDPSocket* rtpSocket = nullptr;
  Tools::SUDPSocket* rtcpSocket = nullptr;
  SOnHoldFileManager* manager;
  Tools::SPortMgr* ports;  // the manager's, kept for a listener that outlives it at the end
  Tools::STimer startTimer;
  Tools::STimer restoreTimer;
  bool restorePending = false;  // the restore holds a reference on the listener
  int rampLevel = -1;           // -1: still in the delay after the announcement
  int lastRampLevel = -1;
  unsigned long traceContext;
  unsigned traceModule;
};

}  // namespace OnHoldFileMgr
