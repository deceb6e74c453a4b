// The call layer's signals to a client call: each becomes an event on the call's own event object;
// StartCall announces a new call to the client's phone, which hands the call to its client.
#include <cstdio>
#include <sstream>

#include "COM/ClCall.h"
#include "ClCallText.h"
#include "COM/ClEventImpl.h"
#include "VkTCL/Device.h"
#include "VkTCL/InfoMessage.h"
#include "com/GlobalInterfaceTable.h"
#include "media_settings/CompressionCodec.h"
#include "velklib/Utf8.h"

// Expands to code that uses this and GetConnectionId(), so it works just inside SClCall's member
// functions. name must be a string literal, because it is pasted onto "SClCall::" at compile time,
// and a comma in message must sit inside parentheses or quotes or the preprocessor splits the
// argument.
#define CALL_TRACE(level, name, message) \
  VK_TRACE(level, ::AdminCom::TraceModule(), this, GetConnectionId(), "SClCall::" name, message)

namespace {

using ClientCom::Narrow;
using ClientCom::Printed;

// The party's number and name for the client: empty when restricted.
void SetParty(SClEventRecord& record, size_t nameOffset, size_t numberOffset, const VkTCL::SAddressParams& party) {
  if (party.IsPresRestricted()) return;
  // An empty number or name is skipped, not written as an empty text, so its field stays as the
  // fresh record left it.
  if (!party.GetAddress().empty()) record.SetText(numberOffset, party.GetAddress());
  if (!party.GetName().empty()) record.SetText(nameOffset, party.GetName());
}

std::string PartyText(const VkTCL::SAddressParams& party) {
  return Narrow(party.GetAddress()) + " (" + Narrow(party.GetName()) + ")";
}

}  // namespace

// ---- value mappings -------------------------------------------------------------------------------------

int32_t SClCall::ToClientCallType(int type) { return type >= 1 && type <= 5 ? type : 0; }

// Folds the result into three values: 0 for success, 1 when the call was already on hold, 2 for
// every other result.
int32_t SClCall::ToClientHoldValue(int result) {
  if (result == VkTCL::ResultSuccess) return 0;
  return result == VkTCL::ResultCallAlreadyOnHold ? 1 : 2;
}

// Maps a call result to the reason number the client receives. A result without a case, success
// included, gives 0, and some results share a number, so the mapping cannot be reversed.
uint32_t SClCall::ToClientReason(int result, bool lateDisconnect) {
  uint32_t reason = 0;
  switch (result) {
    case VkTCL::ResultBusy: reason = 1; break;
    case VkTCL::ResultReject: reason = 2; break;
    case VkTCL::ResultCallCanceled: reason = 3; break;
    case VkTCL::ResultCallTransferred:
    case VkTCL::ResultCallDeflected: reason = 4; break;
    case VkTCL::ResultNoAnswer:
    case VkTCL::ResultScriptActionTimeout: reason = 6; break;
    case VkTCL::ResultTooLate: reason = 7; break;
    case VkTCL::ResultDirectCallImpossible: reason = 8; break;
    case VkTCL::ResultUnknownNumber: reason = 9; break;
    case VkTCL::ResultUnreachable: reason = 10; break;
    case VkTCL::ResultCallDiverted: reason = 11; break;
    case VkTCL::ResultCallRoutingFailed:
    case VkTCL::ResultDivertToCallerImpossible: reason = 12; break;
    case VkTCL::ResultPermissionDenied: reason = 13; break;
    case VkTCL::ResultNetworkCongestion: reason = 14; break;
    case VkTCL::ResultNoChannelAvailable: reason = 15; break;
    case VkTCL::ResultNumberChanged: reason = 16; break;
    case VkTCL::ResultIncompatibleDestination: reason = 17; break;
    case VkTCL::ResultBadFormatAddress: reason = 18; break;
  }
  // The top bit carries the late-disconnect flag beside the reason. ResultNoAnswer gives 6, or
  // 0x80000006 when late, so a reader has to mask that bit before comparing reasons.
  return lateDisconnect ? reason | 0x80000000u : reason;
}

// Works on a copy, so the caller's channel stays unchanged. It acts just when the configured codec
// name is exactly "comp" and the channel is G729; any other combination comes back as it was
// given.
VkTCL::SMediaChannelInfo SClCall::Substituted(const VkTCL::SMediaChannelInfo& channel, const std::string& codecName) {
  VkTCL::SMediaChannelInfo copy = channel;
  if (codecName == "comp" && copy.codec == VkTCL::CodecType::G729) {
    copy.codec = VkTCL::CodecType::G7231;
    // The packet time has to change together with the codec, since G.723.1 codes speech in 30 ms
    // frames and a value chosen for G.729 need not fit.
    copy.packetTime = 30;
  }
  return copy;
}

// Shared by the signals that fire SClETCallConnected, so they agree on where the media values sit.
// Offset 4 is left to the caller: SignalTonesAvailable writes 1 there and the others leave it
// unset.
void SClCall::SetMediaFields(SClEventRecord& record, const VkTCL::SMediaChannelInfo& channel) {
  record.SetWord(8, channel.address.GetRawAddress());
  record.SetWord(12, channel.address.GetPort());
  record.SetWord(16, channel.rtcpPort);
  record.SetWord(20, static_cast<uint32_t>(ToClientCodec(channel.codec)));
  record.SetWord(24, channel.packetTime);
}

// ---- firing ----------------------------------------------------------------------------------------------

void SClCall::FireCallEvent(const SClEventRecord& record) {
  // Signals arrive on the call layer's threads, so the event object is looked up through its
  // global interface cookie for each event instead of being kept as a raw pointer. A failed lookup
  // leaves through CheckHr as a _com_error, which SignalEvent turns into a refusal.
  Com::SComPtr<ICl6EventImpl> events;
  Com::CheckHr(CoGetItfFromGlb(m_EventCookie, ICl6EventImpl::Iid, events.PutVoid()));
  Com::SComPtr<ICl6EventErrorNotifier> notifier;
  // The call passes its own error notifier along with the event, which gives the event object an
  // interface on this call to report to.
  Com::CheckHr(QueryInterface(ICl6EventErrorNotifier::Iid, notifier.PutVoid()));
  events->FireEvent(&record, ICl6EventErrorNotifier::Iid, notifier.Get(),
                    reinterpret_cast<uintptr_t>(VkTCL::ConnectionPointerOf(GetConnectionId())));
}

// Last step of the signals that build a record; its result becomes theirs: 0 when the event was
// fired, 1 when a COM error stopped it.
int SClCall::SignalEvent(const SClEventRecord& record) {
  // An exception must not travel into the call layer's threads: a signal whose event cannot be fired
  // is refused.
  try {
    FireCallEvent(record);
    return 0;
  } catch (const _com_error& e) {
    TraceComError(this, AdminCom::TraceModule(), "SClCall::FireEvent", e, GetConnectionId());
  }
  return 1;
}

// ---- the signals ---------------------------------------------------------------------------------------

int SClCall::SignalDial(VkTCL::SAddressParams* number) {
  // A null number is treated as empty digits, and the event is still fired.
  const std::wstring digits = number ? number->GetAddress() : std::wstring();
  CALL_TRACE(Tools::TraceInfo3, "SignalDial",
             "(" << Narrow(digits) << ", sendingComplete=" << (number && number->GetComplete() ? "yes" : "no") << ")");
  SClEventRecord record;
  record.type = SClETDTMFDial;
  record.SetText(4, digits);
  return SignalEvent(record);
}

int SClCall::SignalHoldAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo*) {
  CALL_TRACE(Tools::TraceInfo3, "SignalHoldAck", "(" << VkTCL::CallResultName(result) << ") ");
  SClEventRecord record;
  record.type = SClETCallHold;
  record.SetWord(4, static_cast<uint32_t>(ToClientHoldValue(result)));
  return SignalEvent(record);
}

int SClCall::SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool earlyConnect) {
  // Exactly one channel is accepted. A null list, an empty one or one with two entries returns 1
  // before any state changes or event fires.
  if (!list || list->Size() != 1) {
    CALL_TRACE(Tools::TraceError, "SignalMediaInfo", "() more than one media channel info signaled -> fail call!");
    return 1;
  }
  CALL_TRACE(Tools::TraceInfo3, "SignalMediaInfo", "(" << Printed(*list) << (earlyConnect ? ", earlyconnect) " : ") "));
  // An early connect is accepted without an event, and m_PeerChannel keeps its former value
  // because the return comes before the store.
  if (earlyConnect) return 0;
  const VkTCL::SMediaChannelInfo channel = list->Front();
  {
    // The inner block ends the lock before the event is fired. std::mutex is not recursive, so
    // firing while holding it could deadlock if the delivery came back for the channel.
    std::lock_guard<std::mutex> guard(m_ChannelLock);
    m_PeerChannel = channel;
  }
  SClEventRecord record;
  record.type = SClETCallConnected;
  SetMediaFields(record, channel);
  return SignalEvent(record);
}

int SClCall::SignalAlerting(VkTCL::SAddressParams* address, int kind, int, int, bool redirected) {
  VkTCL::SAddressParams alerted = address ? *address : VkTCL::SAddressParams();
  CALL_TRACE(Tools::TraceInfo3, "SignalAlerting",
             "(" << Narrow(alerted.GetAddress()) << ",," << Narrow(alerted.GetName()) << "," << kind << ")");
  SClEventRecord record;
  record.type = SClETCallAlerting;
  // Reduces kind to a flag: 1 stays 1, while 0, 2 or any other value becomes 0.
  record.SetWord(4, kind == 1 ? 1 : 0);
  record.SetText(8, alerted.GetAddress());
  if (!alerted.GetName().empty() && !alerted.IsPresRestricted()) record.SetText(12, alerted.GetName());
  record.SetWord(16, redirected ? 1 : 0);
  return SignalEvent(record);
}

// The address argument and the first flag are not used; the parties are read from the connection
// in SignalConnectFull.
int SClCall::SignalConnect(VkTCL::SMediaChannelInfo* channel, bool, bool redirected, VkTCL::SAddressParams*) {
  return SignalConnectFull(channel, redirected);
}

// Common path for a plain connect and for successful join and activate acknowledgements. A null
// channel is replaced by a default-constructed one, so the event fires either way.
int SClCall::SignalConnectFull(VkTCL::SMediaChannelInfo* channel, bool redirected) {
  const VkTCL::SMediaChannelInfo given = channel ? *channel : VkTCL::SMediaChannelInfo();
  CALL_TRACE(Tools::TraceInfo3, "SignalConnect", "(" << Printed(given) << ") ");
  // Substitution comes before the store, so m_PeerChannel and the event describe the same channel.
  const VkTCL::SMediaChannelInfo copy = Substituted(given, VkMedia::GetDefaultCompressionCodec());
  {
    std::lock_guard<std::mutex> guard(m_ChannelLock);
    m_PeerChannel = copy;
  }
  SClEventRecord record;
  record.type = SClETCallConnected;
  SetMediaFields(record, copy);
  int destKind = 0, destId = 0;
  GetDestEntity(destKind, destId);
  // The client gets just the destination's id; destKind is there because GetDestEntity returns
  // both.
  record.SetWord(44, static_cast<uint32_t>(destId));
  VkTCL::SAddressParams peer, own, redirecting;
  GetPeerAddress(peer);
  GetOwnAddress(own);
  SetParty(record, 24, 28, peer);
  record.SetWord(32, redirected ? 1 : 0);
  if (redirected) {
    GetRedirAddress(redirecting);
    record.SetText(36, redirecting.GetAddress());
    record.SetText(40, redirecting.GetName());
    CALL_TRACE(Tools::TraceInfo3, "SignalConnect",
               "() From: " << PartyText(peer) << ") To: " << PartyText(own) << ") Redirecting: " << PartyText(redirecting));
  } else {
    CALL_TRACE(Tools::TraceInfo3, "SignalConnect", "() From: " << PartyText(peer) << " To: " << PartyText(own));
  }
  return SignalEvent(record);
}

int SClCall::SignalJoinConferenceAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo* channel) {
  // A failed join reaches the client as a disconnect that is not late: ResultBusy, for instance,
  // arrives as SClETCallDisconnected with reason 1.
  if (result != VkTCL::ResultSuccess) return SignalDisconnect(result, false, 0);
  return SignalConnectFull(channel, false);
}

int SClCall::SignalActivateAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo* channel) {
  return SignalJoinConferenceAck(result, channel);
}

int SClCall::SignalChargingInfo(const std::wstring& text, unsigned units, double amount) {
  CALL_TRACE(Tools::TraceInfo, "SignalChargingInfo", "(" << Narrow(text) << "," << units << "," << amount << ")");
  char money[64];
  // The cost is units times amount with two decimals: 3 units at 0.5 give "1.50", and the text
  // "Cost" then becomes "Cost 1.50". snprintf cuts the output to the buffer, so a huge amount is
  // shortened instead of overrunning it.
  std::snprintf(money, sizeof(money), "%#.2f", static_cast<double>(units) * amount);
  SClEventRecord record;
  record.type = SClETCallChargInfo;
  record.SetText(4, text + L" " + Tools::Utf8ToWide(money));
  return SignalEvent(record);
}

// extCause is written to the trace but is not part of the event; the client sees just the mapped
// reason and the late flag.
int SClCall::SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned extCause) {
  CALL_TRACE(Tools::TraceInfo3, "SignalDisconnect",
             "(" << VkTCL::CallResultName(result) << ", lateDisconnect=" << (lateDisconnect ? "true" : "false")
                 << ", extCause=" << extCause << ")");
  SClEventRecord record;
  record.type = SClETCallDisconnected;
  record.SetWord(4, ToClientReason(result, lateDisconnect));
  return SignalEvent(record);
}

// Fires the incoming-call event on this call's own event object, without going through the phone
// as StartCall does. A type outside 1 to 5, such as 7, is sent as 0.
int SClCall::SignalDirectCall(VkTCL::CallType type) {
  CALL_TRACE(Tools::TraceInfo3, "SignalDirectCall", "(" << VkTCL::CallTypeName(type) << ") ");
  SClEventRecord record;
  record.type = SClETIncomingCall;
  record.SetWord(4, static_cast<uint32_t>(ToClientCallType(type)));
  return SignalEvent(record);
}

int SClCall::SignalMediaInfoReq(Tools::SObject* request) {
  // dynamic_cast yields null both for a null request and for an object of another type; either way
  // a default channel is recorded and the event still fires.
  auto* channel = dynamic_cast<VkTCL::SMediaChannelInfo*>(request);
  const VkTCL::SMediaChannelInfo requested = channel ? *channel : VkTCL::SMediaChannelInfo();
  CALL_TRACE(Tools::TraceInfo3, "SignalMediaInfoReq", "(" << Printed(requested) << ")");
  {
    std::lock_guard<std::mutex> guard(m_ChannelLock);
    // Stored before firing, because the event carries nothing but its type: whoever handles it has
    // to find the requested channel here. It is kept apart from m_PeerChannel, which stays
    // untouched.
    m_RequestedChannel = requested;
  }
  SClEventRecord record;
  record.type = SClETCallMediaReq;
  return SignalEvent(record);
}

int SClCall::SignalTonesAvailable(Tools::SObject* info) {
  auto* channel = dynamic_cast<VkTCL::SMediaChannelInfo*>(info);
  const VkTCL::SMediaChannelInfo given = channel ? *channel : VkTCL::SMediaChannelInfo();
  CALL_TRACE(Tools::TraceInfo3, "SignalTonesAvailable", "(" << Printed(given) << ")");
  SClEventRecord record;
  record.type = SClETCallConnected;
  // Tells this event from the one SignalConnectFull fires with the same type, where this word is
  // not set.
  record.SetWord(4, 1);
  // The substituted channel goes into the event alone; unlike a full connect, this signal does not
  // store it in m_PeerChannel.
  SetMediaFields(record, Substituted(given, VkMedia::GetDefaultCompressionCodec()));
  VkTCL::SAddressParams peer, own;
  GetPeerAddress(peer);
  GetOwnAddress(own);
  SetParty(record, 24, 28, peer);
  const int result = SignalEvent(record);
  CALL_TRACE(Tools::TraceInfo3, "SignalTonesAvailable", "() From: " << PartyText(peer) << " To: " << PartyText(own));
  return result;
}

int SClCall::SignalTransferInfo(VkTCL::SAddressParams* address) {
  // A null address gives an event with empty texts, not a refusal.
  const VkTCL::SAddressParams target = address ? *address : VkTCL::SAddressParams();
  CALL_TRACE(Tools::TraceInfo3, "SignalTransferInfo", "(" << Narrow(target.GetAddress()) << ", " << Narrow(target.GetName()) << ")");
  SClEventRecord record;
  record.type = SClETTransferInfo;
  record.SetText(4, target.GetAddress());
  record.SetText(8, target.GetName());
  return SignalEvent(record);
}

int SClCall::SignalInfoMessage(VkTCL::SBaseInfoMessage* message) {
  auto* cti = dynamic_cast<VkTCL::SCTIInfoMessage*>(message);
  // Accepts exactly SCTIInfoMessage: dynamic_cast would also let derived classes through, and the
  // typeid comparison refuses them. The null test must come first, since typeid on a dereferenced
  // null pointer throws.
  if (!cti || typeid(*cti) != typeid(VkTCL::SCTIInfoMessage)) return 1;
  CALL_TRACE(Tools::TraceInfo, "SignalInfoMessage", "() " << Narrow(cti->Print()));
  SClEventRecord record;
  record.type = SClETInfoMsg;
  record.SetText(4, cti->GetFromAddress());
  record.SetWord(8, cti->GetFromIP().GetRawAddress());
  record.SetText(12, cti->GetToAddress());
  record.SetWord(16, cti->GetToIP().GetRawAddress());
  record.SetText(20, cti->GetText());
  return SignalEvent(record);
}

int SClCall::SignalCBReqDone(int type, VkTCL::CallResult result, int userId) {
  CALL_TRACE(Tools::TraceInfo3, "SignalCBReqDone",
             "() type: " << type << ", Result: " << VkTCL::CallResultName(result) << ", userid: " << userId);
  SClEventRecord record;
  record.type = SClETCBReqConf;
  record.SetWord(4, static_cast<uint32_t>(type));
  // The client learns just whether the request succeeded (0) or not (1); the precise result
  // appears in the trace alone.
  record.SetWord(8, result != VkTCL::ResultSuccess ? 1 : 0);
  record.SetWord(12, static_cast<uint32_t>(userId));
  return SignalEvent(record);
}

// Returns 0 once the phone has taken the call and 1 otherwise. Checks that fail inside the try
// block raise a COM error, so all failures meet at the end, where a creation reference still held
// is given up.
int SClCall::StartCall(int startValue, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* list) {
  // Once the IncomingCall event is queued, its delivery (another thread) may give up the creation
  // reference and the call layer its own before this returns: the call stays until then.
  const Com::SComPtr<SClCall> keep(this);
  try {
    VkTCL::SAddressParams called, caller, redirecting;
    GetCalledAddress(called);
    GetPeerAddress(caller);
    int redirKind = 0, redirEntity = 0;
    bool preferRedirFrom = false;
    // A nonzero return means there is no redirecting party. The entity is set back to 0 in case
    // the call wrote to it, and the redirecting address stays empty.
    if (GetRedirEntity(redirKind, redirEntity) == 0) {
      preferRedirFrom = IsPreferRedirFrom();
      GetRedirAddress(redirecting);
    } else {
      redirEntity = 0;
    }
    CALL_TRACE(Tools::TraceInfo, "StartCall",
               "(" << (list ? Printed(*list) : std::string()) << ", " << startValue << ", " << VkTCL::CallTypeName(type)
                   << ", " << Narrow(called.GetAddress()) << ", " << Narrow(called.GetName())
                   << ", sendingComplete=" << (called.GetComplete() ? "yes" : "no")
                   << ", supressCLI=" << (caller.IsPresRestricted() ? "YES" : "no") << ", "
                   << Narrow(caller.GetAddress()) << ", " << Narrow(caller.GetName())
                   << ", preferRedirFrom=" << (preferRedirFrom ? "YES" : "no")
                   << ", supressRedirAddress=" << (redirecting.IsPresRestricted() ? "YES" : "no")
                   << ", redirEntity=" << redirEntity << ", " << Narrow(redirecting.GetAddress()) << ", "
                   << Narrow(redirecting.GetName()) << ")");
    // Has to precede the use of device further down, where the phone's cookie is read from it.
    if (!DeviceReadable()) {
      CALL_TRACE(Tools::TraceError, "StartCall", "() device invalid, cannot not call");
      Com::IssueError(E_POINTER);
    }
    // Guarantees at least one entry, on which the later list->Front() depends.
    if (!list || list->Empty()) {
      CALL_TRACE(Tools::TraceError, "StartCall", "() source media channel info invalid, cannot not call");
      Com::IssueError(E_POINTER);
    }
    Com::SComPtr<ICl3EventImpl> events;
    Com::CheckHr(CoGetItfFromGlb(m_EventCookie, ICl3EventImpl::Iid, events.PutVoid()));
    // The event object is tied to the connection before the phone hears of the call, so it is
    // ready when the client starts using the call.
    Com::CheckHr(events->SetConnection(VkTCL::ConnectionPointerOf(GetConnectionId())));
    Com::SComPtr<ICl2PhoneInternal> phone;
    const int cookie = device->GetEndpointValue();
    // A cookie of 0 or less skips the lookup and leaves phone null, which ends in the same failure
    // as a phone that was not found.
    if (cookie > 0) Com::CheckHr(CoGetItfFromGlb(static_cast<uint32_t>(cookie), ICl2PhoneInternal::Iid, phone.PutVoid()));
    if (!phone) {
      CALL_TRACE(Tools::TraceError, "StartCall", "() could not find corresponging phone object.");
      Com::IssueError(E_POINTER);
    }
    int kind = 0, destEntity = 0, origEntity = 0;
    GetDestEntity(kind, destEntity);
    // Overwrites the kind from the line before; just the two entity ids are passed on.
    GetOrigEntity(kind, origEntity);
    // Restriction is judged separately for the caller and the redirecting party, and blanks both
    // number and name of the one concerned. The called party is passed as it is.
    const bool restricted = caller.IsPresRestricted(), redirRestricted = redirecting.IsPresRestricted();
    const std::wstring empty;
    const std::wstring callerNumber = restricted ? empty : caller.GetAddress();
    const std::wstring callerName = restricted ? empty : caller.GetName();
    const std::wstring redirNumber = redirRestricted ? empty : redirecting.GetAddress();
    const std::wstring redirName = redirRestricted ? empty : redirecting.GetName();
    const std::wstring calledNumber = called.GetAddress(), calledName = called.GetName();
    // Stored first: the client may answer, or the announcement fail on the delivering thread, before
    // this signal returns (a failed busy inquiry answers busy).
    m_CallType = type;
    {
      std::lock_guard<std::mutex> guard(m_ChannelLock);
      m_PeerChannel = list->Front();
    }
    // The strings go by address, so they are named locals that live until the call returns. The
    // redirecting entity is reduced to a flag: an id of 42 is sent as 1, and 0 as 0.
    HRESULT announced = phone->IncomingCall(ToClientCallType(type), &callerNumber, &callerName, &calledNumber, &calledName,
                                     &IClCall::Iid, static_cast<IClCall*>(this), redirEntity > 0 ? 1 : 0, &redirNumber,
                                     &redirName, reinterpret_cast<uintptr_t>(VkTCL::ConnectionPointerOf(GetConnectionId())),
                                     startValue, origEntity, destEntity);
    // Undoes the values stored before the announcement, so a refused call keeps neither a type nor
    // a peer channel. The guard is still held when the error is raised; unwinding frees it before
    // the handler runs.
    if (FAILED(announced)) {
      m_CallType = 0;
      std::lock_guard<std::mutex> guard(m_ChannelLock);
      m_PeerChannel = VkTCL::SMediaChannelInfo();
      Com::IssueError(announced);
    }
    // Extra channels do not fail the call; the first was already stored, and this just leaves a
    // warning.
    if (list->Size() > 1)
      CALL_TRACE(Tools::TraceWarning, "StartCall", "() more that ONE media channel info -> take the first one!");
    // From here on the event delivery gives the creation reference up.
    m_bHoldsCreationRef = false;
    return 0;
  } catch (const _com_error& e) {
    TraceComError(this, AdminCom::TraceModule(), "SClCall::StartCall", e, GetConnectionId());
  } catch (...) {
    // Catches whatever is not a COM error, so no exception of any type gets out to the call
    // layer's thread; it is traced as RPC_E_SERVERFAULT for want of an HRESULT of its own.
    TraceHResult(this, AdminCom::TraceModule(), "SClCall::StartCall", RPC_E_SERVERFAULT, GetConnectionId());
  }
  // No client will hold this call: the reference it was created with goes (the call layer holds its own).
  if (m_bHoldsCreationRef.exchange(false)) Release();
  // The call still exists here even after the Release above, because keep holds its reference
  // until the function returns.
  return 1;
}
