// A count of events per key (an IPv4 address, an endpoint) within a window of time: at most `limit`
// in each window. The table is emptied when a window ends, so it holds no more keys than one window
// brought; with `maxKeys`, a window takes no more keys than that (the others are refused). With a
// limit of 1 and a window of a minute it keeps a trace line to once per source a minute.
#pragma once

#include "velklib/Lock.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class H323GkRateLimit {
public:
  explicit H323GkRateLimit(unsigned limit, int64_t windowMs = 1000, size_t maxKeys = 0)
      : limit(limit), windowMs(windowMs > 0 ? windowMs : 1), maxKeys(maxKeys) {}
  // True when the event is within the limit (and counted).
  bool Allow(uint64_t key) { return Allow(key, 1); }
  // The same for an event that weighs `weight` (octets, say): within the limit while the key's sum
  // before it is below the limit.
  bool Allow(uint64_t key, unsigned weight);

  unsigned limit;

private:
  const int64_t windowMs;
  const size_t maxKeys;
  Tools::SCriticalSection lock;
  int64_t window = -1;
  std::unordered_map<uint64_t, unsigned> counts;
};
