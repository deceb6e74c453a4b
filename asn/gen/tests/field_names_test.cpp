// The names the generator gives to presence indexes and CHOICE alternatives: numbered in the module
// text's order (optional root components, then every addition; a BER CHOICE by tag number), and
// the only way a generated class takes a presence index.
#include "asn/AdviceOfCharge.h"
#include "asn/H225.h"
#include "asn/H245.h"

#include <gtest/gtest.h>

namespace {

template <class T>
concept TakesBarePresenceNumber = requires(T& value) { value.IncludeOptionalField(7u); };

static_assert(TakesBarePresenceNumber<SAsnSequence>);
static_assert(!TakesBarePresenceNumber<H225_Setup_UUIE>);
static_assert(!TakesBarePresenceNumber<H245_TerminalCapabilitySet>);

TEST(AsnFieldNames, NumberedInTheModuleOrder) {
  const struct {
    const char* name;
    unsigned value;
    unsigned expected;
  } cases[] = {
      // Setup-UUIE: nine optional root components; callIdentifier is the first addition.
      {"Setup h245Address", H225_Setup_UUIE::e_h245Address, 0},
      {"Setup sourceCallSignalAddress", H225_Setup_UUIE::e_sourceCallSignalAddress, 7},
      {"Setup remoteExtensionAddress", H225_Setup_UUIE::e_remoteExtensionAddress, 8},
      {"Setup callIdentifier", H225_Setup_UUIE::e_callIdentifier, 9},
      {"Setup hopCount", H225_Setup_UUIE::e_hopCount, 33},
      // RegistrationRequest: mandatory components between the optional ones take no index;
      // keepAlive is an addition without OPTIONAL.
      {"RRQ nonStandardData", H225_RegistrationRequest::e_nonStandardData, 0},
      {"RRQ gatekeeperIdentifier", H225_RegistrationRequest::e_gatekeeperIdentifier, 2},
      {"RRQ timeToLive", H225_RegistrationRequest::e_timeToLive, 4},
      {"RRQ keepAlive", H225_RegistrationRequest::e_keepAlive, 8},
      {"TCS capabilityDescriptors", H245_TerminalCapabilitySet::e_capabilityDescriptors, 2},
      // CHOICE alternatives: positions, the additions after the root; '-' becomes '_'.
      {"AliasAddress dialedDigits", H225_AliasAddress::e_dialedDigits, 0},
      {"AliasAddress h323-ID", H225_AliasAddress::e_h323_ID, 1},
      {"AliasAddress transportID", H225_AliasAddress::e_transportID, 3},
      {"ReleaseCompleteReason gatewayResources", H225_ReleaseCompleteReason::e_gatewayResources, 7},
      // BER: the alternative's tag number.
      {"SpecificCurrency flatRateCurrency", Advice_of_Charge_Operations_SpecificCurrency::e_flatRateCurrency, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(AsnFieldNames, PresenceByNameSetsTheSameBitAsTheIndex) {
  H225_Setup_UUIE setup(16, 0);
  const SAsnSequence& any = setup;
  setup.IncludeOptionalField(H225_Setup_UUIE::e_sourceCallSignalAddress);
  EXPECT_TRUE(any.HasOptionalField(7));
  setup.IncludeOptionalField(H225_Setup_UUIE::e_hopCount);
  EXPECT_TRUE(any.HasOptionalField(33));
  setup.RemoveOptionalField(H225_Setup_UUIE::e_hopCount);
  EXPECT_FALSE(setup.HasOptionalField(H225_Setup_UUIE::e_hopCount));
  EXPECT_FALSE(any.HasOptionalField(33));
}

}  // namespace
