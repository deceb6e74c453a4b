// The classification of mobile-extension devices by their user agent: the two pattern lists from the
// local settings and the check a login applies.
#include <boost/regex.hpp>

#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/SettingNames.h"
#include "GkInternal.h"
#include "velklib/Config.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;

int SGatekeeperImpl::ReadMEMDeviceRegEx() {
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  memIncompatiblePatterns.clear();
  for (int n = 1; n <= 98; ++n) {
    const std::string value = options.GetString(Setting::NonMemCompatibleDeviceRegEx + std::to_string(n));
    if (value.empty()) break;
    memIncompatiblePatterns.push_back(Tools::ToWideString(value));
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::ReadMEMDeviceRegEx", "() IncompDevRegEx: " << value);
  }
  memCompatibleSipPatterns.clear();
  for (int n = 1; n <= 98; ++n) {
    const std::string value = options.GetString(Setting::MemCompatibleSIPDeviceRegEx + std::to_string(n));
    if (value.empty()) continue;
    memCompatibleSipPatterns.push_back(Tools::ToWideString(value));
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::ReadMEMDeviceRegEx", "() MEMCompSIPDevRegEx: " << value);
  }
  return 0;
}

namespace {

// True when the pattern matches the whole user agent; a pattern that does not compile is traced and
// skipped.
bool MatchesWhole(const SGatekeeperImpl* gk, const std::wstring& pattern, const std::wstring& userAgent) {
  try {
    return boost::regex_match(userAgent, boost::wregex(pattern));
  } catch (const std::exception& e) {
    GK_TRACE(Tools::TraceWarning, gk, "SGkImpl::IsCompatibleMEMDevice",
             "() bad pattern '" << N(pattern) << "' skipped: " << e.what());
    return false;
  }
}

}  // namespace

bool SGatekeeperImpl::IsCompatibleMEMDevice(bool* compatible, bool* compatibleSip, const std::wstring& userAgent) {
  *compatible = true;
  *compatibleSip = false;
  if (userAgent.empty()) return true;
  for (const std::wstring& pattern : memIncompatiblePatterns) {
    if (!MatchesWhole(this, pattern, userAgent)) continue;
    *compatible = false;
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::IsCompatibleMEMDevice",
             "() MEM incompatible\nUserAgent:      " << N(userAgent) << "\nMatching RegEx: " << N(pattern));
    break;
  }
  for (const std::wstring& pattern : memCompatibleSipPatterns) {
    if (!MatchesWhole(this, pattern, userAgent)) continue;
    *compatibleSip = true;
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::IsCompatibleMEMDevice",
             "() SIP compatible MEM\nUserAgent:      " << N(userAgent) << "\nMatching RegEx: " << N(pattern));
    break;
  }
  return true;
}

}  // namespace VkGk
