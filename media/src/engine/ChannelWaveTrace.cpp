/*
 * Writes audio bytes to a WAV file in the trace folder; the constructor only builds the name, and
 * the first Write with data creates the file.
 */
#include "media/engine/ChannelWaveTrace.h"

#include "media/engine/MediaEndpoint.h"

#include "velklib/Home.h"
#include "velklib/String.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

namespace Media {

namespace {
// Shared by all instances, so two traces with the same tag and endpoint still get different names
// within one process.
std::atomic<unsigned> g_writers{0};

const char* KindSuffix(int kind) {
  switch (kind) {
    case 0: return "_SMediaEndpoint";
    case 1: return "_SRtpEndpoint";
    case 3: return "_SWaveEndpoint";
    case 4: return "_SPlayFileEndpoint";
    case 5: return "_SRecordFileEndpoint";
    case 6: return "_SIsdnEndpoint";
    default: return "";
  }
}
}  // namespace

SChannelWaveTrace::SChannelWaveTrace(const Tools::SWaveFormat& waveFormat, const std::string& tag,
                                     const SMediaEndpoint* endpoint)
    : format(waveFormat) {
  // Under the home's trace folder only: wave traces hold call audio.
  const std::string folder = Tools::Plat::TraceFolder();
  char head[64];
  std::snprintf(head, sizeof head, "/_0x%08x_", endpoint ? unsigned(endpoint->GetTraceValue()) : 0u);
  char middle[64];
  std::snprintf(middle, sizeof middle, "_0x%08" PRIxPTR "_", reinterpret_cast<uintptr_t>(endpoint));
  fileName = folder + head + tag + middle + std::to_string(g_writers.fetch_add(1)) +
             KindSuffix(endpoint ? endpoint->GetKind() : -1) + ".wav";
}

SChannelWaveTrace::~SChannelWaveTrace() {
  // A trace that received no data has no file to finish.
  if (open) file.FinishWrite(0);
}

bool SChannelWaveTrace::Write(const void* bytes, int count) {
  if (!bytes || count <= 0 || failed) return false;
  if (!open) {
    if (!Tools::Plat::MakePrivateFolders(Tools::Plat::TraceFolder()) ||
        !file.Create(Tools::ToWideString(fileName), format, 0)) {
      // A failed creation is remembered, so later calls return at once instead of trying again for
      // every block.
      failed = true;
      return false;
    }
    open = true;
  }
  // A failed write leaves failed unset: the next call tries again, and bytesWritten counts
  // successful writes only.
  if (!file.Write(static_cast<const unsigned char*>(bytes), count)) return false;
  bytesWritten += static_cast<unsigned>(count);
  return true;
}

}  // namespace Media
