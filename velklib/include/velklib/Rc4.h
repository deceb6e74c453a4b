// RC4 stream cipher for the short secrets kept in the settings and the configuration store (PINs,
// passwords), written as hexadecimal text. Each use builds a fresh object on the stack, so every value
// is enciphered from the start of the keystream.
#pragma once

#include <cstdint>
#include <string>

namespace Tools {

class CCryptRC4 {
public:
  // Keyed with the local setting "CipherKey" (section "Security", machine hive: 2 to 512 hexadecimal
  // digits); without a usable setting, with the program's built-in 20-byte key.
  CCryptRC4();
  // Keyed with the given bytes (1 to 256 of them; anything else leaves the cipher unkeyed: all
  // operations then fail or write nothing).
  CCryptRC4(const unsigned char* key, int length);
  CCryptRC4(const CCryptRC4&) = delete;
  CCryptRC4& operator=(const CCryptRC4&) = delete;
  virtual ~CCryptRC4();

  // RC4 over `length` bytes; the keystream goes on from call to call. Input and output may coincide.
  void Crypt(const char* input, char* output, int length);

  // RC4 over strlen(text) bytes, two upper-case hexadecimal digits per byte. No terminating NUL is
  // written: the caller passes a zeroed buffer of 2 * strlen(text) + 1 bytes.
  void EncryptToHex(const char* text, char* output);

  // strlen(hex) / 2 digit pairs (either case) turned into bytes and deciphered into `output`; no
  // terminating NUL. An odd number of digits or a character that is no hexadecimal digit is refused
  // before anything is written or the keystream moves: false.
  bool DecryptFromHex(const char* hex, char* output);

  // RC4 over the UTF-16LE bytes of the text, two lower-case digits per byte (four per BMP character).
  // An empty text leaves `output` unchanged.
  void EncryptToHexW(const std::wstring& text, std::wstring& output);

  // The inverse of EncryptToHexW. Needs a non-empty multiple of four digits (either case); anything
  // else is refused with false and leaves `output` unchanged.
  bool DecryptFromHexW(const std::wstring& hex, std::wstring& output);

  bool IsKeyed() const { return keyed; }

  // Name and section of the local setting that holds the key.
  static const char* const KeySettingSection;
  static const char* const KeySettingName;

private:
  void SetKey(const unsigned char* key, int length);
  unsigned char NextByte();

  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t state[256] = {};
  bool keyed = false;
};

}  // namespace Tools

// Callers throughout the server name the cipher without its namespace.
using Tools::CCryptRC4;
