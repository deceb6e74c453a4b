// Loading the vendor's library into the LCR object, its rate table and the rates' used flags.
#include <utime.h>

#include "LcrTestSupport.h"

namespace lcrtest {
namespace {

using LCR::SLcr;

// Three failures are told apart by Init's answer and by one trace text each: a required function
// is missing (6), the library's own initialisation fails (13), or the file is absent (5).
TEST_F(LcrTest, InitResultsAndTracesForEveryWayTheLibraryCanFail) {
  struct Case {
    const char* variant;
    int result;
    const char* trace;
  };
  const Case cases[] = {
      {"plain", 0, nullptr},
      {"noprice", 6, "() could not load get TRIUSLCRGetProviderPrice API"},
      {"init7", 13, "() could not init trilcrll.dll"},
  };
  for (const Case& c : cases) {
    trace.Clear();
    int result = -1;
    // Passing `result` switches off Load's own expectation of 0. The variant doubles as the
    // suffix, which gives each case a separate folder.
    auto lcr = Load(c.variant, kRates, c.variant, &result);
    EXPECT_EQ(result, c.result) << c.variant;
    if (c.result != 0) {
      EXPECT_TRUE(trace.Has(c.trace)) << c.variant << "\n" << trace.Text();
      EXPECT_EQ(lcr->GetCurrency(), L"") << c.variant;
      // A library that failed to initialise answers no query.
      std::wstring number = L"0301234567", provider;
      double price = 0;
      int32_t type = 0;
      EXPECT_EQ(lcr->GetBestProvider(number, Tools::STime(), 0, 1, price, type, nullptr, provider, L"01033", false), 1);
      EXPECT_EQ(lcr->SetRateUsage(100, true), 1);
    } else {
      EXPECT_FALSE(trace.Has("could not")) << trace.Text();
      EXPECT_EQ(lcr->GetCurrency(), L"EUR");
    }
  }

  // No library file at all.
  trace.Clear();
  // Load would call Init on a complete folder, so the object is made by hand here and the library
  // file is deleted in between. The file on disk ends in .so, while the trace keeps the .dll name.
  auto lcr = LCR::CreateLcr(trace.module);
  const std::string empty = MakeFolder("nolibrary", "plain");
  std::filesystem::remove(empty + "trilcrll.so");
  EXPECT_EQ(lcr->Init(Tools::ToWideString(empty)), 5);
  EXPECT_TRUE(trace.Has("() could not load trilcrll.dll")) << trace.Text();
}

TEST_F(LcrTest, RateTableCopiesBothRecordsAndTakesTextsOnlyUpToTheirFieldBounds) {
  // Each text is longer than its field: 40 characters for a name of 30, 1100 for a description of
  // 1024, 60 for an info text of 50. The 32 characters of the rate name are cut to 30, and the 15
  // digits of the prefix to 11.
  const std::string longName(40, 'N'), longDescription(1100, 'D'), longInfo(60, 'I');
  const std::string rates = "# fields at and over their bounds\n"
                            "5|01013|Tele Two|Evening|0|1|0|0.05|30|10|0|info two|Cheap evenings\n"
                            "6|012345678901234|" + longName + "|" + std::string(32, 'R') + "|1|0|1|0.07|60|60|0|" +
                            longInfo + "|" + longDescription + "\n";
  auto lcr = Load("plain", rates.c_str());
  // The line starting with # gives no rate, so two remain.
  ASSERT_EQ(lcr->GetRates().size(), 2u);

  SLcr::SRate five;
  // GetRate returns false when it has found the rate.
  ASSERT_FALSE(lcr->GetRate(5, five));
  EXPECT_EQ(five.m_ProviderName, L"Tele Two");
  EXPECT_EQ(five.m_ProviderNumber, 100);
  EXPECT_EQ(five.m_RateName, L"Evening");
  EXPECT_EQ(five.m_Description, L"Cheap evenings");
  EXPECT_EQ(five.m_Prefix, L"01013");
  EXPECT_TRUE(five.m_Used);
  EXPECT_FALSE(five.m_RegistrationRequired);
  EXPECT_FALSE(five.m_FaxCapable);
  EXPECT_DOUBLE_EQ(five.m_InfoValue1, 0.05);
  EXPECT_DOUBLE_EQ(five.m_InfoValue2, 30);
  EXPECT_DOUBLE_EQ(five.m_InfoValue3, 10);
  EXPECT_TRUE(five.m_InfoFlag1);
  EXPECT_EQ(five.m_InfoNumber, 5);
  EXPECT_EQ(five.m_InfoText, L"info two");
  // The display name is put together from the prefix and the provider's name, not from the rate's
  // name.
  EXPECT_EQ(five.DisplayName(), L"01013 (Tele Two)");

  SLcr::SRate six;
  ASSERT_FALSE(lcr->GetRate(6, six));
  EXPECT_EQ(six.m_ProviderName, std::wstring(30, L'N'));
  EXPECT_EQ(six.m_RateName, std::wstring(30, L'R'));
  EXPECT_EQ(six.m_Description, std::wstring(1024, L'D'));
  // The flag after a full description is read as the library wrote it.
  EXPECT_TRUE(six.m_RegistrationRequired);
  EXPECT_EQ(six.m_Prefix, L"01234567890");
  EXPECT_EQ(six.m_InfoText, std::wstring(50, L'I'));
  EXPECT_TRUE(six.m_FaxCapable);
  EXPECT_FALSE(six.m_Used);
}

TEST_F(LcrTest, ListsOfUnequalLengthAndRepeatedRateIds) {
  auto shortInfo = Load("shortinfo", "1|01011|A|a|0|1|1|0.01|0|0|0|i|d\n2|01012|B|b|0|1|1|0.02|0|0|0|i|d\n"
                                     "3|01014|C|c|0|1|1|0.03|0|0|0|i|d\n", "short");
  // Three rates are in the data, but this variant's second list is shorter. A rate missing from
  // one of the lists is left out of the table altogether and not entered half filled.
  EXPECT_EQ(shortInfo->GetRates().size(), 2u);
  EXPECT_EQ(shortInfo->GetRates().count(3), 0u);

  // The last record repeats the first one's id: the table keeps the later record, the prefix index
  // both prefixes.
  auto duplicate = Load("dupids", "5|01013|A|a|0|1|1|0.01|0|0|0|i|d\n9|01019|B|b|0|1|1|0.02|0|0|0|i|d\n"
                                  "77|01070|C|c|0|1|1|0.03|0|0|0|i|d\n", "dup");
  ASSERT_EQ(duplicate->GetRates().size(), 2u);
  SLcr::SRate five;
  ASSERT_FALSE(duplicate->GetRate(5, five));
  EXPECT_EQ(five.m_Prefix, L"01070");
  // No rate in the table has the prefix 01013 any more, since id 5 now carries 01070. Both must
  // still be cut off: each number is a five-character prefix followed by 5551234.
  std::wstring earlier = L"010135551234", later = L"010705551234";
  duplicate->StripProviderPrefix(earlier);
  duplicate->StripProviderPrefix(later);
  EXPECT_EQ(earlier, L"5551234");
  EXPECT_EQ(later, L"5551234");
}

TEST_F(LcrTest, RateDataTimeIsTheDataFilesAndMissingDataIsNoError) {
  auto lcr = Load("plain");
  Tools::STime time;
  EXPECT_EQ(lcr->GetRateDataTime(time), 0);
  const utimbuf stamp{1700000000, 1700000000};
  // The file is stamped between two loads, so the expected time is the one that holds at the
  // second Init.
  ASSERT_EQ(utime((folder + "trilcrll.dat").c_str(), &stamp), 0);
  lcr->Unload();
  ASSERT_EQ(lcr->Init(Tools::ToWideString(folder)), 0);
  EXPECT_EQ(lcr->GetRateDataTime(time), 0);
  EXPECT_EQ(time.GetTime(), 1700000000);

  // A null `rates` writes no data file. Load itself expects 0 from Init here, so missing data must
  // not fail the load; it leaves an empty table and no data time, while the currency is still
  // answered.
  auto without = Load("plain", nullptr, "nodata");
  EXPECT_EQ(without->GetRateDataTime(time), 1);
  EXPECT_TRUE(without->GetRates().empty());
  EXPECT_EQ(without->GetCurrency(), L"EUR");
}

TEST_F(LcrTest, UsedFlagsAreKeptAndHandedToTheLibrary) {
  // The added line makes the library answer -16 when rate 9 is changed below.
  const std::string rates = std::string(kRates) + "refuse|9|-16\n";
  auto lcr = Load("probe", rates.c_str());
  SProbe probe = Probe();
  SLcr::SRateUsage usage;
  ASSERT_EQ(lcr->GetRatesUsage(usage), 0);
  EXPECT_EQ(usage, (SLcr::SRateUsage{{5, true}, {7, false}, {9, true}, {100, true}}));

  // An id the table does not hold calls nothing.
  EXPECT_EQ(lcr->SetRateUsage(42, true), 1);
  EXPECT_EQ(probe.Calls("TRIUSLCRUseProvider"), 0);

  trace.Clear();
  EXPECT_EQ(lcr->SetRateUsage(7, true), 0);
  EXPECT_EQ(probe.Used(7), 1);
  EXPECT_TRUE(trace.Has("(    7, 1) LCR: use       01019 (Call Three) reg. req.")) << trace.Text();
  bool used = false;
  EXPECT_FALSE(lcr->GetRateUsage(7, used));
  EXPECT_TRUE(used);
  EXPECT_TRUE(lcr->GetRateUsage(42, used));

  // A refusal of the library is traced and mapped; the flag is kept.
  EXPECT_EQ(lcr->SetRateUsage(9, false), 19);
  EXPECT_TRUE(trace.Has("(9, 0) LCR: UseProvider failed, err -16")) << trace.Text();
  EXPECT_FALSE(lcr->GetRateUsage(9, used));
  EXPECT_FALSE(used);

  // The counters start again from zero, so the four calls expected below are one for each rate in
  // the table.
  probe.Reset();
  // The flags return to the library's list: 7 goes off again and 9 comes back on. The answer is 0
  // even though the data still holds the refusal for 9.
  EXPECT_EQ(lcr->SetDefaultRatesUsage(), 0);
  EXPECT_EQ(probe.Calls("TRIUSLCRUseProvider"), 4);
  // The map is emptied before each query so that an entry from an earlier one cannot pass for a
  // fresh answer.
  usage.clear();
  lcr->GetRatesUsage(usage);
  EXPECT_EQ(usage, (SLcr::SRateUsage{{5, true}, {7, false}, {9, true}, {100, true}}));
  EXPECT_EQ(probe.Used(7), 0);

  // Only the rates named in the map change; 7 and 9 keep their flags. The unknown 42 is skipped
  // and does not spoil the result, whereas SetRateUsage answers 1 for it.
  EXPECT_EQ(lcr->SetRatesUsage({{5, false}, {42, true}, {100, false}}), 0);
  usage.clear();
  lcr->GetRatesUsage(usage);
  EXPECT_EQ(usage, (SLcr::SRateUsage{{5, false}, {7, false}, {9, true}, {100, false}}));
}

TEST_F(LcrTest, UnloadFreesTheLibraryAndKeepsTheTable) {
  auto lcr = Load("probe");
  lcr->SetRateUsage(5, false);
  Probe().Reset();
  EXPECT_EQ(lcr->Unload(), 0);

  SLcr::SRate rate;
  // Once unloaded, GetRate fails for every id in the table, although GetRates still returns all
  // four entries. Code that must work without the library has to read the table directly.
  for (int32_t id : {5, 7, 9, 100}) EXPECT_TRUE(lcr->GetRate(id, rate)) << id;
  EXPECT_EQ(lcr->GetRates().size(), 4u);
  EXPECT_EQ(lcr->GetCurrency(), L"EUR");
  std::wstring number = L"0301234567", provider;
  double price = 0, charge = 0, interval = 0;
  int32_t type = 0;
  EXPECT_EQ(lcr->GetBestProvider(number, Tools::STime(), 0, 1, price, type, nullptr, provider, L"01033", false), 1);
  EXPECT_EQ(lcr->GetCallPrice(0, number, Tools::STime(), 60, charge, interval, L"01033"), 1);
  // The flag waits for the next load, whose list replaces it.
  EXPECT_EQ(lcr->SetRateUsage(5, true), 1);
  // Nothing reached the library (which the loader may keep mapped, or not).
  EXPECT_LE(Probe().Calls("TRIUSLCRSetLocation"), 0);
  EXPECT_LE(Probe().Calls("TRIUSLCRUseProvider"), 0);

  ASSERT_EQ(lcr->Init(Tools::ToWideString(folder)), 0);
  bool used = false;
  EXPECT_FALSE(lcr->GetRateUsage(5, used));
  // Rate 5 was switched off at the start of the test. It is on now because the reload took the
  // library's list, and GetRate finds it again.
  EXPECT_TRUE(used);
  EXPECT_FALSE(lcr->GetRate(5, rate));
}

}  // namespace
}  // namespace lcrtest
