// The process-wide media control: default buffer counts, the line-echo-canceller statistics, the
// thread value of the media channel threads, and the sound-file operations that the voice-mail,
// recording and compression code use on WAV files (volume normalisation, conversion to linear PCM,
// transcoding, format and length).
//
// The first instance becomes the process's media control; while several live, the process's one is
// always a living instance (the oldest), so destroying the first never leaves a dangling pointer.
// The file operations keep no state here and may run on any thread.
#pragma once

#include "velklib/Object.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Tools {
class STransportAddress;
}

namespace Media {

class SAudioDataFormat;

class SMediaControl : public Tools::SObject {
public:
  // Results of the file operations.
  enum FileResult : int {
    Done = 0,
    CannotOpenSource = 1,
    UnsupportedVolumeFormat = 2,
    CannotReplace = 3,
    CannotCreate = 4,
    UnsupportedSourceFormat = 5,
    UnsupportedDestinationFormat = 6
  };

  struct SSoundFileInfo {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint32_t dataSize = 0;
    uint32_t durationMs = 0;
  };

  SMediaControl();
  ~SMediaControl() override;
  SMediaControl(const SMediaControl&) = delete;
  SMediaControl& operator=(const SMediaControl&) = delete;

  // The process's media control, or null.
  static SMediaControl* Instance();
  // The thread value of the process's media control (30000 without one).
  static int CurrentThreadValue();

  virtual int GetThreadValue() const { return threadValue; }
  virtual int GetSecondValue() const { return secondValue; }
  virtual const Tools::STransportAddress& GetDefaultLocalAddress() const;
  virtual bool GetSoundDevice(const std::string& name, int direction, int* id) const;
  virtual bool SetSoundDevice(const std::string& name, int direction, int id);
  virtual bool GetUseDirectSound() const { return useDirectSound; }
  // This platform has no DirectSound: asking for it answers false and leaves it off.
  virtual bool SetUseDirectSound(bool use);

  void AddLecInfo(bool switchedOff, unsigned seconds);
  unsigned GetLecConnections() const { return lecConnections.load(); }
  unsigned GetLecSwitchedOff() const { return lecSwitchedOff.load(); }
  unsigned GetLecAverage() const { return lecAverage; }
  int GetDefaultTxBuffers() const { return txBuffers; }
  int GetDefaultRxBuffers() const { return rxBuffers; }

  // Brings a mono 16-bit PCM file to the standard loudness in place.
  int AdjustVolume(const std::string& file);
  // The destination: equal to the source replaces it; empty asks for a new temporary file and
  // receives its name; anything else is the file to write.
  int ConvertFileToPCM(const std::string& source, std::string& destination);
  // Only the codings aLaw, uLaw and Gsm610 of `format` are accepted.
  int TranscodeFile(const std::string& source, std::string& destination, const SAudioDataFormat& format);
  // True when the file cannot be read (the inverted sense is the interface's), false when filled.
  bool GetSoundFileInfo(const std::string& file, SSoundFileInfo* info);
  static bool GetDefaultCompressionCodec(std::string& name);

  // Tests: called with the temporary file's name once it is complete, before it replaces its source.
  using ReplaceHook = void (*)(const std::string& tempFile);
  static void SetReplaceHook(ReplaceHook hook);

private:
  int timerResolution = 1;
  int threadValue = 30000;
  int secondValue = 30000;
  std::unordered_map<std::string, int> soundDevices;
  int txBuffers = 3;
  int rxBuffers = 3;
  bool useDirectSound = false;
  bool directSoundAvailable = false;
  std::atomic<unsigned> lecConnections{0};
  std::atomic<unsigned> lecSwitchedOff{0};
  unsigned lecAverage = 0;
  mutable std::mutex deviceLock;
};

}  // namespace Media
