#include "PBXControl/PBXEndpoint.h"

#include <atomic>
#include <charconv>
#include <ostream>
#include <set>
#include <sstream>

#include <boost/regex.hpp>

#include "Gatekeeper/Bandwidth.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "VkTCL/BaseCall.h"
#include "VkTCL/Device.h"
#include "VkTCL/SettingNames.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define EP_TRACE(level, name, message) VK_TRACE(level, TraceModule(), this, 0, "SPBXEndpoint::" name, message)

namespace {

std::atomic<SPBXEndpoint*> g_endpoint{nullptr};
std::atomic<unsigned> g_statusModule{0};

unsigned StatusModule() {
  unsigned m = g_statusModule.load(std::memory_order_acquire);
  if (m == 0) {
    m = Tools::TraceRegisterModule(VkTCL::TraceTag::StatusIndication, VkTCL::TraceTag::DefaultLevel);
    g_statusModule.store(m, std::memory_order_release);
  }
  return m;
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The change id and entity kind of a change of the store; false for a change nobody is told of.
bool MapChange(const std::wstring& table, const std::wstring& sub, uint32_t& changeId, int& kind) {
  namespace C = VkTCL::DataChangeIds;
  if (table == L"users") {
    kind = 1;
    if (sub.empty() || sub == L"userintrusionnumbers" || sub == L"internalnumbers") changeId = C::UserRecord;
    else if (sub == L"userdata") changeId = C::UserBinaryData;
    else if (sub == L"redialitems") changeId = C::UserRedialList;
    else if (sub == L"userphonecalls" || sub == L"userphonecallbackrequests") changeId = C::UserPhoneCallList;
    else if (sub == L"phonebook") changeId = C::UserPhonebook;
    else if (sub == L"signalrelations") changeId = C::UserRelations;
    else return false;
    return true;
  }
  if (table == L"port") {
    kind = 2;
    if (sub.empty()) changeId = C::TrunkRecord;
    else if (sub == L"portbundle") changeId = C::TrunkGroupRecord;
    else if (sub == L"routednumbers") changeId = C::TrunkGroupRoutingRecords;
    else if (sub == L"portbundlelineoutnumrepls") changeId = C::Unnamed1000;
    else return false;
    return true;
  }
  if (table == L"locations") {
    kind = 0;
    changeId = C::Location;
    return true;
  }
  return false;
}

}  // namespace

SPBXEndpoint* GetPBXEndpoint() { return g_endpoint.load(std::memory_order_acquire); }
void SetPBXEndpoint(SPBXEndpoint* endpoint) {
  g_endpoint.store(endpoint, std::memory_order_release);
  PBXServices().pbxEndpoint = endpoint;
}

std::ostream& PrintUserStatus(std::ostream& out, const VkTCL::SUserStatusPair& status) {
  return out << Narrow(VkTCL::UserStatusName(status.second));
}

// ---- the signalling-info queue -------------------------------------------------------------------

class SPBXEndpoint::SSigInfoMsgEvtQueue : public Tools::SEventQueue {
public:
  explicit SSigInfoMsgEvtQueue(SPBXEndpoint* owner) : SEventQueue(1, ModeThreadPool), owner(owner) {}

  void OnProcessEvent(Tools::SEvent* event) override {
    SPBXEndpoint* ep = GetPBXEndpoint();
    if (ep && ep == owner) ep->DeliverSigInfoItem(event);
  }
  void OnProcessingRequested() override {
    if (!destructing && GetPBXEndpoint() == owner && owner) owner->InitThread();
  }
  void OnQueueEmpty() override {
    if (!destructing && GetPBXEndpoint() == owner && owner) owner->ExitThread();
  }

  SPBXEndpoint* owner;
  std::atomic<bool> destructing{false};
};

namespace {

class SSigInfoMsgQueueItem : public Tools::SEvent {
public:
  SSigInfoMsgQueueItem(const std::vector<VkTCL::SDevice*>& list, VkTCL::SBaseInfoMessage* msg)
      : SEvent(0, "SigInfoMsgEvent"), devices(list), message(msg) {
    for (VkTCL::SDevice* d : devices) VK_INCREF(d);
    if (message) VK_INCREF(message);
  }
  ~SSigInfoMsgQueueItem() override {
    for (VkTCL::SDevice* d : devices)
      if (d) VK_DECREF(d);
    if (message) VK_DECREF(message);
  }
  std::vector<VkTCL::SDevice*> devices;
  VkTCL::SBaseInfoMessage* message;
};

}  // namespace

// ---- life ----------------------------------------------------------------------------------------

SPBXEndpoint::SPBXEndpoint() : hubListMutex("TarvoSrvSPBXEPCHCMutex"), sigInfoMutex("TarvoSrvSPBXEPSIQMutex") {
  TraceModule();
  Tools::TraceRegisterModule(VkTCL::TraceTag::Script, VkTCL::TraceTag::DefaultLevel);
  if (CDS::SCDSManager* cache = CDS::GetCDSManager()) cache->SetDBChangedCB(Tools::SNotifier(new OnDBChanged_SNotifier(this)));
  sigInfoQueue = new SSigInfoMsgEvtQueue(this);
  EP_TRACE(Tools::TraceInfo3, "SPBXEndpoint", "()");
}

SPBXEndpoint::~SPBXEndpoint() {
  if (sigInfoQueue) {
    EP_TRACE(Tools::TraceInfo3, "~SPBXEndpoint", "() queueing eventqueue destruct event");
    sigInfoQueue->destructing = true;
    sigInfoQueue->owner = nullptr;
    sigInfoQueue->QueueEvent(new Tools::SEvent(1, "DestructSigInfoMsgQueue"));
    sigInfoQueue = nullptr;
  }
  EP_TRACE(Tools::TraceInfo3, "~SPBXEndpoint", "() release DB changed callback");
  if (CDS::SCDSManager* cache = CDS::GetCDSManager()) cache->ClearDBChangedCB();
  EP_TRACE(Tools::TraceInfo3, "~SPBXEndpoint", "()");
}

int SPBXEndpoint::InitThread() { return STclEndpoint::InitThread(); }
int SPBXEndpoint::ExitThread() { return STclEndpoint::ExitThread(); }

// ---- hubs ----------------------------------------------------------------------------------------

void SPBXEndpoint::AddHub(SPBXCallHub* hub) {
  Tools::SWaitAndSignal lock(hubListMutex);
  hubs.push_back(hub);
}

int SPBXEndpoint::IncomingCall(VkTCL::SBaseCall* call) {
  auto* leg = new SPBXCall(call, true, 0);
  auto* hub = new SPBXCallHub(leg, this);
  auto* allocations = new SPBXBandwidthAllocations(hub);
  hub->SetBandwidthAllocations(allocations);
  AddHub(hub);
  return 0;
}

SPBXCallHub* SPBXEndpoint::CreateCallHub(const SCreateCallHubParams& p) {
  if (!p.originatingLeg) return nullptr;
  auto* hub = new SPBXCallHub(p.originatingLeg, this);
  if (p.resolveParams) hub->SetResolveParams(p.resolveParams);
  if (p.secondResolveParams) hub->SetPrevResolveParams(p.secondResolveParams);
  hub->cdrCallId = p.cdrCallId;
  hub->cliMode = p.cliMode;
  hub->allowedDeviceTypes = p.connectTo;
  hub->SetScriptDevice(p.scriptDevice);
  AddHub(hub);
  if (p.allocations) hub->SetBandwidthAllocations(p.allocations);
  return hub;
}

int SPBXEndpoint::RemoveCallHub(SPBXCallHub* hub) {
  Tools::SWaitAndSignal lock(hubListMutex);
  const size_t before = hubs.size();
  hubs.erase(std::remove(hubs.begin(), hubs.end(), hub), hubs.end());
  return hubs.size() != before ? 0 : 1;
}

size_t SPBXEndpoint::HubCount() {
  Tools::SWaitAndSignal lock(hubListMutex);
  return hubs.size();
}

std::vector<SPBXCallHub*> SPBXEndpoint::PinHubs() {
  std::vector<SPBXCallHub*> pinned;
  Tools::SWaitAndSignal lock(hubListMutex);
  pinned.reserve(hubs.size());
  for (SPBXCallHub* hub : hubs)
    if (hub && hub->TryIncRef(__FILE__, __LINE__)) pinned.push_back(hub);
  return pinned;
}

int SPBXEndpoint::CancelCall(int callId) {
  Tools::SRef<SPBXCallHub> found;
  try {
    Tools::SWaitAndSignal lock(hubListMutex);
    for (SPBXCallHub* hub : hubs) {
      // The pin fails for a hub whose last reference is already gone: it must not come back.
      if (hub && hub->HasCDRCallId(callId) && hub->TryIncRef(__FILE__, __LINE__)) {
        found = Tools::SRef<SPBXCallHub>::Adopt(hub, VK_HERE);
        break;
      }
    }
  } catch (...) {
    EP_TRACE(Tools::TraceError, "CancelCall", "(" << callId << ") failed to get callhub");
    return 1;
  }
  if (found) {
    EP_TRACE(Tools::TraceInfo, "CancelCall", "(" << callId << ") try to cancel the call.");
    const int answer = found->CancelCall();
    found.Reset(VK_HERE);
    return answer;
  }
  EP_TRACE(Tools::TraceInfo, "CancelCall", "(" << callId << ") call not found");
  VkGk::SCDRManager* manager = PBXServices().cdrManager;
  if (!manager) return 1;
  return manager->CancelCDR(static_cast<uint32_t>(callId)) != 0 ? 1 : 0;
}

int SPBXEndpoint::CancelCall(VkTCL::SDevice* device) {
  // Each pinned hub comes with a reference of PinHubs': the found one is kept, the others go.
  Tools::SRef<SPBXCallHub> found;
  std::vector<SPBXCallHub*> pinned = device ? PinHubs() : std::vector<SPBXCallHub*>();
  for (SPBXCallHub* hub : pinned) {
    if (!found && hub->HasLegOfDevice(device)) found = Tools::SRef<SPBXCallHub>::Adopt(hub, VK_HERE);
    else hub->DecRef(__FILE__, __LINE__);
  }
  if (found) {
    EP_TRACE(Tools::TraceInfo, "CancelCall", "(" << device << ") try to cancel the call for device");
    const int answer = found->CancelCall();
    found.Reset(VK_HERE);
    return answer;
  }
  EP_TRACE(Tools::TraceInfo, "CancelCall", "(" << device << ") device not found");
  return 1;
}

// ---- info messages and changes -------------------------------------------------------------------

int SPBXEndpoint::InfoMessage(VkTCL::SBaseInfoMessage* message) {
  if (!message) return 1;
  EP_TRACE(Tools::TraceInfo, "InfoMessage", "() " << *message);
  VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
  if (!gk) return 1;
  VkTCL::SDeviceSet set;
  if (gk->ResAddrInfoMsg(message->GetToData(), message->GetToAddress(), message->GetToIP(), &set) != 0) return 1;
  std::vector<VkTCL::SDevice*> devices;
  for (VkTCL::SDevice* d : set) {
    if (d == message->GetDevice()) {
      VK_DECREF(d);
      continue;
    }
    devices.push_back(d);
  }
  if (devices.empty()) return 1;
  QueueSigInfoMsg(devices, message);
  for (VkTCL::SDevice* d : devices) VK_DECREF(d);
  return 0;
}

void SPBXEndpoint::QueueSigInfoMsg(const std::vector<VkTCL::SDevice*>& devices, VkTCL::SBaseInfoMessage* message) {
  if (!message) return;
  auto* item = new SSigInfoMsgQueueItem(devices, message);
  if (!sigInfoQueue) {
    delete item;
    return;
  }
  IncRef(__FILE__, __LINE__);
  if (!sigInfoQueue->QueueEvent(item)) DecRefWithoutDelete(__FILE__, __LINE__);
}

void SPBXEndpoint::DeliverSigInfoItem(Tools::SEvent* event) {
  auto* item = dynamic_cast<SSigInfoMsgQueueItem*>(event);
  if (!item) return;
  {
    Tools::SWaitAndSignal lock(sigInfoMutex);
    DeliverInfoMessage(item->devices, item->message);
  }
  for (VkTCL::SDevice* d : item->devices)
    if (d) VK_DECREF(d);
  item->devices.clear();
  DecRefWithoutDelete(__FILE__, __LINE__);
}

void SPBXEndpoint::OnDBChanged(int, int handle) {
  EP_TRACE(Tools::TraceInfo, "OnDBChanged", "()");
  CDS::SDBChangeInfo* record = CDS::TakeDBChangeInfo(handle);
  if (!record) return;
  auto* message = new VkTCL::SDataChangedInfoMessage();
  Tools::SRef<VkTCL::SDataChangedInfoMessage> messageRef(message, VK_HERE);
  message->SetToIP(Tools::SIpAddress(0u));
  const std::wstring path = Lower(record->Table);
  const int id = record->EntryID;
  const bool deleted = record->Deleted;
  delete record;
  const size_t hash = path.find(L'#');
  const std::wstring table = path.substr(0, hash);
  std::wstring sub = hash == std::wstring::npos ? std::wstring() : path.substr(hash + 1);
  if (const size_t more = sub.find(L'#'); more != std::wstring::npos) sub.resize(more);
  EP_TRACE(Tools::TraceInfo3, "OnDBChanged", "('" << Narrow(table) << "', '" << Narrow(sub) << "', entry " << id
                                                  << (deleted ? "" : ", not") << " deleted)");
  uint32_t changeId = 0;
  int kind = 0;
  message->SetChangeId(0);
  message->SetToData(0);
  if (MapChange(table, sub, changeId, kind)) {
    message->SetChangeId(changeId);
    message->SetToData(kind);
    VkTCL::SDeviceSet set;
    VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
    if (changeId == VkTCL::DataChangeIds::Location && sub.empty()) {
      if (SPBXBwLtdCont* container = SPBXBwLtdCont::Instance()) container->ChangeAtDb(id, deleted);
      if (gk) gk->GetDevicesForLocation(id, &set);
    } else if (gk) {
      gk->GetDevicesForEntity(kind, id, &set, true);
    }
    std::vector<VkTCL::SDevice*> devices;
    for (VkTCL::SDevice* d : set) {
      if (d == message->GetDevice()) {
        VK_DECREF(d);
        continue;
      }
      devices.push_back(d);
    }
    if (!devices.empty()) QueueSigInfoMsg(devices, message);
    for (VkTCL::SDevice* d : devices) VK_DECREF(d);
  }
}

// ---- user status ---------------------------------------------------------------------------------

int SPBXEndpoint::UserStatusChanged(const VkTCL::SUserStatusPair& change, bool includeTemporary, bool removeTemporary,
                                    const unsigned long* traceId) {
  const unsigned module = StatusModule();
  const unsigned long id = traceId ? *traceId : 0;
  const auto user = change.first;
  const int state = change.second;
  VkTCL::SDeviceSet targets, removed;
  VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
  const bool includeTemp = includeTemporary && state == VkTCL::UserStatuses::LoggedOn;
  if (!gk || gk->GetStatusTargets(static_cast<int>(user), &targets, &removed, includeTemp, removeTemporary, id) != 0 ||
      (targets.empty() && removed.empty())) {
    VK_TRACE(Tools::TraceInfo3, module, this, id, "SPBXEndpoint::UserStatusChanged",
             "() no targets for user state " << state << " of user " << user);
    return 1;
  }
  VK_TRACE(Tools::TraceInfo3, module, this, id, "SPBXEndpoint::UserStatusChanged", "() found " << targets.size() << " devices.");
  for (VkTCL::SDevice* d : targets) {
    std::ostringstream name;
    PrintUserStatus(name, change);
    VK_TRACE(Tools::TraceInfo3, module, this, id, "SPBXEndpoint::UserStatusChanged",
             "() signal state '" << name.str() << "' of user " << user << " to device " << d);
    int record[2] = {static_cast<int>(user), state};
    if (VkTCL::SBaseEndpoint* base = GetBaseEndpoint(d)) base->OnUserStatusChange(d, record);
    VK_DECREF(d);
  }
  VK_TRACE(Tools::TraceInfo3, module, this, id, "SPBXEndpoint::UserStatusChanged", "() found " << removed.size() << " removed devices.");
  for (VkTCL::SDevice* d : removed) {
    int record[2] = {static_cast<int>(user), VkTCL::UserStatuses::Unavailable};
    if (VkTCL::SBaseEndpoint* base = GetBaseEndpoint(d)) base->OnUserStatusChange(d, record);
    VK_DECREF(d);
  }
  return 0;
}

// ---- protocol endpoints --------------------------------------------------------------------------

VkTCL::SBaseEndpoint* SPBXEndpoint::GetBaseEndpoint(VkTCL::SDevice* device) {
  if (!device) return nullptr;
  const int own = device->GetDeviceType();
  if (own < VkTCL::DeviceTypes::PCClient || own > VkTCL::DeviceTypes::SIPGateway) {
    EP_TRACE(Tools::TraceError, "GetBaseEndpoint", "() No base endpoint found for device type " << own);
    return nullptr;
  }
  int type = own;
  if (type == VkTCL::DeviceTypes::PCClient) {
    static const boost::regex pattern("^dexor\\.exe ([0-9]+)\\.[0-9]+\\.[0-9]+\\.[0-9]+;");
    const std::string version = Narrow(Lower(device->GetVersion()));
    boost::smatch match;
    if (boost::regex_search(version, match, pattern)) {
      const std::string digits = match[1].str();
      unsigned long major = 0;
      // A number too long for the type counts as no match.
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
      if (ec == std::errc() && end == digits.data() + digits.size() && major > 5) type = VkTCL::DeviceTypes::SIPClient;
    }
  }
  std::shared_lock<std::shared_mutex> lock(endpointsLock);
  auto it = endpoints.find(type);
  if (it != endpoints.end() && it->second) return it->second;
  lock.unlock();
  EP_TRACE(Tools::TraceError, "GetBaseEndpoint", "() No base endpoint found for device type " << own);
  return nullptr;
}

}  // namespace PBXCtl
