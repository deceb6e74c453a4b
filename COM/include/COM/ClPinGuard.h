// Wrong PINs of desk-phone logons, counted against the one who tries them: per caller (the account or
// certificate the client connected as; a new connection or a made-up MAC does not start afresh) and
// per MAC address of that caller (so that one caller's guesses never lock out another caller's phone).
// From the fifth failure on, the MAC (or the caller) must wait before its next attempt, twice as long
// after each further failure; a successful logon clears its counts. No count is kept against the users
// whose PINs were tried: a sweep by one caller locks nobody else out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ClientCom {

class SClPinGuard {
public:
  static constexpr int FreeFailures = 5;

  // True while the MAC or the caller waits; `waitSeconds` then tells how long still (at least 1).
  bool IsLockedOut(const std::wstring& mac, const std::string& caller, int& waitSeconds);
  void Failed(const std::wstring& mac, const std::string& caller);
  void Succeeded(const std::wstring& mac, const std::string& caller);
  // The wait after the fifth failure (30 s; tests shorten it). Waits never exceed an hour.
  void SetBaseDelay(std::chrono::milliseconds delay);
  // The wait after `failures` failures (none below FreeFailures).
  std::chrono::milliseconds Delay(int failures);
  void Clear();

private:
  using Clock = std::chrono::steady_clock;
  struct SCount {
    int failures = 0;
    Clock::time_point until{};
  };
  void Count(SCount& count, Clock::time_point now);
  static bool Waits(const SCount& count, Clock::time_point now, int& waitSeconds);
  template <class Map>
  static void Prune(Map& map, Clock::time_point now);

  std::mutex lock;
  static std::wstring MacKey(const std::wstring& mac, const std::string& caller);

  std::map<std::wstring, SCount> byMac;  // by caller and MAC
  std::map<std::string, SCount> byCaller;
  std::chrono::milliseconds baseDelay{30000};
};

SClPinGuard& PinGuard();

}  // namespace ClientCom
