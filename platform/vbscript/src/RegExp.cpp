// Regular expressions with the script language's semantics on Boost.Regex: `^`/`$` at the ends of
// the text unless Multiline, `.` never matching a line break, `\uXXXX` escapes, `$1`.. `$&` in
// Replace, errors 5017..5021 when the pattern is used.
#include "RegExp.h"

#include <boost/regex.hpp>
#include <locale>
#include <stdexcept>

#include "vbscript/Conversions.h"

namespace Vbs {

namespace {

enum ERegExpMember : DispId {
  kPattern = 1,
  kIgnoreCase,
  kGlobal,
  kMultiline,
  kTest,
  kReplace,
  kExecute,
};

constexpr SMemberName kRegExpMembers[] = {
    {L"Pattern", kPattern}, {L"IgnoreCase", kIgnoreCase}, {L"Global", kGlobal},   {L"Multiline", kMultiline},
    {L"Test", kTest},       {L"Replace", kReplace},       {L"Execute", kExecute},
};

enum EMatchMember : DispId { kValue = DispIdValue, kFirstIndex = 1, kLength, kSubMatches };

constexpr SMemberName kMatchMembers[] = {
    {L"Value", kValue}, {L"FirstIndex", kFirstIndex}, {L"Length", kLength}, {L"SubMatches", kSubMatches}};

enum EListMember : DispId { kItem = DispIdValue, kCount = 1 };

constexpr SMemberName kListMembers[] = {{L"Item", kItem}, {L"Count", kCount}};

// The pattern in Boost's dialect: anchors pinned to the text's ends when not multiline, \uXXXX.
std::wstring Translate(const std::wstring& pattern, bool multiline) {
  std::wstring out;
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    wchar_t c = pattern[i];
    if (c == L'\\' && i + 1 < pattern.size()) {
      wchar_t n = pattern[i + 1];
      if (n == L'u' && i + 5 < pattern.size()) {
        bool hex = true;
        for (size_t k = i + 2; k < i + 6; ++k)
          if (!std::iswxdigit(static_cast<wint_t>(pattern[k]))) hex = false;
        if (hex) {
          out += L"\\x{" + pattern.substr(i + 2, 4) + L"}";
          i += 5;
          continue;
        }
      }
      out += c;
      out += n;
      ++i;
      continue;
    }
    if (inClass) {
      if (c == L']') inClass = false;
      out += c;
      continue;
    }
    if (c == L'[') {
      inClass = true;
      out += c;
      // a leading ']' or '^]' is part of the class
      if (i + 1 < pattern.size() && pattern[i + 1] == L'^') out += pattern[++i];
      continue;
    }
    if (!multiline && c == L'^') out += L"\\A";
    else if (!multiline && c == L'$') out += L"\\z";
    else if (multiline && c == L'$') out += L"(?=[\\n\\r\\x{2028}\\x{2029}]|\\z)";
    else if (multiline && c == L'^') out += L"(?:\\A|(?<=[\\n\\r\\x{2028}\\x{2029}]))";
    else out += c;
  }
  return out.empty() ? std::wstring(L"(?:)") : out;
}

int32_t ErrorNumber(const boost::regex_error& e) {
  switch (e.code()) {
    case boost::regex_constants::error_brack: return 5019;
    case boost::regex_constants::error_paren: return 5020;
    case boost::regex_constants::error_range:
    case boost::regex_constants::error_ctype:
      return 5021;
    case boost::regex_constants::error_badrepeat: return 5018;
    default: return kErrRegExpSyntax;
  }
}

const boost::match_flag_type kMatchFlags = boost::match_default | boost::match_not_dot_newline;

// Case folding for IgnoreCase beyond ASCII (Ä and ä): the C.UTF-8 locale carries the Unicode
// tables; without it the classic locale folds ASCII only.
const std::locale& CaseLocale() {
  static const std::locale locale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  return locale;
}

// The replacement for one match: $& the match, $` the text before it, $' the text after it, $$ a
// dollar sign, $n and $nn a group of the pattern. A reference to a group the pattern does not have
// stays as written.
void AppendReplacement(std::wstring& out, const std::wstring& with, const boost::wsmatch& m) {
  const size_t groups = m.size() - 1;
  for (size_t i = 0; i < with.size(); ++i) {
    wchar_t c = with[i];
    if (c != L'$' || i + 1 >= with.size()) {
      out += c;
      continue;
    }
    wchar_t n = with[i + 1];
    if (n == L'$') {
      out += L'$';
      ++i;
    } else if (n == L'&') {
      out += m.str(0);
      ++i;
    } else if (n == L'`') {
      out += m.prefix().str();
      ++i;
    } else if (n == L'\'') {
      out += m.suffix().str();
      ++i;
    } else if (n >= L'0' && n <= L'9') {
      size_t group = static_cast<size_t>(n - L'0');
      size_t used = 1;
      if (i + 2 < with.size() && with[i + 2] >= L'0' && with[i + 2] <= L'9') {
        size_t two = group * 10 + static_cast<size_t>(with[i + 2] - L'0');
        if (two >= 1 && two <= groups) group = two, used = 2;
      }
      if (group >= 1 && group <= groups) {
        if (m[static_cast<int>(group)].matched) out += m.str(static_cast<int>(group));
        i += used;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
}


}  // namespace

struct SRegExp::SCompiled {
  std::wstring pattern;
  bool ignoreCase;
  bool multiline;
  boost::wregex re;
};

SRegExp::SRegExp(const SRuntimeContext& ctx) : SLibraryObject(ctx, kRegExpMembers) {}
SRegExp::~SRegExp() = default;

const SRegExp::SCompiled& SRegExp::Compiled() {
  if (compiled && compiled->pattern == pattern && compiled->ignoreCase == ignoreCase &&
      compiled->multiline == multiline)
    return *compiled;
  compiled.reset();
  boost::regex_constants::syntax_option_type flags = boost::regex::ECMAScript;
  if (ignoreCase) flags |= boost::regex::icase;
  try {
    auto made = std::make_unique<SCompiled>();
    made->pattern = pattern;
    made->ignoreCase = ignoreCase;
    made->multiline = multiline;
    made->re.imbue(CaseLocale());
    made->re.assign(Translate(pattern, multiline), flags);
    compiled = std::move(made);
  } catch (const boost::regex_error& e) {
    Raise(ErrorNumber(e));
  }
  return *compiled;
}

SVariant SRegExp::Execute(const std::wstring& text) {
  const boost::wregex& re = Compiled().re;
  std::vector<SVariant> matches;
  try {
    boost::wsregex_iterator it(text.begin(), text.end(), re, kMatchFlags), end;
    for (; it != end; ++it) {
      const boost::wsmatch& m = *it;
      SMatchData data;
      data.firstIndex = static_cast<int32_t>(m.position(static_cast<boost::wsmatch::size_type>(0)));
      data.value = m.str(0);
      for (size_t g = 1; g < m.size(); ++g)
        data.subMatches.push_back(m[g].matched ? SVariant(m.str(g)) : SVariant());
      matches.push_back(SVariant::Object(MakeObject<SMatch>(ctx, std::move(data))));
      if (!global) break;
    }
  } catch (const std::runtime_error&) {
    // the matcher gave up on a pattern too costly for this text
    Raise(kErrRegExpSyntax);
  }
  return SVariant::Object(MakeObject<SMatchList>(ctx, std::move(matches), L"IMatchCollection2"));
}

SVariant SRegExp::Replace(const std::wstring& text, const std::wstring& with) {
  const boost::wregex& re = Compiled().re;
  std::wstring out;
  try {
    auto last = text.begin();
    boost::wsregex_iterator it(text.begin(), text.end(), re, kMatchFlags), end;
    for (; it != end; ++it) {
      const boost::wsmatch& m = *it;
      out.append(last, m[0].first);
      AppendReplacement(out, with, m);
      if (out.size() > kMaxStringLength) Raise(kErrOutOfStringSpace);
      last = m[0].second;
      if (!global) break;
    }
    out.append(last, text.end());
  } catch (const std::runtime_error&) {
    Raise(kErrRegExpSyntax);
  }
  return SVariant(std::move(out));
}

SVariant SRegExp::Call(DispId id, unsigned kind, std::span<SVariant* const> args) {
  const bool put = kind & (InvokePut | InvokePutRef);
  auto flag = [&](bool& field) {
    if (!put) {
      CheckCount(args, 0, 0);
      return SVariant::Boolean(field);
    }
    CheckCount(args, 1, 1);
    field = ToBoolean(Value(args, 0), ctx);
    return SVariant();
  };
  // Text arguments are converted as a component's string parameters are: a Boolean is its number
  // ("-1", "0"), not a word; Null is empty.
  auto text = [&](size_t index) {
    SVariant v = Value(args, index);
    if (v.Type() == EVarType::Boolean) return std::wstring(v.BoolValue() ? L"-1" : L"0");
    return v.IsNull() ? std::wstring() : ToString(v, ctx);
  };
  switch (id) {
    case kPattern:
      if (!put) {
        CheckCount(args, 0, 0);
        return SVariant(pattern);
      }
      CheckCount(args, 1, 1);
      pattern = text(0);
      return SVariant();
    case kIgnoreCase: return flag(ignoreCase);
    case kGlobal: return flag(global);
    case kMultiline: return flag(multiline);
    case kTest: {
      CheckCount(args, 1, 1);
      std::wstring subject = text(0);
      const boost::wregex& re = Compiled().re;
      try {
        return SVariant::Boolean(boost::regex_search(subject, re, kMatchFlags));
      } catch (const std::runtime_error&) {
        Raise(kErrRegExpSyntax);
      }
    }
    case kReplace:
      CheckCount(args, 2, 2);
      return Replace(text(0), text(1));
    case kExecute:
      CheckCount(args, 1, 1);
      return Execute(text(0));
    default:
      Raise(kErrNoSuchMember);
  }
}

SMatch::SMatch(const SRuntimeContext& ctx, SMatchData data) : SLibraryObject(ctx, kMatchMembers), data(std::move(data)) {}

bool SMatch::GetDefaultValue(SVariant& out, SRuntimeContext&) {
  out = SVariant(data.value);
  return true;
}

SVariant SMatch::Call(DispId id, unsigned kind, std::span<SVariant* const> args) {
  if (kind & (InvokePut | InvokePutRef)) Raise(kErrNoSuchMember);
  if (id == kSubMatches) {
    auto list = MakeObject<SMatchList>(ctx, data.subMatches, L"ISubMatches");
    if (args.empty()) return SVariant::Object(list);
    // `m.SubMatches(i)`: the arguments go to the list's default member, as automation objects do
    // for a property without parameters.
    SVariant item;
    SHostError error;
    if (!list.As<SMatchList>()->Invoke(DispIdValue, InvokeGet, args, &item, error))
      throw SRuntimeError(ErrorNumberOf(error.scode), error.description);
    return item;
  }
  CheckCount(args, 0, 0);
  switch (id) {
    case kValue: return SVariant(data.value);
    case kFirstIndex: return SVariant::Long(data.firstIndex);
    case kLength: return SVariant::Long(static_cast<int32_t>(data.value.size()));
    default: Raise(kErrNoSuchMember);
  }
}

SMatchList::SMatchList(const SRuntimeContext& ctx, std::vector<SVariant> items, const wchar_t* typeName)
    : SLibraryObject(ctx, kListMembers), items(std::move(items)), typeName(typeName) {}

SVariant SMatchList::Call(DispId id, unsigned kind, std::span<SVariant* const> args) {
  if (kind & (InvokePut | InvokePutRef)) Raise(kErrNoSuchMember);
  switch (id) {
    case kCount:
      CheckCount(args, 0, 0);
      return SVariant::Long(static_cast<int32_t>(items.size()));
    case kItem: {
      CheckCount(args, 1, 1);
      int32_t i = ToLong(Value(args, 0), ctx);
      if (i < 0 || static_cast<size_t>(i) >= items.size()) Raise(kErrInvalidCall);
      return items[static_cast<size_t>(i)];
    }
    default: Raise(kErrNoSuchMember);
  }
}

std::unique_ptr<SHostEnumerator> SMatchList::Enumerate(SHostError&) { return std::make_unique<SValueEnumerator>(items); }

}  // namespace Vbs
