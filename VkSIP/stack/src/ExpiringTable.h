// A table of entries that each live until a time of their own, with a bound on how many it holds.
// Entries of one table get their times in the order they are put (now plus a fixed period), so the
// order of insertion is the order of expiry: sweeping and making room both take from the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace sipstack {

template <class Value, class Key = std::string>
class ExpiringTable {
public:
  explicit ExpiringTable(size_t bound = 0) : bound_(bound) {}
  void setBound(size_t bound) { bound_ = bound; }

  // Puts (or replaces) the entry of `key`; at the bound the entry that would end first goes.
  // True when an entry had to make room.
  bool put(const Key& key, Value value, int64_t until) {
    bool evicted = false;
    auto found = entries_.find(key);
    if (found != entries_.end()) {
      found->second = Entry{std::move(value), until};
    } else {
      while (bound_ > 0 && entries_.size() >= bound_ && !order_.empty()) evicted = dropFront() || evicted;
      entries_.emplace(key, Entry{std::move(value), until});
    }
    order_.emplace_back(until, key);
    return evicted;
  }
  // The entry of `key` while it lives, else null.
  Value* find(const Key& key, int64_t now) {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.until > now ? &it->second.value : nullptr;
  }
  // Whether `key` has an entry, even one whose time is up but that was not swept yet.
  bool contains(const Key& key) const { return entries_.count(key) != 0; }
  // Drops the entries whose time is up. A table a peak had filled gives back its buckets once it
  // holds few entries again: the bucket array does not shrink by itself and would otherwise keep
  // a peak's size (a megabyte for 65,536 entries) for good.
  void sweep(int64_t now) {
    bool dropped = false;
    while (!order_.empty() && order_.front().first <= now) {
      dropFront();
      dropped = true;
    }
    if (dropped && entries_.bucket_count() > kShrinkAbove && entries_.size() * 8 < entries_.bucket_count()) {
      entries_.rehash(0);
      order_.shrink_to_fit();
    }
  }
  size_t size() const { return entries_.size(); }
  size_t bucketCount() const { return entries_.bucket_count(); }

  // Bucket arrays up to this many are kept whatever the entries.
  static constexpr size_t kShrinkAbove = 1024;

private:
  struct Entry {
    Value value;
    int64_t until;
  };
  // Drops the front of the order, and its entry unless the key was put again later; true when an
  // entry went.
  bool dropFront() {
    const auto [until, key] = std::move(order_.front());
    order_.pop_front();
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.until != until) return false;
    entries_.erase(it);
    return true;
  }

  size_t bound_;
  std::unordered_map<Key, Entry> entries_;
  std::deque<std::pair<int64_t, Key>> order_;
};

}  // namespace sipstack
