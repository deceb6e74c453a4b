// The whole-file play buffer: loading and converting the file, and the readers' play positions.
#include "media/audioproc/PlayFileAudioBuffer.h"

#include "media/AudioBufferEndpoint.h"
#include "media/MediaTrace.h"
#include "media/dsp/Resample.h"
#include "media/engine/G711Codecs.h"
#include "media/engine/MediaEndpoint.h"
#include "media/engine/MsGsmCodec.h"

#include "velklib/Time.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"
#include "velklib/WaveFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace Media {

namespace {
void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
std::string Hex4(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", v);
  return text;
}
std::string Hex8(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}
}  // namespace

#define AB_TRACE(level, name, message) VK_TRACE(level, AudioBufferTraceModule(), this, 0, name, message)

SPlayFileAudioBuffer::SPlayFileAudioBuffer(IAudioBufferEndpoint* owner, const std::wstring& name)
    : SBaseAudioBuffer(owner, 0), fileName(name) {}

SPlayFileAudioBuffer::~SPlayFileAudioBuffer() = default;

bool SPlayFileAudioBuffer::LoadFile(const std::wstring& name, std::vector<int16_t>& out, const std::string& who,
                                    uint32_t maxDataBytes) {
  static const char* const kName = "SPlayFileAudioBuffer::LoadFile";
  const std::string narrow = Tools::WideToUtf8(name);
  Tools::SWaveFile file;
  Tools::SWaveFormat format;
  unsigned dataSize = 0, dataOffset = 0;
  for (int retries = 3;; --retries) {
    if (file.OpenRead(name, format, &dataSize, &dataOffset)) break;
    if (file.GetError() == Tools::SWaveFile::ErrDataEmpty) {  // an empty data chunk plays nothing
      dataSize = 0;
      break;
    }
    VK_TRACE(Tools::TraceFatal, AudioBufferTraceModule(), nullptr, 0, kName,
             "Could not open playfile: " << narrow << ", retry in 100 ms, Retries=" << retries << " " << who);
    if (retries <= 1) return false;
    SleepMs(100);
  }
  const unsigned tag = format.GetFormatTag();
  const unsigned channels = std::max(1u, format.GetChannels());
  const unsigned rate = format.GetSamplesPerSec();
  VK_TRACE(Tools::TraceInfo, AudioBufferTraceModule(), nullptr, 0, kName,
           "Using file=" << narrow << " of size=" << dataSize << " format=" << Hex4(tag)
                         << " stereo=" << (channels == 2 ? 1 : 0) << " " << who);
  const bool supported = (tag == Tools::SWaveFormat::TagPcm && format.GetBitsPerSample() == 16) ||
                         tag == Tools::SWaveFormat::TagALaw || tag == Tools::SWaveFormat::TagMuLaw ||
                         tag == Tools::SWaveFormat::TagGsm610;
  if (!supported) {
    VK_TRACE(Tools::TraceError, AudioBufferTraceModule(), nullptr, 0, kName, "Unsupported media format: " << Hex4(tag));
    return false;
  }
  if (rate != 8000 && rate != 16000 && rate != 22000 && rate != 22050) {
    VK_TRACE(Tools::TraceError, AudioBufferTraceModule(), nullptr, 0, kName,
             "unsupported samplingrate: " << rate << " Hz, File: " << narrow);
    return false;
  }
  if (dataSize > maxDataBytes) {
    VK_TRACE(Tools::TraceError, AudioBufferTraceModule(), nullptr, 0, kName,
             "File too large: " << narrow << " holds " << dataSize << " bytes of audio, at most " << maxDataBytes);
    return false;
  }
  std::vector<uint8_t> raw(dataSize);
  // The data chunk was checked against the file's size on opening; a short read still ends cleanly.
  if (dataSize > 0 && !file.Read(raw.data(), int(dataSize))) {
    VK_TRACE(Tools::TraceError, AudioBufferTraceModule(), nullptr, 0, kName, "Could not read playfile: " << narrow);
    return false;
  }
  file.Close();

  std::vector<int16_t> pcm;
  if (tag == Tools::SWaveFormat::TagPcm) {
    const size_t frames = dataSize / (2 * channels);
    pcm.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
      int16_t left, right = 0;
      std::memcpy(&left, &raw[i * 2 * channels], 2);
      if (channels >= 2) std::memcpy(&right, &raw[i * 2 * channels + 2], 2);
      pcm[i] = int16_t(std::clamp(int(left) + int(right), -32768, 32767));
    }
  } else if (tag == Tools::SWaveFormat::TagGsm610) {
    SMsGsmCodec codec(SCodec::Decoder);
    pcm.assign(size_t(dataSize / 65) * 320, 0);
    for (size_t b = 0; b < dataSize / 65; ++b) {
      int n = 0;
      codec.DecodeBuffer(&raw[b * 65], 65, &pcm[b * 320], &n);
    }
  } else {
    std::unique_ptr<SStreamedAudioCodec> codec;
    if (tag == Tools::SWaveFormat::TagALaw)
      codec = std::make_unique<SG711ALawCodec>(SCodec::Decoder, 0, 80);
    else
      codec = std::make_unique<SG711muLawCodec>(SCodec::Decoder, 0, 80);
    // Whole blocks of 80 codes; a trailing partial block stays silent.
    pcm.assign(dataSize, 0);
    for (size_t i = 0; i < dataSize / 80 * 80; ++i) pcm[i] = codec->DecodeSample(raw[i]);
    if (channels >= 2) {  // companded stereo: the saturated sum of the first two channels
      std::vector<int16_t> mono(dataSize / channels);
      for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = int16_t(std::clamp(int(pcm[i * channels]) + int(pcm[i * channels + 1]), -32768, 32767));
      pcm.swap(mono);
    }
  }
  if (rate != 8000) {
    VK_TRACE(Tools::TraceInfo, AudioBufferTraceModule(), nullptr, 0, kName,
             "converting file from samplingrate " << rate << " Hz to 8000 Hz");
    std::vector<int16_t> low(pcm.size() / 2 + 64);
    int n = 0;
    if (rate == 16000) {
      Resample16To8State state;
      Resample16To8Init(&state);
      n = Resample16To8(&state, low.data(), pcm.data(), int(pcm.size()));
    } else {
      Resample22To8State state;
      Resample22To8Init(&state);
      n = Resample22To8(&state, low.data(), pcm.data(), int(pcm.size()));
    }
    low.resize(size_t(std::clamp(n, 0, int(low.size()))));
    pcm.swap(low);
  }
  out.swap(pcm);
  return true;
}

bool SPlayFileAudioBuffer::AttachWriter(const SAudioDataFormat& writerFormat) {
  Tools::SWaitAndSignal guard(lock);
  if (writerAttached) return false;
  AB_TRACE(Tools::TraceInfo, "SPlayFileAudioBuffer::AttachWriter",
           "PlayFileAB: AttachWriter with framesize (samples)=" << format.GetSamplesPerFrame() << ", " << Description());
  format = SAudioDataFormat(writerFormat.GetSamplesPerFrame(), 0, 8000, 16);
  std::vector<int16_t> audio;
  if (!LoadFile(fileName, audio, Description())) return false;
  const int gapBytes = 8 * gapMs * 2;
  fileSize = uint32_t(audio.size() * 2);
  audioBytes = int(audio.size() * 2);
  endBytes = audioBytes + gapBytes;
  audio.resize(size_t(endBytes / 2), 0);
  pcm.swap(audio);
  writerAttached = true;
  lastDataSignalled = false;
  return true;
}

bool SPlayFileAudioBuffer::DetachWriter() {
  Tools::SWaitAndSignal guard(lock);
  AB_TRACE(Tools::TraceInfo, "SPlayFileAudioBuffer::DetachWriter",
           "PlayFileAB: DetachWriter for file=" << Tools::WideToUtf8(fileName) << " of size=" << fileSize
                                                << ", WriterAttached=" << writerAttached.load() << ", " << Description());
  if (writerAttached) {
    std::vector<int16_t>().swap(pcm);
    writerAttached = false;
  }
  return true;
}

bool SPlayFileAudioBuffer::WriteLock(uint8_t**, uint32_t, const SSoundDescription&, int, int) { return false; }
bool SPlayFileAudioBuffer::WriteUnlock() { return false; }

SPlayFileAudioBuffer::SReader* SPlayFileAudioBuffer::Find(int readerId) {
  auto it = readers.find(readerId);
  return it == readers.end() ? nullptr : &it->second;
}

int SPlayFileAudioBuffer::AttachReader(Tools::SSyncPointAck* signal, const SAudioDataFormat& readerFormat,
                                       IAudioBufferEndpoint*, bool) {
  Tools::SWaitAndSignal guard(lock);
  SReader r;
  r.frameBytes = 2 * std::max(1, readerFormat.GetSamplesPerFrame());
  r.event = signal;
  r.pos = readers.empty() ? resumePos : readers.begin()->second.pos;
  int id = 1;
  while (readers.count(id)) ++id;
  readers[id] = r;
  AB_TRACE(Tools::TraceInfo, "SPlayFileAudioBuffer::AttachReader",
           "PlayFileAB: AttachReader (Id=" << id << ") with framesize (samples)=" << r.frameBytes / 2 << ", "
                                           << Description());
  return id;
}

bool SPlayFileAudioBuffer::DetachReader(int readerId) {
  Tools::SWaitAndSignal guard(lock);
  SReader* r = Find(readerId);
  if (!r) return false;
  AB_TRACE(Tools::TraceInfo, "SPlayFileAudioBuffer::DetachReader", "PlayFileAB: DetachReader (Id=" << readerId);
  resumePos = r->pos >= endBytes ? 0 : r->pos;
  readers.erase(readerId);
  return true;
}

bool SPlayFileAudioBuffer::SetSignallingMechanism(int readerId, Tools::SSyncPointAck* signal, bool callTransmitOnce) {
  Tools::SWaitAndSignal guard(lock);
  SReader* r = Find(readerId);
  if (!r) {
    AB_TRACE(Tools::TraceError, "SPlayFileAudioBuffer::SetSignallingMechanism",
             "SetSignallingMechanism, ReaderId=" << readerId << " not found! " << Description());
    return false;
  }
  r->event = signal;
  AB_TRACE(Tools::TraceInfo, "SPlayFileAudioBuffer::SetSignallingMechanism",
           "PlayFileAB: SetSignallingMechanism (Id=" << readerId << ")  pSignalNewData=" << Hex8(signal)
                                                     << " CallTransmitOnce=" << callTransmitOnce);
  return true;
}

void SPlayFileAudioBuffer::SetPlayParameters(int repeat, int gap, int offset, int fromStart) {
  Tools::SWaitAndSignal guard(lock);
  repeatCount = uint32_t(repeat);
  gapMs = std::max(0, gap);
  startOffsetMs = std::max(0, offset);
  offsetFromStart = fromStart != 0;
}

bool SPlayFileAudioBuffer::SetReaderVolume(int volume, int readerId) {
  Tools::SWaitAndSignal guard(lock);
  SReader* r = Find(readerId);
  if (!r) return false;
  r->volume = volume;
  return true;
}

int SPlayFileAudioBuffer::GetReaderVolume(int readerId) {
  Tools::SWaitAndSignal guard(lock);
  SReader* r = Find(readerId);
  return r ? r->volume : 100;
}

bool SPlayFileAudioBuffer::PausePlay() {
  paused = true;
  return true;
}

bool SPlayFileAudioBuffer::ContinuePlay() {
  paused = false;
  return true;
}

bool SPlayFileAudioBuffer::ReadUnlock(int readerId) {
  Tools::SWaitAndSignal guard(lock);
  SReader* r = Find(readerId);
  if (!r) return false;
  r->locked = false;
  return true;
}

void SPlayFileAudioBuffer::AnnounceEnd(int readerId, SSoundDescription* sound) {
  if (lastDataSignalled) return;
  AB_TRACE(Tools::TraceInfo3, "SPlayFileAudioBuffer::ReadLock",
           "Signal LastDataPlayed for ReaderId=" << readerId << ", " << Description());
  sound->Set(sound->Get() | SSoundDescription::LastData);
  lastDataSignalled = true;
  if (auto* owner = dynamic_cast<SMediaEndpoint*>(endpoint)) owner->NotifyAllFilters(SMediaEndpoint::ActionPlaybackFinished);
}

bool SPlayFileAudioBuffer::ReadLock(int readerId, const uint8_t** first, int* firstLength, const uint8_t** second,
                                    int* secondLength, SSoundDescription* sound, int* action) {
  Tools::SWaitAndSignal guard(lock);
  *first = *second = nullptr;
  *firstLength = *secondLength = 0;
  sound->Set(SSoundDescription::NoSilence);
  *action = PlayData;
  SReader* r = Find(readerId);
  if (!r || !writerAttached) {
    sound->Set(SSoundDescription::ZeroSilence);
    *action = InsertSilence;
    return false;
  }
  r->locked = true;
  const auto* base = reinterpret_cast<const uint8_t*>(pcm.data());
  if (paused || repeatCount == 0xFFFFFFFFu || repeatCount < r->playsDone || endBytes <= 0) {
    sound->Set(SSoundDescription::ZeroSilence);
    *action = InsertSilence;
    return true;
  }
  if (startOffsetMs > 0 && r->playsDone == 0 && r->pos == 0) {
    const int offset = 8 * 2 * startOffsetMs;
    r->pos = offsetFromStart ? offset : audioBytes - offset;
    r->pos = std::max(0, std::min(r->pos, endBytes - r->frameBytes)) & ~1;
  }
  *first = base + r->pos;
  *firstLength = r->frameBytes;
  const bool reachesEnd = r->pos + r->frameBytes >= endBytes;
  uint32_t kind = SSoundDescription::ZeroSilence;
  if (!reachesEnd) {
    const int16_t* s = pcm.data() + r->pos / 2;
    for (int i = 0; i < r->frameBytes / 2; ++i) {
      const int a = std::abs(int(s[i]));
      if (a >= 100) {
        kind = SSoundDescription::NoSilence;
        break;
      }
      if (a > 5) kind = SSoundDescription::RealSilence;
    }
  }
  sound->Set(kind);
  const int start = r->pos;
  r->pos += r->frameBytes;
  if (r->pos >= endBytes) {
    *firstLength = endBytes - start;
    ++r->playsDone;
    if (r->playsDone <= repeatCount) {
      const int rest = r->frameBytes - *firstLength;
      if (rest > 0) {
        *second = base;
        *secondLength = std::min(rest, endBytes);
      }
      r->pos = std::max(0, *secondLength);
    } else {
      AnnounceEnd(readerId, sound);
    }
  } else if (r->pos >= audioBytes) {
    // The frame runs into the gap. The gap follows every play but the last: there the frame gives
    // only the audio it still holds (never dropping the file's last samples) and the end is told.
    if (start >= audioBytes) sound->Set(SSoundDescription::ZeroSilence);
    if (r->playsDone == repeatCount) {
      ++r->playsDone;
      r->pos = endBytes;
      if (start < audioBytes) {
        *firstLength = audioBytes - start;
      } else {
        *first = *second = nullptr;
        *firstLength = *secondLength = 0;
        *action = InsertSilence;
      }
      AnnounceEnd(readerId, sound);
    }
  }
  *firstLength /= 2;
  *secondLength /= 2;
  return true;
}

int SPlayFileAudioBuffer::PaceSleep(uint32_t* lastWakeMs, int d, uint32_t now) {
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

bool SPlayFileAudioBuffer::WaitForNewData(int readerId, int) {
  lock.Wait();
  SReader* r = Find(readerId);
  if (!r) {
    const int frameMs = std::max(1, format.GetFrameLength());
    lock.Signal();
    SleepMs(frameMs);
    return false;
  }
  const int sleep = PaceSleep(&r->lastWakeMs, std::max(1, r->frameBytes / 2 / 8), Tools::GetMilliseconds());
  lock.Signal();
  SleepMs(sleep);
  return true;
}

}  // namespace Media
