// The SIP stack: transports, the transaction machines (oSIP's ICT, IST, NICT, NIST) and DNS, all run
// by one loop thread through buildFdSet / process / receive (UDP transports read and send on threads
// of their own, see Options). send and sendTo may be called from any
// thread: the message is copied (or taken, when handed over owned), queued and the loop woken.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sipstack/Data.h"
#include "sipstack/TcpTransport.h"
#include "sipstack/Transport.h"
#include "sipstack/Tuple.h"
#include "sipstack/Uri.h"

namespace sipstack {

class FdSet;
class SelectInterruptor;
class SipMessage;
class TransportSelector;
class UdpChannel;

enum IpVersion { V4 = 4, V6 = 6 };
enum StunSetting { StunDisabled = 0, StunEnabled = 1 };

class SipStack {
public:
  struct Options {
    // "ip" or "ip:port"; empty: the system's resolver configuration.
    std::vector<std::string> nameServers;
    int t1Ms = 500;
    int t2Ms = 4000;
    int t4Ms = 5000;
    // How long a server INVITE transaction that sent a 2xx keeps absorbing retransmitted INVITEs.
    long acceptedInviteMs = 32000;
    // Longest wait of one loop pass.
    long maxWaitMs = 1000;
    TcpTransport::Limits tcp;
    int dnsTimeoutMs = 1500;
    int dnsTries = 2;
    // Messages received and not yet taken by the application. Past it, new requests are answered
    // 503 with this Retry-After at once, without a transaction.
    size_t maxQueuedToApplication = 1000;
    // UDP datagrams go out from a sender thread of each transport, in batches (sendmmsg), at most
    // this many waiting for it (a full queue holds the loop back until there is room); 0: the loop
    // sends each one itself.
    size_t maxQueuedSends = 1000;
    // UDP datagrams are read (recvmmsg) and parsed by a reader thread of each transport (beside its
    // sender), at most this many parsed messages waiting for the loop: while that many wait the
    // socket is not read; 0 (or no sender thread): the loop reads and parses them itself.
    size_t maxQueuedReceived = 1000;
    // Of those, from one TCP connection: past it the connection is not read until the application
    // took some, so that one peer's flood leaves room for everyone else's requests.
    size_t maxQueuedPerConnection = 32;
    unsigned overloadRetryAfterS = 5;
    // Whether a new call (an INVITE without a To tag) would be admitted now; past it the INVITE is
    // answered as above where it is read, before it is parsed in full. Unset: the process's door
    // (Tools::SAdmission).
    std::function<bool()> admitsNewCall;
    // The application's own refusal of a new call (a bound of its own, how busy its workers are),
    // asked where a UDP datagram is read, before the door: the Retry-After (seconds) of the 503 that
    // then answers the INVITE there, or 0 when the application would take the call. Unset: none.
    std::function<unsigned()> refusesNewCall;
    // New calls are refused so, too, while the messages read wait longer than this for the stack
    // loop: the loop, not the calls' work, is then what the server lacks.
    long maxReceiveWaitMs = 100;
    // Server transactions open at once, in all and from one source address; past either a new
    // request is answered as above.
    size_t maxServerTransactions = 10000;
    size_t maxServerTransactionsPerSource = 1000;
    // A server INVITE transaction the application has not answered finally within this time is ended
    // (others after 64*T1, when their client has given up).
    long maxUnansweredInviteMs = 300000;
    // Entries kept after a transaction ended to absorb copies of its messages (answered requests,
    // INVITEs answered 2xx, answers to our requests), in each of those tables; past it the entry
    // that would end first goes.
    size_t maxCompletedTransactions = 10000;
  };

  // `interruptor`: woken by send/sendTo; the stack makes its own when none is given (not owned).
  explicit SipStack(SelectInterruptor* interruptor = nullptr);
  SipStack(const Options& options, SelectInterruptor* interruptor = nullptr);
  ~SipStack();
  SipStack(const SipStack&) = delete;
  SipStack& operator=(const SipStack&) = delete;

  // Opens a transport. UDP goes through `channel` (taken; null: a socket of the transport's own).
  // TLS and DTLS are not built: logged, null. Throws Transport::Exception when it cannot be opened.
  Transport* addTransport(TransportType type, int port = 0, IpVersion version = V4, UdpChannel* channel = nullptr,
                          StunSetting stun = StunDisabled, const Data& ipInterface = Data::Empty,
                          const Data& sipDomainname = Data::Empty, const Data& privateKeyPassPhrase = Data::Empty,
                          int sslType = 2);

  // Any thread. A request opens a client transaction (ACK goes out on its own); a response goes
  // through its server transaction, or, a 2xx to INVITE without one, statelessly by its Via.
  void send(const SipMessage& message);
  // The same for a message the caller does not keep: taken instead of copied.
  void send(std::unique_ptr<SipMessage> message);
  // The same, sent to `destination` (an outbound proxy) instead of the request's own target.
  void sendTo(const SipMessage& message, const Uri& destination);
  void sendTo(std::unique_ptr<SipMessage> message, const Uri& destination);
  void sendTo(const SipMessage& message, const Tuple& destination);
  // A request to a peer that registered over a connection (`flow`: where that REGISTER came from):
  // over that connection while it is open, else to the request's own target over the flow's
  // transport, whatever the target's transport parameter says.
  void sendOverFlow(const SipMessage& message, const Tuple& flow);
  void sendOverFlow(std::unique_ptr<SipMessage> message, const Tuple& flow);
  // Any thread. A 2xx to INVITE the application keeps, to send it again while its ACK is late:
  // encoded by the calling thread and sent as send would (the first through its server transaction,
  // the repeats, that transaction ended, by its Via), without a copy of the message. Any other
  // message goes as with send.
  void sendKept(const SipMessage& response);
  // Any thread. The connection of `flow` carries a live registration (`held`) or no longer does: a
  // held connection is kept however quiet, and never closed to make room for another.
  void holdConnection(const Tuple& flow, bool held);

  // Loop thread.
  void buildFdSet(FdSet& fdset);
  void process(FdSet& fdset);
  // Milliseconds until the next timer, at most the configured maximum wait (1000 ms).
  unsigned int getTimeTillNextProcessMS();
  // The next message for the application (caller owns it), or null.
  SipMessage* receive();
  bool hasMessage() const;
  // One whole loop pass: build, wait (at most `maxWaitMs` and the next timer), process.
  void processOnce(long maxWaitMs = 1000);

  SelectInterruptor& getInterruptor();
  TransportSelector& getTransportSelector();
  const Options& getOptions() const;

  // For tests and traces: live transactions.
  size_t transactionCount() const;
  // Entries of the table of answered server transactions kept for copies of their requests.
  size_t completedServerCount() const;
  // Requests refused with 503 because the application's queue was full or too many server
  // transactions were open, and ACKs and stray INVITE 2xx dropped while that queue was full.
  uint64_t overloadRefusals() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl;
};

}  // namespace sipstack
