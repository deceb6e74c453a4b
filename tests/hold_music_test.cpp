// A caller holds a connected call: the held phone hears the default hold music from the server's own
// RTP ports, the resumption gives both phones each other's media again, and the music ends with the
// call when the caller hangs up instead. An administrator turns the music down over the COM wire while
// a phone listens.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "ServerMediaSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

// The server's RTP port range.
constexpr int kFirstServerPort = 51000, kLastServerPort = 51499;

class HoldMusicE2E : public ServerMedia {
public:
  void SetUp() override {
    ServerMedia::SetUp();
    musicFile = media / "music.wav";
    bob = std::make_unique<SippPhone>(phones, port);
    alice = std::make_unique<SippPhone>(phones, port);
    if (!compressionCodec.empty()) {
      const fs::path general = home / "general.reg";
      std::ofstream(general) << "Windows Registry Editor Version 5.00\n\n[" << kKey << "General]\n\"CompressionCodec\"=\""
                             << compressionCodec << "\"\n";
      ASSERT_EQ(RunTool(kBin + "/tarvo-settings import " + general.string() + " >/dev/null"), 0);
    }
    // The default hold music, set while the server runs: a global file of the category "HoldMusic"
    // named by "HoldMusicFile".
    StartServer();
    ASSERT_TRUE(Make("sox -n -r 8000 -c 1 -b 16 " + musicFile.string() + " synth 12 " + musicSynth));
    ASSERT_TRUE(Cds("put-file music.wav " + musicFile.string() + " --scope Global --category HoldMusic"));
    ASSERT_TRUE(Cds("set-global HoldMusicFile music.wav"));
    ASSERT_TRUE(WaitForTrace("() holdmusic config changed", 30)) << Trace();
  }

  // alice calls bob, who answers, and holds him for `holdMs`; then she resumes the call for 2 s, or
  // hangs up at once. Both phones know one codec: payload type `pt` with its rtpmap.
  void HoldCall(int holdMs, bool hangUpHeld, const std::string& pt = "0", const std::string& rtpmap = "PCMU/8000") {
    SippPhone::SOptions bobPhone = Phone(kBob), alicePhone = Phone(kAlice);
    bob->Start(Plays(bobPhone, "uas_held.xml", {{"rtpport", std::to_string(atBob.Port())}}, {{"PT", pt}, {"RTPMAP", rtpmap}, {"RING", "1"}}));
    const int aliceCode = alice->Run(Plays(alicePhone, "uac_hold.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                                          {{"HOLD_MS", std::to_string(holdMs)}, {"HANGUP_HELD", hangUpHeld ? "1" : "0"},
                                           {"PT", pt}, {"RTPMAP", rtpmap}}));
    ASSERT_EQ(aliceCode, 0) << alice->Report() << Trace();
    ASSERT_EQ(bob->Wait(), 0) << bob->Report();
  }
  // What bob received from the server (a phone's own media port may fall into its range as well).
  bool FromServer(const RtpCapture::SPacket& p) const {
    return p.sourcePort >= kFirstServerPort && p.sourcePort <= kLastServerPort && p.sourcePort != alice->MediaPort() &&
           p.sourcePort != bob->MediaPort();
  }
  std::vector<RtpCapture::SPacket> Music() const {
    return atBob.Packets([this](const RtpCapture::SPacket& p) { return FromServer(p); });
  }

  std::string compressionCodec;  // the server's "CompressionCodec" when set
  std::string musicSynth = "pinknoise vol 0.4";  // what sox makes the music of
  fs::path musicFile;
  RtpCapture atAlice, atBob;
  std::unique_ptr<SippPhone> bob, alice;
};

// About 10 s of call: it holds for 6 s so that the music is counted over 5 s of it.
TEST_F(HoldMusicE2E, TheHeldPhoneHearsTheDefaultMusicUntilTheCallerResumes) {
  HoldCall(6000, false);
  const std::vector<RtpCapture::SPacket> music = Music();
  ASSERT_FALSE(music.empty()) << atBob.Describe() << Trace();
  const auto first = music.front().at;
  EXPECT_GE(std::count_if(music.begin(), music.end(), [&](const auto& p) { return p.at - first <= std::chrono::seconds(5); }), 200)
      << atBob.Describe();

  // What bob heard is the file (repeated, since the player may have wrapped round), each second of it
  // found somewhere in the file.
  const std::vector<int16_t> heard = atBob.DecodedPcmu(media / "held.ul", [this](const auto& p) { return FromServer(p); });
  const std::vector<int16_t> once = Samples(musicFile);
  std::vector<int16_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  ASSERT_GE(heard.size(), size_t(3 * 8000)) << atBob.Describe();
  const double correlation = MedianWindowCorrelation(twice, heard);
  RecordProperty("correlation", std::to_string(correlation));
  EXPECT_GE(correlation, 0.9);

  // After the music the phones reach each other again.
  const auto last = music.back().at;
  EXPECT_GE(atBob.Count([&](const auto& p) { return p.sourcePort == alice->MediaPort() && p.at > last; }), 50) << atBob.Describe();
  EXPECT_GE(atAlice.Count([&](const auto& p) { return p.sourcePort == bob->MediaPort() && p.at > last; }), 50) << atAlice.Describe();
}

// The last hold offer bob received names the port the music comes from, at the server's address: a
// phone that takes RTP only from where the SDP says still hears it.
TEST_F(HoldMusicE2E, TheHoldOfferNamesThePortTheMusicComesFrom) {
  HoldCall(4000, false);
  const std::vector<RtpCapture::SPacket> music = Music();
  ASSERT_FALSE(music.empty()) << atBob.Describe() << Trace();
  std::string offer;
  const std::string log = bob->Messages();
  for (size_t at = log.find("message received"); at != std::string::npos; at = log.find("message received", at + 1)) {
    const size_t start = log.find("\n\n", at);
    const std::string message = log.substr(start + 2, log.find("message received", at + 1) - start - 2);
    if (message.rfind("INVITE ", 0) == 0 && message.find("a=sendonly") != std::string::npos) offer = message;
  }
  ASSERT_FALSE(offer.empty()) << bob->Report();
  const size_t media = offer.find("m=audio ");
  ASSERT_NE(media, std::string::npos) << offer;
  const int offered = std::atoi(offer.c_str() + media + 8);
  EXPECT_NE(offer.find("c=IN IP4 127.0.0.1"), std::string::npos) << offer;
  for (const RtpCapture::SPacket& packet : music) ASSERT_EQ(packet.sourcePort, offered) << offer << atBob.Describe();
}

// While a call is held and the music plays, none of the server's sockets, media included, listens on
// every address: the fixture's "LocalIpAddress" is 127.0.0.1.
TEST_F(HoldMusicE2E, NoSocketOfTheServerBindsEveryAddressWhileTheMusicPlays) {
  std::thread call([&] { HoldCall(6000, false); });
  std::string sockets;
  for (int i = 0; i < 60 && Music().size() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sockets = CommandOutput("ss -H -a -n -p -u -t 2>/dev/null");
  call.join();
  ASSERT_GE(Music().size(), 50u) << "no music while the ports were read\n" << atBob.Describe();
  const std::string mine = "pid=" + std::to_string(server) + ",";
  std::istringstream lines(sockets);
  std::string line;
  int ofServer = 0;
  while (std::getline(lines, line)) {
    if (line.find(mine) == std::string::npos) continue;
    ++ofServer;
    // netid, state, the queues, then the local address.
    std::istringstream fields(line);
    std::string netid, state, received, sent, local;
    fields >> netid >> state >> received >> sent >> local;
    EXPECT_NE(local.rfind("0.0.0.0:", 0), 0u) << line;
    EXPECT_NE(local.rfind("*:", 0), 0u) << line;
  }
  EXPECT_GE(ofServer, 3) << sockets;
}

// A server whose compression codec names G.723.1.
class HoldMusicG723ConfiguredE2E : public HoldMusicE2E {
public:
  HoldMusicG723ConfiguredE2E() { compressionCodec = "g723.1"; }
};

// A phone that knows G.729 only hears the music in G.729 (payload type 18), whatever the configured
// compression codec names, and ffmpeg decodes it to the music's level.
TEST_F(HoldMusicG723ConfiguredE2E, AG729PhoneHearsTheMusicInG729) {
  HoldCall(4000, true, "18", "G729/8000");
  const std::vector<RtpCapture::SPacket> music = Music();
  ASSERT_GE(music.size(), 100u) << atBob.Describe() << Trace();
  EXPECT_TRUE(std::all_of(music.begin(), music.end(), [](const auto& p) { return p.PayloadType() == 18; })) << atBob.Describe();
  EXPECT_TRUE(std::all_of(music.begin(), music.end(), [](const auto& p) { return p.Payload().size() % 10 == 0; }));

  const fs::path coded = media / "held.g729", decoded = media / "held.s16";
  {
    std::ofstream out(coded, std::ios::binary);
    for (const auto& p : music) out << p.Payload();
  }
  ASSERT_TRUE(Make("ffmpeg -v error -y -f g729 -i " + coded.string() + " -f s16le -ar 8000 -ac 1 " + decoded.string()));
  const std::string bytes = ReadFile(decoded);
  std::vector<int16_t> heard(bytes.size() / 2);
  std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
  ASSERT_GE(heard.size(), size_t(8000));
  // The pink noise comes through the coder at a level of the same order.
  const double rms = Rms(heard, 4000), original = Rms(Samples(musicFile));
  RecordProperty("rms", std::to_string(rms));
  EXPECT_GT(rms, original / 4) << rms << " against " << original;
  EXPECT_LT(rms, original * 4) << rms << " against " << original;
}

// Music of a steady tone, whose level every stretch of it shows.
class HoldMusicToneE2E : public HoldMusicE2E {
public:
  HoldMusicToneE2E() { musicSynth = "sine 440 vol 0.3"; }
};

// The administrator halves the volume while bob listens: what he hears drops by 6 dB at once, the
// stored volume reads back; the music ends with the call when alice hangs up while he is held.
TEST_F(HoldMusicToneE2E, TheVolumeChangeIsHeardAndTheMusicEndsWithTheCall) {
  const fs::path wire = media / "wire";
  fs::create_directories(wire);
  using Clock = std::chrono::steady_clock;
  Clock::time_point asked{}, done{};
  SRun adjusted{-1, {}, {}};
  std::jthread administrator([&](std::stop_token stop) {
    // Once bob has heard a second of music.
    while (!stop.stop_requested() && Music().size() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (stop.stop_requested()) return;
    asked = Clock::now();
    adjusted = e2e::Run({TARVO_PYTHON, TARVO_ADMIN_WIRE, TARVO_CLIENT_DIR, (home / "run" / "com.sock").string(), "volume", "50"}, wire);
    done = Clock::now();
  });
  HoldCall(5000, true);
  administrator.request_stop();
  administrator.join();
  ASSERT_EQ(adjusted.exitCode, 0) << adjusted.out << adjusted.err << Trace();

  // The level before the request and after its answer (the packets under way then left out).
  auto level = [&](const char* name, const std::function<bool(Clock::time_point)>& when) {
    const std::vector<int16_t> heard = atBob.DecodedPcmu(media / name, [&](const auto& p) { return FromServer(p) && when(p.at); });
    EXPECT_GE(heard.size(), size_t(4000)) << name << ": " << atBob.Describe();
    return Rms(heard);
  };
  const double before = level("before.ul", [&](auto at) { return at < asked; });
  const double after = level("after.ul", [&](auto at) { return at > done + std::chrono::milliseconds(300); });
  ASSERT_GT(before, 0);
  ASSERT_GT(after, 0);
  const double change = 20 * std::log10(after / before);
  RecordProperty("change_db", std::to_string(change));
  EXPECT_NEAR(change, 20 * std::log10(0.5), 1.0) << before << " -> " << after;

  const size_t heard = Music().size();
  // bob has had his BYE: whatever of the music was still under way has arrived within a second
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t settled = Music().size();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Music().size(), settled) << "the music goes on after the call: " << atBob.Describe();
  EXPECT_LE(settled, heard + 50) << atBob.Describe();
}

}  // namespace
