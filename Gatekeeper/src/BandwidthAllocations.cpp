// A call's bandwidth allocations, and the gatekeeper's step that takes the units for a resolution.
#include "Gatekeeper/Bandwidth.h"
#include "GkInternal.h"
#include "velklib/LockGuard.h"

namespace PBXCtl {

#define BW_TRACE(level, context, name, message) \
  VK_TRACE((level), ::PBXCtl::TraceBandwidth(), (context), 0, (name), message)

namespace {

// The container, or null with a trace line: a build or a test without it enforces no limits.
SPBXBwLtdCont* Container(const void* context, const char* name) {
  SPBXBwLtdCont* container = SPBXBwLtdCont::Instance();
  if (!container) BW_TRACE(Tools::TraceError, context, name, "() no bandwidth container");
  return container;
}

}  // namespace

SPBXBandwidthAllocations::SPBXBandwidthAllocations(const void* owner) : owner(owner) {}

SPBXBandwidthAllocations::~SPBXBandwidthAllocations() {
  // Nobody else holds a reference any more, so no lock is taken.
  if (allocations.empty()) {
    BW_TRACE(Tools::TraceInfo3, owner, "SPBXBwAllocs::~SPBXBwAllocs", "() no allocations to free");
    return;
  }
  BW_TRACE(Tools::TraceWarning, owner, "SPBXBwAllocs::~SPBXBwAllocs",
           "() Freeing allocations on " << allocations.size() << " locations.");
  SPBXBwLtdCont* container = Container(owner, "SPBXBwAllocs::~SPBXBwAllocs");
  if (!container) return;
  for (const auto& [location, count] : allocations)
    if (count != 0) container->FreeBandwidth(static_cast<int>(location), count, owner);
}

bool SPBXBandwidthAllocations::Add(uint32_t location, uint32_t amount) {
  Tools::SLockGuard guard(mutex);
  SPBXBwLtdCont* container = Container(owner, "SPBXBwAllocs::Add");
  bool done = container && container->AllocateBandwidth1(static_cast<int>(location), amount, owner);
  if (done)
    allocations[location] += amount;
  else
    BW_TRACE(Tools::TraceInfo3, owner, "SPBXBwAllocs::Add",
             "() Allocating " << amount << " on location " << location << " failed.");
  return done;
}

bool SPBXBandwidthAllocations::Sub(uint32_t location, uint32_t amount) {
  Tools::SLockGuard guard(mutex);
  bool done = false;
  auto held = allocations.find(location);
  if (held == allocations.end()) {
    BW_TRACE(Tools::TraceError, owner, "SPBXBwAllocs::Sub",
             "() No bandwidth allocated on location " << location << ".");
  } else if (held->second < amount) {
    BW_TRACE(Tools::TraceError, owner, "SPBXBwAllocs::Sub",
             "() Can not free " << amount << " on location " << location << " as only " << held->second
                                << " is allocated.");
  } else {
    SPBXBwLtdCont* container = Container(owner, "SPBXBwAllocs::Sub");
    done = container && container->FreeBandwidth(static_cast<int>(location), amount, owner);
    if (done) {
      held->second -= amount;
      if (held->second == 0) allocations.erase(held);
    } else {
      BW_TRACE(Tools::TraceInfo3, owner, "SPBXBwAllocs::Sub",
               "() Freed " << amount << " on location " << location << " failed.");
    }
  }
  return done;
}

void SPBXBandwidthAllocations::Clear() {
  Tools::SLockGuard guard(mutex);
  if (SPBXBwLtdCont* container = allocations.empty() ? nullptr : Container(owner, "SPBXBwAllocs::Clear"))
    for (const auto& [location, count] : allocations)
      if (count != 0) container->FreeBandwidth(static_cast<int>(location), count, owner);
  allocations.clear();
}

uint32_t SPBXBandwidthAllocations::Held(uint32_t location) {
  Tools::SLockGuard guard(mutex);
  auto held = allocations.find(location);
  return held == allocations.end() ? 0 : held->second;
}

}  // namespace PBXCtl

namespace VkGk {

#define GKBW_TRACE(level, id, message) \
  VK_TRACE((level), SGatekeeperImpl::TraceGk(), this, (id), "SGkImpl::AllocateBandwidth", message)

int SGatekeeperImpl::AllocateBandwidth(VkTCL::SResolveAddressParams* params,
                                       VkTCL::SBandwidthAllocations* allocations, unsigned long traceId) {
  using PBXCtl::SPBXBandwidthAllocations;
  if (!params) {
    GKBW_TRACE(Tools::TraceError, traceId, "() no resolve record");
    return VkTCL::ResolveResults::InvalidArg;
  }
  auto* ours = allocations ? dynamic_cast<SPBXBandwidthAllocations*>(allocations) : nullptr;
  if (!ours) {
    GKBW_TRACE(Tools::TraceError, traceId, "() no allocations object " << static_cast<const void*>(allocations));
    return VkTCL::ResolveResults::Failure;
  }
  PBXCtl::SPBXBwLtdCont* container = PBXCtl::SPBXBwLtdCont::Instance();
  if (!container) {
    // Without the container no location has a limit.
    GKBW_TRACE(Tools::TraceInfo, traceId, "() no bandwidth container, nothing allocated");
    return VkTCL::ResolveResults::Success;
  }
  GK_LOCK(*this);
  VkTCL::SDevice* calling = params->GetCallingDevice();
  int callingLocation = 0;
  VkTCL::SResolveAddressParams::SResolvedDeviceList& resolved = params->GetRslvdDevs();
  if (!container->GetLocFromDevice(calling, callingLocation, this)) {
    GKBW_TRACE(Tools::TraceError, traceId, "() No location for CallingDevice " << static_cast<const void*>(calling));
    resolved.clear();
    return VkTCL::ResolveResults::Failure;
  }
  const bool hadDevices = !resolved.empty();
  resolved = AllocateForResolved(params, *ours, *container, callingLocation, traceId);
  if (hadDevices && resolved.empty()) {
    GKBW_TRACE(Tools::TraceInfo3, traceId, "() No channel available because not sufficient bandwidth available.");
    return VkTCL::ResolveResults::NoChannelAvailable;
  }
  return VkTCL::ResolveResults::Success;
}

// The resolved devices that keep their place, under the call's allocations lock: one unit is taken
// at each remote location a device is at, and one at the caller's when any device needs it.
VkTCL::SResolveAddressParams::SResolvedDeviceList SGatekeeperImpl::AllocateForResolved(
    VkTCL::SResolveAddressParams* params, PBXCtl::SPBXBandwidthAllocations& ours, PBXCtl::SPBXBwLtdCont& container,
    int callingLocation, unsigned long traceId) {
  VkTCL::SResolveAddressParams::SResolvedDeviceList staying;
  bool callingNeedsUnit = false;
  Tools::SLockGuard guard(ours);
  auto& map = ours.Map();
  for (const auto& info : params->GetRslvdDevs()) {
    VkTCL::SDevice* device = info.GetDevice();
    const void* pointer = device;
    if (device && device->GetDeviceType() == VkTCL::DeviceTypes::Conference) {
      GKBW_TRACE(Tools::TraceInfo3, traceId,
                 "() Resolved device " << pointer
                                       << " is conference device. Bandwidth allocation on calling device necessary.");
      callingNeedsUnit = true;
      staying.push_back(info);
      continue;
    }
    int location = 0;
    if (!container.GetLocFromDevice(device, location, this)) {
      GKBW_TRACE(Tools::TraceError, traceId, "() No location for resolved device " << pointer);
      continue;
    }
    if (location == callingLocation) {
      staying.push_back(info);
      continue;
    }
    const uint32_t key = static_cast<uint32_t>(location);
    auto held = map.find(key);
    if (held == map.end() || held->second == 0) {
      if (!container.AllocateBandwidth1(location, 1, this)) {
        GKBW_TRACE(Tools::TraceInfo, traceId, "() No bandwidth available for resolved device " << pointer);
        continue;
      }
      map[key] = 1;
      GKBW_TRACE(Tools::TraceInfo3, traceId,
                 "() Allocated bandwidth (1) for resolved device "
                     << pointer << ". Bandwidth allocated by this call hub at location " << location << " is "
                     << map[key] << ".");
    }
    callingNeedsUnit = true;
    staying.push_back(info);
  }
  auto callingHeld = map.find(static_cast<uint32_t>(callingLocation));
  if (callingNeedsUnit && (callingHeld == map.end() || callingHeld->second == 0)) {
    GKBW_TRACE(Tools::TraceInfo3, traceId,
               "() [Allocated bandwidth] resolved addr params " << static_cast<const void*>(params)
                                                                << ", bandwidth allocation container "
                                                                << static_cast<const void*>(&ours) << ".");
    if (ours.Add(static_cast<uint32_t>(callingLocation), 1)) {
      GKBW_TRACE(Tools::TraceInfo3, traceId, "() Allocated bandwidth (1) for calling location " << callingLocation);
    } else {
      GKBW_TRACE(Tools::TraceInfo, traceId,
                 "() Bandwidth allocation for calling location " << callingLocation << " failed.");
      staying.clear();
      ours.Clear();
    }
  }
  return staying;
}

}  // namespace VkGk
