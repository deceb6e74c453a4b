#pragma once
// Call-ID value, also the Replaces value with its to-tag and from-tag parameters.
#include "sipstack/ParserCategory.h"

namespace sipstack {

class CallId : public ParserCategory {
public:
  CallId() = default;
  explicit CallId(const Data& value) : mValue(value) {}
  // Parses "value;param=...". Throws ParseException.
  static CallId parse(std::string_view text);

  Data& value() { return mValue; }
  const Data& value() const { return mValue; }

  void encode(std::string& out) const override;
  bool operator==(const CallId& other) const { return mValue == other.mValue; }

private:
  Data mValue;
};

}  // namespace sipstack
