// The least-cost-routing configuration against the real configuration store: loading, reconciling the
// stored rates with the library's, the default rate from the global configuration, committing the used
// flags, and the store's failures.
#include "CacheFixture.h"
#include "LcrFakeFolder.h"
#include "VkTCL/SettingNames.h"
#include "lcr/LcrConfig.h"
#include "velklib/String.h"

namespace lcrtest {
namespace {

using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;

// Each test drives an SLcrConfig against the store behind `cache` and the fake library in
// `folder`. A rate's flag can be read in three places: the stored row (`Stored`), the loaded
// object (`Used`) and the library itself (`SProbe`). Several tests compare them to show how far a
// flag has travelled.
class LcrConfigTest : public cachetest::CacheTest {
protected:
  void SetUp() override {
    CacheTest::SetUp();
    // The tests search the trace for exact texts, so the module is put at debug level before
    // anything is loaded.
    Tools::TraceSetModuleLevel(Tools::TraceDebug,
                               Tools::TraceRegisterModule(VkTCL::TraceTag::Lcr, VkTCL::TraceTag::DefaultLevel));
    Start();
  }
  // Names the folder after the test and the variant, such as "config.StoreFailures.plain". It also
  // keeps the narrow path in `folder`, where SProbe and the trace comparisons take it from, so a
  // second call in a test would redirect both.
  std::wstring Folder(const std::string& variant, const char* rates) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = MakeFolder(std::string("config.") + info->name() + "." + variant, variant, rates);
    return Tools::ToWideString(folder);
  }
  // "id:flag" of every stored rate, in rate-id order.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    CMLcrRatePrimaryCollection rates = cache->GetServerFacade().GetLcrRates();
    for (int i = 0; i < rates.get_Count(); ++i)
      out.push_back(std::to_string(rates.get_Item(i).get_RateId()) + ":" + (rates.get_Item(i).get_Enabled() ? "1" : "0"));
    return out;
  }
  bool Used(LCR::SLcr& lcr, int32_t rateId) {
    bool used = false;
    // GetRateUsage returns true when the table lacks the id, hence the inverted check. `used` is
    // preset, so a missing rate reads as off and also fails the test.
    EXPECT_FALSE(lcr.GetRateUsage(rateId, used)) << rateId;
    return used;
  }
  // A store call that fails once with `e`.
  template <class E>
  void FailOnce(const std::string& operation, E e) {
    // The counter is shared because the hook outlives this function. It goes down only when the
    // operation name matches, so other store calls pass untouched and the second matching call
    // succeeds. E is a template parameter so that the exception is thrown with its own type and
    // not sliced to a base class.
    auto left = std::make_shared<int>(1);
    cache->GetLibManager().SetStoreCallHook([operation, e, left](std::string_view op) {
      if (op == operation && (*left)-- > 0) throw e;
    });
  }

  std::string folder;
};

// A loaded object finds its rates; an unloaded one finds none.
void ExpectLoaded(LCR::SLcr* lcr, bool loaded) {
  LCR::SLcr::SRate rate;
  // GetRate returns true on failure. The check says something only for tables that contain rate 5.
  EXPECT_EQ(lcr->GetRate(5, rate), !loaded);
}

// 5 and 9 (which the library lists as not in use).
const char kFiveAndNine[] = "5|01013|Tele Two|a|0|1|0|0.05|30|10|0|i|d\n9|010019|Long Six|b|0|0|1|0.06|30|10|0|i|d\n";

TEST_F(LcrConfigTest, AFolderIsNeededOnceAndAReloadKeepsIt) {
  LCR::SLcrConfig config;
  // With no folder given and none remembered, Init answers 3 and makes no LCR object. The calls
  // that follow must cope with that null object.
  EXPECT_EQ(config.Init(L""), 3);
  EXPECT_EQ(config.GetLcr(), nullptr);
  EXPECT_TRUE(config.GetRates().empty());
  EXPECT_EQ(config.CommitChanges(), 1);
  Tools::STime time;
  EXPECT_EQ(config.GetRateDataTime(time), 1);

  ASSERT_EQ(config.Init(Folder("probe", kFiveAndNine)), 0);
  LCR::SLcr* lcr = config.GetLcr();
  ASSERT_NE(lcr, nullptr);
  EXPECT_EQ(config.GetRates().size(), 2u);
  EXPECT_EQ(config.GetRateDataTime(time), 0);
  // Unload releases the library but not the object, so the pointer fetched before stays good and
  // the empty folder below reloads that same object from the remembered place.
  EXPECT_EQ(config.Unload(), 0);
  ExpectLoaded(lcr, false);
  EXPECT_EQ(config.Init(L""), 0);
  EXPECT_EQ(config.GetLcr(), lcr);
  ExpectLoaded(lcr, true);
  EXPECT_TRUE(SProbe(folder).IsLoaded());
}

TEST_F(LcrConfigTest, StoredRatesAreReconciledWithTheLibrarysRates) {
  CMTarvoServerFacade facade = cache->GetServerFacade();
  // Rate 5 is stored as off while the library lists it as in use, so the result shows which side
  // wins.
  facade.AddLcrRate(5, false);
  facade.AddLcrRate(7, true);
  LCR::SLcrConfig config;
  ASSERT_EQ(config.Init(Folder("probe", kFiveAndNine)), 0);
  // 7 is gone from the library, 9 is new with the library's flag, 5 keeps the stored flag.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"5:0", "9:0"}));
  EXPECT_FALSE(Used(*config.GetLcr(), 5));
  // The stored flag must reach the library too, not just the object's table.
  EXPECT_EQ(SProbe(folder).Used(5), 0);

  // A reload takes the library's list anew and the stored flags again.
  facade.AddLcrRate(9, true);
  ASSERT_EQ(config.Init(L""), 0);
  EXPECT_FALSE(Used(*config.GetLcr(), 5));
  EXPECT_TRUE(Used(*config.GetLcr(), 9));
  EXPECT_EQ(SProbe(folder).Used(9), 1);
}

TEST_F(LcrConfigTest, DefaultRateFollowsTheOwnProviderOfTheGlobalConfiguration) {
  // Rates 30 and 31 share the prefix 0 and differ in that 30 requires registration. Own provider 0
  // is expected to give 31, although 30 comes first.
  const char rates[] = "17|01017|Seventeen|a|0|1|1|0.05|60|60|0|i|d\n"
                       "30|0|Plain Line Reg|b|1|1|1|0.05|60|60|0|i|d\n"
                       "31|0|Plain Line|c|0|1|1|0.05|60|60|0|i|d\n"
                       "100|01033|Telco One|d|0|1|1|0.09|60|60|0|i|d\n";
  LCR::SLcrConfig config;
  struct Step {
    const char* value;
    int32_t defaultRate;
    const char* warning;
  };
  // The steps build on each other because they share one configuration. NULL and the unlisted id
  // 42 cannot be set, with errors 1 and 21, and the default is then still the 31 that the second
  // step ended on.
  const Step steps[] = {
      {"17", 17, nullptr},
      {"0", 31, nullptr},
      {"NULL", 31, "() could not set default rate, err= 1"},
      {"42", 31, "() could not set default rate, err= 21"},
  };
  std::wstring where = Folder("plain", rates);
  for (const Step& s : steps) {
    ExecOther(std::string("UPDATE GlobalConfig SET LCROwnProviderRateId = ") + s.value);
    // The value was changed by SQL and not through the facade, so Start() runs again before Init
    // reads it.
    Start();
    trace.Clear();
    ASSERT_EQ(config.Init(where), 0) << s.value;
    where.clear();
    EXPECT_EQ(config.GetLcr()->GetDefaultRate(), s.defaultRate) << s.value;
    if (s.warning) {
      EXPECT_NE(Trace().find(s.warning), std::string::npos) << s.value << "\n" << Trace();
    }
  }
}

TEST_F(LcrConfigTest, CommitWritesTheFlagsOfStoredRatesTheLibraryKnows) {
  LCR::SLcrConfig config;
  ASSERT_EQ(config.Init(Folder("plain", kFiveAndNine)), 0);
  CMTarvoServerFacade facade = cache->GetServerFacade();
  // Init has stored 5:1 and 9:0. The commit may touch only ids known to both sides: 8 keeps its
  // stored 1, and 9 is not added back although its flag is changed below.
  facade.AddLcrRate(8, true);   // the library does not know it
  facade.RemoveLcrRate(9);      // the store no longer lists it
  config.GetLcr()->SetRateUsage(5, true);
  config.GetLcr()->SetRateUsage(9, true);
  EXPECT_EQ(config.CommitChanges(), 0);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"5:1", "8:1"}));
}

TEST_F(LcrConfigTest, StoreFailures) {
  LCR::SLcrConfig config;
  const std::wstring where = Folder("plain", kFiveAndNine);

  // Only the reconciliation failed: the library stays loaded.
  FailOnce("GetLcrRates", CMException(L"store is down"));
  EXPECT_EQ(config.Init(where), 0);
  EXPECT_NE(Trace().find("( " + folder + ")  CDS Exception: store is down"), std::string::npos) << Trace();
  EXPECT_EQ(config.GetRates().size(), 2u);
  EXPECT_TRUE(Stored().empty());

  // The store is still empty, so this reload has to add 5 and 9 and runs into the failure. This
  // time the concurrency exception makes Init answer 1. The empty brackets in the trace are the
  // empty folder argument.
  FailOnce("AddLcrRate", CMSDBConcurrencyException(L"changed meanwhile"));
  EXPECT_EQ(config.Init(L""), 1);
  EXPECT_NE(Trace().find("( )  CDS Exception: changed meanwhile"), std::string::npos) << Trace();

  // A complete load fills the store, which gives the commit rows to write. A failed write is then
  // only traced and the commit still answers 0, while a failure to read the stored rates makes it
  // answer 1.
  ASSERT_EQ(config.Init(L""), 0);
  FailOnce("AddLcrRate", CMException(L"disk full"));
  EXPECT_EQ(config.CommitChanges(), 0);
  EXPECT_NE(Trace().find("() could not commit new LCR config: disk full"), std::string::npos) << Trace();
  FailOnce("GetLcrRates", CMException(L"store is down"));
  EXPECT_EQ(config.CommitChanges(), 1);
  EXPECT_NE(Trace().find("() CDS Exception: store is down"), std::string::npos) << Trace();
}

TEST_F(LcrConfigTest, ALibraryThatFailsLeavesTheStoreAlone) {
  cache->GetServerFacade().AddLcrRate(7, true);
  LCR::SLcrConfig config;
  // Rate 7 is not in this library's data. Reconciling against the empty table of a failed load
  // would delete it, so the stored row must survive. The LCR object exists all the same, unlike
  // after an Init without a folder.
  EXPECT_EQ(config.Init(Folder("init7", kFiveAndNine)), 13);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"7:1"}));
  EXPECT_NE(config.GetLcr(), nullptr);
  EXPECT_TRUE(config.GetRates().empty());
}

}  // namespace
}  // namespace lcrtest
