// What a phone asks of its call with supplementary services: hold by the far end (the control layer
// decides and answers it), retrieve by the far end (a ringing second call of the phone is given up,
// the capability exchange and the master/slave determination start again so that the phone opens its
// channel anew), and the transfer of the call to the phone's consultation call: at once when that
// call is connected, delayed until it answers while it rings, cancelled with both calls when there is
// nothing to transfer to.
#include "h323/H245Negotiator.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "SH323ConnTrace.h"

#include "VkTCL/Common.h"
#include "velklib/Ref.h"

bool SH323Connection::OnReceivedHoldReq() {
  static const char* const kName = "SH323Connection::OnReceivedHoldReq";
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  CONN_TRACE(Tools::TraceInfo3, kName, " 'Hold' requested from remote side");
  SH323BaseCall* call = m_BaseCall;
  if (!VkTCL::IsReadable(call)) {
    CONN_TRACE(Tools::TraceError, kName, " invalid base call!");
    return false;
  }
  // The control layer's hold acknowledge empties the capabilities and closes the channels.
  const int result = call->Hold(0);
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, kName, " Error at Hold: " << SH323BaseCall::ResultToString(unsigned(result)));
    return false;
  }
  return true;
}

bool SH323Connection::OnReceivedActReq() {
  static const char* const kName = "SH323Connection::OnReceivedActReq";
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  CONN_TRACE(Tools::TraceInfo3, kName, "  working on H.450.4 remoteCallRetrieve");

  // A second call of the phone that still rings is given up: the phone went back to this one.
  SH323BaseCall* call = m_BaseCall;
  VkTCL::SDevice* device = VkTCL::IsReadable(call) ? call->GetDevice() : nullptr;
  if (VkTCL::IsReadable(device)) {
    CONN_TRACE(Tools::TraceInfo3, kName, "() search for secondary call for device: " << static_cast<void*>(device));
    if (auto secondary = Tools::SRef<SH323Connection>::Adopt(endpoint.SearchSecCallOnDevice(GetCallToken(), device),
                                                            VK_HERE)) {
      CONN_TRACE(Tools::TraceInfo3, kName, "() found secondary call: " << secondary->GetCallToken());
      if (!secondary->IsConnected()) {
        CONN_TRACE(Tools::TraceWarning, kName, "() TERMINATE secondary call: " << secondary->GetCallToken());
        secondary->CnnctionCleanup(VkTCL::ResultCallCanceled);
        secondary->ClearCall(LocalTermination);
      }
    }
  }

  H245NegTerminalCapabilitySet* capabilityExchange = GetCapabilityExchange();
  if (!VkTCL::IsReadable(capabilityExchange)) {
    CONN_TRACE(Tools::TraceError, kName, " Could not send TerminalCapabilitySet!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName,
             " SEND H.245 new full TerminalCapabilitySet to make peer side open its logical channel.");
  capabilityExchange->Reset();
  if (!capabilityExchange->Start()) {
    CONN_TRACE(Tools::TraceError, kName, " Could not send TerminalCapabilitySet!");
    return false;
  }
  H245NegMasterSlaveDetermination* masterSlave = GetMasterSlaveDetermination();
  if (!VkTCL::IsReadable(masterSlave) || !masterSlave->Start()) {
    CONN_TRACE(Tools::TraceError, kName, " Could not start MasterSlaveDetermination!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName, " Started MasterSlaveDetermination on H.450.4 remoteCallRetrieve.");
  StartHoldTimer(HoldTimeoutMs);
  m_HoldState = StartedRmtActPassive;
  return true;
}

bool SH323Connection::OnReceivedCTRequest(H323Connection& other) {
  static const char* const kName = "SH323Connection::OnReceivedCTRequest";
  if (!VkTCL::IsReadable(&other)) return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  auto* consultation = dynamic_cast<SH323Connection*>(&other);
  if (!VkTCL::IsReadable(consultation)) {
    CONN_TRACE(Tools::TraceError, kName, " invalid TransferredTo call!");
    return false;
  }
  auto consultationCall = Tools::SRef<SH323BaseCall>::Adopt(consultation->GetBaseCall(), VK_HERE);
  if (!consultationCall) {
    CONN_TRACE(Tools::TraceError, kName, " invalid base call!");
    return false;
  }
  VkTCL::SAddressParams called;
  consultationCall->GetCalledAddress(called);

  bool handled = true;
  if (consultation->IsConnected()) {
    CONN_TRACE(Tools::TraceInfo3, kName,
               " 'CallTransfer' requested, transferingC " << GetCallToken() << ", transferredToC "
                                                          << consultation->GetCallToken());
    // The control layer joins the far ends of the two calls.
    const int result = consultationCall->Transfer(m_BaseCall);
    if (result != 0) {
      CONN_TRACE(Tools::TraceError, kName, " Error at Transfer: " << SH323BaseCall::ResultToString(unsigned(result)));
      handled = false;
    }
  } else if (!called.GetAddress().empty()) {
    // The consultation call still rings: it carries the transfer out when it is answered, unless the
    // timer gives up on both calls first.
    CONN_TRACE(Tools::TraceWarning, kName, "() consultation call not yet connected -> delay transfer!");
    if (auto previous = Tools::SRef<SH323Connection>::Adopt(GetTransferredConnection(), VK_HERE))
      previous->SetTransferredConnection(nullptr);
    consultation->SetTransferredConnection(this);
    SetTransferredConnection(consultation);
    StartDelayedTransferTimer(m_DelayedTransferWaitMs);
  } else {
    CONN_TRACE(Tools::TraceError, kName, "() consultation call NOT available -> cancel connection!");
    consultation->CnnctionCleanup(VkTCL::ResultCallCanceled);
    consultation->ClearCall(LocalTermination);
    CnnctionCleanup(VkTCL::ResultCallCanceled);
    ClearCall(LocalTermination);
    SetConnectionState(NoConnectionActive);
  }
  return handled;
}
