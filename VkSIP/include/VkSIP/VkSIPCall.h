// One SIP call leg: the device side of one leg of a call, joined to one SIP dialog. Everything that
// happens to the leg (the SIP messages of its dialog, the control layer's signals, its timers) arrives
// as an event on its own queue and runs through its table-driven state machine, one event at a time
// on the thread pool. The leg sends through the SIP endpoint and reports to its control-side call.
//
// Locks: the call lock is the reference-counted mutex the leg shares with its control-side call; the
// INVITE list has its own, the CSeq counter is atomic. Order: call lock before the INVITE-list lock.
#pragma once

#include <atomic>
#include <cstdint>
#include "velklib/Fifo.h"
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>

#include "VkSIP/VkSIPCallEvents.h"
#include "VkTCL/BaseCall.h"
#include "VkTCL/Config.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"
#include "sipstack/Auth.h"
#include "sipstack/CallId.h"
#include "sipstack/Data.h"
#include "sipstack/NameAddr.h"
#include "sipstack/ParserContainer.h"
#include "sipstack/SipMessage.h"
#include "sipstack/Token.h"
#include "velklib/Admission.h"
#include "velklib/Fsm.h"
#include "velklib/Lock.h"
#include "velklib/OnDemandTimer.h"
#include "velklib/SlabPool.h"
#include "velklib/Timer.h"

namespace sipstack {
class SdpContents;
class SipFrag;
}  // namespace sipstack

namespace VkSIP {

class VkSIPEndpoint;
class VkSIPMessage;
struct VkSIPCallProbe;  // tests' window onto the leg's members

// States of the leg's state machine.
namespace CallState {
enum : unsigned {
  Idle = 0,
  InviteSent = 1,
  InviteWithAuthSent = 2,
  Calling = 3,
  Ringing = 4,
  Proceeding = 5,
  Connecting = 6,
  ConnectingDisc = 7,
  Connected = 8,
  HoldInviteSent = 9,
  OnMediaReceiveOnly = 10,
  ActivateInviteSent = 11,
  OnHoldActive = 12,
  PassiveTransfer = 13,
  ActiveTransfer = 14,
  PassiveTransferPending = 15,
  PassiveTransferTarget = 16,
  BlindCallTransfer = 17,
  DiscPendingBCT = 18,
  Canceling = 19,
  Disconnecting = 20,
  DisconnectPending = 21,
  Disconnected = 22,
  Count = 23
};
const char* Name(unsigned state);
}  // namespace CallState

class VkSIPCall : public VkTCL::SBaseCall, public Tools::SFsm<VkSIPCall, 23, 38>, public Tools::SSlabPooled {
public:
  using Fsm = Tools::SFsm<VkSIPCall, 23, 38>;

  // Only VkSIPEndpoint::AddCall makes legs. `initialState` is Idle or PassiveTransferTarget; its
  // entry function does not run.
  VkSIPCall(VkSIPEndpoint* endpoint, const std::string& callId, VkTCL::SDevice* device, int callNumber,
            unsigned initialState);
  ~VkSIPCall() override;
  VkSIPCall(const VkSIPCall&) = delete;
  VkSIPCall& operator=(const VkSIPCall&) = delete;

  // ---- the transition table ----------------------------------------------------------------------
  // Built once, checked at first use (at most 5 results per entry, next states within the table,
  // no entry set twice); null when the check failed.
  static const StateRecord* GetStateTable();
  // 23 rows of 38 cells, "Action>Next|Next" or "-" for an entry without action, after a header row
  // of the event names; for tests and the developers' documentation.
  static std::string DumpStateTableCsv();

  // ---- signals of the control layer: each only queues an event (0 queued, 1 not) ------------------
  int SignalDial(VkTCL::SAddressParams* number) override;
  int SignalHoldAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo* channel) override;
  int SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool earlyConnect) override;
  int SignalCallProceeding(VkTCL::SAddressParams* address, bool redirected) override;
  int SignalAlerting(VkTCL::SAddressParams* address, int alertType, int b, int c, bool redirected) override;
  int SignalConnect(VkTCL::SMediaChannelInfo* channel, bool callPickedUp, bool redirected,
                    VkTCL::SAddressParams* connectedAddress) override;
  int SignalChargingInfo(const std::wstring& currency, unsigned amount, double multiplier) override;
  int SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned extCause) override;
  int SignalMediaInfoReq(Tools::SObject* request) override;
  int SignalTransfer(VkTCL::SBaseCall* target) override;
  int SignalTonesAvailable(Tools::SObject* info) override;
  int SignalTransferInfo(VkTCL::SAddressParams* address) override;
  int SignalDeflect(VkTCL::SAddressParams* target) override;
  int SignalInfoMessage(VkTCL::SBaseInfoMessage* message) override;
  int SignalCBReqDone(int type, VkTCL::CallResult result, int third) override;
  int SignalCallbackRequest() override;
  int StartCall(int serverCall, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* list) override;
  // Runs on the caller's thread: while the device is held it sends the music number in an INFO,
  // otherwise it asks for the hold through the leg's own queue.
  int SignalHold(int holdMusicId) override;

  // Queues a disconnect with ResultCallDisconnected; no synchronous work.
  void DisconnectCall();
  // Stops the state, dialling and session timers, waiting for running callbacks.
  void StopTimer();

  // ---- transfer partners ----------------------------------------------------------------------
  bool SetTransferCall(VkSIPCall* call);
  bool SetPeerBlindCall(VkSIPCall* call);
  void SetReplaces(const sipstack::CallId& value);
  bool AddPeerBlindCallEvent(VkSIPCallBlindCallTransferEvent* event);
  bool TransferBlindCall();
  // On the replaced leg: hands its control-side call to `newLeg`.
  bool ReplaceTclCall(VkSIPCall* newLeg);
  bool SendBye();
  // Ends the peer's re-INVITE that still waits for the control layer with 487, before the dialog ends.
  void AnswerWaitingInvite(const char* name);
  // On a transferor leg, called by its transfer-target leg under the lock they share: the final
  // NOTIFY of the link's REFER. True also when it could not be sent (traced).
  bool SendNotifyOK();
  // Fills `target` with this leg's remote party and an embedded Replaces naming this dialog.
  void SetReferTo(sipstack::NameAddr& target);

  // ---- what the endpoint reads and sets ----------------------------------------------------------
  const std::string& GetCallId() const { return callId; }
  // The user part of the transfer target this leg last sent a REFER for; empty when none.
  const std::string& GetReferTo() const { return extras ? extras->referTo : kNoReferTo; }
  void SetReferTo(const std::string& value) {
    std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
    if (extras || !value.empty()) Extras().referTo = value;
  }
  bool IsMovedToTransferHub() const { return movedToTransferHub; }
  void SetMovedToTransferHub(bool value) { movedToTransferHub = value; }
  // The place the peer's INVITE took at the server's door: given back once the leg rings, answers,
  // refuses or ends.
  void HoldAdmission(Tools::SAdmission::STicket ticket) { admission = std::move(ticket); }
  // Copies taken under the dialog lock: other legs and the control layer's thread read them while
  // the leg's own thread may set them.
  sipstack::Data GetLocalTag() {
    std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
    return localTag;
  }
  sipstack::Data GetRemoteTag() {
    std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
    return remoteTag;
  }
  bool IsT38User();

  // ---- mappings and predicates (no state changed) -------------------------------------------------
  void MapDiscCause2SipResp(const VkTCL::CallResult& cause, int& status);
  void MapSipResp2DiscCause(int status, VkTCL::CallResult& cause);
  static bool IsRegisteredDeviceType(int type);
  static bool IsSIPLinkDeviceType(int type);
  static bool IsSipFragContent(const sipstack::SipMessage& message);
  static bool IsDtmfRelayContent(const sipstack::SipMessage& message);
  static bool GetRequiredOptionTags(const sipstack::SipMessage& message, std::string& text);
  static std::wstring RemoveBlanks(const std::wstring& text);
  static double ToDouble(const std::wstring& text);
  // Narrows `offered` to the channels whose codec `reference` also has, in the order of `offered`.
  static VkTCL::SMediaChannelInfoList& KeepCommonCodecs(VkTCL::SMediaChannelInfoList& result,
                                                        const VkTCL::SMediaChannelInfoList& reference,
                                                        const VkTCL::SMediaChannelInfoList& offered);
  // ENUM: the reversed digits of `number` under each suffix, NAPTR only, both at once, up to 8 s.
  static bool ApplyEnumResolution(const std::vector<std::string>& suffixes, const std::wstring& number,
                                  std::wstring& uri, const void* traceObject);
  // The ENUM query names of `number`; empty when it has no digit.
  static std::vector<std::string> EnumQueryNames(const std::vector<std::string>& suffixes, const std::wstring& number);

  // The time-out of a state in seconds, -1 without state timer.
  int GetStateTimeout(unsigned state);

  // Timer handlers (the notifiers call them on the timer thread; they only queue events).
  virtual void OnFsmTimeout(int timer, int flag);
  virtual void OnSessionTimeout(int timer, int flag);
  virtual void OnDialingTimeout(int timer, int flag);

  VK_NOTIFIER(VkSIPCall, OnFsmTimeout);
  VK_NOTIFIER(VkSIPCall, OnSessionTimeout);
  VK_NOTIFIER(VkSIPCall, OnDialingTimeout);

  // Processing: the queue's hooks and one event through the table.
  void OnThreadStarted() override;
  void OnThreadStopped() override;
  void OnCatchedExeption(Tools::SEvent* event) override;
  void OnProcessEvent(Tools::SEvent* event) override;
  void OnTransition(const char* fromState, const char* event, const char* toState, unsigned result) override;
  virtual void TraceTransition(const char* fromState, const char* event, const char* toState, unsigned result);

private:
  friend struct VkSIPCallProbe;

  // ---- actions of the table (result index → next state) -----------------------------------------
  unsigned ActionOnInviteIdle(Tools::SEvent* event);
  unsigned ActOnInviteProceeding(Tools::SEvent* event);
  unsigned ActionOnStartCall(Tools::SEvent* event);
  unsigned ActionOnDial(Tools::SEvent* event);
  unsigned ActionOnDialingTimeout(Tools::SEvent* event);
  unsigned ActionOn484(Tools::SEvent* event);
  unsigned ActionOn1xx(Tools::SEvent* event);
  unsigned ActionOn180(Tools::SEvent* event);
  unsigned ActionOn2xxInviteSent(Tools::SEvent* event);
  unsigned ActionOn3xx4xx5xx6xx(Tools::SEvent* event);
  unsigned ActionOn401or407(Tools::SEvent* event);
  unsigned ActionOnCallProceeding(Tools::SEvent* event);
  unsigned ActionOnTonesAvailable(Tools::SEvent* event);
  unsigned ActionOnAlerting(Tools::SEvent* event);
  unsigned ActionOnMediaInfo(Tools::SEvent* event);
  unsigned ActOnMediaInfoReqProc(Tools::SEvent* event);
  unsigned ActionOnConnect(Tools::SEvent* event);
  unsigned ActionOnAckConnecting(Tools::SEvent* event);
  unsigned TakeAnswerFromAck(const sipstack::SipMessage& ack);
  unsigned ActionStoreAndForward(Tools::SEvent* event);
  unsigned ActionOnDeflect(Tools::SEvent* event);
  unsigned ActOnDisconnectCalling(Tools::SEvent* event);
  unsigned ActOn1xxDisconnecting(Tools::SEvent* event);
  unsigned ActionOn2xxCanceling(Tools::SEvent* event);
  unsigned ActOn2xxDisconnecting(Tools::SEvent* event);
  unsigned ActOn2xxDiscPending(Tools::SEvent* event);
  unsigned ActOnByeDisconnecting(Tools::SEvent* event);
  unsigned ActOnCancelConnecting(Tools::SEvent* event);
  unsigned ActOnAckConnectingDisc(Tools::SEvent* event);
  unsigned ActionOnCancel(Tools::SEvent* event);
  unsigned ActionOnByePrcdOrCtg(Tools::SEvent* event);
  unsigned ActionOnBye(Tools::SEvent* event);
  unsigned ActOnDisconnProceeding(Tools::SEvent* event);
  unsigned ActOnDisconnConnected(Tools::SEvent* event);
  unsigned ActionOnUnknownSipReq(Tools::SEvent* event);
  unsigned NoAction(Tools::SEvent* event);
  unsigned ActionOnFsmError(Tools::SEvent* event);
  unsigned ActionOnFsmTimeout(Tools::SEvent* event);
  unsigned ActOnFsmTOInviteSent(Tools::SEvent* event);
  unsigned ActOnFsmTOConnecting(Tools::SEvent* event);
  unsigned ActOnFsmTOPassiveTrsf(Tools::SEvent* event);
  unsigned ActionOnSessionTimeout(Tools::SEvent* event);
  unsigned ActionOn422(Tools::SEvent* event);
  unsigned ActionOnUpdate(Tools::SEvent* event);

  // ---- hold, media changes and T.38 on a connected call (VkSIPCallHold.cpp) ------------------------
  unsigned ActOnInviteConnected(Tools::SEvent* event);
  unsigned ActionOnHoldAck(Tools::SEvent* event);
  unsigned ActOnInviteOnHoldActiv(Tools::SEvent* event);
  unsigned ActOnConnectOnHoldActi(Tools::SEvent* event);
  unsigned ActOnInviteOnMedRcvOnl(Tools::SEvent* event);
  unsigned ActOnMediaInfoReqConn(Tools::SEvent* event);
  unsigned ActOnMedIReqOnMedRcvOn(Tools::SEvent* event);
  unsigned ActionOn2xxHoldInvSent(Tools::SEvent* event);
  // The hold music plays to the held device: a re-INVITE names where it comes from.
  unsigned ActOnTonesOnMedRcvOnl(Tools::SEvent* event);
  // A refusal of the leg's hold re-INVITE ends the call; one of the music's address leaves it held.
  unsigned ActOn3xx6xxHoldInvSent(Tools::SEvent* event);
  unsigned ActOnConOnMediaRcvOnly(Tools::SEvent* event);
  unsigned ActionOn2xxConnected(Tools::SEvent* event);
  unsigned ActOn3xx4xx5xx6xxConnd(Tools::SEvent* event);
  unsigned ActOnConnectConnected(Tools::SEvent* event);
  unsigned ActOnConnectInvSent(Tools::SEvent* event);
  unsigned ReInviteForNewMedia(const VkTCL::SMediaChannelInfo& channel, const char* kName);
  // Keeps a re-INVITE for a later answer and takes the dialog data from it.
  void ParkInvite(const sipstack::SipMessage& invite);
  // A 200 built here with the session-timer headers, with `sdp` when given.
  bool SendLocal200(const sipstack::SipMessage& invite, const sipstack::SdpContents* sdp, const char* name);
  // A 200 with `list` in SDP of `holdKind`; 488 when no SDP can be made of it. Result 0 sent, 1 not.
  unsigned AnswerInviteWithList(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& list,
                                int holdKind, bool local, const std::string& warning488, const char* name);
  // The one channel of the leg's own address and the dummy port, as in hold SDP; once the hold music
  // plays to the device, the address and port it comes from.
  VkTCL::SMediaChannelInfoList HeldRefreshList();
  // The hold offer to the device and its SDP kind; false when there is no media to copy.
  bool BuildHoldOffer(VkTCL::SMediaChannelInfoList& offer, int& kind);
  unsigned ReInviteT38(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& offered);
  // The 2xx to the leg's own re-INVITE: media to the control layer, ACK, the answer kept.
  unsigned TakeReInviteAnswer(const sipstack::SipMessage& response, const char* name);

  // ---- INFO, DTMF, charging and callbacks (VkSIPCallInfo.cpp, VkSIPCallCharging.cpp) --------------
  unsigned ActionOnInfo(Tools::SEvent* event);
  unsigned ActionOnInfoConnected(Tools::SEvent* event);
  unsigned HandleInfo(Tools::SEvent* event, bool connected, const char* name);
  unsigned ActionOnDTMFInfoMsg(Tools::SEvent* event);
  unsigned ActionOnDialConnected(Tools::SEvent* event);
  bool HandleDTMFContent(const sipstack::SipMessage& request);
  bool GetDTMFRelayContent(const sipstack::SipMessage& request, std::wstring& signal, int& duration);
  bool SendInfoDtmfRelay(const std::wstring& digits, uint32_t duration);
  void HandleHoldMusicInfo(const sipstack::SipMessage& request);
  void HandleLateDisconnectInfo(const sipstack::SipMessage& request);
  unsigned ActionOnChargingInfo(Tools::SEvent* event);
  bool HandleChargingInfo(const sipstack::SipMessage& request);
  unsigned ActOnCallbackRequest(Tools::SEvent* event);
  unsigned ActOnCallbackReqDone(Tools::SEvent* event);
  bool HandleCallbackRequest(const sipstack::SipMessage& request);
  // Builds and sends an INFO under the call lock after `fill` has set its headers.
  template <class Fill>
  unsigned SendInfoLocked(const char* name, Fill&& fill);

public:
  // The dtmf-relay body reader: false when no usable signal and duration are found (`flash` set
  // when the body asked for a flash).
  static bool ParseDtmfRelay(std::string_view text, std::wstring& signal, int& duration, bool& flash);
  // The AOC header value of one charge, and its reader (false: empty or no element).
  static std::string FormatAoc(const std::wstring& currency, uint32_t amount, double multiplier);
  static bool ParseAoc(const std::string& value, std::wstring& currency, int& amount, double& multiplier,
                       bool& noElements);

private:
  // ---- transfers (VkSIPCallRefer.cpp, VkSIPCallReferOut.cpp, VkSIPCallTransferTarget.cpp,
  // VkSIPCallBlind.cpp) ----------------------------------------------------------------------------
  unsigned ActionOnRefer(Tools::SEvent* event);
  unsigned ReferAttended(const sipstack::SipMessage& refer, const sipstack::CallId& replacesValue);
  unsigned ReferBlind(const sipstack::SipMessage& refer);
  unsigned ReferFromLink(const sipstack::SipMessage& refer, const sipstack::CallId* replacesValue);
  unsigned ActOnDisconnActTransf(Tools::SEvent* event);
  // A NOTIFY of the REFER subscription: the sipfrag status line and the Subscription-State.
  bool SendReferNotify(int code, const std::string& reason, const char* state, const char* param, const std::string& value);
  bool SendRefer();
  bool SendReferWithReplace(VkTCL::SBaseCall* other);
  bool GetSipFragContent(const sipstack::SipMessage& request, sipstack::SipFrag& sipfrag);
  bool IsNokiaDevice();
  unsigned ActionOnTransfer(Tools::SEvent* event);
  unsigned ActionOnNotify(Tools::SEvent* event);
  unsigned ActOn2xxPassTransfer(Tools::SEvent* event);
  unsigned ActOnInvitePassTransf(Tools::SEvent* event);
  unsigned ActOn2xxActiveTransfer(Tools::SEvent* event);
  unsigned ActionOnTransferInfo(Tools::SEvent* event);
  unsigned ActionOnStartCallPassiveTransferTarget(Tools::SEvent* event);
  unsigned ActionOn2xxPassiveTransferTarget(Tools::SEvent* event);
  unsigned ActionOnDisconnectPassiveTransferTarget(Tools::SEvent* event);
  unsigned ActionOnByePassiveTransferPending(Tools::SEvent* event);
  unsigned ActOnDisconnPassiveTransferPending(Tools::SEvent* event);
  unsigned ActionOnBlindCTIdle(Tools::SEvent* event);
  unsigned ActionOnConnectBlindCT(Tools::SEvent* event);
  unsigned ActOnDisconnBCTransfer(Tools::SEvent* event);
  unsigned ActionOnFsmTimeoutBCT(Tools::SEvent* event);
  unsigned ActionOnBlindCallTrsf(Tools::SEvent* event);
  unsigned ActionOnBCTDiscPendBCT(Tools::SEvent* event);
  unsigned ActOnDiscDiscPendBCT(Tools::SEvent* event);
  // Queues a kind-34 report with `cause` on the blind-transfer partner: 0 queued, 1 not.
  unsigned ReportDisconnectToPeerBlindCall(int cause, const char* name);

  // ---- entry and leave functions ------------------------------------------------------------------
  void EnterCallStateTimer(bool changed);
  void LeaveCallStateTimer();
  void EnterCSTimerConnecting(bool changed);
  void EnterStateDisconnected(bool changed);

  // ---- requests and responses ---------------------------------------------------------------------
  int IncrAndGetLocalCSeq();
  int GetLocalCSeq();
  std::unique_ptr<sipstack::SipMessage> MakeRequest(sipstack::MethodTypes method);
  std::unique_ptr<sipstack::SipMessage> MakeRequestSdp(sipstack::MethodTypes method, const sipstack::SdpContents& sdp);
  std::unique_ptr<sipstack::SipMessage> MakeRequestSipFrag(sipstack::MethodTypes method, const sipstack::SipFrag& frag);
  std::unique_ptr<sipstack::SipMessage> MakeRequestWith(sipstack::MethodTypes method, const sipstack::Contents& body);
  bool SendSipResponse(const sipstack::SipMessage& request, int code, const std::string& warning);
  bool SendSipResponse(std::unique_ptr<sipstack::SipMessage> response, int code, const std::string& warning);
  // Completes (To tag, Allow, User-Agent, a 2xx's Contact) and sends a response; false (traced)
  // when it is missing or not sent. Unless `keep`, the stack takes the response.
  bool CompleteAndSend(std::unique_ptr<sipstack::SipMessage>& response, int code, const char* name, bool keep);
  bool SendSipResponseSdp(const sipstack::SipMessage& request, int code, const sipstack::SdpContents& sdp);
  bool SendSipResponseSdp(std::unique_ptr<sipstack::SipMessage> response, int code, const sipstack::SdpContents& sdp);
  bool SendAck(uint32_t cseq);
  bool SendRequest(std::unique_ptr<sipstack::SipMessage> request);
  bool SetMyOwnAddress(VkTCL::SAddressParams address);
  void GetAddressFromRequest(const sipstack::SipMessage& request, VkTCL::SAddressParams& address);
  bool LookupEnumUri(const std::wstring& number, sipstack::Uri& uri);
  static sipstack::ParserContainer<sipstack::NameAddr> ReversedRouteList(
      const sipstack::ParserContainer<sipstack::NameAddr>& list);
  // Contact and Via address of the leg: the link's own address for a SIP link, else the endpoint's.
  void GetLocalTransportAddress(std::string& host, int& port);
  // The mended answer to a request no action of the current state takes (never an ACK).
  void AnswerUnhandledRequest(const sipstack::SipMessage& request);
  // A CANCEL names the leg's last INVITE by its branch and CSeq.
  bool CancelMatchesLastInvite(const sipstack::SipMessage& cancel);

  // ---- device and user agent ----------------------------------------------------------------------
  bool IsSIPGateway();
  bool IsUserAgentDexor();
  bool IsUserAgentVelkPhone();
  void IdentifySipDevices(const sipstack::SipMessage& message);
  bool HasRegisteredDevice();
  bool HasSIPLinkDevice();
  bool HasPhoneOrPCClientDevice();
  int DeviceType();
  // The maker's clients: the only peers whose own X-TARVO headers the leg believes.
  bool IsOwnClientPeer();
  // What the leg reads of the device's registration; false without one.
  struct SBindingInfo {
    sipstack::ParserContainer<sipstack::NameAddr> contacts;
    int transportType = 1;
    std::wstring registeredUser, registeredDomain, manufacturer, userAgentText;
    Tools::SIpAddress deviceAddress{0u};
    bool isDexor = false, isVelkPhone = false;
  };
  bool ReadBinding(SBindingInfo& info);

  // ---- outgoing INVITE ----------------------------------------------------------------------------
  bool SendInvite(const VkTCL::SMediaChannelInfoList& list, int holdKind, bool swap);
  // Fills remoteTarget, toAddress, fromAddress, identityAddress and privacy; false ends the send.
  bool SetInviteAddresses(int deviceType, const VkTCL::SAddressParams& calling, const VkTCL::SSIPSettings& settings,
                          bool swap, const sipstack::Uri* enumUri);
  // The public link's target, looked up before the call lock is taken.
  bool ResolvePublicTarget(sipstack::Uri& uri, bool& resolved);
  void ApplyDummyCodecs(VkTCL::SMediaChannelInfoList& list, char variant);
  void OfferWithoutAddress(VkTCL::SMediaChannelInfoList& offer, const char* kName);
  // The INVITE with the control layer's last offer, its codecs replaced as `variant` says.
  bool SendOffer(char variant, const char* name);

  // ---- incoming INVITE ----------------------------------------------------------------------------
  // Dialog data of a received INVITE: target, tags, route set, STUN refresh target.
  void TakeDialogFromInvite(const sipstack::SipMessage& invite);
  // The remote target, the parties and their tags of an INVITE (a re-INVITE keeps its route set).
  void TakePartiesFromInvite(const sipstack::SipMessage& invite);
  // 0 go on, 1 refused (answered) or failed; the offer in `list`.
  int TakeMediaOffer(const sipstack::SipMessage& invite, VkTCL::SMediaChannelInfoList& list, bool overlap);
  unsigned DialIncoming(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& list);
  unsigned ReplaceIncoming(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& list,
                           const VkTCL::SAddressParams& calling);
  unsigned LineMgrIncoming(const sipstack::SipMessage& invite, const VkTCL::SMediaChannelInfoList& list,
                           const VkTCL::SAddressParams& calling, const VkTCL::SAddressParams& called);
  int auxSendTAIfSdp(const sipstack::SipMessage& response);
  std::wstring DisplayNameForPeer(const std::wstring& name, const char* what);

  // ---- teardown -----------------------------------------------------------------------------------
  bool SendInfoLateDisconnect(const VkTCL::CallResult& cause);
  // Cancels and forgets every INVITE; false when cancelling failed.
  bool CancelAndClearInvites();
  // ACK and, once, BYE for a 2xx the leg does not take; a repeat is only ACKed again.
  void AckAndByeUnwanted2xx(const sipstack::SipMessage& response);
  // A 2xx the leg cannot use: ACK, BYE, Disconnect with `cause`, and its own disconnect queued.
  unsigned Reject2xx(const sipstack::SipMessage& response, VkTCL::CallResult cause);
  void SignalDisconnectToTcl(VkTCL::CallResult cause, const char* name);
  // Traces a response the action leaves alone.
  void TraceNotHandled(int level, const char* name, int status, sipstack::MethodTypes method);

  // ---- INVITE list --------------------------------------------------------------------------------
  bool AddInvite(const sipstack::SipMessage& invite);
  bool AddInvite(std::unique_ptr<sipstack::SipMessage> invite);
  bool AddInvite(const sipstack::SipMessage& invite, std::unique_ptr<sipstack::SipMessage> owned);
  const sipstack::SipMessage* GetLastInvite(uint32_t& cseq);
  const sipstack::SipMessage* GetLastInvite();
  bool EraseInvite(uint32_t cseq);
  bool CancelLastInvite();
  bool CancelAllInvites();
  bool CancelOnlyPrevInvites();
  bool CancelInvWithDiffCSeq(uint32_t cseq);
  void ClearInvitesList();
  // The dialog is confirmed: the INVITEs kept for their answers are let go (the T.38 switch keeps
  // their headers); the last one's CSeq and branch stay for matching a late CANCEL.
  void ForgetAnsweredInvites();
  void PrintInvites();
  bool Send484ToLastInvite();
  // CANCEL for one entry, the entry erased whatever happens.
  void CancelEntry(std::map<uint32_t, std::unique_ptr<sipstack::SipMessage>>::iterator& it);
  bool HasPendingOwnInvite();
  // A transfer of this leg is under way (its REFER accepted or sent, not yet ended).
  bool IsTransferPending();

  // ---- session timer ------------------------------------------------------------------------------
  void SetSessionTimerHeaders(sipstack::SipMessage& message, bool withRefresher);
  void StartSessionTimer();
  bool HandleSessionTimerReq(const sipstack::SipMessage& request, sipstack::SipMessage& response);
  bool HandleSessionTimerResp(const sipstack::SipMessage& response);
  // What reading a request and a response share: false when `message` is not for INVITE or UPDATE;
  // `negotiate` false when the peer or this leg leaves the timer out (its timer is then settled).
  bool SessionTimerApplies(const sipstack::SipMessage& message, const char* name, const char* kind, bool& negotiate);
  bool Send420BadExtension(const sipstack::SipMessage& request, const std::string& tags);
  // An INVITE requiring an extension the leg lacks is answered 420, any other 100: false unless 100.
  bool Answer100UnlessExtensionMissing(const sipstack::SipMessage& invite, const char* name);
  void NonStandardSessionTimer();

  // ---- helpers ------------------------------------------------------------------------------------
  // The received SIP message of a message event; null (traced) when it cannot be read.
  sipstack::SipMessage* MessageOf(Tools::SEvent* event, const char* name);
  bool HasCallLock() const { return PeekRefMutex() != nullptr; }
  void StartTimer(Tools::STimer& timer, int64_t milliseconds);
  bool StopTimerReleasing(Tools::STimer& timer, bool wait);
  void StartTimer(Tools::SOnDemandTimer& timer, int64_t milliseconds);
  bool StopTimerReleasing(Tools::SOnDemandTimer& timer, bool wait);
  void DeleteDeferredEvents();
  template <class Fn>
  unsigned Guarded(const char* name, Fn&& fn);

  // ---- members --------------------------------------------------------------------------------
  VkSIPEndpoint* endpoint;
  Tools::STimer fsmTimer;
  uint32_t retransInterval = 0;
  uint32_t retransElapsed = 0;
  // Made at its first start: a call without session refreshes or overlap dialing has neither. Their
  // handlers run on the pool (they only queue an event; both fire seldom).
  Tools::SOnDemandTimer sessionTimer{this, &Tools::SOnDemandTimer::Make<OnSessionTimeout_SNotifier, VkSIPCall>};
  uint32_t sessionExpires = 0;
  uint32_t minSE = 90;
  bool localRefresher = true;
  bool peerSupportsSessionTimer = false;
  bool refreshWithUpdate = true;
  bool nonStdSessionTimerUA = false;
  std::string callId;
  std::atomic<int32_t> localCSeq{0};
  std::unique_ptr<sipstack::SipMessage> last2xxResponse;
  VkTCL::SMediaChannelInfoList LastVkTCLMediaChannelInfoList;
  VkTCL::SMediaChannelInfoList LastSIPMediaChannelInfoList;
  VkTCL::SMediaChannelInfo ChosenSIPMI;
  sipstack::NameAddr remoteTarget;
  sipstack::NameAddr toAddress;
  sipstack::NameAddr fromAddress;
  sipstack::Data localTag;
  sipstack::Data remoteTag;
  // Guards the dialog members above and the extras and route set below against a request
  // made on the control layer's thread (SignalHold) while the queue's run changes them.
  std::recursive_mutex dialogMutex;
  // What few legs carry, made when first set (under the dialog lock): the asserted identity and
  // privacy of a call to a gateway or link, the credentials of a challenged INVITE, the dialog a
  // transfer's INVITE replaces, the transfer target of a REFER this leg sent.
  struct SDialogExtras {
    sipstack::NameAddr identityAddress;
    sipstack::Token privacy;
    bool hasCredentials = false;
    bool credentialsForProxy = false;
    sipstack::Auth credentials;
    sipstack::CallId replaces;
    std::string referTo;
  };
  static inline const std::string kNoReferTo;
  std::unique_ptr<SDialogExtras> extras;
  SDialogExtras& Extras() {
    if (!extras) extras = std::make_unique<SDialogExtras>();
    return *extras;
  }
  int32_t sipDeviceKind = 0;
  bool movedToTransferHub = false;
  bool t38Simulation = false;
  bool peerBlindCallDisconnected = false;
  VkSIPCall* peerBlindCall = nullptr;
  sipstack::ParserContainer<sipstack::NameAddr> routeSet;
  VkSIPCall* transferCall = nullptr;
  int32_t callType = 0;
  int32_t alertType = 0;
  int32_t serverCallId = 0;
  // INVITEs repeated after a 422 (at most two per leg).
  int retries422 = 0;
  std::string stunRefreshHost;
  uint16_t stunRefreshPort = 0;
  uint32_t dialingTimeout = 0;
  Tools::SOnDemandTimer dialingTimer{this, &Tools::SOnDemandTimer::Make<OnDialingTimeout_SNotifier, VkSIPCall>};
  VkTCL::SAddressParams calledAddress;
  std::map<uint32_t, std::unique_ptr<sipstack::SipMessage>> inviteList;
  Tools::SMutex inviteListMutex;
  // The flags sit together: the leg is on a slab, and every hole in it is paid by every leg.
  bool dialogConfirmed = false;
  bool inviteAnswered = false;
  bool busyInfoConfirmed = false;
  bool mediaRenegotiation = false;
  // A 2xx answered the leg's incoming INVITE: a later CANCEL or BYE gets no 487.
  bool answered2xx = false;
  // The caller's INVITE had no SDP: our 2xx makes the offer, and the ACK must bring the answer.
  bool lateOffer = false;
  // The BYE for a 2xx the leg does not take went out; repeats of that 2xx are only ACKed.
  bool unwanted2xxByeSent = false;
  // Whether the last expiry of the 2xx repeat timer (see retransDueAt) sent a repeat.
  bool retransFromDue = false;
  // The INVITE the confirmed dialog answered, while the list is empty for it.
  struct SAnsweredInvite {
    uint32_t cseq = 0;
    bool kept = false;
    sipstack::Data branch;
  } answeredInvite;
  VkTCL::SEntityConfig* entityConfig = nullptr;
  Tools::SFifo<Tools::SEvent*> deferredEvents;
  // The control layer's newest connect that came while the leg's own hold or activate re-INVITE was
  // out; it is handled once that re-INVITE is answered.
  std::unique_ptr<VkSIPCallConnectEvent> connectAfterReInvite;
  // Where the hold music comes from while it plays to the held device (no port: not playing), and
  // whether the re-INVITE out names it.
  Tools::SIpAddress holdMusicSource;
  bool holdMusicOffer = false;
  // CSeq of the leg's own INVITE whose 2xx it has acknowledged: a repeat of that 2xx is ACKed again.
  uint32_t ackedInviteCSeq = 0;
  // CSeq of the peer's INVITE the leg last gave a final answer: a later one in the INVITE list still
  // waits for the control layer.
  uint32_t answeredInviteCSeq = 0;
  // When the 2xx repeat timer of Connecting is due: the repeats keep their schedule however long the
  // queue took.
  int64_t retransDueAt = 0;
  Tools::SAdmission::STicket admission;
};

}  // namespace VkSIP
