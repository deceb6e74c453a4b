// The supplementary services of a connection: call transfer in the roles of the transferred and the
// transferred-to endpoint, call hold, and name identification. The call-control decisions belong to
// the connection's and the endpoint's up-calls.
#pragma once

#include "h323/H450xDispatcher.h"
#include "velklib/OnDemandTimer.h"

#include <atomic>
#include <mutex>
#include <string>

class H4501_EndpointAddress;

// "alias@address" of an endpoint address: the last transportID alias gives the address, the last
// other alias the alias text; whichever exists alone, empty when neither.
std::string H450GetEndpointAddressString(const H4501_EndpointAddress& address);

class H4502Handler : public H450xHandler {
public:
  enum Opcodes {
    CallTransferIdentify = 7, CallTransferAbandon = 8, CallTransferInitiate = 9, CallTransferSetup = 10,
    CallTransferActive = 11, CallTransferComplete = 12, CallTransferUpdate = 13, SubaddressTransfer = 14
  };
  enum Errors { NotAvailable = 3, InvalidReroutingNumber = 1004, UnrecognizedCallIdentity = 1005,
                EstablishmentFailure = 1006, Unspecified = 1008 };
  // 0 idle, 3 awaiting the answer to callTransferSetup (CT-T4 runs), 4 awaiting callTransferSetup
  // after an identify was answered.
  enum States { CtIdle = 0, CtAwaitSetupResponse = 3, CtAwaitSetup = 4 };

  H4502Handler(H323Connection& connection, H450xDispatcher& dispatcher);
  ~H4502Handler() override;

  bool OnReceivedInvoke(int opcode, unsigned invokeId, int linkedId, const SAsnOctetString* argument) override;
  bool OnReceivedReturnResult(const X880_ReturnResult& returnResult) override;
  bool OnReceivedReturnError(int errorCode, const X880_ReturnError& returnError) override;

  virtual void OnRcvCallTransfIdent(int linkedId);
  virtual void OnRcvCallTransfAbandon(int linkedId);
  virtual void OnRcvCallTInit(int linkedId, const SAsnOctetString* argument);
  virtual void OnRcvCallTransfSetup(int linkedId, const SAsnOctetString* argument);
  virtual void OnRcvCallTransfUpdate(int linkedId, const SAsnOctetString* argument);
  virtual void OnRcvSubaddressTransfer(int linkedId, const SAsnOctetString* argument);
  virtual void OnRcvCallTransfComplete(int linkedId, const SAsnOctetString* argument);
  virtual void OnRcvCallTransfActive(int linkedId, const SAsnOctetString* argument);
  virtual void onReceivedAdmReject(int reason);
  virtual void OnCallTransferTimeOut();

  // On the connection that answered the identify: the transfer to `other` completed, this call ends.
  void HdlConsultationTransfer(const std::string& callIdentity, H323Connection& other);
  // This side sent callTransferSetup: CT-T4 runs until the answer; `token` is the call transferred.
  void AwaitSetupResponse(const std::string& token, const std::string& callIdentity);
  // A return error with the code for the pending invoke, which is then forgotten.
  void SendReturnError(int errorCode);
  // The new call of the transfer this call was asked for failed: the callTransferInitiate gets the
  // return error, once the transfer has been accepted. A refused transfer has had its answer.
  void AnswerTransfer(int errorCode);
  void SetTransferFlag() { transferFlag = true; }

  int GetState() const { return ctState.load(); }
  const std::string& GetTransferCallToken() const { return transferCallToken; }

  VK_NOTIFIER(H4502Handler, OnCallTransferTimeOut);

private:
  void OnRcvSetupReturnResult();
  void OnRcvSetupReturnError(int errorCode);
  // The return error for the transferred call's connection, when it still exists.
  void ForwardReturnError(int errorCode);
  void StopTimer(const char* name);
  // A return error for the invoke; it is no longer the current one.
  void AnswerInvoke(unsigned invokeId, int errorCode);

  std::string transferCallToken;
  std::string callIdentity;
  std::atomic<int> ctState{CtIdle};
  // Made when a transfer first starts it.
  Tools::SOnDemandTimer ctTimer{this, &Tools::SOnDemandTimer::Make<OnCallTransferTimeOut_SNotifier, H4502Handler>};
  bool initiateReceived = false;
  bool transferFlag = false;
  // The callTransferInitiate whose transfer runs, until it is answered: while the request is being
  // decided, a failure of the new call waits for the decision.
  enum class TransferAnswer { None, Deciding, Accepted };
  std::mutex transferLock;
  TransferAnswer transferAnswer = TransferAnswer::None;
  unsigned transferInvokeId = 0;
  int deferredError = 0;
};

class H4504Handler : public H450xHandler {
public:
  enum Opcodes { HoldNotific = 101, RetrieveNotific = 102, RemoteHold = 103, RemoteRetrieve = 104 };

  H4504Handler(H323Connection& connection, H450xDispatcher& dispatcher);

  bool OnReceivedInvoke(int opcode, unsigned invokeId, int linkedId, const SAsnOctetString* argument) override;
  virtual void OnRcvLocalCallHold(int linkedId);
  virtual void OnRcvLocalCallRtv(int linkedId);
  virtual void OnRcvRmtCallHold(int linkedId);
  virtual void OnRcvRmtCallRetrv(int linkedId);

  // notify: a holdNotific invoke; else the answer to a received remoteHold.
  bool HoldCall(bool notify);
  // notify: a retrieveNotific invoke; else the answer to a received remoteRetrieve.
  bool RetrieveCall(bool notify);

  // The pause before a received remoteRetrieve reaches the connection, in milliseconds.
  int retrievePause = 500;

private:
  bool SendHoldOrRetrieve(bool notify, int opcode, const char* notifyText, const char* answerText);

  int holdState = 0;
};

class H4508Handler : public H450xHandler {
public:
  enum Opcodes { CallingName = 0, AlertingName = 1, ConnectedName = 2, BusyName = 3 };

  H4508Handler(H323Connection& connection, H450xDispatcher& dispatcher);

  bool OnReceivedInvoke(int opcode, unsigned invokeId, int linkedId, const SAsnOctetString* argument) override;
  virtual void AttachToSetup(H323SignalPDU& setup, std::string name);
  virtual void AttachToConnect(H323SignalPDU& connect, std::string name);

private:
  // The name invoke of the code with the next invoke id, attached to the PDU.
  void AttachName(H323SignalPDU& pdu, const std::string& name, int opcode);
};
