// Call prices and the removal of call-by-call prefixes from numbers.
#include "LcrTestSupport.h"

namespace lcrtest {
namespace {

// The arguments run from seconds to year: 24 December 2026, 14:30:00. A fixed time lets the trace
// be compared as "24122026 143000".
const Tools::STime kCallTime(0, 30, 14, 24, 12, 2026);

// The values start at -1, which no successful call here returns, so an output that was not written
// can be recognised.
struct SPrice {
  double charge = -1;
  double interval = -1;
  int result = -1;
};

// `own` is the prefix of the own provider. Its default, 01033, belongs to rate 100 in the table
// below.
SPrice Price(LCR::SLcr& lcr, int32_t rateId, const std::wstring& number, int32_t duration,
             const std::wstring& own = L"01033") {
  SPrice p;
  p.result = lcr.GetCallPrice(rateId, number, kCallTime, duration, p.charge, p.interval, L"030", L"49", L"00", own);
  return p;
}

// Rate 9: 0.06 a minute, the first 30 seconds, then every 10 seconds; rate 11: 0.06 by the minute.
const char kPriceRates[] =
    "100|01033|Telco One|Standard|0|1|1|0.09|60|60|0|i|d\n"
    "9|010019|Long Six|Night|0|1|1|0.06|30|10|0|i|d\n"
    "11|01011|Flat|Minute|0|1|1|0.06|0|0|0|i|d\n";

TEST_F(LcrTest, ChargeFollowsTheRatesIntervals) {
  auto lcr = Load("probe", kPriceRates);
  lcr->EnableLcr();
  struct Case {
    int32_t rate;
    int32_t seconds;
    double charge;
    double interval;
  };
  // Rate 9 costs 0.01 for 10 seconds. 45 seconds are billed as 30 + 2 x 10 = 50, which makes 0.05.
  // 20 seconds cost the full first 30, or 0.03, and at exactly 30 the next interval is already 10.
  // Rate 11 has zero intervals and counts whole minutes: 61 seconds are two, or 0.12, and no
  // duration costs nothing.
  const Case cases[] = {
      {9, 45, 0.05, 10}, {9, 20, 0.03, 30}, {9, 30, 0.03, 10}, {11, 61, 0.12, 60}, {11, 0, 0, 60},
  };
  for (const Case& c : cases) {
    SPrice p = Price(*lcr, c.rate, L"0301234567", c.seconds);
    ASSERT_EQ(p.result, 0) << c.rate << " " << c.seconds;
    EXPECT_NEAR(p.charge, c.charge, 1e-12) << c.rate << " " << c.seconds;
    EXPECT_DOUBLE_EQ(p.interval, c.interval) << c.rate << " " << c.seconds;
  }
  EXPECT_TRUE(trace.Has("(9, 0301234567, 24122026 143000, 45) returned 0.05")) << trace.Text();
  EXPECT_EQ(Probe().Input("price reserved"), "0");

  // Rate 0 is the default rate; an unknown one is the library's error.
  ASSERT_EQ(lcr->SetDefaultRate(9), 0);
  Price(*lcr, 0, L"0301234567", 45);
  EXPECT_EQ(Probe().Input("price rate"), "9");
  EXPECT_EQ(Price(*lcr, 42, L"0301234567", 45).result, 21);
}

TEST_F(LcrTest, PriceIsAskedForTheCutNumberWithoutItsProviderPrefix) {
  auto lcr = Load("probe", kPriceRates);
  lcr->EnableLcr();
  // The order matters: the prefix 01011 goes first and the remaining 40 digits are then cut to 30.
  // Cutting first would leave only 25 threes.
  Price(*lcr, 9, L"01011" + std::wstring(40, L'3'), 60);
  EXPECT_EQ(Probe().Input("price number"), std::string(30, '3'));
  EXPECT_EQ(Probe().Input("price duration"), "60");

  // Off, the own rate is priced whatever rate was asked for.
  lcr->DisableLcr();
  SPrice p = Price(*lcr, 9, L"0301234567", 60);
  EXPECT_EQ(p.result, 0);
  // With routing off, rate 9 gives way to rate 100, whose prefix is the own 01033. One minute then
  // costs 0.09 instead of 0.06.
  EXPECT_EQ(Probe().Input("price rate"), "100");
  EXPECT_NEAR(p.charge, 0.09, 1e-12);
}

TEST_F(LcrTest, PricesThatAreNoPricesAreErrorsAndWriteNothing) {
  struct Case {
    const char* variant;
    const char* price;
    int result;
  };
  // Only -3 is answered with a result of its own, 9. The other values, -0.5 among them, give the
  // general error 1.
  const Case cases[] = {
      {"price1000", "0.06", 1}, {"plain", "999.5", 1}, {"plain", "nan", 1},
      {"plain", "-inf", 1},     {"plain", "-3", 9},    {"plain", "-0.5", 1},
  };
  for (const Case& c : cases) {
    const std::string rates = std::string("9|010019|Long Six|Night|0|1|1|") + c.price + "|30|10|0|i|d\n";
    auto lcr = Load(c.variant, rates.c_str(), std::string(c.variant) + c.price);
    lcr->EnableLcr();
    SPrice p = Price(*lcr, 9, L"0301234567", 45, L"010019");
    EXPECT_EQ(p.result, c.result) << c.variant << " " << c.price;
    // The -1 from SPrice is still there, so a failed call leaves the caller's variables as they
    // were.
    EXPECT_EQ(p.charge, -1) << c.variant << " " << c.price;
    EXPECT_EQ(p.interval, -1) << c.variant << " " << c.price;
  }
}

TEST_F(LcrTest, KnownCallByCallPrefixesAreRemovedFromTheFrontOfANumber) {
  const std::string rates = std::string(kRates) + "12|01900|Premium|p|0|1|0|0.9|60|60|0|i|d\n";
  auto lcr = Load("plain", rates.c_str());
  EXPECT_EQ(lcr->GetLcrPrefix(), L"010");
  struct Case {
    const wchar_t* number;
    const wchar_t* stripped;
  };
  // After 010 the fourth character decides the length. In 0101312345 it is 1, so the five
  // characters 01013 are looked up and removed. In 01001912345 it is 0, so six are taken, 010019.
  // 0100112345 stays whole because 010011 is in no rate. 019005551 does not begin with 010 and is
  // matched against the whole prefix 01900 of rate 12.
  const Case cases[] = {
      {L"0101312345", L"12345"},      // a five-character prefix
      {L"0103330123456", L"30123456"},
      {L"01001912345", L"12345"},     // the fourth character is 0: a six-character prefix
      {L"0101", L"0101"},             // only the start of a prefix
      {L"010019", L""},               // exactly a prefix
      {L"0109912345", L"0109912345"}, // not a known prefix
      {L"0100112345", L"0100112345"},
      {L"019005551", L"5551"},        // 01900 numbers: any known prefix
      {L"0301234567", L"0301234567"},
  };
  for (const Case& c : cases) {
    std::wstring number = c.number;
    lcr->StripProviderPrefix(number);
    EXPECT_EQ(number, c.stripped) << Tools::ToNarrowString(c.number);
  }

  // The option is written before the second object is loaded, and that object must report it. With
  // 019 in place of 010, the number 0101312345 stays whole although 01013 is still in the table.
  SetOptionText(L"LCRPrefix", L"019");
  auto configured = Load("plain", rates.c_str(), "configured");
  EXPECT_EQ(configured->GetLcrPrefix(), L"019");
  std::wstring number = L"0101312345";
  configured->StripProviderPrefix(number);
  EXPECT_EQ(number, L"0101312345");
}

}  // namespace
}  // namespace lcrtest
