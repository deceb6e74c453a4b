// Whether a TCP connection to an address and port can be made: used to check an address an
// administrator enters before it is stored.
#pragma once

#include <string>

namespace Srv {

enum ETcpTestResult : int { TcpTestConnected = 0, TcpTestUnknownHost = 1, TcpTestFailed = 2 };

// Resolves `address` (a host name or a dotted address; empty resolves to nothing) and tries each of
// its addresses at `port` until one accepts, giving up on an address after `timeoutMs`.
ETcpTestResult TestTcpConnection(const std::string& address, unsigned short port, int timeoutMs = 5000);

}  // namespace Srv
