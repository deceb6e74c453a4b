// The peers the server works around: vendors by their whole H.221 identifier, products and versions
// by whole octet strings with their terminating zero, the IP21 by a part of its product identifier.
#include "ConnectionTestSupport.h"

#include "asn/H225.h"
#include "h323integration/SH323PeerQuirks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace SH323PeerQuirks;

// The zero counts as an octet of its own: "HiNet LP 2100" gives 13 octets without it and 14 with
// it.
std::vector<unsigned char> Octets(const char* text, bool withZero) {
  std::vector<unsigned char> octets(text, text + std::strlen(text));
  if (withZero) octets.push_back(0);
  return octets;
}

// 33034 is 0x810A in decimal, so the second and third rows ask for the same vendor. The Unknown
// rows with country 5 or extension 1 change one field of a known identifier, which shows that the
// manufacturer code alone is not enough.
TEST(PeerQuirks, VendorsAreKnownByAllThreeFieldsOfTheirIdentifier) {
  const struct {
    unsigned country, extension, manufacturer;
    Vendor vendor;
  } cases[] = {
      {4, 0, 0x81, Vendor::Innovaphone},   {4, 0, 0x810A, Vendor::TESystemsXCAPI},
      {4, 0, 33034, Vendor::TESystemsXCAPI}, {4, 0, 0x8100, Vendor::AscomIPBS1},
      {5, 0, 0x81, Vendor::Unknown},       {4, 1, 0x8100, Vendor::Unknown},
      {4, 0, 0x8101, Vendor::Unknown},     {0, 0, 0, Vendor::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.country) + "/" + std::to_string(c.extension) + "/" + std::to_string(c.manufacturer));
    EXPECT_EQ(FindVendor(c.country, c.extension, c.manufacturer), c.vendor);
    // The same three numbers again, now inside the stack's H.225 structure: both overloads of
    // FindVendor have to agree.
    H225_VendorIdentifier vendor(16, 0);
    vendor.vendor.t35CountryCode.SetValue(c.country);
    vendor.vendor.t35Extension.SetValue(c.extension);
    vendor.vendor.manufacturerCode.SetValue(c.manufacturer);
    EXPECT_EQ(FindVendor(vendor), c.vendor);
  }
}

// The lookup has two steps: the product first, then the version in that product's own list. So
// "2.0" is bad for the LP 5100 and not for the LP 2100. A missing zero fails whichever step it
// belongs to: without the product's zero nothing is found, without the version's the product is
// found but no bad version.
TEST(PeerQuirks, BadProductsAndVersionsAreWholeOctetStringsWithTheirZero) {
  const struct {
    const char* product;
    bool productZero;
    const char* version;
    bool versionZero;
    const char* name;  // the product found, or null
    const char* bad;   // the version found, or null
  } cases[] = {
      {"HiNet LP 2100", true, "1.0", true, "Siemens LP 2100", "1.0"},
      {"HiNet LP 2100", true, "2.0", true, "Siemens LP 2100", nullptr},
      {"HiNet LP 2100", false, "1.0", true, nullptr, nullptr},
      {"HiNet LP 5100", true, "1.0", true, "Siemens LP 5100", "1.0"},
      {"HiNet LP 5100", true, "2.0", true, "Siemens LP 5100", "2.0"},
      {"HiNet LP 5100", true, "2.0", false, "Siemens LP 5100", nullptr},
      {"HiNet LP 5100", true, "3.0", true, "Siemens LP 5100", nullptr},
      {"HiNet LP 21000", true, "1.0", true, nullptr, nullptr},
      {"", true, "1.0", true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + (c.productZero ? "\\0 " : " ") + c.version + (c.versionZero ? "\\0" : ""));
    const BadProduct* product = FindBadProduct(Octets(c.product, c.productZero));
    // Compares only whether a product was found; a mismatch ends the test before the pointer is
    // used.
    ASSERT_EQ(product != nullptr, c.name != nullptr);
    if (product == nullptr) continue;
    // The name is the one used in trace lines, "Siemens LP 2100", and differs from the "HiNet LP
    // 2100" the peer sends.
    EXPECT_STREQ(product->name, c.name);
    const char* bad = FindBadVersion(*product, Octets(c.version, c.versionZero));
    if (c.bad == nullptr)
      EXPECT_EQ(bad, nullptr);
    else
      EXPECT_STREQ(bad, c.bad);
  }
}

// Unlike the products above this is a search for a part, so text before or after it does no harm
// and no terminating zero is needed. The space belongs to the part: "innovaphone21" is not found.
TEST(PeerQuirks, TheIP21IsFoundInAnyCaseAnywhereInItsProductIdentifier) {
  const struct {
    const char* product;
    bool ip21;
  } cases[] = {
      {"innovaphone 21", true}, {"Innovaphone 21 v7", true}, {"x INNOVAPHONE 21", true},
      {"innovaphone 200", false}, {"innovaphone21", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInnovaphoneIP21(Octets(c.product, false)), c.ip21) << c.product;
}

// The connection's two tests of a peer's endpoint type: fast start of a caller's Setup, the h245Address
// of a Connect while our early H.245 channel is in use. Both act on the server only.
using ConnTest::ConnectionFixture;

// Each row gives one endpoint type to both tests. A bad version makes them true, subject to the
// early H.245 condition; a known product without a version is traced but not treated as bad; an
// unknown product or a version not listed gives the "It is NOT" lines.
TEST_F(ConnectionFixture, TerminalAdaptersLoseFastStartAndKeepTheEarlyH245Channel) {
  endpoint->Configure();
  struct Case {
    const char* name;
    // Only the server service applies the workarounds. The gateway row sends an LP 5100 with the
    // bad version 1.0 and still expects false twice.
    int service;
    const char* product;
    bool productZero;
    const char* version;  // null: none
    // Matters to the Connect test only: with it off, an LP 5100 1.0 still loses fast start, but
    // its h245Address is not held back.
    bool earlyH245;
    bool badFastStart, badEarlyH245;
    const char* setupTrace;    // empty: no line of either test
    const char* connectTrace;
  } cases[] = {
      {"LP 2100 1.0", SH323Endpoint::ServiceServer, "HiNet LP 2100", true, "1.0", true, true, true,
       "A Setup from Siemens LP 2100 (1.0) -> prevent using fast start!",
       " Connect from Siemens LP 2100 (1.0) -> prevent using presented h245Address!"},
      {"LP 5100 2.0", SH323Endpoint::ServiceServer, "HiNet LP 5100", true, "2.0", true, true, true,
       "A Setup from Siemens LP 5100 (2.0) -> prevent using fast start!",
       " Connect received from Siemens LP 5100 (2.0) -> prevent using presented h245Address!"},
      {"LP 2100 2.0", SH323Endpoint::ServiceServer, "HiNet LP 2100", true, "2.0", true, false, false,
       "A It is NOT a 'prevent using fast start' client!",
       " It is NOT a 'prevent using presented H.245 address' client!"},
      {"LP 2100 without version", SH323Endpoint::ServiceServer, "HiNet LP 2100", true, nullptr, true, false, false,
       "A Setup received from Siemens LP 2100", " Connect received from Siemens LP 2100"},
      {"product of 13 octets", SH323Endpoint::ServiceServer, "HiNet LP 2100", false, "1.0", true, false, false,
       "A It is NOT a 'prevent using fast start' client!",
       " It is NOT a 'prevent using presented H.245 address' client!"},
      {"no early H.245", SH323Endpoint::ServiceServer, "HiNet LP 5100", true, "1.0", false, true, false,
       "A Setup from Siemens LP 5100 (1.0) -> prevent using fast start!", " It is not early H.245!"},
      {"gateway", SH323Endpoint::ServiceGateway, "HiNet LP 5100", true, "1.0", true, false, false, "", ""},
  };
  // Counts up so that every row's connection gets a reference of its own.
  unsigned reference = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the connection is made and in every row, because the endpoint is shared by all of
    // them.
    endpoint->serviceType = c.service;
    ConnTest::RecordingConnection* connection = NewConnection(reference++);
    connection->m_bEarlyH245 = c.earlyH245;
    H225_EndpointType info(16, 0);
    // An optional field of an H.225 sequence counts as present only once it is included, so
    // vendor, product and version each need this besides their value.
    info.IncludeOptionalField(H225_EndpointType::e_vendor);
    info.vendor.IncludeOptionalField(H225_VendorIdentifier::e_productId);
    info.vendor.productId.SetValue(Octets(c.product, c.productZero));
    // Left out altogether for a null version, which is a different case from a version that is not
    // in the list.
    if (c.version != nullptr) {
      info.vendor.IncludeOptionalField(H225_VendorIdentifier::e_versionId);
      // The version has its zero in every row, so the 13-octet row fails on its product alone.
      info.vendor.versionId.SetValue(Octets(c.version, true));
    }
    H225_Connect_UUIE connect(16, 0);
    // The Connect carries the same endpoint type as the Setup test gets, so a difference between
    // the two results comes from the tests, not from the peer.
    connect.destinationInfo = info;
    // Cleared only after the connection and messages are built, so that the text searched below
    // starts with the two calls.
    trace.Clear();
    EXPECT_EQ(connection->IsBadFastStrtCl(info), c.badFastStart);
    EXPECT_EQ(connection->IsBadEarlyH245Cl(connect), c.badEarlyH245);
    // For the gateway row, silence is the expectation. Each line expected in the other rows
    // contains "Siemens" or "It is", so looking for these two covers both tests.
    if (*c.setupTrace == '\0') {
      EXPECT_FALSE(trace.Contains("Siemens")) << trace.Text();
      EXPECT_FALSE(trace.Contains("It is")) << trace.Text();
    } else {
      EXPECT_TRUE(trace.Contains(c.setupTrace)) << trace.Text();
      EXPECT_TRUE(trace.Contains(c.connectTrace)) << trace.Text();
    }
  }
}

}  // namespace
