#include "velklib/Adapter.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/NetInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace Tools;

namespace {

const SInAddr Loopback(127, 0, 0, 1);

std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    ::pclose(p);
  }
  return output;
}

// The word after `key` in an `ip route` line.
std::string After(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string word;
  while (in >> word)
    if (word == key && in >> word) return word;
  return std::string();
}

SInAddr Dotted(const std::string& text) {
  SInAddr a(0, 0, 0, 0);
  in_addr parsed {};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) == 1) a.Set(parsed.s_addr);
  return a;
}

TEST(Interfaces, ListAndFindLocalAddresses) {
  SIPSocket::InterfaceList list;
  ASSERT_TRUE(EnumAdaptersSnmp(list));
  auto loopback = std::find_if(list.begin(), list.end(), [](const auto& e) { return e->address == Loopback; });
  ASSERT_NE(loopback, list.end());
  EXPECT_EQ((*loopback)->name, "lo");
  EXPECT_EQ((*loopback)->mask, SInAddr(255, 0, 0, 0));
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return ntohl(a->address.Get()) < ntohl(b->address.Get());
  }));

  SInAddr a(127, 0, 0, 5);
  EXPECT_FALSE(FindLocalInterface(a, SInAddr(255, 255, 255, 255)));
  EXPECT_EQ(a, SInAddr(127, 0, 0, 5));
  EXPECT_TRUE(FindLocalInterface(a, SInAddr(255, 0, 0, 0)));
  EXPECT_EQ(a, Loopback);

  // Loopback is no adapter: the route to it names none.
  SInAddr best;
  EXPECT_FALSE(SIPSocket::GetBestInterface(Loopback, best));
}

// A packet driver that knows a fixed list of adapters.
class FakeDriver : public SWin32PacketDriver {
public:
  struct Adapter {
    std::string name;
    std::string description;
    bool binds;
    std::vector<SInAddr> addresses;
  };
  explicit FakeDriver(std::vector<Adapter> adapters) : adapters(std::move(adapters)) {}
  bool EnumInterfaces(int index, std::string& description, std::string& name) override {
    if (index >= static_cast<int>(adapters.size())) return false;
    description = adapters[static_cast<size_t>(index)].description;
    name = adapters[static_cast<size_t>(index)].name;
    return true;
  }
  bool BindInterface(const std::string& name) override {
    bound = nullptr;
    for (auto& a : adapters)
      if (a.name == name && a.binds) bound = &a;
    return bound != nullptr;
  }
  bool EnumIpAddress(int index, SInAddr& address, SInAddr& mask) override {
    if (!bound || index >= static_cast<int>(bound->addresses.size())) return false;
    address = bound->addresses[static_cast<size_t>(index)];
    mask = SInAddr(255, 255, 255, 0);
    return true;
  }

private:
  std::vector<Adapter> adapters;
  Adapter* bound = nullptr;
};

TEST(Interfaces, AdapterDescriptionsFromThePacketDriver) {
  EXPECT_EQ(CreatePacketDriver(), nullptr);
  EXPECT_EQ(FindAdapterDescription(Loopback), "");
  auto make = [] {
    return std::make_unique<FakeDriver>(std::vector<FakeDriver::Adapter>{
        {"dead", "Unbindable", false, {SInAddr(10, 0, 0, 1)}},
        {"eth0", "First Card", true, {SInAddr(10, 0, 0, 1), SInAddr(10, 0, 0, 2)}},
        {"eth1", "Second Card", true, {SInAddr(10, 0, 0, 2)}},
    });
  };
  EXPECT_EQ(FindAdapterDescription(SInAddr(10, 0, 0, 1), make()), "First Card");
  EXPECT_EQ(FindAdapterDescription(SInAddr(10, 0, 0, 2), make()), "Second Card");  // first addresses only
  EXPECT_EQ(FindAdapterDescription(SInAddr(10, 0, 0, 3), make()), "");
}

// Runs inside a network namespace that the parent test builds (see below).
TEST(NetNamespaceChild, RoutesAgreeWithIpRoute) {
  if (!std::getenv("TARVO_IO_NETNS_CHILD")) GTEST_SKIP() << "runs only inside the test's own namespace";
  std::wstring userKey = SConfig("General", SConfig::SourceUser).GetSectionKey();
  std::wstring machineKey = SConfig("General", SConfig::SourceMachine).GetSectionKey();
  for (auto hive : {Plat::Hive::User, Plat::Hive::Machine})
    for (const wchar_t* value : {L"LocalIpAddress", L"LocalIpNetMask"})
      Plat::DeleteValue(hive, hive == Plat::Hive::User ? userKey : machineKey, value);

  std::string defaultRoute = RunCommand("ip -4 route show default");
  SInAddr expectedGateway = Dotted(After(defaultRoute, "via"));
  ASSERT_TRUE(expectedGateway.IsSet()) << defaultRoute;
  SInAddr gateway;
  ASSERT_TRUE(GetDefaultGateway(gateway));
  EXPECT_EQ(gateway, expectedGateway);

  for (const char* destination : {"10.77.1.1", "10.77.2.77", "192.0.2.10"}) {
    std::string route = RunCommand(std::string("ip -4 route get ") + destination);
    SInAddr expected = Dotted(After(route, "src"));
    SInAddr best;
    std::string description;
    ASSERT_TRUE(SIPSocket::GetBestInterface(Dotted(destination), best, &description)) << destination;
    EXPECT_EQ(best, expected) << destination << ": " << route;
    EXPECT_EQ(description, "veth0");
  }
  // One of the adapter's own addresses: the destination itself.
  SInAddr own;
  ASSERT_TRUE(SIPSocket::GetBestInterface(SInAddr(10, 77, 2, 2), own));
  EXPECT_EQ(own, SInAddr(10, 77, 2, 2));

  SIPSocket::InterfaceList list;
  ASSERT_TRUE(EnumAdaptersSnmp(list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->address, SInAddr(10, 77, 1, 2));
  EXPECT_EQ(list[1]->address, SInAddr(10, 77, 2, 2));
  EXPECT_EQ(list[2]->address, Loopback);
  EXPECT_EQ(list[0]->name, "veth0");
  std::string mac;
  std::ifstream("/sys/class/net/veth0/address") >> mac;
  std::transform(mac.begin(), mac.end(), mac.begin(), [](char c) { return c == ':' ? '-' : std::toupper(c); });
  EXPECT_EQ(list[0]->macAddress, mac);
  EXPECT_EQ(list[2]->macAddress, "");

  // The kept address list: the same order, and an address added later shows once the copy is a
  // second old.
  std::vector<SInAddr> kept;
  ASSERT_TRUE(LocalAddresses(kept));
  EXPECT_EQ(kept, (std::vector<SInAddr>{SInAddr(10, 77, 1, 2), SInAddr(10, 77, 2, 2), Loopback}));
  ASSERT_EQ(std::system("ip addr add 10.77.3.2/24 dev veth0"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(LocalAddresses(kept));
  EXPECT_EQ(kept, (std::vector<SInAddr>{SInAddr(10, 77, 1, 2), SInAddr(10, 77, 2, 2), SInAddr(10, 77, 3, 2), Loopback}));
  ASSERT_EQ(std::system("ip addr del 10.77.3.2/24 dev veth0"), 0);

  // Without settings: the best interface towards the default gateway.
  SInAddr preferred;
  ASSERT_TRUE(FindPreferredLocalAddress(preferred));
  EXPECT_EQ(preferred, SInAddr(10, 77, 1, 2));

  // A configured address that no interface has is passed over, and a garbage mask does not make it
  // match every interface; the machine's setting decides then.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::User, userKey, Plat::MakeStringValue(L"LocalIpAddress", L"10.99.0.1")));
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::User, userKey, Plat::MakeStringValue(L"LocalIpNetMask", L"banana")));
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, machineKey, Plat::MakeStringValue(L"LocalIpAddress", L"10.77.2.2")));
  ASSERT_TRUE(FindPreferredLocalAddress(preferred));
  EXPECT_EQ(preferred, SInAddr(10, 77, 2, 2));

  // A mask widens the match to the first interface in that network.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::User, userKey, Plat::MakeStringValue(L"LocalIpAddress", L"10.77.1.200")));
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::User, userKey, Plat::MakeStringValue(L"LocalIpNetMask", L"255.255.255.0")));
  ASSERT_TRUE(FindPreferredLocalAddress(preferred));
  EXPECT_EQ(preferred, SInAddr(10, 77, 1, 2));

  // The process-wide answer is fixed by the first call.
  SInAddr first, second;
  EXPECT_TRUE(SIPSocket::GetPreferredLocalAddress(first));
  ASSERT_TRUE(Plat::DeleteValue(Plat::Hive::User, userKey, L"LocalIpAddress"));
  EXPECT_TRUE(SIPSocket::GetPreferredLocalAddress(second));
  EXPECT_EQ(first, second);
  SInAddr unset(0, 0, 0, 0);
  EXPECT_TRUE(SIPSocket::GetDefaultLocalAddress(unset));
  EXPECT_EQ(unset, first);
}

// Builds a network namespace with a veth interface holding two addresses and a default route, and
// runs the checks above inside it.
TEST(NetNamespace, GatewayAndBestInterfaceAgreeWithIpRoute) {
  if (std::getenv("TARVO_IO_NETNS_CHILD")) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  std::string ns = "tarvo-io-" + std::to_string(::getpid());
  std::string peer = ns + "-peer";
  if (std::system(("ip netns add " + ns + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "network namespaces are not permitted here";
  auto cleanup = [&] {
    std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
    std::system(("ip netns del " + peer + " 2>/dev/null").c_str());
  };
  const std::string setup[] = {
      "ip netns add " + peer,
      "ip -n " + ns + " link set lo up",
      "ip -n " + ns + " link add veth0 type veth peer name veth1 netns " + peer,
      "ip -n " + ns + " addr add 10.77.1.2/24 dev veth0",
      "ip -n " + ns + " addr add 10.77.2.2/24 dev veth0",
      "ip -n " + ns + " link set veth0 up",
      "ip -n " + peer + " link set veth1 up",
      "ip -n " + ns + " route add default via 10.77.1.1",
  };
  for (const auto& command : setup) {
    if (std::system((command + " 2>/dev/null").c_str()) != 0) {
      cleanup();
      GTEST_SKIP() << "cannot build the test namespace: " << command;
    }
  }
  char exe[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string child = "ip netns exec " + ns + " env TARVO_IO_NETNS_CHILD=1 '" + std::string(exe) +
                      "' --gtest_filter=NetNamespaceChild.*";
  int status = std::system(child.c_str());
  cleanup();
  EXPECT_EQ(status, 0);
}

}  // namespace
