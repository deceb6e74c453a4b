#include "ChannelPlat.h"
#include "velklib/Rc4.h"

#include <cstring>
#include <string>
#include <vector>

#include "velklib/Config.h"
#include "velklib/Trace.h"

namespace Tools {

const char* const CCryptRC4::KeySettingSection = "Security";
const char* const CCryptRC4::KeySettingName = "CipherKey";

namespace {

// The built-in key is never stored in one piece: it is picked out of this table through the index
// table when a cipher is built, and the working copy is wiped at once. Values stored by one build can
// only be read back by builds with the same two tables (or the same "CipherKey" setting).
const unsigned char keyTable[64] = {
    0x5e, 0x91, 0x2c, 0xd7, 0x08, 0xb3, 0x6a, 0xf1, 0x44, 0x1f, 0xc8, 0x73, 0x9a, 0x25, 0xe0, 0x3b,
    0x87, 0x52, 0xfd, 0x16, 0xa9, 0x6e, 0x31, 0xcc, 0x0b, 0x94, 0x4f, 0xe2, 0x7d, 0x38, 0xb5, 0x60,
    0xdb, 0x02, 0x99, 0x4a, 0x1d, 0xf6, 0x83, 0x2e, 0xc1, 0x7a, 0x35, 0xae, 0x58, 0x0f, 0xe9, 0x96,
    0x21, 0xbc, 0x67, 0x12, 0xfa, 0x4d, 0x88, 0xd3, 0x3e, 0xa5, 0x70, 0x1b, 0xc6, 0x59, 0x04, 0xef};

const unsigned char keyIndex[20] = {17, 3,  42, 58, 9,  27, 61, 36, 12, 50,
                                    5,  44, 21, 33, 63, 0,  38, 55, 14, 29};

constexpr int builtInKeyLength = 20;
constexpr int workBufferSize = 100;

// Zeroes that the compiler may not drop as dead stores.
void Wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

unsigned VelkLibModule() { return Plat::IoTraceModule(); }

// The key from the local setting; false when the setting is missing or unusable.
bool ReadKeySetting(unsigned char* key, int* length) {
  std::string text;
  try {
    SConfig config(CCryptRC4::KeySettingSection, 4);
    text = config.GetString(CCryptRC4::KeySettingName);
  } catch (...) {
    return false;
  }
  if (text.empty()) return false;
  bool ok = text.size() % 2 == 0 && text.size() <= 512;
  for (size_t i = 0; ok && i < text.size(); i += 2) {
    int hi = HexValue(static_cast<unsigned char>(text[i]));
    int lo = HexValue(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0)
      ok = false;
    else
      key[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  Wipe(text.data(), text.size());
  if (!ok) {
    Wipe(key, 256);
    VK_TRACE(TraceWarning, VelkLibModule(), nullptr, 0, "CCryptRC4::CCryptRC4",
             "() setting \"" << CCryptRC4::KeySettingName
                             << "\" is not 2 to 512 hexadecimal digits; the built-in key is used");
    return false;
  }
  *length = static_cast<int>(text.size() / 2);
  return true;
}

}  // namespace

CCryptRC4::CCryptRC4() {
  unsigned char work[workBufferSize > 256 ? workBufferSize : 256];
  int length = 0;
  if (!ReadKeySetting(work, &length)) {
    for (int i = 0; i < builtInKeyLength; ++i) work[i] = keyTable[keyIndex[i]];
    length = builtInKeyLength;
  }
  SetKey(work, length);
  Wipe(work, sizeof work);
}

CCryptRC4::CCryptRC4(const unsigned char* key, int length) {
  if (key != nullptr && length >= 1 && length <= 256) SetKey(key, length);
}

CCryptRC4::~CCryptRC4() {
  Wipe(&x, sizeof x);
  Wipe(&y, sizeof y);
  Wipe(state, sizeof state);
}

void CCryptRC4::SetKey(const unsigned char* key, int length) {
  for (uint32_t i = 0; i < 256; ++i) state[i] = i;
  uint32_t j = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    j = (j + state[i] + key[i % static_cast<uint32_t>(length)]) & 0xFF;
    uint32_t t = state[i];
    state[i] = state[j];
    state[j] = t;
  }
  x = 0;
  y = 0;
  keyed = true;
}

unsigned char CCryptRC4::NextByte() {
  x = (x + 1) & 0xFF;
  y = (y + state[x]) & 0xFF;
  uint32_t t = state[x];
  state[x] = state[y];
  state[y] = t;
  return static_cast<unsigned char>(state[(state[x] + state[y]) & 0xFF]);
}

void CCryptRC4::Crypt(const char* input, char* output, int length) {
  if (!keyed || input == nullptr || output == nullptr) return;
  for (int i = 0; i < length; ++i)
    output[i] = static_cast<char>(static_cast<unsigned char>(input[i]) ^ NextByte());
}

void CCryptRC4::EncryptToHex(const char* text, char* output) {
  static const char digits[] = "0123456789ABCDEF";
  if (!keyed || text == nullptr || output == nullptr) return;
  for (size_t i = 0, n = strlen(text); i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]) ^ NextByte();
    output[2 * i] = digits[b >> 4];
    output[2 * i + 1] = digits[b & 0x0F];
  }
}

bool CCryptRC4::DecryptFromHex(const char* hex, char* output) {
  if (!keyed || hex == nullptr || output == nullptr) return false;
  size_t n = strlen(hex);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (HexValue(static_cast<unsigned char>(hex[i])) < 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    int b = HexValue(static_cast<unsigned char>(hex[i])) << 4 |
            HexValue(static_cast<unsigned char>(hex[i + 1]));
    output[i / 2] = static_cast<char>(b ^ NextByte());
  }
  return true;
}

void CCryptRC4::EncryptToHexW(const std::wstring& text, std::wstring& output) {
  static const wchar_t digits[] = L"0123456789abcdef";
  if (!keyed || text.empty()) return;
  std::vector<uint16_t> units;
  units.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 | (c >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      // Beyond the Unicode range there is no UTF-16 form; the replacement character stands in.
      units.push_back(static_cast<uint16_t>(c > 0x10FFFF ? 0xFFFD : c));
    }
  }
  std::wstring out;
  out.reserve(units.size() * 4);
  for (uint16_t u : units) {
    for (unsigned char b : {static_cast<unsigned char>(u & 0xFF), static_cast<unsigned char>(u >> 8)}) {
      unsigned char e = b ^ NextByte();
      out.push_back(digits[e >> 4]);
      out.push_back(digits[e & 0x0F]);
    }
  }
  output = std::move(out);
}

bool CCryptRC4::DecryptFromHexW(const std::wstring& hex, std::wstring& output) {
  if (!keyed || hex.empty() || hex.size() % 4 != 0) return false;
  for (wchar_t c : hex)
    if (c > 0x7F || HexValue(static_cast<int>(c)) < 0) return false;
  std::vector<uint16_t> units;
  units.reserve(hex.size() / 4);
  for (size_t i = 0; i < hex.size(); i += 4) {
    unsigned char lo = static_cast<unsigned char>(
        (HexValue(static_cast<int>(hex[i])) << 4 | HexValue(static_cast<int>(hex[i + 1]))) ^ NextByte());
    unsigned char hi = static_cast<unsigned char>(
        (HexValue(static_cast<int>(hex[i + 2])) << 4 | HexValue(static_cast<int>(hex[i + 3]))) ^
        NextByte());
    units.push_back(static_cast<uint16_t>(hi << 8 | lo));
  }
  std::wstring out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  output = std::move(out);
  return true;
}

}  // namespace Tools
