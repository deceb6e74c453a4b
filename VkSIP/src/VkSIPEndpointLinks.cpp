// SIP link devices: their creation for the control side and the three registries the device lookups
// search (recognised URIs, links without registration, public links).
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

int VkSIPEndpoint::CreateLinkDevice(SLinkDeviceParam param) {
  static constexpr const char* kName = "VkSIPEndpoint::CreateLinkDevice";
  if (!param.device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device slot!");
    return 1;
  }
  if (*param.device) {
    EP_TRACE(Tools::TraceError, kName, "() Device already exists!");
    return 1;
  }
  const Tools::SIpAddress local(param.localAddress, static_cast<unsigned short>(listenerPort));
  EP_TRACE(Tools::TraceInfo, kName, "() Local IP address: " << local.AsString());
  auto* link = new (std::nothrow)
      VkSIPLink(this, local, param.deviceType, param.remoteAddress, param.name, param.config);
  if (!link) return 1;
  *param.device = link;
  VK_INCREF(link);  // the caller's, handed out through param.device
  return 0;
}

int VkSIPEndpoint::DeregisterLinkDevice(std::wstring) {
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::DeregisterLinkDevice", "()");
  return 0;
}

bool VkSIPEndpoint::AddRecogUri(const RecogUriEntry& entry, VkSIPLink* link) {
  RecogUriEntry copy{entry.UserFrom, entry.UserTo, entry.Host, link};
  {
    Tools::SWaitAndSignal guard(recogUriListLock);
    recogUriList.insert(copy);
    // The entry keeps its link: a lookup can never hand out a link that is gone.
    if (link) VK_INCREF(link);
  }
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::AddRecogUri", "() " << static_cast<const void*>(link));
  return true;
}

void VkSIPEndpoint::RemoveRecogUris(VkSIPLink* link) {
  std::vector<VkSIPLink*> released;
  {
    Tools::SWaitAndSignal guard(recogUriListLock);
    for (auto it = recogUriList.begin(); it != recogUriList.end();) {
      if (it->Link == link) {
        released.push_back(it->Link);
        it = recogUriList.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (VkSIPLink* l : released)  // the entries' references
    if (l) VK_DECREF(l);
  if (!released.empty())
    EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::RemoveRecogUris",
             "() " << static_cast<const void*>(link) << " removed " << released.size() << " entries");
}

bool VkSIPEndpoint::AddSIPLinkNoRegDev(const std::wstring& key, VkSIPLink* link) {
  bool added;
  {
    Tools::SWaitAndSignal guard(sipLinkNoRegListLock);
    added = sipLinkNoRegList.emplace(key, link).second;
    if (added && link) VK_INCREF(link);
  }
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::AddSIPLinkNoRegDev",
           "() Add SIPLinkNoReg with key=" << Tools::ToNarrowString(key) << " device=0x" << static_cast<const void*>(link)
                                           << " result=" << (added ? 1 : 0));
  return added;
}

bool VkSIPEndpoint::RmvSIPLinkNoRegDev(const std::wstring& key) {
  static constexpr const char* kName = "VkSIPEndpoint::RmvSIPLinkNoRegDev";
  VkSIPLink* link = nullptr;
  {
    Tools::SWaitAndSignal guard(sipLinkNoRegListLock);
    auto it = sipLinkNoRegList.find(key);
    if (it != sipLinkNoRegList.end()) {
      link = it->second;
      sipLinkNoRegList.erase(it);
    } else {
      EP_TRACE(Tools::TraceWarning, kName, "() Failed to remove SIPLinkNoReg with key=" << Tools::ToNarrowString(key));
      return false;
    }
  }
  EP_TRACE(Tools::TraceInfo, kName,
           "() Removed SIPLinkNoReg with key=" << Tools::ToNarrowString(key) << " device=0x"
                                               << static_cast<const void*>(link));
  if (link) VK_DECREF(link);  // the list's reference, taken out of it above
  return true;
}

void VkSIPEndpoint::AddPublicDevice(VkSIPLink* link) {
  {
    Tools::SWaitAndSignal guard(publicDeviceListLock);
    // One reference per entry: a link added twice is listed once and holds one.
    if (link && publicDeviceList.insert(link).second) VK_INCREF(link);
  }
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::AddPublicDevice", "() " << static_cast<const void*>(link));
}

void VkSIPEndpoint::RemovePublicDevice(VkTCL::SDevice* device) {
  bool found;
  {
    Tools::SWaitAndSignal guard(publicDeviceListLock);
    found = publicDeviceList.erase(device) > 0;
  }
  if (!found) {
    EP_TRACE(Tools::TraceWarning, "VkSIPEndpoint::RemovePublicDevice",
             "() device not found in list " << static_cast<const void*>(device));
    return;
  }
  VK_DECREF(device);  // the list's reference
}

void VkSIPEndpoint::ReleaseLinkRegistries() {
  std::vector<VkTCL::SDevice*> released;
  {
    Tools::SWaitAndSignal guard(recogUriListLock);
    for (const RecogUriEntry& e : recogUriList)
      if (e.Link) released.push_back(e.Link);
    recogUriList.clear();
  }
  {
    Tools::SWaitAndSignal guard(sipLinkNoRegListLock);
    for (auto& entry : sipLinkNoRegList)
      if (entry.second) released.push_back(entry.second);
    sipLinkNoRegList.clear();
  }
  {
    Tools::SWaitAndSignal guard(publicDeviceListLock);
    released.insert(released.end(), publicDeviceList.begin(), publicDeviceList.end());
    publicDeviceList.clear();
    lastPublicDevice = nullptr;
  }
  for (VkTCL::SDevice* d : released) VK_DECREF(d);  // the lists' references, taken out of the cleared lists
}

}  // namespace VkSIP
