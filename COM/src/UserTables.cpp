// The marshalling tables of the user object's interfaces: every slot in order, how it answers, and the
// attribute record as it travels (a string without a value travels as "" with its valid bit clear).
#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

#include "COM/ClUser.h"
#include "COM/PBXTables.h"
#include "COM/UserAttributeVersions.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

namespace {

using namespace TableHelpers;
using Com::Remote::Json;

constexpr ESlotForm Built = ESlotForm::Built, T = ESlotForm::RetiredT, S = ESlotForm::RetiredS,
                    Later = ESlotForm::NotYetBuilt;

// The record of a version; it carries the PIN and the SIP password: masked in every trace of the wire.
SArgInfo AttributesArg(int version, uint8_t dir) {
  return SArgInfo{"attributes", EArgKind::Record, dir, true, &UserAttributesRecord(*FindUserAttrVersion(version))};
}

// A version's read and write through the wire: the method of the version is `get`/`set` on `object`.
template <class Itf>
HRESULT ReadVersion(Itf* object, HRESULT (Itf::*get)(SClUserAttributes**), int version, SCallFrame& f) {
  SClUserAttributes* attr = nullptr;
  const HRESULT hr = (object->*get)(&attr);
  if (SUCCEEDED(hr) && attr) f.SetRecord(0, UserAttributesToJson(*FindUserAttrVersion(version), *attr));
  FreeUserAttributes(attr);
  return hr;
}
template <class Itf>
HRESULT WriteVersion(Itf* object, HRESULT (Itf::*set)(SClUserAttributes*), int version, SCallFrame& f) {
  SClUserAttributes* attr = UserAttributesFromJson(*FindUserAttrVersion(version), f.Record(0));
  if (!attr) return E_OUTOFMEMORY;
  const HRESULT hr = (object->*set)(attr);
  FreeUserAttributes(attr);
  return hr;
}

std::vector<SInterfaceInfo> MakeInterfaces() {
  std::vector<SInterfaceInfo> all;
  all.push_back({IClUser::Iid, "IClUser", {
      {"GetAttributes", Built, {AttributesArg(1, Com::Remote::ArgOut)}},
      {"SetAttributes", Built, {AttributesArg(1, Com::Remote::ArgIn)}},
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
      {"GetAttributes2", Built, {AttributesArg(2, Com::Remote::ArgOut)}},
      {"SetAttributes2", Built, {AttributesArg(2, Com::Remote::ArgIn)}},
      {"GetRelation", T, Args(2)},
      {"GetDeviceEnumerator", T, Args(2)}}});
  all.push_back({ICl4User::Iid, "ICl4User", {
      {"GetAttributes4", Built, {AttributesArg(4, Com::Remote::ArgOut)}},
      {"SetAttributes4", Built, {AttributesArg(4, Com::Remote::ArgIn)}},
      {"GetGroupMembership", Later, {U("celt"), Out("grpIds", EArgKind::Int32Array), Out("pceltFetched", EArgKind::UInt32),
                                     Out("pceltNeeded", EArgKind::UInt32)}},
      {"CreateCheckUserFolder", Built, {}}}});
  all.push_back({ICl5User::Iid, "ICl5User", {
      {"GetAttributes5", Built, {AttributesArg(5, Com::Remote::ArgOut)}},
      {"SetAttributes5", Built, {AttributesArg(5, Com::Remote::ArgIn)}}}});
  all.push_back({ICl7User::Iid, "ICl7User", {
      {"DelPhoneCBListEntry", Later, {U("key")}},
      {"DelPhoneListEntry", Later, {U("key")}},
      {"DeleteRedialListEntry", Later, {U("key")}},
      {"SetPhoneCallbackState", Later, {U("key"), I("state")}},
      {"GetAttributes7", Built, {AttributesArg(7, Com::Remote::ArgOut)}},
      {"SetAttributes7", Built, {AttributesArg(7, Com::Remote::ArgIn)}}}});
  all.push_back({ICl8User::Iid, "ICl8User", {
      {"GetAttributes8", Built, {AttributesArg(8, Com::Remote::ArgOut)}},
      {"SetAttributes8", Built, {AttributesArg(8, Com::Remote::ArgIn)}}}});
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
#define ATTRIBUTE_VERSION_SLOTS(Itf, N)                                                                   \
  if (itf.iid == Itf::Iid && name == "GetAttributes" #N)                                                  \
    return ReadVersion(static_cast<Itf*>(object), &Itf::GetAttributes##N, N, f);                          \
  if (itf.iid == Itf::Iid && name == "SetAttributes" #N)                                                  \
    return WriteVersion(static_cast<Itf*>(object), &Itf::SetAttributes##N, N, f);
  ATTRIBUTE_VERSION_SLOTS(ICl2User, 2)
  ATTRIBUTE_VERSION_SLOTS(ICl4User, 4)
  ATTRIBUTE_VERSION_SLOTS(ICl5User, 5)
  ATTRIBUTE_VERSION_SLOTS(ICl7User, 7)
  ATTRIBUTE_VERSION_SLOTS(ICl8User, 8)
#undef ATTRIBUTE_VERSION_SLOTS
  if (itf.iid != IClUser::Iid) return E_NOTIMPL;
  auto* self = static_cast<IClUser*>(object);
  if (name == "GetAttributes") return ReadVersion(self, &IClUser::GetAttributes, 1, f);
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
  if (name == "SetAttributes") return WriteVersion(self, &IClUser::SetAttributes, 1, f);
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
