#include "sipstack/UdpChannel.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sipstack/Transport.h"
#include "sipstack/UdpTransport.h"

namespace sipstack {

namespace {
[[noreturn]] void noTransport() { throw Transport::Exception("invalid mUdpTransport pointer", __FILE__, __LINE__); }
}  // namespace

UdpChannel::~UdpChannel() {
  if (transport != nullptr && transport->getSocket() >= 0) Close();
}

int UdpChannel::Open(int version) {
  ipVersion = version;
  if (transport == nullptr) noTransport();
  return transport->openSocket(version);
}

int UdpChannel::Bind(const sockaddr* address, socklen_t length) {
  if (transport == nullptr) noTransport();
  transport->bindSocket(address, length);
  return 0;
}

int UdpChannel::Close() {
  if (transport == nullptr || transport->getSocket() < 0) return -1;
  int result = ::close(transport->getSocket());
  transport->forgetSocket();
  return result;
}

int UdpChannel::SendTo(const char* buffer, int length, int flags, const sockaddr* to, socklen_t toLength) {
  int fd = transport != nullptr ? transport->getSocket() : -1;
  if (fd < 0) return -1;
  return static_cast<int>(::sendto(fd, buffer, length, flags | MSG_NOSIGNAL, to, toLength));
}

int UdpChannel::RecvFrom(char* buffer, int size, int flags, sockaddr* from, socklen_t* fromLength) {
  int fd = transport != nullptr ? transport->getSocket() : -1;
  if (fd < 0) return -1;
  return static_cast<int>(::recvfrom(fd, buffer, size, flags, from, fromLength));
}

int UdpChannel::GetSocket() { return transport != nullptr ? transport->getSocket() : -1; }

Tuple& UdpChannel::GetLocalTuple(Tuple& tuple) {
  tuple = transport != nullptr ? transport->getTuple() : Tuple();
  return tuple;
}

bool UdpChannel::GetMappedTuple(Tuple&) { return false; }

bool UdpChannel::DeliverStunPacket(const char*, int, const sockaddr_in&) { return false; }

}  // namespace sipstack
