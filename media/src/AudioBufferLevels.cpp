// The level adaptation of the jitter buffer: the fill levels follow the measured jitter, raised when
// readers run dry or keep needing inserted silence, lowered when the writer overruns a reader or a
// three-second window shows the buffer never drained. Everything here runs under the buffer's lock.
#include "media/AudioBuffer.h"

#include "media/AudioBufferEndpoint.h"
#include "media/MediaTrace.h"

#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace Media {

#define AB_TRACE(level, name, message) \
  VK_TRACE((level), AudioBufferTraceModule(), this, id, "SAudioBuffer::" name, message)

namespace {
constexpr uint32_t kLongSilenceMs = 3000;
}

void SAudioBuffer::SetLevels(int l0, int l1) {
  const int bpf = BytesPerFrame();
  const int b0 = l0 * bpf, b1 = l1 * bpf;
  if (b0 != level0 || b1 != level1) levelsChanged = true;
  level0 = b0;
  level1 = b1;
  AB_TRACE(Tools::TraceInfo2, "SetLevels", "Setting levels to: Level0=" << l0 << ", Level1=" << l1 << ", " << Description());
}

void SAudioBuffer::ClampLevels(int& l0, int& l1, int& delta) {
  if (delta > 9) delta = 9;
  if (l1 > 9) l0 = l1 - delta;
  if (l0 < 0) l0 = 0;
  if (l0 >= l1) l1 = l0 + 1;
  if (l0 > 9) l0 = 9;
  if (l1 > 10) l1 = 10;
}

void SAudioBuffer::RestartCalibration() {
  if (!OwnerIsRtp() || isFaxBuffer) {
    calibrationAllowed = false;
    return;
  }
  calibrationAllowed = true;
  for (const auto& [readerId, r] : readers) {
    if (r.frameBytes != BytesPerFrame()) calibrationAllowed = false;
  }
  windowMs = 3000;
  writerMs = 0;
  writerWindowDone = false;
  for (auto& [readerId, r] : readers) {
    r.minLevel = capacity;
    r.maxLevel = 0;
    r.insertedSilence = false;
    r.deletedSilence = false;
    r.readMs = 0;
    r.windowDone = false;
  }
}

void SAudioBuffer::ChangeLevels(int l0, int l1) {
  SetLevels(l0, l1);
  levelsChanged = true;
  RestartCalibration();
}

void SAudioBuffer::WriterCalibrationStep() {
  if (!calibrationAllowed || writerWindowDone) return;
  writerMs += FrameMs();
  if (writerMs >= windowMs) writerWindowDone = true;
}

void SAudioBuffer::ReadStatistics(SReaderInfo& r, int fill) {
  if (calibrationAllowed && !r.windowDone) {
    const int frames = r.frameBytes > 0 ? fill / r.frameBytes : 0;
    r.minLevel = std::min(r.minLevel, frames);
    r.maxLevel = std::max(r.maxLevel, frames);
    r.readMs += r.format.GetFrameLength();
    if (r.readMs >= windowMs) r.windowDone = true;
  }
  if (writerWindowDone) r.windowDone = true;
}

void SAudioBuffer::UnderrunReaction() {
  if (!OwnerIsRtp() || !readSeen || !writeSeen || silenceRunMs >= kLongSilenceMs) return;
  const int bpf = BytesPerFrame();
  int l0 = level0 / bpf + 1, l1 = level1 / bpf + 1;
  ClampLevels(l0, l1, minDelta);
  ChangeLevels(l0, l1);
}

void SAudioBuffer::ReadSideAdaptation(SReaderInfo& r, int action) {
  if (!calibrationAllowed || !OwnerIsRtp()) return;
  const int bpf = BytesPerFrame();
  int l0 = level0 / bpf, l1 = level1 / bpf;
  if (action == InsertSilence) {
    ++r.consecutiveInsertSilences;
    r.insertedSilence = true;
    if (l1 < r.consecutiveInsertSilences + l0) {
      AB_TRACE(Tools::TraceInfo2, "ReadLock",
               "InsertSilence and increment Level1, Level0=" << l0 << ", Level1=" << l1 << ", ConsecutiveInsertSilences="
                                                             << r.consecutiveInsertSilences << ", " << Description());
      l1 = std::min(l1 + 1, 10);
      ChangeLevels(l0, l1);
    }
  } else {
    r.consecutiveInsertSilences = 0;
    if (action == DeleteSilence) r.deletedSilence = true;
  }
  if (r.insertedSilence && r.deletedSilence && silenceRunMs < kLongSilenceMs) {
    ++r.readerMinDelta;
    r.insertedSilence = false;
    r.deletedSilence = false;
    if (r.readerMinDelta > minDelta) {
      minDelta = r.readerMinDelta;
      l0 = level0 / bpf;
      l1 = level1 / bpf;
      AB_TRACE(Tools::TraceInfo2, "ReadLock",
               "Inserted AND deleted silence, incr. min-delta " << ", MinDelta=" << minDelta << " (new)"
                   << ", Level0=" << l0 << ", Level1=" << l1 << ", Time=" << Tools::GetTickCount32() << ", "
                   << Description());
      if (l1 > minDelta + l0) {
        --l1;
      } else if (l1 < minDelta + l0) {
        ++l1;
      }
      ClampLevels(l0, l1, minDelta);
      r.readerMinDelta = minDelta;
      ChangeLevels(l0, l1);
    }
  }
}

void SAudioBuffer::OverrunReaction(SReaderInfo& r) {
  if (!r.insertedSilence) return;
  const int bpf = BytesPerFrame();
  int l0 = level0 / bpf, l1 = level1 / bpf;
  if (l0 > 1) --l0;
  ++minDelta;
  ClampLevels(l0, l1, minDelta);
  ChangeLevels(l0, l1);
}

void SAudioBuffer::CalibrateLevels() {
  if (!readSeen || !writeSeen) return;
  if (levelsChanged) {
    if (writerWindowDone) {
      levelsChanged = false;
      RestartCalibration();
    }
    return;
  }
  if (!calibrationAllowed || silenceRunMs >= kLongSilenceMs || !writerWindowDone) return;
  for (const auto& [readerId, r] : readers) {
    if (!r.windowDone) return;
  }

  const int bpf = BytesPerFrame();
  const int d = FrameMs() > 0 ? FrameMs() : 1;
  int l0 = level0 / bpf, l1 = level1 / bpf;
  const int writeCalls = writerMs / d;
  minDelta = 0;
  int minLevel = capacity, maxLevel = 0, delta = 0, callCount = 0;
  int readMinCalls = INT_MAX, readMaxCalls = 0;
  for (auto& [readerId, r] : readers) {
    const bool counted = r.readerEndpoint && (r.readerEndpoint->IsClockDriven() ||
                                              (r.readerEndpoint->GetEndpointType() == IAudioBufferEndpoint::Rtp && OwnerIsRtp()));
    if (!counted) continue;
    minLevel = std::min(minLevel, r.minLevel);
    maxLevel = std::max(maxLevel, r.maxLevel);
    if (minLevel == 0) {
      r.readerMinDelta = maxLevel == 0 ? 9 : maxLevel;
    } else {
      int readerDelta = r.readerMinDelta;
      if (maxLevel >= minLevel && maxLevel - minLevel < r.readerMinDelta) {
        readerDelta = std::max(maxLevel - minLevel, 1);
        r.readerMinDelta = readerDelta;
      }
      delta = readerDelta;
    }
    const int frameMs = r.format.GetFrameLength() > 0 ? r.format.GetFrameLength() : 1;
    const int readCalls = r.readMs / frameMs;
    readMinCalls = std::min(readMinCalls, readCalls);
    readMaxCalls = std::max(readMaxCalls, readCalls);
    callCount = writeCalls > readCalls ? 1 : (writeCalls < readCalls ? 2 : 3);
  }
  if (readMinCalls == INT_MAX) readMinCalls = 0;

  switch (callCount) {
    case 0:
      AB_TRACE(Tools::TraceInfo2, "CalibrateLevels",
               "no calibration, reason=" << 0 << ", Level0=" << l0 << ", Level1=" << l1 << ", " << Description());
      break;
    case 1:
      if (l0 > 0) --l0;
      if (minLevel > 0) --l1;
      break;
    case 2: {
      int x = static_cast<int>(static_cast<int64_t>(std::abs(writeCalls - readMaxCalls)) * 1000 / windowMs);
      if (x <= 1) x = 1;
      if (l0 > x) {
        --l0;
      } else if (l0 < x) {
        ++l0;
      }
      if (l1 < capacity) ++l1;
      break;
    }
    default:
      if (l0 > 0) --l0;
      if (l1 > l0 + delta) {
        l1 = l0 + delta;
      } else if (l1 < l0 + delta) {
        ++l1;
      }
      break;
  }
  AB_TRACE(Tools::TraceInfo2, "CalibrateLevels",
           "MinLevel=" << minLevel << ", MaxLevel=" << maxLevel << ", ReadMinCalls=" << readMinCalls
                       << ", ReadMaxCalls=" << readMaxCalls << ", MinDelta=" << delta << ", WriteCalls=" << writeCalls
                       << ", Level0=" << l0 << ", Level1=" << l1 << ", CallCount=" << callCount << ", " << Description());
  ClampLevels(l0, l1, delta);
  minDelta = delta;
  SetLevels(l0, l1);
  RestartCalibration();
}

}  // namespace Media
