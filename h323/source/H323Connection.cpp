/*
 * Runs a call's life from construction to shutdown and keeps what several threads reach for
 * meanwhile: its lock, its end reason and its supplementary-service handlers. Init makes the H.245
 * negotiators and then lets services be made; the handlers appear on first use, and Delete takes
 * both away. CleanUpOnTermination does the protocol side of ending the call once, from the media
 * channels through the closing messages to the two transports. Atomics guard the handler set and
 * the end reason, so those paths do not take the call's lock.
 */
#include "h323/H323Connection.h"

#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Channel.h"

#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/H450Services.h"
#include "h323/RTP.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

// The call reference is cut to 15 bits because the top bit of the two-octet Q.931 field is a flag
// for the side that assigned it: 0x8005 is kept as 5. When a mutex is passed in, Lock uses it in
// place of the call's own.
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

// The handlers go first because they hold references to this connection. Calling this after Delete
// is harmless, as the pointer was already swapped for null. Negotiators are not given back here;
// Delete does that.
H323Connection::~H323Connection() {
  DeleteSupplementaryServices();
  for (auto& entry : rtpSessions) delete entry.second;
  delete signallingChannel;
  delete controlChannel;
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::~H323Connection", "()");
}

H225_ReleaseCompleteReason H323Connection::GetReleaseCompleteReason() const {
  // Without a stored reason the result is a choice with no alternative selected.
  if (releaseCompleteReason == nullptr) return H225_ReleaseCompleteReason(SAsnChoice::NoIndex, AsnUniversal);
  return *releaseCompleteReason;
}

// A later reason replaces an earlier one, unlike SetCallEndReason, which keeps the first.
void H323Connection::SetReleaseCompleteReason(const H225_ReleaseCompleteReason& reason) {
  if (releaseCompleteReason == nullptr)
    releaseCompleteReason = std::make_unique<H225_ReleaseCompleteReason>(reason);
  else
    *releaseCompleteReason = reason;
}

bool H323Connection::ClearCall(CallEndReason reason) { return endpoint.ClearCall(token, reason); }

void H323Connection::CleanUpOnTermination() {
  // The exchange lets one caller through, so a second clearing of the same call sends nothing
  // twice.
  if (cleanedUp.exchange(true)) return;
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::CleanUpOnTermination",
           "() Connection \"" << token << "\" closing: reason=" << ToString(GetCallEndReason()) << ", states: "
                              << ToString(GetConnectionState()) << " -> ShuttingDownConnection");
  SetConnectionState(ShuttingDownConnection);
  if (logicalChannels != nullptr) {
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Connection::CleanUpOnTermination",
             "() fastStartChannels: " << fastStartChannels.size() << ", logicalChannels: " << logicalChannels->GetSize());
    {
      // Under the call's lock: the signalling thread may still be closing channels (and deleting
      // them) while a clearing walks them here.
      Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
      for (H323Channel* channel : fastStartChannels) channel->CleanUpOnTermination();
      for (size_t i = 0; i < logicalChannels->GetSize(); ++i)
        if (H323Channel* channel = logicalChannels->GetChannelAt(i)) channel->CleanUpOnTermination();
    }
    H323ControlPDU endSession;
    endSession.BuildEndSessionCommand(H245_EndSessionCommand::e_disconnect);
    // Sent while both transports are still up, since the message may travel tunnelled on the
    // signalling channel. The lock taken for the walk above has been let go by now.
    WriteControlPDU(endSession);
  }
  // A call the gatekeeper refused, or never admitted, has nothing there to disengage.
  if (gatekeeperAdmitted && GetCallEndReason() != GatekeeperForcedTermination)
    if (auto gatekeeper = Tools::SRef<H323Gatekeeper>::Adopt(endpoint.GetGatekeeper(), VK_HERE)) {
      gatekeeper->DisengageRequest(*this, H225_DisengageReason::e_normalDrop);
      gatekeeper.Reset(VK_HERE);
    }
  if (signallingChannel != nullptr) {
    // A peer that has already released the call gets no release complete in return.
    if (signallingChannel->IsOpen() && !releaseCompleteReceived) {
      VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::CleanUpOnTermination",
               "() Sending release complete PDU: callRef=" << callReference);
      H323SignalPDU release;
      release.BuildReleaseComplete(*this, GetReleaseCompleteReason(), q931Cause);
      // The hook can veto the message by returning false; the channel is closed either way.
      if (OnSendReleaseComplete(release)) release.Write(*signallingChannel);
    }
    signallingChannel->CloseAndWait();
  }
  if (controlChannel != nullptr) controlChannel->CloseAndWait();
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::CleanUpOnTermination",
           "() Connection " << token << " terminated.");
}

// The supplementary-service dispatcher with its call transfer, call hold and name identification
// handlers, made and deleted as one.
struct H323Connection::SupplementaryServices {
  explicit SupplementaryServices(H323Connection& connection)
      : dispatcher(connection), callTransfer(connection, dispatcher), callHold(connection, dispatcher),
        names(connection, dispatcher) {}

  // Must stay the first member: the handlers are built with a reference to it, and members are
  // destroyed in reverse order, so it also outlives them.
  H450xDispatcher dispatcher;
  H4502Handler callTransfer;
  H4504Handler callHold;
  H4508Handler names;
};

bool H323Connection::Init() {
  if (!InitNegotiators()) return false;
  // Opened after the negotiators exist. If they could not be made, the getters below keep
  // returning null.
  servicesOpen = true;
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::Init", "()");
  return true;
}

void H323Connection::Delete() {
  ReleaseNegotiators();
  DeleteSupplementaryServices();
}

// Makes the services on first use without a lock. Threads may race to build a set, but one
// compare-and-exchange wins and the loser deletes its own. Returns null before Init, after Delete
// or when memory runs out, so callers must test the result.
H323Connection::SupplementaryServices* H323Connection::UseSupplementaryServices() {
  if (SupplementaryServices* made = supplementaryServices.load()) return made;
  if (!servicesOpen.load()) return nullptr;
  auto* made = new (std::nothrow) SupplementaryServices(*this);
  if (made == nullptr) return nullptr;
  SupplementaryServices* other = nullptr;
  if (!supplementaryServices.compare_exchange_strong(other, made)) {
    // Another thread made them first.
    delete made;
    return other;
  }
  if (!servicesOpen.load()) {
    // Delete ran meanwhile and may have found none: these go here.
    delete supplementaryServices.exchange(nullptr);
    return nullptr;
  }
  return made;
}

void H323Connection::DeleteSupplementaryServices() {
  // Closed before the services go: services made from here on are deleted by their maker.
  servicesOpen = false;
  delete supplementaryServices.exchange(nullptr);
  endpoint.RemoveCallIdentities(this);
}

H450xDispatcher* H323Connection::GetH450Dispatcher() {
  SupplementaryServices* services = UseSupplementaryServices();
  return services != nullptr ? &services->dispatcher : nullptr;
}

H4502Handler* H323Connection::GetH4502Handler() {
  SupplementaryServices* services = UseSupplementaryServices();
  return services != nullptr ? &services->callTransfer : nullptr;
}

H4504Handler* H323Connection::GetH4504Handler() {
  SupplementaryServices* services = UseSupplementaryServices();
  return services != nullptr ? &services->callHold : nullptr;
}

H4508Handler* H323Connection::GetH4508Handler() {
  SupplementaryServices* services = UseSupplementaryServices();
  return services != nullptr ? &services->names : nullptr;
}

void H323Connection::HdlConsultationTransfer(const std::string& callIdentity, H323Connection& other) {
  if (H4502Handler* handler = GetH4502Handler()) handler->HdlConsultationTransfer(callIdentity, other);
}

void H323Connection::AwaitSetupResponse(const std::string& token, const std::string& callIdentity) {
  // Checked before the handler is asked for, so an incomplete request does not cause the services
  // to be made.
  if (token.empty() || callIdentity.empty()) return;
  if (H4502Handler* handler = GetH4502Handler()) handler->AwaitSetupResponse(token, callIdentity);
}

void H323Connection::AnswerTransferInvoke(int errorCode) {
  if (H4502Handler* handler = GetH4502Handler()) handler->AnswerTransfer(errorCode);
}

void H323Connection::SetTransferFlag() {
  if (H4502Handler* handler = GetH4502Handler()) handler->SetTransferFlag();
}

// The default refuses to be put on hold; a derived class overrides this to accept.
bool H323Connection::OnReceivedHoldReq() {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::OnReceivedHoldReq",
           "() Received hold request in base class!");
  return false;
}

bool H323Connection::OnReceivedActReq() {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::OnReceivedActReq",
           "() Received activate request in base class!");
  return false;
}

bool H323Connection::OnReceivedCTRequest(H323Connection&) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Connection::OnReceivedCTRequest",
           "() Received CT initiate in base class!");
  return false;
}

// The first reason sticks: after RemoteTermination, a later LocalTermination changes nothing.
// NumCallEndReasons stands for none set yet.
void H323Connection::SetCallEndReason(CallEndReason reason) {
  CallEndReason none = NumCallEndReasons;
  callEndReason.compare_exchange_strong(none, reason);
}

// Remembers the mutex that was actually taken, so that Unlock signals that one even if the slot
// has been given another in between.
void H323Connection::Lock() {
  if (PeekRefMutex()) {
    lockedMutex = PeekRefMutex()->WaitForStore(GetRefMutexSlot());
    return;
  }
  ownMutex.lock();
}

void H323Connection::Unlock() {
  if (Tools::SRefMutex* held = lockedMutex) {
    // Cleared before signalling: once the mutex is free, another thread may store its own value
    // here.
    lockedMutex = nullptr;
    held->Signal();
    return;
  }
  ownMutex.unlock();
}

const char* ToString(H323Connection::CallStates state) {
  static const char* const names[] = {"NoConnectionActive",       "AwaitingGatekeeperAdmission",
                                      "AwaitingTransportConnect", "AwaitingSignalConnect",
                                      "HasExecutedSignalConnect", "EstablishedConnection",
                                      "TransmitterSidePaused",    "ShuttingDownConnection"};
  // The cast turns a negative value into a large index, so it fails the bounds test too. The names
  // must stay in the order of the enumeration.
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
