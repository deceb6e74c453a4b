/*
 * Routes calls, messages and user events between the control-side endpoint and the protocol
 * endpoints registered with it by device type. Requests going down look up the endpoint for the
 * device's type; requests coming up are forwarded to the control-side endpoint, or fail while none
 * is set. The map of endpoints is guarded by a shared lock, which lookups share and registration
 * takes alone. A call gets its number first and then its mutex, because the mutex carries the
 * number as its owner.
 */
#include "VkTCL/Endpoint.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "TclInternal.h"
#include "VkTCL/BaseCall.h"
#include "VkTCL/Config.h"
#include "VkTCL/Device.h"
#include "VkTCL/TclCallHub.h"

namespace VkTCL {

namespace {

// The process-wide call number; the first call gets 1.
std::atomic<uint32_t> g_callCounter{0};

// A connection id of 0 means that no number has been given yet; a call that already has one keeps
// it.
void AssignCallNumber(SBaseCall& call) {
  if (call.GetConnectionId() == 0) call.SetConnectionId(NextCallNumber());
}

// A new call mutex owned (for its trace lines) by the call's number, with the creation reference.
Tools::SRefMutex* NewCallMutex(const SBaseCall& call) {
  // With nothrow a failed allocation gives null, which the callers answer with TclNoMutex instead
  // of an exception.
  return new (std::nothrow)
      Tools::SRefMutex(ConnectionPointerOf(call.GetConnectionId()), __FILE__, __LINE__, nullptr);
}

}  // namespace

// fetch_add returns the value before the addition, so the counter at 0 yields 1, and two threads
// cannot draw the same value from one step.
uint32_t NextCallNumber() { return g_callCounter.fetch_add(1) + 1; }

// ---- STclEndpoint --------------------------------------------------------------------------------

STclEndpoint::STclEndpoint() = default;

// A second registration for the same type replaces the first. One endpoint may be registered under
// several types.
int STclEndpoint::RegisterBaseEndpoint(int deviceType, SBaseEndpoint* endpoint) {
  {
    // The lock covers just the map change and is free again before the endpoint is called.
    std::unique_lock<std::shared_mutex> lock(endpointsLock);
    endpoints[deviceType] = endpoint;
  }
  // An endpoint that already has a control-side endpoint refuses this call and keeps the one it
  // has; the registration still counts.
  if (IsReadable(endpoint)) endpoint->SetTclEndpoint(this);
  return TclOk;
}

// Returns null, after an error trace, for an unreadable device, a type outside the range or a type
// without an endpoint. Callers must check for that.
SBaseEndpoint* STclEndpoint::GetBaseEndpoint(SDevice* device) {
  if (!IsReadable(device)) {
    TCL_TRACE(Tools::TraceError, this, 0, "STclEnpoint::GetBaseEndpoint",
              "() invalid argument " << Internal::PointerText(device));
    return nullptr;
  }
  const int type = device->GetDeviceType();
  // Relies on the numeric order of the device types: a type outside PCClient to SIPGateway is not
  // looked up, even if it was registered.
  if (type >= DeviceType::PCClient && type <= DeviceType::SIPGateway) {
    std::shared_lock<std::shared_mutex> lock(endpointsLock);
    auto it = endpoints.find(type);
    if (it != endpoints.end() && it->second) return it->second;
  }
  TCL_TRACE(Tools::TraceError, this, 0, "STclEnpoint::GetBaseEndpoint",
            "() No base endpoint found for device type " << type);
  return nullptr;
}

// Lets the protocol endpoint create the new leg and then ties that leg to the hub's mutex. A
// result other than TclOk from the endpoint is passed on unchanged.
int STclEndpoint::OutgoingCall(STclCallHub* hub, SDevice* device, SBaseCall** out,
                               unsigned long traceId) {
  if (!IsReadable(hub) || !IsReadable(device) || !IsReadable(out)) return TclInvalidArg;
  SBaseEndpoint* endpoint = GetBaseEndpoint(device);
  if (!endpoint) return TclFailed;
  const int result = endpoint->OutgoingCall(device, out, traceId);
  if (result != TclOk) return result;
  SBaseCall* call = *out;
  if (IsReadable(call)) {
    // The new leg joins the call: it shares the hub's mutex from now on.
    if (auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(hub->GetRefMutex(VK_HERE), VK_HERE)) {
      call->SetRefMutex(mutex.Get(), VK_HERE);
      // The wait goes through the call's own slot, after the hub's mutex was put there. Both the
      // waited mutex and the reference taken from the hub are then handed to GiveBackWaited.
      Tools::SRefMutex* held = mutex->WaitForStore(call->GetRefMutexSlot());
      Internal::GiveBackWaited(held, std::move(mutex), VK_HERE);
    }
  }
  return TclOk;
}

namespace {

// The registered endpoints, each once, in the order of the map.
std::vector<SBaseEndpoint*> Distinct(const std::map<int, SBaseEndpoint*>& endpoints) {
  // An endpoint serving three device types has three map entries but appears here once, so that
  // its thread setup does not run three times.
  std::vector<SBaseEndpoint*> distinct;
  for (const auto& [type, endpoint] : endpoints)
    if (endpoint && std::find(distinct.begin(), distinct.end(), endpoint) == distinct.end())
      distinct.push_back(endpoint);
  return distinct;
}

}  // namespace

int STclEndpoint::InitThread() {
  // The shared lock is held while the endpoints run, so an endpoint must not register another one
  // from inside this call: that needs the exclusive lock and would wait for this one.
  std::shared_lock<std::shared_mutex> lock(endpointsLock);
  // Stays TclOk when no endpoint is registered.
  int result = TclOk;
  for (SBaseEndpoint* endpoint : Distinct(endpoints)) result = endpoint->InitThread();
  return result;
}

int STclEndpoint::ExitThread() {
  std::shared_lock<std::shared_mutex> lock(endpointsLock);
  int result = TclOk;
  for (SBaseEndpoint* endpoint : Distinct(endpoints)) result = endpoint->ExitThread();
  return result;
}

// With a device, just the endpoint for its type is told. Without one, the logoff goes through all
// map entries, and a failure does not stop the rest.
int STclEndpoint::ForcedUserLogoff(SDevice* device, int entityType, int entityId) {
  if (device) {
    SBaseEndpoint* endpoint = GetBaseEndpoint(device);
    if (!IsReadable(endpoint)) return TclFailed;
    return endpoint->OnForcedUserLogoff(device, entityType, entityId, 0);
  }
  int first = TclOk;
  std::shared_lock<std::shared_mutex> lock(endpointsLock);
  for (const auto& [type, endpoint] : endpoints) {
    const int result =
        IsReadable(endpoint) ? endpoint->OnForcedUserLogoff(nullptr, entityType, entityId, 0) : TclFailed;
    // Keeps the first result that is not TclOk: results of TclOk, TclFailed, TclOk give TclFailed.
    if (first == TclOk) first = result;
  }
  return first;
}

// Without a device the question goes to the endpoint registered for PCClient.
int STclEndpoint::UserStatusChange(SDevice* device, int* status) {
  SBaseEndpoint* endpoint = nullptr;
  if (device) {
    endpoint = GetBaseEndpoint(device);
  } else {
    // The lock ends with this block, so the endpoint is called without it.
    std::shared_lock<std::shared_mutex> lock(endpointsLock);
    auto it = endpoints.find(DeviceType::PCClient);
    if (it != endpoints.end()) endpoint = it->second;
  }
  if (!IsReadable(endpoint)) return TclFailed;
  return endpoint->OnUserStatusChange(device, status);
}

// Hands the message to each device in the list that is readable, has an endpoint and matches the
// destination. The answer is TclOk even if no device matched.
int STclEndpoint::DeliverInfoMessage(const std::vector<SDevice*>& devices, SBaseInfoMessage* message) {
  if (!IsReadable(message)) return TclFailed;
  const Tools::SIpAddress destination = message->GetToIP();
  for (SDevice* device : devices) {
    if (!IsReadable(device)) continue;
    SBaseEndpoint* endpoint = GetBaseEndpoint(device);
    // A device that no protocol serves cannot be reached.
    if (!endpoint) continue;
    // A null destination matches every device. Otherwise only the addresses are compared: with two
    // devices at different addresses, a message sent to the first one's address skips the second.
    if (!destination.IsNull() && device->GetIPAddress().GetAddress() != destination.GetAddress()) continue;
    // The protocol endpoint is told first, then the device itself.
    endpoint->SignalInfoMessage(device, message);
    device->SignalInfoMsg(message);
  }
  return TclOk;
}

int STclEndpoint::SetConfigManager(SConfigManager* manager) {
  // Stored before the manager is called, since its SetTclEndpoint looks at this link to decide
  // whether to call back.
  configManager = manager;
  if (IsReadable(manager) && !manager->GetTclEndpoint()) manager->SetTclEndpoint(this);
  return TclOk;
}

// ---- SBaseEndpoint -------------------------------------------------------------------------------

SBaseEndpoint::SBaseEndpoint() {
  TCL_TRACE(Tools::TraceInfo3, this, 0, "SBaseEndpoint::SBaseEndpoint", "()");
}

SBaseEndpoint::~SBaseEndpoint() {
  TCL_TRACE(Tools::TraceInfo3, this, 0, "SBaseEndpoint::~SBaseEndpoint", "()");
}

int SBaseEndpoint::SetTclEndpoint(STclEndpoint* endpoint) {
  // The link can be set once and not cleared through here; a second endpoint or null is refused.
  if (tclEndpoint || !endpoint) return TclInvalidArg;
  tclEndpoint = endpoint;
  return TclOk;
}

SConfigManager* SBaseEndpoint::GetConfigManager() const {
  return IsReadable(tclEndpoint) ? tclEndpoint->GetConfigManager() : nullptr;
}

// The forwarders answer 1 before the endpoint is registered at a control-side endpoint.
int SBaseEndpoint::SpareRequest(SBaseCall* call, const SLineMgrCallInfo& info) {
  return IsReadable(tclEndpoint) ? tclEndpoint->OnSpareRequest(call, info) : TclFailed;
}

int SBaseEndpoint::InfoMessage(SBaseInfoMessage* message) {
  return IsReadable(tclEndpoint) ? tclEndpoint->InfoMessage(message) : TclFailed;
}

int SBaseEndpoint::CancelCall(SDevice* device) {
  return IsReadable(tclEndpoint) ? tclEndpoint->CancelCall(device) : TclFailed;
}

int SBaseEndpoint::CancelCall(int callId) {
  return IsReadable(tclEndpoint) ? tclEndpoint->CancelCall(callId) : TclFailed;
}

int SBaseEndpoint::ForcedUserLogoff(SDevice* device, int entityType, int entityId) {
  return IsReadable(tclEndpoint) ? tclEndpoint->ForcedUserLogoff(device, entityType, entityId) : TclFailed;
}

// Gives the call its number and a fresh mutex, replacing whatever mutex the call had before.
// IncomingCall, in contrast, keeps an existing one.
int SBaseEndpoint::PrepareCall(SBaseCall* call) {
  if (!IsReadable(call)) return TclInvalidArg;
  AssignCallNumber(*call);
  Tools::SRefMutex* mutex = NewCallMutex(*call);
  if (!IsReadable(mutex)) return TclNoMutex;
  call->SetRefMutex(mutex, __FILE__, __LINE__);
  // Dropping the creation reference under the lock leaves the store's as the only one.
  mutex->WaitForStore(call->GetRefMutexSlot());
  mutex->Release(__FILE__, __LINE__);
  return TclOk;
}

int SBaseEndpoint::IncomingCall(SBaseCall* call) {
  if (!IsReadable(call)) return TclInvalidArg;
  AssignCallNumber(*call);
  // Either way this method ends up with one reference of its own, from GetRefMutex or from
  // creation, and the Release below drops it.
  Tools::SRefMutex* mutex = call->GetRefMutex(__FILE__, __LINE__);
  if (!mutex) {
    mutex = NewCallMutex(*call);
    if (!IsReadable(mutex)) return TclNoMutex;
    call->SetRefMutex(mutex, __FILE__, __LINE__);
  }
  mutex->WaitForStore(call->GetRefMutexSlot());
  mutex->Release(__FILE__, __LINE__);
  // Without a control-side endpoint the call still has its number and mutex, but the answer is
  // TclFailed.
  return IsReadable(tclEndpoint) ? tclEndpoint->IncomingCall(call) : TclFailed;
}

}  // namespace VkTCL
