/*
 * Encodes and decodes Base64 with OpenSSL's block functions, adding the strict check and exact
 * length that these lack. Both decoders share one template.
 */
#include "velklib/Base64.h"

#include <openssl/evp.h>

namespace Tools {

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The decoded length of a valid text, or -1.
long ValidLength(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  size_t padding = 0;
  // At most two trailing signs count as padding; one further in fails the alphabet check. "TWE="
  // gives 4 / 4 * 3 - 1 = 2 bytes.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i + padding < text.size(); ++i)
    if (!InAlphabet(text[i])) return -1;
  return static_cast<long>(text.size() / 4 * 3 - padding);
}

template <class Bytes>
bool Decode(std::string_view text, Bytes& out) {
  // Cleared first, so out is empty after a refused text; an empty text succeeds.
  out.clear();
  const long length = ValidLength(text);
  if (length < 0) return false;
  if (text.empty()) return true;
  out.resize(text.size() / 4 * 3);
  // The block coder counts the padding as zero bytes; the length checked above is the true one.
  if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(length));
  return true;
}

}  // namespace

std::string Base64Encode(const void* data, size_t size) {
  // The extra byte takes the terminating zero that EVP_EncodeBlock writes: 4 bytes need 8
  // characters plus 1. The resize below cuts it off.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), static_cast<const unsigned char*>(data), static_cast<int>(size));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) { return Decode(text, out); }
bool Base64Decode(std::string_view text, std::vector<unsigned char>& out) { return Decode(text, out); }

}  // namespace Tools
