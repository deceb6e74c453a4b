// Operating-system name and version, and the base library's version banner.
#pragma once

#include <cstdint>
#include <string>

namespace Tools {

struct OSVersion {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t servicePackMajor = 0;
  uint32_t servicePackMinor = 0;
};

// The distribution's name immediately followed by the kernel release in parentheses, such as
// "Debian GNU/Linux 12 (bookworm)(6.1.0-18-amd64)"; computed once. Empty when it cannot be found
// (tried again on the next call).
std::wstring GetOSName();
std::string GetOSNameNarrow();
// Kernel release numbers: major, minor and patch level as the build number.
bool GetOSVersion(OSVersion& out);
std::string GetOSFamilyName();
// "VelkLib Version: v1.50 (#0)"
std::string GetLibraryVersion();

}  // namespace Tools
