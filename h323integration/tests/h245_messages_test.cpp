// The received H.245 requests, responses and commands: the hold states against the peer's channel
// closes, capability sets and their answers, the peer's channel opens kept for later, endSession,
// procedure errors, user input towards the control layer and mode requests for T.38.
#include "H245TestMessages.h"
#include "LegTestSupport.h"

#include "VkTCL/InfoMessage.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245Negotiator.h"
#include "h323/H323T38.h"

#include <algorithm>
#include <functional>

using namespace ConnTest;
namespace Codec = VkTCL::CodecTypes;

namespace {

// The control layer behind a leg: what the connection asks of it.
class RecordingHub : public TclTest::FakeHub {
public:
  using FakeHub::FakeHub;
  // One tone message flattened to plain values. The defaulted comparison lets a test compare whole
  // lists of tones, and the tests fill the fields by position, so their order matters.
  struct Tone {
    int action;
    wchar_t tone;
    int duration, lcn, timestamp;
    bool operator==(const Tone&) const = default;
  };
  // The answer can be set by a test, which makes it possible to play a control layer that refuses
  // the request. The request is counted in either case.
  int OnMediaInfoReq(VkTCL::STclCall*, Tools::SObject*) override {
    ++mediaInfoReqs;
    return mediaInfoReqResult;
  }
  // Only the length of the list is kept, and a null list counts as 0. A test that expects {1}
  // therefore checks for one call with one channel.
  int OnMediaInfo(VkTCL::STclCall*, int, VkTCL::SMediaChannelInfoList* list, bool) override {
    mediaInfos.push_back(list != nullptr ? list->Size() : 0);
    return 0;
  }
  // The channel is copied, so the record stays valid after the connection has changed or dropped
  // its own object.
  int OnConnect(VkTCL::STclCall*, VkTCL::SMediaChannelInfo* channel) override {
    connects.push_back(*channel);
    return 0;
  }
  int OnActivate(VkTCL::STclCall*, VkTCL::SMediaChannelInfo* channel) override {
    activates.push_back(*channel);
    return 0;
  }
  int OnDial(VkTCL::STclCall*, VkTCL::SAddressParams* number) override {
    dialled.push_back(number->GetAddress());
    return 0;
  }
  // Messages other than tones are answered with 0 as well but leave no record, so an empty tone
  // list does not prove that no message came.
  int OnInfoMessage(VkTCL::STclCall*, VkTCL::SBaseInfoMessage* message) override {
    if (auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(message))
      tones.push_back({dtmf->GetAction(), dtmf->GetTone(), dtmf->GetDuration(), dtmf->GetRtpLcn(),
                       dtmf->GetRtpTimestamp()});
    return 0;
  }

  int mediaInfoReqs = 0;
  int mediaInfoReqResult = 0;
  std::vector<size_t> mediaInfos;
  std::vector<VkTCL::SMediaChannelInfo> connects, activates;
  std::vector<std::wstring> dialled;
  std::vector<Tone> tones;
};

H323ControlPDU Clc(unsigned number) {
  H323ControlPDU pdu;
  pdu.BuildCloseLogicalChannel(number);
  return pdu;
}
H323ControlPDU ClcAck(unsigned number) {
  H323ControlPDU pdu;
  pdu.BuildCloseLogicalChannelAck(number);
  return pdu;
}
H323ControlPDU OlcReject(unsigned number) {
  H323ControlPDU pdu;
  pdu.BuildOpenLogicalChannelReject(number, 0);
  return pdu;
}
H323ControlPDU EmptyTcs(unsigned sequence) {
  H323ControlPDU pdu;
  pdu.BuildEmptyTerminalCapabilitySet(sequence);
  return pdu;
}
H323ControlPDU EndSession() {
  H323ControlPDU pdu;
  pdu.BuildEndSessionCommand(H245_EndSessionCommand::e_disconnect);
  return pdu;
}

// The address is fixed, so two results with the same codec and packet time compare as equal. Tests
// rely on that when they check whether media was taken over; media that has to differ is built
// with another address.
VkTCL::SMediaChannelInfo Media(int codec, unsigned ms = 20) {
  return VkTCL::SMediaChannelInfo(Tools::SIpAddress(10, 1, 1, 1, 6000), 6001, codec, ms);
}

class H245MessagesTest : public LegFixture {
protected:
  // A leg with the control layer behind it.
  RecordingConnection* Bound(bool incoming, RecordingHub*& hub) {
    RecordingConnection* connection = Leg(incoming);
    // Leg() has just appended its call, so the last index belongs to it. Attaching before making
    // the leg would pick the previous call, or wrap around when there is none.
    hub = &AttachHub<RecordingHub>(calls.size() - 1);
    return connection;
  }
  // Refers to the call of the leg made last. A test must use it before it makes another leg, and
  // only after making one.
  SH323BaseCall& LastCall() { return *calls.back(); }
  // A channel in the connection's table, established: ours (transmitter) or the peer's (receiver).
  void AddChannel(RecordingConnection& connection, unsigned number, bool ours, int codecType = 2) {
    // The second part of a channel number tells whose numbering it belongs to: true for the
    // peer's, false for ours. Number 5 of the peer and number 5 of ours are thus different
    // channels. The number is set before the channel goes into the table.
    auto* channel = new FakeChannel(connection, *g711, ours ? H323Channel::IsTransmitter : H323Channel::IsReceiver,
                                    codecType, 20);
    channel->SetNumber(H323ChannelNumber(number, !ours));
    connection.GetLogicalChannels()->AddChannel(*channel);
  }
  // The names of the messages the connection wrote since the last call.
  static std::vector<std::string> Sent(RecordingConnection& connection) {
    std::vector<std::string> names;
    for (const H323ControlPDU& pdu : connection.written) names.push_back(SH323Connection::H245MessageName(pdu));
    // Emptying the record makes each call cover one step only. Several tests call this just to
    // throw away what their setup caused, so it must not be called twice when the first result is
    // still needed.
    connection.written.clear();
    return names;
  }
  static size_t Kept(RecordingConnection& connection) { return connection.m_OLCPduVector.size(); }

  std::unique_ptr<H323Capability> g711{new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20)};
};

const std::vector<std::string> kClcAck{"CloseLogicalChannelAck"};

TEST_F(H245MessagesTest, ThePeersCloseLogicalChannelInEveryHoldState) {
  // The acknowledgement comes first. The full capability set after it lifts our empty one, so the
  // peer may open its channel again, and the new determination goes with it.
  const std::vector<std::string> reroute{"CloseLogicalChannelAck", "TerminalCapabilitySet", "MasterSlaveDetermination"};
  const std::vector<std::string> closeOurs{"CloseLogicalChannelAck", "CloseLogicalChannel"};
  // Each row gives the state before the close and what the close must lead to. The list of sent
  // messages is compared exactly, so an additional message fails a row just as a missing one does.
  struct Case {
    SH323HoldState state;
    bool incoming;
    SH323HoldState next;
    std::vector<std::string> sent;
    bool timerStopped;
  };
  const Case cases[] = {
      {NoHold, true, NoHold, kClcAck, false},
      // After our empty set: the incoming leg re-routes (the peer opens again), the outgoing one holds.
      {SentEmptyTCSActive, true, NoHold, reroute, true},
      {WaitCLCActive, true, NoHold, reroute, true},
      {SentEmptyTCSActive, false, SentEmptyTCSActive, closeOurs, true},
      {WaitCLCActive, false, WaitCLCActive, closeOurs, true},
      {SendNewOLCActive, true, SendNewOLCActive, kClcAck, false},
      {OnHoldActive, true, OnHoldActive, kClcAck, false},
      {StartedActivateActive, true, StartedActivateActive, kClcAck, false},
      {WaitOLCActive, true, WaitOLCActive, kClcAck, false},
      {StartedHoldPassive, true, StartedHoldPassive, kClcAck, false},
      {OnHoldPassive, true, OnHoldPassive, kClcAck, false},
      {StartedActivatePassive, false, StartedActivatePassive, kClcAck, false},
      {StartedRmtHoldPassive, true, StartedRmtHoldPassive, kClcAck, false},
      {WaitCLCRmtHoldPassive, true, OnRemoteHoldPassive, kClcAck, true},
      {OnRemoteHoldPassive, true, OnRemoteHoldPassive, kClcAck, false},
      {StartedRmtActPassive, true, StartedRmtActPassive, kClcAck, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ToString(c.state)) + (c.incoming ? " on A" : " on B"));
    RecordingConnection* connection = Leg(c.incoming);
    // Both directions exist: channel 5 is the peer's and is the one being closed, 101 is ours.
    // Without 101 the outgoing rows would have nothing to close in return.
    AddChannel(*connection, 5, false);
    AddChannel(*connection, 101, true);
    connection->m_HoldState = c.state;
    // Re-routing happens only while the hold has not timed out, so the flag is set explicitly. The
    // test after this one covers the other value.
    connection->m_bHoldTimedOut = false;
    // The flags start as true so that clearing them is visible. Starting from false, the rows that
    // expect a reset would pass without one.
    connection->m_bPreventSendMedInfReq = connection->m_bMediaInfoFirst = true;
    connection->m_bDirectionAtoBDone = connection->m_bDirectionBtoADone = true;
    // The timer runs in every row, including those whose state would not have started it, so the
    // later check can tell whether handling the close stopped it.
    connection->StartHoldTimer();

    EXPECT_TRUE(connection->HandleControlPDU(Clc(5)));
    EXPECT_EQ(connection->m_HoldState, c.next);
    EXPECT_EQ(Sent(*connection), c.sent);
    // StopHoldTimer serves as a probe here: it returns true if the timer was still running. For
    // WaitCLCRmtHoldPassive the close has already stopped it, so the call returns false and the
    // negation matches the row's true.
    EXPECT_EQ(!connection->StopHoldTimer(), c.timerStopped);
    // Only these two states make the leg ready to ask the control layer for media again, which is
    // why both flags drop to false. In the other rows they keep the true from the setup.
    const bool passive = c.state == OnHoldPassive || c.state == StartedActivatePassive;
    EXPECT_EQ(connection->m_bPreventSendMedInfReq, !passive);
    EXPECT_EQ(connection->m_bMediaInfoFirst, !passive);
    if (c.sent == reroute) {
      // Re-routing marks the hold as timed out, so another close does not start it a second time.
      // The A->B flag drops because that direction has to be opened afresh.
      EXPECT_TRUE(connection->m_bHoldTimedOut);
      EXPECT_FALSE(connection->m_bDirectionAtoBDone);
    }
    if (c.sent == closeOurs) { EXPECT_FALSE(connection->m_bDirectionAtoBDone || connection->m_bDirectionBtoADone); }
  }
  EXPECT_TRUE(trace.Contains(" H.245 CloseLogicalChannel received (hold state=WaitCLCRmtHoldPassive)."));
  EXPECT_TRUE(trace.Contains(" Received CLC for channel: 5"));
}

TEST_F(H245MessagesTest, AfterOurEmptySetATimedOutHoldNoLongerReroutes) {
  // The hold timer expired before the peer's close arrived: the close only closes our channels.
  RecordingConnection* connection = Leg(true);
  // The setup equals the incoming WaitCLCActive row of the table above except for the timeout
  // flag. There the leg re-routes and goes to NoHold; here it closes its own channel 101 and keeps
  // its state.
  AddChannel(*connection, 5, false);
  AddChannel(*connection, 101, true);
  connection->m_HoldState = WaitCLCActive;
  connection->m_bHoldTimedOut = true;
  EXPECT_TRUE(connection->HandleControlPDU(Clc(5)));
  EXPECT_EQ(Sent(*connection), (std::vector<std::string>{"CloseLogicalChannelAck", "CloseLogicalChannel"}));
  EXPECT_EQ(connection->m_HoldState, WaitCLCActive);
}

// The caller's media became known only after our outgoing leg was answered (its peer's channels point
// nowhere): the peer closes them on our empty set and opens them again towards the new media.
TEST_F(H245MessagesTest, MediaArrivingAfterAnOutgoingLegWasAnsweredReroutesThePeersChannels) {
  endpoint->runningOnServer = true;
  // A default address and port 0 stand for media that is not known yet. The codec is the same as
  // the caller's, so the address and ports are the only difference that can trigger a re-route.
  const VkTCL::SMediaChannelInfo unknown(Tools::SIpAddress(), 0, Codec::G711u, 20);
  const VkTCL::SMediaChannelInfo caller = Media(Codec::G711u);
  struct Case {
    const char* name;
    VkTCL::SMediaChannelInfo local;
    bool peerSpeaksH245;
    SH323HoldState hold;
    std::vector<std::string> sent;
  } cases[] = {
      {"moved", unknown, true, NoHold, {"TerminalCapabilitySet"}},
      {"unchanged", caller, true, NoHold, {}},
      {"peer without H.245", unknown, false, NoHold, {}},
      {"while the peer holds", unknown, true, OnHoldPassive, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection* connection = Leg(false);
    ASSERT_TRUE(connection->SetNewLocalMedChInfo(c.local));
    // Receiving a capability set is what shows that this peer takes part in H.245. Without it an
    // empty set of ours could not make the peer close anything, so the leg leaves the channels as
    // they are.
    if (c.peerSpeaksH245) {
      H323ControlPDU tcs;
      tcs.BuildTerminalCapabilitySet(*connection, 1);
      ASSERT_TRUE(connection->HandleControlPDU(tcs));
    }
    AddChannel(*connection, 5, false);
    AddChannel(*connection, 101, true);
    connection->SetConnectionState(H323Connection::EstablishedConnection);
    connection->m_HoldState = c.hold;
    // Throws away the answers to the peer's capability set, so the next check sees only what the
    // connect causes.
    Sent(*connection);

    VkTCL::SMediaChannelInfo media = caller;
    EXPECT_TRUE(connection->HdlSgnlConnect(&media, false));
    EXPECT_EQ(Sent(*connection), c.sent);
    // Media is taken over when the leg is not on hold and the new media differs. That holds for
    // \"moved\" and also for \"peer without H.245\", where the address is stored although nothing
    // can be sent.
    const bool taken = c.hold == NoHold && c.local.Compare(caller) != 0;
    ASSERT_EQ(connection->m_LocalMediaInfoList.Size(), 1u);
    // The list also matches when it held the caller's media from the start, as in \"unchanged\".
    // The next check has no such exception: the A side is written only when media is really taken
    // over.
    EXPECT_EQ(connection->m_LocalMediaInfoList.Front().Compare(caller) == 0, taken || c.local.Compare(caller) == 0);
    EXPECT_EQ(connection->m_MediaChannelInfoA.Compare(caller) == 0, taken);
    if (c.sent.empty()) {
      EXPECT_EQ(connection->m_HoldState, c.hold);
      continue;
    }
    // The peer closes its channel: it is asked to open it again, towards the new media.
    EXPECT_EQ(connection->m_HoldState, SentEmptyTCSActive);
    EXPECT_TRUE(connection->HandleControlPDU(Clc(5)));
    const std::vector<std::string> reroute{"CloseLogicalChannelAck", "TerminalCapabilitySet", "MasterSlaveDetermination"};
    EXPECT_EQ(Sent(*connection), reroute);
    EXPECT_EQ(connection->m_HoldState, NoHold);
    // This is the address the peer will be given for its new channel, so the media now flows to
    // the caller instead of nowhere.
    EXPECT_EQ(connection->GetSourceMediaTSAP(Codec::G711u), caller.address);
  }
  EXPECT_TRUE(trace.Contains(" No H.245 capability exchange with the peer -> its channels stay."));
}

// A leg placed before the other side's media was known (a caller without fast start): the peer's
// channel waits unanswered, the leg is reported connected without it, and the SignalConnect that
// brings the other side's media answers it with that address. A close or an empty set of the peer
// withdraws it; a leg whose other side is known answers at once.
TEST_F(H245MessagesTest, ThePeersChannelWaitsForTheOtherSidesMediaOnALegPlacedWithoutIt) {
  endpoint->runningOnServer = true;
  // The marker for unknown media is the empty media address with port 0. The codec is already set,
  // so the leg can negotiate before the address is known.
  const VkTCL::SMediaChannelInfo unknown(VkTCL::EmptyMediaAddress(), 0, Codec::G711u, 20);
  const VkTCL::SMediaChannelInfo callee = Media(Codec::G711u);
  const VkTCL::SMediaChannelInfo caller(Tools::SIpAddress(10, 2, 2, 2, 6100), 6101, Codec::G711u, 20);
  // The ways a waiting channel can end: it is answered once the caller's media arrives, or it is
  // withdrawn by the peer's close or empty set.
  enum class Then { CallerMedia, PeerCloses, PeerHolds };
  struct Case {
    const char* name;
    VkTCL::SMediaChannelInfo local;
    bool oursAcknowledged;  // our channel's acknowledgement came before the peer's channel
    Then then;
    std::vector<std::string> answered;  // at the peer's channel, at once
  } cases[] = {
      {"caller's media after the connect", unknown, true, Then::CallerMedia, {}},
      {"the peer's channel before our acknowledgement", unknown, false, Then::CallerMedia, {}},
      {"the peer closes it first", unknown, true, Then::PeerCloses, {}},
      {"the peer holds first", unknown, true, Then::PeerHolds, {}},
      {"the other side known: answered at once", caller, true, Then::CallerMedia, {"OpenLogicalChannelAck"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHub* hub = nullptr;
    RecordingConnection* connection = Bound(false, hub);
    ASSERT_TRUE(connection->SetNewLocalMedChInfo(c.local));
    H323ControlPDU tcs;
    tcs.BuildTerminalCapabilitySet(*connection, 1);
    ASSERT_TRUE(connection->HandleControlPDU(tcs));
    connection->SetConnectionState(H323Connection::EstablishedConnection);
    // Together with the callee's media and our acknowledged channel this is what the leg needs to
    // report itself connected. Rows that leave out the acknowledgement must therefore not report
    // anything.
    connection->H225ConnectReceived = true;
    connection->m_MediaChannelInfoB = callee;
    connection->m_bDirectionAtoBDone = c.oursAcknowledged;
    Sent(*connection);

    ASSERT_TRUE(connection->HandleControlPDU(OpenLogicalChannel(5, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)));
    EXPECT_EQ(Sent(*connection), c.answered);
    // An empty list of answers means that the channel has to be kept. The store and the waiting
    // flag must agree with that, otherwise a later connect would answer nothing or answer twice.
    const bool waits = c.answered.empty();
    EXPECT_EQ(Kept(*connection), waits ? 1u : 0u);
    EXPECT_EQ(connection->m_bOLCWaitsForOtherSide, waits);
    // Reported connected once our own channel is acknowledged, without the peer's.
    EXPECT_EQ(hub->connects.size(), c.oursAcknowledged ? 1u : 0u);
    if (!hub->connects.empty()) { EXPECT_EQ(hub->connects[0].address, callee.address); }
    // The last row knows the other side from the start and has been answered, so there is nothing
    // left to wait for.
    if (!waits) continue;

    // Media without an address changes nothing.
    VkTCL::SMediaChannelInfo none = unknown;
    EXPECT_TRUE(connection->HdlSgnlConnect(&none, false));
    EXPECT_TRUE(Sent(*connection).empty());
    EXPECT_EQ(Kept(*connection), 1u);

    if (c.then == Then::PeerCloses) {
      EXPECT_TRUE(connection->HandleControlPDU(Clc(5)));
      EXPECT_EQ(Sent(*connection), std::vector<std::string>{"CloseLogicalChannelAck"});
    } else if (c.then == Then::PeerHolds) {
      EXPECT_TRUE(connection->HandleControlPDU(EmptyTcs(2)));
      // What an empty set causes is checked in a test of its own; here the messages are only
      // cleared away.
      Sent(*connection);
    }
    EXPECT_EQ(Kept(*connection), c.then == Then::CallerMedia ? 1u : 0u);
    EXPECT_EQ(connection->m_bOLCWaitsForOtherSide, c.then == Then::CallerMedia);
    if (c.then != Then::CallerMedia) continue;

    VkTCL::SMediaChannelInfo media = caller;
    EXPECT_TRUE(connection->HdlSgnlConnect(&media, false));
    // Must stop the test on failure, because the next lines index the first message.
    ASSERT_EQ(connection->written.size(), 1u);
    EXPECT_EQ(SH323Connection::H245MessageName(connection->written[0]), "OpenLogicalChannelAck");
    VkTCL::SMediaChannelInfo acknowledged;
    ASSERT_TRUE(connection->GetOLCAckInfo(AckOf(connection->written[0]), acknowledged));
    EXPECT_EQ(acknowledged.address, caller.address);
    EXPECT_EQ(acknowledged.rtcpPort, caller.rtcpPort);
    Sent(*connection);
    EXPECT_EQ(Kept(*connection), 0u);
    EXPECT_FALSE(connection->m_bOLCWaitsForOtherSide);
    EXPECT_EQ(connection->m_MediaChannelInfoA.Compare(caller), 0);
    // Answering the kept channel must not report the connect again: the count stays 1 in the first
    // row. It stays 0 where our own channel is still not acknowledged.
    EXPECT_EQ(hub->connects.size(), c.oursAcknowledged ? 1u : 0u) << "connected once";
  }
  EXPECT_TRUE(trace.Contains(" Media of the other side not known yet -> OpenLogicalChannel kept until it is."));
  EXPECT_TRUE(trace.Contains(" Peer withdrew 1 OpenLogicalChannel(s) still waiting for the media of the other side."));
}

TEST_F(H245MessagesTest, ThePeerClosingAllButOneOfItsChannelsConnectsTheRemainingOne) {
  RecordingHub* hub = nullptr;
  RecordingConnection* connection = Bound(false, hub);
  for (unsigned number : {5u, 6u}) AddChannel(*connection, number, false);
  // The map remembers codec and packet time for each offered channel. The two entries differ in
  // both, so the report shows which one was used.
  connection->m_OLCMap.AddChannel(H323ChannelNumber(5, true), Codec::G711u, 20);
  connection->m_OLCMap.AddChannel(H323ChannelNumber(6, true), Codec::G729, 30);
  connection->m_HoldState = StartedActivatePassive;
  connection->HandlingMultipleOLCs = true;

  // Closing 5 leaves only 6, which settles the choice. The connect must carry G.729 with 30 ms
  // from the map entry of 6; G.711 with 20 ms would mean that the closed channel was reported.
  EXPECT_TRUE(connection->HandleControlPDU(Clc(5)));
  ASSERT_EQ(hub->connects.size(), 1u);
  EXPECT_EQ(hub->connects[0].codec, Codec::G729);
  EXPECT_EQ(hub->connects[0].packetTime, 30u);
  // Once one channel is chosen the map and the flag have served their purpose. Left behind, they
  // would draw the next single channel into a selection that is already over.
  EXPECT_TRUE(connection->m_OLCMap.IsEmpty());
  EXPECT_FALSE(connection->HandlingMultipleOLCs);
  EXPECT_TRUE(trace.Contains(" Received CLC for channel: 5. Removing it from OLC map."));
}

TEST_F(H245MessagesTest, AnswersToOurCapabilitySetMoveOurHoldOnOrEndTheCall) {
  // A row is either handled, with the state it leads to and the messages it causes, or it ends the
  // call; then the handler returns false and the leg is cleaned up with a failure.
  struct Case {
    const char* name;
    SH323HoldState state;
    bool reject;
    bool handled;
    SH323HoldState next;
    std::vector<std::string> sent;
    bool timerStopped;
    bool ended;
  };
  // An acknowledgement is only half of a hold: the timer runs on because the peer's close is still
  // due. For the remote hold the leg goes to WaitCLCRmtHoldPassive and closes its channel; the
  // peer's close then stops the timer and leads to OnRemoteHoldPassive, as in the table of hold
  // states.
  const Case cases[] = {
      {"ack of our empty set", SentEmptyTCSActive, false, true, WaitCLCActive, {}, false, false},
      {"ack during H.450.4 remote hold", StartedRmtHoldPassive, false, true, WaitCLCRmtHoldPassive,
       {"CloseLogicalChannel"}, false, false},
      {"ack outside a hold", NoHold, false, true, NoHold, {}, false, false},
      {"reject of our empty set", SentEmptyTCSActive, true, true, NoHold, {}, true, false},
      {"reject outside a hold", NoHold, true, false, NoHold, {}, false, true},
      {"reject while waiting for the close", WaitCLCActive, true, false, WaitCLCActive, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection* connection = Leg(false);
    AddChannel(*connection, 101, true);
    H245NegTerminalCapabilitySet* tcs = connection->GetCapabilityExchange();
    // Starting the exchange gives our set a sequence number. The answer below has to carry the
    // same one, since an answer to a different number does not belong to this exchange.
    ASSERT_TRUE(tcs->Start());
    // Removes our own capability set from the record, so a row lists only what the answer causes.
    connection->written.clear();
    connection->m_HoldState = c.state;
    connection->m_bHoldTimedOut = false;
    connection->StartHoldTimer();

    H323ControlPDU answer;
    if (c.reject)
      answer.BuildTerminalCapabilitySetReject(unsigned(tcs->GetOutSeq()), 0);
    else
      answer.BuildTerminalCapabilitySetAck(unsigned(tcs->GetOutSeq()));
    EXPECT_EQ(connection->HandleControlPDU(answer), c.handled);
    EXPECT_EQ(connection->m_HoldState, c.next);
    // An ended call is cleared too, with what its clearing sends.
    if (!c.ended) {
      EXPECT_EQ(Sent(*connection), c.sent);
    }
    EXPECT_EQ(!connection->StopHoldTimer(), c.timerStopped);
    EXPECT_EQ(connection->cleanups, c.ended ? std::vector<VkTCL::CallResult>{VkTCL::ResultFailure}
                                            : std::vector<VkTCL::CallResult>{});
    EXPECT_EQ(connection->clearReasons.size(), c.ended ? 1u : 0u);
    // A refused hold is given up without ending the call. Marking it as timed out keeps a late
    // close by the peer from starting a re-route.
    if (c.reject && !c.ended) { EXPECT_TRUE(connection->m_bHoldTimedOut); }
  }
  EXPECT_TRUE(trace.Contains(" Error at H.245 control channel (CapabilityExchange): Rejected -> cleanup connection! "
                             "(state=NoConnectionActive)"))
      << trace.Text();
}

TEST_F(H245MessagesTest, OurClosedChannelsAreReplacedAndTheMultipleChannelBookkeepingEnds) {
  // The peer acknowledged the close of our channel after our empty set: the new channel opens.
  RecordingConnection* rerouted = Leg(false);
  // The new channel is opened from this list. The second leg below leaves it empty and so has
  // nothing to open.
  rerouted->m_LocalMediaInfoList.Add(Media(Codec::G711u));
  AddChannel(*rerouted, 101, true);
  // The channel has to be in the middle of closing, or the acknowledgement would answer a request
  // that was never made. The close message itself is dropped from the record by the next line.
  ASSERT_TRUE(rerouted->CloseTxLogicChs());
  Sent(*rerouted);
  rerouted->m_HoldState = WaitCLCActive;
  EXPECT_TRUE(rerouted->HandleControlPDU(ClcAck(101)));
  EXPECT_EQ(rerouted->m_HoldState, SendNewOLCActive);
  EXPECT_EQ(Sent(*rerouted), std::vector<std::string>{"OpenLogicalChannel"});

  // Nothing to open: the hold stays where it was.
  RecordingConnection* empty = Leg(false);
  AddChannel(*empty, 101, true);
  ASSERT_TRUE(empty->CloseTxLogicChs());
  empty->m_HoldState = SentEmptyTCSActive;
  // The failed open is traced but not passed on: the handler still returns true and the leg stays
  // in its state.
  EXPECT_TRUE(empty->HandleControlPDU(ClcAck(101)));
  EXPECT_EQ(empty->m_HoldState, SentEmptyTCSActive);
  EXPECT_TRUE(trace.Contains(" Error in opening new logical channel!"));

  // Towards a trunk the other codecs' channels close one by one; the last ack ends the procedure.
  RecordingConnection* trunk = Leg(false);
  for (unsigned number : {101u, 102u}) {
    AddChannel(*trunk, number, true);
    ASSERT_TRUE(trunk->m_OLCMap.AddChannel(H323ChannelNumber(number, false), Codec::G711u, 20));
  }
  ASSERT_TRUE(trunk->CloseTxLogicChs());
  trunk->m_bSendingMultipleOLCs = true;
  // In the two states used above an acknowledged close leads to opening a new channel. This state
  // keeps that out, so only the bookkeeping of the map is looked at.
  trunk->m_HoldState = OnHoldActive;
  EXPECT_TRUE(trunk->HandleControlPDU(ClcAck(101)));
  // The first acknowledgement removes 101 and leaves 102 in the map, so the procedure goes on.
  // Only the second one empties the map and clears the flag.
  EXPECT_TRUE(trunk->m_bSendingMultipleOLCs);
  EXPECT_TRUE(trunk->HandleControlPDU(ClcAck(102)));
  EXPECT_FALSE(trunk->m_bSendingMultipleOLCs);
  EXPECT_TRUE(trace.Contains(" OLC map is empty -> MediaInfoRequest/multiple OLC procedure is finished."));
  EXPECT_TRUE(trunk->cleanups.empty());
}

TEST_F(H245MessagesTest, ARejectOfTheLastUnansweredTrunkChannelSendsTheAnsweredMedia) {
  RecordingHub* hub = nullptr;
  RecordingConnection* connection = Bound(false, hub);
  connection->m_LocalMediaInfoList.Add(Media(Codec::G711u));
  // Two opens leave two channels of ours without an answer, 101 and 102. The reject further down
  // needs such an open request to refer to.
  ASSERT_TRUE(connection->OpenNewLogicCh(false));
  ASSERT_TRUE(connection->OpenNewLogicCh(false));
  ASSERT_TRUE(connection->m_OLCMap.AddChannel(H323ChannelNumber(101, false), Codec::G711u, 20));
  ASSERT_TRUE(connection->m_OLCMap.AddChannel(H323ChannelNumber(102, false), Codec::G729, 20));
  VkTCL::SMediaChannelInfo answered;
  // Stands in for the peer's acknowledgement of 101: its media is taken from the map and put on
  // the list of remote media, which leaves 102 as the last one without an answer.
  ASSERT_TRUE(connection->m_OLCMap.GetMediaInfo2(H323ChannelNumber(101, false), answered));
  connection->m_RemoteMediaInfoList.Add(answered);
  connection->m_bSendingMultipleOLCs = true;
  connection->m_HoldState = SendNewOLCActive;

  EXPECT_TRUE(connection->HandleControlPDU(OlcReject(102)));
  // With 102 rejected nothing is outstanding, so the collected media goes up in one call with one
  // entry. The list is emptied afterwards, so the next round does not report 101 again.
  EXPECT_EQ(hub->mediaInfos, std::vector<size_t>{1});
  EXPECT_TRUE(connection->m_RemoteMediaInfoList.Empty());
  EXPECT_EQ(connection->m_HoldState, OnHoldActive);
  EXPECT_TRUE(connection->cleanups.empty());
}

TEST_F(H245MessagesTest, ThePeersEmptyCapabilitySetHoldsTheCall) {
  // Our channel is closed only after the set has been acknowledged. Rows that expect this list
  // have to see both messages in this order.
  const std::vector<std::string> held{"TerminalCapabilitySetAck", "CloseLogicalChannel"};
  struct Case {
    const char* name;
    int service;
    SH323HoldState before;
    int codecType;  // of our channel
    bool relCompPeer;
    SH323HoldState after;
    std::vector<std::string> sent;
    int mediaInfoReqs;
    bool reopenT38;
  };
  // The rows differ from the first one in a single respect or two: a hold of our own that is
  // already running, a T.38 channel on a gateway or on a server, and the workaround peer, whose
  // empty set changes nothing at all.
  const Case cases[] = {
      {"peer holds", SH323Endpoint::ServiceServer, NoHold, 2, false, StartedHoldPassive, held, 1, false},
      {"while our own hold runs", SH323Endpoint::ServiceServer, SentEmptyTCSActive, 2, false, SentEmptyTCSActive,
       held, 0, false},
      {"gateway reopens T.38 later", SH323Endpoint::ServiceGateway, NoHold, 6, false, StartedHoldPassive, held, 0,
       true},
      {"server keeps no T.38 for later", SH323Endpoint::ServiceServer, NoHold, 6, false, StartedHoldPassive, held, 1,
       false},
      {"Release Complete workaround peer", SH323Endpoint::ServiceServer, NoHold, 2, true, NoHold, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service type belongs to the endpoint shared by the legs, so each row sets it again
    // before its leg is made.
    endpoint->serviceType = c.service;
    RecordingHub* hub = nullptr;
    RecordingConnection* connection = Bound(true, hub);
    LastCall().IsRelCompWorkaround = c.relCompPeer;
    AddChannel(*connection, 101, true, c.codecType);
    connection->SetConnectionState(H323Connection::EstablishedConnection);
    connection->m_HoldState = c.before;
    // All three start as true and the map gets an entry, because a passive hold must wipe what an
    // earlier selection of channels left behind.
    connection->m_bOLCFirst = connection->m_bMediaInfoFirst = connection->HandlingMultipleOLCs = true;
    connection->m_OLCMap.AddChannel(H323ChannelNumber(7, true), Codec::G711u, 20);

    // Goes through the octets instead of passing the message directly, since the receive trace
    // checked at the end is written on that path.
    SPerStream stream(Encoded(EmptyTcs(1)));
    EXPECT_TRUE(connection->HandleCtrlData(stream));
    EXPECT_EQ(connection->m_HoldState, c.after);
    EXPECT_EQ(Sent(*connection), c.sent);
    EXPECT_EQ(hub->mediaInfoReqs, c.mediaInfoReqs);
    EXPECT_EQ(connection->m_bReopenT38Later, c.reopenT38);
    // The connection is also paused while our own hold runs, although that row keeps its hold
    // state. The two states are separate: one says whether we may send, the other who is holding.
    EXPECT_EQ(connection->GetConnectionState(),
              c.relCompPeer ? H323Connection::EstablishedConnection : H323Connection::TransmitterSidePaused);
    if (c.after == StartedHoldPassive) {
      EXPECT_FALSE(connection->m_bOLCFirst || connection->m_bMediaInfoFirst || connection->HandlingMultipleOLCs);
      EXPECT_TRUE(connection->m_OLCMap.IsEmpty());
    }
  }
  EXPECT_TRUE(trace.Contains(" RECV H.245 empty TerminalCapabilitySet"));
  EXPECT_TRUE(trace.Contains(" Changing connection state from 'EstablishedConnection' to 'TransmitterSidePaused'."));
}

// A holding phone may go on sending: once the other party is held, the server's own empty set makes
// the phone close its channels; only while the phone has one open and still holds.
TEST_F(H245MessagesTest, ThePeerThatHoldsIsPausedOnceTheOtherPartyIsHeld) {
  // Pausing needs both conditions: the peer has a channel open towards us and it has not taken the
  // call back. The second and third row each lack one of them.
  struct Case {
    const char* name;
    bool peerChannel;
    bool retrieved;  // the peer's full set came before the held party's media
    bool paused;
  };
  for (const Case& c : {Case{"peer sends", true, false, true}, Case{"peer sends nothing", false, false, false},
                        Case{"peer took the call back already", true, true, false}}) {
    SCOPED_TRACE(c.name);
    RecordingHub* hub = nullptr;
    RecordingConnection* connection = Bound(true, hub);
    AddChannel(*connection, 101, true);
    if (c.peerChannel) AddChannel(*connection, 7, false);
    connection->SetConnectionState(H323Connection::EstablishedConnection);
    SPerStream stream(Encoded(EmptyTcs(1)));
    ASSERT_TRUE(connection->HandleCtrlData(stream));
    EXPECT_EQ(Sent(*connection), (std::vector<std::string>{"TerminalCapabilitySetAck", "CloseLogicalChannel"}));
    // Setting the state directly takes the place of a full set from the peer, which would have
    // ended the pause before the held party's media arrives.
    if (c.retrieved) connection->SetConnectionState(H323Connection::EstablishedConnection);
    VkTCL::SMediaChannelInfoList held;
    held.Add(Media(Codec::G711u));
    // This is the control layer's news that the other party is held. It completes the hold in all
    // rows, while our empty set goes out only in the first.
    EXPECT_TRUE(connection->HdlSgnlMediaInf(&held, false));
    EXPECT_EQ(connection->m_HoldState, OnHoldPassive);
    EXPECT_EQ(connection->m_bPausedPeer, c.paused);
    if (!c.paused) {
      EXPECT_EQ(Sent(*connection), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(connection->written.size(), 1u);
    // The pointer casts give null when the message is something else, and the check below stops
    // the test before the null pointer is used.
    const auto* request = dynamic_cast<const SAsnChoice*>(connection->written[0].GetObjectPtr());
    const auto* tcs = request ? dynamic_cast<const H245_TerminalCapabilitySet*>(request->GetObjectPtr()) : nullptr;
    ASSERT_NE(tcs, nullptr);
    // What makes a capability set empty is that none of these optional parts is present. A set
    // with a table of zero entries would still carry the field and fail here.
    EXPECT_FALSE(tcs->HasOptionalField(H245_TerminalCapabilitySet::e_multiplexCapability) ||
                 tcs->HasOptionalField(H245_TerminalCapabilitySet::e_capabilityTable) ||
                 tcs->HasOptionalField(H245_TerminalCapabilitySet::e_capabilityDescriptors))
        << "empty";
  }
}

// The peer's retrieve crossed our empty set, which made it drop its exchange and send the same set
// under the same number again: that one is acknowledged once more, or the peer would give the call
// up when its wait for the acknowledgement ends. Without our empty set a repeat stays unanswered.
TEST_F(H245MessagesTest, ASetThePeerRepeatsAfterOurEmptyOneIsAcknowledgedAgain) {
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused by us" : "not paused");
    RecordingHub* hub = nullptr;
    RecordingConnection* connection = Bound(true, hub);
    connection->SetConnectionState(H323Connection::EstablishedConnection);
    // The flag is set by hand in place of a complete hold, so the two runs differ in nothing else.
    connection->m_bPausedPeer = paused;
    H323ControlPDU full;
    // Built once and sent twice, so both copies have the sequence number 1. A second build with a
    // new number would be a new set and be answered in either case.
    full.BuildTerminalCapabilitySet(*connection, 1);
    for (int copy = 0; copy < 2; ++copy) {
      SPerStream stream(Encoded(full));
      EXPECT_TRUE(connection->HandleCtrlData(stream));
    }
    const std::vector<std::string> sent = Sent(*connection);
    // After our empty set the repeat gets its own acknowledgement, which makes 2. Otherwise only
    // the first copy is answered, which makes 1.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "TerminalCapabilitySetAck"), paused ? 2 : 1);
  }
}

// The peer that held by its empty set takes the call back before the control layer has held the other
// party (which takes no retrieve while it holds): the retrieve goes up once the hold is done, whichever
// of the held party's media and the acknowledgement of our reopened channel comes first.
TEST_F(H245MessagesTest, ARetrieveBeforeTheHoldIsDoneGoesUpOnceItIsDone) {
  for (const bool ackFirst : {true, false}) {
    SCOPED_TRACE(ackFirst ? "acknowledgement first" : "media first");
    RecordingHub* hub = nullptr;
    RecordingConnection* connection = Bound(true, hub);
    AddChannel(*connection, 101, true);
    connection->SetConnectionState(H323Connection::EstablishedConnection);
    SPerStream stream(Encoded(EmptyTcs(1)));
    ASSERT_TRUE(connection->HandleCtrlData(stream));
    ASSERT_EQ(connection->m_HoldState, StartedHoldPassive);
    // The peer's full set has put the call back; our new channel towards it.
    connection->SetConnectionState(H323Connection::EstablishedConnection);
    // Channel 101 was closed by the hold, so the retrieve runs over a channel with a new number,
    // which the acknowledgement below refers to.
    AddChannel(*connection, 102, true);
    VkTCL::SMediaChannelInfoList held;
    held.Add(Media(Codec::G711u));
    // The steps are wrapped so that they can run in either order. They hold references to locals
    // of this round and must not be used beyond it.
    const std::function<void()> ack = [&] {
      EXPECT_TRUE(connection->HandleOLCAck(AckOf(OpenLogicalChannelAck(102, AckAddresses::Both))));
    };
    const std::function<void()> media = [&] { EXPECT_TRUE(connection->HdlSgnlMediaInf(&held, false)); };
    (ackFirst ? ack : media)();
    // One event alone is not enough. Activating after the first one would reach a control layer
    // that is still holding and would not take the retrieve.
    EXPECT_TRUE(hub->activates.empty());
    (ackFirst ? media : ack)();
    ASSERT_EQ(hub->activates.size(), 1u) << trace.Text();
    EXPECT_EQ(hub->activates[0].codec, Codec::G711u);
    EXPECT_EQ(hub->activates[0].address, Tools::SIpAddress(10, 0, 0, 5, 4000)) << "our channel's media";
    EXPECT_EQ(connection->m_HoldState, NoHold);
    // The retrieve is passed up as an activate and nothing else; media information on top of it
    // would be a second report of the same event.
    EXPECT_TRUE(hub->mediaInfos.empty());
  }
}

// A call layer that cannot give the held leg other media still lets the peer's capability exchange
// start again: its retrieve (a new set, numbered from 1 again) is taken.
TEST_F(H245MessagesTest, AHoldTheControlLayerCannotServeStillTakesThePeersNextSet) {
  RecordingHub* hub = nullptr;
  RecordingConnection* connection = Bound(true, hub);
  hub->mediaInfoReqResult = 2;  // not implemented
  AddChannel(*connection, 101, true, 2);
  connection->SetConnectionState(H323Connection::EstablishedConnection);
  // Both rounds use sequence number 1. If the first one left its number behind, the second set
  // would count as a repeat and get no answer, and the peer could not go on.
  for (int round = 0; round < 2; ++round) {
    SPerStream stream(Encoded(EmptyTcs(1)));
    EXPECT_TRUE(connection->HandleCtrlData(stream));
  }
  // The second empty set finds the passive hold already started, so the control layer is not asked
  // again although its first answer was a refusal.
  EXPECT_EQ(hub->mediaInfoReqs, 1);
  EXPECT_EQ(connection->m_HoldState, StartedHoldPassive);
  const std::vector<std::string> sent = Sent(*connection);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "TerminalCapabilitySetAck"), 2);
  EXPECT_TRUE(trace.Contains(" Error sending MediaInfoReq: Not implemented"));
}

TEST_F(H245MessagesTest, ThePeersOpenLogicalChannelWaitsForTheControlLayersMedia) {
  // In these rows the channel is kept without an answer; they differ in whether the control layer
  // is asked for media. The setup puts the leg into its state before the channel arrives.
  struct Case {
    const char* name;
    bool incoming;
    std::function<void(RecordingConnection&)> setup;
    H323ControlPDU olc;
    SH323HoldState after;
    int mediaInfoReqs;
  };
  const H323ControlPDU audio = OpenLogicalChannel(5, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast);
  const Case cases[] = {
      {"early H.245 before any media", true,
       [](RecordingConnection& c) { c.m_bEarlyH245 = true; }, audio, NoHold, 0},
      {"held by the peer, its media not yet known", true,
       [](RecordingConnection& c) {
         c.SetConnectionState(H323Connection::TransmitterSidePaused);
         c.m_HoldState = StartedHoldPassive;
       },
       audio, StartedHoldPassive, 0},
      {"the peer retrieves: the control layer is asked", true,
       [](RecordingConnection& c) {
         c.SetConnectionState(H323Connection::TransmitterSidePaused);
         c.m_HoldState = OnHoldPassive;
         // A leg that may ask does so once and then sets this flag itself. The row after this one
         // shows the effect: the next channel in the same retrieve causes no second request.
         c.m_bPreventSendMedInfReq = false;
       },
       audio, StartedActivatePassive, 1},
      {"the peer's next channel: asked already", true,
       [](RecordingConnection& c) {
         c.SetConnectionState(H323Connection::TransmitterSidePaused);
         c.m_HoldState = StartedActivatePassive;
       },
       audio, StartedActivatePassive, 0},
      {"T.38 stream switch: answered when the control layer connects T.38", false,
       [](RecordingConnection& c) {
         c.SetConnectionState(H323Connection::EstablishedConnection);
         c.IsDoingT38StreamSwitch = true;
         c.m_LocalMediaInfoList.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, Codec::T38, 0));
         // Only the newest T.38 request is worth answering. Channel 4 has to be gone afterwards,
         // leaving one kept message with number 5.
         c.m_OLCPduVector.push_back(OpenLogicalChannel(4, kT38Data, 0, OlcControl::Unicast));  // an older one goes
       },
       OpenLogicalChannel(5, kT38Data, 0, OlcControl::Unicast), NoHold, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHub* hub = nullptr;
    RecordingConnection* connection = Bound(c.incoming, hub);
    c.setup(*connection);
    EXPECT_TRUE(connection->HandleControlPDU(c.olc));
    // An answer sent now would have to name an address that nobody knows yet.
    EXPECT_TRUE(Sent(*connection).empty()) << "not answered yet";
    ASSERT_EQ(Kept(*connection), 1u);
    EXPECT_EQ(OlcOf(connection->m_OLCPduVector[0]).forwardLogicalChannelNumber.GetValue(), 5u);
    EXPECT_TRUE(connection->m_bOLCFirst);
    EXPECT_EQ(connection->m_HoldState, c.after);
    EXPECT_EQ(hub->mediaInfoReqs, c.mediaInfoReqs);
    // Asking also switches on the collecting of several offers, because the peer may open more
    // channels before the control layer replies.
    if (c.mediaInfoReqs == 1) { EXPECT_TRUE(connection->HandlingMultipleOLCs && connection->m_bPreventSendMedInfReq); }
  }
  EXPECT_TRUE(trace.Contains(" Storing T.38 OLC PDU to sent OLCAck later (vector size: 1)"));
}

TEST_F(H245MessagesTest, AFloodOfOpenLogicalChannelsDuringEarlyH245KeepsAtMost32) {
  RecordingConnection* connection = Leg(true);
  connection->m_bEarlyH245 = true;
  // The first 32 are kept without an answer and the others are rejected, so 1000 - 32 = 968
  // messages go out. The leg itself survives: the handler returns true for the rejected ones too.
  for (unsigned number = 1; number <= 1000; ++number)
    ASSERT_TRUE(connection->HandleControlPDU(OpenLogicalChannel(number, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)));
  EXPECT_EQ(Kept(*connection), SH323Connection::MaxOLCPdus);
  const std::vector<std::string> sent = Sent(*connection);
  EXPECT_EQ(sent.size(), 1000 - SH323Connection::MaxOLCPdus);
  // The count equals the length of the list, so there is no other message among the rejects. The
  // cast matches the signed type that the count returns.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "OpenLogicalChannelReject"), long(sent.size()));
  EXPECT_TRUE(trace.Contains(" Too many OpenLogicalChannel requests (32) -> reject!"));
}

TEST_F(H245MessagesTest, ARemoteRetrieveActivatesTheControlLayerAtThePeersAddress) {
  // An open request may name just the peer's RTCP port. The media port is worked out from it and
  // is therefore 0 when that port is missing, although the activate is still sent.
  struct Case {
    const char* name;
    OlcControl control;
    bool withControlLayer;
    bool handled;
    unsigned short mediaPort;
  };
  const Case cases[] = {
      {"RTP below the peer's RTCP port", OlcControl::Unicast, true, true, 5000},
      {"no RTCP port: no media port either", OlcControl::Missing, true, true, 0},
      {"the control layer refuses", OlcControl::Unicast, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHub* hub = nullptr;
    // A leg without a hub has no control layer that could accept the activate, which is how the
    // refusal in the last row comes about.
    RecordingConnection* connection = c.withControlLayer ? Bound(true, hub) : Leg(true);
    connection->m_HoldState = StartedRmtActPassive;
    EXPECT_EQ(connection->HandleControlPDU(OpenLogicalChannel(5, H245_AudioCapability::e_g711Ulaw64k, 20, c.control)), c.handled);
    // The channel is kept even when the control layer refuses, and the peer gets no answer at this
    // point in any of the rows.
    EXPECT_EQ(Kept(*connection), 1u);
    EXPECT_TRUE(connection->m_bOLCFirst);
    EXPECT_TRUE(Sent(*connection).empty());
    if (hub == nullptr) continue;
    ASSERT_EQ(hub->activates.size(), 1u);
    EXPECT_EQ(hub->activates[0].address.GetPort(), c.mediaPort);
    EXPECT_EQ(hub->activates[0].codec, Codec::G711u);
  }
  EXPECT_TRUE(trace.Contains(" Error at Activate: "));
}

TEST_F(H245MessagesTest, EndSessionClearsTheCallOnlyForPeersThatNeedIt) {
  // The handler returns false in each row, because nothing follows an endSession. Whether the call
  // is cleared as well depends on the marks set on the call.
  struct Case {
    const char* name;
    bool delayedDisconnect, relComp;
    H323Connection::CallStates state;
    std::vector<H323Connection::CallEndReason> clears;
  };
  // The reason follows how far the call had come: a call that was connected or on hold ends as a
  // remote termination, one that was not yet answered as a refusal.
  const Case cases[] = {
      {"ordinary peer: its Release Complete ends the call", false, false, H323Connection::EstablishedConnection, {}},
      {"workaround peer, connected", false, true, H323Connection::EstablishedConnection,
       {H323Connection::RemoteTermination}},
      {"workaround peer, on hold", false, true, H323Connection::TransmitterSidePaused,
       {H323Connection::RemoteTermination}},
      {"delayed-disconnect peer with one call, not connected", true, false, H323Connection::AwaitingSignalConnect,
       {H323Connection::RefusalTermination}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection* connection = Leg(true);
    // The marks belong to the call and not to the connection, so they are set on the call that the
    // leg has just been given.
    LastCall().IsDelayedDisconnect = c.delayedDisconnect;
    LastCall().IsRelCompWorkaround = c.relComp;
    connection->SetConnectionState(c.state);
    EXPECT_FALSE(connection->HandleControlPDU(EndSession())) << "the reader stops";
    EXPECT_EQ(connection->clearReasons, c.clears);
  }
}

TEST_F(H245MessagesTest, ProcedureErrorsEndTheLeg) {
  // The source number selects the name of the procedure in the trace. A number without a name,
  // such as 9, is traced as unknown and still ends the leg.
  struct Case {
    int source;
    H323Connection::CallStates state;
    const char* line;
    size_t clears;  // the peer's call cleared too: the detached leg no longer hears the call layer
  };
  const Case cases[] = {
      {2, H323Connection::EstablishedConnection,
       " Error at H.245 control channel (LogicalChannel): Timeout -> cleanup connection! (state=EstablishedConnection)", 1},
      {0, H323Connection::ShuttingDownConnection,
       " Error at H.245 control channel (MasterSlaveDetermination): Timeout while shutting down connection, ignoring "
       "it.", 0},
      {9, H323Connection::EstablishedConnection, " Error at H.245 control channel (Unknown error source): Timeout", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingConnection* connection = Leg(true);
    connection->SetConnectionState(c.state);
    EXPECT_FALSE(connection->OnCtrlProtError(c.source, "Timeout"));
    // The cleanup takes place in the shutdown row as well. Ignoring the error there only means
    // that the call is not cleared a second time.
    EXPECT_EQ(connection->cleanups, std::vector<VkTCL::CallResult>{VkTCL::ResultFailure});
    EXPECT_EQ(connection->clearReasons.size(), c.clears);
    EXPECT_TRUE(trace.Contains(c.line)) << trace.Text();
  }
}

TEST_F(H245MessagesTest, UserInputReachesTheControlLayer) {
  using Tone = RecordingHub::Tone;
  // Digits reach the control layer as a dial, a single tone as an info message with its duration,
  // channel and timestamp. The lists are compared completely, so input that takes both ways fails.
  struct Case {
    const char* name;
    std::function<void(RecordingConnection&)> receive;
    bool prevented;
    std::vector<std::wstring> dialled;
    std::vector<Tone> tones;
    const char* line;
  };
  // Turns a function that fills a message into one that also delivers it. The inner function is
  // captured by copy, since it has to outlive the temporary it was made from.
  auto indication = [](auto build) {
    return [build](RecordingConnection& c) {
      H323ControlPDU pdu;
      build(pdu);
      EXPECT_TRUE(c.HandleControlPDU(pdu));
    };
  };
  const Case cases[] = {
      {"alphanumeric digits", indication([](H323ControlPDU& p) { p.BuildUserInputIndication("123#"); }), false,
       {L"123#"}, {}, " SEND VkTCL Dial(123#)"},
      {"alphanumeric letters go as they are", indication([](H323ControlPDU& p) { p.BuildUserInputIndication("abc"); }),
       false, {L"abc"}, {}, " Received H.245 UserInputIndication: \"abc\""},
      {"one tone", indication([](H323ControlPDU& p) { p.BuildUserInputIndicationTone('5', 120, 3, 777); }), false, {},
       {Tone{2, L'5', 120, 3, 777}}, " SEND VkTCL InfoMessage(5)"},
      {"a tone without duration or channel", indication([](H323ControlPDU& p) {
         p.BuildUserInputIndicationTone('#', 0, 0, 0);
       }),
       false, {}, {Tone{2, L'#', 0, 0, 0}}, " SEND VkTCL InfoMessage(#)"},
      {"two tones become digits", [](RecordingConnection& c) { c.OnUserInpTone(std::string("12"), 100, 0, 0); },
       false, {L"12"}, {}, " SEND VkTCL Dial(12)"},
      {"held back as digits", indication([](H323ControlPDU& p) { p.BuildUserInputIndication("9"); }), true, {}, {},
       " Prevent forwarding of received UserInputIndication by VkTCL Dial()."},
      {"held back as a tone", indication([](H323ControlPDU& p) { p.BuildUserInputIndicationTone('9', 0, 0, 0); }),
       true, {}, {}, " Prevent forwarding of received UserInputIndication by VkTCL InfoMessage()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows have similar trace lines, so the trace starts empty for each. Otherwise a line from
    // an earlier row could satisfy the check.
    trace.Clear();
    RecordingHub* hub = nullptr;
    RecordingConnection* connection = Bound(true, hub);
    // The same flag holds back both ways: neither a dial nor an info message is sent, and the
    // trace names the one that was prevented.
    connection->m_bPreventUIIForwarding = c.prevented;
    c.receive(*connection);
    EXPECT_EQ(hub->dialled, c.dialled);
    EXPECT_EQ(hub->tones, c.tones);
    EXPECT_TRUE(trace.Contains(c.line)) << trace.Text();
  }

  // Without the control layer behind the leg the refusal is traced.
  RecordingConnection* alone = Leg(true);
  // The tone handler returns nothing that could be checked, so the trace is the only sign of the
  // refusal.
  alone->OnUserInpTone('1', 0, 0, 0);
  EXPECT_TRUE(trace.Contains(" Error at InfoMessage/Dial: Failure")) << trace.Text();
}

TEST_F(H245MessagesTest, ARequestModeIsAcceptedForTheFirstModeWithT38Fax) {
  H323_G711Capability alaw(H323_G711Capability::ALaw, 0, 20, 20);
  H323_T38Capability t38(H323_T38Capability::e_UDP);
  // The modes are tried in the order of the request. T.38 in first place is answered as the most
  // preferred mode (0); behind G.711 it is still accepted, but as a less preferred one (1).
  struct Case {
    const char* name;
    std::vector<H323Capability*> modes;
    std::vector<std::string> sent;
    unsigned response;  // of the ack: 0 most, 1 less preferred
  };
  // An accepted mode replaces our channel. The acknowledgement goes first, then the old channel is
  // closed, and the new one is opened for the T.38 media in the local list.
  const std::vector<std::string> switched{"RequestModeAck", "CloseLogicalChannel", "OpenLogicalChannel"};
  const Case cases[] = {
      {"T.38 first", {&t38}, switched, 0},
      {"audio, then T.38", {&alaw, &t38}, switched, 1},
      {"audio only", {&alaw}, {"RequestModeReject"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection* connection = Leg(false);
    connection->m_LocalMediaInfoList.Add(Media(Codec::T38, 0));
    AddChannel(*connection, 101, true);
    H323ControlPDU pdu;
    H245_RequestMode& request = pdu.BuildRequestMode(4);
    // Setting the size creates the elements, which makes the casts to the element type below
    // valid. Each mode gets a description with a single element.
    request.requestedModes.SetSize(c.modes.size());
    for (size_t i = 0; i < c.modes.size(); ++i) {
      auto& description = static_cast<H245_ModeDescription&>(request.requestedModes[i]);
      description.SetSize(1);
      // The capability fills in the mode element itself, so the request is built with the same
      // code a sender would use.
      c.modes[i]->OnSendingPDU(static_cast<H245_ModeElement&>(description[0]));
    }
    EXPECT_TRUE(connection->HandleControlPDU(pdu));
    // A copy is needed because Sent() empties the record, and the acknowledgement is looked at
    // afterwards.
    const std::vector<H323ControlPDU> written = connection->written;
    EXPECT_EQ(Sent(*connection), c.sent);
    if (c.sent == switched) {
      const auto& ack = dynamic_cast<const H245_RequestModeAck&>(
          dynamic_cast<const SAsnChoice&>(written[0].GetObject()).GetObject());
      EXPECT_EQ(ack.response.GetTag(), c.response);
      // Both directions count as open again only when the new channels have been answered, so the
      // old marks must be gone.
      EXPECT_FALSE(connection->m_bDirectionAtoBDone || connection->m_bDirectionBtoADone);
    }
  }
  EXPECT_TRUE(trace.Contains(" RequestMode for type: dataMode"));
  EXPECT_TRUE(trace.Contains(" RequestMode for data application: t38fax"));

  // The peer accepted our own mode request: our channel is opened again for the local media.
  RecordingConnection* requester = Leg(true);
  requester->m_LocalMediaInfoList.Add(Media(Codec::T38, 0));
  AddChannel(*requester, 101, true);
  requester->OnAcceptModeChange(H245_RequestModeAck(16, AsnUniversal));
  EXPECT_EQ(Sent(*requester), (std::vector<std::string>{"CloseLogicalChannel", "OpenLogicalChannel"}));
}

TEST_F(H245MessagesTest, TenThousandCapabilitySetsBeforeTheChannelOpensLeaveNothingBehind) {
  // Quiet: the trace of 10,000 exchanges is not what this looks at.
  const int h245Level = Tools::TraceGetModuleLevel(H323TraceH245());
  Tools::TraceSetModuleLevel(Tools::TraceError, SH323TraceModule());
  Tools::TraceSetModuleLevel(Tools::TraceError, H323TraceH245());
  RecordingConnection* connection = Leg(true);
  // With recording on, 10,000 answers would pile up in the test's own list. The real write path
  // drops them instead, as there is neither tunnelling nor a channel.
  connection->recordControl = false;
  connection->SetH245Tunnelling(false);  // and no separate channel yet: every answer is lost
  for (unsigned sequence = 0; sequence < 10000; ++sequence) {
    H323ControlPDU tcs;
    // Sequence numbers in H.245 run from 0 to 255, so they wrap around: the last round uses 9999 %
    // 256 = 15. Neighbouring rounds still differ, so no set is mistaken for a repeat of the one
    // before.
    tcs.BuildTerminalCapabilitySet(*connection, sequence % 256);
    connection->HandleControlPDU(tcs);  // the answers are lost; what matters is what stays behind
  }
  // The sets are built from our own capabilities, so the stored copy can be at most as large as
  // ours. If each set were added to the previous ones, the table would have grown with every
  // round.
  EXPECT_LE(connection->GetRemoteCapabilities().GetSize(), connection->GetLocalCapabilities().GetSize());
  EXPECT_LE(connection->GetRemoteCapabilities().GetSet().size(), 1u);
  // Answers that could not be written are lost and not queued, so the queue cannot reach its limit
  // and clear the call.
  EXPECT_TRUE(connection->m_H245SendQueue.empty());
  EXPECT_EQ(connection->m_HoldState, NoHold);
  Tools::TraceSetModuleLevel(h245Level, H323TraceH245());
}

}  // namespace
