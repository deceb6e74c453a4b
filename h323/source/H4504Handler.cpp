// Call hold (hold and retrieve notifications, remote hold and retrieve reported to the connection) and
// name identification (the calling name in Setup, the connected name in Connect).
#include "h323/H323Connection.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H450Services.h"
#include "velklib/Trace.h"

#include <chrono>
#include <thread>

// ---- H4504Handler ------------------------------------------------------------------------------------

H4504Handler::H4504Handler(H323Connection& connection, H450xDispatcher& dispatcher)
    : H450xHandler(connection, dispatcher) {
  for (int opcode : {HoldNotific, RetrieveNotific, RemoteHold, RemoteRetrieve})
    dispatcher.AddOpcodeHandler(opcode, this);
}

bool H4504Handler::OnReceivedInvoke(int opcode, unsigned invokeId, int linkedId, const SAsnOctetString*) {
  currentInvokeId = invokeId;
  switch (opcode) {
    case HoldNotific: OnRcvLocalCallHold(linkedId); break;
    case RetrieveNotific: OnRcvLocalCallRtv(linkedId); break;
    case RemoteHold: OnRcvRmtCallHold(linkedId); break;
    case RemoteRetrieve: OnRcvRmtCallRetrv(linkedId); break;
    default:
      currentInvokeId = 0;
      return false;
  }
  return true;
}

void H4504Handler::OnRcvLocalCallHold(int) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H4504Handler::OnRcvLocalCallHold",
           "() Received a holdNotific Invoke APDU from the remote endpoint.");
}

void H4504Handler::OnRcvLocalCallRtv(int) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H4504Handler::OnRcvLocalCallRtv",
           "() Received a retrieveNotific Invoke APDU from the remote endpoint.");
}

void H4504Handler::OnRcvRmtCallHold(int) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H4504Handler::OnRcvRmtCallHold",
           "() Received a remoteCallHold Invoke APDU from the remote endpoint.");
  connection.OnReceivedHoldReq();
}

void H4504Handler::OnRcvRmtCallRetrv(int) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H4504Handler::OnRcvRmtCallRetrv",
           "() Received a remoteCallRetrieve Invoke APDU from the remote endpoint.");
  std::this_thread::sleep_for(std::chrono::milliseconds(retrievePause));
  connection.OnReceivedActReq();
}

bool H4504Handler::SendHoldOrRetrieve(bool notify, int opcode, const char* notifyText, const char* answerText) {
  H450ServiceAPDU apdu;
  if (notify) {
    VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H4504Handler::SendHoldOrRetrieve", notifyText);
    currentInvokeId = dispatcher.GetNextInvokeId();
    apdu.BuildInvoke(currentInvokeId, opcode);
  } else {
    VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H4504Handler::SendHoldOrRetrieve", answerText);
    apdu.BuildReturnResult(currentInvokeId);
  }
  return apdu.SendInFacility(connection);
}

bool H4504Handler::HoldCall(bool notify) {
  holdState = 1;
  return SendHoldOrRetrieve(notify, HoldNotific, "() Transmitting a holdNotific Invoke APDU to the remote endpoint.",
                            "() Transmitting a remoteHold.rr APDU to the remote endpoint.");
}

bool H4504Handler::RetrieveCall(bool notify) {
  holdState = 0;
  return SendHoldOrRetrieve(notify, RetrieveNotific,
                            "() Transmitting a retrieveNotific Invoke APDU to the remote endpoint.",
                            "() Transmitting a remoteRetrieve.rr APDU to the remote endpoint.");
}

// ---- H4508Handler ------------------------------------------------------------------------------------

H4508Handler::H4508Handler(H323Connection& connection, H450xDispatcher& dispatcher)
    : H450xHandler(connection, dispatcher) {
  dispatcher.AddOpcodeHandler(CallingName, this);
}

bool H4508Handler::OnReceivedInvoke(int opcode, unsigned invokeId, int, const SAsnOctetString*) {
  if (opcode != CallingName) {
    currentInvokeId = 0;
    return false;
  }
  currentInvokeId = invokeId;
  return true;
}

void H4508Handler::AttachToSetup(H323SignalPDU& setup, std::string name) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H4508Handler::AttachToSetup",
           "H450.8\tAttaching a CallingPartyName Invoke PDU to this Setup message.");
  AttachName(setup, name, CallingName);
}

void H4508Handler::AttachToConnect(H323SignalPDU& connect, std::string name) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H4508Handler::AttachToConnect",
           "H450.8\tAttaching ConnectedName Invoke PDU to this Connect message.");
  AttachName(connect, name, ConnectedName);
}

void H4508Handler::AttachName(H323SignalPDU& pdu, const std::string& name, int opcode) {
  currentInvokeId = dispatcher.GetNextInvokeId();
  H450ServiceAPDU apdu;
  if (opcode == CallingName)
    apdu.BuildCallingNameAPDU(currentInvokeId, name);
  else
    apdu.BuildConnctdNameAPDU(currentInvokeId, name);
  apdu.AttachSupplSrvAPDU(pdu);
}
