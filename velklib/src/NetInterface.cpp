/*
 * Finds the IPv4 addresses of this machine and chooses the one to use as the local end of a
 * connection. Interfaces are read with getifaddrs and routes through the Plat layer. The preferred
 * address is searched in stages: the configured address of the user, that of the machine, the
 * adapter that leads to the default gateway, and last the resolved host name. That search runs
 * once per process and later callers share its result, while the plain address list is kept for a
 * second at most.
 */
#include "velklib/NetInterface.h"

#include "ChannelPlat.h"
#include "RoutePlat.h"
#include "velklib/Adapter.h"
#include "velklib/Config.h"
#include "velklib/HostName.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <map>
#include <mutex>
#include <utility>
#include <net/if.h>
#include <netinet/in.h>

namespace Tools {

namespace {

// One interface with its IPv4 addresses. ListAdapters leaves at least one entry in addresses, so
// its users may read addresses[0] without a test.
struct Adapter {
  unsigned index = 0;
  std::string name;
  bool loopback = false;
  std::vector<std::pair<SInAddr, SInAddr>> addresses;  // address, mask
};

// Owns the list that getifaddrs allocates and frees it at the end of the scope. Pointers taken
// from the list, such as ifa_name, must not outlive this object.
class IfAddrs {
public:
  IfAddrs() {
    // The pointer is not defined after a failure; null tells the callers of the failure and keeps
    // the destructor from freeing it.
    if (::getifaddrs(&list) != 0) list = nullptr;
  }
  ~IfAddrs() {
    if (list) ::freeifaddrs(list);
  }
  // A copy would free the same list a second time.
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
  ifaddrs* list = nullptr;
};

SInAddr FromSockaddr(const sockaddr* a) {
  SInAddr result(0, 0, 0, 0);
  // A null pointer or another address family leaves 0.0.0.0. The null case is real: an interface
  // entry may come without a netmask.
  if (a && a->sa_family == AF_INET) result.Set(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
  return result;
}

// Maps interface names to hardware addresses. These come in AF_PACKET entries of their own, apart
// from the IPv4 entries, so the name is what joins the two.
std::map<std::string, std::string> HardwareAddresses(const ifaddrs* list) {
  std::map<std::string, std::string> macs;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    // Just six-byte addresses fit SMacAddress; interfaces with other lengths, and those whose six
    // bytes are all zero, get no entry in the map.
    if (ll->sll_halen != 6) continue;
    if (std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b == 0; })) continue;
    macs[i->ifa_name] = SMacAddress(ll->sll_addr).AsString();
  }
  return macs;
}

// The adapters as the route lookup sees them: loopback interfaces are no adapters, and an adapter
// without an IPv4 address holds the single address 0.0.0.0.
bool ListAdapters(std::vector<Adapter>& adapters) {
  IfAddrs ifs;
  if (!ifs.list) return false;
  // getifaddrs gives one entry per address, so an interface can turn up several times. The map
  // leads from its name to its place in the vector; a position is kept because pointers would
  // break when the vector grows.
  std::map<std::string, size_t> byName;
  for (const ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    if (!i->ifa_name || (i->ifa_flags & IFF_LOOPBACK)) continue;
    auto it = byName.find(i->ifa_name);
    if (it == byName.end()) {
      Adapter adapter;
      adapter.name = i->ifa_name;
      adapter.index = ::if_nametoindex(i->ifa_name);
      // The size is taken before push_back and is therefore the position the new adapter is about
      // to get.
      it = byName.emplace(i->ifa_name, adapters.size()).first;
      adapters.push_back(adapter);
    }
    // Other families have already created the adapter above, which is how one without an IPv4
    // address gets into the list.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      adapters[it->second].addresses.emplace_back(FromSockaddr(i->ifa_addr), FromSockaddr(i->ifa_netmask));
  }
  for (auto& adapter : adapters)
    if (adapter.addresses.empty()) adapter.addresses.emplace_back(SInAddr(0, 0, 0, 0), SInAddr(0, 0, 0, 0));
  return true;
}

// A dotted address that must be four numbers; false for any other text.
bool ParseStrict(const std::string& text, SInAddr& address) {
  in_addr parsed {};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address.Set(parsed.s_addr);
  return true;
}

// Looks for a local interface that fits the address configured in one settings source. On success
// the address is that of the interface, not the configured text; on failure the caller's value
// stays as it was.
bool ConfiguredAddress(int source, const char* hiveName, SInAddr& address) {
  SConfig config("General", source);
  std::string addressText = config.GetStringWithDefault("LocalIpAddress", "");
  if (addressText.empty()) return false;
  std::string maskText = config.GetStringWithDefault("LocalIpNetMask", "255.255.255.255");
  SInAddr configured(0, 0, 0, 0);
  SInAddr mask(255, 255, 255, 255);
  if (!ParseStrict(addressText, configured)) configured = SInAddr(0, 0, 0, 0);
  if (!ParseStrict(maskText, mask)) {
    // A mask that does not parse would match every interface; only the exact address counts then.
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), nullptr, 0, "SIPSocket::GetPreferredLocalAddress",
             "() LocalIpNetMask \"" << maskText << "\" in " << hiveName << " is no address mask, using 255.255.255.255");
    mask = SInAddr(255, 255, 255, 255);
  }
  if (!FindLocalInterface(configured, mask)) return false;
  address = configured;
  VK_TRACE(TraceInfo, Plat::IoTraceModule(), nullptr, 0, "SIPSocket::GetPreferredLocalAddress",
           "() found in " << hiveName << ": " << address);
  return true;
}

// Written once inside call_once, which also makes the value visible to the threads that read it
// afterwards without a lock.
std::once_flag preferredOnce;
SInAddr preferredAddress;

}  // namespace

// Lists one entry per IPv4 address, so an interface with two addresses appears twice. Unlike
// ListAdapters it keeps loopback interfaces.
bool EnumAdaptersSnmp(SIPSocket::InterfaceList& list) {
  list.clear();
  IfAddrs ifs;
  if (!ifs.list) return false;
  std::map<std::string, std::string> macs = HardwareAddresses(ifs.list);
  for (const ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    SInAddr address = FromSockaddr(i->ifa_addr);
    std::string mac = macs.count(i->ifa_name) ? macs[i->ifa_name] : std::string();
    // The name falls back in three steps: the adapter description, the interface name, then a text
    // built from hardware address and IP address.
    std::string name = FindAdapterDescription(address);
    if (name.empty()) name = i->ifa_name ? i->ifa_name : "";
    if (name.empty()) name = "Adapter|" + mac + "|" + address.AsString();
    list.push_back(std::make_unique<SIPSocket::InterfaceEntry>(name, address, mac, FromSockaddr(i->ifa_netmask)));
  }
  // The address table is walked in the order of its addresses.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    // The addresses are in network byte order. Without ntohl a little-endian machine would sort by
    // the last byte first, instead of putting an address that starts with 10 before one that
    // starts with 192.
    return ntohl(a->address.Get()) < ntohl(b->address.Get());
  });
  return true;
}

// Hands out a copy of the address list that is read again once it is a second old, so frequent
// callers don't cost a system query each time.
bool LocalAddresses(std::vector<SInAddr>& addresses) {
  static std::mutex lock;
  static std::vector<SInAddr> kept;
  static std::chrono::steady_clock::time_point readAt;
  static bool valid = false;
  // Taken before the lock: a thread that waited for another's refresh may hold a time before
  // readAt. The difference is then negative and it uses the fresh list.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(lock);
  if (!valid || now - readAt >= std::chrono::seconds(1)) {
    SIPSocket::InterfaceList list;
    if (!EnumAdaptersSnmp(list)) {
      // After a failure the next call tries again at once, and the caller's vector is left
      // unchanged.
      valid = false;
      return false;
    }
    kept.clear();
    for (const auto& entry : list) kept.push_back(entry->address);
    readAt = now;
    valid = true;
  }
  addresses = kept;
  return true;
}

bool FindLocalInterface(SInAddr& address, const SInAddr& mask) {
  SIPSocket::InterfaceList list;
  if (!EnumAdaptersSnmp(list)) return false;
  for (const auto& entry : list) {
    if ((entry->address.Get() & mask.Get()) == (address.Get() & mask.Get())) {
      address = entry->address;
      return true;
    }
  }
  return false;
}

bool GetDefaultGateway(SInAddr& address) {
  SInAddr gateway(0, 0, 0, 0);
  if (Plat::DefaultGateway(gateway) != 0) return false;
  address = gateway;
  return true;
}

// Gets the route to the destination and turns its output interface into one of that adapter's own
// addresses. The description may be null, and it can be filled in even when the call then returns
// false.
bool SIPSocket::GetBestInterface(const SInAddr& destination, SInAddr& address, std::string* description) {
  const char* name = "SIPSocket::GetBestInterface";
  unsigned module = Plat::IoTraceModule();
  VK_TRACE(TraceInfo3, module, nullptr, 0, name, "Destination address: " << destination);
  Plat::RouteInfo route;
  int error = Plat::RouteGet(destination, route);
  if (error != 0) {
    VK_TRACE(TraceWarning, module, nullptr, 0, name,
             "IPHlpApiDLL::GetBestInterface for " << destination << " returned " << std::hex << error << std::dec);
    return false;
  }
  std::vector<Adapter> adapters;
  if (!ListAdapters(adapters)) {
    VK_TRACE(TraceWarning, module, nullptr, 0, name,
             "IPHlpApiDLL::GetAdaptersInfo returned " << std::hex << errno << std::dec);
    return false;
  }
  if (adapters.empty()) return false;

  for (const auto& adapter : adapters) {
    if (adapter.index != route.outputInterface) continue;
    VK_TRACE(TraceInfo, module, nullptr, 0, name, "Found adapter with matching interface id " << adapter.index);
    if (description) *description = adapter.name;
    if (adapter.addresses.size() == 1) {
      address = adapter.addresses[0].first;
      VK_TRACE(TraceInfo, module, nullptr, 0, name, "Only one address on this adapter, use it: " << address);
      return true;
    }
    // Without a gateway the destination is on the link itself and is its own next hop. The address
    // whose network holds the next hop is chosen.
    SInAddr nextHop = route.hasGateway ? route.gateway : destination;
    if (nextHop.IsLocalHost()) return false;
    for (const auto& [candidate, mask] : adapter.addresses) {
      if ((candidate.Get() & mask.Get()) == (nextHop.Get() & mask.Get())) {
        address = candidate;
        VK_TRACE(TraceInfo, module, nullptr, 0, name,
                 "Multiple addresses on this adapter, use " << address << " because of matching next hop");
        return true;
      }
    }
    // A matching adapter without a fitting address ends the search; the ownership test below is
    // for routes whose interface is not in the list.
    return false;
  }

  VK_TRACE(TraceInfo, module, nullptr, 0, name, "Did not find adapter with matching interface id " << route.outputInterface);
  // The route to one of the machine's own addresses goes out by the loopback interface, which
  // ListAdapters skips. So the adapter that owns the destination is looked for instead.
  for (const auto& adapter : adapters) {
    bool owns = std::any_of(adapter.addresses.begin(), adapter.addresses.end(),
                            [&](const auto& entry) { return entry.first == destination; });
    if (!owns) continue;
    VK_TRACE(TraceInfo, module, nullptr, 0, name, "Found adapter that owns target address -> local loopback");
    if (description) *description = adapter.name;
    if (adapter.addresses.size() == 1) {
      address = adapter.addresses[0].first;
      VK_TRACE(TraceInfo, module, nullptr, 0, name, "Only one address on this adapter, use it: " << address);
    } else {
      address = destination;
      VK_TRACE(TraceInfo, module, nullptr, 0, name,
               "Multiple addresses on this adapter, use destination address " << address << " as best interface");
    }
    return true;
  }
  return false;
}

bool FindPreferredLocalAddress(SInAddr& address) {
  const char* name = "SIPSocket::GetPreferredLocalAddress";
  unsigned module = Plat::IoTraceModule();
  // The order is the precedence: a user setting that matches no interface gives way to the machine
  // setting, and that to the gateway.
  if (ConfiguredAddress(SConfig::SourceUser, "HKEY_LOCAL_USER", address)) return true;
  if (ConfiguredAddress(SConfig::SourceMachine, "HKEY_LOCAL_MACHINE", address)) return true;
  SInAddr gateway(0, 0, 0, 0);
  SInAddr best(0, 0, 0, 0);
  // A best address equal to the gateway is not taken, and the search goes on with the host name.
  if (GetDefaultGateway(gateway) && SIPSocket::GetBestInterface(gateway, best) && best != gateway) {
    address = best;
    VK_TRACE(TraceInfo, module, nullptr, 0, name, "() return best interface of default IP gateway: " << address);
    return true;
  }
  SInAddr own;
  if (ResolveHostName(GetLocalHostName(), own)) {
    address = own;
    VK_TRACE(TraceInfo, module, nullptr, 0, name, "() return result of resolution of my own hostname: " << address);
    return true;
  }
  VK_TRACE(TraceWarning, module, nullptr, 0, name, "() no preffered IP address found!");
  address = SInAddr();
  return false;
}

bool SIPSocket::GetPreferredLocalAddress(SInAddr& address) {
  // The first outcome stays for the life of the process, a failure included. Later changes of
  // settings or interfaces are not seen here.
  std::call_once(preferredOnce, [] {
    SInAddr found;
    if (!FindPreferredLocalAddress(found)) found = SInAddr();
    preferredAddress = found;
  });
  address = preferredAddress;
  return !preferredAddress.IsLocalHost();
}

bool SIPSocket::GetListenAddress(SInAddr& address, std::string& configured) {
  address = SInAddr(0, 0, 0, 0);
  configured.clear();
  for (const auto& [source, hive] : {std::pair{SConfig::SourceUser, "HKEY_LOCAL_USER"},
                                     std::pair{SConfig::SourceMachine, "HKEY_LOCAL_MACHINE"}}) {
    configured = SConfig("General", source).GetStringWithDefault("LocalIpAddress", "");
    if (configured.empty()) continue;
    SInAddr found;
    if (!ConfiguredAddress(source, hive, found)) return false;
    address = found;
    return true;
  }
  return true;
}

// The address is input as well: if it is set to something other than loopback or the preferred
// address, the host name is resolved instead.
bool SIPSocket::GetDefaultLocalAddress(SInAddr& address) {
  SInAddr preferred;
  if (GetPreferredLocalAddress(preferred) &&
      (!address.IsSet() || address.IsLocalHost() || address == preferred)) {
    address = preferred;
    return true;
  }
  return ResolveHostName(GetLocalHostName(), address);
}

}  // namespace Tools
