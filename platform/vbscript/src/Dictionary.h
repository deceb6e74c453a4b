// Scripting.Dictionary as a host object.
#pragma once

#include <unordered_map>
#include <vector>

#include "LibraryObject.h"

namespace Vbs {

class SDictionary : public SLibraryObject {
public:
  explicit SDictionary(const SRuntimeContext& ctx);

  std::wstring TypeName() const override { return L"Dictionary"; }
  std::unique_ptr<SHostEnumerator> Enumerate(SHostError& error) override;

protected:
  SVariant Call(DispId id, unsigned kind, std::span<SVariant* const> args) override;

private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  std::wstring NormalKey(const SVariant& key) const;
  static SVariant Key(std::span<SVariant* const> args, size_t index);
  size_t Find(const SVariant& key) const;
  size_t Insert(const SVariant& key, SVariant item);
  void Reindex();

  bool textCompare = false;
  std::vector<SVariant> keys;
  std::vector<SVariant> items;
  std::unordered_map<std::wstring, size_t> index;
};

}  // namespace Vbs
