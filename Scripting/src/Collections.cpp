/*
 * Gives scripts two kinds of collection, one of objects and one of plain values, and the record of
 * a previous script. Item in both collections runs its argument through CollectionIndex and counts
 * from 0. The enumerators work on a copy of the elements, so a collection that is refilled during
 * a loop does not disturb that loop. The DispatchInfo tables connect the names a script uses with
 * the methods.
 */
#include "Scripting/Collections.h"

#include <cwchar>
#include <cwctype>

#include "Scripting/Common.h"
#include "Scripting/PhoneCallListEntry.h"
#include "com/EnumVariant.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

// Reads the index a script passed, in whichever variant type it came. False means that the type
// cannot be an index, and out is then untouched. The range is not checked: a negative or huge
// number passes through, so callers must compare it with their count.
bool CollectionIndex(const VARIANT& index, int64_t& out) {
  const VARIANT* v = &index;
  // A script variable can arrive as a reference to another variant; one such level is followed.
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  switch (v->vt) {
    case VT_I4:
    case VT_INT: out = v->lVal; return true;
    case VT_I2: out = v->iVal; return true;
    // A reference without a target reads as index 0.
    case VT_BYREF | VT_I4: out = v->plVal ? *v->plVal : 0; return true;
    case VT_BYREF | VT_I2: out = v->piVal ? *v->piVal : 0; return true;
    case VT_BSTR: {
      out = 0;
      if (!v->bstrVal) return true;
      // Parsing stops at the first character that is no digit, so "12abc" gives 12; a null text
      // has already given 0.
      const std::wstring text(v->bstrVal, SysStringLen(v->bstrVal));
      wchar_t* end = nullptr;
      const long long value = std::wcstoll(text.c_str(), &end, 10);
      // A text that is no number is index 0, as the platform's conversion leaves it.
      out = end && end != text.c_str() ? value : 0;
      return true;
    }
    default: return false;
  }
}

// ---- the object collection ----------------------------------------------------------------------------

SIPBXDispatchCollection::SIPBXDispatchCollection(unsigned traceModule, unsigned long traceId)
    : traceModule(traceModule), traceId(traceId) {
  VK_TRACE(Tools::TraceInfo3, traceModule, this, traceId, "SIPBXDispColl::SIPBXDispColl", "()");
}

SIPBXDispatchCollection::~SIPBXDispatchCollection() {
  VK_TRACE(Tools::TraceInfo3, traceModule, this, traceId, "SIPBXDispColl::~SIPBXDispColl", "()");
}

HRESULT SIPBXDispatchCollection::Add(IDispatch* element) {
  // Null is refused here because Item calls AddRef on the stored pointer without a check.
  if (!element) return E_POINTER;
  elements.emplace_back(element);
  return S_OK;
}

HRESULT SIPBXDispatchCollection::get_Count(int32_t* out) {
  if (!out) return E_POINTER;
  *out = static_cast<int32_t>(elements.size());
  return S_OK;
}

HRESULT SIPBXDispatchCollection::Item(const VARIANT& index, IDispatch** out) {
  if (!out) return E_POINTER;
  int64_t at = 0;
  if (!CollectionIndex(index, at)) {
    VK_TRACE(Tools::TraceError, traceModule, this, traceId, "SIPBXDispColl::Item", "Incompatible type");
    return E_FAIL;
  }
  // With three elements the valid indexes are 0, 1 and 2; index 3 fails.
  if (at < 0 || at >= static_cast<int64_t>(elements.size())) {
    VK_TRACE(Tools::TraceError, traceModule, this, traceId, "SIPBXDispColl::Item", "Index out of range");
    return E_FAIL;
  }
  // The reference added below belongs to the caller, who has to release it.
  VK_TRACE(Tools::TraceInfo2, traceModule, this, traceId, "SIPBXDispColl::Item", "Getting item[" << at << "]");
  *out = elements[static_cast<size_t>(at)].Get();
  (*out)->AddRef();
  return S_OK;
}

HRESULT SIPBXDispatchCollection::get__NewEnum(IUnknown** out) {
  if (!out) return E_POINTER;
  std::vector<Com::SComVariant> snapshot;
  snapshot.reserve(elements.size());
  for (const auto& e : elements) snapshot.emplace_back(e.Get());
  // Starting at null gives out a defined value even when creating the enumerator fails and stores
  // nothing.
  IEnumVARIANT* enumerator = nullptr;
  HRESULT hr = Com::CreateEnumVariant(std::move(snapshot), &enumerator);
  *out = enumerator;
  return hr;
}

const Com::SInterfaceInfo& SIPBXDispatchCollection::DispatchInfo() {
  using M = Com::SMembersOf<SIPBXDispatchCollection>;
  static constexpr Com::SParamInfo kIndex[] = {{L"index", VT_VARIANT}};
  // DISPID_VALUE makes Item the default member, so a script can write list(0) for list.Item(0).
  // DISPID_NEWENUM is the id that For Each asks for.
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&SIPBXDispatchCollection::get__NewEnum>(DISPID_NEWENUM, L"_NewEnum", VT_UNKNOWN),
      M::Method<&SIPBXDispatchCollection::Item>(DISPID_VALUE, L"Item", kIndex, VT_DISPATCH),
      M::Get<&SIPBXDispatchCollection::get_Count>(1, L"Count", VT_I4),
  };
  static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"PBXDispatchCollection", kMembers);
  return kInfo;
}

// ---- the value collection ---------------------------------------------------------------------------------

SVarCollection::SVarCollection(unsigned long traceId) : traceId(traceId) {
  VK_TRACE(Tools::TraceInfo3, ScriptApiModule(), this, traceId, "SVarColl::SVarCollection", "()");
}

SVarCollection::~SVarCollection() {
  VK_TRACE(Tools::TraceInfo3, ScriptApiModule(), this, traceId, "SVarColl::~SVarCollection", "()");
}

HRESULT SVarCollection::get_Count(int32_t* out) {
  // The collection shows either texts or integers. As soon as texts has one entry the integers are
  // ignored, and Item and get__NewEnum must choose in the same way, or count and contents would
  // disagree.
  if (!out) return E_POINTER;
  *out = static_cast<int32_t>(texts.empty() ? integers.size() : texts.size());
  return S_OK;
}

HRESULT SVarCollection::Item(const VARIANT& index, VARIANT* out) {
  if (!out) return E_POINTER;
  int64_t at = 0;
  if (!CollectionIndex(index, at)) {
    VK_TRACE(Tools::TraceError, ScriptApiModule(), this, traceId, "SVarColl::Item", "Incompatible type");
    return E_FAIL;
  }
  // This has to be the count get_Count reports, since it guards the index into the vector chosen
  // below.
  const size_t count = texts.empty() ? integers.size() : texts.size();
  if (at < 0 || at >= static_cast<int64_t>(count)) {
    VK_TRACE(Tools::TraceError, ScriptApiModule(), this, traceId, "SVarColl::Item", "Index out of range");
    return E_FAIL;
  }
  VK_TRACE(Tools::TraceInfo2, ScriptApiModule(), this, traceId, "SVarColl::Item", "Getting item[" << at << "]");
  // The old contents of out are overwritten, not freed: it is treated as raw storage.
  VariantInit(out);
  if (!texts.empty()) {
    out->vt = VT_BSTR;
    out->bstrVal = Com::BstrFromWString(texts[static_cast<size_t>(at)]);
  } else {
    out->vt = VT_I4;
    out->lVal = integers[static_cast<size_t>(at)];
  }
  return S_OK;
}

HRESULT SVarCollection::get__NewEnum(IUnknown** out) {
  if (!out) return E_POINTER;
  // Each element is wrapped as a variant of its own type, text or integer, as Item returns it.
  std::vector<Com::SComVariant> snapshot;
  if (!texts.empty())
    for (const auto& t : texts) snapshot.emplace_back(t);
  else
    for (int32_t i : integers) snapshot.emplace_back(i);
  IEnumVARIANT* enumerator = nullptr;
  HRESULT hr = Com::CreateEnumVariant(std::move(snapshot), &enumerator);
  *out = enumerator;
  return hr;
}

const Com::SInterfaceInfo& SVarCollection::DispatchInfo() {
  using M = Com::SMembersOf<SVarCollection>;
  static constexpr Com::SParamInfo kIndex[] = {{L"index", VT_VARIANT}};
  // Item is declared as a variant here, because the element may be a text or an integer.
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&SVarCollection::get__NewEnum>(DISPID_NEWENUM, L"_NewEnum", VT_UNKNOWN),
      M::Method<&SVarCollection::Item>(DISPID_VALUE, L"Item", kIndex, VT_VARIANT),
      M::Get<&SVarCollection::get_Count>(1, L"Count", VT_I4),
  };
  static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"PBXVarCollection", kMembers);
  return kInfo;
}

// ---- one previous script ----------------------------------------------------------------------------------

SPBXPreviousScript::SPBXPreviousScript(unsigned long traceId) : traceId(traceId) {
  // A negative time means "not set": LocalDateVariant turns it into Empty, which is what a script
  // sees until real times are filled in.
  startTime.SetTime(-1);
  endTime.SetTime(-1);
  VK_TRACE(Tools::TraceInfo3, ScriptApiModule(), this, traceId, "SPBXPrevScript::SPBXPrevScript", "()");
}

SPBXPreviousScript::~SPBXPreviousScript() {
  VK_TRACE(Tools::TraceInfo3, ScriptApiModule(), this, traceId, "SPBXPrevScript::~SPBXPrevScript", "()");
}

HRESULT SPBXPreviousScript::get_UserName(BSTR* out) {
  if (!out) return E_POINTER;
  VK_TRACE(Tools::TraceInfo3, ScriptApiModule(), this, traceId, "SPBXPrevScript::get_UserName",
           "() " << Tools::WideToUtf8(userName));
  *out = Com::BstrFromWString(userName);
  return S_OK;
}

HRESULT SPBXPreviousScript::get_UserId(int32_t* out) {
  if (!out) return E_POINTER;
  *out = userId;
  return S_OK;
}

HRESULT SPBXPreviousScript::get_StartTime(VARIANT* out) {
  if (!out) return E_POINTER;
  // LocalDateVariant clears out before it writes, and clearing needs a valid variant, so the slot
  // is initialised first.
  VariantInit(out);
  LocalDateVariant(startTime.GetTime(), out);
  return S_OK;
}

HRESULT SPBXPreviousScript::get_EndTime(VARIANT* out) {
  if (!out) return E_POINTER;
  VariantInit(out);
  LocalDateVariant(endTime.GetTime(), out);
  return S_OK;
}

const Com::SInterfaceInfo& SPBXPreviousScript::DispatchInfo() {
  using M = Com::SMembersOf<SPBXPreviousScript>;
  // The table has Get entries only, so a script can read these properties but not set them.
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&SPBXPreviousScript::get_UserName>(0x60020000, L"UserName", VT_BSTR),
      M::Get<&SPBXPreviousScript::get_UserId>(0x60020001, L"UserId", VT_I4),
      M::Get<&SPBXPreviousScript::get_StartTime>(0x60020002, L"StartTime", VT_VARIANT),
      M::Get<&SPBXPreviousScript::get_EndTime>(0x60020003, L"EndTime", VT_VARIANT),
  };
  static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"PBXPreviousScript", kMembers);
  return kInfo;
}

}  // namespace Scripting
