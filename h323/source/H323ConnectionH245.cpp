// The connection's H.245 half: its negotiators, sending H.245 tunnelled or on the separate
// connection, and the capability exchange hooks.
#include "h323/H245Negotiator.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#include "asn/PerStream.h"

namespace {

constexpr unsigned UU_h245Control = 3;

// The negotiators' reference taken by Init and given back by Delete.
template <class T>
void ReleaseNegotiator(T*& negotiator, bool runDelete) {
  if (negotiator == nullptr) return;
  if (runDelete) negotiator->Delete();
  negotiator->DecRef(__FILE__, __LINE__);
  negotiator = nullptr;
}

}  // namespace

bool H323Connection::Init() {
  masterSlaveProcedure = new (std::nothrow) H245NegMasterSlaveDetermination(endpoint, *this);
  if (masterSlaveProcedure != nullptr) masterSlaveProcedure->IncRef(__FILE__, __LINE__);
  capabilityExchangeProcedure = new (std::nothrow) H245NegTerminalCapabilitySet(endpoint, *this);
  if (capabilityExchangeProcedure != nullptr) capabilityExchangeProcedure->IncRef(__FILE__, __LINE__);
  if (masterSlaveProcedure == nullptr || capabilityExchangeProcedure == nullptr) {
    ReleaseNegotiator(masterSlaveProcedure, false);
    ReleaseNegotiator(capabilityExchangeProcedure, false);
    return false;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::Init", "()");
  return true;
}

void H323Connection::ReleaseNegotiators() {
  ReleaseNegotiator(masterSlaveProcedure, true);
  ReleaseNegotiator(capabilityExchangeProcedure, true);
}

bool H323Connection::WriteControlPDU(H323ControlPDU& pdu) {
  SPerStream stream;
  pdu.Encode(stream);
  if (!stream.CompleteEncoding()) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
             "() Encoding of H.245 PDU failed: " << pdu);
    return false;
  }
  VK_TRACE(Tools::TraceInfo2, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
           (pendingTunnelPDU != nullptr ? "() Building PDU for H.245 tunneling:" : "() Sending PDU:")
               << Tools::TraceNewLine << pdu);
  if (Tools::TraceTest(Tools::TraceInfo2, H323TraceH245()))
    Tools::TraceHexDump(Tools::TraceInfo2, H323TraceH245(), __FILE__, __LINE__, stream.data(), int(stream.size()),
                        "", this, 0, "H323Connection::WriteControlPDU");
  const std::vector<unsigned char> octets(stream.begin(), stream.end());
  if (h245Tunnelling) {
    auto append = [&](H323SignalPDU& signal) {
      signal.h323_uu_pdu.IncludeOptionalField(UU_h245Control);
      auto& control = signal.h323_uu_pdu.h245Control;
      control.SetSize(control.GetSize() + 1);
      static_cast<SAsnOctetString&>(control[control.GetSize() - 1]).SetValue(octets);
    };
    if (pendingTunnelPDU != nullptr) {
      append(*pendingTunnelPDU);
      return true;
    }
    H323SignalPDU facility;
    facility.BuildFacility(*this, true);
    append(facility);
    return WriteSignalPDU(facility);
  }
  if (controlChannel == nullptr) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
             " Sending H.245 message failed (channel not initialised).");
    return false;
  }
  if (!controlChannel->IsOpen()) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
             " Sending H.245 message failed (channel not open).");
    return false;
  }
  Tools::SByteArray bytes(int(octets.size()));
  for (size_t i = 0; i < octets.size(); ++i) bytes[int(i)] = octets[i];
  if (!controlChannel->WritePDU(bytes)) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::WriteControlPDU",
             " Sending H.245 message failed (write failed).");
    return false;
  }
  return true;
}

bool H323Connection::OnCtrlProtError(int, const std::string&) { return true; }

void H323Connection::OnSendCapabilitySet(H245_TerminalCapabilitySet&) {}

void H323Connection::ResetRemoteCapabilities() { remoteCapabilities.RemoveAll(); }

bool H323Connection::OnReceivedCapSet(const H323Capabilities& remoteCaps, const H245_MultiplexCapability* multiplex,
                                      H323ControlPDU&) {
  if (multiplex != nullptr) {
    if (multiplex->GetTag() != 4 || multiplex->GetObjectPtr() == nullptr) {
      VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::OnReceivedCapSet",
               "() CapabilitySet contains unsupported multiplex.");
      return false;
    }
    const auto& h2250 = static_cast<const H245_H2250Capability&>(multiplex->GetObject());
    remoteAudioDelayJitter = int(h2250.maximumAudioDelayJitter.GetValue());
  }
  if (!remoteCapabilities.Merge(remoteCaps)) return false;
  return capabilityExchangeProcedure == nullptr || capabilityExchangeProcedure->Start();
}

bool H323Connection::OnRcvEmptyCapSet() {
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnRcvEmptyCapSet",
           "() Received empty TerminalCapabilitySet.");
  const CallStates old = GetConnectionState();
  SetConnectionState(TransmitterSidePaused);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::OnRcvEmptyCapSet",
           "() Changing connection state from '" << ToString(old) << "' to '" << ToString(TransmitterSidePaused)
                                                 << "'.");
  return true;
}
