// The connection's H.245: tunnelled and separate-channel writing, the send queue and its limit, the
// handling of received buffers, and the forwarding between two legs of a pass-through call.
#include "H245TestMessages.h"
#include "LegTestSupport.h"

using namespace ConnTest;

namespace {

// The two leg pointers stay null until LinkPassThrough has run, so a test that uses them has to
// call it first. The other tests make a single leg with Leg() and leave them alone.
class H245ControlTest : public LegFixture {
protected:
  // Two legs of one pass-through call: A (incoming) and B, each the other's peer.
  void LinkPassThrough() {
    a = Leg(true);
    b = Leg(false);
    CallOf(0)->SetPeerBaseCall(CallOf(1));
    CallOf(1)->SetPeerBaseCall(CallOf(0));
    CallOf(0)->PassThroughMode = CallOf(1)->PassThroughMode = true;
  }
  // Feeds raw octets into HandleCtrlData, so decoding is tested along with handling. The result
  // says whether the reader goes on: it stays true after octets that do not decode and is false
  // once the leg has no base call or no peer.
  bool Receive(RecordingConnection& connection, const std::vector<unsigned char>& octets) {
    SPerStream stream(octets);
    return connection.HandleCtrlData(stream);
  }
  // Comparing a list of names checks number, kind and order of the messages in one expectation,
  // and a failure prints readable text.
  static std::vector<std::string> Names(const std::vector<H323ControlPDU>& pdus) {
    std::vector<std::string> names;
    for (const H323ControlPDU& pdu : pdus) names.push_back(SH323Connection::H245MessageName(pdu));
    return names;
  }
  static H323ControlPDU Uii(const std::string& text) {
    H323ControlPDU pdu;
    pdu.BuildUserInputIndication(text);
    return pdu;
  }

  RecordingConnection* a = nullptr;
  RecordingConnection* b = nullptr;
};

TEST_F(H245ControlTest, MessagesGoTunnelledWithTheSignallingMessageOrWaitForTheSeparateChannel) {
  RecordingConnection* connection = Leg(false);
  // With recording off the message takes the real write path instead of ending up in the
  // connection's written list.
  connection->recordControl = false;
  H323ControlPDU ack;
  ack.BuildTerminalCapabilitySetAck(3);

  connection->SetH245Tunnelling(true);
  H323SignalPDU pending;
  // Tunnelling needs a signalling message to travel in. The connection gets only a pointer to this
  // local object, so the pointer is taken back right after the write; later writes then cannot
  // land in it.
  connection->SetPendingTunnelPDU(&pending);
  ASSERT_TRUE(connection->WriteControlPDU(ack));
  connection->SetPendingTunnelPDU(nullptr);
  ASSERT_EQ(pending.h323_uu_pdu.h245Control.GetSize(), 1u);
  EXPECT_EQ(static_cast<const SAsnOctetString&>(pending.h323_uu_pdu.h245Control[0]).GetValue(), Encoded(ack));
  EXPECT_TRUE(trace.Contains(" SEND H.245 TerminalCapabilitySetAck (Tunneling)")) << trace.Text();

  // Without tunnelling and before the separate channel exists a written message is lost ...
  connection->SetH245Tunnelling(false);
  // Neither route is open now: tunnelling is off and there is no separate channel, so the write
  // reports failure instead of keeping the message.
  EXPECT_FALSE(connection->WriteControlPDU(ack));
  EXPECT_TRUE(trace.Contains(" Sending H.245 message failed (channel not initialised)."));
  // ... while the queue keeps it for the channel.
  EXPECT_TRUE(connection->SendH245Data(ack, true));
  EXPECT_TRUE(trace.Contains(" Queuing H.245 message (channel not initialised)! 1 messages in H.245 queue."));
  EXPECT_EQ(Names(connection->m_H245SendQueue), std::vector<std::string>{"TerminalCapabilitySetAck"});
}

TEST_F(H245ControlTest, AFullSendQueueClearsTheCall) {
  RecordingConnection* connection = Leg(false);
  const H323ControlPDU uii = Uii("1");
  // Fills the queue exactly to its limit of 256. Reaching the limit is still allowed; the next
  // message is the one that is refused, is not stored, and clears the call.
  for (size_t i = 0; i < SH323Connection::MaxH245SendQueue; ++i) ASSERT_TRUE(connection->SendH245Data(uii, true)) << i;
  EXPECT_FALSE(connection->m_bCleared);
  EXPECT_FALSE(connection->SendH245Data(uii, true));
  EXPECT_EQ(connection->m_H245SendQueue.size(), SH323Connection::MaxH245SendQueue);
  EXPECT_TRUE(trace.Contains(" H.245 queue full (256 messages) -> clear call!")) << trace.Text();
  EXPECT_TRUE(connection->m_bCleared);
}

TEST_F(H245ControlTest, ABufferIsHandledMessageByMessageAndBadInputIsDropped) {
  RecordingConnection* connection = Leg(false);
  std::vector<unsigned char> two = Encoded(Uii("1"));
  H323ControlPDU ack;
  ack.BuildTerminalCapabilitySetAck(9);
  const std::vector<unsigned char> second = Encoded(ack);
  // The two encodings lie end to end with no length between them, so the handler finds the start
  // of the second message only by decoding the first one completely.
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_TRUE(Receive(*connection, two));
  const std::string text = trace.Text();
  const size_t first = text.find(" RECV H.245 UserInput->alphanumeric");
  ASSERT_NE(first, std::string::npos) << text;
  // The search starts where the first message was found, so this also proves that the messages
  // were handled in the order of the buffer.
  EXPECT_NE(text.find(" RECV H.245 TerminalCapabilitySetAck", first), std::string::npos) << text;

  trace.Clear();
  EXPECT_TRUE(Receive(*connection, {0xff, 0xff, 0xff, 0xff})) << "the channel stays up";
  EXPECT_TRUE(trace.Contains(" Invalid PDU decode.")) << trace.Text();

  // A connection made without Leg() has no base call. That ends the reader with false, unlike the
  // undecodable octets above.
  RecordingConnection* unbound = NewConnection(77);
  EXPECT_FALSE(Receive(*unbound, Encoded(Uii("1"))));
  EXPECT_TRUE(trace.Contains(" NOT handling H.245 control data because base call or mutex not initialised."));
}

TEST_F(H245ControlTest, PassThroughForwardsToThePeerLegWithOurCapabilitiesAndHeldBackUserInput) {
  LinkPassThrough();
  H323ControlPDU tcs;
  tcs.BuildEmptyTerminalCapabilitySet(7);
  ASSERT_TRUE(Receive(*a, Encoded(tcs)));
  ASSERT_EQ(Names(b->m_H245SendQueue), std::vector<std::string>{"TerminalCapabilitySet"});
  // The control message is a choice holding a request, which is itself a choice holding the
  // capability set, hence two steps. A cast to a reference throws when the type is wrong, so a
  // different message fails the test here.
  const auto& forwarded = dynamic_cast<const H245_TerminalCapabilitySet&>(
      dynamic_cast<const SAsnChoice&>(b->m_H245SendQueue[0].GetObject()).GetObject());
  // Only the capabilities are replaced. The sequence number 7 is passed on unchanged, so an
  // acknowledgement coming back from the other leg still matches the set the sender is waiting on.
  EXPECT_EQ(forwarded.sequenceNumber.GetValue(), 7u);
  EXPECT_GT(forwarded.capabilityTable.GetSize(), 0u) << "our own set replaces the peer's empty one";
  EXPECT_TRUE(trace.Contains(" Replacing received TCS!"));

  // The flag is set on the leg that receives the user input, not on the one that would send it.
  // Holding back is no error, so Receive still returns true.
  a->m_bPreventUIIForwarding = true;
  ASSERT_TRUE(Receive(*a, Encoded(Uii("1"))));
  EXPECT_EQ(b->m_H245SendQueue.size(), 1u) << "held back";
  EXPECT_TRUE(trace.Contains(" Prevent forwarding of received UserInputIndication."));
  a->m_bPreventUIIForwarding = false;
  ASSERT_TRUE(Receive(*a, Encoded(Uii("2"))));
  EXPECT_EQ(Names(b->m_H245SendQueue),
            (std::vector<std::string>{"TerminalCapabilitySet", "UserInput->alphanumeric"}));
  EXPECT_TRUE(a->written.empty()) << "pass-through runs no procedure of its own";

  // A leg whose peer went away ends its reader.
  CallOf(0)->SetPeerBaseCall(nullptr);
  EXPECT_FALSE(Receive(*a, Encoded(Uii("4"))));
  EXPECT_TRUE(trace.Contains(" No pointer to peer base call!"));
}

TEST_F(H245ControlTest, PassThroughKeepsAtMost32OpenLogicalChannelsAndRejectsTheRest) {
  LinkPassThrough();
  // Channels 1 to 32 fill the store to its limit, and each of them is also queued for the other
  // leg.
  for (unsigned i = 0; i < SH323Connection::MaxOLCPdus; ++i)
    ASSERT_TRUE(Receive(*a, Encoded(OpenLogicalChannel(1 + i, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)))) << i;
  EXPECT_EQ(a->m_OLCPduVector.size(), SH323Connection::MaxOLCPdus);
  EXPECT_EQ(b->m_H245SendQueue.size(), SH323Connection::MaxOLCPdus);
  EXPECT_TRUE(a->m_bDirectionAtoBDone) << "the peer's channel opened A->B";
  EXPECT_EQ(a->m_MediaChannelInfoA.codec, VkTCL::CodecType::G711u);

  ASSERT_TRUE(Receive(*a, Encoded(OpenLogicalChannel(99, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast))));
  EXPECT_EQ(a->m_OLCPduVector.size(), SH323Connection::MaxOLCPdus);
  EXPECT_EQ(b->m_H245SendQueue.size(), SH323Connection::MaxOLCPdus) << "not forwarded";
  // The reject goes back on the leg that asked, while the other leg's queue stays at 32 and never
  // hears of channel 99.
  ASSERT_EQ(Names(a->written), std::vector<std::string>{"OpenLogicalChannelReject"});
  EXPECT_TRUE(trace.Contains(" Too many OpenLogicalChannel requests (32) -> reject!"));
  // The next message is forwarded again.
  ASSERT_TRUE(Receive(*a, Encoded(Uii("3"))));
  // The limit counts channel opens only, so user input still gets through and brings the queue to
  // 32 + 1 = 33.
  EXPECT_EQ(b->m_H245SendQueue.size(), SH323Connection::MaxOLCPdus + 1);
}

TEST_F(H245ControlTest, StartingTheProceduresSendsOurCapabilitiesAndDeterminationUnlessPassingThrough) {
  RecordingConnection* connection = Leg(false);
  connection->m_LocalMediaInfoList.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(10, 0, 0, 1, 6000), 6001,
                                                                VkTCL::CodecType::G729, 20));
  // Has to be set before the procedures start, because it changes the capabilities that are
  // offered.
  connection->IsDoingT38StreamSwitch = true;
  ASSERT_TRUE(connection->StartControlNeg());
  EXPECT_EQ(Names(connection->written),
            (std::vector<std::string>{"TerminalCapabilitySet", "MasterSlaveDetermination"}));
  EXPECT_TRUE(trace.Contains(" No pass through mode: Starting capability exchange: yes, master slave determination: yes"));
  // The T.38 stream switch offers T.38 and G.711 mu-law beside the control layer's codec.
  const std::vector<unsigned> offered = AlternativeSet(connection->GetLocalCapabilities(), 0);
  EXPECT_NE(std::find(offered.begin(), offered.end(), 12u), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), 3u), offered.end());

  LinkPassThrough();
  // Starting reports success although nothing is written: in pass-through the two outer parties
  // run these procedures with each other.
  ASSERT_TRUE(a->StartControlNeg());
  EXPECT_TRUE(a->written.empty());
  EXPECT_TRUE(trace.Contains(" Pass through mode: Not starting capability exchange and master slave determination"));

  EXPECT_FALSE(NewConnection(78)->StartControlNeg()) << "no leg";
}

}  // namespace
