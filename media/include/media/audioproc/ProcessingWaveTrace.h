// Wave traces of the audio processing: one stereo WAV file per side and endpoint, the left channel
// each frame before processing, the right the same frame after (the processing's own sides, and the
// line canceller's input and output), and the mono test signal a line canceller may send. Written
// files go to the trace folder (or the folder of the "LogFile" setting), readable by the owner only,
// and are opened on the first write; the test signal is opened on the first read.
#pragma once

#include "velklib/WaveFile.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Media {

class SProcessingWaveTrace {
public:
  // What a "MsWavTrace" value asks for, and the part that selected the connection.
  struct SSelection {
    bool lecTestMode = false;  // the value names "testmode"
    bool lecTrace = false;     // "lec"
    bool apTrace = false;      // "ap"
    std::string part;          // the part that matched
    std::string detail;        // what it matched and the verdict, as the trace line shows them
  };

  // A writer ("ApRx", "ApTx", "LecRx", "LecTx") takes a file name that carries the endpoint id and
  // address, a process-wide counter and the endpoint type, in the trace folder (or that of the
  // "LogFile" setting). A reader ("LecTestMode.wav") reads that file of the trace folder, mono.
  SProcessingWaveTrace(const std::string& name, uint32_t endpointId, const void* endpoint, int endpointType,
                       bool writer = true, bool stereo = true);
  ~SProcessingWaveTrace();
  SProcessingWaveTrace(const SProcessingWaveTrace&) = delete;
  SProcessingWaveTrace& operator=(const SProcessingWaveTrace&) = delete;

  // Keeps a copy of the frame before processing; above 512 samples only the first 512 are kept (and
  // traced) and the answer is false.
  bool KeepBefore(const int16_t* frame, int samples);
  // Appends the pairs (before, after) of every sample; false when the file cannot be written.
  bool WritePairs(const int16_t* after, int samples);
  // Reader: the next samples of the file, starting again at the beginning of its data when they
  // would reach its end; false (frame untouched) while the file cannot be opened or read.
  bool Read(int16_t* samples, int count);
  const std::string& Path() const { return path; }
  uint32_t WrittenBytes() const { return written; }
  bool IsOpen() const { return open; }

  // Connection selection by the "MsWavTrace" value: parts split at ',' ';' ':' naming a number
  // (calling or called), "calling->called" or an IPv4 address. `wanted` (may be null) gets the traces
  // the value names and, on a match, the part that matched.
  static bool SelectsConnection(const std::string& value, const std::string& calling, const std::string& called,
                                const std::string& ip, SSelection* wanted);

private:
  bool OpenReader();

  std::string path;
  bool writer;
  bool stereo;
  std::unique_ptr<Tools::SWaveFile> file;
  bool open = false;
  uint32_t written = 0;
  uint32_t readPosition = 0, dataLength = 0, dataOffset = 0;
  int16_t before[512] = {};
  int beforeSamples = 0;
};

}  // namespace Media
