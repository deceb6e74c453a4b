// The sound-file operations of the media control.
#include "media/engine/MediaControl.h"

#include "media/AudioDataFormat.h"
#include "media/dsp/GainHelpers.h"
#include "media/engine/EngineTrace.h"
#include "media/engine/G711Codecs.h"
#include "media/engine/MsGsmCodec.h"

#include "velklib/Home.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/WaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace Media {

namespace {

constexpr int kBlockBytes = 100000;
constexpr uint32_t kSumLimit = 0x7FFF7FFF;

std::atomic<SMediaControl::ReplaceHook> g_replaceHook{nullptr};

std::wstring Wide(const std::string& path) { return Tools::ToWideString(path); }

// Opens a WAVE file for reading. Besides what the wave-file class refuses (no format or data chunk,
// a chunk longer than the file, a truncated header), a format without rate, channels or block size
// is unreadable: every later size computation divides by them. An empty data chunk is readable.
bool OpenWave(Tools::SWaveFile& file, const std::string& path, Tools::SWaveFormat& format, unsigned* dataSize) {
  unsigned offset = 0;
  *dataSize = 0;
  if (!file.OpenRead(Wide(path), format, dataSize, &offset)) {
    if (file.GetError() != Tools::SWaveFile::ErrDataEmpty || !file.IsOpen()) return false;
    *dataSize = 0;
  }
  if (format.IsEmpty() || format.GetChannels() == 0 || format.GetSamplesPerSec() == 0 ||
      format.GetBlockAlign() == 0) {
    file.Close();
    return false;
  }
  return true;
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool IsMonoPcm16(const Tools::SWaveFormat& f) {
  return f.GetChannels() == 1 && f.GetBitsPerSample() == 16 && f.GetFormatTag() == Tools::SWaveFormat::TagPcm;
}

// Makes a file's data durable before it replaces another.
bool SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A new, empty file for a result whose name the caller leaves to us: in the private temporary
// folder, never the shared one.
std::string NewTempName() {
  const std::string folder = Tools::Plat::TempFolder();
  if (!Tools::Plat::MakePrivateFolders(folder)) return std::string();
  std::string pattern = folder + "/TrnsCdXXXXXX.wav";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return std::string();
  ::close(fd);
  const std::string made(name.data());
  ::unlink(made.c_str());  // the wave file is created under this name
  return made;
}

void TraceNotFound(const void* self, const char* method, const std::string& file, const Tools::SWaveFormat& f) {
  VK_TRACE(Tools::TraceError, ControlTraceModule(), self, 0, method,
           "File " << file << " not found (first open) FileSize=" << FileSize(file)
                   << " SrcWaveFormat.GetSize()=" << f.GetSize());
}

// Replaces `source` by the finished `temp` in one step: the temporary file is written in the
// source's folder, made durable and renamed over the source, so that a failure at any point leaves
// the source as it was. On failure the temporary file is deleted.
int ReplaceSource(const void* self, const char* method, const std::string& source, const std::string& temp) {
  if (SMediaControl::ReplaceHook hook = g_replaceHook.load()) hook(temp);
  if (!SyncFile(temp) || ::rename(temp.c_str(), source.c_str()) != 0) {
    ::unlink(temp.c_str());
    VK_TRACE(Tools::TraceError, ControlTraceModule(), self, 0, method,
             "cannot rename tempfile " << temp << " to " << source << " (intentionally without directory), seems to be protected");
    return SMediaControl::CannotReplace;
  }
  return SMediaControl::Done;
}

// Finishes a written output and hands it over: replaces the source with it, or gives its name to a
// caller that left the name to us. On failure the output is deleted.
int FinishOutput(const void* self, const char* method, Tools::SWaveFile& out, bool written, unsigned samples,
                 const std::string& output, const std::string& source, bool replace, std::string& destination) {
  if (!written || !out.FinishWrite(samples)) {
    out.Close();
    ::unlink(output.c_str());
    VK_TRACE(Tools::TraceError, ControlTraceModule(), self, 0, method, "cannot create tempfile " << output);
    return SMediaControl::CannotCreate;
  }
  if (replace) return ReplaceSource(self, method, source, output);
  if (destination.empty()) destination = output;
  return SMediaControl::Done;
}

}  // namespace

void SMediaControl::SetReplaceHook(ReplaceHook hook) { g_replaceHook.store(hook); }

int SMediaControl::AdjustVolume(const std::string& file) {
  static const char* const kName = "SMediaControl::AdjustVolume";
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName, "AdjustVolume of file: " << file);
  Tools::SWaveFormat format;
  unsigned dataSize = 0;
  uint32_t sum = 0;
  uint32_t count = 0;
  {
    Tools::SWaveFile in;
    if (!OpenWave(in, file, format, &dataSize)) {
      TraceNotFound(this, kName, file, format);
      return CannotOpenSource;
    }
    if (!IsMonoPcm16(format)) {
      VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName,
               "File " << file << " has unsupported format" << ", Channels=" << format.GetChannels()
                       << ", BitsPerSample=" << format.GetBitsPerSample() << ", FormatTag=" << format.GetFormatTag());
      return UnsupportedVolumeFormat;
    }
    DcFilterState dc;
    DcRemoveInit(&dc, 12);
    std::vector<int16_t> block(kBlockBytes / 2);
    bool summing = true;
    for (unsigned left = dataSize / 2; left > 0 && summing;) {
      const unsigned n = std::min<unsigned>(left, kBlockBytes / 2);
      if (!in.Read(reinterpret_cast<unsigned char*>(block.data()), static_cast<int>(n * 2))) break;
      DcRemove(&dc, block.data(), block.data(), static_cast<int>(n));
      for (unsigned i = 0; i < n && summing; ++i) {
        const int magnitude = block[i] < 0 ? -block[i] : block[i];
        if (magnitude > 70) {
          sum += static_cast<uint32_t>(magnitude);
          ++count;
          if (sum >= kSumLimit) summing = false;
        }
      }
      left -= n;
    }
  }
  if (count == 0 || sum == 0) {
    VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName,
             "No samples bigger than 70 (no recording ?) -> do not modify this file!");
    return Done;
  }
  const uint32_t average = sum / count;
  const float gain = 2100.0f / static_cast<float>(average);
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName,
           "Average=" << average << " Count=" << count << " VolumeGain=" << gain);
  if (gain < 0.1f || gain > 20.0f) {
    VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName, "Strange VolumeGain ?! -> do not modify this file!");
    return Done;
  }

  const std::string temp = file + "__temp";
  Tools::SWaveFile in;
  bool opened = false;
  for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    opened = OpenWave(in, file, format, &dataSize);
    if (!opened) {
      VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName,
               "File " << file << " not found, try-count=" << attempt << " FileSize=" << FileSize(file)
                       << " SrcWaveFormat.GetSize()=" << format.GetSize());
    } else {
      VK_TRACE(Tools::TraceInfo3, ControlTraceModule(), this, 0, kName,
               "OpenWaveFile for File " << file << " was successful, try-count=" << attempt);
    }
  }
  if (!opened) return CannotOpenSource;
  // The source may have changed between the passes.
  if (!IsMonoPcm16(format)) return UnsupportedVolumeFormat;
  Tools::SWaveFormat outFormat;
  outFormat.Set(Tools::SWaveFormat::TagPcm, 1, format.GetSamplesPerSec(), 16);
  Tools::SWaveFile out;
  if (!out.Create(Wide(temp), outFormat, 0)) {
    VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName, "cannot create tempfile " << temp);
    ::unlink(temp.c_str());
    return CannotCreate;
  }
  DcFilterState dc;
  DcRemoveInit(&dc, 12);
  std::vector<int16_t> block(kBlockBytes / 2);
  bool written = true;
  unsigned samplesWritten = 0;
  for (unsigned left = dataSize / 2; left > 0 && written;) {
    const unsigned n = std::min<unsigned>(left, kBlockBytes / 2);
    if (!in.Read(reinterpret_cast<unsigned char*>(block.data()), static_cast<int>(n * 2))) break;
    DcRemove(&dc, block.data(), block.data(), static_cast<int>(n));
    for (unsigned i = 0; i < n; ++i) {
      float scaled = static_cast<float>(block[i]) * gain;
      scaled = std::min(32767.0f, std::max(-32767.0f, scaled));
      block[i] = static_cast<int16_t>(scaled);  // toward zero
    }
    written = out.Write(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(n * 2));
    samplesWritten += n;
    left -= n;
  }
  in.Close();
  std::string unused;
  const int finished = FinishOutput(this, kName, out, written, samplesWritten, temp, file, true, unused);
  if (finished != Done) return finished;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName, "Volume of file " << file << " successfully adjusted");
  return Done;
}

int SMediaControl::ConvertFileToPCM(const std::string& source, std::string& destination) {
  static const char* const kName = "SMediaControl::ConvertFileToPCM";
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName, "ConvertFileToPCM file: " << source);
  Tools::SWaveFile in;
  Tools::SWaveFormat format;
  unsigned dataSize = 0;
  if (!OpenWave(in, source, format, &dataSize)) {
    TraceNotFound(this, kName, source, format);
    return CannotOpenSource;
  }
  const unsigned tag = format.GetFormatTag();
  if (tag != Tools::SWaveFormat::TagALaw && tag != Tools::SWaveFormat::TagMuLaw &&
      tag != Tools::SWaveFormat::TagGsm610) {
    VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName,
             "File " << source << " has unsupported format" << ", FormatTag=" << tag);
    return UnsupportedSourceFormat;
  }
  const bool replace = destination == source;
  const std::string output = replace ? source + "__temp" : destination.empty() ? NewTempName() : destination;
  Tools::SWaveFormat outFormat;
  outFormat.Set(Tools::SWaveFormat::TagPcm, 1, 8000, 16);
  Tools::SWaveFile out;
  if (output.empty() || !out.Create(Wide(output), outFormat, 0)) {
    VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName, "cannot create tempfile " << output);
    if (!output.empty() && output != destination) ::unlink(output.c_str());
    return CannotCreate;
  }

  std::unique_ptr<SFramedAudioCodec> codec;
  if (tag == Tools::SWaveFormat::TagALaw)
    codec = std::make_unique<SG711ALawCodec>(SCodec::Decoder, 0, 320);
  else if (tag == Tools::SWaveFormat::TagMuLaw)
    codec = std::make_unique<SG711muLawCodec>(SCodec::Decoder, 0, 320);
  else
    codec = std::make_unique<SMsGsmCodec>(SCodec::Decoder);
  const int blockBytes = tag == Tools::SWaveFormat::TagGsm610 ? 65 : 320;
  uint8_t coded[320];
  int16_t pcm[320];
  bool ok = true;
  unsigned samples = 0;
  for (unsigned left = dataSize; left >= static_cast<unsigned>(blockBytes) && ok; left -= blockBytes) {
    if (!in.Read(coded, blockBytes)) break;
    int decoded = 0;
    if (!codec->DecodeBuffer(coded, blockBytes, pcm, &decoded)) continue;
    ok = out.Write(reinterpret_cast<const unsigned char*>(pcm), decoded * 2);
    samples += static_cast<unsigned>(decoded);
  }
  in.Close();
  const int finished = FinishOutput(this, kName, out, ok, samples, output, source, replace, destination);
  if (finished != Done) return finished;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName, "ConvertFileToPCM for file " << source << " successfully done");
  return Done;
}

int SMediaControl::TranscodeFile(const std::string& source, std::string& destination, const SAudioDataFormat& target) {
  static const char* const kName = "SMediaControl::TranscodeFile";
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName, "TranscodeFile file: " << source);
  const int coding = target.GetCoding();
  if (coding != SAudioDataFormat::ALaw && coding != SAudioDataFormat::ULaw && coding != SAudioDataFormat::Gsm610) {
    VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName, "Unsupported destination format: " << coding);
    return UnsupportedDestinationFormat;
  }
  Tools::SWaveFile in;
  Tools::SWaveFormat format;
  unsigned dataSize = 0;
  if (!OpenWave(in, source, format, &dataSize)) {
    TraceNotFound(this, kName, source, format);
    return CannotOpenSource;
  }
  std::string intermediate;
  if (!IsMonoPcm16(format)) {
    in.Close();
    intermediate = source + "__temp1";
    std::string converted = intermediate;
    const int result = ConvertFileToPCM(source, converted);
    if (result != Done) {
      VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName,
               "File " << source << " has unsupported format/is impossible to convert " << ", Error=" << result
                       << ", Channels=" << format.GetChannels() << ", BitsPerSample=" << format.GetBitsPerSample()
                       << ", FormatTag=" << format.GetFormatTag());
      return result;
    }
    if (!OpenWave(in, intermediate, format, &dataSize) || !IsMonoPcm16(format)) {
      VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName, "File " << source << " could not open converted sourcefile");
      ::unlink(intermediate.c_str());
      return CannotOpenSource;
    }
  }
  auto dropIntermediate = [&] {
    if (!intermediate.empty()) ::unlink(intermediate.c_str());
  };

  const bool replace = destination == source;
  const std::string output = replace ? source + "__temp2" : destination.empty() ? NewTempName() : destination;
  const unsigned tag = coding == SAudioDataFormat::ALaw   ? Tools::SWaveFormat::TagALaw
                       : coding == SAudioDataFormat::ULaw ? Tools::SWaveFormat::TagMuLaw
                                                          : Tools::SWaveFormat::TagGsm610;
  Tools::SWaveFormat outFormat;
  outFormat.Set(tag, 1, static_cast<unsigned>(target.GetSampleRate()),
                static_cast<unsigned>(std::max(target.GetBitsPerSample(), 0)));
  Tools::SWaveFile out;
  if (output.empty() || !out.Create(Wide(output), outFormat, 0)) {
    VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName, "cannot create tempfile " << output);
    if (!output.empty() && output != destination) ::unlink(output.c_str());
    dropIntermediate();
    return CannotCreate;
  }
  std::unique_ptr<SFramedAudioCodec> codec;
  if (coding == SAudioDataFormat::ALaw)
    codec = std::make_unique<SG711ALawCodec>(SCodec::Encoder, 0, 320);
  else if (coding == SAudioDataFormat::ULaw)
    codec = std::make_unique<SG711muLawCodec>(SCodec::Encoder, 0, 320);
  else
    codec = std::make_unique<SMsGsmCodec>(SCodec::Encoder);
  int16_t pcm[320];
  uint8_t coded[320];
  bool ok = true;
  unsigned samples = 0;
  for (unsigned left = dataSize; left >= 640 && ok; left -= 640) {
    if (!in.Read(reinterpret_cast<unsigned char*>(pcm), 640)) break;
    int bytes = 0;
    if (!codec->EncodeBuffer(pcm, 320, coded, &bytes)) continue;
    ok = out.Write(coded, bytes);
    samples += 320;
  }
  in.Close();
  dropIntermediate();
  const int finished = FinishOutput(this, kName, out, ok, samples, output, source, replace, destination);
  if (finished != Done) return finished;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, kName,
           "Transcode of file " << source << " to " << output << " successfully done");
  return Done;
}

bool SMediaControl::GetSoundFileInfo(const std::string& file, SSoundFileInfo* info) {
  static const char* const kName = "SMediaControl::GetSoundFileInfo";
  VK_TRACE(Tools::TraceInfo3, ControlTraceModule(), this, 0, kName, "Get sound info for file: " << file);
  Tools::SWaveFile in;
  Tools::SWaveFormat format;
  unsigned dataSize = 0;
  if (!info || !OpenWave(in, file, format, &dataSize)) {
    VK_TRACE(Tools::TraceError, ControlTraceModule(), this, 0, kName, "Get sound info for file " << file << " failed!");
    return true;
  }
  in.Close();
  info->formatTag = static_cast<uint16_t>(format.GetFormatTag());
  info->channels = static_cast<uint16_t>(format.GetChannels());
  info->samplesPerSec = format.GetSamplesPerSec();
  info->avgBytesPerSec = format.GetAvgBytesPerSec();
  info->blockAlign = static_cast<uint16_t>(format.GetBlockAlign());
  info->bitsPerSample = static_cast<uint16_t>(format.GetBitsPerSample());
  info->dataSize = dataSize;
  switch (info->formatTag) {
    case Tools::SWaveFormat::TagPcm:
    case Tools::SWaveFormat::TagALaw:
    case Tools::SWaveFormat::TagMuLaw: {
      const uint32_t divisor = (info->samplesPerSec / 1000) * (info->bitsPerSample / 8u);
      info->durationMs = divisor != 0 ? dataSize / divisor : 0;
      break;
    }
    case Tools::SWaveFormat::TagGsm610:
      info->durationMs = dataSize / 65 * 40;
      break;
    case Tools::SWaveFormat::TagG723:
      info->durationMs = dataSize / 24 * 30;
      break;
    default:
      info->formatTag = 0;
      break;
  }
  VK_TRACE(Tools::TraceInfo3, ControlTraceModule(), this, 0, kName,
           "Get sound info for file succeeded: " << file << " Format=" << info->formatTag << " Duration="
                                                 << info->durationMs << " DataSize=" << dataSize);
  return false;
}

}  // namespace Media
