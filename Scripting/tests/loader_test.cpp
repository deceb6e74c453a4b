// Loading a user's routing script from the store: scopes and owners, include lines, text encodings,
// signatures (plain and encoded) and the version marker, the cache in front of the store, and store
// failures.
#include <gtest/gtest.h>

#include "Scripting/ScriptLoader.h"
#include "ScriptingTestSupport.h"

namespace ScriptTest {
namespace {

using Scripting::SScriptLoaderItf;

// The name is local to this file, so it does not clash with the variable of the same name in the
// host tests.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ScriptEnvironment());

struct SLoaded {
  // Stays at -1 until LoadScript has given its code.
  int result = -1;
  std::wstring text;
  std::wstring description;
};

class LoaderTest : public ScriptHostTest {
protected:
  // Loads as a new call would, with a fresh loader and an emptied cache, so that each call sees
  // what the store holds at that moment. By default it asks for the routing script of user 1,
  // alice.
  SLoaded Load(const std::wstring& name = L"callrouting.vbs", int userId = 1) {
    world.fileCache->Clear();
    SLoaded out;
    Scripting::SScriptLoader loader(world.manager.get(), 9);
    EXPECT_EQ(loader.Initialize(), 0);
    out.result = loader.LoadScript(name, userId, out.text, out.description);
    return out;
  }
};

// The marker line every main script here needs; one without it is refused. Included files do
// without it.
const std::string kVersion = "' ScriptVersion: 1\n";

// The user's own script is preferred to the system default, and scripts of other users or of
// another scope are passed over without a warning.
TEST_F(LoaderTest, TheUsersOwnScriptBeforeTheSystemDefault) {
  SLoaded demo = Load();
  // A result other than Success does not mean that there is no text: an unsigned script is
  // delivered and only marked as unsigned.
  EXPECT_EQ(demo.result, SScriptLoaderItf::NoSignatureFound) << "the demo's script is unsigned";
  EXPECT_EQ(demo.description, L"callrouting.vbs (SystemDefault)");
  EXPECT_NE(demo.text.find(L"PBXCall.ConnectTo(PBXCall.CalledPartyNumber, RingSeconds)"), std::wstring::npos);

  // Stored with different capitals from the name asked for, so the match must ignore case.
  world.Put(L"CallRouting.VBS", kVersion + "' alice's own\n", 1);
  world.Put(L"callrouting.vbs", kVersion + "' carol's own\n", 3);
  world.Put(L"callrouting.vbs", kVersion + "' reserved\n", 0, 4);
  SLoaded alice = Load();
  EXPECT_EQ(alice.description, L"callrouting.vbs (User, alice)");
  EXPECT_NE(alice.text.find(L"alice's own"), std::wstring::npos);
  SLoaded bob = Load(L"callrouting.vbs", 2);
  EXPECT_EQ(bob.description, L"callrouting.vbs (SystemDefault)") << "another user's script is never bob's";
  EXPECT_TRUE(events.Of(Scripting::Event::ScriptInvalid).empty());
}

TEST_F(LoaderTest, IncludeLines) {
  // Each case is alice's script; a failing one leaves her with the system default.
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::pair<std::wstring, std::string>> includes;
    // Whether alice's own script is delivered. If false, an include failed and the system default
    // took its place.
    bool own;
    // Parts the text must and must not contain. An include line is replaced by the file's text,
    // and its own line break stays: "A = 1\n" is followed by the "\r\n" of the line it replaced. A
    // second include of the same file is not expanded and remains as a comment.
    std::vector<std::wstring> in, out;
  } cases[] = {
      {"quoted and bare", kVersion + "'#include \"a.vbs\"\r\n'#include b.vbs\r\nx = 1\r\n",
       {{L"a.vbs", "A = 1\n"}, {L"b.vbs", "B = 2\n"}}, true, {L"A = 1\n\r\nB = 2\n\r\nx = 1"}, {L"#include"}},
      {"twice", kVersion + "'#include \"a.vbs\"\n'#include \"a.vbs\"\n", {{L"a.vbs", "A = 1"}}, true,
       {L"A = 1\n'#include \"a.vbs\"\n"}, {}},
      {"last line without a break", kVersion + "x = 1\n'#include \"a.vbs\"", {{L"a.vbs", "A = 1"}}, true,
       {L"x = 1\nA = 1"}, {}},
      {"nested", kVersion + "'#include \"a.vbs\"\n", {{L"a.vbs", "'#include \"b.vbs\"\nA\n"}, {L"b.vbs", "B = 2"}}, true,
       {L"B = 2\nA\n"}, {}},
      {"missing", kVersion + "'#include \"gone.vbs\"\n", {}, false, {}, {}},
      {"two blanks", kVersion + "'#include  \"a.vbs\"\n", {{L"a.vbs", "A = 1"}}, false, {}, {}},
      {"itself", kVersion + "'#include \"a.vbs\"\n", {{L"a.vbs", "'#include \"callrouting.vbs\"\n"}}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files stay in the store from one case to the next and are overwritten by name, so the
    // missing include needs a name that no case stores.
    for (const auto& [name, text] : c.includes) world.Put(name, text);
    world.Put(L"callrouting.vbs", c.script);
    SLoaded loaded = Load();
    EXPECT_EQ(loaded.description, c.own ? L"callrouting.vbs (User, alice)" : L"callrouting.vbs (SystemDefault)");
    for (const std::wstring& part : c.in) EXPECT_NE(loaded.text.find(part), std::wstring::npos) << Tools::WideToUtf8(loaded.text);
    for (const std::wstring& part : c.out) EXPECT_EQ(loaded.text.find(part), std::wstring::npos);
  }
  EXPECT_TRUE(capture.Contains("skip multiple include 'a.vbs'"));
  EXPECT_TRUE(capture.Contains("' includes itself"));
}

TEST_F(LoaderTest, ADeepChainOfIncludesEnds) {
  // Builds n0 to n20, each including the next. No file appears twice, so only the depth limit can
  // stop the chain, not the check for a script that includes itself.
  for (int i = 0; i < 20; ++i)
    world.Put(L"n" + std::to_wstring(i) + L".vbs", "'#include \"n" + std::to_string(i + 1) + ".vbs\"\n");
  world.Put(L"n20.vbs", "' the end\n");
  world.Put(L"callrouting.vbs", kVersion + "'#include \"n0.vbs\"\n");
  EXPECT_EQ(Load().description, L"callrouting.vbs (SystemDefault)");
  EXPECT_TRUE(capture.Contains("' nests too deep"));
}

TEST_F(LoaderTest, TextEncodings) {
  // Writes the byte order mark and then two bytes for each character. For the letter U+00F6 that
  // is F6 00 in little endian and 00 F6 in big endian. Characters beyond 16 bits would be cut off,
  // but the script has none.
  auto utf16 = [](const std::wstring& text, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (wchar_t c : text) {
      const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
      out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  const std::wstring script = L"' ScriptVersion: 1\n' K\u00f6ln\n";
  // The same script in each encoding. The lone byte F6 before "ln" is not valid UTF-8, so that
  // file has to be read as Windows-1252. An odd number of UTF-16 bytes and a file with no text are
  // refused.
  struct Case {
    const char* what;
    std::string bytes;
    bool own;
  } cases[] = {
      {"UTF-8", Tools::WideToUtf8(script), true},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + Tools::WideToUtf8(script), true},
      {"UTF-16 LE", utf16(script, true), true},
      {"UTF-16 BE", utf16(script, false), true},
      {"Windows-1252", "' ScriptVersion: 1\n' K\xF6ln\n", true},
      {"UTF-16 with an odd byte", utf16(script, true) + "x", false},
      {"a mark alone", "\xEF\xBB\xBF", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.Put(L"callrouting.vbs", c.bytes);
    SLoaded loaded = Load();
    EXPECT_EQ(loaded.description, c.own ? L"callrouting.vbs (User, alice)" : L"callrouting.vbs (SystemDefault)");
    if (c.own) {
      // The one letter outside ASCII shows whether the bytes were decoded correctly; the rest
      // would look the same in several of the encodings.
      EXPECT_NE(loaded.text.find(L"K\u00f6ln"), std::wstring::npos);
    }
  }
  EXPECT_TRUE(capture.Contains("file is empty"));
}

TEST_F(LoaderTest, SignaturesDecideWhatIsDelivered) {
  const std::wstring body = L"' ScriptVersion: 1\nx = 1\n";
  std::string tampered = world.Signed(body);
  // Turns "x = 1" into "y = 1": the length and the signature block stay as they were, and only the
  // signed content differs.
  tampered[tampered.find("x = 1")] = 'y';
  struct Case {
    const char* what;
    std::string bytes;
    // The code belongs to the script that is delivered in the end. For a refused script it is
    // therefore NoSignatureFound, which comes from the unsigned system default.
    int result;
    bool own;
  } cases[] = {
      {"signed", world.Signed(body), SScriptLoaderItf::Success, true},
      {"unsigned", Tools::WideToUtf8(body), SScriptLoaderItf::NoSignatureFound, true},
      {"one changed byte", tampered, SScriptLoaderItf::NoSignatureFound, false},
      {"garbage block", Tools::WideToUtf8(body) + "'$$$SignatureBegin$$$\n'alg=ed25519\n'sig=AAAA\n'$$$SignatureEnd$$$\n",
       SScriptLoaderItf::NoSignatureFound, false},
      {"editor script with its key", world.Signed(L"'$$$PWTScript$$$\n" + body, true), SScriptLoaderItf::Success, true},
      {"base marker wins", world.Signed(L"'$$$BaseScript$$$\n'$$$PWTScript$$$\n" + body, true),
       SScriptLoaderItf::NoSignatureFound, false},
  };
  // Counts the cases in which alice's script is refused, three of the six, to match them with one
  // warning each.
  size_t invalid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.Put(L"callrouting.vbs", c.bytes);
    SLoaded loaded = Load();
    EXPECT_EQ(loaded.result, c.result);
    EXPECT_EQ(loaded.description, c.own ? L"callrouting.vbs (User, alice)" : L"callrouting.vbs (SystemDefault)");
    if (!c.own) ++invalid;
  }
  const auto warnings = events.Of(Scripting::Event::InvalidSignature);
  EXPECT_EQ(warnings.size(), invalid);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front().strings, (std::vector<std::wstring>{L"callrouting.vbs", L"alice", L"Invalid signature"}));

  // A script with no candidate left is invalid.
  world.Put(L"other.vbs", tampered);
  // There is no system default of this name to fall back on, so here the bad signature itself
  // becomes the result.
  EXPECT_EQ(Load(L"other.vbs").result, SScriptLoaderItf::InvalidSignature);
  ASSERT_EQ(events.Of(Scripting::Event::ScriptInvalid).size(), 1u);
  EXPECT_EQ(events.Of(Scripting::Event::ScriptInvalid).front().strings, (std::vector<std::wstring>{L"other.vbs", L"-"}));
  EXPECT_TRUE(capture.Contains("() *** script invalid *** other.vbs"));
}

// The result covers the whole text: one unsigned include is enough to make a signed script count
// as unsigned. It is still delivered as alice's own, and signing the include brings Success back.
TEST_F(LoaderTest, AnUnsignedIncludeMakesTheScriptUnsigned) {
  world.Put(L"lib.vbs", "A = 1\n");
  world.Put(L"callrouting.vbs", world.Signed(L"' ScriptVersion: 1\n'#include \"lib.vbs\"\n"));
  SLoaded loaded = Load();
  EXPECT_EQ(loaded.result, SScriptLoaderItf::NoSignatureFound);
  EXPECT_EQ(loaded.description, L"callrouting.vbs (User, alice)");
  world.Put(L"lib.vbs", world.Signed(L"A = 1\n"));
  EXPECT_EQ(Load().result, SScriptLoaderItf::Success);
}

TEST_F(LoaderTest, EncodedScriptsAreDecodedWithTheKeyFile) {
  ScriptSign::SCipherKey key{};
  ASSERT_TRUE(ScriptSign::GenerateCipherKey(key));
  std::string error;
  ASSERT_TRUE(ScriptSign::WriteCipherKeyFile(world.folder + "/encode.key", key, error)) << error;
  ThreadTest::SetMachineString("Options", ScriptSign::kEncodeKeySetting, world.folder + "/encode.key");
  // Signed first and encoded afterwards, so the loader has to decode the text before it can verify
  // the signature.
  const std::string plain = world.Signed(L"' ScriptVersion: 1\nx = 1\n");
  const std::string encoded = Tools::WideToUtf8(ScriptSign::EncodeText(Tools::Utf8ToWide(plain), L"'", key, L"\n"));
  world.Put(L"callrouting.vbs", encoded);
  SLoaded loaded = Load();
  EXPECT_EQ(loaded.result, SScriptLoaderItf::Success);
  EXPECT_NE(loaded.text.find(L"x = 1"), std::wstring::npos);
  std::string changed = encoded;
  // Picks a replacement that is certain to differ from the character in the middle: B if it is an
  // A, otherwise A.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  world.Put(L"callrouting.vbs", changed);
  EXPECT_EQ(Load().description, L"callrouting.vbs (SystemDefault)");
  EXPECT_EQ(events.Of(Scripting::Event::InvalidSignature).size(), 1u);
}

TEST_F(LoaderTest, AScriptWithoutTheVersionMarkerIsRefusedQuietly) {
  world.Put(L"callrouting.vbs", "Sub main\nEnd Sub\n");
  SLoaded loaded = Load();
  // Unlike a script with a bad signature, one without the marker does not give way to the system
  // default: the load fails, and no event is written.
  EXPECT_EQ(loaded.result, SScriptLoaderItf::Failure);
  EXPECT_TRUE(capture.Contains("() pre v4.00 script. Not supported"));
  EXPECT_TRUE(events.Of(Scripting::Event::ScriptInvalid).empty());
}

TEST_F(LoaderTest, StoreFailuresGiveFailure) {
  // The listing reads each script once for its include lines; the download is the next read.
  struct Case {
    const char* operation;
    // Which call of the operation throws. For the file buffer it is the second, as the first
    // belongs to the listing and would fail in a different place.
    int failAt;
    const char* trace;
  } cases[] = {
      {"GetScriptFileList", 1, "InitScriptFileList failed: store down"},
      {"GetTarvoFileBuffer", 2, "Failed loading callrouting.vbs', scope SystemDefault, exception: store down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    int calls = 0;
    // The name is compared first, so only calls of the operation under test are counted.
    world.cache->GetLibManager().SetStoreCallHook([&](std::string_view op) {
      if (op == c.operation && ++calls == c.failAt) throw SConfigStore::CMException(L"store down");
    });
    EXPECT_EQ(Load().result, SScriptLoaderItf::Failure);
    // The hook refers to the local counter, so it must be removed before the counter goes out of
    // scope.
    world.cache->GetLibManager().SetStoreCallHook({});
    EXPECT_TRUE(capture.Contains(c.trace));
  }
}

// ---- the cache ----------------------------------------------------------------------------------------------

TEST_F(LoaderTest, TheCacheFetchesOnlyChangedFiles) {
  // Works with the loader directly, because the fixture's Load empties the cache each time.
  Scripting::SScriptLoader loader(world.manager.get(), 9);
  std::wstring text, description;
  for (int i = 0; i < 2; ++i) loader.LoadScript(L"callrouting.vbs", 1, text, description);
  auto stats = world.fileCache->Statistics();
  EXPECT_EQ(stats.misses, 1);
  EXPECT_EQ(stats.hits, 1);
  // The cache counts two bytes for each character, whatever the size of wchar_t.
  EXPECT_EQ(stats.size, text.size() * 2);
  // Stored again (same file id, newer time): fetched again.
  world.Put(L"callrouting.vbs", kVersion + "' changed\n", 0, 128);
  Scripting::SScriptLoader next(world.manager.get(), 9);
  next.LoadScript(L"callrouting.vbs", 1, text, description);
  EXPECT_NE(text.find(L"' changed"), std::wstring::npos);
  EXPECT_TRUE(capture.Contains("cache miss (newer in DB)"));
  EXPECT_TRUE(capture.Contains("renewed element ["));
  // The newer file took the place of the old element and was not added beside it.
  EXPECT_EQ(world.fileCache->Statistics().items, 1u);
}

TEST_F(LoaderTest, WithoutRoomOnlyTheLastFileStays) {
  // Set before Initialize, where the new cache takes up its limit.
  ThreadTest::SetMachineNumber("Options", "MaxScriptCacheSize", 0);
  Scripting::SScriptFCache small(world.manager.get());
  small.Initialize();
  Scripting::SScriptFCache::SetInstance(&small);
  world.Put(L"a.vbs", "A");
  world.Put(L"callrouting.vbs", kVersion + "'#include \"a.vbs\"\n");
  Scripting::SScriptLoader loader(world.manager.get(), 9);
  std::wstring text, description;
  EXPECT_EQ(loader.LoadScript(L"callrouting.vbs", 1, text, description), SScriptLoaderItf::NoSignatureFound);
  // The script and its include both passed through the cache, and one is left. A limit of 0 still
  // allows a single element, and the load succeeds all the same.
  EXPECT_EQ(small.Statistics().items, 1u);
  EXPECT_EQ(small.Statistics().limit, 0u);
  EXPECT_TRUE(capture.Contains("remove least used element ["));
  // The cache above is a local object, so the shared instance must point back to the world's cache
  // before it is destroyed.
  Scripting::SScriptFCache::SetInstance(world.fileCache.get());
}

// A certificate id the component no longer knows fails the call: the ids are renewed and the call made
// once more with the old id; the next download uses the new ones.
TEST_F(LoaderTest, LostCertificateIdsAreRenewedForTheNextDownload) {
  world.Put(L"callrouting.vbs", world.Signed(L"' ScriptVersion: 1\n"));
  Com::SComPtr<ITarvoScriptSign> sign;
  int32_t dvn = 0, pwt = 0;
  ASSERT_TRUE(world.manager->GetScriptSignObject(sign, dvn, pwt));
  int32_t error = 0;
  // Takes the certificate away without the manager's knowledge, so the id it holds is no longer
  // valid.
  ASSERT_EQ(sign->RemoveCertificate(dvn, &error), S_OK);
  SLoaded lost = Load();
  EXPECT_EQ(lost.description, L"callrouting.vbs (SystemDefault)");
  EXPECT_EQ(capture.Count("  could not verify script, reinit and retry, err 8"), 2u);
  // The script in the store is unchanged; only the renewed id makes the difference from the load
  // before.
  EXPECT_EQ(Load().result, SScriptLoaderItf::Success);
}

// ---- the manager's certificates ------------------------------------------------------------------------------

TEST(ManagerCertificates, APemThatIsNoKeyStopsTheStartAnUnsetOneDoesNot) {
  // This test has no fixture, so it attaches its own capture before the world is built and
  // detaches it at the end.
  ThreadTest::TraceCapture capture;
  capture.Attach();
  ScriptWorld world(false);
  EXPECT_EQ(world.manager->Initialize(L"", 0), 0) << "a second Initialize with the component present";
  // The frame lines are correct but the content is no key, so reading the file works and adding
  // the certificate fails.
  ScriptWorld::WriteText(world.folder + "/bad.pem", "-----BEGIN PUBLIC KEY-----\nnonsense\n-----END PUBLIC KEY-----\n");
  ThreadTest::SetMachineString("Options", Scripting::Setting::ScriptSignCertDVN, world.folder + "/bad.pem");
  std::unique_ptr<Scripting::SScriptManager> manager(Scripting::SScriptManager::Create());
  EXPECT_EQ(manager->Initialize(L"", 0), 1);
  EXPECT_TRUE(capture.Contains("() could not add dvn cert, err:") && capture.Contains("ErrCertificateCorrupt"));
  // Trying again does not help as long as the setting names the same file.
  EXPECT_EQ(manager->InitScrSgnOb(nullptr), 1) << "the certificate is still no key";
  std::wstring a = L"x", b = L"y";
  EXPECT_EQ(manager->HasMailbox(L"alice", a, b), 1);
  // The call fails with 1 and leaves the caller's string as it was.
  EXPECT_EQ(a, L"x");
  capture.Detach();
}

}  // namespace
}  // namespace ScriptTest
