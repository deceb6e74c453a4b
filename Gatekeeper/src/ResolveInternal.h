// What one address resolution carries from step to step, and small helpers its sources share.
#pragma once

#include <string>
#include <vector>

#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/ResolveAddressParamsImpl.h"
#include "GkInternal.h"

namespace VkGk {

struct SGatekeeperImpl::SResolveState {
  SResolveState(SResolveAddressParamsImpl& params, VkTCL::SBandwidthAllocations* allocations)
      : p(params), allocations(allocations), trace(static_cast<unsigned long>(params.GetTraceId())) {}

  SResolveAddressParamsImpl& p;
  VkTCL::SBandwidthAllocations* allocations;
  unsigned long trace;
  SConfigStore::STarvoServer::CMTarvoServerFacade facade;
  int callingType = 0, callingId = 0;  // the calling device's login
  int dialingType = 0, dialingId = 0;  // the dialing device's login
  bool internal = false;               // an internal destination was found
  int internalResult = 0;
  bool mobile = false;                 // the internal search matched a mobile number
  bool fax = false;                    // a T.38 fax call
  bool data = false;                   // a data/modem call
  VkTCL::SAddressParams prepared;      // the called address before conversion
  int result = 0;                      // the main result
  // The gatekeeper's trunk turn, from the first trunk selection to the resolution's end.
  std::unique_lock<Tools::SMutex> trunkTurn;

  bool DialingIsTrunk() const { return dialingType == VkTCL::EntityType::Trunk; }
};

namespace Internal {

// Results that count as "found".
inline bool IsFound(int result) {
  return result == VkTCL::ResolveResult::Success || result == VkTCL::ResolveResult::UserUnregistered ||
         result == VkTCL::ResolveResult::SuccessGroup ||
         result == VkTCL::ResolveResult::SuccessConferenceNoCallsAllowed;
}

// The name of a resolve result for a narrow trace line.
std::string ResultName(int result);

inline bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A copy of an address with its number and the number type and plan reset, as converted numbers are
// kept.
inline VkTCL::SAddressParams Converted(const VkTCL::SAddressParams& address) {
  VkTCL::SAddressParams out(address);
  out.SetNumType(0);
  out.SetNumPlan(0);
  return out;
}

// Devices held with one reference each, released when the holder goes.
struct SHeldDevices {
  explicit SHeldDevices(std::vector<SDeviceImpl*> devices) : list(std::move(devices)) {}
  SHeldDevices(const SHeldDevices&) = delete;
  SHeldDevices& operator=(const SHeldDevices&) = delete;
  ~SHeldDevices();
  std::vector<SDeviceImpl*> list;
};

}  // namespace Internal

#define ADR_TRACE(level, state, name, message) \
  VK_TRACE((level), ::VkGk::SGatekeeperImpl::TraceAdr(), this, (state).trace, (name), message)

}  // namespace VkGk
