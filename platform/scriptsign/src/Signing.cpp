#include "scriptsign/Signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "velklib/Base64.h"
#include "velklib/Utf8.h"

namespace ScriptSign {

namespace {

// Base64 spread over lines: blanks and line breaks are skipped, anything else is decoded strictly.
bool DecodeWrapped(std::string_view text, std::vector<unsigned char>& out) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  return Tools::Base64Decode(compact, out);
}

constexpr size_t kSignatureSize = 64;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kAssociatedData[] = "tarvo-script-encoded-1";

EVP_PKEY* Pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

bool IsEd25519(EVP_PKEY* key) { return key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519; }

struct SBioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using SBio = std::unique_ptr<BIO, SBioDeleter>;

struct SMdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using SMdCtx = std::unique_ptr<EVP_MD_CTX, SMdCtxDeleter>;

struct SCipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using SCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, SCipherCtxDeleter>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 && data ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The next line of `text` from `at`: its text without the line break, and where the next line
// begins (npos after the last one).
std::wstring_view NextLine(std::wstring_view text, size_t& at) {
  size_t end = text.find(L'\n', at);
  std::wstring_view line = text.substr(at, end == std::wstring_view::npos ? std::wstring_view::npos : end - at);
  at = end == std::wstring_view::npos ? std::wstring_view::npos : end + 1;
  return line;
}

std::wstring_view TrimRight(std::wstring_view s) {
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\t' || s.back() == L'\r')) s.remove_suffix(1);
  return s;
}

bool IsBlank(std::wstring_view s) { return TrimRight(s).empty(); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char* ErrorName(int32_t code) {
  switch (code) {
    case Success: return "Success";
    case ErrFailure: return "ErrFailure";
    case ErrNotInitialized: return "ErrNotInitialized";
    case ErrServerNotAvailable: return "ErrServerNotAvailable";
    case ErrFileReadFailed: return "ErrFileReadFailed";
    case ErrFileWriteFailed: return "ErrFileWriteFailed";
    case ErrSignatureCorrupt: return "ErrSignatureCorrupt";
    case ErrCertificateCorrupt: return "ErrCertificateCorrupt";
    case ErrCertificateIdNotFound: return "ErrCertificateIdNotFound";
    case ErrAddingFailed: return "ErrAddingFailed";
    case ErrSigningFailed: return "ErrSigningFailed";
    case ErrSignatureNotFound: return "ErrSignatureNotFound";
    case ErrNoMemory: return "ErrNoMemory";
    case ErrVariantDoesNotContainBSTR: return "ErrVariantDoesNotContainBSTR";
    case ErrNotImplemented: return "ErrNotImplemented";
    case ErrRequiredModuleNotFound: return "ErrRequiredModuleNotFound";
    case ErrInvalidArgument: return "ErrInvalidArgument";
    default: return "<unknown>";
  }
}

// ---- keys ---------------------------------------------------------------------------------------

SKey::SKey() = default;
SKey::~SKey() { EVP_PKEY_free(Pkey(key)); }
SKey::SKey(SKey&& other) noexcept : key(std::exchange(other.key, nullptr)) {}
SKey& SKey::operator=(SKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(Pkey(key));
    key = std::exchange(other.key, nullptr);
  }
  return *this;
}

bool SKey::LoadPublicPem(std::string_view pem) {
  SBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  EVP_PKEY* loaded = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!IsEd25519(loaded)) {
    EVP_PKEY_free(loaded);
    return false;
  }
  EVP_PKEY_free(Pkey(key));
  key = loaded;
  return true;
}

bool SKey::LoadPrivatePem(std::string_view pem) {
  SBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  // No pass phrase: an encrypted key is refused rather than prompted for.
  EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (!IsEd25519(loaded)) {
    EVP_PKEY_free(loaded);
    return false;
  }
  EVP_PKEY_free(Pkey(key));
  key = loaded;
  return true;
}

bool SKey::Generate() {
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!made) return false;
  EVP_PKEY_free(Pkey(key));
  key = made;
  return true;
}

std::string SKey::PublicPem() const {
  if (!key) return {};
  SBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), Pkey(key)) != 1) return {};
  return BioText(bio.get());
}

std::string SKey::PrivatePem() const {
  if (!key) return {};
  SBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), Pkey(key), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return BioText(bio.get());
}

// ---- signature blocks -----------------------------------------------------------------------------

SBlock FindSignatureBlock(std::wstring_view text, std::wstring_view prefix) {
  SBlock block;
  const std::wstring begin = std::wstring(prefix) + std::wstring(kSignatureBegin);
  // The last begin line that starts a line: a signed script may quote another's block earlier.
  size_t at = text.rfind(begin);
  while (at != std::wstring_view::npos && at != 0 && text[at - 1] != L'\n')
    at = at == 0 ? std::wstring_view::npos : text.rfind(begin, at - 1);
  if (at == std::wstring_view::npos) return block;
  block.state = SBlock::Malformed;
  block.contentEnd = at;

  size_t next = at;
  std::wstring_view lines[4];
  for (auto& line : lines) {
    if (next == std::wstring_view::npos) return block;
    line = TrimRight(NextLine(text, next));
  }
  if (lines[0] != begin) return block;
  const std::wstring algorithm = std::wstring(prefix) + L"alg=";
  const std::wstring sig = std::wstring(prefix) + L"sig=";
  if (lines[1].substr(0, algorithm.size()) != algorithm || lines[1].substr(algorithm.size()) != L"ed25519")
    return block;
  if (lines[2].substr(0, sig.size()) != sig) return block;
  if (lines[3] != std::wstring(prefix) + std::wstring(kSignatureEnd)) return block;
  while (next != std::wstring_view::npos)
    if (!IsBlank(NextLine(text, next))) return block;

  std::wstring_view encoded = lines[2].substr(sig.size());
  std::string narrow;
  for (wchar_t c : encoded) {
    if (c > 0x7F) return block;
    narrow += static_cast<char>(c);
  }
  if (!DecodeWrapped(narrow, block.signature) || block.signature.size() != kSignatureSize) {
    block.signature.clear();
    return block;
  }
  block.state = SBlock::Found;
  return block;
}

std::string SignedBytes(std::wstring_view content) {
  std::string bytes = Tools::WideToUtf8(content);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

int32_t VerifyText(std::wstring_view text, std::wstring_view prefix, const SKey& publicKey) {
  SBlock block = FindSignatureBlock(text, prefix);
  if (block.state == SBlock::NotFound) return ErrSignatureNotFound;
  if (block.state == SBlock::Malformed) return ErrSignatureCorrupt;
  if (!publicKey.IsSet()) return ErrCertificateCorrupt;
  const std::string bytes = SignedBytes(text.substr(0, block.contentEnd));
  SMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, Pkey(publicKey.Handle())) != 1)
    return ErrCertificateCorrupt;
  const int ok = EVP_DigestVerify(ctx.get(), block.signature.data(), block.signature.size(),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return ok == 1 ? Success : ErrSignatureCorrupt;
}

std::wstring MakeSignatureBlock(std::wstring_view content, std::wstring_view prefix, const SKey& privateKey,
                                std::wstring_view eol) {
  if (!privateKey.IsSet()) return {};
  const std::string bytes = SignedBytes(content);
  SMdCtx ctx(EVP_MD_CTX_new());
  unsigned char signature[kSignatureSize];
  size_t length = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, Pkey(privateKey.Handle())) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1 ||
      length != kSignatureSize)
    return {};
  const std::string encoded = Tools::Base64Encode(signature, length);
  std::wstring block;
  block += std::wstring(prefix) + std::wstring(kSignatureBegin) + std::wstring(eol);
  block += std::wstring(prefix) + L"alg=ed25519" + std::wstring(eol);
  block += std::wstring(prefix) + L"sig=" + std::wstring(encoded.begin(), encoded.end()) + std::wstring(eol);
  block += std::wstring(prefix) + std::wstring(kSignatureEnd) + std::wstring(eol);
  return block;
}


// ---- encoding ---------------------------------------------------------------------------------------

bool GenerateCipherKey(SCipherKey& key) { return RAND_bytes(key.data(), static_cast<int>(key.size())) == 1; }

bool ReadCipherKeyFile(const std::string& path, SCipherKey& key, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "cannot open the key file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string content;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (st.st_mode & 077) != 0) {
    ::close(fd);
    error = "the key file " + path + " may be read or written by other users (mode must be 0600)";
    return false;
  }
  char buffer[256];
  ssize_t n = 0;
  while (ok && (n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < 4096) content.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (!ok || n < 0) {
    error = "cannot read the key file " + path;
    return false;
  }
  std::string digits;
  for (char c : content)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') digits += c;
  if (digits.size() != key.size() * 2) {
    error = "the key file " + path + " holds no key of 64 hexadecimal digits";
    return false;
  }
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = HexDigit(digits[2 * i]);
    const int lo = HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      error = "the key file " + path + " holds no key of 64 hexadecimal digits";
      return false;
    }
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool WriteCipherKeyFile(const std::string& path, const SCipherKey& key, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot create the key file " + path + ": " + std::strerror(errno);
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : key) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += '\n';
  const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    error = "cannot write the key file " + path;
  }
  return ok;
}

std::wstring EncodeText(std::wstring_view text, std::wstring_view prefix, const SCipherKey& key, std::wstring_view eol) {
  const std::string plain = Tools::WideToUtf8(text);
  std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(sealed.data(), kNonceSize) != 1) return {};
  SCipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kAssociatedData),
                        static_cast<int>(sizeof kAssociatedData - 1)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + kNonceSize + plain.size()) != 1)
    return {};
  const std::string encoded = Tools::Base64Encode(sealed.data(), sealed.size());
  std::wstring out = std::wstring(prefix) + std::wstring(kEncodedMarker) + std::wstring(eol);
  for (size_t at = 0; at < encoded.size(); at += 76) {
    const std::string line = encoded.substr(at, 76);
    out += std::wstring(line.begin(), line.end()) + std::wstring(eol);
  }
  return out;
}

int32_t DecodeText(std::wstring_view encoded, std::wstring_view prefix, const SCipherKey& key, std::wstring& plain) {
  const std::wstring marker = std::wstring(prefix) + std::wstring(kEncodedMarker);
  if (encoded.substr(0, marker.size()) != marker) return ErrFailure;
  std::string narrow;
  for (wchar_t c : encoded.substr(marker.size())) {
    if (c > 0x7F) return ErrFailure;
    narrow += static_cast<char>(c);
  }
  std::vector<unsigned char> sealed;
  if (!DecodeWrapped(narrow, sealed)) return ErrFailure;
  if (sealed.size() < kNonceSize + kTagSize) return ErrSignatureCorrupt;
  const size_t size = sealed.size() - kNonceSize - kTagSize;
  std::string out(size, '\0');
  SCipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kAssociatedData),
                        static_cast<int>(sizeof kAssociatedData - 1)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                        sealed.data() + kNonceSize, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + kNonceSize + size) != 1)
    return ErrFailure;
  // The tag decides: bytes that were changed give no text at all.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &length) != 1)
    return ErrSignatureCorrupt;
  plain = Tools::Utf8ToWide(out);
  return Success;
}

}  // namespace ScriptSign
