/*
 * Builds the one-line text of a device for traces and writes it to wide or narrow streams, with a
 * placeholder for an unreadable pointer.
 */
#include "VkTCL/Device.h"

#include <cstdint>
#include <ostream>
#include <sstream>

#include "TclInternal.h"

namespace VkTCL {

std::wstring SDevice::GetDescription() const {
  std::wostringstream out;
  // The hex setting stays on the stream after the address, so std::dec must come before the CTI
  // number.
  out << L"Device: " << std::hex << L"0x" << reinterpret_cast<uintptr_t>(this) << L" "
      << DeviceTypeName(GetDeviceType()) << L", IP: " << GetIPAddress().AsWString() << L", CTI: "
      << std::dec << (IsCTI() ? 1 : 0) << L", MI: " << GetSupportedMIList();
  return out.str();
}

std::wostream& WriteDevice(std::wostream& out, const SDevice* device) {
  if (!IsReadable(device)) return out << L"<null>";
  return out << device->GetDescription();
}

std::ostream& WriteDevice(std::ostream& out, const SDevice* device) {
  if (!IsReadable(device)) return out << "<null>";
  return out << Internal::Narrow(device->GetDescription());
}

}  // namespace VkTCL
