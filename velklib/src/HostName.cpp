/*
 * Turns host names into IPv4 addresses and back through the system resolver, with one cache for
 * each direction. A question is first looked for in its cache under that cache's lock; on a miss
 * the lock is released, the resolver is asked, and the lock is taken again to store the answer.
 * Entries age out by a configured limit that both caches share, and are replaced once a cache is
 * full. Numeric addresses given as names skip both cache and resolver. The check for the machine's
 * own names asks the resolver directly.
 */
#include "velklib/HostName.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "velklib/Config.h"
#include "velklib/Time.h"

namespace Tools {

namespace {

// Both caches hold at most this many entries: peers can make the server look up any number of
// addresses, and an unbounded map would grow with each of them.
constexpr size_t kMaxCacheEntries = 1000;
constexpr int kLookupAttempts = 3;

struct KeyHash {
  size_t operator()(const SIPCacheKey& key) const { return key.HashFunction(); }
};

// Hold `lock` for every use of `entries`, and copy what is needed out of an entry before letting
// go: another thread may erase it right afterwards.
template <class Key, class Hash = std::hash<Key>>
struct Cache {
  std::mutex lock;
  std::unordered_map<Key, std::unique_ptr<SIPCacheData>, Hash> entries;
};

Cache<std::string>& NameCache() {
  static Cache<std::string> cache;
  return cache;
}

Cache<SIPCacheKey, KeyHash>& AddressCache() {
  static Cache<SIPCacheKey, KeyHash> cache;
  return cache;
}

// Negative means the setting has not been read yet.
std::atomic<int64_t> g_ageLimitMs{-1};

int64_t NowSeconds() { return STime().GetTime(); }

// Reads the setting on first use and keeps it, so a changed configuration counts only after
// ResetHostNameCaches. A negative setting becomes 0, since a stored negative number would mean
// "not read" and cause a read on every call.
int64_t AgeLimitMs() {
  int64_t limit = g_ageLimitMs.load(std::memory_order_acquire);
  if (limit < 0) {
    SConfig config("DNS Cache", 4);
    limit = config.GetNumValue("Age Limit", 300000);
    if (limit < 0) limit = 0;
    g_ageLimitMs.store(limit, std::memory_order_release);
  }
  return limit;
}

// Ages are whole seconds while the limit is in milliseconds. With the default of 300000, an entry
// 300 seconds old still counts (300000 > 300000 is false) and one of 301 seconds is expired. A
// limit of 0 keeps an entry only within the second it was made.
bool IsExpired(const SIPCacheData& entry, int64_t now, int64_t limitMs) {
  return (now - entry.created.GetTime()) * 1000 > limitMs;
}

// Room for one more entry: expired entries go first, then the oldest ones.
template <class Map>
void MakeRoom(Map& entries, int64_t now, int64_t limitMs) {
  // The caller holds the cache's lock. Below the limit nothing is scanned, so expired entries may
  // stay in the map until they are asked for or room is needed.
  if (entries.size() < kMaxCacheEntries) return;
  for (auto it = entries.begin(); it != entries.end();)
    it = IsExpired(*it->second, now, limitMs) ? entries.erase(it) : std::next(it);
  while (entries.size() >= kMaxCacheEntries) {
    auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second->created.GetTime() < b.second->created.GetTime();
    });
    entries.erase(oldest);
  }
}

// Null means the system resolver is used.
std::atomic<HostLookupFunction> g_lookup{nullptr};

// A result that was not found gives an entry with nothing but its time, which callers recognise by
// the address not being set. `asked` is added to the names only when the resolver's answer does
// not already contain it.
std::unique_ptr<SIPCacheData> MakeEntry(const SHostLookupResult& result, const std::string& asked) {
  auto data = std::make_unique<SIPCacheData>();
  data->created = STime::FromSeconds(NowSeconds());
  if (!result.found) return data;
  data->name = result.name;
  data->names.push_back(result.name);
  for (const std::string& alias : result.aliases) data->names.push_back(alias);
  for (const SInAddr& address : result.addresses) data->names.push_back(address.AsString());
  if (!result.addresses.empty()) data->address = result.addresses.front();
  if (std::find(data->names.begin(), data->names.end(), asked) == data->names.end())
    data->names.push_back(asked);
  return data;
}

// gethostbyname_r / gethostbyaddr_r with a buffer that grows until the answer fits.
template <class Query>
SHostLookupResult QueryHostEntry(Query query) {
  SHostLookupResult answer;
  std::vector<char> buffer(1024);
  hostent host{};
  hostent* result = nullptr;
  int error = 0;
  int rc = query(&host, buffer.data(), buffer.size(), &result, &error);
  // ERANGE means the buffer was too small. It doubles from 1024 bytes up to 1 MiB at most; an
  // answer that still does not fit ends as not found, without a request to try again.
  while (rc == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
    rc = query(&host, buffer.data(), buffer.size(), &result, &error);
  }
  if (rc == 0 && result) {
    // The pointers in `result` lead into `buffer`, so everything is copied into `answer` before
    // the buffer goes away.
    answer.found = true;
    if (result->h_name) answer.name = result->h_name;
    for (char** alias = result->h_aliases; alias && *alias; ++alias) answer.aliases.emplace_back(*alias);
    // Other address families leave `addresses` empty, and the lookups below then treat the host as
    // not found even though it has a name.
    if (result->h_addrtype == AF_INET && result->h_length == 4)
      for (char** a = result->h_addr_list; a && *a; ++a)
        answer.addresses.emplace_back(reinterpret_cast<const unsigned char*>(*a), 4);
  } else {
    answer.tryAgain = (error == TRY_AGAIN || rc == EAGAIN);
  }
  return answer;
}

SHostLookupResult SystemLookupOnce(const std::string& name, const SInAddr* address) {
  if (HostLookupFunction replaced = g_lookup.load(std::memory_order_acquire)) return replaced(name, address);
  if (!address)
    return QueryHostEntry([&name](hostent* host, char* buf, size_t len, hostent** result, int* error) {
      return gethostbyname_r(name.c_str(), host, buf, len, result, error);
    });
  // gethostbyaddr_r takes the four bytes in network order, so `raw` must hold them that way in
  // memory.
  const uint32_t raw = address->Get();
  return QueryHostEntry([raw](hostent* host, char* buf, size_t len, hostent** result, int* error) {
    return gethostbyaddr_r(&raw, 4, AF_INET, host, buf, len, result, error);
  });
}

// The system lookup, repeated while the resolver asks to try again. Returns false when every attempt
// asked to try again; otherwise `entry` holds the result (an empty name when the lookup failed).
bool SystemLookup(const std::string& name, const SInAddr* address, std::unique_ptr<SIPCacheData>& entry) {
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    SHostLookupResult result = SystemLookupOnce(name, address);
    // Only a temporary failure is repeated, and at once; a definite "not found" is an answer and
    // ends the loop.
    if (!result.found && result.tryAgain) continue;
    entry = MakeEntry(result, address ? address->AsString() : name);
    return true;
  }
  return false;
}

bool LookupName(const std::string& name, SInAddr& address) {
  const int64_t limitMs = AgeLimitMs();
  Cache<std::string>& cache = NameCache();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.entries.find(name);
    if (it != cache.entries.end()) {
      if (IsExpired(*it->second, NowSeconds(), limitMs)) {
        cache.entries.erase(it);
      } else if (it->second->address.IsSet()) {
        address = it->second->address;
        return true;
      } else {
        cache.entries.erase(it);
        return false;
      }
    }
  }

  std::unique_ptr<SIPCacheData> entry;
  bool answered = SystemLookup(name, nullptr, entry);
  // The order of the tests matters: without an answer `entry` is still null.
  if (!answered || !entry->address.IsSet()) return false;  // failed lookups are never kept

  std::lock_guard<std::mutex> guard(cache.lock);
  address = entry->address;
  // The lock was free during the lookup, so another thread may have stored the same name
  // meanwhile. Its entry then stays, while this caller still gets the address it looked up itself.
  if (cache.entries.find(name) == cache.entries.end()) {
    MakeRoom(cache.entries, NowSeconds(), limitMs);
    cache.entries.emplace(name, std::move(entry));
  }
  return true;
}

bool LookupAddress(const SInAddr& address, std::string& name) {
  const int64_t limitMs = AgeLimitMs();
  Cache<SIPCacheKey, KeyHash>& cache = AddressCache();
  const SIPCacheKey key(address);
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) {
      if (IsExpired(*it->second, NowSeconds(), limitMs)) {
        cache.entries.erase(it);
      } else {
        // An entry without an address is a remembered failure: the name server is not asked again
        // until it expires.
        if (!it->second->address.IsSet()) return false;
        name = it->second->name;
        return true;
      }
    }
  }

  std::unique_ptr<SIPCacheData> entry;
  // When every attempt ended in "try again" nothing is remembered, so the next call asks anew.
  if (!SystemLookup(std::string(), &address, entry)) return false;
  // A failed reverse lookup is remembered too until it ages out: addresses without a name (most
  // peers') are asked for with every call, and each question would wait for the name server.
  const bool found = entry->address.IsSet();

  std::lock_guard<std::mutex> guard(cache.lock);
  // The name is copied out first, because the entry may be moved into the cache below.
  if (found) name = entry->name;
  if (cache.entries.find(key) == cache.entries.end()) {
    MakeRoom(cache.entries, NowSeconds(), limitMs);
    cache.entries.emplace(key, std::move(entry));
  }
  return found;
}

}  // namespace

// Gives 41 different values at most; addresses that share one are told apart by key equality.
// Bytes 200, 100 and 30 add up to 330, and 330 % 41 is 2.
unsigned SIPCacheKey::HashFunction() const {
  return (static_cast<unsigned>(address.GetByte(1)) + address.GetByte(2) + address.GetByte(3)) % 41;
}

bool ResolveHostName(const std::string& name, SInAddr& address) {
  if (name.empty()) return false;
  SInAddr parsed;
  // A result other than 0 means the text was itself an address, so no lookup is needed.
  if (parsed.FromString(name, true) != 0) {
    address = parsed;
    return true;
  }
  return LookupName(name, address);
}

std::string ResolveHostAddress(const SInAddr& address) {
  std::string name;
  // Without a name the caller gets the address as text instead.
  if (address.IsSet() && LookupAddress(address, name)) return name;
  return address.AsString();
}

std::string GetLocalHostName() {
  char buffer[100] = {0};
  // One byte is held back because POSIX leaves it open whether a name cut to fit is terminated.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

bool IsOwnHost(const std::string& name) {
  if (name.empty() || name == "localhost" || name == "127.0.0.1") return true;
  SInAddr address;
  // A numeric name fills `address` in the first test; only other names are resolved.
  if (address.FromString(name, true) == 0 && !ResolveHostName(name, address)) return false;

  const std::string local = GetLocalHostName();
  std::vector<char> buffer(4096);
  hostent host{};
  hostent* result = nullptr;
  int error = 0;
  // All addresses of the local name are needed here, while a cache entry keeps just the first in
  // its address field. An interface address that the local name does not resolve to is therefore
  // not recognised.
  int rc = gethostbyname_r(local.c_str(), &host, buffer.data(), buffer.size(), &result, &error);
  while (rc == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
    rc = gethostbyname_r(local.c_str(), &host, buffer.data(), buffer.size(), &result, &error);
  }
  if (rc != 0 || !result || result->h_addrtype != AF_INET || result->h_length != 4) return false;
  for (char** a = result->h_addr_list; *a; ++a)
    if (SInAddr(reinterpret_cast<const unsigned char*>(*a), 4) == address) return true;
  return false;
}

bool IsWindows95() { return false; }

// Null brings the system resolver back. Answers already cached stay, so ResetHostNameCaches is
// needed for the new function to be asked about them.
void SetHostLookupForTest(HostLookupFunction lookup) { g_lookup.store(lookup, std::memory_order_release); }

// The two locks are taken one after the other, never together. A lookup under way during the reset
// can still store its answer afterwards.
void ResetHostNameCaches() {
  {
    std::lock_guard<std::mutex> guard(NameCache().lock);
    NameCache().entries.clear();
  }
  {
    std::lock_guard<std::mutex> guard(AddressCache().lock);
    AddressCache().entries.clear();
  }
  g_ageLimitMs.store(-1, std::memory_order_release);
}

// Counts expired entries that have not been removed yet.
size_t GetHostNameCacheSize() {
  std::lock_guard<std::mutex> guard(NameCache().lock);
  return NameCache().entries.size();
}

// Remembered failures count here as well.
size_t GetHostAddressCacheSize() {
  std::lock_guard<std::mutex> guard(AddressCache().lock);
  return AddressCache().entries.size();
}

}  // namespace Tools
