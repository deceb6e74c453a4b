// The media box against peers nobody here wrote: ffmpeg receives a play and sends what is recorded
// (G.711 mu-law), a bcg729 peer does the same in G.729 (payload type 18), sox measures the files, and a
// plain socket sends RFC 2833 digits. The recordings are compared with what was sent after aligning
// them by cross-correlation and fitting the gain.
#include "VoxBoxFixtures.h"

#include "FreePort.h"
#include "RtpTestSupport.h"


#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace VoxTest;
using Voicemail::VoxBox;
namespace Codec = VkTCL::CodecTypes;

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new BoxEnvironment());

const Tools::SInAddr kLoopback(127, 0, 0, 1);

// A UDP port nobody uses now (the peer binds it a moment later).
unsigned short FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    unsigned short port = 0;
    {
      RtpTest::Peer probe;
      port = static_cast<unsigned short>(probe.port & ~1u);
    }
    if (port != 0 && PortRange::AllFree(port, static_cast<unsigned short>(port + 1))) return port;
  }
  return 0;
}

class VoxBoxPeer : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* program : {"ffmpeg", "sox", "soxi", "espeak-ng"})
      ASSERT_TRUE(Have(program)) << program << " is needed (scripts/setup.sh installs it)";
    ASSERT_GT(ports.FreePorts(), 0);
    freeAtStart = ports.FreePorts();
    folder = Folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    for (std::thread& t : peers)
      if (t.joinable()) t.join();
    if (!HasFailure()) std::filesystem::remove_all(folder);

  }

  // The box connected to a caller on loopback in `codec`; its receiving RTP port.
  unsigned short Connect(BoxHolder& box, int codec, unsigned short callerPort, int events = -1) {
    VkTCL::SMediaChannelInfoList offer;
    EXPECT_EQ(box->GetMCInfoByCodec(Channel(Codec::Undefined), offer), 0);
    EXPECT_EQ(box->SetRemoteMediaChInfo(Channel(codec, callerPort, 20, events, kLoopback)), 0);
    return box->GetRtpPort(VoxBox::FamilyOf(codec));
  }

  // ffmpeg sending `wav` as mu-law RTP in real time to `port`, and the recording started once the
  // box receives it (the caller talks already when a recording starts, as on a real call).
  void RecordWhileFfmpegSends(BoxHolder& box, const std::string& wav, unsigned short port, int maxMs, int silenceMs,
                              Owner& owner) {
    SendWithFfmpeg(wav, port);
    ASSERT_TRUE(WaitForPackets(box.box, VoxBox::G711, 2));
    ASSERT_EQ(box->StartRecording(Tools::STimeInterval(maxMs), Tools::STimeInterval(silenceMs), owner.Notifier()),
              VoxBox::Ok);
  }

  // ffmpeg sending `wav` as mu-law RTP in real time to `port`, on a thread of the test.
  void SendWithFfmpeg(const std::string& wav, unsigned short port) {
    peers.emplace_back([wav, port] {
      Shell("ffmpeg -hide_banner -loglevel error -re -i '" + wav + "' -ar 8000 -ac 1 -c:a pcm_mulaw -f rtp rtp://127.0.0.1:" +
            std::to_string(port));
    });
  }

  std::string Speech(double seconds, const std::string& name = "speech.wav") {
    const std::string path = (folder / name).string();
    EXPECT_TRUE(MakeSpeech(path, seconds));
    return path;
  }

  static double Seconds(const std::string& wav) { return std::atof(Shell("soxi -D '" + wav + "'").c_str()); }

  PortRange ports{8};
  int freeAtStart = 0;
  std::filesystem::path folder;
  std::vector<std::thread> peers;
};

TEST_F(VoxBoxPeer, PlayReachesAnRtpReceiverUnchanged) {
  const std::string speech = Speech(9.5);
  const unsigned short port = FreePort();
  const std::string sdp = (folder / "r.sdp").string(), received = (folder / "out.wav").string();
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=voxbox\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " << port
                     << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  peers.emplace_back([&] {
    Shell("ffmpeg -hide_banner -loglevel error -protocol_whitelist file,udp,rtp -i '" + sdp + "' -t 8 -y '" + received + "'");
  });
  // ffmpeg listens once its port is bound; until then the box's first packets would be lost.
  ASSERT_TRUE(ThreadTest::WaitUntilUdpBound(port)) << "ffmpeg did not start listening";
  {
    BoxHolder box;
    Connect(box, Codec::G711u, port);
    Owner owner;
    ASSERT_EQ(box->StartPlaying(Tools::ToWideString(speech), 0, 0, 0, owner.Notifier()), VoxBox::Ok);
    EXPECT_TRUE(box->IsBusy());
    EXPECT_EQ(box->StartPlaying(Tools::ToWideString(speech), 0, 0, 0, owner.Notifier()), VoxBox::Busy);
    EXPECT_EQ(owner.WaitFor(1, 15000), VoxBox::PlayEnded);
    EXPECT_FALSE(box->IsBusy());
    peers.back().join();
  }
  EXPECT_EQ(ports.FreePortsOnceBack(freeAtStart), freeAtStart);
  const std::vector<int16_t> got = ReadPcm(received);
  ASSERT_GT(got.size(), 8000u * 6) << Shell("soxi '" + received + "'");
  const Alignment a = Align(MuLawRoundTrip(ReadPcm(speech)), got, 8000);
  EXPECT_GE(a.snrDb, 30.0) << "lag " << a.lag << " gain " << a.gain << " correlation " << a.correlation;
  EXPECT_NEAR(a.gain, 1.0, 0.05);
}

struct RecordCase {
  const char* name;
  int maxMs;
  bool kept;
};

class VoxBoxRecordLimit : public VoxBoxPeer, public ::testing::WithParamInterface<RecordCase> {};

// A recording ended by its maximum time: kept as a private ".wav" renamed from its temporary "Rec"
// file when it is longer than 2 s, gone when it is not.
TEST_P(VoxBoxRecordLimit, MaximumTimeEndsTheRecording) {
  const RecordCase c = GetParam();
  const std::string speech = Speech(8);
  BoxHolder box;
  RtpTest::Peer caller;
  const unsigned short port = Connect(box, Codec::G711u, caller.port);
  Owner owner;
  ASSERT_NO_FATAL_FAILURE(RecordWhileFfmpegSends(box, speech, port, c.maxMs, 0, owner));
  const std::wstring temp = box->GetTempFileName();
  ASSERT_EQ(owner.WaitFor(1, c.maxMs + 4000), VoxBox::RecordMaxTime);
  EXPECT_FALSE(std::filesystem::exists(Tools::ToNarrowString(temp))) << "the temporary file is gone either way";
  std::wstring kept;
  if (!c.kept) {
    EXPECT_EQ(box->GetRecordFileName(kept), 1);
    EXPECT_EQ(box->GetRecordLength().GetMilliseconds(), 0);
    return;
  }
  ASSERT_EQ(box->GetRecordFileName(kept), 0);
  const std::string file = Tools::ToNarrowString(kept);
  EXPECT_EQ(std::filesystem::path(file).extension(), ".wav");
  EXPECT_EQ(std::filesystem::path(file).stem(), std::filesystem::path(Tools::ToNarrowString(temp)).stem());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Shell("soxi -r '" + file + "'"), "8000\n");
  EXPECT_EQ(Shell("soxi -c '" + file + "'"), "1\n");
  EXPECT_EQ(Shell("soxi -b '" + file + "'"), "16\n");
  EXPECT_NEAR(Seconds(file), c.maxMs / 1000.0, 0.3);
  // The length is measured, not assumed: a loaded machine's timer may end the recording a little late.
  EXPECT_NEAR(box->GetRecordLength().GetMilliseconds(), c.maxMs, 300);
  // What the caller said, sample for sample up to the gain that levelling gave it.
  const Alignment a = Align(MuLawRoundTrip(ReadPcm(speech)), ReadPcm(file), 16000);
  EXPECT_GE(a.correlation, 0.98) << "lag " << a.lag << " gain " << a.gain << " overlap " << a.overlap;
  if (!HasFailure()) std::filesystem::remove(file);
  else std::cerr << "kept " << file << " from " << speech << "\n";
}

INSTANTIATE_TEST_SUITE_P(Limits, VoxBoxRecordLimit,
                         ::testing::Values(RecordCase{"FiveSecondsKept", 5000, true},
                                           RecordCase{"TwoSecondsDiscarded", 2000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoxBoxPeer, SilenceEndsTheRecordingWithoutTheSilence) {
  const std::string voice = Speech(4, "voice.wav"), speech = (folder / "speech.wav").string();
  ASSERT_EQ(Shell("sox '" + voice + "' '" + speech + "' pad 0 4 && echo ok"), "ok\n");
  BoxHolder box;
  RtpTest::Peer caller;
  const unsigned short port = Connect(box, Codec::G711u, caller.port);
  Owner owner;
  ASSERT_NO_FATAL_FAILURE(RecordWhileFfmpegSends(box, speech, port, 20000, 1500, owner));
  ASSERT_EQ(owner.WaitFor(1, 12000), VoxBox::RecordSilence);
  std::wstring kept;
  ASSERT_EQ(box->GetRecordFileName(kept), 0);
  const std::string file = Tools::ToNarrowString(kept);
  const double length = box->GetRecordLength().GetMilliseconds() / 1000.0;
  EXPECT_NEAR(length, 4.0, 0.8) << "the reported length leaves the silence out";
  EXPECT_NEAR(Seconds(file), length, 0.5) << "and so does the file";
  const Alignment a = Align(MuLawRoundTrip(ReadPcm(voice)), ReadPcm(file), 8000);
  EXPECT_GE(a.correlation, 0.98);
  // The record-file endpoint stays until the next action; a new recording starts cleanly.
  EXPECT_FALSE(box->IsBusy());
  ASSERT_EQ(box->StartRecording(Tools::STimeInterval(1000), Tools::STimeInterval(0), owner.Notifier()), VoxBox::Ok);
  EXPECT_EQ(box->Stop(false), VoxBox::Ok);
  EXPECT_EQ(owner.WaitFor(2, 1000), VoxBox::RecordStopped);
  std::filesystem::remove(file);
}

// Suspend, resume appending, suspend, resume appending, stop: one file of the three segments.
// The three segments together last as long as the recording ran, as the test's clock measured it
// around each call (a loaded machine sleeps longer than asked; the caller talks for longer than that).
TEST_F(VoxBoxPeer, AppendedSegmentsMakeOneFile) {
  constexpr double kTalkSeconds = 11;
  const std::string speech = Speech(kTalkSeconds);
  BoxHolder box;
  RtpTest::Peer caller;
  const unsigned short port = Connect(box, Codec::G711u, caller.port);
  Owner owner;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point talking = Clock::now();
  ASSERT_NO_FATAL_FAILURE(RecordWhileFfmpegSends(box, speech, port, 20000, 0, owner));
  Clock::time_point running = Clock::now();
  Clock::duration recorded{};
  const auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  pause(1800);
  for (int segment = 0; segment < 2; ++segment) {
    ASSERT_EQ(box->SuspendRecording(), VoxBox::Ok);
    recorded += Clock::now() - running;
    EXPECT_EQ(owner.WaitFor(size_t(segment + 1), 1000), VoxBox::RecordSuspended);
    EXPECT_TRUE(box->IsSuspended());
    pause(600);
    running = Clock::now();
    ASSERT_EQ(box->ResumeRecording(true), VoxBox::Ok);
    pause(1800);
  }
  ASSERT_EQ(box->Stop(false), VoxBox::Ok);
  recorded += Clock::now() - running;
  ASSERT_LT(std::chrono::duration<double>(Clock::now() - talking).count(), kTalkSeconds - 0.5)
      << "the caller stopped talking before the recording ended: the machine is too slow for this test";
  EXPECT_EQ(owner.WaitFor(3, 1000), VoxBox::RecordStopped);
  std::wstring kept;
  ASSERT_EQ(box->GetRecordFileName(kept), 0);
  const std::string file = Tools::ToNarrowString(kept);
  const double length = box->GetRecordLength().GetMilliseconds() / 1000.0;
  const double expected = std::chrono::duration<double>(recorded).count();
  EXPECT_NEAR(length, expected, 0.3);
  EXPECT_NEAR(Seconds(file), length, 0.3);
  if (!HasFailure()) std::filesystem::remove(file);
  else std::cerr << "kept " << file << " from " << speech << "\n";
}

TEST_F(VoxBoxPeer, Rfc2833DigitsReachTheDtmfNotifier) {
  BoxHolder box;
  RtpTest::Peer caller;
  const unsigned short port = Connect(box, Codec::G711u, caller.port, 95);  // 95 is below the dynamic range: 101
  Owner owner;
  box->SetDTMFNotifier(owner.Notifier());
  uint16_t sequence = 100;
  uint32_t timestamp = 8000;
  for (int event : {1, 2, 11}) {
    for (int i = 1; i <= 5; ++i) caller.SendTo(port, RtpTest::EventPacket(event, false, uint16_t(160 * i), sequence++, timestamp));
    for (int i = 0; i < 3; ++i) caller.SendTo(port, RtpTest::EventPacket(event, true, 960, sequence++, timestamp));
    timestamp += 1600;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(owner.WaitFor(3, 3000), VoxBox::DtmfDetected);
  EXPECT_EQ(owner.Digits(), "12#");
  EXPECT_EQ(box->GetLastDTMF(), L"#");
}

// G.729 on payload type 18 both ways, against bcg729 as the peer; a payload with a 2-byte Annex B
// frame behind its speech frames is taken as speech and the rest dropped, never crashing the box.
TEST_F(VoxBoxPeer, G729BothWaysAgainstAnIndependentCoder) {
  const std::string peer = VOICEMAIL_G729PEER;
  const std::string speech = Speech(4), raw = (folder / "speech.raw").string(), heard = (folder / "heard.raw").string();
  ASSERT_EQ(Shell("sox '" + speech + "' -t raw '" + raw + "' && echo ok"), "ok\n");
  const std::vector<int16_t> source = ReadPcm(speech);

  const unsigned short listen = FreePort();
  std::string report;
  peers.emplace_back([&] { report = Shell(peer + " recv " + std::to_string(listen) + " 30 '" + heard + "'"); });
  ASSERT_TRUE(ThreadTest::WaitUntilUdpBound(listen)) << "the G.729 peer did not start listening";
  {
    BoxHolder box;
    const unsigned short port = Connect(box, Codec::G729, listen);
    Owner owner;
    ASSERT_EQ(box->StartPlaying(Tools::ToWideString(speech), 0, 0, 0, owner.Notifier()), VoxBox::Ok);
    EXPECT_EQ(owner.WaitFor(1, 10000), VoxBox::PlayEnded);
    peers.back().join();
    EXPECT_NE(report.find("payload-type 18 bytes 20"), std::string::npos) << report;
    std::ifstream in(heard, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> decoded(bytes.size() / 2);
    std::memcpy(decoded.data(), bytes.data(), decoded.size() * 2);
    const Alignment played = Align(source, decoded, 8000);
    EXPECT_GE(played.correlation, 0.8) << "lag " << played.lag;

    // The other way: the peer sends, the box records once the speech comes (3 s of the 4); then a
    // sender with Annex B tails.
    const int family = VoxBox::FamilyOf(Codec::G729);
    const int received = PacketsReceived(box.box, family);
    peers.emplace_back([&] { Shell(peer + " send '" + raw + "' 127.0.0.1 " + std::to_string(port)); });
    ASSERT_TRUE(WaitForPackets(box.box, family, received + 2));
    ASSERT_EQ(box->StartRecording(Tools::STimeInterval(3000), Tools::STimeInterval(0), owner.Notifier()), VoxBox::Ok);
    ASSERT_EQ(owner.WaitFor(2, 8000), VoxBox::RecordMaxTime);
    peers.back().join();
    std::wstring kept;
    ASSERT_EQ(box->GetRecordFileName(kept), 0);
    const Alignment recorded = Align(source, ReadPcm(Tools::ToNarrowString(kept)), 8000);
    EXPECT_GE(recorded.correlation, 0.8) << "lag " << recorded.lag;
    std::filesystem::remove(Tools::ToNarrowString(kept));

    // (The receiver rests between recordings: this one starts first and the sender follows.)
    ASSERT_EQ(box->StartRecording(Tools::STimeInterval(3000), Tools::STimeInterval(0), owner.Notifier()), VoxBox::Ok);
    peers.emplace_back([&] { Shell(peer + " send '" + raw + "' 127.0.0.1 " + std::to_string(port) + " --annexb-tail"); });
    ASSERT_EQ(owner.WaitFor(3, 8000), VoxBox::RecordMaxTime);
    peers.back().join();
    ASSERT_EQ(box->GetRecordFileName(kept), 0);
    // Speech, not noise: the comfort-noise tails dropped (noise, or speech taken for noise, scores
    // near 0). The speech comes as late into the take as the machine starts the sender, up to most of
    // its 3 s, and on a busy machine a packet late there shifts the rest of the take against the
    // source: each half second is judged at its own alignment. Such a take scores 0.8 to 0.85 beside
    // a CPU hog, and rarely under 0.7.
    const std::vector<int16_t> take = ReadPcm(Tools::ToNarrowString(kept));
    const Alignment tails = Align(source, take, 24000);
    const double heard = PiecewiseCorrelation(source, take, tails);
    EXPECT_GE(heard, 0.6) << "lag " << tails.lag << ", over the whole take " << tails.correlation;
    std::filesystem::remove(Tools::ToNarrowString(kept));
  }
  EXPECT_EQ(ports.FreePortsOnceBack(freeAtStart), freeAtStart);
}

}  // namespace
