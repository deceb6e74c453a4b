// Splits script text into tokens. Line ends are CR LF, LF or a lone CR; " _" at the end of a line
// continues the statement; comments (' and Rem) are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Ast.h"

namespace Vbs {

// A compilation error: the language's number (1002 ...) at a position.
struct SCompileError {
  int number = 1002;
  Ast::SPos pos;
};

enum class ETok : uint8_t {
  End, Newline, Colon, Ident, Number, String, Date,
  LParen, RParen, Comma, Dot,
  Plus, Minus, Star, Slash, Backslash, Caret, Amp,
  Eq, Ne, Lt, Gt, Le, Ge,
};

struct SToken {
  ETok kind = ETok::End;
  bool spaceBefore = false;
  bool bracketed = false;  // [name]: never a keyword
  Ast::SPos pos;
  std::wstring text;  // Ident: as written; String: the value; Date: between the #s
  std::wstring key;   // Ident: lower case
  SVariant number;
};

// The tokens of `text`; throws SCompileError. `lines` receives the text of each line.
std::vector<SToken> Tokenize(std::wstring_view text, std::vector<std::wstring>* lines);

std::wstring LowerName(std::wstring_view name);

}  // namespace Vbs
