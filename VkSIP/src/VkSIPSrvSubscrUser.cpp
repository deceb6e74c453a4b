// What a server subscription asks of the server's users: the subscriber and the watched user of a
// SUBSCRIBE, the subscriber device's data, and the status indications at the gatekeeper.
#include <list>
#include <set>

#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPSrvSubscr.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Config.h"
#include "VkTCL/StatusIndReqEntry.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define S_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)

namespace {

std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }

// The lower-case user of the From (`from`) or To header, traced under the caller's name.
bool UserOf(const sipstack::SipMessage& message, bool from, std::wstring& id, const void* object, const char* name) {
  const char* header = from ? "From" : "To";
  const auto& h = from ? sipstack::h_From : sipstack::h_To;
  if (!message.exists(h)) {
    VK_TRACE(Tools::TraceError, VkSIPSubTraceModule(), object, 0, name, "() No " << header << " header found in SIP message!");
    return false;
  }
  const sipstack::Data& raw = message.header(h).uri().user();
  const std::wstring decoded = VkSIPEndpoint::ConvEscToWideStr(raw);
  if (raw.empty() || decoded.empty()) {
    VK_TRACE(Tools::TraceError, VkSIPSubTraceModule(), object, 0, name, "() User ID from the " << header << " header is empty or could not be converted!");
    return false;
  }
  id = Tools::ToLowerW(decoded);
  VK_TRACE(Tools::TraceInfo, VkSIPSubTraceModule(), object, 0, name, "() " << (from ? "Subscriber" : "Resource") << " user ID: " << N(id));
  return true;
}

}  // namespace

bool VkSIPSrvSubscr::GetSubscrUserId(const sipstack::SipMessage& message, std::wstring& id) {
  return UserOf(message, true, id, this, "VkSIPSrvSubscr::GetSubscrUserId");
}

bool VkSIPSrvSubscr::GetResourceUserId(const sipstack::SipMessage& message, std::wstring& id) {
  return UserOf(message, false, id, this, "VkSIPSrvSubscr::GetResourceUserId");
}

bool VkSIPSrvSubscr::GetManufacturer(std::wstring& manufacturer) {
  auto binding = Tools::SRef<VkSIPBinding>::Adopt(endpoint->GetBindingByDevice(device), VK_HERE);
  if (!binding) {
    S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::GetManufacturer", "() Could not find binding object to get manufacturer!");
    return false;
  }
  manufacturer = binding->manufacturer;
  binding.Reset(VK_HERE);
  S_TRACE(Tools::TraceInfo, "VkSIPSrvSubscr::GetManufacturer", "() Manufacturer: " << N(manufacturer));
  return true;
}

namespace {

// The configuration of the entity registered on the device, one reference for the caller.
VkTCL::SEntityConfig* RegisteredConfig(VkSIPEndpoint* endpoint, VkTCL::SDevice* device, const void* object,
                                       const char* name) {
  VkTCL::SConfigManager* manager = endpoint->GetConfigManager();
  if (!manager) {
    VK_TRACE(Tools::TraceError, VkSIPSubTraceModule(), object, 0, name,
             "() Could not get user ID: Invalid config manager pointer!");
    return nullptr;
  }
  int type = 0, id = 0;
  VkTCL::SEntityConfig* config = nullptr;
  if (!device || device->GetRegisteredEntity(type, id) != 0 || manager->GetEntityConfig(type, id, &config) != 0 ||
      !config) {
    VK_TRACE(Tools::TraceError, VkSIPSubTraceModule(), object, 0, name,
             "() Could not get user ID: GetRegisteredEntity or GetEntityConfig failed!");
    return nullptr;
  }
  return config;
}

}  // namespace

int VkSIPSrvSubscr::GetNewAndUnreadVMail() {
  static constexpr const char* kName = "VkSIPSrvSubscr::GetNewAndUnreadVMail";
  auto config = Tools::SRef<VkTCL::SEntityConfig>::Adopt(RegisteredConfig(endpoint, device, this, kName), VK_HERE);
  if (!config) return 0;
  const int count = config->GetNewVoicemail();
  S_TRACE(Tools::TraceInfo, kName, "() New and unread voicemails: " << count);
  return count;
}

bool VkSIPSrvSubscr::GetUserNameAndPw(std::wstring& user, std::wstring& password) {
  auto config = Tools::SRef<VkTCL::SEntityConfig>::Adopt(
      RegisteredConfig(endpoint, device, this, "VkSIPSrvSubscr::GetUserNameAndPw"), VK_HERE);
  if (!config) return false;
  user = config->GetSIPUsername();
  password = config->GetSIPPassword();
  return true;
}

void VkSIPSrvSubscr::ReleaseUserDevice() {
  if (device) {
    S_TRACE(Tools::TraceInfo, "VkSIPSrvSubscr::ReleaseUserDevice",
            "() Decremented reference counter of device " << subscriberAddress.AddressAsString() << " with user ID '"
                                                          << N(subscriberUserId) << "'.");
    VK_DECREF(device);  // the subscription's, taken by its constructor
  } else {
    S_TRACE(Tools::TraceInfo, "VkSIPSrvSubscr::ReleaseUserDevice", "() User not registered or invalid pointer to device!");
  }
  device = nullptr;
}

bool VkSIPSrvSubscr::HasResourceUser(const char* name) {
  if (!device) {
    S_TRACE(Tools::TraceError, name, "() Invalid device pointer!");
    return false;
  }
  if (resourceUserId.empty()) {
    S_TRACE(Tools::TraceError, name, "() SIP resource user ID is empty!");
    return false;
  }
  S_TRACE(Tools::TraceInfo, name, "() SIP resource user ID: " << N(resourceUserId));
  return true;
}

bool VkSIPSrvSubscr::RegStatusIndicat(bool& userUnknown) {
  static constexpr const char* kName = "VkSIPSrvSubscr::RegStatusIndicat";
  if (!HasResourceUser(kName)) return false;
  std::vector<std::wstring> numbers{resourceUserId};
  std::vector<VkTCL::SUserStatusPair> answer;
  const int result = device->RegisterStatusIndicationRequest(&numbers, &answer);
  if (result != VkTCL::RegisterResults::Success) {
    S_TRACE(Tools::TraceError, kName, "() Error at RegisterStatusIndicationRequest: " << N(VkTCL::RegisterResultName(result)));
    return false;
  }
  if (answer.empty()) {
    S_TRACE(Tools::TraceError, kName, "() User status vector is empty!");
    return false;
  }
  if (answer.size() > 1) S_TRACE(Tools::TraceWarning, kName, "() Size of user status vector is greater one, taking the first!");
  const VkTCL::SUserStatusPair& first = answer.front();
  if (first.first == 0) {
    userUnknown = true;
    S_TRACE(Tools::TraceWarning, kName,
            "() Could not register status indication for SIP resource user ID '" << N(resourceUserId)
                                                                                 << "' because Tarvo user id 0 was returned!");
    return false;
  }
  S_TRACE(Tools::TraceInfo, kName, "() Status registration successful for Tarvo user ID " << first.first);
  resourceTarvoUserId = first.first;
  S_TRACE(Tools::TraceInfo, kName,
          "() Resource user status change '" << N(VkTCL::UserStatusName(resourceUserStatus.second)) << "' -> '"
                                             << N(VkTCL::UserStatusName(first.second)) << "'");
  SetResourceUserStatus(first);
  return true;
}

bool VkSIPSrvSubscr::RegOneTimeStFrInd() {
  static constexpr const char* kName = "VkSIPSrvSubscr::RegOneTimeStFrInd";
  if (!HasResourceUser(kName)) return false;
  int userId = 0;
  const int result = device->RegisterOneTimeStatusFreeIndication(resourceUserId, &userId, 0);
  if (result != VkTCL::RegisterResults::Success) {
    S_TRACE(Tools::TraceError, kName,
            "() Error at RegisterOneTimeStatusFreeIndication: " << N(VkTCL::RegisterResultName(result)));
    return false;
  }
  S_TRACE(Tools::TraceInfo, kName, "() Status registration successful for Tarvo user ID " << userId);
  resourceTarvoUserId = static_cast<uint32_t>(userId);
  resourceUserStatus.first = static_cast<uint32_t>(userId);
  return true;
}

bool VkSIPSrvSubscr::DeregStatusIndic() {
  static constexpr const char* kName = "VkSIPSrvSubscr::DeregStatusIndic";
  if (!device) {
    S_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return false;
  }
  std::set<int> ids{static_cast<int>(resourceTarvoUserId)};
  const int result = device->DeRegisterStatusIndicationRequest(&ids);
  if (result != VkTCL::RegisterResults::Success) {
    S_TRACE(Tools::TraceError, kName, "() Error at DeRegisterStatusIndicationRequest: " << N(VkTCL::RegisterResultName(result)));
    return false;
  }
  S_TRACE(Tools::TraceInfo, kName, "() Status deregistration successful for Tarvo user ID " << resourceTarvoUserId);
  return true;
}

bool VkSIPSrvSubscr::DeregStatIndRscList() {
  static constexpr const char* kName = "VkSIPSrvSubscr::DeregStatIndRscList";
  if (!device) {
    S_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return false;
  }
  std::set<int> ids;
  for (const auto& entry : resourceUsers) ids.insert(entry.second.UserId);
  const int result = device->DeRegisterStatusIndicationRequest(&ids);
  if (result != VkTCL::RegisterResults::Success) {
    S_TRACE(Tools::TraceError, kName, "() Error at DeRegisterStatusIndicationRequest: " << N(VkTCL::RegisterResultName(result)));
    return false;
  }
  S_TRACE(Tools::TraceInfo, kName, "() Status deregistration successful for all Tarvo user IDs of resource user hash map");
  return true;
}

bool VkSIPSrvSubscr::UserStatusChange(const VkTCL::SUserStatusPair& status) {
  if (!resourceList && status.second == knownStatus.load()) {
    S_TRACE(Tools::TraceInfo, "VkSIPSrvSubscr::UserStatusChange",
            "(" << N(VkTCL::UserStatusName(knownStatus.load())) << ") user status not changed -> skip request");
    return true;
  }
  auto* event = new (std::nothrow) VkSIPSrvSubscrUserStatusChangeEvent(status);
  if (!event) return false;
  if (!QueueEvent(event)) {
    S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::UserStatusChange",
            "() Error adding event to event queue of server subscription object!");
    return false;
  }
  return true;
}

}  // namespace VkSIP
