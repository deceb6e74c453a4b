/*
 * Holds received packets in timestamp order and feeds them to the codec one frame per clock turn,
 * so that uneven arrival is evened out. A receiver fills the entry from GetFreeEntry and queues it
 * with Insert, while PlayFrame takes entries through TakeNext and puts them back on the free list.
 * The same fixed set of entries circulates between the free list, the ordered queue, filling and
 * playing, and lock guards the two lists and filling.
 */
#include "h323/RTPJitterBuffer.h"

#include "h323/H323Codec.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"

#include "velklib/Trace.h"

#include <algorithm>
#include <cstdint>

namespace {

// Timestamps compared in RTP's 32-bit sequence space.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

RTP_JitterBuffer::RTP_JitterBuffer(H323Codec& codec, const H323EndPoint& endpoint, unsigned payloadSize,
                                   int threadValue)
    : codec(codec),
      maxJitter(uint32_t(endpoint.jitterValue) * codec.GetSamplesPerMillisecond()),
      samplesPerFrame(std::max(1u, codec.GetSamplesPerFrame())) {
  // Room for twice the jitter span in frames plus two: a maxJitter of 480 with 160 samples per
  // frame gives 8, and 9 entries are allocated below.
  entryCount = maxJitter / samplesPerFrame * 2 + 2;
  ordered.reserve(entryCount + 1);
  freeList.reserve(entryCount + 1);
  for (unsigned i = 0; i <= entryCount; ++i) freeList.push_back(new Entry(int(payloadSize)));
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::RTP_JitterBuffer",
           "() Jitter buffer created: size=" << entryCount << " timestamp=" << maxJitter);
  const int64_t frameTime = std::max<int64_t>(1, samplesPerFrame / 8);
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::RTP_JitterBuffer",
           "() Jitter thread started: rate=" << samplesPerFrame << " time=" << frameTime << "ms");
  // Registering comes last because the clock makes the first turn due at once, when the lists must
  // already be filled.
  RTP_MediaClock::Add(*this, frameTime, threadValue);
}

RTP_JitterBuffer::~RTP_JitterBuffer() {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::~RTP_JitterBuffer",
           "() Removing jitter buffer");
  // Remove waits for a turn in progress, so no turn can touch the entries deleted below. It is
  // called before lock is taken, since a turn waiting for lock would otherwise deadlock with it.
  RTP_MediaClock::Remove(*this);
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

// Until Insert queues it, the same entry is handed out again, so a receiver that gives up on a
// packet need not return anything.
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

// Called with lock held.
RTP_JitterBuffer::Entry* RTP_JitterBuffer::TakeNext(uint32_t playoutTimestamp) {
  if (ordered.empty()) return nullptr;
  const uint32_t span = ordered.back()->GetTimestamp() - ordered.front()->GetTimestamp();
  if (startOfTalkBurst) {
    // Playing starts only once more than half of maxJitter is queued: with 480, timestamps 0 and
    // 160 are held back, and the arrival of 320 releases the first.
    if (span <= maxJitter / 2) return nullptr;
    startOfTalkBurst = false;
  }
  Entry* oldest = ordered.front();
  // A packet ahead of the playout time waits for its tick, unless the queue spans more than
  // maxJitter; then it goes out early to bring the delay down.
  if (After(oldest->GetTimestamp(), playoutTimestamp) && span <= maxJitter) return nullptr;
  ordered.erase(ordered.begin());
  return oldest;
}

bool RTP_JitterBuffer::PlayFrame() {
  if (playing == nullptr) {
    Tools::SWaitAndSignal guard(lock);
    playing = TakeNext(playoutTimestamp);
    playedOctets = 0;
    // A packet of several frames plays one frame a tick, so the playout time follows it from its start.
    if (playing != nullptr) playoutTimestamp = playing->GetTimestamp();
  }
  unsigned written = 0;
  if (playing == nullptr) {
    if (!codec.Write(nullptr, 0, written)) return false;
  } else {
    const unsigned size = unsigned(playing->GetPayloadSize());
    // The codec is written to without lock, so a slow write does not hold up Insert.
    if (!codec.Write(playing->GetPayloadPtr() + playedOctets, size - playedOctets, written)) return false;
    playedOctets += std::min(written, size - playedOctets);
    // A frame the codec takes nothing of is dropped with the rest of its packet.
    if (written == 0 || playedOctets >= size) {
      Tools::SWaitAndSignal guard(lock);
      freeList.push_back(playing);
      playing = nullptr;
    }
  }
  playoutTimestamp += samplesPerFrame;
  return true;
}
