// The H.245 procedures of one connection, one small object each: the common base with its reply
// timer and the connection's lock, master/slave determination and the capability exchange.
#pragma once

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/OnDemandTimer.h"
#include "velklib/Time.h"

#include <atomic>
#include <cstdint>

class H245_MasterSlaveDetermination;
class H245_MasterSlaveDeterminationAck;
class H245_MasterSlaveDeterminationReject;
class H245_MasterSlaveDeterminationRelease;
class H245_TerminalCapabilitySet;
class H245_TerminalCapabilitySetAck;
class H245_TerminalCapabilitySetReject;
class H245_TerminalCapabilitySetRelease;
class H323Connection;
class H323ControlPDU;
class H323EndPoint;

class H245Negotiator : public Tools::SConnectionObject, public Tools::SRefCnt, public Tools::SRefMutexStore {
public:
  // Sources of the procedure errors a negotiator reports to its connection.
  enum ErrorSource { MasterSlaveDetermination = 0, CapabilityExchange = 1, LogicalChannel = 2, ModeRequest = 3,
                     RoundTripDelay = 4 };

  // Takes a reference on the connection and locks with the connection's call mutex.
  H245Negotiator(H323EndPoint& endpoint, H323Connection& connection);
  ~H245Negotiator() override;

  // Stops the reply timer, giving back the reference a running timer held.
  virtual void Delete();
  // Expiry of the reply timer; gives back the timer's reference as its last step.
  virtual void HandleTimeout();

  H323Connection& GetConnection() const { return *owner; }
  bool IsTimerRunning() const { return replyTimer.IsRunning(); }

protected:
  // The timer's reference is taken when it was not running; then it runs for `interval`.
  void Arm(const Tools::STimeInterval& interval);
  // Stops the timer; the reference of a running one is given back. `function` names the tracer.
  void Disarm(const char* function);
  // The last step of every time-out handler.
  void ReleaseTimerReference();
  // Sends through the connection.
  bool Write(H323ControlPDU& pdu);
  bool ReportError(ErrorSource source, const char* text);
  // The identity the trace lines of this negotiator carry: its connection's.
  const void* TraceId() const { return owner; }

  H323EndPoint& endpoint;
  H323Connection* owner;

private:
  VK_NOTIFIER(H245Negotiator, OnReplyTimeout);
  void OnReplyTimeout();

protected:
  // Made when first armed: a channel opened by fast start never waits for an answer.
  Tools::SOnDemandTimer replyTimer{this, &Tools::SOnDemandTimer::Make<OnReplyTimeout_SNotifier, H245Negotiator>};
};

class H245NegMasterSlaveDetermination : public H245Negotiator {
public:
  enum States { Idle, Outgoing, Incoming };
  enum Status { Indeterminate, DeterminedMaster, DeterminedSlave };

  H245NegMasterSlaveDetermination(H323EndPoint& endpoint, H323Connection& connection);

  bool Start();
  bool Restart();
  bool HdlIncom(const H245_MasterSlaveDetermination& pdu);
  bool HdlAck(const H245_MasterSlaveDeterminationAck& pdu);
  bool HdlReject(const H245_MasterSlaveDeterminationReject& pdu);
  bool HdlRelease(const H245_MasterSlaveDeterminationRelease& pdu);
  void HandleTimeout() override;

  // Read without the lock.
  bool IsDetermined() const { return state == Idle && determinationStatus != Indeterminate; }
  Status GetDeterminationStatus() const { return determinationStatus; }
  States GetState() const { return state; }
  uint32_t GetDeterminationNumber() const { return determinationNumber; }
  int GetRetryCount() const { return retryCount; }

  // A 24-bit number for one determination attempt, from the kernel's random source.
  static uint32_t DrawDeterminationNumber();
  // The local outcome for the terminal types and numbers: Indeterminate for identical numbers.
  static Status Decide(unsigned remoteType, unsigned localType, uint32_t remoteNumber, uint32_t localNumber);

  static const char* GetStateName(States state);
  static const char* GetStatusName(Status status);

private:
  // Changed under the lock, read by the getters above without it.
  std::atomic<States> state = Idle;
  std::atomic<uint32_t> determinationNumber = 0;
  std::atomic<int> retryCount = 1;
  std::atomic<Status> determinationStatus = Indeterminate;
};

class H245NegTerminalCapabilitySet : public H245Negotiator {
public:
  enum States { Idle, InProgress, Sent };

  H245NegTerminalCapabilitySet(H323EndPoint& endpoint, H323Connection& connection);

  bool Start();
  bool SendEmptyTCS();
  // Our set again under a new number once it changed during the call; the peer's set stays as it is
  // (a full restart resets it). Nothing is sent before our first set went out.
  bool SendChanged();
  bool HdlIncom(const H245_TerminalCapabilitySet& pdu);
  bool HandleAck(const H245_TerminalCapabilitySetAck& pdu);
  bool HdlReject(const H245_TerminalCapabilitySetReject& pdu, bool report);
  bool HdlRelease(const H245_TerminalCapabilitySetRelease& pdu);
  void Reset();
  void HandleTimeout() override;

  // Read without the lock.
  States GetState() const { return state; }
  bool HasSentCapabilities() const { return state == Sent; }
  bool HasReceivedCapabilities() const { return receivedCapabilities; }
  int GetInSeq() const { return inSeq; }
  int GetOutSeq() const { return outSeq; }

  static const char* GetStateName(States state);

private:
  bool SendSet(H323ControlPDU& pdu);

  // Changed under the lock, read by the getters above without it.
  std::atomic<States> state = Idle;
  std::atomic<int> inSeq = -1;
  std::atomic<int> outSeq = 0;
  std::atomic<bool> receivedCapabilities = false;
};
