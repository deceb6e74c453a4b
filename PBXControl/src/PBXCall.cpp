#include "PBXControl/PBXCall.h"

#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "VkTCL/BaseCall.h"
#include "VkTCL/Device.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define LEG_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetConnectionId(), "SPBXCall::" name, message)

SPBXCall::SPBXCall(VkTCL::SBaseCall* call, bool inbound, int traceId) : STclCall(call, 0, traceId) {
  if (call && inbound) {
    VkTCL::SDevice* device = call->GetDevice();
    int type = 0, id = 0;
    if (device && device->GetRegisteredEntity(type, id) == 0 && id != 0 && type == VkTCL::EntityTypes::Trunk)
      inboundTrunk = true;
  }
  LEG_TRACE(Tools::TraceInfo3, "SPBXCall", "()" << (inboundTrunk ? " is inbound trunk call" : ""));
}

SPBXCall::~SPBXCall() { LEG_TRACE(Tools::TraceInfo3, "~SPBXCall", "()"); }

int SPBXCall::StartCall(int id, int type, VkTCL::SMediaChannelInfoList* list) {
  callType = type;
  return STclCall::StartCall(id, static_cast<VkTCL::CallType>(type), list);
}

SPBXCallHub* SPBXCall::GetPBXCallHub() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  return dynamic_cast<SPBXCallHub*>(GetCallHub());
}

SPBXCall::SExtras& SPBXCall::Extras() {
  if (!extras) extras = std::make_unique<SExtras>();
  return *extras;
}

const SPBXCall::SRecordingSlot& SPBXCall::Slot(int index) const {
  static const SRecordingSlot none;
  return extras ? extras->recordings[index] : none;
}

const std::wstring& SPBXCall::GetDTMFDigits() const {
  static const std::wstring none;
  return extras ? extras->dtmfDigits : none;
}

void SPBXCall::AppendDTMFDigits(const std::wstring& digits) { AppendDTMFDigits(digits, Tools::STime()); }

void SPBXCall::AppendDTMFDigits(const std::wstring& digits, const Tools::STime& now) {
  SExtras& x = Extras();
  if ((now - x.lastDigitTime).GetSeconds() > kDtmfPauseSeconds) x.dtmfDigits.clear();
  x.dtmfDigits += digits;
  // A peer sending digits for hours must not grow the buffer without end.
  if (x.dtmfDigits.size() > kDtmfBufferMax) x.dtmfDigits.erase(0, x.dtmfDigits.size() - kDtmfBufferMax);
  x.lastDigitTime = now;
}

bool SPBXCall::DTMFBufferEndsWith(const std::wstring& s) const {
  const std::wstring& digits = GetDTMFDigits();
  if (digits.size() < s.size()) return false;
  return digits.compare(digits.size() - s.size(), s.size(), s) == 0;
}

bool SPBXCall::GetFreeRecordingSlot(int& index) const {
  for (int i = 0; i < 2; ++i) {
    if (!Slot(i).handle) {
      index = i;
      return true;
    }
  }
  return false;
}

bool SPBXCall::SetRecording(int index, void* handle, bool startedByDtmf) {
  if (index < 0 || index >= 2 || Slot(index).handle) return false;
  Extras().recordings[index] = {handle, startedByDtmf};
  return true;
}

bool SPBXCall::GetRecordingIndex(const void* handle, int& index) const {
  for (int i = 0; i < 2; ++i) {
    if (Slot(i).handle && Slot(i).handle == handle) {
      index = i;
      return true;
    }
  }
  return false;
}

void* SPBXCall::GetRecording(int index) const { return index >= 0 && index < 2 ? Slot(index).handle : nullptr; }

void SPBXCall::ClearRecording(int index) {
  if (index >= 0 && index < 2 && extras) extras->recordings[index] = {};
}

bool SPBXCall::IsRecording() const { return Slot(0).handle || Slot(1).handle; }

bool SPBXCall::HasRecording(const void* handle) const {
  int index = 0;
  return GetRecordingIndex(handle, index);
}

bool SPBXCall::IsCallRecStartedByDtmf() {
  SPBXCallHub* hub = GetPBXCallHub();
  if (!hub) {
    LEG_TRACE(Tools::TraceError, "IsCallRecStartedByDtmf", "() No call hub");
    return false;
  }
  auto peer = Tools::SRef<VkTCL::STclCall>::Adopt(hub->GetOtherCall(this), VK_HERE);
  if (!peer) {
    LEG_TRACE(Tools::TraceInfo, "IsCallRecStartedByDtmf", "() No peer call");
    return false;
  }
  int index = 0;
  const bool found = GetRecordingIndex(peer.Get(), index);
  peer.Reset(VK_HERE);
  return found && Slot(index).startedByDtmf;
}

}  // namespace PBXCtl
