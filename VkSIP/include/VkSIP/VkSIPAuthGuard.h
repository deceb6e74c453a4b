// Password guessing: failed digest answers counted per user and source address. After `limit`
// failures within `windowSeconds` the pair is locked out, for a time that doubles with each lock-out
// of the pair up to `maxLockSeconds`; while locked, answers of that pair are not checked at all, so
// even the right password proves nothing from there. Other addresses of the same user are not
// affected by that. Failures are also counted per user across all addresses: after `userLimit` of
// them within the window the user is locked out everywhere except at the addresses from which he
// answered right before (his own phones, remembered across restarts where a file is named), for a time that doubles with each such lock-out, so a
// guesser spreading over many addresses gets as few guesses as one, and cannot shut a user out of
// his own phone. The tables are bounded: the entries seen least recently make room, except those
// whose lock-out is still running.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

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
    unsigned userLimit = 20;
  };

  // What a failure did to its pair.
  struct Failure {
    bool lockedNow = false;    // this failure started a lock-out: the one to report
    unsigned failures = 0;     // in the current window
    uint64_t lockSeconds = 0;  // of the lock-out it started
    bool userLockedNow = false;    // it started a lock-out of the user at every address but his own
    unsigned userFailures = 0;     // of the user from any address, in the current window
    uint64_t userLockSeconds = 0;  // of that lock-out
  };

  // Settings "SIPAuthFailureLimit", "SIPAuthFailureWindow", "SIPAuthLockoutTime",
  // "SIPAuthMaxLockoutTime", "SIPAuthMaxTrackedSources" and "SIPAuthUserFailureLimit" of the Options section. Any thread; kept
  // between calls and read again once the section changed or a second passed.
  static Settings ReadSettings();

  // Seconds left of the pair's lock-out; 0 when it may be checked.
  uint64_t LockedFor(const std::string& user, uint32_t address, uint64_t now);
  Failure Failed(const std::string& user, uint32_t address, uint64_t now, const Settings& settings);
  // A correct answer: the pair starts afresh (its count of earlier lock-outs stays while it is known),
  // and the address is the user's own from now on.
  void Succeeded(const std::string& user, uint32_t address);
  // Keeps the users' own addresses in `file` (a line "<address> <user>" each, the address in dotted
  // form): read now, written again whenever a user gains one, so that after a restart a guesser
  // still cannot lock a user out of the phones he used before. Empty: kept in memory only.
  void KeepOwnAddressesIn(const std::string& file);
  // Whether `address` is one of the user's own.
  bool IsOwnAddress(const std::string& user, uint32_t address);

  // The one event of a lock-out; false when the event log could not take it.
  static bool ReportLockout(const std::string& user, const std::string& address, const Failure& failure);

  size_t TrackedPairs();
  size_t TrackedUsers();

private:
  // Failures counted in a window, and the lock-outs they led to.
  struct Count {
    uint64_t windowStart = 0;
    unsigned failures = 0;
    uint64_t lockedUntil = 0;
    unsigned lockouts = 0;
    uint64_t lastSeen = 0;
  };
  struct Pair : Count {
    std::list<std::string>::iterator order;
  };
  struct User : Count {
    std::vector<uint32_t> own;  // addresses the user answered right from, latest last
  };
  static constexpr size_t kOwnAddresses = 16;
  static std::string KeyOf(const std::string& user, uint32_t address);
  void TrimUsers(size_t maxUsers, uint64_t now, uint64_t forgetAfter);
  // One failure more in `count`'s window; true when it starts a lock-out (of `lockSeconds`).
  static bool CountFailure(Count& count, uint64_t now, unsigned limit, const Settings& settings, unsigned& failures,
                           uint64_t& lockSeconds);
  void Touch(Pair& pair, uint64_t now);
  void Trim(size_t maxPairs, uint64_t now, uint64_t forgetAfter);

  void SaveOwnAddresses();

  Tools::SCriticalSection lock;
  std::string ownFile;
  std::unordered_map<std::string, Pair> pairs;
  std::list<std::string> order;  // least recently seen first
  std::unordered_map<std::string, User> users;
};

}  // namespace VkSIP
