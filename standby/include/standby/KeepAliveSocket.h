// One keep-alive connection (or the listening socket): a non-blocking TCP socket of the base
// library with a receive buffer in which bytes collect until a whole message is there, and a send
// buffer in which the next message is built and then written in one go. Served by the keep-alive
// thread's poll loop only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "standby/KeepAliveMsg.h"
#include "velklib/Socket.h"

namespace Standby {

// An IPv4 address in host order as "a.b.c.d".
std::string DottedAddress(uint32_t hostOrder);

class SKeepAliveSocket {
public:
  SKeepAliveSocket(size_t receiveCapacity, size_t sendCapacity);
  ~SKeepAliveSocket();
  SKeepAliveSocket(const SKeepAliveSocket&) = delete;
  SKeepAliveSocket& operator=(const SKeepAliveSocket&) = delete;

  enum class ReadResult { Data, Down, Error };
  // Appends what the socket delivers (at most capacity minus fill). Down: the peer closed or the
  // connection broke (the socket is closed and the reason traced with the names given).
  ReadResult ReadToBuffer(const std::string& name1, const std::string& name2);
  // The message at the start of the receive buffer when the fill holds it whole; null otherwise.
  // `malformed` says that the length field can never frame (below 8, or above the capacity).
  const uint8_t* GetCompleteMsg(size_t& length, bool& malformed) const;
  void RemoveMsg();
  void ResizeReceiveBuffer(size_t capacity);
  size_t ReceiveCapacity() const { return receiveCapacity; }
  size_t ReceiveFill() const { return receiveFill; }
  size_t SendCapacity() const { return sendCapacity; }

  // Writes the whole message; false (nothing or part written) when the socket would not take it.
  bool SendMsg(const Bytes& message);

  // A non-blocking connection attempt to a host name or dotted address; the poll loop learns the
  // outcome once the descriptor turns writable (FinishConnect).
  bool Connect(const std::string& host, unsigned short port);
  // True when the attempt that Connect started has led to a connection.
  bool FinishConnect();
  bool Listen(unsigned short port);
  // Takes one connection of `listener` (non-blocking); false when none is waiting.
  bool Accept(SKeepAliveSocket& listener);
  void UpdatePeerAddress();
  void Close();

  int Fd() const { return socket.GetHandle(); }
  bool IsDown() const { return down; }
  std::string PeerText() const;  // "a.b.c.d:port"
  // The errno of the last failed operation.
  int LastError() const { return lastError; }

  uint32_t peerType = 0;
  uint32_t peerAddress = 0;  // host order
  unsigned short peerPort = 0;
  uint32_t openedTick = 0;   // when an unknown peer connected (its time-out)

  // The seal of server messages on this connection: keys and sequence numbers of both directions.
  SPairKey sendKey{};
  SPairKey receiveKey{};
  uint64_t sendSequence = 0;
  uint64_t receiveSequence = 0;

  // Authentication of a server connection.
  bool authenticated = false;
  bool authenticationStarted = false;
  Bytes ownChallenge;
  Bytes peerChallenge;
  SResponse expected{};

private:
  // Keeps errno of the socket call that just failed; false.
  bool Failed();

  Tools::STCPSocket socket;
  bool down = true;
  int lastError = 0;
  Bytes receive;
  size_t receiveCapacity;
  size_t receiveFill = 0;
  size_t sendCapacity;
};

}  // namespace Standby
