// What the call-control state machine uses of its call hub. The PBX call hub implements it; tests
// use a double. Every operation runs with the call's mutex held.
#pragma once

#include <vector>

#include "velklib/Lock.h"
#include "VkTCL/Device.h"
#include "VkTCL/TclCall.h"

namespace PBXCtl {

class SPBXCtlHub {
public:
  virtual ~SPBXCtlHub() = default;

  virtual int IncRef(const char* file, int line) = 0;
  virtual int DecRef(const char* file, int line) = 0;

  // The call identifier the trace lines print.
  virtual unsigned long GetCallId() const = 0;
  // The call's shared mutex store; the machine shares the hub's mutex.
  virtual Tools::SRefMutexStore& GetMutexStore() = 0;

  // The originating leg (the hub's first leg), borrowed; null once it is gone.
  virtual VkTCL::STclCall* GetOriginatingLeg() = 0;
  // Deletes the hub; it stops the machine in turn.
  virtual void Delete() = 0;
  // Clean-up after an internal failure: queues a CancelCall for the whole call, or disconnects the
  // legs at once when it cannot.
  virtual int DiscAllDecChannelCnt() = 0;

  virtual bool IsDialledAddressEmpty() = 0;
  virtual void SetDialledAddressComplete() = 0;

  // Devices resolved for the call, each holding one reference.
  virtual std::vector<VkTCL::SDevice*>& ResolvedDevices() = 0;
  virtual std::vector<VkTCL::SDevice*>& NotifyDevices() = 0;
  virtual std::vector<VkTCL::SDevice*>& ActiveGroupDevices() = 0;
};

}  // namespace PBXCtl
