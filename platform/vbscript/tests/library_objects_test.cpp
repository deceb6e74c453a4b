// Scripting.Dictionary and VBScript.RegExp through the host-object interface, as scripts reach them.
#include <gtest/gtest.h>

#include "TestContext.h"
#include "vbscript/Conversions.h"
#include "vbscript/HostObject.h"
#include "vbscript/LibraryObjects.h"
#include "velklib/Utf8.h"

using namespace Vbs;

namespace {

class SObjectCaller {
public:
  SObjectCaller(const wchar_t* progId, uint32_t lcid = 1033) : ctx(VbsTest::MakeContext(lcid)) {
    object = CreateLibraryObject(progId, ctx);
    if (!object) throw std::runtime_error("no object");
  }
  explicit SObjectCaller(SObjectRef object) : ctx(VbsTest::MakeContext()), object(std::move(object)) {}

  SHostObject& Host() { return *object.As<SHostObject>(); }

  // The member's result, or "error N" as Err.Number would show it.
  SVariant Call(const wchar_t* member, unsigned kind, std::vector<SVariant> args, int32_t* errorNumber = nullptr) {
    DispId id;
    if (!Host().GetMemberId(member, id)) throw std::runtime_error("no member");
    std::vector<SVariant*> cells;
    for (SVariant& a : args) cells.push_back(&a);
    SVariant result;
    SHostError error;
    bool ok = Host().Invoke(id, kind, cells, &result, error);
    if (errorNumber) *errorNumber = ok ? 0 : (error.scode & 0xFFFF);
    else if (!ok) throw std::runtime_error("member failed: " + Tools::WideToUtf8(error.description));
    return result;
  }
  int32_t Error(const wchar_t* member, unsigned kind, std::vector<SVariant> args) {
    int32_t number = 0;
    Call(member, kind, std::move(args), &number);
    return number;
  }
  std::string Text(const SVariant& v) { return v.IsArray() ? "(array)" : Tools::WideToUtf8(ToString(v, ctx)); }
  std::vector<std::string> Enumerate() {
    SHostError error;
    auto e = Host().Enumerate(error);
    std::vector<std::string> out;
    SVariant item;
    while (e && e->Next(item, error)) out.push_back(item.IsObject() ? "object" : Text(item));
    return out;
  }

  SRuntimeContext ctx;
  SObjectRef object;
};

constexpr unsigned kGet = InvokeGet | InvokeMethod;

TEST(Dictionary, KeepsOrderAndRaisesTheCollectionErrors) {
  SObjectCaller d(L"scripting.dictionary");
  EXPECT_EQ(TypeName(SVariant::Object(d.object)), L"Dictionary");
  d.Call(L"Add", InvokeMethod, {SVariant(L"b"), SVariant::Integer(2)});
  d.Call(L"Add", InvokeMethod, {SVariant(L"a"), SVariant::Integer(1)});
  d.Call(L"Add", InvokeMethod, {SVariant::Integer(1), SVariant(L"one")});
  EXPECT_EQ(d.Error(L"Add", InvokeMethod, {SVariant(L"a"), SVariant()}), 457);
  // numbers of any subtype with one value are one key; text "1" is another
  EXPECT_EQ(d.Error(L"Add", InvokeMethod, {SVariant::Double(1.0), SVariant()}), 457);
  EXPECT_EQ(d.Text(d.Call(L"Exists", kGet, {SVariant(L"1")})), "False");
  EXPECT_EQ(d.Text(d.Call(L"Item", kGet, {SVariant::Long(1)})), "one");
  EXPECT_EQ(d.Text(d.Call(L"Exists", kGet, {SVariant(L"A")})), "False");
  EXPECT_EQ(d.Enumerate(), (std::vector<std::string>{"b", "a", "1"}));

  d.Call(L"Item", InvokePut, {SVariant(L"a"), SVariant::Integer(10)});
  d.Call(L"Key", InvokePut, {SVariant(L"b"), SVariant(L"c")});
  EXPECT_EQ(d.Error(L"Key", InvokePut, {SVariant(L"zz"), SVariant(L"y")}), 32811);
  EXPECT_EQ(d.Error(L"Key", InvokePut, {SVariant(L"c"), SVariant(L"a")}), 457);
  SVariant keys = d.Call(L"Keys", kGet, {});
  SVariant items = d.Call(L"Items", kGet, {});
  ASSERT_TRUE(keys.IsArray());
  EXPECT_EQ(d.Text(keys.ArrayValue().Items()[0]), "c");
  EXPECT_EQ(d.Text(items.ArrayValue().Items()[1]), "10");

  // reading a missing key adds it
  EXPECT_TRUE(d.Call(L"Item", kGet, {SVariant(L"new")}).IsEmpty());
  EXPECT_EQ(d.Text(d.Call(L"Count", InvokeGet, {})), "4");
  d.Call(L"Remove", InvokeMethod, {SVariant(L"new")});
  EXPECT_EQ(d.Error(L"Remove", InvokeMethod, {SVariant(L"new")}), 32811);
  EXPECT_EQ(d.Error(L"Add", InvokeMethod, {SVariant(L"x")}), 450);
  EXPECT_EQ(d.Error(L"Add", InvokeMethod, {SVariant::FromArray(SArray({SArrayBound{0, 1}})), SVariant()}), 13);
  EXPECT_EQ(d.Error(L"CompareMode", InvokePut, {SVariant::Integer(1)}), 5);
  d.Call(L"RemoveAll", InvokeMethod, {});
  EXPECT_EQ(d.Text(d.Call(L"Count", InvokeGet, {})), "0");
}

TEST(Dictionary, TextCompareAndObjectKeys) {
  SObjectCaller d(L"Scripting.Dictionary");
  d.Call(L"CompareMode", InvokePut, {SVariant::Integer(1)});
  d.Call(L"Add", InvokeMethod, {SVariant(L"Key"), SVariant::Integer(1)});
  EXPECT_EQ(d.Text(d.Call(L"Exists", kGet, {SVariant(L"KEY")})), "True");
  EXPECT_EQ(d.Error(L"Add", InvokeMethod, {SVariant(L"kEy"), SVariant()}), 457);

  SObjectRef other = CreateLibraryObject(L"Scripting.Dictionary", d.ctx);
  d.Call(L"Item", InvokePutRef, {SVariant::Object(other), SVariant::Object(other)});
  SVariant back = d.Call(L"Item", kGet, {SVariant::Object(other)});
  ASSERT_TRUE(back.IsObject());
  EXPECT_TRUE(back.ObjectRef() == other);
}

TEST(RegExp, TestExecuteAndSubMatches) {
  SObjectCaller re(L"VBScript.RegExp");
  EXPECT_EQ(TypeName(SVariant::Object(re.object)), L"IRegExp2");
  re.Call(L"Pattern", InvokePut, {SVariant(L"(\\w+)@(\\w+)\\.com")});
  re.Call(L"Global", InvokePut, {SVariant::Boolean(true)});
  EXPECT_EQ(re.Text(re.Call(L"Test", kGet, {SVariant(L"mail bob@example.com")})), "True");
  SVariant matches = re.Call(L"Execute", kGet, {SVariant(L"a@b.com, c@d.com and x@y.org")});
  SObjectCaller list(matches.ObjectRef());
  EXPECT_EQ(list.Text(list.Call(L"Count", InvokeGet, {})), "2");
  SObjectCaller second(list.Call(L"Item", kGet, {SVariant::Integer(1)}).ObjectRef());
  EXPECT_EQ(second.Text(second.Call(L"FirstIndex", InvokeGet, {})), "9");
  EXPECT_EQ(second.Text(second.Call(L"Length", InvokeGet, {})), "7");
  EXPECT_EQ(second.Text(SVariant::Object(second.object)), "c@d.com");  // Value is the default
  // `m.SubMatches(1)`: the index goes to the list's default member
  EXPECT_EQ(second.Text(second.Call(L"SubMatches", kGet, {SVariant::Integer(1)})), "d");
  EXPECT_EQ(second.Error(L"SubMatches", kGet, {SVariant::Integer(2)}), 5);
  SObjectCaller subs(second.Call(L"SubMatches", InvokeGet, {}).ObjectRef());
  EXPECT_EQ(subs.Enumerate(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(list.Error(L"Item", kGet, {SVariant::Integer(2)}), 5);
  EXPECT_EQ(list.Enumerate().size(), 2u);

  // an optional group that took no part is Empty
  re.Call(L"Pattern", InvokePut, {SVariant(L"a(x)?b")});
  SObjectCaller one(re.Call(L"Execute", kGet, {SVariant(L"ab")}).ObjectRef());
  SObjectCaller m(one.Call(L"Item", kGet, {SVariant::Integer(0)}).ObjectRef());
  SObjectCaller groups(m.Call(L"SubMatches", InvokeGet, {}).ObjectRef());
  EXPECT_TRUE(groups.Call(L"Item", kGet, {SVariant::Integer(0)}).IsEmpty());
}

TEST(RegExp, FlagsAnchorsAndReplace) {
  SObjectCaller re(L"vbscript.regexp");
  auto set = [&](const wchar_t* pattern, bool global, bool ignoreCase, bool multiline) {
    re.Call(L"Pattern", InvokePut, {SVariant(pattern)});
    re.Call(L"Global", InvokePut, {SVariant::Boolean(global)});
    re.Call(L"IgnoreCase", InvokePut, {SVariant::Boolean(ignoreCase)});
    re.Call(L"Multiline", InvokePut, {SVariant::Boolean(multiline)});
  };
  auto replace = [&](const wchar_t* text, const wchar_t* with) {
    return re.Text(re.Call(L"Replace", kGet, {SVariant(text), SVariant(with)}));
  };
  set(L"o", false, false, false);
  EXPECT_EQ(replace(L"foo boo", L"0"), "f0o boo");
  set(L"o", true, false, false);
  EXPECT_EQ(replace(L"foo boo", L"0"), "f00 b00");
  set(L"(\\w+) (\\w+)", false, false, false);
  EXPECT_EQ(replace(L"hello world", L"$2 $1 [$&] $$"), "world hello [hello world] $");
  set(L"HELLO", true, true, false);
  EXPECT_EQ(replace(L"hello Hello", L"x"), "x x");
  set(L"^\\d+$", true, false, false);
  EXPECT_EQ(re.Text(re.Call(L"Test", kGet, {SVariant(L"12\n34")})), "False");
  set(L"^\\d+$", true, false, true);
  EXPECT_EQ(replace(L"12\n34", L"#"), "#\n#");
  set(L"a.c", true, false, false);
  EXPECT_EQ(re.Text(re.Call(L"Test", kGet, {SVariant(L"a\nc")})), "False");
  set(L"\\u00e9", true, false, false);
  EXPECT_EQ(replace(L"caf\u00e9", L"e"), "cafe");
  set(L"", true, false, false);
  EXPECT_EQ(re.Text(re.Call(L"Test", kGet, {SVariant(L"x")})), "True");
  EXPECT_EQ(re.Text(re.Call(L"Pattern", InvokeGet, {})), "");
}

TEST(RegExp, BadPatternsRaiseTheirErrorsWhenUsed) {
  SObjectCaller re(L"VBScript.RegExp");
  const std::pair<const wchar_t*, int32_t> cases[] = {
      {L"(abc", 5020}, {L"[abc", 5019}, {L"*a", 5018}, {L"[z-a]", 5021}, {L"a{2,1}", 5017},
  };
  for (const auto& [pattern, number] : cases) {
    re.Call(L"Pattern", InvokePut, {SVariant(pattern)});  // setting never fails
    EXPECT_EQ(re.Error(L"Test", kGet, {SVariant(L"abc")}), number) << Tools::WideToUtf8(pattern);
    EXPECT_EQ(re.Error(L"Execute", kGet, {SVariant(L"abc")}), number);
  }
  EXPECT_EQ(CreateLibraryObject(L"Scripting.FileSystemObject", re.ctx).Get(), nullptr);
}

}  // namespace
