/*
 * Builds, encodes, decodes and traces the messages of H.323: call signalling, H.245 control and
 * RAS. The builders choose an alternative of an ASN.1 CHOICE, fill in the fields they were given
 * and return a reference into the PDU itself, so the caller can add more before sending. A
 * signalling PDU has two halves, the Q.931 frame in q931pdu and the H.225 structure it inherits,
 * and on writing the second is PER-encoded into the User-User element of the first. A RAS PDU is
 * encoded straight to octets, while the control PDU has builders only. Read and Write are thin
 * wrappers: ProcessReadData and PrepareWriteData do the work on plain octets, without a transport.
 */
#include "h323/H323PDU.h"

#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#include <iomanip>

// Object identifiers whose last number is the protocol version: 5 for H.225.0 and 12 for H.245.
// They go out in the messages that carry a protocolIdentifier, so a change here alters what the
// peer is told about the fields it may expect.
const char* const H225ProtocolID = "0.0.8.2250.0.5";
const char* const H245ProtocolID = "0.0.8.245.0.12";

namespace {

// Selects alternative `index` of a CHOICE and returns the new value as T.
template <class T>
T& Select(SAsnChoice& choice, unsigned index) {
  // SetTag has to come first, since it decides which object the choice holds. The cast is not
  // checked at run time, so T must be exactly the type that belongs to index.
  choice.SetTag(index, AsnDefaultTagClass);
  return static_cast<T&>(choice.GetObject());
}

// A message that carries a logical channel number or a sequence number, that number set.
template <class T>
T& WithChannel(SAsnObject& message, unsigned number) {
  // An unchecked cast again: the message must already have been selected as a T, which is why
  // callers pass the result of a Build... call for the same type directly.
  auto& m = static_cast<T&>(message);
  m.forwardLogicalChannelNumber.SetValue(number);
  return m;
}

template <class T>
T& WithSequence(SAsnObject& message, unsigned sequenceNumber) {
  auto& m = static_cast<T&>(message);
  m.sequenceNumber.SetValue(sequenceNumber);
  return m;
}

void SetGuid(H225_GloballyUniqueID& guid, const std::vector<unsigned char>& octets) { guid.SetValue(octets); }

// A dump of octets in a trace line of the H.225 module.
void Dump(int level, unsigned module, const void* object, const char* name, const char* title,
          const unsigned char* data, size_t length) {
  // Tested first, so that a disabled level costs no hex formatting. Data is not copied and only
  // has to live for the call.
  if (!Tools::TraceTest(level, module)) return;
  Tools::TraceHexDump(level, module, __FILE__, __LINE__, data, int(length), title, object, 0, name);
}

}  // namespace

// --- Signalling PDU -------------------------------------------------------------------------------------

H323SignalPDU::H323SignalPDU() : H225_H323_UserInformation(16, AsnUniversal) {}

H323SignalPDU::~H323SignalPDU() = default;

// Gives the H.225 half a fresh value before choosing the body, so no field or optional flag of an
// earlier message survives. The assignment goes to the base class only, which leaves q931pdu and
// the frame just built in it alone. NoIndex leaves no body chosen and is the one case that returns
// null, so builders that pass a real body dereference the result without a test. They cast it as
// well, so body and type must match.
SAsnObject* H323SignalPDU::SelectBody(unsigned body) {
  static_cast<H225_H323_UserInformation&>(*this) = H225_H323_UserInformation(16, AsnUniversal);
  if (body == SAsnChoice::NoIndex) return nullptr;
  h323_uu_pdu.h323_message_body.SetTag(body, AsnDefaultTagClass);
  return &h323_uu_pdu.h323_message_body.GetObject();
}

// Fills both halves: numbers and display text go into the Q.931 frame, identifiers and endpoint
// data into the H.225 body. Empty numbers are left out of the frame.
H225_Setup_UUIE& H323SignalPDU::BuildSetup(const H323Connection& connection, unsigned callRef,
                                           const std::string& calling, const std::string& called,
                                           const std::string& display, bool canOverlapSend, bool restricted,
                                           bool sendingComplete, bool privatePlan) {
  q931pdu.BuildSetup(callRef, display, sendingComplete);
  // The calling number uses plan 9 when privatePlan is set and 1 otherwise. A restricted caller
  // passes 1 and 0 as the last two arguments, any other caller -1 and -1. The called number below
  // keeps plan 1 in both cases.
  if (!calling.empty())
    q931pdu.SetCallingPartyNumber(calling, privatePlan ? 9 : 1, 0, restricted ? 1 : -1, restricted ? 0 : -1);
  if (!called.empty()) q931pdu.SetCalledPartyNumber(called, 1, 0);
  auto& setup = *static_cast<H225_Setup_UUIE*>(SelectBody(SetupBody));
  setup.protocolIdentifier = H225ProtocolID;
  // The conference and the call each get a GUID from a call of their own, so the two are
  // independent. The builder takes no identifiers as arguments: a caller that needs them later has
  // to read them from the returned body, and one that has its own must overwrite them there.
  SetGuid(setup.conferenceID, H323GenerateGUID());
  setup.conferenceGoal.SetTag(H225_Setup_UUIE_conferenceGoal::e_create, AsnDefaultTagClass);
  setup.callType.SetTag(H225_CallType::e_pointToPoint, AsnDefaultTagClass);
  // PER sends a presence bit for each optional field. Setting the value alone does not set that
  // bit, so the field is included first and then filled.
  setup.IncludeOptionalField(H225_Setup_UUIE::e_callIdentifier);
  SetGuid(setup.callIdentifier.guid, H323GenerateGUID());
  setup.IncludeOptionalField(H225_Setup_UUIE::e_mediaWaitForConnect);
  setup.mediaWaitForConnect.SetValue(false);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_canOverlapSend);
  setup.canOverlapSend.SetValue(canOverlapSend);
  connection.GetEndPoint().SetEndpointTypeInfo(setup.sourceInfo, connection.GetEndpointTypeHint());
  return setup;
}

// The caller passes the call identifier because an answer must repeat the one received in the
// Setup; a new one would not match the call at the peer.
H225_CallProceeding_UUIE& H323SignalPDU::BuildCallProceeding(const H323Connection& connection, unsigned callRef,
                                                             const std::vector<unsigned char>& callIdentifier) {
  q931pdu.BuildCallProceeding(callRef);
  auto& body = *static_cast<H225_CallProceeding_UUIE*>(SelectBody(CallProceedingBody));
  body.protocolIdentifier = H225ProtocolID;
  SetGuid(body.callIdentifier.guid, callIdentifier);
  connection.GetEndPoint().SetEndpointTypeInfo(body.destinationInfo, connection.GetEndpointTypeHint());
  return body;
}

H225_Alerting_UUIE& H323SignalPDU::BuildAlerting(const H323Connection& connection, unsigned callRef,
                                                 const std::vector<unsigned char>& callIdentifier,
                                                 const Q931::ProgressIndicator& progress) {
  // The progress indicator belongs to the Q.931 half only; nothing of it is copied into the H.225
  // body.
  q931pdu.BuildAlerting(callRef, progress);
  auto& body = *static_cast<H225_Alerting_UUIE*>(SelectBody(AlertingBody));
  body.protocolIdentifier = H225ProtocolID;
  SetGuid(body.callIdentifier.guid, callIdentifier);
  connection.GetEndPoint().SetEndpointTypeInfo(body.destinationInfo, connection.GetEndpointTypeHint());
  return body;
}

// Answers with the identifiers of the existing call and conference, where BuildSetup makes new
// ones. The display text is no parameter here: it comes from displayName, which therefore has to
// be set before the call.
H225_Connect_UUIE& H323SignalPDU::BuildConnect(const H323Connection& connection, unsigned callRef,
                                               const std::vector<unsigned char>& callIdentifier,
                                               const std::vector<unsigned char>& conferenceID) {
  q931pdu.BuildConnect(callRef, displayName);
  auto& body = *static_cast<H225_Connect_UUIE*>(SelectBody(ConnectBody));
  body.protocolIdentifier = H225ProtocolID;
  SetGuid(body.conferenceID, conferenceID);
  SetGuid(body.callIdentifier.guid, callIdentifier);
  connection.GetEndPoint().SetEndpointTypeInfo(body.destinationInfo, connection.GetEndpointTypeHint());
  return body;
}

// Builds an ordinary Connect and adds the H.245 listening address only if the peer can use it.
// Port 0 means there is no listener, and the address is then left out whatever the peer is. With a
// port and a loopback local address, a peer on the LAN gets no h245Address, while a peer that is
// itself on loopback gets one.
H225_Connect_UUIE& H323SignalPDU::BuildConnectWithH245(const H323Connection& connection, unsigned callRef,
                                                       const std::vector<unsigned char>& callIdentifier,
                                                       const std::vector<unsigned char>& conferenceID,
                                                       const Tools::SInAddr& localAddress, unsigned port) {
  auto& body = BuildConnect(connection, callRef, callIdentifier, conferenceID);
  // 127.0.0.1 is no address for a peer elsewhere; a peer on the loopback network reaches it.
  const H323TransportTCP* signalling = connection.GetSignallingChannel();
  const bool peerOnLoopback = signalling != nullptr && signalling->GetRemoteIp().AsString().rfind("127.", 0) == 0;
  if ((peerOnLoopback || localAddress != Tools::SInAddr(127, 0, 0, 1)) && port != 0) {
    body.IncludeOptionalField(H225_Connect_UUIE::e_h245Address);
    H323SetTransportAddress(body.h245Address, localAddress, port);
  }
  return body;
}

// Takes call reference, direction and call identifier from the connection, so it is only usable
// once those are known there. The side that answered the call is the destination, so
// HadAnsweredCall() stands where other builders pass fromDest.
H225_Progress_UUIE& H323SignalPDU::BuildProgress(const H323Connection& connection,
                                                 const Q931::ProgressIndicator& progress, unsigned cause) {
  q931pdu.BuildProgress(connection.GetCallReference(), connection.HadAnsweredCall(), progress, cause);
  auto& body = *static_cast<H225_Progress_UUIE*>(SelectBody(ProgressBody));
  body.protocolIdentifier = H225ProtocolID;
  connection.GetEndPoint().SetEndpointTypeInfo(body.destinationInfo, connection.GetEndpointTypeHint());
  SetGuid(body.callIdentifier.guid, connection.GetCallIdentifier());
  return body;
}

// The notification travels in the Q.931 half. Call reference and direction come from the
// connection, but the call identifier is the one the caller passes.
H225_Notify_UUIE& H323SignalPDU::BuildNotify(const H323Connection& connection, unsigned notification,
                                             const std::vector<unsigned char>& callIdentifier) {
  q931pdu.BuildNotify(connection.GetCallReference(), connection.HadAnsweredCall(), notification);
  auto& body = *static_cast<H225_Notify_UUIE*>(SelectBody(NotifyBody));
  body.protocolIdentifier = H225ProtocolID;
  SetGuid(body.callIdentifier.guid, callIdentifier);
  body.IncludeOptionalField(H225_Notify_UUIE::e_tokens);  // tokens, an empty list
  return body;
}

// Carries further dialled digits for a call already being set up. They travel as a called party
// number in the Q.931 half, with the same plan and type as in BuildSetup, while the H.225 body
// only identifies the call. Digits are not tested for being empty here, so the element is set in
// any case.
H225_Information_UUIE& H323SignalPDU::BuildInformation(unsigned callRef, bool fromDest, const std::string& digits,
                                                       const std::vector<unsigned char>& callIdentifier) {
  q931pdu.BuildInformation(callRef, fromDest);
  q931pdu.SetCalledPartyNumber(digits, 1, 0);
  auto& body = *static_cast<H225_Information_UUIE*>(SelectBody(InformationBody));
  body.protocolIdentifier = H225ProtocolID;
  body.IncludeOptionalField(H225_Information_UUIE::e_callIdentifier);
  SetGuid(body.callIdentifier.guid, callIdentifier);
  return body;
}

// With empty set, the body is the EmptyBody alternative and carries neither protocol nor call
// identifier. That is still a chosen body, unlike the NoIndex used by BuildSetupAcknowledge.
void H323SignalPDU::BuildFacility(const H323Connection& connection, bool empty) {
  q931pdu.BuildFacility(connection.GetCallReference(), connection.HadAnsweredCall());
  if (empty) {
    SelectBody(EmptyBody);
    return;
  }
  auto& body = *static_cast<H225_Facility_UUIE*>(SelectBody(FacilityBody));
  body.protocolIdentifier = H225ProtocolID;
  body.IncludeOptionalField(H225_Facility_UUIE::e_callIdentifier);
  SetGuid(body.callIdentifier.guid, connection.GetCallIdentifier());
}

void H323SignalPDU::BuildFacilityWithIE(const H323Connection& connection, bool empty,
                                        const Tools::SByteArray& facility) {
  BuildFacility(connection, empty);
  // Added once the frame has been built as a Facility message. The octets go into the Q.931 half
  // as they are and do not touch the H.225 body.
  q931pdu.SetFacility(facility);
}

// The cause goes into the Q.931 half in every case; the H.225 reason is an addition to it.
H225_ReleaseComplete_UUIE& H323SignalPDU::BuildReleaseComplete(const H323Connection& connection,
                                                               const H225_ReleaseCompleteReason& reason,
                                                               unsigned cause) {
  q931pdu.BuildReleaseComplete(connection.GetCallReference(), connection.HadAnsweredCall(), cause);
  auto& body = *static_cast<H225_ReleaseComplete_UUIE*>(SelectBody(ReleaseCompleteBody));
  body.protocolIdentifier = H225ProtocolID;
  SetGuid(body.callIdentifier.guid, connection.GetCallIdentifier());
  // A reason for which no alternative was chosen holds no object. The field is then left out,
  // because a choice without an alternative cannot be encoded.
  if (reason.GetObjectPtr()) {
    body.IncludeOptionalField(H225_ReleaseComplete_UUIE::e_reason);
    body.reason = reason;
  }
  return body;
}

// For a release where there is no connection to ask: the caller supplies reference and direction,
// and the call identifier is sixteen zero octets because no call is known. No H.225 reason is
// included.
void H323SignalPDU::BuildReleaseComplete(unsigned callRef, bool fromDest, unsigned cause) {
  q931pdu.BuildReleaseComplete(callRef, fromDest, cause);
  auto& body = *static_cast<H225_ReleaseComplete_UUIE*>(SelectBody(ReleaseCompleteBody));
  body.protocolIdentifier = H225ProtocolID;
  SetGuid(body.callIdentifier.guid, std::vector<unsigned char>(16, 0));
}

// Sent as plain Q.931 with no H.225 body, as is BuildStatus. ProcessReadData accepts both message
// types without a User-User element, so the two directions agree.
void H323SignalPDU::BuildSetupAcknowledge(unsigned callRef) {
  q931pdu.BuildSetupAcknowledge(callRef);
  SelectBody(SAsnChoice::NoIndex);
}

void H323SignalPDU::BuildStatus(unsigned callRef, bool fromDest) {
  q931pdu.BuildStatus(callRef, fromDest);
  SelectBody(SAsnChoice::NoIndex);
}

// Encodes the H.225 half and stores it as the User-User element of the frame. PrepareWriteData
// calls this only while that element is missing, so whoever changes the body after the element
// exists has to call it again, or the old octets are sent. If encoding fails, q931pdu is left as
// it was.
bool H323SignalPDU::BuildQ931() {
  SPerStream stream;
  Encode(stream);
  // Must run before data() and size() are used: it finishes the last, partly filled octet and
  // tells whether encoding succeeded.
  if (!stream.CompleteEncoding()) {
    VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, 0, "H323SignalPDU::BuildQ931",
             "() ### Exception in ASN encode thrown! ### " << stream.GetErrorReason());
    return false;
  }
  // The old element is removed first, so the frame holds a single User-User element however often
  // this is called.
  q931pdu.RemoveIE(Q931::UserUserIE);
  q931pdu.SetIE(Q931::UserUserIE, stream.data(), stream.size());
  return true;
}

// Returns false both when the transport fails and when the octets cannot be decoded; a caller that
// must tell them apart has to look at the transport.
bool H323SignalPDU::Read(H323Transport& transport) {
  Tools::SByteArray octets;
  if (!transport.ReadPDU(octets)) return false;
  return ProcessReadData(octets);
}

bool H323SignalPDU::Write(H323Transport& transport) {
  Tools::SByteArray octets;
  if (!PrepareWriteData(octets)) return false;
  return transport.WritePDU(octets);
}

// Decodes the Q.931 frame, then the H.225 structure inside its User-User element. True means
// either that both were decoded or that the frame is of a type allowed to come without the
// element.
bool H323SignalPDU::ProcessReadData(const Tools::SByteArray& octets) {
  const unsigned module = H323TraceH225();
  Dump(Tools::TraceInfo2, module, this, "H323SignalPDU::Read", "() Received raw data:", octets.GetPointer(),
       size_t(octets.GetSize()));
  // Cleared before anything is parsed, so a frame without a User-User element cannot appear to
  // carry the body of the message read before it.
  static_cast<H225_H323_UserInformation&>(*this) = H225_H323_UserInformation(16, AsnUniversal);
  if (!q931pdu.Decode(octets)) {
    VK_TRACE(Tools::TraceError, module, this, 0, "H323SignalPDU::Read", "() Parse error of Q931 PDU");
    Dump(Tools::TraceError, module, this, "H323SignalPDU::Read", "Hexdump of invalid message: ",
         octets.GetPointer(), size_t(octets.GetSize()));
    return false;
  }
  if (q931pdu.HasIE(Q931::UserUserIE)) {
    const Tools::SByteArray user = q931pdu.GetIE(Q931::UserUserIE);
    // The octets come from the network, so an exception raised while decoding or printing is
    // turned into a failed read here instead of leaving through the caller.
    try {
      SPerStream stream(user.GetPointer(), size_t(user.GetSize()));
      if (Decode(stream)) {
        VK_TRACE(Tools::TraceInfo2, module, this, 0, "H323SignalPDU::Read",
                 "() Received PDU:" << Tools::TraceNewLine << std::setprecision(2) << *this);
        return true;
      }
      VK_TRACE(Tools::TraceError, module, this, 0, "H323SignalPDU::Read",
               "() Read error: PER decode failure if Q.931 User-User IE");
      // Printed before the reset further down, which would leave nothing of the partial result to
      // show.
      VK_TRACE(Tools::TraceInfo, module, this, 0, "H323SignalPDU::Read",
               "() Partial PDU:" << Tools::TraceNewLine << std::setprecision(2) << *this);
    } catch (...) {
      VK_TRACE(Tools::TraceFatal, module, this, 0, "H323SignalPDU::Read", "() ### Exception in ASN decode thrown! ###");
    }
    // Nothing half-decoded stays behind.
    static_cast<H225_H323_UserInformation&>(*this) = H225_H323_UserInformation(16, AsnUniversal);
    return false;
  }
  // These types are complete as plain Q.931. Any other, such as a Setup, needs its H.225 body and
  // is refused without it. On that failure q931pdu still holds the decoded frame, while the H.225
  // half is empty.
  switch (q931pdu.GetMessageType()) {
    case Q931::SetupAckMsg:
    case Q931::NotifyMsg:
    case Q931::StatusEnquiryMsg:
    case Q931::InformationMsg:
    case Q931::StatusMsg:
      VK_TRACE(Tools::TraceInfo2, module, this, 0, "H323SignalPDU::Read",
               "() Received PDU:" << Tools::TraceNewLine << std::setprecision(2) << *this);
      return true;
    default:
      VK_TRACE(Tools::TraceError, module, this, 0, "H323SignalPDU::Read", "() No Q931 User-User IE");
      VK_TRACE(Tools::TraceInfo, module, this, 0, "H323SignalPDU::Read",
               "() Received Q.931 PDU:" << Tools::TraceNewLine << std::setprecision(2) << q931pdu);
      return false;
  }
}

// Covers three cases: a User-User element already present is sent unchanged, a body without one is
// encoded now, and a PDU with neither goes out as bare Q.931. Only a failed H.225 encoding makes
// it return false, and octets is then not written.
bool H323SignalPDU::PrepareWriteData(Tools::SByteArray& octets) {
  if (!q931pdu.HasIE(Q931::UserUserIE) && HasBody() && !BuildQ931()) return false;
  // Has to follow BuildQ931, because the H.225 octets are part of the frame encoded here. The
  // trace below comes later still, since PrintOn shows the H.225 half only when the element
  // exists.
  q931pdu.Encode(octets);
  if (Tools::TraceTest(Tools::TraceInfo2, H323TraceH225())) {
    VK_TRACE(Tools::TraceInfo2, H323TraceH225(), this, 0, "H323SignalPDU::Write",
             "() Sending PDU:" << Tools::TraceNewLine << std::setprecision(2) << *this);
    Dump(Tools::TraceInfo2, H323TraceH225(), this, "H323SignalPDU::Write", "", octets.GetPointer(),
         size_t(octets.GetSize()));
  }
  return true;
}

// The stream's precision serves as the indentation depth, which is why the trace calls set it to
// 2. With depth 2, setw(14) puts four spaces before the ten characters of "q931pdu = ", nested
// values get depth 4, and setw(3) puts two spaces before the closing brace.
void H323SignalPDU::PrintOn(std::ostream& out) const {
  const int indent = int(out.precision());
  out << "{" << Tools::TraceNewLine << std::setw(indent + 12) << "q931pdu = " << std::setprecision(indent + 2)
      << q931pdu;
  if (q931pdu.HasIE(Q931::UserUserIE)) {
    out << Tools::TraceNewLine << std::setw(indent + 12) << "h225pdu = " << std::setprecision(indent + 2);
    // Called with the class name, because an unqualified PrintOn would enter this same function
    // again.
    H225_H323_UserInformation::PrintOn(out);
  }
  out << Tools::TraceNewLine << std::setw(indent + 1) << "}";
  // The nested output raised the precision; restoring it keeps the caller's own indentation right.
  out.precision(indent);
}

// --- Control PDU ----------------------------------------------------------------------------------------

H323ControlPDU::H323ControlPDU() : H245_MultimediaSystemControlMessage(0, AsnUniversal) {}

H323ControlPDU::~H323ControlPDU() = default;

// An H.245 message is a choice within a choice: kind selects request, response, command or
// indication, and k selects the message within that class. BuildRequest with
// e_masterSlaveDetermination, for example, sets the outer tag to e_request and the inner one to
// the message. The reference points into this PDU, so it must not be used after another message
// has been built in it.
SAsnObject& H323ControlPDU::BuildKind(unsigned kind, unsigned k) {
  auto& inner = Select<SAsnChoice>(*this, kind);
  inner.SetTag(k, AsnDefaultTagClass);
  return inner.GetObject();
}

SAsnObject& H323ControlPDU::BuildRequest(unsigned k) {
  return BuildKind(H245_MultimediaSystemControlMessage::e_request, k);
}
SAsnObject& H323ControlPDU::BuildResponse(unsigned k) {
  return BuildKind(H245_MultimediaSystemControlMessage::e_response, k);
}
SAsnObject& H323ControlPDU::BuildCommand(unsigned k) {
  return BuildKind(H245_MultimediaSystemControlMessage::e_command, k);
}
SAsnObject& H323ControlPDU::BuildIndication(unsigned k) {
  return BuildKind(H245_MultimediaSystemControlMessage::e_indication, k);
}

H245_MasterSlaveDetermination& H323ControlPDU::BuildMasterSlaveDetermination(unsigned terminalType,
                                                                             unsigned statusDeterminationNumber) {
  auto& msd =
      static_cast<H245_MasterSlaveDetermination&>(BuildRequest(H245_RequestMessage::e_masterSlaveDetermination));
  msd.terminalType.SetValue(terminalType);
  msd.statusDeterminationNumber.SetValue(statusDeterminationNumber);
  return msd;
}

// In H.245 the decision names the role of the terminal that receives the ack. The flag is
// therefore the peer's role: true tells the peer that it is the slave.
H245_MasterSlaveDeterminationAck& H323ControlPDU::BuildMasterSlaveDeterminationAck(bool slave) {
  auto& ack = static_cast<H245_MasterSlaveDeterminationAck&>(
      BuildResponse(H245_ResponseMessage::e_masterSlaveDeterminationAck));
  ack.decision.SetTag(
      slave ? H245_MasterSlaveDeterminationAck_decision::e_slave : H245_MasterSlaveDeterminationAck_decision::e_master,
      AsnDefaultTagClass);
  return ack;
}

H245_MasterSlaveDeterminationReject& H323ControlPDU::BuildMasterSlaveDeterminationReject(unsigned cause) {
  auto& reject = static_cast<H245_MasterSlaveDeterminationReject&>(
      BuildResponse(H245_ResponseMessage::e_masterSlaveDeterminationReject));
  reject.cause.SetTag(cause, AsnDefaultTagClass);
  return reject;
}

// Starts from the empty set and adds the multiplex capability and the local capabilities. The
// sequence number is the one the peer repeats in its ack or reject.
H245_TerminalCapabilitySet& H323ControlPDU::BuildTerminalCapabilitySet(const H323Connection& connection,
                                                                       unsigned sequenceNumber) {
  auto& tcs = BuildEmptyTerminalCapabilitySet(sequenceNumber);
  tcs.IncludeOptionalField(H245_TerminalCapabilitySet::e_multiplexCapability);
  auto& h2250 = Select<H245_H2250Capability>(tcs.multiplexCapability, H245_MultiplexCapability::e_h2250Capability);
  h2250.maximumAudioDelayJitter.SetValue(connection.GetEndPoint().jitterValue);
  // Each of the three multipoint capabilities gets one distribution entry with its default
  // contents, so none of the lists goes out empty.
  for (H245_MultipointCapability* multipoint : {&h2250.receiveMultipointCapability,
                                                &h2250.transmitMultipointCapability,
                                                &h2250.receiveAndTransmitMultipointCapability})
    multipoint->mediaDistributionCapability.SetSize(1);
  connection.GetLocalCapabilities().BuildPDU(tcs);
  return tcs;
}

// A message in its own right as well as the base of the full set: in H.323 a set without
// capabilities tells the peer to stop sending media until a new set arrives.
H245_TerminalCapabilitySet& H323ControlPDU::BuildEmptyTerminalCapabilitySet(unsigned sequenceNumber) {
  auto& tcs = WithSequence<H245_TerminalCapabilitySet>(BuildRequest(H245_RequestMessage::e_terminalCapabilitySet),
                                                       sequenceNumber);
  tcs.protocolIdentifier = H245ProtocolID;
  return tcs;
}

H245_TerminalCapabilitySetAck& H323ControlPDU::BuildTerminalCapabilitySetAck(unsigned sequenceNumber) {
  return WithSequence<H245_TerminalCapabilitySetAck>(BuildResponse(H245_ResponseMessage::e_terminalCapabilitySetAck),
                                                     sequenceNumber);
}

H245_TerminalCapabilitySetReject& H323ControlPDU::BuildTerminalCapabilitySetReject(unsigned sequenceNumber,
                                                                                   unsigned cause) {
  auto& reject = WithSequence<H245_TerminalCapabilitySetReject>(
      BuildResponse(H245_ResponseMessage::e_terminalCapabilitySetReject), sequenceNumber);
  reject.cause.SetTag(cause, AsnDefaultTagClass);
  return reject;
}

H245_OpenLogicalChannel& H323ControlPDU::BuildOpenLogicalChannel(unsigned number) {
  return WithChannel<H245_OpenLogicalChannel>(BuildRequest(H245_RequestMessage::e_openLogicalChannel), number);
}

H245_OpenLogicalChannelAck& H323ControlPDU::BuildOpenLogicalChannelAck(unsigned number) {
  return WithChannel<H245_OpenLogicalChannelAck>(BuildResponse(H245_ResponseMessage::e_openLogicalChannelAck), number);
}

H245_OpenLogicalChannelReject& H323ControlPDU::BuildOpenLogicalChannelReject(unsigned number, unsigned cause) {
  auto& reject = WithChannel<H245_OpenLogicalChannelReject>(
      BuildResponse(H245_ResponseMessage::e_openLogicalChannelReject), number);
  reject.cause.SetTag(cause, AsnDefaultTagClass);
  return reject;
}

// The confirm belongs to the indication class, although it follows an open request and its ack;
// built as a response it would carry the wrong outer tag.
H245_OpenLogicalChannelConfirm& H323ControlPDU::BuildOpenLogicalChannelConfirm(unsigned number) {
  return WithChannel<H245_OpenLogicalChannelConfirm>(
      BuildIndication(H245_IndicationMessage::e_openLogicalChannelConfirm), number);
}

// For a channel this side opened itself. Closing one that the peer opened has to be asked for with
// BuildRequestChannelClose.
H245_CloseLogicalChannel& H323ControlPDU::BuildCloseLogicalChannel(unsigned number) {
  auto& clc = WithChannel<H245_CloseLogicalChannel>(BuildRequest(H245_RequestMessage::e_closeLogicalChannel), number);
  clc.source.SetTag(H245_CloseLogicalChannel_source::e_lcse, AsnDefaultTagClass);
  return clc;
}

H245_CloseLogicalChannelAck& H323ControlPDU::BuildCloseLogicalChannelAck(unsigned number) {
  return WithChannel<H245_CloseLogicalChannelAck>(BuildResponse(H245_ResponseMessage::e_closeLogicalChannelAck),
                                                  number);
}

H245_RequestChannelClose& H323ControlPDU::BuildRequestChannelClose(unsigned number, unsigned reason) {
  auto& rcc = WithChannel<H245_RequestChannelClose>(BuildRequest(H245_RequestMessage::e_requestChannelClose), number);
  rcc.IncludeOptionalField(H245_RequestChannelClose::e_reason);
  rcc.reason.SetTag(reason, AsnDefaultTagClass);
  return rcc;
}

H245_RequestChannelCloseAck& H323ControlPDU::BuildRequestChannelCloseAck(unsigned number) {
  return WithChannel<H245_RequestChannelCloseAck>(BuildResponse(H245_ResponseMessage::e_requestChannelCloseAck),
                                                  number);
}

H245_RequestChannelCloseReject& H323ControlPDU::BuildRequestChannelCloseReject(unsigned number) {
  return WithChannel<H245_RequestChannelCloseReject>(BuildResponse(H245_ResponseMessage::e_requestChannelCloseReject),
                                                     number);
}

// An indication rather than a response: it comes from the side that sent the close request, when
// it stops waiting for the answer.
H245_RequestChannelCloseRelease& H323ControlPDU::BuildRequestChannelCloseRelease(unsigned number) {
  return WithChannel<H245_RequestChannelCloseRelease>(
      BuildIndication(H245_IndicationMessage::e_requestChannelCloseRelease), number);
}

// Sets the sequence number only; the requested modes are for the caller to add through the
// returned reference.
H245_RequestMode& H323ControlPDU::BuildRequestMode(unsigned sequenceNumber) {
  return WithSequence<H245_RequestMode>(BuildRequest(H245_RequestMessage::e_requestMode), sequenceNumber);
}

H245_RequestModeAck& H323ControlPDU::BuildRequestModeAck(unsigned sequenceNumber, unsigned response) {
  auto& ack = WithSequence<H245_RequestModeAck>(BuildResponse(H245_ResponseMessage::e_requestModeAck), sequenceNumber);
  ack.response.SetTag(response, AsnDefaultTagClass);
  return ack;
}

H245_RequestModeReject& H323ControlPDU::BuildRequestModeReject(unsigned sequenceNumber, unsigned cause) {
  auto& reject =
      WithSequence<H245_RequestModeReject>(BuildResponse(H245_ResponseMessage::e_requestModeReject), sequenceNumber);
  reject.cause.SetTag(cause, AsnDefaultTagClass);
  return reject;
}

// The number must be that of the request being answered, as the requester uses it to pair the two
// and measure the delay.
H245_RoundTripDelayResponse& H323ControlPDU::BuildRoundTripDelayResponse(unsigned sequenceNumber) {
  return WithSequence<H245_RoundTripDelayResponse>(BuildResponse(H245_ResponseMessage::e_roundTripDelayResponse),
                                                   sequenceNumber);
}

H245_UserInputIndication& H323ControlPDU::BuildUserInputIndication(const std::string& text) {
  auto& uii = static_cast<H245_UserInputIndication&>(BuildIndication(H245_IndicationMessage::e_userInput));
  Select<SAsnGeneralString>(uii, H245_UserInputIndication::e_alphanumeric).SetString(text);
  return uii;
}

// Builds a single tone with optional timing, where zero stands for "not given". A tone '5' with
// duration 100, logical channel 0 and timestamp 800 carries the duration but no rtp part, so the
// timestamp is dropped too.
H245_UserInputIndication& H323ControlPDU::BuildUserInputIndicationTone(char tone, unsigned duration,
                                                                       unsigned logicalChannel, unsigned timestamp) {
  auto& uii = static_cast<H245_UserInputIndication&>(BuildIndication(H245_IndicationMessage::e_userInput));
  auto& signal = Select<H245_UserInputIndication_signal>(uii, H245_UserInputIndication::e_signal);
  signal.signalType.SetString(std::string(1, tone));
  if (duration != 0) {
    signal.IncludeOptionalField(H245_UserInputIndication_signal::e_duration);
    signal.duration.SetValue(duration);
  }
  // Channel 0 is the H.245 control channel itself and never carries media, so the value is free to
  // mean that no channel was named.
  if (logicalChannel != 0) {
    signal.IncludeOptionalField(H245_UserInputIndication_signal::e_rtp);
    signal.rtp.logicalChannelNumber.SetValue(logicalChannel);
    signal.rtp.IncludeOptionalField(H245_UserInputIndication_signal_rtp::e_timestamp);
    signal.rtp.timestamp.SetValue(timestamp);
  }
  return uii;
}

// Returns a message that was not understood to its sender. The PDU is overwritten before received
// is looked at, so received must be a different object from this one.
H245_FunctionNotUnderstood& H323ControlPDU::BuildFunctionNotUnderstood(
    const H245_MultimediaSystemControlMessage& received) {
  auto& fnu =
      static_cast<H245_FunctionNotUnderstood&>(BuildIndication(H245_IndicationMessage::e_functionNotUnderstood));
  const unsigned kind = received.GetTag();
  // Selecting the indication chose an alternative already; one only for the three answered kinds.
  fnu.SetTag(SAsnChoice::NoIndex, AsnDefaultTagClass);
  // The tags of the received message and of this choice agree for request, response and command,
  // so kind can be used for both: a received response gives e_response. An indication has the next
  // higher tag and is not answered; for it, and for a message without contents, the result comes
  // back with no alternative chosen, and the caller has to check for that before sending.
  if (kind <= H245_FunctionNotUnderstood::e_command && received.GetObjectPtr()) {
    fnu.SetTag(kind, AsnDefaultTagClass);
    // The alternative is a copy of the received message of the same class.
    SAsnObject* copy = static_cast<SAsnObject*>(received.GetObject().Clone());
    if (copy) {
      switch (kind) {
        case H245_FunctionNotUnderstood::e_request:
          static_cast<H245_RequestMessage&>(fnu.GetObject()) = static_cast<H245_RequestMessage&>(*copy);
          break;
        case H245_FunctionNotUnderstood::e_response:
          static_cast<H245_ResponseMessage&>(fnu.GetObject()) = static_cast<H245_ResponseMessage&>(*copy);
          break;
        // Only a command can get here, since the test above lets no higher tag through.
        default: static_cast<H245_CommandMessage&>(fnu.GetObject()) = static_cast<H245_CommandMessage&>(*copy); break;
      }
      // The assignment copied the contents into the PDU, so the clone is still owned here and has
      // to be freed.
      delete copy;
    }
  }
  return fnu;
}

// The command is a choice itself, so the reason is simply its tag and there is no separate field
// to fill.
H245_EndSessionCommand& H323ControlPDU::BuildEndSessionCommand(unsigned reason) {
  auto& end = static_cast<H245_EndSessionCommand&>(BuildCommand(H245_CommandMessage::e_endSessionCommand));
  end.SetTag(reason, AsnDefaultTagClass);
  return end;
}

// --- RAS PDU --------------------------------------------------------------------------------------------

namespace {

// The step shared by the RAS builders: select the alternative, then set the sequence number. A
// request takes a new number, and an answer must repeat that of its request, since RAS pairs the
// two by it. As in Select, T and index must belong together.
template <class T>
T& Ras(H225_RasMessage& pdu, unsigned index, unsigned seq) {
  auto& message = Select<T>(pdu, index);
  message.requestSeqNum.SetValue(seq);
  return message;
}

// Kept apart from Ras because only some RAS messages have a protocolIdentifier member; using it
// for another type would not compile.
template <class T>
T& RasWithProtocol(H225_RasMessage& pdu, unsigned index, unsigned seq) {
  auto& message = Ras<T>(pdu, index, seq);
  message.protocolIdentifier = H225ProtocolID;
  return message;
}

template <class T>
T& RasReject(H225_RasMessage& pdu, unsigned index, unsigned seq, unsigned reason) {
  auto& message = Ras<T>(pdu, index, seq);
  message.rejectReason.SetTag(reason, AsnDefaultTagClass);
  return message;
}

}  // namespace

H323RasPDU::H323RasPDU() : H225_RasMessage(0, AsnUniversal) {}

H323RasPDU::~H323RasPDU() = default;

// The literal indexes in these builders are the positions of the messages in the H.225 RasMessage
// choice and are sent as its tag, so they must not be renumbered. Request, confirm and reject
// follow one another, as in 3, 4 and 5 for registration or 15, 16 and 17 for disengage.
H225_GatekeeperRequest& H323RasPDU::BuildGatekeeperRequest(unsigned seq) {
  return RasWithProtocol<H225_GatekeeperRequest>(*this, 0, seq);
}
H225_GatekeeperConfirm& H323RasPDU::BuildGatekeeperConfirm(unsigned seq) {
  return RasWithProtocol<H225_GatekeeperConfirm>(*this, 1, seq);
}
H225_RegistrationRequest& H323RasPDU::BuildRegistrationRequest(unsigned seq) {
  return RasWithProtocol<H225_RegistrationRequest>(*this, 3, seq);
}
H225_RegistrationConfirm& H323RasPDU::BuildRegistrationConfirm(unsigned seq) {
  return RasWithProtocol<H225_RegistrationConfirm>(*this, 4, seq);
}
H225_RegistrationReject& H323RasPDU::BuildRegistrationReject(unsigned seq, unsigned reason) {
  auto& message = RasReject<H225_RegistrationReject>(*this, 5, seq, reason);
  // This reject carries a protocol identifier in addition to its reason, and RasReject sets only
  // the reason.
  message.protocolIdentifier = H225ProtocolID;
  return message;
}
H225_UnregistrationRequest& H323RasPDU::BuildUnregistrationRequest(unsigned seq) {
  return Ras<H225_UnregistrationRequest>(*this, 6, seq);
}
H225_UnregistrationConfirm& H323RasPDU::BuildUnregistrationConfirm(unsigned seq) {
  return Ras<H225_UnregistrationConfirm>(*this, 7, seq);
}
H225_UnregistrationReject& H323RasPDU::BuildUnregistrationReject(unsigned seq, unsigned reason) {
  return RasReject<H225_UnregistrationReject>(*this, 8, seq, reason);
}
H225_AdmissionRequest& H323RasPDU::BuildAdmissionRequest(unsigned seq) {
  return Ras<H225_AdmissionRequest>(*this, 9, seq);
}
H225_AdmissionConfirm& H323RasPDU::BuildAdmissionConfirm(unsigned seq, unsigned bandwidth) {
  auto& message = Ras<H225_AdmissionConfirm>(*this, 10, seq);
  // H.225 counts bandwidth in units of 100 bit/s and the value is stored unconverted, so 1280
  // stands for 128 kbit/s.
  message.bandWidth.SetValue(bandwidth);
  return message;
}
H225_AdmissionReject& H323RasPDU::BuildAdmissionReject(unsigned seq, unsigned reason) {
  return RasReject<H225_AdmissionReject>(*this, 11, seq, reason);
}
H225_BandwidthConfirm& H323RasPDU::BuildBandwidthConfirm(unsigned seq, unsigned bandwidth) {
  auto& message = Ras<H225_BandwidthConfirm>(*this, 13, seq);
  message.bandWidth.SetValue(bandwidth);
  return message;
}
H225_BandwidthReject& H323RasPDU::BuildBandwidthReject(unsigned seq, unsigned reason) {
  return RasReject<H225_BandwidthReject>(*this, 14, seq, reason);
}
H225_DisengageRequest& H323RasPDU::BuildDisengageRequest(unsigned seq) {
  return Ras<H225_DisengageRequest>(*this, 15, seq);
}
H225_DisengageConfirm& H323RasPDU::BuildDisengageConfirm(unsigned seq) {
  return Ras<H225_DisengageConfirm>(*this, 16, seq);
}
H225_DisengageReject& H323RasPDU::BuildDisengageReject(unsigned seq, unsigned reason) {
  return RasReject<H225_DisengageReject>(*this, 17, seq, reason);
}
H225_LocationReject& H323RasPDU::BuildLocationReject(unsigned seq, unsigned reason) {
  return RasReject<H225_LocationReject>(*this, 20, seq, reason);
}
H225_InfoRequestResponse& H323RasPDU::BuildInfoRequestResponse(unsigned seq) {
  return Ras<H225_InfoRequestResponse>(*this, 22, seq);
}
H225_UnknownMessageResponse& H323RasPDU::BuildUnknownMessageResponse(unsigned seq) {
  return Ras<H225_UnknownMessageResponse>(*this, 24, seq);
}

// Returns a result code instead of the bool of the signalling PDU, so the caller can tell an
// interrupted read, a failed transport and an undecodable message apart.
int H323RasPDU::Read(H323Transport& transport) {
  Tools::SByteArray octets;
  if (!transport.ReadPDU(octets)) return ClassifyReadError(transport.GetErrorText());
  return ProcessReadData(octets.GetPointer(), size_t(octets.GetSize()));
}

int H323RasPDU::Write(H323Transport& transport) const {
  std::vector<unsigned char> octets;
  const int prepared = PrepareWriteData(octets);
  if (prepared != WriteOk) return prepared;
  // The array is created at its full size, because the copy writes straight through its pointer
  // and does not make it grow.
  Tools::SByteArray bytes(int(octets.size()));
  std::copy(octets.begin(), octets.end(), bytes.GetPointer());
  return transport.WritePDU(bytes) ? WriteOk : WriteFailed;
}

// Sorts a failed read by the transport's error text. An empty text and the two listed ones count
// as an interruption and are not logged; anything else is logged and returns ReadFailed. The whole
// text is compared, so "Connection reset by peer" would count as a failure.
int H323RasPDU::ClassifyReadError(const std::string& errorText) {
  if (errorText.empty() || errorText == "Interrupted function call" || errorText == "Connection reset")
    return ReadInterrupted;
  VK_TRACE(Tools::TraceError, H323TraceRas(), nullptr, 0, "H323RasPDU::Read", "() Read error: " << errorText);
  return ReadFailed;
}

// Decodes one RAS message from plain octets. A failed decode and an exception both end in
// ReadUndecodable. Whatever was decoded up to then stays in the PDU, unlike in
// H323SignalPDU::ProcessReadData, so the contents count only after ReadOk.
int H323RasPDU::ProcessReadData(const unsigned char* data, size_t length) {
  const unsigned module = H323TraceRas();
  Dump(Tools::TraceInfo3, module, this, "H323RasPDU::Read", "RAS message:", data, length);
  static_cast<H225_RasMessage&>(*this) = H225_RasMessage(0, AsnUniversal);
  try {
    SPerStream stream(data, length);
    if (Decode(stream)) {
      // Good messages are printed only when the debug level is on, although the lines themselves
      // are written at info level. The failure branch below has no such gate, so bad messages
      // already show at info level.
      if (Tools::TraceTest(Tools::TraceDebug, module)) {
        VK_TRACE(Tools::TraceInfo, module, this, 0, "H323RasPDU::Read",
                 "() Received PDU:" << Tools::TraceNewLine << std::setprecision(2) << *this);
        Dump(Tools::TraceInfo, module, this, "H323RasPDU::Read", "", data, length);
      }
      return ReadOk;
    }
    VK_TRACE(Tools::TraceError, module, this, 0, "H323RasPDU::Read", "() Read error: PER decode failure");
    VK_TRACE(Tools::TraceInfo, module, this, 0, "H323RasPDU::Read",
             "() Received PDU:" << Tools::TraceNewLine << std::setprecision(2) << *this);
    Dump(Tools::TraceInfo, module, this, "H323RasPDU::Read", "", data, length);
  } catch (...) {
    VK_TRACE(Tools::TraceFatal, module, this, 0, "H323RasPDU::Read", "() ### Exception in ASN decode thrown! ###");
  }
  return ReadUndecodable;
}

// Encodes without changing the PDU, so the same message can be prepared again, for instance to
// repeat it. On WriteEncodeError the caller's octets keep their old contents, since they are
// assigned only after CompleteEncoding has succeeded.
int H323RasPDU::PrepareWriteData(std::vector<unsigned char>& octets) const {
  const unsigned module = H323TraceRas();
  SPerStream stream;
  Encode(stream);
  if (!stream.CompleteEncoding()) {
    VK_TRACE(Tools::TraceFatal, module, this, 0, "H323RasPDU::Write",
             "() ### Exception in ASN encode thrown! ### " << stream.GetErrorReason());
    return WriteEncodeError;
  }
  octets.assign(stream.begin(), stream.end());
  Dump(Tools::TraceInfo3, module, this, "H323RasPDU::Write", "RAS message:", octets.data(), octets.size());
  if (Tools::TraceTest(Tools::TraceDebug, module)) {
    VK_TRACE(Tools::TraceInfo, module, this, 0, "H323RasPDU::Write",
             "() Sending PDU:" << Tools::TraceNewLine << std::setprecision(2) << *this);
    Dump(Tools::TraceInfo, module, this, "H323RasPDU::Write", "", octets.data(), octets.size());
  }
  return WriteOk;
}
