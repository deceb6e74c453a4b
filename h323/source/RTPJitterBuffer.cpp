#include "h323/RTPJitterBuffer.h"

#include "h323/H323Codec.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"

#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Timestamps compared in RTP's 32-bit sequence space.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

RTP_JitterBuffer::RTP_JitterBuffer(H323Codec& codec, const H323EndPoint& endpoint, unsigned payloadSize,
                                   int threadValue)
    : Tools::SThread(threadValue, OwnerDeletes, PriorityAboveNormal),
      codec(codec),
      maxJitter(uint32_t(endpoint.jitterValue) * codec.GetSamplesPerMillisecond()) {
  const unsigned samples = std::max(1u, codec.GetSamplesPerFrame());
  entryCount = maxJitter / samples * 2 + 2;
  ordered.reserve(entryCount + 1);
  freeList.reserve(entryCount + 1);
  for (unsigned i = 0; i <= entryCount; ++i) freeList.push_back(new Entry(int(payloadSize)));
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::RTP_JitterBuffer",
           "() Jitter buffer created: size=" << entryCount << " timestamp=" << maxJitter);
  Resume();
}

RTP_JitterBuffer::~RTP_JitterBuffer() {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::~RTP_JitterBuffer",
           "() Removing jitter buffer");
  running = false;
  WaitForTermination();
  Tools::SWaitAndSignal guard(lock);
  for (Entry* entry : ordered) delete entry;
  for (Entry* entry : freeList) delete entry;
  delete filling;
  delete playing;
}

unsigned RTP_JitterBuffer::GetBufferedCount() {
  Tools::SWaitAndSignal guard(lock);
  return unsigned(ordered.size());
}

unsigned RTP_JitterBuffer::GetFreeCount() {
  Tools::SWaitAndSignal guard(lock);
  return unsigned(freeList.size());
}

RTP_JitterBuffer::Entry* RTP_JitterBuffer::GetFreeEntry() {
  Tools::SWaitAndSignal guard(lock);
  if (filling != nullptr) return filling;
  if (!freeList.empty()) {
    filling = freeList.back();
    freeList.pop_back();
  } else if (!ordered.empty()) {
    filling = ordered.front();  // the oldest packet gives way
    ordered.erase(ordered.begin());
  }
  return filling;
}

void RTP_JitterBuffer::Insert() {
  Tools::SWaitAndSignal guard(lock);
  if (filling == nullptr) return;
  const uint32_t timestamp = filling->GetTimestamp();
  auto at = ordered.end();
  // From the newest towards the oldest: behind the first entry whose timestamp is not greater.
  while (at != ordered.begin() && After((*(at - 1))->GetTimestamp(), timestamp)) --at;
  ordered.insert(at, filling);
  filling = nullptr;
}

RTP_JitterBuffer::Entry* RTP_JitterBuffer::TakeNext(uint32_t playoutTimestamp) {
  if (ordered.empty()) return nullptr;
  const uint32_t span = ordered.back()->GetTimestamp() - ordered.front()->GetTimestamp();
  if (startOfTalkBurst) {
    if (span <= maxJitter / 2) return nullptr;
    startOfTalkBurst = false;
  }
  Entry* oldest = ordered.front();
  if (After(oldest->GetTimestamp(), playoutTimestamp) && span <= maxJitter) return nullptr;
  ordered.erase(ordered.begin());
  return oldest;
}

void RTP_JitterBuffer::Main() {
  const unsigned samples = std::max(1u, codec.GetSamplesPerFrame());
  const int64_t frameTime = std::max<int64_t>(1, samples / 8);
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_JitterBuffer::Main",
           "() Started thread (RTP_JitterBuffer)");
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::Main",
           "() Jitter thread started: rate=" << samples << " time=" << frameTime << "ms");
  uint32_t playoutTimestamp = 0;
  int64_t next = Tools::STimeInterval::Now().GetMilliseconds();
  while (running) {
    if (playing == nullptr) {
      Tools::SWaitAndSignal guard(lock);
      playing = TakeNext(playoutTimestamp);
      playedOctets = 0;
      // A packet of several frames plays one frame a tick, so the playout time follows it from its start.
      if (playing != nullptr) playoutTimestamp = playing->GetTimestamp();
    }
    unsigned written = 0;
    if (playing == nullptr) {
      if (!codec.Write(nullptr, 0, written)) break;
    } else {
      const unsigned size = unsigned(playing->GetPayloadSize());
      if (!codec.Write(playing->GetPayloadPtr() + playedOctets, size - playedOctets, written)) break;
      playedOctets += std::min(written, size - playedOctets);
      // A frame the codec takes nothing of is dropped with the rest of its packet.
      if (written == 0 || playedOctets >= size) {
        Tools::SWaitAndSignal guard(lock);
        freeList.push_back(playing);
        playing = nullptr;
      }
    }
    playoutTimestamp += samples;
    next += frameTime;
    const int64_t wait = next - Tools::STimeInterval::Now().GetMilliseconds();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_JitterBuffer::Main",
           "() Finished thread (RTP_JitterBuffer)");
}
