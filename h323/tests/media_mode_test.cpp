// The stack carrying media itself (its module made without media pass-through, so this program runs
// alone): RTP sessions bound to their own ports, packet checks, RTCP sender reports, the jitter
// buffer, and G.711 channel pairs of two endpoints carrying a tone both ways.
#include "H323MediaSupport.h"
#include "H323TestSupport.h"
#include "FreePort.h"

#include "CommandRun.h"
#include "asn/H245.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H323Codec.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323GSM0610.h"
#include "h323/H323Listener.h"
#include "h323/H323Transport.h"
#include "h323/RTP.h"
#include "h323/RTPJitterBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using namespace H323Test;

namespace {

bool Eventually(const std::function<bool()>& condition, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Addresses of this process's own (ports on them are its own then), so parallel runs do not meet.
unsigned char Net() { return ThreadTest::LoopbackNet(62); }
unsigned short BasePort() { return static_cast<unsigned short>(30000 + (::getpid() % 500) * 40); }

class MediaModeTest : public ::testing::Test {
protected:
  void SetUp() override {
    Tools::TraceInit();
    H323Module* module = CreateH323Module(0);
    ASSERT_EQ(module->mediaPassThrough, 0);
    Tools::TraceSetModuleLevel(Tools::TraceInfo, module->rtp);
    Tools::TraceSetModuleLevel(Tools::TraceInfo, module->codec);
    trace.Attach();
  }
  void TearDown() override { trace.Detach(); }
  ThreadTest::TraceCapture trace;
};

// A session that counts the sender reports it reads.
class CountingSession : public RTP_UDP {
public:
  using RTP_UDP::RTP_UDP;
  void OnRxSenderReport(uint32_t ssrc, const unsigned char*, int) override {
    lastReportSsrc = ssrc;
    ++reports;
  }
  std::atomic<int> reports{0};
  std::atomic<uint32_t> lastReportSsrc{0};
};

}  // namespace

TEST_F(MediaModeTest, SessionsBindEvenPortPairsAndTheSearchEndsWithTheRange) {
  const Tools::SInAddr local(127, 62, Net(), 1);
  const unsigned short base = BasePort();
  H323EndPoint endpoint;
  auto connection = MakeConnection(endpoint, local, "bind");
  // Port base+1 is taken: the first pair fails, the next even pair is used.
  Tools::SUDPSocket blocker;
  ASSERT_TRUE(blocker.Listen(local, 1, static_cast<unsigned short>(base + 1)));
  RTP_UDP session(*connection, 1, static_cast<unsigned short>(base + 1), static_cast<unsigned short>(base + 9));
  ASSERT_TRUE(session.IsBound());
  EXPECT_EQ(session.GetLocalDataPort(), base + 2);
  EXPECT_EQ(session.GetLocalControlPort(), base + 3);
  EXPECT_EQ(session.GetLocalAddress(), local);
  // With no pair left before the range ends the session fails instead of searching on.
  RTP_UDP none(*connection, 2, base, static_cast<unsigned short>(base + 3));
  EXPECT_FALSE(none.IsBound());
  EXPECT_TRUE(trace.Contains("No free RTP port pair from"));
  endpoint.rtpBasePort = base;
  endpoint.rtpLastPort = static_cast<unsigned short>(base + 3);
  H245_TransportAddress address(0, 0);
  H323SetH245Address(address, local, 0);
  EXPECT_EQ(connection->UseSession(1, address), nullptr);
}

// A hold closes both directions of a session and with them its sockets; the channels opened
// afterwards run it again on the ports their acknowledgements announce.
TEST_F(MediaModeTest, ADirectionOpenedAgainAfterBothClosedBindsTheSamePorts) {
  const Tools::SInAddr local(127, 62, Net(), 2);
  const unsigned short base = static_cast<unsigned short>(BasePort() + 30);
  H323EndPoint endpoint;
  auto connection = MakeConnection(endpoint, local, "reopen");
  RTP_UDP session(*connection, 1, base, static_cast<unsigned short>(base + 9));
  ASSERT_TRUE(session.IsBound());
  const unsigned short data = session.GetLocalDataPort();
  session.Close(true);
  EXPECT_TRUE(session.Reopen(true));  // the writing direction still holds the sockets
  EXPECT_TRUE(session.AreSocketsOpen());
  session.Close(true);
  session.Close(false);
  ASSERT_FALSE(session.AreSocketsOpen());

  ASSERT_TRUE(session.Reopen(true));
  EXPECT_TRUE(session.AreSocketsOpen());
  EXPECT_FALSE(session.IsReadShutdown());
  EXPECT_TRUE(session.IsWriteShutdown());
  Tools::SUDPSocket taken;
  EXPECT_FALSE(taken.Listen(local, 1, data, true)) << "the data port is bound again";
  ASSERT_TRUE(session.Reopen(false));
  EXPECT_FALSE(session.IsWriteShutdown());

  // After a retrieve the phone's new transmitter (started by the acknowledgement of its channel) and
  // its new receiver (started by the peer's channel) reopen the session at the same moment, each on
  // its own thread: both find the sockets bound, neither takes the other's binding for a port in use.
  for (int round = 0; round < 300; ++round) {
    session.Close(true);
    session.Close(false);
    ASSERT_FALSE(session.AreSocketsOpen());
    std::atomic<int> ready{0};
    bool receiving = false;
    std::thread receiver([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      receiving = session.Reopen(true);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    const bool sending = session.Reopen(false);
    receiver.join();
    ASSERT_TRUE(sending && receiving) << "round " << round << "\n" << trace.Text();
    ASSERT_TRUE(session.AreSocketsOpen()) << "round " << round;
    ASSERT_EQ(session.GetLocalDataPort(), data) << "round " << round;
  }
}

// A stream from another source follows its own sequence numbers: the party coming back after the
// hold music is not taken for late packets of the music.
TEST_F(MediaModeTest, AnotherSourceStartsItsOwnSequence) {
  H323EndPoint endpoint;
  auto connection = MakeConnection(endpoint, Tools::SInAddr(127, 62, Net(), 2), "sources");
  RTP_UDP session(*connection, 1, static_cast<unsigned short>(BasePort() + 36), static_cast<unsigned short>(BasePort() + 39));
  struct Packet {
    uint32_t source;
    uint16_t sequence;
    RTP_Session::SendReceiveStatus expected;
  };
  const Packet packets[] = {{7, 5000, RTP_Session::ProcessData}, {7, 5001, RTP_Session::ProcessData},
                            {9, 100, RTP_Session::ProcessData},  {9, 101, RTP_Session::ProcessData},
                            {9, 99, RTP_Session::DropData},      {7, 5002, RTP_Session::ProcessData}};
  for (const Packet& packet : packets) {
    RTP_DataFrame frame;
    frame.SetSyncSource(packet.source);
    frame.SetSequenceNumber(packet.sequence);
    EXPECT_EQ(session.OnReceiveData(frame), packet.expected) << packet.source << "/" << packet.sequence;
  }
  EXPECT_EQ(session.GetPacketsReceived(), 5u);
  EXPECT_EQ(session.GetPacketsLost(), 0u);
}

// A session told to take any source (symmetric RTP) takes a stream and its control reports from an
// address it was not given.
TEST_F(MediaModeTest, AnySourceTakesAStreamFromAnotherAddress) {
  const Tools::SInAddr a(127, 62, Net(), 5), b(127, 62, Net(), 6), elsewhere(127, 62, Net(), 7);
  const unsigned short base = static_cast<unsigned short>(BasePort() + 20);
  H323EndPoint endpoint;
  auto cb = MakeConnection(endpoint, b, "any");
  for (const bool any : {false, true}) {
    CountingSession receiver(*cb, 1, base, static_cast<unsigned short>(base + 9));
    ASSERT_TRUE(receiver.IsBound());
    receiver.SetRemoteAddress(a, 40000, 40001);
    receiver.SetAcceptAnySource(any);
    Tools::SUDPSocket other;
    ASSERT_TRUE(other.Listen(elsewhere, 1, 0));
    RTP_DataFrame frame(160);
    frame.SetPayloadType(0);
    frame.SetSequenceNumber(1);
    ASSERT_TRUE(other.SendTo(frame.GetPointer(), 172, b, receiver.GetLocalDataPort()));
    RTP_DataFrame read(2048);
    bool accepted = false;
    ASSERT_TRUE(receiver.ReadReadable(false, read, accepted));  // the datagram is there already
    EXPECT_EQ(accepted, any);
    EXPECT_EQ(receiver.GetLastDataSender().GetAddress() == elsewhere, any);
    // A sender report (RTCP) from the same other address.
    unsigned char report[28] = {0x80, 200, 0, 6, 0, 0, 0, 42};
    ASSERT_TRUE(other.SendTo(report, sizeof report, b, receiver.GetLocalControlPort()));
    ASSERT_TRUE(receiver.ReadReadable(true, read, accepted));
    EXPECT_EQ(receiver.reports.load(), any ? 1 : 0);
  }
}

TEST_F(MediaModeTest, PacketsAreCountedCheckedAndReportedEvery250) {
  const Tools::SInAddr a(127, 62, Net(), 3), b(127, 62, Net(), 4);
  const unsigned short base = static_cast<unsigned short>(BasePort() + 10);
  H323EndPoint endpoint;
  auto ca = MakeConnection(endpoint, a, "a");
  auto cb = MakeConnection(endpoint, b, "b");
  CountingSession sender(*ca, 1, base, static_cast<unsigned short>(base + 9));
  CountingSession receiver(*cb, 1, base, static_cast<unsigned short>(base + 9));
  ASSERT_TRUE(sender.IsBound() && receiver.IsBound());
  sender.SetRemoteAddress(b, receiver.GetLocalDataPort(), receiver.GetLocalControlPort());
  receiver.SetRemoteAddress(a, sender.GetLocalDataPort(), sender.GetLocalControlPort());

  // A packet from a foreign address is dropped before any counting.
  Tools::SUDPSocket foreign;
  ASSERT_TRUE(foreign.Listen(Tools::SInAddr(127, 62, Net(), 9), 1, 0));
  RTP_DataFrame stray(160);
  stray.SetSequenceNumber(77);
  ASSERT_TRUE(foreign.SendTo(stray.GetPointer(), 172, b, receiver.GetLocalDataPort()));

  // From the right host but no RTP: too short for a header; RTCP whose length field runs past the
  // datagram; an unknown RTCP type. Each is dropped, traced.
  Tools::SUDPSocket sameHost;
  ASSERT_TRUE(sameHost.Listen(a, 1, 0));
  ASSERT_TRUE(sameHost.SendTo("short", 5, b, receiver.GetLocalDataPort()));
  const unsigned char longReport[8] = {0x80, 200, 0, 40, 1, 2, 3, 4};
  ASSERT_TRUE(sameHost.SendTo(longReport, 8, b, receiver.GetLocalControlPort()));
  const unsigned char unknownType[8] = {0x80, 210, 0, 1, 1, 2, 3, 4};
  ASSERT_TRUE(sameHost.SendTo(unknownType, 8, b, receiver.GetLocalControlPort()));

  std::atomic<int> received{0};
  std::thread reader([&] {
    RTP_DataFrame frame(2048);
    while (receiver.ReadData(frame)) ++received;
  });
  for (int i = 0; i < 250; ++i) {
    RTP_DataFrame frame(160);
    frame.SetPayloadType(0);
    frame.SetTimestamp(uint32_t(i) * 160);
    ASSERT_TRUE(sender.WriteData(frame));
  }
  EXPECT_EQ(sender.GetPacketsSent(), 250u);
  EXPECT_EQ(sender.GetOctetsSent(), 250u * 160);
  EXPECT_EQ(sender.GetSenderReportsSent(), 1u);
  EXPECT_TRUE(Eventually([&] { return received == 250 && receiver.reports == 1; }));
  EXPECT_EQ(receiver.lastReportSsrc, sender.GetSyncSource());
  EXPECT_EQ(receiver.GetPacketsReceived(), 250u);
  EXPECT_EQ(receiver.GetPacketsLost(), 0u);
  EXPECT_TRUE(trace.Contains("Data PDU not from correct host or port: is 127.62." + std::to_string(Net()) + ".9"));
  EXPECT_TRUE(trace.Contains("Received data packet too small: 5 bytes"));
  EXPECT_TRUE(trace.Contains("Received control packet too small: 8 bytes"));
  EXPECT_TRUE(trace.Contains("Unknown control payload type: 210"));

  // Closing the reading direction wakes the blocked reader; the sockets stay for the writer.
  receiver.Close(true);
  reader.join();
  EXPECT_TRUE(receiver.AreSocketsOpen());

  // A direction closed with its channel works again for the next channel (the peer's media resumed).
  sender.Close(false);
  RTP_DataFrame again(160);
  EXPECT_FALSE(sender.WriteData(again));
  ASSERT_TRUE(sender.Reopen(false));
  EXPECT_TRUE(sender.WriteData(again));
  ASSERT_TRUE(receiver.Reopen(true));
  RTP_DataFrame frame(2048);
  EXPECT_TRUE(receiver.ReadData(frame));
  EXPECT_EQ(receiver.GetPacketsReceived(), 251u);
}

namespace {

// A decoder that takes nothing of what it is given, but says it succeeded.
class StuckCodec : public H323Codec {
public:
  StuckCodec(bool audio, std::atomic<int>& writes) : H323Codec(Decoder), audio(audio), writes(writes) {
    payloadType = 0;
  }
  bool Open(H323Connection&) override { return true; }
  bool Read(unsigned char*, unsigned&) override { return false; }
  bool Write(const unsigned char*, unsigned length, unsigned& written) override {
    written = 0;
    if (length > 0) ++writes;
    return true;
  }
  bool IsAudio() const override { return audio; }
  unsigned GetSamplesPerFrame() const override { return 160; }

private:
  bool audio;
  std::atomic<int>& writes;
};

class StuckCapability : public H323_G711Capability {
public:
  StuckCapability(bool audio, std::atomic<int>& writes)
      : H323_G711Capability(muLaw, At64k, 20, 20), audio(audio), writes(writes) {}
  H323Codec* CreateCodec(int) const override { return new StuckCodec(audio, writes); }

private:
  bool audio;
  std::atomic<int>& writes;
};

}  // namespace

// A packet the codec takes nothing of is dropped, once, in the plain and in the jitter-buffered path.
TEST_F(MediaModeTest, APacketTheCodecTakesNothingOfIsDropped) {
  for (bool audio : {false, true}) {
    const Tools::SInAddr a(127, 62, Net(), 14), b(127, 62, Net(), 15);
    const unsigned short base = static_cast<unsigned short>(BasePort() + 24);
    H323EndPoint endpoint;
    endpoint.rtpBasePort = base;
    endpoint.rtpLastPort = static_cast<unsigned short>(base + 5);
    auto receiving = MakeConnection(endpoint, a, "rx");
    auto sending = MakeConnection(endpoint, b, "tx");
    std::atomic<int> writes{0};
    StuckCapability capability(audio, writes);
    std::unique_ptr<H323Channel> rx(capability.CreateChannel(*receiving, H323Channel::IsReceiver, 1, nullptr));
    ASSERT_TRUE(rx);
    RTP_UDP sender(*sending, 1, base, static_cast<unsigned short>(base + 5));
    auto& session = dynamic_cast<H323_RTPChannel&>(*rx).GetRTPSession();
    session.SetRemoteAddress(b, sender.GetLocalDataPort(), sender.GetLocalControlPort());
    sender.SetRemoteAddress(a, session.GetLocalDataPort(), session.GetLocalControlPort());
    ASSERT_TRUE(rx->Start());
    for (int i = 0; i < 3; ++i) {
      RTP_DataFrame frame(160);
      frame.SetPayloadType(0);
      frame.SetTimestamp(uint32_t(i) * 160);
      ASSERT_TRUE(sender.WriteData(frame));
    }
    EXPECT_TRUE(Eventually([&] { return writes >= 3; })) << audio;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(writes, 3) << audio;
    rx->CleanUpOnTermination();
    EXPECT_FALSE(rx->IsRunning());
  }
}

TEST_F(MediaModeTest, TheDefaultAudioChannelIsTheNullDevice) {
  H323EndPoint endpoint;
  H323Connection connection(endpoint, 2, "null");
  H323_muLawCodec decoder(H323Codec::Decoder, false, 160);
  ASSERT_TRUE(decoder.Open(connection));
  EXPECT_TRUE(trace.Contains("Opened sound channel \"null\" for playing."));
  std::vector<unsigned char> frame(160, 0xff);
  unsigned written = 0;
  EXPECT_TRUE(decoder.Write(frame.data(), 160, written));
  EXPECT_EQ(written, 160u);
  endpoint.playDevice = "no such device";
  H323_muLawCodec other(H323Codec::Decoder, false, 160);
  EXPECT_FALSE(other.Open(connection));
  EXPECT_TRUE(trace.Contains("Could not open sound channel \"no such device\" for playing: "));
}

TEST_F(MediaModeTest, ReceivedSequenceNumbers) {
  H323EndPoint endpoint;
  auto connection = MakeConnection(endpoint, Tools::SInAddr(127, 62, Net(), 5), "seq");
  RTP_UDP session(*connection, 1, static_cast<unsigned short>(BasePort() + 20),
                  static_cast<unsigned short>(BasePort() + 29));
  struct Step {
    uint16_t sequence;
    RTP_Session::SendReceiveStatus status;
    uint32_t lost;
  };
  // First packet, in order, one step back (dropped), a gap of 3, and a gap across the wrap.
  const Step steps[] = {{100, RTP_Session::ProcessData, 0}, {101, RTP_Session::ProcessData, 0},
                        {101, RTP_Session::DropData, 0},    {100, RTP_Session::DropData, 0},
                        {105, RTP_Session::ProcessData, 3}, {65534, RTP_Session::DropData, 3}};
  for (const Step& step : steps) {
    RTP_DataFrame frame(20);
    frame.SetSequenceNumber(step.sequence);
    EXPECT_EQ(session.OnReceiveData(frame), step.status) << step.sequence;
    EXPECT_EQ(session.GetPacketsLost(), step.lost) << step.sequence;
  }
  RTP_DataFrame wrong(20);
  wrong.GetPointer()[0] = 0x40;  // version 1
  EXPECT_EQ(session.OnReceiveData(wrong), RTP_Session::DropData);

  RTP_UDP wrap(*connection, 2, static_cast<unsigned short>(BasePort() + 20),
               static_cast<unsigned short>(BasePort() + 29));
  for (uint16_t sequence : {uint16_t(65533), uint16_t(2)}) {
    RTP_DataFrame frame(20);
    frame.SetSequenceNumber(sequence);
    EXPECT_EQ(wrap.OnReceiveData(frame), RTP_Session::ProcessData) << sequence;
  }
  EXPECT_EQ(wrap.GetPacketsLost(), 4u);  // 65534, 65535, 0 and 1
}

TEST_F(MediaModeTest, JitterBufferSizesAndTalkBurstHold) {
  H323EndPoint endpoint;
  H323_muLawCodec wide(1, false, 240);
  {
    RTP_JitterBuffer buffer(wide, endpoint, 240, 0);
    EXPECT_EQ(buffer.GetEntryCount(), 4u);
    EXPECT_EQ(buffer.GetFreeCount(), 5u);
  }
  H323_muLawCodec codec(1, false, 160);
  auto* sink = new ToneChannel;
  codec.AttachChannel(sink, true);
  RTP_JitterBuffer buffer(codec, endpoint, 160, 0);
  EXPECT_EQ(buffer.GetEntryCount(), 6u);
  EXPECT_EQ(buffer.GetMaxJitter(), 400u);
  EXPECT_EQ(buffer.GetFreeCount(), 7u);

  auto put = [&](uint32_t timestamp) {
    RTP_DataFrame* entry = buffer.GetFreeEntry();
    entry->SetTimestamp(timestamp);
    entry->SetPayloadSize(160);
    buffer.Insert();
  };
  // A talk burst waits until more than 200 timestamp units of it are buffered.
  buffer.SetStartOfTalkBurst();
  put(1000);
  put(1160);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink->ReceivedCount(), 0u);
  EXPECT_EQ(buffer.GetBufferedCount(), 2u);
  put(1320);
  EXPECT_TRUE(Eventually([&] { return sink->ReceivedCount() >= 3 * 160u; }));

  // Out-of-order packets are played in timestamp order; a full buffer gives up its oldest.
  for (uint32_t ts : {5000u, 4840u, 5160u}) put(ts);
  EXPECT_TRUE(Eventually([&] { return buffer.GetBufferedCount() == 0; }));
  for (int i = 0; i < 9; ++i) {
    RTP_DataFrame* entry = buffer.GetFreeEntry();
    ASSERT_NE(entry, nullptr);
    entry->SetTimestamp(900000 + uint32_t(i) * 160);
    entry->SetPayloadSize(160);
    buffer.Insert();
  }
  EXPECT_LE(buffer.GetBufferedCount(), 7u);
}

// Every jitter buffer plays out at its own frame times through one thread, and a buffer that goes
// leaves the others playing.
TEST_F(MediaModeTest, JitterBuffersShareOnePlayoutThread) {
  H323EndPoint endpoint;
  constexpr int kBuffers = 12;
  struct Receiver {
    H323_muLawCodec codec{1, false, 160};
    ToneChannel* sink = new ToneChannel;
    std::unique_ptr<RTP_JitterBuffer> buffer;
  };
  const int before = BusyThreadCount();
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < kBuffers; ++i) {
    auto receiver = std::make_unique<Receiver>();
    receiver->codec.AttachChannel(receiver->sink, true);
    receiver->buffer = std::make_unique<RTP_JitterBuffer>(receiver->codec, endpoint, 160, 0);
    receivers.push_back(std::move(receiver));
  }
  EXPECT_LE(BusyThreadCount(), before + 1);
  auto feed = [](Receiver& receiver, uint32_t from, int packets) {
    for (int p = 0; p < packets; ++p) {
      RTP_DataFrame* entry = receiver.buffer->GetFreeEntry();
      entry->SetTimestamp(from + uint32_t(p) * 160);
      entry->SetPayloadSize(160);
      receiver.buffer->Insert();
    }
  };
  for (auto& receiver : receivers) feed(*receiver, 1000, 3);
  EXPECT_TRUE(Eventually([&] {
    for (auto& receiver : receivers)
      if (receiver->buffer->GetBufferedCount() != 0) return false;
    return true;
  }));
  // Half of them go; the rest play what comes next.
  receivers.resize(kBuffers / 2);
  std::vector<size_t> played;
  for (auto& receiver : receivers) {
    played.push_back(receiver->sink->ReceivedCount());
    feed(*receiver, 2000, 3);
  }
  for (size_t i = 0; i < receivers.size(); ++i)
    EXPECT_TRUE(Eventually([&] { return receivers[i]->sink->ReceivedCount() >= played[i] + 3 * 160; })) << i;
}

namespace {

// Two endpoints, each with a transmitting and a receiving G.711 channel of its own RTP session; the
// channels exchange OpenLogicalChannel and its Ack as the negotiators would and are started.
struct ChannelPair {
  Tools::SInAddr addressA{127, 62, Net(), 11}, addressB{127, 62, Net(), 12};
  MediaEndPoint endpointA{static_cast<unsigned short>(BasePort() + 30), 19};
  MediaEndPoint endpointB{static_cast<unsigned short>(BasePort() + 30), 19};
  std::unique_ptr<H323Connection> a = MakeConnection(endpointA, addressA, "A");
  std::unique_ptr<H323Connection> b = MakeConnection(endpointB, addressB, "B");
  std::unique_ptr<H323Capability> own{
      new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k, 20, 20)};
  const H323Capability& capability = *own;
  std::unique_ptr<H323Channel> txA, rxA, txB, rxB;

  ChannelPair() = default;
  explicit ChannelPair(H323Capability* format) : own(format), capability(*format) {}

  bool Start() {
    // The receivers are made from the peer's parameters, the transmitters from none.
    txA.reset(capability.CreateChannel(*a, H323Channel::IsTransmitter, 1, nullptr));
    txB.reset(capability.CreateChannel(*b, H323Channel::IsTransmitter, 1, nullptr));
    rxA.reset(capability.CreateChannel(*a, H323Channel::IsReceiver, 1, nullptr));
    rxB.reset(capability.CreateChannel(*b, H323Channel::IsReceiver, 1, nullptr));
    if (!txA || !txB || !rxA || !rxB) return false;
    if (!OpenChannelPair(*txA, *rxB, 101) || !OpenChannelPair(*txB, *rxA, 102)) return false;
    for (auto* channel : {rxA.get(), rxB.get(), txA.get(), txB.get()})
      if (!channel->Open() || !channel->Start()) return false;
    return true;
  }
  void Stop() {
    for (auto* channel : {txA.get(), txB.get(), rxA.get(), rxB.get()})
      if (channel) channel->CleanUpOnTermination();
  }
  ~ChannelPair() { Stop(); }
};

}  // namespace

TEST_F(MediaModeTest, G711ChannelsCarryAToneBothWays) {
  ChannelPair pair;
  ASSERT_TRUE(pair.Start());
  EXPECT_TRUE(pair.txA->IsRunning() && pair.rxA->IsRunning());
  // Each side's session names its own ports; each transmitter sends to the peer's.
  auto& sessionA = dynamic_cast<H323_RTPChannel&>(*pair.txA).GetRTPSession();
  auto& sessionB = dynamic_cast<H323_RTPChannel&>(*pair.txB).GetRTPSession();
  EXPECT_EQ(pair.txA->GetMediaAddress().AsString(),
            pair.addressB.AsString() + ":" + std::to_string(sessionB.GetLocalDataPort()));
  EXPECT_EQ(sessionA.GetRemoteControlAddress().GetPort(), sessionB.GetLocalControlPort());

  // 1.2 s of tone each way, through the jitter buffers.
  ASSERT_TRUE(Eventually([&] {
    ToneChannel* sinkA = pair.endpointA.sink;
    ToneChannel* sinkB = pair.endpointB.sink;
    return sinkA && sinkB && sinkA->ReceivedCount() >= 9600 && sinkB->ReceivedCount() >= 9600;
  }));
  for (MediaEndPoint* endpoint : {&pair.endpointA, &pair.endpointB}) {
    const std::vector<int16_t> samples = endpoint->sink.load()->Received();
    // Past the first frames (silence until the first packet arrives), the tone itself.
    size_t start = 0;
    while (start < samples.size() && samples[start] == 0) ++start;
    EXPECT_GT(ToneCorrelation(samples, start + 160, 4800), 0.99);
  }

  // RTP from a foreign address is dropped without disturbing the stream.
  Tools::SUDPSocket foreign;
  ASSERT_TRUE(foreign.Listen(Tools::SInAddr(127, 62, Net(), 13), 1, 0));
  RTP_DataFrame stray(160);
  stray.SetPayloadType(0);
  stray.SetSequenceNumber(1);
  ASSERT_TRUE(foreign.SendTo(stray.GetPointer(), 172, pair.addressA, sessionA.GetLocalDataPort()));
  EXPECT_TRUE(trace.WaitFor("Data PDU not from correct host or port: is 127.62." + std::to_string(Net()) + ".13"));
  EXPECT_EQ(sessionA.GetPacketsLost(), 0u);

  pair.Stop();
  EXPECT_FALSE(pair.txA->IsRunning() || pair.rxA->IsRunning() || pair.txB->IsRunning() || pair.rxB->IsRunning());
  EXPECT_FALSE(sessionA.AreSocketsOpen());
  EXPECT_GT(sessionA.GetPacketsSent(), 50u);
}

// Many channels at once: every transmitter's frames go out and every receiver's packets are read by
// one media thread, each channel at its own times and from its own sockets. The tone still arrives
// whole on every channel, and channels taken off leave the others running.
TEST_F(MediaModeTest, ManyChannelsShareOneMediaThread) {
  constexpr int kPairs = 6;
  const Tools::SInAddr addressA(127, 62, Net(), 16), addressB(127, 62, Net(), 17);
  const auto base = static_cast<unsigned short>(BasePort());
  MediaEndPoint endpointA(base, 39), endpointB(base, 39);
  H323_G711Capability capability(H323_G711Capability::muLaw, H323_G711Capability::At64k, 20, 20);
  struct Call {
    std::unique_ptr<H323Connection> a, b;
    std::unique_ptr<H323Channel> txA, rxA, txB, rxB;
    ToneChannel *sinkA = nullptr, *sinkB = nullptr;
    void Stop() {
      for (auto* channel : {txA.get(), txB.get(), rxA.get(), rxB.get()})
        if (channel) channel->CleanUpOnTermination();
    }
  };
  int flowing = 0;  // threads once the first call carries its tone
  std::vector<Call> calls(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    Call& call = calls[size_t(i)];
    call.a = MakeConnection(endpointA, addressA, "A" + std::to_string(i));
    call.b = MakeConnection(endpointB, addressB, "B" + std::to_string(i));
    call.txA.reset(capability.CreateChannel(*call.a, H323Channel::IsTransmitter, 1, nullptr));
    call.rxA.reset(capability.CreateChannel(*call.a, H323Channel::IsReceiver, 1, nullptr));
    call.txB.reset(capability.CreateChannel(*call.b, H323Channel::IsTransmitter, 1, nullptr));
    call.rxB.reset(capability.CreateChannel(*call.b, H323Channel::IsReceiver, 1, nullptr));
    ASSERT_TRUE(call.txA && call.rxA && call.txB && call.rxB) << i;
    ASSERT_TRUE(OpenChannelPair(*call.txA, *call.rxB, 101) && OpenChannelPair(*call.txB, *call.rxA, 102)) << i;
    // Each receiver's sink is the last one its endpoint made: started one at a time, each is known.
    for (auto* channel : {call.rxA.get(), call.rxB.get()}) {
      ASSERT_TRUE(channel->Open() && channel->Start());
      MediaEndPoint& side = channel == call.rxA.get() ? endpointA : endpointB;
      ASSERT_TRUE(Eventually([&] { return side.sink.load() != nullptr; }));
      (channel == call.rxA.get() ? call.sinkA : call.sinkB) = side.sink.exchange(nullptr);
    }
    for (auto* channel : {call.txA.get(), call.txB.get()}) ASSERT_TRUE(channel->Open() && channel->Start());
    if (i == 0) {
      ASSERT_TRUE(Eventually([&] {
        return call.sinkA->ReceivedCount() >= 1600 && call.sinkB->ReceivedCount() >= 1600;
      }));
      flowing = BusyThreadCount();
    }
  }
  for (Call& call : calls) {
    ASSERT_TRUE(Eventually([&] { return call.sinkA->ReceivedCount() >= 8000 && call.sinkB->ReceivedCount() >= 8000; }));
    EXPECT_TRUE(call.txA->IsRunning() && call.rxA->IsRunning() && call.txB->IsRunning() && call.rxB->IsRunning());
  }
  // No thread more for more channels: their own threads only opened their audio and have ended.
  EXPECT_TRUE(Eventually([&] { return BusyThreadCount() <= flowing; })) << BusyThreadCount() - flowing;
  for (Call& call : calls) {
    for (ToneChannel* sink : {call.sinkA, call.sinkB}) {
      const std::vector<int16_t> samples = sink->Received();
      size_t start = 0;
      while (start < samples.size() && samples[start] == 0) ++start;
      EXPECT_GT(ToneCorrelation(samples, start + 160, 4800), 0.99);
    }
    auto& session = dynamic_cast<H323_RTPChannel&>(*call.rxA).GetRTPSession();
    EXPECT_EQ(session.GetPacketsLost(), 0u);
  }

  // Half of the calls end: their channels stop and their sockets close; the others go on.
  for (int i = 0; i < kPairs / 2; ++i) {
    Call& call = calls[size_t(i)];
    call.Stop();
    EXPECT_FALSE(call.txA->IsRunning() || call.rxA->IsRunning() || call.txB->IsRunning() || call.rxB->IsRunning());
    EXPECT_FALSE(dynamic_cast<H323_RTPChannel&>(*call.txA).GetRTPSession().AreSocketsOpen());
  }
  for (int i = kPairs / 2; i < kPairs; ++i) {
    Call& call = calls[size_t(i)];
    const size_t played = call.sinkA->ReceivedCount();
    EXPECT_TRUE(Eventually([&] { return call.sinkA->ReceivedCount() >= played + 1600; })) << i;
    call.Stop();
  }
  // The last channel gone, the media thread ends.
  EXPECT_TRUE(Eventually([&] { return BusyThreadCount() <= flowing - 1; })) << BusyThreadCount() - flowing;
}

// A transmitter whose audio fails asks for its channel to be closed, from a thread of its own: the
// shared clock goes on for the others, and the channel cleans up as usual afterwards.
TEST_F(MediaModeTest, ATransmitterWhoseAudioFailsAsksForItsChannelToClose) {
  Tools::TraceSetModuleLevel(Tools::TraceInfo, GetH323Module()->stack);
  ChannelPair pair;
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(Eventually([&] { return pair.endpointA.tone.load() != nullptr && pair.endpointA.sink.load(); }));
  ToneChannel* sinkA = pair.endpointA.sink;
  pair.endpointA.tone.load()->Close();
  // The test's connections have no negotiators: the request is traced as such.
  EXPECT_TRUE(trace.WaitFor("No logical channel negotiator to close Tx-101"));
  EXPECT_TRUE(Eventually([&] { return !pair.txA->IsRunning(); }));
  const size_t played = sinkA->ReceivedCount();
  EXPECT_TRUE(Eventually([&] { return sinkA->ReceivedCount() >= played + 1600; }));  // B's tone still plays at A
  pair.Stop();
  EXPECT_FALSE(pair.txA->IsRunning() || pair.rxA->IsRunning() || pair.txB->IsRunning() || pair.rxB->IsRunning());
}

// GSM 06.10 in 33-octet frames, four to a packet: the receiver plays them one frame time apart.
TEST_F(MediaModeTest, GsmChannelsCarryAToneBothWays) {
  ChannelPair pair(new H323_GSM0610Capability);
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(Eventually([&] {
    ToneChannel* sinkA = pair.endpointA.sink;
    ToneChannel* sinkB = pair.endpointB.sink;
    return sinkA && sinkB && sinkA->ReceivedCount() >= 8000 && sinkB->ReceivedCount() >= 8000;
  }));
  auto& session = dynamic_cast<H323_RTPChannel&>(*pair.rxA).GetRTPSession();
  EXPECT_EQ(session.GetPacketsLost(), 0u);
  for (MediaEndPoint* endpoint : {&pair.endpointA, &pair.endpointB}) {
    const std::vector<int16_t> samples = endpoint->sink.load()->Received();
    // The sink holds only what was played: one second of tone needs 50 frames played in order,
    // none skipped and none repeated.
    size_t start = 0;
    while (start < samples.size() && samples[start] == 0) ++start;
    EXPECT_GT(ToneCorrelation(samples, start + 1600, 4800), 0.95);
  }
  pair.Stop();
}

namespace {

// Endpoints whose connections carry their own media: G.711 mu-law offered by fast start.
class CallMediaEndPoint : public MediaEndPoint {
public:
  explicit CallMediaEndPoint(unsigned short base) : MediaEndPoint(base, 19) {
    SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k, 20, 20));
  }
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    auto* connection = new H323Connection(*this, callReference, token, mutex);
    if (!connection->Init()) {
      delete connection;
      return nullptr;
    }
    return connection;
  }
  void OnConnectionEstab(H323Connection&, const std::string&) override { ++established; }
  std::atomic<int> established{0};
};

}  // namespace

// A whole call between two endpoints: fast start proposals in the Setup, accepted in the Connect, no
// H.245 needed; each side's channels then carry the tone through its own RTP sessions and jitter
// buffers. The analyser sees the signalling and two RTP streams, each at 20 ms, none lost. A suite of
// its own, so that it runs in parallel with the others.
class MediaModeCallTest : public MediaModeTest {};

TEST_F(MediaModeCallTest, FastStartCallCarriesToneBothWaysCapturedClean) {
  if (TestSupport::RunCommand("command -v dumpcap && command -v tshark").code != 0) GTEST_SKIP() << "no dumpcap";
  const std::string net = "127.62." + std::to_string(Net()) + ".";
  const std::string pcap = ::testing::TempDir() + std::to_string(::getpid()) + "_h323_media.pcapng";
  // All of the call's packets, signalling and RTP, go to or come from the answerer's address.
  const pid_t capture = StartLoopbackCapture(pcap, "host " + net + "21");
  ASSERT_GT(capture, 0);
  {
    CallMediaEndPoint answerer(static_cast<unsigned short>(BasePort() + 30));
    CallMediaEndPoint caller(static_cast<unsigned short>(BasePort() + 30));
    // A free port: a server on this host may hold the standard one on every address.
    H323ListenerTCP listener(&answerer, Tools::SInAddr(127, 62, Net(), 21), 0);
    ASSERT_TRUE(answerer.StartListener(&listener));
    const std::string token = caller.MakeCall("ip:" + net + "21:" + std::to_string(listener.GetListenerPort()),
                                              Tools::SInAddr(127, 62, Net(), 22));
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(Eventually([&] {
      ToneChannel* sinkA = caller.sink;
      ToneChannel* sinkB = answerer.sink;
      return sinkA && sinkB && sinkA->ReceivedCount() >= 4800 && sinkB->ReceivedCount() >= 4800;
    }));
    EXPECT_EQ(caller.established + answerer.established, 2);
    for (CallMediaEndPoint* side : {&caller, &answerer}) {
      ToneChannel* sink = side->sink;
      if (sink == nullptr) continue;
      const std::vector<int16_t> samples = sink->Received();
      size_t start = 0;
      while (start < samples.size() && samples[start] == 0) ++start;
      EXPECT_GT(ToneCorrelation(samples, start + 160, 3600), 0.99);
    }
    EXPECT_FALSE(trace.Contains("Data PDU not from correct host"));
    EXPECT_TRUE(caller.ClearCall(token, H323Connection::LocalTermination));
    EXPECT_TRUE(Eventually([&] { return caller.GetConnectionCount() == 0 && answerer.GetConnectionCount() == 0; }));
    listener.Close();
    caller.ClearAllCalls(H323Connection::LocalTermination);
    answerer.ClearAllCalls(H323Connection::LocalTermination);
  }
  StopCapture(capture);
  ASSERT_FALSE(HasFailure());

  // One analyser run: per frame whether it is malformed, the severity of its expert notes, its Q.931
  // message type and whether it carries fast start; then one line per RTP stream: addresses, ports,
  // SSRC, payload, packets, lost, and the minimum, mean and maximum delta between packets in ms.
  const auto analysis = TestSupport::RunCommand(
      "(tshark -r " + pcap + H323Test::kTsharkStreamOrder +
      " -T fields -e _ws.malformed -e _ws.expert.severity -e q931.message_type -e h225.fastStart"
      " -z rtp,streams 2>/dev/null)");
  ASSERT_EQ(analysis.code, 0) << analysis.output;
  int streams = 0;
  std::set<std::string> fastStartMessages;
  std::istringstream text(analysis.output);
  for (std::string line; std::getline(text, line);) {
    if (line.find("g711U") != std::string::npos) {
      ++streams;
      const size_t lost = line.find(" 0 (0.0%)");
      ASSERT_NE(lost, std::string::npos) << line;
      std::istringstream rest(line.substr(lost + 9));
      double minimum = 0, mean = 0;
      rest >> minimum >> mean;
      EXPECT_NEAR(mean, 20.0, 2.0) << line;  // a late start sends its frames closer together
      continue;
    }
    if (line.find('\t') == std::string::npos) continue;  // the statistics' frame
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    fields.resize(4);
    EXPECT_EQ(fields[0], "") << "malformed: " << line;
    EXPECT_EQ(fields[1].find("8388608"), std::string::npos) << line;  // an error of the analyser's
    if (!fields[3].empty()) fastStartMessages.insert(fields[2]);
  }
  EXPECT_EQ(streams, 2) << analysis.output;
  EXPECT_EQ(fastStartMessages, (std::set<std::string>{"0x05", "0x07"}));  // Setup and Connect
  if (!HasFailure()) {
    H323Test::KeepCapture(pcap, "h323_media_call.pcapng");
    std::filesystem::remove(pcap);
  }
}
