// One H.323 call: the endpoint, the call reference and token, the direction, the call and conference
// identifiers, the endpoint-type hint, the local capabilities, the call state and the end reason, and
// the call mutex it shares with the call's other objects. The transports, negotiators and call
// signalling join it with the call-signalling work.
#pragma once

#include "h323/H323Capabilities.h"
#include "h323/Q931.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class H225_ReleaseCompleteReason;
class H225_Setup_UUIE;
class H225_TransportAddress;
class H225_ArrayOf_SAsnOctetString;
class H245_EndSessionCommand;
class H245_FlowControlCommand;
class H245_JitterIndication;
class H245_MiscellaneousCommand;
class H245_MiscellaneousIndication;
class H245_ModeDescription;
class H245_MultiplexCapability;
class H245_OpenLogicalChannel;
class H245_RequestMode;
class H245_RequestModeAck;
class H245_RequestModeReject;
class H245_SendTerminalCapabilitySet;
class H245_TerminalCapabilitySet;
class H245_UserInputIndication;
class H245NegLogicalChannels;
class H245NegMasterSlaveDetermination;
class H245NegRequestMode;
class H245NegRoundTripDelay;
class H245NegTerminalCapabilitySet;
class H323Capability;
class H323ChannelNumber;
class H323ControlPDU;
class SPerStream;
class H245_OpenLogicalChannelAck;
class H245_TransportAddress;
class H323Channel;
class RTP_DataFrame;
class H323Codec;
class RTP_UDP;
class H323EndPoint;
class H323SignalPDU;
class H323Transport;
class H323TransportTCP;
class H225TransportThread;
class H450xDispatcher;
class H4502Handler;
class H4504Handler;
class H4508Handler;

class H323Connection : public Tools::SConnectionObject, public Tools::SRefCnt, public Tools::SRefMutexStore {
public:
  enum CallStates {
    NoConnectionActive, AwaitingGatekeeperAdmission, AwaitingTransportConnect, AwaitingSignalConnect,
    HasExecutedSignalConnect, EstablishedConnection, TransmitterSidePaused, ShuttingDownConnection
  };
  enum FastStartStates { FastStartDisabled, FastStartInitiate, FastStartResponse, FastStartAcknowledged };
  enum AnswerCallResponse { AnswerCallNow, AnswerCallDenied, AnswerCallPending, AnswerCallNone };
  enum CallEndReason {
    LocalTermination, NoAcceptTermination, AnswerDeniedTermination, RemoteTermination, RefusalTermination,
    NoAnswerTermination, CallAbortTermination, AbnormalTermination, ConnectFailTermination,
    GatekeeperForcedTermination, EndedByCapabilityExchange, NumCallEndReasons
  };

  // `mutex` (optional) is the call mutex the connection shares; the store takes its own reference.
  H323Connection(H323EndPoint& endpoint, unsigned callReference, const std::string& token,
                 Tools::SRefMutex* mutex = nullptr);
  ~H323Connection() override;

  // Makes what the call needs besides its signalling: the H.245 negotiators; the rarely used ones and
  // the supplementary services are made at first use from then on. False, with none kept, when a
  // negotiator cannot be made.
  bool Init();
  // Asks the endpoint to clear this call by token with the reason.
  virtual bool ClearCall(CallEndReason reason);
  // Ends the call's signalling; runs once, on the endpoint's deletion of the connection.
  virtual void CleanUpOnTermination();
  // Gives back what the call made before the object is deleted.
  virtual void Delete();

  // The end reason is set only while none is: the first one given is kept.
  void SetCallEndReason(CallEndReason reason);
  CallEndReason GetCallEndReason() const { return callEndReason.load(); }
  CallStates GetConnectionState() const { return connectionState.load(); }
  // The reason (its choice tag) of the gatekeeper's AdmissionReject for this call; -1 when none came.
  int GetAdmissionRejectReason() const { return admissionRejectReason.load(); }
  void SetAdmissionRejectReason(int reason) { admissionRejectReason = reason; }
  void SetConnectionState(CallStates state) { connectionState = state; }
  // The call mutex; without one, the connection's own.
  void Lock();
  void Unlock();

  // ---- Call signalling ----------------------------------------------------------------------------

  // The first PDU of an incoming TCP connection: finds or makes its connection, which takes the
  // transport and runs its signalling on the accept thread.
  static bool HandleFirstSignalPDU(H323TransportTCP& transport, H225TransportThread& thread,
                                   std::unique_ptr<H323SignalPDU>& pdu);
  // Keeps an open signalling transport; else takes this one (owned from then on).
  void AttachSignalChannel(H323TransportTCP* transport);
  H323TransportTCP* GetSignalChannel() const { return signallingChannel; }
  // Writes with the PDU's h245Tunneling set to ours; false without an open signalling transport.
  bool WriteSignalPDU(H323SignalPDU& pdu);
  // Reads and dispatches signalling PDUs until the transport closes or a handler refuses, or until
  // the leg goes quiet and the endpoint's watcher takes the waiting over (a new thread calls this
  // again for the next message).
  void HandleSigChannel();
  void TakeDisplayName(const H323SignalPDU& pdu);
  // Keeps the message's Progress indicator, when it has one, for the messages this side sends.
  void TakeProgressIndicator(const H323SignalPDU& pdu);
  const Q931::ProgressIndicator& GetProgressIndicator() const { return progressIndicator; }
  const std::string& GetRemoteDisplayName() const { return remoteDisplayName; }
  bool IsH245Tunnelling() const { return h245Tunnelling; }
  void SetH245Tunnelling(bool on) { h245Tunnelling = on; }
  AnswerCallResponse GetAnswerResponse() const { return answerResponse.load(); }
  // Decides a pending answer from another thread.
  void AnsweringCall(AnswerCallResponse response);
  unsigned GetQ931Cause() const { return q931Cause; }
  void SetQ931Cause(unsigned cause) { q931Cause = cause; }
  // The reason our Release Complete carries; none chosen until one is set.
  H225_ReleaseCompleteReason GetReleaseCompleteReason() const;
  void SetReleaseCompleteReason(const H225_ReleaseCompleteReason& reason);

  virtual bool HandleSignalPDU(H323SignalPDU& pdu);
  // On the signalling thread before it waits for the call's next message, no lock held: what the
  // messages so far left behind and the call no longer needs can go.
  virtual void OnSignalPDUsHandled() {}
  virtual bool OnRecvSigSetup(H323SignalPDU& setup);
  virtual bool OnReceivedSetupAck(H323SignalPDU& pdu);
  virtual bool OnReceivedInformation(H323SignalPDU& pdu);
  virtual bool OnRecvCallProc(H323SignalPDU& pdu);
  virtual bool OnRecvAlerting(H323SignalPDU& pdu);
  virtual bool OnRecvSigConnect(H323SignalPDU& pdu);
  virtual bool OnRecvProgress(H323SignalPDU& pdu);
  virtual bool OnReceivedNotify(H323SignalPDU& pdu);
  virtual bool OnRecvFacility(H323SignalPDU& pdu);
  virtual bool OnReceivedStatus(H323SignalPDU& pdu);
  virtual bool OnReceivedStatusEnquiry(H323SignalPDU& pdu);
  virtual void OnReceivedReleaseComplete(H323SignalPDU& pdu);
  virtual bool OnUnknownSigPDU(H323SignalPDU& pdu);
  virtual bool AcceptIncomingCall(H323SignalPDU& setup, H323SignalPDU& alerting);
  virtual AnswerCallResponse OnAnswerCall(const std::string& callerName, H323SignalPDU& setup,
                                          H323SignalPDU& connect);
  // Places the call: connects the signalling transport and writes the Setup.
  virtual bool SendSignalSetup(const std::string& destination);
  virtual bool OnSendSignalSetup(H323SignalPDU& setup);
  virtual bool OnAlerting(H323SignalPDU& pdu, const std::string& name);
  virtual bool OnOutgoingCall(H323SignalPDU& connect);
  virtual bool OnSendReleaseComplete(H323SignalPDU& pdu);
  virtual bool OnRelComplete(H323SignalPDU& pdu);

  // ---- Separate H.245 connection ------------------------------------------------------------------

  // Connects to the peer's H.245 address and runs the control channel on its own thread.
  virtual bool StartCtrlChannel(const H225_TransportAddress& h245Address);
  // The control-channel loop of the H.245 thread: reads until the channel closes.
  virtual void HandleCtrlChannel();
  // The interface our H.245 listener binds to; the any address binds to all interfaces.
  virtual Tools::SInAddr GetLocalInterfaceAddr() const;
  H323Transport* GetControlChannel() const;
  H323TransportTCP* GetSignallingChannel() const { return signallingChannel; }
  H323TransportTCP* GetSeparateControlChannel() const { return controlChannel; }
  // The separate H.245 transport (owned from then on); set before its thread starts.
  void SetControlChannel(H323TransportTCP* transport) { controlChannel = transport; }
  // Where a listening control transport waits (set by CreateVkTCLCtrlCh).
  void SetH245ListenAddress(const Tools::SInAddr& address, unsigned short port) {
    h245ListenAddress = address;
    h245ListenPort = port;
  }
  const Tools::SInAddr& GetH245ListenAddress() const { return h245ListenAddress; }
  unsigned short GetH245ListenPort() const { return h245ListenPort; }

  // ---- Supplementary services --------------------------------------------------------------------

  // The dispatcher and its handlers are made together at first use (most calls carry no
  // supplementary service); null before Init and after Delete.
  H450xDispatcher* GetH450Dispatcher();
  H4502Handler* GetH4502Handler();
  H4504Handler* GetH4504Handler();
  H4508Handler* GetH4508Handler();
  // Call transfer: the consultation call this connection identified is taken over by `other`.
  virtual void HdlConsultationTransfer(const std::string& callIdentity, H323Connection& other);
  // This connection sent callTransferSetup for the call under `token`; both texts non-empty.
  virtual void AwaitSetupResponse(const std::string& token, const std::string& callIdentity);
  // Answers the pending call-transfer invoke with a return error of the code.
  virtual void AnswerTransferInvoke(int errorCode);
  virtual void SetTransferFlag();
  // A remote hold or retrieve, and a transfer to `other`: the base refuses each.
  virtual bool OnReceivedHoldReq();
  virtual bool OnReceivedActReq();
  virtual bool OnReceivedCTRequest(H323Connection& other);

  // ---- H.245 --------------------------------------------------------------------------------------

  // The h245Control elements of a received signalling PDU, answered into `reply` where one is given.
  virtual void HandleTunnelPDU(H323SignalPDU& pdu, H323SignalPDU* reply);
  // The peer's answer to our fast-start proposals.
  virtual bool HandleFastStartAcknowledge(const H225_ArrayOf_SAsnOctetString& fastStart);
  // Sends an H.245 PDU: tunnelled (in the pending signalling PDU or a Facility of its own) or on the
  // separate H.245 connection.
  virtual bool WriteControlPDU(H323ControlPDU& pdu);
  // Decodes and handles the H.245 PDUs of one stream (a TPKT frame or a tunnelled element).
  virtual bool HandleCtrlData(SPerStream& stream);
  virtual bool HandleControlPDU(const H323ControlPDU& pdu);
  virtual bool OnUnknownCtrlPDU(const H323ControlPDU& pdu);
  virtual bool OnH245Request(const H323ControlPDU& pdu);
  virtual bool OnH245Response(const H323ControlPDU& pdu);
  virtual bool OnH245Command(const H323ControlPDU& pdu);
  virtual bool OnH245Indication(const H323ControlPDU& pdu);
  virtual bool OnH245_SendTCS(const H245_SendTerminalCapabilitySet& command);
  virtual bool OnH245_FlCtrlCmd(const H245_FlowControlCommand& command);
  virtual bool OnH245_MiscCmd(const H245_MiscellaneousCommand& command);
  virtual bool OnH245_EndSessionCmd(const H245_EndSessionCommand& command);
  virtual bool OnH245_MiscInd(const H245_MiscellaneousIndication& indication);
  virtual bool OnH245_JitterInd(const H245_JitterIndication& indication);
  // A failed H.245 procedure (its source and text); the stack's own answer is true.
  virtual bool OnCtrlProtError(int errorSource, const std::string& text);
  // Our capability set just built, before it goes out.
  virtual void OnSendCapabilitySet(H245_TerminalCapabilitySet& pdu);
  // The peer's capability table of a received set; true accepts it. `reject` may be filled in.
  virtual bool OnReceivedCapSet(const H323Capabilities& remoteCaps, const H245_MultiplexCapability* multiplex,
                                H323ControlPDU& reject);
  // Hold: an empty set makes the peer close its channels; a full one with a new master/slave
  // determination makes it open them again.
  virtual bool SendEmptyCapSet();
  virtual bool SendFullCapSet();
  // The peer sent an empty capability set (hold): our transmitting channels close.
  virtual bool OnRcvEmptyCapSet();
  virtual bool OnCtrlChannelOpen();
  // OnCtrlChannelOpen for the first caller only; the others get true.
  bool OpenCtrlChannelOnce();
  virtual void OnSelectLogChan(bool withData);
  virtual void SelectDefLogChan(unsigned sessionID);
  virtual void SlctFastStartChn(unsigned sessionID);
  virtual void RstrtSlctLogChan();
  // Direction 1 transmitter, 2 receiver.
  virtual bool OpenLogicalChannel(const H323Capability& capability, unsigned sessionID, int direction);
  virtual bool OnOpenLogChan(const H245_OpenLogicalChannel& open, H245_OpenLogicalChannelAck& ack, unsigned& cause);
  virtual void OnOLCAfterCreation(H323Channel* channel, const H323ChannelNumber& number, unsigned cause);
  // The channel for a received OpenLogicalChannel; null with the reject cause set.
  virtual H323Channel* CreateLogicChan(const H245_OpenLogicalChannel& open, unsigned& cause);
  virtual void CloseAllLogicalChannels(bool fromRemote);
  virtual bool OnRequestChannelClose(H323Channel& channel);
  virtual void OnFlowControl(H323Channel* channel, long bitRate);
  virtual void OnJitterIndication(H323Channel* channel, unsigned jitter, int skippedFrames, int additionalBuffer);
  virtual void SendUserInputIndication(const H245_UserInputIndication& userInput);
  virtual void SendUserInputString(const std::string& text);
  virtual void SendUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned timestamp);
  virtual bool OnUserInputIndication(const H245_UserInputIndication& userInput);
  virtual void OnUserInputStr(const std::string& text);
  virtual void OnUserInpTone(char tone, unsigned duration, unsigned logicalChannel, unsigned timestamp);
  // A packet a receiving RTP channel got that is not of its codec's payload type (telephone events,
  // comfort noise, a stray stream); true when it was taken, false lets the channel trace and drop it.
  virtual bool OnForeignRtpPacket(H323Channel& channel, const RTP_DataFrame& frame);
  // `index` becomes the first requested mode all of whose elements we have.
  virtual bool OnRequestModeChange(const H245_RequestMode& request, H245_RequestModeAck& ack,
                                   H245_RequestModeReject& reject, int& index);
  virtual void OnModeChanged(const H245_ModeDescription& mode);
  virtual void OnAcceptModeChange(const H245_RequestModeAck& ack);
  void OnRefusedModeChange(const H245_RequestModeReject* reject);

  // Starts the capability exchange and master/slave determination unless done.
  bool StartControlNeg();
  // Appends the channel's OpenLogicalChannel to a fastStart list; `reverseDirection` is the direction
  // written as reverse parameters.
  bool BuildFastStrtList(const H323Channel& channel, H225_ArrayOf_SAsnOctetString& fastStart, int reverseDirection);
  bool DeleteUnusedFastStartCh();
  // A channel its negotiator is about to delete leaves the fast-start list, which must not outlive it.
  void ForgetFastStartChannel(const H323Channel* channel);
  H323Channel* FindChannelBySession(unsigned sessionID, bool fromRemote);
  unsigned GetBandwidthUsed();
  bool SetBandwidthAvailable(unsigned bandwidth, bool force);

  // The jitter of a JitterIndication in milliseconds from its mantissa and exponent codes.
  static unsigned JitterOf(unsigned mantissa, unsigned exponent);
  const Tools::STime& GetConnectTime() const { return connectTime; }

  void ResetRemoteCapabilities();
  const H323Capabilities& GetRemoteCapabilities() const { return remoteCapabilities; }
  int GetRemoteAudioDelayJitter() const { return remoteAudioDelayJitter; }
  H245NegMasterSlaveDetermination* GetMasterSlaveDetermination() const { return masterSlaveProcedure; }
  H245NegTerminalCapabilitySet* GetCapabilityExchange() const { return capabilityExchangeProcedure; }
  H245NegLogicalChannels* GetLogicalChannels() const { return logicalChannels; }
  // Mode requests and round-trip delays are rare in a call: their negotiators are made at first use
  // (a request of either side); null before Init, after Delete, or when one cannot be made.
  H245NegRequestMode* GetRequestMode();
  H245NegRoundTripDelay* GetRoundTripDelay();
  FastStartStates GetFastStartState() const { return fastStartState; }
  void SetFastStartState(FastStartStates state) { fastStartState = state; }
  const std::vector<H323Channel*>& GetFastStartChannels() const { return fastStartChannels; }
  // While set, H.245 messages that go out are appended to this signalling PDU (by whichever thread
  // sends them); once cleared, the thread that set it owns the PDU again and sends it.
  void SetPendingTunnelPDU(H323SignalPDU* pdu);

protected:
  // The received message to its handler by Q.931 message type; false ends the call (a Release
  // Complete always does). The tunnelled H.245 is left to the caller.
  bool DispatchSignalPDU(H323SignalPDU& pdu);
  // Init's share for the negotiators; false, with none kept, when one cannot be made.
  bool InitNegotiators();
  // Delete's share for the negotiators: each one's Delete, then Init's reference given back.
  void ReleaseNegotiators();
  // The negotiator in `slot`, made (with the connection's reference) when there is none yet.
  template <class Negotiator>
  Negotiator* UseNegotiator(std::atomic<Negotiator*>& slot);
  // A received Setup's fast-start proposals, each made a channel; false when one cannot be decoded.
  bool TakeFastStartProposals(const H225_ArrayOf_SAsnOctetString& fastStart);
  // The fast-start channels of an answer go into the logical channel table; without media
  // pass-through those not running are deleted.
  void KeepFastStartChannels();
  // Closes, through their negotiators, our transmitting channels or the channels of one origin.
  void CloseChannelsWhere(bool fromRemote, bool transmittersOnly, const char* function);

public:
  // ---- Media: RTP sessions, bandwidth, channel hooks ----------------------------------------------

  // The session of the id, or null.
  RTP_UDP* FindSession(unsigned sessionID);
  // The session of the id with one more use; a new one only for an H.245 unicast IPv4 address.
  RTP_UDP* UseSession(unsigned sessionID, const H245_TransportAddress& mediaAddress);
  // One use less; the session stays until the connection is deleted.
  void ReleaseSession(unsigned sessionID);
  // Takes (or with `release` gives back) bandwidth in units of 100 bit/s.
  bool UseBandwidth(unsigned bandwidth, bool release);
  unsigned GetBandwidthAvailable() const { return bandwidthAvailable; }
  // The addresses our channels announce for their media and media control with media pass-through.
  virtual Tools::SIpAddress GetSourceMediaTSAP(int codecType) const;
  virtual Tools::SIpAddress GetSourceMediaCtrlTSAP(int codecType) const;
  void SetSourceMediaTSAP(const Tools::SIpAddress& media, const Tools::SIpAddress& control);
  // An OpenLogicalChannelAck whose addresses a channel took; false refuses it.
  virtual bool OnRecvLogChAck(H323Channel& channel, const H245_OpenLogicalChannelAck& ack);
  // Asked by an RTP channel before its media thread moves media.
  virtual bool OnChannelStart(H323Channel& channel);
  // Asked by an audio codec when it opens.
  virtual bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323Codec* codec);
  // Hands a video codec's device request to the endpoint.
  virtual bool OpenVideoDevice(bool isEncoding);
  virtual bool CloseLogicalChannel(unsigned number, bool fromRemote);
  virtual void OnChannelClosed(H323Channel& channel);

  H323EndPoint& GetEndPoint() const { return endpoint; }
  unsigned GetCallReference() const { return callReference; }
  const std::string& GetCallToken() const { return token; }
  // True once a Setup was received: the Q.931 from-destination flag of what this side sends.
  bool HadAnsweredCall() const { return incomingCall; }
  void SetIncomingCall(bool incoming) { incomingCall = incoming; }
  const std::vector<unsigned char>& GetCallIdentifier() const { return callIdentifier; }
  void SetCallIdentifier(const std::vector<unsigned char>& id) { callIdentifier = id; }
  const std::vector<unsigned char>& GetConferenceIdentifier() const { return conferenceIdentifier; }
  void SetConferenceIdentifier(const std::vector<unsigned char>& id) { conferenceIdentifier = id; }
  // Handed to the endpoint whenever an H.225.0 EndpointType is filled.
  const std::string& GetEndpointTypeHint() const { return endpointTypeHint; }
  void SetEndpointTypeHint(const std::string& hint) { endpointTypeHint = hint; }
  // A copy of the endpoint's capability table.
  const H323Capabilities& GetLocalCapabilities() const { return localCapabilities; }
  H323Capabilities& GetLocalCapabilities() { return localCapabilities; }

private:
  struct SupplementaryServices;
  SupplementaryServices* UseSupplementaryServices();
  // SendSignalSetup's steps.
  bool AdmitOutgoingCall();
  void OfferFastStart(H225_Setup_UUIE& setup);
  // Before a wait of the signal loop, once the leg had no message for the endpoint's
  // quietSignallingAfter: hands the transport to the endpoint's watcher (the thread then leaves the
  // loop), or gives back what the set-up left on this thread. Busy when a message came first, or when
  // the leg's reads have a time-out.
  enum class QuietLeg { Busy, Settled, HandedOver };
  QuietLeg SettleWhenQuiet();
  void DeleteSupplementaryServices();

  H323EndPoint& endpoint;
  std::string token;
  std::vector<unsigned char> callIdentifier;
  std::vector<unsigned char> conferenceIdentifier;
  std::string endpointTypeHint;
  H323Capabilities localCapabilities;
  bool incomingCall = false;
  unsigned callReference;
  std::atomic<CallStates> connectionState{NoConnectionActive};
  std::atomic<CallEndReason> callEndReason{NumCallEndReasons};
  std::atomic<bool> cleanedUp{false};
  // Set by whichever thread first finds the H.245 negotiation complete after the Connect: the
  // signalling thread or the H.245 connection's own; only that one opens the channels.
  std::atomic<bool> ctrlChannelOpened{false};
  // The connection's own lock for a call without a call mutex; a plain member, not a heap object.
  std::recursive_mutex ownMutex;
  Tools::SRefMutex* lockedMutex = nullptr;
  std::atomic<SupplementaryServices*> supplementaryServices{nullptr};
  // Set by Init, cleared for good by Delete: the services may be made while it is set.
  std::atomic<bool> servicesOpen{false};

protected:
  H323TransportTCP* signallingChannel = nullptr;
  H323TransportTCP* controlChannel = nullptr;
  std::atomic<bool> h245Tunnelling{true};
  std::atomic<AnswerCallResponse> answerResponse{AnswerCallNone};
  Tools::SSyncPoint answerSync;
  std::string remoteDisplayName;
  unsigned q931Cause = 0;
  // Made when a reason is first set: most calls end without one.
  std::unique_ptr<H225_ReleaseCompleteReason> releaseCompleteReason;
  std::atomic<bool> releaseCompleteReceived{false};
  // Set when the gatekeeper confirmed the call's admission: only such a call is disengaged at its end.
  std::atomic<bool> gatekeeperAdmitted{false};
  std::atomic<int> admissionRejectReason{-1};
  Q931::ProgressIndicator progressIndicator;
  Tools::SInAddr h245ListenAddress{0, 0, 0, 0};
  unsigned short h245ListenPort = 0;
  // Guards the pointer and every append to the PDU it names: a timer or the application may send an
  // H.245 message while the signalling thread builds the PDU. A leaf lock: nothing is taken under it.
  std::mutex tunnelLock;
  H323SignalPDU* pendingTunnelPDU = nullptr;
  H323Capabilities remoteCapabilities;
  int remoteAudioDelayJitter = 0;
  H245NegMasterSlaveDetermination* masterSlaveProcedure = nullptr;
  H245NegTerminalCapabilitySet* capabilityExchangeProcedure = nullptr;
  H245NegLogicalChannels* logicalChannels = nullptr;
  std::atomic<H245NegRequestMode*> requestModeProcedure{nullptr};
  std::atomic<H245NegRoundTripDelay*> roundTripDelayProcedure{nullptr};
  // Whether negotiators may be made: set by Init once the others are, cleared for good by Delete.
  std::atomic<bool> negotiatorsOpen{false};
  std::atomic<FastStartStates> fastStartState{FastStartDisabled};
  std::vector<H323Channel*> fastStartChannels;
  Tools::STime connectTime;
  std::recursive_mutex sessionLock;
  std::map<unsigned, RTP_UDP*> rtpSessions;
  std::atomic<unsigned> bandwidthAvailable;
  Tools::SIpAddress mediaTSAP{Tools::SInAddr(0, 0, 0, 0), 0};
  Tools::SIpAddress mediaCtrlTSAP{Tools::SInAddr(0, 0, 0, 0), 0};
};

const char* ToString(H323Connection::CallStates state);
const char* ToString(H323Connection::CallEndReason reason);
const char* ToString(H323Connection::FastStartStates state);
