#include "COM/ClPinGuard.h"

#include <algorithm>

namespace ClientCom {

namespace {
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(1);
// Entries of MACs that stopped failing are dropped once the map grows this large.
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

bool SClPinGuard::IsLockedOut(const std::wstring& mac, const void* connection, int& waitSeconds) {
  std::lock_guard<std::mutex> guard(lock);
  const Clock::time_point now = Clock::now();
  auto byMacIt = byMac.find(mac);
  if (byMacIt != byMac.end() && Waits(byMacIt->second, now, waitSeconds)) return true;
  auto byConnIt = connection ? byConnection.find(connection) : byConnection.end();
  return byConnIt != byConnection.end() && Waits(byConnIt->second, now, waitSeconds);
}

void SClPinGuard::Count(SCount& count, Clock::time_point now) {
  ++count.failures;
  if (count.failures < FreeFailures) return;
  const int doublings = std::min(count.failures - FreeFailures, 20);
  std::chrono::milliseconds wait = baseDelay * (1LL << doublings);
  count.until = now + std::min(wait, kLongestWait);
}

void SClPinGuard::Failed(const std::wstring& mac, const void* connection) {
  std::lock_guard<std::mutex> guard(lock);
  const Clock::time_point now = Clock::now();
  if (byMac.size() > kPruneAbove)
    std::erase_if(byMac, [&](const auto& entry) { return now >= entry.second.until + kLongestWait; });
  Count(byMac[mac], now);
  if (connection) Count(byConnection[connection], now);
}

void SClPinGuard::Succeeded(const std::wstring& mac, const void* connection) {
  std::lock_guard<std::mutex> guard(lock);
  byMac.erase(mac);
  if (connection) byConnection.erase(connection);
}

void SClPinGuard::ForgetConnection(const void* connection) {
  std::lock_guard<std::mutex> guard(lock);
  byConnection.erase(connection);
}

void SClPinGuard::SetBaseDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(lock);
  baseDelay = delay;
}

void SClPinGuard::Clear() {
  std::lock_guard<std::mutex> guard(lock);
  byMac.clear();
  byConnection.clear();
}

}  // namespace ClientCom
