// The connection's capability and media mapping: the control layer's media lists as the capability
// set we announce, opened logical channels as the control layer's media descriptions, T.38 parameters
// both ways, and the codec numbers of the two sides.
#include "asn/H245.h"
#include "asn/PerStream.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Capabilities.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H323PDU.h"
#include "h323/H323T38.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/Ref.h"

#include <algorithm>
#include <exception>
#include <sstream>

using SH323Text::ChannelText;
using SH323Text::CodecText;
using SH323Text::H323CodecName;

// Only mode 1 turns conversion on. The control layer then deals in G.729 while the H.323 side
// deals in G.723: MapCap translates on the way out, and MapLogicalChannel, MapCodecType and
// MapAudioCapability translate back. A change to one direction needs the same change in the other.
bool SH323Connection::IsConversionOn() const { return endpoint.GetCodecConversionMode() == 1; }

// Prints addresses, not contents, so a null shows at once which codec StoreLocalCapabilities did
// not find.
std::string SH323Connection::LocalCapabilityText() const {
  std::ostringstream out;
  out << "() Local capability pointer: G711a=" << static_cast<const void*>(m_pG711aCap)
      << ", G711u=" << static_cast<const void*>(m_pG711uCap) << ", G723=" << static_cast<const void*>(m_pG723Cap)
      << ", G729=" << static_cast<const void*>(m_pG729Cap) << ", G729A=" << static_cast<const void*>(m_pG729ACap)
      << ", GSM=" << static_cast<const void*>(m_pGSMCap) << ", T38=" << static_cast<const void*>(m_pT38Cap)
      << ", UI=" << static_cast<const void*>(m_pUICap);
  return out.str();
}

// Must run while the local table still holds the full set, before the first MapCap. EmptyLocalSet
// takes the entries out of the table, and from then on these eight pointers are the way back to
// capabilities that the last list did not name. A lookup that finds nothing leaves a null, which
// MapCap reports when a list asks for that codec.
void SH323Connection::StoreLocalCapabilities() {
  const H323Capabilities& local = GetLocalCapabilities();
  m_pG711aCap = local.FindCapability6(H323Capability::Audio, 1);
  m_pG711uCap = local.FindCapability6(H323Capability::Audio, 3);
  m_pG723Cap = local.FindCapability6(H323Capability::Audio, 8);
  m_pG729Cap = local.FindCapability6(H323Capability::Audio, 10);
  m_pG729ACap = local.FindCapability6(H323Capability::Audio, 11);
  m_pGSMCap = local.FindCapability6(H323Capability::Audio, 17);
  m_pT38Cap = local.FindCapability6(H323Capability::Data, 12);
  m_pUICap = local.FindCapability6(H323Capability::UserInput, -1);
  CONN_TRACE(Tools::TraceInfo3, "SH323Conn::StoreLocalCapabilities", LocalCapabilityText());
}

// Clears the table but keeps the eight stored capabilities alive, since MapCap puts the same
// objects back in. The table is copied first because the entries can no longer be reached through
// it once it is emptied.
void SH323Connection::EmptyLocalSet() {
  H323Capabilities& local = GetLocalCapabilities();
  const std::vector<H323Capability*> entries = local.GetTable();
  local.RemoveAllWithoutDel();
  // The eight are ours; any other entry the copied table held would be lost otherwise.
  const H323Capability* const kept[] = {m_pG711aCap, m_pG711uCap, m_pG723Cap, m_pG729Cap,
                                        m_pG729ACap, m_pGSMCap,   m_pT38Cap,  m_pUICap};
  // Entries are compared by address. If the table held G.711 A-law, user input and the telephone
  // events that an earlier MapCap created, only the events object is deleted here. Pointers to
  // such an entry must not be kept across this call.
  for (H323Capability* entry : entries)
    if (std::find(std::begin(kept), std::end(kept), entry) == std::end(kept)) delete entry;
}

// Rebuilds the local capability set from the control layer's list, keeping the list's order as the
// order of preference. One codec that cannot be mapped fails the whole list. When the telephone
// events differ from those last announced, the peer gets a changed set as well.
bool SH323Connection::MapCap(const VkTCL::SMediaChannelInfoList& list) {
  static const char* const kName = "SH323Conn::MapCap MedI->Conn";
  CONN_TRACE(Tools::TraceInfo3, kName, " Trying to map media info list \"" << list << "\" to H.323 capabilities...");
  // This check and the one for the exchange procedure come before EmptyLocalSet, so a call refused
  // here leaves the present set as it was.
  if (list.Empty()) {
    CONN_TRACE(Tools::TraceError, kName, " Media channel info list is empty!");
    return false;
  }
  const bool conversion = IsConversionOn();
  if (conversion) CONN_TRACE(Tools::TraceInfo3, kName, " Using internal conversion G.729 <-> G.723");
  if (GetCapabilityExchange() == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Invalid capabilityExchangeProcedure pointer!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo3, kName, LocalCapabilityText());
  EmptyLocalSet();
  H323Capabilities& local = GetLocalCapabilities();

  for (const VkTCL::SMediaChannelInfo& channel : list.GetChannels()) {
    int codec = channel.codec;
    // With conversion on, a G.729 entry is announced as G.723 and takes the G7231 case below, so
    // its packetTime is not used.
    if (conversion && codec == VkTCL::CodecType::G729) codec = VkTCL::CodecType::G7231;
    H323Capability* capability = nullptr;
    const char* missing = nullptr;
    switch (codec) {
      case VkTCL::CodecType::G711a:
      case VkTCL::CodecType::G711u: {
        const bool aLaw = codec == VkTCL::CodecType::G711a;
        capability = aLaw ? m_pG711aCap : m_pG711uCap;
        missing = aLaw ? " Could not map G.711 ALaw capability!" : " Could not map G.711 uLaw capability!";
        // If the peer's fast start opened a receive channel for this codec, our sending takes over
        // its frame size. A size of 0 means nothing usable was found, and 20 ms is left alone.
        unsigned fastStartSize = 0;
        if (capability != nullptr && GetFastStartFramesize(codec, fastStartSize) && fastStartSize != 0 &&
            fastStartSize != 20) {
          CONN_TRACE(Tools::TraceInfo3, kName,
                     "() Set framesize to " << fastStartSize << " ms instead of " << channel.packetTime
                                            << (aLaw ? " ms to be symmetric!" : " ms to have symmetric fast start!"));
          // There are 8 samples per millisecond at 8 kHz: a fast start size of 30 ms gives 240.
          // MapLogicalChannel divides by 8 to get back to milliseconds.
          capability->SetTxFrames(fastStartSize * 8);
        }
        break;
      }
      case VkTCL::CodecType::G7231:
        capability = m_pG723Cap;
        missing = " Could not map G.723 capability!";
        break;
      case VkTCL::CodecType::G729:
        // Plain G.729 is preferred and Annex A stands in when it is missing. The packet time is
        // converted to samples, so 20 ms becomes 160.
        capability = m_pG729Cap != nullptr ? m_pG729Cap : m_pG729ACap;
        missing = " Could not map G.729 capability!";
        if (capability != nullptr) capability->SetFrames(channel.packetTime * 8);
        break;
      case VkTCL::CodecType::GSMFullRate:
        capability = m_pGSMCap;
        missing = " Could not map GSM Full Rate capability!";
        break;
      case VkTCL::CodecType::T38: {
        capability = m_pT38Cap;
        missing = " Could not map T.38 capability!";
        // A missing T.38 capability makes the cast give null, which skips the parameters and ends
        // in the common null check after the switch.
        auto* t38 = dynamic_cast<H323_T38Capability*>(capability);
        if (t38 != nullptr && endpoint.UseT38ParameterMapping()) {
          const VkTCL::SMediaInfoT38 parameters = channel.t38;
          // The capability's transport mode has to agree with the one in the media info. A
          // mismatch or an unknown parameter value rejects the list.
          if (!MapT38Params(parameters, *t38)) {
            CONN_TRACE(Tools::TraceError, kName, " Could not map T.38 parameters to capability!");
            return false;
          }
          CONN_TRACE(Tools::TraceInfo, kName, " T.38 caps: " << t38->GetParameters());
        }
        break;
      }
      // Undefined lands here too, so a channel without a codec makes the mapping fail instead of
      // being passed over.
      default:
        CONN_TRACE(Tools::TraceError, kName, " Could not map unknown capability: " << CodecText(codec));
        return false;
    }
    // One check serves all the cases: each has set its own text in missing before it gets here.
    if (capability == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, missing);
      return false;
    }
    // Voice codecs and fax go into group 0, user input into group 1 and telephone events into
    // group 2. In H.245 the entries of one group are alternatives, while different groups can be
    // used at the same time, so keys remain possible next to whichever codec is chosen.
    local.SetCapability(0, 0, capability);
  }

  // Missing user input is only traced: the call can go on without it, unlike a missing media
  // codec.
  if (m_pUICap != nullptr)
    local.SetCapability(0, 1, m_pUICap);
  else
    CONN_TRACE(Tools::TraceError, kName, " Could not map UserInput capability!");
  // The other side's telephone events, on the payload type it offered them: the peer may send it
  // keys as events.
  for (const VkTCL::SMediaChannelInfo& channel : list.GetChannels()) {
    // 96 to 127 is the dynamic RTP payload range, so -1 for "no events" is filtered out here as
    // well. The first voice channel with a valid type decides; later ones are not looked at.
    if (channel.codec == VkTCL::CodecType::T38 || channel.eventPayloadType < 96 || channel.eventPayloadType > 127)
      continue;
    // This object is not one of the eight stored capabilities, so the next EmptyLocalSet deletes
    // it while it is still in the table.
    local.SetCapability(0, 2, new H323_TelephonyEventCapability(unsigned(channel.eventPayloadType)));
    break;
  }
  // The level is tested first so that the set is not formatted when nobody will see the text.
  if (Tools::TraceTest(Tools::TraceInfo3, SH323TraceModule())) {
    std::ostringstream set;
    set.precision(2);
    set << local;
    CONN_TRACE(Tools::TraceInfo3, kName, " Configured capabilities (in preference order):" << set.str());
  }
  // The other side's telephone events became known (or went) after our set: the peer is told.
  const auto* events =
      dynamic_cast<const H323_TelephonyEventCapability*>(local.FindCapability6(H323Capability::TelephonyEvent, -1));
  // -1 stands for "no telephone events", the same value OnSendCapabilitySet records, so the two
  // can be compared directly.
  const int announce = events != nullptr ? int(events->GetPayloadType()) : -1;
  H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
  // -2 is a value OnSendCapabilitySet never records, so it marks that no set was noted as sent;
  // the first set will carry the events anyway. Example: a set went out with -1 and the new list
  // brings type 101, so the change is sent. If 101 was already announced, nothing is sent. No
  // change goes out during a hold or while the exchange is idle.
  if (m_AnnouncedEventPayloadType != -2 && announce != m_AnnouncedEventPayloadType && m_HoldState == NoHold &&
      tcs != nullptr && tcs->GetState() != H245NegTerminalCapabilitySet::Idle) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " Telephone events of the other side changed (" << m_AnnouncedEventPayloadType << " -> " << announce
                                                               << ") -> SEND H.245 changed TerminalCapabilitySet");
    tcs->SendChanged();
  }
  return true;
}

// Gives the payload type on which the peer takes keys as events, or -1. The remote capability set
// comes first. If it has no events entry but the peer's capabilities have been received, that
// absence is the answer. Only before that does the value found by PeekTunnelledEvents count.
int SH323Connection::PeerTelephoneEventType() const {
  const auto* events = dynamic_cast<const H323_TelephonyEventCapability*>(
      GetRemoteCapabilities().FindCapability6(H323Capability::TelephonyEvent, -1));
  // Event 0 is the digit 0 in RFC 4733. A peer that lists events without it is treated as taking
  // no keys this way.
  if (events != nullptr) return events->HasEvent(0) ? int(events->GetPayloadType()) : -1;
  return GetCapabilityExchange() != nullptr && GetCapabilityExchange()->HasReceivedCapabilities()
             ? -1
             : m_TunnelledEventPayloadType;
}

// Reads the H.245 messages carried inside a call signalling message just to learn the peer's
// telephone events early. It changes nothing but m_TunnelledEventPayloadType, which
// PeerTelephoneEventType uses until the real capability exchange has been received.
void SH323Connection::PeekTunnelledEvents(const H323SignalPDU& signal) {
  if (!signal.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h245Control)) return;
  const auto& control = signal.h323_uu_pdu.h245Control;
  for (size_t i = 0; i < control.GetSize(); ++i) {
    SPerStream stream(static_cast<const SAsnOctetString&>(control[i]).GetValue());
    // One octet string may hold several messages one after the other, so decoding goes on until
    // the string is used up.
    while (!stream.IsAtEnd()) {
      H323ControlPDU pdu;
      try {
        // After a failed decode the start of the next message is unknown, so the rest of this
        // string is dropped. The outer loop still reads the following strings.
        if (!pdu.Decode(stream)) break;
      } catch (const std::exception&) {
        break;  // the stack's own reading of the message reports it
      }
      // Each encoded message is padded to a whole octet. Without this step the next decode would
      // start in the padding bits.
      stream.ByteAlign(false);
      const auto* request = dynamic_cast<const SAsnChoice*>(pdu.GetObjectPtr());
      if (pdu.GetTag() != H245_MultimediaSystemControlMessage::e_request || request == nullptr ||
          request->GetTag() != H245_RequestMessage::e_terminalCapabilitySet)
        continue;
      const auto* tcs = dynamic_cast<const H245_TerminalCapabilitySet*>(request->GetObjectPtr());
      // A set without a capability table says nothing about events, so the value found earlier
      // stays.
      if (tcs == nullptr || !tcs->HasOptionalField(H245_TerminalCapabilitySet::e_capabilityTable)) continue;
      // A table that is present replaces earlier knowledge: if no entry below matches, the result
      // is -1 and not the type from an older set.
      m_TunnelledEventPayloadType = -1;
      for (size_t e = 0; e < tcs->capabilityTable.GetSize(); ++e) {
        const auto* entry = dynamic_cast<const H245_CapabilityTableEntry*>(&tcs->capabilityTable[e]);
        H323_TelephonyEventCapability events;
        // OnReceivedPDU also serves as the filter here: the entry counts only if a fresh events
        // capability accepts it. The first one that includes event 0 wins.
        if (entry != nullptr && entry->HasOptionalField(H245_CapabilityTableEntry::e_capability) && events.OnReceivedPDU(entry->capability) &&
            events.HasEvent(0)) {
          m_TunnelledEventPayloadType = int(events.GetPayloadType());
          break;
        }
      }
    }
  }
}

// Notes which events payload type the local set holds as a capability set goes out. MapCap
// compares against this to decide whether the peer has to be told of a change.
void SH323Connection::OnSendCapabilitySet(H245_TerminalCapabilitySet& pdu) {
  H323Connection::OnSendCapabilitySet(pdu);
  const auto* events = dynamic_cast<const H323_TelephonyEventCapability*>(
      GetLocalCapabilities().FindCapability6(H323Capability::TelephonyEvent, -1));
  m_AnnouncedEventPayloadType = events != nullptr ? int(events->GetPayloadType()) : -1;
}

// Writes the peer's events payload type into media info bound for the control layer and remembers
// it, so that OnReceivedCapSet can tell whether a later set changes anything. Fax and undefined
// channels carry no keys: they are left as they are and do not touch the remembered value.
void SH323Connection::StampTelephoneEvents(VkTCL::SMediaChannelInfo& channel) {
  if (channel.codec == VkTCL::CodecType::T38 || channel.codec == VkTCL::CodecType::Undefined) return;
  channel.eventPayloadType = PeerTelephoneEventType();
  m_SentEventPayloadType = channel.eventPayloadType;
}

void SH323Connection::StampTelephoneEvents(VkTCL::SMediaChannelInfoList& list) {
  for (size_t i = 0; i < list.Size(); ++i) StampTelephoneEvents(list[i]);
}

// After the base class has accepted the set, this settles what the peer's telephone events mean
// for media info already sent or still held back. Once past the base class the result is true on
// every path, so a problem with events never rejects the peer's set.
bool SH323Connection::OnReceivedCapSet(const H323Capabilities& remoteCaps, const H245_MultiplexCapability* multiplex,
                                       H323ControlPDU& reject) {
  static const char* const kName = "SH323Conn::OnReceivedCapSet";
  if (!H323Connection::OnReceivedCapSet(remoteCaps, multiplex, reject)) return false;
  const int events = PeerTelephoneEventType();
  if (events >= 0)
    CONN_TRACE(Tools::TraceInfo, kName,
               " Peer takes RFC 4733 telephone events on payload type " << events << " (sent up: " << m_SentEventPayloadType << ")");
  if (m_bConnectWaitsForEvents) {
    // Stop tells whether a pending run was really cancelled. Only then is its reference dropped
    // here; otherwise the count is left alone. The connect is sent in both cases.
    if (m_EventsTimer.Stop(false)) DecRef(__FILE__, __LINE__);  // the stopped run's reference
    SendConnectWithEvents(kName);
    return true;
  }
  // -2 means no media info has been stamped yet, so there is nothing to correct. Example: -1 was
  // sent up and the peer now offers 101, so the work goes on; with 101 already sent it ends here.
  // During a hold the media is left alone.
  if (m_SentEventPayloadType == -2 || m_SentEventPayloadType == events || m_HoldState != NoHold) return true;
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!ref) return true;
  if (!ref->IsIncoming) {
    // The called phone's media went up with its connect; the caller's answer is given.
    CONN_TRACE(Tools::TraceInfo, kName,
               " Telephone events of the peer came after its answer (" << m_SentEventPayloadType << " -> " << events
                                                                      << "): the caller keeps the answer it has");
    return true;
  }
  // The caller's media as it went up: from its open channels when it came with fast start.
  VkTCL::SMediaChannelInfo media = m_MediaChannelInfoA;
  // Without a stored address or codec, the media is taken from our own sending channel of session
  // 1, the audio session in H.245. The codec is tested again after the mapping because
  // MapLogicalChannel returns true for an unknown audio codec too.
  if (!media.HasAddress() || media.codec == VkTCL::CodecType::Undefined) {
    H323Channel* ours = FindChannelBySession(1, false);
    if (ours == nullptr || !MapLogicalChannel(*ours, media) || media.codec == VkTCL::CodecType::Undefined) return true;
  }
  CONN_TRACE(Tools::TraceInfo, kName,
             " Telephone events of the peer changed after its media went up (" << m_SentEventPayloadType << " -> "
                                                                             << events << ") -> media info again");
  SendMediaInfoUp(kName, media, " Could not send MediaInfo! Error: ");
  return true;
}

// Wraps the single channel in a list of one and maps it. The list is stored before the mapping, so
// it remains in m_LocalMediaInfoList even when false is returned.
bool SH323Connection::SetNewLocalMedChInfo(const VkTCL::SMediaChannelInfo& channel) {
  VkTCL::SMediaChannelInfoList list;
  list.Add(channel);
  m_LocalMediaInfoList = list;
  if (MapCap(list)) return true;
  CONN_TRACE(Tools::TraceError, "SH323Conn::SetNewLocalMedChInfo",
             " Cannot map media info list " << list << " to H.323 capabilities!");
  return false;
}

// Describes an open channel in the control layer's terms. True does not mean that a codec was
// found: an unknown audio or data subtype still fills in the addresses and leaves the codec
// Undefined, so callers check both. On false the codec, packet time and addresses in info keep
// their earlier values.
bool SH323Connection::MapLogicalChannel(const H323Channel& channel, VkTCL::SMediaChannelInfo& info) {
  static const char* const kName = "SH323Conn::MapLogicalChannel";
  const H323Capability& capability = channel.GetCapability();
  const bool conversion = IsConversionOn();
  if (conversion) CONN_TRACE(Tools::TraceInfo3, kName, " Using internal conversion G.729 <-> G.723");
  int codec = VkTCL::CodecType::Undefined;
  unsigned frameSize = 0;
  const unsigned subType = capability.GetSubType();
  // Samples to milliseconds at 8 kHz: 160 gives 20. An unset count of 0 stays 0 and is replaced
  // below only where conversion is on.
  const unsigned received = capability.GetRxFrames() / 8;
  switch (capability.GetMainType()) {
    case H323Capability::Audio:
      switch (subType) {
        case H245_AudioCapability::e_g711Alaw64k:
        case H245_AudioCapability::e_g711Ulaw64k:
          codec = subType == H245_AudioCapability::e_g711Alaw64k ? VkTCL::CodecType::G711a : VkTCL::CodecType::G711u;
          frameSize = received;
          // G.711 is reported with at most 20 ms: 30 becomes 20, while 10 stays 10.
          if (frameSize > 20) {
            CONN_TRACE(Tools::TraceInfo3, kName, " Mapping framesize (in ms) to " << 20 << " instead of " << frameSize);
            frameSize = 20;
          }
          break;
        case H245_AudioCapability::e_g7231:
          codec = conversion ? VkTCL::CodecType::G729 : VkTCL::CodecType::G7231;
          // A G.723 frame lasts 30 ms, so that is fixed without conversion. With conversion the
          // channel is reported as G.729 using its own size, or 20 ms if none is set.
          frameSize = conversion ? (received == 0 ? 20 : received) : 30;
          break;
        case H245_AudioCapability::e_g729:
        case H245_AudioCapability::e_g729AnnexA:
          codec = VkTCL::CodecType::G729;
          frameSize = conversion && received == 0 ? 20 : received;
          break;
        case H245_AudioCapability::e_gsmFullRate:
          codec = VkTCL::CodecType::GSMFullRate;
          frameSize = capability.GetFrameSize();
          break;
        default:
          CONN_TRACE(Tools::TraceWarning, kName, " Cannot map unknown audio capability (" << subType << ")!");
          break;
      }
      break;
    case H323Capability::Data:
      if (subType == H245_DataApplicationCapability_application::e_t38fax) {
        codec = VkTCL::CodecType::T38;
        const auto* t38 = dynamic_cast<const H323_T38Capability*>(&capability);
        if (t38 != nullptr && endpoint.UseT38ParameterMapping()) {
          if (!MapT38Params(*t38, info.t38)) {
            CONN_TRACE(Tools::TraceError, kName, " Could not map T.38 parameters to media info!");
            return false;
          }
          CONN_TRACE(Tools::TraceInfo, kName, " T.38 caps: " << info.t38);
        }
      } else {
        CONN_TRACE(Tools::TraceWarning, kName, " Cannot map unknown data capability (" << subType << ")!");
      }
      break;
    default:
      CONN_TRACE(Tools::TraceWarning, kName, " Cannot map capability because it is not audio or data!");
      return false;
  }
  // For fax the packet time stays 0, as only the audio cases set a frame size.
  info.codec = static_cast<VkTCL::CodecType>(codec);
  info.packetTime = frameSize;
  info.address = channel.GetMediaAddress();
  info.rtcpPort = channel.GetMediaControlAddress().GetPort();
  CONN_TRACE(Tools::TraceInfo3, kName, " Mapped media channel info: " << info);
  return true;
}

// Appends the caller's media for each usable channel. A channel that cannot be mapped is traced
// and skipped, and the result is true regardless, so what was found shows only in the list.
bool SH323Connection::MapLogicalChannelList(const std::vector<H323Channel*>& channels,
                                            VkTCL::SMediaChannelInfoList& list) {
  static const char* const kName = "SH323Conn::MapLogicalChannelList";
  for (size_t i = 0; i < channels.size(); ++i) {
    const H323Channel* channel = channels[i];
    if (channel == nullptr) continue;
    CONN_TRACE(Tools::TraceInfo3, kName, " channel " << i << ": " << ChannelText(*channel));
    if (!HadAnsweredCall()) {
      CONN_TRACE(Tools::TraceError, kName, " Mapping for outgoing calls not implemented!");
      continue;
    }
    const H323Channel::Directions direction = channel->GetDirection();
    const char* found = nullptr;
    const char* failed = nullptr;
    // A is the caller and we answer as B: the channel we send on leads to A, so its description is
    // A's media.
    if (direction == H323Channel::IsTransmitter) {
      found = " Media info of A (direction B->A) found: ";
      failed = " Cannot map media info of A (direction B->A):\n";
    } else if (direction == H323Channel::IsReceiver) {
      // A one-way receive channel is passed over. A two-way one counts because it carries media
      // towards A as well.
      if (!channel->GetCapability().IsBidirectional()) {
        CONN_TRACE(Tools::TraceInfo3, kName,
                   " Not mapping media info for Rx channel (direction A->B): " << ChannelText(*channel));
        continue;
      }
      found = " Media info of A (direction A->B) found: ";
      failed = " Cannot map media info of A (direction A->B):\n";
    } else {
      CONN_TRACE(Tools::TraceError, kName, " Mapping for bidirectional channel etc. not implemented!");
      continue;
    }
    VkTCL::SMediaChannelInfo info;
    if (MapLogicalChannel(*channel, info) && info.codec != VkTCL::CodecType::Undefined) {
      list.Add(info);
      CONN_TRACE(Tools::TraceInfo, kName, found << info);
    } else {
      CONN_TRACE(Tools::TraceError, kName, failed << ChannelText(*channel));
    }
  }
  return true;
}

// From capability to media info. All checks come before the first assignment, so info is unchanged
// when false is returned.
bool SH323Connection::MapT38Params(const H323_T38Capability& capability, VkTCL::SMediaInfoT38& info) {
  static const char* const kName = "SH323Conn::MapT38Params cap->mi";
  const H323_T38CapParams& parameters = capability.GetParameters();
  const int mode = capability.GetMode();
  if (mode < H323_T38Capability::e_UDP || mode > H323_T38Capability::e_TCPbi) {
    CONN_TRACE(Tools::TraceError, kName, " Unknown T.38 capability transport mode: " << mode);
    return false;
  }
  if (parameters.rateManagement != 0 && parameters.rateManagement != 1) {
    CONN_TRACE(Tools::TraceError, kName,
               " Unknown T.38 capability rate management parameter: " << parameters.rateManagement);
    return false;
  }
  if (parameters.udpErrorCorrection != 0 && parameters.udpErrorCorrection != 1) {
    CONN_TRACE(Tools::TraceError, kName,
               " Unknown T.38 capability UDP error correction parameter: " << parameters.udpErrorCorrection);
    return false;
  }
  // The mode number is passed on as it is; the opposite mapping accepts 0 to 2 and looks the mode
  // up in a table.
  info.Transport = mode;
  info.Version = uint32_t(parameters.version);
  info.MaxBitRate = parameters.maxBitRate;
  info.FillBitRemoval = parameters.fillBitRemoval;
  info.TranscodJBIG = parameters.transcodingJBIG;
  info.TranscodMMR = parameters.transcodingMMR;
  info.UDPMaxBufSize = parameters.udpMaxBuffer;
  info.UDPMaxDatagrSize = parameters.udpMaxDatagram;
  info.RateMgmt = parameters.rateManagement;
  info.UDPErrCorr = parameters.udpErrorCorrection;
  return true;
}

// From media info to capability. The transport mode is only compared, never changed. The
// parameters are collected in a local object and stored after the last check, so a refusal leaves
// the capability untouched.
bool SH323Connection::MapT38Params(const VkTCL::SMediaInfoT38& info, H323_T38Capability& capability) {
  static const char* const kName = "SH323Conn::MapT38Params mi->cap";
  static const struct {
    int mode;
    const char* text;
  } transports[] = {{H323_T38Capability::e_UDP, ") is not UDP!"},
                    {H323_T38Capability::e_TCPuni, ") is not TCP uni-directional!"},
                    {H323_T38Capability::e_TCPbi, ") is not TCP bi-directional!"}};
  // This range check must stay ahead of the comparison below, which uses Transport as an index
  // into the three-entry table.
  if (info.Transport < 0 || info.Transport > 2) {
    CONN_TRACE(Tools::TraceError, kName, " Unknown T.38 media info transport protocol: " << info.Transport);
    return false;
  }
  if (capability.GetMode() != transports[info.Transport].mode) {
    CONN_TRACE(Tools::TraceError, kName,
               " T.38 Transport mode of H.323 capability (" << capability.GetMode() << transports[info.Transport].text);
    return false;
  }
  H323_T38CapParams parameters;
  parameters.version = int32_t(info.Version);
  parameters.maxBitRate = info.MaxBitRate;
  parameters.fillBitRemoval = info.FillBitRemoval;
  parameters.transcodingJBIG = info.TranscodJBIG;
  parameters.transcodingMMR = info.TranscodMMR;
  parameters.udpMaxBuffer = info.UDPMaxBufSize;
  parameters.udpMaxDatagram = info.UDPMaxDatagrSize;
  if (info.RateMgmt != 0 && info.RateMgmt != 1) {
    CONN_TRACE(Tools::TraceError, kName, " Unknown T.38 media info rate management parameter: " << info.RateMgmt);
    return false;
  }
  parameters.rateManagement = info.RateMgmt;
  if (info.UDPErrCorr != 0 && info.UDPErrCorr != 1) {
    CONN_TRACE(Tools::TraceError, kName, " Unknown T.38 media info UDP error correction parameter: " << info.UDPErrCorr);
    return false;
  }
  parameters.udpErrorCorrection = info.UDPErrCorr;
  capability.GetParameters() = parameters;
  return true;
}

// Numbers 1 to 6 are the same on both sides, so a cast is enough; anything else, such as 0 or 7,
// gives Undefined and false. With conversion on, G.723 comes back as G.729, the reverse of what
// MapCap does.
bool SH323Connection::MapCodecType(int h323CodecType, VkTCL::CodecType& codec) const {
  if (h323CodecType < 1 || h323CodecType > 6) {
    codec = VkTCL::CodecType::Undefined;
    return false;
  }
  codec = static_cast<VkTCL::CodecType>(h323CodecType);
  if (codec == VkTCL::CodecType::G7231 && IsConversionOn()) codec = VkTCL::CodecType::G729;
  return true;
}

// Works on the raw H.245 element, with no channel or capability object needed. If the value is
// missing or of the wrong type, the codec stays Undefined and the result is false.
bool SH323Connection::MapAudioCapability(const H245_AudioCapability& capability, VkTCL::SMediaChannelInfo& info) const {
  const SAsnObject* value = capability.GetObjectPtr();
  const auto* integer = dynamic_cast<const SAsnInteger*>(value);
  int codec = VkTCL::CodecType::Undefined;
  unsigned frameSize = 0;
  switch (capability.GetTag()) {
    case H245_AudioCapability::e_g711Alaw64k:
    case H245_AudioCapability::e_g711Ulaw64k:
      if (integer == nullptr) break;
      codec = capability.GetTag() == H245_AudioCapability::e_g711Alaw64k ? VkTCL::CodecType::G711a
                                                                         : VkTCL::CodecType::G711u;
      frameSize = unsigned(integer->GetValue());
      break;
    case H245_AudioCapability::e_g7231:
      if (value == nullptr) break;
      codec = IsConversionOn() ? VkTCL::CodecType::G729 : VkTCL::CodecType::G7231;
      frameSize = IsConversionOn() ? 20 : 30;
      break;
    case H245_AudioCapability::e_g729:
    case H245_AudioCapability::e_g729AnnexA:
      if (integer == nullptr) break;
      codec = VkTCL::CodecType::G729;
      // The H.245 value counts G.729 frames of 10 ms each: 2 frames give 20 ms.
      frameSize = unsigned(integer->GetValue()) * 10;
      break;
    case H245_AudioCapability::e_gsmFullRate:
      if (const auto* gsm = dynamic_cast<const H245_GSMAudioCapability*>(value)) {
        codec = VkTCL::CodecType::GSMFullRate;
        frameSize = unsigned(gsm->audioUnitSize.GetValue()) / 4;
      }
      break;
    default:
      break;
  }
  // Codec and packet time are written on failure too, as Undefined and 0, so nothing older
  // survives in them. Other fields of info are not touched.
  info.codec = static_cast<VkTCL::CodecType>(codec);
  info.packetTime = frameSize;
  return codec != VkTCL::CodecType::Undefined;
}

// Finds the frame size of the first fast start channel we receive on with this codec. MapCap
// passes its own codec number, relying on both sides numbering G.711 alike. With no match
// frameSize is 0, but a match may also report 0, so MapCap tests the value as well as the result.
bool SH323Connection::GetFastStartFramesize(int h323CodecType, unsigned& frameSize) const {
  frameSize = 0;
  const std::vector<H323Channel*>& channels = GetFastStartChannels();
  for (size_t i = 0; i < channels.size(); ++i) {
    const H323Channel* channel = channels[i];
    if (channel == nullptr) {
      CONN_TRACE(Tools::TraceError, "SH323Conn::GetFastStartFramesize", " Invalid pointer to fast start channel " << i);
      continue;
    }
    // Only the receive direction counts: it shows the size the peer sends with, which MapCap then
    // uses for our own sending.
    if (channel->GetDirection() == H323Channel::IsReceiver && channel->GetCodecType() == h323CodecType) {
      frameSize = channel->GetFrameSize();
      return true;
    }
  }
  return false;
}
