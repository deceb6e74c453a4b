// A recorder of an endpoint's processing: receive frames on the left, transmit frames on the right
// of one stereo WAV file; when finished, a thread of its own mixes the file down to mono, compresses
// it with the recording codec and moves it to its destination under a name that overwrites nothing.
#pragma once

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Thread.h"
#include "velklib/WaveFile.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Media {

class SAudioRecorder : public Tools::SObject {
public:
  class SCompressAndMoveThread : public Tools::SThread {
  public:
    SCompressAndMoveThread(uint32_t endpointId, const std::string& source, const std::string& destination, int codec);
    ~SCompressAndMoveThread() override;
    void Main() override;

  private:
    void MakeMono();
    uint32_t endpointId;
    std::string source, destination;
    int codec;
  };

  explicit SAudioRecorder(uint32_t endpointId);
  ~SAudioRecorder() override;

  // Starts a recording into `path` (owner-only); on CompressAndMove with `compressAndMove` the file
  // goes to `destination` (without ".wav") in `codec` (an audio data format coding id; 8 = GSM).
  bool Open(const std::string& path, const std::string& destination, int codec, bool compressAndMove);
  bool ReceiveSide(const int16_t* frame, int count);
  bool TransmitSide(const int16_t* frame, int count);
  bool CompressAndMove();
  bool HasData() const { return open || dataSize > 0; }

private:
  bool WritePairs(const int16_t* left, const int16_t* right, int count);

  uint32_t endpointId;
  std::unique_ptr<Tools::SWaveFile> file;
  bool open = false;
  std::string path, destination;
  int codec = 8;
  bool compressAndMove = false;
  int frameLength = 0;
  uint32_t dataSize = 0;
  bool receivePending = false;
  int16_t receiveStore[1024] = {};
  int16_t silence[1024] = {};
  Tools::SCriticalSection lock;
};

}  // namespace Media
