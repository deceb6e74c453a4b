// The leg of a routing script: a PBX leg without device-side call that joins a secondary call hub
// (where the destination's script runs; the leg is its originating leg) to the main call hub (where
// the leg looks like an outgoing leg). Each signal goes to the hub that must see it: dial and media
// to the secondary hub, the secondary side's answers to the main hub, disconnects to both.
#pragma once

#include "PBXControl/PBXCall.h"
#include "PBXControl/ScriptServer.h"

namespace PBXCtl {

class SPBXCallHub;

class SScrHdlCall : public SPBXCall {
public:
  SScrHdlCall(Tools::SRefMutex* callMutex, VkTCL::SDevice* device, SPBXCallHub* mainHub, int traceId);
  ~SScrHdlCall() override;

  int SignalDial(VkTCL::SAddressParams* number) override;
  int SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool earlyConnect) override;
  int SignalCallProceeding(VkTCL::SAddressParams* address, bool redirected) override;
  int SignalAlerting(VkTCL::SAddressParams* address, int a, int b, int c, bool redirected) override;
  int SignalConnect(VkTCL::SMediaChannelInfo* channel, bool callPickedUp, bool redirected,
                    VkTCL::SAddressParams* redirectedFrom) override;
  int SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned extCause,
                       VkTCL::STclCallHub* from) override;
  int SignalTonesAvailable(Tools::SObject* info) override;
  int SignalTransferInfo(VkTCL::SAddressParams* address) override;
  VkTCL::SDevice* GetDevice() override { return device; }
  int SetMCIList(const VkTCL::SMediaChannelInfoList& list) override;
  int GetMCIList(VkTCL::SMediaChannelInfoList& out) override;

  // The script record the secondary side shows: the main hub's previous run, else its current one.
  int GetMainScriptInfo(SScriptInfo& out);
  SPBXCallHub* GetMainHub() const { return mainHub; }

private:
  // Runs `fn` on `target` with the target's mutex held; 1 without target or mutex.
  template <class Fn>
  int OnHub(SPBXCallHub* target, Fn&& fn);

  VkTCL::SDevice* device = nullptr;
  SPBXCallHub* mainHub = nullptr;
  VkTCL::SMediaChannelInfoList mediaList;
};

}  // namespace PBXCtl
