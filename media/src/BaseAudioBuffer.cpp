#include "media/BaseAudioBuffer.h"

#include "media/AudioBufferEndpoint.h"
#include "media/MediaTrace.h"

#include "velklib/Trace.h"

#include <mutex>
#include <thread>

namespace Media {

namespace {
uint32_t NextBufferId() {
  static std::mutex idLock;
  static uint32_t last = 0;
  std::lock_guard<std::mutex> guard(idLock);
  return ++last;
}
}  // namespace

const char* ReadActionName(int action) {
  switch (action) {
    case PlayData: return "PlayData";
    case InsertSilence: return "InsertSilence";
    case DeleteSilence: return "DeleteSilence";
    case InsertNoise: return "InsertNoise";
    default: return "Unknown";
  }
}

SBaseAudioBuffer::SBaseAudioBuffer(IAudioBufferEndpoint* owner, int slots)
    : endpoint(owner), id(NextBufferId()), format(160, SAudioDataFormat::Linear, 8000, 16), capacity(slots) {
  VK_TRACE(Tools::TraceInfo, AudioBufferTraceModule(), this, id, "SBaseAudioBuffer::SBaseAudioBuffer",
           "Created ULO-Buffer (Id=" << id << ") for endpoint: " << Description());
}

std::string SBaseAudioBuffer::Description() const { return endpoint ? endpoint->GetDescription() : std::string("NULL"); }

bool SBaseAudioBuffer::WriteLock(uint8_t**, uint32_t, const SSoundDescription&, int, int) { return false; }
bool SBaseAudioBuffer::WriteUnlock() { return false; }
bool SBaseAudioBuffer::ReadLock(int, const uint8_t**, int*, const uint8_t**, int*, SSoundDescription*, int*) {
  return false;
}
bool SBaseAudioBuffer::ReadUnlock(int) { return false; }
bool SBaseAudioBuffer::AttachWriter(const SAudioDataFormat&) { return false; }
bool SBaseAudioBuffer::DetachWriter() { return false; }
int SBaseAudioBuffer::AttachReader(Tools::SSyncPointAck*, const SAudioDataFormat&, IAudioBufferEndpoint*, bool) {
  return 0;
}
bool SBaseAudioBuffer::DetachReader(int) { return false; }
bool SBaseAudioBuffer::SetSignallingMechanism(int, Tools::SSyncPointAck*, bool) { return false; }
bool SBaseAudioBuffer::WaitForNewData(int, int timeoutMs) {
  if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  return false;
}
bool SBaseAudioBuffer::AckNewData(int) { return true; }

}  // namespace Media
