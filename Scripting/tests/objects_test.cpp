// The objects around the script host: the collections, the phone-call-list entry and the previous
// scripts as scripts use them, PBXScript's members, the site's item look-up and error reports, the
// type library and the timer of elapsed time.
#include <gtest/gtest.h>

#include "Scripting/Collections.h"
#include "Scripting/DbgTimer.h"
#include "Scripting/Script.h"
#include "Scripting/ScriptSite.h"
#include "Scripting/TypeLib.h"
#include "ScriptingTestSupport.h"
#include "com/EnumVariant.h"
#include "vbscript/Engine.h"

namespace ScriptTest {
namespace {

// The initializer runs before main, so the environment is registered before RUN_ALL_TESTS sets it
// up. gtest owns the pointer from then on and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ScriptEnvironment());

using ObjectsTest = ScriptHostTest;

Com::SComVariant Int(int32_t v) { return Com::SComVariant(v); }

TEST_F(ObjectsTest, CollectionItemsByEveryKindOfIndex) {
  Com::SComPtr<Scripting::SIPBXDispatchCollection> objects =
      Com::MakeObject<Scripting::SIPBXDispatchCollection>(Scripting::ScriptApiModule());
  // The test keeps its own reference to every element, so Item's result can be compared by
  // identity and the elements outlive the checks.
  std::vector<Com::SComPtr<Scripting::SVarCollection>> elements;
  for (int i = 0; i < 3; ++i) {
    elements.push_back(Com::MakeObject<Scripting::SVarCollection>());
    ASSERT_EQ(objects->Add(elements.back().Get()), S_OK);
  }
  // A null element is refused and takes no position: index 3 still fails in the cases below.
  EXPECT_EQ(objects->Add(nullptr), E_POINTER);
  // Text is converted to a number, and text without one counts as 0, so L"two" finds the first
  // element. A double is not rounded: 1.5 fails instead of finding element 1 or 2.
  struct Case {
    Com::SComVariant index;
    HRESULT hr;
    // -1 means that no element is expected, and then out is not looked at.
    int element;
  } cases[] = {
      {Com::SComVariant(L"2"), S_OK, 2},   {Int(2), S_OK, 2},           {Com::SComVariant(L"two"), S_OK, 0},
      {Int(3), E_FAIL, -1},                {Int(-1), E_FAIL, -1},       {Com::SComVariant(1.5), E_FAIL, -1},
  };
  for (const Case& c : cases) {
    IDispatch* out = nullptr;
    EXPECT_EQ(objects->Item(c.index, &out), c.hr);
    if (c.element >= 0) {
      EXPECT_EQ(out, static_cast<IDispatch*>(elements[static_cast<size_t>(c.element)].Get()));
      // Item hands out a reference of its own, which the caller has to release.
      out->Release();
    }
  }
  // Both kinds of failure return E_FAIL, so only the trace tells an index out of range from an
  // index of the wrong type.
  EXPECT_TRUE(capture.Contains("Index out of range"));
  EXPECT_TRUE(capture.Contains("Incompatible type"));

  Scripting::SVarCollection values;
  // The collection lives on the stack. This reference is held to the end, so that pairs of AddRef
  // and Release made by others cannot bring the count to zero.
  values.AddRef();
  values.texts = {L"a", L"b", L"c"};
  // Five integers against three texts, so that the count alone shows which of the two lists is in
  // use.
  values.integers = {1, 2, 3, 4, 5};
  int32_t count = 0;
  EXPECT_EQ(values.get_Count(&count), S_OK);
  EXPECT_EQ(count, 3) << "the texts are shown when there are any";
  IUnknown* unknown = nullptr;
  ASSERT_EQ(values.get__NewEnum(&unknown), S_OK);
  Com::SComPtr<IEnumVARIANT> walk;
  ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, walk.PutVoid()), S_OK);
  unknown->Release();
  values.texts.clear();  // a later change does not reach an enumerator handed out
  // Asking for four of three elements gives S_FALSE with fetched at 3. got[3] is never filled, so
  // the loop below clears just the first three, which frees their strings.
  VARIANT got[4];
  uint32_t fetched = 0;
  EXPECT_EQ(walk->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(Com::BstrToWString(got[2].bstrVal), L"c");
  for (uint32_t i = 0; i < fetched; ++i) VariantClear(&got[i]);
  // With the texts gone, the same collection now shows its integers.
  EXPECT_EQ(values.get_Count(&count), S_OK);
  EXPECT_EQ(count, 5);
}

TEST_F(ObjectsTest, EntriesPreviousScriptsAndVanityCollectionsInScripts) {
  FakeScriptServer server;
  // The entry comes with 7 as its state and 1 as its callback state. The script reads the 7 as -1
  // and the 1 unchanged.
  server.phoneCall = PBXCtl::SPhoneCallInfo{12, L"201", Tools::STime(), 7, 1, L"Alice"};
  // Delete does not pass on a result it does not allow: the script gets 1 for this 5, and the
  // trace keeps the 5.
  server.results["CallDelPCEReq"] = 5;
  PBXCtl::SScriptInfo first;
  first.id = 2;
  first.userName = L"bob";
  PBXCtl::SScriptInfo anonymous;  // Id 0: no user
  anonymous.userName = L"hidden";
  server.previous = {first, anonymous};
  server.vanityIds = {3, 5};
  // Each R adds one string to the reports, in order. PreviousScripts is read twice to show that
  // the second read does not add the two scripts again: q and p both count 2. The loop over ids
  // builds "3,5," and the count 2 follows it, which gives "3,5,2".
  const std::vector<std::string> reports = RunMain(
      world, server,
      "Set e = PBXCall.PhoneCallListEntry\n"
      "R e.Name & \"|\" & e.State & \"|\" & e.CallbackState\n"
      "e.State = 7\n"
      "e.Name = \"Al\"\n"
      "R e.Delete\n"
      "Set p = PBXScript.PreviousScripts\n"
      "R p.Count & \"|\" & p(0).UserName & \"|\" & p.Item(1).UserName & \"|\" & p(1).UserId\n"
      "Set q = PBXScript.PreviousScripts : R q.Count & \"|\" & p.Count\n"
      "Dim ids : PBXScript.GetUserIDsByVanityNumber \"2255\", ids\n"
      "s = \"\" : For Each i In ids : s = s & i & \",\" : Next : R s & ids.Count\n"
      "Dim n, f : PBXScript.GetUserNamesByVanityNumber \"2255\", n, f\n"
      "R n.Count & \"|\" & f.Count");
  // p(1).UserName is empty although the server's record says "hidden", because the record's id is
  // 0. n and f come back as empty collections, so their Count can be read.
  EXPECT_EQ(reports, (std::vector<std::string>{"Alice|-1|1", "1", "2|bob||0", "2|2", "3,5,2", "0|0"}));
  EXPECT_EQ(server.Calls("CallSetPCEReq").size(), 1u) << "State 7 is not written";
  // Setting the name writes the whole entry, and the state goes back as the 7 it came with, not as
  // the -1 the script reads.
  EXPECT_FALSE(server.Calls("CallSetPCEReq(Al, 7, 1)").empty());
  EXPECT_TRUE(capture.Contains("() ignoring unknown state 7"));
  EXPECT_TRUE(capture.Contains("SPBXPCListEntry::Delete") && capture.Contains("() retval 5 not allowed"));
}

TEST_F(ObjectsTest, PBXScriptMembersInAScript) {
  FakeScriptServer server;
  // The plain busy call reduces this 2 to 1, while the Ex call hands it on as it is, hence "1|2".
  server.results["IsUserOrGrpBusyReq"] = 2;
  // The server's 1 reaches the script as -1, the value of True in VBScript.
  server.results["CompareNumReq"] = 1;
  server.results["SendEmailReqEx"] = 5;
  server.audioLength = 12;
  const std::vector<std::string> reports = RunMain(
      world, server,
      "R PBXScript.IsUserOrGroupBusy(\"203\") & \"|\" & PBXScript.IsUserOrGroupBusyEx(\"203\")\n"
      "R PBXScript.CompareNumbers(\"201;202\", \"202\")\n"
      "R PBXScript.SendEMail(\"a@b\", \"\", \"c@d\", \"\", \"\", \"s\", \"b\", \"\")\n"
      "R PBXScript.DataFolder & \"|\" & PBXScript.ConvertToCanonical(\"123\")\n"
      "R PBXScript.GetAudioFileLength(\"x.wav\")\n"
      "PBXScript.Sleep 0\nPBXScript.Sleep -5\nPBXScript.Sleep 1\nPBXScript.Sleep 300\n"
      "R PBXScript.GetString(1) & \"|\" & PBXScript.GetString(2, \"bob\", \"201\") & \"|\" & PBXScript.GetString(999)");
  // GetString(1) is called without arguments, and its placeholder is filled with "0". An unknown
  // id such as 999 gives an empty string, not a script error.
  EXPECT_EQ(reports, (std::vector<std::string>{"1|2", "-1", "1", "/data/alice/|+4989123", "12",
                                               "Voicemail from 0|You have a new voicemail from bob (201).|"}));
  EXPECT_FALSE(server.Calls("SendEmailReqEx(a@b, c@d, s, , 0, 0)").empty());
  // The two numbers reach the server in the opposite order to the script's call.
  EXPECT_FALSE(server.Calls("CompareNumReq(202, 201;202)").empty());
  EXPECT_EQ(server.Calls("CallSleepReq").size(), 3u) << "1, then 250 and 50";
  EXPECT_FALSE(server.Calls("CallSleepReq(1)").empty());
  EXPECT_FALSE(server.Calls("CallSleepReq(250)").empty());
  // Sleep 0 and Sleep -5 each leave this trace and send no request.
  EXPECT_EQ(capture.Count("() invalid interval ignored."), 2u);
}

// A sleep goes to the server in slices of at most 250 ms, so 60000 ms would take 240 requests. The
// release has to end the whole sleep, not just the slice that is waiting.
TEST_F(ObjectsTest, ASleepEndsWhenTheCallSideReleasesIt) {
  FakeScriptServer server;
  ScriptRun run(world, server);
  ASSERT_EQ(run.Load("Sub main\nPBXScript.Sleep 60000\nEnd Sub\n"), 0);
  run.host->StartScript();
  // Waits until the script is inside its first slice, so that the release meets a sleep in
  // progress.
  ASSERT_TRUE(server.WaitFor("CallSleepReq(250)"));
  server.ReleaseSleep();
  EXPECT_TRUE(server.WaitFor("OnScriptFinished", 1, 5));
  // A second slice may have begun just before the release, so two requests are still right.
  EXPECT_LE(server.Calls("CallSleepReq").size(), 2u);
}

TEST_F(ObjectsTest, CheckPinCountsOnlyMissingArgumentsAndComparesExactly) {
  Scripting::SPBXScript script;
  script.AddRef();
  const std::wstring stored = Scripting::SPBXScript::EncipherPin(L"4711");
  // This tests something only while the enciphered form contains upper-case letters. Without them
  // lower would equal stored, and the check below would return 0.
  std::wstring lower = stored;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  // A null argument goes on as a null BSTR and not as an empty string, since a missing argument is
  // what gets counted. The result starts at -1, which none of the checks expects, so a result left
  // unset shows up.
  auto check = [&](const wchar_t* clear, const std::wstring* encrypted) {
    Com::SBstr a(clear ? clear : L""), b(encrypted ? *encrypted : L"");
    int32_t result = -1;
    EXPECT_EQ(script.CheckPIN(clear ? a.Get() : nullptr, encrypted ? b.Get() : nullptr, &result), S_OK);
    return result;
  };
  EXPECT_EQ(check(L"4711", &stored), 0);
  EXPECT_EQ(check(L"4711", &lower), 1) << "case matters";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(check(L"1234", &stored), 1) << "wrong PINs are not counted";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(check(nullptr, &stored), 1);
  // Once the limit is reached even the right PIN is turned down, with 2 in place of 0.
  EXPECT_EQ(check(L"4711", &stored), 2) << "the sixth call after five missing arguments";
  // Both arguments are masked in the trace, so the PIN must not turn up anywhere in it.
  EXPECT_TRUE(capture.Contains("(***, ***) result: PBXCheckPinResultMaxAttemptsReached"));
  EXPECT_FALSE(capture.Contains("4711"));
}

// Each argument replaces only the first occurrence of its own placeholder. The second {0}
// therefore stays, the third argument finds no {2} to fill, and the null fourth argument leaves
// {3} as it is.
TEST_F(ObjectsTest, PlaceholdersAreFilledOnceEachInOrder) {
  Com::SBstr one(L"1"), two(L"2"), zero(L"0");
  const BSTR args[4] = {one.Get(), two.Get(), zero.Get(), nullptr};
  EXPECT_EQ(Scripting::SPBXScript::FillPlaceholders(L"{0} {1} {0} {3}", args), L"1 2 {0} {3}");
  const BSTR defaults[4] = {zero.Get(), zero.Get(), zero.Get(), zero.Get()};
  EXPECT_EQ(Scripting::SPBXScript::FillPlaceholders(L"a{1}b{0}", defaults), L"a0b0");
}

// ---- the site --------------------------------------------------------------------------------------------

class SiteTest : public ObjectsTest {
protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    site = Com::MakeObject<Scripting::SPBXScriptSite>();
    for (auto& o : objects) o = Com::MakeObject<Scripting::SVarCollection>();
    // The null second argument is accepted here, whereas a null server is refused with
    // E_INVALIDARG in the first test below.
    ASSERT_EQ(site->Init(&server, nullptr, objects[0].Get(), objects[1].Get(), objects[2].Get()), S_OK);
  }
  // Declared before the site and therefore destroyed after it, so the server given to Init exists
  // for as long as the site does.
  FakeScriptServer server;
  Com::SComPtr<Scripting::SPBXScriptSite> site;
  Com::SComPtr<Scripting::SVarCollection> objects[3];
};

TEST_F(SiteTest, ItemsByTheirExactNames) {
  Com::SComPtr<IUnknown> object;
  Com::SComPtr<Scripting::IPBXTypeInfo> info;
  EXPECT_EQ(site->GetItemInfo(L"PBXCall", SCRIPTINFO_IUNKNOWN, object.Put(), nullptr), S_OK);
  // The cast goes through IDispatch to name one particular IUnknown, because COM objects are
  // compared by that pointer.
  EXPECT_EQ(object.Get(), static_cast<IUnknown*>(static_cast<IDispatch*>(objects[0].Get())));
  // The look-up is by exact case, although names in VBScript itself ignore case.
  EXPECT_EQ(site->GetItemInfo(L"pbxcall", SCRIPTINFO_IUNKNOWN, object.Put(), nullptr), E_FAIL);
  EXPECT_EQ(site->GetItemInfo(L"PBXScript", SCRIPTINFO_ITYPEINFO, nullptr, info.Put()), S_OK);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetCoClass().clsid, Scripting::TypeLib::CLSID_PBXScript);
  // Asking for the object without a place to put it is an error of the caller, even for a known
  // name.
  EXPECT_EQ(site->GetItemInfo(L"PBXUser", SCRIPTINFO_IUNKNOWN, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(Com::MakeObject<Scripting::SPBXScriptSite>()->Init(nullptr, nullptr, objects[0].Get(), objects[1].Get(),
                                                              objects[2].Get()),
            E_INVALIDARG);
}

TEST_F(SiteTest, ErrorReportsAndTheInterruptionThatIsNone) {
  EventCapture events;
  Vbs::SErrorInfo error;
  error.scode = static_cast<int32_t>(0x800A01A8u);
  error.code = 0x01A8;
  error.source = L"Microsoft VBScript runtime error";
  error.description = L"Object required";
  error.line = 3;
  error.column = 4;
  error.lineText = L"abcdefg";
  EXPECT_EQ(site->OnScriptError(&error), S_OK);
  // Column 4 counts from zero: four spaces put the caret under the "e".
  EXPECT_TRUE(capture.Contains("Source code:\nabcdefg\n    ^ error position"));
  ASSERT_EQ(events.Of(Scripting::Event::ScriptError).size(), 1u);
  EXPECT_EQ(events.Of(Scripting::Event::ScriptError).front().strings[1],
            L"Microsoft VBScript runtime error, Object required, 800a01a8");
  EXPECT_EQ(server.Calls("SetScriptError(800a01a8, 3, 4, abcdefg)").size(), 1u);

  // The three values differ only in their top two bits, so the interruption is recognised whatever
  // its severity. The site still answers S_OK, but neither the event log nor the server hears of
  // it.
  for (uint32_t interrupted : {0x800AC0DEu, 0x400AC0DEu, 0x000AC0DEu}) {
    error.scode = static_cast<int32_t>(interrupted);
    EXPECT_EQ(site->OnScriptError(&error), S_OK);
  }
  EXPECT_EQ(events.Of(Scripting::Event::ScriptError).size(), 1u) << "EndScript's interruption is not reported";
  EXPECT_EQ(server.Calls("SetScriptError").size(), 1u);

  site->SetScriptServer(nullptr);
  EXPECT_EQ(site->OnScriptError(nullptr), S_OK);
  EXPECT_EQ(events.Of(Scripting::Event::ScriptError).size(), 2u) << "logged also without details and server";
  EXPECT_EQ(server.Calls("SetScriptError").size(), 1u);
}

// Column 0 gives no caret. Column 7 is just behind the last of the seven characters and still gets
// one, for an error at the end of the line. Column 9 lies outside the text, so only the source is
// shown.
TEST(SiteSource, CaretsUnderTheColumn) {
  struct Case {
    uint32_t column;
    std::string block;
  } cases[] = {
      {0, "Source code:\nabcdefg"},
      {4, "Source code:\nabcdefg\n    ^ error position"},
      {7, "Source code:\nabcdefg\n       ^ error position"},
      {9, "Source code:\nabcdefg"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scripting::SPBXScriptSite::SourceBlock(L"abcdefg", c.column), c.block) << c.column;
}

// ---- the type library and the timer -----------------------------------------------------------------------

TEST(TypeLibrary, EnumerationsCoclassesAndVersion) {
  // operator[] yields 0 for a name that is not there. The values checked below are all non-zero,
  // so each check also proves that its name exists.
  std::map<std::wstring, int32_t> constants;
  for (const Com::SEnumInfo& e : Scripting::TypeLib::Enumerations())
    for (uint32_t i = 0; i < e.count; ++i) constants[e.members[i].name] = e.members[i].value;
  EXPECT_EQ(Scripting::TypeLib::Enumerations().size(), 6u);
  EXPECT_EQ(constants[L"PBXFileFileCategorySkins"], 8);
  EXPECT_EQ(constants[L"PBXCallTermPermissionDenied"], 25);
  EXPECT_EQ(constants[L"PhoneCallbackStateUnknown"], -1);
  EXPECT_EQ(constants[L"PBXNotLoggedIn"], 2);
  for (const Scripting::SCoClassInfo& c : Scripting::TypeLib::CoClasses()) EXPECT_FALSE(c.creatable) << c.name;
  Com::SComPtr<Scripting::IPBXTypeInfo> info;
  // LibId names the library and none of its types, so the look-up by a type's GUID finds nothing.
  EXPECT_EQ(Scripting::TypeLib::GetTypeInfoOfGuid(Scripting::TypeLib::LibId, info.Put()),
            Scripting::TypeLib::TYPE_E_ELEMENTNOTFOUND);
  Vbs::SEngine engine;
  // The version has to match as well: 2.0 is refused where 1.0 is accepted.
  EXPECT_EQ(Scripting::TypeLib::AddTypeLib(engine, Scripting::TypeLib::LibId, 2, 0),
            Scripting::TypeLib::TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(Scripting::TypeLib::AddTypeLib(engine, Scripting::TypeLib::LibId, 1, 0), S_OK);
}

TEST(DbgTimer, ElapsedTimeIntoItsCounter) {
  std::atomic<uint32_t> counter{0};
  Scripting::SDbgTimer timer(&counter);
  EXPECT_GT(timer.Elapsed(), 0.0) << "without Start it measures from the counter's zero";
  timer.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double seconds = timer.Elapsed();
  // sleep_for waits at least the time asked for, so only the lower bound is certain on a busy
  // machine.
  EXPECT_GE(seconds, 0.02);
  // The counter holds whole milliseconds while Elapsed returns seconds as a fraction, hence the
  // tolerance of 1 ms.
  EXPECT_NEAR(counter.load(), seconds * 1000, 1.0);
}

}  // namespace
}  // namespace ScriptTest
