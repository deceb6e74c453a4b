#pragma once
// Small scanners shared by the header parsers.
#include <string_view>
#include <vector>

#include "sipstack/BaseException.h"
#include "sipstack/Data.h"

namespace sipstack::parse {

[[noreturn]] void fail(const char* what, std::string_view text);

inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// RFC 3261 token characters.
bool isTokenChar(char c);

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a quoted string starting at s[pos] == '"'; resolves backslash escapes; pos ends after the
// closing quote. Throws on an unterminated string.
Data readQuoted(std::string_view s, size_t& pos);
// Writes `value` as a quoted string, escaping '"' and '\'.
void writeQuoted(std::string& out, std::string_view value);

// host (in brackets when it is an IPv6 address) and ":port" when the port is not 0.
void writeHostPort(std::string& out, std::string_view host, int port);

// Calls f(line) for each line of a body, with "\n" or "\r\n" line ends removed.
template <class F>
void forEachLine(std::string_view text, F f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

// Splits a header line at top-level commas (not inside quotes or angle brackets).
std::vector<std::string_view> splitCommas(std::string_view line);

}  // namespace sipstack::parse
