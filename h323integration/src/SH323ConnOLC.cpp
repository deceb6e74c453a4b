// The peer's OpenLogicalChannel and the acknowledgements of our own channels: the codec, frame size
// and media addresses they carry go into the side's media description, the media directions they
// open are recorded, and once both are open the control layer is told (MediaInfo on the incoming
// leg, the held-back connect on the outgoing one). Retrieves and holds waiting for a channel end here.
#include "asn/H245.h"
#include "h323/H245Negotiator.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245NegRequestMode.h"
#include "h323/H323Capabilities.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H450Services.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/String.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/Ref.h"

using SH323Text::ChannelText;
using SH323Text::CodecText;
using SH323Text::InfoText;

namespace {

// Yields null both for another tag and for an object of another class, so callers need one null
// check for "not present". The pointer refers into the message itself and must not outlive it.
template <class T>
const T* Chosen(const SAsnChoice& choice, unsigned tag) {
  return choice.GetTag() == tag ? dynamic_cast<const T*>(choice.GetObjectPtr()) : nullptr;
}

// The unicast IPv4 address of a transport address, or null.
const H245_UnicastAddress_iPAddress* UnicastIpOf(const H245_TransportAddress& address) {
  // The choices are nested: first unicast or multicast, then the kind of unicast address. A
  // multicast or non-IPv4 address ends as null at one of the two steps.
  const auto* unicast = Chosen<H245_UnicastAddress>(address, H245_TransportAddress::e_unicastAddress);
  return unicast == nullptr ? nullptr
                            : Chosen<H245_UnicastAddress_iPAddress>(*unicast, H245_UnicastAddress::e_iPAddress);
}

// Passes the octets on with their real length and narrows the port to the 16 bits a transport port
// has.
Tools::SIpAddress IpOf(const H245_UnicastAddress_iPAddress& ip) {
  const auto& octets = ip.network.GetValue();
  return Tools::SIpAddress(Tools::SInAddr(octets.data(), int(octets.size())),
                           static_cast<uint16_t>(ip.tsapIdentifier.GetValue()));
}

// The flags print as 0 or 1. A->B is opened by the peer's channel on an incoming leg and by our
// own acknowledged channel on an outgoing one; B->A is the reverse.
std::string Directions(bool aToB, bool bToA) {
  std::ostringstream out;
  out << " Directions: A->B: " << aToB << " B->A: " << bToA;
  return out.str();
}

}  // namespace

// ---- The peer's OpenLogicalChannel -------------------------------------------------------------------

bool SH323Connection::HandleOLC(const H245_OpenLogicalChannel& olc) {
  static const char* const kName = "SH323Connection::HandleOLC";
  // The reference has to stay in scope for as long as the raw pointer taken from it is used.
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  SH323BaseCall* call = ref.Get();
  if (call == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is zero!");
    return false;
  }
  const auto& forward = olc.forwardLogicalChannelParameters;
  // A channel that is not audio, such as T.38 data, is no error: it is accepted here without
  // touching either media description, and the caller goes on with it.
  const auto* audio = Chosen<H245_AudioCapability>(forward.dataType, H245_DataType::e_audioData);
  if (audio == nullptr) {
    CONN_TRACE(Tools::TraceInfo, kName, " Data type in forwardLogicalChannelParameters of OpenLogicalChannel is not audio!");
    return true;
  }
  // The peer of an incoming leg is side A, the peer of an outgoing leg is side B. The reference
  // writes straight into the member, so a codec mapped here stays stored even when a later check
  // refuses the channel.
  const bool sideA = call->IsIncoming;
  VkTCL::SMediaChannelInfo& side = sideA ? m_MediaChannelInfoA : m_MediaChannelInfoB;
  if (!MapAudioCapability(*audio, side)) {
    CONN_TRACE(Tools::TraceError, kName, (sideA ? " Cannot map media info for A:\n" : " Cannot map media info for B:\n") << *audio);
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName, (sideA ? " Media info for A found: " : " Media info for B found: ") << InfoText(side));
  // Without fast start, the incoming leg also presets side B from our own list. If the peer opens
  // G.711a and the list has a G.711a entry, B becomes that entry; with no matching codec B keeps
  // what it had.
  if (sideA && !call->UsesFastStart) {
    VkTCL::SMediaChannelInfo local;
    if (!m_LocalMediaInfoList.Empty() && m_LocalMediaInfoList.FindCodec(side.codec, local)) {
      m_MediaChannelInfoB = local;
      CONN_TRACE(Tools::TraceInfo, kName, " Stored media channel info B: " << InfoText(local));
    }
  }
  const auto* h2250 = Chosen<H245_H2250LogicalChannelParameters>(
      forward.multiplexParameters,
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  if (h2250 == nullptr) {
    CONN_TRACE(Tools::TraceError, kName,
               " No h2250LogicalChannelParameters in multiplexParameters of forwardLogicalChannelParameters of OLC.");
    return false;
  }
  // Only the RTCP address is required from the peer's request. The address for the media itself is
  // given by the receiving side in its acknowledgement, so it is not looked for here.
  if (!h2250->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel)) {
    CONN_TRACE(Tools::TraceError, kName, " No mediaControlChannel parameter in H2250LogicalChannelParameters structure of OLC.");
    return false;
  }
  const auto* unicast =
      Chosen<H245_UnicastAddress>(h2250->mediaControlChannel, H245_TransportAddress::e_unicastAddress);
  if (unicast == nullptr) {
    CONN_TRACE(Tools::TraceError, kName,
               " No unicastAddress parameter in TransportAddress structure of mediaControlChannel of OLC.");
    return false;
  }
  const auto* ip = Chosen<H245_UnicastAddress_iPAddress>(*unicast, H245_UnicastAddress::e_iPAddress);
  if (ip == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " No iPAddress parameter in UnicastAddress structure of OLC.");
    return false;
  }
  // Only the port is kept from the control address; the IP address in it is not stored.
  side.rtcpPort = static_cast<uint16_t>(ip->tsapIdentifier.GetValue());
  CONN_TRACE(Tools::TraceInfo, kName,
             (sideA ? " RTCP port A (direction A->B): " : " RTCP port B (direction B->A): ") << side.rtcpPort);
  // Outside pass-through mode the direction is recorded by OnOpenLogChan after this method returns
  // true, so nothing is sent from here.
  if (!call->PassThroughMode) return true;

  (sideA ? m_bDirectionAtoBDone : m_bDirectionBtoADone) = true;
  CONN_TRACE(Tools::TraceInfo, kName, Directions(m_bDirectionAtoBDone, m_bDirectionBtoADone));
  // Whichever direction opens last triggers the message. If the acknowledgement of our channel is
  // still to come, HandleOLCAck sends it instead.
  if (!(m_bDirectionAtoBDone && m_bDirectionBtoADone)) return true;
  if (sideA) {
    if (m_MediaChannelInfoA.codec == VkTCL::CodecType::Undefined) {
      CONN_TRACE(Tools::TraceError, kName, " Codec for A (direction A->B) not found!");
      return false;
    }
    return SendMediaInfoUp(kName, m_MediaChannelInfoA, " Error at MediaInfo! Error: ");
  }
  // With false the connect does no clean-up of its own on failure; the returned false lets the
  // caller do it, as OnOpenLogChan does through ClearRefusedCall.
  return SendHeldBackConnect(kName, false);
}

// Sends one description as a list with a single entry. The telephone events are stamped on that
// list, not on the caller's constant info. The failure text is followed directly by the result's
// name in the trace, so it should end ready for it.
bool SH323Connection::SendMediaInfoUp(const char* function, const VkTCL::SMediaChannelInfo& info, const char* failure) {
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!ref) return false;
  CONN_TRACE(Tools::TraceInfo, function, " SEND VkTCL MediaInfo(ResultSuccess, " << InfoText(info) << ", true)");
  VkTCL::SMediaChannelInfoList list;
  list.Add(info);
  StampTelephoneEvents(list);
  const int result = ref->MediaInfo(VkTCL::ResultSuccess, &list, true);
  // Zero means success; every other result is reported as false, and the caller decides whether
  // the call survives that.
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, function, failure << SH323BaseCall::ResultToString(unsigned(result)));
    return false;
  }
  return true;
}

// Sends the connect that was held back until the media directions were open. The clearOnFailure
// argument is for callers whose own failure path does not clean up the connection.
bool SH323Connection::SendHeldBackConnect(const char* function, bool clearOnFailure) {
  // Nothing held back counts as success, so callers may ask without checking first.
  if (!H225ConnectReceived) return true;
  if (!SndVkTclConnect()) {
    CONN_TRACE(Tools::TraceError, function, " Sending VkTCL Connect failed.");
    if (clearOnFailure) CnnctionCleanup(VkTCL::ResultFailure);
    return false;
  }
  // Reset only after a successful send, so the connect goes up once even if both an
  // OpenLogicalChannel and an acknowledgement lead here.
  H225ConnectReceived = false;
  return true;
}

bool SH323Connection::OnOpenLogChan(const H245_OpenLogicalChannel& olc, H245_OpenLogicalChannelAck& ack,
                                    unsigned& cause) {
  static const char* const kName = "SH323Connection::OnOpenLogChan";
  // Must come first: it fills the side's description, which SendMediaInfoUp passes on further
  // down. A refusal clears the whole call, not just this channel.
  if (!HandleOLC(olc)) {
    CONN_TRACE(Tools::TraceError, kName, " Error at HandleOpenLogicalChannel!");
    ClearRefusedCall();
    return false;
  }
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  SH323BaseCall* call = ref.Get();
  if (call == nullptr) return false;
  // The peer that held opens again the channel our empty set closed: its retrieve has told the
  // control layer its media already.
  const bool reopenedAfterPause = m_bPausedPeer;
  // Read and reset together, so the pause suppresses MediaInfo for one reopened channel only; the
  // next channel is reported normally.
  m_bPausedPeer = false;
  if (call->IsIncoming) {
    m_bDirectionAtoBDone = true;
    CONN_TRACE(Tools::TraceInfo, kName, Directions(m_bDirectionAtoBDone, m_bDirectionBtoADone));
    // MediaInfo goes up from here only if our own channel was acknowledged earlier; otherwise the
    // acknowledgement sends it. While a hold or retrieve is in progress, during a T.38 switch and
    // after a pause, the direction is recorded but nothing is sent.
    if (m_bDirectionBtoADone && m_HoldState == NoHold && !IsDoingT38StreamSwitch && !reopenedAfterPause &&
        !SendMediaInfoUp(kName, m_MediaChannelInfoA, " Could not send MediaInfo! Error: "))
      return false;
  } else {
    m_bDirectionBtoADone = true;
    CONN_TRACE(Tools::TraceInfo, kName,
               Directions(m_bDirectionAtoBDone, m_bDirectionBtoADone)
                   << ", hold state: " << ToString(SH323HoldState(m_HoldState))
                   << ", H225ConnectReceived: " << H225ConnectReceived);
    // This exit does not pass through ClearRefusedCall, so the clean-up on failure is requested
    // with the true argument.
    if (m_bDirectionAtoBDone && m_HoldState == NoHold && H225ConnectReceived && !IsDoingT38StreamSwitch &&
        !SendHeldBackConnect(kName, true))
      return false;
  }
  // HandleOLCAck enters this state after repeating our full capability set during a retrieve. The
  // peer's reopened channel is the last step of that retrieve.
  if (m_HoldState == WaitOLCActive) {
    if (m_bDelayedRedirection) {
      CONN_TRACE(Tools::TraceInfo, kName, " It is a delayed redirection (H.323 to H.323) -> Send H.225 Connect.");
      SendH225Connect();
    }
    if (call->IsRelCompWorkaround) {
      VkTCL::SAddressParams peer;
      // A result of 0 means the address was obtained. A party whose presentation is restricted is
      // not announced to the peer.
      if (call->GetPeerAddress(peer) == 0 && !peer.IsPresRestricted()) {
        // The number stands in for a missing name: an empty name with address 4711 is shown as
        // 4711.
        const std::wstring shown = peer.GetName().empty() ? peer.GetAddress() : peer.GetName();
        const std::string name = Tools::ToNarrowString(shown);
        CONN_TRACE(Tools::TraceInfo, kName, " Display name of the other party: " << name);
        if (H4508Handler* h4508 = GetH4508Handler()) {
          H323SignalPDU facility;
          facility.BuildFacility(*this, true);
          h4508->AttachToConnect(facility, name);
          CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Facility");
          // A failed write leaves before the hold state is reset, so the connection is still in
          // WaitOLCActive then. A missing handler, by contrast, is only traced and the retrieve
          // completes.
          if (!WriteSignalPDU(facility)) return false;
        } else {
          CONN_TRACE(Tools::TraceWarning, kName, " h.450.8 handler pointer is invalid!");
        }
      }
    }
    m_HoldState = NoHold;
  }
  // The base class comes last, so it sees only channels that passed all the checks above.
  return H323Connection::OnOpenLogChan(olc, ack, cause);
}

void SH323Connection::OnOLCAfterCreation(H323Channel* channel, const H323ChannelNumber& number, unsigned cause) {
  static const char* const kName = "SH323Conn::OnOLCAfterCreation";
  // A channel that could not be created changes no state here; the cause is only traced.
  if (channel == nullptr) {
    CONN_TRACE(Tools::TraceInfo3, kName, " No channel created after received OLC for " << number << ", cause: " << cause);
    return;
  }
  CONN_TRACE(Tools::TraceInfo3, kName,
             " Created logical channel: " << ChannelText(*channel) << ", HandlingMultipleOLCs=" << HandlingMultipleOLCs);
  const int service = endpoint.GetServiceType();
  // Collecting several channels applies to these two services, and only while a multiple opening
  // is under way. For all others the work is done in OnOpenLogChan.
  if ((service != SH323Endpoint::ServiceGateway && service != SH323Endpoint::ServiceLinkManager) ||
      !HandlingMultipleOLCs)
    return;
  VkTCL::CodecType codec = VkTCL::CodecType::Undefined;
  MapCodecType(channel->GetCodecType(), codec);
  const unsigned framesize = channel->GetFrameSize();
  // With exactly one local codec, and the new channel using it, the choice is settled and the
  // connect can go up at once. With two local codecs, say G.711a and G.729, each channel is
  // entered in the map instead.
  if (m_LocalMediaInfoList.Size() == 1 && m_LocalMediaInfoList[0].codec == codec) {
    auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
    if (!ref) {
      CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
      return;
    }
    // The media address is not known at this point, so the connect carries an empty address and
    // RTCP port 0 with the codec and frame size.
    VkTCL::SMediaChannelInfo info(VkTCL::EmptyMediaAddress(), 0, codec, framesize);
    StampTelephoneEvents(info);
    CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Connect(" << InfoText(info) << ")");
    const int result = ref->Connect(&info);
    if (result != 0) {
      CONN_TRACE(Tools::TraceError, kName, " Error at Connect: " << SH323BaseCall::ResultToString(unsigned(result)));
    } else {
      // The collection ends only when the connect was accepted. After an error the map and the
      // flag stay as they are, and a later channel can try again.
      m_OLCMap.Clear();
      HandlingMultipleOLCs = false;
    }
    return;
  }
  // The number is the key by which HandleOLCAck looks up media info in this map. A rejected entry
  // is traced and does not affect the channel itself.
  if (!m_OLCMap.AddChannel(number, codec, framesize))
    CONN_TRACE(Tools::TraceError, kName, " Could not add channel with number '" << number << "' to OLC map!");
  if (Tools::TraceTest(Tools::TraceInfo3, SH323TraceModule())) m_OLCMap.Print();
}

// Reads a request into the caller's info and records no direction and sends nothing. It is more
// lenient than HandleOLC: missing H.225.0 parameters or a missing control channel still give true,
// and T.38 data is accepted too.
bool SH323Connection::GetOLCInfo(const H245_OpenLogicalChannel& olc, VkTCL::SMediaChannelInfo& info) {
  static const char* const kName = "SH323Connection::GetOLCInfo";
  const auto& forward = olc.forwardLogicalChannelParameters;
  if (const auto* audio = Chosen<H245_AudioCapability>(forward.dataType, H245_DataType::e_audioData)) {
    if (!MapAudioCapability(*audio, info)) {
      CONN_TRACE(Tools::TraceWarning, kName, " Cannot map media info:\n" << *audio);
      return false;
    }
    if (const auto* h2250 = Chosen<H245_H2250LogicalChannelParameters>(
            forward.multiplexParameters, H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::
                                             e_h2250LogicalChannelParameters)) {
      if (!h2250->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel)) {
        CONN_TRACE(Tools::TraceInfo, kName, " No mediaControlChannel specified");
      } else if (const auto* ip = UnicastIpOf(h2250->mediaControlChannel)) {
        const Tools::SIpAddress control = IpOf(*ip);
        // The IP address is taken from the control channel, but the port already in info is kept,
        // because the control port is not the media port. With port 0 in info and control port
        // 5005, the result has port 0 and rtcpPort 5005.
        info.address = Tools::SIpAddress(control.GetAddress(), info.address.GetPort());
        info.rtcpPort = control.GetPort();
      }
    }
    return true;
  }
  if (const auto* data = Chosen<H245_DataApplicationCapability>(forward.dataType, H245_DataType::e_data)) {
    // T.38 has no audio frame size, so the packet time is set to 0. The address and RTCP port in
    // info remain those of the caller.
    if (data->application.GetTag() == H245_DataApplicationCapability_application::e_t38fax) {
      info.codec = VkTCL::CodecType::T38;
      info.packetTime = 0;
      return true;
    }
    CONN_TRACE(Tools::TraceWarning, kName, " DataApplicationCapability is not T.38 Fax!");
    return false;
  }
  CONN_TRACE(Tools::TraceWarning, kName, " Data type is neither audio nor data!");
  return false;
}

// ---- Acknowledgements of our channels ----------------------------------------------------------------

bool SH323Connection::OnRecvLogChAck(H323Channel&, const H245_OpenLogicalChannelAck& ack) {
  if (HandleOLCAck(ack)) return true;
  CONN_TRACE(Tools::TraceError, "SH323Connection::OnRecvLogChAck", " Error at HandleOpenLogicalChannelAck!");
  ClearRefusedCall();
  return false;
}

// The clean-up detaches the leg, so the call layer's disconnect that follows no longer reaches this
// connection: the peer's call is cleared here, or it would stay up with no leg behind it. For a
// refused channel or acknowledgement and an H.245 procedure error.
void SH323Connection::ClearRefusedCall() {
  CnnctionCleanup(VkTCL::ResultFailure);
  ClearCall(AbnormalTermination);
}

// Reads only addresses: the media address and the RTCP port. The codec and packet time are not in
// what is read here, so the caller has to find them elsewhere.
bool SH323Connection::GetOLCAckInfo(const H245_OpenLogicalChannelAck& ack, VkTCL::SMediaChannelInfo& info) {
  static const char* const kName = "SH323Connection::GetOLCAckInfo";
  if (!ack.HasOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters)) {
    CONN_TRACE(Tools::TraceError, kName, " OpenLogicalChannelAck has no forwardMultiplexAckParameters!");
    return false;
  }
  const auto* params = Chosen<H245_H2250LogicalChannelAckParameters>(
      ack.forwardMultiplexAckParameters,
      H245_OpenLogicalChannelAck_forwardMultiplexAckParameters::e_h2250LogicalChannelAckParameters);
  if (params == nullptr) {
    CONN_TRACE(Tools::TraceError, kName,
               " OpenLogicalChannelAck has no H2250LogicalChannelAckParameters in forwardMultiplexAckParameters!");
    return false;
  }
  // Without a media address the acknowledgement still counts as success and info stays unchanged.
  // HandleOLCAck therefore records the direction as open all the same.
  if (!params->HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel)) {
    CONN_TRACE(Tools::TraceWarning, kName,
               " No mediaChannel parameter in H2250LogicalChannelAckParameters structure -> ignoring OLCAck.");
    return true;
  }
  // Both addresses must be unicast IPv4.
  auto unicastIp = [&](const H245_TransportAddress& address) -> const H245_UnicastAddress_iPAddress* {
    const auto* unicast = Chosen<H245_UnicastAddress>(address, H245_TransportAddress::e_unicastAddress);
    if (unicast == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, " No unicastAddress parameter in TransportAddress structure.");
      return nullptr;
    }
    const auto* ip = Chosen<H245_UnicastAddress_iPAddress>(*unicast, H245_UnicastAddress::e_iPAddress);
    if (ip == nullptr) CONN_TRACE(Tools::TraceError, kName, " No iPAddress parameter in UnicastAddress structure.");
    return ip;
  };
  const auto* media = unicastIp(params->mediaChannel);
  if (media == nullptr) return false;
  // Written before the control channel is checked, so after a false result info may hold the new
  // address with the old RTCP port and must not be used.
  info.address = IpOf(*media);
  CONN_TRACE(Tools::TraceInfo, kName, " Media channel TSAP: " << info.address);
  if (!params->HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel)) {
    CONN_TRACE(Tools::TraceError, kName, " No mediaControlChannel parameter in H2250LogicalChannelAckParameters structure.");
    return false;
  }
  const auto* control = unicastIp(params->mediaControlChannel);
  if (control == nullptr) return false;
  info.rtcpPort = static_cast<uint16_t>(control->tsapIdentifier.GetValue());
  CONN_TRACE(Tools::TraceInfo, kName, " Media control channel port: " << info.rtcpPort);
  return true;
}

// Works in three steps: gather the media of our acknowledged channel, record our direction as
// open, then act on the hold state. States that do not return in the switch go on to the normal
// set-up at the end.
bool SH323Connection::HandleOLCAck(const H245_OpenLogicalChannelAck& ack) {
  static const char* const kName = "SH323Connection::HandleOLCAck";
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  SH323BaseCall* call = ref.Get();
  if (call == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
    return false;
  }
  // Both sides number their channels independently, so the same number can exist twice. The false
  // here and in FindChannel selects the channel we opened.
  const H323ChannelNumber number(unsigned(ack.forwardLogicalChannelNumber.GetValue()), false);
  CONN_TRACE(Tools::TraceInfo, kName, " LCN: " << number << ", channel: " << number.GetNumber());
  const bool sideA = call->IsIncoming;
  // An undefined codec marks media not learned yet; the branches below either fall back on the
  // stored description or refuse.
  VkTCL::SMediaChannelInfo info(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::Undefined, 0);

  // Outside pass-through mode the media comes from our own channel object; in pass-through mode it
  // is read from the acknowledgement.
  if (!call->PassThroughMode) {
    H245NegLogicalChannels* channels = GetLogicalChannels();
    H245NegLogicalChannel* negotiator = channels != nullptr ? channels->FindChannel(number.GetNumber(), false) : nullptr;
    H323Channel* channel = negotiator != nullptr ? negotiator->GetChannel() : nullptr;
    // A channel that cannot be found is traced but does not end the handling: info stays empty,
    // the direction is still recorded, and the codec checks further down decide.
    if (negotiator == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, " Could not find logical channel " << number.GetNumber());
    } else if (channel == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, " Invalid H323Channel pointer!");
    } else {
      CONN_TRACE(Tools::TraceInfo3, kName, " logical channel: " << ChannelText(*channel));
      VkTCL::CodecType codec = VkTCL::CodecType::Undefined;
      MapCodecType(channel->GetCodecType(), codec);
      info.codec = codec;
      // A reference to the member that is overwritten at the end of this branch, so its packet
      // time has to be read before that assignment.
      const VkTCL::SMediaChannelInfo& stored = sideA ? m_MediaChannelInfoA : m_MediaChannelInfoB;
      CONN_TRACE(Tools::TraceInfo3, kName, (sideA ? " Media info for A found: " : " Media info for B found: ") << InfoText(stored));
      info.packetTime = channel->GetFrameSize();
      // A G.711 frame size the control layer chose wins over the channel's.
      if (stored.packetTime != 0 && stored.packetTime != info.packetTime &&
          (codec == VkTCL::CodecType::G711a || codec == VkTCL::CodecType::G711u))
        info.packetTime = stored.packetTime;
      const Tools::SIpAddress media = channel->GetMediaAddress();
      info.address = media;
      info.rtcpPort = channel->GetMediaControlAddress().GetPort();
      CONN_TRACE(Tools::TraceInfo, kName, " Media channel info: " << InfoText(info));
      (sideA ? m_MediaChannelInfoA : m_MediaChannelInfoB) = info;
    }
  } else if (!GetOLCAckInfo(ack, info)) {
    CONN_TRACE(Tools::TraceError, kName, " Error getting media info from OLCAck in pass through mode!");
    return false;
  }

  (sideA ? m_bDirectionBtoADone : m_bDirectionAtoBDone) = true;
  // An acknowledgement opens the direction we send in: B->A on an incoming leg, A->B on an
  // outgoing one. The peer's OpenLogicalChannel sets the opposite flag.
  CONN_TRACE(Tools::TraceInfo, kName,
             Directions(m_bDirectionAtoBDone, m_bDirectionBtoADone) << ", Hold state: " << ToString(SH323HoldState(m_HoldState)));

  switch (m_HoldState) {
  case SendNewOLCActive:
  case StartedActivateActive: {
    // With a single channel its acknowledgement is the full answer and goes up at once; with
    // several, the answers are collected first.
    if (!m_bSendingMultipleOLCs) {
      if (info.codec == VkTCL::CodecType::Undefined) {
        CONN_TRACE(Tools::TraceError, kName, " Codec (direction A->B) not found!");
        return false;
      }
      if (!SendMediaInfoUp(kName, info, " Could not send MediaInfo! Error: ")) return false;
      // For a new channel while on hold the work ends here. A retrieve goes on, because the peer's
      // channel still has to be opened again.
      if (m_HoldState == SendNewOLCActive) {
        m_HoldState = OnHoldActive;
        return true;
      }
    } else {
      // The map supplies the media for the channel number that was answered. Channels it has no
      // media for add nothing to the list.
      if (m_OLCMap.GetMediaInfo2(number, info)) m_RemoteMediaInfoList.Add(info);
      CONN_TRACE(Tools::TraceInfo, kName, " Remote media info list: " << m_RemoteMediaInfoList);
      if (Tools::TraceTest(Tools::TraceInfo3, SH323TraceModule())) m_OLCMap.Print();
      // The control layer gets one MediaInfo for all channels. With three channels opened, the
      // first two answers only fill the list and the third sends it; if none yielded media,
      // nothing is sent.
      if (m_OLCMap.AllAnswered() && !m_RemoteMediaInfoList.Empty()) {
        CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL MediaInfo(ResultSuccess, " << m_RemoteMediaInfoList << ", true)");
        // The stamping is done on a copy. The collected list is emptied only after the control
        // layer has accepted it.
        VkTCL::SMediaChannelInfoList list = m_RemoteMediaInfoList;
        StampTelephoneEvents(list);
        const int result = call->MediaInfo(VkTCL::ResultSuccess, &list, true);
        if (result != 0) {
          CONN_TRACE(Tools::TraceError, kName, " Could not send MediaInfo! Error: " << SH323BaseCall::ResultToString(unsigned(result)));
          return false;
        }
        m_RemoteMediaInfoList.Clear();
        // Both states end on hold here, so a retrieve with a completed list returns before step 7.
        m_HoldState = OnHoldActive;
        return true;
      }
    }
    // Step 7: a new channel is in place; a retrieve makes the peer open its channel again.
    if (m_HoldState == SendNewOLCActive) return true;
    if (!SendFullCapSetAgain(kName)) return false;
    // Set only once the capability set was sent. OnOpenLogChan waits for this state to finish the
    // retrieve.
    m_HoldState = WaitOLCActive;
    return true;
  }
  case StartedHoldPassive:
    if (endpoint.GetServiceType() == SH323Endpoint::ServiceServer) {
      // The peer took the call back before the control layer had held the other party: the
      // retrieve goes up once the hold is done (the control layer takes none while it holds).
      CONN_TRACE(Tools::TraceInfo, kName, " Peer retrieved the call before its hold was done -> retrieve after it.");
      m_bResumedBeforeHeld = true;
      return true;
    }
    // For a T.38 channel to be reopened, the gateway reports the media with MediaInfo and the link
    // manager with Connect; any other service sends nothing here.
    if (m_bReopenT38Later) {
      const int service = endpoint.GetServiceType();
      if (service == SH323Endpoint::ServiceGateway) {
        if (!SendMediaInfoUp(kName, info, " Error at MediaInfo! Error: ")) return false;
      } else if (service == SH323Endpoint::ServiceLinkManager) {
        // Stamps info itself, not a copy, so step 8 continues with the stamped description.
        StampTelephoneEvents(info);
        CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Connect(" << InfoText(info) << ")");
        const int result = call->Connect(&info);
        if (result != 0) {
          CONN_TRACE(Tools::TraceError, kName, " Error at Connect: " << SH323BaseCall::ResultToString(unsigned(result)));
          return false;
        }
      }
    }
    // The hold state is left unchanged, and the normal check for both directions follows.
    break;
  case OnHoldPassive:
  case StartedActivatePassive: {
    // The peer has taken the held call back; success or failure of the activation is the result of
    // the whole acknowledgement.
    return ActivateHeldCall(kName, call, info);
  }
  case StartedRmtActPassive:
    // The state returns to NoHold even when there is no H.450.4 handler to inform.
    if (H4504Handler* h4504 = GetH4504Handler()) h4504->RetrieveCall(false);
    m_HoldState = NoHold;
    return true;
  default: break;
  }

  // Step 8: both directions open.
  if (!(m_bDirectionAtoBDone && m_bDirectionBtoADone)) return true;
  if (sideA) {
    // In pass-through mode the acknowledgement gave no codec, so the one from the peer's
    // OpenLogicalChannel is used. Only the codec is taken over; the packet time in info stays as
    // it is.
    if (info.codec == VkTCL::CodecType::Undefined) info.codec = m_MediaChannelInfoA.codec;
    if (info.codec == VkTCL::CodecType::Undefined) {
      CONN_TRACE(Tools::TraceError, kName, " Codec for A (direction A->B) not found!");
      return false;
    }
    // G.711u acknowledged during a switch to T.38 is only an intermediate stage, so the control
    // layer is not told about it. The peer is asked to change to T.38 instead.
    if (IsDoingT38StreamSwitch && info.codec == VkTCL::CodecType::G711u) {
      CONN_TRACE(Tools::TraceInfo, kName, " Doing T.38 stream switch -> not sending MediaInfo(G.711u) !");
      // With early H.245 no RequestMode is sent from here, and the acknowledgement still succeeds.
      if (m_bEarlyH245) return true;
      H323Capability* t38 = GetLocalCapabilities().FindCapability6(
          H323Capability::Data, H245_DataApplicationCapability_application::e_t38fax);
      if (t38 == nullptr) {
        CONN_TRACE(Tools::TraceError, kName, " Could not found T.38 capability!");
        return false;
      }
      if (H245NegRequestMode* requestMode = GetRequestMode()) {
        CONN_TRACE(Tools::TraceInfo, kName, " Sending RequestMode for T.38 ...");
        // A second request would mean that the first did not lead to T.38. The false result makes
        // OnRecvLogChAck clear the call, which prevents an endless exchange of requests.
        if (m_bT38RequestModeSent) {
          CONN_TRACE(Tools::TraceError, kName, " RequestMode for T.38 was already sent (configuration problem?)!");
          return false;
        }
        if (!requestMode->StartRequest(*t38)) CONN_TRACE(Tools::TraceWarning, kName, " Could not send RequestMode for T.38!");
        // Set even when the request could not be started, so there is one attempt per setting of
        // this flag.
        m_bT38RequestModeSent = true;
      }
      return true;
    }
    if (!SendMediaInfoUp(kName, info, " Error at MediaInfo! Error: ")) return false;
    // Stored only after MediaInfo was accepted; after an error the earlier description of A
    // remains.
    m_MediaChannelInfoA = info;
    return true;
  }
  // Unlike side A, side B takes both codec and packet time from the stored description when the
  // acknowledgement brought no codec.
  if (info.codec == VkTCL::CodecType::Undefined) {
    info.codec = m_MediaChannelInfoB.codec;
    info.packetTime = m_MediaChannelInfoB.packetTime;
  }
  if (info.codec == VkTCL::CodecType::Undefined) {
    CONN_TRACE(Tools::TraceError, kName, " Codec for B not found!");
    return false;
  }
  m_MediaChannelInfoB = info;
  // During a T.38 switch the connect stays held back until B has T.38: a G.711u acknowledgement
  // stores its media and returns true without connecting.
  if (H225ConnectReceived && (!IsDoingT38StreamSwitch || m_MediaChannelInfoB.codec == VkTCL::CodecType::T38))
    return SendHeldBackConnect(kName, false);
  return true;
}

// Reports the retrieved call to the control layer. The caller must hold its reference to the call
// throughout, since only a raw pointer is passed.
bool SH323Connection::ActivateHeldCall(const char* function, SH323BaseCall* call, VkTCL::SMediaChannelInfo& info) {
  if (info.codec == VkTCL::CodecType::Undefined) {
    CONN_TRACE(Tools::TraceError, function, " Codec (direction A->B) not found!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, function, " SEND VkTCL Activate(" << InfoText(info) << ")");
  const int result = call->Activate(&info);
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, function, " Error sending VkTCL Activate! Error: " << SH323BaseCall::ResultToString(unsigned(result)));
    return false;
  }
  // The hold ends only when Activate was accepted; after an error the state still shows the call
  // as held.
  m_HoldState = NoHold;
  return true;
}

// ---- The peer's channels while the other side's media is not known -------------------------------------

bool SH323Connection::KeepOLCForOtherSide(const H323ControlPDU& pdu, const char* function) {
  // A true result means the request has been dealt with here and must not be processed further;
  // false leaves it to the normal handling. It applies only to an outgoing server leg outside any
  // hold, pass-through or T.38 switch, while the local media list is not yet valid.
  SH323BaseCall* call = m_BaseCall;
  if (!endpoint.IsRunningOnServer() || call == nullptr || call->IsIncoming || call->PassThroughMode ||
      m_HoldState != NoHold || IsDoingT38StreamSwitch || m_LocalMediaInfoList.IsValid())
    return false;
  CONN_TRACE(Tools::TraceInfo, function,
             " Media of the other side not known yet -> OpenLogicalChannel kept until it is.");
  // The lock covers the kept requests and the waiting flag together, so an answer or a withdrawal
  // from another thread cannot come between them. It is still held while the connect is sent;
  // being recursive, it can be taken again by the same thread.
  std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
  // When this returns false the request still counts as dealt with, but neither the waiting flag
  // nor the direction is set.
  if (!KeepOLCPdu(pdu, function)) return true;
  m_bOLCWaitsForOtherSide = true;
  // The other side opens its media only once this leg is connected: the connect does not wait for
  // this direction.
  m_bDirectionBtoADone = true;
  CONN_TRACE(Tools::TraceInfo, function,
             Directions(m_bDirectionAtoBDone, m_bDirectionBtoADone) << ", H225ConnectReceived: " << H225ConnectReceived);
  // The result is not passed on, because the request is already kept; the true argument has a
  // failed connect cleaned up.
  if (m_bDirectionAtoBDone && H225ConnectReceived) SendHeldBackConnect(function, true);
  return true;
}

bool SH323Connection::AnswerOLCsKeptForOtherSide(const char* function, const VkTCL::SMediaChannelInfo& info) {
  // Both a set address and a port other than 0 are needed to answer the peer. Anything less is no
  // error: the channels stay kept and a later call can answer them.
  if (!info.address.GetAddress().IsSet() || info.address.GetPort() == 0) {
    CONN_TRACE(Tools::TraceInfo, function,
               " No media address of the other side in " << InfoText(info) << " -> peer's channels keep waiting.");
    return true;
  }
  CONN_TRACE(Tools::TraceInfo, function,
             " Media of the other side known: " << InfoText(info) << " -> answering the peer's kept channels.");
  // Comes before the flag is touched: if the media is not accepted, the kept requests and the
  // waiting flag remain as they were.
  if (!TakeAnsweringMedia(function, info)) return false;
  std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
  // Reset before the replay and under the same lock, so the requests no longer count as waiting
  // while they are being answered.
  m_bOLCWaitsForOtherSide = false;
  ReplayKeptOLCs(function);
  return true;
}

// Removes kept requests the peer has withdrawn, one by number or all of them. True means that at
// least one was removed; false means there was nothing here to withdraw.
bool SH323Connection::DropOLCsKeptForOtherSide(const char* function, unsigned number, bool all) {
  std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
  if (!m_bOLCWaitsForOtherSide) return false;
  const size_t before = m_OLCPduVector.size();
  // With channels 101 and 102 kept, number 101 leaves 102 in place, the flag stays set and the
  // result is true. A kept message without an OpenLogicalChannel inside goes whatever the number.
  std::erase_if(m_OLCPduVector, [&](const H323ControlPDU& pdu) {
    const auto* olc = SH323Text::Inner<H245_OpenLogicalChannel>(pdu);
    return all || olc == nullptr || unsigned(olc->forwardLogicalChannelNumber.GetValue()) == number;
  });
  // With no request left there is nothing to wait for. This precedes the size comparison, so the
  // flag is also corrected when the list was already empty.
  if (m_OLCPduVector.empty()) m_bOLCWaitsForOtherSide = false;
  if (m_OLCPduVector.size() == before) return false;
  CONN_TRACE(Tools::TraceInfo, function,
             " Peer withdrew " << (before - m_OLCPduVector.size())
                               << " OpenLogicalChannel(s) still waiting for the media of the other side.");
  return true;
}
