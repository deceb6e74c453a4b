// The call-signalling listener: one thread that accepts incoming TCP connections and gives each a
// TCP transport and an accept thread, which reads the connection's first PDU and hands the transport
// to its call. Port 1720 takes octets from anyone: at most a fixed number of connections may wait for
// their first PDU, and each must deliver it within a time-out.
//
// While the door for new calls is closed (the process's admission would refuse a call, or as many
// connections as may wait for their first PDU are being handed over to their calls), a new connection
// gets no thread: the listener's own thread looks at its Setup without blocking. A Setup of a call
// admitted ahead (our gatekeeper confirmed its admission and kept it a place: `admittedAhead`) goes on
// to a thread as through the open door; any other is answered with Release Complete, cause 42
// (switching equipment congestion), and its connection closed. At most MaxRefusing such connections
// wait for their Setup, each for refusalTimeout at most, so that an overload creates no threads in
// proportion to the calls offered.
#pragma once

#include "h323/H323Transport.h"

#include "velklib/Socket.h"
#include "velklib/Thread.h"
#include "velklib/Time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class H225_ArrayOf_TransportAddress;
class H225_Setup_UUIE;
class H225_TransportAddress;
class H225TransportThread;
class H323SignalPDU;

class H323Listener : public Tools::SThread {
public:
  explicit H323Listener(H323EndPoint* endpoint);

protected:
  H323EndPoint* endpoint;
};

// Step two of an incoming connection's first signalling PDU, installed by the signalling layer: find
// or make the PDU's connection (the endpoint's GetConnection), give it the transport (switching the
// thread to OwnerDeletes, so that the transport's CloseAndWait deletes it), pass it the PDU and run its
// signalling in this thread (the handler may let the PDU go once it is handled: the thread waits in it
// for the call's length). False when no connection takes the transport; it then stays the thread's,
// which closes and deletes it.
using H323FirstPDUHandler = bool (*)(H323TransportTCP& transport, H225TransportThread& thread,
                                     std::unique_ptr<H323SignalPDU>& pdu);
void SetH323FirstPDUHandler(H323FirstPDUHandler handler);

// The incoming connections that still wait for their first PDU; shared by the listener and its
// accept threads, so that either may end first.
class H323FirstPDUWaits {
public:
  // `spokenLimit`: how many may wait while each of their peers has sent something (at least `limit`).
  H323FirstPDUWaits(unsigned limit, unsigned spokenLimit) : limit(limit), spokenLimit(std::max(limit, spokenLimit)) {}
  // The connection closed to make room: its remote address and how long it had waited.
  struct SEvicted {
    std::string remote;
    int64_t waitedMs = 0;
  };
  // When `limit` connections wait already, the one that has waited longest among those whose peer
  // has sent nothing for `silentGraceMs` at least is closed to make room (in `evicted`): a caller sends
  // its Setup at once, so connections that never speak must not lock callers out until their
  // time-out. A connection whose peer did send octets (read or waiting unread) is a caller whose
  // thread has not yet had a core to make the call (a busy server), and one that has only just come
  // may be a caller whose Setup is on its way (a busy caller): while every waiting one is such, the
  // new one waits besides them, and only once `spokenLimit` wait the oldest goes, the oldest whose
  // peer sent nothing first (a peer that feeds its frame slowly is held no longer than the frame's
  // time-out anyway).
  void Enter(H323TransportTCP* transport, SEvicted* evicted = nullptr, int64_t silentGraceMs = 0);
  // Idempotent.
  void Leave(H323TransportTCP* transport);
  // The first PDU is read: the transport leaves the list and its thread hands it to the signalling
  // layer, which reaches into the endpoint. False once CloseAll ran: the endpoint may be going.
  bool BeginHandOver(H323TransportTCP* transport);
  // The signalling layer has the connection (or refused it): the endpoint's own teardown finds it now.
  void EndHandOver();
  // Closes every waiting transport (their reads end at once); no hand-over begins after this.
  void CloseAll();
  // Waits until no hand-over runs; false when `limit` passed first.
  bool WaitForHandOvers(std::chrono::milliseconds limit);
  size_t GetCount() const;
  // The connections whose first PDU was read and whose call is being made.
  unsigned GetHandOvers() const;

private:
  struct SWaiting {
    H323TransportTCP* transport;
    int64_t since;  // monotonic milliseconds
  };

  mutable std::mutex lock;
  std::condition_variable handOversEnded;
  std::vector<SWaiting> waiting;  // the oldest first
  unsigned handOvers = 0;
  bool closed = false;
  unsigned limit, spokenLimit;
};

class H323ListenerTCP : public H323Listener {
public:
  static constexpr unsigned MaxWaitingForFirstPDU = 64;
  // Of them, while every peer has sent something.
  static constexpr unsigned MaxSpokenWaitingForFirstPDU = 256;
  // Connections refused at the door that wait for their Setup to be answered; one more closes the
  // oldest.
  static constexpr unsigned MaxRefusing = 256;

  // Listens on `port` of `interface` (0.0.0.0: every interface).
  H323ListenerTCP(H323EndPoint* endpoint, const Tools::SInAddr& interface, unsigned short port);
  ~H323ListenerTCP() override;

  void Main() override;
  // Binds and listens with a queue of 5; the endpoint then resumes the thread.
  virtual bool Open();
  // Ends the accept loop through its wake-up event, closes the connections still waiting for their
  // first PDU and waits (at most joinLimit) for the thread. False when the listener was not open.
  virtual bool Close();
  // Appends the address with the listener's port unless an equal entry is present.
  virtual void AddListenAddress(H225_ArrayOf_TransportAddress& pdu, const Tools::SInAddr& address) const;
  // The listener's call-signalling addresses, the one matching `associated` first.
  virtual void SetUpTransportPDU(H225_ArrayOf_TransportAddress& pdu, const H225_TransportAddress& associated) const;
  bool IsLocalAddress(const Tools::SInAddr& address) const;

  unsigned short GetListenerPort() const { return listener.GetPort(); }
  const Tools::SInAddr& GetInterface() const { return interface; }
  // "ip:" with the interface (or the default local address) and the port.
  H323TransportAddr GetTransportAddress() const;
  size_t GetWaitingForFirstPDU() const { return waits->GetCount(); }
  // Connections met by the closed door still waiting for their Setup; those of them refused so far
  // (answered with cause 42, or closed: no Setup in time, something else, no room), and those let in
  // as calls admitted ahead.
  size_t GetRefusing() const { return refusingCount.load(); }
  uint64_t GetRefusedAtTheDoor() const { return refusedAtTheDoor.load(); }
  uint64_t GetAdmittedAhead() const { return admittedAheadCount.load(); }

  // Whether a Setup met by the closed door is of a call admitted ahead; the endpoint's
  // SetupAdmittedAhead unless set otherwise before the listener runs.
  std::function<bool(const H225_Setup_UUIE&)> admittedAhead;

  // Time-outs (tests shorten them). silentGrace: how long a connection whose peer sends nothing may
  // wait before it may be closed to make room for another (H323FirstPDUWaits::Enter).
  Tools::STimeInterval firstPDUTimeout{10000};
  Tools::STimeInterval silentGrace{1000};
  Tools::STimeInterval refusalTimeout{2000};
  Tools::STimeInterval joinLimit{10000};

private:
  // A connection met by the closed door. Its first frame is looked at and left in the socket until
  // it is known whose call it is; the socket's low-water mark is what the look needs.
  struct SRefusing {
    Tools::STCPSocket* socket;
    int64_t deadline;     // monotonic milliseconds
    int64_t peekAt = 0;   // when the frame is looked at again although the socket is not readable (0: when it is)
    bool letIn = false;   // admitted ahead: its socket goes on to a thread
  };
  enum class Look { Waiting, Done, LetIn };

  void Admit(Tools::STCPSocket* socket);
  // Whether a new connection may have a thread of its own now.
  bool DoorOpen() const;
  void Refuse(Tools::STCPSocket* socket, int64_t now);
  // Looks at what a connection met by the closed door sent: its Setup lets it in or is answered.
  Look ReadRefused(SRefusing& connection, int64_t now);
  // Counts (and now and then traces) a connection refused at the door.
  void CountRefusal();
  // Closes and forgets the connections met by the door for which `drop` holds (those let in go on
  // to their threads).
  template <typename Predicate>
  void DropRefused(Predicate drop);

  Tools::STCPSocket listener;
  Tools::SInAddr interface;
  std::atomic<bool> closing{false};
  int wakeEvent = -1;
  std::shared_ptr<H323FirstPDUWaits> waits;
  std::vector<SRefusing> refusing;  // the listener's thread only
  std::vector<unsigned char> peeked;  // the same
  std::atomic<size_t> refusingCount{0};
  std::atomic<uint64_t> refusedAtTheDoor{0};
  std::atomic<uint64_t> admittedAheadCount{0};
};

// Reads the first PDU of one incoming connection and becomes that call's signalling thread.
class H225TransportThread : public Tools::SThread {
public:
  // Attaches itself to the transport; runs once resumed. It deletes itself when it ends, so whether
  // it has a thread is asked before the Resume, never after.
  H225TransportThread(H323EndPoint* endpoint, H323TransportTCP* transport,
                      std::shared_ptr<H323FirstPDUWaits> waits, const Tools::STimeInterval& firstPDUTimeout);

  void Main() override;
  // The first PDU is read (or could not be): its time-out ends and it no longer counts as waiting.
  void FirstPDUComplete();
  // The signalling layer took the call (or refused it): the listener's closing need not wait for this
  // thread any longer. Idempotent.
  void HandOverDone();

  // Messages other than a Setup that a connection may send before its Setup; each is answered as
  // for no call and the first-PDU time-out starts again. One more ends the connection.
  static constexpr unsigned MaxPDUsBeforeSetup = 4;

private:
  // True when a connection took the transport.
  bool HdlFirstSigChanPDU();
  // A message other than a Setup on a connection without a call: a Status Enquiry is answered with
  // Status (the null state), a Release Complete or a Status of the null state needs no answer, a
  // Status of another state gets Release Complete "message not compatible with call state" and any
  // other message Release Complete "invalid call reference value". False when the connection is to
  // end (a Release Complete went out).
  bool AnswerWithoutCall(const H323SignalPDU& pdu);

  H323EndPoint* endpoint;
  H323TransportTCP* transport;
  std::shared_ptr<H323FirstPDUWaits> waits;
  Tools::STimeInterval firstPDUTimeout;
  bool handingOver = false;
};
