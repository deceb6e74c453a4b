// The call hub base: the legs of one call and the receiver of every request a leg's device side raises.
// The PBX's hub implements the request handlers; this base keeps the list of legs, answers every
// handler it does not implement with 2 and offers the list operations.
//
// The hub holds one reference on every leg in its list; the legs hold one on the hub. All legs, their
// device-side calls and the hub share one call mutex (recursive).
#pragma once

#include <list>
#include <string>

#include "VkTCL/Common.h"
#include "VkTCL/InfoMessage.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"

namespace VkTCL {

class STclCall;

class STclCallHub : public Tools::SConnectionObject, public Tools::SRefMutexStore, public Tools::SRefCnt {
public:
  // One entry of the hub: the leg and the user or trunk behind it.
  class SCallContainerItem {
  public:
    SCallContainerItem() = default;
    SCallContainerItem(STclCall* call, int entityId, EntityType entityType)
        : call(call), entityId(entityId), entityType(entityType) {}
    SCallContainerItem(const SCallContainerItem&) = default;
    SCallContainerItem& operator=(const SCallContainerItem&) = default;
    virtual ~SCallContainerItem() = default;

    STclCall* call = nullptr;
    int entityId = 0;
    EntityType entityType = EntityType::Unknown;
  };

  // The hub adopts the first leg's mutex and takes the leg as its originating leg.
  explicit STclCallHub(STclCall* first);
  STclCallHub(const STclCallHub&) = delete;
  STclCallHub& operator=(const STclCallHub&) = delete;
  ~STclCallHub() override;

  // Request handlers: 2 means not implemented here.
  virtual int OnDial(STclCall* call, SAddressParams* number) { return TclNotImpl; }
  virtual int OnDirectCall(STclCall* call) { return TclNotImpl; }
  virtual int OnCallProceeding(STclCall* call, SAddressParams* address) { return TclNotImpl; }
  virtual int OnAlerting(STclCall* call, int a, SAddressParams* address, bool redirected, int c) {
    return TclNotImpl;
  }
  virtual int OnAlerting(STclCall* call, SAddressParams* address, int a, int entityId, EntityType type) {
    return TclNotImpl;
  }
  virtual int OnConnect(STclCall* call, SMediaChannelInfo* channel, int a) { return TclNotImpl; }
  virtual int OnConnect(STclCall* call, SMediaChannelInfo* channel) { return TclNotImpl; }
  virtual int OnDisconnect(STclCall* call, CallResult result, bool lateDisconnect, unsigned extCause) {
    return TclOk;
  }
  virtual int OnHold(STclCall* call, int a, SMediaChannelInfoList* list) { return TclNotImpl; }
  virtual int OnHold(STclCall* call, int a) { return TclNotImpl; }
  virtual int OnActivate(STclCall* call, SMediaChannelInfo* channel) { return TclNotImpl; }
  virtual int OnTransfer(STclCall* call, STclCall* target, int a) { return TclNotImpl; }
  virtual int OnPassiveTransfer(STclCall* call, const std::wstring& a, const std::wstring& b) {
    return TclNotImpl;
  }
  virtual int OnMediaInfo(STclCall* call, int a, SMediaChannelInfoList* list, bool earlyConnect) {
    return TclNotImpl;
  }
  virtual int OnSpareRequest(STclCall* call, int a, int b) { return TclNotImpl; }
  virtual int OnMediaInfoReq(STclCall* call, Tools::SObject* request) { return TclNotImpl; }
  virtual int OnJoinConference(STclCall* call, STclCall* other) { return TclNotImpl; }
  virtual int OnTonesAvailable(STclCall* call, Tools::SObject* info) { return TclNotImpl; }
  virtual int OnBusyInfo(STclCall* call, int a) { return TclNotImpl; }
  virtual int OnPlayVoiceMsgDone(STclCall* call, CallResult result) { return TclNotImpl; }
  virtual int OnRecVoiceMsgDone(STclCall* call, CallResult result, const std::wstring& fileName, int a) {
    return TclNotImpl;
  }
  virtual int OnGetDTMFInfoDone(STclCall* call, const std::wstring& digits, CallResult result) {
    return TclNotImpl;
  }
  virtual int OnSendEMailMsgDone(STclCall* call, CallResult result) { return TclNotImpl; }
  // Takes the leg out of the hub: 1 for a leg the hub does not hold.
  virtual int OnRemoveCall(STclCall* call);
  // The media list of the leg's neighbour in the list.
  virtual int OnGetPeerMCIList(STclCall* call, SMediaChannelInfoList& out);
  // The own address of the other leg (GetOtherCall); an empty address and 1 without one.
  virtual int OnGetPeerAddress(STclCall* call, SAddressParams& out);
  virtual bool OnPreferRedirFrom(STclCall* call) { return false; }
  virtual int OnGetPeerRedirAddress(STclCall* call, SAddressParams& out);
  virtual int OnTransferInfo(STclCall* call, STclCall* other, SAddressParams* address) {
    return TclNotImpl;
  }
  virtual int OnChargingInfo(STclCall* call, const std::wstring& text, unsigned count, double amount) {
    return TclNotImpl;
  }
  virtual int OnSetOwnAddress(STclCall* call, SAddressParams* address) { return TclOk; }
  virtual int OnInfoMessage(STclCall* call, SBaseInfoMessage* message) { return TclNotImpl; }
  virtual int OnCallbackRequest(STclCall* call, int type) { return TclNotImpl; }
  virtual int OnCallbackRequestDone(STclCall* call, int type, int a) { return TclNotImpl; }
  virtual int OnGetOrigEntity(STclCall* call, int& entityType, int& entityId) { return TclNotImpl; }
  virtual int OnGetDestEntity(STclCall* call, int& entityType, int& entityId) { return TclNotImpl; }
  virtual int OnGetRedirEntity(STclCall* call, int& entityType, int& entityId) { return TclNotImpl; }
  // Moves the other leg of `call` into `newHub`; *peer receives it with one reference for the caller.
  virtual int TransferOtherCall(STclCallHub* newHub, STclCall* call, STclCall** peer);
  // The other leg of `call`, with one new reference for the caller; null without one.
  virtual STclCall* GetOtherCall(STclCall* call);
  virtual bool IsOrigCall(STclCall* call);
  virtual int OnSupprRedialLE(STclCall* call, int a) { return TclOk; }
  virtual bool OnIsRedialListEntrySup(STclCall* call) { return false; }
  virtual int OnDeflect(STclCall* call, SAddressParams* target) { return TclNotImpl; }
  virtual int AddOutgoingCall(STclCall* call, EntityType type, int entityId);
  // Puts `replacement` in the place of `old` (the list's reference passes over): false when done,
  // true when `old` is not in the hub.
  virtual bool ReplaceCall(STclCall* old, STclCall* replacement);
  virtual bool ContainsCall(STclCall* call);
  virtual int DisconnectAll(CallResult result, bool lateDisconnect);
  // Disconnects every leg but keep1 and keep2; nothing without a keep1.
  virtual int DisconnectAllBut2(STclCall* keep1, STclCall* keep2, CallResult result, bool lateDisconnect);
  virtual void RemoveAllCalls();

  // Any leg but the originating one may become the destination leg.
  bool SetDestCall(STclCall* call);
  STclCall* GetDestCall() const { return destCall; }
  const SCallContainerItem& GetFirstCall() const { return firstCall; }
  size_t GetNumCalls() const { return calls.size(); }

  unsigned long GetConnectionId() const { return ConnectionIdOf(connection); }

protected:
  // Empties the list without the hub's lock: the destructor's part of RemoveAllCalls.
  void RemoveAllCallsUnlocked();

  std::list<SCallContainerItem> calls;
  SCallContainerItem firstCall;
  STclCall* destCall = nullptr;
};

}  // namespace VkTCL
