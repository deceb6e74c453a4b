// A G.729 RTP peer for the tests (payload type 18, two 10-byte frames per 20 ms packet), coded with
// bcg729 on its own, so that the server's G.729 path is checked against a coder it does not share.
//
//   g729peer send IN.raw HOST PORT [--annexb-tail]   sends 8000 Hz 16-bit mono samples in real time;
//                                                    with --annexb-tail every packet also carries a
//                                                    2-byte comfort-noise frame after its speech
//   g729peer recv PORT SECONDS OUT.raw               decodes what arrives on PORT for SECONDS at most,
//                                                    until two seconds pass without a packet once
//                                                    packets came, and prints
//                                                    "packets N payload-type P bytes B"
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFrameSamples = 80;
constexpr int kFramesPerPacket = 2;

int Send(const char* input, const char* host, int port, bool annexBTail) {
  std::ifstream in(input, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t samples = bytes.size() / 2;
  std::vector<int16_t> pcm(samples);
  std::memcpy(pcm.data(), bytes.data(), samples * 2);

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &to.sin_addr);
  bcg729EncoderChannelContextStruct* encoder = initBcg729EncoderChannel(0);

  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  auto next = std::chrono::steady_clock::now();
  for (size_t at = 0; at + kFrameSamples * kFramesPerPacket <= samples; at += kFrameSamples * kFramesPerPacket) {
    uint8_t packet[12 + 32] = {0x80, 18};
    packet[2] = uint8_t(sequence >> 8);
    packet[3] = uint8_t(sequence);
    for (int i = 0; i < 4; ++i) packet[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
    packet[8] = 0x12;
    packet[11] = 0x34;
    size_t length = 12;
    for (int frame = 0; frame < kFramesPerPacket; ++frame) {
      uint8_t coded = 0;
      bcg729Encoder(encoder, pcm.data() + at + frame * kFrameSamples, packet + length, &coded);
      length += coded;
    }
    if (annexBTail) {
      packet[length++] = 0x5A;
      packet[length++] = 0xA5;
    }
    ::sendto(fd, packet, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++sequence;
    timestamp += kFrameSamples * kFramesPerPacket;
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  closeBcg729EncoderChannel(encoder);
  ::close(fd);
  return 0;
}

int Receive(int port, double seconds, const char* output) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  bcg729DecoderChannelContextStruct* decoder = initBcg729DecoderChannel();
  std::ofstream out(output, std::ios::binary);
  int packets = 0, payloadType = -1, payloadBytes = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  auto lastPacket = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      if (packets > 0 && std::chrono::steady_clock::now() - lastPacket > std::chrono::seconds(2)) break;
      continue;
    }
    uint8_t packet[2048];
    const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
    if (n < 12) continue;
    const int pt = packet[1] & 0x7F;
    if (pt != 18) continue;
    ++packets;
    lastPacket = std::chrono::steady_clock::now();
    payloadType = pt;
    const size_t header = 12 + 4 * (packet[0] & 0x0F);
    payloadBytes = static_cast<int>(n) - static_cast<int>(header);
    for (size_t at = header; at + 10 <= size_t(n); at += 10) {
      int16_t pcm[kFrameSamples];
      bcg729Decoder(decoder, packet + at, 10, 0, 0, 0, pcm);
      out.write(reinterpret_cast<const char*>(pcm), sizeof pcm);
    }
  }
  closeBcg729DecoderChannel(decoder);
  ::close(fd);
  std::printf("packets %d payload-type %d bytes %d\n", packets, payloadType, payloadBytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "send") == 0)
    return Send(argv[2], argv[3], std::atoi(argv[4]), argc > 5 && std::strcmp(argv[5], "--annexb-tail") == 0);
  if (argc == 5 && std::strcmp(argv[1], "recv") == 0) return Receive(std::atoi(argv[2]), std::atof(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: g729peer send IN.raw HOST PORT [--annexb-tail] | recv PORT SECONDS OUT.raw\n");
  return 64;
}
