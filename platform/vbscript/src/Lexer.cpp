#include "Lexer.h"

#include <cmath>
#include <cwctype>
#include <optional>

#include "vbscript/Conversions.h"

namespace Vbs {

namespace {

constexpr size_t kMaxIdentifier = 255;

bool IsIdentStart(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c > 127 && std::iswalpha(static_cast<wint_t>(c))); }
bool IsIdentChar(wchar_t c) { return IsIdentStart(c) || (c >= L'0' && c <= L'9') || c == L'_'; }
bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\f' || c == L'\v' || c == 0xA0 || c == 0xFEFF; }

class SLexer {
public:
  SLexer(std::wstring_view text, std::vector<std::wstring>* lines) : s(text), lines(lines) {}

  std::vector<SToken> Run() {
    if (lines) SplitLines();
    out.reserve(s.size() / 6 + 16);  // about one token in six characters: no regrowth of a large list
    bool space = false;
    while (i < s.size()) {
      wchar_t c = s[i];
      if (IsSpace(c)) {
        ++i;
        space = true;
        continue;
      }
      if (c == L'\r' || c == L'\n') {
        Push(ETok::Newline, space);
        NewLine();
        space = false;
        continue;
      }
      if (c == L'\'') {
        SkipComment();
        continue;
      }
      // "_" cannot begin a name, so one followed by blanks and a line end continues the statement,
      // with or without a blank before it (`x =_`).
      if (c == L'_' && ContinuationFollows()) continue;
      Lex(space);
      space = false;
    }
    Push(ETok::End, false);
    return std::move(out);
  }

private:
  Ast::SPos Pos() const { return {line, static_cast<uint32_t>(i - lineStart)}; }

  [[noreturn]] void Fail(int number, Ast::SPos pos) { throw SCompileError{number, pos}; }

  void SplitLines() {
    size_t start = 0;
    for (size_t k = 0; k <= s.size(); ++k) {
      if (k == s.size() || s[k] == L'\r' || s[k] == L'\n') {
        lines->emplace_back(s.substr(start, k - start));
        if (k < s.size() && s[k] == L'\r' && k + 1 < s.size() && s[k + 1] == L'\n') ++k;
        start = k + 1;
      }
    }
  }

  void NewLine() {
    if (s[i] == L'\r' && i + 1 < s.size() && s[i + 1] == L'\n') ++i;
    ++i;
    ++line;
    lineStart = i;
  }

  void SkipComment() {
    while (i < s.size() && s[i] != L'\r' && s[i] != L'\n') ++i;
  }

  // "_" then blanks then a line end: the statement goes on on the next line.
  bool ContinuationFollows() {
    size_t k = i + 1;
    while (k < s.size() && IsSpace(s[k])) ++k;
    if (k < s.size() && s[k] != L'\r' && s[k] != L'\n') return false;
    i = k;
    if (i < s.size()) NewLine();
    return true;
  }

  SToken& Push(ETok kind, bool space) {
    SToken& t = out.emplace_back();
    t.kind = kind;
    t.spaceBefore = space;
    t.pos = Pos();
    return t;
  }

  bool AtStatementStart() const {
    return out.empty() || out.back().kind == ETok::Newline || out.back().kind == ETok::Colon;
  }

  void Lex(bool space) {
    wchar_t c = s[i];
    Ast::SPos pos = Pos();
    if (IsIdentStart(c)) {
      size_t start = i;
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      if (i - start > kMaxIdentifier) Fail(1030, pos);
      std::wstring text(s.substr(start, i - start));
      std::wstring key = LowerName(text);
      if (key == L"rem" && AtStatementStart()) {
        SkipComment();
        return;
      }
      SToken& t = out.emplace_back();
      t.kind = ETok::Ident;
      t.spaceBefore = space;
      t.pos = pos;
      t.text = std::move(text);
      t.key = std::move(key);
      return;
    }
    if (c == L'[') {
      size_t start = ++i;
      while (i < s.size() && s[i] != L']' && s[i] != L'\r' && s[i] != L'\n') ++i;
      if (i >= s.size() || s[i] != L']') Fail(1007, Pos());
      if (i - start > kMaxIdentifier) Fail(1030, pos);
      SToken& t = out.emplace_back();
      t.kind = ETok::Ident;
      t.bracketed = true;
      t.spaceBefore = space;
      t.pos = pos;
      t.text = std::wstring(s.substr(start, i - start));
      t.key = LowerName(t.text);
      ++i;
      return;
    }
    if ((c >= L'0' && c <= L'9') || (c == L'.' && i + 1 < s.size() && s[i + 1] >= L'0' && s[i + 1] <= L'9' &&
                                      !AfterValue(space))) {
      LexNumber(space);
      return;
    }
    if (c == L'&' && RadixFollows()) {
      LexRadix(space);
      return;
    }
    if (c == L'"') {
      std::wstring value;
      ++i;
      for (;;) {
        if (i >= s.size() || s[i] == L'\r' || s[i] == L'\n') Fail(1033, pos);
        if (s[i] == L'"') {
          if (i + 1 < s.size() && s[i + 1] == L'"') {
            value += L'"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += s[i++];
      }
      SToken& t = out.emplace_back();
      t.kind = ETok::String;
      t.spaceBefore = space;
      t.pos = pos;
      t.text = std::move(value);
      return;
    }
    if (c == L'#') {
      size_t start = ++i;
      while (i < s.size() && s[i] != L'#' && s[i] != L'\r' && s[i] != L'\n') ++i;
      if (i >= s.size() || s[i] != L'#') Fail(1002, pos);
      SToken& t = out.emplace_back();
      t.kind = ETok::Date;
      t.spaceBefore = space;
      t.pos = pos;
      t.text = std::wstring(s.substr(start, i - start));
      ++i;
      return;
    }
    ETok kind;
    size_t len = 1;
    wchar_t n = i + 1 < s.size() ? s[i + 1] : 0;
    switch (c) {
      case L':': kind = ETok::Colon; break;
      case L'(': kind = ETok::LParen; break;
      case L')': kind = ETok::RParen; break;
      case L',': kind = ETok::Comma; break;
      case L'.': kind = ETok::Dot; break;
      case L'+': kind = ETok::Plus; break;
      case L'-': kind = ETok::Minus; break;
      case L'*': kind = ETok::Star; break;
      case L'/': kind = ETok::Slash; break;
      case L'\\': kind = ETok::Backslash; break;
      case L'^': kind = ETok::Caret; break;
      case L'&': kind = ETok::Amp; break;
      case L'=': kind = ETok::Eq; break;
      case L'<':
        if (n == L'>') kind = ETok::Ne, len = 2;
        else if (n == L'=') kind = ETok::Le, len = 2;
        else kind = ETok::Lt;
        break;
      case L'>':
        if (n == L'=') kind = ETok::Ge, len = 2;
        else if (n == L'<') kind = ETok::Ne, len = 2;  // `><` is read as `<>`
        else kind = ETok::Gt;
        break;
      default: Fail(1032, pos);
    }
    Push(kind, space);
    i += len;
  }

  // A '.' right after a name or a closing parenthesis is member access, not a number.
  bool AfterValue(bool space) const {
    if (out.empty() || space) return false;
    ETok k = out.back().kind;
    return k == ETok::Ident || k == ETok::RParen;
  }

  void LexNumber(bool space) {
    Ast::SPos pos = Pos();
    size_t start = i;
    bool real = false;
    while (i < s.size() && s[i] >= L'0' && s[i] <= L'9') ++i;
    if (i < s.size() && s[i] == L'.') {
      real = true;
      ++i;
      while (i < s.size() && s[i] >= L'0' && s[i] <= L'9') ++i;
    }
    if (i < s.size() && (s[i] == L'e' || s[i] == L'E')) {
      size_t k = i + 1;
      if (k < s.size() && (s[k] == L'+' || s[k] == L'-')) ++k;
      if (k < s.size() && s[k] >= L'0' && s[k] <= L'9') {
        real = true;
        i = k;
        while (i < s.size() && s[i] >= L'0' && s[i] <= L'9') ++i;
      } else {
        Fail(1031, pos);
      }
    }
    std::string digits;
    for (size_t k = start; k < i; ++k) digits += static_cast<char>(s[k]);
    SToken& t = out.emplace_back();
    t.kind = ETok::Number;
    t.spaceBefore = space;
    t.pos = pos;
    double d = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(d)) Fail(1031, pos);
    if (!real && d <= 32767) t.number = SVariant::Integer(static_cast<int16_t>(d));
    else if (!real && d <= 2147483647.0) t.number = SVariant::Long(static_cast<int32_t>(d));
    else t.number = SVariant::Double(d);
  }

  static bool IsRadixDigit(wchar_t c, unsigned base) {
    return (c >= L'0' && c <= L'7') ||
           (base == 16 && ((c >= L'8' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F')));
  }

  // Where the digits of a literal beginning with the '&' at i end, or npos when the '&' is the
  // operator: &H and hex digits, &O or & and octal digits, then no further letter, digit or '_'
  // (so `"x" &hi` joins the variable hi). A word operator may follow without a blank
  // (`&h01or&h02`); the digits then end where it begins.
  size_t RadixDigitsEnd() const {
    size_t k = i + 1;
    unsigned base = 8;
    if (k < s.size() && (s[k] == L'h' || s[k] == L'H')) base = 16, ++k;
    else if (k < s.size() && (s[k] == L'o' || s[k] == L'O')) ++k;
    const size_t from = k;
    while (k < s.size() && IsRadixDigit(s[k], base)) ++k;
    if (k == from) return std::wstring_view::npos;
    if (k >= s.size() || s[k] == L'&' || !IsIdentChar(s[k])) return k;
    size_t end = k;
    while (end < s.size() && IsIdentChar(s[end])) ++end;
    for (size_t split = k; split > from; --split) {
      std::wstring word = LowerName(s.substr(split, end - split));
      if (word == L"or" || word == L"and" || word == L"xor" || word == L"mod" || word == L"eqv" || word == L"imp" ||
          word == L"is")
        return split;
    }
    return std::wstring_view::npos;
  }
  bool RadixFollows() const { return RadixDigitsEnd() != std::wstring_view::npos; }

  // &Hhex, &Ooctal or &octal, with an optional trailing &, typed as NumberLiteral does.
  void LexRadix(bool space) {
    Ast::SPos pos = Pos();
    size_t end = RadixDigitsEnd();
    if (end < s.size() && s[end] == L'&') ++end;
    std::optional<SVariant> value = NumberLiteral(s.substr(i, end - i));
    if (!value) Fail(1031, pos);
    i = end;
    SToken& t = out.emplace_back();
    t.kind = ETok::Number;
    t.spaceBefore = space;
    t.pos = pos;
    t.number = std::move(*value);
  }

  std::wstring_view s;
  std::vector<std::wstring>* lines;
  std::vector<SToken> out;
  size_t i = 0;
  size_t lineStart = 0;
  uint32_t line = 1;
};

}  // namespace

std::wstring LowerName(std::wstring_view name) {
  std::wstring key(name);
  for (auto& c : key) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    else if (c > 127) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  return key;
}

std::vector<SToken> Tokenize(std::wstring_view text, std::vector<std::wstring>* lines) {
  return SLexer(text, lines).Run();
}

}  // namespace Vbs
