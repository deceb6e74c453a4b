// Signatures and encoding of routing scripts, the operations behind the signing component and
// tarvo-scriptsign.
//
// A signed script ends in four comment lines (the comment prefix of VBScript is "'"):
//   '$$$SignatureBegin$$$
//   'alg=ed25519
//   'sig=<Base64 of the 64-byte Ed25519 signature>
//   '$$$SignatureEnd$$$
// The signature covers the UTF-8 bytes of the text before the first of these lines, every CRLF made
// LF, so the same text verifies whatever line ends an editor gave it. Only blank lines may follow the
// block.
//
// An encoded script is the line "'$$$Encoded$$$" followed by Base64 (lines of any length) of
// nonce (12 bytes), ciphertext and tag (16 bytes) of AES-256-GCM over the UTF-8 bytes of a signed
// script, with the associated data "tarvo-script-encoded-1". Decoding authenticates the bytes and
// then verifies the signature inside.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ScriptSign {

// The component's error codes (what callers receive in their error-code out parameter).
enum EError : int32_t {
  Success = 0,
  ErrFailure = 1,
  ErrNotInitialized = 2,
  ErrServerNotAvailable = 3,
  ErrFileReadFailed = 4,
  ErrFileWriteFailed = 5,
  ErrSignatureCorrupt = 6,
  ErrCertificateCorrupt = 7,
  ErrCertificateIdNotFound = 8,
  ErrAddingFailed = 9,
  ErrSigningFailed = 10,
  ErrSignatureNotFound = 11,
  ErrNoMemory = 12,
  ErrVariantDoesNotContainBSTR = 13,
  ErrNotImplemented = 14,
  ErrRequiredModuleNotFound = 16,
  ErrInvalidArgument = 18
};

// "Success", "ErrFailure" ...; "<unknown>" for any other value.
const char* ErrorName(int32_t code);

inline constexpr std::wstring_view kSignatureBegin = L"$$$SignatureBegin$$$";
inline constexpr std::wstring_view kSignatureEnd = L"$$$SignatureEnd$$$";
inline constexpr std::wstring_view kEncodedMarker = L"$$$Encoded$$$";

// An Ed25519 key (public or private), owned.
class SKey {
public:
  SKey();
  ~SKey();
  SKey(SKey&& other) noexcept;
  SKey& operator=(SKey&& other) noexcept;
  SKey(const SKey&) = delete;
  SKey& operator=(const SKey&) = delete;

  // A PEM text of a public key (SubjectPublicKeyInfo) or of a private key (PKCS#8). False, and the
  // key unchanged, for anything that is no Ed25519 key.
  bool LoadPublicPem(std::string_view pem);
  bool LoadPrivatePem(std::string_view pem);
  // A new private key.
  bool Generate();
  // The PEM forms; empty when the key does not hold that part.
  std::string PublicPem() const;
  std::string PrivatePem() const;

  bool IsSet() const { return key != nullptr; }
  void* Handle() const { return key; }  // the library's key object

private:
  void* key = nullptr;
};

// Where a signature block lies in a text.
struct SBlock {
  enum EState { NotFound, Malformed, Found } state = NotFound;
  size_t contentEnd = 0;             // the text before the block's first line
  std::vector<unsigned char> signature;
};
SBlock FindSignatureBlock(std::wstring_view text, std::wstring_view prefix);

// The bytes a signature covers: UTF-8 of the text, CRLF made LF.
std::string SignedBytes(std::wstring_view content);

// Success, ErrSignatureNotFound, ErrSignatureCorrupt (a bad block or a signature that does not
// match) or ErrCertificateCorrupt (no usable key).
int32_t VerifyText(std::wstring_view text, std::wstring_view prefix, const SKey& publicKey);

// The block for `content` (which should end with a line break), each line ended by `eol`.
// Empty when the key cannot sign.
std::wstring MakeSignatureBlock(std::wstring_view content, std::wstring_view prefix, const SKey& privateKey,
                                std::wstring_view eol);

using SCipherKey = std::array<unsigned char, 32>;

// A new random key for encoding.
bool GenerateCipherKey(SCipherKey& key);
// The key file: 64 hexadecimal digits (blanks and a line break around them allowed). Refused when
// other users may read or write it; `error` says why.
bool ReadCipherKeyFile(const std::string& path, SCipherKey& key, std::string& error);
// Writes a new key file, mode 0600; refuses to replace an existing file.
bool WriteCipherKeyFile(const std::string& path, const SCipherKey& key, std::string& error);

// The encoded form of a text (the marker line, then Base64 lines of 76 characters, each ended by
// `eol`). Empty on failure.
std::wstring EncodeText(std::wstring_view text, std::wstring_view prefix, const SCipherKey& key, std::wstring_view eol);
// The plain text of an encoded one: Success, ErrSignatureCorrupt (not authentic), or ErrFailure
// (no marker, no Base64). The signature inside is not checked here.
int32_t DecodeText(std::wstring_view encoded, std::wstring_view prefix, const SCipherKey& key, std::wstring& plain);

}  // namespace ScriptSign
