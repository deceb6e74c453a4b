/*
 * Counts failed SIP logins and locks guessers out on two levels: one user name from one address,
 * and one user name from everywhere. Failed adds a failure on both levels and may start a
 * lock-out, LockedFor tells how many seconds of one are left, and Succeeded frees the pair and
 * remembers the address as the user's own, which the user-wide lock-out then lets through. The
 * caller passes in the time in seconds and the limits, which ReadSettings serves from a cache. The
 * maps are used under one lock, and own addresses can be kept in a file.
 */
#include "VkSIP/VkSIPAuthGuard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/String.h"

namespace VkSIP {

namespace {

// Zero and negative values give the fallback, so a limit of 0 in the settings can't lock out on
// the first failure. The fallback passes through int and must fit it.
uint64_t Positive(Tools::SConfig& options, const char* name, uint64_t fallback) {
  const int value = options.GetNumValue(name, static_cast<int>(fallback));
  return value > 0 ? static_cast<uint64_t>(value) : fallback;
}

VkSIPAuthGuard::Settings ReadNow() {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  VkSIPAuthGuard::Settings s;
  s.limit = static_cast<unsigned>(Positive(options, "SIPAuthFailureLimit", s.limit));
  s.windowSeconds = Positive(options, "SIPAuthFailureWindow", s.windowSeconds);
  s.lockSeconds = Positive(options, "SIPAuthLockoutTime", s.lockSeconds);
  // The ceiling can't lie below the first lock-out: with 600 for the lock-out and 300 for the
  // maximum, the maximum becomes 600.
  s.maxLockSeconds = std::max(s.lockSeconds, Positive(options, "SIPAuthMaxLockoutTime", s.maxLockSeconds));
  s.maxPairs = static_cast<size_t>(Positive(options, "SIPAuthMaxTrackedSources", s.maxPairs));
  s.userLimit = static_cast<unsigned>(Positive(options, "SIPAuthUserFailureLimit", s.userLimit));
  return s;
}

// The settings as last read. A wrong password is the common case of a guessing flood, so it must not
// cost five lookups in the settings store each: they are read again when the section changed (the
// store's notification, which also tells of other processes' writes) and at least once a second
// (a value in the user's hive, which the notification does not follow).
struct SettingsCache {
  std::mutex lock;
  bool valid = false;
  std::chrono::steady_clock::time_point readAt;
  VkSIPAuthGuard::Settings settings;
  Tools::SConfig watched{"Options", Tools::SConfig::SourceMachine};
  bool armed = false;
};

SettingsCache& Cache() {
  // Never destroyed: lock-outs may be counted while the process ends.
  static SettingsCache* cache = new SettingsCache;
  return *cache;
}

}  // namespace

VkSIPAuthGuard::Settings VkSIPAuthGuard::ReadSettings() {
  SettingsCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  const auto now = std::chrono::steady_clock::now();
  bool stale = !cache.valid || now - cache.readAt >= std::chrono::seconds(1);
  if (cache.armed && cache.watched.WaitNotification(0)) stale = true;
  if (stale) {
    // Armed before reading: a change made while the values are read signals the next call.
    cache.armed = cache.watched.EnableNotification("");
    cache.settings = ReadNow();
    cache.readAt = now;
    cache.valid = true;
  }
  return cache.settings;
}

// The address comes first because its digits can't contain the separator; a user name that does,
// such as a|b from address 42, still gives the unambiguous key 42|a|b.
std::string VkSIPAuthGuard::KeyOf(const std::string& user, uint32_t address) {
  return std::to_string(address) + '|' + user;
}

void VkSIPAuthGuard::Touch(Pair& pair, uint64_t now) {
  pair.lastSeen = now;
  order.splice(order.end(), order, pair.order);
}

void VkSIPAuthGuard::Trim(size_t maxPairs, uint64_t now, uint64_t forgetAfter) {
  // A pair whose lock-out runs stays whatever the bound: dropping it would set its guesser free.
  for (auto at = order.begin(); at != order.end();) {
    auto it = pairs.find(*at);
    if (it->second.lockedUntil > now) {
      ++at;
      continue;
    }
    const bool stale = it->second.lastSeen + forgetAfter < now;
    // Pairs further on were seen later, so the first one that is neither stale nor over the bound
    // ends the walk. With a bound of 2 and three fresh pairs, the oldest of them locked, the
    // second is erased and the walk stops at the third.
    if (!stale && pairs.size() <= maxPairs) break;
    pairs.erase(it);
    at = order.erase(at);
  }
}

// Returns true just for the failure that starts a lock-out. A failure during a running lock-out is
// counted but neither extends nor restarts it.
bool VkSIPAuthGuard::CountFailure(Count& count, uint64_t now, unsigned limit, const Settings& settings,
                                  unsigned& failures, uint64_t& lockSeconds) {
  if (count.windowStart + settings.windowSeconds <= now) {
    count.windowStart = now;
    count.failures = 0;
  }
  failures = ++count.failures;
  if (count.failures < limit || count.lockedUntil > now) return false;
  // Each lock-out lasts twice as long as the one before.
  uint64_t seconds = settings.lockSeconds;
  // With a first lock-out of 60 seconds and a maximum of 200, the lock-outs last 60, 120 and then
  // 200, as 240 is cut by the next line. Stopping at the maximum also keeps seconds from
  // overflowing after many rounds.
  for (unsigned i = 0; i < count.lockouts && seconds < settings.maxLockSeconds; ++i) seconds *= 2;
  seconds = std::min(seconds, settings.maxLockSeconds);
  ++count.lockouts;
  count.lockedUntil = now + seconds;
  count.failures = 0;
  count.windowStart = now;
  lockSeconds = seconds;
  return true;
}

void VkSIPAuthGuard::TrimUsers(size_t maxUsers, uint64_t now, uint64_t forgetAfter) {
  if (users.size() <= maxUsers) return;
  for (auto it = users.begin(); it != users.end() && users.size() > maxUsers;) {
    const bool stale = it->second.lastSeen + forgetAfter < now;
    // A user with addresses of his own is kept: forgetting them would let a guesser lock him out.
    if (it->second.lockedUntil <= now && (stale || it->second.own.empty())) it = users.erase(it);
    else ++it;
  }
}

uint64_t VkSIPAuthGuard::LockedFor(const std::string& user, uint32_t address, uint64_t now) {
  Tools::SWaitAndSignal guard(lock);
  uint64_t left = 0;
  auto it = pairs.find(KeyOf(user, address));
  if (it != pairs.end() && it->second.lockedUntil > now) {
    Touch(it->second, now);
    left = it->second.lockedUntil - now;
  }
  auto u = users.find(user);
  // The user-wide lock-out counts for addresses outside the user's own list. With 30 seconds left
  // on the pair and 90 on the user, a foreign address gets 90 and an own one 30.
  if (u != users.end() && u->second.lockedUntil > now &&
      std::find(u->second.own.begin(), u->second.own.end(), address) == u->second.own.end())
    left = std::max(left, u->second.lockedUntil - now);
  return left;
}

VkSIPAuthGuard::Failure VkSIPAuthGuard::Failed(const std::string& user, uint32_t address, uint64_t now,
                                               const Settings& settings) {
  Tools::SWaitAndSignal guard(lock);
  const std::string key = KeyOf(user, address);
  auto it = pairs.find(key);
  if (it == pairs.end()) {
    it = pairs.emplace(key, Pair{}).first;
    it->second.order = order.insert(order.end(), key);
    it->second.windowStart = now;
  }
  Pair& pair = it->second;
  Touch(pair, now);
  Failure result;
  result.lockedNow = CountFailure(pair, now, settings.limit, settings, result.failures, result.lockSeconds);
  // Trimming may erase the very pair just counted when the others are locked, so its reference
  // must not be used from here on; the result already holds copies.
  Trim(settings.maxPairs, now, 2 * std::max(settings.windowSeconds, settings.maxLockSeconds));

  User& u = users[user];
  u.lastSeen = now;
  result.userLockedNow = CountFailure(u, now, settings.userLimit, settings, result.userFailures, result.userLockSeconds);
  TrimUsers(settings.maxPairs, now, 2 * std::max(settings.windowSeconds, settings.maxLockSeconds));
  return result;
}

void VkSIPAuthGuard::Succeeded(const std::string& user, uint32_t address) {
  bool gained = false;
  {
    Tools::SWaitAndSignal guard(lock);
    auto it = pairs.find(KeyOf(user, address));
    if (it != pairs.end()) {
      it->second.failures = 0;
      it->second.lockedUntil = 0;
    }
    std::vector<uint32_t>& own = users[user].own;
    const auto known = std::find(own.begin(), own.end(), address);
    gained = known == own.end();
    // A known address is taken out and appended again, which keeps the list ordered by last
    // success: after A, B a login from A gives B, A. The front is what falls out when the list is
    // full.
    if (!gained) own.erase(known);
    if (own.size() >= kOwnAddresses) own.erase(own.begin());
    own.push_back(address);
  }
  // Called after the lock is released, since it takes the lock itself and writes to disk; a login
  // from a known address writes nothing.
  if (gained) SaveOwnAddresses();
}

bool VkSIPAuthGuard::IsOwnAddress(const std::string& user, uint32_t address) {
  Tools::SWaitAndSignal guard(lock);
  auto u = users.find(user);
  return u != users.end() && std::find(u->second.own.begin(), u->second.own.end(), address) != u->second.own.end();
}

// Adds the addresses from the file to those in memory and makes it the target of later saves; an
// empty name turns saving off. A file that can't be opened yields no lines, and a malformed line
// is skipped.
void VkSIPAuthGuard::KeepOwnAddressesIn(const std::string& file) {
  Tools::SWaitAndSignal guard(lock);
  ownFile = file;
  if (file.empty()) return;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string dotted, user;
    in_addr address{};
    if (!(words >> dotted >> user) || inet_pton(AF_INET, dotted.c_str(), &address) != 1) continue;
    std::vector<uint32_t>& own = users[user].own;
    if (std::find(own.begin(), own.end(), address.s_addr) != own.end()) continue;
    if (own.size() >= kOwnAddresses) own.erase(own.begin());
    own.push_back(address.s_addr);
  }
}

void VkSIPAuthGuard::SaveOwnAddresses() {
  std::string file, text;
  {
    Tools::SWaitAndSignal guard(lock);
    file = ownFile;
    if (file.empty()) return;
    for (const auto& [user, entry] : users)
      for (uint32_t address : entry.own) {
        char dotted[INET_ADDRSTRLEN] = {};
        in_addr a{};
        a.s_addr = address;
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        text += std::string(dotted) + " " + user + "\n";
      }
  }
  // Written aside and renamed: a reader never sees half a file.
  const std::string aside = file + ".new";
  {
    std::ofstream out(aside, std::ios::trunc);
    out << text;
    if (!out.flush()) return;
  }
  std::rename(aside.c_str(), file.c_str());
}

// Writes the pair's failure count and lock-out time, not the user-wide ones. An event log error
// gives false instead of an exception.
bool VkSIPAuthGuard::ReportLockout(const std::string& user, const std::string& address, const Failure& failure) {
  try {
    Tools::SEventLog log;
    log.NewEvent(kEventSipAuthLockout, Tools::EventLogAuditFailure, 1);
    log.AddString(Tools::ToWideString(user));
    log.AddString(Tools::ToWideString(address));
    log.AddString(std::to_wstring(failure.failures));
    log.AddString(std::to_wstring(failure.lockSeconds));
    log.Report();
    return true;
  } catch (const Tools::SEventLogException&) {
    return false;
  }
}

size_t VkSIPAuthGuard::TrackedUsers() {
  Tools::SWaitAndSignal guard(lock);
  return users.size();
}

size_t VkSIPAuthGuard::TrackedPairs() {
  Tools::SWaitAndSignal guard(lock);
  return pairs.size();
}

}  // namespace VkSIP
