// The client side of the wire, for the command-line client, tests and benchmarks: one connection over
// the Unix socket or TLS with a client certificate, requests answered in any order, and a handler for
// the server's calls of the client's own objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "com/remote/Message.h"

namespace Com::Remote {

struct SClientOptions {
  std::string socketPath;  // the Unix socket, or
  std::string host;        // a TLS listener (its certificate is checked against `caFile` and `host`)
  uint16_t port = 0;
  std::string certFile, keyFile, caFile;
  unsigned timeoutMs = 10000;  // connecting and handshakes
};

class SComClient {
public:
  // Runs on the client's I/O thread for each request of the server (a result object is sent back) and
  // each notification (the result is dropped). It must not wait for answers of its own requests.
  using RequestHandler = std::function<Json(const SMessage& request)>;

  SComClient();
  ~SComClient();
  SComClient(const SComClient&) = delete;
  SComClient& operator=(const SComClient&) = delete;

  bool Connect(const SClientOptions& options, std::string& error);
  void SetRequestHandler(RequestHandler handler);

  // Sends a request and waits for its answer (the whole message: "result" or "error"). False when
  // the connection closed or no answer came in time.
  bool Call(const std::string& method, Json params, Json& answer, unsigned timeoutMs = 15000);
  // A request written by the caller around the id it is given, and its answer as Call gives it
  // (tests of bad input).
  bool CallText(const std::function<std::string(int64_t id)>& request, Json& answer, unsigned timeoutMs = 15000);
  // A frame as it stands (tests of bad input).
  void SendText(std::string text);
  bool IsOpen() const;
  void Close();

  struct SImpl;

private:
  std::unique_ptr<SImpl> impl;
};

}  // namespace Com::Remote
