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

SVariant MakeArray(std::vector<SVariant> items, EVarType elementType) {
  SArray array({SArrayBound{0, static_cast<int32_t>(items.size())}}, elementType);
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

// The language's constants with their subtypes: colours, vbObjectError and the message-box flags
// from the help button on are Long; every other number is an Integer.
std::unordered_map<std::wstring, SVariant> MakeConstants() {
  std::unordered_map<std::wstring, SVariant> c;
  auto num = [&](const wchar_t* name, int16_t value) { c.emplace(Text::Lower(name), SVariant::Integer(value)); };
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
  num(L"vbBinaryCompare", 0);
  num(L"vbTextCompare", 1);
  num(L"vbDatabaseCompare", 2);
  num(L"vbUseSystemDayOfWeek", 0);
  num(L"vbSunday", 1);
  num(L"vbMonday", 2);
  num(L"vbTuesday", 3);
  num(L"vbWednesday", 4);
  num(L"vbThursday", 5);
  num(L"vbFriday", 6);
  num(L"vbSaturday", 7);
  num(L"vbUseSystem", 0);
  num(L"vbFirstJan1", 1);
  num(L"vbFirstFourDays", 2);
  num(L"vbFirstFullWeek", 3);
  num(L"vbGeneralDate", 0);
  num(L"vbLongDate", 1);
  num(L"vbShortDate", 2);
  num(L"vbLongTime", 3);
  num(L"vbShortTime", 4);
  num(L"vbOKOnly", 0);
  num(L"vbOKCancel", 1);
  num(L"vbAbortRetryIgnore", 2);
  num(L"vbYesNoCancel", 3);
  num(L"vbYesNo", 4);
  num(L"vbRetryCancel", 5);
  num(L"vbCritical", 16);
  num(L"vbQuestion", 32);
  num(L"vbExclamation", 48);
  num(L"vbInformation", 64);
  num(L"vbDefaultButton1", 0);
  num(L"vbDefaultButton2", 256);
  num(L"vbDefaultButton3", 512);
  num(L"vbDefaultButton4", 768);
  num(L"vbApplicationModal", 0);
  num(L"vbSystemModal", 4096);
  lng(L"vbMsgBoxHelpButton", 16384);
  lng(L"vbMsgBoxSetForeground", 65536);
  lng(L"vbMsgBoxRight", 524288);
  lng(L"vbMsgBoxRtlReading", 1048576);
  num(L"vbOK", 1);
  num(L"vbCancel", 2);
  num(L"vbAbort", 3);
  num(L"vbRetry", 4);
  num(L"vbIgnore", 5);
  num(L"vbYes", 6);
  num(L"vbNo", 7);
  num(L"vbUseDefault", -2);
  num(L"vbTrue", -1);
  num(L"vbFalse", 0);
  num(L"vbEmpty", 0);
  num(L"vbNull", 1);
  num(L"vbInteger", 2);
  num(L"vbLong", 3);
  num(L"vbSingle", 4);
  num(L"vbDouble", 5);
  num(L"vbCurrency", 6);
  num(L"vbDate", 7);
  num(L"vbString", 8);
  num(L"vbObject", 9);
  num(L"vbError", 10);
  num(L"vbBoolean", 11);
  num(L"vbVariant", 12);
  num(L"vbDataObject", 13);
  num(L"vbDecimal", 14);
  num(L"vbByte", 17);
  num(L"vbArray", 8192);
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
