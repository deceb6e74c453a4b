#include "vbscript/Variant.h"

#include <new>
#include <vector>

#include "vbscript/RuntimeError.h"

namespace Vbs {

namespace {

// Releasing an object releases what it holds, so a long chain of objects (a linked list of a
// million nodes) would recurse once per link. Past a small depth the last releases are queued and
// the outermost Release of the thread finishes them one after another.
constexpr int kMaxReleaseDepth = 16;
thread_local int t_releaseDepth = 0;
thread_local std::vector<SScriptObject*>* t_deferred = nullptr;

}  // namespace

void SScriptObject::Release() noexcept {
  if (count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (t_releaseDepth >= kMaxReleaseDepth && t_deferred) {
    try {
      t_deferred->push_back(this);
      return;
    } catch (...) {
      // No memory for the queue: release now, as the stack allows.
    }
  }
  ++t_releaseDepth;
  if (t_deferred) {
    OnFinalRelease();
  } else {
    std::vector<SScriptObject*> deferred;  // allocates only when a chain gets that deep
    t_deferred = &deferred;
    OnFinalRelease();
    while (!deferred.empty()) {
      SScriptObject* next = deferred.back();
      deferred.pop_back();
      t_releaseDepth = 1;
      next->OnFinalRelease();
    }
    t_deferred = nullptr;
  }
  --t_releaseDepth;
}

bool SScriptObject::GetDefaultValue(SVariant&, SRuntimeContext&) { return false; }

SArray::SArray(std::vector<SArrayBound> b) : bounds(std::move(b)) {
  size_t total = 1;
  for (const SArrayBound& bound : bounds) {
    if (bound.count < 0) Raise(kErrSubscript);
    if (bound.count != 0 && total > kMaxElements / static_cast<size_t>(bound.count)) Raise(kErrOutOfMemory);
    total *= static_cast<size_t>(bound.count);
  }
  if (bounds.empty()) total = 0;
  if (total > kMaxElements) Raise(kErrOutOfMemory);
  try {
    items.resize(total);
  } catch (const std::bad_alloc&) {
    Raise(kErrOutOfMemory);
  }
}

size_t SArray::Offset(const int32_t* indexes, size_t count) const {
  if (count != bounds.size()) Raise(kErrSubscript);
  size_t offset = 0;
  size_t stride = 1;
  for (size_t i = 0; i < count; ++i) {
    const SArrayBound& bound = bounds[i];
    int64_t rel = int64_t{indexes[i]} - bound.lower;
    if (rel < 0 || rel >= bound.count) Raise(kErrSubscript);
    offset += static_cast<size_t>(rel) * stride;
    stride *= static_cast<size_t>(bound.count);
  }
  return offset;
}

SVariant& SArray::At(const int32_t* indexes, size_t count) { return items[Offset(indexes, count)]; }
const SVariant& SArray::At(const int32_t* indexes, size_t count) const { return items[Offset(indexes, count)]; }

void SArray::Redim(std::vector<SArrayBound> newBounds, bool preserve) {
  if (!preserve) {
    *this = SArray(std::move(newBounds));
    return;
  }
  if (newBounds.size() != bounds.size()) Raise(kErrSubscript);
  for (size_t i = 0; i + 1 < bounds.size(); ++i)
    if (newBounds[i].lower != bounds[i].lower || newBounds[i].count != bounds[i].count) Raise(kErrSubscript);
  SArray grown(std::move(newBounds));
  if (!bounds.empty()) {
    // The last dimension varies slowest: the kept elements are one prefix of the storage.
    size_t keep = std::min(items.size(), grown.items.size());
    for (size_t i = 0; i < keep; ++i) grown.items[i] = std::move(items[i]);
  }
  *this = std::move(grown);
}

bool SVariant::IsNumeric() const {
  switch (type) {
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Single:
    case EVarType::Double:
    case EVarType::Currency:
    case EVarType::Byte:
    case EVarType::Boolean:
    case EVarType::Date:
      return true;
    default:
      return false;
  }
}

SArray& SVariant::MutableArray() {
  auto& shared = std::get<std::shared_ptr<SArray>>(value);
  if (shared.use_count() > 1) shared = std::make_shared<SArray>(*shared);
  return *shared;
}

std::wstring SVariant::DebugString() const {
  std::wstring out = TypeName(*this) + L":";
  switch (type) {
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
    case EVarType::Boolean:
    case EVarType::Error:
    case EVarType::Currency:
      out += std::to_wstring(IntValue());
      break;
    case EVarType::Single:
    case EVarType::Double:
    case EVarType::Date:
      out += std::to_wstring(RealValue());
      break;
    case EVarType::String:
      out += StringValue();
      break;
    case EVarType::Array:
      out += std::to_wstring(ArrayValue().Size());
      break;
    default:
      break;
  }
  return out;
}

std::wstring TypeName(const SVariant& value) {
  switch (value.Type()) {
    case EVarType::Empty: return L"Empty";
    case EVarType::Null: return L"Null";
    case EVarType::Integer: return L"Integer";
    case EVarType::Long: return L"Long";
    case EVarType::Single: return L"Single";
    case EVarType::Double: return L"Double";
    case EVarType::Currency: return L"Currency";
    case EVarType::Date: return L"Date";
    case EVarType::String: return L"String";
    case EVarType::Object: return value.ObjectRef() ? value.ObjectRef()->TypeName() : L"Nothing";
    case EVarType::Error: return L"Error";
    case EVarType::Boolean: return L"Boolean";
    case EVarType::Byte: return L"Byte";
    case EVarType::Array: return L"Variant()";
    default: return L"Unknown";
  }
}

}  // namespace Vbs
