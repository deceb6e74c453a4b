#include "h323/RTPJitterBuffer.h"

#include "h323/H323Codec.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"

#include "velklib/Thread.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

// Timestamps compared in RTP's 32-bit sequence space.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

int64_t NowMs() { return Tools::STimeInterval::Now().GetMilliseconds(); }

}  // namespace

// The thread that plays out every jitter buffer. It runs while there are buffers and is made again
// for the next one after the last has gone; a buffer leaves only between two of its frames, so
// that once its removal returns the thread no longer touches it.
class RTP_JitterBuffer::PlayoutThread : public Tools::SThread {
public:
  static void Add(RTP_JitterBuffer& buffer, int64_t frameTime, int threadValue);
  static void Remove(RTP_JitterBuffer& buffer);

  void Main() override;

private:
  explicit PlayoutThread(int threadValue)
      : Tools::SThread(threadValue, OwnerDeletes, PriorityAboveNormal, ReuseThread) {}

  struct Slot {
    RTP_JitterBuffer* buffer;
    int64_t frameTime;  // ms
    int64_t next;       // ms of the monotonic clock
    bool ended;         // its codec failed
  };
  struct Shared {
    std::mutex m;
    std::condition_variable changed;
    std::vector<Slot> slots;
    PlayoutThread* thread = nullptr;  // the current or the last one
    bool serving = false;             // the current one has not left its loop
  };
  // Never destroyed: buffers may go after the program's statics.
  static Shared& State() {
    static Shared* state = new Shared;
    return *state;
  }
};

void RTP_JitterBuffer::PlayoutThread::Add(RTP_JitterBuffer& buffer, int64_t frameTime, int threadValue) {
  Shared& state = State();
  PlayoutThread* ended = nullptr;
  PlayoutThread* started = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.m);
    state.slots.push_back(Slot{&buffer, frameTime, NowMs(), false});
    if (!state.serving) {
      ended = state.thread;
      started = state.thread = new PlayoutThread(threadValue);
      state.serving = true;
    }
  }
  state.changed.notify_one();
  if (ended != nullptr) {
    ended->WaitForTermination();  // it has left its loop, and touches nothing shared any more
    delete ended;
  }
  if (started != nullptr) started->Resume();
}

void RTP_JitterBuffer::PlayoutThread::Remove(RTP_JitterBuffer& buffer) {
  Shared& state = State();
  {
    std::lock_guard<std::mutex> guard(state.m);
    for (auto it = state.slots.begin(); it != state.slots.end(); ++it) {
      if (it->buffer == &buffer) {
        state.slots.erase(it);
        break;
      }
    }
  }
  state.changed.notify_one();
}

void RTP_JitterBuffer::PlayoutThread::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_JitterBuffer::PlayoutThread::Main",
           "() Started thread (RTP_JitterBuffer)");
  Shared& state = State();
  std::unique_lock<std::mutex> guard(state.m);
  while (!state.slots.empty()) {
    const int64_t now = NowMs();
    int64_t earliest = INT64_MAX;
    // Every buffer whose frame time has come plays one frame; a buffer late by several frames
    // plays them one after another, as a thread of its own would have after a long sleep.
    for (Slot& slot : state.slots) {
      if (slot.ended) continue;
      while (slot.next <= now) {
        if (!slot.buffer->PlayFrame()) {
          slot.ended = true;
          break;
        }
        slot.next += slot.frameTime;
      }
      if (!slot.ended) earliest = std::min(earliest, slot.next);
    }
    if (earliest == INT64_MAX)
      state.changed.wait(guard);
    else
      state.changed.wait_for(guard, std::chrono::milliseconds(earliest - NowMs()));
  }
  state.serving = false;
  VK_TRACE(Tools::TraceInfo3, H323TraceRtp(), this, 0, "RTP_JitterBuffer::PlayoutThread::Main",
           "() Finished thread (RTP_JitterBuffer)");
}

RTP_JitterBuffer::RTP_JitterBuffer(H323Codec& codec, const H323EndPoint& endpoint, unsigned payloadSize,
                                   int threadValue)
    : codec(codec),
      maxJitter(uint32_t(endpoint.jitterValue) * codec.GetSamplesPerMillisecond()),
      samplesPerFrame(std::max(1u, codec.GetSamplesPerFrame())) {
  entryCount = maxJitter / samplesPerFrame * 2 + 2;
  ordered.reserve(entryCount + 1);
  freeList.reserve(entryCount + 1);
  for (unsigned i = 0; i <= entryCount; ++i) freeList.push_back(new Entry(int(payloadSize)));
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::RTP_JitterBuffer",
           "() Jitter buffer created: size=" << entryCount << " timestamp=" << maxJitter);
  const int64_t frameTime = std::max<int64_t>(1, samplesPerFrame / 8);
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::RTP_JitterBuffer",
           "() Jitter thread started: rate=" << samplesPerFrame << " time=" << frameTime << "ms");
  PlayoutThread::Add(*this, frameTime, threadValue);
}

RTP_JitterBuffer::~RTP_JitterBuffer() {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_JitterBuffer::~RTP_JitterBuffer",
           "() Removing jitter buffer");
  PlayoutThread::Remove(*this);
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
