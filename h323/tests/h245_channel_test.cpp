// Two connections that hand each other their H.245 messages in memory: the whole exchange through
// the connection's dispatch (capabilities, master/slave, channels both ways), the logical channel
// state table, request mode, round-trip delay, user input and hold.
#include "H245TestSupport.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245NegRequestMode.h"
#include "h323/H323Channel.h"
#include "h323/H323T38.h"

#include "asn/PerStream.h"

#include <algorithm>
#include <sstream>
#include <tuple>

namespace {

using H245Test::Body;
using H245Test::Eventually;
using H245Test::KindOf;
using H245Test::RecordingConnection;
using H245Test::ShortTimeouts;
using Errors = std::vector<std::pair<int, std::string>>;

// What a connection reported, kept outside it so that a test can read the results and steer the
// answers. PairConnection holds only a reference to it, so it has to outlive the connection; the
// fixture sees to that by deleting both connections in TearDown.
struct Hooks {
  std::vector<std::string> strings;
  std::vector<std::string> tones;
  // Starts at -1 and goes up by one for each OnModeChanged, so 0 means exactly one mode change and
  // -1 means none.
  int modeChanged = -1;
  std::vector<std::string> flowControl;
  // May be switched during a test: OnOpenLogChan reads it afresh for each open that arrives.
  bool refuseOpen = false;
};

// A connection as the integration layer makes one: it answers with the media addresses the test
// chose and reports what reaches its hooks.
class PairConnection : public RecordingConnection {
public:
  PairConnection(H323EndPoint& endpoint, Tools::SRefMutex* mutex, Hooks& hooks, unsigned char host)
      : RecordingConnection(endpoint, mutex), hooks(hooks) {
    SetSourceMediaTSAP(Tools::SIpAddress(Tools::SInAddr(10, 0, 0, host), 20000 + host * 2),
                       Tools::SIpAddress(Tools::SInAddr(10, 0, 0, host), 20001 + host * 2));
  }
  // Returning false makes the stack answer with a reject that carries the cause set here. The ack
  // is left untouched because the addresses come from SetSourceMediaTSAP in the constructor.
  bool OnOpenLogChan(const H245_OpenLogicalChannel&, H245_OpenLogicalChannelAck&, unsigned& cause) override {
    if (!hooks.refuseOpen) return true;
    cause = 5;  // invalidSessionID
    return false;
  }
  void OnUserInputStr(const std::string& text) override { hooks.strings.push_back(text); }
  // A tone is recorded as tone/duration/channel, so '5' for 120 on channel 101 becomes
  // "5/120/101". The last argument is not recorded, so no test can check it through the hooks.
  void OnUserInpTone(char tone, unsigned duration, unsigned channel, unsigned) override {
    hooks.tones.push_back(std::string(1, tone) + "/" + std::to_string(duration) + "/" + std::to_string(channel));
  }
  void OnModeChanged(const H245_ModeDescription& mode) override {
    H323Connection::OnModeChanged(mode);
    ++hooks.modeChanged;
  }
  // The channel is null when the command covers the whole multiplex, and then only the rate is
  // recorded: "Tx-101 640" for one channel, "-1" for all of them. The base class is still called,
  // because it passes the rate on to the codec, which the flow control test reads from the trace.
  void OnFlowControl(H323Channel* channel, long bitRate) override {
    std::ostringstream text;
    if (channel != nullptr) text << channel->GetNumber() << " ";
    text << bitRate;
    hooks.flowControl.push_back(text.str());
    H323Connection::OnFlowControl(channel, bitRate);
  }

  // A received Setup's fast-start proposals, taken and kept as an answer keeps them.
  bool TakeAndKeepProposals(const H225_ArrayOf_SAsnOctetString& fastStart) {
    // Keeping follows only a successful take, so a false result means that nothing was kept.
    if (!TakeFastStartProposals(fastStart)) return false;
    KeepFastStartChannels();
    return true;
  }

  // What this side sent since the last call, taken out.
  std::vector<H323ControlPDU> Take() {
    // Swapping under the lock reads and empties the record in one step, so no message is lost or
    // returned twice. SentCount and SentKinds afterwards see only what was sent later.
    std::lock_guard<std::mutex> guard(lock);
    std::vector<H323ControlPDU> taken;
    taken.swap(sent);
    return taken;
  }

  Hooks& hooks;
};

class PairTest : public H323Test::H323Traced {
protected:
  // Both endpoints get the same four capabilities, so either side can receive what the other
  // offers. They are set before Make builds the connections from the endpoints. The two G.711
  // forms share group 0, and a complete exchange opens one audio and one T.38 channel each way.
  void SetUp() override {
    H323Traced::SetUp();
    for (H323EndPoint* endpoint : {&endpointA, &endpointB}) {
      endpoint->SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20));
      endpoint->SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20));
      endpoint->SetCapability(0, 1, new H323_T38Capability(H323_T38Capability::e_UDP));
      endpoint->SetCapability(0, 2, new H323_UserInputCapability(1));
    }
    a = Make(endpointA, hooksA, 1);
    b = Make(endpointB, hooksB, 2);
  }
  void TearDown() override {
    // Delete runs while the reference taken in Make still holds the object; DecRef then gives that
    // reference up, and the pointer must not be used afterwards.
    for (PairConnection* connection : {a, b}) {
      connection->Delete();
      connection->DecRef(__FILE__, __LINE__);
    }
    H323Traced::TearDown();
  }

  // Builds a connection that the test holds by a reference of its own until TearDown.
  PairConnection* Make(H323EndPoint& endpoint, Hooks& hooks, unsigned char host) {
    auto* mutex = new Tools::SRefMutex(this, __FILE__, __LINE__);
    auto* connection = new PairConnection(endpoint, mutex, hooks, host);
    // Drops the reference that came with creating the mutex, so from here on the mutex lives as
    // long as the connection holds it. This has to come after the constructor has been given the
    // mutex.
    mutex->DecRef(__FILE__, __LINE__);
    connection->IncRef(__FILE__, __LINE__);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(connection->Init());
    return connection;
  }

  // Hands each side's messages to the other, through an encode and decode, until both are quiet.
  // Returns the kinds that crossed, "A>" or "B>" in front.
  std::vector<std::string> Exchange(std::vector<H323ControlPDU>* openAcks = nullptr) {
    std::vector<std::string> crossed;
    // The limit keeps two sides that go on answering each other from hanging the test. Reaching it
    // is not a failure in itself; the caller's comparison of the messages or states has to show
    // it.
    for (int round = 0; round < 50; ++round) {
      bool any = false;
      // A comes first in every round, and the expected message lists in the tests depend on that
      // order. B's answers to A therefore cross in the same round, A's answers to B in the next.
      for (auto [from, to, tag] : {std::tuple{a, b, "A>"}, std::tuple{b, a, "B>"}}) {
        // Take hands over a separate list, so messages sent while this one is being delivered
        // cannot disturb the loop.
        for (H323ControlPDU& pdu : from->Take()) {
          any = true;
          crossed.push_back(tag + KindOf(pdu));
          // Copies the OpenLogicalChannelAck messages before delivery, for tests that check the
          // contents and not just the kind.
          if (openAcks != nullptr && KindOf(pdu) == "response 5") openAcks->push_back(pdu);
          SPerStream out;
          pdu.Encode(out);
          // The encoding has to be completed before its bytes are copied into the stream the other
          // side reads.
          EXPECT_TRUE(out.CompleteEncoding());
          SPerStream in(std::vector<unsigned char>(out.begin(), out.end()));
          to->HandleCtrlData(in);
        }
      }
      if (!any) break;
    }
    return crossed;
  }

  // Both sides connected and their H.245 exchange complete, channels open both ways.
  void Establish() {
    // No call signalling runs here, so the state that follows a connect is set by hand. The H.245
    // exchange alone must then take both sides to EstablishedConnection.
    a->SetConnectionState(H323Connection::HasExecutedSignalConnect);
    b->SetConnectionState(H323Connection::HasExecutedSignalConnect);
    // Both sides start before anything is delivered, so their opening messages cross. A failed
    // assertion leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(a->StartControlNeg());
    ASSERT_TRUE(b->StartControlNeg());
    Exchange();
    ASSERT_EQ(a->GetConnectionState(), H323Connection::EstablishedConnection);
    ASSERT_EQ(b->GetConnectionState(), H323Connection::EstablishedConnection);
  }

  // Gives one text per channel, such as "Tx-101 Established", as seen from this side: A's Tx-101
  // is B's Rx-101. The result is sorted, so it says nothing about table order, which has its own
  // test.
  std::vector<std::string> Channels(PairConnection* connection) {
    std::vector<std::string> channels;
    H245NegLogicalChannels& table = *connection->GetLogicalChannels();
    for (size_t i = 0; i < table.GetSize(); ++i) {
      H323Channel* channel = table.GetChannelAt(i);
      // An entry can be present without a channel object, and such entries are left out of the
      // result.
      if (channel == nullptr) continue;
      // The number alone is not enough for the lookup: each side counts its own channels from 101,
      // so one table holds both a Tx-101 and an Rx-101.
      H245NegLogicalChannel* negotiator =
          table.FindChannel(channel->GetNumber().GetNumber(), channel->GetNumber().IsFromRemote());
      std::ostringstream text;
      text << channel->GetNumber() << " " << H245NegLogicalChannel::GetStateName(negotiator->GetState());
      channels.push_back(text.str());
    }
    std::sort(channels.begin(), channels.end());
    return channels;
  }

  H323EndPoint endpointA, endpointB;
  Hooks hooksA, hooksB;
  PairConnection* a = nullptr;
  PairConnection* b = nullptr;
};

// Does the steps of Establish itself, because it needs the acks that Exchange collects on the way.
TEST_F(PairTest, TheExchangeOpensOneChannelEachWayWithThePeersAddresses) {
  a->SetConnectionState(H323Connection::HasExecutedSignalConnect);
  b->SetConnectionState(H323Connection::HasExecutedSignalConnect);
  ASSERT_TRUE(a->StartControlNeg());
  ASSERT_TRUE(b->StartControlNeg());
  std::vector<H323ControlPDU> acks;
  Exchange(&acks);
  EXPECT_EQ(a->GetConnectionState(), H323Connection::EstablishedConnection);
  EXPECT_EQ(b->GetConnectionState(), H323Connection::EstablishedConnection);
  EXPECT_TRUE(a->GetMasterSlaveDetermination()->IsDetermined());
  // One side has to come out as master and the other as slave. Which one is not fixed, so the test
  // only requires the two results to differ.
  EXPECT_NE(a->GetMasterSlaveDetermination()->GetDeterminationStatus(),
            b->GetMasterSlaveDetermination()->GetDeterminationStatus());
  // Audio and T.38 each way.
  const std::vector<std::string> both{"Rx-101 Established", "Rx-102 Established", "Tx-101 Established",
                                      "Tx-102 Established"};
  EXPECT_EQ(Channels(a), both);
  EXPECT_EQ(Channels(b), both);
  EXPECT_EQ(a->GetRemoteCapabilities().GetSize(), 4u);

  // Each OpenLogicalChannelAck names the media addresses its sender's test gave: B's first (A opens
  // first as the side that sent its set first), then A's.
  std::vector<std::string> addresses;
  for (const H323ControlPDU& pdu : acks) {
    // Four acks cross, two from each side. Keeping number 101 leaves one from each, since both
    // sides number their channels from 101.
    if (Body<H245_OpenLogicalChannelAck>(pdu).forwardLogicalChannelNumber.GetValue() != 101) continue;
    const auto& ack = Body<H245_OpenLogicalChannelAck>(pdu);
    ASSERT_TRUE(ack.HasOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters));
    const auto& params = static_cast<const H245_H2250LogicalChannelAckParameters&>(
        ack.forwardMultiplexAckParameters.GetObject());
    addresses.push_back(H245Test::AddressText(params.mediaChannel) + " " +
                        H245Test::AddressText(params.mediaControlChannel));
  }
  // Sorting makes the comparison independent of whose ack crossed first.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.1:20002 10.0.0.1:20003", "10.0.0.2:20004 10.0.0.2:20005"}));
  EXPECT_TRUE(a->Errors().empty());
  EXPECT_TRUE(b->Errors().empty());
}

TEST_F(PairTest, ChannelNumbersStartAt101AndWrapTo100) {
  H245NegLogicalChannels& table = *a->GetLogicalChannels();
  EXPECT_EQ(table.GetNextChannelNumber(), H323ChannelNumber(101, false));
  // Uses up 102 to 65535, the highest number a channel can have. The next call then has to wrap,
  // and it lands on 100, not on 0 and not on the starting value 101.
  for (unsigned n = 102; n <= 65535; ++n) table.GetNextChannelNumber();
  EXPECT_EQ(table.GetNextChannelNumber(), H323ChannelNumber(100, false));
}

TEST_F(PairTest, CloseRefuseAndReopen) {
  Establish();
  // Our own transmit channel closes: the peer acknowledges and both tables forget it.
  ASSERT_TRUE(a->CloseLogicalChannel(101, false));
  // Request 4 is the close and response 7 its acknowledgement. Only A's transmit direction goes:
  // B's own channel 101 stays, as Rx-101 in A's table and Tx-101 in B's.
  EXPECT_EQ(Exchange(), (std::vector<std::string>{"A>request 4", "B>response 7"}));
  EXPECT_EQ(Channels(a), (std::vector<std::string>{"Rx-101 Established", "Rx-102 Established", "Tx-102 Established"}));
  EXPECT_EQ(Channels(b), (std::vector<std::string>{"Rx-102 Established", "Tx-101 Established", "Tx-102 Established"}));

  // A refused open is answered with the peer's cause and leaves no negotiator on either side.
  hooksB.refuseOpen = true;
  // Only the audio channel is missing, as T.38 is still open, so exactly one open goes out. From
  // here the messages are handed over one at a time instead of by Exchange, so that each table can
  // be checked between the steps.
  a->RstrtSlctLogChan();
  std::vector<H323ControlPDU> open = a->Take();
  ASSERT_EQ(open.size(), 1u);
  ASSERT_TRUE(b->HandleControlPDU(open[0]));
  std::vector<H323ControlPDU> reject = b->Take();
  ASSERT_EQ(reject.size(), 1u);
  ASSERT_EQ(KindOf(reject[0]), "response 6");
  // The expected tag is the number that OnOpenLogChan put into its cause, carried through to the
  // reject.
  EXPECT_EQ(Body<H245_OpenLogicalChannelReject>(reject[0]).cause.GetTag(),
            H245_OpenLogicalChannelReject_cause::e_dataTypeALCombinationNotSupported);
  EXPECT_EQ(Channels(b), (std::vector<std::string>{"Rx-102 Established", "Tx-101 Established", "Tx-102 Established"}));
  ASSERT_TRUE(a->HandleControlPDU(reject[0]));
  EXPECT_EQ(Channels(a), (std::vector<std::string>{"Rx-101 Established", "Rx-102 Established", "Tx-102 Established"}));

  // The remote's channel: we ask for it to close and the peer closes it.
  ASSERT_TRUE(a->CloseLogicalChannel(101, true));
  EXPECT_EQ(Exchange(), (std::vector<std::string>{"A>request 5", "B>response 8"}));
  EXPECT_TRUE(a->Errors().empty());
  EXPECT_TRUE(b->Errors().empty());
}

// The table is walked newest first, entries whose numbers share one of 13 buckets together (14 with
// 1): the order closing puts on the wire and in which the first channel of a session is found.
TEST_F(PairTest, TheChannelTableIsWalkedInItsLongStandingOrder) {
  // 14 leaves remainder 1 when divided by 13, so it shares a bucket with 1. The table grows from 1
  // to 2, 1; then 14 goes in front of 1, giving 2, 14, 1; then 3 goes to the front, giving 3, 2,
  // 14, 1.
  for (unsigned number : {1u, 2u, 14u, 3u}) {
    H323ControlPDU open;
    H245Test::BuildG711Open(open, number, 1, Tools::SInAddr(10, 0, 0, 1), 20003);
    ASSERT_TRUE(b->HandleControlPDU(open)) << number;
  }
  H245NegLogicalChannels& table = *b->GetLogicalChannels();
  std::vector<unsigned> walked;
  for (size_t i = 0; i < table.GetSize(); ++i)
    if (H323Channel* channel = table.GetChannelAt(i)) walked.push_back(channel->GetNumber().GetNumber());
  EXPECT_EQ(walked, (std::vector<unsigned>{3, 2, 14, 1}));
  // All four channels carry session 1, so the lookup returns the first one in walking order, which
  // is 3 and not the oldest.
  H323Channel* first = table.FindChannelBySession(1, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetNumber().GetNumber(), 3u);
  // A channel closed and opened again goes back beside the entry that shares its bucket.
  H323ControlPDU again;
  H245Test::BuildG711Open(again, 14, 1, Tools::SInAddr(10, 0, 0, 1), 20005);
  // If a reopened channel simply went to the front, the walk would now begin with 14. The order
  // must come out unchanged.
  ASSERT_TRUE(table.RemoveChannel(*table.FindH323Channel(14, true)));
  ASSERT_TRUE(b->HandleControlPDU(again));
  walked.clear();
  for (size_t i = 0; i < table.GetSize(); ++i)
    if (H323Channel* channel = table.GetChannelAt(i)) walked.push_back(channel->GetNumber().GetNumber());
  EXPECT_EQ(walked, (std::vector<unsigned>{3, 2, 14, 1}));
}

// A channel message of the kind (request, response or indication) and alternative for a number.
constexpr unsigned KindAndAlternative(unsigned kind, unsigned alternative) { return kind * 100 + alternative; }

// The kinds count request 0, response 1, command 2 and indication 3, so a call with (1, 7, 102)
// builds a close ack for channel 102. A pair without a case below returns the message as it was
// constructed, with nothing built in it.
H323ControlPDU ForChannel(unsigned kind, unsigned alternative, unsigned number) {
  using M = H245_MultimediaSystemControlMessage;
  using Q = H245_RequestMessage;
  using R = H245_ResponseMessage;
  using I = H245_IndicationMessage;
  H323ControlPDU pdu;
  // Folding both values into one number allows a single switch; response 7 becomes 107. Pairs stay
  // distinct as long as the alternative is below 100, and the function is constexpr so that it can
  // serve in the case labels.
  switch (KindAndAlternative(kind, alternative)) {
    case KindAndAlternative(M::e_request, Q::e_closeLogicalChannel): pdu.BuildCloseLogicalChannel(number); break;
    case KindAndAlternative(M::e_request, Q::e_requestChannelClose):
      pdu.BuildRequestChannelClose(number, H245_RequestChannelClose_reason::e_normal);
      break;
    case KindAndAlternative(M::e_response, R::e_openLogicalChannelAck): pdu.BuildOpenLogicalChannelAck(number); break;
    case KindAndAlternative(M::e_response, R::e_openLogicalChannelReject):
      pdu.BuildOpenLogicalChannelReject(number, H245_OpenLogicalChannelReject_cause::e_unspecified);
      break;
    case KindAndAlternative(M::e_response, R::e_closeLogicalChannelAck): pdu.BuildCloseLogicalChannelAck(number); break;
    case KindAndAlternative(M::e_response, R::e_requestChannelCloseAck): pdu.BuildRequestChannelCloseAck(number); break;
    case KindAndAlternative(M::e_response, R::e_requestChannelCloseReject):
      pdu.BuildRequestChannelCloseReject(number);
      break;
    case KindAndAlternative(M::e_indication, I::e_openLogicalChannelConfirm):
      pdu.BuildOpenLogicalChannelConfirm(number);
      break;
    case KindAndAlternative(M::e_indication, I::e_requestChannelCloseRelease):
      pdu.BuildRequestChannelCloseRelease(number);
      break;
  }
  return pdu;
}

TEST_F(PairTest, MessagesForUnknownChannels) {
  using M = H245_MultimediaSystemControlMessage;
  using Q = H245_RequestMessage;
  using R = H245_ResponseMessage;
  using I = H245_IndicationMessage;
  struct Case {
    unsigned kind, alternative;
    const char* error;  // null: no error
  } cases[] = {
      {M::e_response, R::e_openLogicalChannelAck, "Ack unknown"},
      {M::e_response, R::e_openLogicalChannelReject, "Reject unknown"},
      {M::e_indication, I::e_openLogicalChannelConfirm, "Confirm unknown"},
      {M::e_response, R::e_closeLogicalChannelAck, "Close Ack unknown"},
      {M::e_request, Q::e_requestChannelClose, "Request Close unknown"},
      {M::e_response, R::e_requestChannelCloseAck, "Request Close Ack unknown"},
      {M::e_response, R::e_requestChannelCloseReject, "Request Close Reject unknown"},
      {M::e_indication, I::e_requestChannelCloseRelease, "Request Close Release unknown"},
      {M::e_request, Q::e_closeLogicalChannel, nullptr},
  };
  for (const Case& c : cases) {
    // Clears the records for each case, so that an error or answer from an earlier message cannot
    // satisfy or spoil the next check.
    a->ClearRecords();
    const bool result = a->HandleControlPDU(ForChannel(c.kind, c.alternative, 55));
    // A close for an unknown channel is the one message here that is tolerated: it is traced and
    // handled successfully, without an error. Like the others it gets no answer.
    if (c.error == nullptr) {
      EXPECT_TRUE(result);
      EXPECT_TRUE(a->Errors().empty());
      EXPECT_TRUE(trace.Contains("() No logical channel found for channel number 55"));
    } else {
      EXPECT_EQ(a->Errors(), (Errors{{2, c.error}})) << c.alternative;
    }
    EXPECT_EQ(a->SentCount(), 0u) << c.alternative;
  }
}

TEST_F(PairTest, OutOfTurnChannelMessages) {
  // A confirm while our open waits for its ack, then an ack after which the channel is established;
  // a close ack for it while it is open releases it with an error.
  ASSERT_TRUE(a->OpenLogicalChannel(*endpointA.capabilities.FindCapability6(H323Capability::Audio), 1,
                                    H323Channel::IsTransmitter));
  std::vector<H323ControlPDU> open = a->Take();
  ASSERT_EQ(open.size(), 1u);
  H245NegLogicalChannel* negotiator = a->GetLogicalChannels()->FindChannel(101, false);
  ASSERT_NE(negotiator, nullptr);
  EXPECT_EQ(negotiator->GetState(), H245NegLogicalChannel::AwaitingEstablishment);
  EXPECT_TRUE(negotiator->IsTimerRunning());
  // Given straight to the negotiator. The confirm is reported as an error but must not end the
  // wait, since the ack that follows still has to establish the channel.
  negotiator->HdlOpenConf(Body<H245_OpenLogicalChannelConfirm>(ForChannel(3, 4, 101)));
  EXPECT_EQ(a->Errors(), (Errors{{2, "Confirm established channel"}}));

  ASSERT_TRUE(b->HandleControlPDU(open[0]));
  // at(0) throws if B sent nothing, so a missing ack fails the test instead of reading past the
  // end of the list.
  ASSERT_TRUE(a->HandleControlPDU(b->Take().at(0)));
  EXPECT_EQ(negotiator->GetState(), H245NegLogicalChannel::Established);
  // A request to close our channel that is not established is ignored, this one is granted.
  a->ClearRecords();
  ASSERT_TRUE(a->HandleControlPDU(ForChannel(0, 5, 101)));
  EXPECT_EQ(a->SentKinds(), std::vector<std::string>{"response 8"});
  EXPECT_EQ(negotiator->GetState(), H245NegLogicalChannel::Released);
  // The channel is released by now, so the same request is accepted without a second answer and
  // the count stays at 1.
  ASSERT_TRUE(a->HandleControlPDU(ForChannel(0, 5, 101)));
  EXPECT_EQ(a->SentCount(), 1u);

  a->ClearRecords();
  ASSERT_TRUE(a->OpenLogicalChannel(*endpointA.capabilities.FindCapability6(H323Capability::Audio), 1,
                                    H323Channel::IsTransmitter));
  open = a->Take();
  ASSERT_TRUE(b->HandleControlPDU(open.at(0)));
  ASSERT_TRUE(a->HandleControlPDU(b->Take().at(0)));
  // The new channel took the next number, 102. This ack answers no close of ours, so handling
  // returns false, and the channel is given up all the same.
  EXPECT_FALSE(a->HandleControlPDU(ForChannel(1, 7, 102)));
  EXPECT_EQ(a->Errors(), (Errors{{2, "Close ack open channel"}}));
  EXPECT_EQ(a->GetLogicalChannels()->FindChannel(102, false)->GetState(), H245NegLogicalChannel::Released);
}

// With no answer from the peer, the negotiator withdraws its open: request 3 is followed by a
// close, request 4.
TEST_F(PairTest, UnansweredOpenTimesOut) {
  ShortTimeouts(endpointA);
  ASSERT_TRUE(a->OpenLogicalChannel(*endpointA.capabilities.FindCapability6(H323Capability::Audio), 1,
                                    H323Channel::IsTransmitter));
  // Waits for the error only, so the checks below rely on the close having been sent and the state
  // changed by the time the error is recorded.
  ASSERT_TRUE(Eventually([&] { return !a->Errors().empty(); }));
  EXPECT_EQ(a->SentKinds(), (std::vector<std::string>{"request 3", "request 4"}));
  EXPECT_EQ(a->Errors(), (Errors{{2, "Timeout"}}));
  EXPECT_EQ(a->GetLogicalChannels()->FindChannel(101, false)->GetState(), H245NegLogicalChannel::Released);
}

TEST_F(PairTest, RequestModeForT38) {
  Establish();
  H323_T38Capability udp(H323_T38Capability::e_UDP);
  ASSERT_TRUE(a->GetRequestMode()->StartRequest(udp));
  EXPECT_FALSE(a->GetRequestMode()->StartRequest(udp));  // one request at a time
  // Only one request 8 crosses, which shows that the refused second StartRequest sent nothing.
  EXPECT_EQ(Exchange(), (std::vector<std::string>{"A>request 8", "B>response 14"}));
  EXPECT_EQ(hooksB.modeChanged, 0);
  EXPECT_FALSE(a->GetRequestMode()->IsAwaitingResponse());
  EXPECT_TRUE(trace.Contains("() Received acceptance of last mode change request from remote."));

  // B offers T.38 over UDP only: a request for TCP is refused.
  H323_T38Capability tcp(H323_T38Capability::e_TCPuni);
  // StartRequest refuses a mode that is missing from the local capabilities. TCP is therefore
  // added to A's set, so that the request goes out and B is the one to refuse it.
  a->GetLocalCapabilities().Copy(tcp);
  ASSERT_TRUE(a->GetRequestMode()->StartRequest(tcp));
  EXPECT_EQ(Exchange(), (std::vector<std::string>{"A>request 8", "B>response 15"}));
  EXPECT_TRUE(trace.Contains("() Mode change rejected as does not have capabilities"));
  EXPECT_TRUE(trace.Contains("() Received reject of last mode change request from remote."));
  EXPECT_TRUE(a->Errors().empty());
}

TEST_F(PairTest, RequestModeTakesTheFirstSupportedDescription) {
  // Two descriptions, the first one (G.729) unknown here: the answer names the less preferred one.
  H323ControlPDU pdu;
  H245_RequestMode& request = pdu.BuildRequestMode(4);
  request.requestedModes.SetSize(2);
  H323_G729Capability g729;
  H323_G711Capability alaw(H323_G711Capability::ALaw, 0, 20, 20);
  // Each description gets a single element, which the capability fills in itself. The index is the
  // order of preference: G.729 at 0, A-law at 1.
  for (auto [i, capability] : {std::pair<size_t, H323Capability*>{0, &g729}, {1, &alaw}}) {
    auto& description = static_cast<H245_ModeDescription&>(request.requestedModes[i]);
    description.SetSize(1);
    capability->OnSendingPDU(static_cast<H245_ModeElement&>(description[0]));
  }
  ASSERT_TRUE(b->HandleControlPDU(pdu));
  ASSERT_EQ(b->SentKinds(), std::vector<std::string>{"response 14"});
  const auto& ack = Body<H245_RequestModeAck>(b->LastSent());
  // The ack has to repeat the sequence number of the request, 4, so that the sender can match the
  // two.
  EXPECT_EQ(ack.sequenceNumber.GetValue(), 4);
  EXPECT_EQ(ack.response.GetTag(), H245_RequestModeAck_response::e_willTransmitLessPreferredMode);
}

TEST_F(PairTest, RequestModeWithoutLocalCapabilityTimesOut) {
  ShortTimeouts(endpointA);
  H323_G729Capability missing;
  // The capability is missing, so the call fails and nothing is sent. The negotiator counts as
  // waiting even so, and its timer later sends indication 8 and reports the timeout.
  EXPECT_FALSE(a->GetRequestMode()->StartRequest(missing));
  EXPECT_EQ(a->SentCount(), 0u);
  EXPECT_TRUE(a->GetRequestMode()->IsAwaitingResponse());
  ASSERT_TRUE(Eventually([&] { return !a->Errors().empty(); }));
  EXPECT_EQ(a->SentKinds(), std::vector<std::string>{"indication 8"});
  EXPECT_EQ(a->Errors(), (Errors{{3, "Timeout"}}));
}

TEST_F(PairTest, RoundTripDelayAndJitter) {
  H323ControlPDU request;
  // The response must carry this same number, 77, since that is how the sender matches it to its
  // request.
  static_cast<H245_RoundTripDelayRequest&>(request.BuildRequest(9)).sequenceNumber.SetValue(77);
  ASSERT_TRUE(a->HandleControlPDU(request));
  ASSERT_EQ(a->SentKinds(), std::vector<std::string>{"response 16"});
  EXPECT_EQ(Body<H245_RoundTripDelayResponse>(a->LastSent()).sequenceNumber.GetValue(), 77);

  // The mantissas 0 to 3 stand for 1, 2.5, 5 and 7.5, multiplied by a tenth of ten to the
  // exponent. So 1 and 3 give 2.5 times 100, or 250, and 3 and 7 give 7500000. With exponent 0 the
  // result is below one and is cut to 0.
  struct Case {
    unsigned mantissa, exponent, jitter;
  } cases[] = {{1, 3, 250}, {0, 1, 1}, {3, 7, 7500000}, {2, 0, 0}, {0, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(H323Connection::JitterOf(c.mantissa, c.exponent), c.jitter) << c.mantissa << "/" << c.exponent;
}

TEST_F(PairTest, UserInputReachesThePeersHooks) {
  // No channel is open and no capabilities were exchanged, yet user input must still reach the
  // peer.
  a->SendUserInputString("1234#");
  a->SendUserInputTone('5', 120, 101, 8000);
  a->SendUserInputTone('*', 0, 0, 0);
  Exchange();
  EXPECT_EQ(hooksB.strings, std::vector<std::string>{"1234#"});
  EXPECT_EQ(hooksB.tones, (std::vector<std::string>{"5/120/101", "*/0/0"}));

  // The stack's own classes: the endpoint's default ends the tone's way instead of handing it back.
  H323Connection plain(endpointB, 9, "plain/9");
  H323ControlPDU tone;
  tone.BuildUserInputIndicationTone('7', 40, 0, 0);
  EXPECT_TRUE(plain.HandleControlPDU(tone));
  EXPECT_TRUE(trace.Contains("() User input tone '7' (40 ms) of plain/9"));
}

TEST_F(PairTest, HoldByAnEmptySetAndRetrieveByAFullOne) {
  Establish();
  ASSERT_TRUE(b->SendEmptyCapSet());
  // A closes what it transmits and pauses; B closes nothing of its own.
  EXPECT_EQ(Exchange(), (std::vector<std::string>{"B>request 2", "A>response 3", "A>request 4", "A>request 4",
                                                 "B>response 7", "B>response 7"}));
  EXPECT_EQ(a->GetConnectionState(), H323Connection::TransmitterSidePaused);
  EXPECT_EQ(Channels(a), (std::vector<std::string>{"Rx-101 Established", "Rx-102 Established"}));
  EXPECT_EQ(Channels(b), (std::vector<std::string>{"Tx-101 Established", "Tx-102 Established"}));

  ASSERT_TRUE(b->SendFullCapSet());
  const std::vector<std::string> retrieve = Exchange();
  EXPECT_EQ(a->GetConnectionState(), H323Connection::EstablishedConnection);
  // Only the presence of an open is required here; the other messages of the retrieval and their
  // order are left free.
  EXPECT_NE(std::find(retrieve.begin(), retrieve.end(), "A>request 3"), retrieve.end());
  // Retrieving reopens the audio channel under the next number.
  EXPECT_EQ(Channels(a), (std::vector<std::string>{"Rx-101 Established", "Rx-102 Established", "Tx-103 Established"}));
  EXPECT_TRUE(a->Errors().empty());
  EXPECT_TRUE(b->Errors().empty());
}

TEST_F(PairTest, BandwidthAccountAndAFastStartAnswerWithoutProposals) {
  Establish();
  const unsigned used = a->GetBandwidthUsed();
  // Also protects the subtraction below: with nothing in use, used - 1 would wrap round to the
  // largest unsigned value and the reduction would no longer be one.
  ASSERT_GT(used, 0u);
  const unsigned available = a->GetBandwidthAvailable();
  // Less than is in use: refused without force, and nothing changes.
  EXPECT_FALSE(a->SetBandwidthAvailable(used - 1, false));
  EXPECT_EQ(a->GetBandwidthAvailable(), available);
  EXPECT_EQ(a->SentCount(), 0u);
  // With force, channels close from the last entry backwards until the rest fits.
  EXPECT_TRUE(a->SetBandwidthAvailable(used - 1, true));
  EXPECT_GT(a->SentCount(), 0u);

  // A fastStart element answering proposals we never made changes nothing.
  H225_ArrayOf_SAsnOctetString fastStart(0, AsnUniversal);
  fastStart.SetSize(1);
  EXPECT_TRUE(b->HandleFastStartAcknowledge(fastStart));
  EXPECT_TRUE(trace.Contains("() Fast start response with no channels to open"));
  EXPECT_EQ(b->GetFastStartState(), H323Connection::FastStartDisabled);
}

TEST_F(PairTest, AFastStartChannelClosedBeforeTheAnswerLeavesTheFastStartList) {
  // B took A's audio proposal into its table and its fast-start list; A closes the channel before
  // B's Connect has gone. Clearing the call afterwards must not reach the deleted channel.
  H323ControlPDU proposal;
  // The reference points into proposal, which therefore has to stay alive. A fastStart element
  // holds just the encoded OpenLogicalChannel, so that part is encoded on its own, without the
  // control message around it.
  H245_OpenLogicalChannel& open = H245Test::BuildG711Open(proposal, 101, 1, Tools::SInAddr(10, 0, 0, 1), 20003);
  SPerStream encoded;
  open.Encode(encoded);
  ASSERT_TRUE(encoded.CompleteEncoding());
  H225_ArrayOf_SAsnOctetString fastStart(0, AsnUniversal);
  fastStart.SetSize(1);
  static_cast<SAsnOctetString&>(fastStart[0]).SetValue(std::vector<unsigned char>(encoded.begin(), encoded.end()));
  ASSERT_TRUE(b->TakeAndKeepProposals(fastStart));
  // The same channel is now known in two places, the table and the fast-start list, and the close
  // must remove it from both.
  ASSERT_EQ(b->GetFastStartChannels().size(), 1u);
  ASSERT_EQ(b->GetLogicalChannels()->GetSize(), 1u);

  H323ControlPDU close;
  close.BuildCloseLogicalChannel(101);
  SPerStream out;
  close.Encode(out);
  ASSERT_TRUE(out.CompleteEncoding());
  SPerStream in(std::vector<unsigned char>(out.begin(), out.end()));
  b->HandleCtrlData(in);
  EXPECT_EQ(b->GetLogicalChannels()->GetSize(), 0u);
  EXPECT_TRUE(b->GetFastStartChannels().empty());
  b->CleanUpOnTermination();
}

TEST_F(PairTest, FlowControlReachesTheChannelWeTransmitOn) {
  // The codec's own trace lines are read at the end of the test, so its trace level has to be
  // raised before any command is handled.
  Tools::TraceSetModuleLevel(Tools::TraceDebug3, GetH323Module()->codec);
  Establish();
  // A transmits on 101 and receives on the 101 that B opened.
  struct Case {
    const char* what;
    unsigned scope;  // 0 logicalChannelNumber, 1 resourceID, 2 wholeMultiplex
    unsigned number;
    long maximumBitRate;  // < 0: noRestriction
    std::vector<std::string> reached;
  } cases[] = {
      {"own channel, limited", 0, 101, 640, {"Tx-101 640"}},
      {"own channel, no restriction", 0, 101, -1, {"Tx-101 -1"}},
      {"whole multiplex, no restriction", 2, 0, -1, {"-1"}},
      {"channel nobody opened", 0, 555, 640, {}},
      {"resource", 1, 7, 640, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hooksA.flowControl.clear();
    H323ControlPDU pdu;
    auto& command = static_cast<H245_FlowControlCommand&>(pdu.BuildCommand(4));
    command.scope.SetTag(c.scope, AsnDefaultTagClass);
    // wholeMultiplex has no value, so a number is written only for the two scopes that carry one.
    if (c.scope < 2) command.scope.GetAsInteger().SetValue(c.number);
    // Alternative 0 carries the maximum bit rate and 1, noRestriction, carries nothing. The hook
    // is given -1 for the latter.
    command.restriction.SetTag(c.maximumBitRate < 0 ? 1 : 0, AsnDefaultTagClass);
    if (c.maximumBitRate >= 0) command.restriction.GetAsInteger().SetValue(unsigned(c.maximumBitRate));
    SPerStream out;
    pdu.Encode(out);
    ASSERT_TRUE(out.CompleteEncoding());
    SPerStream in(std::vector<unsigned char>(out.begin(), out.end()));
    // Handling succeeds in every case, also for an unknown channel or a resource; there the empty
    // list of hook calls shows that the command went no further.
    EXPECT_TRUE(a->HandleCtrlData(in));
    EXPECT_EQ(hooksA.flowControl, c.reached);
  }
  // The rates reach the channel's codec.
  EXPECT_TRUE(trace.Contains("() FlowControlCommand: scope=wholeMultiplex"));
  std::vector<std::string> rates;
  std::istringstream lines(trace.Text());
  // Takes the last word of each codec line, the rate in brackets. Three commands reach the hook
  // but only two lines are expected, because the one for the whole multiplex names no channel to
  // pass it to.
  for (std::string line; std::getline(lines, line);)
    if (line.find("H323Codec::OnFlowControl") != std::string::npos) rates.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(rates, (std::vector<std::string>{"(640)", "(-1)"}));
  EXPECT_TRUE(a->SentKinds().empty());
  EXPECT_EQ(a->GetConnectionState(), H323Connection::EstablishedConnection);
}

}  // namespace
