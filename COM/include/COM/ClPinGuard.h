// Wrong PINs of desk-phone logons, counted per MAC address and per client connection. From the fifth
// failure on, the MAC (or the connection) must wait before its next attempt, twice as long after each
// further failure; a successful logon clears its counts.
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

  // True while the MAC or the connection waits; `waitSeconds` then tells how long still (at least 1).
  bool IsLockedOut(const std::wstring& mac, const void* connection, int& waitSeconds);
  void Failed(const std::wstring& mac, const void* connection);
  void Succeeded(const std::wstring& mac, const void* connection);
  void ForgetConnection(const void* connection);
  // The wait after the fifth failure (30 s; tests shorten it). Waits never exceed an hour.
  void SetBaseDelay(std::chrono::milliseconds delay);
  void Clear();

private:
  using Clock = std::chrono::steady_clock;
  struct SCount {
    int failures = 0;
    Clock::time_point until{};
  };
  void Count(SCount& count, Clock::time_point now);
  static bool Waits(const SCount& count, Clock::time_point now, int& waitSeconds);

  std::mutex lock;
  std::map<std::wstring, SCount> byMac;
  std::map<const void*, SCount> byConnection;
  std::chrono::milliseconds baseDelay{30000};
};

SClPinGuard& PinGuard();

}  // namespace ClientCom
