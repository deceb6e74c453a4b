// The control layer's media signals on an H.323 leg: what a media request, a media description and
// in-band tones send to the peer (capability sets, channels, a Progress, a hold notification) and to
// the control layer (MediaInfo), in the call and hold states that tell them apart, and the end of
// pass-through on two linked legs.
#include "EndpointTestSupport.h"
#include "H245TestMessages.h"
#include "LegTestSupport.h"

#include "VkTCL/SettingNames.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Capability.h"
#include "h323/H323Transport.h"
#include "velklib/Socket.h"

using namespace ConnTest;
namespace Codec = VkTCL::CodecTypes;

namespace {

// The control layer's side of a leg: the media lists it is given, and its answer.
class MediaHub : public TclTest::FakeHub {
public:
  using FakeHub::FakeHub;
  // Keeps a copy of the list for each call, in call order. A null list is stored as an empty one,
  // so the size of lists is the number of answers and a test can tell "no answer" from "an answer
  // without media".
  int OnMediaInfo(VkTCL::STclCall*, int, VkTCL::SMediaChannelInfoList* list, bool) override {
    lists.push_back(list != nullptr ? *list : VkTCL::SMediaChannelInfoList());
    return 0;
  }
  // One entry for each OnMediaInfo call. Tests check the size before they index into it.
  std::vector<VkTCL::SMediaChannelInfoList> lists;
};

// A channel that can be written as a fast start element.
class AnswerChannel : public FakeChannel {
public:
  using FakeChannel::FakeChannel;
  // Fills in the multiplex parameters on the side that describes the channel: an element with
  // reverse parameters gets them there, any other in its forward parameters. Both use session 1,
  // the audio session, so the element is complete enough to be encoded into a message and decoded
  // again by FastStartAudio.
  bool OnSendingPDU(H245_OpenLogicalChannel& open) const override {
    if (open.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters)) {  // reverse parameters
      Pick<H245_H2250LogicalChannelParameters>(
          open.reverseLogicalChannelParameters.multiplexParameters,
          H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters)
          .sessionID = 1;
    } else {
      Pick<H245_H2250LogicalChannelParameters>(
          open.forwardLogicalChannelParameters.multiplexParameters,
          H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters)
          .sessionID = 1;
    }
    return true;
  }
};

// The peer's end of the leg's call-signalling connection.
class SignallingPeer {
public:
  // Builds a real TCP connection over loopback within one thread: listen, connect the leg's
  // transport, then accept. The order matters, because the connect needs a listening port and the
  // accept needs the pending connection. After a false return peer must not be used, so callers
  // wrap the call in ASSERT_TRUE.
  bool Attach(H323Connection& connection, H323EndPoint& endpoint) {
    const Tools::SInAddr local(127, 0, 0, 1);
    // Port 0 lets the system pick a free port, which GetPort then reports, so tests running side
    // by side do not collide.
    if (!listener.Listen(local, 5, 0)) return false;
    // Bounds the wait in Accept, so that a connection that does not arrive fails the test instead
    // of blocking it.
    listener.SetReadTimeout(5000);
    auto* ours = new H323TransportTCP(&endpoint, local, listener.GetPort());
    // The transport is attached to the connection before it connects. From here on this function
    // does not delete it, not even when a later step fails.
    connection.AttachSignalChannel(ours);
    if (!ours->SetRemoteAddress(H323TransportAddr("ip:127.0.0.1:" + std::to_string(listener.GetPort()))) ||
        !ours->Connect())
      return false;
    // Owned here until the accept succeeds: a failed accept deletes it, a successful one passes
    // the pointer on to the transport's Open.
    auto* accepted = new Tools::STCPSocket;
    if (!accepted->Accept(listener)) {
      delete accepted;
      return false;
    }
    peer = std::make_unique<H323TransportTCP>(nullptr);
    return peer->Open(accepted);
  }
  // The next message within the time; false when none came.
  bool Read(H323SignalPDU& pdu, int milliseconds = 3000) {
    // Set again for each read, since callers mix long waits for an expected message with short
    // waits that prove silence.
    peer->SetReadTimeout(milliseconds);
    return pdu.Read(*peer);
  }

private:
  Tools::STCPSocket listener;
  std::unique_ptr<H323TransportTCP> peer;
};

// The H.245 messages a connection wrote, an empty capability set marked as such.
std::vector<std::string> Sent(const RecordingConnection& connection) {
  // Keeps the order of writing, so comparing the result with a list checks the sequence of
  // messages as well as their kinds. For a capability set the names are "TerminalCapabilitySet"
  // with a table and "TerminalCapabilitySet(empty)" without one.
  std::vector<std::string> names;
  for (const H323ControlPDU& pdu : connection.written) {
    std::string name = SH323Connection::H245MessageName(pdu);
    if (name == "TerminalCapabilitySet") {
      // Casting to a reference throws when the message does not hold the expected type, so a
      // mismatch shows up as a test failure rather than as a wrong name.
      const auto& tcs = dynamic_cast<const H245_TerminalCapabilitySet&>(
          dynamic_cast<const SAsnChoice&>(pdu.GetObject()).GetObject());
      if (!tcs.HasOptionalField(H245_TerminalCapabilitySet::e_capabilityTable))
        name += "(empty)";  // no capability table
    }
    names.push_back(name);
  }
  return names;
}

VkTCL::SMediaChannelInfo Info(int codec, unsigned char last = 1, unsigned ms = 20) {
  return VkTCL::SMediaChannelInfo(Tools::SIpAddress(10, 1, 1, last, 6000), 6001, codec, ms);
}

// Keeps the order given. The order counts, because the capabilities made from a list appear in the
// same sequence.
VkTCL::SMediaChannelInfoList ListOf(std::initializer_list<VkTCL::SMediaChannelInfo> channels) {
  VkTCL::SMediaChannelInfoList list;
  for (const auto& channel : channels) list.Add(channel);
  return list;
}

// The H.245 audio alternative (its capability subtype) of each fast start element.
std::vector<unsigned> FastStartAudio(const H225_Progress_UUIE& progress) {
  // An absent fast start gives an empty list, and an element that is not audio gives a 0 in its
  // place. One element that cannot be decoded empties the whole result, including the tags already
  // collected.
  std::vector<unsigned> tags;
  if (!progress.HasOptionalField(H225_Progress_UUIE::e_fastStart)) return tags;
  for (size_t i = 0; i < progress.fastStart.GetSize(); ++i) {
    H245_OpenLogicalChannel open(0, AsnUniversal);
    SPerStream stream(static_cast<const SAsnOctetString&>(progress.fastStart[i]).GetValue());
    if (!open.Decode(stream)) return {};
    // The codec is read from the side that describes the channel, the same choice that
    // AnswerChannel makes when it writes the element.
    const H245_DataType& type = open.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters)
                                    ? open.reverseLogicalChannelParameters.dataType
                                    : open.forwardLogicalChannelParameters.dataType;
    const auto* audio = dynamic_cast<const H245_AudioCapability*>(type.GetObjectPtr());
    tags.push_back(audio != nullptr ? audio->GetTag() : 0);
  }
  return tags;
}

// Adds to the leg fixture what media tests need: control layer hubs, channels placed directly in
// the stack's table or in the fast start list, and a check for a cleared call. Tests set call and
// hold states by hand instead of playing a whole call, then call one handler and look at the
// written H.245, the hub's lists and the trace.
class MediaInfoTest : public LegFixture {
protected:
  void SetUp() override {
    LegFixture::SetUp();
    // Settings live outside the fixture, so a value set by an earlier test would otherwise decide
    // the outcome of this one.
    h323itest::ClearSettings();
  }
  void TearDown() override {
    // A running hold timer holds the connection; it goes with the test.
    for (RecordingConnection* connection : connections) connection->StopHoldTimer();
    LegFixture::TearDown();
  }
  // The index is the position in calls, which is the order in which the test made its legs;
  // calls.size() - 1 is the newest. A leg without a hub has nobody to take its MediaInfo, which
  // one test uses to provoke a refusal.
  MediaHub& AttachMediaHub(size_t index) {
    auto* leg = new TclTest::FakeLeg(calls.at(index));
    auto* hub = new MediaHub(leg);
    // This reference belongs to the entry in hubs, which keeps the pair for the rest of the test,
    // so the returned reference can be used after further legs are added.
    hub->IncRef(__FILE__, __LINE__);
    hubs.emplace_back(leg, hub);
    return *hub;
  }
  // A channel of the codec in the stack's table: ours (number 10x) or the peer's.
  H323Channel* AddChannel(RecordingConnection& connection, unsigned number, bool peers, int h323Codec = 2) {
    // A channel of the peer is one we receive on, a channel of ours one we transmit on. The
    // capability is G.711 mu-law in both cases; what varies is the H.323 codec number, where the
    // tests use 2 with G.711 mu-law and 4 with G.729.
    auto* channel = new FakeChannel(connection, g711u, peers ? H323Channel::IsReceiver : H323Channel::IsTransmitter,
                                    h323Codec, 20);
    // The number and the side together identify a channel, so the peer's channel 1 and a channel 1
    // of ours would be two different entries.
    channel->SetNumber(H323ChannelNumber(number, peers));
    connection.GetLogicalChannels()->AddChannel(*channel);
    return channel;
  }
  void AddFastStart(RecordingConnection& connection, const H323Capability& capability, int h323Codec) {
    // Goes into the connection's fast start list and not into the channel table, so a leg prepared
    // like this still counts as having no logical channels open.
    connection.fastStartChannels.push_back(
        new AnswerChannel(connection, capability, H323Channel::IsTransmitter, h323Codec, 20));
  }
  bool Cleared(const RecordingConnection& connection) const {
    // Clearing is recognised by the state it leaves the connection in, so this holds as soon as
    // the shutdown has begun.
    return connection.GetConnectionState() == H323Connection::ShuttingDownConnection;
  }

  // Channels are built on these capabilities. As members of the fixture they still exist when
  // TearDown runs, which locals of a test body would not.
  H323_G711Capability g711u{H323_G711Capability::muLaw, 0, 20, 20};
  H323_G729Capability g729;
};

// ---- Media request ---------------------------------------------------------------------------------------

TEST_F(MediaInfoTest, AMediaRequestAnswersAtOnceMovesTheChannelsOrIsIgnoredByState) {
  // FastStartOnly and Logical stand for different places: the fast start list and the stack's
  // channel table. The handler looks at the table first and falls back to the fast start list,
  // then to the stored local media.
  enum Channels { None, FastStartOnly, Logical };
  struct Case {
    const char* name;
    H323Connection::CallStates state;
    SH323HoldState hold;
    int codec;  // of the request
    Channels channels;
    bool localMedia;  // a media description of the control layer is stored
    bool result, cleared;
    std::vector<std::string> sent;  // H.245 to the peer
    SH323HoldState holdAfter;
    size_t mediaInfos;  // answers to the control layer
    const char* trace;
  };
  using S = H323Connection;
  // The pair of call state and hold state selects the path. Before the call is established the
  // request is answered at once; established without a hold, an empty capability set makes the
  // peer close its channels; OnHoldActive and SendNewOLCActive close and reopen our own channel;
  // the other pairs are ignored. Ignoring returns true, so false is left for a missing medium or a
  // codec that cannot be mapped, and both of those clear the call.
  const Case cases[] = {
      {"no channels: the local media", S::NoConnectionActive, NoHold, Codec::Undefined, None, true, true, false, {},
       NoHold, 1, " No logical channels and no fast start channels open! Using local media infos!"},
      {"no channels and no local media", S::NoConnectionActive, NoHold, Codec::Undefined, None, false, false, true,
       {"EndSessionCommand->disconnect"}, NoHold, 0, " No logical channels, no fast start channels open and no local media infos!"},
      {"fast start only: its media", S::HasExecutedSignalConnect, NoHold, Codec::Undefined, FastStartOnly, false, true,
       false, {}, NoHold, 1, " No logical channels open. Checking fast start channels."},
      {"hold with channels", S::EstablishedConnection, NoHold, Codec::Undefined, Logical, true, true, false,
       {"TerminalCapabilitySet(empty)"}, SentEmptyTCSActive, 0,
       " SEND H.245 empty TerminalCapabilitySet to make peer side closing its logical channels."},
      {"transfer with channels", S::EstablishedConnection, NoHold, Codec::G729, Logical, false, true, false,
       {"TerminalCapabilitySet(empty)"}, SentEmptyTCSActive, 0, " SEND H.245 empty TerminalCapabilitySet"},
      {"moved already: reopen towards the new media", S::EstablishedConnection, OnHoldActive, Codec::G729, Logical,
       false, true, false, {"CloseLogicalChannel", "OpenLogicalChannel"}, SendNewOLCActive, 0, " Codec B: G729"},
      {"opened already: reopen again", S::EstablishedConnection, SendNewOLCActive, Codec::Undefined, Logical, true,
       true, false, {"CloseLogicalChannel", "OpenLogicalChannel"}, SendNewOLCActive, 0, " Codec B: G711u"},
      {"a hold under way", S::EstablishedConnection, SentEmptyTCSActive, Codec::Undefined, Logical, true, true, false,
       {}, SentEmptyTCSActive, 0,
       " Could not handle SignalMediaInfoReq in state 'EstablishedConnection'/'SentEmptyTCSActive', ignoring it!"},
      {"the peer holds", S::TransmitterSidePaused, NoHold, Codec::Undefined, Logical, true, true, false, {}, NoHold, 0,
       "'TransmitterSidePaused'/'NoHold', ignoring it!"},
      {"not answered yet", S::AwaitingSignalConnect, NoHold, Codec::Undefined, None, true, true, false, {}, NoHold, 0,
       "'AwaitingSignalConnect'/'NoHold', ignoring it!"},
      {"waiting for the peer's channel", S::EstablishedConnection, WaitCLCActive, Codec::G711u, Logical, false, true,
       false, {}, WaitCLCActive, 0, "'EstablishedConnection'/'WaitCLCActive', ignoring it!"},
      {"a codec we cannot map", S::EstablishedConnection, NoHold, 9, Logical, false, false, true,
       {"CloseLogicalChannel", "EndSessionCommand->disconnect"}, NoHold, 0,
       " Cannot set new media channel info list to media info "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace collects text across rows, so without this an expected line could be found that an
    // earlier row had written.
    trace.Clear();
    RecordingConnection* connection = Leg(false);
    MediaHub& hub = AttachMediaHub(calls.size() - 1);
    connection->SetConnectionState(c.state);
    connection->m_HoldState = c.hold;
    if (c.localMedia) {
      // Gives the handler something to fall back on when the request names no codec: in the row
      // "opened already" the channel is reopened with this G711u, while in "moved already" the
      // G729 of the request is used.
      ASSERT_TRUE(connection->SetNewLocalMedChInfo(Info(Codec::G711u)));
    }
    if (c.channels == Logical) {
      // One channel in each direction. The row with the unmapped codec shows the difference:
      // clearing the call writes a single CloseLogicalChannel although two channels are in the
      // table.
      AddChannel(*connection, 101, false);
      AddChannel(*connection, 1, true);
    } else if (c.channels == FastStartOnly) {
      connection->SetIncomingCall(true);  // fast start answered to the peer's Setup
      AddFastStart(*connection, g711u, 2);
    }
    VkTCL::SMediaChannelInfo request = Info(c.codec, 2);
    EXPECT_EQ(connection->HdlSgnlMedInfRq(&request), c.result);
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(Cleared(*connection), c.cleared);
    EXPECT_EQ(Sent(*connection), c.sent);
    EXPECT_EQ(connection->m_HoldState, c.holdAfter);
    // Must stop the test on a mismatch, because the lines below index the first list.
    ASSERT_EQ(hub.lists.size(), c.mediaInfos);
    if (c.mediaInfos == 1) {
      EXPECT_EQ(hub.lists[0].Size(), 1u);
      // Both rows that answer expect G711u, but from different sources: one from the stored local
      // media, the other from the fast start channel.
      EXPECT_EQ(hub.lists[0][0].codec, Codec::G711u);
      EXPECT_TRUE(trace.Contains(" SEND MediaInfo(ResultSuccess, ")) << trace.Text();
    }
    // A request with a codec after the call started is a transfer; its media is ours from now on.
    const bool moved = c.codec != Codec::Undefined && c.result;
    // The flag and the stored media do not depend on the request being acted on. The WaitCLCActive
    // row sends nothing, yet its G711u becomes the local media and the leg counts as a transfer.
    EXPECT_EQ(connection->m_bIsTransfer, moved && c.state != S::NoConnectionActive);
    if (moved) {
      EXPECT_EQ(connection->m_LocalMediaInfoList[0].codec, c.codec);
    }
  }
}

TEST_F(MediaInfoTest, AMediaRequestThatCannotBeServedClearsTheCall) {
  // Without a leg.
  RecordingConnection* bare = NewConnection(90);
  VkTCL::SMediaChannelInfo none;
  EXPECT_FALSE(bare->HdlSgnlMedInfRq(&none));
  EXPECT_TRUE(trace.Contains(" Base call pointer is invalid!"));
  EXPECT_TRUE(Cleared(*bare));

  // The control layer refuses the answer (no control-side leg behind this one).
  RecordingConnection* refused = Leg(true);
  // With local media stored there is something to answer with, so the failure below comes from the
  // answer being refused and not from missing media.
  ASSERT_TRUE(refused->SetNewLocalMedChInfo(Info(Codec::G711a)));
  // A null request is valid and means the same as one without a codec.
  EXPECT_FALSE(refused->HdlSgnlMedInfRq(nullptr));
  EXPECT_TRUE(trace.Contains(" Error at MediaInfo: Failure")) << trace.Text();
  EXPECT_TRUE(Cleared(*refused));
  EXPECT_FALSE(refused->m_bMultipleOLCsRequested);

  // A hold after pass-through ended is refused.
  RecordingConnection* redirected = Leg(true);
  redirected->SetConnectionState(H323Connection::EstablishedConnection);
  // Apart from this flag the leg is set up like a normal hold with an open channel, which would
  // send an empty capability set and return true.
  redirected->m_bRedirectedAfterPassThrough = true;
  AddChannel(*redirected, 1, true);
  EXPECT_FALSE(redirected->HdlSgnlMedInfRq(nullptr));
  EXPECT_TRUE(trace.Contains(" Could not hold the call because it is redirection after pass through mode!"));
  EXPECT_TRUE(Cleared(*redirected));
}

TEST_F(MediaInfoTest, AMediaRequestOnTheIncomingLegEndsPassThroughForGood) {
  RecordingConnection* a = Leg(true);
  RecordingConnection* b = Leg(false);
  SH323BaseCall* legA = CallOf(0);
  SH323BaseCall* legB = CallOf(1);
  // The legs are linked in both directions, as forwarding goes from one leg to the other through
  // this link.
  legA->SetPeerBaseCall(legB);
  legB->SetPeerBaseCall(legA);
  legA->PassThroughMode = legB->PassThroughMode = true;
  MediaHub& hub = AttachMediaHub(0);
  // The peer of A opened its channel while the legs passed H.245 through: kept and forwarded to B.
  auto receive = [&](unsigned number) {
    // Encodes the request and hands it in as received bytes, so it takes the same way as a message
    // from the wire.
    SPerStream stream(Encoded(OpenLogicalChannel(number, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)));
    return a->HandleCtrlData(stream);
  };
  ASSERT_TRUE(receive(1));
  // One received request leaves two traces: it is kept on A, so that A can take the channel over
  // later, and it is queued for sending on B.
  ASSERT_EQ(a->m_OLCPduVector.size(), 1u);
  ASSERT_EQ(b->m_H245SendQueue.size(), 1u);
  // Ending pass-through requires this flag on the incoming leg. The last leg of this test is the
  // counterpart: it lacks the flag and stays in pass-through.
  a->m_bDirectionAtoBDone = true;
  a->m_MediaChannelInfoA = Info(Codec::G711u, 7);
  a->SetConnectionState(H323Connection::HasExecutedSignalConnect);

  {
    // The call layer signals a leg while it holds the call's lock.
    Tools::SRefMutexLock lock(*a, __FILE__, __LINE__);
    EXPECT_TRUE(a->HdlSgnlMedInfRq(nullptr));
  }
  EXPECT_TRUE(trace.Contains(
      " Receiving SignalMediaInfoRequest in pass through mode. It seems to be e.g. delayed redirection, therefore "
      "disable pass through mode!"))
      << trace.Text();
  EXPECT_FALSE(legA->PassThroughMode);
  SH323BaseCall* peer = legA->GetPeerBaseCall();
  EXPECT_EQ(peer, nullptr);
  // GetPeerBaseCall hands out a counted reference, so a non-null result has to be given back even
  // on the failing path.
  if (peer != nullptr) peer->DecRef(__FILE__, __LINE__);
  EXPECT_TRUE(a->m_OLCPduVector.empty());
  EXPECT_TRUE(trace.Contains(" Clearing OLC PDU vector (size=1)."));
  EXPECT_NE(a->GetLogicalChannels()->FindChannel(1, true), nullptr) << "the kept request is now the stack's channel";
  EXPECT_EQ(Sent(*a), std::vector<std::string>{"TerminalCapabilitySet(empty)"});
  EXPECT_EQ(a->m_HoldState, SentEmptyTCSActive);
  EXPECT_FALSE(a->m_bHoldTimedOut);
  EXPECT_TRUE(a->m_bRedirectedAfterPassThrough);
  // The leg began in HasExecutedSignalConnect; taking the call out of pass-through also moves it
  // on to the established state.
  EXPECT_EQ(a->GetConnectionState(), H323Connection::EstablishedConnection);
  ASSERT_EQ(hub.lists.size(), 1u);
  EXPECT_EQ(hub.lists[0][0].Compare(Info(Codec::G711u, 7)), 0);

  // A's H.245 is its own now: nothing more reaches B's queue.
  receive(2);
  // Still the one entry queued before the request, so the second channel stayed on A.
  EXPECT_EQ(b->m_H245SendQueue.size(), 1u);

  // The outgoing leg, or a leg whose direction is not open yet, stays in pass-through.
  RecordingConnection* early = Leg(true);
  CallOf(2)->PassThroughMode = true;
  early->SetConnectionState(H323Connection::EstablishedConnection);
  AddChannel(*early, 1, true);
  EXPECT_TRUE(early->HdlSgnlMedInfRq(nullptr));
  EXPECT_TRUE(CallOf(2)->PassThroughMode);
  EXPECT_FALSE(early->m_bRedirectedAfterPassThrough);
}

// ---- Media description -----------------------------------------------------------------------------------

TEST_F(MediaInfoTest, AMediaDescriptionBecomesOurCapabilitiesAndTheFirstOneCountsBeforeTheConnect) {
  // The server's incoming leg before its Connect: the first description counts, a second is ignored.
  RecordingConnection* a = Leg(true);
  // The list order becomes the order of the alternatives: G729 then G711a gives the H.245 audio
  // tags 10 and 1.
  VkTCL::SMediaChannelInfoList first = ListOf({Info(Codec::G729), Info(Codec::G711a)});
  EXPECT_TRUE(a->HdlSgnlMediaInf(&first, false));
  EXPECT_TRUE(a->HandledFirstSignalMediaInfo);
  EXPECT_TRUE(trace.Contains(" Handled first VkTCL SignalMediaInfo!"));
  EXPECT_EQ(AlternativeSet(a->GetLocalCapabilities(), 0), (std::vector<unsigned>{10, 1}));
  VkTCL::SMediaChannelInfoList second = ListOf({Info(Codec::G711u)});
  // Being ignored is not a failure. The capabilities stay those of the first description and
  // nothing is written to the peer.
  EXPECT_TRUE(a->HdlSgnlMediaInf(&second, false));
  EXPECT_TRUE(trace.Contains(" Ignoring second VkTCL SignalMediaInfo!"));
  EXPECT_TRUE(a->written.empty());

  // Pass-through keeps the description without making capabilities of it.
  RecordingConnection* passing = Leg(false);
  CallOf(1)->PassThroughMode = true;
  // Taken beforehand, so the check below proves that the description was stored without touching
  // the capabilities.
  const std::vector<unsigned> before = AlternativeSet(passing->GetLocalCapabilities(), 0);
  EXPECT_TRUE(passing->HdlSgnlMediaInf(&second, false));
  EXPECT_EQ(passing->m_LocalMediaInfoList.Size(), 1u);
  EXPECT_EQ(AlternativeSet(passing->GetLocalCapabilities(), 0), before);

  // What cannot become capabilities is refused.
  RecordingConnection* b = Leg(false);
  // An empty list and a null list are both refused, as neither offers a codec to build a
  // capability from.
  VkTCL::SMediaChannelInfoList empty;
  EXPECT_FALSE(b->HdlSgnlMediaInf(&empty, false));
  EXPECT_TRUE(trace.Contains(" Cannot map media info list "));
  EXPECT_FALSE(b->HdlSgnlMediaInf(nullptr, false));
  EXPECT_FALSE(Cleared(*b)) << "a refused description does not end the call";
}

// The other side's telephone events become ours to announce, on the payload type it gave; the peer's
// announced events go on every audio channel of what goes up, none on T.38 and none before its set.
TEST_F(MediaInfoTest, TelephoneEventsCrossBetweenTheDescriptionAndTheCapabilitySets) {
  RecordingConnection* a = Leg(true);
  // Gives the payload type of the announced telephone events, or -1 when the set has none, the
  // same value an info without events carries.
  auto events = [](const H323Capabilities& set) {
    const auto* found =
        dynamic_cast<const H323_TelephonyEventCapability*>(set.FindCapability6(H323Capability::TelephonyEvent, -1));
    return found != nullptr ? int(found->GetPayloadType()) : -1;
  };
  VkTCL::SMediaChannelInfo withEvents = Info(Codec::G711a);
  // Set on the first of two channels, which is enough for the leg to announce events. 110 lies in
  // the dynamic RTP range 96 to 127.
  withEvents.eventPayloadType = 110;
  EXPECT_TRUE(a->MapCap(ListOf({withEvents, Info(Codec::G729)})));
  EXPECT_EQ(events(a->GetLocalCapabilities()), 110);
  EXPECT_EQ(AlternativeSet(a->GetLocalCapabilities(), 0), (std::vector<unsigned>{1, 10}));  // the audio as before
  // Mapping replaces the earlier result: a list without events takes the announcement back instead
  // of leaving the 110 behind.
  EXPECT_TRUE(a->MapCap(ListOf({Info(Codec::G711a)})));
  EXPECT_EQ(events(a->GetLocalCapabilities()), -1);
  // 95 is the value just below the dynamic range, so the audio is mapped and the events are left
  // out.
  withEvents.eventPayloadType = 95;  // not a dynamic type
  EXPECT_TRUE(a->MapCap(ListOf({withEvents})));
  EXPECT_EQ(events(a->GetLocalCapabilities()), -1);

  VkTCL::SMediaChannelInfoList up = ListOf({Info(Codec::G711u), Info(Codec::T38)});
  // Changes the list in place. Without a capability set from the peer there is no type to write,
  // and both entries keep -1.
  a->StampTelephoneEvents(up);
  EXPECT_EQ(up[0].eventPayloadType, -1) << "before the peer's set";
  H323Capabilities peers;
  peers.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20));
  peers.SetCapability(0, 1, new H323_TelephonyEventCapability(99));
  H323ControlPDU reject;
  // Receiving the set is what makes the peer's type known; the second stamping then writes 99 on
  // the audio entry and leaves the T.38 entry at -1.
  ASSERT_TRUE(a->OnReceivedCapSet(peers, nullptr, reject));
  EXPECT_EQ(a->PeerTelephoneEventType(), 99);
  a->StampTelephoneEvents(up);
  EXPECT_EQ(up[0].eventPayloadType, 99);
  EXPECT_EQ(up[1].eventPayloadType, -1);
}

TEST_F(MediaInfoTest, AMediaDescriptionReleasesWhatWaitedForIt) {
  struct Case {
    const char* name;
    int service;
    bool incoming, earlyH245;
    H323Connection::CallStates state;
    SH323HoldState hold;
    bool olcFirst;
    bool result;
    std::vector<std::string> sent;
    SH323HoldState holdAfter;
    // True where kept channel requests were answered for a hold or for early H.245. The retrieve
    // row answers two requests as well and still leaves it false.
    bool multipleOLCs;  // HandlingMultipleOLCs afterwards
    size_t keptAfter;
  };
  using S = H323Connection;
  const int server = SH323Endpoint::ServiceServer, gateway = SH323Endpoint::ServiceGateway;
  // olcFirst says that the peer's channel requests came before the description. Where it is set,
  // both kept requests are acknowledged now and the store is emptied; where it is not, they stay.
  // The row for a retrieve without it is the one that fails, because there is no channel yet to
  // lead to the new media.
  const Case cases[] = {
      {"early H.245: the kept channels answered", server, true, true, S::NoConnectionActive, NoHold, true, true,
       {"OpenLogicalChannelAck", "OpenLogicalChannelAck"}, NoHold, true, 0},
      {"early H.245 without kept channels", server, true, true, S::NoConnectionActive, NoHold, false, true, {}, NoHold,
       false, 2},
      {"re-route: the peer reopens", server, true, false, S::EstablishedConnection, SendNewOLCActive, false, true,
       {"TerminalCapabilitySet", "MasterSlaveDetermination"}, WaitOLCActive, false, 2},
      {"the peer holds: its channels go to the new media", gateway, false, false, S::TransmitterSidePaused,
       StartedHoldPassive, true, true, {"OpenLogicalChannelAck", "OpenLogicalChannelAck"}, OnHoldPassive, true, 0},
      {"the peer retrieves", gateway, false, false, S::TransmitterSidePaused, StartedActivatePassive, true, true,
       {"OpenLogicalChannelAck", "OpenLogicalChannelAck"}, StartedActivatePassive, false, 0},
      {"a retrieve before the peer's channel", gateway, false, false, S::TransmitterSidePaused, StartedActivatePassive,
       false, false, {}, StartedActivatePassive, false, 2},
      {"the peer holds on the server: the held party's media completes the hold", server, true, false,
       S::TransmitterSidePaused, StartedHoldPassive, false, true, {}, OnHoldPassive, false, 2},
      {"the peer holds on the server and has opened channels", server, false, false, S::TransmitterSidePaused,
       StartedHoldPassive, true, true, {"OpenLogicalChannelAck", "OpenLogicalChannelAck"}, OnHoldPassive, true, 0},
      {"the peer resumed on the server before the hold was done", server, true, false, S::EstablishedConnection,
       StartedHoldPassive, false, true, {}, OnHoldPassive, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    // The endpoint is shared by the rows, and its service type decides how a description is
    // treated, so it is set for each row before the leg is made.
    endpoint->serviceType = c.service;
    RecordingConnection* connection = Leg(c.incoming);
    connection->SetConnectionState(c.state);
    connection->m_HoldState = c.hold;
    connection->m_bEarlyH245 = c.earlyH245;
    connection->m_bOLCFirst = c.olcFirst;
    // Two requests are stored in every row, even where olcFirst is false. An expected count of 2
    // therefore means untouched, and 0 means that both were answered.
    connection->m_OLCPduVector.push_back(OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast));
    connection->m_OLCPduVector.push_back(OpenLogicalChannel(2, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast));
    VkTCL::SMediaChannelInfoList list = ListOf({Info(Codec::G711u)});
    EXPECT_EQ(connection->HdlSgnlMediaInf(&list, false), c.result);
    EXPECT_EQ(Sent(*connection), c.sent);
    EXPECT_EQ(connection->m_HoldState, c.holdAfter);
    EXPECT_EQ(connection->HandlingMultipleOLCs, c.multipleOLCs);
    EXPECT_EQ(connection->m_OLCPduVector.size(), c.keptAfter);
    if (c.keptAfter == 0) {
      EXPECT_TRUE(trace.Contains(" Clearing OLC PDU vector (size=2).")) << trace.Text();
      // The flag is taken back together with the stored requests, so a later description does not
      // look for requests that are gone.
      EXPECT_FALSE(connection->m_bOLCFirst);
    }
    if (!c.result) {
      EXPECT_TRUE(trace.Contains(" We have received SignalMediaInfo(B') before OpenLogicalChannel message!"));
    }
    if (c.earlyH245 || c.holdAfter == OnHoldPassive) {
      EXPECT_TRUE(connection->m_bMediaInfoFirst);
    }
  }
}

// ---- Tones available ---------------------------------------------------------------------------------------

TEST_F(MediaInfoTest, TonesReachAnH323CallerInAProgressWithTheMatchingFastStartChannels) {
  struct Case {
    const char* name;
    int entityType;
    const char* setting;  // "H323SendFastStartInProgress", null for unset
    bool relCompWorkaround;
    std::vector<unsigned> fastStart;  // audio alternatives in the Progress
  };
  // The entity type gives the default and the setting overrides it for a user's phone: unset sends
  // no fast start there, while a trunk gets it without any setting. The workaround flag also
  // brings it to a phone. The expected 10 is the tag of G.729, the codec of the tones.
  const Case cases[] = {
      {"a user's phone, setting unset", VkTCL::EntityType::Client, nullptr, false, {}},
      {"a user's phone, setting yes", VkTCL::EntityType::Client, "yes", false, {10}},
      {"a user's phone, setting no", VkTCL::EntityType::Client, "No", false, {}},
      {"a trunk", VkTCL::EntityType::Trunk, nullptr, false, {10}},
      {"a user's phone needing the workaround", VkTCL::EntityType::Client, nullptr, true, {10}},
  };
  // The version the endpoint's initialisation sets goes into every message's endpoint type.
  struct Version : TestEndpoint {
    using SH323Endpoint::versionText;
  };
  // The using declaration in Version makes the inherited member accessible, and the pointer to
  // member taken through it still has the base class type. It can therefore be applied to the
  // endpoint itself, and no Version object is created.
  endpoint->*(&Version::versionText) = L"1.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without a setting must really find it unset, so the value of the previous row is
    // removed first.
    h323itest::ClearSettings();
    if (c.setting != nullptr) h323itest::SetText(VkTCL::Setting::H323::H323SendFastStartInProgress, c.setting);
    RecordingConnection* a = Leg(true, c.entityType, 5);
    CallOf(calls.size() - 1)->IsRelCompWorkaround = c.relCompWorkaround;
    a->SetCallIdentifier(std::vector<unsigned char>(16, 0x5a));
    SignallingPeer peer;
    // The Progress travels over a real connection and is decoded again, so the checks below see
    // what the peer would see.
    ASSERT_TRUE(peer.Attach(*a, *endpoint));
    // Two codecs are on offer, G.711 mu-law first. As the tones are G729, the Progress may carry
    // the second channel alone, which shows that the choice follows the codec and not the order.
    AddFastStart(*a, g711u, 2);
    AddFastStart(*a, g729, 4);
    VkTCL::SMediaChannelInfo tones = Info(Codec::G729, 9);
    EXPECT_TRUE(a->HdlSgnlTnsAvail(&tones));

    H323SignalPDU progress;
    ASSERT_TRUE(peer.Read(progress)) << trace.Text();
    // Has to hold before the body is cast further down, since a cast to the wrong message type
    // would throw.
    ASSERT_EQ(progress.GetBodyIndex(), H323SignalPDU::ProgressBody);
    Q931::ProgressIndicator indicator;
    ASSERT_TRUE(progress.GetQ931().GetProgressIndicator(indicator));
    EXPECT_EQ(indicator.location, 1u);
    EXPECT_EQ(indicator.description, 8u);
    const auto& body = dynamic_cast<const H225_Progress_UUIE&>(progress.h323_uu_pdu.h323_message_body.GetObject());
    EXPECT_EQ(FastStartAudio(body), c.fastStart);
    // Marks the fast start as answered exactly when elements went out, so a Progress without them
    // leaves the answer to a later message.
    EXPECT_EQ(a->AnsweredFastStart, !c.fastStart.empty());
    EXPECT_EQ(a->m_MediaChannelInfoB.Compare(tones), 0) << "the other side's media";
    EXPECT_EQ(a->m_LocalMediaInfoList[0].Compare(tones), 0);
    // A Progress that was sent leaves the leg alive. Compare the rows without a signalling
    // connection further down, where the leg ends with a failure.
    EXPECT_TRUE(a->cleanups.empty());
  }
}

TEST_F(MediaInfoTest, TonesAfterTheConnectOrOnHoldSendNoProgress) {
  struct Case {
    const char* name;
    bool connectSent, connectReceived, delayedDisconnect, proceedingSent, relCompWorkaround, transfer;
    SH323HoldState hold;
    bool holdNotification;
    const char* trace;
  };
  // The connect flags and the hold state are checked separately. A held leg gets the hold
  // notification whether a received Connect or the workaround stops the Progress, but the transfer
  // row shows that a transfer under way suppresses it.
  const Case cases[] = {
      {"connect sent", true, false, false, false, false, false, NoHold, false,
       " Not sending Progress because Connect was already sent."},
      {"connect received, held by us", false, true, false, false, false, false, OnHoldActive, true,
       " Not sending Progress because Connect was already received."},
      {"connect sent, a transfer", true, false, false, false, false, true, OnHoldActive, false,
       " Not sending Progress because Connect was already sent."},
      {"IP DECT after Call Proceeding", false, false, true, true, false, false, NoHold, false,
       " Not sending Progress to IP dect call!"},
      {"held by us, the peer needs the workaround", false, false, false, false, true, false, OnHoldActive, true,
       " Not sending Progress: sending H.450.4 hold notification instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    RecordingConnection* a = Leg(true);
    SH323BaseCall* leg = CallOf(calls.size() - 1);
    leg->IsDelayedDisconnect = c.delayedDisconnect;
    leg->IsRelCompWorkaround = c.relCompWorkaround;
    SignallingPeer peer;
    // The connection is working, so silence in a row is a decision of the leg and not a message
    // that could not be delivered.
    ASSERT_TRUE(peer.Attach(*a, *endpoint));
    a->H225ConnectSent = c.connectSent;
    a->H225ConnectReceived = c.connectReceived;
    a->m_bCallProceedingSent = c.proceedingSent;
    a->m_bIsTransfer = c.transfer;
    a->m_HoldState = c.hold;
    VkTCL::SMediaChannelInfo tones = Info(Codec::G711u, 9);
    EXPECT_TRUE(a->HdlSgnlTnsAvail(&tones));
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    H323SignalPDU pdu;
    if (c.holdNotification) {
      ASSERT_TRUE(peer.Read(pdu));
      EXPECT_EQ(pdu.GetQ931().GetMessageType(), unsigned(Q931::FacilityMsg)) << "the H.450.4 hold notification";
    } else {
      // Proving silence costs the full wait, hence 300 ms instead of the default 3000: the three
      // silent rows take about 0.9 s together.
      EXPECT_FALSE(peer.Read(pdu, 300)) << "nothing to the peer";
    }
  }

  // IP DECT before Call Proceeding: the tones' media goes into the Call Proceeding instead.
  RecordingConnection* dect = Leg(true);
  CallOf(calls.size() - 1)->IsDelayedDisconnect = true;
  // Set so that its reset can be seen below: the description that follows the tones counts as the
  // first one again.
  dect->HandledFirstSignalMediaInfo = true;
  VkTCL::SMediaChannelInfo tones = Info(Codec::G711a, 9);
  EXPECT_TRUE(dect->HdlSgnlTnsAvail(&tones));
  EXPECT_TRUE(dect->GetProgressIndicator().present);
  EXPECT_EQ(dect->GetProgressIndicator().description, 8u);
  EXPECT_FALSE(dect->HandledFirstSignalMediaInfo);
  EXPECT_EQ(dect->m_MediaChannelInfoB.Compare(tones), 0);
  EXPECT_FALSE(trace.Contains(" SEND H.225 Progress"));
}

// A peer we hold on a fast-start call (nothing held back, no Connect flag) hears the music: our channel
// is opened again from the music's address once, and no Progress follows the Connect.
TEST_F(MediaInfoTest, HoldTonesFromAnotherAddressReopenOurChannelOnce) {
  RecordingConnection* b = Leg(false);
  SignallingPeer peer;
  ASSERT_TRUE(peer.Attach(*b, *endpoint));
  // Our own channel is the one that carries the music; no channel of the peer is needed here.
  AddChannel(*b, 101, false);
  b->SetConnectionState(H323Connection::EstablishedConnection);
  b->m_HoldState = OnHoldActive;
  b->m_LocalMediaInfoList = ListOf({Info(Codec::G711u, 1)});
  const VkTCL::SMediaChannelInfo music = Info(Codec::G711u, 9);
  // A separate copy goes to the handler, which takes a non-const pointer; music stays unchanged
  // for the comparison below.
  VkTCL::SMediaChannelInfo tones = music;
  EXPECT_TRUE(b->HdlSgnlTnsAvail(&tones));
  EXPECT_TRUE(trace.Contains(" Not sending Progress because Connect was already received.")) << trace.Text();
  EXPECT_EQ(Sent(*b), (std::vector<std::string>{"CloseLogicalChannel", "OpenLogicalChannel"}));
  VkTCL::SMediaChannelInfo local;
  ASSERT_TRUE(b->m_LocalMediaInfoList.FindByCodec(Codec::G711u, local));
  // The music's address has replaced the old local media. That is what makes the second call find
  // no difference.
  EXPECT_EQ(local.Compare(music), 0);
  EXPECT_EQ(b->m_HoldState, OnHoldActive);
  H323SignalPDU pdu;
  ASSERT_TRUE(peer.Read(pdu));
  EXPECT_EQ(pdu.GetQ931().GetMessageType(), unsigned(Q931::FacilityMsg)) << "the H.450.4 hold notification";

  // The same tones again: the channel stays.
  b->written.clear();
  EXPECT_TRUE(b->HdlSgnlTnsAvail(&tones));
  EXPECT_TRUE(Sent(*b).empty());
  EXPECT_FALSE(trace.Contains(" SEND H.225 Progress"));
}

TEST_F(MediaInfoTest, TonesFromAnotherMediaThanTheFirstDescriptionMoveThePeersChannels) {
  struct Case {
    const char* name;
    bool fastStart, peerChannel, differs;
    std::vector<std::string> sent;
    const char* trace;
  };
  // The empty capability set needs three things at once: media that differ from the first
  // description, a channel of the peer to be closed, and no fast start. Each of the last three
  // rows takes one of them away.
  const Case cases[] = {
      {"slow start, the peer's channel open", false, true, true, {"TerminalCapabilitySet(empty)"},
       " SEND H.245 empty TerminalCapabilitySet to make peer side closing its logical channels."},
      {"only our channel", false, false, true, {},
       " Not sending empty TerminalCapabilitySet because no logical channels on peer side."},
      {"fast start", true, true, true, {}, " Not sending H.245 empty TerminalCapabilitySet because doing fast start."},
      {"the same media", false, true, false, {}, " No differences found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    RecordingConnection* a = Leg(true);
    CallOf(calls.size() - 1)->UsesFastStart = c.fastStart;
    a->HandledFirstSignalMediaInfo = true;
    // Set in every row to show that moving the peer's channels uses the transfer mark up, while a
    // row that moves nothing keeps it.
    a->m_bIsTransfer = true;
    a->m_MediaChannelInfoB = Info(Codec::G711u, 3);
    AddChannel(*a, 101, false);
    if (c.peerChannel) AddChannel(*a, 1, true);
    VkTCL::SMediaChannelInfo tones = Info(Codec::G711u, c.differs ? 4 : 3);
    EXPECT_TRUE(a->HdlSgnlTnsAvail(&tones));
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(Sent(*a), c.sent);
    // Derived from the expected messages, so the hold state and the transfer mark are tied to
    // whether the empty set went out.
    const bool moved = !c.sent.empty();
    EXPECT_EQ(a->m_HoldState, moved ? SentEmptyTCSActive : NoHold);
    EXPECT_EQ(a->m_bIsTransfer, !moved);
    EXPECT_EQ(a->m_MediaChannelInfoB.Compare(tones), 0);
    EXPECT_FALSE(a->HandledFirstSignalMediaInfo);
    // Without a signalling connection the Progress cannot go: the leg ends.
    EXPECT_EQ(a->cleanups, std::vector<VkTCL::CallResult>{VkTCL::ResultFailure});
  }
}

TEST_F(MediaInfoTest, TonesOfTheChosenCodecCloseOurOtherChannelsTowardsATrunk) {
  RecordingConnection* b = Leg(false, VkTCL::EntityType::Trunk, 3);
  b->m_bSendingMultipleOLCs = true;
  AddChannel(*b, 101, false, 2);
  AddChannel(*b, 102, false, 4);
  // The map has to list the same channel numbers as the stack's table, since it tells which of our
  // open channels carries which codec.
  ASSERT_TRUE(b->m_OLCMap.AddChannel(H323ChannelNumber(101, false), Codec::G711u, 20));
  ASSERT_TRUE(b->m_OLCMap.AddChannel(H323ChannelNumber(102, false), Codec::G729, 20));
  // G729 matches channel 102, which stays open. Channel 101 with G711u is the surplus one, so a
  // single close is expected.
  VkTCL::SMediaChannelInfo tones = Info(Codec::G729, 9);
  EXPECT_TRUE(b->HdlSgnlTnsAvail(&tones));
  EXPECT_EQ(Sent(*b), std::vector<std::string>{"CloseLogicalChannel"});
  // No signalling connection is attached here and the leg still does not end, as this path sends
  // no Progress that could fail.
  EXPECT_FALSE(trace.Contains(" SEND H.225 Progress"));
  EXPECT_TRUE(b->cleanups.empty());

  // Without a leg nothing happens and the control layer hears of no failure.
  RecordingConnection* bare = NewConnection(91);
  // Unlike a media request without a leg, which returns false and clears the connection, tones
  // without a leg return true.
  EXPECT_TRUE(bare->HdlSgnlTnsAvail(&tones));
  EXPECT_TRUE(trace.Contains(" Invalid base call pointer!"));
}

}  // namespace
