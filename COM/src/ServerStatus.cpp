#include "COM/ServerStatus.h"

#include <cstring>

#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "seam/Services.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

namespace AdminCom {

VkTCL::SGatekeeper* RunningGatekeeper() {
  if (VkTCL::SGatekeeper* gk = PBXCtl::PBXServices().gatekeeper) return gk;
  return VkGk::GetGatekeeper();
}

VkGk::SCDRManager* RunningCDRManager() {
  if (VkGk::SCDRManager* cdr = PBXCtl::PBXServices().cdrManager) return cdr;
  return VkGk::GetCDRManager();
}

bool ReadLoginStatistics(uint32_t (&words)[20]) {
  static_assert(sizeof(VkTCL::SGatekeeper::SLoginStatistics) == sizeof words);
  VkTCL::SGatekeeper* gk = RunningGatekeeper();
  VkTCL::SGatekeeper::SLoginStatistics statistics{};
  if (!gk || gk->GetLoginStatistics(statistics) != 0) return false;
  std::memcpy(words, &statistics, sizeof words);
  return true;
}

bool ReadActiveCallCounters(int32_t (&counters)[4]) {
  VkGk::SCDRManager* cdr = RunningCDRManager();
  uint32_t c[4] = {};
  if (!cdr || cdr->GetActCallCounters(c[0], c[1], c[2], c[3]) != 0) return false;
  for (int i = 0; i < 4; ++i) counters[i] = static_cast<int32_t>(c[i]);
  return true;
}

HRESULT CreateServerStatus(REFIID iid, void** out) { return Com::CreateObjectInstance<SClTarvoServerStatus>(nullptr, iid, out); }

}  // namespace AdminCom

namespace {
constexpr char kGetStatus[] = "SClTarvoServerStatus::GetStatus";
}  // namespace

SClTarvoServerStatus::SClTarvoServerStatus() {
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClTarvoSrvSt::SClTarvoSrvSt", "()");
}

SClTarvoServerStatus::~SClTarvoServerStatus() {
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClTarvoSrvSt::~SClTarvoSrvSt", "()");
}

HRESULT SClTarvoServerStatus::GetStatus(SClServerStatus7* status) {
  return RunMethod(this, kGetStatus, SMethodOptions{true}, [&]() -> HRESULT {
    if (!AdminCom::RunningGatekeeper() || !AdminCom::RunningCDRManager()) Com::IssueError(E_FAIL);
    if (!status) Com::IssueError(E_POINTER);
    AdminCom::RequireAdmin();
    uint32_t w[20] = {};
    if (!AdminCom::ReadLoginStatistics(w)) {
      COMAPI_TRACE(Tools::TraceError, this, kGetStatus, "() could net get logged in user count from gatekeeper");
      Com::IssueError(E_FAIL);
    }
    auto v = [&](int i) { return static_cast<int32_t>(w[i]); };
    status->LoggedInDevicesCOM = v(0);
    status->LoggedInDevicesPhone = v(1);
    status->LoggedInDevicesH323 = v(2);
    status->LoggedInDevicesConferenceMgr = v(3);
    status->LoggedInDevicesSIP = v(4);
    status->MaxLoggedInDevicesCOM = v(9);
    status->MaxLoggedInDevicesPhone = v(10);
    status->MaxLoggedInDevicesH323 = v(11);
    status->MaxLoggedInDevicesConferenceMgr = v(12);
    status->MaxLoggedInDevicesSIP = v(13);
    status->LoggedInUsers = v(18);
    status->MaxLoggedInUsers = v(19);
    int32_t calls[4] = {};
    AdminCom::ReadActiveCallCounters(calls);
    status->ActiveInternalCalls = calls[0];
    status->ActiveExternalCalls = calls[1];
    status->MaxActiveInternalCalls = calls[2];
    status->MaxActiveExternalCalls = calls[3];
    return S_OK;
  });
}

HRESULT SClTarvoServerStatus::GetStatus(SClServerStatus6* status) {
  return RunMethod(this, kGetStatus, SMethodOptions{true}, [&]() -> HRESULT {
    SClServerStatus7 all;
    const HRESULT hr = GetStatus(&all);
    // The fields are copied whatever the answer: a refused caller gets zeros.
    if (!status) Com::IssueError(E_POINTER);
    status->LoggedInDevicesCOM = all.LoggedInDevicesCOM;
    status->LoggedInDevicesPhone = all.LoggedInDevicesPhone;
    status->LoggedInDevicesH323 = all.LoggedInDevicesH323;
    status->LoggedInDevicesConferenceMgr = all.LoggedInDevicesConferenceMgr;
    status->ActiveInternalCalls = all.ActiveInternalCalls;
    status->ActiveExternalCalls = all.ActiveExternalCalls;
    status->MaxLoggedInDevicesCOM = all.MaxLoggedInDevicesCOM;
    status->MaxLoggedInDevicesPhone = all.MaxLoggedInDevicesPhone;
    status->MaxLoggedInDevicesH323 = all.MaxLoggedInDevicesH323;
    status->MaxLoggedInDevicesConferenceMgr = all.MaxLoggedInDevicesConferenceMgr;
    status->MaxActiveInternalCalls = all.MaxActiveInternalCalls;
    status->MaxActiveExternalCalls = all.MaxActiveExternalCalls;
    return hr;
  });
}

HRESULT SClTarvoServerStatus::GetStatus(SClServerStatus5* status) {
  SClServerStatus6 six;
  const HRESULT hr = GetStatus(&six);
  if (FAILED(hr)) return hr;
  if (!status) return E_POINTER;
  status->LoggedInDevicesCOM = six.LoggedInDevicesCOM;
  status->LoggedInDevicesPhone = six.LoggedInDevicesPhone;
  status->LoggedInDevicesH323 = six.LoggedInDevicesH323;
  status->ActiveInternalCalls = six.ActiveInternalCalls;
  status->ActiveExternalCalls = six.ActiveExternalCalls;
  return hr;
}
