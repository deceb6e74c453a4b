/*
 * Checks how three address classes turn text and bytes into addresses and back, by comparing exact
 * strings and numbers for fixed inputs. Much of it is a round trip: an address is printed, read
 * again from the stream or string form, and Compare decides whether the address, port or transport
 * flag was lost. Malformed input runs through tables, and each check carries its text so that a
 * failure names its row. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sstream>
#include <string>
#include <typeinfo>

#include "velklib/Address.h"

namespace {

using Tools::SInAddr;
using Tools::SIpAddress;
using Tools::SMacAddress;

TEST(InAddr, DefaultsParsingAndBytes) {
  SInAddr local;
  EXPECT_EQ(local.AsString(), "127.0.0.1");
  EXPECT_TRUE(local.IsLocalHost());
  EXPECT_TRUE(local.IsSet());

  SInAddr a(192, 168, 1, 10);
  EXPECT_EQ(a.GetByte(0), 192);
  EXPECT_EQ(a.GetByte(3), 10);
  // Only indices 0 to 3 hold address bytes; one past the end must give 0 instead of reading on.
  EXPECT_EQ(a.GetByte(4), 0);
  EXPECT_EQ(a.Get(), inet_addr("192.168.1.10"));
  std::ostringstream narrow;
  narrow << a;
  EXPECT_EQ(narrow.str(), "192.168.1.10");
  std::wostringstream wide;
  wide << a;
  EXPECT_EQ(wide.str(), L"192.168.1.10");

  const unsigned char four[] = {10, 0, 0, 1};
  EXPECT_EQ(SInAddr(four, 4).AsString(), "10.0.0.1");
  // Three bytes are too few for an address, so the object counts as unset rather than partly
  // filled.
  EXPECT_FALSE(SInAddr(four, 3).IsSet());

  SInAddr parsed;
  EXPECT_EQ(parsed.FromString("no address"), 0u);
  EXPECT_FALSE(parsed.IsSet());
  parsed.FromString("no address", false);
  EXPECT_EQ(parsed.Get(), INADDR_NONE) << "without the check the raw inet_addr result stays";
  parsed.FromString(nullptr, true);
  EXPECT_FALSE(parsed.IsSet());
}

TEST(IpAddress, PrintsAndParsesBack) {
  const SIpAddress cases[] = {
      SIpAddress(10, 0, 0, 1, 1720, false),
      SIpAddress(192, 168, 1, 10, 5060, true),
      SIpAddress(0),
      SIpAddress(255, 255, 255, 254, 65535, true),
      SIpAddress(),
  };
  for (const SIpAddress& a : cases) {
    std::ostringstream out;
    out << a;
    SIpAddress read(true);
    std::istringstream in(out.str());
    in >> read;
    EXPECT_FALSE(in.fail()) << out.str();
    EXPECT_EQ(read.Compare(a), 0) << out.str() << " read back as " << read;

    // AsString holds only address and port, so the transport flag has to be passed separately or
    // Compare would see a difference.
    SIpAddress fromText(a.AsString(), a.GetTransport());
    EXPECT_EQ(fromText.Compare(a), 0) << a.AsString();
    const std::string narrow = a.AsString();
    // Widening char by char is enough here because the text is digits, dots and a colon.
    EXPECT_EQ(a.AsWString(), std::wstring(narrow.begin(), narrow.end()));
  }

  std::ostringstream text;
  text << SIpAddress(10, 0, 0, 1, 1720, false);
  EXPECT_EQ(text.str(), "Ip:10.0.0.1:1720:false");
}

TEST(IpAddress, FromStringTakesAddressAndOptionalPort) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1:0"},
      {"10.0.0.1:5060", "10.0.0.1:5060"},
      {"nohost:12", "0.0.0.0:12"},
      {"10.0.0.1:", "10.0.0.1:0"},
      {"10.0.0.1:80x", "10.0.0.1:80"},
  };
  for (const Case& c : cases) EXPECT_EQ(SIpAddress(c.text).AsString(), c.expected) << c.text;

  // The starting port is 99, so the expected 0 shows that empty text still resets the port.
  SIpAddress kept(10, 1, 2, 3, 99);
  kept.FromString("");
  EXPECT_EQ(kept.AsString(), "10.1.2.3:0") << "an empty text keeps the address";
  EXPECT_EQ(SIpAddress(std::string("1.2.3.4:7")).GetPort(), 7);
}

TEST(IpAddress, ReadFromSurvivesBadInput) {
  // Failure is set only when no address number can be read. Otherwise the read succeeds with what
  // it found: "1.2" fills the absent bytes with 0, a fifth number ends the parse with port 0, and
  // 999 keeps its low eight bits, 999 - 768 = 231.
  struct Case {
    const char* text;
    const char* address;
    int port;  // -1: any
    bool fails;
    bool transport;
  } cases[] = {
      {"", "0.0.0.0", 0, true, false},
      {"Ip:", "0.0.0.0", 0, true, false},
      {"Ip:garbage", "0.0.0.0", 0, true, false},
      {"Ip:#!:12:true", "0.0.0.0", 0, true, false},
      {"Ip:1.2.3.4.5.6:7:true", "1.2.3.4", 0, false, false},
      {"Ip:999.1.1.1:80:True", "231.1.1.1", 80, false, true},
      {"Ip:1.2.3.4:99999999999999999999999:false", "1.2.3.4", -1, false, false},
      {"Ip:1.2:5", "1.2.0.0", 5, false, false},
      {"Ip:9.8.7.6:5:x", "9.8.7.6", 5, false, false},
  };
  for (const Case& c : cases) {
    // Every part starts with a value no row expects, so a field left over from before the read
    // would show.
    SIpAddress a(8, 8, 8, 8, 53, true);
    std::istringstream in(c.text);
    in >> a;
    EXPECT_EQ(in.fail(), c.fails) << c.text;
    EXPECT_EQ(a.AddressAsString(), c.address) << c.text;
    // The overlong port only has to be survived; its resulting value is not fixed by the test.
    if (c.port >= 0) {
      EXPECT_EQ(a.GetPort(), c.port) << c.text;
    }
    EXPECT_EQ(a.GetTransport(), c.transport) << c.text;
    EXPECT_TRUE(a.IsIpAddress()) << c.text;
  }
}

TEST(IpAddress, CompareOrdersByPortAndRejectsOtherClasses) {
  SIpAddress a(10, 0, 0, 1, 100);
  EXPECT_EQ(a.Compare(SIpAddress(10, 0, 0, 1, 100)), 0);
  EXPECT_EQ(a.Compare(SIpAddress(10, 0, 0, 1, 99)), 1);
  EXPECT_EQ(a.Compare(SIpAddress(10, 0, 0, 2, 100)), -1);
  // Only inequality is required when just the transport differs; the sign is left open.
  EXPECT_NE(a.Compare(SIpAddress(10, 0, 0, 1, 100, true)), 0);

  SIpAddress copy(SIpAddress(10, 0, 0, 1, 100, true));
  EXPECT_TRUE(copy.GetTransport());
  SIpAddress assigned;
  assigned = copy;
  EXPECT_EQ(assigned, copy);

  // An explicit 0 is the null address, while the default constructor gives loopback, which is not
  // null.
  EXPECT_TRUE(SIpAddress(0).IsNull());
  EXPECT_FALSE(SIpAddress().IsNull());
  EXPECT_EQ(SIpAddress().AsString(), "127.0.0.1:0");

  // An object of the base class has no IP part to compare, so the mismatch must throw instead of
  // returning an order. Two base objects do compare with each other.
  Tools::STransportAddress other(1, false);
  EXPECT_THROW(a.Compare(other), std::bad_cast);
  EXPECT_EQ(other.Compare(Tools::STransportAddress(1, false)), 0);
  EXPECT_EQ(other.Compare(Tools::STransportAddress(1, true)), 1);
}

TEST(MacAddress, ParsesFromTheEndAndNeverOverruns) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"00-0E-08-AB-CD-EF", "00-0E-08-AB-CD-EF"},
      {"0e08abcdef", "00-0E-08-AB-CD-EF"},
      {"000e08abcdef", "00-0E-08-AB-CD-EF"},
      {"f", "00-00-00-00-00-0F"},
      {"", "00-00-00-00-00-00"},
      {"00-0E-08-AB-CD-EG", "00-00-00-00-00-00"},
      {"G0-0E-08-AB-CD-EF", "00-00-00-00-00-00"},
      {"00:0e:08:ab:cd:ef", "00-00-00-00-00-00"},
      {"12345678901234567890", "00-00-00-00-00-00"},
      {"1-00-0E-08-AB-CD-EF", "00-00-00-00-00-00"},
  };
  // Digits fill the six bytes from the right, so "f" becomes the last byte 0F and ten digits leave
  // the first byte 00. A wrong digit, a colon or more than six bytes clears the whole address,
  // even when the bad digit comes first in the text and is thus reached last.
  for (const Case& c : cases) EXPECT_EQ(SMacAddress(c.text).AsString(), c.expected) << c.text;

  SMacAddress mac("00-0E-08-AB-CD-EF");
  // The wide form uses lower-case digits, unlike AsString, so the two are not interchangeable in
  // text comparisons.
  EXPECT_EQ(mac.AsWString(), L"00-0e-08-ab-cd-ef");
  EXPECT_EQ(mac[1], 0x0E);
  EXPECT_EQ(mac[6], 0);
  EXPECT_EQ(mac[-1], 0);
  EXPECT_EQ(SMacAddress().AsString(), "FF-FF-FF-FF-FF-FF");
  EXPECT_EQ(SMacAddress(mac.GetBytes()), mac);
  EXPECT_NE(mac, SMacAddress("00-00-00-00-00-00"));
}

}  // namespace
