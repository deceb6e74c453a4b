// Table-driven IDispatch for C++ classes. A class describes its automation members in a static table
// (dispatch id, name, kind, parameter types with optional defaults, result type) whose entries bind
// its C++ methods; Invoke then checks and converts the arguments against the table and calls them:
//
//   HRESULT Terminate(int32_t cause, int32_t* result);     // the last pointer is the result
//   using M = Com::SMembersOf<SMyObject>;
//   constexpr Com::SParamInfo kTerminate[] = {{L"cause", VT_I4, true, Com::DefaultInt(3)}};
//   constexpr Com::SMemberInfo kMembers[] = {M::Method<&SMyObject::Terminate>(8, L"Terminate", kTerminate, VT_I4)};
//
// Arguments reach the method converted to their declared type and owned by the caller: a BSTR or
// interface argument is borrowed, a VT_BYREF|VT_VARIANT parameter receives VARIANT* (the caller's
// variable, or a copy when the caller passed a value). Arrays of variants: a VT_ARRAY|VT_VARIANT
// parameter receives SAFEARRAY* (a copy the method may read; null when an optional one is left
// off), a VT_BYREF|VT_ARRAY|VT_VARIANT one SAFEARRAY** (the caller's array when it passed one by
// reference, whose elements the method may change in place, or which it may destroy and replace
// unless the array is locked or fixed-size; a copy when the caller passed a value). Results are
// handed over (texts, references, arrays).
// A method may throw SComError(hr, description): the caller gets DISP_E_EXCEPTION with the code and
// the text in its EXCEPINFO. Table builders are consteval: a C++ type that does not fit its declared
// type does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "com/Dispatch.h"
#include "com/SafeArray.h"
#include "com/Unknown.h"
#include "com/Variant.h"

namespace Com {

enum class EDispKind : uint16_t {
  Method = DISPATCH_METHOD,
  Get = DISPATCH_PROPERTYGET,
  Put = DISPATCH_PROPERTYPUT,
  PutRef = DISPATCH_PROPERTYPUTREF
};

// The value an omitted optional parameter takes.
struct SParamDefault {
  enum EKind : uint8_t { None, Integer, Real, Text };
  EKind kind = None;
  int64_t integer = 0;
  double real = 0;
  const wchar_t* text = nullptr;
};
constexpr SParamDefault DefaultInt(int64_t value) { return {SParamDefault::Integer, value, 0, nullptr}; }
constexpr SParamDefault DefaultReal(double value) { return {SParamDefault::Real, 0, value, nullptr}; }
constexpr SParamDefault DefaultText(const wchar_t* value) { return {SParamDefault::Text, 0, 0, value}; }

struct SParamInfo {
  const wchar_t* name;
  VARTYPE type;  // VT_BYREF | VT_VARIANT: an in/out variant; VT_BYREF | VT_ARRAY | VT_VARIANT: an in/out array
  bool optional = false;
  // Without one an omitted optional VARIANT is VT_ERROR DISP_E_PARAMNOTFOUND, another type its zero.
  SParamDefault defaultValue{};
};

// Calls the bound method with the converted arguments (declared order); a result goes to `result`.
using DispatchThunk = HRESULT (*)(void* object, VARIANT* args, VARIANT* result);

struct SMemberInfo {
  DISPID id;
  const wchar_t* name;
  EDispKind kind;
  const SParamInfo* params;  // a put's last parameter is the new value
  uint32_t paramCount;
  VARTYPE result;  // VT_EMPTY: none
  DispatchThunk call;
};

struct SInterfaceInfo {
  const wchar_t* name;  // the source of the exceptions its members raise
  const SMemberInfo* members;
  uint32_t count;

  // The member with this id whose kind is one of `flags` (DISPATCH_*): a put or putref when one of
  // those is asked, else a method before a get. Null when none fits.
  const SMemberInfo* Find(DISPID id, uint16_t flags) const;
  // The first member of that name, compared without regard to case; null when none.
  const SMemberInfo* FindName(const wchar_t* name) const;
};

// An enumeration of a type library: scripts see its members as constants.
struct SEnumMember {
  const wchar_t* name;
  int32_t value;
};
struct SEnumInfo {
  const wchar_t* name;
  const SEnumMember* members;
  uint32_t count;
};
template <size_t N>
constexpr SEnumInfo MakeEnumInfo(const wchar_t* name, const SEnumMember (&members)[N]) {
  return SEnumInfo{name, members, static_cast<uint32_t>(N)};
}

// The default of an optional parameter converted to its type; VT_ERROR DISP_E_PARAMNOTFOUND for a
// VARIANT without one, no array (a null SAFEARRAY) for an array.
HRESULT MakeParamDefault(const SParamInfo& param, VARIANT* out);

// The IDispatch calls over a table, for objects that keep no state of their own there.
HRESULT DispatchGetIDsOfNames(const SInterfaceInfo& info, LPOLESTR* names, uint32_t count, DISPID* ids);
HRESULT DispatchInvoke(const SInterfaceInfo& info, void* object, DISPID id, REFIID iid, uint16_t flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, uint32_t* argErr);

}  // namespace Com

// Gives the table an object's IDispatch answers from, so that a caller may convert arguments itself
// (a script engine by its own rules) before Invoke.
struct IProvideDispatchInfo : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{3C4F7A10-9B2E-4D61-8A57-2E0B6C1D9F43}");
  virtual const Com::SInterfaceInfo* GetDispatchInfo() = 0;

protected:
  ~IProvideDispatchInfo() = default;
};

namespace Com {

namespace Detail {

// How a C++ parameter type is read from its converted variant, and which declared types fit it.
template <class T, class = void>
struct SArg {
  static_assert(sizeof(T) == 0, "no automation type for this parameter");
};
template <class T>
struct SScalarArg {
  static T From(VARIANT& v) {
    T value;
    static_assert(sizeof(T) <= sizeof(v.llVal));
    __builtin_memcpy(&value, &v.llVal, sizeof(T));
    return value;
  }
  static void Store(VARIANT& v, T value) { __builtin_memcpy(&v.llVal, &value, sizeof(T)); }
};
template <>
struct SArg<int32_t> : SScalarArg<int32_t> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_I4 || vt == VT_INT || vt == VT_ERROR; }
};
template <class E>
struct SArg<E, std::enable_if_t<std::is_enum_v<E> && sizeof(E) == 4>> : SScalarArg<E> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_I4 || vt == VT_INT; }
};
template <>
struct SArg<uint32_t> : SScalarArg<uint32_t> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_UI4 || vt == VT_UINT; }
};
template <>
struct SArg<int16_t> : SScalarArg<int16_t> {  // VARIANT_BOOL too
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_I2 || vt == VT_BOOL; }
};
template <>
struct SArg<uint16_t> : SScalarArg<uint16_t> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_UI2; }
};
template <>
struct SArg<uint8_t> : SScalarArg<uint8_t> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_UI1; }
};
template <>
struct SArg<int8_t> : SScalarArg<int8_t> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_I1; }
};
template <>
struct SArg<int64_t> : SScalarArg<int64_t> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_I8; }
};
template <>
struct SArg<uint64_t> : SScalarArg<uint64_t> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_UI8; }
};
template <>
struct SArg<double> : SScalarArg<double> {  // DATE too
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_R8 || vt == VT_DATE; }
};
template <>
struct SArg<float> : SScalarArg<float> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_R4; }
};
template <>
struct SArg<CY> : SScalarArg<CY> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_CY; }
};
template <>
struct SArg<BSTR> : SScalarArg<BSTR> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_BSTR; }
};
template <>
struct SArg<IDispatch*> : SScalarArg<IDispatch*> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_DISPATCH; }
};
template <>
struct SArg<IUnknown*> : SScalarArg<IUnknown*> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_UNKNOWN; }
};
template <>
struct SArg<VARIANT*> {
  static constexpr bool Fits(VARTYPE vt) { return vt == (VT_BYREF | VT_VARIANT); }
  static VARIANT* From(VARIANT& v) { return v.pvarVal; }
};
template <>
struct SArg<SAFEARRAY*> : SScalarArg<SAFEARRAY*> {
  static constexpr bool Fits(VARTYPE vt) { return vt == (VT_ARRAY | VT_VARIANT); }
};
template <>
struct SArg<SAFEARRAY**> {
  static constexpr bool Fits(VARTYPE vt) { return vt == (VT_BYREF | VT_ARRAY | VT_VARIANT); }
  static SAFEARRAY** From(VARIANT& v) { return v.pparray; }
};
template <>
struct SArg<const VARIANT&> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_VARIANT; }
  static const VARIANT& From(VARIANT& v) { return v; }
};
template <>
struct SArg<VARIANT> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_VARIANT; }
  static VARIANT From(VARIANT& v) { return v; }
};

// The result slot of a method: the value it writes through its last pointer.
template <class R>
struct SResult {
  static constexpr bool Fits(VARTYPE vt) { return SArg<R>::Fits(vt); }
  R value{};
  void Store(VARIANT& v) { SArg<R>::Store(v, value); }
  void Discard() {}
};
template <>
struct SResult<BSTR> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_BSTR; }
  BSTR value = nullptr;
  void Store(VARIANT& v) { v.bstrVal = value; }
  void Discard() { SysFreeString(value); }
};
template <>
struct SResult<SAFEARRAY*> {
  static constexpr bool Fits(VARTYPE vt) { return vt == (VT_ARRAY | VT_VARIANT); }
  SAFEARRAY* value = nullptr;
  void Store(VARIANT& v) { v.parray = value; }
  void Discard() { SafeArrayDestroy(value); }
};
template <class I>
struct SInterfaceResult {
  I* value = nullptr;
  void Store(VARIANT& v) { v.punkVal = value; }
  void Discard() {
    if (value) value->Release();
  }
};
template <>
struct SResult<IDispatch*> : SInterfaceResult<IDispatch> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_DISPATCH; }
  void Store(VARIANT& v) { v.pdispVal = value; }
};
template <>
struct SResult<IUnknown*> : SInterfaceResult<IUnknown> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_UNKNOWN; }
};
template <>
struct SResult<VARIANT> {
  static constexpr bool Fits(VARTYPE vt) { return vt == VT_VARIANT; }
  VARIANT value{};
  void Store(VARIANT& v) { v = value; }
  void Discard() { VariantClear(&value); }
};

template <class Owner, auto Fn, size_t N>
struct SThunk;

template <class Owner, class C, class... A, HRESULT (C::*Fn)(A...), size_t N>
struct SThunk<Owner, Fn, N> {
  static constexpr bool kHasResult = sizeof...(A) == N + 1;
  static_assert(sizeof...(A) == N || kHasResult, "a method takes its parameters and at most a result pointer");
  using Args = std::tuple<A...>;

  template <size_t... I>
  static constexpr bool ParamsFit(const SParamInfo* params, std::index_sequence<I...>) {
    return (SArg<std::tuple_element_t<I, Args>>::Fits(params[I].type) && ...);
  }
  static constexpr bool Fits(const SParamInfo* params, VARTYPE result) {
    if (!ParamsFit(params, std::make_index_sequence<N>{})) return false;
    if constexpr (kHasResult) {
      using R = std::remove_pointer_t<std::tuple_element_t<N, Args>>;
      static_assert(std::is_pointer_v<std::tuple_element_t<N, Args>>, "the result parameter is a pointer");
      return SResult<R>::Fits(result);
    } else {
      return result == VT_EMPTY;
    }
  }

  template <size_t... I>
  static HRESULT Call(Owner* self, VARIANT* args, VARIANT* result, std::index_sequence<I...>) {
    if constexpr (kHasResult) {
      SResult<std::remove_pointer_t<std::tuple_element_t<N, Args>>> out;
      HRESULT hr = (self->*Fn)(SArg<std::tuple_element_t<I, Args>>::From(args[I])..., &out.value);
      if (SUCCEEDED(hr))
        out.Store(*result);
      else
        out.Discard();
      return hr;
    } else {
      (void)args;
      (void)result;
      return (self->*Fn)(SArg<std::tuple_element_t<I, Args>>::From(args[I])...);
    }
  }
  static HRESULT Call(void* object, VARIANT* args, VARIANT* result) {
    return Call(static_cast<Owner*>(object), args, result, std::make_index_sequence<N>{});
  }
};

}  // namespace Detail

// Table entries binding methods of `Owner` (the class that implements IDispatch over the table).
template <class Owner>
struct SMembersOf {
  template <auto Fn, size_t N>
  static consteval SMemberInfo Make(DISPID id, const wchar_t* name, EDispKind kind, const SParamInfo* params,
                                    VARTYPE result) {
    using Thunk = Detail::SThunk<Owner, Fn, N>;
    if (!Thunk::Fits(params, result)) throw "a C++ parameter or result does not fit its declared type";
    if ((kind == EDispKind::Put || kind == EDispKind::PutRef) && (N == 0 || result != VT_EMPTY))
      throw "a put takes the new value as its last parameter and gives no result";
    return SMemberInfo{id, name, kind, params, static_cast<uint32_t>(N), result, &Thunk::Call};
  }

  template <auto Fn, size_t N>
  static consteval SMemberInfo Method(DISPID id, const wchar_t* name, const SParamInfo (&params)[N],
                                      VARTYPE result = VT_EMPTY) {
    return Make<Fn, N>(id, name, EDispKind::Method, params, result);
  }
  template <auto Fn>
  static consteval SMemberInfo Method(DISPID id, const wchar_t* name, VARTYPE result = VT_EMPTY) {
    return Make<Fn, 0>(id, name, EDispKind::Method, nullptr, result);
  }
  template <auto Fn>
  static consteval SMemberInfo Get(DISPID id, const wchar_t* name, VARTYPE result) {
    return Make<Fn, 0>(id, name, EDispKind::Get, nullptr, result);
  }
  template <auto Fn, size_t N>
  static consteval SMemberInfo Get(DISPID id, const wchar_t* name, const SParamInfo (&params)[N], VARTYPE result) {
    return Make<Fn, N>(id, name, EDispKind::Get, params, result);
  }
  template <auto Fn, size_t N>
  static consteval SMemberInfo Put(DISPID id, const wchar_t* name, const SParamInfo (&params)[N]) {
    return Make<Fn, N>(id, name, EDispKind::Put, params, VT_EMPTY);
  }
  template <auto Fn, size_t N>
  static consteval SMemberInfo PutRef(DISPID id, const wchar_t* name, const SParamInfo (&params)[N]) {
    return Make<Fn, N>(id, name, EDispKind::PutRef, params, VT_EMPTY);
  }
};

template <size_t N>
constexpr SInterfaceInfo MakeInterfaceInfo(const wchar_t* name, const SMemberInfo (&members)[N]) {
  return SInterfaceInfo{name, members, static_cast<uint32_t>(N)};
}

// IDispatch over `Derived::DispatchInfo()` (a static function giving the table), for a class that
// implements `Itf` (IDispatch or a dual interface derived from it).
template <class Derived, class Itf = IDispatch, bool LockModule = true>
class SDispatchObject : public SComObjectBase<LockModule, Itf, IProvideDispatchInfo> {
public:
  HRESULT GetTypeInfoCount(uint32_t* count) override { return NoTypeInfoCount(count); }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo** info) override { return NoTypeInfo(info); }
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID, DISPID* ids) override {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return DispatchGetIDsOfNames(Derived::DispatchInfo(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID iid, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, uint32_t* argErr) override {
    return DispatchInvoke(Derived::DispatchInfo(), static_cast<Derived*>(this), id, iid, flags, params, result,
                          excepInfo, argErr);
  }
  const SInterfaceInfo* GetDispatchInfo() override { return &Derived::DispatchInfo(); }

protected:
  HRESULT QueryInterfaceExtra(REFIID iid, void** out) override {
    if constexpr (!std::is_same_v<Itf, IDispatch>) {
      if (iid == IDispatch::Iid) {
        *out = static_cast<IDispatch*>(static_cast<Itf*>(this));
        this->AddRef();
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }
};

}  // namespace Com
