// H.245 messages the connection tests hand a connection: OpenLogicalChannel with an audio or data
// type and a media control address, its acknowledgement with media addresses, and encoding to octets.
#pragma once

#include "asn/H245.h"
#include "asn/AsnStream.h"
#include "h323/H323PDU.h"

#include <vector>

namespace ConnTest {

template <class T>
T& Pick(SAsnChoice& choice, unsigned tag) {
  choice.SetTag(tag, AsnDefaultTagClass);
  return dynamic_cast<T&>(choice.GetObject());
}

// unicastAddress.iPAddress (multicast = false) or multicastAddress.iPAddress.
inline void SetIpAddress(H245_TransportAddress& address, unsigned char last, unsigned port, bool multicast = false) {
  const std::vector<unsigned char> octets = {10, 0, 0, last};
  if (multicast) {
    auto& ip = Pick<H245_MulticastAddress_iPAddress>(Pick<H245_MulticastAddress>(address, 1), 0);
    ip.network.SetValue({224, 0, 0, last});
    ip.tsapIdentifier = port;
    return;
  }
  auto& ip = Pick<H245_UnicastAddress_iPAddress>(Pick<H245_UnicastAddress>(address, 0), 0);
  ip.network.SetValue(octets);
  ip.tsapIdentifier = port;
}

enum class OlcControl { Unicast, Multicast, Missing, NoH2250 };

// An OpenLogicalChannel of the audio alternative (`audioTag`, its frames value) or, with audioTag 0,
// of T.38 data; its media control channel as `control` says.
inline H323ControlPDU OpenLogicalChannel(unsigned number, unsigned audioTag, unsigned frames, OlcControl control,
                                         unsigned rtcpPort = 5001) {
  H323ControlPDU pdu;
  H245_OpenLogicalChannel& olc = pdu.BuildOpenLogicalChannel(number);
  auto& forward = olc.forwardLogicalChannelParameters;
  if (audioTag != 0) {
    auto& audio = Pick<H245_AudioCapability>(forward.dataType, 3);
    audio.SetTag(audioTag, AsnDefaultTagClass);
    dynamic_cast<SAsnInteger&>(audio.GetObject()) = frames;
  } else {
    auto& data = Pick<H245_DataApplicationCapability>(forward.dataType, 4);
    data.application.SetTag(12, AsnDefaultTagClass);  // t38fax
  }
  if (control == OlcControl::NoH2250) {
    forward.multiplexParameters.SetTag(0, AsnDefaultTagClass);
    return pdu;
  }
  auto& h2250 = Pick<H245_H2250LogicalChannelParameters>(forward.multiplexParameters, 3);
  h2250.sessionID = audioTag != 0 ? 1 : 3;
  if (control != OlcControl::Missing) {
    h2250.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
    SetIpAddress(h2250.mediaControlChannel, 7, rtcpPort, control == OlcControl::Multicast);
  }
  return pdu;
}

inline const H245_OpenLogicalChannel& OlcOf(const H323ControlPDU& pdu) {
  return dynamic_cast<const H245_OpenLogicalChannel&>(dynamic_cast<const SAsnChoice&>(pdu.GetObject()).GetObject());
}

enum class AckAddresses { Both, NoMedia, NoControl, MulticastMedia, NoParameters };

inline H323ControlPDU OpenLogicalChannelAck(unsigned number, AckAddresses addresses, unsigned mediaPort = 7000) {
  H323ControlPDU pdu;
  H245_OpenLogicalChannelAck& ack = pdu.BuildOpenLogicalChannelAck(number);
  if (addresses == AckAddresses::NoParameters) return pdu;
  ack.IncludeOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters);
  auto& params = Pick<H245_H2250LogicalChannelAckParameters>(ack.forwardMultiplexAckParameters, 0);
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
  stream.CompleteEncoding();
  return std::vector<unsigned char>(stream.begin(), stream.end());
}

}  // namespace ConnTest
