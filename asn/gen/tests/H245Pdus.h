// H.245 PDUs built with the generated classes as the stack builds them: the terminal capability set,
// a logical channel with its acknowledgement and a request for T.38 fax. Shared by the analyser tests
// and the benchmark.
#pragma once

#include "asn/H245.h"

#include <vector>

namespace H245Test {

// Selects alternative `index` of a CHOICE and returns the new value as T.
template <class T>
T& Select(SAsnChoice& choice, unsigned index) {
  choice.SetTag(index, 4);
  return dynamic_cast<T&>(choice.GetObject());
}

// Message `index` (an alternative of Message) of the request, response, command or indication of a PDU.
template <class Message, class T>
T& Pdu(H245_MultimediaSystemControlMessage& pdu, unsigned kind, unsigned index) {
  return Select<T>(Select<Message>(pdu, kind), index);
}
template <class T>
T& Request(H245_MultimediaSystemControlMessage& pdu, unsigned index) {
  return Pdu<H245_RequestMessage, T>(pdu, H245_MultimediaSystemControlMessage::e_request, index);
}
template <class T>
T& Response(H245_MultimediaSystemControlMessage& pdu, unsigned index) {
  return Pdu<H245_ResponseMessage, T>(pdu, H245_MultimediaSystemControlMessage::e_response, index);
}
template <class T>
T& Command(H245_MultimediaSystemControlMessage& pdu, unsigned index) {
  return Pdu<H245_CommandMessage, T>(pdu, H245_MultimediaSystemControlMessage::e_command, index);
}
template <class T>
T& Indication(H245_MultimediaSystemControlMessage& pdu, unsigned index) {
  return Pdu<H245_IndicationMessage, T>(pdu, H245_MultimediaSystemControlMessage::e_indication, index);
}

// The stack's terminal capability set: G.711 A-law and mu-law, G.729, G.729 Annex A, G.723.1, GSM,
// T.38 over UDP and TCP and user input (DTMF, basic strings), with the H.225.0 multiplex capability,
// in three alternative sets of one descriptor.
inline void BuildTcs(H245_MultimediaSystemControlMessage& pdu) {
  auto& tcs = Request<H245_TerminalCapabilitySet>(pdu, H245_RequestMessage::e_terminalCapabilitySet);
  tcs.sequenceNumber.SetValue(1);
  tcs.protocolIdentifier = "0.0.8.245.0.12";
  tcs.IncludeOptionalField(H245_TerminalCapabilitySet::e_multiplexCapability);
  auto& h2250 = Select<H245_H2250Capability>(tcs.multiplexCapability, H245_MultiplexCapability::e_h2250Capability);
  h2250.maximumAudioDelayJitter.SetValue(60);

  tcs.IncludeOptionalField(H245_TerminalCapabilitySet::e_capabilityTable);
  tcs.capabilityTable.SetSize(10);
  // Entry i (number i + 1) with capability alternative `kind`, whose value it returns as T.
  auto entry = [&]<class T = SAsnChoice>(unsigned i, unsigned kind) -> T& {
    auto& e = static_cast<H245_CapabilityTableEntry&>(tcs.capabilityTable[i]);
    e.capabilityTableEntryNumber.SetValue(i + 1);
    e.IncludeOptionalField(H245_CapabilityTableEntry::e_capability);
    return Select<T>(e.capability, kind);
  };
  const unsigned receiveAudio = H245_Capability::e_receiveAudioCapability,
                 receiveAndTransmitData = H245_Capability::e_receiveAndTransmitDataApplicationCapability,
                 receiveAndTransmitUserInput = H245_Capability::e_receiveAndTransmitUserInputCapability;
  const unsigned framesOf[][2] = {{H245_AudioCapability::e_g711Alaw64k, 20},
                                  {H245_AudioCapability::e_g711Ulaw64k, 20},
                                  {H245_AudioCapability::e_g729, 2},
                                  {H245_AudioCapability::e_g729AnnexA, 2}};
  for (unsigned i = 0; i < 4; ++i) Select<SAsnInteger>(entry(i, receiveAudio), framesOf[i][0]).SetValue(framesOf[i][1]);
  Select<H245_AudioCapability_g7231>(entry(4, receiveAudio), H245_AudioCapability::e_g7231)
      .maxAl_sduAudioFrames.SetValue(1);
  Select<H245_GSMAudioCapability>(entry(5, receiveAudio), H245_AudioCapability::e_gsmFullRate)
      .audioUnitSize.SetValue(33);
  const unsigned t38Transport[] = {H245_DataProtocolCapability::e_udp, H245_DataProtocolCapability::e_tcp};
  for (unsigned i = 0; i < 2; ++i) {
    auto& data = entry.operator()<H245_DataApplicationCapability>(6 + i, receiveAndTransmitData);
    data.maxBitRate.SetValue(144);
    auto& t38 = Select<H245_DataApplicationCapability_application_t38fax>(
        data.application, H245_DataApplicationCapability_application::e_t38fax);
    t38.t38FaxProtocol.SetTag(t38Transport[i], 4);
  }
  entry(8, receiveAndTransmitUserInput).SetTag(H245_UserInputCapability::e_dtmf, 4);
  entry(9, receiveAndTransmitUserInput).SetTag(H245_UserInputCapability::e_basicString, 4);

  tcs.IncludeOptionalField(H245_TerminalCapabilitySet::e_capabilityDescriptors);
  auto& descriptor = static_cast<H245_CapabilityDescriptor&>(tcs.capabilityDescriptors[0]);
  descriptor.IncludeOptionalField(H245_CapabilityDescriptor::e_simultaneousCapabilities);
  descriptor.simultaneousCapabilities.SetSize(3);
  const unsigned firstOf[] = {1, 7, 9}, countOf[] = {6, 2, 2};
  for (unsigned set = 0; set < 3; ++set) {
    auto& alternatives = static_cast<H245_AlternativeCapabilitySet&>(descriptor.simultaneousCapabilities[set]);
    alternatives.SetSize(countOf[set]);
    for (unsigned k = 0; k < countOf[set]; ++k)
      static_cast<SAsnInteger&>(alternatives[k]).SetValue(firstOf[set] + k);
  }
}

// An IPv4 unicast address 127.0.0.1 with the port.
inline void SetAddress(H245_TransportAddress& address, unsigned port) {
  auto& unicast = Select<H245_UnicastAddress>(address, H245_TransportAddress::e_unicastAddress);
  auto& ip = Select<H245_UnicastAddress_iPAddress>(unicast, H245_UnicastAddress::e_iPAddress);
  ip.network = std::vector<unsigned char>{127, 0, 0, 1};
  ip.tsapIdentifier.SetValue(port);
}

// A forward G.711 mu-law channel with its RTCP address, as the stack opens one.
inline void BuildOlc(H245_MultimediaSystemControlMessage& pdu) {
  auto& olc = Request<H245_OpenLogicalChannel>(pdu, H245_RequestMessage::e_openLogicalChannel);
  olc.forwardLogicalChannelNumber.SetValue(1);
  auto& forward = olc.forwardLogicalChannelParameters;
  auto& audio = Select<H245_AudioCapability>(forward.dataType, H245_DataType::e_audioData);
  Select<SAsnInteger>(audio, H245_AudioCapability::e_g711Ulaw64k).SetValue(20);
  auto& h2250 = Select<H245_H2250LogicalChannelParameters>(
      forward.multiplexParameters,
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  h2250.sessionID.SetValue(1);
  h2250.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
  SetAddress(h2250.mediaControlChannel, 5001);
}

// Its acknowledgement with the media and RTCP addresses.
inline void BuildOlcAck(H245_MultimediaSystemControlMessage& pdu) {
  auto& ack = Response<H245_OpenLogicalChannelAck>(pdu, H245_ResponseMessage::e_openLogicalChannelAck);
  ack.forwardLogicalChannelNumber.SetValue(1);
  ack.IncludeOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters);
  auto& h2250 = Select<H245_H2250LogicalChannelAckParameters>(
      ack.forwardMultiplexAckParameters,
      H245_OpenLogicalChannelAck_forwardMultiplexAckParameters::e_h2250LogicalChannelAckParameters);
  h2250.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_sessionID);
  h2250.sessionID.SetValue(1);
  h2250.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel);
  SetAddress(h2250.mediaChannel, 5000);
  h2250.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel);
  SetAddress(h2250.mediaControlChannel, 5001);
}

// A request for T.38 fax over UDP: one description of one data mode element, as the stack asks a
// peer to switch a call to fax.
inline void BuildT38RequestMode(H245_MultimediaSystemControlMessage& pdu) {
  auto& mode = Request<H245_RequestMode>(pdu, H245_RequestMessage::e_requestMode);
  mode.sequenceNumber.SetValue(9);
  auto& description = static_cast<H245_ModeDescription&>(mode.requestedModes[0]);
  auto& element = static_cast<H245_ModeElement&>(description[0]);
  auto& data = Select<H245_DataMode>(element.type, H245_ModeElementType::e_dataMode);
  data.bitRate.SetValue(144);
  auto& t38 = Select<H245_DataMode_application_t38fax>(data.application, H245_DataMode_application::e_t38fax);
  t38.t38FaxProtocol.SetTag(H245_DataProtocolCapability::e_udp, 4);
  auto& profile = t38.t38FaxProfile;
  profile.t38FaxRateManagement.SetTag(H245_T38FaxRateManagement::e_transferredTCF, 4);
  profile.IncludeOptionalField(H245_T38FaxProfile::e_t38FaxUdpOptions);
  auto& udp = profile.t38FaxUdpOptions;
  udp.IncludeOptionalField(H245_T38FaxUdpOptions::e_t38FaxMaxBuffer);
  udp.t38FaxMaxBuffer.SetValue(200);
  udp.IncludeOptionalField(H245_T38FaxUdpOptions::e_t38FaxMaxDatagram);
  udp.t38FaxMaxDatagram.SetValue(72);
  udp.t38FaxUdpEC.SetTag(H245_T38FaxUdpOptions_t38FaxUdpEC::e_t38UDPRedundancy, 4);
}

}  // namespace H245Test
