// The server's load for administration clients: devices logged in by kind, active internal and
// external calls and the highest values reached, in three record versions of growing size.
#pragma once

#include <cstdint>

#include "COM/ComMethod.h"
#include "com/Guid.h"
#include "com/Unknown.h"

struct SClServerStatus7 {
  int32_t LoggedInDevicesCOM = 0;
  int32_t LoggedInDevicesPhone = 0;
  int32_t LoggedInDevicesH323 = 0;
  int32_t LoggedInDevicesConferenceMgr = 0;
  int32_t LoggedInDevicesSIP = 0;
  int32_t ActiveInternalCalls = 0;
  int32_t ActiveExternalCalls = 0;
  int32_t MaxLoggedInDevicesCOM = 0;
  int32_t MaxLoggedInDevicesPhone = 0;
  int32_t MaxLoggedInDevicesH323 = 0;
  int32_t MaxLoggedInDevicesConferenceMgr = 0;
  int32_t MaxLoggedInDevicesSIP = 0;
  int32_t MaxActiveInternalCalls = 0;
  int32_t MaxActiveExternalCalls = 0;
  int32_t LoggedInUsers = 0;
  int32_t MaxLoggedInUsers = 0;
};
// Version 7 without the SIP and user counts.
struct SClServerStatus6 {
  int32_t LoggedInDevicesCOM = 0;
  int32_t LoggedInDevicesPhone = 0;
  int32_t LoggedInDevicesH323 = 0;
  int32_t LoggedInDevicesConferenceMgr = 0;
  int32_t ActiveInternalCalls = 0;
  int32_t ActiveExternalCalls = 0;
  int32_t MaxLoggedInDevicesCOM = 0;
  int32_t MaxLoggedInDevicesPhone = 0;
  int32_t MaxLoggedInDevicesH323 = 0;
  int32_t MaxLoggedInDevicesConferenceMgr = 0;
  int32_t MaxActiveInternalCalls = 0;
  int32_t MaxActiveExternalCalls = 0;
};
struct SClServerStatus5 {
  int32_t LoggedInDevicesCOM = 0;
  int32_t LoggedInDevicesPhone = 0;
  int32_t LoggedInDevicesH323 = 0;
  int32_t ActiveInternalCalls = 0;
  int32_t ActiveExternalCalls = 0;
};

struct ICl5TarvoServerStatus : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553A4-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetStatus(SClServerStatus5* status) = 0;
};
struct ICl6TarvoServerStatus : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553E8-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetStatus(SClServerStatus6* status) = 0;
};
struct ICl7TarvoServerStatus : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55491-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetStatus(SClServerStatus7* status) = 0;
};

class SClTarvoServerStatus
    : public Com::SComObjectNoLock<ICl5TarvoServerStatus, ICl6TarvoServerStatus, ICl7TarvoServerStatus>,
      public SAccessCheck,
      public STraceCOMError {
public:
  SClTarvoServerStatus();
  ~SClTarvoServerStatus() override;

  HRESULT GetStatus(SClServerStatus7* status) override;
  HRESULT GetStatus(SClServerStatus6* status) override;
  HRESULT GetStatus(SClServerStatus5* status) override;
};

namespace VkTCL {
class SGatekeeper;
}
namespace VkGk {
class SCDRManager;
}

namespace AdminCom {
// The running server's gatekeeper and CDR manager as the PBX services name them (the process's own
// when none is named); null outside the span between start-up and teardown.
VkTCL::SGatekeeper* RunningGatekeeper();
VkGk::SCDRManager* RunningCDRManager();
// The gatekeeper's login statistics as the status records use them: 20 counters (0 COM clients,
// 1 phones, 2 H.323, 3 conference managers, 4 SIP, 9 to 13 their highest values, 18 logged-in users,
// 19 its highest value). False when there is no gatekeeper or it reports a failure.
bool ReadLoginStatistics(uint32_t (&words)[20]);
// The CDR manager's four active-call counters; false without a manager or on its failure.
bool ReadActiveCallCounters(int32_t (&counters)[4]);
// A new status object asked for `iid`.
HRESULT CreateServerStatus(REFIID iid, void** out);
}  // namespace AdminCom
