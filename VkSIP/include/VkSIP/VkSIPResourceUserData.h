// The resource users of a presence list: what the server subscription fills in for a list NOTIFY,
// and what a received list NOTIFY gives back. The map keeps insertion order, so the resources of
// an RLMI document and the cut of a list into NOTIFYs come out the same on every run.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sipstack/Rlmi.h"

namespace VkSIP {

struct ResourceUserData {
  int32_t UserId = 0;  // 0: none
  int32_t Status = 0;  // a VkTCL::UserStatus value
  sipstack::Rlmi::Resource Resource;
};

// Keyed by the SIP user id (the user part of the resource URI, unescaped).
class ResourceUserDataMap {
public:
  using value_type = std::pair<std::wstring, ResourceUserData>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = std::vector<value_type>::iterator;

  // False (and no change) when the key is present.
  bool insert(const std::wstring& key, const ResourceUserData& data) {
    if (index.count(key)) return false;
    index.emplace(key, entries.size());
    entries.emplace_back(key, data);
    return true;
  }
  ResourceUserData* find(const std::wstring& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
  const ResourceUserData* find(const std::wstring& key) const { return const_cast<ResourceUserDataMap*>(this)->find(key); }
  void clear() {
    entries.clear();
    index.clear();
  }
  size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  const_iterator begin() const { return entries.begin(); }
  const_iterator end() const { return entries.end(); }
  iterator begin() { return entries.begin(); }
  iterator end() { return entries.end(); }

private:
  std::vector<value_type> entries;
  std::unordered_map<std::wstring, size_t> index;
};

}  // namespace VkSIP
