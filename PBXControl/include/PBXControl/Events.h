// Call-control events: everything that happens to a call reaches its state machine as one of these.
// The id (0-47) is the column of the transition table; ids 22-47 are shared with the script server.
// The leg (or none) is held with one reference for the event's life; payload fields are public and
// filled by the creator after construction.
#pragma once

#include <string>

#include "VkTCL/InfoMessage.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/TclCall.h"
#include "VkTCL/Types.h"
#include "seam/Services.h"

namespace PBXCtl {

// Carries what happens to a call, such as a dial, a disconnect, a timer's end or a script request
// and its outcome, as one typed object with the leg concerned. The base class holds the id and the
// leg, SPBXCtlEvtOf fixes the id per class, and the derived classes add the payload. A creator
// constructs the event, fills the public fields and hands it on; an action gets it as SPBXCtlEvt
// and calls EventAs to reach the payload. The enumerators number themselves from 0, so one
// inserted in the middle shifts the ids behind it, and with them the table columns.
enum EventId : int {
  EvDial = 0, EvTonesAvailable, EvCallProceeding, EvAlert, EvConnect, EvDisconnect, EvMediaInfoA,
  EvMediaInfoB, EvDirectCall, EvHold, EvActivate, EvTransfer, EvTransferInfo, EvBusyInfo, EvTimeout,
  EvCharges, EvBusyReqTimeout, EvAOCETimeout, EvGrpCallTimeout, EvInfoMessage, EvCallbackRequest,
  EvCancelCall, EvScrCallProc, EvScrCallProcDone, EvScrAlerting, EvScrAlertingDone, EvScrConnectTo,
  EvScrConToTimeout, EvScrConToDone, EvScrDiscCall, EvScrTermCall, EvScrPlayMsg, EvScrPlayMsgDone,
  EvScrRecMsg, EvScrRecMsgDone, EvScrGetDTMF, EvScrGetDTMFDone, EvScrIsBusy, EvScrIsBusyDone, EvScrHold,
  EvScrHoldDone, EvScrActivate, EvScrActivateDone, EvScrPeerTerm, EvScrWaitDisconn, EvScrWaitDiscTout,
  EvScrStart, EvScrFinish
};

// Kinds of a Disconnect event that the machine or the script server queues.
enum DisconnectKind : int {
  // The kind says who ended the call, separately from the call result in the event's reason field.
  DiscNormal = 0, DiscCallCanceled = 1, DiscScriptTerminateCall = 2, DiscScriptDisconnectCall = 3,
  DiscScriptFinished = 4, DiscScriptCallCanceled = 5, DiscScriptRecMessageCanceled = 6
};

class SPBXCtlEvt {
public:
  SPBXCtlEvt(int id, VkTCL::STclCall* leg);
  // A memberwise copy would share the leg without a reference of its own, and the leg would be
  // released once too often; events are therefore passed by reference or pointer.
  SPBXCtlEvt(const SPBXCtlEvt&) = delete;
  SPBXCtlEvt& operator=(const SPBXCtlEvt&) = delete;
  // Virtual because deleting an event through the base class must also run the derived
  // destructors, which release the other leg or the info message.
  virtual ~SPBXCtlEvt();

  int GetId() const { return id; }
  // Borrowed, and null for an event without leg; whoever keeps the leg longer than the event needs
  // a reference of their own.
  VkTCL::STclCall* GetLeg() const { return leg; }

private:
  int id;
  VkTCL::STclCall* leg;
};

// An event class whose id is fixed; Id lets actions check what they downcast to.
template <int Id>
class SPBXCtlEvtOf : public SPBXCtlEvt {
public:
  static constexpr int kId = Id;
  // The derived classes inherit this constructor with their using lines, so the leg is optional
  // for them and the id cannot be chosen by the caller.
  explicit SPBXCtlEvtOf(VkTCL::STclCall* leg = nullptr) : SPBXCtlEvt(Id, leg) {}
};

template <int Id>
class SPBXCtlResultEvt : public SPBXCtlEvtOf<Id> {
public:
  using SPBXCtlEvtOf<Id>::SPBXCtlEvtOf;
  // Starts at 0, so a creator that reports any other outcome must set it before handing the event
  // on.
  int result = 0;
};

// The id is a template argument, so side A and side B get unrelated classes with the same fields:
// EventAs for the A class throws on a B event.
template <int Id>
class SPBXCtlMediaInfoEvt : public SPBXCtlEvtOf<Id> {
public:
  using SPBXCtlEvtOf<Id>::SPBXCtlEvtOf;
  int value = 0;
  bool earlyConnect = false;
  VkTCL::SMediaChannelInfoList mediaInfo;
};

class SPBXCtlDialEvt : public SPBXCtlEvtOf<EvDial> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  VkTCL::SAddressParams dialledAddress;
  // Queued by the machine once the wait before ringing the same device again is over: the devices are
  // resolved already, only the legs are still to be placed.
  bool placeResolved = false;
};
class SPBXCtlTonesAvailableEvt : public SPBXCtlEvtOf<EvTonesAvailable> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  VkTCL::SMediaChannelInfo mediaInfo;
};
class SPBXCtlCallProceedingEvt : public SPBXCtlEvtOf<EvCallProceeding> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  VkTCL::SAddressParams address;
};
class SPBXCtlAlertEvt : public SPBXCtlEvtOf<EvAlert> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int alertKind = 0;
  VkTCL::SAddressParams address;
  int param1 = 0;
  int param2 = 0;
};
class SPBXCtlConnectEvt : public SPBXCtlEvtOf<EvConnect> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  VkTCL::SMediaChannelInfo mediaInfo;
};
class SPBXCtlDisconnectEvt : public SPBXCtlEvtOf<EvDisconnect> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int reason = VkTCL::ResultSuccess;
  bool lateDisconnect = false;
  // Starts as DiscNormal, so only the special cases, such as a cancelled call or a finished
  // script, need to set it.
  int kind = DiscNormal;
};
using SPBXCtlMediaInfoAEvt = SPBXCtlMediaInfoEvt<EvMediaInfoA>;
using SPBXCtlMediaInfoBEvt = SPBXCtlMediaInfoEvt<EvMediaInfoB>;
class SPBXCtlDirectCallEvt : public SPBXCtlEvtOf<EvDirectCall> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int callType = 0;
};
class SPBXCtlHoldEvt : public SPBXCtlEvtOf<EvHold> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int holdKind = 0;
  bool byMediaChange = false;  // the leg paused its media instead of asking for a hold
};
class SPBXCtlActivateEvt : public SPBXCtlEvtOf<EvActivate> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  VkTCL::SMediaChannelInfo mediaInfo;
};

// The transfer events hold one reference on the other leg as well.
template <int Id>
class SPBXCtlOtherLegEvt : public SPBXCtlEvtOf<Id> {
public:
  // The base class takes care of the first leg and this constructor of the second. If both
  // arguments name the same leg, it holds two references, which the two destructors give back one
  // by one.
  SPBXCtlOtherLegEvt(VkTCL::STclCall* leg, VkTCL::STclCall* other) : SPBXCtlEvtOf<Id>(leg), otherLeg(other) {
    if (otherLeg) otherLeg->IncRef(__FILE__, __LINE__);
  }
  // Runs before the base destructor, so the other leg is released first.
  ~SPBXCtlOtherLegEvt() override {
    if (otherLeg) otherLeg->DecRef(__FILE__, __LINE__);
  }
  VkTCL::STclCall* GetOtherLeg() const { return otherLeg; }

private:
  VkTCL::STclCall* otherLeg;
};
class SPBXCtlTransferEvt : public SPBXCtlOtherLegEvt<EvTransfer> {
public:
  using SPBXCtlOtherLegEvt::SPBXCtlOtherLegEvt;
  int value = 0;
};
class SPBXCtlTransferInfoEvt : public SPBXCtlOtherLegEvt<EvTransferInfo> {
public:
  // In the initialiser the inner name is the parameter and the outer one the member, so the event
  // gets an address object of its own.
  SPBXCtlTransferInfoEvt(VkTCL::STclCall* leg, VkTCL::STclCall* other, const VkTCL::SAddressParams& address)
      : SPBXCtlOtherLegEvt(leg, other), address(address) {}
  VkTCL::SAddressParams address;
};
class SPBXCtlBusyInfoEvt : public SPBXCtlEvtOf<EvBusyInfo> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int callResult = VkTCL::ResultSuccess;
};
using SPBXCtlTimeoutEvt = SPBXCtlEvtOf<EvTimeout>;
class SPBXCtlChargesEvt : public SPBXCtlEvtOf<EvCharges> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  std::wstring currency;
  int units = 0;
  double amount = 0.0;
};
using SPBXCtlBusyInfoTimeoutEvt = SPBXCtlEvtOf<EvBusyReqTimeout>;
using SPBXCtlAOCETimeoutEvt = SPBXCtlEvtOf<EvAOCETimeout>;
using SPBXCtlGroupCallTimeoutEvt = SPBXCtlEvtOf<EvGrpCallTimeout>;
class SPBXCtlInfoMsgEvt : public SPBXCtlEvtOf<EvInfoMessage> {
public:
  // Inside the body the name means the parameter, which is the same pointer as the member; null is
  // allowed and takes no reference.
  SPBXCtlInfoMsgEvt(VkTCL::STclCall* leg, VkTCL::SBaseInfoMessage* message) : SPBXCtlEvtOf(leg), message(message) {
    if (message) message->IncRef(__FILE__, __LINE__);
  }
  ~SPBXCtlInfoMsgEvt() override {
    if (message) message->DecRef(__FILE__, __LINE__);
  }
  // Borrowed: the event's reference ends with the event.
  VkTCL::SBaseInfoMessage* GetMessage() const { return message; }

private:
  VkTCL::SBaseInfoMessage* message;
};
class SPBXCtlCallbackRequestEvt : public SPBXCtlEvtOf<EvCallbackRequest> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int value = 0;
};
// Always without leg.
class SPBXCtlCancelCallEvt : public SPBXCtlEvtOf<EvCancelCall> {
public:
  // The inherited constructor is not brought in, so code that tries to pass a leg does not
  // compile.
  SPBXCtlCancelCallEvt() : SPBXCtlEvtOf(nullptr) {}
};

using SPBXCtlScriptCallProceedingEvt = SPBXCtlEvtOf<EvScrCallProc>;
using SPBXCtlScriptCallProceedingDoneEvt = SPBXCtlResultEvt<EvScrCallProcDone>;
using SPBXCtlScriptAlertingEvt = SPBXCtlEvtOf<EvScrAlerting>;
using SPBXCtlScriptAlertingDoneEvt = SPBXCtlResultEvt<EvScrAlertingDone>;
class SPBXCtlScriptConnectToEvt : public SPBXCtlEvtOf<EvScrConnectTo> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  std::wstring destinations;  // ";"-separated
  int timeout = 0;            // seconds
  bool proceed = false;
  std::wstring alertTone;
  std::wstring abortDigits;
  // As the unsigned value that CallConnectToReq takes for the device types, -1 has every bit set.
  int allowedDeviceTypes = -1;
};
using SPBXCtlScriptConnectToTimeoutEvt = SPBXCtlEvtOf<EvScrConToTimeout>;
class SPBXCtlScriptConnectToDoneEvt : public SPBXCtlResultEvt<EvScrConToDone> {
public:
  using SPBXCtlResultEvt::SPBXCtlResultEvt;
  std::wstring text;
};
class SPBXCtlScriptDisconnectCallEvt : public SPBXCtlEvtOf<EvScrDiscCall> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int value = 0;
};
class SPBXCtlScriptTerminateCallEvt : public SPBXCtlEvtOf<EvScrTermCall> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int value = 0;
};
// The request's parameters come from the second base class, so the event itself can be passed
// where an SPlayMessageRequest is expected. The inherited constructor sets only the leg; the
// request part is default-initialised and filled afterwards.
class SPBXCtlScriptPlayMessageEvt : public SPBXCtlEvtOf<EvScrPlayMsg>, public SPlayMessageRequest {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
};
using SPBXCtlScriptPlayMessageDoneEvt = SPBXCtlResultEvt<EvScrPlayMsgDone>;
class SPBXCtlScriptRecordMessageEvt : public SPBXCtlEvtOf<EvScrRecMsg>, public SRecordMessageRequest {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
};
class SPBXCtlScriptRecordMessageDoneEvt : public SPBXCtlResultEvt<EvScrRecMsgDone> {
public:
  using SPBXCtlResultEvt::SPBXCtlResultEvt;
  std::wstring fileName;
  int value = 0;
  std::wstring text;
};
class SPBXCtlScriptGetDTMFInputEvt : public SPBXCtlEvtOf<EvScrGetDTMF>, public SGetDTMFInputRequest {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
};
// Has a result of its own instead of deriving from SPBXCtlResultEvt, so code written for that
// template does not accept it.
class SPBXCtlScriptGetDTMFInputDoneEvt : public SPBXCtlEvtOf<EvScrGetDTMFDone> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  std::wstring digits;
  int result = 0;
};
class SPBXCtlScriptIsBusyReqEvt : public SPBXCtlEvtOf<EvScrIsBusy> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  std::wstring who;
};
using SPBXCtlScriptIsBusyDoneEvt = SPBXCtlResultEvt<EvScrIsBusyDone>;
class SPBXCtlScriptHoldEvt : public SPBXCtlEvtOf<EvScrHold> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  std::wstring holdFile;
};
using SPBXCtlScriptHoldDoneEvt = SPBXCtlResultEvt<EvScrHoldDone>;
using SPBXCtlScriptActivateEvt = SPBXCtlEvtOf<EvScrActivate>;
using SPBXCtlScriptActivateDoneEvt = SPBXCtlResultEvt<EvScrActivateDone>;
using SPBXCtlScriptPeerTerminateEvt = SPBXCtlResultEvt<EvScrPeerTerm>;
class SPBXCtlScriptWaitDisconnectEvt : public SPBXCtlEvtOf<EvScrWaitDisconn> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  // The script server's StartTimer takes milliseconds, so a wait of 30 here is 30000 there.
  int timeout = 0;  // seconds; 0 or less: without limit
};
using SPBXCtlScriptWaitDisconnectTimeoutEvt = SPBXCtlEvtOf<EvScrWaitDiscTout>;
class SPBXCtlScriptStartEvt : public SPBXCtlEvtOf<EvScrStart> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int value = 0;
  std::wstring text1, text2, text3;
};
class SPBXCtlScriptFinishedEvt : public SPBXCtlEvtOf<EvScrFinish> {
public:
  using SPBXCtlEvtOf::SPBXCtlEvtOf;
  int endCall = 0;
  int callResult = VkTCL::ResultSuccess;
};

// The event as class E; an event of another class throws std::bad_cast, which the dispatcher
// handles as an action that threw.
template <class E>
E& EventAs(SPBXCtlEvt& event) {
  // The cast checks the object's class, not its id: a plain SPBXCtlEvt made with id 0 still throws
  // when asked for as SPBXCtlDialEvt. A cast to a reference cannot give null, so callers need no
  // check.
  return dynamic_cast<E&>(event);
}

}  // namespace PBXCtl
