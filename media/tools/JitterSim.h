// A jitter simulation over the audio buffer: a 20 ms sender with talk spurts, a network that delays,
// loses and reorders packets, the buffer written in arrival order and a clock-driven reader. Once in
// the run the sender's millisecond timestamps wrap at 2^32.
#pragma once

#include "media/AudioBufferEndpoint.h"

#include <cstdint>
#include <string>

namespace MediaTool {

// A stand-in of a media endpoint of the given type for the buffer's owner and readers, without a
// channel or a codec.
class PlainEndpoint : public Media::IAudioBufferEndpoint {
public:
  explicit PlainEndpoint(int type) : type(type) {}
  std::string GetDescription() const override { return type == Rtp ? "(plain rtp)" : "(plain clock)"; }
  int GetEndpointType() const override { return type; }
  bool IsClockDriven() const override { return type == Wave || type == Isdn || type == DummySignalling; }
  bool HasChannel() const override { return false; }
  bool ReadTransmitFrame(const uint8_t*, int16_t*, int, uint32_t) override { return false; }
  bool TriggerReceive() override { return false; }

private:
  int type;
};

struct JitterSimOptions {
  uint32_t seed = 1;
  double minutes = 1;
  int jitterMs = 40;       // each packet's extra delay is drawn from 0 .. jitterMs
  double lossPercent = 0;
  double reorderPercent = 0;
  // Threaded: a writer thread and a reader thread in real time, `speed` times faster than the call.
  // Otherwise both run on one thread in simulated time (deterministic for a seed).
  bool threaded = false;
  int speed = 10;
};

struct JitterSimResult {
  int underruns = 0;
  int inserted = 0;
  int deleted = 0;
  double meanFillMs = 0;
  int level0 = 0;
  int level1 = 0;
  int framesSent = 0;
  int framesWritten = 0;
  int reads = 0;
  bool wrapped = false;  // the timestamps wrapped during the run
};

JitterSimResult RunJitterSim(const JitterSimOptions& options);

// "jitter-sim: underruns U inserted I deleted D mean-fill X ms levels L0..L1"
std::string FormatJitterSim(const JitterSimResult& result);

}  // namespace MediaTool
