// The marshalling tables of the user object's interfaces: every slot in order, how it answers, and the
// attribute record as it travels (a string without a value travels as "" with its valid bit clear).
#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

#include "COM/ClUser.h"
#include "COM/PBXTables.h"
#include "COM/UserAttributeVersions.h"
#include "COM/UserListInterfaces.h"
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
      {"GetPhoneCBEnumerator", Built, Riid("enumerator")},
      {"GetPhoneCallEnumerator", Built, Riid("enumerator")},
      {"GetRedialListEnumerator", Built, Riid("enumerator")},
      {"GetExtensionEnumerator", Built, Riid("enumerator")},
      {"GetMSNEnumerator", Built, Riid("enumerator")},
      {"DeletePhoneCBList", Built, {}},
      {"DeletePhoneCallList", Built, {}},
      {"DeleteRedialList", Built, {}},
      {"GetPhoneBook", Built, Riid("phoneBook")},
      {"GetSituations", S, Riid("situations")},
      {"DeleteCallbackRequest", Built, {U("idxToDelete")}, "SClUser::DelPhoneCBListEntry"},
      {"GetConfigBuffer", Built, {U("Maxlen"), SArgInfo{"pBuf", EArgKind::Bytes, ArgOut, false, nullptr, IID_IUnknown, "Maxlen", "pLenReturned"},
                                  Out("pLenReturned", EArgKind::UInt32), Out("pLenNeeded", EArgKind::UInt32)}},
      {"SetConfigBuffer", Built, {U("len"), In("pBuf", EArgKind::Bytes)}},
      {"GetExtensions", Built, Riid("extensions")},
      {"GetMSNs", Built, Riid("msns")},
      {"GetGroupMembership", S, {U("celt"), Out("grpIds", EArgKind::Int32Array), Out("pceltFetched", EArgKind::UInt32)}}}});
  all.push_back({ICl2User::Iid, "ICl2User", {
      {"GetAttributes2", Built, {AttributesArg(2, Com::Remote::ArgOut)}},
      {"SetAttributes2", Built, {AttributesArg(2, Com::Remote::ArgIn)}},
      {"GetRelation", T, Args(2)},
      {"GetDeviceEnumerator", T, Args(2)}}});
  all.push_back({ICl4User::Iid, "ICl4User", {
      {"GetAttributes4", Built, {AttributesArg(4, Com::Remote::ArgOut)}},
      {"SetAttributes4", Built, {AttributesArg(4, Com::Remote::ArgIn)}},
      {"GetGroupMembership", Built, {U("celt"), SArgInfo{"grpIds", EArgKind::Int32Array, ArgOut, false, nullptr, IID_IUnknown, "celt", "pceltFetched"},
                                     Out("pceltFetched", EArgKind::UInt32), Out("pceltNeeded", EArgKind::UInt32)}},
      {"CreateCheckUserFolder", Built, {}}}});
  all.push_back({ICl5User::Iid, "ICl5User", {
      {"GetAttributes5", Built, {AttributesArg(5, Com::Remote::ArgOut)}},
      {"SetAttributes5", Built, {AttributesArg(5, Com::Remote::ArgIn)}}}});
  all.push_back({ICl7User::Iid, "ICl7User", {
      {"DelPhoneCBListEntry", Built, {U("key")}},
      {"DelPhoneListEntry", Built, {U("key")}},
      {"DeleteRedialListEntry", Built, {U("key")}},
      {"SetPhoneCallbackState", Built, {U("key"), I("state")}},
      {"GetAttributes7", Built, {AttributesArg(7, Com::Remote::ArgOut)}},
      {"SetAttributes7", Built, {AttributesArg(7, Com::Remote::ArgIn)}}}});
  all.push_back({ICl8User::Iid, "ICl8User", {
      {"GetAttributes8", Built, {AttributesArg(8, Com::Remote::ArgOut)}},
      {"SetAttributes8", Built, {AttributesArg(8, Com::Remote::ArgIn)}}}});
  all.push_back({ICl12User::Iid, "ICl12User", {
      {"GetAttributes12", Built, {AttributesArg(12, Com::Remote::ArgOut)}},
      {"SetAttributes12", Built, {AttributesArg(12, Com::Remote::ArgIn)}},
      {"GetNumberMappingEnum", Built, {OutItf("enumerator", ICl12NumberMappingEnumerator::Iid)}}}});
  all.push_back({ICl13User::Iid, "ICl13User", {{"GetAttributes13", Built, {AttributesArg(13, Com::Remote::ArgOut)}}}});
  return all;
}

// A getter of a list object: riid as text, the object handed out.
template <class Itf>
HRESULT CallGetter(Itf* self, HRESULT (Itf::*get)(REFIID, void**), SCallFrame& f) {
  IID riid = IID_IUnknown;
  if (!Com::ParseGuid(Tools::WideToUtf8(f.Bstr(0)), riid)) return E_INVALIDARG;
  void* raw = nullptr;
  HRESULT hr = (self->*get)(riid, &raw);
  Com::SComPtr<IUnknown> object;
  object.Attach(static_cast<IUnknown*>(raw));
  if (SUCCEEDED(hr) && object) hr = f.SetInterface(1, object.Get());
  return hr;
}

// The list methods of ICl4User, ICl7User and ICl12User.
HRESULT CallListSlot(IUnknown* object, const SInterfaceInfo& itf, const std::string& name, SCallFrame& f) {
  if (itf.iid == ICl4User::Iid && name == "GetGroupMembership") {
    const uint32_t celt = f.UInt32(0);
    if (celt > Com::Remote::MaxArrayLength) return E_INVALIDARG;
    std::vector<uint32_t> ids(celt > 0 ? celt : 1);
    uint32_t fetched = 0, needed = 0;
    const HRESULT hr = static_cast<ICl4User*>(object)->GetGroupMembership(celt, ids.data(), &fetched, &needed);
    if (SUCCEEDED(hr)) {
      f.SetInt32Array(1, std::vector<int32_t>(ids.begin(), ids.begin() + fetched));
      f.SetUInt32(2, fetched);
      f.SetUInt32(3, needed);
    }
    return hr;
  }
  if (itf.iid == ICl7User::Iid) {
    auto* self = static_cast<ICl7User*>(object);
    if (name == "DelPhoneCBListEntry") return self->DelPhoneCBListEntry(f.UInt32(0));
    if (name == "DelPhoneListEntry") return self->DelPhoneListEntry(f.UInt32(0));
    if (name == "DeleteRedialListEntry") return self->DeleteRedialListEntry(f.UInt32(0));
    if (name == "SetPhoneCallbackState") return self->SetPhoneCallbackState(f.UInt32(0), f.Int32(1));
  }
  if (itf.iid == ICl12User::Iid && name == "GetNumberMappingEnum") {
    void* raw = nullptr;
    HRESULT hr = static_cast<ICl12User*>(object)->GetNumberMappingEnum(&raw);
    Com::SComPtr<IUnknown> enumerator;
    enumerator.Attach(static_cast<IUnknown*>(raw));
    if (SUCCEEDED(hr) && enumerator) hr = f.SetInterface(0, enumerator.Get());
    return hr;
  }
  return E_NOTIMPL;
}

HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  const std::string& name = itf.slots[slot].name;
  if (itf.iid == ICl4User::Iid || itf.iid == ICl7User::Iid || itf.iid == ICl12User::Iid) {
    const HRESULT hr = CallListSlot(object, itf, name, f);
    if (hr != E_NOTIMPL) return hr;
  }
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
  ATTRIBUTE_VERSION_SLOTS(ICl12User, 12)
#undef ATTRIBUTE_VERSION_SLOTS
  if (itf.iid == ICl13User::Iid && name == "GetAttributes13")
    return ReadVersion(static_cast<ICl13User*>(object), &ICl13User::GetAttributes13, 13, f);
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
  if (name == "GetPhoneCBEnumerator") return CallGetter(self, &IClUser::GetPhoneCBEnumerator, f);
  if (name == "GetPhoneCallEnumerator") return CallGetter(self, &IClUser::GetPhoneCallEnumerator, f);
  if (name == "GetRedialListEnumerator") return CallGetter(self, &IClUser::GetRedialListEnumerator, f);
  if (name == "GetExtensionEnumerator") return CallGetter(self, &IClUser::GetExtensionEnumerator, f);
  if (name == "GetMSNEnumerator") return CallGetter(self, &IClUser::GetMSNEnumerator, f);
  if (name == "GetExtensions") return CallGetter(self, &IClUser::GetExtensions, f);
  if (name == "GetMSNs") return CallGetter(self, &IClUser::GetMSNs, f);
  if (name == "DeletePhoneCBList") return self->DeletePhoneCBList();
  if (name == "DeletePhoneCallList") return self->DeletePhoneCallList();
  if (name == "DeleteRedialList") return self->DeleteRedialList();
  if (name == "DeleteCallbackRequest") return self->DeleteCallbackRequest(f.UInt32(0));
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
    RegisterUserListTables();
  });
}

namespace {
struct SRegistration {
  SRegistration() { RegisterUserTables(); }
} g_registration;
}  // namespace

}  // namespace AdminCom
