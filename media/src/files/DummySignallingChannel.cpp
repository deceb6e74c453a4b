#include "media/files/DummySignallingChannel.h"

#include "media/SoundDescription.h"
#include "media/engine/EngineTrace.h"
#include "media/engine/MediaEndpoint.h"

#include "velklib/Trace.h"

#include <cerrno>
#include <ctime>
#include <ostream>

namespace Media {

namespace {

std::string Name(const SMediaEndpoint* e) { return e ? e->GetDescription() : std::string("NULL"); }
int TraceValue(const SMediaEndpoint* e) { return e ? e->GetTraceValue() : 0; }

constexpr int64_t kNsPerMs = 1000000;

int64_t MonotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntil(int64_t when) {
  timespec at{};
  at.tv_sec = when / 1000000000;
  at.tv_nsec = when % 1000000000;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

SDummySignallingChannel::SDummySignallingChannel(SMediaEndpoint* owner, int direction, const SAudioDataFormat& f)
    : SMediaChannel(owner, direction, f), isReceiver(direction == 2) {}

SDummySignallingChannel::~SDummySignallingChannel() {
  if (running.load() || HasThread()) SMediaChannel::Stop();
}

int64_t SDummySignallingChannel::NextWake(int64_t now, int64_t* tick, int64_t period) {
  const int64_t drift = now - period - *tick;
  if (*tick != 0 && drift > -period && drift < period) {
    *tick += period;  // the ideal time of this frame; the next is one period after it
  } else {
    *tick = now;  // too far off the schedule (or the first frame): a new schedule from now
  }
  return *tick + period;
}

bool SDummySignallingChannel::Start() {
  if (!isReceiver) {
    VK_TRACE(Tools::TraceError, ControlTraceModule(), this, TraceValue(endpoint), "SDummySignallingChannel::Start",
             "transmitting channel not implemented, " << Name(endpoint));
    return false;
  }
  running.store(true);
  CreateThread(true);
  return endpoint ? endpoint->OnChannelStarted(this) : true;
}

void SDummySignallingChannel::Receive() {
  static const char* const kName = "SDummySignallingChannel::Receive";
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, TraceValue(endpoint), kName,
           "Receive thread (dummysignalling-channel) started, " << Name(endpoint));
  const int periodMs = format.GetFrameLength() > 0 ? format.GetFrameLength() : 20;
  const int samples = format.GetSamplesPerFrame();
  static const int16_t kSilence[1024] = {};  // 2048 zero bytes
  const int count = samples > 0 && samples <= 1024 ? samples : 160;
  const int64_t period = int64_t(periodMs) * kNsPerMs;
  uint32_t mediaTime = 0;
  int64_t tick = 0;
  while (running.load()) {
    SleepUntil(NextWake(MonotonicNow(), &tick, period));
    if (!running.load()) break;
    if (endpoint) endpoint->ReceiveFrame(kSilence, count, mediaTime, SSoundDescription(SSoundDescription::ZeroSilence));
    mediaTime += static_cast<uint32_t>(periodMs);
  }
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, TraceValue(endpoint), kName,
           "Receive thread (dummysignalling-channel) ended, " << Name(endpoint));
}

void SDummySignallingChannel::Transmit() {
  VK_TRACE(Tools::TraceError, ControlTraceModule(), this, TraceValue(endpoint), "SDummySignallingChannel::Transmit",
           "Transmit not implemented, " << Name(endpoint));
}

void SDummySignallingChannel::PrintOn(std::ostream& out) const { out << "SDummySignallingChannel"; }

}  // namespace Media
