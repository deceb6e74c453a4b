// Parsers and writers of the smaller header values.
#include <cctype>
#include <cstdint>

#include "ParseUtil.h"
#include "sipstack/Auth.h"
#include "sipstack/CallId.h"
#include "sipstack/Mime.h"
#include "sipstack/SimpleCategories.h"
#include "sipstack/Token.h"

namespace sipstack {

Token Token::parse(std::string_view text) {
  std::string_view s = parse::trim(text);
  size_t semi = s.find(';');
  // Content-ID values are "<id@host>": a ';' inside the brackets is part of the value.
  if (!s.empty() && s[0] == '<') {
    size_t gt = s.find('>');
    if (gt == std::string_view::npos) parse::fail("'>' missing", text);
    semi = s.find(';', gt);
  }
  Token t;
  t.mValue = Data(parse::trim(s.substr(0, semi)));
  if (t.mValue.empty()) parse::fail("empty token", text);
  if (semi != std::string_view::npos) t.parseParameters(s.substr(semi));
  return t;
}

void Token::encode(std::string& out) const {
  out += mValue;
  encodeParameters(out);
}

CallId CallId::parse(std::string_view text) {
  std::string_view s = parse::trim(text);
  size_t semi = s.find(';');
  CallId c;
  c.mValue = Data(parse::trim(s.substr(0, semi)));
  if (c.mValue.empty()) parse::fail("empty Call-ID", text);
  for (char ch : c.mValue)
    if (static_cast<unsigned char>(ch) <= ' ' || ch == ',' || static_cast<unsigned char>(ch) >= 0x7f)
      parse::fail("bad character in Call-ID", text);
  if (semi != std::string_view::npos) c.parseParameters(s.substr(semi));
  return c;
}

void CallId::encode(std::string& out) const {
  out += mValue;
  encodeParameters(out);
}

Auth Auth::parse(std::string_view text) {
  std::string_view s = parse::trim(text);
  size_t pos = 0;
  while (pos < s.size() && parse::isTokenChar(s[pos])) ++pos;
  if (pos == 0) parse::fail("authentication scheme expected", text);
  Auth a;
  a.mScheme = Data(s.substr(0, pos));
  std::string_view rest = parse::trim(s.substr(pos));
  if (rest.empty()) return a;
  for (std::string_view item : parse::splitCommas(rest)) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) parse::fail("authentication parameter without value", text);
    Parameter p;
    p.name = Data(parse::trim(item.substr(0, eq)));
    for (char c : p.name)
      if (!parse::isTokenChar(c)) parse::fail("bad authentication parameter name", text);
    if (p.name.empty()) parse::fail("empty authentication parameter name", text);
    std::string_view value = parse::trim(item.substr(eq + 1));
    p.hasValue = true;
    if (!value.empty() && value[0] == '"') {
      size_t vpos = 0;
      p.value = parse::readQuoted(value, vpos);
      if (vpos != value.size()) parse::fail("text after quoted authentication value", text);
      p.quoted = true;
    } else {
      for (char c : value)
        if (parse::isWs(c) || c == '"') parse::fail("bad authentication value", text);
      p.value = Data(value);
    }
    a.mParams.push_back(std::move(p));
  }
  return a;
}

void Auth::set(std::string_view name, const Data& value) {
  bool quoted = !(isEqualNoCase(name, "algorithm") || isEqualNoCase(name, "stale") || isEqualNoCase(name, "nc") ||
                  isEqualNoCase(name, "qop"));
  set(name, value, quoted);
}

void Auth::set(std::string_view name, const Data& value, bool quoted) {
  param(name) = value;
  Parameter* p = find(name);
  p->quoted = quoted;
  p->hasValue = true;
  p->implicit = false;
}

void Auth::encode(std::string& out) const {
  out += mScheme;
  bool first = true;
  for (auto& p : mParams) {
    if (p.implicit && p.value.empty()) continue;
    out += first ? " " : ",";
    first = false;
    out += p.name;
    out += '=';
    if (p.quoted) parse::writeQuoted(out, p.value);
    else out += p.value;
  }
}

Mime Mime::parse(std::string_view text) {
  std::string_view s = parse::trim(text);
  size_t pos = 0;
  while (pos < s.size() && parse::isTokenChar(s[pos])) ++pos;
  Mime m;
  m.mType = Data(s.substr(0, pos));
  while (pos < s.size() && parse::isWs(s[pos])) ++pos;
  if (m.mType.empty() || pos >= s.size() || s[pos] != '/') parse::fail("media type expected", text);
  ++pos;
  while (pos < s.size() && parse::isWs(s[pos])) ++pos;
  size_t start = pos;
  while (pos < s.size() && parse::isTokenChar(s[pos])) ++pos;
  m.mSubType = Data(s.substr(start, pos - start));
  if (m.mSubType.empty()) parse::fail("media subtype expected", text);
  m.parseParameters(s.substr(pos));
  return m;
}

void Mime::encode(std::string& out) const {
  out += mType;
  out += '/';
  out += mSubType;
  encodeParameters(out);
}

bool Mime::operator==(const Mime& other) const {
  return mType.isEqualNoCase(other.mType) && mSubType.isEqualNoCase(other.mSubType);
}

bool Mime::operator<(const Mime& other) const {
  Data a = mType.lowercase(), b = other.mType.lowercase();
  if (a != b) return a < b;
  return mSubType.lowercase() < other.mSubType.lowercase();
}

namespace {
// Digits only, at most `limit`.
uint64_t readNumber(std::string_view s, size_t& pos, uint64_t limit, const char* what, std::string_view text) {
  size_t start = pos;
  uint64_t value = 0;
  while (pos < s.size() && std::isdigit((unsigned char)s[pos])) {
    value = value * 10 + unsigned(s[pos] - '0');
    if (value > limit) parse::fail(what, text);
    ++pos;
  }
  if (pos == start) parse::fail(what, text);
  return value;
}
}  // namespace

CSeqCategory CSeqCategory::parse(std::string_view text) {
  std::string_view s = parse::trim(text);
  size_t pos = 0;
  CSeqCategory c;
  c.mSequence = uint32_t(readNumber(s, pos, 0x7fffffffu, "CSeq number missing or above 2^31-1", text));
  size_t ws = pos;
  while (pos < s.size() && parse::isWs(s[pos])) ++pos;
  if (pos == ws) parse::fail("CSeq method expected", text);
  size_t start = pos;
  while (pos < s.size() && parse::isTokenChar(s[pos])) ++pos;
  if (pos == start || pos != s.size()) parse::fail("bad CSeq method", text);
  c.mMethodName = Data(s.substr(start));
  c.mMethod = getMethodType(c.mMethodName);
  return c;
}

const Data& CSeqCategory::unknownMethodName() const {
  return mMethod == UNKNOWN ? mMethodName : getMethodName(mMethod);
}

void CSeqCategory::encode(std::string& out) const {
  out += std::to_string(mSequence);
  out += ' ';
  out += unknownMethodName();
}

UInt32Category UInt32Category::parse(std::string_view text) {
  std::string_view s = parse::trim(text);
  size_t pos = 0;
  UInt32Category u;
  u.mValue = uint32_t(readNumber(s, pos, 0xffffffffu, "number missing or above 2^32-1", text));
  while (pos < s.size() && parse::isWs(s[pos])) ++pos;
  if (pos < s.size() && s[pos] == '(') {
    size_t close = s.find(')', pos);
    if (close == std::string_view::npos) parse::fail("unterminated comment", text);
    u.mComment = Data(s.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  u.parseParameters(s.substr(pos));
  return u;
}

void UInt32Category::encode(std::string& out) const {
  out += std::to_string(mValue);
  if (!mComment.empty()) {
    out += " (";
    out += mComment;
    out += ')';
  }
  encodeParameters(out);
}

RequestLine::RequestLine(MethodTypes method, const Data& version) : mMethod(method), mVersion(version) {}

const Data& RequestLine::unknownMethodName() const {
  return mMethod == UNKNOWN ? mMethodName : getMethodName(mMethod);
}

void RequestLine::encode(std::string& out) const {
  out += unknownMethodName();
  out += ' ';
  mUri.encode(out);
  out += ' ';
  out += mVersion;
}

void StatusLine::encode(std::string& out) const {
  out += mVersion;
  out += ' ';
  out += std::to_string(mCode);
  out += ' ';
  out += mReason;
}

}  // namespace sipstack
