#include "COM/ClPinGuard.h"

#include <algorithm>

namespace ClientCom {

namespace {
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(1);
// Entries that stopped failing are dropped once a map grows this large.
constexpr size_t kPruneAbove = 10000;
}  // namespace

SClPinGuard& PinGuard() {
  static SClPinGuard guard;
  return guard;
}

bool SClPinGuard::Waits(const SCount& count, Clock::time_point now, int& waitSeconds) {
  if (count.failures < FreeFailures || now >= count.until) return false;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(count.until - now).count();
  waitSeconds = std::max<int>(1, static_cast<int>(left) + 1);
  return true;
}

std::wstring SClPinGuard::MacKey(const std::wstring& mac, const std::string& caller) {
  return std::wstring(caller.begin(), caller.end()) + L'\n' + mac;
}

bool SClPinGuard::IsLockedOut(const std::wstring& mac, const std::string& caller, int& waitSeconds) {
  std::lock_guard<std::mutex> guard(lock);
  const Clock::time_point now = Clock::now();
  auto byMacIt = byMac.find(MacKey(mac, caller));
  if (byMacIt != byMac.end() && Waits(byMacIt->second, now, waitSeconds)) return true;
  auto byCallerIt = byCaller.find(caller);
  return byCallerIt != byCaller.end() && Waits(byCallerIt->second, now, waitSeconds);
}

std::chrono::milliseconds SClPinGuard::Delay(int failures) {
  if (failures < FreeFailures) return std::chrono::milliseconds(0);
  const int doublings = std::min(failures - FreeFailures, 20);
  return std::min<std::chrono::milliseconds>(baseDelay * (1LL << doublings), kLongestWait);
}

void SClPinGuard::Count(SCount& count, Clock::time_point now) {
  ++count.failures;
  if (count.failures >= FreeFailures) count.until = now + Delay(count.failures);
}

template <class Map>
void SClPinGuard::Prune(Map& map, Clock::time_point now) {
  if (map.size() > kPruneAbove)
    std::erase_if(map, [&](const auto& entry) { return now >= entry.second.until + kLongestWait; });
}

void SClPinGuard::Failed(const std::wstring& mac, const std::string& caller) {
  std::lock_guard<std::mutex> guard(lock);
  const Clock::time_point now = Clock::now();
  Prune(byMac, now);
  Prune(byCaller, now);
  Count(byMac[MacKey(mac, caller)], now);
  Count(byCaller[caller], now);
}

void SClPinGuard::Succeeded(const std::wstring& mac, const std::string& caller) {
  std::lock_guard<std::mutex> guard(lock);
  byMac.erase(MacKey(mac, caller));
  byCaller.erase(caller);
}

void SClPinGuard::SetBaseDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(lock);
  baseDelay = delay;
}

void SClPinGuard::Clear() {
  std::lock_guard<std::mutex> guard(lock);
  byMac.clear();
  byCaller.clear();
}

}  // namespace ClientCom
