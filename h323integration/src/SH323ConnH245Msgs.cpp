// What the connection does with each received H.245 request, response and command: most go to the
// stack's procedures unchanged; capability sets, logical channel opens and closes first drive the
// hold and re-route procedures (an empty capability set makes the peer close its channels, a full one
// after that makes it open them again). Also the stack's notifications: procedure errors, the peer's
// empty capability set, user input (DTMF) and mode requests (T.38 fax).
#include "VkTCL/InfoMessage.h"
#include "asn/H245.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245NegRequestMode.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Codec.h"
#include "h323/H450Services.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"

using SH323Text::Inner;
using SH323Text::InnerTag;
using SH323Text::InfoText;

namespace {

// The table order must match the numeric source codes handed to OnCtrlProtError: code 2 reads as
// "LogicalChannel". The range test comes before the lookup, so -1 or 5 yields the fallback text
// instead of reading outside the array.
const char* ErrorSourceName(int source) {
  static const char* const names[] = {"MasterSlaveDetermination", "CapabilityExchange", "LogicalChannel",
                                      "ModeRequest", "RoundTripDelay"};
  return source >= 0 && source < int(std::size(names)) ? names[source] : "Unknown error source";
}

std::string ResultText(int result) { return SH323BaseCall::ResultToString(unsigned(result)); }

}  // namespace

// ---- Helpers shared by the handlers -------------------------------------------------------------------

SH323Connection::H245Progress SH323Connection::GetH245Progress() const {
  // A snapshot taken through the stack's procedure objects. Where an object is absent, its fields
  // keep the values H245Progress starts with, so callers need no null checks of their own.
  H245Progress progress;
  if (const H245NegMasterSlaveDetermination* msd = GetMasterSlaveDetermination()) progress.determined = msd->IsDetermined();
  if (const H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange()) {
    progress.tcsSent = tcs->HasSentCapabilities();
    progress.tcsReceived = tcs->HasReceivedCapabilities();
  }
  progress.fastStartChannels = GetFastStartChannels().size();
  if (H245NegLogicalChannels* channels = GetLogicalChannels()) progress.logicalChannels = channels->GetSize();
  return progress;
}

std::ostream& operator<<(std::ostream& out, const SH323Connection::H245Progress& progress) {
  return out << "MSD: " << progress.determined << ", TCS sent: " << progress.tcsSent
             << ", TCS recv: " << progress.tcsReceived << ", fastStartChannels: " << progress.fastStartChannels
             << ", logical channels: " << progress.logicalChannels;
}

// Returns true when the request is stored and false when it was refused. On false the reject has
// already been written to the peer, so both callers in HdlOpenLogicalChannel treat the message as
// handled and return true. The mutex is recursive because that caller already holds it.
bool SH323Connection::KeepOLCPdu(const H323ControlPDU& pdu, const char* function) {
  std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
  // A peer must not grow this without end: further requests are refused.
  if (m_OLCPduVector.size() >= MaxOLCPdus) {
    CONN_TRACE(Tools::TraceError, function,
               " Too many OpenLogicalChannel requests (" << m_OLCPduVector.size() << ") -> reject!");
    // The reject has to name the peer's channel number, as that is how the peer matches it to its
    // request. 0 stands in only when the PDU does not yield an OpenLogicalChannel body.
    const H245_OpenLogicalChannel* open = Inner<H245_OpenLogicalChannel>(pdu);
    H323ControlPDU reject;
    reject.BuildOpenLogicalChannelReject(open != nullptr ? unsigned(open->forwardLogicalChannelNumber.GetValue()) : 0,
                                         0);
    WriteControlPDU(reject);
    return false;
  }
  m_OLCPduVector.push_back(pdu);
  CONN_TRACE(Tools::TraceInfo3, function, " OLC PDU vector size: " << m_OLCPduVector.size());
  return true;
}

// Sends an empty media description to the call layer to ask for the other side's media. A result
// of 0 is success; any other is traced behind the caller's failure prefix. The callers weigh a
// false differently: HdlOpenLogicalChannel gives up, OnRcvEmptyCapSet carries on with the hold.
bool SH323Connection::RequestMediaFromCallLayer(SH323BaseCall& call, const char* function, const char* failure) {
  VkTCL::SMediaChannelInfo empty;
  CONN_TRACE(Tools::TraceInfo, function, " SEND VkTCL MediaInfoReq(" << InfoText(empty) << ")");
  const int result = call.MediaInfoReq(&empty);
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, function, failure << ResultText(result));
    return false;
  }
  return true;
}

// ---- Requests -------------------------------------------------------------------------------------------

bool SH323Connection::OnH245Request(const H323ControlPDU& pdu) {
  // Each case needs both a body of the expected type and the stack object that handles it. If
  // either is absent the case breaks out of the switch and the PDU ends in OnUnknownCtrlPDU, as
  // does a tag without a case.
  static const char* const kName = "SH323Connection::OnH245Request";
  H245NegLogicalChannels* channels = GetLogicalChannels();
  switch (InnerTag(pdu)) {
    case H245_RequestMessage::e_masterSlaveDetermination:
      if (const auto* m = Inner<H245_MasterSlaveDetermination>(pdu); m && GetMasterSlaveDetermination())
        return GetMasterSlaveDetermination()->HdlIncom(*m);
      break;
    case H245_RequestMessage::e_terminalCapabilitySet:
      if (const auto* m = Inner<H245_TerminalCapabilitySet>(pdu); m && GetCapabilityExchange()) {
        // A set counts as empty only when all three optional parts are absent. One that carries
        // just a capability table is already a full set and takes the ordinary path.
        const bool empty = !m->HasOptionalField(H245_TerminalCapabilitySet::e_multiplexCapability) &&
                           !m->HasOptionalField(H245_TerminalCapabilitySet::e_capabilityTable) &&
                           !m->HasOptionalField(H245_TerminalCapabilitySet::e_capabilityDescriptors);
        // Returning true here consumes the message: the capability exchange does not see it and
        // this branch writes no acknowledgement.
        if (empty && endpoint.GetServiceType() == SH323Endpoint::ServiceServer) {
          auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
          if (call && call->IsRelCompWorkaround) {
            CONN_TRACE(Tools::TraceInfo, kName,
                       " Ignoring received empty TerminalCapabilitySet (Release Complete workaround peer).");
            return true;
          }
        }
        // Only a repeat is acknowledged here. If the exchange's GetInSeq() is 7, a full set
        // numbered 7 from a paused peer gets a new ack, while one numbered 8 goes to HdlIncom as a
        // new set.
        if (!empty && m_bPausedPeer && int(m->sequenceNumber.GetValue()) == GetCapabilityExchange()->GetInSeq()) {
          // Our empty set reached the peer after its retrieve had gone out: that set of the peer was
          // dropped with the rest of its exchange, and the peer sends it again under the same number.
          CONN_TRACE(Tools::TraceInfo, kName,
                     " Peer repeats its TerminalCapabilitySet after our empty one -> acknowledging it again.");
          H323ControlPDU ack;
          ack.BuildTerminalCapabilitySetAck(unsigned(m->sequenceNumber.GetValue()));
          return WriteControlPDU(ack);
        }
        return GetCapabilityExchange()->HdlIncom(*m);
      }
      break;
    case H245_RequestMessage::e_openLogicalChannel:
      // The whole PDU travels along with its decoded body, because the handler may have to store
      // the request and answer it later.
      if (const auto* m = Inner<H245_OpenLogicalChannel>(pdu)) return HdlOpenLogicalChannel(pdu, *m);
      break;
    case H245_RequestMessage::e_closeLogicalChannel:
      // The test of channels is a precondition of HdlCloseLogicalChannel, which dereferences
      // GetLogicalChannels() without checking. The open handler has no such need and tests the
      // pointer itself.
      if (const auto* m = Inner<H245_CloseLogicalChannel>(pdu); m && channels) return HdlCloseLogicalChannel(*m);
      break;
    case H245_RequestMessage::e_requestChannelClose:
      if (const auto* m = Inner<H245_RequestChannelClose>(pdu); m && channels) return channels->HandleRequestClose(*m);
      break;
    case H245_RequestMessage::e_requestMode:
      if (const auto* m = Inner<H245_RequestMode>(pdu); m && GetRequestMode())
        return GetRequestMode()->HandleRequest(*m);
      break;
    case H245_RequestMessage::e_roundTripDelayRequest:
      if (const auto* m = Inner<H245_RoundTripDelayRequest>(pdu); m && GetRoundTripDelay())
        return GetRoundTripDelay()->HandleReq(*m);
      break;
  }
  return H323Connection::OnUnknownCtrlPDU(pdu);
}

bool SH323Connection::HdlOpenLogicalChannel(const H323ControlPDU& pdu, const H245_OpenLogicalChannel& olc) {
  static const char* const kName = "SH323Connection::HdlOpenLogicalChannel";
  std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
  H245NegLogicalChannels* channels = GetLogicalChannels();
  const H245Progress progress = GetH245Progress();
  CONN_TRACE(Tools::TraceInfo, kName,
             " OLC(): state=" << ToString(GetConnectionState()) << ", hold state: "
                              << ToString(SH323HoldState(m_HoldState)) << ", m_bOLCFirst=" << m_bOLCFirst
                              << ", m_bMediaInfoFirst=" << m_bMediaInfoFirst << ", m_bEarlyH245=" << m_bEarlyH245
                              << ", m_bPreventSendMedInfReq=" << m_bPreventSendMedInfReq
                              << ", IsDoingT38StreamSwitch=" << IsDoingT38StreamSwitch);
  CONN_TRACE(Tools::TraceInfo, kName, " " << progress);
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);

  // A T.38 stream switch: the peer's T.38 channel is answered once the control layer connects T.38.
  if (endpoint.GetServiceType() == SH323Endpoint::ServiceServer && IsDoingT38StreamSwitch &&
      GetConnectionState() == EstablishedConnection && call && !call->IsIncoming) {
    const VkTCL::SMediaChannelInfoList local = m_LocalMediaInfoList;
    CONN_TRACE(Tools::TraceInfo, kName, " Local media channel info list: " << local);
    VkTCL::SMediaChannelInfo t38;
    // A local T.38 entry without an address means our own T.38 media is not known yet, so the
    // peer's request cannot be answered now. Once the address is there, the request falls through
    // to the ordinary handling below.
    if (local.FindCodec(VkTCL::CodecType::T38, t38) && !t38.HasAddress()) {
      VkTCL::SMediaChannelInfo info;
      if (!GetOLCInfo(olc, info)) CONN_TRACE(Tools::TraceError, kName, " Error getting media info from OLC!");
      CONN_TRACE(Tools::TraceInfo, kName, " Media channel info in OLC: " << InfoText(info));
      if (info.codec == VkTCL::CodecType::T38) {
        if (!m_OLCPduVector.empty()) {
          CONN_TRACE(Tools::TraceWarning, kName, " OLC PDU vector size: " << m_OLCPduVector.size());
          // Only one request is kept during the stream switch. Whatever was stored before is
          // dropped, so the vector holds exactly one entry after the push and the MaxOLCPdus limit
          // of KeepOLCPdu does not come into play.
          m_OLCPduVector.clear();
        }
        m_OLCPduVector.push_back(pdu);
        CONN_TRACE(Tools::TraceInfo, kName,
                   " Storing T.38 OLC PDU to sent OLCAck later (vector size: " << m_OLCPduVector.size() << ")");
        m_bOLCFirst = true;
        m_bDirectionBtoADone = true;
        return true;
      }
    }
  }

  // With fast-start channels present, master/slave determination finished and capability sets
  // exchanged both ways, the peer's request shows that H.245 is in use. The channels are started
  // and the call counts as established before the request itself is looked at.
  if (progress.fastStartChannels > 0 && GetConnectionState() == AwaitingSignalConnect && progress.determined &&
      progress.tcsSent && progress.tcsReceived) {
    CONN_TRACE(Tools::TraceInfo, kName, " Starting logical channels ...");
    if (!OnCtrlChannelOpen()) return false;
    SetConnectionState(EstablishedConnection);
  }

  // Read again at this point because the block above may just have moved the connection to
  // EstablishedConnection. The value logged at the top could be out of date.
  const CallStates state = GetConnectionState();
  // The request waits for the control layer's media description.
  if ((state == TransmitterSidePaused && !m_bMediaInfoFirst) ||
      (state == NoConnectionActive && m_bEarlyH245 && !m_bMediaInfoFirst && !IsDoingT38StreamSwitch)) {
    if (!KeepOLCPdu(pdu, kName)) return true;
    m_bOLCFirst = true;
    if (m_HoldState == OnHoldPassive || m_HoldState == StartedActivatePassive) {
      // A peer that retrieves a held call may open several channels, but the call layer is asked
      // only once. Of three requests the first sends MediaInfoReq and sets the flag; the second
      // and third are merely stored. The flag is lowered again when the peer closes a channel in
      // HdlCloseLogicalChannel.
      if (!m_bPreventSendMedInfReq) {
        if (!call) {
          CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
          return false;
        }
        if (!RequestMediaFromCallLayer(*call, kName, " Error sending MediaInfoReq: ")) return false;
        HandlingMultipleOLCs = true;
        m_bPreventSendMedInfReq = true;
      }
      m_HoldState = StartedActivatePassive;
    }
    return true;
  }

  // True means the request was kept and the stack has not seen it. If the peer later closes that
  // channel, HdlCloseLogicalChannel has to acknowledge the close itself.
  if (KeepOLCForOtherSide(pdu, kName)) return true;

  // Here the media description came before the peer's request, so there is nothing to wait for.
  // The hold state settles at OnHoldPassive, and the request then goes straight to the stack by
  // the next test.
  if (m_HoldState == StartedHoldPassive && m_bMediaInfoFirst) {
    if (state == TransmitterSidePaused) HandlingMultipleOLCs = true;
    m_bOLCFirst = false;
    m_HoldState = OnHoldPassive;
  }
  // StartedRmtActPassive alone goes on to the code below. In every other hold state the stack
  // answers the request now, or it is passed on as unknown when there is no channel table.
  if (m_HoldState != StartedRmtActPassive)
    return channels != nullptr ? channels->HandleOpen(olc) : H323Connection::OnUnknownCtrlPDU(pdu);

  // H.450.4 remote retrieve: the peer's channel tells the control layer where the media goes.
  if (!KeepOLCPdu(pdu, kName)) return true;
  m_bOLCFirst = true;
  VkTCL::SMediaChannelInfo info;
  if (!GetOLCInfo(olc, info)) {
    CONN_TRACE(Tools::TraceError, kName, " Error getting media info from OLC!");
    return true;
  }
  // RTP on the port below RTCP; without a control port the media port stays unknown (0).
  info.address.SetPort(info.rtcpPort > 0 ? static_cast<unsigned short>(info.rtcpPort - 1) : 0);
  if (!call) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Activate(" << InfoText(info) << ")");
  const int result = call->Activate(&info);
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, kName, " Error at Activate: " << ResultText(result));
    return false;
  }
  return true;
}

// The number in the message belongs to the peer's numbering. The peer's close drives the hold and
// re-route procedures forward, so what happens beside the stack's own handling depends on the hold
// state. False is returned when the stack, the call layer or a needed pointer fails.
bool SH323Connection::HdlCloseLogicalChannel(const H245_CloseLogicalChannel& clc) {
  static const char* const kName = "SH323Connection::HdlCloseLogicalChannel";
  H245NegLogicalChannels& channels = *GetLogicalChannels();
  const unsigned number = unsigned(clc.forwardLogicalChannelNumber.GetValue());
  CONN_TRACE(Tools::TraceInfo, kName,
             " H.245 CloseLogicalChannel received (hold state=" << ToString(SH323HoldState(m_HoldState)) << ").");
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  // This has to come before the switch on the hold state: otherwise the stack would be asked to
  // close a channel it never opened, and the hold procedure would take the close for a step of its
  // own.
  if (DropOLCsKeptForOtherSide(kName, number, false)) {
    // The stack never saw the request: the close is acknowledged here.
    H323ControlPDU ack;
    ack.BuildCloseLogicalChannelAck(number);
    return WriteControlPDU(ack);
  }
  switch (m_HoldState) {
    case SentEmptyTCSActive:
    case WaitCLCActive: {
      // The peer closed its channel after our empty capability set.
      if (!channels.HdlClose(clc)) return false;
      // The timer was started in OnH245Response when the peer acknowledged our empty set, to limit
      // the wait for this close. If the stack fails to handle the close, the return above leaves
      // the timer and the hold state as they are.
      StopHoldTimer();
      const bool incoming = call && call->IsIncoming;
      // The flag applies to one re-route only. It is copied and cleared before the decision, so a
      // later hold does not inherit it even when this close takes the other branch.
      const bool outgoingReRoute = m_bOutgoingReRoute;
      m_bOutgoingReRoute = false;
      if (endpoint.GetServiceType() == SH323Endpoint::ServiceServer && !m_bHoldTimedOut &&
          (incoming || IsDoingT38StreamSwitch || outgoingReRoute)) {
        // Re-route: the peer opens its channel again towards the new media.
        m_HoldState = NoHold;
        // While this flag is set the re-route branch is not entered again, so the full capability
        // set goes out once for the procedure. With the state back at NoHold, the peer's next
        // close takes the default case.
        m_bHoldTimedOut = true;
        if (!SendFullCapSetAgain(kName)) return false;
        m_bDirectionAtoBDone = false;
        return true;
      }
      // No re-route, so our own transmitters are closed too. The hold state is deliberately left
      // unchanged: the acknowledgement of these closes is recognised in OnH245Response by
      // SentEmptyTCSActive or WaitCLCActive, and it is there that the new channel is opened.
      if (!CloseTxLogicChs()) {
        CONN_TRACE(Tools::TraceError, kName, " Error in closing Tx logical channels!");
        return false;
      }
      m_bDirectionBtoADone = false;
      m_bDirectionAtoBDone = false;
      return true;
    }
    case OnHoldPassive:
    case StartedActivatePassive:
      if (HandlingMultipleOLCs) {
        // The peer opened several channels and closes all but the one the control layer chose.
        CONN_TRACE(Tools::TraceInfo, kName, " Received CLC for channel: " << number << ". Removing it from OLC map.");
        // The true marks the number as one given by the peer. OnH245Response erases with false for
        // channels we opened; the two sides number independently, so the same number can exist in
        // both directions.
        m_OLCMap.EraseChan(H323ChannelNumber(number, true));
        // With channels 101, 102 and 103 in the map, the close of 101 leaves two and nothing is
        // sent. The close of 102 leaves one, and the media of the remaining channel 103 goes to
        // the call layer with Connect.
        if (m_OLCMap.Count() == 1) {
          VkTCL::SMediaChannelInfo info;
          if (!m_OLCMap.GetMediaInfo1(info)) {
            CONN_TRACE(Tools::TraceError, kName, " Could not get media info for channel " << number);
          } else {
            if (!call) {
              CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
              return false;
            }
            StampTelephoneEvents(info);
            CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Connect(" << InfoText(info) << ")");
            const int result = call->Connect(&info);
            if (result != 0) {
              CONN_TRACE(Tools::TraceError, kName, " Error at Connect: " << ResultText(result));
              return false;
            }
            // The map and the flag are cleared only after Connect succeeded. When the media info
            // could not be read, both stay as they are.
            m_OLCMap.Clear();
            HandlingMultipleOLCs = false;
          }
        }
      }
      // The next request to open a channel must again wait for a media description and may again
      // cause a MediaInfoReq. With m_bMediaInfoFirst left set, HdlOpenLogicalChannel would not
      // store it in the paused state.
      m_bPreventSendMedInfReq = false;
      m_bMediaInfoFirst = false;
      return channels.HdlClose(clc);
    case WaitCLCRmtHoldPassive: {
      CONN_TRACE(Tools::TraceInfo, kName, " Received CLC for channel: " << number);
      // The stack handles the close first and its result is kept for the end, so the hold steps
      // below run whether or not the stack succeeded.
      const bool closed = channels.HdlClose(clc);
      H4504Handler* h4504 = GetH4504Handler();
      if (h4504 == nullptr) {
        CONN_TRACE(Tools::TraceError, kName, " h.450.4 handler pointer is invalid!");
        return false;
      }
      // The H.450.4 handler is told only now that the peer's channel is being closed. This is the
      // last step of a chain: StartedRmtHoldPassive, then WaitCLCRmtHoldPassive on the capability
      // set ack, then OnRemoteHoldPassive here.
      h4504->HoldCall(false);
      StopHoldTimer();
      m_HoldState = OnRemoteHoldPassive;
      return closed;
    }
    default:
      return channels.HdlClose(clc);
  }
}

// ---- Responses ------------------------------------------------------------------------------------------

bool SH323Connection::OnH245Response(const H323ControlPDU& pdu) {
  // Responses move our own hold or re-route along. From SentEmptyTCSActive the peer's ack leads to
  // WaitCLCActive; its close makes us close our transmitters; the ack of that close opens the new
  // channels and leads to SendNewOLCActive. Unmatched responses end in OnUnknownCtrlPDU, as with
  // requests.
  static const char* const kName = "SH323Connection::OnH245Response";
  H245NegLogicalChannels* channels = GetLogicalChannels();
  H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
  H245NegMasterSlaveDetermination* msd = GetMasterSlaveDetermination();
  switch (InnerTag(pdu)) {
    case H245_ResponseMessage::e_masterSlaveDeterminationAck:
      if (const auto* m = Inner<H245_MasterSlaveDeterminationAck>(pdu); m && msd) return msd->HdlAck(*m);
      break;
    case H245_ResponseMessage::e_masterSlaveDeterminationReject:
      if (const auto* m = Inner<H245_MasterSlaveDeterminationReject>(pdu); m && msd) return msd->HdlReject(*m);
      break;
    case H245_ResponseMessage::e_terminalCapabilitySetAck:
      if (const auto* m = Inner<H245_TerminalCapabilitySetAck>(pdu); m && tcs) {
        CONN_TRACE(Tools::TraceInfo, kName,
                   " H.245 TerminalCapabilitySetAck received (hold state=" << ToString(SH323HoldState(m_HoldState))
                                                                           << ").");
        // The state moves on and the timer starts before the stack gets the ack, so anything the
        // stack does in HandleAck already sees the new hold state.
        if (m_HoldState == SentEmptyTCSActive) {
          StartHoldTimer();
          m_HoldState = WaitCLCActive;
        } else if (m_HoldState == StartedRmtHoldPassive) {
          CONN_TRACE(Tools::TraceInfo3, kName, " Close own Tx logical channel for H.450.4 remote hold passive");
          // If closing fails, no timer is started and the state stays StartedRmtHoldPassive. The
          // ack is passed to the stack in either case.
          if (CloseTxLogicChs()) {
            StartHoldTimer();
            m_HoldState = WaitCLCRmtHoldPassive;
          }
        }
        return tcs->HandleAck(*m);
      }
      break;
    case H245_ResponseMessage::e_terminalCapabilitySetReject:
      if (const auto* m = Inner<H245_TerminalCapabilitySetReject>(pdu); m && tcs) {
        CONN_TRACE(Tools::TraceInfo, kName, " H.245 TerminalCapabilitySetReject received.");
        // Outside our own hold a refused set is an ordinary failure and is passed on with true.
        // For our refused empty set the hold is undone first, and false is passed instead.
        if (m_HoldState != SentEmptyTCSActive) return tcs->HdlReject(*m, true);
        // Our empty set was refused: no hold, and the call goes on.
        StopHoldTimer();
        m_HoldState = NoHold;
        m_bHoldTimedOut = true;
        return tcs->HdlReject(*m, false);
      }
      break;
    case H245_ResponseMessage::e_openLogicalChannelAck:
      if (const auto* m = Inner<H245_OpenLogicalChannelAck>(pdu); m && channels) return channels->HandleOpenAck(*m);
      break;
    case H245_ResponseMessage::e_openLogicalChannelReject:
      if (const auto* m = Inner<H245_OpenLogicalChannelReject>(pdu); m && channels) {
        // Applies only while several channels of ours have been offered at once. The helper
        // returns true both when answers are still outstanding and when the last one was dealt
        // with, so the stack sees the reject in both cases.
        if (m_bSendingMultipleOLCs && m_HoldState == SendNewOLCActive && !HdlRejectOfMultipleOLCs(*m)) return false;
        return channels->HandleReject(*m);
      }
      break;
    case H245_ResponseMessage::e_closeLogicalChannelAck:
      if (const auto* m = Inner<H245_CloseLogicalChannelAck>(pdu); m && channels) {
        CONN_TRACE(Tools::TraceInfo, kName,
                   " H.245 CloseLogicalChannelAck received (hold state=" << ToString(SH323HoldState(m_HoldState))
                                                                         << ").");
        // Both states are accepted because this ack may arrive before the peer has acknowledged
        // the empty capability set, while the state is still SentEmptyTCSActive.
        if (m_HoldState == SentEmptyTCSActive || m_HoldState == WaitCLCActive) {
          // Our channels are closed: open the new one(s) towards the new media.
          if (!channels->HandleCloseAck(*m)) return false;
          // The stack must have finished with the old channel before a new one is opened. After
          // success the state is SendNewOLCActive, so the ack for a second closed channel no
          // longer gets here and does not open channels twice. A failure is only traced and leaves
          // the state unchanged.
          if (OpenNewLogicCh(m_bMultipleOLCsRequested))
            m_HoldState = SendNewOLCActive;
          else
            CONN_TRACE(Tools::TraceError, kName, " Error in opening new logical channel!");
          return true;
        }
        // Counts down the channels of ours that were opened together and are being closed again.
        // With 5 and 6 in the map, the ack for 5 leaves 6; the ack for 6 empties the map and ends
        // the procedure.
        if (m_bSendingMultipleOLCs && m_HoldState == OnHoldActive) {
          const unsigned number = unsigned(m->forwardLogicalChannelNumber.GetValue());
          CONN_TRACE(Tools::TraceInfo, kName, " Received CLCAck for channel: " << number);
          m_OLCMap.EraseChan(H323ChannelNumber(number, false));
          if (m_OLCMap.IsEmpty()) {
            m_bSendingMultipleOLCs = false;
            CONN_TRACE(Tools::TraceInfo, kName,
                       " OLC map is empty -> MediaInfoRequest/multiple OLC procedure is finished.");
          }
        }
        return channels->HandleCloseAck(*m);
      }
      break;
    case H245_ResponseMessage::e_requestChannelCloseAck:
      if (const auto* m = Inner<H245_RequestChannelCloseAck>(pdu); m && channels)
        return channels->HandleRequestCloseAck(*m);
      break;
    case H245_ResponseMessage::e_requestChannelCloseReject:
      if (const auto* m = Inner<H245_RequestChannelCloseReject>(pdu); m && channels)
        return channels->HandleRequestCloseReject(*m);
      break;
    case H245_ResponseMessage::e_requestModeAck:
      if (const auto* m = Inner<H245_RequestModeAck>(pdu); m && GetRequestMode()) return GetRequestMode()->HandleAck(*m);
      break;
    case H245_ResponseMessage::e_requestModeReject:
      if (const auto* m = Inner<H245_RequestModeReject>(pdu); m && GetRequestMode())
        return GetRequestMode()->HandleReject(*m);
      break;
    case H245_ResponseMessage::e_roundTripDelayResponse:
      if (const auto* m = Inner<H245_RoundTripDelayResponse>(pdu); m && GetRoundTripDelay())
        return GetRoundTripDelay()->HdlRespons(*m);
      break;
  }
  return H323Connection::OnUnknownCtrlPDU(pdu);
}

// Takes a refused channel out of the map and, once no answer is outstanding, reports the collected
// media to the call layer. With 1, 2 and 3 offered and 1 and 3 already answered, the reject of 2
// completes the set and MediaInfo is sent. Until then it returns true without sending anything.
bool SH323Connection::HdlRejectOfMultipleOLCs(const H245_OpenLogicalChannelReject& reject) {
  static const char* const kName = "SH323Connection::OnH245Response";
  const unsigned number = unsigned(reject.forwardLogicalChannelNumber.GetValue());
  CONN_TRACE(Tools::TraceInfo, kName, " Received OLCRej for channel: " << number << ". Removing it from OLC map.");
  m_OLCMap.EraseChan(H323ChannelNumber(number, false));
  if (!m_OLCMap.AllAnswered()) return true;
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!call) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL MediaInfo(ResultSuccess, " << m_RemoteMediaInfoList << ", true)");
  // The stamping is done on a local list, since the member is still needed unchanged if MediaInfo
  // fails.
  VkTCL::SMediaChannelInfoList list = m_RemoteMediaInfoList;
  StampTelephoneEvents(list);
  const int result = call->MediaInfo(VkTCL::ResultSuccess, &list, true);
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, kName, " Could not send MediaInfo! Error: " << result);
    return false;
  }
  // Reached only when the call layer took the list. OnHoldActive is also the state in which
  // OnH245Response counts the close acks of the surplus channels, so it must not be set earlier.
  m_RemoteMediaInfoList.Clear();
  m_HoldState = OnHoldActive;
  return true;
}

// ---- Commands and procedure errors ------------------------------------------------------------------

bool SH323Connection::OnH245Command(const H323ControlPDU& pdu) {
  switch (InnerTag(pdu)) {
    case H245_CommandMessage::e_sendTerminalCapabilitySet:
      if (const auto* m = Inner<H245_SendTerminalCapabilitySet>(pdu)) return OnH245_SendTCS(*m);
      break;
    case H245_CommandMessage::e_flowControlCommand:
      if (const auto* m = Inner<H245_FlowControlCommand>(pdu)) return OnH245_FlCtrlCmd(*m);
      break;
    case H245_CommandMessage::e_miscellaneousCommand:
      if (const auto* m = Inner<H245_MiscellaneousCommand>(pdu)) return OnH245_MiscCmd(*m);
      break;
    case H245_CommandMessage::e_endSessionCommand:
      // Returns false whatever HdlEndSession did, even when it left the call standing: endSession
      // is the last message of an H.245 session.
      if (const auto* m = Inner<H245_EndSessionCommand>(pdu)) {
        HdlEndSession(*m);
        return false;
      }
      break;
  }
  return H323Connection::OnUnknownCtrlPDU(pdu);
}

// The stack processes the command first. The call is cleared here only for calls flagged
// IsDelayedDisconnect or IsRelCompWorkaround; without a base call nothing more is done.
void SH323Connection::HdlEndSession(const H245_EndSessionCommand& command) {
  static const char* const kName = "SH323Connection::OnH245Command";
  OnH245_EndSessionCmd(command);
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  // An ordinary peer ends the call with its Release Complete.
  if (!call || (!call->IsDelayedDisconnect && !call->IsRelCompWorkaround)) return;
  if (call->IsDelayedDisconnect) {
    // With delayed disconnect the device may have another call. If the search finds two calls,
    // this one is left alone; with a single one the clearing goes on.
    const auto calls = endpoint.SearchCallsForDevice(call->GetDevice());
    if (calls.size() > 1) {
      CONN_TRACE(Tools::TraceInfo3, kName,
                 " Device has " << calls.size() << " calls -> not clearing the call on endSessionCommand.");
      return;
    }
  }
  // The termination reason follows from how far the call got. An established or paused call was
  // ended by the remote side; one whose answer was still pending was aborted; anything else counts
  // as refused.
  const CallStates state = GetConnectionState();
  ClearCall(state == EstablishedConnection || state == TransmitterSidePaused ? RemoteTermination
            : GetAnswerResponse() == AnswerCallPending                         ? CallAbortTermination
                                                                               : RefusalTermination);
}

// The state is read once, so the trace text and the action chosen below rest on the same value.
// The result is false in both cases.
bool SH323Connection::OnCtrlProtError(int errorSource, const std::string& text) {
  static const char* const kName = "SH323Connection::OnCtrlProtError";
  const CallStates state = GetConnectionState();
  if (state == ShuttingDownConnection)
    CONN_TRACE(Tools::TraceInfo, kName,
               " Error at H.245 control channel (" << ErrorSourceName(errorSource) << "): " << text
                                                   << " while shutting down connection, ignoring it.");
  else
    CONN_TRACE(Tools::TraceError, kName,
               " Error at H.245 control channel (" << ErrorSourceName(errorSource) << "): " << text
                                                   << " -> cleanup connection! (state=" << ToString(state) << ")");
  // A connection that is already shutting down is cleaned up directly with a failure result, as
  // there is no call left to clear in the ordinary way. In any other state the call is cleared
  // through ClearRefusedCall.
  if (state == ShuttingDownConnection)
    CnnctionCleanup(VkTCL::ResultFailure);
  else
    ClearRefusedCall();
  return false;
}

// ---- The peer's empty capability set (it holds the call) -------------------------------------------

bool SH323Connection::OnRcvEmptyCapSet() {
  // Closes our transmitters, withdraws kept requests and marks the connection as paused. This much
  // happens for every empty set. Only when no hold procedure is running does it also start the
  // passive side of a hold and ask the call layer for new media.
  static const char* const kName = "SH323Connection::OnRcvEmptyCapSet";
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.245 empty TerminalCapabilitySet");
  if (H245NegLogicalChannels* channels = GetLogicalChannels()) {
    // Closing does not take a channel out of the table before the peer acknowledges.
    std::vector<std::pair<unsigned, bool>> transmitters;  // number, carries T.38
    for (size_t index = 0; index < channels->GetSize(); ++index) {
      H323Channel* channel = channels->GetChannelAt(index);
      if (channel == nullptr) {
        CONN_TRACE(Tools::TraceWarning, kName, " Channel " << index << " is invalid!");
        continue;
      }
      // Only the channels we send on are collected. The receiving ones were opened by the peer,
      // and it is for the peer to close them.
      if (channel->GetDirection() == H323Channel::IsTransmitter)
        transmitters.emplace_back(channel->GetNumber().GetNumber(), channel->GetCodecType() == H323CodecType::T38);
    }
    const int service = endpoint.GetServiceType();
    for (const auto& [number, t38] : transmitters) {
      // False selects the channel numbered by us. With channel 1 open in both directions, true
      // would find the peer's and the wrong one would be closed.
      H245NegLogicalChannel* negotiator = channels->FindChannel(number, false);
      if (negotiator == nullptr) {
        CONN_TRACE(Tools::TraceError, kName, " Could not find logical channel " << number);
        continue;
      }
      // The flag also takes effect further down: when it is set, no MediaInfoReq is sent to the
      // call layer for this hold.
      if (t38 && (service == SH323Endpoint::ServiceGateway || service == SH323Endpoint::ServiceLinkManager))
        m_bReopenT38Later = true;
      if (!negotiator->Close()) CONN_TRACE(Tools::TraceError, kName, " Closing logical channel " << number << " failed!");
    }
  }
  // Requests still waiting for the other side's media are withdrawn with the peer's channels.
  DropOLCsKeptForOtherSide(kName, 0, true);
  const CallStates old = GetConnectionState();
  // Set before the test of the hold state, so it applies to our own procedures too. In this state
  // HdlOpenLogicalChannel stores the peer's next request until a media description is there.
  SetConnectionState(TransmitterSidePaused);
  CONN_TRACE(Tools::TraceInfo, kName,
             " Changing connection state from '" << ToString(old) << "' to '" << ToString(TransmitterSidePaused) << "'.");
  // The empty set belongs to a procedure of ours that runs already.
  if (m_HoldState != NoHold) return true;
  m_bDirectionAtoBDone = false;
  m_bDirectionBtoADone = false;
  if (!m_bReopenT38Later) {
    auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
    if (!call) {
      CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
      return false;
    }
    // A refusal (traced) leaves the other party where it is; the hold goes on all the same, since
    // failing here would keep the capability exchange from taking the peer's retrieve.
    RequestMediaFromCallLayer(*call, kName, " Error sending MediaInfoReq: ");
  }
  // From here HdlOpenLogicalChannel and HdlCloseLogicalChannel follow the passive side of the
  // hold. The flags below are reset with it so that the later retrieve starts without leftovers
  // from an earlier one.
  m_HoldState = StartedHoldPassive;
  m_bResumedBeforeHeld = false;
  m_bPausedPeer = false;
  m_bOLCFirst = false;
  // A value left over from an earlier hold would tell HdlOpenLogicalChannel that the media is
  // already known, and the peer's retrieve would be answered without waiting for the new
  // description.
  m_bMediaInfoFirst = false;
  // Old entries would upset the countdown in HdlCloseLogicalChannel, which sends Connect when
  // exactly one channel remains.
  m_OLCMap.Clear();
  HandlingMultipleOLCs = false;
  return true;
}

// ---- User input ---------------------------------------------------------------------------------------

bool SH323Connection::MayForwardUserInput(const std::string& value, const char* function, const char* preventText) {
  // The input is traced before the test, so it appears in the log even when forwarding is switched
  // off.
  CONN_TRACE(Tools::TraceInfo, function, " Received H.245 UserInputIndication: \"" << value << "\"");
  if (!m_bPreventUIIForwarding) return true;
  CONN_TRACE(Tools::TraceInfo, function, preventText);
  return false;
}

int SH323Connection::DialUserInput(SH323BaseCall& call, const std::string& digits, const char* function) {
  CONN_TRACE(Tools::TraceInfo, function, " SEND VkTCL Dial(" << digits << ")");
  VkTCL::SAddressParams address(Tools::ToWideString(digits), false);
  return call.Dial(&address);
}

// Text goes out as Dial whatever its length, even a single digit. Only the tone handlers below use
// InfoMessage.
void SH323Connection::OnUserInputStr(const std::string& text) {
  static const char* const kName = "SH323Connection::OnUserInputStr";
  if (!MayForwardUserInput(text, kName, " Prevent forwarding of received UserInputIndication by VkTCL Dial()."))
    return;
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!call) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
    return;
  }
  const int result = DialUserInput(*call, text, kName);
  if (result != 0) CONN_TRACE(Tools::TraceError, kName, " Error at Dial: " << ResultText(result));
}

// Turns the character into a string of length 1, which makes the overload below take its
// InfoMessage branch.
void SH323Connection::OnUserInpTone(char tone, unsigned duration, unsigned logicalChannel, unsigned timestamp) {
  OnUserInpTone(std::string(1, tone), duration, logicalChannel, timestamp);
}

// Exactly one tone is sent as an InfoMessage with its duration, channel and RTP timestamp. Any
// other length, such as "12", goes through Dial, which carries only the digits; the timing values
// are dropped there.
void SH323Connection::OnUserInpTone(const std::string& tones, unsigned duration, unsigned logicalChannel,
                                    unsigned timestamp) {
  static const char* const kName = "SH323Connection::OnUserInpTone";
  if (!MayForwardUserInput(tones, kName,
                           " Prevent forwarding of received UserInputIndication by VkTCL InfoMessage()."))
    return;
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!call) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
    return;
  }
  int result = 0;
  if (tones.size() == 1) {
    const Tools::SIpAddress none(0u);
    auto* message = new VkTCL::SDTMFInfoMessage(call->GetDevice(), L"", none, L"", none);
    Tools::SRef<VkTCL::SDTMFInfoMessage> messageRef(message, VK_HERE);  // ours while the call layer has it
    CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL InfoMessage(" << tones << ")");
    message->SetAction(2);  // a tone
    // The step through unsigned char prevents sign extension where char is signed: 0xE9 becomes
    // 0x00E9 and not a value with all upper bits set.
    message->SetTone(wchar_t(static_cast<unsigned char>(tones[0])));
    message->SetDuration(int32_t(duration));
    message->SetRtpLcn(int32_t(logicalChannel));
    // RTP timestamps use all 32 bits. The cast keeps the bit pattern but not the sign: 0x80000000
    // arrives as -2147483648, so a reader has to convert it back to unsigned before comparing.
    message->SetRtpTimestamp(int32_t(timestamp));
    result = call->InfoMessage(message);
  } else {
    result = DialUserInput(*call, tones, kName);
  }
  if (result != 0) CONN_TRACE(Tools::TraceError, kName, " Error at InfoMessage/Dial: " << ResultText(result));
}

// ---- Mode requests (T.38 fax) ------------------------------------------------------------------------

bool SH323Connection::OnRequestModeChange(const H245_RequestMode& request, H245_RequestModeAck&,
                                          H245_RequestModeReject&, int& selected) {
  // Accepts the first offered mode that contains T.38 fax and returns its index in selected. For
  // the offers audio, audio with T.38, and T.38 alone, the result is 1. Without any T.38 it
  // returns false and selected stays 0. The ack and reject arguments are not touched.
  static const char* const kName = "SH323Connection::OnRequestModeChange";
  selected = 0;
  for (size_t i = 0; i < request.requestedModes.GetSize(); ++i) {
    const auto& description = static_cast<const H245_ModeDescription&>(request.requestedModes[i]);
    bool t38 = false;
    for (size_t j = 0; j < description.GetSize(); ++j) {
      const auto& element = static_cast<const H245_ModeElement&>(description[j]);
      CONN_TRACE(Tools::TraceInfo3, kName,
                 " RequestMode for type: " << (element.type.GetObjectPtr() ? element.type.GetTagName() : ""));
      if (element.type.GetTag() != H245_ModeElementType::e_dataMode) continue;
      const auto* data = dynamic_cast<const H245_DataMode*>(element.type.GetObjectPtr());
      if (data == nullptr) continue;
      CONN_TRACE(Tools::TraceInfo3, kName,
                 " RequestMode for data application: "
                     << (data->application.GetObjectPtr() ? data->application.GetTagName() : ""));
      if (dynamic_cast<const H245_DataMode_application_t38fax*>(data->application.GetObjectPtr()) != nullptr)
        t38 = true;
    }
    // One T.38 element is enough to accept the whole description; its other elements are not
    // checked against what we support.
    if (t38) {
      selected = int(i);
      return true;
    }
  }
  return false;
}

// The close comes before the open, and a failed close ends the procedure with the direction flags
// unchanged and no new channel requested.
void SH323Connection::OnModeChanged(const H245_ModeDescription&) {
  static const char* const kName = "SH323Connection::OnModeChanged";
  // Whatever the mode, our transmitting channel is opened again for the local media.
  if (!CloseTxLogicChs()) {
    CONN_TRACE(Tools::TraceError, kName, " Error in closing Tx logical channels!");
    return;
  }
  // Both directions count as not yet set up again before the new channel is requested. The false
  // passed below asks for a single channel, not for several at once.
  m_bDirectionAtoBDone = false;
  m_bDirectionBtoADone = false;
  if (!OpenNewLogicCh(false)) CONN_TRACE(Tools::TraceError, kName, " Error in opening new logical channel!");
}

// The peer accepted a mode we requested. OnModeChanged does not look at its argument, so an empty
// description is enough to run the same close and reopen of our transmitting channel.
void SH323Connection::OnAcceptModeChange(const H245_RequestModeAck&) {
  const H245_ModeDescription empty(16, AsnUniversal);  // a SEQUENCE OF with no entries
  OnModeChanged(empty);
}
