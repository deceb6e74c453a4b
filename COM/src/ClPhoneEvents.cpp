// The phone's event side: the client's sink, the events the phone fires (with itself as the error
// notifier where a failed delivery concerns it), the info messages of its device and the CTI messages
// its client sends.
#include <atomic>
#include <sstream>
#include <chrono>
#include <thread>

#include "COM/ClCall.h"
#include "COM/ClEndpoint.h"
#include "COM/ClPhone.h"
#include "VkTCL/InfoMessage.h"
#include "com/GlobalInterfaceTable.h"
#include "velklib/Ref.h"
#include "velklib/Utf8.h"

namespace {

unsigned InfoMsgModule() {
  static std::atomic<unsigned> module{0};
  return Tools::TraceModuleOnce(module, "InfoMsg", Tools::TraceError);
}

std::string Narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }

std::string AddressText(const Tools::SIpAddress& address) {
  std::ostringstream text;
  text << address;
  return text.str();
}

constexpr HRESULT HR_BUSY = HRESULT_FROM_WIN32(170);
std::atomic<int> g_deadClientPauseMs{500};

}  // namespace

void SClPhone::SetDeadClientPause(int milliseconds) { g_deadClientPauseMs.store(milliseconds); }

#define EVENTS_TRACE(level, name, message) VK_TRACE(level, ::AdminCom::TraceModule(), this, 0, "SClPhone::" name, message)
#define INFOMSG_TRACE(name, message) VK_TRACE(Tools::TraceInfo3, InfoMsgModule(), this, 0, "SClPhone::" name, message)

HRESULT SClPhone::FireEvent(const SClEventRecord& record, ICl6EventErrorNotifier* notifier, uintptr_t context) {
  Com::SComPtr<ICl6EventImpl> events;
  HRESULT hr = CoGetItfFromGlb(m_EventCookie, ICl6EventImpl::Iid, events.PutVoid());
  if (FAILED(hr)) return hr;
  return events->FireEvent(&record, ICl6EventErrorNotifier::Iid, notifier, context);
}

HRESULT SClPhone::SetEventInterface(REFIID riid, IUnknown* sink, uint32_t* cookie) {
  static const char* const kName = "SClPhone::SetEventInterface";
  EVENTS_TRACE(Tools::TraceInfo3, "SetEventInterface", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  uint32_t registered = 0;
  const HRESULT result = AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    Com::SComPtr<ICl3EventImpl> events;
    const HRESULT hr = CoGetItfFromGlb(m_EventCookie, ICl3EventImpl::Iid, events.PutVoid());
    if (FAILED(hr)) return hr;
    Com::CheckHr(events->SetAlwaysLowerProxySec(m_bAlwaysLowerProxySec ? 1 : 0));
    std::wstring version;
    if (m_pDevice) version = m_pDevice->GetVersion();
    Com::CheckHr(events->SetEventInterface(riid, sink, version.empty() ? nullptr : &version, &registered));
    return S_OK;
  });
  if (cookie) *cookie = registered;
  EVENTS_TRACE(Tools::TraceInfo, "SetEventInterface",
               "() cookie= " << registered << " result " << STraceCOMError::ErrorText(result));
  return result;
}

HRESULT SClPhone::ReleaseEventInterface(uint32_t cookie) {
  static const char* const kName = "SClPhone::ReleaseEventInterface";
  EVENTS_TRACE(Tools::TraceInfo3, "ReleaseEventInterface", "()");
  const HRESULT result = AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    Com::SComPtr<ICl3EventImpl> events;
    {
      std::lock_guard<std::recursive_mutex> guard(m_Lock);
      const HRESULT hr = CoGetItfFromGlb(m_EventCookie, ICl3EventImpl::Iid, events.PutVoid());
      if (FAILED(hr)) return hr;
    }
    return events->ReleaseEventInterface(cookie);
  });
  EVENTS_TRACE(Tools::TraceInfo, "ReleaseEventInterface", "(" << cookie << ") result " << STraceCOMError::ErrorText(result));
  return result;
}

HRESULT SClPhone::UserDataChanged(uint32_t user, uint32_t context) {
  EVENTS_TRACE(Tools::TraceInfo3, "UserDataChanged", "(user " << user << ", context " << context << ")");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  SClEventRecord record;
  record.type = SClETUserDataChanged;
  record.SetWord(4, context);
  return FireEvent(record, this, 0);
}

bool SClPhone::SignalInfoMessage(VkTCL::SBaseInfoMessage* message) {
  EVENTS_TRACE(Tools::TraceInfo3, "SignalInfoMessage", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  if (auto* cti = dynamic_cast<VkTCL::SCTIInfoMessage*>(message)) {
    INFOMSG_TRACE("SignalInfoMessage", "()\n~From: " << Narrow(cti->GetFromAddress()) << " " << cti->GetFromIP()
                                                      << ")\n~To:   " << Narrow(cti->GetToAddress()) << " "
                                                      << cti->GetToIP() << ")\n~Msg:  " << Narrow(cti->GetText()));
    SClEventRecord record;
    record.type = SClETInfoMsg;
    record.SetText(4, cti->GetFromAddress());
    record.SetWord(8, cti->GetFromIP().GetAddress().Get());
    record.SetText(12, cti->GetToAddress());
    record.SetWord(16, cti->GetToIP().GetAddress().Get());
    record.SetText(20, cti->GetText());
    FireEvent(record, this, 0);
    return false;
  }
  if (auto* changed = dynamic_cast<VkTCL::SDataChangedInfoMessage*>(message)) {
    INFOMSG_TRACE("SignalInfoMessage", "()\n~Msg:  " << Narrow(changed->Print()));
    SClEventRecord record;
    record.type = SClETUserDataChanged;
    record.SetWord(4, changed->GetChangeId());
    FireEvent(record, this, 0);
    return false;
  }
  return true;
}

HRESULT SClPhone::SendMessage(const std::wstring* fromAddress, uint32_t fromIp, const std::wstring* toAddress,
                              uint32_t toIp, const std::wstring* text) {
  static const char* const kName = "SClPhone::SendMessage";
  EVENTS_TRACE(Tools::TraceInfo3, "SendMessage", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    if (!m_pDevice) {
      EVENTS_TRACE(Tools::TraceWarning, "SendMessage", "() device pointer invalid. Bogus client probably called us after logoff.");
      return E_FAIL;
    }
    auto* message = new (std::nothrow) VkTCL::SCTIInfoMessage(
        m_pDevice, fromAddress ? *fromAddress : std::wstring(), Tools::SIpAddress(fromIp),
        toAddress ? *toAddress : std::wstring(), Tools::SIpAddress(toIp), text ? *text : std::wstring());
    if (!message) return E_FAIL;
    Tools::SRef<VkTCL::SCTIInfoMessage> messageRef(message, VK_HERE);
    VK_TRACE(Tools::TraceInfo, InfoMsgModule(), this, 0, kName, "() " << Narrow(message->Print()));
    if (SClEndpoint* endpoint = ClientCom::GetClientEndpoint()) endpoint->InfoMessage(message);
    return S_OK;
  });
}

HRESULT SClPhone::EventFailed(const SClEventRecord* record, HRESULT hr) {
  static const char* const kName = "SClPhone::EventFailed";
  if (!record) return E_POINTER;
  EVENTS_TRACE(Tools::TraceInfo3, "EventFailed", "(type " << record->type << ", result" << hr << ")");
  VkTCL::SDevice* device = GetDevice();
  EVENTS_TRACE(Tools::TraceWarning, "EventFailed",
               "(type=" << SClEventTypeString(record->type) << ", " << std::hex << static_cast<uint32_t>(hr) << std::dec
                        << ") failed, client (Device: " << (device ? Narrow(device->GetDescription()) : std::string())
                        << ", " << (device ? AddressText(device->GetIPAddress()) : std::string()) << ")");
  // Only an incoming call that could not be announced concerns the phone.
  if (record->type != SClETIncomingCall) return E_FAIL;
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    HRESULT result = E_FAIL;
    if (record->callIid == IClCall::Iid) {
      if (!record->callObject) Com::IssueError(E_INVALIDARG);
      Com::SComPtr<ICl6EventErrorNotifier> call;
      Com::CheckHr(record->callObject->QueryInterface(ICl6EventErrorNotifier::Iid, call.PutVoid()));
      result = call->EventFailed(record, hr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_deadClientPauseMs.load()));
    if (hr == E_NOINTERFACE) {
      EVENTS_TRACE(Tools::TraceWarning, "EventFailed",
                   "() incoming call could not be delivered because event interface NOT yet set!");
      return result;
    }
    EVENTS_TRACE(Tools::TraceWarning, "EventFailed", "() incoming call could not be delivered.client dead, logging him off.");
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    uint32_t previous = 0;
    bool first = true;
    while (!m_Users.empty()) {
      auto it = m_Users.begin();
      const uint32_t userId = it->first;
      if (!first && userId == previous) break;
      first = false;
      previous = userId;
      if (userId != 0) {
        const std::wstring description = m_pDevice ? m_pDevice->GetDescription() : std::wstring();
        if (SUCCEEDED(LogOff(userId, 0)))
          EVENTS_TRACE(Tools::TraceInfo3, "EventFailed",
                       "() Server logged of User " << Narrow(UserName(userId)) << "(" << userId << ") "
                                                   << ", his device " << Narrow(description) << " is unreachable");
        // A log-off that failed leaves the entry: it goes here so that the walk ends.
        auto still = m_Users.find(userId);
        if (still != m_Users.end()) {
          if (still->second) {
            still->second->ReleasePhone();
            still->second->Release();
          }
          m_Users.erase(still);
        }
      } else {
        if (it->second) {
          it->second->ReleasePhone();
          it->second->Release();
        }
        m_Users.erase(it);
      }
    }
    return result;
  });
}

HRESULT SClPhone::CreateCall(REFIID riid, IUnknown** call) {
  static const char* const kName = "SClPhone::CreateCall";
  EVENTS_TRACE(Tools::TraceInfo3, "CreateCall", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  SClEndpoint* endpoint = ClientCom::GetClientEndpoint();
  if (endpoint && endpoint->ThrottleCall()) {
    EVENTS_TRACE(Tools::TraceWarning, "CreateCall", "() call flow control, reject registration, return ERROR_BUSY");
    return HR_BUSY;
  }
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    if (riid != IClCall::Iid) Com::IssueError(E_INVALIDARG);
    if (!call) Com::IssueError(E_POINTER);
    *call = nullptr;
    if (!m_pDevice) {
      EVENTS_TRACE(Tools::TraceFatal, "CreateCall", "() device pointer invalid");
      return E_FAIL;
    }
    Com::SComPtr<SClCall> object = ClientCom::CreateSClCall();
    if (!object) Com::IssueError(E_OUTOFMEMORY);
    Com::SComPtr<IClCall> result;
    Com::CheckHr(object->QueryInterface(IClCall::Iid, result.PutVoid()));
    Com::SComPtr<IClCallInternal> internal;
    Com::CheckHr(object->QueryInterface(IClCallInternal::Iid, internal.PutVoid()));
    Com::CheckHr(internal->SetDevice(m_pDevice));
    Com::SComPtr<ICl6EventErrorNotifier> notifier(static_cast<ICl6EventErrorNotifier*>(this));
    Com::CheckHr(internal->SetErrorNotifier(notifier.Get()));
    Com::CheckHr(internal->LowerProxySec(m_bAlwaysLowerProxySec ? 1 : 0));
    uintptr_t context = 0;
    Com::CheckHr(internal->StartIncomingCall(&context));
    *call = result.Detach();
    VK_TRACE(Tools::TraceInfo, ::AdminCom::TraceModule(), this, static_cast<unsigned long>(context), kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPhone::IncomingCall(int32_t callType, const std::wstring* callerNumber, const std::wstring* callerName,
                               const std::wstring* calledNumber, const std::wstring* calledName, const IID* riid,
                               IUnknown* call, int32_t redirected, const std::wstring* redirNumber,
                               const std::wstring* redirName, uintptr_t context, int32_t startValue, int32_t origEntity,
                               int32_t destEntity) {
  static const char* const kName = "SClPhone::IncomingCall";
  EVENTS_TRACE(Tools::TraceInfo3, "IncomingCall", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    if (!riid || *riid != IClCall::Iid || !call) Com::IssueError(E_INVALIDARG);
    Com::SComPtr<IClCallInternal> internal;
    Com::CheckHr(call->QueryInterface(IClCallInternal::Iid, internal.PutVoid()));
    Com::CheckHr(internal->SetErrorNotifier(static_cast<ICl6EventErrorNotifier*>(this)));
    Com::CheckHr(internal->LowerProxySec(m_bAlwaysLowerProxySec ? 1 : 0));
    auto text = [](const std::wstring* value) { return value ? *value : std::wstring(); };
    SClEventRecord record;
    record.type = SClETIncomingCall;
    record.SetWord(4, static_cast<uint32_t>(callType));
    record.SetWord(8, static_cast<uint32_t>(startValue));
    record.callIid = *riid;
    record.callObject = call;
    record.SetText(20, text(callerNumber));
    record.SetText(24, text(callerName));
    record.SetText(28, text(calledNumber));
    record.SetText(32, text(calledName));
    record.SetWord(36, static_cast<uint32_t>(redirected));
    record.SetText(40, text(redirNumber));
    record.SetText(44, text(redirName));
    record.SetWord(48, static_cast<uint32_t>(origEntity));
    record.SetWord(52, static_cast<uint32_t>(destEntity));
    Com::CheckHr(FireEvent(record, this, context));
    return S_OK;
  });
}

HRESULT SClPhone::ProxySecurityLowered(const SClEventRecord* record, HRESULT hr) {
  const int32_t type = record ? record->type : -1;
  EVENTS_TRACE(Tools::TraceInfo3, "ProxySecurityLowered",
               "(Evt=" << SClEventTypeString(type) << ", hr=" << std::hex << static_cast<uint32_t>(hr) << std::dec << " "
                       << STraceCOMError::ErrorText(hr) << ")");
  m_bAlwaysLowerProxySec = true;
  if (type == SClETUserDataChanged || type == SClETServerDown || type == SClETForcedLogOff) return S_OK;
  Com::SComPtr<ICl3EventImpl> events;
  const HRESULT got = CoGetItfFromGlb(m_EventCookie, ICl3EventImpl::Iid, events.PutVoid());
  return FAILED(got) ? got : events->SetAlwaysLowerProxySec(1);
}
