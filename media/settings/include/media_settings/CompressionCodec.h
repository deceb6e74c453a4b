// The codec in which the server compresses recorded audio.
#pragma once

#include <string>

namespace VkMedia {

// The local setting "CompressionCodec" of section "General" ("g729a" when it is not set or empty),
// read on the first call and kept for the life of the process.
std::string GetDefaultCompressionCodec();

}  // namespace VkMedia
