// Transfers with more than one leg: a phone's attended REFER joining two of its calls, a link's REFER
// carried out by a new leg that takes the call over, and the REFERs the server sends to a phone with
// the NOTIFYs the phone reports back with.
#include "CallTestSupport.h"

namespace calltest {
namespace {

namespace St = VkSIP::CallState;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Environment());

class Transfer : public CallFixture {
public:
  // A connected call of the fixture's phone with its own Call-ID and tag; the hub it reports to.
  VkSIPCall* Connected(const std::string& callId, FakeHub** hub = nullptr) {
    Request invite;
    invite.callId = callId;
    invite.fromTag = "tag-" + callId.substr(0, callId.find('@'));
    VkSIPCall* leg = IncomingConnected(invite);
    if (hub) *hub = Hub();
    endpoint->Take();
    if (Hub()) Hub()->Take();
    return leg;
  }
  // The peer of `leg` sends REFER with `referTo` (the header's value).
  void Refer(VkSIPCall* leg, uint32_t cseq, const std::string& referTo) {
    endpoint->Receive(PhoneRequest(leg, "REFER", cseq, "Refer-To: " + referTo + "\r\n").Text());
  }
  // A REFER whose Refer-To replaces `replaced`'s dialog, escaped as a phone writes it into the URI.
  static std::string ReplacesOf(VkSIPCall* replaced) {
    std::string value = replaced->GetCallId() + ";to-tag=" + std::string(replaced->GetLocalTag()) +
                        ";from-tag=" + std::string(replaced->GetRemoteTag());
    std::string escaped;
    for (char c : value) {
      if (c == '@') escaped += "%40";
      else if (c == ';') escaped += "%3B";
      else if (c == '=') escaped += "%3D";
      else escaped += c;
    }
    return escaped;
  }
  static std::string Body(const sipstack::SipMessage& m) { return std::string(m.getBody()); }
  // The fixture's phone as a provider link: calls of its legs go to its proxy.
  VkSIPCall* LinkConnected(FakeHub** hub) {
    device->type = VkTCL::DeviceType::SIPLink;
    config->hasSettings = true;
    config->settings.proxyHost = L"192.0.2.20";
    config->settings.proxyPort = 5070;
    config->settings.sipDomain = L"provider.example";
    config->settings.linkUserId = L"trunk";
    VkSIPCall* link = Connected("call-1@192.0.2.10", hub);
    if (link) (*hub)->peerMedia.Add(
        VkTCL::SMediaChannelInfo(Tools::SIpAddress(198, 51, 100, 9, 7000), 7001, VkTCL::CodecType::G711a, 20));
    return link;
  }
  // The hub's records without the own-address updates.
  static std::vector<std::string> Signals(FakeHub* hub) {
    std::vector<std::string> out;
    for (const std::string& line : hub->Take())
      if (line.rfind("OwnAddress", 0) != 0) out.push_back(line);
    return out;
  }
};

TEST_F(Transfer, AttendedReferJoinsThePhonesCallsAndTheOutcomeEndsTheOldDialog) {
  struct Case {
    VkTCL::CallResult cause;
    std::vector<std::string> sent;
    unsigned state;
  };
  const Case cases[] = {
      {VkTCL::ResultCallTransferred, {"NOTIFY"}, St::ActiveTransfer},
      {VkTCL::ResultBusy, {"BYE"}, St::DisconnectPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VkTCL::CallResultName(c.cause));
    TearDown();
    SetUp();
    FakeHub* hub = nullptr;
    VkSIPCall* held = Connected("call-1@192.0.2.10", &hub);
    VkSIPCall* consultation = Connected("call-2@192.0.2.10");
    ASSERT_TRUE(held && consultation);
    const std::string referTo = "<sip:300@192.0.2.10?Replaces=" + ReplacesOf(consultation) + ">";
    Refer(held, 2, referTo);
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"202"}));
    EXPECT_EQ(hub->Take(), (std::vector<std::string>{"Transfer"}));
    EXPECT_EQ(StateOf(held->GetCallId()), St::ActiveTransfer);

    // The phone tries again while the first transfer runs.
    Refer(held, 3, referTo);
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"491"}));

    held->SignalDisconnect(c.cause, false, 0);
    RunUntilIdle();
    const auto sent = endpoint->Take();
    ASSERT_EQ(Kinds(sent), c.sent);
    EXPECT_EQ(StateOf(held->GetCallId()), c.state);
    if (c.state == St::ActiveTransfer) {
      EXPECT_EQ(Header(sent[0], "Event"), "refer");
      EXPECT_EQ(Header(sent[0], "Subscription-State"), "terminated;reason=noresource");
      EXPECT_EQ(Header(sent[0], "Content-Type"), "message/sipfrag");
      EXPECT_EQ(Body(sent[0]).rfind("SIP/2.0 200 OK", 0), 0u) << Body(sent[0]);
      // The phone's BYE ends the old dialog.
      endpoint->Receive(PhoneRequest(held, "BYE", 4).Text());
      EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"200"}));
      EXPECT_EQ(StateOf(held->GetCallId()), St::Disconnected);
    }
    // The consultation call is untouched until the control layer ends it.
    EXPECT_EQ(StateOf(consultation->GetCallId()), St::Connected);
  }
}

TEST_F(Transfer, AttendedReferTheLegCannotCarryOutIsRefusedAndTheCallStays) {
  FakeHub* hub = nullptr;
  VkSIPCall* held = Connected("call-1@192.0.2.10", &hub);
  VkSIPCall* consultation = Connected("call-2@192.0.2.10");
  ASSERT_TRUE(held && consultation);
  // A consultation call still ringing at the phone.
  Request ringing;
  ringing.callId = "call-3@192.0.2.10";
  ringing.fromTag = "tag-3";
  VkSIPCall* proceeding = IncomingProceeding(ringing);
  ASSERT_TRUE(proceeding);
  endpoint->Take();
  const std::string good = ReplacesOf(consultation);
  struct Case {
    std::string replaces;
    int transferAnswer;
    std::string code;
  };
  const Case cases[] = {
      {ReplacesOf(proceeding), 0, "606"},
      {good, 1, "500"},
      // Tags of another dialog, or none.
      {"call-2%40192.0.2.10%3Bto-tag%3Dx%3Bfrom-tag%3Dtag-call-2", 0, "481"},
      {"call-2%40192.0.2.10", 0, "481"},
  };
  uint32_t cseq = 2;
  for (const Case& c : cases) {
    hub->transferAnswer = c.transferAnswer;
    Refer(held, cseq++, "<sip:300@192.0.2.10?Replaces=" + c.replaces + ">");
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{c.code})) << c.replaces;
    EXPECT_EQ(StateOf(held->GetCallId()), St::Connected) << c.replaces;
  }
}

TEST_F(Transfer, BlindTransferSucceedsWhetherThePhoneHangsUpBeforeOrAfterTheAnswer) {
  for (const bool byeFirst : {false, true}) {
    SCOPED_TRACE(byeFirst ? "BYE before the answer" : "BYE after the NOTIFY");
    TearDown();
    SetUp();
    FakeHub* hub = nullptr;
    VkSIPCall* transferor = Connected("call-1@192.0.2.10", &hub);
    ASSERT_TRUE(transferor);
    Refer(transferor, 2, "<sip:300@127.0.0.1>");
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"202", "NOTIFY"}));
    FakeHub* blindHub = Hub();
    ASSERT_NE(blindHub, hub);
    auto* blind = static_cast<VkSIPCall*>(blindHub->GetFirstCall().call->GetBaseCall());
    blindHub->Take();
    if (byeFirst) {
      endpoint->Receive(PhoneRequest(transferor, "BYE", 3).Text());
      EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"200"}));
      EXPECT_EQ(StateOf(transferor->GetCallId()), St::DiscPendingBCT);
    }
    // The dialled party answers: the blind leg hands the call over.
    VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
    blind->SignalConnect(&channel, false, false, nullptr);
    RunUntilIdle();
    EXPECT_EQ(blindHub->Take(), (std::vector<std::string>{"Transfer"}));
    auto sent = endpoint->Take();
    if (!byeFirst) {
      ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"NOTIFY"}));
      EXPECT_EQ(Header(sent[0], "Subscription-State"), "terminated;reason=noresource");
      EXPECT_EQ(Body(sent[0]).rfind("SIP/2.0 200 OK", 0), 0u);
      endpoint->Receive(PhoneRequest(transferor, "BYE", 3).Text());
      EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"200"}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // The phone's BYE did not end the call at the control side.
    EXPECT_EQ(StateOf(transferor->GetCallId()), St::DiscPendingBCT);
    EXPECT_TRUE(hub->Take().empty());
    // The control layer ends both legs as transferred.
    transferor->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0);
    blind->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0);
    RunUntilIdle();
    EXPECT_EQ(endpoint->GetCallCount(), 0u);
    EXPECT_TRUE(endpoint->Take().empty());
  }
}

TEST_F(Transfer, APhoneThatHungUpDuringABlindTransferHearsOfTheFailureOrTimesOut) {
  FakeHub* hub = nullptr;
  VkSIPCall* transferor = Connected("call-1@192.0.2.10", &hub);
  ASSERT_TRUE(transferor);
  Refer(transferor, 2, "<sip:300@127.0.0.1>");
  endpoint->Receive(PhoneRequest(transferor, "BYE", 3).Text());
  endpoint->Take();
  const uint32_t start = Now();
  // Nobody answers: after 30 s the blind leg gives up, the call hears of it through the transferor.
  Advance(30000);
  EXPECT_EQ(hub->Take(), (std::vector<std::string>{"Disconnect ResultCallDisconnected"}));
  EXPECT_EQ(endpoint->GetCallCount(), 1u);
  EXPECT_EQ(StateOf(transferor->GetCallId()), St::DiscPendingBCT);
  // Without the control layer's disconnect the transferor ends on its own 40 s after its report.
  Advance(39000);
  EXPECT_EQ(StateOf(transferor->GetCallId()), St::DiscPendingBCT);
  Advance(1000);
  EXPECT_EQ(StateOf(transferor->GetCallId()), St::Disconnected);
  EXPECT_EQ(Now() - start, 70000u);
  EXPECT_TRUE(endpoint->Take().empty());
}

TEST_F(Transfer, TheServerAsksAPhoneToJoinItsCallWithAnotherLeg) {
  struct Case {
    int deviceType;
    std::vector<std::string> on202;
  };
  // The maker's phones leave the old dialog to the server once they have accepted.
  const Case cases[] = {{VkTCL::DeviceType::SIPClient, {}}, {VkTCL::DeviceType::Phone, {"BYE"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceType);
    TearDown();
    SetUp();
    device->type = c.deviceType;
    VkSIPCall* leg = Connected("call-1@192.0.2.10");
    VkSIPCall* other = Connected("call-2@192.0.2.10");
    ASSERT_TRUE(leg && other);
    leg->SignalTransfer(other);
    RunUntilIdle();
    auto sent = endpoint->Take();
    ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"REFER"}));
    EXPECT_EQ(StateOf(leg->GetCallId()), St::ActiveTransfer);
    const sipstack::Uri& target = sent[0].header(sipstack::h_ReferTo).uri();
    const std::string embedded = Tools::ToNarrowString(VkSIP::VkSIPEndpoint::ConvEscToWideStr(target.embedded()));
    // The other leg's dialog as its phone knows it: its Call-ID, our tag as to-tag, the phone's as from-tag.
    EXPECT_EQ(embedded, "Replaces=call-2@192.0.2.10;to-tag=tag-call-2;from-tag=" + std::string(other->GetLocalTag()));
    EXPECT_FALSE(Header(sent[0], "Referred-By").empty());
    endpoint->Receive(ResponseTo(sent[0], 202, "tag-call-1"));
    EXPECT_EQ(Kinds(endpoint->Take()), c.on202);
    if (!c.on202.empty()) continue;
    Request notify = PhoneRequest(leg, "NOTIFY", 2);
    notify.contentType = "message/sipfrag";
    notify.body = "SIP/2.0 200 OK\r\n";
    notify.extra = "Event: refer\r\nSubscription-State: terminated;reason=noresource\r\n";
    endpoint->Receive(notify.Text());
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"200", "BYE"}));
    EXPECT_EQ(StateOf(leg->GetCallId()), St::DisconnectPending);
  }
}

TEST_F(Transfer, LinkReferIsCarriedOutByATargetLegThatTakesTheCallOver) {
  FakeHub* hub = nullptr;
  VkSIPCall* link = LinkConnected(&hub);
  ASSERT_TRUE(link);
  const std::string referTo = "<sip:300@192.0.2.20:5070?Replaces=abc%40h%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>";
  Refer(link, 2, referTo);
  auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"202", "NOTIFY", "INVITE"}));
  EXPECT_EQ(Header(sent[1], "Subscription-State"), "active");
  EXPECT_EQ(Body(sent[1]).rfind("SIP/2.0 100 Trying", 0), 0u) << Body(sent[1]);
  const sipstack::SipMessage invite = sent[2];
  EXPECT_EQ(Header(invite, "Replaces"), "abc@h;to-tag=t1;from-tag=f1");
  EXPECT_NE(invite.header(sipstack::h_CallId).value(), link->GetCallId());
  EXPECT_NE(Body(invite).find("m=audio 7000 "), std::string::npos) << Body(invite);
  EXPECT_EQ(StateOf(link->GetCallId()), St::PassiveTransferPending);
  const std::string targetId(invite.header(sipstack::h_CallId).value());
  EXPECT_EQ(StateOf(targetId), St::PassiveTransferTarget);

  // A second REFER of the link while the first runs.
  Refer(link, 3, referTo);
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"491"}));

  // The target answers: the new leg takes the call, the link hears of the success.
  endpoint->Receive(ResponseTo(invite, 180, "target"));
  endpoint->Receive(ResponseTo(invite, 200, "target", "Contact: <sip:300@192.0.2.20:5070>\r\n", Sdp(8000, "8")));
  sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"NOTIFY", "ACK"}));
  EXPECT_EQ(sent[0].header(sipstack::h_CallId).value(), link->GetCallId());
  EXPECT_EQ(Header(sent[0], "Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(Body(sent[0]).rfind("SIP/2.0 200 OK", 0), 0u);
  EXPECT_EQ(Signals(hub), (std::vector<std::string>{"Connect G711a -1"}));
  EXPECT_EQ(StateOf(targetId), St::Connected);

  // The link's BYE ends the old leg without ending the call.
  endpoint->Receive(PhoneRequest(link, "BYE", 4).Text());
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"200"}));
  EXPECT_EQ(StateOf(link->GetCallId()), St::Disconnected);
  EXPECT_TRUE(Signals(hub).empty());
  EXPECT_EQ(StateOf(targetId), St::Connected);
}

TEST_F(Transfer, AFailedLinkTransferEndsBothLegsWithoutAFinalNotify) {
  FakeHub* hub = nullptr;
  VkSIPCall* link = LinkConnected(&hub);
  ASSERT_TRUE(link);
  Refer(link, 2, "<sip:300@192.0.2.20:5070>");
  const auto sent = endpoint->Take();
  const auto invite = LastSent(sent, "INVITE");
  ASSERT_TRUE(invite);
  EXPECT_TRUE(Header(*invite, "Replaces").empty());
  // (The transaction layer acknowledges a final failure; the leg sends nothing.)
  endpoint->Receive(ResponseTo(*invite, 486, "target"));
  EXPECT_TRUE(endpoint->Take().empty());
  EXPECT_EQ(endpoint->GetCallCount(), 1u);
  // The call hears of the failure and ends the transferor: BYE to the link, no NOTIFY.
  EXPECT_EQ(Signals(hub), (std::vector<std::string>{"Disconnect ResultCallDisconnected"}));
  link->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
  RunUntilIdle();
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"BYE"}));
  EXPECT_EQ(StateOf(link->GetCallId()), St::Disconnected);
}

TEST_F(Transfer, ReferToTheServerCarriesAUniqueTransferIdPerRefer) {
  struct Case {
    std::string callId;
    bool restricted;
    std::string user, display;
  };
  const Case cases[] = {
      {"call-1@192.0.2.10", false, "300_(1)", "\"Carol\""},
      {"call-2@192.0.2.10", false, "300_(2)", "\"Carol\""},
      {"call-3@192.0.2.10", true, "Anonymous_(3)", "\"Anonymous\""},
  };
  for (const Case& c : cases) {
    tcl.peer = VkTCL::SAddressParams(L"300", true);
    tcl.peer.SetName(L"Carol");
    tcl.peer.SetPresRestricted(c.restricted);
    VkSIPCall* leg = Connected(c.callId);
    ASSERT_TRUE(leg);
    VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
    leg->SignalMediaInfoReq(&channel);
    RunUntilIdle();
    const auto sent = endpoint->Take();
    ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"REFER"})) << c.callId;
    const sipstack::NameAddr& referTo = sent[0].header(sipstack::h_ReferTo);
    EXPECT_EQ(std::string(referTo.uri().user()), c.user);
    EXPECT_EQ(Header(sent[0], "Refer-To").find(c.display), 0u) << Header(sent[0], "Refer-To");
    EXPECT_EQ(StateOf(c.callId), St::PassiveTransfer);
  }
}

TEST_F(Transfer, ThePhonesNotifiesDecideWhenTheOldDialogEnds) {
  struct Case {
    std::string body, extra;
    std::vector<std::string> sent;
    unsigned state;
  };
  const std::string event = "Event: refer\r\n";
  const Case cases[] = {
      {"SIP/2.0 180 Ringing\r\n", event + "Subscription-State: active\r\n", {"200"}, St::PassiveTransfer},
      {"SIP/2.0 200 OK\r\n", event + "Subscription-State: active\r\n", {"200"}, St::PassiveTransfer},
      {"SIP/2.0 486 Busy Here\r\n", event + "Subscription-State: terminated\r\n", {"200", "BYE"}, St::DisconnectPending},
      {"SIP/2.0 200 OK\r\n", event + "Subscription-State: terminated;reason=noresource\r\n", {"200", "BYE"},
       St::DisconnectPending},
      {"SIP/2.0 200 OK\r\n", event, {"200", "BYE"}, St::DisconnectPending},
      {"SIP/2.0 999 X\r\n", event + "Subscription-State: terminated\r\n", {"200"}, St::PassiveTransfer},
      {"INVITE sip:a@b SIP/2.0\r\n", event + "Subscription-State: terminated\r\n", {"200"}, St::PassiveTransfer},
      {"no status line\r\n", event + "Subscription-State: terminated\r\n", {"200"}, St::PassiveTransfer},
      {"", event + "Subscription-State: terminated\r\n", {"200"}, St::PassiveTransfer},
      {"SIP/2.0 200 OK\r\n", "Subscription-State: terminated\r\n", {"200", "BYE"}, St::DisconnectPending},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string callId = "call-" + std::to_string(++n) + "@192.0.2.10";
    SCOPED_TRACE(c.body + c.extra);
    VkSIPCall* leg = Connected(callId);
    ASSERT_TRUE(leg);
    VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
    leg->SignalMediaInfoReq(&channel);
    RunUntilIdle();
    const auto refer = LastSent(endpoint->Take(), "REFER");
    ASSERT_TRUE(refer);
    endpoint->Receive(ResponseTo(*refer, 202, std::string(leg->GetRemoteTag())));
    EXPECT_TRUE(endpoint->Take().empty());
    Request notify = PhoneRequest(leg, "NOTIFY", 2);
    notify.contentType = "message/sipfrag";
    notify.body = c.body;
    notify.extra = c.extra;
    endpoint->Receive(notify.Text());
    EXPECT_EQ(Kinds(endpoint->Take()), c.sent);
    EXPECT_EQ(StateOf(callId), c.state);
  }
}

}  // namespace
}  // namespace calltest
