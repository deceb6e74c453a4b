// Fakes of the services the PBX reaches through its registry: a script server that records what it
// is fed and answers as told, hold music, mail, the audio-file compressor and the voice call. A
// fixture installs them with Install() and resets the registry afterwards.
#pragma once

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PBXControl/CtlFsm.h"
#include "PBXControl/Events.h"
#include "seam/Services.h"
#include "velklib/String.h"

namespace PbxTest {

// Records every event fed to ProcessFSM (id and, for done events, the result), queues the script's
// requests (events 22-47) on a machine when told, and accepts or refuses answers.
class FakeScriptServer : public PBXCtl::SCtlScriptServerItf {
public:
  // The result stays -1 for an event that is none of the five done types ProcessFSM looks for, so
  // -1 here can simply mean that the event carried no result.
  struct Fed {
    int id;
    int result;
  };
  // Records first and decides afterwards, so an event this fake turns down still shows up in fed.
  // A test reads the order of arrival from fed and steers the answer with accept.
  bool ProcessFSM(PBXCtl::SPBXCtlEvt& event) override {
    int result = -1;
    if (auto* r = dynamic_cast<PBXCtl::SPBXCtlResultEvt<PBXCtl::EvScrPeerTerm>*>(&event)) result = r->result;
    if (auto* r = dynamic_cast<PBXCtl::SPBXCtlScriptConnectToDoneEvt*>(&event)) result = r->result;
    if (auto* r = dynamic_cast<PBXCtl::SPBXCtlScriptIsBusyDoneEvt*>(&event)) result = r->result;
    if (auto* r = dynamic_cast<PBXCtl::SPBXCtlScriptPlayMessageDoneEvt*>(&event)) result = r->result;
    if (auto* r = dynamic_cast<PBXCtl::SPBXCtlScriptGetDTMFInputDoneEvt*>(&event)) {
      result = r->result;
      // Digits pile up over all inputs of a test: "12" followed by "3" leaves "123". A test that
      // wants one input alone has to clear the string in between.
      digits += r->digits;
    }
    fed.push_back({event.GetId(), result});
    // Ids below EvScrCallProc are refused whatever accept says; accept counts only from that id
    // upwards.
    if (event.GetId() < PBXCtl::EvScrCallProc) return false;
    return accept;
  }
  // The two vectors grow together, so the same index gives name and user of one start. A start is
  // recorded even when startAnswer reports a failure.
  int StartScript(int userId, const std::wstring& userName, const std::wstring&, const std::wstring&) override {
    started.push_back(userName);
    startedUsers.push_back(userId);
    return startAnswer;
  }
  // With the default waitForDisconnect of false this answers true.
  bool RemoveCallHub() override { return !waitForDisconnect; }
  void SuspScriptExecution() override { ++suspended; }
  void ResumeScriptExecution() override { ++resumed; }
  void SetLastRecMsg(const std::wstring& fileName) override { lastRecMsg = fileName; }
  bool HasScriptHost() override { return hostRuns; }
  bool HasScriptCall() override { return waitsForConnectTo; }
  bool hostRuns = false;
  bool waitsForConnectTo = false;

  // The script's next request, queued on `fsm` as the script server does (post true).
  void Request(PBXCtl::SPBXCtlFSM& fsm, PBXCtl::SPBXCtlEvt* event) {
    // The id is taken before the event is handed to the machine; after QueueEvent this class
    // doesn't touch the event again.
    requests.push_back(event->GetId());
    fsm.QueueEvent(event, true);
  }

  std::vector<Fed> fed;
  std::vector<int> requests;
  std::vector<std::wstring> started;
  std::vector<int> startedUsers;
  std::wstring digits;  // of the digit inputs fed
  bool accept = true;
  bool waitForDisconnect = false;
  int startAnswer = 0;
  int suspended = 0, resumed = 0;
  std::wstring lastRecMsg;
};

class FakeHoldMusic : public OnHoldFileMgr::SOnHoldFileManagerItf {
public:
  // playAnswer sets only the return value: the log line and the listener entry are made for any
  // answer. A leg played to twice is listed twice.
  int PlayHoldFile(int id, VkTCL::STclCall* leg, const VkTCL::SMediaChannelInfo&, VkTCL::SMediaChannelInfo&,
                   bool) override {
    log.push_back("play " + std::to_string(id));
    listeners.push_back(leg);
    return playAnswer;
  }
  int ChgHoldFile(int id, VkTCL::STclCall*) override {
    log.push_back("change " + std::to_string(id));
    return 0;
  }
  // Ids handed out by AddOnHoldFile start at 7 and so are not among the available ones; only these
  // three are.
  bool IsHoldFileAvl(int id) override { return id == 0 || id == -1 || id == -2; }
  std::wstring GetHoldFileForId(int id) override { return L"hold" + std::to_wstring(id) + L".wav"; }
  // Leaves listeners alone, so IsConToHoldFile still answers true for a suspended leg.
  void SuspendHoldFile(VkTCL::STclCall*) override { log.push_back("suspend"); }
  int ResumeHoldFile(VkTCL::STclCall*, VkTCL::STclCall* to, const VkTCL::SMediaChannelInfo&, VkTCL::SMediaChannelInfo&,
                     bool) override {
    log.push_back("resume");
    // The leg that joins is the second one passed, the one resumed to; the first is neither used
    // nor removed from the list.
    listeners.push_back(to);
    return 0;
  }
  void StopHoldFile(VkTCL::STclCall* leg) override {
    log.push_back("stop");
    // Removes every entry of the leg, so one stop undoes a play plus a resume on the same leg. A
    // leg that isn't listed changes nothing but still logs "stop".
    listeners.erase(std::remove(listeners.begin(), listeners.end(), leg), listeners.end());
  }
  int AddOnHoldFile(const std::wstring& path, int& id) override {
    log.push_back("add " + Tools::WideToUtf8(path));
    // The id is given out and the counter moves on whatever addAnswer is: the first call yields 7,
    // the next 8.
    id = nextFileId++;
    return addAnswer;
  }
  int RemoveOnHoldFile(int id) override {
    log.push_back("remove " + std::to_string(id));
    return removeAnswer;
  }
  int RemAllHoldFiles() override { return 0; }
  bool IsConToHoldFile(VkTCL::STclCall* leg) override {
    return std::find(listeners.begin(), listeners.end(), leg) != listeners.end();
  }
  // Logged in the order a script names them: repetitions, pause, after-play delay, start offset.
  int AddOverlaySrc(const std::wstring& path, int startOffset, int repetitions, int pause, int afterPlayDelay,
                    VkTCL::STclCall*, int master, int level) override {
    // The log order differs from the parameter order. A call with start offset 500, repetitions 2,
    // pause 100, after-play delay 50, master 0 and level 80 on a.wav logs "overlay a.wav 2 100 50
    // 500 0 80".
    log.push_back("overlay " + Tools::WideToUtf8(path) + " " + std::to_string(repetitions) + " " +
                  std::to_string(pause) + " " + std::to_string(afterPlayDelay) + " " + std::to_string(startOffset) +
                  " " + std::to_string(master) + " " + std::to_string(level));
    return overlayAnswer;
  }
  int RemoveOverlaySrc(VkTCL::STclCall*) override {
    log.push_back("remove overlay");
    return 0;
  }
  // There is one notifier for all legs, so a later call replaces the earlier one.
  int SetOvlayFinNotif(VkTCL::STclCall*, const Tools::SNotifier& notifier) override {
    overlayDone = notifier;
    return 0;
  }
  // Ends the overlay as the manager does: once, then forgets the notifier.
  void FinishOverlay(bool completed) {
    // Copied and cleared before the call, so a handler that sets a new notifier from inside Notify
    // keeps it, and a second FinishOverlay without a new one does nothing.
    Tools::SNotifier n = overlayDone;
    overlayDone = Tools::SNotifier();
    if (n) n.Notify(0, completed ? 1 : 0);
  }
  bool SetPlaybackLevel(int, int) override { return true; }
  bool GetPlaybackLevel(int, int& level) override {
    level = 100;
    return true;
  }
  int GetDefaultHoldFileId() override { return 0; }
  bool SetDefaultHoldFileId(int) override { return true; }
  bool HasHoldFileIdM1() override { return true; }
  bool SetHoldFileIdM1(int) override { return true; }
  bool HasHoldFileIdM2() override { return true; }
  bool SetHoldFileIdM2(int) override { return true; }

  std::vector<std::string> log;
  std::vector<VkTCL::STclCall*> listeners;
  int playAnswer = 0;
  int addAnswer = 0, removeAnswer = 0, overlayAnswer = 0;
  int nextFileId = 7;
  Tools::SNotifier overlayDone;
};

class FakeVoxMail : public PBXCtl::SVoxMailItf {
public:
  // Holds a reference to the caller's vector, which must outlive the mail.
  explicit FakeVoxMail(std::vector<std::string>& sent) : sent(sent) {}
  void SetSender(const std::string& a) override { text += "From: " + a + "\n"; }
  void SetReplyTo(const std::string& a) override { text += "Reply-To: " + a + "\n"; }
  void AddRecipient(const std::string& a) override { text += "To: " + a + "\n"; }
  void AddCc(const std::string& a) override { text += "Cc: " + a + "\n"; }
  void AddBcc(const std::string& a) override { text += "Bcc: " + a + "\n"; }
  void SetDate(const std::string& d) override { text += "Date: " + d + "\n"; }
  void SetSubject(const std::string& s) override { text += "Subject: " + s + "\n"; }
  void SetText(const std::string& t) override { text += t + "\n"; }
  // Only the text is kept; the second argument is dropped. Lines appear in the order the setters
  // were called.
  void AddBodyPart(const std::string& t, const std::string&) override { text += t + "\n"; }
  void AddAttachment(const std::string& mime, const std::string&, const std::string& name) override {
    text += "Attachment: " + name + " (" + mime + ")\n";
  }
  void SetVoicemailData(const std::wstring&, const std::wstring&, const std::wstring&, int length) override {
    text += "Length: " + std::to_string(length) + "\n";
  }
  void SetCalledNumber(const std::wstring&) override {}
  void SetCallId(unsigned long) override {}
  bool Send() override {
    // A failed send leaves sent as it was. After a successful one the text is kept, so sending
    // again would add the same mail a second time.
    if (fail) return false;
    sent.push_back(text);
    return true;
  }
  std::string GetLastError() const override { return fail ? "queue full" : ""; }
  bool fail = false;

private:
  std::vector<std::string>& sent;
  std::string text;
};

class FakeMail : public PBXCtl::SMailManagerItf {
public:
  PBXCtl::SVoxMailItf* CreateVoxMail() override {
    if (!smtp) return nullptr;
    auto* mail = new FakeVoxMail(sent);
    // The flag is copied when the mail is made; changing queueFull later doesn't affect mails
    // already handed out.
    mail->fail = queueFull;
    return mail;
  }
  // Matches "txt" exactly, without a dot; any other extension gives an empty type.
  std::string MimeTypeForExtension(const std::string& ext) override { return ext == "txt" ? "text/plain" : ""; }
  std::vector<std::string> sent;
  bool smtp = true;
  bool queueFull = false;
};

class FakeCompressor : public PBXCtl::SAudiofileCompressorItf {
public:
  int CompressFile(const std::wstring& source, const std::wstring&, const std::wstring&, const std::wstring&,
                   const std::wstring&, int codecId, std::wstring& path, std::wstring& mime) override {
    // A set status, 0 included, returns before path and mime are written, so a test that needs the
    // output names must leave it at -1.
    if (status >= 0) return status;
    if (codecId == 0) return 1;
    // The suffix is appended, not exchanged: "a.wav" becomes "a.wav.mp3", which DecompressFile
    // turns back into "a.wav".
    path = source + L".mp3";
    mime = L"audio/mpeg";
    std::error_code ec;  // a source that does not exist leaves no copy
    // The error code form doesn't throw. A target that already exists is left as it is, and the
    // answer is still 0.
    std::filesystem::copy_file(Tools::ToNarrowString(source), Tools::ToNarrowString(path), ec);
    return 0;
  }
  int DecompressFile(const std::wstring& source, std::wstring& path, unsigned long) override {
    // The length check comes first because the subtraction would wrap on a shorter name and
    // compare would throw. No file is written here; only the name is cut.
    if (source.size() < 4 || source.compare(source.size() - 4, 4, L".mp3") != 0) return 1;
    path = source.substr(0, source.size() - 4);
    return 0;
  }
  int status = -1;  // answered as it is when set
};

class FakeVoiceCall : public PBXCtl::SVoiceCallItf {
public:
  int SigPlayVoiceMsg(const PBXCtl::SPlayMessageRequest&) override { return log("play"); }
  int SigRecVoiceMsg(const PBXCtl::SRecordMessageRequest&) override { return log("record"); }
  int SigGetDTMFInfo(const PBXCtl::SGetDTMFInputRequest&) override { return log("dtmf"); }
  int GetDataSinkMInfo(VkTCL::SMediaChannelInfoList& list) override {
    list = media;
    return 0;
  }
  // Shared by the three request methods: the request is noted even when answer is a failure.
  int log(const char* what) {
    requests.push_back(what);
    return answer;
  }
  std::vector<std::string> requests;
  VkTCL::SMediaChannelInfoList media{true, false, false};
  int answer = 0;
};

// The voice calls by leg (device type 5 legs the test made); with `everyVoiceLeg` each leg to a
// voice device gets one on first sight, as each of the server's voice-call legs has one.
class FakeVoiceCalls : public PBXCtl::SVoiceCallLookupItf {
public:
  // Legs already listed win before any other check, so a test can give a leg of any device type a
  // voice call by adding it to calls.
  PBXCtl::SVoiceCallItf* VoiceCallOf(VkTCL::STclCall* leg) override {
    for (auto& [l, v] : calls)
      if (l == leg) return v.get();
    if (!everyVoiceLeg || !leg || !leg->GetDevice() || leg->GetDevice()->GetDeviceType() != VkTCL::DeviceType::Voicemail)
      return nullptr;
    calls.emplace_back(leg, std::make_unique<FakeVoiceCall>());
    // The object is held by a unique_ptr, so this pointer stays valid when the vector grows later.
    return calls.back().second.get();
  }
  std::vector<std::pair<VkTCL::STclCall*, std::unique_ptr<FakeVoiceCall>>> calls;
  bool everyVoiceLeg = false;
};

class FakeAlertTone : public PBXCtl::SAlertToneItf {
public:
  std::wstring DefaultAlertToneFile() override { return file; }
  std::wstring file = L"alert.wav";
};

// All the fakes, installed in the registry for the fixture's life.
struct ServiceFakes {
  FakeHoldMusic holdMusic;
  FakeMail mail;
  FakeCompressor compressor;
  FakeVoiceCalls voiceCalls;
  FakeAlertTone alertTone;
  // The members are already built when this body runs. The registry gets plain pointers to them,
  // so a second instance would take over all five entries.
  ServiceFakes() {
    PBXCtl::SPBXServices& s = PBXCtl::PBXServices();
    s.holdMusic = &holdMusic;
    s.mail = &mail;
    s.compressor = &compressor;
    s.voiceCalls = &voiceCalls;
    s.alertTone = &alertTone;
  }
  // Runs before the members are destroyed, so the registry is reset while the fakes it points to
  // still exist.
  ~ServiceFakes() { PBXCtl::ResetPBXServices(); }
};

}  // namespace PbxTest
