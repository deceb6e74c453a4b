// What the PBX call control calls outside its own library, in one process-wide registry. Each
// subsystem registers its implementation from its own start-up hook, so adding one changes no PBX
// code; an absent service (null) makes the caller take its own failure path. Tests install fakes and
// reset the registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VkTCL/MediaInfo.h"
#include "VkTCL/TclCall.h"
#include "velklib/Object.h"

namespace VkTCL {
class SGatekeeper;
class STclEndpoint;
}
namespace VkGk {
class SCDRManager;
}
namespace CDS {
class SCDSManager;
}

namespace PBXCtl {

class SPBXCtlEvt;
class SPBXCtlHub;

// What a script asks the voice call to do: the payloads of the call control's play, record and digit
// events, which carry them (the events derive from these).
struct SPlayMessageRequest {
  std::wstring soundFile;
  int skipFirstSeconds = 0;
  int param1 = 0;
  int param2 = 0;
  bool repeatAfterHold = false;
  int fileOwner = 0;
};
struct SRecordMessageRequest {
  int recordTimeout = 0;      // milliseconds
  int stopAfterSilence = 0;   // milliseconds
  std::wstring stopDigits;
};
struct SGetDTMFInputRequest {
  std::wstring soundFile;
  int skipFirstSeconds = 0;
  int repetitions = 0;
  int repetitionInterval = 0;  // seconds
  std::wstring digitMask;
  int timeout = 0;             // seconds
  bool repeatAfterHold = false;
  int fileOwner = 0;
};

// The script server of a hub as the call control sees it. Production leaves the slot empty (the hub
// is its own script server); a test installs a stand-in here that then takes these calls.
class SCtlScriptServerItf {
public:
  virtual ~SCtlScriptServerItf() = default;
  // Feeds one script event (ids 22-47) through the script's own machine; false only below 22.
  virtual bool ProcessFSM(SPBXCtlEvt& event) = 0;
  // Starts the user's routing script on the call; 0 on success.
  virtual int StartScript(int userId, const std::wstring& userName, const std::wstring& internalCalled,
                          const std::wstring& called) = 0;
  // False while the script waits for the disconnect (it still holds the hub).
  virtual bool RemoveCallHub() = 0;
  virtual void SuspScriptExecution() = 0;
  virtual void ResumeScriptExecution() = 0;
  virtual void SetLastRecMsg(const std::wstring& fileName) = 0;
  // A script runs on the call; it waits for the outcome of its connect-to.
  virtual bool HasScriptHost() { return false; }
  virtual bool HasScriptCall() { return false; }
};

// The voice call (device type 5): plays, records and collects digits for scripts.
class SVoiceCallItf {
public:
  virtual ~SVoiceCallItf() = default;
  // 0 started or deferred, 1 failure.
  virtual int SigPlayVoiceMsg(const SPlayMessageRequest& request) = 0;
  virtual int SigRecVoiceMsg(const SRecordMessageRequest& request) = 0;
  virtual int SigGetDTMFInfo(const SGetDTMFInputRequest& request) = 0;
  // 0 with the media the voice call's device can receive, 1 without.
  virtual int GetDataSinkMInfo(VkTCL::SMediaChannelInfoList& list) = 0;
  std::wstring alertToneFile;
  bool skipAlerting = false;
  bool connectCaller = true;
};

// The voice call behind a leg, or null when the leg is none.
class SVoiceCallLookupItf {
public:
  virtual ~SVoiceCallLookupItf() = default;
  virtual SVoiceCallItf* VoiceCallOf(VkTCL::STclCall* leg) = 0;
};

// A voicemail mail object, filled and then spooled into the mail queue.
class SVoxMailItf {
public:
  virtual ~SVoxMailItf() = default;
  virtual void SetSender(const std::string& address) = 0;
  virtual void SetReplyTo(const std::string& address) = 0;
  virtual void AddRecipient(const std::string& address) = 0;
  virtual void AddCc(const std::string& address) = 0;
  virtual void AddBcc(const std::string& address) = 0;
  virtual void SetDate(const std::string& date) = 0;
  virtual void SetSubject(const std::string& subject) = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual void AddBodyPart(const std::string& text, const std::string& charset) = 0;
  virtual void AddAttachment(const std::string& mimeType, const std::string& path, const std::string& fileName) = 0;
  virtual void SetVoicemailData(const std::wstring& callerAddress, const std::wstring& callerName,
                                const std::wstring& time, int length) = 0;
  virtual void SetCalledNumber(const std::wstring& number) = 0;
  virtual void SetCallId(unsigned long callId) = 0;
  virtual bool Send() = 0;
  virtual std::string GetLastError() const = 0;
};

class SMailManagerItf {
public:
  virtual ~SMailManagerItf() = default;
  // A new voicemail mail, or null without SMTP client; the caller deletes it.
  virtual SVoxMailItf* CreateVoxMail() = 0;
  // The mail queue's MIME type of a file extension (lower case, without the full stop); empty when
  // the queue's table lacks it.
  virtual std::string MimeTypeForExtension(const std::string&) { return std::string(); }
};

// The server's own files: a name resolved for a user (as SPathHelper::GetFile does), and the folders
// whose files may leave the server as mail attachments (the users' files, voicemail, recordings).
class SServerFilesItf {
public:
  virtual ~SServerFilesItf() = default;
  // The local path of `name` for the user among the file categories; false when there is none. An
  // absolute path stays as it is.
  virtual bool GetFile(const std::wstring& name, int userId, const std::vector<std::wstring>& categories,
                       std::wstring& localPath) = 0;
  // Absolute folders.
  virtual std::vector<std::string> AttachmentFolders() = 0;
  // Where the calls' own recordings are kept while they run (absolute): a mail attaches a file from
  // there only when it is the call's own recording, never one a script names.
  virtual std::vector<std::string> RecordingFolders() { return {}; }
};

class SAudiofileCompressorItf {
public:
  virtual ~SAudiofileCompressorItf() = default;
  // 1: the codec does not compress, nothing written; 0: written; other: failure (2 unknown codec).
  virtual int CompressFile(const std::wstring& source, const std::wstring& title, const std::wstring& artist,
                           const std::wstring& date, const std::wstring& comment, int codecId,
                           std::wstring& compressedPath, std::wstring& mimeType) = 0;
  // An uncompressed copy of a recording: 0 with its path, 1 when the file is plain WAV already (no
  // copy), other: failure.
  virtual int DecompressFile(const std::wstring& source, std::wstring& uncompressedPath, unsigned long traceId) = 0;
};

// The media control's reading of sound files.
class SMediaControlItf {
public:
  virtual ~SMediaControlItf() = default;
  // False with the playing time of the file; true when it cannot be read.
  virtual bool GetSoundFileInfo(const std::wstring& path, int64_t& durationMs) = 0;
};

// Where a file a script names is found: an absolute path on disk, any other name in the
// configuration store's files of the user (scope mask, categories; none: any).
class SFileLookupItf {
public:
  virtual ~SFileLookupItf() = default;
  // True with the file's local path.
  virtual bool GetFile(const std::wstring& name, int scope, int userId, const std::vector<std::wstring>& categories,
                       std::wstring& localPath) = 0;
};

class SAlertToneItf {
public:
  virtual ~SAlertToneItf() = default;
  // The default alert-tone file; empty when there is none.
  virtual std::wstring DefaultAlertToneFile() = 0;
};

}  // namespace PBXCtl

namespace OnHoldFileMgr {

// The process-wide hold-music manager. Ids: 0 default hold music, -1 alert tone, -2 silence.
class SOnHoldFileManagerItf {
public:
  virtual ~SOnHoldFileManagerItf() = default;
  // 0 with the new file's id; ids are never reused. 1 when the file cannot be played.
  virtual int AddOnHoldFile(const std::wstring& fileName, int& id) = 0;
  // The id is taken literally (no pseudo ids): 0 removed, 6 unknown id, 10 somebody hears it.
  virtual int RemoveOnHoldFile(int id) = 0;
  virtual int RemAllHoldFiles() = 0;
  virtual int PlayHoldFile(int id, VkTCL::STclCall* leg, const VkTCL::SMediaChannelInfo& legMedia,
                           VkTCL::SMediaChannelInfo& musicMedia, bool phone) = 0;
  virtual int ChgHoldFile(int id, VkTCL::STclCall* leg) = 0;
  // An announcement over the leg's hold music, which is lowered to `masterLevel` while it plays and
  // for `afterPlayDelay` + 2 seconds after; times in seconds, levels in percent. 0 when it plays.
  virtual int AddOverlaySrc(const std::wstring& fileName, int startOffset, int repetitions, int pause,
                            int afterPlayDelay, VkTCL::STclCall* leg, int masterLevel, int overlayLevel) = 0;
  virtual int RemoveOverlaySrc(VkTCL::STclCall* leg) = 0;
  // Called with (connection id, played) when the leg's overlay is taken away: played is true when it
  // ended by itself. Called once per registration.
  virtual int SetOvlayFinNotif(VkTCL::STclCall* leg, const Tools::SNotifier& notifier) = 0;
  // Id 0 also sets the level of files added later.
  virtual bool SetPlaybackLevel(int id, int level) = 0;
  virtual bool GetPlaybackLevel(int id, int& level) = 0;
  virtual bool IsHoldFileAvl(int id) = 0;
  virtual std::wstring GetHoldFileForId(int id) = 0;
  virtual void SuspendHoldFile(VkTCL::STclCall* leg) = 0;
  virtual int ResumeHoldFile(VkTCL::STclCall* from, VkTCL::STclCall* to, const VkTCL::SMediaChannelInfo& media,
                             VkTCL::SMediaChannelInfo& musicMedia, bool flag) = 0;
  virtual void StopHoldFile(VkTCL::STclCall* leg) = 0;
  virtual bool IsConToHoldFile(VkTCL::STclCall* leg) = 0;
  virtual int GetDefaultHoldFileId() = 0;
  // Gives the new default file the level set with id 0; false when the id has no file (kept anyway).
  virtual bool SetDefaultHoldFileId(int id) = 0;
  // The alert tone (id -1) and the silence tone (id -2).
  virtual bool HasHoldFileIdM1() = 0;
  virtual bool SetHoldFileIdM1(int id) = 0;
  virtual bool HasHoldFileIdM2() = 0;
  virtual bool SetHoldFileIdM2(int id) = 0;
};

}  // namespace OnHoldFileMgr

namespace PBXCtl {

// The registry. Written by start-up hooks before calls are taken (and by tests), read by actions.
struct SPBXServices {
  // The process-wide PBX endpoint, at which the subsystems register their device types; set and
  // cleared with it by the call control.
  VkTCL::STclEndpoint* pbxEndpoint = nullptr;
  VkTCL::SGatekeeper* gatekeeper = nullptr;
  VkGk::SCDRManager* cdrManager = nullptr;
  CDS::SCDSManager* configCache = nullptr;
  // A stand-in for the hubs' own script servers (tests); production leaves it empty.
  SCtlScriptServerItf* (*scriptServerOf)(SPBXCtlHub* hub) = nullptr;
  SVoiceCallLookupItf* voiceCalls = nullptr;
  OnHoldFileMgr::SOnHoldFileManagerItf* holdMusic = nullptr;
  SMailManagerItf* mail = nullptr;
  SAudiofileCompressorItf* compressor = nullptr;
  SAlertToneItf* alertTone = nullptr;
  SMediaControlItf* mediaControl = nullptr;
  SFileLookupItf* fileLookup = nullptr;
  SServerFilesItf* serverFiles = nullptr;
};

SPBXServices& PBXServices();
// Every slot back to null.
void ResetPBXServices();

}  // namespace PBXCtl
