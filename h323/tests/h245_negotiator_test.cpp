// The H.245 negotiators of one connection driven message by message: master/slave determination and
// the capability exchange, with their replies, time-outs and reported errors.
#include "H245TestSupport.h"

#include <cstdlib>
#include <set>

namespace {

using H245Test::Body;
using H245Test::Eventually;
using H245Test::KindOf;
using H245Test::NegotiatorFixture;
using H245Test::ShortTimeouts;
using MSD = H245NegMasterSlaveDetermination;
using TCS = H245NegTerminalCapabilitySet;

// Returned by value, so a PDU made inside a call such as HdlIncom(AsMsd(MsdRequest(120, 1234)))
// lives until that full expression ends, which is long enough for the handler to read it.
H323ControlPDU MsdRequest(unsigned terminalType, unsigned number) {
  H323ControlPDU pdu;
  pdu.BuildMasterSlaveDetermination(terminalType, number);
  return pdu;
}

// Hands back a reference, not a copy, so the PDU must outlive every use of the result; do not keep
// the result of a temporary PDU in a variable.
const H245_MasterSlaveDetermination& AsMsd(const H323ControlPDU& pdu) {
  return Body<H245_MasterSlaveDetermination>(pdu);
}

// The remote's values come first in Decide, then ours. With equal types the outcome follows (local
// - remote) modulo 16777216: remote 1 and local 2 give 1, below half the range, so we are slave;
// remote 2 and local 1 give 16777215, above half, so we are master. At exactly 8388608 the
// difference is the same from both ends, so a plain comparison has to settle it. The mirrored rows
// check that the two ends reach opposite roles.
TEST(MasterSlaveDecision, TerminalTypesThenNumbersModulo2To24) {
  struct Case {
    unsigned remoteType, localType;
    uint32_t remoteNumber, localNumber;
    MSD::Status expected;
  } cases[] = {
      {50, 60, 5, 5, MSD::DeterminedMaster},        // the remote's lower type makes us master
      {120, 60, 5, 5, MSD::DeterminedSlave},
      {50, 50, 7, 7, MSD::Indeterminate},
      {50, 50, 0, 8388608, MSD::DeterminedSlave},   // exactly half the range apart: the larger is slave
      {50, 50, 8388608, 0, MSD::DeterminedMaster},
      {50, 50, 0, 8388609, MSD::DeterminedMaster},  // more than half: the smaller one wins
      {50, 50, 8388609, 0, MSD::DeterminedSlave},
      {50, 50, 1, 2, MSD::DeterminedSlave},
      {50, 50, 2, 1, MSD::DeterminedMaster},
      {50, 50, 0, 16777215, MSD::DeterminedMaster},
  };
  // All rows share one expectation, so the types and numbers are streamed to tell which row
  // failed.
  for (const Case& c : cases)
    EXPECT_EQ(MSD::Decide(c.remoteType, c.localType, c.remoteNumber, c.localNumber), c.expected)
        << c.remoteType << "/" << c.localType << " " << c.remoteNumber << "/" << c.localNumber;
}

TEST(MasterSlaveDecision, NumbersComeFromTheKernelAndLeaveTheCLibraryGeneratorAlone) {
  // The first value after seed 42 is noted and the generator seeded again, so it stands just
  // before that same value. Any call to std::rand() during the 64 draws would move it on, and the
  // comparison after the loop would fail.
  std::srand(42);
  const int expected = std::rand();
  std::srand(42);
  std::set<uint32_t> numbers;
  for (int i = 0; i < 64; ++i) {
    const uint32_t number = MSD::DrawDeterminationNumber();
    // Numbers run from 0 to 16777215, the range whose wrap-around the decision table above relies
    // on.
    EXPECT_LT(number, 1u << 24);
    numbers.insert(number);
  }
  EXPECT_EQ(std::rand(), expected);
  // A set drops repeats, so at least 61 of the 64 draws must differ. Up to three chance repeats
  // are tolerated, while a constant or short-cycled source fails.
  EXPECT_GT(numbers.size(), 60u);
}

class MasterSlaveTest : public NegotiatorFixture {
protected:
  MSD& msd() { return *connection->GetMasterSlaveDetermination(); }
};

TEST_F(MasterSlaveTest, IncomingRequestIsAnsweredAndTheAckCompletesIt) {
  // Set before the request arrives, because the decision is made while it is handled. The remote's
  // 120 is above our 60, so we are slave whatever the number 1234 compares to.
  endpoint.terminalType = 60;
  ASSERT_TRUE(msd().HdlIncom(AsMsd(MsdRequest(120, 1234))));
  EXPECT_EQ(msd().GetState(), MSD::Incoming);
  EXPECT_EQ(msd().GetDeterminationStatus(), MSD::DeterminedSlave);
  // Sending our ack is not enough: the status is already known, but the procedure stays open in
  // Incoming, with its timer running, until the peer's ack confirms it.
  EXPECT_FALSE(msd().IsDetermined());
  H323ControlPDU ack = connection->LastSent();
  ASSERT_EQ(KindOf(ack), "response 1");
  EXPECT_EQ(Body<H245_MasterSlaveDeterminationAck>(ack).decision.GetTag(),
            H245_MasterSlaveDeterminationAck_decision::e_master);  // the remote is master
  EXPECT_TRUE(msd().IsTimerRunning());
  EXPECT_TRUE(trace.Contains("() MasterSlaveDetermination: local is slave"));

  // The peer tells us we are slave, agreeing with what we decided.
  H323ControlPDU remoteAck;
  // The flag describes the receiver's role from the sender's side: true builds an ack that makes
  // its receiver slave, false one that makes its receiver master.
  remoteAck.BuildMasterSlaveDeterminationAck(true);
  EXPECT_TRUE(msd().HdlAck(Body<H245_MasterSlaveDeterminationAck>(remoteAck)));
  EXPECT_TRUE(msd().IsDetermined());
  EXPECT_FALSE(msd().IsTimerRunning());
  EXPECT_TRUE(connection->Errors().empty());
  // The one message is our earlier ack. The peer's ack closes the exchange and must not be acked
  // again.
  EXPECT_EQ(connection->SentCount(), 1u);
}

// We have seen no number from the peer here, so our role is taken from its ack. The ack we return
// names the peer's role, the opposite of ours, and completes the three-way exchange.
TEST_F(MasterSlaveTest, OutgoingRequestAckedByThePeerIsAckedBack) {
  ASSERT_TRUE(msd().Start());
  H323ControlPDU request = connection->LastSent();
  ASSERT_EQ(KindOf(request), "request 1");
  EXPECT_EQ(AsMsd(request).terminalType.GetValue(), 50);
  EXPECT_EQ(uint32_t(AsMsd(request).statusDeterminationNumber.GetValue()), msd().GetDeterminationNumber());
  EXPECT_EQ(msd().GetState(), MSD::Outgoing);

  H323ControlPDU ack;
  ack.BuildMasterSlaveDeterminationAck(false);  // we are master
  EXPECT_TRUE(msd().HdlAck(Body<H245_MasterSlaveDeterminationAck>(ack)));
  EXPECT_EQ(msd().GetDeterminationStatus(), MSD::DeterminedMaster);
  EXPECT_TRUE(msd().IsDetermined());
  H323ControlPDU back = connection->LastSent();
  ASSERT_EQ(KindOf(back), "response 1");
  EXPECT_EQ(Body<H245_MasterSlaveDeterminationAck>(back).decision.GetTag(),
            H245_MasterSlaveDeterminationAck_decision::e_slave);  // the peer is slave
  EXPECT_TRUE(trace.Contains("() MasterSlaveDetermination: remote is slave"));
  EXPECT_FALSE(msd().IsTimerRunning());
}

// Type 50 equals our own and the number is read afresh in each round, so every answer is
// indeterminate even if a retry changes our number. The cap of 20 rounds makes a negotiator that
// never gives up fail the test rather than hang it.
TEST_F(MasterSlaveTest, IdenticalNumbersRetryUntilTheLimit) {
  ASSERT_TRUE(msd().Start());
  // Each answer carries our own number back: nine requests go out with the default of 10.
  for (int attempt = 0; attempt < 20 && msd().GetState() == MSD::Outgoing; ++attempt)
    msd().HdlIncom(AsMsd(MsdRequest(50, msd().GetDeterminationNumber())));
  size_t requests = 0;
  // The comparison binds tighter than the addition, so each matching kind adds one. Only requests
  // are counted, whatever else was sent when the retries ran out.
  for (const std::string& kind : connection->SentKinds()) requests += kind == "request 1";
  EXPECT_EQ(requests, 9u);
  ASSERT_EQ(connection->Errors().size(), 1u);
  // The first member tells the procedures apart: 0 is reported for master/slave determination, 1
  // for the capability exchange in the tests further down.
  EXPECT_EQ(connection->Errors()[0], std::make_pair(0, std::string("Retries exceeded")));
  EXPECT_EQ(msd().GetState(), MSD::Idle);
  EXPECT_FALSE(msd().IsTimerRunning());

  // A reject with identicalNumbers retries in the same way.
  connection->ClearRecords();
  // The limit counts failed rounds, and the last one sends nothing. With 3, Start sends the first
  // request, the first reject brings the second, and the second reject ends it: two requests, as
  // the default of 10 gives nine.
  endpoint.masterSlaveRetries = 3;
  ASSERT_TRUE(msd().Start());
  H323ControlPDU reject;
  reject.BuildMasterSlaveDeterminationReject(H245_MasterSlaveDeterminationReject_cause::e_identicalNumbers);
  msd().HdlReject(Body<H245_MasterSlaveDeterminationReject>(reject));
  EXPECT_EQ(msd().GetState(), MSD::Outgoing);
  msd().HdlReject(Body<H245_MasterSlaveDeterminationReject>(reject));
  EXPECT_EQ(connection->SentKinds(), (std::vector<std::string>{"request 1", "request 1"}));
  EXPECT_EQ(connection->Errors(), (std::vector<std::pair<int, std::string>>{{0, "Retries exceeded"}}));
}

TEST_F(MasterSlaveTest, IdenticalNumbersWhileIdleAreRejectedAndTheTimerReportsTimeout) {
  // Shortened before the request comes in, since handling that request is what starts the timer.
  ShortTimeouts(endpoint);
  ASSERT_TRUE(msd().HdlIncom(AsMsd(MsdRequest(50, msd().GetDeterminationNumber()))));
  ASSERT_EQ(connection->SentKinds(), std::vector<std::string>{"response 2"});
  EXPECT_EQ(Body<H245_MasterSlaveDeterminationReject>(connection->LastSent()).cause.GetTag(),
            H245_MasterSlaveDeterminationReject_cause::e_identicalNumbers);
  // The state is Idle although a timer is still running, so Idle alone does not mean that no
  // time-out can follow.
  EXPECT_EQ(msd().GetState(), MSD::Idle);
  ASSERT_TRUE(Eventually([&] { return !connection->Errors().empty(); }));
  EXPECT_EQ(connection->Errors()[0], std::make_pair(0, std::string("Timeout")));
  EXPECT_EQ(connection->SentCount(), 1u);  // no release: nothing of ours was outstanding
}

TEST_F(MasterSlaveTest, OutgoingTimeoutSendsTheReleaseIndication) {
  ShortTimeouts(endpoint);
  ASSERT_TRUE(msd().Start());
  // The checks below run as soon as the error shows up, so they rely on the release being sent and
  // the state returning to Idle before the error is reported.
  ASSERT_TRUE(Eventually([&] { return !connection->Errors().empty(); }));
  EXPECT_EQ(connection->SentKinds(), (std::vector<std::string>{"request 1", "indication 2"}));
  EXPECT_EQ(connection->Errors()[0], std::make_pair(0, std::string("Timeout")));
  EXPECT_EQ(msd().GetState(), MSD::Idle);
  EXPECT_TRUE(trace.Contains("() Timeout on MasterSlaveDetermination: state=Outgoing"));
}

TEST_F(MasterSlaveTest, OutOfTurnMessages) {
  H323ControlPDU ack, reject, release;
  ack.BuildMasterSlaveDeterminationAck(true);
  reject.BuildMasterSlaveDeterminationReject(H245_MasterSlaveDeterminationReject_cause::e_identicalNumbers);
  release.BuildIndication(H245_IndicationMessage::e_masterSlaveDeterminationRelease);
  // A reference into release, which is declared in the test's own scope and so outlives the case
  // lambdas that capture it.
  const auto& releaseBody = Body<H245_MasterSlaveDeterminationRelease>(release);
  // Idle: ack, reject and release change nothing.
  EXPECT_TRUE(msd().HdlAck(Body<H245_MasterSlaveDeterminationAck>(ack)));
  EXPECT_TRUE(msd().HdlReject(Body<H245_MasterSlaveDeterminationReject>(reject)));
  EXPECT_TRUE(msd().HdlRelease(releaseBody));
  EXPECT_EQ(connection->SentCount(), 0u);
  EXPECT_TRUE(connection->Errors().empty());

  // Each case is one message arriving while we wait for the peer's ack. The text is both the
  // expected error and the label of a failure. Unlike in the Outgoing state, a reject here is not
  // retried but ends the procedure at once with "Retries exceeded".
  struct Case {
    std::function<void()> run;
    const char* text;
  } cases[] = {
      {[&] { msd().HdlIncom(AsMsd(MsdRequest(40, 1))); }, "Duplicate MasterSlaveDetermination"},
      {[&] { msd().HdlRelease(releaseBody); }, "Aborted"},
      {[&] { msd().HdlReject(Body<H245_MasterSlaveDeterminationReject>(reject)); }, "Retries exceeded"},
      // The peer's lower type made us master; its ack says we are slave.
      {[&] {
         H323ControlPDU wrong;
         wrong.BuildMasterSlaveDeterminationAck(true);
         msd().HdlAck(Body<H245_MasterSlaveDeterminationAck>(wrong));
       },
       "Master/Slave mismatch"},
  };
  for (const Case& c : cases) {
    connection->ClearRecords();
    // Type 40 is below our 50, so we become master whatever the number. Every case has to end in
    // Idle, or this request would count as a duplicate in the next round.
    ASSERT_TRUE(msd().HdlIncom(AsMsd(MsdRequest(40, 1))));  // Incoming, we are master
    ASSERT_EQ(msd().GetState(), MSD::Incoming);
    c.run();
    EXPECT_EQ(msd().GetState(), MSD::Idle) << c.text;
    EXPECT_FALSE(msd().IsTimerRunning()) << c.text;
    EXPECT_EQ(connection->Errors(), (std::vector<std::pair<int, std::string>>{{0, c.text}}));
  }
}

// ---- Capability exchange --------------------------------------------------------------------------

class CapabilityExchangeTest : public NegotiatorFixture {
protected:
  TCS& tcs() { return *connection->GetCapabilityExchange(); }

  // A peer's set: the capabilities given, with the sequence number.
  H323ControlPDU PeerSet(unsigned sequence, std::initializer_list<H323Capability*> capabilities) {
    // Endpoint and connection exist only to build the message and are gone on return. The
    // connection is declared second, so it is destroyed before the endpoint it refers to.
    H323EndPoint peer;
    for (H323Capability* capability : capabilities) peer.SetCapability(0, 0, capability);
    H323Connection peerConnection(peer, 2, "peer/2");
    H323ControlPDU pdu;
    pdu.BuildTerminalCapabilitySet(peerConnection, sequence);
    return pdu;
  }
  H323ControlPDU EmptySet(unsigned sequence) {
    H323ControlPDU pdu;
    pdu.BuildEmptyTerminalCapabilitySet(sequence);
    return pdu;
  }
  bool Receive(const H323ControlPDU& pdu) { return tcs().HdlIncom(Body<H245_TerminalCapabilitySet>(pdu)); }
  bool Ack(unsigned sequence) {
    H323ControlPDU ack;
    ack.BuildTerminalCapabilitySetAck(sequence);
    return tcs().HandleAck(Body<H245_TerminalCapabilitySetAck>(ack));
  }
  // With report false a matching reject resets the exchange quietly and returns true; with report
  // true it is recorded as an error and returns false.
  bool Reject(unsigned sequence, bool report) {
    H323ControlPDU reject;
    reject.BuildTerminalCapabilitySetReject(sequence, H245_TerminalCapabilitySetReject_cause::e_unspecified);
    return tcs().HdlReject(Body<H245_TerminalCapabilitySetReject>(reject), report);
  }
  // Makes a new object on each call, so no two peer endpoints are handed the same pointer.
  static H323Capability* G711u() { return new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20); }
};

TEST_F(CapabilityExchangeTest, OwnSetGoesOutOnceAndTheMatchingAckCompletesIt) {
  ASSERT_TRUE(tcs().Start());
  H323ControlPDU sent = connection->LastSent();
  ASSERT_EQ(KindOf(sent), "request 2");
  const auto& set = Body<H245_TerminalCapabilitySet>(sent);
  EXPECT_EQ(set.sequenceNumber.GetValue(), 1);
  EXPECT_EQ(set.capabilityTable.GetSize(), 2u);
  EXPECT_EQ(tcs().GetState(), TCS::InProgress);
  // Start is harmless to repeat: while a set is in progress or already sent it returns true and
  // sends nothing, which the final count of one message confirms.
  EXPECT_TRUE(tcs().Start());
  EXPECT_TRUE(trace.Contains("() TerminalCapabilitySet already in progress: outSeq=1"));

  EXPECT_TRUE(Ack(7));  // another number: still waiting, the timer runs on
  EXPECT_EQ(tcs().GetState(), TCS::InProgress);
  EXPECT_TRUE(tcs().IsTimerRunning());
  EXPECT_TRUE(Ack(1));
  EXPECT_EQ(tcs().GetState(), TCS::Sent);
  EXPECT_FALSE(tcs().IsTimerRunning());
  EXPECT_TRUE(tcs().Start());
  EXPECT_TRUE(trace.Contains("() TerminalCapabilitySet already sent: outSeq=1"));
  EXPECT_EQ(connection->SentCount(), 1u);
}

TEST_F(CapabilityExchangeTest, SequenceNumbers) {
  // Outgoing numbers wrap after 255 to 0.
  for (int i = 0; i < 255; ++i) tcs().SendEmptyTCS();
  // The first set carries 1, so 255 sends use 1 to 255 and the next has to wrap.
  EXPECT_EQ(tcs().GetOutSeq(), 255);
  // Our own set goes out before any peer set arrives. Otherwise the first one received would draw
  // our set as well as the ack, and the count of one message below would not hold.
  tcs().Start();
  EXPECT_EQ(Body<H245_TerminalCapabilitySet>(connection->LastSent()).sequenceNumber.GetValue(), 0);

  // Incoming: a repeat of the last number is ignored unanswered; any other, lower too, is taken.
  struct Case {
    // Only the last number taken is compared: the second 5 is a repeat, but 3 is taken although it
    // is lower, and its own repeat is then ignored.
    unsigned sequence;
    bool answered;
  } cases[] = {{5, true}, {5, false}, {3, true}, {3, false}, {200, true}};
  for (const Case& c : cases) {
    connection->ClearRecords();
    EXPECT_TRUE(Receive(PeerSet(c.sequence, {G711u()})));
    EXPECT_EQ(connection->SentCount(), c.answered ? 1u : 0u) << c.sequence;
    if (c.answered) {
      ASSERT_EQ(KindOf(connection->LastSent()), "response 3");
      EXPECT_EQ(Body<H245_TerminalCapabilitySetAck>(connection->LastSent()).sequenceNumber.GetValue(),
                int(c.sequence));
    }
  }
  EXPECT_TRUE(tcs().HasReceivedCapabilities());
  // Three sets were taken, yet one capability remains: repeated sets do not pile up entries.
  EXPECT_EQ(connection->GetRemoteCapabilities().GetSize(), 1u);
}

TEST_F(CapabilityExchangeTest, EmptySetIsAckedAndResetsTheExchange) {
  ASSERT_TRUE(tcs().Start());
  ASSERT_TRUE(Ack(1));
  ASSERT_TRUE(Receive(PeerSet(9, {G711u()})));
  connection->ClearRecords();

  EXPECT_TRUE(Receive(EmptySet(10)));
  ASSERT_EQ(connection->SentKinds(), std::vector<std::string>{"response 3"});
  EXPECT_EQ(Body<H245_TerminalCapabilitySetAck>(connection->LastSent()).sequenceNumber.GetValue(), 10);
  EXPECT_EQ(connection->emptySets, 1);
  EXPECT_EQ(connection->GetConnectionState(), H323Connection::TransmitterSidePaused);
  EXPECT_EQ(tcs().GetState(), TCS::Idle);
  // -1 lies outside the 0 to 255 of real sequence numbers, so no incoming set can look like a
  // repeat after the reset.
  EXPECT_EQ(tcs().GetInSeq(), -1);
  EXPECT_FALSE(tcs().HasReceivedCapabilities());
  EXPECT_EQ(connection->GetRemoteCapabilities().GetSize(), 0u);

  // After the reset the peer's same number counts again, and our next set goes on from our last
  // number: the peer already had 1 and would ignore another 1.
  connection->ClearRecords();
  EXPECT_TRUE(Receive(PeerSet(10, {G711u()})));
  // The reset left our side Idle, so a full set from the peer makes us send ours first and ack
  // second. That is why our set is read from sent[0], while LastSent gives the ack.
  EXPECT_EQ(connection->SentKinds(), (std::vector<std::string>{"request 2", "response 3"}));
  EXPECT_EQ(Body<H245_TerminalCapabilitySet>(connection->sent[0]).sequenceNumber.GetValue(), 2);

  // Two empty sets in a row: each acknowledged, the second with its own number; a set numbered
  // below the last one is taken too.
  for (unsigned sequence : {11u, 12u, 4u}) {
    connection->ClearRecords();
    EXPECT_TRUE(Receive(sequence == 4 ? PeerSet(sequence, {G711u()}) : EmptySet(sequence)));
    ASSERT_FALSE(connection->sent.empty()) << sequence;
    EXPECT_EQ(Body<H245_TerminalCapabilitySetAck>(connection->LastSent()).sequenceNumber.GetValue(), int(sequence));
  }
  // Sets 10, 11 and 12 were empty; 4 was a full one. ClearRecords does not touch this counter.
  EXPECT_EQ(connection->emptySets, 3);
}

// A hold by our own empty set and the retrieve by a reset and a full set: every set of ours carries
// the next number, also the ones after the reset.
TEST_F(CapabilityExchangeTest, OurNumbersKeepCountingOverHoldAndRetrieve) {
  std::vector<int> numbers;
  // Reads the most recent message only, so it must be called right after each send.
  const auto last = [&] { numbers.push_back(Body<H245_TerminalCapabilitySet>(connection->LastSent()).sequenceNumber.GetValue()); };
  ASSERT_TRUE(tcs().Start());
  last();
  ASSERT_TRUE(Ack(1));
  for (int round = 0; round < 2; ++round) {
    // Reset has to clear the state but keep the outgoing counter. The first set is 1, round one
    // sends 2 (empty) and 3 (full), round two 4 and 5.
    tcs().Reset();
    ASSERT_TRUE(tcs().SendEmptyTCS());
    last();
    tcs().Reset();
    ASSERT_TRUE(tcs().Start());
    last();
    // The ack must name the set just sent; one with another number would leave the exchange in
    // progress.
    ASSERT_TRUE(Ack(unsigned(numbers.back())));
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(CapabilityExchangeTest, ASetWithoutCommonCapabilityIsRejectedAndClearsTheCall) {
  // The handler returns true even for a set it refuses: the refusal shows in the reject and the
  // cleared call. Our own set is not sent either, so the reject is the only message.
  EXPECT_TRUE(Receive(PeerSet(1, {new H323_G729Capability})));
  ASSERT_EQ(connection->SentKinds(), std::vector<std::string>{"response 4"});
  EXPECT_EQ(Body<H245_TerminalCapabilitySetReject>(connection->LastSent()).sequenceNumber.GetValue(), 1);
  EXPECT_EQ(connection->cleared, std::vector<H323Connection::CallEndReason>{H323Connection::EndedByCapabilityExchange});
  EXPECT_TRUE(trace.Contains("() No matching capabilities in received TerminalCapabilitySet"));
}

TEST_F(CapabilityExchangeTest, RejectReleaseAndTimeout) {
  ASSERT_TRUE(tcs().Start());
  EXPECT_TRUE(Reject(1, false));  // the hold procedure's reject: not reported
  EXPECT_EQ(tcs().GetState(), TCS::Idle);
  EXPECT_TRUE(connection->Errors().empty());

  ASSERT_TRUE(tcs().Start());
  EXPECT_TRUE(Reject(9, true));  // not ours: ignored
  EXPECT_EQ(tcs().GetState(), TCS::InProgress);
  // The second Start carried 2, because a reject does not give its number back.
  EXPECT_FALSE(Reject(2, true));
  EXPECT_EQ(connection->Errors(), (std::vector<std::pair<int, std::string>>{{1, "Rejected"}}));

  connection->ClearRecords();
  H323ControlPDU release;
  release.BuildIndication(H245_IndicationMessage::e_terminalCapabilitySetRelease);
  EXPECT_FALSE(tcs().HdlRelease(Body<H245_TerminalCapabilitySetRelease>(release)));
  EXPECT_EQ(connection->Errors(), (std::vector<std::pair<int, std::string>>{{1, "Aborted"}}));

  // A time-out sends the release and leaves the set in progress until a reset.
  ShortTimeouts(endpoint);
  connection->ClearRecords();
  ASSERT_TRUE(tcs().Start());
  ASSERT_TRUE(Eventually([&] { return !connection->Errors().empty(); }));
  EXPECT_EQ(connection->SentKinds(), (std::vector<std::string>{"request 2", "indication 3"}));
  EXPECT_EQ(connection->Errors()[0], std::make_pair(1, std::string("Timeout")));
  EXPECT_EQ(tcs().GetState(), TCS::InProgress);
  // Start still returns true after the time-out but sends nothing, so the count stays at the
  // request and the release. Only Reset lets a new set out, numbered 4 after the 3 that timed out.
  EXPECT_TRUE(tcs().Start());
  EXPECT_EQ(connection->SentCount(), 2u);
  tcs().Reset();
  EXPECT_TRUE(tcs().Start());
  EXPECT_EQ(Body<H245_TerminalCapabilitySet>(connection->LastSent()).sequenceNumber.GetValue(), 4);
}

// Mode requests and round trips are made at first use, once; none is made after Delete, where it
// would hold its connection for good.
TEST_F(NegotiatorFixture, RareNegotiatorsAreMadeAtFirstUseAndNeverAfterDelete) {
  // Each negotiator made below holds one count on the connection. Fetching the round trip
  // negotiator twice adds a single count, so with the mode request the total rises by two.
  const int before = connection->GetRefCount();
  H245NegRoundTripDelay* roundTrip = connection->GetRoundTripDelay();
  ASSERT_NE(roundTrip, nullptr);
  EXPECT_EQ(connection->GetRoundTripDelay(), roundTrip);
  EXPECT_NE(connection->GetRequestMode(), nullptr);
  EXPECT_EQ(connection->GetRefCount(), before + 2);

  connection->Delete();
  // Counted afresh because Delete itself changes the count. After it both getters return null,
  // also for the round trip negotiator made earlier, and neither takes a new count.
  const int deleted = connection->GetRefCount();
  EXPECT_EQ(connection->GetRequestMode(), nullptr);
  EXPECT_EQ(connection->GetRoundTripDelay(), nullptr);
  EXPECT_EQ(connection->GetRefCount(), deleted);
}

}  // namespace
