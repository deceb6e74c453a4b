/*
 * Reports the name and version of the running system, taken from uname and the distribution's
 * os-release file, along with fixed family and library names. The display name is built once under
 * a lock and then served from memory, while GetOSVersion asks the kernel on each call.
 */
#include "velklib/SystemInfo.h"

#include "ChannelPlat.h"
#include "velklib/String.h"
#include "velklib/TextFile.h"
#include "velklib/Trace.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/utsname.h>

namespace Tools {

namespace {

// PRETTY_NAME (else NAME) of the distribution's os-release file, without quotes.
std::string DistributionName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    STextFile file(std::string(path), FileModeRead);
    if (!file.IsOpen()) continue;
    std::string line, pretty, name;
    bool more = true;
    while (more) {
      // ReadLine returns false for a last line without a line end but still fills it, so the line
      // is examined before the loop stops.
      more = file.ReadLine(line);
      std::string* target = line.rfind("PRETTY_NAME=", 0) == 0 ? &pretty : line.rfind("NAME=", 0) == 0 ? &name : nullptr;
      if (!target) continue;
      std::string value = line.substr(line.find('=') + 1);
      // The size test keeps a lone quote from counting as both opening and closing one.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      *target = value;
    }
    if (!pretty.empty()) return pretty;
    if (!name.empty()) return name;
  }
  return std::string();
}

// Guards osName, where empty means not yet determined; a failed uname leaves it empty, so the next
// call tries again.
std::mutex osNameLock;
std::wstring osName;

}  // namespace

std::wstring GetOSName() {
  std::lock_guard<std::mutex> guard(osNameLock);
  if (!osName.empty()) return osName;
  struct utsname names {};
  if (::uname(&names) != 0) {
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), nullptr, 0, "SProcess::getOSName",
             "() uname failed, err= " << std::hex << errno << std::dec);
    return osName;
  }
  std::string caption = DistributionName();
  if (caption.empty()) caption = names.sysname;
  std::string version = names.release;
  std::string name = caption;
  if (!version.empty()) name += "(" + version + ")";
  osName = ToWideString(name);
  return osName;
}

std::string GetOSNameNarrow() { return ToNarrowString(GetOSName()); }

bool GetOSVersion(OSVersion& out) {
  struct utsname names {};
  if (::uname(&names) != 0) return false;
  unsigned major = 0, minor = 0, patch = 0;
  // One number is enough and the others stay 0: "6.1-rc3" gives 6, 1, 0. On failure out is
  // untouched.
  if (std::sscanf(names.release, "%u.%u.%u", &major, &minor, &patch) < 1) return false;
  out.majorVersion = major;
  out.minorVersion = minor;
  out.buildNumber = patch;
  out.servicePackMajor = 0;
  out.servicePackMinor = 0;
  return true;
}

std::string GetOSFamilyName() { return "Linux"; }

std::string GetLibraryVersion() {
  static const std::string banner = "VelkLib Version: v1.50 (#0)";
  return banner;
}

}  // namespace Tools
