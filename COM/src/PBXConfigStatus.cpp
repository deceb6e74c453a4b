// The server's counters for routing scripts and tools, read afresh at every call.
#include "COM/ClPBX.h"
#include "COM/PBXConfig.h"

namespace {
constexpr char kGatekeeperFailed[] = "() could net get logged in user count from gatekeeper";
constexpr char kCdrFailed[] = "() could net get active call count from CDR manager";
}  // namespace

SPBXConfigStatus::SPBXConfigStatus() {
  COMAPI_TRACE(Tools::TraceInfo3, this, "SPBXConfigStatus::SPBXConfigStatus", "()");
}

SPBXConfigStatus::~SPBXConfigStatus() {
  m_spStatus.Reset();
  m_spPBX.Reset();
  COMAPI_TRACE(Tools::TraceInfo3, this, "SPBXConfigStatus::~SPBXConfigStatus", "()");
}

HRESULT SPBXConfigStatus::FinalConstruct() {
  static const char* const kName = "SPBXConfigStatus::FinalConstruct";
  HRESULT hr = S_OK;
  try {
    Com::SComPtr<IClPBX> pbx;
    // A server object of this process, for the caller on whose thread this runs.
    Com::CheckHr(AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, pbx.PutVoid()));
    Com::CheckHr(pbx->GetStatusInterface(ICl6TarvoServerStatus::Iid, m_spStatus.PutVoid()));
    m_spPBX = pbx.Get();
  } catch (const _com_error& e) {
    hr = e.Error();
  } catch (...) {
    hr = RPC_E_SERVERFAULT;
  }
  if (FAILED(hr)) TraceHResult(this, AdminCom::TraceModule(), kName, hr);
  return hr;
}

namespace {
// One counter read afresh from its source; a source that fails gives E_FAIL with its line.
template <class Read>
HRESULT ReadCounter(const void* object, const char* name, const char* failure, int32_t* out, Read read) {
  const std::string traceName = std::string("SPBXConfigStatus::get_") + name;
  return AdminCom::RunMethod(object, traceName.c_str(), AdminCom::SMethodOptions{}, [&]() -> HRESULT {
    int32_t value = 0;
    if (!read(value)) {
      COMAPI_TRACE(Tools::TraceError, object, traceName.c_str(), failure);
      Com::IssueError(E_FAIL);
    }
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  });
}
}  // namespace

HRESULT SPBXConfigStatus::LoginWord(const char* name, int word, int32_t* out) {
  return ReadCounter(this, name, kGatekeeperFailed, out, [word](int32_t& value) {
    uint32_t words[20] = {};
    if (!AdminCom::ReadLoginStatistics(words)) return false;
    value = static_cast<int32_t>(words[word]);
    return true;
  });
}

HRESULT SPBXConfigStatus::CallCounter(const char* name, int index, int32_t* out) {
  return ReadCounter(this, name, kCdrFailed, out, [index](int32_t& value) {
    int32_t counters[4] = {};
    if (!AdminCom::ReadActiveCallCounters(counters)) return false;
    value = counters[index];
    return true;
  });
}

HRESULT SPBXConfigStatus::get_LoggedInDevicesCOM(int32_t* out) { return LoginWord("LoggedInDevicesCOM", 0, out); }
HRESULT SPBXConfigStatus::get_LoggedInDevicesPhone(int32_t* out) { return LoginWord("LoggedInDevicesPhone", 1, out); }
HRESULT SPBXConfigStatus::get_LoggedInDevicesH323(int32_t* out) { return LoginWord("LoggedInDevicesH323", 2, out); }
HRESULT SPBXConfigStatus::get_LoggedInDevicesConferenceMgr(int32_t* out) {
  return LoginWord("LoggedInDevicesConferenceMgr", 3, out);
}
HRESULT SPBXConfigStatus::get_LoggedInDevicesSIP(int32_t* out) { return LoginWord("LoggedInDevicesSIP", 4, out); }
HRESULT SPBXConfigStatus::get_ActiveInternalCalls(int32_t* out) { return CallCounter("ActiveInternalCalls", 0, out); }
HRESULT SPBXConfigStatus::get_ActiveExternalCalls(int32_t* out) { return CallCounter("ActiveExternalCalls", 1, out); }
HRESULT SPBXConfigStatus::get_MaxLoggedInDevicesCOM(int32_t* out) { return LoginWord("MaxLoggedInDevicesCOM", 9, out); }
HRESULT SPBXConfigStatus::get_MaxLoggedInDevicesPhone(int32_t* out) {
  return LoginWord("MaxLoggedInDevicesPhone", 10, out);
}
HRESULT SPBXConfigStatus::get_MaxLoggedInDevicesH323(int32_t* out) { return LoginWord("MaxLoggedInDevicesH323", 11, out); }
HRESULT SPBXConfigStatus::get_MaxLoggedInDevicesConferenceMgr(int32_t* out) {
  return LoginWord("MaxLoggedInDevicesConferenceMgr", 12, out);
}
HRESULT SPBXConfigStatus::get_MaxLoggedInDevicesSIP(int32_t* out) { return LoginWord("MaxLoggedInDevicesSIP", 13, out); }
HRESULT SPBXConfigStatus::get_MaxActiveInternalCalls(int32_t* out) {
  return CallCounter("MaxActiveInternalCalls", 2, out);
}
HRESULT SPBXConfigStatus::get_MaxActiveExternalCalls(int32_t* out) {
  return CallCounter("MaxActiveExternalCalls", 3, out);
}
HRESULT SPBXConfigStatus::get_LoggedInUsers(int32_t* out) { return LoginWord("LoggedInUsers", 18, out); }
HRESULT SPBXConfigStatus::get_MaxLoggedInUsers(int32_t* out) { return LoginWord("MaxLoggedInUsers", 19, out); }

const Com::SInterfaceInfo& SPBXConfigStatus::DispatchInfo() {
  using M = Com::SMembersOf<SPBXConfigStatus>;
  using S = SPBXConfigStatus;
  constexpr int32_t b = 0x60020000;
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&S::get_LoggedInDevicesCOM>(b + 0, L"LoggedInDevicesCOM", VT_I4),
      M::Get<&S::get_LoggedInDevicesPhone>(b + 1, L"LoggedInDevicesPhone", VT_I4),
      M::Get<&S::get_LoggedInDevicesH323>(b + 2, L"LoggedInDevicesH323", VT_I4),
      M::Get<&S::get_LoggedInDevicesConferenceMgr>(b + 3, L"LoggedInDevicesConferenceMgr", VT_I4),
      M::Get<&S::get_LoggedInDevicesSIP>(b + 4, L"LoggedInDevicesSIP", VT_I4),
      M::Get<&S::get_ActiveInternalCalls>(b + 5, L"ActiveInternalCalls", VT_I4),
      M::Get<&S::get_ActiveExternalCalls>(b + 6, L"ActiveExternalCalls", VT_I4),
      M::Get<&S::get_MaxLoggedInDevicesCOM>(b + 7, L"MaxLoggedInDevicesCOM", VT_I4),
      M::Get<&S::get_MaxLoggedInDevicesPhone>(b + 8, L"MaxLoggedInDevicesPhone", VT_I4),
      M::Get<&S::get_MaxLoggedInDevicesH323>(b + 9, L"MaxLoggedInDevicesH323", VT_I4),
      M::Get<&S::get_MaxLoggedInDevicesConferenceMgr>(b + 10, L"MaxLoggedInDevicesConferenceMgr", VT_I4),
      M::Get<&S::get_MaxLoggedInDevicesSIP>(b + 11, L"MaxLoggedInDevicesSIP", VT_I4),
      M::Get<&S::get_MaxActiveInternalCalls>(b + 12, L"MaxActiveInternalCalls", VT_I4),
      M::Get<&S::get_MaxActiveExternalCalls>(b + 13, L"MaxActiveExternalCalls", VT_I4),
      M::Get<&S::get_LoggedInUsers>(b + 14, L"LoggedInUsers", VT_I4),
      M::Get<&S::get_MaxLoggedInUsers>(b + 15, L"MaxLoggedInUsers", VT_I4),
  };
  static constexpr Com::SInterfaceInfo info = Com::MakeInterfaceInfo(L"PBXConfigStatus", kMembers);
  return info;
}

namespace AdminCom {

HRESULT CreatePBXConfigStatus(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Com::SComPtr<SPBXConfigStatus> status = Com::MakeObject<SPBXConfigStatus>();
  if (!status) return E_OUTOFMEMORY;
  const HRESULT hr = status->FinalConstruct();
  if (FAILED(hr)) return hr;
  return status->QueryInterface(iid, out);
}

}  // namespace AdminCom
