#include "sipstack/ParserCategory.h"

#include <ostream>

#include "ParseUtil.h"

namespace sipstack {

Parameter* ParserCategory::find(std::string_view name) {
  for (auto& p : mParams)
    if (p.name.isEqualNoCase(name)) return &p;
  return nullptr;
}

const Parameter* ParserCategory::find(std::string_view name) const {
  for (auto& p : mParams)
    if (p.name.isEqualNoCase(name)) return &p;
  return nullptr;
}

bool ParserCategory::exists(std::string_view name) const {
  const Parameter* p = find(name);
  return p && !(p->implicit && p->value.empty());
}

Data& ParserCategory::param(std::string_view name) {
  Parameter* p = find(name);
  if (!p) {
    mParams.push_back(Parameter{Data(name), Data(), false, false, true});
    p = &mParams.back();
  }
  return p->value;
}

const Data& ParserCategory::param(std::string_view name) const {
  const Parameter* p = find(name);
  return p ? p->value : Data::Empty;
}

void ParserCategory::setFlag(std::string_view name) {
  Parameter* p = find(name);
  if (p) {
    p->hasValue = false;
    p->implicit = false;
    p->value.clear();
  } else {
    mParams.push_back(Parameter{Data(name), Data(), false, false, false});
  }
}

void ParserCategory::remove(std::string_view name) {
  for (auto it = mParams.begin(); it != mParams.end(); ++it)
    if (it->name.isEqualNoCase(name)) {
      mParams.erase(it);
      return;
    }
}

Data ParserCategory::toData() const {
  std::string out;
  encode(out);
  return Data(std::move(out));
}

void ParserCategory::encodeParameters(std::string& out, char separator) const {
  for (auto& p : mParams) {
    if (p.implicit && p.value.empty()) continue;
    out += separator;
    out += p.name;
    if (p.hasValue || !p.value.empty()) {
      out += '=';
      if (p.quoted) parse::writeQuoted(out, p.value);
      else out += p.value;
    }
  }
}

void ParserCategory::parseParameters(std::string_view text, char separator, bool allowQuoted) {
  size_t pos = 0;
  auto skipWs = [&] {
    while (pos < text.size() && parse::isWs(text[pos])) ++pos;
  };
  skipWs();
  while (pos < text.size()) {
    if (text[pos] != separator) parse::fail("parameter expected", text);
    ++pos;
    skipWs();
    size_t start = pos;
    while (pos < text.size() && !parse::isWs(text[pos]) && text[pos] != '=' && text[pos] != separator) {
      char c = text[pos];
      // URI parameters may hold the "unreserved" and "param-unreserved" characters too.
      if (!parse::isTokenChar(c) && c != '[' && c != ']' && c != '/' && c != ':' && c != '&' && c != '$' &&
          c != '(' && c != ')')
        parse::fail("bad parameter name", text);
      ++pos;
    }
    if (pos == start) parse::fail("empty parameter name", text);
    Parameter p;
    p.name = Data(text.substr(start, pos - start));
    skipWs();
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      skipWs();
      p.hasValue = true;
      if (pos < text.size() && text[pos] == '"') {
        if (!allowQuoted) parse::fail("quoted parameter value", text);
        p.value = parse::readQuoted(text, pos);
        p.quoted = true;
      } else {
        size_t vs = pos;
        while (pos < text.size() && !parse::isWs(text[pos]) && text[pos] != separator) {
          char c = text[pos];
          if (c == '"' || c == '<' || c == '>' || c == ',' || static_cast<unsigned char>(c) < 0x21)
            parse::fail("bad parameter value", text);
          // URI parameters: RFC 3261 paramchar only.
          if (!allowQuoted && !parse::isTokenChar(c) && std::string_view("[]/:&$()").find(c) == std::string_view::npos)
            parse::fail("bad URI parameter value", text);
          ++pos;
        }
        p.value = Data(text.substr(vs, pos - vs));
        // "name=" without a value is not in the grammar (only a quoted string may be empty).
        if (p.value.empty()) parse::fail("empty parameter value", text);
      }
    }
    mParams.push_back(std::move(p));
    skipWs();
  }
}

std::ostream& operator<<(std::ostream& os, const ParserCategory& value) { return os << value.toData(); }

}  // namespace sipstack
