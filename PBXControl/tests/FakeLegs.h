// The protocol side of call-flow tests: a device-side leg (extending the telephony layer's fake) that
// logs every Signal* it receives, in order, and answers as a phone would when told: new media info
// on a media-info request, the confirming disconnect of a late disconnect, ringing or answering
// after a number of virtual milliseconds.
#pragma once

#include <string>
#include <vector>

#include "TclFakes.h"
#include "velklib/Timer.h"

namespace PbxTest {

class LoggingCall : public TclTest::FakeBaseCall {
public:
  explicit LoggingCall(VkTCL::SDevice* device) : FakeBaseCall(device) {
    ringTimer.SetNotifier(Tools::SNotifier(new OnRing_SNotifier(this)));
    answerTimer.SetNotifier(Tools::SNotifier(new OnAnswer_SNotifier(this)));
  }
  ~LoggingCall() override {
    ringTimer.Stop(true);
    answerTimer.Stop(true);
  }

  // Answers to arm.
  bool answerMediaInfoReq = false;
  bool confirmLateDisconnect = false;
  bool refuseLateDisconnect = false;  // a protocol that cannot release late
  VkTCL::SMediaChannelInfoList media{true, false, false};
  // Ring and answer once started, after these virtual delays (< 0: never).
  int ringAfterMs = -1;
  int answerAfterMs = -1;

  std::vector<std::string> log;

  int StartCall(int callId, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* list) override {
    log.push_back("StartCall");
    if (list) offered = *list;
    if (ringAfterMs >= 0) ringTimer = ringAfterMs;
    if (answerAfterMs >= 0) answerTimer = answerAfterMs;
    return FakeBaseCall::StartCall(callId, type, list);
  }
  int SignalDial(VkTCL::SAddressParams* number) override {
    log.push_back("SignalDial " + Narrow(number ? number->GetAddress() : L""));
    return FakeBaseCall::SignalDial(number);
  }
  int SignalHoldAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo*) override {
    return Log("SignalHoldAck " + std::to_string(result));
  }
  int SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool early) override {
    log.push_back("SignalMediaInfo");
    signalledMedia = list ? *list : VkTCL::SMediaChannelInfoList();
    return FakeBaseCall::SignalMediaInfo(list, early);
  }
  VkTCL::SMediaChannelInfoList signalledMedia;  // the list of the last SignalMediaInfo
  int SignalCallProceeding(VkTCL::SAddressParams*, bool) override { return Log("SignalCallProceeding"); }
  int SignalAlerting(VkTCL::SAddressParams*, int, int, int, bool) override { return Log("SignalAlerting"); }
  int SignalConnect(VkTCL::SMediaChannelInfo* channel, bool, bool, VkTCL::SAddressParams*) override {
    connectedWith = channel ? *channel : VkTCL::SMediaChannelInfo();
    return Log("SignalConnect");
  }
  VkTCL::SMediaChannelInfo connectedWith;  // the channel of the last SignalConnect
  int SignalChargingInfo(const std::wstring&, unsigned, double) override { return Log("SignalChargingInfo"); }
  int SignalDisconnect(VkTCL::CallResult result, bool late, unsigned cause) override {
    log.push_back("SignalDisconnect " + std::to_string(result) + (late ? " late" : ""));
    if (late && refuseLateDisconnect) return 1;
    FakeBaseCall::SignalDisconnect(result, late, cause);
    if (late && confirmLateDisconnect) Disconnect(result);
    return 0;
  }
  int SignalActivateAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo*) override {
    return Log("SignalActivateAck " + std::to_string(result));
  }
  int SignalDirectCall(VkTCL::CallType) override { return Log("SignalDirectCall"); }
  int SignalMediaInfoReq(Tools::SObject*) override {
    log.push_back("SignalMediaInfoReq");
    if (answerMediaInfoReq) MediaInfo(0, &media, false);
    return 0;
  }
  int SignalHold(int) override { return Log("SignalHold"); }
  int SignalTonesAvailable(Tools::SObject*) override { return Log("SignalTonesAvailable"); }
  int SignalScriptStarted(int) override { return Log("SignalScriptStarted"); }
  int SignalScriptFinished(int, int) override { return Log("SignalScriptFinished"); }
  int SignalTransferInfo(VkTCL::SAddressParams*) override { return Log("SignalTransferInfo"); }
  // Recording orders show what they order: "SignalInfoMessage recording 0 <file>" (start) or "... 1" (stop).
  int SignalInfoMessage(VkTCL::SBaseInfoMessage* message) override {
    if (auto* r = dynamic_cast<VkTCL::SRecordingInfoMessage*>(message))
      return Log("SignalInfoMessage recording " + std::to_string(r->GetAction()) +
                 (r->GetAction() == VkTCL::SRecordingInfoMessage::RecordOn ? " " + Narrow(r->GetFileName()) : ""));
    return Log("SignalInfoMessage");
  }
  int SignalSpare(int value) override { return Log("SignalSpare " + std::to_string(value)); }
  int SignalJoinConferenceAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo*) override {
    return Log("SignalJoinConferenceAck " + std::to_string(result));
  }
  int SignalTransfer(VkTCL::SBaseCall* target) override {
    log.push_back("SignalTransfer");
    return FakeBaseCall::SignalTransfer(target);
  }
  int SignalPlayVoiceMsg(const std::wstring& file, int, int, int, unsigned, int) override {
    return Log("SignalPlayVoiceMsg " + Narrow(file));
  }
  int SignalRecVoiceMsg(int, int) override { return Log("SignalRecVoiceMsg"); }
  int SignalGetDTMFInfo(const std::wstring& file, int, int repetitions, int, const std::wstring&, int, unsigned,
                        int) override {
    dtmfRepetitions = repetitions;
    return Log("SignalGetDTMFInfo " + Narrow(file));
  }
  int dtmfRepetitions = -1;  // of the last digit request
  int SignalSendEMailMsg(Tools::SObject*) override { return Log("SignalSendEMailMsg"); }
  int SignalDeflect(VkTCL::SAddressParams* target) override {
    return Log("SignalDeflect " + Narrow(target ? target->GetAddress() : L""));
  }
  // "SignalCBReqDone <type> <result> <user>"
  int SignalCBReqDone(int type, VkTCL::CallResult result, int userId) override {
    return Log("SignalCBReqDone " + std::to_string(type) + " " + std::to_string(result) + " " + std::to_string(userId));
  }
  int SignalCallbackRequest() override { return Log("SignalCallbackRequest"); }

  void OnRing() {
    ++rang;
    Alerting(0, nullptr, false, 0);
  }
  // Answers with the first channel it was offered, as a phone takes the codec it is given.
  void OnAnswer() {
    ++answered;
    VkTCL::SMediaChannelInfo channel = offered.Size() > 0 ? offered[0] : VkTCL::SMediaChannelInfo();
    Connect(&channel);
  }
  VkTCL::SMediaChannelInfoList offered;
  int rang = 0, answered = 0;
  VK_NOTIFIER(LoggingCall, OnRing);
  VK_NOTIFIER(LoggingCall, OnAnswer);

private:
  int Log(const std::string& line) {
    log.push_back(line);
    return 0;
  }
  static std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

  Tools::STimer ringTimer, answerTimer;
};

}  // namespace PbxTest
