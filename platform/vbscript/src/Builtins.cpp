#include "vbscript/Builtins.h"

#include <algorithm>
#include <unordered_map>

#include "BuiltinHelpers.h"
#include "Text.h"

namespace Vbs {

namespace BuiltinImpl {

SVariant Arg(const Args& args, size_t index, SRuntimeContext& ctx) {
  if (!HasArgument(args, index)) return SVariant();
  const SVariant& v = args[index];
  return v.IsObject() ? PlainValue(v, ctx) : v;
}

int32_t OptLong(const Args& args, size_t index, int32_t fallback, SRuntimeContext& ctx) {
  if (!HasArgument(args, index)) return fallback;
  return ToLong(Arg(args, index, ctx), ctx);
}

bool TextCompareArg(const Args& args, size_t index, SRuntimeContext& ctx) {
  int32_t mode = OptLong(args, index, 0, ctx);
  if (mode != 0 && mode != 1) Raise(kErrInvalidCall);
  return mode == 1;
}

const SArray& ArrayArg(const Args& args, size_t index) {
  if (!HasArgument(args, index) || !args[index].IsArray()) Raise(kErrTypeMismatch);
  const SArray& array = args[index].ArrayValue();
  if (array.Rank() != 1) Raise(kErrSubscript);
  return array;
}

SVariant MakeArray(std::vector<SVariant> items) {
  SArray array({SArrayBound{0, static_cast<int32_t>(items.size())}});
  array.Items() = std::move(items);
  return SVariant::FromArray(std::move(array));
}

}  // namespace BuiltinImpl

namespace {

const std::unordered_map<std::wstring, size_t>& FunctionIndex() {
  static const std::unordered_map<std::wstring, size_t> index = [] {
    std::unordered_map<std::wstring, size_t> map;
    const auto& all = SBuiltins::All();
    for (size_t i = 0; i < all.size(); ++i) map.emplace(Text::Lower(all[i].name), i);
    return map;
  }();
  return index;
}

std::unordered_map<std::wstring, SVariant> MakeConstants() {
  std::unordered_map<std::wstring, SVariant> c;
  auto lng = [&](const wchar_t* name, int32_t value) { c.emplace(Text::Lower(name), SVariant::Long(value)); };
  auto str = [&](const wchar_t* name, std::wstring value) { c.emplace(Text::Lower(name), SVariant(std::move(value))); };
  str(L"vbCr", L"\r");
  str(L"vbLf", L"\n");
  str(L"vbCrLf", L"\r\n");
  str(L"vbNewLine", L"\r\n");
  str(L"vbNullChar", std::wstring(1, L'\0'));
  str(L"vbNullString", L"");
  str(L"vbTab", L"\t");
  str(L"vbVerticalTab", L"\v");
  str(L"vbFormFeed", L"\f");
  lng(L"vbBlack", 0);
  lng(L"vbRed", 0xFF);
  lng(L"vbGreen", 0xFF00);
  lng(L"vbYellow", 0xFFFF);
  lng(L"vbBlue", 0xFF0000);
  lng(L"vbMagenta", 0xFF00FF);
  lng(L"vbCyan", 0xFFFF00);
  lng(L"vbWhite", 0xFFFFFF);
  lng(L"vbBinaryCompare", 0);
  lng(L"vbTextCompare", 1);
  lng(L"vbUseSystemDayOfWeek", 0);
  lng(L"vbSunday", 1);
  lng(L"vbMonday", 2);
  lng(L"vbTuesday", 3);
  lng(L"vbWednesday", 4);
  lng(L"vbThursday", 5);
  lng(L"vbFriday", 6);
  lng(L"vbSaturday", 7);
  lng(L"vbUseSystem", 0);
  lng(L"vbFirstJan1", 1);
  lng(L"vbFirstFourDays", 2);
  lng(L"vbFirstFullWeek", 3);
  lng(L"vbGeneralDate", 0);
  lng(L"vbLongDate", 1);
  lng(L"vbShortDate", 2);
  lng(L"vbLongTime", 3);
  lng(L"vbShortTime", 4);
  lng(L"vbOKOnly", 0);
  lng(L"vbOKCancel", 1);
  lng(L"vbAbortRetryIgnore", 2);
  lng(L"vbYesNoCancel", 3);
  lng(L"vbYesNo", 4);
  lng(L"vbRetryCancel", 5);
  lng(L"vbCritical", 16);
  lng(L"vbQuestion", 32);
  lng(L"vbExclamation", 48);
  lng(L"vbInformation", 64);
  lng(L"vbDefaultButton1", 0);
  lng(L"vbDefaultButton2", 256);
  lng(L"vbDefaultButton3", 512);
  lng(L"vbDefaultButton4", 768);
  lng(L"vbApplicationModal", 0);
  lng(L"vbSystemModal", 4096);
  lng(L"vbOK", 1);
  lng(L"vbCancel", 2);
  lng(L"vbAbort", 3);
  lng(L"vbRetry", 4);
  lng(L"vbIgnore", 5);
  lng(L"vbYes", 6);
  lng(L"vbNo", 7);
  lng(L"vbUseDefault", -2);
  lng(L"vbTrue", -1);
  lng(L"vbFalse", 0);
  lng(L"vbEmpty", 0);
  lng(L"vbNull", 1);
  lng(L"vbInteger", 2);
  lng(L"vbLong", 3);
  lng(L"vbSingle", 4);
  lng(L"vbDouble", 5);
  lng(L"vbCurrency", 6);
  lng(L"vbDate", 7);
  lng(L"vbString", 8);
  lng(L"vbObject", 9);
  lng(L"vbError", 10);
  lng(L"vbBoolean", 11);
  lng(L"vbVariant", 12);
  lng(L"vbDataObject", 13);
  lng(L"vbDecimal", 14);
  lng(L"vbByte", 17);
  lng(L"vbArray", 8192);
  lng(L"vbObjectError", static_cast<int32_t>(0x80040000u));
  return c;
}

}  // namespace

bool HasArgument(const std::vector<SVariant>& args, size_t index) {
  return index < args.size() &&
         !(args[index].Type() == EVarType::Error && args[index].IntValue() == kMissingArgument);
}

const std::vector<SBuiltin>& SBuiltins::All() {
  static const std::vector<SBuiltin> table = [] {
    std::vector<SBuiltin> t;
    BuiltinImpl::AddStringFunctions(t);
    BuiltinImpl::AddNumericFunctions(t);
    BuiltinImpl::AddDateFunctions(t);
    BuiltinImpl::AddFormatFunctions(t);
    return t;
  }();
  return table;
}

const SBuiltin* SBuiltins::Find(std::wstring_view name) {
  const auto& index = FunctionIndex();
  auto it = index.find(Text::Lower(name));
  return it == index.end() ? nullptr : &All()[it->second];
}

const SVariant* SBuiltins::FindConstant(std::wstring_view name) {
  static const std::unordered_map<std::wstring, SVariant> constants = MakeConstants();
  auto it = constants.find(Text::Lower(name));
  return it == constants.end() ? nullptr : &it->second;
}

}  // namespace Vbs
