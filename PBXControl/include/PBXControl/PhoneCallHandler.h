// The users' phone-call-list entries of one call, its redial item and its callback requests. The
// call-control actions create and change the entries; a pool work item writes the finished ones into
// the configuration store, so that no action waits for the store.
#pragma once

#include <map>
#include <string>

#include "VkTCL/Types.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Time.h"

namespace PBXCtl {

class SPhoneCallHandler : public Tools::SConnectionObject, public Tools::SRefCnt, public Tools::SRefMutexStore {
public:
  SPhoneCallHandler(bool suppressInternalNumbers, unsigned long traceId);
  ~SPhoneCallHandler() override;

  // Hands every pending entry to the writer with the given reason and forgets them.
  void FinishPhoneCalls(int reason);
  // Adds the dialled address to the redial list of the user behind `userId`, once per call.
  int AddRedialListItm(int userId, const VkTCL::SAddressParams& dialled);
  // A protocol asked not to write the redial item: 1 suppresses, anything else does not.
  void SuppressRedialItem(int value) { redialSuppression = value; }
  bool IsRedialItemWritten() const { return redialWritten; }

  bool suppressInternalNumbers = false;

private:
  unsigned long traceId = 0;
  int redialSuppression = 0;
  bool redialWritten = false;
};

}  // namespace PBXCtl
