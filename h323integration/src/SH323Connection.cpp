/*
 * Manages the lifetime of one H.323 call connection: its references to the leg and the transfer
 * partner, its release, its media address lookup and its timers. ClearConnection and
 * CleanUpOnTermination both release through SendRelease, and m_bCleared, tested and set under the
 * connection's lock, keeps them from doing it twice. ClearCall adds the removal from the
 * endpoint's table after a short lead. A running hold or transfer timer owns a reference to the
 * connection, which passes to whoever ends the run: the expiry handler or the function that stops
 * the timer.
 */
#include "h323integration/SH323Connection.h"

#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Capability.h"
#include "h323/H323Gatekeeper.h"
#include "h323/H323Transport.h"
#include "h323/Q931.h"
#include "h323integration/SH323BaseCall.h"
#include "SH323ConnTrace.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/Ref.h"
#include "velklib/Socket.h"
#include "velklib/ThreadPool.h"
#include "velklib/Trace.h"
#include <chrono>
#include <thread>


// The state's numeric value is the index, so the names must stay in the order of the enum. For
// example 4 gives "OnHoldActive", while 14, one past the last entry, gives the fallback text.
const char* ToString(SH323HoldState state) {
  static const char* const names[] = {
      "NoHold", "SentEmptyTCSActive", "WaitCLCActive", "SendNewOLCActive", "OnHoldActive",
      "StartedActivateActive", "WaitOLCActive", "StartedHoldPassive", "OnHoldPassive", "StartedActivatePassive",
      "StartedRmtHoldPassive", "WaitCLCRmtHoldPassive", "OnRemoteHoldPassive", "StartedRmtActPassive"};
  const int index = int(state);
  return index >= 0 && index < int(std::size(names)) ? names[index] : "<unknown hold state>";
}

SH323Connection::SH323Connection(SH323Endpoint& endpoint, unsigned callReference, const std::string& token,
                                 Tools::SRefMutex* mutex)
    : H323Connection(endpoint, callReference, token, mutex), endpoint(endpoint) {
  // Tunnelling is only ever switched off here; when the endpoint allows it, the setting of the
  // base class stands.
  if (!endpoint.UseH245Tunneling()) {
    SetH245Tunnelling(false);
    CONN_TRACE(Tools::TraceInfo, "SH323Connection::SH323Connection", " H.245 Tunneling disabled.");
  }
  StoreLocalCapabilities();
  VK_TRACE(Tools::TraceInfo3, SH323TraceModule(), this, GetCallReference(), "SH323Connection::SH323Connection", "()");
}

void SH323Connection::PrintOn(std::ostream& out) const { out << "() Connection " << GetCallToken(); }

SH323Connection::~SH323Connection() {
  // No reference is given back here, unlike in StopHoldTimer: a pending run holds one, so the
  // count cannot drop to zero and lead here while a run is outstanding.
  m_HoldTimer.Stop(true);
  m_DelayedTransferTimer.Stop(true);
  // The retired transport is owned by this object. It is closed and waited for before the delete,
  // so that it is not destroyed while still in use.
  if (m_RetiredEarlyH245 != nullptr) {
    m_RetiredEarlyH245->CloseAndWait();
    delete m_RetiredEarlyH245;
    m_RetiredEarlyH245 = nullptr;
  }
  EmptyLocalSet();
  // The loop goes over the addresses of the members, so each pointer is cleared as well as its
  // object deleted. A capability that was never created is null, and deleting null does nothing.
  for (H323Capability** slot : {&m_pG711aCap, &m_pG711uCap, &m_pG723Cap, &m_pG729Cap, &m_pG729ACap, &m_pGSMCap,
                                &m_pT38Cap, &m_pUICap}) {
    delete *slot;
    *slot = nullptr;
  }
  // A leg or partner still set holds a reference we took; give them back.
  if (SH323BaseCall* call = m_BaseCall.exchange(nullptr)) call->DecRef(__FILE__, __LINE__);
  if (m_DelayedTransferConn != nullptr) m_DelayedTransferConn->DecRef(__FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo3, SH323TraceModule(), this, GetCallReference(), "SH323Connection::~SH323Connection",
           "()");
}

// ---- The leg, the transfer partner, the side tag -------------------------------------------------------
// The leg and the transfer partner are held by member references: taken when set, given back when
// replaced or at the destruction; the getters hand the caller a reference of its own.

std::string SH323Connection::GetSideTag() const {
  // The pointer is read once, so the test and the call see the same leg. Without a leg the tag is
  // "?".
  SH323BaseCall* call = m_BaseCall;
  return call != nullptr ? call->GetSideTag() : "?";
}

void SH323Connection::SetBaseCall(SH323BaseCall* call) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Setting the same leg again must leave the count alone; otherwise the member would hold two
  // references and give back only one.
  if (call == m_BaseCall) return;
  if (call != nullptr) call->IncRef(__FILE__, __LINE__);
  SH323BaseCall* previous = m_BaseCall.exchange(call);
  // The old leg is released last, when the member no longer points to it, because this may be its
  // final reference.
  if (previous != nullptr) previous->DecRef(__FILE__, __LINE__);
}

// The reference is added under the same lock that SetBaseCall takes, so the leg cannot be replaced
// and released between the read and the IncRef. The caller has to give back a non-null result.
SH323BaseCall* SH323Connection::GetBaseCall() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  SH323BaseCall* call = m_BaseCall;
  if (call != nullptr) call->IncRef(__FILE__, __LINE__);
  return call;
}

// Links one direction only: the partner keeps its own pointer and has to be set or cleared
// separately, as HdlDelayedCTTout does. m_bDelayedBlindTransfer follows the pointer, so passing
// null also ends the delayed transfer state.
void SH323Connection::SetTransferredConnection(SH323Connection* other) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (other == m_DelayedTransferConn) return;
  if (other != nullptr) other->IncRef(__FILE__, __LINE__);
  SH323Connection* previous = m_DelayedTransferConn;
  m_DelayedTransferConn = other;
  m_bDelayedBlindTransfer = other != nullptr;
  if (previous != nullptr) previous->DecRef(__FILE__, __LINE__);
}

// A non-null result carries a reference for the caller, which keeps the partner alive even after
// the link itself is cleared.
SH323Connection* SH323Connection::GetTransferredConnection() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (m_DelayedTransferConn != nullptr) m_DelayedTransferConn->IncRef(__FILE__, __LINE__);
  return m_DelayedTransferConn;
}

// The call counts as connected from the signalling Connect on, before the connection is fully
// established, and stays so while the transmitter is paused.
bool SH323Connection::IsConnected() const {
  const CallStates state = GetConnectionState();
  return state == HasExecutedSignalConnect || state == EstablishedConnection || state == TransmitterSidePaused;
}

// ---- Release -------------------------------------------------------------------------------------------

void SH323Connection::SendRelease(const char* function) {
  // When the gatekeeper itself forced the end, it needs no disengage request from us. Otherwise
  // Adopt takes over the reference that GetGatekeeper hands out, and without a gatekeeper the step
  // is skipped.
  if (GetCallEndReason() != GatekeeperForcedTermination) {
    if (auto gatekeeper = Tools::SRef<H323Gatekeeper>::Adopt(H323Connection::GetEndPoint().GetGatekeeper(), VK_HERE))
      gatekeeper->DisengageRequest(*this, 1);
  }
  H245NegLogicalChannels* channels = GetLogicalChannels();
  CONN_TRACE(Tools::TraceInfo3, function,
             " fast start channels: " << GetFastStartChannels().size()
                                      << ", logical channels: " << (channels != nullptr ? channels->GetSize() : 0));
  if (channels != nullptr) channels->CloseAll();
  {
    SH323BaseCall* call = m_BaseCall;
    // The H.245 end session command needs a leg that is not in pass-through mode. This is why the
    // leg must still be set when the release is sent.
    if (call != nullptr && !call->PassThroughMode) {
      H323ControlPDU endSession;
      endSession.BuildEndSessionCommand(H245_EndSessionCommand::e_disconnect);
      WriteControlPDU(endSession);
    }
  }
  H323TransportTCP* signalling = GetSignallingChannel();
  // The ReleaseComplete comes last, after the media channels and the H.245 session have been
  // ended, and only if the signalling channel exists and is open.
  if (signalling != nullptr && signalling->IsOpen()) {
    H323SignalPDU release;
    const H225_ReleaseCompleteReason reason = GetReleaseCompleteReason();
    release.BuildReleaseComplete(*this, reason, GetQ931Cause());
    // A cause of 0 means that no Q.931 cause is set, so the trace shows the H.225 reason instead.
    // The message is built from both values in either case.
    if (GetQ931Cause() == 0)
      CONN_TRACE(Tools::TraceInfo, function,
                 " SEND H.225 ReleaseComplete (callRef=" << GetCallReference() << ", reason="
                                                         << (reason.GetObjectPtr() ? reason.GetTagName() : "none")
                                                         << ")");
    else
      CONN_TRACE(Tools::TraceInfo, function,
                 " SEND H.225 ReleaseComplete (callRef=" << GetCallReference() << ", cause=" << GetQ931Cause() << "='"
                                                         << Q931::CauseToString(GetQ931Cause()) << "')");
    WriteSignalPDU(release);
  }
}

void SH323Connection::ClearConnection() {
  static const char* const kName = "SH323Connection::ClearConnection";
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (m_bCleared) {
    CONN_TRACE(Tools::TraceInfo, kName, " Clear connection \"" << GetCallToken() << "\" already done!");
    return;
  }
  // This exit leaves m_bCleared false, so CleanUpOnTermination still sends the release later.
  if (endpoint.GetServiceType() == SH323Endpoint::ServiceGateway && GetConnectionState() == AwaitingSignalConnect) {
    CONN_TRACE(Tools::TraceInfo, kName, " Clear connection \"" << GetCallToken() << "\" skipped!");
    return;
  }
  // While the transport is still being connected, closing the channel breaks off the attempt. The
  // code then goes on with the normal clearing.
  if (endpoint.IsRunningOnServer() && GetConnectionState() == AwaitingTransportConnect) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " Clear connection \"" << GetCallToken()
                                      << "\" try to interrupt call signalling channel establishment...");
    if (H323TransportTCP* signalling = GetSignallingChannel()) signalling->Close();
  }
  CONN_TRACE(Tools::TraceInfo, kName, " Clear connection \"" << GetCallToken() << "\" ...");
  SendRelease(kName);
  m_bCleared = true;
  CONN_TRACE(Tools::TraceInfo, kName,
             " Clear connection \"" << GetCallToken() << "\" done, states: " << ToString(GetConnectionState())
                                    << " -> ShuttingDownConnection");
  SetConnectionState(ShuttingDownConnection);
}

bool SH323Connection::ClearCall(CallEndReason reason) {
  bool clearedBefore = false;
  {
    // Read before ClearConnection, which normally sets m_bCleared itself; read afterwards, a first
    // clearing would look like a repeated one.
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    clearedBefore = m_bCleared;
  }
  ClearConnection();
  H323EndPoint& stack = H323Connection::GetEndPoint();
  // The release went out with an earlier clearing, which waited its time, and the call has left the
  // table since: there is nothing left to wait for (the signalling thread that finds its channel
  // closed after the release would otherwise hold up the deletion waiting for it).
  if (clearedBefore && !Tools::SRef<H323Connection>::Adopt(stack.FindConnection(GetCallToken()), VK_HERE))
    return false;
  // The release goes out 100 ms before the connection leaves the table and its transports close. A
  // pool worker (the call hub's disconnect) does not wait for that: the endpoint's cleaner clears the
  // call then, and the worker goes on with its next item.
  constexpr int64_t releaseLead = 100;
  // A worker returns at once with the clearing due 100 ms later; another thread sleeps those 100
  // ms and then clears the call itself.
  if (Tools::SThreadPool::OnWorkerThread())
    return stack.ClearCallAfter(GetCallToken(), reason, Tools::STimeInterval(releaseLead));
  std::this_thread::sleep_for(std::chrono::milliseconds(releaseLead));
  return stack.ClearCall(GetCallToken(), reason);
}

void SH323Connection::CleanUpOnTermination() {
  static const char* const kName = "SH323Connection::CleanUpOnTermination";
  // Taken once and never given back: the tear-down runs once.
  if (cleanUpStarted.exchange(true)) return;
  {
    // The lock covers only the state change and the release. It is dropped before the waits below,
    // since a channel thread that needs it to finish could otherwise block them for good.
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    CONN_TRACE(Tools::TraceInfo, kName,
               " Connection \"" << GetCallToken() << "\" closing: reason=" << ToString(GetCallEndReason())
                                << ", states: " << ToString(GetConnectionState()) << " -> ShuttingDownConnection");
    SetConnectionState(ShuttingDownConnection);
    // The release is skipped if ClearConnection already sent it; the transports below are closed
    // in both cases.
    if (!m_bCleared) {
      SendRelease(kName);
      m_bCleared = true;
    }
  }
  if (H323TransportTCP* signalling = GetSignallingChannel()) signalling->CloseAndWait();
  if (H323TransportTCP* control = GetSeparateControlChannel()) control->CloseAndWait();
  // A hold procedure ends with the call; its timer's reference would keep the connection a while
  // (and past the process's end when it stops meanwhile).
  StopHoldTimer();
  CONN_TRACE(Tools::TraceInfo, kName, " Connection \"" << GetCallToken() << "\" terminated.");
}

// ---- Addresses -----------------------------------------------------------------------------------------

Tools::SIpAddress SH323Connection::FindSourceTSAP(int codecType, bool control) const {
  // These names serve the traces only; the lookup goes through MapCodecType. Type 2 is shown as
  // "G711u", and a negative or too large value as "Undefined".
  static const char* const names[] = {"Undefined", "G711a", "G711u", "G723", "G729", "GSM_FullRate", "T38"};
  const char* codecName = codecType >= 0 && codecType < int(std::size(names)) ? names[codecType] : "Undefined";
  const char* function = control ? "SH323Connection::GetSourceMediaCtrlTSAP" : "SH323Connection::GetSourceMediaTSAP";
  VkTCL::CodecType codec = VkTCL::CodecType::Undefined;
  VkTCL::SMediaChannelInfo found;
  if (m_BaseCall != nullptr && MapCodecType(codecType, codec)) {
    const VkTCL::SMediaChannelInfoList list = m_LocalMediaInfoList;
    if (list.FindCodec(codec, found)) {
      // Media and control share the IP address, and the control port is taken from the entry
      // rather than computed: with media on port 5004 and rtcpPort 5010, the control address gets
      // 5010.
      const Tools::SIpAddress address =
          control ? Tools::SIpAddress(found.address.GetAddress(), found.rtcpPort) : found.address;
      CONN_TRACE(Tools::TraceInfo3, function,
                 "(" << codecName << (control ? ") Source media control TSAP found: " : ") Source media TSAP found: ")
                     << address.AddressAsString() << ":" << address.GetPort());
      return address;
    }
  }
  CONN_TRACE(Tools::TraceWarning, function,
             "(" << codecName
                 << (control ? ") No source media control TSAP found! Local media channel info list: "
                             : ") No source media TSAP found! Local media channel info list: ")
                 << m_LocalMediaInfoList);
  return Tools::SIpAddress();
}

Tools::SIpAddress SH323Connection::GetSourceMediaTSAP(int codecType) const { return FindSourceTSAP(codecType, false); }

Tools::SIpAddress SH323Connection::GetSourceMediaCtrlTSAP(int codecType) const {
  return FindSourceTSAP(codecType, true);
}

// Without a preferred local address the caller receives a default-constructed one and has to
// expect it.
Tools::SInAddr SH323Connection::GetLocalInterfaceAddr() const {
  Tools::SInAddr address;
  if (Tools::SIPSocket::GetPreferredLocalAddress(address)) {
    CONN_TRACE(Tools::TraceInfo, "SH323Connection::GetLocalInterfaceAddr", "() Local interface address: " << address);
    return address;
  }
  CONN_TRACE(Tools::TraceInfo3, "SH323Connection::GetLocalInterfaceAddr", "() No preferred local interface address!");
  return Tools::SInAddr();
}

// ---- Timers --------------------------------------------------------------------------------------------

void SH323Connection::StartHoldTimer(int milliseconds) {
  // Stopping first gives back the reference of a run still pending, so two starts in a row leave
  // one reference, not two. The new one is taken before the timer is armed, since the run may
  // expire at once and release it.
  StopHoldTimer();
  IncRef(__FILE__, __LINE__);  // the run's reference
  m_HoldTimer = milliseconds;
}

void SH323Connection::StartDelayedTransferTimer(int milliseconds) {
  StopDelayedTransferTimer();
  IncRef(__FILE__, __LINE__);  // the run's reference, given back by its handler or when it is stopped
  m_DelayedTransferTimer = milliseconds;
}

// True means that a pending run was stopped and its reference given back here. On false there was
// no run to stop, or its handler is already at work and gives back the reference itself. The
// caller needs a reference of its own, as the DecRef may be the last.
bool SH323Connection::StopHoldTimer() {
  if (!m_HoldTimer.Stop(false)) return false;
  DecRef(__FILE__, __LINE__);  // the stopped run's reference
  return true;
}

bool SH323Connection::StopDelayedTransferTimer() {
  if (!m_DelayedTransferTimer.Stop(false)) return false;
  DecRef(__FILE__, __LINE__);  // the stopped run's reference
  return true;
}

void SH323Connection::HdlHoldTimeout() {
  static const char* const kName = "SH323Connection::HdlHoldTimeout";
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    // Only the two waiting states fall back to NoHold. In another state the hold procedure has
    // moved on, and a late expiry must not undo it.
    if (m_HoldState == SentEmptyTCSActive || m_HoldState == WaitCLCActive) {
      CONN_TRACE(Tools::TraceInfo, kName,
                 (m_HoldState == SentEmptyTCSActive ? " Timeout after sending empty TCS - nothing received -> no hold!"
                                                    : " Timeout after sending empty TCS - no CLC received -> no hold!"));
      m_bHoldTimedOut = true;
      m_HoldState = NoHold;
    }
  }
  // Stands outside the block so that the lock is released first; the lock object must not outlive
  // the connection it refers to.
  DecRef(__FILE__, __LINE__);  // the run's reference; may delete this
}

void SH323Connection::HdlEventsTimeout() {
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    // The flag is tested again under the lock, because the Connect may have gone out while the
    // timer was expiring. A connection that is shutting down sends none, but the flag is still
    // cleared below.
    if (m_bConnectWaitsForEvents && GetConnectionState() != ShuttingDownConnection) {
      CONN_TRACE(Tools::TraceInfo, "SH323Connection::HdlEventsTimeout",
                 " No capability set of the called phone -> connect without its telephone events.");
      SendConnectWithEvents("SH323Connection::HdlEventsTimeout");
    }
    m_bConnectWaitsForEvents = false;
  }
  DecRef(__FILE__, __LINE__);  // the run's reference; may delete this
}

// The flag is cleared before sending, so a later timeout does not send a second Connect. If
// sending fails, the call is cleaned up and cleared here, and the caller has nothing more to do
// than pass on the false.
bool SH323Connection::SendConnectWithEvents(const char* function) {
  m_bConnectWaitsForEvents = false;
  if (SndVkTclConnect()) return true;
  CONN_TRACE(Tools::TraceError, function, " Sending VkTCL Connect failed.");
  CnnctionCleanup(VkTCL::ResultFailure);
  ClearCall(LocalTermination);
  return false;
}

void SH323Connection::HdlDelayedCTTout() {
  static const char* const kName = "SH323Connection::HdlDelayedCTTout";
  CONN_TRACE(Tools::TraceWarning, kName, " Timeout while 'blind' call transfer -> cancel call!");
  // The counted reference keeps the partner valid through the steps below, although both links
  // between the two connections are cut on the way.
  if (SH323Connection* partner = GetTransferredConnection()) {
    // Cuts the partner's link to this connection and gives back the reference behind it. The run's
    // own reference still keeps this connection alive.
    partner->SetTransferredConnection(nullptr);
    partner->CnnctionCleanup(VkTCL::ResultCallCanceled);
    partner->ClearCall(LocalTermination);
    // The leg is detached only after ClearCall, because SendRelease looks at it to decide on the
    // end session command.
    partner->SetBaseCall(nullptr);
    // Our counted reference goes with it: the endpoint gives it back once the partner is out of use.
    H323Connection::GetEndPoint().ReleaseConnection(partner);
  }
  // Same order as for the partner: link, clean-up, clearing, and the leg last.
  SetTransferredConnection(nullptr);
  CnnctionCleanup(VkTCL::ResultCallCanceled);
  ClearCall(LocalTermination);
  // Has to follow ClearCall, whose clearing sets ShuttingDownConnection and would overwrite this
  // state.
  SetConnectionState(NoConnectionActive);
  SetBaseCall(nullptr);
  // The run's reference goes with this connection.
  H323Connection::GetEndPoint().ReleaseConnection(this);
}
