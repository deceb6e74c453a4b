// The change log's read position. A change takes its sequence number when it is written and becomes
// visible when its transaction commits, so on a store with concurrent writers (PostgreSQL) a number
// may show up after higher ones were read already. The numbers skipped so far are kept as gaps and
// asked for again on every poll until their change turns up or they have waited long enough (a
// rolled-back write leaves a number that never fills).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace SConfigStore::Detail {

class ChangeGaps {
public:
  // How long a skipped number is waited for, and how many are waited for at most.
  static constexpr uint64_t kWaitMs = 10 * 60 * 1000;
  static constexpr size_t kMaxGaps = 10000;
  // How far below the highest number the holes are looked for when reading begins.
  static constexpr int64_t kStartWindow = 64;

  bool Started() const { return last >= 0; }
  int64_t Last() const { return last; }
  // The highest number in the log when reading begins; `present` are the numbers found in the
  // kStartWindow numbers below it (ascending): the missing ones there may still be in flight.
  void Start(int64_t highest, const std::vector<int64_t>& present, uint64_t nowMs);
  // A change read in ascending order above Last(): the numbers it skipped become gaps.
  void Advance(int64_t seq, uint64_t nowMs);
  // A change read for a gap: true when it was one (then it is no longer awaited).
  bool Fill(int64_t seq);
  // Forgets the gaps that waited longer than kWaitMs; returns them.
  std::vector<int64_t> Expire(uint64_t nowMs);
  // The awaited numbers, lowest first, comma-separated in lists of at most `n`.
  std::vector<std::string> Lists(size_t n) const;
  size_t Count() const { return gaps.size(); }
  // Numbers dropped unseen because more than kMaxGaps were awaited at once.
  uint64_t Overflowed() const { return overflowed; }

private:
  void Add(int64_t seq, uint64_t nowMs);

  int64_t last = -1;
  bool anchored = false;
  std::map<int64_t, uint64_t> gaps;  // number -> when it was first missed
  uint64_t overflowed = 0;
};

}  // namespace SConfigStore::Detail
