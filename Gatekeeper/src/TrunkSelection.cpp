// The choice of the trunk of one trunk group over which a call leaves: the least utilised logged-on
// trunk with a free channel and a codec of the caller's offer, and the number it presents.
#include <sstream>
#include <iomanip>
#include <map>

#include "Gatekeeper/DeviceImpl.h"
#include "ResolveInternal.h"

namespace VkGk {

using namespace Internal;
namespace RR = VkTCL::ResolveResults;
using namespace SConfigStore::STarvoServer;

int SGatekeeperImpl::SelectTrunk(int trunkGroupId, SResolveAddressParamsImpl& p, const std::wstring& portAccessPrefix,
                                 bool mobile) {
  const unsigned long trace = static_cast<unsigned long>(p.GetTraceId());
  const char* name = "SGkImpl::SelectTrunk";
  try {
    int entityType = 0, entityId = 0;
    VkTCL::SDevice* dialing = p.GetDialingDevice();
    if (VkTCL::IsReadable(dialing)) dialing->GetEntity(entityType, entityId);
    const int partyType = entityType == VkTCL::EntityType::Trunk ? 1 : 0;
    const bool sameParty = p.GetCallingAddress().GetAddress() == p.GetDialingAddress().GetAddress();
    const VkTCL::SAddressParams cli =
        sameParty && !p.GetSrvCallingAddr().IsEmpty() ? p.GetSrvCallingAddr() : p.GetDialingAddress();
    {
      std::ostringstream type;
      VkTCL::WriteEntityType(type, entityType);
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() dialing dev type " << type.str() << ", CLI: " << cli);
    }
    const std::wstring called = !p.GetSrvCalledAddrInt().IsEmpty() ? p.GetSrvCalledAddrInt().GetAddress()
                                                                    : p.GetSrvCalledAddr().GetAddress();
    CMPortSelectionPrimaryCollection selection =
        Cds().GetServerFacade().GetPortSelection(trunkGroupId, entityId, partyType, cli.GetAddress(), called);
    const int count = selection.IsNull() ? 0 : selection.get_Count();
    if (count == 0) {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() trunk group has NO matching trunks");
      return RR::NoChannelAvailable;
    }
    VK_TRACE(Tools::TraceInfo2, TraceAdr(), this, trace, name, "() trunk group has " << count << " matching trunks");
    for (int i = 0; i < count; ++i) {
      const CMPortSelectionEntry entry = selection.get_Item(i);
      if (entry.get_NumberIsConfiguredOnTrunk() && entry.get_NumberIsConfiguredOnTrunkAmbiguous()) {
        VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
                 "() number '" << N(called) << " is ambigous on trunk id=" << entry.get_PortID());
        return RR::Ambiguous;
      }
    }

    // Candidates by utilisation; equal utilisations keep the store's order.
    std::multimap<double, int> candidates;
    std::map<int, CMPortSelectionEntry> entries;
    int result = RR::Success;
    for (int i = 0; i < count; ++i) {
      const CMPortSelectionEntry entry = selection.get_Item(i);
      const int id = entry.get_PortID();
      if (entry.get_NumberIsConfiguredOnTrunk()) {
        VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
                 "() cannot use trunk id=" << id << ", number " << N(called) << " is configured on trunk");
        continue;
      }
      if (entry.get_NumberIsConfiguredOnTrunkAmbiguous()) {
        VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
                 "() called number '" << N(called) << " might be one of trunk id=" << id << " -> wait for more digits");
        return RR::Ambiguous;
      }
      const CMPortEntry trunk = Cds().GetTrunkID(id, false);
      SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Trunk, id, true, 1));
      if (devices.list.empty()) {
        VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name, "() Trunk: " << N(trunk.get_Name()) << " is not logged in");
        result = RR::NoChannelAvailable;
        continue;
      }
      SDeviceImpl* device = devices.list.front();
      const int in = device->GetChannelCount(true), out = device->GetChannelCount(false);
      const int used = in + out;
      const int maxOut = trunk.get_IsMaxOutgoingCallsNull() ? -1 : trunk.get_MaxOutgoingCalls();
      const int maxCalls = trunk.get_IsMaxCallsNull() ? 0 : trunk.get_MaxCalls();
      // A trunk without any call allowed is full; nothing is divided by its zero.
      if ((maxOut >= 0 && out >= maxOut) || maxCalls <= 0 || used >= maxCalls) {
        VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name, "() Trunk: " << N(trunk.get_Name()) << " has no free channel");
        result = RR::NoChannelAvailable;
        continue;
      }
      if (device->CouldIncrChannelCount(false, trace) != 0) {
        result = RR::NoChannelAvailable;
        continue;
      }
      const double utilisation = static_cast<double>(used) / static_cast<double>(maxCalls);
      candidates.emplace(utilisation, id);
      entries.emplace(id, entry);
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
               "() Possible Trunk: " << N(trunk.get_Name()) << ", matching calling number: " << N(entry.get_Number())
                                     << ", utilization: " << std::setprecision(4) << utilisation);
    }
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
             "() " << candidates.size() << " logged in trunks remaining with at least one free channel");
    if (result == RR::Success && candidates.empty()) return RR::NoChannelAvailable;
    std::vector<int> matching;
    for (const auto& [utilisation, id] : candidates)
      if (TrunkSupportsCodecs(id, p.GetOrigMediaInfo())) matching.push_back(id);
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() " << matching.size() << " remaining with matching codecs");
    if (matching.empty()) return result == RR::Success ? RR::IncompatibleDestination : RR::NoChannelAvailable;

    const int chosen = matching.front();
    const CMPortEntry trunk = Cds().GetTrunkID(chosen, false);
    VK_TRACE(Tools::TraceInfo2, TraceAdr(), this, trace, name, "() select trunk " << chosen << " " << N(trunk.get_Name()));
    {
      SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Trunk, chosen, true, 1));
      if (devices.list.empty()) return RR::NoChannelAvailable;
      p.AddRslvdDev(devices.list.front(), p.GetSrvCalledAddr());
    }
    const CMPortSelectionEntry& e = entries.at(chosen);

    VkTCL::SAddressParams presented = p.GetSrvCallingAddr();
    const VkTCL::SAddressParams& srvCalled = p.GetSrvCalledAddr();
    bool internal = true;
    if (!p.GetSrvCalledAddrInt().IsEmpty() && !mobile) {
      internal = true;
    } else if (srvCalled.IsEmpty() || StartsWith(srvCalled.GetAddress(), L"+") ||
               srvCalled.GetAddressType() == VkTCL::AddressType::URI ||
               (!portAccessPrefix.empty() && StartsWith(srvCalled.GetAddress(), portAccessPrefix))) {
      internal = false;
    }
    if (internal) {
      VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
               "() use internal number '" << N(presented.GetAddress()) << "' as calling address");
    } else if (!e.get_Number().empty()) {
      presented.SetAddress(e.get_Number());
      VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
               "() use public number '" << N(presented.GetAddress()) << "' as calling address");
    } else {
      presented.SetAddress(e.get_IsSuppressNumberNull() ? std::wstring() : e.get_SuppressNumber());
      if (presented.GetName().empty() && entityType == VkTCL::EntityType::Client)
        presented.SetName(Cds().GetUsrNameByID(entityId, false));
      presented.SetPresRestricted(true);
      VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
               "() caller has no public number -> signal a valid one (" << N(presented.GetAddress()) << ") and suppress!");
    }
    if (!sameParty) {
      VkTCL::SAddressParams dialingAddr(presented.GetAddress(), false);
      dialingAddr.SetName(p.GetDialingAddress().GetName());
      p.SetSrvDialingAddr(dialingAddr);
    } else {
      if (!presented.IsPresRestricted()) presented.SetName(p.GetDialingAddress().GetName());
      p.SetSrvCallingAddr(presented);
    }
    return RR::Success;
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, TraceAdr(), this, trace, name, "() " << Ex(e));
    return RR::Failure;
  }
}

}  // namespace VkGk
