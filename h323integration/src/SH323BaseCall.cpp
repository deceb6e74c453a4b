/*
 * Carries the control layer's requests for one call leg over to the H.323 connection that serves
 * it. The Signal methods pass through Forward, which holds the connection for the length of the
 * call, traces the request and turns the handler's bool into 0 for success or 1 for failure;
 * SignalDisconnect does the same by hand, because it first has to choose a Q.931 cause or a
 * release reason. StartCall goes the other way round: it has the endpoint create the connection,
 * picks that up from this leg and then gives it the media offer. The counted references to the
 * connection and to the peer leg are the state these methods share, and Detach gives both back.
 */
#include "h323integration/SH323BaseCall.h"

#include "VkTCL/Device.h"
#include "asn/H225.h"
#include "h323/Q931.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

#include <iomanip>
#include <sstream>

// The message is pasted behind a <<, so it may itself be a chain of << operands. The macro uses
// this and therefore works only inside non-static members.
#define CALL_TRACE(level, function, message) \
  VK_TRACE((level), SH323TraceModule(), this, GetConnectionId(), (function), GetSideTag() << message)

namespace {

std::string Narrow(const std::wstring& text) { return Tools::ToNarrowString(text); }

// The H.225.0 ReleaseCompleteReason alternatives a disconnect may choose.
constexpr int kNoReason = -1;
// Held as int so that kNoReason, -1, can share a field with them; SignalDisconnect tests for it
// before casting to the unsigned tag.
constexpr int kNoPermission = H225_ReleaseCompleteReason::e_noPermission;
constexpr int kBadFormatAddress = H225_ReleaseCompleteReason::e_badFormatAddress;

}  // namespace

SH323BaseCall::SH323BaseCall(VkTCL::SDevice* device, int callNumber) : VkTCL::SBaseCall(device, callNumber) {
  VK_TRACE(Tools::TraceInfo3, SH323TraceModule(), this, GetConnectionId(), "SH323BaseCall::SH323BaseCall", "()");
}

// After Detach both pointers are null, so nothing is given back twice.
SH323BaseCall::~SH323BaseCall() {
  if (m_Connection != nullptr) {
    m_Connection->DecRef(__FILE__, __LINE__);
    m_Connection = nullptr;
  }
  if (m_PeerBaseCall != nullptr) {
    m_PeerBaseCall->DecRef(__FILE__, __LINE__);
    m_PeerBaseCall = nullptr;
  }
  VK_TRACE(Tools::TraceInfo3, SH323TraceModule(), this, GetConnectionId(), "SH323BaseCall::~SH323BaseCall", "()");
}

// The texts are indexed by code: 1 gives "Failure", while 5, the first code past the table, gives
// "Unknown error <5>".
std::string SH323BaseCall::ResultToString(unsigned code) {
  static const char* const texts[] = {"No error", "Failure", "Not implemented", "Invalid argument",
                                      "Direct call not possible"};
  if (code < std::size(texts)) return texts[code];
  return "Unknown error <" + std::to_string(code) + ">";
}

// ---- The connection and the peer leg --------------------------------------------------------------------
// Both are held by member references: taken when set, given back when replaced, at Detach or at the
// destruction; the getters hand the caller a reference of its own.

void SH323BaseCall::SetConnection(SH323Connection* connection) {
  // The member is cleared before DecRef, so that anything the release sets off no longer finds the
  // old connection here. The caller must hold a reference of its own to the new connection: if it
  // is the one already set, the leg's reference is given back before another is taken.
  if (m_Connection != nullptr) {
    SH323Connection* previous = m_Connection;
    m_Connection = nullptr;
    previous->DecRef(__FILE__, __LINE__);
  }
  if (connection == nullptr) return;
  // The leg takes over the connection's mutex, so that both count their references under the same
  // one. m_Connection is still null at this point, which keeps SetRefMutex from handing the mutex
  // back to the connection it came from.
  if (auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(connection->GetRefMutex(__FILE__, __LINE__), VK_HERE)) {
    SetRefMutex(mutex.Get(), __FILE__, __LINE__);
  }
  connection->IncRef(__FILE__, __LINE__);
  m_Connection = connection;
}

SH323Connection* SH323BaseCall::GetConnection() {
  SH323Connection* connection = m_Connection;
  if (connection != nullptr) connection->IncRef(__FILE__, __LINE__);
  return connection;
}

// A new mutex is passed on to the connection, because leg and connection have to go on sharing
// one.
void SH323BaseCall::SetRefMutex(Tools::SRefMutex* newMutex, const char* file, int line) {
  Tools::SRefMutexStore::SetRefMutex(newMutex, file, line);
  if (m_Connection != nullptr) m_Connection->SetRefMutex(newMutex, file, line);
}

// Each pointer is cleared before its reference is given back, so code reached from DecRef sees the
// leg as already separated. On a second call both are null and only DetachTclCall runs again.
void SH323BaseCall::Detach() {
  if (SH323Connection* connection = m_Connection) {
    m_Connection = nullptr;
    connection->DecRef(__FILE__, __LINE__);
  }
  if (SH323BaseCall* peer = m_PeerBaseCall) {
    m_PeerBaseCall = nullptr;
    peer->DecRef(__FILE__, __LINE__);
  }
  DetachTclCall();  // looks at the control-side leg under the call lock
}

// Setting the same peer again changes no count, and null just gives the current peer back.
void SH323BaseCall::SetPeerBaseCall(SH323BaseCall* peer) {
  if (peer == m_PeerBaseCall) return;
  // The new peer is taken before the previous one is released, since that release could otherwise
  // drop the last reference keeping the new one alive.
  if (peer != nullptr) peer->IncRef(__FILE__, __LINE__);
  SH323BaseCall* previous = m_PeerBaseCall;
  m_PeerBaseCall = peer;
  if (previous != nullptr) previous->DecRef(__FILE__, __LINE__);
}

SH323BaseCall* SH323BaseCall::GetPeerBaseCall() {
  SH323BaseCall* peer = m_PeerBaseCall;
  if (peer != nullptr) peer->IncRef(__FILE__, __LINE__);
  return peer;
}

// ---- Forwarding ------------------------------------------------------------------------------------------

template <class Receive, class Handler>
int SH323BaseCall::Forward(const char* function, const char* errorText, Receive&& receive, Handler&& handler) {
  // Adopt takes over the reference that GetConnection added, so the connection outlives the
  // handler even if the handler makes this leg let go of it. A leg without a connection answers 1
  // with no trace.
  auto connection = Tools::SRef<SH323Connection>::Adopt(GetConnection(), VK_HERE);
  if (!connection) return 1;
  // The receive callback runs only while this trace level is on. It must do nothing but format
  // text; work that the call depends on belongs in the handler.
  if (Tools::TraceTest(Tools::TraceInfo, SH323TraceModule())) {
    std::ostringstream line;
    receive(line);
    CALL_TRACE(Tools::TraceInfo, function, line.str());
  }
  int result = 0;
  if (!handler(*connection)) {
    CALL_TRACE(Tools::TraceError, function, errorText);
    result = 1;
  }
  return result;
}

// A null number is traced as empty and passed on as null, so HdlSignalDial has to cope with it.
int SH323BaseCall::SignalDial(VkTCL::SAddressParams* number) {
  return Forward(
      "SH323BaseCall::SignalDial", " Error at HandleSignalDial!",
      [&](std::ostream& out) {
        out << " RECV VkTCL SignalDial(" << (number ? Narrow(number->GetAddress()) : std::string())
            << ", sendingComplete=" << (number && number->GetComplete() ? "yes" : "no") << ")";
      },
      [&](SH323Connection& connection) { return connection.HdlSignalDial(number); });
}

// The result and the channel are dropped: the connection learns only that the hold was
// acknowledged.
int SH323BaseCall::SignalHoldAck(VkTCL::CallResult, VkTCL::SMediaChannelInfo*) {
  return Forward(
      "SH323BaseCall::SigStartHoldAck", " Error at HandleSignalHoldAck()!",
      [&](std::ostream& out) { out << " RECV VkTCL SignalHoldAck()"; },
      [&](SH323Connection& connection) { return connection.HdlSgnlHoldAck(); });
}

int SH323BaseCall::SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool earlyConnect) {
  return Forward(
      "SH323BaseCall::SignalMediaInfo", " Error at HandleSignalMediaInfo!",
      [&](std::ostream& out) {
        out << " RECV VkTCL SignalMediaInfo(";
        if (list) out << *list;
        out << ", " << int(earlyConnect) << ")";
      },
      [&](SH323Connection& connection) { return connection.HdlSgnlMediaInf(list, earlyConnect); });
}

int SH323BaseCall::SignalCallProceeding(VkTCL::SAddressParams* address, bool redirected) {
  return Forward(
      "SH323BaseCall::SignalCallProc", " Error at HandleSignalCallProceeding!",
      [&](std::ostream& out) {
        out << " RECV VkTCL SignalCallProceeding(" << (address ? Narrow(address->GetAddress()) : std::string()) << ")";
      },
      [&](SH323Connection& connection) {
        // The flag is set in the handler, not in the trace callback, so that it does not depend on
        // the trace level, and before HdlSgnlCallProc, so that this call already sees it. A leg
        // without an endpoint just skips it.
        SH323Endpoint* endpoint = GetH323Endpoint();
        if (endpoint != nullptr && endpoint->GetServiceType() == SH323Endpoint::ServiceServer)
          connection.AnsweredFastStart = true;
        return connection.HdlSgnlCallProc(address, redirected);
      });
}

int SH323BaseCall::SignalAlerting(VkTCL::SAddressParams* address, int, int, int, bool redirected) {
  return Forward(
      "SH323BaseCall::SignalAlerting", " Error at HandleSignalAlerting!",
      [&](std::ostream& out) {
        out << " RECV VkTCL SignalAlerting(" << (address ? Narrow(address->GetAddress()) : std::string()) << ")";
      },
      [&](SH323Connection& connection) { return connection.HdlSgnlAlerting(address, redirected); });
}

// Of the arguments only the channel and the redirected flag reach the connection; the first bool
// and the address are ignored.
int SH323BaseCall::SignalConnect(VkTCL::SMediaChannelInfo* channel, bool, bool redirected, VkTCL::SAddressParams*) {
  return Forward(
      "SH323BaseCall::SignalConnect", " Error at HandleSignalConnect!",
      [&](std::ostream& out) {
        out << " RECV VkTCL SignalConnect(";
        if (channel) out << *channel;
        out << ")";
      },
      [&](SH323Connection& connection) { return connection.HdlSgnlConnect(channel, redirected); });
}

int SH323BaseCall::SignalChargingInfo(const std::wstring& currency, unsigned units, double amount) {
  return Forward(
      "SH323BaseCall::SignalChargingInfo", " Error at HandleSignalChargingInfo()!",
      [&](std::ostream& out) {
        // The precision limits the trace to five significant digits, 12.3456 appearing as 12.346;
        // the connection receives the full amount.
        out << " RECV VkTCL SignalChargingInfo(" << Narrow(currency) << ", " << units << ", " << std::setprecision(5)
            << amount << ")";
      },
      [&](SH323Connection& connection) { return connection.HdlSgnlChargInfo(currency, units, amount); });
}

int SH323BaseCall::SignalMediaInfoReq(Tools::SObject* request) {
  return Forward(
      "SH323BaseCall::SignalMediaInfoRq", " Error at HandleSignalMediaInfoReq!",
      [&](std::ostream& out) {
        out << " RECV VkTCL SignalMediaInfoReq(";
        if (request) out << *request;
        out << ")";
      },
      [&](SH323Connection& connection) { return connection.HdlSgnlMedInfRq(request); });
}

int SH323BaseCall::SignalTonesAvailable(Tools::SObject* tones) {
  return Forward(
      "SH323BaseCall::SignalTonesAvail", " Error at HandleSignalTonesAvailable()!",
      [&](std::ostream& out) {
        out << " RECV VkTCL SignalTonesAvailable(";
        if (tones) out << *tones;
        out << ")";
      },
      [&](SH323Connection& connection) { return connection.HdlSgnlTnsAvail(tones); });
}

// Unlike the other signals, this one refuses null before forwarding, so HdlSignalInfoMsg can count
// on a message.
int SH323BaseCall::SignalInfoMessage(VkTCL::SBaseInfoMessage* message) {
  if (message == nullptr) return 1;
  return Forward(
      "SH323BaseCall::SigInfoMessage", " Error at HandleSignalInfoMessage()!",
      [&](std::ostream& out) { out << " RECV VkTCL SignalInfoMessage()"; },
      [&](SH323Connection& connection) { return connection.HdlSignalInfoMsg(message); });
}

// ---- Disconnect --------------------------------------------------------------------------------------------

SH323BaseCall::ReleaseMapping SH323BaseCall::MapCallResult(VkTCL::CallResult result, bool lateDisconnect) {
  // Every mapping carries either a Q.931 cause with kNoReason or cause 0 with a release reason,
  // never both. The texts open with ")" because SignalDisconnect's trace has already written
  // "SignalDisconnect(" and the result's name in front of them.
  static const char* const kNormal = ") -> Clear call (cause=NormalCallClearing)";
  switch (result) {
    case VkTCL::ResultFailure: return {41, kNoReason, ") -> Clear call (cause=TemporaryFailure)"};
    case VkTCL::ResultBusy: return {17, kNoReason, ") -> Clear call (cause=UserBusy)"};
    case VkTCL::ResultReject: return {21, kNoReason, ") -> Clear call (cause=CallRejected)"};
    case VkTCL::ResultNoAnswer: return {19, kNoReason, ") -> Clear call (cause=NoAnswerFromUser)"};
    case VkTCL::ResultUnknownNumber: return {1, kNoReason, ") -> Clear call (cause=UnallocatedNumber)"};
    // RFC 3398: the SIP side's 480 Temporarily Unavailable.
    case VkTCL::ResultUnreachable: return {20, kNoReason, ") -> Clear call (cause=SubscriberAbsent)"};
    case VkTCL::ResultNetworkCongestion: return {42, kNoReason, ") -> Clear call (cause=NetworkCongestion)"};
    // Here and for ResultPermissionDenied the moment matters. A bad address gives the reason
    // badFormatAddress at first, but cause 28 and no reason once lateDisconnect is set.
    case VkTCL::ResultBadFormatAddress:
      if (lateDisconnect) return {28, kNoReason, ") -> Clear call (cause=InvalidNumberFormat)"};
      return {0, kBadFormatAddress, ") -> Clear call (reason=badFormatAddress)"};
    case VkTCL::ResultCallIgnored: return {18, kNoReason, ") -> Clear call (cause=NoUserResponding)"};
    case VkTCL::ResultPermissionDenied:
      if (lateDisconnect) return {63, kNoReason, ") -> Clear call (cause=ServiceOrOptionNotAvailable)"};
      return {0, kNoPermission, ") -> Clear call (reason=NoPermission)"};
    case VkTCL::ResultIncompatibleDestination: return {88, kNoReason, ") -> Clear call (cause=IncompatibleDestination)"};
    case VkTCL::ResultNumberChanged: return {22, kNoReason, ") -> Clear call (cause=NumberChanged)"};
    case VkTCL::ResultNoChannelAvailable: return {34, kNoReason, ") -> Clear call (cause=NoChannelAvailable)"};
    // Results without a case of their own, ResultCallDisconnected among them, count as normal
    // clearing.
    default: return {16, kNoReason, kNormal};
  }
}

int SH323BaseCall::SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned externalCause) {
  static const char* const kName = "SH323BaseCall::SignalDisconnect";
  SH323Endpoint* endpoint = GetH323Endpoint();
  // During shutdown the request is reported as done while connection and references stay
  // untouched.
  if (endpoint != nullptr && endpoint->IsShutdownInProgress()) {
    CALL_TRACE(Tools::TraceInfo, kName,
               " RECV VkTCL SignalDisconnect(" << VkTCL::CallResultName(result)
                                               << ") -> Ignoring it because shutdown is already in progress!");
    return 0;
  }
  unsigned cause = 0;
  // NoIndex means that no reason is chosen. It stays that way for an external cause and for
  // mappings that yield only a cause.
  H225_ReleaseCompleteReason reason(SAsnChoice::NoIndex, AsnUniversal);
  auto connection = Tools::SRef<SH323Connection>::Adopt(GetConnection(), VK_HERE);
  // With no connection there is no handler to run the release, so the leg detaches itself and
  // reports success. The normal path below does not call Detach here.
  if (!connection) {
    CALL_TRACE(Tools::TraceWarning, kName,
               " RECV VkTCL SignalDisconnect(" << VkTCL::CallResultName(result)
                                               << ") -> Ignoring it because no H323Connection available!");
    Detach();
    return 0;
  }
  if (externalCause != 0) {
    // A Q.931 cause has seven bits; the mask drops the octet's extension bit, so that 0x90 becomes
    // 16. An external cause takes precedence over the mapping of result.
    cause = externalCause & 0x7F;
    CALL_TRACE(Tools::TraceInfo, kName, " RECV VkTCL SignalDisconnect(Q.931 cause=" << Q931::CauseToString(cause) << ")");
  } else {
    const ReleaseMapping mapping = MapCallResult(result, lateDisconnect);
    cause = mapping.cause;
    if (mapping.reason != kNoReason) reason.SetTag(unsigned(mapping.reason), AsnDefaultTagClass);
    CALL_TRACE(Tools::TraceInfo, kName, " RECV VkTCL SignalDisconnect(" << VkTCL::CallResultName(result) << mapping.text);
  }
  // Both values are stored before HdlSgnlDisc so that they are in place when it clears the call.
  // Both are set each time, even if empty, which replaces anything left from before. The handler
  // itself gets externalCause unmasked.
  connection->SetQ931Cause(cause);
  connection->SetReleaseCompleteReason(reason);
  int answer = 0;
  if (!connection->HdlSgnlDisc(result, lateDisconnect, externalCause)) {
    CALL_TRACE(Tools::TraceError, kName, " Error at HandleSignalDisconnect()!");
    answer = 1;
  }
  return answer;
}

// ---- The outgoing call -----------------------------------------------------------------------------------

int SH323BaseCall::StartCall(int value, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* offered) {
  // Returns 0 when the call was started or the request was answered on the spot, and 1 on failure.
  // The failure paths return without calling Detach, so a connection already made remains attached
  // to the leg.
  static const char* const kName = "SH323BaseCall::StartCall";
  VkTCL::SAddressParams called, peer, redirecting;
  GetCalledAddress(called);
  GetPeerAddress(peer);
  bool preferRedirFrom = false;
  int entityType = 0, entityId = 0;
  // A result of 0 means that there is a redirecting party. Otherwise the address stays empty and
  // the flag false; within this method both serve the trace only.
  if (GetRedirEntity(entityType, entityId) == 0) {
    GetRedirAddress(redirecting);
    preferRedirFrom = IsPreferRedirFrom();
  }
  // A copy, with null becoming an empty list, so the rest of the method needs no null check and
  // never alters the caller's list.
  const VkTCL::SMediaChannelInfoList offer = offered != nullptr ? *offered : VkTCL::SMediaChannelInfoList();
  CALL_TRACE(Tools::TraceInfo, kName,
             " RECV VkTCL StartCall(" << offer << ", " << unsigned(value) << ", " << VkTCL::CallTypeName(type) << ", "
                                      << Narrow(called.GetAddress()) << ", " << Narrow(called.GetName())
                                      << ", sendingComplete=" << (called.GetComplete() ? "yes" : "no")
                                      << ", supressCLI=" << (peer.IsPresRestricted() ? "YES" : "no") << ", "
                                      << Narrow(peer.GetAddress()) << ", " << Narrow(peer.GetName())
                                      << ", preferRedirFrom=" << (preferRedirFrom ? "YES" : "no")
                                      << ", supressRedirAddress=" << (redirecting.IsPresRestricted() ? "YES" : "no")
                                      << ", " << Narrow(redirecting.GetAddress()) << ", "
                                      << Narrow(redirecting.GetName()) << ")");
  // Busy queries and notifications are settled before the device is looked at, so they succeed
  // even for a device without an address. Each is answered first and detached afterwards, because
  // Detach ends the tie to the control side that the answer needs.
  if (type == VkTCL::CallType::BusyInfoReq) {
    CALL_TRACE(Tools::TraceInfo, kName, " Confirm 'BusyInfoReq' with 'free' for H.323 endpoints");
    BusyInfo(0);
    Detach();
    return 0;
  }
  if (type == VkTCL::CallType::Notification) {
    CALL_TRACE(Tools::TraceInfo, kName, " Discard 'CallNotification' for H.323 endpoint");
    Disconnect(VkTCL::ResultCallDisconnected, false, 0);
    Detach();
    return 0;
  }
  VkTCL::SDevice* device = GetDevice();
  if (device == nullptr) {
    CALL_TRACE(Tools::TraceError, kName, " Cannot get device.");
    return 1;
  }
  const Tools::SIpAddress deviceAddress = device->GetIPAddress();
  // Comparing equal to a default-constructed address means that the device has never been given
  // one.
  if (deviceAddress.Compare(Tools::SIpAddress()) == 0) {
    CALL_TRACE(Tools::TraceError, kName, " IP address of device not initialised!");
    return 1;
  }
  SH323Endpoint* endpoint = GetH323Endpoint();
  if (endpoint == nullptr) {
    CALL_TRACE(Tools::TraceError, kName, " Invalid pointer to H.323 endpoint!");
    return 1;
  }
  // The endpoint connects to the device's address: on the server at the port the device registered,
  // elsewhere at the device's own port when it has one.
  std::string target = deviceAddress.AddressAsString();
  // Off the server, port 1720 adds ":1720" to the host, while port 0 adds nothing and leaves the
  // choice of port to the endpoint.
  if (!endpoint->IsRunningOnServer() && deviceAddress.GetPort() != 0)
    target.append(":").append(std::to_string(deviceAddress.GetPort()));
  VkTCL::SAddressParams destination;
  destination.SetAddress(Tools::ToWideString(target));
  if (!endpoint->MakeOutgoingCall(destination, this)) {
    CALL_TRACE(Tools::TraceError, kName, " Cannot make outgoing H.323 call to " << deviceAddress.AddressAsString());
    return 1;
  }
  // MakeOutgoingCall was given this leg and is expected to have attached the new connection to it.
  // Its true result does not prove that, hence the separate check.
  auto connection = Tools::SRef<SH323Connection>::Adopt(GetConnection(), VK_HERE);
  if (!connection) {
    CALL_TRACE(Tools::TraceError, kName,
               " Invalid connection pointer after making outgoing H.323 call to " << deviceAddress.AddressAsString());
    return 1;
  }

  VkTCL::SMediaChannelInfo t38;
  // t38 holds the offered entry only if this is true; the uses below all sit under that test.
  const bool offersT38 = offer.FindCodec(VkTCL::CodecType::T38, t38);
  bool copied = false;
  if (endpoint->GetServiceType() == SH323Endpoint::ServiceServer && offersT38) {
    // The comparison entry is T.38 with an empty media address and default values. An offer equal
    // to it names the codec but no place to send to, so the channel has to be reopened later.
    const VkTCL::SMediaChannelInfo bare(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::T38, 0, -1);
    if (t38.Compare(bare) == 0) {
      CALL_TRACE(Tools::TraceInfo, kName, " Set flag for reopening T.38 using empty/full TCS later.");
      connection->m_bReopenT38Later = true;
    }
    // Independent of the flag above: an H323Client takes this path whether or not its T.38 entry
    // was bare, and other device types may get the flag alone.
    if (device->GetDeviceType() == VkTCL::DeviceType::H323Client) {
      CALL_TRACE(Tools::TraceInfo, kName, " T.38 caps: " << t38.t38);
      CALL_TRACE(Tools::TraceInfo, kName,
                 " Doing simulation of T.38 stream switching similar to H.323 Annex D chapter D.5");
      connection->IsDoingT38StreamSwitch = true;
      // The simulated switch needs an audio codec beside T.38, so G.711u is added if missing: an
      // offer of T.38 alone becomes T.38 and G.711u, while one that already has both stays as it
      // is.
      VkTCL::SMediaChannelInfoList list = offer;
      VkTCL::SMediaChannelInfo g711u;
      if (!list.FindCodec(VkTCL::CodecType::G711u, g711u))
        list.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::G711u, 20, -1));
      connection->m_LocalMediaInfoList = list;
      copied = true;
    }
  }
  // Skipped after the branch above, since the plain offer would overwrite the extended list.
  if (!copied) connection->m_LocalMediaInfoList = offer;

  int result = 0;
  // MapCap works on the list stored in the connection, so the assignment has to come first.
  if (!connection->MapCap(connection->m_LocalMediaInfoList)) {
    CALL_TRACE(Tools::TraceError, kName,
               " Cannot map media info list \"" << connection->m_LocalMediaInfoList
                                                << "\" to H.323 capabilities -> Cleanup connection!");
    result = 1;
  } else {
    // Overlap sending and the leg's own address, which becomes the called one, are set only once
    // the capabilities could be mapped.
    connection->m_bOverlapSending = true;
    SetOwnAddress(&called);
  }
  return result;
}
