// SIP over TCP: messages framed by Content-Length, one connection per peer address used for both
// directions, limits on size, connections per peer, idle and stalled connections. A double CRLF
// between messages is a keep-alive ping (RFC 5626 4.4.1) and is answered with one CRLF.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "sipstack/Transport.h"

namespace sipstack {

class TcpTransport : public Transport {
public:
  struct Limits {
    size_t maxMessage = 65535;         // header section and body together: the parser's bound
    int maxConnectionsPerPeer = 16;    // per peer IPv4 address
    int maxConnections = 1024;
    long idleTimeoutMs = 120000;       // no traffic either way (not for a held connection)
    long stallTimeoutMs = 32000;       // a message begun and no byte of it for so long
    long messageTimeoutMs = 64000;     // a message begun and not finished, however slowly it comes
    long headerTimeoutMs = 10000;      // a message begun and its header section not complete
    long connectTimeoutMs = 32000;
    // Unsent bytes of one connection: past `readPauseBytes` nothing more is read from it until the
    // peer takes its answers; past `maxOutputBytes` the connection is closed.
    size_t readPauseBytes = 65536;
    size_t maxOutputBytes = 1048576;
  };

  TcpTransport(const Data& interfaceAddress, int port);
  TcpTransport(const Data& interfaceAddress, int port, const Limits& limits);
  ~TcpTransport() override;

  void buildFdSet(FdSet& fdset) override;
  void process(FdSet& fdset) override;
  void send(const sockaddr_in& to, std::string&& data, uint64_t token) override;
  long timeTillNextProcessMS() const override;
  bool hasConnection(const sockaddr_in& peer) const override { return connections.count(keyOf(peer)) != 0; }
  void holdConnection(const sockaddr_in& peer, bool held) override;

  size_t connectionCount() const { return connections.size(); }
  const Limits& getLimits() const { return limits; }

protected:
  // accept4 on the listening socket; tests make it fail.
  virtual int acceptSocket(sockaddr_in& peer);

private:
  struct Connection {
    int fd = -1;
    sockaddr_in peer{};
    std::string in;
    std::deque<std::pair<std::string, uint64_t>> out;
    size_t outOffset = 0;
    size_t outBytes = 0;      // queued and not yet sent
    bool overflowed = false;  // over maxOutputBytes: closed in the next pass
    bool connecting = false;
    int64_t opened = 0;
    int64_t lastActivity = 0;
    int64_t partialSince = 0;  // 0: no message begun; else when the unfinished one began
    int64_t lastRead = 0;      // the last byte from the peer
    int lineEnds = 0;          // CRLFs in a row between messages: two are a ping
    bool pongQueued = false;   // at most one answer to pings waits in `out`
    bool pinged = false;       // the first ping was traced
    bool readHeld = false;     // left out of the read set while paused: its read clocks restart after
    bool held = false;         // carries a live registration: never closed for idleness or evicted
    bool backlogged = false;   // a whole message waits in `in` until the stack takes more of this peer's
  };
  bool paused(const Connection& c) const { return c.backlogged || c.outBytes > limits.readPauseBytes; }
  using Key = uint64_t;

  static Key keyOf(const sockaddr_in& peer);
  void acceptAll();
  // False when the connection must close.
  bool readFrom(Connection& c, int64_t now);
  bool writeTo(Connection& c, int64_t now);
  bool frame(Connection& c);
  // Drops the line ends between messages, answering each ping; false when a message begins.
  void skipKeepAlives(Connection& c);
  void close(Key key, const char* why);
  int peerCount(uint32_t address) const;
  // Closes the connection that has been idle longest (nothing half read or unsent), of `address`
  // only when one is given; false when every candidate is busy.
  bool closeOldestIdle(const uint32_t* address);
  // When no idle one is left: closes the connection whose unfinished message began first (of
  // `address` only when one is given), so that slow partial requests cannot lock newcomers out.
  bool closeOldestPartial(const uint32_t* address);
  static bool headerComplete(const Connection& c) { return c.in.find("\r\n\r\n") != std::string::npos; }

  Limits limits;
  int64_t acceptPausedUntil = 0;  // out of descriptors: the listening socket rests until then
  bool walking = false;           // process() is walking `connections`: none may be closed now
  int listenFd = -1;
  std::map<Key, std::unique_ptr<Connection>> connections;
};

}  // namespace sipstack
