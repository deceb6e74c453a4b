#pragma once
// application/xpidf+xml: the older presence document (presentity, atoms, addresses) that phones
// without PIDF expect, with the MSN-style substatus.
#include <vector>

#include "sipstack/Contents.h"
#include "sipstack/Uri.h"

namespace sipstack {

class XPidf : public Contents {
public:
  struct Address {
    Uri uri;
    float priority = 0;  // 0: none
    Data status;
    Data substatus;
    Data class_;
    Data duplex;
    Data feature;
    Data feature2;
    Data mobility;
    Data note;
  };
  struct Atom {
    Data id;
    Data expires;
    Data postal;  // when set the atom is a postal atom and its addresses are not written
    std::vector<Address> addresses;
  };

  XPidf() : Contents(getStaticType()) {}
  XPidf(const Data& body, const Mime& type) : Contents(type, body) {}
  XPidf(const XPidf&) = default;
  XPidf& operator=(const XPidf&) = default;
  static const Mime& getStaticType();
  Contents* clone() const override { return new XPidf(*this); }

  Uri& presentity() {
    markChanged();
    return mPresentity;
  }
  const Uri& presentity() const {
    checkParsed();
    return mPresentity;
  }
  std::vector<Atom>& atoms() {
    markChanged();
    return mAtoms;
  }
  const std::vector<Atom>& atoms() const {
    checkParsed();
    return mAtoms;
  }
  size_t numAtoms() const { return atoms().size(); }

  void encodeParsed(std::string& out) const override;

protected:
  void parse(const Data& raw) override;

private:
  Uri mPresentity;
  std::vector<Atom> mAtoms;
};

}  // namespace sipstack
