// The one control-side endpoint of the server. Every protocol endpoint registers at it for the device
// types it serves (VkTCL::STclEndpoint::RegisterBaseEndpoint) and hands it each new incoming device
// call; it wraps the call in a PBX leg, creates the call hub and keeps the list of live hubs. Beside
// that it fans info messages and configuration changes out to devices through an ordered queue of
// its own, signals users' status changes for the gatekeeper and cancels calls for the
// administration.
//
// The process-wide instance is reached through PBXCtl::GetPBXEndpoint().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Gatekeeper/GkServices.h"
#include "VkTCL/Endpoint.h"
#include "velklib/EventQueue.h"
#include "velklib/Lock.h"

namespace VkTCL {
class SResolveAddressParams;
class SBandwidthAllocations;
}  // namespace VkTCL

namespace PBXCtl {

class SPBXCall;
class SPBXCallHub;

class SPBXEndpoint : public VkTCL::STclEndpoint, public Tools::SRefCnt, public VkGk::SUserStatusSink {
public:
  // What a secondary hub is made with.
  struct SCreateCallHubParams {
    SPBXCall* originatingLeg = nullptr;
    uint32_t cdrCallId = 0;
    int cliMode = 1;
    int connectTo = -1;  // the allowed device types of a script connect-to
    VkTCL::SDevice* scriptDevice = nullptr;
    VkTCL::SResolveAddressParams* resolveParams = nullptr;
    VkTCL::SResolveAddressParams* secondResolveParams = nullptr;
    VkTCL::SBandwidthAllocations* allocations = nullptr;
  };

  class SSigInfoMsgEvtQueue;

  SPBXEndpoint();
  ~SPBXEndpoint() override;

  int IncomingCall(VkTCL::SBaseCall* call) override;
  int InitThread() override;
  int ExitThread() override;
  int InfoMessage(VkTCL::SBaseInfoMessage* message) override;
  int CancelCall(VkTCL::SDevice* device) override;
  int CancelCall(int callId) override;
  VkTCL::SBaseEndpoint* GetBaseEndpoint(VkTCL::SDevice* device) override;
  // A change record of the configuration store (taken over and deleted).
  virtual void OnDBChanged(int unused, int recordHandle);

  // The new hub (alive through its originating leg; no reference for the caller), or null.
  SPBXCallHub* CreateCallHub(const SCreateCallHubParams& params);
  int RemoveCallHub(SPBXCallHub* hub);
  void QueueSigInfoMsg(const std::vector<VkTCL::SDevice*>& devices, VkTCL::SBaseInfoMessage* message);
  int UserStatusChanged(const VkTCL::SUserStatusPair& change, bool includeTemporary, bool removeTemporary,
                        const unsigned long* traceId) override;

  // The live hubs (tests and the benchmark).
  size_t HubCount();
  // Every live hub that can still be pinned, with one reference each for the caller.
  std::vector<SPBXCallHub*> PinHubs();

  // The two watched mutexes.
  Tools::SMutex& HubListMutex() { return hubListMutex; }
  Tools::SMutex& SigInfoMutex() { return sigInfoMutex; }

  VK_NOTIFIER(SPBXEndpoint, OnDBChanged);

  // Delivers one queued item (the queue's handler).
  void DeliverSigInfoItem(Tools::SEvent* event);

private:
  void AddHub(SPBXCallHub* hub);

  std::vector<SPBXCallHub*> hubs;
  Tools::SMutex hubListMutex;
  SSigInfoMsgEvtQueue* sigInfoQueue = nullptr;
  Tools::SMutex sigInfoMutex;
};

// The process-wide endpoint, or null outside the server's run.
SPBXEndpoint* GetPBXEndpoint();
void SetPBXEndpoint(SPBXEndpoint* endpoint);

// Writes the name of a user status record's state.
std::ostream& PrintUserStatus(std::ostream& out, const VkTCL::SUserStatusPair& status);

}  // namespace PBXCtl
