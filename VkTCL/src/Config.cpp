/*
 * Copies SIP settings between objects under their locks, supplies empty defaults for entity
 * settings, and links a config manager with its endpoint. Both ways of copying settings end in one
 * field copy that takes no lock, so the locks come first. Manager and endpoint point at each
 * other, and each setter fills in the other side only while that side is still empty, which ends
 * the mutual calls.
 */
#include "VkTCL/Config.h"

#include <functional>

#include "TclInternal.h"
#include "VkTCL/Endpoint.h"
#include "velklib/Config.h"

namespace VkTCL {

// ---- SSIPSettings ----------------------------------------------------------------------------------

SSIPSettings::SSIPSettings() {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  const int timeout = options.GetNumValue("SIPCollectDigitsTimeout", -1);
  // The read hands in -1 as its default, and -1 becomes 5. Any other number is kept, so a stored 0
  // stays 0.
  collectDigitsTimeout = timeout == -1 ? 5 : timeout;
}

SSIPSettings::SSIPSettings(const SSIPSettings& other) {
  // Only the source needs a lock, as no other thread knows the object being built.
  Tools::SWaitAndSignal guard(other.lock);
  CopyFields(other);
}

SSIPSettings& SSIPSettings::operator=(const SSIPSettings& other) {
  // Without this return a self-assignment would take the same lock twice.
  if (this == &other) return *this;
  // Both locks, always in the same order, so that two threads copying in opposite directions do not
  // wait for each other.
  const bool thisFirst = std::less<const SSIPSettings*>()(this, &other);
  Tools::SWaitAndSignal first(thisFirst ? lock : other.lock);
  Tools::SWaitAndSignal second(thisFirst ? other.lock : lock);
  CopyFields(other);
  return *this;
}

// Takes no lock itself and relies on the callers for that. A field missing here is lost in copies
// made either way.
void SSIPSettings::CopyFields(const SSIPSettings& other) {
  linkUserId = other.linkUserId;
  authUserName = other.authUserName;
  authPassword = other.authPassword;
  sipDomain = other.sipDomain;
  proxyHost = other.proxyHost;
  proxyPort = other.proxyPort;
  registrarHost = other.registrarHost;
  registrarPort = other.registrarPort;
  expiry = other.expiry;
  extraText = other.extraText;
  useStun = other.useStun;
  registrationText = other.registrationText;
  registrationValue = other.registrationValue;
  noDigitCollection = other.noDigitCollection;
  collectDigitsTimeout = other.collectDigitsTimeout;
  showDisplayName = other.showDisplayName;
  clipMode = other.clipMode;
  keepCallOn484 = other.keepCallOn484;
  recognisedUris = other.recognisedUris;
  useResourceList = other.useResourceList;
  resourceListUri = other.resourceListUri;
}

// ---- SEntityConfig ---------------------------------------------------------------------------------

const std::vector<std::wstring>& SEntityConfig::GetInternalNumbers() const {
  // Static, so the returned reference stays valid after the call.
  static const std::vector<std::wstring> none;
  return none;
}

const std::wstring& SEntityConfig::EmptyText() {
  static const std::wstring empty;
  return empty;
}

// ---- SConfigManager --------------------------------------------------------------------------------

SConfigManager::SConfigManager() {
  TCL_TRACE(Tools::TraceInfo3, this, 0, "SCfgMgr::SCfgMgr", "() SConfigManager created");
}

int SConfigManager::GetEntityConfig(int entityType, int entityId, SEntityConfig** out) {
  if (out) *out = nullptr;
  return TclNotImpl;
}

int SConfigManager::SetTclEndpoint(STclEndpoint* endpoint) {
  STclEndpoint* old = tclEndpoint;
  // Stored before the endpoint is called, so that its SetConfigManager finds the link set and does
  // not call back.
  tclEndpoint = endpoint;
  // An endpoint that this manager leaves must not keep pointing at it.
  if (old != endpoint && IsReadable(old) && old->GetConfigManager() == this) old->SetConfigManager(nullptr);
  if (IsReadable(endpoint) && !endpoint->GetConfigManager()) endpoint->SetConfigManager(this);
  return TclOk;
}

}  // namespace VkTCL
