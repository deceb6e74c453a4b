#pragma once
// application/rlmi+xml (RFC 4662): the root part of a multipart/related NOTIFY naming the list and
// its resources, each resource pointing at its presence part by Content-ID.
#include <vector>

#include "sipstack/Contents.h"
#include "sipstack/Uri.h"

namespace sipstack {

class Rlmi : public Contents {
public:
  struct Instance {
    Data id;
    Data state;
    Data cid;  // Content-ID of the part that carries this resource's state
  };
  struct Resource {
    Uri uri;
    Data name;
    Instance instance;
  };

  Rlmi() : Contents(getStaticType()) {}
  Rlmi(const Data& body, const Mime& type) : Contents(type, body) {}
  Rlmi(const Rlmi&) = default;
  Rlmi& operator=(const Rlmi&) = default;
  static const Mime& getStaticType();
  Contents* clone() const override { return new Rlmi(*this); }

  Uri& uri() {
    markChanged();
    return mUri;
  }
  const Uri& uri() const {
    checkParsed();
    return mUri;
  }
  Data& version() {
    markChanged();
    return mVersion;
  }
  const Data& version() const {
    checkParsed();
    return mVersion;
  }
  // "true" or "false" as written.
  Data& fullState() {
    markChanged();
    return mFullState;
  }
  const Data& fullState() const {
    checkParsed();
    return mFullState;
  }
  std::vector<Resource>& resources() {
    markChanged();
    return mResources;
  }
  const std::vector<Resource>& resources() const {
    checkParsed();
    return mResources;
  }
  size_t numResources() const { return resources().size(); }

  void encodeParsed(std::string& out) const override;

protected:
  void parse(const Data& raw) override;

private:
  Uri mUri;
  Data mVersion;
  Data mFullState;
  std::vector<Resource> mResources;
};

}  // namespace sipstack
