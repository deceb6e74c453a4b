#include "ProcCommands.h"

#include "media/audioproc/CachePlayFileAudioBuffer.h"
#include "media/audioproc/PlayFileAudioBuffer.h"

#include "velklib/Utf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace MediaTool {

namespace {
int UsageError(const char* problem) {
  std::fprintf(stderr, "tarvo-media render: %s\n", problem);
  return 2;
}
bool Number(const char* text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (!text[0] || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}
}  // namespace

int RenderCommand(int argc, char** argv) {
  if (argc < 4) return UsageError("needs FILE.wav OUT.raw");
  long long cached = 0, repeat = 0, gap = 0, offset = 0;
  for (int i = 4; i < argc; i += 2) {
    if (i + 1 >= argc) return UsageError("an option needs its value");
    long long* target = nullptr;
    long long hi = 0;
    if (!std::strcmp(argv[i], "--cached")) target = &cached, hi = 1LL << 30;
    else if (!std::strcmp(argv[i], "--repeat")) target = &repeat, hi = 1000;
    else if (!std::strcmp(argv[i], "--gap")) target = &gap, hi = 600000;
    else if (!std::strcmp(argv[i], "--offset")) target = &offset, hi = 86400000;
    else return UsageError((std::string("unknown option ") + argv[i]).c_str());
    if (!Number(argv[i + 1], 0, hi, target)) return UsageError((std::string("bad value for ") + argv[i]).c_str());
  }
  const std::wstring name = Tools::Utf8ToWide(argv[2]);
  std::unique_ptr<Media::SBaseAudioBuffer> buffer;
  if (cached > 0)
    buffer = std::make_unique<Media::SCachePlayFileAudioBuffer>(nullptr, name, int(cached));
  else
    buffer = std::make_unique<Media::SPlayFileAudioBuffer>(nullptr, name);
  buffer->SetPlayParameters(int(repeat), int(gap), int(offset), 1);
  const Media::SAudioDataFormat format;
  if (!buffer->AttachWriter(format)) {
    std::fprintf(stderr, "tarvo-media render: cannot play %s\n", argv[2]);
    return 1;
  }
  const int reader = buffer->AttachReader(nullptr, format, nullptr, false);
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "tarvo-media render: cannot write %s\n", argv[3]);
    return 1;
  }
  long long frames = 0;
  for (int silentRun = 0; silentRun < 50;) {
    const uint8_t *first = nullptr, *second = nullptr;
    int n1 = 0, n2 = 0, action = 0;
    Media::SSoundDescription sound;
    if (!buffer->ReadLock(reader, &first, &n1, &second, &n2, &sound, &action)) break;
    if (first) out.write(reinterpret_cast<const char*>(first), std::streamsize(n1) * 2);
    if (second) out.write(reinterpret_cast<const char*>(second), std::streamsize(n2) * 2);
    buffer->ReadUnlock(reader);
    if (first || second) {
      ++frames;
      silentRun = 0;
    } else {
      ++silentRun;  // a cache still loading gives silence for a while
    }
    if (sound.Has(Media::SSoundDescription::LastData)) break;
  }
  buffer->DetachReader(reader);
  buffer->DetachWriter();
  std::printf("%lld\n", frames);
  return out ? 0 : 1;
}

}  // namespace MediaTool
