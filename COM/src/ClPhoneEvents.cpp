// The phone's event side: the client's sink, the events the phone fires (with itself as the error
// notifier where a failed delivery concerns it), the info messages of its device and the CTI messages
// its client sends.
#include <atomic>
#include <chrono>
#include <thread>

#include "COM/ClEndpoint.h"
#include "COM/ClPhone.h"
#include "VkTCL/InfoMessage.h"
#include "com/GlobalInterfaceTable.h"
#include "velklib/Utf8.h"

namespace {

unsigned InfoMsgModule() {
  static std::atomic<unsigned> module{0};
  return Tools::TraceModuleOnce(module, "InfoMsg", Tools::TraceError);
}

std::string Narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }

}  // namespace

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
    VK_INCREF(message);
    VK_TRACE(Tools::TraceInfo, InfoMsgModule(), this, 0, kName, "() " << Narrow(message->Print()));
    if (SClEndpoint* endpoint = ClientCom::GetClientEndpoint()) endpoint->InfoMessage(message);
    VK_DECREF(message);
    return S_OK;
  });
}

HRESULT SClPhone::EventFailed(const SClEventRecord* record, HRESULT hr) {
  if (!record) return E_POINTER;
  EVENTS_TRACE(Tools::TraceInfo3, "EventFailed", "(type " << record->type << ", result" << hr << ")");
  EVENTS_TRACE(Tools::TraceWarning, "EventFailed",
               "(type=" << SClEventTypeString(record->type) << ", " << std::hex << static_cast<uint32_t>(hr) << std::dec
                        << ") failed, client (Device: "
                        << (m_pDevice ? Narrow(m_pDevice->GetDescription()) : std::string()) << ")");
  // Only an incoming call that could not be announced concerns the phone; its calls come with the
  // client calls.
  return E_FAIL;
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
