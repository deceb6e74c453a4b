// The receive side's jitter buffer: RTP packets ordered by timestamp, played out to the channel's
// decoder one frame time after another, on the media clock's thread (each buffer at its own frame
// times; a thread per buffer woke once per frame and stream). Its entries are made once; a full
// buffer gives its oldest packet up for the next one.
#pragma once

#include "h323/RTP.h"
#include "h323/RTPMediaClock.h"

#include "velklib/Lock.h"

#include <atomic>
#include <cstdint>
#include <vector>

class H323Codec;
class H323EndPoint;

class RTP_JitterBuffer : private RTP_MediaClock::Task {
public:
  using Entry = RTP_DataFrame;

  // `payloadSize`: the octets each entry holds; `threadValue`: the endpoint's base-thread value.
  RTP_JitterBuffer(H323Codec& codec, const H323EndPoint& endpoint, unsigned payloadSize, int threadValue);
  RTP_JitterBuffer(const RTP_JitterBuffer&) = delete;
  RTP_JitterBuffer& operator=(const RTP_JitterBuffer&) = delete;
  ~RTP_JitterBuffer() override;

  // The entry to read the next packet into: the one already being filled, else a free one, else the
  // oldest buffered packet (dropped).
  Entry* GetFreeEntry();
  // Puts the entry being filled into timestamp order.
  void Insert();
  // Holds playout back until half the window of the new talk burst is buffered.
  void SetStartOfTalkBurst() { startOfTalkBurst = true; }

  unsigned GetEntryCount() const { return entryCount; }
  uint32_t GetMaxJitter() const { return maxJitter; }
  unsigned GetBufferedCount();
  unsigned GetFreeCount();

private:
  bool OnFrameTime() override { return PlayFrame(); }
  // The entry to play now, or null; under the lock.
  Entry* TakeNext(uint32_t playoutTimestamp);
  // One frame time of playout (on the clock's thread): the frame due goes to the codec, or silence
  // when none is. False once the codec fails; the buffer plays no more then.
  bool PlayFrame();

  H323Codec& codec;
  Tools::SMutex lock;
  std::vector<Entry*> ordered;  // oldest first
  std::vector<Entry*> freeList;
  Entry* filling = nullptr;
  Entry* playing = nullptr;
  unsigned playedOctets = 0;  // of the entry being played
  uint32_t playoutTimestamp = 0;
  uint32_t maxJitter;
  unsigned entryCount;
  unsigned samplesPerFrame;
  std::atomic<bool> startOfTalkBurst{false};
};
