// A sound file played into a conference: a media source (kind 4) whose output buffer is the
// play-file buffer itself. Files up to three times the cache size are held whole; larger ones (and
// files whose size cannot be read) are loaded in portions while they play.
#pragma once

#include "media/engine/MediaEndpoint.h"

#include <cstdint>
#include <string>

namespace Media {

class SPlayFileEndpoint : public SMediaEndpoint {
public:
  // cacheSize 0: always the whole-file buffer (the voice-mail box); the hold music passes 50000.
  // The format is not used: the buffer converts the file to 8 kHz linear itself.
  SPlayFileEndpoint(const std::wstring& fileName, const SAudioDataFormat& format, int cacheSize, int traceValue);
  ~SPlayFileEndpoint() override;

  // The play-file receiver with the four play parameters (see SPlayFileChannel).
  virtual bool CreateChannel(int32_t p1, int32_t p2, int32_t p3, int32_t p4);
  bool DeleteChannel(int direction) override;

  const std::wstring& GetFileName() const { return fileName; }
  // True when the output buffer loads the file in portions.
  bool UsesCachedBuffer() const { return cached; }
  void PrintOn(std::ostream& out) const override;

private:
  std::wstring fileName;
  bool cached = false;
};

}  // namespace Media
