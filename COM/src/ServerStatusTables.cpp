// The marshalling tables of the server status object (three record versions) and of the active-calls
// enumerator (two element versions). Times travel as [year, month, day, hour, minute, second].
#include <mutex>
#include <utility>
#include <vector>

#include "COM/ActiveCalls.h"
#include "COM/PBXTables.h"
#include "COM/ServerStatus.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

namespace {

using namespace TableHelpers;
using Com::Remote::Json;
using Com::Remote::SFieldInfo;
using Com::Remote::SRecordInfo;

constexpr ESlotForm Built = ESlotForm::Built;

// The counters of each status version, in record order.
const std::vector<std::string>& StatusFields(int version) {
  static const std::vector<std::string> v7 = {
      "LoggedInDevicesCOM", "LoggedInDevicesPhone", "LoggedInDevicesH323", "LoggedInDevicesConferenceMgr",
      "LoggedInDevicesSIP", "ActiveInternalCalls", "ActiveExternalCalls", "MaxLoggedInDevicesCOM",
      "MaxLoggedInDevicesPhone", "MaxLoggedInDevicesH323", "MaxLoggedInDevicesConferenceMgr", "MaxLoggedInDevicesSIP",
      "MaxActiveInternalCalls", "MaxActiveExternalCalls", "LoggedInUsers", "MaxLoggedInUsers"};
  static const std::vector<std::string> v6 = {
      "LoggedInDevicesCOM", "LoggedInDevicesPhone", "LoggedInDevicesH323", "LoggedInDevicesConferenceMgr",
      "ActiveInternalCalls", "ActiveExternalCalls", "MaxLoggedInDevicesCOM", "MaxLoggedInDevicesPhone",
      "MaxLoggedInDevicesH323", "MaxLoggedInDevicesConferenceMgr", "MaxActiveInternalCalls", "MaxActiveExternalCalls"};
  static const std::vector<std::string> v5 = {"LoggedInDevicesCOM", "LoggedInDevicesPhone", "LoggedInDevicesH323",
                                              "ActiveInternalCalls", "ActiveExternalCalls"};
  return version == 7 ? v7 : version == 6 ? v6 : v5;
}

const SRecordInfo& StatusRecord(int version) {
  static const auto make = [](int v) {
    SRecordInfo record{"SClServerStatus" + std::to_string(v), {}};
    for (const std::string& name : StatusFields(v)) record.fields.push_back({name, EArgKind::Int32});
    return record;
  };
  static const SRecordInfo r5 = make(5), r6 = make(6), r7 = make(7);
  return version == 7 ? r7 : version == 6 ? r6 : r5;
}

// A status record is a run of 32-bit counters in the order of its fields.
template <class Record>
Json StatusToJson(int version, const Record& record) {
  const auto* counters = reinterpret_cast<const int32_t*>(&record);
  Json out = Json::object();
  const std::vector<std::string>& names = StatusFields(version);
  for (size_t i = 0; i < names.size(); ++i) out[names[i]] = counters[i];
  return out;
}
static_assert(sizeof(SClServerStatus7) == 16 * 4 && sizeof(SClServerStatus6) == 12 * 4 &&
              sizeof(SClServerStatus5) == 5 * 4);

const SRecordInfo& CallRecord(bool withCallId) {
  static const auto make = [](bool id) {
    SRecordInfo record{id ? "SClActiveCall7" : "SClActiveCall5",
                       {SFieldInfo{"m_validEntries", EArgKind::UInt32}, {"m_OrigNumber", EArgKind::Bstr},
                        {"m_DestNumber", EArgKind::Bstr}, {"m_OrigName", EArgKind::Bstr}, {"m_DestName", EArgKind::Bstr},
                        {"m_OrigDevice", EArgKind::Bstr}, {"m_DestDevice", EArgKind::Bstr}, {"m_State", EArgKind::Int32},
                        {"m_Charges", EArgKind::Bstr}, {"m_Start", EArgKind::Int32Array},
                        {"m_Duration", EArgKind::Int32Array}, {"m_ProjectNumber", EArgKind::Bstr},
                        {"m_CalledNumber", EArgKind::Bstr}, {"m_CalledName", EArgKind::Bstr}}};
    if (id) record.fields.push_back({"m_CallId", EArgKind::UInt32});
    return record;
  };
  static const SRecordInfo r5 = make(false), r7 = make(true);
  return withCallId ? r7 : r5;
}

std::string Text(BSTR text) { return text ? Tools::WideToUtf8(std::wstring(text, SysStringLen(text))) : std::string(); }
Json TimeToJson(const SClTime& t) { return Json::array({t.year, t.month, t.day, t.hour, t.minute, t.second}); }

Json CallToJson(const SClActiveCall5& e) {
  return {{"m_validEntries", e.m_validEntries}, {"m_OrigNumber", Text(e.m_OrigNumber)},
          {"m_DestNumber", Text(e.m_DestNumber)}, {"m_OrigName", Text(e.m_OrigName)},
          {"m_DestName", Text(e.m_DestName)}, {"m_OrigDevice", Text(e.m_OrigDevice)},
          {"m_DestDevice", Text(e.m_DestDevice)}, {"m_State", e.m_State}, {"m_Charges", Text(e.m_Charges)},
          {"m_Start", TimeToJson(e.m_Start)}, {"m_Duration", TimeToJson(e.m_Duration)},
          {"m_ProjectNumber", Text(e.m_ProjectNumber)}, {"m_CalledNumber", Text(e.m_CalledNumber)},
          {"m_CalledName", Text(e.m_CalledName)}};
}
Json CallToJson(const SClActiveCall7& e) {
  Json j = CallToJson(static_cast<const SClActiveCall5&>(e));
  j["m_CallId"] = e.m_CallId;
  return j;
}

SArgInfo CallsOut(bool withCallId) {
  return SArgInfo{"rgelt", EArgKind::RecordArray, ArgOut, false, &CallRecord(withCallId), IID_IUnknown, "celt",
                  "pceltFetched"};
}

std::vector<SInterfaceInfo> MakeInterfaces() {
  std::vector<SInterfaceInfo> all;
  all.push_back({ICl5TarvoServerStatus::Iid, "ICl5TarvoServerStatus",
                 {{"GetStatus", Built, {SArgInfo{"pStatus", EArgKind::Record, ArgOut, false, &StatusRecord(5)}}}}});
  all.push_back({ICl6TarvoServerStatus::Iid, "ICl6TarvoServerStatus",
                 {{"GetStatus", Built, {SArgInfo{"pStatus", EArgKind::Record, ArgOut, false, &StatusRecord(6)}}}}});
  all.push_back({ICl7TarvoServerStatus::Iid, "ICl7TarvoServerStatus",
                 {{"GetStatus", Built, {SArgInfo{"pStatus", EArgKind::Record, ArgOut, false, &StatusRecord(7)}}}}});
  for (const auto& [iid, name, id] : {std::tuple{ICl5EnumActiveCalls::Iid, "ICl5EnumActiveCalls", false},
                                      std::tuple{ICl7EnumActiveCalls::Iid, "ICl7EnumActiveCalls", true}})
    all.push_back({iid, name, {
        {"Next", Built, {U("celt"), CallsOut(id), Out("pceltFetched", EArgKind::UInt32)}},
        {"Skip", Built, {U("celt")}},
        {"Reset", Built, {}},
        {"Clone", Built, {OutItf("ppEnum", iid)}}}});
  return all;
}

template <class Itf, class Record>
HRESULT CallEnum(Itf* self, const std::string& name, SCallFrame& f) {
  if (name == "Next") {
    const uint32_t celt = f.UInt32(0);
    if (celt > Com::Remote::MaxArrayLength) return E_INVALIDARG;
    std::vector<Record> records(celt > 0 ? celt : 1);
    uint32_t fetched = 0;
    const HRESULT hr = self->Next(celt, records.data(), &fetched);
    Json out = Json::array();
    for (uint32_t i = 0; SUCCEEDED(hr) && i < fetched; ++i) {
      out.push_back(CallToJson(records[i]));
      SClActiveCallsEnum::SClActiveCalls<VkGk::SCDR>::ClearElement(records[i]);
    }
    f.SetRecordArray(1, out);
    f.SetUInt32(2, SUCCEEDED(hr) ? fetched : 0);
    return hr;
  }
  HRESULT hr = E_NOTIMPL;
  CallEnumeratorSlot(self, name, f, hr);
  return hr;
}

template <class Itf, class Record>
HRESULT CallStatus(IUnknown* object, int version, SCallFrame& f) {
  Record record;
  const HRESULT hr = static_cast<Itf*>(object)->GetStatus(&record);
  // Version 6 answers a refusal with a record of zeros: the caller sees what it was given.
  if (SUCCEEDED(hr) || version == 6) f.SetRecord(0, StatusToJson(version, record));
  return hr;
}

HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  const std::string& name = itf.slots[slot].name;
  if (itf.iid == ICl7TarvoServerStatus::Iid) return CallStatus<ICl7TarvoServerStatus, SClServerStatus7>(object, 7, f);
  if (itf.iid == ICl6TarvoServerStatus::Iid) return CallStatus<ICl6TarvoServerStatus, SClServerStatus6>(object, 6, f);
  if (itf.iid == ICl5TarvoServerStatus::Iid) return CallStatus<ICl5TarvoServerStatus, SClServerStatus5>(object, 5, f);
  if (itf.iid == ICl5EnumActiveCalls::Iid)
    return CallEnum<ICl5EnumActiveCalls, SClActiveCall5>(static_cast<ICl5EnumActiveCalls*>(object), name, f);
  if (itf.iid == ICl7EnumActiveCalls::Iid)
    return CallEnum<ICl7EnumActiveCalls, SClActiveCall7>(static_cast<ICl7EnumActiveCalls*>(object), name, f);
  return E_NOTIMPL;
}

constexpr char kPrefix[] = "SClTarvoServerStatus::";
constexpr size_t kInterfaceCount = 5;

const std::vector<SInterfaceInfo>& StatusInterfaces() {
  static const std::vector<SInterfaceInfo> interfaces = MakeInterfaces();
  return interfaces;
}

struct SRegistration {
  SRegistration() {
    static constexpr auto stubs =
        MakeStubs<&StatusInterfaces, &CallBuilt, kPrefix>(std::make_index_sequence<kInterfaceCount>());
    RegisterTables(StatusInterfaces(), stubs);
  }
} g_registration;

}  // namespace

}  // namespace AdminCom
