#include "CompressCommands.h"

#include "media/files/AudiofileCompressorImpl.h"

#include "velklib/String.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace MediaTool {

namespace {

int CompressUsage(const char* problem) {
  std::fprintf(stderr,
               "tarvo-media: %s\n"
               "usage: tarvo-media compress FILE.wav [CODEC-ID]\n"
               "       tarvo-media decompress FILE\n",
               problem);
  return 2;
}

// The compressor of this run: codecs from the list beside the program.
struct Compressor {
  Compressor() : impl(Media::SAudiofileCompressorImpl::Create()) {
    if (impl) impl->Init();
  }
  ~Compressor() {
    if (!impl) return;
    impl->Shutdown();
    impl->DecRef(__FILE__, __LINE__);
  }
  Media::SAudiofileCompressorImpl* impl;
};

}  // namespace

int CompressCommand(int argc, char** argv) {
  if (argc != 3 && argc != 4) return CompressUsage("compress takes a WAV file and an optional codec id");
  int id = 0;
  if (argc == 4) {
    char* end = nullptr;
    const long value = std::strtol(argv[3], &end, 10);
    if (!argv[3][0] || *end || value < 0 || value > 100000) return CompressUsage("the codec id is a whole number");
    id = int(value);
  }
  Compressor compressor;
  if (!compressor.impl) return 2;
  std::wstring out;
  std::string mime;
  const int result = compressor.impl->CompressFile(Tools::ToWideString(argv[2]), L"", L"", L"", L"", id, out, mime,
                                                   "tarvo-media");
  if (result == 0)
    std::printf("%s %s\n", Tools::ToNarrowString(out).c_str(), mime.c_str());
  else if (result == 1)
    std::printf("%s needs no compression\n", argv[2]);
  else
    std::fprintf(stderr, "tarvo-media: compress failed with result %d\n", result);
  return result;
}

int DecompressCommand(int argc, char** argv) {
  if (argc != 3) return CompressUsage("decompress takes one file");
  Compressor compressor;
  if (!compressor.impl) return 2;
  std::wstring out;
  const int result = compressor.impl->DecompressFile(Tools::ToWideString(argv[2]), out, "tarvo-media");
  if (result == 0)
    std::printf("%s\n", Tools::ToNarrowString(out).c_str());
  else if (result == 1)
    std::printf("%s needs no decompression\n", argv[2]);
  else
    std::fprintf(stderr, "tarvo-media: decompress failed with result %d\n", result);
  return result;
}

}  // namespace MediaTool
