// Outgoing calls: the INVITE and its answers (provisional, 2xx, failures, challenges), overlap sending,
// the hang-up before the answer, and the session timer on both kinds of leg.
#include "CallTestSupport.h"

namespace {

using namespace calltest;
namespace St = VkSIP::CallState;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Environment());

class Outgoing : public CallFixture {
public:
  VkSIPCall* leg = nullptr;
  sipstack::SipMessage invite;

  // A started call whose INVITE the test answers.
  void Start(VkTCL::CallType type = VkTCL::CallType::Normal) {
    leg = OutgoingInviteSent(L"100", type);
    ASSERT_NE(leg, nullptr);
    const auto sent = endpoint->Take();
    auto last = LastSent(sent, "INVITE");
    ASSERT_NE(last, nullptr);
    invite = *last;
    Hub()->Take();
  }
  void Answer(int code, const std::string& extra = "", const std::string& body = "", const std::string& tag = "callee") {
    endpoint->Receive(ResponseTo(invite, code, tag, extra, body));
  }
  std::vector<std::string> Log() { return Hub()->Take(); }
  unsigned State() { return VkSIPCallProbe::CurrentState(*leg); }
};

TEST_F(Outgoing, TheInviteOffersTheControlLayersMediaAndTellsOwnClientsAboutTheCall) {
  device->type = VkTCL::DeviceType::PCClient;
  Start();
  EXPECT_EQ(State(), St::InviteSent);
  const std::string body = invite.getBody();
  EXPECT_NE(body.find("m=audio 6000 RTP/AVP 0 8"), std::string::npos) << body;
  EXPECT_EQ(invite.header(sipstack::h_CSeq).sequence(), 1u);
  EXPECT_FALSE(invite.header(sipstack::h_To).exists(sipstack::p_tag));
  EXPECT_EQ(invite.header(sipstack::h_From).param(sipstack::p_tag).size(), 8u);
  EXPECT_EQ(Header(invite, "X-TARVOCallType"), "0");
  EXPECT_EQ(Header(invite, "X-TARVOCallingUserID"), "11");
  EXPECT_EQ(Header(invite, "X-TARVOCalledUserID"), "12");
  EXPECT_EQ(Header(invite, "X-TARVOCalledExtension"), "100");
  EXPECT_EQ(Header(invite, "X-TARVORedirected"), "false");
  EXPECT_FALSE(Header(invite, "X-TARVOServerCallId").empty());
}

// A caller whose media is not known yet (an H.323 phone without fast start): the INVITE offers the
// codecs at our discard port instead of a refused stream; once the caller's media arrives, a re-INVITE
// carries it and its answer goes up; the same media again, or media without an address, send nothing.
TEST_F(Outgoing, ACallerWithoutMediaIsOfferedAtTheDiscardPortAndItsMediaFollowsInAReInvite) {
  leg = OutgoingIdle();
  ASSERT_NE(leg, nullptr);
  VkTCL::SMediaChannelInfoList codecs;
  codecs.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::G711u, 20));
  codecs.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::G711a, 20));
  leg->VkTCL::SBaseCall::SetCalledAddress(VkTCL::SAddressParams(L"100", true));
  leg->StartCall(callNumbers, VkTCL::CallType::Normal, &codecs);
  RunUntilIdle();
  auto sent = endpoint->Take();
  auto offer = LastSent(sent, "INVITE");
  ASSERT_NE(offer, nullptr);
  invite = *offer;
  EXPECT_NE(invite.getBody().find("m=audio 9 RTP/AVP 0 8"), std::string::npos) << invite.getBody();
  EXPECT_EQ(invite.getBody().find("0.0.0.0"), std::string::npos) << invite.getBody();
  Hub()->Take();

  Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\n", Sdp(5000, "0"));
  EXPECT_EQ(Log(), std::vector<std::string>{"Connect G711u"});
  EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"ACK"});

  VkTCL::SMediaChannelInfo none(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::G711u, 20);
  leg->SignalConnect(&none, false, false, nullptr);
  RunUntilIdle();
  EXPECT_TRUE(endpoint->Take().empty());

  const VkTCL::SMediaChannelInfo caller(Tools::SIpAddress(198, 51, 100, 9, 7000), 7001, VkTCL::CodecType::G711u, 20);
  for (int round = 0; round < 2; ++round) {
    VkTCL::SMediaChannelInfo channel = caller;
    leg->SignalConnect(&channel, false, false, nullptr);
    RunUntilIdle();
    sent = endpoint->Take();
    if (round == 1) {
      EXPECT_TRUE(sent.empty()) << "the same media again";
      break;
    }
    auto reinvite = LastSent(sent, "INVITE");
    ASSERT_NE(reinvite, nullptr);
    EXPECT_NE(reinvite->getBody().find("c=IN IP4 198.51.100.9"), std::string::npos) << reinvite->getBody();
    EXPECT_NE(reinvite->getBody().find("m=audio 7000 "), std::string::npos) << reinvite->getBody();
    EXPECT_EQ(State(), St::ActivateInviteSent);
    endpoint->Receive(ResponseTo(*reinvite, 200, "callee", "Contact: <sip:100@192.0.2.10:5062>\r\n", Sdp(5000, "0")));
    EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"ACK"});
    const auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().rfind("MediaInfo", 0), 0u) << log.front();
    EXPECT_EQ(State(), St::Connected);
  }
}

TEST_F(Outgoing, ProvisionalAnswersLeadToCallingAndRinging) {
  Start();
  Answer(181);
  EXPECT_EQ(State(), St::Calling);
  EXPECT_TRUE(Log().empty());
  Answer(183);
  EXPECT_EQ(Log(), std::vector<std::string>{"CallProceeding 100!"});
  // Early media: the first codec the offer also has.
  Answer(183, "", Sdp(5000, "18 8 0"));
  const auto log = Log();
  EXPECT_EQ(log.back(), "TonesAvailable G711a");
  Answer(180);
  EXPECT_EQ(State(), St::Ringing);
  EXPECT_EQ(Log().front().rfind("Alerting", 0), 0u);
}

TEST_F(Outgoing, TheAnswerConnectsWithTheFirstCommonCodecAndIsAcknowledged) {
  Start();
  Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\nRecord-Route: <sip:r1;lr>, <sip:r2;lr>\r\n",
         Sdp(5000, "18 8"));
  EXPECT_EQ(State(), St::Connected);
  EXPECT_EQ(Log(), std::vector<std::string>{"Connect G711a"});
  auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), std::vector<std::string>{"ACK"});
  EXPECT_EQ(sent[0].header(sipstack::h_CSeq).sequence(), 1u);
  EXPECT_EQ(sent[0].header(sipstack::h_To).param(sipstack::p_tag), "callee");
  // The route set is the Record-Route reversed.
  EXPECT_EQ(Header(sent[0], "Route"), "<sip:r2;lr>, <sip:r1;lr>");
  // Acknowledged, the INVITE is not kept for the rest of the call.
  EXPECT_TRUE(VkSIPCallProbe::InviteCSeqs(*leg).empty());
  // A repeated 2xx (its ACK was lost) is acknowledged again and changes nothing.
  Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\n", Sdp(5000, "18 8"));
  sent = endpoint->Take();
  EXPECT_EQ(Kinds(sent), std::vector<std::string>{"ACK"});
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(State(), St::Connected);
}

TEST_F(Outgoing, AnAnswerTheLegCannotUseIsAcknowledgedEndedAndReported) {
  struct Case {
    std::string body;
    int connectAnswer;
    std::string disconnect;
  };
  const std::vector<Case> cases = {
      {"", 0, "Disconnect ResultFailure"},
      {Sdp(0, "0"), 0, "Disconnect ResultIncompatibleDestination"},
      {Sdp(5000, "18"), 0, "Disconnect ResultIncompatibleDestination"},
      {Sdp(5000, "0"), 1, "Disconnect ResultFailure"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Start();
    Hub()->connectAnswer = c.connectAnswer;
    Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\n", c.body);
    const auto sent = endpoint->Take();
    EXPECT_EQ(Kinds(sent), (std::vector<std::string>{"ACK", "BYE"})) << c.body;
    const auto log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), c.disconnect), log.end()) << ::testing::PrintToString(log);
    // The leg waits for the answer to its BYE and then ends; a repeat of the 2xx is only ACKed.
    Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\n", c.body);
    EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"ACK"});
    auto bye = LastSent(sent, "BYE");
    endpoint->Receive(ResponseTo(*bye, 200, ""));
    EXPECT_EQ(State(), St::Disconnected) << c.body;
  }
}

TEST_F(Outgoing, FinalFailuresEndTheCallWithTheirCause) {
  struct Case {
    int code;
    std::string extra;
    VkTCL::CallType type;
    std::string expected;  // the first record of the hub
  };
  const std::vector<Case> cases = {
      {486, "", VkTCL::CallType::Normal, "Disconnect ResultBusy"},
      {404, "", VkTCL::CallType::Normal, "Disconnect ResultUnknownNumber"},
      {302, "Contact: <sip:2000@192.0.2.20>\r\n", VkTCL::CallType::Normal, "Deflect 2000"},
      {302, "", VkTCL::CallType::Normal, "Disconnect ResultUnreachable"},
      {487, "", VkTCL::CallType::Normal, "Disconnect ResultCallDisconnected"},
      {699, "", VkTCL::CallType::Normal, "Disconnect ResultNoChannelAvailable"},  // as 600
      {499, "", VkTCL::CallType::Normal, "Disconnect ResultFailure"},             // as 400
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Start(c.type);
    Answer(c.code, c.extra);
    EXPECT_EQ(State(), St::Disconnected) << c.code;
    const auto log = Log();
    ASSERT_FALSE(log.empty()) << c.code;
    EXPECT_EQ(log.front(), c.expected) << c.code << " " << c.extra;
    // A deflection ends the leg without the mapped cause: only the final state's own disconnect follows.
    if (c.expected.rfind("Deflect", 0) == 0) {
      EXPECT_EQ(log, (std::vector<std::string>{"Deflect 2000", "Disconnect ResultCallDisconnected"}));
    }
  }
}

TEST_F(Outgoing, ABusyInfoRequestGetsItsAnswerFromTheMakersClientOrAtOnce) {
  // A plain SIP phone is never asked: "free" at once, no INVITE.
  VkSIPCall* plain = OutgoingInviteSent(L"100", VkTCL::CallType::BusyInfoReq);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(LastSent(endpoint->Take(), "INVITE") == nullptr);
  EXPECT_EQ(Hub()->Take().front(), "BusyInfo 0");
  // The maker's client is asked with an INVITE without body; 486 means busy, 404 free.
  endpoint->registrar = true;
  binding->SetLineManagerForTest(true);
  for (int code : {486, 404}) {
    TearDown();
    SetUp();
    endpoint->registrar = true;
    binding->SetLineManagerForTest(true);
    Start(VkTCL::CallType::BusyInfoReq);
    EXPECT_TRUE(invite.getBody().empty());
    Answer(code);
    const auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), code == 486 ? "BusyInfo 2" : "BusyInfo 0");
    // The control layer has its answer: no Disconnect follows.
    EXPECT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  }
}

TEST_F(Outgoing, AFailureToAnotherRequestDoesNotEndARingingCall) {
  Start();
  Answer(180);
  ASSERT_EQ(State(), St::Ringing);
  auto info = VkSIPCallProbe::MakeRequest(*leg, sipstack::INFO);
  endpoint->Receive(ResponseTo(*info, 415, "callee"));
  EXPECT_EQ(State(), St::Ringing);
  endpoint->Receive(ResponseTo(*info, 401, "callee", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
  EXPECT_EQ(State(), St::Ringing);
  // ... and a 2xx to a CSeq the leg never sent is dropped.
  sipstack::SipMessage stray = invite;
  stray.header(sipstack::h_CSeq).sequence() = 99;
  endpoint->Take();
  endpoint->Receive(ResponseTo(stray, 200, "callee", "", Sdp(5000, "0")));
  EXPECT_TRUE(endpoint->Take().empty());
  EXPECT_EQ(State(), St::Ringing);
}

// ---- digest authentication ----------------------------------------------------------------------------

TEST_F(Outgoing, AChallengeIsAnsweredOnceWithTheDigestOfTheUsersCredentials) {
  config->sipUser = L"alice";
  config->sipPassword = L"secret";
  Start();
  Answer(401, "WWW-Authenticate: Digest realm=\"pbx.example\", nonce=\"abc123\", algorithm=md5, opaque=\"xyz\"\r\n");
  EXPECT_EQ(State(), St::InviteWithAuthSent);
  const auto sent = endpoint->Take();
  auto again = LastSent(sent, "INVITE");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->header(sipstack::h_CSeq).sequence(), 2u);
  ASSERT_FALSE(again->header(sipstack::h_Authorizations).empty());
  const sipstack::Auth& auth = again->header(sipstack::h_Authorizations).front();
  EXPECT_EQ(auth.scheme(), "Digest");
  EXPECT_EQ(auth.param("username"), "alice");
  EXPECT_EQ(auth.param("uri"), "100@pbx.example");
  EXPECT_EQ(auth.param("opaque"), "xyz");
  // MD5(MD5(alice:pbx.example:secret):abc123:MD5(INVITE:100@pbx.example)), computed by Python.
  EXPECT_EQ(auth.param("response"), "ba10990e4e2b597ba2acf2d1bc0845b8");
  EXPECT_EQ(Header(*again, "Authorization").find("secret"), std::string::npos);
  // A second challenge ends the call.
  invite = *again;
  Answer(401, "WWW-Authenticate: Digest realm=\"pbx.example\", nonce=\"def\"\r\n");
  EXPECT_EQ(State(), St::Disconnected);
  EXPECT_EQ(Log().front(), "Disconnect ResultPermissionDenied");
}

TEST_F(Outgoing, ChallengesTheLegCannotAnswerEndTheCall) {
  const std::vector<std::string> challenges = {
      "WWW-Authenticate: Basic realm=\"pbx.example\"\r\n",
      "WWW-Authenticate: Digest realm=\"pbx.example\", nonce=\"n\", algorithm=SHA-256\r\n",
      "WWW-Authenticate: Digest realm=\"pbx.example\", nonce=\"n\", algorithm=MD5-sess\r\n",
      "",
  };
  for (const std::string& challenge : challenges) {
    TearDown();
    SetUp();
    Start();
    Answer(401, challenge);
    EXPECT_EQ(State(), St::Disconnected) << challenge;
    EXPECT_TRUE(LastSent(endpoint->Take(), "INVITE") == nullptr) << challenge;
  }
  // A proxy's challenge is answered in Proxy-Authorization, a quoted nonce kept as it was.
  TearDown();
  SetUp();
  Start();
  Answer(407, "Proxy-Authenticate: Digest realm=\"pbx.example\", nonce=\"a\\\"b\"\r\n");
  const auto sent = endpoint->Take();
  auto again = LastSent(sent, "INVITE");
  ASSERT_NE(again, nullptr);
  ASSERT_FALSE(again->header(sipstack::h_ProxyAuthorizations).empty());
  EXPECT_EQ(again->header(sipstack::h_ProxyAuthorizations).front().param("nonce"), "a\"b");
}

// ---- overlap sending ----------------------------------------------------------------------------------

TEST_F(Outgoing, DigitsAreCollectedUntilTheTimeoutOrSendingComplete) {
  config->hasSettings = true;
  config->settings.collectDigitsTimeout = 5;
  VkSIPCall* call = OutgoingIdle();
  VkTCL::SMediaChannelInfoList offer;
  offer.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20));
  call->VkTCL::SBaseCall::SetCalledAddress(VkTCL::SAddressParams(L"1", false));
  call->StartCall(1, VkTCL::CallType::Normal, &offer);
  RunUntilIdle();
  EXPECT_EQ(VkSIPCallProbe::CurrentState(*call), St::Idle);
  Advance(4000);
  VkTCL::SAddressParams digit(L"2", false);
  call->SignalDial(&digit);
  Advance(4999);  // the wait starts again with every digit
  EXPECT_TRUE(LastSent(endpoint->Take(), "INVITE") == nullptr);
  Advance(1);
  const auto sent = endpoint->Take();
  auto first = LastSent(sent, "INVITE");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->header(sipstack::h_To).uri().user(), "100");
  EXPECT_EQ(Tools::ToNarrowString(VkSIPCallProbe::CalledAddress(*call).GetAddress()), "12");
  EXPECT_EQ(VkSIPCallProbe::CurrentState(*call), St::InviteSent);
  // A further digit makes a further INVITE; a 484 to it waits in Calling for more.
  VkTCL::SAddressParams more(L"3", true);
  call->SignalDial(&more);
  RunUntilIdle();
  auto second = LastSent(endpoint->Take(), "INVITE");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->header(sipstack::h_CSeq).sequence(), 2u);
  EXPECT_EQ(VkSIPCallProbe::InviteCSeqs(*call), (std::vector<uint32_t>{1, 2}));
  device->type = VkTCL::DeviceType::SIPLink;  // links take part in overlap dialling
  endpoint->Receive(ResponseTo(*second, 484));
  EXPECT_EQ(VkSIPCallProbe::CurrentState(*call), St::Calling);
  EXPECT_EQ(VkSIPCallProbe::InviteCSeqs(*call), std::vector<uint32_t>{1});
  const auto log = Hub()->Take();
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Disconnect", 0) == 0; }));
}

TEST_F(Outgoing, A484FromASipPhoneEndsTheCallAsABadlyFormattedAddress) {
  Start();
  Answer(484);
  EXPECT_EQ(State(), St::Calling);
  EXPECT_EQ(Log().front(), "Disconnect ResultBadFormatAddress");
}

// ---- hang-up before the answer -------------------------------------------------------------------------

TEST_F(Outgoing, AHangUpBeforeAnyAnswerCancelsOnTheFirstProvisionalResponse) {
  Start();
  leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
  RunUntilIdle();
  EXPECT_EQ(State(), St::Disconnecting);
  EXPECT_TRUE(endpoint->Take().empty());
  Answer(180);
  EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"CANCEL"});
  EXPECT_EQ(State(), St::Canceling);
  // Answered despite the CANCEL: ACK and one BYE; a repeat is only ACKed again.
  Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\n", Sdp(5000, "0"));
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"ACK", "BYE"}));
  Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\n", Sdp(5000, "0"));
  EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"ACK"});
  Advance(10000);
  EXPECT_EQ(State(), St::Disconnected);
}

TEST_F(Outgoing, AHangUpBeforeAnyAnswerAcknowledgesALate200AndSaysBye) {
  Start();
  leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
  RunUntilIdle();
  Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\n", Sdp(5000, "0"));
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"ACK", "BYE"}));
  EXPECT_EQ(sent[0].header(sipstack::h_CSeq).sequence(), 1u);
  EXPECT_EQ(State(), St::Disconnecting);
  // An UPDATE meanwhile is refused with the allowed methods.
  Request update;
  update.method = "UPDATE";
  update.callId = leg->GetCallId();
  update.fromTag = "callee";
  update.toTag = std::string(leg->GetLocalTag());
  update.cseq = 5;
  endpoint->Receive(update.Text());
  const auto refused = endpoint->Take();
  ASSERT_EQ(Kinds(refused), std::vector<std::string>{"405"});
  EXPECT_FALSE(Header(refused[0], "Allow").empty());
  endpoint->Receive(ResponseTo(*LastSent(sent, "BYE"), 200, ""));
  EXPECT_EQ(State(), St::Disconnected);
}

// ---- the session timer ----------------------------------------------------------------------------------

class SessionTimer : public Outgoing {
public:
  void SetUp() override {
    SetNumber("SIPSessionTimerIntervalSeconds", 1800);
    Outgoing::SetUp();
  }
  void TearDown() override {
    Outgoing::TearDown();
    ClearOptions();
  }
  // An incoming call with the session-timer headers given, connected.
  VkSIPCall* Connected(const std::string& headers) {
    Request invite;
    invite.extra = headers;
    VkSIPCall* call = IncomingConnected(invite);
    return call;
  }
};

TEST_F(SessionTimer, TheRefresherDecidesBetweenRefreshingAndEnding) {
  struct Case {
    std::string headers;
    std::string answered;      // Session-Expires of the 200
    uint32_t expiry;           // when the leg acts, seconds after the answer
    std::string action;        // what it sends then
  };
  const std::vector<Case> cases = {
      {"Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\n", "1800;refresher=uac", 1768, "BYE"},
      {"Supported: timer\r\nSession-Expires: 1800;refresher=uas\r\nAllow: INVITE, ACK, BYE, UPDATE\r\n",
       "1800;refresher=uas", 900, "UPDATE"},
      {"Supported: timer\r\nSession-Expires: 1800;refresher=uas\r\nAllow: INVITE, ACK, BYE\r\n", "1800;refresher=uas",
       900, "INVITE"},
      {"Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n", "90;refresher=uac", 60, "BYE"},
      {"Supported: timer\r\nSession-Expires: 90;refresher=uas\r\n", "90;refresher=uas", 45, "UPDATE"},
      {"Supported: timer\r\nSession-Expires: 60;refresher=uac\r\n", "60;refresher=uac", 40, "BYE"},
      {"Supported: timer\r\nSession-Expires: 4294967295;refresher=uac\r\n", "86400;refresher=uac", 86368, "BYE"},
      {"Supported: timer\r\nSession-Expires: 90;refresher=xyz\r\n", "90;refresher=uac", 60, "BYE"},
      {"Supported: timer\r\nSession-Expires: abc\r\n", "1800;refresher=uas", 900, "UPDATE"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Connected(c.headers);
    const auto sent = endpoint->Take();
    auto ok = LastSent(sent, "200");
    ASSERT_NE(ok, nullptr) << c.headers;
    EXPECT_EQ(Header(*ok, "Session-Expires"), c.answered) << c.headers;
    EXPECT_EQ(Header(*ok, "Min-SE"), "90") << c.headers;
    Advance(c.expiry * 1000 - 1);
    EXPECT_TRUE(LastSent(endpoint->Take(), c.action) == nullptr) << c.headers;
    Advance(1);
    EXPECT_NE(LastSent(endpoint->Take(), c.action), nullptr) << c.headers;
  }
}

TEST_F(SessionTimer, ThePeersAnswerSetsTheTimerOfAnOutgoingCall) {
  struct Case {
    std::string headers;
    uint32_t expiry;
    std::string action;
  };
  const std::vector<Case> cases = {
      {"Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\n", 900, "UPDATE"},
      {"Supported: timer\r\nSession-Expires: 1800;refresher=uas\r\n", 1768, "BYE"},
      {"Supported: timer\r\n", 900, "UPDATE"},
      {"Supported: timer\r\nRequire: timer\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Start();
    EXPECT_EQ(Header(invite, "Session-Expires"), "1800;refresher=uac");
    EXPECT_EQ(Header(invite, "Supported"), "timer");
    Answer(200, "Contact: <sip:100@192.0.2.10:5062>\r\n" + c.headers, Sdp(5000, "0"));
    endpoint->Take();
    if (c.action.empty()) {
      // The peer requires the timer but names no interval: the leg's timer is off.
      Advance(2000 * 1000);
      EXPECT_TRUE(endpoint->Take().empty()) << c.headers;
      continue;
    }
    Advance(c.expiry * 1000);
    EXPECT_NE(LastSent(endpoint->Take(), c.action), nullptr) << c.headers;
  }
}

TEST_F(SessionTimer, A422IsFollowedOnlyUpwardsAndAtMostTwice) {
  Start();
  for (const char* minSe : {"3600", "7200", "9000"}) {
    Answer(422, std::string("Min-SE: ") + minSe + "\r\n");
    const auto sent = endpoint->Take();
    auto again = LastSent(sent, "INVITE");
    if (std::string(minSe) == "9000") {
      // The third 422 is not followed: the call ends with it.
      EXPECT_EQ(again, nullptr);
      break;
    }
    ASSERT_NE(again, nullptr) << minSe;
    EXPECT_EQ(Header(*again, "Session-Expires"), std::string(minSe) + ";refresher=uac");
    EXPECT_EQ(Header(*again, "Min-SE"), minSe);
    invite = *again;
  }
  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Disconnect ResultFailure"), log.end()) << ::testing::PrintToString(log);
  // A 422 that asks for no more than the leg already has, or names no Min-SE, is not followed.
  TearDown();
  SetUp();
  Start();
  Answer(422, "Min-SE: 90\r\n");
  EXPECT_TRUE(LastSent(endpoint->Take(), "INVITE") == nullptr);
  TearDown();
  SetUp();
  Start();
  Answer(422);
  EXPECT_TRUE(LastSent(endpoint->Take(), "INVITE") == nullptr);
  EXPECT_EQ(State(), St::InviteSent);
}

TEST_F(SessionTimer, AnUpdateIsAnsweredAndItsIdentityReported) {
  VkSIPCall* call = Connected("");
  endpoint->Take();
  Hub()->Take();
  Request update;
  update.method = "UPDATE";
  update.cseq = 2;
  update.toTag = std::string(call->GetLocalTag());
  update.extra = "P-Preferred-Identity: <sip:555@pbx.example;user=phone>\r\n";
  endpoint->Receive(update.Text());
  EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"200"});
  EXPECT_EQ(Hub()->Take(), std::vector<std::string>{"TransferInfo 555"});
}

class DefaultSessionTimer : public Outgoing {
public:
  void SetUp() override {
    SetText("SIPNonStandardSessionTimerUserAgentRegEx1", "^OldPhone.*");
    Outgoing::SetUp();
  }
  void TearDown() override {
    Outgoing::TearDown();
    ClearOptions();
  }
};

TEST_F(DefaultSessionTimer, NoTimerByDefaultButKeepAlivesForKnownOldPhones) {
  Request announcing;
  announcing.extra = "Supported: timer\r\nSession-Expires: 1800\r\n";
  IncomingConnected(announcing);
  const auto sent = endpoint->Take();
  EXPECT_TRUE(Header(*LastSent(sent, "200"), "Session-Expires").empty());
  Advance(2000 * 1000);
  EXPECT_TRUE(endpoint->Take().empty());
  // A phone of the configured kind that does not announce "timer" gets UPDATEs every 45 s.
  Request old;
  old.callId = "old-phone";
  old.extra = "User-Agent: OldPhone 1.0\r\n";
  VkSIPCall* call = IncomingConnected(old);
  ASSERT_NE(call, nullptr);
  endpoint->Take();
  Advance(45000);
  const auto refresh = endpoint->Take();
  ASSERT_EQ(Kinds(refresh), std::vector<std::string>{"UPDATE"});
  EXPECT_TRUE(Header(refresh[0], "Session-Expires").empty());
}

}  // namespace
