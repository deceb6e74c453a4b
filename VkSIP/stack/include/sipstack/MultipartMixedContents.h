#pragma once
// multipart bodies (RFC 2046): parts separated by the boundary of the Content-Type, each part
// with its own Content-Type and part headers. multipart/related (RFC 2387) adds the type and
// start parameters and nothing else.
#include <memory>
#include <vector>

#include "sipstack/Contents.h"

namespace sipstack {

class MultipartMixedContents : public Contents {
public:
  MultipartMixedContents();
  explicit MultipartMixedContents(const Mime& type);
  MultipartMixedContents(const Data& body, const Mime& type);
  MultipartMixedContents(const MultipartMixedContents& other);
  MultipartMixedContents& operator=(const MultipartMixedContents& other);

  static const Mime& getStaticType();
  Contents* clone() const override { return new MultipartMixedContents(*this); }

  std::vector<std::unique_ptr<Contents>>& parts() {
    markChanged();
    return mParts;
  }
  const std::vector<std::unique_ptr<Contents>>& parts() const {
    checkParsed();
    return mParts;
  }
  void addPart(std::unique_ptr<Contents> part) { parts().push_back(std::move(part)); }
  void addPart(const Contents& part) { parts().emplace_back(part.clone()); }

  void encodeParsed(std::string& out) const override;

protected:
  void parse(const Data& raw) override;

private:
  std::vector<std::unique_ptr<Contents>> mParts;
};

class MultipartRelatedContents : public MultipartMixedContents {
public:
  MultipartRelatedContents() : MultipartMixedContents(getStaticType()) {}
  MultipartRelatedContents(const Data& body, const Mime& type) : MultipartMixedContents(body, type) {}
  static const Mime& getStaticType();
  Contents* clone() const override { return new MultipartRelatedContents(*this); }
};

}  // namespace sipstack
