#pragma once
// application/resource-lists+xml (RFC 4826): the users a client subscribes to in one SUBSCRIBE,
// each entry with the server's own user ID attribute in the presence namespace.
#include <vector>

#include "sipstack/Contents.h"
#include "sipstack/Uri.h"

namespace sipstack {

class ResourceList : public Contents {
public:
  struct Entry {
    Uri uri;
    Data userid;  // decimal user ID; empty when absent
  };

  ResourceList() : Contents(getStaticType()) {}
  ResourceList(const Data& body, const Mime& type) : Contents(type, body) {}
  ResourceList(const ResourceList&) = default;
  ResourceList& operator=(const ResourceList&) = default;
  static const Mime& getStaticType();
  Contents* clone() const override { return new ResourceList(*this); }

  std::vector<Entry>& entries() {
    markChanged();
    return mEntries;
  }
  const std::vector<Entry>& entries() const {
    checkParsed();
    return mEntries;
  }
  size_t numEntries() const { return entries().size(); }

  void encodeParsed(std::string& out) const override;

protected:
  void parse(const Data& raw) override;

private:
  std::vector<Entry> mEntries;
};

}  // namespace sipstack
