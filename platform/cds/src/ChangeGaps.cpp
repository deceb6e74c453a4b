#include "ChangeGaps.h"

#include <algorithm>

namespace SConfigStore::Detail {

void ChangeGaps::Start(int64_t highest, const std::vector<int64_t>& present, uint64_t nowMs) {
  gaps.clear();
  last = highest;
  // An empty log says nothing of the numbers in use: the first change read sets the place.
  anchored = highest > 0;
  if (!anchored) return;
  int64_t expected = std::max<int64_t>(1, highest - kStartWindow + 1);
  for (int64_t seq : present) {
    if (seq < expected || seq >= highest) continue;
    for (int64_t missing = expected; missing < seq; ++missing) Add(missing, nowMs);
    expected = seq + 1;
  }
  for (int64_t missing = expected; missing < highest; ++missing) Add(missing, nowMs);
}

void ChangeGaps::Advance(int64_t seq, uint64_t nowMs) {
  if (seq <= last) return;
  if (!anchored) {
    anchored = true;
    last = seq;
    return;
  }
  // A jump larger than the table of gaps can hold: only its upper end is waited for.
  int64_t from = last + 1;
  if (seq - from > static_cast<int64_t>(kMaxGaps)) {
    overflowed += static_cast<uint64_t>(seq - from) - kMaxGaps;
    from = seq - static_cast<int64_t>(kMaxGaps);
  }
  for (int64_t missing = from; missing < seq; ++missing) Add(missing, nowMs);
  last = seq;
}

bool ChangeGaps::Fill(int64_t seq) { return gaps.erase(seq) > 0; }

std::vector<int64_t> ChangeGaps::Expire(uint64_t nowMs) {
  std::vector<int64_t> gone;
  for (auto it = gaps.begin(); it != gaps.end();) {
    if (nowMs - it->second >= kWaitMs) {
      gone.push_back(it->first);
      it = gaps.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::vector<std::string> ChangeGaps::Lists(size_t n) const {
  std::vector<std::string> lists;
  size_t inList = n;
  for (const auto& [seq, since] : gaps) {
    if (inList == n) {
      lists.emplace_back();
      inList = 0;
    } else {
      lists.back() += ',';
    }
    lists.back() += std::to_string(seq);
    ++inList;
  }
  return lists;
}

void ChangeGaps::Add(int64_t seq, uint64_t nowMs) {
  if (gaps.size() >= kMaxGaps) {
    // The oldest number waited for longest: it goes first.
    gaps.erase(gaps.begin());
    ++overflowed;
  }
  gaps.emplace(seq, nowMs);
}

}  // namespace SConfigStore::Detail
