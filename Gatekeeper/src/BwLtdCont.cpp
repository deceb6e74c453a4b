// The location counters and their process-wide container, and the container's place in the start-up.
#include <atomic>
#include <new>
#include <sstream>

#include "velklib/LockGuard.h"
#include "Gatekeeper/Bandwidth.h"
#include "GkInternal.h"
#include "VkTCL/TclCall.h"
#include "seam/StartupSeam.h"
#include "velklib/Exception.h"

namespace PBXCtl {

using VkGk::Internal::Cds;
using VkGk::Internal::N;

// The message is passed on without parentheses of its own, so a caller can write a chain of <<
// operands that starts with a string literal. The zero between context and name is the same for
// all traces of this module.
#define BW_TRACE(level, context, name, message) \
  VK_TRACE((level), ::PBXCtl::TraceBandwidth(), (context), 0, (name), message)

// Zero means not registered yet: the first trace registers the module and keeps the index, and
// later calls take the short way through the load. The release store pairs with the acquire load,
// so a thread that sees the index also sees what the registration wrote before it.
unsigned TraceBandwidth() {
  static std::atomic<unsigned> module{0};
  unsigned index = module.load(std::memory_order_acquire);
  if (index == 0) {
    index = Tools::TraceRegisterModule("BandWidth ", Tools::TraceError);
    module.store(index, std::memory_order_release);
  }
  return index;
}

namespace {

// Null until AllocateSingleton has succeeded. It is atomic because Instance reads it without the
// lock that guards the creation.
std::atomic<SPBXBwLtdCont*> singleton{nullptr};

// Our allocations behind the interface, or null for a missing or foreign object.
// The callers hold their devices and calls (and with them the allocations) counted while they call.
SPBXBandwidthAllocations* Ours(VkTCL::SBandwidthAllocations* allocations) {
  if (!allocations) return nullptr;
  return dynamic_cast<SPBXBandwidthAllocations*>(allocations);
}

// Tests for null and nothing else. A pointer that is not null is used as it is, so the object must
// be kept alive by the caller for the whole call.
bool Readable(const void* object) { return object != nullptr; }

// Catches the output of the stream writer in a string, so that the type can stand as one operand
// inside a trace message.
std::string EntityTypeName(int type) {
  std::ostringstream text;
  VkTCL::WriteEntityType(text, type);
  return text.str();
}

}  // namespace

// ---- location counter --------------------------------------------------------------------------------

SPBXBwLtdTrunk::SPBXBwLtdTrunk(int location) : location(location) {
  // The name comes first because both traces below print it.
  ReadName();
  int maximum = 0;
  if (!ReadLimit(maximum)) {
    BW_TRACE(Tools::TraceInfo, this, "SPBXBwLtdTrunk::SPBXBwLtdTrunk",
             "() No bandwidth defined at location '" << NameText() << "'.");
    // The limit is not touched on this path, so the member keeps the value it was declared with.
    return;
  }
  // A stored 0 stands for "no limit" and is held as -1, the value AllocBandwidth and FreeBandwidth
  // test for. So 0 becomes -1, while 20 stays 20.
  limit = maximum == 0 ? -1 : maximum;
  BW_TRACE(Tools::TraceInfo, this, "SPBXBwLtdTrunk::SPBXBwLtdTrunk",
           "() Max bandwidth at location '" << NameText() << "' is " << limit << ".");
}

std::string SPBXBwLtdTrunk::NameText() const { return N(name); }

// Sets a fallback before asking the store, so the name is usable whatever happens: for location 12
// it is "(12)" if the entry has no name or the lookup throws. The store's exception ends here,
// which lets the constructor and Refresh call this without a handler.
void SPBXBwLtdTrunk::ReadName() {
  name = L"(" + std::to_wstring(location) + L")";
  try {
    SConfigStore::STarvoServer::CMLocationEntry entry = Cds().GetLocID(location, false);
    if (!entry.get_IsNameNull()) name = entry.get_Name();
  } catch (const SConfigStore::CMException& e) {
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdTrunk::ReadName", "() " << VkGk::Internal::Ex(e));
  }
}

// False covers two cases the caller cannot tell apart: the entry has no limit, or the store threw.
// The output is written only when the result is true.
bool SPBXBwLtdTrunk::ReadLimit(int& maximum) {
  try {
    SConfigStore::STarvoServer::CMLocationEntry entry = Cds().GetLocID(location, false);
    if (entry.get_IsMaxInterlocationCallsNull()) return false;
    maximum = entry.get_MaxInterlocationCalls();
    return true;
  } catch (const SConfigStore::CMException& e) {
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdTrunk::ReadLimit", "() " << VkGk::Internal::Ex(e));
    return false;
  }
}

// All or nothing: either the whole amount is counted or the count stays as it was. With limit 10
// and 8 allocated, a request for 2 gives 10 and passes, while a request for 3 would give 11 and is
// refused with 8 still allocated. There is no lock in here; the container calls it with its mutex
// held.
bool SPBXBwLtdTrunk::AllocBandwidth(uint32_t amount, const void* context) {
  BW_TRACE(Tools::TraceInfo3, context, "SPBXBwLtdTrunk::AllocBandwidth",
           "(bandwidth " << amount << ") on location '" << NameText() << "'.");
  // An unlimited location is counted too. Otherwise a later FreeBandwidth would find too little
  // allocated, and a limit brought in by Refresh would start from a wrong count.
  if (limit == -1) {
    allocated += amount;
    BW_TRACE(Tools::TraceInfo, context, "SPBXBwLtdTrunk::AllocBandwidth",
             "() Allocated " << amount << ". used/max " << allocated << "/INFINITE at location '" << NameText()
                             << "'.");
    return true;
  }
  // Compared as 64-bit so that a huge request cannot wrap around the limit.
  if (static_cast<uint64_t>(allocated) + amount > static_cast<uint32_t>(limit)) {
    BW_TRACE(Tools::TraceInfo, context, "SPBXBwLtdTrunk::AllocBandwidth",
             "() Bandwidth allocation at location '" << NameText() << "' failed: " << amount << " requested, "
                                                      << allocated << " already allocated, " << limit << " max.");
    return false;
  }
  allocated += amount;
  BW_TRACE(Tools::TraceInfo, context, "SPBXBwLtdTrunk::AllocBandwidth",
           "() Allocated " << amount << ". used/max " << allocated << "/" << limit << " at location '" << NameText()
                           << "'.");
  return true;
}

// Gives back part of the count. Freeing more than is allocated sets the count to 0 and reports
// false, so with 3 allocated, freeing 5 leaves 0.
bool SPBXBwLtdTrunk::FreeBandwidth(uint32_t amount, const void* context) {
  BW_TRACE(Tools::TraceInfo3, context, "SPBXBwLtdTrunk::FreeBandwidth",
           "(bandwidth " << amount << ") on location '" << NameText() << "'.");
  // Must come before the subtraction, because the count is unsigned: 3 minus 5 would wrap to a
  // huge value and block a limited location.
  if (amount > allocated) {
    BW_TRACE(Tools::TraceError, context, "SPBXBwLtdTrunk::FreeBandwidth",
             "() Trying to free bandwidth " << amount << " where only " << allocated
                                            << " is allocated at location '" << NameText() << "'.");
    allocated = 0;
    return false;
  }
  allocated -= amount;
  if (limit == -1) {
    BW_TRACE(Tools::TraceInfo, context, "SPBXBwLtdTrunk::FreeBandwidth",
             "() Freed " << amount << ". used/max " << allocated << "/INFINITE at location '" << NameText()
                         << "'.");
  } else {
    BW_TRACE(Tools::TraceInfo, context, "SPBXBwLtdTrunk::FreeBandwidth",
             "() Freed " << amount << ". used/max " << allocated << "/" << limit << " at location '" << NameText()
                         << "'.");
  }
  return true;
}

// Reads name and limit again but leaves the allocated count alone, since the calls behind it go
// on. If the limit drops from 10 to 5 while 8 are allocated, nothing is taken back, but new
// requests are refused until enough has been freed.
void SPBXBwLtdTrunk::Refresh() {
  BW_TRACE(Tools::TraceInfo3, this, "SPBXBwLtdTrunk::Refresh", "() on location '" << NameText() << "'.");
  ReadName();
  int maximum = 0;
  if (!ReadLimit(maximum)) {
    // Has to be set here, unlike in the constructor, because the limit from the previous read
    // would otherwise stay in force.
    limit = -1;
    BW_TRACE(Tools::TraceInfo, this, "SPBXBwLtdTrunk::Refresh",
             "() No bandwidth defined at location '" << NameText() << "'.");
    return;
  }
  limit = maximum == 0 ? -1 : maximum;
  BW_TRACE(Tools::TraceInfo, this, "SPBXBwLtdTrunk::Refresh",
           "() Max bandwidth for location '" << NameText() << "' now is " << limit);
}

// ---- container ---------------------------------------------------------------------------------------

bool SPBXBwLtdCont::AllocateSingleton() {
  // A local static is built on first use, so the lock does not depend on the order in which the
  // static objects of the program are initialised.
  static Tools::SCriticalSection creation;
  Tools::SWaitAndSignal guard(creation);
  // Tested under the lock, so two threads cannot both create a container. False is also the answer
  // when a container is already there, so it does not by itself mean that none exists.
  if (singleton.load()) {
    BW_TRACE(Tools::TraceWarning, nullptr, "SPBXBwLtdCont::AllocateSingleton", "() singleton already exist.");
    return false;
  }
  // The nothrow form turns a failed allocation of the object into null, which is reported as false
  // instead of leaving as an exception.
  SPBXBwLtdCont* created = new (std::nothrow) SPBXBwLtdCont();
  if (!created) {
    BW_TRACE(Tools::TraceError, nullptr, "SPBXBwLtdCont::AllocateSingleton", "() could not create singleton.");
    return false;
  }
  // Published only after the constructor has finished, so Instance hands out either null or a
  // complete container.
  singleton.store(created);
  return true;
}

// Gives null before the start-up has created the container, so early callers have to test for it.
SPBXBwLtdCont* SPBXBwLtdCont::Instance() { return singleton.load(); }

// Counters are made on demand: the first request for a location that the store knows adds one, and
// later requests find it. Null means that the store does not know the location. The result points
// into the map and dies with Delete, so the methods here keep the mutex held while they use it.
SPBXBwLtdTrunk* SPBXBwLtdCont::Get(int location, const void* context) {
  Tools::SWaitAndSignal guard(mutex);
  BW_TRACE(Tools::TraceInfo3, context, "SPBXBwLtdCont::Get", "(location " << location << ")");
  auto found = counters.find(location);
  if (found != counters.end()) return &found->second;
  try {
    // The store's answer decides whether the location exists; the counter reads it again.
    Cds().GetLocID(location, false);
  } catch (const SConfigStore::CMException&) {
    BW_TRACE(Tools::TraceWarning, context, "SPBXBwLtdCont::Get", "() Location " << location << " not found.");
    return nullptr;
  }
  // The first argument is the key and the second goes to the counter's constructor, which builds
  // the counter in place and reads its name and limit from the store.
  auto [it, inserted] = counters.try_emplace(location, location);
  if (inserted)
    BW_TRACE(Tools::TraceInfo, context, "SPBXBwLtdCont::Get",
             "() Location '" << N(it->second.GetName()) << "'(" << location << ") added.");
  else
    BW_TRACE(Tools::TraceWarning, context, "SPBXBwLtdCont::Get", "() Location " << location << " already existed.");
  return &it->second;
}

// Does not ask the store first, unlike Get: the counter's constructor handles a failed lookup
// itself, so the location is added anyway. False means that a counter was already there and has
// not been changed, which ChangeAtDb uses to choose Refresh.
bool SPBXBwLtdCont::Insert(int location, const void* context) {
  Tools::SWaitAndSignal guard(mutex);
  BW_TRACE(Tools::TraceInfo3, context, "SPBXBwLtdCont::Insert", "(location " << location << ")");
  if (counters.count(location)) return false;
  return counters.try_emplace(location, location).second;
}

// The allocated count goes away with the counter. If the location is used again, Get builds a new
// counter that knows nothing of the earlier allocations.
void SPBXBwLtdCont::Delete(int location, const void* context) {
  Tools::SWaitAndSignal guard(mutex);
  BW_TRACE(Tools::TraceInfo3, context, "SPBXBwLtdCont::Delete", "(location " << location << ")");
  if (counters.erase(location) == 0)
    BW_TRACE(Tools::TraceWarning, context, "SPBXBwLtdCont::Delete", "() Location " << location << " not found.");
}

// Get locks the same mutex again on the same thread, so the mutex must be re-entrant; the other
// methods that nest calls rely on this too. A counter that Get has only just created reads its
// values from the store twice, which does no harm.
void SPBXBwLtdCont::Refresh(int location) {
  Tools::SWaitAndSignal guard(mutex);
  if (SPBXBwLtdTrunk* counter = Get(location, this))
    counter->Refresh();
  else
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdCont::Refresh", "Location " << location << " not known by CDS.");
}

// Brings the counters in line with a change in the store. A deleted location loses its counter, a
// new one gets one, and a known one is read again with its count kept. The mutex is held
// throughout, so no other thread can come between the failed Insert and the Refresh.
void SPBXBwLtdCont::ChangeAtDb(int location, bool deleted) {
  Tools::SWaitAndSignal guard(mutex);
  BW_TRACE(Tools::TraceInfo3, this, "SPBXBwLtdCont::ChangeAtDb",
           "(location " << location << ", " << (deleted ? "" : "not ") << "deleted)");
  if (deleted) {
    Delete(location, this);
    return;
  }
  if (!Insert(location, this)) Refresh(location);
}

// Lookup and counting happen under one lock, so a Delete on another thread cannot remove the
// counter in between. An unknown location is refused like a full one, with false.
bool SPBXBwLtdCont::AllocateBandwidth1(int location, uint32_t amount, const void* context) {
  Tools::SWaitAndSignal guard(mutex);
  BW_TRACE(Tools::TraceInfo3, context, "SPBXBwLtdCont::AllocateBandwidth1",
           "(location " << location << ", bandwidth " << amount << ")");
  SPBXBwLtdTrunk* counter = Get(location, context);
  if (!counter) {
    BW_TRACE(Tools::TraceError, context, "SPBXBwLtdCont::AllocateBandwidth1",
             "() Location " << location << " not found.");
    return false;
  }
  return counter->AllocBandwidth(amount, context);
}

// Also goes through Get, so a location whose counter has been deleted gets a fresh one here if the
// store still knows it.
bool SPBXBwLtdCont::FreeBandwidth(int location, uint32_t amount, const void* context) {
  Tools::SWaitAndSignal guard(mutex);
  BW_TRACE(Tools::TraceInfo3, context, "SPBXBwLtdCont::FreeBandwidth",
           "(location " << location << ", bandwidth " << amount << ")");
  SPBXBwLtdTrunk* counter = Get(location, context);
  if (!counter) {
    BW_TRACE(Tools::TraceError, context, "SPBXBwLtdCont::FreeBandwidth", "() Location " << location << " not found.");
    return false;
  }
  return counter->FreeBandwidth(amount, context);
}

// Searches the map directly instead of calling Get, so a mere query neither reads the store nor
// adds a counter. A location without a counter reports 0.
uint32_t SPBXBwLtdCont::GetAllocated(int location) {
  Tools::SWaitAndSignal guard(mutex);
  auto found = counters.find(location);
  return found == counters.end() ? 0 : found->second.GetAllocated();
}

// Finds the location of a user or a trunk in the store; other entity types are refused. The output
// is assigned only once a location has been found, so the caller's variable is unchanged on the
// paths that return false.
bool SPBXBwLtdCont::GetLocFromEntity(int entityType, int entityId, int& location, const void* context) {
  Tools::SWaitAndSignal guard(mutex);
  const char* kind = entityType == VkTCL::EntityTypes::Client ? "User" : "Trunk";
  try {
    bool hasLocation = false;
    int id = 0;
    if (entityType == VkTCL::EntityTypes::Client) {
      SConfigStore::STarvoServer::CMUserEntry user = Cds().GetUsrID(entityId, false);
      // The null flag is asked before the value is read, and the same is done for trunks below. An
      // entity without a location ends in the common test after the branches.
      hasLocation = !user.get_IsLocationIDNull();
      if (hasLocation) id = user.get_LocationID();
    } else if (entityType == VkTCL::EntityTypes::Trunk) {
      SConfigStore::STarvoServer::CMPortEntry trunk = Cds().GetTrunkID(entityId, false);
      hasLocation = !trunk.get_IsLocationIDNull();
      if (hasLocation) id = trunk.get_LocationID();
    } else {
      BW_TRACE(Tools::TraceError, context, "SPBXBwLtdCont::GetLocFromEntity",
               "() registered entity type is " << EntityTypeName(entityType) << ".");
      return false;
    }
    if (!hasLocation) {
      BW_TRACE(Tools::TraceError, context, "SPBXBwLtdCont::GetLocFromEntity", "() user has no location.");
      return false;
    }
    location = id;
  } catch (const SConfigStore::CMException& e) {
    // An entity the store no longer knows has no location either.
    BW_TRACE(Tools::TraceError, context, "SPBXBwLtdCont::GetLocFromEntity", "() " << VkGk::Internal::Ex(e));
    return false;
  }
  BW_TRACE(Tools::TraceInfo3, context, "SPBXBwLtdCont::GetLocFromEntity",
           "() " << kind << " " << entityId << " has location " << location << ".");
  return true;
}

// Goes from the device to its registered entity and from there to the entity's location. A missing
// device, a result other than 0 from GetEntity, or an entity that is neither user nor trunk gives
// false and leaves the output alone.
bool SPBXBwLtdCont::GetLocFromDevice(VkTCL::SDevice* device, int& location, const void* context) {
  Tools::SWaitAndSignal guard(mutex);
  if (!Readable(device)) {
    BW_TRACE(Tools::TraceError, context, "SPBXBwLtdCont::GetLocFromDevice", "() No device.");
    return false;
  }
  int entityType = 0, entityId = 0;
  int result = device->GetEntity(entityType, entityId);
  if (result != 0) {
    BW_TRACE(Tools::TraceError, context, "SPBXBwLtdCont::GetLocFromDevice",
             "() GetRegisteredEntity() returned " << result << ".");
    return false;
  }
  if (entityType != VkTCL::EntityTypes::Client && entityType != VkTCL::EntityTypes::Trunk) {
    BW_TRACE(Tools::TraceError, context, "SPBXBwLtdCont::GetLocFromDevice",
             "() registered entity type is " << EntityTypeName(entityType) << ".");
    return false;
  }
  return GetLocFromEntity(entityType, entityId, location, context);
}

// Moves one unit at the leg's location from one call's allocations to another's. The location
// counter is not involved, because the total in use there does not change. With 3 units in the
// source and none in the target, 2 and 1 remain. A source that holds nothing at this location is
// no error: the result is true and the target stays as it was.
bool SPBXBwLtdCont::TransferBandwidth(VkTCL::SBandwidthAllocations* from, VkTCL::SBandwidthAllocations* to,
                                      VkTCL::STclCall* leg) {
  SPBXBandwidthAllocations* source = Ours(from);
  SPBXBandwidthAllocations* target = Ours(to);
  if (!source) {
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdCont::TransferBandwidth",
             "() Alloc container 0x" << static_cast<const void*>(from) << " (from) invalid.");
    return false;
  }
  if (!target) {
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdCont::TransferBandwidth",
             "() Alloc container 0x" << static_cast<const void*>(to) << " (to) invalid.");
    return false;
  }
  if (!Readable(leg)) {
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdCont::TransferBandwidth",
             "() Call 0x" << static_cast<const void*>(leg) << " invalid.");
    return false;
  }
  VkTCL::SDevice* device = leg->GetDevice();
  if (!device) {
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdCont::TransferBandwidth", "() Call has no device.");
    return false;
  }
  int location = 0;
  if (!GetLocFromDevice(device, location, this)) {
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdCont::TransferBandwidth", "() Call has no location.");
    return false;
  }
  // The allocation maps are keyed by unsigned numbers while locations are signed, hence the casts
  // here and in the loops below.
  const uint32_t key = static_cast<uint32_t>(location);
  uint32_t amount = 0;
  {
    // The source's lock is released before the target's is taken. Two transfers in opposite
    // directions therefore cannot wait for each other, but for a moment the unit is in neither
    // map.
    Tools::SLockGuard guard(*source);
    auto& map = source->Map();
    auto held = map.find(key);
    if (held != map.end() && held->second != 0) {
      amount = 1;
      // The last unit takes the entry with it, so no entry with 0 units is left behind.
      if (held->second < 2)
        map.erase(held);
      else
        --held->second;
    }
  }
  if (amount == 0) return true;
  Tools::SLockGuard guard(*target);
  ++target->Map()[key];
  return true;
}

// Trims a call's allocations to the locations of the calling and the resolved device. With calling
// location 1 and resolved location 2, {1:1, 2:1, 3:2} frees 2 units at location 3 and keeps the
// rest. From {1:1, 3:1} location 3 goes first, then location 1 stands alone and is freed too.
void SPBXBwLtdCont::AdjAllocdBandwidth(VkTCL::SBandwidthAllocations* allocations, VkTCL::SDevice* callingDevice,
                                       VkTCL::SDevice* resolvedDevice) {
  SPBXBandwidthAllocations* ours = Ours(allocations);
  if (!ours) {
    BW_TRACE(Tools::TraceWarning, this, "SPBXBwLtdCont::AdjAllocdBandwidth", "() a_pcAllocations is NULL");
    return;
  }
  if (!Readable(callingDevice)) {
    BW_TRACE(Tools::TraceWarning, this, "SPBXBwLtdCont::AdjAllocdBandwidth", "() a_pcCallingDevice is NULL");
    return;
  }
  if (!Readable(resolvedDevice)) {
    BW_TRACE(Tools::TraceWarning, this, "SPBXBwLtdCont::AdjAllocdBandwidth", "() a_pcResolvedDevice is NULL");
    return;
  }
  int callingLocation = 0, resolvedLocation = 0;
  if (!GetLocFromDevice(callingDevice, callingLocation, this)) {
    BW_TRACE(Tools::TraceWarning, this, "SPBXBwLtdCont::AdjAllocdBandwidth",
             "() No location for CallingDevice " << static_cast<const void*>(callingDevice));
    return;
  }
  if (!GetLocFromDevice(resolvedDevice, resolvedLocation, this)) {
    BW_TRACE(Tools::TraceWarning, this, "SPBXBwLtdCont::AdjAllocdBandwidth",
             "() No location for resolved device " << static_cast<const void*>(resolvedDevice));
    return;
  }
  // Taken only after both locations are known, so the store is not asked for them under this lock.
  // FreeBandwidth takes the container's mutex inside it, so code that holds the mutex must not
  // wait for an allocations lock.
  Tools::SLockGuard guard(*ours);
  auto& map = ours->Map();
  for (auto it = map.begin(); it != map.end();) {
    const int location = static_cast<int>(it->first);
    if (location == callingLocation || location == resolvedLocation) {
      ++it;
      continue;
    }
    // The entry is dropped whether or not the counter accepted the amount. Entries with 0 units
    // have nothing to give back.
    if (it->second != 0) FreeBandwidth(location, it->second, this);
    it = map.erase(it);
  }
  // With both locations present there is nothing more to do, and the same holds for an empty map.
  // Only a single leftover needs a decision.
  if (map.size() != 1) return;
  auto only = map.begin();
  // Units left at the calling location alone are given back, which also covers two devices at the
  // same location. A leftover at the resolved location is kept and only traced.
  if (static_cast<int>(only->first) == callingLocation) {
    if (only->second != 0) FreeBandwidth(callingLocation, only->second, this);
    map.clear();
  } else {
    BW_TRACE(Tools::TraceError, this, "SPBXBwLtdCont::AdjAllocdBandwidth",
             "() Bandwidth allocation of " << only->second << " remains on location " << only->first);
  }
}

// Reduces a call's allocations to at most one unit at each of the two legs' locations and gives
// the rest back to the counters. With legs at locations 1 and 2, {1:3, 2:1, 4:2} frees 2 units at
// location 1 and 2 at location 4, which leaves {1:1, 2:1}. Two legs at the same location share one
// unit.
void SPBXBwLtdCont::FreeBandwidthEx2C(VkTCL::SBandwidthAllocations* allocations, VkTCL::STclCall* keepA,
                                      VkTCL::STclCall* keepB) {
  SPBXBandwidthAllocations* ours = Ours(allocations);
  if (!ours) {
    BW_TRACE(Tools::TraceWarning, this, "SPBXBwLtdCont::FreeBandwidthEx2C",
             "() Allocations object pointer 0x" << static_cast<const void*>(allocations) << " invalid.");
    return;
  }
  // A leg without a device or location keeps nothing: its location counts as 0.
  auto keptLocation = [this](VkTCL::STclCall* leg, const char* missing, const char* unlocated) {
    VkTCL::SDevice* device = Readable(leg) ? leg->GetDevice() : nullptr;
    if (!device) {
      BW_TRACE(Tools::TraceWarning, this, "SPBXBwLtdCont::FreeBandwidthEx2C", missing);
      return 0;
    }
    int location = 0;
    if (!GetLocFromDevice(device, location, this)) {
      BW_TRACE(Tools::TraceWarning, this, "SPBXBwLtdCont::FreeBandwidthEx2C",
               unlocated << static_cast<const void*>(device));
      return 0;
    }
    return location;
  };
  // Both locations are found before the allocations are locked, as in AdjAllocdBandwidth.
  const int a = keptLocation(keepA, "() a_pcKeepA has no device", "() No location for device A 0x");
  const int b = keptLocation(keepB, "() a_pcKeepB has no device", "() No location for device B 0x");
  Tools::SLockGuard guard(*ours);
  auto& map = ours->Map();
  for (auto it = map.begin(); it != map.end();) {
    const int location = static_cast<int>(it->first);
    if (location != a && location != b) {
      if (it->second != 0) FreeBandwidth(location, it->second, this);
      it = map.erase(it);
      continue;
    }
    if (it->second > 1) {
      BW_TRACE(Tools::TraceInfo3, this, "SPBXBwLtdCont::FreeBandwidthEx2C",
               "Reducing bandwidth allocation on location" << location << " from " << it->second << " to 1.");
      // The surplus is worked out from the old value, so the entry may be set to 1 only after this
      // call.
      FreeBandwidth(location, it->second - 1, this);
      it->second = 1;
    } else if (it->second == 0) {
      BW_TRACE(Tools::TraceError, this, "SPBXBwLtdCont::FreeBandwidthEx2C",
               "() Allocation on location " << location << " is 0.");
    }
    ++it;
  }
}

// ---- start-up ----------------------------------------------------------------------------------------

namespace {

// The result of AllocateSingleton is ignored because it is also false when a container already
// exists. What counts for the start-up is whether Instance has one to give.
HRESULT CreateContainer(Srv::SStartupContext&) {
  SPBXBwLtdCont::AllocateSingleton();
  return SPBXBwLtdCont::Instance() ? S_OK : E_OUTOFMEMORY;
}

Srv::SComponentHooks ContainerHooks() {
  Srv::SComponentHooks hooks;
  hooks.create = CreateContainer;
  return hooks;
}

// Its constructor runs while the program's static objects are initialised and hands the hooks
// over. The container itself is created only when the create hook is called.
Srv::SComponentRegistration registration(Srv::SComponentGroup::Bandwidth, ContainerHooks());

}  // namespace

}  // namespace PBXCtl
