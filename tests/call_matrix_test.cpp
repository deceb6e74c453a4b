// Every kind of caller to the server's own media: H.323 callers (tarvo-h323phone) with fast start,
// tunnelled H.245 and H.245 on its own connection, and SIP callers (SIPp), each to a routing script's
// digit prompt (the prompt heard, a key, what the script plays on it heard) and to a user's voicemail
// (the greeting heard, a key, the recording mailed). And the refusals a caller must understand: a
// known user without a registered phone (480 Temporarily Unavailable, cause 20 for H.323) and a callee
// without a common codec (488), each with its call detail record. What counts is what the caller
// received, read from its own recording or the test's RTP reader, and the mail the mailbox received.
#include <gtest/gtest.h>

#include "BaresipSupport.h"
#include "H323PhoneSupport.h"
#include "MediaTestSupport.h"
#include "PhoneTestSupport.h"
#include "SmtpFixture.h"

namespace {

using namespace h323e2e;
using MailTest::SmtpServer;

// Field positions of the CDR file's CSV header.
enum { kCalled = 3, kDisconnectReason = 33 };

// The tones the server plays: the prompt, what the script plays for the key 5, erin's greeting. The
// callers send 1000 Hz (tarvo-h323phone's tone, and the wave file SIPp streams).
constexpr int kPromptHz = 800, kChosenHz = 1400, kGreetingHz = 600, kCallerHz = 1000;

// dave (204) runs a menu: the prompt until a key comes, then the tone of the chosen entry.
const char* const kMenuScript = R"(Sub main
  Dim digit, result
  digit = ""
  result = PBXCall.GetDtmfInput("menu.wav", 5, 1, "0123456789*#", 15, digit)
  PBXScript.OutputTrace "menu key '" & digit & "' result " & result
  If digit = "5" Then PBXCall.PlayMessage "chosen.wav"
  PBXCall.Disconnect
End Sub
)";

// What uac_late.xml's ACK carries (@ANSWER@: its body headers and body) and how its call ends (@END@).
const std::string kAnswerPcmu =
    "Content-Type: application/sdp\nContent-Length: [len]\n\nv=0\no=- 1 1 IN IP4 [local_ip]\ns=-\n"
    "c=IN IP4 [local_ip]\nt=0 0\nm=audio [rtpport] RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n";
const std::string kAnswerGsm =
    "Content-Type: application/sdp\nContent-Length: [len]\n\nv=0\no=- 1 1 IN IP4 [local_ip]\ns=-\n"
    "c=IN IP4 [local_ip]\nt=0 0\nm=audio [rtpport] RTP/AVP 3\na=rtpmap:3 GSM/8000\n";
const std::string kNoAnswer = "Content-Length: 0\n";
const std::string kAwaitBye =
    "<recv request=\"BYE\"/><send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>";
// She sends her tone for `ms` and hangs up.
std::string TalkAndHangUp(int ms) {
  return "<nop><action><exec rtp_stream=\"tone.wav,-1,0\"/></action></nop><pause milliseconds=\"" + std::to_string(ms) +
         "\"/><send retrans=\"500\"><![CDATA[\nBYE [next_url] SIP/2.0\nVia: SIP/2.0/[transport] "
         "[local_ip]:[local_port];branch=[branch]\n[last_From:]\n[last_To:]\nCall-ID: [call_id]\n[routes]\n"
         "CSeq: 20 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send><recv response=\"200\"/>";
}

// Whether some half second of `samples` is loud and has its energy at `hz`.
bool Heard(const std::vector<int16_t>& samples, int hz) {
  constexpr size_t kWindow = 4000;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow / 2) {
    const std::vector<int16_t> window(samples.begin() + long(at), samples.begin() + long(at + kWindow));
    double energy = 0;
    for (int16_t s : window) energy += double(s) * s;
    if (energy / kWindow < 1e5) continue;
    if (std::abs(e2e::DominantFrequency(window, 300, 3000) - hz) <= 30) return true;
  }
  return false;
}

class CallMatrix : public H323ServerTest {
public:
  static void SetUpTestSuite() {
    StartServer({{"SH323", 4}, {"SrvScript", 4}, {"SrvService", 6}, {"SrvVMail", 6}, {"SrvMailMgr", 4}}, {},
                [](Server& s) {
                  smtp = new SmtpServer(s.home / "smtp", {});
                  const fs::path media = s.home / "media";
                  fs::create_directories(media);
                  auto tone = [&](const char* name, int hz, double seconds) {
                    const fs::path file = media / name;
                    EXPECT_EQ(RunTool("sox -n -r 8000 -c 1 -b 16 " + file.string() + " synth " + std::to_string(seconds) +
                                      " sine " + std::to_string(hz) + " vol 0.3 2>/dev/null"),
                              0);
                    return file;
                  };
                  auto cds = [&](const std::string& arguments) {
                    EXPECT_EQ(RunTool(kBin + "/tarvo-cds " + arguments + " >/dev/null"), 0) << arguments;
                  };
                  cds("put-file menu.wav " + tone("menu.wav", kPromptHz, 1).string() +
                      " --scope User --user dave --category Announcements");
                  cds("put-file chosen.wav " + tone("chosen.wav", kChosenHz, 2).string() +
                      " --scope User --user dave --category Announcements");
                  const fs::path script = media / "dave-callrouting.vbs";
                  std::ofstream(script) << "' ScriptVersion: 1.0\n" << kMenuScript;
                  cds("put-file callrouting.vbs " + script.string() + " --scope User --user dave");
                  // erin has no phone here: her calls go to her voicemail, mailed to her address.
                  cds("put-file welcome.wav " + tone("welcome.wav", kGreetingHz, 1).string() +
                      " --scope User --user erin --category Announcements");
                  cds("set-user erin VoiceMailFile welcome.wav");
                  cds("set-user erin MaxVoiceMailRecLen 4");
                  cds("set-user erin RecordingCodec 1");
                  cds("set-global MailServer 127.0.0.1");
                  cds("set-global SmtpPort " + std::to_string(smtp->Port()));
                  cds("set-global SmtpWithTls 0");
                  cds("set-global UseSMTPAuthentication 0");
                });
  }
  static void TearDownTestSuite() {
    H323ServerTest::TearDownTestSuite();
    delete smtp;
    smtp = nullptr;
  }

protected:
  void SetUp() override {
    H323ServerTest::SetUp();
    if (IsSkipped()) return;
    if (Which("sipp").empty() || Which("sox").empty()) GTEST_SKIP() << "sipp and sox are needed";
    ASSERT_NE(smtp, nullptr);
    recordsBefore = servertest::CdrRecords(server->home).size();
    mailsBefore = smtp->Mails().size();
  }

  static fs::path Folder(const std::string& name) {
    const fs::path folder = server->home / name;
    fs::create_directories(folder);
    return folder;
  }
  // alice's SIPp phone, registered from a port of its own, playing `scenario` there; the phone of her
  // last call is unregistered first (the server takes only a few phones of one user).
  static SippPhone::SOptions Alice(const std::string& scenario, std::map<std::string, std::string> keys,
                                   std::map<std::string, std::string> fill = {}) {
    static int lastPort = 0;
    SippPhone::SOptions o;
    o.user = kAlice.name;
    o.password = kAlice.password;
    if (lastPort != 0) {
      o.sipPort = lastPort;
      o.scenario = "unregister.xml";
      EXPECT_EQ(SippPhone(Folder("sipp"), server->port).Run(o, 20), 0) << Trace();
    }
    o.sipPort = lastPort = FreePort();
    EXPECT_EQ(RegisterPhone(Folder("sipp"), server->port, kAlice.name, kAlice.password, o.sipPort), 0) << Trace();
    o.scenario = scenario;
    o.keys = std::move(keys);
    o.fill = std::move(fill);
    return o;
  }
  // alice's call to `number` that the server's media answers, sending the key 5 `keyAfterMs` after the
  // answer: with `info` as an INFO with a DTMF relay body while she sends 1000 Hz for `callMs`, without
  // as an RFC 4733 event on the payload type she offered. What she received.
  // With `late` her INVITE carries no SDP: she answers the server's offer in her ACK.
  static std::vector<int16_t> SipCallToServerMedia(const std::string& number, int keyAfterMs, int callMs, bool info,
                                                   bool late) {
    const fs::path phones = Folder("sipp");
    if (info) {
      EXPECT_EQ(RunTool("sox -n -r 8000 -c 1 -e mu-law " + (phones / "caller.wav").string() + " synth " +
                        std::to_string(callMs / 1000.0) + " sine " + std::to_string(kCallerHz) + " vol 0.3 2>/dev/null"),
                0);
    }
    WriteDtmfPcap(phones / "key5.pcap", "5", 101);
    const std::string pause = "<pause milliseconds=\"" + std::to_string(keyAfterMs) + "\"/>";
    const std::string media =
        info ? "<nop><action><exec rtp_stream=\"caller.wav,1,0\"/></action></nop>" + pause +
                   "<send retrans=\"500\"><![CDATA[\nINFO [next_url] SIP/2.0\nVia: SIP/2.0/[transport] "
                   "[local_ip]:[local_port];branch=[branch]\n[last_From:]\n[last_To:]\nCall-ID: [call_id]\n[routes]\n"
                   "CSeq: 10 INFO\nMax-Forwards: 70\nContent-Type: application/dtmf-relay\nContent-Length: [len]\n\n"
                   "Signal=5\nDuration=160\n]]></send><recv response=\"200\"/>"
             : pause + "<nop><action><exec play_pcap_audio=\"key5.pcap\"/></action></nop>";
    RtpCapture received;
    SippPhone alice(phones, server->port);
    std::map<std::string, std::string> fill = {{"MEDIA", media}};
    if (late) fill.insert({{"ANSWER", kAnswerPcmu}, {"END", kAwaitBye}});
    const int code = alice.Run(Alice(late ? "uac_late.xml" : "uac_media.xml",
                                     {{"callee", number}, {"rtpport", std::to_string(received.Port())}}, fill),
                               60);
    EXPECT_EQ(code, 0) << alice.Report() << Trace();
    return received.DecodedPcmu(phones / "received.ul");
  }
  // carol's H.323 call in `mode` to `number` that the server's media answers: she sends her tone and
  // the key 5 as a user input signal `keyAfterMs` after the answer, and the server ends the call; what
  // she received.
  static std::vector<int16_t> H323CallToServerMedia(const std::string& mode, const std::string& ip,
                                                    const std::string& number, int keyAfterMs) {
    const fs::path recording = Folder("h323") / ("carol-" + mode + ".wav");
    auto carol = Registered("carol.h323", ip, {"--record", recording.string()});
    EXPECT_TRUE(carol->Send("call " + number + " " + mode));
    EXPECT_FALSE(carol->WaitFor("connected 1", 15).empty()) << carol->Events() << Trace();
    std::this_thread::sleep_for(std::chrono::milliseconds(keyAfterMs));
    EXPECT_TRUE(carol->Send("dtmf 5"));
    EXPECT_EQ(carol->WaitFor("released 1 ", 30), "released 1 cause=16") << carol->Events() << Trace();
    EXPECT_EQ(carol->Quit(), 0);
    return Samples(recording);
  }

  // The reason of this test's record of a call to `called` (waiting for it up to 20 s).
  std::string Reason(const std::string& called) const {
    for (int i = 0; i < 200; ++i) {
      const auto all = servertest::CdrRecords(server->home);
      for (size_t n = recordsBefore; n < all.size(); ++n)
        if (all[n].size() > size_t{kDisconnectReason} && all[n][kCalled] == called) return all[n][kDisconnectReason];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "(no record)\n" + ReadFile(server->home / "cdr" / "TarvoCDR0.txt");
  }
  // The voicemail of this test reached erin's mailbox, its recording holding the caller's tone.
  void ExpectVoicemailMailed() {
    ASSERT_TRUE(smtp->WaitForMails(mailsBefore + 1, 30)) << smtp->LogText() << Trace();
    const fs::path attachment = Folder("mail") / "attachment.wav";
    const MailTest::SParsedMail mail = MailTest::ParseMail(smtp->Mails()[mailsBefore], attachment);
    EXPECT_EQ(mail.Header("To"), "erin@example.org");
    ASSERT_EQ(mail.parts.size(), 2u) << ::testing::PrintToString(mail.parts);
    EXPECT_TRUE(Heard(Samples(attachment), kCallerHz)) << "the caller's tone in the recording";
  }

  static inline SmtpServer* smtp = nullptr;
  size_t recordsBefore = 0, mailsBefore = 0;
};

struct H323Mode {
  const char* name;
  const char* word;  // of the phone's call command
  const char* carol;
};

class H323CallerMatrix : public CallMatrix, public ::testing::WithParamInterface<H323Mode> {};

// carol calls dave's menu: she hears the prompt, her key reaches the script, and she hears what it
// plays for the key.
TEST_P(H323CallerMatrix, PromptKeyAndChoiceHeard) {
  const H323Mode mode = GetParam();
  Capture({mode.carol});
  const std::vector<int16_t> heard = H323CallToServerMedia(mode.word, mode.carol, "204", 1500);
  EXPECT_TRUE(Heard(heard, kPromptHz)) << heard.size() << " samples\n" << Trace();
  EXPECT_TRUE(Heard(heard, kChosenHz)) << heard.size() << " samples\n" << Trace();
  EXPECT_NE(Trace().find("menu key '5' result 0"), std::string::npos) << Trace();
}

// carol calls erin, who has no phone: she hears the greeting, her key does not disturb the recording,
// and erin's mailbox receives what carol sent.
TEST_P(H323CallerMatrix, VoicemailGreetingHeardAndRecordingMailed) {
  const H323Mode mode = GetParam();
  Capture({mode.carol});
  const std::vector<int16_t> heard = H323CallToServerMedia(mode.word, mode.carol, "205", 2500);
  EXPECT_TRUE(Heard(heard, kGreetingHz)) << heard.size() << " samples\n" << Trace();
  ExpectVoicemailMailed();
}

// carol calls bob, a known user without a registered phone: released with cause 20 (subscriber
// absent), and the record says the user was unreachable.
TEST_P(H323CallerMatrix, UserWithoutPhoneIsAbsent) {
  const H323Mode mode = GetParam();
  Capture({mode.carol});
  auto carol = Registered("carol.h323", mode.carol);
  ASSERT_TRUE(carol->Send(std::string("call 202 ") + mode.word));
  EXPECT_EQ(carol->WaitFor("released 1 ", 30), "released 1 cause=20") << carol->Events() << Trace();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(Reason("202"), "Unreachable");
}

// carol calls the group Sales (alice and bob at once; only bob's phone is registered here): bob's SIPp
// phone answers, and each phone gets the other's RTP.
TEST_P(H323CallerMatrix, GroupMemberAnswersAndBothHearEachOther) {
  const H323Mode mode = GetParam();
  Capture({mode.carol});
  SippPhone::SOptions b;
  b.user = kBob.name;
  b.password = kBob.password;
  b.sipPort = FreePort();
  ASSERT_EQ(RegisterPhone(Folder("sipp"), server->port, kBob.name, kBob.password, b.sipPort), 0) << Trace();
  RtpCapture atBob;
  b.scenario = "uas_held.xml";
  b.keys = {{"rtpport", std::to_string(atBob.Port())}};
  b.fill = {{"PT", "0"}, {"RTPMAP", "PCMU/8000"}, {"RING", "1"}};
  SippPhone bob(Folder("sipp"), server->port);
  bob.Start(b);
  auto carol = Registered("carol.h323", mode.carol);

  ASSERT_TRUE(carol->Send(std::string("call 300 ") + mode.word));
  ASSERT_FALSE(carol->WaitFor("connected 1", 15).empty()) << carol->Events() << bob.Report() << Trace();
  // carol's phone sends from 52000 on (the next free pair of its range when another process holds one)
  auto fromCarol = [](const RtpCapture::SPacket& p) { return p.sourcePort >= 52000 && p.sourcePort <= 52198; };
  EXPECT_TRUE(atBob.WaitFor(25, fromCarol, 10)) << atBob.Describe() << "\n" << bob.Report() << Trace();
  std::string stats;
  for (int i = 0; i < 20 && StatsValue(stats, "rx") <= 25; ++i) {
    const size_t mark = carol->Mark();
    ASSERT_TRUE(carol->Send("stats"));
    stats = carol->WaitFor("stats 1 ", 5, mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GT(StatsValue(stats, "rx"), 25u) << stats;
  EXPECT_EQ(StatsSender(stats), "127.0.0.1:" + std::to_string(bob.MediaPort())) << stats;

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  EXPECT_EQ(carol->Quit(), 0);
  b.scenario = "unregister.xml";
  b.keys.clear();
  b.fill.clear();
  EXPECT_EQ(SippPhone(Folder("sipp"), server->port).Run(b, 20), 0) << Trace();
}

INSTANTIATE_TEST_SUITE_P(Modes, H323CallerMatrix,
                         ::testing::Values(H323Mode{"FastStart", "fast", "127.0.0.121"},
                                           H323Mode{"TunnelledH245", "tunnel", "127.0.0.122"},
                                           H323Mode{"SeparateH245", "h245", "127.0.0.123"}),
                         [](const ::testing::TestParamInfo<H323Mode>& info) { return info.param.name; });

struct SipOffer {
  const char* name;
  bool late;  // the INVITE without SDP, the answer in the ACK
};

class SipCallerMatrix : public CallMatrix, public ::testing::WithParamInterface<SipOffer> {};

// alice (SIP, an RFC 4733 key) calls dave's menu: the prompt, her key, the chosen entry.
TEST_P(SipCallerMatrix, PromptKeyAndChoiceHeard) {
  const std::vector<int16_t> heard = SipCallToServerMedia("204", 1500, 0, false, GetParam().late);
  EXPECT_TRUE(Heard(heard, kPromptHz)) << heard.size() << " samples\n" << Trace();
  EXPECT_TRUE(Heard(heard, kChosenHz)) << heard.size() << " samples\n" << Trace();
  EXPECT_NE(Trace().find("menu key '5' result 0"), std::string::npos) << Trace();
}

// alice calls erin: the greeting, a key (INFO) during the recording, the recording mailed.
TEST_P(SipCallerMatrix, VoicemailGreetingHeardAndRecordingMailed) {
  const std::vector<int16_t> heard = SipCallToServerMedia("205", 2500, 9000, true, GetParam().late);
  EXPECT_TRUE(Heard(heard, kGreetingHz)) << heard.size() << " samples\n" << Trace();
  ExpectVoicemailMailed();
}

INSTANTIATE_TEST_SUITE_P(Offers, SipCallerMatrix,
                         ::testing::Values(SipOffer{"OfferInInvite", false}, SipOffer{"OfferInAck", true}),
                         [](const ::testing::TestParamInfo<SipOffer>& info) { return info.param.name; });

// alice's INVITE without SDP to a phone: bob's SIPp phone (directly and as the member of Sales who
// answers) and carol's H.323 phone (answering with and without fast start). The server offers the
// callee's media in its 200, alice answers in her ACK, and then each side receives the other's RTP.
TEST_F(CallMatrix, SipLateOfferToPhonesBothHearEachOther) {
  struct Case {
    const char* number;
    const char* carolStart;  // nullptr: bob's SIPp phone answers
  };
  for (const Case& c : {Case{"202", nullptr}, Case{"300", nullptr}, Case{"203", "fast"}, Case{"203", "slow"}}) {
    SCOPED_TRACE(std::string(c.number) + " " + (c.carolStart ? c.carolStart : "sip"));
    RtpCapture atBob, atAlice;
    SippPhone::SOptions b;
    std::unique_ptr<SippPhone> bob;
    std::unique_ptr<H323Phone> carol;
    if (c.carolStart) {
      carol = Registered("carol.h323", "127.0.0.125", {"--answer-start", c.carolStart});
    } else {
      b.user = kBob.name;
      b.password = kBob.password;
      b.sipPort = FreePort();
      ASSERT_EQ(RegisterPhone(Folder("sipp"), server->port, kBob.name, kBob.password, b.sipPort), 0) << Trace();
      b.scenario = "uas_held.xml";
      b.keys = {{"rtpport", std::to_string(atBob.Port())}};
      b.fill = {{"PT", "0"}, {"RTPMAP", "PCMU/8000"}, {"RING", "1"}};
      bob = std::make_unique<SippPhone>(Folder("sipp"), server->port);
      bob->Start(b);
    }
    SippPhone alice(Folder("sipp"), server->port);
    alice.Start(Alice("uac_late.xml", {{"callee", c.number}, {"rtpport", std::to_string(atAlice.Port())}},
                      {{"ANSWER", kAnswerPcmu}, {"MEDIA", ""}, {"END", TalkAndHangUp(6000)}}));
    const auto fromAlice = [&](const RtpCapture::SPacket& p) { return p.sourcePort == alice.MediaPort(); };
    if (carol) {
      ASSERT_FALSE(carol->WaitFor("connected 1", 15).empty()) << carol->Events() << alice.Report() << Trace();
      std::string stats;
      for (int i = 0; i < 20 && !(StatsValue(stats, "rx") > 25 && StatsSender(stats) == "127.0.0.1:" + std::to_string(alice.MediaPort())); ++i) {
        const size_t mark = carol->Mark();
        ASSERT_TRUE(carol->Send("stats"));
        stats = carol->WaitFor("stats 1 ", 5, mark);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      EXPECT_GT(StatsValue(stats, "rx"), 25u) << stats << alice.Report() << Trace();
      EXPECT_EQ(StatsSender(stats), "127.0.0.1:" + std::to_string(alice.MediaPort())) << stats;
      const auto fromCarol = [](const RtpCapture::SPacket& p) { return p.sourcePort >= 52000 && p.sourcePort <= 52198; };
      EXPECT_TRUE(atAlice.WaitFor(25, fromCarol, 10)) << atAlice.Describe() << "\n" << Trace();
      EXPECT_EQ(carol->WaitFor("released 1 ", 15), "released 1 cause=16") << carol->Events() << Trace();
      EXPECT_EQ(carol->Quit(), 0);
    } else {
      EXPECT_TRUE(atBob.WaitFor(25, fromAlice, 15)) << atBob.Describe() << "\n" << alice.Report() << bob->Report() << Trace();
      const auto fromBob = [&](const RtpCapture::SPacket& p) { return p.sourcePort == bob->MediaPort(); };
      EXPECT_TRUE(atAlice.WaitFor(25, fromBob, 10)) << atAlice.Describe() << "\n" << Trace();
      EXPECT_EQ(bob->Wait(15), 0) << bob->Report();
      b.scenario = "unregister.xml";
      b.keys.clear();
      b.fill.clear();
      EXPECT_EQ(SippPhone(Folder("sipp"), server->port).Run(b, 20), 0) << Trace();
    }
    EXPECT_EQ(alice.Wait(15), 0) << alice.Report();
  }
}

// A late offer whose ACK brings no answer, or one without the offered codec: the server ends the
// connected call with a BYE, and the record says why.
TEST_F(CallMatrix, SipLateOfferWithoutUsableAnswerEndsWithByeAndRecord) {
  for (const std::string& answer : {kNoAnswer, kAnswerGsm}) {
    SCOPED_TRACE(answer);
    recordsBefore = servertest::CdrRecords(server->home).size();
    SippPhone alice(Folder("sipp"), server->port);
    EXPECT_EQ(alice.Run(Alice("uac_late.xml", {{"callee", "204"}, {"rtpport", std::to_string(FreePort())}},
                              {{"ANSWER", answer}, {"MEDIA", ""}, {"END", kAwaitBye}}),
                        30),
              0)
        << alice.Report() << Trace();
    EXPECT_EQ(Reason("204"), "IncompatibleDestination");
  }
}

// dave's baresip (SIP, answering a digest challenge with his password) calls the group Sales: bob's SIPp
// phone answers, bob receives dave's RTP, and dave's hang-up ends bob's call.
TEST_F(CallMatrix, SipCallerToAGroupMemberWhoAnswers) {
  if (Which("baresip").empty()) GTEST_SKIP() << "baresip is needed";
  SippPhone::SOptions b;
  b.user = kBob.name;
  b.password = kBob.password;
  b.sipPort = FreePort();
  ASSERT_EQ(RegisterPhone(Folder("sipp"), server->port, kBob.name, kBob.password, b.sipPort), 0) << Trace();
  RtpCapture atBob;
  b.scenario = "uas_held.xml";
  b.keys = {{"rtpport", std::to_string(atBob.Port())}};
  b.fill = {{"PT", "0"}, {"RTPMAP", "PCMU/8000"}, {"RING", "1"}};
  SippPhone bob(Folder("sipp"), server->port);
  bob.Start(b);
  Baresip dave(Folder("baresip-dave"), "127.0.0.1", server->port, "dave", "dave-demo-pw");
  dave.EnableCalls();
  dave.Start(60);
  ASSERT_TRUE(dave.WaitFor("[1 binding]", 15)) << dave.Output() << Trace();

  const size_t mark = dave.EventMark();
  ASSERT_TRUE(dave.Command("dial", "300").ok);
  ASSERT_TRUE(dave.WaitForEvent("CALL_ESTABLISHED", mark)) << dave.EventTypes() << bob.Report() << Trace();
  const int daveRtp = dave.RtpPort();
  EXPECT_TRUE(atBob.WaitFor(25, [&](const RtpCapture::SPacket& p) { return p.sourcePort == daveRtp; }, 10))
      << atBob.Describe() << "\n" << Trace();
  ASSERT_TRUE(dave.Command("hangup").ok);
  EXPECT_TRUE(dave.WaitForEvent("CALL_CLOSED", mark)) << dave.EventTypes();
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  dave.Stop();
  b.scenario = "unregister.xml";
  b.keys.clear();
  b.fill.clear();
  EXPECT_EQ(SippPhone(Folder("sipp"), server->port).Run(b, 20), 0) << Trace();
}

// The refusals of SIP calls, each recorded: bob is known but has no phone (480); the fax machine takes
// T.38 only and alice offers G.711 alone, and alice offers only a codec the server does not know, to
// the fax's SIP phone and to carol's H.323 phone (488).
TEST_F(CallMatrix, SipCallerRefusalsAreHonestAndRecorded) {
  // uac_refused.xml offering GSM alone
  std::string gsm = ReadFile(kScenarios / "uac_refused.xml");
  for (size_t at; (at = gsm.find("RTP/AVP 0\na=rtpmap:0 PCMU/8000")) != std::string::npos;)
    gsm.replace(at, 30, "RTP/AVP 3\na=rtpmap:3 GSM/8000");
  const fs::path gsmOffer = Folder("sipp") / "uac_refused_gsm.xml";
  std::ofstream(gsmOffer) << gsm;
  struct Case {
    const char* number;
    std::string scenario;
    const char* status;
    const char* reason;
  };
  EXPECT_EQ(RegisterPhone(Folder("sipp"), server->port, "fax", "fax-demo-pw", FreePort()), 0) << Trace();
  auto carol = Registered("carol.h323", "127.0.0.124");
  for (const Case& c : {Case{"202", "uac_refused.xml", "480", "Unreachable"},
                        Case{"208", "uac_refused.xml", "488", "IncompatibleDestination"},
                        Case{"208", gsmOffer.string(), "488", "IncompatibleDestination"},
                        Case{"203", gsmOffer.string(), "488", "IncompatibleDestination"}}) {
    SCOPED_TRACE(c.number + (" " + c.scenario));
    recordsBefore = servertest::CdrRecords(server->home).size();
    SippPhone alice(Folder("sipp"), server->port);
    EXPECT_EQ(alice.Run(Alice(c.scenario, {{"callee", c.number}, {"rtpport", std::to_string(FreePort())}},
                              {{"STATUS", c.status}}),
                        30),
              0)
        << alice.Report() << Trace();
    EXPECT_EQ(Reason(c.number), c.reason);
  }
  EXPECT_TRUE(carol->WaitFor("incoming ", 1).empty()) << carol->Events();
  EXPECT_EQ(carol->Quit(), 0);
}

}  // namespace
