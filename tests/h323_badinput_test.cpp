// Bad input against the running server's H.323 side. From registered phones (stack phones in this
// process, so a test can hand their calls any message): signalling for no call, ill-formed and
// out-of-place H.245 and H.225.0 messages on live calls, floods of requests, undecodable fast start,
// seeded and random octets on every H.323 port, thousands of Setups, a phone that dies mid-call and
// idle connections; and the refusal of a Setup from a host that never registered. And traffic meant to
// hold the server's resources: connections that never send a Setup, a frame fed an octet at a time on
// a call, an RRQ of a thousand aliases. After each the server still answers and calls, and every leg
// it made has gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "H245TestMessages.h"
#include "H323AttackPdus.h"
#include "H323PhoneSupport.h"
#include "H323TestPhone.h"
#include "asn/H225.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/H450Services.h"

namespace {

using namespace h323e2e;
using H323IntegrationTest::H323TestPhone;
using Octets = std::vector<unsigned char>;
using CallMode = H323TestPhone::CallMode;

// The stack's phones of this program: carol (203) calls dave (204).
const Tools::SInAddr kCarolIp(127, 0, 0, 71);
const Tools::SInAddr kDaveIp(127, 0, 0, 72);
const Tools::SInAddr kStrangerIp(127, 0, 0, 73);

// One TPKT frame of `payload`.
Octets Tpkt(const Octets& payload) {
  const size_t length = payload.size() + 4;
  Octets frame = {3, 0, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

bool SendAll(int fd, const Octets& octets) {
  size_t sent = 0;
  while (sent < octets.size()) {
    const ssize_t n = ::send(fd, octets.data() + sent, octets.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

using H323Test::ReadTpkt;

// The Q.931 message type of signalling octets, 0 when they do not decode.
unsigned MessageType(const Octets& octets) {
  H323SignalPDU pdu;
  return !octets.empty() && pdu.ProcessReadData(H323Test::Bytes(octets)) ? pdu.GetQ931().GetMessageType() : 0;
}

Octets Encoded(H323SignalPDU& pdu) {
  Tools::SByteArray octets;
  EXPECT_TRUE(pdu.PrepareWriteData(octets));
  return H323Test::ToOctets(octets);
}

std::vector<Octets> Seeds(const std::string& folder) {
  std::vector<Octets> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TARVO_FUZZ_SEEDS) + "/" + folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

class H323BadInputE2E : public H323ServerTest {
public:
  static void SetUpTestSuite() {
    Tools::TraceInit();
    CreateH323Module(0);
    // dave's phone rings until the test ends the call: a flood before the answer may take a loaded
    // machine longer than the demo routing's 20 s of ringing.
    StartServer({{"SH323", 6}, {"H323Gk", 4}, {"SrvScript", 4}, {"H323", 4}}, {}, [](Server& s) {
      const fs::path script = s.home / "dave-callrouting.vbs";
      std::ofstream(script) << "' ScriptVersion: 1.0\nSub main\n  PBXCall.ConnectTo PBXCall.CalledPartyNumber, 3600\nEnd Sub\n";
      EXPECT_EQ(servertest::RunTool(servertest::kBin + "/tarvo-cds put-file callrouting.vbs " + script.string() +
                                    " --scope User --user dave >/dev/null"),
                0);
    });
    if (server == nullptr) return;
    carol = new H323TestPhone("carol.h323", kCarolIp, 54000);
    dave = new H323TestPhone("dave.h323", kDaveIp, 54400);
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
    carol->setupHook = nullptr;
    dave->answerMode = H323TestPhone::AnswerMode::Auto;
    for (H323TestPhone* phone : {carol, dave})
      for (int id : phone->LiveCalls()) phone->Hangup(id);
    EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();
    H323ServerTest::TearDown();
  }

  static std::string Ras() { return "ip:127.0.0.1:" + std::to_string(server->rasPort); }
  static std::string Tail(size_t size = 20000) {
    const std::string trace = Trace();
    return trace.size() > size ? trace.substr(trace.size() - size) : trace;
  }
  // Legs made less legs gone: the server's H.323 calls and connections.
  static long OpenLegs() {
    const std::string trace = Trace();
    return long(Count(trace, "SH323BaseCall::SH323BaseCall")) - long(Count(trace, "SH323BaseCall::~SH323BaseCall")) +
           long(Count(trace, "SH323Connection::SH323Connection")) -
           long(Count(trace, "SH323Connection::~SH323Connection"));
  }
  static bool NoLegsLeft(int seconds) {
    return InTrace([] { return OpenLegs() == 0; }, seconds);
  }
  static size_t TraceCount(const std::string& text) { return Count(Trace(), text); }
  // A condition on the server's trace, read every 100 ms (the trace grows to megabytes).
  static bool InTrace(const std::function<bool()>& condition, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  static bool WaitForTrace(const std::string& text, int seconds = 5) { return server->WaitForTrace(text, seconds); }

  // carol calls dave; the call's id at carol once both sides are connected (dave answering at once),
  // or once dave rings (`ringing`); 0 when it did not get there.
  static int Call(CallMode mode = CallMode::FastStart, bool ringing = false) {
    if (ringing) dave->answerMode = H323TestPhone::AnswerMode::Manual;
    const size_t daveCalls = dave->Events().size();
    const int id = carol->Call("204", mode);
    if (id == 0) return 0;
    const std::string state = ringing ? "alerting " : "connected ";
    const bool reached = H323Test::WaitUntil([&] { return carol->HasEvent(state + std::to_string(id)); }, 30);
    EXPECT_TRUE(reached) << ::testing::PrintToString(carol->Events()) << ::testing::PrintToString(dave->Events())
                         << Tail();
    (void)daveCalls;
    return reached ? id : 0;
  }
  static bool Released(H323TestPhone* phone, int id, int seconds = 30) {
    return H323Test::WaitUntil(
        [&] {
          for (const std::string& line : phone->Events())
            if (line.rfind("released " + std::to_string(id) + " ", 0) == 0) return true;
          return false;
        },
        seconds);
  }
  // Runs `action` on carol's call `id` (its connection counted for the time).
  static bool OnCall(int id, const std::function<bool(H323Connection&)>& action) {
    H323Connection* connection = carol->Find(id);
    if (connection == nullptr) return false;
    const bool done = action(*connection);
    connection->DecRef(__FILE__, __LINE__);
    return done;
  }
  static bool Control(int id, H323ControlPDU pdu) {
    return OnCall(id, [&](H323Connection& connection) { return connection.WriteControlPDU(pdu); });
  }
  // The server answers: a GRQ gets a GCF and carol calls dave.
  static void ExpectAlive() {
    H323EndPoint endpoint;
    H323TransportUDP udp(&endpoint, kStrangerIp, 0, false);
    H323RasPDU grq;
    auto& request = grq.BuildGatekeeperRequest(4711);
    H323SetTransportAddress(request.rasAddress, kStrangerIp, udp.GetLocalPort());
    ASSERT_TRUE(udp.SetRemoteAddress(H323TransportAddr(Ras())) && udp.Connect());
    ASSERT_EQ(grq.Write(udp), H323RasPDU::WriteOk);
    H323RasPDU reply;
    udp.SetReadTimeout(3000);
    ASSERT_EQ(reply.Read(udp), H323RasPDU::ReadOk);
    EXPECT_EQ(reply.GetTag(), 1u) << "GCF";
    const int id = Call();
    ASSERT_NE(id, 0) << "no call completes";
    carol->Hangup(id);
    EXPECT_TRUE(Released(carol, id));
  }
  // A TCP connection from `from` to the server's call-signalling port.
  static int Connect(const Tools::SInAddr& from) {
    return H323Test::Connect(Tools::SInAddr(127, 0, 0, 1), static_cast<unsigned short>(server->h323Port), &from);
  }

  static void RunBadMessages(int group);

  static inline H323TestPhone* carol = nullptr;
  static inline H323TestPhone* dave = nullptr;
};

// A Connect and an Alerting on a connection of their own, for a call the server never had.
TEST_F(H323BadInputE2E, ConnectOrAlertingForNoCallMakeNoLeg) {
  const int id = Call();
  ASSERT_NE(id, 0);
  Octets connect, alerting;
  OnCall(id, [&](H323Connection& connection) {
    H323SignalPDU pdu;
    pdu.BuildConnect(connection, 0x1234, Octets(16, 0x31), Octets(16, 0x32));
    pdu.GetQ931().SetCallReference(0x1234, true);
    connect = Encoded(pdu);
    H323SignalPDU ringing;
    ringing.BuildAlerting(connection, 0x1235, Octets(16, 0x33), Q931::ProgressIndicator());
    ringing.GetQ931().SetCallReference(0x1235, true);
    alerting = Encoded(ringing);
    return true;
  });
  carol->Hangup(id);
  ASSERT_TRUE(Released(carol, id));
  for (const Octets& message : {connect, alerting}) {
    const int fd = Connect(kCarolIp);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Tpkt(message)));
    const unsigned answer = MessageType(ReadTpkt(fd, 2000));
    EXPECT_TRUE(answer == 0 || answer == Q931::ReleaseCompleteMsg) << answer;
    ::close(fd);
  }
  EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << "\n" << Tail();
  ExpectAlive();
}

// Messages a peer must not send on a live call, each on a call of its own: the call survives or is
// cleared as the server decides, and every leg goes with it.
struct OnLiveCall {
  enum Group { Signalling, Channels, Floods } group;
  const char* name;
  CallMode mode;
  bool ringing;  // sent while dave's phone rings (early H.245), else once connected
  std::function<bool(int id)> send;
  enum Outcome { Kept, Cleared, Either } outcome;
  const char* traced;  // what the server traces of it
};

bool SendSignal(int id, const std::function<void(H323Connection&, H323SignalPDU&)>& build) {
  return H323BadInputE2E::OnCall(id, [&](H323Connection& connection) {
    H323SignalPDU pdu;
    build(connection, pdu);
    return connection.WriteSignalPDU(pdu);
  });
}

// Closes carol's own audio channel (its number is ours), as a peer closing what it opened.
bool CloseChannel(int id) {
  unsigned number = 0;
  H323BadInputE2E::OnCall(id, [&](H323Connection& connection) {
    H323Channel* channel = connection.FindChannelBySession(1, false);
    if (channel != nullptr) number = channel->GetNumber().GetNumber();
    return true;
  });
  H323ControlPDU pdu;
  pdu.BuildCloseLogicalChannel(number != 0 ? number : 1);
  return H323BadInputE2E::Control(id, pdu);
}

bool SendInformation(int id, const std::string& digits) {
  return SendSignal(id, [&](H323Connection& connection, H323SignalPDU& pdu) {
    pdu.BuildInformation(connection.GetCallReference(), false, digits, connection.GetCallIdentifier());
  });
}

// A flood: the writes after the server ended the call fail, which is no fault of the test.
bool Repeat(int times, const std::function<bool(int)>& send) {
  for (int i = 0; i < times; ++i) send(i);
  return true;
}

const OnLiveCall kBadMessages[] = {
    {OnLiveCall::Channels, "OlcWithMulticastControl", CallMode::FastStart, false,
     [](int id) { return H323BadInputE2E::Control(id, ConnTest::OpenLogicalChannel(77, H245_AudioCapability::e_g711Ulaw64k, 20, ConnTest::OlcControl::Multicast)); }, OnLiveCall::Cleared, " No unicastAddress parameter in TransportAddress structure of mediaControlChannel of OLC."},
    {OnLiveCall::Channels, "OlcAckWithoutMediaChannel", CallMode::FastStart, false,
     [](int id) { return H323BadInputE2E::Control(id, ConnTest::OpenLogicalChannelAck(1, ConnTest::AckAddresses::NoMedia)); }, OnLiveCall::Cleared, "): Ack unknown -> cleanup connection!"},
    {OnLiveCall::Signalling, "InformationOf1000Digits", CallMode::FastStart, false,
     [](int id) { return SendInformation(id, std::string(1000, '7')); }, OnLiveCall::Kept, " Called party number: 7777777777"},
    {OnLiveCall::Signalling, "InformationOfLetters", CallMode::FastStart, false, [](int id) { return SendInformation(id, "ABCxyz*#"); }, OnLiveCall::Kept, " Called party number \"ABCxyz*#\" is not a E.164 number!"},
    {OnLiveCall::Signalling, "Notify125", CallMode::FastStart, false,
     [](int id) {
       return SendSignal(id, [](H323Connection& connection, H323SignalPDU& pdu) {
         pdu.BuildNotify(connection, 125, connection.GetCallIdentifier());
       });
     }, OnLiveCall::Kept, " Found notification indicator: description: <unknown> (125)"},
    {OnLiveCall::Signalling, "RemoteRetrieveWithoutHold", CallMode::FastStart, false, [](int id) { return H323BadInputE2E::carol->Retrieve(id); }, OnLiveCall::Kept, " working on H.450.4 remoteCallRetrieve"},
    {OnLiveCall::Signalling, "TransferNamingNobody", CallMode::FastStart, false, [](int id) { return H323BadInputE2E::carol->TransferTo(id, ""); }, OnLiveCall::Kept, "() Setup Transfer..."},
    {OnLiveCall::Channels, "CloseChannelConnected", CallMode::FastStart, false, [](int id) { return CloseChannel(id); }, OnLiveCall::Kept, " RECV H.245 CloseLogicalChannel (Tunneling)"},
    {OnLiveCall::Channels, "CloseChannelAfterEmptyCapabilities", CallMode::FastStart, false,
     [](int id) {
       return H323BadInputE2E::carol->Hold(id, H323TestPhone::HoldMode::EmptyCapabilitySet) &&
              (std::this_thread::sleep_for(std::chrono::milliseconds(300)), CloseChannel(id));
     }, OnLiveCall::Kept, " RECV H.245 CloseLogicalChannel (Tunneling)"},
    {OnLiveCall::Channels, "CloseChannelAfterRemoteHold", CallMode::FastStart, false,
     [](int id) {
       return H323BadInputE2E::carol->Hold(id, H323TestPhone::HoldMode::H450) &&
              (std::this_thread::sleep_for(std::chrono::milliseconds(300)), CloseChannel(id));
     }, OnLiveCall::Kept, " RECV H.245 CloseLogicalChannel (Tunneling)"},
    {OnLiveCall::Channels, "CloseChannelAfterRetrieveByCapabilities", CallMode::FastStart, false,
     [](int id) {
       auto* carol = H323BadInputE2E::carol;
       return carol->Hold(id, H323TestPhone::HoldMode::EmptyCapabilitySet) &&
              (std::this_thread::sleep_for(std::chrono::milliseconds(300)), carol->Retrieve(id)) &&
              (std::this_thread::sleep_for(std::chrono::milliseconds(300)), CloseChannel(id));
     }, OnLiveCall::Kept, " RECV H.245 CloseLogicalChannel (Tunneling)"},
    {OnLiveCall::Floods, "ThousandOlcsDuringEarlyH245", CallMode::Tunnelled, true,
     [](int id) {
       return Repeat(1000, [id](int i) {
         return H323BadInputE2E::Control(id, ConnTest::OpenLogicalChannel(100 + unsigned(i), H245_AudioCapability::e_g711Ulaw64k, 20, ConnTest::OlcControl::Unicast));
       });
     }, OnLiveCall::Kept, " SEND H.245 OpenLogicalChannelReject (Tunneling)"},
    {OnLiveCall::Floods, "TenThousandCapabilitySetsBeforeTheChannelOpens", CallMode::Tunnelled, true,
     [](int id) {
       return Repeat(10000, [id](int i) {
         H323ControlPDU pdu;
         pdu.BuildEmptyTerminalCapabilitySet(unsigned(i % 256));
         return H323BadInputE2E::Control(id, pdu);
       });
     }, OnLiveCall::Kept, " RECV H.245 TerminalCapabilitySet (Tunneling)"},
};

// Whether the server answers a round-trip delay request on carol's call `id` within five minutes,
// which it takes after everything sent before it on the call (a loaded machine's sanitizer build
// takes minutes for 10,000 messages). The trace, megabytes by then, is read once a second.
bool FloodHandled(int id) {
  const std::string answer = " SEND H.245 RoundTripDelayResponse";
  const size_t answered = H323BadInputE2E::TraceCount(answer);
  H323ControlPDU request;
  static_cast<H245_RoundTripDelayRequest&>(request.BuildRequest(9)).sequenceNumber.SetValue(7);
  const auto sent = std::chrono::steady_clock::now();
  if (!H323BadInputE2E::Control(id, request)) return false;
  bool handled = false;
  while (!(handled = H323BadInputE2E::TraceCount(answer) > answered) &&
         std::chrono::steady_clock::now() - sent < std::chrono::minutes(5))
    std::this_thread::sleep_for(std::chrono::seconds(1));
  std::cout << "round-trip delay answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
            << " ms" << std::endl;
  return handled;
}

// Each on a call of its own: the call survives or is cleared as the server decides, and every leg
// goes with it.
void H323BadInputE2E::RunBadMessages(int group) {
  for (const OnLiveCall& c : kBadMessages) {
    if (c.group != group) continue;
    SCOPED_TRACE(c.name);
    const size_t traced = TraceCount(c.traced);
    const int id = Call(c.mode, c.ringing);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(c.send(id));
    EXPECT_TRUE(InTrace([&] { return TraceCount(c.traced) > traced; }, 30)) << Tail();
    if (c.outcome == OnLiveCall::Cleared) {
      EXPECT_TRUE(Released(carol, id, 30)) << ::testing::PrintToString(carol->Events()) << Tail();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.outcome == OnLiveCall::Kept) {
        EXPECT_FALSE(Released(carol, id, 0)) << ::testing::PrintToString(carol->Events()) << Tail();
      }
      // A hang-up waits in the call's queue behind the flood: it is timed from the moment the server
      // has answered a round-trip delay request sent after the flood.
      if (c.group == OnLiveCall::Floods) {
        ASSERT_TRUE(FloodHandled(id)) << Tail();
      }
      carol->Hangup(id);
      EXPECT_TRUE(Released(carol, id)) << Tail();
    }
    dave->answerMode = H323TestPhone::AnswerMode::Auto;
    for (int live : dave->LiveCalls()) dave->Hangup(live);
    EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();
  }
  ExpectAlive();
}

TEST_F(H323BadInputE2E, BadSignallingOnACall) { RunBadMessages(OnLiveCall::Signalling); }
TEST_F(H323BadInputE2E, BadChannelMessagesInEveryHoldState) { RunBadMessages(OnLiveCall::Channels); }
TEST_F(H323BadInputE2E, FloodsOfH245BeforeTheCallIsAnswered) { RunBadMessages(OnLiveCall::Floods); }

// A Setup whose ten fast-start elements do not decode.
TEST_F(H323BadInputE2E, TenUndecodableFastStartElements) {
  carol->setupHook = [](H323SignalPDU& pdu) {
    auto* setup = static_cast<H225_Setup_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
    setup->IncludeOptionalField(H225_Setup_UUIE::e_fastStart);
    setup->fastStart.SetSize(10);
    for (int i = 0; i < 10; ++i)
      static_cast<SAsnOctetString&>(setup->fastStart[i]).SetValue(Octets(size_t(3 + i), static_cast<unsigned char>(0xff - i)));
  };
  const size_t refused = TraceCount("A Cannot accept fast start channels.");
  const int id = carol->Call("204", CallMode::FastStart);
  ASSERT_NE(id, 0);
  // The call goes on without fast start.
  EXPECT_TRUE(InTrace([&] { return TraceCount("A Cannot accept fast start channels.") > refused; }, 30))
      << Tail();
  carol->setupHook = nullptr;
  EXPECT_TRUE(H323Test::WaitUntil([&] { return dave->HasEvent("incoming " + std::to_string(dave->NewestCall()) + " 203"); }, 5));
  carol->Hangup(id);
  EXPECT_TRUE(Released(carol, id)) << Tail();
  EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();
  ExpectAlive();
}

// A Setup like carol's, from a connection of our own: `host` the source, the call reference and call
// identifier new.
class SetupTemplate {
public:
  // carol's next Setup, kept; the call it starts is ended.
  bool Take() {
    std::mutex lock;
    H323BadInputE2E::carol->setupHook = [&](H323SignalPDU& pdu) {
      std::lock_guard<std::mutex> guard(lock);
      setup = std::make_unique<H323SignalPDU>(pdu);
    };
    const int id = H323BadInputE2E::Call();
    H323BadInputE2E::carol->setupHook = nullptr;
    if (id != 0) H323BadInputE2E::carol->Hangup(id);
    std::lock_guard<std::mutex> guard(lock);
    return setup != nullptr && id != 0;
  }
  Octets Make(unsigned callReference, unsigned salt) {
    H323SignalPDU pdu(*setup);
    pdu.GetQ931().SetCallReference(callReference & 0x7fff, false);
    pdu.GetQ931().RemoveIE(Q931::UserUserIE);
    auto* body = static_cast<H225_Setup_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
    Octets guid(16, 0x5a);
    for (int i = 0; i < 4; ++i) guid[size_t(i)] = static_cast<unsigned char>(salt >> (8 * i));
    body->callIdentifier.guid.SetValue(guid);
    body->conferenceID.SetValue(guid);
    return Encoded(pdu);
  }

private:
  std::unique_ptr<H323SignalPDU> setup;
};

// A host that never registered sends a Setup: Release Complete, no leg.
TEST_F(H323BadInputE2E, ASetupFromAnUnregisteredHostIsReleased) {
  SetupTemplate setups;
  ASSERT_TRUE(setups.Take());
  const int fd = Connect(kStrangerIp);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Tpkt(setups.Make(0x2222, 1))));
  Octets answer;
  for (int i = 0; i < 3 && MessageType(answer) != Q931::ReleaseCompleteMsg; ++i) answer = ReadTpkt(fd, 3000);
  EXPECT_EQ(MessageType(answer), unsigned(Q931::ReleaseCompleteMsg)) << Tail();
  ::close(fd);
  EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();
}

// Many Setups with new call references from carol's host on one connection, none asked for by an
// admission request; $TARVO_H323_SETUPS sets how many (500 by default).
TEST_F(H323BadInputE2E, ThousandsOfSetupsFromOneRegisteredPhone) {
  const char* knob = std::getenv("TARVO_H323_SETUPS");
  const int count = knob != nullptr && *knob ? std::atoi(knob) : 500;
  SetupTemplate setups;
  ASSERT_TRUE(setups.Take());
  ASSERT_TRUE(NoLegsLeft(30));
  // Each on a connection of its own (the server closes one after its Release Complete), from four
  // threads, paced to 1,000 a second.
  std::atomic<int> releases{0}, failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = t; i < count; i += 4) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
        const int fd = Connect(kCarolIp);
        if (fd < 0 || !SendAll(fd, Tpkt(setups.Make(unsigned(1000 + i), unsigned(i + 7))))) {
          ++failures;
        } else {
          for (int n = 0; n < 4; ++n)
            if (MessageType(ReadTpkt(fd, 2000)) == Q931::ReleaseCompleteMsg) {
              ++releases;
              break;
            }
        }
        if (fd >= 0) ::close(fd);
      }
    });
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(releases, count) << Tail();
  EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();
  ExpectAlive();
}

// The seeded bodies of the decoders' fuzzing and random octets, sent to the RAS port, the discovery
// port and the call-signalling port, and tunnelled into a live call as H.245.
TEST_F(H323BadInputE2E, SeededAndRandomOctetsOnEveryPort) {
  std::mt19937 random(20261215);
  std::vector<Octets> randoms;
  for (int i = 0; i < 50; ++i) {
    Octets octets(size_t(random() % 300 + 1));
    for (auto& octet : octets) octet = static_cast<unsigned char>(random());
    randoms.push_back(octets);
  }
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int port : {server->rasPort, server->rasMulticastPort}) {
    std::vector<Octets> datagrams = Seeds("h323_ras");
    datagrams.insert(datagrams.end(), randoms.begin(), randoms.end());
    const sockaddr_in to = ThreadTest::Loopback(port);
    for (const Octets& datagram : datagrams)
      ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(udp);
  // Each Q.931 seed framed on a connection of its own, from carol's host and from a stranger's; the
  // signalling streams and random octets raw.
  std::vector<Octets> streams;
  for (const Octets& seed : Seeds("h323_q931")) streams.push_back(Tpkt(seed));
  for (const Octets& seed : Seeds("h323_signal")) streams.emplace_back(seed.begin() + (seed.empty() ? 0 : 1), seed.end());
  for (const Octets& seed : Seeds("h323_tpkt")) streams.emplace_back(seed.begin() + (seed.empty() ? 0 : 1), seed.end());
  streams.insert(streams.end(), randoms.begin(), randoms.begin() + 20);
  for (const Tools::SInAddr& host : {kCarolIp, kStrangerIp})
    for (const Octets& stream : streams) {
      const int fd = Connect(host);
      ASSERT_GE(fd, 0);
      SendAll(fd, stream);
      ReadTpkt(fd, 100);
      ::close(fd);
    }
  // The H.245 seeds and random octets tunnelled into a live call.
  const int id = Call();
  ASSERT_NE(id, 0);
  std::vector<Octets> controls = Seeds("h323_control");
  controls.insert(controls.end(), randoms.begin(), randoms.begin() + 20);
  for (const Octets& control : controls)
    SendSignal(id, [&](H323Connection& connection, H323SignalPDU& pdu) {
      pdu.BuildFacility(connection, false);
      pdu.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h245Control);
      pdu.h323_uu_pdu.h245Control.SetSize(1);
      static_cast<SAsnOctetString&>(pdu.h323_uu_pdu.h245Control[0]).SetValue(control);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  carol->Hangup(id);
  EXPECT_TRUE(Released(carol, id)) << Tail();
  EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();
  ExpectAlive();
}

// A phone killed outright in a call, and 200 connections that never say anything.
TEST_F(H323BadInputE2E, APhoneThatVanishesMidCallAndIdleConnections) {
  {
    auto erin = std::make_unique<H323Phone>("erin.h323", "127.0.0.74", server->rasPort, std::vector<std::string>{},
                                            (server->home / "erin.err").string());
    ASSERT_FALSE(erin->WaitFor("registered ", 15).empty()) << erin->Events() << Tail();
    ASSERT_TRUE(erin->Send("call 204"));
    ASSERT_FALSE(erin->WaitFor("connected 1").empty()) << erin->Events() << Tail();
    const int id = dave->NewestCall();
    erin->Kill();
    EXPECT_TRUE(Released(dave, id, 10)) << ::testing::PrintToString(dave->Events()) << Tail();
  }
  EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();

  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(Tools::SInAddr(127, 0, 1, static_cast<unsigned char>(1 + i % 200)));
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  ExpectAlive();
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();
}

// The 9-octet Status Enquiry of a connection without a call is answered with Status and the
// connection ends at the first-PDU time-out (10 s) without a leg; an Information ends it at once
// with Release Complete. Without its Setup a connection holds nothing.
TEST_F(H323BadInputE2E, ConnectionsThatSendNoSetupAreAnsweredAndClosed) {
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
    const int fd = Connect(kStrangerIp);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.sent));
    EXPECT_EQ(MessageType(ReadTpkt(fd, 5000)), c.answer) << Tail();
    held.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(H323Test::WaitUntil([&] { return H323Test::PeerClosed(held[i]); }, cases[i].closedWithin)) << Tail();
    ::close(held[i]);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(OpenLegs(), 0) << Tail();
  ExpectAlive();
}

// On a live call, carol's side feeds a frame one octet a second (each within the 5-s read time-out):
// the server gives the frame 5 s in all and ends the call, rather than reading it for as long as the
// octets come.
TEST_F(H323BadInputE2E, AFrameFedAnOctetAtATimeEndsItsCall) {
  const int id = Call();
  ASSERT_NE(id, 0);
  H323Connection* connection = carol->Find(id);
  ASSERT_NE(connection, nullptr);
  H323TransportTCP* channel = connection->GetSignalChannel();
  ASSERT_NE(channel, nullptr);
  // A Facility frame of 40 octets, of which no more than 16 are ever sent.
  const Octets frame{3, 0, 0, 40, 8, 2, 0, 1, 0x62, 0x7E, 0x00, 0x1F, 0x05, 0x25, 0x80, 0x06};
  const auto start = std::chrono::steady_clock::now();
  bool released = false;
  for (size_t i = 0; i < frame.size() && !released; ++i) {
    channel->Write(&frame[i], 1);
    released = Released(carol, id, 1);
  }
  connection->DecRef(__FILE__, __LINE__);
  if (!released) released = Released(carol, id, 10);
  EXPECT_TRUE(released) << Tail();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
      << "the frame was read for as long as its octets came";
  for (int live : dave->LiveCalls()) dave->Hangup(live);
  EXPECT_TRUE(NoLegsLeft(30)) << OpenLegs() << " legs open\n" << Tail();
  ExpectAlive();
}

// Two hundred callTransferIdentify invokes on one call take one call identity of the server's: every
// result names the same one.
TEST_F(H323BadInputE2E, IdentifiesOnACallTakeOneCallIdentity) {
  Capture({kCarolIp.AsString()});
  const int id = Call();
  ASSERT_NE(id, 0);
  constexpr unsigned kIdentifies = 200;
  // The server traces the address it names in each result.
  const size_t answered = TraceCount("() address= ");
  // One supplementary service of 200 invokes.
  H4501_SupplementaryService service(16, AsnUniversal);
  service.serviceApdu.SetTag(0, AsnDefaultTagClass);
  auto& ros = static_cast<H4501_ArrayOf_ROS&>(service.serviceApdu.GetObject());
  ros.SetSize(kIdentifies);
  for (unsigned invoke = 1; invoke <= kIdentifies; ++invoke) {
    H450ServiceAPDU apdu;
    apdu.BuildInvoke(invoke, H4502Handler::CallTransferIdentify);
    static_cast<X880_ROS&>(ros[invoke - 1]) = apdu;
  }
  SAsnOctetString encoded;
  ASSERT_TRUE(encoded.EncodeSubType(service));
  ASSERT_TRUE(SendSignal(id, [&](H323Connection& connection, H323SignalPDU& pdu) {
    pdu.BuildFacility(connection, true);
    pdu.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService);
    pdu.h323_uu_pdu.h4501SupplementaryService.SetSize(1);
    static_cast<SAsnOctetString&>(pdu.h323_uu_pdu.h4501SupplementaryService[0]) = encoded;
  }));
  EXPECT_TRUE(InTrace([&] { return TraceCount("() address= ") >= answered + kIdentifies; }, 20))
      << Tail();
  // Each result goes out in a Facility of its own just after its trace line.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  carol->Hangup(id);
  EXPECT_TRUE(Released(carol, id));
  const std::string identities = Fields("h450.2.callIdentity", "-e h450.2.callIdentity");
  std::set<std::string> distinct;
  size_t results = 0;
  // One line a frame, its messages' identities separated by commas.
  std::istringstream lines(identities);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    for (std::string identity; std::getline(fields, identity, ',');)
      if (!identity.empty()) {
        distinct.insert(identity);
        ++results;
      }
  }
  EXPECT_EQ(results, size_t(kIdentifies)) << identities;
  EXPECT_EQ(distinct.size(), 1u) << identities;
}

// An RRQ of 1,200 aliases from a host of its own, three times: each answered, its aliases cut to the
// first few (traced once), and a registered phone's renewal answered meanwhile.
TEST_F(H323BadInputE2E, AnRrqOfAThousandAliasesIsCutAndAnswered) {
  H323EndPoint endpoint;
  H323TransportUDP udp(&endpoint, kStrangerIp, 0, false);
  ASSERT_TRUE(udp.SetRemoteAddress(H323TransportAddr(Ras())) && udp.Connect());
  H323RasPDU rrq = H323Test::ManyAliasRrq(endpoint, kStrangerIp, udp.GetLocalPort(), 1200, 77);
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
  EXPECT_EQ(TraceCount("600 E.164 and 600 H.323 aliases; only the first 16 of each are taken"), 1u) << Tail();
  EXPECT_TRUE(carol->Renew());
  ExpectAlive();
}

// RRQs from a host of its own that name dave's alias with dave's address as their RAS or call
// signalling address, or both: each refused (with the address it got wrong), one trace line for all
// of them, nothing registered, and dave still called.
TEST_F(H323BadInputE2E, AnRrqNamingAnotherHostsAddressIsRefused) {
  constexpr unsigned InvalidCallSignalAddress = 2, InvalidRasAddress = 3;
  H323EndPoint endpoint;
  H323TransportUDP udp(&endpoint, kStrangerIp, 0, false);
  ASSERT_TRUE(udp.SetRemoteAddress(H323TransportAddr(Ras())) && udp.Connect());
  const size_t insertionsBefore = TraceCount("() Trying to insert new endpoint ");
  const struct {
    const char* what;
    Tools::SInAddr ras, callSignal;
    unsigned reason;
  } cases[] = {
      {"dave's call signalling address", kStrangerIp, kDaveIp, InvalidCallSignalAddress},
      {"dave's RAS address", kDaveIp, kStrangerIp, InvalidRasAddress},
      {"both of dave's", kDaveIp, kDaveIp, InvalidRasAddress},
  };
  unsigned seq = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H323RasPDU rrq = H323Test::ManyAliasRrq(endpoint, c.ras, udp.GetLocalPort(), 1, ++seq);
    auto& request = static_cast<H225_RegistrationRequest&>(rrq.GetObject());
    H323SetTransportAddress(static_cast<H225_TransportAddress&>(request.callSignalAddress[0]), c.callSignal, 1720);
    H323SetAliasAddress("dave.h323", static_cast<H225_AliasAddress&>(request.terminalAlias[0]));
    ASSERT_EQ(rrq.Write(udp), H323RasPDU::WriteOk);
    H323RasPDU reply;
    udp.SetReadTimeout(5000);
    ASSERT_EQ(reply.Read(udp), H323RasPDU::ReadOk) << Tail();
    ASSERT_EQ(reply.GetTag(), 5u) << "RRJ";
    const auto& rrj = static_cast<const H225_RegistrationReject&>(reply.GetObject());
    EXPECT_EQ(rrj.requestSeqNum.GetValue(), seq);
    EXPECT_EQ(rrj.rejectReason.GetTag(), c.reason);
  }
  EXPECT_EQ(TraceCount(", not its own host -> rejecting registration with reason"), 1u) << Tail();
  EXPECT_EQ(TraceCount("() Trying to insert new endpoint "), insertionsBefore);
  EXPECT_TRUE(dave->Renew());
  ExpectAlive();
}

}  // namespace
