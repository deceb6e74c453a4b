// Our own logical channels towards the peer: which capability and session the first local media
// description opens, the one-per-codec channels towards a trunk device, and the choice between fast
// and slow start when the stack selects channels.
#include "LegTestSupport.h"

#include "h323/H245NegLogicalChannel.h"

using namespace ConnTest;
namespace Codec = VkTCL::CodecTypes;

namespace {

// Each test takes a leg from the fixture, fills its m_LocalMediaInfoList, runs the channel
// selection and then reads the outcome back from the leg's own members. The endpoint and the trace
// are shared by all rows of a test, so the loops set or clear them again for every row.
class OpenChannelsTest : public LegFixture {
protected:
  // Our channels in the stack's table: capability subtype and session by channel number.
  static std::map<unsigned, std::pair<unsigned, unsigned>> OwnChannels(RecordingConnection& connection) {
    // Ordered by channel number, so begin() is the lowest number and a walk goes upwards; the
    // trunk test depends on that order.
    std::map<unsigned, std::pair<unsigned, unsigned>> result;
    H245NegLogicalChannels* channels = connection.GetLogicalChannels();
    // A slot may hold no channel, and the peer's channels sit in the same table. A number is
    // unique only within one direction, so the peer's have to be skipped for the number alone to
    // serve as key.
    for (size_t i = 0; i < channels->GetSize(); ++i)
      if (H323Channel* channel = channels->GetChannelAt(i); channel != nullptr && !channel->GetNumber().IsFromRemote())
        result[channel->GetNumber().GetNumber()] = {channel->GetCapability().GetSubType(), channel->GetSessionID()};
    return result;
  }
};

// Codec and frame size are what the rows vary; the address and ports are the same in every
// description. T.38 rows pass 0 for the frame size.
VkTCL::SMediaChannelInfo Info(int codec, unsigned ms = 20) {
  return VkTCL::SMediaChannelInfo(Tools::SIpAddress(10, 1, 1, 1, 6000), 6001, codec, ms);
}

TEST_F(OpenChannelsTest, TheFirstLocalMediaDescriptionOpensOneChannelOfItsCapability) {
  struct Case {
    const char* name;
    // In list order: with {G711u, G729} the channel opened is that of G711u, and G729 is left out.
    std::vector<VkTCL::SMediaChannelInfo> list;
    // Goes to codecConversionMode. With 1 the G729 row opens subtype 8 in place of a G.729 one;
    // the other rows run with 0.
    int conversion;
    // Picks the side checked at the end: A for an incoming leg, B for an outgoing one.
    bool incoming;
    bool opened;
    // Session 1 carries audio and 3 carries data. Rows that open nothing hold 0 in both, which is
    // not compared.
    unsigned subType, session;  // of the opened channel
    const char* trace;
  };
  const Case cases[] = {
      {"first of two", {Info(Codec::G711u, 30), Info(Codec::G729)}, 0, false, true, 3, 1,
       "Found more than one local media channel info (2). Using first media info: "},
      {"G.729 presented as G.723.1", {Info(Codec::G729)}, 1, true, true, 8, 1, " Codec A: G729, framesize: 20"},
      {"T.38 on the data session", {Info(Codec::T38, 0)}, 0, false, true, 12, 3, " Codec B: T.38, framesize: 0"},
      {"empty list", {}, 0, false, false, 0, 0, "Local media channel info list is empty!"},
      {"codec outside the table", {Info(Codec::Undefined)}, 0, false, false, 0, 0,
       "Cannot map local media channel info codec 'undefined' to local H.323 capabilities!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a line left by an earlier row could satisfy the trace check of the current one.
    trace.Clear();
    // Written in every row because the endpoint outlives the leg: the 1 of the second row would
    // otherwise still apply to the T.38 row.
    endpoint->codecConversionMode = c.conversion;
    RecordingConnection* connection = Leg(c.incoming);
    for (const auto& info : c.list) connection->m_LocalMediaInfoList.Add(info);
    EXPECT_EQ(connection->OpenNewLogicCh(false), c.opened);
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    const auto own = OwnChannels(*connection);
    // A refusal has to leave no trace in the state: no channel in the table and both sides still
    // Undefined. The loop goes on here because begin() of an empty map must not be dereferenced.
    if (!c.opened) {
      EXPECT_TRUE(own.empty());
      EXPECT_EQ(connection->m_MediaChannelInfoA.codec, Codec::Undefined);
      EXPECT_EQ(connection->m_MediaChannelInfoB.codec, Codec::Undefined);
      continue;
    }
    // Fatal on a mismatch, since the next line dereferences begin().
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own.begin()->second, std::make_pair(c.subType, c.session));
    EXPECT_EQ(connection->written.size(), 1u) << "one OpenLogicalChannel";
    // The side's media keeps the list's codec and frame size, before the conversion.
    const VkTCL::SMediaChannelInfo& side = c.incoming ? connection->m_MediaChannelInfoA : connection->m_MediaChannelInfoB;
    // In the conversion row the channel has subtype 8 while m_MediaChannelInfoA still says G729
    // with 20 ms.
    EXPECT_EQ(side.codec, c.list[0].codec);
    EXPECT_EQ(side.packetTime, c.list[0].packetTime);
  }
}

TEST_F(OpenChannelsTest, G729FallsBackToAnnexAWhenTheLocalSetHasNoPlainG729) {
  RecordingConnection* connection = Leg(false);
  H323Capabilities& local = connection->GetLocalCapabilities();
  // The table's entries stay the connection's: only Annex A is left in the set.
  H323Capability* annexA = local.FindCapability6(H323Capability::Audio, 11);
  // The pointer is fetched before the set is emptied, and the emptying must not delete the object,
  // because the same one is added back right after.
  ASSERT_NE(annexA, nullptr);
  local.RemoveAllWithoutDel();
  local.Add(annexA);
  connection->m_LocalMediaInfoList.Add(Info(Codec::G729));
  ASSERT_TRUE(connection->OpenNewLogicCh(false));
  // Subtype 11 is the only entry left, so a G729 description can open nothing else.
  EXPECT_EQ(OwnChannels(*connection).begin()->second.first, 11u);
}

// Several channels need three things together: the request flag, a trunk and an entity id other
// than 0. The loop at the end takes away one of the last two at a time.
TEST_F(OpenChannelsTest, ATrunkGetsOneChannelPerCodecOfTheEndpointTableOthersOnlyTheFirst) {
  RecordingConnection* trunk = Leg(false, VkTCL::EntityType::Trunk, 5);
  trunk->m_bMultipleOLCsRequested = true;
  // One description is enough: the seven channels expected below come from the capability table,
  // not from this list.
  trunk->m_LocalMediaInfoList.Add(Info(Codec::G711a));
  ASSERT_TRUE(trunk->OpenNewLogicCh(true));
  // The request is used up by the call, whether or not several channels result;
  // m_bSendingMultipleOLCs is what tells the two outcomes apart.
  EXPECT_FALSE(trunk->m_bMultipleOLCsRequested);
  EXPECT_TRUE(trunk->m_bSendingMultipleOLCs);
  // The table's audio and data capabilities in order; user input opens nothing.
  const std::vector<std::pair<int, unsigned>> expected = {{Codec::G711a, 20}, {Codec::G711u, 20}, {Codec::G7231, 30},
                                                          {Codec::G729, 20},  {Codec::G729, 20},  {Codec::GSMFullRate, 132},
                                                          {Codec::T38, 0}};
  const auto own = OwnChannels(*trunk);
  // Fatal on a mismatch, because the loop below indexes expected once per channel found.
  ASSERT_EQ(own.size(), expected.size());
  EXPECT_EQ(trunk->m_OLCMap.Count(), expected.size());
  size_t i = 0;
  // Pairs the channels with the table's order, which holds because numbers rise in the order of
  // opening: the lowest number must be G711a with 20, the highest T.38 with 0.
  for (const auto& [number, channel] : own) {
    OLCMapEntry entry;
    // The false marks the number as one of ours; the map is keyed by number and direction.
    ASSERT_TRUE(trunk->m_OLCMap.Find(H323ChannelNumber(number, false), entry)) << number;
    EXPECT_EQ(std::make_pair(entry.codec, entry.framesize), expected[i]) << "channel " << number;
    // No answer from the peer has been fed to the leg at this point.
    EXPECT_FALSE(entry.answered);
    ++i;
  }

  // A client device and a trunk without an entity id: the first media description only.
  for (int entityId : {0, 7}) {
    // Id 0 goes with a trunk and 7 with a client, so each pass fails exactly one condition.
    RecordingConnection* other = Leg(false, entityId == 0 ? VkTCL::EntityType::Trunk : VkTCL::EntityType::Client, entityId);
    other->m_bMultipleOLCsRequested = true;
    other->m_LocalMediaInfoList.Add(Info(Codec::G711a));
    ASSERT_TRUE(other->OpenNewLogicCh(true));
    EXPECT_FALSE(other->m_bMultipleOLCsRequested);
    EXPECT_FALSE(other->m_bSendingMultipleOLCs);
    EXPECT_EQ(OwnChannels(*other).size(), 1u);
    // m_OLCMap is filled only when several channels are sent; the single channel is in the stack's
    // table alone.
    EXPECT_TRUE(other->m_OLCMap.IsEmpty());
  }
}

TEST_F(OpenChannelsTest, SelectingChannelsFollowsTheFastStartSettingAndTheT38Switch) {
  struct Case {
    const char* name;
    bool endpointFastStart, preventT38, t38Switch;
    bool usesFastStart;  // afterwards
    // A set, so several proposals for one session count once: {1, 3} says that audio and data were
    // both proposed, not how many codecs.
    std::set<unsigned> sessions;  // of the fast-start proposals
    const char* trace;
  };
  const Case cases[] = {
      {"fast start", true, false, false, true, {1, 3}, " Trying H.323 fast start ..."},
      {"T.38 stream switch: audio only", true, false, true, true, {1}, " Trying H.323 fast start ..."},
      {"setting off", false, false, false, false, {}, " Fast start disabled. Doing H.323 slow start!"},
      {"outgoing T.38", true, true, false, false, {},
       " Preventing fast start for outgoing T.38 calls to H.323 terminals!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    RecordingConnection* connection = Leg(false);
    // The same audio and T.38 descriptions in every row, so the three switches alone decide the
    // outcome.
    connection->m_LocalMediaInfoList.Add(Info(Codec::G711u));
    connection->m_LocalMediaInfoList.Add(Info(Codec::T38, 0));
    endpoint->useFastStart = c.endpointFastStart;
    connection->m_bPreventT38FastStart = c.preventT38;
    connection->IsDoingT38StreamSwitch = c.t38Switch;
    // Every row starts out as a fast-start initiator, so a row that ends in slow start shows that
    // OnSelectLogChan turned it down.
    connection->SetFastStartState(H323Connection::FastStartInitiate);
    connection->OnSelectLogChan(true);
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(calls.back()->UsesFastStart, c.usesFastStart);
    std::set<unsigned> sessions;
    for (H323Channel* channel : connection->fastStartChannels) sessions.insert(channel->GetSessionID());
    // Slow-start rows expect the empty set: turning fast start down must also leave no proposals
    // behind.
    EXPECT_EQ(sessions, c.sessions);
  }
}

}  // namespace
