/*
 * Counts weight per key in fixed windows of windowMs under one lock; a new window clears the
 * counts, and a key is refused once its count has reached limit.
 */
#include "h323/H323GkRateLimit.h"

#include "velklib/Time.h"

bool H323GkRateLimit::Allow(uint64_t key, unsigned weight) {
  const int64_t now = Tools::STimeInterval::Now().GetMilliseconds() / windowMs;
  Tools::SWaitAndSignal guard(lock);
  if (now != window) {
    window = now;
    counts.clear();
  }
  auto found = counts.find(key);
  if (found == counts.end()) {
    if (maxKeys > 0 && counts.size() >= maxKeys) return false;
    found = counts.emplace(key, 0u).first;
  }
  if (found->second >= limit) return false;
  found->second = weight > limit - found->second ? limit : found->second + weight;
  return true;
}
