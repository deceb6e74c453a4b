// The two sets of user ids a registered device keeps for status indications: the users it watches
// and those it watches once. Each set has its own lock; the gatekeeper's status signalling fills and
// reads them.
#pragma once

#include <atomic>
#include <memory>
#include <set>

#include "velklib/Lock.h"

namespace VkGk {

template <class Device, class Id>
class SConsumer {
public:
  SConsumer() = default;
  SConsumer(const SConsumer&) = delete;
  SConsumer& operator=(const SConsumer&) = delete;
  virtual ~SConsumer() {
    delete statusIndications.load(std::memory_order_acquire);
    delete tempStatusIndications.load(std::memory_order_acquire);
  }

  std::set<Id> GetStatusIndications() { return Read(statusIndications); }
  bool AddStatusIndication(Id id) { return Add(statusIndications, id); }
  bool RemoveStatusIndication(Id id) { return Remove(statusIndications, id); }
  std::set<Id> GetTempStatusIndications() { return Read(tempStatusIndications); }
  bool AddTempStatusIndication(Id id) { return Add(tempStatusIndications, id); }
  bool RemoveTempStatusIndication(Id id) { return Remove(tempStatusIndications, id); }

private:
  // One set with its lock, made by its first addition: most devices watch nobody.
  struct SIdSet {
    Tools::SCriticalSection lock;
    std::set<Id> ids;
  };

  static std::set<Id> Read(const std::atomic<SIdSet*>& slot) {
    SIdSet* made = slot.load(std::memory_order_acquire);
    if (!made) return {};
    Tools::SWaitAndSignal guard(made->lock);
    return made->ids;
  }
  static bool Add(std::atomic<SIdSet*>& slot, Id id) {
    SIdSet* made = slot.load(std::memory_order_acquire);
    if (!made) {
      // The loser of two first additions drops its set and uses the winner's.
      auto fresh = std::make_unique<SIdSet>();
      if (slot.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel)) made = fresh.release();
    }
    Tools::SWaitAndSignal guard(made->lock);
    return made->ids.insert(id).second;
  }
  static bool Remove(std::atomic<SIdSet*>& slot, Id id) {
    SIdSet* made = slot.load(std::memory_order_acquire);
    if (!made) return false;
    Tools::SWaitAndSignal guard(made->lock);
    return made->ids.erase(id) != 0;
  }

  std::atomic<SIdSet*> statusIndications{nullptr};
  std::atomic<SIdSet*> tempStatusIndications{nullptr};
};

}  // namespace VkGk
