// The whole-file play buffer: loading and converting the file; the readers play it through SPlayFileReaders.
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
    : SBaseAudioBuffer(owner, 0), fileName(name) {
  play.BindAnnouncement(owner, this, "SPlayFileAudioBuffer::ReadLock", [this] { return Description(); });
}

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
  fileSize = uint32_t(audio.size() * 2);
  const int audioBytes = int(audio.size() * 2);
  play.SetAudio(audioBytes, audioBytes + play.GapBytes());
  audio.resize(size_t(play.EndBytes() / 2), 0);
  pcm.swap(audio);
  writerAttached = true;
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

int SPlayFileAudioBuffer::AttachReader(Tools::SSyncPointAck* signal, const SAudioDataFormat& readerFormat,
                                       IAudioBufferEndpoint*, bool) {
  Tools::SWaitAndSignal guard(lock);
  const int id = play.Attach(signal, readerFormat.GetSamplesPerFrame());
  AB_TRACE(Tools::TraceInfo, "SPlayFileAudioBuffer::AttachReader",
           "PlayFileAB: AttachReader (Id=" << id << ") with framesize (samples)=" << play.Find(id)->frameBytes / 2
                                           << ", " << Description());
  return id;
}

bool SPlayFileAudioBuffer::DetachReader(int readerId) {
  Tools::SWaitAndSignal guard(lock);
  if (!play.Find(readerId)) return false;
  AB_TRACE(Tools::TraceInfo, "SPlayFileAudioBuffer::DetachReader", "PlayFileAB: DetachReader (Id=" << readerId);
  return play.Detach(readerId);
}

bool SPlayFileAudioBuffer::SetSignallingMechanism(int readerId, Tools::SSyncPointAck* signal, bool callTransmitOnce) {
  Tools::SWaitAndSignal guard(lock);
  if (!play.SetSignal(readerId, signal)) {
    AB_TRACE(Tools::TraceError, "SPlayFileAudioBuffer::SetSignallingMechanism",
             "SetSignallingMechanism, ReaderId=" << readerId << " not found! " << Description());
    return false;
  }
  AB_TRACE(Tools::TraceInfo, "SPlayFileAudioBuffer::SetSignallingMechanism",
           "PlayFileAB: SetSignallingMechanism (Id=" << readerId << ")  pSignalNewData=" << Hex8(signal)
                                                     << " CallTransmitOnce=" << callTransmitOnce);
  return true;
}

void SPlayFileAudioBuffer::SetPlayParameters(int repeat, int gap, int offset, int fromStart) {
  Tools::SWaitAndSignal guard(lock);
  play.SetPlayParameters(repeat, gap, offset, fromStart);
}

bool SPlayFileAudioBuffer::SetReaderVolume(int volume, int readerId) {
  Tools::SWaitAndSignal guard(lock);
  return play.SetVolume(volume, readerId);
}

int SPlayFileAudioBuffer::GetReaderVolume(int readerId) {
  Tools::SWaitAndSignal guard(lock);
  return play.Volume(readerId);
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
  return play.Unlock(readerId);
}

bool SPlayFileAudioBuffer::ReadLock(int readerId, const uint8_t** first, int* firstLength, const uint8_t** second,
                                    int* secondLength, SSoundDescription* sound, int* action) {
  Tools::SWaitAndSignal guard(lock);
  *first = *second = nullptr;
  *firstLength = *secondLength = 0;
  sound->Set(SSoundDescription::NoSilence);
  *action = PlayData;
  SPlayFileReaders::SReader* r = play.Find(readerId);
  if (!r || !writerAttached) {
    sound->Set(SSoundDescription::ZeroSilence);
    *action = InsertSilence;
    return false;
  }
  r->locked = true;
  if (paused || play.Finished(*r)) {
    sound->Set(SSoundDescription::ZeroSilence);
    *action = InsertSilence;
    return true;
  }
  play.ApplyStartOffset(*r);
  const int endBytes = play.EndBytes();
  const auto* base = reinterpret_cast<const uint8_t*>(pcm.data());
  *first = base + r->pos;
  *firstLength = r->frameBytes;
  const int rest = r->pos + r->frameBytes - endBytes;
  if (rest > 0) {  // the frame wraps to the start
    *firstLength = endBytes - r->pos;
    *second = base;
    *secondLength = std::min(rest, endBytes);
  }
  // A frame that reaches the end of the data counts as no signal.
  sound->Set(rest >= 0 ? uint32_t(SSoundDescription::ZeroSilence)
                       : SPlayFileReaders::Classify(*first, *firstLength, nullptr, 0));
  play.Advance(readerId, *r, first, firstLength, second, secondLength, sound, action);
  return true;
}

bool SPlayFileAudioBuffer::WaitForNewData(int readerId, int) {
  return play.WaitForNewData(lock, readerId, format.GetFrameLength());
}

}  // namespace Media
