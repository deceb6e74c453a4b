#include "sipstack/Transport.h"

#include <arpa/inet.h>

#include <cstring>

#include "TupleUtil.h"

namespace sipstack {

namespace detail {

bool parseIpv4(const std::string& host, int port, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  return !host.empty() && inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

std::string toString(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

Tuple makeTuple(const sockaddr_in& address, TransportType type) { return Tuple(address, type); }

bool toSockaddr(const Tuple& tuple, sockaddr_in& address) {
  address = tuple.getSockaddrIn();
  address.sin_family = AF_INET;
  return true;
}

}  // namespace detail

Transport::Transport(TransportType transportType, const Data& interfaceAddress, int port)
    : type(transportType), iface(interfaceAddress), portNumber(port) {
  sockaddr_in a = bindAddress();
  tuple = detail::makeTuple(a, type);
}

Transport::~Transport() = default;

bool Transport::GetMappedTuple(Tuple&) { return false; }

sockaddr_in Transport::bindAddress() const {
  sockaddr_in a;
  if (!detail::parseIpv4(iface, portNumber, a)) {
    if (!iface.empty()) throw Exception("Not an IPv4 interface address: " + iface, __FILE__, __LINE__);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  return a;
}

}  // namespace sipstack
