// The readers of a play-file buffer and where each one is in the play: its byte position in the
// converted audio (8 kHz 16-bit), the repetitions, the silent gap after each play but the last, the
// start offset, where a new reader joins and where the next one resumes, the reader volumes, the
// one end announcement and the real-time pacing. The whole-file and the striped buffer share it and
// differ only in where a frame's samples come from. It takes no lock: its buffer calls it under the
// buffer's own lock (WaitForNewData takes that lock itself, to release it before sleeping).
#pragma once

#include "media/SoundDescription.h"

#include "velklib/Lock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace Media {

class IAudioBufferEndpoint;

class SPlayFileReaders {
public:
  struct SReader {
    bool locked = false;
    uint32_t lastWakeMs = 0;
    int frameBytes = 320;
    int pos = 0;
    int volume = 100;
    uint32_t playsDone = 0;
    Tools::SSyncPointAck* event = nullptr;
  };

  SReader* Find(int readerId);
  bool Empty() const { return readers.empty(); }
  std::map<int, SReader>& All() { return readers; }
  // A new reader joins the first one's position (or resumes where the last one left); the lowest
  // free id.
  int Attach(Tools::SSyncPointAck* signal, int frameSamples);
  // The next reader resumes here (at the start when this one had played everything).
  bool Detach(int readerId);
  bool SetSignal(int readerId, Tools::SSyncPointAck* signal);
  bool SetVolume(int volume, int readerId);
  int Volume(int readerId);
  bool Unlock(int readerId);

  // repeatCount: plays after the first (all bits set: nothing plays); the gap follows each play but
  // the last; the start offset counts from the start or back from the end of the audio.
  void SetPlayParameters(int repeatCount, int gapMs, int startOffsetMs, int offsetFromStart);
  int GapBytes() const { return 8 * 2 * gapMs; }
  // The converted audio and its end with the gap, in bytes; a new play announces its end again.
  void SetAudio(int audioBytes, int endBytes);
  int AudioBytes() const { return audioBytes; }
  int EndBytes() const { return endBytes; }

  // True when the reader has nothing (more) to play: it gets silence.
  bool Finished(const SReader& r) const;
  // Before the first frame of the first play: the start offset moves the reader.
  void ApplyStartOffset(SReader& r) const;
  // The kind of a frame by its samples: a sample of magnitude 100 or more is signal, above 5 low
  // signal, else none.
  static uint32_t Classify(const uint8_t* first, int firstBytes, const uint8_t* second, int secondBytes);
  // After a frame of `r` was located (first and second span, in bytes, the second being the wrap to
  // the start) and classified: moves the reader on, through the gap and the repetitions, shortens the
  // frame at the end of the last play and announces that end once. Lengths leave in samples.
  void Advance(int readerId, SReader& r, const uint8_t** first, int* firstLength, const uint8_t** second,
               int* secondLength, SSoundDescription* sound, int* action);

  // The end of the last play: the frame is marked LastData and every filter of `endpoint` hears of it,
  // once per play. `traceName`, `traceObject` and `describe` name the buffer in the trace line.
  void BindAnnouncement(IAudioBufferEndpoint* endpoint, const void* traceObject, const char* traceName,
                        std::function<std::string()> describe);

  // Real-time pacing of a reader: sleeps until its next frame is due (false after one frame time of
  // `idleFrameMs` for an unknown reader). Takes `lock` to look the reader up.
  bool WaitForNewData(Tools::SMutex& lock, int readerId, int idleFrameMs);
  // How long to sleep now for frames of frameMs: keeps lastWakeMs on a frame grid while the reader is
  // less than one frame early or late, else starts a new grid.
  static int PaceSleep(uint32_t* lastWakeMs, int frameMs, uint32_t now);

private:
  void AnnounceEnd(int readerId, SSoundDescription* sound);

  std::map<int, SReader> readers;
  uint32_t repeatCount = 0xFFFFFFFFu;
  int gapMs = 0;
  int startOffsetMs = 0;
  bool offsetFromStart = true;
  int resumePos = 0;
  int audioBytes = 0;
  int endBytes = 0;
  bool lastDataSignalled = false;
  IAudioBufferEndpoint* endpoint = nullptr;
  const void* traceObject = nullptr;
  const char* traceName = "";
  std::function<std::string()> describe;
};

}  // namespace Media
