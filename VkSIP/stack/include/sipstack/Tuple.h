#pragma once
// A transport address: IPv4 address, port and transport kind, plus the connection a TCP message
// came over (0 when none), so that a response can go back on the same connection.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <iosfwd>

#include "sipstack/Data.h"

namespace sipstack {

enum TransportType { UNKNOWN_TRANSPORT = 0, TLS, TCP, UDP, SCTP, DCCP, DTLS, MAX_TRANSPORT };

// "UDP", "TCP", ...; "UNKNOWN" for anything else.
const Data& toData(TransportType type);
// Without regard to case; UNKNOWN_TRANSPORT when unknown.
TransportType toTransportType(std::string_view name);

class Tuple {
public:
  Tuple();
  // Dotted IPv4 text; an unreadable text gives 0.0.0.0.
  Tuple(const Data& ip, int port, TransportType type);
  Tuple(const sockaddr_in& address, TransportType type);
  // IPv4 address in network order.
  Tuple(uint32_t addressNetworkOrder, int port, TransportType type);

  const sockaddr& getSockaddr() const { return reinterpret_cast<const sockaddr&>(mAddress); }
  const sockaddr_in& getSockaddrIn() const { return mAddress; }
  socklen_t length() const { return sizeof(mAddress); }
  uint32_t getAddress() const { return mAddress.sin_addr.s_addr; }  // network order
  void setAddress(uint32_t addressNetworkOrder) { mAddress.sin_addr.s_addr = addressNetworkOrder; }

  int getPort() const;
  void setPort(int port);
  TransportType getType() const { return mType; }
  void setType(TransportType type) { mType = type; }
  bool isV4() const { return true; }
  bool isAnyInterface() const { return mAddress.sin_addr.s_addr == 0; }

  // Dotted address text.
  Data presentationFormat() const;
  // "1.2.3.4:5060 UDP".
  Data toData() const;

  uint64_t getConnectionId() const { return mConnectionId; }
  void setConnectionId(uint64_t id) { mConnectionId = id; }

  // Address, port and transport; the connection is not compared.
  bool operator==(const Tuple& other) const;
  bool operator!=(const Tuple& other) const { return !(*this == other); }
  bool operator<(const Tuple& other) const;

private:
  sockaddr_in mAddress{};
  TransportType mType = UNKNOWN_TRANSPORT;
  uint64_t mConnectionId = 0;
};

std::ostream& operator<<(std::ostream& os, const Tuple& tuple);

}  // namespace sipstack

template <>
struct std::hash<sipstack::Tuple> {
  size_t operator()(const sipstack::Tuple& t) const noexcept {
    return (size_t(t.getAddress()) << 20) ^ (size_t(t.getPort()) << 4) ^ size_t(t.getType());
  }
};
