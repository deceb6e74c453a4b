// Doubles of the endpoint, channel and processing tests: an endpoint of any kind and role with an
// output buffer, a stand-in processing that moves frames between buffers (the real processing is
// built elsewhere), a channel whose thread bodies the test chooses, and a filter notifier that runs
// a function.
#pragma once

#include "media/AudioBuffer.h"
#include "media/engine/AudioProcessingItf.h"
#include "media/engine/MediaChannel.h"
#include "media/engine/MediaConference.h"
#include "media/engine/MediaEndpoint.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace EngineTest {

using Media::SMediaEndpoint;

// A filter notifier that runs a function with the record and the endpoint.
class FilterFunction : public SMediaEndpoint::SFilterNotifierFunction {
public:
  using Body = std::function<void(const SMediaEndpoint::SFilterInfo&, SMediaEndpoint*)>;
  explicit FilterFunction(Body body) : SFilterNotifierFunction(nullptr), body(std::move(body)) {}
  void OnFilter(const SMediaEndpoint::SFilterInfo& filter, SMediaEndpoint* endpoint) override { body(filter, endpoint); }

private:
  Body body;
};

inline Tools::SNotifier Notifier(FilterFunction::Body body) { return Tools::SNotifier(new FilterFunction(std::move(body))); }

// Moves frames: received frames into the output buffer, the inputs' frames (added with saturation)
// out to the transmitter; evaluates the endpoint's filters on both sides. Enough for frames to flow
// through conferences; no signal processing.
class PassThroughProcessing : public Media::IAudioProcessing {
public:
  explicit PassThroughProcessing(SMediaEndpoint* endpoint) : endpoint(endpoint) {}
  ~PassThroughProcessing() override {
    std::lock_guard<std::recursive_mutex> g(lock);
    for (auto& [buffer, reader] : inputs) buffer->DetachReader(reader);
    if (writer) writer->DetachWriter();
  }

  void Activate() override { active = true; }
  void Deactivate() override { active = false; }
  bool AddBuffer(Media::SBaseAudioBuffer* buffer, int, bool isWriter, const Media::SAudioDataFormat& format) override {
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!buffer) return false;
    if (isWriter) {
      if (writer == buffer) return true;
      writer = buffer;
      return buffer->AttachWriter(format);
    }
    for (auto& in : inputs)
      if (in.first == buffer) return true;
    const int reader = buffer->AttachReader(nullptr, format, endpoint, false);
    if (reader < 0) return false;
    inputs.emplace_back(buffer, reader);
    ++adds;
    return true;
  }
  bool RemoveBuffer(Media::SBaseAudioBuffer* buffer) override {
    std::lock_guard<std::recursive_mutex> g(lock);
    if (buffer == writer) {
      writer->DetachWriter();
      writer = nullptr;
      return true;
    }
    for (auto it = inputs.begin(); it != inputs.end(); ++it) {
      if (it->first != buffer) continue;
      buffer->DetachReader(it->second);
      inputs.erase(it);
      ++removes;
      return true;
    }
    return false;
  }
  bool SetInputVolume(int volume, Media::SBaseAudioBuffer* buffer) override {
    lastVolume = volume;
    return true;
  }
  bool ReceiveOnce(const int16_t* samples, int count, uint32_t timestamp, const Media::SSoundDescription& d) override {
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!active || !writer) return false;
    uint8_t* location = nullptr;
    if (!writer->WriteLock(&location, timestamp, d, 0, 0)) return false;
    const int n = std::min(count, writer->GetFormat().GetSamplesPerFrame());
    if (samples) std::memcpy(location, samples, size_t(n) * 2);
    writer->WriteUnlock();
    endpoint->EvaluateFilters(SMediaEndpoint::DirReceiver, count, d.IsSilence(), std::string());
    ++received;
    return true;
  }
  bool TransmitOnce(int16_t* buffer, int* count, Media::SSoundDescription* d, bool) override {
    std::lock_guard<std::recursive_mutex> g(lock);
    *count = 0;
    if (!active) return false;
    std::fill(buffer, buffer + 160, 0);
    bool any = false;
    for (auto& [input, reader] : inputs) {
      const uint8_t* first = nullptr;
      const uint8_t* second = nullptr;
      int firstLength = 0, secondLength = 0, action = 0;
      Media::SSoundDescription sound;
      if (!input->ReadLock(reader, &first, &firstLength, &second, &secondLength, &sound, &action)) continue;
      const auto* pcm = reinterpret_cast<const int16_t*>(first);
      for (int i = 0; i < std::min(firstLength / 2, 160); ++i)
        buffer[i] = int16_t(std::clamp(int(buffer[i]) + pcm[i], -32767, 32767));
      input->ReadUnlock(reader);
      any = true;
    }
    *count = 160;
    if (d) d->Set(any ? Media::SSoundDescription::NoSilence : Media::SSoundDescription::ZeroSilence);
    endpoint->EvaluateFilters(SMediaEndpoint::DirTransmitter, 160, !any, std::string());
    ++transmitted;
    return true;
  }
  bool UseClockSource(bool) override { return clockSource = endpoint->GetKind() == SMediaEndpoint::RecordFile; }
  bool ClearClockSource() override {
    clockSource = false;
    return endpoint->GetKind() == SMediaEndpoint::RecordFile;
  }

  size_t InputCount() {
    std::lock_guard<std::recursive_mutex> g(lock);
    return inputs.size();
  }
  bool HasInput(Media::SBaseAudioBuffer* b) {
    std::lock_guard<std::recursive_mutex> g(lock);
    return std::any_of(inputs.begin(), inputs.end(), [b](auto& in) { return in.first == b; });
  }

  SMediaEndpoint* endpoint;
  std::recursive_mutex lock;
  std::atomic<bool> active{false};
  Media::SBaseAudioBuffer* writer = nullptr;
  std::vector<std::pair<Media::SBaseAudioBuffer*, int>> inputs;
  std::atomic<int> adds{0}, removes{0}, received{0}, transmitted{0}, lastVolume{-1};
  bool clockSource = false;
};

// A channel whose thread runs a loop chosen by the test; by default the receiver feeds a frame of
// `value` every 20 ms and the transmitter takes the mix every 20 ms.
class TestChannel : public Media::SMediaChannel {
public:
  TestChannel(SMediaEndpoint* endpoint, int direction, int16_t value = 1000)
      : SMediaChannel(endpoint, direction, Media::SAudioDataFormat()), direction(direction), value(value) {}
  ~TestChannel() override { SMediaChannel::Stop(); }

  int GetDirection() const override { return direction; }
  bool Start() override {
    ++starts;
    if (!endpoint->OnChannelStarted(this)) return false;
    running = true;
    CreateThread(direction == 2);
    return true;
  }
  void Receive() override {
    if (body) return body(*this);
    int16_t frame[160];
    std::fill(frame, frame + 160, value);
    for (uint32_t ts = 0; running; ts += 20) {
      if (!suspended) endpoint->ReceiveFrame(frame, 160, ts, Media::SSoundDescription::NoSilence);
      std::this_thread::sleep_for(std::chrono::milliseconds(pace));
    }
  }
  void Transmit() override {
    if (body) return body(*this);
    int16_t frame[160];
    while (running) {
      int count = 0;
      Media::SSoundDescription d;
      if (!suspended && endpoint->TransmitFrame(frame, &count, &d, false) && count == 160) lastSample = frame[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(pace));
    }
  }
  bool Running() const { return running; }

  int direction;
  int16_t value;
  int pace = 20;
  std::function<void(TestChannel&)> body;
  std::atomic<int> starts{0};
  std::atomic<int> lastSample{0};
};

// An endpoint of any kind and role, with the stand-in processing and (for sources) a jitter buffer.
class TestEndpoint : public SMediaEndpoint {
public:
  explicit TestEndpoint(int kind = Rtp, int role = RoleSourceAndSink, int traceValue = 0)
      : SMediaEndpoint(role, kind, traceValue) {
    auto p = std::make_unique<PassThroughProcessing>(this);
    stand = p.get();
    SetProcessing(std::move(p));
    if (IsMediaSource()) {
      buffer = std::make_unique<Media::SAudioBuffer>(this, 11, 0, 0, false);
      SetOutputBuffer(buffer.get());
    }
  }
  ~TestEndpoint() override {
    Deactivate();
    DeleteChannel(DirBoth);
    if (buffer) stand->RemoveBuffer(buffer.get());
    SetProcessing(nullptr);  // detaches from the buffers before they go
  }
  // Kinds make channels; so does this one, with the buffers wired as the kinds wire them.
  TestChannel* MakeChannel(int direction, int16_t value = 1000) {
    auto* channel = new TestChannel(this, direction, value);
    if (direction == DirReceiver) {
      SetReceiverChannel(channel);
      if (buffer) stand->AddBuffer(buffer.get(), 0, true, Media::SAudioDataFormat());
    } else {
      SetTransmitterChannel(channel);
      AddSourceBuffers(*channel->GetFormat(), nullptr);
    }
    return channel;
  }
  PassThroughProcessing* stand = nullptr;
  std::unique_ptr<Media::SAudioBuffer> buffer;
};

}  // namespace EngineTest
