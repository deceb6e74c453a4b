// The client call's life and the client's requests: each request becomes a request of the leg to its
// control-side call; the answers come back as signals (ClCallSignals.cpp).
#include "COM/ClCall.h"
#include "ClCallText.h"

#include <new>
#include <optional>
#include <sstream>

#include "COM/ClEndpoint.h"
#include "COM/ClEventImpl.h"
#include "VkTCL/Device.h"
#include "VkTCL/InfoMessage.h"
#include "com/GlobalInterfaceTable.h"
#include "velklib/Ref.h"
#include "velklib/Utf8.h"

// Puts the connection id into the trace line. The method name is joined to "SClCall::" as adjacent
// literals, so `name` must be a string literal; TwoCallRequest, which gets its name as a variable,
// calls VK_TRACE itself.
#define CALL_TRACE(level, name, message) \
  VK_TRACE(level, ::AdminCom::TraceModule(), this, GetConnectionId(), "SClCall::" name, message)

namespace {

// Win32 ERROR_BUSY as an HRESULT, 0x800700AA; Dial returns it when calls are throttled.
constexpr HRESULT HR_BUSY = HRESULT_FROM_WIN32(170);

using ClientCom::Narrow;
using ClientCom::Printed;

// The call mutex held for a scope (nothing when the call has none yet).
class SCallLock {
public:
  explicit SCallLock(Tools::SRefMutexStore& store) {
    // An empty optional has nothing to release when the scope ends.
    if (store.PeekRefMutex()) guard.emplace(store.GetRefMutexSlot(), __FILE__, __LINE__);
  }

private:
  std::optional<Tools::SWaitAndSignal> guard;
};

}  // namespace

namespace ClientCom {

// The constructor reports failure by throwing. A _com_error is traced here and becomes null, so
// callers have to test the pointer.
Com::SComPtr<SClCall> CreateSClCall() {
  try {
    return Com::MakeObject<SClCall>();
  } catch (const _com_error& e) {
    STraceCOMError::TraceComError(nullptr, AdminCom::TraceModule(), "SClCall::SClCall", e);
  }
  return nullptr;
}

}  // namespace ClientCom

// ---- value mappings -------------------------------------------------------------------------------------

int SClCall::ToTclCodec(int32_t codec) {
  // A client codec not listed here counts as G711a. That matters in Activate and SetAudioAddress,
  // which compare the translated values.
  switch (codec) {
    case SClG711u: return VkTCL::CodecType::G711u;
    case SClG723: return VkTCL::CodecType::G7231;
    case SClG729: return VkTCL::CodecType::G729;
  }
  return VkTCL::CodecType::G711a;
}

int32_t SClCall::ToClientCodec(int codec) {
  // Codecs from G711a to G729 go out with their number unchanged; a number outside that range
  // becomes SClMaxCodec.
  return codec >= VkTCL::CodecType::G711a && codec <= VkTCL::CodecType::G729 ? codec : SClMaxCodec;
}

VkTCL::CallResult SClCall::ToTclRejectResult(int32_t reason) {
  // A reason other than ignore or busy, unknown values included, ends the call as a plain reject.
  switch (reason) {
    case SClRRIgnore: return VkTCL::ResultUnreachable;
    case SClRRBusy: return VkTCL::ResultBusy;
  }
  return VkTCL::ResultReject;
}

int SClCall::ToTclBusyValue(int32_t state) {
  // Free is 0 and busy is 2 for the call layer; a client state that is neither goes as 1.
  switch (state) {
    case SClBIFree: return 0;
    case SClBIBusy: return 2;
  }
  return 1;
}

// ---- life ---------------------------------------------------------------------------------------------

SClCall::SClCall() : VkTCL::SBaseCall(nullptr, 0) {
  Com::SComPtr<ICl6EventImpl> events;
  Com::CheckHr(ClientCom::CreateEventImpl(ICl6EventImpl::Iid, events.PutVoid()));
  // The event object lives in the global interface table, and the call keeps only the cookie.
  // Methods fetch the interface through it when needed, whichever thread they run on. A failure in
  // either step throws out of the constructor.
  Com::CheckHr(CoRegItfInGlb(events.Get(), ICl6EventImpl::Iid, &m_EventCookie));
  CALL_TRACE(Tools::TraceInfo3, "SClCall", "()");
}

SClCall::~SClCall() {
  DetachTclCall();
  // The member is cleared before the reference is dropped, so code run by the release does not
  // find the old device through this call.
  if (VkTCL::IsReadable(device)) {
    VkTCL::SDevice* old = device;
    device = nullptr;
    VK_DECREF(old);
  }
  if (m_EventCookie) CoRevItfFromGlb(m_EventCookie);
  // The exchange takes the cookie out in one step, so it is revoked once; 0 means that no notifier
  // is registered.
  if (const uint32_t cookie = m_ErrorNotifierCookie.exchange(0)) CoRevItfFromGlb(cookie);
  CALL_TRACE(Tools::TraceInfo3, "~SClCall", "()");
}

// The object has two counts, the call layer's and COM's, and a reference from the call layer
// raises both. The result is the COM count, while the trace shows the other.
int SClCall::IncRef(const char* file, int line) {
  const int count = Tools::SRefCnt::IncRef(file, line);
  CALL_TRACE(Tools::TraceInfo3, "IncRef", "() " << count);
  return static_cast<int>(AddRef());
}

int SClCall::DecRef(const char* file, int line) {
  // Only lowers the call layer's count, since the end of the object's life is left to Release.
  // Trace before Release, because the object may be gone afterwards.
  const int count = Tools::SRefCnt::DecRefWithoutDelete(file, line);
  CALL_TRACE(Tools::TraceInfo3, "DecRef", "() " << count);
  return static_cast<int>(Release());
}

bool SClCall::DeviceReadable() const { return VkTCL::IsReadable(device); }

// Hands out a copy made under the lock, so the caller can read it while another thread replaces
// the channel.
VkTCL::SMediaChannelInfo SClCall::PeerChannel() const {
  std::lock_guard<std::mutex> guard(m_ChannelLock);
  return m_PeerChannel;
}

VkTCL::SMediaChannelInfo SClCall::RequestedChannel() const {
  std::lock_guard<std::mutex> guard(m_ChannelLock);
  return m_RequestedChannel;
}

// ---- the internal interface -----------------------------------------------------------------------

HRESULT SClCall::SetDevice(VkTCL::SDevice* newDevice) {
  try {
    if (VkTCL::IsReadable(device)) {
      VkTCL::SDevice* old = device;
      device = nullptr;
      VK_DECREF(old);
    }
    // The old device has been let go by now, so a pointer refused here leaves the call without a
    // device.
    if (!VkTCL::IsReadable(newDevice)) Com::IssueError(E_POINTER);
    device = newDevice;
    // The call's own reference, given back by the next SetDevice or by the destructor.
    VK_INCREF(device);
    return S_OK;
  } catch (const _com_error& e) {
    VK_TRACE(Tools::TraceError, ::AdminCom::TraceModule(), nullptr, 0, "SClCall::SetDevice",
             "00000000 00000000 Internal method call SClCall::SetDevice failed, error "
                 << STraceCOMError::ErrorText(e.Error()));
    return e.Error();
  } catch (...) {
    STraceCOMError::TraceHResult(this, AdminCom::TraceModule(), "SClCall::SetDevice", RPC_E_SERVERFAULT);
    return RPC_E_SERVERFAULT;
  }
}

// Reports the call to the PBX once and gives the client its connection id. A repeated call only
// returns the id and passes it to the event object again.
HRESULT SClCall::StartIncomingCall(uintptr_t* connection) {
  return AdminCom::RunMethod(this, "SClCall::StartIncomingCall", {}, [&]() -> HRESULT {
    if (!connection) Com::IssueError(E_POINTER);
    if (!m_bIncomingReported) {
      SClEndpoint* endpoint = ClientCom::GetClientEndpoint();
      // A missing client endpoint counts as a refusal, like an error from the endpoint.
      const int result = endpoint ? endpoint->VkTCL::SBaseEndpoint::IncomingCall(this) : VkTCL::TclFailed;
      if (result != 0) {
        CALL_TRACE(Tools::TraceError, "StartIncomingCall", "() the PBX refused the call: " << result);
        Com::IssueError(E_FAIL);
      }
      // Set only after the PBX took the call, so a refused call can be started again. If the event
      // object fails below, the flag stays set and a retry does not report the call twice.
      m_bIncomingReported = true;
    }
    *connection = GetConnectionId();
    Com::SComPtr<ICl3EventImpl> events;
    Com::CheckHr(CoGetItfFromGlb(m_EventCookie, ICl3EventImpl::Iid, events.PutVoid()));
    Com::CheckHr(events->SetConnection(VkTCL::ConnectionPointerOf(GetConnectionId())));
    return S_OK;
  });
}

HRESULT SClCall::SetConnection(uintptr_t value) {
  SetConnectionId(static_cast<unsigned long>(value));
  return S_OK;
}

HRESULT SClCall::LowerProxySec(int32_t flag) {
  // Only remembered here; the event object learns of it at the next SetEventInterface, so the flag
  // has to be set before that.
  m_bAlwaysLowerProxySec = flag != 0;
  CALL_TRACE(Tools::TraceInfo3, "LowerProxySec", "(" << flag << ")");
  return S_OK;
}

HRESULT SClCall::SetErrorNotifier(IUnknown* notifier) {
  uint32_t cookie = 0;
  // The new notifier is registered before the old one is revoked, so a failure leaves the old one
  // in place.
  const HRESULT hr = CoRegItfInGlb(notifier, IID_IUnknown, &cookie);
  if (SUCCEEDED(hr))
    if (const uint32_t old = m_ErrorNotifierCookie.exchange(cookie)) CoRevItfFromGlb(old);
  return hr;
}

// Ends what the client can no longer answer because an event did not reach it. A pending busy
// request is answered with 2, the value ToTclBusyValue gives for busy; other calls are
// disconnected as unreachable.
HRESULT SClCall::EventFailed(const SClEventRecord* record, HRESULT hr) {
  CALL_TRACE(Tools::TraceInfo3, "EventFailed",
             "(Evt=" << SClEventTypeString(record ? record->type : -1) << ", hr=" << STraceCOMError::ErrorText(hr) << ")");
  if (m_CallType == VkTCL::CallType::BusyInfoReq)
    VkTCL::SBaseCall::BusyInfo(2);
  else
    VkTCL::SBaseCall::Disconnect(VkTCL::ResultUnreachable, false, 0);
  return S_OK;
}

HRESULT SClCall::ProxySecurityLowered(const SClEventRecord* record, HRESULT hr) {
  CALL_TRACE(Tools::TraceInfo3, "ProxySecurityLowered",
             "(Evt=" << SClEventTypeString(record ? record->type : -1) << ", hr=" << STraceCOMError::ErrorText(hr) << ")");
  Com::SComPtr<IUnknown> owner;
  // SetErrorNotifier registered the object as plain IUnknown, so it is fetched as that and then
  // asked for the notifier interface. A failure of either step is returned and the event is not
  // passed on.
  HRESULT result = CoGetItfFromGlb(m_ErrorNotifierCookie.load(), IID_IUnknown, owner.PutVoid());
  if (FAILED(result)) return result;
  Com::SComPtr<ICl6EventErrorNotifier> notifier;
  result = owner->QueryInterface(ICl6EventErrorNotifier::Iid, notifier.PutVoid());
  if (FAILED(result)) return result;
  return notifier->ProxySecurityLowered(record, hr);
}

// ---- the client's requests ------------------------------------------------------------------------

HRESULT SClCall::SetEventInterface(REFIID riid, IUnknown* sink, uint32_t* cookie) {
  static const char* const kName = "SClCall::SetEventInterface";
  SCallLock lock(*this);
  uint32_t registered = 0;
  const HRESULT result = AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    // Without a control-side call no events can follow, so no sink is accepted.
    if (!VkTCL::IsReadable(tclCall)) Com::IssueError(E_ABORT);
    Com::SComPtr<ICl3EventImpl> events;
    const HRESULT hr = CoGetItfFromGlb(m_EventCookie, ICl3EventImpl::Iid, events.PutVoid());
    if (FAILED(hr)) return hr;
    // Passed on before the sink is registered, so the flag already holds for the new sink.
    Com::CheckHr(events->SetAlwaysLowerProxySec(m_bAlwaysLowerProxySec ? 1 : 0));
    std::wstring version;
    // The event object gets the device's version, or null when there is no readable device or its
    // version is empty.
    if (DeviceReadable()) version = device->GetVersion();
    Com::CheckHr(events->SetEventInterface(riid, sink, version.empty() ? nullptr : &version, &registered));
    return S_OK;
  });
  // Written after a failure too; it is 0 then, unless the event object had already set a cookie.
  if (cookie) *cookie = registered;
  CALL_TRACE(Tools::TraceInfo, "SetEventInterface", "() cookie= " << registered << " result " << ErrorText(result));
  return result;
}

HRESULT SClCall::ReleaseEventInterface(uint32_t cookie) {
  Com::SComPtr<ICl3EventImpl> events;
  HRESULT result = CoGetItfFromGlb(m_EventCookie, ICl3EventImpl::Iid, events.PutVoid());
  // An event object that cannot be reached is reported like a wrong cookie, with E_INVALIDARG.
  result = FAILED(result) ? E_INVALIDARG : events->ReleaseEventInterface(cookie);
  CALL_TRACE(Tools::TraceInfo, "ReleaseEventInterface", "(" << cookie << ") result " << ErrorText(result));
  return result;
}

HRESULT SClCall::SetAudioAddress(const SClAudioAddress& addr, uint32_t numCodecs, const SClMediaInfo* codecs) {
  return AdminCom::RunMethod(this, "SClCall::SetAudioAddress", {}, [&]() -> HRESULT {
    const Tools::SIpAddress address(addr.ipAddress, addr.port);
    CALL_TRACE(Tools::TraceInfo3, "SetAudioAddress",
               "(" << address.AddressAsString() << "/" << addr.port << "/" << addr.controlPort
                   << ", numOfCodecs= " << numCodecs << ") ");
    VkTCL::SMediaChannelInfoList list;
    {
      std::lock_guard<std::mutex> guard(m_ChannelLock);
      // Codec 0 means that no particular codec was asked for and all offers pass. With G729
      // requested, an offer of G711u and G729 leaves only G729 in the list.
      const int requested = m_RequestedChannel.codec;
      for (uint32_t i = 0; codecs && i < numCodecs; ++i) {
        const int codec = ToTclCodec(codecs[i].codec);
        if (requested == 0 || requested == codec)
          list.Add(VkTCL::SMediaChannelInfo(address, addr.controlPort, codec, static_cast<uint32_t>(codecs[i].frameSize)));
      }
      // A request counts for one answer only and is forgotten even when no offer matched it; the
      // next offer is then taken unfiltered.
      m_RequestedChannel = VkTCL::SMediaChannelInfo();
    }
    // No codecs given, or none of the requested kind.
    if (list.Empty()) Com::IssueError(E_INVALIDARG);
    // Runs after the channel lock is released. That mutex is not recursive, so a call back into
    // PeerChannel or RequestedChannel on this thread would otherwise block.
    if (VkTCL::SBaseCall::MediaInfo(0, &list, false) != 0) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

HRESULT SClCall::Dial(const std::wstring* number, int32_t direct) {
  SClEndpoint* endpoint = ClientCom::GetClientEndpoint();
  // Tested before anything else, so a throttled call sends nothing to the call layer and the
  // client can try again.
  if (endpoint && endpoint->ThrottleCall()) {
    CALL_TRACE(Tools::TraceWarning, "Dial", "() call flow control, reject registration, return ERROR_BUSY");
    return HR_BUSY;
  }
  const std::wstring digits = number ? *number : std::wstring();
  CALL_TRACE(Tools::TraceInfo3, "Dial", "(" << Narrow(digits) << (direct ? ", direct) " : ")"));
  try {
    VkTCL::SAddressParams address(digits, false);
    VkTCL::SAddressParams called;
    GetCalledAddress(called);
    // The number dialled so far with the new digits at its end: "12" followed by "34" gives
    // "1234". It is read before the base class's Dial, which may change the called address.
    const std::wstring dialled = called.GetAddress() + digits;
    // Marks the leg as a direct call before the digits go out; its result is not looked at.
    if (direct) VkTCL::SBaseCall::DirectCall();
    if (VkTCL::SBaseCall::Dial(&address) != 0) Com::IssueError(E_FAIL);
    SClEventRecord record;
    record.type = SClETCallDialAck;
    record.SetText(4, dialled);
    // The acknowledgement carries the whole number and goes out only after the call layer took the
    // digits.
    FireCallEvent(record);
    return S_OK;
  } catch (const _com_error& e) {
    CALL_TRACE(Tools::TraceError, "Dial", "(" << Narrow(digits) << ") failed, error " << ErrorText(e.Error()));
    return e.Error();
  } catch (...) {
    TraceHResult(this, AdminCom::TraceModule(), "SClCall::Dial", RPC_E_SERVERFAULT, GetConnectionId());
    return RPC_E_SERVERFAULT;
  }
}

HRESULT SClCall::Disconnect() {
  return AdminCom::RunMethod(this, "SClCall::Disconnect", {}, [&]() -> HRESULT {
    CALL_TRACE(Tools::TraceInfo3, "Disconnect", "()");
    // The client holds the call while it hangs up, whatever the call layer does with its references.
    Com::SComPtr<IClCall> self(this);
    HRESULT hr = S_OK;
    // When the control-side call is gone, there is nothing to hang up and the request still
    // succeeds.
    if (VkTCL::IsReadable(tclCall)) {
      const int result = VkTCL::SBaseCall::Disconnect(VkTCL::ResultCallDisconnected, false, 0);
      // Result 7 passes as success, as it does in Accept and BusyInfo.
      if (result != 0 && result != 7) hr = E_FAIL;
    }
    // The client hears of its own hang-up in any case.
    SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
    // Raised only now, so that the client has its disconnect event even when the method returns an
    // error.
    if (FAILED(hr)) Com::IssueError(hr);
    return S_OK;
  });
}

HRESULT SClCall::Hold(int32_t holdMusicId) {
  return AdminCom::RunMethod(this, "SClCall::Hold", {}, [&]() -> HRESULT {
    CALL_TRACE(Tools::TraceInfo3, "Hold", "(" << holdMusicId << ") ");
    // Any result but 0 is a failure here; 7 has no special place as it has in Disconnect.
    if (VkTCL::SBaseCall::Hold(holdMusicId) != 0) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

// Connects the client's audio with the codec the other side uses at present. The client offers its
// codecs, and the offer has to contain that one.
HRESULT SClCall::Activate(const SClAudioAddress& addr, uint32_t numCodecs, const SClMediaInfo* codecs) {
  return AdminCom::RunMethod(this, "SClCall::Activate", {}, [&]() -> HRESULT {
    const int peerCodec = PeerChannel().codec;
    const SClMediaInfo* match = nullptr;
    // The first match ends the search. Codecs go through ToTclCodec, so an unlisted client value
    // matches a peer that uses G711a. A null array counts as an empty offer.
    for (uint32_t i = 0; codecs && i < numCodecs && !match; ++i)
      if (ToTclCodec(codecs[i].codec) == peerCodec) match = &codecs[i];
    if (!match) {
      CALL_TRACE(Tools::TraceError, "Activate", "() NO machting codec found -> activation failed!");
      Com::IssueError(E_INVALIDARG);
    }
    // A match without a frame size is refused; later entries with the same codec are not tried.
    if (match->frameSize == 0) Com::IssueError(E_INVALIDARG);
    VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(addr.ipAddress, addr.port), addr.controlPort, peerCodec,
                                     static_cast<uint32_t>(match->frameSize));
    CALL_TRACE(Tools::TraceInfo3, "Activate", "() activation with media channel info: " << Printed(channel));
    if (VkTCL::SBaseCall::Activate(&channel) != 0) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

HRESULT SClCall::Accept() {
  return AdminCom::RunMethod(this, "SClCall::Accept", {}, [&]() -> HRESULT {
    VkTCL::SMediaChannelInfoList own;
    GetMCIList(own);
    VkTCL::SMediaChannelInfo channel;
    // The leg's own channels must include one with the peer's codec, otherwise the connection is
    // not attempted and the client gets E_FAIL.
    if (!own.FindCodec(PeerChannel().codec, channel)) {
      CALL_TRACE(Tools::TraceError, "Accept", "() NO matching codec in own media channel infos found!");
      Com::IssueError(E_FAIL);
    }
    CALL_TRACE(Tools::TraceInfo3, "Accept", "() media channel info to use: " << Printed(channel));
    const int result = VkTCL::SBaseCall::Connect(&channel);
    if (result != 0 && result != 7) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

HRESULT SClCall::Reject(int32_t reason) {
  return AdminCom::RunMethod(this, "SClCall::Reject", {}, [&]() -> HRESULT {
    const VkTCL::CallResult result = ToTclRejectResult(reason);
    CALL_TRACE(Tools::TraceInfo3, "Reject", "(" << VkTCL::CallResultName(result) << ") ");
    // Keeps the object alive through SignalDisconnect, even if the disconnect makes the call layer
    // drop its references.
    Com::SComPtr<IClCall> self(this);
    // Stricter than Disconnect: a result other than 0 fails the request, 7 included, and the
    // client gets no disconnect event.
    if (VkTCL::SBaseCall::Disconnect(result, false, 0) != 0) Com::IssueError(E_FAIL);
    const int told = SignalDisconnect(result, false, 0);
    if (told != 0 && told != 7) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

// Supplies the empty address the base class's TransferInfo wants, which gives the method the
// signature TwoCallRequest expects.
int SClCall::RelayTransferInfo(VkTCL::SBaseCall* other) {
  VkTCL::SAddressParams empty;
  return VkTCL::SBaseCall::TransferInfo(other, &empty);
}

// The common body of Transfer, JoinConference and TransferInfo, which differ only in the name
// traced and in the member function that passes the request on.
HRESULT SClCall::TwoCallRequest(const char* name, REFIID riid, IClCall* other,
                                int (SClCall::*request)(VkTCL::SBaseCall*)) {
  return AdminCom::RunMethod(this, name, {}, [&]() -> HRESULT {
    VK_TRACE(Tools::TraceInfo3, ::AdminCom::TraceModule(), this, GetConnectionId(), name, "()");
    // The other call is accepted only as IClCall, whatever else the object could offer.
    if (riid != IClCall::Iid) Com::IssueError(E_INVALIDARG);
    // Only a call object of this process is a leg of the call layer.
    SClCall* call = other ? dynamic_cast<SClCall*>(other) : nullptr;
    // Null when no other call was given or when it is not an SClCall. The request is still made
    // then, and its result decides.
    VkTCL::SBaseCall* leg = call;
    if ((this->*request)(leg) != 0) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

HRESULT SClCall::Transfer(REFIID riid, IClCall* other) {
  return TwoCallRequest("SClCall::Transfer", riid, other, &SClCall::RelayTransfer);
}

HRESULT SClCall::JoinConference(REFIID riid, IClCall* other) {
  return TwoCallRequest("SClCall::JoinConference", riid, other, &SClCall::RelayJoinConference);
}

HRESULT SClCall::TransferInfo(REFIID riid, IClCall* other) {
  return TwoCallRequest("SClCall::TransferInfo", riid, other, &SClCall::RelayTransferInfo);
}

HRESULT SClCall::DirectCall() {
  return AdminCom::RunMethod(this, "SClCall::DirectCall", {}, [&]() -> HRESULT {
    CALL_TRACE(Tools::TraceInfo3, "DirectCall", "()");
    if (VkTCL::SBaseCall::DirectCall() != 0) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

// Decides for SetCaller whether a number may stand as the caller. Whatever cannot be established
// counts as no: an unreadable device, a device of no client, no store, or an error from the store.
// Internal numbers are compared as text, character by character.
bool SClCall::IsNumberOfUser(const std::wstring& number) {
  int kind = 0, id = 0;
  if (!DeviceReadable() || device->GetEntity(kind, id) != 0 || kind != static_cast<int>(VkTCL::EntityType::Client) || id <= 0)
    return false;
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) return false;
  try {
    const auto numbers = cache->GetUsrID(id, false).get_InternalNumberEntryCollection();
    for (int i = 0; !numbers.IsNull() && i < numbers.get_Count(); ++i)
      if (numbers.get_Item(i).get_Number() == number) return true;
    // A public number of a trunk that reaches the user, directly or through one of its internal numbers.
    bool userOwner = false, groupOwner = false;
    int owner = 0;
    std::wstring ownerName;
    // Asked only when no internal number matched.
    cache->GetServerFacade().GetPublicNumberOwner(number, userOwner, groupOwner, owner, ownerName);
    // A number that belongs to a group does not count, even if the user is a member.
    if (userOwner && owner == id) return true;
  } catch (const SConfigStore::CMException&) {
    // A user the store no longer has owns no number.
  }
  return false;
}

HRESULT SClCall::SetCaller(const std::wstring* number) {
  CALL_TRACE(Tools::TraceInfo3, "SetCaller", "(" << (number && !number->empty() ? Narrow(*number) : "<empty>") << ") ");
  // Null leaves the caller as it is. An empty text is different: it passes without the ownership
  // check and empties the number.
  if (!number) return S_OK;
  return AdminCom::RunMethod(this, "SClCall::SetCaller", {}, [&]() -> HRESULT {
    // The number the called party sees and the CDR keeps: one of the user's own, unless an
    // administrator sets it.
    if (!number->empty() && !IsNumberOfUser(*number) && !SAccessCheck::IsAdmin(true)) {
      CALL_TRACE(Tools::TraceWarning, "SetCaller", "(" << Narrow(*number) << ") is no number of the call's user, refused");
      return E_ACCESSDENIED;
    }
    VkTCL::SAddressParams own;
    // Read, changed and written back as a whole, so the name and the number suppression kept in
    // the same address survive.
    GetOwnAddress(own);
    own.SetAddress(*number);
    SetOwnAddress(&own);
    return S_OK;
  });
}

HRESULT SClCall::Forward(const std::wstring* number) {
  return AdminCom::RunMethod(this, "SClCall::Forward", {}, [&]() -> HRESULT {
    // A null number becomes an empty target, and the call layer decides what to do with it.
    VkTCL::SAddressParams target(number ? *number : std::wstring(), false);
    CALL_TRACE(Tools::TraceInfo3, "Forward", "(" << Narrow(target.GetAddress()) << ") ");
    // Holds the object until the client has been told, in case the deflection drops the call
    // layer's references.
    Com::SComPtr<IClCall> self(this);
    if (VkTCL::SBaseCall::Deflect(&target) != 0) Com::IssueError(E_FAIL);
    // The call is over for this client once it is deflected, so it gets a disconnect event with
    // that reason. A failed deflection does not come this far and the call goes on.
    SignalDisconnect(VkTCL::ResultCallDeflected, false, 0);
    return S_OK;
  });
}

HRESULT SClCall::Alert(const SClEvntCallAlerting& info) {
  return AdminCom::RunMethod(this, "SClCall::Alert", {}, [&]() -> HRESULT {
    CALL_TRACE(Tools::TraceInfo3, "Alert",
               "(" << (info.m_AlertedNumber && !info.m_AlertedNumber->empty() ? Narrow(*info.m_AlertedNumber) : "<empty>")
                   << ", "
                   << (info.m_AlertedName && !info.m_AlertedName->empty() ? Narrow(*info.m_AlertedName) : "<empty>")
                   << ")");
    VkTCL::SAddressParams alerted;
    if (info.m_AlertedNumber) alerted.SetAddress(*info.m_AlertedNumber);
    // The name goes two ways: into the leg's own address, where it stays, and into the address
    // sent with this alert. The number goes only into the alert. A null name leaves the own
    // address untouched.
    if (info.m_AlertedName) {
      VkTCL::SAddressParams own;
      GetOwnAddress(own);
      own.SetName(*info.m_AlertedName);
      SetOwnAddress(&own);
      alerted.SetName(*info.m_AlertedName);
    }
    int kind = 0, id = 0;
    // A failed lookup may have filled one of the two values, so both go back to 0. A call without
    // a readable device also alerts with zeros.
    if (DeviceReadable() && device->GetEntity(kind, id) != 0) kind = id = 0;
    if (VkTCL::SBaseCall::Alerting(&alerted, info.m_Info != 0 ? 1 : 0, id, static_cast<VkTCL::EntityType>(kind)) != 0)
      Com::IssueError(E_FAIL);
    return S_OK;
  });
}

HRESULT SClCall::BusyInfo(int32_t state) {
  return AdminCom::RunMethod(this, "SClCall::BusyInfo", {}, [&]() -> HRESULT {
    CALL_TRACE(Tools::TraceInfo3, "BusyInfo", "(" << (state == 0 ? "Free" : state == 1 ? "Busy" : "Unknown") << ") ");
    // The client's numbering differs from the call layer's: busy is sent as 2, as ToTclBusyValue
    // gives it.
    const int result = VkTCL::SBaseCall::BusyInfo(ToTclBusyValue(state));
    if (result != 0 && result != 7) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

HRESULT SClCall::SuppressNumber(int32_t suppress) {
  CALL_TRACE(Tools::TraceInfo3, "SuppressNumber", "(" << (suppress ? "YES" : "no") << ")");
  VkTCL::SAddressParams own;
  GetOwnAddress(own);
  // The address is written back only when the setting really changes; repeating a request does
  // nothing.
  if (own.IsPresRestricted() != (suppress != 0)) {
    own.SetPresRestricted(suppress != 0);
    SetOwnAddress(&own);
  }
  return S_OK;
}

HRESULT SClCall::SupprRedialListEntry(int32_t suppress) {
  CALL_TRACE(Tools::TraceInfo3, "SupprRedialListEntry", "(" << suppress << ")");
  // Calls the base class's method of the same name, which wants 0 or 1; any value but 0 counts as
  // 1.
  VkTCL::SBaseCall::SupprRedialListEntry(suppress != 0 ? 1 : 0);
  return S_OK;
}

HRESULT SClCall::SendMessage(const std::wstring* fromAddress, uint32_t fromIp, const std::wstring* toAddress,
                             uint32_t toIp, const std::wstring* text) {
  return AdminCom::RunMethod(this, "SClCall::SendMessage", {}, [&]() -> HRESULT {
    // Null texts become empty ones. The nothrow form gives null when memory runs out, which is
    // tested next.
    auto* message = new (std::nothrow) VkTCL::SCTIInfoMessage(
        device, fromAddress ? *fromAddress : std::wstring(), Tools::SIpAddress(fromIp),
        toAddress ? *toAddress : std::wstring(), Tools::SIpAddress(toIp), text ? *text : std::wstring());
    if (!message) return E_FAIL;
    // Holds the message until the end of the scope, beyond the call that passes it on.
    Tools::SRef<VkTCL::SCTIInfoMessage> messageRef(message, VK_HERE);
    CALL_TRACE(Tools::TraceInfo, "SendMessage", "() " << Narrow(message->Print()));
    // The result is not looked at, so S_OK tells the client that the message was handed over, not
    // that it arrived.
    VkTCL::SBaseCall::InfoMessage(message);
    return S_OK;
  });
}

HRESULT SClCall::RequestCallback(int32_t type) {
  return AdminCom::RunMethod(this, "SClCall::RequestCallback", {}, [&]() -> HRESULT {
    CALL_TRACE(Tools::TraceInfo3, "RequestCallback", "() type: " << type);
    // Tested before the type, so without a control-side call the request succeeds and does
    // nothing, even for an invalid type.
    if (!VkTCL::IsReadable(tclCall)) return S_OK;
    if (type != 1 && type != 2) Com::IssueError(E_INVALIDARG);
    if (VkTCL::SBaseCall::CallbackRequest(type) != 0) Com::IssueError(E_FAIL);
    return S_OK;
  });
}

HRESULT SClCall::StopMedia() {
  return AdminCom::RunMethod(this, "SClCall::StopMedia", {}, [&]() -> HRESULT {
    CALL_TRACE(Tools::TraceInfo3, "StopMedia", "()");
    // The stop request travels as an info message with empty texts and zero addresses.
    auto* message = new (std::nothrow) VkTCL::SMediaSwitchInfoMessage(device, std::wstring(), Tools::SIpAddress(0u),
                                                                       std::wstring(), Tools::SIpAddress(0u), 1);
    if (!message) Com::IssueError(E_FAIL);
    Tools::SRef<VkTCL::SMediaSwitchInfoMessage> messageRef(message, VK_HERE);
    const int result = VkTCL::SBaseCall::InfoMessage(message);
    // The message is let go before the result is judged, since IssueError leaves the method by
    // throwing.
    messageRef.Reset(VK_HERE);
    if (result != 0) Com::IssueError(E_FAIL);
    return S_OK;
  });
}
