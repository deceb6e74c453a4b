// Trace helpers of the least-cost-routing object and its configuration.
#pragma once

#include <string>

#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#define LCR_TRACE(level, name, message) VK_TRACE(level, m_TraceModule, this, 0, name, message)

namespace LCR::Internal {

inline std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }

// "ddMMyyyy hhmmss" in local time, as the query traces print a call's time.
std::string TraceTime(const Tools::STime& time);

}  // namespace LCR::Internal
