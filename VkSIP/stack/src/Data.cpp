#include "sipstack/Data.h"

#include <openssl/evp.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <ostream>

namespace sipstack {

const Data Data::Empty;

Data::Data(int value) : std::string(std::to_string(value)) {}
Data::Data(unsigned int value) : std::string(std::to_string(value)) {}
Data::Data(long value) : std::string(std::to_string(value)) {}
Data::Data(unsigned long value) : std::string(std::to_string(value)) {}
Data::Data(long long value) : std::string(std::to_string(value)) {}
Data::Data(unsigned long long value) : std::string(std::to_string(value)) {}
Data::Data(bool value) : std::string(value ? "true" : "false") {}

namespace {
// Leading blanks, optional sign, digits; saturating at `limit`.
template <class U>
U readDigits(std::string_view s, bool& negative, U limit) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  U value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned digit = unsigned(s[i] - '0');
    if (value > (limit - digit) / 10) return limit;
    value = value * 10 + digit;
  }
  return value;
}
}  // namespace

int Data::convertInt() const {
  bool negative = false;
  auto v = readDigits<unsigned long long>(*this, negative, (unsigned long long)INT_MAX + 1);
  if (negative) return v > (unsigned long long)INT_MAX ? INT_MIN : -int(v);
  return v > (unsigned long long)INT_MAX ? INT_MAX : int(v);
}

unsigned long Data::convertUnsignedLong() const {
  bool negative = false;
  auto v = readDigits<unsigned long>(*this, negative, ULONG_MAX);
  return negative ? 0 : v;
}

uint64_t Data::convertUInt64() const {
  bool negative = false;
  auto v = readDigits<uint64_t>(*this, negative, UINT64_MAX);
  return negative ? 0 : v;
}

double Data::convertDouble() const { return std::strtod(c_str(), nullptr); }

Data Data::lowercase() const {
  Data out(*this);
  for (auto& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

Data Data::uppercase() const {
  Data out(*this);
  for (auto& c : out) c = char(std::toupper((unsigned char)c));
  return out;
}

bool isEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

bool Data::isEqualNoCase(std::string_view other) const { return sipstack::isEqualNoCase(*this, other); }

Data Data::hex() const {
  static const char digits[] = "0123456789abcdef";
  Data out;
  out.reserve(size() * 2);
  for (unsigned char c : *this) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Data Data::md5() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data(), size(), digest, &length, EVP_md5(), nullptr);
  return Data(reinterpret_cast<const char*>(digest), length).hex();
}

Data Data::escaped(std::string_view keep) const {
  static const char digits[] = "0123456789ABCDEF";
  Data out;
  out.reserve(size());
  for (unsigned char c : *this) {
    bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                      c == '\'' || c == '(' || c == ')';
    if (unreserved || (c != 0 && keep.find(char(c)) != std::string_view::npos)) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

Data Data::unescaped() const {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Data out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i] == '%' && i + 2 < size()) {
      int h = hexValue((*this)[i + 1]), l = hexValue((*this)[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (*this)[i];
  }
  return out;
}

Data Data::trimmed() const {
  size_t b = find_first_not_of(" \t");
  if (b == npos) return Data();
  size_t e = find_last_not_of(" \t");
  return Data(substr(b, e - b + 1));
}

}  // namespace sipstack
