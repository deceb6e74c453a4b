// The machine's network interfaces, its default gateway and the routes the kernel would take
// (getifaddrs and netlink). The best interface and the preferred local address are statics of
// SIPSocket (Socket.h).
#pragma once

#include "velklib/Address.h"
#include "velklib/Socket.h"

#include <string>
#include <vector>

namespace Tools {

// Fills `list` with one entry per local IPv4 address (loopback included), ordered by address; the
// name is the adapter description of the packet-driver layer, else the interface name, else
// "Adapter|<hardware address>|<address>". False when the interfaces cannot be read.
bool EnumAdaptersSnmp(SIPSocket::InterfaceList& list);
// The addresses of EnumAdaptersSnmp's list, in its order, from one process-wide copy that is read
// again when it is older than a second: for replies that name the local addresses each time (the
// interface table is a netlink dump, dearer than the reply itself). False when the interfaces
// cannot be read.
bool LocalAddresses(std::vector<SInAddr>& addresses);
// The first local address that equals `address` under `mask` replaces `address`; false when none.
bool FindLocalInterface(SInAddr& address, const SInAddr& mask);
// The gateway of the default route (the lowest metric of the main table).
bool GetDefaultGateway(SInAddr& address);
// The determination behind SIPSocket::GetPreferredLocalAddress, run afresh (no process-wide store).
bool FindPreferredLocalAddress(SInAddr& address);

}  // namespace Tools
