#include "com/DispatchTable.h"

#include <cstdint>
#include <cwctype>
#include <new>
#include <string>
#include <vector>

#include "ComInternal.h"
#include "com/ComError.h"
#include "com/SafeArray.h"
#include "velklib/String.h"

namespace Com {

namespace {

bool SameName(const wchar_t* a, const wchar_t* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b)
    if (*a != *b && std::towlower(*a) != std::towlower(*b)) return false;
  return *a == *b;
}

// The arguments of one call, in declared order, after conversion. Owns the converted values.
class SCallArgs {
public:
  explicit SCallArgs(uint32_t count) : values(count) {
    for (VARIANT& v : values) VariantInit(&v);
    copies.resize(count);
    for (VARIANT& v : copies) VariantInit(&v);
  }
  SCallArgs(const SCallArgs&) = delete;
  SCallArgs& operator=(const SCallArgs&) = delete;
  ~SCallArgs() {
    for (VARIANT& v : values)
      if (!(v.vt & VT_BYREF)) VariantClear(&v);
    for (VARIANT& v : copies) VariantClear(&v);
  }

  VARIANT* Data() { return values.data(); }
  VARIANT& operator[](size_t i) { return values[i]; }
  // Room for a value a VARIANT* parameter points at when the caller passed no variable.
  VARIANT& Copy(size_t i) { return copies[i]; }

private:
  std::vector<VARIANT> values;
  std::vector<VARIANT> copies;
};

constexpr VARTYPE kArray = VT_ARRAY | VT_VARIANT;
constexpr VARTYPE kArrayRef = VT_BYREF | VT_ARRAY | VT_VARIANT;

// The caller's own slot of an array of variants it passed by reference (directly, or in the
// variable a VT_BYREF|VT_VARIANT names); null when it passed none.
SAFEARRAY** CallersArray(const VARIANT& arg) {
  if (arg.vt == kArrayRef) return arg.pparray;
  if (arg.vt != (VT_BYREF | VT_VARIANT) || !arg.pvarVal) return nullptr;
  VARIANT* variable = arg.pvarVal;
  if (variable->vt == kArray) return &variable->parray;
  return variable->vt == kArrayRef ? variable->pparray : nullptr;
}

HRESULT Convert(const SParamInfo& param, const VARIANT& arg, SCallArgs& args, size_t i) {
  if (param.type == kArrayRef) {
    SAFEARRAY** slot = CallersArray(arg);
    if (!slot) {
      // A value: the member works on a copy the caller never sees.
      HRESULT hr = VariantCopyInd(&args.Copy(i), &arg);
      if (FAILED(hr)) return hr;
      if (args.Copy(i).vt != kArray) return DISP_E_TYPEMISMATCH;
      slot = &args.Copy(i).parray;
    }
    args[i].vt = kArrayRef;
    args[i].pparray = slot;
    return S_OK;
  }
  if (param.type == kArray) {
    HRESULT hr = VariantCopyInd(&args[i], &arg);
    if (FAILED(hr)) return hr;
    return args[i].vt == kArray ? S_OK : DISP_E_TYPEMISMATCH;
  }
  if (param.type == (VT_BYREF | VT_VARIANT)) {
    if (arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal) {
      args[i].vt = VT_BYREF | VT_VARIANT;
      args[i].pvarVal = arg.pvarVal;
      return S_OK;
    }
    // A value, or a typed reference: the member works on a copy the caller never sees.
    HRESULT hr = VariantCopyInd(&args.Copy(i), &arg);
    if (FAILED(hr)) return hr;
    args[i].vt = VT_BYREF | VT_VARIANT;
    args[i].pvarVal = &args.Copy(i);
    return S_OK;
  }
  if (param.type == VT_VARIANT) return VariantCopyInd(&args[i], &arg);
  return VariantChangeType(&args[i], &arg, 0, param.type);
}

bool IsMissing(const VARIANT& arg) { return arg.vt == VT_ERROR && arg.scode == DISP_E_PARAMNOTFOUND; }

void FillException(EXCEPINFO* info, const SInterfaceInfo& table, HRESULT hr, const std::string& description) {
  if (!info) return;
  *info = EXCEPINFO{};
  info->scode = hr;
  info->bstrSource = SysAllocString(table.name);
  if (!description.empty()) info->bstrDescription = BstrFromWString(Tools::ToWideString(description));
}

}  // namespace

const SMemberInfo* SInterfaceInfo::Find(DISPID id, uint16_t flags) const {
  const SMemberInfo* method = nullptr;
  const SMemberInfo* get = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const SMemberInfo& m = members[i];
    if (m.id != id) continue;
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (static_cast<uint16_t>(m.kind) & flags) return &m;
      continue;
    }
    if (m.kind == EDispKind::Method && (flags & DISPATCH_METHOD) && !method) method = &m;
    if (m.kind == EDispKind::Get && (flags & DISPATCH_PROPERTYGET) && !get) get = &m;
  }
  return method ? method : get;
}

const SMemberInfo* SInterfaceInfo::FindName(const wchar_t* name) const {
  for (uint32_t i = 0; i < count; ++i)
    if (SameName(members[i].name, name)) return &members[i];
  return nullptr;
}

HRESULT MakeParamDefault(const SParamInfo& param, VARIANT* out) {
  if (!out) return E_POINTER;
  VariantInit(out);
  VARTYPE type = param.type & ~VT_BYREF;
  if (type == (VT_ARRAY | VT_VARIANT)) {
    out->vt = type;  // no array
    return S_OK;
  }
  SComVariant value;
  switch (param.defaultValue.kind) {
    case SParamDefault::None:
      if (type == VT_VARIANT) {
        out->vt = VT_ERROR;
        out->scode = DISP_E_PARAMNOTFOUND;
        return S_OK;
      }
      break;  // the empty value converts to the type's zero
    case SParamDefault::Integer:
      if (param.defaultValue.integer >= INT32_MIN && param.defaultValue.integer <= INT32_MAX)
        value.vt = VT_I4, value.lVal = static_cast<int32_t>(param.defaultValue.integer);
      else
        value.vt = VT_I8, value.llVal = param.defaultValue.integer;
      break;
    case SParamDefault::Real: value.vt = VT_R8, value.dblVal = param.defaultValue.real; break;
    case SParamDefault::Text: value = SComVariant(param.defaultValue.text); break;
  }
  if (type == VT_VARIANT) return VariantCopy(out, &value);
  return VariantChangeType(out, &value, 0, type);
}

HRESULT DispatchGetIDsOfNames(const SInterfaceInfo& info, LPOLESTR* names, uint32_t count, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const SMemberInfo* member = info.FindName(names[0]);
  if (!member) return DISP_E_UNKNOWNNAME;
  ids[0] = member->id;
  HRESULT hr = S_OK;
  // Parameter names give their position, for named arguments.
  for (uint32_t i = 1; i < count; ++i) {
    for (uint32_t p = 0; p < member->paramCount; ++p)
      if (SameName(member->params[p].name, names[i])) ids[i] = static_cast<DISPID>(p);
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT DispatchInvoke(const SInterfaceInfo& info, void* object, DISPID id, REFIID iid, uint16_t flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, uint32_t* argErr) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if ((params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs && !params->rgdispidNamedArgs))
    return E_INVALIDARG;
  const SMemberInfo* member = info.Find(id, flags);
  if (!member) return DISP_E_MEMBERNOTFOUND;

  const uint32_t count = member->paramCount;
  const bool isPut = member->kind == EDispKind::Put || member->kind == EDispKind::PutRef;
  // Where each declared parameter comes from: an rgvarg index, or none.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> source(count, kNone);
  uint32_t named = params->cNamedArgs;
  uint32_t positional = params->cArgs - named;
  if (isPut) {
    // The new value is the named argument DISPID_PROPERTYPUT.
    if (named == 0 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
    if (named > 1) return DISP_E_NONAMEDARGS;
    source[count - 1] = 0;
    if (positional > count - 1) return DISP_E_BADPARAMCOUNT;
  } else {
    if (positional > count) return DISP_E_BADPARAMCOUNT;
    for (uint32_t n = 0; n < named; ++n) {
      DISPID at = params->rgdispidNamedArgs[n];
      if (at < 0 || static_cast<uint32_t>(at) >= count || static_cast<uint32_t>(at) < positional ||
          source[static_cast<uint32_t>(at)] != kNone) {
        if (argErr) *argErr = n;
        return DISP_E_PARAMNOTFOUND;
      }
      source[static_cast<uint32_t>(at)] = n;
    }
  }
  for (uint32_t p = 0; p < positional; ++p) source[p] = params->cArgs - 1 - p;

  SCallArgs args(count);
  for (uint32_t p = 0; p < count; ++p) {
    const SParamInfo& param = member->params[p];
    uint32_t from = source[p];
    if (from == kNone || IsMissing(params->rgvarg[from])) {
      if (!param.optional) {
        // A gap left in the list is a missing argument; a short list is a wrong count.
        if (from == kNone) return DISP_E_BADPARAMCOUNT;
        if (argErr) *argErr = from;
        return DISP_E_PARAMNOTOPTIONAL;
      }
      const bool byRef = (param.type & VT_BYREF) != 0;
      HRESULT hr = MakeParamDefault(param, byRef ? &args.Copy(p) : &args[p]);
      if (FAILED(hr)) return hr;
      if (param.type == (VT_BYREF | VT_VARIANT)) args[p].vt = VT_BYREF | VT_VARIANT, args[p].pvarVal = &args.Copy(p);
      if (param.type == kArrayRef) args[p].vt = kArrayRef, args[p].pparray = &args.Copy(p).parray;
      continue;
    }
    HRESULT hr = Convert(param, params->rgvarg[from], args, p);
    if (FAILED(hr)) {
      if (argErr) *argErr = from;
      return hr;
    }
  }

  VARIANT local;
  VARIANT* out = result ? result : &local;
  VariantInit(out);
  HRESULT hr;
  try {
    hr = member->call(object, args.Data(), out);
  } catch (const SComError& error) {
    FillException(excepInfo, info, error.Error(), error.Description());
    return DISP_E_EXCEPTION;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return RPC_E_SERVERFAULT;
  }
  if (SUCCEEDED(hr) && member->result != VT_EMPTY && member->result != VT_VARIANT) out->vt = member->result;
  if (out == &local) VariantClear(&local);
  return hr;
}

}  // namespace Com
