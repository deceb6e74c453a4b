// Shared inside the automation binding only.
#pragma once

#include "com/Dispatch.h"
#include "vbscript/HostObject.h"
#include "vbscript/Variant.h"

namespace Vbs {

class SRuntimeContext;
class SContextToken;
struct SHostError;

// The context behind `token`, or null with 424 (object required) in `error` once its engine is gone:
// automation objects may keep script objects, and wrappers, longer than the engine lives.
SRuntimeContext* LiveContext(const SContextToken& token, SHostError& error);

// Answered by the IDispatch that stands for a script object, so that the object comes back as
// itself when it returns to the script.
struct IScriptObjectAccess : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{8E0D4B6A-51C7-4F3E-9A2D-7C1B05E3F6A8}");
  virtual SScriptObject* ScriptObject() = 0;

protected:
  ~IScriptObjectAccess() = default;
};

class SRuntimeError;

// A script error (the conversions throw them) as a member failure, and back.
SHostError HostErrorFromRuntime(const SRuntimeError& error);
[[noreturn]] void ThrowHostError(const SHostError& error);

// Writes an array a script member was given by reference back to the caller's array: in place when
// the bounds stayed, else in its stead unless the caller's array is locked or fixed-size (10). A
// value that is no array raises 13.
void StoreArrayBack(const SVariant& value, SAFEARRAY** slot, SRuntimeContext& ctx);

// The IDispatch underneath a wrapped automation object, null for any other script object.
IDispatch* WrappedDispatch(SScriptObject* object);
// A new IDispatch (one reference, for the caller) for a script object; null when memory runs out.
IDispatch* MakeScriptDispatch(SHostObject* object, SRuntimeContext& ctx);

}  // namespace Vbs
