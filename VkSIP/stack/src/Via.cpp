#include "sipstack/Via.h"

#include <cctype>

#include "ParseUtil.h"

namespace sipstack {

Via::Via() : mProtocolName("SIP"), mProtocolVersion("2.0"), mTransport("UDP") {}

Via::Via(std::string_view text) {
  std::string_view s = parse::trim(text);
  size_t pos = 0;
  auto skipWs = [&] {
    while (pos < s.size() && parse::isWs(s[pos])) ++pos;
  };
  auto token = [&](const char* what) {
    skipWs();
    size_t start = pos;
    while (pos < s.size() && parse::isTokenChar(s[pos])) ++pos;
    if (pos == start) parse::fail(what, text);
    return Data(s.substr(start, pos - start));
  };
  auto slash = [&] {
    skipWs();
    if (pos >= s.size() || s[pos] != '/') parse::fail("'/' expected in Via", text);
    ++pos;
  };
  mProtocolName = token("Via protocol expected");
  slash();
  mProtocolVersion = token("Via version expected");
  slash();
  mTransport = token("Via transport expected").uppercase();
  skipWs();
  size_t hostStart = pos;
  if (pos < s.size() && s[pos] == '[') {
    size_t close = s.find(']', pos);
    if (close == std::string_view::npos) parse::fail("unterminated IPv6 reference", text);
    mSentHost = Data(s.substr(pos + 1, close - pos - 1));
    for (char c : mSentHost)
      if (!std::isxdigit((unsigned char)c) && c != ':' && c != '.') parse::fail("bad IPv6 reference", text);
    if (mSentHost.empty()) parse::fail("empty IPv6 reference", text);
    pos = close + 1;
  } else {
    while (pos < s.size() && (std::isalnum((unsigned char)s[pos]) || s[pos] == '-' || s[pos] == '.' || s[pos] == '_'))
      ++pos;
    mSentHost = Data(s.substr(hostStart, pos - hostStart));
  }
  if (mSentHost.empty()) parse::fail("Via without host", text);
  skipWs();
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    skipWs();
    size_t start = pos;
    unsigned long port = 0;
    while (pos < s.size() && std::isdigit((unsigned char)s[pos])) {
      port = port * 10 + unsigned(s[pos] - '0');
      if (port > 65535) parse::fail("Via port out of range", text);
      ++pos;
    }
    if (pos == start) parse::fail("Via port expected", text);
    mSentPort = int(port);
  }
  parseParameters(s.substr(pos));
}

void Via::encode(std::string& out) const {
  out += mProtocolName;
  out += '/';
  out += mProtocolVersion;
  out += '/';
  out += mTransport;
  out += ' ';
  parse::writeHostPort(out, mSentHost, mSentPort);
  encodeParameters(out);
}

}  // namespace sipstack
