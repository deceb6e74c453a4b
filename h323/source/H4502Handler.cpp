// Call transfer: the transferred endpoint (callTransferInitiate, then CT-T4 while the new call's
// callTransferSetup awaits its answer) and the transferred-to endpoint (callTransferIdentify answered
// with an endpoint-wide call identity, callTransferSetup clearing the consultation call).
#include "asn/H4502.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/H323TransportAddr.h"
#include "h323/H450Services.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

#define CT_TRACE(level, name, text) \
  VK_TRACE(level, H323TraceStack(), &connection, 0, "H4502Handler::" name, text)

std::string H450GetEndpointAddressString(const H4501_EndpointAddress& address) {
  std::string alias, transport;
  for (size_t i = 0; i < address.destinationAddress.GetSize(); ++i) {
    const auto& entry = static_cast<const H225_AliasAddress&>(address.destinationAddress[i]);
    if (entry.GetObjectPtr() == nullptr) continue;
    if (entry.GetTag() == H225_AliasAddress::e_transportID)
      transport = H323TransportAddr(static_cast<const H225_TransportAddress&>(entry.GetObject()));
    else
      alias = H323GetAliasAddressString(entry);
  }
  if (!alias.empty() && !transport.empty()) return alias + "@" + transport;
  return alias.empty() ? transport : alias;
}

H4502Handler::H4502Handler(H323Connection& connection, H450xDispatcher& dispatcher)
    : H450xHandler(connection, dispatcher) {
  for (int opcode : {CallTransferIdentify, CallTransferAbandon, CallTransferInitiate, CallTransferSetup,
                     CallTransferUpdate, SubaddressTransfer, CallTransferComplete, CallTransferActive})
    dispatcher.AddOpcodeHandler(opcode, this);
}

H4502Handler::~H4502Handler() { ctTimer.Stop(true); }

bool H4502Handler::OnReceivedInvoke(int opcode, unsigned invokeId, int linkedId, const SAsnOctetString* argument) {
  currentInvokeId = invokeId;
  switch (opcode) {
    case CallTransferIdentify: OnRcvCallTransfIdent(linkedId); break;
    case CallTransferAbandon: OnRcvCallTransfAbandon(linkedId); break;
    case CallTransferInitiate: OnRcvCallTInit(linkedId, argument); break;
    case CallTransferSetup: OnRcvCallTransfSetup(linkedId, argument); break;
    case CallTransferActive: OnRcvCallTransfActive(linkedId, argument); break;
    case CallTransferComplete: OnRcvCallTransfComplete(linkedId, argument); break;
    case CallTransferUpdate: OnRcvCallTransfUpdate(linkedId, argument); break;
    case SubaddressTransfer: OnRcvSubaddressTransfer(linkedId, argument); break;
    default:
      currentInvokeId = 0;
      return false;
  }
  return true;
}

void H4502Handler::OnRcvCallTransfIdent(int) {
  const std::string identity = endpoint.AddCallIdentity(connection);
  if (identity.empty()) {
    // An empty identity is no identity: the peer learns that none is to be had.
    SendReturnError(NotAvailable);
    return;
  }
  H450ServiceAPDU apdu;
  X880_ReturnResult& result = apdu.BuildReturnResult(currentInvokeId);

  H4502_CTIdentifyRes identify(16, AsnUniversal);
  identify.callIdentity.SetString(identity);
  auto& aliases = identify.reroutingNumber.destinationAddress;
  const std::string& hint = connection.GetEndpointTypeHint();
  H323TransportAddr address;
  if (const H323TransportTCP* channel = connection.GetSignalChannel()) address = channel->GetLocalAddress();
  aliases.SetSize(hint.empty() ? 1 : 2);
  auto& transportAlias = static_cast<H225_AliasAddress&>(aliases[0]);
  transportAlias.SetTag(H225_AliasAddress::e_transportID, AsnContextSpecific);
  auto& transportAddress = static_cast<H225_TransportAddress&>(transportAlias.GetObject());
  if (!address.SetPDU(transportAddress)) H323TransportAddr::SetIpAddress(transportAddress, Tools::SInAddr(0, 0, 0, 0), 0);
  if (!hint.empty()) H323SetAliasAddress(hint, static_cast<H225_AliasAddress&>(aliases[1]));
  CT_TRACE(Tools::TraceInfo, "OnRcvCallTransfIdent", "() localname= " << hint);
  CT_TRACE(Tools::TraceInfo, "OnRcvCallTransfIdent", "() address= " << address);

  H450ServiceAPDU::SetResult(result, CallTransferIdentify, identify);
  apdu.SendInFacility(connection);
  ctState = CtAwaitSetup;
}

void H4502Handler::StopTimer(const char* name) {
  ctTimer.Stop(false);
  CT_TRACE(Tools::TraceInfo, "StopTimer", "H4502\tStopping timer " << name);
}

void H4502Handler::OnRcvCallTransfAbandon(int) {
  int expected = CtAwaitSetup;
  if (!ctState.compare_exchange_strong(expected, CtIdle)) return;
  StopTimer("CT-T2");
  currentInvokeId = 0;
}

void H4502Handler::OnRcvCallTInit(int, const SAsnOctetString* argument) {
  initiateReceived = true;
  H4502_CTInitiateArg initiate(16, AsnUniversal);
  if (!DecodeArguments(argument, initiate, InvalidReroutingNumber)) {
    CT_TRACE(Tools::TraceWarning, "OnRcvCallTInit",
             "() Received a CallTransferInitiate APDU without rerouting number!");
    initiate = H4502_CTInitiateArg(16, AsnUniversal);
  }
  const std::string rerouting = H450GetEndpointAddressString(initiate.reroutingNumber);
  CT_TRACE(Tools::TraceInfo, "OnRcvCallTInit",
           "() Received a CallTransferInitiate APDU from the remote endpoint to remote party: " << rerouting);
  // Known before the new call starts: it may fail before the request is decided.
  const unsigned invokeId = currentInvokeId.load();
  {
    std::lock_guard<std::mutex> guard(transferLock);
    transferAnswer = TransferAnswer::Deciding;
    transferInvokeId = invokeId;
    deferredError = 0;
  }
  std::string newToken;
  // A counted reference.
  auto other = Tools::SRef<H323Connection>::Adopt(
      endpoint.SetupTransfer(connection.GetCallToken(), initiate.callIdentity.GetValue(), rerouting, newToken, nullptr),
      VK_HERE);
  const bool accepted = other && connection.OnReceivedCTRequest(*other);
  // A refusal is the answer; an accepted transfer whose new call failed meanwhile gets that failure.
  int error = Unspecified;
  {
    std::lock_guard<std::mutex> guard(transferLock);
    if (accepted) error = deferredError;
    transferAnswer = accepted && error == 0 ? TransferAnswer::Accepted : TransferAnswer::None;
    deferredError = 0;
  }
  if (error != 0) AnswerInvoke(invokeId, error);
  other.Reset(VK_HERE);
}

void H4502Handler::OnRcvCallTransfSetup(int, const SAsnOctetString* argument) {
  H4502_CTSetupArg setup(16, AsnUniversal);
  if (!DecodeArguments(argument, setup, UnrecognizedCallIdentity)) return;
  const std::string identity = setup.callIdentity.GetValue();
  if (identity.empty()) {
    // A transfer without consultation.
    int expected = CtIdle;
    ctState.compare_exchange_strong(expected, CtAwaitSetupResponse);
    return;
  }
  auto consultation = Tools::SRef<H323Connection>::Adopt(endpoint.FindCallIdentity(identity), VK_HERE);
  if (!consultation) {
    SendReturnError(UnrecognizedCallIdentity);
    return;
  }
  consultation->HdlConsultationTransfer(identity, connection);
  consultation.Reset(VK_HERE);
}

void H4502Handler::OnRcvCallTransfUpdate(int, const SAsnOctetString* argument) {
  H4502_CTUpdateArg update(16, AsnUniversal);
  DecodeArguments(argument, update, -1);
}

void H4502Handler::OnRcvSubaddressTransfer(int, const SAsnOctetString* argument) {
  H4502_SubaddressTransferArg subaddress(16, AsnUniversal);
  DecodeArguments(argument, subaddress, -1);
}

void H4502Handler::OnRcvCallTransfComplete(int, const SAsnOctetString* argument) {
  H4502_CTCompleteArg complete(16, AsnUniversal);
  DecodeArguments(argument, complete, -1);
}

void H4502Handler::OnRcvCallTransfActive(int, const SAsnOctetString* argument) {
  H4502_CTActiveArg active(16, AsnUniversal);
  DecodeArguments(argument, active, -1);
}

void H4502Handler::onReceivedAdmReject(int reason) {
  CT_TRACE(Tools::TraceInfo, "onReceivedAdmReject", "() Admission reject during a transfer, reason " << reason);
}

void H4502Handler::HdlConsultationTransfer(const std::string& identity, H323Connection&) {
  int expected = CtAwaitSetup;
  if (!ctState.compare_exchange_strong(expected, CtIdle)) return;
  endpoint.RemoveCallIdentity(identity);
  StopTimer("CT-T2");
  CT_TRACE(Tools::TraceInfo, "HdlConsultationTransfer",
           "H450.2\tConsultation Transfer successful, clearing secondary call");
  currentInvokeId = 0;
  endpoint.ClearCall(connection.GetCallToken(), H323Connection::LocalTermination);
}

void H4502Handler::AwaitSetupResponse(const std::string& token, const std::string& identity) {
  transferCallToken = token;
  callIdentity = identity;
  ctState = CtAwaitSetupResponse;
  CT_TRACE(Tools::TraceInfo, "AwaitSetupResponse", "H450.2\tStarting timer CT-T4");
  ctTimer = endpoint.callTransferTimeouts[3];
}

bool H4502Handler::OnReceivedReturnResult(const X880_ReturnResult& returnResult) {
  // Taken from state 3 here, so that an expiring CT-T4 cannot act on the same transfer.
  int expected = CtAwaitSetupResponse;
  if (returnResult.invokeId.GetValue() == currentInvokeId && ctState.compare_exchange_strong(expected, CtIdle))
    OnRcvSetupReturnResult();
  return true;
}

bool H4502Handler::OnReceivedReturnError(int errorCode, const X880_ReturnError& returnError) {
  int expected = CtAwaitSetupResponse;
  if (returnError.invokeId.GetValue() == currentInvokeId && ctState.compare_exchange_strong(expected, CtIdle))
    OnRcvSetupReturnError(errorCode);
  return true;
}

void H4502Handler::OnRcvSetupReturnResult() {
  StopTimer("CT-T4");
  ctState = CtIdle;
  currentInvokeId = 0;
  endpoint.ClearCall(transferCallToken, H323Connection::LocalTermination);
}

void H4502Handler::OnRcvSetupReturnError(int errorCode) {
  ctState = CtIdle;
  currentInvokeId = 0;
  StopTimer("CT-T4");
  ForwardReturnError(errorCode);
}

void H4502Handler::ForwardReturnError(int errorCode) {
  // Found locked: the lock is given back here.
  H323Connection* transferred = endpoint.FindConnectionWithLock(transferCallToken);
  if (transferred == nullptr) return;
  transferred->AnswerTransferInvoke(errorCode);
  transferred->Unlock();
}

void H4502Handler::SendReturnError(int errorCode) {
  dispatcher.SendReturnError(currentInvokeId, errorCode);
  currentInvokeId = 0;
}

void H4502Handler::AnswerTransfer(int errorCode) {
  unsigned invokeId;
  {
    std::lock_guard<std::mutex> guard(transferLock);
    if (transferAnswer == TransferAnswer::Deciding) {
      if (deferredError == 0) deferredError = errorCode;
      return;
    }
    if (transferAnswer != TransferAnswer::Accepted) return;
    transferAnswer = TransferAnswer::None;
    invokeId = transferInvokeId;
  }
  AnswerInvoke(invokeId, errorCode);
}

void H4502Handler::AnswerInvoke(unsigned invokeId, int errorCode) {
  // By its own id: a later invoke may be in hand on the signalling thread by now.
  dispatcher.SendReturnError(invokeId, errorCode);
  currentInvokeId.compare_exchange_strong(invokeId, 0);
}

void H4502Handler::OnCallTransferTimeOut() {
  int state = ctState.load();
  if (state == CtAwaitSetupResponse && ctState.compare_exchange_strong(state, CtIdle)) {
    currentInvokeId = 0;
    CT_TRACE(Tools::TraceInfo2, "OnCallTransferTimeOut",
             "H4502\tTimer CT-T4 has expired on the Transferred Endpoint awaiting a response to a "
             "callTransferSetup APDU.");
    endpoint.ClearCall(connection.GetCallToken(), H323Connection::LocalTermination);
    ForwardReturnError(EstablishmentFailure);
  } else if (state == CtAwaitSetup && ctState.compare_exchange_strong(state, CtIdle)) {
    currentInvokeId = 0;
    CT_TRACE(Tools::TraceInfo, "OnCallTransferTimeOut",
             "H450.2\tTimer CT-T2 has expired on the Transferred-to endpoint awaiting a callTransferSetup APDU.");
  }
}
