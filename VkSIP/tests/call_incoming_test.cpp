// Incoming calls: the checks of a new INVITE and its answers, the parties and the dial, overlap
// dialling, the control layer's answers (183, 180, 200, 302), teardown from either side, and the
// routing of what the receive thread hands over.
#include "CallTestSupport.h"

namespace {

using namespace calltest;
namespace St = VkSIP::CallState;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Environment());

// Shorthand over CallFixture for reading what a request caused. Both sources are drained by
// reading, so a test discards the setup's messages with a Take or Log first and then compares just
// what its own step added.
class Incoming : public CallFixture {
public:
  // Gives the kinds (status codes or method names) and drops the messages. A test that also needs
  // a header, body or CSeq keeps the result of Take() itself and calls Kinds on it, because a
  // second read would find nothing.
  std::vector<std::string> Answers() { return Kinds(endpoint->Take()); }
  // With no hub yet the log reads as empty, so a test can call this after a refused INVITE without
  // checking for a hub.
  std::vector<std::string> Log() { return Hub() ? Hub()->Take() : std::vector<std::string>{}; }
  // Compares whole records, so "Dial 200" does not match "Dial 200!". Where a prefix is enough,
  // the tests use rfind(prefix, 0) == 0 instead.
  static bool Has(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

// Each case sends a fresh INVITE with its own Call-ID to the one endpoint of the fixture. The
// calls of earlier cases stay in place, so a repeated Call-ID would be taken as a further request
// of an existing call.
TEST_F(Incoming, ANewInviteIsCheckedAndAnsweredAsItsContentAsks) {
  struct Case {
    std::string name;
    int deviceType;
    std::string extra, body;
    std::vector<std::string> answers;
    std::string warning;
  };
  // Builds an offer far longer than a phone's usual one. The loop appends 300 numbers after the
  // leading 0, which makes 301 entries; i % 128 keeps each within the 7 bits of an RTP payload
  // type. The values 0 to 127 come twice and 0 to 43 a third time, so the parser meets duplicates
  // as well.
  const std::string bigOffer = [] {
    std::string pts;
    for (int i = 0; i < 300; ++i) pts += " " + std::to_string(i % 128);
    return Sdp(4000, "0" + pts);
  }();
  const std::vector<Case> cases = {
      {"plain", 10, "", Sdp(), {"100"}, ""},
      {"requires 100rel", 10, "Require: 100rel\r\n", Sdp(), {"420"}, ""},
      {"requires timer too", 10, "Require: 100rel, timer\r\n", Sdp(), {"420"}, ""},
      // Without SDP the offer is ours to make (a late offer): the call goes on.
      {"no sdp", 10, "", "", {"100"}, ""},
      {"no sdp, own client's call type", 1, "X-TARVOCallType: 4\r\n", "", {"100"}, ""},
      {"no sdp, call type from a foreign phone", 10, "X-TARVOCallType: 4\r\n", "", {"100"}, ""},
      {"unreadable sdp", 10, "", "this is no sdp", {"100", "500"}, ""},
      {"held: zero address", 10, "", Sdp(4000, "0", "", "0.0.0.0"), {"100", "500"}, ""},
      {"held: sendonly", 10, "", Sdp(4000, "0", "a=sendonly\r\n"), {"100", "500"}, ""},
      {"ipv6", 10, "", "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=-\r\nc=IN IP6 ::1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n",
       {"100", "500"}, ""},
      // An offer without a codec we take goes on without one: the hub refuses it (488) and records it.
      {"no codec", 10, "", Sdp(4000, "3"), {"100"}, ""},
      {"port 0", 10, "", Sdp(0, "0"), {"100"}, ""},
      {"300 payload types", 10, "", bigOffer, {"100"}, ""},
      {"a body of a type nobody reads", 10, "", "<audio>\r\n <pcmu port=\"443\"/>\r\n</audio>\r\n", {"100", "415"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The device object is shared with the endpoint, so its type has to be set before Receive,
    // which reads it while handling the INVITE.
    device->type = c.deviceType;
    Request invite;
    invite.callId = "in-" + std::to_string(++n);
    invite.extra = c.extra;
    invite.body = c.body;
    if (c.name == "a body of a type nobody reads") invite.contentType = "application/unknownformat";
    endpoint->Receive(invite.Text());
    const auto sent = endpoint->Take();
    EXPECT_EQ(Kinds(sent), c.answers) << c.name;
    if (!c.warning.empty()) {
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(Header(sent.back(), "Warning"), "399 host \"" + c.warning + "\"") << c.name;
    }
    // The 420 names what was asked for as a whole: with "100rel, timer" required, both come back
    // in Unsupported, not just the first.
    if (c.name == "requires timer too") {
      EXPECT_EQ(Header(sent.back(), "Unsupported"), "100rel, timer");
    }
    if (c.name == "a body of a type nobody reads") {
      EXPECT_EQ(Header(sent.back(), "Accept"), "application/sdp");
    }
    // A codec the server does not take (3) and a stream with port 0 lead to the same result. The
    // offer is still reported to the hub first, and the last record is the dial, so the refusal is
    // left to the control layer.
    if (c.name == "no codec" || c.name == "port 0") {
      const auto log = Log();
      ASSERT_GE(log.size(), 2u) << c.name;
      EXPECT_EQ(log[0].rfind("MediaInfo ", 0), 0u) << ::testing::PrintToString(log);
      EXPECT_EQ(log[0].find(','), std::string::npos) << "one channel, without a codec: " << log[0];
      EXPECT_EQ(log.back().rfind("Dial ", 0), 0u) << ::testing::PrintToString(log);
    }
    EXPECT_EQ(Header(sent.back(), "Call-ID"), invite.callId) << c.name;
  }
}

// The hub's answer must be in place before the endpoint asks, and the asking happens inside
// Receive. Each round therefore builds its own control layer and endpoint, with the answer set
// when the hub is attached.
TEST_F(Incoming, TheControlLayersMediaAnswerDecides) {
  // The hub answers MediaInfo with 6 (no usable codec) and then with a failure.
  for (int answer : {6, 1}) {
    Request invite;
    invite.callId = "media-" + std::to_string(answer);
    invite.body = Sdp();
    // The first request of the new hub is the MediaInfo: set its answer when the hub is made.
    class AnsweringTcl : public FakeTclEndpoint {
    public:
      int answer = 0;
      // Attach makes the hub for the call and returns it, so the answer is stored before the
      // MediaInfo request follows. Returning 0 takes the call; another value would end it here, as
      // the routing test shows with 1.
      int IncomingCall(VkTCL::SBaseCall* call) override {
        Attach(call)->mediaInfoAnswer = answer;
        return 0;
      }
    };
    AnsweringTcl answering;
    answering.answer = answer;
    answering.SetConfigManager(&manager);
    TestEndpoint local;
    // The local endpoint needs its control layer and its device before the first request: an
    // INVITE without a device is answered 404 and would not get as far as the media check.
    local.SetTclEndpoint(&answering);
    local.device = device;
    local.Receive(invite.Text());
    const auto sent = local.Take();
    // The 100 goes out before the media is judged, so both failures follow it: 6 becomes 415, and
    // 1, standing for other failures, becomes 500.
    EXPECT_EQ(Kinds(sent), (std::vector<std::string>{"100", answer == 6 ? "415" : "500"}));
    // The legs go first, then the hubs their control-side calls belong to, and then the remaining
    // queued work runs. This has to happen inside the loop body, while the local endpoint and
    // control layer still exist.
    local.ClearCallsList();
    answering.Clear();
    RunUntilIdle();
  }
}

TEST_F(Incoming, TheCalledNumberComesFromToAndTheRealmDecidesAnEmptyOne) {
  struct Case {
    std::string user, host, params;
    std::vector<std::string> answers;
    std::string dial;
  };
  const std::vector<Case> cases = {
      {"200", "pbx.example", ";user=phone", {"100"}, "Dial 200!"},
      {"200", "pbx.example", "", {"100"}, "Dial sip:200@pbx.example!"},
      {"", "elsewhere.example", ";user=phone", {"404"}, ""},
      {"", "pbx.example", ";user=phone", {"100"}, "Dial !"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Request invite;
    invite.callId = "to-" + std::to_string(++n);
    invite.toUser = c.user;
    invite.toHost = c.host;
    invite.toParams = c.params;
    invite.body = Sdp();
    endpoint->Receive(invite.Text());
    EXPECT_EQ(Answers(), c.answers) << c.user << "@" << c.host << c.params;
    const auto log = Log();
    // An empty dial marks the refused case, whose log is not looked at.
    if (!c.dial.empty()) {
      EXPECT_TRUE(Has(log, c.dial)) << c.dial << " in " << ::testing::PrintToString(log);
    }
  }
}

// The same INVITE is sent from different kinds of device, and the table fixes which records reach
// the hub and in which order. The "!" after the number is part of the record: it is there for
// types 10 and 11 when a config is present and the phone is not marked as a Velk phone, and
// missing in the other rows.
TEST_F(Incoming, PartiesAndDialDependOnTheDevice) {
  struct Case {
    int type;
    bool velkPhone, withConfig;
    std::string extra;
    int dialAnswer;
    std::vector<std::string> log;  // the hub's records after MediaInfo and OwnAddress
    std::vector<std::string> answers;
  };
  // The last two rows give the same dial answer, 7, to two device types: type 10 keeps the call
  // open after its 100, while type 11 also gets 500. The rows for types 1 and 6 show that the
  // redial record is made with and without the header, as 1 and 0.
  const std::vector<Case> cases = {
      {10, false, true, "", 0, {"Dial 201!"}, {"100"}},
      {10, true, true, "", 0, {"Dial 201"}, {"100"}},
      {10, false, false, "", 0, {"Dial 201"}, {"100"}},
      {1, false, true, "X-TARVOCallType: 2\r\nX-TARVOSuppressRedialListEntry: true\r\n", 0,
       {"DirectCall", "SupprRedial 1", "Dial 201"}, {"100"}},
      {6, false, true, "", 0, {"SupprRedial 0", "Dial 201"}, {"100"}},
      {10, false, true, "", 7, {"Dial 201!"}, {"100"}},
      {11, false, true, "", 7, {"Dial 201!"}, {"100", "500"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    device->type = c.type;
    // The binding and both endpoints are given the same value, so that the device looks the same
    // from each side that is asked about it.
    binding->SetVelkPhoneForTest(c.velkPhone);
    endpoint->registrar = c.velkPhone;
    manager.config = c.withConfig ? config : nullptr;
    class DialTcl : public FakeTclEndpoint {
    public:
      int dialAnswer = 0;
      // Sets the dial answer as soon as the hub exists, because the dial follows within the same
      // Receive.
      int IncomingCall(VkTCL::SBaseCall* call) override {
        Attach(call)->dialAnswer = dialAnswer;
        return 0;
      }
    };
    DialTcl dialTcl;
    dialTcl.dialAnswer = c.dialAnswer;
    dialTcl.SetConfigManager(&manager);
    TestEndpoint local;
    local.SetTclEndpoint(&dialTcl);
    local.device = device;
    local.registrar = c.velkPhone;
    Request invite;
    invite.callId = "party-" + std::to_string(++n);
    invite.extra = c.extra;
    invite.body = Sdp();
    local.Receive(invite.Text());
    std::vector<std::string> log;
    // MediaInfo and OwnAddress come with the call whatever the device is, so they are left out and
    // the table lists just the records that differ.
    for (const auto& line : dialTcl.Last()->Take())
      if (line.rfind("MediaInfo", 0) != 0 && line.rfind("OwnAddress", 0) != 0) log.push_back(line);
    // A failed dial ends the call, which the hub hears as a disconnect.
    if (!log.empty() && log.back().rfind("Disconnect", 0) == 0) log.pop_back();
    EXPECT_EQ(log, c.log) << c.type << " " << c.extra;
    EXPECT_EQ(Kinds(local.Take()), c.answers) << c.type;
    local.ClearCallsList();
    dialTcl.Clear();
    RunUntilIdle();
  }
  // The manager belongs to the fixture and one row sets its config to null. Restoring it here
  // keeps the rest of the fixture independent of which row comes last.
  manager.config = config;
}

// ---- overlap dialling ---------------------------------------------------------------------------------

TEST_F(Incoming, OverlapInvitesAddDigitsUntilTheCallIsAnswered) {
  // A second INVITE of the same call without a To tag carries the number dialled so far. Its
  // outcome is either more digits for the hub (dial) or none (dial empty).
  struct Case {
    std::string first, next, nextParams;
    std::vector<std::string> answers;  // to the second INVITE, and 484 to the first when taken
    std::string dial;
  };
  // Just the new digits are passed on: 12 then 123 dials 3. After 12, the number 0123 dials 23,
  // which is 0123 without its first two characters. An equal or shorter number brings 484 and no
  // dial; 345 does not contain 12 and gets 400. In the last row the numbers are whole URIs, and a
  // URI with user 12 is not contained in one with user 123, so it is 400 too.
  const std::vector<Case> cases = {
      {"12", "123", ";user=phone", {"484", "100"}, "Dial 3"},
      {"12", "12", ";user=phone", {"484"}, ""},
      {"12", "1", ";user=phone", {"484"}, ""},
      {"12", "0123", ";user=phone", {"484", "100"}, "Dial 23"},
      {"12", "345", ";user=phone", {"400"}, ""},
      {"12", "123", "", {"400"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    Request first;
    first.callId = "overlap-" + std::to_string(++n);
    first.toUser = c.first;
    first.body = Sdp();
    // Overlap INVITEs that are not to the realm keep their host in the number.
    if (c.nextParams.empty()) first.toParams = "";
    endpoint->Receive(first.Text());
    ASSERT_EQ(Answers(), std::vector<std::string>{"100"});
    // Drops the records of the first INVITE. Its own "Dial" would otherwise fail the check below
    // that nothing was dialled.
    Log();
    // The copy keeps the Call-ID and the caller's tag, which ties it to the same call; the higher
    // CSeq makes it a new request and not a repetition of the first.
    Request next = first;
    next.cseq = 2;
    next.toUser = c.next;
    next.toParams = c.nextParams;
    endpoint->Receive(next.Text());
    EXPECT_EQ(Answers(), c.answers) << c.first << " then " << c.next << c.nextParams;
    const auto log = Log();
    if (!c.dial.empty()) {
      EXPECT_TRUE(Has(log, c.dial)) << ::testing::PrintToString(log);
    } else {
      EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Dial", 0) == 0; }));
    }
    // Neither 484 nor 400 to the second INVITE ends the call: the leg stays in Proceeding and
    // could take further digits.
    EXPECT_EQ(StateOf(first.callId), St::Proceeding);
  }
}

TEST_F(Incoming, OverlapEndsWithTheControlLayersAnswerAndTheLastInviteIsAnswered) {
  Request first;
  first.toUser = "20";
  first.body = Sdp();
  VkSIPCall* leg = IncomingProceeding(first);
  endpoint->Take();
  Request next = first;
  next.cseq = 2;
  next.toUser = "201";
  endpoint->Receive(next.Text());
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"484", "100"}));
  // The 484 closes the older INVITE (CSeq 1), since the newer one now stands for the call. Later
  // answers must carry CSeq 2, or the phone would match them to a transaction that is already
  // over.
  EXPECT_EQ(sent[0].header(sipstack::h_CSeq).sequence(), 1u);
  VkTCL::SAddressParams alerted(L"201", true);
  leg->SignalAlerting(&alerted, 0, 0, 0, false);
  // Lets the work started by the signal finish before the answers are read. The other tests do the
  // same after their signals.
  RunUntilIdle();
  const auto ringing = endpoint->Take();
  ASSERT_EQ(Kinds(ringing), std::vector<std::string>{"180"});
  EXPECT_EQ(ringing[0].header(sipstack::h_CSeq).sequence(), 2u);
  // Digits after the ringing are refused.
  Request late = next;
  late.cseq = 3;
  late.toUser = "2015";
  endpoint->Receive(late.Text());
  EXPECT_EQ(Answers(), std::vector<std::string>{"484"});
}

// ---- the control layer's answers ----------------------------------------------------------------------

TEST_F(Incoming, EarlyMediaRingingAndTheAnswerWithOneCodec) {
  // Tones, ringing and the answer are signalled back to back and handled in that order by one
  // RunUntilIdle, giving 183, 180 and 200.
  VkSIPCall* leg = IncomingProceeding();
  endpoint->Take();
  VkTCL::SMediaChannelInfo tones(Tools::SIpAddress(198, 51, 100, 9, 7000), 7001, VkTCL::CodecType::G711a, 20);
  leg->SignalTonesAvailable(&tones);
  VkTCL::SAddressParams alerted(L"201", true);
  leg->SignalAlerting(&alerted, 0, 0, 0, false);
  VkTCL::SMediaChannelInfo answer(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711a, 20);
  leg->SignalConnect(&answer, false, false, nullptr);
  RunUntilIdle();
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"183", "180", "200"}));
  // The answers belong to one dialog, so they must share the leg's own To tag. A second tag would
  // look to the phone like a second dialog.
  const std::string tag = std::string(leg->GetLocalTag());
  for (const auto& m : sent) EXPECT_EQ(m.header(sipstack::h_To).param(sipstack::p_tag), tag);
  // The SDP takes its port from the channel's address, 7000, and not the 7001 given next to it.
  // Payload type 8 is G.711 A-law, the codec of the channel.
  EXPECT_NE(std::string(sent[0].getBody()).find("m=audio 7000 RTP/AVP 8"), std::string::npos);
  EXPECT_TRUE(sent[1].getBody().empty());
  // The line break directly after the 8 is part of the check: it proves that the answer names one
  // codec and no second payload type.
  EXPECT_NE(std::string(sent[2].getBody()).find("m=audio 6000 RTP/AVP 8\r\n"), std::string::npos) << sent[2].getBody();
  ASSERT_EQ(sent[2].header(sipstack::h_Contacts).size(), 1u);
  EXPECT_TRUE(sent[2].header(sipstack::h_Contacts).front().uri().user().empty());
  EXPECT_EQ(VkSIPCallProbe::Chosen(*leg).codec, VkTCL::CodecType::G711a);
  // A plain SIP phone gets none of the server's own headers.
  EXPECT_TRUE(Header(sent[1], "X-TARVOAlertType").empty());
  // A media request in Connecting waits for the ACK.
  VkTCL::SMediaChannelInfo request;
  // Sent while the 200 still waits for its ACK. A new offer to the phone has to wait until the
  // first INVITE is finished, so the state must not change yet.
  leg->SignalMediaInfoReq(&request);
  RunUntilIdle();
  EXPECT_EQ(StateOf(), St::Connecting);
  Request ack;
  ack.method = "ACK";
  ack.toTag = tag;
  endpoint->Receive(ack.Text());
  // ... and then, with no codec named, puts the phone on hold.
  EXPECT_EQ(StateOf(), St::HoldInviteSent);
  EXPECT_TRUE(Trace().Contains("with undefined codec => handle it as VkTCL 'SignalHold'"));
}

// An INVITE without SDP: the control layer hears no media before the answer, the 200 offers the other
// side's channel (at the discard port while its address is unknown), and the ACK's answer becomes the
// caller's media. An ACK without an answer, or without the offered codec, ends the call with a BYE.
TEST_F(Incoming, ALateOfferIsMadeInThe200AndAnsweredInTheAck) {
  // What the 200 offers depends on addressKnown, and what becomes of the call depends on the ACK
  // body. The offered codec is G.711 mu-law, payload type 0.
  struct Case {
    std::string name;
    bool addressKnown;
    std::string ackBody;
    bool answered;
  };
  const Tools::SIpAddress none;
  int n = 0;
  // An ACK body of "0 8" contains the offered 0 and is accepted. With "3" or "8" alone nothing
  // matches: type 8 is a codec the server takes elsewhere, but it was not in this offer.
  for (const Case& c : {Case{"answer", true, Sdp(5000, "0 8"), true}, Case{"address unknown", false, Sdp(5000, "0"), true},
                        Case{"no answer", true, "", false}, Case{"unknown codec only", true, Sdp(5000, "3"), false},
                        Case{"another codec", true, Sdp(5000, "8"), false}}) {
    SCOPED_TRACE(c.name);
    Request invite;
    invite.callId = "late-" + std::to_string(++n);
    endpoint->Receive(invite.Text());
    VkSIPCall* leg = Leg(invite.callId);
    ASSERT_NE(leg, nullptr);
    EXPECT_EQ(Answers(), std::vector<std::string>{"100"});
    auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("Dial ", 0), 0u) << ::testing::PrintToString(log);
    for (const std::string& line : log) EXPECT_NE(line.rfind("MediaInfo", 0), 0u) << line;
    // No provisional answer may carry an offer the 200 would have to repeat.
    VkTCL::SMediaChannelInfo tones(Tools::SIpAddress(198, 51, 100, 9, 7000), 7001, VkTCL::CodecType::G711u, 20);
    leg->SignalTonesAvailable(&tones);
    // The 101 ends up as the second payload type, described as telephone-event. With a known
    // address the line reads "m=audio 6000 RTP/AVP 0 101". With none the port becomes 9, because
    // port 0 in SDP would mean that the stream is not wanted.
    VkTCL::SMediaChannelInfo answer(c.addressKnown ? Tools::SIpAddress(198, 51, 100, 7, 6000) : none, 0,
                                    VkTCL::CodecType::G711u, 20, 101);
    leg->SignalConnect(&answer, false, false, nullptr);
    RunUntilIdle();
    auto sent = endpoint->Take();
    ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"183", "200"}));
    // The tones channel was given, yet the 183 goes out without a body; the offer appears first in
    // the 200.
    EXPECT_TRUE(sent[0].getBody().empty()) << sent[0].getBody();
    const std::string offer(sent[1].getBody());
    EXPECT_NE(offer.find(c.addressKnown ? "m=audio 6000 RTP/AVP 0 101\r\n" : "m=audio 9 RTP/AVP 0 101\r\n"),
              std::string::npos)
        << offer;
    EXPECT_NE(offer.find("telephone-event/8000"), std::string::npos) << offer;
    // Clears the records made up to the 200, so that the first one read below was caused by the
    // ACK.
    Log();
    // Copied from the INVITE to keep the Call-ID, the caller's tag and the CSeq number, which an
    // ACK shares with its INVITE. The To tag has to be added from the leg, since the INVITE had
    // none.
    Request ack = invite;
    ack.method = "ACK";
    ack.body = c.ackBody;
    ack.toTag = std::string(leg->GetLocalTag());
    endpoint->Receive(ack.Text());
    RunUntilIdle();
    log = Log();
    sent = endpoint->Take();
    if (c.answered) {
      EXPECT_EQ(StateOf(invite.callId), St::Connected);
      EXPECT_TRUE(sent.empty()) << Kinds(sent).size();
      ASSERT_FALSE(log.empty());
      // The media is reported to the hub now for the first time, with the codec both sides agreed
      // on, and the leg's chosen address becomes the phone's port 5000 from the ACK.
      EXPECT_EQ(log.front().rfind("MediaInfo G711u", 0), 0u) << ::testing::PrintToString(log);
      EXPECT_EQ(VkSIPCallProbe::Chosen(*leg).address.GetPort(), 5000);
      // Ends the accepted call as well, so that both branches leave one BYE in sent for the common
      // ending below.
      leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
      RunUntilIdle();
      sent = endpoint->Take();
      ASSERT_EQ(Kinds(sent), std::vector<std::string>{"BYE"});
    } else {
      EXPECT_TRUE(Has(log, "Disconnect ResultIncompatibleDestination")) << ::testing::PrintToString(log);
      for (const std::string& line : log) EXPECT_NE(line.rfind("MediaInfo", 0), 0u) << line;
      ASSERT_EQ(Kinds(sent), std::vector<std::string>{"BYE"});
      EXPECT_EQ(StateOf(invite.callId), St::DisconnectPending);
    }
    endpoint->Receive(ResponseTo(sent[0], 200, ""));
    EXPECT_EQ(StateOf(invite.callId), St::Disconnected);
  }
}

// The same alert is sent twice, differing just in the restriction. A restricted party must not
// show its number or name, but the alert type, the redirected flag and the server's call id are
// sent in both rounds.
TEST_F(Incoming, OwnClientsHearWhoRingsUnlessThePartyIsRestricted) {
  device->type = VkTCL::DeviceType::PCClient;
  for (bool restricted : {false, true}) {
    Request invite;
    invite.callId = restricted ? "own-r" : "own";
    VkSIPCall* leg = IncomingProceeding(invite);
    endpoint->Take();
    VkTCL::SAddressParams alerted(L"201", true);
    alerted.SetName(L"Carol");
    alerted.SetPresRestricted(restricted);
    // The second argument, 3, is what the phone receives as X-TARVOAlertType.
    leg->SignalAlerting(&alerted, 3, 0, 0, false);
    RunUntilIdle();
    const auto sent = endpoint->Take();
    ASSERT_EQ(Kinds(sent), std::vector<std::string>{"180"});
    EXPECT_EQ(Header(sent[0], "X-TARVOAlertType"), "3");
    EXPECT_EQ(Header(sent[0], "X-TARVORedirected"), "false");
    EXPECT_EQ(Header(sent[0], "X-TARVOCalledNumber"), restricted ? "" : "201");
    EXPECT_EQ(Header(sent[0], "X-TARVOCalledName"), restricted ? "" : "Carol");
    EXPECT_FALSE(Header(sent[0], "X-TARVOServerCallId").empty());
  }
}

TEST_F(Incoming, ADeflectionAnswers302WithTheTargetAtTheCallersHost) {
  VkSIPCall* leg = IncomingProceeding();
  endpoint->Take();
  VkTCL::SAddressParams target(L"2000", true);
  leg->SignalDeflect(&target);
  RunUntilIdle();
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), std::vector<std::string>{"302"});
  EXPECT_EQ(sent[0].header(sipstack::h_Contacts).front().uri().getAor(), "2000@192.0.2.10");
  EXPECT_EQ(StateOf(), St::Disconnected);
}

// ---- teardown -------------------------------------------------------------------------------------

TEST_F(Incoming, ACancelBeforeTheAnswerGets200And487AndTheControlLayerHearsIt) {
  VkSIPCall* leg = IncomingProceeding();
  endpoint->Take();
  Log();
  Request cancel;
  cancel.method = "CANCEL";
  // A CANCEL is matched to its INVITE by the Via branch, so it has to repeat the branch of the
  // INVITE, here the one with CSeq 1.
  cancel.branch = "z9hG4bK-INVITE-1";
  endpoint->Receive(cancel.Text());
  // Two transactions are answered: 200 belongs to the CANCEL and 487 ends the INVITE it cancelled.
  EXPECT_EQ(Answers(), (std::vector<std::string>{"200", "487"}));
  EXPECT_EQ(VkSIPCallProbe::CurrentState(*leg), St::Disconnected);
  const auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Disconnect ResultCallDisconnected");
  EXPECT_EQ(endpoint->GetCallCount(), 0u);
}

TEST_F(Incoming, ACancelOfAnotherTransactionAndRequestsWithForeignTagsAre481) {
  VkSIPCall* leg = IncomingConnected();
  endpoint->Take();
  Request cancel;
  cancel.method = "CANCEL";
  cancel.branch = "z9hG4bK-other";
  endpoint->Receive(cancel.Text());
  EXPECT_EQ(Answers(), std::vector<std::string>{"481"});
  // Each method is tried twice, first with a wrong To tag and then with the right To tag and a
  // wrong From tag. Both tags have to match, so a request that knows just the Call-ID and one tag
  // cannot touch the call.
  for (const char* method : {"BYE", "INFO", "INVITE"}) {
    Request r;
    r.method = method;
    // Higher than the CSeq of the INVITE, so that the refusal comes from the tags and not from an
    // outdated number.
    r.cseq = 5;
    r.toTag = "not-ours";
    if (std::string(method) == "INVITE") r.body = Sdp();
    endpoint->Receive(r.Text());
    EXPECT_EQ(Answers(), std::vector<std::string>{"481"}) << method;
    r.toTag = std::string(leg->GetLocalTag());
    r.fromTag = "stranger";
    endpoint->Receive(r.Text());
    EXPECT_EQ(Answers(), std::vector<std::string>{"481"}) << method;
  }
  // The refused BYE must not have ended the call, nor the refused INVITE changed it.
  EXPECT_EQ(StateOf(), St::Connected);
}

TEST_F(Incoming, TheConfirmedLegKeepsNoInviteYetKnowsALateCancelOfIt) {
  VkSIPCall* leg = IncomingConnected();
  endpoint->Take();
  // After the ACK no INVITE is pending, so the list is empty. The leg must still recognise the
  // branch of the answered one: a late CANCEL with it gets 500, while an unknown branch gets 481.
  EXPECT_TRUE(VkSIPCallProbe::InviteCSeqs(*leg).empty());
  // The CANCEL of the answered INVITE is the dialog's (the table's answer), another one is not.
  for (const auto& [branch, answer] : {std::pair{"z9hG4bK-INVITE-1", "500"}, std::pair{"z9hG4bK-other", "481"}}) {
    Request cancel;
    cancel.method = "CANCEL";
    cancel.branch = branch;
    endpoint->Receive(cancel.Text());
    EXPECT_EQ(Answers(), std::vector<std::string>{answer}) << branch;
  }
  EXPECT_EQ(StateOf(), St::Connected);
}

TEST_F(Incoming, AByeWhileTheAnswerWaitsForItsAckGetsNo487) {
  VkSIPCall* leg = IncomingConnecting();
  endpoint->Take();
  Request cancel;
  cancel.method = "CANCEL";
  cancel.branch = "z9hG4bK-INVITE-1";
  endpoint->Receive(cancel.Text());
  // The INVITE already has its 200, so the CANCEL is answered but cancels nothing: no 487 follows
  // and the leg goes on waiting for the ACK.
  EXPECT_EQ(Answers(), std::vector<std::string>{"200"});
  EXPECT_EQ(StateOf(), St::Connecting);
  // A BYE may arrive before the ACK. It ends the call at once with a single 200; a 487 here would
  // be a second final answer to the INVITE.
  endpoint->Receive(PhoneRequest(leg, "BYE", 2).Text());
  EXPECT_EQ(Answers(), std::vector<std::string>{"200"});
  EXPECT_EQ(StateOf(), St::Disconnected);
}

TEST_F(Incoming, TheControlLayerEndsTheCallWithTheMappedAnswer) {
  // A cause reported as late is not turned into an answer: the row expects no message and a leg
  // that stays in Proceeding. In the other rows the leg is Disconnected as soon as the final
  // answer is out.
  struct Case {
    VkTCL::CallResult cause;
    bool late;
    int callType;
    std::vector<std::string> answers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {VkTCL::ResultBusy, false, 0, {"486"}, "Busy Here"},
      {VkTCL::ResultCallIgnored, false, 0, {"408"}, "Call ignored"},
      {VkTCL::ResultSuccess, false, 4, {"500"}, "Free"},
      {VkTCL::ResultUnknownNumber, true, 0, {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    Request invite;
    invite.callId = "end-" + std::to_string(++n);
    VkSIPCall* leg = IncomingProceeding(invite);
    // Set on the leg directly, after the INVITE. The call type changes the mapping: ResultSuccess
    // with type 4 becomes 500 with the reason "Free".
    VkSIPCallProbe::SetCallType(*leg, c.callType);
    endpoint->Take();
    leg->SignalDisconnect(c.cause, c.late, 0);
    RunUntilIdle();
    const auto sent = endpoint->Take();
    EXPECT_EQ(Kinds(sent), c.answers) << VkTCL::CallResultName(c.cause);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].header(sipstack::h_StatusLine).reason(), c.reason);
    }
    EXPECT_EQ(StateOf(invite.callId), c.late ? St::Proceeding : St::Disconnected);
  }
}

TEST_F(Incoming, AHangUpWhileConnectingWaitsForTheAckAndThenSaysBye) {
  VkSIPCall* leg = IncomingConnecting();
  endpoint->Take();
  leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
  RunUntilIdle();
  // SIP does not let the called side send a BYE before the ACK of its 200 has arrived. The hang-up
  // is therefore remembered in a state of its own, and the ACK then triggers the BYE.
  EXPECT_EQ(StateOf(), St::ConnectingDisc);
  Request ack;
  ack.method = "ACK";
  ack.toTag = std::string(leg->GetLocalTag());
  endpoint->Receive(ack.Text());
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), std::vector<std::string>{"BYE"});
  EXPECT_EQ(StateOf(), St::DisconnectPending);
  endpoint->Receive(ResponseTo(sent[0], 200, ""));
  EXPECT_EQ(StateOf(), St::Disconnected);
}

// The leg's BYE can cross the device's own, behind the answer to an earlier request of the leg (after
// a transfer: the final NOTIFY). Only the answer to the BYE ends the wait; the crossing BYE gets 200.
TEST_F(Incoming, AHangUpWaitsForTheAnswerToItsByeAndAnswersACrossingBye) {
  VkSIPCall* leg = IncomingConnected();
  endpoint->Take();
  leg->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0);
  RunUntilIdle();
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), std::vector<std::string>{"BYE"});
  EXPECT_EQ(StateOf(), St::DisconnectPending);
  // Starts from a proper answer to the BYE and changes just the method in the CSeq line, keeping
  // the number. The leg therefore has to look at the method to tell the two answers apart.
  std::string notifyAnswer = ResponseTo(sent[0], 200, "");
  const size_t method = notifyAnswer.find(" BYE\r\n");
  ASSERT_NE(method, std::string::npos) << notifyAnswer;
  // Replaces the four characters of " BYE" and leaves the line break after them, so the message
  // stays well formed.
  notifyAnswer.replace(method, 4, " NOTIFY");
  endpoint->Receive(notifyAnswer);
  EXPECT_EQ(StateOf(), St::DisconnectPending);
  endpoint->Receive(PhoneRequest(leg, "BYE", 2).Text());
  EXPECT_EQ(Answers(), std::vector<std::string>{"200"});
  EXPECT_EQ(StateOf(), St::Disconnected);
}

// ---- routing ----------------------------------------------------------------------------------------

TEST_F(Incoming, RoutingRefusesWhatCannotBecomeACall) {
  Request noFrom;
  noFrom.withFrom = false;
  noFrom.callId = "no-from";
  endpoint->Receive(noFrom.Text(), false);
  EXPECT_EQ(Answers(), std::vector<std::string>{"400"});
  Request noDevice;
  noDevice.callId = "no-device";
  // The device is looked up for a new call, so without one the INVITE ends with 404. It is put
  // back right after, because the later parts need it to get past this check.
  endpoint->device = nullptr;
  endpoint->Receive(noDevice.Text());
  EXPECT_EQ(Answers(), std::vector<std::string>{"404"});
  endpoint->device = device;
  // A request of no call is answered 481, an ACK not at all.
  Request bye;
  bye.method = "BYE";
  bye.callId = "unknown";
  EXPECT_TRUE(endpoint->Receive(bye.Text()));
  EXPECT_EQ(Answers(), std::vector<std::string>{"481"});
  // SIP has no answer to an ACK, so one that fits no call is dropped without a message.
  bye.method = "ACK";
  endpoint->Receive(bye.Text());
  EXPECT_TRUE(Answers().empty());
  // A control layer that does not take the call: the caller hears 500 and no leg stays behind.
  tcl.incomingAnswer = 1;
  Request refused;
  refused.callId = "refused";
  refused.body = Sdp();
  // Receive reports false here, unlike for the BYE above, which was answered 481 and still
  // returned true.
  EXPECT_FALSE(endpoint->Receive(refused.Text()));
  EXPECT_EQ(Answers(), std::vector<std::string>{"500"});
  EXPECT_EQ(endpoint->GetCallCount(), 0u);
  tcl.incomingAnswer = 0;
  // Over the INVITE load limit: 503 with a Retry-After from 30 to 39.
  endpoint->SetUsageOverride(100);
  Request busy;
  busy.callId = "busy";
  endpoint->Receive(busy.Text());
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), std::vector<std::string>{"503"});
  EXPECT_GE(sent[0].header(sipstack::h_RetryAfter).value(), 30u);
  EXPECT_LE(sent[0].header(sipstack::h_RetryAfter).value(), 39u);
  EXPECT_EQ(sent[0].header(sipstack::h_RetryAfter).comment(), "Server busy");
  // Where the INVITE is read, the same load refuses with the same Retry-After; a call admitted there
  // is not refused for the load the pool took on while it waited for this thread.
  const unsigned retryAfter = endpoint->RefusesNewCall();
  EXPECT_GE(retryAfter, 30u);
  EXPECT_LE(retryAfter, 39u);
  Request admitted;
  admitted.callId = "admitted-where-read";
  admitted.body = Sdp();
  // The third argument says that the INVITE was already admitted where it was read. The usage is
  // still overridden with 100, so without it this INVITE would get 503 like the one before.
  endpoint->Receive(admitted.Text(), true, true);
  EXPECT_EQ(Answers(), std::vector<std::string>{"100"});
  EXPECT_EQ(StateOf("admitted-where-read"), St::Proceeding);
  // A value of -1 takes the override away, and the refusal ends with it.
  endpoint->SetUsageOverride(-1);
  EXPECT_EQ(endpoint->RefusesNewCall(), 0u);
}

TEST_F(Incoming, ATransferIdTakesOverOnlyALegWaitingForItsTransfer) {
  VkSIPCall* leg = IncomingConnected();
  // Gives the connected leg the same id that the next INVITE uses as its called user, so that the
  // two could be matched by it.
  leg->SetReferTo("7000_(1)");
  endpoint->Take();
  Request invite;
  invite.callId = "transferee";
  invite.toUser = "7000_(1)";
  invite.body = Sdp();
  endpoint->Receive(invite.Text());
  // The leg is Connected, not waiting for a transfer: the INVITE is a call of its own.
  EXPECT_EQ(StateOf("transferee"), St::Proceeding);
  // A second hub proves that the INVITE was not joined to the existing call.
  EXPECT_EQ(tcl.hubs.size(), 2u);
  EXPECT_EQ(StateOf(), St::Connected);
  VkSIPCall* taken = Leg("transferee");
  EXPECT_FALSE(taken->IsMovedToTransferHub());
}

TEST_F(Incoming, AReplacingInviteOfTheLineManagerMustNameTheReplacedDialog) {
  device->type = VkTCL::DeviceType::SIPLineMgr;
  VkSIPCall* replaced = IncomingConnected();
  // The line manager's calls reach the control layer only with a Replaces of its own.
  const auto& outgoing = tcl.hubs;
  ASSERT_TRUE(outgoing.empty());
  (void)replaced;
  // Without Replaces the call description is handed over and refused: 500.
  EXPECT_EQ(Answers().back(), "500");
  Request replacing;
  replacing.callId = "replacing";
  replacing.body = Sdp();
  // A Replaces header alone is not enough: it names a call the endpoint does not have, and the
  // INVITE ends with 500 after its 100.
  replacing.extra = "Replaces: unknown-call;to-tag=a;from-tag=b\r\n";
  endpoint->Receive(replacing.Text());
  EXPECT_EQ(Answers(), (std::vector<std::string>{"100", "500"}));
}

TEST_F(Incoming, AReplacingInviteTakesOverTheControlSideOfTheMatchingDialog) {
  VkSIPCall* replaced = IncomingConnected();
  endpoint->Take();
  // Fetched before the replacing INVITEs, so that the checks below compare with the hub of the
  // original call.
  FakeHub* hub = Hub();
  // Changed after the first call is up. With this type from the start, the first INVITE would have
  // been refused for lack of a Replaces header.
  device->type = VkTCL::DeviceType::SIPLineMgr;
  // The wrong tags come first, because the matching ones end the old dialog and leave nothing to
  // compare with. The to-tag is the leg's own tag and the from-tag, ph1, is the phone's.
  for (const std::string& tags : {std::string("to-tag=wrong;from-tag=ph1"),
                                  "to-tag=" + std::string(replaced->GetLocalTag()) + ";from-tag=ph1"}) {
    Request replacing;
    // "to-tag=" has seven characters, so substr(7, 5) is the start of the tag: "wrong" in the
    // first round, the first five characters of the local tag in the second. That gives each
    // INVITE its own Call-ID, which the lookup below builds again.
    replacing.callId = "replacing-" + tags.substr(7, 5);
    replacing.body = Sdp();
    replacing.extra = "Replaces: call-1@192.0.2.10;" + tags + "\r\n";
    endpoint->Receive(replacing.Text());
  }
  const auto sent = endpoint->Take();
  // The foreign tags get 481; the right ones move the control-side call and end the old dialog.
  EXPECT_EQ(Kinds(sent), (std::vector<std::string>{"100", "481", "100", "BYE"}));
  // The count stays at one: the new leg takes the old one's place in the hub and is not added
  // beside it.
  EXPECT_EQ(hub->GetNumCalls(), 1u);
  EXPECT_TRUE(replaced->IsTornDown());
  VkSIPCall* replacing = Leg("replacing-" + std::string(replaced->GetLocalTag()).substr(0, 5));
  ASSERT_NE(replacing, nullptr);
  EXPECT_EQ(replacing->GetTclCall()->GetCallHub(), hub);
}

TEST_F(Incoming, AReplacementTheControlLayerRefusesIsAnswered500) {
  VkSIPCall* replaced = IncomingConnected();
  endpoint->Take();
  // The hub exists once the first call is connected, so its answer to the replacement can be set
  // here, before the replacing INVITE arrives. The tags do match, so the 500 comes from the
  // control layer's refusal and not from the dialog check, which would give 481.
  Hub()->replaceAnswer = 2;
  device->type = VkTCL::DeviceType::SIPLineMgr;
  Request replacing;
  replacing.callId = "replacing";
  replacing.body = Sdp();
  replacing.extra = "Replaces: call-1@192.0.2.10;to-tag=" + std::string(replaced->GetLocalTag()) + ";from-tag=ph1\r\n";
  endpoint->Receive(replacing.Text());
  EXPECT_EQ(Answers(), (std::vector<std::string>{"100", "500"}));
}

}  // namespace
