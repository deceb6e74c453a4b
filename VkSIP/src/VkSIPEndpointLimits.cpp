// Server identification, flow control against the thread pool's load, user-agent classes and the
// presence limits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include <boost/regex.hpp>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/PerfObjects.h"
#include "sipstack/SipStack.h"
#include "velklib/Config.h"
#include "velklib/Process.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/Trace.h"

namespace VkSIP {

struct SCompiledPattern {
  boost::regex regex;
};

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

namespace {

const std::vector<std::string>& NokiaDefaults() {
  static const std::vector<std::string> patterns = {
      "^Nokia.*$",     "^.*RA-2.*$",   "^.*RA-6.*$",   "^.*RA-7.*$",   "^.*RA-8.*$",   "^.*RM-10.*$",
      "^.*RM-38.*$",   "^.*RM-42.*$",  "^.*RM-43.*$",  "^.*RM-49.*$",  "^.*RM-55.*$",  "^.*RM-89.*$",
      "^.*RM-92.*$",   "^.*RM-156.*$", "^.*RM-159.*$", "^.*RM-160.*$", "^.*RM-179.*$", "^.*RM-208.*$",
      "^.*RM-227.*$",  "^.*RM-235.*$", "^.*RM-244.*$", "^.*RM-294.*$", "^.*RM-313.*$", "^.*RM-320.*$",
      "^.*RM-333.*$",  "^.*RM-343.*$", "^.*RM-345.*$", "^.*RM-346.*$", "^.*RM-348.*$", "^.*RM-356.*$",
      "^.*RM-357.*$",  "^.*RM-407.*$", "^.*RM-420.*$", "^.*RM-421.*$", "^.*RM-426.*$", "^.*RX-34.*$",
      "^.*RX-44.*$",   "^.*SU-18.*$"};
  return patterns;
}

const std::vector<std::string>& NonStdDefaults() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> list = NokiaDefaults();
    list.push_back("^\\(?Ascom i75.*$");
    return list;
  }();
  return patterns;
}

// Performance counters of work refused for load.
constexpr int kRefusedRegistrations = 25;
constexpr int kRefusedCalls = 27;
static_assert(VkGk::TarvoSrvPerfMgr::RefusedRegistrationsAtBound == 28 && VkGk::TarvoSrvPerfMgr::RefusedCallsAtBound == 30 &&
              VkGk::TarvoSrvPerfMgr::RefusedSubscriptionsAtBound == 31);

}  // namespace

namespace {
std::mutex versionMutex;
std::string versionInternalName;
std::string versionFileVersion;
}  // namespace

void VkSIPEndpoint::SetVersionInfo(const std::string& internalName, const std::string& fileVersion) {
  std::lock_guard<std::mutex> guard(versionMutex);
  versionInternalName = internalName;
  versionFileVersion = fileVersion;
}

std::string VkSIPEndpoint::BuildUserAgent() {
  Tools::SProcess* process = Tools::SProcess::Instance();
  const std::string program = process ? process->GetName() : std::string("tarvosrv");
  // The build's exact version tells a stranger which faults it may try: only the product's name
  // goes out, the version too where the setting "SIPUserAgentVersion" (Options, 1) asks for it.
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  const bool withVersion = options.GetNumValue("SIPUserAgentVersion", 0) == 1;
  {
    std::lock_guard<std::mutex> guard(versionMutex);
    if (!versionFileVersion.empty()) {
      const std::string product = program + "-" + versionInternalName;
      return withVersion ? product + "/" + versionFileVersion : product;
    }
  }
  if (!withVersion) return program + "-" + program;
  const std::string version = process ? process->GetVersionString(true) : std::string("0.0");
  return program + "-" + program + "/" + version;
}

int VkSIPEndpoint::GetPoolUsage() const {
  const int usage = usageOverride.load();
  return usage >= 0 ? usage : Tools::SThreadPool::GetUsagePercent();
}

bool VkSIPEndpoint::CanUseThreadPool(int limit, const char* what, int counter) {
  static constexpr const char* kName = "VkSIPEndpoint::CanUseThreadPool";
  if (limit < 0 || limit > 99) return true;
  const int usage = GetPoolUsage();
  if (limit < usage) {
    EP_TRACE(Tools::TraceWarning, kName,
             "() Thread pool usage does NOT allow new SIP " << what << " (usage=" << usage << "%, max=" << limit
                                                            << "%)");
    if (counter > 0)
      if (std::atomic<uint32_t>* c = VkGk::GlobalPerfCounter(counter)) c->fetch_add(1);
    return false;
  }
  EP_TRACE(Tools::TraceInfo3, kName,
           "() Thread pool usage allows new SIP " << what << " (usage=" << usage << "%, max=" << limit << "%)");
  return true;
}

bool VkSIPEndpoint::CanUseThreadPoolForReg() { return CanUseThreadPool(maxPercentReg, "registrations", kRefusedRegistrations); }
bool VkSIPEndpoint::CanUseThreadPoolForSub() { return CanUseThreadPool(maxPercentSub, "subscriptions", 0); }
bool VkSIPEndpoint::CanUseThreadPoolForInv() { return CanUseThreadPool(maxPercentInv, "calls", kRefusedCalls); }

unsigned VkSIPEndpoint::RefusesNewCall() {
  if (CanUseThreadPoolForInv() && CanAddCall()) return 0;
  return static_cast<unsigned>(std::max(1, GetRetryAfterInv()));
}

bool VkSIPEndpoint::WithinBound(SBound& bound, size_t count) {
  if (bound.limit <= 0 || count < static_cast<size_t>(bound.limit)) return true;
  const uint64_t refused = ++bound.refused;
  if ((refused & (refused - 1)) == 0)  // 1st, 2nd, 4th ...: a flood does not flood the trace too
    EP_TRACE(Tools::TraceWarning, "VkSIPEndpoint::WithinBound",
             "() New SIP " << bound.what << " refused: " << count << " reached " << bound.setting << "=" << bound.limit
                           << " (" << refused << " refused so far)");
  if (std::atomic<uint32_t>* c = VkGk::GlobalPerfCounter(bound.counter)) c->fetch_add(1);
  return false;
}

void VkSIPEndpoint::CountOverloadRefusals() {
  if (!stack) return;
  const uint64_t total = stack->overloadRefusals();
  if (total == overloadRefusalsCounted) return;
  if (std::atomic<uint32_t>* c = VkGk::GlobalPerfCounter(VkGk::TarvoSrvPerfMgr::SipOverloadRefusals))
    c->fetch_add(static_cast<uint32_t>(total - overloadRefusalsCounted));
  overloadRefusalsCounted = total;
}

int VkSIPEndpoint::DrawRetryAfter(int lower, int upper) {
  // Bounds that leave no room (equal, or the upper one below) give the lower bound.
  if (upper <= lower) return lower;
  thread_local std::minstd_rand random{std::random_device{}()};
  return lower + static_cast<int>(random() % static_cast<unsigned>(upper - lower));
}

void VkSIPEndpoint::ReadPatterns(std::vector<SUserAgentPattern>& active, const std::vector<std::string>& defaults,
                                 const char* defaultKey, const char* key, const char* defaultTrace) {
  static constexpr const char* kName = "VkSIPEndpoint::ReadPatterns";
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  std::vector<std::string> texts;
  if (options.GetNumValue(defaultKey, 0) != 0) {
    EP_TRACE(Tools::TraceInfo, kName, defaultTrace);
    texts = defaults;
  }
  for (int n = 1; n <= 99; ++n) {
    const std::string name = key + std::to_string(n);
    const std::string value = options.GetStringWithDefault(name, "");
    if (value.empty()) break;
    EP_TRACE(Tools::TraceInfo, kName, "() " << name << " = " << value);
    texts.push_back(value);
  }
  if (texts.empty()) {
    texts = defaults;
    for (const std::string& t : texts) EP_TRACE(Tools::TraceInfo3, kName, "() default pattern " << t);
  }
  active.clear();
  for (const std::string& t : texts) {
    // Compiled once here; a pattern that does not compile is left out rather than failing every
    // later match.
    try {
      active.push_back({t, std::make_shared<const SCompiledPattern>(SCompiledPattern{boost::regex(t)})});
    } catch (const std::exception& e) {
      EP_TRACE(Tools::TraceError, kName, "() Invalid user agent pattern '" << t << "' skipped: " << e.what());
    }
  }
}

void VkSIPEndpoint::ReadNokiaDeviceUARegEx() {
  ReadPatterns(nokiaPatterns, NokiaDefaults(), "SIPNokiaDeviceUserAgentRegExDefault", "SIPNokiaDeviceUserAgentRegEx",
               "() Using Nokia device user agent regex default because registry key is set.");
}

void VkSIPEndpoint::ReadNonStdSessTimerUA() {
  ReadPatterns(nonStdPatterns, NonStdDefaults(), "SIPNonStandardSessionTimerUserAgentRegExDefault",
               "SIPNonStandardSessionTimerUserAgentRegEx",
               "() Using non standard session timer user agent regex default because registry key is set.");
}

bool VkSIPEndpoint::MatchPatterns(const std::vector<SUserAgentPattern>& patterns, const std::string& text,
                                  const char* name, const char* what) const {
  for (const SUserAgentPattern& p : patterns) {
    if (boost::regex_match(text, p.compiled->regex)) {
      EP_TRACE(Tools::TraceInfo, name, what << text << "'. Matching RegEx: " << p.text);
      return true;
    }
  }
  return false;
}

bool VkSIPEndpoint::IsNokiaDeviceUserAgent(const std::string& text) const {
  return MatchPatterns(nokiaPatterns, text, "VkSIPEndpoint::IsNokiaDeviceUserAgent",
                       "() Is it a matching Nokia device, user agent: '");
}

bool VkSIPEndpoint::IsNonStdSessTimerUA(const std::string& text) const {
  return MatchPatterns(nonStdPatterns, text, "VkSIPEndpoint::IsNonStdSessTimerUA",
                       "() Is non standard session timer user agent: '");
}

int VkSIPEndpoint::GetMaxSipPresenceNotifyBodies() {
  int value = presenceNotifyBodies.load();
  if (value != 0) return value;
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  value = options.GetNumValue("MaxSipPresenceNotifyBodies", 5);
  if (value == 0) value = 5;
  presenceNotifyBodies.store(value);
  return value;
}

int VkSIPEndpoint::GetMaxSipPresenceSubscriptionSize() {
  int value = presenceSubscriptionSize.load();
  if (value != 0) return value;
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  value = options.GetNumValue("MaxSipPresenceSubscriptionSize", 50);
  if (value == 0) value = 50;
  presenceSubscriptionSize.store(value);
  return value;
}

}  // namespace VkSIP
