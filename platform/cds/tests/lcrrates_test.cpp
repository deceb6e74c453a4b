// The least-cost-routing rates with their used flags: what the server reads, adds, rewrites and
// removes, and the change records they leave.
#include <vector>

#include "StoreFixture.h"

namespace cdstest {
namespace {

using namespace STarvoServer;

class LcrRateTest : public ListeningStoreTest {
protected:
  // "id:flag" for every stored rate, in the order the store lists them.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    CMLcrRatePrimaryCollection rates = facade.GetLcrRates();
    for (int i = 0; i < rates.get_Count(); ++i)
      out.push_back(std::to_string(rates.get_Item(i).get_RateId()) + ":" +
                    (rates.get_Item(i).get_Enabled() ? "1" : "0"));
    return out;
  }
};

TEST_F(LcrRateTest, AddWritesTheFlagOfAStoredRateAndRemoveForgetsIt) {
  EXPECT_TRUE(Stored().empty()) << "the demo store knows no rates";
  facade.AddLcrRate(9, true);
  facade.AddLcrRate(5, false);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"5:0", "9:1"}));
  EXPECT_EQ(Heard(), (std::vector<std::wstring>{L"LcrRates 9", L"LcrRates 5"}));

  facade.AddLcrRate(5, true);
  facade.AddLcrRate(9, true);  // unchanged: nothing is written
  EXPECT_EQ(Stored(), (std::vector<std::string>{"5:1", "9:1"}));
  EXPECT_EQ(Heard(), (std::vector<std::wstring>{L"LcrRates 5"}));

  facade.RemoveLcrRate(9);
  facade.RemoveLcrRate(42);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"5:1"}));
  EXPECT_EQ(Heard(), (std::vector<std::wstring>{L"LcrRates 9 deleted"}));
}

}  // namespace
}  // namespace cdstest
