// The hold-music manager: owns the sound files played to held parties and connects held legs to them.
// Each file has one shared player; each listening leg (a consumer) gets its own listener endpoint whose
// private conference mixes the player (and an announcement laid over it) and sends the mix by RTP to
// that party. Three files have fixed roles: the default hold music (pseudo id 0), the alert tone (-1)
// and the one-second silence tone (-2); the operations that take an id to play, change, test or look
// up resolve those pseudo ids, RemoveOnHoldFile takes its id literally.
//
// Locking: the manager's lock guards the two tables and the id counter and is held only for look-ups,
// insertions and erasures; media work runs outside it. Players and listeners are reference counted:
// the file table holds one reference of each player and every listener conference holding it one
// more; the consumer table holds one reference of each listener.
#pragma once

#include "seam/Services.h"

#include "velklib/Lock.h"
#include "velklib/Object.h"

#include <atomic>
#include <map>
#include <string>

namespace Tools {
class SPortMgr;
}
namespace Media {
class SMediaControl;
class SAudioDataFormat;
}  // namespace Media

namespace OnHoldFileMgr {

// The "SrvHldMs" trace module of the manager and all its parts (default level 2), registered once per
// process.
unsigned HoldMusicTraceModule();

// printf-style formatting (at most 2047 characters) when `mode` is 4; any other mode gives an empty
// string.
std::string FormatString(int mode, const char* format, ...) __attribute__((format(printf, 2, 3)));

class SOnHoldFileManager : public SOnHoldFileManagerItf {
public:
  enum ResultCode : int {
    Success = 0,
    Failure = 1,
    OutOfMemory = 2,
    AccessDenied = 3,
    InvalidArg = 4,
    FileNotFound = 5,
    FileIdNotFound = 6,
    FileAlreadyPresent = 7,
    FileNotAvailable = 8,
    FileHasWrongFormat = 9,
    FileInUse = 10
  };
  // "Success", "Failure", ...; "Unknown" for other values.
  static const char* ResultCodeName(int code);

  class SPlayFileEndpointWithRefCnt;
  class SOnHoldEndpoint;
  class SMSCallbackItem;
  class SMSCallbackEvtQueue;

  // The port manager is the server's RTP port range; it is not owned and must outlive the manager.
  explicit SOnHoldFileManager(Tools::SPortMgr* portManager, int mostDerived = 1);
  ~SOnHoldFileManager() override;
  SOnHoldFileManager(const SOnHoldFileManager&) = delete;
  SOnHoldFileManager& operator=(const SOnHoldFileManager&) = delete;

  int AddOnHoldFile(const std::wstring& fileName, int& id) override;
  int RemoveOnHoldFile(int id) override;
  int RemAllHoldFiles() override;
  int PlayHoldFile(int id, VkTCL::STclCall* consumer, const VkTCL::SMediaChannelInfo& remote,
                   VkTCL::SMediaChannelInfo& local, bool delayedStart) override;
  int ChgHoldFile(int id, VkTCL::STclCall* consumer) override;
  int AddOverlaySrc(const std::wstring& fileName, int startOffset, int repetitions, int pause, int afterPlayDelay,
                    VkTCL::STclCall* consumer, int masterLevel, int overlayLevel) override;
  int RemoveOverlaySrc(VkTCL::STclCall* consumer) override;
  int SetOvlayFinNotif(VkTCL::STclCall* consumer, const Tools::SNotifier& notifier) override;
  bool SetPlaybackLevel(int id, int level) override;
  bool GetPlaybackLevel(int id, int& level) override;
  void StopHoldFile(VkTCL::STclCall* consumer) override;
  void SuspendHoldFile(VkTCL::STclCall* consumer) override;
  int ResumeHoldFile(VkTCL::STclCall* previous, VkTCL::STclCall* consumer, const VkTCL::SMediaChannelInfo& remote,
                     VkTCL::SMediaChannelInfo& local, bool delayedStart) override;
  bool IsConToHoldFile(VkTCL::STclCall* consumer) override;
  bool IsHoldFileAvl(int id) override;
  std::wstring GetHoldFileForId(int id) override;
  int GetDefaultHoldFileId() override;
  bool SetDefaultHoldFileId(int id) override;
  bool HasHoldFileIdM1() override;
  bool SetHoldFileIdM1(int id) override;
  bool HasHoldFileIdM2() override;
  bool SetHoldFileIdM2(int id) override;

  // Defers an overlay clean-up from a media thread to the callback queue; false when it could not be
  // queued (the item is then deleted).
  bool QueueMSCallback(SOnHoldEndpoint* listener);

  Tools::SPortMgr* GetPortManager() const { return portManager; }
  unsigned GetTraceModule() const { return traceModule; }

  // The format of every player: linear PCM, 160 samples per frame, 8000 Hz, 16 bits.
  static const Media::SAudioDataFormat& PlayerFormat();
  // The cache size of every player: files larger than three times it play from a stripe cache.
  static constexpr int kPlayerCacheSize = 50000;
  // Repetitions of a hold file: the unsigned form of -2, which plays without end.
  static constexpr uint32_t kEndlessRepetitions = 4294967294u;

private:
  // 0 the default file's id, -1 the alert tone's, -2 the silence tone's, any other id itself.
  int ResolveId(int id) const;
  SPlayFileEndpointWithRefCnt* FindFile(int resolvedId);
  // The consumer's listener with one reference for the caller: the table's when `erase` takes it out,
  // else a new one. `found` tells whether the consumer was in the table.
  SOnHoldEndpoint* LookUpConsumer(VkTCL::STclCall* consumer, bool erase, bool& found);
  // The same for stopping and suspending, with their traces; null when there is no usable listener.
  SOnHoldEndpoint* HeldListener(VkTCL::STclCall* consumer, bool erase, unsigned long traceId, const char* name);
  template <class Body>
  int WithListener(VkTCL::STclCall* consumer, const char* name, const char* what, Body&& body);
  int DoStopHoldFile(VkTCL::STclCall* consumer);
  int DoSuspendHoldFile(VkTCL::STclCall* consumer);
  // Takes the listener out of service: restore stopped, overlay taken away (not played), player
  // released, and the table's reference dropped.
  void ReleaseListener(SOnHoldEndpoint* listener);
  // Starts a shared player that nobody played yet (or that its last listener stopped).
  static void StartPlayer(SPlayFileEndpointWithRefCnt* player);
  static void StopPlayer(SPlayFileEndpointWithRefCnt* player);

  std::atomic<SMSCallbackEvtQueue*> callbackQueue{nullptr};
  Tools::SCriticalSection lock;
  std::map<VkTCL::STclCall*, SOnHoldEndpoint*> consumers;
  std::map<int, SPlayFileEndpointWithRefCnt*> holdFiles;
  int nextId = 1;
  int defaultId = 0;
  int alertToneId = 0;    // M1
  int silenceToneId = 0;  // M2
  int playbackLevel = 100;
  Tools::SPortMgr* portManager;
  Media::SMediaControl* mediaControl = nullptr;
  unsigned traceModule = 0;
};

// The process's manager as the start-up made it; null before and after.
SOnHoldFileManager* GetOnHoldFileManager();

}  // namespace OnHoldFileMgr
