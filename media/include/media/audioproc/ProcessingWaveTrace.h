// Wave traces of the audio processing: one stereo WAV file per side and endpoint, the left channel
// each frame before processing, the right the same frame after. Files go to the trace folder (or the
// folder of the "LogFile" setting), readable by the owner only, and are opened on the first write.
#pragma once

#include "velklib/WaveFile.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Media {

class SProcessingWaveTrace {
public:
  // name: "ApRx", "ApTx"; the file name carries the endpoint id and address, a process-wide counter
  // and the endpoint type.
  SProcessingWaveTrace(const std::string& name, uint32_t endpointId, const void* endpoint, int endpointType);
  ~SProcessingWaveTrace();
  SProcessingWaveTrace(const SProcessingWaveTrace&) = delete;
  SProcessingWaveTrace& operator=(const SProcessingWaveTrace&) = delete;

  // Keeps a copy of the frame before processing; false (nothing kept) above 512 samples.
  bool KeepBefore(const int16_t* frame, int samples);
  // Appends the pairs (before, after) of every sample; false when the file cannot be written.
  bool WritePairs(const int16_t* after, int samples);
  const std::string& Path() const { return path; }
  uint32_t WrittenBytes() const { return written; }

  // Connection selection by the "MsWavTrace" value: parts split at ',' ';' ':' naming a number
  // (calling or called), "calling->called" or an IPv4 address. `apTrace` is set when the value also
  // names "ap".
  static bool SelectsConnection(const std::string& value, const std::string& calling, const std::string& called,
                                const std::string& ip, bool* apTrace);

private:
  std::string path;
  std::unique_ptr<Tools::SWaveFile> file;
  bool open = false;
  uint32_t written = 0;
  int16_t before[512] = {};
  int beforeSamples = 0;
};

}  // namespace Media
