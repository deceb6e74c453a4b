#pragma once
// Messages of the SIP torture tests (RFC 4475) and the examples of RFC 3261 and RFC 3665, typed
// with "\n" line ends; wire() turns them into CRLF text and fills "%LEN%" with the body length.
#include <string>
#include <string_view>

namespace sipstack::test {

inline std::string wire(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  size_t mark = out.find("%LEN%");
  if (mark != std::string::npos) {
    size_t body = out.find("\r\n\r\n");
    size_t length = body == std::string::npos ? 0 : out.size() - body - 4;
    out.replace(mark, 5, std::to_string(length));
  }
  return out;
}

}  // namespace sipstack::test
