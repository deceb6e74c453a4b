// The two auxiliary H.245 procedures of a connection: request mode (asking the peer to send in
// another mode and answering its requests) and the answering side of round-trip delay.
#pragma once

#include "h323/H245Negotiator.h"

class H245_RequestMode;
class H245_RequestModeAck;
class H245_RequestModeReject;
class H245_RequestModeRelease;
class H245_RoundTripDelayRequest;
class H245_RoundTripDelayResponse;
class H323Capability;

class H245NegRequestMode : public H245Negotiator {
public:
  H245NegRequestMode(H323EndPoint& endpoint, H323Connection& connection);

  // Asks the peer for the mode of one of our capabilities.
  bool StartRequest(const H323Capability& capability);
  bool HandleRequest(const H245_RequestMode& pdu);
  bool HandleAck(const H245_RequestModeAck& pdu);
  bool HandleReject(const H245_RequestModeReject& pdu);
  bool HandleRelease(const H245_RequestModeRelease& pdu);
  void HandleTimeout() override;

  bool IsAwaitingResponse() const { return awaitingResponse; }
  int GetInSeq() const { return inSeq; }
  int GetOutSeq() const { return outSeq; }

private:
  const char* AwaitingText() const { return awaitingResponse ? " awaitingResponse" : " idle"; }

  // Atomic: the getter reads it without the lock the reply timer holds.
  std::atomic<bool> awaitingResponse{false};
  int inSeq = -1;
  int outSeq = 0;
};

class H245NegRoundTripDelay : public H245Negotiator {
public:
  H245NegRoundTripDelay(H323EndPoint& endpoint, H323Connection& connection);

  bool HandleReq(const H245_RoundTripDelayRequest& pdu);
  bool HdlRespons(const H245_RoundTripDelayResponse& pdu);

  Tools::STimeInterval GetRoundTripTime() const { return roundTripTime; }

private:
  const char* AwaitingText() const { return awaitingResponse ? " awaitingResponse" : " idle"; }

  bool awaitingResponse = false;
  unsigned sequenceNumber = 0;
  Tools::STimeInterval tripStartTime;
  Tools::STimeInterval roundTripTime;
};
