// H.245 messages the connection tests hand a connection: OpenLogicalChannel with an audio or data
// type and a media control address, its acknowledgement with media addresses, and encoding to octets.
#pragma once

#include "asn/H245.h"
#include "asn/AsnStream.h"
#include "h323/H323PDU.h"

#include <vector>

namespace ConnTest {

// Builds H.245 control messages in memory and reads them back as typed messages or as octets. The
// builders choose each nested ASN.1 alternative by tag first and fill the object afterwards,
// because the tag decides which object the choice holds. Pick does both steps and returns a
// reference into the message, so the reference must not outlive it or a later change of tag. A
// type that does not match the tag throws std::bad_cast. Nothing is shared between calls.
template <class T>
T& Pick(SAsnChoice& choice, unsigned tag) {
  choice.SetTag(tag, AsnDefaultTagClass);
  return dynamic_cast<T&>(choice.GetObject());
}

// unicastAddress.iPAddress (multicast = false) or multicastAddress.iPAddress.
inline void SetIpAddress(H245_TransportAddress& address, unsigned char last, unsigned port, bool multicast = false) {
  const std::vector<unsigned char> octets = {10, 0, 0, last};
  if (multicast) {
    auto& ip = Pick<H245_MulticastAddress_iPAddress>(
        Pick<H245_MulticastAddress>(address, H245_TransportAddress::e_multicastAddress), H245_MulticastAddress::e_iPAddress);
    ip.network.SetValue({224, 0, 0, last});
    ip.tsapIdentifier = port;
    return;
  }
  auto& ip = Pick<H245_UnicastAddress_iPAddress>(
      Pick<H245_UnicastAddress>(address, H245_TransportAddress::e_unicastAddress), H245_UnicastAddress::e_iPAddress);
  ip.network.SetValue(octets);
  ip.tsapIdentifier = port;
}

enum class OlcControl { Unicast, Multicast, Missing, NoH2250 };

// The audioTag that asks OpenLogicalChannel for T.38 data instead of audio.
constexpr unsigned kT38Data = H245_AudioCapability::e_nonStandard;

// An OpenLogicalChannel of the audio alternative (`audioTag`, its frames value) or, with kT38Data,
// of T.38 data; its media control channel as `control` says.
inline H323ControlPDU OpenLogicalChannel(unsigned number, unsigned audioTag, unsigned frames, OlcControl control,
                                         unsigned rtcpPort = 5001) {
  H323ControlPDU pdu;
  H245_OpenLogicalChannel& olc = pdu.BuildOpenLogicalChannel(number);
  auto& forward = olc.forwardLogicalChannelParameters;
  if (audioTag != kT38Data) {
    auto& audio = Pick<H245_AudioCapability>(forward.dataType, H245_DataType::e_audioData);
    audio.SetTag(audioTag, AsnDefaultTagClass);
    // Works only for audio alternatives whose value is a plain integer; a tag with a structured
    // value makes the cast throw std::bad_cast.
    dynamic_cast<SAsnInteger&>(audio.GetObject()) = frames;
  } else {
    auto& data = Pick<H245_DataApplicationCapability>(forward.dataType, H245_DataType::e_data);
    data.application.SetTag(H245_DataApplicationCapability_application::e_t38fax, AsnDefaultTagClass);
  }
  // Must come before the H.225.0 parameters are picked, since the choice holds one alternative at
  // a time.
  if (control == OlcControl::NoH2250) {
    forward.multiplexParameters.SetTag(
        H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h222LogicalChannelParameters,
        AsnDefaultTagClass);
    return pdu;
  }
  auto& h2250 = Pick<H245_H2250LogicalChannelParameters>(
      forward.multiplexParameters,
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  // H.245 session numbers: 1 is the primary audio session, 3 the data session.
  h2250.sessionID = audioTag != kT38Data ? 1 : 3;
  if (control != OlcControl::Missing) {
    h2250.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
    SetIpAddress(h2250.mediaControlChannel, 7, rtcpPort, control == OlcControl::Multicast);
  }
  return pdu;
}

// Unwraps two choices, the message class and then the message itself. Another kind of message
// throws std::bad_cast, and the result lives only as long as `pdu`.
inline const H245_OpenLogicalChannel& OlcOf(const H323ControlPDU& pdu) {
  return dynamic_cast<const H245_OpenLogicalChannel&>(dynamic_cast<const SAsnChoice&>(pdu.GetObject()).GetObject());
}

// NoParameters leaves out the whole optional parameter block, while NoMedia and NoControl each
// drop one address from it. MulticastMedia changes the media address only; control stays unicast.
enum class AckAddresses { Both, NoMedia, NoControl, MulticastMedia, NoParameters };

inline H323ControlPDU OpenLogicalChannelAck(unsigned number, AckAddresses addresses, unsigned mediaPort = 7000) {
  H323ControlPDU pdu;
  H245_OpenLogicalChannelAck& ack = pdu.BuildOpenLogicalChannelAck(number);
  if (addresses == AckAddresses::NoParameters) return pdu;
  ack.IncludeOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters);
  auto& params = Pick<H245_H2250LogicalChannelAckParameters>(
      ack.forwardMultiplexAckParameters,
      H245_OpenLogicalChannelAck_forwardMultiplexAckParameters::e_h2250LogicalChannelAckParameters);
  if (addresses != AckAddresses::NoMedia) {
    params.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel);
    SetIpAddress(params.mediaChannel, 9, mediaPort, addresses == AckAddresses::MulticastMedia);
  }
  if (addresses != AckAddresses::NoControl) {
    params.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel);
    SetIpAddress(params.mediaControlChannel, 9, mediaPort + 1);
  }
  return pdu;
}

inline const H245_OpenLogicalChannelAck& AckOf(const H323ControlPDU& pdu) {
  return dynamic_cast<const H245_OpenLogicalChannelAck&>(dynamic_cast<const SAsnChoice&>(pdu.GetObject()).GetObject());
}

inline std::vector<unsigned char> Encoded(const H323ControlPDU& pdu) {
  SPerStream stream;
  pdu.Encode(stream);
  // PER packs values by bits, so the stream has to be completed before its octets are copied, or
  // the end of the message could be missing.
  stream.CompleteEncoding();
  return std::vector<unsigned char>(stream.begin(), stream.end());
}

}  // namespace ConnTest
