/*
 * Turns URI text into scheme, user, host, port and parameters, and builds text, address keys and
 * comparisons back from those parts. The constructor picks the form by scheme: tel is read in
 * place, sip and sips must fit parseSipForm, and another scheme tries that form first and falls
 * back to one opaque string. Parsing stores its results member by member as it advances and
 * reports bad input through parse::fail. The writers and operators only read those members, so
 * they rely on the constructor's checks and its lowercased scheme.
 */
#include "sipstack/Uri.h"

#include <cctype>

#include "ParseUtil.h"

namespace sipstack {

namespace {
// The cast matters: std::isalnum is undefined for a negative char, which a raw byte above 0x7f can
// be.
bool isHostChar(char c) { return std::isalnum((unsigned char)c) || c == '-' || c == '.' || c == '_'; }

// ':' and '@' are left out because they delimit the user part; parseSipForm admits ':' separately
// for the password.
bool isUserChar(char c) {
  if (std::isalnum((unsigned char)c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')': case '%':
    case '&': case '=': case '+': case '$': case ',': case ';': case '?': case '/':
      return true;
    default:
      return false;
  }
}
}  // namespace

Uri::Uri(std::string_view text) {
  text = parse::trim(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) parse::fail("URI without scheme", text);
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') parse::fail("bad URI scheme", text);
  }
  // Lowercased once here, so the comparisons below and in the operators can be exact.
  mScheme = Data(text.substr(0, colon)).lowercase();
  std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) parse::fail("empty URI", text);
  // A URI holds no blanks, controls or raw non-ASCII bytes (those travel %-escaped).
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) parse::fail("bad character in URI", text);

  if (mScheme == "tel") {
    size_t semi = rest.find(';');
    mUser = Data(rest.substr(0, semi));
    if (mUser.empty()) parse::fail("tel URI without number", text);
    // RFC 3966 digits, visual separators and the hex digits, '*' and '#' of local numbers.
    for (char c : mUser)
      if (!std::isalnum((unsigned char)c) && std::string_view("+-.()*#%").find(c) == std::string_view::npos)
        parse::fail("bad character in tel number", text);
    // The ';' stays in the text passed on, as it does in parseSipForm.
    if (semi != std::string_view::npos) parseParameters(rest.substr(semi), ';', false);
    return;
  }
  if (mScheme == "sip" || mScheme == "sips") {
    parseSipForm(rest, text);
    return;
  }
  // Other schemes: the "user@host" form when the text has it, else kept whole.
  try {
    // For example "urn:service:sos" takes "service" as host, then finds no digit after the colon
    // and fails, so "service:sos" is kept whole.
    parseSipForm(rest, text);
  } catch (const ParseException&) {
    // The failed attempt may already have stored a user, host or password; without this reset the
    // accessors would mix those leftovers with the opaque text.
    mUser.clear();
    mHost.clear();
    mPort = 0;
    mRare.reset();
    mParams.clear();
    for (char c : rest)
      if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '"') parse::fail("bad URI", text);
    mRare.get().opaque = Data(rest);
  }
}

void Uri::parseSipForm(std::string_view rest, std::string_view text) {
  // The user part may hold '?' and ';' (RFC 3261 25.1 user-unreserved): the first '@' ends it
  // when everything before it can be user information.
  size_t at = rest.find('@');
  bool hasUser = at != std::string_view::npos;
  // In "[::1];x=a@b" the '[' cannot be user information, so the '@' is left to the parameter and
  // the host is still found.
  for (size_t i = 0; hasUser && i < at; ++i) hasUser = isUserChar(rest[i]) || rest[i] == ':';
  if (hasUser) {
    std::string_view userinfo = rest.substr(0, at);
    // The first colon splits, so "a:b:c@h" gives user "a" and password "b:c".
    size_t pw = userinfo.find(':');
    std::string_view user = userinfo.substr(0, pw);
    for (char c : user)
      if (!isUserChar(c)) parse::fail("bad URI user", text);
    if (user.empty()) parse::fail("empty URI user", text);
    mUser = Data(user);
    if (pw != std::string_view::npos) mRare.get().password = Data(userinfo.substr(pw + 1));
    rest = rest.substr(at + 1);
  }
  // Searched only after the user part is cut off, since a user may contain '?': "a?b@h?Subject=x"
  // gives user "a?b" and embedded "Subject=x".
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    mRare.get().embedded = Data(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  size_t pos = 0;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) parse::fail("unterminated IPv6 reference", text);
    for (size_t i = 1; i < close; ++i) {
      char c = rest[i];
      if (!std::isxdigit((unsigned char)c) && c != ':' && c != '.') parse::fail("bad IPv6 reference", text);
    }
    // Stored without the brackets; "[]" leaves the host empty and is refused below.
    mHost = Data(rest.substr(1, close - 1));
    pos = close + 1;
  } else {
    while (pos < rest.size() && isHostChar(rest[pos])) ++pos;
    mHost = Data(rest.substr(0, pos));
  }
  if (mHost.empty()) parse::fail("URI without host", text);
  if (pos < rest.size() && rest[pos] == ':') {
    ++pos;
    size_t start = pos;
    unsigned long port = 0;
    while (pos < rest.size() && std::isdigit((unsigned char)rest[pos])) {
      port = port * 10 + unsigned(rest[pos] - '0');
      // Checked at each digit, so a long digit run cannot overflow: "65536" stops at its fifth
      // digit, when 6553 * 10 + 6 passes the limit.
      if (port > 65535) parse::fail("URI port out of range", text);
      ++pos;
    }
    if (pos == start) parse::fail("URI port expected", text);
    mPort = int(port);
  }
  if (pos < rest.size()) {
    if (rest[pos] != ';') parse::fail("bad character in URI", text);
    parseParameters(rest.substr(pos), ';', false);
  }
}

// Port 0 stands for no port, so an explicit ":0" is left out too.
Data Uri::getAor() const {
  Data out = getAorNoPort();
  if (mPort != 0) {
    out += ':';
    out += std::to_string(mPort);
  }
  return out;
}

Data Uri::getAorNoPort() const {
  std::string out;
  if (!mUser.empty()) {
    out += mUser;
    // A tel URI has a user but no host, hence no '@'.
    if (!mHost.empty()) out += '@';
  }
  parse::writeHostPort(out, mHost, 0);
  return Data(std::move(out));
}

void Uri::encode(std::string& out) const {
  out += mScheme;
  out += ':';
  const Rare* rare = mRare.find();
  // Opaque text replaces everything after the scheme, so it must be tested before the separate
  // parts.
  if (rare && !rare->opaque.empty()) {
    out += rare->opaque;
    return;
  }
  if (!mUser.empty()) {
    out += mUser;
    if (rare && !rare->password.empty()) {
      out += ':';
      out += rare->password;
    }
    if (!mHost.empty()) out += '@';
  }
  parse::writeHostPort(out, mHost, mPort);
  encodeParameters(out);
  if (rare && !rare->embedded.empty()) {
    out += '?';
    out += rare->embedded;
  }
}

bool Uri::operator==(const Uri& other) const {
  if (mScheme != other.mScheme || mUser != other.mUser || password() != other.password() ||
      !mHost.isEqualNoCase(other.mHost) || mPort != other.mPort)
    return false;
  // These five must be present in both URIs or in neither; other parameters count only when both
  // carry them. Equality is therefore not transitive: "sip:h;x=1" and "sip:h;x=2" each equal
  // "sip:h" but not each other.
  for (auto name : {p_user, p_transport, p_method, p_ttl, p_maddr}) {
    bool a = exists(name), b = other.exists(name);
    if (a != b) return false;
    if (a && !param(name).isEqualNoCase(other.param(name))) return false;
  }
  for (auto& p : mParams)
    if (other.exists(p.name) && !other.param(p.name).isEqualNoCase(p.value)) return false;
  return true;
}

bool Uri::operator<(const Uri& other) const {
  if (mScheme != other.mScheme) return mScheme < other.mScheme;
  if (mUser != other.mUser) return mUser < other.mUser;
  // Lowercased to agree with the case-blind host test in operator==. Parameters take no part in
  // this order, so "sip:h" and "sip:h;transport=tcp" share one place in an ordered container
  // although they compare unequal.
  Data a = mHost.lowercase(), b = other.mHost.lowercase();
  if (a != b) return a < b;
  return mPort < other.mPort;
}

}  // namespace sipstack
