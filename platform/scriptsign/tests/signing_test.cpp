// Script signatures and encoding: the formats (also against signatures made by the openssl program),
// the component's answers and the tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ThreadTestSupport.h"
#include "com/ClassTable.h"
#include "com/Variant.h"
#include "scriptsign/ScriptSign.h"
#include "velklib/Base64.h"
#include "scriptsign/Signing.h"
#include "vbscript/ScriptText.h"
#include "velklib/Home.h"
#include "velklib/Utf8.h"

namespace {

using namespace ScriptSign;
namespace fs = std::filesystem;

// Checks script signing at three levels: the signature and encoding functions on wide strings, the
// component that offers them through its interfaces, and the command-line tool run through the
// shell. The helpers make keys, append signature blocks and keep their files in one folder under
// the home folder, where files of an earlier test stay until a test removes them. What the tool
// signs is checked again with VerifyText in this process, so tool and functions must agree on the
// format. The component tests also set and delete the machine key "Options", which DecodeScript
// depends on.
ThreadTest::TestProcess* g_process = nullptr;
// Runs during static initialization, before the first test. GoogleTest takes ownership of the
// environment and deletes it, so nothing here may do so.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

// Must end in a line break, because Signed puts the block directly behind it and a begin line that
// doesn't start a line isn't found. The CRLF line ends matter too: the LF test gets its variant by
// dropping them.
const std::wstring kScript = L"' ScriptVersion: 1\r\nSub main\r\n  PBXCall.Alerting\r\nEnd Sub\r\n";

// An existing folder is no error for create_directories, so each test can call this without an
// order between them.
fs::path Dir() {
  fs::path dir = fs::path(Tools::Plat::HomeFolder()) / "scriptsign";
  fs::create_directories(dir);
  return dir;
}

// A file that can't be opened gives an empty string, so callers notice it only through their own
// checks on the content.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next chmod or command uses it.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the exit code of the command, or -1 when the shell didn't end by a normal exit. Output
// is dropped, so the tests judge the tool by exit codes and written files only.
int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// EXPECT instead of ASSERT, because a fatal assertion needs a function returning void.
SKey NewKey() {
  SKey key;
  EXPECT_TRUE(key.Generate());
  return key;
}

// Goes through the PEM text, so the result carries just the public half, as a key loaded from a
// certificate file does.
SKey PublicOf(const SKey& key) {
  SKey pub;
  EXPECT_TRUE(pub.LoadPublicPem(key.PublicPem()));
  return pub;
}

// The signature covers exactly the text passed in; the block is appended afterwards and isn't part
// of what is signed.
std::wstring Signed(const std::wstring& text, const SKey& key) { return text + MakeSignatureBlock(text, L"'", key, L"\r\n"); }

TEST(Signatures, SignedTextsVerifyWhateverTheirLineEnds) {
  const SKey key = NewKey();
  const SKey pub = PublicOf(key);
  const std::wstring text = Signed(kScript, key);
  EXPECT_EQ(VerifyText(text, L"'", pub), Success);
  // The same script saved with LF line ends still verifies: CRLF is LF for the signature.
  std::wstring lf;
  // Removes the CR from the content and from the block lines alike, so both must be read
  // independently of the line ends.
  for (wchar_t c : text)
    if (c != L'\r') lf += c;
  EXPECT_EQ(VerifyText(lf, L"'", pub), Success);
  EXPECT_EQ(VerifyText(text + L"\r\n  \r\n", L"'", pub), Success) << "blank lines may follow the block";
  EXPECT_EQ(VerifyText(text, L"'", PublicOf(NewKey())), ErrSignatureCorrupt) << "another key";
}

TEST(Signatures, ChangedTextsAndBrokenBlocksAreRefused) {
  const SKey key = NewKey();
  const SKey pub = PublicOf(key);
  const std::wstring good = Signed(kScript, key);
  // The offset of the block's begin line; the last case inserts code there, so that the marker no
  // longer starts a line.
  const size_t block = good.find(L"'$$$SignatureBegin$$$");
  // Skips the five characters 'sig= and so points at the first Base64 character of the signature.
  const size_t sig = good.find(L"'sig=") + 5;
  // Each case edits its own copy of the good text, so the cases don't affect each other. They fix
  // the border between the two answers: without a begin line at the start of a line there is no
  // signature, and with one any damage counts as corrupt. Cutting 8 Base64 characters removes 6
  // bytes, so the rest is still well-formed Base64 but holds 58 bytes instead of 64.
  struct Case {
    const char* what;
    std::wstring text;
    int32_t expected;
  } cases[] = {
      {"one changed character", std::wstring(good).replace(good.find(L"Alerting"), 1, L"a"), ErrSignatureCorrupt},
      {"no block", kScript, ErrSignatureNotFound},
      {"empty text", L"", ErrSignatureNotFound},
      {"begin line only", kScript + L"'$$$SignatureBegin$$$\r\n", ErrSignatureCorrupt},
      {"another algorithm", std::wstring(good).replace(good.find(L"ed25519"), 7, L"rsa2048"), ErrSignatureCorrupt},
      {"signature no Base64", std::wstring(good).replace(sig, 4, L"!!!!"), ErrSignatureCorrupt},
      {"signature cut short", std::wstring(good).erase(sig, 8), ErrSignatureCorrupt},
      {"code after the block", good + L"Sub other\r\nEnd Sub\r\n", ErrSignatureCorrupt},
      {"no end line", good.substr(0, good.find(L"'$$$SignatureEnd$$$")), ErrSignatureCorrupt},
      {"block inside a line", std::wstring(good).insert(block, L"x = 1 "), ErrSignatureNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(VerifyText(c.text, L"'", pub), c.expected) << c.what;
}

TEST(Signatures, SignaturesOfTheOpensslProgramVerify) {
  // The documented bytes, signed by openssl over the raw message, with the block added by hand.
  const fs::path dir = Dir();
  // Key, public key and signature all come from openssl here, so a mistake shared by signing and
  // verifying in our own code would show up.
  ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + (dir / "o.key").string()), 0);
  ASSERT_EQ(Shell("openssl pkey -in " + (dir / "o.key").string() + " -pubout -out " + (dir / "o.pub").string()), 0);
  // SignedBytes gives the exact message under the signature. With -rawin openssl takes the file as
  // the message itself and not as a finished digest.
  WriteBytes(dir / "content.bin", SignedBytes(kScript));
  ASSERT_EQ(Shell("openssl pkeyutl -sign -rawin -inkey " + (dir / "o.key").string() + " -in " +
                (dir / "content.bin").string() + " -out " + (dir / "sig.bin").string()),
            0);
  const std::string sig = ReadBytes(dir / "sig.bin");
  // An Ed25519 signature is always 64 raw bytes.
  ASSERT_EQ(sig.size(), 64u);
  const std::string b64 = Tools::Base64Encode(sig);
  // Base64 is plain ASCII, so widening it character by character is exact. The block has LF line
  // ends behind a CRLF script, which must verify as well.
  const std::wstring text = kScript + L"'$$$SignatureBegin$$$\n'alg=ed25519\n'sig=" + std::wstring(b64.begin(), b64.end()) +
                            L"\n'$$$SignatureEnd$$$\n";
  SKey pub;
  ASSERT_TRUE(pub.LoadPublicPem(ReadBytes(dir / "o.pub")));
  EXPECT_EQ(VerifyText(text, L"'", pub), Success);
}

TEST(Encoding, EncodedTextsComeBackOnlyWithTheirKeyAndUnchanged) {
  SCipherKey key{};
  ASSERT_TRUE(GenerateCipherKey(key));
  // The added line has characters outside ASCII, so the round trip also covers the conversion to
  // bytes and back.
  const std::wstring encoded = EncodeText(kScript + L"' \u00e4\u20ac\n", L"'", key, L"\n");
  // rfind with position 0 looks only at the start, so this means "begins with".
  ASSERT_EQ(encoded.rfind(L"'$$$Encoded$$$\n", 0), 0u);
  std::wstring plain;
  EXPECT_EQ(DecodeText(encoded, L"'", key, plain), Success);
  EXPECT_EQ(plain, kScript + L"' \u00e4\u20ac\n");

  std::wstring changed = encoded;
  wchar_t& c = changed[changed.size() / 2];
  // An A becomes B and anything else becomes A, so the character is certain to differ from before.
  c = c == L'A' ? L'B' : L'A';
  // Emptied first, so that the check below shows that a failed decoding leaves no text behind.
  plain.clear();
  EXPECT_EQ(DecodeText(changed, L"'", key, plain), ErrSignatureCorrupt);
  EXPECT_TRUE(plain.empty());
  SCipherKey other = key;
  // Flips a single bit of the key, which must be enough to refuse the text.
  other[0] ^= 1;
  EXPECT_EQ(DecodeText(encoded, L"'", other, plain), ErrSignatureCorrupt);
  // A body that isn't Base64, or a text without the marker line, is ErrFailure;
  // ErrSignatureCorrupt is for well-formed input that doesn't fit the key.
  EXPECT_EQ(DecodeText(L"'$$$Encoded$$$\n%%%\n", L"'", key, plain), ErrFailure);
  EXPECT_EQ(DecodeText(kScript, L"'", key, plain), ErrFailure);
}

TEST(Encoding, KeyFilesMustBePrivateAndWellFormed) {
  const fs::path dir = Dir();
  SCipherKey key{};
  SCipherKey read{};
  std::string error;
  ASSERT_TRUE(GenerateCipherKey(key));
  const fs::path path = dir / "enc.key";
  // WriteCipherKeyFile refuses an existing file, so one left by an earlier run must go first.
  fs::remove(path);
  ASSERT_TRUE(WriteCipherKeyFile(path.string(), key, error)) << error;
  // Masked with perms::all, so only the permission bits for owner, group and others are compared.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(WriteCipherKeyFile(path.string(), key, error)) << "an existing key is never replaced";
  ASSERT_TRUE(ReadCipherKeyFile(path.string(), read, error)) << error;
  EXPECT_EQ(read, key);
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(ReadCipherKeyFile(path.string(), read, error));
  EXPECT_NE(error.find("other users"), std::string::npos) << error;
  // Gets mode 0600 below, so that the refusal comes from the short content and not from the
  // permissions.
  WriteBytes(dir / "short.key", "abcd\n");
  ::chmod((dir / "short.key").c_str(), 0600);
  EXPECT_FALSE(ReadCipherKeyFile((dir / "short.key").string(), read, error));
  EXPECT_FALSE(ReadCipherKeyFile((dir / "missing.key").string(), read, error));
}

// ---- the component ----

class Component : public ::testing::Test {
protected:
  // Takes the path of a client: register, look up the class by its ProgID, create the object, then
  // InitComponent. Without that last call the methods answer ErrNotInitialized, as the fresh
  // object further down shows. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(RegisterClass(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(kProgId, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, ITarvoScriptSign3::Iid, sign.PutVoid()), S_OK);
    int32_t error = -1;
    ASSERT_EQ(sign->InitComponent(0, 1, &error), S_OK);
    ASSERT_EQ(error, Success);
  }
  // Puts both results into one number: the certificate's id on success, the negated error code
  // otherwise. Tests therefore compare with -ErrCertificateCorrupt and expect ids above 0.
  int32_t Add(const std::string& pem) {
    Com::SBstr text(Tools::ToWideString(pem));
    Com::SComVariant id;
    int32_t error = -1;
    EXPECT_EQ(sign->AddCertificate(text.Get(), 0, &id, &error), S_OK);
    return error == Success ? id.lVal : -error;
  }
  // The HRESULT, the error code and the signer.
  struct Outcome {
    HRESULT hr;
    int32_t error;
    int32_t signer;
  };
  // Hands the HRESULT back unchecked, because an unknown id is meant to fail the call itself. The
  // signer is 0 when the component left no VT_I4 in the variant.
  Outcome Verify(const std::wstring& text, int32_t id) {
    Com::SBstr script(text), prefix(L"'"), description(L"callrouting.vbs, scope: User");
    Com::SComVariant signer;
    int32_t error = -1;
    HRESULT hr = sign->VerifyScript(script.Get(), prefix.Get(), id, description.Get(), 42, &signer, &error);
    return {hr, error, signer.vt == VT_I4 ? signer.lVal : 0};
  }

  Com::SComPtr<ITarvoScriptSign3> sign;
};

TEST_F(Component, AnswersByCertificateAndSignature) {
  const SKey key = NewKey();
  const int32_t id = Add(key.PublicPem());
  ASSERT_GT(id, 0);
  const std::wstring text = Signed(kScript, key);
  Outcome ok = Verify(text, id);
  EXPECT_EQ(ok.hr, S_OK);
  EXPECT_EQ(ok.error, Success);
  EXPECT_EQ(ok.signer, id);

  EXPECT_EQ(Add("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"), -ErrCertificateCorrupt);
  EXPECT_EQ(Add(key.PrivatePem()), -ErrCertificateCorrupt) << "a private key is no certificate";
  // An unsigned text is told before the certificate is looked at; a signed one with an unknown id
  // fails the call, so that the caller renews its ids.
  Outcome unsignedText = Verify(kScript, 999);
  EXPECT_EQ(unsignedText.hr, S_OK);
  EXPECT_EQ(unsignedText.error, ErrSignatureNotFound);
  Outcome unknown = Verify(text, 999);
  EXPECT_LT(unknown.hr, 0);
  EXPECT_EQ(unknown.error, ErrCertificateIdNotFound);

  int32_t error = -1;
  EXPECT_EQ(sign->RemoveCertificate(id, &error), S_OK);
  EXPECT_EQ(error, Success);
  // Removing the same id twice is still a successful call; only the error code tells that the id
  // is gone.
  EXPECT_EQ(sign->RemoveCertificate(id, &error), S_OK);
  EXPECT_EQ(error, ErrCertificateIdNotFound);
  EXPECT_EQ(Verify(text, id).error, ErrCertificateIdNotFound);

  // A second object, asked for by the oldest interface and left without InitComponent.
  Com::SComPtr<ITarvoScriptSign> fresh;
  ASSERT_EQ(CreateComponent(ITarvoScriptSign::Iid, fresh.PutVoid()), S_OK);
  Com::SBstr script(text), prefix(L"'");
  Com::SComVariant signer;
  EXPECT_EQ(fresh->VerifyScript(script.Get(), prefix.Get(), 1, &signer, &error), S_OK);
  EXPECT_EQ(error, ErrNotInitialized);
  Com::SComPtr<ITarvoScriptSign2> v2;
  EXPECT_EQ(fresh.As(v2), S_OK) << "every version from one object";
}

TEST_F(Component, DecodesWithTheConfiguredKeyAndVerifiesInside) {
  const SKey key = NewKey();
  const int32_t id = Add(key.PublicPem());
  SCipherKey cipher{};
  ASSERT_TRUE(GenerateCipherKey(cipher));
  // Signed first and encoded afterwards, so the block lies inside the encoded text and
  // DecodeScript can verify it after decoding.
  const std::wstring encoded = EncodeText(Signed(kScript, key), L"'", cipher, L"\n");
  // The script variant goes both ways: it holds the encoded text before the call and the plain one
  // after a success. It is therefore set anew for each call.
  auto decode = [&](const std::wstring& text, Com::SComVariant& script) {
    script = Com::SComVariant(text);
    Com::SBstr prefix(L"'");
    Com::SComVariant signer;
    int32_t error = -1;
    EXPECT_EQ(sign->DecodeScript(&script, prefix.Get(), id, &signer, &error), S_OK);
    return error;
  };
  Com::SComVariant script;
  ThreadTest::DeleteMachineKey("Options");
  // Without the key setting, encoded scripts can't be handled at all, which has its own error
  // code.
  EXPECT_EQ(decode(encoded, script), ErrRequiredModuleNotFound);

  const fs::path keyFile = Dir() / "component.key";
  fs::remove(keyFile);
  std::string error;
  ASSERT_TRUE(WriteCipherKeyFile(keyFile.string(), cipher, error));
  // Relative to the home folder.
  ThreadTest::SetMachineString("Options", kEncodeKeySetting, "scriptsign/component.key");
  EXPECT_EQ(decode(encoded, script), Success);
  // The CRLF line ends and the block come back as they were; the LF given to EncodeText doesn't
  // change the text inside.
  EXPECT_EQ(Com::BstrToWString(script.bstrVal), Signed(kScript, key));

  const std::wstring unsignedEncoded = EncodeText(kScript, L"'", cipher, L"\n");
  EXPECT_EQ(decode(unsignedEncoded, script), ErrSignatureNotFound);
  EXPECT_EQ(Com::BstrToWString(script.bstrVal), unsignedEncoded) << "nothing delivered";
  ::chmod(keyFile.c_str(), 0640);
  // The mode 0640 set above lets the group read the key file, and that alone makes the component
  // refuse it.
  EXPECT_EQ(decode(encoded, script), ErrFileReadFailed);
  ThreadTest::DeleteMachineKey("Options");
}

// ---- the tool ----

size_t BomSizeOf(const std::string& bytes) {
  // The UTF-8 mark has three bytes and either UTF-16 mark two; 0 means that the text starts at the
  // first byte.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return 3;
  if (bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0) return 2;
  return 0;
}

const std::string kTool = TARVO_SCRIPTSIGN_TOOL;

TEST(Tool, SignsKeepingTheEncodingAndVerifies) {
  const fs::path dir = Dir() / "tool";
  // keygen refuses an existing private key, so the folder must start empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string priv = (dir / "dvn.key").string(), pub = (dir / "dvn.pem").string();
  ASSERT_EQ(Shell(kTool + " keygen " + priv + " " + pub), 0);
  EXPECT_EQ(fs::status(priv).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Shell(kTool + " keygen " + priv + " " + pub), 1) << "keys are never overwritten";

  // One file for each way of reading: UTF-8 without a final line break, so that the tool must add
  // one; bytes that aren't valid UTF-8 and fall back to Windows-1252; and UTF-16LE. The last has
  // its length given as 10, two bytes of mark and four characters, since its zero bytes would
  // otherwise end the string.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"utf8.vbs", "' ScriptVersion: 2\nSub main\nEnd Sub"},
      {"cp1252.vbs", "' ScriptVersion: 2\r\n' K\xF6ln \x80\r\nSub main\r\nEnd Sub\r\n"},
      {"utf16.vbs", std::string("\xFF\xFE'\0 \0S\0\n\0", 10)},
  };
  SKey certificate;
  ASSERT_TRUE(certificate.LoadPublicPem(ReadBytes(pub)));
  for (const Case& c : cases) {
    const fs::path in = dir / c.name, out = dir / (std::string("signed-") + c.name);
    WriteBytes(in, c.bytes);
    ASSERT_EQ(Shell(kTool + " sign --key " + priv + " " + in.string() + " " + out.string()), 0) << c.name;
    const std::string signedBytes = ReadBytes(out);
    EXPECT_EQ(signedBytes.compare(0, c.bytes.size(), c.bytes), 0) << c.name << ": the original bytes stay";
    // Read back the way the server reads scripts.
    EXPECT_EQ(VerifyText(Vbs::DecodeScriptBytes(signedBytes), L"'", certificate), Success) << c.name;
    std::string changed = signedBytes;
    // Changes the third byte after the mark: the S of ScriptVersion becomes s in the 8-bit files,
    // and the blank becomes a zero character in the UTF-16 one. The block itself stays intact.
    changed[BomSizeOf(c.bytes) + 2] ^= 0x20;
    EXPECT_EQ(VerifyText(Vbs::DecodeScriptBytes(changed), L"'", certificate), ErrSignatureCorrupt) << c.name;
  }
  const std::string utf8 = (dir / "signed-utf8.vbs").string();
  EXPECT_EQ(Shell(kTool + " verify --cert " + pub + " " + utf8), 0);
  // Signing again replaces the block.
  const size_t size = ReadBytes(utf8).size();
  // Input and output are the same file. An equal size afterwards shows that the old block was
  // replaced and no second line break was added.
  ASSERT_EQ(Shell(kTool + " sign --key " + priv + " " + utf8 + " " + utf8), 0);
  EXPECT_EQ(ReadBytes(utf8).size(), size);
  EXPECT_EQ(Shell(kTool + " verify --cert " + pub + " " + (dir / "utf8.vbs").string()), 1) << "unsigned";
  EXPECT_EQ(Shell(kTool + " verify --cert " + priv + " " + (dir / "utf8.vbs").string()), 1) << "no certificate";
  // Calls that don't fit the usage end with 2, while refused input ends with 1.
  EXPECT_EQ(Shell(kTool + " sign " + (dir / "utf8.vbs").string()), 2);
  EXPECT_EQ(Shell(kTool + " frobnicate"), 2);

  const std::string enc = (dir / "enc.key").string();
  ASSERT_EQ(Shell(kTool + " keygen --encode-key " + enc), 0);
  const std::string encoded = (dir / "encoded.vbs").string();
  ASSERT_EQ(Shell(kTool + " encode --encode-key " + enc + " --key " + priv + " " + (dir / "utf8.vbs").string() + " " + encoded), 0);
  EXPECT_EQ(ReadBytes(encoded).rfind("'$$$Encoded$$$\n", 0), 0u);
  EXPECT_EQ(Shell(kTool + " verify --cert " + pub + " --encode-key " + enc + " " + encoded), 0);
  // The same file passed just above with its key, so only the missing option causes this refusal.
  EXPECT_EQ(Shell(kTool + " verify --cert " + pub + " " + encoded), 1) << "encoded needs its key";
}

}  // namespace
