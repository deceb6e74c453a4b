#include "LibraryObject.h"

#include "Text.h"
#include "vbscript/Builtins.h"
#include "vbscript/Conversions.h"

namespace Vbs {

SLibraryObject::SLibraryObject(const SRuntimeContext& ctx, std::span<const SMemberName> members)
    : ctx(ctx), members(members) {}

bool SLibraryObject::GetMemberId(std::wstring_view name, DispId& id) {
  for (const SMemberName& m : members) {
    if (Text::EqualsNoCase(name, m.name)) {
      id = m.id;
      return true;
    }
  }
  return false;
}

bool SLibraryObject::Invoke(DispId id, unsigned kind, std::span<SVariant* const> args, SVariant* result,
                            SHostError& error) {
  try {
    SVariant value = Call(id, kind, args);
    if (result) *result = std::move(value);
    return true;
  } catch (const SRuntimeError& e) {
    error.scode = (e.Number() > 0 && e.Number() <= 0xFFFF) ? VbsScode(e.Number()) : e.Number();
    error.description = e.Description();
    return false;
  }
}

void SLibraryObject::CheckCount(std::span<SVariant* const> args, size_t min, size_t max) {
  if (args.size() < min || args.size() > max) Raise(kErrWrongArgCount);
}

SVariant SLibraryObject::Value(std::span<SVariant* const> args, size_t index) {
  if (index >= args.size() || !args[index]) return SVariant();
  const SVariant& v = *args[index];
  if (v.Type() == EVarType::Error && v.IntValue() == kMissingArgument) return SVariant();
  return v.IsObject() ? PlainValue(v, ctx) : v;
}

}  // namespace Vbs
