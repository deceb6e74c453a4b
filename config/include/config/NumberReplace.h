// Number-replacement rules: the data a user's or trunk's rules refer to, the configured rules, and the
// engine that expands them into concrete rules and applies the first one that fits a number.
#pragma once

#include <array>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The wildcard of patterns and replacements (degree sign). Configured texts write it as "*".
constexpr wchar_t kNumReplWildcard = L'\u00B0';

// Number type codes and numbering plan codes of the engine. 4 in a rule's input field means any, in
// its output field keep; 5 exists only in the placeholder table (no change).
enum : int {
  NumReplTypeInternational = 0, NumReplTypeNational = 1, NumReplTypeSubscriber = 2, NumReplTypeUnknown = 3,
  NumReplTypeAny = 4, NumReplTypeNone = 5
};
enum : int {
  NumReplPlanE164 = 0, NumReplPlanNationalStd = 1, NumReplPlanPrivate = 2, NumReplPlanUnknown = 3,
  NumReplPlanAny = 4, NumReplPlanNone = 5
};

// Printed names, padded to a fixed width so that traces line up.
const char* NumReplTypeName(int type);
const char* NumReplPlanName(int plan);

// The number being converted: digits, or a user part and a host part joined by "@".
struct SNumReplNumber {
  SNumReplNumber() = default;
  SNumReplNumber(const std::wstring& text, int type, int plan) : text(text), type(type), plan(plan) {}

  std::wstring text;
  int type = NumReplTypeUnknown;
  int plan = NumReplPlanUnknown;
};
std::ostream& operator<<(std::ostream& out, const SNumReplNumber& number);  // "text,type,plan"

// One rule. As configured, pattern and replacement hold the whole texts and the host fields are
// empty; once expanded they hold the parts before the first "@" and the host fields the parts after.
struct SNumReplRule {
  std::wstring pattern;
  std::wstring hostPattern;
  std::wstring replacement;
  std::wstring hostReplacement;
  int inType = NumReplTypeAny;
  int outType = NumReplTypeAny;
  int inPlan = NumReplPlanAny;
  int outPlan = NumReplPlanAny;
  unsigned char star = 0;  // the configured pattern contained a "*"
  unsigned long traceId = 0;
};
std::ostream& operator<<(std::ostream& out, const SNumReplRule& rule);
// The rule with its pattern and its replacement padded to the given numbers of characters.
std::ostream& PrintNumReplRule(std::ostream& out, const SNumReplRule& rule, size_t patternWidth,
                               size_t replacementWidth);

// One of a trunk's own number ranges.
struct SNumReplRange {
  std::wstring countryCode;
  std::wstring areaCode;
  std::wstring subscriberNumber;  // the range's head number
  std::wstring firstExtension;
  std::wstring lastExtension;
};

// Four rule lists with their names (names label the traces).
struct SNumReplRuleLists {
  enum : int { InboundCalled = 0, InboundCalling = 1, OutboundCalled = 2, OutboundCalling = 3 };
  std::array<std::vector<SNumReplRule>, 4> lists;
  std::array<std::wstring, 4> names;
};

// Everything the rules of one user or trunk may refer to.
struct SNumReplData {
  std::vector<SNumReplRange> ranges;
  std::wstring countryCode;             // [cc]
  std::wstring areaCode;                // [ac]
  std::wstring longDistPrefix;          // [ldcp]
  std::wstring intlPrefix;              // [icp]
  std::wstring masterPublicPrefix;      // [fplap]
  std::wstring provRealm;               // [provrealm]
  std::wstring provUserId;              // [provuserid]
  std::wstring pbxRealm;                // [pbxrealm]
  std::wstring pbxUserId;               // [pbxuserid]
  std::wstring defaultPublicPrefix;     // [dplap]
  std::vector<std::wstring> publicPrefixes;  // [plap]
  SNumReplRuleLists deviceRules;        // from number-format profiles
  SNumReplRuleLists generalRules;       // from a trunk's line-out replacements
};

// Order of a rule set: specific input types and plans before "any", rules without star before those
// with it, longer host and then longer user patterns first; equal rules keep their insertion order.
struct SNumReplRuleOrder {
  bool operator()(const SNumReplRule& a, const SNumReplRule& b) const;
};
using SNumReplRuleSet = std::multiset<SNumReplRule, SNumReplRuleOrder>;

class SNumberRepl {
public:
  enum ReplResult : int { Success = 0, FailedNoMatch = 1, FailedNumberTooShort = 2, FailedInternalError = 3 };
  enum : int { WhichGeneral = 0, WhichDevice = 1, WhichBoth = 2 };
  enum : int { DirInbound = 0, DirOutbound = 1 };
  enum : int { PartyCalled = 0, PartyCalling = 1 };

  // A half holds the called set, then the calling set; a quadruple the outbound half, then the inbound.
  struct Half {
    SNumReplRuleSet called;
    SNumReplRuleSet calling;
  };
  struct Quadruple {
    Half outbound;
    Half inbound;
  };

  SNumberRepl(unsigned traceModule, unsigned long traceId);

  // Expands the data's general and device rule lists into the rule sets.
  bool Init(const SNumReplData& data);
  ReplResult replace(const SNumReplNumber& in, SNumReplNumber& out, int which, int direction, int party,
                     const std::wstring& cbcp, unsigned long traceId);

  // The expanded rules (which: 0 general, 1 device), for diagnostics.
  const SNumReplRuleSet& GetRuleSet(int which, int direction, int party) const;

  static const char* ResultName(int result);

protected:
  bool auxInitQuadruple(const SNumReplData& data, const SNumReplRuleLists& lists, Quadruple& quadruple);
  ReplResult auxReplaceDirection(const Quadruple& quadruple, const SNumReplNumber& in, SNumReplNumber& out,
                                 int direction, int party, const std::wstring& cbcp, unsigned long traceId);
  ReplResult auxReplaceType(const Half& half, const SNumReplNumber& in, SNumReplNumber& out, int party,
                            const std::wstring& cbcp, unsigned long traceId);
  ReplResult auxReplace(const SNumReplRuleSet& set, const SNumReplNumber& in, SNumReplNumber& out,
                        const std::wstring& cbcp, unsigned long traceId);

private:
  struct RuleSets {
    Quadruple general;
    Quadruple device;
  };
  // The expanded sets, or empty ones while there are none.
  const RuleSets& Sets() const;

  // Made by the first Init that expands a rule, let go by one that expands none: most users and
  // trunks have no rules, and every registered device holds an engine.
  std::unique_ptr<RuleSets> sets;
  unsigned traceModule;
  unsigned long traceId;
};
