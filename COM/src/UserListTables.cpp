// The marshalling tables of the user's list enumerators and of the collection objects of extensions
// and MSNs. The elements travel as arrays of records, as many as the caller asked for and as many as
// the call says; times as [year, month, day, hour, minute, second].
#include <mutex>
#include <utility>
#include <vector>

#include "COM/PBXTables.h"
#include "COM/UserListInterfaces.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

namespace {

using namespace TableHelpers;
using Com::Remote::Json;
using Com::Remote::SRecordInfo;

constexpr ESlotForm Built = ESlotForm::Built, S = ESlotForm::RetiredS;

std::string Text(BSTR text) { return text ? Tools::WideToUtf8(std::wstring(text, SysStringLen(text))) : std::string(); }
Json Time(const SClTime& t) { return Json::array({t.year, t.month, t.day, t.hour, t.minute, t.second}); }

// Per element record: its wire type and its wire form.
Json ToJson(const SClPhoneCBEntry& e) {
  return {{"m_PhoneCallId", e.m_PhoneCallId}, {"m_Number", Text(e.m_Number)}, {"m_Time", Time(e.m_Time)},
          {"m_State", e.m_State}, {"m_Name", Text(e.m_Name)}};
}
Json ToJson(const SClPhoneCallEntry& e) {
  return {{"m_Number", Text(e.m_Number)}, {"m_Time", Time(e.m_Time)}, {"m_State", e.m_State}, {"m_Name", Text(e.m_Name)}};
}
Json ToJson(const SCl7PhoneCallEntry& e) {
  return {{"m_PhoneCallId", e.m_PhoneCallId}, {"m_CallingNumber", Text(e.m_CallingNumber)}, {"m_Time", Time(e.m_Time)},
          {"m_State", e.m_State}, {"m_CallbackState", e.m_CallbackState}, {"m_CallingName", Text(e.m_CallingName)},
          {"m_CalledNumber", Text(e.m_CalledNumber)}, {"m_CalledName", Text(e.m_CalledName)}};
}
Json ToJson(const SClRedialEntry& e) {
  return {{"m_Number", Text(e.m_Number)}, {"m_Time", Time(e.m_Time)}, {"m_Name", Text(e.m_Name)}};
}
Json ToJson(const SCl7RedialEntry& e) {
  return {{"m_Id", e.m_Id}, {"m_Number", Text(e.m_Number)}, {"m_Time", Time(e.m_Time)}, {"m_Name", Text(e.m_Name)}};
}
Json ToJson(const SClExtEntry& e) { return {{"m_Number", Text(e.m_Number)}}; }
Json ToJson(const SCl2ExtEntry& e) { return {{"m_Number", Text(e.m_Number)}, {"m_bHide", e.m_bHide}}; }
Json ToJson(const SCl12NumberMappingEntry& e) {
  return {{"m_InternalNumber", Text(e.m_InternalNumber)}, {"m_PublicNumber", Text(e.m_PublicNumber)}};
}

constexpr EArgKind U32 = EArgKind::UInt32, I32 = EArgKind::Int32, Str = EArgKind::Bstr, Tm = EArgKind::Int32Array;
const SRecordInfo kPhoneCB{"SClPhoneCBEntry", {{"m_PhoneCallId", U32}, {"m_Number", Str}, {"m_Time", Tm}, {"m_State", I32}, {"m_Name", Str}}};
const SRecordInfo kPhoneCall{"SClPhoneCallEntry", {{"m_Number", Str}, {"m_Time", Tm}, {"m_State", I32}, {"m_Name", Str}}};
const SRecordInfo kPhoneCall7{"SCl7PhoneCallEntry",
                              {{"m_PhoneCallId", U32}, {"m_CallingNumber", Str}, {"m_Time", Tm}, {"m_State", I32},
                               {"m_CallbackState", I32}, {"m_CallingName", Str}, {"m_CalledNumber", Str}, {"m_CalledName", Str}}};
const SRecordInfo kRedial{"SClRedialEntry", {{"m_Number", Str}, {"m_Time", Tm}, {"m_Name", Str}}};
const SRecordInfo kRedial7{"SCl7RedialEntry", {{"m_Id", U32}, {"m_Number", Str}, {"m_Time", Tm}, {"m_Name", Str}}};
const SRecordInfo kExt{"SClExtEntry", {{"m_Number", Str}}};
const SRecordInfo kExt2{"SCl2ExtEntry", {{"m_Number", Str}, {"m_bHide", I32}}};
const SRecordInfo kMSN{"SClMSNEntry", {{"m_Number", Str}}};
const SRecordInfo kMSN2{"SCl2MSNEntry", {{"m_Number", Str}, {"m_bHide", I32}}};
const SRecordInfo kMapping{"SCl12NumberMappingEntry", {{"m_InternalNumber", Str}, {"m_PublicNumber", Str}}};

// An enumerator interface's table: Next, Skip, Reset and (unless it has none) Clone.
SInterfaceInfo EnumTable(REFIID iid, const char* name, const SRecordInfo& record, bool clone = true) {
  SInterfaceInfo itf{iid, name, {
      {"Next", Built, {U("celt"), SArgInfo{"rgelt", EArgKind::RecordArray, ArgOut, false, &record, IID_IUnknown, "celt", "pceltFetched"},
                       Out("pceltFetched", EArgKind::UInt32)}},
      {"Skip", Built, {U("celt")}},
      {"Reset", Built, {}}}};
  if (clone) itf.slots.push_back({"Clone", Built, {OutItf("ppEnum", iid)}});
  return itf;
}

SInterfaceInfo CollectionTable(REFIID iid, const char* name) {
  return {iid, name, {{"NotImplemented1", S, {}}, {"NotImplemented2", S, {}},
                      {"Count", Built, {Out("count", EArgKind::Int32)}}, {"NotImplemented4", S, {}}}};
}

std::vector<SInterfaceInfo> MakeInterfaces() {
  return {EnumTable(IClEnumPhoneCB::Iid, "IClEnumPhoneCB", kPhoneCB),
          EnumTable(IClEnumPhoneCall::Iid, "IClEnumPhoneCall", kPhoneCall),
          EnumTable(ICl7EnumPhoneCall::Iid, "ICl7EnumPhoneCall", kPhoneCall7),
          EnumTable(IClEnumRedial::Iid, "IClEnumRedial", kRedial),
          EnumTable(ICl7EnumRedial::Iid, "ICl7EnumRedial", kRedial7),
          EnumTable(IClEnumExt::Iid, "IClEnumExt", kExt),
          EnumTable(ICl2EnumExt::Iid, "ICl2EnumExt", kExt2),
          EnumTable(IClEnumMSN::Iid, "IClEnumMSN", kMSN),
          EnumTable(ICl2EnumMSN::Iid, "ICl2EnumMSN", kMSN2),
          EnumTable(ICl12NumberMappingEnumerator::Iid, "ICl12NumberMappingEnumerator", kMapping, false),
          CollectionTable(IClExtensions::Iid, "IClExtensions"),
          CollectionTable(ICl2Extensions::Iid, "ICl2Extensions"),
          CollectionTable(IClMSNs::Iid, "IClMSNs"),
          CollectionTable(ICl2MSNs::Iid, "ICl2MSNs")};
}

// The calls of an enumerator of interface Itf.
template <class Itf>
HRESULT CallEnum(IUnknown* object, const std::string& name, SCallFrame& f) {
  using Record = typename Itf::RecordType;
  auto* self = static_cast<Itf*>(object);
  if (name == "Next") {
    const uint32_t celt = f.UInt32(0);
    // The wire keeps celt within its array limit; a direct caller is held to it.
    if (celt > Com::Remote::MaxArrayLength) return E_INVALIDARG;
    std::vector<Record> elements(celt > 0 ? celt : 1);
    uint32_t fetched = 0;
    const HRESULT hr = self->Next(celt, elements.data(), &fetched);
    if (FAILED(hr)) fetched = 0;
    Json out = Json::array();
    for (uint32_t i = 0; i < fetched; ++i) {
      out.push_back(ToJson(elements[i]));
      FreeListEntry(elements[i]);
    }
    f.SetRecordArray(1, out);
    f.SetUInt32(2, fetched);
    return hr;
  }
  if (name == "Skip") return self->Skip(f.UInt32(0));
  if (name == "Reset") return self->Reset();
  if (name == "Clone") {
    Com::SComPtr<IUnknown> clone;
    HRESULT hr = self->Clone(clone.Put());
    if (SUCCEEDED(hr) && clone) hr = f.SetInterface(0, clone.Get());
    return hr;
  }
  return E_NOTIMPL;
}

template <class Itf>
HRESULT CallCollection(IUnknown* object, const std::string& name, SCallFrame& f) {
  if (name != "Count") return E_NOTIMPL;
  int32_t count = 0;
  const HRESULT hr = static_cast<Itf*>(object)->Count(&count);
  if (SUCCEEDED(hr)) f.SetInt32(0, count);
  return hr;
}

HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  const std::string& name = itf.slots[slot].name;
#define LIST_ENUM(Itf) \
  if (itf.iid == Itf::Iid) return CallEnum<Itf>(object, name, f);
  LIST_ENUM(IClEnumPhoneCB)
  LIST_ENUM(IClEnumPhoneCall)
  LIST_ENUM(ICl7EnumPhoneCall)
  LIST_ENUM(IClEnumRedial)
  LIST_ENUM(ICl7EnumRedial)
  LIST_ENUM(IClEnumExt)
  LIST_ENUM(ICl2EnumExt)
  LIST_ENUM(IClEnumMSN)
  LIST_ENUM(ICl2EnumMSN)
  LIST_ENUM(ICl12NumberMappingEnumerator)
#undef LIST_ENUM
  if (itf.iid == IClExtensions::Iid) return CallCollection<IClExtensions>(object, name, f);
  if (itf.iid == ICl2Extensions::Iid) return CallCollection<ICl2Extensions>(object, name, f);
  if (itf.iid == IClMSNs::Iid) return CallCollection<IClMSNs>(object, name, f);
  if (itf.iid == ICl2MSNs::Iid) return CallCollection<ICl2MSNs>(object, name, f);
  return E_NOTIMPL;
}

constexpr char kPrefix[] = "SClUser::";

constexpr size_t kInterfaceCount = 14;

const std::vector<SInterfaceInfo>& ListInterfaces() {
  static const std::vector<SInterfaceInfo> interfaces = MakeInterfaces();
  return interfaces;
}

}  // namespace

void RegisterUserListTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr auto stubs =
        MakeStubs<&ListInterfaces, &CallBuilt, kPrefix>(std::make_index_sequence<kInterfaceCount>());
    RegisterTables(ListInterfaces(), stubs);
  });
}

namespace {
struct SRegistration {
  SRegistration() { RegisterUserListTables(); }
} g_registration;
}  // namespace

}  // namespace AdminCom
