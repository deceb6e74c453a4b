// A connected leg changing during its life: hold and retrieve by either side, INFO with DTMF,
// charges and callbacks, and REFER-driven transfers.
#include <atomic>
#include <thread>

#include "CallTestSupport.h"

namespace calltest {
namespace {

namespace St = VkSIP::CallState;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Environment());

// ---- readers of the INFO payloads -----------------------------------------------------------------

TEST(DtmfRelay, BodiesAreReadAsPhonesWriteThem) {
  struct Case {
    std::string body;
    bool ok;
    std::wstring signal;
    int duration;
    bool flash;
  };
  const std::string big(1 << 20, 'x');
  const Case cases[] = {
      {"Signal=1 1\r\nDuration= 160\r\n", true, L"#", 160, false},
      {"signal=5\r\n", false, L"5", -1, false},
      {"Signal=12\rDuration=100", true, L"A", 100, false},
      {"Signal=16\r\nDuration=100\r\n", false, L"", -1, true},
      {"Signal=##\nDuration=100\n", true, L"##", 100, false},
      {"Signal=3\r\nDuration=-5\r\n", false, L"3", -5, false},
      {"Signal=3\r\nDuration=99999999999\r\n", true, L"3", 2147483647, false},
      {"Signal=3\r\nDuration=abc\r\n", true, L"3", 0, false},
      {"Signal==3\r\nDuration=1=2\r\nSignal=4\r\nDuration=7", true, L"4", 7, false},
      {std::string("Signal=\x01\xff\r\nDuration=5"), true, std::wstring{L'\x01', L'\xff'}, 5, false},
      {big, false, L"", -1, false},
  };
  for (const Case& c : cases) {
    std::wstring signal;
    int duration = 0;
    bool flash = false;
    EXPECT_EQ(VkSIPCall::ParseDtmfRelay(c.body, signal, duration, flash), c.ok) << c.body.substr(0, 40);
    if (!c.flash) {
      EXPECT_EQ(signal, c.signal) << c.body.substr(0, 40);
      EXPECT_EQ(duration, c.duration) << c.body.substr(0, 40);
    }
    EXPECT_EQ(flash, c.flash) << c.body.substr(0, 40);
  }
}

TEST(Aoc, WrittenAndReadWithAPointWhateverTheLocale) {
  EXPECT_EQ(VkSIPCall::FormatAoc(L"EUR", 125, 0.01),
            "charging;type=active;charging-info=currency;currency=EUR;currency-type=iso4217-a;amount=125;multiplier=0.010");
  EXPECT_EQ(VkSIPCall::FormatAoc(L"", 7, 1.0), "charging;type=active;charging-info=pulse;recorded-units=7");
  struct Case {
    std::string value;
    bool ok;
    std::wstring currency;
    int amount;
    double multiplier;
  };
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "amount=" + std::to_string(i) + ";";
  const Case cases[] = {
      {"charging;type=active;charging-info=pulse;recorded-units=12", true, L"", 12, 1.0},
      {"Currency=USD;AMOUNT=3;Multiplier=0.5", true, L"USD", 3, 0.5},
      {"multiplier=0,5", true, L"", 0, 0.0},
      {"multiplier=nan;amount=1", true, L"", 1, 0.0},
      {"multiplier=inf", true, L"", 0, 0.0},
      {"multiplier=1e400", true, L"", 0, 0.0},
      {"amount=1099511627776", true, L"", 2147483647, 1.0},
      {";;", false, L"", 0, 1.0},
      {"", false, L"", 0, 1.0},
      {many, true, L"", 9999, 1.0},
  };
  for (const Case& c : cases) {
    std::wstring currency;
    int amount = -1;
    double multiplier = -1;
    bool none = false;
    EXPECT_EQ(VkSIPCall::ParseAoc(c.value, currency, amount, multiplier, none), c.ok) << c.value.substr(0, 40);
    EXPECT_EQ(currency, c.currency) << c.value.substr(0, 40);
    EXPECT_EQ(amount, c.amount) << c.value.substr(0, 40);
    EXPECT_DOUBLE_EQ(multiplier, c.multiplier) << c.value.substr(0, 40);
  }
}

// ---- a connected leg ---------------------------------------------------------------------------------

class MidCall : public CallFixture {
public:
  // Connected: the phone called, the control layer answered with PCMU, the phone acknowledged.
  VkSIPCall* Connected() {
    VkSIPCall* leg = IncomingConnected();
    endpoint->Take();
    Hub()->Take();
    return leg;
  }
  // An in-dialog request of the phone on `leg`.
  Request InDialog(VkSIPCall* leg, const std::string& method, uint32_t cseq) {
    Request r;
    r.method = method;
    r.cseq = cseq;
    r.toTag = std::string(leg->GetLocalTag());
    r.contentType = "application/sdp";
    return r;
  }
};

TEST_F(MidCall, PhoneHoldsAndRetrievesThroughTheControlLayer) {
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  Request hold = InDialog(leg, "INVITE", 2);
  hold.body = Sdp(4000, "0", "a=sendonly\r\n");
  endpoint->Receive(hold.Text());
  EXPECT_EQ(Hub()->Take(), (std::vector<std::string>{"Hold 0"}));
  EXPECT_TRUE(endpoint->Take().empty());
  VkTCL::SMediaChannelInfo none;
  leg->SignalHoldAck(VkTCL::ResultSuccess, &none);
  RunUntilIdle();
  auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"200"}));
  EXPECT_NE(std::string(sent[0].getBody()).find("a=inactive"), std::string::npos);
  EXPECT_EQ(StateOf(), St::OnHoldActive);

  // A keep-alive while holding, then one without an offer: both answered with the held offer.
  for (const std::string& body : {Sdp(4000, "0", "a=sendonly\r\n"), std::string()}) {
    Request again = InDialog(leg, "INVITE", body.empty() ? 4 : 3);
    again.body = body;
    endpoint->Receive(again.Text());
    sent = endpoint->Take();
    ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"200"})) << body;
    EXPECT_NE(std::string(sent[0].getBody()).find("a=inactive"), std::string::npos);
    EXPECT_NE(std::string(sent[0].getBody()).find("m=audio 1234 "), std::string::npos) << sent[0].getBody();
  }

  Request retrieve = InDialog(leg, "INVITE", 5);
  retrieve.body = Sdp(4002, "0");
  endpoint->Receive(retrieve.Text());
  EXPECT_EQ(Hub()->Take(), (std::vector<std::string>{"Activate G711u"}));
  VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
  leg->SignalConnect(&channel, false, false, nullptr);
  RunUntilIdle();
  sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"200"}));
  EXPECT_EQ(sent[0].header(sipstack::h_CSeq).sequence(), 5u);
  EXPECT_EQ(std::string(sent[0].getBody()).find("a=sendonly"), std::string::npos);
  EXPECT_EQ(StateOf(), St::Connected);
}

TEST_F(MidCall, ReInvitesTheLegCannotTakeGetAnAnswer) {
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  // Receive-only is refused; a refused hold gets 606.
  Request recvonly = InDialog(leg, "INVITE", 2);
  recvonly.body = Sdp(4000, "0", "a=recvonly\r\n");
  endpoint->Receive(recvonly.Text());
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"415"}));
  Hub()->holdAnswer = 1;
  Request hold = InDialog(leg, "INVITE", 3);
  endpoint->Receive(hold.Text());
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"606"}));
  EXPECT_EQ(StateOf(), St::Connected);
  // The other side holds; the phone's re-INVITE crossing ours gets 491.
  Hub()->holdAnswer = 0;
  leg->SignalHold(7);
  RunUntilIdle();
  auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"INVITE"}));
  EXPECT_NE(std::string(sent[0].getBody()).find("a=sendonly"), std::string::npos);
  EXPECT_NE(std::string(sent[0].getBody()).find("m=audio 1234 "), std::string::npos);
  EXPECT_TRUE(Header(sent[0], "X-TARVOHoldMusicId").empty());
  EXPECT_EQ(StateOf(), St::HoldInviteSent);
  Request glare = InDialog(leg, "INVITE", 4);
  glare.body = Sdp(4000, "0");
  endpoint->Receive(glare.Text());
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"491"}));
  // The phone's 200 is acknowledged; while held, SignalHold only names the music.
  endpoint->Receive(ResponseTo(sent[0], 200, "ph1", "", Sdp(4000, "0")));
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"ACK"}));
  EXPECT_EQ(StateOf(), St::OnMediaReceiveOnly);
  leg->SignalHold(7);
  sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"INFO"}));
  EXPECT_EQ(Header(sent[0], "X-TARVOHoldMusicId"), "7");
}

// Inside a dialog its From and To stay what they are, also once the party behind the leg changed (a
// transfer): the new party is named by P-Asserted-Identity instead.
TEST_F(MidCall, AReInviteKeepsTheDialogsFromAndToWhenThePeerChanged) {
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  Hub()->peer = VkTCL::SAddressParams{L"203", true};
  leg->SignalHold(7);
  RunUntilIdle();
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"INVITE"}));
  const sipstack::NameAddr& from = sent[0].header(sipstack::h_From);
  EXPECT_EQ(from.uri().user(), "201");
  EXPECT_EQ(from.uri().host(), "pbx.example");
  EXPECT_EQ(from.param(sipstack::p_tag), leg->GetLocalTag());
  const sipstack::NameAddr& to = sent[0].header(sipstack::h_To);
  EXPECT_EQ(to.uri().user(), "100");
  EXPECT_EQ(to.param(sipstack::p_tag), "ph1");
  ASSERT_TRUE(sent[0].exists(sipstack::h_PAssertedIdentities));
  EXPECT_EQ(sent[0].header(sipstack::h_PAssertedIdentities).front().uri().user(), "203");
}

// The control layer holds from its own thread while this thread, as the leg's event thread, takes
// the phone's keep-alive re-INVITEs and answers the leg's hold and retrieve offers. Built for the
// thread sanitizer: a race on the leg's state or dialog is reported there.
TEST_F(MidCall, SignalHoldFromTheControlThreadWhileThePhoneReInvites) {
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  constexpr int kRounds = 150;
  std::atomic<int> round{0};
  std::thread control([&] {
    // One hold per round of the phone, sent while that round runs.
    for (int i = 0; i < kRounds; ++i) {
      while (round.load() < i) std::this_thread::yield();
      leg->SignalHold(i % 3);
    }
  });
  std::map<uint32_t, int> finals;  // CSeq of the phone's re-INVITE -> final answers
  int offers = 0, musicInfos = 0;
  auto handle = [&](const std::vector<sipstack::SipMessage>& sent) {
    for (const auto& m : sent) {
      if (m.isResponse() && m.header(sipstack::h_CSeq).method() == sipstack::INVITE &&
          m.header(sipstack::h_StatusLine).statusCode() >= 200) {
        ++finals[m.header(sipstack::h_CSeq).sequence()];
      } else if (m.isRequest() && m.header(sipstack::h_RequestLine).method() == sipstack::INVITE) {
        ++offers;
        endpoint->Receive(ResponseTo(m, 200, "ph1", "", Sdp(4000, "0")));
      } else if (m.isRequest() && !Header(m, "X-TARVOHoldMusicId").empty()) {
        ++musicInfos;
      }
    }
  };
  VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
  uint32_t cseq = 2;
  for (int i = 0; i < kRounds; ++i) {
    round = i;
    Request keepAlive = InDialog(leg, "INVITE", cseq++);
    keepAlive.body = Sdp(4000, "0");
    endpoint->Receive(keepAlive.Text());
    // The control layer retrieves what it held, so that the holds keep coming.
    if (StateOf() == St::OnMediaReceiveOnly) leg->SignalConnect(&channel, false, false, nullptr);
    RunUntilIdle();
    handle(endpoint->Take());
  }
  round = kRounds;
  control.join();
  for (int i = 0; i < 4; ++i) {
    RunUntilIdle();
    handle(endpoint->Take());
  }
  Hub()->Take();
  // Every re-INVITE of the phone was answered once, whatever state it met.
  ASSERT_EQ(finals.size(), static_cast<size_t>(kRounds));
  for (const auto& [number, count] : finals) EXPECT_EQ(count, 1) << "CSeq " << number;
  const unsigned state = StateOf();
  EXPECT_TRUE(state == St::Connected || state == St::OnMediaReceiveOnly || state == St::HoldInviteSent ||
              state == St::ActivateInviteSent)
      << St::Name(state);
  EXPECT_LE(VkSIPCallProbe::InviteCSeqs(*leg).size(), 1u);
  // Both of SignalHold's ways were taken: a hold offer, and the music named to a held phone.
  EXPECT_GT(offers, 0);
  EXPECT_GT(musicInfos, 0);
}

// The control layer connects while the leg's own hold or activate re-INVITE is still out (the other
// side's channels open one after the other, a retrieve right behind the hold): no second offer crosses
// the first, and once it is answered the newest media follow in a re-INVITE of their own.
TEST_F(MidCall, AConnectWhileTheLegsReInviteIsOutFollowsItsAnswer) {
  const auto media = [](int port) {
    return VkTCL::SMediaChannelInfo(Tools::SIpAddress(198, 51, 100, 7, port), port + 1, VkTCL::CodecType::G711u, 20);
  };
  struct Case {
    const char* name;
    bool held;                       // the leg's re-INVITE activates a held phone with port 7000 (else it holds)
    std::vector<int> whileOut;       // the ports the control layer connects with meanwhile
    int followingPort;               // the port of the re-INVITE after the answer, 0 none
    unsigned stateAfterTheAnswer;
  };
  const Case cases[] = {
      {"new media while activating", true, {7002}, 7002, St::ActivateInviteSent},
      {"the newest of two", true, {7002, 7004}, 7004, St::ActivateInviteSent},
      {"the media just offered again", true, {7000}, 0, St::Connected},
      {"a retrieve while holding", false, {7000}, 7000, St::ActivateInviteSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    VkSIPCall* leg = Connected();
    ASSERT_TRUE(leg);
    leg->SignalHold(0);
    RunUntilIdle();
    auto out = LastSent(endpoint->Take(), "INVITE");
    ASSERT_NE(out, nullptr);
    if (c.held) {
      endpoint->Receive(ResponseTo(*out, 200, "ph1", "", Sdp(4000, "0")));
      ASSERT_EQ(StateOf(), St::OnMediaReceiveOnly);
      endpoint->Take();
      VkTCL::SMediaChannelInfo channel = media(7000);
      leg->SignalConnect(&channel, false, false, nullptr);
      RunUntilIdle();
      out = LastSent(endpoint->Take(), "INVITE");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(StateOf(), St::ActivateInviteSent);
    }
    const unsigned waiting = StateOf();
    Hub()->Take();
    Trace().Clear();
    for (int port : c.whileOut) {
      VkTCL::SMediaChannelInfo channel = media(port);
      leg->SignalConnect(&channel, false, false, nullptr);
    }
    RunUntilIdle();
    EXPECT_TRUE(endpoint->Take().empty()) << "no offer crosses the open one";
    EXPECT_EQ(StateOf(), waiting);
    EXPECT_FALSE(Trace().Contains("Unexpected event"));

    endpoint->Receive(ResponseTo(*out, 200, "ph1", "", Sdp(4000, "0")));
    RunUntilIdle();
    const auto sent = endpoint->Take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Kind(sent.front()), "ACK");
    const auto following = LastSent(sent, "INVITE");
    EXPECT_EQ(StateOf(), c.stateAfterTheAnswer);
    if (c.followingPort == 0) {
      EXPECT_EQ(following, nullptr);
    } else {
      ASSERT_NE(following, nullptr);
      const std::string body = following->getBody();
      EXPECT_NE(body.find("c=IN IP4 198.51.100.7"), std::string::npos) << body;
      EXPECT_NE(body.find("m=audio " + std::to_string(c.followingPort) + " "), std::string::npos) << body;
      EXPECT_EQ(body.find("a=sendonly"), std::string::npos) << body;
      EXPECT_EQ(body.find("a=inactive"), std::string::npos) << body;
      endpoint->Receive(ResponseTo(*following, 200, "ph1", "", Sdp(4000, "0")));
      RunUntilIdle();
      EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"ACK"});
    }
    EXPECT_EQ(StateOf(), St::Connected);
    EXPECT_FALSE(Trace().Contains("Unexpected event"));
  }
}

TEST_F(MidCall, AFaxReInviteWaitsUntilTheControlLayerConnectsWithT38) {
  const VkTCL::SMediaChannelInfo audio(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
  VkTCL::SMediaChannelInfo dummyT38;
  dummyT38.codec = VkTCL::CodecType::T38;
  const std::string fax = Sdp(4000, "0") + "m=image 4010 udptl t38\r\n";
  struct Case {
    bool withDummyT38;  // the control layer's media still hold a T.38 channel without address
    int connectAnswer;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {true, 0, {}},
      {false, 0, {"200"}},
      {true, 1, {"488"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.withDummyT38) + " " + std::to_string(c.connectAnswer));
    TearDown();
    SetUp();
    VkSIPCall* leg = Connected();
    ASSERT_TRUE(leg);
    VkTCL::SMediaChannelInfoList media;
    media.Add(audio);
    if (c.withDummyT38) media.Add(dummyT38);
    VkSIPCallProbe::SetT38Simulation(*leg, true);
    VkSIPCallProbe::SetLastTclMedia(*leg, media);
    Hub()->connectAnswer = c.connectAnswer;
    Request reinvite = InDialog(leg, "INVITE", 2);
    reinvite.body = fax;
    endpoint->Receive(reinvite.Text());
    // Only the T.38 channel goes to the control layer.
    EXPECT_EQ(Hub()->Take(), (std::vector<std::string>{"Connect T.38"}));
    auto sent = endpoint->Take();
    EXPECT_EQ(Kinds(sent), c.answer);
    if (!c.answer.empty()) {
      if (c.answer[0] == "200") {
        EXPECT_NE(std::string(sent[0].getBody()).find("m=audio 6000 "), std::string::npos);
      }
      continue;
    }
    // The control layer's T.38 address answers the parked INVITE; an audio connect would not.
    VkTCL::SMediaChannelInfo otherAudio = audio;
    leg->SignalConnect(&otherAudio, false, false, nullptr);
    RunUntilIdle();
    EXPECT_TRUE(endpoint->Take().empty());
    VkTCL::SMediaChannelInfo t38(Tools::SIpAddress(198, 51, 100, 7, 6100), 0, VkTCL::CodecType::T38, 0);
    leg->SignalConnect(&t38, false, false, nullptr);
    RunUntilIdle();
    sent = endpoint->Take();
    ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"200"}));
    EXPECT_EQ(sent[0].header(sipstack::h_CSeq).sequence(), 2u);
    EXPECT_NE(std::string(sent[0].getBody()).find("m=image 6100 udptl t38"), std::string::npos) << sent[0].getBody();
    EXPECT_EQ(StateOf(), St::Connected);
  }
}

TEST_F(MidCall, InfoIsAlwaysAnsweredAndDigitsGoOutOnePerInfo) {
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  struct Case {
    std::string body, extra, log;
  };
  const Case cases[] = {
      {"Signal=1 1\r\nDuration=160\r\n", "", "DTMF # 160"},
      {"Signal=16\r\nDuration=160\r\n", "", ""},
      {"Signal=##\r\nDuration=160\r\n", "", ""},
      {"Signal=3\r\nDuration=-5\r\n", "", ""},
      // A foreign phone names no hold music and books no callbacks.
      {"", "X-TARVOHoldMusicId: -2\r\n", ""},
      {"", "X-TARVOCallbackType: 1\r\n", ""},
  };
  uint32_t cseq = 2;
  for (const Case& c : cases) {
    Request info = InDialog(leg, "INFO", cseq++);
    info.body = c.body;
    info.contentType = "application/dtmf-relay";
    info.extra = c.extra;
    endpoint->Receive(info.Text());
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"200"})) << c.body << c.extra;
    EXPECT_EQ(Hub()->Take(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  VkTCL::SAddressParams digits(L"12#A", true);
  leg->SignalDial(&digits);
  RunUntilIdle();
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"INFO", "INFO", "INFO"}));
  EXPECT_EQ(std::string(sent[2].getBody()), "Signal=#\r\nDuration=250\r\n");
}

TEST_F(MidCall, OwnClientsGetChargesAndMayAskForCallbacks) {
  device->type = VkTCL::DeviceType::Phone;
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  leg->SignalChargingInfo(L"EUR", 125, 0.01);
  leg->SignalCBReqDone(1, VkTCL::ResultBusy, 0);
  RunUntilIdle();
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"INFO", "INFO"}));
  EXPECT_EQ(Header(sent[0], "AOC"),
            "charging;type=active;charging-info=currency;currency=EUR;currency-type=iso4217-a;amount=125;multiplier=0.010");
  EXPECT_EQ(Header(sent[1], "X-TARVOCallbackType"), "1");
  EXPECT_EQ(Header(sent[1], "X-TARVOCallbackResult"), "2");
  const std::pair<std::string, std::string> received[] = {
      {"X-TARVOCallbackType: 1\r\n", "CallbackRequest 1"},
      {"X-TARVOCallbackType: 1\r\nX-TARVOCallbackResult: 0\r\n", "CallbackRequestDone 1 0"},
      {"X-TARVOCallbackType: 2\r\n", ""},
      {"AOC: Currency=USD;AMOUNT=3;Multiplier=0.5\r\n", "ChargingInfo USD 3 0.5"},
      {"X-TARVOHoldMusicId: 4\r\n", "Hold 4"},
      {"X-TARVOHoldMusicId: -2\r\n", ""},
  };
  uint32_t cseq = 2;
  for (const auto& [extra, log] : received) {
    Request info = InDialog(leg, "INFO", cseq++);
    info.extra = extra;
    endpoint->Receive(info.Text());
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"200"})) << extra;
    EXPECT_EQ(Hub()->Take(), log.empty() ? std::vector<std::string>{} : std::vector<std::string>{log}) << extra;
  }
}

TEST_F(MidCall, StandardPhonesGetNoCharges) {
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  leg->SignalChargingInfo(L"EUR", 125, 0.01);
  RunUntilIdle();
  EXPECT_TRUE(endpoint->Take().empty());
}

TEST_F(MidCall, BadReferGetsItsAnswerAndTheCallStays) {
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  const std::pair<std::string, std::string> cases[] = {
      {"", "400"},
      {"Refer-To: <sip:@127.0.0.1>\r\n", "400"},
      {"Refer-To: <sip:300@127.0.0.1?Replaces=nosuchcall>\r\n", "500"},
      {"Refer-To: <sip:300@127.0.0.1?Replaces=" + leg->GetCallId() + ">\r\n", "481"},
      {"Refer-To: <sip:300@127.0.0.1?Replaces=call-1%00x%3Bto-tag%3Da%3Bfrom-tag%3Db>\r\n", "400"},
      {"Refer-To: sip:300@\r\n", "400"},
      {"Refer-To: <>\r\n", "400"},
  };
  uint32_t cseq = 2;
  for (const auto& [extra, code] : cases) {
    Request refer = InDialog(leg, "REFER", cseq++);
    refer.extra = extra;
    endpoint->Receive(refer.Text());
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{code})) << extra;
    EXPECT_EQ(StateOf(), St::Connected);
  }
}

TEST_F(MidCall, ABlindReferToAnOverlongOrOddUserIsCarriedOutAsDialled) {
  for (const std::string& user : {std::string(2048, '7'), std::string("30%000")}) {
    TearDown();
    SetUp();
    VkSIPCall* leg = Connected();
    ASSERT_TRUE(leg);
    Request refer = InDialog(leg, "REFER", 2);
    refer.extra = "Refer-To: <sip:" + user + "@127.0.0.1>\r\n";
    endpoint->Receive(refer.Text());
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"202", "NOTIFY"}));
    // The user part goes to the control layer as it stands, not unescaped.
    const auto log = Hub()->Take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Dial " + user + "!");
    Hub()->DisconnectAll(VkTCL::ResultUnknownNumber, false);
    RunUntilIdle();
    EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"NOTIFY"}));
    EXPECT_EQ(StateOf(), St::Connected);
    EXPECT_EQ(endpoint->GetCallCount(), 1u);
  }
}

TEST_F(MidCall, BlindReferStartsANewLegAndReportsItsOutcome) {
  VkSIPCall* leg = Connected();
  ASSERT_TRUE(leg);
  Request refer = InDialog(leg, "REFER", 2);
  refer.extra = "Refer-To: <sip:300@127.0.0.1>\r\n";
  endpoint->Receive(refer.Text());
  auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"202", "NOTIFY"}));
  EXPECT_EQ(Header(sent[1], "Subscription-State"), "active;expires=30");
  EXPECT_NE(std::string(sent[1].getBody()).find("SIP/2.0 100 Trying"), std::string::npos);
  EXPECT_EQ(endpoint->GetCallCount(), 2u);
  FakeHub* blindHub = Hub();
  EXPECT_EQ(blindHub->Take(), (std::vector<std::string>{"OwnAddress 200", "Dial 300!"}));
  // A second REFER while the first runs.
  Request again = InDialog(leg, "REFER", 3);
  again.extra = "Refer-To: <sip:301@127.0.0.1>\r\n";
  endpoint->Receive(again.Text());
  EXPECT_EQ(Kinds(endpoint->Take()), (std::vector<std::string>{"491"}));
  // The dialled party is busy: the phone learns it and keeps its call.
  blindHub->DisconnectAll(VkTCL::ResultBusy, false);
  RunUntilIdle();
  sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"NOTIFY"}));
  EXPECT_NE(std::string(sent[0].getBody()).find("SIP/2.0 486 Busy Here"), std::string::npos);
  EXPECT_EQ(Header(sent[0], "Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(StateOf(), St::Connected);
  EXPECT_EQ(endpoint->GetCallCount(), 1u);
}

}  // namespace
}  // namespace calltest
