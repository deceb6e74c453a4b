// The control layer's signals on an H.323 leg as the peer sees them: each leg's signalling channel is
// a TCP connection whose far end a test reads and decodes. Call Proceeding and Alerting once, with
// the fast-start answer of the answering codec; the Connect in its forms; digits by call state; the
// end of a leg reported once; the hold accepted; advice of charge; our Notify codes both ways; the
// in-band tones Progress.
#include "CommandRun.h"
#include "EndpointTestSupport.h"
#include "H245TestMessages.h"
#include "LegTestSupport.h"
#include "asn/AOC.h"
#include "asn/H225.h"
#include "asn/H245.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "velklib/Socket.h"

#include <memory>
#include <sstream>

namespace {

using namespace ConnTest;


// The far end of a leg's signalling channel: what the connection writes arrives here decoded.
class Wire {
public:
  // Builds a real loopback TCP pair: one end becomes the leg's signalling channel, the other is
  // the peer that Next reads. The checks do not stop the constructor, so a failed step shows up
  // again in the first Expect.
  explicit Wire(H323Connection& connection) {
    const Tools::SInAddr loopback(127, 0, 0, 1);
    // Port 0 lets the system choose a free port, so a test does not depend on a fixed one; GetPort
    // reads the choice back for the connecting socket and therefore has to come after Listen.
    listener.Listen(loopback, 5, 0);
    listener.SetReadTimeout(5000);
    auto* out = new Tools::STCPSocket;
    out->SetPort(listener.GetPort());
    // Connecting before Accept works on a single thread because TCP completes the handshake
    // against the listener's backlog; Accept then only picks up the waiting connection.
    EXPECT_TRUE(out->Connect(loopback));
    auto* in = new Tools::STCPSocket;
    EXPECT_TRUE(in->Accept(listener));
    auto* transport = new H323TransportTCP(&connection.GetEndPoint());
    EXPECT_TRUE(transport->Open(out));
    connection.AttachSignalChannel(transport);
    EXPECT_EQ(connection.GetSignalChannel(), transport);
    EXPECT_TRUE(transport->IsOpen());
    peer = std::make_unique<H323TransportTCP>(nullptr);
    EXPECT_TRUE(peer->Open(in));
    // The limit turns a message that was never sent into a failed read after two seconds instead
    // of a test that hangs.
    peer->SetReadTimeout(2000);
    // What an accepted or placed call has by then.
    connection.SetCallIdentifier(std::vector<unsigned char>(16, 0x11));
    connection.SetConferenceIdentifier(std::vector<unsigned char>(16, 0x22));
  }
  // The next message, decoded; false when none arrives.
  bool Next(H323SignalPDU& pdu) { return pdu.Read(*peer); }
  // The next message must be of the type.
  H323SignalPDU Expect(unsigned messageType) {
    // The checks here are not fatal, so the PDU is returned even when nothing arrived or the type
    // was wrong. Messages come out in sending order, so an unexpected extra message also fails the
    // Expect that follows it.
    H323SignalPDU pdu;
    EXPECT_TRUE(Next(pdu));
    EXPECT_EQ(pdu.GetQ931().GetMessageType(), messageType);
    return pdu;
  }
  // Nothing more within a short while.
  bool Quiet() {
    // The wait is short because a passing check lasts its full length. A message that does arrive
    // is consumed here and cannot be expected later. The normal limit must be put back, or later
    // Expect calls would have only 150 ms.
    peer->SetReadTimeout(150);
    H323SignalPDU pdu;
    const bool got = Next(pdu);
    peer->SetReadTimeout(2000);
    return !got;
  }

private:
  Tools::STCPSocket listener;
  std::unique_ptr<H323TransportTCP> peer;
};

// A proposed fast-start channel whose answer carries just its capability.
class ProposedChannel : public FakeChannel {
public:
  using FakeChannel::FakeChannel;
  // Returning true without touching the request accepts the channel and leaves the element as the
  // caller filled it, which is why AnsweredAudio can read the data type straight from the reverse
  // parameters.
  bool OnSendingPDU(H245_OpenLogicalChannel&) const override { return true; }
};

// The call behind a leg: its other leg's address, and what the leg reports up.
class Hub : public TclTest::FakeHub {
public:
  using FakeHub::FakeHub;
  // The address is whatever the test last stored in peer, so it has to be set before the signal
  // that asks for it; otherwise the leg gets a default one.
  int OnGetPeerAddress(VkTCL::STclCall*, VkTCL::SAddressParams& out) override {
    out = peer;
    return 0;
  }
  int OnConnect(VkTCL::STclCall*, VkTCL::SMediaChannelInfo* channel) override {
    // A copy is stored, so a test can compare the media after the leg's call has returned.
    connects.push_back(*channel);
    return 0;
  }
  int OnDisconnect(VkTCL::STclCall* call, VkTCL::CallResult result, bool late, unsigned external) override {
    // The result is recorded before the base hub handles the disconnect, so the count shows how
    // often the leg reported its end, whatever the base does with it.
    disconnects.push_back(result);
    return FakeHub::OnDisconnect(call, result, late, external);
  }
  int OnInfoMessage(VkTCL::STclCall*, VkTCL::SBaseInfoMessage* message) override {
    // The entry is the message's kind and its action number, for example "dtmf 1". A message of
    // another kind still adds an entry, an empty one, so the number of entries is the number of
    // messages handed up.
    std::ostringstream text;
    if (auto* media = dynamic_cast<VkTCL::SMediaSwitchInfoMessage*>(message)) text << "media " << media->GetAction();
    if (auto* recording = dynamic_cast<VkTCL::SRecordingInfoMessage*>(message)) text << "recording " << recording->GetAction();
    if (auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(message)) text << "dtmf " << dtmf->GetAction();
    messages.push_back(text.str());
    return 0;
  }
  VkTCL::SAddressParams peer;
  std::vector<VkTCL::SMediaChannelInfo> connects;
  std::vector<VkTCL::CallResult> disconnects;
  std::vector<std::string> messages;
};

// Address, ports and the last value are the same for each caller; the codec alone decides which
// proposed channel can be the answer.
VkTCL::SMediaChannelInfo Media(int codec) {
  return VkTCL::SMediaChannelInfo(Tools::SIpAddress(10, 0, 0, 9, 5000), 5001, codec, 20);
}

// The audio capability's alternative in a fast-start element (the answer's reverse parameters).
unsigned AnsweredAudio(const SAsnOctetString& element) {
  // The two zeros are only starting values; Decode fills the request from the element's octets.
  H245_OpenLogicalChannel open(0, 0);
  SPerStream stream(element.GetValue());
  EXPECT_TRUE(open.Decode(stream));
  EXPECT_TRUE(open.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters));
  // The data type is itself a choice whose object is the audio capability, again a choice. The tag
  // of that inner choice is the value the tests compare with a capability's GetSubType.
  const auto& audio = static_cast<const SAsnChoice&>(open.reverseLogicalChannelParameters.dataType.GetObject());
  return audio.GetTag();
}

// The cast is unchecked, so Body must fit the message type already verified by Expect. The result
// refers into the PDU, which therefore has to be a named variable that outlives it.
template <class Body>
Body& BodyOf(H323SignalPDU& pdu) {
  return static_cast<Body&>(pdu.h323_uu_pdu.h323_message_body.GetObject());
}

// Legs are numbered in the order they are created: the first Leg call belongs to CallOf(0) and
// AttachCallHub(0), the second to index 1. The tests that loop over cases create one more leg per
// case and advance their index with it.
class VktclSignals : public LegFixture {
protected:
  void SetUp() override {
    LegFixture::SetUp();
    // Each test starts as the server. Tests that need the other behaviour change this flag on the
    // shared endpoint, which affects the legs that already exist as well as later ones.
    endpoint->runningOnServer = true;
    endpoint->versionText = L"1.0";  // what every H.225.0 message names us with
    g711a = std::make_unique<H323_G711Capability>(H323_G711Capability::ALaw, 0, 20, 20);
    g729 = std::make_unique<H323_G729Capability>();
  }
  // A leg whose Disconnect and Alerting reach the handlers under test.
  RecordingConnection* Leg(bool incoming, int entityType = VkTCL::EntityType::Unknown, int entityId = 0) {
    RecordingConnection* connection = LegFixture::Leg(incoming, entityType, entityId);
    connection->passOn = true;
    return connection;
  }
  Hub& AttachCallHub(size_t index) {
    // The leg must have been created before its hub: at() throws for an index that has no call
    // yet.
    auto* leg = new TclTest::FakeLeg(calls.at(index));
    auto* hub = new Hub(leg);
    // This reference keeps the hub alive while the fixture's list holds it. The hub is a heap
    // object, so the returned reference stays valid when the list grows with further hubs.
    hub->IncRef(__FILE__, __LINE__);
    hubs.emplace_back(leg, hub);
    return *hub;
  }
  // Fast-start proposals of G.711 A-law and G.729, in that order.
  void Propose(RecordingConnection& connection) {
    // The order matters to the tests: G.729 comes second, so an answer with G.729 shows that the
    // channel was chosen by codec and not because it was the first proposal.
    connection.fastStartChannels.push_back(
        new ProposedChannel(connection, *g711a, H323Channel::IsTransmitter, VkTCL::CodecType::G711a, 20));
    connection.fastStartChannels.push_back(
        new ProposedChannel(connection, *g729, H323Channel::IsTransmitter, VkTCL::CodecType::G729, 20));
  }

  std::unique_ptr<H323Capability> g711a, g729;
};

TEST_F(VktclSignals, CallProceedingAndAlertingGoOutOnceWithTheAnsweringCodecsFastStart) {
  RecordingConnection* a = Leg(true);
  Hub& hub = AttachCallHub(0);
  hub.peer.SetAddress(L"4711");
  Wire wire(*a);
  Propose(*a);
  // The stored media of the other side names the answering codec. Of the two proposals only the
  // G.729 one matches, so the fast-start answer has one element and not two.
  a->m_MediaChannelInfoB = Media(VkTCL::CodecType::G729);
  a->AnsweredFastStart = true;  // as the server's leg sets it
  VkTCL::SAddressParams party;

  // The server answers the proposals in Call Proceeding: the G.729 one only.
  EXPECT_EQ(CallOf(0)->SignalCallProceeding(&party, false), 0);
  H323SignalPDU proceeding = wire.Expect(Q931::CallProceedingMsg);
  auto& proceedingBody = BodyOf<H225_CallProceeding_UUIE>(proceeding);
  ASSERT_EQ(proceedingBody.fastStart.GetSize(), 1);
  EXPECT_EQ(AnsweredAudio(static_cast<SAsnOctetString&>(proceedingBody.fastStart[0])), g729->GetSubType());
  // A repeated signal counts as handled and returns 0, but sends nothing. Had a second Call
  // Proceeding gone out, the Expect for Alerting below would read it and fail on the type.
  EXPECT_EQ(CallOf(0)->SignalCallProceeding(&party, false), 0);
  EXPECT_TRUE(trace.Contains("CallProceeding or Alerting already sent -> not sending H.225 CallProceeding again!"));

  EXPECT_EQ(CallOf(0)->SignalAlerting(&party, 0, 0, 0, false), 0);
  H323SignalPDU alerting = wire.Expect(Q931::AlertingMsg);
  auto& alertingBody = BodyOf<H225_Alerting_UUIE>(alerting);
  ASSERT_TRUE(alertingBody.HasOptionalField(H225_Alerting_UUIE::e_alertingAddress));
  EXPECT_EQ(alertingBody.alertingAddress.GetSize(), 1);
  EXPECT_EQ(alertingBody.fastStart.GetSize(), 1);
  EXPECT_TRUE(trace.Contains("alerting address '"));

  // On the server a second Alerting waits for a redirection; off it every Alerting goes out.
  EXPECT_EQ(CallOf(0)->SignalAlerting(&party, 0, 0, 0, false), 0);
  // The second Alerting is not an error: the signal returns 0 and the leg only notes that a
  // redirection is pending, while the peer sees nothing.
  EXPECT_TRUE(a->m_bDelayedRedirection);
  EXPECT_TRUE(wire.Quiet());
  // The same leg is used again after the switch, so the flag is evaluated for each Alerting and
  // not fixed when the leg is created.
  endpoint->runningOnServer = false;
  EXPECT_EQ(CallOf(0)->SignalAlerting(&party, 0, 0, 0, false), 0);
  wire.Expect(Q931::AlertingMsg);
}

TEST_F(VktclSignals, CallProceedingWaitsForMediaOfPeersThatNeedIt) {
  RecordingConnection* a = Leg(true);
  Wire wire(*a);
  // With this flag set, and neither proposals nor media on the leg, Call Proceeding is held back.
  // The signal still returns 0, and the sent flag stays false so that the delayed message does not
  // count as one already sent.
  CallOf(0)->IsDelayedDisconnect = true;
  VkTCL::SAddressParams party;
  EXPECT_EQ(CallOf(0)->SignalCallProceeding(&party, false), 0);
  EXPECT_TRUE(wire.Quiet());
  EXPECT_FALSE(a->m_bCallProceedingSent);
  EXPECT_TRUE(trace.Contains("NO fast start information yet -> delay CallProceeding"));
}

TEST_F(VktclSignals, ConnectWithFastStartAnswersTheMatchingChannelOnce) {
  RecordingConnection* a = Leg(true);
  Hub& hub = AttachCallHub(0);
  // The connected address and the display name in the Connect come from here: the leg asks its hub
  // for the other side's address, and "Carol" has to come back in the Q.931 display element.
  hub.peer.SetAddress(L"200");
  hub.peer.SetName(L"Carol");
  Wire wire(*a);
  Propose(*a);
  VkTCL::SMediaChannelInfo media = Media(VkTCL::CodecType::G729);

  EXPECT_EQ(CallOf(0)->SignalConnect(&media, false, false, nullptr), 0);
  H323SignalPDU connect = wire.Expect(Q931::ConnectMsg);
  auto& body = BodyOf<H225_Connect_UUIE>(connect);
  ASSERT_EQ(body.fastStart.GetSize(), 1);
  EXPECT_EQ(AnsweredAudio(static_cast<SAsnOctetString&>(body.fastStart[0])), g729->GetSubType());
  EXPECT_TRUE(body.HasOptionalField(H225_Connect_UUIE::e_connectedAddress));
  EXPECT_EQ(connect.GetQ931().GetDisplayName(), "Carol");
  // With a fast-start answer the media is agreed, so the leg is established at once. The Connects
  // without fast start in the other tests end in HasExecutedSignalConnect instead.
  EXPECT_EQ(a->GetConnectionState(), H323Connection::EstablishedConnection);
  EXPECT_TRUE(a->H225ConnectSent);
  // The test never set this field itself; the leg took the codec over from the media given with
  // the signal.
  EXPECT_EQ(a->m_MediaChannelInfoB.codec, VkTCL::CodecType::G729);

  EXPECT_EQ(CallOf(0)->SignalConnect(&media, false, false, nullptr), 0);
  EXPECT_TRUE(trace.Contains("already connected, ignoring received VkTCL SignalConnect."));
  EXPECT_TRUE(wire.Quiet());
}

TEST_F(VktclSignals, ConnectForms) {
  struct Case {
    const char* name;
    bool fastStartProposed;
    int codec;
    bool onServer;
    bool incoming;
    // The signal's return value follows from this: 0 when handled, 1 when refused. It is separate
    // from whether a Connect was sent.
    bool handled;
    bool sent;
    const char* text;
  } cases[] = {
      // No proposal matches the answering codec: nothing goes out and the signal fails.
      {"no matching proposal", true, VkTCL::CodecType::GSMFullRate, true, true, false, false, "Fast start error!"},
      // Slow start with tunnelling: our capability set rides in the Connect.
      {"slow start", false, VkTCL::CodecType::G711a, true, true, true, true, "H.245 tunneling is on."},
      // A gateway's leg without a codec yet: a plain Connect.
      {"gateway", false, VkTCL::CodecType::Undefined, false, false, true, true,
       "No codec in VkTCL SignalConnect -> seems to be slow start without early H.245!"},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Role and service type are set before the leg is created and again for each case, because the
    // endpoint keeps the values of the previous case.
    endpoint->runningOnServer = c.onServer;
    endpoint->serviceType = c.onServer ? SH323Endpoint::ServiceServer : SH323Endpoint::ServiceGateway;
    RecordingConnection* leg = Leg(c.incoming);
    leg->recordControl = false;  // tunnelled H.245 goes into the pending message
    CallOf(index)->UsesFastStart = c.fastStartProposed;
    Wire wire(*leg);
    if (c.fastStartProposed) Propose(*leg);
    VkTCL::SMediaChannelInfo media = Media(c.codec);
    EXPECT_EQ(CallOf(index)->SignalConnect(&media, false, false, nullptr), c.handled ? 0 : 1);
    // The trace is not cleared between cases. The check still tells them apart because each case
    // looks for a different text.
    EXPECT_TRUE(trace.Contains(c.text));
    EXPECT_EQ(leg->H225ConnectSent, c.sent);
    if (c.sent) {
      H323SignalPDU connect = wire.Expect(Q931::ConnectMsg);
      // No H.245 listen address was set on these legs, so the Connect must not offer one to the
      // peer, whichever side of the server switch it comes from.
      EXPECT_FALSE(BodyOf<H225_Connect_UUIE>(connect).HasOptionalField(H225_Connect_UUIE::e_h245Address));
      EXPECT_EQ(leg->GetConnectionState(), H323Connection::HasExecutedSignalConnect);
      // On the server the Connect carries our capability set.
      EXPECT_EQ(connect.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h245Control), c.onServer);
    } else {
      EXPECT_TRUE(wire.Quiet());
    }
    ++index;
  }
}

TEST_F(VktclSignals, AKnownH245ListenerGoesIntoTheConnectAndAFastStartConnectNeedsAMatch) {
  RecordingConnection* b = Leg(false);
  AttachCallHub(0);
  Wire wire(*b);
  CallOf(0)->UsesFastStart = false;
  b->SetH245ListenAddress(Tools::SInAddr(10, 1, 2, 3), 4321);
  EXPECT_TRUE(b->SendH225Connect(false));
  H323SignalPDU connect = wire.Expect(Q931::ConnectMsg);
  auto& body = BodyOf<H225_Connect_UUIE>(connect);
  ASSERT_TRUE(body.HasOptionalField(H225_Connect_UUIE::e_h245Address));
  EXPECT_EQ(H323TransportAddr(body.h245Address), "ip:10.1.2.3:4321");
  EXPECT_EQ(b->GetConnectionState(), H323Connection::HasExecutedSignalConnect);
  // A second call reports success because the Connect is out already; the trace line marks the
  // repeated attempt.
  EXPECT_TRUE(b->SendH225Connect(false));
  EXPECT_TRUE(trace.Contains("H.225 Connect already sent, not sending another one!"));

  // With fast start the answer must hold a channel of the answering codec.
  RecordingConnection* a = Leg(true);
  AttachCallHub(1);
  Wire other(*a);
  Propose(*a);
  // The proposals are G.711 A-law and G.729, so GSM full rate matches neither. The Connect fails
  // before anything is written, and H225ConnectSent stays false.
  a->m_MediaChannelInfoB = Media(VkTCL::CodecType::GSMFullRate);
  EXPECT_FALSE(a->SendH225Connect(false));
  EXPECT_TRUE(trace.Contains("Sending H.225 Connect failed (no fast start channels)!"));
  EXPECT_FALSE(a->H225ConnectSent);
  EXPECT_TRUE(other.Quiet());
}

// The early H.245 listener of an outgoing leg whose peer tunnels goes once the signalling thread has
// handled the message that retired it (a held call kept it for its length); one the call uses stays.
TEST_F(VktclSignals, AnEarlyH245ListenerThePeerDidNotTakeGoesOnceItsMessageIsHandled) {
  RecordingConnection* b = Leg(false);
  Wire wire(*b);
  ASSERT_TRUE(b->StartH245());
  H323TransportTCP* early = b->GetSeparateControlChannel();
  ASSERT_NE(early, nullptr);
  // The port has to be read now: once the retired channel has been deleted, the pointer may no
  // longer be used to ask for it.
  const unsigned short earlyPort = early->GetCtrlListenPort();
  ASSERT_NE(earlyPort, 0);
  b->RetireEarlyH245();
  // Retiring only sets the channel aside; it exists until OnSignalPDUsHandled runs. Deleting it at
  // once would take it away while the message that retired it is still being handled.
  EXPECT_EQ(b->m_RetiredEarlyH245, early);
  b->OnSignalPDUsHandled();
  EXPECT_EQ(b->m_RetiredEarlyH245, nullptr);
  Tools::STCPSocket probe;
  // Connecting to the old port proves that the listening socket was really closed and not merely
  // forgotten; a leaked listener would still accept the connection.
  probe.SetPort(earlyPort);
  EXPECT_FALSE(probe.Connect(Tools::SInAddr(127, 0, 0, 1)));  // nothing listens there any more

  // A peer without tunnelling: the separate channel is the call's own and stays.
  ASSERT_TRUE(b->StartH245());
  H323TransportTCP* separate = b->GetSeparateControlChannel();
  ASSERT_NE(separate, nullptr);
  // Nothing was retired this time, so the same call that deleted the first listener must leave
  // this one alone, with its port still open.
  b->OnSignalPDUsHandled();
  EXPECT_EQ(b->GetSeparateControlChannel(), separate);
  EXPECT_NE(separate->GetCtrlListenPort(), 0);
  b->RetireEarlyH245();  // the connection's end deletes it from there
}

TEST_F(VktclSignals, ANameForPeersWithTheReleaseWorkaroundHidesTheRoutingMarker) {
  struct Case {
    const char* name;
    const char* sent;
  } cases[] = {{"(call routing)Bob", "()Bob"}, {"Anna", "Anna"}};
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection* a = Leg(true);
    AttachCallHub(index);
    Wire wire(*a);
    // This flag makes the leg send the name in a supplementary service element. The marker's words
    // are cut but its parentheses stay, so "(call routing)Bob" arrives as "()Bob", while a name
    // without the marker is unchanged.
    CallOf(index)->IsRelCompWorkaround = true;
    VkTCL::SAddressParams party;
    party.SetAddress(L"300");
    party.SetName(Tools::ToWideString(c.name));
    EXPECT_EQ(CallOf(index)->SignalAlerting(&party, 0, 0, 0, false), 0);
    H323SignalPDU alerting = wire.Expect(Q931::AlertingMsg);
    ASSERT_TRUE(alerting.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService));
    ASSERT_EQ(alerting.h323_uu_pdu.h4501SupplementaryService.GetSize(), 1);
    const std::vector<unsigned char> apdu =
        static_cast<SAsnOctetString&>(alerting.h323_uu_pdu.h4501SupplementaryService[0]).GetValue();
    // The element is searched as plain text: the name's characters appear as single bytes inside
    // the encoded element, so it need not be decoded.
    const std::string text(apdu.begin(), apdu.end());
    EXPECT_NE(text.find(c.sent), std::string::npos);
    EXPECT_EQ(text.find("call routing"), std::string::npos);
    ++index;
  }
}

// The call is already established, so SignalConnect sends no second H.225 Connect but works on the
// held media over H.245. The first two cases start in the same hold state; the transfer flag alone
// decides between opening a channel directly and exchanging capabilities first.
TEST_F(VktclSignals, AConnectOnAnEstablishedCallFollowsTheHoldState) {
  struct Case {
    const char* name;
    int holdState;
    bool transfer;
    int after;
    std::vector<std::string> h245;  // what goes out, in order
  } cases[] = {
      {"activate", OnHoldActive, false, StartedActivateActive, {"OpenLogicalChannel"}},
      {"transfer", OnHoldActive, true, WaitOLCActive, {"TerminalCapabilitySet", "MasterSlaveDetermination"}},
      {"remote activate", StartedRmtActPassive, false, StartedRmtActPassive, {"OpenLogicalChannelAck", "OpenLogicalChannel"}},
      {"activate running", WaitOLCActive, false, WaitOLCActive, {}},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection* a = Leg(true);
    AttachCallHub(index);
    Wire wire(*a);
    a->SetConnectionState(H323Connection::EstablishedConnection);
    a->m_HoldState = c.holdState;
    a->m_bIsTransfer = c.transfer;
    a->m_bOLCFirst = true;
    // One stored request for channel 5 shows who takes it up. In the remote activation it is
    // answered with an OpenLogicalChannelAck, followed by our own OpenLogicalChannel, and the list
    // is empty afterwards; in the other cases it stays stored.
    a->m_OLCPduVector.push_back(OpenLogicalChannel(5, H245_AudioCapability::e_g711Alaw64k, 20, OlcControl::Unicast));
    VkTCL::SMediaChannelInfo media = Media(VkTCL::CodecType::G711a);
    EXPECT_EQ(CallOf(index)->SignalConnect(&media, false, false, nullptr), 0);
    EXPECT_EQ(a->m_HoldState, c.after);
    std::vector<std::string> sent;
    // The recorded control messages are compared by name and order, so a missing, extra or swapped
    // message fails the case; the last case expects none.
    for (const H323ControlPDU& pdu : a->written) sent.push_back(SH323Connection::H245MessageName(pdu));
    EXPECT_EQ(sent, c.h245);
    // Only the activation of a remote hold takes up the stored requests.
    EXPECT_EQ(a->m_OLCPduVector.empty(), c.holdState == StartedRmtActPassive);
    EXPECT_TRUE(wire.Quiet());
    ++index;
  }
}

TEST_F(VktclSignals, OnlyAnOutgoingLegWithMediaReportsItsConnectUp) {
  RecordingConnection* a = Leg(true);
  Hub& hubA = AttachCallHub(0);
  // The media is set on purpose, so that the refusal can only come from the leg's direction and
  // not from a missing codec.
  a->m_MediaChannelInfoB = Media(VkTCL::CodecType::G711a);
  EXPECT_FALSE(a->SndVkTclConnect());
  EXPECT_TRUE(trace.Contains("Error: We should not send a Connect if we are an incoming call!"));
  EXPECT_TRUE(hubA.connects.empty());

  RecordingConnection* b = Leg(false);
  Hub& hubB = AttachCallHub(1);
  EXPECT_FALSE(b->SndVkTclConnect());
  EXPECT_TRUE(trace.Contains("Codec for B not found!"));
  b->m_MediaChannelInfoB = Media(VkTCL::CodecType::G711a);
  EXPECT_TRUE(b->SndVkTclConnect());
  ASSERT_EQ(hubB.connects.size(), 1u);
  // Compare gives 0 for equal media: what the call layer receives is the media stored on the leg,
  // not just its codec.
  EXPECT_EQ(hubB.connects[0].Compare(b->m_MediaChannelInfoB), 0);
}

TEST_F(VktclSignals, DialledDigitsByCallState) {
  struct Case {
    const char* name;
    // At most one of the three is set in each case, and it decides where a digit goes: overlap
    // into an H.225 Information, queue into the leg's stored number, answered into H.245 user
    // input.
    bool overlap, queue, answered;
    unsigned wireMessage;  // 0: nothing on the wire
    bool userInput;
    const char* queued;
  } cases[] = {
      {"before the Setup", false, true, false, 0, false, "12"},
      {"after Setup Acknowledge", true, false, false, Q931::InformationMsg, false, ""},
      {"answered", false, false, true, 0, true, ""},
      {"neither", false, false, false, 0, false, ""},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection* b = Leg(false);
    Hub& hub = AttachCallHub(index);
    Wire wire(*b);
    b->m_bOverlapSending = c.overlap;
    b->m_bQueueDialDigits = c.queue;
    if (c.answered) {
      b->m_bPeerAnswered = true;
      b->SetConnectionState(H323Connection::EstablishedConnection);
    }
    VkTCL::SAddressParams digits;
    digits.SetAddress(L"1");
    // Two separate signals show the difference between collecting and sending: queued digits join
    // to "12", while in overlap sending each digit travels in its own message. The signal returns
    // 0 even when the digit goes nowhere.
    EXPECT_EQ(CallOf(index)->SignalDial(&digits), 0);
    digits.SetAddress(L"2");
    EXPECT_EQ(CallOf(index)->SignalDial(&digits), 0);
    EXPECT_EQ(Tools::ToNarrowString(b->m_DialNumberQueue), c.queued);
    if (c.wireMessage != 0) {
      std::string number;
      EXPECT_TRUE(wire.Expect(c.wireMessage).GetQ931().GetCalledPartyNumber(number));
      EXPECT_EQ(number, "1");
      EXPECT_TRUE(wire.Expect(c.wireMessage).GetQ931().GetCalledPartyNumber(number));
      EXPECT_EQ(number, "2");
    }
    EXPECT_TRUE(wire.Quiet());
    EXPECT_EQ(b->written.size(), c.userInput ? 2u : 0u);
    (void)hub;
    ++index;
  }
  EXPECT_TRUE(trace.Contains("Not in overlapped sending state - Not sending H.225 Information!"));
}

TEST_F(VktclSignals, TheEndOfALegIsReportedOnceAndNeverBackToWhoAskedForIt) {
  RecordingConnection* b = Leg(false);
  Hub& hub = AttachCallHub(0);
  // The first result wins. Busy is reported to the hub, and the later failure only leaves a trace
  // line, so the call layer does not see the leg end twice or with a changed reason.
  b->CnnctionCleanup(VkTCL::ResultBusy);
  b->CnnctionCleanup(VkTCL::ResultFailure);
  ASSERT_EQ(hub.disconnects.size(), 1u);
  EXPECT_EQ(hub.disconnects[0], VkTCL::ResultBusy);
  EXPECT_TRUE(trace.Contains("Not sending VkTCL Disconnect."));

  // The control layer's own disconnect clears the call; what the clearing reports is not sent back.
  RecordingConnection* c = Leg(false);
  Hub& other = AttachCallHub(1);
  Wire wire(*c);
  EXPECT_EQ(CallOf(1)->SignalDisconnect(VkTCL::ResultBusy, false, 0), 0);
  EXPECT_TRUE(c->m_bDisconnectFromVkTCL);
  // The flag set by the control layer's disconnect suppresses the report, although this is the
  // first cleanup that the test itself asks for on the leg.
  c->CnnctionCleanup(VkTCL::ResultFailure);
  EXPECT_TRUE(other.disconnects.empty());
}

TEST_F(VktclSignals, LateDisconnectOnATrunkSendsInbandInformationAndKeepsTheLeg) {
  RecordingConnection* b = Leg(false, VkTCL::EntityType::Trunk, 3);
  Hub& hub = AttachCallHub(0);
  Wire wire(*b);
  // The second argument marks the disconnect as late. On a trunk leg it then becomes a Progress
  // with the cause instead of a release: ResultBusy arrives as cause 17, and the peer can go on
  // listening.
  EXPECT_EQ(CallOf(0)->SignalDisconnect(VkTCL::ResultBusy, true, 0), 0);
  H323SignalPDU progress = wire.Expect(Q931::ProgressMsg);
  Q931::ProgressIndicator indicator;
  ASSERT_TRUE(progress.GetQ931().GetProgressIndicator(indicator));
  EXPECT_EQ(indicator.description, 8u);
  EXPECT_EQ(indicator.location, 1u);
  unsigned cause = 0;
  ASSERT_TRUE(progress.GetQ931().GetCause(cause));
  EXPECT_EQ(cause, 17u);
  SH323BaseCall* call = b->GetBaseCall();
  EXPECT_NE(call, nullptr);
  // GetBaseCall hands out a counted reference, so it must be given back here. The null check is
  // needed because the expectation above does not stop the test.
  if (call != nullptr) call->DecRef(__FILE__, __LINE__);
  EXPECT_TRUE(hub.disconnects.empty());
}

TEST_F(VktclSignals, ADelayedDisconnectWaitsForThePeersAlerting) {
  RecordingConnection* b = Leg(false);
  AttachCallHub(0);
  Wire wire(*b);
  // The same flag that delays Call Proceeding delays the disconnect. The signal returns 0 and the
  // request is remembered in m_bDisconnectFromVkTCL, but the peer sees nothing yet.
  CallOf(0)->IsDelayedDisconnect = true;
  EXPECT_EQ(CallOf(0)->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0), 0);
  EXPECT_TRUE(trace.Contains("Delay disconnect until receiving 'Alert' from peer call..."));
  EXPECT_TRUE(b->m_bDisconnectFromVkTCL);
  EXPECT_TRUE(wire.Quiet());
}

TEST_F(VktclSignals, DisconnectCancelsAPendingBlindTransfer) {
  RecordingConnection* a = Leg(true);
  AttachCallHub(0);
  RecordingConnection* partner = Leg(false);
  AttachCallHub(1);
  a->SetTransferredConnection(partner);
  EXPECT_EQ(CallOf(0)->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0), 0);
  // This check is fatal because front() on an empty list is undefined. The partner must end as
  // canceled, not with the result given for the leg itself, and the link to it must be gone.
  ASSERT_FALSE(partner->cleanups.empty());
  EXPECT_EQ(partner->cleanups.front(), VkTCL::ResultCallCanceled);
  EXPECT_EQ(a->GetTransferredConnection(), nullptr);
  EXPECT_FALSE(a->m_bDelayedBlindTransfer);
}

TEST_F(VktclSignals, HoldAckClosesThePeersChannelsAndStartsTheHoldTimer) {
  RecordingConnection* a = Leg(true);
  // Accepting the hold sends a capability set without a table. In H.245 such an empty set tells
  // the peer to stop sending and close its channels, while the call itself stays established.
  EXPECT_EQ(CallOf(0)->SignalHoldAck(VkTCL::ResultSuccess, nullptr), 0);
  ASSERT_EQ(a->written.size(), 1u);
  EXPECT_EQ(H323Connection::EstablishedConnection, a->GetConnectionState());
  EXPECT_EQ(a->m_HoldState, StartedRmtHoldPassive);
  EXPECT_EQ(SH323Connection::H245MessageName(a->written[0]), "TerminalCapabilitySet");
  // The message is nested twice: the control PDU holds a request, itself a choice, and that holds
  // the capability set. The name check above is what makes both casts valid.
  const auto& request = static_cast<const SAsnChoice&>(a->written[0].GetObject());
  const auto& set = static_cast<const H245_TerminalCapabilitySet&>(request.GetObject());
  EXPECT_FALSE(set.HasOptionalField(H245_TerminalCapabilitySet::e_capabilityTable));
  EXPECT_TRUE(a->StopHoldTimer());
}

TEST_F(VktclSignals, ChargingGoesOutAsAdviceOfChargeThatTheToolReads) {
  RecordingConnection* a = Leg(true);
  Wire wire(*a);
  // With a currency, the amount goes out as money. Without one, the units are sent: 7 units with
  // an amount of 0 must decode as "amount=7".
  struct Case {
    const wchar_t* currency;
    unsigned units;
    double amount;
    const char* decoded;
  } cases[] = {
      {L"EUR", 3, 0.5, "currency=EUR"},
      {L"", 7, 0, "amount=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoded);
    EXPECT_EQ(CallOf(0)->SignalChargingInfo(c.currency, c.units, c.amount), 0);
    H323SignalPDU facility = wire.Expect(Q931::FacilityMsg);
    Tools::SByteArray octets;
    ASSERT_TRUE(facility.GetQ931().GetFacility(octets));
    std::string hex;
    for (int i = 0; i < octets.GetSize(); ++i) {
      static const char digits[] = "0123456789ABCDEF";
      // Each octet gives two hex digits, the high half first: 0xA1 becomes "A" from the shift and
      // "1" from the mask.
      hex += digits[octets[i] >> 4];
      hex += digits[octets[i] & 15];
    }
    // The octets are decoded by a separate command-line tool, so its reading of the element is
    // checked and not just the exchange between encoder and test.
    const TestSupport::CommandOutcome run = TestSupport::RunCommand(std::string(TARVO_ASN_TOOL) + " aoc decode " + hex);
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.output.find("result=true"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.decoded), std::string::npos) << run.output;
  }
  // What the encoder cannot carry is not sent at all.
  EXPECT_EQ(CallOf(0)->SignalChargingInfo(std::wstring(300, L'X'), 1, 1.0), 1);
  EXPECT_TRUE(trace.Contains("-> not sending H.225 Facility!"));
  EXPECT_TRUE(wire.Quiet());
}

TEST_F(VktclSignals, InfoMessagesBecomeOurNotifyCodesAndBackAgain) {
  RecordingConnection* sender = Leg(true);
  AttachCallHub(0);
  Wire wire(*sender);
  RecordingConnection* receiver = Leg(true);
  Hub& hub = AttachCallHub(1);
  VkTCL::SDevice* device = CallOf(0)->GetDevice();
  // The helpers return messages on which the test holds no reference yet. The loop takes one
  // before the signal and releases it afterwards, so a message must not be touched after its
  // DecRef.
  auto media = [&](int action) { return new VkTCL::SMediaSwitchInfoMessage(device, L"", Tools::SIpAddress(0u), L"", Tools::SIpAddress(0u), action); };
  auto record = [&](int action, const wchar_t* file) {
    return new VkTCL::SRecordingInfoMessage(device, L"", Tools::SIpAddress(0u), L"", Tools::SIpAddress(0u), action, file);
  };
  auto dtmf = [&](int action) { return new VkTCL::SDTMFInfoMessage(device, L"", Tools::SIpAddress(0u), L"", Tools::SIpAddress(0u), action); };
  struct Case {
    VkTCL::SBaseInfoMessage* message;
    unsigned description;
    // A file name travels only with codes 123 and 125, and only when it is not empty: "a.wav" with
    // code 122 is dropped, and code 123 with an empty name has no generic data.
    const wchar_t* file;   // the name in genericData, or none
    const char* received;  // what the receiving leg hands up, or nothing
  } cases[] = {
      {media(0), 120, nullptr, "media 0"},
      {media(1), 121, nullptr, "media 1"},
      {record(1, L"a.wav"), 122, nullptr, "recording 1"},
      {record(0, L"C:\\Rec\\Anna \x00e9t\x00e9.wav"), 123, L"C:\\Rec\\Anna \x00e9t\x00e9.wav", "recording 0"},
      {record(0, L""), 123, nullptr, "recording 0"},
      {record(2, L""), 124, nullptr, "recording 2"},
      {record(3, L"b.wav"), 125, L"b.wav", nullptr},
      {dtmf(1), 126, nullptr, "dtmf 1"},
      {dtmf(0), 127, nullptr, "dtmf 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    c.message->IncRef(__FILE__, __LINE__);
    EXPECT_EQ(CallOf(0)->SignalInfoMessage(c.message), 0);
    c.message->DecRef(__FILE__, __LINE__);
    H323SignalPDU notify = wire.Expect(Q931::NotifyMsg);
    unsigned description = 0;
    ASSERT_TRUE(notify.GetQ931().GetNotificationIndicator(description));
    EXPECT_EQ(description, c.description);
    ASSERT_EQ(notify.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_genericData), c.file != nullptr);
    if (c.file != nullptr) {
      ASSERT_EQ(notify.h323_uu_pdu.genericData.GetSize(), 1);
      auto& data = static_cast<H225_GenericData&>(notify.h323_uu_pdu.genericData[0]);
      ASSERT_EQ(data.parameters.GetSize(), 1);
      auto& parameter = static_cast<H225_EnumeratedParameter&>(data.parameters[0]);
      EXPECT_EQ(parameter.id.GetAsInteger().GetValue(), 0);
      const std::u16string name = parameter.content.GetAsBmpString().GetValue();
      // The name travels as a BMPString, 16 bits per character, and is widened unit by unit. That
      // is enough for the accented letters used here, each of which is a single unit.
      EXPECT_EQ(std::wstring(name.begin(), name.end()), c.file);
    }
    // The receiving hub collects over all cases, so it is emptied before each one. The decoded
    // message from the sender is then handed to a different leg, which checks both directions of
    // the code table together.
    hub.messages.clear();
    EXPECT_TRUE(receiver->OnReceivedNotify(notify));
    if (c.received != nullptr) {
      ASSERT_EQ(hub.messages.size(), 1u);
      EXPECT_EQ(hub.messages[0], c.received);
    } else {
      EXPECT_TRUE(hub.messages.empty());
    }
  }

  // A tone goes as H.245 user input, and a message without a code sends nothing.
  auto* tone = dtmf(VkTCL::SDTMFInfoMessage::Tone);
  tone->SetTone(L'5');
  tone->SetDuration(120);
  tone->IncRef(__FILE__, __LINE__);
  EXPECT_EQ(CallOf(0)->SignalInfoMessage(tone), 0);
  tone->DecRef(__FILE__, __LINE__);
  // The count is exactly one after all the Notify cases, so those went over the signalling channel
  // alone and only the tone used H.245.
  EXPECT_EQ(sender->written.size(), 1u);
  auto* other = media(7);
  other->IncRef(__FILE__, __LINE__);
  // Action 7 has no Notify code, so the signal returns 1 and the peer sees nothing.
  EXPECT_EQ(CallOf(0)->SignalInfoMessage(other), 1);
  other->DecRef(__FILE__, __LINE__);
  EXPECT_TRUE(wire.Quiet());
}

TEST_F(VktclSignals, TonesProgressCarriesFastStartToAUsersPhoneOnlyWhenSetTo) {
  struct Case {
    const char* setting;  // nullptr: not set
    size_t elements;
  } cases[] = {{nullptr, 0}, {"yes", 1}};
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
    // Settings outlive a case, so they are cleared first. The unset case must not inherit a value
    // from an earlier test, and the test clears them again at its end for the same reason.
    h323itest::ClearSettings();
    if (c.setting != nullptr) h323itest::SetText("H323SendFastStartInProgress", c.setting);
    RecordingConnection* a = Leg(true, VkTCL::EntityType::Client, 5);
    AttachCallHub(index);
    Wire wire(*a);
    Propose(*a);
    VkTCL::SMediaChannelInfo media = Media(VkTCL::CodecType::G711a);
    // Both cases propose the same channels and send the Progress; the setting decides only whether
    // it has a fast-start answer. With "yes", the single element is the A-law one, chosen by the
    // codec of the media.
    EXPECT_EQ(CallOf(index)->SignalTonesAvailable(&media), 0);
    H323SignalPDU progress = wire.Expect(Q931::ProgressMsg);
    Q931::ProgressIndicator indicator;
    ASSERT_TRUE(progress.GetQ931().GetProgressIndicator(indicator));
    EXPECT_EQ(indicator.description, 8u);
    auto& body = BodyOf<H225_Progress_UUIE>(progress);
    ASSERT_EQ(body.fastStart.GetSize(), int(c.elements));
    if (c.elements > 0) {
      EXPECT_EQ(AnsweredAudio(static_cast<SAsnOctetString&>(body.fastStart[0])), g711a->GetSubType());
    }

    // After the Connect the tones need no Progress; a call we hold gets a hold notification.
    a->H225ConnectSent = true;
    EXPECT_EQ(CallOf(index)->SignalTonesAvailable(&media), 0);
    EXPECT_TRUE(wire.Quiet());
    // The hold state is looked at even though the Connect was sent: instead of staying quiet, the
    // leg tells the peer about the hold in a Facility with a supplementary service element.
    a->m_HoldState = OnHoldActive;
    EXPECT_EQ(CallOf(index)->SignalTonesAvailable(&media), 0);
    H323SignalPDU facility = wire.Expect(Q931::FacilityMsg);
    EXPECT_TRUE(facility.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService));
    ++index;
  }
  h323itest::ClearSettings();
  EXPECT_TRUE(trace.Contains("Not sending Progress because Connect was already sent."));
}

TEST_F(VktclSignals, WithoutALegEveryHandlerRefuses) {
  // This connection is not made through Leg, so it has no base call. The handlers are called on it
  // directly, since there is no call object that could pass a signal on.
  RecordingConnection* bare = NewConnection(9);
  bare->passOn = true;
  VkTCL::SAddressParams party;
  VkTCL::SMediaChannelInfo media = Media(VkTCL::CodecType::G711a);
  auto* message = new VkTCL::SMediaSwitchInfoMessage;
  message->IncRef(__FILE__, __LINE__);
  EXPECT_FALSE(bare->HdlSignalDial(&party));
  EXPECT_FALSE(bare->HdlSgnlCallProc(&party, false));
  EXPECT_FALSE(bare->HdlSgnlAlerting(&party, false));
  EXPECT_FALSE(bare->HdlSgnlConnect(&media, false));
  EXPECT_FALSE(bare->SendH225Connect(false));
  EXPECT_FALSE(bare->SndVkTclConnect());
  EXPECT_FALSE(bare->HdlSgnlHoldAck());
  EXPECT_FALSE(bare->HdlSgnlChargInfo(L"EUR", 1, 1.0));
  EXPECT_FALSE(bare->HdlSignalInfoMsg(message));
  message->DecRef(__FILE__, __LINE__);
  EXPECT_FALSE(bare->HdlSgnlDisc(VkTCL::ResultBusy, false, 0));
  // Tones are a courtesy: without a leg they are only traced, and the call is not failed for them.
  trace.Clear();
  EXPECT_TRUE(bare->HdlSgnlTnsAvail(&media));
  // The trace was cleared just before, so this line must come from the tones handler and not from
  // one of the refusals above.
  EXPECT_TRUE(trace.Contains("Invalid base call pointer!"));
  bare->CnnctionCleanup(VkTCL::ResultBusy);
  // With no leg to report to, the flag must stay false: the cleanup may not claim a disconnect
  // that nobody received.
  EXPECT_FALSE(bare->m_bVkTCLDisconnectSent);
}

}  // namespace
