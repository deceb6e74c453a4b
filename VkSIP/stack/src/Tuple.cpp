#include "sipstack/Tuple.h"

#include <arpa/inet.h>

#include <array>
#include <ostream>

namespace sipstack {

namespace {
const std::array<Data, MAX_TRANSPORT + 1>& transportNames() {
  static const std::array<Data, MAX_TRANSPORT + 1> names = {"UNKNOWN", "TLS", "TCP", "UDP", "SCTP", "DCCP", "DTLS",
                                                            "UNKNOWN"};
  return names;
}
}  // namespace

const Data& toData(TransportType type) {
  if (type < 0 || type > MAX_TRANSPORT) return transportNames()[0];
  return transportNames()[size_t(type)];
}

TransportType toTransportType(std::string_view name) {
  for (int i = 1; i < MAX_TRANSPORT; ++i)
    if (isEqualNoCase(transportNames()[size_t(i)], name)) return TransportType(i);
  return UNKNOWN_TRANSPORT;
}

Tuple::Tuple() { mAddress.sin_family = AF_INET; }

Tuple::Tuple(const Data& ip, int port, TransportType type) : mType(type) {
  mAddress.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &mAddress.sin_addr) != 1) mAddress.sin_addr.s_addr = 0;
  setPort(port);
}

Tuple::Tuple(const sockaddr_in& address, TransportType type) : mAddress(address), mType(type) {
  mAddress.sin_family = AF_INET;
}

Tuple::Tuple(uint32_t addressNetworkOrder, int port, TransportType type) : mType(type) {
  mAddress.sin_family = AF_INET;
  mAddress.sin_addr.s_addr = addressNetworkOrder;
  setPort(port);
}

int Tuple::getPort() const { return ntohs(mAddress.sin_port); }
void Tuple::setPort(int port) { mAddress.sin_port = htons(uint16_t(port)); }

Data Tuple::presentationFormat() const {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &mAddress.sin_addr, text, sizeof(text));
  return Data(text);
}

Data Tuple::toData() const {
  Data out = presentationFormat();
  out += ':';
  out += std::to_string(getPort());
  out += ' ';
  out += sipstack::toData(mType);
  return out;
}

bool Tuple::operator==(const Tuple& other) const {
  return mAddress.sin_addr.s_addr == other.mAddress.sin_addr.s_addr &&
         mAddress.sin_port == other.mAddress.sin_port && mType == other.mType;
}

bool Tuple::operator<(const Tuple& other) const {
  if (mType != other.mType) return mType < other.mType;
  if (getAddress() != other.getAddress()) return ntohl(getAddress()) < ntohl(other.getAddress());
  return getPort() < other.getPort();
}

std::ostream& operator<<(std::ostream& os, const Tuple& tuple) { return os << tuple.toData(); }

}  // namespace sipstack
