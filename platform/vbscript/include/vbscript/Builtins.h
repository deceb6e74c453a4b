// The built-in functions and constants of the language.
//
// The evaluator looks a name up (any case) and calls the function with the argument values:
//   if (const SBuiltin* f = SBuiltins::Find(name)) {
//     if (args.size() < f->minArgs || args.size() > f->maxArgs) Raise(kErrWrongArgCount);
//     SVariant result = f->function(args, ctx);
//   }
// - Arguments are values (the evaluator has read variables and by-reference cells); a function may
//   move out of `args`. An argument left out in the middle of a list (`FormatNumber(x, , , True)`)
//   is passed as `SVariant::Error(kMissingArgument)` and counts as omitted.
// - Errors are thrown as `SRuntimeError`; the result of a Sub-like built-in (Randomize) is Empty.
// - Not here, since they need the evaluator or the host: Eval, Execute, ExecuteGlobal, GetRef,
//   CreateObject, GetObject, MsgBox, InputBox, LoadPicture, the Err object.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vbscript/Variant.h"

namespace Vbs {

class SRuntimeContext;

// The automation code of an omitted optional argument (DISP_E_PARAMNOTFOUND).
inline constexpr int32_t kMissingArgument = static_cast<int32_t>(0x80020004u);

using FBuiltin = SVariant (*)(std::vector<SVariant>& args, SRuntimeContext& ctx);

struct SBuiltin {
  const wchar_t* name;  // as the reference spells it ("InStrRev")
  uint8_t minArgs;
  uint8_t maxArgs;
  FBuiltin function;
};

class SBuiltins {
public:
  // The function of a name (any case), or null.
  static const SBuiltin* Find(std::wstring_view name);
  // The value of a `vb...` constant (any case: vbCrLf, vbTextCompare, vbLongDate ...), or null.
  static const SVariant* FindConstant(std::wstring_view name);
  // Every function, for listings and tests.
  static const std::vector<SBuiltin>& All();
};

// True when the argument at `index` was given (present and not the omitted marker).
bool HasArgument(const std::vector<SVariant>& args, size_t index);

}  // namespace Vbs
