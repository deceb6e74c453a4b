// The events of a SIP call leg: one class per event kind, each fixing its number and name. The SIP
// message events carry a counted reference to the received message; the transfer event one to the
// other leg. Events are owned by the leg's queue once queued.
#pragma once

#include <string>

#include "VkSIP/VkSIPEvents.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"

namespace VkTCL {
class SBaseCall;
}

namespace VkSIP {

class VkSIPMessage;

// Event numbers of the leg's state machine. 4 and 6 have no event.
namespace CallEvt {
enum : int {
  Invite = 0,
  Cancel = 1,
  Ack = 2,
  Bye = 3,
  Info = 5,
  Notify = 7,
  Refer = 8,
  Update = 9,
  Rsp1xx = 10,
  Rsp180 = 11,
  Rsp2xx = 12,
  Rsp3xx4xx5xx6xx = 13,
  Rsp401or407 = 14,
  Rsp422 = 15,
  Rsp484 = 16,
  BlindCallTransfer = 17,
  StartCall = 18,
  SigDial = 19,
  SigCallProceeding = 20,
  SigTonesAvailable = 21,
  SigAlerting = 22,
  SigDeflect = 23,
  SigConnect = 24,
  SigMediaInfo = 25,
  SigMediaInfoReq = 26,
  SigTransfer = 27,
  SigTransferInfo = 28,
  SigHoldAck = 29,
  SigChargingInfo = 30,
  SigDTMFInfoMessage = 31,
  SigCallbackRequest = 32,
  SigCallbackRequestDone = 33,
  SigDisconnect = 34,
  DialingTimeout = 35,
  SessionTimeout = 36,
  FsmTimeout = 37,
  Count = 38
};
// The name an event of that number carries; null for 4, 6 and numbers outside the table.
const char* Name(int number);
}  // namespace CallEvt

// A received SIP request or response; number and name come from the creator.
class VkSIPCallSipMsgEvent : public VkSIPCallEvent {
public:
  VkSIPCallSipMsgEvent(int id, const char* name, VkSIPMessage* message);
  ~VkSIPCallSipMsgEvent() override;
  VkSIPCallSipMsgEvent(const VkSIPCallSipMsgEvent&) = delete;
  VkSIPCallSipMsgEvent& operator=(const VkSIPCallSipMsgEvent&) = delete;

  VkSIPMessage* message;
};

class VkSIPCallBlindCallTransferEvent : public VkSIPCallEvent {
public:
  // `kind` names the event of the sending leg (17, 24 or 34); `cause` is a call result.
  VkSIPCallBlindCallTransferEvent(const std::wstring& target, const VkTCL::SMediaChannelInfoList& mediaList,
                                  const int* kind, int cause)
      : VkSIPCallEvent(CallEvt::BlindCallTransfer, "evtBlindCallTransfer"), target(target), mediaList(mediaList),
        kind(kind ? *kind : CallEvt::BlindCallTransfer), cause(cause) {}

  std::wstring target;
  VkTCL::SMediaChannelInfoList mediaList;
  int kind;
  int cause;
};

class VkSIPCallStartCallEvent : public VkSIPCallEvent {
public:
  VkSIPCallStartCallEvent(const VkTCL::SMediaChannelInfoList& mediaList, const VkTCL::SAddressParams& calledAddress)
      : VkSIPCallEvent(CallEvt::StartCall, "evtStartCall"), mediaList(mediaList), calledAddress(calledAddress) {}

  VkTCL::SMediaChannelInfoList mediaList;
  VkTCL::SAddressParams calledAddress;
};

class VkSIPCallDialEvent : public VkSIPCallEvent {
public:
  VkSIPCallDialEvent(const std::wstring& number, bool sendingComplete)
      : VkSIPCallEvent(CallEvt::SigDial, "evtSigDial"), number(number), sendingComplete(sendingComplete) {}
  VkSIPCallDialEvent(const VkSIPCallDialEvent&) = default;

  std::wstring number;
  bool sendingComplete;
};

class VkSIPCallCallProceedingEvent : public VkSIPCallEvent {
public:
  VkSIPCallCallProceedingEvent(const std::wstring& address, bool redirected)
      : VkSIPCallEvent(CallEvt::SigCallProceeding, "evtSigCallProceeding"), address(address), redirected(redirected) {}

  std::wstring address;
  bool redirected;
};

class VkSIPCallTonesAvailableEvent : public VkSIPCallEvent {
public:
  explicit VkSIPCallTonesAvailableEvent(const VkTCL::SMediaChannelInfo& channel)
      : VkSIPCallEvent(CallEvt::SigTonesAvailable, "evtSigTonesAvailable"), channel(channel) {}

  VkTCL::SMediaChannelInfo channel;
};

class VkSIPCallAlertingEvent : public VkSIPCallEvent {
public:
  VkSIPCallAlertingEvent(const VkTCL::SAddressParams& address, int alertType, bool redirected)
      : VkSIPCallEvent(CallEvt::SigAlerting, "evtSigAlerting"), address(address), alertType(alertType),
        redirected(redirected) {}

  VkTCL::SAddressParams address;
  int alertType;
  bool redirected;
};

class VkSIPCallDeflectEvent : public VkSIPCallEvent {
public:
  explicit VkSIPCallDeflectEvent(const std::wstring& destination)
      : VkSIPCallEvent(CallEvt::SigDeflect, "evtSigDeflect"), destination(destination) {}

  std::wstring destination;
};

class VkSIPCallConnectEvent : public VkSIPCallEvent {
public:
  VkSIPCallConnectEvent(const VkTCL::SMediaChannelInfo& channel, bool redirected,
                        const VkTCL::SAddressParams& connectedAddress)
      : VkSIPCallEvent(CallEvt::SigConnect, "evtSigConnect"), channel(channel), redirected(redirected),
        connectedAddress(connectedAddress) {}
  VkSIPCallConnectEvent(const VkSIPCallConnectEvent&) = default;

  VkTCL::SMediaChannelInfo channel;
  bool redirected;
  VkTCL::SAddressParams connectedAddress;
};

class VkSIPCallMediaInfoEvent : public VkSIPCallEvent {
public:
  VkSIPCallMediaInfoEvent(const VkTCL::SMediaChannelInfoList& mediaList, bool flag)
      : VkSIPCallEvent(CallEvt::SigMediaInfo, "evtSigMediaInfo"), mediaList(mediaList), flag(flag) {}

  VkTCL::SMediaChannelInfoList mediaList;
  bool flag;
};

class VkSIPCallMediaInfoReqEvent : public VkSIPCallEvent {
public:
  explicit VkSIPCallMediaInfoReqEvent(const VkTCL::SMediaChannelInfo& channel)
      : VkSIPCallEvent(CallEvt::SigMediaInfoReq, "evtSigMediaInfoReq"), channel(channel) {}
  VkSIPCallMediaInfoReqEvent(const VkSIPCallMediaInfoReqEvent&) = default;

  VkTCL::SMediaChannelInfo channel;
};

class VkSIPCallTransferEvent : public VkSIPCallEvent {
public:
  explicit VkSIPCallTransferEvent(VkTCL::SBaseCall* other);
  VkSIPCallTransferEvent(const VkSIPCallTransferEvent& other);
  VkSIPCallTransferEvent& operator=(const VkSIPCallTransferEvent&) = delete;
  ~VkSIPCallTransferEvent() override;

  VkTCL::SBaseCall* other;
};

class VkSIPCallTransferInfoEvent : public VkSIPCallEvent {
public:
  explicit VkSIPCallTransferInfoEvent(const VkTCL::SAddressParams& address)
      : VkSIPCallEvent(CallEvt::SigTransferInfo, "evtSigTransferInfo"), address(address) {}

  VkTCL::SAddressParams address;
};

class VkSIPCallHoldAckEvent : public VkSIPCallEvent {
public:
  VkSIPCallHoldAckEvent(VkTCL::CallResult result, const VkTCL::SMediaChannelInfo& channel)
      : VkSIPCallEvent(CallEvt::SigHoldAck, "evtSigHoldAck"), result(result), channel(channel) {}
  VkSIPCallHoldAckEvent(const VkSIPCallHoldAckEvent&) = default;

  VkTCL::CallResult result;
  VkTCL::SMediaChannelInfo channel;
};

class VkSIPCallChargingInfoEvent : public VkSIPCallEvent {
public:
  VkSIPCallChargingInfoEvent(const std::wstring& currency, uint32_t amount, double multiplier)
      : VkSIPCallEvent(CallEvt::SigChargingInfo, "evtSigChargingInfo"), currency(currency), amount(amount),
        multiplier(multiplier) {}

  std::wstring currency;
  uint32_t amount;
  double multiplier;
};

class VkSIPCallDTMFInfoMessageEvent : public VkSIPCallEvent {
public:
  VkSIPCallDTMFInfoMessageEvent(int32_t action, uint16_t tone, uint32_t duration)
      : VkSIPCallEvent(CallEvt::SigDTMFInfoMessage, "evtSigDTMFInfoMesssage"), action(action), tone(tone),
        duration(duration) {}

  int32_t action;
  uint16_t tone;
  uint32_t duration;
};

class VkSIPCallCallbackRequestEvent : public VkSIPCallEvent {
public:
  VkSIPCallCallbackRequestEvent() : VkSIPCallEvent(CallEvt::SigCallbackRequest, "evtSigCallbackRequest") {}
  VkSIPCallCallbackRequestEvent(const VkSIPCallCallbackRequestEvent&) = default;
};

class VkSIPCallCallbackRequestDoneEvent : public VkSIPCallEvent {
public:
  VkSIPCallCallbackRequestDoneEvent(int32_t type, VkTCL::CallResult result, int32_t third)
      : VkSIPCallEvent(CallEvt::SigCallbackRequestDone, "evtSigCallbackRequestDone"), type(type), result(result),
        third(third) {}

  int32_t type;
  VkTCL::CallResult result;
  int32_t third;
};

class VkSIPCallDisconnectEvent : public VkSIPCallEvent {
public:
  VkSIPCallDisconnectEvent(VkTCL::CallResult cause, bool lateDisconnect, uint32_t extendedCause)
      : VkSIPCallEvent(CallEvt::SigDisconnect, "evtSigDisconnect"), cause(cause), lateDisconnect(lateDisconnect),
        extendedCause(extendedCause) {}

  VkTCL::CallResult cause;
  bool lateDisconnect;
  uint32_t extendedCause;
};

}  // namespace VkSIP
