#include <memory>
#include <vector>

#include "BindingInternal.h"
#include "com/SafeArray.h"
#include "vbscript/RuntimeContext.h"
#include "vbscript/RuntimeError.h"
#include "vbscript/com/ComBinding.h"

namespace Vbs {

namespace {

constexpr int kErrNotACollection = 451;

bool IsMissing(const SVariant& value) {
  return value.Type() == EVarType::Error && value.IntValue() == DISP_E_PARAMNOTFOUND;
}

// The arguments of one call as automation values: owned here, cleared when the call is over.
class SComArgs {
public:
  explicit SComArgs(size_t count) : args(count), cells(count), before(count), byRef(count, false) {
    for (VARIANT& v : args) VariantInit(&v);
    for (VARIANT& v : cells) VariantInit(&v);
  }
  SComArgs(const SComArgs&) = delete;
  SComArgs& operator=(const SComArgs&) = delete;
  ~SComArgs() {
    for (size_t i = 0; i < args.size(); ++i)
      if (!byRef[i]) VariantClear(&Arg(i));
    for (VARIANT& v : cells) VariantClear(&v);
    for (SFixed& f : fixed) {
      if (!f.array) continue;
      SafeArrayUnlock(f.array);
      if (f.slot != f.array) SafeArrayDestroy(f.slot);  // a replacement the member left
      SafeArrayDestroy(f.array);
    }
  }

  // Script argument i sits at rgvarg[count - 1 - i]: automation passes the last one first.
  VARIANT& Arg(size_t i) { return args[args.size() - 1 - i]; }
  // Passes argument i as a reference to a cell that holds its value.
  VARIANT& RefCell(size_t i) {
    byRef[i] = true;
    Arg(i).vt = VT_BYREF | VT_VARIANT;
    Arg(i).pvarVal = &cells[i];
    return cells[i];
  }
  // The array in cell i is a fixed-size array variable's: the cell refers to it (VT_BYREF|VT_ARRAY)
  // and it stays locked for the call, so that the member may change its elements but not its size.
  void FixArray(size_t i) {
    if (cells[i].vt != (VT_ARRAY | VT_VARIANT) || !cells[i].parray) return;
    SAFEARRAY* array = cells[i].parray;
    array->fFeatures |= FADF_FIXEDSIZE;
    SafeArrayLock(array);
    if (fixed.empty()) fixed.resize(args.size());
    fixed[i] = SFixed{array, array};
    cells[i].vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
    cells[i].pparray = &fixed[i].slot;
  }
  void Remember(size_t i) { before[i] = cells[i]; }
  bool IsRef(size_t i) const { return byRef[i]; }
  const VARIANT& Cell(size_t i) const { return cells[i]; }
  // Whether the member replaced the value of cell i.
  bool Changed(size_t i) const { return before[i].vt != cells[i].vt || before[i].llVal != cells[i].llVal; }
  // The fixed-size array of cell i as a value (shared, not owned); false when the member put
  // another value or array in the cell.
  bool FixedArray(size_t i, VARIANT& out) const {
    const SFixed& f = fixed[i];
    if (cells[i].vt != (VT_BYREF | VT_ARRAY | VT_VARIANT) || cells[i].pparray != &f.slot || f.slot != f.array)
      return false;
    VariantInit(&out);
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = f.array;
    return true;
  }
  bool IsFixed(size_t i) const { return !fixed.empty() && fixed[i].array; }
  VARIANT* Data() { return args.data(); }

private:
  std::vector<VARIANT> args;
  std::vector<VARIANT> cells;
  std::vector<VARIANT> before;
  std::vector<bool> byRef;
  // The fixed-size arrays passed (locked), and the slots their cells refer to; none for most calls.
  struct SFixed {
    SAFEARRAY* array = nullptr;
    SAFEARRAY* slot = nullptr;
  };
  std::vector<SFixed> fixed;
};

class SComEnumerator : public SHostEnumerator {
public:
  SComEnumerator(Com::SComPtr<IEnumVARIANT> items, SRuntimeContext& ctx) : items(std::move(items)), token(ctx.Token()) {}

  bool Next(SVariant& item, SHostError& error) override {
    error = SHostError{};
    SRuntimeContext* ctx = LiveContext(*token, error);
    if (!ctx) return false;
    Com::SComVariant value;
    uint32_t fetched = 0;
    HRESULT hr = items->Next(1, &value, &fetched);
    if (FAILED(hr)) {
      error = HostErrorFromHResult(hr);
      return false;
    }
    if (hr == S_FALSE || fetched == 0) return false;
    try {
      item = FromComVariant(value, *ctx);
    } catch (const SRuntimeError& e) {
      error = HostErrorFromRuntime(e);
      return false;
    }
    return true;
  }

private:
  Com::SComPtr<IEnumVARIANT> items;
  std::shared_ptr<SContextToken> token;
};

class SComHostObject final : public SHostObject {
public:
  SComHostObject(IDispatch* object, SRuntimeContext& ctx) : dispatch(object), token(ctx.Token()) {
    Com::SComPtr<IProvideDispatchInfo> provider;
    if (SUCCEEDED(object->QueryInterface(IProvideDispatchInfo::Iid, provider.PutVoid()))) info = provider->GetDispatchInfo();
    Com::SComPtr<IUnknown> unknown;
    identity = SUCCEEDED(object->QueryInterface(IID_IUnknown, unknown.PutVoid())) ? unknown.Get() : object;
  }

  IDispatch* Dispatch() const { return dispatch.Get(); }

  bool GetMemberId(std::wstring_view name, DispId& id) override {
    SRuntimeContext* ctx = token->Get();
    if (!ctx) return false;
    std::wstring text(name);
    LPOLESTR names[] = {text.data()};
    return SUCCEEDED(dispatch->GetIDsOfNames(IID_NULL, names, 1, ctx->LocaleId(), &id));
  }

  bool Invoke(DispId id, unsigned kind, std::span<SVariant* const> args, SVariant* result,
              SHostError& error) override {
    SRuntimeContext* live = LiveContext(*token, error);
    if (!live) return false;
    SRuntimeContext& ctx = *live;
    // A value read may be a method called without parentheses: automation is asked for either.
    if (kind == InvokeGet) kind = InvokeMethod | InvokeGet;
    const Com::SMemberInfo* member = info ? info->Find(id, static_cast<uint16_t>(kind)) : nullptr;
    // `o.Items(1)` on a property without parameters indexes the object it gives.
    if (member && member->kind == Com::EDispKind::Get && member->paramCount == 0 && !args.empty())
      return InvokeDefaultOf(id, args, result, error);
    const bool isPut = (kind & (InvokePut | InvokePutRef)) != 0;
    const size_t count = args.size();
    SComArgs com(count);
    try {
      for (size_t i = 0; i < count; ++i) {
        const SVariant& value = *args[i];
        if (IsMissing(value)) {
          com.Arg(i).vt = VT_ERROR;
          com.Arg(i).scode = DISP_E_PARAMNOTFOUND;
          continue;
        }
        const bool isNewValue = isPut && i + 1 == count;
        const Com::SParamInfo* param = nullptr;
        if (member) {
          size_t p = isNewValue ? member->paramCount - 1 : i;
          if (p < member->paramCount && (isNewValue || !isPut || p + 1 < member->paramCount)) param = &member->params[p];
        }
        if (param && (param->type & VT_BYREF)) {
          ToComVariant(value, com.RefCell(i), ctx);
          if (value.IsFixedArray()) com.FixArray(i);
        } else if (param) {
          ToComVariantAs(value, param->type, com.Arg(i), ctx);
        } else if (!member && !isNewValue) {
          // Without a table the member may take any argument by reference, as scripts pass
          // variables; what it replaces, and an array it changes in place, go back.
          ToComVariant(value, com.RefCell(i), ctx);
          if (value.IsFixedArray()) com.FixArray(i);
          com.Remember(i);
        } else {
          ToComVariant(value, com.Arg(i), ctx);
        }
      }
    } catch (const SRuntimeError& e) {
      error = HostErrorFromRuntime(e);
      return false;
    }

    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params{com.Data(), isPut ? &putId : nullptr, static_cast<uint32_t>(count), isPut ? 1u : 0u};
    Com::SComVariant value;
    EXCEPINFO excep{};
    uint32_t argErr = 0;
    HRESULT hr = dispatch->Invoke(id, IID_NULL, ctx.LocaleId(), static_cast<uint16_t>(kind), &params, &value, &excep,
                                  &argErr);
    if (FAILED(hr)) {
      error = HostErrorFromHResult(hr, &excep);
      Com::ClearExcepInfo(&excep);
      return false;
    }
    Com::ClearExcepInfo(&excep);
    try {
      for (size_t i = 0; i < count; ++i) {
        if (!com.IsRef(i)) continue;
        if (com.IsFixed(i)) {
          // A fixed-size array's elements come back, or a plain value the member put in the
          // variable (as an assignment would); another array in its place is refused.
          VARIANT array;
          if (com.FixedArray(i, array))
            *args[i] = FromComVariant(array, ctx);
          else if (com.Cell(i).vt & VT_ARRAY)
            Raise(kErrArrayLocked);
          else
            *args[i] = FromComVariant(com.Cell(i), ctx);
        } else if (member || com.Changed(i) || args[i]->IsArray()) {
          *args[i] = FromComVariant(com.Cell(i), ctx);
        }
      }
      if (result) *result = FromComVariant(value, ctx);
    } catch (const SRuntimeError& e) {
      error = HostErrorFromRuntime(e);
      return false;
    }
    return true;
  }

  bool InvokeDefaultOf(DispId id, std::span<SVariant* const> args, SVariant* result, SHostError& error) {
    SVariant object;
    if (!Invoke(id, InvokeMethod | InvokeGet, {}, &object, error)) return false;
    auto* inner = object.IsObject() ? object.ObjectRef().As<SHostObject>() : nullptr;
    if (!inner) {
      error = SHostError{VbsScode(kErrWrongArgCount), {}, {}, {}, 0};
      return false;
    }
    return inner->Invoke(DispIdValue, InvokeMethod | InvokeGet, args, result, error);
  }

  std::unique_ptr<SHostEnumerator> Enumerate(SHostError& error) override {
    SRuntimeContext* ctx = LiveContext(*token, error);
    if (!ctx) return nullptr;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Com::SComVariant value;
    EXCEPINFO excep{};
    HRESULT hr = dispatch->Invoke(DISPID_NEWENUM, IID_NULL, ctx->LocaleId(), DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                  &none, &value, &excep, nullptr);
    if (FAILED(hr)) {
      error = HostErrorFromHResult(hr, &excep);
      Com::ClearExcepInfo(&excep);
      return nullptr;
    }
    Com::SComPtr<IEnumVARIANT> items;
    if ((value.vt != VT_UNKNOWN && value.vt != VT_DISPATCH) || !value.punkVal ||
        FAILED(value.punkVal->QueryInterface(IID_IEnumVARIANT, items.PutVoid()))) {
      error.scode = VbsScode(kErrNotACollection);
      return nullptr;
    }
    return std::make_unique<SComEnumerator>(std::move(items), *ctx);
  }

  bool GetDefaultValue(SVariant& out, SRuntimeContext&) override {
    SHostError error;
    if (Invoke(DISPID_VALUE, InvokeMethod | InvokeGet, {}, &out, error)) return true;
    if (error.scode == VbsScode(kErrNoSuchMember)) return false;
    ThrowHostError(error);
  }

  std::wstring TypeName() const override { return info && info->name ? info->name : L"Object"; }
  const void* Identity() const override { return identity; }

private:
  Com::SComPtr<IDispatch> dispatch;
  std::shared_ptr<SContextToken> token;
  const Com::SInterfaceInfo* info = nullptr;
  const void* identity = nullptr;
};

}  // namespace

SObjectRef WrapDispatch(IDispatch* object, SRuntimeContext& ctx) {
  if (!object) return SObjectRef();
  return SObjectRef(new SComHostObject(object, ctx));
}

IDispatch* WrappedDispatch(SScriptObject* object) {
  auto* wrapper = dynamic_cast<SComHostObject*>(object);
  return wrapper ? wrapper->Dispatch() : nullptr;
}

}  // namespace Vbs
