// The separate H.245 connection of a call: the listening and connecting sides of the TCP transport
// and the thread that serves the control transport.
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "velklib/Trace.h"

#include "asn/PerStream.h"

H323Transport* H323Transport::CreateCtrlChan(H323Connection&) { return nullptr; }
H323Transport* H323Transport::CreateVkTCLCtrlCh(H323Connection&) { return nullptr; }
bool H323Transport::AcceptCtrlChan(H323Connection&) { return false; }

bool H323Transport::ConnectCtrlChan(H323Connection& connection) {
  if (!Connect()) return false;
  new H245TransportThread(endpoint, connection, *this);
  return true;
}

H323Transport* H323TransportTCP::CreateCtrlChan(H323Connection& connection) {
  H323TransportTCP* control = ListenCtrlChan(connection.GetLocalInterfaceAddr());
  if (control == nullptr) return nullptr;
  H323SignalPDU connect;
  connect.BuildConnectWithH245(connection, connection.GetCallReference(), connection.GetCallIdentifier(),
                               connection.GetConferenceIdentifier(), localAddress, control->GetCtrlListenPort());
  if (!connection.WriteSignalPDU(connect)) {
    delete control;
    return nullptr;
  }
  // The connection knows its control channel before the thread that may accept on it runs.
  connection.SetControlChannel(control);
  new H245TransportThread(endpoint, connection, *control);
  return control;
}

H323Transport* H323TransportTCP::CreateVkTCLCtrlCh(H323Connection& connection) {
  H323TransportTCP* control = ListenCtrlChan(connection.GetLocalInterfaceAddr());
  if (control == nullptr) return nullptr;
  connection.SetH245ListenAddress(localAddress, control->GetCtrlListenPort());
  connection.SetControlChannel(control);
  new H245TransportThread(endpoint, connection, *control);
  return control;
}

bool H323TransportTCP::AcceptCtrlChan(H323Connection& connection) {
  if (AcceptCtrlChan()) return true;
  if (abortAccept || h245Listener == nullptr) return false;
  // No call here has media channels of its own yet, so a call without its H.245 connection ends.
  VK_TRACE(Tools::TraceWarning, H323TraceH245(), this, 0, "H323TransportTCP::AcceptCtrlChan",
           "() Not connected or no open audio channel found -> clear call.");
  connection.ClearCall(H323Connection::AbnormalTermination);
  return false;
}

H245TransportThread::H245TransportThread(H323EndPoint* endpoint, H323Connection& connection,
                                         H323Transport& transport)
    : Tools::SThread(endpoint != nullptr ? endpoint->threadValues[1] : 30000, OwnerDeletes, 2, ReuseThread),
      connection(connection),
      transport(transport) {
  transport.AttachThread(this);
  Resume();
}

void H245TransportThread::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), this, 0, "H245TransportThread::Main",
           "() Started thread (H245TransportThread)");
  if (transport.AcceptCtrlChan(connection)) connection.HandleCtrlChannel();
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), this, 0, "H245TransportThread::Main",
           "() Finished thread (H245TransportThread)");
}

// ---- The connection's side ---------------------------------------------------------------------------

bool H323Connection::StartCtrlChannel(const H225_TransportAddress& h245Address) {
  if (controlChannel != nullptr) return true;
  const Tools::SInAddr local = signallingChannel != nullptr ? signallingChannel->GetLocalIp() : Tools::SInAddr(0, 0, 0, 0);
  auto* control = new H323TransportTCP(&GetEndPoint(), local, 0);
  if (!control->SetRemoteAddress(H323TransportAddr(h245Address))) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::StartCtrlChannel",
             "() Invalid H.245 address: " << H323TransportAddressText(h245Address));
    delete control;
    return false;
  }
  controlChannel = control;
  if (!control->ConnectCtrlChan(*this)) {
    controlChannel = nullptr;
    delete control;
    return false;
  }
  return true;
}

void H323Connection::HandleCtrlChannel() {
  H323Transport* channel = controlChannel;
  if (channel == nullptr) return;
  if (!StartControlNeg()) {
    // The transport belongs to the connection, which closes it when the call ends; the thread that
    // runs here must not delete its own transport.
    VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::HandleCtrlChannel",
             "() Starting H.245 negotiation failed -> closing control channel!");
    channel->Close();
    return;
  }
  Tools::SByteArray pdu;
  while (channel->IsOpen()) {
    if (!channel->ReadPDU(pdu)) {
      if (channel->IsOpen() && GetConnectionState() != ShuttingDownConnection) {
        VK_TRACE(Tools::TraceError, H323TraceH245(), this, 0, "H323Connection::HandleCtrlChannel",
                 "() Read error: " << channel->GetErrorText(Tools::ChannelSlotRead));
        ClearCall(AbnormalTermination);
      }
      break;
    }
    VK_TRACE(Tools::TraceInfo2, H323TraceH245(), this, 0, "H323Connection::HandleCtrlChannel",
             "() Received TPKT: " << pdu.GetSize() << " octets");
    SPerStream stream(pdu.GetPointer(), size_t(pdu.GetSize()));
    if (!HandleCtrlData(stream)) break;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), this, 0, "H323Connection::HandleCtrlChannel",
           "() Control channel closed.");
}

Tools::SInAddr H323Connection::GetLocalInterfaceAddr() const { return Tools::SInAddr(0, 0, 0, 0); }

H323Transport* H323Connection::GetControlChannel() const {
  if (controlChannel != nullptr) return controlChannel;
  return signallingChannel;
}
