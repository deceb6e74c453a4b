// Script objects (class instances, Dictionary, objects the host named) handed to automation objects:
// an IDispatch that calls back into the script object.
#include <memory>
#include <new>
#include <vector>

#include "BindingInternal.h"
#include "com/EnumVariant.h"
#include "vbscript/RuntimeContext.h"
#include "vbscript/RuntimeError.h"
#include "vbscript/com/ComBinding.h"

namespace Vbs {

namespace {

void FillException(EXCEPINFO* info, const SHostError& error) {
  if (!info) return;
  *info = EXCEPINFO{};
  info->scode = error.scode;
  std::wstring description = error.description;
  if (description.empty())
    description = ErrorNumberOf(error.scode) != error.scode ? StandardErrorText(ErrorNumberOf(error.scode))
                                                             : Com::GetErrorTextW(error.scode);
  info->bstrDescription = Com::BstrFromWString(description);
  info->bstrSource = Com::BstrFromWString(error.source.empty() ? std::wstring(kRuntimeErrorSource) : error.source);
  if (!error.helpFile.empty()) info->bstrHelpFile = Com::BstrFromWString(error.helpFile);
  info->dwHelpContext = static_cast<uint32_t>(error.helpContext);
}

class SScriptDispatch : public Com::SComObjectNoLock<IDispatch, IScriptObjectAccess> {
public:
  SScriptDispatch(SHostObject* object, SRuntimeContext& ctx) : object(object), host(object), token(ctx.Token()) {}

  SScriptObject* ScriptObject() override { return object.Get(); }

  HRESULT GetTypeInfoCount(uint32_t* count) override { return Com::NoTypeInfoCount(count); }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo** info) override { return Com::NoTypeInfo(info); }
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID, DISPID* ids) override {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!token->Get()) return DISP_E_UNKNOWNNAME;  // the engine and its classes are gone
    if (!names[0] || !host->GetMemberId(names[0], ids[0])) return DISP_E_UNKNOWNNAME;
    return count > 1 ? DISP_E_UNKNOWNNAME : S_OK;  // script members take no named arguments
  }

  HRESULT Invoke(DISPID id, REFIID iid, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, uint32_t* argErr) override {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    const bool isPut = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    if (params->cNamedArgs > (isPut ? 1u : 0u)) return DISP_E_NONAMEDARGS;
    if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
    SHostError gone;
    SRuntimeContext* live = LiveContext(*token, gone);
    if (!live) {
      FillException(excepInfo, gone);
      return DISP_E_EXCEPTION;
    }
    SRuntimeContext& ctx = *live;
    if (id == DISPID_NEWENUM) return Enumerate(result, excepInfo, ctx);

    const size_t count = params->cArgs;
    std::vector<SVariant> cells(count);
    std::vector<SVariant*> pointers(count);
    try {
      for (size_t i = 0; i < count; ++i) {
        cells[i] = FromComVariant(params->rgvarg[count - 1 - i], ctx);
        pointers[i] = &cells[i];
      }
    } catch (const SRuntimeError& e) {
      FillException(excepInfo, HostErrorFromRuntime(e));
      return DISP_E_EXCEPTION;
    }
    SHostError error;
    SVariant value;
    bool ok;
    try {
      ok = host->Invoke(id, flags, pointers, result ? &value : nullptr, error);
    } catch (const SRuntimeError& e) {
      ok = false;
      error = HostErrorFromRuntime(e);
    }
    if (!ok) {
      if (error.scode == VbsScode(kErrNoSuchMember)) return DISP_E_MEMBERNOTFOUND;
      FillException(excepInfo, error);
      return DISP_E_EXCEPTION;
    }
    try {
      // What the member wrote into a variable passed by reference goes back to it.
      for (size_t i = 0; i < count; ++i) {
        VARIANT& arg = params->rgvarg[count - 1 - i];
        VARIANT* target = arg.vt == (VT_BYREF | VT_VARIANT) ? arg.pvarVal : &arg;
        if (target && target->vt == (VT_BYREF | VT_ARRAY | VT_VARIANT) && target->pparray) {
          // A reference to the caller's array (a fixed-size one keeps its place).
          StoreArrayBack(cells[i], target->pparray, ctx);
          continue;
        }
        if (arg.vt != (VT_BYREF | VT_VARIANT) || !arg.pvarVal) continue;
        VARIANT back;
        ToComVariant(cells[i], back, ctx);
        VariantClear(arg.pvarVal);
        *arg.pvarVal = back;
      }
      if (result) ToComVariant(value, *result, ctx);
    } catch (const SRuntimeError& e) {
      FillException(excepInfo, HostErrorFromRuntime(e));
      return DISP_E_EXCEPTION;
    }
    return S_OK;
  }

private:
  // For Each from automation: a snapshot of the items.
  HRESULT Enumerate(VARIANT* result, EXCEPINFO* excepInfo, SRuntimeContext& ctx) {
    SHostError error;
    std::vector<Com::SComVariant> items;
    try {
      std::unique_ptr<SHostEnumerator> walk = host->Enumerate(error);
      SVariant item;
      while (walk && walk->Next(item, error)) {
        Com::SComVariant value;
        ToComVariant(item, value, ctx);
        items.push_back(std::move(value));
      }
    } catch (const SRuntimeError& e) {
      error = HostErrorFromRuntime(e);
    }
    if (error.scode) {
      if (error.scode == VbsScode(kErrNoSuchMember)) return DISP_E_MEMBERNOTFOUND;
      FillException(excepInfo, error);
      return DISP_E_EXCEPTION;
    }
    Com::SComPtr<IEnumVARIANT> enumerator;
    HRESULT hr = Com::CreateEnumVariant(std::move(items), enumerator.Put());
    if (FAILED(hr)) return hr;
    if (!result) return S_OK;
    VariantInit(result);
    result->vt = VT_UNKNOWN;
    result->punkVal = enumerator.Detach();
    return S_OK;
  }

  SObjectRef object;
  SHostObject* host;
  std::shared_ptr<SContextToken> token;
};

}  // namespace

SRuntimeContext* LiveContext(const SContextToken& token, SHostError& error) {
  SRuntimeContext* ctx = token.Get();
  if (!ctx) error = SHostError{VbsScode(kErrObjectRequired), {}, {}, {}, 0};
  return ctx;
}

IDispatch* MakeScriptDispatch(SHostObject* object, SRuntimeContext& ctx) {
  auto* dispatch = new (std::nothrow) SScriptDispatch(object, ctx);
  if (!dispatch) return nullptr;
  dispatch->AddRef();
  return dispatch;
}

}  // namespace Vbs
