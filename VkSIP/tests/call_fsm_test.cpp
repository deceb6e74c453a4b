// The SIP call leg's state machine: its table against the typed fixture, how one event runs through
// it, its timers on a virtual clock (2xx repeats, state time-outs, the session timer), and every
// event in every state a call can reach, each request answered once.
#include <fstream>
#include <set>

#include "CallTestSupport.h"

namespace {

using namespace calltest;
using VkSIP::CallEvt::Count;
namespace St = VkSIP::CallState;
namespace Ev = VkSIP::CallEvt;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Environment());

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CallTable, BuiltTableEqualsTheTypedFixture) {
  ASSERT_NE(VkSIPCall::GetStateTable(), nullptr);
  const std::string fixture = ReadFile(std::string(TARVO_TEST_SOURCE_DIR) + "/call_transitions.csv");
  ASSERT_FALSE(fixture.empty());
  const std::string built = VkSIPCall::DumpStateTableCsv();
  std::istringstream a(built), b(fixture);
  std::string rowA, rowB;
  int row = 0;
  while (std::getline(b, rowB)) {
    ASSERT_TRUE(std::getline(a, rowA)) << "row " << row;
    // Cell by cell, so that a difference names its state and event.
    std::istringstream ca(rowA), cb(rowB);
    std::string cellA, cellB;
    int column = 0;
    while (std::getline(cb, cellB, ',')) {
      std::getline(ca, cellA, ',');
      EXPECT_EQ(cellA, cellB) << "row " << row << " column " << column;
      ++column;
    }
    EXPECT_EQ(column, Count + 1);
    ++row;
  }
  EXPECT_EQ(row, 24);
}

class CallFsm : public CallFixture {};

TEST_F(CallFsm, AnEventWithoutActionChangesNothingAndAnErrorEventKeepsTheState) {
  VkSIPCall* leg = IncomingConnected();
  ASSERT_EQ(StateOf(), St::Connected);
  endpoint->Take();
  Trace().Clear();
  // evtFsmTimeout has no action in Connected: traced, no leave or entry function.
  leg->QueueEvent(new VkSIP::VkSIPCallEvent(Ev::FsmTimeout, "evtFsmTimeout"));
  RunUntilIdle();
  EXPECT_TRUE(Trace().Contains("Connected\tevtFsmTimeout\tNo transition"));
  EXPECT_TRUE(Trace().Contains("() Connected --evtFsmTimeout--> Connected (Result: 0)"));
  // A signal the state does not expect meets the error action and stays.
  leg->SignalDeflect(nullptr);
  RunUntilIdle();
  EXPECT_TRUE(Trace().Contains("###### Unexpected event evtSigDeflect in state Connected. ######"));
  EXPECT_EQ(StateOf(), St::Connected);
  EXPECT_TRUE(endpoint->Take().empty());
}

TEST_F(CallFsm, ATransferTargetLegStartsWithoutItsEntryFunctionAndDisconnectedTakesNothing) {
  VkSIPCall* leg = endpoint->AddCall("target@x", device, 77, St::PassiveTransferTarget);
  ASSERT_NE(leg, nullptr);
  EXPECT_EQ(VkSIPCallProbe::CurrentState(*leg), St::PassiveTransferTarget);
  // No state timer runs: the virtual clock passes its 10 s without a time-out.
  Advance(15000);
  EXPECT_EQ(StateOf("target@x"), St::PassiveTransferTarget);
  // A second leg for the same Call-ID is refused.
  EXPECT_EQ(endpoint->AddCall("target@x", device, 78, St::Idle), nullptr);
}

TEST_F(CallFsm, ARequestQueuedForAnEndedLegIsAnswered481) {
  VkSIPCall* leg = IncomingConnected();
  endpoint->Receive(PhoneRequest(leg, "BYE", 2).Text());
  ASSERT_EQ(StateOf(), St::Disconnected);
  endpoint->Take();
  // The leg is out of the list; an INFO that was already on its queue is answered there.
  const Request info = PhoneRequest(leg, "INFO", 3);
  auto parsed = sipstack::SipMessage::make(info.Text());
  auto* holder = new VkSIP::VkSIPMessage(parsed.message.release());
  leg->QueueEvent(new VkSIP::VkSIPCallSipMsgEvent(Ev::Info, "evtInfo", holder));
  RunUntilIdle();
  EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"481"});
}

// ---- timers ---------------------------------------------------------------------------------------

TEST_F(CallFsm, AnUnacknowledged2xxIsRepeatedTenTimesThenTheLegSaysBye) {
  IncomingConnecting();
  ASSERT_EQ(StateOf(), St::Connecting);
  const uint32_t start = Now();
  endpoint->Take();
  Advance(40000);
  std::vector<uint32_t> repeats;
  uint32_t byeAt = 0;
  {
    std::lock_guard<std::mutex> guard(endpoint->mutex);
    for (size_t i = 0; i < endpoint->sent.size(); ++i) {
      if (Kind(endpoint->sent[i]) == "200") repeats.push_back(endpoint->sentAt[i] - start);
      if (Kind(endpoint->sent[i]) == "BYE") byeAt = endpoint->sentAt[i] - start;
    }
  }
  EXPECT_EQ(repeats, (std::vector<uint32_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  EXPECT_EQ(byeAt, 35500u);
  EXPECT_EQ(StateOf(), St::Disconnected);
}

TEST_F(CallFsm, AnEventHandledInConnectingDoublesTheIntervalWithoutARepeat) {
  // Each, handled 200 ms in, re-enters Connecting: the next repeat is due 1000 ms from then.
  struct Case {
    std::string name;
    std::function<void(VkSIPCall&)> handle;
    std::vector<std::string> sent;  // what the event itself sends
  };
  const Case cases[] = {
      {"UPDATE",
       [this](VkSIPCall& leg) {
         Request update;
         update.method = "UPDATE";
         update.cseq = 2;
         update.toTag = std::string(leg.GetLocalTag());
         endpoint->Receive(update.Text());
       },
       {"200"}},
      {"charges", [](VkSIPCall& leg) { leg.SignalChargingInfo(L"EUR", 125, 0.01); }, {"INFO"}},
      {"callback done", [](VkSIPCall& leg) { leg.SignalCBReqDone(1, VkTCL::ResultBusy, 0); }, {"INFO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    device->type = VkTCL::DeviceType::Phone;  // an own client: charges and callbacks go out
    VkSIPCall* leg = IncomingConnecting();
    ASSERT_TRUE(leg);
    endpoint->Take();
    const uint32_t start = Now();
    Advance(200);
    c.handle(*leg);
    RunUntilIdle();
    EXPECT_EQ(Kinds(endpoint->Take()), c.sent);
    EXPECT_EQ(StateOf(), St::Connecting);
    Advance(1100);
    std::lock_guard<std::mutex> guard(endpoint->mutex);
    ASSERT_EQ(endpoint->sent.size(), 1u);
    EXPECT_EQ(Kind(endpoint->sent[0]), "200");
    EXPECT_EQ(endpoint->sentAt[0] - start, 1200u);
  }
}

TEST_F(CallFsm, AnInviteWithoutAnyAnswerEndsAfterTenSecondsUnreachable) {
  OutgoingInviteSent();
  ASSERT_EQ(VkSIPCallProbe::CurrentState(*legs.back()->leg), St::InviteSent);
  Hub()->Take();
  endpoint->Take();
  Advance(9999);
  EXPECT_EQ(VkSIPCallProbe::CurrentState(*legs.back()->leg), St::InviteSent);
  Advance(1);
  EXPECT_EQ(VkSIPCallProbe::CurrentState(*legs.back()->leg), St::Disconnected);
  EXPECT_EQ(Hub()->Take().front(), "Disconnect ResultUnreachable");
  EXPECT_EQ(Kinds(endpoint->Take()), std::vector<std::string>{"CANCEL"});
}

TEST_F(CallFsm, StopTimerReleasesTheReferenceOfEveryPendingTimer) {
  VkSIPCall* leg = IncomingConnecting();
  const int before = leg->GetRefCount();
  leg->StopTimer();
  EXPECT_EQ(leg->GetRefCount(), before - 1);  // the Connecting timer's
  leg->StopTimer();
  EXPECT_EQ(leg->GetRefCount(), before - 1);
}

// ---- every event in every state a call reaches ----------------------------------------------------

// Brings a fresh leg into `state`; null when no flow of this build reaches it.
struct Recipe {
  unsigned state;
  std::function<VkSIPCall*(CallFixture&)> make;
};

class EveryEvent : public CallFixture, public ::testing::WithParamInterface<int> {};

// A second call of the phone, connected; the fixture keeps its reference.
VkSIPCall* SecondCall(CallFixture& f) {
  Request second;
  second.callId = "call-2@192.0.2.10";
  second.fromTag = "ph2";
  return f.IncomingConnected(second);
}

// The leg the control side's newest hub reports for (a blind-transfer leg has no Call-ID of the phone).
VkSIPCall* NewestLeg(CallFixture& f) {
  FakeHub* hub = f.Hub();
  if (!hub || !hub->GetFirstCall().call) return nullptr;
  auto* leg = static_cast<VkSIPCall*>(hub->GetFirstCall().call->GetBaseCall());
  VK_INCREF(leg);
  f.legs.emplace_back(std::make_unique<LegRef>(leg));
  return leg;
}

VkSIPCall* BlindReferAccepted(CallFixture& f) {
  VkSIPCall* leg = f.IncomingConnected();
  f.endpoint->Receive(PhoneRequest(leg, "REFER", 2, "Refer-To: <sip:300@127.0.0.1>\r\n").Text());
  return leg;
}

// The leg's own hold INVITE answered by the phone.
VkSIPCall* HeldByTheServer(CallFixture& f) {
  VkSIPCall* leg = f.IncomingConnected();
  leg->SignalHold(0);
  RunUntilIdle();
  f.endpoint->Receive(ResponseTo(*CallFixture::LastSent(f.endpoint->Take(), "INVITE"), 200, "ph1", "", Sdp(4000, "0")));
  return leg;
}

// The request of event `number` on `leg` as its peer would send it, or "" for a non-request.
std::string PeerRequest(VkSIPCall& leg, int number, bool incoming) {
  const char* method = nullptr;
  switch (number) {
    case Ev::Invite: method = "INVITE"; break;
    case Ev::Cancel: method = "CANCEL"; break;
    case Ev::Ack: method = "ACK"; break;
    case Ev::Bye: method = "BYE"; break;
    case Ev::Info: method = "INFO"; break;
    case Ev::Notify: method = "NOTIFY"; break;
    case Ev::Refer: method = "REFER"; break;
    case Ev::Update: method = "UPDATE"; break;
    default: return std::string();
  }
  Request r;
  r.method = method;
  r.callId = leg.GetCallId();
  r.cseq = (number == Ev::Cancel || number == Ev::Ack) ? 1 : 30;
  if (number == Ev::Cancel) r.branch = "z9hG4bK-INVITE-1";
  if (incoming) {
    // A leg without a dialog of its own (the blind-transfer leg) still gets a well-formed request.
    r.fromTag = leg.GetRemoteTag().empty() ? "peer" : std::string(leg.GetRemoteTag());
    if (number != Ev::Cancel) r.toTag = std::string(leg.GetLocalTag());
  } else {
    r.fromTag = leg.GetRemoteTag().empty() ? "callee" : std::string(leg.GetRemoteTag());
    r.toTag = std::string(leg.GetLocalTag());
  }
  if (number == Ev::Invite) r.body = Sdp();
  return r.Text();
}

TEST_P(EveryEvent, NoStateCrashesAndEveryRequestGetsOneFinalAnswer) {
  const int number = GetParam();
  const std::vector<Recipe> recipes = {
      {St::Idle, [](CallFixture& f) { return f.OutgoingIdle(); }},
      {St::InviteSent, [](CallFixture& f) { return f.OutgoingInviteSent(); }},
      {St::Calling,
       [](CallFixture& f) {
         VkSIPCall* leg = f.OutgoingInviteSent();
         f.endpoint->Receive(ResponseTo(*CallFixture::LastSent(f.endpoint->Take(), "INVITE"), 183));
         return leg;
       }},
      {St::Ringing,
       [](CallFixture& f) {
         VkSIPCall* leg = f.OutgoingInviteSent();
         f.endpoint->Receive(ResponseTo(*CallFixture::LastSent(f.endpoint->Take(), "INVITE"), 180));
         return leg;
       }},
      {St::Proceeding, [](CallFixture& f) { return f.IncomingProceeding(); }},
      {St::Connecting, [](CallFixture& f) { return f.IncomingConnecting(); }},
      {St::ConnectingDisc,
       [](CallFixture& f) {
         VkSIPCall* leg = f.IncomingConnecting();
         leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
         RunUntilIdle();
         return leg;
       }},
      {St::Connected, [](CallFixture& f) { return f.IncomingConnected(); }},
      {St::InviteWithAuthSent,
       [](CallFixture& f) {
         f.config->sipUser = L"alice";
         f.config->sipPassword = L"secret";
         VkSIPCall* leg = f.OutgoingInviteSent();
         f.endpoint->Receive(ResponseTo(*CallFixture::LastSent(f.endpoint->Take(), "INVITE"), 401, "callee",
                                        "WWW-Authenticate: Digest realm=\"pbx.example\", nonce=\"n\"\r\n"));
         return leg;
       }},
      {St::HoldInviteSent,
       [](CallFixture& f) {
         VkSIPCall* leg = f.IncomingConnected();
         leg->SignalHold(0);
         RunUntilIdle();
         return leg;
       }},
      {St::OnMediaReceiveOnly, HeldByTheServer},
      {St::ActivateInviteSent,
       [](CallFixture& f) {
         VkSIPCall* leg = HeldByTheServer(f);
         VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
         leg->SignalConnect(&channel, false, false, nullptr);
         RunUntilIdle();
         return leg;
       }},
      {St::OnHoldActive,
       [](CallFixture& f) {
         VkSIPCall* leg = f.IncomingConnected();
         f.endpoint->Receive(PhoneRequest(leg, "INVITE", 2, "", Sdp(4000, "0", "a=sendonly\r\n")).Text());
         VkTCL::SMediaChannelInfo none;
         leg->SignalHoldAck(VkTCL::ResultSuccess, &none);
         RunUntilIdle();
         return leg;
       }},
      {St::PassiveTransfer,
       [](CallFixture& f) {
         VkSIPCall* leg = f.IncomingConnected();
         VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
         leg->SignalMediaInfoReq(&channel);
         RunUntilIdle();
         return leg;
       }},
      {St::ActiveTransfer,
       [](CallFixture& f) {
         VkSIPCall* leg = f.IncomingConnected();
         VkSIPCall* other = SecondCall(f);
         leg->SignalTransfer(other);
         RunUntilIdle();
         return leg;
       }},
      {St::PassiveTransferPending,
       [](CallFixture& f) {
         f.device->type = VkTCL::DeviceType::SIPLink;
         f.config->hasSettings = true;
         f.config->settings.proxyHost = L"192.0.2.20";
         f.config->settings.sipDomain = L"provider.example";
         VkSIPCall* leg = f.IncomingConnected();
         f.Hub()->peerMedia.Add(
             VkTCL::SMediaChannelInfo(Tools::SIpAddress(198, 51, 100, 9, 7000), 7001, VkTCL::CodecType::G711u, 20));
         f.endpoint->Receive(PhoneRequest(leg, "REFER", 2, "Refer-To: <sip:300@192.0.2.20>\r\n").Text());
         return leg;
       }},
      {St::BlindCallTransfer,
       [](CallFixture& f) {
         BlindReferAccepted(f);
         return NewestLeg(f);
       }},
      {St::DiscPendingBCT,
       [](CallFixture& f) {
         VkSIPCall* leg = BlindReferAccepted(f);
         f.endpoint->Receive(PhoneRequest(leg, "BYE", 3).Text());
         return leg;
       }},
      {St::PassiveTransferTarget,
       [](CallFixture& f) {
         VkSIPCall* leg = f.endpoint->AddCall("ptt@x", f.device, 90, St::PassiveTransferTarget);
         f.endpoint->PrepareCall(leg);
         VK_INCREF(leg);
         f.legs.emplace_back(std::make_unique<LegRef>(leg));
         return leg;
       }},
      {St::Canceling,
       [](CallFixture& f) {
         VkSIPCall* leg = f.OutgoingInviteSent();
         f.endpoint->Receive(ResponseTo(*CallFixture::LastSent(f.endpoint->Take(), "INVITE"), 180));
         leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
         RunUntilIdle();
         return leg;
       }},
      {St::Disconnecting,
       [](CallFixture& f) {
         VkSIPCall* leg = f.OutgoingInviteSent();
         leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
         RunUntilIdle();
         return leg;
       }},
      {St::DisconnectPending,
       [](CallFixture& f) {
         VkSIPCall* leg = f.IncomingConnected();
         leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
         RunUntilIdle();
         return leg;
       }},
      {St::Disconnected,
       [](CallFixture& f) {
         VkSIPCall* leg = f.IncomingProceeding();
         leg->SignalDisconnect(VkTCL::ResultBusy, false, 0);
         RunUntilIdle();
         return leg;
       }},
  };
  // Every state of the table is reached by a flow of its own.
  std::set<unsigned> reached;
  for (const Recipe& recipe : recipes) reached.insert(recipe.state);
  EXPECT_EQ(reached.size(), static_cast<size_t>(St::Count));
  for (const Recipe& recipe : recipes) {
    SCOPED_TRACE(St::Name(recipe.state));
    TearDown();
    SetUp();
    VkSIPCall* leg = recipe.make(*this);
    ASSERT_NE(leg, nullptr);
    ASSERT_EQ(VkSIPCallProbe::CurrentState(*leg), recipe.state);
    endpoint->Take();
    const bool incoming = recipe.state >= St::Proceeding && recipe.state != St::Canceling &&
                          recipe.state != St::Disconnecting && recipe.state != St::PassiveTransferTarget;
    const std::string request = PeerRequest(*leg, number, incoming);
    if (!request.empty()) {
      auto parsed = sipstack::SipMessage::make(request);
      ASSERT_TRUE(parsed.valid) << parsed.error;
      auto* holder = new VkSIP::VkSIPMessage(parsed.message.release());
      leg->QueueEvent(new VkSIP::VkSIPCallSipMsgEvent(number, VkSIP::CallEvt::Name(number), holder));
      RunUntilIdle();
      const sipstack::MethodTypes method = sipstack::getMethodType(request.substr(0, request.find(' ')));
      size_t finals = 0;
      for (const auto& m : endpoint->Take())
        if (m.isResponse() && m.header(sipstack::h_StatusLine).statusCode() >= 200 &&
            m.header(sipstack::h_CSeq).method() == method)
          ++finals;
      // An INVITE in Idle opens a call of its own: it is answered 100 and waits for the control layer;
      // one that retrieves a held call waits for the control layer's media.
      const bool waits = number == Ev::Invite && (recipe.state == St::Idle || recipe.state == St::OnHoldActive);
      EXPECT_EQ(finals, number == Ev::Ack || waits ? 0u : 1u) << request;
      if (waits && recipe.state == St::OnHoldActive) {
        EXPECT_EQ(Hub()->Take().back(), "Activate G711u");
        // Ended meanwhile, the leg still answers it.
        leg->DisconnectCall();
        RunUntilIdle();
        finals = 0;
        for (const auto& m : endpoint->Take())
          if (m.isResponse() && m.header(sipstack::h_StatusLine).statusCode() >= 200 &&
              m.header(sipstack::h_CSeq).method() == method)
            ++finals;
        EXPECT_EQ(finals, 1u);
      }
    } else if (number <= Ev::Rsp484) {
      // A response needs a request of the leg: the last INVITE it sent, or a fresh one.
      std::unique_ptr<sipstack::SipMessage> own = VkSIPCallProbe::MakeRequest(*leg, sipstack::INVITE);
      if (recipe.state == St::Idle || recipe.state == St::PassiveTransferTarget ||
          recipe.state == St::BlindCallTransfer) {
        // A leg that has sent nothing has no addresses yet: a stray answer to an INVITE of its Call-ID.
        Request stray;
        stray.callId = leg->GetCallId();
        stray.fromTag = leg->GetLocalTag().empty() ? "none" : std::string(leg->GetLocalTag());
        own = std::make_unique<sipstack::SipMessage>(sipstack::SipMessage::parse(stray.Text()));
      }
      ASSERT_TRUE(own);
      const int codes[] = {183, 180, 200, 486, 401, 422, 484};
      const int code = codes[number - Ev::Rsp1xx];
      auto parsed = sipstack::SipMessage::make(ResponseTo(*own, code, "callee",
                                                          code == 401 ? "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                                                          : code == 422 ? "Min-SE: 1800\r\n"
                                                                        : "",
                                                          code == 200 ? Sdp(5000, "0") : ""));
      ASSERT_TRUE(parsed.valid) << parsed.error;
      auto* holder = new VkSIP::VkSIPMessage(parsed.message.release());
      leg->QueueEvent(new VkSIP::VkSIPCallSipMsgEvent(number, VkSIP::CallEvt::Name(number), holder));
      RunUntilIdle();
    } else {
      // The control layer's signals and the timers, made as their senders make them.
      VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20);
      VkTCL::SMediaChannelInfoList list;
      list.Add(channel);
      VkTCL::SAddressParams address(L"300", true);
      const int kind = Ev::SigDisconnect;
      Tools::SEvent* event = nullptr;
      switch (number) {
        case Ev::BlindCallTransfer: event = new VkSIP::VkSIPCallBlindCallTransferEvent(L"", list, &kind, 20); break;
        case Ev::StartCall: event = new VkSIP::VkSIPCallStartCallEvent(list, address); break;
        case Ev::SigDial: event = new VkSIP::VkSIPCallDialEvent(L"5", false); break;
        case Ev::SigCallProceeding: event = new VkSIP::VkSIPCallCallProceedingEvent(L"300", false); break;
        case Ev::SigTonesAvailable: event = new VkSIP::VkSIPCallTonesAvailableEvent(channel); break;
        case Ev::SigAlerting: event = new VkSIP::VkSIPCallAlertingEvent(address, 0, false); break;
        case Ev::SigDeflect: event = new VkSIP::VkSIPCallDeflectEvent(L"300"); break;
        case Ev::SigConnect: event = new VkSIP::VkSIPCallConnectEvent(channel, false, address); break;
        case Ev::SigMediaInfo: event = new VkSIP::VkSIPCallMediaInfoEvent(list, true); break;
        case Ev::SigMediaInfoReq: event = new VkSIP::VkSIPCallMediaInfoReqEvent(channel); break;
        case Ev::SigTransfer: event = new VkSIP::VkSIPCallTransferEvent(nullptr); break;
        case Ev::SigTransferInfo: event = new VkSIP::VkSIPCallTransferInfoEvent(address); break;
        case Ev::SigHoldAck: event = new VkSIP::VkSIPCallHoldAckEvent(VkTCL::ResultSuccess, channel); break;
        case Ev::SigChargingInfo: event = new VkSIP::VkSIPCallChargingInfoEvent(L"EUR", 1, 0.1); break;
        case Ev::SigDTMFInfoMessage: event = new VkSIP::VkSIPCallDTMFInfoMessageEvent(2, L'5', 100); break;
        case Ev::SigCallbackRequest: event = new VkSIP::VkSIPCallCallbackRequestEvent(); break;
        case Ev::SigCallbackRequestDone:
          event = new VkSIP::VkSIPCallCallbackRequestDoneEvent(1, VkTCL::ResultSuccess, 0);
          break;
        case Ev::SigDisconnect: event = new VkSIP::VkSIPCallDisconnectEvent(VkTCL::ResultBusy, false, 0); break;
        default: event = new VkSIP::VkSIPCallEvent(number, VkSIP::CallEvt::Name(number)); break;
      }
      leg->QueueEvent(event);
      RunUntilIdle();
    }
    // Whatever happened, the leg still answers and ends cleanly.
    leg->DisconnectCall();
    Advance(61000);
  }
}

// Every event number the leg knows (4 and 6 name no event).
std::vector<int> EventNumbers() {
  std::vector<int> numbers;
  for (int n = 0; n < Count; ++n)
    if (VkSIP::CallEvt::Name(n)) numbers.push_back(n);
  return numbers;
}

INSTANTIATE_TEST_SUITE_P(AllEvents, EveryEvent, ::testing::ValuesIn(EventNumbers()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(VkSIP::CallEvt::Name(info.param));
                         });

}  // namespace
