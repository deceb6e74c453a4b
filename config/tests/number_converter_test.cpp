// The number converter on a demo store: loading the rules of users and trunks, converting the four
// directions, and its failures.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CacheFixture.h"
#include "config/NumberConverter.h"
#include "velklib/String.h"

namespace cachetest {
namespace {

using VkTCL::SAddressParams;
namespace Dir = VkTCL::NumConvDirections;

std::string N(const std::wstring& s) { return Tools::ToNarrowString(s); }

SAddressParams Address(const std::wstring& number, int type = VkTCL::NumberType::Unknown,
                       int plan = VkTCL::NumberingPlan::Unknown) {
  SAddressParams a(number, true);
  a.SetNumType(type);
  a.SetNumPlan(plan);
  return a;
}

class RealmProvider : public SSIPRealmProvider {
public:
  explicit RealmProvider(std::wstring realm, bool fail = false) : realm(std::move(realm)), fail(fail) {}
  std::wstring GetDefaultSIPRealm() override {
    if (fail) throw SConfigStore::CMException(L"no global configuration");
    return realm;
  }
  std::wstring realm;
  bool fail;
};

// Object addresses (16 hex digits) become "<object>".
std::string WithoutAddresses(const std::string& line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t n = 0;
    while (i + n < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + n]))) ++n;
    if (n == 16) {
      out += "<object>";
    } else {
      out.append(line, i, n == 0 ? 1 : n);
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

class NumberConverterTest : public CacheTest {
protected:
  void TearDown() override {
    SetSIPRealmProvider(nullptr);
    CacheTest::TearDown();
  }
  void Level(int level) { Tools::TraceSetModuleLevel(level, NumConvTraceModule()); }

  // The trace lines of one module's class, with the varying parts (object addresses) made fixed.
  std::string Lines(const std::string& name) {
    std::istringstream in(Trace());
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '~') {
        if (!inside) continue;
      } else {
        inside = line.find(name) != std::string::npos;
        if (!inside) continue;
      }
      out += WithoutAddresses(line) + "\n";
    }
    return out;
  }
};

// The rules of the demo's provider trunk as the converter expands them, against the golden trace.
TEST_F(NumberConverterTest, DemoTrunkRulesMatchTheGoldenTrace) {
  Start();
  SNumberConverter converter;
  Level(6);
  const int options = Tools::TraceGetOptions();
  Tools::TraceClearOptions(options);
  Tools::TraceSetOptions(Tools::TraceOptLevel | Tools::TraceOptModule);
  const int result = converter.InitNumConv(VkTCL::EntityType::Trunk, 1, false);
  Tools::TraceClearOptions(Tools::TraceOptLevel | Tools::TraceOptModule);
  Tools::TraceSetOptions(options);
  Level(2);
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(converter.IsNumConvInitialised());

  const std::string got = Lines("SNumberRepl::");
  const std::filesystem::path golden = std::filesystem::path(TARVO_TEST_SOURCE_DIR) / "number_demo_trunk.golden";
  if (std::getenv("TARVO_UPDATE_GOLDEN")) std::ofstream(golden) << got;
  std::ifstream file(golden);
  ASSERT_TRUE(file) << golden;
  const std::string want((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);
}

TEST_F(NumberConverterTest, DemoTrunkConvertsAllFourDirections) {
  Start();
  SNumberConverter converter;
  ASSERT_EQ(converter.InitNumConv(VkTCL::EntityType::Trunk, 1, false), 0);
  struct {
    int direction;
    const wchar_t* in;
    int result;
    const wchar_t* out;
  } cases[] = {
      // Inbound numbers become international, as the trunk's public numbers are stored.
      {Dir::InboundCalled, L"+4989123450202", 0, L"+4989123450202"},
      {Dir::InboundCalled, L"089123450202", 0, L"+4989123450202"},
      {Dir::InboundCalling, L"004930555", 0, L"+4930555"},
      {Dir::InboundCalled, L"sip:+4989123450202@provider.test", 0, L"+4989123450202"},
      {Dir::InboundCalled, L"sip:089123450202@192.0.2.1", 0, L"+4989123450202"},
      {Dir::InboundCalling, L"sip:0049301@provider.test", 0, L"+49301"},
      {Dir::InboundCalling, L"201", 0, L"201"},  // inbound numbers without a rule count as converted
      {Dir::OutboundCalled, L"004412345", 0, L"+4412345"},
      {Dir::OutboundCalling, L"030555", 0, L"+4930555"},
      {Dir::OutboundCalled, L"0", 2, L"0"},  // the beginning of "00" and more
      {Dir::OutboundCalled, L"201", 1, L"201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.in));
    SAddressParams out;
    EXPECT_EQ(converter.ConvNum(out, Address(c.in), c.direction, L""), c.result);
    EXPECT_EQ(N(out.GetAddress()), N(c.out));
  }
}

TEST_F(NumberConverterTest, AddressFieldsAndCodes) {
  ExecOther(
      "INSERT INTO NumberFormatReplacements (NumberFormatProfileID, Direction, Prefix, ReplacementString, Position)"
      " VALUES (1,1,'[type=unknown]7*','[type=subscriber]8*',0);");
  Start();
  SNumberConverter converter;
  ASSERT_EQ(converter.InitNumConv(VkTCL::EntityType::Client, 1, false), 0);

  // A network-specific number enters as unknown and fits; the subscriber type comes back.
  SAddressParams in = Address(L"71", VkTCL::NumberType::NetworkSpecific, VkTCL::NumberingPlan::Private);
  in.SetName(L"Alice");
  in.SetPresInd(VkTCL::PresentationInd::Restricted);
  in.SetScrInd(VkTCL::ScreeningInd::NetworkProvided);
  SAddressParams out;
  ASSERT_EQ(converter.ConvNum(out, in, Dir::OutboundCalled, L""), 0);
  EXPECT_EQ(N(out.GetAddress()), "81");
  EXPECT_EQ(N(out.GetName()), "Alice");
  EXPECT_EQ(out.GetNumType(), VkTCL::NumberType::Subscriber);
  EXPECT_EQ(out.GetNumPlan(), VkTCL::NumberingPlan::Private);
  EXPECT_EQ(out.GetPresInd(), VkTCL::PresentationInd::Restricted);
  EXPECT_EQ(out.GetScrInd(), VkTCL::ScreeningInd::NetworkProvided);
  EXPECT_TRUE(out.GetComplete());

  // A national number does not fit the unknown-type rule: out is a copy, except for the plan.
  in.SetNumType(VkTCL::NumberType::National);
  SAddressParams copy;
  copy.SetNumPlan(VkTCL::NumberingPlan::E164);
  EXPECT_EQ(converter.ConvNum(copy, in, Dir::OutboundCalled, L""), 1);
  EXPECT_EQ(N(copy.GetAddress()), "71");
  EXPECT_EQ(N(copy.GetName()), "Alice");
  EXPECT_EQ(copy.GetNumType(), VkTCL::NumberType::National);
  EXPECT_EQ(copy.GetNumPlan(), VkTCL::NumberingPlan::E164);
  EXPECT_EQ(copy.GetPresInd(), VkTCL::PresentationInd::Restricted);
  EXPECT_TRUE(copy.GetComplete());

  // In and out may be one address.
  in.SetNumType(VkTCL::NumberType::Unknown);
  EXPECT_EQ(converter.ConvNum(in, in, Dir::OutboundCalled, L""), 0);
  EXPECT_EQ(N(in.GetAddress()), "81");
}

TEST_F(NumberConverterTest, CarrierPrefixOnlyForOutboundCalledNumbers) {
  ExecOther(
      "INSERT INTO NumberFormatReplacements (NumberFormatProfileID, Direction, Prefix, ReplacementString, Position)"
      " VALUES (1,1,'0*','[cbcp]0*',0),(1,0,'5*','[cbcp]5*',0);");
  Start();
  SNumberConverter converter;
  ASSERT_EQ(converter.InitNumConv(VkTCL::EntityType::Client, 1, false), 0);
  struct {
    int direction;
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {{Dir::OutboundCalled, L"0301", L"010100301"},
               {Dir::OutboundCalling, L"0301", L"0301"},
               {Dir::InboundCalled, L"501", L"501"},
               {Dir::InboundCalling, L"501", L"501"}};
  for (const auto& c : cases) {
    SAddressParams out;
    EXPECT_EQ(converter.ConvNum(out, Address(c.in), c.direction, L"01010"), 0) << c.direction;
    EXPECT_EQ(N(out.GetAddress()), N(c.out)) << c.direction;
  }
}

TEST_F(NumberConverterTest, DirectionOutsideTheFourCopiesTheNumber) {
  Start();
  SNumberConverter converter;
  ASSERT_EQ(converter.InitNumConv(VkTCL::EntityType::Trunk, 1, false), 0);
  for (int direction : {-1, 4, 1000}) {
    SAddressParams out;
    EXPECT_EQ(converter.ConvNum(out, Address(L"004412345", VkTCL::NumberType::International), direction, L"7"), 3);
    EXPECT_EQ(N(out.GetAddress()), "004412345");
    EXPECT_EQ(out.GetNumType(), VkTCL::NumberType::International);
  }
  EXPECT_NE(Trace().find("SNumberConv::ConvNum"), std::string::npos);
  EXPECT_NE(Trace().find("(4) wrong direction"), std::string::npos) << Trace();
}

TEST_F(NumberConverterTest, AnEmptyConverterCopiesNumbers) {
  SNumberConverter converter;
  SAddressParams out;
  EXPECT_EQ(converter.ConvNum(out, Address(L"0301"), Dir::OutboundCalled, L""), 1);
  EXPECT_EQ(N(out.GetAddress()), "0301");
  EXPECT_FALSE(converter.IsNumConvInitialised());
}

TEST_F(NumberConverterTest, ServerRealmFromTheProviderOrTheStore) {
  ExecOther(
      "INSERT INTO NumberFormatReplacements (NumberFormatProfileID, Direction, Prefix, ReplacementString, Position)"
      " VALUES (1,1,'9*','sip:*@[pbxrealm]',0);");
  Start();
  struct {
    RealmProvider* provider;
    const char* out;
  } cases[] = {{nullptr, "sip:201@tarvo.local"}, {new RealmProvider(L"pbx.example.org"), "sip:201@pbx.example.org"}};
  for (const auto& c : cases) {
    SetSIPRealmProvider(c.provider);
    SNumberConverter converter;
    ASSERT_EQ(converter.InitNumConv(VkTCL::EntityType::Client, 1, false), 0);
    SAddressParams out;
    EXPECT_EQ(converter.ConvNum(out, Address(L"9201"), Dir::OutboundCalled, L""), 0);
    EXPECT_EQ(N(out.GetAddress()), c.out);
    SetSIPRealmProvider(nullptr);
    delete c.provider;
  }

  // The provider's store exception fails the initialisation.
  RealmProvider failing(L"", true);
  SetSIPRealmProvider(&failing);
  SNumberConverter converter;
  EXPECT_EQ(converter.InitNumConv(VkTCL::EntityType::Client, 1, false), 1);
  EXPECT_NE(Trace().find("() CMException: no global configuration"), std::string::npos) << Trace();
}

TEST_F(NumberConverterTest, MobileExtensionUsersTakeTheirProfile) {
  ExecOther(
      "INSERT INTO NumberFormatReplacements (NumberFormatProfileID, Direction, Prefix, ReplacementString, Position)"
      " VALUES (1,1,'9*','pbx*',0),(2,1,'9*','mem*',0);");
  Start();
  for (bool mem : {false, true}) {
    SNumberConverter converter;
    ASSERT_EQ(converter.InitNumConv(VkTCL::EntityType::Client, 2, mem), 0);
    SAddressParams out;
    converter.ConvNum(out, Address(L"9201"), Dir::OutboundCalling, L"");
    EXPECT_EQ(N(out.GetAddress()), mem ? "mem201" : "pbx201");
  }
}

TEST_F(NumberConverterTest, FailedInitialisations) {
  ExecOther("UPDATE Port SET InBoundCalledNumberConversion='Nope' WHERE PortID=1;");
  CDS::SCDSManager& m = Start();
  struct {
    const char* what;
    int type, id;
    const char* trace;
  } cases[] = {
      {"a missing profile", VkTCL::EntityType::Trunk, 1, "() number format profile 'Nope' not found"},
      {"an unknown user", VkTCL::EntityType::Client, 99, "SNumberConv::InitNumConv"},
      {"an unknown trunk", VkTCL::EntityType::Trunk, 99, "SNumberConv::InitNumConv"},
      {"no entity", VkTCL::EntityType::Unknown, 1, "SNumberConv::InitNumConv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trace.Clear();
    SNumberConverter converter;
    EXPECT_EQ(converter.InitNumConv(c.type, c.id, false), 1);
    EXPECT_FALSE(converter.IsNumConvInitialised());
    EXPECT_NE(Trace().find(c.trace), std::string::npos) << Trace();
  }
  (void)m;
}

TEST_F(NumberConverterTest, ConcurrentStoreChangesAreRetriedOnce) {
  CDS::SCDSManager& m = Start();
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    m.FreeLocationEntry(1);
    trace.Clear();
    FailNext("AddLocationByID", failures);
    SNumberConverter converter;
    EXPECT_EQ(converter.InitNumConv(VkTCL::EntityType::Trunk, 1, false), failures == 1 ? 0 : 1);
    const std::string lines = Lines("SNumberConv::");
    if (failures == 1) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
      EXPECT_NE(lines.find("SNumberConv::InitNumConv"), std::string::npos) << lines;
      EXPECT_NE(lines.find("() changed meanwhile"), std::string::npos) << lines;
    }
  }
}

}  // namespace
}  // namespace cachetest
