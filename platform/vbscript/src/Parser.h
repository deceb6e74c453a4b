// Builds the syntax tree of a script block; throws SCompileError.
#pragma once

#include <memory>
#include <string_view>

#include "Ast.h"
#include "Lexer.h"

namespace Vbs {

enum class EParse { Block, Expression };

// `inClassScope`-free: classes, procedures and global code of one text. For Eval (Expression) the
// text must be one expression, kept in `expression`.
std::unique_ptr<Ast::SProgram> ParseProgram(std::wstring_view text, std::wstring_view blockName, EParse mode);

// Nesting deeper than this (parentheses, blocks) is refused with error 28 rather than risking the stack.
inline constexpr int kMaxParseDepth = 200;

}  // namespace Vbs
