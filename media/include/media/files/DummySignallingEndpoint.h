// The silent clock of a conference (kind 7): a media source whose receiver channel writes a frame of
// silence into its output buffer every frame period, so that the conference's mixers run without a
// real media source. The media library registers it as the conferences' clock endpoint.
#pragma once

#include "media/engine/MediaEndpoint.h"

namespace Media {

class SDummySignallingEndpoint : public SMediaEndpoint {
public:
  explicit SDummySignallingEndpoint(int traceValue);
  ~SDummySignallingEndpoint() override;

  // Direction 2 makes the clock; direction 1 is refused; other directions keep no channel.
  virtual bool CreateChannel(const SAudioDataFormat& format, int direction);
  void PrintOn(std::ostream& out) const override;

  // Makes this kind the conferences' clock endpoint (SMediaConference::StartDummySignalling). Done
  // once at start-up by the library itself; callable again after a test unregistered it.
  static void RegisterAsConferenceClock();
};

}  // namespace Media
