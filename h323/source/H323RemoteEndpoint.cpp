/*
 * Keeps the endpoints registered at the gatekeeper, finds them by identifier, address, alias or
 * call key, and expires those whose registration is not renewed. Insert registers an endpoint with
 * its owner, enters it in the map and indexes, and starts its timer; UpdateEPRegTimer renews it
 * and Erase takes it out again. ProcRegTimerList moves overdue endpoints to a thread pool, where
 * OnRegistrationExpired finishes them. Endpoints are reference counted: the map, the timer set and
 * a queued work item hold one reference each. Where locks nest, the order is timerLock, then
 * listLock, then an endpoint's callLock.
 */
#include "h323/H323RemoteEndpoint.h"

#include "h323/H323GkServer.h"
#include "h323/H323Module.h"
#include "velklib/Admission.h"
#include "velklib/LockGuard.h"
#include "velklib/Process.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <tuple>

// Passes this to the trace, so it can be used only inside member functions. The message is a chain
// of stream operands, which is why callers begin it with a string and continue with <<.
#define GK_TRACE(level, name, message) VK_TRACE(level, H323TraceGk(), this, 0, name, message)

namespace {

// Atomic because endpoints may be constructed on several threads, and two of them must not get the
// same number in their identifier.
std::atomic<unsigned> endpointCounter{0};

// Yields an empty string when there is no process object; endpoint identifiers then consist of the
// counter alone.
std::string ProcessName() {
  Tools::SProcess* process = Tools::SProcess::Instance();
  return process ? process->GetName() : std::string();
}

// The position in this table is the bit number in an endpoint's codecs mask, so the order must not
// change and the loop in PrintOn must cover exactly these entries.
const char* const CodecNames[] = {"G711a", "G711u", "Speex", "comp", "G729", "GSM", "T38"};

}  // namespace

void H323PrintAliases(std::ostream& out, const std::vector<std::string>& aliases, const char* separator) {
  // Caps the output, since the lists come from registrations and may be long. With a cap of 3,
  // five aliases print as three quoted names and then "(2 more)".
  const size_t shown = std::min(aliases.size(), H323TracedAliases);
  for (size_t i = 0; i < shown; ++i) out << "'" << aliases[i] << "'" << separator;
  if (aliases.size() > shown) out << "(" << aliases.size() - shown << " more)" << separator;
}

// ---------------------------------------------------------------------------------------------
// H323GkAliases

void H323GkAliases::PrintOn(std::ostream& out) const {
  out << "E164Aliases: ";
  H323PrintAliases(out, rrqE164Aliases, ", ");
  out << " H323Aliases: ";
  H323PrintAliases(out, rrqH323Aliases, ", ");
  out << " reg. H323Alias: '" << regH323Alias << "'";
  out << " reg. E164Aliases: ";
  H323PrintAliases(out, regE164Aliases, ", ");
  out << " reg. Mixed Aliases: ";
  H323PrintAliases(out, regMixedAliases, ", ");
}

// ---------------------------------------------------------------------------------------------
// H323RemoteEndpoint

H323RemoteEndpoint::H323RemoteEndpoint(H323GkServer* server, const Tools::SIpAddress& rasSource,
                                       const std::string& callSignalText, const std::string& rasText,
                                       std::vector<std::string> e164, std::vector<std::string> h323,
                                       uint32_t ttl, int terminalType, const std::wstring& product, int codecs,
                                       bool delayedDisconnect, bool relCompWorkaround, int faxChannels,
                                       const Tools::STimeInterval& grace)
    : server(server),
      ipAddress(rasSource),
      sourceIp(rasSource.GetAddress()),
      callSignalAddress(callSignalText),
      rasAddress(rasText),
      aliases(std::move(e164), std::move(h323)),
      terminalType(terminalType),
      product(product),
      codecs(codecs),
      faxChannels(faxChannels),
      needsDelayedDisconnect(delayedDisconnect ? 1 : 0),
      needsRelCompWorkaround(relCompWorkaround ? 1 : 0) {
  // A ttl of 0 leaves timeToLive at its initial value and sets no expiry. Insert reads timeToLive
  // to decide whether the endpoint goes into the timer set at all.
  if (ttl > 0) {
    const Tools::STimeInterval interval = Tools::STimeInterval(0, long(ttl)) + grace;
    // The expiry is kept twice: the tick value orders and drives the timer set, the wall clock
    // value is for printing. With a ttl of 60 s and a grace of 10 s both lie 70 s ahead, while
    // timeToLive stays 60.
    expiryTick = Tools::STimeInterval::Now() + interval;
    timeToLive = uint32_t(Tools::STimeInterval(0, long(ttl)).GetMilliseconds() / 1000);
    expiryTime = registrationTime + interval;
  }
  Tools::SInAddr ip;
  unsigned short port = 0;
  // The call signal address replaces the RAS source as ipAddress only if it yields an IP and a
  // port other than 0. Since byAddress is keyed by ipAddress, this decides which address
  // FindEpByTsap finds the endpoint under. sourceIp keeps the RAS source in both cases.
  if (!callSignalAddress.empty() && callSignalAddress.GetIpAndPort(ip, port) && port != 0)
    ipAddress = Tools::SIpAddress(ip, port);
  // The increment comes first, so the first endpoint of a process named "gk" becomes "gk1". The
  // identifier is the key in the list's map and must stay unchanged while the endpoint is listed.
  endpointIdentifier = ProcessName() + std::to_string(++endpointCounter);
  GK_TRACE(Tools::TraceInfo, "H323RemoteEP::H323RemoteEP",
           "() endpoint '" << endpointIdentifier << "', IP address " << ipAddress.AsString());
}

H323RemoteEndpoint::~H323RemoteEndpoint() {
  // The handle's reference the upper layer handed over with it.
  if (upperLayerHandle != nullptr) upperLayerHandle->DecRef(__FILE__, __LINE__);
  GK_TRACE(Tools::TraceInfo, "H323RemoteEP::~H323RemoteEP", "() endpoint '" << endpointIdentifier << "'");
}

// Takes no lock itself. The list's PrintOn holds the timer and list locks around it, because a
// renewal on another thread changes the expiry and address fields read here.
void H323RemoteEndpoint::PrintOn(std::ostream& out) const {
  try {
    out << endpointIdentifier << "\n";
    out << "  Time of registration      " << registrationTime << "\n";
    out << "  TimeToLive in seconds:    " << timeToLive << "\n";
    out << "  Registration expires:     " << expiryTime << "\n";
    // Whatever is neither Active nor Unregistered is printed as expired.
    out << (state == Active         ? "  Registration status:      active"
            : state == Unregistered ? "  Registration status:      UNREGISTERED"
                                    : "  Registration status:      EXPIRED")
        << "\n";
    out << "  IpAddress:                " << ipAddress.AsString() << "\n";
    out << "  CallSignalAddress:        " << callSignalAddress << "\n";
    out << "  RasAddress:               " << rasAddress << "\n";
    if (faxChannels > 0) out << "  Number of fax channels:   " << faxChannels << "\n";
    out << "  RRQ H.323 Aliases:        ";
    H323PrintAliases(out, aliases.rrqH323Aliases, " ");
    out << "\n  RRQ E.164 Aliases:        ";
    H323PrintAliases(out, aliases.rrqE164Aliases, " ");
    out << "\n  Registered H323Alias:     '" << aliases.regH323Alias << "'\n";
    out << "  Registered E164Aliases:   ";
    H323PrintAliases(out, aliases.regE164Aliases, " ");
    out << "\n  Registered Mixed Aliases: ";
    H323PrintAliases(out, aliases.regMixedAliases, " ");
    out << "\n  TerminalType:             " << terminalType << "\n";
    out << "  Supported codes           ";
    // Tests one bit per table entry: a mask of 5 has bits 0 and 2 set and prints "G711a, Speex, ".
    for (int bit = 0; bit < 7; ++bit)
      if (codecs & (1 << bit)) out << CodecNames[bit] << ", ";
    out << "\n";
  } catch (...) {
    // An exception ends the listing of this endpoint with a marker instead of leaving the
    // function, so the list's PrintOn can go on with the next one.
    out << "### Exception thrown on printing of remote endpoint ###";
  }
}

// Compares without regard to case by lowering both sides, the same folding the list uses for its
// alias index.
bool H323RemoteEndpoint::FindMixedAlias(const std::string& alias) const {
  const std::string lower = Tools::ToLower(alias);
  for (const auto& mixed : aliases.regMixedAliases)
    if (Tools::ToLower(mixed) == lower) {
      GK_TRACE(Tools::TraceInfo3, "H323RemoteEP::FindMixedAlias", "() Found mixed alias '" << mixed << "'");
      return true;
    }
  return false;
}

// Stores the key with the endpoint only and does not touch the list's byCallKey index. Keys added
// before the endpoint is listed are indexed by Insert; for a listed endpoint the list's AddCallKey
// does both. The same key may be stored more than once.
void H323RemoteEndpoint::AddCallKey(const std::vector<unsigned char>& key) {
  Tools::SWaitAndSignal lock(callLock);
  callKeys.push_back(CallKey{key, Tools::STimeInterval::Now().GetMilliseconds(), false});
}

// Takes out all entries equal to the key, not just one, and returns how many there were; 0 means
// the key was not held.
size_t H323RemoteEndpoint::RemoveCallKey(const std::vector<unsigned char>& key) {
  Tools::SWaitAndSignal lock(callLock);
  const size_t before = callKeys.size();
  callKeys.remove_if([&](const CallKey& entry) { return entry.key == key; });
  return before - callKeys.size();
}

size_t H323RemoteEndpoint::CountCallKey(const std::vector<unsigned char>& key) {
  Tools::SWaitAndSignal lock(callLock);
  return size_t(std::count_if(callKeys.begin(), callKeys.end(), [&](const CallKey& entry) { return entry.key == key; }));
}

size_t H323RemoteEndpoint::GetCallKeyCount() {
  Tools::SWaitAndSignal lock(callLock);
  return callKeys.size();
}

// 0 stands for an empty address as well as for one that cannot be split into IP and port, so
// callers cannot tell the two apart.
unsigned short H323RemoteEndpoint::GetCallSignalPort() const {
  Tools::SInAddr ip;
  unsigned short port = 0;
  if (callSignalAddress.empty() || !callSignalAddress.GetIpAndPort(ip, port)) return 0;
  return port;
}

// Runs on a pool thread as the work item queued by ProcRegTimerList, which has already taken the
// endpoint out of the timer set. The item owns a reference and the busy semaphore, and both must
// be given back here exactly once.
void H323RemoteEndpoint::OnRegistrationExpired() {
  const bool released = server->HdlRasRegTimeout(this);
  H323RegisteredEPList& list = server->GetRegisteredEndpoints();
  {
    // The timer lock is the list's; RemEPRegTimerList takes it again (it is re-entrant).
    if (released && state == Active) {
      GK_TRACE(Tools::TraceError, "H323RemoteEP::OnRegExpired",
               "() Registration timer must be stopped, when ToBeDeleted flag is set -> timer will be deleted");
      list.RemEPRegTimerList(this, true);
    }
  }
  // The busy lock and the reference ProcRegTimerList took on the timer thread for this item.
  VK_CHECK(busy.WouldBlock());
  // Signalled before the reference is dropped, because the semaphore is a member of the endpoint
  // and may be gone afterwards.
  busy.Signal();
  // Copied to a local because DecRef may destroy this object, after which the member could not be
  // read. WorkDone comes last and balances the WorkQueued call made when the item was queued.
  H323GkServer* owner = server;
  DecRef(__FILE__, __LINE__);
  owner->WorkDone();
}

// ---------------------------------------------------------------------------------------------
// H323RegisteredEPList

H323RegisteredEPList::H323RegisteredEPList(H323GkServer* owner, int flag)
    : owner(owner), threadPool(new Tools::SThreadPool(1, 3)), flag(flag) {}

H323RegisteredEPList::~H323RegisteredEPList() {
  std::vector<H323RemoteEndpoint*> left;
  {
    // A copy is walked below because RemEPRegTimerList erases from the set, which would invalidate
    // an iterator into it. The set's references keep the copied pointers valid until each one is
    // removed.
    Tools::SWaitAndSignal lock(timerLock);
    left.assign(timers.begin(), timers.end());
  }
  if (!left.empty())
    GK_TRACE(Tools::TraceWarning, "H323RegisteredEPList::~H323RegisteredEPList",
             "() there are " << left.size() << " EP(s) still in registration timer list!");
  // Passing false leaves the endpoint's state alone and avoids waking the timeout thread through
  // the owner during destruction.
  for (H323RemoteEndpoint* endpoint : left) RemEPRegTimerList(endpoint, false);
  delete threadPool;
  // What the map still holds goes with the list.
  endpoints.ForEach([](const std::string&, H323RemoteEndpoint* endpoint) { endpoint->DecRef(__FILE__, __LINE__); });
  // The entries may point to destroyed endpoints once their references are gone, so nothing may
  // look into the map between the loop above and this call.
  endpoints.Clear();
  GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::~H323RegisteredEPList", "()");
}

void H323RegisteredEPList::PrintOn(std::ostream& out) const {
  out << "Registered Endpoints:\n";
  // The timer lock first, as everywhere both are taken: it guards the expiry times and addresses
  // a registration on another thread renews.
  Tools::SWaitAndSignal timerGuard(const_cast<Tools::SMutex&>(timerLock));
  Tools::SWaitAndSignal guard(const_cast<Tools::SCriticalSection&>(listLock));
  endpoints.ForEach([&out](const std::string&, H323RemoteEndpoint* endpoint) { out << *endpoint; });
}

size_t H323RegisteredEPList::GetSize() {
  Tools::SWaitAndSignal lock(listLock);
  return endpoints.Size();
}

size_t H323RegisteredEPList::GetTimerCount() {
  Tools::SWaitAndSignal lock(timerLock);
  return timers.size();
}

// GetFirst and the Find functions return the endpoint with a reference the caller gives back.
H323RemoteEndpoint* H323RegisteredEPList::GetFirst() {
  // The reference has to be taken while the lock is held. Otherwise Erase on another thread could
  // drop the map's reference between the search and the IncRef and leave a dangling pointer.
  Tools::SWaitAndSignal lock(listLock);
  H323RemoteEndpoint* endpoint = endpoints.Any();
  if (endpoint == nullptr) return nullptr;
  endpoint->IncRef(__FILE__, __LINE__);
  return endpoint;
}

// The caller holds listLock and has made sure the endpoint is not indexed yet; a second call
// without UnindexUnlocked would count its mixed aliases twice.
void H323RegisteredEPList::IndexUnlocked(H323RemoteEndpoint* endpoint) {
  byAddress.Add(Key(endpoint->ipAddress), endpoint);
  std::vector<std::string> keys;
  if (!endpoint->aliases.regH323Alias.empty()) keys.push_back(Tools::ToLower(endpoint->aliases.regH323Alias));
  for (const auto& mixed : endpoint->aliases.regMixedAliases) keys.push_back(Tools::ToLower(mixed));
  // Sorting brings equal keys together so that unique can drop them. An H.323 alias "Bob" with the
  // mixed aliases "bob" and "BOB12" gives the two keys "bob" and "bob12", and the endpoint appears
  // once under each.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& key : keys) byAlias.Add(key, endpoint);
  // Remembers the keys actually used, so UnindexUnlocked can remove them even if the endpoint's
  // aliases have changed since.
  indexedAliases[endpoint] = std::move(keys);
  // Recorded for the same reason: the total must later shrink by the number added now, not by the
  // size the alias list has then. Duplicates count here, unlike in the key list.
  indexedMixed[endpoint] = endpoint->aliases.regMixedAliases.size();
  mixedAliasCount += endpoint->aliases.regMixedAliases.size();
}

// Works from the recorded keys and count rather than from the current aliases. The address is the
// exception: it is read from the endpoint, so ipAddress must not change while the endpoint is
// indexed. An endpoint without records leaves the alias index and the total as they are.
void H323RegisteredEPList::UnindexUnlocked(H323RemoteEndpoint* endpoint) {
  byAddress.Remove(Key(endpoint->ipAddress), endpoint);
  auto mixed = indexedMixed.find(endpoint);
  if (mixed != indexedMixed.end()) {
    mixedAliasCount -= mixed->second;
    indexedMixed.erase(mixed);
  }
  auto indexed = indexedAliases.find(endpoint);
  if (indexed == indexedAliases.end()) return;
  for (const auto& key : indexed->second) byAlias.Remove(key, endpoint);
  indexedAliases.erase(indexed);
}

void H323RegisteredEPList::Reindex(H323RemoteEndpoint* endpoint) {
  Tools::SWaitAndSignal lock(listLock);
  // Only the very object the map holds may be indexed. Indexing another one would leave pointers
  // in the indexes that no map reference keeps alive.
  if (endpoints.Find(endpoint->endpointIdentifier) != endpoint) return;
  UnindexUnlocked(endpoint);
  IndexUnlocked(endpoint);
}

H323RemoteEndpoint* H323RegisteredEPList::FindEpByTsap(const Tools::SIpAddress& address) {
  Tools::SWaitAndSignal lock(listLock);
  H323RemoteEndpoint* found = byAddress.Find(Key(address));
  if (found == nullptr) {
    GK_TRACE(Tools::TraceInfo3, "H323RegisteredEPList::FindEpByTsap",
             "() Endpoint not found by TSAP " << address.AsString());
    return nullptr;
  }
  // Taken under listLock, so the endpoint cannot vanish before the caller owns its reference.
  found->IncRef(__FILE__, __LINE__);
  GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindEpByTsap", "() Found endpoint by TSAP " << address.AsString());
  return found;
}

H323RemoteEndpoint* H323RegisteredEPList::FindEpByEpId(const std::string& identifier) {
  Tools::SWaitAndSignal lock(listLock);
  H323RemoteEndpoint* found = endpoints.Find(identifier);
  if (found == nullptr) {
    GK_TRACE(Tools::TraceInfo3, "H323RegisteredEPList::FindEpByEpId",
             "() Endpoint not found by endpointIdentifier '" << identifier << "'");
    return nullptr;
  }
  found->IncRef(__FILE__, __LINE__);
  GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindEpByEpId",
           "() Found endpoint by endpointIdentifier '" << identifier << "'");
  return found;
}

// The caller holds listLock and passes the alias already in lower case, as the index keys are. The
// first holder of the alias that passes the filters wins, and it is returned with a reference for
// the caller to give back.
H323RemoteEndpoint* H323RegisteredEPList::FindByAliasUnlocked(const std::string& lower,
                                                              const Tools::SIpAddress& address, bool checkAddress,
                                                              bool skipExpired) {
  H323RemoteEndpoint* endpoint = byAlias.FindIf(lower, [&](H323RemoteEndpoint* candidate) {
    // Expired endpoints stay indexed until they are erased, so they must be filtered out here when
    // the caller does not want them.
    if (skipExpired && candidate->state == H323RemoteEndpoint::Expired) {
      GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindEpByAlias",
               "() Skip EXPIRED endpoint with id '" << candidate->endpointIdentifier << "'");
      return false;
    }
    return !checkAddress || candidate->ipAddress == address;
  });
  if (endpoint != nullptr) {
    endpoint->IncRef(__FILE__, __LINE__);
    if (checkAddress)
      GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindEpByAlias",
               "() Found matching endpoint with alias '" << lower << "' and " << address.AsString());
    else
      GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindEpByAlias",
               "() Found matching endpoint with alias '" << lower << "'");
    return endpoint;
  }
  return nullptr;
}

H323RemoteEndpoint* H323RegisteredEPList::FindEpByAlias(const std::string& alias, const Tools::SIpAddress& address,
                                                        bool checkAddress, bool skipExpired) {
  GK_TRACE(Tools::TraceInfo3, "H323RegisteredEPList::FindEpByAlias",
           "() Search endpoint by alias '" << alias << (checkAddress ? "' and " + address.AsString() : "'")
                                           << ", skip EXPIRED endpoints= " << (skipExpired ? "YES" : "no"));
  H323RemoteEndpoint* endpoint = nullptr;
  {
    Tools::SWaitAndSignal lock(listLock);
    endpoint = FindByAliasUnlocked(Tools::ToLower(alias), address, checkAddress, skipExpired);
  }
  if (endpoint == nullptr) GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindEpByAlias", "() NO endpoint found!");
  return endpoint;
}

H323RemoteEndpoint* H323RegisteredEPList::FindEpByAliasList(const std::vector<std::string>& aliases,
                                                            const Tools::SIpAddress& address, bool checkAddress,
                                                            bool skipExpired) {
  // The order of the aliases is their priority: a later one is tried only if no endpoint matched
  // the earlier ones. Each search takes the lock anew, so the list may change between two aliases.
  for (const auto& alias : aliases)
    if (H323RemoteEndpoint* endpoint = FindEpByAlias(alias, address, checkAddress, skipExpired)) return endpoint;
  return nullptr;
}

std::vector<H323RemoteEndpoint*> H323RegisteredEPList::FindEpsByAlias(const std::string& alias) {
  std::vector<H323RemoteEndpoint*> found;
  {
    Tools::SWaitAndSignal lock(listLock);
    // The predicate collects and then returns false, which makes FindIf go on through all holders
    // of the alias instead of stopping at the first. Expired endpoints are included, and the
    // caller owes one DecRef for each element.
    byAlias.FindIf(Tools::ToLower(alias), [&found](H323RemoteEndpoint* endpoint) {
      endpoint->IncRef(__FILE__, __LINE__);
      found.push_back(endpoint);
      return false;
    });
  }
  if (found.empty())
    GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindEpsByAlias", "() NO endpoint found!");
  else
    GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindEpsByAlias",
             "() Found " << found.size() << " endpoint(s) for alias '" << alias << "'");
  return found;
}

unsigned short H323RegisteredEPList::FindPortByH323Alias(const std::string& alias, const Tools::SIpAddress& address) {
  GK_TRACE(Tools::TraceInfo3, "H323RegisteredEPList::FindPortByH323Alias",
           "() Searching for signalling port of endpoint with alias '" << alias << "' in list (size: " << GetSize()
                                                                       << ")...");
  // Adopt takes over the reference FindEpByAlias returned without adding another, so it is
  // released on each way out. An expired endpoint is accepted too, as skipExpired is false.
  auto endpoint = Tools::SRef<H323RemoteEndpoint>::Adopt(FindEpByAlias(alias, address, true, false), VK_HERE);
  // 0 is returned both when no endpoint matches and when the one found has no usable call signal
  // port.
  if (!endpoint) return 0;
  const unsigned short port = endpoint->GetCallSignalPort();
  GK_TRACE(Tools::TraceInfo3, "H323RegisteredEPList::FindPortByH323Alias",
           "() Found entry: " << endpoint->ipAddress.AddressAsString() << ", port " << port);
  endpoint.Reset(VK_HERE);
  return port;
}

bool H323RegisteredEPList::FindDDiscEPByH323Alias(const std::string& alias, const Tools::SIpAddress& address) {
  GK_TRACE(Tools::TraceInfo3, "H323RegisteredEPList::FindDDiscEPByH323Alias",
           "() Checking for special EP which requires 'delayed disconnect' with alias '" << alias << "'");
  // The alias must belong to an endpoint at this address; the same alias registered elsewhere does
  // not count. An unknown endpoint is answered like one without the special need.
  auto endpoint = Tools::SRef<H323RemoteEndpoint>::Adopt(FindEpByAlias(alias, address, true, false), VK_HERE);
  if (!endpoint) return false;
  const bool special = endpoint->needsDelayedDisconnect != 0;
  GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindDDiscEPByH323Alias",
           "() is special EP: " << (special ? "YES" : "no"));
  endpoint.Reset(VK_HERE);
  return special;
}

bool H323RegisteredEPList::FindRelCompEPByH323Alias(const std::string& alias, const Tools::SIpAddress& address) {
  GK_TRACE(Tools::TraceInfo3, "H323RegisteredEPList::FindRelCompEPByH323Alias",
           "() Checking for special EP which requires 'RelComp workaround' with alias '" << alias << "'");
  auto endpoint = Tools::SRef<H323RemoteEndpoint>::Adopt(FindEpByAlias(alias, address, true, false), VK_HERE);
  if (!endpoint) return false;
  const bool special = endpoint->needsRelCompWorkaround != 0;
  GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::FindRelCompEPByH323Alias",
           "() is special EP: " << (special ? "YES" : "no"));
  endpoint.Reset(VK_HERE);
  return special;
}

// Finds the alias under which the caller of an admitted call is registered, going from the call
// key to its holders and from there to their aliases. An empty string means that no holder gave an
// alias. A holder whose key is found is also marked as reached, so the call is more than a plain
// lookup.
std::string H323RegisteredEPList::FindAliasByCallId(const std::vector<unsigned char>& key,
                                                    const std::vector<std::string>& numbers,
                                                    const Tools::SIpAddress* source) {
  Tools::SWaitAndSignal lock(listLock);
  auto holders = byCallKey.find(std::string(key.begin(), key.end()));
  if (holders == byCallKey.end()) return std::string();
  // Another phone's admission may have named the same call (the callee's of a call it answers, or
  // one whose identifier happens to be the same): the holders registered at the host the Setup came
  // from are tried first, then the others, each in the map's order.
  std::vector<std::tuple<bool, std::ptrdiff_t, H323RemoteEndpoint*>> order;  // (elsewhere, slot, endpoint)
  order.reserve(holders->second.size());
  for (H323RemoteEndpoint* endpoint : holders->second) {
    // A negative slot means the map no longer holds this endpoint under its identifier, and it is
    // left out.
    const std::ptrdiff_t slot = endpoints.SlotOf(endpoint->endpointIdentifier, endpoint);
    // Without a source address this is false for all holders, and the slot alone decides the
    // order.
    const bool elsewhere = source != nullptr && !(endpoint->ipAddress.GetAddress() == source->GetAddress());
    if (slot >= 0) order.emplace_back(elsewhere, slot, endpoint);
  }
  // Tuples compare from left to right and false sorts before true. A holder at the Setup's host in
  // slot 7 is therefore tried before one elsewhere in slot 2.
  std::sort(order.begin(), order.end());
  // listLock stays held throughout, which keeps the map's references, and with them the raw
  // pointers in order, valid.
  for (const auto& [elsewhere, slot, endpoint] : order) {
    Tools::SWaitAndSignal callGuard(endpoint->callLock);
    auto held = std::find_if(endpoint->callKeys.begin(), endpoint->callKeys.end(),
                             [&](const H323RemoteEndpoint::CallKey& entry) { return entry.key == key; });
    if (held == endpoint->callKeys.end()) continue;
    // Its Setup came: the key stays until the call's disengage.
    held->reached = true;
    const H323GkAliases& aliases = endpoint->aliases;
    // Without mixed aliases there is nothing to match the numbers against, so the registered H.323
    // alias is the answer, even if it is empty.
    if (aliases.regMixedAliases.empty()) return aliases.regH323Alias;
    // A mixed alias matches if it equals an H.323 alias from the request directly followed by one
    // of the numbers: "Office" and "12" match "Office12". The comparison is case sensitive, unlike
    // the alias index. If no pair fits, the next holder is tried.
    for (const auto& h323 : aliases.rrqH323Aliases)
      for (const auto& number : numbers)
        for (const auto& mixed : aliases.regMixedAliases)
          if (h323 + number == mixed) return mixed;
  }
  return std::string();
}

// Tells whether some endpoint holds an outstanding admission with placeAhead set for this key.
// nowMs must come from the same tick clock as the stored admission times, that is
// STimeInterval::Now in milliseconds.
bool H323RegisteredEPList::AdmittedAhead(const std::vector<unsigned char>& key, int64_t nowMs) {
  Tools::SWaitAndSignal lock(listLock);
  auto holders = byCallKey.find(std::string(key.begin(), key.end()));
  if (holders == byCallKey.end()) return false;
  for (H323RemoteEndpoint* endpoint : holders->second) {
    Tools::SWaitAndSignal callGuard(endpoint->callLock);
    // An entry counts until its Setup marks it as reached or its age gets to kPromiseMs; at
    // exactly that age it no longer does. The key is compared last, after the cheaper tests.
    for (const H323RemoteEndpoint::CallKey& entry : endpoint->callKeys)
      if (entry.placeAhead && !entry.reached && nowMs - entry.admitted < Tools::SAdmission::kPromiseMs &&
          entry.key == key)
        return true;
  }
  return false;
}

void H323RegisteredEPList::IndexCallKeyUnlocked(H323RemoteEndpoint* endpoint, const std::vector<unsigned char>& key) {
  auto& holders = byCallKey[std::string(key.begin(), key.end())];
  // An endpoint is listed once per key, however many entries with that key it holds. This is why
  // ForgetCallKeyUnlocked must look for remaining duplicates before it removes the index entry.
  if (std::find(holders.begin(), holders.end(), endpoint) == holders.end()) holders.push_back(endpoint);
}

void H323RegisteredEPList::UnindexCallKeyUnlocked(H323RemoteEndpoint* endpoint,
                                                  const std::vector<unsigned char>& key) {
  auto holders = byCallKey.find(std::string(key.begin(), key.end()));
  if (holders == byCallKey.end()) return;
  auto& list = holders->second;
  list.erase(std::remove(list.begin(), list.end(), endpoint), list.end());
  // Drops the key with its last holder; otherwise the index would keep an empty entry for each
  // finished call.
  if (list.empty()) byCallKey.erase(holders);
}

void H323RegisteredEPList::IndexCallKeysUnlocked(H323RemoteEndpoint* endpoint) {
  Tools::SWaitAndSignal callGuard(endpoint->callLock);
  for (const auto& entry : endpoint->callKeys) IndexCallKeyUnlocked(endpoint, entry.key);
}

// The caller holds listLock; callLock is nested inside it. If the endpoint holds a key twice, the
// second pass finds nothing left to remove and does no harm.
void H323RegisteredEPList::UnindexCallKeysUnlocked(H323RemoteEndpoint* endpoint) {
  Tools::SWaitAndSignal callGuard(endpoint->callLock);
  for (const auto& entry : endpoint->callKeys) UnindexCallKeyUnlocked(endpoint, entry.key);
}

// Removes one entry and returns the one after it, so a caller can go on looping. The caller holds
// listLock and the endpoint's callLock.
std::list<H323RemoteEndpoint::CallKey>::iterator H323RegisteredEPList::ForgetCallKeyUnlocked(
    H323RemoteEndpoint* endpoint, std::list<H323RemoteEndpoint::CallKey>::iterator entry, bool indexed) {
  // Moved out before the erase, because the key is still needed to search the remaining entries
  // and to update the index.
  const std::vector<unsigned char> key = std::move(entry->key);
  auto next = endpoint->callKeys.erase(entry);
  // The index entry may go only when no other entry has the same key. With two admissions for one
  // key, forgetting the first must leave the second findable.
  if (indexed && std::none_of(endpoint->callKeys.begin(), endpoint->callKeys.end(),
                              [&](const H323RemoteEndpoint::CallKey& other) { return other.key == key; }))
    UnindexCallKeyUnlocked(endpoint, key);
  return next;
}

void H323RegisteredEPList::AddCallKey(H323RemoteEndpoint* endpoint, const std::vector<unsigned char>& key,
                                      bool fromRasAddress, bool placeAhead) {
  // Held for the whole method, so that the endpoint's keys and byCallKey change together as seen
  // by the searches, which take this lock as well.
  Tools::SWaitAndSignal lock(listLock);
  // An endpoint no longer in the map keeps its keys unindexed, as a search never reached it.
  const bool indexed = endpoints.SlotOf(endpoint->endpointIdentifier, endpoint) >= 0;
  size_t expired = 0, dropped = 0;
  const int64_t lifetime = callKeyLifetime.GetMilliseconds();
  {
    Tools::SWaitAndSignal callGuard(endpoint->callLock);
    const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
    for (auto entry = endpoint->callKeys.begin(); entry != endpoint->callKeys.end();) {
      // Only calls whose Setup has not come grow old. A reached entry stays regardless of its age,
      // until RemoveCallKey or the bound below takes it out.
      if (!entry->reached && now - entry->admitted >= lifetime) {
        entry = ForgetCallKeyUnlocked(endpoint, entry, indexed);
        ++expired;
      } else {
        ++entry;
      }
    }
    auto& keys = endpoint->callKeys;
    // At least 1, so that a configured 0 still leaves room for the key being added and the loop
    // below does not look for a victim in an empty list.
    const size_t bound = std::max<size_t>(maxCallKeys, 1);
    // The victims in the order of their worth: asked from elsewhere and never reached, then never
    // reached, then any; each kind oldest first.
    for (; keys.size() >= bound; ++dropped) {
      // New entries are appended, so the first match from the front is the oldest. With a bound of
      // 3 and the keys A (reached), B (unreached, from the RAS address) and C (unreached, from
      // elsewhere), adding D drops C although A and B are older.
      auto victim = std::find_if(keys.begin(), keys.end(), [](const auto& entry) {
        return !entry.reached && !entry.fromRasAddress;
      });
      if (victim == keys.end())
        victim = std::find_if(keys.begin(), keys.end(), [](const auto& entry) { return !entry.reached; });
      if (victim == keys.end()) victim = keys.begin();
      ForgetCallKeyUnlocked(endpoint, victim, indexed);
    }
    // The loop left fewer than bound entries, so the list holds at most bound after this one.
    keys.push_back(H323RemoteEndpoint::CallKey{key, now, false, fromRasAddress, placeAhead});
  }
  // Comes after the clean-up, since that may just have removed the index entry of this same key
  // along with an expired admission.
  if (indexed) IndexCallKeyUnlocked(endpoint, key);
  // Allow is asked only if there is something to report, so uneventful calls do not use up what
  // the source address may trace.
  if ((expired > 0 || dropped > 0) && droppedKeyTraces.Allow(endpoint->sourceIp.Get()))
    GK_TRACE(Tools::TraceWarning, "H323RegisteredEPList::AddCallKey",
             "() Endpoint '" << endpoint->endpointIdentifier << "' from " << endpoint->sourceIp.AsString() << ": "
                             << expired << " admitted call(s) that never came within " << lifetime / 1000
                             << " s forgotten, " << dropped << " forgotten at " << maxCallKeys
                             << " admitted calls (first those asked from elsewhere than its RAS address)");
}

size_t H323RegisteredEPList::RemoveCallKey(H323RemoteEndpoint* endpoint, const std::vector<unsigned char>& key) {
  Tools::SWaitAndSignal lock(listLock);
  // Needs no search for duplicates, because the endpoint's RemoveCallKey takes out all entries
  // with this key. Both steps happen under listLock, so a search sees either both or neither.
  UnindexCallKeyUnlocked(endpoint, key);
  return endpoint->RemoveCallKey(key);
}

// Returns 0 if the endpoint is listed afterwards, including when it was already, 1 for an unusable
// endpoint or an identifier held by another object, and otherwise the owner's own refusal code.
int H323RegisteredEPList::Insert(const Tools::SIpAddress& address, H323RemoteEndpoint* endpoint) {
  if (endpoint == nullptr) {
    GK_TRACE(Tools::TraceError, "H323RegisteredEPList::Insert", "() endpoint invalid!");
    return 1;
  }
  if (endpoint->aliases.rrqH323Aliases.empty() && endpoint->aliases.rrqE164Aliases.empty()) {
    GK_TRACE(Tools::TraceWarning, "H323RegisteredEPList::Insert",
             "() No H.323 or E.164 aliases found for endpoint " << address.AsString());
    return 1;
  }
  // The owner is asked before listLock is taken, so its handling does not block the searches.
  // Nothing has been entered yet, and a refusal can simply be returned.
  const int answer = owner->OnRegisterRemoteEp(address, endpoint->aliases, endpoint->upperLayerHandle,
                                               endpoint->terminalType, endpoint->codecs, endpoint->product,
                                               endpoint->faxChannels);
  if (answer != 0) {
    GK_TRACE(Tools::TraceWarning, "H323RegisteredEPList::Insert",
             "() Registration of endpoint " << address.AsString() << " with aliases (" << endpoint->aliases
                                            << ") and endpointIdentifier '" << endpoint->endpointIdentifier
                                            << "' to gatekeeper failed!");
    return answer;
  }
  {
    Tools::SWaitAndSignal lock(listLock);
    H323RemoteEndpoint* found = endpoints.Find(endpoint->endpointIdentifier);
    if (found == nullptr) {
      endpoints.Add(endpoint->endpointIdentifier, endpoint);
      endpoint->IncRef(__FILE__, __LINE__);  // the map's, given back by Erase or the destructor
      IndexUnlocked(endpoint);
      // Picks up call keys the endpoint collected while it was not in the map, which until now no
      // search by key could reach.
      IndexCallKeysUnlocked(endpoint);
    } else if (found != endpoint) {
      GK_TRACE(Tools::TraceError, "H323RegisteredEPList::Insert",
               "() Insertion of endpoint " << address.AsString() << " with alias '" << endpoint->aliases.regH323Alias
                                           << "' and endpointIdentifier '" << endpoint->endpointIdentifier
                                           << "' in hasmap failed!");
      return 1;
    } else {
      GK_TRACE(Tools::TraceInfo, "H323RegisteredEPList::Insert",
               "() endpoint " << address.AsString() << " with alias '" << endpoint->aliases.regH323Alias
                              << "' and endpointIdentifier '" << endpoint->endpointIdentifier
                              << "' is already in hasmap!");
    }
  }
  // Done after listLock is released, because AddEPRegTimerList takes timerLock and that one must
  // come first where both are held. A timeToLive of 0 means no expiry, so such an endpoint stays
  // until it is erased. One already in the set stays there, and the false this gives is ignored.
  if (endpoint->timeToLive != 0) AddEPRegTimerList(endpoint);
  return 0;
}

bool H323RegisteredEPList::Erase(const std::string& identifier) {
  Tools::SRef<H323RemoteEndpoint> endpoint;
  {
    Tools::SWaitAndSignal lock(listLock);
    H323RemoteEndpoint* listed = endpoints.Find(identifier);
    if (listed == nullptr) return false;
    // Map, alias and address indexes, and call keys are cleared under one lock, so no search can
    // find the endpoint through one of them after it has left another.
    endpoints.Remove(identifier, listed);
    UnindexUnlocked(listed);
    UnindexCallKeysUnlocked(listed);
    // Takes over the map's reference.
    endpoint = Tools::SRef<H323RemoteEndpoint>::Adopt(listed, VK_HERE);
  }
  if (!endpoint) return true;
  GK_TRACE(Tools::TraceInfo2, "H323RegisteredEPList::Erase",
           "(" << endpoint->endpointIdentifier << ") remove EP from registration timer list");
  // The owner is told without listLock held. The adopted reference keeps the endpoint alive
  // through this call and the timer removal; without an upper layer handle there is nothing to
  // release.
  if (endpoint->upperLayerHandle != nullptr)
    owner->OnReleaseRemoteEp(endpoint->ipAddress, endpoint->aliases, endpoint->upperLayerHandle,
                             endpoint->terminalType);
  RemEPRegTimerList(endpoint.Get(), true);
  // This may be the last reference, in which case the endpoint is destroyed here and its
  // destructor gives back the upper layer handle.
  endpoint.Reset(VK_HERE);
  return true;
}

void H323RegisteredEPList::WakeTimeoutThread() {
  if (owner) owner->WakeTimeoutThread();
}

// The timeout thread sleeps until the first expiry of the set: it needs waking only when an
// endpoint becomes that first one. An expiry moved later (every renewal but the first one's) at
// most wakes it early, and it then looks again.
bool H323RegisteredEPList::AddEPRegTimerList(H323RemoteEndpoint* endpoint) {
  bool inserted = false, first = false;
  {
    Tools::SWaitAndSignal lock(timerLock);
    const auto [at, added] = timers.insert(endpoint);
    inserted = added;
    first = added && at == timers.begin();
    if (inserted) {
      GK_TRACE(Tools::TraceInfo2, "H323RegisteredEPList::AddEPRegTimerList",
               "(" << endpoint->endpointIdentifier << ") inserted EP in registration timer list");
      endpoint->IncRef(__FILE__, __LINE__);  // the set's, given back by RemEPRegTimerList
      // Only an Unregistered endpoint becomes Active here. An expired one keeps its state, because
      // UpdateEPRegTimer has to register it with the owner again first.
      if (endpoint->state == H323RemoteEndpoint::Unregistered) endpoint->state = H323RemoteEndpoint::Active;
    } else {
      GK_TRACE(Tools::TraceError, "H323RegisteredEPList::AddEPRegTimerList",
               "(" << endpoint->endpointIdentifier << ") insertion of EP in registration timer list FAILED!");
    }
  }
  // Called after timerLock is released, so the woken thread does not run straight into a lock
  // still held here.
  if (first) WakeTimeoutThread();
  return inserted;
}

void H323RegisteredEPList::UpdateAddresses(H323RemoteEndpoint* endpoint, const std::string& callSignal,
                                           const std::string& ras) {
  // Guarded by timerLock, not listLock, as the list's PrintOn and GetRasAddress read these fields
  // under it. The indexes are not affected, since they use ipAddress.
  Tools::SWaitAndSignal lock(timerLock);
  endpoint->callSignalAddress = callSignal;
  endpoint->rasAddress = ras;
}

H323TransportAddr H323RegisteredEPList::GetRasAddress(H323RemoteEndpoint* endpoint) {
  Tools::SWaitAndSignal lock(timerLock);
  // Returns a copy made under the lock; a reference could be read while UpdateAddresses is
  // writing.
  return endpoint->rasAddress;
}

// Renews a running registration. False means the endpoint is not in the timer set: it was not
// there to begin with, the owner refused it, or the re-insertion failed.
bool H323RegisteredEPList::UpdateEPRegTimer(H323RemoteEndpoint* endpoint, uint32_t ttl) {
  bool reinserted = false, first = false;
  {
    Tools::SWaitAndSignal lock(timerLock);
    auto found = timers.find(endpoint);
    if (found == timers.end()) {
      GK_TRACE(Tools::TraceWarning, "H323RegisteredEPList::UpdateEPRegTimer",
               "(" << endpoint->endpointIdentifier << ") EP in registration timer list NOT found!");
      return false;
    }
    // The endpoint has to leave the set before expiryTick changes, because the set is ordered by
    // it. Changing the value in place would break the order and later searches could miss the
    // entry.
    timers.erase(found);  // the set's reference goes on with the re-insertion below
    const Tools::STimeInterval interval =
        Tools::STimeInterval(0, long(ttl)) + (owner ? owner->registrationGrace : Tools::STimeInterval(0, 10));
    endpoint->expiryTick = Tools::STimeInterval::Now() + interval;
    endpoint->expiryTime = Tools::STime() + interval;
    // An expired endpoint must be accepted by the owner again before it may become Active; a
    // running one skips this and only gets its new expiry.
    if (endpoint->state == H323RemoteEndpoint::Expired) {
      const int answer = owner->OnRegisterRemoteEp(endpoint->ipAddress, endpoint->aliases, endpoint->upperLayerHandle,
                                                   endpoint->terminalType, endpoint->codecs, endpoint->product,
                                                   endpoint->faxChannels);
      if (answer != 0) {
        GK_TRACE(Tools::TraceWarning, "H323RegisteredEPList::UpdateEPRegTimer",
                 "() Registration of endpoint " << endpoint->ipAddress.AsString() << " with aliases ("
                                                << endpoint->aliases << ") and endpointIdentifier '"
                                                << endpoint->endpointIdentifier << "' to gatekeeper failed!");
        endpoint->DecRef(__FILE__, __LINE__);  // the set's: it is out of the set now
        return false;
      }
      // Brings the indexes in line with the aliases the endpoint has after the new registration.
      // It takes listLock inside timerLock, which is the permitted order.
      Reindex(endpoint);
    }
    const auto [at, added] = timers.insert(endpoint);
    reinserted = added;
    first = added && at == timers.begin();
    if (reinserted) {
      GK_TRACE(Tools::TraceInfo2, "H323RegisteredEPList::UpdateEPRegTimer",
               "(" << endpoint->endpointIdentifier << ") updated EP in registration timer list");
      endpoint->state = H323RemoteEndpoint::Active;
    } else {
      GK_TRACE(Tools::TraceError, "H323RegisteredEPList::UpdateEPRegTimer",
               "(" << endpoint->endpointIdentifier << ") update of EP in registration timer list FAILED!");
      endpoint->DecRef(__FILE__, __LINE__);  // the set's
    }
  }
  if (first) WakeTimeoutThread();
  return reinserted;
}

// Takes the endpoint out of the timer set and drops the set's reference; false means it was not
// there and no reference was dropped. A caller that goes on using the endpoint needs a reference
// of its own.
bool H323RegisteredEPList::RemEPRegTimerList(H323RemoteEndpoint* endpoint, bool resetState) {
  {
    Tools::SWaitAndSignal lock(timerLock);
    auto found = timers.find(endpoint);
    if (found == timers.end()) {
      GK_TRACE(Tools::TraceWarning, "H323RegisteredEPList::RemEPRegTimerList",
               "(" << endpoint->endpointIdentifier << ") NOT found in EP registration timer list");
      return false;
    }
    timers.erase(found);
    GK_TRACE(Tools::TraceInfo2, "H323RegisteredEPList::RemEPRegTimerList",
             "(" << endpoint->endpointIdentifier << ") removed EP from registration timer list");
    // ProcRegTimerList passes false so that the work item still sees the state from before the
    // timeout; Erase passes true because the registration is over.
    if (resetState) endpoint->state = H323RemoteEndpoint::Unregistered;
    endpoint->DecRef(__FILE__, __LINE__);  // the set's
  }
  // Lets the timeout thread work out its sleep anew, as the endpoint it was waiting for may be the
  // one removed.
  if (resetState) WakeTimeoutThread();
  return true;
}

// Queues a work item for each overdue endpoint that is not busy, then sets interval to the time
// the caller may wait before the next call.
void H323RegisteredEPList::ProcRegTimerList(Tools::STimeInterval& interval) {
  Tools::SLockGuard lock(timerLock);
  // Each round queues at most one endpoint and starts again from the front, because the lock is
  // released for the queueing and the set may have changed by then.
  for (;;) {
    const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
    bool queued = false;
    // The set is ordered by expiry, so the first endpoint that is not due yet ends the search.
    for (auto it = timers.begin(); it != timers.end() && (*it)->expiryTick.GetMilliseconds() <= now; ++it) {
      H323RemoteEndpoint* endpoint = *it;
      GK_TRACE(Tools::TraceError, "H323RegisteredEPList::ProcRegTimerList",
               "(" << endpoint->endpointIdentifier << ") EP registration timed out");
      // An earlier work item for this endpoint is still running. It stays in the set and the next
      // one is looked at.
      if (endpoint->busy.WouldBlock()) continue;
      GK_TRACE(Tools::TraceInfo3, "H323RegisteredEPList::ProcRegTimerList",
               "() creating new work item, EP= " << endpoint->endpointIdentifier);
      // The reference and the busy semaphore go with the work item: OnRegistrationExpired gives
      // both back on the pool thread, or they are given back here when the item could not be queued.
      Tools::SRef<H323RemoteEndpoint> item(endpoint, VK_HERE);
      Tools::SLockGuard busy(endpoint->busy);
      // Found in the set under the timer lock, which is still held.
      const bool removed = RemEPRegTimerList(endpoint, false);
      VK_CHECK(removed);
      lock.Unlock();
      Tools::SNotifier notifier(new H323RemoteEndpoint::OnRegistrationExpired_SNotifier(endpoint));
      // Counted before the item is queued; a pool thread could otherwise finish it and call
      // WorkDone first.
      owner->WorkQueued();
      if (threadPool->QueueWorkItem(notifier, nullptr, 0)) {
        // The item is queued, so the guard and the reference give up their hold without releasing
        // anything; OnRegistrationExpired does that.
        busy.Keep();
        (void)item.Detach();
      } else {
        // The semaphore is freed before the reference, because it lives in the endpoint and
        // dropping the reference may destroy that. WorkDone then takes back the count made above.
        busy.Unlock();
        item.Reset(VK_HERE);
        owner->WorkDone();
      }
      lock.Lock();
      queued = true;
      break;
    }
    if (!queued) break;
  }
  if (timers.empty()) {
    // With nothing to expire the caller can sleep long: the next endpoint inserted becomes the
    // first of the set, and AddEPRegTimerList wakes the thread for it.
    interval = Tools::STimeInterval(2147483647);
    return;
  }
  interval = (*timers.begin())->expiryTick - Tools::STimeInterval::Now();
  // The first endpoint is overdue but could not be queued, or fell due since the loop ended. If it
  // expired 200 ms ago and is still busy, the result would be -200, and the caller would come back
  // at once over and over; it waits 1000 ms instead.
  if (interval.GetMilliseconds() < 0 ||
      (interval.GetMilliseconds() == 0 && (*timers.begin())->busy.WouldBlock())) {
    GK_TRACE(Tools::TraceWarning, "H323RegisteredEPList::ProcRegTimerList", "() negative timeout interval calculated!");
    interval = Tools::STimeInterval(1000);
  }
}
