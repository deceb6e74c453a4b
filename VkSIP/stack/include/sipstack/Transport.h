// Base of the stack's transports: one listening address (interface, port, transport type) whose
// sockets the stack loop watches. Received messages and send failures go to the transport's sink.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "sipstack/BaseException.h"
#include "sipstack/SipMessage.h"
#include "sipstack/Tuple.h"

namespace sipstack {

class FdSet;
class Transport;

// What a transport hands up (the stack).
class TransportSink {
public:
  virtual ~TransportSink() = default;
  // One whole SIP message (or datagram) from `from`.
  virtual void onReceived(Transport& transport, std::string&& message, const sockaddr_in& from) = 0;
  // One message a transport read and parsed on a thread of its own, handed over on the loop thread:
  // what onReceived does after its parse.
  virtual void onParsed(Transport& transport, SipMessage::ParseResult&& parsed, const sockaddr_in& from) {
    (void)transport;
    (void)parsed;
    (void)from;
  }
  // Loop thread: the shortest time the messages just handed over waited for the loop after they were
  // read (a transport with a reading thread of its own).
  virtual void onReceiveWait(long ms) { (void)ms; }
  // A send with this token (non-zero) could not be delivered.
  virtual void onSendFailed(uint64_t token) = 0;
  // Any thread: a transport has news for the loop (send failures its sender thread found); the
  // loop's next pass calls process().
  virtual void wakeLoop() {}
  // Whether the next message of a connection from `from` may be handed up now. While not, a
  // connection-oriented transport keeps it, reads no more from that peer and asks again on its next
  // pass: one peer cannot fill the way up for everyone else.
  virtual bool mayReceiveFrom(const sockaddr_in& from) {
    (void)from;
    return true;
  }
};

class Transport {
public:
  class Exception : public BaseException {
  public:
    Exception(const Data& message, const Data& file, int line) : BaseException(message, file, line) {}
    const char* name() const noexcept override { return "Transport::Exception"; }
  };

  // `interfaceAddress` empty means every address.
  Transport(TransportType type, const Data& interfaceAddress, int port);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  TransportType transport() const { return type; }
  int port() const { return portNumber; }
  const Data& interfaceName() const { return iface; }
  // The transport's own tuple (interface address or 0.0.0.0, port, type).
  const Tuple& getTuple() const { return tuple; }
  // The address its messages name as their own (Via sent-by): the interface, else `fallback`.
  bool isReliable() const { return type != TransportType::UDP; }

  // The public address a NAT maps this transport to, when known.
  virtual bool GetMappedTuple(Tuple& mapped);

  virtual void buildFdSet(FdSet& fdset) = 0;
  virtual void process(FdSet& fdset) = 0;
  // Queues `data` for `to`; failures are reported to the sink with `token` (0: nobody to tell).
  virtual void send(const sockaddr_in& to, std::string&& data, uint64_t token) = 0;
  // Loop thread: while held, what is handed to send waits for the release to go (a transport with
  // a sender thread wakes it once for all of them instead of once for each).
  virtual void holdSends(bool held) {}
  // Milliseconds until the transport needs process() without readiness (time-outs); -1 for never.
  virtual long timeTillNextProcessMS() const { return -1; }
  // A connection-oriented transport: a connection with `peer` is open (or being opened).
  virtual bool hasConnection(const sockaddr_in& peer) const { return false; }
  // A connection-oriented transport: the connection with `peer` carries a live registration (`held`)
  // or no longer does. A held connection is neither closed for idleness nor evicted to make room.
  virtual void holdConnection(const sockaddr_in& peer, bool held) {}

  void setSink(TransportSink* value) { sink = value; }

protected:
  sockaddr_in bindAddress() const;

  TransportType type;
  Data iface;
  int portNumber;
  Tuple tuple;
  TransportSink* sink = nullptr;
};

}  // namespace sipstack
