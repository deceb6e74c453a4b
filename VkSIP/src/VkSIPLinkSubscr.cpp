// A line-manager link's subscriptions to users of its peer: one per user, or batches of resource lists
// that are replaced whenever the set of watched users changes; and the one-off subscription of a
// callback-on-busy request.
#include <algorithm>

#include "VkSIP/VkSIPActSubscr.h"
#include "VkSIP/VkSIPConstants.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define LS_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)

namespace {

std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }

std::vector<std::wstring> UrisOf(const VkTCL::SResourceUserList& users) {
  std::vector<std::wstring> uris;
  for (const auto& u : users) uris.push_back(u.uri);
  return uris;
}

bool QueueUnsubscribe(VkSIPActSubscr* s, bool temporary, const void* object, const char* name) {
  if (s->QueueEvent(new VkSIPActSubscrUnsubscribeEvent(temporary))) return true;
  VK_TRACE(Tools::TraceError, VkSIPSubTraceModule(), object, 0, name,
           "() Error adding event to event queue of subscription object!");
  return false;
}

// Removes every entry equal to one of `stop` from `uris`, ending as soon as it is empty.
void RemoveStopped(std::vector<std::wstring>& uris, const std::vector<std::wstring>& stop) {
  for (const std::wstring& s : stop) {
    if (uris.empty()) break;
    if (std::find(uris.begin(), uris.end(), s) != uris.end()) uris.erase(std::remove(uris.begin(), uris.end(), s), uris.end());
  }
}

}  // namespace

bool VkSIPLink::ListForm(int kind, const VkTCL::SSIPSettings& settings) const {
  return settings.useResourceList && kind == KindPresence;
}

int VkSIPLink::CreateBatchSubscriptions(const std::vector<std::wstring>& uris, const std::string& package,
                                        const VkTCL::SSIPSettings& settings, bool fromStart) {
  static constexpr const char* kName = "VkSIPLink::CreateBatchSubscriptions";
  const size_t maximum = static_cast<size_t>(std::max(1, endpoint->GetMaxSipPresenceSubscriptionSize()));
  if (uris.size() > maximum)
    LS_TRACE(Tools::TraceInfo3, kName,
             "() Size of presence resource user URI list (" << uris.size() << ") is greater than maximum (" << maximum
                                                            << (fromStart ? ") - add multiple (multi-)subscriptions"
                                                                          : ") - create multiple (multi-)subscriptions"));
  VkTCL::SResourceUserList batch;
  int count = 0;
  for (size_t i = 0; i < uris.size(); ++i) {
    batch.emplace_back(uris[i]);
    const bool last = i + 1 == uris.size();
    if (batch.size() < maximum && !last) continue;
    if (last) LS_TRACE(Tools::TraceInfo3, kName, "() End of presence resource user URI list (" << uris.size() << ") reached -> add subscription");
    if (batch.size() >= maximum)
      LS_TRACE(Tools::TraceInfo3, kName, "() Maximum subscription resource size (" << maximum << ") reached -> add subscription");
    if (!AddSubscription(package, settings, kName,
                         [&] { return new (std::nothrow) VkSIPActSubscrStartSubscribeEvent(settings, batch, false); }))
      return 1;
    batch.clear();
    ++count;
  }
  LS_TRACE(Tools::TraceInfo3, kName, "() Created " << count << " presence (multi-)subscription(s)");
  return 0;
}

bool VkSIPLink::AddSubscription(const std::string& package, const VkTCL::SSIPSettings& settings, const char* name,
                                const std::function<VkSIPActSubscrStartSubscribeEvent*()>& makeStart) {
  auto s = Tools::SRef<VkSIPActSubscr>::Adopt(endpoint->AddActSubscr(this, package, localAddress), VK_HERE);
  if (!s) {
    LS_TRACE(Tools::TraceError, name, "() Invalid pointer to client subscription object!");
    return false;
  }
  VkSIPActSubscrStartSubscribeEvent* event;
  {
    Tools::SWaitAndSignal guard(settings.lock);
    event = makeStart();
  }
  const bool queued = event && s->QueueEvent(event);
  s.Reset(VK_HERE);
  if (!queued && event) LS_TRACE(Tools::TraceError, name, "() Error adding event to event queue of subscription object!");
  return queued;
}

int VkSIPLink::StartSingle(const std::vector<std::wstring>& uris, const std::string& package,
                           const VkTCL::SSIPSettings& settings, int kind) {
  static constexpr const char* kName = "VkSIPLink::StartSubscription";
  if (kind == KindPresence) LS_TRACE(Tools::TraceInfo3, kName, "() Start presence event subscriptions for each resource user");
  for (const std::wstring& uri : uris) {
    if (!AddSubscription(package, settings, kName,
                         [&] { return new (std::nothrow) VkSIPActSubscrStartSubscribeEvent(settings, uri, false); }))
      return 1;
  }
  return 0;
}

int VkSIPLink::StopSingle(const std::vector<std::wstring>& uris, const std::string& package, int kind) {
  static constexpr const char* kName = "VkSIPLink::StopSubscription";
  if (kind == KindPresence) LS_TRACE(Tools::TraceInfo3, kName, "() Stop presence event subscriptions for each resource user");
  for (const std::wstring& uri : uris) {
    auto s = Tools::SRef<VkSIPActSubscr>::Adopt(endpoint->GetActSubscrByAOR(package, uri), VK_HERE);
    if (!s) {
      LS_TRACE(Tools::TraceError, kName, "() Invalid pointer to client subscription object!");
      return 1;
    }
    const bool queued = QueueUnsubscribe(s.Get(), false, this, kName);
    s.Reset(VK_HERE);
    if (!queued) return 1;
  }
  return 0;
}

int VkSIPLink::StartSubscription(int kind, const VkTCL::SResourceUserList& users) {
  static constexpr const char* kName = "VkSIPLink::StartSubscription";
  LS_TRACE(Tools::TraceInfo, kName, "() Start subscription...");
  if (!entityConfig) return 1;
  if (deviceType != VkTCL::DeviceTypes::SIPLineMgr) {
    LS_TRACE(Tools::TraceError, kName, "() Cannot start subscription for device type=" << N(GetTypeName()));
    return 1;
  }
  VkTCL::SSIPSettings settings;
  ReadSettings(settings);
  LS_TRACE(Tools::TraceInfo, kName, "() User ID: " << N(settings.linkUserId));
  std::string package;
  if (!VkSIPEndpoint::GetEventPackageName(kind, package)) {
    LS_TRACE(Tools::TraceError, kName, "() Could not map event package!");
    return 1;
  }
  if (!ListForm(kind, settings)) return StartSingle(UrisOf(users), package, settings, kind);

  LS_TRACE(Tools::TraceInfo3, kName, "() Start presence event (multi-)subscription for all resource users");
  std::vector<std::wstring> all = UrisOf(users);
  std::vector<VkSIPActSubscr*> existing;
  if (endpoint->GetActSubscrListByDev(existing, package, this)) {
    LS_TRACE(Tools::TraceInfo, kName, "() Found " << existing.size() << " active (multi-)subscription(s) for this device");
    LS_TRACE(Tools::TraceInfo, kName, "() Stop existing (multi-)subscription(s) and create new one");
    for (VkSIPActSubscr* s : existing) {
      const std::vector<std::wstring> uris = s->GetResourceUris();
      if (uris.empty()) {
        LS_TRACE(Tools::TraceError, kName, "() Existing resource user URI list is empty!");
        VkSIPEndpoint::ReleaseActSubscrList(existing);
        return 1;
      }
      all.insert(all.end(), uris.begin(), uris.end());
      if (!QueueUnsubscribe(s, true, this, kName)) {
        VkSIPEndpoint::ReleaseActSubscrList(existing);
        return 1;
      }
    }
    VkSIPEndpoint::ReleaseActSubscrList(existing);
  } else {
    LS_TRACE(Tools::TraceInfo, kName, "() Add new presence (multi-)subscription");
  }
  return CreateBatchSubscriptions(all, package, settings, true);
}

bool VkSIPLink::PrepareStop(int kind, const char* name, std::string& package, VkTCL::SSIPSettings& settings) {
  if (deviceType != VkTCL::DeviceTypes::SIPLineMgr) {
    LS_TRACE(Tools::TraceError, name, "() Cannot stop subscription for device type=" << N(GetTypeName()));
    return false;
  }
  if (!VkSIPEndpoint::GetEventPackageName(kind, package)) {
    LS_TRACE(Tools::TraceError, name, "() Could not map event package!");
    return false;
  }
  if (!entityConfig) {
    LS_TRACE(Tools::TraceError, name, "() Cannot get entity config!");
    return false;
  }
  ReadSettings(settings);
  return true;
}

int VkSIPLink::ReplaceListSubscriptions(const std::vector<std::wstring>& stop, std::vector<std::wstring> toStart,
                                        const std::string& package, const VkTCL::SSIPSettings& settings,
                                        const char* name) {
  std::vector<VkSIPActSubscr*> existing;
  if (!endpoint->GetActSubscrListByDev(existing, package, this)) {
    LS_TRACE(Tools::TraceError, name, "() Device has no active (multi-)subscription(s)!");
    return 1;
  }
  LS_TRACE(Tools::TraceInfo, name, "() Found " << existing.size() << " active (multi-)subscription(s) for this device");
  LS_TRACE(Tools::TraceInfo, name,
           "() Stop all existing (multi-)subscription(s) and create new one for remaining and for new resource users");
  std::vector<std::wstring> remaining;
  for (VkSIPActSubscr* s : existing) {
    std::vector<std::wstring> uris = s->GetResourceUris();
    if (uris.empty()) {
      LS_TRACE(Tools::TraceError, name, "() Existing presence resource user URI list is empty!");
      VkSIPEndpoint::ReleaseActSubscrList(existing);
      return 1;
    }
    RemoveStopped(uris, stop);
    remaining.insert(remaining.end(), uris.begin(), uris.end());
    for (const std::wstring& kept : uris) {
      if (toStart.empty()) break;
      toStart.erase(std::remove(toStart.begin(), toStart.end(), kept), toStart.end());
    }
    if (!QueueUnsubscribe(s, false, this, name)) {
      VkSIPEndpoint::ReleaseActSubscrList(existing);
      return 1;
    }
  }
  VkSIPEndpoint::ReleaseActSubscrList(existing);
  remaining.insert(remaining.end(), toStart.begin(), toStart.end());
  if (remaining.empty()) return 0;
  LS_TRACE(Tools::TraceInfo, name,
           "() Start new (multi-)subscription for new resource users and for those users whose subscription "
           "should not have been stopped");
  return CreateBatchSubscriptions(remaining, package, settings, false);
}

int VkSIPLink::StopSubscription(int kind, const VkTCL::SResourceUserList& users) {
  static constexpr const char* kName = "VkSIPLink::StopSubscription";
  LS_TRACE(Tools::TraceInfo, kName, "() Stop subscription...");
  std::string package;
  VkTCL::SSIPSettings settings;
  if (!PrepareStop(kind, kName, package, settings)) return 1;
  const std::vector<std::wstring> stop = UrisOf(users);
  if (!ListForm(kind, settings)) return StopSingle(stop, package, kind);
  LS_TRACE(Tools::TraceInfo3, kName, "() Stop presence event (multi-)subscription");
  return ReplaceListSubscriptions(stop, {}, package, settings, kName);
}

int VkSIPLink::StopAndStartSubscr(int kind, const VkTCL::SResourceUserList& stopUsers,
                                  const VkTCL::SResourceUserList& startUsers) {
  static constexpr const char* kName = "VkSIPLink::StopAndStartSubscr";
  LS_TRACE(Tools::TraceInfo, kName, "() Stop and start subscription...");
  std::string package;
  VkTCL::SSIPSettings settings;
  if (!PrepareStop(kind, kName, package, settings)) return 1;
  const std::vector<std::wstring> stop = UrisOf(stopUsers);
  if (!ListForm(kind, settings)) {
    if (int result = StopSingle(stop, package, kind)) return result;
    return StartSingle(UrisOf(startUsers), package, settings, kind);
  }
  LS_TRACE(Tools::TraceInfo3, kName, "() Stop and start presence event (multi-)subscription");
  return ReplaceListSubscriptions(stop, UrisOf(startUsers), package, settings, kName);
}

int VkSIPLink::StopAllSubscriptions() {
  static constexpr const char* kName = "VkSIPLink::StopAllSubscriptions";
  LS_TRACE(Tools::TraceInfo, kName, "() Stop subscriptions...");
  if (deviceType != VkTCL::DeviceTypes::SIPLineMgr) {
    LS_TRACE(Tools::TraceError, kName, "() Cannot stop all subscriptions for device type=" << N(GetTypeName()));
    return 1;
  }
  endpoint->UnsubAllActSubscrByDev(this);
  return 0;
}

int VkSIPLink::SignalCallback(int type, const std::wstring& uri) {
  static constexpr const char* kName = "VkSIPLink::SignalCallback";
  LS_TRACE(Tools::TraceInfo, kName, "() Received callback on busy request");
  if (type != 3) {
    LS_TRACE(Tools::TraceError, kName, "() Invalid type!");
    return 3;
  }
  if (uri.empty()) {
    LS_TRACE(Tools::TraceError, kName, "() Empty resource user Uri!");
    return 1;
  }
  if (!entityConfig) {
    LS_TRACE(Tools::TraceError, kName, "() Invalid Entity Config!");
    return 1;
  }
  VkTCL::SSIPSettings settings;
  ReadSettings(settings);
  auto s =
      Tools::SRef<VkSIPActSubscr>::Adopt(endpoint->AddActSubscr(this, EventPackagePresence, localAddress), VK_HERE);
  if (!s) {
    LS_TRACE(Tools::TraceError, kName, "() Invalid pointer to client subscription object!");
    return 1;
  }
  const bool queued = s->QueueEvent(new VkSIPActSubscrStartSubscribeEvent(settings, uri, true));
  s.Reset(VK_HERE);
  if (!queued) {
    LS_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of subscription object!");
    return 1;
  }
  return 0;
}

}  // namespace VkSIP
