// Results of reads kept while the store does not change: each is kept with the store's generation
// taken before it was read (Store::Generation), and found only while the generation is the same, so a
// change of any writer reaches the next read. Generation 0 (the store cannot tell) keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace SConfigStore::Detail {

// At most `kMaxValues` are kept: reads keyed by user stay kept for every user of a large site.
template <class Key, class Value, size_t kMaxValues = 256>
class KeptReads {
public:
  std::optional<Value> Find(uint64_t generation, const Key& key) {
    if (generation == 0) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != kept_) return std::nullopt;
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

  // `generation` is the one taken before the value was read: a value read across a change would
  // belong to neither generation, and a newer one already kept stays.
  void Keep(uint64_t generation, const Key& key, Value value) {
    if (generation == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (generation < kept_) return;
    if (generation > kept_ || values_.size() >= kMaxValues) {
      values_.clear();
      kept_ = generation;
    }
    values_.insert_or_assign(key, std::move(value));
  }

private:
  std::mutex lock_;
  uint64_t kept_ = 0;
  std::map<Key, Value> values_;
};

}  // namespace SConfigStore::Detail
