// The compressor's trace module ("SrvWavCmpr", default level 2) and its line macro.
#pragma once

#include "velklib/String.h"
#include "velklib/Trace.h"

#include <string>

namespace Media {

inline std::string Narrow(const std::wstring& text) { return Tools::ToNarrowString(text); }

}  // namespace Media

#define CMP_TRACE(level, method, message) \
  VK_TRACE(level, ::Media::CompressorTraceModule(), this, 0, "SAFCompr::" method, message)
