#pragma once
// Challenge or credentials: "Digest realm=\"...\", nonce=\"...\"" (WWW-Authenticate,
// Proxy-Authenticate, Authorization, Proxy-Authorization). Parameters are comma-separated; a
// parameter read with quotes is written with quotes; one set here is quoted unless it is one
// of algorithm, stale, nc or (in credentials) qop.
#include "sipstack/ParserCategory.h"

namespace sipstack {

class Auth : public ParserCategory {
public:
  Auth() = default;
  static Auth parse(std::string_view text);  // throws ParseException

  Data& scheme() { return mScheme; }
  const Data& scheme() const { return mScheme; }

  // Sets a parameter and chooses its quoting by name.
  void set(std::string_view name, const Data& value);
  void set(std::string_view name, const Data& value, bool quoted);

  void encode(std::string& out) const override;

private:
  Data mScheme;
};

}  // namespace sipstack
