// The buffer of a play-file endpoint whose sound file is held whole: the file (PCM, A-law, mu-law or
// GSM; 8000, 16000, 22000 or 22050 Hz; mono or stereo) is converted to 8 kHz linear when the writer
// attaches, and every reader plays it at its own position with repetitions, a silent gap after each
// play but the last, a start offset, and pause and resume for all readers. The end of the last play
// is announced once to the owning endpoint's filters. Nothing is written into it.
#pragma once

#include "media/BaseAudioBuffer.h"
#include "media/audioproc/PlayFileReaders.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Media {

class SPlayFileAudioBuffer : public SBaseAudioBuffer {
public:
  // Files whose audio data exceeds this many bytes are refused (a header may claim anything).
  static constexpr uint32_t kDefaultMaxDataBytes = 200u * 1024 * 1024;

  SPlayFileAudioBuffer(IAudioBufferEndpoint* endpoint, const std::wstring& fileName);
  ~SPlayFileAudioBuffer() override;

  bool WriteLock(uint8_t** location, uint32_t timestamp, const SSoundDescription& sound, int coded,
                 int codedLength) override;
  bool WriteUnlock() override;
  bool ReadLock(int readerId, const uint8_t** first, int* firstLength, const uint8_t** second, int* secondLength,
                SSoundDescription* sound, int* action) override;
  bool ReadUnlock(int readerId) override;
  bool AttachWriter(const SAudioDataFormat& format) override;
  bool DetachWriter() override;
  int AttachReader(Tools::SSyncPointAck* signalNewData, const SAudioDataFormat& format,
                   IAudioBufferEndpoint* readerEndpoint, bool callTransmitOnce) override;
  bool DetachReader(int readerId) override;
  bool SetSignallingMechanism(int readerId, Tools::SSyncPointAck* signalNewData, bool callTransmitOnce) override;
  bool WaitForNewData(int readerId, int timeoutMs) override;
  // repeatCount: plays after the first (all bits set: nothing plays); gap after each play but the
  // last; the start offset counts from the start or back from the end of the audio.
  void SetPlayParameters(int repeatCount, int gapMs, int startOffsetMs, int offsetFromStart) override;
  bool SetReaderVolume(int volume, int readerId) override;
  int GetReaderVolume(int readerId) override;
  bool PausePlay();
  bool ContinuePlay();

  // Converts a whole WAV file to 8 kHz 16-bit mono; false (with a trace naming `who`) for a file
  // that cannot be opened in three tries, an unsupported coding or rate, or one too large.
  static bool LoadFile(const std::wstring& name, std::vector<int16_t>& pcm, const std::string& who,
                       uint32_t maxDataBytes = kDefaultMaxDataBytes);

  int AudioSamples() const { return play.AudioBytes() / 2; }
  const std::wstring& FileName() const { return fileName; }

private:
  std::wstring fileName;
  uint32_t fileSize = 0;
  std::vector<int16_t> pcm;
  bool paused = false;
  SPlayFileReaders play;
};

}  // namespace Media
