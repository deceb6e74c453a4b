// The least-cost-routing rates with their used flags: what the server reads, adds, rewrites and
// removes, and the change records they leave.
#include <mutex>
#include <vector>

#include "StoreFixture.h"

namespace cdstest {
namespace {

using namespace STarvoServer;

std::mutex changesMutex;
std::vector<std::wstring> changes;  // "table entry [deleted]"

void Record(const std::wstring& table, int entryId, bool deleted, CMSDateTime, int, const std::wstring&) {
  std::lock_guard<std::mutex> g(changesMutex);
  changes.push_back(table + L" " + std::to_wstring(entryId) + (deleted ? L" deleted" : L""));
}

class LcrRateTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateDemo();
    manager = Manager();
    facade = manager.GetTarvoServerFacade();
    interest.AddDBChangedMessageEvaluator(&Record);
    manager.AddInterest(interest);
    Heard();
  }
  std::vector<std::wstring> Heard() {
    manager.PollDBDataChanges();
    std::lock_guard<std::mutex> g(changesMutex);
    return std::exchange(changes, {});
  }
  // "id:flag" for every stored rate, in the order the store lists them.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    CMLcrRatePrimaryCollection rates = facade.GetLcrRates();
    for (int i = 0; i < rates.get_Count(); ++i)
      out.push_back(std::to_string(rates.get_Item(i).get_RateId()) + ":" +
                    (rates.get_Item(i).get_Enabled() ? "1" : "0"));
    return out;
  }

  CMLibManager manager;
  CMTarvoServerFacade facade;
  CMChangeInterest interest;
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
