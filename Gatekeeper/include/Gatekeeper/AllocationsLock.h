// Holds a call's bandwidth allocations locked for a scope, through the interface's own Lock and
// Unlock (the object's own lock, whichever kind it is).
#pragma once

#include "VkTCL/Gatekeeper.h"

namespace PBXCtl {

class SAllocationsLock {
public:
  explicit SAllocationsLock(VkTCL::SBandwidthAllocations& allocations) : allocations(allocations) {
    allocations.Lock();
  }
  ~SAllocationsLock() { allocations.Unlock(); }
  SAllocationsLock(const SAllocationsLock&) = delete;
  SAllocationsLock& operator=(const SAllocationsLock&) = delete;

private:
  VkTCL::SBandwidthAllocations& allocations;
};

}  // namespace PBXCtl
