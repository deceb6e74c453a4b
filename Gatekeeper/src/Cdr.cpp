/*
 * Keeps the data of one call record: times, numbers, names, the parties' entities, costs and
 * state. Most setters and getters are generated by macros and lead to small helpers that lock the
 * record for a single field. Numbers are cleaned by the gatekeeper when they are stored, and can
 * be replaced by a conference text or masked when they are shown. Changes of the origination or
 * destination entity and the connected state are also passed to the manager. Where the manager's
 * lock and the record's lock are held together, the manager's comes first.
 */
#include "Gatekeeper/Cdr.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>

#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "GkInternal.h"
#include "VkTCL/Device.h"
#include "VkTCL/SettingNames.h"
#include "VkTCL/Types.h"
#include "service_base/ResourceTexts.h"
#include "velklib/String.h"

namespace VkGk {

namespace {

std::atomic<unsigned> traceCdr{0};
// A positive value is the number of trailing digits to mask, -1 masks the whole number, and 0 or
// anything below -1 masks nothing.
std::atomic<int> digitsToHide{-1};
// A blank: the setting was not read yet.
std::atomic<wchar_t> costsDelimiter{L' '};

// Takes connection and callId from the place of use, so it works only where both names are
// visible, as in the members of SCDR.
#define CDR_TRACE(level, name, message) \
  VK_TRACE((level), SCDR::TraceModule(), connection, callId, (name), message)

const std::wstring& ConferenceText() { return Srv::Res::CdrConferenceText; }

// Null for a missing manager as well as for one of another class, since the cast yields null in
// both cases. Callers then skip the cleaning of numbers.
SGatekeeperImpl* GatekeeperOf(SCDRManager* manager) {
  auto* impl = dynamic_cast<SCDRManagerImpl*>(manager);
  return impl ? impl->GetGatekeeperImpl() : nullptr;
}

// The manager's lock for a scope; nothing without a manager.
class SManagerLock {
public:
  explicit SManagerLock(SCDRManager* manager) : lock(manager ? manager->GetLock() : nullptr) {
    if (lock) lock->Wait();
  }
  ~SManagerLock() {
    if (lock) lock->Signal();
  }
  // A copy would signal the same mutex a second time.
  SManagerLock(const SManagerLock&) = delete;
  SManagerLock& operator=(const SManagerLock&) = delete;

private:
  Tools::SMutex* lock;
};

}  // namespace

unsigned SCDR::TraceModule() {
  unsigned module = traceCdr.load(std::memory_order_acquire);
  if (module == 0) {
    module = Tools::TraceRegisterModule(VkTCL::TraceTag::Cdr, VkTCL::TraceTag::DefaultLevel);
    traceCdr.store(module, std::memory_order_release);
  }
  return module;
}

// Relaxed order is enough for these settings, because each value stands alone and no other data is
// published through it.
int SCDR::GetDigitsToHide() { return digitsToHide.load(std::memory_order_relaxed); }
void SCDR::SetDigitsToHide(int count) { digitsToHide.store(count, std::memory_order_relaxed); }
wchar_t SCDR::GetCostsDelimiter() { return costsDelimiter.load(std::memory_order_relaxed); }
// Puts the blank back, so the next record that is constructed from a manager reads the setting
// again.
void SCDR::ResetCostsDelimiter() { costsDelimiter.store(L' ', std::memory_order_relaxed); }

void PrintCDRState(std::ostream& out, int state) { out << Internal::N(Srv::Res::CdrStateText(state)); }

// ---- construction ---------------------------------------------------------------------------------

SCDR::SCDR(SCDRManager* manager, uint32_t callId, void* connection) : manager(manager) {
  // The parameter hides the member of the same name, so the member has to be named through this.
  this->connection = connection;
  CDR_TRACE(Tools::TraceInfo3, "SCDR::SCDR", "()");
  if (auto* impl = dynamic_cast<SCDRManagerImpl*>(manager)) {
    // Keeps only ids that the manager has already given out. With a last id of 100, an id of 57 is
    // kept, while 0 or 105 is replaced by the next new one.
    if (callId == 0 || callId > impl->GetLastCallId()) callId = impl->NextCallId();
    SetCallId(callId);
  }
  if (costsDelimiter.load(std::memory_order_relaxed) == L' ') {
    const std::wstring value =
        Tools::ToWideString(Internal::OptionString(VkTCL::Setting::Cdr::CostsDecimalDelimiter, ""));
    // Only the first character of the setting counts. An empty setting is stored as a null
    // character rather than a blank, so that it counts as read and is not looked up for every
    // record.
    costsDelimiter.store(value.empty() ? L'\0' : value[0], std::memory_order_relaxed);
  }
}

// The bases are constructed afresh, so the copy starts with a reference count of its own and does
// not take over the source's.
SCDR::SCDR(const SCDR& other) : Tools::SConnectionObject(), Tools::SRefCnt() {
  CopyFrom(other);
  CDR_TRACE(Tools::TraceInfo3, "SCDR::SCDR", "()");
}

SCDR::~SCDR() { CDR_TRACE(Tools::TraceInfo3, "SCDR::~SCDR", "()"); }

void SCDR::Assign(const SCDR& other) {
  if (&other == this) return;
  // Both at once: two records assigned to each other in two threads would otherwise deadlock.
  std::scoped_lock both(lock, other.lock);
  // CopyFrom locks the source once more on this thread, so the record's lock must be re-entrant.
  CopyFrom(other);
}

// Copies field by field, so a new member has to be added here or copies will lack it. The target
// is not locked in here: Assign already holds its lock, and a record under construction is not yet
// known to other threads.
void SCDR::CopyFrom(const SCDR& other) {
  // The source may be changed by its call while we copy: read it under its own lock.
  Tools::SWaitAndSignal guard(other.lock);
  manager = other.manager;
  connection = other.connection;
  callId = other.callId;
  startTime = other.startTime;
  endTime = other.endTime;
  scriptConnectTime = other.scriptConnectTime;
  deliveredTime = other.deliveredTime;
  connectTime = other.connectTime;
  transferTime = other.transferTime;
  origNumber = other.origNumber;
  destNumber = other.destNumber;
  calledNumber = other.calledNumber;
  calledName = other.calledName;
  origId = other.origId;
  origType = other.origType;
  origName = other.origName;
  origDevice = other.origDevice;
  calledId = other.calledId;
  calledType = other.calledType;
  destId = other.destId;
  destType = other.destType;
  destName = other.destName;
  destDevice = other.destDevice;
  costs = other.costs;
  aoc = other.aoc;
  // Makes a separate block, so that later changes to one record do not show up in the other. A
  // source without the block also removes the target's.
  rare = other.rare ? std::make_unique<SRareTexts>(*other.rare) : nullptr;
  creatorId = other.creatorId;
  transferredCallId1 = other.transferredCallId1;
  transferredCallId2 = other.transferredCallId2;
  transferredToCallId = other.transferredToCallId;
  disconnectReason = other.disconnectReason;
  state = other.state;
}

// ---- plain fields ---------------------------------------------------------------------------------

void SCDR::SetCallId(uint32_t id) {
  Tools::SWaitAndSignal guard(lock);
  callId = id;
}

uint32_t SCDR::GetCallId() const {
  Tools::SWaitAndSignal guard(lock);
  return callId;
}

SCDRManager* SCDR::GetManager() const {
  Tools::SWaitAndSignal guard(lock);
  return manager;
}

void* SCDR::GetConnection() const {
  Tools::SWaitAndSignal guard(lock);
  return connection;
}

// The pointer to member picks the time, which lets one locked helper serve all the generated
// setters.
void SCDR::SetTime(STimeField SCDR::*field, const Tools::STime& time) {
  Tools::SWaitAndSignal guard(lock);
  (this->*field).seconds = time.GetTime();
  (this->*field).set = true;
}

// Returns the stored seconds even if the time was not set, so callers ask HasTime when the
// difference matters.
Tools::STime SCDR::GetTime(STimeField SCDR::*field) const {
  Tools::SWaitAndSignal guard(lock);
  return Tools::STime::FromSeconds((this->*field).seconds);
}

bool SCDR::HasTime(STimeField SCDR::*field) const {
  Tools::SWaitAndSignal guard(lock);
  return (this->*field).set;
}

void SCDR::SetText(std::wstring SCDR::*field, const std::wstring& value) {
  Tools::SWaitAndSignal guard(lock);
  this->*field = value;
}

std::wstring SCDR::GetText(std::wstring SCDR::*field) const {
  Tools::SWaitAndSignal guard(lock);
  return this->*field;
}

// The block of seldom used texts is created with the first text that is not empty. Storing an
// empty text without a block does nothing, and reading then gives an empty string as well; once
// the block exists, an empty text overwrites the old one.
void SCDR::SetText(std::wstring SRareTexts::*field, const std::wstring& value) {
  Tools::SWaitAndSignal guard(lock);
  if (!rare) {
    if (value.empty()) return;
    rare = std::make_unique<SRareTexts>();
  }
  rare.get()->*field = value;
}

std::wstring SCDR::GetText(std::wstring SRareTexts::*field) const {
  Tools::SWaitAndSignal guard(lock);
  return rare ? rare.get()->*field : std::wstring();
}

// Generates the Set, Get and Has methods for one time field.
#define CDR_TIME(Name, member)                                                          \
  void SCDR::Set##Name(const Tools::STime& time) { SetTime(&SCDR::member, time); }      \
  Tools::STime SCDR::Get##Name() const { return GetTime(&SCDR::member); }               \
  bool SCDR::Has##Name() const { return HasTime(&SCDR::member); }
CDR_TIME(StartTime, startTime)
CDR_TIME(EndTime, endTime)
CDR_TIME(ScriptConnectTime, scriptConnectTime)
CDR_TIME(DeliveredTime, deliveredTime)
CDR_TIME(ConnectTime, connectTime)
CDR_TIME(TransferTime, transferTime)
#undef CDR_TIME

void SCDR::ResetDeliveredTime() {
  Tools::SWaitAndSignal guard(lock);
  // Only the flag is cleared. The old seconds stay, so GetDeliveredTime still returns them while
  // HasDeliveredTime says false.
  deliveredTime.set = false;
}

// The member is passed with its class name, and the type of the resulting pointer selects the
// overload: SCDR:: fields are reached directly, SRareTexts:: fields through the optional block.
#define CDR_TEXT(Name, member)                                                             \
  void SCDR::Set##Name(const std::wstring& value) { SetText(&member, value); }             \
  std::wstring SCDR::Get##Name() const { return GetText(&member); }
CDR_TEXT(OrigNumber, SCDR::origNumber)
CDR_TEXT(CalledName, SCDR::calledName)
CDR_TEXT(OrigName, SCDR::origName)
CDR_TEXT(OrigDevice, SCDR::origDevice)
CDR_TEXT(DestName, SCDR::destName)
CDR_TEXT(DestDevice, SCDR::destDevice)
CDR_TEXT(ProjectNumber, SRareTexts::projectNumber)
CDR_TEXT(PublicAccessPrefix, SRareTexts::publicAccessPrefix)
CDR_TEXT(TransferredByNumber, SRareTexts::transferredByNumber)
CDR_TEXT(TransferredByName, SRareTexts::transferredByName)
CDR_TEXT(Currency, SRareTexts::currency)
#undef CDR_TEXT

std::wstring SCDR::GetLCRProvider() const { return GetText(&SRareTexts::lcrProvider); }

#define CDR_VALUE(Name, Type, member)          \
  void SCDR::Set##Name(Type value) {           \
    Tools::SWaitAndSignal guard(lock);         \
    member = value;                            \
  }                                            \
  Type SCDR::Get##Name() const {               \
    Tools::SWaitAndSignal guard(lock);         \
    return member;                             \
  }
CDR_VALUE(Costs, double, costs)
CDR_VALUE(AOC, bool, aoc)
CDR_VALUE(TransferredCallId1, uint32_t, transferredCallId1)
CDR_VALUE(TransferredCallId2, uint32_t, transferredCallId2)
CDR_VALUE(TransferredToCallId, uint32_t, transferredToCallId)
CDR_VALUE(DisconnectReason, uint32_t, disconnectReason)
#undef CDR_VALUE

bool SCDR::SetCreatorId(int32_t id) {
  // An id of 0 is refused and the earlier creator is kept.
  if (id == 0) return false;
  Tools::SWaitAndSignal guard(lock);
  creatorId = id;
  return true;
}

int32_t SCDR::GetCreatorId() const {
  Tools::SWaitAndSignal guard(lock);
  return creatorId;
}

// ---- numbers --------------------------------------------------------------------------------------

void SCDR::SetDestNumber(const std::wstring& number) {
  std::wstring cleaned = number;
  // Without a gatekeeper the number is stored as it came. GetManager has released the record's
  // lock by the time the gatekeeper is called.
  if (SGatekeeperImpl* gk = GatekeeperOf(GetManager())) {
    gk->CutAtX(cleaned);
    gk->CleanAddressStr(cleaned);
  }
  SetText(&SCDR::destNumber, cleaned);
}

// Cleaned like the destination number, but without the cut made by CutAtX.
void SCDR::SetCalledNumber(const std::wstring& number) {
  std::wstring cleaned = number;
  if (SGatekeeperImpl* gk = GatekeeperOf(GetManager())) gk->CleanAddressStr(cleaned);
  SetText(&SCDR::calledNumber, cleaned);
}

std::wstring SCDR::GetDestNumber(bool display) const {
  std::wstring number = GetText(&SCDR::destNumber);
  // Only the display form replaces the special conference number with the text; without it the
  // caller gets the raw number.
  if (display && number == CDRConferenceNumber) return ConferenceText();
  return number;
}

std::wstring SCDR::GetCalledNumber(bool display) const {
  std::wstring number = GetText(&SCDR::calledNumber);
  if (display && number == CDRConferenceNumber) return ConferenceText();
  return number;
}

// Reads the fields without locking, so the caller must hold the record's lock, as MustHideDigits
// does. A destination counts as external if it is a trunk or if a public access prefix is stored.
bool SCDR::IsExternal(bool origination) const {
  if (origination) return origType == VkTCL::EntityTypes::Trunk;
  return destType == VkTCL::EntityTypes::Trunk || (rare && !rare->publicAccessPrefix.empty());
}

bool SCDR::MustHideDigits(bool origination) const {
  const int count = GetDigitsToHide();
  if (count == 0 || count < -1) return false;
  Tools::SWaitAndSignal guard(lock);
  return IsExternal(origination);
}

// Masks the number of an external party. With a count of 3, "1234567" becomes "1234xxx", and "12"
// becomes "xxx", so a number shorter than the count is replaced completely. With -1 any number
// becomes "xxx", but an empty one stays empty. The conference text is let through because it is
// not a number.
std::wstring SCDR::HideDigits(const std::wstring& number, bool origination) const {
  if (!MustHideDigits(origination) || number == ConferenceText()) return number;
  const int count = GetDigitsToHide();
  if (count == -1) return number.empty() ? number : std::wstring(L"xxx");
  const size_t n = static_cast<size_t>(count);
  if (number.size() < n) return std::wstring(n, L'x');
  return number.substr(0, number.size() - n) + std::wstring(n, L'x');
}

// ---- entities -------------------------------------------------------------------------------------

bool SCDR::SetOrigIdAndEntityType(int32_t id, int32_t entityType) { return SetPartyEntity(true, id, entityType); }

bool SCDR::SetDestIdAndEntityType(int32_t id, int32_t entityType) { return SetPartyEntity(false, id, entityType); }

// Shared by both parties. The manager's lock is taken before the record's, as in
// SetDestEntityFromDevice; a path that took them the other way round could deadlock with this one.
// An id of 0 is refused before any lock is taken.
bool SCDR::SetPartyEntity(bool origination, int32_t id, int32_t entityType) {
  if (id == 0) return false;
  SCDRManager* owner = GetManager();
  SManagerLock managerLock(owner);
  Tools::SWaitAndSignal guard(lock);
  CDR_TRACE(Tools::TraceInfo3, origination ? "SCDR::SetOrigIdAndEntityType" : "SCDR::SetDestIdAndEntityType",
            "(" << id << ", " << entityType << ")");
  // The manager moves the record in its per-entity tables first; the pair is kept only when it agreed.
  if (owner) {
    const int moved = origination ? owner->ChgCDROrigEID(this, id, entityType)
                                  : owner->ChgCDRDestEID(this, id, entityType);
    // Any answer other than 0 is a refusal: the record keeps its old pair and so still matches the
    // manager's tables.
    if (moved != 0) return false;
  }
  (origination ? origId : destId) = id;
  (origination ? origType : destType) = entityType;
  return true;
}

// The manager is not told about the called party, so the record's own lock is enough here.
bool SCDR::SetCalledIdAndEntityType(int32_t id, int32_t entityType) {
  if (id == 0) return false;
  Tools::SWaitAndSignal guard(lock);
  CDR_TRACE(Tools::TraceInfo3, "SCDR::SetCalledIdAndEntityType", "(" << id << ", " << entityType << ")");
  calledId = id;
  calledType = entityType;
  return true;
}

bool SCDR::GetOrigIdAndEntityType(int32_t& id, int32_t& entityType) const {
  Tools::SWaitAndSignal guard(lock);
  // An id or type of 0 means that the party is not known. The outputs are then left untouched.
  if (origId == 0 || origType == 0) return false;
  id = origId;
  entityType = origType;
  return true;
}

bool SCDR::GetDestIdAndEntityType(int32_t& id, int32_t& entityType) const {
  Tools::SWaitAndSignal guard(lock);
  if (destId == 0 || destType == 0) return false;
  id = destId;
  entityType = destType;
  return true;
}

// Unlike the two getters above, this one reports true even if nothing was set, so callers have to
// look at the values themselves.
bool SCDR::GetCalledIdAndEntityType(int32_t& id, int32_t& entityType) const {
  Tools::SWaitAndSignal guard(lock);
  id = calledId;
  entityType = calledType;
  return true;
}

// Takes id and type from the device's registered entity and hands them to SetDestIdAndEntityType,
// which takes both locks again, so both must be re-entrant. Holding them out here lets other
// threads see the new entity and the trunk name together.
bool SCDR::SetDestEntityFromDevice(VkTCL::SDevice* device) {
  if (!device) return false;
  SCDRManager* owner = GetManager();
  SManagerLock managerLock(owner);
  bool result = false;
  {
    Tools::SWaitAndSignal guard(lock);
    int type = 0, id = 0;
    if (device->GetEntity(type, id) == 0 && type != 0 && id != 0 && SetDestIdAndEntityType(id, type)) {
      if (type == VkTCL::EntityTypes::Trunk) {
        try {
          // If the lookup throws, destDevice keeps its old text and the result is still true,
          // because the entity itself has been stored.
          destDevice = Internal::Cds().GetTrunkNameByID(id, false);
        } catch (const SConfigStore::CMException& e) {
          CDR_TRACE(Tools::TraceError, "SCDR::SetDestEntityFromDevice", "() " << Internal::N(e.get_Message()));
        }
      }
      result = true;
    }
  }
  return result;
}

// ---- state ----------------------------------------------------------------------------------------

bool SCDR::SetState(CDRState newState) {
  {
    // The lock ends with this block, before the manager's lock is taken. Keeping it would reverse
    // the order used by SetPartyEntity. The state is stored first, so CountConnected already finds
    // the record connected.
    Tools::SWaitAndSignal guard(lock);
    state = newState;
  }
  if (newState == CDRStateConnected) {
    if (SCDRManager* owner = GetManager()) {
      SManagerLock managerLock(owner);
      owner->CountConnected(this);
    }
  }
  return true;
}

CDRState SCDR::GetState() const {
  Tools::SWaitAndSignal guard(lock);
  return state;
}

}  // namespace VkGk
