// The SIP link device: registration into the endpoint's registries or at the peer's registrar, and
// CTI and instant messages as SIP MESSAGE.
#include "VkSIP/VkSIPLink.h"

#include <typeinfo>

#include "VkSIP/VkSIPActReg.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/InfoMessage.h"
#include "velklib/HostName.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define L_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

namespace {

std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }

std::wstring Trim(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = text.find_last_not_of(L" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

VkSIPLink::VkSIPLink(VkSIPEndpoint* endpoint, const Tools::SIpAddress& localAddress, int deviceType,
                     const Tools::SIpAddress& address, const std::wstring& name, VkTCL::SEntityConfig* config)
    : VkTCL::SBaseDevice(deviceType, address, name), endpoint(endpoint), localAddress(localAddress),
      entityConfig(config) {
  if (entityConfig) VK_INCREF(entityConfig);
  if (deviceType == VkTCL::DeviceTypes::SIPLink || deviceType == VkTCL::DeviceTypes::SIPLineMgr) {
    registration = new (std::nothrow) VkSIPActReg(endpoint, this, localAddress);
    if (registration) VK_INCREF(registration);
  }
  L_TRACE(Tools::TraceInfo3, "VkSIPLink::VkSIPLink",
          "(" << localAddress.AsString() << ", " << N(GetTypeName()) << ", " << address.AsString() << ", " << N(name)
              << ") transport: local addr: " << localAddress.AsString());
}

VkSIPLink::~VkSIPLink() {
  L_TRACE(Tools::TraceInfo3, "VkSIPLink::~VkSIPLink", "()");
  if (VkSIPActReg* r = registration) {
    registration = nullptr;
    VK_DECREF(r);
  }
  if (entityConfig) VK_DECREF(entityConfig);
}

int VkSIPLink::GetEntity(int& entityType, int& entityId) {
  const int trunk = entityConfig ? entityConfig->GetTrunkId() : 0;
  if (trunk == 0) return 1;
  entityType = VkTCL::EntityTypes::Trunk;
  entityId = trunk;
  return 0;
}

template <class Fn>
int VkSIPLink::ToControlSide(int otherwise, Fn&& fn) const {
  auto control = Tools::SRef<VkTCL::STclDevice>::Adopt(const_cast<VkSIPLink*>(this)->GetTclDeviceRef(), VK_HERE);
  if (!control) return otherwise;
  return fn(control.Get());
}

int VkSIPLink::ConvertNumber(VkTCL::SAddressParams& out, const VkTCL::SAddressParams& in, int direction,
                             const std::wstring& prefix, unsigned long traceId) {
  return ToControlSide(1, [&](VkTCL::STclDevice* d) { return d->ConvertNumber(out, in, direction, prefix, traceId); });
}

int VkSIPLink::IncrChannelCount(int& newCount, bool inbound, unsigned long traceId) {
  return ToControlSide(3, [&](VkTCL::STclDevice* d) { return d->IncrChannelCount(newCount, inbound, traceId); });
}

int VkSIPLink::DecrChannelCount(int& newCount, bool inbound, unsigned long traceId) {
  return ToControlSide(1, [&](VkTCL::STclDevice* d) { return d->DecrChannelCount(newCount, inbound, traceId); });
}

int VkSIPLink::GetChannelCount(bool inbound) const {
  return ToControlSide(0, [&](VkTCL::STclDevice* d) { return d->GetChannelCount(inbound); });
}

bool VkSIPLink::ReadSettings(VkTCL::SSIPSettings& settings) const {
  if (!entityConfig) return false;
  entityConfig->GetSIPSettings(settings);
  return true;
}

std::wstring VkSIPLink::PeerKey(const VkTCL::SSIPSettings& settings) {
  std::wstring host = settings.proxyHost;
  Tools::SInAddr resolved(0, 0, 0, 0);
  const std::string narrow = Tools::ToNarrowString(Trim(host));
  if (!narrow.empty() && Tools::ResolveHostName(narrow, resolved) && resolved.IsSet() && !resolved.IsLocalHost())
    host = Tools::ToWideString(resolved.AsString());
  return Trim(host) + L":" + std::to_wstring(settings.proxyPort);
}

int VkSIPLink::SetTclDevice(VkTCL::STclDevice* device) {
  L_TRACE(Tools::TraceInfo3, "VkSIPLink::SetTclDevice", "()");
  if (!device && registration) {
    VkSIPActReg* r = registration;
    registration = nullptr;
    VK_DECREF(r);
  }
  return VkTCL::SBaseDevice::SetTclDevice(device);
}

int VkSIPLink::RegisterLink() {
  static constexpr const char* kName = "VkSIPLink::RegisterLink";
  L_TRACE(Tools::TraceInfo, kName, "() Trying to register...");
  if (!entityConfig) {
    L_TRACE(Tools::TraceError, kName, "() bad pointer to entity config");
    return 1;
  }
  switch (deviceType) {
    case VkTCL::DeviceTypes::SIPLink: {
      VkTCL::SSIPSettings settings;
      ReadSettings(settings);
      // The entries of an earlier registration leave first: every registration lists the URIs of the
      // settings once.
      endpoint->RemoveRecogUris(this);
      Tools::SWaitAndSignal guard(settings.lock);
      for (const auto& uri : settings.recognisedUris) endpoint->AddRecogUri({uri[0], uri[1], uri[2], this}, this);
      break;
    }
    case VkTCL::DeviceTypes::SIPLinkNoReg: {
      VkTCL::SSIPSettings settings;
      ReadSettings(settings);
      endpoint->RemoveRecogUris(this);
      Tools::SWaitAndSignal guard(settings.lock);
      endpoint->AddSIPLinkNoRegDev(PeerKey(settings), this);
      for (const auto& uri : settings.recognisedUris) endpoint->AddRecogUri({uri[0], uri[1], uri[2], this}, this);
      return OnRegisterLink(0);
    }
    case VkTCL::DeviceTypes::SIPLinkPub:
      endpoint->AddPublicDevice(this);
      return OnRegisterLink(0);
    case VkTCL::DeviceTypes::SIPLineMgr: break;
    default:
      L_TRACE(Tools::TraceError, kName, "() unknown device type=" << N(VkTCL::DeviceTypeName(deviceType)));
      return 1;
  }
  if (!registration) {
    L_TRACE(Tools::TraceError, kName, "() cannot register!");
    return 1;
  }
  VkTCL::SSIPSettings settings;
  ReadSettings(settings);
  Tools::SWaitAndSignal guard(settings.lock);
  auto* event = new (std::nothrow) VkSIPActRegRegisterEvent(
      settings.linkUserId, settings.authUserName, settings.authPassword, settings.sipDomain, settings.proxyHost,
      settings.proxyPort, settings.registrarHost, settings.registrarPort, settings.expiry, settings.useStun,
      settings.registrationText, settings.registrationValue);
  if (!event) return 1;
  registration->QueueEvent(event);
  return 0;
}

int VkSIPLink::UnregisterLink() {
  static constexpr const char* kName = "VkSIPLink::UnregisterLink";
  L_TRACE(Tools::TraceInfo3, kName, "()");
  if (!entityConfig) {
    L_TRACE(Tools::TraceError, kName, "() bad pointer to entity config");
    return 1;
  }
  switch (deviceType) {
    case VkTCL::DeviceTypes::SIPLink:
    case VkTCL::DeviceTypes::SIPLineMgr:
      if (!registration) {
        L_TRACE(Tools::TraceError, kName, "() cannot unregister!");
        return 1;
      }
      // Its recognised URIs leave with the link: an unregistered link takes no calls.
      endpoint->RemoveRecogUris(this);
      registration->Deregister();
      return 0;
    case VkTCL::DeviceTypes::SIPLinkNoReg: {
      VkTCL::SSIPSettings settings;
      ReadSettings(settings);
      endpoint->RmvSIPLinkNoRegDev(PeerKey(settings));
      endpoint->RmvSIPLinkNoRegDev(settings.sipDomain);
      endpoint->RemoveRecogUris(this);
      return OnUnregisterLink(0);
    }
    case VkTCL::DeviceTypes::SIPLinkPub:
      endpoint->RemovePublicDevice(this);
      return OnUnregisterLink(0);
    default:
      L_TRACE(Tools::TraceError, kName, "() unknown device type=" << N(VkTCL::DeviceTypeName(deviceType)));
      return 1;
  }
}

int VkSIPLink::SignalInfoMessage(VkTCL::SBaseInfoMessage* message) {
  static constexpr const char* kName = "VkSIPLink::SignalInfoMessage";
  VK_TRACE(Tools::TraceInfo3, VkSIPTraceModule(), this, 0, kName, "(" << static_cast<const void*>(message) << ")");
  if (!entityConfig) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, kName, "() Invalid pointer to entity config");
    return 1;
  }
  if (!message) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, kName, "() Invalid info message pointer!");
    return 1;
  }
  const std::type_info& type = typeid(*message);
  std::wstring text;
  bool cti;
  if (type == typeid(VkTCL::SCTIInfoMessage)) {
    auto* m = dynamic_cast<VkTCL::SCTIInfoMessage*>(message);
    if (!m) {
      VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, kName, "() Invalid CTI info message pointer!");
      return 1;
    }
    cti = true;
    text = m->GetText();
  } else if (type == typeid(VkTCL::SIMInfoMessage)) {
    auto* m = dynamic_cast<VkTCL::SIMInfoMessage*>(message);
    if (!m) {
      VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, kName, "() Invalid IM info message pointer!");
      return 1;
    }
    cti = false;
    text = m->GetText();
  } else {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, kName, "() Unknown info message type!");
    return 1;
  }
  VK_TRACE(Tools::TraceInfo, VkSIPTraceModule(), this, 0, kName,
           (cti ? "() RECV VkTCL SignalInfoMessage CTI: " : "() RECV VkTCL SignalInfoMessage IM: ") << *message);
  VkTCL::SSIPSettings settings;
  ReadSettings(settings);
  Tools::SWaitAndSignal guard(settings.lock);
  const bool sent = endpoint->SendMessageRequest(
      settings.linkUserId, settings.registrarHost, static_cast<uint32_t>(settings.registrarPort), settings.linkUserId,
      settings.sipDomain, settings.linkUserId, settings.sipDomain, localAddress, message->GetFromAddress(),
      message->GetFromIP().GetAddress(), message->GetToAddress(), message->GetToIP().GetAddress(), text, cti,
      static_cast<uint32_t>(message->GetFromData()), static_cast<uint32_t>(message->GetToData()));
  if (!sent) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, kName,
             (cti ? "() Error at SendMessageRequest (CTI)!" : "() Error at SendMessageRequest (IM)!"));
    return 1;
  }
  return 0;
}

}  // namespace VkSIP
