// Calls between an H.323 phone (tarvo-h323phone) and SIP phones (SIPp, baresip) through the running
// server and the demo routing script: RTP both ways between the phones, the H.323 phone's user input
// reaching the SIP phone as INFO with a DTMF relay body and a SIP phone's INFO reaching the H.323 phone
// as user input, keys as RFC 4733 telephone events both ways when both phones announce them, either
// hang-up ending both legs, and the calls' detail records. Each test's traffic,
// the SIP side's included, is captured and read by tshark: no frame malformed, none with an expert error.
#include <gtest/gtest.h>

#include "BaresipSupport.h"
#include "H323PhoneSupport.h"
#include "MediaTestSupport.h"
#include "PhoneTestSupport.h"
#include "RobustnessSupport.h"
#include "h323/H323EndPoint.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"

#include <atomic>
#include <map>
#include <random>
#include <set>

namespace {

using namespace h323e2e;

// RTP from carol's phone: it binds its sessions from 52000 on (the next free pair of its range when
// another process holds one).
bool FromCarol(const RtpCapture::SPacket& p) { return p.sourcePort >= 52000 && p.sourcePort <= 52198; }

// Field positions of the CDR file's CSV header.
enum { kOrigination = 1, kOriginationName = 2, kCalled = 3, kConnectTime = 14, kEndTime = 16, kState = 19, kDisconnectReason = 33 };

class H323SipE2E : public H323ServerTest {
public:
  static void SetUpTestSuite() { StartServer({{"SH323", 4}, {"H323Gk", 4}, {"SrvScript", 4}, {"SrvService", 6}}); }

protected:
  void SetUp() override {
    H323ServerTest::SetUp();
    if (IsSkipped()) return;
    if (Which("sipp").empty() || Which("baresip").empty() || Which("sox").empty())
      GTEST_SKIP() << "sipp, baresip and sox are needed";
    recordsBefore = CdrRecords().size();
  }

  // The phone's call 1 sends and receives RTP, the last packet from `sender` ("address:port"): its
  // stats, asked for until they show it (a softphone's first packets may take a while).
  static void ExpectTalking(H323Phone& phone, const std::string& sender) {
    std::string stats;
    for (int i = 0; i < 20; ++i) {
      const size_t mark = phone.Mark();
      ASSERT_TRUE(phone.Send("stats"));
      stats = phone.WaitFor("stats 1 ", 5, mark);
      if (StatsValue(stats, "rx") > 25 && StatsValue(stats, "tx") > 25 && StatsSender(stats).rfind(sender, 0) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "expected RTP both ways, the last from " << sender << ": " << stats;
  }
  // What the capture (which ends first) holds of a call between carol and a SIP phone: how many
  // datagrams carol sent to the phone's RTP port, and the INFOs with a DTMF relay body that the phone
  // received, one a line with the text lines tshark shows.
  struct SCaptured {
    size_t datagrams = 0;
    std::string infos;
  };
  SCaptured Captured(const std::string& carol, const std::string& phone, int rtpPort) {
    const std::string frames =
        Fields("(ip.src==" + carol + " && ip.dst==" + phone + " && udp.dstport==" + std::to_string(rtpPort) +
                   ") || (ip.dst==" + phone + " && sip.Method == \"INFO\" && sip.Content-Type == \"application/dtmf-relay\")",
               "-d udp.port==" + std::to_string(server->port) + ",sip -e sip.Method -e text");
    SCaptured captured;
    std::istringstream in(frames);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("INFO\t", 0) == 0) captured.infos += line + "\n";
      else ++captured.datagrams;
    return captured;
  }

  static fs::path Folder(const std::string& name) { return server->home / name; }
  // A SIPp phone of the demo user registered from `address` and ready to play a scenario there.
  SippPhone::SOptions RegisteredSipp(const SUser& user, const std::string& address) {
    SippPhone::SOptions o;
    o.user = user.name;
    o.password = user.password;
    o.address = address;
    o.sipPort = FreePort();
    EXPECT_EQ(RegisterPhone(Folder("sipp"), server->port, user.name, user.password, o.sipPort, address), 0) << Trace();
    return o;
  }
  // Its binding removed, so that the next test's phone of the user is the only one rung.
  static void Unregister(SippPhone::SOptions o) {
    o.scenario = "unregister.xml";
    o.keys.clear();
    o.fill.clear();
    EXPECT_EQ(SippPhone(Folder("sipp"), server->port).Run(o, 20), 0) << Trace();
  }

  static std::vector<std::vector<std::string>> CdrRecords() { return servertest::CdrRecords(server->home); }
  // This test's connected call from `from` (with the caller's name) to `to` is recorded (waiting for
  // it up to 20 s).
  void ExpectRecord(const std::string& from, const std::string& fromName, const std::string& to) const {
    for (int i = 0; i < 200; ++i) {
      const auto all = CdrRecords();
      for (size_t n = recordsBefore; n < all.size(); ++n) {
        const auto& record = all[n];
        if (record.size() <= size_t{kState} || record[kOrigination] != from || record[kCalled] != to ||
            record[kState] != "connected")
          continue;
        EXPECT_EQ(record[kOriginationName], fromName);
        EXPECT_FALSE(record[kConnectTime].empty());
        EXPECT_FALSE(record[kEndTime].empty());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no record of a call " << from << " -> " << to << "\n" << ReadFile(server->home / "cdr" / "TarvoCDR0.txt");
  }

  // The DisconnectReason of the record at `index` of the file (waiting for it up to 20 s).
  static std::string Reason(size_t index) {
    for (int i = 0; i < 200; ++i) {
      const auto all = CdrRecords();
      if (all.size() > index && all[index].size() > size_t{kDisconnectReason}) return all[index][kDisconnectReason];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "(no record)";
  }

  size_t recordsBefore = 0;  // in the CDR file before the test
};

// carol calls bob's SIPp phone: both send their tone to the other, carol's digit as a signal and her
// text each arrive as one INFO, and her hang-up reaches bob as a BYE.
TEST_F(H323SipE2E, CarolCallsASippPhoneHerDigitsArriveAsInfoAndHerHangupEndsBoth) {
  const std::string carolIp = "127.0.0.26", bobIp = "127.0.0.27";
  Capture({carolIp, bobIp});
  SippPhone::SOptions b = RegisteredSipp(kBob, bobIp);
  const int bobRtp = FreePort();
  b.scenario = "uas_dtmf.xml";
  b.keys = {{"rtpport", std::to_string(bobRtp)}};
  SippPhone bob(Folder("sipp"), server->port);
  bob.Start(b);
  auto carol = Registered("carol.h323", carolIp);

  ASSERT_TRUE(carol->Send("call 202 fast"));
  EXPECT_FALSE(carol->WaitFor("alerting 1").empty()) << carol->Events() << bob.Report();
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << bob.Report() << Trace();
  ExpectTalking(*carol, bobIp + ":" + std::to_string(bob.MediaPort()));

  // bob sees carol's number and the name her phone shows.
  const std::vector<std::string> invites = Messages(bob.Messages(), "INVITE ");
  ASSERT_EQ(invites.size(), 1u) << bob.Report();
  EXPECT_NE(invites[0].find("\nFrom: \"carol.h323\" <sip:203@"), std::string::npos) << invites[0];

  ASSERT_TRUE(carol->Send("dtmf 5"));
  ASSERT_TRUE(carol->Send("dtmf-text 7"));
  for (int i = 0; i < 50 && Messages(bob.Messages(), "INFO ").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> infos = Messages(bob.Messages(), "INFO ");
  ASSERT_EQ(infos.size(), 2u) << bob.Report() << Trace();
  for (const auto& [info, body] : {std::pair{infos[0], "Signal=5\r\nDuration=100\r\n"}, std::pair{infos[1], "Signal=7\r\nDuration=250\r\n"}}) {
    EXPECT_NE(info.find("\nContent-Type: application/dtmf-relay"), std::string::npos) << info;
    EXPECT_NE(info.find(body), std::string::npos) << info;
  }

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  EXPECT_EQ(carol->Quit(), 0);
  Unregister(b);

  const SCaptured captured = Captured(carolIp, bobIp, bobRtp);
  EXPECT_GT(captured.datagrams, 25u) << "carol's RTP at bob's port";
  EXPECT_EQ(Count(captured.infos, "\n"), 2u) << captured.infos;
  EXPECT_EQ(Count(captured.infos, "Signal=5"), 1u) << captured.infos;
  EXPECT_EQ(Count(captured.infos, "Signal=7"), 1u) << captured.infos;
  ExpectRecord("203", "carol.h323", "202");
}

// carol calls bob's baresip, which answers; her digit reaches it as INFO, and bob's hang-up releases
// carol with cause 16. baresip sends its RTP from a socket on every address, so from 127.0.0.1 here,
// and a phone takes RTP only from the host it was signalled: bob is on 127.0.0.1.
TEST_F(H323SipE2E, CarolCallsBaresipWhoseHangupReleasesHer) {
  const std::string carolIp = "127.0.0.28", bobIp = "127.0.0.1";
  Capture({carolIp});
  Baresip bob(Folder("baresip-bob"), bobIp, server->port, kBob.name, kBob.password);
  bob.EnableCalls();
  bob.Start(60);
  ASSERT_TRUE(bob.WaitFor("[1 binding]", 15)) << bob.Output() << Trace();
  auto carol = Registered("carol.h323", carolIp);

  const size_t bobMark = bob.EventMark();
  ASSERT_TRUE(carol->Send("call 202 fast"));
  ASSERT_TRUE(bob.WaitForEvent("CALL_INCOMING", bobMark)) << bob.EventTypes() << carol->Events() << Trace();
  ASSERT_TRUE(bob.Command("accept").ok);
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << bob.Output() << Trace();
  ASSERT_TRUE(bob.WaitForEvent("CALL_ESTABLISHED", bobMark)) << bob.EventTypes();
  ExpectTalking(*carol, bobIp + ":" + std::to_string(bob.RtpPort()));

  // baresip reads the INFO's DTMF relay body and says so.
  ASSERT_TRUE(carol->Send("dtmf 5"));
  EXPECT_TRUE(bob.WaitFor("received DTMF: '5' (duration=100)")) << bob.Output() << Trace();
  EXPECT_EQ(Count(bob.Output(), "Content-Type: application/dtmf-relay"), 1u) << bob.Output();

  ASSERT_TRUE(bob.Command("hangup").ok);
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events() << Trace();
  EXPECT_TRUE(bob.WaitForEvent("CALL_CLOSED", bobMark)) << bob.EventTypes();
  EXPECT_EQ(carol->Quit(), 0);
  bob.Stop();

  EXPECT_GT(Captured(carolIp, bobIp, bob.RtpPort()).datagrams, 25u) << "carol's RTP at bob's port";
  ExpectRecord("203", "carol.h323", "202");
}

// alice's SIPp phone calls carol, who answers: both send their tone to the other, alice's INFOs reach
// carol as user input signals (1, and D from the relay's signal 15), and alice's hang-up releases carol.
TEST_F(H323SipE2E, AliceCallsCarolAndHerInfoDigitsReachCarol) {
  const std::string carolIp = "127.0.0.29", aliceIp = "127.0.0.56";
  Capture({carolIp, aliceIp});
  auto carol = Registered("carol.h323", carolIp);
  SippPhone::SOptions a = RegisteredSipp(kAlice, aliceIp);
  const int aliceRtp = FreePort();
  a.scenario = "uac_dtmf.xml";
  a.keys = {{"callee", "203"}, {"rtpport", std::to_string(aliceRtp)}};
  a.fill = {{"TALK_MS", "1500"}};
  SippPhone alice(Folder("sipp"), server->port);
  alice.Start(a);

  const std::string incoming = carol->WaitFor("incoming 1 ", 10);
  ASSERT_FALSE(incoming.empty()) << carol->Events() << alice.Report() << Trace();
  EXPECT_NE(incoming.find("201"), std::string::npos) << incoming;
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << alice.Report();
  EXPECT_EQ(carol->WaitFor("dtmf 1 "), "dtmf 1 1") << carol->Events() << alice.Report() << Trace();
  EXPECT_FALSE(carol->WaitFor("dtmf 1 D").empty()) << carol->Events();
  ExpectTalking(*carol, aliceIp + ":" + std::to_string(alice.MediaPort()));

  EXPECT_EQ(carol->WaitFor("released 1 ", 10), "released 1 cause=16") << carol->Events() << Trace();
  EXPECT_EQ(alice.Wait(10), 0) << alice.Report();
  EXPECT_EQ(carol->Quit(), 0);
  Unregister(a);

  EXPECT_GT(Captured(carolIp, aliceIp, aliceRtp).datagrams, 25u) << "carol's RTP at alice's port";
  ExpectRecord("201", "alice", "203");
}

// alice's baresip calls carol, who answers: RTP both ways, and carol's hang-up closes alice's call.
TEST_F(H323SipE2E, AliceOnBaresipCallsCarolWhoseHangupClosesHerCall) {
  const std::string carolIp = "127.0.0.63";
  Capture({carolIp});
  auto carol = Registered("carol.h323", carolIp);
  Baresip alice(Folder("baresip-alice"), "127.0.0.1", server->port, kAlice.name, kAlice.password);
  alice.EnableCalls();
  alice.Start(60);
  ASSERT_TRUE(alice.WaitFor("[1 binding]", 15)) << alice.Output() << Trace();

  const size_t aliceMark = alice.EventMark();
  ASSERT_TRUE(alice.Command("dial", "203").ok);
  const std::string incoming = carol->WaitFor("incoming 1 ", 10);
  ASSERT_FALSE(incoming.empty()) << carol->Events() << alice.Output() << Trace();
  EXPECT_NE(incoming.find("201"), std::string::npos) << incoming;
  ASSERT_TRUE(alice.WaitForEvent("CALL_ESTABLISHED", aliceMark)) << alice.EventTypes() << carol->Events() << Trace();
  ExpectTalking(*carol, "127.0.0.1:" + std::to_string(alice.RtpPort()));

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_TRUE(alice.WaitForEvent("CALL_CLOSED", aliceMark)) << alice.EventTypes() << Trace();
  EXPECT_EQ(carol->Quit(), 0);
  alice.Stop();

  EXPECT_GT(Captured(carolIp, "127.0.0.1", alice.RtpPort()).datagrams, 25u) << "carol's RTP at alice's port";
  ExpectRecord("201", "alice", "203");
}

// Calls to SIP that end before the answer: carol gives up while bob's phone rings (it hears the
// CANCEL), and bob refuses with a status that carol hears as its cause (a failure, not a hang-up),
// each recorded with its reason.
TEST_F(H323SipE2E, CarolsCallsEndedBeforeTheAnswer) {
  const std::string carolIp = "127.0.0.59", bobIp = "127.0.0.60";
  Capture({carolIp, bobIp});
  auto carol = Registered("carol.h323", carolIp, {"--answer", "manual"});
  SippPhone::SOptions b = RegisteredSipp(kBob, bobIp);
  struct Case {
    const char* scenario;
    const char* status;  // of uas_refuse.xml
    const char* reason;
    const char* released;
    const char* recorded;  // the record's DisconnectReason
  };
  const Case cases[] = {{"uas_ring.xml", "", "", "cause=16", "OriginatorDisconnected"},
                        {"uas_refuse.xml", "486", "Busy Here", "cause=17", "Busy"},
                        {"uas_refuse.xml", "404", "Not Found", "cause=1", "UnknownNumber"},
                        {"uas_refuse.xml", "488", "Not Acceptable Here", "cause=88", "IncompatibleDestination"},
                        // the demo script passes on "destination unreachable", which an H.323 caller hears as
                        // subscriber absent
                        {"uas_refuse.xml", "503", "Service Unavailable", "cause=20", "Unreachable"},
                        {"uas_refuse.xml", "499", "Unheard Of", "cause=41", "Failure"}};
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario + std::string(" ") + c.status);
    const std::string call = std::to_string(++id);
    b.scenario = c.scenario;
    b.keys = {{"rtpport", std::to_string(FreePort())}};
    b.fill = {{"STATUS", c.status}, {"REASON", c.reason}};
    SippPhone bob(Folder("sipp"), server->port);
    bob.Start(b);
    ASSERT_TRUE(carol->Send("call 202 fast"));
    if (*c.status == 0) {
      ASSERT_FALSE(carol->WaitFor("alerting " + call).empty()) << carol->Events() << bob.Report() << Trace();
      ASSERT_TRUE(carol->Send("hangup"));
    }
    EXPECT_EQ(carol->WaitFor("released " + call + " "), "released " + call + " " + c.released) << carol->Events() << Trace();
    EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
    EXPECT_EQ(Reason(recordsBefore + size_t(id) - 1), c.recorded) << ReadFile(server->home / "cdr" / "TarvoCDR0.txt");
  }
  Unregister(b);
  EXPECT_EQ(carol->Quit(), 0);
}

// alice gives up while carol rings.
TEST_F(H323SipE2E, AliceGivesUpWhileCarolRings) {
  const std::string carolIp = "127.0.0.61", aliceIp = "127.0.0.62";
  Capture({carolIp, aliceIp});
  auto carol = Registered("carol.h323", carolIp, {"--answer", "manual"});
  SippPhone::SOptions a = RegisteredSipp(kAlice, aliceIp);
  a.scenario = "uac_cancel.xml";
  a.keys = {{"callee", "203"}, {"rtpport", std::to_string(FreePort())}};
  SippPhone alice(Folder("sipp"), server->port);
  alice.Start(a);
  EXPECT_FALSE(carol->WaitFor("incoming 1 ", 10).empty()) << carol->Events() << alice.Report() << Trace();
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events() << Trace();
  EXPECT_EQ(alice.Wait(10), 0) << alice.Report();
  Unregister(a);
  EXPECT_EQ(carol->Quit(), 0);
}

struct CallMode {
  const char* name;
  const char* word;  // of the phone's call command
  const char* carol;
};

class H323ToSipModes : public H323SipE2E, public ::testing::WithParamInterface<CallMode> {};

// carol calls bob's SIPp phone with fast start, tunnelled H.245 or H.245 on its own connection: each
// phone gets the other's RTP and nothing else. Without fast start her media is known only after the
// answer: the INVITE offers the codecs at the server's discard port, and a re-INVITE brings her
// address once her channels are open.
TEST_P(H323ToSipModes, CarolAndASippPhoneHearOnlyEachOther) {
  const CallMode mode = GetParam();
  const bool fast = std::string(mode.word) == "fast";
  Capture({mode.carol});
  auto carol = Registered("carol.h323", mode.carol);
  RtpCapture atBob;
  SippPhone::SOptions b = RegisteredSipp(kBob, "127.0.0.1");
  b.scenario = "uas_held.xml";
  b.keys = {{"rtpport", std::to_string(atBob.Port())}};
  b.fill = {{"PT", "0"}, {"RTPMAP", "PCMU/8000"}, {"RING", "1"}};
  SippPhone bob(Folder("sipp"), server->port);
  bob.Start(b);

  ASSERT_TRUE(carol->Send(std::string("call 202 ") + mode.word));
  ASSERT_FALSE(carol->WaitFor("connected 1", 10).empty()) << carol->Events() << bob.Report() << Trace();
  ExpectTalking(*carol, "127.0.0.1:" + std::to_string(bob.MediaPort()));
  EXPECT_TRUE(atBob.WaitFor(25, FromCarol, 10)) << atBob.Describe() << "\n" << bob.Report() << Trace();
  EXPECT_EQ(atBob.Count(), atBob.Count(FromCarol)) << atBob.Describe();

  const std::vector<std::string> invites = Messages(bob.Messages(), "INVITE ");
  ASSERT_EQ(invites.size(), fast ? 1u : 2u) << bob.Report();
  if (!fast) {
    EXPECT_NE(invites[0].find("\nm=audio 9 RTP/AVP "), std::string::npos) << invites[0];
    EXPECT_NE(invites[1].find("\nc=IN IP4 " + std::string(mode.carol)), std::string::npos) << invites[1];
  }
  for (const std::string& invite : invites) EXPECT_EQ(invite.find("m=audio 0 "), std::string::npos) << invite;

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  EXPECT_EQ(carol->Quit(), 0);
  Unregister(b);
  ExpectRecord("203", "carol.h323", "202");
}

INSTANTIATE_TEST_SUITE_P(Modes, H323ToSipModes,
                         ::testing::Values(CallMode{"FastStart", "fast", "127.0.0.66"},
                                           CallMode{"TunnelledH245", "tunnel", "127.0.0.67"},
                                           CallMode{"SeparateH245", "h245", "127.0.0.68"}),
                         [](const ::testing::TestParamInfo<CallMode>& info) { return info.param.name; });

class H323ToBaresipModes : public H323SipE2E, public ::testing::WithParamInterface<CallMode> {};

// The same with baresip, which refuses an offer without a usable stream: it answers, and both phones
// get each other's RTP.
TEST_P(H323ToBaresipModes, CarolAndBaresipHearEachOther) {
  const CallMode mode = GetParam();
  Capture({mode.carol});
  Baresip bob(Folder("baresip-bob"), "127.0.0.1", server->port, kBob.name, kBob.password);
  bob.EnableCalls();
  bob.Start(60);
  ASSERT_TRUE(bob.WaitFor("[1 binding]", 15)) << bob.Output() << Trace();
  auto carol = Registered("carol.h323", mode.carol);

  const size_t bobMark = bob.EventMark();
  ASSERT_TRUE(carol->Send(std::string("call 202 ") + mode.word));
  ASSERT_TRUE(bob.WaitForEvent("CALL_INCOMING", bobMark)) << bob.EventTypes() << carol->Events() << Trace();
  ASSERT_TRUE(bob.Command("accept").ok);
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << bob.Output() << Trace();
  ExpectTalking(*carol, "127.0.0.1:" + std::to_string(bob.RtpPort()));

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_TRUE(bob.WaitForEvent("CALL_CLOSED", bobMark)) << bob.EventTypes();
  EXPECT_EQ(carol->Quit(), 0);
  bob.Stop();
  EXPECT_GT(Captured(mode.carol, "127.0.0.1", bob.RtpPort()).datagrams, 25u) << "carol's RTP at bob's port";
}

INSTANTIATE_TEST_SUITE_P(Modes, H323ToBaresipModes,
                         ::testing::Values(CallMode{"FastStart", "fast", "127.0.0.81"},
                                           CallMode{"TunnelledH245", "tunnel", "127.0.0.82"},
                                           CallMode{"SeparateH245", "h245", "127.0.0.83"}),
                         [](const ::testing::TestParamInfo<CallMode>& info) { return info.param.name; });

struct AnswerStart {
  const char* name;
  const char* start;  // --answer-start of carol's phone
  const char* carol;
};

class SipToH323Answers : public H323SipE2E, public ::testing::WithParamInterface<AnswerStart> {};

// alice's SIPp phone calls carol, who answers with or without fast start: each gets the other's RTP
// and nothing else, and alice's hang-up releases carol.
TEST_P(SipToH323Answers, AliceAndCarolHearOnlyEachOther) {
  const AnswerStart answer = GetParam();
  Capture({answer.carol});
  auto carol = Registered("carol.h323", answer.carol, {"--answer-start", answer.start});
  RtpCapture atAlice;
  SippPhone::SOptions a = RegisteredSipp(kAlice, "127.0.0.1");
  a.scenario = "uac_talk.xml";
  a.keys = {{"callee", "203"}, {"rtpport", std::to_string(atAlice.Port())}};
  a.fill = {{"TALK_MS", "4000"}};
  SippPhone alice(Folder("sipp"), server->port);
  alice.Start(a);

  ASSERT_FALSE(carol->WaitFor("connected 1", 10).empty()) << carol->Events() << alice.Report() << Trace();
  ExpectTalking(*carol, "127.0.0.1:" + std::to_string(alice.MediaPort()));
  EXPECT_TRUE(atAlice.WaitFor(25, FromCarol, 10)) << atAlice.Describe() << "\n" << Trace();
  EXPECT_EQ(atAlice.Count(), atAlice.Count(FromCarol)) << atAlice.Describe();

  EXPECT_EQ(carol->WaitFor("released 1 ", 10), "released 1 cause=16") << carol->Events() << Trace();
  EXPECT_EQ(alice.Wait(10), 0) << alice.Report();
  EXPECT_EQ(carol->Quit(), 0);
  Unregister(a);
  ExpectRecord("201", "alice", "203");
}

INSTANTIATE_TEST_SUITE_P(Answers, SipToH323Answers,
                         ::testing::Values(AnswerStart{"FastStart", "fast", "127.0.0.77"},
                                           AnswerStart{"SlowStart", "slow", "127.0.0.78"}),
                         [](const ::testing::TestParamInfo<AnswerStart>& info) { return info.param.name; });

// Between two H.323 phones too the call leaves its record.
TEST_F(H323SipE2E, ACallBetweenH323PhonesIsRecorded) {
  Capture({"127.0.0.57", "127.0.0.58"});
  auto carol = Registered("carol.h323", "127.0.0.57");
  auto dave = Registered("dave.h323", "127.0.0.58");
  ASSERT_TRUE(carol->Send("call 204 fast"));
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << dave->Events() << Trace();
  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(dave->WaitFor("released 1 "), "released 1 cause=16") << dave->Events();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);
  ExpectRecord("203", "carol.h323", "204");
}

// With room for two calls in set-up, a burst of new calls from carol to a SIP phone that takes its
// time: the gatekeeper confirms the admission of one or two, whose Setups reach the phone, and rejects
// every other admission request as it reads it (resourceUnavailable), before anything is made for the
// call; the admitted calls end with the phone's answer, after every rejection, and the server's threads
// stay bounded.
class H323OverloadE2E : public H323SipE2E {
public:
  static void SetUpTestSuite() { StartServer({{"SH323", 4}, {"H323Gk", 4}}, {}, {}, {{"MaxCallsInSetup", 2}}); }
};

TEST_F(H323OverloadE2E, AdmissionsBeyondTheLimitAreRejectedAtOnceAndTheAdmittedCallsComplete) {
  constexpr int kBurst = 12;
  const std::string carolIp = "127.0.0.69", bobIp = "127.0.0.70";
  auto carol = Registered("carol.h323", carolIp);
  SippPhone::SOptions b = RegisteredSipp(kBob, bobIp);
  b.scenario = "uas_slow_refuse.xml";
  b.fill = {{"WAIT", "4000"}};
  b.calls = 2;
  SippPhone bob(Folder("sipp"), server->port);
  bob.Start(b);
  const long threadsBefore = ThreadsOf(server->server);
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(carol->Send("call 202 fast"));
  long threadsMost = threadsBefore;
  for (int i = 0; i < 200 && carol->Events().find("released " + std::to_string(kBurst) + " ") == std::string::npos; ++i) {
    threadsMost = std::max(threadsMost, ThreadsOf(server->server));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int rejected = 0, busy = 0;
  for (int call = 1; call <= kBurst; ++call) {
    const std::string released = carol->WaitFor("released " + std::to_string(call) + " ", 20);
    if (released == "released " + std::to_string(call) + " cause=16 arj=7") ++rejected;
    else if (released == "released " + std::to_string(call) + " cause=17") ++busy;
    else ADD_FAILURE() << "call " << call << ": " << released << "\n" << carol->Events();
  }
  // Every rejection came before the phone's first answer, four seconds after the admitted calls rang it.
  const std::string events = carol->Events();
  const bool rejectedAfterBusy = events.find(" arj=7", events.find(" cause=17")) != std::string::npos;
  EXPECT_GE(busy, 1) << events;
  EXPECT_LE(busy, 2) << events;
  EXPECT_EQ(rejected + busy, kBurst) << events;
  EXPECT_FALSE(rejectedAfterBusy) << events;
  size_t invites = 0;
  for (const std::string& line : bob.StartLines()) invites += line.rfind("INVITE ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(invites, size_t(busy)) << bob.Report();
  EXPECT_LE(threadsMost, threadsBefore + 40) << "threads before: " << threadsBefore;
  const std::string trace = Trace();
  EXPECT_NE(trace.find("() New calls are refused at the door: an admission request gets AdmissionReject"), std::string::npos);
  EXPECT_EQ(CountOf(trace, "() Added call '"), size_t(busy)) << "a SIP leg for each admitted call, none for the others";
  EXPECT_EQ(carol->Quit(), 0);
  bob.Kill();  // it waited for two calls: one may never have come
  Unregister(b);
}

// An endpoint registered under `alias` from `ip` that asks the gatekeeper to admit new calls it never
// places: ARQs at a steady rate, each with a call identifier of its own; its ACFs and ARJs counted.
class AdmissionFlood {
public:
  AdmissionFlood(const std::string& alias, const Tools::SInAddr& ip, int rasPort) : udp(&endpoint, ip, 0, false) {
    udp.SetRemoteAddress(H323TransportAddr("ip:127.0.0.1:" + std::to_string(rasPort)));
    udp.Connect();
    H323RasPDU rrq;
    auto& request = rrq.BuildRegistrationRequest(1);
    request.callSignalAddress.SetSize(1);
    H323SetTransportAddress(static_cast<H225_TransportAddress&>(request.callSignalAddress[0]), ip, 1720);
    request.rasAddress.SetSize(1);
    H323SetTransportAddress(static_cast<H225_TransportAddress&>(request.rasAddress[0]), ip, udp.GetLocalPort());
    endpoint.SetEndpointTypeInfo(request.terminalType, "");
    endpoint.SetVendorIdentifierInfo(request.endpointVendor);
    request.IncludeOptionalField(H225_RegistrationRequest::e_terminalAlias);
    request.terminalAlias.SetSize(1);
    H323SetAliasAddress(alias, static_cast<H225_AliasAddress&>(request.terminalAlias[0]));
    H323RasPDU reply;
    udp.SetReadTimeout(5000);
    if (rrq.Write(udp) == H323RasPDU::WriteOk && reply.Read(udp) == H323RasPDU::ReadOk && reply.GetTag() == 4)
      identifier = static_cast<const H225_RegistrationConfirm&>(reply.GetObject()).endpointIdentifier.GetAsString();
  }
  ~AdmissionFlood() {
    Stop();
    if (identifier.empty()) return;
    H323RasPDU urq;
    auto& request = urq.BuildUnregistrationRequest(2);
    request.IncludeOptionalField(H225_UnregistrationRequest::e_endpointIdentifier);
    request.endpointIdentifier.SetValue(identifier);
    urq.Write(udp);
  }

  void Start(int perSecond) {
    running = true;
    reader = std::thread([this] {
      udp.SetReadTimeout(200);
      while (running) {
        H323RasPDU reply;
        if (reply.Read(udp) != H323RasPDU::ReadOk) continue;
        if (reply.GetTag() == 10) ++confirmed;
        if (reply.GetTag() == 11) ++rejected;
      }
    });
    sender = std::thread([this, perSecond] {
      std::mt19937_64 random(std::random_device{}());
      const auto gap = std::chrono::microseconds(1000000 / perSecond);
      auto next = std::chrono::steady_clock::now();
      for (unsigned seq = 10; running; ++seq) {
        H323RasPDU pdu;
        auto& arq = pdu.BuildAdmissionRequest(seq & 0xffff);
        arq.endpointIdentifier.SetValue(identifier);
        arq.bandWidth.SetValue(1280);
        arq.callReferenceValue.SetValue(seq & 0x7fff);
        arq.conferenceID.SetValue(H323GenerateGUID());
        arq.IncludeOptionalField(H225_AdmissionRequest::e_destinationInfo);
        arq.destinationInfo.SetSize(1);
        H323SetAliasAddress("202", static_cast<H225_AliasAddress&>(arq.destinationInfo[0]));
        arq.srcInfo.SetSize(1);
        H323SetAliasAddress("204", static_cast<H225_AliasAddress&>(arq.srcInfo[0]));
        arq.IncludeOptionalField(H225_AdmissionRequest::e_callIdentifier);
        std::vector<unsigned char> id(16);
        for (auto& octet : id) octet = static_cast<unsigned char>(random());
        arq.callIdentifier.guid.SetValue(id);
        if (pdu.Write(udp) == H323RasPDU::WriteOk) ++sent;
        next += gap;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void Stop() {
    running = false;
    if (sender.joinable()) sender.join();
    if (reader.joinable()) reader.join();
  }

  std::string identifier;  // empty when the registration failed
  std::atomic<int> sent{0}, confirmed{0}, rejected{0};

private:
  H323EndPoint endpoint;
  H323TransportUDP udp;
  std::atomic<bool> running{false};
  std::thread reader, sender;
};

// dave's endpoint asks for 150 new calls a second and places none, while carol's H.323 phone and
// alice's SIP phone each call bob five times: dave holds no more than his share of the door and every
// one of the ten calls connects.
TEST_F(H323SipE2E, OneEndpointsAdmissionsLeaveTheDoorOpenForEveryoneElse) {
  constexpr int kCalls = 5;
  const std::string carolIp = "127.0.0.85", aliceIp = "127.0.0.86", bobIp = "127.0.0.87";
  SippPhone::SOptions b = RegisteredSipp(kBob, bobIp);
  b.scenario = "uas_answer.xml";
  b.keys = {{"rtpport", std::to_string(FreePort())}};
  b.calls = 2 * kCalls;
  b.timeoutSeconds = 120;
  SippPhone bob(Folder("sipp"), server->port);
  bob.Start(b);
  auto carol = Registered("carol.h323", carolIp);
  SippPhone::SOptions a = RegisteredSipp(kAlice, aliceIp);

  AdmissionFlood dave("dave.h323", Tools::SInAddr(127, 0, 0, 84), server->rasPort);
  ASSERT_FALSE(dave.identifier.empty()) << Trace();
  dave.Start(150);
  // Two seconds of admissions held for Setups that never come: without a bound they are more than
  // the door has places.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  a.scenario = "uac_call.xml";
  a.keys = {{"callee", "202"}, {"rtpport", std::to_string(FreePort())}};
  a.calls = kCalls;
  a.timeoutSeconds = 90;
  SippPhone alice(Folder("sipp"), server->port);
  alice.Start(a);
  int connected = 0;
  for (int call = 1; call <= kCalls; ++call) {
    const std::string id = std::to_string(call);
    ASSERT_TRUE(carol->Send("call 202 fast"));
    if (!carol->WaitFor("connected " + id, 20).empty()) ++connected;
    ASSERT_TRUE(carol->Send("hangup"));
    EXPECT_FALSE(carol->WaitFor("released " + id + " ", 20).empty()) << carol->Events();
  }
  EXPECT_EQ(connected, kCalls) << carol->Events() << Trace();
  EXPECT_EQ(alice.Wait(90), 0) << alice.Report();
  dave.Stop();
  // dave was confirmed up to his share and rejected beyond it.
  EXPECT_GT(dave.confirmed.load(), 0);
  EXPECT_GT(dave.rejected.load(), dave.sent.load() / 2) << dave.confirmed << " confirmed of " << dave.sent;
  EXPECT_EQ(bob.Wait(30), 0) << bob.Report();
  EXPECT_EQ(carol->Quit(), 0);
  Unregister(a);
  Unregister(b);
}

// ---- Keys as RFC 4733 telephone events between SIP and H.323 phones -----------------------------------
// The media flows between the phones, so the events cross when both ends announce them: the SIP phone
// by its SDP's telephone-event, carol's phone by the receive capability for RTP telephone events in its
// capability set (payload type 101). Each side is told the other's payload type as it offered it.

// The RFC 4733 event codes of `packets` of `payloadType`, one per event that ended (its end bit set),
// in order; an event's packets share its timestamp, and its duration never shrinks.
std::string EventCodes(const std::vector<RtpCapture::SPacket>& packets, int payloadType) {
  std::string codes;
  std::set<std::string> ended;
  std::map<std::string, unsigned> duration;
  for (const RtpCapture::SPacket& p : packets) {
    const std::string payload = p.Payload();
    if (p.PayloadType() != payloadType || payload.size() < 4) continue;
    const std::string event = p.data.substr(4, 4) + payload[0];  // timestamp and code
    const unsigned length = static_cast<uint8_t>(payload[2]) * 256u + static_cast<uint8_t>(payload[3]);
    if (length < duration[event]) return "duration shrinks in event " + std::to_string(uint8_t(payload[0]));
    duration[event] = length;
    if ((payload[1] & 0x80) == 0 || !ended.insert(event).second) continue;
    codes += std::to_string(static_cast<uint8_t>(payload[0])) + " ";
  }
  return codes;
}

class SipToH323Keys : public H323SipE2E, public ::testing::WithParamInterface<AnswerStart> {};

// alice's SIPp phone offers telephone events as 101 and calls carol, who answers with or without fast
// start: the answer alice receives names carol's 101, and the keys alice types as events reach carol's
// phone, which reports each once, and no user input besides. An event of a payload type never
// negotiated (100) is no key. carol's key reaches alice as an event of alice's 101.
TEST_P(SipToH323Keys, AlicesEventsReachCarol) {
  const AnswerStart answer = GetParam();
  Capture({answer.carol});
  auto carol = Registered("carol.h323", answer.carol, {"--answer-start", answer.start});
  SippPhone::SOptions a = RegisteredSipp(kAlice, "127.0.0.1");
  WriteDtmfPcap(Folder("sipp") / "events.pcap", "19#", 101, {{'9', 100}});
  RtpCapture atAlice;
  a.scenario = "uac_events.xml";
  a.keys = {{"callee", "203"}, {"rtpport", std::to_string(atAlice.Port())}};
  SippPhone alice(Folder("sipp"), server->port);
  alice.Start(a);

  ASSERT_FALSE(carol->WaitFor("connected 1", 10).empty()) << carol->Events() << alice.Report() << Trace();
  ASSERT_TRUE(carol->Send("dtmf 3"));
  EXPECT_FALSE(carol->WaitFor("event 1 #", 15).empty()) << carol->Events() << alice.Report() << Trace();
  EXPECT_EQ(carol->WaitFor("released 1 ", 10), "released 1 cause=16") << carol->Events() << Trace();
  EXPECT_EQ(alice.Wait(10), 0) << alice.Report();
  EXPECT_EQ(carol->Quit(), 0);
  Unregister(a);

  std::string events;
  std::istringstream lines(carol->Events());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("event 1 ", 0) == 0) events += line.substr(8) + " ";
    else EXPECT_NE(line.rfind("dtmf ", 0), 0u) << line;
  EXPECT_EQ(events, "1 # ") << carol->Events();
  EXPECT_EQ(EventCodes(atAlice.Packets(FromCarol), 101), "3 ") << atAlice.Describe();
  const std::vector<std::string> answers = Messages(alice.Messages(), "SIP/2.0 200 ");
  ASSERT_FALSE(answers.empty()) << alice.Messages();
  EXPECT_NE(answers.front().find("\na=rtpmap:101 telephone-event/8000"), std::string::npos) << answers.front() << Trace();
}

INSTANTIATE_TEST_SUITE_P(Answers, SipToH323Keys,
                         ::testing::Values(AnswerStart{"FastStart", "fast", "127.0.0.141"},
                                           AnswerStart{"SlowStart", "slow", "127.0.0.142"}),
                         [](const ::testing::TestParamInfo<AnswerStart>& info) { return info.param.name; });

class H323ToSipKeys : public H323SipE2E, public ::testing::WithParamInterface<CallMode> {};

// carol calls bob's SIPp phone, which answers with telephone events as 100: her phone learns 100 from
// the server's capability set and sends her keys as events of 100 to bob's media port, and no INFO;
// the offer bob received names carol's 101.
TEST_P(H323ToSipKeys, CarolsKeysReachBobAsEvents) {
  const CallMode mode = GetParam();
  Capture({mode.carol});
  auto carol = Registered("carol.h323", mode.carol);
  RtpCapture atBob;
  SippPhone::SOptions b = RegisteredSipp(kBob, "127.0.0.1");
  b.scenario = "uas_events.xml";
  b.keys = {{"rtpport", std::to_string(atBob.Port())}};
  b.fill = {{"EVENT_PT", "100"}};
  SippPhone bob(Folder("sipp"), server->port);
  bob.Start(b);

  ASSERT_TRUE(carol->Send(std::string("call 202 ") + mode.word));
  ASSERT_FALSE(carol->WaitFor("connected 1", 10).empty()) << carol->Events() << bob.Report() << Trace();
  EXPECT_TRUE(atBob.WaitFor(25, FromCarol, 10)) << atBob.Describe() << "\n" << bob.Report() << Trace();
  ASSERT_TRUE(carol->Send("dtmf 5#"));
  for (int i = 0; i < 50 && EventCodes(atBob.Packets(FromCarol), 100) != "5 11 "; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(EventCodes(atBob.Packets(FromCarol), 100), "5 11 ") << atBob.Describe() << "\n" << Trace();

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  EXPECT_EQ(carol->Quit(), 0);
  Unregister(b);
  EXPECT_TRUE(Messages(bob.Messages(), "INFO ").empty()) << bob.Messages();
  const std::vector<std::string> invites = Messages(bob.Messages(), "INVITE ");
  ASSERT_FALSE(invites.empty()) << bob.Report();
  EXPECT_NE(invites.back().find("\na=rtpmap:101 telephone-event/8000"), std::string::npos) << invites.back() << Trace();
}

INSTANTIATE_TEST_SUITE_P(Modes, H323ToSipKeys,
                         ::testing::Values(CallMode{"FastStart", "fast", "127.0.0.143"},
                                           CallMode{"TunnelledH245", "tunnel", "127.0.0.144"},
                                           CallMode{"SeparateH245", "h245", "127.0.0.145"}),
                         [](const ::testing::TestParamInfo<CallMode>& info) { return info.param.name; });

}  // namespace
