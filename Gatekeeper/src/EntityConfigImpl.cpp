#include "Gatekeeper/EntityConfigImpl.h"

#include <string>

#include "velklib/Lock.h"
#include "velklib/Ref.h"

namespace VkGk {

bool SEntityConfigImpl::GetSIPSettings(VkTCL::SSIPSettings& settings) const {
  if (!trunk) return false;
  std::wstring host = trunkRealm;
  int port = 0;
  const size_t colon = trunkRealm.rfind(L':');
  if (colon != std::wstring::npos) {
    const std::wstring digits = trunkRealm.substr(colon + 1);
    if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of(L"0123456789") == std::wstring::npos) {
      host = trunkRealm.substr(0, colon);
      port = std::stoi(digits);
      if (port > 65535) port = 0;
    }
  }
  Tools::SWaitAndSignal guard(settings.lock);
  settings.linkUserId = sipUserId;
  settings.authUserName = sipUsername.empty() ? sipUserId : sipUsername;
  settings.authPassword = sipPassword;
  settings.sipDomain = host;
  settings.registrarHost = host;
  settings.registrarPort = port;
  settings.proxyHost = host;
  settings.proxyPort = port == 0 ? 5060 : port;
  // Providers know the trunk by its account in From and take the caller's public number from
  // P-Preferred-Identity.
  settings.clipMode = 3;
  return true;
}

std::wstring SEntityConfigImpl::Print() const {
  return L" CodecT38=" + std::wstring(codecT38 ? L"true" : L"false") + L" SIPUserID=" + sipUserId +
         L" SIPUsername=" + sipUsername + L" SIPPassword=xxx";
}

int SEntityConfigImpl::DecRef(const char* file, int line) {
  // Both read before the count falls: at zero the object is gone.
  std::shared_ptr<SSharedEntityConfigs> table = sharedIn;
  const SSharedEntityConfigs::Key key = sharedKey;
  const int n = VkTCL::SEntityConfig::DecRef(file, line);
  if (n == 1 && table) table->Forget(key, this);
  return n;
}

void SSharedEntityConfigs::Forget(Key key, const SEntityConfigImpl* config) {
  Tools::SRef<SEntityConfigImpl> gone;  // the table's reference, given back outside the lock
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(key);
    // A reference is only taken through the table while its lock is held: a count of one seen here
    // stays one.
    if (it == entries.end() || it->second != config || it->second->GetRefCount() != 1) return;
    gone = Tools::SRef<SEntityConfigImpl>::Adopt(it->second, VK_HERE);
    entries.erase(it);
  }
  gone.Reset(VK_HERE);
}

size_t SSharedEntityConfigs::Size() {
  std::lock_guard<std::mutex> guard(lock);
  return entries.size();
}

bool SEntityConfigImpl::SameAs(const SEntityConfigImpl& other) const {
  return internalNumbers == other.internalNumbers && codecT38 == other.codecT38 && sipUserId == other.sipUserId &&
         sipUsername == other.sipUsername && sipPassword == other.sipPassword && name == other.name &&
         tarvoPassword == other.tarvoPassword && tarvoLoginAllowed == other.tarvoLoginAllowed &&
         newVoicemail == other.newVoicemail && trunk == other.trunk && trunkId == other.trunkId &&
         trunkRealm == other.trunkRealm;
}

}  // namespace VkGk
