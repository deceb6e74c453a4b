// Host-name resolution through two process-wide caches: host name to address, and address to host
// name. Entries age out after the "Age Limit" of the local settings section "DNS Cache".
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "velklib/Address.h"
#include "velklib/Object.h"
#include "velklib/Time.h"

namespace Tools {

// Key of the address cache.
class SIPCacheKey : public SObject {
public:
  explicit SIPCacheKey(const SInAddr& address) : address(address) {}
  SIPCacheKey(const SIPCacheKey&) = default;
  ~SIPCacheKey() override = default;

  SObject* Clone() const override { return new SIPCacheKey(*this); }
  // (second + third + fourth byte) mod 41.
  unsigned HashFunction() const override;

  const SInAddr& GetAddress() const { return address; }
  friend bool operator==(const SIPCacheKey& a, const SIPCacheKey& b) { return a.address == b.address; }

private:
  SInAddr address;
};

// One cached lookup result.
class SIPCacheData : public SObject {
public:
  SIPCacheData() : address(0, 0, 0, 0) {}
  ~SIPCacheData() override = default;

  std::string name;              // official host name; empty when the lookup failed
  SInAddr address;               // first address of the result; 0.0.0.0 when the lookup failed
  std::list<std::string> names;  // official name, aliases, dotted addresses, then the asked text
  STime created;                 // when the entry was made (whole seconds)
};

// False for an empty name or one that does not resolve (the output is then unchanged).
bool ResolveHostName(const std::string& name, SInAddr& address);
// The host name of an address, or its dotted text when it has none.
std::string ResolveHostAddress(const SInAddr& address);
std::string GetLocalHostName();
bool IsOwnHost(const std::string& name);
bool IsWindows95();

// What one system lookup answered.
struct SHostLookupResult {
  bool tryAgain = false;  // the resolver asked to try again later
  bool found = false;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<SInAddr> addresses;
};

// Test support: replaces the system lookups. `address` is null for a lookup by name and names the
// address for a reverse lookup. Null restores the system resolver.
using HostLookupFunction = SHostLookupResult (*)(const std::string& name, const SInAddr* address);
void SetHostLookupForTest(HostLookupFunction lookup);

// Test support: empties both caches and forgets the age limit, so it is read again on next use.
void ResetHostNameCaches();
// Test support: the number of entries of the name cache and of the address cache.
size_t GetHostNameCacheSize();
size_t GetHostAddressCacheSize();

}  // namespace Tools
