// "PBXPhoneCallListEntry": the call's entry in the phone-call list of the script's user. Every read
// asks the owning PBXCall for a fresh copy first; every write sends the whole record back.
#pragma once

#include <ctime>

#include "PBXControl/script/ScriptRecords.h"
#include "Scripting/TypeLib.h"
#include "com/DispatchTable.h"
#include "velklib/Object.h"

namespace Scripting {

class SPBXScriptCall;
class SSyncPointWithMonitoring;

class SPBXPhoneCallListEntry : public Com::SDispatchObject<SPBXPhoneCallListEntry, IPBXPhoneCallListEntry, false>,
                               public Tools::SConnectionObject {
public:
  // The owner is held without a reference: it lives for the whole script run.
  SPBXPhoneCallListEntry(SPBXScriptCall* owner, SSyncPointWithMonitoring* sync, unsigned long traceId);
  ~SPBXPhoneCallListEntry() override;

  static const Com::SInterfaceInfo& DispatchInfo();

  HRESULT get_Name(BSTR* out);
  HRESULT put_Name(BSTR value);
  HRESULT get_Number(BSTR* out);
  HRESULT put_Number(BSTR value);
  HRESULT get_State(int32_t* out);
  HRESULT put_State(int32_t value);
  HRESULT get_CallbackState(int32_t* out);
  HRESULT put_CallbackState(int32_t value);
  HRESULT get_Time(VARIANT* out);
  HRESULT Delete(int32_t* result);

  void SetPhoneCallInfo(const PBXCtl::SPhoneCallInfo& info) { record = info; }
  const PBXCtl::SPhoneCallInfo& GetPhoneCallInfo() const { return record; }
  void SetDeleteResult(int result) { deleteResult = result; }

private:
  bool Refresh();
  HRESULT Store();

  SPBXScriptCall* owner;
  SSyncPointWithMonitoring* sync;
  unsigned long traceId;
  PBXCtl::SPhoneCallInfo record;
  int deleteResult = 0;
};

// An automation date (days from 30 December 1899, the time of day as the fraction) of a calendar
// record.
double AutomationDate(const std::tm& tm);
// A date variant of the local calendar time of `seconds` (a time never set gives an empty variant).
void LocalDateVariant(int64_t seconds, VARIANT* out);

}  // namespace Scripting
