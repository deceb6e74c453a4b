#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "BindingInternal.h"
#include "com/SafeArray.h"
#include "vbscript/Conversions.h"
#include "vbscript/RuntimeError.h"
#include "vbscript/com/ComBinding.h"

namespace Vbs {

namespace {

constexpr int kErrUnsupportedType = 458;  // Variable uses an Automation type not supported in VBScript

void ArrayToCom(const SArray& array, VARIANT& out, SRuntimeContext& ctx) {
  std::vector<SAFEARRAYBOUND> bounds;
  for (const SArrayBound& b : array.Bounds()) bounds.push_back({static_cast<uint32_t>(b.count), b.lower});
  if (bounds.empty()) bounds.push_back({0, 0});
  SAFEARRAY* safe = SafeArrayCreate(VT_VARIANT, static_cast<uint32_t>(bounds.size()), bounds.data());
  if (!safe) Raise(kErrOutOfMemory);
  // Both keep the first index varying fastest: elements correspond one to one.
  auto* elements = static_cast<VARIANT*>(safe->pvData);
  try {
    for (size_t i = 0; i < array.Size(); ++i) ToComVariant(array.Items()[i], elements[i], ctx);
  } catch (...) {
    SafeArrayDestroy(safe);
    throw;
  }
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = safe;
}

SVariant ArrayFromCom(SAFEARRAY* safe, SRuntimeContext& ctx) {
  if (!safe) return SVariant::FromArray(SArray(std::vector<SArrayBound>{{0, 0}}));
  std::vector<SArrayBound> bounds;
  for (uint32_t d = 0; d < safe->cDims; ++d) {
    if (safe->rgsabound[d].cElements > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) Raise(kErrOutOfMemory);
    bounds.push_back({safe->rgsabound[d].lLbound, static_cast<int32_t>(safe->rgsabound[d].cElements)});
  }
  SArray array(std::move(bounds));
  auto* data = static_cast<const unsigned char*>(safe->pvData);
  for (size_t i = 0; i < array.Size(); ++i) {
    const void* element = data + i * safe->cbElements;
    if (safe->vt == VT_VARIANT) {
      array.Items()[i] = FromComVariant(*static_cast<const VARIANT*>(element), ctx);
    } else {
      // A shared view of the element as a variant of the array's type.
      VARIANT view;
      VariantInit(&view);
      view.vt = safe->vt;
      std::memcpy(&view.llVal, element, safe->cbElements);
      array.Items()[i] = FromComVariant(view, ctx);
    }
  }
  return SVariant::FromArray(std::move(array));
}

SVariant ObjectFromCom(IUnknown* object, SRuntimeContext& ctx) {
  if (!object) return SVariant::Nothing();
  Com::SComPtr<IScriptObjectAccess> script;
  if (SUCCEEDED(object->QueryInterface(IScriptObjectAccess::Iid, script.PutVoid())))
    return SVariant::Object(SObjectRef(script->ScriptObject()));
  Com::SComPtr<IDispatch> dispatch;
  if (FAILED(object->QueryInterface(IID_IDispatch, dispatch.PutVoid()))) Raise(kErrUnsupportedType);
  return SVariant::Object(WrapDispatch(dispatch.Get(), ctx));
}

// Integers outside Long's range go on as Double, as the language has no wider integer.
SVariant Wide(long double value) {
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
    return SVariant::Long(static_cast<int32_t>(value));
  return SVariant::Double(static_cast<double>(value));
}

template <class T>
T RoundedInto(const SVariant& value, SRuntimeContext& ctx) {
  double rounded = RoundHalfEven(ToDouble(value, ctx));
  if (!(rounded >= static_cast<double>(std::numeric_limits<T>::min()) &&
        rounded <= static_cast<double>(std::numeric_limits<T>::max())))
    Raise(kErrOverflow);
  return static_cast<T>(rounded);
}

}  // namespace

void ToComVariant(const SVariant& value, VARIANT& out, SRuntimeContext& ctx) {
  VariantInit(&out);
  switch (value.Type()) {
    case EVarType::Empty: break;
    case EVarType::Null: out.vt = VT_NULL; break;
    case EVarType::Integer: out.vt = VT_I2, out.iVal = static_cast<int16_t>(value.IntValue()); break;
    case EVarType::Long: out.vt = VT_I4, out.lVal = static_cast<int32_t>(value.IntValue()); break;
    case EVarType::Single: out.vt = VT_R4, out.fltVal = static_cast<float>(value.RealValue()); break;
    case EVarType::Double: out.vt = VT_R8, out.dblVal = value.RealValue(); break;
    case EVarType::Currency: out.vt = VT_CY, out.cyVal.int64 = value.IntValue(); break;
    case EVarType::Date: out.vt = VT_DATE, out.date = value.RealValue(); break;
    case EVarType::Boolean: out.vt = VT_BOOL, out.boolVal = value.BoolValue() ? VARIANT_TRUE : VARIANT_FALSE; break;
    case EVarType::Byte: out.vt = VT_UI1, out.bVal = static_cast<uint8_t>(value.IntValue()); break;
    case EVarType::Error: out.vt = VT_ERROR, out.scode = static_cast<SCODE>(value.IntValue()); break;
    case EVarType::String:
      out.bstrVal = Com::BstrFromWString(value.StringValue());
      if (!out.bstrVal) Raise(kErrOutOfMemory);
      out.vt = VT_BSTR;
      break;
    case EVarType::Object: {
      SScriptObject* object = value.ObjectRef().Get();
      IDispatch* dispatch = nullptr;
      if (object) {
        if ((dispatch = WrappedDispatch(object))) {
          dispatch->AddRef();
        } else if (auto* host = dynamic_cast<SHostObject*>(object)) {
          if (!(dispatch = MakeScriptDispatch(host, ctx))) Raise(kErrOutOfMemory);
        } else {
          Raise(kErrTypeMismatch);
        }
      }
      out.vt = VT_DISPATCH;
      out.pdispVal = dispatch;
      break;
    }
    case EVarType::Array: ArrayToCom(value.ArrayValue(), out, ctx); break;
    default: Raise(kErrTypeMismatch);
  }
}

void ToComVariantAs(const SVariant& value, VARTYPE type, VARIANT& out, SRuntimeContext& ctx) {
  VariantInit(&out);
  switch (type) {
    case VT_I2: return ToComVariant(ChangeType(value, EVarType::Integer, ctx), out, ctx);
    case VT_I4:
    case VT_INT:
      ToComVariant(ChangeType(value, EVarType::Long, ctx), out, ctx);
      if (out.vt == VT_I4) out.vt = type;
      return;
    case VT_R4: return ToComVariant(ChangeType(value, EVarType::Single, ctx), out, ctx);
    case VT_R8: return ToComVariant(ChangeType(value, EVarType::Double, ctx), out, ctx);
    case VT_CY: return ToComVariant(ChangeType(value, EVarType::Currency, ctx), out, ctx);
    case VT_DATE: return ToComVariant(ChangeType(value, EVarType::Date, ctx), out, ctx);
    case VT_BSTR: return ToComVariant(ChangeType(value, EVarType::String, ctx), out, ctx);
    case VT_BOOL: return ToComVariant(ChangeType(value, EVarType::Boolean, ctx), out, ctx);
    case VT_UI1: return ToComVariant(ChangeType(value, EVarType::Byte, ctx), out, ctx);
    case VT_I1: out.cVal = RoundedInto<int8_t>(value, ctx); break;
    case VT_UI2: out.uiVal = RoundedInto<uint16_t>(value, ctx); break;
    case VT_UI4:
    case VT_UINT: out.ulVal = RoundedInto<uint32_t>(value, ctx); break;
    case VT_I8: out.llVal = RoundedInto<int64_t>(value, ctx); break;
    case VT_UI8: out.ullVal = RoundedInto<uint64_t>(value, ctx); break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (!value.IsObject()) Raise(kErrTypeMismatch);
      ToComVariant(value, out, ctx);
      out.vt = type;
      return;
    default: return ToComVariant(value, out, ctx);
  }
  out.vt = type;
}

void StoreArrayBack(const SVariant& value, SAFEARRAY** slot, SRuntimeContext& ctx) {
  if (!value.IsArray()) Raise(kErrTypeMismatch);
  Com::SComVariant fresh;
  ArrayToCom(value.ArrayValue(), fresh, ctx);
  SAFEARRAY* old = *slot;
  SAFEARRAY* array = fresh.parray;
  bool sameShape = old && old->vt == VT_VARIANT && old->cDims == array->cDims;
  for (uint32_t d = 0; sameShape && d < array->cDims; ++d)
    sameShape = old->rgsabound[d].cElements == array->rgsabound[d].cElements &&
                old->rgsabound[d].lLbound == array->rgsabound[d].lLbound;
  if (sameShape) {
    auto* from = static_cast<VARIANT*>(array->pvData);
    auto* to = static_cast<VARIANT*>(old->pvData);
    uint64_t count = 1;
    for (uint32_t d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
    for (uint64_t i = 0; i < count; ++i) std::swap(from[i], to[i]);  // the old values go with `fresh`
    return;
  }
  if (old && (old->cLocks || (old->fFeatures & FADF_FIXEDSIZE))) Raise(kErrArrayLocked);
  if (old && FAILED(SafeArrayDestroy(old))) Raise(kErrArrayLocked);
  *slot = array;
  fresh.parray = nullptr;
}

SVariant FromComVariant(const VARIANT& value, SRuntimeContext& ctx) {
  if (value.vt == (VT_BYREF | VT_VARIANT)) {
    if (!value.pvarVal || value.pvarVal->vt == (VT_BYREF | VT_VARIANT)) Raise(kErrUnsupportedType);
    return FromComVariant(*value.pvarVal, ctx);
  }
  if (value.vt & VT_BYREF) {
    VARIANT plain;
    VariantInit(&plain);
    if (FAILED(VariantCopyInd(&plain, &value))) Raise(kErrUnsupportedType);
    Com::SComVariant owned;
    owned.Attach(plain);
    return FromComVariant(owned, ctx);
  }
  if (value.vt & VT_ARRAY) return ArrayFromCom(value.parray, ctx);
  switch (value.vt) {
    case VT_EMPTY: return SVariant();
    case VT_NULL: return SVariant::Null();
    case VT_I2: return SVariant::Integer(value.iVal);
    case VT_I4:
    case VT_INT: return SVariant::Long(value.lVal);
    case VT_R4: return SVariant::Single(value.fltVal);
    case VT_R8: return SVariant::Double(value.dblVal);
    case VT_CY: return SVariant::CurrencyScaled(value.cyVal.int64);
    case VT_DATE: return SVariant::Date(value.date);
    case VT_BSTR: return SVariant(Com::BstrToWString(value.bstrVal));
    case VT_BOOL: return SVariant::Boolean(value.boolVal != 0);
    case VT_UI1: return SVariant::Byte(value.bVal);
    case VT_ERROR: return SVariant::Error(value.scode);
    case VT_I1: return SVariant::Integer(value.cVal);
    case VT_UI2: return SVariant::Long(value.uiVal);
    case VT_UI4:
    case VT_UINT: return Wide(value.ulVal);
    case VT_I8: return Wide(value.llVal);
    case VT_UI8: return Wide(value.ullVal);
    case VT_DISPATCH:
    case VT_UNKNOWN: return ObjectFromCom(value.punkVal, ctx);
    default: Raise(kErrUnsupportedType);
  }
}

}  // namespace Vbs
