/*
 * Offers T.38 fax as an H.245 data capability, checks a peer's offer against it, and creates the
 * logical channel that goes with it. A capability is fixed to one transport mode when built, and
 * that mode decides both what the sending overloads write and which received PDUs are accepted.
 * Sending reads the shared parameters block and receiving overwrites it, so an offer written after
 * a peer's PDU was taken in carries the peer's values. The channel takes the mode from the
 * capability that creates it, reduces it to two flags and leaves the handling of open-channel PDUs
 * to its base class.
 */
#include "h323/H323T38.h"

#include "h323/H323Module.h"

#include "asn/H245.h"
#include "velklib/Trace.h"

namespace {

// Makes the choice hold the alternative for the tag and returns that object, which still belongs
// to the choice. T must be the class of that very alternative: the cast is to a reference, so a
// mismatch throws std::bad_cast instead of giving null.
template <class T>
T& Select(SAsnChoice& choice, unsigned tag) {
  // The tag comes first because it decides which object GetObject hands back.
  choice.SetTag(tag, AsnDefaultTagClass);
  return dynamic_cast<T&>(choice.GetObject());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// H323_T38CapParams

void H323_T38CapParams::PrintOn(std::ostream& out) const {
  // Prints the parameters as one line of fields parted by bars. For rate management and error
  // correction 0 and 1 have names and other values print as UNKNOWN: version 0 with rateManagement
  // 1 starts "v=0|RateMgmt=transferredTCF". The int casts keep the flags as digits even on a
  // stream set to boolalpha.
  out << "v=" << version << "|RateMgmt="
      << (rateManagement == 0 ? "localTCF" : rateManagement == 1 ? "transferredTCF" : "UNKNOWN")
      << "|MaxBitRate=" << maxBitRate << "|FillBitRemoval=" << int(fillBitRemoval)
      << "|TranscodJBIG=" << int(transcodingJBIG) << "|TranscodMMR=" << int(transcodingMMR)
      << "|UDPMaxBufSize=" << udpMaxBuffer << "|UDPMaxDatagrSize=" << udpMaxDatagram << "|UDPErrCorr="
      << (udpErrorCorrection == 0 ? "FEC" : udpErrorCorrection == 1 ? "Redundancy" : "UNKNOWN");
}

// ---------------------------------------------------------------------------------------------
// H323_T38Capability

H323_T38Capability::H323_T38Capability(T38Mode mode) : H323DataCapability(144), mode(mode) {
  VK_TRACE(Tools::TraceInfo3, H323TraceCodec(), this, 0, "H323_T38Capability::H323_T38Capability", "()");
}

H323_T38Capability::~H323_T38Capability() = default;

// Takes a plain int, so a value outside the enumeration still gets a printable answer. The results
// are string literals: callers neither free them nor need to copy them.
const char* H323_T38Capability::ModeName(int mode) {
  switch (mode) {
    case e_UDP: return "UDP";
    case e_TCPuni: return "TCPuni";
    case e_TCPbi: return "TCPbi";
    default: return "UNKNOWN";
  }
}

// For e_TCPbi this gives "T.38-TCPbi".
std::string H323_T38Capability::GetModeName() const { return std::string("T.38-") + ModeName(mode); }

// Orders by the base class first and by mode only when the base finds no difference. The
// parameters are not looked at here: two UDP capabilities with udpMaxDatagram 200 and 400 compare
// as 0 if the base says so.
int H323_T38Capability::Compare(const Tools::SObject& other) const {
  const int base = H323DataCapability::Compare(other);
  if (base != 0) return base;
  const auto* that = dynamic_cast<const H323_T38Capability*>(&other);
  // With no mode to compare on the other side, the base's verdict of equal stands.
  if (that == nullptr) return 0;
  return mode < that->mode ? -1 : mode > that->mode ? 1 : 0;
}

void H323_T38Capability::PrintOn(std::ostream& out) const {
  out << GetModeName() << ' ';
  H323Capability::PrintOn(out);
}

// The copy carries the mode and the current parameters, including any taken from a peer. Nothing
// here keeps a pointer to it.
Tools::SObject* H323_T38Capability::Clone() const { return new H323_T38Capability(*this); }

// The direction is cast without a range check, so it must already be a value of
// H323Channel::Directions. The H.225.0 channel parameters are ignored; the mode is passed on
// because the channel sets its transport flags from it.
H323Channel* H323_T38Capability::CreateChannel(H323Connection& connection, int direction, unsigned sessionID,
                                               const H245_H2250LogicalChannelParameters*) const {
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Capability::CreateChannel",
           "() CreateChannel, sessionID=" << sessionID << " direction=" << direction);
  return new H323_T38Channel(connection, *this, static_cast<H323Channel::Directions>(direction), sessionID, mode);
}

// There is no codec for this capability, so callers must be ready for null.
H323Codec* H323_T38Capability::CreateCodec(int) const { return nullptr; }

bool H323_T38Capability::OnSendingPDU(H245_DataApplicationCapability& pdu) const {
  VK_TRACE(Tools::TraceInfo3, H323TraceCodec(), this, 0, "H323_T38Capability::OnSendingPDU",
           "() OnSendingPDU for capability");
  pdu.maxBitRate.SetValue(parameters.maxBitRate);
  // fax refers to an object inside the PDU, so what the shared overload writes below lands in the
  // message itself.
  auto& fax = Select<H245_DataApplicationCapability_application_t38fax>(
      pdu.application, H245_DataApplicationCapability_application::e_t38fax);
  return OnSendingPDU(fax.t38FaxProtocol, fax.t38FaxProfile);
}

bool H323_T38Capability::OnSendingPDU(H245_DataMode& pdu) const {
  VK_TRACE(Tools::TraceInfo3, H323TraceCodec(), this, 0, "H323_T38Capability::OnSendingPDU", "()");
  pdu.bitRate.SetValue(parameters.maxBitRate);
  auto& fax =
      Select<H245_DataMode_application_t38fax>(pdu.application, H245_DataApplicationCapability_application::e_t38fax);
  return OnSendingPDU(fax.t38FaxProtocol, fax.t38FaxProfile);
}

// Fills the protocol and profile for both public overloads, so a capability and a mode request
// describe the same fax settings. Each optional field is marked as included as well as given a
// value, since an ASN.1 optional field that is not marked present is not sent.
bool H323_T38Capability::OnSendingPDU(H245_DataProtocolCapability& protocol, H245_T38FaxProfile& profile) const {
  // Version, fill bit removal and the transcodings stay 0 and false: we offer plain T.38.
  profile.IncludeOptionalField(H245_T38FaxProfile::e_version);
  profile.version.SetValue(0);
  profile.IncludeOptionalField(H245_T38FaxProfile::e_t38FaxRateManagement);
  // The mode picks the protocol tag and the one options block that goes with it: UDP sends buffer,
  // datagram and error correction settings, the TCP modes send just the direction flag.
  if (mode == e_UDP) {
    protocol.SetTag(H245_DataProtocolCapability::e_udp, AsnDefaultTagClass);
    profile.t38FaxRateManagement.SetTag(parameters.rateManagement != 0 ? H245_T38FaxRateManagement::e_transferredTCF
                                                                       : H245_T38FaxRateManagement::e_localTCF,
                                        AsnDefaultTagClass);
    profile.IncludeOptionalField(H245_T38FaxProfile::e_t38FaxUdpOptions);
    auto& udp = profile.t38FaxUdpOptions;
    udp.IncludeOptionalField(H245_T38FaxUdpOptions::e_t38FaxMaxBuffer);
    udp.t38FaxMaxBuffer.SetValue(parameters.udpMaxBuffer);
    udp.IncludeOptionalField(H245_T38FaxUdpOptions::e_t38FaxMaxDatagram);
    udp.t38FaxMaxDatagram.SetValue(parameters.udpMaxDatagram);
    // Error correction has no presence flag of its own: it goes out whenever the UDP options do. 0
    // selects FEC, any other value redundancy.
    udp.t38FaxUdpEC.SetTag(parameters.udpErrorCorrection != 0 ? H245_T38FaxUdpOptions_t38FaxUdpEC::e_t38UDPRedundancy
                                                              : H245_T38FaxUdpOptions_t38FaxUdpEC::e_t38UDPFEC,
                           AsnDefaultTagClass);
  } else {
    protocol.SetTag(H245_DataProtocolCapability::e_tcp, AsnDefaultTagClass);
    profile.t38FaxRateManagement.SetTag(parameters.rateManagement == 1 ? H245_T38FaxRateManagement::e_transferredTCF
                                                                       : H245_T38FaxRateManagement::e_localTCF,
                                        AsnDefaultTagClass);
    profile.IncludeOptionalField(H245_T38FaxProfile::e_t38FaxTcpOptions);
    // Both TCP modes use the same protocol tag, so this flag is what tells them apart at the
    // receiver.
    profile.t38FaxTcpOptions.t38TCPBidirectionalMode = mode == e_TCPbi;
  }
  return true;
}

// Takes over the peer's values and accepts the PDU if its transport matches this capability's
// mode. Values are stored as they are read, before the transport is checked, and a false return
// does not put the old ones back.
bool H323_T38Capability::OnReceivedPDU(const H245_DataApplicationCapability& pdu) {
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Capability::OnReceivedPDU",
           "() capability=" << *this << ", mode=" << mode);
  // The tag is tested before the cast, and either one failing leaves null, so both cases end in
  // the same refusal below.
  const auto* fax = pdu.application.GetTag() == H245_DataApplicationCapability_application::e_t38fax
                        ? dynamic_cast<const H245_DataApplicationCapability_application_t38fax*>(
                              pdu.application.GetObjectPtr())
                        : nullptr;
  if (fax == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_T38Capability::OnReceivedPDU",
             "() DataApplicationCapability is not T.38 Fax!");
    return false;
  }
  const H245_T38FaxProfile& profile = fax->t38FaxProfile;
  // An optional field the peer left out keeps the value already held, here and for the rate
  // management and UDP sizes below.
  if (profile.HasOptionalField(H245_T38FaxProfile::e_version)) parameters.version = int32_t(profile.version.GetValue());
  if (profile.HasOptionalField(H245_T38FaxProfile::e_t38FaxRateManagement)) {
    switch (profile.t38FaxRateManagement.GetTag()) {
      case H245_T38FaxRateManagement::e_localTCF:
        parameters.rateManagement = H245_T38FaxRateManagement::e_localTCF;
        break;
      case H245_T38FaxRateManagement::e_transferredTCF:
        parameters.rateManagement = H245_T38FaxRateManagement::e_transferredTCF;
        break;
      default:
        VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_T38Capability::OnReceivedPDU",
                 "() Unknown T. 38 fax rate management tag!");
        return false;
    }
  }
  parameters.maxBitRate = uint32_t(pdu.maxBitRate.GetValue());
  parameters.fillBitRemoval = profile.fillBitRemoval.GetValue();
  parameters.transcodingJBIG = profile.transcodingJBIG.GetValue();
  parameters.transcodingMMR = profile.transcodingMMR.GetValue();
  switch (fax->t38FaxProtocol.GetTag()) {
    case H245_DataProtocolCapability::e_tcp:
      // Missing TCP options count as unidirectional. A TCP PDU without them is accepted by an
      // e_TCPuni capability and refused by an e_TCPbi one; with the flag set it is the other way
      // round.
      if (profile.HasOptionalField(H245_T38FaxProfile::e_t38FaxTcpOptions) &&
          profile.t38FaxTcpOptions.t38TCPBidirectionalMode.GetValue()) {
        if (mode != e_TCPbi) {
          VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Capability::OnReceivedPDU",
                   "() Local capability mode is not T.38 bi-directional TCP!");
          return false;
        }
      } else if (mode != e_TCPuni) {
        VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Capability::OnReceivedPDU",
                 "() Local capability mode is not T.38 unidirectional TCP!");
        return false;
      }
      return true;
    case H245_DataProtocolCapability::e_udp: {
      if (mode != e_UDP) {
        VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Capability::OnReceivedPDU",
                 "() Local capability mode is not T.38 UDP!");
        return false;
      }
      // A UDP offer without options is still a match; the buffer, datagram and error correction
      // values stay as they were.
      if (!profile.HasOptionalField(H245_T38FaxProfile::e_t38FaxUdpOptions)) return true;
      const H245_T38FaxUdpOptions& udp = profile.t38FaxUdpOptions;
      if (udp.HasOptionalField(H245_T38FaxUdpOptions::e_t38FaxMaxBuffer))
        parameters.udpMaxBuffer = uint32_t(udp.t38FaxMaxBuffer.GetValue());
      if (udp.HasOptionalField(H245_T38FaxUdpOptions::e_t38FaxMaxDatagram))
        parameters.udpMaxDatagram = uint32_t(udp.t38FaxMaxDatagram.GetValue());
      // Once the options are present the error correction tag must be a known one, and it decides
      // the result: an unknown tag refuses the PDU even though the sizes above are already stored.
      switch (udp.t38FaxUdpEC.GetTag()) {
        case H245_T38FaxUdpOptions_t38FaxUdpEC::e_t38UDPFEC:
          parameters.udpErrorCorrection = H245_T38FaxUdpOptions_t38FaxUdpEC::e_t38UDPFEC;
          return true;
        case H245_T38FaxUdpOptions_t38FaxUdpEC::e_t38UDPRedundancy:
          parameters.udpErrorCorrection = H245_T38FaxUdpOptions_t38FaxUdpEC::e_t38UDPRedundancy;
          return true;
        default:
          VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_T38Capability::OnReceivedPDU",
                   "() Unknown T.38 fax UDP options error correction tag!");
          return false;
      }
    }
    default:
      VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Capability::OnReceivedPDU",
               "() T.38 DataProtocolCapability is neither UDP nor TCP!");
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// H323_T38Channel

H323_T38Channel::H323_T38Channel(H323Connection& connection, const H323Capability& capability, Directions direction,
                                 unsigned sessionID, H323_T38Capability::T38Mode mode)
    : H323DataChannel(connection, capability, direction, sessionID), usesTcp(mode != H323_T38Capability::e_UDP) {
  // Only bi-directional TCP clears this. With usesTcp set above, e_UDP gives false and true,
  // e_TCPuni true and true, e_TCPbi true and false.
  unidirectional = mode != H323_T38Capability::e_TCPbi;
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Channel::H323_T38Channel",
           "(" << capability << ") H323 T.38 channel created.");
}

H323_T38Channel::~H323_T38Channel() {
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Channel::~H323_T38Channel", "()");
}

void H323_T38Channel::Receive() {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_T38Channel::Receive", "() Not implemented!");
}

void H323_T38Channel::Transmit() {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_T38Channel::Transmit", "() Not implemented!");
}

bool H323_T38Channel::OnSendingPDU(H245_OpenLogicalChannel& openPDU) const {
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Channel::OnSendingPDU", "()");
  return H323DataChannel::OnSendingPDU(openPDU);
}

// The base class decides the result, and errorCode is handed to it by reference; nothing is set
// here.
bool H323_T38Channel::OnReceivedPDU(const H245_OpenLogicalChannel& pdu, unsigned& errorCode) {
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Channel::OnReceivedPDU", "()");
  return H323DataChannel::OnReceivedPDU(pdu, errorCode);
}

void H323_T38Channel::CleanUpOnTermination() {
  // A call made while the channel is already terminating returns before the trace and the base
  // clean-up. The flag is only read here, not set.
  if (terminating) return;
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_T38Channel::CleanUpOnTermination", "()");
  H323DataChannel::CleanUpOnTermination();
}
