// The event packets of a DTMF job sent over loopback and read back by an independent RTP dissector.
#include "media/dtmf/DTMFCoder.h"
#include "media/dtmf/RtpDataFrame.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Media;

namespace {

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) out += line;
    pclose(p);
  }
  return out;
}

// A pcap file of UDP datagrams from 127.0.0.1:`from` to 127.0.0.1:`to`, with Ethernet framing.
bool WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& datagrams, int from, int to) {
  auto put16 = [](std::vector<uint8_t>& b, unsigned v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); };
  std::vector<uint8_t> file;
  const uint32_t header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 1};  // little-endian host, version 2.4
  file.insert(file.end(), reinterpret_cast<const uint8_t*>(header), reinterpret_cast<const uint8_t*>(header) + 24);
  uint32_t usec = 0;
  for (const auto& d : datagrams) {
    std::vector<uint8_t> frame(12, 0);
    put16(frame, 0x0800);
    const uint8_t ip[12] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0};
    frame.insert(frame.end(), ip, ip + 12);
    frame[16] = uint8_t((20 + 8 + d.size()) >> 8);
    frame[17] = uint8_t(20 + 8 + d.size());
    for (int i = 0; i < 2; ++i) frame.insert(frame.end(), {127, 0, 0, 1});
    uint32_t sum = 0;  // the IPv4 header checksum
    for (size_t i = 14; i < 34; i += 2) sum += frame[i] << 8 | frame[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    frame[24] = uint8_t(~sum >> 8);
    frame[25] = uint8_t(~sum);
    put16(frame, unsigned(from));
    put16(frame, unsigned(to));
    put16(frame, unsigned(8 + d.size()));
    put16(frame, 0);  // no UDP checksum
    frame.insert(frame.end(), d.begin(), d.end());
    usec += 20000;
    const uint32_t record[4] = {usec / 1000000, usec % 1000000, uint32_t(frame.size()), uint32_t(frame.size())};
    file.insert(file.end(), reinterpret_cast<const uint8_t*>(record), reinterpret_cast<const uint8_t*>(record) + 16);
    file.insert(file.end(), frame.begin(), frame.end());
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return bool(out);
}

}  // namespace

TEST(RtpDtmfCapture, JobOnTheWire) {
  if (!Shell("command -v tshark")) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "tshark is missing: install it (scripts/setup.sh)";
    GTEST_SKIP() << "SKIPPED LOUDLY: tshark is missing, the capture is not checked; install it (scripts/setup.sh)";
  }
  // A bound receiver, so that the packets go to a port that is open.
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0), sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  timeval wait{2, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  const std::string capture =
      (std::filesystem::temp_directory_path() / ("tarvo-dtmf-" + std::to_string(getpid()) + ".pcap")).string();

  SDTMFCoder coder(1);
  ASSERT_NE(coder.AddDtmfJob("1a", nullptr, 101, 800, 10), SDTMFCoder::kNoJob);
  for (int i = 0; i < 12; ++i) {
    SRtpDataFrame frame(160);
    frame.SetPayloadType(0);
    frame.SetSequenceNumber(uint16_t(1000 + i));
    frame.SetTimestamp(48000u + 160u * i);
    frame.SetSyncSource(0x1234abcd);
    ASSERT_TRUE(coder.OnTxRtpDataFrame(&frame));
    ASSERT_EQ(sendto(sender, frame.GetPointer(), frame.GetPacketSize(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
              ssize_t(frame.GetPacketSize()));
  }
  // The datagrams as the receiver got them, written as a capture file: a live capture on lo sees no
  // loopback traffic on every machine (not on the virtual machines the tests run on).
  std::vector<std::vector<uint8_t>> arrived;
  sockaddr_in from{};
  for (int i = 0; i < 12; ++i) {
    uint8_t datagram[2048];
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(receiver, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GT(n, 0) << "datagram " << i << " did not arrive";
    arrived.emplace_back(datagram, datagram + n);
  }
  close(sender);
  close(receiver);
  ASSERT_TRUE(WritePcap(capture, arrived, ntohs(from.sin_port), port));

  const std::string fields = Output("tshark -r " + capture + " -d udp.port==" + std::to_string(port) +
                                 ",rtp -T fields -e rtpevent.event_id -e rtpevent.end_of_event -e rtpevent.duration "
                                    "-e rtp.timestamp -e rtp.p_type 2>/dev/null");
  std::filesystem::remove(capture);
  std::vector<std::string> expected;
  for (int digit : {1, 12}) {
    const std::string timestamp = digit == 1 ? "48000" : "48960";  // one per digit
    for (int i = 0; i < 6; ++i) {
      expected.push_back(std::to_string(digit) + "\t" + (i == 5 ? "1" : "0") + "\t" + std::to_string(160 * i) + "\t" +
                         timestamp + "\t101");
    }
  }
  std::vector<std::string> got;
  std::istringstream in(fields);
  for (std::string l; std::getline(in, l);) got.push_back(l);
  EXPECT_EQ(got, expected) << fields;
}
