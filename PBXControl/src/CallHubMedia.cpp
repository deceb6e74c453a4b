// Passing media descriptions between the legs, narrowed to the call's codec, and the location
// bandwidth of held calls.
#include "velklib/LockGuard.h"

#include "Gatekeeper/Bandwidth.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "VkTCL/Device.h"
#include "velklib/Trace.h"

namespace PBXCtl {

// Usable only inside SPBXCallHub members, because it reads this, TraceModule() and GetCallId();
// name must be a string literal, since it is joined to the prefix at compile time.
#define MEDIA_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetCallId(), "SPBXCallHub::" name, message)

namespace {

// The result points into the caller's list and is valid only while that list stays unchanged. With
// two entries of one codec the earlier one wins.
const VkTCL::SMediaChannelInfo* FirstOfCodec(const VkTCL::SMediaChannelInfoList& list, int codec) {
  for (size_t i = 0; i < list.Size(); ++i)
    if (list[i].codec == codec) return &list[i];
  return nullptr;
}

const char* Side(bool calling) { return calling ? "calling" : "called"; }

}  // namespace

// Returns true when nothing was passed on and false once the other legs were signalled. A resolved
// codec narrows the list to one entry; while the codec is Undefined the full list goes out.
bool SPBXCallHub::DistributeMInfoA(SPBXCtlMediaInfoAEvt& event) {
  VkTCL::SMediaChannelInfoList send;
  const int codec = hubMediaInfo.codec;
  if (codec != VkTCL::CodecTypes::Undefined) {
    const VkTCL::SMediaChannelInfo* channel = FirstOfCodec(event.mediaInfo, codec);
    if (!channel) {
      MEDIA_TRACE(Tools::TraceError, "DistributeMInfoA", "() no matching codec");
      return true;
    }
    send.Add(*channel);
  } else {
    send = event.mediaInfo;
  }
  for (VkTCL::STclCall* leg : Legs()) {
    if (leg == event.GetLeg()) continue;
    auto* pbx = dynamic_cast<SPBXCall*>(leg);
    // A cast that yields null does not exclude the leg: legs of other classes still get the info,
    // only BusyInfoReq legs are left out.
    if (pbx && pbx->callType == VkTCL::CallTypes::BusyInfoReq) continue;
    leg->SignalMediaInfo(&send, true);
  }
  return false;
}

// The reverse direction of DistributeMInfoA: the description of an outgoing leg goes to the first
// call alone, cut to one channel. True again means that nothing was sent.
bool SPBXCallHub::DistributeMInfoB(SPBXCtlMediaInfoBEvt& event) {
  if (event.GetLeg() == firstCall.call) {
    MEDIA_TRACE(Tools::TraceError, "DistributeMInfoB", "() MInfoB event from originator? weird.");
    return true;
  }
  const VkTCL::SMediaChannelInfo* channel = FirstOfCodec(event.mediaInfo, hubMediaInfo.codec);
  if (!channel) {
    MEDIA_TRACE(Tools::TraceError, "DistributeMInfoB", "() MInfoB event: NO matching codec!");
    return true;
  }
  if (!firstCall.call) return true;
  VkTCL::SMediaChannelInfoList send;
  send.Add(*channel);
  firstCall.call->SignalMediaInfo(&send, true);
  return false;
}

// The out pointers refer to the hub's own hold fields for this side, so a caller sees later
// changes too. For a conference device the method returns true before writing them, so callers
// must initialise them.
bool SPBXCallHub::AllocateBandwidthHld(VkTCL::STclCall* leg, int** amountOut, int** locationOut) {
  const bool calling = leg && leg == firstCall.call;
  MEDIA_TRACE(Tools::TraceInfo3, "AllocateBandwidthHld",
              "(call " << leg << " [" << Side(calling) << " party call leg], bandwidth ptr " << amountOut
                       << ", location ptr " << locationOut << ")");
  VkTCL::SDevice* device = leg ? leg->GetDevice() : nullptr;
  if (device && device->GetDeviceType() == VkTCL::DeviceTypes::Conference) return true;
  int* amount = HoldAmountOf(calling);
  int* location = HoldLocationOf(calling);
  if (amountOut) *amountOut = amount;
  if (locationOut) *locationOut = location;
  // One booking per side: a second request before FreeBandwidthForHold is refused, which keeps the
  // stored amount and location paired.
  if (*amount != 0) {
    MEDIA_TRACE(Tools::TraceError, "AllocateBandwidthHld",
                "() Bandwidth already allocated on this call [" << Side(calling) << " party call leg]");
    return false;
  }
  if (!device) {
    MEDIA_TRACE(Tools::TraceError, "AllocateBandwidthHld", "() no device");
    return false;
  }
  SPBXBwLtdCont* container = SPBXBwLtdCont::Instance();
  if (!container || !container->GetLocFromDevice(device, *location, this)) {
    MEDIA_TRACE(Tools::TraceError, "AllocateBandwidthHld", "() no location for device");
    return false;
  }
  auto* allocations = dynamic_cast<SPBXBandwidthAllocations*>(bandwidthAllocations);
  if (!allocations) return true;
  bool ok = true;
  {
    // The guard spans both the look-up and Add, so the decision still fits the map when the unit
    // is booked.
    Tools::SLockGuard guard(*allocations);
    auto& map = allocations->Map();
    auto it = map.find(static_cast<uint32_t>(*location));
    // Only a location without usage gets a unit. If location 5 stands at 0, Add(5, 1) runs and
    // amount becomes 1; if it stands at 3, nothing is added, amount stays 0 and the method still
    // succeeds.
    if (it == map.end() || it->second == 0) {
      ok = allocations->Add(static_cast<uint32_t>(*location), 1);
      if (ok) *amount = 1;
    }
  }
  if (!ok) {
    MEDIA_TRACE(Tools::TraceError, "AllocateBandwidthHld", "() Bandwidth allocation failed for " << Side(calling) << " party call leg.");
    return false;
  }
  if (*amount) MEDIA_TRACE(Tools::TraceInfo, "AllocateBandwidthHld", "() Bandwidth allocated for " << Side(calling) << " party call leg.");
  return true;
}

bool SPBXCallHub::FreeBandwidthForHold(VkTCL::STclCall* leg) {
  const bool calling = leg && leg == firstCall.call;
  MEDIA_TRACE(Tools::TraceInfo3, "FreeBandwidthForHold", "(call " << leg << " [" << Side(calling) << " party call leg])");
  if (!leg) {
    MEDIA_TRACE(Tools::TraceError, "FreeBandwidthForHold", "() a_pcCallOnHold is NULL.");
    return false;
  }
  // The flag works once and keeps the booking alive: nothing is subtracted. For the calling leg,
  // amount 1 at location 5 moves to the called side and the calling side becomes 0 and 0.
  if (holdBandwidthFlag) {
    if (calling) {
      *HoldAmountOf(false) = *HoldAmountOf(true);
      *HoldLocationOf(false) = *HoldLocationOf(true);
      *HoldAmountOf(true) = 0;
      *HoldLocationOf(true) = 0;
    }
    holdBandwidthFlag = false;
    return true;
  }
  int* amount = HoldAmountOf(calling);
  int* location = HoldLocationOf(calling);
  if (*amount == 0) {
    MEDIA_TRACE(Tools::TraceInfo3, "FreeBandwidthForHold", "() No bandwidth allocated for " << Side(calling) << " party call leg.");
    return true;
  }
  bool ok = false;
  if (bandwidthAllocations) {
    Tools::SLockGuard guard(*bandwidthAllocations);
    ok = bandwidthAllocations->Sub(static_cast<uint32_t>(*location), static_cast<uint32_t>(*amount));
  }
  *amount = 0;
  *location = 0;
  // Both fields are already cleared here, so a failed release is reported once; a repeated call
  // finds amount 0 and returns true.
  if (!ok) {
    MEDIA_TRACE(Tools::TraceError, "FreeBandwidthForHold", "() Freeing bandwidth failed for " << Side(calling) << " party call leg.");
    return false;
  }
  MEDIA_TRACE(Tools::TraceInfo3, "FreeBandwidthForHold", "() Freed bandwidth for " << Side(calling) << " party call leg.");
  return true;
}

}  // namespace PBXCtl
