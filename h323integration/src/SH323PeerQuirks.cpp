/*
 * Recognises particular peers by the vendor codes and the product and version octets they send,
 * using fixed tables. FindBadProduct comes first, since FindBadVersion searches only the versions
 * of the product it is given. No match gives Unknown or a null pointer.
 */
#include "h323integration/SH323PeerQuirks.h"

#include "asn/H225.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace SH323PeerQuirks {

namespace {

struct VendorEntry {
  unsigned t35CountryCode, t35Extension, manufacturerCode;
  Vendor vendor;
};

// All three codes must be equal: 0x81 and 0x8100 are separate entries, not prefixes of one
// another.
const VendorEntry vendors[] = {
    {4, 0, 0x81, Vendor::Innovaphone},
    {4, 0, 0x810A, Vendor::TESystemsXCAPI},
    {4, 0, 0x8100, Vendor::AscomIPBS1},
};

const BadProduct badProducts[] = {
    {"Siemens LP 2100", "HiNet LP 2100", {"1.0"}, " Connect from "},
    {"Siemens LP 5100", "HiNet LP 5100", {"1.0", "2.0"}, " Connect received from "},
};

// The octets are the text followed by one zero octet.
bool EqualsWithZero(const std::vector<unsigned char>& octets, const char* text) {
  const size_t length = std::strlen(text);
  // The size is compared first, which keeps octets[length] in range. "1.0" matches exactly four
  // octets, the last one zero.
  return octets.size() == length + 1 && octets[length] == 0 && std::equal(text, text + length, octets.begin());
}

}  // namespace

Vendor FindVendor(unsigned t35CountryCode, unsigned t35Extension, unsigned manufacturerCode) {
  for (const VendorEntry& entry : vendors)
    if (entry.t35CountryCode == t35CountryCode && entry.t35Extension == t35Extension &&
        entry.manufacturerCode == manufacturerCode)
      return entry.vendor;
  return Vendor::Unknown;
}

Vendor FindVendor(const H225_VendorIdentifier& vendor) {
  return FindVendor(vendor.vendor.t35CountryCode.GetValue(), vendor.vendor.t35Extension.GetValue(),
                    vendor.vendor.manufacturerCode.GetValue());
}

const BadProduct* FindBadProduct(const std::vector<unsigned char>& productId) {
  for (const BadProduct& product : badProducts)
    if (EqualsWithZero(productId, product.productId)) return &product;
  return nullptr;
}

const char* FindBadVersion(const BadProduct& product, const std::vector<unsigned char>& versionId) {
  for (const char* version : product.versions)
    if (EqualsWithZero(versionId, version)) return version;
  return nullptr;
}

bool IsInnovaphoneIP21(const std::vector<unsigned char>& productId) {
  // Looser than the table lookups: the text may stand anywhere, in any case, and needs no closing
  // zero.
  std::string text(productId.begin(), productId.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text.find("innovaphone 21") != std::string::npos;
}

}  // namespace SH323PeerQuirks
