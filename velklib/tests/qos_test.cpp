/*
 * Checks how QoS settings turn into a request and how they end up as the TOS byte of real packets.
 * Settings builds the input, Tos reads the mark back from the sending socket, and ReceivedTos
 * takes it from a datagram that arrived over loopback. The expected classes are DSCP values, which
 * fill the upper six bits of the TOS byte, hence the shifts by two: 46 becomes 184.
 */
#include "velklib/Qos.h"
#include "velklib/Socket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

using namespace Tools;

namespace {

const SInAddr Loopback(127, 0, 0, 1);

// Both directions get the same template and service type. The two flags only say which direction
// is set, so a direction that is switched off still carries its values.
SQosSettings Settings(int serviceType, int templateNumber = 0, bool send = true, bool receive = true) {
  SQosSettings s;
  s.enabled = true;
  s.sendSet = send;
  s.sendTemplate = templateNumber;
  s.sendServiceType = serviceType;
  s.receiveSet = receive;
  s.receiveTemplate = templateNumber;
  s.receiveServiceType = serviceType;
  return s;
}

int Tos(SSocket& socket) {
  // Starts at -1, which is no TOS value, so that a failed read cannot pass for an unmarked socket.
  int tos = -1;
  EXPECT_TRUE(socket.GetOption(IP_TOS, tos, IPPROTO_IP));
  return tos;
}

// The TOS byte of the next datagram as the receiver saw it on the loopback interface.
int ReceivedTos(SUDPSocket& receiver) {
  // The receiver needs IP_RECVTOS switched on beforehand; otherwise no TOS control message comes
  // with the datagram and the result is -1.
  char data[64];
  char control[64];
  iovec io {data, sizeof data};
  msghdr msg {};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(receiver.GetHandle(), &msg, 0) < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return *reinterpret_cast<unsigned char*>(CMSG_DATA(c));
  return -1;
}

TEST(QosRequest, TemplatesAndDestination) {
  SQosFlowSpec spec;
  // Template numbers end at 16, and 17 is refused.
  ASSERT_TRUE(GetQosTemplate(4, spec));
  EXPECT_EQ(spec.tokenRate, 2150u);
  EXPECT_EQ(spec.maxSduSize, 86u);
  ASSERT_TRUE(GetQosTemplate(16, spec));
  EXPECT_EQ(spec.serviceType, static_cast<uint32_t>(QosServiceControlledLoad));
  EXPECT_FALSE(GetQosTemplate(17, spec));

  // A template number above 16 keeps the unspecified values and still sets the service type.
  SQosRequest r = BuildQosRequest(Settings(QosServiceGuaranteed, 17), SInAddr(10, 0, 0, 9), 4000);
  EXPECT_EQ(r.sending.tokenRate, QosNotSpecified);
  EXPECT_EQ(r.sending.peakBandwidth, QosNotSpecified);
  // The no-signalling flag is combined with the service type in both directions.
  EXPECT_EQ(r.sending.serviceType, QosServiceGuaranteed | QosNoSignalling);
  EXPECT_EQ(r.receiving.serviceType, QosServiceGuaranteed | QosNoSignalling);
  EXPECT_TRUE(r.hasDestination);
  EXPECT_EQ(r.providerLength, 88);

  struct Case {
    bool send;
    int protocol;
    SInAddr destination;
    bool hasDestination;
  };
  // A destination goes into the request only if sending is set, the protocol is not 1 and the
  // address is not loopback. Each of the first three rows breaks one of these conditions; the last
  // meets them all. The destination accounts for 16 bytes of the provider length, 88 against 72.
  const Case cases[] = {{false, 0, SInAddr(10, 0, 0, 9), false},
                        {true, 1, SInAddr(10, 0, 0, 9), false},
                        {true, 0, Loopback, false},
                        {true, 0, SInAddr(10, 0, 0, 9), true}};
  for (const auto& c : cases) {
    SQosSettings s = Settings(QosServiceControlledLoad, 16, c.send);
    s.protocol = c.protocol;
    SQosRequest req = BuildQosRequest(s, c.destination, 5060);
    EXPECT_EQ(req.hasDestination, c.hasDestination);
    EXPECT_EQ(req.providerLength, c.hasDestination ? 88 : 72);
    // With sending not set, the service type is plain 0, without the no-signalling flag.
    if (!c.send) {
      EXPECT_EQ(req.sending.serviceType, 0u);
    }
  }
  EXPECT_FALSE(IsQosSupported(2));
  EXPECT_TRUE(IsQosSupported(0));
  EXPECT_TRUE(IsQosSupported(1));
}

TEST(QosMarking, TheTwoClassesMarkTheirPackets) {
  struct Case {
    int serviceType;
    int dscp;
  };
  // As TOS bytes these are 184, 96 and 0.
  const Case cases[] = {{QosServiceGuaranteed, 46}, {QosServiceControlledLoad, 24}, {QosServiceBestEffort, 0}};
  SUDPSocket receiver;
  // Port 0 lets the system choose a free port, which the senders then ask for through
  // GetLocalPort.
  ASSERT_TRUE(receiver.Listen(Loopback, 5, 0, true));
  ASSERT_TRUE(receiver.SetOption(IP_RECVTOS, 1, IPPROTO_IP));
  for (const auto& c : cases) {
    SUDPSocket sender(Settings(c.serviceType), 0);
    ASSERT_TRUE(sender.SetQos(Settings(c.serviceType), Loopback, 0));
    EXPECT_EQ(Tos(sender), c.dscp << 2);
    ASSERT_TRUE(sender.SendTo("m", 1, Loopback, receiver.GetLocalPort()));
    // Each datagram is read before the next round sends one, so the mark seen belongs to this
    // class.
    EXPECT_EQ(ReceivedTos(receiver), c.dscp << 2);

    STCPSocket tcp;
    ASSERT_TRUE(tcp.Open());
    SQosSettings s = Settings(c.serviceType);
    // Protocol 1 keeps the destination out of a request, yet the TCP socket is marked just the
    // same.
    s.protocol = 1;
    EXPECT_TRUE(tcp.SetQos(s, Loopback, 0));
    EXPECT_EQ(Tos(tcp), c.dscp << 2);
  }
}

TEST(QosMarking, SettingsTravelWithTheSocket) {
  // QoS off: stored, nothing marked.
  SUDPSocket plain;
  // Everything set here must come back from GetQos, even though the TOS byte stays 0.
  SQosSettings off = Settings(QosServiceGuaranteed);
  off.enabled = false;
  EXPECT_TRUE(plain.SetQos(off, SInAddr(10, 1, 1, 1), 7000));
  SQosSettings got;
  SInAddr destination;
  unsigned short port = 0;
  EXPECT_TRUE(plain.GetQos(got, destination, port));
  EXPECT_FALSE(got.enabled);
  EXPECT_EQ(got.sendServiceType, QosServiceGuaranteed);
  EXPECT_EQ(destination, SInAddr(10, 1, 1, 1));
  EXPECT_EQ(port, 7000);
  EXPECT_EQ(Tos(plain), 0);
  EXPECT_FALSE(plain.IsQosEnabled());

  // Binding applies the settings the socket was made with; a receiving flow alone marks nothing.
  SUDPSocket media(Settings(QosServiceGuaranteed), 0);
  // Already true before the bind, while the mark itself is checked after Listen.
  EXPECT_TRUE(media.IsQosEnabled());
  ASSERT_TRUE(media.Listen(Loopback, 5, 0, true));
  EXPECT_EQ(Tos(media), 46 << 2);
  // The TOS byte applies to outgoing packets, so without a sending flow it stays 0.
  SUDPSocket listenOnly(Settings(QosServiceGuaranteed, 0, false, true), 0);
  ASSERT_TRUE(listenOnly.Listen(Loopback, 5, 0, true));
  EXPECT_EQ(Tos(listenOnly), 0);

  // A socket that is not open cannot be marked.
  STCPSocket closed;
  EXPECT_FALSE(closed.SetQos(Settings(QosServiceGuaranteed), Loopback, 0));
}

}  // namespace
