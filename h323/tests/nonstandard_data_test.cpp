// Our non-standard data record: its encodings octet for octet and back, refused versions and
// octets, the vendor as extension, and the identifier check of a received parameter.
#include "H323TestSupport.h"
#include "ServerH221Code.h"
#include "VkTCL/Constants.h"
#include "h323/VelkH225NonStandardData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace H323Test;

// Takes non-standard data records through encoding and decoding and compares octets, fields and
// trace text with fixed expectations. Records are built with the module number from Module(), the
// one for H.225 traces, so the messages they write land in the captured trace that the checks
// search. Encoding starts from a record filled field by field, while decoding starts from octets
// given as hex text or just produced. The last test leaves the record alone and checks the layer
// around it, which decides by the H.221 identifier whether received octets are handed on.
class NonStandardData : public H323Traced {
protected:
  unsigned Module() const { return H323TraceH225(); }
};

// One row serves both directions: the four numbers are set before encoding and expected again
// after decoding the same octets.
struct Encoding {
  const char* what;
  int bodyKind;
  int callType;
  int lineId;
  int faxChannels;
  const char* octets;
};

TEST_F(NonStandardData, CommonRecordsEncodeAsTheTableAndReadBack) {
  const Encoding cases[] = {
      {"voice", 1, 0, 0, 0, "01 00"},
      {"data", 1, 1, 0, 0, "01 04"},
      {"T.38 fax", 1, 2, 0, 0, "01 08"},
      {"voice on line 1", 1, 0, 1, 0, "01 20 00 00"},
      {"four fax channels", 2, 0, 0, 4, "01 80 00 03"},
  };
  for (const auto& c : cases) {
    VelkH225NonStandardData out(Module());
    out.bodyKind = c.bodyKind;
    out.callType = c.callType;
    out.lineId = c.lineId;
    out.faxChannelCount = c.faxChannels;
    std::vector<unsigned char> octets;
    ASSERT_TRUE(out.BuildH225NSData(octets)) << c.what;
    EXPECT_EQ(Hex(octets), c.octets) << c.what;

    // A new record does the reading, so that a value left from encoding cannot stand in for one
    // that was not decoded.
    VelkH225NonStandardData in(Module());
    ASSERT_TRUE(in.HdlH225NSData(FromHex(c.octets))) << c.what;
    EXPECT_EQ(in.bodyKind, c.bodyKind) << c.what;
    EXPECT_EQ(in.callType, c.callType) << c.what;
    EXPECT_EQ(in.lineId, c.lineId) << c.what;
    EXPECT_EQ(in.faxChannelCount, c.faxChannels) << c.what;
  }
  // The trace is read after the loop, since these two lines come from different rows of the table.
  EXPECT_TRUE(trace.Contains("() Call type: T.38 fax"));
  EXPECT_TRUE(trace.Contains("() Fax channels: 4"));
}

TEST_F(NonStandardData, VendorTravelsAsTheExtension) {
  VelkH225NonStandardData out(Module());
  // A body kind must be chosen even when only the vendor matters: with the initial 0 the encoder
  // refuses the record, as RefusedRecordsAndValues shows.
  out.bodyKind = 1;
  H323EndPoint(H323Test::ServerH221Code()).SetH221NonStandardInfo(out.vendor.vendor);
  // productId is optional in the vendor identifier and has to be switched on before its value is
  // encoded.
  out.vendor.IncludeOptionalField(H225_VendorIdentifier::e_productId);
  out.vendor.productId = std::vector<unsigned char>{'T', 'a', 'r', 'v', 'o'};
  std::vector<unsigned char> octets;
  ASSERT_TRUE(out.BuildH225NSData(octets));
  // Stops the test before octets[0] is read from an empty vector; more than two octets also means
  // that something follows the short form 01 00.
  ASSERT_GT(octets.size(), 2u);
  EXPECT_EQ(octets[0], 0x81);  // extension bit, version 2

  VelkH225NonStandardData in(Module());
  in.lineId = 7;  // a record without lineId leaves it
  ASSERT_TRUE(in.HdlH225NSData(octets));
  EXPECT_EQ(in.vendor.vendor.manufacturerCode.GetValue(), VkTCL::Const::H221ManufacturerCode);
  EXPECT_EQ(in.vendor.productId.GetValue(), (std::vector<unsigned char>{'T', 'a', 'r', 'v', 'o'}));
  EXPECT_EQ(in.lineId, 7);
}

TEST_F(NonStandardData, RefusedRecordsAndValues) {
  struct Refused {
    const char* what;
    const char* octets;
    const char* trace;
  };
  const Refused cases[] = {
      {"version 1", "00 00", "() Unknown nonStandardData version: 1"},
      {"version 3", "02 00", "() Unknown nonStandardData version: 3"},
      {"garbage", "ff", "() Read error: PER decode failure if nonStandardData!"},
      {"fax type beyond t38Fax", "01 10 00 01 00", "() Call type: <unknown>"},
  };
  for (const auto& c : cases) {
    // Clearing the trace for each row keeps a message of the row before from satisfying this one.
    trace.Clear();
    VelkH225NonStandardData in(Module());
    EXPECT_FALSE(in.HdlH225NSData(FromHex(c.octets))) << c.what;
    EXPECT_TRUE(trace.Contains(c.trace)) << c.what << "\n" << trace.Text();
  }
  // Empty input counts as success and changes nothing: the call type set to 2 stays, and the body
  // kind keeps its initial 0.
  VelkH225NonStandardData untouched(Module());
  untouched.callType = 2;
  EXPECT_TRUE(untouched.HdlH225NSData({}));
  EXPECT_EQ(untouched.callType, 2);
  EXPECT_EQ(untouched.bodyKind, 0);

  std::vector<unsigned char> octets;
  VelkH225NonStandardData none(Module());
  EXPECT_FALSE(none.BuildH225NSData(octets));
  EXPECT_TRUE(trace.Contains("()  NonStandardData type: <unknown>"));
  // With a valid body kind the encoder gets as far as the call type, where 5 is refused.
  none.bodyKind = 1;
  none.callType = 5;
  EXPECT_FALSE(none.BuildH225NSData(octets));
  EXPECT_TRUE(trace.Contains("() Call type: <unknown>"));
}

TEST_F(NonStandardData, OnlyOurH221CodeIsAccepted) {
  // This identifier plays two parts: it marks the accepted parameter, and it is what each received
  // one is compared with.
  H225_H221NonStandard own(16, AsnUniversal);
  H323EndPoint(H323Test::ServerH221Code()).SetH221NonStandardInfo(own);
  const std::vector<unsigned char> data = {0x01, 0x00};

  H225_NonStandardParameter ours(16, AsnUniversal);
  H323SetNonStandardParameter(ours, own, data);
  std::vector<unsigned char> got;
  EXPECT_TRUE(H323AcceptNonStandardParameter(ours, own, got, Module(), this, "Test"));
  EXPECT_EQ(got, data);

  struct Foreign {
    const char* what;
    unsigned country, extension, manufacturer;
    const char* trace;
  };
  // Each row changes one of the three numbers and keeps ours for the other two, so the refusal can
  // only come from that one. The trace prints decimal: 0x1234 appears as 4660.
  const Foreign cases[] = {
      {"country", 9, VkTCL::Const::H221Extension, VkTCL::Const::H221ManufacturerCode,
       "because received t35CountryCode=9 does not match endpoints: 181"},
      {"extension", VkTCL::Const::H221CountryCode, 1, VkTCL::Const::H221ManufacturerCode,
       "because received t35Extension=1 does not match endpoints: 0"},
      {"manufacturer", VkTCL::Const::H221CountryCode, VkTCL::Const::H221Extension, 0x1234,
       "because received manufacturerCode=4660 does not match endpoints: 21590"},
  };
  for (const auto& c : cases) {
    H225_H221NonStandard other(16, AsnUniversal);
    other.t35CountryCode.SetValue(c.country);
    other.t35Extension.SetValue(c.extension);
    other.manufacturerCode.SetValue(c.manufacturer);
    H225_NonStandardParameter theirs(16, AsnUniversal);
    H323SetNonStandardParameter(theirs, other, data);
    // The accepted parameter left its data here; emptied first, the vector shows that a refusal
    // hands nothing out.
    got.clear();
    EXPECT_FALSE(H323AcceptNonStandardParameter(theirs, own, got, Module(), this, "Test")) << c.what;
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(trace.Contains(c.trace)) << c.what << "\n" << trace.Text();
  }
  // The same data under an object identifier is refused for the kind of identifier alone, as there
  // are no H.221 numbers to compare.
  H225_NonStandardParameter object(16, AsnUniversal);
  object.nonStandardIdentifier.SetTag(H225_NonStandardIdentifier::e_object, AsnDefaultTagClass);
  object.nonStandardIdentifier.GetAsObjectId() = "1.3.6.1.4.1.0.1";
  object.data.SetValue(data);
  EXPECT_FALSE(H323AcceptNonStandardParameter(object, own, got, Module(), this, "Test"));
  EXPECT_TRUE(trace.Contains("() Ignoring nonStandardData because not using h221NonStandard identifier!"));
}

}  // namespace
