#pragma once
// A body kept as bytes: any Content-Type without a registered class.
#include "sipstack/Contents.h"

namespace sipstack {

class OctetContents : public Contents {
public:
  OctetContents() : Contents(getStaticType()) {}
  explicit OctetContents(const Data& octets) : Contents(getStaticType()), mOctets(octets) {}
  OctetContents(const Data& octets, const Mime& type) : Contents(type, octets), mOctets(octets) {}

  static const Mime& getStaticType();
  Contents* clone() const override { return new OctetContents(*this); }

  const Data& octets() const { return mOctets; }
  Data& octets() {
    markChanged();
    return mOctets;
  }

  void encodeParsed(std::string& out) const override { out += mOctets; }

protected:
  void parse(const Data& raw) override { mOctets = raw; }

private:
  Data mOctets;
};

}  // namespace sipstack
