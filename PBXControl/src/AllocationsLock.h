// The lock of a call's bandwidth allocations, held for a scope.
#pragma once

#include "VkTCL/Gatekeeper.h"

namespace PBXCtl {

class SAllocationsLock {
public:
  explicit SAllocationsLock(VkTCL::SBandwidthAllocations& allocations) : allocations(allocations) {
    allocations.Lock();
  }
  SAllocationsLock(const SAllocationsLock&) = delete;
  SAllocationsLock& operator=(const SAllocationsLock&) = delete;
  ~SAllocationsLock() { allocations.Unlock(); }

private:
  VkTCL::SBandwidthAllocations& allocations;
};

}  // namespace PBXCtl
