// The compressor's internal helpers: its trace line macro and its event-log records.
#pragma once

#include "velklib/String.h"
#include "velklib/Trace.h"

#include <string>
#include <vector>

namespace Media {

// Writes one event-log record; a failing event log is ignored.
void WriteCompressorEvent(unsigned id, unsigned short type, unsigned short category,
                          const std::vector<std::wstring>& strings);

inline std::string Narrow(const std::wstring& text) { return Tools::ToNarrowString(text); }

}  // namespace Media

#define CMP_TRACE(level, method, message) \
  VK_TRACE(level, ::Media::CompressorTraceModule(), this, 0, "SAFCompr::" method, message)
