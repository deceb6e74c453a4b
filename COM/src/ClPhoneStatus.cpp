// The phone's status watches: the gatekeeper keeps them per device and reports each change to the
// client endpoint, which fires it to the watching phone.
#include <list>
#include <set>

#include "COM/ClEndpoint.h"
#include "COM/ClPhone.h"
#include "VkTCL/StatusIndReqEntry.h"
#include "velklib/Utf8.h"

namespace {

constexpr HRESULT HR_SHUTDOWN = HRESULT_FROM_WIN32(1115);
constexpr HRESULT HR_BUSY = HRESULT_FROM_WIN32(170);

}  // namespace

#define STATUS_TRACE(level, name, message) VK_TRACE(level, ::AdminCom::TraceModule(), this, 0, "SClPhone::" name, message)

HRESULT SClPhone::StatusDeviceCheck(const char* name) {
  if (m_pDevice) return S_OK;
  VK_TRACE(Tools::TraceWarning, ::AdminCom::TraceModule(), this, 0, name, "() device pointer invalid");
  return E_FAIL;
}

HRESULT SClPhone::RegStatusIndications(uint32_t count, const std::vector<std::wstring>& numbers,
                                       std::vector<SClStatusResult>* results) {
  static const char* const kName = "SClPhone::RegStatusIndications";
  STATUS_TRACE(Tools::TraceInfo3, "RegStatusIndications", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    if (FAILED(StatusDeviceCheck(kName))) return E_FAIL;
    if (!results || numbers.size() < count) Com::IssueError(E_INVALIDARG);
    if (AdminCom::ServiceIsStopping()) Com::IssueError(HR_SHUTDOWN);
    if (SClEndpoint* endpoint = ClientCom::GetClientEndpoint(); endpoint && endpoint->ThrottleSubscr()) {
      STATUS_TRACE(Tools::TraceWarning, "RegStatusIndications",
                   "() subscription flow control, reject subscription, return ERROR_BUSY");
      return HR_BUSY;
    }
    std::vector<std::wstring> addresses(numbers.begin(), numbers.begin() + count);
    std::vector<VkTCL::SUserStatusPair> answer;
    if (m_pDevice->RegStatusIndReqForNum(&addresses, &answer) == 0) {
      if (results->size() < count) results->resize(count);
      for (size_t i = 0; i < answer.size() && i < count; ++i) {
        (*results)[i] = SClStatusResult{answer[i].first, ClientCom::ClientStatus(answer[i].second)};
        STATUS_TRACE(Tools::TraceInfo, "RegStatusIndications",
                     "() N: '" << Tools::WideToUtf8(addresses[i]) << "', Usr: " << answer[i].first
                               << ", St: " << ClientCom::UserStatusName(answer[i].second));
      }
    }
    STATUS_TRACE(Tools::TraceInfo, "RegStatusIndications", "() S_OK");
    return S_OK;
  });
}

HRESULT SClPhone::RegStatusIndications(uint32_t count, std::vector<SClStatusRecord>* records) {
  static const char* const kName = "SClPhone::RegStatusIndications";
  STATUS_TRACE(Tools::TraceInfo3, "RegStatusIndications", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    if (FAILED(StatusDeviceCheck(kName))) return E_FAIL;
    if (!records || records->size() < count) Com::IssueError(E_INVALIDARG);
    if (AdminCom::ServiceIsStopping()) Com::IssueError(HR_SHUTDOWN);
    if (SClEndpoint* endpoint = ClientCom::GetClientEndpoint(); endpoint && endpoint->ThrottleSubscr()) {
      STATUS_TRACE(Tools::TraceWarning, "RegStatusIndications",
                   "() subscription flow control, reject subscription, return ERROR_BUSY");
      return HR_BUSY;
    }
    std::list<SStatusIndReqEntry> entries;
    for (uint32_t i = 0; i < count; ++i) {
      SStatusIndReqEntry entry;
      entry.clientId = (*records)[i].clientId;
      entry.number = (*records)[i].address;
      entry.userId = static_cast<int>((*records)[i].userId);
      entries.push_back(entry);
    }
    const int result = m_pDevice->RegStatusIndReqRegCont(&entries);
    if (result != 0) Com::IssueError(ClientCom::LogonResultToHResult(result));
    if (entries.size() != count) {
      STATUS_TRACE(Tools::TraceWarning, "RegStatusIndications", "() logic error, gatekeeper returned not enough results");
      STraceCOMError::TraceHResult(this, AdminCom::TraceModule(), kName, RPC_E_SERVERFAULT);
      return RPC_E_SERVERFAULT;
    }
    size_t i = 0;
    for (const SStatusIndReqEntry& entry : entries) {
      if (entry.clientId != (*records)[i].clientId) {
        STATUS_TRACE(Tools::TraceWarning, "RegStatusIndications",
                     "() logic error, gatekeeper returned result with non-matching client id");
        STraceCOMError::TraceHResult(this, AdminCom::TraceModule(), kName, RPC_E_SERVERFAULT);
        return RPC_E_SERVERFAULT;
      }
      (*records)[i].userId = static_cast<uint32_t>(entry.userId);
      (*records)[i].status = ClientCom::ClientStatus(entry.status);
      ++i;
    }
    STATUS_TRACE(Tools::TraceInfo, "RegStatusIndications", "() S_OK");
    return S_OK;
  });
}

HRESULT SClPhone::RelStatusIndications(uint32_t count, const std::vector<uint32_t>& userIds) {
  static const char* const kName = "SClPhone::RelStatusIndications";
  STATUS_TRACE(Tools::TraceInfo3, "RelStatusIndications", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    if (FAILED(StatusDeviceCheck(kName))) return E_FAIL;
    if (userIds.size() < count) Com::IssueError(E_INVALIDARG);
    std::set<int> ids;
    for (uint32_t i = 0; i < count; ++i) ids.insert(static_cast<int>(userIds[i]));
    if (m_pDevice->DeRegStatIndReq(&ids) != 0) Com::IssueError(E_FAIL);
    STATUS_TRACE(Tools::TraceInfo, "RelStatusIndications", "() S_OK");
    return S_OK;
  });
}

HRESULT SClPhone::RegOneTimeStatFreeInd(const std::wstring* address, int32_t value, int32_t /*third*/) {
  static const char* const kName = "SClPhone::RegOneTimeStatFreeInd";
  const std::string shown = address && !address->empty() ? Tools::WideToUtf8(*address) : std::string("<no address>");
  STATUS_TRACE(Tools::TraceInfo3, "RegOneTimeStatFreeInd", "(" << shown << ")");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    if (FAILED(StatusDeviceCheck(kName))) Com::IssueError(E_FAIL);
    STATUS_TRACE(Tools::TraceInfo, "RegOneTimeStatFreeInd", "(" << shown << ")");
    if (!address || address->empty()) Com::IssueError(E_INVALIDARG);
    int kept = value;
    if (m_pDevice->RegTempStatusIndReq(*address, &kept, 0) != 0) Com::IssueError(E_FAIL);
    STATUS_TRACE(Tools::TraceInfo, "RegOneTimeStatFreeInd", "() S_OK");
    return S_OK;
  });
}
