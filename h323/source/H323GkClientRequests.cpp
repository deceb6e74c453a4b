// The gatekeeper client's requests: sequence numbers, the table of pending requests with its
// retransmission and time-out, admission and disengage of calls, and the answers to the
// gatekeeper's own requests.
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Gatekeeper.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "h323/RTP.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

#include <iomanip>

#define GK_TRACE(level, name, message) VK_TRACE(level, H323TraceGk(), this, 0, name, message)
#define RAS_TRACE(level, name, message) VK_TRACE(level, H323TraceRas(), this, 0, name, message)

namespace {

}  // namespace

// Numbers run from 1 to 65535 and then start again at 1, so 0 is not handed out: after 65535 the
// counter becomes 65536, which is over the limit and is set back to 1. The lock keeps two callers
// from getting the same number.
unsigned H323Gatekeeper::GetNextSequenceNumber() {
  Tools::SWaitAndSignal guard(lock);
  if (++sequenceCounter > 65535) sequenceCounter = 1;
  return sequenceCounter;
}

// Sends a request and enters it in the table under its sequence number. The record holds only a
// pointer to the caller's PDU, which a resend writes again, so the PDU has to live until
// RemoveRequest. On success the caller owns one reference and gives it back through RemoveRequest;
// on null nothing is pending and there is nothing to give back.
H323Gatekeeper::RASReqInProgress* H323Gatekeeper::MakeRequest(H323RasPDU& request, unsigned sequence) {
  const char* name = "H323Gatekeeper::MakeRequest";
  if (rasChannelInvalid) {
    RAS_TRACE(Tools::TraceError, name, "() RAS channel invalid -> discard request!");
    return nullptr;
  }
  auto* record = new RASReqInProgress;
  record->request = &request;
  // Held through the write: an answer that arrives at once waits for this lock in
  // CheckForReqInProgress and then finds the entry.
  Tools::SWaitAndSignal guard(lock);
  if (transport == nullptr) {
    delete record;
    return nullptr;
  }
  if (Tools::TraceTest(Tools::TraceInfo, H323TraceGk()))
    GK_TRACE(Tools::TraceInfo, name,
             "() SEND RAS " << KindName(request) << ", seqNum= " << sequence << " to "
                            << transport->GetRemoteIp().AsString() << ":" << transport->GetRemotePort());
  // Set before the entry goes into the table, since OnRASReqExpiryCheck measures the time-out from
  // this value.
  record->lastSend = Tools::STimeInterval::Now();
  // The caller's reference, given back by RemoveRequest once the answer is read.
  Tools::SRef<RASReqInProgress> held(record, VK_HERE);
  pending[sequence] = record;
  if (request.Write(*transport) != H323RasPDU::WriteOk) {
    // An unsent request must not stay in the table, or the expiry check would resend a PDU whose
    // caller has already returned.
    pending.erase(sequence);
    lastSendError = transport->GetLastOsError();
    held.Reset(VK_HERE);
    RAS_TRACE(Tools::TraceError, name, "write to socket failed, error=" << lastSendError);
    return nullptr;
  }
  return held.Detach();
}

// Gives back the reference MakeRequest handed out.
void H323Gatekeeper::RemoveRequest(RASReqInProgress* request) {
  {
    Tools::SWaitAndSignal guard(lock);
    // Searched by pointer, because the caller does not pass the number. Finding nothing is normal:
    // an answer or an expiry has then taken the entry out. The search matters when Wait ran out
    // first, as the entry would go on pointing at the caller's PDU.
    for (auto it = pending.begin(); it != pending.end(); ++it)
      if (it->second == request) {
        pending.erase(it);
        break;
      }
  }
  request->DecRef(__FILE__, __LINE__);
}

// Blocks the calling thread until the record is signalled or masterRequestTimeout has passed. -1
// stands for no signal in that time; otherwise the result is the status stored in the record,
// which is Failed when the expiry check gave the request up.
int H323Gatekeeper::Wait(RASReqInProgress* request) {
  if (!request->answer.Wait(masterRequestTimeout)) return -1;
  return request->status;
}

void H323Gatekeeper::Complete(RASReqInProgress* request, int status) {
  // Stored before the signal, so that the thread woken in Wait reads the final status.
  request->status = status;
  request->answer.Signal();
}

// Matches an answer to its request. kind is the tag of the request, not of the answer: an
// admissionConfirm is looked up as admissionRequest. A match takes the entry out of the table, so
// a repeated answer with the same number finds nothing and is dropped with a trace.
H323Gatekeeper::RASReqInProgress* H323Gatekeeper::CheckForReqInProgress(unsigned kind, unsigned sequence) {
  const char* name = "H323Gk::CheckForReqInProgress";
  Tools::SWaitAndSignal guard(lock);
  auto found = pending.find(sequence);
  if (found == pending.end()) {
    RAS_TRACE(Tools::TraceError, name, "() Received unknown sequence number " << sequence << " with reqTag=" << kind);
    return nullptr;
  }
  RASReqInProgress* request = found->second;
  if (request == nullptr || request->request == nullptr) {
    RAS_TRACE(Tools::TraceError, name,
              "() Queued request '" << kind << "' invalid! sequence number " << sequence);
    return nullptr;
  }
  const unsigned stored = request->request->GetTag();
  if (stored != kind) {
    if (kind == H225_RasMessage::e_requestInProgress) {
      // A requestInProgress: the request stays pending, its resend comes later.
      return request;
    }
    pending.erase(found);
    RAS_TRACE(Tools::TraceError, name,
              "() Received message with wrong tag= " << kind << " (requestTag=" << stored << ") seqNum=" << sequence);
    return nullptr;
  }
  // From here on the expiry check no longer sees the request, so it cannot resend or fail it while
  // the answer is being handled.
  pending.erase(found);
  RAS_TRACE(Tools::TraceInfo3, name, "() Found req tag= " << kind << " for seqNum=" << sequence);
  return request;
}

// One pass of the timer over the table. A request is overdue when lastSend plus rasRequestTimeout
// lies in the past. With rasRequestRetries at 2, and retries counted from 0, the first two overdue
// passes resend the request and the third fails it, so it goes out three times at most.
void H323Gatekeeper::OnRASReqExpiryCheck() {
  const char* name = "H323Gk::OnRASReqExpiryCheck";
  {
    Tools::SWaitAndSignal guard(lock);
    const Tools::STimeInterval timeout = endpoint->rasRequestTimeout;
    bool restart = true;
    // After an entry has been erased the walk starts again from the beginning. Requests already
    // resent in this pass are not due again, because their lastSend was just renewed.
    while (restart) {
      restart = false;
      for (auto it = pending.begin(); it != pending.end();) {
        const unsigned sequence = it->first;
        RASReqInProgress* request = it->second;
        ++it;
        if (request == nullptr || request->request == nullptr) continue;
        if (!(request->lastSend + timeout < Tools::STimeInterval::Now())) continue;
        if (++request->retries > endpoint->rasRequestRetries) {
          RAS_TRACE(Tools::TraceError, name,
                    "() RAS request '" << KindName(*request->request) << "' , seqNum=" << sequence
                                       << " failed with timeout!");
          pending.erase(sequence);
          // Wakes the thread in Wait. Its RemoveRequest needs the lock held here, so it cannot
          // give the record back while this loop is still using it.
          Complete(request, Failed);
          restart = true;
          break;
        }
        RAS_TRACE(Tools::TraceWarning, name,
                  "() Timeout: will resent '" << KindName(*request->request) << "', seq num= " << sequence
                                              << ", retry number " << request->retries);
        if (transport != nullptr && request->request->Write(*transport) == H323RasPDU::WriteOk) {
          // A resend starts a new time-out, while retries keeps its count, so the number of sends
          // stays bounded.
          request->lastSend = Tools::STimeInterval::Now();
        } else {
          // A missing transport ends up here as well and is recorded as error 0. Either way the
          // request fails at once, without using its remaining retries.
          lastSendError = transport ? transport->GetLastOsError() : 0;
          RAS_TRACE(Tools::TraceError, name, "() write to socket failed, error=" << std::hex << lastSendError << std::dec);
          pending.erase(sequence);
          Complete(request, Failed);
          restart = true;
          break;
        }
      }
    }
  }
  // expiryCheck is set again at the end of each pass; once expiryStop is set it is left alone and
  // the checks end.
  if (!expiryStop)
    expiryCheck = 1000;
  else
    RAS_TRACE(Tools::TraceInfo, name, "() finish RAS request expiry check");
}

// Sends an answer without entering it in the table, so nothing waits for it and it is not resent.
// name goes only into the traces.
bool H323Gatekeeper::WriteReply(const H323RasPDU& reply, const char* name) {
  Tools::SWaitAndSignal guard(lock);
  if (transport == nullptr) return false;
  GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::WriteReply",
           "() SEND RAS " << name << " to " << transport->GetRemoteIpAndPort());
  const int result = reply.Write(*transport);
  if (result == H323RasPDU::WriteFailed) {
    lastSendError = transport->GetLastOsError();
    GK_TRACE(Tools::TraceWarning, "H323Gatekeeper::WriteReply",
             "() Write RAS " << name << " to " << transport->GetRemoteIpAndPort() << " failed with error= "
                             << lastSendError);
  }
  return result == H323RasPDU::WriteOk;
}

// ---------------------------------------------------------------------------------------------
// Admission and disengage

H323Gatekeeper::Client* H323Gatekeeper::RegisteredClient(const std::string& alias, const char* name,
                                                         const char* request) {
  // An empty alias, an unknown alias and a client that is not registered all give null, so callers
  // need a single test.
  if (alias.empty()) {
    RAS_TRACE(Tools::TraceError, name, "() No H.323 alias found for connection!");
    return nullptr;
  }
  // The holder takes over the reference that comes with the pointer and drops it on the early
  // return below. On success Detach passes it on, and the caller has to adopt it.
  auto client = Tools::SRef<Client>::Adopt(FindClientByAlias(alias), VK_HERE);
  if (!client) {
    GK_TRACE(Tools::TraceError, name, "() No client found for alias '" << alias << "'!");
    return nullptr;
  }
  if (!client->IsRegistered()) {
    RAS_TRACE(Tools::TraceWarning, name, "() Sending " << request << " failed because endpoint is not registered!");
    return nullptr;
  }
  return client.Detach();
}

bool H323Gatekeeper::AdmissionRequest(H323Connection& connection) {
  std::string route;
  return AdmissionRequest(connection, route);
}

// Asks the gatekeeper to admit a call and blocks until the answer or a time-out. True only on a
// confirm: the granted bandwidth is then set on the connection, and routeAddress holds the address
// to signal to, or is empty if the call is not gatekeeper routed. On failure routeAddress keeps
// what it had.
bool H323Gatekeeper::AdmissionRequest(H323Connection& connection, std::string& routeAddress) {
  const char* name = "H323Gatekeeper::AdmissionRequest";
  auto client =
      Tools::SRef<Client>::Adopt(RegisteredClient(connection.GetEndpointTypeHint(), name, "AdmissionRequest"), VK_HERE);
  if (!client) return false;
  H323RasPDU pdu;
  const unsigned sequence = GetNextSequenceNumber();
  auto& arq = pdu.BuildAdmissionRequest(sequence);
  // The direction decides which side is the source: the remote party for an answered call, this
  // client for an outgoing one.
  const bool incoming = connection.HadAnsweredCall();
  arq.callType.SetTag(H225_CallType::e_pointToPoint, AsnDefaultTagClass);
  arq.endpointIdentifier.SetValue(client->EndpointId());
  arq.answerCall.SetValue(incoming);
  arq.srcInfo.SetSize(1);
  H323SetAliasAddress(incoming ? connection.GetRemoteDisplayName() : client->info.alias,
                      static_cast<H225_AliasAddress&>(arq.srcInfo[0]));
  // The identifier and the alias have gone into the PDU, so the client need not be held during the
  // wait for the answer.
  client.Reset(VK_HERE);
  // Only an outgoing call names a destination here, and an empty name leaves the field out instead
  // of sending an empty alias.
  if (!incoming && !connection.GetRemoteDisplayName().empty()) {
    arq.IncludeOptionalField(H225_AdmissionRequest::e_destinationInfo);
    arq.destinationInfo.SetSize(1);
    H323SetAliasAddress(connection.GetRemoteDisplayName(), static_cast<H225_AliasAddress&>(arq.destinationInfo[0]));
  }
  if (H323TransportIP* signalling = connection.GetSignallingChannel()) {
    arq.IncludeOptionalField(H225_AdmissionRequest::e_srcCallSignalAddress);
    // The flag picks the end: true is our own address, false the peer's. An outgoing call thus
    // sends ours as source and the peer's as destination; an incoming call sends them the other
    // way round.
    signalling->SetUpTransportPDU(arq.srcCallSignalAddress, !incoming);
    arq.IncludeOptionalField(H225_AdmissionRequest::e_destCallSignalAddress);
    signalling->SetUpTransportPDU(arq.destCallSignalAddress, incoming);
  }
  arq.bandWidth.SetValue(connection.GetBandwidthAvailable());
  arq.callReferenceValue.SetValue(connection.GetCallReference());
  arq.conferenceID.SetValue(connection.GetConferenceIdentifier());
  arq.IncludeOptionalField(H225_AdmissionRequest::e_callIdentifier);
  arq.callIdentifier.guid.SetValue(connection.GetCallIdentifier());
  // This flag and the two after it are included without a value being set here, so they go out as
  // BuildAdmissionRequest left them, unless OnSendingARQ changes them.
  arq.IncludeOptionalField(H225_AdmissionRequest::e_canMapAlias);
  arq.IncludeOptionalField(H225_AdmissionRequest::e_willSupplyUUIEs);
  arq.IncludeOptionalField(H225_AdmissionRequest::e_canMapSrcAlias);
  OnSendingARQ(arq);

  // The table now points at pdu in this stack frame, so after a successful send RemoveRequest has
  // to come before the return.
  RASReqInProgress* request = MakeRequest(pdu, sequence);
  if (request == nullptr) return false;
  bool result = false;
  const int status = Wait(request);
  if (status == Confirmed) {
    // OnReceiveACF stored the bandwidth and the address before it woke this thread.
    connection.SetBandwidthAvailable(grantedBandwidth, false);
    Tools::SWaitAndSignal guard(lock);
    routeAddress = replyAddress;
    result = true;
  } else if (status == Rejected) {
    // RejectOf left the reason in the record, so it is read before RemoveRequest gives the record
    // back.
    connection.SetAdmissionRejectReason(request->rejectReason);
  } else if (status < 0) {
    RAS_TRACE(Tools::TraceError, name, "() Timeout while sending ARQ!");
  }
  // A rejected admission (status 2) is a refusal: the call does not go ahead.
  RemoveRequest(request);
  return result;
}

bool H323Gatekeeper::DisengageRequest(H323Connection& connection, int reason) {
  const char* name = "H323Gatekeeper::DisengageRequest";
  auto client =
      Tools::SRef<Client>::Adopt(RegisteredClient(connection.GetEndpointTypeHint(), name, "DisengageRequest"), VK_HERE);
  if (!client) return false;
  H323RasPDU pdu;
  const unsigned sequence = GetNextSequenceNumber();
  auto& drq = pdu.BuildDisengageRequest(sequence);
  drq.endpointIdentifier.SetValue(client->EndpointId());
  client.Reset(VK_HERE);
  drq.conferenceID.SetValue(connection.GetConferenceIdentifier());
  drq.callReferenceValue.SetValue(connection.GetCallReference());
  drq.IncludeOptionalField(H225_DisengageRequest::e_callIdentifier);
  drq.callIdentifier.guid.SetValue(connection.GetCallIdentifier());
  // reason is used directly as the tag of the H.225 choice, so it has to be a valid index of that
  // choice.
  drq.disengageReason.SetTag(unsigned(reason), AsnDefaultTagClass);
  drq.IncludeOptionalField(H225_DisengageRequest::e_answeredCall);
  drq.answeredCall.SetValue(connection.HadAnsweredCall());
  if (!gatekeeperIdentifier.empty()) {
    drq.IncludeOptionalField(H225_DisengageRequest::e_gatekeeperIdentifier);
    drq.gatekeeperIdentifier.SetValue(gatekeeperIdentifier);
  }
  OnSendingDRQ(drq);
  RASReqInProgress* request = MakeRequest(pdu, sequence);
  if (request == nullptr) return false;
  const int status = Wait(request);
  if (status < 0) RAS_TRACE(Tools::TraceError, name, "() Timeout while sending DRQ!");
  RemoveRequest(request);
  // Any answer of the gatekeeper counts, a reject included. False means that the request was not
  // sent or got no answer.
  return status == Confirmed || status == Rejected;
}

// ---------------------------------------------------------------------------------------------
// Replies matched against the table

bool H323Gatekeeper::OnReceiveACF(const H225_AdmissionConfirm& acf) {
  RASReqInProgress* request =
      CheckForReqInProgress(H225_RasMessage::e_admissionRequest, unsigned(acf.requestSeqNum.GetValue()));
  if (request == nullptr) return false;
  // Bandwidth and address are both stored before Complete, since the thread in AdmissionRequest
  // reads them as soon as it wakes.
  grantedBandwidth = unsigned(acf.bandWidth.GetValue());
  {
    Tools::SWaitAndSignal guard(lock);
    // Only a gatekeeper routed call gets an address to signal to. For another model it is emptied,
    // so that one from an earlier answer is not used again.
    replyAddress = acf.callModel.GetTag() == H225_CallModel::e_gatekeeperRouted
                       ? std::string(H323TransportAddr(acf.destCallSignalAddress))
                       : std::string();
  }
  Complete(request, Confirmed);
  return true;
}

namespace {
// Shared by the reject handlers: stores reason and status, then wakes the waiter. The reason is a
// tag of the message's own reject choice, so the same number can mean different things for an
// admission and for a disengage.
template <class T>
bool RejectOf(H323Gatekeeper& gatekeeper, const T& reject, unsigned kind, const char* what) {
  H323Gatekeeper::RASReqInProgress* request =
      gatekeeper.CheckForReqInProgress(kind, unsigned(reject.requestSeqNum.GetValue()));
  if (request == nullptr) return false;
  VK_TRACE(Tools::TraceWarning, H323TraceRas(), &gatekeeper, 0, "H323Gatekeeper::OnReceiveReject",
           "() Reveived " << what << ", reason: " << reject.rejectReason.GetTagName());
  request->rejectReason = int(reject.rejectReason.GetTag());
  request->status = H323Gatekeeper::Rejected;
  request->answer.Signal();
  return true;
}

// Wakes the waiter with status Confirmed and takes nothing but the sequence number out of the
// message; a handler that needs more reads it itself.
template <class T>
bool ConfirmOf(H323Gatekeeper& gatekeeper, const T& confirm, unsigned kind) {
  H323Gatekeeper::RASReqInProgress* request =
      gatekeeper.CheckForReqInProgress(kind, unsigned(confirm.requestSeqNum.GetValue()));
  if (request == nullptr) return false;
  request->status = H323Gatekeeper::Confirmed;
  request->answer.Signal();
  return true;
}
}  // namespace

bool H323Gatekeeper::OnReceiveARJ(const H225_AdmissionReject& arj) {
  return RejectOf(*this, arj, H225_RasMessage::e_admissionRequest, "AdmissionReject");
}

bool H323Gatekeeper::OnReceiveBCF(const H225_BandwidthConfirm& bcf) {
  if (!ConfirmOf(*this, bcf, H225_RasMessage::e_bandwidthRequest)) return false;
  grantedBandwidth = unsigned(bcf.bandWidth.GetValue());
  return true;
}

bool H323Gatekeeper::OnReceiveBRJ(const H225_BandwidthReject& brj) {
  return RejectOf(*this, brj, H225_RasMessage::e_bandwidthRequest, "BandwidthReject");
}

bool H323Gatekeeper::OnReceiveDCF(const H225_DisengageConfirm& dcf) {
  return ConfirmOf(*this, dcf, H225_RasMessage::e_disengageRequest);
}

bool H323Gatekeeper::OnReceiveDRJ(const H225_DisengageReject& drj) {
  return RejectOf(*this, drj, H225_RasMessage::e_disengageRequest, "DisengageReject");
}

bool H323Gatekeeper::OnReceiveLCF(const H225_LocationConfirm& lcf) {
  RASReqInProgress* request =
      CheckForReqInProgress(H225_RasMessage::e_locationRequest, unsigned(lcf.requestSeqNum.GetValue()));
  if (request == nullptr) return false;
  {
    Tools::SWaitAndSignal guard(lock);
    // The located address goes into the same member that an admissionConfirm fills, and is there
    // before the waiter wakes.
    replyAddress = H323TransportAddr(lcf.callSignalAddress);
  }
  Complete(request, Confirmed);
  return true;
}

bool H323Gatekeeper::OnReceiveLRJ(const H225_LocationReject& lrj) {
  return RejectOf(*this, lrj, H225_RasMessage::e_locationRequest, "LocationReject");
}

// The response, the ack and the nak are all matched against a pending infoRequest. The first to
// arrive takes the entry, and later ones with the same number find nothing.
bool H323Gatekeeper::OnReceiveIRR(const H225_InfoRequestResponse& irr) {
  return ConfirmOf(*this, irr, H225_RasMessage::e_infoRequest);
}
bool H323Gatekeeper::OnReceiveRAC(const H225_ResourcesAvailableConfirm& rac) {
  return ConfirmOf(*this, rac, H225_RasMessage::e_resourcesAvailableIndicate);
}
bool H323Gatekeeper::OnReceiveIACK(const H225_InfoRequestAck& ack) {
  return ConfirmOf(*this, ack, H225_RasMessage::e_infoRequest);
}
bool H323Gatekeeper::OnReceiveINAK(const H225_InfoRequestNak& nak) {
  return ConfirmOf(*this, nak, H225_RasMessage::e_infoRequest);
}

bool H323Gatekeeper::OnReceiveRIP(const H225_RequestInProgress& rip) {
  // The gatekeeper needs longer: the request stays pending and its next resend waits the delay.
  const unsigned sequence = unsigned(rip.requestSeqNum.GetValue());
  // Kept until lastSend is changed, so that the expiry check cannot resend in between.
  // CheckForReqInProgress takes the same lock again, so it has to be one that its holder may enter
  // twice.
  Tools::SWaitAndSignal guard(lock);
  RASReqInProgress* request = CheckForReqInProgress(H225_RasMessage::e_requestInProgress, sequence);
  if (request == nullptr) return false;
  // Moves lastSend into the future. With a delay of 5000 ms and a rasRequestTimeout of 3000 ms the
  // request is resent after 8000 ms at the earliest. The retry count stays as it is.
  request->lastSend = Tools::STimeInterval::Now() + Tools::STimeInterval(int64_t(rip.delay.GetValue()));
  RAS_TRACE(Tools::TraceInfo, "H323Gatekeeper::OnReceiveRIP",
            "() Request " << sequence << " in progress, next resend in " << rip.delay.GetValue() << " ms or later");
  return true;
}

// ---------------------------------------------------------------------------------------------
// The gatekeeper's requests

bool H323Gatekeeper::OnReceiveBRQ(const H225_BandwidthRequest& brq) {
  const unsigned sequence = unsigned(brq.requestSeqNum.GetValue());
  H323Connection* connection = endpoint->FindConnectionByCallIdWithLock(H323GetGUIDBytes(brq.callIdentifier));
  H323RasPDU reply;
  const char* what = "BandwidthReject";
  // Found locked: the lock is given back below.
  if (connection == nullptr) {
    reply.BuildBandwidthReject(sequence, H225_BandRejectReason::e_invalidConferenceID);
  } else {
    // The confirm repeats the requested bandwidth and is built only if the connection accepted it.
    if (connection->SetBandwidthAvailable(unsigned(brq.bandWidth.GetValue()), false)) {
      reply.BuildBandwidthConfirm(sequence, unsigned(brq.bandWidth.GetValue()));
      what = "BandwidthConfirm";
    } else {
      reply.BuildBandwidthReject(sequence, H225_BandRejectReason::e_insufficientResources);
    }
    // Unlocked before the answer is written, so the call is not held up by the socket.
    connection->Unlock();
  }
  return WriteReply(reply, what);
}

bool H323Gatekeeper::OnReceiveDRQ(const H225_DisengageRequest& drq) {
  const std::vector<unsigned char> callId = H323GetGUIDBytes(drq.callIdentifier);
  if (H323Connection* connection = endpoint->FindConnectionByCallIdWithLock(callId)) {
    // Once unlocked the connection may go away, so ClearCall gets the token read under the lock
    // and not the pointer.
    const std::string token = connection->GetCallToken();
    connection->Unlock();
    endpoint->ClearCall(token, H323Connection::GatekeeperForcedTermination);
  }
  H323RasPDU reply;
  // Confirmed whether or not a call was found, so a repeated request for a call that is already
  // gone gets the same answer.
  reply.BuildDisengageConfirm(unsigned(drq.requestSeqNum.GetValue()));
  return WriteReply(reply, "DisengageConfirm");
}

bool H323Gatekeeper::OnReceiveIRQ(const H225_InfoRequest& irq) {
  H323Connection* connection = nullptr;
  // Found locked: the lock is given back below.
  if (irq.HasOptionalField(H225_InfoRequest::e_callIdentifier))
    connection = endpoint->FindConnectionByCallIdWithLock(H323GetGUIDBytes(irq.callIdentifier));
  // The connection is still locked here, because InfoRequestResp reads its identifiers, channels
  // and media sessions.
  InfoRequestResp(connection, unsigned(irq.requestSeqNum.GetValue()));
  if (connection != nullptr) connection->Unlock();
  return true;
}

bool H323Gatekeeper::InfoRequestResp(H323Connection* connection, unsigned sequence) {
  const char* name = "H323Gatekeeper::InfoRequestResp";
  auto client = Tools::SRef<Client>::Adopt(
      RegisteredClient(connection ? connection->GetEndpointTypeHint() : std::string(), name, "InfoRequestResponse"),
      VK_HERE);
  if (!client) return false;
  // Copied out, so that the client can be given back before the answer is built.
  const std::string identifier = client->EndpointId();
  client.Reset(VK_HERE);
  H323RasPDU reply;
  auto& irr = reply.BuildInfoRequestResponse(sequence);
  endpoint->SetEndpointTypeInfo(irr.endpointType, "");
  irr.endpointIdentifier.SetValue(identifier);
  {
    // Covers only the use of the transport; WriteReply takes the lock itself later.
    Tools::SWaitAndSignal guard(lock);
    if (transport == nullptr) return false;
    transport->SetUpTransportPDU(irr.rasAddress, true);
  }
  // Comes after rasAddress has been filled in, since each listener is given that address too.
  for (H323ListenerTCP* listener : endpoint->GetListeners())
    if (listener != nullptr) listener->SetUpTransportPDU(irr.callSignalAddress, irr.rasAddress);
  if (endpoint->IsTerminal()) {
    irr.IncludeOptionalField(H225_InfoRequestResponse::e_endpointAlias);
    irr.endpointAlias.SetSize(1);
    H323SetAliasAddress(endpoint->firstName, static_cast<H225_AliasAddress&>(irr.endpointAlias[0]));
  }
  irr.IncludeOptionalField(H225_InfoRequestResponse::e_needResponse);
  irr.IncludeOptionalField(H225_InfoRequestResponse::e_unsolicited);
  if (connection != nullptr) {
    irr.IncludeOptionalField(H225_InfoRequestResponse::e_perCallInfo);
    irr.perCallInfo.SetSize(1);
    auto& info = static_cast<H225_InfoRequestResponse_perCallInfo_subtype&>(irr.perCallInfo[0]);
    info.callReferenceValue.SetValue(connection->GetCallReference());
    info.IncludeOptionalField(H225_InfoRequestResponse_perCallInfo_subtype::e_callIdentifier);
    info.callIdentifier.guid.SetValue(connection->GetCallIdentifier());
    info.conferenceID.SetValue(connection->GetConferenceIdentifier());
    info.IncludeOptionalField(H225_InfoRequestResponse_perCallInfo_subtype::e_substituteConfIDs);
    // Only an IP control channel has addresses to report. Without one both optional fields of h245
    // stay out.
    if (H323Transport* control = connection->GetControlChannel())
      if (auto* ip = dynamic_cast<H323TransportIP*>(control)) {
        info.h245.IncludeOptionalField(H225_TransportChannelInfo::e_recvAddress);
        ip->SetUpTransportPDU(info.h245.recvAddress, true);
        info.h245.IncludeOptionalField(H225_TransportChannelInfo::e_sendAddress);
        ip->SetUpTransportPDU(info.h245.sendAddress, false);
      }
    // The media sessions the call has: audio is session 1, video session 2.
    auto addSession = [&](unsigned id, H225_ArrayOf_RTPSession& list) {
      // A session the call does not have leaves its list empty. The size is set first, as element
      // 0 does not exist before.
      if (RTP_UDP* session = connection->FindSession(id)) {
        list.SetSize(1);
        session->OnSendingRTPSessionInfo(static_cast<H225_RTPSession&>(list[0]));
      }
    };
    addSession(1, info.audio);
    addSession(2, info.video);
    info.callType.SetTag(H225_CallType::e_pointToPoint, AsnDefaultTagClass);
    // The bandwidth in use, whereas the admission request sends the bandwidth available.
    info.bandWidth.SetValue(connection->GetBandwidthUsed());
    info.callModel.SetTag(H225_CallModel::e_direct, AsnDefaultTagClass);
  }
  return WriteReply(reply, "InfoRequestResponse");
}

bool H323Gatekeeper::OnReceiveUnkown(const H323RasPDU&) {
  H323RasPDU reply;
  // The received message is not looked at, so the answer carries 0, a number GetNextSequenceNumber
  // does not hand out.
  reply.BuildUnknownMessageResponse(0);
  return WriteReply(reply, "UnknownMessageResponse");
}
