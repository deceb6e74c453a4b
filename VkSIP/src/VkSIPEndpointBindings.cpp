// The endpoint's side of the registrar: its lifecycle, REGISTER routing, the tie between a binding and
// its gatekeeper device, and the forced logoff of a device.
#include <utility>

#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

// Holds the endpoint's registrar under registrarMutex and hands it out with a reference, so a
// caller can go on using it while the endpoint lets go of its own. REGISTER requests, binding
// erasure and forced logoffs pass through to it. A device carries its binding as a counted pointer
// in its context, guarded by bindingContextLock. On shutdown the lists are cleared before the
// registrar is taken out of the member.
#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)
#define EPR_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

// Calling it again keeps the existing registrar. A failed allocation leaves the member null, which
// callers of GetRegistrar have to expect.
void VkSIPEndpoint::CreateRegistrar() {
  std::lock_guard<std::mutex> guard(registrarMutex);
  if (registrar) return;
  registrar = new (std::nothrow) VkSIPRegistrar(this);
  if (registrar) VK_INCREF(registrar);  // the endpoint's, given back by ReleaseSipObjects
}

// The reference is added under the mutex, so ReleaseSipObjects cannot drop the endpoint's
// reference between the test and the count. The caller gives it back, here mostly through
// SRef::Adopt.
VkSIPRegistrar* VkSIPEndpoint::GetRegistrar() {
  std::lock_guard<std::mutex> guard(registrarMutex);
  if (registrar) VK_INCREF(registrar);
  return registrar;
}

bool VkSIPEndpoint::HasRegistrar() const {
  // The method is const but locking changes the mutex, hence the cast.
  std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(registrarMutex));
  return registrar != nullptr;
}

// An override wins over the gatekeeper of the process. No reference is added here for the caller.
VkTCL::SGatekeeper* VkSIPEndpoint::GetGatekeeper() const {
  if (gatekeeperOverride) return gatekeeperOverride;
  return VkTCL::ProcessGatekeeper();
}

// Without cleanUp just the server subscriptions and the registrar's bindings go. With it the
// client subscriptions and the outgoing registrations are cleared too.
void VkSIPEndpoint::ClearSipObjects(bool cleanUp) {
  ClearSrvSubscrList();
  if (auto r = Tools::SRef<VkSIPRegistrar>::Adopt(GetRegistrar(), VK_HERE)) r->ClearBindingsList();
  if (!cleanUp) return;
  ClearActSubscrList();
  ClearActRegLists();
}

void VkSIPEndpoint::ReleaseSipObjects() {
  // Has to run while the member is still set: ClearSipObjects reaches the bindings through
  // GetRegistrar and would skip them once that returns null.
  ClearSipObjects(true);
  Tools::SRef<VkSIPRegistrar> released;  // the endpoint's reference, taken out of the member
  {
    std::lock_guard<std::mutex> guard(registrarMutex);
    // Moves the pointer without changing its count. From here on GetRegistrar returns null, while
    // callers that fetched the registrar earlier keep it alive through their own references.
    released.ResetAdopt(std::exchange(registrar, nullptr), VK_HERE);
  }
  // Dropped outside the mutex, because std::mutex is not re-entrant: a destructor calling
  // GetRegistrar or HasRegistrar would otherwise block on its own thread.
  released.Reset(VK_HERE);
  ReleaseLinkRegistries();
}

bool VkSIPEndpoint::FwrdReqToBinding(VkSIPMessage* message, int method) {
  auto r = Tools::SRef<VkSIPRegistrar>::Adopt(GetRegistrar(), VK_HERE);
  if (!r) {
    EPR_TRACE(Tools::TraceError, "VkSIPEndpoint::FwrdReqToBinding", "() Invalid pointer to registrar object!");
    return false;
  }
  return r->FwrdReqToBinding(message, method);
}

// ---- bindings and devices -------------------------------------------------------------------------------

void VkSIPEndpoint::LinkBindingToDevice(VkSIPBinding* binding, VkTCL::SDevice* device) {
  static constexpr const char* kName = "VkSIPEndpoint::LinkBindingToDevice";
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return;
  }
  if (!binding) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid VkSIPBinding pointer!");
    return;
  }
  Tools::SWaitAndSignal guard(bindingContextLock);
  // A context that still names a binding gives its reference back first.
  if (auto* old = static_cast<VkSIPBinding*>(device->GetContext())) {
    // The context already owns a reference to this binding. Going on would release and count it
    // again, and the release could delete it in between.
    if (old == binding) return;
    VK_DECREF(old);
  }
  device->SetContext(binding);
  VK_INCREF(binding);  // the context's, given back by ReleaseBindingFromDevice or the next link
}

void VkSIPEndpoint::ReleaseBindingFromDevice(VkTCL::SDevice* device) {
  static constexpr const char* kName = "VkSIPEndpoint::ReleaseBindingFromDevice";
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return;
  }
  VkSIPBinding* binding;
  {
    Tools::SWaitAndSignal guard(bindingContextLock);
    // Reading and clearing the context form one locked step, so of two concurrent calls one gets
    // the binding and the other finds null. The reference is thus given back once. The cast is
    // unchecked, so these contexts must hold nothing but a VkSIPBinding.
    binding = static_cast<VkSIPBinding*>(device->GetContext());
    device->SetContext(nullptr);
  }
  if (!binding) {
    EP_TRACE(Tools::TraceWarning, kName, "() Ups, no valid binding in device context!");
    return;
  }
  // Outside the lock: the last reference deletes the binding, which releases its device.
  VK_DECREF(binding);
}

// Returns the binding with a reference for the caller, added under the lock so that a concurrent
// release cannot delete it first. A device without a binding gives nullptr.
VkSIPBinding* VkSIPEndpoint::GetBindingByDevice(VkTCL::SDevice* device) {
  static constexpr const char* kName = "VkSIPEndpoint::GetBindingByDevice";
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return nullptr;
  }
  Tools::SWaitAndSignal guard(bindingContextLock);
  auto* binding = static_cast<VkSIPBinding*>(device->GetContext());
  if (!binding) {
    EP_TRACE(Tools::TraceInfo, kName, "() Failed to retrieve binding from device context!");
    return nullptr;
  }
  VK_INCREF(binding);
  return binding;
}

// The result is the registrar's own. A switched-off registrar and a missing registrar object both
// give false before the address is looked at.
bool VkSIPEndpoint::EraseBinding(const std::wstring& aor, const Tools::SIpAddress& address) {
  static constexpr const char* kName = "VkSIPEndpoint::EraseBinding";
  if (!registrarFlag) {
    EP_TRACE(Tools::TraceError, kName, "() No SIP registrar available!");
    return false;
  }
  auto r = Tools::SRef<VkSIPRegistrar>::Adopt(GetRegistrar(), VK_HERE);
  if (!r) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to SIP registrar object!");
    return false;
  }
  const bool erased = r->EraseBinding(aor, address);
  r.Reset(VK_HERE);
  if (!erased) EP_TRACE(Tools::TraceError, kName, "() Could not erase binding in SIP registrar!");
  return erased;
}

// Returns 0 when the logoff was accepted and 1 when it failed. A device with a link device behind
// it is handled through that link and returns there, so its path reaches neither the server
// subscriptions nor the registrar.
int VkSIPEndpoint::OnForcedUserLogoff(VkTCL::SDevice* device, int, int, int) {
  static constexpr const char* kName = "VkSIPEndpoint::OnForcedLogoff";
  EP_TRACE(Tools::TraceInfo, kName, "(" << static_cast<const void*>(device) << ")");
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Device pointer is invalid!");
    return 1;
  }
  // A trunk's gatekeeper device stands for a link registered at its peer: forced off, the link
  // withdraws its registration there (the trunk logs off once the peer answered).
  Tools::SRef<VkTCL::SDevice> behind;
  // GetLinkDevice hands over a reference, which behind adopts. Devices of another class leave
  // behind empty and take the client path.
  if (auto* control = dynamic_cast<VkTCL::STclDevice*>(device)) behind.ResetAdopt(control->GetLinkDevice(), VK_HERE);
  if (behind) {
    // The cast adds no reference, so link is valid just as long as behind holds the device. A
    // device that is not a VkSIPLink counts as a failure.
    auto* link = dynamic_cast<VkSIPLink*>(behind.Get());
    const int result = link ? link->UnregisterLink() : 1;
    behind.Reset(VK_HERE);
    EP_TRACE(result == 0 ? Tools::TraceInfo : Tools::TraceError, kName,
             "() Unregister SIP link of device '" << static_cast<const void*>(device) << "': " << (result == 0 ? "done" : "failed"));
    return result == 0 ? 0 : 1;
  }
  // Runs before the registrar checks, so the server subscriptions of the device end even when the
  // method then returns 1.
  TermAllSrvSubscrByDev(device);
  if (!registrarFlag) {
    EP_TRACE(Tools::TraceError, kName, "() No SIP registrar available!");
    return 1;
  }
  auto r = Tools::SRef<VkSIPRegistrar>::Adopt(GetRegistrar(), VK_HERE);
  if (!r) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to SIP registrar object!");
    return 1;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Unregister SIP client with device '" << static_cast<const void*>(device) << "'.");
  const bool accepted = r->OnForcedUsrLogoff(device);
  r.Reset(VK_HERE);
  if (accepted) return 0;
  EP_TRACE(Tools::TraceError, kName, "() Error at OnForcedUserLogoff in SIP registrar!");
  return 1;
}

}  // namespace VkSIP
