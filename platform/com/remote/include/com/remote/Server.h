// The listeners of the wire: a Unix socket whose callers are known by their process credentials, and,
// when configured, a TCP listener with TLS 1.2 or newer that requires a client certificate from the
// configured CA. Each connection is a WebSocket carrying JSON-RPC (see Session.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "com/remote/Session.h"

namespace Com::Remote {

struct SServerOptions {
  std::string socketPath;   // empty: no Unix listener
  std::string socketGroup;  // the socket's group (mode 0660); empty: the server's own group
  bool tls = false;
  std::string tlsAddress = "127.0.0.1";
  uint16_t tlsPort = 0;  // 0: a free port (TlsPort tells which)
  std::string certFile, keyFile, caFile;
  std::string clientMapFile;  // certificates to accounts (ClientMap.h), read for each connection
  unsigned poolSize = 8;
  SSessionLimits limits;
  size_t maxConnections = 1024;          // in total (administrators have a few more)
  unsigned maxConnectionsPerCaller = 64;  // of one caller (its uid, or its certificate)
  size_t maxMessageBytes = 1u << 20;  // a longer message is refused; one far longer closes the connection
  size_t maxQueuedBytes = 4u << 20;   // answers a client leaves unread; more close the connection
  unsigned handshakeTimeoutMs = 10000;  // the WebSocket handshake's
  unsigned writeTimeoutMs = 30000;
  // Connections still in their TLS handshake have places of their own, apart from the established
  // connections and the administrators' reserve: so many in all and from one address, each for a short
  // while. Refusals and time-outs there are traced summed, once per trace interval.
  size_t maxTlsHandshakes = 256;
  unsigned maxTlsHandshakesPerAddress = 8;
  unsigned tlsHandshakeTimeoutMs = 3000;
  unsigned traceIntervalMs = 60000;
};

class SComServer {
public:
  explicit SComServer(SServerOptions options);
  ~SComServer();
  SComServer(const SComServer&) = delete;
  SComServer& operator=(const SComServer&) = delete;

  // Opens the listeners and starts serving; false with the reason when one cannot be opened.
  bool Start(std::string& error);
  // Closes the listeners: no new client gets in, the connected ones are still served.
  void CloseListeners();
  // Closes the listeners and every connection (releasing what the clients held) once what is queued
  // for it is written and the client was told with a WebSocket close frame ("going away"), 2 s at
  // most; then the call pool.
  void Stop();

  uint16_t TlsPort() const;
  size_t Connections() const;

  struct SImpl;  // the transport's, defined where it lives

private:
  std::unique_ptr<SImpl> impl;
};

}  // namespace Com::Remote
