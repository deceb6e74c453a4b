// Well-formed traffic meant to hold the running server's H.323 resources: connections that never send
// a Setup, a frame fed an octet at a time on a live call, and an RRQ of a thousand aliases. Each costs
// the attacker's connection or request only; registered phones still call afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "H323PhoneSupport.h"
#include "H323TestPhone.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"

namespace {

using namespace h323e2e;
using H323IntegrationTest::H323TestPhone;
using Octets = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

const Tools::SInAddr kCarolIp(127, 0, 0, 91);
const Tools::SInAddr kDaveIp(127, 0, 0, 92);
const Tools::SInAddr kStrangerIp(127, 0, 0, 93);

unsigned MessageType(const Octets& octets) {
  Q931 q931;
  return !octets.empty() && q931.Decode(octets.data(), octets.size()) ? q931.GetMessageType() : 0;
}

class H323AttackE2E : public H323ServerTest {
public:
  static void SetUpTestSuite() {
    Tools::TraceInit();
    CreateH323Module(0);
    StartServer({{"SH323", 4}, {"H323Gk", 4}, {"H323", 4}});
    if (server == nullptr) return;
    carol = new H323TestPhone("carol.h323", kCarolIp, 55600);
    dave = new H323TestPhone("dave.h323", kDaveIp, 56000);
    for (H323TestPhone* phone : {carol, dave})
      if (!phone->Listen() || !phone->Register(Ras())) ADD_FAILURE() << phone->Alias() << " did not register";
  }
  static void TearDownTestSuite() {
    delete carol;
    delete dave;
    carol = dave = nullptr;
    H323ServerTest::TearDownTestSuite();
  }
  void TearDown() override {
    for (H323TestPhone* phone : {carol, dave})
      for (int id : phone->LiveCalls()) phone->Hangup(id);
    H323ServerTest::TearDown();
  }

  static std::string Ras() { return "ip:127.0.0.1:" + std::to_string(server->rasPort); }
  static std::string Tail(size_t size = 20000) {
    const std::string trace = Trace();
    return trace.size() > size ? trace.substr(trace.size() - size) : trace;
  }
  static long Legs() {
    const std::string trace = Trace();
    return long(Count(trace, "SH323Connection::SH323Connection")) - long(Count(trace, "SH323Connection::~SH323Connection"));
  }
  static bool Released(H323TestPhone* phone, int id, int seconds) {
    return H323Test::WaitUntil(
        [&] {
          for (const std::string& line : phone->Events())
            if (line.rfind("released " + std::to_string(id) + " ", 0) == 0) return true;
          return false;
        },
        seconds);
  }
  // carol calls dave; the call's id at carol once connected, 0 when it did not get there.
  static int Call() {
    const int id = carol->Call("204");
    if (id == 0) return 0;
    return H323Test::WaitUntil([&] { return carol->HasEvent("connected " + std::to_string(id)); }, 10) ? id : 0;
  }
  static void ExpectCallsWork() {
    const int id = Call();
    ASSERT_NE(id, 0) << "no call completes\n" << Tail();
    carol->Hangup(id);
    EXPECT_TRUE(Released(carol, id, 10));
  }
  static int ConnectFrom(const Tools::SInAddr& from) {
    return H323Test::Connect(Tools::SInAddr(127, 0, 0, 1), static_cast<unsigned short>(server->h323Port), &from);
  }

  static inline H323TestPhone* carol = nullptr;
  static inline H323TestPhone* dave = nullptr;
};

// The 9-octet Status Enquiry of a connection without a call is answered with Status and the
// connection ends at the first-PDU time-out (10 s) without a leg; an Information ends it at once
// with Release Complete. Without its Setup a connection holds nothing.
TEST_F(H323AttackE2E, ConnectionsThatSendNoSetupAreAnsweredAndClosed) {
  const Octets enquiry{3, 0, 0, 9, 8, 2, 0, 1, 0x75};
  const Octets information{3, 0, 0, 9, 8, 2, 0, 1, 0x7B};
  struct Case {
    const char* what;
    Octets sent;
    unsigned answer;
    int closedWithin;  // seconds
  } cases[] = {{"Status Enquiry", enquiry, Q931::StatusMsg, 25}, {"Information", information, Q931::ReleaseCompleteMsg, 5}};
  std::vector<int> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ConnectFrom(kStrangerIp);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    EXPECT_EQ(MessageType(H323Test::ReadTpkt(fd, 5000)), c.answer) << Tail();
    held.push_back(fd);
  }
  const auto start = Clock::now();
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(H323Test::WaitUntil([&] { return H323Test::PeerClosed(held[i]); }, cases[i].closedWithin)) << Tail();
    ::close(held[i]);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(Legs(), 0) << Tail();
  ExpectCallsWork();
}

// On a live call, carol's side feeds a frame one octet a second (each within the 5-s read time-out):
// the server gives the frame 5 s in all and ends the call, rather than reading it for as long as the
// octets come.
TEST_F(H323AttackE2E, AFrameFedAnOctetAtATimeEndsItsCall) {
  const int id = Call();
  ASSERT_NE(id, 0) << Tail();
  H323Connection* connection = carol->Find(id);
  ASSERT_NE(connection, nullptr);
  H323TransportTCP* channel = connection->GetSignalChannel();
  ASSERT_NE(channel, nullptr);
  // A Facility frame of 40 octets, of which no more than 16 are ever sent.
  const Octets frame{3, 0, 0, 40, 8, 2, 0, 1, 0x62, 0x7E, 0x00, 0x1F, 0x05, 0x25, 0x80, 0x06};
  const auto start = Clock::now();
  bool released = false;
  for (size_t i = 0; i < frame.size() && !released; ++i) {
    channel->Write(&frame[i], 1);
    released = Released(carol, id, 1);
  }
  connection->DecRef(__FILE__, __LINE__);
  if (!released) released = Released(carol, id, 10);
  EXPECT_TRUE(released) << Tail();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(11)) << "the frame was read for as long as its octets came";
  ExpectCallsWork();
}

// An RRQ of 1,200 aliases from a host of its own: answered, its aliases cut to the first few (traced
// once), and a registered phone's renewal answered meanwhile.
TEST_F(H323AttackE2E, AnRrqOfAThousandAliasesIsCutAndAnswered) {
  H323EndPoint endpoint;
  H323TransportUDP udp(&endpoint, kStrangerIp, 0, false);
  ASSERT_TRUE(udp.SetRemoteAddress(H323TransportAddr(Ras())) && udp.Connect());
  H323RasPDU rrq;
  auto& request = rrq.BuildRegistrationRequest(77);
  request.callSignalAddress.SetSize(1);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(request.callSignalAddress[0]), kStrangerIp, 1720);
  request.rasAddress.SetSize(1);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(request.rasAddress[0]), kStrangerIp, udp.GetLocalPort());
  endpoint.SetEndpointTypeInfo(request.terminalType, "");
  endpoint.SetVendorIdentifierInfo(request.endpointVendor);
  request.IncludeOptionalField(1);
  request.terminalAlias.SetSize(1200);
  for (size_t i = 0; i < 1200; ++i)
    H323SetAliasAddress(i % 2 ? "x" + std::to_string(i) : std::to_string(700000 + i),
                        static_cast<H225_AliasAddress&>(request.terminalAlias[i]));
  std::vector<unsigned char> octets;
  ASSERT_EQ(rrq.PrepareWriteData(octets), H323RasPDU::WriteOk);
  ASSERT_LE(octets.size(), size_t(H323TransportUDP::MaxDatagram));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rrq.Write(udp), H323RasPDU::WriteOk);
    H323RasPDU reply;
    udp.SetReadTimeout(5000);
    ASSERT_EQ(reply.Read(udp), H323RasPDU::ReadOk) << Tail();
    EXPECT_TRUE(reply.GetTag() == 4 || reply.GetTag() == 5) << reply.GetTag();  // RCF or RRJ
  }
  EXPECT_EQ(Count(Trace(), "600 E.164 and 600 H.323 aliases; only the first 16 of each are taken"), 1u) << Tail();
  EXPECT_TRUE(carol->Renew());
  ExpectCallsWork();
}

}  // namespace
