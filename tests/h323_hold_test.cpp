// Hold and transfer of calls between H.323 phones (tarvo-h323phone) registered at the running server.
// A phone holds its call by H.450.4 remoteHold or by an empty capability set: the server moves the
// other phone's media to its hold music (RTP from the server's own ports), and the retrieve gives both
// phones each other's media again. A phone with two calls transfers the first call's party to the
// second's by H.450.2: the two talk to each other and the transferring phone's calls end.
// Every test's traffic is captured and read by tshark: no frame malformed, none with an expert error.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <tuple>

#include "BaresipSupport.h"
#include "H323PhoneSupport.h"
#include "MediaTestSupport.h"
#include "PhoneTestSupport.h"

namespace {

using namespace h323e2e;

// The server's RTP port range.
constexpr unsigned kFirstServerPort = 51000, kLastServerPort = 51499;

// RTP from carol's phone: it binds its sessions from 52000 on and takes the next free pair of its range
// when a socket of another process (the system's ephemeral ports include these) holds the first.
bool FromCarol(const RtpCapture::SPacket& p) { return p.sourcePort >= 52000 && p.sourcePort <= 52198; }

class H323HoldE2E : public H323ServerTest {
public:
  static void SetUpTestSuite() {
    StartServer({{"SH323", 4}, {"H323Gk", 4}, {"SrvScript", 4}, {"SrvService", 6}});
    // The default hold music: a global file of the category "HoldMusic" named by "HoldMusicFile".
    const fs::path music = server->home / "music.wav";
    ASSERT_EQ(RunTool("sox -n -r 8000 -c 1 -b 16 " + music.string() + " synth 30 pinknoise vol 0.4 2>/dev/null"), 0);
    for (const std::string& arguments :
         {"put-file music.wav " + music.string() + " --scope Global --category HoldMusic", std::string("set-global HoldMusicFile music.wav")})
      ASSERT_EQ(RunTool(kBin + "/tarvo-cds " + arguments + " >/dev/null"), 0) << arguments;
    ASSERT_TRUE(server->WaitForTrace("() holdmusic config changed", 30)) << Trace();
  }

protected:
  // `from` calls `number` and both reach Connect; the caller's call gets `id`, the callee's `calleeId`.
  static void Connect(H323Phone& from, H323Phone& to, const std::string& number, int id, int calleeId) {
    ASSERT_TRUE(from.Send("call " + number + " fast"));
    ASSERT_FALSE(from.WaitFor("connected " + std::to_string(id)).empty()) << from.Events() << to.Events() << Trace();
    ASSERT_FALSE(to.WaitFor("connected " + std::to_string(calleeId)).empty()) << to.Events();
  }
  // The packets each phone's call got in the same `seconds` and where the last one came from.
  struct Window {
    unsigned received = 0;
    std::string from;
  };
  static std::vector<Window> Listen(const std::vector<std::pair<H323Phone*, int>>& calls, double seconds = 0.5) {
    std::vector<unsigned> before;
    for (const auto& [phone, id] : calls) before.push_back(StatsValue(Stats(*phone, id), "rx"));
    std::this_thread::sleep_for(std::chrono::milliseconds(long(seconds * 1000)));
    std::vector<Window> windows;
    for (size_t i = 0; i < calls.size(); ++i) {
      const std::string after = Stats(*calls[i].first, calls[i].second);
      Window window;
      window.received = StatsValue(after, "rx") - before[i];
      const size_t at = after.find(" from=");
      if (at != std::string::npos) window.from = after.substr(at + 6);
      windows.push_back(window);
    }
    return windows;
  }
  // Waits (up to `seconds`) until the phone's call hears a sender `from` accepts, then until it got more
  // than kSome packets more with that sender still the last: the packets since it was first heard and
  // the last sender. A loaded machine delays the switch and the packets; the deadline bounds the wait.
  static Window Hear(H323Phone& phone, int id, const std::function<bool(const Window&)>& from, double seconds = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    const auto read = [&] {
      const std::string line = Stats(phone, id);
      return std::make_pair(StatsValue(line, "rx"), StatsSender(line));
    };
    Window window;
    auto [first, sender] = read();
    window.from = sender;
    while (!from(window) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::tie(first, window.from) = read();
    }
    if (!from(window)) return window;
    while (window.received <= kSome && from(window) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto [now, last] = read();
      window.received = now - first;
      window.from = last;
    }
    return window;
  }
  static std::function<bool(const Window&)> Sender(const std::string& address) {
    return [address](const Window& window) { return window.from == address; };
  }
  static std::function<bool(const Window&)> SenderOf(const H323Phone& phone) {
    return [&phone](const Window& window) { return From(window, phone); };
  }
  // A SIP phone (SIPp) of `user` playing `scenario`, registered; port 0 when the registration failed.
  static SippPhone::SOptions SipPhone(const SUser& user, const std::string& scenario) {
    SippPhone::SOptions o;
    o.scenario = scenario;
    o.user = user.name;
    o.password = user.password;
    o.sipPort = FreePort();
    const int code = RegisterPhone(server->home / "phones", server->port, o.user, o.password, o.sipPort);
    EXPECT_EQ(code, 0) << Trace();
    if (code != 0) o.sipPort = 0;
    return o;
  }
  // Bob answers in a second, sends his tone to the call, takes every re-INVITE and receives at `at`.
  static void StartAnsweringBob(SippPhone& bob, const RtpCapture& at) {
    SippPhone::SOptions o = SipPhone(kBob, "uas_held.xml");
    ASSERT_NE(o.sipPort, 0);
    o.keys = {{"rtpport", std::to_string(at.Port())}};
    o.fill = {{"PT", "0"}, {"RTPMAP", "PCMU/8000"}, {"RING", "1"}};
    bob.Start(o);
  }
  // The two phones' first calls carry each other's RTP.
  static void ExpectTalking(H323Phone& a, H323Phone& b) {
    for (const auto& [listener, talker] : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
      const Window window = Hear(*listener, 1, SenderOf(*talker));
      EXPECT_TRUE(From(window, *talker)) << listener->alias << " hears " << window.from << "\n" << Trace();
      EXPECT_GT(window.received, kSome) << listener->alias;
    }
  }
  // Waits (up to `seconds`) until the phone's call sends nothing for 300 ms.
  static bool StopsSending(H323Phone& phone, int id, double seconds = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    unsigned sent = StatsValue(Stats(phone, id), "tx");
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const unsigned now = StatsValue(Stats(phone, id), "tx");
      if (now == sent) return true;
      sent = now;
    }
    return false;
  }
  // Half a second of 20 ms packets.
  static constexpr unsigned kSome = 15;
  static std::string Stats(H323Phone& phone, int id) {
    const size_t mark = phone.Mark();
    EXPECT_TRUE(phone.Send("stats " + std::to_string(id)));
    return phone.WaitFor("stats " + std::to_string(id) + " ", 5, mark);
  }
  // The sender is the server's hold music: 127.0.0.1 and a port of its range.
  static bool FromServer(const Window& window) {
    if (window.from.rfind("127.0.0.1:", 0) != 0) return false;
    const unsigned port = unsigned(std::strtoul(window.from.c_str() + 10, nullptr, 10));
    return port >= kFirstServerPort && port <= kLastServerPort;
  }
  static bool From(const Window& window, const H323Phone& phone) { return window.from.rfind(phone.address + ":", 0) == 0; }
};

struct HoldMode {
  const char* name;
  const char* word;  // of the phone's hold command
  const char* carol;
  const char* dave = nullptr;
  bool retrieveAtOnce = false;  // before the server has held the other party
  const char* call = "fast";    // the H.245 mode of carol's call command
};

class H323HoldModes : public H323HoldE2E, public ::testing::WithParamInterface<HoldMode> {};

// Carol holds dave, then dave holds carol, then carol again: each time the held phone's media comes
// from the server's hold music and not one packet from the holder, the holder gets nothing, and the
// retrieve gives both each other's media again. The call still ends normally.
TEST_P(H323HoldModes, EitherPhoneHoldsAndTheHeldOneHearsOnlyTheMusicUntilTheRetrieve) {
  const HoldMode mode = GetParam();
  Capture({mode.carol, mode.dave});
  auto carol = Registered("carol.h323", mode.carol);
  auto dave = Registered("dave.h323", mode.dave);
  ASSERT_TRUE(carol->Send(std::string("call 204 ") + mode.call));
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << dave->Events() << Trace();
  ASSERT_FALSE(dave->WaitFor("connected 1").empty()) << dave->Events();
  ExpectTalking(*carol, *dave);

  // While each hold lasted (seconds since the epoch), what the holder sent to the held phone.
  struct Held {
    H323Phone *holder, *held;
    double from = 0, to = 0;
  };
  std::vector<Held> holds = {{carol.get(), dave.get()}, {dave.get(), carol.get()}, {carol.get(), dave.get()}};
  const auto now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  for (Held& hold : holds) {
    SCOPED_TRACE(hold.holder->alias + " holds");
    size_t mark = hold.holder->Mark();
    ASSERT_TRUE(hold.holder->Send(std::string("hold ") + mode.word));
    ASSERT_FALSE(hold.holder->WaitFor("held 1", 5, mark).empty()) << hold.holder->Events();
    const Window music = Hear(*hold.held, 1, FromServer);
    EXPECT_TRUE(FromServer(music)) << music.from << "\n" << Trace();
    EXPECT_GT(music.received, kSome) << music.from;
    // The holder closes its channel once the server's own empty set reaches it: a busy machine may
    // take a while, a phone that never does fails here.
    EXPECT_TRUE(StopsSending(*hold.holder, 1)) << hold.holder->alias << " goes on sending\n" << Trace();
    hold.from = now();
    // Once the server has held the other phone, the holder gets nothing.
    EXPECT_EQ(Listen({{hold.holder, 1}}, 1.0)[0].received, 0u) << hold.holder->alias << " holds";
    hold.to = now();

    mark = hold.holder->Mark();
    ASSERT_TRUE(hold.holder->Send("retrieve"));
    ASSERT_FALSE(hold.holder->WaitFor("retrieved 1", 5, mark).empty()) << hold.holder->Events();
    ExpectTalking(*carol, *dave);
  }

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(dave->WaitFor("released 1 "), "released 1 cause=16") << dave->Events() << Trace();
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);

  std::string filter;
  for (const Held& hold : holds)
    filter += std::string(filter.empty() ? "" : " || ") + "(ip.src==" + hold.holder->address + " && ip.dst==" +
              hold.held->address + " && udp && frame.time_epoch >= " + std::to_string(hold.from) +
              " && frame.time_epoch <= " + std::to_string(hold.to) + ")";
  const std::string heard = Fields(filter, "-e frame.number -e ip.src -e udp.srcport");
  EXPECT_TRUE(heard.empty()) << "a held phone got RTP from its holder:\n" << heard << Trace();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, H323HoldModes,
    ::testing::Values(HoldMode{"RemoteHold", "h450", "127.0.0.41", "127.0.0.42"},
                      HoldMode{"EmptyCapabilitySet", "tcs", "127.0.0.43", "127.0.0.44"},
                      HoldMode{"RemoteHoldTunnelled", "h450", "127.0.0.91", "127.0.0.92", false, "tunnel"},
                      HoldMode{"EmptyCapabilitySetTunnelled", "tcs", "127.0.0.93", "127.0.0.94", false, "tunnel"},
                      HoldMode{"RemoteHoldSeparateH245", "h450", "127.0.0.95", "127.0.0.96", false, "h245"},
                      HoldMode{"EmptyCapabilitySetSeparateH245", "tcs", "127.0.0.97", "127.0.0.98", false, "h245"}),
    [](const ::testing::TestParamInfo<HoldMode>& info) { return info.param.name; });

// Carol talks with dave and calls erin: her transfer joins dave and erin, and her calls end.
TEST_F(H323HoldE2E, ATransferJoinsTheTwoPartiesAndEndsTheTransferringPhonesCalls) {
  Capture({"127.0.0.45", "127.0.0.46", "127.0.0.47"});
  auto carol = Registered("carol.h323", "127.0.0.45");
  auto dave = Registered("dave.h323", "127.0.0.46");
  auto erin = Registered("erin.h323", "127.0.0.47");
  Connect(*carol, *dave, "204", 1, 1);
  Connect(*carol, *erin, "205", 2, 1);

  ASSERT_TRUE(carol->Send("transfer"));
  EXPECT_FALSE(carol->WaitFor("released 1 ").empty()) << carol->Events() << Trace();
  EXPECT_FALSE(carol->WaitFor("released 2 ").empty()) << carol->Events();
  ExpectTalking(*dave, *erin);

  ASSERT_TRUE(dave->Send("hangup"));
  EXPECT_EQ(erin->WaitFor("released 1 "), "released 1 cause=16") << erin->Events() << Trace();
  for (H323Phone* phone : {carol.get(), dave.get(), erin.get()}) EXPECT_EQ(phone->Quit(), 0) << phone->alias;
}

// With erin still ringing the transfer waits, and completes when she answers.
TEST_F(H323HoldE2E, ATransferToARingingPhoneCompletesWhenItAnswers) {
  Capture({"127.0.0.48", "127.0.0.49", "127.0.0.50"});
  auto carol = Registered("carol.h323", "127.0.0.48");
  auto dave = Registered("dave.h323", "127.0.0.49");
  auto erin = Registered("erin.h323", "127.0.0.50", {"--answer", "manual"});
  Connect(*carol, *dave, "204", 1, 1);
  ASSERT_TRUE(carol->Send("call 205 fast"));
  ASSERT_FALSE(erin->WaitFor("incoming 1 ").empty()) << erin->Events() << Trace();
  ASSERT_FALSE(carol->WaitFor("alerting 2").empty()) << carol->Events();

  ASSERT_TRUE(carol->Send("transfer"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(carol->WaitFor("released ", 0).empty()) << carol->Events() << Trace();
  ASSERT_TRUE(erin->Send("answer"));
  ASSERT_FALSE(erin->WaitFor("connected 1").empty()) << erin->Events() << Trace();
  EXPECT_FALSE(carol->WaitFor("released 1 ").empty()) << carol->Events() << Trace();
  EXPECT_FALSE(carol->WaitFor("released 2 ").empty()) << carol->Events();
  ExpectTalking(*dave, *erin);

  ASSERT_TRUE(erin->Send("hangup"));
  EXPECT_EQ(dave->WaitFor("released 1 "), "released 1 cause=16") << dave->Events() << Trace();
  for (H323Phone* phone : {carol.get(), dave.get(), erin.get()}) EXPECT_EQ(phone->Quit(), 0) << phone->alias;
}

class H323HoldsSipModes : public H323HoldE2E, public ::testing::WithParamInterface<HoldMode> {};

// Carol holds her call with bob (a SIP phone): he hears the hold music from the server's ports and
// nothing of hers (her phone goes on sending), and after her retrieve her RTP again and the music no
// more, also when she retrieves before the server has held him.
TEST_P(H323HoldsSipModes, AHeldSipPhoneHearsTheHoldMusicAndAfterTheRetrieveTheH323Phone) {
  const HoldMode mode = GetParam();
  Capture({mode.carol});
  auto carol = Registered("carol.h323", mode.carol);
  RtpCapture atBob;
  SippPhone bob(server->home / "phones", server->port);
  ASSERT_NO_FATAL_FAILURE(StartAnsweringBob(bob, atBob));
  const auto fromServer = [&](const RtpCapture::SPacket& p) {
    return unsigned(p.sourcePort) >= kFirstServerPort && unsigned(p.sourcePort) <= kLastServerPort &&
           p.sourcePort != bob.MediaPort();
  };

  ASSERT_TRUE(carol->Send("call 202 fast"));
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << bob.Report() << Trace();
  ASSERT_TRUE(atBob.WaitFor(kSome, FromCarol, 5)) << atBob.Describe();
  ASSERT_TRUE(carol->Send(std::string("hold ") + mode.word));
  if (!mode.retrieveAtOnce) {
    EXPECT_TRUE(atBob.WaitFor(kSome, fromServer, 5)) << atBob.Describe() << "\n" << Trace();
    const int heldFromCarol = atBob.Count(FromCarol);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(atBob.Count(FromCarol), heldFromCarol + 2) << "carol holds\n" << atBob.Describe();
  }
  ASSERT_TRUE(carol->Send("retrieve"));
  const int before = atBob.Count(FromCarol);
  EXPECT_TRUE(atBob.WaitFor(before + kSome, FromCarol, 5)) << atBob.Describe() << "\n" << Trace();
  const int music = atBob.Count(fromServer);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(atBob.Count(fromServer), music + 2) << "the music goes on\n" << atBob.Describe() << "\n" << Trace();

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  EXPECT_EQ(carol->Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, H323HoldsSipModes,
                         ::testing::Values(HoldMode{"RemoteHold", "h450", "127.0.0.51"},
                                           HoldMode{"EmptyCapabilitySet", "tcs", "127.0.0.64"},
                                           HoldMode{"EmptyCapabilitySetRetrievedAtOnce", "tcs", "127.0.0.65", nullptr, true}),
                         [](const ::testing::TestParamInfo<HoldMode>& info) { return info.param.name; });

// A SIP caller holds carol by a sendonly re-INVITE: carol hears the hold music from the server's ports,
// and after the resumption the caller's RTP again.
TEST_F(H323HoldE2E, AnH323PhoneHeldByASipPhoneHearsTheHoldMusicAndAfterTheResumptionTheCaller) {
  Capture({"127.0.0.52"});
  auto carol = Registered("carol.h323", "127.0.0.52");
  SippPhone alice(server->home / "phones", server->port);
  RtpCapture atAlice;
  SippPhone::SOptions o = SipPhone(kAlice, "uac_hold.xml");
  ASSERT_NE(o.sipPort, 0);
  o.keys = {{"callee", "203"}, {"rtpport", std::to_string(atAlice.Port())}};
  o.fill = {{"HOLD_MS", "3000"}, {"HANGUP_HELD", "0"}, {"PT", "0"}, {"RTPMAP", "PCMU/8000"}};
  alice.Start(o);
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << alice.Report() << Trace();
  const auto connected = std::chrono::steady_clock::now();

  // The hold comes 1.5 s after the answer and lasts 3 s.
  const double holdEnds = 4.5 - std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
  const Window held = Hear(*carol, 1, FromServer, holdEnds);
  EXPECT_TRUE(FromServer(held)) << held.from << "\n" << Trace();
  EXPECT_GT(held.received, kSome);
  const Window resumed = Hear(*carol, 1, Sender("127.0.0.1:" + std::to_string(alice.MediaPort())));
  EXPECT_EQ(resumed.from, "127.0.0.1:" + std::to_string(alice.MediaPort())) << Trace();
  EXPECT_GT(resumed.received, kSome);

  EXPECT_EQ(alice.Wait(10), 0) << alice.Report();
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events();
  EXPECT_EQ(carol->Quit(), 0);
}

// Carol talks with bob (a SIP phone), calls dave and transfers: bob and dave talk, carol's calls end.
TEST_F(H323HoldE2E, ATransferJoinsASipPhoneAndAnH323Phone) {
  Capture({"127.0.0.53", "127.0.0.54"});
  auto carol = Registered("carol.h323", "127.0.0.53");
  auto dave = Registered("dave.h323", "127.0.0.54");
  RtpCapture atBob;
  SippPhone bob(server->home / "phones", server->port);
  ASSERT_NO_FATAL_FAILURE(StartAnsweringBob(bob, atBob));
  ASSERT_TRUE(carol->Send("call 202 fast"));
  ASSERT_FALSE(carol->WaitFor("connected 1").empty()) << carol->Events() << bob.Report() << Trace();
  Connect(*carol, *dave, "204", 2, 1);

  ASSERT_TRUE(carol->Send("transfer"));
  EXPECT_FALSE(carol->WaitFor("released 1 ").empty()) << carol->Events() << Trace();
  EXPECT_FALSE(carol->WaitFor("released 2 ").empty()) << carol->Events();
  const int before = atBob.Count();
  const Window atDave = Hear(*dave, 1, Sender("127.0.0.1:" + std::to_string(bob.MediaPort())));
  EXPECT_EQ(atDave.from, "127.0.0.1:" + std::to_string(bob.MediaPort())) << Trace();
  EXPECT_GT(atDave.received, kSome);
  // Carol's RTP (from the same port number) ended with her calls.
  EXPECT_TRUE(atBob.WaitFor(before + int(kSome) + 1, {}, 5)) << atBob.Describe() << "\n" << Trace();

  ASSERT_TRUE(dave->Send("hangup"));
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  EXPECT_EQ(carol->Quit(), 0);
  EXPECT_EQ(dave->Quit(), 0);
}

// Alice (baresip) talks with carol and hands her on to bob by a blind REFER: carol's media comes from
// bob, alice's call ends, and both calls are recorded.
TEST_F(H323HoldE2E, ASipPhoneTransfersAnH323PhoneByRefer) {
  if (Which("baresip").empty()) GTEST_SKIP() << "baresip is needed";
  const std::string carolIp = "127.0.0.55";
  Capture({carolIp});
  const size_t recordsBefore = servertest::CdrRecords(server->home).size();
  auto carol = Registered("carol.h323", carolIp);
  RtpCapture atBob;
  SippPhone bob(server->home / "phones", server->port);
  ASSERT_NO_FATAL_FAILURE(StartAnsweringBob(bob, atBob));
  Baresip alice(server->home / "baresip-alice", "127.0.0.1", server->port, kAlice.name, kAlice.password);
  alice.EnableCalls();
  alice.Start(60);
  // Earlier tests' SIPp alice may still be bound beside her.
  ASSERT_TRUE(alice.WaitFor(" 200 OK () [", 15)) << alice.Output() << Trace();

  const size_t aliceMark = alice.EventMark();
  ASSERT_TRUE(alice.Command("dial", "203").ok);
  ASSERT_FALSE(carol->WaitFor("connected 1", 10).empty()) << carol->Events() << alice.Output() << Trace();
  ASSERT_TRUE(alice.WaitForEvent("CALL_ESTABLISHED", aliceMark)) << alice.EventTypes() << Trace();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Window talking = Listen({{carol.get(), 1}})[0];
  EXPECT_EQ(talking.from, "127.0.0.1:" + std::to_string(alice.RtpPort())) << Trace();

  ASSERT_TRUE(alice.Command("transfer", "202").ok);
  EXPECT_TRUE(alice.WaitForEvent("CALL_CLOSED", aliceMark, 15)) << alice.EventTypes() << alice.Output() << Trace();
  const std::vector<std::string> refers = alice.Sent("REFER ");
  ASSERT_EQ(refers.size(), 1u) << alice.Output();
  EXPECT_NE(refers[0].find("\nRefer-To: sip:202@"), std::string::npos) << refers[0];
  EXPECT_TRUE(atBob.WaitFor(kSome, FromCarol, 10)) << atBob.Describe() << "\n" << bob.Report() << Trace();
  std::string heard;
  for (int i = 0; i < 20; ++i) {
    const Window window = Listen({{carol.get(), 1}})[0];
    heard = window.from;
    if (heard == "127.0.0.1:" + std::to_string(bob.MediaPort()) && window.received > kSome) break;
  }
  EXPECT_EQ(heard, "127.0.0.1:" + std::to_string(bob.MediaPort())) << carol->Events() << Trace();
  EXPECT_TRUE(carol->WaitFor("released ", 0).empty()) << carol->Events();

  ASSERT_TRUE(carol->Send("hangup"));
  EXPECT_EQ(carol->WaitFor("released 1 "), "released 1 cause=16") << carol->Events() << Trace();
  EXPECT_EQ(bob.Wait(10), 0) << bob.Report();
  EXPECT_EQ(carol->Quit(), 0);
  alice.Stop();

  // Field positions of the CDR file's CSV header.
  enum { kOrigination = 1, kCalled = 3, kState = 19, kDisconnectReason = 33 };
  std::vector<std::vector<std::string>> records;
  const auto find = [&](const std::string& from, const std::string& to) -> const std::vector<std::string>* {
    for (size_t n = recordsBefore; n < records.size(); ++n)
      if (records[n].size() > size_t{kDisconnectReason} && records[n][kOrigination] == from && records[n][kCalled] == to)
        return &records[n];
    return nullptr;
  };
  for (int i = 0; i < 100 && !(find("201", "203") && find("203", "202")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    records = servertest::CdrRecords(server->home);
  }
  const std::string file = ReadFile(server->home / "cdr" / "TarvoCDR0.txt");
  ASSERT_TRUE(find("201", "203")) << file;
  EXPECT_EQ((*find("201", "203"))[kDisconnectReason], "CallTransferred") << file;
  ASSERT_TRUE(find("203", "202")) << file;
  EXPECT_EQ((*find("203", "202"))[kState], "connected") << file;
}

}  // namespace
