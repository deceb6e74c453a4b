#include "Gatekeeper/GkServices.h"

#include <atomic>

#include "GkInternal.h"
#include "Gatekeeper/SettingNames.h"
#include "seam/StartupSeam.h"
#include "velklib/String.h"

namespace VkGk {

namespace {
std::atomic<SUserStatusSink*> userStatusSink{nullptr};
std::atomic<SServerRole*> serverRole{nullptr};
std::atomic<Srv::IServiceHost*> serviceHost{nullptr};
}  // namespace

void SetUserStatusSink(SUserStatusSink* sink) { userStatusSink.store(sink); }
SUserStatusSink* GetUserStatusSink() { return userStatusSink.load(); }
void SetServerRole(SServerRole* role) { serverRole.store(role); }
SServerRole* GetServerRole() { return serverRole.load(); }
void SetServiceHost(Srv::IServiceHost* host) { serviceHost.store(host); }
Srv::IServiceHost* GetServiceHost() { return serviceHost.load(); }

bool HostIsStopping() {
  Srv::IServiceHost* host = GetServiceHost();
  return host && host->IsStopping();
}

bool HostLookupAccount(const std::wstring& sid, std::wstring& account) {
  Srv::IServiceHost* host = GetServiceHost();
  return host && SUCCEEDED(host->LookupAccountBySidString(sid, account));
}

std::wstring HostDomainDNSName() {
  std::wstring name;
  if (Srv::IServiceHost* host = GetServiceHost()) host->GetDomainDNSName(name);
  return name;
}

std::wstring HostComputerName() {
  std::wstring name;
  if (Srv::IServiceHost* host = GetServiceHost()) host->GetComputerName(name);
  return name;
}

std::wstring LocalSIPRealm() {
  std::wstring realm = Tools::ToWideString(Internal::OptionString(Setting::SIPRealm, ""));
  if (realm.empty()) realm = HostDomainDNSName();
  if (realm.empty()) realm = HostComputerName();
  return realm;
}

}  // namespace VkGk
