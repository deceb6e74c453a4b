// The start-up group "Lcr" as the server runs it: the configuration loaded from the program's folder,
// the event for a library that cannot be used, routing switched by "LCREnabled", and the engine the
// gatekeeper's address resolution asks.
#include "CacheFixture.h"
#include "LcrFakeFolder.h"
#include "VkTCL/LcrEngine.h"
#include "VkTCL/SettingNames.h"
#include "lcr/LcrConfig.h"
#include "seam/StartupSeam.h"
#include "velklib/EventLog.h"
#include "velklib/String.h"

namespace lcrtest {
namespace {

class LcrSeamTest : public cachetest::CacheTest {
protected:
  void SetUp() override {
    CacheTest::SetUp();
    Tools::TraceSetModuleLevel(Tools::TraceInfo,
                               Tools::TraceRegisterModule(VkTCL::TraceTag::Lcr, VkTCL::TraceTag::DefaultLevel));
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& r) {
      std::lock_guard<std::mutex> g(eventMutex);
      events.push_back(r);
    });
    hooks = Srv::GetComponentHooks(Srv::SComponentGroup::Lcr);
    ASSERT_TRUE(hooks.create && hooks.release);
  }
  void TearDown() override {
    hooks.release();
    Tools::SetEventLogSink(nullptr);
    CacheTest::TearDown();
  }
  // Runs the group's create with the program in a folder holding the variant ("" for no library).
  HRESULT Create(const std::string& variant) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string folder = MakeFolder(std::string("seam.") + info->name() + "." + variant, "plain",
                                    "5|01013|Tele Two|a|0|1|0|0.05|30|10|0|i|d\n"
                                    "100|01033|Telco One|b|0|1|1|0.09|60|60|0|i|d\n");
    std::filesystem::remove(folder + "trilcrll.so");
    if (!variant.empty()) std::filesystem::copy_file(FakeLibrary(variant), folder + "trilcrll.so");
    folder.pop_back();  // the start-up knows the folder without its separator
    Srv::SStartupContext context;
    context.programFolder = Tools::ToWideString(folder);
    return hooks.create(context);
  }
  std::vector<Tools::SEventLogRecord> Events() {
    std::lock_guard<std::mutex> g(eventMutex);
    return std::exchange(events, {});
  }
  // The gatekeeper's question for a trunk in Berlin with the own provider's rate.
  int AskAsGatekeeper(std::wstring& carrier, int ownRate = 100) {
    VkTCL::SLcrEngine* engine = VkTCL::GetLcrEngine();
    if (!engine) return -1;
    int out1 = -1, out2 = -1, out3 = -1;
    return engine->GetBestProvider(L"0301234567", Tools::STime(), 0, 1, out1, out2, out3, carrier, L"030", L"49", L"00",
                                   ownRate, 0);
  }

  Srv::SComponentHooks hooks;
  std::mutex eventMutex;
  std::vector<Tools::SEventLogRecord> events;
};

TEST_F(LcrSeamTest, ALibraryThatCannotBeUsedIsReportedAndTheServerGoesOn) {
  Start();
  struct Case {
    const char* variant;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"", L"is not in "},
      {"init7", L"could not be initialised"},
      {"noprice", L"lacks functions it must have (damaged or another version)"},
  };
  for (const Case& c : cases) {
    trace.Clear();
    EXPECT_EQ(Create(c.variant), S_OK) << c.variant;
    std::vector<Tools::SEventLogRecord> reported = Events();
    ASSERT_EQ(reported.size(), 1u) << c.variant;
    EXPECT_EQ(reported[0].eventId, 0x81021004u);
    EXPECT_EQ(reported[0].type, Tools::EventLogInformationType);
    EXPECT_EQ(reported[0].category, 1);
    ASSERT_EQ(reported[0].strings.size(), 1u) << c.variant;
    // What is missing and that it does not stop the server.
    EXPECT_NE(reported[0].strings[0].find(c.text), std::wstring::npos) << c.variant;
    EXPECT_NE(reported[0].strings[0].find(L"the server runs on without least-cost routing"), std::wstring::npos);
    // The gatekeeper still finds an engine; it chooses nothing.
    std::wstring carrier;
    EXPECT_EQ(AskAsGatekeeper(carrier), 1) << c.variant;
    EXPECT_EQ(carrier, L"");
    hooks.release();
    EXPECT_EQ(VkTCL::GetLcrEngine(), nullptr);
    EXPECT_EQ(LCR::GetLcrConfig(), nullptr);
  }
  Create("");
  EXPECT_NE(Trace().find("() could not load trilcrll.dll"), std::string::npos) << Trace();
}

TEST_F(LcrSeamTest, GlobalSwitchDecidesWhetherTheGatekeeperGetsAProvider) {
  ExecOther("UPDATE GlobalConfig SET LCREnabled = 1, LCROwnProviderRateId = 100");
  Start();
  ASSERT_EQ(Create("plain"), S_OK);
  EXPECT_TRUE(Events().empty());
  ASSERT_NE(LCR::GetLcrConfig(), nullptr);
  EXPECT_EQ(LCR::GetLcrConfig()->GetLcr()->GetDefaultRate(), 100);
  std::wstring carrier;
  EXPECT_EQ(AskAsGatekeeper(carrier), 0);
  EXPECT_EQ(carrier, L"01013");
  hooks.release();

  ExecOther("UPDATE GlobalConfig SET LCREnabled = 0");
  Start();
  ASSERT_EQ(Create("plain"), S_OK);
  carrier.clear();
  EXPECT_EQ(AskAsGatekeeper(carrier), 0);
  EXPECT_EQ(carrier, L"") << "routing off chooses no provider";
}

}  // namespace
}  // namespace lcrtest
