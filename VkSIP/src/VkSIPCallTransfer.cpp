// The links between the legs of a transfer: the partner references, events queued on a partner, and
// the moves of a control-side call from one leg to another.
#include "VkSIPCallInternal.h"
#include "VkTCL/TclCall.h"
#include "velklib/Ref.h"

namespace VkSIP {

namespace {

// Replaces a counted partner reference under the leg's lock.
bool SetPartner(VkSIPCall* leg, VkSIPCall*& slot, VkSIPCall* partner, const char* name) {
  if (!leg->PeekRefMutex()) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), leg, leg->VkTCL::SBaseCall::GetConnectionId(), name,
             "() Mutex not initialised.");
    return false;
  }
  VkSIPCall* old = nullptr;
  {
    Tools::SRefMutexLock lock(*leg, __FILE__, __LINE__);
    old = slot;
    slot = partner;
    if (partner) VK_INCREF(partner);
  }
  // Outside the lock: the last reference may take the partner, and with it a shared mutex.
  if (old) VK_DECREF(old);
  return true;
}

}  // namespace

bool VkSIPCall::SetTransferCall(VkSIPCall* call) { return SetPartner(this, transferCall, call, "VkSIPCall::SetTransferCall"); }

bool VkSIPCall::SetPeerBlindCall(VkSIPCall* call) {
  return SetPartner(this, peerBlindCall, call, "VkSIPCall::SetPeerBlindCall");
}

void VkSIPCall::SetReplaces(const sipstack::CallId& value) {
  std::lock_guard<std::recursive_mutex> dialog(dialogMutex);
  Extras().replaces = value;
  CALL_TRACE(Tools::TraceInfo, "VkSIPCall::SetReplaces", "() Set replaces header: " << extras->replaces);
}

bool VkSIPCall::AddPeerBlindCallEvent(VkSIPCallBlindCallTransferEvent* event) {
  if (QueueEvent(event)) return true;
  CALL_TRACE(Tools::TraceError, "VkSIPCall::AddPeerBlindCallEvent", "() Error adding event to event queue of call object!");
  return false;
}

bool VkSIPCall::TransferBlindCall() {
  static constexpr const char* kName = "VkSIPCall::TransferBlindCall";
  if (!HasCallLock()) {
    CALL_TRACE(Tools::TraceError, kName, "() Mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (!peerBlindCall) {
    CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to peer blind call!");
    return false;
  }
  const int result = Transfer(peerBlindCall);
  if (result != 0) {
    CALL_TRACE(Tools::TraceError, kName, "() Error at VkTCL Transfer: " << result);
    return false;
  }
  const int kind = CallEvt::SigConnect;
  CALL_TRACE(Tools::TraceInfo, kName, "() Send Connect event to peer blind call.");
  if (!peerBlindCall->AddPeerBlindCallEvent(new VkSIPCallBlindCallTransferEvent(
          std::wstring(), VkTCL::SMediaChannelInfoList(), &kind, VkTCL::ResultCallDisconnected))) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not add blind call event at peer call!");
    return false;
  }
  return true;
}

bool VkSIPCall::ReplaceTclCall(VkSIPCall* newLeg) {
  static constexpr const char* kName = "VkSIPCall::ReplaceTclCall";
  if (!HasCallLock() || !newLeg) {
    CALL_TRACE(Tools::TraceError, kName, "() Replace call Mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VkTCL::STclCall* tcl = GetTclCall();
  if (!tcl) {
    CALL_TRACE(Tools::TraceError, kName, "() Replace Call Tcl Call not initialised.");
    return false;
  }
  Tools::SRef<VkTCL::STclCall> tclRef(tcl, VK_HERE);
  // The new leg is serialised with the control-side call it takes from now on.
  newLeg->SetRefMutex(PeekRefMutex(), __FILE__, __LINE__);
  newLeg->SetTclCall(tcl);
  tcl->SetBaseCall(newLeg);
  SetTclCall(nullptr);
  tclRef.Reset(VK_HERE);
  CALL_TRACE(Tools::TraceInfo, kName, "() TCL Call successfully replaced!");
  return true;
}

}  // namespace VkSIP
