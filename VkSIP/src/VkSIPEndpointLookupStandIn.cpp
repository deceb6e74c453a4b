// Device lookups for received INVITEs and the binding of a registered device, as far as this build has
// the registries they search: without a registrar and without SIP link devices only the gateways
// logged in at the gatekeeper are found.
#include "Gatekeeper/GatekeeperImpl.h"
#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Device.h"
#include "velklib/Trace.h"

namespace VkSIP {

// The macro passes this to the trace, so it works only inside non-static member functions.
#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

// Yields null for every request and reads neither argument; serviceType only decides whether the
// trace is information or, for service type 1, an error.
VkTCL::SDevice* VkSIPEndpoint::GetDevice(const sipstack::Uri&, const Tools::SIpAddress&) {
  if (serviceType != 1) {
    EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetDevice", "() No server service: Get SIP device method not implemented!");
    return nullptr;
  }
  EP_TRACE(Tools::TraceError, "VkSIPEndpoint::GetDevice", "() Invalid pointer to SIP registrar object!");
  return nullptr;
}

// Only service type 1 reaches the gatekeeper. Null covers a wrong service type, no gatekeeper and
// no matching login alike, and only the first two are traced here.
VkTCL::SDevice* VkSIPEndpoint::GetDevByTAndIp(int deviceType, const Tools::SIpAddress& address) {
  static constexpr const char* kName = "VkSIPEndpoint::GetDevByTAndIp";
  if (serviceType != 1) {
    EP_TRACE(Tools::TraceInfo, kName, "() No server service: GetDeviceByTypeAndIpAddress method not implemented!");
    return nullptr;
  }
  VkGk::SGatekeeperImpl* gatekeeper = VkGk::GetGatekeeper();
  if (!gatekeeper) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to global gatekeeper object!");
    return nullptr;
  }
  // The gatekeeper fills this through the out parameter, and the value counts only when the call
  // returns true.
  VkTCL::SDevice* device = nullptr;
  if (!gatekeeper->IsDevWithIPLoggedIn(deviceType, address, &device)) return nullptr;
  return device;
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceByToUri(const sipstack::Uri&) {
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetDeviceByToUri", "() this search is only applied for LinkManager -> return NULL");
  return nullptr;
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceByRequestUri(const sipstack::Uri&) {
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetDeviceByRequestUri",
           "() this search is only applied for LinkManager -> return NULL");
  return nullptr;
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceByMsgSrcIP(const sipstack::SipMessage&) {
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetDeviceByMsgSrcIP",
           "() this search is only applied for LinkManager -> return NULL");
  return nullptr;
}

VkTCL::SDevice* VkSIPEndpoint::GetPublicDevice() {
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetPublicDevice", "() no public device in list");
  return nullptr;
}

// Returns the binding with one reference added for the caller, who must release it;
// SignalInfoMessage does so by adopting the pointer. Null means no device or no binding in its
// context, and then there is nothing to release.
VkSIPBinding* VkSIPEndpoint::GetBindingByDevice(VkTCL::SDevice* device) {
  if (!device) {
    EP_TRACE(Tools::TraceError, "VkSIPEndpoint::GetBindingByDevice", "() Invalid device pointer!");
    return nullptr;
  }
  // Held over both the read of the context and the increment. If it were released in between,
  // another thread clearing the context under this lock could drop the last reference first.
  std::lock_guard<std::mutex> guard(bindingContextLock);
  // The cast is not checked at run time, so the context of a device passed in here must be a
  // VkSIPBinding or null.
  auto* binding = static_cast<VkSIPBinding*>(device->GetContext());
  if (!binding) {
    EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetBindingByDevice", "() Failed to retrieve binding from device context!");
    return nullptr;
  }
  VK_INCREF(binding);
  return binding;
}

}  // namespace VkSIP
