// The gatekeeper client: discovery, registration of its clients with keep-alive, unregistration both
// ways, the RAS thread and the re-registration thread.
#include "h323/H323Gatekeeper.h"

#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "h323/VelkH225NonStandardData.h"
#include "velklib/LockGuard.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <cctype>
#include <iomanip>

// Both macros pass this to the trace, so they work only inside non-static member functions. They
// differ in the trace module they report under: gatekeeper logic or RAS messages.
#define GK_TRACE(level, name, message) VK_TRACE(level, H323TraceGk(), this, 0, name, message)
#define RAS_TRACE(level, name, message) VK_TRACE(level, H323TraceRas(), this, 0, name, message)

namespace {

// The endpoint's own aliases: its third and fourth names, else its first.
std::vector<std::string> EndpointAliases(const H323EndPoint& endpoint) {
  // The result has at least one entry in every case; with no third or fourth name it is the first
  // name, even if that is empty.
  if (endpoint.thirdName.empty() && endpoint.fourthName.empty()) return {endpoint.firstName};
  std::vector<std::string> aliases;
  if (!endpoint.thirdName.empty()) aliases.push_back(endpoint.thirdName);
  if (!endpoint.fourthName.empty()) aliases.push_back(endpoint.fourthName);
  return aliases;
}

void SetAliases(H225_ArrayOf_AliasAddress& array, const std::vector<std::string>& aliases) {
  // The array is sized before the loop, because array[i] is cast to an element that must already
  // exist.
  array.SetSize(aliases.size());
  for (size_t i = 0; i < aliases.size(); ++i) H323SetAliasAddress(aliases[i], static_cast<H225_AliasAddress&>(array[i]));
}

void SetListenerAddresses(const H323EndPoint& endpoint, H225_ArrayOf_TransportAddress& pdu,
                          const H225_TransportAddress& associated) {
  // Each listener adds its own address to pdu, given the associated RAS address to go by. Null
  // entries in the list are skipped.
  for (H323ListenerTCP* listener : endpoint.GetListeners())
    if (listener != nullptr) listener->SetUpTransportPDU(pdu, associated);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client

H323Gatekeeper::Client::Client(H323Gatekeeper* gatekeeper, H323EndPoint* endpoint, const RegistrationInfo& info)
    : gatekeeper(gatekeeper), endpoint(endpoint), info(info) {
  // Held for the client's lifetime; the destructor gives it back.
  gatekeeper->IncRef(__FILE__, __LINE__);
  // This only attaches the callback. The timer starts running when OnReceiveRCF assigns it a time.
  expiryTimer.SetNotifier(Tools::SNotifier(new OnRegistrationExpiry_SNotifier(this)));
}

H323Gatekeeper::Client::~Client() {
  // The timer goes first, since its callback uses the gatekeeper whose reference is given back on
  // the next line.
  expiryTimer.Stop(true);
  gatekeeper->DecRef(__FILE__, __LINE__);
}

namespace {
// Gives back a client's reference on a pool thread: the last one deletes the client, and with it the
// timer whose callback took the reference.
class ReleaseClient_SNotifier : public Tools::SNotifierFunction {
public:
  explicit ReleaseClient_SNotifier(H323Gatekeeper::Client* client) : Tools::SNotifierFunction(client) {}
  // There is no matching IncRef in this class: this gives back the reference that OnRegExp took
  // before queueing the item.
  void Notify(int, int) override { static_cast<H323Gatekeeper::Client*>(target)->DecRef(__FILE__, __LINE__); }
};
}  // namespace

void H323Gatekeeper::Client::OnRegExp() {
  // The client may lose its other references meanwhile (all clients unregistered). This reference
  // is given back on a pool thread (ReleaseClient_SNotifier), so that the last one does not delete
  // the timer from inside its own callback.
  IncRef(__FILE__, __LINE__);
  // The renewal inside may block until the gatekeeper answers or the request times out, and the
  // reference taken above covers that whole time.
  Expired();
  Tools::SNotifier release(new ReleaseClient_SNotifier(this));
  // If the pool refuses the item, the reference has to be dropped here, on the timer's own
  // callback. A deletion at this point would run the destructor, which stops that same timer,
  // hence the variant that does not delete.
  if (!gatekeeper->threadPool.QueueWorkItem(release, nullptr, 0)) DecRefWithoutDelete(__FILE__, __LINE__);
}

// Decides what an expired registration timer leads to: nothing while a URQ is under way, a new
// discovery if the RAS channel is gone, else a lightweight RRQ, and the loss of the registration
// if that fails too.
void H323Gatekeeper::Client::Expired() {
  const char* name = "H323Gatekeeper::Client::OnRegExp";
  const std::string alias = info.alias;
  // An unregistration under way: nothing to renew.
  if (unregisterSequence != 0) return;
  // Without a RAS channel there is no thread to read an answer, so a renewal could only time out.
  // The register thread sets up a new transport, discovers the gatekeeper again and registers the
  // clients afresh.
  if (gatekeeper->IsRasChannelInvalid()) {
    VK_TRACE(Tools::TraceWarning, H323TraceGk(), this, 0, name,
             "() RAS channel invalid -> starting GK register thread, endpoint id=" << EndpointId());
    gatekeeper->StartGkRegThread();
    return;
  }
  if (state == Registered) {
    // Set before the RRQ goes out, because the answer arrives on the RAS thread: OnReceiveRRJ
    // treats a reject as a lost registration only in this state, and OnReceiveRCF puts the state
    // back to Registered.
    state = KeepAliveOutstanding;
    VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, name,
             "() Registration TTL expired -> try a lightweight RRQ for endpoint id=" << EndpointId());
    if (gatekeeper->RegClientAgain(alias, true, false)) {
      VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, name, "() lightweight RRQ successful");
      return;
    }
  }
  // Lost already, or unregistered by us while the renewal was under way.
  if (state == Lost || state == Unregistered) return;
  // The state changes before the endpoint is told, so the callback already sees the client as
  // Lost.
  state = Lost;
  VK_TRACE(Tools::TraceWarning, H323TraceGk(), this, 0, name,
           "() RAS registration lost for endpoint id=" << EndpointId());
  endpoint->OnGKRegLost(this);
}

// ---------------------------------------------------------------------------------------------
// Construction

H323Gatekeeper::H323Gatekeeper(H323EndPoint* endpoint, const Tools::SIpAddress& local)
    : endpoint(endpoint), localRasAddress(local) {
  // The limit is the discovery time-out multiplied by the retries, plus five seconds. With a
  // time-out of 3 seconds and 2 retries it is 3 * 2 + 5 = 11 seconds.
  masterRequestTimeout = Tools::STimeInterval(0, long(endpoint->gatekeeperDiscoveryTimeout.GetSeconds() *
                                                      endpoint->gatekeeperDiscoveryRetries) + 5);
  transport = new H323TransportUDP(endpoint, local.GetAddress(), local.GetPort(), false);
  expiryCheck.SetNotifier(Tools::SNotifier(new OnRASReqExpiryCheck_SNotifier(this)));
  // Each second, or twice in a request's time-out where that is shorter.
  expiryCheck = int(std::clamp<int64_t>(endpoint->rasRequestTimeout.GetMilliseconds() / 2, 100, 1000));
  GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::H323Gatekeeper",
           "() master RAS request timeout " << masterRequestTimeout.GetSeconds() << "sec");
}

H323Gatekeeper::~H323Gatekeeper() {
  // The order matters from here on: first the expiry check ends, then the register thread, which
  // can replace the transport, and only then is the transport itself closed and deleted.
  expiryStop = true;
  expiryCheck.Stop(true);
  DeleteRegisterThread();
  if (transport != nullptr) {
    transport->CloseAndWait();
    delete transport;
    transport = nullptr;
  }
  // The map's references.
  for (auto& [alias, client] : clients) client->DecRef(__FILE__, __LINE__);
  GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::~H323Gatekeeper", "()");
}

void H323Gatekeeper::PrintOn(std::ostream& out) const {
  // Prints identifier@address. The identifier is known only after an RCF has carried one, so
  // before that the address stands alone.
  if (!gatekeeperIdentifier.empty()) out << gatekeeperIdentifier << "@";
  if (transport != nullptr) out << transport->GetRemoteAddress();
}

std::string H323Gatekeeper::KindName(const H323RasPDU& pdu) {
  std::string name = pdu.GetTagName();
  // Turns a tag name such as registrationConfirm into RegistrationConfirm for the trace. The cast
  // to unsigned char is needed because toupper is undefined for negative char values.
  if (!name.empty()) name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

size_t H323Gatekeeper::GetClientCount() {
  // The count includes clients that are lost or unregistered but still in the map, and it may be
  // out of date as soon as the lock is released.
  Tools::SWaitAndSignal guard(lock);
  return clients.size();
}

size_t H323Gatekeeper::GetPendingCount() {
  Tools::SWaitAndSignal guard(lock);
  return pending.size();
}

std::string H323Gatekeeper::GetGatekeeperRasAddress() {
  // A copy is returned under the lock, since Discover clears and rewrites the string, possibly on
  // another thread.
  Tools::SWaitAndSignal guard(lock);
  return gatekeeperRasAddress;
}

void H323Gatekeeper::SetTransport(H323TransportUDP* newTransport) {
  // Only the pointer changes here; the former transport is neither closed nor deleted. The
  // register thread therefore passes null before it deletes the old one and passes the new one
  // afterwards.
  Tools::SWaitAndSignal guard(lock);
  transport = newTransport;
}

// ---------------------------------------------------------------------------------------------
// Lookups

// The Find functions return the client with a reference the caller gives back.
H323Gatekeeper::Client* H323Gatekeeper::FindClientByAlias(const std::string& alias) {
  Tools::SWaitAndSignal guard(lock);
  const std::string lower = Tools::ToLower(alias);
  // The map is walked instead of searched with find, because its keys keep their original case
  // while this comparison ignores case: "Fax1" finds a client stored as "fax1".
  for (auto& [key, client] : clients)
    if (client != nullptr && Tools::ToLower(key) == lower) {
      // The reference is taken while the lock is still held, so the client cannot be deleted
      // between being found and being returned.
      client->IncRef(__FILE__, __LINE__);
      GK_TRACE(Tools::TraceInfo3, "H323Gatekeeper::FindClientByAlias", "() Found client by alias '" << alias << "'");
      return client;
    }
  GK_TRACE(Tools::TraceInfo3, "H323Gatekeeper::FindClientByAlias", "() Client not found by alias '" << alias << "'");
  return nullptr;
}

H323Gatekeeper::Client* H323Gatekeeper::FindClientBySeqNu(unsigned sequence) {
  Tools::SWaitAndSignal guard(lock);
  // Both numbers are compared because a renewal's RRQ may overwrite lastSequence while a URQ still
  // waits for its answer; unregisterSequence then still leads to the client. Zero there means that
  // no URQ is under way, so it must not count as a match.
  for (auto& [key, client] : clients)
    if (client != nullptr && (client->lastSequence == sequence ||
                              (sequence != 0 && client->unregisterSequence == sequence))) {
      client->IncRef(__FILE__, __LINE__);
      GK_TRACE(Tools::TraceInfo3, "H323Gatekeeper::FindClientBySeqNu", "() Found client by seqNum " << sequence);
      return client;
    }
  GK_TRACE(Tools::TraceInfo3, "H323Gatekeeper::FindClientBySeqNu", "() Client not found by seqNum" << sequence);
  return nullptr;
}

H323Gatekeeper::Client* H323Gatekeeper::FindClientByEpId(const std::string& identifier) {
  Tools::SWaitAndSignal guard(lock);
  // The comparison is exact, including case. Identifiers are assigned by the gatekeeper in its RCF
  // and removed again by a UCF, so a client can be without one.
  for (auto& [key, client] : clients)
    if (client != nullptr && client->EndpointId() == identifier) {
      client->IncRef(__FILE__, __LINE__);
      GK_TRACE(Tools::TraceInfo3, "H323Gatekeeper::FindClientByEpId",
               "() Found client by endpointIdentifier '" << identifier << "'");
      return client;
    }
  GK_TRACE(Tools::TraceInfo3, "H323Gatekeeper::FindClientByEpId",
           "() Client not found by endpointIdentifier '" << identifier << "'");
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Discovery

bool H323Gatekeeper::Discover(const std::string& address) {
  // Sends a GRQ and waits for the confirm, which OnReceiveGCF checks and turns into
  // discoveryComplete. On success the transport is connected to the gatekeeper and the RAS thread
  // reads from it. The register thread calls this again after a lost channel.
  H323RasPDU pdu;
  const unsigned sequence = GetNextSequenceNumber();
  auto& grq = pdu.BuildGatekeeperRequest(sequence);
  endpoint->SetEndpointTypeInfo(grq.endpointType, "");
  H323TransportUDP* ras = nullptr;
  {
    Tools::SWaitAndSignal guard(lock);
    // The pointer is copied under the lock, but the exchange further down runs without it, because
    // OnReceiveGCF takes the lock as well and other threads should not wait for the whole
    // discovery.
    ras = transport;
    if (ras == nullptr) return false;
    ras->SetUpTransportPDU(grq.rasAddress, true);
    if (endpoint->IsTerminal() || endpoint->IsGateway()) {
      grq.IncludeOptionalField(H225_GatekeeperRequest::e_endpointAlias);
      SetAliases(grq.endpointAlias, EndpointAliases(*endpoint));
    }
    OnSendingGRQ(grq);
    // The result of an earlier discovery is wiped before the request goes out. Together with
    // discoverySequence this makes sure that only a confirm for this very GRQ can complete it.
    discoveryComplete = false;
    discoveryTag = 0;
    discoverySequence = sequence;
    // Kept for the register thread, which repeats the discovery with the same address.
    gatekeeperAddress = address;
    // While this string is empty, FromGatekeeper accepts each sender. That is needed here, as the
    // gatekeeper's real address is not known until it has answered.
    gatekeeperRasAddress.clear();
  }
  for (int attempt = 0;; ++attempt) {
    if (ras->DiscoverGatek(this, pdu, address)) {
      // An exchange that ended without an accepted confirm is a failure and is not tried again.
      if (!discoveryComplete) return false;
      {
        // From now on only this address speaks for the gatekeeper.
        Tools::SWaitAndSignal guard(lock);
        gatekeeperRasAddress = "ip:" + ras->GetRemoteIp().AsString() + ":" + std::to_string(ras->GetRemotePort());
      }
      // The RAS thread starts only after the connect has succeeded.
      if (ras->Connect()) StartRasThread();
      return true;
    }
    GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::Discover", "() GRQ failed on request " << attempt);
    // The first try does not count as a retry. With 2 retries, attempts 0 and 1 go round again (1
    // > 2 and 2 > 2 are false) and attempt 2 gives up (3 > 2), which makes three requests.
    if (attempt + 1 > endpoint->gatekeeperDiscoveryRetries) return false;
  }
}

void H323Gatekeeper::StartRasThread() {
  // Cleared before the thread exists: the thread sets the flag when its channel ends, and clearing
  // it afterwards could wipe out the report of a channel that failed at once.
  rasChannelInvalid = false;
  transport->AttachThread(new H225RasThread(this));
}

bool H323Gatekeeper::OnReceiveGCF(const H225_GatekeeperConfirm& gcf) {
  // A GRQ is not matched through the pending requests like the other messages, but through
  // discoveryTag and discoverySequence, which Discover sets before sending.
  const unsigned sequence = unsigned(gcf.requestSeqNum.GetValue());
  {
    Tools::SWaitAndSignal guard(lock);
    if (discoveryTag != 0) {
      RAS_TRACE(Tools::TraceError, "H323Gatekeeper::OnReceiveGCF",
                "Received message with wrong tag (reqTag=0)  (requestTag=" << discoveryTag << ") seqNum=" << sequence
                                                                          << " lastReqSequenceNumber="
                                                                          << discoverySequence);
      return false;
    }
    // This drops a late confirm that belongs to an earlier discovery. If discovery 8 is running, a
    // confirm numbered 7 changes nothing.
    if (sequence != discoverySequence) {
      RAS_TRACE(Tools::TraceError, "H323Gatekeeper::OnReceiveGCF",
                "() Received incorrect sequence number, want " << discoverySequence << ", got " << sequence
                                                               << " reqTag=0");
      return false;
    }
    // The gatekeeper may name a RAS address other than the one it was asked at; later requests are
    // to go to the named one.
    replyAddress = H323TransportAddr(gcf.rasAddress);
  }
  GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::OnReceiveGCF", "() Gatekeeper discovery found " << replyAddress);
  // A gatekeeper whose RAS socket is bound to every interface names 0.0.0.0: the address the
  // confirm came from stays the gatekeeper's.
  if (replyAddress.rfind("ip:0.0.0.0:", 0) == 0) {
    GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::OnReceiveGCF",
             "() Gatekeeper names no RAS address of its own, keeping the one it answered from");
  } else if (transport == nullptr || !transport->SetRemoteAddress(H323TransportAddr(replyAddress)))
    GK_TRACE(Tools::TraceWarning, "H323Gatekeeper::OnReceiveGCF",
             "() Invalid gatekeeper discovery address: \"" << replyAddress << "\"");
  // An address the transport does not take is traced above, but the discovery still counts as
  // done. Discover tests this flag, and the next RRQ reports it to the gatekeeper.
  discoveryComplete = true;
  return true;
}

bool H323Gatekeeper::OnReceiveGatekeeperReject(const H225_GatekeeperReject& grj) {
  RASReqInProgress* request =
      CheckForReqInProgress(H225_RasMessage::e_gatekeeperRequest, unsigned(grj.requestSeqNum.GetValue()));
  // Without a matching request nobody waits for this reject, so it is dropped and reported as not
  // handled.
  if (request == nullptr) return false;
  RAS_TRACE(Tools::TraceWarning, "H323Gatekeeper::OnReceiveGatekeeperReject",
            "() Reveived GatekeeperReject, reason: " << grj.rejectReason.GetTagName());
  Complete(request, Rejected);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Registration

// A new client in the map, with a reference of the caller's besides the map's; null when the map
// did not take it.
Tools::SRef<H323Gatekeeper::Client> H323Gatekeeper::AddClient(const std::string& alias, int trunkId, int faxChannels) {
  const char* name = "H323Gatekeeper::RegistrationReq";
  Tools::SWaitAndSignal guard(lock);
  RegistrationInfo info;
  info.alias = alias;
  info.trunkId = trunkId;
  info.faxChannels = faxChannels;
  // The trunk id takes precedence: a client given both a trunk id and fax channels becomes a
  // gateway client. With neither, the kind keeps its default.
  if (trunkId > 0) {
    info.kind = GatewayClient;
    GK_TRACE(Tools::TraceInfo, name,
             "() Insertion of new gateway client with alias '" << alias << "' and trunk id " << trunkId);
  } else if (faxChannels > 0) {
    info.kind = FaxClient;
    GK_TRACE(Tools::TraceInfo, name, "() Insertion of new fax client with alias '" << alias << "'");
  } else {
    GK_TRACE(Tools::TraceInfo, name, "() Insertion of new client with alias '" << alias << "'");
  }
  auto* made = new Client(this, endpoint, info);
  // The caller's lookup and this insertion do not share one lock, so another thread may have added
  // the alias meanwhile. emplace then leaves the existing entry alone and returns false.
  if (!clients.emplace(alias, made).second) {
    GK_TRACE(Tools::TraceError, name, "() Insertion of client with alias '" << alias << "' in map failed!");
    // A direct delete is possible because no one else has seen this pointer yet. The destructor
    // gives back the client's reference on the gatekeeper.
    delete made;
    return nullptr;
  }
  made->IncRef(__FILE__, __LINE__);  // the map's, given back where the client leaves the map
  return Tools::SRef<Client>(made, VK_HERE);
}

// Sends a full or lightweight RRQ and blocks until OnReceiveRCF or OnReceiveRRJ completes the
// request or it times out. Those handlers run on the RAS thread and take the lock, so this must be
// called neither on that thread nor with the lock held. With tearDown, a failure also closes and
// deletes the transport.
bool H323Gatekeeper::RegistrationReq(const std::string& alias, bool lightweight, int trunkId, int faxChannels,
                                     bool tearDown) {
  const char* name = "H323Gatekeeper::RegistrationReq";
  // Adopt takes over the reference that the lookup already added, without adding another.
  auto client = Tools::SRef<Client>::Adopt(FindClientByAlias(alias), VK_HERE);
  bool created = false;
  if (!client) {
    client = AddClient(alias, trunkId, faxChannels);
    if (!client) return false;
    // Remembered so that a failed RRQ removes only a client that this call itself added; one that
    // was there before stays in the map.
    created = true;
  }
  GK_TRACE(Tools::TraceInfo, name,
           "() Register client with alias '" << alias << (lightweight ? "' (lightweight RRQ) ..." : "' (full RRQ) ..."));

  H323RasPDU pdu;
  const unsigned sequence = GetNextSequenceNumber();
  auto& rrq = pdu.BuildRegistrationRequest(sequence);
  bool ok = true;
  {
    Tools::SWaitAndSignal guard(lock);
    if (transport == nullptr) {
      ok = false;
    } else if (endpoint->GetListeners().empty()) {
      RAS_TRACE(Tools::TraceError, name, "() Cannot register with Gatekeeper without a H323Listener!");
      ok = false;
    } else {
      // The exchange reports a discovery only once. After one discovery and three clients to
      // register, the first RRQ carries true and the other two false.
      rrq.discoveryComplete.SetValue(discoveryComplete.exchange(false));
      rrq.rasAddress.SetSize(1);
      auto& ras = static_cast<H225_TransportAddress&>(rrq.rasAddress[0]);
      // The local RAS address is needed first, because the listeners receive it when they add
      // their call signalling addresses.
      transport->SetUpTransportPDU(ras, true);
      SetListenerAddresses(*endpoint, rrq.callSignalAddress, ras);
    }
  }
  if (!ok) return false;
  endpoint->SetEndpointTypeInfo(rrq.terminalType, "");
  endpoint->SetVendorIdentifierInfo(rrq.endpointVendor);
  // A lightweight RRQ leaves the aliases out; the gatekeeper recognises the registration by the
  // endpoint identifier added below.
  if (!lightweight && (endpoint->IsTerminal() || endpoint->IsGateway())) {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_terminalAlias);
    // A client with an empty alias registers the endpoint's own names instead.
    SetAliases(rrq.terminalAlias, alias.empty() ? EndpointAliases(*endpoint) : std::vector<std::string>{alias});
  }
  if (!gatekeeperIdentifier.empty()) {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_gatekeeperIdentifier);
    rrq.gatekeeperIdentifier.SetValue(gatekeeperIdentifier);
  }
  // The identifier comes from an earlier RCF. It is missing on a first registration and after a
  // confirmed unregistration, so the RRQ then asks for a new one.
  if (const std::string identifier = client->EndpointId(); !identifier.empty()) {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_endpointIdentifier);
    rrq.endpointIdentifier.SetValue(identifier);
  }
  // Zero means that no lifetime is asked for, and the choice is left to the gatekeeper.
  if (endpoint->registrationTimeToLive != 0) {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_timeToLive);
    rrq.timeToLive.SetValue(endpoint->registrationTimeToLive);
  }
  rrq.IncludeOptionalField(H225_RegistrationRequest::e_keepAlive);
  rrq.keepAlive.SetValue(lightweight);
  rrq.IncludeOptionalField(H225_RegistrationRequest::e_willSupplyUUIEs);
  rrq.IncludeOptionalField(H225_RegistrationRequest::e_maintainConnection);
  // The number of fax channels has no field of its own in an RRQ and travels as non-standard data
  // under the endpoint's own H.221 identification. If the data cannot be built, the RRQ goes out
  // without it.
  if (client->info.kind == FaxClient) {
    VelkH225NSData data(H323TraceGk());
    data.bodyKind = VelkH225NSData::BodyFaxChannelInfo;
    data.faxChannelCount = client->info.faxChannels;
    std::vector<unsigned char> octets;
    if (data.BuildH225NSData(octets)) {
      H225_H221NonStandard own(0, AsnUniversal);
      endpoint->SetH221NonStandardInfo(own);
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_nonStandardData);
      H323SetNonStandardParameter(rrq.nonStandardData, own, octets);
    }
  }
  // This must be set before the request is sent, since OnReceiveRRJ finds the client by this
  // number and the answer can arrive before MakeRequest returns.
  client->lastSequence = sequence;
  OnSendingRRQ(rrq);

  bool result = false;
  if (RASReqInProgress* request = MakeRequest(pdu, sequence)) {
    const int status = Wait(request);
    if (status == Confirmed) {
      result = true;
    } else if (status == Rejected) {
      RAS_TRACE(Tools::TraceInfo, name, "() RRQ rejected!");
    } else if (status < 0) {
      RAS_TRACE(Tools::TraceError, name, "() Timeout while sending RRQ!");
    } else {
      RAS_TRACE(Tools::TraceWarning, name, "() RRQ NOT confirmed!");
    }
    // The request was ours while we waited and must not be touched after this call.
    RemoveRequest(request);
  }
  if (!result) {
    if (created) {
      // The lock was free during the wait, so the entry may be gone or belong to another client by
      // now. It is removed only if it still holds the client added above.
      Tools::SWaitAndSignal guard(lock);
      auto found = clients.find(alias);
      if (found != clients.end() && client == found->second) {
        clients.erase(found);
        client->DecRef(__FILE__, __LINE__);  // the map's
      }
    }
    if (tearDown) {
      // This waits for the register thread to end, so a call made on that thread must pass
      // tearDown as false, as its Main does.
      DeleteRegisterThread();
      if (transport != nullptr) {
        // The transport is closed without the lock, because the RAS thread needs the lock to
        // finish the message it is handling. Only the deletion and the clearing of the pointer are
        // locked.
        transport->CloseAndWait();
        Tools::SWaitAndSignal guard(lock);
        delete transport;
        transport = nullptr;
      }
    }
  }
  client.Reset(VK_HERE);
  return result;
}

// Applies a registration confirm to its client and then wakes the RegistrationReq that waits for
// it. The client is looked for by the aliases in the confirm and, failing that, by endpoint
// identifier.
bool H323Gatekeeper::OnReceiveRCF(const H225_RegistrationConfirm& rcf) {
  RASReqInProgress* request =
      CheckForReqInProgress(H225_RasMessage::e_registrationRequest, unsigned(rcf.requestSeqNum.GetValue()));
  if (request == nullptr) return false;
  if (rcf.HasOptionalField(H225_RegistrationConfirm::e_nonStandardData)) {
    H225_H221NonStandard own(0, AsnUniversal);
    endpoint->SetH221NonStandardInfo(own);
    std::vector<unsigned char> octets;
    // Foreign non-standard data is skipped: the octets are used only if the parameter is accepted
    // as matching the endpoint's own identification.
    if (H323AcceptNonStandardParameter(rcf.nonStandardData, own, octets, H323TraceGk(), this,
                                       "H323Gatekeeper::OnReceiveRCF")) {
      VelkH225NSData data(H323TraceGk());
      data.HdlH225NSData(octets);
    }
  }
  Tools::SRef<Client> client;
  if (rcf.HasOptionalField(H225_RegistrationConfirm::e_terminalAlias)) {
    std::vector<std::string> names;
    H323GetAliasStringsOfType(rcf.terminalAlias, H225_AliasAddress::e_h323_ID, names);
    // The first alias that belongs to a known client decides; the rest are not looked at.
    for (const auto& alias : names)
      if ((client = Tools::SRef<Client>::Adopt(FindClientByAlias(alias), VK_HERE))) break;
  }
  // The aliases are optional in a confirm, so an answer to a lightweight RRQ may have to be
  // matched by the identifier the client got earlier.
  if (!client) client = Tools::SRef<Client>::Adopt(FindClientByEpId(rcf.endpointIdentifier.GetAsString()), VK_HERE);
  bool result = false;
  if (!client) {
    GK_TRACE(Tools::TraceError, "H323Gatekeeper::OnReceiveRCF", "() No client for this RCF found!");
  } else {
    if (rcf.HasOptionalField(H225_RegistrationConfirm::e_gatekeeperIdentifier)) {
      Tools::SWaitAndSignal guard(lock);
      // Later RRQs and URQs send this identifier back to the gatekeeper.
      gatekeeperIdentifier = rcf.gatekeeperIdentifier.GetAsString();
    }
    client->SetEndpointId(rcf.endpointIdentifier.GetAsString());
    const int before = client->state;
    // The endpoint is told only when a gateway client enters registration from one of these
    // states, not when a keep-alive is confirmed. During the call the client still has its old
    // state.
    if ((before == NeverConfirmed || before == Unregistered || before == Lost) &&
        client->info.kind == GatewayClient)
      endpoint->OnGKRegDone(client.Get());
    client->state = Registered;
    // The timer fires after three quarters of the granted lifetime, which leaves the last quarter
    // for the renewal: 60 seconds granted give 60 * 3 / 4 = 45. Without a lifetime the timer gets
    // the largest 32-bit value, so that renewal is put off as far as possible.
    if (rcf.HasOptionalField(H225_RegistrationConfirm::e_timeToLive))
      client->expiryTimer = Tools::STimeInterval(0, long(rcf.timeToLive.GetValue() * 3 / 4));
    else
      client->expiryTimer = Tools::STimeInterval(2147483647);
    client.Reset(VK_HERE);
    result = true;
  }
  // This comes last, so that state, identifier and timer are set by the time RegistrationReq
  // wakes. It also runs when no client was found, or the caller would wait until the time-out.
  Complete(request, Confirmed);
  return result;
}

bool H323Gatekeeper::OnReceiveRRJ(const H225_RegistrationReject& rrj) {
  RASReqInProgress* request =
      CheckForReqInProgress(H225_RasMessage::e_registrationRequest, unsigned(rrj.requestSeqNum.GetValue()));
  if (request == nullptr) return false;
  if (rrj.HasOptionalField(H225_RegistrationReject::e_nonStandardData)) {
    H225_H221NonStandard own(0, AsnUniversal);
    endpoint->SetH221NonStandardInfo(own);
    std::vector<unsigned char> octets;
    if (H323AcceptNonStandardParameter(rrj.nonStandardData, own, octets, H323TraceGk(), this,
                                       "H323Gatekeeper::OnReceiveRRJ")) {
      VelkH225NSData data(H323TraceGk());
      data.HdlH225NSData(octets);
    }
  }
  bool result = false;
  // The endpoint learns the reason even if no client matches the reject.
  endpoint->NoteRegistrationReject(int(rrj.rejectReason.GetTag()));
  // The client is found by the sequence number that RegistrationReq stored before sending, as a
  // reject names no endpoint.
  if (auto client = Tools::SRef<Client>::Adopt(FindClientBySeqNu(unsigned(rrj.requestSeqNum.GetValue())), VK_HERE)) {
    RAS_TRACE(Tools::TraceWarning, "H323Gatekeeper::OnReceiveRRJ",
              "() RRQ for client with alias '" << client->info.alias << "' rejected!");
    // Only a rejected keep-alive means that an existing registration is lost. A rejected first RRQ
    // leaves the state alone, and RegistrationReq then removes the client it had added.
    if (client->state == KeepAliveOutstanding) {
      // A lack of resources at the gatekeeper is kept apart from the other reasons, so that the
      // endpoint can tell them apart in the call below.
      client->state =
          rrj.rejectReason.GetTag() == H225_RegistrationRejectReason::e_resourceUnavailable ? LostNoResources : Lost;
      endpoint->OnGKRegLost(client.Get());
    }
    client.Reset(VK_HERE);
    result = true;
  } else {
    GK_TRACE(Tools::TraceError, "H323Gatekeeper::OnReceiveRRJ", "() No client for this RRJ found!");
  }
  Complete(request, Rejected);
  return result;
}

// Repeats the registration of a known client with the values stored in it. It blocks like
// RegistrationReq and leaves the transport standing on failure.
bool H323Gatekeeper::RegClientAgain(const std::string& alias, bool lightweight, bool markLost) {
  auto client = Tools::SRef<Client>::Adopt(FindClientByAlias(alias), VK_HERE);
  if (!client) {
    GK_TRACE(Tools::TraceError, "H323Gatekeeper::RegClientAgain", "() client with alias '" << alias << "' NOT found!");
    return false;
  }
  // Marked as Lost, a gateway client counts as newly registered on the next RCF, and the endpoint
  // gets OnGKRegDone again.
  if (markLost && client->state != Lost) client->state = Lost;
  // The trunk id and the fax channels matter only if the client leaves the map before
  // RegistrationReq looks it up: it is then created again with the same kind.
  const int trunkId = client->info.kind == GatewayClient ? client->info.trunkId : 0;
  const int faxChannels = client->info.kind == FaxClient ? client->info.faxChannels : 0;
  // The alias is copied because the reference is given up before the request, after which the
  // client may be deleted.
  const std::string own = client->info.alias;
  client.Reset(VK_HERE);
  if (RegistrationReq(own, lightweight, trunkId, faxChannels, false)) return true;
  GK_TRACE(Tools::TraceError, "H323Gatekeeper::RegClientAgain", "() RRQ failed for client with alias '" << alias << "'");
  return false;
}

void H323Gatekeeper::StartGkRegThread() {
  Tools::SWaitAndSignal guard(lock);
  // At most one register thread exists at a time. The pointer stays set after the thread's Main
  // has ended, until DeleteRegisterThread takes it.
  if (registerThread != nullptr) {
    GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::StartGkRegThread", "() Gk reregister thread already running.");
    return;
  }
  // The aliases are copied under the lock, so the thread can work through them without walking a
  // map that others change.
  std::vector<std::string> aliases;
  for (auto& [alias, client] : clients)
    if (client != nullptr) aliases.push_back(client->info.alias);
  // The thread also takes over the current transport: it closes and deletes it before it makes a
  // new one.
  registerThread = new GKRegisterThread(this, endpoint, transport, aliases);
}

void H323Gatekeeper::DeleteRegisterThread() {
  // The pointer is taken under the lock, but the delete happens outside: the destructor waits for
  // the thread, which itself needs the lock for SetTransport and Discover. Of two simultaneous
  // callers only one gets the thread; the other deletes null, which does nothing.
  GKRegisterThread* thread = nullptr;
  {
    Tools::SWaitAndSignal guard(lock);
    std::swap(thread, registerThread);
  }
  delete thread;
}

bool H323Gatekeeper::AreAllClientsReg() {
  GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::AreAllClientsReg", "() Check if all clients are registered...");
  Tools::SWaitAndSignal guard(lock);
  // Stops at the first client that is not registered. Null entries met on the way are erased, and
  // an empty map counts as all registered.
  for (auto it = clients.begin(); it != clients.end();) {
    if (it->second == nullptr) {
      it = clients.erase(it);
      continue;
    }
    if (!it->second->IsRegistered()) {
      GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::AreAllClientsReg",
               "() Client with alias '" << it->first << "' NOT registered!");
      return false;
    }
    GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::AreAllClientsReg", "() Client with alias '" << it->first << "' is registered!");
    ++it;
  }
  return true;
}

H323Gatekeeper::GKRegisterThread::GKRegisterThread(H323Gatekeeper* gatekeeper, H323EndPoint* endpoint,
                                                   H323TransportUDP* transport, std::vector<std::string> aliases)
    : Tools::SThread(endpoint->threadValues[4], OwnerDeletes, 2),
      gatekeeper(gatekeeper),
      endpoint(endpoint),
      transport(transport),
      aliases(std::move(aliases)) {
  // Resume is the last step, because Main may run at once and uses the members set above.
  Resume();
}

H323Gatekeeper::GKRegisterThread::~GKRegisterThread() {
  if (!stop) {
    // The flag is set before the signal, so that the woken thread sees it and does not start
    // another round.
    stop = true;
    wakeUp.Signal();
  }
  // The signal only cuts short the pause between two tries. A discovery or registration already
  // under way has to finish first, so this can take a while.
  WaitForTermination();
}

// Brings a lost gatekeeper connection back: a new transport, discovery, then a full RRQ for each
// alias. If the discovery fails, it pauses and starts again with another transport until it
// succeeds or is stopped.
void H323Gatekeeper::GKRegisterThread::Main() {
  const char* name = "H323Gatekeeper::GKRegThread::Main";
  VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, name, "() Started GK registration thread");
  const Tools::SInAddr local = gatekeeper->localRasAddress.GetAddress();
  const unsigned short port = gatekeeper->localRasAddress.GetPort();
  // Makes a new transport in place of the old one. The gatekeeper's pointer is set to null before
  // the old transport is closed and deleted, so nobody fetches a pointer to a deleted object in
  // between.
  auto replace = [&]() {
    if (transport != nullptr) {
      gatekeeper->SetTransport(nullptr);
      transport->CloseAndWait();
      delete transport;
    }
    transport = new H323TransportUDP(endpoint, local, port, false);
  };
  replace();
  for (;;) {
    // The new transport is handed over before stop is tested. Leaving the loop first would leave
    // it without an owner, as this thread does not delete it at its end.
    gatekeeper->SetTransport(transport);
    if (stop) break;
    if (gatekeeper->Discover(gatekeeper->gatekeeperAddress)) {
      gatekeeper->rasChannelInvalid = false;
      if (stop) break;
      // Trunk id and fax channels are passed as 0, since clients still in the map bring their own
      // kind and values. A failed alias is only traced, and the others still get their turn.
      for (const auto& alias : aliases)
        if (!alias.empty() && !gatekeeper->RegistrationReq(alias, false, 0, 0, false))
          VK_TRACE(Tools::TraceWarning, H323TraceGk(), this, 0, name, "() Client '" << alias << "' FAILED to register!");
      break;
    }
    if (stop) break;
    // The pause lasts registrationThreadPeriod seconds, or less if the destructor signals wakeUp.
    wakeUp.Wait(Tools::STimeInterval(0, long(endpoint->registrationThreadPeriod)));
    if (stop) break;
    replace();
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, name, "() Stopped GK registration thread");
}

// ---------------------------------------------------------------------------------------------
// Unregistration

bool H323Gatekeeper::UnregistrationReq(const std::string& alias, int reason) {
  const char* name = "H323Gatekeeper::UnregistrationReq";
  // An empty alias could not name a client, although RegistrationReq accepts one for the
  // endpoint's own names.
  if (alias.empty()) {
    GK_TRACE(Tools::TraceError, name, "() No alias -> discard request!");
    return false;
  }
  GK_TRACE(Tools::TraceInfo, name, "() Unregister client with alias '" << alias << "' ...");
  auto client = Tools::SRef<Client>::Adopt(FindClientByAlias(alias), VK_HERE);
  if (!client) {
    GK_TRACE(Tools::TraceInfo, name, "() No client found for alias '" << alias << "' (URQ)");
    return false;
  }
  // Stopped before the URQ goes out, so that no renewal starts while the client is being
  // unregistered.
  client->expiryTimer.Stop(false);
  H323RasPDU pdu;
  const unsigned sequence = GetNextSequenceNumber();
  auto& urq = pdu.BuildUnregistrationRequest(sequence);
  {
    Tools::SWaitAndSignal guard(lock);
    if (transport == nullptr) return false;
    // A URQ has no field for the RAS address. This local copy exists only to be given to the
    // listeners.
    H225_TransportAddress local(0, AsnUniversal);
    transport->SetUpTransportPDU(local, true);
    SetListenerAddresses(*endpoint, urq.callSignalAddress, local);
  }
  if (endpoint->IsTerminal() || endpoint->IsGateway()) {
    urq.IncludeOptionalField(H225_UnregistrationRequest::e_endpointAlias);
    SetAliases(urq.endpointAlias, {alias});
  }
  if (!gatekeeperIdentifier.empty()) {
    urq.IncludeOptionalField(H225_UnregistrationRequest::e_gatekeeperIdentifier);
    urq.gatekeeperIdentifier.SetValue(gatekeeperIdentifier);
  }
  if (const std::string identifier = client->EndpointId(); !identifier.empty()) {
    urq.IncludeOptionalField(H225_UnregistrationRequest::e_endpointIdentifier);
    urq.endpointIdentifier.SetValue(identifier);
  }
  // A negative reason means that none is sent. Other values are used directly as the tag of the
  // reason choice.
  if (reason >= 0) {
    urq.IncludeOptionalField(H225_UnregistrationRequest::e_reason);
    urq.reason.SetTag(unsigned(reason), AsnDefaultTagClass);
  }
  OnSendingURQ(urq);
  // Both numbers are set before sending. A value other than 0 here makes Expired leave the client
  // alone, and it lets the confirm find the client even if an RRQ overwrites lastSequence.
  client->unregisterSequence = sequence;
  client->lastSequence = sequence;
  bool result = false;
  if (RASReqInProgress* request = MakeRequest(pdu, sequence)) {
    const int status = Wait(request);
    // A reject counts as success too, because the gatekeeper has answered and there is nothing
    // more to wait for. Only a time-out or a failed request gives false.
    if (status == Confirmed || status == Rejected)
      result = true;
    else if (status < 0)
      RAS_TRACE(Tools::TraceError, name, "() Timeout while sending URQ!");
    else
      RAS_TRACE(Tools::TraceError, name, "() URQ failed!");
    RemoveRequest(request);
  }
  unsigned ours = sequence;
  // Cleared only if it still holds our number. If this call sent 17 and a second one has stored 18
  // since, the exchange fails and 18 stays for that request.
  client->unregisterSequence.compare_exchange_strong(ours, 0);
  client.Reset(VK_HERE);
  return result;
}

bool H323Gatekeeper::OnReceiveUCF(const H225_UnregistrationConfirm& ucf) {
  RASReqInProgress* request =
      CheckForReqInProgress(H225_RasMessage::e_unregistrationRequest, unsigned(ucf.requestSeqNum.GetValue()));
  if (request == nullptr) return false;
  bool result = false;
  if (auto client = Tools::SRef<Client>::Adopt(FindClientBySeqNu(unsigned(ucf.requestSeqNum.GetValue())), VK_HERE)) {
    GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::OnReceiveUCF", "() URQ successful -> EP is now unregistered!");
    // A renewal's confirmation that crossed the request may have started the timer again.
    client->expiryTimer.Stop(false);
    // In this state a timer callback already under way ends in Expired without reporting a lost
    // registration.
    client->state = Unregistered;
    // Without an identifier the next RRQ asks for a new registration instead of referring to the
    // ended one.
    client->SetEndpointId({});
    client->lastSequence = 0;
    client.Reset(VK_HERE);
    result = true;
  } else {
    GK_TRACE(Tools::TraceError, "H323Gatekeeper::OnReceiveUCF", "() No client for this UCF found!");
  }
  // The waiting UnregistrationReq is woken only after the client has been updated, and also when
  // no client was found.
  Complete(request, Confirmed);
  return result;
}

bool H323Gatekeeper::OnReceiveUnregistrationReject(const H225_UnregistrationReject& urj) {
  RASReqInProgress* request =
      CheckForReqInProgress(H225_RasMessage::e_unregistrationRequest, unsigned(urj.requestSeqNum.GetValue()));
  if (request == nullptr) return false;
  RAS_TRACE(Tools::TraceWarning, "H323Gatekeeper::OnReceiveUnregistrationReject",
            "() Reveived UnregistrationReject, reason: " << urj.rejectReason.GetTagName());
  // The client keeps its state and identifier here; UnregistrationReq takes the reject as an
  // answer and returns true.
  Complete(request, Rejected);
  return true;
}

bool H323Gatekeeper::OnReceiveURQ(const H225_UnregistrationRequest& urq) {
  // Handles an unregistration that the gatekeeper starts. The identifier is tried first, as it
  // names one registration, and the aliases only if it is missing, empty or unknown.
  Tools::SRef<Client> client;
  if (urq.HasOptionalField(H225_UnregistrationRequest::e_endpointIdentifier) &&
      !urq.endpointIdentifier.GetAsString().empty())
    client = Tools::SRef<Client>::Adopt(FindClientByEpId(urq.endpointIdentifier.GetAsString()), VK_HERE);
  if (!client && urq.HasOptionalField(H225_UnregistrationRequest::e_endpointAlias)) {
    std::vector<std::string> names;
    H323GetAliasStringsOfType(urq.endpointAlias, H225_AliasAddress::e_h323_ID, names);
    for (const auto& alias : names)
      if ((client = Tools::SRef<Client>::Adopt(FindClientByAlias(alias), VK_HERE))) break;
  }
  // For an unknown client no confirm is sent, and the message is reported as not handled.
  if (!client) {
    GK_TRACE(Tools::TraceError, "H323Gatekeeper::OnReceiveURQ", "() No client found for URQ!");
    return false;
  }
  GK_TRACE(Tools::TraceWarning, "H323Gatekeeper::OnReceiveURQ",
           "() URQ received -> Endpoint '" << client->info.alias << "' is now unregistered!");
  H323RasPDU reply;
  // The confirm repeats the sequence number of the request, by which the gatekeeper matches it.
  reply.BuildUnregistrationConfirm(unsigned(urq.requestSeqNum.GetValue()));
  WriteReply(reply, "UnregistrationConfirm");
  client->lastSequence = 0;
  // The client stays in the map as Lost, so RegClientAgain can still find it and register it
  // again.
  client->state = Lost;
  // The timer is stopped because there is no registration left to renew.
  client->expiryTimer.Stop(false);
  endpoint->OnGKRegLost(client.Get());
  client.Reset(VK_HERE);
  return true;
}

// Empties the map, sending a URQ for each client still registered, and then shuts down requests,
// register thread and transport. It blocks for each answer, so it must not run on the RAS thread.
bool H323Gatekeeper::UnregisterAllClients(int reason) {
  Tools::SLockGuard guard(lock);
  while (!clients.empty()) {
    auto first = clients.begin();
    // Takes over the map's reference.
    auto client = Tools::SRef<Client>::Adopt(first->second, VK_HERE);
    clients.erase(first);
    // Clients that are not registered are dropped without a URQ.
    if (client && client->IsRegistered()) {
      client->expiryTimer.Stop(false);
      // The client stays findable for the URQ and its confirm.
      clients.emplace(client->info.alias, client.Get());
      // The lock must be free during the request, as OnReceiveUCF takes it on the RAS thread to
      // find the client.
      guard.Unlock();
      UnregistrationReq(client->info.alias, reason);
      guard.Lock();
      // The map may have changed while the lock was free, so the entry is erased by its key and
      // not through an old iterator.
      clients.erase(client->info.alias);
    }
    client.Reset(VK_HERE);
  }
  guard.Unlock();
  // Shutdown comes before the register thread is deleted: it ends the pending requests, so a
  // thread blocked on one of them can return instead of waiting for the time-out.
  Shutdown();
  DeleteRegisterThread();
  H323TransportUDP* old = nullptr;
  {
    Tools::SWaitAndSignal guard(lock);
    // Once the pointer is null, other methods see that there is no transport. The closing follows
    // without the lock, since the RAS thread may need it to finish.
    std::swap(old, transport);
  }
  if (old != nullptr) {
    old->CloseAndWait();
    delete old;
  }
  GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::UnregisterAllClients", "() All client(s) unregistered!");
  return true;
}

void H323Gatekeeper::Shutdown() {
  // Tells the expiry check to end, whether or not requests are pending.
  expiryStop = true;
  bool any = false;
  {
    Tools::SWaitAndSignal guard(lock);
    any = !pending.empty();
    if (any) {
      GK_TRACE(Tools::TraceInfo3, "H323Gatekeeper::Shutdown", "() terminate pending RAS request(s)...");
      for (auto& [sequence, request] : pending) {
        RAS_TRACE(Tools::TraceInfo3, "H323Gatekeeper::Shutdown",
                  "() RAS request '" << (request->request ? KindName(*request->request) : std::string()) << "' , seqNum="
                                     << sequence << " will be teminated!");
        // The status is written before the signal, so that the woken thread reads Failed. The
        // request itself is not deleted here; the thread that waited still passes it to
        // RemoveRequest.
        request->status = Failed;
        request->answer.Signal();
      }
      pending.clear();
    }
  }
  // The timer is stopped here only if no request was pending; otherwise the flag set at the top
  // has to do.
  if (!any && expiryCheck.Stop(false))
    GK_TRACE(Tools::TraceInfo3, "H323Gatekeeper::Shutdown", "() stopped RAS request expiry timer");
  GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::Shutdown", "()");
}

// ---------------------------------------------------------------------------------------------
// RAS thread and dispatch

H225RasThread::H225RasThread(H323Gatekeeper* gatekeeper)
    : Tools::SThread(gatekeeper->endpoint->threadValues[4], OwnerDeletes, 3), gatekeeper(gatekeeper) {
  // Given back by the thread itself when its channel ends (Main).
  gatekeeper->IncRef(__FILE__, __LINE__);
  // Resume comes after the reference is taken, since the new thread may run to its end and give it
  // back at once.
  Resume();
}

void H225RasThread::Main() {
  if (gatekeeper == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceGk(), this, 0, "H225RasThread::Main",
             "() Failed to start RAS thread due to invalid gatekeeper!");
    return;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceGk(), this, 0, "H225RasThread::Main", "() Started RAS thread");
  gatekeeper->HandleRasChannel();
  // Expired reads this flag at the next expiry and starts the register thread instead of sending a
  // renewal that no one could receive.
  gatekeeper->rasChannelInvalid = true;
  H323Gatekeeper* held = gatekeeper;
  // The member is cleared first and the reference given back last, because that may delete the
  // gatekeeper; nothing may use it afterwards.
  gatekeeper = nullptr;
  VK_TRACE(Tools::TraceInfo, H323TraceGk(), this, 0, "H225RasThread::Main", "() Stopped RAS thread");
  held->DecRef(__FILE__, __LINE__);
}

bool H323Gatekeeper::FromGatekeeper() const {
  // Without a known or readable gatekeeper address each sender is accepted, as during a discovery.
  // Otherwise only the IP address is compared, so answers from another port of the same host pass.
  // The caller holds the lock and has set lastSender.
  if (gatekeeperRasAddress.empty()) return true;
  Tools::SInAddr ip;
  unsigned short port = 0;
  if (!H323TransportAddr(gatekeeperRasAddress).GetIpAndPort(ip, port, "udp")) return true;
  return ip == lastSender.GetAddress();
}

void H323Gatekeeper::HandleRasChannel() {
  const char* name = "H323Gatekeeper::HandleRasChannel";
  // The loop keeps its own copy of the pointer, so it stays with its transport even when the
  // register thread sets the gatekeeper's pointer to null. That transport is closed before it is
  // deleted, which ends the loop.
  H323TransportUDP* ras = transport;
  if (ras == nullptr) return;
  // With the largest possible time-out a read waits until a message arrives or the channel is
  // closed.
  ras->SetReadTimeout(2147483647);
  int transientErrors = 0;
  while (ras->IsOpen()) {
    H323RasPDU pdu;
    const int result = pdu.Read(*ras);
    if (result == H323RasPDU::ReadOk) {
      Tools::SInAddr ip;
      unsigned short port = 0;
      ras->GetLastReceiveAddress(ip, port);
      std::string gkAddress;
      {
        Tools::SWaitAndSignal guard(lock);
        // This must come before the test below, which compares this very address.
        lastSender = Tools::SIpAddress(ip, port);
        // A non-empty gkAddress marks a foreign sender: FromGatekeeper is true for an empty
        // address, so the copied string is never empty here.
        if (!FromGatekeeper()) gkAddress = gatekeeperRasAddress;
      }
      if (!gkAddress.empty()) {
        GK_TRACE(Tools::TraceWarning, name,
                 "() RAS message from " << ip.AsString() << ":" << port << " ignored: the gatekeeper is " << gkAddress);
        continue;
      }
      const bool handled = HandleRasPDU(pdu);
      if (!handled) {
        GK_TRACE(Tools::TraceWarning, name, "() HandleRasPDU() failed!");
      } else if (pdu.GetTag() == H225_RasMessage::e_registrationConfirm && AreAllClientsReg()) {
        // The last outstanding client has just been confirmed, so a register thread is no longer
        // needed. The pointer is tested under the lock, but the deletion runs without it, since it
        // waits for a thread that may need the lock.
        bool running = false;
        {
          Tools::SWaitAndSignal guard(lock);
          running = registerThread != nullptr;
        }
        if (running) {
          GK_TRACE(Tools::TraceInfo, name, "() Stop and delete reregister thread...");
          DeleteRegisterThread();
        }
      }
    } else if (result == H323RasPDU::ReadFailed) {
      // A failed read ends the loop and with it the RAS thread. It is traced only if the channel
      // is still open, because a read also fails when the channel is closed on purpose.
      if (ras->GetLastErrorCode() != 0 && ras->IsOpen())
        GK_TRACE(Tools::TraceError, name,
                 "() Read on RAS channel failed: error=0x" << std::hex << ras->GetLastOsError() << std::dec << ", "
                                                           << ras->GetErrorText());
      break;
    } else if (result == H323RasPDU::ReadUndecodable) {
      // A message that cannot be decoded is dropped, and the channel goes on.
      RAS_TRACE(Tools::TraceError, name, "() Decode error - discarding RAS message!");
    } else if (result == H323RasPDU::ReadInterrupted) {
      // Closing the transport can interrupt a read as well, and then the loop is to end.
      if (!ras->IsOpen()) break;
      // Only one in eleven of these errors is traced. The first sets the counter to 1 and is
      // reported, the eleventh takes it past 10 and resets it to 0, so the twelfth is reported
      // again.
      if (++transientErrors == 1) GK_TRACE(Tools::TraceInfo, name, "() Ignoring last error on RAS transport channel!");
      if (transientErrors > 10) transientErrors = 0;
    } else {
      RAS_TRACE(Tools::TraceError, name, "() Unknown error reading RAS message - ignoring it!");
    }
  }
}

bool H323Gatekeeper::HandleRasPDU(const H323RasPDU& pdu) {
  // A message without a body cannot be passed on as one of the types below, so it is treated as
  // unknown.
  if (pdu.GetObjectPtr() == nullptr) {
    GK_TRACE(Tools::TraceWarning, "H323Gatekeeper::HandleRasPDU", "() RECV RAS unknown message from " << lastSender.AsString());
    return OnReceiveUnkown(pdu);
  }
  const unsigned tag = pdu.GetTag();
  // The level is tested first, so that the names and addresses are not put together when this
  // trace is off.
  if (Tools::TraceTest(Tools::TraceInfo, H323TraceGk()))
    GK_TRACE(Tools::TraceInfo, "H323Gatekeeper::HandleRasPDU",
             "() RECV RAS " << KindName(pdu) << (lastSender.GetPort() != 0 ? " from " + lastSender.AsString() : ""));
  const SAsnObject& body = pdu.GetObject();
  // The tag decides the type of the body, which is what makes the static casts valid. A new case
  // must pair the tag with its own message type.
  switch (tag) {
    case H225_RasMessage::e_gatekeeperConfirm: return OnReceiveGCF(static_cast<const H225_GatekeeperConfirm&>(body));
    case H225_RasMessage::e_gatekeeperReject:
      return OnReceiveGatekeeperReject(static_cast<const H225_GatekeeperReject&>(body));
    case H225_RasMessage::e_registrationConfirm:
      return OnReceiveRCF(static_cast<const H225_RegistrationConfirm&>(body));
    case H225_RasMessage::e_registrationReject: return OnReceiveRRJ(static_cast<const H225_RegistrationReject&>(body));
    case H225_RasMessage::e_unregistrationRequest:
      return OnReceiveURQ(static_cast<const H225_UnregistrationRequest&>(body));
    case H225_RasMessage::e_unregistrationConfirm:
      return OnReceiveUCF(static_cast<const H225_UnregistrationConfirm&>(body));
    case H225_RasMessage::e_unregistrationReject:
      return OnReceiveUnregistrationReject(static_cast<const H225_UnregistrationReject&>(body));
    case H225_RasMessage::e_admissionConfirm: return OnReceiveACF(static_cast<const H225_AdmissionConfirm&>(body));
    case H225_RasMessage::e_admissionReject: return OnReceiveARJ(static_cast<const H225_AdmissionReject&>(body));
    case H225_RasMessage::e_bandwidthRequest: return OnReceiveBRQ(static_cast<const H225_BandwidthRequest&>(body));
    case H225_RasMessage::e_bandwidthConfirm: return OnReceiveBCF(static_cast<const H225_BandwidthConfirm&>(body));
    case H225_RasMessage::e_bandwidthReject: return OnReceiveBRJ(static_cast<const H225_BandwidthReject&>(body));
    case H225_RasMessage::e_disengageRequest: return OnReceiveDRQ(static_cast<const H225_DisengageRequest&>(body));
    case H225_RasMessage::e_disengageConfirm: return OnReceiveDCF(static_cast<const H225_DisengageConfirm&>(body));
    case H225_RasMessage::e_disengageReject: return OnReceiveDRJ(static_cast<const H225_DisengageReject&>(body));
    case H225_RasMessage::e_locationConfirm: return OnReceiveLCF(static_cast<const H225_LocationConfirm&>(body));
    case H225_RasMessage::e_locationReject: return OnReceiveLRJ(static_cast<const H225_LocationReject&>(body));
    case H225_RasMessage::e_infoRequest: return OnReceiveIRQ(static_cast<const H225_InfoRequest&>(body));
    case H225_RasMessage::e_infoRequestResponse:
      return OnReceiveIRR(static_cast<const H225_InfoRequestResponse&>(body));
    case H225_RasMessage::e_requestInProgress: return OnReceiveRIP(static_cast<const H225_RequestInProgress&>(body));
    case H225_RasMessage::e_resourcesAvailableConfirm:
      return OnReceiveRAC(static_cast<const H225_ResourcesAvailableConfirm&>(body));
    case H225_RasMessage::e_infoRequestAck: return OnReceiveIACK(static_cast<const H225_InfoRequestAck&>(body));
    case H225_RasMessage::e_infoRequestNak: return OnReceiveINAK(static_cast<const H225_InfoRequestNak&>(body));
    default:
      break;
  }
  // Tags below 30 without a case, such as a registrationRequest, are merely reported as not
  // handled. Higher ones go to OnReceiveUnkown.
  if (tag < 30) return false;  // requests a client does not serve
  GK_TRACE(Tools::TraceWarning, "H323Gatekeeper::HandleRasPDU", "() RECV RAS unknown message from " << lastSender.AsString());
  return OnReceiveUnkown(pdu);
}

// These defaults leave the message as it was built. The GRQ one is called with the lock held, the
// RRQ and URQ ones without it, each after the fields are filled in and before the message is sent.
void H323Gatekeeper::OnSendingGRQ(H225_GatekeeperRequest&) {}
void H323Gatekeeper::OnSendingRRQ(H225_RegistrationRequest&) {}
void H323Gatekeeper::OnSendingURQ(H225_UnregistrationRequest&) {}
void H323Gatekeeper::OnSendingARQ(H225_AdmissionRequest&) {}
void H323Gatekeeper::OnSendingDRQ(H225_DisengageRequest&) {}
