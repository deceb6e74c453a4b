// The operators of the language on Variants. Result subtypes follow the language: Integer + Integer
// is Integer until it overflows into Long, then Double; Null propagates; objects give their default
// value. Errors are thrown as `SRuntimeError` (6, 11, 13, 94, 424, 438 ...).
//
// Comparisons need to know which operands were written as literals: a string variable compared with
// a numeric literal is read as a number, a numeric variable compared with a string literal is turned
// into text, and otherwise any number is less than any string. The evaluator passes the flags.
#pragma once

#include "vbscript/Variant.h"

namespace Vbs {

class SRuntimeContext;

enum class EBinaryOp {
  Add, Subtract, Multiply, Divide, IntDivide, Mod, Power, Concat,
  And, Or, Xor, Eqv, Imp,
  Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual,
  Is,
};

// a op b. `aLiteral`/`bLiteral`: the operand was a literal or a constant made of one (only
// comparisons use them).
SVariant BinaryOperation(EBinaryOp op, const SVariant& a, const SVariant& b, SRuntimeContext& ctx,
                         bool aLiteral = false, bool bLiteral = false);

SVariant Negate(const SVariant& value, SRuntimeContext& ctx);     // unary minus
SVariant Not(const SVariant& value, SRuntimeContext& ctx);        // bitwise Not, Null stays Null

// Three-way comparison for the comparison operators, Select Case and sorting: -1, 0, 1, or 2 when
// either side is Null. `textCompare`: strings compared without regard to case.
int CompareVariants(const SVariant& a, const SVariant& b, SRuntimeContext& ctx, bool aLiteral = false,
                    bool bLiteral = false, bool textCompare = false);

// Truth of a condition (If, While, Until): Null and non-numeric strings raise 13 / 94 as the
// language does; an object is replaced by its default value.
bool IsTrue(const SVariant& value, SRuntimeContext& ctx);

// Strings compared as StrComp does: binary (code points) or text (case-insensitive).
int CompareStrings(std::wstring_view a, std::wstring_view b, bool textCompare);

}  // namespace Vbs
