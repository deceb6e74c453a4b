#include "media_settings/CompressionCodec.h"

#include "velklib/Config.h"

namespace VkMedia {

namespace {

const char* const kDefaultCodec = "g729a";

std::string ReadCompressionCodec() {
  Tools::SConfig general("General", Tools::SConfig::SourceRegistry);
  std::string codec = general.GetStringWithDefault("CompressionCodec", kDefaultCodec);
  return codec.empty() ? std::string(kDefaultCodec) : codec;
}

}  // namespace

std::string GetDefaultCompressionCodec() {
  // Read once; the first callers of several threads wait for the one that reads.
  static const std::string codec = ReadCompressionCodec();
  return codec;
}

}  // namespace VkMedia
