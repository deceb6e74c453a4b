// The call hub object: construction, deletion, destruction, leg bookkeeping and small queries.
#include "PBXControl/CallHub.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/PhoneCallHandler.h"
#include "PBXControl/ScrHdlCall.h"
#include "VkTCL/BaseCall.h"
#include "VkTCL/Device.h"
#include "seam/Services.h"
#include "velklib/Config.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

namespace PBXCtl {

// Usable in members alone, since it needs this, TraceModule() and traceId. The constructor
// therefore sets traceId before its first trace.
#define HUB_TRACE(level, name, message) VK_TRACE(level, TraceModule(), this, traceId, "SPBXCallHub::" name, message)

namespace {

// Guards both the flag and the settings, so that two hubs created at once do not read the
// configuration in parallel.
std::mutex g_settingsLock;
bool g_settingsRead = false;
SCallHubSettings g_settings;

}  // namespace

const SCallHubSettings& CallHubSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  // The registry is read on the first call and the result is kept for the process; a later change
  // there shows after ResetCallHubSettings.
  if (!g_settingsRead) {
    Tools::SConfig config("Options", Tools::SConfig::SourceRegistry);
    SCallHubSettings s;
    // This value is reduced to 0 or 1, while the other three are kept as read. Their users compare
    // with 1, so SuppressNames = 2 counts as off.
    s.writePhoneCallListEntryOnGroupCall = config.GetNumValue("WritePhoneCallListEntryOnGroupCall", 1) != 0 ? 1 : 0;
    s.allowAnyCallingNumber = config.GetNumValue("AllowAnyCallingNumber", 1);
    s.suppressInternalNumbers = config.GetNumValue("SuppressInternalNumbers", 0);
    s.suppressNames = config.GetNumValue("SuppressNames", 0);
    g_settings = s;
    g_settingsRead = true;
  }
  return g_settings;
}

void ResetCallHubSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settingsRead = false;
}

bool SCDROrder::operator()(const VkGk::SCDR* a, const VkGk::SCDR* b) const {
  // Sorted by call id, then by address, so two records with the same id are still different keys
  // and can stand side by side. A record's call id must not change while it is in a container with
  // this order. std::less is used because a plain < between unrelated pointers has no guaranteed
  // order.
  const uint32_t ia = a->GetCallId(), ib = b->GetCallId();
  if (ia != ib) return ia < ib;
  return std::less<const VkGk::SCDR*>()(a, b);
}

SPBXCallHub::SPBXCallHub(SPBXCall* origLeg, SPBXEndpoint* ep)
    : STclCallHub(origLeg),
      hubMediaInfo(Tools::SIpAddress(), 0, VkTCL::CodecTypes::Undefined),
      endpoint(ep) {
  // The first leg's reference was counted while the bases were built.
  refs.store(STclCallHub::GetRefCount(), std::memory_order_release);
  // Set early because the phone call handler, the resolve parameters and the trace macro below all
  // use it.
  traceId = GetConnectionId();
  if (!PeekRefMutex()) {
    // A leg whose protocol gave it no call mutex: the hub and its legs still need one to share.
    auto* m = new Tools::SRefMutex(this, __FILE__, __LINE__);
    SetRefMutex(m, __FILE__, __LINE__);
    if (origLeg) origLeg->SetRefMutex(m, __FILE__, __LINE__);
    // Gives up the reference from new, now that the mutex has been handed to the hub and the leg.
    VK_DECREF(m);
  }
  // Delete stops the machine without further question for such a hub, and DiscAllDecChannelCnt
  // leaves the channel count of the caller's device alone. A null leg gives false.
  origIsScriptLeg = dynamic_cast<SScrHdlCall*>(origLeg) != nullptr;
  fsm = new SPBXCtlFSM(this);
  const SCallHubSettings& settings = CallHubSettings();
  phoneCallHandler = new SPhoneCallHandler(settings.suppressInternalNumbers == 1, traceId);
  // The hub's own reference, given back in the destructor.
  VK_INCREF(phoneCallHandler);
  // GetRefMutex returns a counted reference; Adopt takes it over without counting again and
  // releases it at the end of the block.
  if (auto m = Tools::SRef<Tools::SRefMutex>::Adopt(GetRefMutex(__FILE__, __LINE__), VK_HERE)) {
    phoneCallHandler->SetRefMutex(m.Get(), __FILE__, __LINE__);
  }
  // The reference from the create call becomes the hub's, so none is added here. Without a
  // gatekeeper resolveParams stays unset, and users such as ChkSrvCalledAddrType test for that.
  if (VkTCL::SGatekeeper* gk = PBXServices().gatekeeper)
    resolveParams = gk->CreateResolveAddrParams(static_cast<int>(traceId), nullptr, __FILE__, __LINE__);
  HUB_TRACE(Tools::TraceInfo3, "SPBXCallHub", "()");
}

SPBXCallHub::~SPBXCallHub() {
  // Code called during the teardown may take and drop references to this hub. With the flag set,
  // DecRef does not start a second delete when the count comes back to zero.
  destroying = true;
  {
    // The inner scope releases the mutex before the members and bases of the hub are destroyed.
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    if (endpoint) endpoint->RemoveCallHub(this);
    if (fsm) {
      SPBXCtlFSM* machine = fsm;
      // Cleared before Stop, so that an event queued while the machine is stopping finds no
      // machine and is deleted by Queue.
      fsm = nullptr;
      machine->Stop();
    }
    if (phoneCallHandler) {
      phoneCallHandler->FinishPhoneCalls(6);
      VK_DECREF(phoneCallHandler);
      phoneCallHandler = nullptr;
    }
    while (!cdrs.empty()) {
      VkGk::SCDR* cdr = *cdrs.begin();
      // The record leaves the set while the hub's reference still keeps it alive; that reference
      // is dropped last, after the record has been finished.
      EraseCDR(cdrs.begin());
      // A record the manager already closed (cancelled) must not be written twice.
      VkGk::SCDRManager* manager = PBXServices().cdrManager;
      if (manager && !manager->IsCDRInactive(cdr)) FinishCDR(cdr, 0, false);
      VK_DECREF(cdr);
    }
    if (bandwidthAllocations) {
      HUB_TRACE(Tools::TraceInfo3, "~SPBXCallHub", "() Releasing allocations.");
      VK_DECREF(bandwidthAllocations);
      bandwidthAllocations = nullptr;
    }
    SetResolveParams(nullptr);
    SetPrevResolveParams(nullptr);
    if (scriptDevice) VK_DECREF(scriptDevice);
    scriptDevice = nullptr;
    if (connectToDevice) VK_DECREF(connectToDevice);
    connectToDevice = nullptr;
    ReleaseDeviceVector(notifyDevices);
    ReleaseDeviceVector(activeGroupDevices);
    ReleaseDeviceVector(resolvedDevices);
    ClearBusyInfo();
    // Each entry in connectorCalls carries one reference, whether it came from AddScrHdlCall or
    // from another hub's MoveConnectorCalls.
    for (VkTCL::STclCall* c : connectorCalls) VK_DECREF(c);
    connectorCalls.clear();
    HUB_TRACE(Tools::TraceInfo3, "~SPBXCallHub", "()");
  }
}

void SPBXCallHub::ClearBusyInfo() {
  // The block of member answers exists just while there is something in it; null means that
  // everything is empty.
  if (!memberAnswers) return;
  memberAnswers->busyInfoGroup = 0;
  ReleaseDeviceVector(memberAnswers->busyInfoFreeAnswers);
  ReleaseDeviceVector(memberAnswers->busyInfoBusyAnswers);
  // The targets belong to the hub and are deleted, unlike the devices above, which are counted.
  for (auto* target : memberAnswers->busyInfoTargets) delete target;
  memberAnswers->busyInfoTargets.clear();
  DropEmptyMemberAnswers();
}

SPBXCallHub::SMemberAnswers& SPBXCallHub::MemberAnswers() {
  // For writers: creates the block on demand. Readers use KnownMemberAnswers, which returns a
  // shared empty block and allocates nothing.
  if (!memberAnswers) memberAnswers = std::make_unique<SMemberAnswers>();
  return *memberAnswers;
}

const SPBXCallHub::SMemberAnswers& SPBXCallHub::KnownMemberAnswers() const {
  static const SMemberAnswers none;
  return memberAnswers ? *memberAnswers : none;
}

void SPBXCallHub::ClearMemberStates(bool rejected) {
  if (!memberAnswers) return;
  memberAnswers->busyMembers.clear();
  // Busy marks go in either case, rejections just when asked for, so a member's refusal can
  // outlast a clearing of the busy states.
  if (rejected) memberAnswers->rejectedMembers.clear();
  DropEmptyMemberAnswers();
}

void SPBXCallHub::DropEmptyMemberAnswers() {
  // The block must exist; the callers check that first. It is freed when all six fields are empty,
  // so one remaining rejected member keeps it. References obtained from MemberAnswers() are
  // invalid after that.
  const SMemberAnswers& m = *memberAnswers;
  if (m.busyInfoTargets.empty() && m.busyInfoGroup == 0 && m.busyInfoFreeAnswers.empty() &&
      m.busyInfoBusyAnswers.empty() && m.rejectedMembers.empty() && m.busyMembers.empty())
    memberAnswers.reset();
}

void SPBXCallHub::ReleaseDeviceVector(std::vector<VkTCL::SDevice*>& devices) {
  // Null entries are allowed and skipped. The vector is empty afterwards, so releasing it twice
  // does no harm.
  for (VkTCL::SDevice* d : devices)
    if (d) VK_DECREF(d);
  devices.clear();
}

// ---- references ----------------------------------------------------------------------------------

int SPBXCallHub::IncRef(const char* file, int line) {
  // The hub keeps its own count beside that of the base class, and every change is made to both.
  // fetch_add returns the old value, hence the + 1.
  STclCallHub::IncRef(file, line);
  return refs.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool SPBXCallHub::TryIncRef(const char* file, int line) {
  // Takes a reference just while the count is above zero, so a hub already on its way to deletion
  // is not revived. When another thread changes the count in between, the exchange fails and
  // reloads n, and the zero test runs again: a drop from 1 to 0 ends in false.
  int n = refs.load(std::memory_order_acquire);
  do {
    if (n <= 0) return false;
  } while (!refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  STclCallHub::IncRef(file, line);
  return true;
}

int SPBXCallHub::DecRefWithoutDelete(const char* file, int line) {
  STclCallHub::DecRefWithoutDelete(file, line);
  return refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

int SPBXCallHub::DecRef(const char* file, int line) {
  // The count is kept in a local because the hub may be gone after the next line. A result of 0
  // tells the caller not to touch it again.
  const int n = DecRefWithoutDelete(file, line);
  if (n == 0 && !destroying) delete this;
  return n;
}

// ---- life ----------------------------------------------------------------------------------------

void SPBXCallHub::Delete() {
  HUB_TRACE(Tools::TraceInfo3, "Delete", "()");
  // Removing the legs and stopping the machine can drop the last other references. This one keeps
  // the hub alive until the lock below has been released.
  Tools::SRef<SPBXCallHub> self(this, VK_HERE);
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    RemoveAllCalls();
    // A script that waits for the disconnect keeps the hub and its machine until the call ends.
    if (origIsScriptLeg || RemoveCallHub()) StopHubMachine();
  }
  // Must come after the lock's scope, since this may delete the hub and with it the hold on the
  // mutex.
  self.Reset(VK_HERE);
}

void SPBXCallHub::StopHubMachine() {
  if (!fsm) return;
  SPBXCtlFSM* machine = fsm;
  fsm = nullptr;
  machine->Stop();
}

bool SPBXCallHub::Queue(SPBXCtlEvt* event) {
  // The event is handed over in either case: without a machine it is deleted here, so the caller
  // must not use it after the call.
  if (!fsm) {
    delete event;
    return false;
  }
  return fsm->QueueEvent(event, true);
}

int SPBXCallHub::CancelCall() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  HUB_TRACE(Tools::TraceInfo, "CancelCall", "()");
  // Nothing is disconnected yet; the machine does that when it handles the event. The result 1
  // says that the event was not queued.
  return Queue(new SPBXCtlCancelCallEvt()) ? 0 : 1;
}

int SPBXCallHub::DiscAllDecChannelCnt() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // The machine is the normal way. What follows is done by hand when it is gone or does not take
  // the event.
  if (fsm && fsm->QueueEvent(new SPBXCtlCancelCallEvt(), true)) {
    HUB_TRACE(Tools::TraceError, "DiscAllDecChannelCnt", "() queue CancelCall event for ALL calls due internal failure!");
    return 0;
  }
  HUB_TRACE(Tools::TraceError, "DiscAllDecChannelCnt", "() disconnect ALL calls due internal failure!");
  if (bandwidthAllocations) {
    HUB_TRACE(Tools::TraceInfo3, "DiscAllDecChannelCnt", "() free bandwidth for resolved devices and calling device [b]");
    bandwidthAllocations->Clear();
  }
  int count = 0;
  for (VkTCL::SDevice* d : resolvedDevices) {
    if (!d) continue;
    d->DecrChannelCount(count, false, traceId);
    VK_DECREF(d);
  }
  // The references were dropped in the loop, so the pointers have to go as well; otherwise the
  // destructor would release them again.
  resolvedDevices.clear();
  auto* orig = dynamic_cast<SPBXCall*>(firstCall.call);
  if (orig && orig->GetDevice() && !origIsScriptLeg) orig->GetDevice()->DecrChannelCount(count, orig->inboundTrunk, traceId);
  // This also disconnects the legs. It locks the hub's mutex again while it is held here, so that
  // mutex must allow nested locking by one thread.
  AddRedialListItem(VkTCL::ResultFailure);
  return 0;
}

int SPBXCallHub::AddRedialListItem(int result) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Needs a first leg with a device; without one the entry is skipped, but the disconnect below
  // still happens.
  if (firstCall.call && firstCall.call->GetDevice() && phoneCallHandler) phoneCallHandler->AddRedialListItm(dialledAddress);
  DiscAllBut2DecrCC(nullptr, nullptr, result, 0, false, true, true);
  return 0;
}

// ---- legs ----------------------------------------------------------------------------------------

std::vector<VkTCL::STclCall*> SPBXCallHub::Legs() const {
  // A snapshot of the regular legs, without connector calls. The pointers are not counted, so they
  // are good just as long as the hub keeps its legs.
  std::vector<VkTCL::STclCall*> out;
  for (const SCallContainerItem& item : calls)
    if (item.call) out.push_back(item.call);
  return out;
}

int SPBXCallHub::OnRemoveCall(VkTCL::STclCall* call) {
  if (!call) return 1;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  auto it = std::find(connectorCalls.begin(), connectorCalls.end(), call);
  if (it != connectorCalls.end()) {
    HUB_TRACE(Tools::TraceInfo3, "OnRemoveCall", "(" << call << ") numConnectorCalls (before erase)= " << connectorCalls.size());
    connectorCalls.erase(it);
    VK_DECREF(call);
  }
  return STclCallHub::OnRemoveCall(call);
}

void SPBXCallHub::RemoveAllCalls() {
  std::list<VkTCL::STclCall*> connectors;
  // The lists are emptied before the first release, so code that calls back into the hub meanwhile
  // finds no legs and cannot release one twice. The same holds for the regular legs below.
  connectors.swap(connectorCalls);
  for (VkTCL::STclCall* c : connectors) VK_DECREF(c);
  std::list<SCallContainerItem> legs;
  legs.swap(calls);
  for (const SCallContainerItem& item : legs) {
    if (!item.call) continue;
    // firstCall and destCall point to legs without a reference of their own in this method, so
    // they are cleared before the leg is let go.
    if (firstCall.call == item.call) firstCall.call = nullptr;
    if (destCall == item.call) destCall = nullptr;
    item.call->SetCallHub(nullptr);
    VK_DECREF(item.call);
  }
}

int SPBXCallHub::RemoveCallsOfType(int type) {
  // Collected first, because OnRemoveCall changes the list of legs and would disturb a loop over
  // it.
  std::vector<VkTCL::STclCall*> found;
  for (VkTCL::STclCall* leg : Legs()) {
    auto* pbx = dynamic_cast<SPBXCall*>(leg);
    if (pbx && pbx->callType == type) found.push_back(leg);
  }
  for (VkTCL::STclCall* leg : found) OnRemoveCall(leg);
  return 0;
}

int SPBXCallHub::AddOutgoingCall(VkTCL::STclCall* call, VkTCL::EntityType type, int entityId) {
  if (!call) return VkTCL::TclInvalidArg;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Script legs go to connectorCalls and not among the regular legs, so Legs() does not return
  // them.
  if (auto* scr = dynamic_cast<SScrHdlCall*>(call)) return AddScrHdlCall(scr, type, entityId);
  return STclCallHub::AddOutgoingCall(call, type, entityId);
}

int SPBXCallHub::AddScrHdlCall(SScrHdlCall* call, int, int) {
  if (!call) return 1;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // A leg already present counts as success but gets no second reference, since removing it
  // releases one.
  if (std::find(connectorCalls.begin(), connectorCalls.end(), call) != connectorCalls.end()) return 0;
  VK_INCREF(call);
  connectorCalls.push_back(call);
  return 0;
}

// The result is inverted: false means replaced, true means that an argument was null or the old
// leg was not found.
bool SPBXCallHub::ReplaceCall(VkTCL::STclCall* old, VkTCL::STclCall* replacement) {
  if (!old || !replacement) return true;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Noted before the exchange, so the new leg takes over the roles of the old one at the end.
  const bool wasOrig = firstCall.call == old, wasDest = destCall == old;
  bool found = false;
  for (SCallContainerItem& item : calls) {
    if (item.call != old) continue;
    VK_INCREF(replacement);
    item.call = replacement;
    found = true;
    break;
  }
  if (found) {
    old->SetCallHub(nullptr);
    VK_DECREF(old);
  } else {
    auto it = std::find(connectorCalls.begin(), connectorCalls.end(), old);
    if (it == connectorCalls.end()) return true;
    // The old leg was a connector, and its replacement becomes a regular leg. A connector has no
    // entity in this list, so the first call's is used.
    calls.emplace_back(replacement, firstCall.entityId, firstCall.entityType);
    VK_INCREF(replacement);
    connectorCalls.erase(it);
    VK_DECREF(old);
  }
  replacement->SetCallHub(this);
  replacement->SetRefMutex(mutex, __FILE__, __LINE__);
  if (wasOrig) firstCall.call = replacement;
  if (wasDest) destCall = replacement;
  return false;
}

int SPBXCallHub::MoveConnectorCalls(SPBXCallHub* other) {
  if (!other || other == this) return 1;
  Tools::SRefMutexLock lock(*other, __FILE__, __LINE__);
  std::list<VkTCL::STclCall*> moving;
  // After the swap this hub holds none of the moved legs, so its destructor will not release them.
  moving.swap(connectorCalls);
  for (VkTCL::STclCall* c : moving) {
    if (!c) continue;
    other->connectorCalls.push_back(c);  // the reference moves along
    c->SetCallHub(other);
    // From here on the legs share the target hub's mutex, the one locked above.
    c->SetRefMutex(other->mutex, __FILE__, __LINE__);
  }
  return 0;
}

bool SPBXCallHub::ContainsCall(VkTCL::STclCall* call) {
  if (!call) return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (STclCallHub::ContainsCall(call)) return true;
  return std::find(connectorCalls.begin(), connectorCalls.end(), call) != connectorCalls.end();
}

static bool IsVoicemailDevice(VkTCL::STclCall* leg) {
  // A missing leg or a leg without a device counts as not voicemail.
  VkTCL::SDevice* d = leg ? leg->GetDevice() : nullptr;
  return d && d->GetDeviceType() == VkTCL::DeviceTypes::Voicemail;
}

VkTCL::STclCall* SPBXCallHub::GetOtherCall(VkTCL::STclCall* call) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VkTCL::STclCall* orig = firstCall.call;
  if (orig && call == orig) {
    // For the first leg the destination is the natural peer, unless it is voicemail. The leg is
    // returned with a reference that the caller must release.
    if (destCall && !IsVoicemailDevice(destCall)) {
      VK_INCREF(destCall);
      return destCall;
    }
    // Example: first leg, voicemail as destination and a direct third leg. The loop skips the
    // first two and returns the third. With two legs, the base class decides.
    if (calls.size() > 2) {
      for (const SCallContainerItem& item : calls) {
        if (item.call == orig || !item.call) continue;
        auto* pbx = dynamic_cast<SPBXCall*>(item.call);
        const int type = pbx ? pbx->callType : 0;
        if (type > VkTCL::CallTypes::Direct || IsVoicemailDevice(item.call)) continue;
        VK_INCREF(item.call);
        return item.call;
      }
    }
  }
  return STclCallHub::GetOtherCall(call);
}

SPBXCall* SPBXCallHub::FindVoiceCallLeg() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  for (const SCallContainerItem& item : calls) {
    if (!IsVoicemailDevice(item.call)) continue;
    auto* pbx = dynamic_cast<SPBXCall*>(item.call);
    if (!pbx) continue;
    // The first voicemail leg is returned with a reference for the caller to release; without such
    // a leg the result is null.
    VK_INCREF(pbx);
    return pbx;
  }
  return nullptr;
}

VkTCL::STclCall* SPBXCallHub::GetPeerForScrLeg(VkTCL::STclCall* leg) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Unlike GetOtherCall there is no search for a substitute: a voicemail destination or any leg
  // but the first gives null.
  if (leg != firstCall.call || !destCall || IsVoicemailDevice(destCall)) return nullptr;
  VK_INCREF(destCall);
  return destCall;
}

bool SPBXCallHub::IsActiveLeg(VkTCL::STclCall* leg) const {
  if (!leg) return false;
  // A leg without its protocol half (a script pseudo-leg) has no device-side call.
  if (!leg->GetBaseCall()) return false;
  auto* pbx = dynamic_cast<SPBXCall*>(leg);
  // A leg of another class has no call type and is treated as type 0.
  const int type = pbx ? pbx->callType : 0;
  return type != VkTCL::CallTypes::BusyInfoReq && type != VkTCL::CallTypes::Notification;
}

int SPBXCallHub::GetNumOfCalls(VkTCL::STclCall* leaveOut, bool withConnectors, bool withVoicemail) {
  int n = 0;
  for (const SCallContainerItem& item : calls) {
    // Example: a caller, a voicemail leg, a notification leg and one connector, asked with
    // connectors and without voicemail, give 2. Connectors are counted without the active test.
    if (item.call == leaveOut || !IsActiveLeg(item.call)) continue;
    if (!withVoicemail && IsVoicemailDevice(item.call)) continue;
    ++n;
  }
  if (withConnectors)
    for (VkTCL::STclCall* c : connectorCalls)
      if (c != leaveOut) ++n;
  return n;
}

bool SPBXCallHub::HasLegOfDevice(VkTCL::SDevice* device) {
  // Needed because a leg without a device would otherwise match a null argument.
  if (!device) return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  for (const SCallContainerItem& item : calls)
    if (item.call && item.call->GetDevice() == device) return true;
  return false;
}

// ---- settings and small queries ------------------------------------------------------------------

void SPBXCallHub::SetResolveParams(VkTCL::SResolveAddressParams* params) {
  // The new reference is taken before the old one is dropped, so setting the same object again
  // cannot destroy it. The other setters below keep this order.
  if (params) VK_INCREF(params);
  if (resolveParams) VK_DECREF(resolveParams);
  resolveParams = params;
}

void SPBXCallHub::SetResolvedDevices(const VkTCL::SResolveAddressParams::SResolvedDeviceList& devices) {
  // The new list is built and counted first, so a device in both lists keeps at least one
  // reference throughout.
  std::vector<VkTCL::SDevice*> next;
  next.reserve(devices.size());
  for (const auto& d : devices) {
    if (!d.GetDevice()) continue;
    VK_INCREF(d.GetDevice());
    next.push_back(d.GetDevice());
  }
  ReleaseDeviceVector(resolvedDevices);
  resolvedDevices.swap(next);
}

void SPBXCallHub::SetPrevResolveParams(VkTCL::SResolveAddressParams* params) {
  if (params) VK_INCREF(params);
  if (prevResolveParams) VK_DECREF(prevResolveParams);
  prevResolveParams = params;
}

int SPBXCallHub::SetBandwidthAllocations(VkTCL::SBandwidthAllocations* allocations) {
  int count = 0;
  // The result is the count after this reference, or 0 when the allocations are cleared.
  if (allocations) count = VK_INCREF(allocations);
  if (bandwidthAllocations) VK_DECREF(bandwidthAllocations);
  bandwidthAllocations = allocations;
  return count;
}

void SPBXCallHub::SetScriptDevice(VkTCL::SDevice* device) {
  if (device) VK_INCREF(device);
  if (scriptDevice) VK_DECREF(scriptDevice);
  scriptDevice = device;
  // With a null device the id stays 0, which clears scriptEntityId as well.
  int type = 0, id = 0;
  if (device) device->GetEntity(type, id);
  scriptEntityId = id;
  HUB_TRACE(Tools::TraceInfo, "SetScriptDevice", "(" << id << ", dev type " << (device ? device->GetDeviceType() : 0) << ") ");
}

int SPBXCallHub::GetCalledEntityId(int& id) {
  // Written even when unknown; the result 1 then tells the caller that the 0 is no entity.
  id = calledEntityId;
  return id == 0 ? 1 : 0;
}

bool SPBXCallHub::OnPreferRedirFrom(VkTCL::STclCall*) { return hasRedirectingParty && (cliMode == 1 || cliMode == 3); }

bool SPBXCallHub::IsSuppressInternalNumbers() { return CallHubSettings().suppressInternalNumbers == 1; }
bool SPBXCallHub::IsSuppressNames() { return CallHubSettings().suppressNames == 1; }

bool SPBXCallHub::IsCompressedCodec() const {
  const int c = hubMediaInfo.codec;
  return c == 3 || c == 4 || c == 5 || c == 6;
}

bool SPBXCallHub::ChkSrvCalledAddrType() {
  // The address type matters just for a call to a trunk that was not resolved to an internal
  // target as well; without resolve parameters the answer is false.
  if (!resolveParams || resolveParams->GetRslvdIntAndTrunk() || calledEntityType != VkTCL::EntityTypes::Trunk) return false;
  const int type = resolveParams->GetSrvCalledAddr().GetAddressType();
  return type == VkTCL::AddressTypes::Canonical || type == VkTCL::AddressTypes::URI;
}

}  // namespace PBXCtl
