// Adapter descriptions from a packet-capture driver layer. This platform has no such driver:
// CreatePacketDriver gives none and FindAdapterDescription the empty text, so interface names come
// from the interface list's own fallbacks.
#pragma once

#include "velklib/Address.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Tools {

class SWin32PacketDriver {
public:
  SWin32PacketDriver() = default;
  virtual ~SWin32PacketDriver() = default;
  SWin32PacketDriver(const SWin32PacketDriver&) = delete;
  SWin32PacketDriver& operator=(const SWin32PacketDriver&) = delete;

  // Adapter number `index`: false past the last one.
  virtual bool EnumInterfaces(int index, std::string& description, std::string& name) = 0;
  virtual bool BindInterface(const std::string& name) = 0;
  // Address number `index` of the bound adapter.
  virtual bool EnumIpAddress(int index, SInAddr& address, SInAddr& mask) = 0;

  // 110 after construction, 0 after a successful operation, 259 when a needed value is missing.
  uint32_t GetLastError() const { return lastError; }

protected:
  uint32_t lastError = 110;
};

// The driver of this platform; none here.
std::unique_ptr<SWin32PacketDriver> CreatePacketDriver();
// The description of the adapter whose first address is `address`; empty when none matches.
std::string FindAdapterDescription(const SInAddr& address);
// The same search through the given driver (none gives the empty text).
std::string FindAdapterDescription(const SInAddr& address, std::unique_ptr<SWin32PacketDriver> driver);

}  // namespace Tools
