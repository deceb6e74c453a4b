// Which device a new request is charged to: a registered phone, a SIP gateway, or one of the server's
// SIP links, each found its own way, and the order in which a new INVITE tries them.
#include <utility>

#include "VkSIP/VkSIPActReg.h"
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

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

namespace {
constexpr int kServer = 1;
constexpr int kLinkManager = 3;
std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }
}  // namespace

// The server takes calls from its trunks' links as the link manager does: from the peer a link
// registered at, from the peer of a link without registration.
bool VkSIPEndpoint::SearchesLinks() const { return serviceType == kLinkManager || serviceType == kServer; }

VkSIPBinding* VkSIPEndpoint::FindUserBinding(const sipstack::Uri& uri, const Tools::SIpAddress& address,
                                             const sipstack::SipMessage& message) {
  static constexpr const char* kName = "VkSIPEndpoint::GetDevice";
  if (serviceType != kServer) {
    EP_TRACE(Tools::TraceInfo, kName, "() No server service: Get SIP device method not implemented!");
    return nullptr;
  }
  const std::wstring userId = ConvEscToWideStr(uri.user());
  if (userId.empty()) {
    EP_TRACE(Tools::TraceInfo, kName,
             "() Cannot resolve SIP client (" << address.AsString() << ") with empty user ID at gatekeeper!");
    return nullptr;
  }
  auto r = Tools::SRef<VkSIPRegistrar>::Adopt(GetRegistrar(), VK_HERE);
  if (!r) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to SIP registrar object!");
    return nullptr;
  }
  // Headers name whom a request claims to come from; only a packet from the host that registered a
  // binding may be charged to it.
  const uint32_t packetSource = message.getSource().getAddress();
  auto fromItsHost = [&](VkSIPBinding* b) { return b->GetSourceIp() == packetSource; };

  auto binding = Tools::SRef<VkSIPBinding>::Adopt(r->GetBindngByUserId(userId, address), VK_HERE);
  if (binding && !fromItsHost(binding.Get())) {
    EP_TRACE(Tools::TraceInfo, kName,
             "() Binding of '" << N(userId) << "' registered from another host than the packet's -> not taken");
    binding.Reset(VK_HERE);
  }
  if (!binding) {
    const std::wstring aor = ConvEscToWideStr(uri.getAor());
    EP_TRACE(Tools::TraceInfo, kName, "() Binding not found via UserId/IP:Port, trying via AOR: " << N(aor));
    VkSIPBindingList list;
    r->GetAllBindingsByAOR(aor, list);
    if (list.size() == 1) {
      binding.ResetAdopt(std::exchange(list.front().second, nullptr), VK_HERE);
    } else {
      EP_TRACE(Tools::TraceInfo, kName,
               "() Found " << list.size() << " bindings for AOR " << N(aor) << " search correct one via IP "
                           << address.AsString());
      for (auto& entry : list) {
        const Tools::SIpAddress via = entry.second->GetViaAddress();
        if (via == address && via.GetRawAddress() == address.GetRawAddress()) {
          binding.ResetAdopt(std::exchange(entry.second, nullptr), VK_HERE);
          break;
        }
      }
    }
    ReleaseBindingList(list);
    if (binding && !fromItsHost(binding.Get())) {
      EP_TRACE(Tools::TraceInfo, kName,
               "() Binding of AOR " << N(aor) << " registered from another host than the packet's -> not taken");
      binding.Reset(VK_HERE);
    }
  }
  r.Reset(VK_HERE);
  if (!binding) EP_TRACE(Tools::TraceInfo, kName, "() No Binding found!");
  return binding.Detach();  // the caller owes the DecRef
}

VkTCL::SDevice* VkSIPEndpoint::GetDevice(const sipstack::Uri& uri, const Tools::SIpAddress& address,
                                         const sipstack::SipMessage& message) {
  static constexpr const char* kName = "VkSIPEndpoint::GetDevice";
  auto binding = Tools::SRef<VkSIPBinding>::Adopt(FindUserBinding(uri, address, message), VK_HERE);
  if (!binding) return nullptr;
  const std::wstring userId = ConvEscToWideStr(uri.user());
  VkTCL::SDevice* device = binding->GetDeviceRef();
  binding.Reset(VK_HERE);
  if (!device) {
    EP_TRACE(Tools::TraceInfo, kName, "() Cannot get SIP device!");
    return nullptr;
  }
  EP_TRACE(Tools::TraceInfo, kName,
           "() Calling SIP client (" << address.AsString() << ") with user ID '" << N(userId)
                                     << "' accepted by gatekeeper.");
  return device;
}

VkTCL::SDevice* VkSIPEndpoint::GetDevByTAndIp(int deviceType, const Tools::SIpAddress& address) {
  static constexpr const char* kName = "VkSIPEndpoint::GetDevByTAndIp";
  if (serviceType != kServer) {
    EP_TRACE(Tools::TraceInfo, kName, "() No server service: GetDeviceByTypeAndIpAddress method not implemented!");
    return nullptr;
  }
  VkTCL::SGatekeeper* gatekeeper = GetGatekeeper();
  if (!gatekeeper) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to global gatekeeper object!");
    return nullptr;
  }
  VkTCL::SDevice* device = nullptr;
  const std::string typeName = N(VkTCL::DeviceTypeName(deviceType));
  if (gatekeeper->IsDevWithIPLoggedIn(deviceType, address, &device) && device) {
    EP_TRACE(Tools::TraceInfo, kName,
             "() Found device for (" << address.AsString() << ") of type " << typeName << " device=0x"
                                     << static_cast<const void*>(device));
    return device;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Didn't find device for (" << address.AsString() << ") of type " << typeName);
  return nullptr;
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceByToUri(const sipstack::Uri& uri) {
  if (!SearchesLinks()) {
    EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetDeviceByToUri",
             "() this search is only applied for LinkManager -> return NULL");
    return nullptr;
  }
  if (VkTCL::SDevice* device = GetDeviceViaActReg(uri)) return device;
  return GetDeviceByRecogUri(uri);
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceByRequestUri(const sipstack::Uri& uri) {
  if (!SearchesLinks()) {
    EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetDeviceByRequestUri",
             "() this search is only applied for LinkManager -> return NULL");
    return nullptr;
  }
  return GetDeviceViaActReg(uri);
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceViaActReg(const sipstack::Uri& uri) {
  static constexpr const char* kName = "VkSIPEndpoint::GetDeviceViaActReg";
  const std::string key = uri.getAor();
  auto registration = Tools::SRef<VkSIPActReg>::Adopt(GetActRegByAor(key), VK_HERE);
  if (!registration) {
    EP_TRACE(Tools::TraceInfo, kName, "() Cannot find active registration!");
    return nullptr;
  }
  VkSIPLink* link = registration->GetLinkDevice();
  registration.Reset(VK_HERE);
  if (!link) {
    EP_TRACE(Tools::TraceInfo, kName, "() no active registration found!");
    return nullptr;
  }
  EP_TRACE(Tools::TraceInfo, kName,
           "() Found matching device for SIP link (" << link->GetIPAddress().AsString() << ") with AOR '" << key
                                                     << "' at gatekeeper.");
  return link;
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceByRecogUri(const sipstack::Uri& uri) {
  static constexpr const char* kName = "VkSIPEndpoint::GetDeviceByRecogUri";
  const std::wstring host = Tools::ToWideString(uri.host());
  const std::wstring user = Tools::ToWideString(uri.user());
  Tools::SWaitAndSignal guard(recogUriListLock);
  if (Tools::TraceTest(Tools::TraceInfo3, VkSIPTraceModule()))
    for (const RecogUriEntry& e : recogUriList)
      EP_TRACE(Tools::TraceInfo3, kName,
               "() " << N(e.UserFrom) << " - " << N(e.UserTo) << " @ " << N(e.Host) << " -> "
                     << static_cast<const void*>(e.Link));
  EP_TRACE(Tools::TraceInfo3, kName, "() this was the list of all; userPart=>" << N(user) << "<");
  RecogUriEntry probe;
  probe.Host = host;
  for (auto it = recogUriList.lower_bound(probe); it != recogUriList.end() && it->Host == host; ++it) {
    if (it->UserFrom <= user && user <= it->UserTo) {
      EP_TRACE(Tools::TraceInfo, kName, "() dev=" << static_cast<const void*>(it->Link));
      if (!it->Link) return nullptr;
      VK_INCREF(it->Link);
      return it->Link;
    }
  }
  return nullptr;
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceByMsgSrcIP(const sipstack::SipMessage& message) {
  if (!SearchesLinks()) {
    EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetDeviceByMsgSrcIP",
             "() this search is only applied for LinkManager -> return NULL");
    return nullptr;
  }
  const sipstack::Tuple& source = message.getSource();
  const std::wstring key = Tools::ToWideString(source.presentationFormat()) + L":" + std::to_wstring(source.getPort());
  return GetSIPLinkNoRegDev(key);
}

VkTCL::SDevice* VkSIPEndpoint::GetSIPLinkNoRegDev(const std::wstring& key) {
  static constexpr const char* kName = "VkSIPEndpoint::GetSIPLinkNoRegDev";
  Tools::SWaitAndSignal guard(sipLinkNoRegListLock);
  auto exact = sipLinkNoRegList.find(key);
  if (exact != sipLinkNoRegList.end() && exact->second) {
    VK_INCREF(exact->second);
    EP_TRACE(Tools::TraceInfo, kName,
             "() Found SIPLinkNoReg with key=" << N(key) << " device=0x" << static_cast<const void*>(exact->second));
    return exact->second;
  }
  const std::wstring address = key.substr(0, key.find(L':'));
  for (auto& [entryKey, link] : sipLinkNoRegList) {
    if (entryKey.substr(0, entryKey.find(L':')) != address || !link) continue;
    VK_INCREF(link);
    EP_TRACE(Tools::TraceInfo, kName,
             "() Found SIPLinkNoReg (key=" << N(key) << ") with address=" << N(address) << " device=0x"
                                           << static_cast<const void*>(link) << " via address only");
    return link;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Failed to get SIPLinkNoReg with key=" << N(key));
  return nullptr;
}

VkTCL::SDevice* VkSIPEndpoint::GetPublicDevice() {
  static constexpr const char* kName = "VkSIPEndpoint::GetPublicDevice";
  Tools::SWaitAndSignal guard(publicDeviceListLock);
  auto it = publicDeviceList.end();
  if (lastPublicDevice) {
    it = publicDeviceList.find(lastPublicDevice);
    if (it != publicDeviceList.end()) {
      ++it;
      if (it == publicDeviceList.end()) it = publicDeviceList.begin();
    }
  }
  if (it == publicDeviceList.end()) {
    EP_TRACE(Tools::TraceInfo, kName, "() last device not found -> we take the first in the list");
    it = publicDeviceList.begin();
  }
  if (it == publicDeviceList.end()) {
    EP_TRACE(Tools::TraceInfo, kName, "() no public device in list");
    return nullptr;
  }
  if (!*it) {
    EP_TRACE(Tools::TraceError, kName, "() invalid pointer to last public device");
    return nullptr;
  }
  lastPublicDevice = *it;
  VK_INCREF(lastPublicDevice);
  return lastPublicDevice;
}

VkTCL::SDevice* VkSIPEndpoint::GetDeviceForInvite(const sipstack::SipMessage& invite, const sipstack::Uri& identifying,
                                                  const Tools::SIpAddress& address) {
  if (VkTCL::SDevice* d = GetDevice(identifying, address, invite)) return d;
  if (VkTCL::SDevice* d = GetDevByTAndIp(VkTCL::DeviceTypes::SIPGateway, address)) return d;
  try {
    if (invite.exists(sipstack::h_To))
      if (VkTCL::SDevice* d = GetDeviceByToUri(invite.header(sipstack::h_To).uri())) return d;
    if (invite.isRequest())
      if (VkTCL::SDevice* d = GetDeviceByRequestUri(invite.header(sipstack::h_RequestLine).uri())) return d;
  } catch (const sipstack::BaseException& e) {
    EP_TRACE(Tools::TraceError, "VkSIPEndpoint::GetDeviceForInvite", "() Unreadable To: " << e.what());
  }
  if (VkTCL::SDevice* d = GetDeviceByMsgSrcIP(invite)) return d;
  return GetPublicDevice();
}

}  // namespace VkSIP
