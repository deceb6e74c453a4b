// Loopback plumbing of the RTP tests: a bound UDP socket pair for a session, a raw peer socket that
// sends and receives datagrams, and packet builders.
#pragma once

#include "media/dtmf/RtpDataFrame.h"
#include "media/rtp/RtpUdp.h"

#include "velklib/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace RtpTest {

inline const Tools::SInAddr kLoopback(127, 0, 0, 1);

// Two sockets bound to loopback ports the system chooses.
struct SocketPair {
  SocketPair() {
    data.Listen(kLoopback, 5, 0, true);
    control.Listen(kLoopback, 5, 0, true);
  }
  Tools::SUDPSocket data;
  Tools::SUDPSocket control;
};

// A plain UDP socket on loopback.
class Peer {
public:
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void SendTo(unsigned short to, const void* bytes, size_t size) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd, bytes, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void SendTo(unsigned short to, const std::vector<uint8_t>& bytes) const { SendTo(to, bytes.data(), bytes.size()); }
  // One datagram within `ms`; empty on time-out.
  std::vector<uint8_t> Receive(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> bytes(4096);
    const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
  }
  void Drain() const {
    while (!Receive(0).empty()) {
    }
  }
  Tools::SIpAddress Address() const { return Tools::SIpAddress(kLoopback, port); }

  int fd = -1;
  unsigned short port = 0;
};

// An RTP packet as bytes: header, then `payload` bytes of `fill`.
inline std::vector<uint8_t> Packet(int payloadType, uint16_t sequence, uint32_t timestamp, size_t payload,
                                   uint8_t fill = 0xFF, bool marker = false, uint32_t ssrc = 0x1234) {
  Media::SRtpDataFrame f(payload);
  f.SetPayloadType(payloadType);
  f.SetMarker(marker);
  f.SetSequenceNumber(sequence);
  f.SetTimestamp(timestamp);
  f.SetSyncSource(ssrc);
  for (size_t i = 0; i < payload; ++i) f.GetPayloadPtr()[i] = fill;
  return std::vector<uint8_t>(f.GetPointer(), f.GetPointer() + f.GetPacketSize());
}

// A telephone-event payload (RFC 2833) in a packet.
inline std::vector<uint8_t> EventPacket(int event, bool end, uint16_t duration, uint16_t sequence, uint32_t timestamp,
                                        int payloadType = 101) {
  auto bytes = Packet(payloadType, sequence, timestamp, 4);
  bytes[12] = uint8_t(event);
  bytes[13] = uint8_t((end ? 0x80 : 0) | 10);
  bytes[14] = uint8_t(duration >> 8);
  bytes[15] = uint8_t(duration);
  return bytes;
}

}  // namespace RtpTest
