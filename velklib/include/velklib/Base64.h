// Base64 of RFC 4648 (the standard alphabet, "=" padding, no line breaks) on OpenSSL's block coder:
// the one codec the mail, the COM wire and script signing share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Tools {

std::string Base64Encode(const void* data, size_t size);
inline std::string Base64Encode(std::string_view bytes) { return Base64Encode(bytes.data(), bytes.size()); }

// Strict: only the alphabet, a length that is a multiple of four, and one or two "=" only at the very
// end. False for anything else, and `out` is then left empty.
bool Base64Decode(std::string_view text, std::string& out);
bool Base64Decode(std::string_view text, std::vector<unsigned char>& out);

}  // namespace Tools
