#include "h323/H323Connection.h"

#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Channel.h"

#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/RTP.h"
#include "velklib/Trace.h"

H323Connection::H323Connection(H323EndPoint& endpoint, unsigned callReference, const std::string& token,
                               Tools::SRefMutex* mutex)
    : endpoint(endpoint),
      token(token),
      callIdentifier(H323GenerateGUID()),
      conferenceIdentifier(H323GenerateGUID()),
      localCapabilities(endpoint.capabilities),
      callReference(callReference & 0x7FFF),
      remoteCapabilities(this),
      bandwidthAvailable(endpoint.initialBandwidth) {
  if (mutex) SetRefMutex(mutex, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::H323Connection", "()");
}

H323Connection::~H323Connection() {
  for (auto& entry : rtpSessions) delete entry.second;
  delete signallingChannel;
  delete controlChannel;
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::~H323Connection", "()");
}

bool H323Connection::ClearCall(CallEndReason reason) { return endpoint.ClearCall(token, reason); }

void H323Connection::CleanUpOnTermination() {
  if (cleanedUp.exchange(true)) return;
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::CleanUpOnTermination",
           "() Connection \"" << token << "\" closing: reason=" << ToString(GetCallEndReason()) << ", states: "
                              << ToString(GetConnectionState()) << " -> ShuttingDownConnection");
  SetConnectionState(ShuttingDownConnection);
  if (logicalChannels != nullptr) {
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Connection::CleanUpOnTermination",
             "() fastStartChannels: " << fastStartChannels.size() << ", logicalChannels: " << logicalChannels->GetSize());
    for (H323Channel* channel : fastStartChannels) channel->CleanUpOnTermination();
    for (size_t i = 0; i < logicalChannels->GetSize(); ++i)
      if (H323Channel* channel = logicalChannels->GetChannelAt(i)) channel->CleanUpOnTermination();
    H323ControlPDU endSession;
    endSession.BuildEndSessionCommand(1);  // disconnect
    WriteControlPDU(endSession);
  }
  if (signallingChannel != nullptr) {
    if (signallingChannel->IsOpen() && !releaseCompleteReceived) {
      VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::CleanUpOnTermination",
               "() Sending release complete PDU: callRef=" << callReference);
      H323SignalPDU release;
      release.BuildReleaseComplete(*this, H225_ReleaseCompleteReason(SAsnChoice::NoIndex, AsnUniversal), q931Cause);
      if (OnSendReleaseComplete(release)) release.Write(*signallingChannel);
    }
    signallingChannel->CloseAndWait();
  }
  if (controlChannel != nullptr) controlChannel->CloseAndWait();
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::CleanUpOnTermination",
           "() Connection " << token << " terminated.");
}

void H323Connection::Delete() { ReleaseNegotiators(); }

void H323Connection::SetCallEndReason(CallEndReason reason) {
  CallEndReason none = NumCallEndReasons;
  callEndReason.compare_exchange_strong(none, reason);
}

void H323Connection::Lock() {
  if (PeekRefMutex()) {
    lockedMutex = PeekRefMutex()->WaitForStore(GetRefMutexSlot());
    return;
  }
  ownMutex.Wait();
}

void H323Connection::Unlock() {
  if (Tools::SRefMutex* held = lockedMutex) {
    lockedMutex = nullptr;
    held->Signal();
    return;
  }
  ownMutex.Signal();
}

const char* ToString(H323Connection::CallStates state) {
  static const char* const names[] = {"NoConnectionActive",       "AwaitingGatekeeperAdmission",
                                      "AwaitingTransportConnect", "AwaitingSignalConnect",
                                      "HasExecutedSignalConnect", "EstablishedConnection",
                                      "TransmitterSidePaused",    "ShuttingDownConnection"};
  const auto index = static_cast<unsigned>(state);
  return index < std::size(names) ? names[index] : "<unknown state>";
}

const char* ToString(H323Connection::CallEndReason reason) {
  static const char* const names[] = {"LocalTermination",    "NoAcceptTermination",        "AnswerDeniedTermination",
                                      "RemoteTermination",   "RefusalTermination",         "NoAnswerTermination",
                                      "CallAbortTermination", "AbnormalTermination",       "ConnectFailTermination",
                                      "GatekeeperForcedTermination", "EndedByCapabilityExchange"};
  const auto index = static_cast<unsigned>(reason);
  return index < std::size(names) ? names[index] : "<no end reason>";
}
