#pragma once
// name-addr / addr-spec with header parameters: From, To, Contact, Route, Record-Route,
// Refer-To, Referred-By, P-Asserted-Identity.
#include "sipstack/Uri.h"

namespace sipstack {

class NameAddr : public ParserCategory {
public:
  NameAddr() = default;
  // Throws ParseException. "*" gives the all-contacts value.
  explicit NameAddr(std::string_view text);
  explicit NameAddr(const Uri& uri) : mUri(uri) {}

  // Unquoted, unescaped display name.
  Data& displayName() { return mDisplayName; }
  const Data& displayName() const { return mDisplayName; }
  Uri& uri() { return mUri; }
  const Uri& uri() const { return mUri; }
  bool isAllContacts() const { return mAllContacts; }
  void setAllContacts() { mAllContacts = true; }

  // Always written with angle brackets, so URI parameters stay the URI's.
  void encode(std::string& out) const override;

  bool operator==(const NameAddr& other) const { return mUri == other.mUri; }
  bool operator<(const NameAddr& other) const { return mUri < other.mUri; }

private:
  Data mDisplayName;
  Uri mUri;
  bool mAllContacts = false;
};

}  // namespace sipstack
