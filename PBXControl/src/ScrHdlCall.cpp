/*
 * Joins two call hubs through a pseudo-leg that has no line of its own and passes each signal on
 * to the hub on the other side. Dialling, media and transfer info go to the secondary hub, while
 * proceeding, alerting, connect and tones go back to the main hub. A disconnect goes to the
 * secondary hub first and then, depending on who sent it and why, to the main one. Each of these
 * calls runs under the target hub's mutex. The leg holds references on the main hub and the device
 * for as long as it lives.
 */
#include "PBXControl/ScrHdlCall.h"

#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "VkTCL/Device.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

namespace PBXCtl {

// The name must be a string literal, because it is joined to the class prefix at compile time.
#define SCR_LEG_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetConnectionId(), "SScrHdlCall::" name, message)

// The top bit marks the trace id, so 5 becomes 0x80000005 and is negative as an int. The cast to
// unsigned keeps the bit operation clear of signed arithmetic.
SScrHdlCall::SScrHdlCall(Tools::SRefMutex* callMutex, VkTCL::SDevice* dev, SPBXCallHub* main, int traceId)
    : SPBXCall(nullptr, false, static_cast<int>(static_cast<unsigned>(traceId) | 0x80000000u)) {
  if (callMutex) SetRefMutex(callMutex, __FILE__, __LINE__);
  if (dev) {
    device = dev;
    VK_INCREF(device);
  }
  if (main) {
    mainHub = main;
    mainHub->IncRef(__FILE__, __LINE__);
    // Registration comes last because it hands out this while the constructor is still running;
    // the mutex, device and hub pointer must be in place by then.
    mainHub->AddScrHdlCall(this, 0, 0);
  }
  SCR_LEG_TRACE(Tools::TraceInfo3, "SScrHdlCall", "()");
}

// Gives back the two references taken in the constructor. It does not take the leg off the main
// hub's list; whoever drops a leg early has to call OnRemoveCall.
SScrHdlCall::~SScrHdlCall() {
  if (mainHub) mainHub->DecRef(__FILE__, __LINE__);
  if (device) VK_DECREF(device);
  SCR_LEG_TRACE(Tools::TraceInfo3, "~SScrHdlCall", "()");
}

// Runs fn with the hub's mutex held and returns its answer. A null hub, or one without a mutex,
// gives 1 and fn is not called, so a signal to a missing hub shows up as a failure.
template <class Fn>
int SScrHdlCall::OnHub(SPBXCallHub* target, Fn&& fn) {
  if (!target || !target->PeekRefMutex()) return 1;
  Tools::SRefMutexLock lock(*target, __FILE__, __LINE__);
  return fn(target);
}

int SScrHdlCall::SignalDial(VkTCL::SAddressParams* number) {
  SCR_LEG_TRACE(Tools::TraceInfo3, "SignalDial", "(" << (number ? *number : VkTCL::SAddressParams())
                                                     << (number && number->GetComplete() ? ", sendingComplete)" : ")")
                                                     << " queue to secondary call hub...");
  return OnHub(GetPBXCallHub(), [&](SPBXCallHub* hub) { return hub->OnDial(this, number); });
}

int SScrHdlCall::SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool early) {
  SCR_LEG_TRACE(Tools::TraceInfo3, "SignalMediaInfo",
                "(" << (list ? list->Size() : 0) << " channel(s)" << (early ? ", earlyconnect)" : ")")
                    << " queue to secondary call hub...");
  return OnHub(GetPBXCallHub(), [&](SPBXCallHub* hub) { return hub->OnMediaInfo(this, 0, list, early); });
}

// The redirected flag is only traced; the main hub receives just the address.
int SScrHdlCall::SignalCallProceeding(VkTCL::SAddressParams* address, bool redirected) {
  VK_TRACE(Tools::TraceInfo, TraceModule(), this, GetConnectionId(), "SScrHdlCall::SigCallProceeding",
           "(" << (address ? *address : VkTCL::SAddressParams()) << ", " << redirected << ")");
  return OnHub(mainHub, [&](SPBXCallHub* hub) { return hub->OnCallProceeding(this, address); });
}

int SScrHdlCall::SignalAlerting(VkTCL::SAddressParams* address, int a, int b, int c, bool) {
  SCR_LEG_TRACE(Tools::TraceInfo, "SignalAlerting", "(" << (address ? *address : VkTCL::SAddressParams()) << ", " << a << ")");
  return OnHub(mainHub, [&](SPBXCallHub* hub) {
    return hub->OnAlerting(this, address, a, b, static_cast<VkTCL::EntityType>(c));
  });
}

// The media channel is not passed on. What the main hub does depends on the secondary hub: if that
// has a peer for this leg, the call is handed over with OnTransfer, otherwise OnTransferForConTo
// is used.
int SScrHdlCall::SignalConnect(VkTCL::SMediaChannelInfo*, bool pickedUp, bool redirected,
                               VkTCL::SAddressParams* redirectedFrom) {
  SCR_LEG_TRACE(Tools::TraceInfo, "SignalConnect",
                "(" << static_cast<VkTCL::STclCall*>(this) << (pickedUp ? ", call picked up" : "")
                    << (redirected && redirectedFrom ? ", redirected from: " : "") << ")");
  SPBXCallHub* secondary = GetPBXCallHub();
  return OnHub(mainHub, [&](SPBXCallHub* hub) {
    auto peer = Tools::SRef<VkTCL::STclCall>::Adopt(secondary ? secondary->GetPeerForScrLeg(this) : nullptr, VK_HERE);
    if (peer) {
      const int r = hub->OnTransfer(this, this, pickedUp ? 1 : 0);
      // The peer only had to exist; its reference is released while the main hub's mutex is still
      // held.
      peer.Reset(VK_HERE);
      return r;
    }
    return hub->OnTransferForConTo(this);
  });
}

// Without a secondary hub the answer is 0 and the main hub is not told. Otherwise the answer is
// the main hub's if the disconnect was forwarded, and the secondary hub's if not.
int SScrHdlCall::SignalDisconnect(VkTCL::CallResult result, bool late, unsigned value, VkTCL::STclCallHub* from) {
  SCR_LEG_TRACE(Tools::TraceInfo3, "SignalDisconnect",
                "(" << VkTCL::CallResultName(result) << ", " << value << ", " << (late ? "late disconnect, " : ", ")
                    << from << ")");
  SPBXCallHub* secondary = GetPBXCallHub();
  if (!secondary) return 0;
  // The disconnect may drop the secondary hub's last reference.
  Tools::SRef<SPBXCallHub> secondaryRef(secondary, VK_HERE);
  // OnHub gives up the secondary hub's lock before the main hub is addressed, so this function
  // does not itself hold both locks at once.
  int answer = OnHub(secondary, [&](SPBXCallHub* hub) { return hub->OnDisconnect(this, result, late, value); });
  secondaryRef.Reset(VK_HERE);
  const bool fromMain = from == static_cast<VkTCL::STclCallHub*>(mainHub);
  // A disconnect that came from the main hub must not return to it. Transferred and cancelled
  // calls are not forwarded either, whoever sent them.
  if (!fromMain && result != VkTCL::ResultCallTransferred && result != VkTCL::ResultCallCanceled) {
    auto* submitting = dynamic_cast<SPBXCallHub*>(from);
    answer = OnHub(mainHub, [&](SPBXCallHub* hub) {
      // A deflection reaches the main hub as a new target instead of an end of the call. The
      // target comes from the hub that sent the disconnect, and is an empty string if the sender
      // is null or not an SPBXCallHub.
      if (result == VkTCL::ResultCallDeflected) {
        VkTCL::SAddressParams target(submitting ? submitting->deflectAddress : std::wstring(), true);
        return hub->OnDeflect(this, &target);
      }
      return hub->OnDisconnect(this, result, false, 0);
    });
    if (answer == 0)
      SCR_LEG_TRACE(Tools::TraceInfo, "SignalDisconnect",
                    "(" << VkTCL::CallResultName(result) << ") call disconnected, forwarded disconnect to main call hub");
  } else {
    SCR_LEG_TRACE(Tools::TraceInfo, "SignalDisconnect",
                  "(" << VkTCL::CallResultName(result)
                      << ") disconnect submitted by main callhub -> will NOT forward disconnect back to main call hub!");
  }
  return answer;
}

int SScrHdlCall::SignalTonesAvailable(Tools::SObject* info) {
  SCR_LEG_TRACE(Tools::TraceInfo, "SignalTonesAvailable", "(" << info << ")");
  return OnHub(mainHub, [&](SPBXCallHub* hub) { return hub->OnTonesAvailable(this, info); });
}

int SScrHdlCall::SignalTransferInfo(VkTCL::SAddressParams* address) {
  VK_TRACE(Tools::TraceInfo, TraceModule(), this, GetConnectionId(), "SScrHdlCall::SigTransferInfo",
           "(" << (address ? *address : VkTCL::SAddressParams()) << ")");
  return OnHub(GetPBXCallHub(), [&](SPBXCallHub* hub) { return hub->OnTransferInfo(this, this, address); });
}

// The list is only stored for GetMCIList; neither hub is signalled.
int SScrHdlCall::SetMCIList(const VkTCL::SMediaChannelInfoList& list) {
  mediaList = list;
  return 0;
}

int SScrHdlCall::GetMCIList(VkTCL::SMediaChannelInfoList& out) {
  out = mediaList;
  return 0;
}

// The previous script's info takes precedence, and the current one is asked only if that fails.
// Without a main hub the answer is 1 and out is left alone.
int SScrHdlCall::GetMainScriptInfo(SScriptInfo& out) {
  if (!mainHub) return 1;
  const int answer = mainHub->GetPreviousScriptInfo(out);
  return answer == 0 ? 0 : mainHub->GetCurrentScriptInfo(out);
}

}  // namespace PBXCtl
