// The clock of a conference without a real media source: a receiver that feeds one frame of silence
// into its endpoint every frame period. It sleeps to absolute points of the monotonic clock, so its
// ticks keep an ideal schedule while the drift stays within one period, and restarts the schedule
// from the present moment otherwise (a long stall is not caught up with a burst of frames).
#pragma once

#include "media/engine/MediaChannel.h"

#include <cstdint>

namespace Media {

class SDummySignallingChannel : public SMediaChannel {
public:
  SDummySignallingChannel(SMediaEndpoint* endpoint, int direction, const SAudioDataFormat& format);
  ~SDummySignallingChannel() override;

  int GetDirection() const override { return isReceiver ? 2 : 1; }
  // A transmitting clock does not exist: false with a trace.
  bool Start() override;
  void Receive() override;
  void Transmit() override;
  void PrintOn(std::ostream& out) const override;

  // One step of the schedule, in nanoseconds of the monotonic clock: `tick` is the ideal time of the
  // previous frame (0 before the first). Answers when the next frame is due and updates `tick`.
  static int64_t NextWake(int64_t now, int64_t* tick, int64_t period);

private:
  bool isReceiver;
};

}  // namespace Media
