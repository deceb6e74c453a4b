// Small helpers shared by the call-control actions: the configuration cache, entities of devices and
// legs, and scoped references on legs and hubs.
#pragma once

#include <sstream>
#include <string>
#include <utility>

#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/PhoneCallHandler.h"
#include "PBXControl/ScrHdlCall.h"
#include "VkTCL/BaseCall.h"
#include "VkTCL/Device.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace PBXCtl::Fsm {

// The configuration cache the actions read: the registered one, else the program's.
inline CDS::SCDSManager* Cache() {
  if (CDS::SCDSManager* m = PBXServices().configCache) return m;
  return CDS::GetCDSManager();
}

inline VkTCL::SGatekeeper* Gatekeeper() { return PBXServices().gatekeeper; }

inline std::string N(const std::wstring& s) { return Tools::ToNarrowString(s); }

// The device's entity id, its kind in `type`; 0 and 0 when the device is missing or has none.
inline int EntityOf(VkTCL::SDevice* device, int& type) {
  int id = 0;
  type = 0;
  if (!device || device->GetEntity(type, id) != 0) {
    type = 0;
    id = 0;
  }
  return id;
}

inline int EntityOfLeg(VkTCL::STclCall* leg, int& type) { return EntityOf(leg ? leg->GetDevice() : nullptr, type); }

// The id of the user whose device the leg is, else 0.
inline int UserOfLeg(VkTCL::STclCall* leg) {
  int type = 0;
  const int id = EntityOfLeg(leg, type);
  return type == VkTCL::EntityTypes::Client ? id : 0;
}

inline int DeviceTypeOf(VkTCL::STclCall* leg) {
  VkTCL::SDevice* d = leg ? leg->GetDevice() : nullptr;
  return d ? d->GetDeviceType() : 0;
}

inline bool IsScriptLeg(VkTCL::STclCall* leg) { return dynamic_cast<SScrHdlCall*>(leg) != nullptr; }

inline int CallTypeOf(VkTCL::STclCall* leg) {
  auto* pbx = dynamic_cast<SPBXCall*>(leg);
  return pbx ? pbx->callType : VkTCL::CallTypes::Normal;
}

inline std::string CodecName(int codec) {
  std::ostringstream out;
  VkTCL::WriteCodecType(out, codec);
  return out.str();
}

inline std::string ResultName(int result) { return VkTCL::CallResultName(result); }

// A counted reference that a scope holds; Adopt takes one that was handed over (GetOtherCall).
template <class T>
class SHeld : public Tools::SRef<T> {
public:
  SHeld() = default;
  explicit SHeld(T* p) : Tools::SRef<T>(p, VK_HERE) {}
  static SHeld Adopt(T* p) {
    SHeld h;
    h.ResetAdopt(p, VK_HERE);
    return h;
  }
  T* get() const { return this->Get(); }
};

using SHeldLeg = SHeld<VkTCL::STclCall>;

// The hub's other leg for `leg` (GetOtherCall hands over one reference).
inline SHeldLeg PeerOf(SPBXCallHub* hub, VkTCL::STclCall* leg) {
  return SHeldLeg::Adopt(hub && leg ? hub->GetOtherCall(leg) : nullptr);
}

// Holds a reference on the hub for an action's run.
class SHubHold : public Tools::SRef<SPBXCallHub> {
public:
  explicit SHubHold(SPBXCallHub* h) : Tools::SRef<SPBXCallHub>(h, VK_HERE) {}
};

// The phone-call entries of the call learn its outcome.
inline void ProcessPhoneCalls(SPBXCallHub* h, int connectedUser, int callingUser, int result) {
  SPhoneCallHandler* pch = h->GetPhoneCallHandler();
  if (!pch) return;
  SPhoneCallHandler::SProcRecord p;
  p.initialDestination = h->scriptEntityId;
  p.resolvedUser = h->calledEntityType == VkTCL::EntityTypes::Client ? h->calledEntityId : 0;
  p.resolvedGroup = h->calledGroupId;
  p.connectedUser = connectedUser;
  p.callingUser = callingUser;
  p.callResult = result;
  pch->ProcPhoneCalls(p);
}

// The server's data share, where the users' files, voicemail and recordings are kept.
std::vector<std::string> DataShareFolders();

}  // namespace PBXCtl::Fsm

#define FSM_TRACE(level, name, message) \
  VK_TRACE(level, ::PBXCtl::TraceModule(), this, GetCallId(), "SPBXCtlFSM::" name, message)

namespace PBXCtl::Fsm {

// The media description every hold acknowledgement and media request carries: no address, no codec.
inline VkTCL::SMediaChannelInfo EmptyMedia() { return VkTCL::SMediaChannelInfo(); }

// The voice call behind a voice-call leg; null without the voice-call endpoint.
inline SVoiceCallItf* VoiceCallOf(VkTCL::STclCall* leg) {
  SVoiceCallLookupItf* lookup = PBXServices().voiceCalls;
  return leg && lookup ? lookup->VoiceCallOf(leg) : nullptr;
}

// The hub a leg belongs to, as the PBX's call hub; null when it is none.
inline SPBXCallHub* HubOfLeg(VkTCL::STclCall* leg) {
  return leg ? dynamic_cast<SPBXCallHub*>(leg->GetCallHub()) : nullptr;
}

}  // namespace PBXCtl::Fsm
