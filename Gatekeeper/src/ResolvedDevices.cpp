// The last step of a resolution: from the found devices to the devices that are rung. The media
// channel most of them support, the mobile-extension and device-class rules, the least-cost carrier of
// trunk destinations, each destination's number, the location bandwidth and an outgoing channel each.
#include <atomic>
#include <sstream>

#include "Gatekeeper/Bandwidth.h"
#include "Gatekeeper/DeviceImpl.h"
#include "ResolveInternal.h"
#include "VkTCL/LcrEngine.h"
#include "velklib/Time.h"

namespace VkGk {

using namespace Internal;
namespace RR = VkTCL::ResolveResults;
using namespace SConfigStore::STarvoServer;
using SResolvedDeviceInfo = VkTCL::SResolveAddressParams::SResolvedDeviceInfo;

namespace {

// Narrows the resolution's device list to what can be rung and takes resources only at the end.
// PrepareResolvedDevices settles on one codec for all destinations, drops entries that lack it or
// break a device rule, then rewrites each remaining entry's number in place. For a trunk entry
// under the carrier prefix "*" it calls DoLCR, which replaces the "*" before the number is
// converted. Bandwidth and channels come after the numbers are settled, so the earlier returns
// have nothing to give back. Outcomes travel in st.result, not in a return value.
constexpr const char* kName = "SGkImpl::ResolveAddress";

std::atomic<bool> lcrAbsenceTraced{false};

// Writes the names of the set bits, separated by semicolons. The array index is the bit number, so
// the names and the loop bound of 10 must change together; mask 5 (bits 0 and 2) prints
// "SoftClient;Phone Kxxx".
void PrintDeviceTypes(std::ostream& out, int mask) {
  static const char* const names[] = {"SoftClient", "Phone Mxxx", "Phone Kxxx", "3pty SIP client", "Mobile",
                                      "H323 client", "conference client", "gateway", "SIP gateway", "link"};
  bool first = true;
  for (int bit = 0; bit < 10; ++bit)
    if (mask & (1 << bit)) {
      out << (first ? "" : ";") << names[bit];
      first = false;
    }
}

}  // namespace

void SGatekeeperImpl::PrepareResolvedDevices(SResolveState& st) {
  SResolveAddressParamsImpl& p = st.p;
  const VkTCL::SMediaChannelInfoList& orig = p.GetOrigMediaInfo();
  VkTCL::SMediaChannelInfoList offer = orig;

  CMPortEntry callingTrunk;
  if (p.IsCallingDeviceTrunk() && p.GetCallingTrunkEntry(callingTrunk)) {
    const int bundle = callingTrunk.get_IsPortBundleTypeNull() ? 0 : callingTrunk.get_PortBundleType();
    if (bundle == 4 || bundle == 8 || bundle == 16) {
      // The offer is rebuilt in the order of the calling device's own list, keeping only codecs of
      // the original offer. An offer of A, B against a supported list of B, C, A becomes B, A. The
      // order counts, because a tie in the codec vote below goes to the earlier channel.
      offer.Clear();
      VkTCL::SMediaChannelInfo found;
      for (const VkTCL::SMediaChannelInfo& supported : p.GetCallingDevice()->GetSupportedMIList().GetChannels())
        if (orig.FindCodec(supported.codec, found)) offer.Add(found);
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() using destination's codec preference" << offer);
    }
  }
  if (st.fax) {
    // The loop runs over a copy, since RemoveChannel changes offer while it is being walked.
    const VkTCL::SMediaChannelInfoList walk = offer;
    for (const VkTCL::SMediaChannelInfo& channel : walk.GetChannels())
      if (channel.codec != VkTCL::CodecType::T38) offer.RemoveChannel(channel.codec);
  }

  VkTCL::SResolveAddressParams::SResolvedDeviceList& devices = p.GetRslvdDevs();
  if (devices.empty()) ADR_TRACE(Tools::TraceInfo, st, kName, "() NO resolved devices!");
  bool skipped = false;
  if (!p.GetStatusQuery()) {
    VkTCL::SMediaChannelInfo chosen;
    size_t best = 0;
    for (const VkTCL::SMediaChannelInfo& channel : offer.GetChannels()) {
      size_t count = 0;
      for (const SResolvedDeviceInfo& entry : devices) count += entry.SupportsCodec(channel.codec) ? 1 : 0;
      // Strictly greater, so the first channel with the top count wins: with counts 2, 3, 3 the
      // second is taken. If no device supports any channel, chosen stays as constructed.
      if (count > best) {
        best = count;
        chosen = channel;
      }
    }
    p.SetRslvdMediaInfo(chosen);
    VkTCL::SResolveAddressParams::SResolvedDeviceList candidates;
    for (const SResolvedDeviceInfo& entry : devices)
      if (chosen.codec != VkTCL::CodecType::Undefined && entry.SupportsCodec(chosen.codec)) candidates.push_back(entry);

    bool memFound = false;
    for (const SResolvedDeviceInfo& entry : candidates)
      if (entry.IsMEMDevice()) {
        ADR_TRACE(Tools::TraceInfo3, st, kName, "() MEM device found: " << Describe(entry.GetDevice()));
        memFound = true;
        break;
      }
    if (memFound) {
      // With a MEM device present the compatible SIP entries go first, and the check below looks
      // only at what is left. A single entry that is not MEM compatible then removes the MEM
      // devices.
      std::erase_if(candidates, [](const SResolvedDeviceInfo& e) { return e.IsMEMCompatibleSIP(); });
      for (const SResolvedDeviceInfo& entry : candidates)
        if (!entry.IsMEMCompatible()) {
          ADR_TRACE(Tools::TraceInfo3, st, kName,
                    "() remove all MEM devices, device incompatible with MEM found: " << Describe(entry.GetDevice()));
          std::erase_if(candidates, [](const SResolvedDeviceInfo& e) { return e.IsMEMDevice(); });
          // The erase has invalidated the loop's iterators and entry, so the loop must end here.
          break;
        }
    }
    const int mask = p.GetAllowedDeviceTypes();
    const size_t before = candidates.size();
    std::erase_if(candidates, [mask](const SResolvedDeviceInfo& e) { return !e.MatchesDeviceKinds(mask); });
    if (candidates.size() != before) {
      std::ostringstream names;
      PrintDeviceTypes(names, mask);
      ADR_TRACE(Tools::TraceInfo3, st, kName,
                "() AllowedDeviceTypes = " << names.str() << ", " << before - candidates.size() << " devices skipped");
      // Needed only for the final result: an empty list then means PermissionDenied instead of
      // IncompatibleDestination.
      skipped = true;
    }
    p.SetRslvdDevs(candidates);
  }

  for (size_t i = 0; i < devices.size();) {
    SResolvedDeviceInfo& entry = devices[i];
    VkTCL::SDevice* device = entry.GetDevice();
    int type = 0, id = 0;
    if (VkTCL::IsReadable(device)) device->GetEntity(type, id);
    if (type == VkTCL::EntityType::Client && id != 0 && !CallsEnabled(id)) {
      // Erasing moves the next entry to index i, so i is not advanced.
      devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // A copy for this destination alone. p keeps the "*", so each further trunk destination runs
    // DoLCR again and may get another carrier.
    std::wstring carrier = p.GetCBCPrefix();
    if (carrier == L"*" && type == VkTCL::EntityType::Trunk)
      st.result = DoLCR(p, Cds().GetTrunkID(id, false), carrier);
    // The fallback when conversion fails or yields nothing: the unconverted number plus the
    // additional digits, so 200 with digits 34 gives 20034. ConvertNumber below gets the number
    // without those digits.
    VkTCL::SAddressParams output = entry.GetAddress();
    output.SetAddress(output.GetAddress() + p.GetAdditionalDigits());
    VkTCL::SAddressParams converted;
    const int r = VkTCL::IsReadable(device)
                      ? device->ConvertNumber(converted, entry.GetAddress(), VkTCL::NumConvDirection::OutboundCalled,
                                              carrier, 0)
                      : 1;
    if (r == RR::Ambiguous) {
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() number conversion ambiguous for" << entry);
      st.result = RR::Ambiguous;
      break;
    }
    // The digits dialled behind the destination's number follow its converted number as well.
    if (r == 0 && !converted.IsEmpty()) {
      converted.SetAddress(converted.GetAddress() + p.GetAdditionalDigits());
      output = converted;
    }
    entry.SetAddress(output);
    entry.SetFax(st.fax);
    ++i;
  }
  if (st.result == RR::Ambiguous) return;
  if (st.result != RR::UserUnregistered && devices.empty()) {
    st.result = skipped ? RR::PermissionDenied : RR::IncompatibleDestination;
    return;
  }
  // The cast gives null both for a missing container and for one of another type; either way the
  // resolution ends here without bandwidth or channel counts.
  auto* allocations = dynamic_cast<PBXCtl::SPBXBandwidthAllocations*>(st.allocations);
  if (!allocations) {
    ADR_TRACE(Tools::TraceInfo3, st, kName, "() No bandwidth allocated because there is no allocation container.");
    return;
  }
  // A status query only finds the targets; it takes neither bandwidth nor channels.
  if (p.GetStatusQuery()) return;
  if (!devices.empty()) {
    ADR_TRACE(Tools::TraceInfo3, st, kName, "() AllocateBandwidth for calling and resolved devices");
    const int r = AllocateBandwidth(&p, allocations, st.trace);
    if (r != RR::Success) {
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() AllocateBandwidth returned error " << ResultName(r));
      st.result = r;
    }
  }
  for (const SResolvedDeviceInfo& entry : devices) {
    int count = 0;
    if (VkTCL::IsReadable(entry.GetDevice())) entry.GetDevice()->IncrChannelCount(count, false, st.trace);
  }
}

// Asks the routing engine for a carrier and hands it back in carrierPrefix. The prefix is cleared
// at the start, so the caller's "*" does not reach the number conversion; without an engine, or
// with routing switched off, the answer is Success with an empty prefix.
int SGatekeeperImpl::DoLCR(SResolveAddressParamsImpl& p, const CMPortEntry& trunk, std::wstring& carrierPrefix) {
  const unsigned long trace = static_cast<unsigned long>(p.GetTraceId());
  const char* name = "SGkImpl::DoLCR";
  const std::wstring number = p.GetSrvCalledAddr().GetAddress();
  carrierPrefix.clear();
  VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() " << N(number));
  VkTCL::SLcrEngine* engine = VkTCL::GetLcrEngine();
  if (!engine) {
    // exchange returns the old value, so only the first call in the process traces the warning,
    // even with several threads.
    if (!lcrAbsenceTraced.exchange(true))
      VK_TRACE(Tools::TraceWarning, TraceAdr(), this, trace, name, "() least-cost routing is not present, no provider chosen");
    return RR::Success;
  }
  try {
    if (!Cds().GetGlbCfg(false).get_LCREnabled()) return RR::Success;
    const CMLocationEntry location = Cds().GetLocID(trunk.get_LocationID(), false);
    const int ownRate = Cds().GetGlbCfg(false).get_IsLCROwnProviderRateIdNull() ? 0
                                                                                 : Cds().GetGlbCfg(false).get_LCROwnProviderRateId();
    int out1 = 0, out2 = 0, out3 = 0;
    const int r = engine->GetBestProvider(number, Tools::STime(), 0, p.GetLCRRateOrder(), out1, out2, out3, carrierPrefix,
                                          location.get_LongDistCallPrefix() + location.get_AreaCode(),
                                          location.get_CountryCode(), location.get_InternationalCallPrefix(), ownRate, 0);
    // The next query of this resolution asks with the next rate order. HandlePrefixes sets it back
    // to 1 when the carrier prefix changes.
    p.SetLCRRateOrder(p.GetLCRRateOrder() + 1);
    return r == VkTCL::SLcrEngine::NumberIncomplete ? RR::LCRIncomplete : RR::Success;
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceWarning, TraceAdr(), this, trace, name, "() Exception " << Ex(e));
    VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
             "(" << N(number) << ") err=" << "Failure" << ", CBCPrefix=" << N(carrierPrefix));
    return RR::Failure;
  }
}

}  // namespace VkGk
