#include "velklib/Adapter.h"

namespace Tools {

std::unique_ptr<SWin32PacketDriver> CreatePacketDriver() { return nullptr; }

std::string FindAdapterDescription(const SInAddr& address) {
  return FindAdapterDescription(address, CreatePacketDriver());
}

std::string FindAdapterDescription(const SInAddr& address, std::unique_ptr<SWin32PacketDriver> driver) {
  if (!driver) return std::string();
  std::string description;
  std::string name;
  for (int index = 0; driver->EnumInterfaces(index, description, name); ++index) {
    if (!driver->BindInterface(name)) continue;
    SInAddr first(0, 0, 0, 0);
    SInAddr mask(0, 0, 0, 0);
    // Only the adapter's first address is compared.
    if (driver->EnumIpAddress(0, first, mask) && first == address) return description;
  }
  return std::string();
}

}  // namespace Tools
