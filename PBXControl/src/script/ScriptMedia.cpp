// A script's media: messages played to the caller (or mixed into the held caller's hold music),
// recordings, digit collection, the busy state of its user and sleeping.
#include "ScriptServerInternal.h"
#include "VkTCL/TclCall.h"
#include "config/CDSManager.h"
#include "velklib/File.h"
#include "velklib/Ref.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

namespace {

const char* BusyGroupName(int state) {
  switch (state) {
    case 0: return "Free";
    case 1: return "Busy";
    case 2: return "NotLoggedIn";
    default: return "<unknown>";
  }
}

}  // namespace

bool SScriptServer::FindFile(const std::wstring& name, const std::vector<std::wstring>& categories,
                             std::wstring& path) {
  path.clear();
  const int user = callHub ? callHub->ScrUserId() : 0;
  if (SFileLookupItf* lookup = PBXServices().fileLookup)
    return lookup->GetFile(name, 0x7FFFFFFF, user, categories, path);
  // Without the service host's lookup: a path on disk as it is, any other name from the user's files
  // in the store (its folders do not count), as a private local copy.
  if (name.empty()) return false;
  if (name[0] == L'/' || name.rfind(L"\\\\", 0) == 0 || (name.size() > 1 && name[1] == L':')) {
    if (!Tools::FileExists(name)) return false;
    path = name;
    return true;
  }
  CDS::SCDSManager* store = PBXServices().configCache;
  if (!store) return false;
  SConfigStore::SFiles::CMFilesFacade files;
  try {
    files = store->GetLibManager().GetFilesFacade();
    const size_t sep = name.find_last_of(L"\\/");
    auto list = files.GetFileList(sep == std::wstring::npos ? name : name.substr(sep + 1), 0x7FFFFFFF, categories, user, true);
    if (list.get_Count() > 0) path = files.GetTarvoFile(list.get_Item(0));
  } catch (const SConfigStore::CMException& x) {
    SCR_TRACE(Tools::TraceWarning, "SScrServer::FindFile", "(" << name << ") " << x.get_Message());
    path.clear();
  }
  if (!files.IsNull()) files.FreeForReuse();
  return !path.empty();
}

void SScriptServer::RegisterOverlayNotifier(VkTCL::STclCall* consumer) {
  OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
  if (music && music->SetOvlayFinNotif(consumer, Tools::SNotifier(new OnOverlayPlayMessageDone_SNotifier(this))) == 0)
    IncRef(__FILE__, __LINE__);  // released by the notifier's call
}

// Asks the originating leg to report digits while the caller listens to the voice call.
void SScriptServer::ArmDigitDetection() {
  if (!callHub || abortDigits.empty() || dtmfDetectionArmed) return;
  auto voice = Tools::SRef<VkTCL::STclCall>::Adopt(callHub->ScrVoiceCallLeg(), VK_HERE);
  if (voice && voice.Get() == callHub->ScrDestinationLeg() && callHub->ScrStartDTMFDetection() == 0)
    dtmfDetectionArmed = true;
  voice.Reset(VK_HERE);
}

bool SScriptServer::AnswerWithTypedDigits(const char* name, const std::wstring& mask) {
  if (digits.empty() || mask.empty()) return false;
  abortDigits = mask;
  SCR_TRACE(Tools::TraceInfo, name, "(" << digits << ") stored to confirm DTMFInput");
  // The timer hands them over as if just received, once the request has been accepted.
  RestartTimer(dtmfInputTimer, 100);
  return true;
}

int SScriptServer::OwnerByName(const std::wstring& userName, std::wstring& reason) {
  try {
    CDS::SCDSManager* store = PBXServices().configCache;
    if (!store) throw SConfigStore::CMException(L"no configuration store");
    return store->GetUsrName(userName, false).get_UserID();
  } catch (const SConfigStore::CMException& x) {
    reason = x.get_Message();
    return -1;
  }
}

// ---- requests -------------------------------------------------------------------------------------

int SScriptServer::CallPlayMessageReq(const std::wstring& file, int skipSeconds, bool repeat, int ownerUserId,
                                      const std::wstring& ownerUserName) {
  constexpr const char* name = "SScrServer::CallPlayMessageReq";
  SScriptLock lock(ScriptLockStore());
  if (!HasHubAndMachine()) return 1;
  SCR_TRACE(Tools::TraceInfo, name,
            "(" << file << ", skip first " << skipSeconds << " sec of message, " << YesNo(repeat) << ","
                << ownerUserId << "," << ownerUserName << ")");
  WaitForTransfer(lock);
  if (!lock.Held() || !HasHubAndMachine()) return 1;
  SCR_TRACE(Tools::TraceInfo, name,
            "2 (" << file << ", skip first " << skipSeconds << " sec of message, " << YesNo(repeat) << ","
                  << ownerUserId << "," << ownerUserName << ")");
  int owner = ownerUserId;
  std::wstring reason;
  if (owner == 0 && !ownerUserName.empty() && (owner = OwnerByName(ownerUserName, reason)) < 0) {
    SCR_TRACE(Tools::TraceInfo, name, "() " << reason << " user name given, but user not found, play message failed");
    return 1;
  }
  if (owner != 0) SCR_TRACE(Tools::TraceInfo3, name, "() play file from user id=" << owner << " instead of script user");
  SPBXCtlScriptPlayMessageEvt request(OrigLeg());
  request.soundFile = file;
  request.skipFirstSeconds = skipSeconds;
  request.repeatAfterHold = repeat;
  request.fileOwner = owner;
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::GetDtmfInputReq(const std::wstring& prompt, int skipSeconds, int repetitions, int interval,
                                   const std::wstring& mask, int timeout, bool repeat, int ownerUserId,
                                   const std::wstring& ownerUserName) {
  constexpr const char* name = "SScrServer::GetDtmfInputReq";
  SScriptLock lock(ScriptLockStore());
  if (!HasHubAndMachine()) return 1;
  auto text = [&](const char* head) {
    std::ostringstream s;
    s << head << prompt << ", skip " << skipSeconds << " sec, rep " << repetitions << ", interval " << interval
      << " sec, mask= '" << mask << "', timeout " << timeout << " sec, " << YesNo(repeat) << ")";
    return s.str();
  };
  SCR_TRACE(Tools::TraceInfo, name, text("("));
  WaitForTransfer(lock);
  if (!lock.Held() || !HasHubAndMachine()) return 1;
  SCR_TRACE(Tools::TraceInfo3, name, text("2 ("));
  int owner = ownerUserId;
  std::wstring reason;
  if (owner == 0 && !ownerUserName.empty() && (owner = OwnerByName(ownerUserName, reason)) < 0) {
    SCR_TRACE(Tools::TraceWarning, name, "() " << reason << ", ignore given username, use script user instead");
    owner = 0;
  }
  SPBXCtlScriptGetDTMFInputEvt request(OrigLeg());
  request.soundFile = prompt;
  request.skipFirstSeconds = skipSeconds;
  request.repetitions = repetitions;
  request.repetitionInterval = interval;
  request.digitMask = mask;
  request.timeout = timeout;
  request.repeatAfterHold = repeat;
  request.fileOwner = owner;
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallRecMessageReq(int timeoutMs, int silenceMs, const std::wstring& mask) {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallRecMessageReq",
            "(recTimeout " << timeoutMs << "ms, stop after silence of " << silenceMs << "ms, digit mask="
                           << (mask.empty() ? std::wstring(L"<not used>") : mask) << ")");
  SPBXCtlScriptRecordMessageEvt request(OrigLeg());
  request.recordTimeout = timeoutMs;
  request.stopAfterSilence = silenceMs;
  request.stopDigits = mask;
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::UserIsBusyReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::UserIsBusyReq", "()");
  SPBXCtlScriptIsBusyReqEvt request(OrigLeg());
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallSleepReq(int milliseconds) {
  // No lock: the call goes on while the script sleeps.
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallSleepReq", "(" << milliseconds << "ms)");
  if (suspended.load())
    sleepPoint.Wait();
  else if (milliseconds > 0)
    sleepPoint.Wait(Tools::STimeInterval(milliseconds));
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallSleepReq", "() done");
  return 0;
}

// ---- playing -------------------------------------------------------------------------------------

int SScriptServer::ActionOnScrPlayMsg(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActionOnScrPlayMsg";
  auto& request = EventAs<SPBXCtlScriptPlayMessageEvt>(event);
  auto fail = [&] {
    Confirm([](SScriptHostItf& h) { return h.CallPlayMessageConf(PBXRes::Failure); });
    return 1;
  };
  if (!CommonChecks(name, std::string("(").append(Tools::WideToUtf8(request.soundFile)), ") no callhub/FSM -> stop script!", true))
    return fail();
  std::wstring file = request.soundFile;
  if (file.empty() || file == L"##holdmusic#") {
    OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
    file = music ? music->GetHoldFileForId(0) : std::wstring();
    if (file.empty()) {
      SCR_TRACE(Tools::TraceError, name, "() no play file name -> confirm PlayMessage with failure!");
      return fail();
    }
    SCR_TRACE(Tools::TraceInfo3, name, "() no play message file given -> use default hold music file instead!");
  }
  SCR_TRACE(Tools::TraceInfo, name, "(" << file << ", " << request.skipFirstSeconds << ")");
  auto* copy = new SPBXCtlScriptPlayMessageEvt(event.GetLeg());
  copy->soundFile = file;
  copy->skipFirstSeconds = request.skipFirstSeconds;
  copy->param1 = request.param1;
  copy->param2 = request.param2;
  copy->repeatAfterHold = request.repeatAfterHold;
  copy->fileOwner = request.fileOwner;
  return Queue(copy) ? 0 : fail();
}

int SScriptServer::ActionOnScrPlayMsgInH(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActionOnScrPlayMsgInH";
  auto& request = EventAs<SPBXCtlScriptPlayMessageEvt>(event);
  auto fail = [&] {
    Confirm([](SScriptHostItf& h) { return h.CallPlayMessageConf(PBXRes::Failure); });
    return 1;
  };
  if (!CommonChecks(name, std::string("(").append(Tools::WideToUtf8(request.soundFile)), ") no callhub/FSM -> stop script!", true))
    return fail();
  VkTCL::STclCall* consumer = callHub->ScrHoldMusicConsumer();
  OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
  if (request.soundFile.empty() || !consumer || !music) return fail();
  std::wstring path;
  if (!FindFile(request.soundFile, CDS::GetAnnouncementCategories(), path)) {
    SCR_TRACE(Tools::TraceWarning, name, "(" << request.soundFile << ") file not found, NO overlay will be played!");
    return fail();
  }
  SCR_TRACE(Tools::TraceInfo, name,
            "(" << request.soundFile << ", " << request.skipFirstSeconds << ") as overlay audio source during hold...");
  if (music->AddOverlaySrc(path, request.skipFirstSeconds, 0, 0, 0, consumer, holdOverlayVolume, 100) != 0) {
    SCR_TRACE(Tools::TraceWarning, name, "(" << request.soundFile << ") overlay NOT added!");
    return fail();
  }
  dtmfInputTimeout = -1;
  RegisterOverlayNotifier(consumer);
  return 0;
}

int SScriptServer::ActScrPlayMsgBreak(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActScrPlayMsgBreak", "() -> NOT possible!");
  Confirm([](SScriptHostItf& h) { return h.CallPlayMessageConf(PBXRes::Failure); });
  return 0;
}

int SScriptServer::PlayMessageDone(SPBXCtlEvt& event, const char* name, bool prompt) {
  if (!currentHost) return 0;
  const int result = EventAs<SPBXCtlScriptPlayMessageDoneEvt>(event).result;
  SCR_TRACE(Tools::TraceInfo, name, "(" << GetResultName(ToPBXResult(result)) << ")");
  if (result == VkTCL::ResultCallTransferred) {
    // A prompt ended by a transfer counts as played; the transfer took the digit detection along.
    dtmfDetectionArmed = false;
    pendingResult = VkTCL::ResultSuccess;
  } else {
    pendingResult = result;
  }
  if (dtmfInputTimeout > 0 && pendingResult != VkTCL::ResultFailure) {
    SCR_TRACE(Tools::TraceInfo3, name, "(" << dtmfInputTimeout << ") (re)start DTMF input timer...");
    RestartTimer(dtmfInputTimer, dtmfInputTimeout * 1000LL);
    dtmfInputTimeout = -1;
    return 1;
  }
  dtmfInputTimeout = -1;
  const int answer = ToPBXResult(pendingResult);
  if (prompt)
    currentHost->GetDtmfInputConf(std::wstring(), answer);
  else
    currentHost->CallPlayMessageConf(answer);
  return 0;
}

int SScriptServer::ActOnScrPlayMsgDon(SPBXCtlEvt& event) {
  return PlayMessageDone(event, "SScrServer::ActOnScrPlayMsgDon", false);
}

int SScriptServer::ActOnScrPMsgDoneGDI(SPBXCtlEvt& event) {
  return PlayMessageDone(event, "SScrServer::ActOnScrPMsgDoneGDI", true);
}

// The hold-music manager names the consumer's connection first, then whether the overlay played out.
void SScriptServer::OnOverlayPlayMessageDone(int, int completed) {
  constexpr const char* name = "SScrServer::OnOverlayPlayMsgDone";
  {
    SScriptLock lock(ScriptLockStore());
    VkTCL::STclCall* orig = OrigLeg();
    if (completed && orig) {
      if (dtmfInputTimeout == -1) {
        SCR_TRACE(Tools::TraceInfo3, name, "() confirm PlayMeassage");
        SPBXCtlScriptPlayMessageDoneEvt done(orig);
        done.result = VkTCL::ResultSuccess;
        ProcessFSM(done);
      } else if (dtmfInputTimeout > 0) {
        SCR_TRACE(Tools::TraceInfo3, name, "(" << dtmfInputTimeout << ") start DTMF input timer...");
        RestartTimer(dtmfInputTimer, dtmfInputTimeout * 1000LL);
      } else {
        SCR_TRACE(Tools::TraceInfo3, name, "() confirm GetDTMFInfo");
        SPBXCtlScriptGetDTMFInputDoneEvt done(orig);
        done.result = VkTCL::ResultScriptActionTimeout;
        ProcessFSM(done);
      }
    }
  }
  DecRef(__FILE__, __LINE__);
}

// ---- recording -----------------------------------------------------------------------------------

int SScriptServer::ActionOnScrRecMsg(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActionOnScrRecMsg";
  auto& request = EventAs<SPBXCtlScriptRecordMessageEvt>(event);
  auto fail = [&] {
    Confirm([](SScriptHostItf& h) { return h.CallRecMessageConf(std::wstring(), PBXRes::Failure); });
    return 1;
  };
  digits.clear();
  if (!CommonChecks(name, std::string("(").append(std::to_string(request.recordTimeout)), ") no callhub/FSM -> stop script!", true))
    return fail();
  SCR_TRACE(Tools::TraceInfo, name,
            "(timeout= " << request.recordTimeout << " ms, silence timeout= " << request.stopAfterSilence
                         << " ms, digit mask '" << request.stopDigits << "')");
  auto* copy = new SPBXCtlScriptRecordMessageEvt(event.GetLeg());
  copy->recordTimeout = request.recordTimeout;
  copy->stopAfterSilence = request.stopAfterSilence;
  if (!Queue(copy)) return fail();
  SetLastRecording(std::wstring());
  lastRecMsgLength = 0;
  abortDigits = request.stopDigits;
  dtmfInputTimeout = -1;
  ArmDigitDetection();
  return 0;
}

int SScriptServer::ActScrRecMsgBreak(SPBXCtlEvt& event) {
  auto& request = EventAs<SPBXCtlScriptRecordMessageEvt>(event);
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActScrRecMsgBreak",
            "(" << request.recordTimeout << ", " << request.stopAfterSilence << ", " << request.stopDigits
                << ") -> NOT possible!");
  Confirm([](SScriptHostItf& h) { return h.CallRecMessageConf(std::wstring(), PBXRes::Failure); });
  return 0;
}

int SScriptServer::ActOnScrRecMsgDone(SPBXCtlEvt& event) {
  auto& done = EventAs<SPBXCtlScriptRecordMessageDoneEvt>(event);
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrRecMsgDone",
            "(" << GetResultName(ToPBXResult(done.result)) << ", " << done.fileName << ", Recordlen= " << done.value
                << ", DTMFDigits= " << done.text << ")");
  SetLastRecording(done.fileName);
  lastRecMsgLength = done.value;
  if (done.result == VkTCL::ResultCallDisconnected && !digits.empty()) {
    // A stop digit ended the recording.
    Confirm([&](SScriptHostItf& h) { return h.CallRecMessageConf(digits, PBXRes::Success); });
    digits.clear();
    pendingResult = VkTCL::ResultSuccess;
  } else {
    Confirm([&](SScriptHostItf& h) { return h.CallRecMessageConf(std::wstring(), ToPBXResult(done.result)); });
    pendingResult = done.result;
  }
  return 0;
}

// ---- digit collection ----------------------------------------------------------------------------

int SScriptServer::ActOnScrGetDTMFInp(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActOnScrGetDTMFInp";
  auto& request = EventAs<SPBXCtlScriptGetDTMFInputEvt>(event);
  auto fail = [&] {
    Confirm([](SScriptHostItf& h) { return h.GetDtmfInputConf(std::wstring(), PBXRes::Failure); });
    return 1;
  };
  if (!CommonChecks(name, std::string("(").append(Tools::WideToUtf8(request.soundFile)), ") no callhub -> stop script!", true))
    return fail();
  std::wstring prompt = request.soundFile;
  if (prompt == L"##holdmusic#" || (prompt.empty() && request.repetitions > 0)) {
    OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
    prompt = music ? music->GetHoldFileForId(0) : std::wstring();
    if (prompt.empty()) {
      SCR_TRACE(Tools::TraceError, name, "() no play file name -> confirm GetDTMFInput with failure!");
      return fail();
    }
    SCR_TRACE(Tools::TraceInfo3, name, "() no play message file given -> use default hold music file!");
  }
  SCR_TRACE(Tools::TraceInfo, name, "(" << prompt << ", DTMF mask= " << request.digitMask << ")");
  if (AnswerWithTypedDigits(name, request.digitMask)) return 0;
  abortDigits = request.digitMask;
  auto voice = Tools::SRef<VkTCL::STclCall>::Adopt(callHub->ScrVoiceCallLeg(), VK_HERE);
  const bool voiceConnected = voice && voice.Get() == callHub->ScrDestinationLeg();
  voice.Reset(VK_HERE);
  if (!prompt.empty() || !voiceConnected) {
    auto* play = new SPBXCtlScriptPlayMessageEvt(event.GetLeg());
    play->soundFile = prompt;
    play->skipFirstSeconds =
        request.skipFirstSeconds > 0 && request.repetitions > 0 ? 0 : request.skipFirstSeconds;
    play->param1 = request.repetitions;
    play->param2 = request.repetitionInterval;
    play->repeatAfterHold = request.repeatAfterHold;
    play->fileOwner = request.fileOwner;
    dtmfInputTimeout = request.timeout;
    if (!Queue(play)) return fail();
  } else if (request.timeout > 0) {
    RestartTimer(dtmfInputTimer, request.timeout * 1000LL);
  } else {
    return fail();
  }
  ArmDigitDetection();
  return 0;
}

int SScriptServer::ActionOnScrGetDTMFInfHld(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSer::ActionOnScrGetDTMFInfHld";
  auto& request = EventAs<SPBXCtlScriptGetDTMFInputEvt>(event);
  auto fail = [&] {
    Confirm([](SScriptHostItf& h) { return h.GetDtmfInputConf(std::wstring(), PBXRes::Failure); });
    return 1;
  };
  if (!CommonChecks(name, std::string("(").append(Tools::WideToUtf8(request.soundFile)), ") no callhub -> stop script!", true))
    return fail();
  if (AnswerWithTypedDigits(name, request.digitMask)) return 0;
  if (request.soundFile.empty()) {
    SCR_TRACE(Tools::TraceWarning, name, "() no play message file given for overlay!");
    return fail();
  }
  std::wstring path;
  if (!FindFile(request.soundFile, CDS::GetAnnouncementCategories(), path)) {
    SCR_TRACE(Tools::TraceWarning, name, "(" << request.soundFile << ") file not found, NO overlay will be played!");
    return fail();
  }
  SCR_TRACE(Tools::TraceInfo, name,
            "(" << request.digitMask << ", " << request.soundFile << ", " << request.skipFirstSeconds
                << ") as overlay audio source during hold...");
  VkTCL::STclCall* consumer = callHub->ScrHoldMusicConsumer();
  OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
  const int repetitions = request.repetitions > 0 ? request.repetitions - 1 : request.repetitions;
  if (!music || !consumer ||
      music->AddOverlaySrc(path, request.skipFirstSeconds, repetitions, request.repetitionInterval, request.timeout,
                           consumer, holdOverlayVolume, 100) != 0) {
    SCR_TRACE(Tools::TraceWarning, name, "(" << request.soundFile << ") overlay NOT added!");
    return fail();
  }
  abortDigits = request.digitMask;
  dtmfInputTimeout = request.timeout;
  if (!abortDigits.empty() && !dtmfDetectionArmed && callHub->ScrStartDTMFDetection() == 0) dtmfDetectionArmed = true;
  RegisterOverlayNotifier(consumer);
  return 0;
}

int SScriptServer::ActOnScrDTMFBreak(SPBXCtlEvt& event) {
  auto& request = EventAs<SPBXCtlScriptGetDTMFInputEvt>(event);
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrDTMFBreak", "(" << request.digitMask << ") -> NOT possible!");
  Confirm([](SScriptHostItf& h) { return h.GetDtmfInputConf(std::wstring(), PBXRes::Failure); });
  return 0;
}

int SScriptServer::ActOnScrGetDTMFID(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActOnScrGetDTMFID";
  auto& done = EventAs<SPBXCtlScriptGetDTMFInputDoneEvt>(event);
  if (!done.digits.empty()) {
    const std::wstring kept = FilterDigits(done.digits);
    if (kept.empty()) return 1;  // none of them is wanted: the collection goes on
    if (auto voice = Tools::SRef<VkTCL::STclCall>::Adopt(callHub ? callHub->ScrVoiceCallLeg() : nullptr, VK_HERE)) {
      voice->Disconnect(VkTCL::ResultSuccess);  // ends the prompt
      voice.Reset(VK_HERE);
    }
    StopTimer(dtmfInputTimer);
    dtmfInputTimeout = -1;
    pendingResult = done.result;
    SCR_TRACE(Tools::TraceInfo, name, "(" << kept << ") confirm DTMFInput with 'Success'");
    Confirm([&](SScriptHostItf& h) { return h.GetDtmfInputConf(kept, PBXRes::Success); });
    return 0;
  }
  StopTimer(dtmfInputTimer);
  dtmfInputTimeout = -1;
  pendingResult = done.result;
  SCR_TRACE(Tools::TraceInfo, name, "() confirm DTMFInput with reason " << CallResultText(done.result));
  Confirm([&](SScriptHostItf& h) { return h.GetDtmfInputConf(std::wstring(), ToPBXResult(done.result)); });
  return 0;
}

int SScriptServer::ActOnScrGetDTMFIDInHold(SPBXCtlEvt& event) {
  auto& done = EventAs<SPBXCtlScriptGetDTMFInputDoneEvt>(event);
  dtmfInputTimeout = -1;
  pendingResult = done.result;
  if (!done.digits.empty()) {
    const std::wstring kept = FilterDigits(done.digits);
    if (kept.empty()) return 1;
    RemoveOverlay();
    Confirm([&](SScriptHostItf& h) { return h.GetDtmfInputConf(kept, PBXRes::Success); });
    return 0;
  }
  RemoveOverlay();
  Confirm([&](SScriptHostItf& h) { return h.GetDtmfInputConf(std::wstring(), ToPBXResult(done.result)); });
  return 0;
}

int SScriptServer::ActOnScrGetDTMFIDScrRun(SPBXCtlEvt& event) {
  auto& done = EventAs<SPBXCtlScriptGetDTMFInputDoneEvt>(event);
  digits += done.digits;
  SCR_TRACE(Tools::TraceInfo3, "SScrServer::ActOnScrGetDTMFIDScrRun",
            "(" << done.digits << ") stored for next GetDTMFInput, available digits:" << digits);
  return 0;
}

int SScriptServer::ActOnScrGetDTMFIDInConTo(SPBXCtlEvt& event) {
  auto& done = EventAs<SPBXCtlScriptGetDTMFInputDoneEvt>(event);
  dtmfInputTimeout = -1;
  pendingResult = done.result;
  if (done.digits.empty()) return 0;
  const std::wstring kept = FilterDigits(done.digits);
  if (kept.empty()) return 1;
  if (auto voice = Tools::SRef<VkTCL::STclCall>::Adopt(callHub ? callHub->ScrVoiceCallLeg() : nullptr, VK_HERE)) {
    voice->Disconnect(VkTCL::ResultSuccess);
    voice.Reset(VK_HERE);
  }
  digits = kept;
  auto* cancel = new SPBXCtlDisconnectEvt(nullptr);
  cancel->reason = VkTCL::ResultCallCanceled;
  cancel->kind = DiscScriptCallCanceled;
  Queue(cancel);  // the connect-to then ends with its "Done" event
  return 0;
}

int SScriptServer::ActOnScrGetDTMFIDInRecM(SPBXCtlEvt& event) {
  auto& done = EventAs<SPBXCtlScriptGetDTMFInputDoneEvt>(event);
  dtmfInputTimeout = -1;
  pendingResult = done.result;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrGetDTMFIDInRecM", "(" << done.digits << ")");
  if (done.digits.empty()) return 0;
  const std::wstring kept = FilterDigits(done.digits);
  if (kept.empty()) return 1;
  digits = kept;
  auto* stop = new SPBXCtlDisconnectEvt(nullptr);
  stop->reason = VkTCL::ResultSuccess;
  stop->kind = DiscScriptRecMessageCanceled;
  Queue(stop);  // the recording then ends with ResultCallDisconnected
  return 0;
}

// ---- busy state ----------------------------------------------------------------------------------

int SScriptServer::ActionOnScrIsUserBusy(SPBXCtlEvt& event) {
  if (!callHub) return 1;
  auto& request = EventAs<SPBXCtlScriptIsBusyReqEvt>(event);
  if (cachedBusyState == 3 || !request.who.empty()) {
    auto* copy = new SPBXCtlScriptIsBusyReqEvt(event.GetLeg());
    copy->who = request.who;
    return Queue(copy) ? 0 : 1;
  }
  std::ostringstream state;
  PrintUserBusyState(state, cachedBusyState);
  SCR_TRACE(Tools::TraceInfo, "SScrSer::ActionOnScrIsUserBusy", "() (cached result) user is " << state.str());
  const bool busy = cachedBusyState != 0;
  return Confirm([&](SScriptHostItf& h) { return h.UserIsBusyConf(busy); }) == 0 ? 1 : 0;
}

int SScriptServer::ActOnScrIsUserBusyDone(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSer::ActOnScrIsUserBusyDone";
  const int busyState = EventAs<SPBXCtlScriptIsBusyDoneEvt>(event).result;
  const int answer = busyState == 0 ? 0 : busyState == 2 ? 2 : 1;
  if (event.GetLeg()) {
    if (busyStateCacheTime != 0) {
      cachedBusyState = busyState;
      RestartTimer(userBusyStateTimer, busyStateCacheTime * 1000LL);
    }
    std::ostringstream state;
    PrintUserBusyState(state, cachedBusyState);
    SCR_TRACE(Tools::TraceInfo, name, "() user state is: " << state.str());
    return Confirm([&](SScriptHostItf& h) { return h.UserIsBusyConf(answer != 0); }) != 0 ? 1 : 0;
  }
  SCR_TRACE(Tools::TraceInfo, name, "() user or group is " << BusyGroupName(busyState));
  Confirm([&](SScriptHostItf& h) { return h.IsUserOrGrpBusyConf(answer); });
  return 0;
}

int SScriptServer::ActOnScrIsUserBusyBreak(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceInfo, "SScrSer::ActOnScrIsUserBusyBreak", "() deny query with 'User Busy'!");
  return Confirm([](SScriptHostItf& h) { return h.UserIsBusyConf(true); }) == 0 ? 1 : 0;
}

}  // namespace PBXCtl
