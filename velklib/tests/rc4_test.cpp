/*
 * Pins the RC4 cipher to published keystreams, then checks its hex text forms, its refusal of
 * malformed input and the key used when none is given. The cipher state moves on with the bytes
 * processed, so text can be read back only by an object that stands at the same keystream
 * position; the round trips therefore use a fresh object for each direction. The last test stores
 * keys in the machine settings, where the default constructor finds them.
 */
#include "velklib/Rc4.h"

#include "velklib/Config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Two digits make one byte, so "0102" gives 1 and 2. A single digit left at the end is dropped.
std::vector<unsigned char> Bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The key and the stream are hex text for Bytes; the offset counts keystream bytes from the start.
struct KeystreamVector {
  const char* key;
  int offset;
  const char* stream;  // 16 keystream bytes at `offset`
};

// Published keystream of RC4 (RFC 6229, section 2).
const KeystreamVector rfc6229[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
    {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
     "eaa6bd25880bf93d3f5d1e4ca2611d91"},
    {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
};

TEST(CCryptRC4, ReproducesTheRfc6229KeystreamThroughAnInjectedKey) {
  for (const auto& v : rfc6229) {
    SCOPED_TRACE(std::string(v.key) + " @" + std::to_string(v.offset));
    auto key = Bytes(v.key);
    CCryptRC4 cipher(key.data(), static_cast<int>(key.size()));
    ASSERT_TRUE(cipher.IsKeyed());
    // Keystream = RC4 over zero bytes; skip to the offset in uneven steps so that the state carries
    // over from call to call.
    std::vector<char> zeros(static_cast<size_t>(v.offset) + 16, 0), out(zeros.size());
    // Offset 240 is split into calls of 80 and 176 bytes. At offset 0 the first call has length 0
    // and must leave the state alone.
    int first = v.offset / 3;
    cipher.Crypt(zeros.data(), out.data(), first);
    cipher.Crypt(zeros.data() + first, out.data() + first, static_cast<int>(zeros.size()) - first);
    auto expected = Bytes(v.stream);
    // XOR with zero changes nothing, so the output is the keystream itself.
    EXPECT_EQ(0, memcmp(out.data() + v.offset, expected.data(), 16));
  }
}

TEST(CCryptRC4, KeyLengthsOutsideOneTo256LeaveTheCipherUnkeyed) {
  // One byte longer than the longest key allowed, so that even the length 257 stays within the
  // array.
  unsigned char key[257] = {1};
  for (int length : {0, -1, 257}) {
    CCryptRC4 cipher(key, length);
    EXPECT_FALSE(cipher.IsKeyed());
    char out[4] = {};
    // Without a key the result is an empty text, not the readable input.
    cipher.EncryptToHex("abc", out);
    EXPECT_STREQ("", out);
    EXPECT_FALSE(cipher.DecryptFromHex("00", out));
  }
  CCryptRC4 none(nullptr, 5);
  EXPECT_FALSE(none.IsKeyed());
}

TEST(CCryptRC4, HexFormsRoundTripOnFreshObjects) {
  const unsigned char key[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  for (const char* text : {"1", "1234", "a longer secret with spaces & symbols \x7f\xc3\xa4"}) {
    SCOPED_TRACE(text);
    size_t n = strlen(text);
    // Each byte needs two digits, plus the terminator: "1" takes 3 characters of hex. The zero
    // fill terminates the deciphered text.
    std::vector<char> hex(2 * n + 1, 0), back(n + 1, 0);
    {
      CCryptRC4 enc(key, sizeof key);
      enc.EncryptToHex(text, hex.data());
    }
    EXPECT_EQ(2 * n, strlen(hex.data()));
    // The narrow form writes upper-case digits, the wide form below lower-case ones.
    EXPECT_EQ(std::string::npos, std::string(hex.data()).find_first_not_of("0123456789ABCDEF"));
    {
      CCryptRC4 dec(key, sizeof key);
      ASSERT_TRUE(dec.DecryptFromHex(hex.data(), back.data()));
    }
    EXPECT_STREQ(text, back.data());
  }
  // The first byte of "1" under the RFC key: '1' (0x31) XOR 0xB2.
  char hex[3] = {};
  CCryptRC4(key, sizeof key).EncryptToHex("1", hex);
  EXPECT_STREQ("83", hex);
}

TEST(CCryptRC4, WideHexFormsRoundTripFourDigitsPerCharacter) {
  const unsigned char key[] = {0x83, 0x32, 0x22, 0x77, 0x2a};
  for (std::wstring text : {std::wstring(L"P"), std::wstring(L"Pa\u00dfwort\u20ac"),
                            std::wstring(L"x\U0001F600y")}) {
    std::wstring hex, back;
    CCryptRC4(key, sizeof key).EncryptToHexW(text, hex);
    // Text is enciphered in 16-bit units, four digits each. U+1F600 is one wchar_t here but needs
    // two units, so "x", the emoji and "y" make 4 units and 16 digits.
    size_t units = text.size() + (text.find(L'\U0001F600') != std::wstring::npos ? 1 : 0);
    EXPECT_EQ(4 * units, hex.size());
    EXPECT_EQ(std::wstring::npos, hex.find_first_not_of(L"0123456789abcdef"));
    ASSERT_TRUE(CCryptRC4(key, sizeof key).DecryptFromHexW(hex, back));
    EXPECT_EQ(text, back);
    // Upper-case digits read back the same.
    std::wstring upper = hex;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    std::wstring back2;
    ASSERT_TRUE(CCryptRC4(key, sizeof key).DecryptFromHexW(upper, back2));
    EXPECT_EQ(text, back2);
  }
  std::wstring untouched = L"keep";
  // Empty text leaves the output string as it was and does not clear it.
  CCryptRC4(key, sizeof key).EncryptToHexW(L"", untouched);
  EXPECT_EQ(L"keep", untouched);
}

TEST(CCryptRC4, MalformedHexIsRefusedWithoutWritingOrMovingTheKeystream) {
  const unsigned char key[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  // Covers odd lengths, characters that are no hex digits, a "0x" prefix and bytes above 0x7F. In
  // "B2 3" and "B2-3" the first pair is good, so the whole text must be checked before anything is
  // written.
  for (const char* bad : {"B", "B23", "B2 3", "G0", "0x", "B2-3", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    CCryptRC4 cipher(key, sizeof key);
    char out[8] = {'#', '#', '#', '#', '#', '#', '#', 0};
    EXPECT_FALSE(cipher.DecryptFromHex(bad, out));
    EXPECT_STREQ("#######", out);
    // The refusal did not consume keystream: the next good text deciphers from the start.
    ASSERT_TRUE(cipher.DecryptFromHex("83", out));
    EXPECT_EQ('1', out[0]);
  }
  // The wide form takes only whole groups of four digits, so 2 and 6 digits fail. Empty text is
  // refused here, whereas the narrow form accepts it.
  for (const wchar_t* bad : {L"", L"00", L"000000", L"00g0", L"0\u00e400"}) {
    std::wstring out = L"keep";
    EXPECT_FALSE(CCryptRC4(key, sizeof key).DecryptFromHexW(bad, out));
    EXPECT_EQ(L"keep", out);
  }
  CCryptRC4 cipher(key, sizeof key);
  char out[1] = {'#'};
  EXPECT_TRUE(cipher.DecryptFromHex("", out));
  // Empty text writes nothing at all, not even a terminator.
  EXPECT_EQ('#', out[0]);
}

TEST(CCryptRC4, BuiltInKeyIsTheSameForEveryObjectAndDiffersFromTheText) {
  char a[17] = {}, b[17] = {};
  CCryptRC4().EncryptToHex("12345678", a);
  CCryptRC4().EncryptToHex("12345678", b);
  EXPECT_STREQ(a, b);
  EXPECT_EQ(16u, strlen(a));
  // This is the plain hex of "12345678", which would appear if nothing were enciphered.
  EXPECT_STRNE("3132333435363738", a);
  char back[9] = {};
  ASSERT_TRUE(CCryptRC4().DecryptFromHex(a, back));
  EXPECT_STREQ("12345678", back);
}

TEST(CCryptRC4, KeySettingReplacesTheBuiltInKeyAndBadValuesFallBack) {
  char builtIn[3] = {};
  // Has to be taken before the loop stores a key, as it is the reference for the fallback cases.
  CCryptRC4().EncryptToHex("1", builtIn);
  Tools::SConfig config(CCryptRC4::KeySettingSection, Tools::SConfig::SourceMachine);
  struct Case {
    const char* setting;
    const char* hexOfOne;  // "1" enciphered; null: the built-in key's text
  } cases[] = {
      {"0102030405", "83"},  // 0x31 XOR the first keystream byte 0xB2
      {"0102030405060708", "A6"},
      {"010203040", nullptr},  // odd number of digits
      {"01020304zz", nullptr},
      {"", nullptr},
  };
  // The setting holds the key as hex text. For the eight-byte key the first keystream byte is
  // 0x97, and 0x31 XOR 0x97 gives 0xA6. The empty value comes last, which leaves the built-in key
  // in force when the test ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_TRUE(config.SetBinary(CCryptRC4::KeySettingName, c.setting, static_cast<int>(strlen(c.setting))));
    char hex[3] = {};
    // A new object per case, because the key is chosen at construction.
    CCryptRC4().EncryptToHex("1", hex);
    EXPECT_STREQ(c.hexOfOne ? c.hexOfOne : builtIn, hex);
  }
}

}  // namespace
