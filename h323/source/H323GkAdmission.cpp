// The call-related requests of registered endpoints at the gatekeeper server: admission, bandwidth,
// disengage, location, and every message kind without a handler of its own.
#include "h323/H323EndPoint.h"
#include "h323/H323GkServer.h"
#include "h323/H323Module.h"
#include "velklib/Trace.h"

#define GK_TRACE(level, name, message) VK_TRACE(level, H323TraceGk(), this, 0, name, message)

namespace {


}  // namespace

bool H323GkServer::OwnsSource(const H323RemoteEndpoint* remote, const RasPDU& pdu) const {
  if (remote->sourceIp == pdu.source.GetAddress()) return true;
  GK_TRACE(Tools::TraceWarning, "H323GkServer::OwnsSource",
           "() Request for endpoint '" << remote->endpointIdentifier << "' (registered from "
                                       << remote->sourceIp.AsString() << ") came from " << pdu.sourceText
                                       << " -> handled as from an unknown endpoint");
  return false;
}

// The endpoint is returned with a reference the caller gives back.
H323RemoteEndpoint* H323GkServer::FindRequestingEp(const RasPDU& pdu, const H225_EndpointIdentifier* identifier) {
  using Ref = Tools::SRef<H323RemoteEndpoint>;
  Ref found;
  if (identifier != nullptr) {
    const std::string text = identifier->GetAsString();
    if (!text.empty()) found = Ref::Adopt(registeredEndpoints.FindEpByEpId(text), VK_HERE);
  }
  if (found && !OwnsSource(found.Get(), pdu)) found.Reset(VK_HERE);
  if (!found) found = Ref::Adopt(registeredEndpoints.FindEpByTsap(pdu.source), VK_HERE);
  if (found && !OwnsSource(found.Get(), pdu)) found.Reset(VK_HERE);
  return found.Detach();
}

std::vector<unsigned char> H323GkServer::CallKey(const H225_CallIdentifier* callIdentifier,
                                                 const H225_ConferenceIdentifier& conference) const {
  if (endpoint->useCallIdentifier && callIdentifier != nullptr) return H323GetGUIDBytes(*callIdentifier);
  return conference.GetValue();
}

bool H323GkServer::SetupAdmittedAhead(const H225_Setup_UUIE& setup) {
  const std::vector<unsigned char> key = CallKey(
      setup.HasOptionalField(H225_Setup_UUIE::e_callIdentifier) ? &setup.callIdentifier : nullptr, setup.conferenceID);
  return !key.empty() && registeredEndpoints.AdmittedAhead(key, Tools::STimeInterval::Now().GetMilliseconds());
}

bool H323GkServer::OnReceiveARQ(RasPDU& pdu) {
  const char* name = "H323GkServer::OnReceiveARQ";
  const auto& arq = static_cast<const H225_AdmissionRequest&>(pdu.pdu.GetObject());
  const unsigned seq = unsigned(arq.requestSeqNum.GetValue());
  auto caller = Tools::SRef<H323RemoteEndpoint>::Adopt(FindRequestingEp(pdu, &arq.endpointIdentifier), VK_HERE);
  // The answer goes back where the request came from. Sent to the phone's registered RAS address, the
  // answer to a request from another port of its host (anyone on that host may name its endpoint)
  // would reach the phone, which matches answers by sequence number only and could take the stranger's
  // confirm, and its bandwidth, for its own call's.
  const std::string destination(pdu.sourceText);
  H323RasPDU reply;
  // A request rejected after all gives back the place it took at the door where it was read, before
  // its answer goes.
  bool placeKept = false;
  if (!caller) {
    if (pdu.placeAhead) WithdrawNewCallAhead(pdu.source.GetRawAddress());
    reply.BuildAdmissionReject(seq, H225_AdmissionRejectReason::e_callerNotRegistered);
    GK_TRACE(Tools::TraceWarning, name, "() Caller " << pdu.sourceText << " not registered, sending ARJ!");
    GK_TRACE(Tools::TraceInfo, name, "() SEND RAS ARJ to " << pdu.sourceText);
    return SendRasPdu(destination, reply);
  }
  const std::string rasAddress(registeredEndpoints.GetRasAddress(caller.Get()));
  if (!OnAdmissionRequest(caller->aliases, caller->upperLayerHandle, caller->terminalType)) {
    reply.BuildAdmissionReject(seq, H225_AdmissionRejectReason::e_requestDenied);
    GK_TRACE(Tools::TraceInfo, name, "() SEND RAS ARJ to " << pdu.sourceText);
  } else {
    // Another port of the phone's host may be anyone there: its keys are the first to give way.
    Tools::SInAddr rasIp;
    unsigned short rasPort = 0;
    const bool fromRasAddress = H323TransportAddr(rasAddress).GetIpAndPort(rasIp, rasPort, "udp") &&
                                rasIp == pdu.source.GetAddress() && rasPort == pdu.source.GetPort();
    registeredEndpoints.AddCallKey(
        caller.Get(),
        CallKey(arq.HasOptionalField(H225_AdmissionRequest::e_callIdentifier) ? &arq.callIdentifier : nullptr,
                arq.conferenceID),
        fromRasAddress, pdu.placeAhead && routedCalls);
    const unsigned requested = unsigned(arq.bandWidth.GetValue());
    const unsigned bandwidth = requested > MinimumBandwidth ? requested : MinimumBandwidth;
    if (routedCalls) {
      auto& acf = reply.BuildAdmissionConfirm(seq, bandwidth);
      acf.callModel.SetTag(H225_CallModel::e_gatekeeperRouted, AsnDefaultTagClass);
      const Tools::SInAddr requester = pdu.source.GetAddress();
      SetUpOwnCallSigTrspPDU(acf.destCallSignalAddress, &requester);
      placeKept = true;  // its Setup takes it
      GK_TRACE(Tools::TraceInfo, name, "() SEND RAS ACF to " << pdu.sourceText);
    } else {
      std::vector<std::string> digits;
      if (arq.HasOptionalField(H225_AdmissionRequest::e_destinationInfo))
        H323GetAliasStringsOfType(arq.destinationInfo, H225_AliasAddress::e_dialedDigits, digits);
      Tools::SIpAddress resolved(Tools::SInAddr(0, 0, 0, 0), 0);
      const bool isResolved = !digits.empty() && OnResolveAddress(digits.front(), resolved);
      if (isResolved || arq.HasOptionalField(H225_AdmissionRequest::e_destCallSignalAddress)) {
        auto& acf = reply.BuildAdmissionConfirm(seq, bandwidth);
        acf.callModel.SetTag(H225_CallModel::e_direct, AsnDefaultTagClass);
        if (isResolved) {
          H323SetTransportAddress(acf.destCallSignalAddress, resolved.GetAddress(), 1720);
        } else {
          Tools::SInAddr ip(0, 0, 0, 0);
          unsigned short port = 0;
          H323TransportAddr(arq.destCallSignalAddress).GetIpAndPort(ip, port);
          H323SetTransportAddress(acf.destCallSignalAddress, ip, port);
        }
        GK_TRACE(Tools::TraceInfo, name, "() SEND RAS ACF to " << pdu.sourceText);
      } else {
        reply.BuildAdmissionReject(seq, H225_AdmissionRejectReason::e_calledPartyNotRegistered);
        GK_TRACE(Tools::TraceInfo, name, "() SEND RAS ARJ to " << pdu.sourceText);
      }
    }
  }
  caller.Reset(VK_HERE);
  if (pdu.placeAhead && !placeKept) WithdrawNewCallAhead(pdu.source.GetRawAddress());
  return SendRasPdu(destination, reply);
}

bool H323GkServer::OnReceiveBRQ(RasPDU& pdu) {
  const auto& brq = static_cast<const H225_BandwidthRequest&>(pdu.pdu.GetObject());
  const unsigned seq = unsigned(brq.requestSeqNum.GetValue());
  auto remote = Tools::SRef<H323RemoteEndpoint>::Adopt(FindRequestingEp(pdu, &brq.endpointIdentifier), VK_HERE);
  const std::string destination = remote ? std::string(remote->rasAddress) : std::string(pdu.sourceText);
  H323RasPDU reply;
  if (remote) {
    reply.BuildBandwidthConfirm(seq, unsigned(brq.bandWidth.GetValue()));
    GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveBRQ", "() SEND RAS BCF to " << pdu.sourceText);
    remote.Reset(VK_HERE);
  } else {
    reply.BuildBandwidthReject(seq, H225_BandRejectReason::e_invalidPermission);
    GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveBRQ", "() SEND RAS BRJ to " << destination);
  }
  return SendRasPdu(destination, reply);
}

bool H323GkServer::OnReceiveDRQ(RasPDU& pdu) {
  const auto& drq = static_cast<const H225_DisengageRequest&>(pdu.pdu.GetObject());
  const unsigned seq = unsigned(drq.requestSeqNum.GetValue());
  const auto key = CallKey(
      drq.HasOptionalField(H225_DisengageRequest::e_callIdentifier) ? &drq.callIdentifier : nullptr, drq.conferenceID);
  auto remote = Tools::SRef<H323RemoteEndpoint>::Adopt(FindRequestingEp(pdu, &drq.endpointIdentifier), VK_HERE);
  const std::string destination = remote ? std::string(remote->rasAddress) : std::string(pdu.sourceText);
  H323RasPDU reply;
  if (remote) {
    registeredEndpoints.RemoveCallKey(remote.Get(), key);
    OnDisengageRequest(remote->aliases, remote->upperLayerHandle, remote->terminalType);
    reply.BuildDisengageConfirm(seq);
    GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveDRQ", "() SEND RAS DCF to " << destination);
    remote.Reset(VK_HERE);
  } else {
    reply.BuildDisengageReject(seq, H225_DisengageRejectReason::e_notRegistered);
    GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveDRQ", "() SEND RAS DRJ to " << destination);
  }
  return SendRasPdu(destination, reply);
}

bool H323GkServer::OnReceiveLRQ(RasPDU& pdu) {
  const auto& lrq = static_cast<const H225_LocationRequest&>(pdu.pdu.GetObject());
  auto remote = Tools::SRef<H323RemoteEndpoint>::Adopt(registeredEndpoints.FindEpByTsap(pdu.source), VK_HERE);
  const std::string destination = remote ? std::string(remote->rasAddress) : std::string(pdu.sourceText);
  remote.Reset(VK_HERE);
  H323RasPDU reply;
  reply.BuildLocationReject(unsigned(lrq.requestSeqNum.GetValue()), H225_LocationRejectReason::e_invalidPermission);
  GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveLRQ", "() SEND RAS LRJ to " << pdu.sourceText);
  return SendRasPdu(destination, reply);
}

bool H323GkServer::OnReceiveUnknown(RasPDU& pdu) {
  // Answering an UnknownMessageResponse with another would let two peers (or one spoofed source)
  // bounce them without end.
  if (pdu.pdu.GetObjectPtr() != nullptr && pdu.pdu.GetTag() == H225_RasMessage::e_unknownMessageResponse) {
    GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveUnknown",
             "() UnknownMessageResponse from " << pdu.sourceText << " not answered");
    return false;
  }
  auto remote = Tools::SRef<H323RemoteEndpoint>::Adopt(registeredEndpoints.FindEpByTsap(pdu.source), VK_HERE);
  const std::string destination = remote ? std::string(remote->rasAddress) : std::string(pdu.sourceText);
  remote.Reset(VK_HERE);
  H323RasPDU reply;
  reply.BuildUnknownMessageResponse(0);
  GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveUnknown",
           "() SEND RAS UnknownMessageResponse to " << pdu.sourceText);
  return SendRasPdu(destination, reply);
}
