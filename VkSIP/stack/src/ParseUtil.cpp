#include "ParseUtil.h"

#include <cctype>
#include <string>

namespace sipstack::parse {

void fail(const char* what, std::string_view text) {
  Data message(what);
  message += ": '";
  message.append(text.substr(0, 80));
  if (text.size() > 80) message += "...";
  message += "'";
  throw ParseException(message, __FILE__, __LINE__);
}

bool isTokenChar(char c) {
  if (std::isalnum((unsigned char)c)) return true;
  switch (c) {
    case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~':
      return true;
    default:
      return false;
  }
}

Data readQuoted(std::string_view s, size_t& pos) {
  Data out;
  ++pos;  // opening quote
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return out;
    if (c == '\\') {
      if (pos >= s.size()) break;
      c = s[pos++];
    }
    out += c;
  }
  fail("unterminated quoted string", s);
}

void writeQuoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    // CR and LF cannot be quoted (RFC 3261 25.1): written, they would end the header line.
    if (c == '\r' || c == '\n') continue;
    // Controls are allowed only as quoted pairs.
    if (c == '"' || c == '\\' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) out += '\\';
    out += c;
  }
  out += '"';
}

void writeHostPort(std::string& out, std::string_view host, int port) {
  bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  if (port != 0) {
    out += ':';
    out += std::to_string(port);
  }
}

std::vector<std::string_view> splitCommas(std::string_view line) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == ',' && angle == 0) {
      parts.push_back(trim(line.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(line.substr(start)));
  return parts;
}

}  // namespace sipstack::parse
