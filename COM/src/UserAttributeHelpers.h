// Helpers of the user attribute record's reading and writing.
#pragma once

#include <string>

#include "COM/ComMethod.h"
#include "com/ComError.h"

namespace AdminCom::UserAttr {

// A new BSTR of the text; E_OUTOFMEMORY raised when it cannot be made.
inline BSTR NewBstr(const std::wstring& text) {
  BSTR s = SysAllocStringLen(text.c_str(), static_cast<uint32_t>(text.size()));
  if (!s) Com::IssueError(E_OUTOFMEMORY);
  return s;
}

// The text of a string field, limited; E_INVALIDARG raised when it is longer.
inline std::wstring Limited(BSTR source, size_t maximum) {
  std::wstring text;
  if (!SClUtils::CopyLimitedString(text, source, maximum)) Com::IssueError(E_INVALIDARG);
  return text;
}

}  // namespace AdminCom::UserAttr
