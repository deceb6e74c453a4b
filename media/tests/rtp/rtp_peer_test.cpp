// tarvo-media play and record against programs nobody here wrote: the stream that play sends, as
// tshark analyses it; SIPp playing its shipped captures into record; play into record with GSM,
// checked with sox.
#include "RtpTestSupport.h"
#include "FreePort.h"
#include "ThreadTestSupport.h"

#include "codecs/G711.h"
#include "velklib/Array.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace RtpTest;

namespace {

const std::string kTool = TARVO_MEDIA_TOOL;
const std::string kSippFiles = "/usr/share/sip-tester";

std::filesystem::path Folder(const char* name) {
  auto folder = std::filesystem::temp_directory_path() / ("tarvo-rtp-peer-" + std::to_string(::getpid())) / name;
  std::filesystem::create_directories(folder);
  return folder;
}

// The command's standard output; the exit status into *status.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  // Error output joins the rest unless the command sends it elsewhere itself.
  const bool ownErrors = command.find("2>") != std::string::npos;
  FILE* pipe = ::popen((ownErrors ? command : command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Like Shell, and `ready` is set once the output holds `marker`.
std::string ShellUntil(const std::string& command, const std::string& marker, std::atomic<bool>& ready, int* status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    ready = true;
    return out;
  }
  std::array<char, 512> line;
  while (std::fgets(line.data(), int(line.size()), pipe)) {
    out += line.data();
    if (out.find(marker) != std::string::npos) ready = true;
  }
  ready = true;
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The frames of the PCM recording `file` that are each one of the levels level(0) .. level(count - 1)
// throughout, as the numbers of those levels, in the order recorded; other frames are left out.
template <typename Level>
std::vector<int> RecordedLevels(const std::string& file, int count, Level level, size_t* samplesOut) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text(bytes.begin(), bytes.end());
  const size_t data = text.find("data");
  std::vector<int> frames;
  *samplesOut = 0;
  if (data == std::string::npos || bytes.size() < data + 8) return frames;
  const size_t samples = (bytes.size() - data - 8) / 2;
  *samplesOut = samples;
  const int16_t* s = reinterpret_cast<const int16_t*>(bytes.data() + data + 8);
  for (size_t f = 0; f + 160 <= samples; f += 160) {
    int found = -1;
    for (int k = 0; k < count && found < 0; ++k)
      if (s[f] == int16_t(Codecs::ULawToLinearTbl(level(k)))) found = k;
    if (found >= 0 && std::all_of(s + f, s + f + 160, [&](int16_t v) { return v == s[f]; })) frames.push_back(found);
  }
  return frames;
}

bool Have(const char* program) { return Shell(std::string("command -v ") + program + " >/dev/null; echo $?") == "0\n"; }

// `tarvo-media record` into `file` on `port` with further `options`, run in the background; Wait
// returns once it listens (or has ended), Join once it has ended.
class Recording {
public:
  Recording(const std::string& file, uint16_t port, const std::string& options)
      : thread([this, file, port, options] {
          output = ShellUntil(kTool + " record '" + file + "' --port " + std::to_string(port) + " " + options,
                              "recording ", listening, &status);
        }) {}
  ~Recording() { Join(); }
  bool Wait(int seconds) { return ThreadTest::WaitUntil([&] { return listening.load(); }, seconds); }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  int status = -1;
  std::string output;

private:
  std::atomic<bool> listening{false};
  std::thread thread;
};

// A pcap file of loopback UDP datagrams (raw IPv4 link type).
class PcapWriter {
public:
  explicit PcapWriter(const std::string& path) : out(path, std::ios::binary) {
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  void Add(const timeval& when, uint16_t from, uint16_t to, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet(28 + payload.size(), 0);
    packet[0] = 0x45;
    Tools::WriteUInt16BE(&packet[2], uint16_t(packet.size()));
    Tools::WriteUInt16BE(&packet[4], id++);
    packet[6] = 0x40;
    packet[8] = 64;
    packet[9] = 17;
    const uint8_t loop[4] = {127, 0, 0, 1};
    std::copy(loop, loop + 4, &packet[12]);
    std::copy(loop, loop + 4, &packet[16]);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    Tools::WriteUInt16BE(&packet[10], uint16_t(~sum));
    Tools::WriteUInt16BE(&packet[20], from);
    Tools::WriteUInt16BE(&packet[22], to);
    Tools::WriteUInt16BE(&packet[24], uint16_t(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    const uint32_t record[4] = {uint32_t(when.tv_sec), uint32_t(when.tv_usec), uint32_t(packet.size()),
                                uint32_t(packet.size())};
    out.write(reinterpret_cast<const char*>(record), sizeof record);
    out.write(reinterpret_cast<const char*>(packet.data()), std::streamsize(packet.size()));
  }

private:
  std::ofstream out;
  uint16_t id = 1;
};

// What a receiver socket got: datagrams with their arrival times and senders.
struct Arrival {
  timeval when;
  uint16_t from;
  uint16_t to;
  std::vector<uint8_t> bytes;
};

std::vector<Arrival> Collect(const std::vector<const Peer*>& sockets, const std::atomic<bool>& done) {
  std::vector<Arrival> got;
  std::vector<pollfd> fds;
  for (const Peer* p : sockets) fds.push_back({p->fd, POLLIN, 0});
  auto quietSince = std::chrono::steady_clock::now();
  while (!done.load() || std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(200)) {
    if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Arrival a;
      a.bytes.resize(4096);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fds[i].fd, a.bytes.data(), a.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      ::gettimeofday(&a.when, nullptr);
      a.bytes.resize(size_t(n));
      a.from = ntohs(from.sin_port);
      a.to = sockets[i]->port;
      got.push_back(std::move(a));
      quietSince = std::chrono::steady_clock::now();
    }
  }
  return got;
}

// Two loopback sockets on neighbouring ports (RTP and RTCP).
bool NeighbourPorts(std::unique_ptr<Peer>& data, std::unique_ptr<Peer>& control) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    data = std::make_unique<Peer>();
    if (data->port % 2) continue;
    control = std::make_unique<Peer>();
    Peer probe;
    // Rebind the second socket to data + 1.
    ::close(control->fd);
    control->fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(data->port + 1));
    if (::bind(control->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      control->port = uint16_t(data->port + 1);
      return true;
    }
  }
  return false;
}

// A port P where P and P + 1 are free on all addresses.
uint16_t FreePortPair() { return static_cast<uint16_t>(ThreadTest::FreePortRun(2)); }

bool MakeTone(const std::string& path, double seconds) {
  int status = -1;
  Shell("sox -n -r 8000 -c 1 -b 16 '" + path + "' synth " + std::to_string(seconds) + " sine 1000 vol 0.5", &status);
  return status == 0;
}

double SoxNumber(const std::string& file, const std::string& label) {
  const std::string text = Shell("sox '" + file + "' -n stat");
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + text.find(':', at) + 1);
}

}  // namespace

TEST(RtpPeer, PlayedStreamAsTsharkAnalysesIt) {
  ASSERT_TRUE(Have("tshark") && Have("sox")) << "tshark and sox are needed (scripts/setup.sh installs them)";
  const auto folder = Folder("play");
  const std::string tone = (folder / "tone.wav").string(), capture = (folder / "cap.pcap").string();
  ASSERT_TRUE(MakeTone(tone, 3));
  std::unique_ptr<Peer> data, control;
  ASSERT_TRUE(NeighbourPorts(data, control));

  // 5.4 seconds of the repeated tone: enough packets (250) for a sender report.
  std::atomic<bool> done{false};
  int status = -1;
  std::string output;
  std::thread player([&] {
    output = Shell(kTool + " play '" + tone + "' 127.0.0.1:" + std::to_string(data->port) + " --seconds 5.4", &status);
    done = true;
  });
  const auto arrivals = Collect({data.get(), control.get()}, done);
  player.join();
  ASSERT_EQ(status, 0) << output;
  {
    PcapWriter pcap(capture);
    for (const auto& a : arrivals) pcap.Add(a.when, a.from, a.to, a.bytes);
  }
  // One run of tshark: the stream statistics of the RTP port and the SSRC of each sender report.
  const std::string rtpPort = std::to_string(data->port), rtcpPort = std::to_string(control->port);
  const std::string text = Shell("tshark -r '" + capture + "' -d udp.port==" + rtpPort + ",rtp -d udp.port==" + rtcpPort +
                                 ",rtcp -Y rtcp.pt==200 -T fields -e rtcp.senderssrc -z rtp,streams 2>/dev/null");
  // One stream: "... SSRC Payload Pkts Lost (pct) MinDelta MeanDelta MaxDelta ...".
  std::regex line(R"((0x[0-9a-fA-F]+)\s+(\S+)\s+(\d+)\s+(-?\d+)\s+\([^)]*\)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+))");
  std::vector<std::smatch> found;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) found.push_back(*it);
  ASSERT_EQ(found.size(), 1u) << text;
  const std::string ssrc = found[0][1];
  EXPECT_EQ(found[0][2], "g711U") << text;  // payload type 0
  EXPECT_GE(std::stoi(found[0][3]), 260) << text;
  EXPECT_EQ(found[0][4], "0") << text;
  // Pacing: tshark's mean delta is the clock's 20 ms, and nine intervals in ten stay within 30 ms. The
  // arrivals are stamped by this test's reading thread, so on a loaded machine its late wake-ups count
  // too (94 % within 30 ms seen at load 12 under the sanitizer; the single largest interval, 148 ms at
  // load 26): a sender that drifts shows in the mean, one that bunches its packets in the share.
  EXPECT_NEAR(std::stod(found[0][6]), 20.0, 1.0) << text;
  std::vector<double> intervals;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i].to != data->port) continue;
    for (size_t j = i; j-- > 0;) {
      if (arrivals[j].to != data->port) continue;
      intervals.push_back(double(arrivals[i].when.tv_sec - arrivals[j].when.tv_sec) * 1000 +
                          double(arrivals[i].when.tv_usec - arrivals[j].when.tv_usec) / 1000);
      break;
    }
  }
  const auto within = std::count_if(intervals.begin(), intervals.end(), [](double d) { return d <= 30.0; });
  EXPECT_GE(double(within), 0.9 * double(intervals.size())) << text;
  // The sender report's lines come first; a field reads like "0x2461a221".
  ASSERT_EQ(text.rfind("0x", 0), 0u) << "no sender report\n" << text;
  EXPECT_EQ(std::stoul(text, nullptr, 16), std::stoul(ssrc, nullptr, 16)) << text;
}

TEST(RtpPeer, PlayIntoRecordAsGsm) {
  ASSERT_TRUE(Have("sox")) << "sox is needed (scripts/setup.sh installs it)";
  const auto folder = Folder("gsm");
  const std::string tone = (folder / "tone.wav").string(), recorded = (folder / "out.wav").string();
  ASSERT_TRUE(MakeTone(tone, 2));
  const uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  Recording record(recorded, port, "--seconds 3 --codec gsm");
  record.Wait(5);
  int playStatus = -1;
  const std::string playOutput = Shell(kTool + " play '" + tone + "' 127.0.0.1:" + std::to_string(port), &playStatus);
  record.Join();
  ASSERT_EQ(playStatus, 0) << playOutput;
  ASSERT_EQ(record.status, 0) << record.output;
  const std::string info = Shell("sox --i '" + recorded + "'");
  EXPECT_NE(info.find("GSM"), std::string::npos) << info;
  EXPECT_NEAR(SoxNumber(recorded, "Rough   frequency"), 1000.0, 50.0) << Shell("sox '" + recorded + "' -n stat");
}

// A sender that sends in bursts (half a second of frames at once, as ffmpeg's RTP muxer does):
// record keeps every frame in order. Each frame carries its number in its level.
TEST(RtpPeer, BurstySenderIsRecordedWithoutLosingFrames) {
  const auto folder = Folder("bursts");
  const std::string recorded = (folder / "out.wav").string();
  const uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  Recording record(recorded, port, "--seconds 4");
  ASSERT_TRUE(record.Wait(10));
  auto level = [](int k) { return uint8_t(Codecs::LinearToULawTbl(int16_t(1500 * (k % 16 + 1)))); };
  Peer peer;
  constexpr int kFrames = 100;  // 2 s of audio in four bursts of 25 frames
  for (int burst = 0; burst < 4; ++burst) {
    for (int i = 0; i < 25; ++i) {
      const int k = burst * 25 + i;
      peer.SendTo(port, Packet(0, uint16_t(1000 + k), uint32_t(160 * k), 160, level(k)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  record.Join();
  ASSERT_EQ(record.status, 0) << record.output;
  size_t samples = 0;
  const std::vector<int> frames = RecordedLevels(recorded, 16, level, &samples);
  ASSERT_EQ(frames.size(), size_t(kFrames)) << "frames recorded of the " << kFrames << " sent, in " << samples
                                             << " samples";
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], int(i % 16)) << "frame " << i;
}

// A sender that goes quiet and goes on with the sequence numbers and timestamps it would have sent
// meanwhile (an outage, a sender that counts on through a pause): record keeps every frame after
// each pause, from the first one on. Frames are paced as a phone sends them; each carries its number
// in its level. The wall-clock pauses are shorter than the stream's: the receiver judges a pause by
// the numbers the stream skips.
TEST(RtpPeer, FramesAfterAPauseAreAllRecorded) {
  const auto folder = Folder("pauses");
  const std::string recorded = (folder / "out.wav").string();
  const uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  Recording record(recorded, port, "--seconds 7");
  ASSERT_TRUE(record.Wait(10));
  auto level = [](int k) { return uint8_t(0x80 + k % 100); };
  struct Pause {
    int frames;  // skipped, of 20 ms
    int wallMs;
  } const pauses[] = {{100, 2000}, {500, 1000}};  // 2 s and 10 s
  constexpr int kRun = 40;
  Peer peer;
  uint16_t sequence = 7000;
  uint32_t timestamp = 48000;
  int sent = 0;
  auto run = [&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kRun; ++i, ++sent, ++sequence, timestamp += 160) {
      peer.SendTo(port, Packet(0, sequence, timestamp, 160, level(sent)));
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  };
  run();
  for (const Pause& pause : pauses) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause.wallMs));
    sequence = uint16_t(sequence + pause.frames);
    timestamp += uint32_t(160 * pause.frames);
    run();
  }
  record.Join();
  ASSERT_EQ(record.status, 0) << record.output;
  size_t samples = 0;
  const std::vector<int> frames = RecordedLevels(recorded, 100, level, &samples);
  std::vector<int> expected(static_cast<size_t>(sent));
  for (int k = 0; k < sent; ++k) expected[size_t(k)] = k % 100;
  std::string missing;
  for (size_t k = 0, at = 0; k < expected.size(); ++k) {
    if (at < frames.size() && frames[at] == expected[k])
      ++at;
    else
      missing += " " + std::to_string(k);
  }
  EXPECT_EQ(frames, expected) << "frames missing:" << missing << "; in " << samples << " samples";
}

TEST(RtpPeer, SippCapturesIntoRecord) {
  ASSERT_TRUE(Have("sipp") && Have("sox")) << "SIPp and sox are needed (scripts/setup.sh installs them)";
  ASSERT_TRUE(std::filesystem::exists(kSippFiles + "/g711a.pcap")) << "the SIPp package ships g711a.pcap";
  const auto folder = Folder("sipp");
  const std::string recorded = (folder / "out.wav").string();
  const std::string scenarios = TARVO_TEST_SOURCE_DIR;
  const uint16_t recordPort = FreePortPair(), uasPort = FreePortPair(), uacPort = FreePortPair();
  ASSERT_TRUE(recordPort && uasPort && uacPort);

  // The capture's own audio, decoded on its timeline while the call runs (tshark takes a while).
  std::vector<std::pair<double, int16_t>> captureTimeline;
  std::thread decoder([&] {
    std::istringstream packets(Shell("tshark -r '" + kSippFiles + "/g711a.pcap' -d udp.port==2006,rtp -T fields "
                                     "-e frame.time_relative -e rtp.payload 2>/dev/null"));
    for (std::string time, payload; packets >> time >> payload;) {
      std::erase(payload, ':');
      for (size_t k = 0; k + 1 < payload.size(); k += 2)
        captureTimeline.emplace_back(std::stod(time) + double(k / 2) / 8000,
                                     int16_t(Codecs::ALawToLinear(uint8_t(std::stoi(payload.substr(k, 2), nullptr, 16)))));
    }
  });
  struct JoinAtEnd {
    std::thread& thread;
    ~JoinAtEnd() {
      if (thread.joinable()) thread.join();
    }
  } joinDecoder{decoder};

  Recording record(recorded, recordPort, "--seconds 8.3 --rtp alaw");
  // The answering side names the recorder's port in its SDP; the caller plays the captures there.
  int uasStatus = -1;
  std::string uasOutput;
  std::thread uas([&] {
    uasOutput = Shell("cd '" + folder.string() + "' && sipp -sf '" + scenarios + "/sipp_uas.xml' -i 127.0.0.1 -p " +
                        std::to_string(uasPort) + " -set recport " + std::to_string(recordPort) +
                        " -m 1 -bg -timeout 12s -timeout_error -trace_err >/dev/null; sleep 0; echo started",
                    &uasStatus);
  });
  uas.join();
  // The receiver drains its socket when it starts: the call begins once it listens.
  record.Wait(5);
  int uacStatus = -1;
  const std::string uacOutput =
      Shell("cd '" + folder.string() + "' && sipp -sf '" + scenarios + "/sipp_uac.xml' 127.0.0.1:" + std::to_string(uasPort) +
              " -i 127.0.0.1 -p " + std::to_string(uacPort) + " -mp " + std::to_string(uacPort + 2) +
              " -m 1 -timeout 12s -timeout_error -nostdin",
          &uacStatus);
  record.Join();
  EXPECT_EQ(uacStatus, 0) << uacOutput;
  ASSERT_EQ(record.status, 0) << record.output;
  EXPECT_NE(record.output.find("DTMF 1"), std::string::npos) << record.output;
  const std::string info = Shell("sox --i '" + recorded + "'");
  EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;

  // The recording spans --seconds; the audio in it spans what the capture holds between its first and
  // its last sound (its packets decoded on their capture timeline).
  auto span = [](const std::vector<std::pair<double, int16_t>>& timeline) {
    double first = -1, last = -1;
    for (const auto& [t, v] : timeline)
      if (std::abs(int(v)) > 64) (first < 0 ? first : last) = t, last = t;
    return last - first;
  };
  const std::string raw = (folder / "out.raw").string();
  Shell("sox '" + recorded + "' -t raw -e signed -b 16 '" + raw + "'");
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::pair<double, int16_t>> recordedTimeline;
  int16_t s;
  for (size_t i = 0; in.read(reinterpret_cast<char*>(&s), 2); ++i) recordedTimeline.emplace_back(double(i) / 8000, s);
  decoder.join();
  ASSERT_GT(captureTimeline.size(), 8000u);
  EXPECT_NEAR(span(recordedTimeline), span(captureTimeline), 0.1);
}

TEST(RtpPeer, PlayAndRecordRefuseBadArguments) {
  const auto folder = Folder("bad");
  const std::string out = (folder / "x.wav").string();
  struct Case {
    std::string args;
    int code;
  };
  Tools::SUDPSocket busy;
  ASSERT_TRUE(busy.Listen(Tools::SInAddr(0, 0, 0, 0), 5, 0, true));
  const std::string busyPort = std::to_string(busy.GetLocalPort());
  const std::vector<Case> cases = {
      {"play", 2},
      {"play '" + out + "' 127.0.0.1:0", 2},
      {"play '" + out + "' 127.0.0.1:5000 --seconds 1x", 2},
      {"play '" + (folder / "missing.wav").string() + "' 127.0.0.1:5000", 1},
      {"record '" + out + "' --port 5000", 2},
      {"record '" + out + "' --port 5000 --seconds 1 --codec mp3", 2},
      {"record '" + out + "' --port " + busyPort + " --seconds 1", 5},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string output = Shell(kTool + " " + c.args, &status);
    EXPECT_EQ(status, c.code) << c.args << "\n" << output;
  }
}
