// Supplementary services carried in the signalling messages of a call: one remote-operation APDU under
// construction with its builders, the per-connection dispatcher that decodes the supplementary-service
// content of received signalling PDUs and routes each APDU, and the base of the service handlers.
#pragma once

#include "asn/H4501.h"
#include "asn/X880.h"
#include "velklib/Object.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class H323Connection;
class H323EndPoint;
class H323SignalPDU;
class H450xDispatcher;

// One ROS APDU (invoke, return result, return error or reject). Operation codes are always local.
class H450ServiceAPDU : public X880_ROS {
public:
  H450ServiceAPDU();

  // Invoke with the id and local opcode; linkedId and argument absent.
  X880_Invoke& BuildInvoke(unsigned invokeId, int opcode);
  // Return result for the id; the optional result absent.
  X880_ReturnResult& BuildReturnResult(unsigned invokeId);
  // Return error with the id and local error code; parameter absent.
  X880_ReturnError& BuildReturnError(unsigned invokeId, int errorCode);
  // Reject for the id; the caller selects the problem.
  X880_Reject& BuildReject(unsigned invokeId);
  // callingName (0) and connectedName (2) invokes: the name as simpleName octets with a closing
  // zero byte; a name longer than 49 octets is cut to 49 so that the 50-octet limit holds.
  X880_Invoke& BuildCallingNameAPDU(unsigned invokeId, const std::string& name);
  X880_Invoke& BuildConnctdNameAPDU(unsigned invokeId, const std::string& name);

  // The argument's aligned PER encoding as the invoke's argument, marked present.
  static bool SetArgument(X880_Invoke& invoke, const SAsnObject& argument);
  // The result's encoding as the return result's result under the local opcode, marked present.
  static bool SetResult(X880_ReturnResult& result, int opcode, const SAsnObject& value);

  // Puts this APDU as the one SupplementaryService of the PDU's h4501SupplementaryService,
  // replacing what was attached before.
  void AttachSupplSrvAPDU(H323SignalPDU& pdu) const;
  // Sends this APDU in a Facility with the empty body on the connection; the write's result.
  bool SendInFacility(H323Connection& connection) const;

private:
  X880_Invoke& BuildNameAPDU(unsigned invokeId, int opcode, const std::string& name);
};

// The base of the service handlers: the invoke-id bookkeeping and the decoding of arguments.
class H450xHandler : public Tools::SConnectionObject {
public:
  H450xHandler(H323Connection& connection, H450xDispatcher& dispatcher);
  ~H450xHandler() override;

  // The four signalling-message hooks; nothing calls them in this system.
  virtual void OnSendingSetup(H323SignalPDU& pdu);
  virtual void OnSendingConnect(H323SignalPDU& pdu);
  virtual void OnReceivedSetup(H323SignalPDU& pdu);
  virtual void OnReceivedConnect(H323SignalPDU& pdu);

  // linkedId is -1 when absent; argument null when absent.
  virtual bool OnReceivedInvoke(int opcode, unsigned invokeId, int linkedId, const SAsnOctetString* argument) = 0;
  virtual bool OnReceivedReturnResult(const X880_ReturnResult& returnResult);
  virtual bool OnReceivedReturnError(int errorCode, const X880_ReturnError& returnError);
  virtual bool OnReceivedReject(int problemKind, int problemValue);

  // Decodes the argument into the structure. A missing argument is answered with a return error of
  // `errorCode` when it is not negative (then currentInvokeId is 0); false unless decoded.
  bool DecodeArguments(const SAsnOctetString* argument, SAsnObject& structure, int errorCode);

  unsigned GetCurrentInvokeId() const { return currentInvokeId.load(); }
  // The id of an invoke sent on this handler's behalf whose answer it awaits.
  void SetCurrentInvokeId(unsigned id) { currentInvokeId = id; }
  H323Connection& GetConnection() const { return connection; }

protected:
  H323EndPoint& endpoint;
  H323Connection& connection;
  H450xDispatcher& dispatcher;
  std::atomic<unsigned> currentInvokeId{0};
};

// One per connection: decodes and routes the supplementary-service APDUs of received signalling PDUs.
class H450xDispatcher : public Tools::SConnectionObject {
public:
  // The interpretationApdu alternatives.
  enum Interpretation {
    DiscardAnyUnrecognizedInvokePdu = 0,
    ClearCallIfAnyInvokePduNotRecognized = 1,
    RejectAnyUnrecognizedInvokePdu = 2
  };
  // The X.880 invoke problem of an operation nobody handles.
  static constexpr int UnrecognizedOperation = 1;
  // Invoke ids run from 1 to this and then start again at 1.
  static constexpr unsigned MaxInvokeId = 65535;

  explicit H450xDispatcher(H323Connection& connection);
  ~H450xDispatcher() override;

  // The four signalling-message hooks: each handler's in list order; nothing calls them here.
  virtual void OnSendingSetup(H323SignalPDU& pdu);
  virtual void OnSendingConnect(H323SignalPDU& pdu);
  virtual void OnReceivedSetup(H323SignalPDU& pdu);
  virtual void OnReceivedConnect(H323SignalPDU& pdu);

  // Every SupplementaryService of the PDU decoded and its APDUs routed; the result of the last APDU
  // handled (true when none was).
  virtual bool HandlePDU(const H323SignalPDU& pdu);
  virtual bool OnReceivedInvoke(const X880_Invoke& invoke, int interpretation);
  virtual bool OnReceivedReturnResult(const X880_ReturnResult& returnResult);
  virtual bool OnReceivedReturnError(const X880_ReturnError& returnError);
  virtual bool OnReceivedReject(const X880_Reject& reject);

  // A null handler is ignored; a code keeps its first handler.
  void AddOpcodeHandler(int opcode, H450xHandler* handler);
  void SendReturnError(unsigned invokeId, int errorCode);
  void SendReject(unsigned invokeId, int invokeProblem);
  // The id of the next invoke any handler of the connection sends: 1, 2 ... 65535, then 1 again.
  unsigned GetNextInvokeId();

  const std::vector<H450xHandler*>& GetHandlers() const { return handlers; }
  H323Connection& GetConnection() const { return connection; }

private:
  H450xHandler* FindHandler(unsigned invokeId) const;

  // An operation code and the index of its handler in `handlers`. A connection's handlers take a dozen
  // codes, so a flat list is both smaller and as fast to search as a hash table.
  struct OpcodeEntry {
    int opcode;
    unsigned handler;
  };

  H323Connection& connection;
  std::vector<H450xHandler*> handlers;
  std::vector<OpcodeEntry> opcodeHandlers;
  std::atomic<unsigned> nextInvokeId{0};
};
