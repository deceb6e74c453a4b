/*
 * Describes a device found for an address, with a counted reference to it, and answers questions
 * about its kind and abilities. Each constructor or setter that stores a readable device adds a
 * reference, and replacing or destroying the entry drops it, so the device outlives the entries
 * that name it. The queries answer false for an unreadable device. A traced lock guard for the
 * gatekeeper completes the code.
 */
#include "VkTCL/Gatekeeper.h"

#include <ostream>

#include "TclInternal.h"

namespace VkTCL {

using SResolvedDeviceInfo = SResolveAddressParams::SResolvedDeviceInfo;

// ---- SResolvedDeviceInfo -----------------------------------------------------------------------------

SResolvedDeviceInfo::SResolvedDeviceInfo(SDevice* device, const SAddressParams& address, bool fax)
    : device(device), address(address), fax(fax) {
  if (IsReadable(device)) VK_INCREF(device);
}

SResolvedDeviceInfo::SResolvedDeviceInfo(const SResolvedDeviceInfo& other)
    : device(other.device), address(other.address), fax(other.fax) {
  // The copy needs its own reference, because both objects will drop one when destroyed.
  if (IsReadable(device)) VK_INCREF(device);
}

SResolvedDeviceInfo& SResolvedDeviceInfo::operator=(const SResolvedDeviceInfo& other) {
  if (this == &other) return *this;
  // SetDevice moves the references; a plain assignment of the pointer would leave the counts
  // wrong.
  SetDevice(other.device);
  address = other.address;
  fax = other.fax;
  return *this;
}

SResolvedDeviceInfo::~SResolvedDeviceInfo() {
  if (IsReadable(device)) VK_DECREF(device);
}

void SResolvedDeviceInfo::SetDevice(SDevice* newDevice) {
  // The new device is counted before the old one is dropped. If both are the same device with a
  // count of 1, it goes to 2 and back to 1 instead of reaching 0.
  if (IsReadable(newDevice)) VK_INCREF(newDevice);
  SDevice* old = device;
  device = newDevice;
  if (IsReadable(old)) VK_DECREF(old);
}

// Turns the device into one bit and tests it against the mask. With kinds 0x18, a SIP client that
// is a MEM device gives 0x10 and matches, while a K742 gives 0x4 and does not.
bool SResolvedDeviceInfo::MatchesDeviceKinds(int kinds) const {
  if (!IsReadable(device)) return false;
  // -1 accepts any readable device, also one whose type has no bit below.
  if (kinds == -1) return true;
  int bit = 0;
  switch (device->GetDeviceType()) {
    case DeviceType::PCClient: bit = 0x1; break;
    case DeviceType::Phone: bit = 0x2; break;
    case DeviceType::SIPClient:
      // The order decides: a K742 gets 0x4 even if it is MEM compatible too.
      if (device->IsK742())
        bit = 0x4;
      else if (device->IsMEMDevice() || device->IsMEMCompatibleSIP())
        bit = 0x10;
      else
        bit = 0x8;
      break;
    case DeviceType::H323Client: bit = 0x20; break;
    case DeviceType::Conference: bit = 0x40; break;
    case DeviceType::Gateway: bit = 0x80; break;
    case DeviceType::SIPGateway: bit = 0x100; break;
    case DeviceType::Link: bit = 0x200; break;
    default: return false;
  }
  return (kinds & bit) != 0;
}

bool SResolvedDeviceInfo::IsMEMDevice() const { return IsReadable(device) && device->IsMEMDevice(); }

bool SResolvedDeviceInfo::IsMEMCompatible() const {
  return IsReadable(device) && device->IsMEMCompatible();
}

bool SResolvedDeviceInfo::IsMEMCompatibleSIP() const {
  return IsReadable(device) && device->IsMEMCompatibleSIP();
}

bool SResolvedDeviceInfo::SupportsCodec(int codec) const {
  if (!IsReadable(device)) return false;
  // Filled by the search but not used; only the yes or no counts here.
  SMediaChannelInfo found;
  return device->GetSupportedMIList().FindCodec(codec, found);
}

std::wstring SResolvedDeviceInfo::Print() const {
  std::wstring text = L"[" + address.Print() + (fax ? L",fax," : L",nofax,");
  text += IsReadable(device) ? device->GetDescription() : std::wstring(L"<null>");
  return text + L"]";
}

std::wostream& operator<<(std::wostream& out, const SResolvedDeviceInfo& info) {
  return out << info.Print();
}

std::ostream& operator<<(std::ostream& out, const SResolvedDeviceInfo& info) {
  return out << Internal::Narrow(info.Print());
}

std::wostream& operator<<(std::wostream& out, const SResolveAddressParams& params) {
  return out << params.Dump();
}

std::ostream& operator<<(std::ostream& out, const SResolveAddressParams& params) {
  return out << Internal::Narrow(params.Dump());
}

// ---- SGatekeeper::SWaitAndSignal -------------------------------------------------------------------

SGatekeeper::SWaitAndSignal::SWaitAndSignal(Tools::SRefMutexStore& store, unsigned traceModule,
                                            const char* file, int line)
    : Tools::SWaitAndSignal(store, file, line, Tools::STimeInterval(0)), traceModule(traceModule) {
  // The base class constructor has already run, so this line appears after the wait for the mutex,
  // not before it.
  VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "SGatekeeper::SWaitAndSignal", "()");
}

SGatekeeper::SWaitAndSignal::~SWaitAndSignal() {
  // Written before the base class destructor runs.
  VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "SGatekeeper::~SWaitAndSignal", "()");
}

}  // namespace VkTCL
