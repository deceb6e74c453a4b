#pragma once
// application/pidf+xml (RFC 3863) with two elements of the server's presence namespace in each
// tuple's status: the telephony status name and the user ID.
#include <iosfwd>
#include <map>
#include <vector>

#include "sipstack/Contents.h"
#include "sipstack/Uri.h"

namespace sipstack {

class Pidf : public Contents {
public:
  struct Tuple {
    bool status = false;  // basic "open" / "closed"
    Data userstatus;      // empty when absent
    Data userid;          // empty when absent
    Data id;
    Data contact;
    float contactPriority = 0;
    Data note;
    Data timestamp;
    std::map<Data, Data> attributes;  // the tuple element's attributes other than id
  };

  Pidf() : Contents(getStaticType()) {}
  Pidf(const Data& body, const Mime& type) : Contents(type, body) {}
  Pidf(const Pidf&) = default;
  Pidf& operator=(const Pidf&) = default;
  static const Mime& getStaticType();
  Contents* clone() const override { return new Pidf(*this); }

  Uri& entity() {
    markChanged();
    return mEntity;
  }
  const Uri& entity() const {
    checkParsed();
    return mEntity;
  }
  std::vector<Tuple>& tuples() {
    markChanged();
    return mTuples;
  }
  const std::vector<Tuple>& tuples() const {
    checkParsed();
    return mTuples;
  }
  size_t numTuples() const { return tuples().size(); }

  void encodeParsed(std::string& out) const override;

protected:
  void parse(const Data& raw) override;

private:
  Uri mEntity;
  std::vector<Tuple> mTuples;
};

std::ostream& operator<<(std::ostream& s, const Pidf::Tuple& tuple);

}  // namespace sipstack
