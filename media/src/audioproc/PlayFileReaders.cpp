// The readers' positions, repetitions, gaps, end announcement and pacing of the play-file buffers.
#include "media/audioproc/PlayFileReaders.h"

#include "media/BaseAudioBuffer.h"
#include "media/MediaTrace.h"
#include "media/engine/MediaEndpoint.h"

#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace Media {

SPlayFileReaders::SReader* SPlayFileReaders::Find(int readerId) {
  auto it = readers.find(readerId);
  return it == readers.end() ? nullptr : &it->second;
}

int SPlayFileReaders::Attach(Tools::SSyncPointAck* signal, int frameSamples) {
  SReader r;
  r.frameBytes = 2 * std::max(1, frameSamples);
  r.event = signal;
  r.pos = readers.empty() ? resumePos : readers.begin()->second.pos;
  int id = 1;
  while (readers.count(id)) ++id;
  readers[id] = r;
  return id;
}

bool SPlayFileReaders::Detach(int readerId) {
  SReader* r = Find(readerId);
  if (!r) return false;
  resumePos = r->pos >= endBytes ? 0 : r->pos;
  readers.erase(readerId);
  return true;
}

bool SPlayFileReaders::SetSignal(int readerId, Tools::SSyncPointAck* signal) {
  SReader* r = Find(readerId);
  if (!r) return false;
  r->event = signal;
  return true;
}

bool SPlayFileReaders::SetVolume(int volume, int readerId) {
  SReader* r = Find(readerId);
  if (!r) return false;
  r->volume = volume;
  return true;
}

int SPlayFileReaders::Volume(int readerId) {
  SReader* r = Find(readerId);
  return r ? r->volume : 100;
}

bool SPlayFileReaders::Unlock(int readerId) {
  SReader* r = Find(readerId);
  if (!r) return false;
  r->locked = false;
  return true;
}

void SPlayFileReaders::SetPlayParameters(int repeat, int gap, int offset, int fromStart) {
  repeatCount = uint32_t(repeat);
  gapMs = std::max(0, gap);
  startOffsetMs = std::max(0, offset);
  offsetFromStart = fromStart != 0;
}

void SPlayFileReaders::SetAudio(int audio, int end) {
  audioBytes = audio;
  endBytes = end;
  lastDataSignalled = false;
}

bool SPlayFileReaders::Finished(const SReader& r) const {
  return repeatCount == 0xFFFFFFFFu || repeatCount < r.playsDone || endBytes <= 0;
}

void SPlayFileReaders::ApplyStartOffset(SReader& r) const {
  if (startOffsetMs <= 0 || r.playsDone != 0 || r.pos != 0) return;
  const int offset = 8 * 2 * startOffsetMs;
  r.pos = offsetFromStart ? offset : audioBytes - offset;
  r.pos = std::max(0, std::min(r.pos, endBytes - r.frameBytes)) & ~1;
}

uint32_t SPlayFileReaders::Classify(const uint8_t* first, int firstBytes, const uint8_t* second, int secondBytes) {
  uint32_t kind = SSoundDescription::ZeroSilence;
  for (const auto& [p, bytes] : {std::pair{first, firstBytes}, std::pair{second, secondBytes}}) {
    if (!p) continue;
    const auto* s = reinterpret_cast<const int16_t*>(p);
    for (int i = 0; i < bytes / 2; ++i) {
      const int a = std::abs(int(s[i]));
      if (a >= 100) return SSoundDescription::NoSilence;
      if (a > 5) kind = SSoundDescription::RealSilence;
    }
  }
  return kind;
}

void SPlayFileReaders::Advance(int readerId, SReader& r, const uint8_t** first, int* firstLength,
                               const uint8_t** second, int* secondLength, SSoundDescription* sound, int* action) {
  const int start = r.pos;
  r.pos += r.frameBytes;
  if (r.pos >= endBytes) {
    *firstLength = std::min(*firstLength, endBytes - start);
    ++r.playsDone;
    if (r.playsDone <= repeatCount) {
      r.pos = *second ? std::max(0, *secondLength) : 0;
    } else {
      *second = nullptr;
      *secondLength = 0;
      AnnounceEnd(readerId, sound);
    }
  } else if (r.pos >= audioBytes) {
    // The frame runs into the gap. The gap follows every play but the last: there the frame gives
    // only the audio it still holds (never dropping the file's last samples) and the end is told.
    if (start >= audioBytes) sound->Set(SSoundDescription::ZeroSilence);
    if (r.playsDone == repeatCount) {
      ++r.playsDone;
      r.pos = endBytes;
      *second = nullptr;
      *secondLength = 0;
      if (start < audioBytes) {
        *firstLength = audioBytes - start;
      } else {
        *first = nullptr;
        *firstLength = 0;
        *action = InsertSilence;
      }
      AnnounceEnd(readerId, sound);
    }
  }
  *firstLength /= 2;
  *secondLength /= 2;
}

void SPlayFileReaders::BindAnnouncement(IAudioBufferEndpoint* owner, const void* object, const char* name,
                                        std::function<std::string()> describer) {
  endpoint = owner;
  traceObject = object;
  traceName = name;
  describe = std::move(describer);
}

void SPlayFileReaders::AnnounceEnd(int readerId, SSoundDescription* sound) {
  if (lastDataSignalled) return;
  VK_TRACE(Tools::TraceInfo3, AudioBufferTraceModule(), traceObject, 0, traceName,
           "Signal LastDataPlayed for ReaderId=" << readerId << ", " << (describe ? describe() : std::string()));
  sound->Set(sound->Get() | SSoundDescription::LastData);
  lastDataSignalled = true;
  if (auto* owner = dynamic_cast<SMediaEndpoint*>(endpoint)) owner->NotifyAllFilters(SMediaEndpoint::ActionPlaybackFinished);
}

int SPlayFileReaders::PaceSleep(uint32_t* lastWakeMs, int d, uint32_t now) {
  if (*lastWakeMs != 0) {
    const int late = int(now - *lastWakeMs) - d;
    if (late > -d && late < d) {
      *lastWakeMs += uint32_t(d);
      return d - late;
    }
  }
  *lastWakeMs = now;
  return d;
}

bool SPlayFileReaders::WaitForNewData(Tools::SMutex& lock, int readerId, int idleFrameMs) {
  SReader* r = nullptr;
  int sleep = std::max(1, idleFrameMs);
  {
    Tools::SWaitAndSignal guard(lock);
    r = Find(readerId);
    if (r) sleep = PaceSleep(&r->lastWakeMs, std::max(1, r->frameBytes / 2 / 8), Tools::GetMilliseconds());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
  return r != nullptr;
}

}  // namespace Media
