// A SIP link device (a trunk to another server or provider, the line manager), as the calls see it: a
// control-layer device that knows the server's own address and SIP port for the link.
#pragma once

#include <string>

#include "VkTCL/BaseDevice.h"
#include "velklib/Address.h"

namespace VkTCL {
class SEntityConfig;
}

namespace VkSIP {

class VkSIPEndpoint;

class VkSIPLink : public VkTCL::SBaseDevice {
public:
  VkSIPLink(VkSIPEndpoint* endpoint, const Tools::SIpAddress& localAddress, int deviceType,
            const Tools::SIpAddress& address, const std::wstring& name, VkTCL::SEntityConfig* config)
      : VkTCL::SBaseDevice(deviceType, address, name), endpoint(endpoint), localAddress(localAddress),
        entityConfig(config) {}

  // The server's own IP address and SIP port for this link (Contact and Via of its calls).
  virtual const Tools::SIpAddress& GetLocalAddress() const { return localAddress; }

protected:
  VkSIPEndpoint* endpoint;
  Tools::SIpAddress localAddress;
  VkTCL::SEntityConfig* entityConfig;
};

}  // namespace VkSIP
