// The control side of one call leg: a relay between the leg's device side (the protocol) and the call
// hub (the switching logic). Requests of the device side go to the hub's handler of the same name with
// "On" in front; commands of the hub (the Signal operations) go to the device side.
//
// Lifetime: the hub holds one reference while the leg is in its list, the device-side call holds one
// from SetTclCall. The leg shares the call mutex with its hub and its device-side call.
#pragma once

#include <memory>
#include <string>

#include "VkTCL/Common.h"
#include "VkTCL/InfoMessage.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"

namespace VkTCL {

class SBaseCall;
class SDevice;
class STclCallHub;

class STclCall : public Tools::SConnectionObject, public Tools::SRefCnt, public Tools::SRefMutexStore {
public:
  // `spare` is not used. The connection id is `connectionId` when not 0, else the device side's.
  STclCall(SBaseCall* baseCall, int spare, int connectionId);
  STclCall(const STclCall&) = delete;
  STclCall& operator=(const STclCall&) = delete;
  ~STclCall() override;

  // Relays. "Hub" relays answer 1 without a hub, "device" relays 1 without a device-side call.
  virtual int Dial(SAddressParams* number);
  virtual int SignalDial(SAddressParams* number);
  virtual int DirectCall();
  virtual int Hold(int a, SMediaChannelInfoList* list);
  virtual int Hold(int a);
  virtual int SignalMediaInfo(SMediaChannelInfoList* list, bool earlyConnect);
  virtual int MediaInfo(int a, SMediaChannelInfoList* list, bool earlyConnect);
  virtual int SpareRequest(int a, int b);
  virtual int CallProceeding(SAddressParams* address);
  virtual int SignalCallProceeding(SAddressParams* address, bool redirected);
  virtual int Alerting(int a, SAddressParams* address, bool redirected, int c);
  virtual int Alerting(SAddressParams* address, int a, int entityId, EntityType type);
  virtual int SignalAlerting(SAddressParams* address, int a, int b, int c, bool redirected);
  virtual int SignalConnect(SMediaChannelInfo* channel, bool callPickedUp, bool redirected,
                            SAddressParams* redirectedFrom);
  virtual int Disconnect(CallResult result, bool lateDisconnect = false, unsigned extCause = 0);
  virtual int SignalDisconnect(CallResult result, bool lateDisconnect, unsigned extCause,
                               STclCallHub* from);
  virtual int SignalActivateAck(CallResult result, SMediaChannelInfo* channel);
  virtual int Transfer(SBaseCall* target);
  virtual int PassiveTransfer(const std::wstring& a, const std::wstring& b);
  virtual int JoinConference(SBaseCall* other);
  virtual int SignalJoinConferenceAck(CallResult result, SMediaChannelInfo* channel);
  virtual int SignalChargingInfo(const std::wstring& text, unsigned count, double amount);
  virtual int TonesAvailable(Tools::SObject* info);
  virtual int SignalTonesAvailable(Tools::SObject* info);
  virtual int SignalPlayVoiceMsg(const std::wstring& fileName, int a, int b, int c, unsigned d, int e);
  virtual int PlayVoiceMsgDone(CallResult result);
  virtual int SignalRecVoiceMsg(int timeout, int silenceTimeout);
  virtual int SignalGetDTMFInfo(const std::wstring& fileName, int a, int b, int c,
                                const std::wstring& digitMask, int d, unsigned e, int f);
  virtual int GetDTMFInfoDone(const std::wstring& digits, CallResult result);
  virtual int SignalSendEMailMsg(Tools::SObject* request);
  virtual int SendEMailMsgDone(CallResult result);
  virtual int SignalScriptStarted(int a);
  virtual int SignalScriptFinished(int a, int b);
  virtual int SignalDeflect(SAddressParams* target);
  virtual int BusyInfo(int a);
  virtual int MediaInfoReq(Tools::SObject* request);
  virtual int SignalMediaInfoReq(Tools::SObject* request);
  virtual int SignalHold(int a);
  virtual int SignalTransfer(SBaseCall* target);
  virtual int SignalTransferInfo(SAddressParams* address);
  virtual int SignalInfoMessage(SBaseInfoMessage* message);
  virtual bool IsRedialListEntrySup();
  virtual int SignalCBReqDone(int type, CallResult result, int userId);
  virtual int SignalCallBackRequest();
  // The device of the device-side call, no reference taken; null without one.
  virtual SDevice* GetDevice();
  virtual int Reserved() { return 0; }
  virtual int SetCalledAddress(const SAddressParams& address);
  virtual int GetCalledAddress(SAddressParams& out);
  virtual int GetPeerAddress(SAddressParams& out);
  virtual int GetOrigEntity(int& entityType, int& entityId);
  virtual int GetDestEntity(int& entityType, int& entityId);
  virtual int GetRedirEntity(int& entityType, int& entityId);
  virtual int SetMCIList(const SMediaChannelInfoList& list);
  // 0 copied, 1 empty or no device-side call.
  virtual int GetMCIList(SMediaChannelInfoList& out);
  virtual int GetLegValue() { return 0; }

  int Connect(SMediaChannelInfo* channel);
  int Connect(SMediaChannelInfo* channel, int a);
  int Activate(SMediaChannelInfo* channel);
  int ChargingInfo(const std::wstring& text, unsigned count, double amount);
  int SignalDirectCall(CallType type);
  int SignalHoldAck(CallResult result, SMediaChannelInfo* channel);
  int StartCall(int callId, CallType type, SMediaChannelInfoList* list);
  // The hub decides; a refused address leaves the own address unchanged.
  int SetOwnAddress(SAddressParams* address);
  int GetOwnAddress(SAddressParams& out);
  int RecVoiceMsgDone(CallResult result, const std::wstring& fileName, int a);
  int TransferInfo(SBaseCall* other, SAddressParams* address);
  int InfoMessage(SBaseInfoMessage* message);
  int SupprRedialListEntry(int a);
  int CallbackRequest(int type);
  int CallbackRequestDone(int type, int a);
  int Deflect(SAddressParams* target);
  bool IsPreferRedirFrom();
  int GetPeerMCIList(SMediaChannelInfoList& out);
  int SetRedirAddress(const SAddressParams& address);
  int GetRedirAddress(SAddressParams& out);

  // Attaches the leg to a hub (reference on the new one, the old one released); null detaches the leg
  // and lets its device-side call go, which then counts as torn down.
  void SetCallHub(STclCallHub* hub);
  int SetBaseCall(SBaseCall* call);
  // Stores the mutex and hands the same one to the device-side call, so that both halves share it.
  void SetRefMutex(Tools::SRefMutex* newMutex, const char* file, int line) override;

  STclCallHub* GetCallHub() const { return callHub; }
  SBaseCall* GetBaseCall() const { return baseCall; }
  unsigned long GetConnectionId() const { return ConnectionIdOf(connection); }
  void SetConnectionId(unsigned long id) { connection = ConnectionPointerOf(id); }

  // Other names under which the higher layers know some of the operations above.
  int GetOriginationEntity(int& entityType, int& entityId) { return GetOrigEntity(entityType, entityId); }

private:
  // The relay patterns: the hub's handler, or the device-side operation under an extra reference on
  // the device-side call.
  template <class Fn>
  int ToHub(Fn&& fn);
  template <class Fn>
  int ToDevice(Fn&& fn);
  void ReleaseBaseCall(SBaseCall* call);

protected:
  SBaseCall* baseCall = nullptr;
  STclCallHub* callHub = nullptr;
  SAddressParams ownAddress;
  SAddressParams calledAddress;
  // The redirecting party; made when one is first set (most calls have none).
  std::unique_ptr<SAddressParams> redirAddress;
};

}  // namespace VkTCL
