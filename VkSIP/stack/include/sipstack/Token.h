#pragma once
// A token with parameters: Event, Subscription-State, Allow, Supported, Privacy, Content-Disposition.
#include "sipstack/ParserCategory.h"

namespace sipstack {

class Token : public ParserCategory {
public:
  Token() = default;
  // The value as given, kept whole (a value may hold commas, as the Allow text does).
  explicit Token(const Data& value) : mValue(value) {}
  explicit Token(const char* value) : mValue(value) {}
  // Parses "value;param=...". Throws ParseException.
  static Token parse(std::string_view text);

  Data& value() { return mValue; }
  const Data& value() const { return mValue; }

  void encode(std::string& out) const override;
  bool operator==(const Token& other) const { return mValue.isEqualNoCase(other.mValue); }
  bool operator<(const Token& other) const { return mValue < other.mValue; }

private:
  Data mValue;
};

}  // namespace sipstack
