// The connection's channel map and the closing of our transmitting channels: entries by number and
// direction, answered marks, the media infos read from it, and which channels the two closing
// operations close.
#include "ConnectionTestSupport.h"

#include "h323/H245NegLogicalChannel.h"

using namespace ConnTest;
namespace Codec = VkTCL::CodecTypes;

namespace {

class ChannelMapTest : public ConnectionFixture {
protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    endpoint->Configure();
    connection = NewConnection();
  }
  // A channel of ours (transmitter) or of the peer (receiver) in the connection's channel table.
  void AddTableChannel(unsigned number, H323Channel::Directions direction, int codecType = 2) {
    auto* channel = new FakeChannel(*connection, *capability, direction, codecType, 20);
    channel->SetNumber(H323ChannelNumber(number, direction == H323Channel::IsReceiver));
    connection->GetLogicalChannels()->AddChannel(*channel);
  }
  // Whether our close of the channel went out: its negotiator waits for the release.
  bool Closing(unsigned number, bool fromRemote = false) {
    H245NegLogicalChannel* negotiator = connection->GetLogicalChannels()->FindChannel(number, fromRemote);
    return negotiator != nullptr && negotiator->GetState() == H245NegLogicalChannel::AwaitingRelease;
  }

  RecordingConnection* connection = nullptr;
  std::unique_ptr<H323Capability> capability{new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20)};
};

TEST_F(ChannelMapTest, EntriesAreKeyedByNumberAndDirectionAndNeverOverwritten) {
  SH323ChannelMap& map = connection->m_OLCMap;
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_TRUE(map.AllAnswered()) << "an empty map has no unanswered entry";
  EXPECT_TRUE(map.AddChannel(H323ChannelNumber(101, false), Codec::G711u, 20));
  EXPECT_TRUE(map.AddChannel(H323ChannelNumber(101, true), Codec::G729, 20)) << "Rx-101 is not Tx-101";
  EXPECT_FALSE(map.AddChannel(H323ChannelNumber(101, false), Codec::T38, 0));
  EXPECT_TRUE(trace.Contains("Channel with number 'Tx-101' is already in OLC map!"));
  OLCMapEntry entry;
  ASSERT_TRUE(map.Find(H323ChannelNumber(101, false), entry));
  EXPECT_EQ(entry.codec, Codec::G711u);
  EXPECT_FALSE(entry.answered);
  EXPECT_EQ(map.Count(), 2u);

  map.EraseChan(H323ChannelNumber(7, false));
  EXPECT_TRUE(trace.Contains("Could not find channel 'Tx-7' in OLC map!"));
  map.EraseChan(H323ChannelNumber(101, true));
  EXPECT_TRUE(trace.Contains("Erased channel Rx-101 from OLC map."));
  EXPECT_FALSE(map.EraseByCodec(Codec::G729));
  EXPECT_TRUE(map.EraseByCodec(Codec::G711u));
  EXPECT_TRUE(map.IsEmpty());
}

TEST_F(ChannelMapTest, MediaInfosComeFromTheEntriesAndMarkOnlyTheAnsweredOne) {
  SH323ChannelMap& map = connection->m_OLCMap;
  const VkTCL::SMediaChannelInfo untouched(Tools::SIpAddress(10, 0, 0, 9, 5000), 5001, Codec::GSMFullRate, 40);
  VkTCL::SMediaChannelInfo info = untouched;
  EXPECT_FALSE(map.GetMediaInfo1(info)) << "no entry";
  EXPECT_TRUE(trace.Contains("Size of OLCMap is 0 != 1"));
  ASSERT_TRUE(map.AddChannel(H323ChannelNumber(101, false), Codec::G711a, 30));
  ASSERT_TRUE(map.GetMediaInfo1(info));
  EXPECT_EQ(info.codec, Codec::G711a);
  EXPECT_EQ(info.packetTime, 30u);
  EXPECT_FALSE(map.AllAnswered()) << "GetMediaInfo1 marks nothing";

  ASSERT_TRUE(map.AddChannel(H323ChannelNumber(102, false), Codec::G729, 20));
  info = untouched;
  EXPECT_FALSE(map.GetMediaInfo1(info));
  EXPECT_EQ(info.codec, Codec::GSMFullRate);
  EXPECT_FALSE(map.GetMediaInfo2(H323ChannelNumber(102, true), info));
  EXPECT_EQ(info.codec, Codec::GSMFullRate);
  EXPECT_TRUE(trace.Contains("Could not find channel 'Rx-102' in OLC map!"));

  ASSERT_TRUE(map.GetMediaInfo2(H323ChannelNumber(102, false), info));
  EXPECT_EQ(info.codec, Codec::G729);
  EXPECT_EQ(info.packetTime, 20u);
  EXPECT_EQ(info.address, untouched.address) << "only codec and frame size are copied";
  OLCMapEntry entry;
  ASSERT_TRUE(map.Find(H323ChannelNumber(101, false), entry));
  EXPECT_FALSE(entry.answered);
  EXPECT_FALSE(map.AllAnswered());
  ASSERT_TRUE(map.GetMediaInfo2(H323ChannelNumber(101, false), info));
  EXPECT_TRUE(map.AllAnswered());
}

TEST_F(ChannelMapTest, ClosingMultipleChannelsKeepsOnlyTheChosenCodecsChannel) {
  struct Case {
    int chosen;
    std::vector<unsigned> closed, open;
    unsigned entriesLeft;
  };
  const Case cases[] = {
      {Codec::G729, {101, 103}, {102}, 2},
      {Codec::T38, {101, 102, 103}, {}, 3},  // no entry carries it: every channel closes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    if (connection != nullptr) Release(connection), connections.clear();
    connection = NewConnection();
    const int codecs[] = {Codec::G711u, Codec::G729, Codec::G711a};
    for (unsigned i = 0; i < 3; ++i) {
      AddTableChannel(101 + i, H323Channel::IsTransmitter);
      ASSERT_TRUE(connection->m_OLCMap.AddChannel(H323ChannelNumber(101 + i, false), codecs[i], 20));
    }
    EXPECT_TRUE(connection->CloseMultipleLogicChs(VkTCL::SMediaChannelInfo(Tools::SIpAddress(), 0, c.chosen)));
    for (unsigned number : c.closed) EXPECT_TRUE(Closing(number)) << number;
    for (unsigned number : c.open) EXPECT_FALSE(Closing(number)) << number;
    EXPECT_EQ(connection->m_OLCMap.Count(), c.entriesLeft) << "the closed channels' entries stay";
  }
  // An entry whose channel the stack does not know is traced and the rest still close.
  ASSERT_TRUE(connection->m_OLCMap.AddChannel(H323ChannelNumber(150, false), Codec::G711u, 20));
  EXPECT_TRUE(connection->m_OLCMap.CloseAllChans());
  EXPECT_TRUE(trace.Contains("Could not find logical channel 150"));
}

TEST_F(ChannelMapTest, ClosingTransmittersLeavesThePeersChannelsAndClearsTheDirections) {
  connection->m_bDirectionAtoBDone = connection->m_bDirectionBtoADone = true;
  EXPECT_TRUE(connection->CloseTxLogicChs()) << "no channels at all";
  EXPECT_FALSE(connection->m_bDirectionAtoBDone);
  EXPECT_FALSE(connection->m_bDirectionBtoADone);

  AddTableChannel(101, H323Channel::IsTransmitter);
  AddTableChannel(102, H323Channel::IsTransmitter, 4);
  AddTableChannel(5, H323Channel::IsReceiver);
  connection->m_bDirectionAtoBDone = connection->m_bDirectionBtoADone = true;
  EXPECT_TRUE(connection->CloseTxLogicChs());
  EXPECT_TRUE(Closing(101));
  EXPECT_TRUE(Closing(102));
  H245NegLogicalChannel* peers = connection->GetLogicalChannels()->FindChannel(5, true);
  ASSERT_NE(peers, nullptr);
  EXPECT_EQ(peers->GetState(), H245NegLogicalChannel::Established);
  EXPECT_FALSE(connection->m_bDirectionAtoBDone || connection->m_bDirectionBtoADone);
}

}  // namespace
