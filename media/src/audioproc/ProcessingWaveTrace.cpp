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
                                           int endpointType) {
  const unsigned number = ++g_counter;
  std::string folder = Tools::Plat::TraceFolder();
  if (!folder.empty() && folder.back() != '/') folder += '/';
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
  if (open) file->FinishWrite(written / 4);
}

bool SProcessingWaveTrace::KeepBefore(const int16_t* frame, int samples) {
  if (samples < 0 || samples > 512) return false;
  if (frame)
    std::memcpy(before, frame, size_t(samples) * 2);
  else
    std::fill(before, before + samples, int16_t(0));
  beforeSamples = samples;
  return true;
}

bool SProcessingWaveTrace::WritePairs(const int16_t* after, int samples) {
  if (!open) {
    file = std::make_unique<Tools::SWaveFile>();
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) Tools::Plat::MakePrivateFolders(path.substr(0, slash));
    Tools::SWaveFormat format;
    format.SetPcm(2, 8000, 16);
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

bool SProcessingWaveTrace::SelectsConnection(const std::string& value, const std::string& calling,
                                             const std::string& called, const std::string& ip, bool* apTrace) {
  if (value.empty()) return false;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const bool ap = lower.find("ap") != std::string::npos;
  std::string part;
  auto matches = [&](const std::string& p) {
    if (p.empty()) return false;
    const size_t arrow = p.find("->");
    if (arrow != std::string::npos) {
      const std::string a = Digits(p.substr(0, arrow)), b = Digits(p.substr(arrow + 2));
      return !a.empty() && a == calling && !b.empty() && b == called;
    }
    if (std::count(p.begin(), p.end(), '.') == 3) return p == ip;
    const std::string d = Digits(p);
    return (!calling.empty() && calling == d) || (!called.empty() && called == d);
  };
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ',' || value[i] == ';' || value[i] == ':') {
      if (matches(part)) {
        if (apTrace && ap) *apTrace = true;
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
