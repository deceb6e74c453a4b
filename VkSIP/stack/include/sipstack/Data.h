#pragma once
// The stack's byte string. It is a std::string with the few conversions SIP code needs, so
// that text flows between the stack and the rest of the server without copies of a second kind.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace sipstack {

class Data : public std::string {
public:
  Data() = default;
  Data(const char* text) : std::string(text ? text : "") {}
  Data(const char* text, size_t length) : std::string(text, length) {}
  Data(const std::string& text) : std::string(text) {}
  Data(std::string&& text) : std::string(std::move(text)) {}
  explicit Data(std::string_view text) : std::string(text) {}
  explicit Data(int value);
  explicit Data(unsigned int value);
  explicit Data(long value);
  explicit Data(unsigned long value);
  explicit Data(long long value);
  explicit Data(unsigned long long value);
  explicit Data(bool value);

  static const Data Empty;

  // Decimal number at the start (leading blanks skipped, optional sign, digits up to the first
  // non-digit); no digit gives 0. Saturates instead of overflowing.
  int convertInt() const;
  unsigned long convertUnsignedLong() const;
  uint64_t convertUInt64() const;
  double convertDouble() const;

  Data lowercase() const;
  Data uppercase() const;
  bool isEqualNoCase(std::string_view other) const;
  bool prefix(std::string_view start) const { return std::string_view(*this).starts_with(start); }
  bool postfix(std::string_view end) const { return std::string_view(*this).ends_with(end); }

  // Lower-case hexadecimal of the bytes, and the hexadecimal MD5 digest of them.
  Data hex() const;
  Data md5() const;

  // %-escaping of every byte outside `keep` (and outside the unreserved set of RFC 3986).
  Data escaped(std::string_view keep = {}) const;
  // %XX sequences decoded; a broken sequence is kept as it is.
  Data unescaped() const;

  // Text without leading and trailing blanks and tabs.
  Data trimmed() const;

  const std::string& str() const { return *this; }
};

bool isEqualNoCase(std::string_view a, std::string_view b);

}  // namespace sipstack

template <>
struct std::hash<sipstack::Data> {
  size_t operator()(const sipstack::Data& d) const noexcept { return std::hash<std::string>()(d); }
};
