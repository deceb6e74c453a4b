// The endpoint's side of the registrar: its lifecycle, REGISTER routing, the tie between a binding and
// its gatekeeper device, and the forced logoff of a device.
#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)
#define EPR_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

void VkSIPEndpoint::CreateRegistrar() {
  std::lock_guard<std::mutex> guard(registrarMutex);
  if (registrar) return;
  registrar = new (std::nothrow) VkSIPRegistrar(this);
  if (registrar) VK_INCREF(registrar);
}

VkSIPRegistrar* VkSIPEndpoint::GetRegistrar() {
  std::lock_guard<std::mutex> guard(registrarMutex);
  if (registrar) VK_INCREF(registrar);
  return registrar;
}

bool VkSIPEndpoint::HasRegistrar() const {
  std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(registrarMutex));
  return registrar != nullptr;
}

VkTCL::SGatekeeper* VkSIPEndpoint::GetGatekeeper() const {
  if (gatekeeperOverride) return gatekeeperOverride;
  return VkTCL::ProcessGatekeeper();
}

void VkSIPEndpoint::ClearSipObjects(bool cleanUp) {
  ClearSrvSubscrList();
  if (VkSIPRegistrar* r = GetRegistrar()) {
    r->ClearBindingsList();
    VK_DECREF(r);
  }
  if (!cleanUp) return;
  ClearActSubscrList();
  ClearActRegLists();
}

void VkSIPEndpoint::ReleaseSipObjects() {
  ClearSipObjects(true);
  VkSIPRegistrar* released;
  {
    std::lock_guard<std::mutex> guard(registrarMutex);
    released = registrar;
    registrar = nullptr;
  }
  if (released) VK_DECREF(released);
  ReleaseLinkRegistries();
}

bool VkSIPEndpoint::FwrdReqToBinding(VkSIPMessage* message, int method) {
  VkSIPRegistrar* r = GetRegistrar();
  if (!r) {
    EPR_TRACE(Tools::TraceError, "VkSIPEndpoint::FwrdReqToBinding", "() Invalid pointer to registrar object!");
    return false;
  }
  const bool handled = r->FwrdReqToBinding(message, method);
  VK_DECREF(r);
  return handled;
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
    if (old == binding) return;
    VK_DECREF(old);
  }
  device->SetContext(binding);
  VK_INCREF(binding);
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

bool VkSIPEndpoint::EraseBinding(const std::wstring& aor, const Tools::SIpAddress& address) {
  static constexpr const char* kName = "VkSIPEndpoint::EraseBinding";
  if (!registrarFlag) {
    EP_TRACE(Tools::TraceError, kName, "() No SIP registrar available!");
    return false;
  }
  VkSIPRegistrar* r = GetRegistrar();
  if (!r) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to SIP registrar object!");
    return false;
  }
  const bool erased = r->EraseBinding(aor, address);
  VK_DECREF(r);
  if (!erased) EP_TRACE(Tools::TraceError, kName, "() Could not erase binding in SIP registrar!");
  return erased;
}

int VkSIPEndpoint::OnForcedUserLogoff(VkTCL::SDevice* device, int, int, int) {
  static constexpr const char* kName = "VkSIPEndpoint::OnForcedLogoff";
  EP_TRACE(Tools::TraceInfo, kName, "(" << static_cast<const void*>(device) << ")");
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Device pointer is invalid!");
    return 1;
  }
  // A trunk's gatekeeper device stands for a link registered at its peer: forced off, the link
  // withdraws its registration there (the trunk logs off once the peer answered).
  VkTCL::SDevice* behind = nullptr;
  if (auto* control = dynamic_cast<VkTCL::STclDevice*>(device)) behind = control->GetLinkDevice();
  if (behind) {
    auto* link = dynamic_cast<VkSIPLink*>(behind);
    const int result = link ? link->UnregisterLink() : 1;
    VK_DECREF(behind);
    EP_TRACE(result == 0 ? Tools::TraceInfo : Tools::TraceError, kName,
             "() Unregister SIP link of device '" << static_cast<const void*>(device) << "': " << (result == 0 ? "done" : "failed"));
    return result == 0 ? 0 : 1;
  }
  TermAllSrvSubscrByDev(device);
  if (!registrarFlag) {
    EP_TRACE(Tools::TraceError, kName, "() No SIP registrar available!");
    return 1;
  }
  VkSIPRegistrar* r = GetRegistrar();
  if (!r) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to SIP registrar object!");
    return 1;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Unregister SIP client with device '" << static_cast<const void*>(device) << "'.");
  const bool accepted = r->OnForcedUsrLogoff(device);
  VK_DECREF(r);
  if (accepted) return 0;
  EP_TRACE(Tools::TraceError, kName, "() Error at OnForcedUserLogoff in SIP registrar!");
  return 1;
}

}  // namespace VkSIP
