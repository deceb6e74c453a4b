/*
 * Connects a link device to the STclDevice that handles its events. SetTclDevice attaches or drops
 * that handler under the lock of the device's mutex store, and the On... methods and InfoMessage
 * reach it through ToTclDevice, which holds the same lock during the call. While no handler is
 * attached, events are not queued: they answer TclFailed and are lost.
 */
#include "VkTCL/BaseDevice.h"

#include <utility>

#include "TclInternal.h"
#include "VkTCL/InfoMessage.h"

namespace VkTCL {

namespace {

// Knows only the link types and the line manager. Other device types, such as SIPClient (10), give
// "<unknown>".
const wchar_t* LinkTypeName(int deviceType) {
  switch (deviceType) {
    case DeviceType::Link: return L"Link";
    case DeviceType::RemoteLink: return L"RemoteLink";
    case DeviceType::SIPLink: return L"SIPLink";
    case DeviceType::SIPLinkNoReg: return L"SIPLinkNoReg";
    case DeviceType::SIPLinkPub: return L"PublicSIPLink";
    case DeviceType::SIPLineMgr: return L"SIPLineMgr";
    default: return L"<unknown>";
  }
}

}  // namespace

#define TCL_DEVICE_TRACE(level, name, message) TCL_TRACE((level), this, 0, "SBaseDevice::" name, message)

// Inside the initializers the names mean the parameters, not the members, so the moves empty the
// constructor's own copies.
SBaseDevice::SBaseDevice(int deviceType, Tools::SIpAddress address, std::wstring linkName)
    : deviceType(deviceType),
      typeName(LinkTypeName(deviceType)),
      address(std::move(address)),
      linkName(std::move(linkName)) {
  TCL_DEVICE_TRACE(Tools::TraceInfo3, "SBaseDevice", "()");
}

SBaseDevice::~SBaseDevice() {
  {
    Internal::StoreGuard guard(*this, __FILE__, __LINE__);
    SetTclDevice(nullptr);
  }
  TCL_DEVICE_TRACE(Tools::TraceInfo3, "~SBaseDevice", "()");
}

int SBaseDevice::SetVersion(const std::wstring& value) {
  version = value;
  return TclOk;
}

int SBaseDevice::SetSupportedMIList(const SMediaChannelInfoList& list) {
  supportedMedia = list;
  return TclOk;
}

int SBaseDevice::SetUserAgent(const std::wstring& value) {
  userAgent = value;
  return TclOk;
}

// Attaches a handler and takes a reference on it; null drops the current one. While one is
// attached, another is refused with TclInvalidArg, even the same one again, so a change needs a
// call with null first.
int SBaseDevice::SetTclDevice(STclDevice* device) {
  if (IsReadable(device)) {
    if (IsReadable(tclDevice)) return TclInvalidArg;
    Internal::StoreLock lock(*this);
    tclDevice = device;
    VK_INCREF(device);
    return TclOk;
  }
  Internal::StoreLock lock(*this);
  STclDevice* old = tclDevice;
  tclDevice = nullptr;
  if (IsReadable(old)) VK_DECREF(old);
  return TclOk;
}

// Returns the handler with a reference the caller must give back, or null. Counting under the lock
// keeps SetTclDevice(nullptr) on another thread from releasing the handler between the read and
// the count.
STclDevice* SBaseDevice::GetTclDeviceRef() {
  Internal::StoreLock lock(*this);
  if (!IsReadable(tclDevice)) return nullptr;
  VK_INCREF(tclDevice);
  return tclDevice;
}

// The counterpart of SBaseCall::Relay, with a single answer, TclFailed, for a missing handler.
template <class Fn>
int SBaseDevice::ToTclDevice(Fn&& fn) {
  Tools::SRef<SBaseDevice> keep;  // before the lock: given back after it
  Internal::StoreLock lock(*this);
  if (!IsReadable(tclDevice)) return TclFailed;
  if (GetRefCount() > 0) keep = Tools::SRef<SBaseDevice>(this, VK_HERE);
  const int result = fn(tclDevice);
  // Unlocked before the reference goes, because that release may destroy this device.
  lock.Unlock();
  keep.Reset(VK_HERE);
  return result;
}

int SBaseDevice::OnRegisterLink(int result) {
  return ToTclDevice([&](STclDevice* device) { return device->OnRegisterLink(result); });
}

int SBaseDevice::OnUnregisterLink(int reason) {
  return ToTclDevice([&](STclDevice* device) { return device->OnUnregisterLink(reason); });
}

int SBaseDevice::OnRegistrationError(int result, int statusCode, const std::string& reason) {
  return ToTclDevice(
      [&](STclDevice* device) { return device->OnRegistrationError(result, statusCode, reason); });
}

int SBaseDevice::InfoMessage(SBaseInfoMessage* message) {
  return ToTclDevice([&](STclDevice* device) { return device->InfoMessage(message); });
}

int SBaseDevice::OnSubscription(int result) {
  return ToTclDevice([&](STclDevice* device) { return device->OnSubscription(result); });
}

int SBaseDevice::OnNotifyPresence(const SResourceUserList& users) {
  return ToTclDevice([&](STclDevice* device) { return device->OnNotifyPresence(users); });
}

int SBaseDevice::OnNotifyMWI(const SMwiList& entries) {
  return ToTclDevice([&](STclDevice* device) { return device->OnNotifyMWI(entries); });
}

}  // namespace VkTCL
