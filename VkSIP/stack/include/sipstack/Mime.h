#pragma once
// Content-Type / Accept value: type "/" subtype with parameters. Type and subtype compare
// without regard to case.
#include "sipstack/ParserCategory.h"

namespace sipstack {

class Mime : public ParserCategory {
public:
  Mime() = default;
  Mime(const Data& type, const Data& subType) : mType(type), mSubType(subType) {}
  static Mime parse(std::string_view text);  // throws ParseException

  Data& type() { return mType; }
  const Data& type() const { return mType; }
  Data& subType() { return mSubType; }
  const Data& subType() const { return mSubType; }

  void encode(std::string& out) const override;
  bool operator==(const Mime& other) const;
  bool operator!=(const Mime& other) const { return !(*this == other); }
  bool operator<(const Mime& other) const;

private:
  Data mType;
  Data mSubType;
};

}  // namespace sipstack
