#include "JitterSim.h"

#include "media/AudioBuffer.h"
#include "media/AudioBufferEndpoint.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace MediaTool {

namespace {

using namespace Media;

constexpr int kFrameMs = 20;
constexpr int kSamples = 160;

struct Packet {
  int64_t arrivalMs;
  uint32_t timestamp;
  bool speech;
};

// The packets of the whole call in arrival order.
std::vector<Packet> MakeTraffic(const JitterSimOptions& o, int frames, uint32_t firstTimestamp) {
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> percent(0, 100);
  std::uniform_int_distribution<int> jitter(0, std::max(o.jitterMs, 0));
  std::uniform_int_distribution<int> spurt(25, 150);  // frames of speech or silence in a row
  std::vector<Packet> packets;
  packets.reserve(frames);
  bool speech = true;
  int left = spurt(rng);
  for (int i = 0; i < frames; ++i) {
    if (--left <= 0) {
      speech = !speech;
      left = spurt(rng);
    }
    if (percent(rng) < o.lossPercent) continue;
    int64_t arrival = int64_t(i) * kFrameMs + 30 + jitter(rng);
    if (percent(rng) < o.reorderPercent) arrival += 2 * kFrameMs;  // overtaken by the next ones
    packets.push_back({arrival, firstTimestamp + static_cast<uint32_t>(i) * kFrameMs, speech});
  }
  std::stable_sort(packets.begin(), packets.end(), [](const Packet& a, const Packet& b) { return a.arrivalMs < b.arrivalMs; });
  return packets;
}

bool Write(SAudioBuffer& buffer, const Packet& p) {
  uint8_t* location = nullptr;
  const uint32_t sound = p.speech ? SSoundDescription::NoSilence : SSoundDescription::RealSilence;
  if (!buffer.WriteLock(&location, p.timestamp, sound, 0, 0)) return false;
  auto* pcm = reinterpret_cast<int16_t*>(location);
  for (int i = 0; i < kSamples; ++i) pcm[i] = static_cast<int16_t>(p.speech ? (i % 16) * 500 - 4000 : 0);
  return buffer.WriteUnlock();
}

// One 20 ms tick of a clock-driven reader: a deleted silent frame is dropped and the next one read in
// its place, which is how the delay shrinks.
void Read(SAudioBuffer& buffer, int reader, JitterSimResult& r, int64_t& fillSum) {
  const int fill = buffer.GetFillLevel(reader);
  if (fill >= 0) fillSum += fill;
  ++r.reads;
  int action = DeleteSilence;
  for (int i = 0; i < 11 && action == DeleteSilence; ++i) {
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    int firstLength = 0, secondLength = 0;
    SSoundDescription sound;
    if (!buffer.ReadLock(reader, &first, &firstLength, &second, &secondLength, &sound, &action)) return;
    buffer.ReadUnlock(reader);
  }
}

}  // namespace

JitterSimResult RunJitterSim(const JitterSimOptions& o) {
  JitterSimResult result;
  const int frames = std::max(1, static_cast<int>(o.minutes * 60000.0 / kFrameMs));
  // Start so that the timestamps wrap at 2^32 half way through the call.
  const uint32_t firstTimestamp = 0u - static_cast<uint32_t>(frames / 2) * kFrameMs;
  const std::vector<Packet> packets = MakeTraffic(o, frames, firstTimestamp);
  result.framesSent = frames;

  PlainEndpoint rtp(IAudioBufferEndpoint::Rtp);
  PlainEndpoint clock(IAudioBufferEndpoint::DummySignalling);
  SAudioBuffer buffer(&rtp, 11, 0, 0, false);
  const int reader = buffer.AttachReader(nullptr, SAudioDataFormat(), &clock, false);
  buffer.AttachWriter(SAudioDataFormat());
  int64_t fillSum = 0;
  // The reader starts once the first packet is in.
  const int64_t firstRead = packets.empty() ? 0 : packets.front().arrivalMs;
  // and stops with the last one: the end of the call is no underrun.
  const int64_t endMs = packets.empty() ? 0 : packets.back().arrivalMs + 1;

  if (!o.threaded) {
    size_t next = 0;
    for (int64_t t = firstRead; t < endMs; t += kFrameMs) {
      while (next < packets.size() && packets[next].arrivalMs <= t) {
        if (Write(buffer, packets[next])) ++result.framesWritten;
        ++next;
      }
      Read(buffer, reader, result, fillSum);
    }
  } else {
    const auto start = std::chrono::steady_clock::now();
    const int speed = std::max(o.speed, 1);
    auto sleepUntil = [&](int64_t simMs) {
      const auto due = start + std::chrono::microseconds(simMs * 1000 / speed);
      std::this_thread::sleep_until(due);
    };
    std::atomic<int> written{0};
    std::thread writer([&] {
      for (const Packet& p : packets) {
        sleepUntil(p.arrivalMs);
        if (Write(buffer, p)) ++written;
      }
    });
    std::thread clockReader([&] {
      for (int64_t t = firstRead; t < endMs; t += kFrameMs) {
        sleepUntil(t);
        Read(buffer, reader, result, fillSum);
      }
    });
    writer.join();
    clockReader.join();
    result.framesWritten = written.load();
  }

  SAudioBuffer::ReaderCounts counts;
  buffer.GetReaderCounts(reader, &counts);
  result.underruns = counts.underruns;
  result.inserted = counts.inserted;
  result.deleted = counts.deleted;
  result.meanFillMs = result.reads > 0 ? double(fillSum) / result.reads / (2.0 * kSamples) * kFrameMs : 0;
  buffer.GetLevels(&result.level0, &result.level1);
  result.wrapped = uint64_t(firstTimestamp) + uint64_t(frames - 1) * kFrameMs > 0xFFFFFFFFull;
  buffer.DetachReader(reader);
  buffer.DetachWriter();
  return result;
}

std::string FormatJitterSim(const JitterSimResult& r) {
  char line[200];
  std::snprintf(line, sizeof line, "jitter-sim: underruns %d inserted %d deleted %d mean-fill %.1f ms levels %d..%d",
                r.underruns, r.inserted, r.deleted, r.meanFillMs, r.level0, r.level1);
  return line;
}

}  // namespace MediaTool
