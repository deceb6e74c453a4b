// The number-replacement engine: placeholder expansion, rule order, matching and rewriting, and the
// combination of general and device rules.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/NumberReplace.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace {

using Rules = std::vector<std::pair<std::wstring, std::wstring>>;

SNumReplData Data() {
  SNumReplData d;
  d.countryCode = L"49";
  d.areaCode = L"89";
  d.longDistPrefix = L"0";
  d.intlPrefix = L"00";
  d.masterPublicPrefix = L"9";
  d.provRealm = L"sip.example.net";
  d.provUserId = L"tarvo-trunk";
  d.pbxRealm = L"tarvo.local";
  d.pbxUserId = L"alice";
  d.defaultPublicPrefix = L"0";
  d.publicPrefixes = {L"0"};
  return d;
}

void Put(SNumReplRuleLists& lists, int list, const Rules& rules) {
  for (const auto& [pattern, replacement] : rules) {
    SNumReplRule r;
    r.pattern = pattern;
    r.replacement = replacement;
    lists.lists[list].push_back(r);
  }
}

std::string N(const std::wstring& s) { return Tools::ToNarrowString(s); }

std::vector<std::wstring> Patterns(const SNumReplRuleSet& set) {
  std::vector<std::wstring> out;
  for (const SNumReplRule& r : set) out.push_back(r.hostPattern.empty() ? r.pattern : r.pattern + L"@" + r.hostPattern);
  return out;
}

// One configured rule list on the device's outbound called set, a number through it.
struct Case {
  const char* what;
  Rules rules;
  std::wstring in;
  int inType, inPlan;
  int result;
  std::wstring out;
  int outType, outPlan;
  std::wstring cbcp = L"";
};

TEST(NumberReplace, ConfiguredRulesConvertNumbers) {
  const Case cases[] = {
      {"national 0 gets country and area code", {{L"[type=national]0*", L"[cc][ac]*"}}, L"0301234", 1, 0, 0,
       L"4989301234", 1, 0},
      {"the rule's input type must fit", {{L"[type=national]0*", L"[cc][ac]*"}}, L"0301234", 2, 0, 1, L"", 3, 3},
      {"type and plan placeholders set the output codes", {{L"0*", L"[type=international][plan=E164][cc]*"}},
       L"0301", 3, 3, 0, L"49301", 0, 0},
      {"[*] is a literal star", {{L"[*]31", L"#31"}}, L"*31", 3, 3, 0, L"#31", 3, 3},
      {"[*] does not match a digit", {{L"[*]31", L"#31"}}, L"931", 3, 3, 1, L"", 3, 3},
      {"a bare star is the wildcard", {{L"9*", L"*"}}, L"9123", 3, 3, 0, L"123", 3, 3},
      {"an exact pattern with a wildcard replacement keeps its last digit", {{L"123", L"9*"}}, L"123", 3, 3, 0,
       L"93", 3, 3},
      {"the values of the data",
       {{L"X", L"[ldcp]|[icp]|[dplap]|[provrealm]|[provuserid]|[pbxuserid]|[empty]|[sn]|[ext]|[plap]"}}, L"X", 3, 3, 0,
       L"0|00|0|sip.example.net|tarvo-trunk|alice||||0", 3, 3},
      {"[fplap] on the remote side", {{L"[fplap]*", L"*"}}, L"9555", 3, 3, 0, L"555", 3, 3},
      {"a number with a host needs a host pattern", {{L"*", L"x*"}}, L"bob@example.com", 3, 3, 1, L"", 3, 3},
      {"host wildcards keep the front of the host", {{L"*@*.example.com", L"*@*.other.net"}},
       L"bob@pbx.example.com", 3, 3, 0, L"bob@pbx.other.net", 3, 3},
      {"a host shorter than the pattern's suffix", {{L"*@*.example.com", L"*"}}, L"bob@example.com", 3, 3, 1, L"",
       3, 3},
      {"a sip: replacement gets the rule's host", {{L"2*", L"SIP:2*@[pbxrealm]"}}, L"201", 3, 3, 0,
       L"SIP:201@tarvo.local", 3, 3},
      {"no host without sip:", {{L"2*", L"2*@[pbxrealm]"}}, L"201", 3, 3, 0, L"201", 3, 3},
      {"an unknown tag stays", {{L"5*", L"[foo]5*"}}, L"523", 3, 3, 0, L"[foo]523", 3, 3},
      {"[cbcp] takes the carrier prefix", {{L"0*", L"[cbcp]0*"}}, L"0123", 3, 3, 0, L"010100123", 3, 3, L"01010"},
      {"[cbcp] without a carrier prefix", {{L"0*", L"[cbcp]0*"}}, L"0123", 3, 3, 0, L"0123", 3, 3},
      {"an unterminated [ ends the substitution", {{L"7*", L"[cc]-[ac*"}}, L"789", 3, 3, 0, L"49-[ac89", 3, 3},
      {"a misplaced wildcard in a pattern ends the search", {{L"1*", L"y"}, {L"1*2", L"x"}}, L"152", 3, 3, 3, L"",
       3, 3},
      {"a misplaced wildcard in a replacement", {{L"7*", L"*9"}}, L"789", 3, 3, 3, L"", 3, 3},
      {"a number ending in @ cannot be rewritten", {{L"*@", L"x"}}, L"bob@", 3, 3, 3, L"", 3, 3},
      {"the first fitting rule", {{L"12*", L"a"}, {L"1*", L"b"}}, L"1999", 3, 3, 0, L"b", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SNumReplData data = Data();
    Put(data.deviceRules, SNumReplRuleLists::OutboundCalled, c.rules);
    SNumberRepl engine(0, 0);
    ASSERT_TRUE(engine.Init(data));
    SNumReplNumber out;
    EXPECT_EQ(engine.replace({c.in, c.inType, c.inPlan}, out, SNumberRepl::WhichDevice, SNumberRepl::DirOutbound,
                             SNumberRepl::PartyCalled, c.cbcp, 0),
              c.result);
    EXPECT_EQ(N(out.text), N(c.out));
    EXPECT_EQ(out.type, c.outType);
    EXPECT_EQ(out.plan, c.outPlan);
  }
}

TEST(NumberReplace, RuleOrder) {
  SNumReplData data = Data();
  // Configured in this order; the set tries exact before starred, specific types before any, and
  // keeps the configured order among equals.
  Put(data.deviceRules, SNumReplRuleLists::InboundCalled,
      {{L"1*", L"star"}, {L"1234", L"exact"}, {L"5*", L"first"}, {L"5*", L"second"},
       {L"[type=national]5*", L"national"}});
  SNumberRepl engine(0, 0);
  ASSERT_TRUE(engine.Init(data));
  struct {
    const wchar_t* in;
    int type;
    int result;
    const wchar_t* out;
  } cases[] = {
      {L"12", 3, 2, L""},  // the beginning of "1234" although "1*" would fit
      {L"1299", 3, 0, L"star"},
      {L"1234", 3, 0, L"exact"},
      {L"55", 3, 0, L"first"},
      {L"55", 1, 0, L"national"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.in));
    SNumReplNumber out;
    EXPECT_EQ(engine.replace({c.in, c.type, 3}, out, SNumberRepl::WhichDevice, SNumberRepl::DirInbound,
                             SNumberRepl::PartyCalled, L"", 0),
              c.result);
    EXPECT_EQ(N(out.text), N(c.out));
  }
}

TEST(NumberReplace, RangesAndPublicPrefixesExpandIntoRules) {
  struct {
    const char* what;
    std::vector<SNumReplRange> ranges;
    std::vector<std::wstring> prefixes;
    Rules rules;
    std::vector<std::wstring> patterns;  // of the expanded set, in its order
  } cases[] = {
      {"one rule per extension", {{L"49", L"89", L"12345", L"0100", L"0103"}}, {}, {{L"[sn][ext]", L"[ext]"}},
       {L"123450100", L"123450101", L"123450102", L"123450103"}},
      {"extensions count on with carry", {{L"49", L"89", L"7", L"0199", L"0201"}}, {}, {{L"[sn][ext]", L"[ext]"}},
       {L"70199", L"70200", L"70201"}},
      {"extensions of different length", {{L"49", L"89", L"12345", L"100", L"0103"}}, {}, {{L"[sn][ext]", L"[ext]"}},
       {L"12345"}},
      {"extensions that are no digits", {{L"49", L"89", L"12345", L"01a0", L"01a3"}}, {}, {{L"[sn][ext]", L"[ext]"}},
       {L"12345"}},
      {"a range of another area code", {{L"49", L"30", L"12345", L"0100", L"0103"}}, {}, {{L"[sn][ext]", L"[ext]"}},
       {L"12345"}},
      {"[sn] alone: once per range",
       {{L"49", L"89", L"111", L"0", L"9"}, {L"49", L"89", L"22", L"0", L"9"}}, {}, {{L"[sn]*", L"*"}},
       {L"111\u00B0", L"22\u00B0"}},
      {"a rule without range tags: once", {{L"49", L"89", L"111", L"0", L"9"}}, {}, {{L"0*", L"*"}}, {L"0\u00B0"}},
      {"extensions times public access prefixes", {{L"49", L"89", L"5", L"1", L"2"}}, {L"0", L"9"},
       {{L"[plap][sn][ext]", L"[ext]"}}, {L"051", L"951", L"052", L"952"}},
      {"public access prefixes only where used", {}, {L"0", L"9"}, {{L"[plap]*", L"*"}, {L"1", L"2"}},
       {L"1", L"0\u00B0", L"9\u00B0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SNumReplData data = Data();
    data.ranges = c.ranges;
    data.publicPrefixes = c.prefixes;
    Put(data.deviceRules, SNumReplRuleLists::InboundCalled, c.rules);
    SNumberRepl engine(0, 0);
    ASSERT_TRUE(engine.Init(data));
    std::vector<std::string> got, want;
    for (const auto& p : Patterns(engine.GetRuleSet(SNumberRepl::WhichDevice, SNumberRepl::DirInbound,
                                                    SNumberRepl::PartyCalled)))
      got.push_back(N(p));
    for (const auto& p : c.patterns) want.push_back(N(p));
    EXPECT_EQ(got, want);
  }
}

TEST(NumberReplace, ExpandedRuleCarriesStarFlagCodesAndHost) {
  SNumReplData data = Data();
  Put(data.deviceRules, SNumReplRuleLists::OutboundCalling,
      {{L"[type=subscriber][plan=private]2*@*.example.com", L"[type=national]sip:*@[provrealm]"}});
  SNumberRepl engine(0, 0);
  ASSERT_TRUE(engine.Init(data));
  const SNumReplRuleSet& set =
      engine.GetRuleSet(SNumberRepl::WhichDevice, SNumberRepl::DirOutbound, SNumberRepl::PartyCalling);
  ASSERT_EQ(set.size(), 1u);
  const SNumReplRule& r = *set.begin();
  EXPECT_EQ(N(r.pattern), N(L"2\u00B0"));
  EXPECT_EQ(N(r.hostPattern), N(L"\u00B0.example.com"));
  EXPECT_EQ(N(r.replacement), N(L"sip:\u00B0"));
  EXPECT_EQ(N(r.hostReplacement), "sip.example.net");
  EXPECT_EQ(r.inType, NumReplTypeSubscriber);
  EXPECT_EQ(r.inPlan, NumReplPlanPrivate);
  EXPECT_EQ(r.outType, NumReplTypeNational);
  EXPECT_EQ(r.outPlan, NumReplPlanAny);
  EXPECT_EQ(r.star, 1);
}

TEST(NumberReplace, MasterPublicPrefixOnlyOnTheRemoteSide) {
  SNumReplData data = Data();
  for (int list = 0; list < 4; ++list) Put(data.deviceRules, list, {{L"[fplap]1", L"x"}});
  SNumberRepl engine(0, 0);
  ASSERT_TRUE(engine.Init(data));
  struct {
    int direction, party;
    const char* pattern;
  } cases[] = {{SNumberRepl::DirInbound, SNumberRepl::PartyCalled, "1"},
               {SNumberRepl::DirInbound, SNumberRepl::PartyCalling, "91"},
               {SNumberRepl::DirOutbound, SNumberRepl::PartyCalled, "91"},
               {SNumberRepl::DirOutbound, SNumberRepl::PartyCalling, "1"}};
  for (const auto& c : cases) {
    const SNumReplRuleSet& set = engine.GetRuleSet(SNumberRepl::WhichDevice, c.direction, c.party);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(N(set.begin()->pattern), c.pattern) << c.direction << "/" << c.party;
  }
}

// The sets read empty, and a number finds no rule, before any rules were expanded and after an
// expansion of none replaced them.
TEST(NumberReplace, RuleSetsReadEmptyBeforeTheFirstRulesAndAfterTheyAreGone) {
  SNumReplData withRules = Data();
  Put(withRules.generalRules, SNumReplRuleLists::OutboundCalled, {{L"5*", L"6*"}});
  Put(withRules.deviceRules, SNumReplRuleLists::InboundCalling, {{L"7*", L"8*"}});
  const SNumReplData without = Data();
  SNumberRepl engine(0, 0);
  struct {
    const char* what;
    const SNumReplData* init;
    size_t rules;
  } const steps[] = {{"before any", nullptr, 0}, {"with rules", &withRules, 2}, {"none again", &without, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.init) {
      ASSERT_TRUE(engine.Init(*step.init));
    }
    size_t rules = 0;
    for (int which : {SNumberRepl::WhichGeneral, SNumberRepl::WhichDevice})
      for (int direction : {SNumberRepl::DirInbound, SNumberRepl::DirOutbound})
        for (int party : {SNumberRepl::PartyCalled, SNumberRepl::PartyCalling})
          rules += engine.GetRuleSet(which, direction, party).size();
    EXPECT_EQ(rules, step.rules);
    SNumReplNumber out;
    EXPECT_EQ(engine.replace({L"51", 3, 3}, out, SNumberRepl::WhichGeneral, SNumberRepl::DirOutbound,
                             SNumberRepl::PartyCalled, L"", 0),
              step.rules ? SNumberRepl::Success : SNumberRepl::FailedNoMatch);
  }
}

// General rules (line-out replacements) and device rules (profiles) together.
TEST(NumberReplace, GeneralAndDeviceRulesCombineByDirection) {
  struct {
    const char* what;
    Rules general, device;
    int direction;
    int result;
    const wchar_t* out;
  } cases[] = {
      {"outbound: only a general rule fits", {{L"5*", L"6*"}}, {{L"7*", L"8*"}}, SNumberRepl::DirOutbound, 1, L""},
      {"outbound: only a device rule fits", {{L"7*", L"8*"}}, {{L"5*", L"6*"}}, SNumberRepl::DirOutbound, 0, L"61"},
      {"outbound: general, then device", {{L"5*", L"6*"}}, {{L"6*", L"7*"}}, SNumberRepl::DirOutbound, 0, L"71"},
      {"outbound: a general result 2 ends it", {{L"5123", L"6"}}, {{L"5*", L"7*"}}, SNumberRepl::DirOutbound, 2, L""},
      {"inbound: only a general rule fits", {{L"5*", L"6*"}}, {{L"7*", L"8*"}}, SNumberRepl::DirInbound, 0, L"61"},
      {"inbound: only a device rule fits", {{L"7*", L"8*"}}, {{L"5*", L"6*"}}, SNumberRepl::DirInbound, 0, L"61"},
      {"inbound: device, then general", {{L"6*", L"7*"}}, {{L"5*", L"6*"}}, SNumberRepl::DirInbound, 0, L"71"},
      {"inbound: no rule at all", {}, {}, SNumberRepl::DirInbound, 0, L"51"},
      {"inbound: a device result 2 ends it", {{L"5*", L"6*"}}, {{L"5123", L"6"}}, SNumberRepl::DirInbound, 2, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SNumReplData data = Data();
    const int list = c.direction == SNumberRepl::DirOutbound ? SNumReplRuleLists::OutboundCalling
                                                             : SNumReplRuleLists::InboundCalling;
    Put(data.generalRules, list, c.general);
    Put(data.deviceRules, list, c.device);
    SNumberRepl engine(0, 0);
    ASSERT_TRUE(engine.Init(data));
    SNumReplNumber out;
    EXPECT_EQ(engine.replace({L"51", 3, 3}, out, SNumberRepl::WhichBoth, c.direction, SNumberRepl::PartyCalling,
                             L"", 0),
              c.result);
    EXPECT_EQ(N(out.text), N(c.out));
  }
}

TEST(NumberReplace, BadSelectorsGiveInternalError) {
  SNumReplData data = Data();
  for (int list = 0; list < 4; ++list) Put(data.deviceRules, list, {{L"*", L"x"}});
  SNumberRepl engine(0, 0);
  ASSERT_TRUE(engine.Init(data));
  struct {
    int which, direction, party;
  } cases[] = {{3, 0, 0}, {-1, 1, 0}, {2, 2, 0}, {1, 2, 0}, {1, -1, 1}, {1, 0, 2}, {2, 1, -1}};
  for (const auto& c : cases) {
    SNumReplNumber out;
    EXPECT_EQ(engine.replace({L"1", 3, 3}, out, c.which, c.direction, c.party, L"", 0),
              SNumberRepl::FailedInternalError)
        << c.which << "/" << c.direction << "/" << c.party;
    EXPECT_TRUE(out.text.empty());
  }
}

TEST(NumberReplace, InitRebuildsTheRuleSets) {
  SNumberRepl engine(0, 0);
  SNumReplData first = Data();
  Put(first.deviceRules, SNumReplRuleLists::InboundCalled, {{L"1*", L"a*"}, {L"2*", L"b*"}});
  Put(first.generalRules, SNumReplRuleLists::OutboundCalled, {{L"3*", L"c*"}});
  ASSERT_TRUE(engine.Init(first));
  SNumReplData second = Data();
  Put(second.deviceRules, SNumReplRuleLists::InboundCalled, {{L"2*", L"z*"}});
  ASSERT_TRUE(engine.Init(second));
  EXPECT_EQ(engine.GetRuleSet(SNumberRepl::WhichDevice, SNumberRepl::DirInbound, SNumberRepl::PartyCalled).size(), 1u);
  EXPECT_TRUE(engine.GetRuleSet(SNumberRepl::WhichGeneral, SNumberRepl::DirOutbound, SNumberRepl::PartyCalled).empty());
  SNumReplNumber out;
  EXPECT_EQ(engine.replace({L"25", 3, 3}, out, SNumberRepl::WhichDevice, 0, 0, L"", 0), SNumberRepl::Success);
  EXPECT_EQ(N(out.text), "z5");
}

TEST(NumberReplace, NamesOfCodesAndResults) {
  EXPECT_STREQ(NumReplTypeName(0), "International");
  EXPECT_STREQ(NumReplTypeName(3), "UnknownType  ");
  EXPECT_STREQ(NumReplTypeName(4), "(all)        ");
  EXPECT_STREQ(NumReplTypeName(9), "(all)        ");
  EXPECT_STREQ(NumReplPlanName(1), "NationalStandard");
  EXPECT_STREQ(NumReplPlanName(4), "(all)           ");
  EXPECT_STREQ(NumReplPlanName(5), "(none)          ");
  EXPECT_STREQ(NumReplPlanName(9), "(none)          ");
  EXPECT_STREQ(SNumberRepl::ResultName(2), "FailedNumberTooShort");
  EXPECT_STREQ(SNumberRepl::ResultName(3), "FailedInternalError");
  EXPECT_STREQ(SNumberRepl::ResultName(4), "UnknownReplResult");
}

TEST(NumberReplace, ReplacementTraces) {
  Tools::TraceInit();
  std::stringstream trace;
  Tools::TraceSetStream(&trace);
  const unsigned module = Tools::TraceRegisterModule("NumReplTst", 6);
  ASSERT_NE(module, 0u);
  Tools::TraceSetModuleLevel(6, module);

  SNumReplData data = Data();
  Put(data.deviceRules, SNumReplRuleLists::InboundCalled, {{L"1234", L"x"}, {L"7*", L"8*"}});
  SNumberRepl engine(module, 0x42);
  ASSERT_TRUE(engine.Init(data));
  SNumReplNumber out;
  engine.replace({L"71", 1, 0}, out, 1, 0, 0, L"", 0);
  engine.replace({L"12", 3, 3}, out, 1, 0, 0, L"", 0);
  engine.replace({L"55", 3, 3}, out, 1, 0, 0, L"", 0);
  engine.replace({L"55", 3, 3}, out, 1, 5, 0, L"", 0);
  Tools::TraceSetStream(nullptr);

  const std::string t = trace.str();
  for (const char* text : {
           "() ===== initilize general replacement =====",
           "() ===== initialize device specific replacement=====",
           "() ===== initilization done =====",
           "---rule list for inbound called ()",
           "---expanded rule set for inbound called ()",
           "() Transformed input=(71,National     ,E164            ) "
           "output=(81,National     ,E164            ) using rule=",
           "() Transformation failed. input=(12,UnknownType  ,UnknownPlan     )  return value=FailedNumberTooShort",
           "() no rule found for input=(55,UnknownType  ,UnknownPlan     )",
           "return value=FailedNoMatch",
           "() wrong direction: neither inbound nor outbound",
       })
    EXPECT_NE(t.find(text), std::string::npos) << text << "\n" << t;
  EXPECT_NE(t.find(" 00000042 SNumberRepl::auxReplace"), std::string::npos) << "the engine's own trace id";
}

}  // namespace
