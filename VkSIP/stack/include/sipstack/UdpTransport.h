// SIP over UDP. All socket work goes through a UdpChannel: the server's own socket, a socket shared
// with STUN, or (no channel given) the transport's own socket.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "sipstack/Transport.h"
#include "sipstack/UdpChannel.h"
#include "velklib/Admission.h"

namespace sipstack {

class EarlyRefusal;
class UdpReceiver;
class UdpSender;

class UdpTransport : public Transport {
public:
  enum : int { MaxDatagram = 8192 };
  // The socket's receive buffer asked for when the loop starts (the system caps it at its maximum,
  // net.core.rmem_max): at tens of thousands of requests a second the system's default of about
  // 200 KB fills within a few milliseconds of the reader being held up, and what does not fit is lost
  // and comes again only with the sender's retransmission, half a second later.
  enum : int { ReceiveBufferBytes = 4 * 1024 * 1024 };

  // Takes the channel (null: a default channel on a socket of its own) and opens and binds through it.
  // `sendQueue` > 0: datagrams are sent by a thread of the transport's own, in batches, at most
  // that many waiting (call startSending once the sink is set); 0: sent by the loop through the
  // channel. `receiveQueue` > 0 (with a send queue): datagrams are read and parsed by a thread of the
  // transport's own from the loop's first pass on, at most that many parsed messages waiting for the
  // loop; 0: the loop reads them through the channel.
  UdpTransport(const Data& interfaceAddress, int port, UdpChannel* channel = nullptr, size_t sendQueue = 0,
               size_t receiveQueue = 0);
  ~UdpTransport() override;

  bool GetMappedTuple(Tuple& mapped) override;
  void buildFdSet(FdSet& fdset) override;
  void process(FdSet& fdset) override;
  void send(const sockaddr_in& to, std::string&& data, uint64_t token) override;
  long timeTillNextProcessMS() const override;

  void holdSends(bool held) override;
  // Starts the sender thread (when the transport was made with a send queue).
  void startSending();
  // New calls refused where datagrams are read, before the full parse (see EarlyRefusal); set before
  // the loop starts.
  void refuseEarly(std::unique_ptr<EarlyRefusal> screen);
  // Any thread: how long the oldest message read has waited for the loop (0: none waits, or the loop
  // reads itself).
  long receiveWaitMs() const;
  UdpChannel* getChannel() const { return channel.get(); }
  size_t pendingSends() const;

  // The transport's own socket, for the default channel (-1 with the server's channels).
  int getSocket() const { return fd; }
  int openSocket(int ipVersion);
  void bindSocket(const sockaddr* address, socklen_t length);
  void forgetSocket() { fd = -1; }

private:
  void enlargeReceiveBuffer(int socket);
  struct Pending {
    sockaddr_in to;
    std::string data;
    uint64_t token;
  };

  // Sends what waits until the socket would block.
  void flush();
  bool receiveOne();
  void handleDatagram(const char* data, int length, const sockaddr_in& from);
  // Keep-alives, STUN and datagrams too long are dealt with here (true: nothing left for the stack).
  bool screenDatagram(const char* data, int length, const sockaddr_in& from);
  // An INVITE refused or the ACK of a refusal, dealt with here (true: nothing left for the stack).
  // A new call let through takes its place at the door into `place`.
  bool settledEarly(const char* data, int length, const sockaddr_in& from, Tools::SAdmission::STicket& place);
  // On the reading thread: an early refusal's answer, written to the socket at once where it has room.
  void sendAtOnce(const sockaddr_in& to, std::string&& data);
  // Forgets the INVITEs the early refusal remembers no longer; on the reading thread (the reader's
  // idle call, or each loop pass when the loop reads itself).
  void sweepEarly();
  // The reader thread's parsed messages, to the sink.
  void deliverParsed();
  void answerStunBinding(const unsigned char* request, int length, const sockaddr_in& from);

  // Send failures the sender thread found, handed to the sink on the loop thread.
  void collectSendFailures();

  std::unique_ptr<UdpChannel> channel;
  std::deque<Pending> txFifo;
  size_t sendQueue = 0;
  std::unique_ptr<UdpSender> sender;
  size_t receiveQueue = 0;
  std::unique_ptr<UdpReceiver> receiver;
  std::unique_ptr<EarlyRefusal> early;  // used by the reading thread only
  int fd = -1;
  bool loopStarted = false;
  std::unique_ptr<char[]> buffer;
};

}  // namespace sipstack
