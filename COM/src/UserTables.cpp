// The marshalling tables of the user object's interfaces: every slot in order, how it answers, and the
// attribute record as it travels (a string without a value travels as "" with its valid bit clear).
#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

#include "COM/ClUser.h"
#include "COM/PBXTables.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

namespace {

using namespace TableHelpers;
using Com::Remote::Json;

constexpr ESlotForm Built = ESlotForm::Built, T = ESlotForm::RetiredT, S = ESlotForm::RetiredS,
                    Later = ESlotForm::NotYetBuilt;

// The record's fields in their order, with their kinds.
enum class EField { Int, UInt, Text };
struct SAttrField {
  const char* name;
  EField kind;
  size_t offset;
};
#define ATTR_FIELD(name, kind) SAttrField{#name, EField::kind, offsetof(SClUserAttributes, name)}
const SAttrField kAttrFields[] = {
    ATTR_FIELD(m_Version, Int), ATTR_FIELD(m_Size, Int), ATTR_FIELD(m_validEntries, UInt),
    ATTR_FIELD(m_validEntries2, UInt), ATTR_FIELD(m_UserId, UInt), ATTR_FIELD(m_Name, Text),
    ATTR_FIELD(m_PrimaryGroupId, UInt), ATTR_FIELD(m_bDefaultFwd, Int), ATTR_FIELD(m_bSuppressOwnNumber, Int),
    ATTR_FIELD(m_bDeleteRedialListOnExit, Int), ATTR_FIELD(m_bDeletePhoneCallListOnExit, Int),
    ATTR_FIELD(m_bDeletePhoneCBListOnExit, Int), ATTR_FIELD(m_bSecondaryCallEnabled, Int),
    ATTR_FIELD(m_bForwardSecondaryCall, Int), ATTR_FIELD(m_bEnablePhoneCallList, Int),
    ATTR_FIELD(m_bRedialImmediately, Int), ATTR_FIELD(m_bDisableLCRForNextCall, Int),
    ATTR_FIELD(m_DefaultFwdNumber, Text), ATTR_FIELD(m_maxRedialListLength, UInt),
    ATTR_FIELD(m_maxPhoneCallListLength, UInt), ATTR_FIELD(m_UserDataDir, Text), ATTR_FIELD(m_EMailAddress, Text),
    ATTR_FIELD(m_ShortName, Text), ATTR_FIELD(m_bFwdOnBusy, Int), ATTR_FIELD(m_bFwdOnNoAnswer, Int),
    ATTR_FIELD(m_FwdOnBusyNumber, Text), ATTR_FIELD(m_FwdOnNoAnswerNumber, Text),
    ATTR_FIELD(m_FwdOnNoAnswerTimeout, UInt), ATTR_FIELD(m_VoiceMailFile, Text),
    ATTR_FIELD(m_MaxVoiceMailRecordingLen, Int), ATTR_FIELD(m_Comment, Text), ATTR_FIELD(m_ZanduPin, Text),
    ATTR_FIELD(m_bLocked, Int), ATTR_FIELD(m_bAutoLogin, Int), ATTR_FIELD(m_AutoLoginPhone, Text),
    ATTR_FIELD(m_AutoLoginEndpoint, UInt), ATTR_FIELD(m_H323Alias, Text), ATTR_FIELD(m_bH323LoginAllowed, Int),
    ATTR_FIELD(m_NumNTAccounts, Int), ATTR_FIELD(m_bVoiceMailSent, Int),
};
#undef ATTR_FIELD

const Com::Remote::SRecordInfo& AttributesRecord() {
  static const Com::Remote::SRecordInfo record = [] {
    Com::Remote::SRecordInfo r{"SClUserAttributes", {}};
    for (const SAttrField& f : kAttrFields)
      r.fields.push_back({f.name, f.kind == EField::Int    ? EArgKind::Int32
                                  : f.kind == EField::UInt ? EArgKind::UInt32
                                                           : EArgKind::Bstr});
    r.fields.push_back({"m_NTAccounts", EArgKind::BstrArray});
    return r;
  }();
  return record;
}

// The record carries the PIN: masked in every trace of the wire.
SArgInfo AttributesArg(uint8_t dir) { return SArgInfo{"attributes", EArgKind::Record, dir, true, &AttributesRecord()}; }

template <class V>
V& At(SClUserAttributes& attr, size_t offset) {
  return *reinterpret_cast<V*>(reinterpret_cast<char*>(&attr) + offset);
}

Json AttributesToJson(SClUserAttributes& attr) {
  Json out = Json::object();
  for (const SAttrField& f : kAttrFields) {
    switch (f.kind) {
      case EField::Int: out[f.name] = At<int32_t>(attr, f.offset); break;
      case EField::UInt: out[f.name] = At<uint32_t>(attr, f.offset); break;
      case EField::Text: {
        BSTR text = At<BSTR>(attr, f.offset);
        out[f.name] = text ? Tools::WideToUtf8(text) : std::string();
        break;
      }
    }
  }
  Json accounts = Json::array();
  for (int32_t i = 0; i < attr.m_NumNTAccounts; ++i)
    accounts.push_back(attr.m_NTAccounts[i] ? Tools::WideToUtf8(attr.m_NTAccounts[i]) : std::string());
  out["m_NTAccounts"] = std::move(accounts);
  return out;
}

// A record the wire checked; the accounts come from the array (its length, not m_NumNTAccounts,
// sizes the block; a larger count is cut to it).
SClUserAttributes* AttributesFromJson(const Json& in) {
  const Json& accounts = in["m_NTAccounts"];
  SClUserAttributes* attr = AllocUserAttributes(static_cast<int32_t>(accounts.size()));
  if (!attr) return nullptr;
  for (const SAttrField& f : kAttrFields) {
    const Json& value = in[f.name];
    switch (f.kind) {
      case EField::Int: At<int32_t>(*attr, f.offset) = value.get<int32_t>(); break;
      case EField::UInt: At<uint32_t>(*attr, f.offset) = value.get<uint32_t>(); break;
      case EField::Text: At<BSTR>(*attr, f.offset) = SysAllocString(Tools::Utf8ToWide(value.get<std::string>()).c_str()); break;
    }
  }
  const int32_t given = static_cast<int32_t>(accounts.size());
  for (int32_t i = 0; i < given; ++i)
    attr->m_NTAccounts[i] = SysAllocString(Tools::Utf8ToWide(accounts[static_cast<size_t>(i)].get<std::string>()).c_str());
  if (attr->m_NumNTAccounts > given) attr->m_NumNTAccounts = given;
  return attr;
}

std::vector<SInterfaceInfo> MakeInterfaces() {
  std::vector<SInterfaceInfo> all;
  all.push_back({IClUser::Iid, "IClUser", {
      {"GetAttributes", Built, {AttributesArg(Com::Remote::ArgOut)}},
      {"SetAttributes", Built, {AttributesArg(Com::Remote::ArgIn)}},
      {"GetPhoneCBEnumerator", Later, Riid("enumerator")},
      {"GetPhoneCallEnumerator", Later, Riid("enumerator")},
      {"GetRedialListEnumerator", Later, Riid("enumerator")},
      {"GetExtensionEnumerator", Later, Riid("enumerator")},
      {"GetMSNEnumerator", Later, Riid("enumerator")},
      {"DeletePhoneCBList", Later, {}},
      {"DeletePhoneCallList", Later, {}},
      {"DeleteRedialList", Later, {}},
      {"GetPhoneBook", Built, Riid("phoneBook")},
      {"GetSituations", S, Riid("situations")},
      {"DeleteCallbackRequest", Later, {U("idxToDelete")}, "SClUser::DelPhoneCBListEntry"},
      {"GetConfigBuffer", Built, {U("Maxlen"), SArgInfo{"pBuf", EArgKind::Bytes, ArgOut, false, nullptr, IID_IUnknown, "Maxlen", "pLenReturned"},
                                  Out("pLenReturned", EArgKind::UInt32), Out("pLenNeeded", EArgKind::UInt32)}},
      {"SetConfigBuffer", Built, {U("len"), In("pBuf", EArgKind::Bytes)}},
      {"GetExtensions", Later, Riid("extensions")},
      {"GetMSNs", Later, Riid("msns")},
      {"GetGroupMembership", S, {U("celt"), Out("grpIds", EArgKind::Int32Array), Out("pceltFetched", EArgKind::UInt32)}}}});
  all.push_back({ICl2User::Iid, "ICl2User", {
      {"GetAttributes2", Later, {OutRecord("SClUserAttributes2")}},
      {"SetAttributes2", Later, Args(1)},
      {"GetRelation", T, Args(2)},
      {"GetDeviceEnumerator", T, Args(2)}}});
  all.push_back({ICl4User::Iid, "ICl4User", {
      {"GetAttributes4", Later, {OutRecord("SClUserAttributes4")}},
      {"SetAttributes4", Later, Args(1)},
      {"GetGroupMembership", Later, {U("celt"), Out("grpIds", EArgKind::Int32Array), Out("pceltFetched", EArgKind::UInt32),
                                     Out("pceltNeeded", EArgKind::UInt32)}},
      {"CreateCheckUserFolder", Built, {}}}});
  all.push_back({ICl5User::Iid, "ICl5User", {
      {"GetAttributes5", Later, {OutRecord("SClUserAttributes5")}},
      {"SetAttributes5", Later, Args(1)}}});
  all.push_back({ICl7User::Iid, "ICl7User", {
      {"DelPhoneCBListEntry", Later, {U("key")}},
      {"DelPhoneListEntry", Later, {U("key")}},
      {"DeleteRedialListEntry", Later, {U("key")}},
      {"SetPhoneCallbackState", Later, {U("key"), I("state")}},
      {"GetAttributes7", Later, {OutRecord("SClUserAttributes7")}},
      {"SetAttributes7", Later, Args(1)}}});
  all.push_back({ICl8User::Iid, "ICl8User", {
      {"GetAttributes8", Later, {OutRecord("SClUserAttributes8")}},
      {"SetAttributes8", Later, Args(1)}}});
  all.push_back({ICl12User::Iid, "ICl12User", {
      {"GetAttributes12", Later, {OutRecord("SClUserAttributes12")}},
      {"SetAttributes12", Later, Args(1)},
      {"GetNumberMappingEnum", Later, {OutItf("enumerator")}}}});
  all.push_back({ICl13User::Iid, "ICl13User", {{"GetAttributes13", Later, {OutRecord("SClUserAttributes13")}}}});
  return all;
}

HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  const std::string& name = itf.slots[slot].name;
  if (itf.iid == ICl4User::Iid && name == "CreateCheckUserFolder")
    return static_cast<ICl4User*>(object)->CreateCheckUserFolder();
  if (itf.iid != IClUser::Iid) return E_NOTIMPL;
  auto* self = static_cast<IClUser*>(object);
  if (name == "GetAttributes") {
    SClUserAttributes* attr = nullptr;
    const HRESULT hr = self->GetAttributes(&attr);
    if (SUCCEEDED(hr) && attr) f.SetRecord(0, AttributesToJson(*attr));
    FreeUserAttributes(attr);
    return hr;
  }
  if (name == "GetPhoneBook") {
    IID riid = IID_IUnknown;
    if (!Com::ParseGuid(Tools::WideToUtf8(f.Bstr(0)), riid)) return E_INVALIDARG;
    Com::SComPtr<IUnknown> book;
    HRESULT hr = self->GetPhoneBook(riid, book.PutVoid());
    if (SUCCEEDED(hr) && book) hr = f.SetInterface(1, book.Get());
    return hr;
  }
  if (name == "GetConfigBuffer") {
    std::vector<uint8_t> buffer;
    uint32_t returned = 0, needed = 0;
    const HRESULT hr = self->GetConfigBuffer(f.UInt32(0), &buffer, &returned, &needed);
    if (hr == S_OK) f.SetBytes(1, buffer);
    if (SUCCEEDED(hr)) {
      f.SetUInt32(2, returned);
      f.SetUInt32(3, needed);
    }
    return hr;
  }
  if (name == "SetConfigBuffer") {
    const std::vector<uint8_t> buffer = f.Bytes(1);
    return self->SetConfigBuffer(f.UInt32(0), &buffer);
  }
  if (name == "SetAttributes") {
    SClUserAttributes* attr = AttributesFromJson(f.Record(0));
    if (!attr) return E_OUTOFMEMORY;
    const HRESULT hr = self->SetAttributes(attr);
    FreeUserAttributes(attr);
    return hr;
  }
  return E_NOTIMPL;
}

constexpr char kPrefix[] = "SClUser::";

constexpr size_t kInterfaceCount = 8;

}  // namespace

const std::vector<SInterfaceInfo>& UserInterfaces() {
  static const std::vector<SInterfaceInfo> interfaces = MakeInterfaces();
  return interfaces;
}

void RegisterUserTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr auto stubs =
        MakeStubs<&UserInterfaces, &CallBuilt, kPrefix>(std::make_index_sequence<kInterfaceCount>());
    RegisterTables(UserInterfaces(), stubs);
  });
}

namespace {
struct SRegistration {
  SRegistration() { RegisterUserTables(); }
} g_registration;
}  // namespace

}  // namespace AdminCom
