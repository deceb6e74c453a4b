// The H.323 peers whose flaws the server works around, in one table: callers and called devices known
// by their vendor's H.221 identifier (country code, extension, manufacturer code), and terminal
// adapters known by product and version identifier that mishandle fast start or an early H.245
// address.
#pragma once

#include <string>
#include <vector>

class H225_VendorIdentifier;

namespace SH323PeerQuirks {

enum class Vendor { Unknown, Innovaphone, TESystemsXCAPI, AscomIPBS1 };

// The vendor whose H.221 identifier equals all three fields, Unknown otherwise.
Vendor FindVendor(unsigned t35CountryCode, unsigned t35Extension, unsigned manufacturerCode);
Vendor FindVendor(const H225_VendorIdentifier& vendor);

// A product that mishandles fast start and an early H.245 address in the versions listed. Its
// identifiers are compared as whole octet strings, each with its terminating zero octet.
struct BadProduct {
  const char* name;       // as traced, e.g. "Siemens LP 2100"
  const char* productId;  // without the terminating zero octet
  std::vector<const char*> versions;
  // How the trace of a Connect from a listed version begins.
  const char* connectVerdict;
};

// The product whose productId the octets are exactly, or null.
const BadProduct* FindBadProduct(const std::vector<unsigned char>& productId);
// The listed version the octets are exactly ("1.0" for "1.0\0"), or null.
const char* FindBadVersion(const BadProduct& product, const std::vector<unsigned char>& versionId);

// An innovaphone IP21: its productId, lower-cased, contains "innovaphone 21".
bool IsInnovaphoneIP21(const std::vector<unsigned char>& productId);

}  // namespace SH323PeerQuirks
