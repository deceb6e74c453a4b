// SIP over UDP. All socket work goes through a UdpChannel: the server's own socket, a socket shared
// with STUN, or (no channel given) the transport's own socket.
#pragma once

#include <deque>
#include <memory>

#include "sipstack/Transport.h"
#include "sipstack/UdpChannel.h"

namespace sipstack {

class UdpTransport : public Transport {
public:
  enum : int { MaxDatagram = 8192 };

  // Takes the channel (null: a default channel on a socket of its own) and opens and binds through it.
  UdpTransport(const Data& interfaceAddress, int port, UdpChannel* channel = nullptr);
  ~UdpTransport() override;

  bool GetMappedTuple(Tuple& mapped) override;
  void buildFdSet(FdSet& fdset) override;
  void process(FdSet& fdset) override;
  void send(const sockaddr_in& to, std::string&& data, uint64_t token) override;

  UdpChannel* getChannel() const { return channel.get(); }
  size_t pendingSends() const { return txFifo.size(); }

  // The transport's own socket, for the default channel (-1 with the server's channels).
  int getSocket() const { return fd; }
  int openSocket(int ipVersion);
  void bindSocket(const sockaddr* address, socklen_t length);
  void forgetSocket() { fd = -1; }

private:
  struct Pending {
    sockaddr_in to;
    std::string data;
    uint64_t token;
  };

  // Sends what waits until the socket would block.
  void flush();
  bool receiveOne();
  void handleDatagram(const char* data, int length, const sockaddr_in& from);
  void answerStunBinding(const unsigned char* request, int length, const sockaddr_in& from);

  std::unique_ptr<UdpChannel> channel;
  std::deque<Pending> txFifo;
  int fd = -1;
  bool loopStarted = false;
  std::unique_ptr<char[]> buffer;
};

}  // namespace sipstack
