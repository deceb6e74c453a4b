// Builders of the marshalling tables' argument lists, shared by the administration objects' tables.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "COM/PBXTables.h"
#include "com/remote/Marshal.h"

namespace AdminCom::TableHelpers {

using Com::Remote::ArgIn;
using Com::Remote::ArgInOut;
using Com::Remote::ArgOut;
using Com::Remote::EArgKind;
using Com::Remote::SArgInfo;
using Com::Remote::SCallFrame;

inline SArgInfo In(const char* name, EArgKind kind) { return SArgInfo{name, kind, ArgIn}; }
inline SArgInfo Out(const char* name, EArgKind kind) { return SArgInfo{name, kind, ArgOut}; }
inline SArgInfo OutItf(const char* name, REFIID iid = IID_IUnknown) { return SArgInfo{name, EArgKind::Interface, ArgOut, false, nullptr, iid}; }
inline SArgInfo U(const char* name) { return In(name, EArgKind::UInt32); }
inline SArgInfo I(const char* name) { return In(name, EArgKind::Int32); }
inline SArgInfo B(const char* name) { return In(name, EArgKind::Bstr); }
// The record of a method whose part of the server comes later: named, its fields come with it.
inline SArgInfo OutRecord(const char* typeName) {
  static std::mutex lock;
  static std::vector<std::unique_ptr<Com::Remote::SRecordInfo>> records;
  std::lock_guard<std::mutex> guard(lock);
  records.push_back(std::make_unique<Com::Remote::SRecordInfo>(Com::Remote::SRecordInfo{typeName, {}}));
  return SArgInfo{"attributes", EArgKind::Record, ArgOut, false, records.back().get()};
}
inline std::vector<SArgInfo> Args(int n) {
  static const char* const names[] = {"arg1", "arg2", "arg3", "arg4"};
  std::vector<SArgInfo> args;
  for (int i = 0; i < n; ++i) args.push_back(I(names[i]));
  return args;
}
// riid and an out interface: the enumerator and sub-object getters.
inline std::vector<SArgInfo> Riid(const char* out) { return {B("riid"), OutItf(out)}; }


// The Skip, Reset and Clone slots of an enumerator (Clone's interface into argument 0); false for
// another name.
template <class Itf>
bool CallEnumeratorSlot(Itf* self, const std::string& name, SCallFrame& f, HRESULT& hr) {
  if (name == "Skip") hr = self->Skip(f.UInt32(0));
  else if (name == "Reset") hr = self->Reset();
  else if (name == "Clone") {
    Com::SComPtr<IUnknown> clone;
    hr = self->Clone(clone.Put());
    if (SUCCEEDED(hr) && clone) hr = f.SetInterface(0, clone.Get());
  } else {
    return false;
  }
  return true;
}

// A call of an enumerator's slot of interface Itf (Next, Skip, Reset, Clone; others E_NOTIMPL): Next's
// elements travel as an array of records made by `toJson`, each then freed by Copy::Clear.
template <class Itf, class Copy, class ToJson>
HRESULT CallEnumSlot(IUnknown* object, const std::string& name, SCallFrame& f, ToJson toJson) {
  using Record = typename Itf::RecordType;
  auto* self = static_cast<Itf*>(object);
  if (name == "Next") {
    const uint32_t celt = f.UInt32(0);
    // The wire keeps `celt` within its array limit; a direct caller is held to it.
    if (celt > Com::Remote::MaxArrayLength) return E_INVALIDARG;
    std::vector<Record> records(celt > 0 ? celt : 1);
    uint32_t fetched = 0;
    const HRESULT hr = self->Next(celt, records.data(), &fetched);
    if (!SUCCEEDED(hr)) fetched = 0;
    Com::Remote::Json out = Com::Remote::Json::array();
    for (uint32_t i = 0; i < fetched; ++i) {
      out.push_back(toJson(records[i]));
      Copy::Clear(records[i]);
    }
    f.SetRecordArray(1, std::move(out));
    f.SetUInt32(2, fetched);
    return hr;
  }
  HRESULT hr = E_NOTIMPL;
  CallEnumeratorSlot(self, name, f, hr);
  return hr;
}

using BuiltCall = HRESULT (*)(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f);

// A slot answered by its form: a built one through `built`, the others as retired or not yet built,
// traced under `prefix` and the method's name unless the slot names its own trace name.
inline HRESULT DispatchSlot(const SInterfaceInfo& itf, IUnknown* object, uint32_t slot, SCallFrame& f,
                            const char* prefix, BuiltCall built) {
  if (slot >= itf.slots.size()) return RPC_E_INVALIDMETHOD;
  const SSlotInfo& info = itf.slots[slot];
  const std::string traceName = info.traceName.empty() ? prefix + info.name : info.traceName;
  switch (info.form) {
    case ESlotForm::Built: return built(object, itf, slot, f);
    case ESlotForm::RetiredT: return AnswerRetired(object, traceName.c_str(), ERetired::T);
    case ESlotForm::RetiredL: return AnswerRetired(object, traceName.c_str(), ERetired::L);
    case ESlotForm::RetiredS: return AnswerRetired(object, traceName.c_str(), ERetired::S);
    case ESlotForm::NotYetBuilt: return AnswerNotYetBuilt(object, traceName.c_str());
  }
  return E_NOTIMPL;
}

// One stub per interface of a list: the wire's stub of interface `Index` of `Interfaces()`.
template <const std::vector<SInterfaceInfo>& (*Interfaces)(), BuiltCall Built, const char* Prefix, size_t Index>
HRESULT Stub(IUnknown* object, uint32_t slot, SCallFrame& f) {
  return DispatchSlot(Interfaces()[Index], object, slot, f, Prefix, Built);
}

template <const std::vector<SInterfaceInfo>& (*Interfaces)(), BuiltCall Built, const char* Prefix, size_t... Index>
constexpr std::array<Com::Remote::StubFunction, sizeof...(Index)> MakeStubs(std::index_sequence<Index...>) {
  return {&Stub<Interfaces, Built, Prefix, Index>...};
}

// Registers the tables of the interfaces (as many as there are stubs); their IIDs.
template <size_t N>
std::vector<IID> RegisterTables(const std::vector<SInterfaceInfo>& interfaces,
                                const std::array<Com::Remote::StubFunction, N>& stubs) {
  std::vector<IID> iids;
  for (size_t i = 0; i < interfaces.size() && i < stubs.size(); ++i) {
    Com::Remote::SInterfaceTable table{interfaces[i].iid, interfaces[i].name, {}, stubs[i], nullptr};
    for (const SSlotInfo& slot : interfaces[i].slots) table.methods.push_back({slot.name, slot.args, false});
    Com::Remote::RegisterInterfaceTable(std::move(table));
    iids.push_back(interfaces[i].iid);
  }
  return iids;
}

}  // namespace AdminCom::TableHelpers
