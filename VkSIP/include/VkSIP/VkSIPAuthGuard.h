// Password guessing: failed digest answers counted per user and source address. After `limit`
// failures within `windowSeconds` the pair is locked out, for a time that doubles with each lock-out
// of the pair up to `maxLockSeconds`; while locked, answers of that pair are not checked at all, so
// even the right password proves nothing from there. Other addresses of the same user are not
// affected. The table is bounded: the pairs seen least recently make room, except those whose
// lock-out is still running.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "velklib/Lock.h"

namespace VkSIP {

// Audit failure of category 1: user, source address, failures and the lock-out's seconds.
inline constexpr unsigned kEventSipAuthLockout = 0xC1023014;

class VkSIPAuthGuard {
public:
  struct Settings {
    unsigned limit = 5;
    uint64_t windowSeconds = 60;
    uint64_t lockSeconds = 30;
    uint64_t maxLockSeconds = 900;
    size_t maxPairs = 10000;
  };

  // What a failure did to its pair.
  struct Failure {
    bool lockedNow = false;    // this failure started a lock-out: the one to report
    unsigned failures = 0;     // in the current window
    uint64_t lockSeconds = 0;  // of the lock-out it started
  };

  // Settings "SIPAuthFailureLimit", "SIPAuthFailureWindow", "SIPAuthLockoutTime",
  // "SIPAuthMaxLockoutTime" and "SIPAuthMaxTrackedSources" of the Options section. Any thread; kept
  // between calls and read again once the section changed or a second passed.
  static Settings ReadSettings();

  // Seconds left of the pair's lock-out; 0 when it may be checked.
  uint64_t LockedFor(const std::string& user, uint32_t address, uint64_t now);
  Failure Failed(const std::string& user, uint32_t address, uint64_t now, const Settings& settings);
  // A correct answer: the pair starts afresh (its count of earlier lock-outs stays while it is known).
  void Succeeded(const std::string& user, uint32_t address);

  // The one event of a lock-out; false when the event log could not take it.
  static bool ReportLockout(const std::string& user, const std::string& address, const Failure& failure);

  size_t TrackedPairs();

private:
  struct Pair {
    uint64_t windowStart = 0;
    unsigned failures = 0;
    uint64_t lockedUntil = 0;
    unsigned lockouts = 0;
    uint64_t lastSeen = 0;
    std::list<std::string>::iterator order;
  };
  static std::string KeyOf(const std::string& user, uint32_t address);
  void Touch(Pair& pair, uint64_t now);
  void Trim(size_t maxPairs, uint64_t now, uint64_t forgetAfter);

  Tools::SCriticalSection lock;
  std::unordered_map<std::string, Pair> pairs;
  std::list<std::string> order;  // least recently seen first
};

}  // namespace VkSIP
