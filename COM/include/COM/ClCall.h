// The client call: the COM object a client program holds for one call of its phone, and at the same
// time the call's device-side leg in the telephony control layer. The client's requests (dial, answer,
// hold, transfer ...) become requests of the leg to its control-side call; the call layer's signals
// become events on the call's own event object, which delivers them to the sink the client registered
// on the call.
//
// A phone creates the call its client places (CreateCall); the client endpoint creates the call the
// PBX places to a client device (OutgoingCall), which its phone then hands to the client in the
// IncomingCall event. The call layer's references to the leg (IncRef/DecRef) are COM references: the
// object lives as long as the client or the call layer holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "COM/ClientInterfaces.h"
#include "COM/ComMethod.h"
#include "VkTCL/BaseCall.h"

using SClCallComBase = Com::SComObjectNoLock<IClCall, ICl3Call, ICl6Call, IClCallInternal, ICl6EventErrorNotifier,
                                             ICl6InfoMessage, ICl7Call, ICl8Call>;

class SClCall : public SClCallComBase, public VkTCL::SBaseCall, public STraceCOMError {
public:
  SClCall();
  ~SClCall() override;

  // IClCall
  HRESULT SetEventInterface(REFIID riid, IUnknown* sink, uint32_t* cookie) override;
  HRESULT ReleaseEventInterface(uint32_t cookie) override;
  HRESULT SetAudioAddress(const SClAudioAddress& addr, uint32_t numCodecs, const SClMediaInfo* codecs) override;
  HRESULT Dial(const std::wstring* number, int32_t direct) override;
  HRESULT Disconnect() override;
  HRESULT Hold(int32_t holdMusicId) override;
  HRESULT Activate(const SClAudioAddress& addr, uint32_t numCodecs, const SClMediaInfo* codecs) override;
  HRESULT Accept() override;
  HRESULT Reject(int32_t reason) override;
  HRESULT Transfer(REFIID riid, IClCall* other) override;
  HRESULT JoinConference(REFIID riid, IClCall* other) override;
  HRESULT DirectCall() override;
  HRESULT GetCallDetails(void*) override { return E_NOTIMPL; }
  HRESULT SetCaller(const std::wstring* number) override;
  HRESULT Forward(const std::wstring* number) override;
  HRESULT Alert(const SClEvntCallAlerting& info) override;
  HRESULT BusyInfo(int32_t state) override;
  // ICl3Call
  HRESULT TransferInfo(REFIID riid, IClCall* other) override;
  HRESULT SuppressNumber(int32_t suppress) override;
  // ICl6Call
  HRESULT SupprRedialListEntry(int32_t suppress) override;
  // ICl7Call
  HRESULT RequestCallback(int32_t type) override;
  // ICl8Call
  HRESULT StopMedia() override;
  // ICl6InfoMessage
  HRESULT SendMessage(const std::wstring* fromAddress, uint32_t fromIp, const std::wstring* toAddress, uint32_t toIp,
                      const std::wstring* text) override;
  // IClCallInternal
  HRESULT SetDevice(VkTCL::SDevice* device) override;
  HRESULT StartIncomingCall(uintptr_t* connection) override;
  HRESULT SetConnection(uintptr_t connection) override;
  HRESULT LowerProxySec(int32_t flag) override;
  HRESULT SetErrorNotifier(IUnknown* notifier) override;
  // ICl6EventErrorNotifier
  HRESULT EventFailed(const SClEventRecord* record, HRESULT hr) override;
  HRESULT ProxySecurityLowered(const SClEventRecord* record, HRESULT hr) override;

  // The call layer's references (COM references underneath).
  int IncRef(const char* file, int line) override;
  int DecRef(const char* file, int line) override;

  // The call layer's signals.
  int SignalDial(VkTCL::SAddressParams* number) override;
  int SignalHoldAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo* channel) override;
  int SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool earlyConnect) override;
  int SignalCallProceeding(VkTCL::SAddressParams*, bool) override { return VkTCL::TclNotImpl; }
  int SignalAlerting(VkTCL::SAddressParams* address, int kind, int b, int c, bool redirected) override;
  int SignalConnect(VkTCL::SMediaChannelInfo* channel, bool callPickedUp, bool redirected,
                    VkTCL::SAddressParams* address) override;
  int SignalSpare(int) override { return VkTCL::TclOk; }
  int SignalJoinConferenceAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo* channel) override;
  int SignalChargingInfo(const std::wstring& text, unsigned units, double amount) override;
  int SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned extCause) override;
  int SignalActivateAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo* channel) override;
  int SignalDirectCall(VkTCL::CallType type) override;
  int SignalMediaInfoReq(Tools::SObject* request) override;
  int SignalTonesAvailable(Tools::SObject* info) override;
  int SignalTransferInfo(VkTCL::SAddressParams* address) override;
  int StartCall(int startValue, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* list) override;
  int SignalInfoMessage(VkTCL::SBaseInfoMessage* message) override;
  int SignalCBReqDone(int type, VkTCL::CallResult result, int userId) override;

  // A call the PBX places to a client keeps the reference it was created with until its IncomingCall
  // event has been delivered (the event object then gives it up); a call that never got that far
  // gives it up when its start fails.
  void HoldCreationReference() {
    AddRef();
    m_bHoldsCreationRef = true;
  }

  // What the signals and requests left in the leg (for the tests).
  VkTCL::SMediaChannelInfo PeerChannel() const;
  VkTCL::SMediaChannelInfo RequestedChannel() const;
  int32_t GetCallType() const { return m_CallType; }
  bool AlwaysLowersProxySecurity() const { return m_bAlwaysLowerProxySec; }

  // The client's codec for a call-layer codec and back; the client's call type, hold value and reason.
  static int32_t ToClientCodec(int codec);
  static int ToTclCodec(int32_t codec);
  static int32_t ToClientCallType(int type);
  static int32_t ToClientHoldValue(int result);
  static uint32_t ToClientReason(int result, bool lateDisconnect);
  static VkTCL::CallResult ToTclRejectResult(int32_t reason);
  static int ToTclBusyValue(int32_t state);
  // The channel as the client sees it under the configured compression codec `codecName`: a G.729
  // channel becomes codec 3 with 30 ms frames when the name is exactly "comp".
  static VkTCL::SMediaChannelInfo Substituted(const VkTCL::SMediaChannelInfo& channel, const std::string& codecName);

private:
  // Fires one event of the call with the call itself as error notifier; a missing event object or
  // notifier raises a COM error.
  void FireCallEvent(const SClEventRecord& record);
  // The same for a signal: 0, or 1 (traced) when the event could not be fired.
  int SignalEvent(const SClEventRecord& record);
  int SignalConnectFull(VkTCL::SMediaChannelInfo* channel, bool redirected);
  static void SetMediaFields(SClEventRecord& record, const VkTCL::SMediaChannelInfo& channel);
  HRESULT TwoCallRequest(const char* name, REFIID riid, IClCall* other, int (SClCall::*request)(VkTCL::SBaseCall*));
  int RelayTransfer(VkTCL::SBaseCall* other) { return VkTCL::SBaseCall::Transfer(other); }
  int RelayJoinConference(VkTCL::SBaseCall* other) { return VkTCL::SBaseCall::JoinConference(other); }
  int RelayTransferInfo(VkTCL::SBaseCall* other);
  bool DeviceReadable() const;
  // The number is one of the numbers of the user logged on at the call's device.
  bool IsNumberOfUser(const std::wstring& number);

  bool m_bIncomingReported = false;
  std::atomic<int32_t> m_CallType{0};
  mutable std::mutex m_ChannelLock;
  VkTCL::SMediaChannelInfo m_PeerChannel;
  VkTCL::SMediaChannelInfo m_RequestedChannel;
  uint32_t m_EventCookie = 0;
  std::atomic<uint32_t> m_ErrorNotifierCookie{0};
  std::atomic<bool> m_bAlwaysLowerProxySec{false};
  std::atomic<bool> m_bHoldsCreationRef{false};
};

namespace ClientCom {
// A new client call (one COM reference for the caller); null when it cannot be made.
Com::SComPtr<SClCall> CreateSClCall();
}  // namespace ClientCom
