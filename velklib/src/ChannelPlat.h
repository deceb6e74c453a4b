// Platform helpers shared by the channel, file, folder, socket and interface sources.
#pragma once

#include "velklib/Time.h"

#include <cstdint>
#include <string>

namespace Tools::Plat {

// The base library's own trace module "VelkLib   " (0 until tracing is on).
unsigned IoTraceModule();

// A path for the system: UTF-8, every '\' turned into '/'.
std::string NativePath(const std::wstring& path);
std::string NativePath(const std::string& path);

// Milliseconds of a time-out for poll(): -1 for the infinite time-out (and anything larger), else the
// value clamped to 0 and above.
int PollTimeout(const STimeInterval& timeout);
bool IsInfinite(const STimeInterval& timeout);
int64_t Milliseconds(const STimeInterval& interval);

}  // namespace Tools::Plat
