// The two sets of user ids a registered device keeps for status indications: the users it watches
// and those it watches once. Each set has its own lock; the gatekeeper's status signalling fills and
// reads them.
#pragma once

#include <set>

#include "velklib/Lock.h"

namespace VkGk {

template <class Device, class Id>
class SConsumer {
public:
  SConsumer() = default;
  SConsumer(const SConsumer&) = delete;
  SConsumer& operator=(const SConsumer&) = delete;
  virtual ~SConsumer() = default;

  std::set<Id> GetStatusIndications() {
    Tools::SWaitAndSignal guard(statusLock);
    return statusIndications;
  }
  bool AddStatusIndication(Id id) {
    Tools::SWaitAndSignal guard(statusLock);
    return statusIndications.insert(id).second;
  }
  bool RemoveStatusIndication(Id id) {
    Tools::SWaitAndSignal guard(statusLock);
    return statusIndications.erase(id) != 0;
  }
  std::set<Id> GetTempStatusIndications() {
    Tools::SWaitAndSignal guard(tempLock);
    return tempStatusIndications;
  }
  bool AddTempStatusIndication(Id id) {
    Tools::SWaitAndSignal guard(tempLock);
    return tempStatusIndications.insert(id).second;
  }
  bool RemoveTempStatusIndication(Id id) {
    Tools::SWaitAndSignal guard(tempLock);
    return tempStatusIndications.erase(id) != 0;
  }

private:
  Tools::SCriticalSection statusLock;
  std::set<Id> statusIndications;
  Tools::SCriticalSection tempLock;
  std::set<Id> tempStatusIndications;
};

}  // namespace VkGk
