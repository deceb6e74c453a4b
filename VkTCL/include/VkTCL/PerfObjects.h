// The server's performance counters: the manager over its counter set "Perf_TarvoSrvPerfMgr" and the
// instances the gatekeeper, its devices and the CDR manager write. Counter position n of an instance
// is counter[n]; every write is atomic.
//
// Global object (category 1, id 0): 1-3 connected calls (all, with a trunk, internal), 4 calls
// started, 6-10 logged-on PC clients, conferences, phones, H.323 and SIP clients, 11-18 routing
// scripts and their cache, 19-20 gateways and links, 21-22 trunk and client devices, 23 thread-pool
// work items, 24 registered status indications, 25-27 work refused for load, 28-31 work refused at
// the bounds of SIP registrations, devices, SIP calls and SIP subscriptions, 32 SIP requests refused
// by the stack for overload, 33 lock-outs after wrong SIP passwords.
// Trunk objects (category 2, id = trunk id, name = trunk name) and "_Total" (id 0xFFFFFFFF): 1 calls
// now, 2 calls since reset, 3 calls now (usage), 4 maximum calls, 5 registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "perf/PerfSet.h"

namespace VkGk {

using STrunkPerfObject = Perf::SPerfInstance;

class TarvoSrvPerfMgr {
public:
  static constexpr uint32_t GlobalCategory = 1;
  static constexpr uint32_t TrunkCategory = 2;
  static constexpr uint32_t TotalsInstance = 0xFFFFFFFFu;
  static constexpr int GlobalCounters = 33;
  // Positions of the global object's counters that the protocol layers write.
  static constexpr int RefusedRegistrationsAtBound = 28;
  static constexpr int RefusedDevicesAtBound = 29;
  static constexpr int RefusedCallsAtBound = 30;
  static constexpr int RefusedSubscriptionsAtBound = 31;
  static constexpr int SipOverloadRefusals = 32;
  static constexpr int SipAuthLockouts = 33;
  static constexpr int TrunkCounters = 5;

  // The one manager of the process.
  static TarvoSrvPerfMgr& Instance();

  // Opens the counter set with the category tables; 0, or an errno value with `error` saying why.
  // `note` tells what an earlier set left behind was ("" when there was none).
  int Init(std::string& error, std::string& note);
  void UnInit();
  bool IsInitialised() const { return set.IsInitialised(); }

  // The set's lock (across processes, recursive); 0 or an errno value.
  int Lock() { return set.Lock(); }
  void Unlock() { set.Unlock(); }
  // 0, or an errno value (ENOSPC: no free slot).
  int CreateInstance(uint32_t category, uint32_t instanceId, const std::wstring& name, STrunkPerfObject** out);
  void ReleaseInstance(STrunkPerfObject* instance) { set.ReleaseInstance(instance); }

  // The process-wide global and trunk-totals objects, null while they do not exist.
  STrunkPerfObject* Global() const { return global.load(std::memory_order_acquire); }
  STrunkPerfObject* Totals() const { return totals.load(std::memory_order_acquire); }
  void SetGlobal(STrunkPerfObject* object) { global.store(object, std::memory_order_release); }
  void SetTotals(STrunkPerfObject* object) { totals.store(object, std::memory_order_release); }

private:
  TarvoSrvPerfMgr() = default;

  Perf::SPerfSet set;
  std::atomic<STrunkPerfObject*> global{nullptr};
  std::atomic<STrunkPerfObject*> totals{nullptr};
};

// The manager's set lock for a scope: taken on construction when it can be, given back at the end.
class SPerfLock {
public:
  explicit SPerfLock(TarvoSrvPerfMgr& manager) : manager(manager), result(manager.Lock()) {}
  SPerfLock(const SPerfLock&) = delete;
  SPerfLock& operator=(const SPerfLock&) = delete;
  ~SPerfLock() {
    if (result == 0) manager.Unlock();
  }
  // 0 while the lock is held, or the errno value the taking failed with.
  int Result() const { return result; }

private:
  TarvoSrvPerfMgr& manager;
  const int result;
};

// The global object's counter at `position`, or null without a global object.
std::atomic<uint32_t>* GlobalPerfCounter(int position);

}  // namespace VkGk
