// Real softphones (baresip) on the running server: they register with digest, call each other through
// the demo routing script, hold and resume, transfer blindly to a third phone and hang up, and the
// calls leave their detail records. The server is not in the media path: the RTP is counted where it
// lands, at the port each phone wrote into its SDP, by the port it came from.
#include <gtest/gtest.h>

#include <set>

#include <tuple>

#include "BaresipSupport.h"
#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

constexpr int kHalfSecond = 25;  // RTP packets of 20 ms

// Field positions of the CSV header.
enum {
  kCallId = 0, kOrigination = 1, kCalled = 3, kConnectDate = 13, kConnectTime = 14, kEndTime = 16, kState = 19,
  kTransferredByNumber = 26, kTransferredCallId1 = 28, kTransferredToCallId = 30, kDisconnectReason = 33
};

// The "CSeq: " line of a SIP message.
std::string CSeq(const std::string& message) {
  const size_t at = message.find("\nCSeq: ");
  return at == std::string::npos ? "" : message.substr(at + 1, message.find('\r', at) - at - 1);
}

class BaresipE2E : public RunningServer {
public:
  void SetUp() override {
    if (Which("baresip").empty() || Which("sox").empty() || Which("tshark").empty())
      GTEST_SKIP() << "baresip, sox and tshark are needed";
    traces = {{"SrvScript", 4}, {"SrvService", 6}, {"SrvPBXCtl", 6}};
    // Hold plays music to the held party, and is refused without any: the demo store has none. It goes
    // into this program's template home once, before the test's home is copied from it.
    static const bool music = [] {
      // The template is made with the tools' environment pointing at it; the tests' homes stay beside it.
      const std::string homes = Tools::Plat::HomeFolder();
      const fs::path& base = TemplateHome();
      const fs::path file = base / "holdmusic.wav";
      const bool stored =
          RunTool("sox -n -r 8000 -c 1 -b 16 -e signed-integer " + file.string() + " synth 5 sine 300 gain -12") == 0 &&
          RunTool(kBin + "/tarvo-cds put-file holdmusic.wav " + file.string() +
                  " --scope Global --category HoldMusic >/dev/null") == 0 &&
          RunTool(kBin + "/tarvo-cds set-global HoldMusicFile holdmusic.wav >/dev/null") == 0;
      setenv("TARVO_HOME", homes.c_str(), 1);
      return stored;
    }();
    ASSERT_TRUE(music);
    RunningServer::SetUp();
    capture = std::make_unique<LoopbackCapture>(home / "capture", std::vector<std::string>{kAlice, kBob, kCarol});
    StartServer();
    ASSERT_TRUE(capture->WaitUntilCapturing()) << ReadFile(home / "capture" / "capture-err.txt");
  }
  void TearDown() override {
    phones.clear();
    capture.reset();
    RunningServer::TearDown();
    const std::string errors = ReadFile(home / "stderr.txt");
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  }

  // A registered phone of a demo user on an address of its own (over `transport`, UDP when empty).
  Baresip& Phone(const std::string& user, const std::string& address, const std::string& transport = "") {
    phones.push_back(std::make_unique<Baresip>(home / user, address, port, user, user + "-demo-pw", "", transport));
    Baresip& phone = *phones.back();
    phone.EnableCalls();
    phone.Start(60);
    EXPECT_TRUE(phone.WaitFor("[1 binding]", 15)) << phone.Output() << Trace();
    return phone;
  }

  // `caller` dials `number`, `callee` answers, and both report the call established.
  static void Connect(Baresip& caller, Baresip& callee, const std::string& number) {
    const size_t callerMark = caller.EventMark(), calleeMark = callee.EventMark();
    ASSERT_TRUE(caller.Command("dial", number).ok) << caller.EventTypes();
    ASSERT_TRUE(callee.WaitForEvent("CALL_INCOMING", calleeMark)) << callee.EventTypes() << "\n" << caller.Output();
    ASSERT_TRUE(callee.Command("accept").ok);
    ASSERT_TRUE(caller.WaitForEvent("CALL_ESTABLISHED", callerMark)) << caller.EventTypes() << "\n" << caller.Output();
    ASSERT_TRUE(callee.WaitForEvent("CALL_ESTABLISHED", calleeMark)) << callee.EventTypes() << "\n" << callee.Output();
  }

  // RTP from `from` arrives at `to` from now on (`to` may still be updating its SDP's peer).
  void ExpectRtp(const Baresip& from, const Baresip& to, double since) const {
    EXPECT_TRUE(capture->WaitFor(to.Address(), to.RtpPort(), from.RtpPort(), since, kHalfSecond))
        << from.folder.filename() << " -> " << to.folder.filename() << ": "
        << capture->Count(to.Address(), to.RtpPort(), from.RtpPort(), since);
  }
  int RtpCount(const Baresip& from, const Baresip& to, double since, double until) const {
    return capture->Count(to.Address(), to.RtpPort(), from.RtpPort(), since, until);
  }

  // The final answer `phone` received to the request it sent last among those beginning with `start`;
  // the request comes back in `request`.
  static std::string AnswerToLast(const Baresip& phone, const std::string& start, std::string& request) {
    for (int i = 0; i < 100; ++i) {
      const std::vector<std::string> sent = phone.Sent(start);
      if (!sent.empty()) {
        request = sent.back();
        for (const std::string& answer : phone.Received("SIP/2.0 "))
          if (CSeq(answer) == CSeq(request) && answer.rfind("SIP/2.0 1", 0) != 0) return answer;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  // The last state of every SIP call leg of the server, by leg.
  std::map<std::string, std::string> LegStates() {
    std::map<std::string, std::string> legs;
    std::istringstream in(Trace());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" VkSIPCall::TraceTransition ") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string date, time, thread, level, module, leg;
      fields >> date >> time >> thread >> level >> module >> leg;
      const size_t to = line.find("--> ");
      if (to != std::string::npos) legs[leg] = line.substr(to + 4, line.find(" (", to) - to - 4);
    }
    return legs;
  }
  // Waits until `count` legs have been seen and all have ended.
  void ExpectAllLegsEnded(size_t count) {
    std::map<std::string, std::string> legs;
    const auto ended = [&] {
      legs = LegStates();
      return legs.size() == count &&
             std::all_of(legs.begin(), legs.end(), [](const auto& leg) { return leg.second == "Disconnected"; });
    };
    for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string states;
    for (const auto& [leg, state] : legs) states += leg + ": " + state + "\n";
    EXPECT_TRUE(ended()) << states;
  }

  std::vector<std::vector<std::string>> CdrRecords() const { return servertest::CdrRecords(home); }
  std::vector<std::vector<std::string>> WaitForCdrRecords(size_t count) const {
    for (int i = 0; i < 200 && CdrRecords().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return CdrRecords();
  }

  // Every dialog of the captured requests keeps both its parties: each side's requests name the same
  // From (display name, URI and tag) and To in every request, and the server's From is the URI and tag
  // of the phone's To. The requests the server sent in dialogs come back by the address they went to.
  std::map<std::string, std::vector<SipCapture::SRequest>> ExpectDialogsKeepTheirParties(
      const std::vector<SipCapture::SRequest>& requests) const {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    // The ACK of a refused INVITE (the challenge's 407) carries the refusal's tag and belongs to no
    // dialog: an ACK counts only with a tag that some other request of its call has.
    std::map<std::string, std::set<std::string>> dialogTags;
    for (const SipCapture::SRequest& r : requests)
      if (r.method != "ACK" && !r.fromTag.empty() && !r.toTag.empty()) dialogTags[r.callId].insert({r.fromTag, r.toTag});
    std::map<std::string, std::vector<const SipCapture::SRequest*>> byCall;
    for (const SipCapture::SRequest& r : requests)
      if (!r.fromTag.empty() && !r.toTag.empty() && (r.method != "ACK" || dialogTags[r.callId].count(r.toTag)))
        byCall[r.callId].push_back(&r);
    std::map<std::string, std::vector<SipCapture::SRequest>> sent;
    for (const auto& [callId, inDialog] : byCall) {
      SCOPED_TRACE(callId);
      const SipCapture::SRequest* fromServer = nullptr;
      const SipCapture::SRequest* fromPhone = nullptr;
      for (const SipCapture::SRequest* r : inDialog) {
        const bool sentByServer = r->source == server;
        const SipCapture::SRequest*& first = sentByServer ? fromServer : fromPhone;
        if (!first) first = r;
        EXPECT_EQ(std::tie(r->fromDisplay, r->fromUri, r->fromTag), std::tie(first->fromDisplay, first->fromUri, first->fromTag))
            << r->Describe() << "\nthe dialog began with\n" << first->Describe();
        EXPECT_EQ(std::tie(r->toUri, r->toTag), std::tie(first->toUri, first->toTag))
            << r->Describe() << "\nthe dialog began with\n" << first->Describe();
        if (sentByServer) sent[r->destination.substr(0, r->destination.rfind(':'))].push_back(*r);
      }
      if (fromServer && fromPhone) {
        EXPECT_EQ(std::tie(fromServer->fromUri, fromServer->fromTag), std::tie(fromPhone->toUri, fromPhone->toTag))
            << fromServer->Describe() << "\n" << fromPhone->Describe();
        EXPECT_EQ(std::tie(fromServer->toUri, fromServer->toTag), std::tie(fromPhone->fromUri, fromPhone->fromTag))
            << fromServer->Describe() << "\n" << fromPhone->Describe();
      }
    }
    return sent;
  }

  static inline const std::string kAlice = "127.0.0.11", kBob = "127.0.0.12", kCarol = "127.0.0.13";
  std::unique_ptr<LoopbackCapture> capture;
  std::vector<std::unique_ptr<Baresip>> phones;
};

TEST_F(BaresipE2E, CallHoldResumeAndHangUpLeaveTheCallsRecord) {
  Baresip& alice = Phone("alice", kAlice);
  Baresip& bob = Phone("bob", kBob);
  Connect(alice, bob, "202");
  double since = LoopbackCapture::Now();
  ExpectRtp(bob, alice, since);
  ExpectRtp(alice, bob, since);

  // alice holds: her sendonly offer is answered 200, the server holds bob with a sendonly offer of its
  // own, and neither phone sends any more.
  ASSERT_TRUE(alice.Command("hold").ok);
  std::string hold;
  const std::string held = AnswerToLast(alice, "INVITE ", hold);
  ASSERT_EQ(held.rfind("SIP/2.0 200 ", 0), 0u) << alice.Output();
  EXPECT_NE(hold.find("a=sendonly"), std::string::npos) << hold;
  EXPECT_EQ(held.find("a=sendrecv"), std::string::npos) << held;
  // The second offer names where the hold music comes from, once it plays.
  for (int i = 0; i < 50 && bob.Received("INVITE ").size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> toBob = bob.Received("INVITE ");
  ASSERT_EQ(toBob.size(), 3u) << bob.Output();
  for (size_t i : {1, 2}) EXPECT_NE(toBob[i].find("a=sendonly"), std::string::npos) << toBob[i];
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what was on its way
  const double quiet = LoopbackCapture::Now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(RtpCount(bob, alice, quiet, LoopbackCapture::Now()), 0);
  EXPECT_EQ(RtpCount(alice, bob, quiet, LoopbackCapture::Now()), 0);

  // Resuming restores sendrecv on both sides and the media between the phones.
  ASSERT_TRUE(alice.Command("resume").ok);
  std::string resume;
  const std::string resumed = AnswerToLast(alice, "INVITE ", resume);
  ASSERT_EQ(resumed.rfind("SIP/2.0 200 ", 0), 0u) << alice.Output();
  EXPECT_NE(resume.find("a=sendrecv"), std::string::npos) << resume;
  for (const char* direction : {"a=sendonly", "a=recvonly", "a=inactive"})
    EXPECT_EQ(resumed.find(direction), std::string::npos) << resumed;
  since = LoopbackCapture::Now();
  ExpectRtp(bob, alice, since);
  ExpectRtp(alice, bob, since);

  const size_t bobMark = bob.EventMark(), aliceMark = alice.EventMark();
  ASSERT_TRUE(alice.Command("hangup").ok);
  EXPECT_TRUE(alice.WaitForEvent("CALL_CLOSED", aliceMark)) << alice.EventTypes();
  EXPECT_TRUE(bob.WaitForEvent("CALL_CLOSED", bobMark)) << bob.EventTypes();
  ExpectAllLegsEnded(2);

  const auto records = WaitForCdrRecords(1);
  ASSERT_EQ(records.size(), 1u) << Trace();
  const auto& call = records[0];
  ASSERT_GT(call.size(), size_t{kDisconnectReason});
  EXPECT_EQ(call[kOrigination], "201");
  EXPECT_EQ(call[kCalled], "202");
  EXPECT_FALSE(call[kConnectDate].empty());
  EXPECT_FALSE(call[kConnectTime].empty());
  EXPECT_FALSE(call[kEndTime].empty());
  EXPECT_EQ(call[kState], "connected");
  EXPECT_EQ(call[kDisconnectReason], "OriginatorDisconnected");

  // What each phone decoded is the other's tone, not noise or silence.
  for (const Baresip* phone : {&alice, &bob}) {
    const std::vector<fs::path> recordings = phone->Recordings();
    ASSERT_FALSE(recordings.empty()) << phone->folder;
    EXPECT_GT(Baresip::RmsLevel(recordings.front()), -20.0) << recordings.front();
  }
}

// Two phones registered with ";transport=tcp": the server reaches each over its connection, the
// call is held and hung up as over UDP.
TEST_F(BaresipE2E, PhonesRegisteredOverTcpCallHoldAndHangUp) {
  Baresip& alice = Phone("alice", kAlice, "tcp");
  Baresip& bob = Phone("bob", kBob, "tcp");
  Connect(alice, bob, "202");
  ExpectRtp(bob, alice, LoopbackCapture::Now());
  ExpectRtp(alice, bob, LoopbackCapture::Now());

  ASSERT_TRUE(alice.Command("hold").ok);
  std::string hold;
  ASSERT_EQ(AnswerToLast(alice, "INVITE ", hold).rfind("SIP/2.0 200 ", 0), 0u) << alice.Output();
  EXPECT_NE(hold.find("a=sendonly"), std::string::npos) << hold;
  for (int i = 0; i < 50 && bob.Received("INVITE ").size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bob.ReceivedOver("INVITE ", "TCP"), 3u) << bob.Output();
  EXPECT_EQ(bob.ReceivedOver("INVITE ", "UDP"), 0u) << bob.Output();

  const size_t bobMark = bob.EventMark(), aliceMark = alice.EventMark();
  ASSERT_TRUE(alice.Command("hangup").ok);
  EXPECT_TRUE(alice.WaitForEvent("CALL_CLOSED", aliceMark)) << alice.EventTypes();
  EXPECT_TRUE(bob.WaitForEvent("CALL_CLOSED", bobMark)) << bob.EventTypes();
  EXPECT_EQ(bob.ReceivedOver("BYE ", "TCP"), 1u) << bob.Output();
  // The dialogs stay on TCP both ways: the server's Contact names the transport, so alice's ACK and
  // hold went over her connection too and nothing came back over UDP.
  for (const Baresip* phone : {&alice, &bob}) {
    EXPECT_EQ(phone->ReceivedOver("SIP/2.0 ", "UDP"), 0u) << phone->Output();
    EXPECT_EQ(phone->ReceivedOver("", "UDP"), 0u) << phone->Output();
  }
  ExpectAllLegsEnded(2);
}

TEST_F(BaresipE2E, BlindTransferConnectsTheFirstAndThirdPhones) {
  SipCapture sip(home / "capture", port);
  ASSERT_TRUE(sip.WaitUntilCapturing()) << ReadFile(home / "capture" / "sip-capture-err.txt");
  Baresip& alice = Phone("alice", kAlice);
  Baresip& bob = Phone("bob", kBob);
  Baresip& carol = Phone("carol", kCarol);
  Connect(alice, bob, "202");
  ExpectRtp(bob, alice, LoopbackCapture::Now());

  // bob hands alice on to carol's number.
  const size_t aliceMark = alice.EventMark(), bobMark = bob.EventMark(), carolMark = carol.EventMark();
  const size_t traceMark = Trace().size();
  ASSERT_TRUE(bob.Command("transfer", "203").ok);
  ASSERT_TRUE(carol.WaitForEvent("CALL_INCOMING", carolMark)) << carol.EventTypes() << "\n" << bob.Output();
  EXPECT_NE(carol.WaitForEvent("CALL_INCOMING", carolMark)->param.find("202@"), std::string::npos)
      << "the transfer dials on behalf of bob";
  ASSERT_TRUE(carol.Command("accept").ok);
  ASSERT_TRUE(carol.WaitForEvent("CALL_ESTABLISHED", carolMark)) << carol.EventTypes();
  ASSERT_TRUE(bob.WaitForEvent("CALL_CLOSED", bobMark)) << bob.EventTypes() << "\n" << bob.Output();
  const double bobGone = LoopbackCapture::Now();

  std::string refer;
  const std::string accepted = AnswerToLast(bob, "REFER ", refer);
  EXPECT_NE(refer.find("\nRefer-To: sip:203@"), std::string::npos) << refer;
  EXPECT_EQ(accepted.rfind("SIP/2.0 202 ", 0), 0u) << bob.Output();
  const std::vector<std::string> notifies = bob.Received("NOTIFY ");
  ASSERT_EQ(notifies.size(), 2u) << bob.Output();
  const struct {
    const char* status;
    const char* subscription;
  } progress[] = {{"\nSIP/2.0 100 Trying", "\nSubscription-State: active;expires=30"},
                  {"\nSIP/2.0 200 OK", "\nSubscription-State: terminated;reason=noresource"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(notifies[i].find("\nContent-Type: message/sipfrag"), std::string::npos) << notifies[i];
    EXPECT_NE(notifies[i].find("\nEvent: refer"), std::string::npos) << notifies[i];
    EXPECT_NE(notifies[i].find(progress[i].subscription), std::string::npos) << notifies[i];
    EXPECT_NE(notifies[i].find(progress[i].status), std::string::npos) << notifies[i];
  }

  // bob's BYE after the final NOTIFY crosses the server's own and is answered all the same.
  if (!bob.Sent("BYE ").empty()) {
    std::string bye;
    EXPECT_EQ(AnswerToLast(bob, "BYE ", bye).rfind("SIP/2.0 200 ", 0), 0u) << bob.Output();
  }

  // alice and carol talk to each other; nothing comes from bob any more.
  const double since = LoopbackCapture::Now();
  ExpectRtp(carol, alice, since);
  ExpectRtp(alice, carol, since);
  EXPECT_EQ(RtpCount(bob, alice, bobGone + 0.3, LoopbackCapture::Now()), 0);
  EXPECT_FALSE(alice.WaitForEvent("CALL_CLOSED", aliceMark, 0)) << "alice's own call goes on";
  // carol's answer settled the connect-to of the transfer's routing script: its ring time (20 s) is
  // stopped and cannot run out into the call.
  bool stopped = false;
  for (int i = 0; i < 600 && !stopped; ++i) {
    stopped = Trace().find("() stopped ConnectTo timer", traceMark) != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stopped) << Trace().substr(traceMark);
  EXPECT_FALSE(alice.WaitForEvent("CALL_CLOSED", aliceMark, 0)) << "alice's own call goes on";
  EXPECT_EQ(Trace().find("unexpected event"), std::string::npos) << Trace();
  EXPECT_EQ(Trace().find("Unexpected event"), std::string::npos) << Trace();

  ASSERT_TRUE(carol.Command("hangup").ok);
  EXPECT_TRUE(alice.WaitForEvent("CALL_CLOSED", aliceMark)) << alice.EventTypes();
  ExpectAllLegsEnded(4);  // alice's, bob's, carol's and the transfer's own

  // On the wire: alice's dialog kept bob's identity through the transfer, up to the server's BYE.
  sip.Stop();
  const std::vector<SipCapture::SRequest> toAlice = ExpectDialogsKeepTheirParties(sip.Requests())[kAlice];
  ASSERT_FALSE(toAlice.empty());
  EXPECT_EQ(toAlice.back().method, "BYE") << toAlice.back().Describe();
  EXPECT_EQ(toAlice.back().fromUri.rfind("sip:202@", 0), 0u) << toAlice.back().Describe();

  // The first call is closed as transferred and points to the call alice and carol held, which names
  // bob as the transferring party and the call it came from.
  const auto records = WaitForCdrRecords(3);
  const auto find = [&](const std::string& from, const std::string& to) {
    for (const auto& record : records)
      if (record.size() > size_t{kDisconnectReason} && record[kOrigination] == from && record[kCalled] == to) return record;
    return std::vector<std::string>{};
  };
  const auto first = find("201", "202"), joined = find("201", "203");
  ASSERT_FALSE(first.empty()) << ReadFile(home / "cdr" / "TarvoCDR0.txt");
  ASSERT_FALSE(joined.empty()) << ReadFile(home / "cdr" / "TarvoCDR0.txt");
  EXPECT_EQ(first[kDisconnectReason], "CallTransferred");
  EXPECT_EQ(first[kTransferredToCallId], joined[kCallId]);
  EXPECT_EQ(joined[kState], "connected");
  EXPECT_FALSE(joined[kConnectTime].empty());
  EXPECT_FALSE(joined[kEndTime].empty());
  EXPECT_EQ(joined[kTransferredByNumber], "202");
  EXPECT_EQ(joined[kTransferredCallId1], first[kCallId]);
}

// bob's phone (SIPp) calls carol, then alice, and joins the two by a REFER with Replaces in alice's
// call: alice and carol talk, and on the wire each of their dialogs keeps its parties (the server's
// re-INVITEs and BYE name bob as the dialog began) through the transfer.
TEST_F(BaresipE2E, AttendedTransferJoinsTheTransferorsTwoCallsAndTheDialogsKeepTheirParties) {
  SipCapture sip(home / "capture", port);
  ASSERT_TRUE(sip.WaitUntilCapturing()) << ReadFile(home / "capture" / "sip-capture-err.txt");
  Baresip& alice = Phone("alice", kAlice);
  Baresip& carol = Phone("carol", kCarol);
  const fs::path folder = home / "bob";
  const int consultPort = FreePort(), firstPort = FreePort();
  for (int from : {consultPort, firstPort})
    ASSERT_EQ(RegisterPhone(folder, port, "bob", "bob-demo-pw", from, kBob), 0) << Trace();

  // The consultation: bob calls carol; his phone writes down the dialog for the Replaces.
  const fs::path replaces = folder / "replaces.txt";
  SippPhone consult(folder, port);
  SippPhone::SOptions o;
  o.scenario = "uac_consult.xml";
  o.user = "bob";
  o.password = "bob-demo-pw";
  o.address = kBob;
  o.sipPort = consultPort;
  o.keys = {{"callee", "203"}, {"rtpport", std::to_string(FreePort())}};
  o.fill = {{"REPLACES_FILE", replaces.string()}};
  o.timeoutSeconds = 90;
  const size_t aliceMark = alice.EventMark(), carolMark = carol.EventMark();
  consult.Start(o);
  ASSERT_TRUE(carol.WaitForEvent("CALL_INCOMING", carolMark)) << carol.EventTypes() << "\n" << consult.Report();
  ASSERT_TRUE(carol.Command("accept").ok);
  ASSERT_TRUE(carol.WaitForEvent("CALL_ESTABLISHED", carolMark)) << carol.EventTypes();
  for (int i = 0; i < 100 && !fs::exists(replaces); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(replaces)) << consult.Report();

  // The first call: bob calls alice and refers her to carol.
  SippPhone transferor(folder, port);
  o.scenario = "uac_attended_transfer.xml";
  o.sipPort = firstPort;
  o.keys = {{"callee", "201"}, {"rtpport", std::to_string(FreePort())}};
  o.fill = {{"TARGET", "203"}, {"REPLACES", ReadFile(replaces)}};
  transferor.Start(o);
  ASSERT_TRUE(alice.WaitForEvent("CALL_INCOMING", aliceMark)) << alice.EventTypes() << "\n" << transferor.Report();
  ASSERT_TRUE(alice.Command("accept").ok);
  EXPECT_EQ(transferor.Wait(90), 0) << transferor.Report() << Trace();
  EXPECT_EQ(consult.Wait(30), 0) << "the consultation is ended with a BYE\n" << consult.Report();

  // alice and carol talk to each other.
  const double since = LoopbackCapture::Now();
  ExpectRtp(carol, alice, since);
  ExpectRtp(alice, carol, since);
  EXPECT_FALSE(alice.WaitForEvent("CALL_CLOSED", aliceMark, 0)) << "alice's call goes on with carol";
  ASSERT_TRUE(carol.Command("hangup").ok);
  EXPECT_TRUE(alice.WaitForEvent("CALL_CLOSED", aliceMark)) << alice.EventTypes();
  ExpectAllLegsEnded(5);  // bob's two, alice's, carol's and a call notification the server discards

  // On the wire: the server's requests in alice's and in carol's dialog after the join (the media
  // re-INVITE, the BYE) name bob's dialog identity as the dialog began.
  sip.Stop();
  std::map<std::string, std::vector<SipCapture::SRequest>> sent = ExpectDialogsKeepTheirParties(sip.Requests());
  for (const std::string& address : {kAlice, kCarol}) {
    SCOPED_TRACE(address);
    const std::vector<SipCapture::SRequest>& toPhone = sent[address];
    ASSERT_FALSE(toPhone.empty());
    EXPECT_NE(std::find_if(toPhone.begin(), toPhone.end(), [](const auto& r) { return r.method == "INVITE"; }), toPhone.end())
        << "the join re-INVITEs the phone";
    EXPECT_EQ(toPhone.back().fromUri.rfind("sip:202@", 0), 0u) << toPhone.back().Describe();
  }
  EXPECT_EQ(sent[kAlice].back().method, "BYE") << sent[kAlice].back().Describe();
}

}  // namespace
