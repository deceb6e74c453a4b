// Calls between two H.323 phones (tarvo-h323phone) registered at the running server, through the demo
// routing script, with fast start, tunnelled H.245 and H.245 on its own connection: admission, ringing,
// answer, RTP both ways between the phones (the server not in the media path), keys as telephone events
// or user input, text as user input, the hang-up ending both legs and the call's CDR line; an unknown
// number and a busy phone are refused with their causes. Setups a phone does not make are built with
// the stack's classes on a connection of their own: overlap dialling, and the Setups refused before a
// leg exists (no admission, a supplementary-service conference goal, the call limit).
// Every test's traffic is captured and read by tshark: no frame malformed, none with an expert error.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "H323PhoneSupport.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"

namespace {

using namespace h323e2e;

// CSV call-detail fields.
constexpr size_t kCdrOrigination = 1, kCdrCalled = 3, kCdrConnectTime = 14, kCdrState = 19;

// A caller made of the stack's messages on the address of a registered phone: admission asked in the
// phone's name (an ARQ from its address with its endpoint identifier; the confirmation goes to the
// phone), then Setup, Information and Release Complete on a TCP connection of its own to the server's
// call-signalling port, and what the server answers there.
class RawCaller {
public:
  explicit RawCaller(const std::string& ip) : connection(endpoint, kCallReference, "raw:" + ip) {
    address.FromString(ip);
  }
  bool Admit(int rasPort, const std::string& endpointId, const std::string& number) {
    H323TransportUDP udp(&endpoint, address, 0, false);
    H323RasPDU pdu;
    auto& arq = pdu.BuildAdmissionRequest(1);
    arq.callType.SetTag(0, AsnDefaultTagClass);  // pointToPoint
    arq.endpointIdentifier.SetValue(endpointId);
    arq.srcInfo.SetSize(1);
    H323SetAliasAddress("carol.h323", static_cast<H225_AliasAddress&>(arq.srcInfo[0]));
    arq.IncludeOptionalField(H225_AdmissionRequest::e_destinationInfo);
    arq.destinationInfo.SetSize(1);
    H323SetAliasAddress(number, static_cast<H225_AliasAddress&>(arq.destinationInfo[0]));
    arq.bandWidth.SetValue(1280);
    arq.callReferenceValue.SetValue(kCallReference);
    arq.conferenceID.SetValue(conferenceId);
    arq.IncludeOptionalField(H225_AdmissionRequest::e_callIdentifier);
    arq.callIdentifier.guid.SetValue(callId);
    return udp.SetRemoteAddress("ip:127.0.0.1:" + std::to_string(rasPort)) && udp.Connect() &&
           pdu.Write(udp) == H323RasPDU::WriteOk;
  }
  bool Open(int port) {
    signalling = std::make_unique<H323TransportTCP>(&endpoint, address, static_cast<unsigned short>(port));
    return signalling->SetRemoteAddress("ip:127.0.0.1:" + std::to_string(port)) && signalling->Connect();
  }
  // carol's Setup (203, "carol.h323") to `called`: complete, or asking for overlap dialling.
  H323SignalPDU Setup(const std::string& called, bool overlap) {
    H323SignalPDU pdu;
    H225_Setup_UUIE& setup = pdu.BuildSetup(connection, kCallReference, "203", called, "carol", overlap, false,
                                            !overlap, false);
    setup.conferenceID.SetValue(conferenceId);
    setup.callIdentifier.guid.SetValue(callId);
    setup.IncludeOptionalField(H225_Setup_UUIE::e_sourceAddress);
    setup.sourceAddress.SetSize(2);
    H323SetAliasAddress("carol.h323", static_cast<H225_AliasAddress&>(setup.sourceAddress[0]));
    H323SetAliasAddress("203", static_cast<H225_AliasAddress&>(setup.sourceAddress[1]));
    return pdu;
  }
  bool Send(H323SignalPDU& pdu) { return pdu.Write(*signalling); }
  bool SendDigits(const std::string& digits) {
    H323SignalPDU pdu;
    pdu.BuildInformation(kCallReference, false, digits, callId);
    return Send(pdu);
  }
  bool Release() {
    H323SignalPDU pdu;
    pdu.BuildReleaseComplete(connection, H225_ReleaseCompleteReason(0, AsnUniversal), 16);
    return Send(pdu);
  }
  // The next message of the type within the time, others skipped; false when none came (or the
  // server closed the connection).
  bool Await(unsigned type, H323SignalPDU& pdu, int milliseconds = 5000) {
    signalling->SetReadTimeout(milliseconds);
    while (pdu.Read(*signalling))
      if (pdu.GetQ931().GetMessageType() == type) return true;
    return false;
  }

private:
  static constexpr unsigned kCallReference = 77;
  Tools::SInAddr address;
  H323EndPoint endpoint;
  H323Connection connection;
  const std::vector<unsigned char> callId = H323GenerateGUID(), conferenceId = H323GenerateGUID();
  std::unique_ptr<H323TransportTCP> signalling;
};

struct Mode {
  const char* name;
  const char* word;    // of carol's call command
  const char* answer;  // dave's --answer-start
  const char* carol;
  const char* dave;
};

class H323CallsE2E : public H323ServerTest {
public:
  static void SetUpTestSuite() {
    Tools::TraceInit();
    CreateH323Module(0);
    StartServer({{"SH323", 4}, {"H323Gk", 4}, {"SrvScript", 4}});
  }

protected:
  static std::vector<std::vector<std::string>> Cdrs() { return CdrRecords(server->home / "cdr" / "TarvoCDR0.txt"); }
  // The server's trace lines announcing a new leg to the call layer.
  static size_t Legs() { return Count(Trace(), " SEND VkTCL IncomingCall("); }
};

class H323CallModes : public H323CallsE2E, public ::testing::WithParamInterface<Mode> {};

TEST_P(H323CallModes, CarolCallsDaveMediaFlowsBetweenThePhonesDigitsCrossAndTheHangupEndsBoth) {
  const Mode mode = GetParam();
  Capture({mode.carol, mode.dave});
  auto carol = Registered("carol.h323", mode.carol);
  auto dave = Registered("dave.h323", mode.dave, {"--answer-start", mode.answer});
  const size_t cdrs = Cdrs().size();
  ASSERT_TRUE(carol->Send(std::string("call 204 ") + mode.word));
  const std::string incoming = dave->WaitFor("incoming ");
  ASSERT_FALSE(incoming.empty()) << dave->Events() << carol->Events() << Trace();
  EXPECT_NE(incoming.find("203"), std::string::npos) << incoming;
  EXPECT_FALSE(carol->WaitFor("alerting 1").empty()) << carol->Events();
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << Trace();
  ASSERT_FALSE(dave->WaitFor("connected 1").empty()) << dave->Events();

  // A second of tone: each phone counts the other's packets, sent from the other's address.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto [phone, other] : {std::pair{carol.get(), dave.get()}, std::pair{dave.get(), carol.get()}}) {
    const size_t mark = phone->Mark();
    ASSERT_TRUE(phone->Send("stats"));
    const std::string stats = phone->WaitFor("stats 1 ", 5, mark);
    EXPECT_GT(StatsValue(stats, "rx"), 25u) << phone->alias << ": " << stats;
    EXPECT_GT(StatsValue(stats, "tx"), 25u) << phone->alias << ": " << stats;
    EXPECT_EQ(StatsSender(stats).rfind(other->address + ":", 0), 0u) << phone->alias << ": " << stats;
  }

  // Both phones announce telephone events, so carol's key goes to dave as an event once she has his
  // capability set; a call whose caller does no H.245 of its own (fast start answered with fast
  // start) may be connected before dave's set is known, and the key then goes as user input.
  ASSERT_TRUE(carol->Send("dtmf 5"));
  const bool bothFast = std::string(mode.word) == "fast" && std::string(mode.answer) == "fast";
  std::string key;
  for (int i = 0; i < 250 && key.empty(); ++i) {
    key = dave->WaitFor("event 1 ", 0.01);
    if (key.empty() && bothFast) key = dave->WaitFor("dtmf 1 ", 0.01);
  }
  EXPECT_TRUE(key == "event 1 5" || (bothFast && key == "dtmf 1 5")) << key << "\n" << dave->Events();
  ASSERT_TRUE(dave->Send("dtmf-text 7"));
  EXPECT_EQ(carol->WaitFor("dtmf 1 "), "dtmf 1 7") << carol->Events();

  ASSERT_TRUE(dave->Send("hangup"));
  EXPECT_EQ(dave->WaitFor("released 1 "), "released 1 cause=16") << dave->Events();
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);
  // Neither phone was given the gatekeeper's RAS address as 0.0.0.0, nor sent RTP before it knew where.
  for (const H323Phone* phone : {carol.get(), dave.get()}) {
    const std::string errors = ReadFile(server->home / (phone->alias + "-" + phone->address + ".err"));
    EXPECT_EQ(errors.find("Could not find host"), std::string::npos) << phone->alias << "\n" << errors;
    EXPECT_EQ(errors.find("Write error on data port"), std::string::npos) << phone->alias << "\n" << errors;
  }

  // The call's line in the CSV call-detail file: from carol to dave, connected.
  std::vector<std::vector<std::string>> records;
  ASSERT_TRUE(H323Test::WaitUntil([&] { return (records = Cdrs()).size() > cdrs; }))
      << ReadFile(server->home / "cdr" / "TarvoCDR0.txt");
  const std::vector<std::string>& call = records.back();
  ASSERT_GT(call.size(), kCdrState);
  EXPECT_EQ(call[kCdrOrigination], "203");
  EXPECT_EQ(call[kCdrCalled], "204");
  EXPECT_EQ(call[kCdrState], "connected");
  EXPECT_FALSE(call[kCdrConnectTime].empty());

  // Admission asked and confirmed on both sides, disengagement after the call.
  const std::string kinds = Fields("h225.RasMessage", "-e h225.RasMessage");
  for (const char* kind : {"9\n", "10\n", "15\n", "16\n"})  // ARQ, ACF, DRQ, DCF
    EXPECT_GE(Count(kinds, kind), 2u) << kind << " in\n" << kinds;

  // The server's Setup to dave proposes fast start only with carol's media: never the address
  // 0.0.0.0, and nothing at all when carol's own Setup had no fast start.
  // A segment TCP sent again on a busy machine is the same Setup, not a second one.
  const std::string setups = Fields("h225.setup_element && !tcp.analysis.retransmission && "
                                    "!tcp.analysis.spurious_retransmission && ip.dst==" + std::string(mode.dave),
                                    "-e h225.fastStart -e h245.ip4_network");
  ASSERT_EQ(Count(setups, "\n"), 1u) << setups;
  std::istringstream setup(setups);
  std::string proposals, addresses;
  std::getline(setup, proposals, '\t');
  std::getline(setup, addresses, '\n');
  const bool fast = std::string(mode.word) == "fast";
  EXPECT_EQ(proposals.empty(), !fast) << setups;
  EXPECT_EQ(addresses.empty(), !fast) << setups;
  std::istringstream each(addresses);
  for (std::string address; std::getline(each, address, ',');) EXPECT_EQ(address, mode.carol) << setups;
  // Each phone's RTP ports received from the other phone only (and the wake-up datagram a phone sends
  // itself when its session closes): nothing from the server or anywhere else. RAS is left out: the
  // phone's RAS socket may have a port of that range.
  for (auto [to, from] : {std::pair{mode.carol, mode.dave}, std::pair{mode.dave, mode.carol}}) {
    const std::string strangers = Fields("udp && !h225 && ip.dst==" + std::string(to) +
                                             " && udp.dstport >= 52000 && udp.dstport <= 52199 && ip.src != " + from +
                                             " && ip.src != " + to,
                                         "-e ip.src -e udp.srcport -e udp.dstport");
    EXPECT_TRUE(strangers.empty()) << to << " received from others:\n" << strangers;
  }
}

// carol's mode of calling against dave's of answering. Without fast start from carol her media is known
// only after dave's answer: dave's leg goes out without fast start, and dave's channels are answered
// once her media is known.
INSTANTIATE_TEST_SUITE_P(
    Modes, H323CallModes,
    ::testing::Values(Mode{"FastStart", "fast", "fast", "127.0.0.31", "127.0.0.32"},
                      Mode{"TunnelledH245", "tunnel", "fast", "127.0.0.33", "127.0.0.34"},
                      Mode{"SeparateH245", "h245", "fast", "127.0.0.35", "127.0.0.36"},
                      Mode{"FastStartAnsweredSlow", "fast", "slow", "127.0.0.101", "127.0.0.102"},
                      Mode{"TunnelledH245AnsweredSlow", "tunnel", "slow", "127.0.0.103", "127.0.0.104"},
                      Mode{"SeparateH245AnsweredSlow", "h245", "slow", "127.0.0.105", "127.0.0.106"}),
    [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

TEST_F(H323CallsE2E, AnUnknownNumberGivesCause1AndABusyPhoneCause17) {
  Capture({"127.0.0.37", "127.0.0.38"});
  auto carol = Registered("carol.h323", "127.0.0.37");
  auto dave = Registered("dave.h323", "127.0.0.38", {"--answer", "busy"});
  const size_t cdrs = Cdrs().size();
  ASSERT_TRUE(carol->Send("call 299"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=1") << carol->Events() << Trace();
  // Its record keeps the number dialled.
  std::vector<std::vector<std::string>> records;
  ASSERT_TRUE(H323Test::WaitUntil([&] { return (records = Cdrs()).size() > cdrs; }))
      << ReadFile(server->home / "cdr" / "TarvoCDR0.txt");
  ASSERT_GT(records[cdrs].size(), kCdrCalled);
  EXPECT_EQ(records[cdrs][kCdrCalled], "299");
  ASSERT_TRUE(carol->Send("call 204"));
  EXPECT_FALSE(dave->WaitFor("incoming 1 ").empty()) << dave->Events();
  EXPECT_EQ(carol->WaitFor("released 2 "), "released 2 cause=17") << carol->Events() << Trace();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);
}

TEST_F(H323CallsE2E, AnOverlapSetupIsAcknowledgedAndItsInformationDialsTheCall) {
  Capture({"127.0.0.16", "127.0.0.17"});
  auto carol = Registered("carol.h323", "127.0.0.16");
  auto dave = Registered("dave.h323", "127.0.0.17", {"--answer", "manual"});
  const std::string registered = carol->WaitFor("registered ");
  RawCaller raw("127.0.0.16");
  const size_t admitted = Count(Trace(), "SEND RAS ACF to ip:127.0.0.16:");
  ASSERT_TRUE(raw.Admit(server->rasPort, registered.substr(registered.find(' ') + 1), "204"));
  ASSERT_TRUE(H323Test::WaitUntil([&] { return Count(Trace(), "SEND RAS ACF to ip:127.0.0.16:") > admitted; }))
      << Trace();

  ASSERT_TRUE(raw.Open(server->h323Port));
  H323SignalPDU setup = raw.Setup("", true);
  ASSERT_TRUE(raw.Send(setup));
  H323SignalPDU answer;
  ASSERT_TRUE(raw.Await(Q931::SetupAckMsg, answer)) << Trace();
  EXPECT_TRUE(dave->WaitFor("incoming ", 1).empty()) << "nothing dialled yet";
  ASSERT_TRUE(raw.SendDigits("204"));
  const std::string incoming = dave->WaitFor("incoming ");
  EXPECT_NE(incoming.find("203"), std::string::npos) << incoming << Trace();
  EXPECT_TRUE(raw.Await(Q931::AlertingMsg, answer)) << Trace();

  ASSERT_TRUE(raw.Release());
  EXPECT_EQ(dave->WaitFor("released 1 "), "released 1 cause=16") << dave->Events();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);
}

TEST_F(H323CallsE2E, SetupsRefusedBeforeALegExists) {
  Capture({"127.0.0.18"});
  auto carol = Registered("carol.h323", "127.0.0.18");
  const std::string key = servertest::kKey + "Options";
  // The call limit set below must not outlive the test.
  struct NoCallLimit {
    std::string key;
    ~NoCallLimit() { RunTool(kBin + "/tarvo-settings delete '" + key + "' CallLimitInterval >/dev/null 2>&1"); }
  } noCallLimit{key};
  struct Case {
    const char* name;
    std::function<void(H323SignalPDU&)> change;
    const char* trace;
    bool released;           // a Release Complete answers the Setup
    unsigned cause, reason;  // of the Release Complete; 0: not looked at
  } cases[] = {
      {"no admission", [](H323SignalPDU&) {}, "A Cannot find H.323 alias for identifier", true, 0, 0},
      {"supplementary-service conference goal",
       [](H323SignalPDU& pdu) {
         auto& setup = static_cast<H225_Setup_UUIE&>(pdu.h323_uu_pdu.h323_message_body.GetObject());
         setup.conferenceGoal.SetTag(H225_Setup_UUIE_conferenceGoal::e_callIndependentSupplementaryService,
                                     AsnDefaultTagClass);
       },
       "A Rejecting received Setup including 'conferenceGoal = callIndependentSupplementaryService'", false, 0, 0},
      // The call limit lets one Setup through per interval: the second is refused as busy.
      {"call limit", [](H323SignalPDU&) {}, "CallLimitExceeded - reject call", true, 34,
       H225_ReleaseCompleteReason::e_adaptiveBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t legs = Legs(), traced = Count(Trace(), c.trace);
    if (c.cause == 34) {
      ASSERT_EQ(RunTool(kBin + "/tarvo-settings set '" + key + "' CallLimitInterval dword:0000ea60 >/dev/null"), 0);
      RawCaller first("127.0.0.18");
      ASSERT_TRUE(first.Open(server->h323Port));
      H323SignalPDU setup = first.Setup("204", false);
      ASSERT_TRUE(first.Send(setup));
      H323SignalPDU answer;
      first.Await(Q931::ReleaseCompleteMsg, answer);
    }
    RawCaller raw("127.0.0.18");
    ASSERT_TRUE(raw.Open(server->h323Port));
    H323SignalPDU setup = raw.Setup("204", false);
    c.change(setup);
    ASSERT_TRUE(raw.Send(setup));
    H323SignalPDU answer;
    const bool released = raw.Await(Q931::ReleaseCompleteMsg, answer);
    if (c.released) { EXPECT_TRUE(released) << Trace(); }
    if (c.cause != 0 && released) {
      unsigned cause = 0;
      EXPECT_TRUE(answer.GetQ931().GetCause(cause));
      EXPECT_EQ(cause, c.cause);
      const auto& body =
          static_cast<const H225_ReleaseComplete_UUIE&>(answer.h323_uu_pdu.h323_message_body.GetObject());
      ASSERT_TRUE(body.HasOptionalField(H225_ReleaseComplete_UUIE::e_reason));
      EXPECT_EQ(body.reason.GetTag(), c.reason);
    }
    EXPECT_TRUE(H323Test::WaitUntil([&] { return Count(Trace(), c.trace) > traced; })) << Trace();
    EXPECT_EQ(Legs(), legs);
  }
  EXPECT_EQ(carol->Quit(), 0);
}

}  // namespace
