// Small text helpers of the SIP library's own sources.
#pragma once

#include <string>

namespace VkSIP::Text {

// Every CR LF pair as a line feed and the trace's "~" continuation mark.
inline std::string ContinuationLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\n~";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace VkSIP::Text
