// The common part of the library's host objects: a member table by name, argument checks and the
// conversion of thrown run-time errors into the host-object error record.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "vbscript/HostObject.h"
#include "vbscript/RuntimeContext.h"
#include "vbscript/RuntimeError.h"

namespace Vbs {

struct SMemberName {
  const wchar_t* name;
  DispId id;
};

// For Each over a snapshot of values (a dictionary's keys, a match list).
class SValueEnumerator : public SHostEnumerator {
public:
  explicit SValueEnumerator(std::vector<SVariant> values) : values(std::move(values)) {}
  bool Next(SVariant& item, SHostError&) override {
    if (next >= values.size()) return false;
    item = values[next++];
    return true;
  }

private:
  std::vector<SVariant> values;
  size_t next = 0;
};

class SLibraryObject : public SHostObject {
public:
  bool GetMemberId(std::wstring_view name, DispId& id) override;
  bool Invoke(DispId id, unsigned kind, std::span<SVariant* const> args, SVariant* result,
              SHostError& error) override;

protected:
  SLibraryObject(const SRuntimeContext& ctx, std::span<const SMemberName> members);

  // The member's work; errors are thrown as SRuntimeError.
  virtual SVariant Call(DispId id, unsigned kind, std::span<SVariant* const> args) = 0;

  // 450 unless the count is within [min, max].
  static void CheckCount(std::span<SVariant* const> args, size_t min, size_t max);
  // The argument's plain value (an object's default value).
  SVariant Value(std::span<SVariant* const> args, size_t index);

  SRuntimeContext ctx;

private:
  std::span<const SMemberName> members;
};

}  // namespace Vbs
