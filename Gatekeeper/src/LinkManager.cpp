// The links of the trunks: made by the endpoint that serves their type, logged on as their trunk while
// registered, registered again after failures, following the store's trunks.
#include "Gatekeeper/LinkManager.h"

#include <algorithm>

#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/SettingNames.h"
#include "GkInternal.h"
#include "VkTCL/BaseDevice.h"
#include "VkTCL/Config.h"
#include "VkTCL/Endpoint.h"
#include "velklib/Check.h"
#include "velklib/Ref.h"
#include "velklib/Socket.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;
namespace Reg = VkTCL::RegisterResults;

// The name is pasted onto "SLinkManager::" by the preprocessor, so it must be a string literal,
// while the message may go on with <<. Since the macro passes this, it works in member functions
// only.
#define LM_TRACE(level, name, message) GK_TRACE((level), this, "SLinkManager::" name, message)

// ---- the gatekeeper device of a link ------------------------------------------------------------------

SLinkDeviceImpl::SLinkDeviceImpl(SGatekeeperImpl* gatekeeper, int deviceType, const Tools::SIpAddress& address,
                                 SLinkManager* manager, int trunkId, unsigned generation)
    : SDeviceImpl(gatekeeper, deviceType, address, 0), manager(manager), trunkId(trunkId), generation(generation) {}

int SLinkDeviceImpl::OnRegisterLink(int) {
  // The pointer is read once into m, so a Detach between the test and the call can't turn it into
  // null. The manager only queues an event here, so the callback doesn't wait for the manager's
  // lock, even when it comes while the manager is calling the link.
  if (SLinkManager* m = manager.load()) m->LinkRegistered(trunkId, generation);
  return 0;
}

int SLinkDeviceImpl::OnUnregisterLink(int) {
  if (SLinkManager* m = manager.load()) m->LinkUnregistered(trunkId, generation);
  return 0;
}

// Passes the refusal on for the trace. What follows from a failed registration hangs on
// OnUnregisterLink, whose event clears the pending mark and plans the next attempt.
int SLinkDeviceImpl::OnRegistrationError(int result, int statusCode, const std::string& reason) {
  if (SLinkManager* m = manager.load()) m->LinkRefused(trunkId, generation, result, statusCode, reason);
  return 0;
}

VkTCL::SDevice* SLinkDeviceImpl::GetLinkDevice() {
  Tools::SWaitAndSignal guard(linkLock);
  // Taken while linkLock is held: otherwise SetLinkDevice could give back the last reference
  // between the read and the increment.
  if (link) VK_INCREF(link);  // the caller's, who gives it back
  return link;
}

// Swaps the link under the lock but gives the old one back after it, so that whatever the last
// reference sets off doesn't run under linkLock. Setting the same device again is harmless to its
// count, as the new reference is taken before the old one goes.
void SLinkDeviceImpl::SetLinkDevice(VkTCL::SDevice* device) {
  VkTCL::SDevice* old = nullptr;
  {
    Tools::SWaitAndSignal guard(linkLock);
    old = link;
    link = device;
    if (link) VK_INCREF(link);  // the member's, given back by the next call
  }
  if (old) VK_DECREF(old);
}

// Cuts both ties of the device: later callbacks find no manager and just return 0, and the
// reference to the link is given back. It can be called more than once.
void SLinkDeviceImpl::Detach() {
  manager.store(nullptr);
  SetLinkDevice(nullptr);
}

// ---- records and events --------------------------------------------------------------------------------

struct SLinkManager::SLink {
  VK_NOTIFIER(SLink, OnRetryTimer);

  // The notifier keeps this pointer, so a record must stay at its address. The manager therefore
  // holds records by unique_ptr and moves only the pointer.
  SLink() { retry.SetNotifier(Tools::SNotifier(new OnRetryTimer_SNotifier(this))); }
  // Runs on the timer's call and touches no state of the record beyond its identity; the decision
  // whether to register again is taken in OnRetry, under the manager's lock.
  void OnRetryTimer() { owner->RetryDue(trunkId, generation); }

  SLinkManager* owner = nullptr;
  int trunkId = 0;
  // Tells this link from earlier ones of the same trunk. If trunk 7 had link 3 and now has link 4,
  // a late event for (7, 3) finds nothing in Find and is dropped.
  unsigned generation = 0;
  std::wstring name;
  int deviceType = 0;
  std::wstring fingerprint;  // what the link was made from; another one makes a new link
  VkTCL::SBaseEndpoint* endpoint = nullptr;
  // The three counted pointers are given back by Release, not by a destructor. Destroying a
  // complete record in any other way would leak them.
  VkTCL::SBaseDevice* link = nullptr;      // one reference
  SLinkDeviceImpl* device = nullptr;       // one reference
  VkTCL::SEntityConfig* config = nullptr;  // one reference
  // While pending or registered is set, the link has to be unregistered before it can go, and a
  // retry that falls due is ignored.
  bool pending = false;     // asked to register, the outcome not known yet
  bool registered = false;  // registered and not lost since
  bool loggedOn = false;    // its device is logged on as the trunk
  bool closing = false;     // unregistering on its way out
  bool remake = false;      // a new link of the trunk follows once this one is gone
  int failures = 0;         // failures in a row
  Tools::STimer retry;
};

class SLinkManager::SManagerEvent : public Tools::SEvent {
public:
  // The values are the event ids that OnProcessEvent switches on and the indexes into the names
  // below, so both must keep the same order. Count stays last, because it gives the queue its
  // number of event ids.
  enum Kind { Sync, Registered, Unregistered, Refused, Retry, Count };

  SManagerEvent(Kind kind, int trunkId = 0, unsigned generation = 0)
      : Tools::SEvent(kind, Name(kind)), trunkId(trunkId), generation(generation) {}
  static const char* Name(Kind kind) {
    static const char* const names[] = {"evtSync", "evtRegistered", "evtUnregistered", "evtRefused", "evtRetry"};
    return names[kind];
  }

  int trunkId;
  unsigned generation;
  int result = 0;
  int statusCode = 0;
  std::string reason;
};

// ---- the manager -----------------------------------------------------------------------------------------

SLinkManager::SLinkManager(SGatekeeperImpl* gatekeeper)
    : Tools::SEventQueue(SManagerEvent::Count), gatekeeper(gatekeeper) {
  // At least one second: a delay of 0 would stay 0 however often RetryDelaySeconds doubled it. The
  // upper limit is then raised to the lower one if needed, so settings of 5000 and 1800 give 5000
  // for both.
  retryMinSeconds = std::max(1, OptionNumber(Setting::SIPLinkRetryMinSeconds, 30));
  retryMaxSeconds = std::max(retryMinSeconds, OptionNumber(Setting::SIPLinkRetryMaxSeconds, 1800));
}

SLinkManager::~SLinkManager() {
  // The queue is shut down before the lock is taken, since an event still being handled needs that
  // lock to finish. The links left are then released without waiting for their peers.
  PrepareForDestruction(true, true);
  std::lock_guard<std::mutex> guard(work);
  while (!links.empty()) Release(links.begin()->first);
}

void SLinkManager::Post(SManagerEvent* event) { QueueEvent(event); }

void SLinkManager::Start(VkTCL::SBaseEndpoint* endpoint, const std::vector<int>& deviceTypes) {
  {
    std::lock_guard<std::mutex> guard(work);
    auto it = std::find_if(endpoints.begin(), endpoints.end(), [&](const SEndpoint& e) { return e.endpoint == endpoint; });
    // An endpoint is listed once; starting it again replaces its link types. The Sync event posted
    // below then makes or removes links to match.
    if (it == endpoints.end()) endpoints.push_back({endpoint, deviceTypes});
    else it->deviceTypes = deviceTypes;
  }
  LM_TRACE(Tools::TraceInfo, "Start", "() " << deviceTypes.size() << " link types of endpoint " << endpoint);
  Post(new SManagerEvent(SManagerEvent::Sync));
}

// Takes the endpoint out of the list first, so that no Sync makes new links on it, then asks its
// links to unregister and waits up to waitMs. The caller must not hold the manager's lock, and so
// can't be one of the event handlers.
void SLinkManager::Stop(VkTCL::SBaseEndpoint* endpoint, int waitMs) {
  std::unique_lock<std::mutex> guard(work);
  endpoints.erase(std::remove_if(endpoints.begin(), endpoints.end(),
                                 [&](const SEndpoint& e) { return e.endpoint == endpoint; }),
                  endpoints.end());
  // Ids are collected first because Remove may erase the entry at once, which would upset a loop
  // over links itself.
  std::vector<int> ids;
  for (auto& [id, link] : links)
    if (link->endpoint == endpoint) ids.push_back(id);
  for (int id : ids) {
    auto it = links.find(id);
    if (it == links.end() || it->second->closing) continue;
    it->second->remake = false;
    Remove(*it->second);
  }
  // The peers' answers come as events of the queue, which releases each link as it unregisters.
  const auto isGone = [&] {
    return std::none_of(links.begin(), links.end(), [&](const auto& l) { return l.second->endpoint == endpoint; });
  };
  // The wait lets go of the lock, which the queue needs to handle the answers, and Release wakes
  // it for each link gone. A negative waitMs counts as 0, which checks once. Links already closing
  // before this call are waited for too.
  if (!closed.wait_for(guard, std::chrono::milliseconds(std::max(0, waitMs)), isGone))
    LM_TRACE(Tools::TraceWarning, "Stop", "() links that did not unregister in " << waitMs << " ms go all the same");
  ids.clear();
  for (auto& [id, link] : links)
    if (link->endpoint == endpoint) ids.push_back(id);
  // An answer that arrives after this finds no record and is ignored.
  for (int id : ids) Release(id);
}

void SLinkManager::TrunksChanged() { Post(new SManagerEvent(SManagerEvent::Sync)); }

void SLinkManager::LinkRegistered(int trunkId, unsigned generation) {
  Post(new SManagerEvent(SManagerEvent::Registered, trunkId, generation));
}

void SLinkManager::LinkUnregistered(int trunkId, unsigned generation) {
  Post(new SManagerEvent(SManagerEvent::Unregistered, trunkId, generation));
}

void SLinkManager::LinkRefused(int trunkId, unsigned generation, int result, int statusCode, const std::string& reason) {
  auto event = new SManagerEvent(SManagerEvent::Refused, trunkId, generation);
  event->result = result;
  event->statusCode = statusCode;
  event->reason = reason;
  Post(event);
}

void SLinkManager::RetryDue(int trunkId, unsigned generation) {
  Post(new SManagerEvent(SManagerEvent::Retry, trunkId, generation));
}

// Lists every trunk that has a record, including links that are still registering, waiting for a
// retry or closing. IsLoggedOn tells whether the trunk is in use.
std::vector<int> SLinkManager::LinkedTrunks() {
  std::lock_guard<std::mutex> guard(work);
  std::vector<int> ids;
  for (const auto& [id, link] : links) ids.push_back(id);
  return ids;
}

bool SLinkManager::IsLoggedOn(int trunkId) {
  std::lock_guard<std::mutex> guard(work);
  auto it = links.find(trunkId);
  return it != links.end() && it->second->loggedOn;
}

// Doubles the shortest delay once per earlier failure, up to the longest. With 30 and 1800 the
// delays are 30, 60, 120, 240, 480, 960 and then 1800, as the sixth doubling gives 1920 and is
// cut. The 64-bit type keeps the last doubling from overflowing.
int SLinkManager::RetryDelaySeconds(int failures) const {
  int64_t delay = retryMinSeconds;
  for (int i = 0; i < failures && delay < retryMaxSeconds; ++i) delay *= 2;
  return static_cast<int>(std::min<int64_t>(delay, retryMaxSeconds));
}

void SLinkManager::OnProcessEvent(Tools::SEvent* event) {
  auto* e = static_cast<SManagerEvent*>(event);
  // Held for the whole event, so the handlers below run one at a time against Start, Stop and the
  // queries. The mutex isn't recursive: a handler must not call a public method that locks it, and
  // may reach others only through Post.
  std::lock_guard<std::mutex> guard(work);
  switch (e->id) {
    case SManagerEvent::Sync: Sync(); break;
    case SManagerEvent::Registered: OnRegistered(e->trunkId, e->generation); break;
    case SManagerEvent::Unregistered: OnUnregistered(e->trunkId, e->generation); break;
    case SManagerEvent::Refused: OnRefused(e->trunkId, e->generation, e->result, e->statusCode, e->reason); break;
    case SManagerEvent::Retry: OnRetry(e->trunkId, e->generation); break;
    default: break;
  }
}

// ---- under the manager's lock --------------------------------------------------------------------------------------

namespace {

std::wstring TypeName(int deviceType) { return VkTCL::DeviceTypeName(deviceType); }

// The peer named by a trunk's realm "host[:port]": its address when the host is an IPv4 address
// (names are resolved by the protocol when it sends), else 0.0.0.0; port 5060 when none is given.
Tools::SIpAddress PeerAddress(const std::wstring& realm) {
  std::string host = Tools::ToNarrowString(realm);
  int port = 5060;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos) {
      port = std::stoi(digits);
      host.resize(colon);
    }
  }
  if (port <= 0 || port > 65535) port = 5060;
  Tools::SInAddr address(0, 0, 0, 0);
  address.FromString(host, true);
  return Tools::SIpAddress(address, static_cast<unsigned short>(port));
}

}  // namespace

// Gives null both for a trunk without a link and for one whose link has been replaced since the
// event was posted. Handlers must take their record from here, not from links directly.
SLinkManager::SLink* SLinkManager::Find(int trunkId, unsigned generation) {
  auto it = links.find(trunkId);
  return it == links.end() || it->second->generation != generation ? nullptr : it->second.get();
}

// Compares the store's trunks with the links: links that are no longer wanted or were made from
// other values go, and wanted trunks without a link get one. It runs under the lock and can be
// repeated at any time, as an unchanged trunk is left alone.
void SLinkManager::Sync() {
  const std::vector<SEndpoint>& known = endpoints;
  struct SWanted {
    std::wstring name, realm, fingerprint;
    int deviceType = 0;
    VkTCL::SBaseEndpoint* endpoint = nullptr;
  };
  std::map<int, SWanted> wanted;
  try {
    SConfigStore::STarvoServer::CMPortPrimaryCollection trunks = Cds().GetServerFacade().GetAllPorts();
    for (int i = 0; i < trunks.get_Count(); ++i) {
      SConfigStore::STarvoServer::CMPortEntry trunk = trunks.get_Item(i);
      // A trunk skipped here isn't wanted, so disabling it or clearing its link type also takes
      // down the link it has.
      if (trunk.get_IsLinkTypeNull() || !trunk.get_Enabled()) continue;
      SWanted w;
      w.deviceType = trunk.get_LinkType();
      // There is no break, so if two endpoints serve the type, the one later in the list gets the
      // trunk.
      for (const SEndpoint& e : known)
        if (std::find(e.deviceTypes.begin(), e.deviceTypes.end(), w.deviceType) != e.deviceTypes.end()) w.endpoint = e.endpoint;
      if (!w.endpoint) continue;
      w.name = trunk.get_Name();
      w.realm = trunk.get_isSIPRealmNull() ? std::wstring() : trunk.get_SIPRealm();
      // Keeps null apart from empty: null gives "-", an empty value "+", and the value "-" gives
      // "+-". The null tests are repeated in the calls because arguments are evaluated before the
      // lambda runs, and a null column must not be read.
      auto text = [&](bool null, const std::wstring& value) { return (null ? L"-" : L"+" + value) + L"\n"; };
      // Every value whose change calls for a new link belongs in here. It contains the decrypted
      // password, so it must stay out of the traces.
      w.fingerprint = std::to_wstring(w.deviceType) + L"\n" + w.name + L"\n" + w.realm + L"\n" +
                      text(trunk.get_isSIPUserIDNull(), trunk.get_isSIPUserIDNull() ? L"" : trunk.get_SIPUserID()) +
                      text(trunk.get_isSIPUserNameNull(), trunk.get_isSIPUserNameNull() ? L"" : trunk.get_SIPUserName()) +
                      text(trunk.get_isSIPPasswordNull(),
                           trunk.get_isSIPPasswordNull() ? L"" : trunk.get_SIPPasswordDecrypted());
      wanted[trunk.get_PortID()] = std::move(w);
    }
  } catch (const SConfigStore::CMException& e) {
    // The links stay as they are until the store answers again.
    LM_TRACE(Tools::TraceError, "Sync", "() trunks not read: " << Ex(e));
    return;
  }
  std::vector<int> going;
  for (auto& [id, link] : links) {
    if (link->closing) continue;
    auto w = wanted.find(id);
    if (w == wanted.end() || w->second.fingerprint != link->fingerprint) {
      // Tells OnUnregistered whether to come back to Sync after the old link is gone: yes for a
      // changed trunk, no for one that is no longer wanted.
      link->remake = w != wanted.end();
      going.push_back(id);
    }
  }
  for (int id : going) {
    auto it = links.find(id);
    if (it == links.end()) continue;
    LM_TRACE(Tools::TraceInfo, "Sync", "() trunk " << id << " changed: its link '" << N(it->second->name) << "' goes");
    Remove(*it->second);
  }
  // A changed trunk whose link was released at once gets its new one right here. One whose old
  // link still waits for its peer keeps its entry in links, so no second link is made beside it.
  for (auto& [id, w] : wanted)
    if (links.count(id) == 0) Create(id, w.name, w.deviceType, w.realm, w.fingerprint, w.endpoint);
}

// Builds the pair of gatekeeper device and protocol link, ties them together and starts to
// register. The trunk must have no entry in links. When a step before that entry fails, nothing is
// recorded, and the next Sync tries again.
void SLinkManager::Create(int trunkId, const std::wstring& name, int deviceType, const std::wstring& realm,
                          const std::wstring& fingerprint, VkTCL::SBaseEndpoint* endpoint) {
  VkTCL::SEntityConfig* given = nullptr;
  VkTCL::SConfigManager* configs = endpoint->GetConfigManager();
  const bool configured = configs && configs->GetEntityConfig(VkTCL::EntityType::Trunk, trunkId, &given) == 0;
  // Adopted before the result is looked at, so a reference handed out along with an error is given
  // back too.
  auto config = Tools::SRef<VkTCL::SEntityConfig>::Adopt(given, VK_HERE);
  if (!configured || !config) {
    config.Reset(VK_HERE);
    LM_TRACE(Tools::TraceError, "Create", "() no configuration for trunk " << trunkId << " '" << N(name) << "'");
    return;
  }
  const Tools::SIpAddress peer = PeerAddress(realm);
  auto record = std::make_unique<SLink>();
  record->owner = this;
  record->trunkId = trunkId;
  record->generation = ++generations;
  record->name = name;
  record->deviceType = deviceType;
  record->fingerprint = fingerprint;
  record->endpoint = endpoint;
  // Only borrowed for now, like the device and the link below: the SRef objects own the references
  // until the Detach calls, so an early return gives them back once.
  record->config = config.Get();
  Tools::SRef<SLinkDeviceImpl> device(
      new SLinkDeviceImpl(gatekeeper, deviceType, peer, this, trunkId, record->generation), VK_HERE);
  record->device = device.Get();
  gatekeeper->RegisterOwnDevice(record->device);

  // Loopback is what remains if no preferred address is filled in.
  Tools::SInAddr local(127, 0, 0, 1);
  Tools::SIPSocket::GetPreferredLocalAddress(local);
  VkTCL::SDevice* made = nullptr;
  VkTCL::SBaseEndpoint::SLinkDeviceParam param;
  param.deviceType = deviceType;
  param.remoteAddress = peer;
  param.name = name;
  param.localAddress = local;
  param.config = config.Get();
  param.device = &made;
  const bool createdLink = endpoint->CreateLinkDevice(param) == 0;
  auto madeRef = Tools::SRef<VkTCL::SDevice>::Adopt(made, VK_HERE);
  // A device of another class than SBaseDevice counts as a failure as well, since the manager
  // couldn't register it.
  record->link = createdLink ? dynamic_cast<VkTCL::SBaseDevice*>(madeRef.Get()) : nullptr;
  if (!record->link) {
    LM_TRACE(Tools::TraceError, "Create",
             "() the endpoint made no " << N(TypeName(deviceType)) << " for trunk " << trunkId << " '" << N(name) << "'");
    // The record isn't in links yet, so Release can't clean up; the device's registration with the
    // gatekeeper is undone here by hand.
    madeRef.Reset(VK_HERE);
    record->device->Detach();
    gatekeeper->ReleaseDevice(record->device);
    device.Reset(VK_HERE);
    config.Reset(VK_HERE);
    return;
  }
  // The record holds the three references from here on; Release gives them back.
  record->link = dynamic_cast<VkTCL::SBaseDevice*>(madeRef.Detach());
  record->device = device.Detach();
  record->config = config.Detach();
  // The protocol finds its link from the gatekeeper device that calls are routed to.
  record->device->SetLinkDevice(record->link);
  record->link->SetTclDevice(record->device);
  LM_TRACE(Tools::TraceInfo, "Create",
           "() " << N(TypeName(deviceType)) << " '" << N(name) << "' of trunk " << trunkId << " to '" << N(realm)
                 << "' created");
  // Taken before the move, which leaves record empty; the object itself stays where it is.
  SLink& link = *record;
  links[trunkId] = std::move(record);
  link.pending = true;
  // A result other than 0 means that the attempt never began, so the retry is planned here instead
  // of waiting for an event.
  if (link.link->RegisterLink() != 0) {
    link.pending = false;
    LM_TRACE(Tools::TraceError, "Create", "() link '" << N(name) << "' could not start to register");
    ScheduleRetry(link);
  }
}

// Starts the end of a link. It may release the record before returning, so the caller must not use
// the reference afterwards. With closing set, a registration that still succeeds no longer logs
// the trunk on.
void SLinkManager::Remove(SLink& link) {
  link.closing = true;
  link.retry.Stop(true);
  // A link that is neither registered nor trying has nothing to take back at its peer and is
  // released at once, as is one whose unregistering can't be started.
  if ((link.pending || link.registered) && link.link->UnregisterLink() == 0)
    return;  // gone once its peer answered (OnUnregistered)
  Release(link.trunkId);
}

void SLinkManager::Release(int trunkId) {
  auto it = links.find(trunkId);
  if (it == links.end()) return;
  // Moved out of the map first, so the record lives until the end of this function while lookups
  // already miss it.
  std::unique_ptr<SLink> link = std::move(it->second);
  links.erase(it);
  VK_CHECK(link->link && link->device && link->config);  // Create enters complete records only
  link->retry.Stop(true);
  // Both directions are cut before any reference is given back, because others may still hold the
  // device or the link and must not reach the other half through it.
  link->device->Detach();
  link->link->SetTclDevice(nullptr);
  VK_DECREF(link->link);
  // Logs the trunk off if that hasn't happened yet; OnUnregistered clears the mark, so it isn't
  // done twice. It needs the device, hence its place before the reference goes.
  if (link->loggedOn) link->device->Release(VkTCL::EntityType::Trunk, trunkId);
  gatekeeper->ReleaseDevice(link->device);
  VK_DECREF(link->device);
  VK_DECREF(link->config);
  closed.notify_all();
  LM_TRACE(Tools::TraceInfo, "Release", "() link '" << N(link->name) << "' of trunk " << trunkId << " released");
}

void SLinkManager::OnRegistered(int trunkId, unsigned generation) {
  SLink* link = Find(trunkId, generation);
  if (!link) return;
  link->pending = false;
  link->registered = true;
  link->failures = 0;
  // A repeated registered event, such as after a refresh, must not log the trunk on again.
  if (link->closing || link->loggedOn) return;
  int type = 0, id = 0;
  const int result = link->device->RegisterAlias(link->name, type, id);
  if (result != Reg::Success) {
    LM_TRACE(Tools::TraceWarning, "OnRegistered",
             "() link '" << N(link->name) << "' registered, but its trunk could not log on: "
                         << N(VkTCL::RegisterResultName(result)));
    // The link stays registered without its trunk, with loggedOn still false, so a later
    // registered event tries the log-on again.
    return;
  }
  link->loggedOn = true;
  // Calls from the peer are offered with the trunk's codecs.
  link->link->SetSupportedMIList(link->device->GetSupportedMIList());
  LM_TRACE(Tools::TraceInfo, "OnRegistered", "() link '" << N(link->name) << "' registered, trunk " << trunkId << " logged on");
}

void SLinkManager::OnRefused(int trunkId, unsigned generation, int result, int statusCode, const std::string& reason) {
  SLink* link = Find(trunkId, generation);
  if (!link) return;
  LM_TRACE(Tools::TraceWarning, "OnRefused",
           "() link '" << N(link->name) << "' refused: " << statusCode << " " << reason << " ("
                       << N(VkTCL::RegisterResultName(result)) << ")");
}

// Handles both a lost or failed registration and the end of a wanted removal. The trunk is logged
// off in either case; only a link that isn't closing gets a retry.
void SLinkManager::OnUnregistered(int trunkId, unsigned generation) {
  SLink* link = Find(trunkId, generation);
  if (!link) return;
  link->pending = false;
  link->registered = false;
  if (link->loggedOn) {
    link->device->Release(VkTCL::EntityType::Trunk, trunkId);
    link->loggedOn = false;
  }
  if (link->closing) {
    // Copied because Release destroys the record. Sync then reads the store afresh, so the new
    // link gets the current values, or none is made if the trunk has gone meanwhile.
    const bool remake = link->remake;
    Release(trunkId);
    if (remake) Sync();
    return;
  }
  ScheduleRetry(*link);
}

void SLinkManager::OnRetry(int trunkId, unsigned generation) {
  SLink* link = Find(trunkId, generation);
  // The event may have waited in the queue while the link registered by other means or began to
  // close.
  if (!link || link->closing || link->pending || link->registered) return;
  LM_TRACE(Tools::TraceInfo, "OnRetry", "() link '" << N(link->name) << "' registers again");
  link->pending = true;
  if (link->link->RegisterLink() != 0) {
    link->pending = false;
    ScheduleRetry(*link);
  }
}

void SLinkManager::ScheduleRetry(SLink& link) {
  // The delay is taken before the count goes up, so the first failure after a successful
  // registration waits the shortest time. The count stops at 30, enough to reach any int limit
  // that matters from one second.
  const int seconds = RetryDelaySeconds(link.failures);
  if (link.failures < 30) ++link.failures;
  LM_TRACE(Tools::TraceWarning, "ScheduleRetry",
           "() link '" << N(link.name) << "' is not registered, next attempt in " << seconds << " s");
  link.retry = seconds * 1000;
}

}  // namespace VkGk
