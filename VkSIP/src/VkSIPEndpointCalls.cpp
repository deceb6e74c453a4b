// The endpoint's SIP call legs: the list by Call-ID (one counted reference per entry), fresh Call-IDs,
// the outgoing leg the control layer asks for, the legs of transfers, and disconnecting them all.
#include <chrono>
#include <thread>
#include "VkSIP/VkSIPCall.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Device.h"
#include "sipstack/Helper.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

VkSIPCall* VkSIPEndpoint::AddCall(const std::string& callId, VkTCL::SDevice* device, int callNumber,
                                  unsigned initialState) {
  static constexpr const char* kName = "VkSIPEndpoint::AddCall";
  Tools::SWaitAndSignal lock(callListLock);
  if (callsByCallId.count(callId)) {
    EP_TRACE(Tools::TraceError, kName, "() Call with Call-ID '" << callId << "' is already in list of calls!");
    return nullptr;
  }
  auto* call = new (std::nothrow) VkSIPCall(this, callId, device, callNumber, initialState);
  if (!call) return nullptr;
  callsByCallId.emplace(callId, call);
  EP_TRACE(Tools::TraceInfo, kName, "() Added call '" << callId << "' to list of calls!");
  VK_INCREF(call);  // the list's: the caller takes its own if it keeps the call
  return call;
}

VkSIPCall* VkSIPEndpoint::GetCall(const std::string& callId) {
  static constexpr const char* kName = "VkSIPEndpoint::GetCall";
  EP_TRACE(Tools::TraceInfo3, kName, "() Search for call with Call-ID '" << callId << "' ...");
  Tools::SWaitAndSignal lock(callListLock);
  PrintCalls();
  auto it = callsByCallId.find(callId);
  if (it == callsByCallId.end()) {
    EP_TRACE(Tools::TraceInfo2, kName, "() Could not find call with Call-ID '" << callId << "' in list of calls!");
    return nullptr;
  }
  if (!it->second) {
    EP_TRACE(Tools::TraceError, kName,
             "() Found call but invalid pointer -> erasing call with Call-ID '" << callId << "' from list of calls!");
    callsByCallId.erase(it);
    return nullptr;
  }
  EP_TRACE(Tools::TraceInfo, kName,
           "() Found call (" << static_cast<const void*>(it->second) << ") with Call-ID '" << callId << "' in list of calls.");
  VK_INCREF(it->second);
  return it->second;
}

VkSIPCall* VkSIPEndpoint::GetCallByTransferId(const std::string& transferId) {
  static constexpr const char* kName = "VkSIPEndpoint::GetCallByTransferId";
  // A leg's transfer ID always ends in the endpoint's unique suffix "_(n)" (AppendUniqueSuffix), and
  // escaping never makes those characters: a user part without them names no transfer, and the
  // INVITEs of ordinary calls need no walk of every call (the trace reads as after one).
  if (transferId.find("_(") == std::string::npos) {
    EP_TRACE(Tools::TraceInfo, kName,
             "() Search for call with transfer ID '" << transferId << "', escaped '"
                                                     << ConvWideToEscStr(Tools::ToWideString(transferId), 0) << "'...");
    PrintCalls();
    EP_TRACE(Tools::TraceInfo, kName, "() Could not find call with transfer ID '" << transferId << "' in list of calls!");
    return nullptr;
  }
  const std::string escaped = ConvWideToEscStr(Tools::ToWideString(transferId), 0);
  EP_TRACE(Tools::TraceInfo, kName,
           "() Search for call with transfer ID '" << transferId << "', escaped '" << escaped << "'...");
  Tools::SWaitAndSignal lock(callListLock);
  PrintCalls();
  for (auto& [id, call] : callsByCallId) {
    if (!call) {
      EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to call object!");
      continue;
    }
    if (call->GetReferTo() == transferId || call->GetReferTo() == escaped) {
      EP_TRACE(Tools::TraceInfo, kName,
               "() Found call with transfer ID '" << transferId << "' escaped: '" << escaped << "' and connection ID "
                                                  << call->VkTCL::SBaseCall::GetConnectionId() << " in list of calls.");
      VK_INCREF(call);
      return call;
    }
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Could not find call with transfer ID '" << transferId << "' in list of calls!");
  return nullptr;
}

void VkSIPEndpoint::EraseCall(const std::string& callId) {
  static constexpr const char* kName = "VkSIPEndpoint::EraseCall";
  EP_TRACE(Tools::TraceInfo3, kName, "() Search for call with Call-ID '" << callId << "' ...");
  VkSIPCall* call = nullptr;
  {
    Tools::SWaitAndSignal lock(callListLock);
    PrintCalls();
    auto it = callsByCallId.find(callId);
    if (it == callsByCallId.end()) {
      EP_TRACE(Tools::TraceInfo, kName, "() Could not find call with Call-ID '" << callId << "' in list of calls!");
      return;
    }
    call = it->second;
    if (!call) EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to call object!");
    callsByCallId.erase(it);
    EP_TRACE(Tools::TraceInfo, kName, "() Erased Call with Call-ID '" << callId << "' from list of calls!");
  }
  // The list's reference goes outside the lock: it may be the last one.
  if (call) VK_DECREF(call);
}

void VkSIPEndpoint::EndCalls(int waitMs) {
  if (GetCallCount() == 0) return;
  DisconnectAllCalls();
  for (int waited = 0; waited < waitMs && liveCalls.load() > 0; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void VkSIPEndpoint::ClearCallsList() {
  static constexpr const char* kName = "VkSIPEndpoint::ClearCallsList";
  std::vector<VkSIPCall*> calls;
  {
    Tools::SWaitAndSignal lock(callListLock);
    if (callsByCallId.empty()) return;
    EP_TRACE(Tools::TraceInfo, kName, "() Clear list of calls...");
    PrintCalls();
    for (auto& [id, call] : callsByCallId) {
      if (call) calls.push_back(call);
      else EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to call object!");
    }
    callsByCallId.clear();
  }
  // A leg's run on the pool still reads the endpoint: it ends before the endpoint can go.
  for (VkSIPCall* call : calls) {
    call->PrepareForDestruction(true, true);
    call->StopTimer();
    VK_DECREF(call);  // the list's reference, taken out of the cleared list
  }
}

void VkSIPEndpoint::PrintCalls() {
  if (Tools::TraceGetModuleLevel(VkSIPTraceModule()) < Tools::TraceInfo3) return;
  Tools::SWaitAndSignal lock(callListLock);
  for (auto& [id, call] : callsByCallId) {
    if (call)
      VK_TRACE(Tools::TraceInfo3, VkSIPTraceModule(), this, call->VkTCL::SBaseCall::GetConnectionId(),
               "VkSIPEndpoint::PrintCalls",
               "() Call: '" << id << "', pointer: " << static_cast<const void*>(call)
                            << ", ConnId: " << call->VkTCL::SBaseCall::GetConnectionId()
                            << ", State: " << call->GetCurrentStateName() << ", TrfId: '" << call->GetReferTo() << "'");
    else
      EP_TRACE(Tools::TraceInfo3, "VkSIPEndpoint::PrintCalls", "() Call: '" << id << "', pointer (invalid): 0");
  }
}

size_t VkSIPEndpoint::GetCallCount() {
  Tools::SWaitAndSignal lock(callListLock);
  return callsByCallId.size();
}

VkSIPCall* VkSIPEndpoint::CreateTransferCall(VkSIPCall* transferor, VkTCL::SDevice* device, int callNumber) {
  static constexpr const char* kName = "VkSIPEndpoint::CreateTransferCall";
  if (!transferor) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to transferor call!");
    return nullptr;
  }
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return nullptr;
  }
  const std::string callId = GetNewCallId();
  if (callId.empty()) {
    EP_TRACE(Tools::TraceError, kName, "() Could not get new call ID!");
    return nullptr;
  }
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(transferor->GetRefMutex(__FILE__, __LINE__), VK_HERE);
  if (!mutex) {
    EP_TRACE(Tools::TraceError, kName, "() GetMutex of transferor call returned NULL!");
    return nullptr;
  }
  VkSIPCall* call = AddCall(callId, device, callNumber, CallState::PassiveTransferTarget);
  if (!call) {
    EP_TRACE(Tools::TraceError, kName, "() Could not add new transfer call!");
    return nullptr;
  }
  // From now on both legs are serialised by the transferor's lock.
  call->SetRefMutex(mutex.Get(), __FILE__, __LINE__);
  mutex.Reset(VK_HERE);
  if (!call->SetTransferCall(transferor))
    EP_TRACE(Tools::TraceError, kName, "() Could not set peer transfer call at new transfer call!");
  else if (!transferor->SetTransferCall(call))
    EP_TRACE(Tools::TraceError, kName, "() Could not set peer transfer call at transferor call!");
  return call;
}

bool VkSIPEndpoint::CreateBlindCall(VkSIPCall* transferor, VkTCL::SDevice* device, int callNumber,
                                    const std::wstring& target, const VkTCL::SMediaChannelInfoList& list) {
  static constexpr const char* kName = "VkSIPEndpoint::CreateBlindCall";
  if (!transferor) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to transferor call!");
    return false;
  }
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return false;
  }
  Tools::SRef<VkTCL::SDevice> deviceRef(device, VK_HERE);
  const std::string callId = GetNewCallId();
  if (callId.empty()) {
    EP_TRACE(Tools::TraceError, kName, "() Could not get new call ID!");
    return false;
  }
  VkSIPCall* call = AddCall(callId, device, callNumber, CallState::Idle);
  deviceRef.Reset(VK_HERE);
  if (!call) {
    EP_TRACE(Tools::TraceError, kName, "() Could not add new blind call!");
    return false;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL IncomingCall(" << static_cast<const void*>(call) << ")");
  if (const int result = IncomingCall(call); result != 0) {
    EP_TRACE(Tools::TraceError, kName, "() Error at IncomingCall! Error: " << result);
    return false;
  }
  if (!call->SetPeerBlindCall(transferor)) {
    EP_TRACE(Tools::TraceError, kName, "() Could not set peer blind call at new blind call!");
    return false;
  }
  if (!transferor->SetPeerBlindCall(call)) {
    EP_TRACE(Tools::TraceError, kName, "() Could not set peer blind call at transferor call!");
    return false;
  }
  const int kind = CallEvt::BlindCallTransfer;
  if (!call->QueueEvent(new VkSIPCallBlindCallTransferEvent(target, list, &kind, VkTCL::ResultCallDisconnected))) {
    EP_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of call object!");
    return false;
  }
  return true;
}

int VkSIPEndpoint::OutgoingCall(VkTCL::SDevice* device, VkTCL::SBaseCall** out, unsigned long callNumber) {
  static constexpr const char* kName = "VkSIPEndpoint::OutgoingCall";
  if (!out || *out) {
    EP_TRACE(Tools::TraceError, kName, "() Base call already exists!");
    return VkTCL::ResultFailure;
  }
  // A call routed to a trunk names the trunk's gatekeeper device; the leg talks through its link.
  Tools::SRef<VkTCL::SDevice> behind;
  if (auto* control = dynamic_cast<VkTCL::STclDevice*>(device)) behind.ResetAdopt(control->GetLinkDevice(), VK_HERE);
  if (dynamic_cast<VkSIPLink*>(behind.Get())) device = behind.Get();
  const std::string callId = GetNewCallId();
  if (callId.empty()) {
    EP_TRACE(Tools::TraceError, kName, "() Could not get new call ID!");
    return VkTCL::ResultFailure;
  }
  VkSIPCall* call = AddCall(callId, device, static_cast<int>(callNumber), CallState::Idle);
  if (!call) {
    EP_TRACE(Tools::TraceError, kName, "() Could not add new VkSIPCall object!");
    return VkTCL::ResultFailure;
  }
  EP_TRACE(Tools::TraceInfo, kName,
           "() OutgoingCall on SIP endpoint was called: Created a new VkSIPCall (" << static_cast<const void*>(call)
                                                                                   << ") on B side.");
  *out = call;
  VK_INCREF(call);  // the caller's, handed out through out
  return VkTCL::ResultSuccess;
}

bool VkSIPEndpoint::DisconnectAllCalls() {
  Tools::SWaitAndSignal lock(callListLock);
  EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::DisconnectAllCalls", "() Disconnect all calls...");
  PrintCalls();
  for (auto& [id, call] : callsByCallId) {
    if (call) call->DisconnectCall();
    else EP_TRACE(Tools::TraceError, "VkSIPEndpoint::DisconnectAllCalls", "() Invalid pointer to call object!");
  }
  return true;
}

}  // namespace VkSIP
