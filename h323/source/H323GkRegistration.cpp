// The registration side of the gatekeeper server: discovery, registration and its renewal,
// unregistration by the endpoint and by the gatekeeper, and the expiry of registrations.
#include "h323/H323EndPoint.h"
#include "h323/H323GkServer.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "h323/VelkH225NonStandardData.h"
#include "velklib/LockGuard.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

#include <sstream>

#include <algorithm>
#include <cctype>

#define GK_TRACE(level, name, message) VK_TRACE(level, H323TraceGk(), this, 0, name, message)

namespace {

// How long a renewal waits for an expiry of its registration that is being handled.
const Tools::STimeInterval kRenewalWaitForExpiry(2000);

// Each char becomes one wchar_t and no encoding is decoded: a text of five bytes gives five
// characters.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Gives "host:port". In this form a new endpoint is marked in rrqInfo, so two ports of one host
// are two different endpoints there.
std::string EndpointIp(const Tools::SIpAddress& address) {
  return address.AddressAsString() + ":" + std::to_string(address.GetPort());
}

// All three codes have to agree. MakeRrqRegistration uses this to tell endpoints of our own vendor
// from others.
bool SameH221(const H225_H221NonStandard& a, const H225_H221NonStandard& b) {
  return a.t35CountryCode.GetValue() == b.t35CountryCode.GetValue() &&
         a.t35Extension.GetValue() == b.t35Extension.GetValue() &&
         a.manufacturerCode.GetValue() == b.manufacturerCode.GetValue();
}

std::string MixedAliasList(const H323GkAliases& aliases) {
  std::ostringstream text;
  H323PrintAliases(text, aliases.regMixedAliases, ", ");
  return text.str();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Discovery

bool H323GkServer::OnReceiveGRQ(RasPDU& pdu) {
  // The cast is unchecked, so the caller has to hand in a PDU that holds a gatekeeperRequest.
  const auto& grq = static_cast<const H225_GatekeeperRequest&>(pdu.pdu.GetObject());
  H323RasPDU reply;
  auto& gcf = reply.BuildGatekeeperConfirm(unsigned(grq.requestSeqNum.GetValue()));
  if (!gatekeeperIdentifier.empty()) {
    gcf.IncludeOptionalField(H225_GatekeeperConfirm::e_gatekeeperIdentifier);
    gcf.gatekeeperIdentifier.SetValue(gatekeeperIdentifier);
  }
  {
    // A shared lock is enough, as the transport pointer is only read; whoever replaces it needs
    // the lock exclusively.
    std::shared_lock<std::shared_mutex> lock(transportLock);
    if (unicastTransport != nullptr) unicastTransport->SetUpTransportPDU(gcf.rasAddress, true);
  }
  // To the datagram's source, not to the address written inside the request.
  const H323TransportAddr destination(pdu.sourceText);
  Tools::SInAddr ip;
  unsigned short port = 0;
  // Without a host and a port there is nowhere to send the answer, so the request is dropped.
  if (!destination.GetIpAndPort(ip, port, "udp") || port == 0) {
    GK_TRACE(Tools::TraceError, "H323GkServer::OnReceiveGRQ",
             "() Could not get RAS IP address and port out of GRQ -> ignoring GRQ!");
    return false;
  }
  GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveGRQ", "() SEND RAS GCF to " << ip.AsString() << ":" << port);
  return SendRasPdu(destination, reply);
}

// ---------------------------------------------------------------------------------------------
// Registration

void H323GkServer::AddRRQInfo(const std::string& text) {
  // Takes no lock itself: the caller has to hold registrationLock, as MakeRrqRegistration does.
  // The list holds the addresses of new endpoints whose insertion is under way.
  rrqInfo.push_back(text);
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::AddRRQInfo", "() Added RRQ info '" << text << "' to list.");
}

// Locks by itself, so the result can be out of date once it returns. A test that is followed by an
// insertion needs the lock around both steps.
bool H323GkServer::FindRRQInfo(const std::string& text) {
  Tools::SWaitAndSignal lock(registrationLock);
  if (std::find(rrqInfo.begin(), rrqInfo.end(), text) != rrqInfo.end()) {
    GK_TRACE(Tools::TraceInfo2, "H323GkServer::FindRRQInfo", "() Found RRQ info '" << text << "' in list.");
    return true;
  }
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::FindRRQInfo", "() Could not find RRQ info '" << text << "' in list.");
  return false;
}

// Takes out each equal entry and does nothing if there is none, so a path that cannot tell whether
// the mark is still set may call it.
void H323GkServer::RemoveRRQInfo(const std::string& text) {
  Tools::SWaitAndSignal lock(registrationLock);
  rrqInfo.remove(text);
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::RemoveRRQInfo", "() Removed RRQ info '" << text << "' from list.");
}

// MakeRrqRegistration calls this with registrationLock already held, so that lock has to let its
// holder enter again.
void H323GkServer::PrintRRQInfoHelperList() {
  Tools::SWaitAndSignal lock(registrationLock);
  for (const auto& text : rrqInfo)
    GK_TRACE(Tools::TraceInfo2, "H323GkServer::PrintRRQInfoHelperList", "() RRQ info '" << text << "'");
}

// Hands out the octets only if they come under an H.221 identifier whose three codes equal this
// endpoint's own. On false octets is left untouched, and the caller goes on as if no such data had
// been sent.
bool H323GkServer::GetRRQNSData(const H225_RegistrationRequest& rrq, std::vector<unsigned char>& octets) {
  if (!rrq.HasOptionalField(H225_RegistrationRequest::e_nonStandardData)) return false;
  const auto& identifier = rrq.nonStandardData.nonStandardIdentifier;
  if (identifier.GetTag() != H225_NonStandardIdentifier::e_h221NonStandard || identifier.GetObjectPtr() == nullptr) {
    GK_TRACE(Tools::TraceWarning, "H323GkServer::GetRRQNSData",
             "() Ignoring nonStandardData because not using h221NonStandard identifier!");
    return false;
  }
  const auto& received = static_cast<const H225_H221NonStandard&>(identifier.GetObject());
  // Filled from the endpoint in the same way as in SetNonStandardData, so what this server writes
  // passes the comparison here.
  H225_H221NonStandard own(0, AsnUniversal);
  endpoint->SetH221NonStandardInfo(own);
  const struct {
    const SAsnInteger& got;
    const SAsnInteger& mine;
    const char* text;
  } fields[] = {
      {received.t35CountryCode, own.t35CountryCode, "() Ignoring nonStandardData because received t35CountryCode="},
      {received.t35Extension, own.t35Extension, "() Ignoring nonStandardData because received t35Extension="},
      {received.manufacturerCode, own.manufacturerCode,
       "() Ignoring nonStandardData because received manufacturerCode="},
  };
  // Stops at the first code that differs and traces its two values.
  for (const auto& field : fields)
    if (field.got.GetValue() != field.mine.GetValue()) {
      GK_TRACE(Tools::TraceWarning, "H323GkServer::GetRRQNSData",
               field.text << field.got.GetValue() << " does not match endpoints: " << field.mine.GetValue());
      return false;
    }
  octets = rrq.nonStandardData.data.GetValue();
  return true;
}

void H323GkServer::SetNonStandardData(const std::vector<unsigned char>& octets, H225_NonStandardParameter& parameter) {
  H225_H221NonStandard own(0, AsnUniversal);
  endpoint->SetH221NonStandardInfo(own);
  H323SetNonStandardParameter(parameter, own, octets);
}

// rasText is where the reject goes. The callers pass the source of the datagram, not an address
// named in the request, and give registrationLock back first.
bool H323GkServer::SendReject(RasPDU& pdu, const H225_RegistrationRequest& rrq, unsigned reason,
                              const std::string& rasText) {
  H323RasPDU reply;
  auto& rrj = reply.BuildRegistrationReject(unsigned(rrq.requestSeqNum.GetValue()), reason);
  if (!gatekeeperIdentifier.empty()) {
    rrj.IncludeOptionalField(H225_RegistrationReject::e_gatekeeperIdentifier);
    rrj.gatekeeperIdentifier.SetValue(gatekeeperIdentifier);
  }
  Tools::SInAddr ip;
  unsigned short port = 0;
  // Only for the trace below; the reject itself is sent to the text, so a failure here does not
  // stop it.
  H323TransportAddr(rasText).GetIpAndPort(ip, port, "udp");
  GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveRRQ", "() SEND RAS RRJ to " << ip.AsString() << ":" << port);
  (void)pdu;
  return SendRasPdu(rasText, reply);
}

// An RRQ is read in steps under registrationLock (addresses, kind of endpoint, aliases, time to
// live, then the registration it renews or creates); the lock is given back before the
// registration is renewed or inserted, and before every reject is sent.
bool H323GkServer::OnReceiveRRQ(RasPDU& pdu) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  const auto& rrq = static_cast<const H225_RegistrationRequest&>(pdu.pdu.GetObject());
  RrqContent content;
  // A keepAlive field that is present but false is a full registration, the same as a missing one.
  content.keepAlive = rrq.HasOptionalField(H225_RegistrationRequest::e_keepAlive) && rrq.keepAlive.GetValue();

  Tools::SLockGuard lock(registrationLock);
  if (!ReadRrqAddresses(pdu, rrq, content)) return false;
  // The gateway field is looked at first, so an endpoint that announces both kinds counts as a
  // gateway. Whatever announces neither becomes 50 and is treated as a phone below.
  content.terminalType = rrq.terminalType.HasOptionalField(H225_EndpointType::e_gateway)      ? 60
                         : rrq.terminalType.HasOptionalField(H225_EndpointType::e_gatekeeper) ? 120
                                                                                              : 50;
  // A phone registers the host it sends from: its calls go to the signalling address it names, and
  // another host's address would take that host's aliases and calls. Gateways and linked servers
  // keep the addresses they are set up to announce (another interface of theirs).
  if (content.terminalType == 50 &&
      !(content.rasIp == pdu.source.GetAddress() && content.endpointIp.GetAddress() == pdu.source.GetAddress())) {
    lock.Unlock();
    return RejectRrqFromOtherHost(pdu, rrq, content);
  }
  // The order counts: the product sets the flags that ReadRrqTtlAndFax uses, and the aliases have
  // to be known before FindRrqRegistration searches by them.
  ClassifyRrqProduct(rrq, content);
  ReadRrqAliases(pdu, rrq, content);
  ReadRrqTtlAndFax(rrq, content);

  // The registration this RRQ renews or creates, with a reference of this function's.
  Tools::SRef<H323RemoteEndpoint> remote;
  if (!FindRrqRegistration(pdu, rrq, content, remote)) {
    lock.Unlock();
    GK_TRACE(Tools::TraceWarning, name, "() Rejecting registration with reason 'fullRegistrationRequired'");
    return SendReject(pdu, rrq, H225_RegistrationRejectReason::e_fullRegistrationRequired, pdu.sourceText);
  }
  // Noted now, because MakeRrqRegistration fills remote as well and the two cases could then no
  // longer be told apart.
  const bool isNew = !remote;
  if (isNew) {
    const RrqNext next = MakeRrqRegistration(pdu, rrq, content, remote);
    // Nothing is sent: an earlier RRQ from this address is still being inserted and gets its own
    // answer. The guard gives the lock back on return.
    if (next == RrqNext::Ignore) return false;
    if (next == RrqNext::Reject) {
      lock.Unlock();
      GK_TRACE(Tools::TraceWarning, name, "() Rejecting registration with reason 'undefinedReason'!");
      return SendReject(pdu, rrq, H225_RegistrationRejectReason::e_undefinedReason, pdu.sourceText);
    }
  }
  // From here two things replace the lock. The mark in rrqInfo makes a second RRQ of the same new
  // endpoint be ignored, and the reference in remote keeps the registration alive. For a new
  // endpoint each way out below has to remove the mark.
  lock.Unlock();

  // No answer is sent during shutdown, but the mark still has to go, or later RRQs from this
  // address would be taken for waiting ones.
  if (shuttingDown) {
    RemoveRRQInfo(content.endpointIpText);
    return false;
  }

  // An expiry of this registration may be running (its devices released, its URQ on the way): the
  // registration is off the timer list until that is done, so a renewal waits for it and then
  // renews what the expiry left, instead of being refused in between. A timed wait, given back at
  // once: it only waits for the expiry to let go.
  if (!isNew && remote->busy.Wait(kRenewalWaitForExpiry)) remote->busy.Signal();

  // A keep-alive can only extend a registration that exists. The object made for it has not been
  // put into the table, so giving up the mark and the reference is all there is to undo.
  if (isNew && content.keepAlive) {
    GK_TRACE(Tools::TraceWarning, name,
             "() It's a keep alive registration -> rejecting registration with reason 'fullRegistrationRequired'!");
    RemoveRRQInfo(content.endpointIpText);
    remote.Reset(VK_HERE);
    return SendReject(pdu, rrq, H225_RegistrationRejectReason::e_fullRegistrationRequired, pdu.sourceText);
  }
  bool duplicate = false;
  bool sent = isNew ? InsertRrqRegistration(pdu, rrq, content, *remote, duplicate)
                    : RenewRrqRegistration(pdu, rrq, content, *remote, duplicate);
  // shuttingDown is tested again because SendRCF returns false once it is set, and that must not
  // turn into a reject.
  if (!sent && !shuttingDown) sent = RejectUnregisteredRrq(pdu, rrq, isNew, content.keepAlive, duplicate);
  GK_TRACE(Tools::TraceInfo3, name, "() " << registeredEndpoints);
  remote.Reset(VK_HERE);
  return sent;
}

// Fills in the RAS address, the signalling address and its text. Only the first entry of each
// address list in the RRQ is read. False means that the request is dropped without an answer.
bool H323GkServer::ReadRrqAddresses(const RasPDU& pdu, const H225_RegistrationRequest& rrq, RrqContent& content) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  // Replies go to where the request came from: an address written inside it is the sender's word
  // only, and confirming there would let anyone make the server send to a host of his choosing.
  // Where later requests of the gatekeeper go.
  if (rrq.rasAddress.GetSize() > 0) {
    content.rasText = H323TransportAddr(static_cast<const H225_TransportAddress&>(rrq.rasAddress[0]));
  } else {
    GK_TRACE(Tools::TraceWarning, name,
             "() Size of rasAddress field is zero! Using last received IP address: " << pdu.sourceText);
    content.rasText = pdu.sourceText;
  }
  if (!H323TransportAddr(content.rasText).GetIpAndPort(content.rasIp, content.rasPort, "udp") || content.rasPort == 0) {
    GK_TRACE(Tools::TraceError, name, "() Could not get RAS IP address and port out of RRQ -> ignoring RRQ!");
    return false;
  }
  // The endpoint's signalling address.
  bool haveIp = false;
  if (rrq.callSignalAddress.GetSize() > 0) {
    content.callSignalText = H323TransportAddr(static_cast<const H225_TransportAddress&>(rrq.callSignalAddress[0]));
    Tools::SInAddr ip;
    unsigned short port = 0;
    if (H323TransportAddr(content.callSignalText).GetIpAndPort(ip, port) && port != 0) {
      content.endpointIp = Tools::SIpAddress(ip, port);
      haveIp = true;
    }
  }
  // A keep-alive may come without a usable signalling address; the source of the datagram then
  // stands in for it. A full registration has no such fallback and is dropped below.
  if (!haveIp && content.keepAlive) {
    content.endpointIp = pdu.source;
    haveIp = true;
  }
  if (!haveIp) {
    GK_TRACE(Tools::TraceError, name,
             "() Could not get CallSignalling channel IP address and port out of RRQ -> ignoring RRQ!");
    return false;
  }
  // This text is the key under which a new endpoint is marked in rrqInfo, so adding and removing
  // the mark must both use it.
  content.endpointIpText = EndpointIp(content.endpointIp);
  return true;
}

bool H323GkServer::RejectRrqFromOtherHost(RasPDU& pdu, const H225_RegistrationRequest& rrq, const RrqContent& content) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  // If both addresses belong to another host, the RAS address is the one given as the reason.
  const bool ras = !(content.rasIp == pdu.source.GetAddress());
  // Counted for each refusal, whether traced or not. The limiter below, keyed by the source
  // address, holds back only the trace; the reject is sent in any case.
  const uint64_t count = ++addressRefusals;
  if (addressRefusalTraces.Allow(pdu.source.GetRawAddress()))
    GK_TRACE(Tools::TraceWarning, name,
             "() RRQ from " << pdu.sourceText << " names rasAddress " << content.rasIp.AsString() << ":"
                            << content.rasPort << " and callSignalAddress " << content.endpointIpText
                            << ", not its own host -> rejecting "
                            << "registration with reason '" << (ras ? "invalidRASAddress" : "invalidCallSignalAddress")
                            << "' (" << count << " RRQs so refused so far)");
  return SendReject(pdu, rrq,
                    ras ? H225_RegistrationRejectReason::e_invalidRASAddress
                        : H225_RegistrationRejectReason::e_invalidCallSignalAddress,
                    pdu.sourceText);
}

// Recognises phones by their product id and sets their codecs, their special treatment and the
// product text. The first match wins. Gateways, gatekeepers and endpoints without a product id
// keep the default codecs and an unchanged product.
void H323GkServer::ClassifyRrqProduct(const H225_RegistrationRequest& rrq, RrqContent& content) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  content.codecs = GkCodecG711a | GkCodecG711u | GkCodecG729 | GkCodecT38;
  if (content.terminalType != 50 || !rrq.endpointVendor.HasOptionalField(H225_VendorIdentifier::e_productId)) return;
  // Lowered so that the search does not depend on the sender's case, which means that the patterns
  // have to be in lower case. The version is kept as sent and compared exactly.
  const std::string p = Tools::ToLower(rrq.endpointVendor.productId.GetAsString());
  const std::string v = rrq.endpointVendor.HasOptionalField(H225_VendorIdentifier::e_versionId)
                            ? rrq.endpointVendor.versionId.GetAsString()
                            : "";
  std::wstring& product = content.product;
  product = Widen(p);
  // Replaces the product text with a tag and the version: tag "abc" with version "2.1" gives "abc;
  // 2.1", and without a version just "abc".
  auto tagged = [&](const char* tag) { product = Widen(v.empty() ? std::string(tag) : std::string(tag) + "; " + v); };
  if (p.find(DectSingleCellProduct) != std::string::npos) {
    GK_TRACE(Tools::TraceInfo2, name, "() Endpoint is a single cell DECT base station, version= " << v);
    // This replaces the default set and does not add to it, so G.729 and T.38 are gone for these
    // stations.
    content.codecs = GkCodecG711a | GkCodecG711u;
    content.delayedDisconnect = true;
    tagged(DectSingleCellTag);
  } else if (p.find(DectMultiCellProduct) != std::string::npos) {
    GK_TRACE(Tools::TraceInfo2, name, "() Endpoint is a multi cell DECT base station, version= " << v);
    content.codecs = GkCodecG711a | GkCodecG711u;
    content.delayedDisconnect = true;
    tagged(DectMultiCellTag);
  } else if (p.find("ascom ip") != std::string::npos || p.find("velkdect") != std::string::npos) {
    GK_TRACE(Tools::TraceInfo2, name, "() Endpoint is a multi cell VelkDECT IPBS, version= " << v);
    content.codecs = GkCodecG711a | GkCodecG711u | GkCodecG729;
    content.relCompWorkaround = true;
    // Makes ReadRrqTtlAndFax use 120 in place of the time to live the endpoint asks for.
    content.fixedTtl = true;
    if (!v.empty()) product = Widen("ipbs1; " + v);
  } else if (p.find("hinet ta 1100") != std::string::npos) {
    GK_TRACE(Tools::TraceInfo2, name, "() Endpoint is a HiNet TA 1100.");
    const std::string compression = Tools::ToLower(endpoint->DefaultCompressionCodec());
    // rfind from position 0 is a test for a prefix: only a default codec whose name begins with
    // "comp" or "lb" adds GkCodecComp.
    content.codecs = compression.rfind("comp", 0) == 0 || compression.rfind("lb", 0) == 0
                         ? GkCodecG711a | GkCodecG711u | GkCodecComp
                         : GkCodecG711a | GkCodecG711u;
    // The short time to live needs a terminalAdapterTTL other than 0 and exactly one of the two
    // versions; other versions get the time they ask for.
    if (endpoint->terminalAdapterTTL != 0 && rrq.endpointVendor.HasOptionalField(H225_VendorIdentifier::e_versionId) &&
        (v == "1.5.3.24" || v == "1.7.0.21")) {
      GK_TRACE(Tools::TraceInfo, name,
               "() Endpoint is a HiNet TA 1100 version " << v << " -> use shorter TTL value ("
                                                         << endpoint->terminalAdapterTTL << " seconds).");
      content.shortTtl = true;
    }
  }
}

void H323GkServer::ReadRrqAliases(const RasPDU& pdu, const H225_RegistrationRequest& rrq, RrqContent& content) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  // Both lists then stay empty, and the search by alias in FindRrqRegistration has nothing to look
  // for.
  if (!rrq.HasOptionalField(H225_RegistrationRequest::e_terminalAlias)) return;
  std::vector<std::string>& e164 = content.e164;
  std::vector<std::string>& h323 = content.h323;
  H323GetAliasStringsOfType(rrq.terminalAlias, H225_AliasAddress::e_dialedDigits, e164);
  H323GetAliasStringsOfType(rrq.terminalAlias, H225_AliasAddress::e_h323_ID, h323);
  auto dropEmpty = [](std::vector<std::string>& list) {
    // remove only moves the kept entries to the front; erase then cuts off the rest. An empty
    // alias would otherwise be looked up and registered like a real one.
    list.erase(std::remove(list.begin(), list.end(), std::string()), list.end());
  };
  dropEmpty(e164);
  dropEmpty(h323);
  // Each alias costs a search here and a look-up in the store above: a phone has a few, an RRQ
  // of a thousand is cut to the first ones.
  if (e164.size() > MaxRrqAliases || h323.size() > MaxRrqAliases) {
    if (cutTraces.Allow(pdu.source.GetRawAddress()))
      GK_TRACE(Tools::TraceWarning, name,
               "() RRQ from " << pdu.sourceText << " names " << e164.size() << " E.164 and " << h323.size()
                              << " H.323 aliases; only the first " << MaxRrqAliases << " of each are taken");
    // Keeps the first entries in the order sent. The cut also bounds the joined search in
    // FindRrqRegistration: with a limit of 20 it tries at most 20 times 20, or 400, pairs.
    if (e164.size() > MaxRrqAliases) e164.resize(MaxRrqAliases);
    if (h323.size() > MaxRrqAliases) h323.resize(MaxRrqAliases);
  }
}

void H323GkServer::ReadRrqTtlAndFax(const H225_RegistrationRequest& rrq, RrqContent& content) {
  // If the RRQ names no time to live, content.ttl keeps its initial value and the two flags have
  // no effect.
  if (rrq.HasOptionalField(H225_RegistrationRequest::e_timeToLive)) {
    // The flags are set in separate branches of ClassifyRrqProduct, so at most one of them holds.
    // A terminalAdapterTTL of 60 gives 180 here.
    if (content.shortTtl)
      content.ttl = endpoint->terminalAdapterTTL + 120;
    else if (content.fixedTtl)
      content.ttl = 120;
    else
      content.ttl = uint32_t(rrq.timeToLive.GetValue());
  }
  // Fax channels of our own non-standard data.
  std::vector<unsigned char> nsOctets;
  // Data of another vendor or data that cannot be read is no error: faxChannels keeps its initial
  // value and the registration goes on.
  if (GetRRQNSData(rrq, nsOctets)) {
    VelkH225NSData data(H323TraceGk());
    if (data.HdlH225NSData(nsOctets)) content.faxChannels = data.faxChannelCount;
  }
}

// Has three outcomes. True with remote set is a renewal, true with remote empty is a new endpoint,
// and false means that the RRQ has to be refused with a demand for a full registration. The caller
// holds registrationLock.
bool H323GkServer::FindRrqRegistration(const RasPDU& pdu, const H225_RegistrationRequest& rrq,
                                       const RrqContent& content, Tools::SRef<H323RemoteEndpoint>& remote) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  // A lightweight RRQ names its registration.
  if (content.keepAlive && rrq.HasOptionalField(H225_RegistrationRequest::e_endpointIdentifier)) {
    // An empty or unknown identifier is not refused here but falls through to the search by
    // aliases. Only one that names a registration of another address or source ends in false.
    const std::string identifier = rrq.endpointIdentifier.GetAsString();
    if (!identifier.empty()) {
      if (auto found = Tools::SRef<H323RemoteEndpoint>::Adopt(registeredEndpoints.FindEpByEpId(identifier), VK_HERE)) {
        if (found->ipAddress == content.endpointIp && OwnsSource(found.Get(), pdu)) {
          remote = std::move(found);
        } else {
          GK_TRACE(Tools::TraceWarning, name,
                   "() endpoint id " << identifier << " with callSignalAddress " << content.endpointIpText
                                     << " already registered -> reject lightweight RRQ!");
          found.Reset(VK_HERE);
          return false;
        }
      }
    }
  }
  // By aliases, from the same address.
  auto byAlias = [&](const std::string& alias) {
    // The first hit ends the search, so the remaining calls do nothing. A hit that does not belong
    // to the sender is dropped, and the next alias is tried.
    if (remote) return;
    auto found = Tools::SRef<H323RemoteEndpoint>::Adopt(
        registeredEndpoints.FindEpByAlias(alias, content.endpointIp, true, true), VK_HERE);
    if (found && !OwnsSource(found.Get(), pdu)) found.Reset(VK_HERE);
    remote = std::move(found);
  };
  // The names come first, then the numbers, then the joined forms: "desk" and "201" are also tried
  // as "desk201". After a hit by identifier all of them are passed over.
  for (const auto& alias : content.h323) byAlias(alias);
  for (const auto& alias : content.e164) byAlias(alias);
  // The joined forms can only be someone's mixed alias: without any, the pairs need no search.
  if (registeredEndpoints.HasMixedAliases())
    for (const auto& alias : content.h323)
      for (const auto& number : content.e164) byAlias(alias + number);
  return true;
}

// Has to run with registrationLock held: looking for the mark and setting it must be one step, or
// two RRQs from the same address could each create a registration. Continue leaves the mark set.
H323GkServer::RrqNext H323GkServer::MakeRrqRegistration(const RasPDU& pdu, const H225_RegistrationRequest& rrq,
                                                        RrqContent& content, Tools::SRef<H323RemoteEndpoint>& remote) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  PrintRRQInfoHelperList();
  if (std::find(rrqInfo.begin(), rrqInfo.end(), content.endpointIpText) != rrqInfo.end()) {
    GK_TRACE(
        Tools::TraceInfo, name,
        "() New endpoint " << content.endpointIpText << " already waiting for insertion into registration table...");
    return RrqNext::Ignore;
  }
  // From here the mark has to be removed on each way out: the reject below does it, and after
  // Continue it is up to InsertRrqRegistration or the early returns of OnReceiveRRQ.
  AddRRQInfo(content.endpointIpText);
  H225_H221NonStandard own(0, AsnUniversal);
  endpoint->SetH221NonStandardInfo(own);
  const bool ourVendor = SameH221(rrq.endpointVendor.vendor, own);
  // A gateway of another vendor is registered too, only without the additional codec, while a
  // gatekeeper of another vendor is refused.
  if (content.terminalType == 60 && ourVendor) {
    GK_TRACE(Tools::TraceInfo, name, "() Endpoint is a TarvoGate.");
    content.codecs |= GkCodecSpeex;
  } else if (content.terminalType == 120) {
    if (!ourVendor) {
      GK_TRACE(Tools::TraceError, name, "() Endpoint of type gatekeeper is NOT a TarvoServer -> reject registration!");
      rrqInfo.remove(content.endpointIpText);
      return RrqNext::Reject;
    }
    GK_TRACE(Tools::TraceInfo, name, "() Endpoint is a LinkManager.");
    content.codecs |= GkCodecSpeex;
  }
  // The object is not in the table yet. The reference in remote keeps it alive through the
  // insertion and the answer.
  remote = Tools::SRef<H323RemoteEndpoint>(
      new H323RemoteEndpoint(this, pdu.source, content.callSignalText, content.rasText, content.e164, content.h323,
                             content.ttl, content.terminalType, content.product, content.codecs,
                             content.delayedDisconnect, content.relCompWorkaround, content.faxChannels,
                             registrationGrace),
      VK_HERE);
  return RrqNext::Continue;
}

// Puts a new endpoint into the table and confirms it. Called without registrationLock, protected
// against a second RRQ of the same address by the mark in rrqInfo.
bool H323GkServer::InsertRrqRegistration(const RasPDU& pdu, const H225_RegistrationRequest& rrq,
                                         const RrqContent& content, H323RemoteEndpoint& remote, bool& duplicate) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  bool sent = false;
  GK_TRACE(Tools::TraceInfo, name,
           "() Trying to insert new endpoint " << content.endpointIpText << " in registration table...");
  // 0 is success and 6 is reported as a duplicate alias. Other results leave duplicate false and
  // end as invalidAlias in RejectUnregisteredRrq.
  const int result = registeredEndpoints.Insert(content.endpointIp, &remote);
  if (result == 0) sent = SendRCF(remote, rrq, pdu.sourceText);
  if (result == 6) duplicate = true;
  GK_TRACE(
      Tools::TraceInfo, name,
      "() Insertion of new endpoint " << content.endpointIpText << (result == 0 ? " was successful." : " failed."));
  // The mark goes only after the insertion. If it went earlier, a repeated RRQ could find neither
  // the mark nor the registration and create a second object.
  RemoveRRQInfo(content.endpointIpText);
  // A failed insertion of an endpoint without aliases is an invalid alias.
  return sent;
}

// Handles three cases: a keep-alive that only renews the timer, an RRQ that is refused as a
// duplicate, and a full RRQ that also updates the addresses and can put the registration back into
// the table.
bool H323GkServer::RenewRrqRegistration(const RasPDU& pdu, const H225_RegistrationRequest& rrq,
                                        const RrqContent& content, H323RemoteEndpoint& remote, bool& duplicate) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  bool sent = false;
  if (content.keepAlive && rrq.HasOptionalField(H225_RegistrationRequest::e_timeToLive)) {
    // If the timer cannot be renewed, sent stays false and RejectUnregisteredRrq asks the endpoint
    // for a full registration.
    if (registeredEndpoints.UpdateEPRegTimer(&remote, content.ttl)) {
      if (remote.aliases.regMixedAliases.empty())
        GK_TRACE(Tools::TraceInfo, name,
                 "()It is a lightweight RRQ from endpoint with alias '" << remote.aliases.regH323Alias << "' and IP "
                                                                        << remote.ipAddress.AsString());
      else
        GK_TRACE(Tools::TraceInfo, name,
                 "() It is a lightweight RRQ from endpoint with mixed alias(es) "
                     << MixedAliasList(remote.aliases) << "' and IP " << remote.ipAddress.AsString());
      sent = SendRCF(remote, rrq, pdu.sourceText);
      // Reported only when the confirm has gone out.
      if (sent) OnKeepAliveRegister(remote);
    }
  } else if (content.keepAlive || !(remote.ipAddress == content.endpointIp)) {
    GK_TRACE(Tools::TraceInfo, name,
             "() Endpoint with alias '" << remote.aliases.regH323Alias
                                        << "' is already registered -> reject attempt from " << pdu.sourceText);
    // A full RRQ that names another address than the registered one must not take the registration
    // over.
    duplicate = true;
  } else {
    // A full RRQ may bring new addresses, so they are stored before the confirm is sent.
    registeredEndpoints.UpdateAddresses(&remote, content.callSignalText, content.rasText);
    if (registeredEndpoints.UpdateEPRegTimer(&remote, content.ttl)) {
      sent = SendRCF(remote, rrq, pdu.sourceText);
      if (sent) OnKeepAliveRegister(remote);
      if (remote.aliases.regMixedAliases.empty())
        GK_TRACE(Tools::TraceInfo, name,
                 "() Follow up RRQ from endpoint with alias '" << remote.aliases.regH323Alias << "' and IP "
                                                               << remote.ipAddress.AsString());
      else
        GK_TRACE(Tools::TraceInfo, name,
                 "() Follow up RRQ from endpoint with mixed alias(es) " << MixedAliasList(remote.aliases) << "' and IP "
                                                                        << remote.ipAddress.AsString());
    } else {
      GK_TRACE(Tools::TraceInfo, name,
               "() Trying to re-insert endpoint " << content.endpointIpText << " in registration table...");
      // The timer could not be renewed, so the same object is inserted again. The result codes are
      // read as in InsertRrqRegistration.
      const int result = registeredEndpoints.Insert(content.endpointIp, &remote);
      if (result == 0) sent = SendRCF(remote, rrq, pdu.sourceText);
      if (result == 6) duplicate = true;
      if (sent) RemoveRRQInfo(content.endpointIpText);
      GK_TRACE(Tools::TraceInfo, name,
               "() Re-insertion of endpoint with alias '" << remote.aliases.regH323Alias << "' and IP "
                                                          << remote.ipAddress.AsString()
                                                          << (sent ? " was successful." : " failed."));
    }
  }
  return sent;
}

// Picks the reject reason, and the order of the tests counts: a duplicate comes before anything
// else, then a new endpoint, then a keep-alive. Only a full renewal that failed otherwise is left
// with undefinedReason.
bool H323GkServer::RejectUnregisteredRrq(RasPDU& pdu, const H225_RegistrationRequest& rrq, bool isNew, bool keepAlive,
                                         bool duplicate) {
  const char* name = "H323GkServer::OnReceiveRRQ";
  unsigned reason = H225_RegistrationRejectReason::e_undefinedReason;
  if (duplicate) {
    GK_TRACE(Tools::TraceWarning, name,
             "() Rejecting registration with reason 'e_duplicateAlias' because device(s) with alias already "
             "registered!");
    reason = H225_RegistrationRejectReason::e_duplicateAlias;
  } else if (isNew) {
    GK_TRACE(Tools::TraceWarning, name,
             "() Rejecting registration with reason 'invalidAlias' because alias not found!");
    reason = H225_RegistrationRejectReason::e_invalidAlias;
  } else if (keepAlive) {
    // The registration went while the renewal waited (the expiry gave it up): it has to come again.
    GK_TRACE(Tools::TraceWarning, name, "() Rejecting registration with reason 'fullRegistrationRequired'");
    reason = H225_RegistrationRejectReason::e_fullRegistrationRequired;
  } else {
    GK_TRACE(Tools::TraceWarning, name, "() Rejecting registration with reason 'undefinedReason'!");
  }
  return SendReject(pdu, rrq, reason, pdu.sourceText);
}

bool H323GkServer::SendRCF(H323RemoteEndpoint& remote, const H225_RegistrationRequest& rrq,
                           const std::string& rasText) {
  if (shuttingDown) return false;
  H323RasPDU reply;
  auto& rcf = reply.BuildRegistrationConfirm(unsigned(rrq.requestSeqNum.GetValue()));
  // Our own RAS address. It has to be filled in before the loop below, which hands it to each
  // listener.
  H225_TransportAddress associated(0, AsnUniversal);
  {
    std::shared_lock<std::shared_mutex> lock(transportLock);
    if (unicastTransport == nullptr)
      GK_TRACE(Tools::TraceError, "H323GkServer::SendRCF", "() Invalid pointer to transport object!");
    else
      unicastTransport->SetUpTransportPDU(associated, true);
  }
  const auto& listeners = endpoint->GetListeners();
  for (size_t i = 0; i < listeners.size(); ++i) {
    // An empty slot is passed over, so that the other listeners still announce their addresses.
    if (listeners[i] == nullptr) {
      GK_TRACE(Tools::TraceError, "H323GkServer::SendRCF", "() Invalid pointer to listener object " << i << "!");
      continue;
    }
    listeners[i]->SetUpTransportPDU(rcf.callSignalAddress, associated);
  }
  VelkH225NSData data(H323TraceGk());
  // An endpoint that announced fax channels gets their number back; the others get call
  // information for a voice call.
  if (remote.faxChannels > 0) {
    data.bodyKind = VelkH225NSData::BodyFaxChannelInfo;
    data.faxChannelCount = remote.faxChannels;
  } else {
    data.bodyKind = VelkH225NSData::BodyCallInfo;
    data.callType = VelkH225NSData::CallVoice;
  }
  endpoint->SetVendorIdentifierInfo(data.vendor);
  std::vector<unsigned char> octets;
  // If the data cannot be built, the confirm goes out without the optional field.
  if (data.BuildH225NSData(octets)) {
    rcf.IncludeOptionalField(H225_RegistrationConfirm::e_nonStandardData);
    SetNonStandardData(octets, rcf.nonStandardData);
  }
  const bool keepAlive = rrq.HasOptionalField(H225_RegistrationRequest::e_keepAlive) && rrq.keepAlive.GetValue();
  if (!keepAlive) {
    const H323GkAliases& aliases = remote.aliases;
    // One entry for the name and one for each number: two numbers give a size of 3, with the name
    // at 0 and the numbers at 1 and 2, hence the i - 1 below. A fax endpoint gets only the name.
    // Keep-alives get no aliases at all.
    const size_t count = remote.faxChannels > 0 ? 1 : aliases.regE164Aliases.size() + 1;
    rcf.IncludeOptionalField(H225_RegistrationConfirm::e_terminalAlias);
    rcf.terminalAlias.SetSize(count);
    auto& first = static_cast<H225_AliasAddress&>(rcf.terminalAlias[0]);
    first.SetTag(H225_AliasAddress::e_h323_ID, AsnDefaultTagClass);
    // With mixed aliases the name sent is the first of rrqH323Aliases, if there is one; otherwise
    // it is regH323Alias.
    first.GetAsBmpString().SetValue(!aliases.regMixedAliases.empty() && !aliases.rrqH323Aliases.empty()
                                        ? aliases.rrqH323Aliases.front()
                                        : aliases.regH323Alias);
    for (size_t i = 1; i < count; ++i) {
      auto& alias = static_cast<H225_AliasAddress&>(rcf.terminalAlias[i]);
      alias.SetTag(H225_AliasAddress::e_dialedDigits, AsnDefaultTagClass);
      static_cast<SAsnConstrainedString&>(alias.GetObject()).SetString(aliases.regE164Aliases[i - 1]);
    }
  }
  if (!gatekeeperIdentifier.empty()) {
    rcf.IncludeOptionalField(H225_RegistrationConfirm::e_gatekeeperIdentifier);
    rcf.gatekeeperIdentifier.SetValue(gatekeeperIdentifier);
  }
  // The endpoint names itself with this identifier in keep-alives and unregistrations, where
  // FindEpByEpId looks it up.
  rcf.endpointIdentifier.SetValue(remote.endpointIdentifier);
  // A value of 0 is not announced; the field is left out instead.
  if (remote.timeToLive > 0) {
    rcf.IncludeOptionalField(H225_RegistrationConfirm::e_timeToLive);
    rcf.timeToLive.SetValue(remote.timeToLive);
  }
  GK_TRACE(Tools::TraceInfo, "H323GkServer::SendRCF", "() SEND RAS RCF to " << rasText);
  return SendRasPdu(rasText, reply);
}

// ---------------------------------------------------------------------------------------------
// Unregistration

bool H323GkServer::OnReceiveURQ(RasPDU& pdu) {
  const auto& urq = static_cast<const H225_UnregistrationRequest&>(pdu.pdu.GetObject());
  using Ref = Tools::SRef<H323RemoteEndpoint>;
  Ref found;
  if (urq.HasOptionalField(H225_UnregistrationRequest::e_endpointIdentifier) &&
      !urq.endpointIdentifier.GetAsString().empty())
    found = Ref::Adopt(registeredEndpoints.FindEpByEpId(urq.endpointIdentifier.GetAsString()), VK_HERE);
  // An identifier that names nobody (the endpoint lost its registration's, or never had it): the
  // endpoint is looked for by its aliases and at last by the address the request came from.
  if (!found) {
    if (urq.HasOptionalField(H225_UnregistrationRequest::e_endpointAlias)) {
      std::vector<std::string> h323, e164;
      H323GetAliasStringsOfType(urq.endpointAlias, H225_AliasAddress::e_h323_ID, h323);
      H323GetAliasStringsOfType(urq.endpointAlias, H225_AliasAddress::e_dialedDigits, e164);
      found = Ref::Adopt(registeredEndpoints.FindEpByAliasList(h323, pdu.source, false, false), VK_HERE);
      if (!found) found = Ref::Adopt(registeredEndpoints.FindEpByAliasList(e164, pdu.source, false, false), VK_HERE);
    }
    if (!found) found = Ref::Adopt(registeredEndpoints.FindEpByTsap(pdu.source), VK_HERE);
  }
  // Applies to each way of finding the endpoint, by identifier too: a registration that does not
  // belong to the sender counts as not found.
  if (found && !OwnsSource(found.Get(), pdu)) found.Reset(VK_HERE);
  // Copied now, because found is given back before the reply is sent. A known endpoint is answered
  // at its registered RAS address, an unknown one at the source of the request.
  const std::string destination = found ? std::string(found->rasAddress) : std::string(pdu.sourceText);
  bool confirm = false;
  if (found) {
    // If busy is taken, an expiry is already dealing with this registration. The request is then
    // confirmed without waiting and without a second Erase.
    if (found->busy.WouldBlock())
      confirm = true;
    else
      confirm = registeredEndpoints.Erase(found->endpointIdentifier);
    found.Reset(VK_HERE);
  }
  H323RasPDU reply;
  const unsigned seq = unsigned(urq.requestSeqNum.GetValue());
  if (confirm) {
    reply.BuildUnregistrationConfirm(seq);
    GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveURQ", "() SEND RAS UCF to " << pdu.sourceText);
  } else {
    // Reached when no endpoint was found, when it belongs to another sender, and when Erase
    // returned false.
    reply.BuildUnregistrationReject(seq, H225_UnregRejectReason::e_notCurrentlyRegistered);
    GK_TRACE(Tools::TraceInfo, "H323GkServer::OnReceiveURQ", "() SEND RAS URJ to " << pdu.sourceText);
  }
  return SendRasPdu(destination, reply);
}

bool H323GkServer::UnregistrationReq(H323RemoteEndpoint& remote) {
  H323RasPDU request;
  const unsigned seq = NextSequenceNumber();
  auto& urq = request.BuildUnregistrationRequest(seq);
  remote.pendingSequence = seq;
  urq.callSignalAddress.SetSize(1);
  remote.callSignalAddress.SetPDU(static_cast<H225_TransportAddress&>(urq.callSignalAddress[0]));
  // Identifier and reason go together: a registration without an identifier is named by its
  // signalling address alone.
  if (!remote.endpointIdentifier.empty()) {
    urq.IncludeOptionalField(H225_UnregistrationRequest::e_endpointIdentifier);
    urq.endpointIdentifier.SetValue(remote.endpointIdentifier);
    urq.IncludeOptionalField(H225_UnregistrationRequest::e_reason);
    // ttlExpired needs the state that HdlRasRegTimeout sets before it calls this. A registration
    // removed while still valid is told to register again.
    urq.reason.SetTag(remote.timeToLive > 0 && remote.state == H323RemoteEndpoint::Expired
                          ? H225_UnregRequestReason::e_ttlExpired
                          : H225_UnregRequestReason::e_reregistrationRequired,
                      AsnDefaultTagClass);
  }
  OnSendURQ(request);
  GK_TRACE(Tools::TraceInfo, "H323GkServer::UnregistrationReq", "() SEND RAS URQ to " << remote.ipAddress.AsString());
  return SendRequestToEp(remote, request);
}

void H323GkServer::UnregisterEndpointsByAlias(const std::string& alias, const Tools::SIpAddress& address) {
  Tools::SWaitAndSignal lock(registrationLock);
  // Several registrations can share an alias. Each listed pointer carries a reference, which is
  // adopted and given back for those that stay registered as well.
  for (H323RemoteEndpoint* listed : registeredEndpoints.FindEpsByAlias(alias)) {
    auto remote = Tools::SRef<H323RemoteEndpoint>::Adopt(listed, VK_HERE);
    // The host has to match; port 0 in address stands for any port of that host.
    if (remote->ipAddress.GetRawAddress() == address.GetRawAddress() &&
        (address.GetPort() == 0 || remote->ipAddress.GetPort() == address.GetPort())) {
      // The result is not looked at and no answer is awaited: the registration is erased even if
      // the request could not be sent.
      UnregistrationReq(*remote);
      registeredEndpoints.Erase(remote->endpointIdentifier);
    } else {
      GK_TRACE(Tools::TraceInfo, "H323GkServer::UnregisterEndpointsByAlias",
               "() Endpoint with alias '" << alias << "' at " << remote->ipAddress.AsString()
                                          << " stays registered (not at " << address.AsString() << ")");
    }
    remote.Reset(VK_HERE);
  }
}

void H323GkServer::UnregisterAllEndpoints() {
  Tools::SWaitAndSignal lock(registrationLock);
  // Erase is what moves the loop on: GetFirst is asked again each round until it returns nothing.
  while (auto remote = Tools::SRef<H323RemoteEndpoint>::Adopt(registeredEndpoints.GetFirst(), VK_HERE)) {
    UnregistrationReq(*remote);
    registeredEndpoints.Erase(remote->endpointIdentifier);
    remote.Reset(VK_HERE);
  }
}

// ---------------------------------------------------------------------------------------------
// Expiry

bool H323GkServer::HdlRasRegTimeout(H323RemoteEndpoint* remote) {
  const char* name = "H323GkServer::HdlRasRegTimeout";
  // Handles a registration whose time has run out and is called again for each retry. True means
  // that the registration was erased, false that it was not.
  if (remote == nullptr) return false;
  // Copied only on the first call, before OnReleaseRemoteEp runs, so that later calls can still
  // name the endpoint in their traces.
  if (remote->state != H323RemoteEndpoint::Expired) remote->expiredAliases = remote->aliases;
  const H323GkAliases& named = remote->expiredAliases;
  const std::string alias = named.regH323Alias;
  // Ends the registration without an answer from the endpoint.
  auto forceRelease = [&]() {
    if (!named.regMixedAliases.empty())
      GK_TRACE(Tools::TraceError, name,
               "() Unregistration failed - force release of endpoint with H.323 alias(es) " << MixedAliasList(named));
    else
      GK_TRACE(Tools::TraceError, name,
               "() Unregistration failed - force release of endpoint with H.323 alias '" << alias << "'");
    registeredEndpoints.Erase(remote->endpointIdentifier);
    return true;
  };
  auto transportUsable = [&]() {
    std::shared_lock<std::shared_mutex> lock(transportLock);
    return unicastTransport != nullptr && lastSendError == 0;
  };
  auto rearm = [&]() {
    // The new time is set before the entry goes back on the timer list, where it would be due at
    // once with its old one.
    remote->expiryTick = Tools::STimeInterval::Now() + requestTimeout;
    registeredEndpoints.AddEPRegTimerList(remote);
    return false;
  };
  if (remote->state != H323RemoteEndpoint::Expired) {
    // Set before UnregistrationReq, which takes the reason from it. It also sends the next call
    // down the retry path, so OnReleaseRemoteEp does not run again for the same expiry.
    remote->state = H323RemoteEndpoint::Expired;
    remote->attempts = 0;
    OnReleaseRemoteEp(remote->ipAddress, remote->aliases, remote->upperLayerHandle, remote->terminalType);
    if (remote->terminalType == 60)
      GK_TRACE(Tools::TraceError, name, "() Registration timeout - sent URQ to gateway with alias '" << alias << "'");
    else if (!named.regMixedAliases.empty())
      GK_TRACE(Tools::TraceError, name,
               "() Registration timeout - sent URQ to endpoint with H.323 alias(es) " << MixedAliasList(named));
    else
      GK_TRACE(Tools::TraceError, name,
               "() Registration timeout - sent URQ to endpoint with H.323 alias '" << alias << "'");
    // A failed send is not final while the transport is usable, as a retry follows after
    // requestTimeout. Only with no transport or a recorded send error is the registration released
    // at once.
    if (UnregistrationReq(*remote) || transportUsable()) return rearm();
    return forceRelease();
  }
  // With maxRetries at 3 the first call sends the request, the next three resend it as attempts
  // goes from 1 to 3, and the fifth reaches 4 and releases the registration.
  if (++remote->attempts > maxRetries) return forceRelease();
  // The stored PDU goes out unchanged, with the same sequence number, so an answer to an earlier
  // copy fits as well.
  if (SendRasPdu(remote->rasAddress, remote->pendingRequest)) {
    GK_TRACE(Tools::TraceWarning, name,
             "() Resent " << remote->pendingRequest.GetTagName() << ", retry " << remote->attempts);
    return rearm();
  }
  if (transportUsable()) return false;
  GK_TRACE(Tools::TraceWarning, name,
           "() Failed to resent " << remote->pendingRequest.GetTagName() << " to endpoint with H.323 alias '" << alias
                                  << "' -> will be deleted!");
  return forceRelease();
}
