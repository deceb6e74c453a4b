// The server object's status interface: the load counters or the active calls, for administrators.
#include "COM/ActiveCalls.h"
#include "COM/ClPBX.h"
#include "COM/ServerStatus.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

HRESULT SClPBX::GetStatusInterface(REFIID riid, void** out) {
  static const char* const kName = "SClPBX::GetStatusInterface";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (!AdminCom::RunningCDRManager()) Com::IssueError(E_FAIL);
    const bool status = riid == ICl5TarvoServerStatus::Iid || riid == ICl6TarvoServerStatus::Iid ||
                        riid == ICl7TarvoServerStatus::Iid;
    const bool calls = riid == ICl5EnumActiveCalls::Iid || riid == ICl7EnumActiveCalls::Iid;
    if (!status && !calls) Com::IssueError(E_INVALIDARG);
    if (!out) Com::IssueError(E_POINTER);
    *out = nullptr;
    AdminCom::RequireAdmin();
    Com::CheckHr(status ? AdminCom::CreateServerStatus(riid, out) : AdminCom::CreateActiveCallsEnum(riid, out));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}
