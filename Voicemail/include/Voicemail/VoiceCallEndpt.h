// The protocol endpoint of the voicemail device (type 5): it answers the call control's outgoing legs
// to the server itself with voice calls, and owns the factory of their media boxes.
#pragma once

#include "VkTCL/Endpoint.h"

#include "velklib/Lock.h"

namespace Voicemail {

class VoxCall;

class SVoiceCallEndpt : public VkTCL::SBaseEndpoint {
public:
  SVoiceCallEndpt();
  ~SVoiceCallEndpt() override;

  // Creates the endpoint's VoxCall.
  void Init();
  // 0 created (one reference for the caller), 1 allocation failed, 3 not a voicemail device.
  int OutgoingCall(VkTCL::SDevice* device, VkTCL::SBaseCall** out, unsigned long traceId) override;
  int InitThread() override { return 0; }
  int ExitThread() override { return 0; }
  bool Initialise(SInitialiseParam*) override { return false; }
  void CleanUp() override {}
  bool Enable() override { return false; }
  bool Disable() override { return false; }
  bool DisconnectAllCalls() override { return false; }
  int CreateLinkDevice(SLinkDeviceParam) override { return VkTCL::TclNotImpl; }
  int DeregisterLinkDevice(std::wstring) override { return VkTCL::TclNotImpl; }
  int OnForcedUserLogoff(VkTCL::SDevice*, int, int, int) override { return VkTCL::TclNotImpl; }
  int OnUserStatusChange(VkTCL::SDevice*, int*) override { return VkTCL::TclNotImpl; }
  int SignalInfoMessage(VkTCL::SDevice*, VkTCL::SBaseInfoMessage*) override { return VkTCL::TclNotImpl; }

  // Without a reference; null before Init.
  VoxCall* GetVoxCall();
  // Tests give the endpoint a factory of their own (one reference is taken).
  void SetVoxCall(VoxCall* factory);

private:
  Tools::SCriticalSection lock;
  VoxCall* voxCall = nullptr;
  unsigned traceModule;
};

}  // namespace Voicemail
