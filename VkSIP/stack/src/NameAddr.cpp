#include "sipstack/NameAddr.h"

#include "ParseUtil.h"

namespace sipstack {

NameAddr::NameAddr(std::string_view text) {
  std::string_view s = parse::trim(text);
  if (s.empty()) parse::fail("empty address", text);
  if (s == "*") {
    mAllContacts = true;
    return;
  }
  size_t pos = 0;
  bool bracketed = false;
  if (s[0] == '"') {
    mDisplayName = parse::readQuoted(s, pos);
    while (pos < s.size() && parse::isWs(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '<') parse::fail("'<' expected after display name", text);
    bracketed = true;
  } else {
    size_t lt = s.find('<');
    if (lt != std::string_view::npos) {
      std::string_view name = parse::trim(s.substr(0, lt));
      for (char c : name)
        if (!parse::isTokenChar(c) && !parse::isWs(c)) parse::fail("bad display name", text);
      mDisplayName = Data(name);
      pos = lt;
      bracketed = true;
    }
  }
  std::string_view params;
  if (bracketed) {
    size_t gt = s.find('>', pos);
    if (gt == std::string_view::npos) parse::fail("'>' missing", text);
    if (gt == pos + 1 || parse::isWs(s[pos + 1]) || parse::isWs(s[gt - 1])) parse::fail("blank inside '<>'", text);
    mUri = Uri(s.substr(pos + 1, gt - pos - 1));
    params = s.substr(gt + 1);
  } else {
    size_t semi = s.find(';');
    mUri = Uri(s.substr(0, semi));
    if (semi != std::string_view::npos) params = s.substr(semi);
    // An addr-spec cannot carry URI parameters or headers: they belong to the header.
    if (mUri.hasEmbedded()) parse::fail("headers in an address without angle brackets", text);
  }
  parseParameters(params);
}

void NameAddr::encode(std::string& out) const {
  if (mAllContacts) {
    out += '*';
    return;
  }
  if (!mDisplayName.empty()) {
    parse::writeQuoted(out, mDisplayName);
    out += ' ';
  }
  out += '<';
  mUri.encode(out);
  out += '>';
  encodeParameters(out);
}

}  // namespace sipstack
