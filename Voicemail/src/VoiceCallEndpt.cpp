/*
 * Creates a voice call for an outgoing call to a voicemail device and keeps one counted VoxCall
 * beside it. Init creates that VoxCall, SetVoxCall exchanges it and the destructor lets it go; the
 * lock covers the pointer, and old references are given back after it is released.
 */
#include "Voicemail/VoiceCallEndpt.h"

#include "Voicemail/VoiceCall.h"
#include "Voicemail/VoicemailTrace.h"
#include "Voicemail/VoxCall.h"

#include "VkTCL/Device.h"

#include "velklib/Trace.h"

#include <new>

namespace Voicemail {

#define EP_TRACE(level, name, message) VK_TRACE(level, traceModule, this, 0, name, message)

SVoiceCallEndpt::SVoiceCallEndpt() : traceModule(TraceModule()) {
  EP_TRACE(Tools::TraceInfo3, "SVoiceCallEndpt::SVoiceCallEndpt", "()");
}

SVoiceCallEndpt::~SVoiceCallEndpt() {
  VoxCall* factory = nullptr;
  {
    Tools::SWaitAndSignal guard(lock);
    factory = voxCall;
    voxCall = nullptr;
  }
  if (factory) factory->DecRef(__FILE__, __LINE__);
  EP_TRACE(Tools::TraceInfo3, "SVoiceCallEndpt::~SVoiceCallEndpt", "()");
}

void SVoiceCallEndpt::Init() {
  EP_TRACE(Tools::TraceInfo3, "SVoiceCallEndpt::Init", "()");
  Tools::SWaitAndSignal guard(lock);
  // A repeated Init, or one after SetVoxCall, keeps the VoxCall that is there.
  if (voxCall) return;
  voxCall = new (std::nothrow) VoxCall();
  if (voxCall)
    voxCall->IncRef(__FILE__, __LINE__);
  else
    EP_TRACE(Tools::TraceError, "SVoiceCallEndpt::Init", "() Vox call could not be allocated!");
}

VoxCall* SVoiceCallEndpt::GetVoxCall() {
  Tools::SWaitAndSignal guard(lock);
  // No reference is added for the caller; the pointer is good while this object holds its own.
  return voxCall;
}

void SVoiceCallEndpt::SetVoxCall(VoxCall* factory) {
  // Taken before the old one is released, so setting the same VoxCall again cannot bring its count
  // to zero.
  if (factory) factory->IncRef(__FILE__, __LINE__);
  VoxCall* old = nullptr;
  {
    Tools::SWaitAndSignal guard(lock);
    old = voxCall;
    voxCall = factory;
  }
  if (old) old->DecRef(__FILE__, __LINE__);
}

int SVoiceCallEndpt::OutgoingCall(VkTCL::SDevice* device, VkTCL::SBaseCall** out, unsigned long traceId) {
  static const char* const kName = "SVoiceCallEndpt::OutgoingCall";
  if (!out) return VkTCL::TclInvalidArg;
  *out = nullptr;
  if (!device || device->GetDeviceType() != VkTCL::DeviceTypes::Voicemail) return VkTCL::TclInvalidArg;
  auto* call = new (std::nothrow) SVoiceCall(device, this, traceId);
  if (!call) {
    EP_TRACE(Tools::TraceError, kName, "() Base call could not be allocated!");
    return VkTCL::TclFailed;
  }
  // A call mutex of its own until the hub it joins gives it the hub's.
  PrepareCall(call);
  EP_TRACE(Tools::TraceInfo3, kName, "()");
  // This reference belongs to the receiver of out, who has to give it back.
  call->IncRef(__FILE__, __LINE__);
  *out = call;
  return VkTCL::TclOk;
}

}  // namespace Voicemail
