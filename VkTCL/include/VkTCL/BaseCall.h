// The device side of one call leg: the base of every protocol's leg class. Requests of the protocol
// are relayed to the control-side leg (STclCall) while this thread holds the call mutex; commands of
// the control side arrive in the Signal operations, which the protocol class implements (2 here).
//
// Results of the requests: the control side's answer, 1 without a control-side leg, 7 once the control
// side has let the leg go (torn down).
#pragma once

#include <string>

#include "VkTCL/Common.h"
#include "VkTCL/InfoMessage.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"

namespace VkTCL {

class SDevice;
class STclCall;

class SBaseCall : public Tools::SRefCnt,
                  public virtual Tools::SConnectionObject,
                  public virtual Tools::SRefMutexStore {
public:
  // The device is referenced while the call lives. A connection id of 0 is assigned by the endpoint.
  SBaseCall(SDevice* device, int connectionId);
  // The voice-call leg's form; `spare` is not used.
  SBaseCall(SDevice* device, int connectionId, int spare) : SBaseCall(device, connectionId) {}
  SBaseCall(const SBaseCall&) = delete;
  SBaseCall& operator=(const SBaseCall&) = delete;
  ~SBaseCall() override;

  virtual int SignalDial(SAddressParams* number) { return TclNotImpl; }
  virtual int SignalHoldAck(CallResult result, SMediaChannelInfo* channel) { return TclNotImpl; }
  virtual int SignalMediaInfo(SMediaChannelInfoList* list, bool earlyConnect) { return TclNotImpl; }
  // Stores the list as this side's media, then relays.
  virtual int MediaInfo(int a, SMediaChannelInfoList* list, bool earlyConnect);
  virtual int SpareRequest(int a, int b);
  virtual int CallProceeding(SAddressParams* address);
  virtual int SignalCallProceeding(SAddressParams* address, bool redirected) { return TclNotImpl; }
  virtual int Alerting(int a, SAddressParams* address, bool redirected, int c);
  virtual int Alerting(SAddressParams* address, int a, int entityId, EntityType type);
  virtual int SignalAlerting(SAddressParams* address, int a, int b, int c, bool redirected) {
    return TclNotImpl;
  }
  virtual int SignalConnect(SMediaChannelInfo* channel, bool callPickedUp, bool redirected,
                            SAddressParams* redirectedFrom) {
    return TclNotImpl;
  }
  virtual int SignalSpare(int value) { return TclNotImpl; }
  virtual int SignalJoinConferenceAck(CallResult result, SMediaChannelInfo* channel) { return TclNotImpl; }
  virtual int SignalChargingInfo(const std::wstring& text, unsigned count, double amount) {
    return TclNotImpl;
  }
  virtual int SignalDisconnect(CallResult result, bool lateDisconnect, unsigned extCause) {
    return TclNotImpl;
  }
  virtual int SignalActivateAck(CallResult result, SMediaChannelInfo* channel) { return TclNotImpl; }
  virtual int SignalDirectCall(CallType type) { return TclNotImpl; }
  virtual int MediaInfoReq(Tools::SObject* request);
  virtual int SignalMediaInfoReq(Tools::SObject* request) { return TclNotImpl; }
  virtual int SignalHold(int a) { return TclNotImpl; }
  virtual int SignalTransfer(SBaseCall* target) { return TclNotImpl; }
  virtual int SignalTonesAvailable(Tools::SObject* info) { return TclNotImpl; }
  virtual int SignalPlayVoiceMsg(const std::wstring& fileName, int a, int b, int c, unsigned d, int e) {
    return TclNotImpl;
  }
  virtual int SignalRecVoiceMsg(int timeout, int silenceTimeout) { return TclNotImpl; }
  virtual int SignalGetDTMFInfo(const std::wstring& fileName, int a, int b, int c,
                                const std::wstring& digitMask, int d, unsigned e, int f) {
    return TclNotImpl;
  }
  virtual int SignalSendEMailMsg(Tools::SObject* request) { return TclNotImpl; }
  virtual int SignalScriptStarted(int a) { return TclNotImpl; }
  virtual int SignalScriptFinished(int a, int b) { return TclNotImpl; }
  virtual int SignalTransferInfo(SAddressParams* address) { return TclNotImpl; }
  virtual int SignalDeflect(SAddressParams* target) { return TclNotImpl; }
  // Every protocol starts its outgoing leg here.
  virtual int StartCall(int callId, CallType type, SMediaChannelInfoList* list) = 0;
  virtual int GetCalledAddress(SAddressParams& out);
  virtual int SetCalledAddress(const SAddressParams& address);
  // Without a control-side leg: 0 (7 when torn down) and `out` untouched.
  virtual int GetPeerAddress(SAddressParams& out);
  virtual int GetOrigEntity(int& entityType, int& entityId);
  virtual int GetDestEntity(int& entityType, int& entityId);
  virtual int GetRedirEntity(int& entityType, int& entityId);
  virtual bool IsRedialListEntrySup();
  virtual int SignalInfoMessage(SBaseInfoMessage* message) { return TclNotImpl; }
  virtual int SignalCBReqDone(int type, CallResult result, int userId) { return TclNotImpl; }
  virtual int SignalCallbackRequest() { return TclNotImpl; }

  // Requests.
  int Dial(SAddressParams* number);
  int DirectCall();
  int Hold(int a);
  int Hold(int a, SMediaChannelInfoList* list);
  // Relays only when this call's control-side leg, the target and the target's leg all exist.
  int Transfer(SBaseCall* target);
  int ChargingInfo(const std::wstring& text, unsigned count, double amount);
  int JoinConference(SBaseCall* other);
  // A disconnect that is not late marks the call torn down.
  int Disconnect(CallResult result, bool lateDisconnect = false, unsigned extCause = 0);
  int GetPeerMCIList(SMediaChannelInfoList& out);
  int SetOwnAddress(SAddressParams* address);
  int GetOwnAddress(SAddressParams& out);
  int SetRedirAddress(const SAddressParams& address);
  int GetRedirAddress(SAddressParams& out);
  int TonesAvailable(Tools::SObject* info);
  int BusyInfo(int a);
  int PlayVoiceMsgDone(CallResult result);
  int RecVoiceMsgDone(CallResult result, const std::wstring& fileName, int a);
  int GetDTMFInfoDone(const std::wstring& digits, CallResult result);
  int TransferInfo(SBaseCall* other, SAddressParams* address);
  int InfoMessage(SBaseInfoMessage* message);
  int SupprRedialListEntry(int a);
  int CallbackRequest(int type);
  int CallbackRequestDone(int type, int a);
  int Deflect(SAddressParams* target);
  bool IsPreferRedirFrom();
  int GetLegValue();
  // Store a one-channel list of `channel` as this side's media, then relay.
  int Connect(SMediaChannelInfo* channel);
  int Connect(SMediaChannelInfo* channel, int a);
  int Activate(SMediaChannelInfo* channel);

  // This side's media list, under the call mutex.
  int SetMCIList(const SMediaChannelInfoList& list);
  // 0 with a copy when the list holds a channel; 1 and `out` untouched otherwise.
  int GetMCIList(SMediaChannelInfoList& out);
  // Attaches the control-side leg; null (or a gone one) detaches it and marks the call torn down.
  int SetTclCall(STclCall* call);
  // Lets the control-side leg go without marking the call torn down.
  int DetachTclCall();

  SDevice* GetDevice() const { return device; }
  STclCall* GetTclCall() const { return tclCall; }
  bool IsTornDown() const { return tornDown; }
  unsigned long GetConnectionId() const { return ConnectionIdOf(connection); }
  void SetConnectionId(unsigned long id) { connection = ConnectionPointerOf(id); }

  // Other names under which the protocol layers know some of the operations above.
  int GetServerCallId() { return GetLegValue(); }
  int ReplaceCall(SMediaChannelInfoList* list, SAddressParams* callingParty);

private:
  // The request relay: under the call mutex, with an extra reference on this call while the control
  // side runs. Without a control-side leg the answer is `tornDownValue` once the call is torn down,
  // else `missing`.
  template <class T, class Fn>
  T Relay(T missing, T tornDownValue, Fn&& fn);

protected:
  SDevice* device = nullptr;
  SMediaChannelInfoList mciList;
  STclCall* tclCall = nullptr;
  bool tornDown = false;
};

}  // namespace VkTCL
