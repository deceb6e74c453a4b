#include "EngineCommands.h"

#include "media/AudioDataFormat.h"
#include "media/engine/MediaControl.h"

#include <cstdio>

namespace MediaTool {

namespace {

int EngineUsage(const char* problem) {
  std::fprintf(stderr,
               "tarvo-media: %s\n"
               "usage: tarvo-media info FILE.wav\n"
               "       tarvo-media transcode SRC.wav DST.wav alaw|ulaw|gsm\n"
               "       tarvo-media adjust FILE.wav\n",
               problem);
  return 2;
}

int Info(int argc, char** argv) {
  if (argc != 3) return EngineUsage("info takes one WAV file");
  Media::SMediaControl control;
  Media::SMediaControl::SSoundFileInfo info;
  if (control.GetSoundFileInfo(argv[2], &info)) {
    std::fprintf(stderr, "tarvo-media: cannot read %s as a WAVE file\n", argv[2]);
    return Media::SMediaControl::CannotOpenSource;
  }
  std::printf("tag=%u channels=%u rate=%u bits=%u bytes=%u duration=%u ms\n", unsigned(info.formatTag),
              unsigned(info.channels), unsigned(info.samplesPerSec), unsigned(info.bitsPerSample),
              unsigned(info.dataSize), unsigned(info.durationMs));
  return 0;
}

int Transcode(int argc, char** argv) {
  if (argc != 5) return EngineUsage("transcode takes a source, a destination and a coding");
  const std::string coding = argv[4];
  int value = -1;
  if (coding == "alaw") value = Media::SAudioDataFormat::ALaw;
  if (coding == "ulaw") value = Media::SAudioDataFormat::ULaw;
  if (coding == "gsm") value = Media::SAudioDataFormat::Gsm610;
  if (value < 0) return EngineUsage("transcode: the coding is alaw, ulaw or gsm");
  Media::SMediaControl control;
  std::string destination = argv[3];
  const int result = control.TranscodeFile(argv[2], destination, Media::SAudioDataFormat(160, value, 8000, 16));
  if (result != 0) std::fprintf(stderr, "tarvo-media: transcode failed with result %d\n", result);
  return result;
}

int Adjust(int argc, char** argv) {
  if (argc != 3) return EngineUsage("adjust takes one WAV file");
  Media::SMediaControl control;
  const int result = control.AdjustVolume(argv[2]);
  if (result != 0) std::fprintf(stderr, "tarvo-media: adjust failed with result %d\n", result);
  return result;
}

}  // namespace

bool IsEngineCommand(const std::string& command) {
  return command == "info" || command == "transcode" || command == "adjust";
}

int EngineCommand(int argc, char** argv) {
  const std::string command = argv[1];
  if (command == "info") return Info(argc, argv);
  if (command == "transcode") return Transcode(argc, argv);
  return Adjust(argc, argv);
}

}  // namespace MediaTool
