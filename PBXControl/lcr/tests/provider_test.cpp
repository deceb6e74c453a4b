// The provider query: location and own provider handed to the library, the number to dial, the rules
// of the default rate, fax-only queries, routing switched off and too-short numbers.
#include "LcrTestSupport.h"

namespace lcrtest {
namespace {

// 24 December 2026, 14:30:00 local time.
const Tools::STime kCallTime(0, 30, 14, 24, 12, 2026);

// One provider query with its outputs.
struct SQuery {
  std::wstring number;
  // The starting values differ from what the queries here return, so a test can tell an output
  // that was left alone from one that was written. The routing-off test relies on this when it
  // expects "untouched".
  std::wstring provider = L"untouched";
  double price = -1;
  int32_t priceType = -1;
  int32_t rateId = -1;
  int result = -1;
};

class ProviderTest : public LcrTest {
protected:
  // The form the gatekeeper uses, with its location and the own provider as a prefix.
  SQuery Ask(LCR::SLcr& lcr, const std::wstring& number, const std::wstring& own = L"01033", bool fax = false,
             const std::wstring& area = L"030", int32_t order = 1) {
    SQuery q;
    // GetBestProvider reads the number from this argument and writes the number to dial back into
    // it, so the query works on its own copy.
    q.number = number;
    q.result = lcr.GetBestProvider(q.number, kCallTime, 0, order, q.price, q.priceType, &q.rateId, q.provider, area,
                                   L"49", L"00", own, fax);
    return q;
  }
};

TEST_F(ProviderTest, TheLibraryGetsTheCutLocationAndNumberAndTheCallerWhatItWroteBack) {
  auto lcr = Load("probe");
  lcr->EnableLcr();
  SProbe probe = Probe();
  // 45 characters, more than the library is handed: the checks below expect 39 of them to arrive.
  const std::wstring longNumber = L"0" + std::wstring(44, L'7');
  SQuery q;
  q.number = longNumber;
  q.result = lcr->GetBestProvider(q.number, kCallTime, 90, 1, q.price, q.priceType, &q.rateId, q.provider,
                                  L"123456789012", L"49", L"00", L"01033", false);
  ASSERT_EQ(q.result, 0) << trace.Text();
  // An area code of 12 digits arrives as its first 10, without an error.
  EXPECT_EQ(probe.Input("area"), "1234567890");
  EXPECT_EQ(probe.Input("country"), "49");
  EXPECT_EQ(probe.Input("preselection"), "01033");
  // One '0' and 38 sevens make 39 characters; the last 6 of the 45 are dropped.
  EXPECT_EQ(probe.Input("number"), "0" + std::string(38, '7'));
  EXPECT_EQ(probe.Input("date"), "24122026");
  EXPECT_EQ(probe.Input("time"), "143000");
  EXPECT_EQ(probe.Input("duration"), "90");
  // The cheapest rate in use, 5, with the number the library wrote back.
  EXPECT_EQ(q.rateId, 5);
  EXPECT_EQ(q.provider, L"01013");
  // The number written back is held to 39 characters too: the prefix 01013 takes 5, which leaves
  // 34 for the dialled number, a '0' and 33 sevens.
  EXPECT_EQ(q.number, L"010130" + std::wstring(33, L'7'));
  EXPECT_DOUBLE_EQ(q.price, 0.05);
  EXPECT_EQ(q.priceType, 0);
  EXPECT_TRUE(trace.Has("(" + std::string(1, '0') + std::string(44, '7') + ", 24122026 143000, 90, 1, ) for location 0049(123456789012) returned 010130"))
      << trace.Text();

  // The next order asks for the next provider; the rate-id form names the own provider by its rate.
  q.number = L"0301234567";
  // This overload takes a rate id where the other takes a prefix. Rate 100 must reach the library
  // as its prefix 01033, which the preselection check below proves.
  q.result = lcr->GetBestProvider(q.number, kCallTime, 0, 2, q.price, q.priceType, &q.rateId, q.provider, L"030",
                                  L"49", L"00", 100, false);
  EXPECT_EQ(q.result, 0);
  EXPECT_EQ(q.rateId, 9);
  EXPECT_EQ(q.priceType, 1);
  EXPECT_EQ(probe.Input("preselection"), "01033");
}

TEST_F(ProviderTest, StoredLocationAndOwnProviderAreCheckedAndKept) {
  auto lcr = Load("probe");
  lcr->EnableLcr();
  SProbe probe = Probe();
  EXPECT_EQ(lcr->SetLocation(L"030", L"49", L"00"), 0);
  // An empty country code is refused with 3. The query below still sees area 030, so a refused
  // call must leave the stored location as it was.
  EXPECT_EQ(lcr->SetLocation(L"089", L"", L"00"), 3);
  EXPECT_TRUE(trace.Has("(089, , 00) error: invalid argument")) << trace.Text();
  EXPECT_EQ(lcr->SetOwnProvider(L""), 3);
  EXPECT_EQ(lcr->SetOwnProvider(L"01013"), 0);

  SQuery q;
  q.number = L"0301234567";
  // The short form takes no location, and its empty own provider means that the stored one, 01013,
  // is used.
  q.result = lcr->GetBestProvider(q.number, kCallTime, 0, 1, q.price, q.priceType, &q.rateId, q.provider, L"", false);
  ASSERT_EQ(q.result, 0);
  EXPECT_EQ(probe.Input("area"), "030");
  EXPECT_EQ(probe.Input("preselection"), "01013");
  // The library chose the own provider: its prefix is not dialled.
  EXPECT_EQ(q.provider, L"01013");
  EXPECT_EQ(q.number, L"0301234567");
}

TEST_F(ProviderTest, FailedLocationOrPreselectionEndsTheQueryBeforeTheLibraryIsAsked) {
  auto lcr = Load("probe");
  lcr->EnableLcr();
  SProbe probe = Probe();
  // An empty area code makes setting the location fail, and the query turns that into result 9. An
  // own provider that cannot be set gives 10 instead, so a caller can tell the two apart.
  EXPECT_EQ(Ask(*lcr, L"0301234567", L"01033", false, L"").result, 9);
  EXPECT_TRUE(trace.Has("() SetLocation failed, err -3")) << trace.Text();
  EXPECT_EQ(Ask(*lcr, L"0301234567", L"0999").result, 10);
  EXPECT_TRUE(trace.Has("() SetOwnProvider failed, err 10")) << trace.Text();
  // The short form needs a stored location; with a valid one in place, the own provider is what
  // fails next.
  EXPECT_EQ(lcr->SetLocation(L"030", L"49", L"00"), 0);
  SQuery q;
  q.number = L"0301234567";
  EXPECT_EQ(lcr->GetBestProvider(q.number, kCallTime, 0, 1, q.price, q.priceType, nullptr, q.provider, L"0999", false),
            10);
  EXPECT_TRUE(trace.Has("()  SetOwnProvider failed, err 10")) << trace.Text();
  // The count covers all three failed queries above, in both forms.
  EXPECT_EQ(probe.Calls("TRIUSLCRGetBestProvider"), 0);
}

TEST_F(ProviderTest, TheDefaultRateIsNoProviderChoice) {
  auto lcr = Load("plain");
  lcr->EnableLcr();
  // An unknown rate is refused with 21 and the default stays unset, which reads as 0.
  EXPECT_EQ(lcr->SetDefaultRate(42), 21);
  EXPECT_EQ(lcr->GetDefaultRate(), 0);
  // Zero is accepted and does not mean "no default": afterwards rate 100 is the default.
  EXPECT_EQ(lcr->SetDefaultRate(0), 0);
  EXPECT_EQ(lcr->GetDefaultRate(), 100);
  // Rate 5 is the one the library picks as cheapest, so the choice and the default coincide. The
  // query then ends with 11 and leaves number and provider alone.
  EXPECT_EQ(lcr->SetDefaultRate(5), 0);
  SQuery q = Ask(*lcr, L"0301234567");
  EXPECT_EQ(q.result, 11);
  EXPECT_EQ(q.provider, L"untouched");
  EXPECT_EQ(q.number, L"0301234567");
  EXPECT_TRUE(trace.Has("() LCR GetBestProvider returned default provider!"));
}

TEST_F(ProviderTest, TheOwnProvidersPrefixIsNotDialled) {
  auto lcr = Load("plain", "100|01033|Telco One|Standard|0|1|1|0.01|60|60|0|i|d\n"
                           "5|01013|Tele Two|Evening|0|1|0|0.05|30|10|0|i|d\n"
                           "9|010019|Long Six|Night|0|1|1|0.06|30|10|0|i|d\n");
  lcr->EnableLcr();
  // The default is moved to rate 9, which cannot win. If the cheapest rate, 100 at 0.01, were the
  // default itself, the query would end with 11 and the prefix rule would not be reached.
  ASSERT_EQ(lcr->SetDefaultRate(9), 0);
  SQuery q = Ask(*lcr, L"0301234567", L"01033");
  ASSERT_EQ(q.result, 0);
  EXPECT_EQ(q.rateId, 100);
  EXPECT_EQ(q.provider, L"01033");
  EXPECT_EQ(q.number, L"0301234567");
}

TEST_F(ProviderTest, WithoutOwnProviderOrDefaultTheFirstUsable01033RateBecomesBoth) {
  // Rate 21 comes first and is cheaper, but its fifth field is 1 and it must be passed over; rate
  // 22 is the first 01033 entry that qualifies.
  auto lcr = Load("probe", "21|01033|Reg Only|a|1|1|1|0.02|60|60|0|i|d\n"
                           "22|01033|Open|b|0|1|1|0.04|60|60|0|i|d\n"
                           "5|01013|Tele Two|c|0|1|0|0.05|30|10|0|i|d\n");
  SQuery q = Ask(*lcr, L"0301234567", L"");
  EXPECT_EQ(lcr->GetDefaultRate(), 22);
  EXPECT_EQ(Probe().Input("preselection"), "<none>");
  // Routing is off: the call is priced at the own rate, which is the new default.
  EXPECT_EQ(q.result, 0);
  EXPECT_EQ(q.rateId, 22);
  EXPECT_EQ(q.number, L"0301234567");
  EXPECT_TRUE(trace.Has("() OwnProvider: 01033 (Open)")) << trace.Text();
}

TEST_F(ProviderTest, RoutingOffPricesAtTheOwnRateAndChoosesNothing) {
  auto lcr = Load("probe");
  SProbe probe = Probe();
  // The fax flag must make no difference while routing is off: same price, same rate, and no
  // provider switched off in the library.
  for (bool fax : {false, true}) {
    SQuery q = Ask(*lcr, L"0301234567", L"01033", fax);
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(q.rateId, 100);
    EXPECT_EQ(q.number, L"0301234567");
    EXPECT_EQ(q.provider, L"untouched");
    EXPECT_DOUBLE_EQ(q.price, 0.09);
  }
  EXPECT_EQ(probe.Calls("TRIUSLCRGetBestProvider"), 0);
  EXPECT_EQ(probe.Calls("TRIUSLCRUseProvider"), 0);

  // No own rate at all: no result, or the workaround for a short number.
  auto none = Load("plain", "5|01013|Tele Two|c|0|1|0|0.05|30|10|0|i|d\n", "none");
  EXPECT_EQ(Ask(*none, L"0301234567", L"").result, 8);
  EXPECT_EQ(Ask(*none, L"0301", L"").result, 7);
}

TEST_F(ProviderTest, FaxOnlyQueriesSwitchOffProvidersWithoutFaxForTheQueryOnly) {
  auto lcr = Load("probe");
  lcr->EnableLcr();
  SProbe probe = Probe();
  SQuery q = Ask(*lcr, L"0301234567", L"01033", true);
  ASSERT_EQ(q.result, 0);
  // Without the fax flag the answer would be rate 5, as the last check shows; with it, the next
  // rate that can carry fax wins.
  EXPECT_EQ(q.rateId, 9);
  // One call for the rate without fax, then every rate's own flag again.
  EXPECT_EQ(probe.Calls("TRIUSLCRUseProvider"), 1 + 4);
  EXPECT_EQ(probe.Used(5), 1);
  // Rate 7 is off by its own flag. Putting the flags back must not switch on rates that were off
  // before the query.
  EXPECT_EQ(probe.Used(7), 0);
  EXPECT_EQ(Ask(*lcr, L"0301234567").rateId, 5);
}

TEST_F(ProviderTest, LibraryCodesAndTooShortNumbers) {
  // Each added line makes the library answer numbers that start with the given digits with the
  // given code.
  const std::string rates = std::string(kRates) +
                            "answer|031|0\nanswer|032|-2\nanswer|033|-2\nanswer|041|0\nanswer|5|-19\nanswer|6|-42\n";
  auto lcr = Load("plain", rates.c_str());
  lcr->EnableLcr();
  struct Case {
    const wchar_t* number;
    int result;
  };
  // For codes 0 and -2 the length of the number decides: 0412 has four digits and gives 7, 04123
  // has five and gives 8. Code -19 becomes 22, and the unknown -42 becomes the general failure 1.
  const Case cases[] = {
      {L"031", 7}, {L"032", 7}, {L"0331234", 8}, {L"0412", 7}, {L"04123", 8}, {L"5551234", 22}, {L"6551234", 1},
  };
  for (const Case& c : cases) {
    SQuery q = Ask(*lcr, c.number);
    // A failed query must hand the number back unchanged, because the caller may still dial it.
    EXPECT_EQ(q.result, c.result) << c.number;
    EXPECT_EQ(q.number, c.number);
  }
  EXPECT_TRUE(trace.Has("() workaround, returning 'AreaCodeIncomplete'"));
}

TEST_F(ProviderTest, PricesThatAreNoPricesFailTheQuery) {
  struct Case {
    const char* price;
    int result;
  };
  // Of the negative prices, -3 is taken as an error code and gives 9, as a location error does;
  // -0.5 matches no code and gives 1.
  const Case cases[] = {{"nan", 1}, {"inf", 1}, {"-3", 9}, {"-0.5", 1}};
  for (const Case& c : cases) {
    const std::string rates = std::string("5|01013|Tele Two|c|0|1|1|") + c.price + "|30|10|0|i|d\n";
    auto lcr = Load("plain", rates.c_str(), c.price);
    lcr->EnableLcr();
    // The sole rate belongs to the own provider, so the query with routing on and the one with
    // routing off meet the same bad price.
    SQuery q = Ask(*lcr, L"0301234567", L"01013");
    EXPECT_EQ(q.result, c.result) << c.price;
    EXPECT_EQ(q.number, L"0301234567") << c.price;
    // Off, the own rate's price is asked for: the same rule.
    lcr->DisableLcr();
    EXPECT_EQ(Ask(*lcr, L"0301234567", L"01013").result, c.result) << c.price;
  }
}

TEST_F(ProviderTest, ANumberBufferWithoutTerminatorIsReadAsItsFirst39Characters) {
  auto lcr = Load("unterminated");
  lcr->EnableLcr();
  SQuery q = Ask(*lcr, L"0301234567");
  ASSERT_EQ(q.result, 0);
  // The prefix and the number make 15 characters, and 24 nines from the unterminated buffer fill
  // up to 39, where reading must stop.
  EXPECT_EQ(q.number, L"010130301234567" + std::wstring(24, L'9'));
}

}  // namespace
}  // namespace lcrtest
