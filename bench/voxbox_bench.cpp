// Voicemail media boxes under load: N boxes (up to the 250 port pairs of the server's default range)
// each recording mu-law RTP from a loopback sender (20 ms packets) into its temporary file. Reports
// the CPU per box and the resident memory per box while they record. And the end of a long message:
// the levelling and the rename of a 5-minute recording (4.8 MB) that a stop does after the media
// threads have let go of the file.
#include "BenchMain.h"

#include "Voicemail/VoxBox.h"
#include "Voicemail/VoxCall.h"
#include "codecs/G711.h"
#include "media/engine/MediaControl.h"
#include "media/rtp/RtpUdp.h"

#include "velklib/File.h"
#include "velklib/RtpPort.h"
#include "velklib/String.h"
#include "velklib/WaveFile.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// One 20 ms mu-law packet to every port, every 20 ms, until stopped.
void Send(const std::vector<uint16_t>& ports, std::atomic<bool>& running) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint8_t packet[12 + 160] = {0x80, 0};
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  auto next = std::chrono::steady_clock::now();
  size_t sample = 0;
  while (running.load()) {
    packet[2] = uint8_t(sequence >> 8);
    packet[3] = uint8_t(sequence);
    for (int i = 0; i < 4; ++i) packet[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 160; ++i, ++sample)
      packet[12 + i] = Codecs::LinearToULaw(int16_t(6000 * std::sin(2 * M_PI * 330 * double(sample) / 8000)));
    for (size_t p = 0; p < ports.size(); ++p) {
      packet[8] = uint8_t(p);  // one SSRC per stream
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(ports[p]);
      ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ++sequence;
    timestamp += 160;
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
}

class NoNotifier : public Voicemail::VoxBox::SActionNotifierFunction {
public:
  NoNotifier() : SActionNotifierFunction(nullptr) {}
  void OnVoxBoxAction(Voicemail::VoxBox*, int) override {}
};

void BoxesRecording(benchmark::State& state) {
  const int n = int(state.range(0));
  // The server's default range, bound to loopback where the sender is.
  Tools::SPortMgr ports(51000, 51499, 51000, 51499, false, false, Tools::SInAddr(127, 0, 0, 1));
  Media::SRtpUdp::SetPortManager(&ports);
  Media::SMediaControl control;
  for (auto _ : state) {
    const long before = ResidentKiB();
    Voicemail::VoxCall factory;
    std::vector<Voicemail::VoxBox*> boxes;
    std::vector<uint16_t> rtpPorts;
    uint16_t senderPort = 40000;
    for (int i = 0; i < n; ++i) {
      Voicemail::VoxBox* box = factory.CreateVoxBox(nullptr, reinterpret_cast<void*>(uintptr_t(i + 1)));
      VkTCL::SMediaChannelInfoList offer;
      const VkTCL::SMediaChannelInfo caller(Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), senderPort), 0,
                                            VkTCL::CodecTypes::G711u, 20, -1);
      if (box->GetMCInfoByCodec(caller, offer) != 0 || box->SetRemoteMediaChInfo(caller) != 0 ||
          box->StartRecording(Tools::STimeInterval(0), Tools::STimeInterval(0), Tools::SNotifier(new NoNotifier())) != 0) {
        box->DecRef(__FILE__, __LINE__);
        state.SkipWithError("a box could not record (port range in use?)");
        break;
      }
      boxes.push_back(box);
      rtpPorts.push_back(box->GetRtpPort(Voicemail::VoxBox::G711));
    }
    std::atomic<bool> running{true};
    std::thread sender(Send, std::cref(rtpPorts), std::ref(running));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settled
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const long during = ResidentKiB();
    running = false;
    sender.join();
    for (Voicemail::VoxBox* box : boxes) {
      box->Stop(true);
      box->DecRef(__FILE__, __LINE__);
    }
    if (!boxes.empty()) {
      state.counters["cpu_per_box_pct"] = 100.0 * cpu / wall / double(boxes.size());
      state.counters["cores"] = cpu / wall;
      state.counters["KiB_per_box"] = double(during - before) / double(boxes.size());
      state.counters["boxes"] = double(boxes.size());
    }
  }
  Media::SRtpUdp::SetPortManager(nullptr);
}
BENCHMARK(BoxesRecording)->Arg(50)->Arg(250)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The part of a stop that handles the file: levelling and renaming a 5-minute 16-bit message.
class FileStop : public Voicemail::VoxBox {
public:
  FileStop() : VoxBox(nullptr, 0, nullptr) {}
  void Finish(const std::wstring& file, int64_t lengthMs) {
    RemoveTempFile();
    tempFileName = file;
    recordedLength = Tools::STimeInterval(lengthMs);
    KeepOrDiscardRecording();
  }
  std::wstring Kept() const { return recordedFileName; }
};

void StopFiveMinuteRecording(benchmark::State& state) {
  Media::SMediaControl control;
  std::vector<int16_t> message(8000 * 300);
  for (size_t i = 0; i < message.size(); ++i) message[i] = int16_t(3000 * std::sin(2 * M_PI * 210 * double(i) / 8000));
  const uint32_t data = uint32_t(message.size() * 2);
  for (auto _ : state) {
    state.PauseTiming();
    const std::wstring temp = Tools::CreateTempFileName(L"Rec");
    {
      Tools::SWaveFormat pcm;
      pcm.Set(Tools::SWaveFormat::TagPcm, 1, 8000, 16);
      Tools::SWaveFile out;
      if (!out.Create(temp, pcm, 0) || !out.Write(reinterpret_cast<const unsigned char*>(message.data()), int(data)) || !out.FinishWrite(0))
        state.SkipWithError("the message file could not be written");
    }
    auto* box = new FileStop();
    box->IncRef(__FILE__, __LINE__);
    state.ResumeTiming();
    box->Finish(temp, 300000);
    state.PauseTiming();
    if (box->Kept().empty()) state.SkipWithError("the message was not kept");
    std::filesystem::remove(Tools::ToNarrowString(box->Kept()));
    box->DecRef(__FILE__, __LINE__);
    state.ResumeTiming();
  }
  state.counters["MB"] = data / 1e6;
}
BENCHMARK(StopFiveMinuteRecording)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
