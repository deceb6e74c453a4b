// The server's H.323 call: the stack's connection bound to one leg of the telephony control layer. It
// keeps the leg (SH323BaseCall), the media lists exchanged with the control layer and the capabilities
// made of them, the hold and delayed-transfer timers, and releases the call once. It maps capabilities
// and logical channels to the control layer's media descriptions and back, and the peer's release
// reasons and causes to the control layer's call results.
#pragma once

#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"
#include "h323/H323Connection.h"
#include "h323/H323PDU.h"
#include "h323integration/SH323ChannelMap.h"
#include "velklib/Address.h"
#include "velklib/Admission.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/OnDemandTimer.h"

#include <atomic>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class H225_ArrayOf_AliasAddress;
class H225_ArrayOf_SAsnOctetString;
class H225_Connect_UUIE;
class H225_EndpointType;
class H225_Setup_UUIE;
class H225_TransportAddress;
class H225_PresentationIndicator;
class H225_ScreeningIndicator;
class H225_VendorIdentifier;
class H225_ReleaseCompleteReason;
class H245_AudioCapability;
class H245_CloseLogicalChannel;
class H245_OpenLogicalChannelReject;
class H323Capability;
class H323Channel;
class H323_T38Capability;
class H323Transport;
class SH323BaseCall;
class SH323Endpoint;
class VelkH225NonStandardData;
class SAsnSequence;

namespace VkTCL {
class SBaseInfoMessage;
class SDevice;
class SGatekeeper;
}

// Where a hold procedure stands: "Active" states belong to a hold this side started, "Passive" ones to
// a hold the peer started.
enum SH323HoldState : int32_t {
  NoHold = 0, SentEmptyTCSActive = 1, WaitCLCActive = 2, SendNewOLCActive = 3, OnHoldActive = 4,
  StartedActivateActive = 5, WaitOLCActive = 6, StartedHoldPassive = 7, OnHoldPassive = 8,
  StartedActivatePassive = 9, StartedRmtHoldPassive = 10, WaitCLCRmtHoldPassive = 11, OnRemoteHoldPassive = 12,
  StartedRmtActPassive = 13
};
const char* ToString(SH323HoldState state);

class SH323Connection : public H323Connection {
public:
  // How long an empty capability set may wait for the peer to close its channels, and a blind
  // transfer for its completion.
  static constexpr int HoldTimeoutMs = 5000;
  static constexpr int DelayedTransferTimeoutMs = 120000;

  // The logical channels whose media is not yet settled with the control layer.
  using OLCMap = SH323ChannelMap;

  SH323Connection(SH323Endpoint& endpoint, unsigned callReference, const std::string& token,
                  Tools::SRefMutex* mutex = nullptr);
  ~SH323Connection() override;
  // "() Connection " and the call token, as the traces name a connection.
  void PrintOn(std::ostream& out) const override;

  // ---- Release ----------------------------------------------------------------------------------

  // Sends the release of the call (disengage, channels closed, endSessionCommand, Release Complete)
  // once; later calls only trace.
  void ClearConnection();
  // ClearConnection, 100 ms, then the endpoint's clear by token.
  bool ClearCall(CallEndReason reason) override;
  // The final tear-down on the endpoint's deletion of the connection; runs once.
  void CleanUpOnTermination() override;
  void SetReleaseCompleteReason(const H225_ReleaseCompleteReason& reason) {
    H323Connection::SetReleaseCompleteReason(reason);
  }

  // ---- The control layer's leg, transfer partner, trace tag -------------------------------------

  // Under the call mutex: the previous leg's reference given back, one taken on the new one.
  void SetBaseCall(SH323BaseCall* call);
  // The leg with one counted reference the caller gives back (DecRef); null without one.
  SH323BaseCall* GetBaseCall();
  // Under the call mutex: the other connection of a blind transfer (counted), or none.
  void SetTransferredConnection(SH323Connection* other);
  // With one counted reference the caller gives back; null without one.
  SH323Connection* GetTransferredConnection();
  // "A" (the peer called us), "B" (we called the peer) from the leg, "?" without one.
  std::string GetSideTag() const;
  SH323Endpoint& GetSH323Endpoint() const { return endpoint; }
  // In the call states HasExecutedSignalConnect, EstablishedConnection and TransmitterSidePaused.
  bool IsConnected() const;

  // ---- Addresses our channels announce -----------------------------------------------------------

  Tools::SIpAddress GetSourceMediaTSAP(int codecType) const override;
  Tools::SIpAddress GetSourceMediaCtrlTSAP(int codecType) const override;
  Tools::SInAddr GetLocalInterfaceAddr() const override;

  // ---- Timers --------------------------------------------------------------------------------------

  // Stop a running timer (its run's reference given back), take a reference for the new run, start.
  void StartHoldTimer(int milliseconds = HoldTimeoutMs);
  void StartDelayedTransferTimer(int milliseconds = DelayedTransferTimeoutMs);
  // Stops the timer; a run that had not fired gives its reference back. True when it was running.
  bool StopHoldTimer();
  bool StopDelayedTransferTimer();
  // The expiries; each gives back the reference its run took.
  virtual void HdlHoldTimeout();
  virtual void HdlDelayedCTTout();
  // A called phone's fast-start connect waits this long for its capability set (its telephone events)
  // when the caller offered events and the phone tunnels H.245; then it goes up without them.
  static constexpr int EventsWaitMs = 1000;
  void HdlEventsTimeout();
  class HandleEventsTimeout_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit HandleEventsTimeout_SNotifier(SH323Connection* connection) : Tools::SNotifierFunction(connection) {}
    void Notify(int, int) override { static_cast<SH323Connection*>(target)->HdlEventsTimeout(); }
  };
  // The control layer's connect of a called phone, once (held back for its telephone events or not).
  bool SendConnectWithEvents(const char* function);
  class HandleHoldTimeout_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit HandleHoldTimeout_SNotifier(SH323Connection* connection) : Tools::SNotifierFunction(connection) {}
    void Notify(int, int) override { static_cast<SH323Connection*>(target)->HdlHoldTimeout(); }
  };
  class HandleDelayedTransferTimeout_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit HandleDelayedTransferTimeout_SNotifier(SH323Connection* connection)
        : Tools::SNotifierFunction(connection) {}
    void Notify(int, int) override { static_cast<SH323Connection*>(target)->HdlDelayedCTTout(); }
  };

  // ---- Capability and media mapping -------------------------------------------------------------

  // Keeps the eight capabilities of the local set this connection maps to (null when not configured).
  void StoreLocalCapabilities();
  // The list, in order, as the local capability set: alternative set 0 of descriptor 0, user input
  // in alternative set 1. False (traced) when a codec has no capability or cannot be adjusted.
  bool MapCap(const VkTCL::SMediaChannelInfoList& list);
  // A one-channel list made the local media list and mapped.
  bool SetNewLocalMedChInfo(const VkTCL::SMediaChannelInfo& channel);
  bool MapLogicalChannel(const H323Channel& channel, VkTCL::SMediaChannelInfo& info);
  // Appends the media of the channels this side receives; always true.
  bool MapLogicalChannelList(const std::vector<H323Channel*>& channels, VkTCL::SMediaChannelInfoList& list);
  bool MapT38Params(const H323_T38Capability& capability, VkTCL::SMediaInfoT38& info);
  bool MapT38Params(const VkTCL::SMediaInfoT38& info, H323_T38Capability& capability);
  // The stack's codec type as the control layer's (G.723.1 as G.729 with conversion on).
  bool MapCodecType(int h323CodecType, VkTCL::CodecType& codec) const;
  bool MapAudioCapability(const H245_AudioCapability& capability, VkTCL::SMediaChannelInfo& info) const;
  // The frame size of the first fast-start receiver of the codec type.
  bool GetFastStartFramesize(int h323CodecType, unsigned& frameSize) const;
  // With conversion on, G.729 is offered to H.323 peers as G.723.1.
  bool IsConversionOn() const;
  // The payload type on which the peer takes RFC 4733 telephone events, as its capability set
  // announced them; -1 before its set or when it announced none.
  int PeerTelephoneEventType() const;
  // The peer's telephone-event payload type on each audio channel of what goes up to the control
  // layer (the other side may then send it keys as events), and kept as the type last sent up.
  void StampTelephoneEvents(VkTCL::SMediaChannelInfoList& list);
  void StampTelephoneEvents(VkTCL::SMediaChannelInfo& channel);
  // A capability set tunnelled in a call-signalling message names the peer's telephone events before
  // the message itself is handled (its fast-start media going up, say); the stack reads the set after.
  void PeekTunnelledEvents(const H323SignalPDU& pdu);
  // The announced telephone events, for a changed set mid-call.
  void OnSendCapabilitySet(H245_TerminalCapabilitySet& pdu) override;
  // The peer's capability set: once its media went up without the telephone events it announced
  // now (a fast-start answer before the set), the control layer is told the media again.
  bool OnReceivedCapSet(const H323Capabilities& remoteCaps, const H245_MultiplexCapability* multiplex,
                        H323ControlPDU& reject) override;

  // ---- Release reasons and causes -----------------------------------------------------------------

  void MapRelCompleteReason(const H225_ReleaseCompleteReason& reason, VkTCL::CallResult& result) const;
  void MapQ931Cause(unsigned cause, VkTCL::CallResult& result) const;

  // ---- The control layer's signals and the call's messages ---------------------------------------

  virtual bool HdlSignalDial(VkTCL::SAddressParams* number);
  virtual bool HdlSgnlHoldAck();
  virtual bool HdlSgnlMediaInf(VkTCL::SMediaChannelInfoList* list, bool earlyConnect);
  virtual bool HdlSgnlCallProc(VkTCL::SAddressParams* address, bool redirected);
  virtual bool HdlSgnlAlerting(VkTCL::SAddressParams* address, bool redirected);
  virtual bool HdlSgnlConnect(VkTCL::SMediaChannelInfo* channel, bool redirected);
  // HdlSgnlConnect's cases: a delayed blind transfer carried out, the answer off the server, in
  // pass-through mode, on an established call with a hold or transfer running (no value when none
  // runs), on an outgoing leg, and an incoming leg's H.225 Connect with early H.245 or built here.
  bool ConnectDelayedTransfer(SH323BaseCall& call);
  bool ConnectOffServer(const VkTCL::SMediaChannelInfo& info, bool redirected);
  bool ConnectInPassThrough(SH323BaseCall& call, bool redirected);
  std::optional<bool> ConnectEstablishedCall(const VkTCL::SMediaChannelInfo& info);
  bool ConnectOutgoingLeg(SH323BaseCall& call, const VkTCL::SMediaChannelInfo& info);
  bool ConnectWithEarlyH245(const VkTCL::SMediaChannelInfo& info, bool redirected);
  bool SendAnsweringConnect(SH323BaseCall& call, const VkTCL::SMediaChannelInfo& info, bool redirected);
  // Whether OpenLogicalChannel requests are stored (m_OLCPduVector), read under their lock.
  bool HasKeptOLCs();
  virtual bool HdlSgnlChargInfo(const std::wstring& currency, unsigned units, double amount);
  virtual bool HdlSgnlDisc(VkTCL::CallResult result, bool lateDisconnect, unsigned externalCause);
  virtual bool HdlSgnlMedInfRq(Tools::SObject* request);
  virtual bool HdlSgnlTnsAvail(Tools::SObject* tones);
  virtual bool HdlSignalInfoMsg(VkTCL::SBaseInfoMessage* message);
  // Tells the control layer once that the leg ended with the result, then lets the leg go; never when
  // the control layer asked for the disconnect or a blind transfer waits.
  virtual void CnnctionCleanup(VkTCL::CallResult result);
  // An incoming call's Setup: the caller identified, the leg made and announced with its parties,
  // media and dialled number. False refuses the call.
  bool OnRecvSigSetup(H323SignalPDU& setup) override;
  // Answers the Setup with a Release Complete of the reason and cause before any leg exists.
  void ReleaseAtOnce(unsigned reasonTag, unsigned cause, const char* reasonText);
  // Builds and sends the Setup of an outgoing leg; it waits for the call mutex, so it goes out only
  // after the leg's StartCall (which holds it) has prepared the call.
  bool SendSignalSetup(const std::string& destination) override;
  // SendSignalSetup's steps: the Setup built from the leg's parties under the call mutex, the
  // admission at a foreign gatekeeper, the connect of the signalling transport (without the mutex),
  // and the Setup completed with the transport's addresses, early H.245 and fast start, and sent.
  struct SetupParties;
  bool BuildOutgoingSetup(H323SignalPDU& pdu, SH323BaseCall& call, VkTCL::SDevice& device);
  void ReadSetupParties(SH323BaseCall& call, SetupParties& parties);
  void ChooseSetupAliases(SH323BaseCall& call, VkTCL::SDevice& device, SetupParties& parties);
  H225_Setup_UUIE& BuildSetupBody(H323SignalPDU& pdu, SH323BaseCall& call, VkTCL::SDevice& device,
                                  const SetupParties& parties);
  void AddSetupAddresses(H225_Setup_UUIE& setup, const SetupParties& parties);
  bool AdmitOutgoingCall();
  bool ConnectSignalling(VkTCL::SDevice& device);
  bool SendSetupOnChannel(H323SignalPDU& pdu, SH323BaseCall& call);

  // ---- State of the handlers ----------------------------------------------------------------------

  std::vector<H323ControlPDU> m_OLCPduVector;
  H323Transport* m_RetiredEarlyH245 = nullptr;
  OLCMap m_OLCMap{*this};
  std::vector<H323ControlPDU> m_H245SendQueue;
  std::vector<H323ControlPDU> m_PendingPDUs;
  VkTCL::SMediaChannelInfo m_MediaChannelInfoA;
  VkTCL::SMediaChannelInfo m_MediaChannelInfoB;
  VkTCL::SMediaChannelInfoList m_LocalMediaInfoList;
  VkTCL::SMediaChannelInfoList m_RemoteMediaInfoList;

  bool m_bDirectionAtoBDone = false;
  bool m_bDirectionBtoADone = false;
  bool m_bOLCFirst = false;
  bool m_bMediaInfoFirst = false;
  bool m_bEarlyH245 = false;
  bool H225ConnectReceived = false;
  bool H225ConnectSent = false;
  bool m_bCleared = false;
  // The place an incoming Setup took at the server's door, given back once the call rings, is
  // answered or is cleared.
  Tools::SAdmission::STicket admission;
  bool HandledFirstSignalMediaInfo = false;
  bool m_bHoldTimedOut = true;  // no hold procedure of ours runs
  bool AnsweredFastStart = false;
  bool HandlingMultipleOLCs = false;
  bool m_bPreventSendMedInfReq = true;
  bool m_bIsTransfer = false;
  bool m_bDelayedBlindTransfer = false;  // a transferred connection is set
  bool IsDoingT38StreamSwitch = false;
  bool m_bOverlapSending = false;
  bool m_bReopenT38Later = false;
  // The peer that held by its empty capability set took the call back (our channel towards it is open
  // again) before the control layer had finished the hold: the retrieve waits for that.
  bool m_bResumedBeforeHeld = false;
  // Our empty set has paused the peer that holds, until it opens a channel again: its capability
  // exchange starts again from the first sequence number, and a set it repeats (ours crossed its
  // retrieve) is acknowledged once more.
  bool m_bPausedPeer = false;
  bool m_bQueueDialDigits = false;
  bool m_bCallProceedingSent = false;
  bool m_bAlertingSent = false;
  bool m_bAlertingReceived = false;
  bool m_bPeerAnswered = false;
  bool m_bSignalConnectHandled = false;
  bool m_bDelayedRedirection = false;
  bool m_bVkTCLDisconnectSent = false;
  bool m_bDisconnectFromVkTCL = false;
  bool m_bPreventLateDisconnect = false;
  bool m_bPreventUIIForwarding = false;
  bool m_bRedirectedAfterPassThrough = false;
  bool m_bSkipNextForward = false;
  bool m_bT38RequestModeSent = false;
  bool m_bPreventT38FastStart = false;
  bool m_bSendingMultipleOLCs = false;
  bool m_bMultipleOLCsRequested = false;
  std::wstring m_Text;
  std::wstring m_DialNumberQueue;
  int32_t m_HoldState = NoHold;

  // ---- Logical channels, the channel map and the H.245 control channel ---------------------------

  // Closes all our transmitting channels and clears both direction flags; always true.
  bool CloseTxLogicChs();
  // Closes the channels of the map's entries except the first one of the chosen codec, which leaves
  // the map; the result of the map's CloseAllChans.
  bool CloseMultipleLogicChs(const VkTCL::SMediaChannelInfo& chosen);
  // Fast or slow start when the stack selects channels; the stack's default selection runs only
  // where we do not open our channels ourselves.
  void OnSelectLogChan(bool withData) override;
  // One channel for the first local media description, or towards a trunk device (`multipleOLCs`)
  // one per codec of the endpoint's table; true when the channel(s) were started.
  bool OpenNewLogicCh(bool multipleOLCs);
  bool OpenMultipleLogicChs();
  // The local capability of the control layer's codec (G.729 falls back to G.729 Annex A), or null.
  H323Capability* FindLocalCapability(int codec) const;
  // Codec and frame size of a capability of the endpoint's table; false (traced) for unknown ones.
  bool MapCapToEntry(const H323Capability& capability, OLCMapEntry& entry) const;

  // The separate H.245 channel: listening for the peer, unless there is one already.
  bool StartH245();
  // Sends what waits in the H.245 send queue on the separate channel, `pdu` appended first with
  // `queueIt`. The queue holds at most MaxH245SendQueue messages: one more clears the call.
  bool SendH245Data(const H323ControlPDU& pdu, bool queueIt);
  bool WriteControlPDU(H323ControlPDU& pdu) override;
  void HandleCtrlChannel() override;
  bool HandleCtrlData(SPerStream& stream) override;
  bool HandleControlPDU(const H323ControlPDU& pdu) override;
  // Capability exchange and master/slave determination unless done; with pass-through the queue only.
  bool StartControlNeg();
  // The one-line trace of an H.245 message sent or received.
  void MakeH245Trace(const H323ControlPDU& pdu, bool sending, bool tunnelled);
  // The inner message's alternative name, first letter upper case; empty for other messages.
  static std::string H245MessageName(const H323ControlPDU& pdu);
  // Pass-through: the received message (our own capability set instead of the peer's) to the peer
  // leg's queue; false without the peer leg, its mutex or its connection.
  bool ForwardH245(const H323ControlPDU& received);
  bool HasCallMutex();
  static constexpr size_t MaxH245SendQueue = 256;
  // The peer's OpenLogicalChannel requests kept; further ones are rejected.
  static constexpr size_t MaxOLCPdus = 32;
  std::recursive_mutex m_OLCPduLock;

  // The peer's OpenLogicalChannel: its codec, frame size and RTCP port into the side's media.
  bool HandleOLC(const H245_OpenLogicalChannel& olc);
  bool OnOpenLogChan(const H245_OpenLogicalChannel& olc, H245_OpenLogicalChannelAck& ack, unsigned& cause) override;
  void OnOLCAfterCreation(H323Channel* channel, const H323ChannelNumber& number, unsigned cause) override;
  bool GetOLCInfo(const H245_OpenLogicalChannel& olc, VkTCL::SMediaChannelInfo& info);
  // The peer's acknowledgement of our channel: where it wants our media.
  bool OnRecvLogChAck(H323Channel& channel, const H245_OpenLogicalChannelAck& ack) override;
  bool HandleOLCAck(const H245_OpenLogicalChannelAck& ack);
  bool GetOLCAckInfo(const H245_OpenLogicalChannelAck& ack, VkTCL::SMediaChannelInfo& info);
  // MediaInfo(ResultSuccess, {info}, true) to the control layer; false (traced with `failure`) on error.
  bool SendMediaInfoUp(const char* function, const VkTCL::SMediaChannelInfo& info, const char* failure);
  // The connect held back until media was ready, when an H.225 Connect was received.
  bool SendHeldBackConnect(const char* function, bool clearOnFailure);
  // The control layer's connect of an outgoing leg (B's media), and our H.225 Connect.
  virtual bool SndVkTclConnect();
  // `redirected`: the connected address is our redirect address rather than the other leg's.
  virtual bool SendH225Connect(bool redirected = false);

  // ---- Outgoing call set-up and the received call-signalling messages ---------------------------
  bool OnReceivedSetupAck(H323SignalPDU& pdu) override;
  bool OnOutgoingCall(H323SignalPDU& connect) override;
  // Our own non-standard data (call type) as the PDU's H323-UU-PDU nonStandardData.
  bool BuildVkH225NSDt(H323SignalPDU& pdu, VelkH225NonStandardData& data);
  // The device alias the outgoing call goes to (server, gateway) or the link's alias.
  std::string m_DestAlias;
  // True when the Connect's h245Address is to be ignored: the peer keeps using our early H.245
  // channel (server only).
  virtual bool IsBadEarlyH245Cl(const H225_Connect_UUIE& connect);
  // Closes a separate H.245 transport the peer did not take: it is kept as retired until the
  // signalling thread has handled the message (OnSignalPDUsHandled).
  void RetireEarlyH245();
  bool HandleSignalPDU(H323SignalPDU& pdu) override;
  bool OnReceivedInformation(H323SignalPDU& pdu) override;
  bool OnRecvCallProc(H323SignalPDU& pdu) override;
  bool OnRecvAlerting(H323SignalPDU& pdu) override;
  bool OnRecvSigConnect(H323SignalPDU& pdu) override;
  bool OnRecvProgress(H323SignalPDU& pdu) override;
  bool OnReceivedNotify(H323SignalPDU& pdu) override;
  bool OnRecvFacility(H323SignalPDU& pdu) override;
  bool OnAlerting(H323SignalPDU& pdu, const std::string& name) override;
  bool OnRelComplete(H323SignalPDU& pdu) override;
  // Our non-standard data of a received PDU; true without any (the object keeps its defaults).
  bool HandleVkH225NonStandardData(H323SignalPDU& pdu, VelkH225NonStandardData& data);
  static bool IsLateDisconnectPreventingPeer(const H225_VendorIdentifier& vendor);
  void TakePresentedAlias(const H225_ArrayOf_AliasAddress& aliases, bool hasPresentation,
                          const H225_PresentationIndicator& presentation, bool hasScreening,
                          const H225_ScreeningIndicator& screening, VkTCL::SAddressParams& address);
  // False, traced at level 6 with the text, without a leg or a call mutex.
  bool CheckReceivePrologue(const char* function, const char* skipText);
  void ReadProgressIndicator(const H323SignalPDU& pdu, const char* function);
  bool AnnounceInbandTones(const char* function, bool unlessFaxSwitch);

  // ---- Incoming call set-up, fast-start answers, early H.245 and peer quirks ----------------------
  // True when fast start must not be used with the caller of this Setup (server only).
  bool IsBadFastStrtCl(const H225_EndpointType& sourceInfo);
  // A separate H.245 channel to the peer's address unless one is open or H.245 is tunnelled.
  bool StartCtrlChannel(const H225_TransportAddress& h245Address) override;
  // The peer's answer to our fast-start proposals, or a further answer once they were acknowledged;
  // the far side's media of the first transmitting channel goes to m_MediaChannelInfoB.
  bool HandleFastStartAcknowledge(const H225_ArrayOf_SAsnOctetString& fastStart) override;
  // Where the Setup handler asks about the caller; tests answer in place of the gatekeeper.
  // The gatekeeper core that counts calls and resolves aliases (null when there is none).
  virtual VkTCL::SGatekeeper* GetGatekeeperCore() const;
  // The gatekeeper server's records: whether there is a server, the H.323 alias of the registered
  // endpoint whose admission carried the identifier, and whether that endpoint needs delayed
  // disconnect.
  virtual bool HasGkServer() const;
  virtual std::string FindAliasByCallId(const std::vector<unsigned char>& identifier,
                                        const std::vector<std::string>& numbers, const Tools::SIpAddress& source);
  virtual bool FindDDiscEPByH323Alias(const std::string& alias, const Tools::SIpAddress& source);
  // The user's fax type from the configuration store (0 when unset); throws the store's errors.
  virtual int ReadUserFaxType(int userId);
  // Of the resolved devices (each with one reference, given back here except the one returned), the
  // one the caller at `source` is: with one device its IP address alone, accepted from anywhere for
  // `anyAddress`; with several, IP address and port, the last match winning. Null when none matches.
  VkTCL::SDevice* PickCallingDevice(const std::vector<VkTCL::SDevice*>& devices, const Tools::SIpAddress& source,
                                    const std::string& alias, bool anyAddress);
  // The Setup handler's steps; each false (traced) ends the call.
  // The decodable proposals made channels of the fast start list; false on a decoding exception.
  bool TakeSetupFastStart(const H225_ArrayOf_SAsnOctetString& fastStart);
  // Server: the calling device (one reference for the caller) from the admission's identifier.
  bool IdentifyCaller(const H225_Setup_UUIE& setup, const Tools::SIpAddress& source, bool relCompWorkaround,
                      VkTCL::SDevice*& device, bool& delayedDisconnect);
  // Gateway, link manager: the destination alias, and the admission at a foreign gatekeeper.
  bool AdmitForeignCall(const H225_Setup_UUIE& setup, const Tools::SIpAddress& source);
  bool AnnounceCallingParty(const H225_Setup_UUIE& setup, const Q931& q931, SH323BaseCall& call);
  // Server: a user whose fax type asks for T.38 stream switching gets no tunnelling, and no fast start
  // without a T.38 proposal.
  bool CheckFaxUser(SH323BaseCall& call);
  // The caller's fast-start media, or (server) the device's default media; an early H.245 channel.
  bool AnnounceSetupMedia(const H225_Setup_UUIE& setup, bool onServer, bool innovaphoneIP21, SH323BaseCall& call);
  bool DialSetupNumber(const H225_Setup_UUIE& setup, const Q931& q931, SH323BaseCall& call);
  // ---- H.450 hold, retrieve and transfer ----
  // The far end holds the call: the control layer is asked; true when it accepted.
  bool OnReceivedHoldReq() override;
  // The far end retrieves the call: a ringing second call of the phone is cancelled, capabilities
  // and master/slave determination start again; true when both went out.
  bool OnReceivedActReq() override;
  // The phone transfers this call to its consultation call `other`: joined at once when that call is
  // connected, delayed until it answers while it rings, both calls cancelled when it has no number.
  // False makes the transfer's invoke be answered with an error.
  bool OnReceivedCTRequest(H323Connection& other) override;
  // How long a delayed transfer waits for the consultation call's answer (tests shorten it).
  int m_DelayedTransferWaitMs = DelayedTransferTimeoutMs;
  // ---- Media descriptions from the control layer --------------------------------------------------

  // Hands the kept OpenLogicalChannel requests, in their order of arrival, to the stack's procedure
  // (a refused one is traced and the next goes on) and empties the vector; under m_OLCPduLock.
  void ReplayKeptOLCs(const char* function);
  // Sends the control layer the Activate that retrieves a held call with `info`'s media and leaves
  // the hold; false (traced) without a codec or when the call refuses.
  bool ActivateHeldCall(const char* function, SH323BaseCall* call, VkTCL::SMediaChannelInfo& info);
  // Empty capability set (the peer closes its channels), hold timer restarted, SentEmptyTCSActive;
  // false (traced) without the capability exchange.
  bool SendEmptyCapSetForHold(const char* function);
  // While the peer holds by its empty capability set: our own empty set when the peer still has a
  // channel open towards us, so that it stops sending (m_bPausedPeer); no hold state changes.
  void PausePeerWhileItHolds(const char* function);
  // Full capability set and a new master/slave determination, so that the peer opens its channels
  // again; false (traced) without either procedure.
  bool SendFullCapSetAgain(const char* function);
  // MediaInfo(ResultSuccess, list, true) to the control layer; false (traced) on its refusal.
  bool AnswerMediaInfo(const char* function, const VkTCL::SMediaChannelInfoList& list);
  // The media channel describing the other side of this leg: B for the leg of an incoming call.
  VkTCL::SMediaChannelInfo& OtherSideMedia(const SH323BaseCall& call);
  // ---- H.245 requests, responses, commands, user input and mode changes ----
  // Received messages outside pass-through: capability sets, channel opens and closes drive the
  // hold procedures (m_HoldState) before or instead of the stack's procedures.
  bool OnH245Request(const H323ControlPDU& pdu) override;
  bool OnH245Response(const H323ControlPDU& pdu) override;
  // endSessionCommand clears the call only for peers that need it; the reader stops (false).
  bool OnH245Command(const H323ControlPDU& pdu) override;
  // Any procedure error ends the leg (ResultFailure); false.
  bool OnCtrlProtError(int errorSource, const std::string& text) override;
  // The peer holds the call: our transmitters close and the control layer is asked for media.
  bool OnRcvEmptyCapSet() override;
  // User input: the alphanumeric form as digits (Dial), one tone as a DTMF info message, a longer
  // tone string as digits.
  void OnUserInputStr(const std::string& text) override;
  void OnUserInpTone(char tone, unsigned duration, unsigned logicalChannel, unsigned timestamp) override;
  void OnUserInpTone(const std::string& tones, unsigned duration, unsigned logicalChannel, unsigned timestamp);
  // Accepts the first requested mode holding T.38 fax.
  bool OnRequestModeChange(const H245_RequestMode& request, H245_RequestModeAck& ack, H245_RequestModeReject& reject,
                           int& selected) override;
  // Our transmitting channel opened again for the local media.
  void OnModeChanged(const H245_ModeDescription& mode) override;
  void OnAcceptModeChange(const H245_RequestModeAck& ack) override;
  bool HdlOpenLogicalChannel(const H323ControlPDU& pdu, const H245_OpenLogicalChannel& olc);
  bool HdlCloseLogicalChannel(const H245_CloseLogicalChannel& clc);
  bool HdlRejectOfMultipleOLCs(const H245_OpenLogicalChannelReject& reject);
  void HdlEndSession(const H245_EndSessionCommand& command);
  // Under the connection section, a copy of the peer's OpenLogicalChannel for a later answer; with
  // MaxOLCPdus kept already it is rejected instead (false).
  bool KeepOLCPdu(const H323ControlPDU& pdu, const char* function);
  // MediaInfoReq with an empty media description; false (traced with `failure`) on error.
  bool RequestMediaFromCallLayer(SH323BaseCall& call, const char* function, const char* failure);
  // Where the H.245 procedures stand; traced as "MSD: 1, TCS sent: 1, TCS recv: 0, fastStartChannels:
  // 0, logical channels: 2".
  struct H245Progress {
    bool determined = false, tcsSent = false, tcsReceived = false;
    size_t fastStartChannels = 0, logicalChannels = 0;
  };
  H245Progress GetH245Progress() const;
  bool MayForwardUserInput(const std::string& value, const char* function, const char* preventText);
  int DialUserInput(SH323BaseCall& call, const std::string& digits, const char* function);
  // ---- Call-layer signals: answers, connect, hold ack, charging, info messages, disconnect ----

  // Traces `sending` and writes the message; a failed write traces `failure` at level 2. The write's
  // result.
  bool SendTraced(const char* function, H323SignalPDU& pdu, const char* sending, const char* failure);
  // The leg, or null after the handler's error line.
  SH323BaseCall* LegOrError(const char* function, const char* errorText);
  // The fast-start channels whose codec is the answering media's, in order, into `fastStart` (answer
  // form); for a Connect they also join the logical channels and the others are dropped. The number
  // added.
  size_t AnswerFastStart(const char* function, const VkTCL::SMediaChannelInfo& answer,
                         H225_ArrayOf_SAsnOctetString& fastStart, bool connect);
  // The peer's party address chosen by `redirected` (our redirect address or the other leg's): traced
  // and, with a number, put into the message's address, presentation and screening fields.
  void AddPartyAddress(const char* function, const char* what, bool redirected, H225_ArrayOf_AliasAddress& aliases,
                       H225_PresentationIndicator& presentation, H225_ScreeningIndicator& screening,
                       SAsnSequence& body, unsigned aliasesField, unsigned presentationField,
                       unsigned screeningField);
  // The other leg's name, unless restricted, as the Display of the PDU; the name (empty without one).
  std::string AddDisplayName(const char* function, H323SignalPDU& pdu);
  // Our call-info non-standard data on the server for a device of call type below 3; false (traced)
  // when it cannot be built.
  bool AddOwnNSData(const char* function, H323SignalPDU& pdu);
  // An H.450.8 connectedName of the name ("(call routing)" shortened to "()"), when there is one.
  void AttachConnectedName(const char* function, H323SignalPDU& pdu, std::string name);
  // On the server, before our Connect on an incoming leg whose first media description was handled:
  // whether `info` differs from the stored B (traced, naming the signal that brought it).
  bool AnsweringMediaChanged(const char* function, const VkTCL::SMediaChannelInfo& info, const char* signal);
  // After the answering side's media changed before our Connect: an empty capability set makes the
  // peer close the channels it opened (not with fast start, unless `fastStartToo`); the hold timer
  // runs again. True when the empty set went out.
  bool ReRouteWithEmptyTCS(const char* function, bool fastStartToo = false);
  // The media info of the answering side into B (incoming leg) or A, made the local media list;
  // false (traced) when it cannot be mapped.
  bool TakeAnsweringMedia(const char* function, const VkTCL::SMediaChannelInfo& info);
  // The media infos and the call, fast-start and hold states at level 6.
  void TraceSignalState(const char* function);
  // The notification description of an info message (the file name of a recording that carries
  // one); 0 for a message or action without one.
  static unsigned NotifyDescription(const VkTCL::SBaseInfoMessage& message, std::wstring& fileName);

  // ---- The other side's media moving after an outgoing leg was answered ----
  // The other side's media may move once our outgoing leg was answered (a SIP caller's re-INVITE):
  // the peer's channels then still point where our fast-start proposal or acknowledgement said.
  // On an established outgoing leg with no hold running, a SignalConnect whose media
  // differs from the local media list becomes the local media, and an empty capability set makes
  // the peer close its channels; its CloseLogicalChannel then re-routes them (full capability set,
  // the peer opens them again towards the new media). True when the signal was handled here, with
  // `result` false (traced) when the media could not be taken.
  bool ReRouteOutgoingLeg(const char* function, const VkTCL::SMediaChannelInfo& info, bool& result);
  // Set while such a re-route waits for the peer's CloseLogicalChannel.
  bool m_bOutgoingReRoute = false;
  // ---- An outgoing leg placed before the other side's media is known ----
  // Its Setup proposes no fast start (there is no address to propose), and the peer's
  // OpenLogicalChannel requests are kept unanswered until the other side's media arrives: an
  // acknowledgement now could only send the peer's media nowhere. The leg is reported connected
  // without waiting for them, so that the other side can open its media; the SignalConnect that brings
  // that media answers them. True when `pdu` was kept (or refused as one too many).
  bool KeepOLCForOtherSide(const H323ControlPDU& pdu, const char* function);
  // The kept requests answered with the other side's media `info`; without an address they keep
  // waiting. The handler's result.
  bool AnswerOLCsKeptForOtherSide(const char* function, const VkTCL::SMediaChannelInfo& info);
  // Drops a kept request the peer closes (or all with `all`, on its empty capability set) before it
  // was answered; true when one was kept.
  bool DropOLCsKeptForOtherSide(const char* function, unsigned number, bool all);
  // Set while the peer's requests wait for the other side's media.
  bool m_bOLCWaitsForOtherSide = false;
  // ---- bad input from the peer ----
  // A refused channel or acknowledgement, an H.245 procedure error: the call layer told
  // (CnnctionCleanup), then the peer's call cleared, since the detached leg no longer hears the call
  // layer's disconnect.
  void ClearRefusedCall();
  // ---- Hold and transfer through the server ----
  // A held peer's transmit channel opened again from the hold music's address.
  void MoveHeldChannelToTones(const VkTCL::SMediaChannelInfo& tones);
  // ---- memory of a held call ----
  // Deletes the early H.245 transport retired while the last messages were handled (its thread has
  // ended or ends on its closed listener), so that a tunnelled call does not keep it.
  void OnSignalPDUsHandled() override;

protected:
  // ClearConnection's steps from the disengage to the Release Complete.
  void SendRelease(const char* function);
  // Empties the local set; entries other than the eight kept capabilities are deleted.
  void EmptyLocalSet();
  // The eight capabilities in trace form.
  std::string LocalCapabilityText() const;
  Tools::SIpAddress FindSourceTSAP(int codecType, bool control) const;

  SH323Endpoint& endpoint;
  // Set under the call mutex; traces read it without it.
  std::atomic<SH323BaseCall*> m_BaseCall{nullptr};
  SH323Connection* m_DelayedTransferConn = nullptr;

  H323Capability* m_pG711aCap = nullptr;
  H323Capability* m_pG711uCap = nullptr;
  H323Capability* m_pG723Cap = nullptr;
  H323Capability* m_pG729Cap = nullptr;
  H323Capability* m_pG729ACap = nullptr;
  H323Capability* m_pGSMCap = nullptr;
  H323Capability* m_pT38Cap = nullptr;
  H323Capability* m_pUICap = nullptr;
  // The telephone-event payload type last sent up with this side's media; -2 before any.
  int m_SentEventPayloadType = -2;
  // The peer's telephone-event type read from a tunnelled set ahead of the stack; -1 for none.
  int m_TunnelledEventPayloadType = -1;
  // The telephone-event type of our last capability set; -2 before our first set.
  int m_AnnouncedEventPayloadType = -2;

  // Made when first started: most calls are neither held nor transferred.
  // The fast-start connect held back for the called phone's capability set.
  bool m_bConnectWaitsForEvents = false;
  Tools::SOnDemandTimer m_EventsTimer{this,
                                      &Tools::SOnDemandTimer::Make<HandleEventsTimeout_SNotifier, SH323Connection>};
  Tools::SOnDemandTimer m_HoldTimer{this, &Tools::SOnDemandTimer::Make<HandleHoldTimeout_SNotifier, SH323Connection>};
  Tools::SOnDemandTimer m_DelayedTransferTimer{
      this, &Tools::SOnDemandTimer::Make<HandleDelayedTransferTimeout_SNotifier, SH323Connection>};
  // Set by the first CleanUpOnTermination: the tear-down runs once.
  std::atomic<bool> cleanUpStarted{false};
};

std::ostream& operator<<(std::ostream& out, const SH323Connection::H245Progress& progress);
