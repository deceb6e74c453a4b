// Doubles of the audio-processing tests: an endpoint of any kind that owns the real processing and a
// jitter buffer, a scripted buffer that hands out frames of a chosen value, kind and read action,
// and an owner stand-in of any endpoint type.
#pragma once

#include "media/AudioBuffer.h"
#include "media/audioproc/AudioProcessing.h"
#include "media/engine/MediaEndpoint.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ProcTest {

using Media::SMediaEndpoint;
using Media::SSoundDescription;

class Owner : public Media::IAudioBufferEndpoint {
public:
  explicit Owner(int type) : type(type) {}
  std::string GetDescription() const override { return "(owner)"; }
  int GetEndpointType() const override { return type; }
  bool IsClockDriven() const override { return SMediaEndpoint::IsSignallingKind(type); }
  bool HasChannel() const override { return false; }
  bool ReadTransmitFrame(const uint8_t*, int16_t*, int, uint32_t) override { return false; }
  bool TriggerReceive() override { return false; }
  int type;
};

// Every read gives a full frame of `value` with `kind` and `action` (`length` samples; 0 gives
// none). Writes land in `written`.
class ScriptBuffer : public Media::SBaseAudioBuffer {
public:
  explicit ScriptBuffer(Media::IAudioBufferEndpoint* owner, int16_t value = 0,
                        uint32_t kind = SSoundDescription::NoSilence, int action = Media::PlayData)
      : SBaseAudioBuffer(owner, 11), value(value), kind(kind), action(action) {}
  bool ReadLock(int, const uint8_t** first, int* firstLength, const uint8_t** second, int* secondLength,
                SSoundDescription* sound, int* act) override {
    std::fill(frame, frame + 960, value);
    *first = reinterpret_cast<const uint8_t*>(frame);
    *firstLength = length;
    *second = nullptr;
    *secondLength = 0;
    sound->Set(kind);
    *act = action;
    ++reads;
    return true;
  }
  bool ReadUnlock(int) override { return true; }
  int AttachReader(Tools::SSyncPointAck* signal, const Media::SAudioDataFormat&, Media::IAudioBufferEndpoint*,
                   bool) override {
    ++attached;
    signals[nextReader] = signal;
    return nextReader++;
  }
  bool DetachReader(int reader) override { return signals.erase(reader) == 1; }
  bool SetSignallingMechanism(int reader, Tools::SSyncPointAck* signal, bool) override {
    signals[reader] = signal;
    return true;
  }
  bool AttachWriter(const Media::SAudioDataFormat&) override { return !writer && (writer = true); }
  bool DetachWriter() override { return std::exchange(writer, false); }
  bool WriteLock(uint8_t** location, uint32_t, const SSoundDescription& sound, int, int) override {
    *location = reinterpret_cast<uint8_t*>(frame);
    lastWrittenKind = sound.Get();
    return true;
  }
  bool WriteUnlock() override {
    ++writes;
    return true;
  }
  bool WaitForNewData(int, int) override { return dataReady; }
  bool AckNewData(int) override { return true; }
  bool SetReaderVolume(int volume, int reader) override {
    volumes[reader] = volume;
    return true;
  }
  int GetReaderVolume(int reader) override { return volumes.count(reader) ? volumes[reader] : 100; }
  Tools::SSyncPointAck* SignalOf() const { return signals.empty() ? nullptr : signals.begin()->second; }

  int16_t value;
  uint32_t kind;
  int action;
  int length = 160;
  bool writer = false;
  bool dataReady = true;
  int nextReader = 1, attached = 0, reads = 0, writes = 0;
  uint32_t lastWrittenKind = 0;
  std::map<int, Tools::SSyncPointAck*> signals;
  std::map<int, int> volumes;
  int16_t frame[960] = {};
};

// The address and numbers an owner gives its endpoint before the processing is built.
struct Connection {
  std::string ip, calling, called;
};

// An endpoint of any kind with the real processing; records what it tells its signaller.
class ProcEndpoint : public SMediaEndpoint {
public:
  explicit ProcEndpoint(int kind = Rtp, bool member = false,
                        const Media::SAudioProcessing::SOptions& options = Media::SAudioProcessing::SOptions(),
                        const Connection& connection = Connection())
      : SMediaEndpoint(RoleSourceAndSink, kind, 0) {
    ProcessingSettings().conferenceMember = member;
    SetConnectionInfo(connection.ip, connection.calling, connection.called);
    auto p = std::make_unique<Media::SAudioProcessing>(this, options);
    proc = p.get();
    SetProcessing(std::move(p));
    buffer = std::make_unique<Media::SAudioBuffer>(this, 11, 0, 0, false);
    SetOutputBuffer(buffer.get());
  }
  ~ProcEndpoint() override {
    Deactivate();
    for (auto* b : attached) proc->RemoveBuffer(b);
    proc->RemoveBuffer(buffer.get());
    SetProcessing(nullptr);
  }
  void NotifySignaller(bool silent) override { told.push_back(silent); }
  // Attaches `b` and remembers it for the teardown.
  bool Add(Media::SBaseAudioBuffer* b, int role = 0) {
    const bool ok = proc->AddBuffer(b, 0, role, Media::SAudioDataFormat());
    if (ok && std::find(attached.begin(), attached.end(), b) == attached.end()) attached.push_back(b);
    return ok;
  }
  Media::SAudioProcessing* proc = nullptr;
  std::unique_ptr<Media::SAudioBuffer> buffer;
  std::vector<Media::SBaseAudioBuffer*> attached;
  std::vector<bool> told;
};

}  // namespace ProcTest
