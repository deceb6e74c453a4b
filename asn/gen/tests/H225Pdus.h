// H.225.0 messages built with the generated classes as the stack fills them: the call-signalling
// user-information and the RAS messages. Shared by the analyser tests and the benchmark.
#pragma once

#include "H245Pdus.h"
#include "asn/H225.h"
#include "asn/H4501.h"
#include "asn/H4502.h"
#include "asn/H4508.h"
#include "asn/VelkExt.h"
#include "asn/X880.h"

#include <string>
#include <vector>

namespace H225Test {

using H245Test::Select;
using Octets = std::vector<unsigned char>;

inline Octets Per(const SAsnObject& value) {
  SPerStream s;
  value.Encode(s);
  s.CompleteEncoding();
  return Octets(s.begin(), s.end());
}

inline void SetProtocol(SAsnObjectId& id) { id = "0.0.8.2250.0.5"; }

inline void SetIp(H225_TransportAddress& address, unsigned char last, unsigned port) {
  auto& ip = Select<H225_TransportAddress_ipAddress>(address, H225_TransportAddress::e_ipAddress);
  ip.ip.SetValue(Octets{192, 168, 1, last});
  ip.port.SetValue(port);
}

inline void SetGuid(H225_GloballyUniqueID& guid, unsigned char seed) {
  Octets octets(16);
  for (unsigned i = 0; i < 16; ++i) octets[i] = static_cast<unsigned char>(seed + i);
  guid.SetValue(octets);
}

inline void AddDigits(H225_ArrayOf_AliasAddress& list, const char* digits) {
  list.SetSize(list.GetSize() + 1);
  auto& alias = static_cast<H225_AliasAddress&>(list[list.GetSize() - 1]);
  Select<SAsnIA5String>(alias, H225_AliasAddress::e_dialedDigits).SetValue(digits);
}

inline void AddName(H225_ArrayOf_AliasAddress& list, const char* name) {
  list.SetSize(list.GetSize() + 1);
  auto& alias = static_cast<H225_AliasAddress&>(list[list.GetSize() - 1]);
  Select<SAsnBmpString>(alias, H225_AliasAddress::e_h323_ID) = std::string(name);
}

// The endpoint description of our gateway: the vendor codes and identification strings.
inline void SetEndpoint(H225_EndpointType& type) {
  type.IncludeOptionalField(H225_EndpointType::e_vendor);
  type.vendor.vendor.t35CountryCode.SetValue(9);
  type.vendor.vendor.manufacturerCode.SetValue(0x4C55);
  type.vendor.IncludeOptionalField(H225_VendorIdentifier::e_productId);
  type.vendor.productId = std::string("Tarvo");
  type.vendor.IncludeOptionalField(H225_VendorIdentifier::e_versionId);
  type.vendor.versionId = std::string("1.0");
  type.IncludeOptionalField(H225_EndpointType::e_gateway);
  type.gateway.IncludeOptionalField(H225_GatewayInfo::e_protocol);
  type.gateway.protocol.SetSize(1);
  auto& protocol = static_cast<H225_SupportedProtocols&>(type.gateway.protocol[0]);
  auto& voice = Select<H225_VoiceCaps>(protocol, H225_SupportedProtocols::e_voice);
  voice.supportedPrefixes.SetSize(1);
  auto& prefix = static_cast<H225_SupportedPrefix&>(voice.supportedPrefixes[0]);
  Select<SAsnIA5String>(prefix.prefix, H225_AliasAddress::e_dialedDigits).SetValue("0");
}

// Three fast-start proposals: G.711 mu-law forward and reverse, and G.729 reverse.
inline void SetFastStart(H225_ArrayOf_SAsnOctetString& fastStart) {
  fastStart.SetSize(3);
  for (unsigned i = 0; i < 3; ++i) {
    H245_OpenLogicalChannel olc(16, 0);
    olc.forwardLogicalChannelNumber.SetValue(i + 1);
    auto& forward = olc.forwardLogicalChannelParameters;
    auto& audio = Select<H245_AudioCapability>(forward.dataType, H245_DataType::e_audioData);
    if (i == 2)
      Select<SAsnInteger>(audio, H245_AudioCapability::e_g729).SetValue(2);
    else
      Select<SAsnInteger>(audio, H245_AudioCapability::e_g711Ulaw64k).SetValue(20);
    auto& h2250 = Select<H245_H2250LogicalChannelParameters>(
        forward.multiplexParameters,
        H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
    h2250.sessionID.SetValue(1);
    h2250.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
    H245Test::SetAddress(h2250.mediaControlChannel, 5001 + 2 * i);
    static_cast<SAsnOctetString&>(fastStart[i]) = Per(olc);
  }
}

// Message body `index` (an H225_H323_UU_PDU_h323_message_body alternative) of a fresh
// user-information, as T.
template <class T>
T& Body(H225_H323_UserInformation& info, unsigned index) {
  return Select<T>(info.h323_uu_pdu.h323_message_body, index);
}

inline void BuildSetup(H225_H323_UserInformation& info) {
  auto& setup = Body<H225_Setup_UUIE>(info, H225_H323_UU_PDU_h323_message_body::e_setup);
  SetProtocol(setup.protocolIdentifier);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_sourceAddress);
  AddDigits(setup.sourceAddress, "4711");
  AddName(setup.sourceAddress, "Alice");
  SetEndpoint(setup.sourceInfo);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_destinationAddress);
  AddDigits(setup.destinationAddress, "0815");
  setup.IncludeOptionalField(H225_Setup_UUIE::e_destCallSignalAddress);
  SetIp(setup.destCallSignalAddress, 20, 1720);
  SetGuid(setup.conferenceID, 0x10);
  setup.conferenceGoal.SetTag(H225_Setup_UUIE_conferenceGoal::e_create, 4);
  setup.callType.SetTag(H225_CallType::e_pointToPoint, 4);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_sourceCallSignalAddress);
  SetIp(setup.sourceCallSignalAddress, 10, 1720);
  SetGuid(setup.callIdentifier.guid, 0x20);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_fastStart);
  SetFastStart(setup.fastStart);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_presentationIndicator);
  setup.presentationIndicator.SetTag(H225_PresentationIndicator::e_presentationAllowed, 4);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_screeningIndicator);
  setup.screeningIndicator.SetValue(3);  // networkProvided
  info.h323_uu_pdu.h245Tunneling.SetValue(true);
}

// Alerting, Call Proceeding and Progress share their first components.
template <class T>
T& BuildProgressLike(H225_H323_UserInformation& info, unsigned index) {
  auto& message = Body<T>(info, index);
  SetProtocol(message.protocolIdentifier);
  SetEndpoint(message.destinationInfo);
  SetGuid(message.callIdentifier.guid, 0x20);
  return message;
}

inline void BuildConnect(H225_H323_UserInformation& info) {
  auto& connect = Body<H225_Connect_UUIE>(info, H225_H323_UU_PDU_h323_message_body::e_connect);
  SetProtocol(connect.protocolIdentifier);
  connect.IncludeOptionalField(H225_Connect_UUIE::e_h245Address);
  SetIp(connect.h245Address, 20, 30000);
  SetEndpoint(connect.destinationInfo);
  SetGuid(connect.conferenceID, 0x10);
  SetGuid(connect.callIdentifier.guid, 0x20);
  connect.IncludeOptionalField(H225_Connect_UUIE::e_fastStart);
  SetFastStart(connect.fastStart);
  info.h323_uu_pdu.h245Tunneling.SetValue(true);
}

inline void BuildReleaseComplete(H225_H323_UserInformation& info, unsigned reason) {
  auto& release = Body<H225_ReleaseComplete_UUIE>(info, H225_H323_UU_PDU_h323_message_body::e_releaseComplete);
  SetProtocol(release.protocolIdentifier);
  release.IncludeOptionalField(H225_ReleaseComplete_UUIE::e_reason);
  release.reason.SetTag(reason, 4);
  if (reason == H225_ReleaseCompleteReason::e_nonStandardReason) {
    auto& data = static_cast<H225_NonStandardParameter&>(release.reason.GetObject());
    auto& id = Select<H225_H221NonStandard>(data.nonStandardIdentifier, H225_NonStandardIdentifier::e_h221NonStandard);
    id.t35CountryCode.SetValue(9);
    id.manufacturerCode.SetValue(0x4C55);
    data.data = Octets{1, 2};
  } else if (reason == H225_ReleaseCompleteReason::e_replaceWithConferenceInvite) {
    SetGuid(static_cast<H225_ConferenceIdentifier&>(release.reason.GetObject()), 0x30);
  } else if (reason == H225_ReleaseCompleteReason::e_securityError) {
    static_cast<H225_SecurityErrors&>(release.reason.GetObject()).SetTag(H225_SecurityErrors::e_securityReplay, 4);
  }
  SetGuid(release.callIdentifier.guid, 0x20);
}

// One H.450.1 APDU holding one invoke of `opcode` with its argument octets (none when empty).
inline Octets H4501Invoke(unsigned opcode, const Octets& argument) {
  H4501_SupplementaryService apdu(16, 0);
  auto& list = Select<H4501_ArrayOf_ROS>(apdu.serviceApdu, H4501_ServiceApdus::e_rosApdus);
  list.SetSize(1);
  auto& invoke = Select<X880_Invoke>(static_cast<X880_ROS&>(list[0]), X880_ROS::e_invoke);
  invoke.invokeId = 1;
  invoke.opcode.SetTag(X880_Code::e_local, 4);
  invoke.opcode.GetAsInteger() = opcode;
  if (!argument.empty()) {
    invoke.IncludeOptionalField(X880_Invoke::e_argument);
    invoke.argument = argument;
  }
  return Per(apdu);
}

inline Octets TransferInitiateArg() {
  H4502_CTInitiateArg arg(16, 0);
  arg.callIdentity.SetValue("12");
  AddDigits(static_cast<H225_ArrayOf_AliasAddress&>(
                static_cast<SAsnArray&>(arg.reroutingNumber.destinationAddress)),
            "4712");
  return Per(arg);
}

inline Octets TransferSetupArg() {
  H4502_CTSetupArg arg(16, 0);
  arg.callIdentity.SetValue("12");
  return Per(arg);
}

inline Octets CallingNameArg() {
  H4508_NameIdentificationArg arg(16, 0);
  auto& allowed = Select<H4508_NamePresentationAllowed>(arg.name, H4508_Name::e_namePresentationAllowed);
  Select<SAsnOctetString>(allowed, H4508_NamePresentationAllowed::e_simpleName) = std::string("Alice");
  return Per(arg);
}

// A Facility with the empty body carrying H.450 APDUs.
inline void BuildSupplementary(H225_H323_UserInformation& info, const std::vector<Octets>& apdus) {
  info.h323_uu_pdu.h323_message_body.SetTag(H225_H323_UU_PDU_h323_message_body::e_empty, 4);
  info.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService);
  info.h323_uu_pdu.h4501SupplementaryService.SetSize(apdus.size());
  for (size_t i = 0; i < apdus.size(); ++i)
    static_cast<SAsnOctetString&>(info.h323_uu_pdu.h4501SupplementaryService[i]) = apdus[i];
  info.h323_uu_pdu.h245Tunneling.SetValue(true);
}

// RAS: message `index` (an H225_RasMessage alternative) of the frame, as T, with its sequence number.
template <class T>
T& Ras(H225_RasMessage& ras, unsigned index) {
  auto& message = Select<T>(ras, index);
  message.requestSeqNum.SetValue(100 + index);
  return message;
}

// The registration our gatekeeper client sends: full, or the lightweight renewal.
inline void BuildRrq(H225_RasMessage& ras, bool lightweight) {
  auto& rrq = Ras<H225_RegistrationRequest>(ras, H225_RasMessage::e_registrationRequest);
  SetProtocol(rrq.protocolIdentifier);
  rrq.discoveryComplete.SetValue(true);
  rrq.callSignalAddress.SetSize(1);
  SetIp(static_cast<H225_TransportAddress&>(rrq.callSignalAddress[0]), 10, 1720);
  rrq.rasAddress.SetSize(1);
  SetIp(static_cast<H225_TransportAddress&>(rrq.rasAddress[0]), 10, 1719);
  SetEndpoint(rrq.terminalType);
  rrq.endpointVendor = rrq.terminalType.vendor;
  rrq.IncludeOptionalField(H225_RegistrationRequest::e_timeToLive);
  rrq.timeToLive.SetValue(300);
  if (lightweight) {
    rrq.keepAlive.SetValue(true);
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_gatekeeperIdentifier);
    rrq.gatekeeperIdentifier = std::string("GK");
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_endpointIdentifier);
    rrq.endpointIdentifier = std::string("EP1");
  } else {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_terminalAlias);
    AddDigits(rrq.terminalAlias, "4711");
    AddName(rrq.terminalAlias, "Alice");
  }
}

// The confirmation of our gatekeeper, with our call information in its non-standard data.
inline void BuildRcf(H225_RasMessage& ras) {
  auto& rcf = Ras<H225_RegistrationConfirm>(ras, H225_RasMessage::e_registrationConfirm);
  SetProtocol(rcf.protocolIdentifier);
  rcf.callSignalAddress.SetSize(1);
  SetIp(static_cast<H225_TransportAddress&>(rcf.callSignalAddress[0]), 1, 1720);
  rcf.endpointIdentifier = std::string("EP1");
  rcf.IncludeOptionalField(H225_RegistrationConfirm::e_gatekeeperIdentifier);
  rcf.gatekeeperIdentifier = std::string("GK");
  rcf.IncludeOptionalField(H225_RegistrationConfirm::e_timeToLive);
  rcf.timeToLive.SetValue(300);
  rcf.IncludeOptionalField(H225_RegistrationConfirm::e_nonStandardData);
  auto& id = Select<H225_H221NonStandard>(rcf.nonStandardData.nonStandardIdentifier,
                                         H225_NonStandardIdentifier::e_h221NonStandard);
  id.t35CountryCode.SetValue(9);
  id.manufacturerCode.SetValue(0x4C55);
  VelkExt_Data data(16, 0);
  data.version = 2;
  auto& callInfo = Select<VelkExt_CallInfo>(data.data_message_body, VelkExt_Data_data_message_body::e_callInfo);
  callInfo.faxType.SetTag(VelkExt_FaxType::e_noFax, 4);
  rcf.nonStandardData.data = Per(data);
}

}  // namespace H225Test
