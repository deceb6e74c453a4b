// The connection of the integration layer: its release, source addresses and timers, the mapping of
// the control layer's media lists to capabilities and of logical channels back, T.38 parameters, and
// the peer's release reasons and causes as call results.
#include "ConnectionTestSupport.h"

#include "asn/H225.h"
#include "asn/H245.h"

#include <chrono>
#include <thread>

using namespace ConnTest;
using VkTCL::SMediaChannelInfo;
using VkTCL::SMediaChannelInfoList;
namespace Codec = VkTCL::CodecTypes;

namespace {

// Builds a list whose entries share one host and differ in port: the first gets media port 5000
// and control port 5001, the second 5002 and 5003. Other tests rely on these numbers, above all
// the look-up of source addresses, so a change of the start port or of the step must be carried
// over there.
SMediaChannelInfoList ListOf(std::initializer_list<std::pair<int, unsigned>> channels) {
  SMediaChannelInfoList list;
  uint16_t port = 5000;
  for (auto [codec, ms] : channels) {
    list.Add(SMediaChannelInfo(Tools::SIpAddress(192, 168, 1, 9, port), uint16_t(port + 1), codec, ms));
    // A step of two keeps the odd port free for the control address of the entry just added.
    port += 2;
  }
  return list;
}

}  // namespace

// ---- Capability mapping ----------------------------------------------------------------------------------

TEST_F(ConnectionFixture, MediaListsBecomeTheAnnouncedCapabilitiesInListOrder) {
  // One row per media list. The numbers in `alternatives` are capability numbers in list order, as
  // the rows show: G.711 A-law 1, u-law 3, G.723.1 8, G.729 10, T.38 12, GSM 17. With conversion
  // on, a G.729 entry is announced as 8 instead of 10.
  struct Case {
    const char* name;
    SMediaChannelInfoList list;
    int conversion;
    bool gsm;
    bool mapped;
    std::vector<unsigned> alternatives;  // alternative set 0; user input (4) in set 1 on success
    const char* trace;
  } cases[] = {
      {"G.729 offered as G.723.1 with conversion", ListOf({{Codec::G729, 20}, {Codec::G711a, 20}}), 1, true, true,
       {8, 1}, " Using internal conversion G.729 <-> G.723"},
      {"G.729 itself without conversion", ListOf({{Codec::G711u, 20}, {Codec::G729, 30}}), 0, true, true, {3, 10},
       "to H.323 capabilities..."},
      {"one codec twice", ListOf({{Codec::G711a, 20}, {Codec::G711a, 20}}), 0, true, true, {1, 1}, ""},
      {"GSM and T.38", ListOf({{Codec::GSMFullRate, 20}, {Codec::T38, 0}}), 0, true, true, {17, 12}, ""},
      {"GSM not configured", ListOf({{Codec::G711a, 20}, {Codec::GSMFullRate, 20}}), 0, false, false, {1},
       " Could not map GSM Full Rate capability!"},
      {"unknown codec", ListOf({{Codec::Undefined, 20}}), 0, true, false, {},
       " Could not map unknown capability: undefined"},
      {"empty list leaves the set as configured", SMediaChannelInfoList(), 0, true, false, {1, 3, 8, 10, 11, 17, 12},
       " Media channel info list is empty!"},
  };
  // Counts up so that no two connections of this loop share a reference.
  unsigned reference = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint is replaced per row because the GSM setting is taken in by Configure. The
    // previous round has released its connection by now, so none made here outlives the endpoint
    // it came from.
    delete endpoint;
    endpoint = new TestEndpoint;
    // Must come before NewConnection: the empty-list row shows that a connection starts out with
    // the capabilities configured at its endpoint.
    endpoint->Configure(c.gsm);
    endpoint->codecConversionMode = c.conversion;
    RecordingConnection* connection = NewConnection(reference++);
    trace.Clear();
    EXPECT_EQ(connection->MapCap(c.list), c.mapped);
    const H323Capabilities& local = connection->GetLocalCapabilities();
    EXPECT_EQ(AlternativeSet(local, 0), c.alternatives);
    // A failed mapping is not rolled back. With GSM not configured, the A-law entry in front of it
    // stays in set 0, but the user input that would complete the announcement is not added to set
    // 1.
    if (c.mapped) {
      EXPECT_EQ(AlternativeSet(local, 1), std::vector<unsigned>{4});
      // The table holds each capability once, numbered in list order from 1.
      std::vector<unsigned> numbers;
      for (const H323Capability* capability : local.GetTable()) numbers.push_back(capability->GetCapabilityNumber());
      std::vector<unsigned> expected;
      for (unsigned n = 1; n <= local.GetTable().size(); ++n) expected.push_back(n);
      EXPECT_EQ(numbers, expected);
      // Two equal entries share one table entry, and user input adds one more. So {1, 1} gives a
      // table of 2, {3, 10} a table of 3. The formula knows duplicates in lists of exactly two; a
      // longer row with a repeated codec would need a real count.
      const size_t distinct = c.alternatives.size() == 2 && c.alternatives[0] == c.alternatives[1] ? 1 : c.alternatives.size();
      EXPECT_EQ(local.GetTable().size(), distinct + 1);
    } else if (!c.list.Empty()) {
      // The empty list is left out here because it touches nothing, so set 1 still holds whatever
      // the configuration put there.
      EXPECT_TRUE(AlternativeSet(local, 1).empty());
    }
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    // The connection goes before the next round deletes its endpoint, and the list is emptied so
    // that it keeps no pointer to it.
    Release(connection);
    connections.clear();
  }
}

TEST_F(ConnectionFixture, FrameSizesOfTheListAndOfFastStartShapeTheCapabilities) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  // A G.729 channel of 30 ms sends three 10 ms frames (240 samples) per packet.
  ASSERT_TRUE(connection->MapCap(ListOf({{Codec::G729, 30}})));
  // Looked up by kind and number, 10 being the number under which the mapping test above lists
  // G.729.
  H323Capability* g729 = connection->GetLocalCapabilities().FindCapability6(H323Capability::Audio, 10);
  ASSERT_NE(g729, nullptr);
  EXPECT_EQ(g729->GetTxFrames(), 240u);
  EXPECT_EQ(g729->GetRxFrames(), 240u);

  // A fast-start receiver of A-law at 30 ms makes our A-law capability send 30 ms too; 20 ms leaves it.
  struct Case {
    // Frames are counted in samples, 8 to the millisecond: 30 ms are 240 and 20 ms are 160. The
    // list in this loop asks for 20 ms in both rows, so 240 can come from the fast-start channel
    // alone.
    unsigned fastStartMs;
    unsigned txFrames;
  } cases[] = {{30, 240}, {20, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fastStartMs);
    // Gives references 40 and 30, which differ from each other and from the first connection's.
    RecordingConnection* fast = NewConnection(10 + c.fastStartMs);
    H323Capability* aLaw = fast->GetLocalCapabilities().FindCapability6(H323Capability::Audio, 1);
    ASSERT_NE(aLaw, nullptr);
    // A transmitter at 40 ms stands in front of the receiver as a distraction. If the mapping took
    // the first channel of any direction, the result would be 320 samples instead of 240 or 160.
    fast->fastStartChannels.push_back(new FakeChannel(*fast, *aLaw, H323Channel::IsTransmitter, 1, 40));
    fast->fastStartChannels.push_back(new FakeChannel(*fast, *aLaw, H323Channel::IsReceiver, 1, c.fastStartMs));
    trace.Clear();
    ASSERT_TRUE(fast->MapCap(ListOf({{Codec::G711a, 20}})));
    EXPECT_EQ(aLaw->GetTxFrames(), c.txFrames);
    // The trace line is expected for the adjustment alone; at 20 ms both sides agree and nothing
    // is reported.
    EXPECT_EQ(trace.Contains("() Set framesize to 30 ms instead of 20 ms to be symmetric!"), c.fastStartMs == 30);
  }
}

TEST_F(ConnectionFixture, T38ParametersCrossOnlyWithTheirMappingOnAndAMatchingTransport) {
  endpoint->Configure(true, H323_T38Capability::e_UDP);
  // Asks for transport 2, TCP in both directions, which the UDP capability configured above cannot
  // serve.
  VkTCL::SMediaInfoT38 tcpBi;
  tcpBi.Transport = 2;
  // Leaves Transport at its default, which the mapping accepts for a UDP capability, and changes
  // fields whose effect can be seen.
  VkTCL::SMediaInfoT38 udp;
  udp.MaxBitRate = 96;
  udp.UDPErrCorr = 0;
  udp.FillBitRemoval = true;
  // The first two rows differ in the switch alone. With the mapping on, the foreign transport is
  // refused. With it off, the description is not looked at, so the call succeeds and the bit rate
  // keeps its 144. The third row fits the transport and carries its 96 across.
  struct Case {
    bool mapping;
    VkTCL::SMediaInfoT38 info;
    bool mapped;
    uint32_t bitRate;  // of the capability afterwards
  } cases[] = {{true, tcpBi, false, 144}, {false, tcpBi, true, 144}, {true, udp, true, 96}};
  unsigned reference = 1;
  for (const Case& c : cases) {
    endpoint->t38ParameterMapping = c.mapping;
    RecordingConnection* connection = NewConnection(reference++);
    SMediaChannelInfoList list;
    list.Add(SMediaChannelInfo(Tools::SIpAddress(10, 1, 1, 1, 6000), 6001, Codec::T38, 0, -1, c.info));
    trace.Clear();
    EXPECT_EQ(connection->MapCap(list), c.mapped);
    auto* t38 = dynamic_cast<H323_T38Capability*>(
        connection->GetLocalCapabilities().FindCapability6(H323Capability::Data, 12));
    // After a refusal the capability itself is not examined, so the 144 in the first row is not
    // compared with anything.
    if (c.mapped) {
      ASSERT_NE(t38, nullptr);
      EXPECT_EQ(t38->GetParameters().maxBitRate, c.bitRate);
    } else {
      EXPECT_TRUE(trace.Contains(" T.38 Transport mode of H.323 capability (0) is not TCP bi-directional!"));
      EXPECT_TRUE(trace.Contains(" Could not map T.38 parameters to capability!"));
    }
  }
}

TEST_F(ConnectionFixture, T38ParametersMapBothWaysAndRefuseUnknownValues) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  H323_T38Capability capability(H323_T38Capability::e_TCPbi);
  VkTCL::SMediaInfoT38 info;
  // Must agree with the mode of the capability built above, since the mapping compares the
  // transport before it accepts the rest.
  info.Transport = 2;
  info.Version = 3;
  info.RateMgmt = 0;
  info.MaxBitRate = 96;
  info.TranscodMMR = true;
  info.UDPMaxBufSize = 500;
  info.UDPMaxDatagrSize = 300;
  info.UDPErrCorr = 0;
  // Two overloads share this name, and the argument order decides the direction: the source comes
  // first, the target second.
  ASSERT_TRUE(connection->MapT38Params(info, capability));
  VkTCL::SMediaInfoT38 back;
  ASSERT_TRUE(connection->MapT38Params(capability, back));
  EXPECT_EQ(back.Transport, 2);
  EXPECT_EQ(back.Version, 3u);
  EXPECT_EQ(back.RateMgmt, 0);
  EXPECT_EQ(back.MaxBitRate, 96u);
  EXPECT_TRUE(back.TranscodMMR);
  // JBIG was not set while MMR was, so a mix-up of the two transcoding flags would show here.
  EXPECT_FALSE(back.TranscodJBIG);
  EXPECT_EQ(back.UDPMaxBufSize, 500u);
  EXPECT_EQ(back.UDPMaxDatagrSize, 300u);
  EXPECT_EQ(back.UDPErrCorr, 0);

  // A refused description leaves the capability as it was.
  struct Case {
    // Each row passes the checks in front of the one it aims at. Transport 3 is unknown, 0 and 1
    // are known but do not fit the capability's mode 2, then transport 2 fits and rate management
    // 2 fails, and finally rate management 1 is accepted and error correction 5 fails.
    int transport, rate, correction;
    const char* trace;
  } cases[] = {{3, 0, 0, " Unknown T.38 media info transport protocol: 3"},
               {0, 0, 0, " T.38 Transport mode of H.323 capability (2) is not UDP!"},
               {1, 0, 0, ") is not TCP uni-directional!"},
               {2, 2, 0, " Unknown T.38 media info rate management parameter: 2"},
               {2, 1, 5, " Unknown T.38 media info UDP error correction parameter: 5"}};
  for (const Case& c : cases) {
    VkTCL::SMediaInfoT38 bad;
    bad.Transport = c.transport;
    bad.RateMgmt = c.rate;
    bad.UDPErrCorr = c.correction;
    // A value that would be noticed at once if a refused description were written in part. The
    // last row is the telling one: it is refused at its error correction, and the capability must
    // still hold the 96 from the round trip.
    bad.MaxBitRate = 1;
    EXPECT_FALSE(connection->MapT38Params(bad, capability)) << c.trace;
    EXPECT_TRUE(trace.Contains(c.trace)) << c.trace;
    EXPECT_EQ(capability.GetParameters().maxBitRate, 96u);
  }
  // The other direction checks its values as well: a number that the media description has no
  // counterpart for makes the mapping fail instead of being passed on.
  capability.GetParameters().rateManagement = 7;
  EXPECT_FALSE(connection->MapT38Params(capability, back));
  EXPECT_TRUE(trace.Contains(" Unknown T.38 capability rate management parameter: 7"));
}

// The end of a call names its connection by the call token, not by the class.
TEST_F(ConnectionFixture, TheEndOfACallNamesItsConnection) {
  RecordingConnection* connection = NewConnection();
  endpoint->OnConnectnCleared(*connection, connection->GetCallToken());
  EXPECT_TRUE(trace.Contains("() Connection " + connection->GetCallToken() + " Call with \"")) << trace.Text();
  EXPECT_FALSE(trace.Contains("class ")) << trace.Text();
}

// ---- Logical channels and H.245 capabilities back to media descriptions ---------------------------------

TEST_F(ConnectionFixture, LogicalChannelsMapToCodecFrameSizeAndPeerAddress) {
  // The last two arguments are the frame sizes in milliseconds, one per direction, as the row
  // names and the expected sizes below show.
  H323_G711Capability aLaw40(H323_G711Capability::ALaw, 0, 40, 40);
  H323_G711Capability muLaw10(H323_G711Capability::muLaw, 0, 10, 10);
  H323_G7231Capability g7231;
  H323_G729Capability g729;
  // 240 samples at 8 per millisecond are the 30 ms expected for this capability.
  g729.SetFrames(240);
  H323_GSM0610Capability gsm;
  H323_G711Capability aLaw56(H323_G711Capability::ALaw, 1, 20, 20);
  H323_T38Capability t38(H323_T38Capability::e_UDP);
  H323_UserInputCapability input(4);
  // The return value and the codec say different things. An audio capability without a
  // counterpart, such as the 56k variant, still returns true, with codec Undefined and frame size
  // 0; user input, being neither audio nor data, returns false. A caller has to look at the codec
  // too.
  struct Case {
    const char* name;
    const H323Capability* capability;
    int conversion;
    bool mapped;
    int codec;
    unsigned frameSize;
  } cases[] = {
      {"A-law at 40 ms is cut to 20", &aLaw40, 0, true, Codec::G711a, 20},
      {"mu-law at 10 ms", &muLaw10, 0, true, Codec::G711u, 10},
      {"G.723.1", &g7231, 0, true, Codec::G7231, 30},
      {"G.723.1 reported as G.729 with conversion", &g7231, 1, true, Codec::G729, 20},
      {"G.729 at 30 ms", &g729, 0, true, Codec::G729, 30},
      {"GSM", &gsm, 0, true, Codec::GSMFullRate, 33},
      {"G.711 at 56k is unknown", &aLaw56, 0, true, Codec::Undefined, 0},
      {"T.38", &t38, 0, true, Codec::T38, 0},
      {"user input is neither audio nor data", &input, 0, false, Codec::Undefined, 0},
  };
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint->codecConversionMode = c.conversion;
    FakeChannel channel(*connection, *c.capability, H323Channel::IsTransmitter, 0, 0);
    SMediaChannelInfo info;
    EXPECT_EQ(connection->MapLogicalChannel(channel, info), c.mapped);
    if (!c.mapped) continue;
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.packetTime, c.frameSize);
    EXPECT_EQ(info.address.Compare(Tools::SIpAddress(10, 0, 0, 5, 4000)), 0);
    EXPECT_EQ(info.rtcpPort, 4001);
  }
  // Nothing clears the trace inside the loop, so the lines of single rows can be looked for
  // afterwards.
  EXPECT_TRUE(trace.Contains(" Mapping framesize (in ms) to 20 instead of 40"));
  EXPECT_TRUE(trace.Contains(" Cannot map unknown audio capability (2)!"));
}

TEST_F(ConnectionFixture, ChannelListsMapWhatAnIncomingCallsPeerSendsAndBidirectionalFax) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  H323_G711Capability aLaw(H323_G711Capability::ALaw, 0, 20, 20);
  H323_T38Capability tcpBi(H323_T38Capability::e_TCPbi);
  H323_T38Capability udp(H323_T38Capability::e_UDP);
  FakeChannel send(*connection, aLaw, H323Channel::IsTransmitter, 1, 20, Tools::SIpAddress(10, 0, 0, 7, 7000), 7001);
  FakeChannel receive(*connection, aLaw, H323Channel::IsReceiver, 1, 20);
  FakeChannel faxBoth(*connection, tcpBi, H323Channel::IsReceiver, 6, 0, Tools::SIpAddress(10, 0, 0, 8, 8000), 0);
  FakeChannel faxIn(*connection, udp, H323Channel::IsReceiver, 6, 0);
  // The null entry stands for a missing channel and must be stepped over. That is why the four
  // real channels give four trace lines below although the vector holds five entries.
  const std::vector<H323Channel*> channels = {&send, nullptr, &receive, &faxBoth, &faxIn};

  SMediaChannelInfoList outgoing;
  // A list that cannot be mapped for an outgoing call is still a success with nothing in it, so
  // the return value does not tell whether media was found.
  EXPECT_TRUE(connection->MapLogicalChannelList(channels, outgoing));
  EXPECT_EQ(outgoing.Size(), 0u);
  EXPECT_EQ(trace.Count(" Mapping for outgoing calls not implemented!"), 4u);

  // The call direction is the one thing that changes between the two runs; the channels are the
  // same.
  connection->SetIncomingCall(true);
  SMediaChannelInfoList list;
  EXPECT_TRUE(connection->MapLogicalChannelList(channels, list));
  // Two of four channels count: the transmitter, and the receiver whose fax runs over TCP in both
  // directions and therefore also carries what is sent. The plain audio receiver and the UDP fax
  // receiver are traced as not mapped, which gives the count of 2 at the end.
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[0].codec, Codec::G711a);
  EXPECT_EQ(list[0].address.Compare(Tools::SIpAddress(10, 0, 0, 7, 7000)), 0);
  EXPECT_EQ(list[0].rtcpPort, 7001);
  EXPECT_EQ(list[1].codec, Codec::T38);
  EXPECT_EQ(list[1].address.Compare(Tools::SIpAddress(10, 0, 0, 8, 8000)), 0);
  EXPECT_TRUE(trace.Contains(" Media info of A (direction B->A) found: "));
  EXPECT_TRUE(trace.Contains(" Media info of A (direction A->B) found: "));
  EXPECT_EQ(trace.Count(" Not mapping media info for Rx channel (direction A->B): "), 2u);
}

TEST_F(ConnectionFixture, AudioCapabilitiesOfAnOpenLogicalChannelGiveCodecAndFrameSize) {
  // `value` is what the peer put into the capability. G.711 states milliseconds, so 20 stays 20;
  // G.729 counts frames of 10 ms, so 2 becomes 20 and 4 becomes 40. G.723.1 gives 30 whatever was
  // sent, or is reported as G.729 at 20 ms under conversion. The rows with tags 2, 4 and 9 are
  // refused.
  struct Case {
    unsigned tag;
    unsigned value;
    int conversion;
    bool mapped;
    int codec;
    unsigned frameSize;
  } cases[] = {
      {1, 20, 0, true, Codec::G711a, 20},       {3, 30, 0, true, Codec::G711u, 30},
      {8, 0, 0, true, Codec::G7231, 30},        {8, 0, 1, true, Codec::G729, 20},
      {10, 2, 0, true, Codec::G729, 20},        {11, 4, 0, true, Codec::G729, 40},
      {17, 132, 0, true, Codec::GSMFullRate, 33}, {2, 20, 0, false, Codec::Undefined, 0},
      {4, 20, 0, false, Codec::Undefined, 0},   {9, 0, 0, false, Codec::Undefined, 0},
  };
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    endpoint->codecConversionMode = c.conversion;
    H245_AudioCapability capability(0, 0);
    // Choosing the tag creates the object of that alternative, so it has to come before the value
    // is set. The two casts then pick the kinds that take a value here; an alternative that is
    // neither keeps its defaults.
    capability.SetTag(c.tag, AsnDefaultTagClass);
    if (auto* integer = dynamic_cast<SAsnInteger*>(capability.GetObjectPtr())) integer->SetValue(c.value);
    if (auto* gsm = dynamic_cast<H245_GSMAudioCapability*>(capability.GetObjectPtr()))
      gsm->audioUnitSize.SetValue(c.value);
    SMediaChannelInfo info;
    // A marker that no row expects. It shows that the frame size is written in any case, also with
    // 0 when the capability is refused.
    info.packetTime = 99;
    EXPECT_EQ(connection->MapAudioCapability(capability, info), c.mapped);
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.packetTime, c.frameSize);
  }
}

TEST_F(ConnectionFixture, CodecNumbersAreTheSameOnBothSidesExceptG7231UnderConversion) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  for (int conversion : {0, 1})
    for (int type = -1; type <= 7; ++type) {
      endpoint->codecConversionMode = conversion;
      // Starts as a real codec so that an unknown type has to reset it to 0; left alone, it would
      // look like a successful mapping.
      VkTCL::CodecType codec = Codec::G711u;
      const bool known = type >= 1 && type <= 6;
      EXPECT_EQ(connection->MapCodecType(type, codec), known) << type;
      // Type 3 turns into 4 while conversion is on and type 4 stays 4, so under conversion two
      // types lead to the same codec and the mapping cannot be reversed. Types -1, 0 and 7 lie
      // just outside the known range 1 to 6.
      const int expected = !known ? 0 : (type == 3 && conversion ? 4 : type);
      EXPECT_EQ(int(codec), expected) << type << " conversion " << conversion;
    }
}

// ---- Release reasons and causes --------------------------------------------------------------------------

TEST_F(ConnectionFixture, ReleaseCompleteReasonsBecomeCallResults) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  // The last row uses a number without a name: it must end as a disconnected call, with the number
  // itself in the trace, instead of leaving the result alone.
  struct Case {
    unsigned alternative;
    VkTCL::CallResult result;
    const char* trace;
  } cases[] = {
      {0, VkTCL::ResultCallDisconnected, "(UUIE) 'no bandwidth' to call result 'callDisconnected'"},
      {2, VkTCL::ResultUnknownNumber, "(UUIE) 'unreachable destination' to call result 'unknown number'"},
      {5, VkTCL::ResultPermissionDenied, "(UUIE) 'no permission' to call result 'PermissionDenied'"},
      {8, VkTCL::ResultBadFormatAddress, "(UUIE) 'bad format address' to call result 'bad format address'"},
      {9, VkTCL::ResultBusy, "(UUIE) 'adaptive busy' to call result 'busy'"},
      {10, VkTCL::ResultBusy, "(UUIE) 'in conf' to call result 'busy'"},
      {11, VkTCL::ResultCallDisconnected, "(UUIE) 'undefined reason' to call result 'call disconnected'"},
      {15, VkTCL::ResultCallDisconnected, "(UUIE) 'caller not registered' to call result 'callDisconnected'"},
      {16, VkTCL::ResultCallDisconnected, "(UUIE) '<unknown>' (16) to call result 'callDisconnected'"},
  };
  for (const Case& c : cases) {
    H225_ReleaseCompleteReason reason(SAsnChoice::NoIndex, AsnUniversal);
    reason.SetTag(c.alternative, AsnDefaultTagClass);
    // No row expects success, so a reason that the mapping passes over without setting a result
    // fails the check.
    VkTCL::CallResult result = VkTCL::ResultSuccess;
    connection->MapRelCompleteReason(reason, result);
    EXPECT_EQ(result, c.result) << c.alternative;
    EXPECT_TRUE(trace.Contains(std::string("? Mapped ReleaseComplete reason ") + c.trace)) << c.trace;
  }
}

TEST_F(ConnectionFixture, Q931CausesBecomeCallResults) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  // Causes 0 and 31 have no entry of their own: they are traced with their number and count as a
  // disconnected call. Even 0 must not be taken for success.
  struct Case {
    unsigned cause;
    VkTCL::CallResult result;
    const char* trace;
  } cases[] = {
      {1, VkTCL::ResultUnknownNumber, "'UnallocatedNumber' to call result 'unknownNumber'"},
      {3, VkTCL::ResultUnreachable, "'NoRouteToDestination' to call result 'unreachable'"},
      {16, VkTCL::ResultCallDisconnected, "'normal call clearing' to call result 'call disconnected'"},
      {17, VkTCL::ResultBusy, "'UserBusy' to call result 'busy'"},
      {18, VkTCL::ResultCallIgnored, "'NoUserResponding' to call result 'callIgnored'"},
      {19, VkTCL::ResultNoAnswer, "'NoAnswerFromUser' to call result 'noAnswer'"},
      {20, VkTCL::ResultUnreachable, "'SubscriberAbsent' to call result 'unreachable'"},
      {21, VkTCL::ResultReject, "'CallRejected' to call result 'callRejected'"},
      {22, VkTCL::ResultNumberChanged, "'NumberChanged' to call result 'number changed'"},
      {27, VkTCL::ResultUnreachable, "'DestinationOutOfOrder' to call result 'unreachable'"},
      {28, VkTCL::ResultBadFormatAddress, "'InvalidNumberFormat' to call result 'bad format address'"},
      {31, VkTCL::ResultCallDisconnected, "'<unknown>' (31) to call result 'callDisconnected'"},
      {34, VkTCL::ResultNoChannelAvailable, "'NoChannelAvailable' to call result 'no channel available'"},
      {41, VkTCL::ResultFailure, "'TemporaryFailure' to call result 'callDisconnected'"},
      {42, VkTCL::ResultNetworkCongestion, "'NetworkCongestion' to call result 'network congestion'"},
      {63, VkTCL::ResultPermissionDenied, "'ServiceOrOptionNotAvailable' to call result 'PermissionDenied'"},
      {88, VkTCL::ResultIncompatibleDestination, "'IncompatibleDestination' to call result 'incompatible destinaton'"},
      {0, VkTCL::ResultCallDisconnected, "'<unknown>' (0) to call result 'callDisconnected'"},
  };
  for (const Case& c : cases) {
    // Preset to a result that no row expects, so that an unwritten result is noticed.
    VkTCL::CallResult result = VkTCL::ResultSuccess;
    connection->MapQ931Cause(c.cause, result);
    EXPECT_EQ(result, c.result) << c.cause;
    EXPECT_TRUE(trace.Contains(std::string("? Mapped ReleaseComplete reason (cause IE) ") + c.trace)) << c.trace;
  }
}

// ---- Release, addresses, timers -----------------------------------------------------------------------------

TEST_F(ConnectionFixture, TheReleaseIsSentOnceAndAGatewaySkipsItWhileTheCallIsBeingPlaced) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  connection->ClearConnection();
  connection->ClearConnection();
  // The first call does the work and moves the state to ShuttingDownConnection; the second finds
  // it done and only says so. Both lines must occur exactly once.
  EXPECT_EQ(trace.Count("? Clear connection \"ip:localhost/1\" ..."), 1u);
  EXPECT_EQ(trace.Count("? Clear connection \"ip:localhost/1\" already done!"), 1u);
  EXPECT_TRUE(trace.Contains("\" done, states: NoConnectionActive -> ShuttingDownConnection"));
  EXPECT_EQ(connection->GetConnectionState(), H323Connection::ShuttingDownConnection);

  endpoint->serviceType = SH323Endpoint::ServiceGateway;
  RecordingConnection* placing = NewConnection(2);
  // The state in which a gateway must not send the release yet. It is set by hand, since no call
  // is really placed here.
  placing->SetConnectionState(H323Connection::AwaitingSignalConnect);
  placing->ClearConnection();
  EXPECT_TRUE(trace.Contains("? Clear connection \"ip:localhost/2\" skipped!"));
  // The flag has to stay false after the skip. If it were set, the tear-down below would take the
  // release as sent and leave it out.
  EXPECT_FALSE(placing->m_bCleared);
  // The tear-down then sends what was skipped, once.
  placing->CleanUpOnTermination();
  placing->CleanUpOnTermination();
  EXPECT_TRUE(placing->m_bCleared);
  EXPECT_EQ(trace.Count("? Connection \"ip:localhost/2\" closing: reason="), 1u);
  EXPECT_EQ(trace.Count("? Connection \"ip:localhost/2\" terminated."), 1u);
}

TEST_F(ConnectionFixture, SourceAddressesComeFromTheLocalMediaListOfALeg) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  // Set directly instead of through a mapping, because the look-up works on this list alone.
  connection->m_LocalMediaInfoList = ListOf({{Codec::G711a, 20}, {Codec::G729, 20}});  // ports 5000, 5002
  // A default address is the answer for "not found", so callers compare with it instead of
  // checking a return value.
  const Tools::SIpAddress none;
  // Without a leg nothing is looked up.
  EXPECT_EQ(connection->GetSourceMediaTSAP(1).Compare(none), 0);
  auto* call = new SH323BaseCall(nullptr, 7);
  connection->SetBaseCall(call);
  // Type 3 is found under conversion through the G.729 entry at port 5002, and not found without
  // it, although that same entry is in the list. A control look-up takes the entry's second port:
  // 5001 for the first entry.
  struct Case {
    int conversion;
    int codecType;
    bool control;
    Tools::SIpAddress expected;
    const char* trace;
  } cases[] = {
      {0, 1, false, Tools::SIpAddress(192, 168, 1, 9, 5000), "B(G711a) Source media TSAP found: 192.168.1.9:5000"},
      {0, 1, true, Tools::SIpAddress(192, 168, 1, 9, 5001), "B(G711a) Source media control TSAP found: "},
      {1, 3, false, Tools::SIpAddress(192, 168, 1, 9, 5002), "B(G723) Source media TSAP found: "},
      {0, 3, false, none, "B(G723) No source media TSAP found! Local media channel info list: "},
      {0, 5, true, none, "B(GSM_FullRate) No source media control TSAP found! Local media channel info list: "},
  };
  for (const Case& c : cases) {
    endpoint->codecConversionMode = c.conversion;
    const Tools::SIpAddress found =
        c.control ? connection->GetSourceMediaCtrlTSAP(c.codecType) : connection->GetSourceMediaTSAP(c.codecType);
    EXPECT_EQ(found.Compare(c.expected), 0) << c.trace;
    EXPECT_TRUE(trace.Contains(c.trace)) << c.trace;
  }
  // Takes the leg off the connection again before the test ends.
  connection->SetBaseCall(nullptr);
}

TEST_F(ConnectionFixture, AHoldTimerEndsAPendingHoldAndGivesItsReferenceBack) {
  endpoint->Configure();
  RecordingConnection* connection = NewConnection();
  struct Case {
    int32_t state;
    int32_t after;
    const char* trace;
  } cases[] = {{SentEmptyTCSActive, NoHold, " Timeout after sending empty TCS - nothing received -> no hold!"},
               {WaitCLCActive, NoHold, " Timeout after sending empty TCS - no CLC received -> no hold!"},
               {OnHoldActive, OnHoldActive, nullptr}};
  for (const Case& c : cases) {
    // Read anew per round, as the checks compare with the count before the timer and not with a
    // fixed number.
    const int references = connection->GetRefCount();
    connection->m_HoldState = c.state;
    connection->m_bHoldTimedOut = false;
    trace.Clear();
    connection->StartHoldTimer(10000);
    // A restart gives the first run's reference back before the second run takes its own.
    connection->StartHoldTimer(20);
    EXPECT_EQ(connection->GetRefCount(), references + 1);
    // The return of the reference marks the end of the run, so the state and the flag are read
    // after this wait and not before.
    ASSERT_TRUE(WaitUntil([&] { return connection->GetRefCount() == references; }));
    EXPECT_EQ(connection->m_HoldState, c.after);
    // For a hold already established the timer runs out without effect: the state stays, the flag
    // stays false and nothing is traced.
    EXPECT_EQ(connection->m_bHoldTimedOut, c.trace != nullptr);
    if (c.trace) {
      EXPECT_TRUE(trace.Contains(std::string("?") + c.trace));
    }
  }
  // The end of the call ends a running hold timer with it.
  const int references = connection->GetRefCount();
  // Much longer than the test runs, so the reference can come back through the clean-up alone.
  connection->StartHoldTimer(10000);
  connection->CleanUpOnTermination();
  EXPECT_EQ(connection->GetRefCount(), references);
}

TEST_F(ConnectionFixture, ADelayedTransferTimeoutCancelsBothCallsAndGivesTheReferencesBack) {
  endpoint->Configure();
  RecordingConnection* first = NewConnection(1);
  RecordingConnection* second = NewConnection(2);
  // Taken before the two connections are tied together, so that the references held by the pairing
  // have to be gone as well when the counts match again.
  const int firstReferences = first->GetRefCount(), secondReferences = second->GetRefCount();
  first->SetTransferredConnection(second);
  second->SetTransferredConnection(first);
  EXPECT_TRUE(first->m_bDelayedBlindTransfer);
  // Started on one side only; the expiry must nevertheless cancel the partner too.
  first->StartDelayedTransferTimer(20);
  ASSERT_TRUE(trace.WaitFor("? Timeout while 'blind' call transfer -> cancel call!"));
  // The trace line can appear while the cancellation is still at work, so the counts are waited
  // for separately before anything is checked.
  ASSERT_TRUE(WaitUntil([&] {
    return first->GetRefCount() == firstReferences && second->GetRefCount() == secondReferences;
  }));
  for (RecordingConnection* connection : {first, second}) {
    // Exactly one entry: although the two point at each other, neither cancels the other a second
    // time.
    EXPECT_EQ(connection->cleanups, std::vector<VkTCL::CallResult>{VkTCL::ResultCallCanceled});
    EXPECT_FALSE(connection->m_bDelayedBlindTransfer);
    SH323Connection* partner = connection->GetTransferredConnection();
    EXPECT_EQ(partner, nullptr);
    EXPECT_TRUE(connection->m_bCleared);
  }
  // The cancellation marks the connection as cleared but leaves the state here, unlike a direct
  // ClearConnection, which moves it to ShuttingDownConnection in the release test above.
  EXPECT_EQ(first->GetConnectionState(), H323Connection::NoConnectionActive);
}
