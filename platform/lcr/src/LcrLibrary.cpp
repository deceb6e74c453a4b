#include "lcrapi/LcrLibrary.h"

namespace LcrApi {

const std::array<const char*, 10> EntryPointNames = {
    "TRIUSLCRinit",          "TRIUSLCRSetLocation",          "TRIUSLCRSetPreselection",
    "TRIUSLCRGetBestProvider", "TRIUSLCRGetFirstProvider",   "TRIUSLCRGetNextProvider",
    "TRIUSLCRGetFirstProviderInfo", "TRIUSLCRGetNextProviderInfo", "TRIUSLCRGetProviderPrice",
    "TRIUSLCRUseProvider"};

bool SLcrEntryPoints::IsComplete() const {
  return init && setLocation && setPreselection && getBestProvider && getFirstProvider && getNextProvider &&
         getFirstProviderInfo && getNextProviderInfo && getProviderPrice && useProvider;
}

namespace {

template <class Pointer>
bool BindOne(const SLcrLibrary& library, size_t index, Pointer& slot, const char*& missing) {
  if (library.GetFunction(EntryPointNames[index], slot)) return true;
  missing = EntryPointNames[index];
  return false;
}

}  // namespace

bool SLcrLibrary::Bind(SLcrEntryPoints& e, const char*& missing) const {
  missing = nullptr;
  return BindOne(*this, 0, e.init, missing) && BindOne(*this, 1, e.setLocation, missing) &&
         BindOne(*this, 2, e.setPreselection, missing) && BindOne(*this, 3, e.getBestProvider, missing) &&
         BindOne(*this, 4, e.getFirstProvider, missing) && BindOne(*this, 5, e.getNextProvider, missing) &&
         BindOne(*this, 6, e.getFirstProviderInfo, missing) && BindOne(*this, 7, e.getNextProviderInfo, missing) &&
         BindOne(*this, 8, e.getProviderPrice, missing) && BindOne(*this, 9, e.useProvider, missing);
}

}  // namespace LcrApi
