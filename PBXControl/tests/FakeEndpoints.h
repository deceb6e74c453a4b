// The protocol side of call-flow tests: an endpoint whose legs are LoggingCalls, registered at the
// PBX's endpoint for the device types of phones, clients and gateways, and one for voicemail devices
// (type 5) whose legs answer script requests as the server's voice calls do: ring, connect after the
// alerting time, then report the request done.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FakeLegs.h"
#include "TclFakes.h"
#include "velklib/Timer.h"

namespace PbxTest {

// A leg towards the server's own voice device. The first play, record or digit request alerts, sends
// the media info and connects `alertMs` virtual ms later (at once with skipAlerting); the PBX's
// SignalConnect then runs the request, which reports done with `actionResult`.
class VoiceCallLeg : public LoggingCall {
public:
  explicit VoiceCallLeg(VkTCL::SDevice* device) : LoggingCall(device) {
    connectTimer.SetNotifier(Tools::SNotifier(new OnSendConnect_SNotifier(this)));
  }
  ~VoiceCallLeg() override { connectTimer.Stop(true); }

  bool skipAlerting = false;
  int alertMs = 2000;
  VkTCL::CallResult actionResult = VkTCL::ResultSuccess;
  std::wstring digits;                      // what a digit request collects
  std::wstring recording = L"message.wav";  // what a record request leaves
  int recordedSeconds = 0;                  // and its length
  bool connected = false;

  // Exactly one offered channel, as the voice device takes it.
  int StartCall(int callId, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* list) override {
    if (!list || list->Size() != 1) {
      log.push_back("StartCall refused");
      return 3;
    }
    return LoggingCall::StartCall(callId, type, list);
  }
  int SignalPlayVoiceMsg(const std::wstring& file, int a, int b, int c, unsigned d, int e) override {
    LoggingCall::SignalPlayVoiceMsg(file, a, b, c, d, e);
    return Request("play");
  }
  int SignalRecVoiceMsg(int timeout, int silence) override {
    LoggingCall::SignalRecVoiceMsg(timeout, silence);
    return Request("record");
  }
  int SignalGetDTMFInfo(const std::wstring& file, int a, int b, int c, const std::wstring& mask, int d, unsigned e,
                        int f) override {
    LoggingCall::SignalGetDTMFInfo(file, a, b, c, mask, d, e, f);
    return Request("dtmf");
  }
  int SignalConnect(VkTCL::SMediaChannelInfo* channel, bool pickedUp, bool redirected,
                    VkTCL::SAddressParams* address) override {
    LoggingCall::SignalConnect(channel, pickedUp, redirected, address);
    RunPending();
    return 0;
  }
  int SignalDisconnect(VkTCL::CallResult result, bool late, unsigned cause) override {
    connectTimer.Stop(false);
    return LoggingCall::SignalDisconnect(result, late, cause);
  }

  void OnSendConnect() {
    VkTCL::SMediaChannelInfo channel = media.Empty() ? VkTCL::SMediaChannelInfo() : media.Front();
    if (Connect(&channel) == 0) connected = true;
  }
  VK_NOTIFIER(VoiceCallLeg, OnSendConnect);

private:
  int Request(const char* what) {
    pending = what;
    if (connected) {
      RunPending();
    } else if (skipAlerting) {
      OnSendConnect();
    } else if (!connectTimer.IsRunning()) {
      VkTCL::SAddressParams own;
      GetOwnAddress(own);
      if (Alerting(&own, 0, 0, VkTCL::EntityType::Client) != 0) return 1;
      MediaInfo(0, &media, false);
      connectTimer = alertMs;
    }
    return 0;
  }
  void RunPending() {
    const std::string what = std::exchange(pending, {});
    if (what == "play") PlayVoiceMsgDone(actionResult);
    else if (what == "record") RecVoiceMsgDone(actionResult, recording, recordedSeconds);
    else if (what == "dtmf") GetDTMFInfoDone(digits, actionResult);
  }

  std::string pending;
  Tools::STimer connectTimer;
};

// The protocol endpoint of the test's devices. Every leg it makes (outgoing, or placed as an incoming
// call with PlaceCall) is kept with one reference, so that the end check can see whether any is still
// attached to the PBX.
class LoggingEndpoint : public TclTest::FakeProtocolEndpoint {
public:
  ~LoggingEndpoint() override {
    for (VkTCL::SBaseCall* leg : legs) VK_DECREF(leg);
  }

  VkTCL::SBaseCall* NewCall(VkTCL::SDevice* device) override {
    LoggingCall* leg = MakeLeg(device);
    if (armOutgoing) armOutgoing(*leg);
    Keep(leg);
    outgoing.push_back(leg);
    return leg;
  }
  // A call from `device` arriving at the PBX (its IncomingCall); null when the PBX refused it.
  LoggingCall* PlaceCall(VkTCL::SDevice* device) {
    LoggingCall* leg = MakeLeg(device);
    Keep(leg);
    return IncomingCall(leg) == 0 ? leg : nullptr;
  }
  // What the end check reports: the legs still attached to a control-side leg.
  std::vector<std::string> AttachedLegs() const {
    std::vector<std::string> out;
    for (VkTCL::SBaseCall* leg : legs)
      if (leg->GetTclCall())
        out.push_back("leg " + std::to_string(leg->GetConnectionId()) + " of device type " +
                      std::to_string(leg->GetDevice() ? leg->GetDevice()->GetDeviceType() : 0) + " still attached");
    return out;
  }

  // Arms each new outgoing leg before the PBX starts it (answer after n ms, confirm disconnects...).
  std::function<void(LoggingCall&)> armOutgoing;
  std::vector<LoggingCall*> outgoing;
  std::vector<VkTCL::SBaseCall*> legs;

protected:
  virtual LoggingCall* MakeLeg(VkTCL::SDevice* device) { return new LoggingCall(device); }

private:
  void Keep(VkTCL::SBaseCall* leg) {
    VK_INCREF(leg);
    legs.push_back(leg);
  }
};

class VoiceCallEndpoint : public LoggingEndpoint {
public:
  std::vector<VoiceCallLeg*> voiceCalls;
  // Alerting time and digits of the next voice calls.
  bool skipAlerting = false;
  std::wstring digits;

protected:
  LoggingCall* MakeLeg(VkTCL::SDevice* device) override {
    auto* leg = new VoiceCallLeg(device);
    leg->skipAlerting = skipAlerting;
    leg->digits = digits;
    voiceCalls.push_back(leg);
    return leg;
  }
};

// Device types the harness serves: every phone, client and gateway kind through `phones`, voicemail
// through `voice`.
inline void RegisterProtocols(VkTCL::STclEndpoint& pbx, LoggingEndpoint& phones, VoiceCallEndpoint& voice) {
  for (int type = VkTCL::DeviceType::PCClient; type <= VkTCL::DeviceType::SIPGateway; ++type)
    if (type != VkTCL::DeviceType::Voicemail) pbx.RegisterBaseEndpoint(type, &phones);
  pbx.RegisterBaseEndpoint(VkTCL::DeviceType::Voicemail, &voice);
  phones.SetTclEndpoint(&pbx);
  voice.SetTclEndpoint(&pbx);
}

}  // namespace PbxTest
