// Conversions between socket addresses and the stack's tuples (IPv4 only).
#pragma once

#include <netinet/in.h>

#include <string>

#include "sipstack/Tuple.h"

namespace sipstack::detail {

Tuple makeTuple(const sockaddr_in& address, TransportType type);
// False when the tuple holds no IPv4 address.
bool toSockaddr(const Tuple& tuple, sockaddr_in& address);
// False when `host` is not a dotted IPv4 address.
bool parseIpv4(const std::string& host, int port, sockaddr_in& address);
std::string toString(const sockaddr_in& address);

}  // namespace sipstack::detail
