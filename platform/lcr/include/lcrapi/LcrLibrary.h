// The least-cost-routing library loaded at run time and its ten entry points bound by name.
#pragma once

#include <array>

#include "lcrapi/TriLcrApi.h"
#include "velklib/DynaLink.h"

namespace LcrApi {

// One pointer per exported function; all empty until bound.
struct SLcrEntryPoints {
  decltype(&TRIUSLCRinit) init = nullptr;
  decltype(&TRIUSLCRSetLocation) setLocation = nullptr;
  decltype(&TRIUSLCRSetPreselection) setPreselection = nullptr;
  decltype(&TRIUSLCRGetBestProvider) getBestProvider = nullptr;
  decltype(&TRIUSLCRGetFirstProvider) getFirstProvider = nullptr;
  decltype(&TRIUSLCRGetNextProvider) getNextProvider = nullptr;
  decltype(&TRIUSLCRGetFirstProviderInfo) getFirstProviderInfo = nullptr;
  decltype(&TRIUSLCRGetNextProviderInfo) getNextProviderInfo = nullptr;
  decltype(&TRIUSLCRGetProviderPrice) getProviderPrice = nullptr;
  decltype(&TRIUSLCRUseProvider) useProvider = nullptr;

  void Clear() { *this = SLcrEntryPoints(); }
  // Every one of the ten is bound.
  bool IsComplete() const;
};

// The exported names, in the order they are bound.
extern const std::array<const char*, 10> EntryPointNames;

// The library file. Opening follows the base library's rules: "x.dll" is looked for as "libx.so" and
// "x.so" in the given folder, and only files owned by root or the server's account that neither group
// nor others may write are loaded.
class SLcrLibrary : public Tools::SDynaLink {
public:
  SLcrLibrary() = default;

  // Binds the functions in EntryPointNames order. The first that is missing ends the binding: it is
  // named in `missing` and the answer is false; the pointers bound before it stay set.
  bool Bind(SLcrEntryPoints& entry, const char*& missing) const;
};

}  // namespace LcrApi
