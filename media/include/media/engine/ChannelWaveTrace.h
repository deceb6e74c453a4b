// A wave trace file of a media channel (written when the trace module "MsChnWav" is at level 4):
// created in the trace folder at the first write, named after the endpoint, the tag and a
// process-wide counter, finished (chunk sizes written) when the writer goes.
#pragma once

#include "velklib/WaveFile.h"

#include <string>

namespace Media {

class SMediaEndpoint;

class SChannelWaveTrace {
public:
  SChannelWaveTrace(const Tools::SWaveFormat& format, const std::string& tag, const SMediaEndpoint* endpoint);
  ~SChannelWaveTrace();
  SChannelWaveTrace(const SChannelWaveTrace&) = delete;
  SChannelWaveTrace& operator=(const SChannelWaveTrace&) = delete;

  bool Write(const void* bytes, int count);
  const std::string& GetFileName() const { return fileName; }
  unsigned GetBytesWritten() const { return bytesWritten; }

private:
  Tools::SWaveFile file;
  std::string fileName;
  Tools::SWaveFormat format;
  unsigned bytesWritten = 0;
  bool open = false;
  bool failed = false;
};

}  // namespace Media
