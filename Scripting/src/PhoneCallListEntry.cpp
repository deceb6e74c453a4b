/*
 * Shows a script one entry of a phone call list, kept by the script call that owns it. Getters and
 * setters begin with Refresh, which asks the owner for the entry; a setter then changes one field
 * and sends the entry back through Store. Delete goes to the owner directly. The date helpers at
 * the top turn times into automation dates, for previous scripts as well.
 */
#include "Scripting/PhoneCallListEntry.h"

#include <ctime>

#include "Scripting/Common.h"
#include "Scripting/ScriptCall.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace Scripting {

#define ENTRY_TRACE(level, name, message) VK_TRACE(level, ScriptApiModule(), this, traceId, name, message)

// Whole days go before the decimal point and the time of day after it: noon on 1 January 2000
// gives 36526.5.
double AutomationDate(const std::tm& tm) {
  // Days of the civil date since 1970 (days_from_civil), then from 30 December 1899.
  const int y = tm.tm_year + 1900 - (tm.tm_mon < 2 ? 1 : 0);
  // January and February count towards the year before, which puts the leap day at the end of the
  // counted year. The - 399 makes the division round down for negative years.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int m = tm.tm_mon + 1;
  // Days since 1 March: for 1 January this is (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1 January 2000 this is 4 * 146097 + 146037 - 719468 = 10957 days since 1970, and adding
  // 25569 gives 36526.
  const int64_t unixDays = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return static_cast<double>(unixDays + 25569) + (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 86400.0;
}

void LocalDateVariant(int64_t seconds, VARIANT* out) {
  VariantClear(out);
  std::tm tm{};
  // A time never set has no calendar date; the script sees Empty rather than a date the platform
  // would refuse.
  if (seconds < 0 || !Tools::SafeLocalTime(seconds, &tm)) return;
  out->vt = VT_DATE;
  out->date = AutomationDate(tm);
}

SPBXPhoneCallListEntry::SPBXPhoneCallListEntry(SPBXScriptCall* owner, SSyncPointWithMonitoring* sync,
                                               unsigned long traceId)
    : owner(owner), sync(sync), traceId(traceId) {
  ENTRY_TRACE(Tools::TraceInfo3, "SPBXPCListE::SPBXPCListE", "()");
}

SPBXPhoneCallListEntry::~SPBXPhoneCallListEntry() { ENTRY_TRACE(Tools::TraceInfo3, "SPBXPCListE::~SPBXPCListE", "()"); }

// False means that the owner or the sync point is missing. Callers ask this before they check
// their out pointer, so a detached entry answers E_FAIL even to a null pointer.
bool SPBXPhoneCallListEntry::Refresh() {
  if (!sync || !owner) return false;
  owner->GetPhoneCallReq(*this);
  return true;
}

// Uses the owner without a check, so it may be called only after Refresh has returned true.
HRESULT SPBXPhoneCallListEntry::Store() {
  owner->SetPhoneCallReq(*this);
  return S_OK;
}

HRESULT SPBXPhoneCallListEntry::get_Name(BSTR* out) {
  if (!Refresh()) return E_FAIL;
  if (!out) return E_POINTER;
  *out = Com::BstrFromWString(record.name);
  return S_OK;
}

HRESULT SPBXPhoneCallListEntry::get_Number(BSTR* out) {
  if (!Refresh()) return E_FAIL;
  if (!out) return E_POINTER;
  *out = Com::BstrFromWString(record.number);
  return S_OK;
}

HRESULT SPBXPhoneCallListEntry::get_State(int32_t* out) {
  if (!Refresh()) return E_FAIL;
  // States 0 to 4 pass through; any other stored value, such as 7, reads as -1.
  if (!out) return E_POINTER;
  *out = record.state >= 0 && record.state <= 4 ? record.state : -1;
  return S_OK;
}

HRESULT SPBXPhoneCallListEntry::get_CallbackState(int32_t* out) {
  if (!Refresh()) return E_FAIL;
  // Here the known range is 0 to 2, and the rest reads as -1 as well.
  if (!out) return E_POINTER;
  *out = record.cbState >= 0 && record.cbState <= 2 ? record.cbState : -1;
  return S_OK;
}

HRESULT SPBXPhoneCallListEntry::get_Time(VARIANT* out) {
  if (!Refresh()) return E_FAIL;
  if (!out) return E_POINTER;
  VariantInit(out);
  LocalDateVariant(record.dateTime.GetTime(), out);
  return S_OK;
}

HRESULT SPBXPhoneCallListEntry::put_Name(BSTR value) {
  // Store sends the whole entry, so the record is refreshed first and the fields not being set go
  // back as the owner has them.
  if (!Refresh()) return E_FAIL;
  record.name = value ? std::wstring(value, SysStringLen(value)) : std::wstring();
  return Store();
}

HRESULT SPBXPhoneCallListEntry::put_Number(BSTR value) {
  if (!Refresh()) return E_FAIL;
  record.number = value ? std::wstring(value, SysStringLen(value)) : std::wstring();
  return Store();
}

HRESULT SPBXPhoneCallListEntry::put_State(int32_t value) {
  if (!Refresh()) return E_FAIL;
  // An unknown state is dropped with S_OK: the script carries on, and nothing is changed or sent.
  if (value < 0 || value > 4) {
    ENTRY_TRACE(Tools::TraceWarning, "SPBXPCListEntry::put_State", "() ignoring unknown state " << value);
    return S_OK;
  }
  record.state = value;
  return Store();
}

HRESULT SPBXPhoneCallListEntry::put_CallbackState(int32_t value) {
  if (!Refresh()) return E_FAIL;
  if (value < 0 || value > 2) {
    ENTRY_TRACE(Tools::TraceWarning, "SPBXPCListEntry::put_CallbackState", "() ignoring unknown state " << value);
    return S_OK;
  }
  record.cbState = value;
  return Store();
}

HRESULT SPBXPhoneCallListEntry::Delete(int32_t* result) {
  // The links are checked here because Delete does without Refresh.
  if (!sync || !owner) return E_FAIL;
  if (!result) return E_POINTER;
  // A request that fails is reported as PBXFailure in the result, while the call itself still
  // succeeds. deleteResult is read only after the request went through.
  if (owner->DelPhoneCallReq(*this) != 0) {
    *result = PBXFailure;
    return S_OK;
  }
  *result = CheckAllowedResult({0, 1}, deleteResult, "SPBXPCListEntry::Delete", traceId);
  return S_OK;
}

const Com::SInterfaceInfo& SPBXPhoneCallListEntry::DispatchInfo() {
  using M = Com::SMembersOf<SPBXPhoneCallListEntry>;
  static constexpr Com::SParamInfo kText[] = {{L"value", VT_BSTR}};
  static constexpr Com::SParamInfo kInt[] = {{L"value", VT_I4}};
  // The Get and Put of a property share one id, since the flags of an automation call tell them
  // apart. Time has only a Get, so a script cannot change it.
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&SPBXPhoneCallListEntry::get_Name>(0x60020000, L"Name", VT_BSTR),
      M::Put<&SPBXPhoneCallListEntry::put_Name>(0x60020000, L"Name", kText),
      M::Get<&SPBXPhoneCallListEntry::get_Number>(0x60020002, L"Number", VT_BSTR),
      M::Put<&SPBXPhoneCallListEntry::put_Number>(0x60020002, L"Number", kText),
      M::Get<&SPBXPhoneCallListEntry::get_State>(0x60020004, L"State", VT_I4),
      M::Put<&SPBXPhoneCallListEntry::put_State>(0x60020004, L"State", kInt),
      M::Get<&SPBXPhoneCallListEntry::get_CallbackState>(0x60020006, L"CallbackState", VT_I4),
      M::Put<&SPBXPhoneCallListEntry::put_CallbackState>(0x60020006, L"CallbackState", kInt),
      M::Get<&SPBXPhoneCallListEntry::get_Time>(0x60020008, L"Time", VT_VARIANT),
      M::Method<&SPBXPhoneCallListEntry::Delete>(0x60020009, L"Delete", VT_I4),
  };
  static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"PBXPhoneCallListEntry", kMembers);
  return kInfo;
}

}  // namespace Scripting
