#include "media/audioproc/ProcessingWaveTrace.h"

#include "media/audioproc/AudioProcessing.h"
#include "media/engine/MediaEndpoint.h"

#include "velklib/Config.h"
#include "velklib/Home.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace Media {

namespace {
std::atomic<unsigned> g_counter{0};

// Trace file names name the endpoint kinds that carry audio; T.38 and the clock have no suffix.
std::string TypeSuffix(int type) {
  const bool named = type >= 0 && type <= 6 && type != 2;
  return named ? std::string("_") + SMediaEndpoint::KindName(type) : std::string();
}

std::string Digits(const std::string& s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d += c;
  return d;
}
}  // namespace

SProcessingWaveTrace::SProcessingWaveTrace(const std::string& name, uint32_t endpointId, const void* endpoint,
                                           int endpointType, bool isWriter, bool isStereo)
    : writer(isWriter), stereo(isStereo) {
  const unsigned number = ++g_counter;
  std::string folder = Tools::Plat::TraceFolder();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  if (!writer) {
    path = folder + name;
    return;
  }
  Tools::SConfig tracing("Tracing", Tools::SConfig::SourceMachine);
  const std::string logFile = tracing.GetString("LogFile", std::string());
  if (!logFile.empty()) {
    const size_t slash = logFile.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string() : logFile.substr(0, slash + 1);
  }
  char text[64];
  std::snprintf(text, sizeof text, "_0x%08x_", endpointId);
  path = folder + text + name;
  std::snprintf(text, sizeof text, "_0x%08" PRIxPTR "_", reinterpret_cast<uintptr_t>(endpoint) & 0xFFFFFFFFu);
  path += text + std::to_string(number) + TypeSuffix(endpointType) + ".wav";
}

SProcessingWaveTrace::~SProcessingWaveTrace() {
  if (!open) return;
  if (writer)
    file->FinishWrite(written / (stereo ? 4 : 2));
  else
    file->Close();
}

bool SProcessingWaveTrace::KeepBefore(const int16_t* frame, int samples) {
  // A longer frame keeps its first 512 samples, so its trace shows that part of it rather than the
  // previous frame's samples beside the new ones.
  const int kept = std::clamp(samples, 0, 512);
  if (frame)
    std::memcpy(before, frame, size_t(kept) * 2);
  else
    std::fill(before, before + kept, int16_t(0));
  beforeSamples = kept;
  return kept == samples;
}

bool SProcessingWaveTrace::WritePairs(const int16_t* after, int samples) {
  if (!writer || !after) return false;
  if (!open) {
    file = std::make_unique<Tools::SWaveFile>();
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) Tools::Plat::MakePrivateFolders(path.substr(0, slash));
    Tools::SWaveFormat format;
    format.SetPcm(stereo ? 2 : 1, 8000, 16);
    if (!file->Create(Tools::Utf8ToWide(path), format, 0)) {
      file.reset();
      return false;  // retried at the next write
    }
    ::chmod(path.c_str(), 0600);
    open = true;
    written = 0;
  }
  samples = std::min(samples, beforeSamples);
  int16_t pairs[1024];
  for (int i = 0; i < samples; ++i) {
    pairs[2 * i] = before[i];
    pairs[2 * i + 1] = after[i];
  }
  written += uint32_t(samples) * 4;
  return file->Write(reinterpret_cast<const unsigned char*>(pairs), samples * 4);
}

bool SProcessingWaveTrace::OpenReader() {
  file = std::make_unique<Tools::SWaveFile>();
  Tools::SWaveFormat format;
  unsigned size = 0, offset = 0;
  // Only 8 kHz 16-bit mono PCM is a usable test signal; anything else stays closed and is tried again.
  if (!file->OpenRead(Tools::Utf8ToWide(path), format, &size, &offset) || format.GetFormatTag() != 1 ||
      format.GetChannels() != 1 || format.GetBitsPerSample() != 16 || format.GetSamplesPerSec() != 8000) {
    file.reset();
    return false;
  }
  dataLength = size;
  dataOffset = offset;
  readPosition = 0;
  open = true;
  return true;
}

bool SProcessingWaveTrace::Read(int16_t* samples, int count) {
  if (writer || !samples || count <= 0) return false;
  if (!open && !OpenReader()) return false;
  const uint32_t bytes = uint32_t(count) * 2;
  if (bytes > dataLength) return false;  // shorter than one frame: nothing to loop over
  if (readPosition + bytes >= dataLength) {
    readPosition = 0;
    if (!file->Seek(int(dataOffset), SEEK_SET)) return false;
  }
  unsigned char data[1024];
  if (bytes > sizeof data) return false;
  if (!file->Read(data, int(bytes))) return false;
  readPosition += bytes;
  std::memcpy(samples, data, bytes);
  return true;
}

bool SProcessingWaveTrace::SelectsConnection(const std::string& value, const std::string& calling,
                                             const std::string& called, const std::string& ip, SSelection* wanted) {
  if (value.empty()) return false;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  SSelection found;
  found.lecTestMode = lower.find("testmode") != std::string::npos;
  found.lecTrace = lower.find("lec") != std::string::npos;
  found.apTrace = lower.find("ap") != std::string::npos;
  if (wanted) *wanted = found;
  auto matches = [&](const std::string& p) {
    if (p.empty()) return false;
    const size_t arrow = p.find("->");
    if (arrow != std::string::npos) {
      const std::string a = Digits(p.substr(0, arrow)), b = Digits(p.substr(arrow + 2));
      found.detail = ", CallingParty=" + a + ", CalledParty=" + b + " => Trace this connection!";
      return !a.empty() && a == calling && !b.empty() && b == called;
    }
    // Three dots make an address, never a number.
    if (std::count(p.begin(), p.end(), '.') == 3) {
      found.detail = ", IpAddress=" + ip + " => Trace this connections!";
      return p == ip;
    }
    const std::string d = Digits(p);
    found.detail = ", PhoneNo=" + d + " => Trace this connection!";
    return (!calling.empty() && calling == d) || (!called.empty() && called == d);
  };
  std::string part;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ',' || value[i] == ';' || value[i] == ':') {
      if (matches(part)) {
        found.part = part;
        if (wanted) *wanted = found;
        return true;
      }
      part.clear();
    } else {
      part += value[i];
    }
  }
  return false;
}

}  // namespace Media
