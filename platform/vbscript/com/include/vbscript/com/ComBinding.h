// Automation objects in scripts. An IDispatch becomes a script object whose members the script calls
// by name: arguments are converted to the member's declared types by the script's own conversion
// rules when the object publishes its dispatch table (IProvideDispatchInfo), omitted optional
// arguments are left to the object's defaults, VARIANT* parameters write back into the script's
// variable, dispatch id 0 is the default member and -4 the For Each enumerator. An array variable
// passed by reference goes as VT_ARRAY|VT_VARIANT (a fixed-size one, `Dim a(2)`, as a reference to
// its array, VT_BYREF|VT_ARRAY|VT_VARIANT, locked for the call) and what the member changes in it
// comes back; a fixed-size array the member tries to resize or replace raises 10. Failures become the
// script's errors: 438 no such member, 13 type mismatch, 449 argument not optional, 450 wrong
// number of arguments, 5 for E_INVALIDARG, 7 for E_OUTOFMEMORY, a described exception its own
// number and texts, any other HRESULT itself with the system's text.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "com/Dispatch.h"
#include "com/DispatchTable.h"
#include "com/Variant.h"
#include "vbscript/HostObject.h"
#include "vbscript/Variant.h"

namespace Vbs {

class SEngine;
class SRuntimeContext;

// The script object for an automation object (Nothing for null). Values crossing it convert in
// `ctx`, which must outlive the object (the engine's context does).
SObjectRef WrapDispatch(IDispatch* object, SRuntimeContext& ctx);

// A script value as an automation value (a new VARIANT the caller clears): the subtypes map one to
// one, arrays become SAFEARRAYs of variants with the same bounds, automation objects unwrap and
// script objects are wrapped as IDispatch. Throws SRuntimeError (7 when memory runs out).
void ToComVariant(const SVariant& value, VARIANT& out, SRuntimeContext& ctx);
// The value converted to a declared parameter type by the script's rules (CInt, CStr ...); throws
// SRuntimeError with the conversion's error (13, 6, 94).
void ToComVariantAs(const SVariant& value, VARTYPE type, VARIANT& out, SRuntimeContext& ctx);
// An automation value as a script value (through a reference). Unsigned and 64-bit integers become
// Long when they fit, else Double; an object without IDispatch or an unsupported type raises 458.
SVariant FromComVariant(const VARIANT& value, SRuntimeContext& ctx);

// The script's error for a failed call: HRESULT and, for DISP_E_EXCEPTION, the exception record (its
// deferred texts are filled in place; the caller still clears it).
SHostError HostErrorFromHResult(HRESULT hr, EXCEPINFO* info = nullptr);

// CreateObject for classes of the COM-lite class table by ProgID (any case): gives null for a ProgID
// the table does not know or a class without IDispatch, so the engine raises 429.
std::function<SObjectRef(const std::wstring& progId)> ComObjectFactory(SRuntimeContext& ctx);
// Adds that factory to an engine.
void AddComObjects(SEngine& engine);

// Enumerations of a type library as constants for SEngine::AddConstants.
std::vector<std::pair<std::wstring, SVariant>> EnumConstants(std::span<const Com::SEnumInfo> enums);

}  // namespace Vbs
