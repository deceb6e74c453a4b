// The factory of the voice calls' media boxes: one per voice-call endpoint.
#pragma once

#include "velklib/Lock.h"
#include "velklib/Object.h"

namespace Voicemail {

class VoxBox;

class VoxCall : public Tools::SRefCnt {
public:
  VoxCall();
  ~VoxCall() override;
  VoxCall(const VoxCall&) = delete;
  VoxCall& operator=(const VoxCall&) = delete;

  // A new box sharing the call's mutex, with its first reference for the caller; null when it cannot
  // be made.
  virtual VoxBox* CreateVoxBox(Tools::SRefMutex* callMutex, void* traceId);

protected:
  unsigned traceModule = 0;
};

}  // namespace Voicemail
