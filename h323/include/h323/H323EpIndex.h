// An index of registered endpoints by a key (endpoint identifier, lower-cased alias, signalling
// address): one key may name several endpoints. Open addressing with linear probing in one array of
// slots that each hold the key's hash, the endpoint and the key, so that a lookup among many
// endpoints reads one or two neighbouring slots instead of following a chain of separately allocated
// nodes. Not locked: the registered endpoint list guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class H323RemoteEndpoint;

template <class Key>
class H323EpIndexOf {
public:
  void Add(const Key& key, H323RemoteEndpoint* endpoint) {
    if (endpoint == nullptr) return;
    if ((used + 1) * 2 > slots.size()) {
      std::vector<Slot> old(slots.empty() ? 16 : slots.size() * 2);
      old.swap(slots);
      for (Slot& slot : old)
        if (slot.endpoint != nullptr) Place(std::move(slot));
    }
    Place(Slot{Hash(key), endpoint, key});
    ++used;
  }

  // Removes the one entry of this key and endpoint; false when there is none.
  bool Remove(const Key& key, H323RemoteEndpoint* endpoint) {
    if (slots.empty()) return false;
    const uint64_t hash = Hash(key);
    size_t hole = hash & Mask();
    for (;; hole = (hole + 1) & Mask()) {
      if (slots[hole].endpoint == nullptr) return false;
      if (slots[hole].hash == hash && slots[hole].endpoint == endpoint && slots[hole].key == key) break;
    }
    slots[hole] = Slot();
    --used;
    // A later slot of the run moves back into the hole unless its home lies after the hole, so that
    // no search stops early at the hole.
    for (size_t next = (hole + 1) & Mask(); slots[next].endpoint != nullptr; next = (next + 1) & Mask()) {
      const size_t home = slots[next].hash & Mask();
      const bool homeAfterHole = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
      if (homeAfterHole) continue;
      slots[hole] = std::move(slots[next]);
      slots[next] = Slot();
      hole = next;
    }
    return true;
  }

  // An endpoint under the key for which `accept` is true (several are tried in no particular order);
  // null when none is.
  template <class Accept>
  H323RemoteEndpoint* FindIf(const Key& key, Accept accept) const {
    if (slots.empty()) return nullptr;
    const uint64_t hash = Hash(key);
    for (size_t i = hash & Mask(); slots[i].endpoint != nullptr; i = (i + 1) & Mask())
      if (slots[i].hash == hash && slots[i].key == key && accept(slots[i].endpoint)) return slots[i].endpoint;
    return nullptr;
  }
  H323RemoteEndpoint* Find(const Key& key) const {
    return FindIf(key, [](H323RemoteEndpoint*) { return true; });
  }
  // The slot of the entry of this key and endpoint, which orders it in ForEach; -1 when there is none.
  std::ptrdiff_t SlotOf(const Key& key, const H323RemoteEndpoint* endpoint) const {
    if (slots.empty()) return -1;
    const uint64_t hash = Hash(key);
    for (size_t i = hash & Mask(); slots[i].endpoint != nullptr; i = (i + 1) & Mask())
      if (slots[i].hash == hash && slots[i].endpoint == endpoint && slots[i].key == key) return std::ptrdiff_t(i);
    return -1;
  }

  // Some endpoint of the index, or null when it is empty. Searching on from where the last one was
  // found keeps taking them one by one (while they are removed) linear in the table's size.
  H323RemoteEndpoint* Any() const {
    for (size_t n = 0; n < slots.size(); ++n, anyFrom = (anyFrom + 1) & Mask())
      if (slots[anyFrom].endpoint != nullptr) return slots[anyFrom].endpoint;
    return nullptr;
  }
  // Every entry, in no particular order.
  template <class Visit>
  void ForEach(Visit visit) const {
    for (const Slot& slot : slots)
      if (slot.endpoint != nullptr) visit(slot.key, slot.endpoint);
  }

  size_t Size() const { return used; }
  bool Empty() const { return used == 0; }
  void Clear() {
    slots.clear();
    used = 0;
    anyFrom = 0;
  }

private:
  struct Slot {
    uint64_t hash = 0;
    H323RemoteEndpoint* endpoint = nullptr;  // null: free
    Key key{};
  };
  static uint64_t Hash(const std::string& text) { return std::hash<std::string>()(text); }
  // Addresses differ mostly in a few bits: mixed so that every bit reaches the low ones.
  static uint64_t Hash(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    return value ^ (value >> 33);
  }
  size_t Mask() const { return slots.size() - 1; }
  void Place(Slot&& slot) {
    size_t i = slot.hash & Mask();
    while (slots[i].endpoint != nullptr) i = (i + 1) & Mask();
    slots[i] = std::move(slot);
  }

  std::vector<Slot> slots;  // a power of two long, at most half used
  size_t used = 0;
  mutable size_t anyFrom = 0;
};

using H323EpIndex = H323EpIndexOf<std::string>;
