// The connection's H.245 half: its negotiators, sending H.245 tunnelled or on the separate
// connection, and the capability exchange hooks.
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245NegRequestMode.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Channel.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/RTP.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#include "asn/PerStream.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <memory>
#include <vector>

namespace {


// The negotiators' reference taken by Init and given back by Delete.
template <class T>
void ReleaseNegotiator(T*& negotiator, bool runDelete) {
  // Gives back one negotiator and empties the caller's slot, so a repeated call does nothing.
  // runDelete says whether the negotiator's Delete runs before its reference is dropped.
  if (negotiator == nullptr) return;
  if (runDelete) negotiator->Delete();
  negotiator->DecRef(__FILE__, __LINE__);
  negotiator = nullptr;
}

}  // namespace

// Makes the three negotiators a call needs from the start and takes a reference on each. If one
// allocation fails, the later ones are not tried, those already made are given back, and the
// caller sees false with empty slots.
bool H323Connection::InitNegotiators() {
  bool made = true;
  auto make = [&](auto*& slot, auto* negotiator) {
    slot = negotiator;
    if (negotiator == nullptr)
      made = false;
    else
      negotiator->IncRef(__FILE__, __LINE__);
  };
  make(masterSlaveProcedure, new (std::nothrow) H245NegMasterSlaveDetermination(endpoint, *this));
  if (made) make(capabilityExchangeProcedure, new (std::nothrow) H245NegTerminalCapabilitySet(endpoint, *this));
  if (made) make(logicalChannels, new (std::nothrow) H245NegLogicalChannels(endpoint, *this));
  if (!made) {
    // These have not been used yet, so their Delete is skipped and just the reference is dropped.
    ReleaseNegotiator(masterSlaveProcedure, false);
    ReleaseNegotiator(capabilityExchangeProcedure, false);
    ReleaseNegotiator(logicalChannels, false);
    return false;
  }
  // Set last: from here on UseNegotiator may make the request mode and round trip negotiators on
  // demand.
  negotiatorsOpen = true;
  return true;
}

// Finds or makes a negotiator without a lock. Racing threads may each build one, but one
// compare-and-exchange succeeds and the others get the winner's. Returns null when the call is not
// open for negotiators or memory runs out, so callers must test the result.
template <class Negotiator>
Negotiator* H323Connection::UseNegotiator(std::atomic<Negotiator*>& slot) {
  if (Negotiator* made = slot.load()) return made;
  if (!negotiatorsOpen.load()) return nullptr;
  auto* made = new (std::nothrow) Negotiator(endpoint, *this);
  if (made == nullptr) return nullptr;
  // The reference is taken before the pointer is published, so another thread cannot find a
  // negotiator in the slot that has no reference behind it.
  made->IncRef(__FILE__, __LINE__);
  Negotiator* other = nullptr;
  if (!slot.compare_exchange_strong(other, made)) {
    // Another thread made it first.
    ReleaseNegotiator(made, true);
    return other;
  }
  if (!negotiatorsOpen.load()) {
    // Delete ran meanwhile and may have found the slot still empty: the new one goes here.
    Negotiator* mine = slot.exchange(nullptr);
    ReleaseNegotiator(mine, true);
    return nullptr;
  }
  return made;
}

// Made on the first request mode message, sent or received, as many calls do without it.
H245NegRequestMode* H323Connection::GetRequestMode() { return UseNegotiator(requestModeProcedure); }

H245NegRoundTripDelay* H323Connection::GetRoundTripDelay() { return UseNegotiator(roundTripDelayProcedure); }

void H323Connection::ReleaseNegotiators() {
  // Closed before the slots are emptied: a negotiator made from here on is given back by its maker.
  negotiatorsOpen = false;
  ReleaseNegotiator(masterSlaveProcedure, true);
  ReleaseNegotiator(capabilityExchangeProcedure, true);
  // Exchanged rather than read and cleared, so that this thread and a late maker in UseNegotiator
  // cannot both release the same object.
  H245NegRequestMode* requestMode = requestModeProcedure.exchange(nullptr);
  ReleaseNegotiator(requestMode, true);
  H245NegRoundTripDelay* roundTripDelay = roundTripDelayProcedure.exchange(nullptr);
  ReleaseNegotiator(roundTripDelay, true);
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Connection::Delete",
           "() fastStartChannels: " << fastStartChannels.size()
                                    << ", logicalChannels: " << (logicalChannels ? logicalChannels->GetSize() : 0));
  // Taken out first: a channel the table deletes is taken off the list as it goes.
  std::vector<H323Channel*> listed;
  listed.swap(fastStartChannels);
  for (H323Channel* channel : listed) {
    // Decides who frees the channel. One that is in the table is removed through the table, and
    // one known just to the fast start list is deleted here, so no channel is deleted by both.
    if (logicalChannels != nullptr && logicalChannels->IsChannelInMap(channel)) {
      logicalChannels->RemoveChannel(*channel);
    } else {
      VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Connection::Delete",
               "() deleting channel: " << static_cast<const void*>(channel));
      delete channel;
    }
  }
  // The table's destructor deletes the negotiators left in it, and with them their channels.
  ReleaseNegotiator(logicalChannels, false);
}

// Names the outgoing signalling PDU that H.245 messages may ride in, or null for none. Because
// WriteControlPDU appends under the same lock, once a call with null returns no writer is still
// adding to the old PDU and its builder may send it.
void H323Connection::SetPendingTunnelPDU(H323SignalPDU* pdu) {
  std::lock_guard<std::mutex> lock(tunnelLock);
  pendingTunnelPDU = pdu;
}

// Encodes an H.245 message once and sends it one of three ways. With tunnelling on, it joins the
// signalling PDU being built, if there is one, or else goes out in a Facility message of its own.
// With tunnelling off, it goes over the separate control channel, which must exist and be open.
bool H323Connection::WriteControlPDU(H323ControlPDU& pdu) {
  SPerStream stream;
  pdu.Encode(stream);
  if (!stream.CompleteEncoding()) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
             "() Encoding of H.245 PDU failed: " << pdu);
    return false;
  }
  const std::vector<unsigned char> octets(stream.begin(), stream.end());
  auto append = [&octets](H323SignalPDU& signal) {
    // The optional field has to be marked present, or the encoder would leave the tunnelled
    // messages out.
    signal.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h245Control);
    auto& control = signal.h323_uu_pdu.h245Control;
    // Adds one entry at the end, so several messages can share a PDU and keep the order in which
    // they were written.
    control.SetSize(control.GetSize() + 1);
    static_cast<SAsnOctetString&>(control[control.GetSize() - 1]).SetValue(octets);
  };
  // Read once, so that a change of the flag during the call cannot mix the tunnelled and the
  // separate way for one message.
  const bool tunnelling = h245Tunnelling;
  bool appended = false;
  if (tunnelling) {
    // Under the lock its builder clears it with: the PDU is not sent while the message goes in.
    std::lock_guard<std::mutex> lock(tunnelLock);
    if (pendingTunnelPDU != nullptr) {
      append(*pendingTunnelPDU);
      appended = true;
    }
  }
  VK_TRACE(Tools::TraceInfo2, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
           (appended ? "() Building PDU for H.245 tunneling:" : "() Sending PDU:") << Tools::TraceNewLine << pdu);
  if (Tools::TraceTest(Tools::TraceInfo2, H323TraceH245()))
    Tools::TraceHexDump(Tools::TraceInfo2, H323TraceH245(), __FILE__, __LINE__, stream.data(), int(stream.size()),
                        "", this, 0, "H323Connection::WriteControlPDU");
  // True here means queued: the message leaves when the builder of the pending PDU sends it.
  if (appended) return true;
  if (tunnelling) {
    // On the heap: a signalling thread's stack pages touched here stay resident while it waits.
    const auto facility = std::make_unique<H323SignalPDU>();
    // No signalling PDU was at hand, so a Facility is built just to carry this message.
    facility->BuildFacility(*this, true);
    append(*facility);
    return WriteSignalPDU(*facility);
  }
  if (controlChannel == nullptr) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
             " Sending H.245 message failed (channel not initialised).");
    return false;
  }
  if (!controlChannel->IsOpen()) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
             " Sending H.245 message failed (channel not open).");
    return false;
  }
  Tools::SByteArray bytes(int(octets.size()));
  for (size_t i = 0; i < octets.size(); ++i) bytes[int(i)] = octets[i];
  if (!controlChannel->WritePDU(bytes)) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
             " Sending H.245 message failed (write failed).");
    return false;
  }
  return true;
}

// The default tolerates a protocol error and lets the call go on.
bool H323Connection::OnCtrlProtError(int, const std::string&) { return true; }

void H323Connection::OnSendCapabilitySet(H245_TerminalCapabilitySet&) {}

void H323Connection::ResetRemoteCapabilities() { remoteCapabilities.RemoveAll(); }

// Takes over what the peer can receive. A multiplex other than H.225.0 is refused before anything
// is stored; a missing one is accepted and leaves the jitter value as it was.
bool H323Connection::OnReceivedCapSet(const H323Capabilities& remoteCaps, const H245_MultiplexCapability* multiplex,
                                      H323ControlPDU&) {
  if (multiplex != nullptr) {
    if (multiplex->GetTag() != H245_MultiplexCapability::e_h2250Capability || multiplex->GetObjectPtr() == nullptr) {
      VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::OnReceivedCapSet",
               "() CapabilitySet contains unsupported multiplex.");
      return false;
    }
    const auto& h2250 = static_cast<const H245_H2250Capability&>(multiplex->GetObject());
    // H.245 gives the peer's maximum audio delay jitter in milliseconds.
    remoteAudioDelayJitter = int(h2250.maximumAudioDelayJitter.GetValue());
  }
  // Merged into what is already known, not put in its place; ResetRemoteCapabilities is the way to
  // start from empty.
  if (!remoteCapabilities.Merge(remoteCaps)) return false;
  // The peer's set is answered by starting our own exchange. With no procedure there is nothing to
  // start, and the set still counts as accepted.
  return capabilityExchangeProcedure == nullptr || capabilityExchangeProcedure->Start();
}


// ---- Receiving H.245 --------------------------------------------------------------------------------

namespace {

// The message inside a request, response, command or indication, when it is of class T.
template <class T>
const T* Inner(const H323ControlPDU& pdu) {
  // Two levels are unwrapped: the PDU is a choice of request, response, command or indication, and
  // each of those is again a choice. The casts yield null for an empty or differently typed
  // message, so callers have one test to make.
  const auto* kind = dynamic_cast<const SAsnChoice*>(pdu.GetObjectPtr());
  return kind == nullptr ? nullptr : dynamic_cast<const T*>(kind->GetObjectPtr());
}

unsigned InnerTag(const H323ControlPDU& pdu) {
  const auto* kind = dynamic_cast<const SAsnChoice*>(pdu.GetObjectPtr());
  // NoIndex for an empty message matches no case in the handlers' switches, so it ends up on their
  // default path.
  return kind == nullptr ? SAsnChoice::NoIndex : kind->GetTag();
}

}  // namespace

// Handles the H.245 messages carried in a received signalling PDU. Answers written meanwhile go
// into reply when one is given, and otherwise in Facility messages of their own. With tunnelling
// off, the field is ignored.
void H323Connection::HandleTunnelPDU(H323SignalPDU& pdu, H323SignalPDU* reply) {
  if (!h245Tunnelling || !pdu.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h245Control)) return;
  auto& control = pdu.h323_uu_pdu.h245Control;
  // The lock is released again inside this call. Handling a message can lead to WriteControlPDU,
  // which locks the same non-recursive mutex and would deadlock if it were held over the loop.
  SetPendingTunnelPDU(reply);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::HandleTunnelPDU",
           "() Handling " << control.GetSize() << " tunnel PDUs.");
  for (size_t i = 0; i < control.GetSize(); ++i) {
    const auto& octets = static_cast<const SAsnOctetString&>(control[i]).GetValue();
    SPerStream stream(octets);
    // A false result means the control session is over or broken, so the remaining messages are
    // dropped.
    if (!HandleCtrlData(stream)) break;
  }
  // Must come before the caller sends the reply, so that a message from another thread is not
  // added to a PDU already on its way.
  SetPendingTunnelPDU(nullptr);
  // Emptied so that the same PDU, if passed in again, does not have its messages handled twice.
  control.RemoveAll();
}

// Works through the H.245 messages in one buffer and moves the call's state on after each. False
// tells the caller to stop; a message that does not decode merely ends this buffer.
bool H323Connection::HandleCtrlData(SPerStream& stream) {
  while (!stream.IsAtEnd()) {
    H323ControlPDU pdu;
    try {
      if (!pdu.Decode(stream)) {
        VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::HandleCtrlData",
                 "() Invalid PDU decode.");
        // The position in the stream is unknown after a failed decode, so the rest is dropped, but
        // the control session goes on.
        return true;
      }
    } catch (const std::exception&) {
      VK_TRACE(Tools::TraceFatal, H323TraceH245(), this, 0, "H323Connection::HandleCtrlData",
               "() ### Exception in ASN decode of H.245 message thrown! ###");
      return false;
    }
    // Messages follow each other on octet boundaries, so the bits that pad this one must be
    // skipped before the next is decoded.
    stream.ByteAlign(false);
    if (!HandleControlPDU(pdu)) return false;

    const bool msd = masterSlaveProcedure != nullptr && masterSlaveProcedure->IsDetermined();
    const bool tcsSent = capabilityExchangeProcedure != nullptr && capabilityExchangeProcedure->HasSentCapabilities();
    const bool tcsReceived =
        capabilityExchangeProcedure != nullptr && capabilityExchangeProcedure->HasReceivedCapabilities();
    // Established needs three things: master and slave are settled, our capabilities were sent and
    // the peer's were received. They may finish in differing order, which is why the test runs
    // after each message.
    const bool complete = msd && tcsSent && tcsReceived;
    if (GetConnectionState() == HasExecutedSignalConnect && complete) {
      // With fast start channels present the media is already arranged, and the normal opening is
      // left out. If the opening fails, the state stays as it was.
      if (fastStartChannels.empty() && !OpenCtrlChannelOnce()) return false;
      SetConnectionState(EstablishedConnection);
    }
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::HandleCtrlData",
             "() connectionState: " << ToString(GetConnectionState()) << " MSD: " << msd << " TCS sent: " << tcsSent
                                    << " TCS recv: " << tcsReceived
                                    << " fastStartChannels: " << fastStartChannels.size());
    // The way back from a hold: the peer paused us with an empty capability set, and a full
    // negotiation is complete again.
    if (GetConnectionState() == TransmitterSidePaused && complete) {
      SetConnectionState(EstablishedConnection);
      VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::HandleCtrlData",
               "() Changing connection state from '" << ToString(TransmitterSidePaused) << "' to '"
                                                     << ToString(EstablishedConnection) << "'.");
      // Must precede the selection below: OpenLogicalChannel looks at this state and would
      // otherwise queue a fast start proposal or refuse, rather than open a channel through H.245.
      fastStartState = FastStartDisabled;
      RstrtSlctLogChan();
    }
  }
  return true;
}

// Sorts a message by its kind. The handler's result passes through HandleCtrlData unchanged, so a
// handler that returns false ends the processing of the control data.
bool H323Connection::HandleControlPDU(const H323ControlPDU& pdu) {
  VK_TRACE(Tools::TraceInfo2, H323TraceH245(), this, 0, "H323Connection::HandleControlPDU",
           "() Received PDU (connectionState=" << ToString(GetConnectionState()) << "):" << Tools::TraceNewLine
                                               << pdu);
  switch (pdu.GetTag()) {
    case H245_MultimediaSystemControlMessage::e_request: return OnH245Request(pdu);
    case H245_MultimediaSystemControlMessage::e_response: return OnH245Response(pdu);
    case H245_MultimediaSystemControlMessage::e_command: return OnH245Command(pdu);
    case H245_MultimediaSystemControlMessage::e_indication: return OnH245Indication(pdu);
    default: return OnUnknownCtrlPDU(pdu);
  }
}

bool H323Connection::OnUnknownCtrlPDU(const H323ControlPDU& pdu) {
  VK_TRACE(Tools::TraceWarning, H323TraceH245(), this, 0, "H323Connection::OnUnknownCtrlPDU",
           "() Unknown Control PDU: " << pdu);
  // FunctionNotUnderstood carries a request, a response or a command; a message of a kind added
  // after our version cannot be quoted, and must not end the control channel.
  if (pdu.GetTag() > H245_MultimediaSystemControlMessage::e_command) return true;
  H323ControlPDU reply;
  reply.BuildFunctionNotUnderstood(pdu);
  // The peer is told which message was not understood; the outcome of that write decides whether
  // processing goes on.
  return WriteControlPDU(reply);
}

// Passes a request to the negotiator in charge and returns its result. When the content is not of
// the expected class, or the negotiator is missing, the case breaks out and the request is
// answered as not understood, so the peer does not wait in vain.
bool H323Connection::OnH245Request(const H323ControlPDU& pdu) {
  switch (InnerTag(pdu)) {
    case H245_RequestMessage::e_masterSlaveDetermination:
      if (auto* m = Inner<H245_MasterSlaveDetermination>(pdu); m && masterSlaveProcedure)
        return masterSlaveProcedure->HdlIncom(*m);
      break;
    case H245_RequestMessage::e_terminalCapabilitySet:
      if (auto* m = Inner<H245_TerminalCapabilitySet>(pdu); m && capabilityExchangeProcedure)
        return capabilityExchangeProcedure->HdlIncom(*m);
      break;
    case H245_RequestMessage::e_openLogicalChannel:
      if (auto* m = Inner<H245_OpenLogicalChannel>(pdu); m && logicalChannels) return logicalChannels->HandleOpen(*m);
      break;
    case H245_RequestMessage::e_closeLogicalChannel:
      if (auto* m = Inner<H245_CloseLogicalChannel>(pdu); m && logicalChannels) return logicalChannels->HdlClose(*m);
      break;
    case H245_RequestMessage::e_requestChannelClose:
      if (auto* m = Inner<H245_RequestChannelClose>(pdu); m && logicalChannels)
        return logicalChannels->HandleRequestClose(*m);
      break;
    case H245_RequestMessage::e_requestMode:
      if (auto* m = Inner<H245_RequestMode>(pdu); m)
        if (H245NegRequestMode* requestMode = GetRequestMode()) return requestMode->HandleRequest(*m);
      break;
    case H245_RequestMessage::e_roundTripDelayRequest:
      if (auto* m = Inner<H245_RoundTripDelayRequest>(pdu); m)
        if (H245NegRoundTripDelay* roundTripDelay = GetRoundTripDelay()) return roundTripDelay->HandleReq(*m);
      break;
  }
  return OnUnknownCtrlPDU(pdu);
}

// Works like OnH245Request for the answers to our own requests. An answer that finds no negotiator
// is reported back to the peer as not understood.
bool H323Connection::OnH245Response(const H323ControlPDU& pdu) {
  switch (InnerTag(pdu)) {
    case H245_ResponseMessage::e_masterSlaveDeterminationAck:
      if (auto* m = Inner<H245_MasterSlaveDeterminationAck>(pdu); m && masterSlaveProcedure)
        return masterSlaveProcedure->HdlAck(*m);
      break;
    case H245_ResponseMessage::e_masterSlaveDeterminationReject:
      if (auto* m = Inner<H245_MasterSlaveDeterminationReject>(pdu); m && masterSlaveProcedure)
        return masterSlaveProcedure->HdlReject(*m);
      break;
    case H245_ResponseMessage::e_terminalCapabilitySetAck:
      if (auto* m = Inner<H245_TerminalCapabilitySetAck>(pdu); m && capabilityExchangeProcedure)
        return capabilityExchangeProcedure->HandleAck(*m);
      break;
    case H245_ResponseMessage::e_terminalCapabilitySetReject:
      if (auto* m = Inner<H245_TerminalCapabilitySetReject>(pdu); m && capabilityExchangeProcedure)
        return capabilityExchangeProcedure->HdlReject(*m, true);
      break;
    case H245_ResponseMessage::e_openLogicalChannelAck:
      if (auto* m = Inner<H245_OpenLogicalChannelAck>(pdu); m && logicalChannels)
        return logicalChannels->HandleOpenAck(*m);
      break;
    case H245_ResponseMessage::e_openLogicalChannelReject:
      if (auto* m = Inner<H245_OpenLogicalChannelReject>(pdu); m && logicalChannels)
        return logicalChannels->HandleReject(*m);
      break;
    case H245_ResponseMessage::e_closeLogicalChannelAck:
      if (auto* m = Inner<H245_CloseLogicalChannelAck>(pdu); m && logicalChannels)
        return logicalChannels->HandleCloseAck(*m);
      break;
    case H245_ResponseMessage::e_requestChannelCloseAck:
      if (auto* m = Inner<H245_RequestChannelCloseAck>(pdu); m && logicalChannels)
        return logicalChannels->HandleRequestCloseAck(*m);
      break;
    case H245_ResponseMessage::e_requestChannelCloseReject:
      if (auto* m = Inner<H245_RequestChannelCloseReject>(pdu); m && logicalChannels)
        return logicalChannels->HandleRequestCloseReject(*m);
      break;
    case H245_ResponseMessage::e_requestModeAck:
      if (auto* m = Inner<H245_RequestModeAck>(pdu); m)
        if (H245NegRequestMode* requestMode = GetRequestMode()) return requestMode->HandleAck(*m);
      break;
    case H245_ResponseMessage::e_requestModeReject:
      if (auto* m = Inner<H245_RequestModeReject>(pdu); m)
        if (H245NegRequestMode* requestMode = GetRequestMode()) return requestMode->HandleReject(*m);
      break;
    case H245_ResponseMessage::e_roundTripDelayResponse:
      if (auto* m = Inner<H245_RoundTripDelayResponse>(pdu); m)
        if (H245NegRoundTripDelay* roundTripDelay = GetRoundTripDelay()) return roundTripDelay->HdlRespons(*m);
      break;
  }
  return OnUnknownCtrlPDU(pdu);
}

// Carries out a command from the peer. Commands that are unknown or have unexpected content get a
// FunctionNotUnderstood reply.
bool H323Connection::OnH245Command(const H323ControlPDU& pdu) {
  switch (InnerTag(pdu)) {
    case H245_CommandMessage::e_sendTerminalCapabilitySet:
      if (auto* m = Inner<H245_SendTerminalCapabilitySet>(pdu)) return OnH245_SendTCS(*m);
      break;
    case H245_CommandMessage::e_flowControlCommand:
      if (auto* m = Inner<H245_FlowControlCommand>(pdu)) return OnH245_FlCtrlCmd(*m);
      break;
    case H245_CommandMessage::e_endSessionCommand:
      if (auto* m = Inner<H245_EndSessionCommand>(pdu)) {
        OnH245_EndSessionCmd(*m);
        const CallStates state = GetConnectionState();
        // The end reason depends on how far the call had come. A hang-up in an established or held
        // call is RemoteTermination; while our answer is still pending the caller gave up,
        // CallAbortTermination; otherwise the peer turned the call down, RefusalTermination.
        ClearCall(state == EstablishedConnection || state == TransmitterSidePaused ? RemoteTermination
                  : GetAnswerResponse() == AnswerCallPending                         ? CallAbortTermination
                                                                                     : RefusalTermination);
        // False stops the control processing, as nothing further is expected after an end session
        // command.
        return false;
      }
      break;
    case H245_CommandMessage::e_miscellaneousCommand:
      if (auto* m = Inner<H245_MiscellaneousCommand>(pdu)) return OnH245_MiscCmd(*m);
      break;
  }
  return OnUnknownCtrlPDU(pdu);
}

// Passes on an indication. Unlike the other three kinds, an unknown or unusable one is ignored
// without a reply, because an indication asks for no action or answer.
bool H323Connection::OnH245Indication(const H323ControlPDU& pdu) {
  switch (InnerTag(pdu)) {
    case H245_IndicationMessage::e_masterSlaveDeterminationRelease:
      if (auto* m = Inner<H245_MasterSlaveDeterminationRelease>(pdu); m && masterSlaveProcedure)
        return masterSlaveProcedure->HdlRelease(*m);
      break;
    case H245_IndicationMessage::e_terminalCapabilitySetRelease:
      if (auto* m = Inner<H245_TerminalCapabilitySetRelease>(pdu); m && capabilityExchangeProcedure)
        return capabilityExchangeProcedure->HdlRelease(*m);
      break;
    case H245_IndicationMessage::e_openLogicalChannelConfirm:
      if (auto* m = Inner<H245_OpenLogicalChannelConfirm>(pdu); m && logicalChannels)
        return logicalChannels->HandleOpenConfirm(*m);
      break;
    case H245_IndicationMessage::e_requestChannelCloseRelease:
      if (auto* m = Inner<H245_RequestChannelCloseRelease>(pdu); m && logicalChannels)
        return logicalChannels->HandleRequestCloseRelease(*m);
      break;
    case H245_IndicationMessage::e_requestModeRelease:
      if (auto* m = Inner<H245_RequestModeRelease>(pdu); m)
        if (H245NegRequestMode* requestMode = GetRequestMode()) return requestMode->HandleRelease(*m);
      break;
    case H245_IndicationMessage::e_miscellaneousIndication:
      if (auto* m = Inner<H245_MiscellaneousIndication>(pdu)) return OnH245_MiscInd(*m);
      break;
    case H245_IndicationMessage::e_jitterIndication:
      if (auto* m = Inner<H245_JitterIndication>(pdu)) return OnH245_JitterInd(*m);
      break;
    case H245_IndicationMessage::e_userInput:
      // The result is dropped, so user input cannot end the control session.
      if (auto* m = Inner<H245_UserInputIndication>(pdu)) OnUserInputIndication(*m);
      break;
  }
  return true;
}

bool H323Connection::OnH245_SendTCS(const H245_SendTerminalCapabilitySet& command) {
  // Just the generic request is acted on, by starting our capability exchange. A request for
  // specific entries is traced and the control session continues.
  if (command.GetTag() == H245_SendTerminalCapabilitySet::e_genericRequest)
    return capabilityExchangeProcedure == nullptr || capabilityExchangeProcedure->Start();
  VK_TRACE(Tools::TraceWarning, H323TraceH245(), this, 0, "H323Connection::OnH245_SendTCS",
           "() Unhandled SendTerminalCapabilitySet: " << command);
  return true;
}

// Applies a bit rate limit set by the peer to one of our channels or to the whole call. A channel
// number that is not found, or a scope other than these two, is accepted without effect.
bool H323Connection::OnH245_FlCtrlCmd(const H245_FlowControlCommand& command) {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnH245_FlCtrlCmd",
           "() FlowControlCommand: scope=" << command.scope.GetTagName());
  // -1 stands for no limit. A given limit is in the H.245 unit of 100 bit/s, so 640 means 64
  // kbit/s.
  long bitRate = -1;
  if (command.restriction.GetTag() == H245_FlowControlCommand_restriction::e_maximumBitRate)
    bitRate = long(command.restriction.GetAsInteger().GetValue());
  if (command.scope.GetTag() == H245_FlowControlCommand_scope::e_logicalChannelNumber) {
    H323Channel* channel =
        logicalChannels ? logicalChannels->FindH323Channel(command.scope.GetAsInteger().GetValue(), false) : nullptr;
    if (channel != nullptr) OnFlowControl(channel, bitRate);
  } else if (command.scope.GetTag() == H245_FlowControlCommand_scope::e_wholeMultiplex) {
    // A null channel stands for the whole call. The default OnFlowControl does nothing with it, so
    // reacting to such a limit takes an override.
    OnFlowControl(nullptr, bitRate);
  }
  return true;
}

bool H323Connection::OnH245_MiscCmd(const H245_MiscellaneousCommand& command) {
  const unsigned number = command.logicalChannelNumber.GetValue();
  // Looks among our own channels, whereas OnH245_MiscInd looks among those the peer opened. A
  // number that matches nothing is just traced.
  if (H323Channel* channel = logicalChannels ? logicalChannels->FindH323Channel(number, false) : nullptr)
    channel->OnMiscellaneousCmnd(command.type);
  else
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnH245_MiscCmd",
             "() MiscellaneousCommand: chan=" << number << ", type=" << command.type.GetTagName());
  return true;
}

// A hook with no work by default. OnH245Command ignores its result and clears the call itself.
bool H323Connection::OnH245_EndSessionCmd(const H245_EndSessionCommand&) { return true; }

bool H323Connection::OnH245_MiscInd(const H245_MiscellaneousIndication& indication) {
  const unsigned number = indication.logicalChannelNumber.GetValue();
  // True looks among the channels opened by the peer.
  if (H323Channel* channel = logicalChannels ? logicalChannels->FindH323Channel(number, true) : nullptr)
    channel->OnMiscellaneousInd(indication.type);
  else
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnH245_MiscInd",
             "() MiscellaneousIndication: chan=" << number << ", type=" << indication.type.GetTagName());
  return true;
}

// Turns the coded jitter into a number. The mantissas 1, 2.5, 5 and 7.5 are stored times ten to
// stay whole, hence the division at the end. Mantissa 1 with exponent 2 gives 25 * 10 / 10 = 25,
// and with exponent 1 gives 25 * 1 / 10 = 2, the half cut off. Exponent 0 gives 0. The largest
// product, 75000000, fits in 32 bits.
unsigned H323Connection::JitterOf(unsigned mantissa, unsigned exponent) {
  static const unsigned M[] = {10, 25, 50, 75};
  static const unsigned E[] = {0, 1, 10, 100, 1000, 10000, 100000, 1000000};
  // The masks keep both indexes inside their tables whatever the message holds.
  return M[mantissa & 3] * E[exponent & 7] / 10;
}

bool H323Connection::OnH245_JitterInd(const H245_JitterIndication& indication) {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnH245_JitterInd",
           "() JitterIndication: scope=" << indication.scope.GetTagName());
  const unsigned jitter = JitterOf(indication.estimatedReceivedJitterMantissa.GetValue(),
                                   indication.estimatedReceivedJitterExponent.GetValue());
  // -1 marks an optional value the peer did not send, which keeps it apart from a reported 0.
  const int skipped = indication.HasOptionalField(H245_JitterIndication::e_skippedFrameCount)
                          ? int(indication.skippedFrameCount.GetValue())
                          : -1;
  const int additional = indication.HasOptionalField(H245_JitterIndication::e_additionalDecoderBuffer)
                             ? int(indication.additionalDecoderBuffer.GetValue())
                             : -1;
  if (indication.scope.GetTag() == H245_JitterIndication_scope::e_logicalChannelNumber) {
    // As with flow control, the report is about a channel we send on, and an unknown number is
    // ignored.
    H323Channel* channel =
        logicalChannels ? logicalChannels->FindH323Channel(indication.scope.GetAsInteger().GetValue(), false) : nullptr;
    if (channel != nullptr) OnJitterIndication(channel, jitter, skipped, additional);
  } else if (indication.scope.GetTag() == H245_JitterIndication_scope::e_wholeMultiplex) {
    OnJitterIndication(nullptr, jitter, skipped, additional);
  }
  return true;
}

void H323Connection::OnFlowControl(H323Channel* channel, long bitRate) {
  // Null means the whole multiplex, for which there is no single channel to forward to.
  if (channel != nullptr) channel->OnFlowControl(bitRate);
}

void H323Connection::OnJitterIndication(H323Channel* channel, unsigned jitter, int skippedFrames,
                                        int additionalBuffer) {
  // The same convention as in OnFlowControl: null is the whole multiplex and is not forwarded.
  if (channel != nullptr) channel->OnJitterIndication(jitter, skippedFrames, additionalBuffer);
}

// ---- Capability exchange and hold -------------------------------------------------------------------

bool H323Connection::SendEmptyCapSet() {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::SendEmptyCapSet",
           "() Sending H.245 empty TerminalCapabilitySet to make peer side closing its logical channels.");
  // Unlike OnReceivedCapSet, which takes a missing procedure as nothing to do, this must fail: the
  // caller needs to know that the peer was not asked to stop sending.
  if (capabilityExchangeProcedure == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::SendEmptyCapSet",
             "() Invalid pointer to capabilityExchangeProcedure!");
    return false;
  }
  if (!capabilityExchangeProcedure->SendEmptyTCS()) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::SendEmptyCapSet",
             "() Could not send empty TerminalCapabilitySet!");
    return false;
  }
  return true;
}

// Resumes a call after SendEmptyCapSet by running the capability exchange and the master/slave
// determination afresh. False can also mean that the first was started and the second was not.
bool H323Connection::SendFullCapSet() {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::SendFullCapSet",
           "() Sending H.245 new full TerminalCapabilitySet to make peer side open its logical channel.");
  if (capabilityExchangeProcedure == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::SendFullCapSet",
             "() Invalid pointer to capabilityExchangeProcedure!");
    return false;
  }
  // Both procedures are checked before either is started, so a missing one leaves the negotiation
  // untouched.
  if (masterSlaveProcedure == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::SendFullCapSet",
             "() Invalid pointer to masterSlaveDeterminationProcedure!");
    return false;
  }
  // StartControlNeg skips an exchange whose set was already sent. Here the set has to go out
  // again, so the procedure is reset first.
  capabilityExchangeProcedure->Reset();
  if (!capabilityExchangeProcedure->Start()) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::SendFullCapSet",
             "() Could not start capability exchange procedure!");
    return false;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::SendFullCapSet",
           "() Starting MasterSlaveDetermination on activate.");
  if (!masterSlaveProcedure->Start()) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::SendFullCapSet",
             "() Could not start master slave determination procedure!");
    return false;
  }
  return true;
}

// Closes a group of channels: with transmittersOnly those we send on, and fromRemote is then
// ignored; otherwise those opened by the side fromRemote names. The function name is passed in so
// that the traces show the caller.
void H323Connection::CloseChannelsWhere(bool fromRemote, bool transmittersOnly, const char* function) {
  if (logicalChannels == nullptr) return;
  // The numbers are copied in a first pass and closed in a second, because closing can change the
  // table and free the channel that a number belongs to.
  std::vector<H323ChannelNumber> numbers;
  const size_t count = logicalChannels->GetSize();
  for (size_t i = 0; i < count; ++i) {
    H323Channel* channel = logicalChannels->GetChannelAt(i);
    if (channel == nullptr) {
      VK_TRACE(Tools::TraceWarning, H323TraceH245(), this, 0, function,
               "() Channel " << i << (transmittersOnly ? " is invalid!" : " is zero!"));
      continue;
    }
    const H323ChannelNumber& number = channel->GetNumber();
    if (!transmittersOnly)
      VK_TRACE(Tools::TraceInfo3, H323TraceH245(), this, 0, function,
               "(" << fromRemote << ") Channel " << i << ": number: " << number.GetNumber()
                   << ", session id: " << channel->GetSessionID() << ", IsFromRemote: " << number.IsFromRemote());
    // In transmitter mode the direction counts and not who opened the channel, so a transmitter
    // the peer opened in reverse is included.
    if (transmittersOnly ? channel->GetDirection() == H323Channel::IsTransmitter : number.IsFromRemote() == fromRemote)
      numbers.push_back(number);
  }
  for (const H323ChannelNumber& number : numbers) {
    // Looked up afresh, since closing an earlier channel may have removed this one as well.
    H245NegLogicalChannel* negotiator = logicalChannels->FindChannel(number.GetNumber(), number.IsFromRemote());
    if (negotiator == nullptr) {
      VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, function,
               "() Could not find logical channel " << number.GetNumber());
      continue;
    }
    // A failure is traced and the loop goes on, so one stuck channel does not keep the others
    // open.
    if (!negotiator->Close())
      VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, function,
               "() Closing logical channel " << number.GetNumber() << " failed!");
  }
}

// The peer puts us on hold: an empty capability set says it can receive nothing, so our
// transmitters are closed and the call is marked paused. Channels on which we receive stay open.
// HandleCtrlData leaves the paused state when the negotiation is complete again.
bool H323Connection::OnRcvEmptyCapSet() {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnRcvEmptyCapSet",
           "() Received empty TerminalCapabilitySet.");
  CloseChannelsWhere(false, true, "H323Connection::OnRcvEmptyCapSet");
  // Kept for the trace below, as the next line overwrites the state.
  const CallStates old = GetConnectionState();
  SetConnectionState(TransmitterSidePaused);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnRcvEmptyCapSet",
           "() Changing connection state from '" << ToString(old) << "' to '" << ToString(TransmitterSidePaused)
                                                 << "'.");
  return true;
}

// True closes the channels the peer opened, false our own, in whatever direction they carry media.
void H323Connection::CloseAllLogicalChannels(bool fromRemote) {
  CloseChannelsWhere(fromRemote, false, "H323Connection::CloseAllLogicalChannels");
}

// Starts the two negotiations that establishing the call depends on. Each is skipped if it was
// already sent or settled, so a repeated call does not begin it again. A missing procedure is
// passed over and does not count as a failure.
bool H323Connection::StartControlNeg() {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::StartControlNeg", "() Started control channel");
  if (capabilityExchangeProcedure != nullptr && !capabilityExchangeProcedure->HasSentCapabilities() &&
      !capabilityExchangeProcedure->Start()) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::StartControlNeg",
             "() Start of Capability Exchange failed");
    return false;
  }
  // Reached only when the capability exchange was started or needed no start, so the capability
  // set is written ahead of the determination message.
  if (masterSlaveProcedure != nullptr && !masterSlaveProcedure->IsDetermined() && !masterSlaveProcedure->Start()) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::StartControlNeg",
             "() Start of Master/Slave determination failed");
    return false;
  }
  return true;
}

// ---- Channels ---------------------------------------------------------------------------------------

bool H323Connection::OpenCtrlChannelOnce() {
  // The exchange guards against two paths opening the control channel. A later call reports
  // success without doing anything, even if the first one failed.
  if (ctrlChannelOpened.exchange(true)) return true;
  return OnCtrlChannelOpen();
}

bool H323Connection::OnCtrlChannelOpen() {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnCtrlChannelOpen",
           "() Default OnControlChannelOpen()");
  // Set before the endpoint is told, so that its handler can already read the connect time.
  connectTime = Tools::STime();
  endpoint.OnConnectionEstab(*this, token);
  // True includes the data session along with audio.
  OnSelectLogChan(true);
  return true;
}

// Chooses what to open or start, depending on fast start. As initiator it prepares proposals, as
// responder it starts the accepted ones, and in the other states it opens channels through H.245.
// Session 1 is audio and session 3 is data, the fixed H.323 session numbers.
void H323Connection::OnSelectLogChan(bool withData) {
  const FastStartStates state = fastStartState;
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnSelectLogChan",
           "() Default OnSelectLogicalChannels, " << ToString(state));
  if (state == FastStartInitiate) {
    SlctFastStartChn(1);
    if (withData) SlctFastStartChn(3);
    return;
  }
  if (state == FastStartResponse) {
    // With mediaPassThrough set, the responder starts no channel here.
    if (H323Module* module = GetH323Module(); module != nullptr && module->mediaPassThrough != 0) return;
    // Audio comes before data, and in each session the transmitter before the receiver.
    const std::pair<unsigned, H323Channel::Directions> pairs[] = {{1, H323Channel::IsTransmitter},
                                                                  {1, H323Channel::IsReceiver},
                                                                  {3, H323Channel::IsTransmitter},
                                                                  {3, H323Channel::IsReceiver}};
    for (const auto& [session, direction] : pairs) {
      if (session == 3 && !withData) continue;
      for (H323Channel* channel : fastStartChannels)
        if (channel->GetSessionID() == session && channel->GetDirection() == direction) {
          channel->Start();
          // The first match is enough. The peer may have offered several formats for one session
          // and direction, but just one may run.
          break;
        }
    }
    return;
  }
  SelectDefLogChan(1);
  if (withData) SelectDefLogChan(3);
}

// Proposes each local capability of the session for both directions and lets the peer choose.
// Three one-way audio formats make six proposals. A failed proposal is traced and the rest are
// still made.
void H323Connection::SlctFastStartChn(unsigned sessionID) {
  const H323Capabilities& local = GetLocalCapabilities();
  for (size_t i = 0; i < local.GetSize(); ++i) {
    const H323Capability& capability = local[i];
    if (capability.GetSessionID() != sessionID) continue;
    // A bidirectional capability covers both directions with one channel, so it gets just the
    // transmitter proposal below.
    if (!capability.IsBidirectional() && !OpenLogicalChannel(capability, sessionID, H323Channel::IsReceiver))
      VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::SlctFastStartChn",
               "() OnSelectLogicalChannels, OpenLogicalChannel rx failed: " << capability);
    if (!OpenLogicalChannel(capability, sessionID, H323Channel::IsTransmitter))
      VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::SlctFastStartChn",
               "() OnSelectLogicalChannels, OpenLogicalChannel tx failed: " << capability);
  }
}

// Opens one transmitter for the session, in the first local format that the peer also has, so the
// order of the local list sets the preference. If we list A-law before mu-law and the peer knows
// mu-law alone, mu-law is opened. With no common format nothing happens.
void H323Connection::SelectDefLogChan(unsigned sessionID) {
  const H323Capabilities& local = GetLocalCapabilities();
  for (size_t i = 0; i < local.GetSize(); ++i) {
    const H323Capability& capability = local[i];
    if (capability.GetSessionID() != sessionID) continue;
    const H323Capability* remote = remoteCapabilities.FindCapability2(capability);
    if (remote == nullptr) continue;
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::SelectDefLogChan",
             "() Selecting " << capability);
    // Opened with the peer's entry and not ours, so the channel follows the values the peer
    // stated.
    if (!OpenLogicalChannel(*remote, sessionID, H323Channel::IsTransmitter))
      VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::SelectDefLogChan",
               "() OnSelectLogicalChannels, OpenLogicalChannel failed: " << capability);
    // Ends the search even if the open failed; the next common format is not tried.
    return;
  }
}

void H323Connection::RstrtSlctLogChan() {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::RstrtSlctLogChan",
           "() Restart and select of logical channels...");
  // Audio alone is reopened after a hold; a data channel is not selected again here.
  SelectDefLogChan(1);
}

// While fast start is being offered, this creates and opens a channel object and lists it as a
// proposal, sending nothing. Otherwise it asks the peer for the channel through H.245. Fast start
// channels made here belong to the connection until the channel table takes them over.
bool H323Connection::OpenLogicalChannel(const H323Capability& capability, unsigned sessionID, int direction) {
  const FastStartStates state = fastStartState;
  if (state == FastStartInitiate) {
    H323Channel* channel = capability.CreateChannel(*this, direction, sessionID, nullptr);
    if (channel == nullptr) return false;
    if (!channel->Open()) {
      delete channel;
      return false;
    }
    // The transmitting side gives a channel its number, so a receiver proposal is left without one
    // of ours.
    if (channel->GetDirection() != H323Channel::IsReceiver && logicalChannels != nullptr)
      channel->SetNumber(logicalChannels->GetNextChannelNumber());
    fastStartChannels.push_back(channel);
    return true;
  }
  // A responder works with the peer's proposals and adds none. A receiver cannot be requested this
  // way, as in H.245 the sending side opens the channel.
  if (state == FastStartResponse || direction == H323Channel::IsReceiver || logicalChannels == nullptr) return false;
  H323ChannelNumber number;
  // The assigned number is not reported to the caller.
  return logicalChannels->Open(capability, sessionID, number);
}

// The default accepts the peer's channel and leaves the acknowledgement and the error code
// untouched.
bool H323Connection::OnOpenLogChan(const H245_OpenLogicalChannel&, H245_OpenLogicalChannelAck&, unsigned&) {
  return true;
}

void H323Connection::OnOLCAfterCreation(H323Channel*, const H323ChannelNumber&, unsigned) {}

// Builds the channel for an open request from the peer. It picks the side that describes the
// media, finds a matching local capability, and creates and opens the channel. The caller owns the
// result; on null, cause holds the H.245 reject reason, and any channel already made has been
// deleted.
H323Channel* H323Connection::CreateLogicChan(const H245_OpenLogicalChannel& open, unsigned& cause) {
  const H245_DataType* dataType;
  const H245_H2250LogicalChannelParameters* params;
  H323Channel::Directions direction;
  // Reverse parameters describe media flowing back to the peer, so for us that channel is a
  // transmitter. Without them the peer sends and we receive.
  if (open.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters)) {
    const auto& reverse = open.reverseLogicalChannelParameters;
    // The tag is tested before the cast, so a request for another multiplex type ends with null
    // parameters and is refused below.
    params = reverse.multiplexParameters.GetTag() ==
                     H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters::
                         e_h2250LogicalChannelParameters
                 ? dynamic_cast<const H245_H2250LogicalChannelParameters*>(reverse.multiplexParameters.GetObjectPtr())
                 : nullptr;
    if (params == nullptr) {
      cause = 1;  // unsuitableReverseParameters
      VK_TRACE(Tools::TraceWarning, H323TraceStack(), this, 0, "H323Connection::CreateLogicChan",
               "() CreateLogicalChannel - reverse channel, H225.0 only supported");
      return nullptr;
    }
    VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::CreateLogicChan",
             "() CreateLogicalChannel - reverse channel");
    dataType = &reverse.dataType;
    direction = H323Channel::IsTransmitter;
  } else {
    const auto& forward = open.forwardLogicalChannelParameters;
    params = forward.multiplexParameters.GetTag() ==
                     H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::
                         e_h2250LogicalChannelParameters
                 ? dynamic_cast<const H245_H2250LogicalChannelParameters*>(forward.multiplexParameters.GetObjectPtr())
                 : nullptr;
    if (params == nullptr) {
      cause = 0;  // unspecified
      VK_TRACE(Tools::TraceWarning, H323TraceStack(), this, 0, "H323Connection::CreateLogicChan",
               "() CreateLogicalChannel - forward channel, H225.0 only supported");
      return nullptr;
    }
    VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::CreateLogicChan",
             "() CreateLogicalChannel - forward channel");
    dataType = &forward.dataType;
    direction = H323Channel::IsReceiver;
  }
  // Null means we have no such format at all. The next check asks a format we do have whether it
  // can accept these particular values.
  H323Capability* capability = localCapabilities.FindCapability4(*dataType);
  if (capability == nullptr) {
    cause = 4;  // unknownDataType
    return nullptr;
  }
  if (!capability->OnReceivedPDU(*dataType)) {
    cause = 2;  // dataTypeNotSupported
    return nullptr;
  }
  // A format opened on another media's session (audio on the video session, say) is not taken.
  const unsigned sessionID = unsigned(params->sessionID.GetValue());
  // A 0 on either side means the session is not fixed yet, so nothing is compared. Audio with
  // session 1 requested on session 2 is refused.
  if (sessionID != 0 && capability->GetSessionID() != 0 && sessionID != capability->GetSessionID()) {
    VK_TRACE(Tools::TraceWarning, H323TraceStack(), this, 0, "H323Connection::CreateLogicChan",
             "() CreateLogicalChannel - " << *capability << " on invalid session " << sessionID);
    cause = 9;  // invalidSessionID
    return nullptr;
  }
  // For a bidirectional capability the called side takes the receiver role, even though the
  // request carried reverse parameters.
  if (direction == H323Channel::IsTransmitter && HadAnsweredCall() && capability->IsBidirectional())
    direction = H323Channel::IsReceiver;
  H323Channel* channel = capability->CreateChannel(*this, direction, unsigned(params->sessionID.GetValue()), params);
  if (channel == nullptr) {
    cause = 3;  // dataTypeNotAvailable
    return nullptr;
  }
  if (!channel->Open()) {
    cause = 7;  // insufficientBandwidth
    delete channel;
    return nullptr;
  }
  // The channel checks the remaining parameters, such as addresses, and sets cause itself when it
  // refuses them.
  if (!channel->OnReceivedPDU(open, cause)) {
    delete channel;
    return nullptr;
  }
  return channel;
}

// The default agrees when the peer asks us to close one of our channels.
bool H323Connection::OnRequestChannelClose(H323Channel&) { return true; }

bool H323Connection::OpenVideoDevice(bool isEncoding) { return endpoint.OpenVideoDevice(*this, isEncoding); }

H323Channel* H323Connection::FindChannelBySession(unsigned sessionID, bool fromRemote) {
  return logicalChannels ? logicalChannels->FindChannelBySession(sessionID, fromRemote) : nullptr;
}

unsigned H323Connection::GetBandwidthUsed() {
  unsigned used = 0;
  if (logicalChannels == nullptr) return 0;
  // Table entries may have no channel yet, so null ones are skipped.
  for (size_t i = 0; i < logicalChannels->GetSize(); ++i)
    if (H323Channel* channel = logicalChannels->GetChannelAt(i)) used += channel->GetBandwidthUsed();
  return used;
}

// Sets a new bandwidth limit for the call. If the channels already use more, the request is
// refused unchanged, or with force channels are closed until the rest fits. With 1280 in use in
// two equal channels and a limit of 1000, one is closed and 1000 - 640 = 360 remains available.
bool H323Connection::SetBandwidthAvailable(unsigned bandwidth, bool force) {
  unsigned used = GetBandwidthUsed();
  if (used > bandwidth) {
    if (!force) return false;
    // The table cannot be null here: without it the used bandwidth is 0, which is not above the
    // limit. The loop runs from the last entry down to entry 0 and stops as soon as the rest fits.
    for (size_t i = logicalChannels->GetSize(); i-- > 0 && used > bandwidth;) {
      H323Channel* channel = logicalChannels->GetChannelAt(i);
      if (channel == nullptr) continue;
      // Both values are copied before the close, after which the channel may be gone.
      const unsigned channelBandwidth = channel->GetBandwidthUsed();
      const H323ChannelNumber number = channel->GetNumber();
      CloseLogicalChannel(number.GetNumber(), number.IsFromRemote());
      // The subtraction is capped at what is left, since an unsigned value would wrap to a huge
      // one and keep the loop closing channels.
      used -= std::min(used, channelBandwidth);
    }
  }
  // Capped again: if the channels still use more than the limit, nothing is available, not a
  // wrapped number.
  bandwidthAvailable = bandwidth - std::min(bandwidth, used);
  return true;
}

// ---- User input and mode requests -------------------------------------------------------------------

void H323Connection::SendUserInputIndication(const H245_UserInputIndication& userInput) {
  H323ControlPDU pdu;
  // BuildIndication creates the message inside the PDU and returns it, so the assignment fills the
  // PDU in place. The cast relies on the tag given here matching the class.
  static_cast<H245_UserInputIndication&>(pdu.BuildIndication(H245_IndicationMessage::e_userInput)) = userInput;
  WriteControlPDU(pdu);
}

void H323Connection::SendUserInputString(const std::string& text) {
  H323ControlPDU pdu;
  pdu.BuildUserInputIndication(text);
  // The result is dropped: a failed write shows up in the trace, not to the caller.
  WriteControlPDU(pdu);
}

void H323Connection::SendUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned timestamp) {
  H323ControlPDU pdu;
  pdu.BuildUserInputIndicationTone(tone, duration, logicalChannel, timestamp);
  WriteControlPDU(pdu);
}

// Splits user input into text and single tones and passes each to its own hook. Other kinds, and
// messages with missing content, are ignored; the result is true in each case.
bool H323Connection::OnUserInputIndication(const H245_UserInputIndication& userInput) {
  if (userInput.GetTag() == H245_UserInputIndication::e_alphanumeric && userInput.GetObjectPtr() != nullptr) {
    OnUserInputStr(userInput.GetAsGeneralString().GetValue());
  } else if (userInput.GetTag() == H245_UserInputIndication::e_signal) {
    const auto* signal = dynamic_cast<const H245_UserInputIndication_signal*>(userInput.GetObjectPtr());
    // The first character is read below, so an empty signal has to be turned away here.
    if (signal == nullptr || signal->signalType.GetValue().empty()) return true;
    // Duration, channel and timestamp are optional in the message. The hook gets 0 for a missing
    // one and cannot tell that from a 0 the peer sent.
    const unsigned duration =
        signal->HasOptionalField(H245_UserInputIndication_signal::e_duration) ? signal->duration.GetValue() : 0;
    const unsigned channel = signal->HasOptionalField(H245_UserInputIndication_signal::e_rtp)
                                 ? signal->rtp.logicalChannelNumber.GetValue()
                                 : 0;
    // The timestamp is optional inside the optional RTP part, so both levels must be tested before
    // it is read.
    const unsigned timestamp = signal->HasOptionalField(H245_UserInputIndication_signal::e_rtp) &&
                                       signal->rtp.HasOptionalField(H245_UserInputIndication_signal_rtp::e_timestamp)
                                   ? signal->rtp.timestamp.GetValue()
                                   : 0;
    OnUserInpTone(signal->signalType.GetValue()[0], duration, channel, timestamp);
  }
  return true;
}

void H323Connection::OnUserInputStr(const std::string& text) { endpoint.OnUserInputString(*this, text); }

void H323Connection::OnUserInpTone(char tone, unsigned duration, unsigned logicalChannel, unsigned timestamp) {
  endpoint.OnUserInputTone(*this, tone, duration, logicalChannel, timestamp);
}

bool H323Connection::OnForeignRtpPacket(H323Channel&, const RTP_DataFrame&) { return false; }

namespace {

// The T.38 transport of a data mode element, or NoIndex for anything else.
unsigned T38ProtocolOf(const H245_ModeElement& element) {
  // Walks from the element through data mode and fax application to the protocol tag. A mismatch
  // on the way gives NoIndex, which callers read as not a T.38 mode.
  if (element.type.GetTag() != H245_ModeElementType::e_dataMode) return SAsnChoice::NoIndex;
  const auto* data = dynamic_cast<const H245_DataMode*>(element.type.GetObjectPtr());
  const auto* fax = data == nullptr ? nullptr
                                    : dynamic_cast<const H245_DataMode_application_t38fax*>(
                                          data->application.GetObjectPtr());
  return fax == nullptr ? SAsnChoice::NoIndex : fax->t38FaxProtocol.GetTag();
}

// A requested T.38 mode is ours only over the transport (UDP or TCP) that our capability names.
bool SameT38Protocol(const H323Capability& local, const H245_ModeElement& requested) {
  const unsigned protocol = T38ProtocolOf(requested);
  // For audio and the other modes there is no transport to compare, so the capability match alone
  // decides.
  if (protocol == SAsnChoice::NoIndex) return true;
  // The capability writes itself into a scratch element, and the two protocol tags are then
  // compared. If it cannot be written, the mode is not taken.
  H245_ModeElement ours(0, AsnUniversal);
  return local.OnSendingPDU(ours) && T38ProtocolOf(ours) == protocol;
}

}  // namespace

// Picks the first requested mode we can support entirely, in the order the peer listed them, and
// reports its position in index. If mode 0 needs an unknown format and mode 1 is a known one,
// index becomes 1. On refusal index is left alone.
bool H323Connection::OnRequestModeChange(const H245_RequestMode& request, H245_RequestModeAck&,
                                         H245_RequestModeReject&, int& index) {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), this, 0, "H323Connection::OnRequestModeChange",
           "() local capabilities: " << localCapabilities);
  for (size_t i = 0; i < request.requestedModes.GetSize(); ++i) {
    const auto& description = static_cast<const H245_ModeDescription&>(request.requestedModes[i]);
    // An empty description would otherwise pass as fully supported, as it has no element to fail.
    bool all = description.GetSize() > 0;
    for (size_t j = 0; all && j < description.GetSize(); ++j) {
      const auto& element = static_cast<const H245_ModeElement&>(description[j]);
      const H323Capability* local = localCapabilities.FindCapability5(element);
      // One unsupported element rules out the whole mode, and the loop condition then skips its
      // remaining elements.
      all = local != nullptr && SameT38Protocol(*local, element);
    }
    if (all) {
      index = int(i);
      return true;
    }
  }
  VK_TRACE(Tools::TraceWarning, H323TraceH245(), this, 0, "H323Connection::OnRequestModeChange",
           "() Mode change rejected as does not have capabilities");
  return false;
}

// This hook and the two after it trace the progress of a mode change; a derived class overrides
// them to act on it.
void H323Connection::OnModeChanged(const H245_ModeDescription&) {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnModeChanged",
           "() Completed request for mode change from remote.");
}

void H323Connection::OnAcceptModeChange(const H245_RequestModeAck&) {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnAcceptModeChange",
           "() Received acceptance of last mode change request from remote.");
}

void H323Connection::OnRefusedModeChange(const H245_RequestModeReject*) {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnRefusedModeChange",
           "() Received reject of last mode change request from remote.");
}

// ---- Fast start -------------------------------------------------------------------------------------

bool H323Connection::BuildFastStrtList(const H323Channel& channel, H225_ArrayOf_SAsnOctetString& fastStart,
                                       int reverseDirection) {
  // Appends one channel proposal to the fast start list. The holder PDU owns the open request that
  // the reference below points into, so it must live until the encoding is done. A false result
  // leaves the list as it was.
  H323ControlPDU holder;
  H245_OpenLogicalChannel& open = holder.BuildOpenLogicalChannel(channel.GetNumber().GetNumber());
  // reverseDirection names the direction to be described as reverse. For such a channel the
  // forward part must still be present in the message, so it is filled with null data and no
  // multiplex parameters.
  if (int(channel.GetDirection()) == reverseDirection) {
    if (!channel.GetCapability().OnSendingPDU(open.reverseLogicalChannelParameters.dataType)) return false;
    open.forwardLogicalChannelParameters.multiplexParameters.SetTag(
        H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_none, AsnDefaultTagClass);
    open.forwardLogicalChannelParameters.dataType.SetTag(H245_DataType::e_nullData, AsnDefaultTagClass);
    open.IncludeOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters);
  } else if (!channel.GetCapability().OnSendingPDU(open.forwardLogicalChannelParameters.dataType)) {
    return false;
  }
  // The data type is set by now; the channel adds the rest, such as session and addresses, to the
  // side chosen above.
  if (!channel.OnSendingPDU(open)) return false;
  VK_TRACE(Tools::TraceInfo2, H323TraceH225(), this, 0, "H323Connection::BuildFastStrtList",
           "() Build fastStart:" << Tools::TraceNewLine << open);
  SPerStream stream;
  // Just the open request is encoded, without the surrounding H.245 message, as fast start
  // elements are bare OpenLogicalChannel structures.
  open.Encode(stream);
  if (!stream.CompleteEncoding()) return false;
  // The list grows after the encoding has succeeded, so a failure leaves no empty entry behind.
  fastStart.SetSize(fastStart.GetSize() + 1);
  static_cast<SAsnOctetString&>(fastStart[fastStart.GetSize() - 1])
      .SetValue(std::vector<unsigned char>(stream.begin(), stream.end()));
  return true;
}

// Matches the peer's fast start answer with our proposals, starts the accepted channels and drops
// the others. Accepted ones move into the channel table, and the proposal list ends up empty.
// False means that an entry broke the decoder or that no proposal survived.
bool H323Connection::HandleFastStartAcknowledge(const H225_ArrayOf_SAsnOctetString& fastStart) {
  if (fastStartChannels.empty()) {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::HandleFastStartAcknowledge",
             "() Fast start response with no channels to open");
    // We proposed nothing, so there is nothing to match and the answer is no error.
    return true;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::HandleFastStartAcknowledge",
           "() Fast start accepted by remote endpoint");
  const H323Module* module = GetH323Module();
  const bool passThrough = module != nullptr && module->mediaPassThrough != 0;
  for (size_t i = 0; i < fastStart.GetSize(); ++i) {
    const auto& octets = static_cast<const SAsnOctetString&>(fastStart[i]).GetValue();
    H245_OpenLogicalChannel open(0, AsnUniversal);
    try {
      SPerStream stream(octets);
      // An entry that does not decode is skipped and the others are still tried, whereas an
      // exception gives up on the whole answer.
      if (!open.Decode(stream)) continue;
    } catch (const std::exception&) {
      VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, 0, "H323Connection::HandleFastStartAcknowledge",
               "() ### Exception in ASN decode of fast start entries thrown! ###");
      return false;
    }
    VK_TRACE(Tools::TraceInfo2, H323TraceH225(), this, 0, "H323Connection::HandleFastStartAcknowledge",
             "() Fast start open:" << Tools::TraceNewLine << open);
    const bool reverse = open.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters);
    const H323Capability* capability = localCapabilities.FindCapability4(
        reverse ? open.reverseLogicalChannelParameters.dataType : open.forwardLogicalChannelParameters.dataType);
    if (capability == nullptr) continue;
    for (H323Channel* channel : fastStartChannels) {
      // Our receivers were proposed with reverse parameters and come back that way, so a receiver
      // must meet a reverse entry and a transmitter a forward one. A bidirectional capability fits
      // either.
      const bool directionMatches = capability->IsBidirectional() ||
                                    (channel->GetDirection() == H323Channel::IsReceiver) == reverse;
      if (!directionMatches || channel->GetCapability().Compare(*capability) != 0) continue;
      unsigned cause = 0;
      if (channel->OnReceivedPDU(open, cause)) {
        // In pass-through mode an accepted channel goes into the table without being started here.
        // Otherwise it is started, and the sweep below adds it to the table.
        if (passThrough) {
          if (logicalChannels != nullptr && !logicalChannels->IsChannelInMap(channel))
            logicalChannels->AddChannel(*channel);
        } else {
          channel->Start();
        }
      } else {
        VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::HandleFastStartAcknowledge",
                 "() Fast start channel open error: " << cause);
      }
      // One entry answers one proposal, so the search ends here even if the channel refused the
      // parameters.
      break;
    }
  }
  // Sorts the proposals by whether they run. This is skipped in pass-through mode, where accepted
  // channels were not started and would be deleted as unused.
  if (!passThrough) {
    std::vector<H323Channel*> kept;
    for (H323Channel* channel : fastStartChannels) {
      if (channel == nullptr) {
        VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::HandleFastStartAcknowledge",
                 "() skipped invalid logical channel!");
        continue;
      }
      if (channel->IsRunning()) {
        // The table may already hold the channel, and it must not be entered twice.
        if (logicalChannels != nullptr && !logicalChannels->IsChannelInMap(channel))
          logicalChannels->AddChannel(*channel);
        kept.push_back(channel);
      } else {
        delete channel;
      }
    }
    fastStartChannels.swap(kept);
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::HandleFastStartAcknowledge",
           "() Fast starting " << fastStartChannels.size() << " channels");
  // No proposal was taken up, so the caller learns that fast start failed. The fast start state is
  // not changed on this path.
  if (fastStartChannels.empty()) return false;
  // In pass-through mode this is where refused proposals are deleted. It also empties the list, so
  // the check below looks at the table instead.
  DeleteUnusedFastStartCh();
  if (logicalChannels != nullptr && logicalChannels->GetSize() > 0) {
    fastStartState = FastStartAcknowledged;
  } else {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::HandleFastStartAcknowledge",
             "() No matching fast start channels.");
    // Back to the normal procedure: with fast start disabled, channels are opened through H.245.
    fastStartState = FastStartDisabled;
  }
  return true;
}

// Takes the pointer off the list without deleting the channel, for use when someone else frees it.
// A channel that is not listed changes nothing.
void H323Connection::ForgetFastStartChannel(const H323Channel* channel) {
  fastStartChannels.erase(std::remove(fastStartChannels.begin(), fastStartChannels.end(), channel),
                          fastStartChannels.end());
}

bool H323Connection::DeleteUnusedFastStartCh() {
  VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H323Connection::DeleteUnusedFastStartCh",
           "() fastStartChannels: " << fastStartChannels.size()
                                    << ", logicalChannels: " << (logicalChannels ? logicalChannels->GetSize() : 0));
  for (H323Channel* channel : fastStartChannels) {
    // Channels in the table belong to it and live on; just their entry in the list goes.
    if (logicalChannels != nullptr && logicalChannels->IsChannelInMap(channel)) continue;
    VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H323Connection::DeleteUnusedFastStartCh",
             "() Deleting fast start channel " << static_cast<const void*>(channel));
    delete channel;
  }
  // Clears the kept ones too, since the table is now their one owner.
  fastStartChannels.clear();
  // A session no channel uses now was made for proposals the peer did not take or we did not
  // answer: a held call would keep it, and in media mode its ports, for the call's length.
  std::lock_guard<std::recursive_mutex> lock(sessionLock);
  // Runs after the channel sweep, so that sessions used by a deleted proposal alone can be found
  // unused. Erasing returns the next entry, which is why the loop header does not advance.
  for (auto it = rtpSessions.begin(); it != rtpSessions.end();) {
    if (it->second->GetUseCount() > 0) {
      ++it;
      continue;
    }
    VK_TRACE(Tools::TraceInfo3, H323TraceH225(), this, 0, "H323Connection::DeleteUnusedFastStartCh",
             "() Deleting unused session " << it->first);
    // The map holds plain pointers, so the session is deleted before its entry is erased;
    // afterwards the pointer would be lost.
    delete it->second;
    it = rtpSessions.erase(it);
  }
  return true;
}

const char* ToString(H323Connection::FastStartStates state) {
  static const char* const names[] = {"FastStartDisabled", "FastStartInitiate", "FastStartResponse",
                                      "FastStartAcknowledged"};
  // As in the other ToString functions, the unsigned cast sends negative values to the fallback
  // text, and the names must follow the order of the enumeration.
  const auto index = static_cast<unsigned>(state);
  return index < std::size(names) ? names[index] : "<unknown fast start state>";
}
