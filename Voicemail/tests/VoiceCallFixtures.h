// The voice call under test, between a control side that records every request with its (virtual)
// time and answers a Connect as the call control does, and a media box that only records what it is
// asked and ends its actions when the test says so. Virtual time: the send-connect timer fires when
// the test advances the clock; pool work items run when the test runs them.
#pragma once

#include "PbxTestClock.h"
#include "TclFakes.h"

#include "Voicemail/VoiceCall.h"
#include "Voicemail/VoiceCallEndpt.h"
#include "Voicemail/VoicemailTrace.h"
#include "Voicemail/VoxCall.h"

#include "VkTCL/InfoMessage.h"
#include "VkTCL/TclCallHub.h"

#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace CallTest {

namespace Codec = VkTCL::CodecTypes;

inline std::string Narrow(const std::wstring& text) { return Tools::ToNarrowString(text); }

// A media box that records its orders. Plays and recordings run until the test ends them (End) or
// the voice call stops them; a stop ends the action at once through its notifier, as the real box does.
class FakeBox : public Voicemail::VoxBox {
public:
  enum Running { Idle, Playing, Recording };

  FakeBox(Tools::SRefMutex* mutex, void* traceId) : VoxBox(mutex, Voicemail::TraceModule(), traceId) { ++live; }
  ~FakeBox() override { --live; }
  static inline int live = 0;

  int CreateRTPEPAndSockets(const VkTCL::SMediaChannelInfo&) override {
    Log("Sockets");
    return socketsResult;
  }
  int SetRemoteMediaChInfo(const VkTCL::SMediaChannelInfo& remote) override {
    Log("SetRemote " + std::to_string(remote.address.GetPort()));
    return setRemoteResult;
  }
  int UpdateRemoteMediaChInfo(const VkTCL::SMediaChannelInfo& remote) override {
    Log("Update " + std::to_string(remote.address.GetPort()));
    return 0;
  }
  int GetMCInfoByCodec(const VkTCL::SMediaChannelInfo& wanted, VkTCL::SMediaChannelInfoList& out) override {
    out.Clear();
    const int codec = wanted.codec == Codec::Undefined ? Codec::G711u : wanted.codec;
    out.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(Tools::SInAddr(10, 1, 1, 1), 50000), 50001, codec, 20, -1));
    Log("Offer " + std::to_string(int(wanted.codec)));
    return 0;
  }
  int GetDataSinkMChInfoList(VkTCL::SMediaChannelInfoList& out) override {
    out.Clear();
    out.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(Tools::SInAddr(10, 1, 1, 1), 50010), 50011, Codec::G711u, 20, -1));
    return 0;
  }
  int StartPlaying(const std::wstring& file, int skip, int repetitions, int pause, const Tools::SNotifier& done) override {
    if (running != Idle) return Busy;
    if (file.empty()) return Failed;  // as the real box: nothing to play
    Log("Play " + Narrow(file) + " skip " + std::to_string(skip) + " reps " + std::to_string(repetitions) + " pause " +
        std::to_string(pause));
    if (startResult != Ok) return startResult;
    running = Playing;
    finished = done;
    return Ok;
  }
  int StartRecording(Tools::STimeInterval max, Tools::STimeInterval silence, const Tools::SNotifier& done) override {
    if (running != Idle) return Busy;
    Log("Record " + std::to_string(max.GetMilliseconds()) + " " + std::to_string(silence.GetMilliseconds()));
    if (startResult != Ok) return startResult;
    running = Recording;
    suspended = false;
    finished = done;
    return Ok;
  }
  int SuspendRecording() override {
    Log("Suspend");
    if (running == Recording) {
      running = Idle;
      suspended = true;
      CallOwner(finished, RecordSuspended);
    }
    return Ok;
  }
  int ResumeRecording(bool append) override {
    Log(std::string("Resume ") + (append ? "append" : "new"));
    running = Recording;
    suspended = false;
    return Ok;
  }
  int Stop(bool destroy) override {
    Log(std::string("Stop ") + (destroy ? "destroy" : "keep"));
    if (running == Playing) {
      // A play whose end never comes keeps running until the test ends it.
      if (!notifyOnStop) return Ok;
      running = Idle;
      CallOwner(finished, PlayEnded);
      return Ok;
    }
    if (running == Recording || suspended) {
      running = Idle;
      suspended = false;
      CallOwner(finished, RecordStopped);
      return Ok;
    }
    return NothingToStop;
  }
  int GetRecordFileName(std::wstring& out) override {
    if (fileName.empty()) return 1;
    out = fileName;
    return 0;
  }
  Tools::STimeInterval GetRecordLength() override { return Tools::STimeInterval(lengthMs); }
  void SetDTMFNotifier(const Tools::SNotifier& notifier) override { dtmf = notifier; }
  std::wstring GetLastDTMF() override { return digits; }

  // The running action ends on its own (end of file, maximum time, silence).
  void End(int value) {
    if (running == Idle && !suspended) return;
    running = Idle;
    suspended = false;
    CallOwner(finished, value);
  }
  void Digit(const std::wstring& text) {
    digits = text;
    if (dtmf) CallOwner(dtmf, DtmfDetected);
  }
  void Log(const std::string& what) { orders.push_back(what); }
  // The orders since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(orders);
    return out;
  }

  std::vector<std::string> orders;
  Running running = Idle;
  bool suspended = false;
  bool notifyOnStop = true;
  int startResult = Ok;
  int socketsResult = 0;
  int setRemoteResult = 0;
  int64_t lengthMs = 0;
  std::wstring fileName;
  std::wstring digits;
  Tools::SNotifier finished;
  Tools::SNotifier dtmf;
};

class FakeFactory : public Voicemail::VoxCall {
public:
  Voicemail::VoxBox* CreateVoxBox(Tools::SRefMutex* mutex, void* traceId) override {
    last = new FakeBox(mutex, traceId);
    last->IncRef(__FILE__, __LINE__);
    return last;
  }
  FakeBox* last = nullptr;
};

// The call control's side of the leg: every request with the virtual time it came at. A Connect is
// answered like the call control answers it, with SignalConnect from a work item of its own.
class RecordingHub : public VkTCL::STclCallHub {
public:
  explicit RecordingHub(VkTCL::STclCall* leg) : STclCallHub(leg) {}

  struct Request {
    std::string what;
    uint32_t at;
  };

  int OnAlerting(VkTCL::STclCall*, VkTCL::SAddressParams* address, int, int entity, VkTCL::EntityType type) override {
    Add("Alerting " + std::to_string(entity) + " " + std::to_string(int(type)));
    return alertingAnswer;
  }
  int OnConnect(VkTCL::STclCall* call, VkTCL::SMediaChannelInfo*) override {
    Add("Connect");
    if (answerConnect) {
      Tools::SThreadPool pool;
      pool.QueueWorkItem(Tools::SNotifier(new Answer(call, peer)), nullptr, 0);
    }
    return connectAnswer;
  }
  int OnMediaInfo(VkTCL::STclCall*, int, VkTCL::SMediaChannelInfoList*, bool) override {
    Add("MediaInfo");
    return 0;
  }
  int OnTonesAvailable(VkTCL::STclCall*, Tools::SObject*) override {
    Add("TonesAvailable");
    return 0;
  }
  int OnPlayVoiceMsgDone(VkTCL::STclCall*, VkTCL::CallResult result) override {
    Add("PlayDone " + std::to_string(int(result)));
    return 0;
  }
  int OnRecVoiceMsgDone(VkTCL::STclCall*, VkTCL::CallResult result, const std::wstring& file, int seconds) override {
    Add("RecDone " + std::to_string(int(result)) + " " + Narrow(file) + " " + std::to_string(seconds));
    return 0;
  }
  int OnGetDTMFInfoDone(VkTCL::STclCall*, const std::wstring& digits, VkTCL::CallResult result) override {
    Add("DTMFDone " + std::to_string(int(result)) + (digits.empty() ? "" : " " + Narrow(digits)));
    return 0;
  }
  int OnInfoMessage(VkTCL::STclCall*, VkTCL::SBaseInfoMessage* message) override {
    auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(message);
    if (!dtmf) return 1;
    Add("Tone " + Narrow(std::wstring(1, dtmf->GetTone())) + " action " + std::to_string(dtmf->GetAction()) +
        " duration " + std::to_string(dtmf->GetDuration()));
    return 0;
  }
  int OnSetOwnAddress(VkTCL::STclCall*, VkTCL::SAddressParams* address) override {
    ownName = address ? Narrow(address->GetName()) : "";
    return 0;
  }

  // The requests since the last call, as "what@ms" with the time since `origin`.
  std::vector<std::string> Take(uint32_t origin) {
    std::vector<std::string> out;
    for (const Request& r : requests) out.push_back(r.what + "@" + std::to_string(r.at - origin));
    requests.clear();
    return out;
  }

  std::vector<Request> requests;
  VkTCL::SMediaChannelInfo peer{Tools::SIpAddress(Tools::SInAddr(10, 2, 2, 2), 40000), 40001, Codec::G711u, 20, -1};
  bool answerConnect = true;
  int alertingAnswer = 0;
  int connectAnswer = 0;
  std::string ownName;

private:
  class Answer : public Tools::SNotifierFunction {
  public:
    // The leg stays while the answer is queued.
    Answer(VkTCL::STclCall* leg, const VkTCL::SMediaChannelInfo& channel) : SNotifierFunction(leg), channel(channel) {
      VK_INCREF(leg);
    }
    ~Answer() override { VK_DECREF(static_cast<VkTCL::STclCall*>(target)); }
    void Notify(int, int) override {
      auto* leg = static_cast<VkTCL::STclCall*>(target);
      Tools::SRefMutexLock lock(*leg, __FILE__, __LINE__);
      leg->SignalConnect(&channel, false, false, nullptr);
    }

  private:
    VkTCL::SMediaChannelInfo channel;
  };

  void Add(const std::string& what) { requests.push_back({what, Tools::GetTickCount32()}); }
};

// A voicemail device with a user logged on.
inline TclTest::FakeDevice* NewVoicemailDevice(int userId) {
  auto* device = new TclTest::FakeDevice(VkTCL::DeviceTypes::Voicemail);
  device->entityType_ = VkTCL::EntityTypes::Client;
  device->entityId_ = userId;
  VK_INCREF(device);
  return device;
}

inline VkTCL::SMediaChannelInfoList OneChannel(const VkTCL::SMediaChannelInfo& channel) {
  VkTCL::SMediaChannelInfoList list;
  list.Add(channel);
  return list;
}

inline VkTCL::SMediaChannelInfo CallerChannel(Tools::SInAddr address = Tools::SInAddr(10, 2, 2, 2)) {
  return VkTCL::SMediaChannelInfo(Tools::SIpAddress(address, 40000), 40001, Codec::G711u, 20, -1);
}

// Files "found" by the server's lookup: any name but "missing.wav", in /sounds/.
inline void UseTestFiles() {
  Voicemail::SetFileFinder([](const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>&,
                              std::wstring& path) {
    if (pattern == L"missing.wav") return false;
    path = L"/sounds/" + pattern;
    return true;
  });
}

}  // namespace CallTest
