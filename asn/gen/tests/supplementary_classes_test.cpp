// The generated supplementary modules: remote operations, the H.450 APDU and arguments, the call
// information extension and the advice-of-charge arguments.
#include "ClassTableWalk.h"
#include "asn/AdviceOfCharge.h"
#include "asn/H4501.h"
#include "asn/H4502.h"
#include "asn/H4504.h"
#include "asn/H4508.h"
#include "asn/VelkExt.h"
#include "asn/X880.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using AsnTest::EncodePer;
using AsnTest::PrintValue;
using Octets = std::vector<unsigned char>;

bool DecodeInto(SAsnObject& value, const Octets& octets) {
  SPerStream in(octets);
  return value.Decode(in);
}

TEST(SupplementaryClasses, EveryClassCopiesComparesPrintsAndCodesBackToItsOwnOctets) {
  struct Module {
    const char* name;
    const SAsnClassEntry* (*table)(size_t&);
    size_t classes;
  } modules[] = {{"X880", X880_GetClassTable, 13},   {"H4501", H4501_GetClassTable, 15},
                 {"H4502", H4502_GetClassTable, 18}, {"H4504", H4504_GetClassTable, 1},
                 {"H4508", H4508_GetClassTable, 7},  {"VelkExt", VelkExt_GetClassTable, 5}};
  for (const Module& m : modules) {
    SCOPED_TRACE(m.name);
    size_t count = 0;
    const SAsnClassEntry* table = m.table(count);
    EXPECT_EQ(count, m.classes);
    std::cout << m.name << ": " << AsnTest::WalkClassTable(table, count) << " of " << count
              << " fresh values coded back to their own octets\n";
  }
  // The advice-of-charge classes are coded with BER: as values they copy, compare and print alike.
  size_t count = 0;
  const SAsnClassEntry* table = Advice_of_Charge_Operations_GetClassTable(count);
  EXPECT_EQ(count, 47u);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(table[i].name);
    std::unique_ptr<SAsnObject> value(table[i].create());
    std::unique_ptr<Tools::SObject> copy(value->Clone());
    EXPECT_EQ(typeid(*copy), typeid(*value));
    EXPECT_EQ(value->Compare(*copy), 0);
    EXPECT_EQ(PrintValue(*value, 2), PrintValue(static_cast<SAsnObject&>(*copy), 2));
  }
}

TEST(SupplementaryClasses, RemoteOperationsCodeAsTheStandardSays) {
  X880_ROS invoke(0, 0);
  invoke.SetTag(0, 4);
  auto& i = static_cast<X880_Invoke&>(invoke.GetObject());
  i.invokeId = 70000;
  EXPECT_EQ(i.invokeId.GetValue(), 65535u);
  i.invokeId = 1;
  i.opcode.SetTag(0, 4);
  i.opcode.GetAsInteger() = 7;
  EXPECT_EQ(EncodePer(invoke), (Octets{0x00, 0x00, 0x01, 0x00, 0x01, 0x07}));

  X880_ROS reject(0, 0);
  reject.SetTag(3, 4);
  auto& r = static_cast<X880_Reject&>(reject.GetObject());
  r.invokeId = 5;
  r.problem.SetTag(1, 4);
  r.problem.GetAsInteger() = 1;
  const Octets rejectOctets{0xC0, 0x01, 0x05, 0x40, 0x01, 0x01};
  EXPECT_EQ(EncodePer(reject), rejectOctets);
  X880_ROS rejectBack(0, 0);
  ASSERT_TRUE(DecodeInto(rejectBack, rejectOctets));
  EXPECT_EQ(rejectBack.Compare(reject), 0);

  X880_ReturnResult result(16, 0);
  result.invokeId = 70000;
  EXPECT_EQ(result.invokeId.GetValue(), 70000u);
  EXPECT_EQ(PrintValue(result, 0).find("result"), std::string::npos);

  // A later sender's addition in the result SEQUENCE is kept and sent again.
  X880_ReturnResult_result later(16, 0);
  later.opcode.SetTag(0, 4);
  later.opcode.GetAsInteger() = 9;
  EXPECT_EQ(EncodePer(later), (Octets{0x00, 0x01, 0x09, 0x00}));
  // Extension bit, opcode and empty result, then a map of one addition and its octet.
  const Octets withAddition{0x80, 0x01, 0x09, 0x00, 0x01, 0x01, 0xAB};
  X880_ReturnResult_result laterBack(16, 0);
  ASSERT_TRUE(DecodeInto(laterBack, withAddition));
  EXPECT_EQ(EncodePer(laterBack), withAddition);

  // A copy holds its own argument octets.
  i.IncludeOptionalField(X880_Invoke::e_argument);
  i.argument.SetValue(Octets{1, 2, 3});
  std::unique_ptr<Tools::SObject> copy(invoke.Clone());
  auto& copied = static_cast<X880_Invoke&>(static_cast<X880_ROS&>(*copy).GetObject());
  EXPECT_NE(&copied, &i);
  EXPECT_EQ(copied.argument.GetValue(), (Octets{1, 2, 3}));
}

TEST(SupplementaryClasses, ServiceApduAndItsArguments) {
  H4501_SupplementaryService apdu(16, 0);
  EXPECT_EQ(apdu.interpretationApdu.GetTag(), 0u);  // absent, yet index 0
  apdu.serviceApdu.SetTag(0, 4);
  auto& ros = static_cast<H4501_ArrayOf_ROS&>(apdu.serviceApdu.GetObject());
  EXPECT_EQ(ros.GetConstraintKind(), 1);
  EXPECT_EQ(ros.GetLowerBound(), 1);
  EXPECT_EQ(ros.GetUpperBound(), 2147483647);
  ros.SetSize(1);
  static_cast<X880_ROS&>(ros[0]).SetTag(0, 4);
  auto& invoke = static_cast<X880_Invoke&>(static_cast<X880_ROS&>(ros[0]).GetObject());
  invoke.invokeId = 1;
  invoke.opcode.SetTag(0, 4);
  invoke.opcode.GetAsInteger() = 7;
  // Extension bit and two absent options, the alternative (no extension bit set), the count 1 and
  // the one ROS.
  EXPECT_EQ(EncodePer(apdu), (Octets{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x07}));

  // More than 128 operations in one APDU decode: the decode budget bounds them, no fixed count.
  ros.SetSize(300);
  for (size_t k = 0; k < ros.GetSize(); ++k) static_cast<X880_ROS&>(ros[k]) = static_cast<X880_ROS&>(ros[0]);
  const Octets many = EncodePer(apdu);
  H4501_SupplementaryService back(16, 0);
  ASSERT_TRUE(DecodeInto(back, many));
  EXPECT_EQ(static_cast<H4501_ArrayOf_ROS&>(back.serviceApdu.GetObject()).GetSize(), 300u);

  H4501_UserSpecifiedSubaddress sub(16, 0);
  sub.subaddressInformation.SetValue(Octets(21, 7));
  EXPECT_EQ(sub.subaddressInformation.GetSize(), 20u);

  H4502_CTCompleteArg complete(16, 0);
  complete.redirectionNumber.destinationAddress.SetSize(0);
  const Octets completeOctets = EncodePer(complete);
  EXPECT_EQ(completeOctets[0] & 0xF0, 0x00);  // extension bit and three absent options
  H4502_CTCompleteArg completeBack(16, 0);
  ASSERT_TRUE(DecodeInto(completeBack, completeOctets));
  EXPECT_EQ(EncodePer(completeBack), completeOctets);

  H4502_CTSetupArg setup(16, 0);
  EXPECT_EQ(EncodePer(setup), (Octets{0x00}));  // empty callIdentity: three bits of length 0

  H4508_NameIdentificationArg name(16, 0);
  name.name.SetTag(0, 4);
  auto& allowed = static_cast<H4508_NamePresentationAllowed&>(name.name.GetObject());
  allowed.SetTag(0, 4);
  static_cast<SAsnOctetString&>(allowed.GetObject()) = std::string("Alice");
  // extension bit, no extensionArg, name: extension bit, 00, allowed: extension bit, 0, the length
  // less one in six bits, then the octets.
  EXPECT_EQ(EncodePer(name), (Octets{0x00, 0x20, 'A', 'l', 'i', 'c', 'e'}));
  const std::string printed = PrintValue(name, 0);
  EXPECT_NE(printed.find("namePresentationAllowed"), std::string::npos) << printed;
  EXPECT_NE(printed.find("simpleName"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("extensionArg"), std::string::npos) << printed;
  H4508_Name unavailable(0, 0);
  unavailable.SetTag(2, 4);
  EXPECT_EQ(EncodePer(unavailable), (Octets{0x40}));  // extension bit 0, index 10
}

TEST(SupplementaryClasses, CallInformationEncodings) {
  auto value = [](unsigned body, unsigned faxType, unsigned lineId, unsigned channels) {
    VelkExt_Data data(16, 0);
    data.version = 2;
    data.data_message_body.SetTag(body, 4);
    if (body == 0) {
      auto& info = static_cast<VelkExt_CallInfo&>(data.data_message_body.GetObject());
      info.faxType.SetTag(faxType, 4);
      if (lineId != 0) {
        info.IncludeOptionalField(VelkExt_CallInfo::e_lineId);
        info.lineId = lineId;
      }
    } else {
      static_cast<VelkExt_FaxChannelInfo&>(data.data_message_body.GetObject()).numOfChannels = channels;
    }
    return data;
  };
  struct Case {
    const char* what;
    VelkExt_Data data;
    Octets octets;
  } cases[] = {
      {"noFax", value(0, 0, 0, 0), {0x01, 0x00}},
      {"normalFax", value(0, 1, 0, 0), {0x01, 0x04}},
      {"t38Fax", value(0, 2, 0, 0), {0x01, 0x08}},
      {"t38Fax line 5", value(0, 2, 5, 0), {0x01, 0x28, 0x00, 0x04}},
      {"four fax channels", value(1, 0, 0, 4), {0x01, 0x80, 0x00, 0x03}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EncodePer(c.data), c.octets);
    VelkExt_Data back(16, 0);
    ASSERT_TRUE(DecodeInto(back, c.octets));
    EXPECT_EQ(EncodePer(back), c.octets);
  }

  VelkExt_Data vendor = value(0, 0, 0, 0);
  vendor.IncludeOptionalField(VelkExt_Data::e_endpointVendor);
  vendor.endpointVendor.vendor.t35CountryCode = 9;
  vendor.endpointVendor.vendor.manufacturerCode = 0x1234;
  const Octets withVendor = EncodePer(vendor);
  ASSERT_GE(withVendor.size(), 4u);
  EXPECT_EQ(Octets(withVendor.begin(), withVendor.begin() + 3), (Octets{0x81, 0x00, 0x04}));
  EXPECT_EQ(size_t(withVendor[3]), withVendor.size() - 4);
  VelkExt_Data vendorBack(16, 0);
  ASSERT_TRUE(DecodeInto(vendorBack, withVendor));
  EXPECT_TRUE(vendorBack.HasOptionalField(VelkExt_Data::e_endpointVendor));
  EXPECT_EQ(vendorBack.endpointVendor.vendor.manufacturerCode.GetValue(), 0x1234u);

  // A version 3 value decodes (the carrier refuses it); a faxType root index 3 does not; a later
  // faxType alternative is kept unknown.
  VelkExt_Data later(16, 0);
  ASSERT_TRUE(DecodeInto(later, Octets{0x02, 0x00}));
  EXPECT_EQ(later.version.GetValue(), 3u);
  VelkExt_Data badIndex(16, 0);
  EXPECT_FALSE(DecodeInto(badIndex, Octets{0x01, 0x0C}));
  VelkExt_Data unknownFax(16, 0);
  ASSERT_TRUE(DecodeInto(unknownFax, Octets{0x01, 0x10, 0x00, 0x01, 0x00}));
  EXPECT_EQ(static_cast<VelkExt_CallInfo&>(unknownFax.data_message_body.GetObject()).faxType.GetTag(), 3u);  // the first extension alternative
}

TEST(SupplementaryClasses, AdviceOfChargeChoicesSelectByTagNumber) {
  Advice_of_Charge_Operations_RecordedUnitsList list(16, 0);
  EXPECT_EQ(list.GetSize(), 1u);

  Advice_of_Charge_Operations_AOCDCurrencyInfo info(0, 0);
  info.SetTag(16, 0);
  EXPECT_NE(dynamic_cast<Advice_of_Charge_Operations_AOCDCurrencyInfo_specificCurrency*>(info.GetObjectPtr()),
            nullptr);
  info.SetTag(5, 0);
  EXPECT_NE(dynamic_cast<SAsnNull*>(info.GetObjectPtr()), nullptr);
  info.SetTag(1, 2);
  EXPECT_EQ(info.GetObjectPtr(), nullptr);
  EXPECT_EQ(PrintValue(info, 0), "freeOfCharge (0)");

  Advice_of_Charge_Operations_SpecificCurrency1 currency(0, 0);
  for (int tagClass : {0, 2}) {
    currency.SetTag(2, tagClass);
    EXPECT_NE(dynamic_cast<Advice_of_Charge_Operations_SpecialChargingCode*>(currency.GetObjectPtr()), nullptr);
  }
  for (unsigned tag : {0u, 1u, 3u}) {
    currency.SetTag(tag, 2);
    EXPECT_EQ(currency.GetObjectPtr(), nullptr) << tag;
  }

  Advice_of_Charge_Operations_ChargingAssociation association(0, 0);
  association.SetTag(0, 2);
  auto* party = dynamic_cast<Advice_of_Charge_Operations_PartyNumber*>(association.GetObjectPtr());
  ASSERT_NE(party, nullptr);
  EXPECT_EQ(party->GetTag(), 0u);
  EXPECT_NE(dynamic_cast<Advice_of_Charge_Operations_NumberDigits*>(party->GetObjectPtr()), nullptr);
  association.SetTag(2, 0);
  EXPECT_EQ(PrintValue(association, 0).substr(0, 3), "<2>");

  Advice_of_Charge_Operations_UnitType unit(0, 0);
  unit.SetTag(16, 0);
  EXPECT_EQ(PrintValue(unit, 0).substr(0, 4), "<16>");
}

}  // namespace
