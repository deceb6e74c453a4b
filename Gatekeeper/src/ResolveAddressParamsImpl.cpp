/*
 * Keeps the record that one address resolution reads its input from and writes its results to,
 * creates such records and prints them for the trace. The record holds counted references on the
 * calling and dialing device, and from their logins it looks up user, trunk and location entries
 * in the store on each request. The setters for the called number and the retry step also look
 * after the cached trunk-group search, so a retry or an appended digit can go on from it while a
 * new number starts afresh. A copy takes over that search position and shares no ownership of the
 * rarely used parts.
 */
#include "Gatekeeper/ResolveAddressParamsImpl.h"

#include <iomanip>
#include <sstream>

#include "Gatekeeper/GatekeeperImpl.h"
#include "GkInternal.h"

namespace VkGk {

using namespace Internal;
using SConfigStore::STarvoServer::CMLocationEntry;
using SConfigStore::STarvoServer::CMPortEntry;
using SConfigStore::STarvoServer::CMUserEntry;

namespace {

// The slot (a member) holds a reference of its own on the device it names.
void Exchange(VkTCL::SDevice*& slot, VkTCL::SDevice* device) {
  // The new device is counted before the old one is released. Setting the same device again would
  // otherwise drop what may be its last reference and leave the slot pointing to a destroyed
  // object. An unreadable pointer, null included, is stored but not counted.
  if (VkTCL::IsReadable(device)) VK_INCREF(device);
  VkTCL::SDevice* old = slot;
  slot = device;
  if (VkTCL::IsReadable(old)) VK_DECREF(old);
}

// The login of a device: false without a device or a login.
bool EntityOf(VkTCL::SDevice* device, int& type, int& id) {
  // The outputs are cleared first, so a device that cannot be read leaves both at 0. Any kind of
  // login is accepted here, which is why the callers compare the type themselves.
  type = 0;
  id = 0;
  return VkTCL::IsReadable(device) && device->GetEntity(type, id) == 0 && id != 0;
}

// On false the output keeps its former content, so callers must look at the return value first.
// True means that a user is logged in and the store was asked; a store exception passes through to
// the caller.
bool UserEntryOf(VkTCL::SDevice* device, CMUserEntry& out) {
  int type = 0, id = 0;
  if (!EntityOf(device, type, id) || type != VkTCL::EntityType::Client) return false;
  out = Cds().GetUsrID(id, false);
  return true;
}

bool TrunkEntryOf(VkTCL::SDevice* device, CMPortEntry& out) {
  int type = 0, id = 0;
  if (!EntityOf(device, type, id) || type != VkTCL::EntityType::Trunk) return false;
  out = Cds().GetTrunkID(id, false);
  return true;
}

}  // namespace

const std::wstring SResolveAddressParamsImpl::kNoText;
const std::vector<int> SResolveAddressParamsImpl::kNoMembers;

SResolveAddressParamsImpl::SResolveAddressParamsImpl(SGatekeeperImpl* gatekeeper, int traceId)
    : gatekeeper(gatekeeper), traceId(traceId) {}

// Written by hand because the rare parts sit behind a unique_ptr and are cloned, and because the
// devices need references of their own. A member added to the class must be added to this list
// too, or copies silently start with its default. The base is default-constructed, so nothing of
// its state is carried over.
SResolveAddressParamsImpl::SResolveAddressParamsImpl(const SResolveAddressParamsImpl& s)
    : VkTCL::SResolveAddressParams(),
      RoutingRecords(s.RoutingRecords),
      RRIdx(s.RRIdx),
      RRRetryStep(s.RRRetryStep),
      gatekeeper(s.gatekeeper),
      callingAddress(s.callingAddress),
      dialingAddress(s.dialingAddress),
      calledAddress(s.calledAddress),
      origMediaInfo(s.origMediaInfo),
      retryStep(s.retryStep),
      callType(s.callType),
      callMediaType(s.callMediaType),
      rslvdUnregUsr(s.rslvdUnregUsr),
      rslvdDevs(s.rslvdDevs),
      rslvdMediaInfo(s.rslvdMediaInfo),
      srvCallingAddr(s.srvCallingAddr),
      srvDialingAddr(s.srvDialingAddr),
      srvCalledAddr(s.srvCalledAddr),
      srvCalledAddrInt(s.srvCalledAddrInt),
      rare(s.rare ? std::make_unique<SRareParts>(*s.rare) : nullptr),
      lcrRateOrder(s.lcrRateOrder),
      groupCallTimeout(s.groupCallTimeout),
      grpLoggedInMembers(s.grpLoggedInMembers),
      allowedDeviceTypes(s.allowedDeviceTypes),
      traceId(s.traceId),
      rslvdGroup(s.rslvdGroup),
      grpSeqPos(s.grpSeqPos),
      overlSending(s.overlSending),
      rslvdIntAndTrunk(s.rslvdIntAndTrunk),
      suppressNumber(s.suppressNumber),
      emergencyCall(s.emergencyCall),
      statusQuery(s.statusQuery),
      callerInGroup(s.callerInGroup),
      calledAddrOwn(s.calledAddrOwn) {
  // The devices are not in the list above because a plain pointer copy would not be counted, and
  // the destructor would then release a reference never taken. Exchange also looks at the slot's
  // old value, so both slots must be null before this point.
  Exchange(callingDevice, s.callingDevice);
  Exchange(dialingDevice, s.dialingDevice);
}

SResolveAddressParamsImpl::~SResolveAddressParamsImpl() {
  Exchange(callingDevice, nullptr);
  Exchange(dialingDevice, nullptr);
  rslvdDevs.clear();
  VK_TRACE(Tools::TraceInfo3, SGatekeeperImpl::TraceGk(), this, static_cast<unsigned long>(traceId),
           "SResAddrPImpl::~SResAddrPImpl", "()");
}

void SResolveAddressParamsImpl::SetCallingDevice(VkTCL::SDevice* device) { Exchange(callingDevice, device); }
void SResolveAddressParamsImpl::SetDialingDevice(VkTCL::SDevice* device) { Exchange(dialingDevice, device); }

void SResolveAddressParamsImpl::SetCalledAddress(const VkTCL::SAddressParams& address) {
  // Digits appended in overlap sending keep the trunk-group search; any other change drops it. The
  // cached collection may be shared with the record this one was copied from, so it is let go, not
  // emptied.
  if (address.GetAddress().find(calledAddress.GetAddress()) != 0) {
    RoutingRecords = SConfigStore::STarvoServer::CMMatchingRoutedNumberPrimaryCollection();
    retryStep = 0;
    RRRetryStep = 0;
    calledAddrOwn = false;
  }
  calledAddress = address;
}

// Going back to step 0 also restarts the position within the routing records, while a higher step
// leaves it alone. The records themselves are kept in both cases.
int SResolveAddressParamsImpl::SetRetryStep(int value) {
  retryStep = value;
  if (value == 0) RRRetryStep = 0;
  return value;
}

// The stored number is checked and, where needed, replaced in place, so GetSrvCalledAddr may
// return something other than what was passed in. The return value is that of the check, or 1 for
// a record without a gatekeeper.
int SResolveAddressParamsImpl::SetSrvCalledAddr(const VkTCL::SAddressParams& address) {
  srvCalledAddr = address;
  return gatekeeper ? gatekeeper->ChkAndReplLNumAddr(srvCalledAddr) : 1;
}

bool SResolveAddressParamsImpl::IsCallingDeviceTrunk() const {
  int type = 0, id = 0;
  return EntityOf(callingDevice, type, id) && type == VkTCL::EntityType::Trunk;
}

bool SResolveAddressParamsImpl::GetCallingUserEntry(CMUserEntry& out) const { return UserEntryOf(callingDevice, out); }
bool SResolveAddressParamsImpl::GetCallingTrunkEntry(CMPortEntry& out) const { return TrunkEntryOf(callingDevice, out); }
bool SResolveAddressParamsImpl::GetDialingUserEntry(CMUserEntry& out) const { return UserEntryOf(dialingDevice, out); }
bool SResolveAddressParamsImpl::GetDialingTrunkEntry(CMPortEntry& out) const { return TrunkEntryOf(dialingDevice, out); }

// Without a login the default location is used, so a location is still at hand then. A login that
// is neither user nor trunk gets an empty entry instead.
void SResolveAddressParamsImpl::GetCallingLocation(CMLocationEntry& out) const {
  int type = 0, id = 0;
  if (!EntityOf(callingDevice, type, id)) {
    out = Cds().GetDefLoc();
  } else if (type == VkTCL::EntityType::Client) {
    out = Cds().GetLocID(Cds().GetUsrID(id, false).get_LocationID(), false);
  } else if (type == VkTCL::EntityType::Trunk) {
    out = Cds().GetLocID(Cds().GetTrunkID(id, false).get_LocationID(), false);
  } else {
    out = CMLocationEntry();
  }
}

// Appends without looking for the same device in the list, so avoiding duplicates is up to the
// caller. The order counts: ResolveAddress judges a direct call by the first entry.
void SResolveAddressParamsImpl::AddRslvdDev(VkTCL::SDevice* device, const VkTCL::SAddressParams& address) {
  rslvdDevs.emplace_back(device, address, false);
}

// ---- dump --------------------------------------------------------------------------------------------

std::wstring SResolveAddressParamsImpl::Dump() const {
  std::wostringstream out;
  // Each line starts with the newline and the trace id in eight hexadecimal digits, so 255 gives
  // "~000000ff ". Fill character and number base are set back afterwards, because both stick to
  // the stream and would change the values that follow.
  const auto line = [&]() -> std::wostream& {
    return out << L"\n~" << std::hex << std::setw(8) << std::setfill(L'0') << static_cast<uint32_t>(traceId)
               << std::setfill(L' ') << std::dec << L" ";
  };
  const auto yesNo = [](bool value) { return value ? L"yes" : L"no"; };
  // A name is only decoration in the dump, so a failed store lookup yields an empty text.
  // ResolveAddress writes its closing dump outside its try blocks, where an exception from here
  // would cost the caller the result.
  const auto name = [](auto lookup) {
    try {
      return lookup();
    } catch (const SConfigStore::CMException&) {
      return std::wstring();
    }
  };

  if (VkTCL::IsReadable(callingDevice)) {
    line() << L"CallingDevice:      " << callingDevice->GetDescription();
    line() << L"CallingAddress:     " << callingAddress;
  } else {
    line() << L"CallingDevice:      <null>";
  }
  if (VkTCL::IsReadable(dialingDevice)) {
    line() << L"DialingDevice:      " << dialingDevice->GetDescription();
    line() << L"DialingAddress:     " << dialingAddress;
  } else {
    line() << L"DialingDevice:      <null>";
  }
  line() << L"OrigMediaInfo:      " << origMediaInfo;
  line() << L"CalledAddress " << (calledAddrOwn ? L"(own):" : L":     ") << calledAddress;
  line() << L"OverlSending:       " << yesNo(overlSending);
  line() << L"CallType:           ";
  VkTCL::WriteCallType(out, callType);
  line() << L"CallMediaType:      ";
  VkTCL::WriteCallMediaType(out, callMediaType);
  // The numbers from here to the group are written in hexadecimal, as the trace readers know them.
  line() << L"RetryStep:          " << std::dec << retryStep << std::hex;
  if (!rslvdDevs.empty()) {
    line() << L"RslvdDevs: ";
    int n = 0;
    for (const SResolvedDeviceInfo& entry : rslvdDevs) line() << L"[" << std::hex << ++n << L"] " << entry.Print();
  }
  line() << L"RslvdMediaInfo:     [" << rslvdMediaInfo << L"]";
  // Since line() ends in decimal, a value is hexadecimal only where its own line says so: user 26
  // is printed as 1a, but group 26 as 26. An id of 0 means none and is not looked up.
  line() << L"RslvdUnregUsr:      " << std::hex << rslvdUnregUsr << L" "
         << (rslvdUnregUsr != 0 ? name([&] { return Cds().GetUsrNameByID(rslvdUnregUsr, false); }) : std::wstring());
  line() << L"RslvdGroup:         " << std::dec << rslvdGroup << L" "
         << (rslvdGroup != 0 ? name([&] { return Cds().GetGrpName(rslvdGroup, false); }) : std::wstring());
  line() << L"GroupCallTimeout(ms)" << std::dec << groupCallTimeout << std::hex;
  line() << L"SuppressNumber:     " << yesNo(suppressNumber);
  if (!GetProjectNumber().empty()) line() << L"Project number:     " << GetProjectNumber();
  if (!GetPubAccPrefix().empty()) line() << L"PubAccPrefix:       " << GetPubAccPrefix();
  if (!GetCBCPrefix().empty()) line() << L"CBCPrefix:          " << GetCBCPrefix();
  if (lcrRateOrder > 0) line() << L"LCRRateOrder:       " << std::hex << lcrRateOrder;
  // Empty numbers get no line at all, so a label missing from the trace means that the number was
  // not set at that moment.
  const std::pair<const wchar_t*, const VkTCL::SAddressParams*> addresses[] = {
      {L"SrvCallingAddr:     ", &srvCallingAddr},
      {L"SrvDialingAddr:     ", &srvDialingAddr},
      {L"SrvCalledAddr:      ", &srvCalledAddr},
      {L"SrvCalledAddrInt:   ", &srvCalledAddrInt}};
  for (const auto& [label, address] : addresses)
    if (!address->IsEmpty()) line() << label << *address;
  if (!GetAdditionalDigits().empty()) line() << L"AdditionalDigits:   " << GetAdditionalDigits();
  return out.str();
}

// ---- creation ----------------------------------------------------------------------------------------

VkTCL::SResolveAddressParams* SGatekeeperImpl::CreateResolveAddrParams(int traceId,
                                                                       VkTCL::SResolveAddressParams* source,
                                                                       const char* file, int line) {
  SResolveAddressParamsImpl* record = nullptr;
  // With a source the traceId argument is not used: the copy keeps the trace id and the gatekeeper
  // of its source, so both records appear under one id in the trace. A source of another class is
  // refused with null rather than copied in part.
  if (source) {
    auto* impl = dynamic_cast<SResolveAddressParamsImpl*>(source);
    if (!impl) {
      GK_TRACE(Tools::TraceError, this, "SGkImpl::CreateResolveAddrParams",
               "() source is no record of this gatekeeper");
      return nullptr;
    }
    record = new (std::nothrow) SResolveAddressParamsImpl(*impl);
  } else {
    record = new (std::nothrow) SResolveAddressParamsImpl(this, traceId);
  }
  if (!record) return nullptr;
  // The record is handed out with this reference already taken, so the caller must release it and
  // not add one for itself. Without a file name the line argument is ignored as well, and the
  // position here is traced.
  record->IncRef(file ? file : __FILE__, file ? line : __LINE__);  // the caller's, traced at its position
  return record;
}

}  // namespace VkGk
