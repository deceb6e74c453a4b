/*
 * Tests the resolving of host names and addresses with a table-driven resolver and a settable
 * clock, so lookups can be counted and cache entries aged without sleeping. The fixture installs
 * both and empties the caches before and after each of its tests, because counters, clock and
 * caches are shared by the whole process. The tests outside the fixture use the system's own
 * resolver, compared with getent's answers, or check the cache key's hash and clone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "velklib/Home.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/HostName.h"
#include "velklib/Time.h"

namespace {

using Tools::SInAddr;

// Output of a command, for comparing with the system's own view of the host database.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A pipe that cannot be opened gives empty text, which the callers' checks for an empty field
  // turn into a test failure.
  if (!pipe) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// A resolver that answers from a small table and counts its calls.
struct FakeResolver {
  static inline int calls = 0;
  // How many of the coming lookups are still to be answered with tryAgain.
  static inline int tryAgainCalls = 0;

  // A null address asks for a forward lookup by name, any other for a reverse lookup. Pending
  // tryAgain answers are used up before the table is looked at, so a count of 2 gives two of them
  // and then the real answer. What the table does not know returns the result as it was
  // constructed.
  static Tools::SHostLookupResult Lookup(const std::string& name, const SInAddr* address) {
    ++calls;
    Tools::SHostLookupResult r;
    if (tryAgainCalls > 0) {
      --tryAgainCalls;
      r.tryAgain = true;
      return r;
    }
    if (!address && name == "pbx.example") {
      r.found = true;
      r.name = "pbx.example";
      r.aliases = {"pbx"};
      r.addresses = {SInAddr(10, 0, 0, 5), SInAddr(10, 0, 0, 6)};
    } else if (address && address->GetByte(0) == 10) {
      r.found = true;
      r.name = "host-" + std::to_string(address->GetByte(2)) + "-" + std::to_string(address->GetByte(3));
      r.addresses = {*address};
    }
    return r;
  }
};

// SetUp does not put this clock back, so tests may rely on time differences but not on the
// starting value.
int64_t g_nowMs = 1'700'000'000'000;
int64_t FakeClock() { return g_nowMs; }

class HostNameCache : public ::testing::Test {
protected:
  void SetUp() override {
    FakeResolver::calls = 0;
    FakeResolver::tryAgainCalls = 0;
    Tools::SetHostLookupForTest(&FakeResolver::Lookup);
    Tools::SetWallClockSource(&FakeClock);
    // An entry left by an earlier test would answer without a lookup and upset the call counts.
    Tools::ResetHostNameCaches();
  }
  void TearDown() override {
    Tools::SetHostLookupForTest(nullptr);
    Tools::SetWallClockSource(nullptr);
    // Names from the fake table must not answer tests that ask the real system.
    Tools::ResetHostNameCaches();
  }
};

TEST_F(HostNameCache, DottedTextAndEmptyNameNeedNoLookup) {
  SInAddr address;
  EXPECT_TRUE(Tools::ResolveHostName("10.1.2.3", address));
  EXPECT_EQ(address.AsString(), "10.1.2.3");
  // Preset to a recognisable address, to show that a failed resolve leaves the output argument
  // alone.
  SInAddr untouched(1, 2, 3, 4);
  EXPECT_FALSE(Tools::ResolveHostName("", untouched));
  EXPECT_EQ(untouched.AsString(), "1.2.3.4");
  EXPECT_EQ(FakeResolver::calls, 0);
  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr(0, 0, 0, 0)), "0.0.0.0");
  EXPECT_EQ(FakeResolver::calls, 0);
}

TEST_F(HostNameCache, SuccessIsCachedFailureIsAskedAgain) {
  SInAddr address;
  EXPECT_TRUE(Tools::ResolveHostName("pbx.example", address));
  // The table holds two addresses for this name; the first one is given.
  EXPECT_EQ(address.AsString(), "10.0.0.5");
  EXPECT_TRUE(Tools::ResolveHostName("pbx.example", address));
  EXPECT_EQ(FakeResolver::calls, 1);

  SInAddr untouched(1, 2, 3, 4);
  EXPECT_FALSE(Tools::ResolveHostName("missing.example", untouched));
  EXPECT_FALSE(Tools::ResolveHostName("missing.example", untouched));
  EXPECT_EQ(untouched.AsString(), "1.2.3.4");
  // One call for the cached success and one for each of the two failures: 1 + 2 = 3. A failed name
  // takes no entry, so the cache size stays 1.
  EXPECT_EQ(FakeResolver::calls, 3);
  EXPECT_EQ(Tools::GetHostNameCacheSize(), 1u);

  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr(10, 9, 1, 2)), "host-1-2");
  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr(10, 9, 1, 2)), "host-1-2");
  EXPECT_EQ(FakeResolver::calls, 4);

  // A failed reverse lookup gives the dotted text and is remembered (the system is asked once).
  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr(192, 0, 2, 1)), "192.0.2.1");
  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr(192, 0, 2, 1)), "192.0.2.1");
  EXPECT_EQ(FakeResolver::calls, 5);
  EXPECT_EQ(Tools::GetHostAddressCacheSize(), 2u);
}

TEST_F(HostNameCache, TryAgainIsRetriedThreeTimesThenGivesUp) {
  // Two tryAgain answers and then the table's make three calls, so the last permitted attempt
  // succeeds.
  FakeResolver::tryAgainCalls = 2;
  SInAddr address;
  EXPECT_TRUE(Tools::ResolveHostName("pbx.example", address));
  EXPECT_EQ(FakeResolver::calls, 3);

  // Without this the name cached above would be answered with no call at all.
  Tools::ResetHostNameCaches();
  FakeResolver::calls = 0;
  FakeResolver::tryAgainCalls = 5;
  EXPECT_FALSE(Tools::ResolveHostName("pbx.example", address));
  // Giving up after three attempts leaves two of the five tryAgain answers pending; SetUp clears
  // them for the next test.
  EXPECT_EQ(FakeResolver::calls, 3);
  EXPECT_EQ(Tools::GetHostNameCacheSize(), 0u);
}

TEST_F(HostNameCache, EntriesAgeOutAfterTheConfiguredLimit) {
  // "Age Limit" of 10 s, stored the way an operator's binary value would be, in a settings folder
  // that the other tests of this program do not read.
  setenv("TARVO_SETTINGS_DIR", (Tools::Plat::HomeFolder() + "/settings-age").c_str(), 1);
  Tools::SConfig config("DNS Cache", 4);
  // Low byte first: 0x10 + 0x27 * 256 = 16 + 9984 = 10000 milliseconds.
  const unsigned char tenSeconds[4] = {0x10, 0x27, 0, 0};
  ASSERT_TRUE(config.SetBinary("Age Limit", tenSeconds, 4));
  Tools::ResetHostNameCaches();

  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr(10, 0, 7, 7)), "host-7-7");
  g_nowMs += 10'000;
  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr(10, 0, 7, 7)), "host-7-7");
  EXPECT_EQ(FakeResolver::calls, 1) << "10 s old is not older than the limit";
  // The entry is now 11 s old. Age counts from its creation: had the hit at 10 s renewed it, it
  // would be 1 s old and no second call would follow.
  g_nowMs += 1'000;
  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr(10, 0, 7, 7)), "host-7-7");
  EXPECT_EQ(FakeResolver::calls, 2);

  // Done while the variable still names this test's folder, because the path could be another one
  // after unsetenv.
  std::remove(Tools::Plat::HiveFilePath(Tools::Plat::Hive::Machine).c_str());
  unsetenv("TARVO_SETTINGS_DIR");
}

TEST_F(HostNameCache, CachesStayBoundedUnderManyDistinctAddresses) {
  for (int i = 0; i < 1500; ++i) {
    g_nowMs += 100;  // all 1500 stay within the age limit; creation times still tell old from new
    // Quotient and remainder make every address distinct; the last, i = 1499, is 10.1.5.219.
    SInAddr address(10, 1, static_cast<unsigned char>(i / 256), static_cast<unsigned char>(i % 256));
    EXPECT_NE(Tools::ResolveHostAddress(address), address.AsString());
  }
  EXPECT_LE(Tools::GetHostAddressCacheSize(), 1000u);
  const int callsBefore = FakeResolver::calls;
  Tools::ResolveHostAddress(SInAddr(10, 1, 1499 / 256, 1499 % 256));
  EXPECT_EQ(FakeResolver::calls, callsBefore) << "the newest entry stays cached";
  Tools::ResolveHostAddress(SInAddr(10, 1, 0, 0));
  EXPECT_EQ(FakeResolver::calls, callsBefore + 1) << "the oldest entry made room";
}

TEST(HostNameSystem, LoopbackAgreesWithGetent) {
  // This test has no fixture, so it empties the caches itself.
  Tools::ResetHostNameCaches();
  // getaddrinfo's answer; where the host has no address but loopback (a network namespace of its
  // own), getaddrinfo gives none for IPv4 and the host table's first IPv4 address is the answer.
  std::istringstream forward(CommandOutput(
      "{ getent ahostsv4 localhost; getent hosts localhost; } | awk '$1 ~ /^[0-9.]+$/ {print $1; exit}'"));
  std::string expected;
  forward >> expected;
  ASSERT_FALSE(expected.empty()) << "getent gave no IPv4 address for localhost";
  SInAddr address(0, 0, 0, 0);
  ASSERT_TRUE(Tools::ResolveHostName("localhost", address));
  EXPECT_EQ(address.AsString(), expected);

  std::istringstream reverse(CommandOutput("getent hosts 127.0.0.1"));
  // Only the first two fields are read, address and main name; aliases after them are ignored.
  std::string dotted, name;
  reverse >> dotted >> name;
  ASSERT_FALSE(name.empty()) << "getent hosts 127.0.0.1 gave nothing";
  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr()), name);
  EXPECT_EQ(Tools::ResolveHostAddress(SInAddr()), name) << "from the cache";

  EXPECT_TRUE(Tools::IsOwnHost(""));
  EXPECT_TRUE(Tools::IsOwnHost("localhost"));
  EXPECT_TRUE(Tools::IsOwnHost("127.0.0.1"));
  EXPECT_FALSE(Tools::GetLocalHostName().empty());
  EXPECT_FALSE(Tools::IsWindows95());
}

TEST(HostNameSystem, CacheKeyHash) {
  EXPECT_EQ(Tools::SIPCacheKey(SInAddr(192, 168, 1, 10)).HashFunction(), 15u);
  Tools::SIPCacheKey key(SInAddr(10, 0, 0, 1));
  // The clone is owned by the caller and comes back as a base pointer; the cast shows that it kept
  // the key's own type.
  std::unique_ptr<Tools::SObject> clone(key.Clone());
  auto* copy = dynamic_cast<Tools::SIPCacheKey*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(*copy == key);
}

}  // namespace
