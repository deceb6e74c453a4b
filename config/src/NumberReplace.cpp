// The rule engine of number conversion: expansion of configured rules into concrete rule sets, and the
// application of the first fitting rule to a number.
#include "config/NumberReplace.h"

#include <algorithm>
#include <cwctype>
#include <exception>
#include <ostream>
#include <unordered_map>

#include "velklib/String.h"
#include "velklib/Trace.h"

namespace {

using ::operator<<;  // wide texts into narrow trace lines

// ---- placeholders ---------------------------------------------------------------------------------

enum Tag : int {
  // The order is part of the logic. Each tag is the index of its text in kTagNames, and the type
  // and plan tags stand in the order of the NumReplType and NumReplPlan codes, because TagType and
  // TagPlan get the code by subtraction.
  TagCc, TagAc, TagSn, TagExt, TagIcp, TagLdcp, TagFplap, TagPlap, TagDplap, TagProvRealm, TagProvUserId,
  TagPbxRealm, TagPbxUserId, TagEmpty, TagTypeIntl, TagTypeNational, TagTypeSubscriber, TagTypeUnknown,
  TagTypeAny, TagPlanE164, TagPlanNationalStd, TagPlanPrivate, TagPlanUnknown, TagPlanAny, TagStar,
  TagCount
};

// The texts are compared whole and with case, brackets included. A tag added to the enum without
// its text here would leave a null pointer at the end, which TagMap would turn into a string.
const wchar_t* const kTagNames[TagCount] = {
    L"[cc]", L"[ac]", L"[sn]", L"[ext]", L"[icp]", L"[ldcp]", L"[fplap]", L"[plap]", L"[dplap]",
    L"[provrealm]", L"[provuserid]", L"[pbxrealm]", L"[pbxuserid]", L"[empty]", L"[type=international]",
    L"[type=national]", L"[type=subscriber]", L"[type=unknown]", L"[type=*]", L"[plan=E164]",
    L"[plan=nationalStd]", L"[plan=private]", L"[plan=unknown]", L"[plan=*]", L"[*]"};

// Built on first use (during an Init), read-only afterwards.
const std::unordered_map<std::wstring, int>& TagMap() {
  // The language runs the initialiser of a local static once, even when several threads arrive
  // together.
  static const std::unordered_map<std::wstring, int> map = [] {
    std::unordered_map<std::wstring, int> m;
    for (int i = 0; i < TagCount; ++i) m.emplace(kTagNames[i], i);
    return m;
  }();
  return map;
}

// The distance from the first type tag is the code: [type=subscriber] is two places after
// [type=international] and gives 2. Any other tag gives NumReplTypeNone, which tells Substitute to
// leave the type alone.
int TagType(int tag) {
  return tag >= TagTypeIntl && tag <= TagTypeAny ? tag - TagTypeIntl : NumReplTypeNone;
}

int TagPlan(int tag) {
  return tag >= TagPlanE164 && tag <= TagPlanAny ? tag - TagPlanE164 : NumReplPlanNone;
}

// The values of one expansion step.
struct Values {
  // A reference, so Values must not outlive the data. The three strings sn, ext and plap are
  // rewritten by the expansion loops between two calls of ExpandOne.
  const SNumReplData& data;
  bool localSide;  // [fplap] is empty on the local side (inbound called, outbound calling)
  std::wstring sn;
  std::wstring ext;
  std::wstring plap;

  std::wstring Of(int tag) const {
    switch (tag) {
      case TagCc: return data.countryCode;
      case TagAc: return data.areaCode;
      case TagSn: return sn;
      case TagExt: return ext;
      case TagIcp: return data.intlPrefix;
      case TagLdcp: return data.longDistPrefix;
      case TagFplap: return localSide ? std::wstring() : data.masterPublicPrefix;
      case TagPlap: return plap;
      case TagDplap: return data.defaultPublicPrefix;
      case TagProvRealm: return data.provRealm;
      case TagProvUserId: return data.provUserId;
      case TagPbxRealm: return data.pbxRealm;
      case TagPbxUserId: return data.pbxUserId;
      case TagStar: return L"*";
      // The type and plan tags and [empty] end here, so they vanish from the text. A pattern
      // "[type=national]0" becomes "0" with the national type set.
      default: return std::wstring();
    }
  }
};

// Turns the configured "*" into the wildcard and substitutes the known placeholders; a placeholder
// of a type or plan sets that code. An unterminated "[" ends the substitution of this text.
void Substitute(std::wstring& text, const Values& values, int& type, int& plan) {
  // Must run before the placeholders are replaced. A "*" in front of "]" belongs to a tag such as
  // [*] or [type=*] and is spared, and the "*" which [*] inserts later stays an ordinary
  // character. So "0*" ends in the wildcard, while "0[*]" ends in a literal star.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == L'*' && (i + 1 >= text.size() || text[i + 1] != L']')) text[i] = kNumReplWildcard;
  const auto& tags = TagMap();
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find(L'[', pos);
    if (open == std::wstring::npos) break;
    const size_t close = text.find(L']', open + 1);
    if (close == std::wstring::npos) break;
    auto it = tags.find(text.substr(open, close - open + 1));
    if (it == tags.end()) {
      // The search goes on behind the bracket that closed the unknown tag, so a known tag nested
      // in it is not replaced either: "[x[cc]" is read as one unknown tag.
      pos = close;  // unknown tags, "[cbcp]" among them, stay as they are
      continue;
    }
    const std::wstring value = values.Of(it->second);
    text.replace(open, close - open + 1, value);
    // With several type tags in one text the last one wins. The same holds for the plan.
    if (TagType(it->second) != NumReplTypeNone) type = TagType(it->second);
    if (TagPlan(it->second) != NumReplPlanNone) plan = TagPlan(it->second);
    pos = open + value.size();  // an inserted value is never scanned again
  }
}

// Splits at the first "@"; any later one stays in the host. Text without "@" is all user and gives
// an empty host.
void SplitAtAt(const std::wstring& text, std::wstring& user, std::wstring& host) {
  const size_t at = text.find(L'@');
  if (at == std::wstring::npos) {
    user = text;
    host.clear();
  } else {
    user = text.substr(0, at);
    host = text.substr(at + 1);
  }
}

bool Contains(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

// True for an empty text as well, so ExpandRule tests for that separately.
bool AllDigits(const std::wstring& text) {
  for (wchar_t c : text)
    if (c < L'0' || c > L'9') return false;
  return true;
}

// The next extension of the same length ("199" gives "200").
void Increment(std::wstring& ext) {
  // Carries from the right: "099" becomes "100". All nines wrap to zeros, "999" to "000", so the
  // caller has to stop before that step.
  for (size_t i = ext.size(); i-- > 0;) {
    if (ext[i] != L'9') {
      ++ext[i];
      return;
    }
    ext[i] = L'0';
  }
}

// ---- expansion ------------------------------------------------------------------------------------

void ExpandOne(const SNumReplRule& configured, const Values& values, SNumReplRuleSet& set) {
  SNumReplRule rule;
  rule.traceId = configured.traceId;
  // Substitute rewrites its text in place, while the configured rule is needed again for the next
  // prefix, range or extension.
  std::wstring pattern = configured.pattern;
  std::wstring replacement = configured.replacement;
  // Type and plan tags in the pattern restrict the numbers the rule accepts; those in the
  // replacement set the type and plan of the result.
  Substitute(pattern, values, rule.inType, rule.inPlan);
  Substitute(replacement, values, rule.outType, rule.outPlan);
  // Split only after the substitution, so that an "@" brought in by a value also divides user and
  // host.
  SplitAtAt(pattern, rule.pattern, rule.hostPattern);
  SplitAtAt(replacement, rule.replacement, rule.hostReplacement);
  // Read from the configured text, because Substitute has already turned "*" into the wildcard
  // character in the copy. The star inside a tag such as [type=*] counts too.
  rule.star = Contains(configured.pattern, L"*") ? 1 : 0;
  set.insert(std::move(rule));
}

// Gives one rule per public prefix when the rule mentions [plap]. With prefixes "0" and "9" the
// pattern "[plap]*" becomes "0*" and "9*". A rule without [plap] is expanded once, since further
// rounds would give identical copies, and with no prefixes configured [plap] becomes empty.
void ExpandPlap(const SNumReplRule& configured, Values& values, SNumReplRuleSet& set) {
  const SNumReplData& data = values.data;
  if (!data.publicPrefixes.empty() &&
      (Contains(configured.pattern, L"[plap]") || Contains(configured.replacement, L"[plap]"))) {
    for (const std::wstring& prefix : data.publicPrefixes) {
      values.plap = prefix;
      ExpandOne(configured, values, set);
    }
  } else {
    values.plap.clear();
    ExpandOne(configured, values, set);
  }
}

// Multiplies one configured rule over number ranges, extensions and public prefixes. A range from
// "10" to "12" gives three rules when [ext] is used, and six if [plap] with two prefixes is used
// as well.
void ExpandRule(const SNumReplRule& configured, const SNumReplData& data, bool localSide, SNumReplRuleSet& set) {
  Values values{data, localSide, {}, {}, {}};
  const std::wstring& p = configured.pattern;
  const std::wstring& r = configured.replacement;
  const bool usesExt = Contains(p, L"[ext]") || Contains(r, L"[ext]");
  // Without ranges, or without a tag that depends on them, one pass is enough. sn and ext are
  // still empty here, so [sn] and [ext] would be replaced by nothing.
  if (data.ranges.empty() || !(usesExt || Contains(p, L"[sn]") || Contains(r, L"[sn]"))) {
    ExpandPlap(configured, values, set);
    return;
  }
  for (const SNumReplRange& range : data.ranges) {
    values.sn = range.subscriberNumber;
    const std::wstring& first = range.firstExtension;
    const std::wstring& last = range.lastExtension;
    // Extensions are listed one by one only for a range in the country and area of the location
    // itself, with bounds that can be counted. Other ranges give a single pass with an empty
    // [ext]. If first is greater than last, the walk adds no rule.
    if (usesExt && !first.empty() && first.size() == last.size() && AllDigits(first) && AllDigits(last) &&
        range.areaCode == data.areaCode && range.countryCode == data.countryCode) {
      // Same length and digits only: the string order is the numeric order, so the walk ends at last.
      for (std::wstring ext = first; ext <= last; Increment(ext)) {
        values.ext = ext;
        ExpandPlap(configured, values, set);
        // Leaves before Increment runs again. With last "999" the next value would be "000", which
        // is again not above last, and the loop would never end.
        if (ext == last) break;
      }
    } else {
      // Drops the extension left over from the walk of an earlier range.
      values.ext.clear();
      ExpandPlap(configured, values, set);
    }
  }
}

// ---- matching and applying ------------------------------------------------------------------------

int MatchUser(const std::wstring& pattern, const std::wstring& text) {
  // The numbers returned by the matchers are read by auxReplace as ReplResult codes: 0 fits, 1
  // does not fit, 2 means that the text is a beginning of what the pattern wants, and 3 is a
  // malformed pattern.
  const size_t wild = pattern.find(kNumReplWildcard);
  if (wild == std::wstring::npos) {
    // For the pattern "123" the text "123" gives 0, "1234" gives 1, "12" gives 2 and "13" gives 1.
    // An empty text is a beginning of every pattern that is not empty and gives 2.
    if (text.size() >= pattern.size()) return text == pattern ? 0 : 1;
    return pattern.compare(0, text.size(), text) == 0 ? 2 : 1;
  }
  // The wildcard is accepted only as the last character of a user pattern.
  if (wild != pattern.size() - 1) return 3;
  const size_t n = wild;  // the prefix before the wildcard
  // For "12*" the text "1" is too short, while "12" already fits, because the wildcard may stand
  // for nothing.
  if (text.size() < n) return pattern.compare(0, text.size(), text) == 0 ? 2 : 1;
  return text.compare(0, n, pattern, 0, n) == 0 ? 0 : 1;
}

// Works from the other end than MatchUser: the wildcard has to be the first character and the rest
// is compared with the end of the host. "*.net" fits "a.net". A host that is too short simply does
// not fit, and an empty pattern fits only an empty host.
int MatchHost(const std::wstring& pattern, const std::wstring& host) {
  const size_t wild = pattern.find(kNumReplWildcard);
  if (wild == std::wstring::npos) return host == pattern ? 0 : 1;
  if (wild != 0) return 3;
  const size_t n = pattern.size() - 1;  // the suffix after the wildcard
  if (host.size() < n) return 1;
  return host.compare(host.size() - n, n, pattern, 1, n) == 0 ? 0 : 1;
}

// Type and plan are tested before the text, so a rule for another type cannot report a number as
// too short.
int Match(const SNumReplRule& rule, const SNumReplNumber& number) {
  if (rule.inType != NumReplTypeAny && rule.inType != number.type) return 1;
  if (rule.inPlan != NumReplPlanAny && rule.inPlan != number.plan) return 1;
  const size_t at = number.text.find(L'@');
  // A number without "@" is compared with the user part alone; a host pattern in the rule does not
  // keep it from fitting.
  if (at == std::wstring::npos) return MatchUser(rule.pattern, number.text);
  const int host = MatchHost(rule.hostPattern, number.text.substr(at + 1));
  if (host != 0) return host;
  return MatchUser(rule.pattern, number.text.substr(0, at));
}

// Ignores case, so "SIP:" counts as well. The length is tested first because the loop reads four
// characters.
bool StartsWithSip(const std::wstring& text) {
  if (text.size() < 4) return false;
  const wchar_t* sip = L"sip:";
  for (size_t i = 0; i < 4; ++i)
    if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(text[i]))) != sip[i]) return false;
  return true;
}

// Builds the new host. A replacement without wildcard is taken as it stands, one that begins with
// the wildcard keeps the front of the old host, and a wildcard in any other place makes the rule
// unusable.
bool ApplyHost(const SNumReplRule& rule, const std::wstring& host, std::wstring& result) {
  const std::wstring& repl = rule.hostReplacement;
  const size_t wild = repl.find(kNumReplWildcard);
  if (wild == std::wstring::npos) {
    result = repl;
    return true;
  }
  if (wild != 0) return false;
  // The part of the host in front of what the pattern's suffix matched.
  const long n = static_cast<long>(host.size()) - static_cast<long>(rule.hostPattern.size()) + 1;
  result.clear();
  // For host "a.b.net" and pattern "*.net" n is 7 - 5 + 1 = 3, which keeps "a.b"; the replacement
  // "*.org" then gives "a.b.org". An empty host makes n zero or negative with such a pattern,
  // hence the signed type and this test.
  if (n > 0) result = host.substr(0, static_cast<size_t>(n));
  result += repl.substr(1);
  return true;
}

// Expects a rule that Match has accepted for the same number. The output is written at the very
// end, so after false it is unchanged.
bool Apply(const SNumReplRule& rule, const SNumReplNumber& in, SNumReplNumber& out) {
  const std::wstring& text = in.text;
  const size_t at = text.find(L'@');
  // A number that ends in "@" has no host to convert and is refused.
  if (at != std::wstring::npos && at + 1 == text.size()) return false;
  const std::wstring user = at == std::wstring::npos ? text : text.substr(0, at);

  std::wstring userResult;
  const size_t wild = rule.replacement.find(kNumReplWildcard);
  if (wild == std::wstring::npos) {
    userResult = rule.replacement;
  } else if (wild + 1 == rule.replacement.size()) {
    // The rest of the number: what follows the part the pattern fixed.
    const size_t from = rule.pattern.empty() ? 0 : rule.pattern.size() - 1;
    // With pattern "0*" the fixed part is one character long, so from is 1 and the user "0123"
    // leaves "123"; the replacement "9*" then gives "9123". When the user is just "0" nothing is
    // left and the result is "9".
    userResult = rule.replacement.substr(0, wild) + (from < user.size() ? user.substr(from) : std::wstring());
  } else {
    return false;
  }

  std::wstring hostResult;
  // A host is produced when the number had one, or when the replacement turns a plain number into
  // a SIP address. "5551" with the replacement "sip:*@pbx" becomes "sip:5551@pbx". In other cases
  // the host part of the replacement is not used.
  if (at != std::wstring::npos) {
    if (!ApplyHost(rule, text.substr(at + 1), hostResult)) return false;
  } else if (StartsWithSip(userResult)) {
    if (!ApplyHost(rule, std::wstring(), hostResult)) return false;
  }

  // The "@" goes away together with an empty host, so a rule can turn an address back into a plain
  // number.
  out.text = hostResult.empty() ? userResult : userResult + L"@" + hostResult;
  // "Any" on the output side means that the type or plan of the input is kept.
  out.type = rule.outType == NumReplTypeAny ? in.type : rule.outType;
  out.plan = rule.outPlan == NumReplPlanAny ? in.plan : rule.outPlan;
  return true;
}

// ---- traces ---------------------------------------------------------------------------------------

std::wstring PatternText(const SNumReplRule& rule) {
  return rule.hostPattern.empty() ? rule.pattern : rule.pattern + L"@" + rule.hostPattern;
}

std::wstring ReplacementText(const SNumReplRule& rule) {
  return rule.hostReplacement.empty() ? rule.replacement : rule.replacement + L"@" + rule.hostReplacement;
}

struct Input {
  const SNumReplNumber& number;
};
std::ostream& operator<<(std::ostream& out, const Input& in) {
  return out << in.number.text << ',' << NumReplTypeName(in.number.type) << ',' << NumReplPlanName(in.number.plan);
}

// Indexed like the four lists and sets in auxInitQuadruple, so the order must stay the same there
// and here.
const char* const kPartNames[4] = {"inbound called", "inbound calling", "outbound called", "outbound calling"};

// One trace line: the title, then one continuation line per rule, the patterns padded alike.
template <class Rules>
void TraceRules(unsigned module, const void* object, unsigned long id, const char* title, int part,
                const std::wstring& name, const Rules& rules) {
  // Tested first so that the rules are not walked twice for nothing when this level is off.
  if (!Tools::TraceTest(6, module)) return;
  // From here to TraceEndLine the trace line is open. An early return in between would leave it
  // so.
  std::ostream* out = Tools::TraceBeginLine(6, module, __FILE__, __LINE__);
  if (!out) return;
  Tools::TraceFuncHeader(*out, object, id, "SNumberRepl::auxInitQuadruple")
      << title << kPartNames[part] << " (" << name << ")";
  // Measured with the same text builders that PrintNumReplRule uses; otherwise the columns would
  // not line up.
  size_t patternWidth = 0, replacementWidth = 0;
  for (const SNumReplRule& rule : rules) {
    patternWidth = std::max(patternWidth, PatternText(rule).size());
    replacementWidth = std::max(replacementWidth, ReplacementText(rule).size());
  }
  for (const SNumReplRule& rule : rules) {
    Tools::TraceContinueLine(*out, object);
    PrintNumReplRule(*out, rule, patternWidth, replacementWidth);
  }
  *out << '\n';
  out->flush();
  Tools::TraceEndLine();
}

}  // namespace

// ---- names and printers ---------------------------------------------------------------------------

const char* NumReplTypeName(int type) {
  // The names are padded to one width for the columns of the rule traces. Codes outside 0 to 3
  // print as "(all)".
  static const char* const names[] = {"International", "National     ", "Subscriber   ", "UnknownType  "};
  return type >= 0 && type <= 3 ? names[type] : "(all)        ";
}

const char* NumReplPlanName(int plan) {
  static const char* const names[] = {"E164            ", "NationalStandard", "Private         ",
                                      "UnknownPlan     ", "(all)           "};
  return plan >= 0 && plan <= 4 ? names[plan] : "(none)          ";
}

std::ostream& operator<<(std::ostream& out, const SNumReplNumber& number) { return out << Input{number}; }

std::ostream& PrintNumReplRule(std::ostream& out, const SNumReplRule& rule, size_t patternWidth,
                               size_t replacementWidth) {
  const std::wstring pattern = PatternText(rule);
  const std::wstring replacement = ReplacementText(rule);
  out << pattern;
  for (size_t n = pattern.size(); n < patternWidth; ++n) out << ' ';
  out << " -> " << replacement;
  for (size_t n = replacement.size(); n < replacementWidth; ++n) out << ' ';
  out << "  in=(" << NumReplTypeName(rule.inType) << ',' << NumReplPlanName(rule.inPlan) << ") out=("
      << NumReplTypeName(rule.outType) << ',' << NumReplPlanName(rule.outPlan) << ')';
  if (rule.star) out << " star";
  return out;
}

std::ostream& operator<<(std::ostream& out, const SNumReplRule& rule) { return PrintNumReplRule(out, rule, 0, 0); }

// Puts the more specific rule first, because auxReplace stops at the first one that reacts. After
// type and plan, rules without a star come before those with one, then longer hosts and longer
// patterns go first, so "123*" is tried before "1*". Only lengths are compared: "12*" and "13*"
// count as equal, and the container has to accept such equals.
bool SNumReplRuleOrder::operator()(const SNumReplRule& a, const SNumReplRule& b) const {
  if (a.inType != b.inType) return a.inType < b.inType;
  if (a.inPlan != b.inPlan) return a.inPlan < b.inPlan;
  if (a.star != b.star) return a.star < b.star;
  if (a.hostPattern.size() != b.hostPattern.size()) return a.hostPattern.size() > b.hostPattern.size();
  return a.pattern.size() > b.pattern.size();
}

// ---- SNumberRepl ----------------------------------------------------------------------------------

#define NUMREPL_TRACE(level, id, name, message) \
  VK_TRACE((level), traceModule, this, (id), "SNumberRepl::" name, message)

SNumberRepl::SNumberRepl(unsigned traceModule, unsigned long traceId) : traceModule(traceModule), traceId(traceId) {}

const char* SNumberRepl::ResultName(int result) {
  switch (result) {
    case Success: return "Success";
    case FailedNoMatch: return "FailedNoMatch";
    case FailedNumberTooShort: return "FailedNumberTooShort";
    case FailedInternalError: return "FailedInternalError";
    default: return "UnknownReplResult";
  }
}

// Lets lookups run before Init, or after an Init that gave no rules: they see empty sets and end
// in FailedNoMatch.
const SNumberRepl::RuleSets& SNumberRepl::Sets() const {
  static const RuleSets none;
  return sets ? *sets : none;
}

// Never rejects a code, unlike replace: anything other than the general set, outbound or calling
// falls to device, inbound or called. The reference is good only until the next Init, which clears
// or frees the sets.
const SNumReplRuleSet& SNumberRepl::GetRuleSet(int which, int direction, int party) const {
  const Quadruple& q = which == WhichGeneral ? Sets().general : Sets().device;
  const Half& h = direction == DirOutbound ? q.outbound : q.inbound;
  return party == PartyCalling ? h.calling : h.called;
}

// Replaces the rule sets. replace works with references into them, so callers have to keep the two
// from running at the same time.
bool SNumberRepl::Init(const SNumReplData& data) {
  if (!sets) sets = std::make_unique<RuleSets>();
  NUMREPL_TRACE(6, traceId, "Init", "() ===== initilize general replacement =====================================");
  bool ok = auxInitQuadruple(data, data.generalRules, sets->general);
  NUMREPL_TRACE(6, traceId, "Init", "() ===== initialize device specific replacement=============================");
  if (ok) ok = auxInitQuadruple(data, data.deviceRules, sets->device);
  NUMREPL_TRACE(6, traceId, "Init", "() ===== initilization done ================================================");
  bool any = false;
  for (const Quadruple* q : {&sets->general, &sets->device})
    for (const Half* h : {&q->outbound, &q->inbound}) any = any || !h->called.empty() || !h->calling.empty();
  // With no rule in any of the eight sets the memory is given back, and Sets() supplies the shared
  // empty ones.
  if (!any) sets.reset();
  return ok;
}

bool SNumberRepl::auxInitQuadruple(const SNumReplData& data, const SNumReplRuleLists& lists, Quadruple& quadruple) {
  // Sets, localSide, kPartNames and the configured lists all use the same index: inbound called,
  // inbound calling, outbound called, outbound calling.
  SNumReplRuleSet* const sets[4] = {&quadruple.inbound.called, &quadruple.inbound.calling,
                                    &quadruple.outbound.called, &quadruple.outbound.calling};
  const bool localSide[4] = {true, false, false, true};
  // A repeated Init must not mix old rules with new ones.
  for (SNumReplRuleSet* set : sets) set->clear();

  bool ok = true;
  // An exception such as lack of memory ends the expansion and makes Init fail instead of reaching
  // the caller.
  try {
    for (int i = 0; i < 4; ++i)
      for (const SNumReplRule& rule : lists.lists[i]) ExpandRule(rule, data, localSide[i], *sets[i]);
  } catch (const std::exception& e) {
    NUMREPL_TRACE(2, traceId, "auxInitQuadruple", "() rule expansion failed: " << e.what());
    ok = false;
  }

  // Runs after a failed expansion too, so the trace shows how far it came.
  for (int i = 0; i < 4; ++i) {
    if (!lists.lists[i].empty())
      TraceRules(traceModule, this, traceId, "---rule list for ", i, lists.names[i], lists.lists[i]);
    if (!sets[i]->empty())
      TraceRules(traceModule, this, traceId, "---expanded rule set for ", i, lists.names[i], *sets[i]);
  }
  return ok;
}

// Selects the general set, the device set or both in turn. An id of 0 stands for the trace id
// given at construction.
SNumberRepl::ReplResult SNumberRepl::replace(const SNumReplNumber& in, SNumReplNumber& out, int which, int direction,
                                             int party, const std::wstring& cbcp, unsigned long id) {
  if (id == 0) id = traceId;
  const Quadruple& general = Sets().general;
  const Quadruple& device = Sets().device;
  if (which == WhichGeneral) return auxReplaceDirection(general, in, out, direction, party, cbcp, id);
  if (which == WhichDevice) return auxReplaceDirection(device, in, out, direction, party, cbcp, id);
  if (which == WhichBoth && direction == DirOutbound) {
    // Holds the result of the general rules, which come first for outbound numbers; the device
    // rules then work on it and not on the original input.
    SNumReplNumber between;
    ReplResult r = auxReplaceDirection(general, in, between, direction, party, cbcp, id);
    // No fitting general rule is not an error here: the input goes on unchanged. Too short or an
    // internal error ends the conversion.
    if (r == FailedNoMatch)
      between = in;
    else if (r != Success)
      return r;
    return auxReplaceDirection(device, between, out, direction, party, cbcp, id);
  }
  // Inbound numbers take the opposite way, first the device rules and then the general ones.
  if (which == WhichBoth && direction == DirInbound) {
    SNumReplNumber between;
    ReplResult r = auxReplaceDirection(device, in, between, direction, party, cbcp, id);
    if (r != Success && r != FailedNoMatch) return r;
    if (r == FailedNoMatch) between = in;
    r = auxReplaceDirection(general, between, out, direction, party, cbcp, id);
    // The result of the device step stands, or the input itself if that step found nothing either.
    // An inbound conversion over both sets therefore never returns FailedNoMatch.
    if (r == FailedNoMatch) {
      out = between;
      return Success;
    }
    return r;
  }
  NUMREPL_TRACE(2, id, "replace", "() wrong address type: neither called nor calling party");
  return FailedInternalError;
}

SNumberRepl::ReplResult SNumberRepl::auxReplaceDirection(const Quadruple& quadruple, const SNumReplNumber& in,
                                                         SNumReplNumber& out, int direction, int party,
                                                         const std::wstring& cbcp, unsigned long id) {
  // An unknown direction gives FailedInternalError and leaves the output untouched; auxReplaceType
  // treats an unknown party the same way.
  if (direction == DirInbound) return auxReplaceType(quadruple.inbound, in, out, party, cbcp, id);
  if (direction == DirOutbound) return auxReplaceType(quadruple.outbound, in, out, party, cbcp, id);
  NUMREPL_TRACE(2, id, "auxReplaceDirection", "() wrong direction: neither inbound nor outbound");
  return FailedInternalError;
}

SNumberRepl::ReplResult SNumberRepl::auxReplaceType(const Half& half, const SNumReplNumber& in, SNumReplNumber& out,
                                                    int party, const std::wstring& cbcp, unsigned long id) {
  if (party == PartyCalled) return auxReplace(half.called, in, out, cbcp, id);
  if (party == PartyCalling) return auxReplace(half.calling, in, out, cbcp, id);
  NUMREPL_TRACE(2, id, "auxReplaceType", "() wrong address type: neither called nor calling party");
  return FailedInternalError;
}

// Walks the set in its order and applies the first rule that reacts. The output is not touched on
// the ways that fail before Apply has succeeded.
SNumberRepl::ReplResult SNumberRepl::auxReplace(const SNumReplRuleSet& set, const SNumReplNumber& in,
                                                SNumReplNumber& out, const std::wstring& cbcp, unsigned long id) {
  int result = FailedNoMatch;
  const SNumReplRule* used = nullptr;
  for (const SNumReplRule& rule : set) {
    const int r = Match(rule, in);
    NUMREPL_TRACE(6, id, "auxReplace", "() attempted rule=" << rule << " result=" << ResultName(r));
    // "Too short" and a malformed pattern end the search just as a fit does. With the rules "123"
    // and "1*" of the same type and plan, the number "12" gives FailedNumberTooShort, because the
    // rule without a star is tried first.
    if (r != FailedNoMatch) {
      result = r;
      used = &rule;
      break;
    }
  }
  if (!used) NUMREPL_TRACE(6, id, "auxReplace", "() no rule found for input=(" << Input{in} << ")");
  if (result != Success) {
    NUMREPL_TRACE(5, id, "auxReplace",
                  "() Transformation failed. input=(" << Input{in} << ")  return value=" << ResultName(result));
    return static_cast<ReplResult>(result);
  }
  // Apply refuses a wildcard in a place it cannot handle, and also a number that ends in "@".
  if (!Apply(*used, in, out)) {
    NUMREPL_TRACE(2, id, "auxReplace", "() wrong rule, initialization must have failed");
    return FailedInternalError;
  }
  // [cbcp] has a value per call, so it cannot be filled in at Init like the others; Substitute
  // leaves it in place as an unknown tag. The 6 is its length with brackets, and only the first
  // one is replaced.
  const size_t cbcpAt = out.text.find(L"[cbcp]");
  if (cbcpAt != std::wstring::npos) out.text.replace(cbcpAt, 6, cbcp);
  NUMREPL_TRACE(5, id, "auxReplace",
                "() Transformed input=(" << Input{in} << ") output=(" << Input{out} << ") using rule=" << *used);
  return Success;
}
