// The connection's H.245: the separate control channel (started, read, written through its send
// queue), tunnelled H.245 inside the signalling messages, the first dispatch of every received
// message, the start of capability exchange and master/slave determination, the H.245 trace lines,
// and the forwarding of H.245 between the two H.323 legs of a pass-through call.
#include "asn/AsnStream.h"
#include "asn/H245.h"
#include "h323/H245Negotiator.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/Ref.h"

#include <cctype>

namespace {

// The H.245 dump of the stack's H.245 module at level 5: title, value notation, hex dump.
void DumpPdu(const void* owner, const std::string& id, const char* title, const H323ControlPDU& pdu,
             const SPerStream& stream) {
  if (!Tools::TraceTest(Tools::TraceInfo2, H323TraceH245())) return;
  VK_TRACE(Tools::TraceInfo2, H323TraceH245(), owner, 0, "SH323Connection::H245", id << title << pdu);
  Tools::TraceHexDump(Tools::TraceInfo2, H323TraceH245(), __FILE__, __LINE__, stream.data(), int(stream.size()), "",
                      owner, 0, "SH323Connection::H245");
}

}  // namespace

using SH323Text::InnerChoice;
using SH323Text::InnerTag;

bool SH323Connection::HasCallMutex() {
  Tools::SRefMutex** slot = GetRefMutexSlot();
  return slot != nullptr && *slot != nullptr;
}

std::string SH323Connection::H245MessageName(const H323ControlPDU& pdu) {
  const SAsnChoice* inner = InnerChoice(pdu);
  if (inner == nullptr || inner->GetObjectPtr() == nullptr) return std::string();
  std::string name = inner->GetTagName();
  if (!name.empty()) name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
  // A nested choice (user input's alphanumeric or signal form) adds its own alternative.
  if (const auto* nested = dynamic_cast<const SAsnChoice*>(inner->GetObjectPtr());
      nested != nullptr && nested->GetObjectPtr() != nullptr)
    name += "->" + nested->GetTagName();
  return name;
}

void SH323Connection::MakeH245Trace(const H323ControlPDU& pdu, bool sending, bool tunnelled) {
  if (!Tools::TraceTest(Tools::TraceInfo, SH323TraceModule())) return;
  CONN_TRACE(Tools::TraceInfo, "SH323Connection::MakeH245Trace",
             (sending ? " SEND H.245 " : " RECV H.245 ") << H245MessageName(pdu) << (tunnelled ? " (Tunneling)" : ""));
}

bool SH323Connection::StartH245() {
  static const char* const kName = "SH323Connection::StartH245";
  if (GetSeparateControlChannel() != nullptr) {
    CONN_TRACE(Tools::TraceInfo3, kName, " H.245 already open!");
    return true;
  }
  H323TransportTCP* signalling = GetSignallingChannel();
  if (signalling == nullptr || signalling->CreateVkTCLCtrlCh(*this) == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Error creating H.245 control channel.");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName, " H.245 control channel created.");
  return true;
}

bool SH323Connection::WriteControlPDU(H323ControlPDU& pdu) {
  static const char* const kName = "SH323Connection::WriteControlPDU";
  if (h245Tunnelling) {
    // The stack attaches it to the signalling message being built, or sends a Facility of its own,
    // with its "Building PDU for H.245 tunneling" dump.
    MakeH245Trace(pdu, true, true);
    return H323Connection::WriteControlPDU(pdu);
  }
  SPerStream stream;
  pdu.Encode(stream);
  if (!stream.CompleteEncoding()) {
    CONN_TRACE(Tools::TraceError, kName, " Encoding of H.245 message failed.");
    return false;
  }
  MakeH245Trace(pdu, true, false);
  DumpPdu(this, GetSideTag(), " SEND H.245 PDU:\n", pdu, stream);
  const std::vector<unsigned char> octets(stream.begin(), stream.end());
  H323TransportTCP* channel = GetSeparateControlChannel();
  if (channel == nullptr) {
    CONN_TRACE(Tools::TraceInfo, kName, " Sending H.245 message failed (channel not initialised).");
    return false;
  }
  if (!channel->IsOpen()) {
    CONN_TRACE(Tools::TraceInfo, kName, " Sending H.245 message failed (channel not open).");
    return false;
  }
  Tools::SByteArray bytes(int(octets.size()));
  for (size_t i = 0; i < octets.size(); ++i) bytes[int(i)] = octets[i];
  if (!channel->WritePDU(bytes)) {
    CONN_TRACE(Tools::TraceInfo, kName, " Sending H.245 message failed (write failed).");
    return false;
  }
  return true;
}

bool SH323Connection::SendH245Data(const H323ControlPDU& pdu, bool queueIt) {
  static const char* const kName = "SH323Connection::SendH245Data";
  if (!HasCallMutex()) {
    CONN_TRACE(Tools::TraceInfo3, kName, " NOT sending H.245 data because call hub mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (queueIt) {
    // A peer that never opens its channel must not make the queue grow without end.
    if (m_H245SendQueue.size() >= MaxH245SendQueue) {
      CONN_TRACE(Tools::TraceError, kName,
                 " H.245 queue full (" << m_H245SendQueue.size() << " messages) -> clear call!");
      ClearCall(AbnormalTermination);
      return false;
    }
    m_H245SendQueue.push_back(pdu);
  }
  H323TransportTCP* channel = GetSeparateControlChannel();
  if (channel == nullptr || !channel->IsOpen()) {
    CONN_TRACE(Tools::TraceInfo, kName,
               (channel == nullptr ? " Queuing H.245 message (channel not initialised)! "
                                   : " Queuing H.245 message (channel not open)! ")
                   << m_H245SendQueue.size() << " messages in H.245 queue.");
    return true;
  }
  if (m_H245SendQueue.empty())
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, GetCallReference(), kName,
             GetSideTag() << " H.245 channel is open. No messages in H.245 queue.");
  else
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, GetCallReference(), kName,
             GetSideTag() << " H.245 channel is open. Sending " << m_H245SendQueue.size()
                          << " messages which are in H.245 queue.");
  while (!m_H245SendQueue.empty()) {
    H323ControlPDU& head = m_H245SendQueue.front();
    SPerStream stream;
    head.Encode(stream);
    stream.CompleteEncoding();
    MakeH245Trace(head, true, false);
    DumpPdu(this, GetSideTag(), " SEND H.245 PDU:\n", head, stream);
    Tools::SByteArray bytes(int(stream.size()));
    for (size_t i = 0; i < stream.size(); ++i) bytes[int(i)] = stream.data()[i];
    if (!channel->WritePDU(bytes)) {
      CONN_TRACE(Tools::TraceWarning, kName, " Write PDU to H.245 control channel failed!");
      return false;
    }
    m_H245SendQueue.erase(m_H245SendQueue.begin());
  }
  return true;
}

void SH323Connection::HandleCtrlChannel() {
  static const char* const kName = "SH323Connection::HandleCtrlChannel";
  if (!StartControlNeg()) return;
  while (H323TransportTCP* channel = GetSeparateControlChannel()) {
    Tools::SByteArray pdu;
    if (!channel->ReadPDU(pdu)) {
      // The channel closed by our own tear-down is no fault of the peer's.
      if (channel->IsOpen() && GetConnectionState() != ShuttingDownConnection) {
        CONN_TRACE(Tools::TraceInfo, kName, " Read error: " << channel->GetErrorText(Tools::ChannelSlotRead));
        ClearCall(AbnormalTermination);
      }
      break;
    }
    SPerStream stream(pdu.GetPointer(), size_t(pdu.GetSize()));
    if (!HandleCtrlData(stream)) break;
  }
  CONN_TRACE(Tools::TraceInfo, kName, " Control channel closed.");
}

bool SH323Connection::HandleCtrlData(SPerStream& stream) {
  static const char* const kName = "SH323Connection::HandleCtrlData";
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!call || !HasCallMutex()) {
    CONN_TRACE(Tools::TraceInfo3, kName, " NOT handling H.245 control data because base call or mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  while (!stream.IsAtEnd()) {
    H323ControlPDU pdu;
    if (Tools::TraceTest(Tools::TraceInfo, H323TraceH245()))
      Tools::TraceHexDump(Tools::TraceInfo, H323TraceH245(), __FILE__, __LINE__, stream.data() + stream.GetPosition(),
                          int(stream.size() - stream.GetPosition()), "H.245 message:", this, GetCallReference(), kName);
    try {
      if (!pdu.Decode(stream)) {
        VK_TRACE(Tools::TraceError, H323TraceH245(), this, GetCallReference(), kName, GetSideTag() << " Invalid PDU decode.");
        return true;
      }
    } catch (const std::exception&) {
      VK_TRACE(Tools::TraceFatal, H323TraceH245(), this, GetCallReference(), kName,
               GetSideTag() << " ### Exception in ASN decode of H.245 message thrown! ###");
      return false;
    }
    if (Tools::TraceTest(Tools::TraceInfo2, H323TraceH245()))
      VK_TRACE(Tools::TraceInfo2, H323TraceH245(), this, 0, kName, GetSideTag() << " RECV H.245 PDU:\n" << pdu);
    if (!HandleControlPDU(pdu)) return false;

    if (call->PassThroughMode) {
      if (!ForwardH245(pdu)) return false;
    } else {
      const H245Progress progress = GetH245Progress();
      CONN_TRACE(Tools::TraceInfo, kName,
                 " connectionState: " << ToString(GetConnectionState()) << ", hold state: "
                                      << ToString(SH323HoldState(m_HoldState)) << ", " << progress);
      const CallStates state = GetConnectionState();
      if (progress.determined && progress.tcsSent && progress.tcsReceived) {
        const bool ready = state == HasExecutedSignalConnect || (state == AwaitingSignalConnect && m_bEarlyH245) ||
                           (state == NoConnectionActive && m_bEarlyH245 && (m_bMediaInfoFirst || IsDoingT38StreamSwitch));
        if (ready && GetFastStartChannels().empty()) {
          CONN_TRACE(Tools::TraceInfo, kName, " Starting logical channels ...");
          if (!OnCtrlChannelOpen()) return false;
          SetConnectionState(EstablishedConnection);
        }
      } else if (state == TransmitterSidePaused && progress.tcsReceived && GetRemoteCapabilities().GetSize() > 0) {
        SetConnectionState(EstablishedConnection);
        CONN_TRACE(Tools::TraceInfo, kName,
                   " Changing connection state from '" << ToString(TransmitterSidePaused) << "' to '"
                                                       << ToString(EstablishedConnection) << "'.");
        SetFastStartState(FastStartDisabled);
        const int service = endpoint.GetServiceType();
        if ((service == SH323Endpoint::ServiceGateway || service == SH323Endpoint::ServiceLinkManager) &&
            m_bReopenT38Later)
          SelectDefLogChan(3);
        else
          RstrtSlctLogChan();
      }
    }
    stream.ByteAlign(false);
  }
  return true;
}

bool SH323Connection::ForwardH245(const H323ControlPDU& received) {
  static const char* const kName = "SH323Connection::HandleCtrlData";
  H323ControlPDU replaced;
  const H323ControlPDU* message = &received;
  if (received.GetTag() == H245_MultimediaSystemControlMessage::e_request &&
      InnerTag(received) == H245_RequestMessage::e_terminalCapabilitySet) {
    CONN_TRACE(Tools::TraceInfo3, kName,
               " Replacing received TCS! Local capabilities (in preference order):" << GetLocalCapabilities());
    const auto& tcs = static_cast<const H245_TerminalCapabilitySet&>(InnerChoice(received)->GetObject());
    replaced.BuildTerminalCapabilitySet(*this, unsigned(tcs.sequenceNumber.GetValue()));
    message = &replaced;
  }
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  auto peer = Tools::SRef<SH323BaseCall>::Adopt(call ? call->GetPeerBaseCall() : nullptr, VK_HERE);
  if (!peer) {
    CONN_TRACE(Tools::TraceWarning, kName, " No pointer to peer base call!");
    return false;
  }
  Tools::SRefMutex** peerSlot = peer->GetRefMutexSlot();
  if (peerSlot == nullptr || *peerSlot == nullptr) {
    CONN_TRACE(Tools::TraceWarning, kName, " Invalid peer base call mutex");
    return false;
  }
  Tools::SRefMutexLock peerLock(*peer, __FILE__, __LINE__);
  auto peerConnection = Tools::SRef<SH323Connection>::Adopt(peer->GetConnection(), VK_HERE);
  if (!peerConnection) {
    CONN_TRACE(Tools::TraceWarning, kName, " No pointer to H323Connection of peer base call!");
    return false;
  }
  if (m_bSkipNextForward) {
    m_bSkipNextForward = false;
    return true;
  }
  // A message the peer leg cannot send yet stays in its queue; the reader goes on.
  peerConnection->SendH245Data(*message, true);
  return true;
}

bool SH323Connection::HandleControlPDU(const H323ControlPDU& pdu) {
  static const char* const kName = "SH323Connection::HandleControlPDU";
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!call) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is zero!");
    return false;
  }
  MakeH245Trace(pdu, false, h245Tunnelling);
  if (!call->PassThroughMode) {
    switch (pdu.GetTag()) {
    case H245_MultimediaSystemControlMessage::e_request: return OnH245Request(pdu);
    case H245_MultimediaSystemControlMessage::e_response: return OnH245Response(pdu);
    case H245_MultimediaSystemControlMessage::e_command: return OnH245Command(pdu);
    case H245_MultimediaSystemControlMessage::e_indication: return H323Connection::OnH245Indication(pdu);
    default: return OnUnknownCtrlPDU(pdu);
    }
  }
  const unsigned inner = InnerTag(pdu);
  if (pdu.GetTag() == H245_MultimediaSystemControlMessage::e_request &&
      inner == H245_RequestMessage::e_openLogicalChannel) {
    if (!KeepOLCPdu(pdu, kName)) {
      m_bSkipNextForward = true;  // refused: the peer leg does not see it either
      return true;
    }
    return HandleOLC(static_cast<const H245_OpenLogicalChannel&>(InnerChoice(pdu)->GetObject()));
  }
  if (pdu.GetTag() == H245_MultimediaSystemControlMessage::e_response &&
      inner == H245_ResponseMessage::e_openLogicalChannelAck)
    return HandleOLCAck(static_cast<const H245_OpenLogicalChannelAck&>(InnerChoice(pdu)->GetObject()));
  if (pdu.GetTag() == H245_MultimediaSystemControlMessage::e_indication &&
      inner == H245_IndicationMessage::e_userInput && m_bPreventUIIForwarding) {
    CONN_TRACE(Tools::TraceInfo, kName, " Prevent forwarding of received UserInputIndication.");
    m_bSkipNextForward = true;
  }
  return true;
}

bool SH323Connection::StartControlNeg() {
  static const char* const kName = "SH323Connection::StartControlNeg";
  CONN_TRACE(Tools::TraceInfo, kName,
             " Started H.245 control channel. (connectionState: " << ToString(GetConnectionState())
                                                                 << ", fastStartState: " << ToString(GetFastStartState())
                                                                 << ", h245Tunneling: " << bool(h245Tunnelling)
                                                                 << ", earlyH245: " << m_bEarlyH245 << ")");
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!call) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is zero!");
    return false;
  }
  H323TransportTCP* channel = GetSeparateControlChannel();
  if (m_bEarlyH245 && channel != nullptr && channel->IsOpen()) {
    CONN_TRACE(Tools::TraceInfo, kName, " Early H.245 is running and control channel is open.");
    SetH245Tunnelling(false);
  }
  if (call->PassThroughMode) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " Pass through mode: Not starting capability exchange and master slave determination procedures. "
               "Checking queue.");
    SendH245Data(H323ControlPDU(), false);
    return true;
  }
  H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
  H245NegMasterSlaveDetermination* msd = GetMasterSlaveDetermination();
  const bool tcsDone = tcs != nullptr && tcs->HasSentCapabilities();
  const bool msdDone = msd != nullptr && msd->IsDetermined();
  CONN_TRACE(Tools::TraceInfo, kName,
             " No pass through mode: Starting capability exchange: " << (tcsDone ? "no" : "yes")
                                                                    << ", master slave determination: "
                                                                    << (msdDone ? "no" : "yes"));
  if (IsDoingT38StreamSwitch) {
    VkTCL::SMediaChannelInfoList list = m_LocalMediaInfoList;
    VkTCL::SMediaChannelInfo found;
    if (!list.FindCodec(VkTCL::CodecType::T38, found))
      list.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::T38, 0));
    if (!list.FindCodec(VkTCL::CodecType::G711u, found))
      list.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::G711u, 0));
    MapCap(list);
  }
  if (!tcsDone && (tcs == nullptr || !tcs->Start())) {
    CONN_TRACE(Tools::TraceError, kName, " Start of Capability Exchange failed");
    return false;
  }
  if (!msdDone && (msd == nullptr || !msd->Start())) {
    CONN_TRACE(Tools::TraceError, kName, " Start of Master/Slave determination failed");
    return false;
  }
  return true;
}
