// Location bandwidth: one unit stands for one call that leaves or enters a location. A counter per
// location holds the units in use against the location's limit; the one process-wide container holds
// the counters and moves units between calls; each call hub's allocations object records what that
// call holds, so that the units go back when the call ends.
//
// Lock order: a call's allocations before the container. Code holding an allocations lock may call
// the container, never the reverse. Both locks are recursive and waited for without a time-out.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "VkTCL/Gatekeeper.h"
#include "velklib/Lock.h"

namespace VkTCL {
class SDevice;
class STclCall;
}  // namespace VkTCL

namespace PBXCtl {

// The "BandWidth" trace module (registered on first use, default level 2).
unsigned TraceBandwidth();

// The units in use at one location against its limit (-1: no limit).
class SPBXBwLtdTrunk {
public:
  // Reads the location's name and limit from the store; a store failure leaves "(id)" and no limit.
  explicit SPBXBwLtdTrunk(int location);

  bool AllocBandwidth(uint32_t amount, const void* context);
  // Freeing more than is allocated resets the count to 0 and answers false.
  bool FreeBandwidth(uint32_t amount, const void* context);
  // Reads name and limit again; the units in use stay.
  void Refresh();

  int GetLocation() const { return location; }
  int GetLimit() const { return limit; }
  uint32_t GetAllocated() const { return allocated; }
  const std::wstring& GetName() const { return name; }

private:
  void ReadName();
  // False when the store has no maximum for the location (or cannot be read).
  bool ReadLimit(int& maximum);
  std::string NameText() const;

  int location;
  int limit = -1;
  uint32_t allocated = 0;
  std::wstring name;
};

// The process-wide container of location counters, created once at start-up and never destroyed.
class SPBXBwLtdCont {
public:
  // True when this call created the singleton.
  static bool AllocateSingleton();
  // The singleton, or null before AllocateSingleton.
  static SPBXBwLtdCont* Instance();

  // The location's counter (created on first use), or null when the store does not know the
  // location. The pointer stays valid while the container lock is held and the location not deleted.
  SPBXBwLtdTrunk* Get(int location, const void* context);
  bool Insert(int location, const void* context);
  void Delete(int location, const void* context);
  void Refresh(int location);
  // A change of the locations table.
  void ChangeAtDb(int location, bool deleted);

  bool AllocateBandwidth1(int location, uint32_t amount, const void* context);
  bool FreeBandwidth(int location, uint32_t amount, const void* context);

  // Entity types 1 (user) and 2 (trunk) have a location when their store entry names one.
  bool GetLocFromEntity(int entityType, int entityId, int& location, const void* context);
  bool GetLocFromDevice(VkTCL::SDevice* device, int& location, const void* context);

  // Moves at most one unit of the leg's location from one call's allocations to another's; the
  // location counters stay as they are.
  bool TransferBandwidth(VkTCL::SBandwidthAllocations* from, VkTCL::SBandwidthAllocations* to,
                         VkTCL::STclCall* leg);
  // A call's destination became one device before answer: keeps only the two devices' locations.
  void AdjAllocdBandwidth(VkTCL::SBandwidthAllocations* allocations, VkTCL::SDevice* callingDevice,
                          VkTCL::SDevice* resolvedDevice);
  // All but two legs were dropped: keeps one unit at each of their locations.
  void FreeBandwidthEx2C(VkTCL::SBandwidthAllocations* allocations, VkTCL::STclCall* keepA,
                         VkTCL::STclCall* keepB);

  // The units in use at a location (0 without a counter); for the server's status and the tests.
  uint32_t GetAllocated(int location);

private:
  SPBXBwLtdCont() = default;

  Tools::SMutex mutex;
  std::unordered_map<int, SPBXBwLtdTrunk> counters;
};

// The units one call holds, by location. The call hub owns it (reference counted); its destructor
// returns what is still held.
class SPBXBandwidthAllocations : public VkTCL::SBandwidthAllocations {
public:
  // `owner` only gives the trace lines their context.
  explicit SPBXBandwidthAllocations(const void* owner);
  ~SPBXBandwidthAllocations() override;

  bool Add(uint32_t location, uint32_t amount) override;
  bool Sub(uint32_t location, uint32_t amount) override;
  void Clear() override;
  void Lock() override { mutex.Wait(); }
  void Unlock() override { mutex.Signal(); }

  // The map itself, for the container and the gatekeeper; read and write it between Lock and Unlock.
  std::unordered_map<uint32_t, uint32_t>& Map() { return allocations; }
  // The units held at a location (locks).
  uint32_t Held(uint32_t location);

private:
  Tools::SMutex mutex;
  const void* owner;
};

}  // namespace PBXCtl
