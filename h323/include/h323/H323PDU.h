// The PDUs the stack sends and receives: a call-signalling message (Q.931 with the H.225.0 user
// information in its User-User element), an H.245 control message and a RAS message, each with
// builders for the messages the stack originates; and the small H.225.0 helpers (aliases, transport
// addresses, globally unique identifiers).
#pragma once

#include "asn/H225.h"
#include "asn/H245.h"
#include "h323/Q931.h"
#include "velklib/Address.h"
#include "velklib/Array.h"

#include <ostream>
#include <string>
#include <vector>

class H323Connection;
class H323Transport;

// Protocol identifiers we write: H.225.0 version 5, H.245 version 12.
extern const char* const H225ProtocolID;
extern const char* const H245ProtocolID;

class H323SignalPDU : public H225_H323_UserInformation {
public:
  // Alternatives of the h323-message-body choice.
  enum Body : unsigned {
    SetupBody = 0, CallProceedingBody = 1, ConnectBody = 2, AlertingBody = 3, InformationBody = 4,
    ReleaseCompleteBody = 5, FacilityBody = 6, ProgressBody = 7, EmptyBody = 8, NotifyBody = 12
  };

  H323SignalPDU();
  H323SignalPDU(const H323SignalPDU& other) = default;
  H323SignalPDU& operator=(const H323SignalPDU& other) = default;
  ~H323SignalPDU() override;

  void PrintOn(std::ostream& out) const override;

  H225_Setup_UUIE& BuildSetup(const H323Connection& connection, unsigned callRef, const std::string& calling,
                              const std::string& called, const std::string& display, bool canOverlapSend,
                              bool restricted, bool sendingComplete, bool privatePlan);
  H225_CallProceeding_UUIE& BuildCallProceeding(const H323Connection& connection, unsigned callRef,
                                                const std::vector<unsigned char>& callIdentifier);
  H225_Alerting_UUIE& BuildAlerting(const H323Connection& connection, unsigned callRef,
                                    const std::vector<unsigned char>& callIdentifier,
                                    const Q931::ProgressIndicator& progress);
  H225_Connect_UUIE& BuildConnect(const H323Connection& connection, unsigned callRef,
                                  const std::vector<unsigned char>& callIdentifier,
                                  const std::vector<unsigned char>& conferenceID);
  // As BuildConnect; h245Address = the address and port unless the address is 127.0.0.1 or the port 0.
  H225_Connect_UUIE& BuildConnectWithH245(const H323Connection& connection, unsigned callRef,
                                          const std::vector<unsigned char>& callIdentifier,
                                          const std::vector<unsigned char>& conferenceID,
                                          const Tools::SInAddr& localAddress, unsigned port);
  H225_Progress_UUIE& BuildProgress(const H323Connection& connection, const Q931::ProgressIndicator& progress,
                                    unsigned cause);
  H225_Notify_UUIE& BuildNotify(const H323Connection& connection, unsigned notification,
                                const std::vector<unsigned char>& callIdentifier);
  H225_Information_UUIE& BuildInformation(unsigned callRef, bool fromDest, const std::string& digits,
                                          const std::vector<unsigned char>& callIdentifier);
  // With `empty` the body is the empty alternative and nothing else; else a Facility body.
  void BuildFacility(const H323Connection& connection, bool empty);
  void BuildFacilityWithIE(const H323Connection& connection, bool empty, const Tools::SByteArray& facility);
  H225_ReleaseComplete_UUIE& BuildReleaseComplete(const H323Connection& connection,
                                                  const H225_ReleaseCompleteReason& reason, unsigned cause);
  // For a call reference that belongs to no call: the cause only, a call identifier of zeros.
  void BuildReleaseComplete(unsigned callRef, bool fromDest, unsigned cause);
  // Q.931 only.
  void BuildSetupAcknowledge(unsigned callRef);
  void BuildStatus(unsigned callRef, bool fromDest);

  // The user information as aligned PER in the User-User element (replacing one present). False,
  // traced, when it cannot be encoded.
  bool BuildQ931();

  // One PDU read from the transport and decoded; false, traced, on a failed read or what does not
  // read as a signalling message.
  bool Read(H323Transport& transport);
  // Encodes and writes; the transport's result.
  bool Write(H323Transport& transport);

  // What the transport read (one PDU's octets): decoded into the Q.931 part and the user
  // information. False, traced, for anything that does not read as a signalling message.
  bool ProcessReadData(const Tools::SByteArray& octets);
  // The octets to write: the User-User element is built when absent and the body is selected.
  bool PrepareWriteData(Tools::SByteArray& octets);

  bool HasBody() const { return h323_uu_pdu.h323_message_body.GetObjectPtr() != nullptr; }
  unsigned GetBodyIndex() const { return h323_uu_pdu.h323_message_body.GetTag(); }

  Q931& GetQ931() { return q931pdu; }
  const Q931& GetQ931() const { return q931pdu; }
  const std::string& GetDisplayName() const { return displayName; }
  void SetDisplayName(const std::string& name) { displayName = name; }

private:
  // Starts a message: fresh user information, its body (unless none) selected.
  SAsnObject* SelectBody(unsigned body);

  Q931 q931pdu;
  std::string displayName;
};

class H323ControlPDU : public H245_MultimediaSystemControlMessage {
public:
  H323ControlPDU();
  H323ControlPDU(const H323ControlPDU& other) = default;
  H323ControlPDU& operator=(const H323ControlPDU& other) = default;
  ~H323ControlPDU() override;

  // Select request, response, command or indication, then its alternative k.
  SAsnObject& BuildRequest(unsigned k);
  SAsnObject& BuildResponse(unsigned k);
  SAsnObject& BuildCommand(unsigned k);
  SAsnObject& BuildIndication(unsigned k);

  H245_MasterSlaveDetermination& BuildMasterSlaveDetermination(unsigned terminalType,
                                                               unsigned statusDeterminationNumber);
  H245_MasterSlaveDeterminationAck& BuildMasterSlaveDeterminationAck(bool slave);
  H245_MasterSlaveDeterminationReject& BuildMasterSlaveDeterminationReject(unsigned cause);
  // Our H.225.0 multiplex capability and the connection's local capability table and descriptors.
  H245_TerminalCapabilitySet& BuildTerminalCapabilitySet(const H323Connection& connection,
                                                         unsigned sequenceNumber);
  H245_TerminalCapabilitySet& BuildEmptyTerminalCapabilitySet(unsigned sequenceNumber);
  H245_TerminalCapabilitySetAck& BuildTerminalCapabilitySetAck(unsigned sequenceNumber);
  H245_TerminalCapabilitySetReject& BuildTerminalCapabilitySetReject(unsigned sequenceNumber, unsigned cause);
  H245_OpenLogicalChannel& BuildOpenLogicalChannel(unsigned number);
  H245_OpenLogicalChannelAck& BuildOpenLogicalChannelAck(unsigned number);
  H245_OpenLogicalChannelReject& BuildOpenLogicalChannelReject(unsigned number, unsigned cause);
  H245_OpenLogicalChannelConfirm& BuildOpenLogicalChannelConfirm(unsigned number);
  H245_CloseLogicalChannel& BuildCloseLogicalChannel(unsigned number);
  H245_CloseLogicalChannelAck& BuildCloseLogicalChannelAck(unsigned number);
  H245_RequestChannelClose& BuildRequestChannelClose(unsigned number, unsigned reason);
  H245_RequestChannelCloseAck& BuildRequestChannelCloseAck(unsigned number);
  H245_RequestChannelCloseReject& BuildRequestChannelCloseReject(unsigned number);
  H245_RequestChannelCloseRelease& BuildRequestChannelCloseRelease(unsigned number);
  H245_RequestMode& BuildRequestMode(unsigned sequenceNumber);
  H245_RequestModeAck& BuildRequestModeAck(unsigned sequenceNumber, unsigned response);
  H245_RequestModeReject& BuildRequestModeReject(unsigned sequenceNumber, unsigned cause);
  H245_RoundTripDelayResponse& BuildRoundTripDelayResponse(unsigned sequenceNumber);
  H245_UserInputIndication& BuildUserInputIndication(const std::string& text);
  H245_UserInputIndication& BuildUserInputIndicationTone(char tone, unsigned duration, unsigned logicalChannel,
                                                         unsigned timestamp);
  H245_FunctionNotUnderstood& BuildFunctionNotUnderstood(const H245_MultimediaSystemControlMessage& received);
  H245_EndSessionCommand& BuildEndSessionCommand(unsigned reason);

private:
  SAsnObject& BuildKind(unsigned kind, unsigned k);
};

class H323RasPDU : public H225_RasMessage {
public:
  // Results of reading and writing.
  enum ReadResult { ReadOk = 0, ReadFailed = 1, ReadUndecodable = 2, ReadInterrupted = 4 };
  enum WriteResult { WriteOk = 0, WriteFailed = 1, WriteEncodeError = 3 };

  H323RasPDU();
  H323RasPDU(const H323RasPDU& other) = default;
  H323RasPDU& operator=(const H323RasPDU& other) = default;
  ~H323RasPDU() override;

  H225_GatekeeperRequest& BuildGatekeeperRequest(unsigned seq);
  H225_GatekeeperConfirm& BuildGatekeeperConfirm(unsigned seq);
  H225_RegistrationRequest& BuildRegistrationRequest(unsigned seq);
  H225_RegistrationConfirm& BuildRegistrationConfirm(unsigned seq);
  H225_RegistrationReject& BuildRegistrationReject(unsigned seq, unsigned reason);
  H225_UnregistrationRequest& BuildUnregistrationRequest(unsigned seq);
  H225_UnregistrationConfirm& BuildUnregistrationConfirm(unsigned seq);
  H225_UnregistrationReject& BuildUnregistrationReject(unsigned seq, unsigned reason);
  H225_AdmissionRequest& BuildAdmissionRequest(unsigned seq);
  H225_AdmissionConfirm& BuildAdmissionConfirm(unsigned seq, unsigned bandwidth);
  H225_AdmissionReject& BuildAdmissionReject(unsigned seq, unsigned reason);
  H225_BandwidthConfirm& BuildBandwidthConfirm(unsigned seq, unsigned bandwidth);
  H225_BandwidthReject& BuildBandwidthReject(unsigned seq, unsigned reason);
  H225_DisengageRequest& BuildDisengageRequest(unsigned seq);
  H225_DisengageConfirm& BuildDisengageConfirm(unsigned seq);
  H225_DisengageReject& BuildDisengageReject(unsigned seq, unsigned reason);
  H225_LocationReject& BuildLocationReject(unsigned seq, unsigned reason);
  H225_InfoRequestResponse& BuildInfoRequestResponse(unsigned seq);
  H225_UnknownMessageResponse& BuildUnknownMessageResponse(unsigned seq);

  // One datagram read and decoded: a ReadResult.
  int Read(H323Transport& transport);
  // Encoded and written: a WriteResult.
  int Write(H323Transport& transport) const;

  // A failed datagram read by the transport's error text: interruptions and resets are ignored
  // (ReadInterrupted, no trace), anything else is ReadFailed, traced.
  static int ClassifyReadError(const std::string& errorText);
  // A received datagram decoded (ReadOk) or not (ReadUndecodable), traced.
  int ProcessReadData(const unsigned char* data, size_t length);
  // The octets to send (WriteOk), or WriteEncodeError.
  int PrepareWriteData(std::vector<unsigned char>& octets) const;
};

// Alias addresses: dialedDigits when the text is all dialable characters, else h323-ID.
void H323SetAliasAddress(const std::string& text, H225_AliasAddress& alias);
std::string H323GetAliasAddressString(const H225_AliasAddress& alias);
std::string H323GetAliasAddressStringOfType(const H225_AliasAddress& alias, unsigned type);
void H323GetAliasStringsOfType(const H225_ArrayOf_AliasAddress& aliases, unsigned type,
                               std::vector<std::string>& list);
// "ip:a.b.c.d:port" of an ipAddress alternative, else empty.
std::string H323TransportAddressText(const H225_TransportAddress& address);
// A copy of the first address of alternative `type`, or an unset address.
H225_TransportAddress H323FindTransportAddressOfType(const H225_ArrayOf_TransportAddress& addresses, unsigned type);
// ipAddress with the address and port.
void H323SetTransportAddress(H225_TransportAddress& address, const Tools::SInAddr& ip, unsigned port);

// Globally unique identifiers (conference and call identifiers), 16 octets.
std::vector<unsigned char> H323GenerateGUID();
std::vector<unsigned char> H323GetGUIDBytes(const H225_GloballyUniqueID& identifier);
std::vector<unsigned char> H323GetGUIDBytes(const H225_CallIdentifier& identifier);
std::string H323GUIDToString(const std::vector<unsigned char>& octets);
// The identifier text of 16 octets, the stream's fill character restored.
std::ostream& H323PrintGUID(std::ostream& out, const std::vector<unsigned char>& octets);
