// Call-hub tests: protocol legs on fake devices, a hub that records the events it would queue, and
// a gatekeeper whose device lists and status targets a test sets.
#pragma once

#include <string>
#include <vector>

#include "FakeGatekeeper.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/PBXCall.h"
#include "TclFakes.h"
#include "seam/Services.h"

namespace PbxTest {

// A hub whose machine sees nothing: the event ids are recorded instead.
class RecordingHub : public PBXCtl::SPBXCallHub {
public:
  using SPBXCallHub::SPBXCallHub;
  std::vector<int> queued;

protected:
  bool Queue(PBXCtl::SPBXCtlEvt* event) override {
    queued.push_back(event->GetId());
    delete event;
    return true;
  }
};

// A protocol leg on its own device, wrapped in a PBX leg.
struct Party {
  explicit Party(int deviceType = VkTCL::DeviceTypes::SIPClient, int entityType = 1, int entityId = 0) {
    device = new TclTest::FakeDevice(deviceType);
    VK_INCREF(device);
    device->entityType_ = entityType;
    device->entityId_ = entityId;
    call = new TclTest::FakeBaseCall(device);
    VK_INCREF(call);
    auto* m = new Tools::SRefMutex(call, __FILE__, __LINE__);
    call->SetRefMutex(m, __FILE__, __LINE__);
    VK_DECREF(m);
    leg = new PBXCtl::SPBXCall(call, true, 0);
    VK_INCREF(leg);
  }
  ~Party() {
    leg->SetCallHub(nullptr);  // lets the protocol half go (it holds the leg in turn)
    VK_DECREF(leg);
    VK_DECREF(call);
    VK_DECREF(device);
  }
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  TclTest::FakeDevice* device;
  TclTest::FakeBaseCall* call;
  PBXCtl::SPBXCall* leg;
};

// A gatekeeper that answers device lists and status targets from fields (one reference per device).
class ListGatekeeper : public FakeGatekeeper {
public:
  std::vector<VkTCL::SDevice*> entityDevices, locationDevices, targets, removed;
  int lastKind = -1, lastId = -1, lastLocation = -1;
  int statusAnswer = 0;

  int GetDevicesForEntity(int kind, int id, VkTCL::SDeviceSet* set, bool) override {
    lastKind = kind;
    lastId = id;
    return Fill(entityDevices, set);
  }
  int GetDevicesForLocation(int location, VkTCL::SDeviceSet* set) override {
    lastLocation = location;
    return Fill(locationDevices, set);
  }
  int GetStatusTargets(int, VkTCL::SDeviceSet* t, VkTCL::SDeviceSet* r, bool, bool, unsigned long) override {
    Fill(targets, t);
    Fill(removed, r);
    return statusAnswer;
  }

private:
  static int Fill(const std::vector<VkTCL::SDevice*>& from, VkTCL::SDeviceSet* set) {
    for (VkTCL::SDevice* d : from)
      if (set->insert(d).second) VK_INCREF(d);
    return 0;
  }
};

}  // namespace PbxTest
