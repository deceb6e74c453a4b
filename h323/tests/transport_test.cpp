// Transports and the call-signalling listener: transport address texts, TPKT framing and what a peer
// may send instead of it, closing from another thread, UDP datagrams, and the listener's limits on
// connections that never send their first PDU.
#include "h323/H323Listener.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"

#include "asn/H225.h"
#include "asn/H245.h"
#include "velklib/Admission.h"
#include "velklib/ThreadCreation.h"

#include "H323TestSupport.h"
#include "ThreadTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using H323Test::Connect;
using H323Test::PeerClosed;
using Clock = std::chrono::steady_clock;
using Octets = std::vector<unsigned char>;

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

// Each test's endpoints on loopback addresses of their own.
Tools::SInAddr Loopback(unsigned char test, unsigned char host) { return Tools::SInAddr(127, 61, test, host); }

// Waits until `done` holds, at most `limit`; true when it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int ThreadCount() { return H323Test::BusyThreadCount(); }

void Send(int fd, const Octets& octets) {
  ASSERT_EQ(::send(fd, octets.data(), octets.size(), MSG_NOSIGNAL), ssize_t(octets.size()));
}

// A Setup as the stack builds it (the fuzz seed), in a TPKT frame.
Octets SetupFrame() {
  std::ifstream in(std::string(TARVO_TEST_SOURCE_DIR) + "/../../bench/fuzz/seeds/h323_q931/setup", std::ios::binary);
  const Octets setup{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Octets frame{3, 0, static_cast<unsigned char>((setup.size() + 4) >> 8), static_cast<unsigned char>(setup.size() + 4)};
  frame.insert(frame.end(), setup.begin(), setup.end());
  return frame;
}

// A TCP transport over an accepted connection, and the raw client socket of its peer.
struct TcpPair {
  explicit TcpPair(const Tools::SInAddr& address) {
    listener.Listen(address, 5, 0);
    listener.SetReadTimeout(5000);
    client = Connect(address, listener.GetPort());
    auto* accepted = new Tools::STCPSocket;
    const bool ok = accepted->Accept(listener);
    transport = std::make_unique<H323TransportTCP>(nullptr);
    if (ok) opened = transport->Open(accepted);
    else delete accepted;
    transport->frameTimeout = Tools::STimeInterval(300);
  }
  ~TcpPair() {
    if (client >= 0) ::close(client);
  }

  Tools::STCPSocket listener;
  int client = -1;
  std::unique_ptr<H323TransportTCP> transport;
  bool opened = false;
};

TEST(TransportAddr, TextsAndH225Forms) {
  EXPECT_EQ(H323TransportAddr("10.1.2.3:1720"), "");
  EXPECT_EQ(H323TransportAddr("ip:10.1.2.3:1720"), "ip:10.1.2.3:1720");
  EXPECT_EQ(H323TransportAddr(""), "");

  struct Case {
    const char* text;
    bool ok;
    const char* address;
    unsigned short port;  // preset 1719
  } cases[] = {
      {"ip:10.1.2.3:1720", true, "10.1.2.3", 1720},
      {"ip:10.1.2.3", true, "10.1.2.3", 1719},
      {"ip:10.1.2.3:0", false, "", 1719},
      {"ip::1720", false, "", 1719},
      {"ip:no-such-host.invalid:1720", false, "", 1719},
      {"tcp:10.1.2.3:1720", false, "", 1719},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    H323TransportAddr address;
    address.assign(c.text);  // unnormalised, as a caller may hold it
    Tools::SInAddr ip(0, 0, 0, 0);
    unsigned short port = 1719;
    EXPECT_EQ(address.GetIpAndPort(ip, port, "udp"), c.ok);
    EXPECT_EQ(port, c.port);
    if (c.ok) {
      EXPECT_EQ(ip.AsString(), c.address);
    }
  }

  H225_TransportAddress pdu(0, 0);
  ASSERT_TRUE(H323TransportAddr("ip:192.168.7.9:1721").SetPDU(pdu));
  EXPECT_EQ(H323TransportAddr(pdu), "ip:192.168.7.9:1721");
  EXPECT_FALSE(H323TransportAddr("ip::1").SetPDU(pdu));
  H225_TransportAddress empty(0, 0);
  empty.SetTag(H225_TransportAddress::e_ipAddress, AsnDefaultTagClass);
  dynamic_cast<H225_TransportAddress_ipAddress&>(empty.GetObject()).ip.SetValue(Octets{});
  EXPECT_EQ(H323TransportAddr(empty), "ip:127.0.0.1:0");
  H225_TransportAddress other(0, 0);
  other.SetTag(H225_TransportAddress::e_ipxAddress, AsnDefaultTagClass);
  EXPECT_EQ(H323TransportAddr(other), "ip:");
  EXPECT_EQ(H323TransportAddr(Tools::SInAddr(10, 9, 8, 7), 0), "ip:10.9.8.7");
}

TEST(TransportTCP, TpktFramesAndBadInput) {
  const Octets big(10, 0x55);
  struct Case {
    const char* what;
    Octets sent;
    int presize;          // of the caller's array
    bool ok;
    Octets pdu;           // expected on success
    int error;            // expected code on failure (0: any)
    int sizeAfterFailure; // -1: not checked
  } cases[] = {
      {"a PDU shrinks a larger array to its size", {3, 0, 0, 7, 0xAA, 0xBB, 0xCC}, 100, true, {0xAA, 0xBB, 0xCC}, 0, -1},
      {"03 00 00 04 is an empty PDU", {3, 0, 0, 4}, 10, true, {}, 0, -1},
      {"the reserved octet is ignored", {3, 9, 0, 5, 0x11}, 0, true, {0x11}, 0, -1},
      {"TPKT version 2", {2, 0, 0, 8, 1, 2, 3, 4}, 0, false, {}, Tools::ChannelMiscellaneous, 0},
      {"random bytes", {0x47, 0x45, 0x54, 0x20, 0x2F}, 0, false, {}, Tools::ChannelMiscellaneous, 0},
      {"length 0 fails without enlarging", {3, 0, 0, 0}, 5, false, {}, Tools::ChannelMiscellaneous, 5},
      {"length 3 fails without enlarging", {3, 0, 0, 3, 1, 2, 3}, 0, false, {}, Tools::ChannelMiscellaneous, 0},
      {"length 65535 with a short body", {3, 0, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6}, 0, false, {}, Tools::ChannelTimeout, 0},
      {"a header that stalls half-way", {3, 0}, 0, false, {}, Tools::ChannelTimeout, 0},
  };
  unsigned char host = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcpPair pair(Loopback(1, host++));
    ASSERT_TRUE(pair.opened);
    pair.transport->SetReadTimeout(5000);
    Send(pair.client, c.sent);
    Tools::SByteArray pdu(c.presize);
    const bool ok = pair.transport->ReadPDU(pdu);
    ASSERT_EQ(ok, c.ok);
    // The caller's time-out stands, whatever the frame did.
    EXPECT_EQ(pair.transport->GetReadTimeout().GetMilliseconds(), 5000);
    if (ok) {
      EXPECT_EQ(Octets(pdu.GetPointer(), pdu.GetPointer() + pdu.GetSize()), c.pdu);
      continue;
    }
    EXPECT_EQ(pair.transport->GetErrorCode(-1), c.error);
    if (c.error == Tools::ChannelMiscellaneous) {
      EXPECT_EQ(pair.transport->GetOsError(-1), 0x41000000);
    }
    if (c.sizeAfterFailure >= 0) {
      EXPECT_EQ(pdu.GetSize(), c.sizeAfterFailure);
    }
  }

  // Two frames back to back are two PDUs.
  TcpPair pair(Loopback(1, host++));
  ASSERT_TRUE(pair.opened);
  Send(pair.client, {3, 0, 0, 5, 1, 3, 0, 0, 6, 2, 3});
  Tools::SByteArray pdu;
  ASSERT_TRUE(pair.transport->ReadPDU(pdu));
  EXPECT_EQ(pdu.GetSize(), 1);
  ASSERT_TRUE(pair.transport->ReadPDU(pdu));
  EXPECT_EQ(pdu.GetSize(), 2);
  EXPECT_EQ(pdu[1], 3);
  // Frames sent together are read one at a time, a frame whose start came with them is completed by
  // what follows, and with nothing left a read that does not wait times out.
  Send(pair.client, {3, 0, 0, 5, 7, 3, 0, 0, 4, 3, 0, 0, 6, 8});
  ASSERT_TRUE(pair.transport->ReadPDU(pdu));
  EXPECT_EQ(Octets(pdu.GetPointer(), pdu.GetPointer() + pdu.GetSize()), Octets{7});
  ASSERT_TRUE(pair.transport->ReadPDU(pdu));
  EXPECT_EQ(pdu.GetSize(), 0);
  Send(pair.client, {9});
  ASSERT_TRUE(pair.transport->ReadPDU(pdu));
  EXPECT_EQ(Octets(pdu.GetPointer(), pdu.GetPointer() + pdu.GetSize()), (Octets{8, 9}));
  // Frames around the size of one receive (2,048 octets), each sent together with the start of the
  // next: a frame that fills the receive exactly, one larger than it, and what follows each.
  for (const size_t body : {size_t(2044), size_t(2045), size_t(5000), size_t(60000)}) {
    SCOPED_TRACE(body);
    Octets sent{3, 0, (unsigned char)((body + 4) >> 8), (unsigned char)((body + 4) & 0xFF)};
    for (size_t i = 0; i < body; ++i) sent.push_back((unsigned char)(i * 7));
    sent.insert(sent.end(), {3, 0, 0, 6, 0xEE});
    Send(pair.client, sent);
    ASSERT_TRUE(pair.transport->ReadPDU(pdu));
    EXPECT_EQ(Octets(pdu.GetPointer(), pdu.GetPointer() + pdu.GetSize()), Octets(sent.begin() + 4, sent.end() - 5));
    Send(pair.client, {0xEF});
    ASSERT_TRUE(pair.transport->ReadPDU(pdu));
    EXPECT_EQ(Octets(pdu.GetPointer(), pdu.GetPointer() + pdu.GetSize()), (Octets{0xEE, 0xEF}));
  }
  pair.transport->SetReadTimeout(0);
  EXPECT_FALSE(pair.transport->ReadPDU(pdu));
  EXPECT_EQ(pair.transport->GetErrorCode(-1), Tools::ChannelTimeout);
  // The peer's close fails the next read.
  ::shutdown(pair.client, SHUT_WR);
  EXPECT_FALSE(pair.transport->ReadPDU(pdu));
}

// Once its first octet is in, a frame must come whole within frameTimeout: a peer that feeds it an
// octet at a time, each well within the time-out, is cut off all the same.
TEST(TransportTCP, AFrameFedAnOctetAtATimeEndsAtTheFrameTimeout) {
  TcpPair pair(Loopback(1, 200));
  ASSERT_TRUE(pair.opened);
  pair.transport->frameTimeout = Tools::STimeInterval(1000);
  pair.transport->SetReadTimeout(Tools::ChannelInfiniteTimeout);
  Octets frame{3, 0, 0, 34};
  frame.resize(34, 0x55);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (size_t i = 0; i < frame.size() && !stop; ++i) {
      ::send(pair.client, &frame[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  Tools::SByteArray pdu;
  const auto start = Clock::now();
  EXPECT_FALSE(pair.transport->ReadPDU(pdu));
  EXPECT_EQ(pair.transport->GetErrorCode(-1), Tools::ChannelTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  stop = true;
  feeder.join();
}

TEST(TransportTCP, WritesOneFramePerPdu) {
  TcpPair pair(Loopback(2, 1));
  ASSERT_TRUE(pair.opened);
  // Sizes on either side of the frame a write puts together on its stack, and a large one.
  for (int size : {100, 2044, 2045, 16000}) {
    SCOPED_TRACE(size);
    Tools::SByteArray pdu(size);
    for (int i = 0; i < size; ++i) pdu[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_TRUE(pair.transport->WritePDU(pdu));
    const size_t total = size_t(size) + 4;
    Octets received(total + 100);
    size_t got = 0;
    ASSERT_TRUE(WaitFor([&] {
      const ssize_t n = ::recv(pair.client, received.data() + got, received.size() - got, MSG_DONTWAIT);
      if (n > 0) got += size_t(n);
      return got >= total;
    }));
    ASSERT_EQ(got, total);
    EXPECT_EQ(Octets(received.begin(), received.begin() + 4),
              (Octets{3, 0, static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total)}));
    EXPECT_TRUE(std::equal(received.begin() + 4, received.begin() + std::ptrdiff_t(total), pdu.GetPointer()));
  }
  // What a frame cannot carry is refused, nothing sent.
  EXPECT_FALSE(pair.transport->WritePDU(Tools::SByteArray(65532)));
  EXPECT_TRUE(pair.transport->WritePDU(Tools::SByteArray(0)));
  // Addresses of the accepted connection.
  EXPECT_EQ(pair.transport->GetLocalAddress(), "ip:127.61.2.1:" + std::to_string(pair.listener.GetPort()));
  EXPECT_EQ(pair.transport->GetRemoteIpAndPort().rfind("ip:127.0.0.1:", 0), 0u);
  H245_TransportAddress h245(0, 0);
  pair.transport->SetUpH245Address(h245, 4321);
  const auto& ip = dynamic_cast<const H245_UnicastAddress_iPAddress&>(
      dynamic_cast<const H245_UnicastAddress&>(h245.GetObject()).GetObject());
  EXPECT_EQ(ip.network.GetValue(), (Octets{127, 61, 2, 1}));
  EXPECT_EQ(ip.tsapIdentifier.GetValue(), 4321u);
  H225_TransportAddress h225(0, 0);
  pair.transport->SetUpTransportPDU(h225, true);
  EXPECT_TRUE(pair.transport->IsCompatibleTransport(h225));
  EXPECT_EQ(H323TransportAddr(h225), "ip:127.61.2.1:" + std::to_string(pair.listener.GetPort()));
}

TEST(TransportTCP, CloseFromAnotherThreadEndsBlockedRead) {
  TcpPair pair(Loopback(3, 1));
  ASSERT_TRUE(pair.opened);
  pair.transport->SetReadTimeout(Tools::ChannelInfiniteTimeout);
  std::atomic<int> result{-1};
  // Waits without limit for a first octet, then for the rest of a frame that never comes.
  for (const Octets& sent : {Octets{}, Octets{3, 0}}) {
    if (!sent.empty()) Send(pair.client, sent);
    result = -1;
    std::thread reader([&] {
      Tools::SByteArray pdu;
      result = pair.transport->ReadPDU(pdu) ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.transport->CloseAndWait();
    EXPECT_TRUE(WaitFor([&] { return result != -1; }, std::chrono::seconds(3)));
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(pair.transport->IsOpen());
    // Further reads and writes fail at once.
    Tools::SByteArray pdu;
    EXPECT_FALSE(pair.transport->ReadPDU(pdu));
    EXPECT_FALSE(pair.transport->WritePDU(pdu));
  }
  // The peer sees the connection end.
  EXPECT_TRUE(WaitFor([&] { return PeerClosed(pair.client); }));
}

// A quiet connection's wait for something to read: it runs out, and it ends at once for a frame, for
// octets a read kept beyond its frame, for the peer's end and for a transport closed from another thread.
TEST(TransportTCP, WaitReadableRunsOutOnlyWhileNothingCame) {
  TcpPair pair(Loopback(3, 2));
  ASSERT_TRUE(pair.opened);
  pair.transport->SetReadTimeout(Tools::ChannelInfiniteTimeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pair.transport->WaitReadable(Tools::STimeInterval(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

  // Two frames in one send: the read keeps the second's octets, which the wait then sees at once.
  Send(pair.client, {3, 0, 0, 5, 0x11, 3, 0, 0, 5, 0x22});
  EXPECT_TRUE(pair.transport->WaitReadable(Tools::STimeInterval(5000)));
  Tools::SByteArray pdu;
  ASSERT_TRUE(pair.transport->ReadPDU(pdu));
  EXPECT_TRUE(pair.transport->WaitReadable(Tools::STimeInterval(0)));
  ASSERT_TRUE(pair.transport->ReadPDU(pdu));
  ASSERT_EQ(pdu.GetSize(), 1);
  EXPECT_EQ(pdu[0], 0x22);
  EXPECT_FALSE(pair.transport->WaitReadable(Tools::STimeInterval(10)));

  // Closed from another thread while waiting: the wait ends long before its time.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.transport->CloseAndWait();
  });
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_TRUE(pair.transport->WaitReadable(Tools::STimeInterval(10000)));
  EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(5));
  closer.join();
  EXPECT_TRUE(pair.transport->WaitReadable(Tools::STimeInterval(10000)));
  EXPECT_FALSE(pair.transport->ReadPDU(pdu));

  // The peer's end.
  TcpPair ended(Loopback(3, 3));
  ASSERT_TRUE(ended.opened);
  ::close(ended.client);
  ended.client = -1;
  EXPECT_TRUE(ended.transport->WaitReadable(Tools::STimeInterval(10000)));
}

TEST(TransportTCP, ConnectsAndFailsToConnect) {
  Tools::STCPSocket server;
  ASSERT_TRUE(server.Listen(Loopback(4, 1), 5, 0));
  H323TransportTCP transport(nullptr);
  ASSERT_TRUE(transport.SetRemoteAddress("ip:127.61.4.1:" + std::to_string(server.GetPort())));
  ASSERT_TRUE(transport.Connect());
  EXPECT_TRUE(transport.IsOpen());
  EXPECT_EQ(transport.GetRemoteAddress(), "ip:127.61.4.1:" + std::to_string(server.GetPort()));
  server.Close();

  // Made with a local interface, the connection goes out from it.
  Tools::STCPSocket bound;
  ASSERT_TRUE(bound.Listen(Loopback(4, 3), 5, 0));
  H323TransportTCP from(nullptr, Loopback(4, 4), 0);
  ASSERT_TRUE(from.SetRemoteAddress("ip:127.61.4.3:" + std::to_string(bound.GetPort())));
  ASSERT_TRUE(from.Connect());
  EXPECT_EQ(from.GetLocalAddress().rfind("ip:127.61.4.4:", 0), 0u) << from.GetLocalAddress();

  // Nobody listens there: refused, recorded, not open.
  H323TransportTCP refused(nullptr);
  ASSERT_TRUE(refused.SetRemoteAddress("ip:127.61.4.2:" + std::to_string(server.GetPort())));
  EXPECT_FALSE(refused.Connect());
  EXPECT_FALSE(refused.IsOpen());
  EXPECT_NE(refused.GetErrorCode(Tools::ChannelSlotGeneral), 0);
  EXPECT_FALSE(refused.SetRemoteAddress("127.61.4.2:1720"));
}

TEST(TransportUDP, OneDatagramPerPdu) {
  H323TransportUDP a(nullptr, Loopback(5, 1), 0);
  H323TransportUDP b(nullptr, Loopback(5, 2), 0);
  ASSERT_NE(a.GetLocalPort(), 0);
  EXPECT_FALSE(a.Connect());  // no remote address yet
  ASSERT_TRUE(a.SetRemoteAddress("ip:127.61.5.2:" + std::to_string(b.GetLocalPort())));
  ASSERT_TRUE(a.Connect());
  Tools::SByteArray out(300);
  out[0] = 0x26;
  ASSERT_TRUE(a.WritePDU(out));
  b.SetReadTimeout(5000);
  Tools::SByteArray in;
  ASSERT_TRUE(b.ReadPDU(in));
  EXPECT_EQ(in.GetSize(), 300);
  EXPECT_EQ(in[0], 0x26);
  Tools::SInAddr from;
  unsigned short port = 0;
  b.GetLastReceiveAddress(from, port);
  EXPECT_EQ(from, Loopback(5, 1));
  EXPECT_EQ(port, a.GetLocalPort());
  // A blocked datagram read ends when the transport closes.
  b.SetReadTimeout(Tools::ChannelInfiniteTimeout);
  std::thread reader([&] { EXPECT_FALSE(b.ReadPDU(in)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b.CloseAndWait();
  reader.join();
  EXPECT_EQ(in.GetSize(), 0);
}

// A listener on its own address with a short first-PDU time-out.
struct Listener {
  Listener(const Tools::SInAddr& address, int firstPDUms,
           std::function<bool(const H225_Setup_UUIE&)> admittedAhead = nullptr, int silentGraceMs = -1)
      : listener(nullptr, address, 0) {
    listener.firstPDUTimeout = Tools::STimeInterval(firstPDUms);
    if (silentGraceMs >= 0) listener.silentGrace = Tools::STimeInterval(silentGraceMs);
    listener.admittedAhead = std::move(admittedAhead);
    opened = listener.Open();
    if (opened) listener.Resume();
  }
  H323ListenerTCP listener;
  bool opened = false;
};

TEST(ListenerTCP, ClosesWithoutDummyConnectionAndRefusesWhenNotOpen) {
  const int before = ThreadCount();
  {
    Listener l(Loopback(6, 1), 1000);
    ASSERT_TRUE(l.opened);
    EXPECT_EQ(l.listener.GetTransportAddress(), "ip:127.61.6.1:" + std::to_string(l.listener.GetListenerPort()));
    EXPECT_TRUE(l.listener.IsLocalAddress(Loopback(6, 1)));
    EXPECT_FALSE(l.listener.IsLocalAddress(Loopback(6, 2)));
    H225_ArrayOf_TransportAddress addresses(0, 0);
    H225_TransportAddress associated(0, 0);
    l.listener.SetUpTransportPDU(addresses, associated);
    l.listener.AddListenAddress(addresses, Loopback(6, 1));
    ASSERT_EQ(addresses.GetSize(), 1u);
    const auto started = Clock::now();
    EXPECT_TRUE(l.listener.Close());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(l.listener.Close());
    // Nothing listens any more.
    EXPECT_EQ(Connect(Loopback(6, 1), l.listener.GetListenerPort()), -1);
  }
  {
    H323ListenerTCP never(nullptr, Loopback(6, 2), 0);
    EXPECT_FALSE(never.Close());
  }
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; }));
}

TEST(ListenerTCP, FirstPduThatIsNoCallCostsOnlyItsConnection) {
  Listener l(Loopback(7, 1), 1500);
  ASSERT_TRUE(l.opened);
  const unsigned short port = l.listener.GetListenerPort();
  std::mt19937 random(61);
  Octets noise(64);
  for (auto& octet : noise) octet = static_cast<unsigned char>(random());
  noise[0] = 0x17;
  struct Case {
    const char* what;
    Octets sent;
  } cases[] = {
      {"random bytes", noise},
      {"TPKT version 2", {2, 0, 0, 8, 1, 2, 3, 4}},
      {"length 0", {3, 0, 0, 0}},
      {"length 3", {3, 0, 0, 3}},
      {"length 65535, short body", {3, 0, 0xFF, 0xFF, 8, 2}},
      {"a frame that stalls half-way", {3, 0, 0, 20, 8, 2, 0, 1}},
      {"a whole frame that is no Q.931 message", {3, 0, 0, 6, 8, 0}},
      {"a Setup no connection takes", SetupFrame()},
      {"nothing at all", {}},
  };
  std::vector<int> clients;
  for (const Case& c : cases) {
    const int fd = Connect(Loopback(7, 1), port);
    ASSERT_GE(fd, 0) << c.what;
    if (!c.sent.empty()) Send(fd, c.sent);
    clients.push_back(fd);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(WaitFor([&] { return PeerClosed(clients[i]); })) << cases[i].what;
    ::close(clients[i]);
  }
  EXPECT_TRUE(WaitFor([&] { return l.listener.GetWaitingForFirstPDU() == 0; }));
  // The listener goes on taking connections.
  const int fd = Connect(Loopback(7, 1), port);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

// On a busy server a caller's Setup may wait in its socket, or be read and not yet made a call, while
// its thread waits for a core: making room, the list closes the longest waiting connection whose peer
// sent nothing, and the oldest of all only once the larger bound of connections that all spoke is met.
// One that has only just come counts as one that spoke until its grace is over.
TEST(FirstPduWaits, RoomIsMadeFirstAmongConnectionsWhosePeerSentNothing) {
  H323FirstPDUWaits waits(2, 3);
  std::vector<std::unique_ptr<TcpPair>> pairs;
  for (int i = 0; i < 11; ++i) {
    pairs.push_back(std::make_unique<TcpPair>(Loopback(13, 1)));
    ASSERT_TRUE(pairs.back()->opened) << i;
  }
  auto speak = [&](int i) {
    Send(pairs[size_t(i)]->client, SetupFrame());
    ASSERT_TRUE(WaitFor([&] { return pairs[size_t(i)]->transport->PeerHasSpoken(); })) << i;
  };
  auto address = [&](int i) { return pairs[size_t(i)]->transport->GetRemoteIpAndPort(); };
  auto closed = [&](int i) { return WaitFor([&] { return PeerClosed(pairs[size_t(i)]->client); }); };
  speak(0);
  EXPECT_FALSE(pairs[1]->transport->PeerHasSpoken());
  waits.Enter(pairs[0]->transport.get());
  waits.Enter(pairs[1]->transport.get());
  H323FirstPDUWaits::SEvicted evicted;
  waits.Enter(pairs[2]->transport.get(), &evicted);  // 1 goes, not 0, which spoke
  EXPECT_EQ(evicted.remote, address(1));
  EXPECT_TRUE(closed(1));
  speak(2);
  evicted = {};
  waits.Enter(pairs[3]->transport.get(), &evicted);  // every one waiting spoke, fewer than 3 wait: none goes
  EXPECT_EQ(evicted.remote, "");
  speak(3);
  waits.Enter(pairs[4]->transport.get(), &evicted);  // 3 that all spoke: the oldest, 0, goes
  EXPECT_EQ(evicted.remote, address(0));
  EXPECT_TRUE(closed(0));
  EXPECT_FALSE(PeerClosed(pairs[2]->client));
  EXPECT_FALSE(PeerClosed(pairs[3]->client));
  EXPECT_EQ(waits.GetCount(), 3u);
  for (auto& pair : pairs) waits.Leave(pair->transport.get());
  EXPECT_EQ(waits.GetCount(), 0u);
  // A peer whose octets a read took has spoken as well, with nothing left unread.
  Send(pairs[5]->client, SetupFrame());
  pairs[5]->transport->SetReadTimeout(5000);
  Tools::SByteArray pdu;
  ASSERT_TRUE(pairs[5]->transport->ReadPDU(pdu));
  EXPECT_TRUE(pairs[5]->transport->PeerHasSpoken());

  // With a grace: silent ones that have just come stay until the larger bound, where the oldest
  // silent one goes; past its grace a silent one goes at the smaller bound again.
  constexpr int64_t GraceMs = 200;
  H323FirstPDUWaits young(2, 3);
  young.Enter(pairs[6]->transport.get(), nullptr, GraceMs);
  young.Enter(pairs[7]->transport.get(), nullptr, GraceMs);
  speak(7);
  evicted = {};
  young.Enter(pairs[8]->transport.get(), &evicted, GraceMs);
  EXPECT_EQ(evicted.remote, "");
  young.Enter(pairs[9]->transport.get(), &evicted, GraceMs);  // 3 wait: 6, silent, not 7, older but spoke
  EXPECT_EQ(evicted.remote, address(6));
  EXPECT_TRUE(closed(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(GraceMs + 50));
  young.Leave(pairs[9]->transport.get());
  evicted = {};
  young.Enter(pairs[10]->transport.get(), &evicted, GraceMs);  // 2 wait: 8 has been silent past its grace
  EXPECT_EQ(evicted.remote, address(8));
  EXPECT_GE(evicted.waitedMs, GraceMs);
  EXPECT_FALSE(PeerClosed(pairs[7]->client));
  for (auto& pair : pairs) young.Leave(pair->transport.get());
}

TEST(ListenerTCP, AtMost64IdleConnectionsWaitAndEachNewOneClosesTheOldest) {
  const int before = ThreadCount();
  constexpr int FirstPDUms = 3000;
  // Without the grace for connections that have just come: each new one finds the oldest past it.
  auto l = std::make_unique<Listener>(Loopback(8, 1), FirstPDUms, nullptr, 0);
  ASSERT_TRUE(l->opened);
  const unsigned short port = l->listener.GetListenerPort();
  std::vector<int> clients;
  std::vector<Clock::time_point> connected;
  std::vector<Clock::time_point> closedAt(200);
  std::vector<bool> closed(200, false);
  auto countClosed = [&] {
    int n = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!closed[i] && PeerClosed(clients[i])) {
        closed[i] = true;
        closedAt[i] = Clock::now();
      }
      n += closed[i];
    }
    return n;
  };
  // One caller after the other, each seen through by the listener before the next (the listen queue
  // is short; a burst would only make the callers' SYNs wait for their retransmission).
  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) {
    // Spread over many source addresses, as idle callers from many hosts would be.
    const Tools::SInAddr from(127, 61, 9, static_cast<unsigned char>(1 + i % 250));
    const int fd = Connect(Loopback(8, 1), port, &from);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
    connected.push_back(Clock::now());
    if (i < 64)
      ASSERT_TRUE(WaitFor([&] { return l->listener.GetWaitingForFirstPDU() + countClosed() >= size_t(i) + 1; })) << i;
    else
      ASSERT_TRUE(WaitFor([&] { return countClosed() >= i - 63; })) << i;
  }
  // The oldest 136 were closed as newer ones came; the newest 64 wait (unless the machine was so slow
  // that time-outs ran out meanwhile), so a caller that speaks at once is never locked out.
  countClosed();
  const std::vector<bool> refused = closed;
  if (Clock::now() - start < std::chrono::milliseconds(FirstPDUms)) {
    EXPECT_EQ(std::count(refused.begin(), refused.end(), true), 136);
    EXPECT_EQ(std::count(refused.begin(), refused.begin() + 136, true), 136) << "the oldest go first";
    EXPECT_EQ(l->listener.GetWaitingForFirstPDU(), 64u);
  }
  // Then every waiting connection is closed, none before its time-out.
  ASSERT_TRUE(WaitFor([&] { return countClosed() == 200; }));
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!refused[i]) {
      EXPECT_GE(closedAt[i] - connected[i], std::chrono::milliseconds(FirstPDUms - 50)) << "connection " << i;
    }
    ::close(clients[i]);
  }
  EXPECT_TRUE(WaitFor([&] { return l->listener.GetWaitingForFirstPDU() == 0; }));
  l.reset();
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; })) << ThreadCount() << " threads, " << before << " before";
}

TEST(ListenerTCP, AConnectionNoThreadCanBeMadeForIsClosedAtOnceAndTheListenerGoesOn) {
  Listener l(Loopback(10, 5), 60000);
  ASSERT_TRUE(l.opened);
  const unsigned short port = l.listener.GetListenerPort();
  Tools::FailThreadCreationsForTest(-1);
  const int refused = Connect(Loopback(10, 5), port);
  ASSERT_GE(refused, 0);
  // Closed long before the first PDU's time-out, and not left among the waiting connections.
  const bool closed = WaitFor([&] { return PeerClosed(refused); }, std::chrono::seconds(3));
  Tools::FailThreadCreationsForTest(0);
  EXPECT_TRUE(closed);
  EXPECT_EQ(l.listener.GetWaitingForFirstPDU(), 0u);
  ::close(refused);
  const int taken = Connect(Loopback(10, 5), port);
  EXPECT_TRUE(WaitFor([&] { return l.listener.GetWaitingForFirstPDU() == 1; }));
  EXPECT_FALSE(PeerClosed(taken));
  ::close(taken);
}

TEST(ListenerTCP, OutOfDescriptorsTheListenerWaitsAndTakesTheConnectionAfterwards) {
  Listener l(Loopback(10, 6), 60000);
  ASSERT_TRUE(l.opened);
  // The sanitizers' type check of a socket's destruction needs descriptors of its own the first time:
  // one socket goes before they run out.
  { Tools::STCPSocket warm(0); }
  // The caller's socket is made first; then every descriptor is taken, and only then it connects:
  // the listener cannot accept it until they are given back.
  const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(caller, 0);
  std::vector<int> taken;
  for (int fd = ::dup(caller); fd >= 0; fd = ::dup(caller)) taken.push_back(fd);
  const bool exhausted = errno == EMFILE;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = Loopback(10, 6).Get();
  remote.sin_port = htons(l.listener.GetListenerPort());
  const bool connected = ::connect(caller, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t waitingWhileExhausted = l.listener.GetWaitingForFirstPDU();
  for (int fd : taken) ::close(fd);
  EXPECT_TRUE(exhausted);
  ASSERT_TRUE(connected);
  EXPECT_EQ(waitingWhileExhausted, 0u);
  // Given back: the listener still listens and the connection waits for its first PDU.
  EXPECT_TRUE(WaitFor([&] { return l.listener.GetWaitingForFirstPDU() == 1; }, std::chrono::seconds(3)));
  EXPECT_FALSE(PeerClosed(caller));
  const int next = Connect(Loopback(10, 6), l.listener.GetListenerPort());
  EXPECT_TRUE(WaitFor([&] { return l.listener.GetWaitingForFirstPDU() == 2; }, std::chrono::seconds(3)));
  ::close(caller);
  ::close(next);
}

TEST(ListenerTCP, ClosingTheListenerEndsWaitingConnections) {
  const int before = ThreadCount();
  auto l = std::make_unique<Listener>(Loopback(10, 1), 60000);
  ASSERT_TRUE(l->opened);
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(Connect(Loopback(10, 1), l->listener.GetListenerPort()));
  Send(clients[0], {3, 0, 0, 40, 8});  // half a frame
  ASSERT_TRUE(WaitFor([&] { return l->listener.GetWaitingForFirstPDU() == 5; }));
  l->listener.Close();
  for (int fd : clients) {
    EXPECT_TRUE(WaitFor([&] { return PeerClosed(fd); }));
    ::close(fd);
  }
  l.reset();
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; }));
}

// The signalling layer's seam: the handler gets the first PDU read and keeps the transport.
std::atomic<int> handledCallReference{-1};
H323TransportTCP* kept = nullptr;

bool KeepingHandler(H323TransportTCP& transport, H225TransportThread& thread, std::unique_ptr<H323SignalPDU>& pdu) {
  thread.SetAutoDelete(Tools::SThread::OwnerDeletes);
  kept = &transport;
  handledCallReference = int(pdu->GetQ931().GetCallReference());
  return true;
}

TEST(ListenerTCP, FirstPduGoesToTheSignallingLayer) {
  SetH323FirstPDUHandler(KeepingHandler);
  Listener l(Loopback(11, 1), 2000);
  ASSERT_TRUE(l.opened);
  const int fd = Connect(Loopback(11, 1), l.listener.GetListenerPort());
  const Octets setup = SetupFrame();
  ASSERT_GT(setup.size(), 20u);
  Send(fd, setup);
  ASSERT_TRUE(WaitFor([] { return handledCallReference.load() >= 0; }));
  SetH323FirstPDUHandler(nullptr);
  Q931 expected;
  ASSERT_TRUE(expected.Decode(setup.data() + 4, setup.size() - 4));
  EXPECT_EQ(handledCallReference, int(expected.GetCallReference()));
  EXPECT_EQ(l.listener.GetWaitingForFirstPDU(), 0u);
  // The transport is the taker's now: it outlives its first-PDU time-out and closes with its owner.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(PeerClosed(fd));
  ASSERT_NE(kept, nullptr);
  kept->CloseAndWait();
  delete kept;
  EXPECT_TRUE(WaitFor([&] { return PeerClosed(fd); }));
  ::close(fd);
}

// What a connection sends before its Setup is answered as for no call (Q.931's procedures for a call
// reference it does not know), and none of it keeps the connection: a Release Complete ends it, the
// rest leave it the first-PDU time-out again, a few times at most. A Setup after them makes the call.
TEST(ListenerTCP, MessagesBeforeASetupAreAnsweredAsForNoCallAndKeepNothing) {
  SetH323FirstPDUHandler(KeepingHandler);
  handledCallReference = -1;
  kept = nullptr;
  Listener l(Loopback(11, 3), 1500);
  ASSERT_TRUE(l.opened);
  auto message = [](unsigned type, Octets elements = {}) {
    Octets q931{0x08, 0x02, 0x00, 0x01, static_cast<unsigned char>(type)};
    q931.insert(q931.end(), elements.begin(), elements.end());
    Octets frame{3, 0, 0, static_cast<unsigned char>(q931.size() + 4)};
    frame.insert(frame.end(), q931.begin(), q931.end());
    return frame;
  };
  const Octets enquiry = message(Q931::StatusEnquiryMsg);
  // A Release Complete carries its H.225.0 body.
  Octets release;
  {
    H323SignalPDU pdu;
    pdu.BuildReleaseComplete(1, false, 16);
    Tools::SByteArray octets;
    EXPECT_TRUE(pdu.PrepareWriteData(octets));
    release = {3, 0, static_cast<unsigned char>((octets.GetSize() + 4) >> 8), static_cast<unsigned char>(octets.GetSize() + 4)};
    release.insert(release.end(), octets.GetPointer(), octets.GetPointer() + octets.GetSize());
  }
  struct Answer {
    unsigned type;   // 0: none
    unsigned cause;  // of the answer
  };
  struct Case {
    const char* what;
    std::vector<Octets> sent;
    std::vector<Answer> answers;
    bool released;  // closed at once after the answers, not at the time-out
  } cases[] = {
      {"Status Enquiry", {enquiry}, {{Q931::StatusMsg, 30}}, false},
      {"Status of the null state", {message(Q931::StatusMsg, {0x14, 0x01, 0x00})}, {}, false},
      {"Release Complete", {release}, {}, false},
      {"Status of the active state", {message(Q931::StatusMsg, {0x14, 0x01, 0x0A})}, {{Q931::ReleaseCompleteMsg, 101}}, true},
      {"Information", {message(Q931::InformationMsg)}, {{Q931::ReleaseCompleteMsg, 81}}, true},
      {"Notify", {message(Q931::NotifyMsg, {0x27, 0x01, 0xF1})}, {{Q931::ReleaseCompleteMsg, 81}}, true},
      {"Setup Acknowledge", {message(Q931::SetupAckMsg)}, {{Q931::ReleaseCompleteMsg, 81}}, true},
      {"five Status Enquiries", {enquiry, enquiry, enquiry, enquiry, enquiry},
       {{Q931::StatusMsg, 30}, {Q931::StatusMsg, 30}, {Q931::StatusMsg, 30}, {Q931::StatusMsg, 30}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = Connect(Loopback(11, 3), l.listener.GetListenerPort());
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    for (const Octets& sent : c.sent) Send(fd, sent);
    for (const Answer& expected : c.answers) {
      const Octets answer = H323Test::ReadTpkt(fd, 5000);
      Q931 q931;
      ASSERT_TRUE(q931.Decode(answer.data(), answer.size())) << H323Test::Hex(answer);
      EXPECT_EQ(q931.GetMessageType(), expected.type);
      EXPECT_EQ(q931.GetCallReference(), 1u);
      EXPECT_TRUE(q931.IsFromDestination());
      unsigned cause = 0;
      EXPECT_TRUE(q931.GetCause(cause));
      EXPECT_EQ(cause, expected.cause);
      if (expected.type == Q931::StatusMsg) {
        const Tools::SByteArray state = q931.GetIE(Q931::CallStateIE);
        ASSERT_EQ(state.GetSize(), 1);
        EXPECT_EQ(state[0], 0);
      }
    }
    EXPECT_TRUE(WaitFor([&] { return PeerClosed(fd); }));
    const auto lasted = Clock::now() - start;
    if (c.released) {
      EXPECT_LT(lasted, std::chrono::milliseconds(1400));
    } else {
      EXPECT_GE(lasted, std::chrono::milliseconds(1400));
    }
    ::close(fd);
  }
  EXPECT_EQ(handledCallReference, -1);
  EXPECT_TRUE(WaitFor([&] { return l.listener.GetWaitingForFirstPDU() == 0; }));

  // A Status Enquiry, then the Setup: the call is made.
  const int fd = Connect(Loopback(11, 3), l.listener.GetListenerPort());
  Send(fd, enquiry);
  EXPECT_FALSE(H323Test::ReadTpkt(fd, 5000).empty());
  Send(fd, SetupFrame());
  ASSERT_TRUE(WaitFor([] { return handledCallReference.load() >= 0; }));
  SetH323FirstPDUHandler(nullptr);
  ASSERT_NE(kept, nullptr);
  kept->CloseAndWait();
  delete kept;
  ::close(fd);
}

// A connection whose first PDU was read just before the listener closed is still being made in the
// endpoint: closing (and the endpoint's teardown after it) waits for that, and a first PDU read after
// the closing reaches nobody.
std::atomic<bool> handOverEntered{false}, handOverFinished{false};
std::atomic<int> slowHandlerCalls{0};

bool SlowRefusingHandler(H323TransportTCP&, H225TransportThread&, std::unique_ptr<H323SignalPDU>&) {
  ++slowHandlerCalls;
  handOverEntered = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  handOverFinished = true;
  return false;
}

TEST(ListenerTCP, ClosingWaitsForAConnectionBeingHandedOver) {
  SetH323FirstPDUHandler(SlowRefusingHandler);
  Listener l(Loopback(11, 2), 2000);
  ASSERT_TRUE(l.opened);
  const int fd = Connect(Loopback(11, 2), l.listener.GetListenerPort());
  const int late = Connect(Loopback(11, 2), l.listener.GetListenerPort());
  Send(fd, SetupFrame());
  ASSERT_TRUE(WaitFor([] { return handOverEntered.load(); }));
  EXPECT_TRUE(l.listener.Close());
  EXPECT_TRUE(handOverFinished);
  // The second connection's Setup comes after the closing: its transport was closed while it waited.
  Send(late, SetupFrame());
  EXPECT_TRUE(WaitFor([&] { return PeerClosed(late) && PeerClosed(fd); }));
  EXPECT_EQ(slowHandlerCalls, 1);
  SetH323FirstPDUHandler(nullptr);
  ::close(fd);
  ::close(late);
}

// The process's door for new calls closed while it lives.
struct ClosedDoor {
  ClosedDoor() { Tools::SAdmission::Process().SetClosed(true); }
  ~ClosedDoor() { Tools::SAdmission::Process().SetClosed(false); }
  ClosedDoor(const ClosedDoor&) = delete;
  ClosedDoor& operator=(const ClosedDoor&) = delete;
};

// The answer a refused Setup must get: Release Complete for its call reference, cause 42, reason
// "gateway resources". Empty when it is that, else what it was.
std::string RefusalProblem(const Octets& answer, unsigned callReference) {
  H323SignalPDU pdu;
  Tools::SByteArray octets;
  octets.SetSize(int(answer.size()));
  std::copy(answer.begin(), answer.end(), octets.GetPointer());
  if (answer.empty() || !pdu.ProcessReadData(octets)) return "no answer: " + H323Test::Hex(answer);
  const Q931& q931 = pdu.GetQ931();
  unsigned cause = 0;
  if (q931.GetMessageType() != Q931::ReleaseCompleteMsg || !q931.GetCause(cause) || cause != 42 ||
      q931.GetCallReference() != callReference || !q931.IsFromDestination())
    return "not a Release Complete with cause 42 for the call: " + H323Test::Hex(answer);
  if (pdu.GetBodyIndex() != H323SignalPDU::ReleaseCompleteBody) return "no Release Complete body";
  const auto& body = static_cast<const H225_ReleaseComplete_UUIE&>(pdu.h323_uu_pdu.h323_message_body.GetObject());
  if (!body.HasOptionalField(H225_ReleaseComplete_UUIE::e_reason) ||
      body.reason.GetTag() != H225_ReleaseCompleteReason::e_gatewayResources)
    return "reason missing or not gateway resources";
  return "";
}

// While the door is closed, the listener answers a burst of Setups itself: each gets Release
// Complete cause 42 at once, no connection gets a thread and none reaches the signalling layer. A
// connection that does not send its Setup is closed at the refusal time-out, what is no Setup at
// once, and beyond MaxRefusing waiting connections the oldest go. Once the door opens, a Setup makes
// its call again.
TEST(ListenerTCP, WhileTheDoorIsClosedTheListenerRefusesSetupsWithCause42WithoutAThread) {
  SetH323FirstPDUHandler(KeepingHandler);
  handledCallReference = -1;
  kept = nullptr;
  const int before = ThreadCount();
  constexpr int RefusalMs = 1500;
  auto l = std::make_unique<Listener>(Loopback(13, 1), 60000);
  ASSERT_TRUE(l->opened);
  l->listener.refusalTimeout = Tools::STimeInterval(RefusalMs);
  const unsigned short port = l->listener.GetListenerPort();
  const Octets setup = SetupFrame();
  Q931 sent;
  ASSERT_TRUE(sent.Decode(setup.data() + 4, setup.size() - 4));
  {
    ClosedDoor door;
    // The burst: every caller connects and sends its Setup before any answer is read.
    constexpr int Burst = 300;
    std::vector<int> callers;
    int threadsMost = ThreadCount();
    const auto start = Clock::now();
    for (int i = 0; i < Burst; ++i) {
      const Tools::SInAddr from(127, 61, 14, static_cast<unsigned char>(1 + i % 250));
      const int fd = Connect(Loopback(13, 1), port, &from);
      ASSERT_GE(fd, 0) << i;
      Send(fd, setup);
      callers.push_back(fd);
      if (i % 20 == 0) threadsMost = std::max(threadsMost, ThreadCount());
    }
    for (int fd : callers) {
      EXPECT_EQ(RefusalProblem(H323Test::ReadTpkt(fd, 10000), sent.GetCallReference()), "");
      EXPECT_TRUE(WaitFor([&] { return PeerClosed(fd); }));
      threadsMost = std::max(threadsMost, ThreadCount());
      ::close(fd);
    }
    const auto took = Clock::now() - start;
    std::cout << Burst << " Setups refused in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, threads " << before
              << " before, at most " << threadsMost << std::endl;
    EXPECT_LE(threadsMost, before + 2) << "a thread for each connection";
    EXPECT_EQ(l->listener.GetRefusedAtTheDoor(), uint64_t(Burst));
    EXPECT_EQ(l->listener.GetWaitingForFirstPDU(), 0u);

    // Other first octets on a refused connection.
    std::mt19937 random(13);
    Octets noise(40);
    for (auto& octet : noise) octet = static_cast<unsigned char>(random());
    noise[0] = 0x17;
    const Octets enquiry{3, 0, 0, 9, 0x08, 0x02, 0x00, 0x01, Q931::StatusEnquiryMsg};
    struct Case {
      const char* what;
      Octets first, rest;  // the rest 200 ms after the first part
      bool answered;       // with cause 42; else closed without an answer
      bool atTimeout;      // closed only at the refusal time-out
    } cases[] = {
        {"a Setup in two parts", Octets(setup.begin(), setup.begin() + 7), Octets(setup.begin() + 7, setup.end()), true, false},
        {"nothing", {}, {}, false, true},
        {"half a Setup", Octets(setup.begin(), setup.begin() + 10), {}, false, true},
        {"no TPKT", noise, {}, false, false},
        {"an empty frame", {3, 0, 0, 4}, {}, false, false},
        {"a Status Enquiry", enquiry, {}, false, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const int fd = Connect(Loopback(13, 1), port);
      ASSERT_GE(fd, 0);
      const auto connected = Clock::now();
      if (!c.first.empty()) Send(fd, c.first);
      if (!c.rest.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(PeerClosed(fd));
        Send(fd, c.rest);
      }
      const Octets answer = H323Test::ReadTpkt(fd, 10000);
      if (c.answered) {
        EXPECT_EQ(RefusalProblem(answer, sent.GetCallReference()), "");
      } else {
        EXPECT_TRUE(answer.empty()) << H323Test::Hex(answer);
      }
      EXPECT_TRUE(WaitFor([&] { return PeerClosed(fd); }));
      const auto lasted = Clock::now() - connected;
      if (c.atTimeout) {
        EXPECT_GE(lasted, std::chrono::milliseconds(RefusalMs - 50));
      } else {
        EXPECT_LT(lasted, std::chrono::milliseconds(RefusalMs - 100));
      }
      ::close(fd);
    }

    // Callers that never speak: the oldest go when more than MaxRefusing wait.
    constexpr int Extra = 10;
    std::vector<int> silent;
    for (unsigned i = 0; i < H323ListenerTCP::MaxRefusing + Extra; ++i) {
      const int fd = Connect(Loopback(13, 1), port);
      ASSERT_GE(fd, 0) << i;
      silent.push_back(fd);
    }
    for (int i = 0; i < Extra; ++i) EXPECT_TRUE(WaitFor([&] { return PeerClosed(silent[i]); })) << i;
    EXPECT_EQ(l->listener.GetRefusing(), size_t(H323ListenerTCP::MaxRefusing));
    for (int fd : silent) ::close(fd);
  }
  // The door open again: the next Setup reaches the signalling layer.
  const int fd = Connect(Loopback(13, 1), port);
  Send(fd, setup);
  ASSERT_TRUE(WaitFor([] { return handledCallReference.load() >= 0; }));
  SetH323FirstPDUHandler(nullptr);
  EXPECT_EQ(handledCallReference, int(sent.GetCallReference()));
  ASSERT_NE(kept, nullptr);
  kept->CloseAndWait();
  delete kept;
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return l->listener.GetRefusing() == 0; }));
  l.reset();
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; })) << ThreadCount() << " threads, " << before << " before";
}

// A call our gatekeeper admitted ahead goes through the closed door once its Setup shows whose it is:
// the listener only looks at the frame (here one that comes in two parts), so the call's thread reads
// the Setup and what follows it as through the open door. A Setup of any other call is refused.
TEST(ListenerTCP, WhileTheDoorIsClosedACallAdmittedAheadGoesOnToItsCall) {
  SetH323FirstPDUHandler(KeepingHandler);
  handledCallReference = -1;
  kept = nullptr;
  std::atomic<bool> ahead{false};
  std::atomic<int> asked{0};
  Listener l(Loopback(13, 3), 60000, [&](const H225_Setup_UUIE&) {
    ++asked;
    return ahead.load();
  });
  ASSERT_TRUE(l.opened);
  const unsigned short port = l.listener.GetListenerPort();
  const Octets setup = SetupFrame();
  Q931 sent;
  ASSERT_TRUE(sent.Decode(setup.data() + 4, setup.size() - 4));
  ClosedDoor door;

  const int other = Connect(Loopback(13, 3), port);
  Send(other, setup);
  EXPECT_EQ(RefusalProblem(H323Test::ReadTpkt(other, 10000), sent.GetCallReference()), "");
  EXPECT_TRUE(WaitFor([&] { return PeerClosed(other); }));
  ::close(other);
  EXPECT_EQ(handledCallReference, -1);

  ahead = true;
  const int fd = Connect(Loopback(13, 3), port);
  Send(fd, Octets(setup.begin(), setup.begin() + 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Send(fd, Octets(setup.begin() + 7, setup.end()));
  ASSERT_TRUE(WaitFor([] { return handledCallReference.load() >= 0; }));
  SetH323FirstPDUHandler(nullptr);
  EXPECT_EQ(handledCallReference, int(sent.GetCallReference()));
  EXPECT_EQ(l.listener.GetAdmittedAhead(), 1u);
  EXPECT_EQ(l.listener.GetRefusedAtTheDoor(), 1u);
  EXPECT_EQ(asked, 2);
  ASSERT_NE(kept, nullptr);
  // The next frame reaches the call whole, however small.
  const Octets enquiry{3, 0, 0, 9, 0x08, 0x02, 0x00, 0x01, Q931::StatusEnquiryMsg};
  Send(fd, enquiry);
  kept->SetReadTimeout(5000);
  Tools::SByteArray next;
  ASSERT_TRUE(kept->ReadPDU(next));
  EXPECT_EQ(Octets(next.GetPointer(), next.GetPointer() + next.GetSize()), Octets(enquiry.begin() + 4, enquiry.end()));
  kept->CloseAndWait();
  delete kept;
  EXPECT_TRUE(WaitFor([&] { return PeerClosed(fd); }));
  ::close(fd);
}

// Calls whose Setup was read and which are being made count at the door: with MaxWaitingForFirstPDU
// of them in the making, the next Setup is refused by the listener, so that the threads of calls in
// the making stay bounded however slow their making is.
std::mutex gateLock;
std::condition_variable gateOpened;
bool gateOpen = false;
std::atomic<int> atGate{0};

bool GatedRefusingHandler(H323TransportTCP&, H225TransportThread&, std::unique_ptr<H323SignalPDU>&) {
  ++atGate;
  std::unique_lock<std::mutex> guard(gateLock);
  gateOpened.wait(guard, [] { return gateOpen; });
  return false;
}

void OpenGate() {
  {
    std::lock_guard<std::mutex> guard(gateLock);
    gateOpen = true;
  }
  gateOpened.notify_all();
}

// Opens the gate when the test ends, however it ends: the listener's closing waits for the calls at it.
struct GateOpenedAtTheEnd {
  ~GateOpenedAtTheEnd() { OpenGate(); }
};

TEST(ListenerTCP, CallsBeingMadeCountAtTheDoorAndBoundTheThreads) {
  SetH323FirstPDUHandler(GatedRefusingHandler);
  const int before = ThreadCount();
  auto l = std::make_unique<Listener>(Loopback(13, 2), 60000);
  const GateOpenedAtTheEnd opener;
  ASSERT_TRUE(l->opened);
  const unsigned short port = l->listener.GetListenerPort();
  const Octets setup = SetupFrame();
  Q931 sent;
  ASSERT_TRUE(sent.Decode(setup.data() + 4, setup.size() - 4));
  std::vector<int> made;
  for (unsigned i = 0; i < H323ListenerTCP::MaxWaitingForFirstPDU; ++i) {
    const int fd = Connect(Loopback(13, 2), port);
    ASSERT_GE(fd, 0);
    Send(fd, setup);
    made.push_back(fd);
    // Each is in the making before the next one comes.
    ASSERT_TRUE(WaitFor([&] { return atGate.load() == int(i) + 1; })) << i;
  }
  const int refused = Connect(Loopback(13, 2), port);
  Send(refused, setup);
  EXPECT_EQ(RefusalProblem(H323Test::ReadTpkt(refused, 10000), sent.GetCallReference()), "");
  EXPECT_LE(ThreadCount(), before + 1 + int(H323ListenerTCP::MaxWaitingForFirstPDU));
  OpenGate();
  for (int fd : made) {
    EXPECT_TRUE(WaitFor([&] { return PeerClosed(fd); }));
    ::close(fd);
  }
  ::close(refused);
  SetH323FirstPDUHandler(nullptr);
  EXPECT_EQ(atGate, int(H323ListenerTCP::MaxWaitingForFirstPDU));
  l.reset();
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; })) << ThreadCount() << " threads, " << before << " before";
}

}  // namespace

namespace {

// The separate H.245 connection accepts only the signalling peer.
// A control transport deleted while its thread still waits for the H.245 connection: the thread is
// stopped and joined before the listening socket it waits on goes.
TEST(TransportTCP, AControlTransportDeletedWhileItsThreadAcceptsJoinsItBeforeItsSocketGoes) {
  TcpPair signalling(Loopback(12, 5));
  ASSERT_TRUE(signalling.opened);
  H323TransportTCP* control = signalling.transport->ListenCtrlChan(Loopback(12, 5));
  ASSERT_NE(control, nullptr);
  class Accepting : public Tools::SThread {
  public:
    explicit Accepting(H323TransportTCP& transport)
        : Tools::SThread(30000, OwnerDeletes, PriorityNormal), transport(transport) {}
    void Main() override {
      waiting = true;
      transport.AcceptCtrlChan();
    }
    H323TransportTCP& transport;
    std::atomic<bool> waiting{false};
  };
  auto* thread = new Accepting(*control);
  ASSERT_TRUE(thread->HasThread());
  control->AttachThread(thread);
  thread->Resume();
  ASSERT_TRUE(WaitFor([&] { return thread->waiting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its accept
  ASSERT_FALSE(thread->IsTerminated());
  const auto start = Clock::now();
  delete control;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(TransportTCP, SeparateH245ListenerAcceptsOnlyTheSignallingPeer) {
  TcpPair signalling(Loopback(12, 1));
  ASSERT_TRUE(signalling.opened);
  std::unique_ptr<H323TransportTCP> control(signalling.transport->ListenCtrlChan(Loopback(12, 1)));
  ASSERT_NE(control, nullptr);
  const unsigned short port = control->GetCtrlListenPort();
  ASSERT_NE(port, 0);
  control->ctrlAcceptSlice = Tools::STimeInterval(200);
  std::atomic<int> accepted{-1};
  std::thread acceptor([&] { accepted = control->AcceptCtrlChan() ? 1 : 0; });
  // A third address is refused and the accept goes on; the peer's own address gets through.
  const Tools::SInAddr third = Loopback(12, 3);
  const int intruder = Connect(Loopback(12, 1), port, &third);
  ASSERT_GE(intruder, 0);
  EXPECT_TRUE(WaitFor([&] { return PeerClosed(intruder); }));
  ::close(intruder);
  EXPECT_EQ(accepted, -1);
  const Tools::SInAddr peer(127, 0, 0, 1);  // where the signalling client came from
  const int h245 = Connect(Loopback(12, 1), port, &peer);
  ASSERT_GE(h245, 0);
  EXPECT_TRUE(WaitFor([&] { return accepted != -1; }));
  acceptor.join();
  ASSERT_EQ(accepted, 1);
  EXPECT_TRUE(control->IsOpen());
  EXPECT_TRUE(control->AcceptCtrlChan());  // already open
  Send(h245, {3, 0, 0, 5, 0x22});
  Tools::SByteArray pdu;
  control->SetReadTimeout(5000);
  ASSERT_TRUE(control->ReadPDU(pdu));
  EXPECT_EQ(pdu[0], 0x22);
  ::close(h245);

  // Aborted, closed from another thread, or out of time: false, and soon.
  struct Case {
    const char* what;
    int acceptMs;
    std::function<void(H323TransportTCP&)> end;
  } cases[] = {
      // The call abandons the accept: flag, then close.
      {"abort flag", 30000, [](H323TransportTCP& t) { t.abortAccept = true; t.Close(); }},
      {"close and wait", 30000, [](H323TransportTCP& t) { t.CloseAndWait(); }},
      {"time-out", 300, [](H323TransportTCP&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<H323TransportTCP> pending(signalling.transport->ListenCtrlChan(Loopback(12, 1)));
    ASSERT_NE(pending, nullptr);
    pending->ctrlAcceptSlice = Tools::STimeInterval(5000);
    pending->ctrlAcceptTime = Tools::STimeInterval(c.acceptMs);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = pending->AcceptCtrlChan() ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.end(*pending);
    EXPECT_TRUE(WaitFor([&] { return result != -1; }, std::chrono::seconds(4)));
    waiter.join();
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
