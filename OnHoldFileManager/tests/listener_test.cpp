// Listener endpoints as held parties hear them: two ffmpeg RTP receivers decode the file, a second
// listener joins the shared player where the first one is, the last listener stops the player, a
// delayed start keeps the first half second quiet (timed by tshark), and suspend and resume move the
// stream to new ports while the music plays on.
#include "HoldFixture.h"

#include "OnHoldFileManager/OnHoldEndpoint.h"
#include "OnHoldFileManager/PlayFileEndpointWithRefCnt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

HOLD_TEST_PROCESS()

namespace {

using namespace HoldTest;
using OnHoldFileMgr::SOnHoldFileManager;
using VkTCL::SMediaChannelInfo;
using VkTCL::STclCall;

constexpr int kFileMs = 3000;
const std::vector<int16_t>& Source() {
  static const std::vector<int16_t> source = Sweep(kFileMs, 300, 3000, 12000);
  return source;
}
const std::vector<int16_t>& Expected() {
  static const std::vector<int16_t> expected = MuLawRoundTrip(Source());
  return expected;
}

bool PortFree(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// An even port whose next port is free as well, outside the manager's range, from `from` on.
unsigned short FreePair(unsigned short from) {
  for (unsigned short port = from;; port += 2)
    if (PortFree(port) && PortFree(static_cast<unsigned short>(port + 1))) return port;
}

// ffmpeg receiving mu-law RTP on a port of its own for `seconds`, decoding to raw 8 kHz samples.
class FfmpegReceiver {
public:
  // Receivers made one after the other get different ports before either has bound its own.
  FfmpegReceiver(const std::string& name, double seconds, unsigned short from)
      : port(FreePair(from)) {
    const auto folder = Folder();
    sdp = (folder / (name + ".sdp")).string();
    raw = (folder / (name + ".raw")).string();
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hold\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " << port
                       << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    std::ostringstream command;
    command << "ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i " << sdp << " -t " << seconds
            << " -f s16le -ar 8000 -ac 1 -y " << raw;
    runner = std::thread([this, c = command.str()] { output = Shell(c, &status); });
  }
  ~FfmpegReceiver() {
    if (runner.joinable()) runner.join();
  }
  // ffmpeg holds its port: it is ready to receive.
  bool WaitListening() {
    for (int i = 0; i < 500; ++i) {
      if (!PortFree(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<int16_t> Finish() {
    runner.join();
    EXPECT_EQ(status, 0) << output;
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
  }
  SMediaChannelInfo Offer() const { return Remote(port); }

  unsigned short port;

private:
  std::string sdp, raw, output;
  int status = -1;
  std::thread runner;
};

// Nearly every frame heard is the file's (the rest a loaded machine may have delayed into silence).
void ExpectTheFile(const std::vector<int16_t>& heard) { EXPECT_GE(FramesAtSnr(Expected(), heard, 30.0), 0.9); }

class ListenerTest : public HoldTest::HoldTest {
protected:
  void SetUp() override {
    HoldTest::HoldTest::SetUp();
    id = AddFile(MakeWav("sweep.wav", Source()));
  }
  int id = 0;
};

TEST_F(ListenerTest, TwoFfmpegReceiversHearTheFile) {
  ASSERT_TRUE(Have("ffmpeg")) << "ffmpeg is needed (scripts/setup.sh installs it)";
  const unsigned short base = static_cast<unsigned short>(RangeStart() + 1000);
  FfmpegReceiver first("first", 2.5, base), second("second", 2.0, static_cast<unsigned short>(first.port + 2));
  STclCall a(nullptr, 0, 1), b(nullptr, 0, 2);
  SMediaChannelInfo localA, localB;
  ASSERT_TRUE(first.WaitListening());
  ASSERT_EQ(manager->PlayHoldFile(id, &a, first.Offer(), localA, false), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(second.WaitListening());
  ASSERT_EQ(manager->PlayHoldFile(id, &b, second.Offer(), localB, false), 0);
  const std::vector<int16_t> heardA = first.Finish(), heardB = second.Finish();
  manager->StopHoldFile(&a);
  manager->StopHoldFile(&b);
  ExpectTheFile(heardA);
  ExpectTheFile(heardB);
}

// Where a listener's stream is in the file at a moment: the packets that arrived around it.
size_t PositionAt(const std::vector<Receiver::Packet>& packets, Clock::time_point when) {
  size_t first = 0;
  while (first < packets.size() && packets[first].when < when) ++first;
  std::vector<int16_t> pcm;
  for (size_t i = first; i < packets.size() && pcm.size() < 1600; ++i)
    for (size_t k = 12; k < packets[i].bytes.size(); ++k) pcm.push_back(int16_t(Codecs::ULawToLinear(packets[i].bytes[k])));
  return FindOffset(Expected(), pcm, pcm.size());
}

TEST_F(ListenerTest, SecondListenerJoinsWhereTheFirstIsAndOutlivesIt) {
  Receiver phoneA, phoneB;
  STclCall a(nullptr, 0, 3), b(nullptr, 0, 4);
  SMediaChannelInfo localA, localB;
  ASSERT_EQ(manager->PlayHoldFile(id, &a, phoneA.Offer(), localA, false), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // well into the file
  ASSERT_EQ(manager->PlayHoldFile(id, &b, phoneB.Offer(), localB, false), 0);
  ASSERT_TRUE(phoneB.WaitFor(40));
  const auto packetsB = phoneB.Packets();
  const Clock::time_point joined = packetsB.front().when;
  const size_t positionA = PositionAt(phoneA.Packets(), joined), positionB = PositionAt(packetsB, joined);
  const long apart = std::labs(long(positionA) - long(positionB));
  const long distance = std::min(apart, long(Source().size()) - apart);
  EXPECT_GT(positionA, 8000u) << "the first listener is past the first second";
  EXPECT_LE(distance, 3 * 160) << positionA << " " << positionB;

  manager->StopHoldFile(&a);
  phoneB.Clear();
  ASSERT_TRUE(phoneB.WaitFor(70)) << "the shared player plays on for the second listener";
  ExpectTheFile(phoneB.Decoded());
  manager->StopHoldFile(&b);
}

// The last listener of a shared player stops it; a listener's second removal finds nothing to do.
TEST_F(ListenerTest, LastListenerStopsTheSharedPlayer) {
  using Player = SOnHoldFileManager::SPlayFileEndpointWithRefCnt;
  using Listener = SOnHoldFileManager::SOnHoldEndpoint;
  auto* player = new Player(Tools::ToWideString(MakeWav("tone.wav", Tone(500, 400, 8000))),
                            SOnHoldFileManager::PlayerFormat(), SOnHoldFileManager::kPlayerCacheSize, 0);
  ASSERT_TRUE(player->CreateChannel(int32_t(SOnHoldFileManager::kEndlessRepetitions), 0, 0, 1));
  player->IncRef(__FILE__, __LINE__);  // the file table's
  Receiver phoneA, phoneB;
  auto* first = new Listener(manager.get(), 5, manager->GetTraceModule());
  auto* second = new Listener(manager.get(), 6, manager->GetTraceModule());
  first->IncRef(__FILE__, __LINE__);
  second->IncRef(__FILE__, __LINE__);
  SMediaChannelInfo local;
  ASSERT_TRUE(first->Initialize(player, phoneA.Offer(), local, false));
  ASSERT_TRUE(second->Initialize(player, phoneB.Offer(), local, false));
  player->StartChannel(Media::SMediaEndpoint::DirReceiver);
  player->Activate();
  EXPECT_EQ(player->GetRefCount(), 3);

  EXPECT_TRUE(first->RemovePlayFileEP());
  EXPECT_TRUE(player->IsActive());
  EXPECT_FALSE(first->RemovePlayFileEP());
  EXPECT_TRUE(capture.Contains("() already done"));
  EXPECT_TRUE(second->RemovePlayFileEP());
  EXPECT_FALSE(player->IsActive());
  EXPECT_EQ(player->GetRefCount(), 1);
  first->DecRef(__FILE__, __LINE__);
  second->DecRef(__FILE__, __LINE__);
  player->DecRef(__FILE__, __LINE__);
}

TEST_F(ListenerTest, DelayedStartKeepsTheFirstHalfSecondQuiet) {
  ASSERT_TRUE(Have("tshark")) << "tshark is needed (scripts/setup.sh installs it)";
  for (const bool delayed : {true, false}) {
    SCOPED_TRACE(delayed ? "delayed" : "at once");
    Receiver phone;
    STclCall leg(nullptr, 0, 7);
    SMediaChannelInfo local;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(manager->PlayHoldFile(id, &leg, phone.Offer(), local, delayed), 0);
    ASSERT_TRUE(phone.WaitFor(10));
    manager->StopHoldFile(&leg);
    const std::string pcap = (Folder() / (delayed ? "delayed.pcap" : "now.pcap")).string();
    WritePcap(pcap, start, phone.port, phone.Packets());
    std::istringstream times(Shell("tshark -r " + pcap + " -d udp.port==" + std::to_string(phone.port) +
                                   ",rtp -Y 'rtp.version == 2' -T fields -e frame.time_relative 2>/dev/null"));
    double first = -1;
    ASSERT_TRUE(times >> first) << "tshark found no RTP packet";
    if (delayed)
      EXPECT_GE(first, 0.5);
    else
      EXPECT_LT(first, 0.3);
  }
}

TEST_F(ListenerTest, SuspendAndResumeGiveNewPortsAndTheMusicPlaysOn) {
  Receiver before, after;
  STclCall held(nullptr, 0, 8), retriever(nullptr, 0, 9);
  SMediaChannelInfo local, resumed;
  ASSERT_EQ(manager->PlayHoldFile(id, &held, before.Offer(), local, false), 0);
  ASSERT_TRUE(before.WaitFor(20));
  manager->SuspendHoldFile(&held);
  ASSERT_EQ(manager->ResumeHoldFile(&held, &retriever, after.Offer(), resumed, false), 0);
  EXPECT_NE(resumed.address.GetPort(), local.address.GetPort());
  EXPECT_EQ(resumed.rtcpPort, resumed.address.GetPort() + 1);
  ASSERT_TRUE(after.WaitFor(60));
  ExpectTheFile(after.Decoded());
  manager->StopHoldFile(&retriever);
}

}  // namespace
